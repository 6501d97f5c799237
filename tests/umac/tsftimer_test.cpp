// TSF timers: the sorted list over one hardware timer, the low word's wrap,
// firing, restarting and freeing from callbacks, the TSF-jump walk and the
// overdue check.
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/umac_fixture.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"

namespace umac_test {
namespace {

// Exercises timers that share one hardware timer, with a fake TSF and a fake hardware timer in
// place of the radio's. A test sets the clock with set_tsf(), starts timers, then calls fire() to
// run the manager's interrupt path by hand; moving the clock alone fires nothing. Results show in
// three places: the callbacks' records, the manager's counters, and the fake's log of arm and stop
// operations. Timers made by alloc() belong to the fixture and are freed in TearDown, unless a
// callback frees them and the test has called forget().
class TsfTimerTest : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        mgr_ = ic()->ic_tsf_timer[0];
        ASSERT_NE(nullptr, mgr_);
        ASSERT_EQ(1u, fake().hwtimers.size());
        hw_ = fake().hwtimers[0].get();
        others_ = mgr_->tm_nalloc;   // the radio's own timers (the off-channel scheduler's)
    }
    void TearDown() override
    {
        // Freed before the base fixture's teardown, because their manager belongs to the radio
        // attached there. The result is checked, so a timer left in a state that refuses a free
        // fails the test.
        for (ieee80211_tsftimer* t : timers_) {
            if (t) {
                EXPECT_EQ(0, ieee80211_tsftimer_free(t, 1));
            }
        }
        UmacTest::TearDown();
    }
    // Passes the fixture as the callback context, which is how the static fired() finds its fired_
    // list. The timer is remembered for TearDown.
    ieee80211_tsftimer* alloc(uint32_t arg, ieee80211_tsftimer_function trigger = fired,
                              ieee80211_tsftimer_function changed = nullptr)
    {
        ieee80211_tsftimer* t = ieee80211_tsftimer_alloc(mgr_, 0, trigger, arg, this, changed);
        timers_.push_back(t);
        return t;
    }
    // Needed for a timer that a callback will free, since TearDown would otherwise free it a
    // second time. The slot is set to null, which TearDown skips.
    void forget(ieee80211_tsftimer* t)
    {
        for (ieee80211_tsftimer*& x : timers_)
            if (x == t)
                x = nullptr;
    }
    void set_tsf(uint64_t v) { fake().tsf64 = v; }
    void fire() { hw_->trigger(hw_->arg); }
    // Searches the log from the newest entry for an 's' (start) and returns its value, passing
    // over stops. So it still gives the last armed value after the hardware was stopped; whether
    // it runs now is hw_->running.
    uint32_t last_arm() const
    {
        for (auto it = hw_->ops.rbegin(); it != hw_->ops.rend(); ++it)
            if (it->first == 's')
                return it->second;
        return 0;
    }

    static void fired(ieee80211_tsftimer*, uint32_t arg, void* ctx, uint32_t)
    {
        static_cast<TsfTimerTest*>(ctx)->fired_.push_back(arg);
    }

    ieee80211_tsftimer_mgr* mgr_ = nullptr;
    kel_fake::FakeHwTimer* hw_ = nullptr;
    std::vector<ieee80211_tsftimer*> timers_;
    std::vector<uint32_t> fired_;
    // Baseline for tm_nalloc: tests compare against others_ plus their own timers, so the radio's
    // timers do not have to be known.
    uint32_t others_ = 0;
};

