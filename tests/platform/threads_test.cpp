// System threads, dispatcher objects and waits on the simulated processor.
#include <string>
#include <vector>

#include "platform/ndis_api.h"
#include "tests/support/platform_fixture.h"

namespace {

using kel_test::PlatformTest;

// Drives system threads, semaphores, events and mutexes through the kernel calls and checks what
// each thread did and when, on a clock that moves only as the tests stall, wait or run it forward.
// A test starts a routine with a context struct on its own stack, gives up the processor with
// plat::pump or a wait, and then reads what the routine left in that struct. The struct must
// therefore outlive the thread, so tests let their threads finish before they return. Later tests
// cover a reported deadlock, the repeatability of a whole scenario and the floating-point state
// kept for each thread.
class ThreadTest : public PlatformTest {};

// A negative time is relative to now and counts 100 ns units, 10000 to the millisecond:
// rel_ms(250) gives -2500000.
LARGE_INTEGER rel_ms(int64_t ms)
{
    LARGE_INTEGER d;
    d.QuadPart = -ms * 10000;
    return d;
}

// The first wait finds a count of 0 and uses up the full 250 ms. The release of 2 returns the
// earlier count, 0, and the second wait takes one of the two, which leaves 1 and the clock where
// it was.
TEST_F(ThreadTest, SemaphoreWaitWithTimeoutReturnsAfterExactlyThatTime)
{
    KSEMAPHORE sem;
    KeInitializeSemaphore(&sem, 0, 10);
    LARGE_INTEGER t = rel_ms(250);
    int64_t start = plat::now_100ns();
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &t));
    EXPECT_EQ(250 * 10000, plat::now_100ns() - start);
    EXPECT_EQ(0, KeReleaseSemaphore(&sem, 0, 2, FALSE));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &t));
    EXPECT_EQ(1, KeReadStateSemaphore(&sem));
    EXPECT_EQ(250 * 10000, plat::now_100ns() - start) << "a satisfied wait takes no time";
}

struct Worker {
    KSEMAPHORE sem;
    // Read by the worker only after a wake, so setting it must be followed by a release of the
    // semaphore.
    volatile LONG stop = 0;
    std::vector<int64_t> woke_at;
    KPRIORITY prio_seen = 0;
};

// Each release of the semaphore lets the loop go round once and log one wake time. The wait has no
// timeout, so the thread ends only through the stop flag.
void worker_routine(PVOID ctx)
{
    auto* w = (Worker*)ctx;
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    w->prio_seen = plat::thread_priority(KeGetCurrentThread());
    for (;;) {
        KeWaitForSingleObject(&w->sem, Executive, KernelMode, FALSE, nullptr);
        // Tested between the wait and the log, so the wake that brings the stop request adds no
        // entry to woke_at. PsTerminateSystemThread does not return.
        if (w->stop)
            PsTerminateSystemThread(STATUS_SUCCESS);
        w->woke_at.push_back(plat::now_ms());
    }
}

TEST_F(ThreadTest, SystemThreadRunsWaitsAndTerminates)
{
    Worker w;
    KeInitializeSemaphore(&w.sem, 0, 0x7FFFFFFF);
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, worker_routine, &w));
    PVOID obj;
    // The object reference must be taken while the handle is still open. It keeps the thread
    // object valid after ZwClose, for the wait at the end of the test.
    ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr));
    ZwClose(h);
    // Lets the new thread run up to its first wait; before that prio_seen is still 0.
    plat::pump();
    EXPECT_EQ(LOW_REALTIME_PRIORITY, w.prio_seen);
    plat::run_for_ms(3);
    KeReleaseSemaphore(&w.sem, 0, 1, FALSE);
    plat::pump();
    // Released at 3 ms, and the worker wakes before the following run moves the clock to 7, so
    // this entry is 3 and the last one is 7.
    KeReleaseSemaphore(&w.sem, 0, 1, FALSE);
    plat::run_for_ms(4);
    KeReleaseSemaphore(&w.sem, 0, 1, FALSE);
    plat::pump();
    EXPECT_EQ((std::vector<int64_t>{3, 3, 7}), w.woke_at);
    EXPECT_EQ(1u, plat::live_threads());
    // The flag goes up before the release; the other way round, the worker could wake, see 0, log
    // once more and wait again.
    InterlockedExchange(&w.stop, 1);
    KeReleaseSemaphore(&w.sem, 0, 1, FALSE);
    // Waiting on the thread object returns once the thread has terminated, so w is no longer in
    // use when the test leaves its scope.
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(0u, plat::live_threads());
    ObDereferenceObject(obj);
}

