// Spin locks, time, busy waits, guarded mutexes and the extra thread.
#include <vector>

#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::KdlTest;

// Checks the small OS wrappers against the simulated platform: busy waits, spin locks, the
// millisecond clock, guarded mutexes and the adapter's extra thread. Time moves only as the code
// stalls or sleeps or as a test advances it, so durations can be compared exactly. The thread
// tests bring the adapter up first and then follow one polling thread from creation to
// termination.
struct DelayCase {
    uint32_t us;
    std::vector<ULONG> stalls;
};

class DelayTest : public KdlTest, public ::testing::WithParamInterface<DelayCase> {};

// A delay of 60 must show up as stalls of 25, 25 and 10, and the clock must advance by their sum.
// A delay of 0 makes no stall at all.
TEST_P(DelayTest, StallsInChunksOfAtMost25Microseconds)
{
    plat::record_stalls(true);
    int64_t start = plat::now_us();
    OS_DELAY(GetParam().us);
    EXPECT_EQ(GetParam().stalls, plat::stalls());
    EXPECT_EQ((int64_t)GetParam().us, plat::now_us() - start);
}

// 25 and 50 are exact multiples and must not end in an extra stall of 0; 26 leaves a remainder of
// 1.
INSTANTIATE_TEST_SUITE_P(Delays, DelayTest,
                         ::testing::Values(DelayCase{0, {}}, DelayCase{1, {1}}, DelayCase{25, {25}},
                                           DelayCase{26, {25, 1}}, DelayCase{50, {25, 25}},
                                           DelayCase{60, {25, 25, 10}}));

class SpinLockTest : public KdlTest {};

TEST_F(SpinLockTest, RecordRestoresTheLevelItWasTakenFrom)
{
    kdl_os_spinlock lock;
    kdl_os_spin_lock_init(&lock);
    kdl_os_spin_lock(&lock);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    // The lock record keeps the level to return to, not the level at which the lock is held.
    EXPECT_EQ(PASSIVE_LEVEL, lock.irql);
    os_spin_unlock(&lock);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());

    KIRQL old;
    // Starts the second round at DISPATCH_LEVEL, so an unlock that always went back to
    // PASSIVE_LEVEL would be noticed.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    kdl_os_spin_lock(&lock);
    EXPECT_EQ(DISPATCH_LEVEL, lock.irql);
    os_spin_unlock(&lock);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql()) << "taken at DISPATCH, it stays at DISPATCH";
    KeLowerIrql(old);
    kdl_os_spin_lock_destroy(&lock);
}

