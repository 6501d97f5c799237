// Transmit completion: the legacy holding descriptor, the enhanced-DMA
// status ring and FIFO slots, the report upward, node averages, rate
// control and the transmit-done notification.
#include <algorithm>

#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// The fixture runs frames through completion in steps: send_data queues one, complete makes the
// fake hardware finish n of them with a given status and then runs the tasklet, and done returns
// the completions the driver reported upward. Each test calls up first, because the helpers work
// on the queue and node held in the base fixture.
class CompleteTest : public TxRxTest {
protected:
    // False gives the legacy path, where frames sit on axq_q and complete drives them; true gives
    // the ring path, where tests push entries with tx_ring_push and look at axq_fifo slots.
    void up(bool edma = false) { tx_up(edma); }
    // Frames of a node wait on their tid while the queue is busy; frames
    // without one (with_node false) go to the hardware at once.
    TestFrame* send_data(uint8_t tid = 0, bool with_node = true)
    {
        TestFrame* f = frame(100);
        f->buf.tid = tid;
        kel_tx_control tc = txctl(with_node ? an_ : nullptr, q_);
        // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a
        // function returning void.
        EXPECT_EQ(STATUS_SUCCESS, send(f, &tc));
        return f;
    }
    // The defaults describe a sent frame with RSSI 30 and two long retries; ReportTest relies on
    // that 2. The queue id is that of q_, so a test completing frames on another queue must
    // overwrite it.
    kel_tx_status status(uint8_t st = 0, int8_t rssi = 30)
    {
        kel_tx_status ts{};
        ts.ts_status = st;
        ts.ts_rssi = rssi;
        ts.ts_long_retries = 2;
        ts.ts_queue_id = (uint8_t)q_;
        return ts;
    }
    void complete(int n, const kel_tx_status& ts)
    {
        // The count returned must equal n, so a test that asks for more frames than the hardware
        // holds fails here. A failure leaves this helper before the tasklet runs, but does not
        // itself end the calling test.
        ASSERT_EQ(n, kel_fake::tx_complete_frames(sc->sc_hal, (uint32_t)q_, n, ts));
        sc->sc_ops.tx_tasklet(sc);
    }
    const std::vector<kel_fake::TxCompletion>& done() { return kel_fake::callbacks().tx_completions; }
};

TEST_F(CompleteTest, TwoOneBufferFramesInOnePassFreeTheFirstAndKeepTheSecondAsTheHolder)
{
    up();
    const size_t free_at_start = free_txbufs();
    TestFrame* a = send_data(0, false);
    TestFrame* b = send_data(0, false);
    complete(2, status());
    ASSERT_EQ(2u, done().size());
    EXPECT_EQ(&a->buf, done()[0].buf);
    EXPECT_EQ(&b->buf, done()[1].buf) << "the second frame's packet is reported";
    EXPECT_EQ(1, a->unmaps);
    EXPECT_EQ(1, b->unmaps);
    // Two buffers were taken and one came back. The other stays on the queue as the holding
    // descriptor, marked stale and stripped of its packet, and axq_depth does not count it.
    EXPECT_EQ(free_at_start - 1, free_txbufs()) << "only the first buffer is free";
    kel_buf* holder = kel_list_first(&txq_->axq_q);
    ASSERT_NE(nullptr, holder);
    EXPECT_EQ(holder, kel_list_last(&txq_->axq_q));
    EXPECT_TRUE(holder->bf_status & KEL_BUF_STALE);
    EXPECT_EQ(nullptr, holder->bf_mpdu);
    EXPECT_EQ(0u, txq_->axq_depth);

    // The third frame takes a buffer while the old holder is still queued, so the two must differ.
    // When it completes, the old holder is released and it becomes the holder, leaving the free
    // count again one short.
    send_data();
    complete(1, status());
    EXPECT_EQ(free_at_start - 1, free_txbufs()) << "the old holder went back, the new frame holds";
    EXPECT_NE(holder, kel_list_first(&txq_->axq_q));
}

