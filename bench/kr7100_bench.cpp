// The kr7100 descriptors per frame: the receive completion
// (kr7100ProcRxDescFast over a ring of completed descriptors: good frames,
// CRC errors, key misses), the transmit descriptor fill (frame fields and
// segment), the four-series rate scenario and the transmit completion
// (kr7100ProcTxDesc into the status record), each beside a plain ring doing
// comparable work with nothing interpreted. Items are frames: frames per
// second on the side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/bench_table.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"
#include "hal/kr7100/kr7100_txq.h"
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

/* Transmit descriptors as the device layer lays them (152 bytes, the
   status record at its end), completed by the chip: one in four excessive
   retries ending on series 2. */
struct TxDesc {
    alignas(8) uint32_t w[KR7100_TX_DESC_LEN / 4];
};
std::unique_ptr<TxDesc[]> tx_ring()
{
    std::unique_ptr<TxDesc[]> r(new TxDesc[kRing]());
    for (uint32_t i = 0; i < kRing; i++) {
        r[i].w[4] = 0x2 << 16 | 0x2 << 20 | 0x2 << 24 | 0x2 << 28;
        r[i].w[5] = 0x0B | 0x0A << 5 | 0x1B << 10 | 0x1B << 15;
        const bool failed = i % 4 == 3;
        r[i].w[6] = (failed ? 0x2u : 0x1u) | (failed ? 2u : 0u) << 8 | (i & 0xFFFF) << 16;
        r[i].w[7] = 1 | (i & 0xFFF) << 1 | 30u << 13 | (failed ? 2u : 0u) << 21;
    }
    return r;
}

void BM_TxDescFill(benchmark::State& state)
{
    kel_hal* kh = &the().k->kh;
    std::unique_ptr<TxDesc[]> ring = tx_ring();
    uint32_t i = 0;
    for (auto _ : state) {
        TxDesc& d = ring[i % kRing];
        const uint32_t addr[1] = {0x100000 + 2048 * (i % kRing)}, len[1] = {1500};
        kh->kh_set_11n_tx_desc(kh, d.w, 1504, 0, 30, 0xFFFFFFFF, 0, KR7100_TXDESC_INTREQ);
        kh->kh_fill_tx_desc(kh, d.w, addr, len, 0, 1, 0, true, true, d.w);
        benchmark::DoNotOptimize(d.w);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxDescFill);

/* The same words written as given, nothing computed. */
void BM_TxDescFill_Ring(benchmark::State& state)
{
    std::unique_ptr<TxDesc[]> ring = tx_ring();
    uint32_t i = 0;
    for (auto _ : state) {
        TxDesc& d = ring[i % kRing];
        volatile uint32_t* w = d.w;
        w[1] = 0x100000 + 2048 * (i % kRing);
        w[2] = 1504 | 30u << 16;
        w[3] = 1500;
        w[6] = 0;
        w[7] = 0;
        benchmark::DoNotOptimize(d.w);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxDescFill_Ring);

void BM_TxRateScenario(benchmark::State& state)
{
    kel_hal* kh = &the().k->kh;
    std::unique_ptr<TxDesc[]> ring = tx_ring();
    kel_hal_11n_rate_series s[4] = {};
    s[0] = {2, 0x0C, 100, 1, 0, 0, 0};
    s[1] = {2, 0x08, 120, 1, 0, 0, 0};
    s[2] = {2, 0x0D, 150, 1, 0, 0, 0};
    s[3] = {2, 0x0B, 300, 1, 0, 0, 0};
    uint32_t i = 0;
    for (auto _ : state) {
        TxDesc& d = ring[i++ % kRing];
        kh->kh_set_11n_rate_scenario(kh, d.w, d.w, false, 0x1B, 300, s, 4, KR7100_TXDESC_RTSENA, 0);
        benchmark::DoNotOptimize(d.w);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxRateScenario);

/* Two control words written as given. */
void BM_TxRateScenario_Ring(benchmark::State& state)
{
    std::unique_ptr<TxDesc[]> ring = tx_ring();
    uint32_t i = 0;
    for (auto _ : state) {
        TxDesc& d = ring[i++ % kRing];
        volatile uint32_t* w = d.w;
        w[4] = 0x2222012C;
        w[5] = 0x01B5A10C;
        benchmark::DoNotOptimize(d.w);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxRateScenario_Ring);

void BM_ProcTxDesc(benchmark::State& state)
{
    kel_hal* kh = &the().k->kh;
    std::unique_ptr<TxDesc[]> ring = tx_ring();
    uint32_t i = 0;
    for (auto _ : state) {
        TxDesc& d = ring[i++ % kRing];
        benchmark::DoNotOptimize(kh->kh_proc_tx_desc(kh, d.w));
        benchmark::DoNotOptimize(d.w);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcTxDesc);

/* The two status words copied into the record, nothing interpreted. */
void BM_ProcTxDesc_Ring(benchmark::State& state)
{
    std::unique_ptr<TxDesc[]> ring = tx_ring();
    uint32_t i = 0;
    for (auto _ : state) {
        TxDesc& d = ring[i++ % kRing];
        uint32_t out[2];
        std::memcpy(out, &d.w[6], sizeof out);
        std::memcpy(reinterpret_cast<uint8_t*>(d.w) + KR7100_TX_STATUS_OFFSET, out, sizeof out);
        benchmark::DoNotOptimize(d.w);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcTxDesc_Ring);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv,
                                       {{"BM_ProcRxDescFast", "BM_ProcRxDescFast_Copy", 0},
                                        {"BM_TxDescFill", "BM_TxDescFill_Ring", 0},
                                        {"BM_TxRateScenario", "BM_TxRateScenario_Ring", 0},
                                        {"BM_ProcTxDesc", "BM_ProcTxDesc_Ring", 0}},
                                       {kel_bench::path_rate("BM_TxDescFill"), kel_bench::path_rate("BM_TxRateScenario"),
                                        kel_bench::path_rate("BM_ProcTxDesc")});
}
