// The packet log's receive and transmit-control records and the spectral
// filter per frame, beside a 72-byte copy (a receive record's body) in the
// same binary; and the logging points with the log off (the hook table
// unset, or the event bit clear) beside a pointer and a bit test.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_table.h"
#include "lmac/kel_buf.h"
#include "lmac/kel_dev_core.h"
#include "lmac/kel_pktlog.h"
#include "lmac/kel_spectral.h"
#include "ndis/mp_adapter.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"

namespace {

constexpr int kLine = 11;

uint32_t all_caps(kel_hal*, uint32_t, uint32_t, uint32_t*) { return KH_CAP_YES; }
void desc_geometry(kel_hal*, kel_hal_desc_info* d)
{
    d->tx_ctl_first = 2, d->tx_ctl_words = 12;
    d->tx_status_first = 0, d->tx_status_words = 7;
    d->rx_status_first = 0, d->rx_status_words = 11;
}

// One device object with a packet-log state and a spectral block, on a
// fresh simulated machine; the log runs with a full 1 MiB ring.
struct Bench {
    Bench()
    {
        plat::set_verifier_sink([](const std::string& t) { std::fprintf(stderr, "verifier: %s\n", t.c_str()); });
        world = std::make_unique<plat::World>();
        adapter.MiniportAdapterHandle = &handle;
        osdev.MiniportAdapterHandle = &handle;
        osdev.Adapter = &adapter;
        plat::register_adapter_device(&handle, &pci, kLine);
        mem = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &osdev, nullptr, nullptr, nullptr,
                                    nullptr);
        hal.kh_get_capability = all_caps;
        hal.kh_get_desc_info = desc_geometry;
        sc = std::make_unique<kel_dev>();
        sc->sc_osdev = &osdev;
        osdev.MemoryHandle = mem;
        sc->sc_hal = &hal;
        sc->sc_rxbufsize = 1600;
        if (pktlog_attach(sc.get()) != STATUS_SUCCESS || pktlog_start_logging(sc.get(), 0) != STATUS_SUCCESS ||
            !spectral_attach(sc.get())) {
            std::fprintf(stderr, "pktlog_spectral_bench: set-up failed\n");
            std::abort();
        }
        sc->sc_spectral_scan = 1;
        frame.assign(100, 0);
        frame[0] = 0x08, frame[1] = 0x02;
        for (size_t i = 4; i < 24; i++)
            frame[i] = (uint8_t)i;
        report.assign(63, 0x11);
        report[62] = 0x10;
        rs.rs_datalen = 100;
        phy.rs_datalen = 63;
        phy.rs_status = KEL_RXERR_PHY;
        phy.rs_phyer = 38;
        txbuf.bf_vdata = frame.data();
        txbuf.bf_frmlen = 104;
        rxbuf.bf_vdata = report.data();
    }
    ~Bench()
    {
        spectral_detach(sc.get());
        pktlog_detach(sc.get());
        kdl_mem_handle_destroy(mem, nullptr);
        plat::unregister_adapter_device(&handle);
        world.reset();
    }

    std::unique_ptr<plat::World> world;
    int handle = 0;
    MP_ADAPTER adapter{};
    HW_BUS_INFO osdev{};
    sim::PciConfig pci{0x30};
    kdl_mem_handle* mem = nullptr;
    kel_hal hal{};
    std::unique_ptr<kel_dev> sc;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> report;
    uint32_t desc[24] = {};
    kel_rx_status rs{};
    kel_rx_status phy{};
    kel_buf txbuf{};
    kel_buf rxbuf{};
};

// One record per iteration: the record call with its notice, made from the
// bench before the timed loop.
template <typename Notice>
void log_records(benchmark::State& state, Notice (*notice)(Bench&), void (*record)(kel_dev*, const Notice*, uint32_t))
{
    Bench b;
    const Notice n = notice(b);
    kel_bench::ProfileWindow window;
    for (auto _ : state)
        record(b.sc.get(), &n, 0);
    state.SetItemsProcessed(state.iterations());
}

void BM_PktlogLogRx(benchmark::State& state)
{
    log_records<kel_pktlog_rx_notice>(
        state, [](Bench& b) { return kel_pktlog_rx_notice{b.desc, &b.rs, b.frame.data(), (uint32_t)b.frame.size(), {}}; },
        pktlog_log_rx);
}
BENCHMARK(BM_PktlogLogRx);

void BM_PktlogLogTxCtrl(benchmark::State& state)
{
    log_records<kel_pktlog_tx_notice>(
        state, [](Bench& b) { return kel_pktlog_tx_notice{b.desc, b.desc, &b.txbuf, nullptr, 0, {}}; },
        pktlog_log_tx_ctrl);
}
BENCHMARK(BM_PktlogLogTxCtrl);

void BM_SpectralFilter(benchmark::State& state)
{
    Bench b;
    uint32_t taken = 0;
    for (auto _ : state) {
        taken += kel_spectral_phyerr_filter(b.sc.get(), &b.rxbuf, &b.phy);
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpectralFilter);

// Baseline: a receive record's 72-byte body copied into a ring of the log's size.
void BM_Copy72(benchmark::State& state)
{
    std::vector<uint8_t> ring(0x100000);
    std::vector<uint8_t> body(72, 0x5A);
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + at, body.data(), 72);
        at = at + 84 > ring.size() - 84 ? 0 : at + 84;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Copy72);

// The receive path's logging point with the hook table unset.
void BM_LogPointNoTable(benchmark::State& state)
{
    Bench b;
    const kel_pktlog_hooks* saved = kel_pktlog_hook_table;
    kel_pktlog_hook_table = nullptr;
    for (auto _ : state) {
        kel_pktlog_note_rx(b.sc.get(), b.desc, &b.rs, b.frame.data(), 100);
        benchmark::ClobberMemory();
    }
    kel_pktlog_hook_table = saved;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPointNoTable);

// The receive entry with logging stopped (the event bit clear).
void BM_LogRxOff(benchmark::State& state)
{
    Bench b;
    uint32_t needed = 0, written = 0;
    uint8_t head[8];
    pktlog_read_header(b.sc.get(), head, sizeof head, &needed, &written);   // stops the log
    const kel_pktlog_rx_notice n = {b.desc, &b.rs, b.frame.data(), (uint32_t)b.frame.size(), {}};
    for (auto _ : state) {
        pktlog_log_rx(b.sc.get(), &n, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogRxOff);

// Baseline of the off rows: a pointer and a bit test.
void BM_PointerAndBitTest(benchmark::State& state)
{
    static const uint32_t mask = 0;
    const uint32_t* volatile p = &mask;
    uint32_t hits = 0;
    for (auto _ : state) {
        const uint32_t* q = p;
        if (q && (*q & 2))
            hits++;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointerAndBitTest);

}  // namespace

int main(int argc, char** argv)
{
    pktlog_global_setup();
    return kel_bench::run_and_tabulate(argc, argv,
                                       {
                                           {"BM_PktlogLogRx", "BM_Copy72", 40},
                                           {"BM_PktlogLogTxCtrl", "BM_Copy72", 40},
                                           {"BM_SpectralFilter", "BM_Copy72", 2},
                                           {"BM_LogPointNoTable", "BM_PointerAndBitTest", 3},
                                           {"BM_LogRxOff", "BM_PointerAndBitTest", 8},
                                       });
}
