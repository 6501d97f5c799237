// The transmit path: segments into linked buffers and descriptors,
// sequence numbers, interrupt mitigation, the vap multicast queue, nodes
// being cleaned up, the enhanced-DMA FIFO limit and frames during a reset.
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// Sends frames through the fixture's device and reads the outcome from three places: the software
// queue, the recorded hardware calls and the completions. A test calls up() first, because an_, q_
// and txq_ are set there.
class TxTest : public TxRxTest {
protected:
    // The recorded calls are dropped after the bring-up, so the counts and descriptor lists in a
    // test cover its own frames only.
    void up(bool edma = false)
    {
        tx_up(edma);
        hal_state().calls.clear();
    }
    kel_tx_control data_ctl() { return txctl(an_, q_); }
    // Hides the fixture's send_data() without arguments; this one takes a prepared frame and
    // leaves the status to the caller.
    NTSTATUS send_data(TestFrame* f)
    {
        kel_tx_control tc = data_ctl();
        return send(f, &tc);
    }
    // Without a node nothing waits on a tid: every frame goes to the queue.
    NTSTATUS send_nodeless(TestFrame* f)
    {
        kel_tx_control tc = txctl(nullptr, q_);
        return send(f, &tc);
    }
    // Gathers one entry per descriptor call since up(), oldest first. back() is therefore the
    // newest descriptor, and an index matches the order of sending while each frame takes one
    // buffer.
    std::vector<uint64_t> desc_flags()
    {
        std::vector<uint64_t> out;
        for (const kel_fake::HalCall& c : hal_state().only("set_11n_tx_desc"))
            out.push_back(c.b);
        return out;
    }
};

struct SegCase {
    uint32_t segs;
    uint32_t bufs;
};

class SegmentTest : public TxTest, public ::testing::WithParamInterface<SegCase> {};

// Traced for five segments: 400 bytes split into five of 80, four go into the first buffer and one
// into the second, and the free list shrinks by two.
TEST_P(SegmentTest, SegmentsFillBuffersOfFourAndOnlyTheFinalOneIsLastSegment)
{
    const SegCase& c = GetParam();
    up();
    const size_t free_before = free_txbufs();
    ASSERT_EQ(STATUS_SUCCESS, send_data(frame(400, 0x08, 0x01, c.segs)));
    EXPECT_EQ(free_before - c.bufs, free_txbufs());
    auto fills = hal_state().only("fill_tx_desc");
    ASSERT_EQ(c.bufs, fills.size());
    for (uint32_t i = 0; i < c.bufs; i++) {
        // Bit 0 marks the first buffer and bit 1 the last, so a frame that fits one buffer expects
        // 3 and a pair expects 1, then 2.
        const uint64_t expect = (i == 0 ? 1 : 0) | (i + 1 == c.bufs ? 2 : 0);
        EXPECT_EQ(expect, fills[i].b) << "buffer " << i << ": first/last segment";
        EXPECT_EQ(fills[0].a, fills[i].c) << "every descriptor names the frame's first";
    }
    kel_buf* first = kel_list_first(&txq_->axq_q);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(kel_list_last(&txq_->axq_q), first->bf_lastfrm);
    EXPECT_EQ(first->bf_lastfrm, first->bf_lastbf);
    if (c.bufs == 2) {
        kel_buf* second = kel_list_next(&txq_->axq_q, first);
        EXPECT_EQ(second->bf_daddr, ((uint32_t*)first->bf_desc)[kel_fake::kTxdLink]) << "linked in memory";
        // bf_avail counts the segment slots still free out of four: with five segments the second
        // buffer has 3 left, 4 - 3 = 1 = 5 - 4; with eight it has none left.
        EXPECT_EQ(c.segs - 4, 4u - second->bf_avail) << "the rest of the segments";
    }
    // The depth counts the frame once, however many buffers it takes.
    EXPECT_EQ(1u, txq_->axq_depth);
}

INSTANTIATE_TEST_SUITE_P(Counts, SegmentTest, ::testing::Values(SegCase{4, 1}, SegCase{5, 2}, SegCase{8, 2}));

