// MP_WORKITEM, the worker thread, kel_workitem, the OS work-item record and
// the LED service thread.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/fake_ndis_led.h"
#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::KdlTest;

// A work item takes an allocation under each of these tags. The tests fail one at a time and count
// what is left, so they show a half-built item gives back its other part.
constexpr ULONG kTagQwit = KEL_POOL_TAG("Qwit");
constexpr ULONG kTagNdWi = KEL_POOL_TAG("NdWi");

// Filled in by record_run on the worker's side. The adapter must be set before queueing, since the
// routine reads its mutexes, and the record must outlive the run.
struct WorkRun {
    MP_ADAPTER* adapter = nullptr;
    int calls = 0;
    PVOID context_seen = nullptr;
    MP_WORKITEM* item_seen = nullptr;
    // 0xFF cannot be mistaken for PASSIVE_LEVEL, which is 0, so a routine that did not run cannot
    // pass the level check.
    KIRQL irql = 0xFF;
    PKTHREAD thread = nullptr;
    bool held_main = false;
    bool held_second = false;
    MP_MUTEX_OWNER acquirer{};
    ULONG sleep_ms = 0;
    // Set as the routine's last step, after any sleep, so it stays false while the routine is
    // still inside.
    bool finished = false;
};

// Notes the conditions the routine runs under. A mutex counts as held only when its owner is the
// current thread, so another thread's hold does not give a false yes.
void record_run(PVOID ctx, MP_WORKITEM* item)
{
    auto* r = (WorkRun*)ctx;
    r->calls++;
    r->context_seen = ctx;
    r->item_seen = item;
    r->irql = KeGetCurrentIrql();
    r->thread = KeGetCurrentThread();
    r->held_main = r->adapter->AdapterMutex.OwnerThread == r->thread;
    r->held_second = r->adapter->SecondMutex.OwnerThread == r->thread;
    // Copied while the routine runs, because a later acquisition could overwrite the adapter's
    // record before the test reads it.
    r->acquirer = r->adapter->MutexLastAcquirer;
    // NdisMSleep takes microseconds, hence the factor: 500 ms becomes 500,000.
    if (r->sleep_ms)
        NdisMSleep(r->sleep_ms * 1000);
    r->finished = true;
}

class WorkItemTest : public KdlTest {
protected:
    void SetUp() override
    {
        KdlTest::SetUp();
        bring_up(main_);
        run_.adapter = a();
    }
    MP_ADAPTER* a() { return &main_.adapter; }
    // KeReadStateEvent neither waits nor resets, so asking does not disturb a shutdown that relies
    // on the event.
    bool quiesced() { return KeReadStateEvent(&a()->QuiesceEvent.Event) != 0; }

    WorkRun run_;
};

TEST_F(WorkItemTest, RoutineRunsOnceAtPassiveWithItsContextAndWorkItem)
{
    plat::pump();
    EXPECT_EQ(16, plat::thread_priority((PKTHREAD)a()->WorkerThread));
    EXPECT_EQ(16, plat::thread_priority((PKTHREAD)a()->TimerServiceThread));
    MP_WORKITEM* w = MpAllocateWorkitem(main_.handle());
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(a(), w->Adapter);
    EXPECT_EQ(MP_ENTRY_KIND_WORKITEM, w->EntryKind);
    // With both trailing arguments zero the routine runs holding neither mutex, as checked below;
    // the mutex test passes 1 last to get the adapter mutex.
    EXPECT_EQ(0, MpQueueWorkitem(w, record_run, &run_, 0, 0));
    EXPECT_EQ(0, run_.calls) << "queueing never calls NDIS or the routine directly";
    plat::pump();
    EXPECT_EQ(1, run_.calls);
    EXPECT_EQ(&run_, run_.context_seen);
    EXPECT_EQ(w, run_.item_seen);
    EXPECT_EQ(PASSIVE_LEVEL, run_.irql);
    EXPECT_NE(KeGetCurrentThread(), run_.thread);
    EXPECT_FALSE(run_.held_main);
    EXPECT_FALSE(run_.held_second);
    EXPECT_EQ(0, a()->OutstandingCount);
    // The extra 100 ms would expose a second run from a stale list entry or a surplus semaphore
    // count.
    plat::run_for_ms(100);
    EXPECT_EQ(1, run_.calls);
    MpFreeWorkitem(w);
}

