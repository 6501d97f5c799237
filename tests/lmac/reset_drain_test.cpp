// The reset protocol (receive ring flushed or delivered, frames kept over a
// reset and sent after it in order, overlapping resets, a failed chip
// reset, the in-use wait) and the transmit drain (stale holders, a queue
// that will not stop, enhanced-DMA slots the indices disagree with, the
// retry flag).
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

class ResetTest : public TxRxTest {
protected:
    void up(bool edma = false) { data_path_up(edma); }
    static kel_tx_status ok_status()
    {
        kel_tx_status ts{};
        ts.ts_rssi = 30;
        return ts;
    }
    // A reference to the live list and not a snapshot: each look at it includes the completions
    // that arrived since the last one.
    const std::vector<kel_fake::TxCompletion>& done() { return kel_fake::callbacks().tx_completions; }
};

/* ---- reset start: the receive ring ------------------------------------------------------------- */

struct FlushCase {
    const char* desc;
    uint32_t no_flush;
    size_t delivered;
    size_t chip_resets;     // during reset start
};

class ResetFlushTest : public ResetTest, public ::testing::WithParamInterface<FlushCase> {};

// A dropping start leaves the chip reset to the caller. A keeping start resets the chip itself,
// since the frames may only go up once that is done.
const FlushCase kFlushCases[] = {
    {"frames are dropped", 0, 0, 0},
    {"frames are kept: the chip is reset, then they go up", 1, 2, 1},
};

TEST_P(ResetFlushTest, FramesLeftInTheRingAreDiscardedOrDeliveredAfterTheChipReset)
{
    const FlushCase& c = GetParam();
    up();
    ASSERT_TRUE(kel_fake::rx_deliver(sc->sc_hal, data_frame(60), good_rx(60)));
    ASSERT_TRUE(kel_fake::rx_deliver(sc->sc_hal, data_frame(70), good_rx(70)));
    // Their status lands after the stop's own pass over the ring.
    hal_state().rx_done_lag = 2;
    // Bringing the device up may have reset the chip already, so the counts below are differences
    // from this one.
    const size_t resets_before = hal_state().count("reset");
    std::vector<size_t> resets_at_delivery;
    // Each delivery notes how many chip resets had happened by then, which later proves the order
    // of reset and delivery frame by frame. The buffer is cleared and requeued at once, so the
    // ring gets back what it handed out.
    kel_fake::callbacks().on_rx_indicate = [this, &resets_at_delivery](wbuf* b) {
        resets_at_delivery.push_back(hal_state().count("reset"));
        MpWbufClear(b);
        sc->sc_ops.rx_requeue(sc, b);
    };

    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reset_start(sc, c.no_flush, 0, 0));
    EXPECT_EQ(c.delivered, resets_at_delivery.size()) << c.desc;
    for (size_t seen : resets_at_delivery)
        EXPECT_EQ(resets_before + 1, seen) << "delivered after the chip reset";
    EXPECT_EQ(c.chip_resets, hal_state().count("reset") - resets_before) << c.desc;
    EXPECT_EQ(1, sc->sc_hold_reset) << "the hold lasts until reset end";
    EXPECT_EQ(0u, hal_state().imask) << "interrupts masked";
    EXPECT_EQ(0, sc->sc_rx_flush_guard);

    // With no_flush set, reset start has already reset the chip; calling reset again would only
    // repeat it.
    if (!c.no_flush) {
        EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.reset(sc));
    }
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.reset_end(sc, 1));
    EXPECT_EQ(0, sc->sc_hold_reset);
    EXPECT_EQ(sc->sc_imask, hal_state().imask) << "interrupts back";
    EXPECT_EQ(1, sc->sc_rx_started) << "receive restarted";
    // The try succeeds only if nobody holds the mutex, so it shows that reset end let go of it.
    // The test then owns the mutex itself and has to release it.
    EXPECT_TRUE(KeTryToAcquireGuardedMutex(&sc->sc_reset_mutex)) << "the reset mutex is free again";
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);
}

INSTANTIATE_TEST_SUITE_P(NoFlush, ResetFlushTest, ::testing::ValuesIn(kFlushCases));

/* ---- frames over a reset ------------------------------------------------------------------------ */

