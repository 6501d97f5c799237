// The scan scheduler: ordering by absolute priority, preemption and resume,
// suspension, removal, reprioritisation, the forced flag, failed starts and
// the queue watchdog.
#include <algorithm>

#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"

namespace umac_test {
namespace {

using Names = std::vector<std::string>;

// Fixture for the scheduler tests. A test queues requests with start(), moves time on with run(),
// then compares the recorded events and the queue with what the priorities call for. The helpers
// reduce both to short lists, so that a whole schedule fits in one expectation.
class ScanScheduler : public ScanTest {
protected:
    void SetUp() override
    {
        // The base goes first, because the table overwritten below belongs to the scheduler that
        // it brings up.
        ScanTest::SetUp();
        // Fixture table: stations 10..50, access points by base 100.. and 200..
        ieee80211_scan_priority_entry* t = scheduler()->ssc_priority_table;
        // Clearing leaves the modes not filled below without rows, which the IBSS case in
        // AbsolutePriorityFromTheVapsModeAndBase depends on. The size is taken from the member,
        // since t is just a pointer.
        memset(t, 0, sizeof(scheduler()->ssc_priority_table));
        // One row, indexed by the base priority 0 to 4: a station's request started with priority
        // 3 ranks as 40.
        t[IEEE80211_M_STA] = {1, {{10, 20, 30, 40, 50}}};
        // Two rows, so that the choice of row by iv_p2p_kind can be told apart from the choice of
        // entry by base priority.
        t[IEEE80211_M_HOSTAP] = {2, {{100, 110, 120, 130, 140}, {200, 210, 220, 230, 240}}};
    }
    // The fixed active dwell sets the time scale of the tests: with the default, a scan of three
    // channels takes about 300 ms, and 150 ms after its start it is halfway through the second
    // channel.
    ieee80211_scan_params quick(std::vector<uint32_t> channels, int32_t dwell = 100)
    {
        ieee80211_scan_params p = base_params(std::move(channels));
        p.min_dwell_time_active = dwell;
        return p;
    }
    // Start, end and preemption events of every scan, in order, as "id:NAME".
    Names milestones()
    {
        Names out;
        for (const ScanEventRec& e : events_) {
            // Channel visits and noise floor events are left out, so the expected lists don't
            // depend on how many channels a scan covers.
            if (e.type == IEEE80211_SCAN_STARTED || e.type == IEEE80211_SCAN_RESTARTED ||
                e.type == IEEE80211_SCAN_COMPLETED || e.type == IEEE80211_SCAN_PREEMPTED ||
                e.type == IEEE80211_SCAN_DEQUEUED)
                out.push_back(std::to_string(e.scan_id) + ":" + ieee80211_scan_event_name(e.type));
        }
        return out;
    }
    // Ids from head to tail, that is, in the order in which the requests would start. The running
    // scan is not among them; a preempted one is, since it waits here again.
    std::vector<uint32_t> queue_ids()
    {
        std::vector<uint32_t> out;
        for (ieee80211_scan_request* r = scheduler()->ssc_queue.head; r; r = r->next)
            out.push_back(r->scan_id);
        return out;
    }
    // Builds the same text as milestones(), for ids known only at run time.
    static std::string ms(uint32_t id, const char* name) { return std::to_string(id) + ":" + name; }
};

TEST_F(ScanScheduler, EqualPrioritiesRunFirstInFirstOutAndNeverPreemptEachOther)
{
    ieee80211_scan_params p1 = quick({1}), p2 = quick({6}), p3 = quick({11});
    uint32_t a = start(p1, 1);
    // The later requests arrive at 10 and 20 ms, well inside the first scan's dwell of 100 ms, so
    // both have to wait behind a running scan of equal priority.
    run(10);
    uint32_t b = start(p2, 1);
    run(10);
    uint32_t c = start(p3, 1);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), (std::vector<uint32_t>{a, b, c})) << "ids count from 1";
    run(2000);
    EXPECT_EQ((Names{ms(a, "STARTED"), ms(a, "COMPLETED"), ms(b, "STARTED"), ms(b, "COMPLETED"), ms(c, "STARTED"),
                     ms(c, "COMPLETED")}),
              milestones());
}

