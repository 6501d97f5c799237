// The off-channel scheduler and its requests: creation and its failures,
// queueing into the lists, dequeueing, the run and its events, the TSF
// timer it arms, switching it off, and freeing requests.
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/resmgr_oc_fixture.h"

namespace umac_test {
namespace {

class OcSched : public OcTest {};

// ---- creation ------------------------------------------------------------------------------------

TEST_F(OcSched, CreationGivesThePoolsTheLeadSplitAndTheScanRequest)
{
    // The fixture's radio already has a scheduler, so it is deleted and built again here, with
    // ic_offchan_time set before the create that uses it. That time is part of the first lead,
    // 1200 + 3500 = 4700, and the second lead is what remains of 10000, which is 5300.
    ieee80211_resmgr_oc_scheduler_delete(rm());
    EXPECT_EQ(nullptr, rm()->rm_oc_scheduler);
    EXPECT_EQ(nullptr, rm()->rm_scan_req);
    ic()->ic_offchan_time = 1200;
    ASSERT_EQ(0, ieee80211_resmgr_oc_scheduler_create(rm(), OC_SCHED_POLICY_ROUND_ROBIN));
    ieee80211_oc_scheduler* s = sched();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(rm(), s->owner);
    EXPECT_EQ(OC_SCHED_POLICY_ROUND_ROBIN, s->policy);
    EXPECT_EQ(size_t(OC_SCHED_NUM_TIMESLOTS), free_slots());
    size_t pes = 0;
    for (LIST_ENTRY* e = s->free_pes.Flink; e != &s->free_pes; e = e->Flink)
        pes++;
    EXPECT_EQ(size_t(OC_SCHED_NUM_POLICY_ENTRIES), pes);
    EXPECT_EQ(4700u, s->pre_tbtt_lead[0]) << "the radio's timing value + 3500";
    EXPECT_EQ(5300u, s->pre_tbtt_lead[1]) << "the rest of 10000";
    EXPECT_EQ(OC_SCHED_RUN_INIT, s->run_state);
    EXPECT_EQ(OC_SCHED_OFF, s->on_off);

    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    ASSERT_NE(nullptr, scan);
    EXPECT_EQ(nullptr, scan->vap);
    EXPECT_EQ(10000u, scan->duration);
    EXPECT_EQ(0u, scan->interval);
    EXPECT_EQ(OC_REQ_PRIORITY_HIGH, scan->priority);
    EXPECT_EQ(0, scan->periodic);
    EXPECT_EQ(OC_REQ_TYPE_SCAN, scan->type);
    EXPECT_EQ(OC_REQ_STATE_IDLE, scan->state);
    EXPECT_EQ(1u, scan->id);
    EXPECT_EQ(2u, s->next_req_id);
}

// Runs create with its nth allocation failing, n counting up from 1, until a pass succeeds. A
// failed pass must leave both pointers of the resource manager null and give back whatever it had
// allocated before the failure. Create makes five allocations, so passes 1 to 5 fail and pass 6
// succeeds; an allocation added to create has to be counted in the expected 5.
TEST_F(OcSched, EachAllocationFailingLeavesNothingAndClearsThePointer)
{
    ieee80211_resmgr_oc_scheduler_delete(rm());
    const size_t before = plat::outstanding_allocations();
    int failures = 0;
    int status = -1;
    for (uint64_t n = 1; n < 20 && status != 0; n++) {
        plat::fail_nth_allocation(n);
        status = ieee80211_resmgr_oc_scheduler_create(rm(), OC_SCHED_POLICY_ROUND_ROBIN);
        // Needed on the pass that succeeds too: its sixth allocation never came, so the failure is
        // still armed and would hit some later allocation.
        plat::clear_failure_injection();
        if (status != 0) {
            failures++;
            EXPECT_EQ(IEEE80211_E_NOMEM, status) << "allocation " << n;
            EXPECT_EQ(nullptr, rm()->rm_oc_scheduler) << "allocation " << n;
            EXPECT_EQ(nullptr, rm()->rm_scan_req) << "allocation " << n;
            EXPECT_EQ(before, plat::outstanding_allocations()) << "allocation " << n << ":\n" << plat::leak_report();
        }
    }
    EXPECT_EQ(0, status);
    EXPECT_EQ(5, failures) << "the object, the TSF timer, the two pools and the scan request";
}

// ---- queueing ------------------------------------------------------------------------------------

TEST_F(OcSched, PeriodicRequestsQueueByChannelAndAThirdChannelWaits)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* b = oc_vap(IEEE80211_M_HOSTAP, 6);
    ieee80211_vap* c = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* d = oc_vap(IEEE80211_M_STA, 11);
    // Each of the two periodic lists holds one channel. a takes list 0 for channel 1, b takes list
    // 1 for channel 6, and c joins a because it shares its channel. For d on channel 11 neither
    // list is free, yet start still returns 0, so a caller learns of it from the request's state
    // or status and not from the return value.
    for (ieee80211_vap* v : {a, b, c, d})
        ASSERT_EQ(0, ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 1)));
    auto list = [&](int i) {
        std::vector<ieee80211_resmgr_oc_sched_req*> out;
        for (LIST_ENTRY* e = sched()->high_prio_periodic_list[i].Flink; e != &sched()->high_prio_periodic_list[i];
             e = e->Flink)
            out.push_back(CONTAINING_RECORD(e, ieee80211_resmgr_oc_sched_req, link));
        return out;
    };
    EXPECT_EQ((std::vector<ieee80211_resmgr_oc_sched_req*>{req(a, 1), req(c, 1)}), list(0));
    EXPECT_EQ((std::vector<ieee80211_resmgr_oc_sched_req*>{req(b, 1)}), list(1));
    EXPECT_EQ(OC_REQ_STATE_IDLE, req(d, 1)->state) << "a third channel is not queued";
    EXPECT_FALSE(ocs_req_linked(req(d, 1)));
    EXPECT_EQ(OC_SCHED_REQ_STOPPED, ieee80211_resmgr_oc_sched_get_req_status(rm(), req(d, 1)));
    EXPECT_EQ(OC_SCHED_REQ_SCHEDULED, ieee80211_resmgr_oc_sched_get_req_status(rm(), req(c, 1)));

    // A group owner's request goes first: its beacon times set the slots.
    ieee80211_vap* go = oc_vap(IEEE80211_M_HOSTAP, 6);
    make_group_owner(go);
    ASSERT_EQ(0, ieee80211_resmgr_oc_sched_req_start(rm(), req(go, 1)));
    EXPECT_EQ((std::vector<ieee80211_resmgr_oc_sched_req*>{req(go, 1), req(b, 1)}), list(1));

    // Once a list empties, the waiting request finds room when started again.
    ieee80211_resmgr_oc_sched_req_stop(rm(), req(go, 1));
    // Stopping go alone would leave b in list 1 and the list tied to channel 6, so both are
    // stopped before d on channel 11 is tried again.
    ieee80211_resmgr_oc_sched_req_stop(rm(), req(b, 1));
    EXPECT_EQ(OC_REQ_STATE_STOPPED, req(b, 1)->state);
    ASSERT_EQ(0, ieee80211_resmgr_oc_sched_req_start(rm(), req(d, 1)));
    EXPECT_EQ((std::vector<ieee80211_resmgr_oc_sched_req*>{req(d, 1)}), list(1));
    EXPECT_EQ(OC_REQ_STATE_QUEUED, req(d, 1)->state);
}