TEST_F(ResetTest, FramesOfferedToALegacyQueueDuringAResetGoOutAfterResetEndInOrder)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reset_start(sc, 0, 0, 0));
    // Emptied after reset start, so the set_tx_dp count covers just the three sends made while the
    // hold is in place.
    hal_state().calls.clear();
    TestFrame* frames[3] = {send_data(), send_data(), send_data()};
    EXPECT_EQ(0u, hal_state().count("set_tx_dp")) << "nothing reaches the chip while the reset runs";
    EXPECT_FALSE(IsListEmpty(&sc->sc_txq_held[q_].list));
    EXPECT_TRUE(done().empty()) << "kept, not failed";

    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reset(sc));
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reset_end(sc, 0));
    EXPECT_TRUE(IsListEmpty(&sc->sc_txq_held[q_].list));
    EXPECT_EQ(3u, txq_->axq_depth);
    // One call completes all three, which works only if the held frames were linked into a single
    // chain when reset end handed them to the queue.
    ASSERT_EQ(3, kel_fake::tx_complete_frames(sc->sc_hal, (uint32_t)q_, 3, ok_status()))
        << "the chip follows one chain through all three";
    sc->sc_ops.tx_tasklet(sc);
    ASSERT_EQ(3u, done().size());
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(&frames[i]->buf, done()[i].buf) << "frame " << i;
        EXPECT_EQ(0u, done()[i].status.flags & KEL_TXC_FAILED);
    }
}

TEST_F(ResetTest, ASecondResetOverlappingAnotherReportsAndLeavesTheOtherHold)
{
    up();
    // The hold is a count: reset start raises it from 1 to 2 and reset end takes back only its own
    // share. Finding 1 left over, reset end reports the overlap.
    sc->sc_hold_reset = 1;  // another sequence (a channel set elsewhere) holds the chip
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reset_start(sc, 0, 0, 0));
    EXPECT_EQ(2, sc->sc_hold_reset);
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reset(sc));
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reset_end(sc, 0));
    EXPECT_TRUE(kel_fake::services().asserted("Wow, still multiple reset in process,--investigate---"));
    EXPECT_EQ(1, sc->sc_hold_reset);
    // The first hold was made up by the test, so no reset end will ever drop it.
    sc->sc_hold_reset = 0;
}

// The protocol must be finished even when its middle step fails. Reset end alone puts the
// interrupt mask back, starts receive, drops the hold and frees the mutex, so a caller that
// returned early on the error would leave the device held.
TEST_F(ResetTest, AFailedChipResetIsUnsuccessfulAndResetEndStillBringsTheDeviceBack)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reset_start(sc, 0, 0, 0));
    hal_chip().reset_ok = false;
    hal_chip().reset_status = KH_STATUS_RESET_FAILED;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, sc->sc_ops.reset(sc));
    EXPECT_TRUE(kel_fake::services().asserted("unable to reset hardware; hal status"));
    EXPECT_EQ(1, sc->sc_hold_reset) << "reset leaves the protocol's state alone";
    // With the log emptied here, the single start_pcu_receive counted below can only come from
    // reset end.
    hal_state().calls.clear();
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.reset_end(sc, 1));
    EXPECT_EQ(sc->sc_imask, hal_state().imask);
    EXPECT_EQ(1u, hal_state().count("start_pcu_receive"));
    EXPECT_EQ(0, sc->sc_hold_reset);
    EXPECT_TRUE(KeTryToAcquireGuardedMutex(&sc->sc_reset_mutex));
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);
    hal_chip().reset_ok = true;
}

// The times are compared to the microsecond. The first wait must take no time at all, so t0 also
// serves as the start of the second one.
TEST_F(ResetTest, TheInUseWaitGivesUpJustOverItsLimit)
{
    KEL_ONE_PROCESSOR_ONLY();
    attach_dev();
    const int64_t t0 = plat::now_us();
    EXPECT_EQ(STATUS_SUCCESS, kel_wait_sc_inuse_cnt(sc, 1000));
    EXPECT_EQ(t0, plat::now_us()) << "nothing in use: no wait";
    sc->sc_inuse_cnt = 1;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, kel_wait_sc_inuse_cnt(sc, 1000));
    const int64_t waited = plat::now_us() - t0;
    // The limit is 1000 ms, or 1000000 us. The wait has to go beyond it, not just reach it, and
    // may overshoot by at most 200 us.
    EXPECT_GT(waited, 1000000);
    EXPECT_LE(waited, 1000200) << "one poll past the limit";
    EXPECT_TRUE(kel_fake::services().asserted("stuck after waiting for %d msec"));
    sc->sc_inuse_cnt = 0;
}

