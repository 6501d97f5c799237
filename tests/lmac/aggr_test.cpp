// Transmit aggregation: block-ack agreements (the ADDBA exchange, its timer,
// teardown), A-MPDU formation and the window map, the per-queue scheduler
// and aggregate completion against block-ack bitmaps. Rate control is left
// out (sc_rc null): every frame keeps the rate series the test gives it.
#include <cstring>

#include "lmac/kel_aggr.h"
#include "platform/sim_control.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// The largest value the 16-bit field holds, so the series' own length limit stays out of the way
// unless a test lowers it.
constexpr uint16_t kMcs7Len = 65535;

// Fixture for driving the aggregation code directly. Each test calls up() itself, because some
// choose enhanced DMA and some bring up several devices in turn.
class AggrTest : public TxRxTest {
protected:
    // Only fills in the configuration; it has to be complete before up() attaches the device.
    void SetUp() override
    {
        TxRxTest::SetUp();
        config_.tx_aggr = 1;
        config_.max_aggr_subframes = 64;
        config_.max_aggr_len = 65535;
        config_.seqnum_defer = 1;
        config_.txq_min_depth = 2;
        config_.tx_total_tries = 4;
    }
    void up(bool edma = false)
    {
        start_timers();
        attach_dev(edma);
        tx_init(96);
        an_ = node();
        q_ = sc->sc_haltype2q[1];   // best effort, tid 0's queue: the queue set-up numbers background first
        // Points into the device's own queue array, so it is valid only until the device is freed.
        txq_ = &sc->sc_txq[q_];
        // Saved so it can be put back before the device is taken down; while it is null, the rates
        // that take() writes are the ones used.
        rc_ = sc->sc_rc;
        sc->sc_rc = nullptr;
        kel_tx_node_init(sc, an_);
        // Drops the hardware calls recorded during bring-up, so that tests count only their own.
        hal_state().calls.clear();
    }
    void TearDown() override
    {
        // After down() the node pointer is null, so a test that cleaned up itself does not have
        // its node freed twice.
        if (sc) {
            sc->sc_rc = rc_;
            if (an_)
                kel_tx_node_free(sc, an_);
        }
        TxRxTest::TearDown();
    }
    // Undoes up(), for tests that bring several devices up in turn.
    void down()
    {
        // The node goes first, while the device it is freed against still exists.
        kel_tx_node_free(sc, an_);
        sc->sc_rc = rc_;
        tx_down();
        free_dev();
        stop_timers();
        an_ = nullptr;
    }
    kel_tx_tid* tid(uint8_t t = 0) { return &an_->an_tx_tid[t]; }
    // A one-buffer QoS frame of the tid, numbered seq, queued on its tid.
    kel_buf* queue(uint8_t t, uint16_t seq, uint16_t len = 100)
    {
        kel_buf* bf = take(t, seq, len);
        // Only links the frame to the tid. It neither enters the frame in the window nor puts the
        // tid up for scheduling; tests do those steps themselves.
        InsertTailList(&tid(t)->buf_q, &bf->bf_list);
        return bf;
    }
    kel_buf* take(uint8_t t, uint16_t seq, uint16_t len = 100)
    {
        // The buffer comes from the device's pool, so a test that does not send it has to return
        // it with kel_txbuf_return_list.
        kel_buf* bf = kel_txbuf_take(sc);
        EXPECT_NE(nullptr, bf);
        TestFrame* f = frame(len, 0x88, 0x01);
        f->buf.tid = t;
        bf->bf_mpdu = &f->buf;
        bf->bf_vdata = f->bytes.data();
        bf->bf_node = an_;
        bf->bf_seqno = seq;
        bf->bf_tidno = t;
        bf->bf_frmlen = len;
        bf->bf_txflags = KEL_TXCTL_F_DATA;
        // Marks the frame as belonging to the block-ack window. Scheduler tests that want frames
        // sent singly set these flags back to 0.
        bf->bf_state_flags = KEL_BUFS_BA;
        // With one buffer to the frame, the first buffer is also its last.
        bf->bf_lastfrm = bf;
        bf->bf_qnum = (uint32_t)q_;
        bf->bf_rcs[0] = {kRixMcs7, 4, 0, kMcs7Len};
        return bf;
    }
    // The response of the peer to a request the tid made.
    void establish(uint8_t t = 0, uint16_t bufsz = 64)
    {
        uint16_t params = 0, timeout = 0, ssc = 0;
        // The request has to come first: a response with no request pending since the last
        // teardown is ignored.
        sc->sc_ops.addba_request_setup(sc, an_, t, &params, &timeout, &ssc, 64);
        // The parameter word carries the tid from bit 2 and the buffer size from bit 6: tid 1 with
        // a window of 64 gives 4 + 4096 = 4100.
        sc->sc_ops.addba_response_process(sc, an_, 0, (uint16_t)((t << 2) | (bufsz << 6)));
        ASSERT_TRUE(tid(t)->flags & KEL_TID_AGGR_ACTIVE);
    }
    // Runs one formation under the queue lock, as the scheduler would. A caller with no interest
    // in the previous frame count gets a local zero in its place.
    int form(kel_tx_tid* t, LIST_ENTRY* out, kel_buf** last, bool burst = false, uint32_t* prev = nullptr)
    {
        uint32_t none = 0;
        kdl_os_spin_lock(&txq_->axq_lock);
        int r = kel_tx_form_aggr(sc, t, out, last, burst, prev ? prev : &none);
        os_spin_unlock(&txq_->axq_lock);
        return r;
    }
    // kel_txq_schedule expects the queue lock to be held by its caller, so a test that already
    // holds it must call that function directly.
    void schedule()
    {
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_txq_schedule(sc, txq_);
        os_spin_unlock(&txq_->axq_lock);
    }
    static uint32_t count(LIST_ENTRY* head)
    {
        uint32_t n = 0;
        // The list is circular, so the walk ends on meeting the head again; an empty list gives 0.
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
            n++;
        return n;
    }
    // Enhanced DMA: the chip reports the queue's oldest chain.
    void ring_status(uint32_t ssn, uint64_t bitmap, bool ba = true, uint8_t status = 0)
    {
        kel_tx_status ts{};
        ts.ts_queue_id = (uint8_t)q_;
        ts.ts_status = status;
        ts.ts_flags = ba ? KEL_TXSTAT_BA : 0;
        ts.ts_seqno = (uint16_t)ssn;
        // The 64-bit map is split into two words, with bit 0 standing for the sequence number in
        // ts_seqno.
        ts.ts_ba_low = (uint32_t)bitmap;
        ts.ts_ba_high = (uint32_t)(bitmap >> 32);
        kel_fake::tx_ring_push(sc->sc_hal, 0, ts);
        // The tasklet is run here, so the completions have been delivered by the time this
        // returns.
        sc->sc_ops.tx_tasklet(sc);
    }
    // Lists the sequence numbers of the frames that completed well, or of those that failed. They
    // are read from the frame bytes, so only frames numbered by send_aggregate give useful values.
    std::vector<uint32_t> completed_seqs(bool ok)
    {
        std::vector<uint32_t> out;
        for (const kel_fake::TxCompletion& c : kel_fake::callbacks().tx_completions) {
            // The inner comparison is true for a good completion; the entry is skipped when that
            // differs from what was asked for.
            if (((c.status.flags & KEL_TXC_FAILED) == 0) != ok)
                continue;
            // A completion carries only the buffer's address, so the frame is found by comparing
            // addresses. The number sits above the low four bits: bytes 0x50, 0x00 give 5.
            for (auto& f : frames_)
                if (&f->buf == c.buf)
                    out.push_back((uint32_t)((f->bytes[22] | (f->bytes[23] << 8)) >> 4));
        }
        return out;
    }

    kel_rate_ctx* rc_ = nullptr;
};

/* ---- block-ack agreements ------------------------------------------------------------------- */