struct OneShotCase {
    const char* desc;
    int urgent;
    int priority;
    const char* order;   // of the one-shot list after x, then y, then the case's request z
};

class OcOneShotQueue : public OcSched, public ::testing::WithParamInterface<OneShotCase> {};

// x and y are started first and are not urgent, so the list reads xy when z comes. An urgent z
// goes to the head and gives zxy, a plain one goes to the tail and gives xyz. Priority decides
// before urgency does: a z of priority 1 goes to low_prio_list although it is urgent, and the
// one-shot list stays xy.
TEST_P(OcOneShotQueue, UrgentGoesFirstOthersLast)
{
    const OneShotCase& c = GetParam();
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req* x = ieee80211_resmgr_oc_sched_req_alloc(rm(), v, 30, 0, 2, 0, OC_REQ_TYPE_VAP);
    ieee80211_resmgr_oc_sched_req* y = ieee80211_resmgr_oc_sched_req_alloc(rm(), v, 30, 0, 2, 0, OC_REQ_TYPE_VAP);
    ieee80211_resmgr_oc_sched_req* z =
        ieee80211_resmgr_oc_sched_req_alloc(rm(), v, 30, 0, c.priority, 0, OC_REQ_TYPE_VAP);
    z->urgent = c.urgent;
    names_ = {{x, 'x'}, {y, 'y'}, {z, 'z'}};
    for (ieee80211_resmgr_oc_sched_req* r : {x, y, z})
        ieee80211_resmgr_oc_sched_req_start(rm(), r);
    std::string order, low;
    for (LIST_ENTRY* e = sched()->oneshot_list.Flink; e != &sched()->oneshot_list; e = e->Flink)
        order += names_[CONTAINING_RECORD(e, ieee80211_resmgr_oc_sched_req, link)];
    for (LIST_ENTRY* e = sched()->low_prio_list.Flink; e != &sched()->low_prio_list; e = e->Flink)
        low += names_[CONTAINING_RECORD(e, ieee80211_resmgr_oc_sched_req, link)];
    EXPECT_EQ(c.order, order);
    EXPECT_EQ(c.priority == 2 ? "" : "z", low);
    EXPECT_EQ(OC_REQ_STATE_QUEUED, z->state);
    EXPECT_EQ(OC_SCHED_REQ_SCHEDULED, ieee80211_resmgr_oc_sched_get_req_status(rm(), z));
    for (ieee80211_resmgr_oc_sched_req* r : {x, y, z}) {
        ieee80211_resmgr_oc_sched_req_stop(rm(), r);
        ieee80211_resmgr_oc_sched_req_free(rm(), r);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OcOneShotQueue,
                         ::testing::Values(OneShotCase{"urgent_at_the_head", 1, 2, "zxy"},
                                           OneShotCase{"other_at_the_tail", 0, 2, "xyz"},
                                           OneShotCase{"low_priority_in_its_own_list", 1, 1, "xy"}),
                         [](const auto& info) { return std::string(info.param.desc); });

// Start goes by the request's state. From COMPLETED it sets QUEUED and leaves the links alone;
// from STOPPED it puts the request into its list. Hence QUEUED does not prove that a request is in
// a list, and ocs_req_linked() has to be asked for that. Stop sets STOPPED for a queued request
// whether or not it finds it.
TEST_F(OcSched, ACompletedRequestStartedIsQueuedWithoutLinkingAndAnUnlistedStopStillStops)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req* r = req(v, 4);
    r->state = OC_REQ_STATE_COMPLETED;
    EXPECT_EQ(0, ieee80211_resmgr_oc_sched_req_start(rm(), r));
    EXPECT_EQ(OC_REQ_STATE_QUEUED, r->state);
    EXPECT_FALSE(ocs_req_linked(r)) << "not linked again";
    EXPECT_TRUE(IsListEmpty(&sched()->oneshot_list));
    EXPECT_EQ(0, ieee80211_resmgr_oc_sched_req_stop(rm(), r));
    EXPECT_EQ(OC_REQ_STATE_STOPPED, r->state) << "not found, stopped all the same";

    // A stopped request is queued again by a start.
    EXPECT_EQ(0, ieee80211_resmgr_oc_sched_req_start(rm(), r));
    EXPECT_TRUE(ocs_req_linked(r));
    // Stopping an idle or stopped request changes nothing.
    ieee80211_resmgr_oc_sched_req* idle = req(v, 0);
    ieee80211_resmgr_oc_sched_req_stop(rm(), idle);
    EXPECT_EQ(OC_REQ_STATE_IDLE, idle->state);

    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_oc_sched_req_start(rm(), nullptr));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_oc_sched_req_stop(rm(), nullptr));
    EXPECT_EQ(OC_SCHED_REQ_STOPPED, ieee80211_resmgr_oc_sched_get_req_status(rm(), nullptr));
}