TEST_F(TxTest, SequenceNumberWrapsAndAMappingFailureGivesItBack)
{
    up();
    sc->sc_flags |= KEL_F_TX_AGGR;
    // Sequence numbers have 12 bits, so 4095 is the highest and the next one is 0.
    an_->an_tx_tid[0].seq_next = 4095;
    TestFrame* f = frame(100);
    f->buf.tid = 0;
    kel_tx_control tc = data_ctl();
    tc.flags2 = KEL_TXCTL_F2_AMPDU;
    ASSERT_EQ(STATUS_SUCCESS, send(f, &tc));
    EXPECT_EQ(0, an_->an_tx_tid[0].seq_next);
    EXPECT_EQ(4095, tc.seqno);
    // The sequence control field holds the number above four fragment bits, low byte first: 4095
    // shifted left by 4 is 0xFFF0, stored as F0 and then FF.
    EXPECT_EQ(0xF0, f->bytes[22]);
    EXPECT_EQ(0xFF, f->bytes[23]);
    EXPECT_EQ(1, f->post_tx) << "once, after the number was written";

    an_->an_tx_tid[0].seq_next = 4095;
    TestFrame* g = frame(100);
    // The mapping callback fails before the descriptors are started. Giving the number back must
    // undo the wrap as well, from 0 to 4095, or the receiver would see a gap.
    g->map_fails = true;
    kel_tx_control tc2 = data_ctl();
    tc2.flags2 = KEL_TXCTL_F2_AMPDU;
    EXPECT_NE(STATUS_SUCCESS, send(g, &tc2));
    EXPECT_EQ(4095, an_->an_tx_tid[0].seq_next) << "given back";
}

TEST_F(TxTest, EveryFifthFrameOfAQueueAsksForAnInterruptAndUapsdFramesDoNotCount)
{
    up();
    sc->sc_txintrperiod = 5;
    // Frames 0 to 3 count as one to four, frame 4 is U-APSD and is passed over, and frame 5 is the
    // fifth to count.
    for (int i = 0; i < 6; i++) {
        kel_tx_control tc = data_ctl();
        if (i == 4)
            tc.flags2 = KEL_TXCTL_F2_UAPSD;
        ASSERT_EQ(STATUS_SUCCESS, send(frame(100), &tc));
    }
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(STATUS_SUCCESS, send_data(frame(100)));
    std::vector<uint64_t> flags = desc_flags();
    // Six frames from the first loop and four from the second, each in one buffer, give ten
    // descriptors, so the indexes below are frame numbers.
    ASSERT_EQ(10u, flags.size());
    std::vector<size_t> asking;
    for (size_t i = 0; i < flags.size(); i++)
        if (flags[i] & KEL_TXDESC_INTREQ)
            asking.push_back(i);
    EXPECT_EQ((std::vector<size_t>{5}), asking) << "the fifth counted frame, the U-APSD one skipped";
    EXPECT_EQ(4u, txq_->axq_intrcnt) << "the count restarted after it";
    ASSERT_EQ(STATUS_SUCCESS, send_data(frame(100)));
    EXPECT_TRUE(desc_flags().back() & KEL_TXDESC_INTREQ) << "and the tenth counted frame asks again";
}

struct ClearDestCase {
    const char* desc;
    bool swr;           // the node retries in software
    bool queue_flag;    // the queue asks the next data frame to clear the destination mask
    bool uapsd;
    bool data;
    bool clears;        // the frame's descriptor clears the mask
    bool flag_after;
};

// Without software retry every frame clears the mask and the queue's flag is left alone. With it,
// a frame clears the mask only when the flag is set; a data frame uses the flag up, while a
// management frame benefits from it and leaves it for the next data frame.
TEST_F(TxTest, UnderSoftwareRetryOnlyTheQueuesFlagClearsTheDestinationMask)
{
    const ClearDestCase cases[] = {
        {"no software retry", false, false, false, true, true, false},
        {"no software retry, flag kept", false, true, false, true, true, true},
        {"software retry, no flag", true, false, false, true, false, false},
        {"software retry, flag taken by data", true, true, false, true, true, false},
        {"software retry, flag taken by U-APSD data", true, true, true, true, true, false},
        {"software retry, flag left by management", true, true, false, false, true, true},
    };
    up();
    for (const ClearDestCase& c : cases) {
        SCOPED_TRACE(c.desc);
        an_->an_swrenabled = c.swr ? 1 : 0;
        // Assigns the whole flag word, so nothing an earlier row left on the queue carries over
        // into this one.
        txq_->axq_flags = c.queue_flag ? KEL_TXQ_F_CLEARDEST : 0;
        kel_tx_control tc = data_ctl();
        if (c.uapsd)
            tc.flags2 = KEL_TXCTL_F2_UAPSD;
        // What makes this row a management frame is the missing control flag; the header bytes are
        // the same in every row.
        if (!c.data)
            tc.flags &= ~KEL_TXCTL_F_DATA;
        ASSERT_EQ(STATUS_SUCCESS, send(frame(100), &tc));
        ASSERT_FALSE(desc_flags().empty());
        EXPECT_EQ(c.clears, (desc_flags().back() & KEL_TXDESC_CLRDMASK) != 0);
        EXPECT_EQ(c.flag_after, (txq_->axq_flags & KEL_TXQ_F_CLEARDEST) != 0);
    }
}