TEST_F(ScanScheduler, QueueOrdersByAbsolutePriorityKeepingArrivalOrderAmongEquals)
{
    // A duration of 0 suspends without a time limit. With nothing starting, all four requests stay
    // queued and their order can be read.
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), requestor_, 0));
    ieee80211_scan_params p = quick({1});
    // The initialisers run from left to right, so this is also the arrival order. The station row
    // turns the priorities 1, 3, 2, 3 into 20, 40, 30, 40; the two at 40 keep their order of
    // arrival.
    uint32_t low = start(p, 1), high1 = start(p, 3), mid = start(p, 2), high2 = start(p, 3);
    EXPECT_EQ((std::vector<uint32_t>{high1, high2, mid, low}), queue_ids());
    EXPECT_TRUE(wlan_scan_is_pending(vap_));
    run(500);
    EXPECT_TRUE(events_.empty()) << "nothing starts while disabled";
    ASSERT_EQ(0, wlan_scan_scheduler_enable(ic(), requestor_));
    run(2000);
    EXPECT_EQ((Names{ms(high1, "STARTED"), ms(high1, "COMPLETED"), ms(high2, "STARTED"), ms(high2, "COMPLETED"),
                     ms(mid, "STARTED"), ms(mid, "COMPLETED"), ms(low, "STARTED"), ms(low, "COMPLETED")}),
              milestones());
    EXPECT_FALSE(wlan_scan_is_pending(vap_));
}

TEST_F(ScanScheduler, BetterRequestPreemptsAndThePreemptedScanResumesAtTheInterruptedChannel)
{
    // Ranks are 20 for a, 10 for c and 40 for b. Only b beats the running scan; c has to wait for
    // both.
    ieee80211_scan_params pa = quick({1, 6, 11}), pc = quick({36}), pb = quick({40});
    uint32_t a = start(pa, 1);
    uint32_t c = start(pc, 0);
    // At 150 ms the scan has finished channel 1 and is about 50 ms into channel 6, so the
    // preemption below cuts a visit short.
    run(150);
    ASSERT_EQ((std::vector<uint16_t>{2412, 2437}), visited(a));
    uint32_t b = start(pb, 3);
    // Enough for the switch to b, but far less than its dwell of 100 ms, so b is still running
    // when the queue is read.
    run(20);
    EXPECT_EQ((std::vector<uint32_t>{a, c}), queue_ids()) << "behind the new request, ahead of the lower one";
    ieee80211_scan_request_info info;
    ASSERT_EQ(0, wlan_scan_get_request_info(vap_, a, &info));
    EXPECT_EQ(IEEE80211_SCAN_STATUS_PREEMPTED, info.status);
    run(2000);
    // A resumed scan reports RESTARTED, not a second STARTED, and still runs before c because it
    // kept its rank of 20.
    EXPECT_EQ((Names{ms(a, "STARTED"), ms(a, "PREEMPTED"), ms(b, "STARTED"), ms(b, "COMPLETED"), ms(a, "RESTARTED"),
                     ms(a, "COMPLETED"), ms(c, "STARTED"), ms(c, "COMPLETED")}),
              milestones());
    EXPECT_EQ(IEEE80211_REASON_PREEMPTED, reason(a, IEEE80211_SCAN_PREEMPTED));
    // This reason tells a resume from the wrap of a continuous scan, which also reports RESTARTED
    // but with reason NONE.
    EXPECT_EQ(IEEE80211_REASON_PREEMPTED, reason(a, IEEE80211_SCAN_RESTARTED));
    // 2437 appears twice because the interrupted visit is repeated in full, while the finished
    // 2412 is not visited again.
    EXPECT_EQ((std::vector<uint16_t>{2412, 2437, 2437, 2462}), visited(a));
}

