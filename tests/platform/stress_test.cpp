// The stress mode: two simulated processors whose interleaving a seed
// drives. A missing lock shows up as a failure; the same seed runs the same
// way.
#include <string>
#include <vector>

#include "platform/ndis_api.h"
#include "tests/support/platform_fixture.h"

namespace {

struct Node {
    Node* next;
};

// A list that a PASSIVE thread and a timer DPC both push onto.
struct SharedList {
    bool use_lock = true;
    KSPIN_LOCK lock = 0;
    PVOID head = nullptr;
    Node nodes[1024];
    LONG used = 0;
    LONG pushed = 0;
};

void push(SharedList* l, bool at_dispatch)
{
    KIRQL old = DISPATCH_LEVEL;
    if (l->use_lock) {
        if (at_dispatch)
            KeAcquireSpinLockAtDpcLevel(&l->lock);
        else
            KeAcquireSpinLock(&l->lock, &old);
    }
    Node* n = &l->nodes[InterlockedIncrement(&l->used) - 1];
    n->next = (Node*)InterlockedCompareExchangePointer(&l->head, nullptr, nullptr);  // read the head
    InterlockedExchangePointer(&l->head, n);
    if (l->use_lock) {
        if (at_dispatch)
            KeReleaseSpinLockFromDpcLevel(&l->lock);
        else
            KeReleaseSpinLock(&l->lock, old);
    }
    InterlockedIncrement(&l->pushed);
}

void push_from_dpc(PVOID, PVOID ctx, PVOID, PVOID)
{
    for (int i = 0; i < 3; i++)
        push((SharedList*)ctx, true);
}

struct ListRun {
    LONG pushed;
    LONG reachable;
    std::vector<std::string> trace;
};

ListRun run_list(uint64_t seed, bool use_lock)
{
    plat::WorldOptions o;
    o.processors = 2;
    o.seed = seed;
    o.trace = true;
    plat::World world(o);
    auto* l = new SharedList();
    l->use_lock = use_lock;
    KeInitializeSpinLock(&l->lock);
    NDIS_HANDLE timer = kel_test::make_timer_object(push_from_dpc, l);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    NdisSetTimerObject(timer, due, 1, nullptr);
    for (int i = 0; i < 150; i++) {
        push(l, false);
        KeStallExecutionProcessor(300);
    }
    NdisCancelTimerObject(timer);
    plat::quiesce();
    NdisFreeTimerObject(timer);
    ListRun r{l->pushed, 0, plat::trace()};
    for (Node* n = (Node*)l->head; n; n = n->next)
        r.reachable++;
    delete l;
    return r;
}

class StressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::set_verifier_sink([](const std::string& text) { ADD_FAILURE() << "platform verifier: " << text; });
    }
    void TearDown() override { plat::set_verifier_sink(nullptr); }
};

TEST_F(StressTest, ListUnderASpinLockSurvivesEverySeedAndLosesEntriesUnderSomeWithoutIt)
{
    int corrupted_without_lock = 0;
    for (uint64_t seed = 1; seed <= 16; seed++) {
        ListRun locked = run_list(seed, true);
        EXPECT_GT(locked.pushed, 150) << "the DPC pushed too, seed " << seed;
        EXPECT_EQ(locked.pushed, locked.reachable) << "seed " << seed;
        ListRun unlocked = run_list(seed, false);
        if (unlocked.reachable != unlocked.pushed)
            corrupted_without_lock++;
    }
    EXPECT_GT(corrupted_without_lock, 0);
}

TEST_F(StressTest, SameSeedRunsTheSameWayAndAnotherSeedOtherwise)
{
    ListRun a = run_list(7, true);
    ListRun b = run_list(7, true);
    ListRun c = run_list(8, true);
    EXPECT_GT(a.trace.size(), 100u);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_NE(a.trace, c.trace);
}

// Inside NdisMSynchronizeWithInterruptEx the routine on the other processor
// waits for the interrupt's lock.
struct SyncShared {
    LONG inside = 0;
    LONG overlaps = 0;
    LONG isrs = 0;
    NDIS_HANDLE interrupt = nullptr;
};

