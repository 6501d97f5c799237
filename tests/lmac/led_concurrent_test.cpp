// The LED block driven from its three contexts at once: the LED thread's
// tick and the vap's state changes at PASSIVE, the blink timer's routine,
// and the receive path's traffic reports from the interrupt's deferred
// routine. The block's lock keeps the state, durations and blinkers whole.
#include "platform/shared_field.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"
#include "tests/support/concurrent.h"

namespace lmac_test {
namespace {

constexpr int kRounds = 60;

class LedConcurrent : public LmacTest {};

TEST_F(LedConcurrent, TickStateChangesTimerAndTrafficKeepTheBlockWhole)
{
    start_services();
    cap(36, 0, 7);
    config_.led.gpio_pin[0] = 3;
    config_.led.gpio_pin[1] = 4;
    config_.led.gpio_pin[2] = 5;
    config_.led.active_high[0] = config_.led.active_high[1] = config_.led.active_high[2] = 1;
    config_.led.custom_mode = 1;
    attach_ok();
    kel_led* led = &sc->sc_led_control;
    plat::mark_shared_field(&led->state, sizeof led->state);
    plat::mark_shared_field(&led->durations, sizeof led->durations);
    plat::mark_shared_field(&led->blinker_b.phase, sizeof led->blinker_b.phase);
    kel_fake::hal_state(sc->sc_hal).quiet = true;
    kel_fake::services().set.quiet = true;
    kel_led_start_control(led, 1);
    kel_led_state_transition_locked(led, KEL_LED_RUN);

    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        kel_led_control(led);
        if (round % 10 == 5)
            kel_led_state_transition_locked(led, KEL_LED_READY);
        if (round % 10 == 6)
            kel_led_state_transition_locked(led, KEL_LED_RUN);
    };
    steps.timer_dpc = [&](int) { kel_led_report_traffic(led, 700); };
    steps.interrupt_dpc = [&](int round) { kel_led_report_traffic(led, 1500 + round); };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    kdl_os_spin_lock(&led->lock);
    EXPECT_EQ(KEL_LED_RUN, led->state);
    EXPECT_LE(led->blinker_b.phase, 1u);
    EXPECT_LE(led->blinker_a.phase, 1u);
    const bool run_times = led->durations[0] == 130 && led->durations[1] == 500;
    bool row = false;
    for (int i = 0; i < led->traffic_rows; i++)
        row |= led->durations[0] == led->traffic[i].off_ms && led->durations[1] == led->traffic[i].on_ms;
    EXPECT_TRUE(run_times || row) << "durations " << led->durations[0] << "/" << led->durations[1]
                                  << " are the RUN record's or a traffic row's";
    os_spin_unlock(&led->lock);
    kel_led_halt_control(led);
    plat::quiesce();
    EXPECT_FALSE(kel_internal_timer_is_active(&led->blink_timer)) << "no re-arm after the halt";
    kel_fake::hal_state(sc->sc_hal).quiet = false;
    kel_fake::services().set.quiet = false;
}

// The LED thread polls kel_led_is_idle without the lock while open and stop
// start and halt the block under it: the thread sees each change whole, and
// after the halt the block is idle.
TEST_F(LedConcurrent, TheLedThreadsIdlePollAndStartAndHaltAgree)
{
    cap(36, 0, 7);
    config_.led.gpio_pin[0] = 3;
    config_.led.active_high[0] = 1;
    attach_ok();
    kel_led* led = &sc->sc_led_control;
    ASSERT_EQ(1u, kel_led_get_field(led)) << "the block needs the LED thread";
    plat::mark_shared_field(&led->running, sizeof led->running);
    kel_fake::hal_state(sc->sc_hal).quiet = true;
    kel_fake::services().set.quiet = true;

    uint32_t polls = 0;
    kel_test::ConcurrentSteps steps;
    steps.passive = [&](int round) {
        if (round & 1)
            kel_led_halt_control(led);
        else
            kel_led_start_control(led, 1);
    };
    steps.timer_dpc = [&](int) {
        if (!kel_led_is_idle(led))
            kel_led_control(led);
        polls++;
    };
    kel_test::run_concurrently(steps, kRounds);
    plat::quiesce();

    EXPECT_EQ((uint32_t)kRounds, polls);
    EXPECT_EQ(1u, kel_led_is_idle(led)) << "the last round halted the block";
    kel_led_start_control(led, 1);
    EXPECT_EQ(0u, kel_led_is_idle(led));
    kel_led_halt_control(led);
    EXPECT_EQ(1u, kel_led_is_idle(led));
    kel_fake::hal_state(sc->sc_hal).quiet = false;
    kel_fake::services().set.quiet = false;
}

}  // namespace
}  // namespace lmac_test
