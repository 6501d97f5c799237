/*
 * Answers the LED calls from one process-wide LedHooks of atomics. Each hook stores the hardware
 * object before it raises its counter, so a thread that sees the new count also finds last_hw set.
 */
#include "tests/fakes/fake_ndis_led.h"

namespace kel_fake {

LedHooks& led_hooks()
{
    static LedHooks hooks;
    return hooks;
}

void reset_led_hooks()
{
    // Atomics cannot be assigned as a whole struct, so each field is cleared separately; no hook
    // should run meanwhile.
    LedHooks& h = led_hooks();
    h.get_field = 0;
    h.is_active = 0;
    h.control_calls = 0;
    h.is_active_calls = 0;
    h.get_field_calls = 0;
    h.last_hw = nullptr;
}

}  // namespace kel_fake

__attribute__((weak)) void HwLedControl(KEL_HW* hw)
{
    kel_fake::led_hooks().last_hw = hw;
    kel_fake::led_hooks().control_calls++;
}

__attribute__((weak)) int HwLedGetField(KEL_HW* hw)
{
    kel_fake::led_hooks().last_hw = hw;
    kel_fake::led_hooks().get_field_calls++;
    return kel_fake::led_hooks().get_field;
}

__attribute__((weak)) int HwLedIsActive(KEL_HW* hw)
{
    kel_fake::led_hooks().last_hw = hw;
    kel_fake::led_hooks().is_active_calls++;
    return kel_fake::led_hooks().is_active;
}
