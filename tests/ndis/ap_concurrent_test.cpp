// The access point's scan block driven from a PASSIVE thread and two
// deferred routines at once: the thread starts scans as the scan starter
// does (pending flag, request handle, scan id under the scan lock), the
// interrupt's routine delivers the scanner's events of the scan in its
// order, the timer's routine late events of scans already over, unordered
// with the thread. The stress mode interleaves them on two processors,
// ThreadSanitizer reports what the scan lock does not order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "platform/shared_field.h"
#include "tests/ndis/ap_fixture.h"
#include "tests/support/concurrent.h"

namespace ndis_test {
namespace {

constexpr int kRounds = 120;
constexpr LONG kAdapterScanFlags = MP_ADAPTER_SCAN_PENDING | MP_ADAPTER_SCAN_PENDING_FORCED | MP_ADAPTER_SCAN_RUNNING;

// The events of scan `id` in the scanner's order: odd scans run through,
// even ones are pre-empted, restarted and cancelled.
std::vector<ieee80211_scan_event> events_of(uint32_t id)
{
    auto ev = [id](ieee80211_scan_event_type type, uint32_t reason = IEEE80211_REASON_COMPLETED) {
        ieee80211_scan_event e{};
        e.type = type;
        e.scan_id = id;
        e.reason = (decltype(e.reason))reason;
        return e;
    };
    if (id % 2)
        return {ev(IEEE80211_SCAN_STARTED), ev(IEEE80211_SCAN_COMPLETED)};
    return {ev(IEEE80211_SCAN_STARTED), ev(IEEE80211_SCAN_PREEMPTED), ev(IEEE80211_SCAN_RESTARTED),
            ev(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED)};
}

class ApConcurrent : public ApTest {
protected:
    // The pending scan's id, 0 when none; read under the scan lock as the
    // scanner's own records would order it.
    uint32_t pending_id(AP_PORT* ap)
    {
        kdl_os_spin_lock(&ap->ScanLock);
        const uint32_t id = ap->ScanPending ? ap->ScanId : 0;
        os_spin_unlock(&ap->ScanLock);
        return id;
    }
};

TEST_F(ApConcurrent, ScansStartedWhileTheirEventsAndLateOnesArriveAreEachConfirmedOnceWithTheirHandle)
{
    MP_PORT* p = start_ap_port();
    ASSERT_NE(nullptr, p);
    AP_PORT* ap = ApOf(p);
    plat::mark_shared_field(&ap->ScanPending, (size_t)((char*)(&ap->ScanId + 1) - (char*)&ap->ScanPending));
    host_adapter().clear_indications();

    int handles[kRounds] = {};
    uint32_t started = 0;    // the thread's scans, ids 1..started
    int busy_starts = 0;     // a start found a pending scan's flags left behind
    uint32_t delivering = 0; // the interrupt's routine: the scan whose events it delivers
    size_t next_event = 0;
    std::atomic<uint32_t> last_over{0};  // the last scan whose events are all delivered

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) {
        kdl_os_spin_lock(&ap->ScanLock);
        if (!ap->ScanPending) {
            if (ap->ScanFlags)
                busy_starts++;
            ap->ScanPending = 1;
            ap->ScanRequestHandle = &handles[started];
            ap->ScanId = ++started;
        }
        os_spin_unlock(&ap->ScanLock);
    };
    steps.interrupt_dpc = [&](int) {
        const uint32_t id = pending_id(ap);
        if (!id)
            return;
        if (id != delivering) {
            delivering = id;
            next_event = 0;
        }
        std::vector<ieee80211_scan_event> evs = events_of(id);
        if (next_event < evs.size())
            ApScanEventHandler(p->Vap, &evs[next_event++], p);
        if (next_event == evs.size())
            last_over.store(id, std::memory_order_relaxed);
    };
    steps.timer_dpc = [&](int round) {
        // A late event of a scan already over, each kind once in a while.
        // The scanner knows its own scans: nothing here orders this
        // routine with the thread's start of the next one.
        if (const uint32_t id = last_over.load(std::memory_order_relaxed)) {
            static const ieee80211_scan_event_type kinds[] = {IEEE80211_SCAN_STARTED, IEEE80211_SCAN_PREEMPTED,
                                                               IEEE80211_SCAN_COMPLETED, IEEE80211_SCAN_DEQUEUED};
            ieee80211_scan_event e{};
            e.type = kinds[round % 4];
            e.scan_id = id;
            ApScanEventHandler(p->Vap, &e, p);
        }
    };
    kel_test::run_concurrently(steps, kRounds);
    // The last scan's remaining events.
    if (const uint32_t id = pending_id(ap)) {
        std::vector<ieee80211_scan_event> evs = events_of(id);
        for (size_t i = id == delivering ? next_event : 0; i < evs.size(); i++)
            ApScanEventHandler(p->Vap, &evs[i], p);
    }

    ASSERT_GE(started, 10u) << "the thread's scans overlapped the routines";
    std::map<const void*, int> confirmed;
    std::vector<const void*> order;
    for (const auto& r : host_adapter().indications()) {
        if (r.code != NDIS_STATUS_DOT11_SCAN_CONFIRM)
            continue;
        confirmed[r.request_id]++;
        order.push_back(r.request_id);
        EXPECT_EQ(0u, u32(r.buffer, 0));
    }
    ASSERT_EQ(size_t(started), order.size()) << "one confirm per scan";
    for (uint32_t i = 0; i < started; i++) {
        EXPECT_EQ(&handles[i], order[i]) << "scan " << i + 1 << " confirmed in its turn with its handle";
        EXPECT_EQ(1, confirmed[&handles[i]]) << "scan " << i + 1;
    }
    EXPECT_EQ(0, busy_starts) << "no flags outlive a scan";
    EXPECT_EQ(0u, ap->ScanFlags);
    EXPECT_EQ(0u, ap->ScanPending);
    EXPECT_EQ(0, InterlockedCompareExchange(&a_->Flags, 0, 0) & kAdapterScanFlags) << "the adapter's scan flags";
    drop_port(p);
}

}  // namespace
}  // namespace ndis_test
