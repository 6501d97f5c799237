// The group owner's presence schedule on the radio's TSF timers with a
// settable TSF: when the owner is present, which change its one timer waits
// for, what its handler is told (one-shot flag, forced reports after an
// unpause), and the requests it refuses.
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/umac_fixture.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"

namespace umac_test {
namespace {

// Times here are TSF microseconds, so S is one second; starting that far above zero lets a row ask
// about S - 10 without wrapping below zero.
constexpr uint32_t S = 1000000;

// One call of on_change. The state is copied out of the handler's pointer at once, so a later
// change behind that pointer cannot alter an earlier report.
struct Report {
    uint32_t present;
    uint32_t one_shot;
    uint32_t tsf;
};

class GoScheduleTest : public UmacTest {
protected:
    // The handler is registered last, so reports_ holds only calls made after the fresh schedule
    // was found awake and not paused. From that starting state, a first evaluation that finds the
    // owner present is no change and reports nothing.
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap_ = create_vap(IEEE80211_M_HOSTAP);
        ASSERT_NE(nullptr, vap_);
        hw_ = fake().hwtimers[0].get();
        gs_ = ieee80211_p2p_go_schedule_create(ieee80211_ic_mem(ic()), vap_);
        ASSERT_NE(nullptr, gs_);
        EXPECT_EQ(1u, gs_->go_awake);
        EXPECT_EQ(0u, gs_->paused);
        ieee80211_p2p_go_schedule_register_event_handler(gs_, on_change, this);
    }
    // The schedule goes before the base teardown because it was created with the radio's memory
    // handle and the vap. gs_ is still null when SetUp stopped at an earlier assertion.
    void TearDown() override
    {
        if (gs_)
            ieee80211_p2p_go_schedule_delete(gs_);
        UmacTest::TearDown();
    }
    // Moves only the clock; no timer fires until a test triggers it through fire_at.
    void set_tsf(uint32_t v) { fake().tsf64 = v; }
    // The TSF reaches v and the hardware timer fires.
    void fire_at(uint32_t v)
    {
        // The clock must move first: on_change reads the TSF during the trigger, and the expiry
        // has to be judged at v rather than at the time before it.
        set_tsf(v);
        hw_->trigger(hw_->arg);
    }
    // The millisecond of simulated time lets deferred work finish before the tests read reports_
    // and the timer fields. A failed ASSERT_EQ leaves only this helper, not the test that called
    // it.
    void setup(std::vector<ieee80211_p2p_go_schedule_req> reqs)
    {
        ASSERT_EQ(0, ieee80211_p2p_go_schedule_setup(gs_, (uint32_t)reqs.size(), reqs.data()));
        plat::run_for_ms(1);
    }
    static void on_change(ieee80211_p2p_go_schedule* gs, const uint32_t* state, void* ctx, uint32_t one_shot)
    {
        auto* t = (GoScheduleTest*)ctx;
        t->reports_.push_back({*state, one_shot, t->ic()->ic_gettsf32(t->ic())});
        (void)gs;
    }

