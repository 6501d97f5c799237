// The device layer's data path per frame on the fake hardware layer (call
// logs off): transmit (prepare, map, buffers and descriptors, hand-over to
// the queue or to the node's tid while the queue is busy), transmit
// completion (the chip's status, completion, the tid's frames handed over
// as the queue drains), both transmit halves together, and receive (the
// chip's DMA of each frame, harvest, indication, requeue), on a legacy and
// an enhanced-DMA device with a node, for 64- and 1500-byte frames, batches
// of 1024 from one thread with the deferred work called directly. Set-up of
// a batch (the other half of the exchange) runs outside the timed region,
// once per 1024 frames. Also aggregation per sub-frame (formation of 32-frame
// aggregates at window 64 and their block-ack completion, full and with one
// hole per bitmap), 1024 frames per timed batch, and receive reorder per
// frame (in order, one hole, a BAR flush). Every row is a rate with its goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_table.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "lmac/kel_aggr.h"
#include "lmac/kel_dev_core.h"
#include "ndis/mp_adapter.h"
#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_mp_wbuf_pool.h"

namespace {

constexpr uint32_t kBatch = 1024;
constexpr uint32_t kTxBufs = 2048;
constexpr uint32_t kRxBufs = 2048;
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
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &osdev_, nullptr, nullptr, nullptr,
                                     nullptr);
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
            f.buf.tid = 0;
            f.txctl.an = node_.get();
            f.txctl.qnum = qnum_;
            f.txctl.flags = KEL_TXCTL_F_DATA;
            f.txctl.frmlen = (uint16_t)(f.buf.pktlen + 4);
            f.txctl.keyix = 0xFFFFFFFF;
            if (sc->sc_ops.tx_start(sc, &f.buf, &f.txctl))
                fail("transmit start");
        }
    }

    // The chip's side and the completion until n frames are done: each round
    // the chip ends what the queue holds, the tasklet completes it and hands
    // over what waited on the tid.
    void complete(uint32_t n)
    {
        kel_tx_status ts{};
        ts.ts_rssi = 30;
        ts.ts_queue_id = (uint8_t)qnum_;
        const kel_txq* txq = &sc->sc_txq[qnum_];
        for (uint32_t done = 0; done < n;) {
            uint32_t k;
            if (sc->sc_flags3 & KEL_F3_EDMA) {
                k = txq->axq_depth;
                for (uint32_t i = 0; i < k; i++)
                    kel_fake::tx_ring_push(sc->sc_hal, 0, ts);
            } else {
                k = (uint32_t)kel_fake::tx_complete_frames(sc->sc_hal, (uint32_t)qnum_, (int)(n - done), ts);
            }
            if (k == 0)
                fail("transmit completion by the chip");
            sc->sc_ops.tx_tasklet(sc);
            done += k;
        }
    }

    // The chip's DMA of up to n received frames into the buffers it holds.
    uint32_t chip_receive(uint32_t n)
    {
        kel_rx_status rs{};
        rs.rs_datalen = (uint16_t)rx_frame_.size();
        rs.rs_rssi = 40;
        rs.rs_keyix = 255;
        rs.rs_rate = 0x0B;
        uint32_t i = 0;
        for (; i < n; i++) {
            bool ok = (sc->sc_flags3 & KEL_F3_EDMA)
                          ? kel_fake::rx_fifo_deliver(sc->sc_hal, KEL_RX_QUEUE_LP, rx_frame_, rs)
                          : kel_fake::rx_deliver(sc->sc_hal, rx_frame_, rs);
            if (!ok)
                break;
        }
        return i;
    }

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
    for (auto _ : state) {
        dev.send(kBatch);
        state.PauseTiming();
        dev.complete(kBatch);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kBatch);
}

void BM_TxCompletion(benchmark::State& state, bool edma)
{
    Device dev(edma);
    dev.make_frames((uint16_t)state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        dev.send(kBatch);
        state.ResumeTiming();
        dev.complete(kBatch);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kBatch);
}

// Both halves per frame, nothing paused.
void BM_TxCycle(benchmark::State& state, bool edma)
{
    Device dev(edma);
    dev.make_frames((uint16_t)state.range(0));
    for (auto _ : state) {
        dev.send(kBatch);
        dev.complete(kBatch);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kBatch);
}