/* ---- drain ------------------------------------------------------------------------------------------ */

TEST_F(ResetTest, DrainingALegacyQueueWithOnlyAStaleHolderFreesItAndClearsTheLink)
{
    // The last completed buffer is not freed by the tasklet: it stays at the head of the queue,
    // marked stale, although its frame has already been reported. The drain therefore has to free
    // it without completing it again, and must leave no link or last-buffer pointer to it.
    up();
    send_data();
    ASSERT_EQ(1, kel_fake::tx_complete_frames(sc->sc_hal, (uint32_t)q_, 1, ok_status()));
    sc->sc_ops.tx_tasklet(sc);
    kel_buf* holder = kel_list_first(&txq_->axq_q);
    ASSERT_NE(nullptr, holder);
    ASSERT_TRUE(holder->bf_status & KEL_BUF_STALE);
    // Taken while the holder is still queued, so the one extra buffer after the drain is the
    // holder.
    const size_t free_before = free_txbufs();
    kel_tx_draintxq(sc, txq_, 0);
    EXPECT_EQ(free_before + 1, free_txbufs()) << "the holder is back on the free list";
    EXPECT_FALSE(holder->bf_status & KEL_BUF_STALE);
    EXPECT_TRUE(IsListEmpty(&txq_->axq_q));
    EXPECT_EQ(nullptr, txq_->axq_link);
    EXPECT_EQ(nullptr, txq_->axq_lastbf);
    EXPECT_EQ(1u, done().size()) << "no frame completed twice";
}

struct StuckCase {
    const char* desc;
    KIRQL irql;
    size_t resets;
};

class StuckQueueTest : public ResetTest, public ::testing::WithParamInterface<StuckCase> {};

const StuckCase kStuckCases[] = {
    {"passive: the chip is reset", PASSIVE_LEVEL, 1},
    {"dispatch: no reset, the software queues still empty", DISPATCH_LEVEL, 0},
};

TEST_P(StuckQueueTest, AQueueThatWillNotStopForcesAChipResetOnlyAtPassive)
{
    const StuckCase& c = GetParam();
    up();
    TestFrame* f = send_data();
    // The fake chip keeps reporting pending frames on this queue, so the drain cannot get it to
    // stop.
    hal_chip().tx_pending[(uint32_t)q_] = 2;
    hal_state().calls.clear();
    KIRQL old = PASSIVE_LEVEL;
    // Raised only around the drain itself; the checks that follow run at the old level again.
    if (c.irql == DISPATCH_LEVEL)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    kel_draintxq(sc, 0, 0);
    if (c.irql == DISPATCH_LEVEL)
        KeLowerIrql(old);
    EXPECT_EQ(c.resets, hal_state().count("reset")) << c.desc;
    EXPECT_EQ(c.irql == DISPATCH_LEVEL, kel_fake::services().asserted("Enter DPC level in kel_drain_txdataq")) << c.desc;
    for (const kel_fake::HalCall& call : hal_state().only("reset"))
        EXPECT_EQ(PASSIVE_LEVEL, call.irql);
    // The level decides about the chip reset but not about the frame: in both rows it comes back
    // exactly once, marked failed.
    ASSERT_EQ(1u, done().size()) << c.desc;
    EXPECT_EQ(&f->buf, done()[0].buf);
    EXPECT_TRUE(done()[0].status.flags & KEL_TXC_FAILED);
    // The drain may run a chip reset of its own, so it too has to leave the hold at zero and the
    // reset mutex free.
    EXPECT_EQ(0, sc->sc_hold_reset);
    EXPECT_TRUE(KeTryToAcquireGuardedMutex(&sc->sc_reset_mutex));
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);
}

INSTANTIATE_TEST_SUITE_P(Levels, StuckQueueTest, ::testing::ValuesIn(kStuckCases));

// The chip reset of a drain stops receive, drops the buffers queued to the
// chip and masks the interrupts: a receiver that ran is stopped before it
// (its buffers taken back) and started after it, and the mask is put back;
// a receiver already stopped (as the wake-on-wireless arming stops it
// before its flush) stays stopped.
struct RestoreCase {
    const char* desc;
    bool edma;
    bool receiving;
};

class DrainResetRestoreTest : public ResetTest, public ::testing::WithParamInterface<RestoreCase> {};