TEST_F(WorkItemTest, QueueReturnsTheSemaphoresPreviousCount)
{
    // With a second processor the worker could take the first item before the second is queued,
    // and the second call would then return 0 instead of 1.
    KEL_ONE_PROCESSOR_ONLY();
    MP_WORKITEM* w1 = MpAllocateWorkitem(main_.handle());
    MP_WORKITEM* w2 = MpAllocateWorkitem(main_.handle());
    WorkRun other;
    other.adapter = a();
    EXPECT_EQ(0, MpQueueWorkitem(w1, record_run, &run_, 0, 0));
    EXPECT_EQ(1, MpQueueWorkitem(w2, record_run, &other, 0, 0));
    plat::pump();
    EXPECT_EQ(1, run_.calls);
    EXPECT_EQ(1, other.calls);
    MpFreeWorkitem(w1);
    MpFreeWorkitem(w2);
}

TEST_F(WorkItemTest, MainMutexOwnerRecordNamesTheCommonRoutine)
{
    // Both records are seeded by hand so that the shift can be seen: what was "last" here must
    // turn up as "previous" once the routine has taken and released the mutex.
    a()->MutexLastAcquirer = {"MPInitialize", 100, 0, 5};
    a()->MutexLastReleaser = {"MPInitialize", 200, 0, 6};
    // Moves the clock so the acquisition gets a time that is not zero. The counter makes 10,000
    // counts a millisecond, so 3 ms gives the 30,000 expected below.
    plat::run_for_ms(3);
    MP_WORKITEM* w = MpAllocateWorkitem(main_.handle());
    MpQueueWorkitem(w, record_run, &run_, 0, 1);
    plat::pump();
    ASSERT_EQ(1, run_.calls);
    EXPECT_TRUE(run_.held_main);
    EXPECT_FALSE(run_.held_second);
    EXPECT_STREQ("MpCommonWorkitemRoutine", run_.acquirer.Function);
    // This number and the 942 below are literals that the mutex records must carry, so a change to
    // the recorded values must be matched here.
    EXPECT_EQ(923u, run_.acquirer.Line);
    EXPECT_EQ((ULONG)PASSIVE_LEVEL, run_.acquirer.Irql);
    EXPECT_EQ(3u * 10000, run_.acquirer.Time) << "performance counter at the acquisition";
    EXPECT_STREQ("MPInitialize", a()->MutexPrevAcquirer.Function);
    EXPECT_EQ(100u, a()->MutexPrevAcquirer.Line);
    EXPECT_STREQ("MpCommonWorkitemRoutine", a()->MutexLastReleaser.Function);
    EXPECT_EQ(942u, a()->MutexLastReleaser.Line);
    EXPECT_EQ(200u, a()->MutexPrevReleaser.Line);
    EXPECT_EQ(nullptr, a()->AdapterMutex.OwnerThread) << "released again";
    MpFreeWorkitem(w);
}

TEST_F(WorkItemTest, RoutineMayFreeItsOwnWorkItem)
{
    struct SelfFree {
        // The item is gone once this returns, so releasing the mutexes and lowering the
        // outstanding count must work without reading it. The increment after the free shows that
        // the routine ran to its end.
        static void routine(PVOID ctx, MP_WORKITEM* item)
        {
            MpFreeWorkitem(item);
            (*(int*)ctx)++;
        }
    };
    int runs = 0;
    MP_WORKITEM* w = MpAllocateWorkitem(main_.handle());
    // Asks for both mutexes, so there is something left to release after the item has been freed.
    MpQueueWorkitem(w, SelfFree::routine, &runs, 1, 1);
    plat::pump();
    EXPECT_EQ(1, runs);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kTagQwit));
    EXPECT_EQ(0, a()->OutstandingCount);
    EXPECT_EQ(nullptr, a()->SecondMutex.OwnerThread);
}

