// The verifier catches each misuse of the platform that the kernel would
// punish.
#include <functional>
#include <string>

#include "platform/ndis_api.h"
#include "tests/support/platform_fixture.h"

namespace {

// The tests misuse the simulated kernel calls on purpose and search the recorded reports for the
// message this should cause; legal calls are mixed in to show that they stay silent. reported()
// looks for a piece of text, while take_reports() hands over the reports and empties the list,
// which separates old reports from new ones between steps. Three fixtures share this pattern: a
// plain one, one that declines the stress mode, and one that can run a call at a chosen interrupt
// level. The lock tests teach the verifier an acquisition order and then contradict it.
class VerifierTest : public kel_test::PlatformTest {
protected:
    // The base set-up runs first; reports are then marked as expected, because the tests here
    // provoke them deliberately.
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
    // A pointer to a zero time-out means poll once, whereas the null pointer passed further down
    // means wait without limit.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero));
    EXPECT_TRUE(take_reports().empty()) << "a zero time-out only polls, allowed at DISPATCH";
    // Nothing ever sets the event, so besides reporting the wait the call has to return instead of
    // blocking, or the test would hang here.
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(reported("KeWaitForSingleObject: wait at interrupt level 2"));
    KeLowerIrql(old);
}

TEST_F(VerifierTest, SleepAbovePassiveIsReported)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The sleep is given in microseconds; even one this short may only be asked for at
    // PASSIVE_LEVEL.
    NdisMSleep(10);
    KeLowerIrql(old);
    EXPECT_TRUE(reported("NdisMSleep: called at interrupt level 2"));
}

TEST_F(VerifierTest, SpinLockReleasedWithoutBeingHeldIsReported)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // PASSIVE_LEVEL is the level the thread already has, so this release has no raised level to
    // undo.
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    EXPECT_TRUE(reported("spin lock released that is not held"));
}

TEST_F(VerifierTest, SpinLockTakenTwiceOnOneThreadIsReported)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL a, b;
    KeAcquireSpinLock(&lock, &a);
    // A real spin lock would spin forever here, as its only holder is the thread now waiting for
    // it; the simulated one reports and returns.
    KeAcquireSpinLock(&lock, &b);
    EXPECT_TRUE(reported("spin lock acquired twice on one thread"));
    // One release with the level saved in a must be enough to get back to PASSIVE_LEVEL. The
    // second acquisition was made at DISPATCH_LEVEL, so b would not lead back there.
    KeReleaseSpinLock(&lock, a);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

TEST_F(VerifierTest, SpinLockRestoresTheLevelItRaisedFrom)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    // An NDIS spin lock keeps the previous level inside the lock structure, which is why no level
    // is passed to the acquire or the release.
    NdisAcquireSpinLock(&lock);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    KIRQL old;
    // Starting from DISPATCH_LEVEL tells a release that restores the saved level from one that
    // simply drops to PASSIVE_LEVEL; the first half of the test could not show the difference.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisAcquireSpinLock(&lock);
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    KeLowerIrql(old);
    EXPECT_TRUE(take_reports().empty());
}

// Proves that the timer routine ran, so that a missing report cannot be confused with a timer that
// did not fire.
struct LowerInDpc {
    bool ran = false;
};