void sleeper_routine(PVOID ctx)
{
    auto* at = (std::vector<int64_t>*)ctx;
    for (int i = 0; i < 3; i++) {
        // NdisMSleep takes microseconds, so this is 50 ms.
        NdisMSleep(50 * 1000);
        at->push_back(plat::now_ms());
    }
}

TEST_F(ThreadTest, WaitingForAThreadAdvancesTheClockThroughItsSleeps)
{
    std::vector<int64_t> at;
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, sleeper_routine, &at));
    PVOID obj;
    ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr);
    ZwClose(h);
    // The test has no timeout of its own here: the clock moves because the only other thread
    // sleeps, three times 50 ms, and stands at 150 when that thread returns from its routine.
    KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(obj);
    EXPECT_EQ((std::vector<int64_t>{50, 100, 150}), at);
    EXPECT_EQ(150, plat::now_ms());
}

struct EventWaiters {
    KEVENT event;
    int woken = 0;
};

void event_waiter(PVOID ctx)
{
    auto* e = (EventWaiters*)ctx;
    KeWaitForSingleObject(&e->event, Executive, KernelMode, FALSE, nullptr);
    e->woken++;
}

// Closing the handle does not stop the thread; it only leaves the caller nothing to wait on, so
// callers use plat::pump to let it finish. The context has to stay alive until then. ASSERT_EQ
// needs a function that returns void, as this one does.
void start_detached(PKSTART_ROUTINE r, PVOID ctx)
{
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, r, ctx));
    ZwClose(h);
}

TEST_F(ThreadTest, SynchronizationEventReleasesOneWaiterNotificationEventAll)
{
    EventWaiters sync;
    KeInitializeEvent(&sync.event, SynchronizationEvent, FALSE);
    start_detached(event_waiter, &sync);
    start_detached(event_waiter, &sync);
    // Both waiters must be blocked before the event is set, or the test would not show how many
    // one signal releases.
    plat::pump();
    KeSetEvent(&sync.event, 0, FALSE);
    plat::pump();
    EXPECT_EQ(1, sync.woken);
    EXPECT_EQ(0, KeReadStateEvent(&sync.event)) << "the wake consumed the signal";
    KeSetEvent(&sync.event, 0, FALSE);
    plat::pump();
    EXPECT_EQ(2, sync.woken);

    EventWaiters note;
    KeInitializeEvent(&note.event, NotificationEvent, FALSE);
    start_detached(event_waiter, &note);
    start_detached(event_waiter, &note);
    plat::pump();
    KeSetEvent(&note.event, 0, FALSE);
    plat::pump();
    EXPECT_EQ(2, note.woken);
    // A notification event stays signalled after waking both waiters, until something resets it.
    EXPECT_EQ(1, KeReadStateEvent(&note.event));
}

// The unsignalled wait takes its whole 30 ms. After NdisSetEvent the same call returns TRUE at
// once, so the clock still reads 30.
TEST_F(ThreadTest, NdisWaitEventTimesOutOrSeesTheSignal)
{
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    EXPECT_FALSE(NdisWaitEvent(&e, 30));
    EXPECT_EQ(30, plat::now_ms());
    NdisSetEvent(&e);
    EXPECT_TRUE(NdisWaitEvent(&e, 30));
    EXPECT_EQ(30, plat::now_ms());
}

