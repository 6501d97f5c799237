// MP_TIMER, the timer service and kel_internal_timer.
#include <vector>

#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::KdlTest;
using kdl_test::list_length;

// Tag under which MpTimerCreate gets memory. Refusing it makes creation fail, and tests expect no
// block with this tag outstanding once their timer is freed.
constexpr ULONG kTagQwim = KEL_POOL_TAG("Qwim");
// Refusing this tag makes MpTimerCreate return NDIS_STATUS_RESOURCES. The failure test then checks
// that no kTagQwim block is left behind either.
constexpr ULONG kTagNt11 = KEL_POOL_TAG("Nt11");

struct Hits {
    int calls = 0;
    std::vector<int64_t> at;
    // Differs from DISPATCH_LEVEL, so a check for that level fails if the routine did not run.
    KIRQL irql = 0xFF;
    MP_ADAPTER* adapter = nullptr;
    // Stays -1 unless the routine ran with adapter set, which tells "not sampled" from a real
    // count of 0.
    LONG pending_seen = -1;
};

// The pending count is sampled here, inside the routine, because it has dropped again by the time
// run_for_ms returns to the test.
void count_hit(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* h = (Hits*)ctx;
    h->calls++;
    h->at.push_back(plat::now_ms());
    h->irql = KeGetCurrentIrql();
    if (h->adapter)
        h->pending_seen = MpGetPendingTimerCount(h->adapter);
}

// The tests follow two counts. OutstandingCount holds a timer from arming until its expiry is
// consumed, cancelled or freed, parked expiries included. MpGetPendingTimerCount leaves parked
// ones out, so the two can differ for the same timer.
class TimerTest : public KdlTest {
protected:
    void SetUp() override
    {
        KdlTest::SetUp();
        bring_up(main_);
        hits_.adapter = a();
    }
    MP_ADAPTER* a() { return &main_.adapter; }
    // A failed creation is recorded but does not stop the test, so the result can be null; a
    // caller that dereferences it should assert first.
    MP_TIMER* make()
    {
        MP_TIMER* t = nullptr;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, MpTimerCreate(main_.handle(), &t, count_hit, &hits_));
        return t;
    }
    // Writes the flag under TimerLock and does nothing else. Turning it off replays nothing: the
    // tests call MpTimerRunDeferred afterwards to run what was parked.
    void set_defer(bool on)
    {
        kdl_os_spin_lock(&a()->TimerLock);
        a()->DeferTimers = on ? 1 : 0;
        os_spin_unlock(&a()->TimerLock);
    }
    // Reads the signal state without waiting, so asking does not consume the event.
    bool quiesced() { return KeReadStateEvent(&a()->QuiesceEvent.Event) != 0; }

    Hits hits_;
};

struct ArmCase {
    uint32_t ms;
    bool coalescable;
    ULONG tolerance_ms;
};

class TimerArmTest : public TimerTest, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(TimerArmTest, ArmsOneShotPlainBelow2000MsAndCoalescableFrom2000)
{
    MP_TIMER* t = make();
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(main_.handle(), main_.bus.MiniportAdapterHandle);
    EXPECT_EQ(a(), t->Adapter);
    int64_t t0 = plat::now_100ns();
    EXPECT_EQ(1, MpTimerSet(&t, GetParam().ms));
    plat::TimerInfo info = plat::timer_info(t->NdisTimer);
    EXPECT_TRUE(info.queued);
    EXPECT_EQ(GetParam().coalescable, info.coalescable);
    EXPECT_EQ(GetParam().tolerance_ms, info.tolerance_ms);
    // Due times are in 100 ns units, 10,000 to the millisecond: 2000 ms gives t0 + 20,000,000.
    EXPECT_EQ(t0 + (int64_t)GetParam().ms * 10000, info.due_100ns);
    EXPECT_EQ(1, a()->OutstandingCount);

