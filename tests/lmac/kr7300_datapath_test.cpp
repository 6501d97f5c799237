// The data path on the kr7300 family and its simulated chip: a frame goes
// out through the device layer's transmit path and the chip's descriptor
// DMA and comes back through the status ring, a frame the chip receives
// goes up through the receive FIFOs, and a generic timer (what TSF timers
// run on) fires from the chip's TSF through the interrupt. The family's attach and reset are not
// built yet, so the device is attached and opened on the fake hardware
// layer and then handed a kr7300 handle with the capabilities that attach
// will fill.
#include <cstring>
#include <map>
#include <set>

#include "hal/kr7300/kr7300_ini.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_rates.h"
#include "hal/kr7300/kr7300_state.h"
#include "lmac/kel_aggr.h"
#include "lmac/kel_gen_timer.h"
#include "platform/dma_map.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_dma.h"
#include "sim/kr7300/kr7300_gen_timers.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/lmac/txrx_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

class Kr7300DataPathTest : public TxRxTest {
protected:
    void SetUp() override
    {
        TxRxTest::SetUp();
        cap(83);  // generic timers
        attach_dev(true);
        rx_init(4);  // on the fake: receive can start at open
        open_dev();
        // Receive moves to the kr7300; the device stays awake (the family's
        // power modes are not built yet either).
        kel_stoprecv(sc, 0);
        sc->sc_ops.rx_cleanup(sc);
        rx_up_ = false;

        chip_ = std::make_unique<sim::Kr7300Chip>(sim::Kr7300ChipConfig());
        chip_->dma().set_rx_buffer_bytes(kel_fake::kFakeRxStatusLen + KEL_RX_BUF_SIZE);
        chip_->dma().set_tx_sink([this](const sim::Kr7300TxFrame& f) { sent_.push_back(f); });
        uint32_t status = 0;
        kr_ = kr7300_new_state(0x30, &osdev_, sc, nullptr, chip_->base(), 0, mem_, nullptr, &status);
        ASSERT_NE(nullptr, kr_);
        kel_hal* kh = &kr_->kh;
        kdl_os_spin_lock_init(&kh->kh_chan_lock);
        kdl_os_spin_lock_init(&kh->kh_hw_lock);
        kr7300_hostif_map_select(kh, 0x30);
        kr7300_read_revisions(kh);
        // What the family's attach fills for the device layer.
        kh->kh_caps.kh_num_tx_queues = 10;
        kh->kh_caps.hc_word2 |= 1u << 15;  // enhanced DMA
        kh->kh_caps.hc_num_tx_maps = 4;
        kh->kh_caps.hc_tx_desc_len = 96;
        kh->kh_caps.hc_tx_status_len = 36;
        kh->kh_caps.hc_rx_status_len = 48;
        kh->kh_caps.hc_rx_fifo_depth[0] = 16;
        kh->kh_caps.hc_rx_fifo_depth[1] = 128;
        kr_->kh_gen_timer_free = 0xFE80;  // generic timers 7-15

        fake_ = sc->sc_hal;
        sc->sc_hal = kh;
        sc->sc_txdesclen = kel_dev_hal_cap_value(kh, 77);
        sc->sc_txstatuslen = kel_dev_hal_cap_value(kh, 78);
        sc->sc_rxstatuslen = kel_dev_hal_cap_value(kh, 79);
        sc->sc_num_txmaps = kel_dev_hal_cap_value(kh, 76);
        sc->sc_currates = kh->kh_get_rate_table(kh, KH_MODE_11A);
        ASSERT_NE(nullptr, sc->sc_currates);

        tx_init(16);
        q_ = sc->sc_haltype2q[0];
        ASSERT_EQ(&sc->sc_txq[q_], kel_txq_setup(sc, HAL_TX_QUEUE_DATA, 0)) << "the chip's queue of the same number";
        kh->kh_reset_tx_queue(kh, (uint32_t)q_);
        ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.rx_init(sc, 160));
        rx_up_ = true;
        ASSERT_EQ(STATUS_SUCCESS, kel_startrecv(sc));
        kel_enable_interrupts(sc);
        kel_fake::services().set.os_runs_tasklets = true;
        kel_fake::callbacks().on_rx_indicate = [this](wbuf* b) {
            MpWbufClear(b);
            sc->sc_ops.rx_requeue(sc, b);
        };
    }

    void TearDown() override
    {
        if (sc && kr_) {
            sc->sc_ops.rx_cleanup(sc);
            rx_up_ = false;
            sc->sc_ops.tx_cleanup(sc);
            tx_up_ = false;
            sc->sc_hal = fake_;
        }
        kel_fake::callbacks().on_rx_indicate = nullptr;
        if (frame_bus_)
            plat::dma_unmap(frame_bus_);
        if (kr_)
            OS_FREE(mem_, kr_);
        chip_.reset();  // its timer object goes before the leak check
        TxRxTest::TearDown();
    }

    // Services the interrupt as the miniport would: the routine, then the
    // deferred routine when it asks for one.
    void service_interrupt()
    {
        if (sc->sc_ops.intr(sc) == 1)
            sc->sc_ops.handle_intr(sc);
    }

    // Sends one 120-byte data frame to an at 6 Mbit/s through the device
    // layer; the chip reads it from the test's own mapping.
    TestFrame* send_one(kel_node* an)
    {
        TestFrame* f = frame(120, 0x08, 0x01);
        for (size_t i = 24; i < f->bytes.size(); i++)
            f->bytes[i] = (uint8_t)i;
        frame_bus_ = plat::dma_map(f->bytes.data(), f->bytes.size(), "test frame");
        EXPECT_NE(0u, frame_bus_);
        kel_fake::wbuf_pool().tx_start_hook = [this](wbuf* b, MP_TX_FRAGMENT* frags, ULONG n, PVOID arg) {
            frags[0].PhysicalAddress = frame_bus_;  // the chip reads the frame itself
            return (NDIS_STATUS)kel_tx_start_dma(b, frags, n, (kel_tx_control*)arg);
        };
        kel_tx_control tc = txctl(an, q_, KEL_TXCTL_F_DATA | KEL_TXCTL_F_FIXED_RATE);
        tc.fixed_rate = 12;  // 6 Mbit/s
        tc.frmlen = 124;
        EXPECT_EQ(STATUS_SUCCESS, send(f, &tc));
        return f;
    }

    std::unique_ptr<sim::Kr7300Chip> chip_;
    kel_hal_kr7300* kr_ = nullptr;
    kel_hal* fake_ = nullptr;
    std::vector<sim::Kr7300TxFrame> sent_;
    uint32_t frame_bus_ = 0;
};

