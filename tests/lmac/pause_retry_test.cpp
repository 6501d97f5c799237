// The per-vap transmit pause (frames of other vaps go back to the
// hardware, the paused vap's unicast frames head their tids, its group
// frames precede its multicast queue, a queue that will not stop resets the
// chip once) and the software retry queue (the Retry bit on the first
// resend, the drop past the limit, the node's held frames released).
#include <algorithm>
#include <cstring>

#include "lmac/kel_aggr.h"
#include "platform/sim_control.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// Two nodes share the hardware queue txq_: an_ belongs to vap0_ and other_ to vap1_. A pause of
// one vap therefore has to sort a mixed queue by owner, which a fixture with a single node could
// not show.
class PauseTest : public TxRxTest {
protected:
    // Called from the test body rather than from SetUp, so that changes to config_ made before it
    // still reach the device.
    void up()
    {
        tx_up(false);
        vap0_ = vap(0);
        vap1_ = vap(1);
        an_->an_avp = vap0_;
        other_ = node();
        other_->an_avp = vap1_;
        kel_tx_node_init(sc, an_);
        kel_tx_node_init(sc, other_);
        sc->sc_flags &= ~KEL_F_INVALID;  // a running chip: its queues are stopped and taken back
    }
    void TearDown() override
    {
        // A test may have torn down its device or nodes itself, as the retry-limit test does, so
        // each pointer is checked. The nodes go first because freeing them still needs sc.
        if (sc) {
            sc->sc_flags |= KEL_F_INVALID;
            if (an_)
                kel_tx_node_free(sc, an_);
            if (other_)
                kel_tx_node_free(sc, other_);
        }
        TxRxTest::TearDown();
    }
    // One buffer frame of the node, numbered seq, already prepared.
    kel_buf* make(kel_node* an, uint16_t seq, uint8_t tidno = 0)
    {
        kel_buf* bf = kel_txbuf_take(sc);
        EXPECT_NE(nullptr, bf);
        TestFrame* f = frame(100, 0x88, 0x01);
        bf->bf_mpdu = &f->buf;
        bf->bf_node = an;
        bf->bf_seqno = seq;
        bf->bf_tidno = tidno;
        bf->bf_frmlen = 104;
        bf->bf_txflags = KEL_TXCTL_F_DATA;
        // A lone buffer is its own last frame and last buffer, which has to agree with the frame
        // count of 1.
        bf->bf_lastfrm = bf->bf_lastbf = bf;
        bf->bf_nframes = 1;
        bf->bf_qnum = txq_->axq_qnum;
        // One segment of 100 bytes at an arbitrary address. The descriptor is filled from these
        // two arrays, so they must be set before kh_fill_tx_desc runs.
        bf->bf_buf_addr[0] = 0x20000000;
        bf->bf_buf_len[0] = 100;
        kel_hal* kh = sc->sc_hal;
        kh->kh_fill_tx_desc(kh, bf->bf_desc, bf->bf_buf_addr, bf->bf_buf_len, 0, txq_->axq_qnum, 0, true, true,
                            bf->bf_desc);
        return bf;
    }
    // Puts a prepared buffer straight on a queue, past the transmit path and its tids. It takes
    // the queue's lock itself, so the caller must not hold it; the list head on the stack only
    // carries the buffer over.
    void hand(kel_txq* txq, kel_buf* bf)
    {
        LIST_ENTRY one;
        InitializeListHead(&one);
        InsertTailList(&one, &bf->bf_list);
        kdl_os_spin_lock(&txq->axq_lock);
        EXPECT_EQ(STATUS_SUCCESS, kel_tx_txqaddbuf(sc, txq, &one));
        os_spin_unlock(&txq->axq_lock);
    }
    // Stale buffers are skipped: a list holding a stale 5 and a live 6 gives {6}. The result keeps
    // list order, so comparing it with an expected vector checks the order as well as the
    // contents.
    static std::vector<uint32_t> seqs(LIST_ENTRY* head)
    {
        std::vector<uint32_t> out;
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
            if (!(kel_buf_of(e)->bf_status & KEL_BUF_STALE))
                out.push_back(kel_buf_of(e)->bf_seqno);
        return out;
    }

