// The scan scheduler's queue and free list driven from a PASSIVE thread, a
// timer's deferred routine and an interrupt's deferred routine at once: each
// queues a request and cancels its previous one, so that records move between
// the queue and the free list from three contexts while the scheduler's own
// monitor timer walks the queue. The stress mode interleaves them on two
// processors (the lists are marked), ThreadSanitizer reports what their locks
// do not order; the fixture's leak check finds a record a torn list lost.
// And the resource manager's notifications from deferred routines against
// the scanner machine's state changes in its work items; and scan requests
// against the vap's state machine.
#include <atomic>

#include "platform/shared_field.h"
#include "tests/fakes/fake_resmgr.h"
#include "tests/support/concurrent.h"
#include "tests/umac/scan/scan_fixture.h"
#include "umac/proto/ieee80211_proto.h"

namespace umac_test {
namespace {

constexpr int kRounds = 40;

size_t list_length(const ieee80211_scan_request_list& l)
{
    size_t n = 0;
    const ieee80211_scan_request* prev = nullptr;
    for (const ieee80211_scan_request* r = l.head; r; r = r->next) {
        EXPECT_EQ(prev, r->prev) << "back link of entry " << n;
        prev = r;
        n++;
    }
    EXPECT_EQ(prev, l.tail);
    return n;
}

class ScanConcurrentTest : public ScanTest {};

TEST_F(ScanConcurrentTest, RequestsQueuedAndCancelledFromThreadTimerAndInterruptKeepBothListsWhole)
{
    // Nothing starts: every request stays queued until its context cancels it.
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), requestor_, 0));
    ieee80211_scan_scheduler* ssc = scheduler();
    plat::mark_shared_field(&ssc->ssc_queue, sizeof ssc->ssc_queue);
    plat::mark_shared_field(&ssc->ssc_free_list, sizeof ssc->ssc_free_list);
    ieee80211_scan_params params[3] = {base_params({1}), base_params({6}), base_params({11})};
    struct Context {
        uint32_t held = 0;  // its queued request, 0 none
        int queued = 0;
        int cancelled = 0;
    } ctx[3];
    auto step = [&](int who) {
        Context& c = ctx[who];
        if (c.held) {
            if (wlan_scan_cancel(vap_, requestor_, c.held, 0) == 0)
                c.cancelled++;
            c.held = 0;
        }
        uint32_t id = 0;
        if (wlan_scan_start(vap_, &params[who], requestor_, who, &id) == 0) {
            c.held = id;
            c.queued++;
        }
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) { step(0); };
    steps.timer_dpc = [&](int) { step(1); };
    steps.interrupt_dpc = [&](int) { step(2); };
    kel_test::run_concurrently(steps, kRounds);

    for (Context& c : ctx) {
        EXPECT_EQ(kRounds, c.queued);
        EXPECT_EQ(kRounds - 1, c.cancelled);
    }
    EXPECT_EQ(3u, list_length(ssc->ssc_queue)) << "each context's last request";
    EXPECT_GE(3u, list_length(ssc->ssc_free_list)) << "no more records than were ever out at once";
    ASSERT_EQ(0, wlan_scan_cancel(vap_, requestor_, IEEE80211_SCAN_ID_ALL, 0));
    run(100);
    EXPECT_EQ(0u, list_length(ssc->ssc_queue));
    int dequeued = 0;
    for (const ScanEventRec& e : events_)
        dequeued += e.type == IEEE80211_SCAN_DEQUEUED;
    EXPECT_EQ(3 * kRounds, dequeued) << "every request dequeued once";
}

// A requestor's scan-id slot (a port's): the thread's requests store each
// new scan's id into it, under none of the requestor's locks, while the
// requestor's event handlers (a timer's and an interrupt's deferred
// routines) read it to compare against their events' ids. Each read finds
// an id the thread was given, never a later one.
TEST_F(ScanConcurrentTest, ScanIdsStoredIntoTheRequestorsSlotWhileItsEventHandlersReadIt)
{
    // Nothing starts: each request waits until the thread cancels it.
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), requestor_, 0));
    ieee80211_scan_params params = base_params({1});
    uint32_t slot = 0;
    std::atomic<uint32_t> newest{0};   // the last id the thread was given
    std::atomic<int> reads{0}, ahead{0};
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        const uint32_t held = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
        if (held)
            wlan_scan_cancel(vap_, requestor_, held, 0);
        // The id the request will take, published before it is stored.
        newest.store(__atomic_load_n(&scheduler()->ssc_scan_id_counter, __ATOMIC_SEQ_CST) + 1);
        ASSERT_EQ(0, wlan_scan_start(vap_, &params, requestor_, 0, &slot));
    };
    auto handler = [&](int) {
        // As the port's handlers read it (interlocked).
        const uint32_t id = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
        reads++;
        if (id > newest.load())
            ahead++;
    };
    steps.timer_dpc = handler;
    steps.interrupt_dpc = handler;
    kel_test::run_concurrently(steps, kRounds);

    EXPECT_EQ(2 * kRounds, reads.load());
    EXPECT_EQ(0, ahead.load());
    ASSERT_EQ(0, wlan_scan_cancel(vap_, requestor_, IEEE80211_SCAN_ID_ALL, 0));
    run(100);
}

