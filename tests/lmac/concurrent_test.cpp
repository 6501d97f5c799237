// A transmit queue driven from a PASSIVE thread, a timer's deferred routine
// and an interrupt's deferred routine at once: the thread and the timer send
// frames of one node and tid (each taking the tid's next sequence number
// and a place on the queue), while the interrupt's routine has the chip
// complete what it holds and runs the completion. The stress mode
// interleaves them on two processors (the queue and the tid are marked),
// ThreadSanitizer reports what the queue's lock does not order. Also the
// queue's category list while temporary nodes come and go: each is freed
// from its one frame's completion while the others send.
#include <functional>
#include <memory>
#include <set>

#include "platform/shared_field.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/lmac/txrx_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

constexpr int kRounds = 30;

class TxConcurrentTest : public TxRxTest {
protected:
    // The chip completes what it holds on the queue (its descriptors are the
    // ones the queue's lock guards), at most `most` frames, and the
    // completion runs.
    void chip_completes(kel_txq* txq, int most)
    {
        kel_tx_status ts{};
        ts.ts_rssi = 30;
        ts.ts_queue_id = (uint8_t)txq->axq_qnum;
        kdl_os_spin_lock(&txq->axq_lock);
        kel_fake::tx_complete_frames(sc->sc_hal, txq->axq_qnum, most, ts);
        os_spin_unlock(&txq->axq_lock);
        sc->sc_ops.tx_tasklet(sc);
    }
    // Round after round the thread sends as 0 and the timer's routine as 1,
    // while the interrupt's routine has the chip complete.
    // n frames of tid 0 offered for aggregation, with their controls: made
    // before the contexts start.
    void tid0_frames(TestFrame** frames, kel_tx_control* ctls, int n)
    {
        for (int i = 0; i < n; i++) {
            frames[i] = frame(100);
            frames[i]->buf.tid = 0;
            ctls[i] = txctl(an_, q_);
            ctls[i].flags2 = KEL_TXCTL_F2_AMPDU;
        }
    }
    // The fakes' call records are the test's bookkeeping, not shared by the
    // driver: off while the contexts run.
    void quiet_fakes()
    {
        kel_fake::hal_state(sc->sc_hal).quiet = true;
        kel_fake::services().set.quiet = true;
        kel_fake::wbuf_pool().record = false;
    }
    void send_while_the_chip_completes(const std::function<void(int who, int round)>& send_as, kel_txq* txq, int most)
    {
        kel_test::ConcurrentSteps steps;
        steps.passive = [&](int round) { send_as(0, round); };
        steps.timer_dpc = [&](int round) { send_as(1, round); };
        steps.interrupt_dpc = [&](int) { chip_completes(txq, most); };
        kel_test::run_concurrently(steps, kRounds);
    }
};

TEST_F(TxConcurrentTest, FramesSentFromThreadAndTimerWhileTheInterruptCompletesTakeOneNumberAndCompleteOnce)
{
    tx_up();
    sc->sc_flags |= KEL_F_TX_AGGR;
    kel_tx_tid* tid = &an_->an_tx_tid[0];
    plat::mark_shared_field(txq_, sizeof *txq_);
    plat::mark_shared_field(&tid->seq_next, sizeof tid->seq_next);
    TestFrame* frames[2][kRounds];
    kel_tx_control ctls[2][kRounds];
    for (int who = 0; who < 2; who++)
        tid0_frames(frames[who], ctls[who], kRounds);
    quiet_fakes();
    int accepted[2] = {};
    auto send_as = [&](int who, int round) {
        accepted[who] += sc->sc_ops.tx_start(sc, &frames[who][round]->buf, &ctls[who][round]) == STATUS_SUCCESS;
    };
    send_while_the_chip_completes(send_as, txq_, 2 * kRounds);
    // Frames that waited on their tid go to the chip as it completes others.
    for (int i = 0; i < 2 * kRounds && kel_fake::callbacks().tx_completions.size() < size_t(2 * kRounds); i++)
        chip_completes(txq_, 2 * kRounds);

    EXPECT_EQ(kRounds, accepted[0]);
    EXPECT_EQ(kRounds, accepted[1]);
    std::set<uint16_t> numbers;
    for (int who = 0; who < 2; who++)
        for (int i = 0; i < kRounds; i++)
            EXPECT_TRUE(numbers.insert(ctls[who][i].seqno).second) << "number " << ctls[who][i].seqno << " taken twice";
    EXPECT_EQ(2 * kRounds, (int)tid->seq_next) << "every number taken once";
    std::set<wbuf*> completed;
    for (const kel_fake::TxCompletion& c : kel_fake::callbacks().tx_completions)
        EXPECT_TRUE(completed.insert(c.buf).second) << "a frame completed twice";
    EXPECT_EQ(size_t(2 * kRounds), completed.size()) << "every frame completed";
    EXPECT_EQ(0u, txq_->axq_depth);
}

