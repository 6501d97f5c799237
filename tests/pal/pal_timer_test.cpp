// PAL timers on the worker's clock, the list under them, and the transmit
// queue's two modes.
#include <cstring>

#include "pal/pal_timer.h"
#include "pal/pal_txq.h"
#include "tests/pal/pal_fixture.h"

namespace {

using pal_test::PalTest;

// Serves as the argument of on_fire. list must be set before the timer can fire, because the
// callback reads the clock through it; count tells a single firing from a repeated one.
struct Fired {
    int count = 0;
    uint64_t at_clock = 0;
    PAL_TIMER_LIST* list = nullptr;
};

void on_fire(void* argument)
{
    auto* f = (Fired*)argument;
    f->count++;
    f->at_clock = f->list->clock;
}

class PalTimerTest : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        kel_test::PlatformTest::SetUp();
        // ctx_ has no initialiser of its own, and pal_timer_init answers 1 instead of 0 for a
        // context that is already initialised, so the memory has to be zero before the first init.
        std::memset(&ctx_, 0, sizeof ctx_);
        ASSERT_EQ(0, pal_timer_init(&ctx_));
        fired_.list = &ctx_.timers;
    }
    void tick(int n)
    {
        for (int i = 0; i < n; i++)
            pal_timer_tick(&ctx_.timers);
    }
    size_t linked()
    {
        // The list is circular with head as its sentinel, so an empty list gives 0 at once. The
        // walk follows only next and ends only on reaching head again.
        size_t n = 0;
        for (PAL_LIST* e = ctx_.timers.head.next; e != &ctx_.timers.head; e = e->next)
            n++;
        return n;
    }
    PAL_CONTEXT ctx_;
    PAL_TIMER timer_{};
    Fired fired_;
};

struct DelayCase {
    uint32_t delay_ms;
    int fires_on_tick;
};

class PalTimerDelayTest : public PalTimerTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(PalTimerDelayTest, FiresOnTheTickThatReachesItsDelay)
{
    const DelayCase& c = GetParam();
    ASSERT_EQ(0, pal_timer_add(&ctx_, c.delay_ms, on_fire, &fired_, &timer_));
    // For a timer due on tick 1 this is tick(0), which runs no tick at all, so the next check then
    // proves that adding a timer does not itself call the callback.
    tick(c.fires_on_tick - 1);
    EXPECT_EQ(0, fired_.count) << "never before its delay";
    tick(1);
    EXPECT_EQ(1, fired_.count);
    EXPECT_FALSE(pal_timer_linked(&timer_)) << "unlinked after its callback";
    // Forty ticks are 2000 ms, longer than the longest delay in the table, so a timer that had
    // armed itself again would show up as a second firing.
    tick(40);
    EXPECT_EQ(1, fired_.count) << "one-shot";
}

// A tick moves the clock by 50 ms and a timer fires once the elapsed time is at least its delay.
// 1001 ms is not reached at tick 20 (1000) but is at tick 21 (1050); 49 ms and 0 ms both wait for
// the first tick.
INSTANTIATE_TEST_SUITE_P(Delays, PalTimerDelayTest,
                         ::testing::Values(DelayCase{1000, 20}, DelayCase{0, 1}, DelayCase{1500, 30},
                                           DelayCase{1001, 21}, DelayCase{49, 1}));

TEST_F(PalTimerTest, CancelAfterFiringDoesNothing)
{
    PAL_TIMER other{};
    Fired other_fired{0, 0, &ctx_.timers};
    pal_timer_add(&ctx_, 0, on_fire, &fired_, &timer_);
    pal_timer_add(&ctx_, 500, on_fire, &other_fired, &other);
    tick(1);
    ASSERT_EQ(1, fired_.count);
    // timer_ was unlinked when it fired, so this cancel must not touch its neighbours: the other
    // timer has to stay linked in a valid list and still fire at 500 ms.
    pal_timer_cancel(&ctx_, &timer_);
    EXPECT_EQ(1u, linked());
    EXPECT_TRUE(pal_list_is_valid(&ctx_.timers.head));
    tick(10);
    EXPECT_EQ(1, other_fired.count);
}

