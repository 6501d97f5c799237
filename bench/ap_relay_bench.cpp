// The access point's turn-around of a frame from one of its stations to
// another (ApClassifyQueuedFrame: the direction and the three addresses
// rewritten in place) on a 1500-byte data frame, beside copying the frame
// once: the relay should cost no more than the copy it saves.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_table.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extap/ap_main.h"

namespace {

constexpr size_t kFrameBytes = 1500;

// A ToDS data frame from station 1 to station 2 through the access point.
std::vector<uint8_t> to_ds_frame()
{
    std::vector<uint8_t> f(kFrameBytes, 0x5A);
    const uint8_t head[24] = {0x08, 0x01, 0, 0, 0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34, 0x02, 0x5A, 0, 0, 0, 1,
                              0x02, 0x5A, 0, 0, 0, 2, 0, 0};
    std::memcpy(f.data(), head, sizeof head);
    return f;
}

void BM_ApRelayTurnAround(benchmark::State& state)
{
    static MP_PORT port{};
    const uint8_t bssid[6] = {0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34};
    std::memcpy(port.MacAddress, bssid, 6);
    const std::vector<uint8_t> original = to_ds_frame();
    std::vector<uint8_t> bytes = original;
    wbuf frame{};
    frame.data = bytes.data();
    frame.pktlen = (uint32_t)bytes.size();
    for (auto _ : state) {
        // The header as received again (the turn-around rewrote it).
        std::memcpy(bytes.data(), original.data(), 24);
        benchmark::DoNotOptimize(ApClassifyQueuedFrame(&port, &frame));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApRelayTurnAround);

void BM_FrameCopy(benchmark::State& state)
{
    const std::vector<uint8_t> original = to_ds_frame();
    std::vector<uint8_t> copy(original.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), original.data(), original.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameCopy);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv, {{"BM_ApRelayTurnAround", "BM_FrameCopy", 1.0}});
}
