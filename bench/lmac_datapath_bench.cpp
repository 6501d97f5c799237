// The device layer's data path per frame on the fake hardware layer (call
// logs off): transmit (prepare, map, buffers and descriptors, hand-over to
// the queue), transmit completion and receive, on a legacy and an
// enhanced-DMA device, for 64- and 1500-byte frames, batched from one thread
// with the deferred work called directly. The chip's side (completing
// descriptors, filling buffers) runs outside the timed region. A plain
// baseline in the same binary copies each frame through a ring. Also the
// aggregation steps per sub-frame (formation of 32-frame aggregates at
// window 64, their block-ack completion with a full and a one-hole bitmap)
// and receive reorder per frame (in order, one hole, a BAR flush).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"
#include "ndis/mp_adapter.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"
#include "bench/bench_table.h"

namespace {

constexpr uint32_t kBatch = 64;
constexpr uint32_t kTxBufs = 512;
constexpr uint32_t kRxBufs = 512;
constexpr uint16_t kDevid = 0x30;
constexpr int kLine = 11;

struct Frame {
    wbuf buf{};
    std::vector<uint8_t> bytes;
    kel_tx_control txctl{};
};

int map_tx(void*, wbuf* buf, uint32_t, void* arg)
{
    MP_TX_FRAGMENT frag{};
    frag.PhysicalAddress = 0x20000000;
    frag.Length = buf->pktlen;
    return (int)MpCallAtDispatch(buf, &frag, 1, arg);
}

void unmap_tx(void*, wbuf*, uint32_t) {}

const wbuf_methods kFrameMethods = {
    .set_pktlen = nullptr, .free = nullptr, .release = nullptr, .map_tx = map_tx, .unmap_tx = unmap_tx,
    .map_single = nullptr, .unmap_single = nullptr, .push = nullptr, .pull = nullptr, .extend_tail = nullptr,
    .trim_tail = nullptr, .append = nullptr, .copy_out = nullptr, .reserved13 = nullptr, .post_tx = nullptr,
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "lmac_datapath_bench: %s failed\n", what);
    std::abort();
}

// One device on a fresh simulated machine, set up as the hardware object does.
class Device {
public:
    explicit Device(bool edma)
    {
        plat::set_verifier_sink([](const std::string& t) { std::fprintf(stderr, "verifier: %s\n", t.c_str()); });
        world_ = std::make_unique<plat::World>();
        kel_fake::reset_fake_hal();
        kel_fake::reset_callbacks();
        kel_fake::reset_services();
        kel_fake::services().set.quiet = true;
        kel_fake::callbacks().quiet = true;
        kel_fake::wbuf_pool().record = false;
        kel_fake::wbuf_pool().tx_start_hook = [](wbuf* b, MP_TX_FRAGMENT* f, ULONG n, PVOID arg) {
            return (NDIS_STATUS)kel_tx_start_dma(b, f, n, (kel_tx_control*)arg);
        };
        kel_fake::callbacks().on_rx_indicate = [this](wbuf* b) {
            MpWbufClear(b);
            sc->sc_ops.rx_requeue(sc, b);
        };

        adapter_.MiniportAdapterHandle = &handle_;
        osdev_.MiniportAdapterHandle = &handle_;
        osdev_.Adapter = &adapter_;
        osdev_.CacheLineSize = 16;
        plat::register_adapter_device(&handle_, &pci_, kLine);
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &osdev_, nullptr, nullptr,
                                     nullptr, nullptr);
        osdev_.MemoryHandle = mem_;
        auto& caps = kel_fake::fake_hal().chip.caps;
        caps[{30, 0}] = {KH_CAP_YES, 0};
        caps[{33, 0}] = {KH_CAP_YES, 7};
        caps[{34, 0}] = {KH_CAP_YES, 7};
        caps[{76, 0}] = {KH_CAP_YES, 4};
        caps[{77, 0}] = {KH_CAP_YES, kel_fake::kFakeTxDescLen};
        caps[{78, 0}] = {KH_CAP_YES, 36};
        if (edma) {
            caps[{75, 0}] = {KH_CAP_YES, 0};
            caps[{79, 0}] = {KH_CAP_YES, kel_fake::kFakeRxStatusLen};
            caps[{80, 0}] = {KH_CAP_YES, 16};
            caps[{80, 1}] = {KH_CAP_YES, 128};
        }
        config_.wmode_sel = KH_MODE_ALL;
        config_.wmode_sel_ht = KH_MODE_ALL;
        config_.shmem_attempts = 1;
        config_.tx_intr_period = 8;
        kel_dev_ops* ops = nullptr;
        if (kel_dev_attach(kDevid, &bus_, &upper_, kel_fake::recording_callbacks(), &osdev_, &sc, &ops, mem_, &config_,
                           &hal_config_) != STATUS_SUCCESS)
            fail("attach");
        kel_fake::hal_state(sc->sc_hal).quiet = true;
        if (sc->sc_ops.tx_init(sc, kTxBufs) || sc->sc_ops.rx_init(sc, kRxBufs))
            fail("transmit and receive set-up");
        kel_channel chan{};
        chan.channel = 5180;
        chan.channel_flags = CHANNEL_A | CHANNEL_HT20;
        if (sc->sc_ops.open(sc, &chan, 0))
            fail("open");
        rt_.rate_count = 1;
        rt_.info[0].phy = KH_PHY_OFDM;
        rt_.info[0].rate_kbps = 6000;
        rt_.info[0].rate_code = 0x0B;
        sc->sc_currates = &rt_;