    kel_dev_vap* vap0_ = nullptr;
    kel_dev_vap* vap1_ = nullptr;
    kel_node* other_ = nullptr;
};

TEST_F(PauseTest, OtherVapsFramesGoBackToTheHardwareAndThePausedVapsHeadTheirTids)
{
    up();
    kel_tx_tid* tid = &an_->an_tx_tid[0];
    // Frame 100 waits in software only. The frames taken back from the hardware must end up in
    // front of it, although they join the tid later.
    kel_buf* waiting = make(an_, 100);
    InsertTailList(&tid->buf_q, &waiting->bf_list);
    // Odd numbers go to the node of vap0_ and even ones to the node of vap1_, so the queue
    // alternates 1, 2, 3, 4 between the two owners.
    for (uint16_t s = 1; s <= 4; s++)
        hand(txq_, make(s % 2 ? an_ : other_, s));
    // Forgets the calls made during set-up, so that the stop count below is the pause's own.
    hal_state().calls.clear();
    kel_tx_vap_pause(sc, vap0_, 1);
    EXPECT_EQ((std::vector<uint32_t>{2, 4}), seqs(&txq_->axq_q)) << "the other vap's frames, in order";
    EXPECT_EQ(2u, txq_->axq_depth);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 100}), seqs(&tid->buf_q)) << "ahead of what already waited";
    auto stops = hal_state().only("stop_tx_dma");
    ASSERT_EQ(1u, stops.size());
    EXPECT_EQ(txq_->axq_qnum, stops[0].a);
    EXPECT_EQ(0u, stops[0].b);
    // The hold lasts only while the queues are being sorted. It is over when the pause returns,
    // although the vap itself stays paused.
    EXPECT_EQ(0, sc->sc_tx_hold);
    EXPECT_EQ(1, sc->sc_uapsd_pause_in_progress) << "triggers wait until the vap resumes";
    kel_tx_vap_pause(sc, vap0_, 0);
    EXPECT_EQ(0, sc->sc_uapsd_pause_in_progress);
    // Leave nothing behind on the queues for the clean-up.
    kdl_os_spin_lock(&txq_->axq_lock);
    kel_txq_drain_tids(sc, txq_);
    os_spin_unlock(&txq_->axq_lock);
    // A null vap stands for every vap, so this round covers the frames of both nodes and not only
    // those of vap0_.
    kel_tx_vap_pause(sc, nullptr, 1);
    kel_tx_vap_pause(sc, nullptr, 0);
    kdl_os_spin_lock(&txq_->axq_lock);
    kel_txq_drain_tids(sc, txq_);
    os_spin_unlock(&txq_->axq_lock);
}

TEST_F(PauseTest, AnAggregateMemberReturnsToItsTidThroughTheAggregateCompletion)
{
    up();
    kel_tx_tid* tid = &an_->an_tx_tid[0];
    tid->flags |= KEL_TID_AGGR_ACTIVE;
    // The tid stays paused while the checks look at its queue. The clean-up clears this again
    // before it drains the tid.
    tid->paused = 1;
    kel_buf* bf = make(an_, 0);
    // Marked as block-ack traffic and entered in the tid's window before it reaches the queue. The
    // pause must then treat it as an aggregate member, not as a plain frame it can simply move.
    bf->bf_state_flags |= KEL_BUFS_BA;
    kel_tx_baw_add(sc, tid, bf);
    hand(txq_, bf);
    kel_tx_vap_pause(sc, vap0_, 1);
    EXPECT_EQ((std::vector<uint32_t>{0}), seqs(&tid->buf_q));
    EXPECT_TRUE(bf->bf_state_flags & KEL_BUFS_RETRIED) << "it keeps its window place";
    EXPECT_EQ(1u, sc->sc_aggr_stats.pause_aggr_returned);
    // The frame is still owned by the tid, so nothing may be reported upwards yet; it has been
    // returned, not finished.
    EXPECT_TRUE(kel_fake::callbacks().tx_completions.empty());
    kel_tx_vap_pause(sc, vap0_, 0);
    tid->paused = 0;
    kdl_os_spin_lock(&txq_->axq_lock);
    // Writing the paused field does not schedule anything, so the tid is queued by hand before the
    // drain.
    kel_tx_queue_tid(txq_, tid);
    kel_txq_drain_tids(sc, txq_);
    os_spin_unlock(&txq_->axq_lock);
}