// Timer routine whose second argument is the FunctionContext from the timer's characteristics.
// Timer routines are entered at DISPATCH_LEVEL, so lowering to PASSIVE_LEVEL goes below the entry
// level.
void lowering_routine(PVOID, PVOID ctx, PVOID, PVOID)
{
    ((LowerInDpc*)ctx)->ran = true;
    KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(VerifierTest, LoweringBelowTheLevelARoutineWasEnteredAtIsReported)
{
    LowerInDpc l;
    NDIS_TIMER_CHARACTERISTICS c{};
    // NDIS objects identify themselves by type, revision and size in the header, so the three
    // values have to belong to the same structure.
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = lowering_routine;
    c.FunctionContext = &l;
    NDIS_HANDLE t;
    NdisAllocateTimerObject((NDIS_HANDLE)1, &c, &t);
    LARGE_INTEGER due;
    // Negative due times are relative, in units of 100 ns: -10 is 1 microsecond from now, well
    // within the 1 ms run below. The period of 0 makes the timer fire once.
    due.QuadPart = -10;
    NdisSetTimerObject(t, due, 0, nullptr);
    plat::run_for_ms(1);
    EXPECT_TRUE(l.ran);
    EXPECT_TRUE(reported("lowered below the level the running routine was entered at"));
    NdisFreeTimerObject(t);
}

// The body can stay empty because neither timer that uses it gets to fire: one is freed before
// simulated time moves on, the other is never set.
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
    // 10000 units of 100 ns are 1 ms. No time is run between setting and freeing, so the timer is
    // still in the queue when it is freed.
    due.QuadPart = -10000;
    NdisSetTimerObject(t, due, 0, nullptr);
    NdisFreeTimerObject(t);
    EXPECT_TRUE(reported("NdisFreeTimerObject: the timer is still queued"));
}

// The context is the event itself. It is never signalled and the wait has no time-out, so the
// thread is still alive when the platform is torn down.
void idle_forever(PVOID ctx)
{
    KeWaitForSingleObject(ctx, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(VerifierTest, TeardownReportsLeaksThreadsAndTimers)
{
    // Deliberately not freed; the size 40 and the tag Leak both come back in the report checked
    // below.
    void* block = ExAllocatePoolWithTag(NonPagedPool, 40, KEL_POOL_TAG("Leak"));
    ASSERT_NE(nullptr, block);
    // Static because the thread goes on waiting on this event during teardown; storage that
    // outlives the function keeps the thread's pointer valid.
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, idle_forever, &never);
    // Closing the handle gives up only the reference to the thread; the thread itself keeps
    // running.
    ZwClose(h);
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = never_called;
    c.AllocationTag = KEL_POOL_TAG("Nt11");
    NDIS_HANDLE t;
    NdisAllocateTimerObject((NDIS_HANDLE)1, &c, &t);
    // Gives the new thread its turn, so that it is waiting on the event before teardown begins.
    plat::pump();
    // Tears the platform down inside the test rather than after it, as the leak reports appear
    // only then and must still be checked here.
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
    // The block is not touched again; only its old address is passed a second time, and that
    // address no longer belongs to an allocation.
    ExFreePool(block);
    EXPECT_TRUE(reported("is not an allocated pool block"));
}

TEST_F(VerifierTest, AllocationAboveDispatchIsReported)
{
    KIRQL old;
    // Level 5 lies above DISPATCH_LEVEL, which is 2 and the highest level for a non-paged
    // allocation. The request is refused as well as reported, so there is nothing to free
    // afterwards.
    KeRaiseIrql(5, &old);
    EXPECT_EQ(nullptr, ExAllocatePoolWithTag(NonPagedPool, 8, KEL_POOL_TAG("High")));
    KeLowerIrql(old);
    EXPECT_TRUE(reported("pool allocation (tag High, non-paged) at interrupt level 5"));
}

}  // namespace

namespace {

// Set up like VerifierTest, but without the stress mode; several of its tests demand an exact
// number of reports.
class VerifierGainsTest : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        expect_reports(true);
    }
    bool allows_stress() override { return false; }
};

TEST_F(VerifierGainsTest, PoolFreedWithAnotherTagThanItWasAllocatedWithIsReported)
{
    void* b = ExAllocatePoolWithTag(NonPagedPool, 8, KEL_POOL_TAG("TagA"));
    // The report names both tags, the allocating one first, so swapping them in the message would
    // fail the check below.
    ExFreePoolWithTag(b, KEL_POOL_TAG("TagB"));
    EXPECT_TRUE(reported("ExFreePoolWithTag: block allocated with tag TagA freed with tag TagB"));
    void* c = NdisAllocateMemoryWithTagPriority((NDIS_HANDLE)1, 8, KEL_POOL_TAG("TagA"), NormalPoolPriority);
    // Discards the report of the wrong tag, so that the empty list expected below speaks for the
    // matching pair alone.
    take_reports();
    NdisFreeMemoryWithTagPriority((NDIS_HANDLE)1, c, KEL_POOL_TAG("TagA"));
    EXPECT_TRUE(take_reports().empty());
}