    // One millisecond more than the period, so that the due time lies inside the run, also for the
    // 0 ms case.
    plat::run_for_ms(GetParam().ms + 1);
    EXPECT_EQ(1, hits_.calls);
    EXPECT_EQ((int64_t)GetParam().ms, hits_.at[0] - t0 / 10000);
    EXPECT_EQ(DISPATCH_LEVEL, hits_.irql);
    EXPECT_EQ(1, hits_.pending_seen) << "the running routine is counted";
    EXPECT_EQ(0, MpGetPendingTimerCount(a()));
    EXPECT_EQ(0, a()->OutstandingCount);
    EXPECT_EQ(0, t->Armed);
    MpTimerFree(&t);
    EXPECT_EQ(nullptr, t);
}

// 1999 and 2000 sit on either side of the switch to a coalescable timer. 60000 shows that the
// tolerance stays at 1000 ms and does not grow with the period.
INSTANTIATE_TEST_SUITE_P(Periods, TimerArmTest,
                         ::testing::Values(ArmCase{0, false, 0}, ArmCase{1999, false, 0}, ArmCase{2000, true, 1000},
                                           ArmCase{60000, true, 1000}));

TEST_F(TimerTest, DoubleArmCountsOnceAndMovesTheDueTime)
{
    MP_TIMER* t = make();
    MpTimerSet(&t, 10);
    MpTimerSet(&t, 30);
    EXPECT_EQ(1, a()->OutstandingCount);
    plat::run_for_ms(100);
    // The second arming replaces the first, so there is no hit at 10. The value is an absolute
    // clock reading, so the test also relies on the clock standing at 0 when the timer is armed.
    EXPECT_EQ((std::vector<int64_t>{30}), hits_.at);
    EXPECT_EQ(0, a()->OutstandingCount);
    MpTimerFree(&t);
}

TEST_F(TimerTest, CancelBeforeExpiryReturnsTrueAndTheRoutineNeverRuns)
{
    MP_TIMER* t = make();
    MpTimerSet(&t, 50);
    // The result says whether the NDIS timer was still queued: true here, false for the second
    // cancel, which finds nothing left to take back.
    EXPECT_TRUE(MpTimerCancel(&t));
    EXPECT_EQ(0, a()->OutstandingCount);
    EXPECT_FALSE(MpTimerCancel(&t)) << "nothing queued any more";
    plat::run_for_ms(100);
    EXPECT_EQ(0, hits_.calls);
    EXPECT_EQ(1, MpTimerSet(&t, 10)) << "re-arming clears the cancelled flag";
    plat::run_for_ms(20);
    EXPECT_EQ(1, hits_.calls);
    MpTimerFree(&t);
}

TEST_F(TimerTest, CancelAfterTheExpiryWasDispatchedStopsTheRoutine)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_TIMER* t = make();
    MpTimerSet(&t, 10);
    KIRQL old;
    // At DISPATCH_LEVEL this processor runs no DPCs, so the 10 ms expiry can come due during the
    // 11 ms stall while its routine is held back.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeStallExecutionProcessor(11 * 1000);  // expires; its DPC waits for the level to drop
    EXPECT_FALSE(plat::timer_info(t->NdisTimer).queued);
    // False because NDIS has already dequeued the timer. The cancel still takes effect: the
    // waiting DPC finds the timer cancelled, skips count_hit and drops the outstanding count.
    EXPECT_FALSE(MpTimerCancel(&t));
    KeLowerIrql(old);
    plat::pump();
    EXPECT_EQ(0, hits_.calls);
    EXPECT_EQ(0, a()->OutstandingCount) << "the skipped expiry is consumed";
    MpTimerFree(&t);
}

TEST_F(TimerTest, MissingTimerIsRefusedOrTreatedAsCancelled)
{
    MP_TIMER* none = nullptr;
    EXPECT_EQ(0, MpTimerSet(&none, 5));
    // A missing timer counts as cancelled and gives true, unlike an existing timer with nothing
    // queued, which gives false.
    EXPECT_TRUE(MpTimerCancel(&none));
    MpTimerFree(&none);
    EXPECT_EQ(0, MpTimerSet(nullptr, 5));
}