TEST_F(AggrTest, ALateResponseRecordsItsStatusAndEstablishesWithoutASecondResume)
{
    up();
    // The timeout starts at 9 so that the 0 expected later proves that the request wrote it.
    uint16_t params = 0, timeout = 9, ssc = 0;
    // The starting sequence goes out above a four-bit field, so 77 is announced as 77 << 4 = 1232.
    tid()->seq_start = 77;
    sc->sc_ops.addba_request_setup(sc, an_, 0, &params, &timeout, &ssc, 64);
    EXPECT_EQ((uint16_t)(KEL_BAPS_POLICY_IMMEDIATE | (64 << 6)), params);
    EXPECT_EQ(0, timeout);
    EXPECT_EQ(77 << 4, ssc);
    EXPECT_EQ(1, tid()->paused);
    EXPECT_EQ(1, tid()->addba_pending);
    // One millisecond past the limit with no answer: the timer clears the pending request and
    // undoes its pause.
    plat::run_for_ms(KEL_ADDBA_TIMEOUT_MS + 1);
    EXPECT_EQ(0, tid()->addba_pending);
    EXPECT_EQ(0, tid()->paused) << "the timer resumed the tid";
    // The answer comes after the timer's resume. It still establishes the agreement, but resuming
    // again would undo a pause that is no longer there.
    sc->sc_ops.addba_response_process(sc, an_, 0, 64 << 6);
    EXPECT_EQ(0, tid()->addba_status);
    EXPECT_TRUE(tid()->flags & KEL_TID_AGGR_ACTIVE);
    EXPECT_EQ(0, tid()->paused) << "no second resume";
}

TEST_F(AggrTest, WhileScanningTheResponseTimerFiresAgainEveryPeriod)
{
    up();
    sc->sc_flags |= KEL_F_SCANNING;
    uint16_t params = 0, timeout = 0, ssc = 0;
    sc->sc_ops.addba_request_setup(sc, an_, 0, &params, &timeout, &ssc, 64);
    // While the scan flag is set each expiry just starts another period, so the tid stays paused
    // with its request pending.
    for (int i = 0; i < 3; i++) {
        plat::run_for_ms(KEL_ADDBA_TIMEOUT_MS);
        EXPECT_EQ(1, tid()->paused) << "period " << i;
        EXPECT_EQ(1, tid()->addba_pending);
    }
    sc->sc_flags &= ~KEL_F_SCANNING;
    // The timer is still running, so the first expiry after the scan does the delayed resume.
    plat::run_for_ms(KEL_ADDBA_TIMEOUT_MS);
    EXPECT_EQ(0, tid()->paused);
    EXPECT_EQ(0, tid()->addba_pending);
}

struct ResetCase {
    const char* how;
    bool clear_slot;   // slot 60, else a teardown
};

TEST_F(AggrTest, TheEleventhCheckAnswersZeroUntilATeardownOrSlot60)
{
    up();
    const ResetCase cases[] = {{"teardown", false}, {"slot 60", true}};
    for (const ResetCase& c : cases) {
        // Ten checks are answered with 1 and use up the tries; the next one gets 0, and that holds
        // until the count is reset.
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(1u, sc->sc_ops.tx_aggr_check(sc, an_, 0)) << c.how << " try " << i;
        EXPECT_EQ(0u, sc->sc_ops.tx_aggr_check(sc, an_, 0)) << c.how;
        if (c.clear_slot) {
            tid()->flags |= KEL_TID_AGGR_ACTIVE;  // slot 60 resets established tids
            sc->sc_ops.addba_clear(sc, an_);
        } else {
            sc->sc_ops.aggr_teardown(sc, an_, 0, 1);
        }
        EXPECT_EQ(1u, sc->sc_ops.tx_aggr_check(sc, an_, 0)) << c.how;
        // The check just made has already counted as one try, so the count is cleared to give the
        // next case its full ten.
        tid()->addba_tries = 0;
    }
}

struct ClearCase {
    const char* owed;   // the pause slot 60 zeroes while a resume is still owed
    bool bar;           // a BAR in flight, else a teardown waiting for the window
};

// Clearing the agreements zeroes the pause count while a BAR or a teardown has yet to do its own
// resume. That late resume must stop at 0; at -1 the tid would be out of step with its next pause.
TEST_F(AggrTest, Slot60NeverLeavesAPauseOwedToDriveTheCountBelowZero)
{
    const ClearCase cases[] = {{"BAR in flight", true}, {"teardown waiting", false}};
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.owed);
        up(true);
        establish();
        kel_buf* out = queue(0, 0);
        kdl_os_spin_lock(&txq_->axq_lock);
        // Taken off the tid but entered in the window, the frame looks like one that the hardware
        // still holds.
        RemoveEntryList(&out->bf_list);
        kel_tx_baw_add(sc, tid(), out);  // one sub-frame outstanding in the chip
        os_spin_unlock(&txq_->axq_lock);
        if (c.bar) {
            // A result of 0 means the BAR was accepted, so the tid stays paused until that frame
            // completes.
            kel_fake::callbacks().send_bar_results = {0};
            kel_tx_send_bar(sc, an_, tid());
        } else {
            sc->sc_ops.aggr_teardown(sc, an_, 0, 1);
            ASSERT_EQ(1, tid()->cleanup_pending);
        }
        // Either way exactly one pause is in force, and its owner has not yet undone it.
        ASSERT_EQ(1, tid()->paused);
        sc->sc_ops.addba_clear(sc, an_);
        EXPECT_EQ(0, tid()->paused);
        queue(0, 1);  // waits for the tid to be scheduled
        // The owed resume now arrives, from the completed BAR in one case and from the last
        // sub-frame of the teardown in the other.
        if (c.bar) {
            kel_buf* barbf = take(0, 0);
            barbf->bf_txflags |= KEL_TXCTL_F_BAR;
            LIST_ENTRY one;
            InitializeListHead(&one);
            InsertTailList(&one, &barbf->bf_list);
            kel_tx_complete_resume_tid(sc, barbf, &one, 1);
        } else {
            // The outstanding sub-frame completes and the teardown finishes.
            out->bf_state_flags |= KEL_BUFS_AGGR;
            LIST_ENTRY one;
            InitializeListHead(&one);
            InsertTailList(&one, &out->bf_list);
            kel_tx_status ts{};
            // The frame is marked as an aggregate, so the bitmap decides: with ts_seqno 0, bit 0
            // acknowledges sequence 0.
            ts.ts_flags = KEL_TXSTAT_BA;
            ts.ts_ba_low = 1;
            kel_tx_complete_aggr_rifs(sc, txq_, out, &one, &ts, 1);
            EXPECT_EQ(0, tid()->cleanup_pending);
        }
        EXPECT_EQ(0, tid()->paused) << "resume stops at zero";
        EXPECT_TRUE(IsListEmpty(&tid()->buf_q)) << "the tid was scheduled and its frame sent";
        EXPECT_EQ(1u, txq_->axq_depth);
        down();
        // The callback records outlive the device, so they are emptied before the next case.
        kel_fake::callbacks().tx_completions.clear();
        kel_fake::callbacks().bars.clear();
    }
}

struct WindowCase {
    uint16_t bufsz;
    uint16_t status;
    uint16_t baw_size;
    uint32_t min_depth;
    bool active;
};

TEST_F(AggrTest, TheResponseSetsWindowAndDepthAndAZeroWindowRefuses)
{
    up();
    // A window of 128 is cut to 64. A window of 32 lowers the minimum depth from the configured 2
    // to 1. A size of 0 is recorded as status 37 and leaves the tid without an agreement, although
    // the response itself reported success.
    const WindowCase cases[] = {
        {32, 0, 32, 1, true}, {64, 0, 64, 2, true}, {128, 0, 64, 2, true}, {0, 37, 64, 2, false}};
    // Each case takes a fresh tid, so no window or status carries over from the one before.
    uint8_t t = 0;
    for (const WindowCase& c : cases) {
        uint16_t params = 0, timeout = 0, ssc = 0;
        sc->sc_ops.addba_request_setup(sc, an_, t, &params, &timeout, &ssc, 64);
        sc->sc_ops.addba_response_process(sc, an_, 0, (uint16_t)((t << 2) | (c.bufsz << 6)));
        EXPECT_EQ(c.baw_size, tid(t)->baw_size) << c.bufsz;
        EXPECT_EQ(c.min_depth, tid(t)->min_depth) << c.bufsz;
        EXPECT_EQ(c.active, (tid(t)->flags & KEL_TID_AGGR_ACTIVE) != 0) << c.bufsz;
        EXPECT_EQ(c.status, sc->sc_ops.addba_status(sc, an_, t)) << c.bufsz;
        EXPECT_EQ(0, tid(t)->paused) << "resumed once for any answer";
        t++;
    }
}