struct MutexShare {
    KMUTEX mutex;
    KGUARDED_MUTEX guarded;
    // Written by the test and by the contender, so the sequence of entries shows which of them got
    // on at each step.
    std::vector<std::string> order;
};

// Stops at each mutex until the test lets go of it, and logs while it holds it. It gives back the
// first before asking for the second.
void mutex_contender(PVOID ctx)
{
    auto* m = (MutexShare*)ctx;
    KeWaitForSingleObject(&m->mutex, Executive, KernelMode, FALSE, nullptr);
    m->order.push_back("thread has mutex");
    KeReleaseMutex(&m->mutex, FALSE);
    KeAcquireGuardedMutex(&m->guarded);
    m->order.push_back("thread has guarded mutex");
    KeReleaseGuardedMutex(&m->guarded);
}

// The test owns the kernel mutex twice and the guarded mutex once. Each entry is logged before the
// release it names, and the pump after that release gives the contender its chance to run. It gets
// nowhere after the first release, since one level of ownership remains.
TEST_F(ThreadTest, MutexesHoldOffOtherThreadsAndKernelMutexNests)
{
    MutexShare m;
    KeInitializeMutex(&m.mutex, 0);
    KeInitializeGuardedMutex(&m.guarded);
    KeWaitForSingleObject(&m.mutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&m.mutex, Executive, KernelMode, FALSE, nullptr);  // recursive
    KeAcquireGuardedMutex(&m.guarded);
    start_detached(mutex_contender, &m);
    plat::pump();
    m.order.push_back("released once");
    KeReleaseMutex(&m.mutex, FALSE);
    plat::pump();
    m.order.push_back("released twice");
    KeReleaseMutex(&m.mutex, FALSE);
    plat::pump();
    m.order.push_back("guarded released");
    KeReleaseGuardedMutex(&m.guarded);
    plat::pump();
    EXPECT_EQ((std::vector<std::string>{"released once", "released twice", "thread has mutex", "guarded released",
                                        "thread has guarded mutex"}),
              m.order);
}

// The counter runs at 10 MHz, so stalls of 25 and 10 microseconds add 35 * 10 = 350 ticks. Those
// 35 microseconds also precede the 1234 ms run, but the uptime is in whole milliseconds and still
// reads 1234.
TEST_F(ThreadTest, StallAdvancesTheClockAndIsRecorded)
{
    plat::record_stalls(true);
    LARGE_INTEGER freq;
    LARGE_INTEGER before = KeQueryPerformanceCounter(&freq);
    KeStallExecutionProcessor(25);
    KeStallExecutionProcessor(10);
    LARGE_INTEGER after = KeQueryPerformanceCounter(nullptr);
    EXPECT_EQ(10000000, freq.QuadPart);
    EXPECT_EQ(350, after.QuadPart - before.QuadPart);
    EXPECT_EQ((std::vector<ULONG>{25, 10}), plat::stalls());
    LARGE_INTEGER up;
    plat::run_for_ms(1234);
    NdisGetSystemUpTimeEx(&up);
    EXPECT_EQ(1234, up.QuadPart);
}

TEST_F(ThreadTest, ThreadCreationFailureCanBeInjected)
{
    plat::fail_next_thread_creation();
    HANDLE h = nullptr;
    // The null context is harmless because the routine, which would write through it, never
    // starts.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, sleeper_routine, nullptr));
    EXPECT_EQ(0u, plat::live_threads());
}

// A small scenario mixing threads, timers and work items.
struct Scenario {
    KSEMAPHORE sem;
    NDIS_HANDLE timer = nullptr;
    NDIS_HANDLE work = nullptr;
    // Counts timer expiries; only the first three lead to a work item.
    int ticks = 0;
};