TEST_F(CompleteTest, AQueueWhoseOldestFrameIsInProgressIsLeftAlone)
{
    up();
    send_data();
    // No completion was given to the fake hardware, so the tasklet finds the frame unfinished and
    // must neither report it nor lower the depth.
    sc->sc_ops.tx_tasklet(sc);
    EXPECT_TRUE(done().empty());
    EXPECT_EQ(1u, txq_->axq_depth);
}

// The flags field is the whole expected report word and is compared for equality, so an extra flag
// fails the case as well as a missing one.
struct FlagCase {
    const char* desc;
    uint8_t ts_status;
    uint32_t flags;
};

class ReportTest : public CompleteTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ReportTest, FailureAndExcessiveRetriesReachTheReport)
{
    const FlagCase& c = GetParam();
    up();
    send_data();
    complete(1, status(c.ts_status));
    ASSERT_EQ(1u, done().size());
    EXPECT_EQ(c.flags, done()[0].status.flags) << c.desc;
    EXPECT_EQ(2u, done()[0].status.retries) << "the long retries";
    EXPECT_EQ((c.ts_status & KEL_TXERR_XRETRY) ? 1u : 0u, sc->sc_stats.ast_tx_xretries) << "counted once per frame";
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReportTest,
                         ::testing::Values(FlagCase{"sent", 0, 0}, FlagCase{"filtered", KEL_TXERR_FILT, KEL_TXC_FAILED},
                                           FlagCase{"excessive retries", KEL_TXERR_XRETRY,
                                                    KEL_TXC_FAILED | KEL_TXC_XRETRY}));

TEST_F(CompleteTest, TransmitDoneNotificationComesOnlyWithTheQueuesEmpty)
{
    up();
    send_data();
    send_data();
    complete(1, status());
    EXPECT_TRUE(kel_fake::callbacks().tx_done_notifies.empty()) << "a frame is still queued";
    complete(1, status());
    // Comparing the whole vector also checks the count: both completions together gave exactly one
    // notification.
    EXPECT_EQ((std::vector<uint16_t>{0}), kel_fake::callbacks().tx_done_notifies);
}

// The average is kept at 128 times the sample. A first sample of 30 gives 30 * 128 = 3840. Later
// ones weigh one eighth: 20 after 3840 gives (2560 + 7 * 3840) >> 3 = 3680. The limit is
// inclusive, so -20 still counts and gives 3040, while -21 leaves the average as it was.
TEST(RssiAverage, FirstValidSampleReplacesNoValueAndSamplesBelowMinus20AreIgnored)
{
    struct {
        int32_t avg;
        int32_t sample;
        int32_t expect;
    } cases[] = {{KEL_RSSI_NONE, -21, KEL_RSSI_NONE}, {KEL_RSSI_NONE, 30, 3840}, {3840, 20, 3680},
                 {3840, -20, (-2560 + 7 * 3840) >> 3}, {3840, -21, 3840}};
    for (const auto& c : cases) {
        // The average is updated in place, so a copy keeps the starting value for the failure
        // message.
        int32_t avg = c.avg;
        kel_rssi_average(&avg, c.sample);
        EXPECT_EQ(c.expect, avg) << "average " << c.avg << " sample " << c.sample;
    }
}

TEST_F(CompleteTest, AcknowledgementRssiFeedsTheNodeAverageAndTheStatisticsRecord)
{
    up();
    send_data();
    complete(1, status(0, -21));
    EXPECT_EQ(KEL_RSSI_NONE, an_->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_COMBINED]) << "-21 is ignored";
    send_data();
    complete(1, status(0, 30));
    // The ignored -21 left no average behind, so 30 is taken whole as 30 * 128 instead of being
    // blended in.
    EXPECT_EQ(3840, an_->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_COMBINED]);
    const auto& stats = kel_fake::callbacks().tx_stats;
    // A record is made for both frames, even the one whose RSSI the average ignored, so index 1 is
    // the second frame.
    ASSERT_EQ(2u, stats.size());
    EXPECT_EQ(30u, stats[1][0]);
    EXPECT_EQ(1u, stats[1][10]) << "per-chain values valid on an 802.11n device";
}

