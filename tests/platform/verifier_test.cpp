// The verifier catches each misuse of the platform that the kernel would
// punish.
#include <string>

#include "platform/ndis_api.h"
#include "tests/support/platform_fixture.h"

namespace {

class VerifierTest : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        expect_reports(true);
    }
};

TEST_F(VerifierTest, WaitAboveDispatchOrWithTimeoutAtDispatchIsReported)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero));
    EXPECT_TRUE(take_reports().empty()) << "a zero time-out only polls, allowed at DISPATCH";
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(reported("KeWaitForSingleObject: wait at interrupt level 2"));
    KeLowerIrql(old);
}

TEST_F(VerifierTest, SleepAbovePassiveIsReported)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisMSleep(10);
    KeLowerIrql(old);
    EXPECT_TRUE(reported("NdisMSleep: called at interrupt level 2"));
}

TEST_F(VerifierTest, SpinLockReleasedWithoutBeingHeldIsReported)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    EXPECT_TRUE(reported("spin lock released that is not held"));
}

TEST_F(VerifierTest, SpinLockTakenTwiceOnOneThreadIsReported)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL a, b;
    KeAcquireSpinLock(&lock, &a);
    KeAcquireSpinLock(&lock, &b);
    EXPECT_TRUE(reported("spin lock acquired twice on one thread"));
    KeReleaseSpinLock(&lock, a);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

TEST_F(VerifierTest, SpinLockRestoresTheLevelItRaisedFrom)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    NdisAcquireSpinLock(&lock);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisAcquireSpinLock(&lock);
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    KeLowerIrql(old);
    EXPECT_TRUE(take_reports().empty());
}

struct LowerInDpc {
    bool ran = false;
};

void lowering_routine(PVOID, PVOID ctx, PVOID, PVOID)
{
    ((LowerInDpc*)ctx)->ran = true;
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(VerifierTest, LoweringBelowTheLevelARoutineWasEnteredAtIsReported)
{
    LowerInDpc l;
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = lowering_routine;
    c.FunctionContext = &l;
    NDIS_HANDLE t;
    NdisAllocateTimerObject((NDIS_HANDLE)1, &c, &t);
    LARGE_INTEGER due;
    due.QuadPart = -10;
    NdisSetTimerObject(t, due, 0, nullptr);
    plat::run_for_ms(1);
    EXPECT_TRUE(l.ran);
    EXPECT_TRUE(reported("lowered below the level the running routine was entered at"));
    NdisFreeTimerObject(t);
}

void never_called(PVOID, PVOID, PVOID, PVOID) {}

TEST_F(VerifierTest, TimerFreedWhileQueuedIsReported)
{
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = never_called;
    NDIS_HANDLE t;
    NdisAllocateTimerObject((NDIS_HANDLE)1, &c, &t);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    NdisSetTimerObject(t, due, 0, nullptr);
    NdisFreeTimerObject(t);
    EXPECT_TRUE(reported("NdisFreeTimerObject: the timer is still queued"));
}

void idle_forever(PVOID ctx)
{
    KeWaitForSingleObject(ctx, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(VerifierTest, TeardownReportsLeaksThreadsAndTimers)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, 40, KEL_POOL_TAG("Leak"));
    ASSERT_NE(nullptr, block);
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, idle_forever, &never);
    ZwClose(h);
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = never_called;
    c.AllocationTag = KEL_POOL_TAG("Nt11");
    NDIS_HANDLE t;
    NdisAllocateTimerObject((NDIS_HANDLE)1, &c, &t);
    plat::pump();
    world_.reset();
    EXPECT_TRUE(reported("leak: 40 bytes with tag Leak still allocated at teardown"));
    EXPECT_TRUE(reported("system thread T"));
    EXPECT_TRUE(reported("still running at teardown"));
    EXPECT_TRUE(reported("was never freed"));
}

TEST_F(VerifierTest, DoubleFreeIsReported)
{
    void* block = ExAllocatePoolWithTag(NonPagedPool, 8, KEL_POOL_TAG("Dbl "));
    ExFreePool(block);
    ExFreePool(block);
    EXPECT_TRUE(reported("is not an allocated pool block"));
}

TEST_F(VerifierTest, AllocationAboveDispatchIsReported)
{
    KIRQL old;
    KeRaiseIrql(5, &old);
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 8, KEL_POOL_TAG("High")));
    KeLowerIrql(old);
    EXPECT_TRUE(reported("pool allocation (tag High, non-paged) at interrupt level 5"));
}

}  // namespace