// Takes three wakes and ends. Each 700 microsecond sleep is shorter than the timer's 1 ms period,
// so the thread is waiting again before the next tick: woken at 1 ms, it is back at 1.7 ms.
void scenario_thread(PVOID ctx)
{
    auto* s = (Scenario*)ctx;
    for (int i = 0; i < 3; i++) {
        KeWaitForSingleObject(&s->sem, Executive, KernelMode, FALSE, nullptr);
        NdisMSleep(700);
    }
}

// The middle link of the chain: the timer's routine queues this, and its release wakes
// scenario_thread.
void scenario_work(PVOID ctx, NDIS_HANDLE)
{
    auto* s = (Scenario*)ctx;
    KeReleaseSemaphore(&s->sem, 0, 1, FALSE);
}

void scenario_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* s = (Scenario*)ctx;
    // Three releases match the three waits in scenario_thread; the periodic timer may go on
    // ticking after that without queueing more work.
    if (++s->ticks <= 3)
        NdisQueueIoWorkItem(s->work, scenario_work, s);
}

// A thread that waits for an event nobody will set.
void waits_for_ever(PVOID context)
{
    KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr);
    // Reached when the deadlock test sets the event at its end, which lets the thread finish
    // before that event goes out of scope.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Every thread waits and nothing queued can wake one: the platform says so
// with each thread's wait site, and the test's own wait comes back (timed
// out) instead of hanging.
TEST_F(ThreadTest, DeadlockIsReportedWithEachWaitSiteInsteadOfHanging)
{
    expect_reports(true);
    // Two separate events, so that each thread has a wait site of its own and neither can wake the
    // other.
    KEVENT never, also_never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeInitializeEvent(&also_never, NotificationEvent, FALSE);
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS,
              PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, waits_for_ever, &also_never));
    ZwClose(h);
    const int64_t start = plat::now_100ns();
    // No timeout was passed, yet the wait ends with STATUS_TIMEOUT: that is how the platform
    // breaks the deadlock.
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(start, plat::now_100ns()) << "no time passes";
    const std::vector<std::string> r = take_reports();
    // One report covers both threads, which is why both wait sites are looked for in r[0].
    ASSERT_EQ(1u, r.size());
    EXPECT_NE(std::string::npos, r[0].find("deadlock")) << r[0];
    EXPECT_NE(std::string::npos, r[0].find("(initial) waits in KeWaitForSingleObject, called at ")) << r[0];
    EXPECT_NE(std::string::npos, r[0].find("DeadlockIsReported")) << "the test's wait site\n" << r[0];
    EXPECT_NE(std::string::npos, r[0].find("waits_for_ever")) << "the other thread's\n" << r[0];
    KeSetEvent(&also_never, 0, FALSE);
    plat::quiesce();
    EXPECT_EQ(0u, plat::live_threads());
}

// A timer still queued can wake a waiter: no deadlock, the clock moves.
TEST_F(ThreadTest, AWaitThatATimerEndsIsNoDeadlock)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = [](PVOID, PVOID ctx, PVOID, PVOID) { KeSetEvent((PRKEVENT)ctx, 0, FALSE); };
    c.FunctionContext = &e;
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateTimerObject((NDIS_HANDLE)1, &c, &timer));
    LARGE_INTEGER due = rel_ms(30);
    // Must be armed before the wait, since the queued timer is the only thing that can end it.
    NdisSetTimerObject(timer, due, 0, nullptr);
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(30 * 10000, plat::now_100ns());
    NdisFreeTimerObject(timer);
}