TEST_F(TxTest, GroupFrameJoinsANonEmptyMulticastQueueAndTheFrameBeforeItGetsMoreData)
{
    up();
    kel_dev_vap* avp = vap(0);
    // The beacon buffer lives on this test's stack, while TearDown runs after the test body has
    // returned. That is why the vap is taken out of sc_vaps at the end: the device must not reach
    // the buffer through it later.
    kel_buf beacon{};
    avp->av_bcbuf = &beacon;
    TestFrame* first = frame(100, 0x08, 0x02);
    TestFrame* second = frame(100, 0x08, 0x02);
    kel_tx_control tc = txctl(an_, q_, KEL_TXCTL_F_DATA | KEL_TXCTL_F_GROUP);
    tc.mcast_rate = 24000;
    tc.flags2 = KEL_TXCTL_F2_MCASTQ;
    ASSERT_EQ(STATUS_SUCCESS, send(first, &tc));
    // Only the first frame is flagged for the multicast queue. The second has to follow it there,
    // since on the data queue it could overtake the frame that is still waiting.
    kel_tx_control tc2 = txctl(an_, q_, KEL_TXCTL_F_DATA | KEL_TXCTL_F_GROUP);
    tc2.mcast_rate = 24000;
    ASSERT_EQ(STATUS_SUCCESS, send(second, &tc2)) << "no multicast-queue flag, but the queue holds frames";
    EXPECT_EQ(2u, avp->av_mcastq.axq_depth);
    EXPECT_EQ(0u, txq_->axq_depth) << "nothing on the data queue";
    // The more-data bit is bit 5 of the second frame control byte. It is set on the earlier frame
    // once another one joins behind it, so the last frame of the queue goes without.
    EXPECT_TRUE(first->bytes[1] & 0x20) << "more data";
    EXPECT_FALSE(second->bytes[1] & 0x20);
    kel_buf* a = kel_list_first(&avp->av_mcastq.axq_q);
    kel_buf* b = kel_list_last(&avp->av_mcastq.axq_q);
    EXPECT_EQ(b->bf_daddr, ((uint32_t*)a->bf_desc)[kel_fake::kTxdLink]) << "chained in memory";
    // The buffers wait on the vap's own queue but already carry the number of the hardware queue
    // that will send them.
    EXPECT_EQ(sc->sc_cabq->axq_qnum, a->bf_qnum);
    ASSERT_FALSE(hal_state().scenarios.empty());
    EXPECT_EQ(0x09u, hal_state().scenarios.back().series[0].rate) << "the multicast rate, one try";
    EXPECT_EQ(1u, hal_state().scenarios.back().series[0].tries);

    // A stopping vap refuses the frame with an error status instead of a completion, and both its
    // buffers and its use count must be returned.
    avp->av_stopping = 1;
    const size_t free_before = free_txbufs();
    kel_tx_control tc3 = tc2;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, send(frame(100, 0x08, 0x02), &tc3));
    EXPECT_EQ(free_before, free_txbufs()) << "its buffers went back";
    EXPECT_EQ(0, avp->av_beacon_cabq_use_count);
    sc->sc_vaps[0] = nullptr;
}

struct CleanCase {
    uint32_t flags2;
    NTSTATUS expect;
};

TEST_F(TxTest, NodeBeingCleanedUpRefusesFramesNotFlaggedToPass)
{
    up();
    an_->an_flags = KEL_NODE_CLEAN;
    const CleanCase cases[] = {{0, STATUS_UNSUCCESSFUL}, {KEL_TXCTL_F2_PASS_CLEANUP, STATUS_SUCCESS}};
    for (const CleanCase& c : cases) {
        kel_tx_control tc = data_ctl();
        tc.flags2 = c.flags2;
        EXPECT_EQ(c.expect, send(frame(100), &tc)) << "flags2 0x" << std::hex << c.flags2;
        // The count must be back at zero whether the frame was refused or accepted; a leftover
        // would make the node look busy for good.
        EXPECT_EQ(0, an_->an_active_tx_cnt);
    }
}