// The chip's DMA of each frame is in the timed region: the enhanced-DMA
// receive FIFO holds 128 buffers.
void BM_Receive(benchmark::State& state, bool edma)
{
    Device dev(edma);
    dev.make_frames((uint16_t)state.range(0));
    for (auto _ : state) {
        for (uint32_t done = 0; done < kBatch;) {
            const uint32_t k = dev.chip_receive(kBatch - done);
            if (k == 0)
                fail("reception by the chip");
            if (edma)
                kel_rx_intr(dev.sc, KEL_RX_QUEUE_LP);  // the harvest at interrupt time
            dev.sc->sc_ops.rx_tasklet(dev.sc, KEL_RX_FLUSH_DELIVER);
            done += k;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kBatch);
}

/* ---- aggregation ------------------------------------------------------------------------------- */

constexpr uint32_t kAggrBatch = 1024;  // frames queued on the tid per timed batch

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
        frames_.resize(kAggrBatch);
        for (Frame& f : frames_) {
            f.bytes.assign(100, 0);
            f.bytes[0] = 0x88;
            f.buf.methods = &kFrameMethods;
            f.buf.data = f.bytes.data();
            f.buf.pktlen = 100;
        }
    }

    // Outside the timed region: a batch of frames waiting on the tid.
    void queue_frames()
    {
        for (uint32_t i = 0; i < kAggrBatch; i++) {
            kel_buf* bf = kel_txbuf_take(sc);
            if (!bf)
                fail("transmit buffer");
            bf->bf_mpdu = &frames_[i].buf;
            bf->bf_node = node();
            bf->bf_seqno = kel_seq_inc(tid_->seq_next, i);
            bf->bf_frmlen = 104;
            bf->bf_txflags = KEL_TXCTL_F_DATA;
            bf->bf_state_flags = KEL_BUFS_BA;
            bf->bf_lastfrm = bf;
            bf->bf_rcs[0] = {1, 4, 0, 65535};
            InsertTailList(&tid_->buf_q, &bf->bf_list);
        }
        tid_->seq_next = (uint16_t)kel_seq_inc(tid_->seq_next, kAggrBatch);
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_tx_queue_tid(txq_, tid_);
        os_spin_unlock(&txq_->axq_lock);
    }
    // Aggregates formed and handed over, each answered by the chip's block
    // ack (the bitmap from its first sub-frame's sequence number), completed,
    // until the tid and the queue are empty (a sub-frame the bitmap misses is
    // retried in a later aggregate).
    void form_and_complete(uint64_t bitmap)
    {
        for (int rounds = 0; !IsListEmpty(&tid_->buf_q) || txq_->axq_depth; rounds++) {
            if (rounds > 4 * (int)kAggrBatch)
                fail("aggregate completion");
            kdl_os_spin_lock(&txq_->axq_lock);
            kel_txq_schedule(sc, txq_);
            os_spin_unlock(&txq_->axq_lock);
            for (uint32_t i = 0; i < txq_->axq_depth; i++) {
                const LIST_ENTRY* slot = &txq_->axq_fifo[(txq_->axq_headindex + i) % KEL_TXFIFO_DEPTH];
                if (IsListEmpty(slot))
                    fail("aggregate in the queue");
                kel_tx_status ts{};
                ts.ts_queue_id = (uint8_t)qnum();
                ts.ts_flags = KEL_TXSTAT_BA;
                ts.ts_seqno = kel_buf_of(slot->Flink)->bf_seqno;
                ts.ts_ba_low = (uint32_t)bitmap;
                ts.ts_ba_high = (uint32_t)(bitmap >> 32);
                kel_fake::tx_ring_push(sc->sc_hal, 0, ts);
            }
            sc->sc_ops.tx_tasklet(sc);
        }
    }

    ~AggrDevice() { sc->sc_rc = rc_; }

    kel_tx_tid* tid_ = nullptr;
    kel_txq* txq_ = nullptr;

private:
    kel_rate_ctx* rc_ = nullptr;
    kel_hal_rate_table rt2_{};
    std::vector<Frame> frames_;
};

// Formation and block-ack completion per sub-frame, 1024 frames a batch.
void BM_Aggr(benchmark::State& state, uint64_t bitmap)
{
    AggrDevice dev;
    for (auto _ : state) {
        state.PauseTiming();
        dev.queue_frames();
        state.ResumeTiming();
        dev.form_and_complete(bitmap);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kAggrBatch);
}

/* ---- receive reorder ------------------------------------------------------------------------------ */