BOOLEAN counting_isr(NDIS_HANDLE ctx, PBOOLEAN queue_dpc, PULONG)
{
    auto* s = (SyncShared*)ctx;
    if (InterlockedCompareExchange(&s->inside, 0, 0) != 0)
        InterlockedIncrement(&s->overlaps);
    InterlockedIncrement(&s->isrs);
    *queue_dpc = FALSE;
    return TRUE;
}

BOOLEAN critical(NDIS_HANDLE ctx)
{
    auto* s = (SyncShared*)ctx;
    InterlockedExchange(&s->inside, 1);
    KeStallExecutionProcessor(5);
    InterlockedExchange(&s->inside, 0);
    return TRUE;
}

void raise_from_thread(PVOID)
{
    for (int i = 0; i < 50; i++) {
        plat::raise_interrupt(9);
        KeStallExecutionProcessor(3);
    }
}

TEST_F(StressTest, SynchronizeWithInterruptHoldsOffTheRoutineOnTheOtherProcessor)
{
    for (uint64_t seed = 1; seed <= 8; seed++) {
        plat::WorldOptions o;
        o.processors = 2;
        o.seed = seed;
        plat::World world(o);
        SyncShared s;
        plat::register_adapter_device((NDIS_HANDLE)2, nullptr, 9);
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  kel_test::connect_interrupt((NDIS_HANDLE)2, &s, counting_isr, nullptr, &s.interrupt));
        PVOID thread = kel_test::start_system_thread(raise_from_thread, nullptr);
        ASSERT_NE(nullptr, thread);
        for (int i = 0; i < 50; i++)
            NdisMSynchronizeWithInterruptEx(s.interrupt, 0, critical, &s);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        plat::pump();
        EXPECT_EQ(50, s.isrs);
        EXPECT_EQ(0, s.overlaps) << "seed " << seed;
        NdisMDeregisterInterruptEx(s.interrupt);
    }
}

}  // namespace

#include "platform/shared_field.h"

namespace {

// A counter a system thread and a timer's routine both bump with a plain
// read-modify-write: the processors interleave only at platform calls, so
// the split of the read from the write exists only where the access is
// annotated and the test marked the field.
struct PlainCounter {
    LONG value = 0;
    int bumps = 0;        // made by the thread
    int timer_bumps = 0;  // made by the timer's routine
};

void bump_annotated(PlainCounter* c)
{
    KEL_SHARED_ACCESS(c->value);
    LONG v = c->value;
    KEL_SHARED_ACCESS(c->value);
    c->value = v + 1;
}

void bump_from_timer(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* c = (PlainCounter*)ctx;
    c->timer_bumps++;
    bump_annotated(c);
}

void bump_from_thread(PVOID ctx)
{
    auto* c = (PlainCounter*)ctx;
    for (int i = 0; i < 60; i++) {
        // The busy wait lets the timer expire; its routine may start on the
        // other processor while this thread goes on.
        KeStallExecutionProcessor(300);
        bump_annotated(c);
        c->bumps++;
        NdisMSleep(100);
    }
}

// Updates lost under one seed, with the counter marked or not.
int lost_updates(uint64_t seed, bool marked)
{
    plat::WorldOptions o;
    o.processors = 2;
    o.seed = seed;
    plat::World w(o);
    PlainCounter c;
    if (marked)
        plat::mark_shared_field(&c.value, sizeof c.value);
    NDIS_HANDLE t = kel_test::make_timer_object(bump_from_timer, &c);
    LARGE_INTEGER due;
    due.QuadPart = -1000;
    NdisSetTimerObject(t, due, 1, nullptr);
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, bump_from_thread, &c);
    plat::run_for_ms(40);
    NdisCancelTimerObject(t);
    plat::quiesce(10);
    NdisFreeTimerObject(t);
    ZwClose(h);
    return c.bumps + c.timer_bumps - c.value;
}

}  // namespace

TEST_F(StressTest, MarkedFieldLosesUpdatesUnderSomeSeedUnmarkedUnderNone)
{
    int lost_marked = 0, lost_unmarked = 0;
    for (uint64_t seed = 1; seed <= 8; seed++) {
        lost_unmarked += lost_updates(seed, false);
        lost_marked += lost_updates(seed, true);
    }
    EXPECT_EQ(0, lost_unmarked) << "a plain read-modify-write stays whole between platform calls";
    EXPECT_LT(0, lost_marked) << "switches at the marked field's accesses split it";
}