// The resource manager's notifications reach the scanner from deferred
// routines (a timer's and an interrupt's) while the scanner's machine, in its
// work items, runs queued scans one after another and changes state: the
// handler reads the scanner's state word and posts into the machine, whose
// state every transition writes. ThreadSanitizer reports a read nothing
// orders; every scan still completes once, on its channel.
TEST_F(ScanConcurrentTest, ResourceManagerNotificationsFromDeferredRoutinesMeetTheScannersStateChanges)
{
    constexpr int kScans = 8;
    constexpr int kNotifications = 60;   // from each routine, about 1 ms apart, while the scans run
    ieee80211_scan_params params = base_params({1});
    params.min_dwell_time_active = params.max_dwell_time_active = 4;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kScans; i++)
        ids.push_back(start(params));
    kel_test::ConcurrentSteps steps;
    // Notifications the scanner's machine does not act on: only its state
    // reads and the posting are exercised, not the scans' course.
    steps.timer_dpc = [&](int) { kel_fake::resmgr_notify(SCHEDULE_BSS_COMPLETE, 0); };
    steps.interrupt_dpc = [&](int) { kel_fake::resmgr_notify(CHAN_SWITCH_COMPLETE, 0); };
    kel_test::run_concurrently(steps, kNotifications);
    run(1000);

    for (uint32_t id : ids) {
        int ends = 0;
        for (const ScanEventRec& e : events_)
            ends += e.scan_id == id && (e.type == IEEE80211_SCAN_COMPLETED || e.type == IEEE80211_SCAN_DEQUEUED);
        EXPECT_EQ(1, ends) << "scan " << id;
        EXPECT_EQ((uint32_t)IEEE80211_REASON_COMPLETED, reason(id, IEEE80211_SCAN_COMPLETED)) << "scan " << id;
        EXPECT_EQ(std::vector<uint16_t>{2412}, visited(id)) << "scan " << id;
    }
    EXPECT_EQ(0u, scanner()->ss_state & IEEE80211_SCAN_STATE_IN_PROGRESS) << "the scanner is idle again";
}

// A scan request reads the vap's state flags and state (a running Wi-Fi
// Direct vap does not scan) from a PASSIVE thread while the vap's state
// machine, in a timer's deferred routine, brings the vap up and stops it
// again. ThreadSanitizer reports a read nothing orders; every request queued
// is dequeued once and the machine ends where its last event left it.
TEST_F(ScanConcurrentTest, ScanRequestsReadTheVapsStateWhileItsMachineChangesIt)
{
    ASSERT_EQ(0, wlan_scan_scheduler_disable(ic(), requestor_, 0));   // nothing starts
    ic()->ic_feature_flags |= IEEE80211_FEAT_P2P;
    vap_->iv_state_flags |= IEEE80211_VAP_P2P;
    ieee80211_scan_params params = base_params({1});
    int queued = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        uint32_t id = 0;
        if (wlan_scan_start(vap_, &params, requestor_, 0, &id) == 0 && id != 0) {
            queued++;
            EXPECT_EQ(0, wlan_scan_cancel(vap_, requestor_, id, 0));
        }
    };
    steps.timer_dpc = [&](int i) {
        ieee80211_state_event(vap_, (i % 2) ? IEEE80211_VAP_EVENT_FORCE_STOP : IEEE80211_VAP_EVENT_UP);
    };
    kel_test::run_concurrently(steps, kRounds);
    run(100);

    EXPECT_EQ((uint32_t)IEEE80211_S_INIT, vap_->iv_state) << "the last event stopped it";
    EXPECT_EQ(0u, vap_->iv_state_flags & (IEEE80211_VAP_STARTED | IEEE80211_VAP_READY));
    EXPECT_NE(0u, vap_->iv_state_flags & IEEE80211_VAP_P2P) << "a flag the machine does not own is kept";
    int dequeued = 0;
    for (const ScanEventRec& e : events_)
        dequeued += e.type == IEEE80211_SCAN_DEQUEUED;
    EXPECT_EQ(queued, dequeued) << "every queued request dequeued once";
}

}  // namespace
}  // namespace umac_test
