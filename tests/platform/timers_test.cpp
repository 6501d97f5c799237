// Timer objects, DPCs and work items on the virtual clock.
#include <vector>

#include "platform/ndis_api.h"
#include "tests/support/platform_fixture.h"

namespace {

using kel_test::PlatformTest;

// Arms timers and queues work items, moves the virtual clock by exact amounts and checks how often
// the routines ran, when and at which interrupt level. Timer routines get a pointer to a record on
// the test's stack, fill it in at DISPATCH_LEVEL and may queue a work item, which runs later at
// PASSIVE_LEVEL. The record has to outlive the timer or work item that points to it. Tests free
// what they allocate, except the last, where the work routine frees its own item.
NDIS_HANDLE const kAdapter = (NDIS_HANDLE)0x1000;

struct Fired {
    int count = 0;
    // -1 and the 0xFF below mark a routine that has not run; 0 would be a real time and a real
    // level, PASSIVE_LEVEL.
    int64_t at_100ns = -1;
    KIRQL irql = 0xFF;
};

void record_fire(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* f = (Fired*)ctx;
    f->count++;
    f->at_100ns = plat::now_100ns();
    f->irql = KeGetCurrentIrql();
}

// The caller keeps f alive while the timer can fire, and frees the timer. The check is an EXPECT
// because ASSERT macros cannot be used in a function that returns a value.
NDIS_HANDLE make_timer(Fired* f)
{
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = KEL_POOL_TAG("Nt11");
    c.TimerFunction = record_fire;
    c.FunctionContext = f;
    NDIS_HANDLE t = nullptr;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateTimerObject(kAdapter, &c, &t));
    return t;
}

// Negative means relative, in 100 ns units: 2000 ms becomes -20000000.
LARGE_INTEGER rel_ms(int64_t ms)
{
    LARGE_INTEGER d;
    d.QuadPart = -ms * 10000;
    return d;
}

class TimerTest : public PlatformTest {};

TEST_F(TimerTest, TimerFiresExactlyWhenTheClockPassesItsDueTime)
{
    Fired f;
    NDIS_HANDLE t = make_timer(&f);
    NdisSetTimerObject(t, rel_ms(2000), 0, nullptr);
    // Stops at 1999999 microseconds, one short of the due time, so an early expiry would be
    // caught.
    plat::run_for_us(2000 * 1000 - 1);
    EXPECT_EQ(0, f.count);
    plat::run_for_us(1);
    EXPECT_EQ(1, f.count);
    EXPECT_EQ(2000 * 10000, f.at_100ns);
    EXPECT_EQ(DISPATCH_LEVEL, f.irql);
    plat::run_for_ms(5000);
    EXPECT_EQ(1, f.count) << "a one-shot timer fires once";
    NdisFreeTimerObject(t);
}

// Both calls return whether the timer was in the queue: arming gives FALSE, then TRUE, and
// cancelling gives TRUE, then FALSE. Arming again replaces the earlier due time, so one cancel is
// enough.
TEST_F(TimerTest, CancellingAQueuedTimerPreventsItsRoutine)
{
    Fired f;
    NDIS_HANDLE t = make_timer(&f);
    EXPECT_FALSE(NdisSetTimerObject(t, rel_ms(10), 0, nullptr));
    EXPECT_TRUE(NdisSetTimerObject(t, rel_ms(20), 0, nullptr)) << "re-arming reports the earlier queueing";
    EXPECT_TRUE(NdisCancelTimerObject(t));
    EXPECT_FALSE(NdisCancelTimerObject(t));
    plat::run_for_ms(100);
    EXPECT_EQ(0, f.count);
    NdisFreeTimerObject(t);
}

TEST_F(TimerTest, CoalescableArmingIsRecorded)
{
    Fired f;
    NDIS_HANDLE t = make_timer(&f);
    NdisSetCoalescableTimerObject(t, rel_ms(3000), 0, nullptr, 1000);
    plat::TimerInfo info = plat::timer_info(t);
    EXPECT_TRUE(info.coalescable);
    EXPECT_EQ(1000u, info.tolerance_ms);
    EXPECT_TRUE(info.queued);
    // Plain arming replaces the coalescable one along with its 3000 ms due time, so 10 ms later
    // there is exactly one expiry.
    NdisSetTimerObject(t, rel_ms(10), 0, nullptr);
    EXPECT_FALSE(plat::timer_info(t).coalescable);
    plat::run_for_ms(10);
    EXPECT_EQ(1, f.count);
    NdisFreeTimerObject(t);
}