TEST_F(Kr7300DataPathTest, AFrameGoesOutAndItsStatusComesBack)
{
    kel_node* an = node();
    TestFrame* f = send_one(an);
    ASSERT_EQ(1u, sent_.size()) << "the chip took the chain from the queue's FIFO";
    EXPECT_EQ((uint32_t)q_, sent_[0].queue);
    EXPECT_EQ(f->bytes, sent_[0].bytes);
    service_interrupt();
    const auto& done = kel_fake::callbacks().tx_completions;
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(&f->buf, done[0].buf);
    EXPECT_EQ(0u, done[0].status.flags) << "acknowledged";
    EXPECT_EQ(0u, sc->sc_txq[q_].axq_depth);
    EXPECT_EQ(1, f->unmaps);
}

struct ChipOutcomeCase {
    const char* desc;
    uint32_t status3;          // error bits of the status entry
    uint32_t data_failures;    // long retries
    uint32_t rts_failures;     // short retries
    uint32_t final_series;
    int8_t ack_rssi;
    uint32_t flags;            // of the completion the protocol layer gets
    bool xretry;               // counted as excessive retries
    uint32_t filtered, altrate;
};

TEST_F(Kr7300DataPathTest, TheStatusFieldsTheChipWritesReachTheCompletionAndTheStatistics)
{
    const ChipOutcomeCase cases[] = {
        {"acknowledged at once", 0, 0, 0, 0, 30, 0, false, 0, 0},
        {"acknowledged on the second series after retries", 0, 3, 2, 1, 25, 0, false, 0, 1},
        {"excessive retries", 1u << 1, 9, 0, 3, 0, KEL_TXC_FAILED | KEL_TXC_XRETRY, true, 0, 0},
        {"filtered", 1u << 3, 0, 0, 0, 0, KEL_TXC_FAILED, false, 1, 0},
    };
    kel_node* an = node();
    for (const ChipOutcomeCase& c : cases) {
        SCOPED_TRACE(c.desc);
        sc->sc_stats = {};
        kel_dev_mode_stats* ms = kel_mode_stats(sc);
        const uint32_t short0 = ms->counters[KEL_MS_TX_SHORT_RETRIES];
        const uint32_t long0 = ms->counters[KEL_MS_TX_LONG_RETRIES];
        kel_fake::callbacks().tx_completions.clear();
        sim::Kr7300TxOutcome out;
        out.status3 = c.status3;
        out.data_failures = c.data_failures;
        out.rts_failures = c.rts_failures;
        out.final_series = c.final_series;
        out.ack_rssi = c.ack_rssi;
        chip_->dma().script_tx(out);
        TestFrame* f = send_one(an);
        service_interrupt();
        plat::dma_unmap(frame_bus_);
        frame_bus_ = 0;
        const auto& done = kel_fake::callbacks().tx_completions;
        ASSERT_EQ(1u, done.size()) << "the status came back on the frame's own queue";
        EXPECT_EQ(&f->buf, done[0].buf);
        EXPECT_EQ(c.flags, done[0].status.flags);
        EXPECT_EQ(c.data_failures, done[0].status.retries);
        EXPECT_EQ(c.rts_failures, ms->counters[KEL_MS_TX_SHORT_RETRIES] - short0);
        EXPECT_EQ(c.data_failures, ms->counters[KEL_MS_TX_LONG_RETRIES] - long0);
        EXPECT_EQ(c.xretry, sc->sc_stats.ast_tx_xretries != 0);
        EXPECT_EQ(c.filtered, sc->sc_stats.ast_tx_filtered);
        EXPECT_EQ(c.altrate, sc->sc_stats.ast_tx_altrate);
        if (!c.flags) {
            EXPECT_EQ(c.ack_rssi, sc->sc_stats.ast_tx_rssi);
        }
        EXPECT_EQ(0u, sc->sc_txq[q_].axq_depth);
    }
}