        node_ = std::make_unique<kel_node>();
        kel_node* an = node_.get();
        an->an_sc = sc;
        kel_tx_node_init(sc, an);
        InitializeListHead(&an->an_softxmit_q);
        kdl_os_spin_lock_init(&an->an_swr_lock);
        for (auto& group : an->an_rssi)
            for (int32_t& v : group)
                v = KEL_RSSI_NONE;
        qnum_ = sc->sc_haltype2q[0];
    }

    ~Device()
    {
        kel_tx_node_free(sc, node_.get());
        sc->sc_ops.stop(sc);
        sc->sc_ops.rx_cleanup(sc);
        sc->sc_ops.tx_cleanup(sc);
        kel_dev_free(sc);
        kdl_mem_handle_destroy(mem_, nullptr);
        plat::unregister_adapter_device(&handle_);
        kdl_os_mem_free_all();
        kel_fake::callbacks().on_rx_indicate = nullptr;
        kel_fake::wbuf_pool().tx_start_hook = nullptr;
        world_.reset();
        plat::set_verifier_sink(nullptr);
    }

    void make_frames(uint16_t len)
    {
        frames_.resize(kBatch);
        for (Frame& f : frames_) {
            f.bytes.assign(len, 0);
            f.bytes[0] = 0x08;
            f.bytes[1] = 0x01;
            f.buf.methods = &kFrameMethods;
            f.buf.data = f.bytes.data();
            f.buf.buf_start = f.bytes.data();
            f.buf.pktlen = len;
        }
        rx_frame_.assign(len, 0);
        rx_frame_[0] = 0x08;
        rx_frame_[1] = 0x02;
    }

    void send(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            Frame& f = frames_[i];
            std::memset(&f.txctl, 0, sizeof f.txctl);
            // Without a node: a node's non-aggregated frames would wait on
            // their tid while the queue is busy, one hand-over at a time.
            f.txctl.an = nullptr;
            f.txctl.qnum = qnum_;
            f.txctl.flags = KEL_TXCTL_F_DATA;
            f.txctl.frmlen = (uint16_t)(f.buf.pktlen + 4);
            f.txctl.keyix = 0xFFFFFFFF;
            if (sc->sc_ops.tx_start(sc, &f.buf, &f.txctl))
                fail("transmit start");
        }
    }

    // The chip's side: n frames of the queue are done.
    void chip_complete(uint32_t n)
    {
        kel_tx_status ts{};
        ts.ts_rssi = 30;
        ts.ts_queue_id = (uint8_t)qnum_;
        if (sc->sc_flags3 & KEL_F3_EDMA) {
            for (uint32_t i = 0; i < n; i++)
                kel_fake::tx_ring_push(sc->sc_hal, 0, ts);
        } else if (kel_fake::tx_complete_frames(sc->sc_hal, (uint32_t)qnum_, (int)n, ts) != (int)n) {
            fail("transmit completion by the chip");
        }
    }

    void chip_receive(uint32_t n)
    {
        kel_rx_status rs{};
        rs.rs_datalen = (uint16_t)rx_frame_.size();
        rs.rs_rssi = 40;
        rs.rs_keyix = 255;
        rs.rs_rate = 0x0B;
        for (uint32_t i = 0; i < n; i++) {
            bool ok = (sc->sc_flags3 & KEL_F3_EDMA)
                          ? kel_fake::rx_fifo_deliver(sc->sc_hal, KEL_RX_QUEUE_LP, rx_frame_, rs)
                          : kel_fake::rx_deliver(sc->sc_hal, rx_frame_, rs);
            if (!ok)
                fail("reception by the chip");
        }
    }

    // Frames per hand-over batch: an enhanced-DMA queue holds eight chains.
    uint32_t tx_batch() const { return (sc->sc_flags3 & KEL_F3_EDMA) ? 8 : kBatch; }

    kel_node* node() { return node_.get(); }
    int32_t qnum() const { return qnum_; }
    kel_dev* sc = nullptr;

