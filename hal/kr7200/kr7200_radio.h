// Radio backends of the kr7200 family: the kr7210 radio of the two-chip
// members and the single-chip members' integrated synthesiser.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Allocates the kr7210 bank buffers (two-chip members) and fills the
   handle's radio operations: true, or false with status 2. PASSIVE. */
bool kr7210RfAttach(kel_hal* kh, uint32_t* status);