TEST_F(ScanScheduler, PreemptedScanWhoseChannelListChangedEndsCompletedRunFailed)
{
    // Without named channels the scan depends on the device's channel table, so a change to that
    // table changes the list the preempted scan would resume with.
    ieee80211_scan_params pa = quick({}), pb = quick({40});
    uint32_t a = start(pa, 1);
    run(150);
    uint32_t b = start(pb, 3);
    run(20);
    // The change is made while b still holds the scanner, before the preempted scan gets its turn.
    // The loop goes on after a match because a channel number can have more than one record.
    for (int i = 0; i < ic()->ic_nchans; i++)
        if (ic()->ic_channels[i].ic_ieee == 48)
            ic()->ic_channels[i].ic_flagext |= IEEE80211_CHANEXT_UNAVAILABLE;
    wlan_scan_update_all_channels(vap_);
    run(2000);
    EXPECT_EQ((Names{ms(a, "STARTED"), ms(a, "PREEMPTED"), ms(b, "STARTED"), ms(b, "COMPLETED"), ms(a, "COMPLETED")}),
              milestones());
    // The failed resume gives no RESTARTED. The last event is the preempted scan's COMPLETED, as
    // the list above has just shown, so back() reads the right record.
    EXPECT_EQ(IEEE80211_REASON_RUN_FAILED, events_.back().reason);
}

TEST_F(ScanScheduler, DisablingForTwoSecondsPreemptsTheScanAndResumesItAfterwards)
{
    ieee80211_scan_params pa = quick({1, 6, 11});
    uint32_t a = start(pa, 1);
    run(50);
    // Taken before the call, so that the resume can be checked to the millisecond against the 2000
    // ms asked for.
    const int64_t disabled = now();
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), 0x8001, 2000));
    run(10);
    EXPECT_EQ((Names{ms(a, "STARTED"), ms(a, "PREEMPTED")}), milestones());
    // The call returns 0 although it changes nothing, so the return code can't show whether the
    // scheduler was enabled. The missing RESTARTED below does.
    EXPECT_EQ(0, wlan_scan_scheduler_enable(ic(), 0x8002)) << "another requestor is ignored";
    // This brings the time to 1910 ms after the suspension, just short of its end; the next run
    // crosses it.
    run(1900);
    EXPECT_EQ(nullptr, find(a, IEEE80211_SCAN_RESTARTED));
    run(200);
    const ScanEventRec* resumed = find(a, IEEE80211_SCAN_RESTARTED);
    ASSERT_NE(nullptr, resumed);
    EXPECT_EQ(disabled + 2000, resumed->at_ms);
}

TEST_F(ScanScheduler, UntimedSuspensionLastsUntilTheSameRequestorEnablesEvenOverAnEarlierTimer)
{
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), 0x8001, 500));
    // The second call replaces both the requestor and the time limit. If the 500 ms timer
    // survived, the scan would start during the 3000 ms run below.
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), 0x8002, 0));
    ieee80211_scan_params p = quick({1});
    uint32_t a = start(p);
    run(3000);
    EXPECT_TRUE(events_.empty());
    // The first requestor no longer owns the suspension, so its enable is accepted with 0 but has
    // no effect.
    EXPECT_EQ(0, wlan_scan_scheduler_enable(ic(), 0x8001));
    run(100);
    EXPECT_TRUE(events_.empty()) << "the suspension was taken over";
    EXPECT_EQ(0, wlan_scan_scheduler_enable(ic(), 0x8002));
    run(500);
    EXPECT_EQ((Names{ms(a, "STARTED"), ms(a, "COMPLETED")}), milestones());
}