TEST_F(OcSched, FreeingARequestStillInAListTakesItOutFirst)
{
    // Its priority changed after it was queued: the stop looks for it in the
    // wrong list and leaves it linked.
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    ieee80211_resmgr_oc_sched_req* r =
        ieee80211_resmgr_oc_sched_req_alloc(rm(), nullptr, 20, 0, OC_REQ_PRIORITY_HIGH, 0, OC_REQ_TYPE_SCAN);
    ieee80211_resmgr_oc_sched_req_start(rm(), r);
    ieee80211_resmgr_oc_sched_req_start(rm(), scan);
    ieee80211_resmgr_oc_sched_req_priority_set(r, OC_REQ_PRIORITY_LOW);
    ieee80211_resmgr_oc_sched_req_stop(rm(), r);
    EXPECT_EQ(OC_REQ_STATE_STOPPED, r->state);
    ASSERT_TRUE(ocs_req_linked(r));
    // Free cannot count on the stop having unlinked the request. If it released r while still
    // linked, the one-shot list would keep pointing into freed memory, and the computation below
    // would walk through it.
    ieee80211_resmgr_oc_sched_req_free(rm(), r);
    ASSERT_EQ(sched()->oneshot_list.Flink, &scan->link) << "only the scan request is left";
    EXPECT_EQ(scan->link.Flink, &sched()->oneshot_list);
    // A computation walks the list: nothing freed is touched.
    EXPECT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(1u, slots().size());
    EXPECT_EQ(scan, slots()[0].req);
}