TEST_F(PauseTest, GroupFramesFromTheCabQueuePrecedeTheVapsMulticastQueue)
{
    up();
    sc->sc_cabq = kel_txq_setup(sc, HAL_TX_QUEUE_CAB, 0);
    ASSERT_NE(nullptr, sc->sc_cabq);
    // A zeroed beacon buffer on the stack. The vap must let go of it before the test body returns,
    // because TearDown runs after this object is gone.
    kel_buf beacon{};
    vap0_->av_bcbuf = &beacon;
    hand(sc->sc_cabq, make(an_, 1));
    hand(sc->sc_cabq, make(an_, 2));
    LIST_ENTRY one;
    InitializeListHead(&one);
    // Frame 9 is already on the vap's queue when the pause begins. The expected order 1, 2, 9 thus
    // shows that frames from the hardware are put in front, not appended.
    InsertTailList(&one, &make(an_, 9)->bf_list);
    kel_tx_vap_mcastq_add(sc, vap0_, &one);
    kel_tx_vap_pause(sc, vap0_, 1);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 9}), seqs(&vap0_->av_mcastq.axq_q));
    EXPECT_EQ(3u, vap0_->av_mcastq.axq_depth);
    EXPECT_TRUE(seqs(&sc->sc_cabq->axq_q).empty());
    kel_tx_vap_pause(sc, vap0_, 0);
    // Each pass cuts the list from its head up to bf, which is the head itself, so exactly one
    // buffer is completed at a time until the queue is empty.
    while (kel_buf* bf = kel_list_first(&vap0_->av_mcastq.axq_q)) {
        LIST_ENTRY f;
        InitializeListHead(&f);
        kel_list_cut_to_tail(&f, &vap0_->av_mcastq.axq_q, bf);
        kel_tx_complete_buf(sc, bf, &f, 0);
    }
    vap0_->av_bcbuf = nullptr;
}

// One way of meeting a stuck queue. The IRQL decides between a reset on the spot (inline_reset)
// and one only asked for through OsRequestReset (requested_resets), since the latter is what
// happens at DISPATCH_LEVEL.
struct StuckCase {
    const char* desc;
    uint32_t ocs;
    KIRQL irql;
    bool inline_reset;
    size_t requested_resets;
    const char* message;
};

TEST_F(PauseTest, AQueueThatWillNotStopResetsTheChipOnce)
{
    // The queue stays stuck even across the reset: only the off-channel
    // pause goes on without looking again.
    const StuckCase cases[] = {
        {"off-channel", 1, PASSIVE_LEVEL, true, 0, "OCS pause req"},
        {"ordinary", 0, PASSIVE_LEVEL, true, 0, "Even after Reset"},
        {"above passive", 0, DISPATCH_LEVEL, false, 1, "OCS pause req"},
    };
    up();
    // Every vap at once with transmit DMA aborted as a whole: a round looks
    // at what the chip still holds, whatever the queues' frames.
    sc->sc_flags3 |= KEL_F3_CAP101;
    for (const StuckCase& c : cases) {
        SCOPED_TRACE(c.desc);
        hand(txq_, make(an_, 1));
        const uint32_t q = txq_->axq_qnum;
        hal_chip().tx_pending[q] = 1;
        // Marks the queue as pending again after each reset, so a second look at it still finds a
        // frame.
        hal_state().on_reset = [this, q] { hal_chip().tx_pending[q] = 1; };
        sc->sc_ocs_pause_req = c.ocs;
        // The HAL calls, the service calls and the prints are logged outside the loop, so they are
        // cleared for each case to count only its own.
        hal_state().calls.clear();
        kel_fake::services().calls.clear();
        plat::capture_debug_prints(true);
        plat::clear_debug_prints();
        KIRQL old = 0;
        if (c.irql != PASSIVE_LEVEL)
            KeRaiseIrql(c.irql, &old);
        kel_tx_vap_pause_txqs(sc, nullptr);
        if (c.irql != PASSIVE_LEVEL)
            KeLowerIrql(old);
        EXPECT_EQ(c.inline_reset, hal_state().count("reset") > 0);
        EXPECT_EQ(c.requested_resets, kel_fake::services().count("OsRequestReset"));
        std::string messages;
        for (const auto& p : plat::debug_prints())
            if (p.text.find("TxDMA") != std::string::npos)
                messages += p.text;
        EXPECT_NE(std::string::npos, messages.find(c.message)) << messages;
        // Two lines are expected, so the newline count less one is 1. With no line at all the
        // unsigned subtraction wraps to a huge value, and the check still fails.
        EXPECT_EQ(1u, (size_t)std::count(messages.begin(), messages.end(), '\n') - 1) << "one reset report and one outcome: " << messages;
        EXPECT_EQ(0, sc->sc_tx_hold);
        // The hook holds a pointer to this test object, so it must not outlive the case. Clearing
        // the pending count also lets the queue work normally for the drain.
        hal_state().on_reset = nullptr;
        hal_chip().tx_pending.clear();
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_txq_drain_tids(sc, txq_);
        os_spin_unlock(&txq_->axq_lock);
    }
}