// One cancel call and what it should leave behind. The desc becomes part of the test's name, so it
// may hold only letters, digits and underscores.
struct RemoveCase {
    const char* desc;
    uint32_t selector;   // 0: the scan id of the second vap's request
    // Which vap makes the call. It matters for IEEE80211_SCAN_ID_VAP_ALL, which selects the
    // requests of the calling vap.
    bool from_second_vap;
    Names expect;        // milestones after the cancel, with R1 running, R2 and R3 queued
};

class ScanSchedulerRemoval : public ScanScheduler, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(ScanSchedulerRemoval, SelectorDecidesWhatGoes)
{
    const RemoveCase& c = GetParam();
    ieee80211_vap* other = create_vap(IEEE80211_M_STA);
    // Two channels of 200 ms keep R1 running for about 400 ms, so the cancel at 50 ms finds one
    // running and two queued requests.
    ieee80211_scan_params p = quick({1, 6}, 200);
    uint32_t r1 = start(p), r2 = start(p), r3 = start(p, 0, other);
    // The expected lists name the requests by number, so they hold only if the ids are exactly 1,
    // 2 and 3.
    ASSERT_EQ((std::vector<uint32_t>{1, 2, 3}), (std::vector<uint32_t>{r1, r2, r3}));
    run(50);
    // Drops R1's STARTED, since the expected lists begin at the cancel.
    events_.clear();
    const uint32_t selector = c.selector ? c.selector : r3;
    ASSERT_EQ(0, wlan_scan_cancel(c.from_second_vap ? other : vap_, requestor_, selector, 0));
    run(3000);
    EXPECT_EQ(c.expect, milestones());
}

// R1 and R2 belong to the first vap, R3 to the second. Cancelled requests that were queued end as
// DEQUEUED, the running one as COMPLETED, and whatever is left then starts. In "scan_id" the first
// vap removes R3, so an id works across vaps. In "other_top_byte" the low bits equal R1's id but
// the top byte matches nothing: the call still returns 0 and all three scans run to their end.
INSTANTIATE_TEST_SUITE_P(
    Selectors, ScanSchedulerRemoval,
    ::testing::Values(RemoveCase{"all", IEEE80211_SCAN_ID_ALL, false, {"2:DEQUEUED", "3:DEQUEUED", "1:COMPLETED"}},
                      RemoveCase{"calling_vap",
                                 IEEE80211_SCAN_ID_VAP_ALL,
                                 false,
                                 {"2:DEQUEUED", "1:COMPLETED", "3:STARTED", "3:COMPLETED"}},
                      RemoveCase{"other_vap", IEEE80211_SCAN_ID_VAP_ALL, true,
                                 {"3:DEQUEUED", "1:COMPLETED", "2:STARTED", "2:COMPLETED"}},
                      RemoveCase{"scan_id", 0, false, {"3:DEQUEUED", "1:COMPLETED", "2:STARTED", "2:COMPLETED"}},
                      RemoveCase{"other_top_byte", 0x02000001, false,
                                 {"1:COMPLETED", "2:STARTED", "2:COMPLETED", "3:STARTED", "3:COMPLETED"}}),
    [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ScanScheduler, CancelledRequestsEndWithReasonCancelled)
{
    ieee80211_scan_params p = quick({1, 6}, 200);
    uint32_t r1 = start(p), r2 = start(p);
    run(50);
    ASSERT_EQ(0, wlan_scan_cancel(vap_, requestor_, IEEE80211_SCAN_ID_ALL, 0));
    run(100);
    // Both get the same reason, but the event differs: DEQUEUED for a request that was still
    // waiting, COMPLETED for the one that was running.
    EXPECT_EQ("DEQUEUED/CANCELLED", names(r2, true).back());
    EXPECT_EQ("COMPLETED/CANCELLED", names(r1, true).back());
}

TEST_F(ScanScheduler, ScanIdAfterFfffffIsZeroThenOne)
{
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), requestor_, 0));
    // The counter is advanced before use and kept to 24 bits: 0xFFFFFE gives 0xFFFFFF, then 0,
    // then 1. So 0 is a valid scan id and can't serve as a mark for "no scan".
    scheduler()->ssc_scan_id_counter = 0xFFFFFE;
    ieee80211_scan_params p = quick({1});
    EXPECT_EQ(0xFFFFFFu, start(p));
    EXPECT_EQ(0u, start(p));
    EXPECT_EQ(1u, start(p));
}