// ---- the run ----------------------------------------------------------------------------------------

TEST_F(OcSched, ASecondRunAtTheSameTsfDoesNothing)
{
    // The scheduler ignores a run whose TSF equals that of the run before it. v's request is
    // started in between so that a computation would show, by changed slots and by the request
    // turning SCHEDULED. It stays QUEUED through the events 1 to 7, STOP left out, and is
    // scheduled once the TSF is 1 us further on. A test that wants a second run to take effect
    // therefore has to move the TSF first.
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    ieee80211_resmgr_oc_sched_req_start(rm(), scan);
    ASSERT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    const std::vector<OcSlot> first = slots();
    ASSERT_EQ(1u, first.size());
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 1));
    for (int event = 1; event <= 7; event++) {
        if (event == OC_SCHED_EVENT_STOP)
            continue;
        EXPECT_EQ(0, run_event(event));
        EXPECT_EQ(first, slots()) << "event " << event;
    }
    EXPECT_EQ(OC_REQ_STATE_QUEUED, req(v, 1)->state) << "not computed";
    set_tsf(kTbtt0 + 1);
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_START_REQUEST));
    EXPECT_EQ(OC_REQ_STATE_SCHEDULED, req(v, 1)->state);
}

// Uses run_event() directly, because run_at() would switch the scheduler on and so replace INIT
// with RESTART. The TSF moves by 1 us between events, or the later ones would be dropped as runs
// at the same TSF. The third event computes at kTbtt0 + 2, where the scan's 10000 us slot begins,
// so the timer goes to kTbtt0 + 10002.
TEST_F(OcSched, InitIgnoresTsfChangesAndMediaStreamingThenComputesOnTheFirstOtherEvent)
{
    ieee80211_resmgr_oc_sched_req_start(rm(), rm()->rm_scan_req);
    set_tsf(kTbtt0);
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_TSF_TIMER_CHANGED));
    set_tsf(kTbtt0 + 1);
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE));
    EXPECT_EQ(OC_SCHED_RUN_INIT, sched()->run_state);
    EXPECT_TRUE(slots().empty());
    EXPECT_FALSE(timer_armed());

    set_tsf(kTbtt0 + 2);
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_TSF_TIMER_EXPIRED));
    EXPECT_EQ(OC_SCHED_RUN_RUNNING, sched()->run_state);
    ASSERT_EQ(1u, slots().size());
    EXPECT_EQ(rm()->rm_scan_req, sched()->cur_req) << "the slot in progress";
    EXPECT_TRUE(timer_armed());
    EXPECT_EQ(uint32_t(kTbtt0 + 2 + 10000), timer_at()) << "at its end";
}

