// Power modes, SM power save and wake-on-wireless of the kr7200 family.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Power modes of slot 105. */
constexpr uint32_t KR7200_PM_AWAKE = 0;
constexpr uint32_t KR7200_PM_FULL_SLEEP = 1;
constexpr uint32_t KR7200_PM_NETWORK_SLEEP = 2;

/* Slot 105: moves the chip to the mode; false when waking failed or for an
   unknown mode. PASSIVE. */
bool kr7200SetPowerMode(kel_hal* kh, uint32_t mode, bool set_chip);
/* Drives the wake-on-wireless GPIO reset line low (attach, once). */
void kr7200WowSetGpioResetLow(kel_hal* kh);
