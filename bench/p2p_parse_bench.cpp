// P2P parsing of a received probe request: ieee80211_p2p_parse_ies over a
// P2P probe request whose P2P element comes in two parts and carries a WSC
// element (the joins, the attribute checks, the Device Info name). No goal:
// the rate is printed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_table.h"
#include "fuzz/umac_fuzz_support.h"
#include "umac/p2p/ieee80211_p2p_parse.h"

namespace {

std::vector<uint8_t> probe_elements()
{
    std::vector<uint8_t> f;
    auto ie = [&f](uint8_t id, std::vector<uint8_t> body) {
        f.push_back(id);
        f.push_back((uint8_t)body.size());
        f.insert(f.end(), body.begin(), body.end());
    };
    ie(0, {'D', 'I', 'R', 'E', 'C', 'T', '-'});
    ie(1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    ie(3, {6});
    std::vector<uint8_t> ht(26, 0);
    ie(45, ht);
    // P2P element, first part: Capability, Listen Channel, Extended Listen
    // Timing.
    ie(221, {0x50, 0x6F, 0x9A, 9, 2, 2, 0, 0x25, 0, 6, 5, 0, 'X', 'X', 4, 81, 6, 8, 4, 0, 100, 0, 0xF4, 1});
    // WSC element.
    ie(221, {0x00, 0x50, 0xF2, 4,    0x10, 0x4A, 0,    1,    0x10, 0x10, 0x3A, 0, 1, 0, 0x10, 0x08, 0,  2,  0x01,
             0x88, 0x10, 0x47, 0,    16,   1,    2,    3,    4,    5,    6,    7, 8, 9, 10,   11,   12, 13, 14,
             15,   16,   0x10, 0x54, 0,    8,    0,    10,   0,    0x50, 0xF2, 4, 0, 5, 0x10, 0x11, 0,  7,  'k',
             'e',  'l',  'w',  'i',  'f',  'i',  0x10, 0x6A, 0,    8,    0,    7, 0, 0, 0,    0,    0,  0});
    // P2P element, second part: Device Info and Device ID.
    ie(221,
       {0x50, 0x6F, 0x9A, 9, 13, 28,  0,   2,   0x11, 0x22, 0x33, 0x44, 0x55, 0x01, 0x88, 0, 10, 0, 0x50, 0xF2, 4, 0, 5,
        0,    0x10, 0x11, 0, 7,  'k', 'e', 'l', 'w',  'i',  'f',  'i',  3,    6,    0,    2, 1,  2, 3,    4,    5});
    return f;
}

std::vector<uint8_t>& elements()
{
    static std::vector<uint8_t> e = probe_elements();
    return e;
}

void BM_P2pParseProbeRequest(benchmark::State& state)
{
    kel_fuzz::Protocol& p = kel_fuzz::protocol();
    const std::vector<uint8_t>& e = elements();
    for (auto _ : state) {
        ieee80211_p2p_parsed_msg msg;
        memset(&msg, 0, sizeof(msg));
        benchmark::DoNotOptimize(ieee80211_p2p_parse_ies(p.vap->iv_ic, p.vap, e.data(), (uint32_t)e.size(), &msg));
        p2p_free_parsed_ies(&msg);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_P2pParseProbeRequest);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv, {}, {{"BM_P2pParseProbeRequest", 0}});
}