// Shared between the test and the timer callbacks. The callbacks note what they see at the moment
// they fire, because the counters have changed by the time the waiting call returns.
struct HoldEnd {
    kel_dev* sc;
    bool counted_while_held = false;
    bool held_while_in_flight = false;
};

// A path that was inside when the hold began leaves.
void path_leaves(PVOID, PVOID context, PVOID, PVOID)
{
    auto* h = static_cast<HoldEnd*>(context);
    // Read before kel_tx_leave, since leaving is what lets the waiting hold go on.
    h->held_while_in_flight = h->sc->sc_tx_hold != 0;
    kel_tx_leave(h->sc);
}

void end_hold(PVOID, PVOID context, PVOID, PVOID)
{
    auto* h = static_cast<HoldEnd*>(context);
    // Read before the hold ends; afterwards the waiting path may count itself at once.
    h->counted_while_held = h->sc->sc_tx_inuse != 0;
    kel_tx_hold_end(h->sc);
}

TEST_F(PauseTest, APathCountsItselfBeforeItLooksAtTheHoldAndBacksOutWhileItStands)
{
    up();
    HoldEnd h{sc};
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = KEL_POOL_TAG("Test");
    c.TimerFunction = end_hold;
    c.FunctionContext = &h;
    NDIS_HANDLE t = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateTimerObject(&handle_storage_, &c, &t));
    LARGE_INTEGER due;
    // A negative due time is relative and in units of 100 ns: 500 units make 50 us.
    due.QuadPart = -50 * 10;  // 50 us
    // Armed before the hold is set. kel_tx_enter waits for the hold to end, and this timer is the
    // only thing here that ends it.
    NdisSetTimerObject(t, due, 0, nullptr);
    sc->sc_tx_hold = 1;
    kel_tx_enter(sc);
    EXPECT_FALSE(h.counted_while_held) << "a waiting path is not counted";
    EXPECT_EQ(0, sc->sc_tx_hold);
    // This count is left standing on purpose: it is the path already inside that the second half
    // waits for.
    EXPECT_EQ(1, sc->sc_tx_inuse);

    // The pause's hold waits for the path already inside.
    c.TimerFunction = path_leaves;
    NDIS_HANDLE t2 = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateTimerObject(&handle_storage_, &c, &t2));
    NdisSetTimerObject(t2, due, 0, nullptr);
    // Returns once path_leaves has brought the count to 0. Had it waited before setting the hold,
    // the callback would have seen the hold clear.
    kel_tx_hold_start(sc);
    EXPECT_TRUE(h.held_while_in_flight) << "set first, so no new path gets in";
    EXPECT_EQ(0, sc->sc_tx_inuse);
    EXPECT_EQ(1, sc->sc_tx_hold);
    kel_tx_hold_end(sc);
    // Both timers are one-shot and have fired, because the two waits above could not have returned
    // otherwise.
    NdisFreeTimerObject(t);
    NdisFreeTimerObject(t2);
}