constexpr uint32_t kReorderFrames = 1024;  // per timed batch
constexpr uint32_t kReorderWindow = 64;    // frames per window, each with its hole or BAR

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
        bars_.resize(kReorderFrames / kReorderWindow);
        for (Frame& bar : bars_) {
            bar.bytes.assign(24, 0);
            bar.bytes[0] = 0x84;
            std::memcpy(&bar.bytes[4], sc->sc_myaddr, 6);
            bar.buf.data = bar.bytes.data();
            bar.buf.pktlen = 24;
        }
    }
    ~ReorderDevice()
    {
        kel_rx_node_cleanup(sc, node());
        for (kel_rx_tid& rt : node()->an_rx_tid) {
            kel_internal_timer_cancel(&rt.timer);
            kel_internal_timer_free(&rt.timer);
        }
    }
    // Numbers frame i of the next batch from the window start; the BAR of
    // each window of frames moves past it.
    void number()
    {
        const uint16_t start = node()->an_rx_tid[0].seq_next;
        for (uint32_t i = 0; i < kReorderFrames; i++) {
            const uint16_t seq = (uint16_t)kel_seq_inc(start, i);
            frames_[i].bytes[22] = (uint8_t)(seq << 4);
            frames_[i].bytes[23] = (uint8_t)(seq >> 4);
        }
        for (uint32_t w = 0; w < bars_.size(); w++) {
            const uint16_t bar_ssn = (uint16_t)kel_seq_inc(start, (w + 1) * kReorderWindow);
            bars_[w].bytes[18] = (uint8_t)(bar_ssn << 4);
            bars_[w].bytes[19] = (uint8_t)(bar_ssn >> 4);
        }
    }
    void input(uint32_t i)
    {
        kel_rx_ind ind{};
        kel_ampdu_input(sc, node(), &frames_[i].buf, &ind);
    }
    void input_bar(uint32_t w)
    {
        kel_rx_ind ind{};
        kel_ampdu_input(sc, node(), &bars_[w].buf, &ind);
    }

private:
    std::vector<Frame> frames_;
    std::vector<Frame> bars_;
};

enum ReorderKind { kInOrder, kOneHole, kBarFlush };

void BM_Reorder(benchmark::State& state, ReorderKind kind)
{
    ReorderDevice dev;
    for (auto _ : state) {
        state.PauseTiming();
        dev.number();
        state.ResumeTiming();
        // In each window the first frame arrives last (one hole), or never
        // (the BAR moves past it).
        for (uint32_t w = 0; w < kReorderFrames / kReorderWindow; w++) {
            const uint32_t base = w * kReorderWindow;
            for (uint32_t i = kind == kInOrder ? 0 : 1; i < kReorderWindow; i++)
                dev.input(base + i);
            if (kind == kOneHole)
                dev.input(base);
            else if (kind == kBarFlush)
                dev.input_bar(w);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kReorderFrames);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Aggr, full, ~0ull);
BENCHMARK_CAPTURE(BM_Aggr, onehole, ~0ull & ~(1ull << 5));
BENCHMARK_CAPTURE(BM_Reorder, inorder, kInOrder);
BENCHMARK_CAPTURE(BM_Reorder, onehole, kOneHole);
BENCHMARK_CAPTURE(BM_Reorder, barflush, kBarFlush);
BENCHMARK_CAPTURE(BM_Transmit, legacy, false)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Transmit, edma, true)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_TxCompletion, legacy, false)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_TxCompletion, edma, true)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_TxCycle, legacy, false)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_TxCycle, edma, true)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Receive, legacy, false)->Arg(64)->Arg(1500);
BENCHMARK_CAPTURE(BM_Receive, edma, true)->Arg(64)->Arg(1500);

int main(int argc, char** argv)
{
    using kel_bench::path_rate;
    // The device layer's transmit has a budget of its own within the path's.
    constexpr double kDeviceTransmitNs = 400;
    std::vector<kel_bench::Rate> rates;
    for (const char* kind : {"legacy", "edma"})
        for (const char* len : {"64", "1500"}) {
            const std::string tail = std::string("/") + kind + "/" + len;
            rates.push_back({"BM_Transmit" + tail, 0, kDeviceTransmitNs});
            rates.push_back(path_rate("BM_TxCompletion" + tail));
            rates.push_back(path_rate("BM_TxCycle" + tail));
            rates.push_back(path_rate("BM_Receive" + tail));
        }
    for (const char* name :
         {"BM_Aggr/full", "BM_Aggr/onehole", "BM_Reorder/inorder", "BM_Reorder/onehole", "BM_Reorder/barflush"})
        rates.push_back(path_rate(name));
    return kel_bench::run_and_tabulate(argc, argv, {}, rates);
}