TEST_F(VerifierGainsTest, PoolFreedAboveDispatchIsReported)
{
    void* b = ExAllocatePoolWithTag(NonPagedPool, 8, KEL_POOL_TAG("High"));
    KIRQL old;
    // KEL_SIM_DIRQL is the level 5 of the expected message. The allocation was made before
    // raising, so only the free breaks the rule.
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    ExFreePool(b);
    KeLowerIrql(old);
    EXPECT_TRUE(reported("ExFreePool: pool freed at interrupt level 5"));
}

// Shared by the two threads of the test below. It lives on the test's stack, so both threads must
// be finished with it before the test returns.
struct MutexEnd {
    KMUTEX mutex;
    bool waiter_got_it = false;
};

// Returning ends the system thread while it still owns the mutex, as there is no KeReleaseMutex.
void end_holding_mutex(PVOID ctx)
{
    KeWaitForSingleObject(&((MutexEnd*)ctx)->mutex, Executive, KernelMode, FALSE, nullptr);
}

void wait_for_abandoned(PVOID ctx)
{
    auto* m = (MutexEnd*)ctx;
    // The status is ignored on purpose of neither outcome mattering here: a wait on an abandoned
    // mutex still makes the caller its owner.
    KeWaitForSingleObject(&m->mutex, Executive, KernelMode, FALSE, nullptr);
    m->waiter_got_it = true;
    // Without this release the second thread would itself end holding the mutex.
    KeReleaseMutex(&m->mutex, FALSE);
}

TEST_F(VerifierGainsTest, ThreadEndingWithAMutexIsReportedAndTheMutexAbandoned)
{
    MutexEnd m;
    KeInitializeMutex(&m.mutex, 0);
    HANDLE h;
    // The holder is started before the waiter, so that the waiter meets a mutex that is taken or
    // already abandoned.
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, end_holding_mutex, &m);
    ZwClose(h);
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, wait_for_abandoned, &m);
    ZwClose(h);
    plat::pump();
    EXPECT_TRUE(reported("thread T"));
    EXPECT_TRUE(reported("ends holding the mutex"));
    EXPECT_TRUE(m.waiter_got_it);
}

TEST_F(VerifierGainsTest, SpinLockHeldAcrossAWaitIsReported)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeLowerIrql(PASSIVE_LEVEL);  // the level no longer forbids the wait; the lock does
    NdisMSleep(10);
    EXPECT_TRUE(reported("NdisMSleep: waiting while holding the spin lock"));
    // Releasing a spin lock belongs at DISPATCH_LEVEL, so the level lowered above is raised again
    // first; the release then returns to PASSIVE_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

// Nests second inside first, which teaches the verifier the order first then second. From
// PASSIVE_LEVEL, a saves PASSIVE_LEVEL and b saves DISPATCH_LEVEL, so releasing in reverse keeps
// the level raised until the outer lock is gone.
void take_in_order(PKSPIN_LOCK first, PKSPIN_LOCK second)
{
    KIRQL a, b;
    KeAcquireSpinLock(first, &a);
    KeAcquireSpinLock(second, &b);
    KeReleaseSpinLock(second, b);
    KeReleaseSpinLock(first, a);
}

