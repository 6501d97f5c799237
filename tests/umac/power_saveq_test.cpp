// The node power-save queues: the limit, ageing with stored lifetimes, the
// TIM bit, PS-Poll answers, stale null frames, flush order and More Data,
// and sends that queue again while a flush empties the queues.
#include <deque>
#include <string>
#include <vector>

#include "tests/fakes/fake_frame.h"
#include "tests/umac/power_fixture.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

using kel_fake::frames;

// An access point vap with one associated station node, whose queues the tests fill directly.
// Frames are buffers owned by the fixture, and results are read from the fake's record of sent and
// completed frames. Lifetimes are worked out when a frame is queued, from the beacon and listen
// intervals set in SetUp, so a test that wants other lifetimes changes those first.
class NodeSaveq : public PowerTest {
protected:
    void SetUp() override
    {
        PowerTest::SetUp();
        attach_radio();
        ap_ = create_vap(IEEE80211_M_HOSTAP);
        ap_->iv_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_STARTED;
        kel_fake::install_os_port(ap_);
        ic()->ic_lintval = 1;
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x21};
        sta_ = ieee80211_alloc_node(&ic()->ic_sta, ap_, mac);
        // Association id 9, stored with the two top bits set; tim_bit() and pspoll() rely on this
        // number.
        sta_->ni_associd = 0xC000 | 9;
        sta_->ni_intval = 100;
    }
    void TearDown() override
    {
        // Frames may still be queued when a test ends. They are drained while the node is held and
        // the buffers in bufs_ still exist.
        ieee80211_node_saveq_drain(sta_);
        ieee80211_node_unref(sta_);
        PowerTest::TearDown();
    }
    // A frame of the test's own (16 bytes), with the buffer flags.
    wbuf* frame(uint32_t flags = 0)
    {
        // A deque keeps the addresses of its elements when it grows at the end. With a vector,
        // frames already queued would be left pointing at freed memory.
        bufs_.emplace_back();
        wbuf* b = &bufs_.back();
        b->pktlen = 16;
        b->flags = flags;
        return b;
    }
    // Completions with an error, in order.
    std::vector<wbuf*> failed()
    {
        // The completion record is not cleared here, so a later check in the same test sees the
        // earlier failures as well.
        std::vector<wbuf*> out;
        for (const kel_fake::TxCompletion& c : frames().completions)
            if (c.status & IEEE80211_TX_ERROR)
                out.push_back(c.buf);
        return out;
    }
    std::vector<wbuf*> sent_bufs()
    {
        // A null frame made by the driver has no buffer of the test's and shows up as nullptr.
        std::vector<wbuf*> out;
        for (const kel_fake::SentFrame& s : frames().sent)
            out.push_back(s.buf);
        return out;
    }
    // Association id 9 is byte 9 / 8 = 1, bit 9 % 8 = 1 of the bitmap.
    bool tim_bit() { return (ap_->iv_tim_bitmap[1] & (1 << 1)) != 0; }
    uint32_t data_len() { return sta_->ni_saveq.nsq_data.nsq_len; }
    uint32_t mgmt_len() { return sta_->ni_saveq.nsq_mgmt.nsq_len; }

    ieee80211_vap* ap_ = nullptr;
    ieee80211_node* sta_ = nullptr;
    std::deque<wbuf> bufs_;
};

TEST_F(NodeSaveq, FullDataQueueDropsTheNewFrameWithAnError)
{
    for (int i = 0; i < IEEE80211_PS_MAX_QUEUE; i++)
        ieee80211_node_saveq_queue(sta_, frame(), 1);
    EXPECT_TRUE(failed().empty());
    wbuf* extra = frame();
    // The last argument picks the queue: 1 for data, 0 for management. The data queue already
    // holds its 500 frames, so this one is completed with an error at once and counted as an
    // overflow.
    ieee80211_node_saveq_queue(sta_, extra, 1);
    EXPECT_EQ((std::vector<wbuf*>{extra}), failed());
    EXPECT_EQ(500u, data_len());
    EXPECT_EQ(1u, sta_->ni_ps_overflow_drops);
    ieee80211_node_saveq_queue(sta_, frame(), 0);
    EXPECT_EQ(1u, mgmt_len()) << "the management queue has its own limit";
    EXPECT_EQ(1u, failed().size());

    // The management queue already holds one frame, so a limit of 1 makes the next one fail.
    ieee80211_node_saveq_set_maxlen(sta_, IEEE80211_NODE_SAVEQ_MGMT, 1);
    ieee80211_node_saveq_queue(sta_, frame(), 0);
    EXPECT_EQ(2u, failed().size());
    // 500 data frames and one management frame remain; the two refused ones were never queued.
    EXPECT_EQ(501, ieee80211_node_saveq_drain(sta_));
    // Draining completes frames with an error too: 2 refused + 501 drained = 503.
    EXPECT_EQ(503u, failed().size());
}