private:
    std::unique_ptr<plat::World> world_;
    int handle_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO osdev_{};
    kdl_mem_handle* mem_ = nullptr;
    sim::PciConfig pci_{kDevid};
    kel_hal_bus_record bus_{};
    kel_dev_config config_{};
    kel_hal_config_block hal_config_{};
    int upper_ = 0;
    kel_hal_rate_table rt_{};
    std::unique_ptr<kel_node> node_;
    int32_t qnum_ = 0;
    std::vector<Frame> frames_;
    std::vector<uint8_t> rx_frame_;
};

void BM_Transmit(benchmark::State& state, bool edma)
{
    Device dev(edma);
    dev.make_frames((uint16_t)state.range(0));
    const uint32_t n = dev.tx_batch();
    for (auto _ : state) {
        dev.send(n);
        state.PauseTiming();
        dev.chip_complete(n);
        dev.sc->sc_ops.tx_tasklet(dev.sc);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}

void BM_TxCompletion(benchmark::State& state, bool edma)
{
    Device dev(edma);
    dev.make_frames((uint16_t)state.range(0));
    const uint32_t n = dev.tx_batch();
    for (auto _ : state) {
        state.PauseTiming();
        dev.send(n);
        dev.chip_complete(n);
        state.ResumeTiming();
        dev.sc->sc_ops.tx_tasklet(dev.sc);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * n);
}

void BM_Receive(benchmark::State& state, bool edma)
{
    Device dev(edma);
    dev.make_frames((uint16_t)state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        dev.chip_receive(kBatch);
        state.ResumeTiming();
        if (edma)
            kel_rx_intr(dev.sc, KEL_RX_QUEUE_LP);  // the harvest at interrupt time
        dev.sc->sc_ops.rx_tasklet(dev.sc, KEL_RX_FLUSH_DELIVER);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kBatch);
}

/* ---- aggregation ------------------------------------------------------------------------------- */

constexpr uint32_t kAggrFrames = 32;  // one aggregate at window 64

// An enhanced-DMA device whose node has an agreement on tid 0.
class AggrDevice : public Device {
public:
    AggrDevice() : Device(true)
    {
        rc_ = sc->sc_rc;
        sc->sc_rc = nullptr;  // the series stay as set: MCS 7, no probing
        sc->sc_max_aggr_subframes = 64;
        sc->sc_max_aggr_len = 65535;
        rt2_ = *sc->sc_currates;
        rt2_.rate_count = 2;
        rt2_.info[1].phy = KH_PHY_HT;
        rt2_.info[1].rate_kbps = 65000;
        rt2_.info[1].rate_code = 0x87;
        sc->sc_currates = &rt2_;
        tid_ = &node()->an_tx_tid[0];
        tid_->flags |= KEL_TID_AGGR_ACTIVE;
        txq_ = &sc->sc_txq[qnum()];
        frames_.resize(kAggrFrames);
        for (Frame& f : frames_) {
            f.bytes.assign(100, 0);
            f.bytes[0] = 0x88;
            f.buf.methods = &kFrameMethods;
            f.buf.data = f.bytes.data();
            f.buf.pktlen = 100;
        }
    }

    // Outside the timed region: 32 frames waiting on the tid, in the window.
    void queue_frames()
    {
        for (uint32_t i = 0; i < kAggrFrames; i++) {
            kel_buf* bf = kel_txbuf_take(sc);
            if (!bf)
                fail("transmit buffer");
            bf->bf_mpdu = &frames_[i].buf;
            bf->bf_node = node();
            bf->bf_seqno = kel_seq_inc(tid_->seq_start, i);
            bf->bf_frmlen = 104;
            bf->bf_txflags = KEL_TXCTL_F_DATA;
            bf->bf_state_flags = KEL_BUFS_BA;
            bf->bf_lastfrm = bf;
            bf->bf_rcs[0] = {1, 4, 0, 65535};
            InsertTailList(&tid_->buf_q, &bf->bf_list);
        }
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_tx_queue_tid(txq_, tid_);
        os_spin_unlock(&txq_->axq_lock);
    }
    void schedule()
    {
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_txq_schedule(sc, txq_);
        os_spin_unlock(&txq_->axq_lock);
    }
    // The chip's block ack for the aggregate at the head of the queue.
    void block_ack(uint64_t bitmap)
    {
        kel_tx_status ts{};
        ts.ts_queue_id = (uint8_t)qnum();
        ts.ts_flags = KEL_TXSTAT_BA;
        ts.ts_seqno = tid_->seq_start;
        ts.ts_ba_low = (uint32_t)bitmap;
        ts.ts_ba_high = (uint32_t)(bitmap >> 32);
        kel_fake::tx_ring_push(sc->sc_hal, 0, ts);
    }
    // Frames left on the tid (a retried sub-frame) leave, the window restarts.
    void reset_tid()
    {
        tid_->paused = 0;
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_tx_queue_tid(txq_, tid_);
        kel_txq_drain_tids(sc, txq_);
        os_spin_unlock(&txq_->axq_lock);
    }

    ~AggrDevice() { sc->sc_rc = rc_; }

    kel_tx_tid* tid_ = nullptr;
    kel_txq* txq_ = nullptr;

private:
    kel_rate_ctx* rc_ = nullptr;
    kel_hal_rate_table rt2_{};
    std::vector<Frame> frames_;
};

void BM_AggrForm(benchmark::State& state)
{
    AggrDevice dev;
    for (auto _ : state) {
        state.PauseTiming();
        dev.queue_frames();
        state.ResumeTiming();
        dev.schedule();
        state.PauseTiming();
        dev.block_ack(~0ull);
        dev.sc->sc_ops.tx_tasklet(dev.sc);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kAggrFrames);
}

void BM_AggrComplete(benchmark::State& state, uint64_t bitmap)
{
    AggrDevice dev;
    for (auto _ : state) {
        state.PauseTiming();
        dev.queue_frames();
        dev.schedule();
        dev.tid_->paused = 1;  // a retried sub-frame stays on the tid
        dev.block_ack(bitmap);
        state.ResumeTiming();
        dev.sc->sc_ops.tx_tasklet(dev.sc);
        state.PauseTiming();
        dev.reset_tid();
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kAggrFrames);
}

/* ---- receive reorder ------------------------------------------------------------------------------ */

constexpr uint32_t kReorderFrames = 64;

// A device with receive aggregation and an agreement on tid 0 of its node.
class ReorderDevice : public Device {
public:
    ReorderDevice() : Device(true)
    {
        sc->sc_flags |= KEL_F_RX_AGGR;
        kel_node* an = node();
        kel_rx_node_init(sc, an);
        sc->sc_ops.addba_request_process(sc, an, 1, (uint16_t)(64 << KEL_BAPS_BUFSZ_SHIFT), 0, 0);
        an->an_rx_tid[0].seq_reset = 0;
        frames_.resize(kReorderFrames);
        for (Frame& f : frames_) {
            f.bytes.assign(64, 0);
            f.bytes[0] = 0x88;
            std::memcpy(&f.bytes[4], sc->sc_myaddr, 6);
            f.buf.data = f.bytes.data();
            f.buf.pktlen = 64;
        }
        bar_.bytes.assign(24, 0);
        bar_.bytes[0] = 0x84;
        std::memcpy(&bar_.bytes[4], sc->sc_myaddr, 6);
        bar_.buf.data = bar_.bytes.data();
        bar_.buf.pktlen = 24;
    }
    ~ReorderDevice()
    {
        kel_rx_node_cleanup(sc, node());
        for (kel_rx_tid& rt : node()->an_rx_tid) {
            kel_internal_timer_cancel(&rt.timer);
            kel_internal_timer_free(&rt.timer);
        }
    }
    // Numbers frame i of the next batch; the batch starts at the window start.
    void number()
    {
        const uint16_t start = node()->an_rx_tid[0].seq_next;
        for (uint32_t i = 0; i < kReorderFrames; i++) {
            const uint16_t seq = (uint16_t)kel_seq_inc(start, i);
            frames_[i].bytes[22] = (uint8_t)(seq << 4);
            frames_[i].bytes[23] = (uint8_t)(seq >> 4);
        }
        const uint16_t bar_ssn = (uint16_t)kel_seq_inc(start, kReorderFrames);
        bar_.bytes[18] = (uint8_t)(bar_ssn << 4);
        bar_.bytes[19] = (uint8_t)(bar_ssn >> 4);
    }
    void input(uint32_t i)
    {
        kel_rx_ind ind{};
        kel_ampdu_input(sc, node(), &frames_[i].buf, &ind);
    }
    void input_bar()
    {
        kel_rx_ind ind{};
        kel_ampdu_input(sc, node(), &bar_.buf, &ind);
    }

private:
    std::vector<Frame> frames_;
    Frame bar_;
};

enum ReorderKind { kInOrder, kOneHole, kBarFlush };

void BM_Reorder(benchmark::State& state, ReorderKind kind)
{
    ReorderDevice dev;
    for (auto _ : state) {
        state.PauseTiming();
        dev.number();
        state.ResumeTiming();
        // The first frame arrives last (one hole), or never (the BAR moves past it).
        for (uint32_t i = kind == kInOrder ? 0 : 1; i < kReorderFrames; i++)
            dev.input(i);
        if (kind == kOneHole)
            dev.input(0);
        else if (kind == kBarFlush)
            dev.input_bar();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kReorderFrames);
}

// Baseline: each frame copied into and out of a ring of buffers.
void BM_BaselineRingCopy(benchmark::State& state)
{
    const size_t len = (size_t)state.range(0);
    std::vector<std::vector<uint8_t>> ring(kBatch, std::vector<uint8_t>(len));
    std::vector<uint8_t> in(len, 0x5A), out(len);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBatch; i++) {
            std::memcpy(ring[i].data(), in.data(), len);
            std::memcpy(out.data(), ring[i].data(), len);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(BM_BaselineRingCopy)->Arg(64)->Arg(1500);
BENCHMARK(BM_AggrForm);
BENCHMARK_CAPTURE(BM_AggrComplete, full, ~0ull);
BENCHMARK_CAPTURE(BM_AggrComplete, onehole, ~0ull & ~(1ull << 5));
BENCHMARK_CAPTURE(BM_Reorder, inorder, kInOrder);
BENCHMARK_CAPTURE(BM_Reorder, onehole, kOneHole);
BENCHMARK_CAPTURE(BM_Reorder, barflush, kBarFlush);
BENCHMARK_CAPTURE(BM_Transmit, legacy, false)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Transmit, edma, true)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_TxCompletion, legacy, false)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_TxCompletion, edma, true)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Receive, legacy, false)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Receive, edma, true)->Arg(64)->Arg(1500);