TEST_F(ScanScheduler, RaisingAQueuedRequestAboveTheRunningOnePreemptsAtOnce)
{
    ieee80211_scan_params p = quick({1, 6, 11});
    uint32_t running = start(p, 1);
    uint32_t queued = start(p, 0);
    run(50);
    // Base 4 lifts the queued request from 10 to 50, above the running scan's 20. No new request
    // arrives, so the preemption has to come from the change of priority itself.
    ASSERT_EQ(0, wlan_scan_scheduler_set_priority(vap_, requestor_, queued, 4));
    run(10);
    EXPECT_EQ((Names{ms(running, "STARTED"), ms(running, "PREEMPTED"), ms(queued, "STARTED")}), milestones());
    // Lets both scans run out before the fixture is torn down.
    run(3000);
}

TEST_F(ScanScheduler, LoweredRunningScanIsPreemptedButKeepsRuntimeForced)
{
    ieee80211_scan_params p = quick({1, 6, 11});
    uint32_t running = start(p, 3);
    run(20);
    ASSERT_TRUE(scanner()->ss_flags & IEEE80211_SCAN_RUNTIME_FORCED) << "priority 3";
    // The forced flag was set because the scan started with priority 3. Lowering the priority
    // changes ss_priority but doesn't take the flag back.
    ASSERT_EQ(0, wlan_scan_scheduler_set_priority(vap_, requestor_, running, 0));
    EXPECT_TRUE(scanner()->ss_flags & IEEE80211_SCAN_RUNTIME_FORCED);
    EXPECT_EQ(0, scanner()->ss_priority);
    run(20);
    EXPECT_EQ((Names{ms(running, "STARTED")}), milestones()) << "nothing better waits";
    // Rank 20 now beats the lowered scan's 10. Against its original rank of 40 this request would
    // have waited.
    uint32_t queued = start(p, 1);
    run(20);
    EXPECT_EQ((Names{ms(running, "STARTED"), ms(running, "PREEMPTED"), ms(queued, "STARTED")}), milestones());
    // Valid base priorities are 0 to 4; anything above is refused and not clamped.
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_scan_scheduler_set_priority(vap_, requestor_, queued, 5));
    run(3000);
}

TEST_F(ScanScheduler, RefusedStartEndsDequeuedRunFailedAndTheNextStartsInTheSamePass)
{
    // Both requests have to be queued before the scheduler looks at them, or the good one couldn't
    // show that a failed start moves straight on to the next.
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), requestor_, 0));
    ieee80211_scan_params bad = quick({1});
    // The assignment discards the flags from base_params(), the bands among them, and the scanner
    // refuses to start such a request. wlan_scan_start() still accepts it, so the failure shows up
    // as an event.
    bad.flags = IEEE80211_SCAN_PASSIVE;
    ieee80211_scan_params good = quick({6});
    uint32_t refused = start(bad), next = start(good);
    ASSERT_EQ(0, wlan_scan_scheduler_enable(ic(), requestor_));
    run(5);
    EXPECT_EQ((Names{ms(refused, "DEQUEUED"), ms(next, "STARTED")}), milestones());
    EXPECT_EQ(IEEE80211_REASON_RUN_FAILED, reason(refused, IEEE80211_SCAN_DEQUEUED));
    // Equal times prove that the next request doesn't wait for a later pass.
    EXPECT_EQ(at(refused, IEEE80211_SCAN_DEQUEUED), at(next, IEEE80211_SCAN_STARTED));
    run(1000);
}

