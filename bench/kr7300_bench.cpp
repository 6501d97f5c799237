// The kr7300 data path per frame, each a rate with the whole path's goal:
// building a transmit descriptor (frame words, rate series, buffers,
// checksum, link), consuming transmit status entries from the ring, and
// decoding a receive status. The handle is a state block made from the
// family's template; no register is touched on these paths.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/bench_table.h"
#include "hal/kr7300/kr7300_desc.h"
#include "hal/kr7300/kr7300_recv.h"
#include "hal/kr7300/kr7300_state.h"
#include "ndis/kel_hw.h"

/* No interrupt is registered: register access goes direct. */
NDIS_HANDLE MpGetInterruptHandle(MP_ADAPTER*) { return nullptr; }

namespace {

constexpr uint32_t kRing = 256;

kel_hal* handle()
{
    static std::unique_ptr<kel_hal_kr7300> kr = [] {
        auto p = std::make_unique<kel_hal_kr7300>();
        std::memset(p.get(), 0, sizeof *p);
        std::memcpy(&p->kh, &kr7300_hal_template, sizeof(kel_hal));
        p->kh.kh_mac_version = KR7300_MAC_MORVATH;
        return p;
    }();
    return &kr->kh;
}

const kel_hal_11n_rate_series kSeries[4] = {
    {4, 0x87, 120, 3, KEL_RATESERIES_2040, 7, 40},
    {2, 0x85, 180, 3, 0, 5, 40},
    {2, 0x82, 400, 1, 0, 2, 40},
    {0, 0, 0, 0, 0, 0, 0},
};

/* ---- descriptor fill ------------------------------------------------------------------------ */

void BM_DescFill(benchmark::State& state)
{
    kel_hal* kh = handle();
    alignas(64) kr7300_tx_desc d{};
    const uint32_t addr[4] = {0x00123400, 0, 0, 0};
    const uint32_t len[4] = {1500, 0, 0, 0};
    uint32_t id = 0;
    for (auto _ : state) {
        kh->kh_set_11n_tx_desc(kh, d.w, 1504, 0, 40, 5, 4, KH_TXDESC_CLRDMASK);
        kh->kh_set_11n_rate_scenario(kh, d.w, d.w, false, 0, 0, kSeries, 3, 0, KH_ANTENNA_NONE);
        kh->kh_fill_tx_desc(kh, d.w, addr, len, id++ & 0xFFFF, 1, 4, true, true, d.w);
        kh->kh_set_desc_link(kh, d.w, 0x00200000 + id * 96);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DescFill);

/* ---- transmit status ring ------------------------------------------------------------------------- */

/* A done entry as the chip writes it. */
void chip_entry(uint32_t* e, uint32_t i)
{
    e[0] = 0x4B458000 | 1u << 8;
    e[1] = i << 16;
    e[2] = 0x00202020;
    e[3] = 1u << 8;
    e[4] = i * 1000;
    e[5] = e[6] = 0;
    e[7] = 0x20202020;
    e[8] = 1 | (i & 0xFFF) << 1;
}

void BM_StatusRing(benchmark::State& state)
{
    kel_hal* kh = handle();
    auto ring = std::make_unique<uint32_t[]>(kRing * KR7300_TS_WORDS);
    kel_hal_kr7300* kr = kr7300_from_hal(kh);  // the ring as set-up installs it, without the chip
    kr->kh_ts_ring = ring.get();
    kr->kh_ts_size = kRing;
    kr->kh_ts_index = 0;
    kel_tx_status ts{};
    for (auto _ : state) {
        for (uint32_t i = 0; i < kRing; i++)
            chip_entry(&ring[i * KR7300_TS_WORDS], i);
        while (kh->kh_proc_tx_desc(kh, &ts) == KH_OK)
            benchmark::DoNotOptimize(ts);
    }
    state.SetItemsProcessed(state.iterations() * kRing);
}
BENCHMARK(BM_StatusRing);

/* ---- receive status ---------------------------------------------------------------------------------- */

void BM_RxStatus(benchmark::State& state)
{
    kel_hal* kh = handle();
    alignas(64) uint32_t buf[KR7300_RXS_WORDS + 16] = {};
    buf[0] = 0x4B450000;
    buf[1] = 0x87202020;
    buf[2] = 1500;
    buf[4] = 3;
    buf[5] = 0x20202020;
    buf[11] = 1 | 2 | 1u << 8 | 5u << 9 | 1u << 17;
    kel_rx_status rs{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(buf);
        kh->kh_proc_rx_desc_fast(kh, nullptr, 0, nullptr, &rs, buf);
        benchmark::DoNotOptimize(rs);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RxStatus);

}  // namespace

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv, {},
                                       {kel_bench::path_rate("BM_DescFill"), kel_bench::path_rate("BM_StatusRing"),
                                        kel_bench::path_rate("BM_RxStatus")});
}
