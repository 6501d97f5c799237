// The OS layer's shared structures driven from a PASSIVE thread, a timer's
// deferred routine and an interrupt's deferred routine at once (the stress
// mode interleaves them on two processors; ThreadSanitizer reports whatever
// their locks do not order): the work-item list and its worker's drain, the
// message queue's send and delivery on both delivery paths, tracked memory,
// the timers' deferred list while a reset defers their expiries, the device
// layer's self-re-arming timer's period.
#include <string>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/os_mesgq.h"
#include "platform/shared_field.h"
#include "tests/kdl/os/win_nwf/kdl_fixture.h"
#include "tests/support/concurrent.h"

namespace {

using kdl_test::KdlTest;

constexpr int kRounds = 40;

class ConcurrentTest : public KdlTest {
protected:
    void SetUp() override
    {
        KdlTest::SetUp();
        kdl_mem_framework_init(kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, main_.osdev(), nullptr, nullptr, nullptr);
        bring_up(main_);
    }
};

// One work item per context, queued again once its routine has started.
struct ItemOfContext {
    MP_WORKITEM* item = nullptr;
    volatile LONG pending = 0;
    int queued = 0;  // by its context only
    int runs = 0;    // by the worker only
};

void count_run(PVOID ctx, MP_WORKITEM*)
{
    auto* c = (ItemOfContext*)ctx;
    c->runs++;
    InterlockedExchange(&c->pending, 0);
}

void queue_if_idle(ItemOfContext* c)
{
    if (InterlockedCompareExchange(&c->pending, 1, 0) != 0)
        return;
    if (MpQueueWorkitem(c->item, count_run, c, 0, 0) == MP_WORKITEM_REFUSED)
        InterlockedExchange(&c->pending, 0);
    else
        c->queued++;
}

TEST_F(ConcurrentTest, WorkItemsQueuedFromThreadTimerAndInterruptAllRunOnce)
{
    ItemOfContext ctx[3];
    for (ItemOfContext& c : ctx)
        c.item = MpAllocateWorkitem(main_.handle());
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) { queue_if_idle(&ctx[0]); };
    steps.timer_dpc = [&](int) { queue_if_idle(&ctx[1]); };
    steps.interrupt_dpc = [&](int) { queue_if_idle(&ctx[2]); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    for (ItemOfContext& c : ctx) {
        EXPECT_LT(0, c.queued);
        EXPECT_EQ(c.queued, c.runs) << "each queueing runs the routine once";
        MpFreeWorkitem(c.item);
    }
    EXPECT_EQ(0u, kdl_test::list_length(&main_.adapter.WorkList));
}

struct Counted {
    int delivered[3] = {};  // by the queue's delivery, which it serialises
};

void count_delivery(void* context, uint16_t type, uint16_t, void*)
{
    if (type < 3)
        ((Counted*)context)->delivered[type]++;
    // A slow handler lets messages pile up, so that sends find the queue
    // busy (and schedule nothing) while deliveries run.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        NdisMSleep(1000);
}

class ConcurrentMesgqTest : public ConcurrentTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ConcurrentMesgqTest, MessagesSentFromThreadTimerAndInterruptAreEachDeliveredOnce)
{
    os_mesgq queue{};
    Counted counted;
    ASSERT_EQ(STATUS_SUCCESS, OS_MESGQ_INIT(main_.osdev(), &queue, 8, 16, count_delivery, &counted, GetParam(), 0));
    plat::mark_shared_field(&queue, sizeof queue);  // its lists' heads and tails
    int sent[3] = {};
    auto send_as = [&](uint16_t type) {
        if (OS_MESGQ_SEND(&queue, type, 4, "abcd") == STATUS_SUCCESS)
            sent[type]++;
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int) { send_as(0); };
    steps.timer_dpc = [&](int) { send_as(1); };
    steps.interrupt_dpc = [&](int) { send_as(2); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();
    for (int type = 0; type < 3; type++) {
        EXPECT_LT(0, sent[type]);
        EXPECT_EQ(sent[type], counted.delivered[type]) << "context " << type;
    }
    EXPECT_EQ(0, queue.num_queued);
    OS_MESGQ_DESTROY(&queue);
}

INSTANTIATE_TEST_SUITE_P(BothDeliveries, ConcurrentMesgqTest, ::testing::Values(0u, OS_MESGQ_DELIVERY_TIMER));

TEST_F(ConcurrentTest, TrackedMemoryAllocatedAndFreedFromThreadTimerAndInterruptStaysWhole)
{
    void* held[3] = {};
    // The first allocation sets the tracking up, before any concurrency.
    kdl_os_mem_free_tracked(kdl_os_mem_alloc_tracked(main_.handle(), 8, KEL_POOL_TAG("KelM"), 16, "first", 0, 0));
    auto churn = [&](int who, int round) {
        kdl_os_mem_free_tracked(held[who]);
        held[who] = kdl_os_mem_alloc_tracked(main_.handle(), 16 + round, KEL_POOL_TAG("KelM"), 16, "concurrent", who, 0);
        EXPECT_NE(nullptr, held[who]);
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) { churn(0, round); };
    steps.timer_dpc = [&](int round) { churn(1, round); };
    steps.interrupt_dpc = [&](int round) { churn(2, round); };
    kel_test::run_concurrently(steps, kRounds);
    for (void*& b : held) {
        kdl_os_mem_free_tracked(b);
        b = nullptr;
    }
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(KEL_POOL_TAG("KelM"))) << "every block unlinked and freed";
}

