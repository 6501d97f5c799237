// Beacon parse plus scan-table update per received beacon: a 300-byte
// beacon from 64 transmitters, first as new transmitters (parse, create,
// copy, and the entry's share of the flush that empties the table after
// each 64), then as known ones (parse, match, merge into the stored copy).
// Goal: 1 000 000 beacons/s per core, CPU time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_table.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace {

constexpr int kTransmitters = 64;
constexpr size_t kBeaconBytes = 300;

// A beacon of 300 bytes: header, fixed fields, SSID, rates, DS, TIM, ERP,
// extended rates, HT capabilities and operation, RSN, WMM, vendor filler.
std::vector<uint8_t> beacon(uint8_t ta)
{
    std::vector<uint8_t> f = {0x80, 0,    0,    0,  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x0A,
                              0x4B, 0x45, 0x10, ta, 0x00, 0x0A, 0x4B, 0x45, 0x10, ta,   0x10, 0x00};
    const uint8_t fixed[] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x11, 0x04};
    f.insert(f.end(), fixed, fixed + sizeof(fixed));
    auto ie = [&f](uint8_t id, std::vector<uint8_t> body) {
        f.push_back(id);
        f.push_back((uint8_t)body.size());
        f.insert(f.end(), body.begin(), body.end());
    };
    ie(0, {'b', 'e', 'n', 'c', 'h', '-', 'n', 'e', 't'});
    ie(1, {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36});
    ie(3, {6});
    ie(5, {0, 3, 0, 0});
    ie(42, {0});
    ie(50, {48, 72, 96, 108});
    std::vector<uint8_t> htcap(26, 0);
    htcap[0] = 0x02;
    ie(45, htcap);
    std::vector<uint8_t> htinfo(22, 0);
    htinfo[0] = 6;
    ie(61, htinfo);
    ie(48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0});
    ie(221,
       {0x00, 0x50, 0xF2, 2, 1, 1, 0x80, 0, 3, 0xA4, 0, 0, 0x27, 0xA4, 0, 0, 0x42, 0x43, 0x5E, 0, 0x62, 0x32, 0x2F, 0});
    const size_t left = kBeaconBytes - f.size() - 2;
    std::vector<uint8_t> filler(left, 0x5A);
    filler[0] = 0x0A;
    filler[1] = 0x4B;
    filler[2] = 0x45;
    filler[3] = 9;
    ie(221, filler);
    return f;
}

struct Setup {
    ieee80211_vap* vap;
    std::vector<std::vector<uint8_t>> frames;
    Setup()
    {
        kel_fuzz::Protocol& p = kel_fuzz::protocol();
        vap = p.vap;
        ieee80211_radio* ic = vap->iv_ic;
        ic->ic_curchan = ieee80211_chan_lookup_ieee_mode(ic, 6, IEEE80211_MODE_11G);
        for (int i = 0; i < kTransmitters; i++)
            frames.push_back(beacon((uint8_t)i));
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_BeaconUpdateKnown(benchmark::State& state)
{
    Setup& s = setup();
    for (auto& f : s.frames)
        ieee80211_scan_table_update(s.vap, f.data(), (uint32_t)f.size(), 0x80, 40);
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& f = s.frames[i++ & (kTransmitters - 1)];
        benchmark::DoNotOptimize(ieee80211_scan_table_update(s.vap, f.data(), (uint32_t)f.size(), 0x80, 40));
    }
    state.SetItemsProcessed(state.iterations());
    wlan_scan_table_flush(s.vap);
}
BENCHMARK(BM_BeaconUpdateKnown);

void BM_BeaconUpdateNew(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        for (auto& f : s.frames)
            benchmark::DoNotOptimize(ieee80211_scan_table_update(s.vap, f.data(), (uint32_t)f.size(), 0x80, 40));
        wlan_scan_table_flush(s.vap);
    }
    state.SetItemsProcessed(state.iterations() * kTransmitters);
}
BENCHMARK(BM_BeaconUpdateNew);

}  // namespace

int main(int argc, char** argv)
{
    constexpr double kBeaconsPerSecond = 1e6;
    return kel_bench::run_and_tabulate(argc, argv, {},
                                       {
                                           {"BM_BeaconUpdateKnown", kBeaconsPerSecond},
                                           {"BM_BeaconUpdateNew", kBeaconsPerSecond},
                                       });
}