TEST_F(Kr7300DataPathTest, AFrameTheChipReceivesGoesUp)
{
    std::vector<uint8_t> bytes = data_frame(200);
    for (size_t i = 24; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 3);
    sim::Kr7300RxMeta meta;
    meta.rate_code = 0x0B;
    meta.rssi = 35;
    ASSERT_TRUE(chip_->dma().inject_rx(1, bytes, meta));
    service_interrupt();
    const auto& up = kel_fake::callbacks().rx_indications;
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(bytes, up[0].frame) << "the frame behind its status block";
    EXPECT_EQ(0x0B, up[0].ind.ri_ratecode);
    EXPECT_EQ(35, up[0].ind.ri_rssi);
    EXPECT_EQ(128u, sc->sc_rxfifo[1].rxfifodepth) << "refilled at interrupt time";
}

TEST_F(Kr7300DataPathTest, AGenericTimerFiresAtItsTsfThroughTheInterrupt)
{
    struct Seen {
        int triggers = 0, overflows = 0;
    } seen;
    auto trigger = [](void* arg) { static_cast<Seen*>(arg)->triggers++; return 0; };
    auto overflow = [](void* arg) { static_cast<Seen*>(arg)->overflows++; return 0; };
    chip_->set_tsf(1000000);
    kel_gen_timer* t = kel_gen_timer_alloc(sc, KEL_GEN_TIMER_TSF, trigger, overflow, nullptr, &seen);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(7, t->index) << "the chip's timer on the TSF";
    kel_gen_timer_start(sc, t, 1005000, 0);

    plat::run_for_us(4900);
    service_interrupt();
    EXPECT_EQ(0, seen.triggers) << "not yet due";
    plat::run_for_us(200);
    EXPECT_EQ(1u, chip_->gen_timers().fired(7));
    service_interrupt();
    EXPECT_EQ(1, seen.triggers);
    EXPECT_EQ(0, seen.overflows);

    kel_gen_timer_free(sc, t);
    plat::run_for_us(0x7FFFFFE);
    EXPECT_EQ(1u, chip_->gen_timers().fired(7)) << "freed: stopped on the chip";
}

// A pause that meets a frame the chip has already sent and had
// acknowledged completes it from the status ring: it is not taken back to
// go out a second time.
TEST_F(Kr7300DataPathTest, APauseCompletesAFrameTheChipFinishedInsteadOfTakingItBack)
{
    kel_node* an = node();
    TestFrame* f = send_one(an);
    ASSERT_EQ(1u, sent_.size());
    kel_tx_vap_pause_txqs(sc, an->an_avp);
    const auto& done = kel_fake::callbacks().tx_completions;
    ASSERT_EQ(1u, done.size()) << "completed by the pause";
    EXPECT_EQ(&f->buf, done[0].buf);
    EXPECT_EQ(0u, done[0].status.flags) << "acknowledged";
    EXPECT_EQ(0u, sc->sc_txq[q_].axq_depth);
    for (const kel_tx_tid& tid : an->an_tx_tid)
        EXPECT_TRUE(IsListEmpty(&tid.buf_q)) << "nothing went back to a tid";
    service_interrupt();
    EXPECT_EQ(1u, done.size()) << "completed once";
}