struct ElapsedCase {
    const char* desc;
    uint32_t duration_us;
    int64_t away_ms;
    uint32_t elapsed;   // after the TSF change
    int state;
};

class OcTsfChange : public OcSched, public ::testing::WithParamInterface<ElapsedCase> {};

// The time a one-shot has used is taken from the clock that run() moves and not from the TSF. With
// 30 ms away and the TSF only 500 us on, the request is charged 30 * 1000 = 30000 us. Out of
// 1000000 us that leaves time, and the request stays SCHEDULED. At 30000 out of 30000 it is
// already used up, so equality counts as done.
TEST_P(OcTsfChange, AddsTheTimeSpentToTheCurrentOneShot)
{
    const ElapsedCase& c = GetParam();
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    ieee80211_resmgr_oc_sched_req_duration_set(scan, c.duration_us);
    ieee80211_resmgr_oc_sched_req_start(rm(), scan);
    ASSERT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(scan, sched()->cur_req);
    run(c.away_ms);
    set_tsf(kTbtt0 + 500);   // jumped: not the time spent
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_TSF_TIMER_CHANGED));
    EXPECT_EQ(c.elapsed, scan->elapsed);
    EXPECT_EQ(c.state, scan->state);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OcTsfChange,
    ::testing::Values(ElapsedCase{"time_left", 1000000, 30, 30000, OC_REQ_STATE_SCHEDULED},
                      // Completed then stopped: its time is reset with the stop.
                      ElapsedCase{"used_up_exactly", 30000, 30, 0, OC_REQ_STATE_STOPPED},
                      ElapsedCase{"overdrawn", 10000, 30, 0, OC_REQ_STATE_STOPPED}),
    [](const auto& info) { return std::string(info.param.desc); });

TEST_F(OcSched, AnExpiredOneShotStillOwningItsSlotCompletesAtTheFirstRunWhoseCurrentRequestDiffers)
{
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    ieee80211_resmgr_oc_sched_req_duration_set(scan, 40000);
    ieee80211_resmgr_oc_sched_req_start(rm(), scan);
    ASSERT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_EQ(scan, sched()->cur_req);
    // Cleared by hand so that the next timer run keeps this schedule instead of computing a new
    // one.
    sched()->recompute = 0;

    // The timer's event inside the slot: it still owns it.
    set_tsf(kTbtt0 + 10000);
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_TSF_TIMER_EXPIRED));
    EXPECT_EQ(OC_REQ_STATE_SCHEDULED, scan->state);
    EXPECT_EQ(scan, sched()->cur_req);

    // An urgent vap request takes the head of a fresh schedule: the scan
    // request no longer owns the slot in progress and completes.
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 4));
    // With the flag at 0 a timer run inside the window goes on with the old schedule, in which the
    // scan still owns the slot. Only 20000 of the scan's 40000 us have passed at this run, so it
    // is the change of owner that ends it and not its duration.
    sched()->recompute = 1;
    set_tsf(kTbtt0 + 20000);
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_TSF_TIMER_EXPIRED));
    EXPECT_EQ(req(v, 4), sched()->cur_req);
    EXPECT_EQ(OC_REQ_STATE_STOPPED, scan->state) << "completed, then stopped";
    EXPECT_FALSE(ocs_req_linked(scan));
}