TEST_F(TimerTest, ExpiryWhileDeferringIsParkedOnceAndReplayedOnce)
{
    MP_TIMER* t = make();
    set_defer(true);
    MpTimerSet(&t, 5);
    plat::run_for_ms(6);
    EXPECT_EQ(0, hits_.calls);
    EXPECT_EQ(1u, list_length(&a()->DeferredTimerList));
    EXPECT_EQ(1, a()->OutstandingCount) << "a parked expiry stays armed and counted";
    // Zero although OutstandingCount is 1, because a parked expiry is left out of the pending
    // count.
    EXPECT_EQ(0, MpGetPendingTimerCount(a()));
    // Arming a parked timer again must not raise OutstandingCount to 2, and its second expiry must
    // not link the same record into the list twice.
    MpTimerSet(&t, 5);
    plat::run_for_ms(6);
    EXPECT_EQ(1u, list_length(&a()->DeferredTimerList)) << "parked once even though it expired again";
    EXPECT_EQ(1, a()->OutstandingCount);

    set_defer(false);
    MpTimerRunDeferred(a());
    EXPECT_EQ(1, hits_.calls);
    EXPECT_EQ(DISPATCH_LEVEL, hits_.irql);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    EXPECT_TRUE(IsListEmpty(&a()->DeferredTimerList));
    EXPECT_EQ(0, a()->OutstandingCount) << "the replayed expiry is consumed";
    // The first replay emptied the list, so a second one has nothing to run.
    MpTimerRunDeferred(a());
    EXPECT_EQ(1, hits_.calls);
    MpTimerFree(&t);
}

TEST_F(TimerTest, CancelTakesAParkedTimerOffTheDeferredList)
{
    MP_TIMER* t = make();
    set_defer(true);
    MpTimerSet(&t, 5);
    plat::run_for_ms(6);
    // The result speaks for the NDIS queue alone. The parked entry is removed and its count
    // dropped even though the call returns false.
    EXPECT_FALSE(MpTimerCancel(&t)) << "the NDIS timer was no longer queued";
    EXPECT_TRUE(IsListEmpty(&a()->DeferredTimerList));
    EXPECT_EQ(0, a()->OutstandingCount);
    set_defer(false);
    MpTimerRunDeferred(a());
    EXPECT_EQ(0, hits_.calls);
    MpTimerFree(&t);
}

TEST_F(TimerTest, FreeOfAParkedTimerReleasesItAtOnce)
{
    MP_TIMER* t = make();
    set_defer(true);
    MpTimerSet(&t, 5);
    plat::run_for_ms(6);
    // The clock is compared before and after the free: a parked expiry has already been delivered,
    // so MpTimerFree must not spend time waiting for one.
    int64_t t0 = plat::now_us();
    MpTimerFree(&t);
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(t0, plat::now_us()) << "no expiry to wait for";
    EXPECT_TRUE(IsListEmpty(&a()->DeferredTimerList));
    EXPECT_EQ(0, a()->OutstandingCount);
    EXPECT_EQ(0u, plat::live_timer_objects());
    set_defer(false);
    MpTimerRunDeferred(a());
    EXPECT_EQ(0, hits_.calls);
}

TEST_F(TimerTest, ArmingAfterTimerServiceShutdownIsRefused)
{
    MP_TIMER* t = make();
    EXPECT_EQ(STATUS_SUCCESS, MpTimerThreadShutdown(a()));
    // A refused arming must leave OutstandingCount alone. No expiry would come to lower it again,
    // and the quiesce event depends on it reaching 0.
    EXPECT_EQ(0, MpTimerSet(&t, 10));
    EXPECT_EQ(0, a()->OutstandingCount);
    EXPECT_FALSE(plat::timer_info(t->NdisTimer).queued);
    EXPECT_EQ(STATUS_SUCCESS, MpTimerThreadShutdown(a())) << "a second shutdown finds no thread";
    MpTimerFree(&t);
    EXPECT_EQ(nullptr, t);
}

