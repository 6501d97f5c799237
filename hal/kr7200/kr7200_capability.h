// Capabilities of the kr7200 family.
#pragma once

#include "hal/kel_hal.h"

/* Fills the capability record from the chip and the calibration image:
   false when the image's capabilities cannot be used. PASSIVE (attach). */
bool kr7200FillCapabilityInfo(kel_hal* kh);