TEST_F(TsfTimerTest, EqualExpiriesFireInReverseStartOrder)
{
    set_tsf(500);
    ieee80211_tsftimer* a = alloc(1);
    ieee80211_tsftimer* b = alloc(2);
    ieee80211_tsftimer* later = alloc(3);
    ASSERT_EQ(0, ieee80211_tsftimer_start(later, 2000, 0));
    ASSERT_EQ(0, ieee80211_tsftimer_start(a, 1000, 0));
    // b goes ahead of a, which has the same expiry, so the list is b, a, later and the callbacks
    // run as 2, 1.
    ASSERT_EQ(0, ieee80211_tsftimer_start(b, 1000, 0));
    EXPECT_EQ(1000u, last_arm());
    EXPECT_EQ(200u, hw_->period);
    // 1500 is past both expiries of 1000 but short of 2000, so one run fires two timers and leaves
    // the third active.
    set_tsf(1500);
    fire();
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), fired_);
    EXPECT_EQ(2000u, last_arm()) << "re-armed for the one left";
    EXPECT_EQ(1u, mgr_->tm_nactive);
}

TEST_F(TsfTimerTest, ExpiryAfterTheWrapIsArmedBeforeItAndWaitedOut)
{
    set_tsf(0xFFFFFF00u);
    ieee80211_tsftimer* t = alloc(1);
    // 0x100 is below the current low word but 0x200 ahead of it modulo 2^32, so it is taken as
    // lying after the wrap and gets high word 1. The hardware is armed short of the wrap, at
    // 0xFFFFFFFF - 200 = 0xFFFFFF37.
    ASSERT_EQ(0, ieee80211_tsftimer_start(t, 0x100, 0));
    EXPECT_EQ(1u, t->tt_expiry_hi);
    EXPECT_EQ(0xFFFFFF37u, last_arm());

    // From here the wrap is 0x100000000 - 0xFFFFFF40 = 0xC0, or 192 microseconds, away. The run
    // waits that out on the real clock, since the fake TSF stands still, and only then arms the
    // true expiry.
    set_tsf(0xFFFFFF40u);
    const int64_t before = plat::now_us();
    fire();
    EXPECT_TRUE(fired_.empty());
    EXPECT_GE(plat::now_us() - before, 0xC0) << "busy-waited up to the wrap";
    EXPECT_EQ(0x100u, last_arm());
    EXPECT_TRUE(hw_->running);

    // The TSF equals the expiry exactly, high word included, and that already counts as due.
    set_tsf(0x100000100ull);
    fire();
    EXPECT_EQ((std::vector<uint32_t>{1}), fired_);
    EXPECT_FALSE(hw_->running) << "nothing left to arm";
}

TEST_F(TsfTimerTest, RestartAlreadyDueFiresAgainInTheSameRun)
{
    static int runs;
    // The lambda captures nothing, so its counter is static and must be reset here in case the
    // test runs more than once in a process.
    runs = 0;
    auto again = [](ieee80211_tsftimer* t, uint32_t, void*, uint32_t now) {
        // Restarts only on the first call, or the run would never end. With now at 300 the new
        // expiry is 290, already past, so the same fire() picks it up again.
        if (++runs == 1)
            ieee80211_tsftimer_start(t, now - 10, 0);
    };
    set_tsf(100);
    ieee80211_tsftimer* t = alloc(1, again);
    ieee80211_tsftimer_start(t, 200, 0);
    set_tsf(300);
    fire();
    EXPECT_EQ(2, runs);
    EXPECT_EQ(0u, mgr_->tm_nactive);
}

TEST_F(TsfTimerTest, StoppingTheHeadRearmsForTheNextAndTheLastLeavesTheHardwareStopped)
{
    ieee80211_tsftimer* a = alloc(1);
    ieee80211_tsftimer* b = alloc(2);
    ieee80211_tsftimer_start(a, 1000, 0);
    ieee80211_tsftimer_start(b, 3000, 0);
    // a is the head, so the hardware was armed for 1000; removing it has to move the arming to b's
    // 3000.
    ieee80211_tsftimer_stop(a);
    EXPECT_EQ(3000u, last_arm());
    EXPECT_TRUE(hw_->running);
    ieee80211_tsftimer_stop(b);
    EXPECT_FALSE(hw_->running);
    EXPECT_EQ(0, ieee80211_tsftimer_stop(b)) << "stopping a stopped timer";
}