struct RateCase {
    const char* desc;
    uint8_t ts_status;
    uint8_t node_flags;
    uint32_t desc_flags;
    bool fed;
};

// The rate-log hook: what rate control learnt from.
std::vector<kel_rate_log_record> g_rate_updates;
// Stores a copy of the record, so the test can inspect it after the hook has returned.
void log_update(kel_dev*, const kel_rate_log_record* rec, uint32_t) { g_rate_updates.push_back(*rec); }
const kel_pktlog_rate_hooks kRateLog = {nullptr, log_update};

TEST_F(CompleteTest, RateControlLearnsFromAcknowledgedDataOfAwakeNodes)
{
    const RateCase cases[] = {
        {"sent", 0, 0, 0, true},
        {"failed", KEL_TXERR_XRETRY, 0, 0, true},
        {"filtered", KEL_TXERR_FILT, 0, 0, false},
        {"node asleep", 0, KEL_NODE_PWRSAVE, 0, false},
        {"node cleaned up", 0, KEL_NODE_CLEAN, 0, false},
        {"no acknowledgement expected", 0, 0, KEL_TXDESC_NOACK, false},
    };
    up();
    kel_rate_node* rn = rate_node(an_);
    kel_pktlog_rate_hook_table = &kRateLog;
    for (const RateCase& c : cases) {
        g_rate_updates.clear();
        // Clears the flag left by the previous case; otherwise the sleeping state would carry over
        // into the cases after it.
        an_->an_flags = 0;
        TestFrame* f = frame(100);
        f->buf.tid = 5;
        kel_tx_control tc = txctl(an_, q_);
        tc.desc_flags = c.desc_flags;
        ASSERT_EQ(STATUS_SUCCESS, send(f, &tc));
        // Set only once the frame has been sent, so the case shows how completion treats the flag,
        // not how sending does.
        an_->an_flags = c.node_flags;
        complete(1, status(c.ts_status));
        ASSERT_EQ(c.fed ? 1u : 0u, g_rate_updates.size()) << c.desc;
        if (c.fed) {
            EXPECT_EQ(rn, g_rate_updates[0].node);
            EXPECT_EQ(2u, g_rate_updates[0].log_byte) << "tid 5 is video";
            // A failed frame still teaches rate control: kind is 1 for the excessive-retries case
            // and 0 for the sent one.
            EXPECT_EQ(c.ts_status ? 1u : 0u, g_rate_updates[0].kind);
        }
    }
    kel_pktlog_rate_hook_table = nullptr;
}

TEST_F(CompleteTest, RateControlSeesTheQueueRetryLimitAsTheShortRetryLimit)
{
    up();
    kel_rate_node* rn = rate_node(an_);
    send_data();
    kel_tx_status ts = status();
    // Reaching the limit of 10 counts as a run of one short-retry failure; 9 in the next frame is
    // below it and sets the run back to 0.
    ts.ts_short_retries = 10;  // the queue's first retry limit
    complete(1, ts);
    EXPECT_EQ(1u, rn->rn_short_retry_run);
    send_data();
    ts.ts_short_retries = 9;
    complete(1, ts);
    EXPECT_EQ(0u, rn->rn_short_retry_run);
}

/* ---- enhanced DMA -------------------------------------------------------------------------------- */