TEST_F(PalTimerTest, CancelBeforeFiringKeepsItSilent)
{
    pal_timer_add(&ctx_, 100, on_fire, &fired_, &timer_);
    // One tick is 50 of the 100 ms, so the timer is still linked when it is cancelled; without the
    // cancel it would fire on the next tick.
    tick(1);
    pal_timer_cancel(&ctx_, &timer_);
    tick(10);
    EXPECT_EQ(0, fired_.count);
    EXPECT_EQ(0u, linked());
}

TEST_F(PalTimerTest, ReArmingLeavesOneLinkAndRestartsTheDelay)
{
    pal_timer_add(&ctx_, 1000, on_fire, &fired_, &timer_);
    tick(10);
    // The re-arm happens at clock 500 while the timer is still linked. Nineteen more ticks give
    // 1450, or 950 ms elapsed, and the twentieth gives 1500. Had the first start been kept, it
    // would have fired at 1000.
    pal_timer_add(&ctx_, 1000, on_fire, &fired_, &timer_);
    EXPECT_EQ(1u, linked());
    tick(19);
    EXPECT_EQ(0, fired_.count) << "the delay counts from the re-arm";
    tick(1);
    EXPECT_EQ(1, fired_.count);
    EXPECT_EQ(1500u, fired_.at_clock);
}

TEST_F(PalTimerTest, AClockBelowTheStartWraps)
{
    pal_timer_add(&ctx_, 200, on_fire, &fired_, &timer_);
    // start is overwritten after the add because the clock begins at 0 and cannot be ticked up to
    // the wrap in a test.
    timer_.start = UINT64_MAX - 100;   // armed just before the clock wrapped
    tick(1);                           // elapsed (2^64 - 1 - start) + 50 = 150
    EXPECT_EQ(0, fired_.count);
    tick(1);                           // 200
    EXPECT_EQ(1, fired_.count);
}

TEST_F(PalTimerTest, SecondInitAnswersOneAndKeepsTheList)
{
    pal_timer_add(&ctx_, 100, on_fire, &fired_, &timer_);
    // Moves the clock off 0, so that a second init which reset it would be noticed; the 100 ms
    // timer is still pending at 50.
    tick(1);
    EXPECT_EQ(1, pal_timer_init(&ctx_));
    EXPECT_EQ(50u, ctx_.timers.clock);
    EXPECT_EQ(1u, linked());
}

TEST_F(PalTimerTest, NullTimerOrCallbackIsRefused)
{
    EXPECT_EQ(1, pal_timer_add(&ctx_, 0, nullptr, &fired_, &timer_));
    EXPECT_EQ(1, pal_timer_add(&ctx_, 0, on_fire, &fired_, nullptr));
    EXPECT_EQ(0u, linked());
}

TEST_F(PalTimerTest, BrokenListRefusesInsertAndRemove)
{
    PAL_TIMER a{};
    pal_timer_add(&ctx_, 1000, on_fire, &fired_, &a);
    // Only the back link is damaged, so head still leads to a, but the two directions no longer
    // agree and the insert has to be refused.
    a.links.prev = nullptr;   // broken
    pal_timer_add(&ctx_, 1000, on_fire, &fired_, &timer_);
    EXPECT_FALSE(pal_timer_linked(&timer_));
    // With a as the sole entry its prev is the head. Restoring that one pointer makes the list
    // valid again only if the refused insert changed nothing.
    a.links.prev = &ctx_.timers.head;
    EXPECT_TRUE(pal_list_is_valid(&ctx_.timers.head));
}

TEST_F(PalTimerTest, UninitialisedListDoesNotTick)
{
    PAL_CONTEXT fresh;
    std::memset(&fresh, 0, sizeof fresh);
    // In a zeroed context head.next is null, so the tick has to return before it walks the list or
    // advances the clock.
    pal_timer_tick(&fresh.timers);
    EXPECT_EQ(0u, fresh.timers.clock);
}