TEST_F(VerifierGainsTest, LockOrderInversionIsReportedOnceWithBothSites)
{
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    take_in_order(&a, &b);
    // Shares its outer lock with the call before; a before b and a before c do not contradict each
    // other.
    take_in_order(&a, &c);
    EXPECT_TRUE(take_reports().empty()) << "one order is fine";
    take_in_order(&b, &a);
    std::vector<std::string> r = take_reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_NE(std::string::npos, r[0].find("lock order inversion"));
    // The report identifies locks by address, so the addresses are formatted with %p here to be
    // searched for as text.
    char a_text[32], b_text[32];
    std::snprintf(a_text, sizeof a_text, "%p", (void*)&a);
    std::snprintf(b_text, sizeof b_text, "%p", (void*)&b);
    EXPECT_NE(std::string::npos, r[0].find(a_text));
    EXPECT_NE(std::string::npos, r[0].find(b_text));
    size_t first_site = r[0].find("taken at");
    ASSERT_NE(std::string::npos, first_site);
    // Searching from one past the first match demands a second, separate site.
    EXPECT_NE(std::string::npos, r[0].find("taken at", first_site + 1)) << "the site of each acquisition";
    take_in_order(&b, &a);
    EXPECT_TRUE(take_reports().empty()) << "reported once";
    KeInitializeSpinLock(&a);  // a new lock at the same place starts without history
    take_in_order(&b, &a);
    EXPECT_TRUE(take_reports().empty());
    KeInitializeSpinLock(&a);  // and learns its orders anew
    // The fresh a carries no trace of the b then a order just taken, so this order is learned
    // without a report and the next call is the one that contradicts it.
    take_in_order(&a, &b);
    take_in_order(&b, &a);
    EXPECT_EQ(1u, take_reports().size()) << "the new lock's inversion";
}

// The AtDpcLevel variant neither raises nor saves a level, so the routine returns with nothing
// changed but the lock, which it still holds.
void dpc_keeps_lock(PVOID, PVOID ctx, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel((PKSPIN_LOCK)ctx); }

TEST_F(VerifierGainsTest, DpcReturningWithASpinLockHeldIsReportedAndTheLockReleased)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    NDIS_HANDLE t = kel_test::make_timer_object(dpc_keeps_lock, &lock);
    LARGE_INTEGER due;
    due.QuadPart = -10;
    NdisSetTimerObject(t, due, 0, nullptr);
    plat::run_for_ms(1);
    EXPECT_TRUE(reported("DPC routine returned holding the spin lock"));
    // A free KSPIN_LOCK is zero, so this shows that the platform released the lock on the
    // routine's behalf.
    EXPECT_EQ(0u, lock);
    NdisFreeTimerObject(t);
}

}  // namespace

namespace {

class LevelRuleTest : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        expect_reports(true);
    }
    // Runs fn at the given level and gives back what the verifier reported.
    std::vector<std::string> reports_at(KIRQL level, const std::function<void()>& fn)
    {
        // Drops whatever earlier steps left behind, so that the returned list covers only fn and
        // the level changes around it.
        take_reports();
        KIRQL old;
        KeRaiseIrql(level, &old);
        fn();
        KeLowerIrql(old);
        return take_reports();
    }
};

}  // namespace