TEST_F(WorkItemTest, QuiesceEventFiresWhenTheOutstandingCountReachesZero)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_WORKITEM* w = MpAllocateWorkitem(main_.handle());
    run_.sleep_ms = 500;
    MpQueueWorkitem(w, record_run, &run_, 0, 0);
    plat::pump();
    // Exchanging 0 for 0 changes nothing; it is an atomic read of a count that another thread may
    // be lowering.
    EXPECT_EQ(1, InterlockedCompareExchange(&a()->OutstandingCount, 0, 0)) << "handed to NDIS, still running";
    int64_t t0 = plat::now_ms();
    // The tests stop the timer service thread before the worker, and the order is kept even where
    // no timer is in use.
    MpTimerThreadShutdown(a());
    MpWorkerThreadShutdown(a());
    EXPECT_TRUE(run_.finished);
    EXPECT_TRUE(quiesced());
    // The routine began its 500 ms sleep during the pump, which took no simulated time, so the
    // wait lasts exactly that long and not the full two seconds.
    EXPECT_EQ(500, plat::now_ms() - t0) << "the worker's wait ended with the last work item";
    EXPECT_EQ(0, a()->OutstandingCount);
    MpFreeWorkitem(w);
}

// Pairs the routine's run time with whether the shutdown must report it as still running.
struct OverrunCase {
    ULONG run_ms;
    bool reported;
};

class ShutdownOverrunTest : public WorkItemTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(ShutdownOverrunTest, ShutdownWaitsForTheRunningItemAndReportsOneStillRunningAfterTwoSeconds)
{
    MP_WORKITEM* w = MpAllocateWorkitem(main_.handle());
    run_.sleep_ms = GetParam().run_ms;
    MpQueueWorkitem(w, record_run, &run_, 0, 1);
    plat::pump();
    int64_t t0 = plat::now_ms();
    // Set for both cases, before the shutdown that may report. The count below tells them apart:
    // none at 1999 ms, one at 2001 ms.
    expect_reports(true);
    MpTimerThreadShutdown(a());
    MpWorkerThreadShutdown(a());
    EXPECT_TRUE(run_.finished) << "the adapter is not released under a running work item";
    // Even after reporting at two seconds the shutdown goes on waiting, so the 2001 ms case also
    // lasts at least its full run time.
    EXPECT_GE(plat::now_ms() - t0, (int64_t)GetParam().run_ms);
    EXPECT_EQ(0, a()->WorkItemsRunning);
    EXPECT_EQ(nullptr, a()->AdapterMutex.OwnerThread);
    std::vector<std::string> reports = take_reports();
    EXPECT_EQ(GetParam().reported ? 1u : 0u, reports.size()) << ::testing::PrintToString(reports);
    if (!reports.empty()) {
        EXPECT_NE(std::string::npos, reports[0].find("misuse: MpWorkerThreadShutdown"));
    }
    MpFreeWorkitem(w);
}

INSTANTIATE_TEST_SUITE_P(Overrun, ShutdownOverrunTest,
                         ::testing::Values(OverrunCase{1999, false}, OverrunCase{2001, true}));

TEST_F(WorkItemTest, IdleWorkerStopsWithoutWaitingForTheQuiesceEvent)
{
    plat::pump();
    int64_t t0 = plat::now_ms();
    MpTimerThreadShutdown(a());
    EXPECT_EQ(STATUS_SUCCESS, MpWorkerThreadShutdown(a()));
    // Simulated time moves only when something waits, so an equal clock proves that the idle
    // shutdown did not wait.
    EXPECT_EQ(t0, plat::now_ms());
    EXPECT_EQ(STATUS_SUCCESS, MpWorkerThreadShutdown(a())) << "second shutdown: no thread";
}

TEST_F(WorkItemTest, OutstandingTimerHoldsTheWorkerUpToTwoSeconds)
{
    struct Nop {
        static void routine(PVOID, PVOID, PVOID, PVOID) {}
    };
    MP_TIMER* t = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpTimerCreate(main_.handle(), &t, Nop::routine, nullptr));
    // A set timer counts as outstanding just like a work item. At 60 s it cannot expire during the
    // shutdown, so only the two-second limit can end the wait.
    MpTimerSet(&t, 60000);
    plat::pump();
    int64_t t0 = plat::now_ms();
    MpTimerThreadShutdown(a());
    MpWorkerThreadShutdown(a());
    EXPECT_EQ(2000, plat::now_ms() - t0);
    // The limit ends the wait but leaves the count alone; freeing the timer is what brings it back
    // to 0.
    EXPECT_EQ(1, a()->OutstandingCount);
    MpTimerFree(&t);
    EXPECT_EQ(0, a()->OutstandingCount);
}

