// The timer service on two simulated processors: an expiry whose DPC runs
// on one processor while the routine of the previous expiry still runs on
// the other, and expiries parked while a reset defers timers, under eight
// seeds. Every expiry is accounted for and nothing is left armed.
#include <string>

#include "tests/kdl/os/win_nwf/kdl_fixture.h"
#include "tests/support/os_layer.h"

namespace {

using kdl_test::list_length;

// One machine with two processors and an adapter whose timer service runs.
class TwoProcessorAdapter {
public:
    // The world is created first because the calls after it run on it, and the globals are reset
    // so that nothing carries over from the previous seed. The adapter is listed and its lock
    // initialised before the timer thread starts.
    explicit TwoProcessorAdapter(uint64_t seed)
    {
        plat::WorldOptions o;
        o.processors = 2;
        o.seed = seed;
        world_ = std::make_unique<plat::World>(o);
        kel_test::reset_os_layer_globals();
        MpGlobalAdapterListInit();
        a.MiniportAdapterHandle = &handle_storage_;
        MpGlobalAdapterListAdd(&a);
        kdl_os_spin_lock_init(&a.TimerLock);
        EXPECT_EQ(STATUS_SUCCESS, MpTimerThreadInit(&a));
    }
    // Undoes the constructor in reverse. Allocations are counted after the shutdown but while the
    // world still exists, so a test must free its timers before this object goes out of scope.
    ~TwoProcessorAdapter()
    {
        MpTimerThreadShutdown(&a);
        MpGlobalAdapterListRemove(&a);
        EXPECT_EQ(0u, plat::outstanding_allocations()) << plat::leak_report();
        world_.reset();
        kel_test::reset_os_layer_globals();
    }
    NDIS_HANDLE handle() { return &handle_storage_; }
    void set_defer(bool on)
    {
        // The flag is changed under TimerLock, the same lock the test holds while it looks at the
        // list of parked timers.
        kdl_os_spin_lock(&a.TimerLock);
        a.DeferTimers = on ? 1 : 0;
        os_spin_unlock(&a.TimerLock);
    }

    MP_ADAPTER a{};

private:
    // Its address serves as the adapter handle; the value is not used.
    int handle_storage_ = 0;
    std::unique_ptr<plat::World> world_;
};

class TimerStressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::set_verifier_sink([](const std::string& text) { ADD_FAILURE() << "platform verifier: " << text; });
    }
    // Removed again so that the sink does not report failures into tests outside this fixture.
    void TearDown() override { plat::set_verifier_sink(nullptr); }
};

struct Rearming {
    MP_TIMER* timer = nullptr;
    int calls = 0;
    int rearms_left = 0;
};

// Re-arms itself for 1 ms, then stays 1.5 ms: the new expiry comes while it
// still runs.
void rearm_and_linger(PVOID, PVOID ctx, PVOID, PVOID)
{
    auto* r = (Rearming*)ctx;
    r->calls++;
    // With rearms_left at 4, calls one to four re-arm and the fifth does not, leaving -1. One
    // round thus has at most five calls.
    if (r->rearms_left-- > 0)
        MpTimerSet(&r->timer, 1);
    OS_DELAY(1500);
}

TEST_F(TimerStressTest, ExpiryMeetingARunningRoutineIsConsumedWithoutRunningIt)
{
    int seeds_that_met_it = 0;
    for (uint64_t seed = 1; seed <= 8; seed++) {
        TwoProcessorAdapter m(seed);
        Rearming r;
        r.rearms_left = 20;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, MpTimerCreate(m.handle(), &r.timer, rearm_and_linger, &r));
        for (int round = 0; round < 5; round++) {
            // Set anew each round: a full chain leaves -1, while an expiry consumed without a call
            // ends the chain early and leaves a remainder.
            r.rearms_left = 4;
            MpTimerSet(&r.timer, 1);
            plat::quiesce();
        }
        uint64_t expiries = plat::timer_info(r.timer->NdisTimer).expiries;
        // A call needs an expiry, but an expiry that meets the running routine brings no call. The
        // difference is the number of expiries consumed that way.
        EXPECT_LE((uint64_t)r.calls, expiries) << "seed " << seed;
        if ((uint64_t)r.calls < expiries)
            seeds_that_met_it++;
        EXPECT_EQ(0, r.timer->Armed) << "seed " << seed;
        EXPECT_EQ(0, r.timer->Running) << "seed " << seed;
        EXPECT_EQ(0, m.a.OutstandingCount) << "every expiry consumed, seed " << seed;
        EXPECT_EQ(0, MpGetPendingTimerCount(&m.a)) << "seed " << seed;
        MpTimerFree(&r.timer);
        EXPECT_EQ(nullptr, r.timer);
    }
    // Not each seed has to produce the overlap, but at least one must, or the checks above would
    // have tested nothing of it.
    EXPECT_GT(seeds_that_met_it, 0) << "no seed made an expiry meet its running routine";
}

struct Counted {
    int calls = 0;
};

void count_call(PVOID, PVOID ctx, PVOID, PVOID) { ((Counted*)ctx)->calls++; }

TEST_F(TimerStressTest, ExpiriesParkedDuringAResetRunOnceWhenItEnds)
{
    constexpr int kTimers = 6;
    int seeds_that_parked = 0;
    for (uint64_t seed = 1; seed <= 8; seed++) {
        TwoProcessorAdapter m(seed);
        Counted counts[kTimers];
        MP_TIMER* timers[kTimers] = {};
        for (int i = 0; i < kTimers; i++) {
            ASSERT_EQ(NDIS_STATUS_SUCCESS, MpTimerCreate(m.handle(), &timers[i], count_call, &counts[i]));
            // The timers are due after 1 to 6 ms, so they expire one after another while deferral
            // is on.
            MpTimerSet(&timers[i], 1 + i);
        }
        m.set_defer(true);
        // Twelve stalls of 500 microseconds make 6 ms, the due time of the last timer.
        for (int i = 0; i < 2 * kTimers; i++)
            KeStallExecutionProcessor(500);
        kdl_os_spin_lock(&m.a.TimerLock);
        if (list_length(&m.a.DeferredTimerList) > 0)
            seeds_that_parked++;
        os_spin_unlock(&m.a.TimerLock);
        // Deferral is switched off before the parked timers are run. Those that had not yet
        // expired can then fire normally during quiesce.
        m.set_defer(false);
        MpTimerRunDeferred(&m.a);
        plat::quiesce();
        for (int i = 0; i < kTimers; i++) {
            // Exactly one call, whether the timer was parked or ran directly: zero would mean a
            // lost expiry, two a repeated one.
            EXPECT_EQ(1, counts[i].calls) << "timer " << i << ", seed " << seed;
            EXPECT_EQ(0, timers[i]->Armed);
            MpTimerFree(&timers[i]);
        }
        EXPECT_TRUE(IsListEmpty(&m.a.DeferredTimerList)) << "seed " << seed;
        EXPECT_EQ(0, m.a.OutstandingCount) << "seed " << seed;
    }
    EXPECT_GT(seeds_that_parked, 0);
}

}  // namespace