TEST_F(CompleteTest, ContentAfterBeaconSlotOfThreeFramesNeedsThreeRingEntries)
{
    up(true);
    kel_dev_vap* avp = vap(0);
    kel_buf beacon{};
    avp->av_bcbuf = &beacon;
    for (int i = 0; i < 3; i++) {
        kel_tx_control tc = txctl(an_, q_, KEL_TXCTL_F_DATA | KEL_TXCTL_F_GROUP);
        // This flag puts the frames on the vap's av_mcastq, from where the single kel_tx_txqaddbuf
        // call below moves all three into one FIFO slot.
        tc.flags2 = KEL_TXCTL_F2_MCASTQ;
        ASSERT_EQ(STATUS_SUCCESS, send(frame(100, 0x08, 0x02), &tc));
    }
    kel_txq* cabq = sc->sc_cabq;
    // kel_tx_txqaddbuf is called with the queue's lock held.
    kdl_os_spin_lock(&cabq->axq_lock);
    ASSERT_EQ(STATUS_SUCCESS, kel_tx_txqaddbuf(sc, cabq, &avp->av_mcastq.axq_q));
    os_spin_unlock(&cabq->axq_lock);
    ASSERT_EQ(1u, cabq->axq_depth) << "one FIFO slot";
    kel_tx_status ts = status();
    // status() names q_, but these frames are on the content-after-beacon queue.
    ts.ts_queue_id = (uint8_t)cabq->axq_qnum;
    for (int i = 1; i <= 3; i++) {
        kel_fake::tx_ring_push(sc->sc_hal, 0, ts);
        sc->sc_ops.tx_tasklet(sc);
        EXPECT_EQ((size_t)i, done().size());
        // Here axq_depth counts slots, not frames. Entries 1 and 2 each report a frame but leave
        // the head at 0 and the depth at 1; entry 3 empties the slot, so the head moves to 1 and
        // the depth drops to 0.
        EXPECT_EQ(i < 3 ? 0u : 1u, cabq->axq_headindex) << "after ring entry " << i;
        EXPECT_EQ(i < 3 ? 1u : 0u, cabq->axq_depth);
    }
    // av_bcbuf points at the local beacon, which ends with this function, so the device must no
    // longer reach the vap.
    sc->sc_vaps[0] = nullptr;
}

TEST_F(CompleteTest, ABadRingEntryEndsThePassAndTheRestWaitsForTheNextInterrupt)
{
    up(true);
    send_data();
    // The nonzero second argument makes this entry bad. The first tasklet run uses it up and
    // stops, leaving the good entry behind it for the second run.
    kel_fake::tx_ring_push(sc->sc_hal, 3, status());
    kel_fake::tx_ring_push(sc->sc_hal, 0, status());
    sc->sc_ops.tx_tasklet(sc);
    EXPECT_TRUE(done().empty());
    sc->sc_ops.tx_tasklet(sc);
    EXPECT_EQ(1u, done().size());
    EXPECT_EQ(0u, txq_->axq_depth);
    EXPECT_EQ(1u, txq_->axq_headindex);
    EXPECT_EQ((std::vector<uint16_t>{0}), kel_fake::callbacks().tx_done_notifies);
}

TEST_F(CompleteTest, AStatusForAnEmptySlotEndsTheTaskletWithoutANotification)
{
    up(true);
    kel_fake::tx_ring_push(sc->sc_hal, 0, status());
    sc->sc_ops.tx_tasklet(sc);
    EXPECT_TRUE(done().empty());
    EXPECT_TRUE(kel_fake::callbacks().tx_done_notifies.empty());
    // Leaving early must still bring the in-use count back to zero.
    EXPECT_EQ(0, sc->sc_tx_inuse);
}

