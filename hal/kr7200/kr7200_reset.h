// Reset and channel change of the kr7200 family: the chip's reset
// primitives and the PLL, which attach and the power modes use too.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

constexpr uint32_t KR7200_RESET_POWER_ON = 0;
constexpr uint32_t KR7200_RESET_WARM = 1;
constexpr uint32_t KR7200_RESET_COLD = 2;

/* Forces the chip awake, then the power-on (which reads the revisions
   again), warm or cold reset: false when the chip does not come out of it
   or for another type. PASSIVE. */
bool kr7200SetResetType(kel_hal* kh, uint32_t type);
/* Programs the PLL for the channel's band and rate; full rate at 2 GHz
   without a channel. PASSIVE. */
void kr7200InitPLL(kel_hal* kh, const kel_channel* chan);