TEST_F(LevelRuleTest, DispatcherCallsAboveTheirAllowedLevelAreReported)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KSEMAPHORE sem;
    // The limit of 10 leaves room for the two releases of 1 made below, as exceeding it would be
    // an error of another kind.
    KeInitializeSemaphore(&sem, 0, 10);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KGUARDED_MUTEX guarded;
    KeInitializeGuardedMutex(&guarded);
    struct Case {
        // Serves both as the start of the expected message and as the key for the extra
        // preparation some calls need in the loop.
        const char* call;
        KIRQL level;
        std::function<void()> fn;
    };
    const Case cases[] = {
        {"KeSetEvent", KEL_SIM_DIRQL, [&] { KeSetEvent(&event, 0, FALSE); }},
        {"KeResetEvent", KEL_SIM_DIRQL, [&] { KeResetEvent(&event); }},
        {"KeReleaseSemaphore", KEL_SIM_DIRQL, [&] { KeReleaseSemaphore(&sem, 0, 1, FALSE); }},
        {"KeReleaseMutex", KEL_SIM_DIRQL, [&] { KeReleaseMutex(&mutex, FALSE); }},
        {"KeAcquireGuardedMutex", DISPATCH_LEVEL, [&] { KeAcquireGuardedMutex(&guarded); }},
        {"KeTryToAcquireGuardedMutex", DISPATCH_LEVEL, [&] { KeTryToAcquireGuardedMutex(&guarded); }},
        {"KeReleaseGuardedMutex", DISPATCH_LEVEL, [&] { KeReleaseGuardedMutex(&guarded); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Only its owner may release a mutex, so it is acquired at PASSIVE_LEVEL first; otherwise
        // ownership could be the first complaint instead of the level.
        if (std::string(c.call) == "KeReleaseMutex")
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        if (std::string(c.call) == "KeReleaseGuardedMutex")
            KeAcquireGuardedMutex(&guarded);
        std::vector<std::string> r = reports_at(c.level, c.fn);
        ASSERT_FALSE(r.empty());
        // For KeSetEvent, for example, the text is "KeSetEvent: called at interrupt level 5". It
        // has to be in the first report.
        EXPECT_NE(std::string::npos, r[0].find(std::string(c.call) + ": called at interrupt level " +
                                               std::to_string(c.level)))
            << r[0];
        // At the highest level it allows, the call is fine.
        const KIRQL allowed = c.level == KEL_SIM_DIRQL ? DISPATCH_LEVEL : APC_LEVEL;
        // The release is about to be repeated and again needs an owner. A KMUTEX can be acquired
        // again by the thread that holds it, so this wait cannot block on the thread itself.
        if (std::string(c.call) == "KeReleaseMutex")
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        if (std::string(c.call) == "KeReleaseGuardedMutex" || std::string(c.call) == "KeTryToAcquireGuardedMutex")
            KeAcquireGuardedMutex(&guarded);
        if (std::string(c.call) == "KeAcquireGuardedMutex" || std::string(c.call) == "KeTryToAcquireGuardedMutex") {
            if (std::string(c.call) == "KeTryToAcquireGuardedMutex")
                KeReleaseGuardedMutex(&guarded);
            continue;  // taking it at APC level would also be fine, but blocks nothing here
        }
        // Reached by the event, semaphore and mutex calls at DISPATCH_LEVEL and by
        // KeReleaseGuardedMutex at APC_LEVEL.
        EXPECT_TRUE(reports_at(allowed, c.fn).empty());
    }
}

TEST_F(LevelRuleTest, PagedPoolFreedAtDispatchIsReportedNonPagedIsNot)
{
    void* paged = ExAllocatePoolWithTag(PagedPool, 16, KEL_POOL_TAG("Page"));
    void* nonpaged = ExAllocatePoolWithTag(NonPagedPool, 16, KEL_POOL_TAG("NonP"));
    ASSERT_NE(nullptr, paged);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The non-paged block is freed at the same level first, to show that the kind of pool and not
    // the level alone decides.
    ExFreePoolWithTag(nonpaged, KEL_POOL_TAG("NonP"));
    EXPECT_TRUE(take_reports().empty());
    // Paged pool may be freed at APC_LEVEL at most. The tag matches the allocation, so the level
    // is the only cause of a report.
    ExFreePoolWithTag(paged, KEL_POOL_TAG("Page"));
    KeLowerIrql(old);
    std::vector<std::string> r = take_reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_NE(std::string::npos, r[0].find("paged pool (tag Page) freed at interrupt level 2")) << r[0];
    void* again = ExAllocatePoolWithTag(PagedPool, 16, KEL_POOL_TAG("Page"));
    ExFreePoolWithTag(again, KEL_POOL_TAG("Page"));
    EXPECT_TRUE(take_reports().empty()) << "at PASSIVE it is fine";
}

TEST_F(VerifierGainsTest, LockOrderCycleOfThreeLocksIsReportedWithFunctionsAndLines)
{
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    take_in_order(&a, &b);
    take_in_order(&b, &c);
    EXPECT_TRUE(take_reports().empty()) << "no cycle yet";
    // Closes the circle a, b, c, a. No two locks were ever taken directly in both orders, so
    // comparing pairs alone would find nothing.
    take_in_order(&c, &a);
    std::vector<std::string> r = take_reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_NE(std::string::npos, r[0].find("lock order cycle of 3 locks")) << r[0];
    for (void* l : {(void*)&a, (void*)&b, (void*)&c}) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", l);
        EXPECT_NE(std::string::npos, r[0].find(text)) << r[0];
    }
    // Every place is a function and a source line, none a binary offset.
    EXPECT_NE(std::string::npos, r[0].find("take_in_order (verifier_test.cpp:")) << r[0];
    // The expected places contain this source file's name and the helper's name, so renaming
    // either means changing these strings.
    EXPECT_NE(std::string::npos, r[0].find("(verifier_test.cpp:")) << r[0];
    EXPECT_EQ(std::string::npos, r[0].find("+0x")) << r[0];
    take_in_order(&c, &a);
    EXPECT_TRUE(take_reports().empty()) << "reported once";
}

