// A node freed while the transmit engine still knows it: the protocol layer
// frees a node when its last frame completes (a temporary node made for one
// answer), and a freed node is reachable from no queue's access-category
// list or tid list. A freed node's memory is released here, so any later
// read of it is a use after free the sanitizer reports.
#include "lmac/kel_aggr.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

class NodeFreeTest : public TxRxTest {
protected:
    void up()
    {
        start_timers();
        attach_dev();
        tx_init(32);
        an_ = node();
        kel_tx_node_init(sc, an_);
        tmp_ = node();
        kel_tx_node_init(sc, tmp_);
        tmp_->an_flags |= KEL_NODE_TEMP;
    }
    void TearDown() override
    {
        kel_fake::callbacks().on_tx_complete = nullptr;
        if (sc) {
            if (an_)
                kel_tx_node_free(sc, an_);
            if (tmp_)
                kel_tx_node_free(sc, tmp_);
        }
        TxRxTest::TearDown();
    }
    // What the protocol layer does with the node's last reference: its
    // clean-up, the device layer's free, the memory gone.
    void free_tmp(bool cleanup = true)
    {
        if (cleanup)
            kel_tx_node_cleanup(sc, tmp_);
        kel_tx_node_free(sc, tmp_);
        for (auto& n : nodes_)
            if (n.get() == tmp_)
                n.reset();
        tmp_ = nullptr;
    }
    // A one-buffer frame waiting on the node's tid, the tid queued; its buffer.
    wbuf* wait_on(kel_node* an, uint8_t t)
    {
        kel_buf* bf = kel_txbuf_take(sc);
        EXPECT_NE(nullptr, bf);
        TestFrame* f = frame(30, t == KEL_NUM_TIDS - 1 ? 0xC0 : 0x88, 0x00);
        bf->bf_mpdu = &f->buf;
        bf->bf_node = an;
        bf->bf_tidno = t;
        bf->bf_frmlen = 34;
        bf->bf_lastfrm = bf->bf_lastbf = bf;
        kel_tx_tid* tid = &an->an_tx_tid[t];
        kel_txq* txq = kel_tid_txq(sc, tid);
        EXPECT_NE(nullptr, txq);
        kdl_os_spin_lock(&txq->axq_lock);
        InsertTailList(&tid->buf_q, &bf->bf_list);
        kel_tx_queue_tid(txq, tid);
        os_spin_unlock(&txq->axq_lock);
        return &f->buf;
    }
    void drain(kel_txq* txq)
    {
        kdl_os_spin_lock(&txq->axq_lock);
        kel_txq_drain_tids(sc, txq);
        os_spin_unlock(&txq->axq_lock);
    }
    kel_node* tmp_ = nullptr;
};

constexpr uint8_t kMgmtTid = KEL_NUM_TIDS - 1;   // the voice category, as tids 6 and 7

// The temporary node's answer waits first on the voice queue, a frame of
// another node behind it; the drain fails the answer, whose completion frees
// the node. The drain goes on to the other frame and reads nothing of the
// freed node.
TEST_F(NodeFreeTest, ADrainGoesOnPastANodeItsFailedFrameFreed)
{
    up();
    wbuf* answer = wait_on(tmp_, kMgmtTid);
    wbuf* other = wait_on(an_, 6);
    kel_txq* txq = kel_tid_txq(sc, &an_->an_tx_tid[6]);
    ASSERT_EQ(txq, kel_tid_txq(sc, &tmp_->an_tx_tid[kMgmtTid]));
    kel_fake::callbacks().on_tx_complete = [&](wbuf* b) {
        if (b == answer)
            free_tmp();
    };
    drain(txq);
    const auto& done = kel_fake::callbacks().tx_completions;
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(answer, done[0].buf);
    EXPECT_EQ(other, done[1].buf);
    for (const kel_fake::TxCompletion& c : done)
        EXPECT_TRUE(c.status.flags & KEL_TXC_FAILED);
    EXPECT_EQ(nullptr, tmp_);
    EXPECT_TRUE(IsListEmpty(&txq->axq_acq));
    EXPECT_EQ(0u, an_->an_tx_tid[6].sched);
}

// The node is freed with one of its tids still queued on the voice queue,
// ahead of another node's: queued again after its clean-up (a tear-down
// stores the node's flags whole, the clean mark with them), or freed with
// no clean-up at all. The free takes it off; the scheduler's next pass and a
// drain of the queue (a channel change) read nothing of it.
TEST_F(NodeFreeTest, AFreedNodeIsOnNoQueue)
{
    for (const bool cleanup : {true, false}) {
        SCOPED_TRACE(cleanup ? "cleaned before" : "no clean-up");
        up();
        kel_tx_tid* tid = &tmp_->an_tx_tid[kMgmtTid];
        kel_txq* txq = kel_tid_txq(sc, tid);
        if (cleanup)
            kel_tx_node_cleanup(sc, tmp_);
        kdl_os_spin_lock(&txq->axq_lock);
        tmp_->an_flags = 0;
        kel_tx_queue_tid(txq, tid);
        os_spin_unlock(&txq->axq_lock);
        ASSERT_EQ(1u, tid->sched);
        wait_on(an_, 6);
        free_tmp(false);

        kdl_os_spin_lock(&txq->axq_lock);
        kel_txq_schedule(sc, txq);
        os_spin_unlock(&txq->axq_lock);
        EXPECT_EQ(1u, txq->axq_depth) << "the other node's frame went to the chip";
        drain(txq);
        EXPECT_TRUE(IsListEmpty(&txq->axq_acq));

        kel_tx_node_free(sc, an_);
        an_ = nullptr;
        tx_down();
        free_dev();
        stop_timers();
        kel_fake::callbacks().tx_completions.clear();
    }
}

}  // namespace
}  // namespace lmac_test