TEST_F(AggrTest, StatusSlotAnswersOneZeroOrThePeersStatus)
{
    up();
    EXPECT_EQ(1, sc->sc_ops.addba_status(sc, an_, 0)) << "never negotiated";
    establish(1);
    EXPECT_EQ(0, sc->sc_ops.addba_status(sc, an_, 1));
    uint16_t params = 0, timeout = 0, ssc = 0;
    sc->sc_ops.addba_request_setup(sc, an_, 2, &params, &timeout, &ssc, 64);
    // The parameter word is (2 << 2) | (64 << 6) = 4104. The refusal comes from the status
    // argument, which is kept as given.
    sc->sc_ops.addba_response_process(sc, an_, 37, (uint16_t)((2 << 2) | (64 << 6)));
    EXPECT_EQ(37, sc->sc_ops.addba_status(sc, an_, 2));
}

TEST_F(AggrTest, AResponseWithoutARequestSinceTheLastTeardownIsIgnored)
{
    up();
    // No request was made, so there is no pause to undo: the pause count must stay at 0 and the
    // status at its initial 1.
    sc->sc_ops.addba_response_process(sc, an_, 0, 64 << 6);
    EXPECT_FALSE(tid()->flags & KEL_TID_AGGR_ACTIVE);
    EXPECT_EQ(0, tid()->paused);
    EXPECT_EQ(1, sc->sc_ops.addba_status(sc, an_, 0));
    establish(0);
    sc->sc_ops.delba_process(sc, an_, 0 << KEL_DELBA_TID_SHIFT, 1);
    EXPECT_FALSE(tid()->flags & KEL_TID_AGGR_ACTIVE);
    // The teardown also ended the negotiation, so the same answer that was valid before now has no
    // request to match.
    sc->sc_ops.addba_response_process(sc, an_, 0, 64 << 6);
    EXPECT_FALSE(tid()->flags & KEL_TID_AGGR_ACTIVE) << "a stale answer after the teardown";
}

TEST_F(AggrTest, TeardownWithSubframesOutWaitsPausedAndRefusesNewAgreements)
{
    up(true);
    establish();
    // Two sub-frames in the hardware, one retried frame back at the tid's head.
    kel_buf* out1 = take(0, 0);
    kel_buf* out2 = take(0, 1);
    // Entered in the window but on no list, these two stand for sub-frames that the hardware has
    // not yet reported.
    kdl_os_spin_lock(&txq_->axq_lock);
    kel_tx_baw_add(sc, tid(), out1);
    kel_tx_baw_add(sc, tid(), out2);
    os_spin_unlock(&txq_->axq_lock);
    kel_buf* retried = queue(0, 2);
    // In the window, marked as retried and back on the tid: the state of a sub-frame that was sent
    // once without being acknowledged.
    kel_tx_baw_add(sc, tid(), retried);
    retried->bf_state_flags |= KEL_BUFS_RETRIED;
    // Not yet in the window, so the teardown has no reason to fail it; it stays queued.
    kel_buf* fresh = queue(0, 3);

    // Fails the retried frame at once but cannot finish, since sequences 0 and 1 are still out.
    // Until they return, the tid stays paused and the agreement stays marked active.
    sc->sc_ops.aggr_teardown(sc, an_, 0, 1);
    EXPECT_EQ(1, tid()->cleanup_pending);
    EXPECT_EQ(1, tid()->paused);
    EXPECT_TRUE(tid()->flags & KEL_TID_AGGR_ACTIVE);
    EXPECT_EQ(1u, kel_fake::callbacks().tx_completions.size()) << "the retried frame failed";
    EXPECT_EQ(fresh, kel_list_first(&tid()->buf_q));
    sc->sc_ops.aggr_teardown(sc, an_, 0, 1);
    // A second pause would be left over after the single resume and would hold the tid for good.
    EXPECT_EQ(1, tid()->paused) << "a second teardown does nothing";
    EXPECT_EQ(0u, sc->sc_ops.tx_aggr_check(sc, an_, 0));

    // The outstanding sub-frames complete: the agreement ends, the tid resumes.
    LIST_ENTRY h1, h2;
    InitializeListHead(&h1);
    InitializeListHead(&h2);
    InsertTailList(&h1, &out1->bf_list);
    InsertTailList(&h2, &out2->bf_list);
    kel_tx_status ts{};
    // One sub-frame is still outstanding after this, so the teardown has to go on waiting; the
    // next completion ends it.
    kel_tx_complete_aggr_rifs(sc, txq_, out1, &h1, &ts, 1);
    EXPECT_EQ(1, tid()->cleanup_pending);
    kel_tx_complete_aggr_rifs(sc, txq_, out2, &h2, &ts, 1);
    EXPECT_EQ(0, tid()->cleanup_pending);
    EXPECT_FALSE(tid()->flags & KEL_TID_AGGR_ACTIVE);
    EXPECT_EQ(0, tid()->paused);
    EXPECT_EQ(1u, sc->sc_ops.tx_aggr_check(sc, an_, 0));
}

// While a teardown waits for its sub-frames, one the Block Ack leaves out is
// failed, not retried, so the window empties and the teardown ends.
TEST_F(AggrTest, AnUnacknowledgedSubframeDuringTheTeardownIsFailedNotRetried)
{
    up(true);
    establish();
    kel_buf* out1 = take(0, 0);
    kel_buf* out2 = take(0, 1);
    kdl_os_spin_lock(&txq_->axq_lock);
    kel_tx_baw_add(sc, tid(), out1);
    kel_tx_baw_add(sc, tid(), out2);
    os_spin_unlock(&txq_->axq_lock);
    sc->sc_ops.aggr_teardown(sc, an_, 0, 1);
    ASSERT_EQ(1, tid()->cleanup_pending);
    // Keeps the completion list to the two sub-frames below, so they can be checked by position.
    kel_fake::callbacks().tx_completions.clear();

    // The first buffer carries the aggregate flag and bf_next joins the sub-frames, which is how
    // the completion code finds them.
    out1->bf_state_flags |= KEL_BUFS_AGGR;
    out1->bf_next = out2;
    LIST_ENTRY head;
    InitializeListHead(&head);
    InsertTailList(&head, &out1->bf_list);
    InsertTailList(&head, &out2->bf_list);
    kel_tx_status ts{};
    ts.ts_flags = KEL_TXSTAT_BA;
    ts.ts_seqno = 0;
    ts.ts_ba_low = 1;   // sequence 0 acknowledged, 1 not
    kel_tx_complete_aggr_rifs(sc, txq_, out1, &head, &ts, 1);
    const auto& done = kel_fake::callbacks().tx_completions;
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(0u, done[0].status.flags & KEL_TXC_FAILED) << "sequence 0";
    EXPECT_NE(0u, done[1].status.flags & KEL_TXC_FAILED) << "sequence 1";
    // A retried frame would go back on a paused tid and keep its window slot, and the teardown
    // would wait for it without end.
    EXPECT_TRUE(IsListEmpty(&tid()->buf_q)) << "nothing put back to retry";
    EXPECT_EQ(0, tid()->cleanup_pending);
    EXPECT_FALSE(tid()->flags & KEL_TID_AGGR_ACTIVE);
    EXPECT_EQ(0, tid()->paused);
}

struct RxDelimCase {
    bool cap65;
    uint32_t hw;
    uint8_t asked;
    uint8_t stored;
};