TEST_F(TxTest, TheNinthEnhancedDmaChainIsRefusedAndCompletedAsFailed)
{
    up(true);
    // All nine sends report success, the refused one included: its failure arrives as a completion
    // and not as the return status.
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(STATUS_SUCCESS, send_nodeless(frame(100)));
    EXPECT_EQ(8u, txq_->axq_depth);
    EXPECT_EQ(8u, hal_state().count("set_tx_dp"));
    EXPECT_FALSE(hal_state().fifo_overflow);
    EXPECT_FALSE(kel_fake::services().asserted("txq_concat err")) << "refused for the depth, before any slot";
    const auto& done = kel_fake::callbacks().tx_completions;
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(KEL_TXC_FAILED, done[0].status.flags);
}

TEST_F(TxTest, AnOccupiedFifoSlotIsNeverFilledAgain)
{
    up(true);
    ASSERT_EQ(STATUS_SUCCESS, send_nodeless(frame(100)));
    // The depth is only 1 here, far below the limit of eight, so the depth check lets the frame
    // through and the check of the slot itself has to stop it.
    txq_->axq_tailindex = 0;  // pointing at the slot the chip still owns
    ASSERT_EQ(STATUS_SUCCESS, send_nodeless(frame(100)));
    EXPECT_TRUE(kel_fake::services().asserted("txq_concat err"));
    EXPECT_EQ(1u, hal_state().count("set_tx_dp"));
    EXPECT_EQ(1u, txq_->axq_depth);
    EXPECT_EQ(1u, kel_fake::callbacks().tx_completions.size()) << "the refused frame completes as failed";
}

TEST_F(TxTest, DuringAResetFramesAreParkedWhenTheResetAsksElseFailed)
{
    up();
    // With sc_hold_reset set, sc_reset_queue decides what happens to a new frame: 1 parks it on
    // the held list of its queue, 0 completes it at once as failed. Neither way reaches the
    // hardware.
    sc->sc_hold_reset = 1;
    sc->sc_reset_queue = 1;
    ASSERT_EQ(STATUS_SUCCESS, send_data(frame(100)));
    EXPECT_FALSE(IsListEmpty(&sc->sc_txq_held[q_].list));
    EXPECT_EQ(0u, hal_state().count("set_tx_dp"));
    sc->sc_reset_queue = 0;
    ASSERT_EQ(STATUS_SUCCESS, send_data(frame(100)));
    ASSERT_EQ(1u, kel_fake::callbacks().tx_completions.size());
    EXPECT_EQ(KEL_TXC_FAILED, kel_fake::callbacks().tx_completions[0].status.flags);
    EXPECT_EQ(0, sc->sc_txaddbuf_cnt);
    sc->sc_hold_reset = 0;
    // The parked frame is on the held list and on no transmit queue, so its buffers are handed
    // back to the pool here.
    kel_txbuf_return_list(sc, &sc->sc_txq_held[q_].list);
}