TEST_F(TsfTimerTest, NullHandlesAreRefused)
{
    // The literal is unsigned, so the minus wraps: the expected value is 0x3FFFFFF3, a positive
    // number. 0xC000000D is the NTSTATUS for an invalid parameter.
    EXPECT_EQ(-0xC000000D, ieee80211_tsftimer_start(nullptr, 1, 0));
    EXPECT_EQ(-0xC000000D, ieee80211_tsftimer_stop(nullptr));
    EXPECT_EQ(-0xC000000D, ieee80211_tsftimer_free(nullptr, 1));
    EXPECT_EQ(nullptr, ieee80211_tsftimer_alloc(nullptr, 0, fired, 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, ieee80211_tsf_timer_attach(ic(), 0)) << "a second primary manager";
}

TEST_F(TsfTimerTest, FreeWithoutWaitFromTheRunningCallbackIsRefused)
{
    static int result;
    result = -7;
    // Without the wait flag, a free of the timer whose callback is running returns 1 and changes
    // nothing. The timer therefore stays in timers_ and TearDown frees it.
    auto self_free = [](ieee80211_tsftimer* t, uint32_t, void*, uint32_t) { result = ieee80211_tsftimer_free(t, 0); };
    ieee80211_tsftimer* t = alloc(1, self_free);
    ieee80211_tsftimer_start(t, 10, 0);
    set_tsf(20);
    fire();
    EXPECT_EQ(1, result);
    EXPECT_EQ(0, ieee80211_tsftimer_start(t, 40, 0)) << "the timer is intact";
    EXPECT_EQ(others_ + 1, mgr_->tm_nalloc);
}

TEST_F(TsfTimerTest, FreeWithWaitFromItsOwnCallbackIsReleasedAfterTheCallback)
{
    static int result;
    static size_t live_in_callback;
    result = -7;
    auto self_free = [](ieee80211_tsftimer* t, uint32_t, void*, uint32_t) {
        // With the wait flag the free succeeds at once, but the memory is given back only after
        // the callback returns. Waiting for the callback to finish here would be waiting on
        // itself.
        result = ieee80211_tsftimer_free(t, 1);
        live_in_callback = plat::outstanding_allocations();
        t->tt_arg = 99;  // still valid memory while the callback runs
    };
    ieee80211_tsftimer* t = alloc(1, self_free);
    forget(t);
    ieee80211_tsftimer_start(t, 10, 0);
    set_tsf(20);
    // Taken after the start, so that the only difference across fire() is the timer's own
    // allocation.
    const size_t live_before = plat::outstanding_allocations();
    const int64_t before = plat::now_us();
    fire();
    EXPECT_EQ(0, result);
    EXPECT_EQ(live_before, live_in_callback) << "not released under its own callback";
    EXPECT_EQ(live_before - 1, plat::outstanding_allocations()) << "released once the callback returned";
    EXPECT_LT(plat::now_us() - before, 1000) << "no wait on itself";
    EXPECT_EQ(others_, mgr_->tm_nalloc);
    for (ieee80211_tsftimer* x = mgr_->tm_all; x; x = x->tt_all_next)
        EXPECT_NE(t, x) << "out of the manager's list";
}

TEST_F(TsfTimerTest, TsfJumpWalkSurvivesCallbacksThatFreeTimers)
{
    static std::vector<uint32_t> visited;
    static ieee80211_tsftimer* victim;
    visited.clear();
    auto changed = [](ieee80211_tsftimer* t, uint32_t arg, void*, uint32_t) {
        visited.push_back(arg);
        if (arg == 1 && victim) {
            ieee80211_tsftimer_free(victim, 1);  // the timer the walk would visit next
            victim = nullptr;
        }
        if (arg == 3)
            ieee80211_tsftimer_free(t, 1);  // itself
    };
    ieee80211_tsftimer* c = alloc(3, fired, changed);
    ieee80211_tsftimer* b = alloc(2, fired, changed);
    // Allocation order matters: the walk goes from the newest, so it meets 4, 1, 2, 3. The
    // callback of 1 frees 2, the next in line, and the walk must go on to 3 without touching the
    // freed timer.
    ieee80211_tsftimer* a = alloc(1, fired, changed);  // newest: visited first
    ieee80211_tsftimer* none = alloc(4);               // no callback: skipped
    (void)a;
    (void)none;
    victim = b;
    forget(b);
    forget(c);
    ieee80211_tsftimer_start(c, 100, 0);
    // Stands for the hardware reporting a TSF jump: it calls the changed callbacks of the timers,
    // not their triggers.
    hw_->outofrange(hw_->arg);
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), visited);
    // Timers 1 and 4 remain. Timer 3 was the active one and freed itself, which is why the active
    // count is zero too.
    EXPECT_EQ(others_ + 2, mgr_->tm_nalloc);
    EXPECT_EQ(0u, mgr_->tm_nactive);
    EXPECT_EQ(0u, mgr_->tm_flags);
}