TEST_F(AggrTest, WepTkipDelimitersAreTheLargerOfThePeersAndTheChips)
{
    up();
    // With the capability the larger value wins: 6 over 4, then 9 over 6. Without it the chip's 6
    // is ignored and the peer's 4 is stored.
    const RxDelimCase cases[] = {{true, 6, 4, 6}, {true, 6, 9, 9}, {false, 6, 4, 4}};
    for (const RxDelimCase& c : cases) {
        live_cap(65, 0, c.hw, c.cap65 ? KH_CAP_YES : 13);
        sc->sc_ops.set_weptkip_rxdelim(sc, an_, c.asked);
        EXPECT_EQ(c.stored, an_->an_weptkip_rxdelim) << (int)c.asked << " capability " << c.cap65;
    }
    sc->sc_ops.set_ampdu_params(sc, an_, 8191, 8);
    EXPECT_EQ(8191, an_->an_max_ampdu_len);
    EXPECT_EQ(8, an_->an_mpdu_density);
}

/* ---- formation and window ------------------------------------------------------------------- */

struct LimitCase {
    uint16_t baw_size;
    uint32_t max_subframes;
    uint32_t expect;
};

// Checks the frame-count limit against window size and configured maximum. A window of 64 allows
// 32 frames, so that a second aggregate fits in the same window, while windows of 32 and 16 may be
// filled by one.
TEST_F(AggrTest, AggregatesHoldHalfAFullWindowOrTheWholeOfASmallerOne)
{
    up();
    const LimitCase cases[] = {{64, 64, 32}, {32, 64, 32}, {64, 16, 16}, {16, 64, 16}};
    for (const LimitCase& c : cases) {
        tid()->baw_size = c.baw_size;
        sc->sc_max_aggr_subframes = c.max_subframes;
        for (uint16_t s = 0; s < 40; s++)
            queue(0, s);
        LIST_ENTRY out;
        InitializeListHead(&out);
        kel_buf* last = nullptr;
        // 40 frames are queued, so a window of 16 or 32 runs out first and is reported as closed;
        // with 64 the count limit stops formation.
        EXPECT_EQ(c.baw_size < 40 ? KEL_AGGR_BAW_CLOSED : KEL_AGGR_LIMIT, form(tid(), &out, &last));
        kel_buf* first = kel_list_first(&out);
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(c.expect, first->bf_nframes) << c.baw_size << "/" << c.max_subframes;
        EXPECT_EQ(c.expect, count(&out));
        EXPECT_EQ(c.expect - 1, last->bf_seqno);
        // Back to an empty tid and window.
        kel_list_splice_tail(&out, &tid()->buf_q);
        kel_txbuf_return_list(sc, &out);
        tid()->seq_start = 0;
        tid()->baw_head = tid()->baw_tail = 0;
        // The cleared map has to match the reset head and tail, or the next case would find slots
        // already taken.
        std::memset(tid()->tx_buf, 0, sizeof tid()->tx_buf);
    }
}

struct OrderCase {
    uint16_t seq_start;
    uint16_t head_seq;
    bool discarded;
};

// Sequence numbers wrap at 4096, so whether a frame is behind the window or ahead of it depends on
// the distance. With a start of 10, head 5 is behind and discarded, while head 200 is ahead and
// waits.
TEST_F(AggrTest, AHeadFrameOutsideTheWindowIsDiscardedWhenOutOfOrderElseClosesIt)
{
    up();
    const OrderCase cases[] = {
        {4090, 60, true}, {4090, 58, false}, {10, 5, true}, {10, 4050, true}, {10, 200, false}, {10, 4040, false},
        {10, 4042, false},  // 4,032 past the start: still ahead of the window
        {10, 4043, true}};  // 4,033 past it: out of order
    for (const OrderCase& c : cases) {
        kel_fake::callbacks().tx_completions.clear();
        tid()->seq_start = c.seq_start;
        kel_buf* bf = queue(0, c.head_seq);
        LIST_ENTRY out;
        InitializeListHead(&out);
        kel_buf* last = nullptr;
        const int r = form(tid(), &out, &last);
        EXPECT_TRUE(IsListEmpty(&out));
        if (c.discarded) {
            // The discarded frame was the only one, so formation goes on to find the queue empty
            // and reports that it is done.
            EXPECT_EQ(KEL_AGGR_DONE, r) << c.seq_start << " " << c.head_seq;
            EXPECT_EQ(1u, kel_fake::callbacks().tx_completions.size());
            EXPECT_TRUE(IsListEmpty(&tid()->buf_q));
        } else {
            EXPECT_EQ(KEL_AGGR_BAW_CLOSED, r) << c.seq_start << " " << c.head_seq;
            EXPECT_EQ(bf, kel_list_first(&tid()->buf_q)) << "stays queued";
            // A waiting frame still belongs to the test and is returned by hand; a discarded one
            // has already been completed.
            RemoveEntryList(&bf->bf_list);
            LIST_ENTRY one;
            InitializeListHead(&one);
            InsertTailList(&one, &bf->bf_list);
            kel_txbuf_return_list(sc, &one);
        }
    }
}

struct DelimCase {
    const char* desc;
    bool cap107;
    uint32_t keytype;
    uint8_t rxdelim;
    uint16_t density;
    uint16_t flags;
    uint32_t frmlen;
    uint32_t delims;
};

// Each row gives the number of delimiters for one frame, with the inputs arranged so that one rule
// decides: padding, key type or spacing.
TEST_F(AggrTest, DelimitersPadShortFramesKeysAndTheMinimumSpacing)
{
    up();
    cap(94, 0, 1);
    live_cap(94, 0, 1);
    // Padding fills frame plus delimiter up to 256 bytes in steps of four, rounded up. A 100-byte
    // frame needs (256 - 104) / 4 = 38, a 251-byte one 1 and a 247-byte one 2. With TKIP the
    // peer's 4 are added, giving 42.
    const DelimCase cases[] = {
        {"short frame", false, 0, 0, 0, 0, 100, 38},
        {"short frame with TKIP", false, 1, 4, 0, 0, 100, 42},
        {"long frame", false, 0, 0, 0, 0, 300, 0},
        {"a 252-byte frame needs no padding", false, 0, 0, 0, 0, 252, 0},
        {"a 251-byte frame gets one delimiter", false, 0, 0, 0, 0, 251, 1},
        {"a 248-byte frame gets one delimiter", false, 0, 0, 0, 0, 248, 1},
        {"a 247-byte frame gets two", false, 0, 0, 0, 0, 247, 2},
        {"key type 2 with capability 94", false, 2, 0, 0, 0, 300, 12},
        {"density 8 us, MCS 7, 20 MHz", true, 0, 0, 8, 0, 40, 6},
        {"density 8 us, MCS 7, 40 MHz", true, 0, 0, 8, KEL_RC_CW40, 40, 23},
        {"density 8 us, half guard interval", true, 0, 0, 8, KEL_RC_SGI, 40, 8},
        {"frame longer than the spacing", true, 0, 0, 8, 0, 70, 0},
        {"padding already past the spacing stays", false, 0, 0, 8, 0, 40, 53},
    };
    // MCS 7 at 20 MHz carries 260 bits a symbol, so 8 us is two symbols, or 65 bytes. A 40-byte
    // frame fills 44, and the missing 21 take 6 delimiters. At 40 MHz the spacing is 135 bytes and
    // takes 23.
    for (const DelimCase& c : cases) {
        // Capability 107 turns the 252-byte padding off. In the last row it is absent, so the
        // padding's 53 stands and the 6 that the spacing needs add nothing.
        sc->sc_cap107_word = c.cap107 ? 1 : 0;
        an_->an_weptkip_rxdelim = c.rxdelim;
        an_->an_mpdu_density = c.density;
        kel_buf* bf = take(0, 0);
        bf->bf_keytype = c.keytype;
        bf->bf_rcs[0].flags = c.flags;
        EXPECT_EQ(c.delims, kel_tx_num_delims(sc, bf, c.frmlen)) << c.desc;
        LIST_ENTRY one;
        InitializeListHead(&one);
        InsertTailList(&one, &bf->bf_list);
        kel_txbuf_return_list(sc, &one);
    }
}

// Start-to-start distance of a sub-frame: its delimiter, the frame, the pad
// to four bytes and the delimiters after it.
uint32_t span_bytes(uint32_t frmlen, uint32_t delims)
{
    // A 41-byte frame makes 45 bytes with its delimiter and is padded to 48 before any extra
    // delimiters are added.
    const uint32_t len = frmlen + 4;
    return len + (4 - len % 4) % 4 + 4 * delims;
}