void count_expiry(PVOID, PVOID ctx, PVOID, PVOID) { InterlockedIncrement((volatile LONG*)ctx); }

// Each context sets its own timers again and cancels them while a reset
// defers their expiries: the expiries park on the adapter's deferred list
// from the timers' own routines, the cancels take them off it.
TEST_F(ConcurrentTest, TimersSetAndCancelledFromThreadTimerAndInterruptWhileExpiriesParkKeepTheDeferredListWhole)
{
    MP_ADAPTER* a = &main_.adapter;
    constexpr int kPerContext = 3;
    MP_TIMER* timers[3][kPerContext] = {};
    volatile LONG runs = 0;
    for (auto& of_context : timers)
        for (MP_TIMER*& t : of_context)
            ASSERT_EQ(NDIS_STATUS_SUCCESS, MpTimerCreate(main_.handle(), &t, count_expiry, (PVOID)&runs));
    kdl_os_spin_lock(&a->TimerLock);
    a->DeferTimers = 1;
    os_spin_unlock(&a->TimerLock);
    plat::mark_shared_field(&a->DeferredTimerList, sizeof a->DeferredTimerList);
    auto churn = [&](int who, int round) {
        MP_TIMER*& t = timers[who][round % kPerContext];
        if (round % 2)
            MpTimerCancel(&t);
        MpTimerSet(&t, 0);
    };
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) { churn(0, round); };
    steps.timer_dpc = [&](int round) { churn(1, round); };
    steps.interrupt_dpc = [&](int round) { churn(2, round); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    int parked = 0;
    for (LIST_ENTRY* e = a->DeferredTimerList.Flink; e != &a->DeferredTimerList && parked <= 9; e = e->Flink) {
        EXPECT_EQ(e, e->Flink->Blink) << "back link of entry " << parked;
        parked++;
    }
    EXPECT_GE(3 * kPerContext, parked) << "a timer parks once";
    EXPECT_EQ(parked, a->OutstandingCount) << "only the parked expiries are still counted";
    kdl_os_spin_lock(&a->TimerLock);
    a->DeferTimers = 0;
    os_spin_unlock(&a->TimerLock);
    const LONG before = runs;
    MpTimerRunDeferred(a);
    EXPECT_EQ(before + parked, runs) << "each parked expiry replayed once";
    EXPECT_EQ(0, a->OutstandingCount);
    EXPECT_TRUE(IsListEmpty(&a->DeferredTimerList));
    for (auto& of_context : timers)
        for (MP_TIMER*& t : of_context)
            MpTimerFree(&t);
}

int count_and_rearm(void* arg, kel_internal_timer*, PVOID, PVOID)
{
    InterlockedIncrement((volatile LONG*)arg);
    return 0;
}

// The device layer changes a running timer's period from its own paths (the
// calibration's and coexistence's thread and deferred routines) while the
// timer's routine re-arms itself with it.
TEST_F(ConcurrentTest, InternalTimerPeriodChangedFromThreadAndInterruptWhileItsRoutineReArms)
{
    kel_internal_timer t{};
    volatile LONG runs = 0;
    ASSERT_TRUE(kel_internal_timer_init(main_.osdev(), &t, 1, count_and_rearm, (void*)&runs));
    kel_internal_timer_start(&t);
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) { kel_internal_timer_set_period(&t, 1 + round % 2); };
    steps.interrupt_dpc = [&](int round) { kel_internal_timer_set_period(&t, 2 - round % 2); };
    kel_test::run_concurrently(steps, kRounds);
    kel_internal_timer_set_period(&t, 1);
    plat::run_for_ms(5);
    EXPECT_LT(kRounds / 4, runs) << "the timer kept re-arming";
    EXPECT_TRUE(kel_internal_timer_is_active(&t));
    kel_internal_timer_cancel(&t);
    plat::quiesce();
    kel_internal_timer_free(&t);
}

}  // namespace