TEST_F(OcSched, TheTimerIsStoppedThenStartedAtTheNextBoundary)
{
    ieee80211_vap* v = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(v, 4));   // 1 s at the base
    ASSERT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_TRUE(timer_armed());
    const std::vector<OcSlot> s = slots();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(uint32_t(kTbtt0), s[0].start);
    EXPECT_EQ(req(v, 4), s[0].req);
    EXPECT_EQ(s[0].end, timer_at());
    kel_fake::FakeHwTimer* hw = fake().hwtimers[0].get();
    // At least two operations, because arming is a stop followed by a start. The order matters: a
    // stop coming last would leave the timer off although its expiry is set.
    ASSERT_GE(hw->ops.size(), 2u);
    EXPECT_EQ('s', hw->ops.back().first) << "started last";
    EXPECT_EQ(s[0].end, hw->ops.back().second);

    // The hardware TSF passes the boundary: the timer's event reaches the
    // scheduler through the machine, the one-shot completes, and the timer
    // moves to the next boundary.
    const uint32_t boundary = timer_at();
    // Uses advance() and not set_tsf(), since the timer has to fire. It takes a distance, and both
    // operands are low 32-bit words, so the unsigned difference holds even if the low word wraps
    // in between.
    advance(boundary - (uint32_t)fake().tsf64);
    EXPECT_EQ(OC_REQ_STATE_STOPPED, req(v, 4)->state);
    EXPECT_TRUE(timer_armed());
    EXPECT_NE(boundary, timer_at());
    EXPECT_GT((int32_t)(timer_at() - boundary), 0);
}

TEST_F(OcSched, OffStopsTheTimerStopsEveryRequestTellsTheOwnersAndResetsTheIds)
{
    ieee80211_vap* go = oc_vap(IEEE80211_M_HOSTAP, 1);
    ieee80211_vap* sta = oc_vap(IEEE80211_M_STA, 6);
    make_group_owner(go);
    ieee80211_resmgr_oc_sched_req* low = req(sta, 2);
    for (ieee80211_resmgr_oc_sched_req* r : {req(go, 1), req(sta, 1), req(sta, 4), low, rm()->rm_scan_req})
        ieee80211_resmgr_oc_sched_req_start(rm(), r);
    ASSERT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_TRUE(timer_armed());
    // The run above has already told the owner of its absence; without the clear, that call would
    // be counted with the one expected from switching off.
    noa_calls_.clear();

    set_tsf(kTbtt0 + 1000);
    ieee80211_resmgr_oc_sched_set_state(rm(), OC_SCHED_OFF);
    EXPECT_FALSE(timer_armed());
    EXPECT_EQ(OC_SCHED_RUN_STOPPED, sched()->run_state);
    for (ieee80211_resmgr_oc_sched_req* r : {req(go, 1), req(sta, 1), req(sta, 4), low, rm()->rm_scan_req}) {
        EXPECT_EQ(OC_REQ_STATE_STOPPED, r->state);
        EXPECT_FALSE(ocs_req_linked(r));
    }
    ASSERT_EQ(1u, noa_calls_.size());
    EXPECT_EQ(0, noa_calls_[0].count) << "no absence any more";
    EXPECT_EQ(1u, sched()->next_req_id);
    EXPECT_EQ(nullptr, sched()->cur_req);
    EXPECT_EQ(size_t(OC_SCHED_NUM_TIMESLOTS), free_slots());
    ieee80211_resmgr_oc_sched_req_free(rm(), nullptr);
}