/* ---- transmit queue ------------------------------------------------------------------------------ */

class PalTxqTest : public PalTest {
protected:
    PAL_TX_DESC desc(uint32_t cookie)
    {
        PAL_TX_DESC d{};
        d.context = ctx();
        d.cookie = cookie;
        d.length = 40;
        return d;
    }
    // Keeps the order of the recorded calls, so the tests can check frame order too. In these
    // tests slot 18 records frames that were sent and slot 16 frames that were given back.
    std::vector<uint32_t> cookies_of(int slot)
    {
        std::vector<uint32_t> out;
        for (const auto& c : fake().calls)
            if (c.slot == slot)
                out.push_back(c.cookie);
        return out;
    }
};

TEST_F(PalTxqTest, RunningQueueSendsStoppedQueueGivesBack)
{
    ASSERT_EQ(0, start_pal());
    PAL_TX_DESC d1 = desc(1), d2 = desc(2), d3 = desc(3);
    ASSERT_EQ(0, pal_txq_send(&ctx()->txq, &d1));
    // Lets the queued work run before the stop; otherwise frame 1 would still be pending and would
    // be given back instead of sent.
    plat::pump();
    EXPECT_EQ(std::vector<uint32_t>{1}, cookies_of(18));
    pal_txq_stop(&ctx()->txq);
    // A stopped queue still answers 0, so success means the frame was accepted, not that it was
    // transmitted.
    ASSERT_EQ(0, pal_txq_send(&ctx()->txq, &d2));
    ASSERT_EQ(0, pal_txq_send(&ctx()->txq, &d3));
    plat::pump();
    EXPECT_EQ(std::vector<uint32_t>{1}, cookies_of(18)) << "nothing reaches the air";
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), cookies_of(16));
}

TEST_F(PalTxqTest, StopHandsPendingFramesBackAtOnce)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(0, start_pal());
    for (uint32_t i = 1; i <= 3; i++) {
        // Each descriptor goes out of scope while its frame is still pending, so the cookies
        // expected below must not depend on the caller's storage.
        PAL_TX_DESC d = desc(i);
        ASSERT_EQ(0, pal_txq_send(&ctx()->txq, &d));
    }
    pal_txq_stop(&ctx()->txq);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), cookies_of(16)) << "before the work item runs";
    plat::pump();
    EXPECT_TRUE(cookies_of(18).empty());
}

TEST_F(PalTxqTest, TheSeventyFirstPendingFrameIsRefusedAndGoesBackToThePool)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(0, start_pal());
    plat::capture_debug_prints(true);
    // No pump runs inside the loop, so all 70 frames stay pending and fill the queue to its limit.
    for (uint32_t i = 1; i <= 70; i++) {
        PAL_TX_DESC d = desc(i);
        ASSERT_EQ(0, pal_txq_send(&ctx()->txq, &d)) << i;
    }
    PAL_TX_DESC d = desc(71);
    EXPECT_EQ((NTSTATUS)0xC000009A, pal_txq_send(&ctx()->txq, &d));
    EXPECT_EQ(std::vector<uint32_t>{71}, cookies_of(16)) << "the refused frame is not lost";
    // The refusal must leave the 70 accepted frames alone: they are all still sent, and frame 71
    // is not among them.
    plat::pump();
    EXPECT_EQ(70u, cookies_of(18).size());
}

TEST_F(PalTxqTest, FlushDeliversInTheCurrentMode)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(0, start_pal());
    PAL_TX_DESC d = desc(5);
    ASSERT_EQ(0, pal_txq_send(&ctx()->txq, &d));
    pal_txq_flush(&ctx()->txq);
    EXPECT_EQ(std::vector<uint32_t>{5}, cookies_of(18)) << "at once, on the caller's thread";
}

}  // namespace
