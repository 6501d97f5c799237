// The station's network-list offload matching a received beacon against a
// full list of 128 networks (StaNloBeaconMatch, the worst case: no entry
// matches, every one is compared), beside the plain loop of 128 SSID
// compares the match cannot do without.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bench/bench_table.h"
#include "ndis/extsta/sta_nlo.h"
#include "platform/sim_control.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace {

constexpr ULONG kEntries = STA_NLO_MAX_ENTRIES;

// SSIDs of one length that differ only in their last bytes, so each compare
// reads the whole SSID.
void name(ULONG i, char out[16]) { std::snprintf(out, 16, "office-net-%04u", (unsigned)i); }

struct World {
    plat::World platform;   // the spin lock's thread and interrupt level
    STA_PORT sta{};
    STA_NLO_STATE nlo{};
    ieee80211_radio radio{};
    ieee80211_chan chan{};
    ieee80211_scan_entry beacon{};
    World()
    {
        kdl_os_spin_lock_init(&sta.Conn.ConnLock);
        chan.ic_ieee = 6;
        radio.ic_curchan = &chan;
        sta.Port.DeviceHandle = (KEL_HW*)&radio;   // the hardware object begins with the radio record
        sta.NloState = &nlo;
        nlo.Active = 1;
        nlo.EntryCount = kEntries;
        for (ULONG i = 0; i < kEntries; i++) {
            char n[16];
            name(i, n);
            const ULONG len = 15;
            std::memcpy(nlo.Entries[i] + STA_NLO_ENTRY_SSID_LENGTH, &len, 4);
            std::memcpy(nlo.Entries[i] + STA_NLO_ENTRY_SSID, n, len);
        }
        for (ULONG c = 0; c < 38; c++)
            nlo.Channels[c] = c + 1;
        nlo.ChannelCount = 38;
        char n[16];
        name(9999, n);
        beacon.se_ssid.len = 15;
        std::memcpy(beacon.se_ssid.ssid, n, 15);
    }
};

World& world()
{
    static World w;
    return w;
}

void BM_StaNloBeaconMatch(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        StaNloBeaconMatch(&w.sta.Port, &w.beacon, 1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StaNloBeaconMatch);

void BM_PlainSsidCompare(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        int found = -1;
        for (ULONG i = 0; i < kEntries; i++) {
            ULONG len;
            std::memcpy(&len, w.nlo.Entries[i] + STA_NLO_ENTRY_SSID_LENGTH, 4);
            if (len == w.beacon.se_ssid.len &&
                std::memcmp(w.nlo.Entries[i] + STA_NLO_ENTRY_SSID, w.beacon.se_ssid.ssid, len) == 0) {
                found = (int)i;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSsidCompare);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv, {{"BM_StaNloBeaconMatch", "BM_PlainSsidCompare", 1.5}});
}