TEST_F(SpinLockTest, NestedRecordsEachKeepTheirOwnLevel)
{
    kdl_os_spinlock outer, inner;
    kdl_os_spin_lock_init(&outer);
    kdl_os_spin_lock_init(&inner);
    kdl_os_spin_lock_cb(&outer);
    kdl_os_spin_lock_cb(&inner, nullptr);
    // Released in reverse order. The inner record holds DISPATCH_LEVEL, so the level stays up
    // while the outer lock is held; the outer record then restores PASSIVE_LEVEL.
    kdl_os_spin_unlock_cb(&inner, nullptr);
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    kdl_os_spin_unlock_cb(&outer);
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

class TimeTest : public KdlTest {};

TEST_F(TimeTest, TimestampCountsMillisecondsOfUpTime)
{
    uint64_t t0 = os_get_timestamp_ms();
    plat::run_for_ms(1234);
    EXPECT_EQ(t0 + 1234, os_get_timestamp_ms());
    // Parts of a millisecond are cut off. This relies on the clock standing at a whole
    // millisecond, as 999 us would otherwise cross into the next one.
    plat::run_for_us(999);
    EXPECT_EQ(t0 + 1234, os_get_timestamp_ms()) << "not yet a further millisecond";
    EXPECT_EQ((void*)KeGetCurrentThread(), os_get_current_thread());
}

struct GuardedShare {
    KGUARDED_MUTEX mutex;
    // Has no protection of its own; both threads append to it while holding the mutex.
    std::vector<int> order;
};

void guarded_contender(PVOID ctx)
{
    auto* g = (GuardedShare*)ctx;
    // Whatever its name suggests, this call acquires the guarded mutex that os_mutex_release gives
    // back.
    ieee80211_p2p_client_power_mesgq_cb(&g->mutex);
    g->order.push_back(2);
    os_mutex_release(&g->mutex);
}

TEST_F(TimeTest, GuardedMutexWrappersHoldOffAnotherThread)
{
    GuardedShare g;
    KeInitializeGuardedMutex(&g.mutex);
    ieee80211_p2p_client_power_mesgq_cb(&g.mutex);
    PVOID thread = kel_test::start_system_thread(guarded_contender, &g);
    ASSERT_NE(nullptr, thread);
    // Gives the contender its chance to run. If the mutex did not hold it off, it would append 2
    // first and the order would be {2, 1}.
    plat::pump();
    g.order.push_back(1);
    os_mutex_release(&g.mutex);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_EQ((std::vector<int>{1, 2}), g.order);
}

// ---- extra thread -------------------------------------------------------------

class ExtraThreadTest : public KdlTest {
protected:
    void SetUp() override
    {
        KdlTest::SetUp();
        bring_up(main_);
    }
};

struct Poller {
    MP_ADAPTER* adapter;
    int polls = 0;
};

// Polls the stop flag every 100 ms, as the kr7300 reload thread sleeps.
void polling_thread(PVOID ctx)
{
    auto* p = (Poller*)ctx;
    for (;;) {
        // Exchanging 0 for 0 changes nothing and serves as an atomic read of the flag.
        if (InterlockedCompareExchange(&p->adapter->ExtraThreadStop, 0, 0))
            PsTerminateSystemThread(STATUS_SUCCESS);
        p->polls++;
        // NdisMSleep takes microseconds, so 100 * 1000 is 100 ms.
        NdisMSleep(100 * 1000);
    }
}

TEST_F(ExtraThreadTest, TerminateWaitsForThePollingThreadToEnd)
{
    Poller p{&main_.adapter};
    main_.adapter.ExtraThreadStop = 1;  // a stale flag is cleared at creation
    ASSERT_EQ(STATUS_SUCCESS, MpCreateThread(main_.osdev(), polling_thread, &p));
    EXPECT_NE(nullptr, main_.adapter.ExtraThread);
    size_t threads = plat::live_threads();
    plat::run_for_ms(250);
    // Polls fall at 0, 100 and 200 ms.
    EXPECT_EQ(3, p.polls);
    int64_t t0 = plat::now_ms();
    EXPECT_EQ(STATUS_SUCCESS, MpTerminateThread(&main_.adapter));
    // The stop is requested at 250 ms and the thread sleeps until 300 ms, so terminate has to wait
    // for 50 ms.
    EXPECT_EQ(50, plat::now_ms() - t0) << "the thread noticed the flag at its next poll";
    EXPECT_EQ(threads - 1, plat::live_threads());
    EXPECT_EQ(nullptr, main_.adapter.ExtraThread);

    t0 = plat::now_ms();
    EXPECT_EQ(STATUS_SUCCESS, MpTerminateThread(&main_.adapter));
    EXPECT_EQ(t0, plat::now_ms()) << "nothing to stop: no wait";
}

TEST_F(ExtraThreadTest, CreationFailureLeavesTheSlotEmpty)
{
    Poller p{&main_.adapter};
    plat::fail_next_thread_creation();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, MpCreateThread(main_.osdev(), polling_thread, &p));
    EXPECT_EQ(nullptr, main_.adapter.ExtraThread);
    // With no thread recorded, terminate succeeds and has nothing to wait for.
    EXPECT_EQ(STATUS_SUCCESS, MpTerminateThread(&main_.adapter));
}

}  // namespace
