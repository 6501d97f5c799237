// The kr7210 radio backend's routines that sit with the first-generation
// family, and the kr7100 one-liner the kr7200 template shares for transmit
// power control.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Frees the kr7200 handle's radio buffers that are allocated and clears
   their pointers (the radio backend's detach). PASSIVE. */
void kr7210RfDetach(kel_hal* kh);
/* Every entry's maximum and minimum transmit power become 63; true. */
bool kr7210GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans);