TEST_F(ScanScheduler, ForcedFlagOfAQueuedRequestTogglesWithoutMovingIt)
{
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), requestor_, 0));
    ieee80211_scan_params p = quick({1});
    uint32_t first = start(p, 2), second = start(p, 2);
    // Equal priorities keep their arrival order, so second is the tail. The head is checked as
    // well, to show that the neighbour's flags stay as they were.
    ASSERT_EQ(0, wlan_scan_scheduler_set_forced_flag(vap_, requestor_, second, 1));
    EXPECT_EQ((std::vector<uint32_t>{first, second}), queue_ids());
    EXPECT_TRUE(scheduler()->ssc_queue.tail->params.flags & IEEE80211_SCAN_FORCED);
    EXPECT_FALSE(scheduler()->ssc_queue.head->params.flags & IEEE80211_SCAN_FORCED);
    ASSERT_EQ(0, wlan_scan_scheduler_set_forced_flag(vap_, requestor_, second, 0));
    EXPECT_FALSE(scheduler()->ssc_queue.tail->params.flags & IEEE80211_SCAN_FORCED);
}

TEST_F(ScanScheduler, ForcedFlagOfTheRunningScanSetsAndClearsRuntimeForced)
{
    ieee80211_scan_params p = quick({1, 6, 11});
    uint32_t id = start(p, 0);
    run(20);
    ASSERT_FALSE(scanner()->ss_flags & IEEE80211_SCAN_RUNTIME_FORCED);
    // For a running scan the request's flag turns into RUNTIME_FORCED in the scanner. Priority 0
    // did not set it at the start, so the change comes from this call.
    ASSERT_EQ(0, wlan_scan_scheduler_set_forced_flag(vap_, requestor_, id, 1));
    EXPECT_TRUE(scanner()->ss_flags & IEEE80211_SCAN_RUNTIME_FORCED);
    // The selector for all scans reaches the running one too, not just the queue.
    ASSERT_EQ(0, wlan_scan_scheduler_set_forced_flag(vap_, requestor_, IEEE80211_SCAN_ID_ALL, 0));
    EXPECT_FALSE(scanner()->ss_flags & IEEE80211_SCAN_RUNTIME_FORCED);
    run(1000);
}

TEST_F(ScanScheduler, RequestInformationOfQueuedRunningAndUnknownRequests)
{
    ieee80211_scan_params p = quick({1, 6});
    p.min_beacon_count = 7;
    uint32_t running = start(p, 1);
    uint32_t queued = start(p, 0);
    run(10);
    ieee80211_scan_request_info info;
    memset(&info, 0, sizeof(info));
    // Values set beforehand show which fields the call writes: 0xF comes back as 0xC because just
    // bits 0 and 1 are cleared, and next_channel keeps its 99 for a queued request.
    info.info_flags = 0xF;
    info.next_channel = 99;
    ASSERT_EQ(0, wlan_scan_get_request_info(vap_, queued, &info));
    EXPECT_EQ((int32_t)queued, info.scan_id);
    EXPECT_EQ(IEEE80211_SCAN_STATUS_QUEUED, info.status);
    EXPECT_EQ(0, info.priority);
    EXPECT_EQ(7, info.min_beacon_count);
    EXPECT_EQ(100, info.min_dwell_time_active);
    EXPECT_EQ(0u, info.start_time);
    EXPECT_EQ(0xCu, info.info_flags) << "bits 0 and 1 cleared, the rest left";
    EXPECT_EQ(99, info.next_channel) << "not filled";

    ASSERT_EQ(0, wlan_scan_get_request_info(vap_, running, &info));
    EXPECT_EQ(IEEE80211_SCAN_STATUS_RUNNING, info.status);
    EXPECT_EQ(2, info.num_channels);

    // The pattern makes sure that the zeros found below were written by the failing call.
    // Comparing the whole struct includes its padding.
    memset(&info, 0x5A, sizeof(info));
    // A selector for several scans is not an id, so it matches no single request.
    EXPECT_EQ(IEEE80211_E_NOMEM, wlan_scan_get_request_info(vap_, IEEE80211_SCAN_ID_VAP_ALL, &info));
    ieee80211_scan_request_info zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info)));
    run(2000);
}