TEST_F(CompleteTest, AnEnhancedDmaSlotIsPassedOnlyOnceEmpty)
{
    up(true);
    // Without a node both frames go out at once, each into a slot of its own, 0 and 1.
    send_data(0, false);
    send_data(0, false);
    kel_buf* a = kel_list_first(&txq_->axq_fifo[0]);
    // Two frames in one slot of a data queue: not what the queues expect.
    kel_list_splice_tail(&txq_->axq_fifo[0], &txq_->axq_fifo[1]);
    // With slot 1 emptied by the splice, the tail and depth are set back to describe a single slot
    // in use.
    txq_->axq_tailindex = 1;
    txq_->axq_depth = 1;
    ASSERT_EQ(a, kel_list_first(&txq_->axq_fifo[0]));
    kel_fake::tx_ring_push(sc->sc_hal, 0, status());
    sc->sc_ops.tx_tasklet(sc);
    EXPECT_TRUE(kel_fake::services().asserted("txq_move err"));
    EXPECT_EQ(0u, txq_->axq_headindex) << "the slot still holds a frame";
    EXPECT_EQ(1u, txq_->axq_depth);
    // The second status takes the remaining frame, and only now does the head pass the slot.
    kel_fake::tx_ring_push(sc->sc_hal, 0, status());
    sc->sc_ops.tx_tasklet(sc);
    EXPECT_EQ(1u, txq_->axq_headindex);
    EXPECT_EQ(0u, txq_->axq_depth);
    EXPECT_EQ(2u, done().size());
}

TEST_F(CompleteTest, PacketLogHooksSeeEveryBufferAndEachFrameOnce)
{
    static std::vector<kel_buf*> bufs;
    // The hook lambdas capture nothing, so they can reach these two only because they are static.
    // Static values outlive a run of the test, hence the reset below.
    static int frames;
    bufs.clear();
    frames = 0;
    kel_pktlog_hooks hooks;
    hooks.pktlog_log_tx_ctrl = [](kel_dev*, const kel_pktlog_tx_notice* n, uint32_t) {
        bufs.push_back(const_cast<kel_buf*>(n->buf));
    };
    hooks.pktlog_log_tx_status = [](kel_dev*, const kel_pktlog_tx_notice*, uint32_t) { frames++; };
    up();
    kel_pktlog_hook_table = &hooks;
    TestFrame* f = frame(400, 0x08, 0x01, 6);  // two buffers
    kel_tx_control tc = txctl(an_, q_);
    ASSERT_EQ(STATUS_SUCCESS, send(f, &tc));
    // Both buffers are noted before completion, which releases the first and keeps the last as the
    // holder.
    kel_buf* first = kel_list_first(&txq_->axq_q);
    kel_buf* last = kel_list_last(&txq_->axq_q);
    complete(1, status());
    // The hooks object is local to this test, so the global pointer must not outlive it.
    kel_pktlog_hook_table = nullptr;
    EXPECT_EQ(1, frames);
    ASSERT_EQ(2u, bufs.size());
    EXPECT_NE(bufs.end(), std::find(bufs.begin(), bufs.end(), first));
    EXPECT_NE(bufs.end(), std::find(bufs.begin(), bufs.end(), last)) << "also the buffer the queue still holds";
}

TEST_F(CompleteTest, ANodelessEnhancedDmaFrameCompletesAsFailed)
{
    up(true);
    TestFrame* f = frame(100);
    kel_tx_control tc = txctl(nullptr, q_, KEL_TXCTL_F_DATA | KEL_TXCTL_F_FIXED_RATE);
    ASSERT_EQ(STATUS_SUCCESS, send(f, &tc));
    kel_fake::tx_ring_push(sc->sc_hal, 0, status());
    const size_t free_before = free_txbufs();
    sc->sc_ops.tx_tasklet(sc);
    ASSERT_EQ(1u, done().size());
    // The status pushed says the frame was sent; the failure flag comes from the missing node
    // alone.
    EXPECT_EQ(KEL_TXC_FAILED, done()[0].status.flags);
    // The enhanced path keeps no holding descriptor, so the frame's only buffer is free straight
    // away.
    EXPECT_EQ(free_before + 1, free_txbufs());
}

}  // namespace
}  // namespace lmac_test
