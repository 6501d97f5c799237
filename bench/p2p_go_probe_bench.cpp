// A group owner's input filter on a P2P probe request (the elements parsed
// for P2P, the rates checked, a probe response with the owner's P2P element
// built and handed to the radio) beside the access point's own probe path
// on the same request (the elements walked, a probe response built and
// handed over). Both answer every request; the ratio row compares them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_table.h"
#include "bench/p2p_bench_radio.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

const uint8_t kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A P2P probe request: wildcard SSID, OFDM rates, DS parameter, HT
// capabilities, a P2P element (Capability, Listen Channel) and a WSC element.
std::vector<uint8_t> probe_request(const char* ssid)
{
    std::vector<uint8_t> f = {0x40, 0, 0, 0};
    f.insert(f.end(), kBcast, kBcast + 6);
    f.insert(f.end(), kPeer, kPeer + 6);
    f.insert(f.end(), kBcast, kBcast + 6);
    f.insert(f.end(), {0x10, 0x00});
    auto ie = [&f](uint8_t id, std::vector<uint8_t> body) {
        f.push_back(id);
        f.push_back((uint8_t)body.size());
        f.insert(f.end(), body.begin(), body.end());
    };
    ie(0, std::vector<uint8_t>(ssid, ssid + strlen(ssid)));
    ie(1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    ie(3, {6});
    ie(45, std::vector<uint8_t>(26, 0));
    ie(221, {0x50, 0x6F, 0x9A, 9, 2, 2, 0, 0x25, 0, 6, 5, 0, 'X', 'X', 4, 81, 6});
    ie(221, {0x00, 0x50, 0xF2, 4, 0x10, 0x4A, 0, 1, 0x10, 0x10, 0x08, 0, 2, 0x01, 0x88});
    return f;
}

// A vap started on channel 6 with the SSID, ready to answer.
void start(ieee80211_vap* vap, const char* ssid)
{
    kel_bench::start_on_channel6(vap);
    vap->iv_bss->ni_esslen = (uint8_t)strlen(ssid);
    memcpy(vap->iv_bss->ni_essid, ssid, strlen(ssid));
}

struct Go {
    ieee80211_p2p_go* go;
};

Go& group_owner()
{
    static Go g = [] {
        kel_fuzz::Protocol& p = kel_fuzz::protocol();
        kel_bench::prepare_p2p_radio(p);
        ieee80211_radio* ic = p.vap->iv_ic;
        Go made{wlan_p2p_GO_create(ic, nullptr)};
        if (!made.go)
            std::abort();
        start(made.go->vap, "DIRECT-kw");
        // The protocol module's probe-response element (Capability, Device ID).
        static const uint8_t presp[] = {0xDD, 0x11, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x08,
                                        3,    6,    0,    2,    1,    2,    3, 4, 5};
        auto* e = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(presp), nullptr);
        memcpy(e, presp, sizeof(presp));
        ieee80211_p2p_go_store_proberesp_p2p_ie(made.go, e, sizeof(presp));
        return made;
    }();
    return g;
}

void run(benchmark::State& state, bool go_path)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    Go& g = group_owner();
    ieee80211_vap* vap = go_path ? g.go->vap : p.vap;
    if (!go_path)
        start(p.vap, "kelwifi-ap");
    std::vector<uint8_t> f = probe_request(go_path ? "DIRECT-" : "kelwifi-ap");
    ieee80211_rx_status rs{};
    rs.rs_rssi = 40;
    size_t answers = 0;
    for (auto _ : state) {
        wbuf b{};
        b.buf_start = b.data = f.data();
        b.buf_size = b.pktlen = (uint16_t)f.size();
        if (go_path)
            benchmark::DoNotOptimize(ieee80211_p2p_go_input_filter_mgmt(vap->iv_bss, &b, 0x40, &rs));
        else
            benchmark::DoNotOptimize(ieee80211_recv_mgmt(vap->iv_bss, &b, 0x40, &rs));
        answers += p.radio->mgt_frames.size();
        p.radio->mgt_frames.clear();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["answers_per_request"] = (double)answers / (double)state.iterations();
}

void BM_GoFilterP2pProbeRequest(benchmark::State& state) { run(state, true); }
void BM_ApProbeRequest(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_GoFilterP2pProbeRequest);
BENCHMARK(BM_ApProbeRequest);

}  // namespace

int main(int argc, char** argv)
{
    // The group owner's answer carries more (the P2P parse, its element):
    // at most three times the access point's cost.
    return kel_bench::run_and_tabulate(argc, argv, {{"BM_GoFilterP2pProbeRequest", "BM_ApProbeRequest", 3.0}});
}