// Works out the spacing independently of the code under test and checks every combination both
// ways: the delimiters are enough, and one fewer would not be.
TEST_F(AggrTest, DelimitersMeetThePeersStartSpacingAtEveryMcsGuardAndWidth)
{
    up();
    sc->sc_cap107_word = 1;  // no 252-byte padding: the spacing alone decides
    const uint16_t densities[] = {1, 2, 4, 8, 16};
    const uint32_t lengths[] = {1, 14, 40, 41, 63, 100, 255, 500, 1600};
    const uint16_t guards[] = {0, KEL_RC_SGI};
    const uint16_t widths[] = {0, KEL_RC_CW40};
    // The loop rewrites this entry of the rate table for each MCS, so the original code is kept
    // and put back afterwards.
    const uint8_t saved_code = rt_.info[kRixMcs7].rate_code;
    kel_buf* bf = take(0, 0);
    for (uint32_t mcs = 0; mcs < 32; mcs++) {
        rt_.info[kRixMcs7].rate_code = (uint8_t)(0x80 | mcs);
        for (uint16_t density : densities)
            for (uint16_t guard : guards)
                for (uint16_t width : widths)
                    for (uint32_t fl : lengths) {
                        an_->an_mpdu_density = density;
                        bf->bf_rcs[0].flags = (uint16_t)(guard | width);
                        const uint32_t k = kel_tx_num_delims(sc, bf, fl);
                        // time = bytes * 8 / bits per symbol * symbol time (4 us, 3.6 us)
                        const uint64_t bits = kel_ht_bits_per_symbol(mcs, width != 0);
                        const uint64_t sym = guard ? 36 : 40;  // tenths of a microsecond
                        // The spacing is never less than one symbol, so a density of 1 us counts
                        // as 4 us, or 3.6 us with the short guard interval.
                        const uint64_t need = (uint64_t)(density * 10 > sym ? density * 10 : sym) * bits;
                        // Both sides are multiplied out to avoid rounding. For 40 bytes, MCS 7 and
                        // 8 us, the need is 80 * 260 = 20,800. Six delimiters give 68 * 8 * 40 =
                        // 21,760; five give 20,480, which is too little.
                        const uint64_t have = (uint64_t)span_bytes(fl, k) * 8 * sym;
                        ASSERT_GE(have, need) << "MCS " << mcs << " density " << density << " sgi " << (guard != 0)
                                              << " ht40 " << (width != 0) << " length " << fl;
                        // With no delimiters there is nothing to take away, and k - 1 would wrap
                        // round.
                        if (k) {
                            ASSERT_LT((uint64_t)span_bytes(fl, k - 1) * 8 * sym, need)
                                << "one delimiter fewer would do: MCS " << mcs << " length " << fl;
                        }
                    }
    }
    rt_.info[kRixMcs7].rate_code = saved_code;
    LIST_ENTRY one;
    InitializeListHead(&one);
    InsertTailList(&one, &bf->bf_list);
    kel_txbuf_return_list(sc, &one);
}

TEST_F(AggrTest, FormationLinksSubframesAndMarksTheirDelimiters)
{
    up();
    sc->sc_cap107_word = 0;
    kel_buf* a = queue(0, 0, 100);
    kel_buf* b = queue(0, 1, 400);
    // Makes the protocol layer's answer matter: the 400-byte frame needs no padding of its own, so
    // the two delimiters expected for it can come only from this.
    kel_fake::callbacks().frame_no_aggr = 1;
    LIST_ENTRY out;
    InitializeListHead(&out);
    kel_buf* last = nullptr;
    EXPECT_EQ(KEL_AGGR_DONE, form(tid(), &out, &last));
    EXPECT_EQ(b, last);
    EXPECT_EQ(b, a->bf_next);
    EXPECT_EQ(nullptr, b->bf_next);
    // al = 104, then the padding after a (38 delimiters) before b's 404.
    EXPECT_EQ(104u + 4u * 38u + 404u, a->bf_al);
    auto middles = hal_state().only("set_11n_aggr_middle");
    ASSERT_EQ(2u, middles.size());
    EXPECT_EQ(38u, middles[0].b);
    EXPECT_EQ(2u, middles[1].b) << "the protocol layer's answer asks for at least two";
    // The hardware follows descriptor links, so the first frame's link word must hold the address
    // of the second's descriptor.
    EXPECT_EQ(b->bf_daddr, ((uint32_t*)a->bf_desc)[kel_fake::kTxdLink]);
    // True only if both low bits of the map are set, one for each sub-frame now in the window.
    EXPECT_EQ(2u, (tid()->tx_buf[0] & 3u) == 3u ? 2u : 0u);
    EXPECT_EQ(2, tid()->baw_tail);
    kel_txbuf_return_list(sc, &out);
}

TEST_F(AggrTest, AFirstFrameOverTheByteLimitGoesAlone)
{
    up();
    an_->an_max_ampdu_len = 1000;
    queue(0, 0, 1500);
    queue(0, 1, 100);
    LIST_ENTRY out;
    InitializeListHead(&out);
    kel_buf* last = nullptr;
    // The first frame takes 1504 bytes against a limit of 1000. It is taken regardless, since
    // leaving it would block its tid for good, and the limit applies from the second frame on.
    EXPECT_EQ(KEL_AGGR_LIMIT, form(tid(), &out, &last));
    EXPECT_EQ(1u, kel_list_first(&out)->bf_nframes);
    kel_txbuf_return_list(sc, &out);
}

struct ByteLimitCase {
    const char* desc;
    uint16_t frmlen;
    uint16_t limit;     // the node's maximum A-MPDU length
    uint32_t frames;
    uint16_t al;
};

TEST_F(AggrTest, TheByteLimitCountsEachSubframesDelimiterAndPadToFourBytes)
{
    up();
    sc->sc_cap107_word = 1;  // no padding delimiters
    const ByteLimitCase cases[] = {
        // 104 bytes each with the delimiter, already a multiple of four
        {"two sub-frames fit the limit exactly", 100, 208, 2, 208},
        {"one byte less holds one", 100, 207, 1, 104},
        // 105 bytes each: three pad bytes before the next sub-frame
        {"the pad counts toward the limit", 101, 213, 2, 213},
        {"without room for the pad one goes", 101, 212, 1, 105},
    };
    for (const ByteLimitCase& c : cases) {
        SCOPED_TRACE(c.desc);
        // Two 101-byte frames take 105 + 3 + 105 = 213 bytes, as the last sub-frame needs no pad.
        // A limit of 212 therefore leaves room for only one.
        an_->an_max_ampdu_len = c.limit;
        queue(0, 0, c.frmlen);
        queue(0, 1, c.frmlen);
        LIST_ENTRY out;
        InitializeListHead(&out);
        kel_buf* last = nullptr;
        const int r = form(tid(), &out, &last);
        kel_buf* first = kel_list_first(&out);
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(c.frames, first->bf_nframes);
        EXPECT_EQ(c.al, first->bf_al);
        // Formation reports that it is done only if it emptied the tid; with one frame left behind
        // it reports the limit.
        EXPECT_EQ(c.frames == 2 ? KEL_AGGR_DONE : KEL_AGGR_LIMIT, r);
        // Returns all the buffers and resets the window, so the next case can use sequence 0
        // again.
        kel_list_splice_tail(&out, &tid()->buf_q);
        kel_txbuf_return_list(sc, &out);
        tid()->seq_start = 0;
        tid()->baw_head = tid()->baw_tail = 0;
        std::memset(tid()->tx_buf, 0, sizeof tid()->tx_buf);
    }
}

struct CapCase {
    const char* desc;
    uint16_t series_max;      // the first series' maximum length
    uint32_t device_max;      // sc_max_aggr_len
    uint16_t node_max;        // an_max_ampdu_len, 0 for none
    uint8_t rix;
    uint16_t expect;
    bool not_aggr;
};