int main(int argc, char** argv)
{
    return kel_bench::run_and_tabulate(argc, argv,
                                       {
                                           {"BM_Transmit/legacy/64", "BM_BaselineRingCopy/64", 0},
                                           {"BM_Transmit/legacy/1500", "BM_BaselineRingCopy/1500", 0},
                                           {"BM_Transmit/edma/64", "BM_BaselineRingCopy/64", 0},
                                           {"BM_Transmit/edma/1500", "BM_BaselineRingCopy/1500", 0},
                                           {"BM_TxCompletion/legacy/64", "BM_BaselineRingCopy/64", 0},
                                           {"BM_TxCompletion/legacy/1500", "BM_BaselineRingCopy/1500", 0},
                                           {"BM_TxCompletion/edma/64", "BM_BaselineRingCopy/64", 0},
                                           {"BM_TxCompletion/edma/1500", "BM_BaselineRingCopy/1500", 0},
                                           {"BM_Receive/legacy/64", "BM_BaselineRingCopy/64", 0},
                                           {"BM_Receive/legacy/1500", "BM_BaselineRingCopy/1500", 0},
                                           {"BM_Receive/edma/64", "BM_BaselineRingCopy/64", 0},
                                           {"BM_Receive/edma/1500", "BM_BaselineRingCopy/1500", 0},
                                           {"BM_AggrForm", "BM_BaselineRingCopy/64", 0},
                                           {"BM_AggrComplete/full", "BM_BaselineRingCopy/64", 0},
                                           {"BM_AggrComplete/onehole", "BM_BaselineRingCopy/64", 0},
                                           {"BM_Reorder/inorder", "BM_BaselineRingCopy/64", 0},
                                           {"BM_Reorder/onehole", "BM_BaselineRingCopy/64", 0},
                                           {"BM_Reorder/barflush", "BM_BaselineRingCopy/64", 0},
                                       });
}
