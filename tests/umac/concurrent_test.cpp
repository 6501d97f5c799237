// The protocol layer's shared structures driven from a PASSIVE thread, a
// timer's deferred routine and an interrupt's deferred routine at once: the
// radio's node table (insertion, lookup, removal), a node's power-save
// queues (frames queued while PS-Poll answers take them), the resource
// manager's event queue (events posted while its queue delivers them) and a
// reserved deferred call (queued while it runs). The stress mode
// interleaves them on two processors (the lists are marked),
// ThreadSanitizer reports what their locks do not order.
#include <deque>
#include <set>

#include "platform/shared_field.h"
#include "tests/fakes/fake_frames.h"
#include "tests/support/concurrent.h"
#include "tests/umac/power_fixture.h"
#include "tests/umac/resmgr_fixture.h"
#include "tests/umac/umac_fixture.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"

namespace umac_test {
namespace {

constexpr int kRounds = 40;

// ---- node table --------------------------------------------------------------------

class NodeTableConcurrentTest : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        ap_ = create_vap(IEEE80211_M_HOSTAP);
    }
    static void mac_of(int who, int round, uint8_t out[6])
    {
        const uint8_t m[6] = {0x02, 0x00, 0x00, (uint8_t)who, (uint8_t)(round >> 8), (uint8_t)round};
        memcpy(out, m, 6);
    }
    ieee80211_vap* ap_ = nullptr;
};

TEST_F(NodeTableConcurrentTest, NodesAddedLookedUpAndRemovedFromThreadTimerAndInterruptKeepTheTableWhole)
{
    ieee80211_station_table* nt = &ic()->ic_sta;
    plat::mark_shared_field(&nt->st_nodes, sizeof nt->st_nodes);
    plat::mark_shared_field(nt->st_hash, sizeof nt->st_hash);
    const uint32_t nodes_before = ap_->iv_node_count;
    struct Context {
        ieee80211_node* held = nullptr;  // its node in the table
        int added = 0;
        int left = 0;
        int found = 0;  // its own node found by address
    } ctx[3];
    auto step = [&](int who, int round) {
        Context& c = ctx[who];
        uint8_t mac[6];
        if (c.held) {
            // Still there under its address, then out of the table.
            ieee80211_node* again = ieee80211_node_lookup(nt, c.held->ni_macaddr);
            c.found += again == c.held;
            ieee80211_node_unref(again);
            c.left += ieee80211_sta_leave(c.held);
            ieee80211_node_unref(c.held);
            c.held = nullptr;
        }
        mac_of(who, round, mac);
        c.held = ieee80211_alloc_node(nt, ap_, mac);
        c.added += c.held != nullptr;
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) { step(0, round); };
    steps.timer_dpc = [&](int round) { step(1, round); };
    steps.interrupt_dpc = [&](int round) { step(2, round); };
    kel_test::run_concurrently(steps, kRounds);

    std::set<ieee80211_node*> listed;
    for (ieee80211_node* ni = nt->st_nodes.tqh_first; ni; ni = ni->ni_list.tqe_next)
        listed.insert(ni);
    size_t hashed = 0;
    for (ieee80211_node* head : nt->st_hash)
        for (ieee80211_node* ni = head; ni; ni = ni->ni_hash.le_next) {
            EXPECT_TRUE(listed.count(ni)) << "a node in a bucket is in the list";
            hashed++;
        }
    EXPECT_EQ(listed.size(), hashed);
    for (Context& c : ctx) {
        EXPECT_EQ(kRounds, c.added);
        EXPECT_EQ(kRounds - 1, c.left);
        EXPECT_EQ(kRounds - 1, c.found);
        ASSERT_NE(nullptr, c.held);
        EXPECT_TRUE(listed.count(c.held)) << "each context's last node";
        EXPECT_EQ(1, ieee80211_sta_leave(c.held));
        ieee80211_node_unref(c.held);
    }
    plat::quiesce();
    EXPECT_EQ(nodes_before, ap_->iv_node_count) << "every node counted out again";
}

// ---- power-save queues -------------------------------------------------------------

class SaveqConcurrentTest : public PowerTest {
protected:
    void SetUp() override
    {
        PowerTest::SetUp();
        attach_radio();
        ap_ = create_vap(IEEE80211_M_HOSTAP);
        ap_->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
        kel_fake::install_os_port(ap_);
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x21};
        sta_ = ieee80211_alloc_node(&ic()->ic_sta, ap_, mac);
        sta_->ni_associd = 0xC000 | 9;
        sta_->ni_intval = 100;
    }
    void TearDown() override
    {
        ieee80211_node_saveq_drain(sta_);
        ieee80211_node_unref(sta_);
        PowerTest::TearDown();
    }
    ieee80211_vap* ap_ = nullptr;
    ieee80211_node* sta_ = nullptr;
};