// Calls the limit calculation alone. The rows that differ by a single byte catch a comparison made
// in the wrong direction or a bound left out.
TEST_F(AggrTest, TheByteLimitIsTheSmallestOfTheSeriesTheDeviceAndThePeer)
{
    up();
    const CapCase cases[] = {
        {"the series decides", 3000, 65535, 0, kRixMcs7, 3000, false},
        {"the device caps", 65535, 5000, 0, kRixMcs7, 5000, false},
        {"the peer caps below the device", 65535, 5000, 4000, kRixMcs7, 4000, false},
        {"a peer above the device changes nothing", 65535, 5000, 6000, kRixMcs7, 5000, false},
        {"the device one byte below the series", 5000, 4999, 0, kRixMcs7, 4999, false},
        {"the peer one byte below the device", 65535, 5000, 4999, kRixMcs7, 4999, false},
        {"the peer one byte below the series", 5000, 65535, 4999, kRixMcs7, 4999, false},
        {"a legacy rate is not aggregated", 65535, 65535, 0, kRix24M, 0, true},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.desc);
        sc->sc_max_aggr_len = c.device_max;
        an_->an_max_ampdu_len = c.node_max;
        kel_buf* bf = take(0, 0);
        bf->bf_rcs[0] = {c.rix, 4, 0, c.series_max};
        bool not_aggr = false;
        // The last row uses a legacy rate, which cannot carry an aggregate: the limit is 0 and the
        // flag is raised, so the caller can tell this from a small limit.
        EXPECT_EQ(c.expect, kel_tx_aggr_limit(sc, an_, bf, false, &not_aggr));
        EXPECT_EQ(c.not_aggr, not_aggr);
        LIST_ENTRY one;
        InitializeListHead(&one);
        InsertTailList(&one, &bf->bf_list);
        kel_txbuf_return_list(sc, &one);
    }
}

TEST_F(AggrTest, APeerAnnouncing8KbNeverGetsALargerAggregate)
{
    up();
    sc->sc_ops.set_ampdu_params(sc, an_, 8191, 8);
    // Twelve frames come to 12 * 1504 = 18,048 bytes, well over 8191, so only the peer's limit can
    // keep the aggregate down.
    for (uint16_t s = 0; s < 12; s++)
        queue(0, s, 1500);
    LIST_ENTRY out;
    InitializeListHead(&out);
    kel_buf* last = nullptr;
    form(tid(), &out, &last);
    kel_buf* first = kel_list_first(&out);
    ASSERT_NE(nullptr, first);
    EXPECT_GE(first->bf_nframes, 2u);
    EXPECT_LE(first->bf_al, 8191u);
    kel_txbuf_return_list(sc, &out);
}

struct ApLimitCase {
    const char* desc;
    uint16_t flags;
    bool burst;
    int status;
    uint32_t nframes;
};

TEST_F(AggrTest, AnAccessPointStopsAtItsByteLimitTowardDynamicSmPowerSave)
{
    up();
    // The byte limit applies only in combination: access point mode, a peer with SM power save
    // value 2, more than one stream and no burst. The rows below vary the last two.
    sc->sc_opmode = HAL_M_HOSTAP;
    sc->sc_rtsaggrlimit = 4000;
    an_->an_smps = 2;
    // Two frames take 3008 bytes and a third would make 4512, over the 4000 set above, so limited
    // aggregates stop at two. The others take all four.
    const ApLimitCase cases[] = {
        {"two streams", KEL_RC_DS, false, KEL_AGGR_8K_LIMITED, 2},
        {"three streams", KEL_RC_TS, false, KEL_AGGR_8K_LIMITED, 2},
        {"one stream", 0, false, KEL_AGGR_DONE, 4},
        {"burst aggregate", KEL_RC_DS, true, KEL_AGGR_DONE, 4},
    };
    for (const ApLimitCase& c : cases) {
        for (uint16_t s = 0; s < 4; s++)
            queue(0, s, 1500)->bf_rcs[0].flags = c.flags;
        LIST_ENTRY out;
        InitializeListHead(&out);
        kel_buf* last = nullptr;
        uint32_t prev = 0;
        EXPECT_EQ(c.status, form(tid(), &out, &last, c.burst, &prev)) << c.desc;
        EXPECT_EQ(c.nframes, kel_list_first(&out)->bf_nframes) << c.desc;
        if (c.status == KEL_AGGR_8K_LIMITED) {
            EXPECT_EQ(2u, prev) << "the frame count written back";
        }
        kel_txbuf_return_list(sc, &out);
        // The limited cases leave frames on the tid. Each is cut off and returned, so the next
        // case starts with an empty queue.
        while (kel_buf* bf = kel_list_first(&tid()->buf_q)) {
            LIST_ENTRY one;
            InitializeListHead(&one);
            kel_list_cut_to_tail(&one, &tid()->buf_q, bf);
            kel_txbuf_return_list(sc, &one);
        }
        tid()->seq_start = 0;
        tid()->baw_head = tid()->baw_tail = 0;
        std::memset(tid()->tx_buf, 0, sizeof tid()->tx_buf);
    }
}

TEST_F(AggrTest, WindowUpdateOfTheHeadSlidesOverCompletedSlotsAndRetriedFramesAreNotAddedTwice)
{
    up();
    kel_buf* b[4];
    for (uint16_t s = 0; s < 4; s++) {
        b[s] = take(0, s);
        kel_tx_baw_add(sc, tid(), b[s]);
    }
    EXPECT_EQ(4, tid()->baw_tail);
    b[3]->bf_state_flags |= KEL_BUFS_RETRIED;
    // Clears the slot of sequence 3. The add that follows must then see the retried flag and leave
    // the map alone, hence the test of bit 3.
    kel_tx_baw_update(sc, tid(), 3);
    kel_tx_baw_add(sc, tid(), b[3]);
    EXPECT_EQ(0u, tid()->tx_buf[0] & 0x8u) << "a retried frame is not marked again";
    // Sequences 1 and 2 complete while 0 is still out, so the start cannot move yet; completing 0
    // then carries it from 0 to 4 in one step.
    kel_tx_baw_update(sc, tid(), 1);
    kel_tx_baw_update(sc, tid(), 2);
    EXPECT_EQ(0, tid()->seq_start);
    kel_tx_baw_update(sc, tid(), 0);
    EXPECT_EQ(4, tid()->seq_start) << "slides over every completed slot";
    EXPECT_EQ(tid()->baw_head, tid()->baw_tail);
    for (kel_buf* bf : b) {
        LIST_ENTRY one;
        InitializeListHead(&one);
        InsertTailList(&one, &bf->bf_list);
        kel_txbuf_return_list(sc, &one);
    }
}

/* ---- scheduler ------------------------------------------------------------------------------------ */

TEST_F(AggrTest, TwoTidsOfOneCategoryTakeTurns)
{
    up();
    // A minimum depth of 1 makes each pass send a single frame, so that the order of the tids can
    // be seen.
    sc->sc_config.txq_min_depth = 1;
    for (uint16_t s = 0; s < 3; s++) {
        // Cleared flags take the frames out of block-ack handling, so they go out one by one and
        // not as an aggregate.
        queue(0, s)->bf_state_flags = 0;
        queue(3, 100 + s)->bf_state_flags = 0;
    }
    kdl_os_spin_lock(&txq_->axq_lock);
    kel_tx_queue_tid(txq_, tid(0));
    kel_tx_queue_tid(txq_, tid(3));
    os_spin_unlock(&txq_->axq_lock);
    std::vector<uint32_t> order;
    for (int pass = 0; pass < 6; pass++) {
        schedule();
        // A newly sent frame is added at the tail, so the last entry is the one this pass chose.
        kel_buf* bf = kel_list_last(&txq_->axq_q);
        ASSERT_NE(nullptr, bf);
        order.push_back(bf->bf_tidno);
        txq_->axq_depth = 0;  // as if the frame had completed
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 3, 0, 3, 0, 3}), order);
}