TEST_F(TimerTest, FreeOfAnArmedTimerDropsTheOutstandingCountAndQuiesces)
{
    MP_TIMER* t = make();
    MpTimerSet(&t, 100);
    MpTimerThreadShutdown(a());
    // One timer is still armed, so shutdown alone does not signal the event. The free brings the
    // count from 1 to 0 and thereby sets it.
    EXPECT_FALSE(quiesced());
    MpTimerFree(&t);
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(0, a()->OutstandingCount);
    EXPECT_TRUE(quiesced());
    // Runs past the 100 ms due time to show that the freed timer's expiry does not arrive.
    plat::run_for_ms(200);
    EXPECT_EQ(0, hits_.calls);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kTagQwim));
}

TEST_F(TimerTest, LastExpiryAfterShutdownSetsTheQuiesceEvent)
{
    MP_TIMER* t = make();
    MpTimerSet(&t, 100);
    MpTimerThreadShutdown(a());
    // Here the expiry, not a free, takes the count from 1 to 0 after shutdown, and it has to
    // signal the event as well.
    plat::run_for_ms(101);
    EXPECT_EQ(1, hits_.calls);
    EXPECT_TRUE(quiesced());
    MpTimerFree(&t);
}

TEST_F(TimerTest, FreeAtDispatchIsFinishedByTheServiceThread)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_TIMER* t = make();
    MpTimerSet(&t, 100);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // At DISPATCH_LEVEL the free is not completed on the spot: the record goes onto
    // TimerServiceList for the service thread, and t stays set. Once the level drops and the
    // thread has run, t points to freed memory and must not be used.
    MpTimerFree(&t);
    EXPECT_NE(nullptr, t) << "the caller's pointer is left for the service thread";
    EXPECT_EQ(MP_ENTRY_KIND_TIMER_FREE, t->EntryKind);
    MpTimerFree(&t);  // already queued: not queued twice
    EXPECT_EQ(1u, list_length(&a()->TimerServiceList));
    KeLowerIrql(old);
    plat::pump();
    EXPECT_EQ(0u, plat::live_timer_objects());
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kTagQwim));
    EXPECT_EQ(0, a()->OutstandingCount);
    plat::run_for_ms(200);
    EXPECT_EQ(0, hits_.calls);
}

TEST_F(TimerTest, ExpiryDuringAResetOfATimerBeingFreedIsNotParked)
{
    MP_TIMER* t = make();
    MpTimerSet(&t, 10);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MpTimerFree(&t);  // queued for the service thread, still armed in NDIS
    // Deferring starts after the free was queued. Parking the expiry now would leave
    // DeferredTimerList pointing at a record the service thread is about to release.
    set_defer(true);
    KeStallExecutionProcessor(11 * 1000);
    KeLowerIrql(old);
    plat::pump();
    EXPECT_TRUE(IsListEmpty(&a()->DeferredTimerList));
    EXPECT_EQ(0, hits_.calls);
    EXPECT_EQ(0u, plat::live_timer_objects());
    EXPECT_EQ(0, a()->OutstandingCount);
    set_defer(false);
    MpTimerRunDeferred(a());
}

