// A Wi-Fi Direct client's input filter on its group owner's beacon (the
// P2P element parsed, the notice of absence and CTWindow compared with the
// record held, the group-formation and registrar states taken) beside the
// protocol layer's own parse of the same beacon. The owner's schedule does
// not change between beacons, as on the air: the filter's steady state.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_table.h"
#include "bench/p2p_bench_radio.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/frame/ieee80211_beacon_rx.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_table.h"

namespace {

const uint8_t kOwner[6] = {0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x01};
const uint8_t kClient[6] = {0x02, 0x03, 0x7F, 0x00, 0x00, 0x70};
const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t kHeader = 24;

void le32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// The owner's beacon: SSID, rates, DS parameter, TIM, HT capabilities, a
// P2P element (Capability with group formation, a notice of absence of one
// periodic descriptor with CTWindow 10 and OppPS) and a WSC element with
// the Selected Registrar.
std::vector<uint8_t> owner_beacon()
{
    std::vector<uint8_t> f;
    f.reserve(160);
    f.insert(f.end(), {0x80, 0, 0, 0});
    f.insert(f.end(), kBcast, kBcast + 6);
    f.insert(f.end(), kOwner, kOwner + 6);
    f.insert(f.end(), kOwner, kOwner + 6);
    f.insert(f.end(), {0x10, 0x00});
    f.insert(f.end(), {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x21, 0x04});
    auto ie = [&f](uint8_t id, std::vector<uint8_t> body) {
        f.push_back(id);
        f.push_back((uint8_t)body.size());
        f.insert(f.end(), body.begin(), body.end());
    };
    ie(0, {'D', 'I', 'R', 'E', 'C', 'T', '-', 'k', 'w'});
    ie(1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    ie(3, {6});
    ie(5, {0, 1, 0, 0});
    ie(45, std::vector<uint8_t>(26, 0));
    std::vector<uint8_t> p2p = {0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x18};
    p2p.insert(p2p.end(), {12, 15, 0, 1, 0x80 | 10, 255});
    le32(p2p, 25000);
    le32(p2p, 102400);
    le32(p2p, 0x00100000);
    ie(221, p2p);
    ie(221, {0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x41, 0x00, 0x01, 0x01});
    return f;
}

// A client on channel 6 in its owner's group, its vap started (the filter
// serves a started vap).
ieee80211_p2p_client* client()
{
    static ieee80211_p2p_client* c = [] {
        kel_fuzz::Protocol& p = kel_fuzz::protocol();
        kel_bench::prepare_p2p_radio(p);
        ieee80211_radio* ic = p.vap->iv_ic;
        ieee80211_p2p_client* made = wlan_p2p_client_create(ic, kClient);
        if (!made)
            std::abort();
        ieee80211_vap* vap = made->vap;
        kel_bench::start_on_channel6(vap);
        std::memcpy(vap->iv_bss->ni_bssid, kOwner, sizeof(kOwner));  // joined to the owner
        return made;
    }();
    return c;
}

void BM_P2pClientFilterOwnerBeacon(benchmark::State& state)
{
    ieee80211_p2p_client* c = client();
    std::vector<uint8_t> f = owner_beacon();
    ieee80211_rx_status rs{};
    rs.rs_rssi = 40;
    auto input = [&] {
        wbuf b{};
        b.buf_start = b.data = f.data();
        b.buf_size = b.pktlen = (uint16_t)f.size();
        return ieee80211_p2p_client_input_filter_mgmt(c->vap->iv_bss, &b, 0x80, &rs);
    };
    input();  // the first beacon sets the record; the rest find it unchanged
    if (!(c->noa_flags & P2P_CLIENT_NOA_PRESENT) || c->noa.num_descriptors != 1) {
        state.SkipWithError("the owner's notice of absence was not taken");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(input());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_P2pClientFilterOwnerBeacon);

void BM_BeaconParse(benchmark::State& state)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    client();
    std::vector<uint8_t> f = owner_beacon();
    for (auto _ : state) {
        scan_entry_parameters params;
        std::memset(&params, 0, sizeof(params));
        benchmark::DoNotOptimize(
            ieee80211_parse_beacon(p.vap, f.data() + kHeader, f.data(), (uint32_t)(f.size() - kHeader), 0x80, &params));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BeaconParse);

}  // namespace

int main(int argc, char** argv)
{
    // No goal is set for the filter: the row shows what a client adds to
    // each of its owner's beacons over the parse every beacon gets.
    return kel_bench::run_and_tabulate(argc, argv, {{"BM_P2pClientFilterOwnerBeacon", "BM_BeaconParse", 0}});
}
