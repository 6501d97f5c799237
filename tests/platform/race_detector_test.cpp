// ThreadSanitizer's view of the simulated processors (the KEL_TSAN build):
// a counter a system thread and a timer's deferred routine both bump without
// a lock is reported as a data race; the same counter under a spin lock, or
// bumped with an interlocked operation, is not.
#include <cstdlib>

#include "platform/ndis_api.h"
#include "tests/support/platform_fixture.h"

namespace {

class RaceDetectorTest : public kel_test::PlatformTest {};

enum class Guard { None, SpinLock, Interlocked };

struct Shared {
    Guard guard = Guard::None;
    KSPIN_LOCK lock = 0;
    LONG counter = 0;
    int timer_runs = 0;
    NDIS_HANDLE timer = nullptr;
};

__attribute__((noinline)) void bump_shared_counter(Shared* s)
{
    switch (s->guard) {
    case Guard::None:
        s->counter++;
        break;
    case Guard::SpinLock: {
        KIRQL old;
        KeAcquireSpinLock(&s->lock, &old);
        s->counter++;
        KeReleaseSpinLock(&s->lock, old);
        break;
    }
    case Guard::Interlocked:
        InterlockedIncrement(&s->counter);
        break;
    }
}

void timer_bumps(PVOID, PVOID ctx, PVOID, PVOID)
{
    ((Shared*)ctx)->timer_runs++;
    bump_shared_counter((Shared*)ctx);
}

void thread_bumps(PVOID ctx)
{
    auto* s = (Shared*)ctx;
    for (int i = 0; i < 20; i++) {
        bump_shared_counter(s);
        NdisMSleep(1000);
    }
}

// A system thread and a periodic timer's routine bump one counter for 30 ms
// of virtual time; gives back the counter less the bumps made.
LONG bump_from_thread_and_timer(Guard guard)
{
    Shared s;
    s.guard = guard;
    KeInitializeSpinLock(&s.lock);
    s.timer = kel_test::make_timer_object(timer_bumps, &s);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    NdisSetTimerObject(s.timer, due, 1, nullptr);
    HANDLE h;
    PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, thread_bumps, &s);
    plat::run_for_ms(30);
    NdisCancelTimerObject(s.timer);
    plat::quiesce(10);
    NdisFreeTimerObject(s.timer);
    ZwClose(h);
    EXPECT_LT(20, s.timer_runs);
    return s.counter - 20 - s.timer_runs;
}

#ifdef KEL_TSAN
TEST_F(RaceDetectorTest, CounterBumpedWithoutALockByAThreadAndATimerRoutineIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child stops at the first report, with ThreadSanitizer's status.
    setenv("TSAN_OPTIONS", "halt_on_error=1:exitcode=66", 1);
    EXPECT_EXIT(bump_from_thread_and_timer(Guard::None), ::testing::ExitedWithCode(66),
                "WARNING: ThreadSanitizer: data race.*bump_shared_counter");
}
#endif

TEST_F(RaceDetectorTest, CounterBumpedUnderASpinLockOrInterlockedIsClean)
{
    EXPECT_EQ(0, bump_from_thread_and_timer(Guard::SpinLock));
    EXPECT_EQ(0, bump_from_thread_and_timer(Guard::Interlocked));
}

}  // namespace
