// The off-channel scheduler's request lists and absence-handler list driven
// from a PASSIVE thread (requests started and stopped, a group owner
// registering and leaving), a timer's deferred routine (another request
// started and stopped, its status read) and an interrupt's deferred routine
// (the runs that compute schedules from the lists and call the handlers)
// at once. The stress mode interleaves them on two processors,
// ThreadSanitizer reports what the scheduler's lock does not order.
#include <string>

#include "tests/support/concurrent.h"
#include "tests/umac/resmgr_oc_fixture.h"

namespace umac_test {
namespace {

constexpr int kRounds = 40;

class OcConcurrentTest : public OcTest {
protected:
    static void count_noa(void* arg, ieee80211_resmgr_noa_schedule*, uint8_t count)
    {
        int* calls = static_cast<int*>(arg);
        ++*calls;
        (void)count;
    }
    // Each request is in at most one list, and in one exactly when queued
    // or scheduled.
    void expect_lists_whole(ieee80211_resmgr_oc_sched_req* const* reqs, int n)
    {
        LIST_ENTRY* lists[] = {&sched()->high_prio_periodic_list[0], &sched()->high_prio_periodic_list[1],
                               &sched()->oneshot_list, &sched()->low_prio_list};
        for (int i = 0; i < n; i++) {
            int found = 0;
            for (LIST_ENTRY* l : lists) {
                int steps = 0;
                for (LIST_ENTRY* e = l->Flink; e != l && steps < 100; e = e->Flink, steps++) {
                    EXPECT_EQ(e, e->Flink->Blink) << "links agree";
                    found += e == &reqs[i]->link;
                }
                EXPECT_LT(steps, 100) << "the list ends";
            }
            const bool queued = reqs[i]->state == OC_REQ_STATE_QUEUED || reqs[i]->state == OC_REQ_STATE_SCHEDULED;
            EXPECT_EQ(queued ? 1 : 0, found) << "request " << i << " state " << reqs[i]->state;
        }
    }
};

TEST_F(OcConcurrentTest, RequestsAndOwnersComeAndGoWhileTheRunsComputeSchedules)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_STA, 1);
    ieee80211_vap* b = oc_vap(IEEE80211_M_STA, 6, 100, -int64_t(kBi) / 2);
    ieee80211_vap* go = oc_vap(IEEE80211_M_HOSTAP, 1);
    go->iv_flags_ext2 |= IEEE80211_FEXT2_P2P_GO;
    ieee80211_resmgr_oc_sched_req* periodic_a = req(a, 1);
    ieee80211_resmgr_oc_sched_req* oneshot_b = req(b, 4);
    ieee80211_resmgr_oc_sched_req_start(rm(), req(b, 1));
    ieee80211_resmgr_oc_sched_req_start(rm(), req(go, 1));
    set_tsf(kTbtt0);
    ieee80211_resmgr_oc_sched_set_state(rm(), OC_SCHED_ON);
    int handler_calls = 0;
    uint64_t tsf = kTbtt0;
    int runs = 0;

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round % 2 == 0) {
            ieee80211_resmgr_oc_sched_req_start(rm(), periodic_a);
            ieee80211_resmgr_register_noa_event_handler(rm(), go, count_noa, &handler_calls);
        } else {
            ieee80211_resmgr_oc_sched_req_stop(rm(), periodic_a);
            ieee80211_resmgr_unregister_noa_event_handler(rm(), go, count_noa, &handler_calls);
        }
    };
    steps.timer_dpc = [&](int round) {
        if (round % 2 == 0)
            ieee80211_resmgr_oc_sched_req_start(rm(), oneshot_b);
        else
            ieee80211_resmgr_oc_sched_req_stop(rm(), oneshot_b);
        ieee80211_resmgr_oc_sched_get_req_status(rm(), periodic_a);
    };
    // The machine's part: one run at a time, each at a TSF of its own.
    steps.interrupt_dpc = [&](int) {
        tsf += 3000;
        set_tsf(tsf);
        ieee80211_resmgr_oc_scheduler(rm(), OC_SCHED_EVENT_START_REQUEST);
        runs++;
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ(kRounds, runs);
    EXPECT_GT(handler_calls, 0) << "the owner was told while registered";
    ieee80211_resmgr_oc_sched_req* const reqs[] = {periodic_a, oneshot_b, req(b, 1), req(go, 1)};
    expect_lists_whole(reqs, 4);
    EXPECT_EQ(size_t(OC_SCHED_NUM_TIMESLOTS), free_slots() + slots().size()) << "no slot lost";

    // Once quiet, a run computes from what is left.
    ieee80211_resmgr_unregister_noa_event_handler(rm(), go, count_noa, &handler_calls);
    set_tsf(tsf + 3000);
    EXPECT_EQ(0, ieee80211_resmgr_oc_scheduler(rm(), OC_SCHED_EVENT_START_REQUEST));
    EXPECT_FALSE(slots().empty());
}

}  // namespace
}  // namespace umac_test