const RestoreCase kRestoreCases[] = {
    {"legacy receiver: stopped, reset, started again", false, true},
    {"enhanced-DMA receiver: stopped, reset, started again", true, true},
    {"receive stopped before the flush: left stopped", false, false},
};

// The call log is read as a timeline around the chip reset: what stands before it, what stands
// after it and with which arguments. End state alone would not show that receive was stopped
// before the reset and not after it.
TEST_P(DrainResetRestoreTest, WhatRanBeforeTheChipResetRunsAfterIt)
{
    const RestoreCase& c = GetParam();
    up(c.edma);
    TestFrame* f = frame(100);
    // With enhanced DMA the frame goes without a node, so that it takes a FIFO slot instead of
    // waiting on a tid.
    kel_tx_control tc = txctl(c.edma ? nullptr : an_, q_);
    ASSERT_EQ(STATUS_SUCCESS, send(f, &tc));
    hal_chip().tx_pending[(uint32_t)q_] = 2;
    // Stopped before the log is emptied, so this stop is not mistaken for one made by the flush.
    if (!c.receiving)
        kel_stoprecv(sc, 0);
    const uint32_t mask = 0x81000031;   // the interrupts the device runs with
    sc->sc_hal->kh_set_interrupts(sc->sc_hal, mask, false);
    hal_state().calls.clear();
    sc->sc_ops.tx_flush(sc);

    const std::vector<kel_fake::HalCall>& calls = hal_state().calls;
    // Gives the index of the first matching call at or after from, or calls.size() if there is
    // none. A missing call thus sorts behind everything: with receive already stopped, the first
    // stop_dma_receive is not below reset, and the comparison yields the false that row expects.
    auto first = [&](const char* slot, size_t from = 0) {
        for (size_t i = from; i < calls.size(); i++)
            if (calls[i].slot == slot)
                return i;
        return calls.size();
    };
    const size_t reset = first("reset");
    ASSERT_LT(reset, calls.size()) << c.desc << ": the queue would not stop";
    EXPECT_EQ(c.receiving, first("stop_dma_receive") < reset) << c.desc;
    EXPECT_EQ(c.receiving, first("enable_receive", reset) < calls.size()) << c.desc;
    EXPECT_EQ(calls.size(), first("stop_dma_receive", reset)) << c.desc << ": nothing stopped after the reset";
    // The first mask written after the reset must already be the full one; an intermediate value
    // would fail the next check.
    const size_t unmask = first("set_interrupts", reset);
    ASSERT_LT(unmask, calls.size()) << c.desc;
    EXPECT_EQ(mask, calls[unmask].a) << c.desc;
    EXPECT_EQ(mask, hal_state().imask) << c.desc;
    ASSERT_EQ(1u, done().size()) << c.desc;
    EXPECT_TRUE(done()[0].status.flags & KEL_TXC_FAILED);
    EXPECT_EQ(0, sc->sc_hold_reset);
}

INSTANTIATE_TEST_SUITE_P(Receivers, DrainResetRestoreTest, ::testing::ValuesIn(kRestoreCases));

// The three frames fill slots 0, 1 and 2 and leave the tail at 3. Completing the first empties
// slot 0, and the head is then forced back to it. A drain that stopped at the empty head slot
// would lose the frames in slots 1 and 2, so it has to report the mismatch, go through the later
// slots and zero both indices.
TEST_F(ResetTest, AnEnhancedDmaQueueWithAnEmptyHeadSlotAndTailThreeEndsWithBothIndicesZeroEveryFrameCompleted)
{
    up(true);
    // Without a node nothing waits on a tid: each frame takes a FIFO slot.
    auto send_nodeless = [&] {
        TestFrame* f = frame(100);
        kel_tx_control tc = txctl(nullptr, q_);
        EXPECT_EQ(STATUS_SUCCESS, send(f, &tc));
        return f;
    };
    TestFrame* frames[3] = {send_nodeless(), send_nodeless(), send_nodeless()};
    ASSERT_EQ(3u, txq_->axq_tailindex);
    kel_tx_status ts = ok_status();
    // The status comes through a ring and not through the frame's own descriptor, so it has to
    // name the queue it belongs to.
    ts.ts_queue_id = (uint8_t)q_;
    kel_fake::tx_ring_push(sc->sc_hal, 0, ts);
    sc->sc_ops.tx_tasklet(sc);
    ASSERT_EQ(1u, done().size());
    ASSERT_TRUE(IsListEmpty(&txq_->axq_fifo[0]));
    txq_->axq_headindex = 0;  // the indices disagree with the slots

    kel_tx_draintxq(sc, txq_, 0);
    EXPECT_TRUE(kel_fake::services().asserted("kel_tx_draintxq: ERR head %d tail %d"));
    EXPECT_EQ(0u, txq_->axq_headindex);
    EXPECT_EQ(0u, txq_->axq_tailindex);
    ASSERT_EQ(3u, done().size()) << "the frames in the later slots are completed too";
    // The list still starts with the frame completed before the drain, so the drained ones are
    // entries 1 and 2, in slot order.
    EXPECT_EQ(&frames[1]->buf, done()[1].buf);
    EXPECT_EQ(&frames[2]->buf, done()[2].buf);
    EXPECT_TRUE(done()[2].status.flags & KEL_TXC_FAILED);
    for (const LIST_ENTRY& slot : txq_->axq_fifo)
        EXPECT_TRUE(IsListEmpty(&slot));
}