TEST_F(VerifierGainsTest, LockOrderInversionNamesFunctionsAndLines)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    take_in_order(&a, &b);
    // The smallest contradiction, two locks in both orders, must also give places as source lines
    // rather than offsets.
    take_in_order(&b, &a);
    std::vector<std::string> r = take_reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_NE(std::string::npos, r[0].find("(verifier_test.cpp:")) << r[0];
    EXPECT_EQ(std::string::npos, r[0].find("+0x")) << r[0];
}

namespace {

// While c is taken both a and b are held, so a single call offers three orders to learn: a then b,
// a then c, and b then c.
void take_three(PKSPIN_LOCK a, PKSPIN_LOCK b, PKSPIN_LOCK c)
{
    KIRQL x, y, z;
    KeAcquireSpinLock(a, &x);
    KeAcquireSpinLock(b, &y);
    KeAcquireSpinLock(c, &z);
    KeReleaseSpinLock(c, z);
    KeReleaseSpinLock(b, y);
    KeReleaseSpinLock(a, x);
}

}  // namespace

TEST_F(VerifierGainsTest, AnOrderKnownForTheLastLockHeldIsStillLearnedForTheOnesBelowIt)
{
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    take_in_order(&b, &c);  // b then c: known
    take_three(&a, &b, &c);  // c under b again, and for the first time under a
    EXPECT_TRUE(take_reports().empty());
    // Had learning stopped at the known order b then c, a then c would be missing and this call
    // would appear as a cycle of three locks.
    take_in_order(&c, &a);
    std::vector<std::string> r = take_reports();
    ASSERT_EQ(1u, r.size());
    // Reported as the direct inversion of a then c, with both places, not as
    // a cycle through b.
    EXPECT_NE(std::string::npos, r[0].find("lock order inversion")) << r[0];
    char text[32];
    std::snprintf(text, sizeof text, "%p", (void*)&b);
    // The address of b must be absent, which proves that the report did not go through b.
    EXPECT_EQ(std::string::npos, r[0].find(text)) << r[0];
}

TEST_F(VerifierGainsTest, ALockReleasedOutOfOrderLeavesTheOtherOneHeld)
{
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    KIRQL x, y, z;
    KeAcquireSpinLock(&a, &x);
    KeAcquireSpinLock(&b, &y);
    // y holds DISPATCH_LEVEL, saved when b was taken, so the level stays raised while b is still
    // held.
    KeReleaseSpinLock(&a, y);   // a goes first: b stays held
    KeAcquireSpinLock(&c, &z);  // c under b, not under a
    KeReleaseSpinLock(&c, z);
    // The last release gets x, the PASSIVE_LEVEL saved by the first acquisition. The saved levels
    // follow the order of release, not the lock they were saved with.
    KeReleaseSpinLock(&b, x);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    EXPECT_TRUE(take_reports().empty());
    // Contradicts b then c, which is known only if releasing a left b on the list of held locks.
    take_in_order(&c, &b);
    std::vector<std::string> r = take_reports();
    ASSERT_EQ(1u, r.size()) << "b then c was learned while b was held";
    EXPECT_NE(std::string::npos, r[0].find("lock order inversion")) << r[0];
}