TEST_F(TimerTest, FreeWhoseExpiryCannotArriveKeepsTheRecordValid)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_TIMER* t = make();
    MpTimerSet(&t, 10);
    // With the service stopped there is no thread to hand the free to, so MpTimerFree has to wait
    // for the expiry itself.
    MpTimerThreadShutdown(a());
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeStallExecutionProcessor(11 * 1000);  // the expiry's DPC cannot run while we spin here
    int64_t t0 = plat::now_ms();
    // The wait is bounded: 100,000 steps of 10 us make 1,000,000 us, or 1000 ms. The DPC cannot
    // run meanwhile, so the free gives up and keeps the record the DPC will still touch.
    MpTimerFree(&t);
    EXPECT_EQ(1000, plat::now_ms() - t0) << "100,000 waits of 10 us";
    ASSERT_NE(nullptr, t) << "record and NDIS timer kept for the late expiry";
    EXPECT_EQ(1u, plat::live_timer_objects());
    KeLowerIrql(old);
    plat::pump();
    EXPECT_EQ(0, hits_.calls) << "the late expiry skips the routine";
    EXPECT_EQ(0, a()->OutstandingCount);
    MpTimerFree(&t);  // now it can go
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(0u, plat::live_timer_objects());
}

// A service thread that ends without another pass over the list, as one on
// another processor may after a free at DISPATCH checked the stop flag.
void lazy_service(PVOID ctx)
{
    auto* a = (MP_ADAPTER*)ctx;
    // Returns on the first signal without looking at TimerServiceList, so an entry queued by
    // MpTimerFree stays there.
    KeWaitForSingleObject(&a->TimerServiceSemaphore, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(TimerTest, FreeQueuedAfterTheServiceThreadsLastPassIsReleasedAtShutdown)
{
    MpTimerThreadShutdown(a());
    // Clears the stop flag again so that MpTimerFree sees a running service and queues the timer,
    // instead of waiting itself as it does after a shutdown.
    InterlockedExchange(&a()->TimerServiceStop, 0);
    a()->TimerServiceThread = kel_test::start_system_thread(lazy_service, a());
    ASSERT_NE(nullptr, a()->TimerServiceThread);

    MP_TIMER* t = make();
    MpTimerSet(&t, 100);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MpTimerFree(&t);
    KeLowerIrql(old);
    plat::pump();
    EXPECT_EQ(1u, list_length(&a()->TimerServiceList)) << "the thread ended without running it";
    // Shutdown has to release what is still on the list after the thread has ended, or the record
    // and its NDIS timer would leak.
    MpTimerThreadShutdown(a());
    EXPECT_TRUE(IsListEmpty(&a()->TimerServiceList));
    EXPECT_EQ(0u, plat::live_timer_objects());
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kTagQwim));
    EXPECT_EQ(0, a()->OutstandingCount);
}

TEST_F(TimerTest, CreationFailuresReturnTheStatusAndLeaveThePointer)
{
    // A recognisable value that is not dereferenced: if a failed creation wrote to the pointer,
    // the later comparison would show it.
    MP_TIMER* t = (MP_TIMER*)0x1;
    plat::fail_allocations_with_tag(kTagQwim, true);
    EXPECT_NE(NDIS_STATUS_SUCCESS, MpTimerCreate(main_.handle(), &t, count_hit, &hits_));
    plat::fail_allocations_with_tag(kTagQwim, false);
    EXPECT_EQ((MP_TIMER*)0x1, t);
    plat::fail_allocations_with_tag(kTagNt11, true);
    EXPECT_EQ(NDIS_STATUS_RESOURCES, MpTimerCreate(main_.handle(), &t, count_hit, &hits_));
    plat::fail_allocations_with_tag(kTagNt11, false);
    EXPECT_EQ((MP_TIMER*)0x1, t);
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kTagQwim));
    EXPECT_EQ(0u, plat::live_timer_objects());
}

TEST_F(TimerTest, TimerOfAnUnknownAdapterIsNeverArmed)
{
    int stranger;
    MP_TIMER* t = nullptr;
    // Creation succeeds for a handle that matches no adapter, but Adapter stays null. MpTimerSet
    // must then refuse, having no counts or lists to work with.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, MpTimerCreate(&stranger, &t, count_hit, &hits_));
    EXPECT_EQ(nullptr, t->Adapter);
    EXPECT_EQ(0, MpTimerSet(&t, 5));
    MpTimerFree(&t);
    EXPECT_EQ(nullptr, t);
}

// ---- kel_internal_timer --------------------------------------------------------