TEST_F(WorkItemTest, QueueingAfterTheWorkerStoppedIsRefused)
{
    MP_WORKITEM* w = MpAllocateWorkitem(main_.handle());
    MpTimerThreadShutdown(a());
    MpWorkerThreadShutdown(a());
    // A refused item is neither listed nor counted, and it still belongs to the caller, who frees
    // it at the end.
    EXPECT_EQ(MP_WORKITEM_REFUSED, MpQueueWorkitem(w, record_run, &run_, 0, 0));
    EXPECT_TRUE(IsListEmpty(&a()->WorkList));
    plat::run_for_ms(3000);
    EXPECT_EQ(0, run_.calls);
    EXPECT_EQ(0, a()->OutstandingCount);
    MpFreeWorkitem(w);
}

TEST_F(WorkItemTest, NullWorkItemIsIgnored)
{
    EXPECT_EQ(0, MpQueueWorkitem(nullptr, record_run, &run_, 0, 0));
    MpFreeWorkitem(nullptr);
    EXPECT_EQ(0, run_.calls);
}

TEST_F(WorkItemTest, AllocationFailuresLeaveNothingBehind)
{
    plat::fail_allocations_with_tag(kTagQwit, true);
    EXPECT_EQ(nullptr, MpAllocateWorkitem(main_.handle()));
    kel_workitem k = {};
    // The two init functions report failure differently: kel_workitem_init returns 1,
    // os_init_workitem an NTSTATUS.
    EXPECT_EQ(1, kel_workitem_init(main_.osdev(), &k, nullptr, nullptr));
    os_workitem o = {};
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, os_init_workitem(main_.osdev(), &o, nullptr, nullptr));
    plat::fail_allocations_with_tag(kTagQwit, false);

    // Now only the other allocation fails. Whichever of the two is made first, no Qwit block and
    // no live work item may remain.
    plat::fail_allocations_with_tag(kTagNdWi, true);
    EXPECT_EQ(nullptr, MpAllocateWorkitem(main_.handle()));
    plat::fail_allocations_with_tag(kTagNdWi, false);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kTagQwit));
    EXPECT_EQ(0u, plat::live_work_items());
}

// ---- kel_workitem ----------------------------------------------------------------

struct KelRun {
    MP_ADAPTER* adapter = nullptr;
    kel_workitem* item = nullptr;
    int calls = 0;
    bool held_second = false;
    // Starts at -1, neither of the values pending takes here, so a routine that did not run cannot
    // look like one that saw it clear.
    LONG pending_inside = -1;
    bool reschedule_inside = false;
};

void kel_run(void* ctx, kel_workitem* item)
{
    auto* r = (KelRun*)ctx;
    r->calls++;
    r->held_second = r->adapter->SecondMutex.OwnerThread == KeGetCurrentThread();
    r->pending_inside = item->pending;
    // Asks again while the item is still marked pending, the case in which the request has to be
    // dropped.
    if (r->reschedule_inside)
        kel_workitem_schedule(item);
}

TEST_F(WorkItemTest, KelWorkitemScheduledTwiceRunsOnceUnderTheSecondMutex)
{
    // On a second processor the first run could finish between the two requests, and the second
    // would then rightly run the routine again.
    KEL_ONE_PROCESSOR_ONLY();
    kel_workitem item = {};
    KelRun r;
    r.adapter = a();
    ASSERT_EQ(0, kel_workitem_init(main_.osdev(), &item, kel_run, &r));
    EXPECT_EQ(KEL_WORKITEM_MAGIC, item.magic);
    // The inner context is the item's own address, so an initialised item must not be moved or
    // copied.
    EXPECT_EQ(&item, item.inner_ctx);
    kel_workitem_schedule(&item);
    kel_workitem_schedule(&item);
    EXPECT_EQ(1, item.pending);
    plat::pump();
    EXPECT_EQ(1, r.calls);
    EXPECT_TRUE(r.held_second);
    EXPECT_EQ(1, r.pending_inside) << "pending until the user routine has returned";
    EXPECT_EQ(0, item.pending);

    r.reschedule_inside = true;
    // The routine's own request finds pending at 1 and is lost, so this adds one call, from 1 to
    // 2, and not an endless chain.
    kel_workitem_queue(&item);
    plat::pump();
    EXPECT_EQ(2, r.calls) << "a request from its own routine is dropped";

    r.reschedule_inside = false;
    kel_workitem_schedule(&item);
    plat::pump();
    EXPECT_EQ(3, r.calls);

    kel_workitem_free(&item);
    EXPECT_EQ(KEL_WORKITEM_MAGIC_FREED, item.magic);
    EXPECT_EQ(nullptr, item.os_item);
    EXPECT_EQ(nullptr, item.user_routine);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kTagQwit));
}