TEST_F(AggrTest, APausedTidAtTheHeadBlocksNobodyAndKeepsItsPlace)
{
    up();
    queue(0, 0)->bf_state_flags = 0;
    queue(3, 100)->bf_state_flags = 0;
    kdl_os_spin_lock(&txq_->axq_lock);
    kel_tx_queue_tid(txq_, tid(0));
    kel_tx_queue_tid(txq_, tid(3));
    os_spin_unlock(&txq_->axq_lock);
    // Paused only after queueing, so the scheduler really does meet a paused tid at the head of
    // its list.
    tid(0)->paused = 1;
    schedule();
    ASSERT_EQ(1u, txq_->axq_depth);
    EXPECT_EQ(3u, kel_list_last(&txq_->axq_q)->bf_tidno);
    kel_tx_ac* ac = tid(0)->ac;
    ASSERT_FALSE(IsListEmpty(&ac->tid_q));
    // Keeping its place means that the tid is served first once resumed, and needs no new
    // queueing.
    EXPECT_EQ(&tid(0)->tid_qelem, ac->tid_q.Flink) << "the paused tid is still first";
    EXPECT_EQ(1u, tid(0)->sched);
}

struct BlockedCase {
    const char* desc;
    bool edma;
    uint8_t smps;
    uint32_t depth;
};

TEST_F(AggrTest, NothingIsSentTowardDynamicSmPowerSaveAtOddDepthOrIntoAFullFifo)
{
    const BlockedCase cases[] = {{"odd depth, SM power save 2", false, 2, 1}, {"full FIFO", true, 0, 8}};
    for (const BlockedCase& c : cases) {
        SCOPED_TRACE(c.desc);
        up(c.edma);
        an_->an_smps = c.smps;
        queue(0, 0)->bf_state_flags = 0;
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_tx_queue_tid(txq_, tid(0));
        // Sets the depth by hand, so the scheduler sees a busy queue without any frames having
        // been sent.
        txq_->axq_depth = c.depth;
        kel_txq_schedule(sc, txq_);
        os_spin_unlock(&txq_->axq_lock);
        // No descriptor address was given to the hardware, so nothing went out.
        EXPECT_EQ(0u, hal_state().count("set_tx_dp"));
        EXPECT_FALSE(IsListEmpty(&tid(0)->buf_q));
        EXPECT_EQ(1u, tid(0)->sched) << "the tid stays queued";
        // The made-up depth has no frames behind it, so it is taken back before the queue is
        // drained and the device goes down.
        txq_->axq_depth = 0;
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_txq_drain_tids(sc, txq_);
        os_spin_unlock(&txq_->axq_lock);
        down();
    }
}

TEST_F(AggrTest, AQosFrameOnAnIdleQueueGoesAtOnceAndMovesTheStartingSequence)
{
    up();
    auto send_qos = [&](uint16_t seq) {
        TestFrame* f = frame(100, 0x88, 0x01);
        f->buf.tid = 0;
        kel_tx_control tc = txctl(an_, q_);
        tc.flags2 = KEL_TXCTL_F2_AMPDU;
        tc.tidno = 0;
        (void)seq;
        return send(f, &tc);
    };
    // The first frame finds the queue idle and goes straight out, raising the depth to 1.
    ASSERT_EQ(STATUS_SUCCESS, send_qos(0));
    EXPECT_EQ(1u, txq_->axq_depth);
    EXPECT_EQ(1, tid()->seq_start);
    ASSERT_EQ(STATUS_SUCCESS, send_qos(1));
    EXPECT_EQ(1u, txq_->axq_depth) << "the busy queue keeps the second on its tid";
    EXPECT_EQ(1u, count(&tid()->buf_q));
    // With no agreement the start follows each frame as it is numbered, so it reaches 2 although
    // the second frame is still waiting on its tid.
    EXPECT_EQ(2, tid()->seq_start);
}

TEST_F(AggrTest, AfterADrainNumberingRestartsAtTheWindowStart)
{
    up();
    establish();
    tid()->seq_start = 40;
    tid()->seq_next = 45;
    for (uint16_t s = 40; s < 45; s++)
        queue(0, s);
    kdl_os_spin_lock(&txq_->axq_lock);
    // The tid is offered to the queue once while paused and once after; in both cases the drain
    // must leave nothing on the queue's lists.
    tid()->paused = 1;
    kel_tx_queue_tid(txq_, tid());
    tid()->paused = 0;
    kel_tx_queue_tid(txq_, tid());
    kel_txq_drain_tids(sc, txq_);
    os_spin_unlock(&txq_->axq_lock);
    // Sequences 40 to 44 were dropped unsent, so numbering goes back from 45 to 40. Going on from
    // 45 would leave a gap that the receiver waits for.
    EXPECT_EQ(40, tid()->seq_next);
    EXPECT_EQ(5u, kel_fake::callbacks().tx_completions.size());
    EXPECT_TRUE(IsListEmpty(&txq_->axq_acq));
}

TEST_F(AggrTest, AnEstablishedTidSendsOneAggregateMarkedFirstToLast)
{
    up(true);
    establish();
    for (uint16_t s = 0; s < 5; s++)
        queue(0, s);
    kdl_os_spin_lock(&txq_->axq_lock);
    kel_tx_queue_tid(txq_, tid());
    kel_txq_schedule(sc, txq_);
    os_spin_unlock(&txq_->axq_lock);
    // The depth counts what was handed to the hardware, so five frames in one aggregate count as
    // one.
    EXPECT_EQ(1u, txq_->axq_depth);
    EXPECT_EQ(1u, txq_->axq_aggr_depth);
    auto first = hal_state().only("set_11n_aggr_first");
    ASSERT_EQ(1u, first.size());
    kel_buf* bf = kel_list_first(&txq_->axq_fifo[0]);
    // The first descriptor is the one that carries the total length of the aggregate.
    EXPECT_EQ((uintptr_t)bf->bf_desc, first[0].a);
    EXPECT_EQ(bf->bf_al, first[0].b);
    EXPECT_EQ(5u, bf->bf_nframes);
    EXPECT_TRUE(bf->bf_state_flags & KEL_BUFS_AGGR);
    EXPECT_EQ(1u, hal_state().count("set_11n_aggr_last"));
    EXPECT_EQ(5, tid()->baw_tail);
}

/* ---- completion -------------------------------------------------------------------------------------- */

// Sends one aggregate of the tid's frames on the enhanced-DMA queue.
class AggrCompleteTest : public AggrTest {
protected:
    // Queues n frames in sequence and lets the scheduler send them. Needs an established tid; with
    // enhanced DMA the result is then found in the first FIFO slot.
    void send_aggregate(uint16_t first_seq, uint16_t n)
    {
        for (uint16_t s = 0; s < n; s++) {
            kel_buf* bf = queue(0, (uint16_t)(first_seq + s));
            TestFrame* f = (TestFrame*)bf->bf_mpdu->owner;
            // Writes the sequence number into the header bytes, so that completed_seqs can read it
            // back: 10 becomes 0xA0, 0x00.
            f->bytes[22] = (uint8_t)(bf->bf_seqno << 4);
            f->bytes[23] = (uint8_t)(bf->bf_seqno >> 4);
        }
        kdl_os_spin_lock(&txq_->axq_lock);
        kel_tx_queue_tid(txq_, tid());
        kel_txq_schedule(sc, txq_);
        os_spin_unlock(&txq_->axq_lock);
    }
};

TEST_F(AggrCompleteTest, OnlyTheUnacknowledgedSubframeIsRetriedAndTheWindowStopsThere)
{
    up(true);
    establish();
    send_aggregate(0, 10);
    ASSERT_EQ(1u, txq_->axq_depth);
    tid()->paused = 1;  // the retried sub-frame stays on its tid
    // 0x3DF has bits 0 to 9 set except bit 5, so sequence 5 alone is missing.
    ring_status(0, 0x3DF);  // all but the sixth
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 6, 7, 8, 9}), completed_seqs(true));
    // A sub-frame that will be retried is not reported upward at all, neither as sent nor as
    // failed.
    EXPECT_TRUE(completed_seqs(false).empty());
    kel_buf* bf = kel_list_first(&tid()->buf_q);
    ASSERT_NE(nullptr, bf);
    EXPECT_EQ(5u, bf->bf_seqno);
    EXPECT_EQ(1u, count(&tid()->buf_q));
    EXPECT_EQ(1u, bf->bf_retries);
    EXPECT_TRUE(bf->bf_state_flags & KEL_BUFS_RETRIED);
    EXPECT_TRUE(bf->bf_mpdu->data[1] & 0x08) << "Retry bit";
    EXPECT_EQ(5, tid()->seq_start) << "the window waits at the retried frame";
}