struct RetryCase {
    const char* desc;
    uint32_t retry;
    bool drained_mark;
    size_t tid_flushes;
};

class DrainRetryTest : public ResetTest, public ::testing::WithParamInterface<RetryCase> {};

const RetryCase kRetryCases[] = {
    {"dropping drain: marked, tids flushed", 0, true, 1},
    {"retry: left to the aggregate completion unmarked", 1, false, 0},
};

// The drain passes aggregate members on instead of completing them itself, and the drained mark
// tells the aggregate completion what to do. Marked, the frame is reported as failed; unmarked, it
// is flagged as retried and put back at the head of its tid's queue.
TEST_P(DrainRetryTest, AnAggregateMemberGoesToTheAggregateCompletion)
{
    const RetryCase& c = GetParam();
    up();
    send_data();
    kel_buf* bf = kel_list_first(&txq_->axq_q);
    ASSERT_NE(nullptr, bf);
    // An ordinary frame is turned into an aggregate member by hand. The aggregate depth is set to
    // match, so the drain can take it from 1 to 0.
    bf->bf_state_flags |= KEL_BUFS_BA | KEL_BUFS_AGGR;
    txq_->axq_aggr_depth = 1;
    // Sending may have left entries in both logs; emptied here, the amsdu_flush count belongs to
    // the drain alone.
    kel_fake::services().calls.clear();
    kel_fake::callbacks().calls.clear();
    kel_tx_draintxq(sc, txq_, c.retry);
    EXPECT_EQ(c.drained_mark, (bf->bf_state_flags & KEL_BUFS_DRAINED) != 0) << c.desc;
    EXPECT_EQ(0u, txq_->axq_aggr_depth);
    EXPECT_EQ(1u, sc->sc_stats.ast_tx_drain_aggr);
    EXPECT_EQ(c.tid_flushes, kel_fake::callbacks().count("amsdu_flush")) << c.desc;
    // The aggregate completion fails a drained member and keeps any other for a retry.
    if (c.drained_mark) {
        ASSERT_EQ(1u, done().size()) << c.desc;
        EXPECT_TRUE(done()[0].status.flags & KEL_TXC_FAILED);
    } else {
        EXPECT_TRUE(done().empty()) << c.desc;
        EXPECT_TRUE(bf->bf_state_flags & KEL_BUFS_RETRIED);
        EXPECT_EQ(bf, kel_list_first(&an_->an_tx_tid[bf->bf_tidno].buf_q));
    }
}

INSTANTIATE_TEST_SUITE_P(RetryFlag, DrainRetryTest, ::testing::ValuesIn(kRetryCases));

TEST_F(ResetTest, FlushDropsTheDataQueuesUnderAPowerSaveHold)
{
    up();
    TestFrame* f = send_data();
    // Other holds may exist already, so the test compares with the count found here instead of
    // with zero: whatever the flush takes it has to give back.
    const LONG holds = sc->sc_pwrsave_hold;
    sc->sc_ops.tx_flush(sc);
    ASSERT_EQ(1u, done().size());
    EXPECT_EQ(&f->buf, done()[0].buf);
    EXPECT_TRUE(done()[0].status.flags & KEL_TXC_FAILED);
    EXPECT_EQ(holds, sc->sc_pwrsave_hold);
    EXPECT_EQ(0, sc->sc_tx_inuse);
}

}  // namespace
}  // namespace lmac_test
