// The kr7200 family's register accessors (the hardware layer's short forms)
// and the two analog-register writers every layout and the register tables
// use.
#pragma once

#include <cstdint>

#include "hal/kel_hal_reg_ops.h"
#include "hal/kr7200/kr7200_state.h"

namespace kr7200_reg {

using namespace kel_hal_regops;

}  // namespace kr7200_reg

/* Analog shift registers (0x7800-0x78FF) need time to settle after a write. */
constexpr uint32_t KR7200_ANALOG_FIRST = 0x7800;
constexpr uint32_t KR7200_ANALOG_LAST = 0x78FF;

/* Writes the register, then waits the configured analog-shift delay (none
   when it is 0). PASSIVE or DISPATCH (a busy wait). */
void kr7200RegWriteAnalogDelay(kel_hal* kh, uint32_t reg, uint32_t value);
/* register := (old & ~mask) | ((value << shift) & mask), then the
   configured analog-shift delay. */
void analogShiftRegRMW(kel_hal* kh, uint32_t reg, uint32_t mask, uint32_t shift, uint32_t value);