// The thread asks for an agreement on a tid (the peer declines it each
// time) while the timer's routine sends that tid's frames outside any
// agreement, each moving the window start, and the interrupt's routine has
// the chip complete them: each request reads the window start as the queue's
// lock leaves it, never going back.
TEST_F(TxConcurrentTest, AnAgreementRequestReadsTheWindowStartTheSendsMoveAtDispatch)
{
    tx_up();
    sc->sc_flags |= KEL_F_TX_AGGR;
    kel_tx_tid* tid = &an_->an_tx_tid[0];
    plat::mark_shared_field(txq_, sizeof *txq_);
    plat::mark_shared_field(&tid->seq_start, sizeof tid->seq_start);
    TestFrame* frames[kRounds];
    kel_tx_control ctls[kRounds];
    tid0_frames(frames, ctls, kRounds);
    quiet_fakes();
    uint16_t starts[kRounds] = {};
    int accepted = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        uint16_t params = 0, timeout = 0;
        sc->sc_ops.addba_request_setup(sc, an_, 0, &params, &timeout, &starts[round], 64);
        sc->sc_ops.addba_response_process(sc, an_, 37, params);
    };
    steps.timer_dpc = [&](int round) {
        accepted += sc->sc_ops.tx_start(sc, &frames[round]->buf, &ctls[round]) == STATUS_SUCCESS;
    };
    steps.interrupt_dpc = [&](int) { chip_completes(txq_, kRounds); };
    kel_test::run_concurrently(steps, kRounds);
    for (int i = 0; i < kRounds && kel_fake::callbacks().tx_completions.size() < size_t(kRounds); i++)
        chip_completes(txq_, kRounds);

    EXPECT_EQ(kRounds, accepted);
    for (int i = 1; i < kRounds; i++)
        EXPECT_LE(starts[i - 1], starts[i]) << "request " << i;
    EXPECT_LE(starts[kRounds - 1], (uint16_t)(tid->seq_start << 4));
    EXPECT_EQ(size_t(kRounds), kel_fake::callbacks().tx_completions.size()) << "every frame completed";
    EXPECT_EQ(0, tid->paused);
    EXPECT_EQ(0u, txq_->axq_depth);
}

// The thread and the timer's routine each send one answer to temporary
// nodes on the best-effort queue (management frames' queue, as the node's
// non-QoS tid's) while the interrupt's routine has the chip
// complete what it holds; each answer's completion frees its node there, as
// its last reference goes, so a node leaves the category list while the
// senders queue tids on it. A drain at the end (a channel change) fails what
// still waits, freeing those nodes in turn.
TEST_F(TxConcurrentTest, TemporaryNodesFreedByTheirAnswersCompletionLeaveNoCategoryBehind)
{
    tx_up();
    const int32_t be = sc->sc_haltype2q[1];   // the queue set-up numbers background first
    kel_txq* txq = &sc->sc_txq[be];
    plat::mark_shared_field(txq, sizeof *txq);
    constexpr int kNodes = 2 * kRounds;
    std::vector<std::unique_ptr<kel_node>> temps;
    TestFrame* answers[kNodes];
    kel_tx_control ctls[kNodes];
    for (int i = 0; i < kNodes; i++) {
        kel_node* an = node();
        kel_tx_node_init(sc, an);
        an->an_flags |= KEL_NODE_TEMP;
        // The test frees these itself.
        temps.push_back(std::move(nodes_.back()));
        nodes_.pop_back();
        answers[i] = frame(30, 0xC0, 0x00);
        ctls[i] = txctl(an, be, 0);
    }
    quiet_fakes();
    int freed = 0;   // the interrupt's routine's alone while the contexts run
    kel_fake::callbacks().on_tx_complete = [&](wbuf* b) {
        for (int i = 0; i < kNodes; i++)
            if (b == &answers[i]->buf) {
                kel_tx_node_cleanup(sc, temps[i].get());
                kel_tx_node_free(sc, temps[i].get());
                temps[i].reset();
                freed++;
            }
    };
    int accepted[2] = {};
    auto send_as = [&](int who, int round) {
        const int i = 2 * round + who;
        accepted[who] += sc->sc_ops.tx_start(sc, &answers[i]->buf, &ctls[i]) == STATUS_SUCCESS;
    };
    send_while_the_chip_completes(send_as, txq, kNodes);
    chip_completes(txq, kNodes);
    kdl_os_spin_lock(&txq->axq_lock);
    kel_txq_drain_tids(sc, txq);
    os_spin_unlock(&txq->axq_lock);
    for (int i = 0; i < kNodes && freed < kNodes; i++)
        chip_completes(txq, kNodes);
    kel_fake::callbacks().on_tx_complete = nullptr;

    EXPECT_EQ(kRounds, accepted[0]);
    EXPECT_EQ(kRounds, accepted[1]);
    EXPECT_EQ(kNodes, freed) << "every answer completed once, freeing its node";
    EXPECT_TRUE(IsListEmpty(&txq->axq_acq));
    EXPECT_EQ(0u, txq->axq_depth);
}