TEST_F(NodeSaveq, MinimumLifetimeFrameGoesAtTheSecondAgeingPass)
{
    wbuf* first = frame();
    wbuf* second = frame();
    ieee80211_node_saveq_queue(sta_, first, 1);
    EXPECT_EQ(15u, wbuf_get_ps_age(first)) << "100 TU x 1 x 4 / 1024 = 0: at least 15 s";
    // A frame stores only the time it has beyond the frames ahead of it: 15 - 15 = 0.
    ieee80211_node_saveq_queue(sta_, second, 1);
    EXPECT_EQ(0u, wbuf_get_ps_age(second)) << "nothing beyond the head's time";
    EXPECT_TRUE(tim_bit());

    // A pass takes 15 s off the head, and the head goes only if it has less than that left. Here
    // 15 becomes 0 and both frames stay; the next pass finds 0 and discards the head, then the
    // second frame, which has no time of its own.
    EXPECT_EQ(0, ieee80211_node_saveq_age(sta_));
    EXPECT_EQ(2u, data_len());
    EXPECT_EQ(0u, wbuf_get_ps_age(first));
    EXPECT_EQ(2, ieee80211_node_saveq_age(sta_));
    EXPECT_EQ((std::vector<wbuf*>{first, second}), failed());
    EXPECT_EQ(2u, sta_->ni_ps_age_discards);
    EXPECT_FALSE(tim_bit()) << "nothing left";
    EXPECT_EQ(0, ap_->iv_ps_pending);
}

TEST_F(NodeSaveq, ShorterLifetimeBehindALongerHeadStoresZeroAndExpires)
{
    sta_->ni_intval = 1000;
    ic()->ic_lintval = 10;   // 1000 x 10 x 4 / 1024 = 39 s
    wbuf* head = frame();
    ieee80211_node_saveq_queue(sta_, head, 1);
    EXPECT_EQ(39u, wbuf_get_ps_age(head));
    ic()->ic_lintval = 1;    // 15 s, less than the head's 39
    wbuf* behind = frame();
    ieee80211_node_saveq_queue(sta_, behind, 1);
    // 15 - 39 would be negative, so zero is stored. The frame therefore stays longer than its own
    // 15 s, until the head ahead of it expires.
    EXPECT_EQ(0u, wbuf_get_ps_age(behind));
    EXPECT_EQ(0, ieee80211_node_saveq_age(sta_));   // 24
    EXPECT_EQ(0, ieee80211_node_saveq_age(sta_));   // 9
    // The head has 9 s left, less than the 15 s of a pass, so it expires now.
    EXPECT_EQ(2, ieee80211_node_saveq_age(sta_)) << "both go with the head";
    EXPECT_EQ(0u, data_len());
}

TEST_F(NodeSaveq, TheListenIntervalAStationAnnouncedSetsTheLifetime)
{
    sta_->ni_lintval = 1000;   // beacon intervals: 100 TU x 1000 x 4 / 1024 = 390 s
    wbuf* f = frame();
    ieee80211_node_saveq_queue(sta_, f, 1);
    EXPECT_EQ(390u, wbuf_get_ps_age(f)) << "not the radio's own listen interval of 1";
    // 26 passes of 15 s take exactly 390 s, which leaves the frame at 0 but still queued; the 27th
    // pass discards it.
    for (int pass = 0; pass < 26; pass++)
        ASSERT_EQ(0, ieee80211_node_saveq_age(sta_)) << "pass " << pass;
    EXPECT_EQ(1u, data_len()) << "still there after 390 s";
    EXPECT_EQ(1, ieee80211_node_saveq_age(sta_));
}