struct Periodic {
    int calls = 0;
    int stop_after = 3;
    std::vector<int64_t> at;
};

// The return value steers the timer: 0 arms it for another period, non-zero ends the run. With
// stop_after 3 the third call returns 1.
int periodic_cb(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    auto* p = (Periodic*)arg;
    p->calls++;
    p->at.push_back(plat::now_ms());
    return p->calls >= p->stop_after ? 1 : 0;
}

class InternalTimerTest : public TimerTest {};

TEST_F(InternalTimerTest, RearmsWhileTheCallbackReturnsZeroAndStopsOnNonZero)
{
    EXPECT_TRUE(kel_internal_timer_module_init());
    kel_internal_timer timer = {};
    Periodic p;
    p.stop_after = 4;
    EXPECT_FALSE(kel_internal_timer_is_initialized(&timer));
    ASSERT_TRUE(kel_internal_timer_init(main_.osdev(), &timer, 100, periodic_cb, &p));
    EXPECT_TRUE(kel_internal_timer_is_initialized(&timer));
    EXPECT_EQ(KEL_INTERNAL_TIMER_MAGIC, timer.magic);
    EXPECT_FALSE(kel_internal_timer_is_active(&timer));
    EXPECT_TRUE(kel_internal_timer_start(&timer));
    EXPECT_TRUE(kel_internal_timer_is_active(&timer));
    plat::run_for_ms(250);
    // The run due at 300 was armed with the old period and keeps its time. The next arming uses
    // 40, giving 340, where the fourth call stops the timer.
    kel_internal_timer_set_period(&timer, 40);  // from the next arming on
    plat::run_for_ms(1000);
    EXPECT_EQ((std::vector<int64_t>{100, 200, 300, 340}), p.at);
    EXPECT_FALSE(kel_internal_timer_is_active(&timer));
    EXPECT_EQ(0, a()->OutstandingCount);
    kel_internal_timer_free(&timer);
    EXPECT_FALSE(kel_internal_timer_is_initialized(&timer));
    EXPECT_EQ(nullptr, timer.os_timer);
    kel_internal_timer_free(&timer);  // no magic: nothing happens
}

TEST_F(InternalTimerTest, CancelStopsAPendingRun)
{
    kel_internal_timer timer = {};
    Periodic p;
    p.stop_after = 100;
    ASSERT_TRUE(kel_internal_timer_init(main_.osdev(), &timer, 50, periodic_cb, &p));
    kel_internal_timer_start(&timer);
    plat::run_for_ms(120);
    // With a period of 50, runs fall at 50 and 100 within the 120 ms. The one due at 150 is
    // pending and is what the cancel removes.
    EXPECT_EQ(2, p.calls);
    EXPECT_TRUE(kel_internal_timer_cancel(&timer));
    EXPECT_FALSE(kel_internal_timer_is_active(&timer));
    EXPECT_FALSE(kel_internal_timer_cancel(&timer)) << "nothing pending: active unchanged, false";
    plat::run_for_ms(500);
    EXPECT_EQ(2, p.calls);
    kel_internal_timer_free(&timer);
}

TEST_F(InternalTimerTest, InitFailsWithoutCallbackOrTimer)
{
    kel_internal_timer timer = {};
    Periodic p;
    EXPECT_FALSE(kel_internal_timer_init(main_.osdev(), &timer, 10, nullptr, &p));
    EXPECT_FALSE(kel_internal_timer_init(main_.osdev(), nullptr, 10, periodic_cb, &p));
    plat::fail_allocations_with_tag(kTagQwim, true);
    // The internal timer sits on an MP_TIMER, so refusing that allocation must fail the init and
    // leave the magic unset.
    EXPECT_FALSE(kel_internal_timer_init(main_.osdev(), &timer, 10, periodic_cb, &p));
    plat::fail_allocations_with_tag(kTagQwim, false);
    EXPECT_FALSE(kel_internal_timer_is_initialized(&timer));
}

}  // namespace