TEST_F(WorkItemTest, KelWorkitemRefusedAfterStopIsNotLeftPending)
{
    kel_workitem item = {};
    KelRun r;
    r.adapter = a();
    ASSERT_EQ(0, kel_workitem_init(main_.osdev(), &item, kel_run, &r));
    MpTimerThreadShutdown(a());
    MpWorkerThreadShutdown(a());
    kel_workitem_schedule(&item);
    // The request sets pending before it learns of the refusal and must undo it; left at 1, it
    // would make later requests look like duplicates.
    EXPECT_EQ(0, item.pending);
    plat::run_for_ms(100);
    EXPECT_EQ(0, r.calls);
    kel_workitem_release(&item);
    EXPECT_EQ(nullptr, item.os_item);
}

// ---- OS work-item record ---------------------------------------------------------

struct OsRun {
    os_workitem* record = nullptr;
    int calls = 0;
    // One status for each run, showing whether that run found pending set.
    std::vector<NTSTATUS> cleared;
};

// Queueing as the message queue does it: only when pending goes 0 -> 1.
void os_request(os_workitem* r)
{
    // The exchange returns the old value, so of several callers only the one that saw 0 queues the
    // item.
    if (InterlockedCompareExchange(&r->pending, 1, 0) == 0)
        MpQueueWorkitem(r->work_item, r->routine, r, 1, 0);
}

// Clears pending before its work, so a request made while it runs is accepted. kel_workitem does
// the opposite and stays pending until its routine returns.
void os_routine(PVOID ctx, MP_WORKITEM*)
{
    auto* r = (os_workitem*)ctx;
    auto* run = (OsRun*)r->argument;
    run->cleared.push_back(os_atomic_test_and_clear(r));
    run->calls++;
    // Only the first run asks again; without this test each run would queue the next.
    if (run->calls == 1)
        os_request(r);  // accepted: pending was cleared at the start
}

TEST_F(WorkItemTest, OsRecordAcceptsANewRequestWhileItsRoutineRuns)
{
    os_workitem record;
    // Filling the record with 0xCC shows that the init sets pending itself and does not rely on
    // zeroed memory.
    std::memset(&record, 0xCC, sizeof record);
    OsRun run;
    ASSERT_EQ(STATUS_SUCCESS, os_init_workitem(main_.osdev(), &record, os_routine, &run));
    EXPECT_EQ(0, record.pending);
    // Clearing a flag that is not set is an error, so the two successes collected below prove that
    // each run found its own request.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, os_atomic_test_and_clear(&record));
    os_request(&record);
    os_request(&record);  // pending: not queued twice
    plat::pump();
    EXPECT_EQ(2, run.calls);
    EXPECT_EQ((std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS}), run.cleared);
    os_free_work_item(&record.work_item);
    EXPECT_EQ(nullptr, record.work_item);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kTagQwit));
}

// ---- LED service thread -------------------------------------------------------------