// A PS-Poll from the station (AID 9).
void pspoll(ieee80211_vap* ap, ieee80211_node* sta)
{
    // A PS-Poll carries the association id where other frames have a duration, low byte first:
    // 0x09, 0xC0 is 0xC009, the value in ni_associd. The BSSID and the station's address follow.
    std::vector<uint8_t> poll = {0xA4, 0, 0x09, 0xC0};
    poll.insert(poll.end(), ap->iv_myaddr, ap->iv_myaddr + 6);
    poll.insert(poll.end(), sta->ni_macaddr, sta->ni_macaddr + 6);
    kel_fake::TestFrame f(poll);
    ieee80211_recv_pspoll(sta, &f.buf);
}

TEST_F(NodeSaveq, PsPollAnswerFromTheDeviceCarriesMoreDataWhenFramesRemain)
{
    struct {
        int device;     // frames the device holds for the station
        int queued;     // frames in the data power-save queue
        int more;
    } cases[] = {{1, 0, 0}, {2, 0, 1}, {1, 1, 1}, {3, 2, 1}};
    // More Data is due when something is left after the one frame the device releases: 1 held and
    // 0 queued leaves nothing, while 2 held, or 1 held and 1 queued, leaves one.
    for (const auto& c : cases) {
        fake().sched_more_data.clear();
        fake().node_queued = c.device;
        for (int i = 0; i < c.queued; i++)
            ieee80211_node_saveq_queue(sta_, frame(), 1);
        pspoll(ap_, sta_);
        EXPECT_EQ(std::vector<int>{c.more}, fake().sched_more_data) << c.device << " " << c.queued;
        EXPECT_TRUE(frames().sent.empty()) << "the device answers";
        // Leftover frames would count towards the next case, so the queue is emptied between
        // cases.
        ieee80211_node_saveq_drain(sta_);
    }
}

TEST_F(NodeSaveq, PsPollWithAQueuedFrameSendsThatFrameAloneWithoutANullFrame)
{
    for (int is_data : {0, 1}) {
        frames().sent.clear();
        wbuf* f = frame();
        ieee80211_node_saveq_queue(sta_, f, is_data);
        pspoll(ap_, sta_);
        // The frame must go out alone, and the check also guards the sent[0] accesses below.
        ASSERT_EQ(1u, frames().sent.size()) << is_data;
        EXPECT_EQ(is_data ? "data" : "mgmt", frames().sent[0].kind);
        EXPECT_EQ(f, frames().sent[0].buf);
        EXPECT_TRUE(frames().of("null").empty());
    }
    frames().sent.clear();
    // Both queues were emptied by the polls in the loop, so this poll finds no frame to answer
    // with.
    pspoll(ap_, sta_);
    EXPECT_EQ(std::vector<std::string>{"null0"}, frames().kinds()) << "nothing queued: a null frame";
}