// A run with the switch at 0 returns 0, so the caller sees no error although nothing is computed
// and no timer is armed. run_state is RESTART because run_at() has switched the scheduler on,
// which this variable does not prevent, and the run then leaves that state untouched.
TEST_F(OcSched, WithTheDriverWideSwitchAtZeroARunDoesNothing)
{
    EXPECT_EQ(1, ieee80211_rm_ocs_enabled) << "on from the start";
    ieee80211_resmgr_oc_sched_req_start(rm(), rm()->rm_scan_req);
    ieee80211_rm_ocs_enabled = 0;
    EXPECT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    // The variable is global, so it is put back right after the run; left at 0 it would turn the
    // runs of later tests in the same process into no-ops.
    ieee80211_rm_ocs_enabled = 1;
    EXPECT_TRUE(slots().empty());
    EXPECT_EQ(OC_SCHED_RUN_RESTART, sched()->run_state);
    EXPECT_FALSE(timer_armed());
}

// The run and the registration report IEEE80211_E_INVAL and alloc gives null, while unregistering
// and the vap status answer 0. The scheduled operation is not written at all, so a caller has to
// give op a value of its own first, like the 7 here, to recognise that case.
TEST_F(OcSched, WithoutSchedulerTheOperationsAnswerAsARadioThatCannotSchedule)
{
    ieee80211_resmgr_oc_scheduler_delete(rm());
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_oc_scheduler(rm(), OC_SCHED_EVENT_START_REQUEST));
    EXPECT_EQ(nullptr, ieee80211_resmgr_oc_sched_req_alloc(rm(), nullptr, 10, 0, 2, 0, OC_REQ_TYPE_SCAN));
    ieee80211_resmgr_oc_op op{7, nullptr};
    ieee80211_resmgr_oc_sched_get_scheduled_operation(rm(), &op);
    EXPECT_EQ(7, op.type) << "left as it was";
    ieee80211_vap* v = add_vap(IEEE80211_M_STA);
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_register_noa_event_handler(rm(), v, record_noa, this));
    EXPECT_EQ(0, ieee80211_resmgr_unregister_noa_event_handler(rm(), v, record_noa, this));
    EXPECT_EQ(0, ieee80211_resmgr_vap_status(rm(), v));
}

TEST_F(OcSched, NoSlotAheadAndTheWindowOverIsRecomputedFromNowNotArmedInThePast)
{
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    ieee80211_resmgr_oc_sched_req_start(rm(), scan);
    ASSERT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    ASSERT_TRUE(timer_armed());
    // The request goes, nothing recomputes; later the scheduler is told to
    // start over with the old schedule's window long past.
    ieee80211_resmgr_oc_sched_req_stop(rm(), scan);
    set_tsf(kTbtt0 + 3000000);
    // Called directly, since run_at() leaves a scheduler alone that is already on. The old window
    // ended long before kTbtt0 + 3000000, so its end cannot serve as the next boundary: the run
    // leaves the timer off and sets recompute instead. The start request 100 us later computes
    // from its own TSF and arms the timer at kTbtt0 + 3010100.
    ieee80211_resmgr_oc_sched_set_state(rm(), OC_SCHED_ON);
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_TSF_TIMER_EXPIRED));
    EXPECT_FALSE(timer_armed()) << "nothing to wait for";
    EXPECT_EQ(1, sched()->recompute) << "the next event computes again";
    EXPECT_EQ(OC_SCHED_RUN_RUNNING, sched()->run_state);

    ieee80211_resmgr_oc_sched_req_start(rm(), scan);
    set_tsf(kTbtt0 + 3000100);
    EXPECT_EQ(0, run_event(OC_SCHED_EVENT_START_REQUEST));
    EXPECT_TRUE(timer_armed());
    EXPECT_EQ(uint32_t(kTbtt0 + 3000100 + 10000), timer_at()) << "from the current TSF";
}