// The hooks are plain function pointers and cannot capture anything, so what they see is gathered
// in a global, which the test clears before use.
std::vector<uint16_t> g_logged_seqs;
void log_tx_ctrl(kel_dev*, const kel_pktlog_tx_notice* n, uint32_t)
{
    const uint8_t* f = static_cast<const uint8_t*>(n->buf->bf_vdata);
    g_logged_seqs.push_back((uint16_t)((f[22] | f[23] << 8) >> 4));
}
// 0xFFFF cannot be a 12-bit sequence number, so a status record would stand out and fail the
// comparison.
void log_tx_status(kel_dev*, const kel_pktlog_tx_notice*, uint32_t) { g_logged_seqs.push_back(0xFFFF); }
const kel_pktlog_hooks kAggrLog = {.pktlog_log_tx_ctrl = log_tx_ctrl, .pktlog_log_tx_status = log_tx_status};

TEST_F(AggrCompleteTest, TheCompletionLogsATransmitControlRecordForEverySubframe)
{
    up(true);
    establish();
    send_aggregate(0, 4);
    g_logged_seqs.clear();
    // Installed only around the completion: the sending above is not logged, and later tests do
    // not find these hooks still in place.
    kel_pktlog_hook_table = &kAggrLog;
    ring_status(0, 0xF);
    kel_pktlog_hook_table = nullptr;
    EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 3}), g_logged_seqs);
}

struct BarCase {
    NTSTATUS send_bar_result;
    int32_t paused_after;
};

TEST_F(AggrCompleteTest, AnEleventhFailureDropsTheSubframeAndSendsABarWithTheNewStart)
{
    // If the BAR was sent, the tid stays paused until it completes. If sending failed, no
    // completion will come to resume the tid, so the pause must already be gone.
    const BarCase cases[] = {{0, 1}, {STATUS_UNSUCCESSFUL, 0}};
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.send_bar_result);
        up(true);
        kel_fake::callbacks().send_bar_results = {c.send_bar_result};
        establish();
        send_aggregate(0, 2);
        kel_buf* first = kel_list_first(&txq_->axq_fifo[0]);
        // The retry count is already at its limit, so the next missed acknowledgement drops the
        // frame instead of queueing it again.
        first->bf_retries = KEL_MAX_SW_RETRIES;
        ring_status(0, 0x2);  // the second acknowledged
        EXPECT_EQ((std::vector<uint32_t>{0}), completed_seqs(false));
        ASSERT_EQ(1u, kel_fake::callbacks().bars.size());
        // Sequence 0 was given up and 1 was acknowledged, so the window now starts at 2, and that
        // is the start the BAR announces.
        EXPECT_EQ(2, kel_fake::callbacks().bars[0].seq);
        EXPECT_EQ(0, kel_fake::callbacks().bars[0].tid);
        EXPECT_EQ(c.paused_after, tid()->paused);
        if (c.paused_after) {
            // The BAR frame completes: the tid resumes.
            kel_buf* barbf = take(0, 0);
            barbf->bf_txflags |= KEL_TXCTL_F_BAR;
            LIST_ENTRY one;
            InitializeListHead(&one);
            InsertTailList(&one, &barbf->bf_list);
            kel_tx_complete_resume_tid(sc, barbf, &one, 1);
            EXPECT_EQ(0, tid()->paused);
        }
        down();
        kel_fake::callbacks().tx_completions.clear();
        kel_fake::callbacks().bars.clear();
    }
}

// A frame sent alone gets an ordinary acknowledgement and no bitmap. Without the aggregate flag
// the overall result has to decide, or the frame would be counted as lost.
TEST_F(AggrCompleteTest, ALoneWindowFrameWithOkCountsAsAcknowledged)
{
    up(true);
    establish();
    kel_buf* bf = take(0, 0);
    kdl_os_spin_lock(&txq_->axq_lock);
    kel_tx_baw_add(sc, tid(), bf);
    os_spin_unlock(&txq_->axq_lock);
    LIST_ENTRY one;
    InitializeListHead(&one);
    InsertTailList(&one, &bf->bf_list);
    kel_tx_status ts{};  // no bitmap at all
    EXPECT_EQ(0u, kel_tx_num_badfrms(sc, bf, &ts, 1));
    kel_tx_complete_aggr_rifs(sc, txq_, bf, &one, &ts, 1);
    ASSERT_EQ(1u, kel_fake::callbacks().tx_completions.size());
    EXPECT_EQ(0u, kel_fake::callbacks().tx_completions[0].status.flags & KEL_TXC_FAILED);
    EXPECT_EQ(1, tid()->seq_start);
}

TEST_F(AggrCompleteTest, ASubframeSixtyFourPastTheBitmapStartIsNeverAcknowledged)
{
    up(true);
    establish();
    // Offsets from the bitmap start of 10 are 0, 63 and 64. The last has no bit in a 64-bit map,
    // and a shift by 64 that wrapped round would wrongly read bit 0.
    kel_buf* a = take(0, 10);
    kel_buf* b = take(0, 73);   // the bitmap's last bit
    kel_buf* c = take(0, 74);   // one past it
    a->bf_next = b;
    b->bf_next = c;
    a->bf_state_flags |= KEL_BUFS_AGGR;
    kel_tx_status ts{};
    ts.ts_flags = KEL_TXSTAT_BA;
    ts.ts_seqno = 10;
    ts.ts_ba_low = 0xFFFFFFFFu;
    ts.ts_ba_high = 0xFFFFFFFFu;
    // Every bit is set, so only sequence 74 counts as bad. Clearing the top bit adds 73, and a
    // failed transmission makes all three bad whatever the map says.
    EXPECT_EQ(1u, kel_tx_num_badfrms(sc, a, &ts, 1));
    ts.ts_ba_high = 0x7FFFFFFFu;
    EXPECT_EQ(2u, kel_tx_num_badfrms(sc, a, &ts, 1));
    EXPECT_EQ(3u, kel_tx_num_badfrms(sc, a, &ts, 0));
    LIST_ENTRY all;
    InitializeListHead(&all);
    for (kel_buf* x : {a, b, c}) {
        // The links made by hand are undone, so the buffers go back to the pool as separate
        // frames.
        x->bf_next = nullptr;
        InsertTailList(&all, &x->bf_list);
    }
    kel_txbuf_return_list(sc, &all);
}

struct NoBaCase {
    uint32_t opmode;
    uint32_t flags3;
    bool reset;
};

TEST_F(AggrCompleteTest, AStationThatHearsNoBlockAckAsksForAReset)
{
    // Only the first row expects a reset: an access point does not ask for one, nor does a station
    // running on several channels.
    const NoBaCase cases[] = {{HAL_M_STA, 0, true}, {HAL_M_HOSTAP, 0, false}, {HAL_M_STA, KEL_F3_MULTICHAN_RUNNING, false}};
    for (const NoBaCase& c : cases) {
        SCOPED_TRACE(c.opmode);
        up(true);
        sc->sc_opmode = c.opmode;
        sc->sc_flags3 |= c.flags3;
        establish();
        send_aggregate(0, 3);
        tid()->paused = 1;  // the retried sub-frames stay on the tid
        kel_fake::services().calls.clear();
        // The status itself is good but the block-ack flag is missing, so none of the three
        // sub-frames counts as acknowledged.
        ring_status(0, 0, false);
        EXPECT_EQ(c.reset ? 1u : 0u, kel_fake::services().count("OsRequestReset"));
        EXPECT_EQ(0u, sc->sc_reset_internal);
        EXPECT_EQ(3u, count(&tid()->buf_q)) << "every sub-frame is retried";
        // The three retried frames are still on the tid and in the window, so the node is emptied
        // before the device goes down.
        kel_tx_node_cleanup(sc, an_);
        down();
    }
}

}  // namespace
}  // namespace lmac_test