TEST_F(NodeSaveq, PsPollAnswerSetsMoreDataUntilTheLastFrameClearsTheTim)
{
    wbuf* d1 = frame();
    wbuf* d2 = frame();
    ieee80211_node_saveq_queue(sta_, d1, 1);
    // The first frame set the flag; clearing it here shows whether the second one sets it again.
    ap_->iv_flags &= ~(uint32_t)IEEE80211_F_TIM_CHANGED;
    ieee80211_node_saveq_queue(sta_, d2, 1);
    // Two frames are queued but the count is 1: it counts stations with something pending, not
    // frames.
    EXPECT_EQ(1, ap_->iv_ps_pending);
    EXPECT_FALSE(ap_->iv_flags & IEEE80211_F_TIM_CHANGED) << "set by the first frame only";

    // The second argument picks the queue, and an empty management queue does not fall back to the
    // waiting data.
    EXPECT_EQ(0, ieee80211_node_saveq_send(sta_, 0)) << "no management frame";
    EXPECT_EQ(1, ieee80211_node_saveq_send(sta_, 1));
    ASSERT_EQ(1u, frames().of("data").size());
    EXPECT_EQ(d1, frames().of("data")[0].buf);
    EXPECT_EQ(WBUF_FLAG_MORE_DATA | WBUF_FLAG_POWER_SAVE, frames().of("data")[0].flags);
    EXPECT_TRUE(tim_bit());
    EXPECT_EQ(1, ieee80211_node_saveq_send(sta_, 1));
    EXPECT_EQ(d2, frames().of("data")[1].buf);
    EXPECT_EQ(WBUF_FLAG_POWER_SAVE, frames().of("data")[1].flags) << "nothing more";
    EXPECT_FALSE(tim_bit());
    EXPECT_EQ(0, ieee80211_node_saveq_send(sta_, 1));

    ieee80211_node_saveq_queue(sta_, frame(), 0);
    ap_->iv_pause_flags |= IEEE80211_VAP_PAUSED;
    // The frame is not lost: it stays queued and is the one sent once the vap is no longer paused.
    EXPECT_EQ(0, ieee80211_node_saveq_send(sta_, 0)) << "a paused vap answers nothing";
    ap_->iv_pause_flags &= ~IEEE80211_VAP_PAUSED;
    ieee80211_node_pause(sta_);
    EXPECT_EQ(1, ieee80211_node_saveq_send(sta_, 0));
    ASSERT_EQ(1u, frames().of("mgmt").size());
    EXPECT_EQ(1, frames().of("mgmt")[0].arg) << "bypass: sent to the paused node, not queued again";
    EXPECT_EQ(0u, mgmt_len());
    ieee80211_node_pause_release(sta_);
}

TEST_F(NodeSaveq, NewFrameMakesQueuedNullFramesStale)
{
    wbuf* n1 = frame(WBUF_FLAG_PS_NULL);
    wbuf* m = frame();
    wbuf* n2 = frame(WBUF_FLAG_PS_NULL);
    ieee80211_node_saveq_queue(sta_, n1, 0);
    ieee80211_node_saveq_queue(sta_, m, 0);   // not a null: n1 is stale already
    EXPECT_EQ((std::vector<wbuf*>{n1}), failed());
    // A null frame does not make the nulls before it stale, so n2 and n3 can wait together behind
    // m.
    ieee80211_node_saveq_queue(sta_, n2, 0);
    wbuf* n3 = frame(WBUF_FLAG_PS_NULL);
    ieee80211_node_saveq_queue(sta_, n3, 0);
    ieee80211_node_saveq_info info{};
    ieee80211_node_saveq_get_stats(sta_, &info);
    EXPECT_EQ(2, info.ps_null_count);
    EXPECT_EQ(3, info.mgt_len);

    wbuf* d = frame();
    // A frame for the data queue also clears the nulls out of the management queue.
    ieee80211_node_saveq_queue(sta_, d, 1);
    // n1 is in the list from the earlier step; n2 and n3 are the ones dropped now.
    EXPECT_EQ((std::vector<wbuf*>{n1, n2, n3}), failed());
    ieee80211_node_saveq_get_stats(sta_, &info);
    EXPECT_EQ(0, info.ps_null_count);
    EXPECT_EQ(1, info.mgt_len);
    EXPECT_EQ(1, info.data_len);
    // One 16-byte frame is left in each queue, so the byte counts must have gone down with the
    // dropped nulls.
    EXPECT_EQ(16, info.mgt_bytes);
    EXPECT_EQ(16, info.data_bytes);
    EXPECT_EQ(m, sta_->ni_saveq.nsq_mgmt.nsq_head) << "the other frame kept";
}