/* ---- node pause ---------------------------------------------------------------------------------- */

// A node paused while frames of a tid wait behind one the chip holds (a
// Wi-Fi Direct client whose owner goes absent just as its host sends): the
// held frame completes during the pause, and on resume every waiting frame
// goes out, in order, on the queue the transmit path sends best effort on.
TEST_F(PauseTest, FramesWaitingOnAPausedNodesTidAllGoOutWhenItResumes)
{
    up();
    // The queue set-up's subtype 1 is best effort, the tids' category 0.
    const int32_t be = sc->sc_haltype2q[1];
    // If both categories shared a queue, frames resumed on the wrong one would go unnoticed.
    ASSERT_NE(sc->sc_haltype2q[0], be) << "a queue per category";
    kel_txq* txq = &sc->sc_txq[be];
    const auto& done = kel_fake::callbacks().tx_completions;
    // Lets the chip finish n frames and runs the tasklet that reaps them. A failing ASSERT in here
    // leaves only the lambda, not the test.
    auto chip_completes = [&](int n) {
        kel_tx_status ts{};
        ts.ts_queue_id = (uint8_t)be;
        ASSERT_EQ(n, kel_fake::tx_complete_frames(sc->sc_hal, (uint32_t)be, n, ts));
        sc->sc_ops.tx_tasklet(sc);
    };
    constexpr int kFrames = 5;
    std::vector<wbuf*> sent;
    for (int i = 0; i < kFrames; i++) {
        TestFrame* f = frame(100, 0x88, 0x01);
        kel_tx_control tc = txctl(an_, be);
        tc.tidno = 0;
        ASSERT_EQ(STATUS_SUCCESS, send(f, &tc));
        sent.push_back(&f->buf);
    }
    ASSERT_EQ(1u, txq->axq_depth) << "the first at once, the others wait on their tid";

    kel_node_pause_control(sc, an_, 1);
    // Finishing the frame in hardware would normally pull the next ones from the tid. With the
    // node paused it must not, hence the depth of 0.
    chip_completes(1);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, txq->axq_depth) << "nothing goes while the node is paused";

    kel_node_pause_control(sc, an_, 0);
    // Each pass completes at least one frame, so the four waiting ones need at most four passes.
    // The bound turns a stall into a failure instead of an endless loop.
    for (int pass = 0; pass < kFrames && done.size() < (size_t)kFrames; pass++) {
        ASSERT_NE(0u, txq->axq_depth) << "frames still wait on the tid: " << kFrames - done.size();
        chip_completes((int)txq->axq_depth);
    }
    ASSERT_EQ((size_t)kFrames, done.size()) << "every frame went out";
    for (int i = 0; i < kFrames; i++)
        EXPECT_EQ(sent[i], done[i].buf) << "frame " << i;
    EXPECT_TRUE(IsListEmpty(&an_->an_tx_tid[0].buf_q));
}

/* ---- software retry ------------------------------------------------------------------------------ */

class SwRetryTest : public PauseTest {
protected:
    void SetUp() override
    {
        PauseTest::SetUp();
        // Set before up() builds the device, which then has to show KEL_F2_BIT10; up_retry asserts
        // that.
        config_.flags2_bit10_value = 2;
    }
    void up_retry()
    {
        up();
        ASSERT_TRUE(sc->sc_flags2 & KEL_F2_BIT10);
        sc->sc_ops.set_swretrystate(sc, an_, 1);
        ASSERT_EQ(1u, an_->an_swrenabled);
    }
    // The chip finishes the queue's oldest frame with the status.
    void chip_completes(uint8_t status)
    {
        kel_tx_status ts{};
        ts.ts_status = status;
        ts.ts_long_retries = 3;
        ASSERT_EQ(1, kel_fake::tx_complete_frames(sc->sc_hal, txq_->axq_qnum, 1, ts));
        sc->sc_ops.tx_tasklet(sc);
    }
    // Counts through seqs, so a stale buffer left on the queue is not taken for a frame in flight.
    uint32_t in_hw() { return (uint32_t)seqs(&txq_->axq_q).size(); }
};