    ieee80211_vap* vap_ = nullptr;
    kel_fake::FakeHwTimer* hw_ = nullptr;
    ieee80211_p2p_go_schedule* gs_ = nullptr;
    std::vector<Report> reports_;
};

// The arguments come as start, duration, interval, but the request stores duration, interval,
// start: absence(2, 255, S, 20000, 100000) becomes {type, 2, 255, 20000, 100000, S}. Count 255
// repeats without end and 1 makes a one-shot.
ieee80211_p2p_go_schedule_req absence(uint8_t prio, uint8_t count, uint32_t start, uint32_t dur, uint32_t intv)
{
    return {IEEE80211_P2P_GO_SCHEDULE_ABSENCE, prio, count, dur, intv, start};
}
ieee80211_p2p_go_schedule_req presence(uint8_t prio, uint8_t count, uint32_t start, uint32_t dur, uint32_t intv)
{
    return {1, prio, count, dur, intv, start};
}

TEST_F(GoScheduleTest, AContinuousAbsenceTakesTheOwnerAwayEachPeriod)
{
    // The clock is already past the first absence, S to S + 20000, so the next change is the start
    // of the second period at S + 100000.
    set_tsf(S + 50000);
    setup({absence(2, 255, S, 20000, 100000)});
    EXPECT_TRUE(reports_.empty()) << "present, as it was";
    EXPECT_EQ(1u, gs_->timer_running);
    EXPECT_EQ(S + 100000, gs_->timer_tsf);
    fire_at(S + 100000);
    ASSERT_EQ(1u, reports_.size());
    EXPECT_EQ(0u, reports_[0].present);
    EXPECT_EQ(0u, reports_[0].one_shot) << "a continuous absence";
    EXPECT_EQ(S + 120000, gs_->timer_tsf) << "absent for 20000 us";
    fire_at(S + 120000);
    ASSERT_EQ(2u, reports_.size());
    EXPECT_EQ(1u, reports_[1].present);
    EXPECT_EQ(S + 200000, gs_->timer_tsf);
    EXPECT_EQ(1u, gs_->num_schedules);
}

TEST_F(GoScheduleTest, TheStateAtEachTimeFollowsPrecedence)
{
    // Result 1 means another change is coming, at when; 0 means the present state lasts. Windows
    // include their start and exclude their end: with a start of S and 20000 us, S + 19999 is
    // absent and S + 20000 is present. A count of 3 at 100000 us is used up by S + 300000.
    struct Row {
        const char* name;
        std::vector<ieee80211_p2p_go_schedule_req> reqs;
        uint32_t t;
        int result;
        uint32_t present, when;
    } rows[] = {
        {"nothing", {}, S, 0, 1, 0},
        {"before the start", {absence(2, 255, S, 20000, 100000)}, S - 10, 1, 1, S},
        {"inside the absence", {absence(2, 255, S, 20000, 100000)}, S + 5, 1, 0, S + 20000},
        {"at the start exactly", {absence(2, 255, S, 20000, 100000)}, S, 1, 0, S + 20000},
        {"the absence's last microsecond", {absence(2, 255, S, 20000, 100000)}, S + 19999, 1, 0, S + 20000},
        {"the absence's end exactly", {absence(2, 255, S, 20000, 100000)}, S + 20000, 1, 1, S + 100000},
        {"presence 1 beats absence 2",
         {presence(1, 255, S, 10000, 100000), absence(2, 255, S, 20000, 100000)}, S + 5000, 1, 1, S + 10000},
        {"a presence always covering the absence: no change ever",
         {presence(1, 255, S, 50000, 100000), absence(2, 255, S, 20000, 100000)}, S + 10000, 0, 1, 0},
        {"absence 1 beats presence 2",
         {presence(2, 255, S, 50000, 100000), absence(1, 255, S, 20000, 100000)}, S + 10000, 1, 0, S + 20000},
        {"three periods over", {absence(2, 3, S, 20000, 100000)}, S + 300000, 0, 1, 0},
        {"the third period", {absence(2, 3, S, 20000, 100000)}, S + 200000, 1, 0, S + 220000},
        {"interval 0 counts as finished", {absence(2, 3, S, 20000, 0)}, S + 10, 0, 1, 0},
        {"continuous with interval 0", {absence(2, 255, S, 20000, 0)}, S + 10, 0, 1, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows fill the schedule directly instead of going through setup, so any time can be
        // asked about without a timer or a report getting in the way.
        gs_->num_schedules = (uint32_t)r.reqs.size();
        for (size_t i = 0; i < r.reqs.size(); i++) {
            gs_->requests[i] = r.reqs[i];
            gs_->order[i] = (uint8_t)i;
        }
        // Positions by priority value, largest first.
        if (r.reqs.size() == 2 && r.reqs[0].priority < r.reqs[1].priority) {
            // The request with the smallest priority value must come last in order. Presence 1 at
            // index 0 with absence 2 at index 1 needs {1, 0}; presence 2 followed by absence 1 is
            // already right as {0, 1}.
            gs_->order[0] = 1;
            gs_->order[1] = 0;
        }
        // No row expects a present of 9, so a calculation that left the output unset would fail.
        uint32_t when = 0, present = 9;
        int active = -2;
        EXPECT_EQ(r.result, calc_schedules(gs_, r.t, &when, &present, &active));
        EXPECT_EQ(r.present, present);
        if (r.result) {
            EXPECT_EQ(r.when, when);
        }
    }
    // Empties the set that was written in by hand, so the teardown does not delete a schedule with
    // requests setup never saw.
    gs_->num_schedules = 0;
}

TEST_F(GoScheduleTest, AOneShotAbsenceIsFlaggedThenForgotten)
{
    set_tsf(S);
    setup({absence(2, 1, S + 1000, 30000, 0)});
    EXPECT_EQ(S + 1000, gs_->timer_tsf);
    // The request came with interval 0, which the calculation treats as already finished; storing
    // the duration as the interval is what lets the single absence happen at all.
    EXPECT_EQ(30000u, gs_->requests[0].interval) << "a one-shot's interval is its duration";
    fire_at(S + 1000);
    ASSERT_EQ(1u, reports_.size());
    EXPECT_EQ(0u, reports_[0].present);
    EXPECT_EQ(1u, reports_[0].one_shot);
    EXPECT_EQ(S + 31000, gs_->timer_tsf);
    // The only period ends here, at S + 1000 + 30000. The return is reported first as an ordinary
    // presence, and with no further change to wait for, the set is emptied and the timer stays
    // off.
    fire_at(S + 31000);
    ASSERT_EQ(2u, reports_.size());
    EXPECT_EQ(1u, reports_[1].present);
    EXPECT_EQ(0u, reports_[1].one_shot);
    EXPECT_EQ(0u, gs_->num_schedules) << "forgotten once nothing changes any more";
    EXPECT_EQ(0u, gs_->timer_running);
}

TEST_F(GoScheduleTest, FiveRequestsAreRefusedAndChangeNothing)
{
    set_tsf(S);
    setup({absence(2, 255, S, 20000, 100000)});
    // These last 50000 us against the 20000 us already set, so the duration check below would
    // notice even a partial copy of the refused set.
    std::vector<ieee80211_p2p_go_schedule_req> five(5, absence(1, 255, S, 50000, 100000));
    EXPECT_EQ(0x3FFFFFF3, ieee80211_p2p_go_schedule_setup(gs_, 5, five.data()));
    plat::run_for_ms(1);
    EXPECT_EQ(1u, gs_->num_schedules);
    EXPECT_EQ(20000u, gs_->requests[0].duration);
    std::vector<ieee80211_p2p_go_schedule_req> four(4, absence(1, 255, S, 50000, 100000));
    EXPECT_EQ(0, ieee80211_p2p_go_schedule_setup(gs_, 4, four.data()));
    plat::run_for_ms(1);
    EXPECT_EQ(4u, gs_->num_schedules) << "four is the most taken";
}

TEST_F(GoScheduleTest, TheSameSetAgainKeepsItsTimer)
{
    set_tsf(S + 50000);
    setup({absence(2, 255, S, 20000, 100000)});
    ASSERT_EQ(S + 100000, gs_->timer_tsf);
    // The clock has not moved and the request is identical, so the wait for S + 100000 must
    // survive and the expiry must give one report, not two.
    setup({absence(2, 255, S, 20000, 100000)});
    EXPECT_EQ(1u, gs_->timer_running);
    EXPECT_EQ(S + 100000, gs_->timer_tsf);
    fire_at(S + 100000);
    ASSERT_EQ(1u, reports_.size());
    EXPECT_EQ(0u, reports_[0].present);
}

TEST_F(GoScheduleTest, PausedNothingRunsAndAnUnpauseReportsOnceEvenWithoutAChange)
{
    set_tsf(S + 50000);
    ieee80211_p2p_go_schedule_pause(gs_);
    setup({absence(2, 255, S, 20000, 100000)});
    EXPECT_EQ(1u, gs_->num_schedules) << "the copy is kept";
    EXPECT_EQ(0u, gs_->timer_running);
    // The hardware timer is triggered by hand at the start of an absence, which would be reported
    // if the schedule were not paused.
    fire_at(S + 100000);
    EXPECT_TRUE(reports_.empty());
    set_tsf(S + 150000);   // present: no change from before the pause
    ieee80211_p2p_go_schedule_unpause(gs_);
    plat::run_for_ms(1);
    ASSERT_EQ(1u, reports_.size()) << "the handler learns the state after a resume";
    EXPECT_EQ(1u, reports_[0].present);
    EXPECT_EQ(S + 200000, gs_->timer_tsf);
    // Pausing stops the timer at once.
    ieee80211_p2p_go_schedule_pause(gs_);
    EXPECT_EQ(0u, gs_->timer_running);
    fire_at(S + 200000);
    EXPECT_EQ(1u, reports_.size());
    // Unpausing inside an absence reports it (a change: no second report).
    set_tsf(S + 305000);
    // S + 305000 lies 5000 us into the absence from S + 300000 to S + 320000. The state differs
    // from the last one reported, so the change itself serves as the report after the unpause.
    ieee80211_p2p_go_schedule_unpause(gs_);
    plat::run_for_ms(1);
    ASSERT_EQ(2u, reports_.size());
    EXPECT_EQ(0u, reports_[1].present);
    EXPECT_EQ(S + 320000, gs_->timer_tsf);
}

TEST_F(GoScheduleTest, ATsfJumpReevaluates)
{
    set_tsf(S + 50000);
    setup({absence(2, 255, S, 20000, 100000)});
    // The TSF jumps into an absence: the timer's resynchronisation reports it.
    set_tsf(S + 505000);
    ieee80211_tsftimer* t = gs_->tsftimer;
    ASSERT_NE(nullptr, t->tt_tsf_changed);
    // The callback is called directly, without firing the hardware timer. The new time falls in
    // the period starting at S + 500000, so the owner is absent until S + 520000.
    t->tt_tsf_changed(t, t->tt_arg, t->tt_ctx, S + 505000);
    ASSERT_EQ(1u, reports_.size());
    EXPECT_EQ(0u, reports_[0].present);
    EXPECT_EQ(S + 520000, gs_->timer_tsf);
}

}  // namespace
}  // namespace umac_test