TEST_F(NodeSaveq, FlushSendsManagementThenTheNullThenDataWithMoreData)
{
    ic()->ic_ps_null_before_flush = 1;
    int conn = 0;
    // The flush sends its null frame only when this pointer is set; the address of a local is
    // enough for that.
    ap_->iv_conn_ctx = &conn;
    wbuf* m1 = frame();
    wbuf* m2 = frame();
    wbuf* d1 = frame();
    wbuf* d2 = frame();
    // The two kinds are queued alternately, so the order seen after the flush comes from the flush
    // and not from the order of arrival.
    ieee80211_node_saveq_queue(sta_, m1, 0);
    ieee80211_node_saveq_queue(sta_, d1, 1);
    ieee80211_node_saveq_queue(sta_, m2, 0);
    ieee80211_node_saveq_queue(sta_, d2, 1);
    ieee80211_node_saveq_flush(sta_);
    ASSERT_EQ((std::vector<std::string>{"mgmt", "mgmt", "null0", "data", "data"}), frames().kinds());
    // The nullptr is the driver's own null frame, sent between the two queues.
    EXPECT_EQ((std::vector<wbuf*>{m1, m2, nullptr, d1, d2}), sent_bufs());
    const std::vector<kel_fake::SentFrame>& s = frames().sent;
    EXPECT_TRUE(s[0].flags & WBUF_FLAG_MORE_DATA);
    EXPECT_TRUE(s[1].flags & WBUF_FLAG_MORE_DATA) << "data still follows";
    EXPECT_EQ(0, s[1].arg) << "without bypass";
    EXPECT_TRUE(s[3].flags & WBUF_FLAG_MORE_DATA);
    EXPECT_FALSE(s[4].flags & WBUF_FLAG_MORE_DATA);
    EXPECT_FALSE(tim_bit());
    EXPECT_EQ(0u, data_len() + mgmt_len());

    ap_->iv_conn_ctx = nullptr;
    frames().sent.clear();
    ieee80211_node_saveq_queue(sta_, frame(), 1);
    ieee80211_node_saveq_flush(sta_);
    EXPECT_EQ((std::vector<std::string>{"data"}), frames().kinds()) << "no connection: no null";
}

TEST_F(NodeSaveq, FlushOfTheBssNodeNeverSetsMoreData)
{
    ieee80211_vap* sta = station();
    (void)sta;
    // Two frames in each queue: towards a station of the access point, all but the last would
    // carry More Data, as the flush test above shows.
    for (int i = 0; i < 2; i++) {
        ieee80211_node_saveq_queue(bss_, frame(), 0);
        ieee80211_node_saveq_queue(bss_, frame(), 1);
    }
    ieee80211_node_saveq_flush(bss_);
    ASSERT_EQ(4u, frames().sent.size());
    for (const kel_fake::SentFrame& s : frames().sent)
        EXPECT_FALSE(s.flags & WBUF_FLAG_MORE_DATA) << s.kind;
}

TEST_F(NodeSaveq, SendsThatQueueAgainDuringFlushKeepTheirOrder)
{
    // The node was paused again: the management send path puts each frame
    // back into the queue being emptied.
    wbuf* m1 = frame();
    wbuf* m2 = frame();
    ieee80211_node_saveq_queue(sta_, m1, 0);
    ieee80211_node_saveq_queue(sta_, m2, 0);
    // Paused after queueing and before the flush, so the frames are already waiting when their
    // sends are turned back.
    ieee80211_node_pause(sta_);
    // The flush must end although its sends refill the queue: it handles the frames it started
    // with and leaves the returned ones for later.
    ieee80211_node_saveq_flush(sta_);
    EXPECT_TRUE(frames().sent.empty());
    EXPECT_EQ(2u, mgmt_len());
    EXPECT_EQ(m1, sta_->ni_saveq.nsq_mgmt.nsq_head);
    EXPECT_EQ(m2, sta_->ni_saveq.nsq_mgmt.nsq_tail);
    ieee80211_node_pause_release(sta_);   // the last release flushes
    EXPECT_EQ((std::vector<wbuf*>{m1, m2}), sent_bufs());
}

TEST_F(NodeSaveq, CleanupDrainsAndClearsTheTim)
{
    ieee80211_node_saveq_queue(sta_, frame(), 1);
    ieee80211_node_saveq_queue(sta_, frame(), 0);
    EXPECT_TRUE(tim_bit());
    // The flag and the count are set by hand as a pair, because cleanup takes a sleeping station
    // off the count.
    sta_->ni_flags |= IEEE80211_NODE_PWR_MGT;   // asleep, counted by the access point
    ap_->iv_ps_sta = 1;
    ieee80211_node_saveq_cleanup(sta_);
    // One failure from each queue: cleanup empties both.
    EXPECT_EQ(2u, failed().size());
    EXPECT_FALSE(tim_bit());
    EXPECT_EQ(0, ap_->iv_ps_sta) << "the access point's count of sleepers";
    EXPECT_FALSE(sta_->ni_flags & IEEE80211_NODE_PWR_MGT);
}

}  // namespace
}  // namespace umac_test