TEST_F(SaveqConcurrentTest, FramesQueuedFromThreadAndTimerWhilePsPollAnswersTakeThemEachLeaveOnce)
{
    plat::mark_shared_field(&sta_->ni_saveq, sizeof sta_->ni_saveq);
    // Every buffer exists before the contexts start: none of them allocates.
    std::deque<wbuf> data(kRounds), mgmt(kRounds);
    for (wbuf& b : data)
        b.pktlen = 16;
    for (wbuf& b : mgmt)
        b.pktlen = 16;
    int answered = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) { ieee80211_node_saveq_queue(sta_, &data[round], 1); };
    steps.timer_dpc = [&](int round) { ieee80211_node_saveq_queue(sta_, &mgmt[round], 0); };
    steps.interrupt_dpc = [&](int) {
        answered += ieee80211_node_saveq_send(sta_, 1);
        answered += ieee80211_node_saveq_send(sta_, 0);
    };
    kel_test::run_concurrently(steps, kRounds);

    ieee80211_node_saveq_info info{};
    ieee80211_node_saveq_get_stats(sta_, &info);
    EXPECT_EQ(2 * kRounds - answered, info.data_len + info.mgt_len) << "every frame answered or still held";
    int held = 0;
    for (wbuf* b = sta_->ni_saveq.nsq_data.nsq_head; b; b = wbuf_get_next(b))
        held++;
    for (wbuf* b = sta_->ni_saveq.nsq_mgmt.nsq_head; b; b = wbuf_get_next(b))
        held++;
    EXPECT_EQ(info.data_len + info.mgt_len, held) << "the lengths match the lists";
    const bool tim = (ap_->iv_tim_bitmap[1] & (1 << 1)) != 0;
    EXPECT_EQ(held > 0, tim) << "the TIM bit says whether frames are held";
    ieee80211_node_saveq_flush(sta_);
    plat::quiesce();
    std::set<wbuf*> out;
    for (const kel_fake::SentFrame& s : kel_fake::frames().sent)
        if (s.buf) {
            EXPECT_TRUE(out.insert(s.buf).second) << "a frame sent twice";
        }
    for (const kel_fake::TxCompletion& c : kel_fake::frames().completions)
        if (c.status & IEEE80211_TX_ERROR) {
            EXPECT_TRUE(out.insert(c.buf).second) << "a frame both sent and failed, or failed twice";
        }
    EXPECT_EQ(size_t(2 * kRounds), out.size()) << "every frame left the queues once";
}

// ---- resource manager's event queue ------------------------------------------------

class ResmgrConcurrentTest : public ResmgrTest {};

TEST_F(ResmgrConcurrentTest, EventsPostedFromThreadTimerAndInterruptAreEachHandledOnceWithTheirReference)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    settle();
    ieee80211_node* bss[2] = {sta->iv_bss, ap->iv_bss};
    int32_t refs_before[2];
    for (int i = 0; i < 2; i++)
        refs_before[i] = ieee80211_atomic_read(&bss[i]->ni_refcnt);
    plat::mark_shared_field(&rm()->rm_sm->queue, sizeof rm()->rm_sm->queue);
    kel_test::ConcurrentSteps steps;
    // Each post takes a reference to the vap's BSS node, the handler drops it.
    steps.passive = [&](int) { ieee80211_resmgr_media_stream_state_change(rm(), sta, 0); };
    steps.timer_dpc = [&](int) { ieee80211_resmgr_media_stream_state_change(rm(), ap, 0); };
    steps.interrupt_dpc = [&](int round) { ieee80211_resmgr_media_stream_state_change(rm(), round % 2 ? sta : ap, 0); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    EXPECT_EQ(0, rm()->rm_sm->queue.num_queued);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(refs_before[i], ieee80211_atomic_read(&bss[i]->ni_refcnt)) << "every event's reference dropped once";
}

// ---- a reserved deferred call ------------------------------------------------------

// The vap's node-freed events when no work item can be had: each context
// counts one and queues the call, the worker delivers what it finds.
struct PendingEvents {
    ieee80211_reserved_call* call = nullptr;
    volatile int32_t pending = 0;   // atomic
    int32_t delivered = 0;          // the worker's
};

void deliver_pending(void* arg, void*)
{
    auto* p = static_cast<PendingEvents*>(arg);
    for (int32_t n = __atomic_exchange_n(&p->pending, 0, __ATOMIC_SEQ_CST); n > 0; n--)
        p->delivered++;
    // A delivery that takes its time: queueings land while it runs.
    NdisMSleep(200);
}

class ReservedCallConcurrentTest : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
    }
};

TEST_F(ReservedCallConcurrentTest, QueueingsFromThreadTimerAndInterruptWhileItRunsAreEachDelivered)
{
    PendingEvents p;
    p.call = ieee80211_reserved_call_create(ic()->ic_osdev, deliver_pending, &p);
    ASSERT_NE(nullptr, p.call);
    auto post = [&](int) {
        __atomic_add_fetch(&p.pending, 1, __ATOMIC_SEQ_CST);
        EXPECT_EQ(0, ieee80211_reserved_call_queue(p.call));
    };
    kel_test::ConcurrentSteps steps;
    // The thread gives the worker its turn between its posts.
    steps.passive = [&](int round) {
        post(round);
        NdisMSleep(100);
    };
    steps.timer_dpc = post;
    steps.interrupt_dpc = post;
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    EXPECT_EQ(3 * kRounds, p.delivered) << "no queueing lost while the call ran";
    EXPECT_EQ(0, p.pending);
    ieee80211_reserved_call_free(p.call);
}

}  // namespace
}  // namespace umac_test