// A management frame of a node waits on its non-QoS tid behind a busy
// best-effort queue (the queue the protocol layer sends it on), a voice frame
// of the same node on its tid behind a busy voice queue: each queue's next
// pass sends its own frame. The non-QoS tid is best effort's: with voice's
// category the management frame queued the voice record on the best-effort
// queue, the voice queue's pass found nothing, and the voice frame waited for
// the best-effort queue to send it there.
TEST_F(TxTest, ManagementAndVoiceFramesOfOneNodeWaitEachOnItsOwnQueue)
{
    up();
    // Prepares the node's transmit state for scheduling and is paired with kel_tx_node_free at the
    // end of the test.
    kel_tx_node_init(sc, an_);
    const int32_t be = sc->sc_haltype2q[1], vo = sc->sc_haltype2q[3];   // background numbered first
    kel_txq* be_q = &sc->sc_txq[be];
    kel_txq* vo_q = &sc->sc_txq[vo];
    // One frame without a node on each queue makes both busy at a depth of 1, so the node's frames
    // stay on their tids until a pass is run.
    for (int32_t q : {be, vo}) {
        kel_tx_control busy = txctl(nullptr, q);
        ASSERT_EQ(STATUS_SUCCESS, send(frame(100), &busy));
    }
    TestFrame* mgmt = frame(30, 0xC0, 0x00);
    kel_tx_control mc = txctl(an_, be, 0);
    ASSERT_EQ(STATUS_SUCCESS, send(mgmt, &mc));
    TestFrame* voice = frame(100, 0x88, 0x01);
    voice->buf.tid = 6;
    kel_tx_control vc = txctl(an_, vo);
    ASSERT_EQ(STATUS_SUCCESS, send(voice, &vc));
    // send() copies the control back, so tidno here is the tid that the transmit path chose.
    ASSERT_EQ(KEL_NUM_TIDS - 1, (uint32_t)mc.tidno);
    ASSERT_EQ(6u, (uint32_t)vc.tidno);
    ASSERT_EQ(1u, be_q->axq_depth) << "the management frame waits on its tid";
    ASSERT_EQ(1u, vo_q->axq_depth) << "the voice frame waits on its tid";

    // Voice is served first: had its frame been filed under the best-effort queue, this pass would
    // find nothing and the depth would stay at 1. kel_txq_schedule is called with the queue's lock
    // held.
    for (kel_txq* txq : {vo_q, be_q}) {
        kdl_os_spin_lock(&txq->axq_lock);
        kel_txq_schedule(sc, txq);
        os_spin_unlock(&txq->axq_lock);
    }
    ASSERT_EQ(2u, vo_q->axq_depth) << "the voice queue's pass sent the voice frame";
    EXPECT_EQ(&voice->buf, kel_list_last(&vo_q->axq_q)->bf_mpdu);
    ASSERT_EQ(2u, be_q->axq_depth);
    EXPECT_EQ(&mgmt->buf, kel_list_last(&be_q->axq_q)->bf_mpdu);
    EXPECT_TRUE(IsListEmpty(&be_q->axq_acq));
    EXPECT_TRUE(IsListEmpty(&vo_q->axq_acq));
    kel_tx_node_free(sc, an_);
}

TEST_F(TxTest, FixedRateFramesGetTheirTriesAndADurationFromTheAckTime)
{
    up();
    struct {
        uint32_t wflags;
        uint32_t eapol;
        uint8_t tries;
    } cases[] = {{0, 0, 4}, {0x2, 0, 7}, {0x40, 1, 13}};
    // Seven differs from the other two results, 4 and 13, so a match shows that the configured
    // value was used.
    sc->sc_config.data_tries = 7;
    for (const auto& c : cases) {
        TestFrame* f = frame(100, 0x00, 0x00);  // management
        f->buf.flags = c.wflags;
        kel_tx_control tc = txctl(an_, q_, KEL_TXCTL_F_FIXED_RATE);
        // The rate is given in units of 500 kbit/s: 0x30 is 48, which is 24 Mbit/s and matches the
        // dot11_rate of that table entry.
        tc.fixed_rate = 0x30;  // 24 Mbit/s
        ASSERT_EQ(STATUS_SUCCESS, send(f, &tc));
        EXPECT_EQ(c.tries, tc.rates[0].tries) << "wbuf flags 0x" << std::hex << c.wflags;
        EXPECT_EQ(kRix24M, tc.rates[0].rix);
        EXPECT_EQ(c.eapol, tc.eapol);
        // Byte 2 is the low byte of the header's duration field, and 44 is the acknowledgement
        // time of the fixture's 24 Mbit/s entry.
        EXPECT_EQ(44, f->bytes[2]) << "the acknowledgement time of 24 Mbit/s";
    }
}

TEST_F(TxTest, NullDataDoesNotMoveTheTrafficLed)
{
    up();
    kel_led_start_control(&sc->sc_led_control, 1);
    kel_led_state_transition_locked(&sc->sc_led_control, KEL_LED_RUN);  // traffic counts while associated
    // The first byte 0x48 is a data frame of the null subtype. Had it counted, the total after the
    // second frame would be 220 instead of 120.
    ASSERT_EQ(STATUS_SUCCESS, send_data(frame(100, 0x48, 0x01)));
    EXPECT_EQ(0, sc->sc_led_control.traffic_bytes);
    ASSERT_EQ(STATUS_SUCCESS, send_data(frame(120, 0x08, 0x01)));
    EXPECT_EQ(120, sc->sc_led_control.traffic_bytes);
}

}  // namespace
}  // namespace lmac_test