TEST_F(WorkItemTest, LedThreadStartedTwiceRunsOnceAndPollsEvery50Ms)
{
    auto& led = kel_fake::led_hooks();
    main_.adapter.Hw = (KEL_HW*)&main_.bus;  // any hardware object
    EXPECT_EQ(STATUS_SUCCESS, MpLedThreadStart(a()));
    EXPECT_EQ(nullptr, a()->LedThread) << "no LED feature: no thread";
    EXPECT_EQ(0, a()->LedStarted);

    led.get_field = 1;
    // The count is taken before the first start, so the second start must leave exactly one thread
    // more.
    size_t threads = plat::live_threads();
    EXPECT_EQ(STATUS_SUCCESS, MpLedThreadStart(a()));
    EXPECT_EQ(STATUS_SUCCESS, MpLedThreadStart(a()));
    EXPECT_EQ(threads + 1, plat::live_threads());
    // Polls at 50 and 100 ms fall inside the 120, hence two control calls.
    plat::run_for_ms(120);
    EXPECT_EQ(2, led.control_calls);
    EXPECT_EQ(main_.adapter.Hw, led.last_hw.load());

    led.is_active = 1;  // no step due: a further 1000 ms sleep after each poll
    plat::run_for_ms(1030);  // polls at 150; sleeps to 1150
    EXPECT_EQ(2, led.control_calls);
    led.is_active = 0;
    plat::run_for_ms(100);  // polls at 1200, 1250
    EXPECT_EQ(4, led.control_calls);

    EXPECT_EQ(STATUS_SUCCESS, MpLedThreadStop(a()));
    // The count is back as soon as the stop returns, so the stop waits for the thread to end.
    EXPECT_EQ(threads, plat::live_threads());
    EXPECT_EQ(0, a()->LedStarted);
    EXPECT_EQ(STATUS_SUCCESS, MpLedThreadStart(a())) << "can start again after a stop";
    EXPECT_EQ(threads + 1, plat::live_threads());
    EXPECT_EQ(STATUS_SUCCESS, MpLedThreadStop(a()));
    EXPECT_EQ(STATUS_SUCCESS, MpLedThreadStop(a()));
}

TEST_F(WorkItemTest, ThreadCreationFailuresAreReturnedAndLeaveNoThread)
{
    // A separate adapter is needed because the fixture's own already has its threads running.
    kdl_test::TestAdapter other;
    MP_ADAPTER* b = &other.adapter;
    b->MiniportAdapterHandle = other.handle();
    b->Hw = (KEL_HW*)&other.bus;
    MpGlobalAdapterListAdd(b);
    // This adapter does not go through bring_up, so the lock is set up by hand.
    kdl_os_spin_lock_init(&b->TimerLock);
    size_t threads = plat::live_threads();

    // The failure covers one creation only, so it is armed again before each of the three starts.
    plat::fail_next_thread_creation();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, MpTimerThreadInit(b));
    EXPECT_EQ(nullptr, b->TimerServiceThread);
    plat::fail_next_thread_creation();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, MpWorkerThreadInit(b));
    EXPECT_EQ(nullptr, b->WorkerThread);
    kel_fake::led_hooks().get_field = 1;
    plat::fail_next_thread_creation();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, MpLedThreadStart(b));
    EXPECT_EQ(nullptr, b->LedThread);
    EXPECT_EQ(threads, plat::live_threads());

    // Stopping threads that were not created must succeed at once, without a wait on a null
    // thread.
    int64_t t0 = plat::now_ms();
    EXPECT_EQ(STATUS_SUCCESS, MpTimerThreadShutdown(b));
    EXPECT_EQ(STATUS_SUCCESS, MpWorkerThreadShutdown(b));
    EXPECT_EQ(STATUS_SUCCESS, MpLedThreadStop(b));
    EXPECT_EQ(t0, plat::now_ms());
    // The list must let go of the adapter before it leaves scope, or it would keep a pointer to a
    // dead local.
    MpGlobalAdapterListRemove(b);
}

TEST_F(WorkItemTest, BlinkTimesAreTheOffAndOnTimesOfTheRow)
{
    // The third argument picks the row whose first column equals it, and the result comes back in
    // reverse column order: 2 gives 400 then 300. Taken as a zero-based index, 2 would give 600
    // and 500.
    const uint32_t table[3][3] = {{1, 100, 200}, {2, 300, 400}, {3, 500, 600}};
    uint32_t out[2] = {0, 0};
    kel_led_get_blink_times(out, table, 2);
    EXPECT_EQ(400u, out[0]);
    EXPECT_EQ(300u, out[1]);
    kel_led_get_blink_times(out, table, 1);
    EXPECT_EQ(200u, out[0]);
    EXPECT_EQ(100u, out[1]);
}

}  // namespace
