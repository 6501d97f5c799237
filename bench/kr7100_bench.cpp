// The kr7100 receive completion per frame: kr7100ProcRxDescFast parsing a
// ring of completed descriptors (good frames, CRC errors, key misses) into
// the status record, beside a plain copy of the same two status words.
// Items are frames: frames per second on the side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/bench_table.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "ndis/kel_hw.h"
#include "platform/sim_control.h"

/* No interrupt is registered: register access goes direct. */
NDIS_HANDLE MpGetInterruptHandle(MP_ADAPTER*) { return nullptr; }

namespace {

constexpr uint32_t kRing = 256;

/* A descriptor record as the device layer lays it: 24 words, then the status. */
struct RxDesc {
    uint32_t w[24];
    kel_rx_status rs;
};

/* A state block from the family's template; a chip with hardware PHY error
   counters (nothing counted per frame). */
struct Handle {
    std::unique_ptr<plat::World> world = std::make_unique<plat::World>();
    std::unique_ptr<kel_hal_kr7100> k = [] {
        auto p = std::make_unique<kel_hal_kr7100>();
        std::memset(p.get(), 0, sizeof *p);
        std::memcpy(&p->kh, &kr7100_hal_template, sizeof(kel_hal));
        p->kh.kh_mac_version = 10;
        p->kh_hasPhyCounters = 1;
        return p;
    }();
    std::unique_ptr<RxDesc[]> ring = [] {
        std::unique_ptr<RxDesc[]> r(new RxDesc[kRing]());
        for (uint32_t i = 0; i < kRing; i++) {
            r[i].w[4] = (64 + i) | 0x0B << 15 | (uint32_t)(20 + i % 40) << 20 | 1u << 28;
            const uint32_t kind = i % 8;
            uint32_t st1 = 1 | (i & 0x7FFF) << 16;
            st1 |= kind == 7 ? 0x4u : 0x2u;               // one CRC error in eight
            if (kind == 3)
                st1 |= 0x80000000u;                       // a key miss
            if (kind == 5)
                st1 |= 0x100u | 9u << 9;                  // a key index
            r[i].w[5] = st1;
        }
        return r;
    }();
};

Handle& the()
{
    static Handle h;
    return h;
}

void BM_ProcRxDescFast(benchmark::State& state)
{
    kel_hal* kh = &the().k->kh;
    RxDesc* ring = the().ring.get();
    uint32_t i = 0;
    for (auto _ : state) {
        RxDesc& d = ring[i++ % kRing];
        benchmark::DoNotOptimize(kh->kh_proc_rx_desc_fast(kh, &d, 0, nullptr, &d.rs, nullptr));
        benchmark::DoNotOptimize(d.rs);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcRxDescFast);

/* The two status words copied into a record, nothing interpreted. */
void BM_ProcRxDescFast_Copy(benchmark::State& state)
{
    RxDesc* ring = the().ring.get();
    uint32_t i = 0;
    for (auto _ : state) {
        RxDesc& d = ring[i++ % kRing];
        uint32_t out[2];
        std::memcpy(out, &d.w[4], sizeof out);
        std::memcpy(&d.rs, out, sizeof out);
        benchmark::DoNotOptimize(d.rs);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcRxDescFast_Copy);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv, {{"BM_ProcRxDescFast", "BM_ProcRxDescFast_Copy", 0}});
}