TEST_F(OcSched, TheScheduledOperationAndTheVapsOnAChannel)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* b = oc_vap(IEEE80211_M_HOSTAP, 6);
    ieee80211_vap* c = oc_vap(IEEE80211_M_HOSTAP, 1);
    ieee80211_vap* stopped = oc_vap(IEEE80211_M_STA, 1);
    priv(stopped)->rv_state = VAP_STOPPED;
    wlan_if_t found[8] = {};
    // a and c are active on channel 1 and come in the order they were added; the stopped vap on
    // the same channel is passed over. The last argument bounds how many entries are written, so
    // it must not exceed the size of the array.
    EXPECT_EQ(2, ieee80211_resmgr_oc_sched_get_vaps_on_chan(sched(), ch(1), found, 8));
    EXPECT_EQ(a, found[0]);
    EXPECT_EQ(c, found[1]);
    EXPECT_EQ(1, ieee80211_resmgr_oc_sched_get_vaps_on_chan(sched(), ch(1), found, 1)) << "up to the maximum";
    EXPECT_EQ(1, ieee80211_resmgr_oc_sched_get_vaps_on_chan(sched(), ch(6), found, 8));
    EXPECT_EQ(b, found[0]);

    ieee80211_resmgr_oc_op op{};
    // The answer follows the slot in progress: first a's one-shot, then, once that is stopped and
    // the schedule computed again, the scan, which has no vap. The second run needs its 10 us
    // step, as it would otherwise be ignored.
    ieee80211_resmgr_oc_sched_req_start(rm(), req(a, 4));
    ASSERT_EQ(0, run_at(kTbtt0, OC_SCHED_EVENT_START_REQUEST));
    ieee80211_resmgr_oc_sched_get_scheduled_operation(rm(), &op);
    EXPECT_EQ(OC_SCHED_OP_VAP, op.type);
    EXPECT_EQ(a, op.vap);

    ieee80211_resmgr_oc_sched_req_stop(rm(), req(a, 4));
    ieee80211_resmgr_oc_sched_req_start(rm(), rm()->rm_scan_req);
    set_tsf(kTbtt0 + 10);
    ASSERT_EQ(0, run_event(OC_SCHED_EVENT_STOP_REQUEST));
    ieee80211_resmgr_oc_sched_get_scheduled_operation(rm(), &op);
    EXPECT_EQ(OC_SCHED_OP_SCAN, op.type);
    EXPECT_EQ(nullptr, op.vap);

    ieee80211_resmgr_oc_sched_set_state(rm(), OC_SCHED_OFF);
    op = {5, a};
    ieee80211_resmgr_oc_sched_get_scheduled_operation(rm(), &op);
    EXPECT_EQ(5, op.type) << "stopped: left as it was";
}

// Pulling in moves the start of the slot after the one in progress to the current TSF and changes
// nothing else, so slot 2 keeps its end. With the TSF 700 us before slot 3, the start of slot 3
// goes back by 700. At least six slots are asked for so that slot 3 is neither the last nor the
// last but one.
TEST_F(OcSched, PullingInTheNextSlotStartsItNowButNeverTheLast)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* b = oc_vap(IEEE80211_M_STA, 6, 100, kBi / 2);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(a, 1));
    ieee80211_resmgr_oc_sched_req_start(rm(), req(b, 1));
    ASSERT_EQ(0, run_at(kTbtt0 - 50000, OC_SCHED_EVENT_START_REQUEST));
    const std::vector<OcSlot> before = slots();
    ASSERT_GE(before.size(), 6u);
    // An off-channel period ended inside slot 2: slot 3 begins at once.
    set_tsf(before[3].start - 700);
    ieee80211_resmgr_oc_sched_pull_in_next_slot(rm());
    std::vector<OcSlot> expected = before;
    expected[3].start -= 700;
    EXPECT_EQ(expected, slots());
    // Inside the last but one: the last slot has no successor and stays.
    set_tsf(before.back().start - 10);
    ieee80211_resmgr_oc_sched_pull_in_next_slot(rm());
    EXPECT_EQ(expected, slots());
}

}  // namespace
}  // namespace umac_test
