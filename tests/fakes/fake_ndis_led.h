// Fake of the NDIS layer's LED hooks (HwLed*): answers from settable values
// and counts the calls, per hardware object. Weak: an executable that links
// the real hardware object gets the real hooks.
#pragma once

#include <atomic>

#include "ndis/kel_hw.h"

namespace kel_fake {

struct LedHooks {
    std::atomic<int> get_field{0};       // answer of HwCallLedGetField
    std::atomic<int> is_active{0};       // answer of HwCallLedIsActive
    std::atomic<int> control_calls{0};
    std::atomic<int> is_active_calls{0};
    std::atomic<int> get_field_calls{0};
    std::atomic<KEL_HW*> last_hw{nullptr};
};

LedHooks& led_hooks();
void reset_led_hooks();

}  // namespace kel_fake