struct RetryCase {
    const char* desc;
    int failures;      // excessive-retry completions before the last status
    bool last_ok;      // the last completion succeeds
    bool dropped;
};

TEST_F(SwRetryTest, TheFirstResendSetsRetryTheThirdFailureDropsAndTheHeldFramesGo)
{
    const RetryCase cases[] = {
        {"success on the second resend", 2, true, false},
        {"third failure", 3, false, true},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.desc);
        up_retry();
        kel_buf* a = make(an_, 1);
        // Fetched while the buffer still belongs to the frame; the checks need the frame after its
        // buffer has been given up.
        TestFrame* fa = (TestFrame*)a->bf_mpdu->owner;
        hand(txq_, a);
        chip_completes(KEL_TXERR_XRETRY);
        EXPECT_TRUE(fa->bytes[1] & 0x08) << "Retry bit on the first resend";
        EXPECT_EQ(1u, an_->an_total_swrtx_pendfrms);
        // A newer frame of the node waits behind the retried one.
        hand(txq_, make(an_, 2));
        // The queue accepted the frame, yet it is held with the node: sending it now would let it
        // overtake frame 1.
        EXPECT_EQ(1u, an_->an_softxmit_qdepth);
        // Starts at 1 because one failure was already reported above: two failures mean one more
        // here, three mean two more.
        for (int i = 1; i < c.failures; i++)
            chip_completes(KEL_TXERR_XRETRY);
        if (c.last_ok)
            chip_completes(0);
        const auto& done = kel_fake::callbacks().tx_completions;
        ASSERT_EQ(1u, done.size());
        EXPECT_EQ(&fa->buf, done[0].buf);
        EXPECT_EQ(c.dropped, (done[0].status.flags & KEL_TXC_FAILED) != 0);
        EXPECT_EQ(0u, an_->an_softxmit_qdepth) << "released to the hardware";
        EXPECT_EQ(0u, an_->an_total_swrtx_pendfrms);
        // Frame 2 goes to the hardware whether frame 1 succeeded or was dropped.
        EXPECT_EQ((std::vector<uint32_t>{2}), seqs(&txq_->axq_q));
        chip_completes(0);
        // The next case builds a new device, so this one is taken down completely. The nodes are
        // nulled to keep TearDown from freeing them again, and the completion log is emptied
        // because it outlives the device.
        kel_tx_node_free(sc, an_);
        kel_tx_node_free(sc, other_);
        an_ = other_ = nullptr;
        sc->sc_flags |= KEL_F_INVALID;
        tx_down();
        free_dev();
        kel_fake::callbacks().tx_completions.clear();
    }
}

TEST_F(SwRetryTest, WithoutAFreeBufferForTheHolderCopyTheFrameIsNotRetried)
{
    up_retry();
    kel_buf* a = make(an_, 1);
    hand(txq_, a);
    // Moves every free buffer to a local list, so the completion finds none for the holder copy.
    LIST_ENTRY all;
    InitializeListHead(&all);
    kdl_os_spin_lock(&sc->sc_txbuflock);
    kel_list_splice_tail(&all, &sc->sc_txbuf);
    os_spin_unlock(&sc->sc_txbuflock);
    chip_completes(KEL_TXERR_XRETRY);
    // Given back before the first ASSERT that could leave the test, or the buffers would be lost
    // with the local list.
    kel_txbuf_return_list(sc, &all);
    const auto& done = kel_fake::callbacks().tx_completions;
    ASSERT_EQ(1u, done.size());
    EXPECT_TRUE(done[0].status.flags & KEL_TXC_FAILED);
    EXPECT_EQ(0u, an_->an_total_swrtx_pendfrms);
    EXPECT_EQ(0u, in_hw());
}

TEST_F(SwRetryTest, TheSwitchIsIgnoredOnADeviceWithoutSoftwareRetry)
{
    // Overrides the value from SetUp. The test calls up() and not up_retry(), which would fail on
    // the missing flag.
    config_.flags2_bit10_value = 0;
    up();
    sc->sc_ops.set_swretrystate(sc, an_, 1);
    EXPECT_EQ(0u, an_->an_swrenabled);
}

}  // namespace
}  // namespace lmac_test
