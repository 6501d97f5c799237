// The group owner's presence schedule driven from its message queue's
// delivery (set-ups and unpauses sent from a PASSIVE thread and a timer's
// deferred routine) and its TSF timer's deferred routine (the hardware
// timer's expiry as the interrupt delivers it) at once. The stress mode
// interleaves them on two processors; ThreadSanitizer reports what the
// schedule's lock does not order.
#include <atomic>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/concurrent.h"
#include "tests/umac/umac_fixture.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include "umac/radio/ieee80211_radio.h"

namespace umac_test {
namespace {

constexpr int kRounds = 40;
constexpr uint32_t S = 1000000;

// The TSF the radio reads, moved by the interrupt step while the other
// contexts read it (the device's counter: atomic).
std::atomic<uint64_t> g_tsf{0};
uint64_t tsf64(ieee80211_radio*) { return g_tsf.load(); }
uint32_t tsf32(ieee80211_radio*) { return (uint32_t)g_tsf.load(); }

class GoScheduleConcurrent : public UmacTest {
protected:
    static void on_change(ieee80211_p2p_go_schedule* gs, const uint32_t* state, void* ctx, uint32_t one_shot)
    {
        auto* t = (GoScheduleConcurrent*)ctx;
        // Reports never overlap: the schedule runs one handler at a time.
        EXPECT_EQ(0, t->in_handler.fetch_add(1));
        t->reports.fetch_add(1);
        if (*state > 1 || one_shot > 1)
            t->bad.fetch_add(1);
        (void)gs;
        t->in_handler.fetch_sub(1);
    }
    std::atomic<int> in_handler{0};
    std::atomic<int> reports{0};
    std::atomic<int> bad{0};
};

ieee80211_p2p_go_schedule_req absence(uint8_t prio, uint8_t count, uint32_t start, uint32_t dur, uint32_t intv)
{
    return {IEEE80211_P2P_GO_SCHEDULE_ABSENCE, prio, count, dur, intv, start};
}

TEST_F(GoScheduleConcurrent, SetUpsAndUnpausesRaceTheTimersExpiry)
{
    attach();
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(nullptr, vap);
    kel_fake::FakeHwTimer* hw = fake().hwtimers[0].get();
    ieee80211_p2p_go_schedule* gs = ieee80211_p2p_go_schedule_create(ieee80211_ic_mem(ic()), vap);
    ASSERT_NE(nullptr, gs);
    ASSERT_EQ(0, ieee80211_p2p_go_schedule_register_event_handler(gs, on_change, this));
    g_tsf = S;
    ic()->ic_gettsf64 = tsf64;
    ic()->ic_gettsf32 = tsf32;
    const ieee80211_p2p_go_schedule_req sets[2][2] = {
        {absence(2, 255, S, 20000, 100000), absence(1, 1, S + 30000, 5000, 0)},
        {absence(1, 255, S + 10000, 40000, 100000), absence(3, 5, S, 10000, 50000)},
    };

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        ieee80211_p2p_go_schedule_setup(gs, 2, sets[round % 2]);
        if (round % 3 == 0)
            ieee80211_p2p_go_schedule_pause(gs);
    };
    steps.timer_dpc = [&](int round) {
        if (round % 2)
            ieee80211_p2p_go_schedule_unpause(gs);
        else
            ieee80211_p2p_go_schedule_setup(gs, 1, &sets[1][round % 2]);
    };
    // The TSF moves on and the hardware timer interrupts: the schedule's
    // TSF timer expires in the interrupt's deferred routine.
    steps.interrupt_dpc = [&](int) {
        g_tsf += 7000;
        hw->trigger(hw->arg);
    };
    kel_test::run_concurrently(steps, kRounds);
    ieee80211_p2p_go_schedule_unpause(gs);
    plat::quiesce();

    EXPECT_EQ(0, bad.load());
    EXPECT_GT(reports.load(), 0) << "changes were reported";
    // Once quiet, the schedule holds the last set and agrees with a fresh
    // evaluation at the current TSF.
    kdl_os_spin_lock(&gs->lock);
    uint32_t when = 0, present = 0;
    int active = -1;
    const uint32_t now = (uint32_t)g_tsf.load();
    calc_schedules(gs, now, &when, &present, &active);
    const uint32_t awake = gs->go_awake;
    const uint32_t n = gs->num_schedules;
    const uint32_t paused = gs->paused;
    os_spin_unlock(&gs->lock);
    EXPECT_EQ(0u, paused);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 2u);
    EXPECT_EQ(present, awake) << "the state last reported is the state now";
    ieee80211_p2p_go_schedule_delete(gs);
    plat::quiesce();
}

}  // namespace
}  // namespace umac_test