TEST_F(ScanScheduler, AbsolutePriorityFromTheVapsModeAndBase)
{
    EXPECT_EQ(30u, ieee80211_scan_scheduler_get_absolute_priority(scheduler(), vap_, 2));
    // The lookup wraps a base priority that is too large, 6 % 5 = 1, and so reads 20.
    // wlan_scan_start() is stricter and refuses 5 and -1 at the end of this test.
    EXPECT_EQ(20u, ieee80211_scan_scheduler_get_absolute_priority(scheduler(), vap_, 6)) << "modulo 5";
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ap->iv_p2p_kind = 1;
    EXPECT_EQ(240u, ieee80211_scan_scheduler_get_absolute_priority(scheduler(), ap, 4));
    // With two rows, kind 1 reads the second. Kind 2 lies past the end and falls back to the last
    // row, whose entry 1 is 210.
    ap->iv_p2p_kind = 2;
    EXPECT_EQ(210u, ieee80211_scan_scheduler_get_absolute_priority(scheduler(), ap, 1)) << "the last row";
    ieee80211_vap* ibss = create_vap(IEEE80211_M_IBSS);
    EXPECT_EQ(0u, ieee80211_scan_scheduler_get_absolute_priority(scheduler(), ibss, 4)) << "a mode without rows";
    ieee80211_scan_params p = quick({1});
    uint32_t id = 0;
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_scan_start(vap_, &p, requestor_, 5, &id));
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_scan_start(vap_, &p, requestor_, -1, &id));
}

TEST_F(ScanScheduler, RequestWaitingPastItsMaximumScanTimeIsDroppedAtTheNextWatchdogTick)
{
    ieee80211_scan_params longer = quick({1}, 3000);
    // The maximum dwell is raised along with the minimum, so the running scan holds the scanner
    // for the full 3000 ms.
    longer.max_dwell_time_active = 3000;
    uint32_t running = start(longer);
    ieee80211_scan_params p = quick({6});
    p.max_scan_time = 300;
    const int64_t queued_at = now();
    uint32_t waiting = start(p);
    run(1100);
    // The event is COMPLETED although the request never started, so a COMPLETED without a STARTED
    // before it is possible.
    EXPECT_EQ((Names{"COMPLETED/TIMEDOUT"}), names(waiting, true));
    // The limit passes at 300 ms but is noticed at a watchdog tick, which can come up to 1000 ms
    // later.
    EXPECT_LE(at(waiting, IEEE80211_SCAN_COMPLETED), queued_at + 1000 + 300);
    EXPECT_EQ(nullptr, find(running, IEEE80211_SCAN_COMPLETED));
    run(3000);
}

TEST_F(ScanScheduler, DetachFreesQueuedRequestsAndTheirCopies)
{
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), requestor_, 0));
    uint8_t ie[8] = {0xDD, 6, 1, 2, 3, 4, 5, 6};
    ieee80211_scan_params p = quick({1, 6, 11});
    p.ie_data = ie;
    p.ie_len = sizeof(ie);
    // Two requests from the same parameters, each with a channel list and information element of
    // its own to be freed.
    start(p);
    start(p);
    ASSERT_EQ(2u, queue_ids().size());
    // The vaps go before the device they belong to. The loop ends because destroy_vap() takes the
    // vap out of vaps_.
    while (!vaps_.empty())
        destroy_vap(&vaps_.back()->vap);
    ieee80211_ic_detach(ic());
    // Records that the detach is already done, so that the fixture doesn't repeat it.
    attached_ = false;
    EXPECT_EQ(nullptr, ic()->ic_scanner);
    // The fixture's leak check is the assertion.
}

}  // namespace
}  // namespace umac_test