TEST_F(TimerTest, ExpiryAtDispatchLevelWaitsUntilTheLevelDrops)
{
    Fired f;
    NDIS_HANDLE t = make_timer(&f);
    NdisSetTimerObject(t, rel_ms(1), 0, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // 2000 microseconds carry the clock past the 1 ms due time while the level stays raised.
    KeStallExecutionProcessor(2000);
    EXPECT_FALSE(plat::timer_info(t).queued) << "the timer expired";
    EXPECT_EQ(0, f.count) << "but its DPC cannot run at DISPATCH level";
    // The held-back DPC runs before this call returns, so the count is already 1 on the next line.
    KeLowerIrql(old);
    EXPECT_EQ(1, f.count);
    NdisFreeTimerObject(t);
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled)
{
    Fired f;
    NDIS_HANDLE t = make_timer(&f);
    NdisSetTimerObject(t, rel_ms(10), 10, nullptr);
    // Expiries fall at 10, 20, 30, 40 and 50 ms; the sixth would come at 60.
    plat::run_for_ms(55);
    EXPECT_EQ(5, f.count);
    NdisCancelTimerObject(t);
    plat::run_for_ms(100);
    EXPECT_EQ(5, f.count);
    NdisFreeTimerObject(t);
}

struct WorkRecord {
    int runs = 0;
    KIRQL irql = 0xFF;
    NDIS_HANDLE handle = nullptr;
};

void work_routine(PVOID ctx, NDIS_HANDLE h)
{
    auto* r = (WorkRecord*)ctx;
    r->runs++;
    r->irql = KeGetCurrentIrql();
    r->handle = h;
}

TEST_F(TimerTest, WorkItemRunsAtPassiveLevelOnAnotherThread)
{
    WorkRecord r;
    NDIS_HANDLE w = NdisAllocateIoWorkItem(kAdapter);
    ASSERT_NE(nullptr, w);
    NdisQueueIoWorkItem(w, work_routine, &r);
    EXPECT_EQ(0, r.runs) << "nothing runs until the initial thread gives up the processor";
    plat::pump();
    EXPECT_EQ(1, r.runs);
    EXPECT_EQ(PASSIVE_LEVEL, r.irql);
    EXPECT_EQ(w, r.handle);
    NdisFreeIoWorkItem(w);
}

// The context pairs the item to queue with the record for work_routine, since a timer routine gets
// just one context pointer.
void queue_from_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* pair = (std::pair<NDIS_HANDLE, WorkRecord*>*)ctx;
    NdisQueueIoWorkItem(pair->first, work_routine, pair->second);
}

TEST_F(TimerTest, WorkItemQueuedFromATimerRunsAfterIt)
{
    WorkRecord r;
    NDIS_HANDLE w = NdisAllocateIoWorkItem(kAdapter);
    std::pair<NDIS_HANDLE, WorkRecord*> ctx{w, &r};
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = queue_from_timer;
    c.FunctionContext = &ctx;
    NDIS_HANDLE t;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateTimerObject(kAdapter, &c, &t));
    NdisSetTimerObject(t, rel_ms(5), 0, nullptr);
    // A single run to the due time covers both the timer and the work item it queues.
    // PASSIVE_LEVEL in the record shows that the work did not run inside the timer's DPC.
    plat::run_for_ms(5);
    EXPECT_EQ(1, r.runs);
    EXPECT_EQ(PASSIVE_LEVEL, r.irql);
    NdisFreeTimerObject(t);
    NdisFreeIoWorkItem(w);
}

TEST_F(TimerTest, BadCharacteristicsHeaderIsRefused)
{
    NDIS_TIMER_CHARACTERISTICS c{};
    // The size is right and a routine is set, which leaves the header's type as the ground for
    // refusal. The output handle must stay null.
    c.Header = {0x96, 1, NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = record_fire;
    NDIS_HANDLE t = nullptr;
    EXPECT_EQ(NDIS_STATUS_INVALID_PARAMETER, NdisAllocateTimerObject(kAdapter, &c, &t));
    EXPECT_EQ(nullptr, t);
}

}  // namespace

namespace {

// A work item whose routine queues it again and then waits: the second run
// begins on another worker while the first is still inside the routine, and
// frees the item.
struct Requeue {
    NDIS_HANDLE item = nullptr;
    KEVENT second_ran;
    int runs = 0;
};

void requeue_routine(PVOID ctx, NDIS_HANDLE handle)
{
    auto* r = (Requeue*)ctx;
    // A local copy, because the second run raises r->runs to 2 while the first is still waiting.
    const int run = ++r->runs;
    if (run == 1) {
        NdisQueueIoWorkItem(handle, requeue_routine, r);
        // Holds the first run inside the routine until the second has freed the item. This needs a
        // second worker; with only one, the wait would never end.
        KeWaitForSingleObject(&r->second_ran, Executive, KernelMode, FALSE, nullptr);
        return;  // the item may be gone: nothing of it is touched from here
    }
    // Freed before the event is set, so the first run is certain to be still inside the routine at
    // that moment.
    NdisFreeIoWorkItem(handle);
    KeSetEvent(&r->second_ran, 0, FALSE);
}

}  // namespace

TEST_F(TimerTest, WorkItemQueuedAgainByItsRoutineIsReleasedOnlyAfterTheLastRun)
{
    Requeue r;
    KeInitializeEvent(&r.second_ran, NotificationEvent, FALSE);
    r.item = NdisAllocateIoWorkItem(kAdapter);
    ASSERT_NE(nullptr, r.item);
    NdisQueueIoWorkItem(r.item, requeue_routine, &r);
    // r is on this stack, so both runs must be over before the test goes on. It does not free the
    // item, as the second run has done so.
    ASSERT_TRUE(plat::quiesce(1000));
    EXPECT_EQ(2, r.runs);
    EXPECT_EQ(0u, plat::live_work_items()) << "freed by its second run, released after both";
}