// Builds its own World, so each call starts with a fresh clock and trace. The periodic timer
// queues work, the work releases the semaphore, and the thread ends after three rounds, which ends
// the wait here.
std::vector<std::string> run_scenario()
{
    plat::WorldOptions o;
    o.trace = true;
    plat::World world(o);
    Scenario s;
    KeInitializeSemaphore(&s.sem, 0, 100);
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    c.TimerFunction = scenario_timer;
    c.FunctionContext = &s;
    NdisAllocateTimerObject((NDIS_HANDLE)1, &c, &s.timer);
    s.work = NdisAllocateIoWorkItem((NDIS_HANDLE)1);
    HANDLE h;
    PVOID obj;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, scenario_thread, &s);
    ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr);
    ZwClose(h);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    NdisSetTimerObject(s.timer, due, 1, nullptr);
    KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(obj);
    NdisCancelTimerObject(s.timer);
    // Cancelling stops further expiries; the pump then lets anything already queued run while the
    // timer, the work item and s still exist.
    plat::pump();
    NdisFreeTimerObject(s.timer);
    NdisFreeIoWorkItem(s.work);
    return plat::trace();
}

TEST(PlatformDeterminism, TwoRunsOfOneScenarioGiveTheSameEventOrder)
{
    plat::set_verifier_sink([](const std::string& t) { ADD_FAILURE() << t; });
    std::vector<std::string> first = run_scenario();
    std::vector<std::string> second = run_scenario();
    plat::set_verifier_sink(nullptr);
    // Without a lower bound, two empty traces would compare equal and prove nothing.
    EXPECT_GT(first.size(), 20u);
    EXPECT_EQ(first, second);
}

}  // namespace

#include <cfenv>

namespace {

struct RoundingModes {
    KEVENT go_on;
    // -1 is no rounding mode, so a thread that never ran cannot pass for one that saw the default.
    int at_start = -1;
    int after_switch = -1;
    uint32_t mxcsr_after_switch = 0;
};

// Stores the SSE control register itself, so the test can check it apart from the single answer
// that fegetround gives.
uint32_t read_mxcsr()
{
    uint32_t v;
    __asm__ volatile("stmxcsr %0" : "=m"(v));
    return v;
}

// Records the mode it starts with, changes it and blocks, so the test's thread runs in between.
// What it reads after the wait shows whether its own mode came back.
void round_upward_and_wait(PVOID ctx)
{
    auto* m = (RoundingModes*)ctx;
    m->at_start = std::fegetround();
    std::fesetround(FE_UPWARD);
    KeWaitForSingleObject(&m->go_on, Executive, KernelMode, FALSE, nullptr);
    m->after_switch = std::fegetround();
    m->mxcsr_after_switch = read_mxcsr();
    std::fesetround(FE_TONEAREST);
}

}  // namespace

// The rounding mode lives in MXCSR and the x87 control word, which the calling
// convention makes callee-saved: each context keeps its own across switches.
TEST_F(ThreadTest, EachThreadKeepsItsOwnFloatingPointControlWords)
{
    RoundingModes m;
    KeInitializeEvent(&m.go_on, NotificationEvent, FALSE);
    // Differs both from the default and from the other thread's FE_UPWARD, so a mode leaking in
    // either direction would show.
    std::fesetround(FE_TOWARDZERO);
    const uint32_t mine = read_mxcsr();
    HANDLE h;
    ASSERT_EQ(STATUS_SUCCESS,
              PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, round_upward_and_wait, &m));
    plat::pump();
    EXPECT_EQ(FE_TONEAREST, m.at_start) << "a new thread starts with the default control words";
    EXPECT_EQ(FE_TOWARDZERO, std::fegetround()) << "the other thread's mode stayed with it";
    EXPECT_EQ(mine, read_mxcsr());
    KeSetEvent(&m.go_on, 0, FALSE);
    plat::pump();
    EXPECT_EQ(FE_UPWARD, m.after_switch);
    // The mask 0x6000 picks bits 13 and 14, the rounding field; binary 10 there, 0x4000, means
    // round up.
    EXPECT_EQ(0x4000u, m.mxcsr_after_switch & 0x6000u) << "MXCSR rounding field: up";
    EXPECT_EQ(FE_TOWARDZERO, std::fegetround());
    // Restores the default for the tests that run on this same thread afterwards.
    std::fesetround(FE_TONEAREST);
    ZwClose(h);
}
