// The kr7200 data path per frame, each a rate with the whole path's goal:
// building a transmit descriptor (frame words, rate scenario with the
// per-rate power cap, buffer, link), parsing a completed descriptor's
// status, parsing a receive descriptor's status, and translating one
// transmit interrupt on the simulated chip (causes read, S0/S1 into the
// pending-queue set, causes cleared) beside the same register reads done
// plainly.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/bench_table.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200_desc.h"
#include "hal/kr7200/kr7200_interrupt.h"
#include "hal/kr7200/kr7200_recv.h"
#include "hal/kr7200/kr7200_state.h"
#include "ndis/kel_hw.h"
#include "platform/sim_control.h"
#include "sim/kr7200/kr7200_chip.h"

/* No interrupt is registered: register access goes direct. */
NDIS_HANDLE MpGetInterruptHandle(MP_ADAPTER*) { return nullptr; }

namespace {

constexpr uint32_t kRing = 256;
constexpr uint32_t kDescWords = KR7200_TX_DESC_LEN / 4;

/* A state block made from the family's template; the simulated chip's
   registers behind it for the interrupt path. */
struct Handle {
    std::unique_ptr<plat::World> world = std::make_unique<plat::World>();
    std::unique_ptr<sim::Kr7200Chip> chip = std::make_unique<sim::Kr7200Chip>();
    std::unique_ptr<kel_hal_kr7200> kr = [] {
        auto p = std::make_unique<kel_hal_kr7200>();
        std::memset(p.get(), 0, sizeof *p);
        std::memcpy(&p->kh, &kr7200_hal_template, sizeof(kel_hal));
        p->kh.kh_mac_version = KR7200_MAC_KR7220;
        p->kh.kh_mac_rev = 1;
        p->kh.kh_config.kh_tpcEnabled = 1;
        p->kh.kh_caps.hc_word2 = 0x20;
        for (uint32_t i = 0; i < KR7200_RATE_POWER_ENTRIES; i++)
            p->kh_rate_power[i][0] = p->kh_rate_power[i][1] = p->kh_rate_power[i][2] = 50;
        return p;
    }();
    Handle() { kr->kh.kh_sh = chip->base(); }
};

Handle& the()
{
    static Handle h;
    return h;
}
kel_hal* handle() { return &the().kr->kh; }

const kel_hal_11n_rate_series kSeries[4] = {
    {4, 0x87, 120, 3, KEL_RATESERIES_2040, 19, 40},
    {2, 0x85, 180, 3, 0, 17, 40},
    {2, 0x0C, 400, 1, 0, 11, 40},
    {0, 0, 0, 0, 0, 0, 0},
};

/* ---- descriptor fill -------------------------------------------------------------------------- */

void BM_DescFill(benchmark::State& state)
{
    kel_hal* kh = handle();
    alignas(64) uint32_t d[kDescWords] = {};
    const uint32_t addr[1] = {0x00123400};
    const uint32_t len[1] = {1500};
    uint32_t id = 0;
    for (auto _ : state) {
        kh->kh_set_11n_tx_desc(kh, d, 1504, 0, 0, 5, 4, KR7200_TXDESC_CLRDMASK);
        kh->kh_fill_tx_desc(kh, d, addr, len, id, 1, 4, true, true, d);
        kh->kh_set_11n_rate_scenario(kh, d, d, false, 0, 0, kSeries, 3, 0, 0);
        kh->kh_set_desc_link(kh, d, 0x00200000 + (id++ & 0xFF) * KR7200_TX_DESC_LEN);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DescFill);

/* ---- transmit status ---------------------------------------------------------------------------- */

/* The status words as the chip leaves them in a frame's last descriptor. */
void chip_status(uint32_t* d, uint32_t i)
{
    d[5] = 0x0C8587;
    d[14] = 0x00202020;
    d[15] = 2u << 8;
    d[16] = i * 1000;
    d[19] = 0x20202020;
    d[23] = 1 | (i & 0xFFF) << 1 | 1u << 21;
}

void BM_TxStatus(benchmark::State& state)
{
    kel_hal* kh = handle();
    auto ring = std::make_unique<uint32_t[]>(kRing * kDescWords);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kRing; i++)
            chip_status(&ring[i * kDescWords], i);
        for (uint32_t i = 0; i < kRing; i++) {
            uint32_t* d = &ring[i * kDescWords];
            if (kh->kh_proc_tx_desc(kh, d) != KH_OK)
                break;
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRing);
}
BENCHMARK(BM_TxStatus);

/* ---- receive status ------------------------------------------------------------------------------- */

void BM_RxStatus(benchmark::State& state)
{
    kel_hal* kh = handle();
    alignas(64) uint32_t d[38] = {};
    d[4] = 0x87202020;
    d[5] = 1500;
    d[7] = 3;
    d[8] = 0x20202020;
    d[12] = 1 | 2 | 1u << 8 | 5u << 9 | 1u << 17;
    kel_rx_status rs{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(d);
        kh->kh_proc_rx_desc(kh, d, 0, nullptr, 0, &rs);
        benchmark::DoNotOptimize(rs);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RxStatus);

/* ---- interrupt translation ------------------------------------------------------------------------ */

/* One transmit completion: the line up, the pending test and the
   translation, queue 3 collected. */
void BM_IntrTranslate(benchmark::State& state)
{
    kel_hal* kh = handle();
    sim::Kr7200Chip& chip = *the().chip;
    chip.bus().poke(KR7200_IER, 1);
    chip.bus().poke(KR7200_IMR, 0xFFFFFFFF);
    chip.bus().poke(KR7200_RTC_STATUS, 2);
    uint32_t flags = 0;
    for (auto _ : state) {
        chip.dma().raise(0x40, 1u << 3);
        kh->kh_is_interrupt_pending(kh);
        kh->kh_get_pending_interrupts(kh, &flags, 0, 0, false);
        uint32_t q = 1u << 3;
        kh->kh_get_tx_intr_queue(kh, &q);
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntrTranslate);

/* The same registers read and written back through the same register
   access, nothing interpreted: the async cause, the primary status, S0, S1. */
void BM_IntrTranslate_Plain(benchmark::State& state)
{
    kel_hal* kh = handle();
    sim::Kr7200Chip& chip = *the().chip;
    for (auto _ : state) {
        chip.dma().raise(0x40, 1u << 3);
        const uint32_t a = KH_REG_READ(kh, KR7200_ASYNC_CAUSE);
        const uint32_t isr = KH_REG_READ(kh, KR7200_ISR);
        KH_REG_WRITE(kh, KR7200_ISR_S0, KH_REG_READ(kh, KR7200_ISR_S0));
        KH_REG_WRITE(kh, KR7200_ISR_S1, KH_REG_READ(kh, KR7200_ISR_S1));
        KH_REG_WRITE(kh, KR7200_ISR, isr & ~0x5C0u);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntrTranslate_Plain);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv,
                                       {
                                           {"BM_IntrTranslate", "BM_IntrTranslate_Plain", 0},
                                       },
                                       {kel_bench::path_rate("BM_DescFill"), kel_bench::path_rate("BM_TxStatus"),
                                        kel_bench::path_rate("BM_RxStatus")});
}