// The status ring is read by the interrupt's deferred routine and by a
// pause at PASSIVE at once: a PASSIVE thread sends a frame and pauses every
// vap while the deferred routine completes what the chip reports; each
// frame the chip sent is completed once, and none goes back to its tid.
TEST_F(Kr7300DataPathTest, APauseAndTheDeferredRoutineReapTheStatusRingTogetherEachFrameOnce)
{
    constexpr int kRounds = 6;
    kel_node* an = node();
    std::vector<TestFrame*> frames;
    std::map<wbuf*, uint32_t> bus;
    for (int i = 0; i < kRounds; i++) {
        TestFrame* f = frame(120, 0x08, 0x01);
        f->bytes[24] = (uint8_t)i;
        bus[&f->buf] = plat::dma_map(f->bytes.data(), f->bytes.size(), "test frame");
        frames.push_back(f);
    }
    kel_fake::wbuf_pool().tx_start_hook = [&bus](wbuf* b, MP_TX_FRAGMENT* frags, ULONG n, PVOID arg) {
        frags[0].PhysicalAddress = bus.at(b);
        return (NDIS_STATUS)kel_tx_start_dma(b, frags, n, (kel_tx_control*)arg);
    };
    kel_fake::services().set.quiet = true;
    kel_fake::wbuf_pool().record = false;
    std::vector<kel_tx_control> ctls(kRounds);
    int accepted = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        ctls[round] = txctl(an, q_, KEL_TXCTL_F_DATA | KEL_TXCTL_F_FIXED_RATE);
        ctls[round].fixed_rate = 12;
        ctls[round].frmlen = 124;
        accepted += send(frames[round], &ctls[round]) == STATUS_SUCCESS;
        kel_tx_vap_pause_txqs(sc, nullptr);
    };
    steps.interrupt_dpc = [&](int) { kel_tx_edma_tasklet(sc); };
    kel_test::run_concurrently(steps, kRounds);
    kel_tx_edma_tasklet(sc);

    EXPECT_EQ(kRounds, accepted);
    EXPECT_EQ((size_t)kRounds, sent_.size()) << "each frame on the air once";
    std::set<wbuf*> completed;
    for (const kel_fake::TxCompletion& c : kel_fake::callbacks().tx_completions)
        EXPECT_TRUE(completed.insert(c.buf).second) << "a frame completed twice";
    EXPECT_EQ((size_t)kRounds, completed.size()) << "every frame completed";
    for (const kel_tx_tid& tid : an->an_tx_tid)
        EXPECT_TRUE(IsListEmpty(&tid.buf_q)) << "nothing went back to a tid";
    EXPECT_EQ(0u, sc->sc_txq[q_].axq_depth);
    kel_fake::wbuf_pool().tx_start_hook = nullptr;
    for (auto& [b, addr] : bus)
        plat::dma_unmap(addr);
}

// Asleep between beacons (network sleep) the chip wakes for its generic
// timer: the interrupt finds the cause, the deferred routine wakes the chip
// for its work and calls the timer's routine, and the chip goes back to
// network sleep; the same for the next period.
TEST_F(Kr7300DataPathTest, AGenericTimerFiresInNetworkSleepAndTheChipSleepsAgain)
{
    int triggers = 0;
    auto trigger = [](void* arg) { (*static_cast<int*>(arg))++; return 0; };
    chip_->set_tsf(1000000);
    kel_gen_timer* t = kel_gen_timer_alloc(sc, KEL_GEN_TIMER_TSF, trigger, trigger, nullptr, &triggers);
    ASSERT_NE(nullptr, t);
    kel_gen_timer_start(sc, t, 1005000, 10000);
    kel_pwrsave_netsleep(sc);
    ASSERT_EQ((uint32_t)KEL_PM_NETWORK_SLEEP, kel_pwrsave_get_state(sc));
    ASSERT_EQ(sim::Kr7300Rtc::kSleep, chip_->rtc().state()) << "the chip is asleep";

    for (int period = 1; period <= 2; period++) {
        SCOPED_TRACE(period);
        plat::run_for_us(period == 1 ? 5100 : 10000);
        ASSERT_EQ((uint32_t)period, chip_->gen_timers().fired(7));
        service_interrupt();
        EXPECT_EQ(period, triggers) << "the timer's routine ran";
        EXPECT_EQ((uint32_t)KEL_PM_NETWORK_SLEEP, kel_pwrsave_get_state(sc));
        EXPECT_EQ(sim::Kr7300Rtc::kSleep, chip_->rtc().state()) << "asleep again";
        EXPECT_FALSE(chip_->line_asserted()) << "the cause was taken";
    }
    kel_pwrsave_awake(sc);
    kel_gen_timer_stop(sc, t);
    kel_gen_timer_free(sc, t);
}

}  // namespace
}  // namespace lmac_test