TEST_F(TsfTimerTest, FailedTsfHighWordLeavesTheHardwareStopped)
{
    ieee80211_tsftimer* t = alloc(1);
    ieee80211_tsftimer_start(t, 10, 0);
    set_tsf(20);
    // The timer is due (20 against 10), so only the failed read of the high word keeps it from
    // firing. The last logged operation must be a stop ('p').
    fake().tsf_bad_hi = true;
    fire();
    EXPECT_TRUE(fired_.empty());
    EXPECT_FALSE(hw_->running);
    EXPECT_EQ('p', hw_->ops.back().first);
    EXPECT_EQ(0u, mgr_->tm_flags) << "the next run may go on";
}

TEST_F(TsfTimerTest, FailedLowWordGoesOnOnlyForAnExpiryThatMayBeGenuine)
{
    ieee80211_tsftimer* t = alloc(1);
    // The expiry lies 0x1000 before the TSF, so it is due, and the run fires it although the low
    // word's read is marked bad.
    ieee80211_tsftimer_start(t, 0xDEAD0000u, 0);
    set_tsf(0xDEAD1000u);
    fake().tsf_bad_lo = true;
    fire();
    EXPECT_EQ((std::vector<uint32_t>{1}), fired_);
}

struct OverdueCase {
    uint32_t late_us;
    int expect;
};

class TsfTimerOverdueTest : public TsfTimerTest, public ::testing::WithParamInterface<OverdueCase> {};

TEST_P(TsfTimerOverdueTest, ReportsAHeadLateByFiveMillisecondsOrMore)
{
    // Starts at high word 2 and low word 0, so the reported expiry must have its high word filled
    // in, not just the 10000 given to start. fire() is not called, which leaves the head in the
    // list past its time.
    set_tsf(0x200000000ull);
    ieee80211_tsftimer* t = alloc(1);
    ieee80211_tsftimer_start(t, 10000, 0);
    set_tsf(0x200000000ull + 10000 + GetParam().late_us);
    // Preset to 7 so the test can tell that the function writes zeros when nothing is overdue,
    // rather than leaving the outputs alone.
    uint32_t lo = 7, hi = 7;
    EXPECT_EQ(GetParam().expect, ieee80211_tsftimer_check_overdue(ic(), &lo, &hi));
    EXPECT_EQ(GetParam().expect ? 10000u : 0u, lo);
    EXPECT_EQ(GetParam().expect ? 2u : 0u, hi);
}

INSTANTIATE_TEST_SUITE_P(Lateness, TsfTimerOverdueTest, ::testing::Values(OverdueCase{4999, 0}, OverdueCase{5000, 1}));

}  // namespace
}  // namespace umac_test