// The thread writes a key and removes it again round after round while the
// timer's routine sends frames the chip seals with it and the interrupt's
// routine has the chip complete them: the entry is never cleared while the
// chip's queue holds a frame naming it, each frame completes once, and once
// all have completed the slot holds no frame and no removal is left pending.
TEST_F(TxConcurrentTest, AKeyRemovedAndWrittenWhileItsFramesAreSentAndCompletedEndsClearedWithNoFrameHeld)
{
    constexpr uint16_t kSlot = 10;
    tx_up();
    sc->sc_flags |= KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON;
    constexpr int kPerRound = 3;
    TestFrame* frames[kPerRound * kRounds];
    kel_tx_control ctls[kPerRound * kRounds];
    for (int i = 0; i < kPerRound * kRounds; i++) {
        frames[i] = frame(100);
        ctls[i] = txctl(nullptr, q_);   // no node: straight to the queue
        ctls[i].keyix = kSlot;
        ctls[i].keytype = 2;
    }
    const uint8_t key[64] = {2, 0, 16};
    int cleared_under_a_frame = 0;
    kel_fake::hal_state(sc->sc_hal).on_key_reset = [&](uint16_t k) {
        if (k != kSlot)
            return;
        kdl_os_spin_lock(&txq_->axq_lock);
        for (LIST_ENTRY* e = txq_->axq_q.Flink; e != &txq_->axq_q; e = e->Flink)
            cleared_under_a_frame += kel_buf_of(e)->bf_keyref == kSlot + 1u;
        os_spin_unlock(&txq_->axq_lock);
    };
    quiet_fakes();
    int accepted = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 2 == 0)
            sc->sc_ops.keyset(sc, kSlot, reinterpret_cast<const kel_hal_keyval*>(key), nullptr);
        else
            sc->sc_ops.key_reset(sc, kSlot, 0);
    };
    steps.timer_dpc = [&](int round) {
        for (int i = kPerRound * round; i < kPerRound * (round + 1); i++)
            accepted += sc->sc_ops.tx_start(sc, &frames[i]->buf, &ctls[i]) == STATUS_SUCCESS;
    };
    // One frame at a time: the queue keeps frames while the key comes and goes.
    steps.interrupt_dpc = [&](int) { chip_completes(txq_, 1); };
    kel_test::run_concurrently(steps, kRounds);
    sc->sc_ops.key_reset(sc, kSlot, 0);
    for (int i = 0; i < kPerRound * kRounds && kel_fake::callbacks().tx_completions.size() < (size_t)accepted; i++)
        chip_completes(txq_, kPerRound * kRounds);

    std::set<wbuf*> completed;
    for (const kel_fake::TxCompletion& c : kel_fake::callbacks().tx_completions)
        EXPECT_TRUE(completed.insert(c.buf).second) << "a frame completed twice";
    EXPECT_EQ((size_t)accepted, completed.size()) << "every frame taken completed";
    kel_fake::hal_state(sc->sc_hal).on_key_reset = nullptr;
    EXPECT_EQ(0, cleared_under_a_frame) << "the entry cleared while the chip held a frame naming it";
    EXPECT_EQ(0, sc->sc_keyuse[kSlot]) << "no frame held, the key cleared, no removal pending";
}

}  // namespace
}  // namespace lmac_test
