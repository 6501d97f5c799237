// The device layer's message-coexistence hook, typed for the hardware layer
// that calls it. It lives beside the hardware layer so the chip families
// link without the device layer.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

constexpr uint32_t KEL_COEX_MCI_RECEIVED = 0;
constexpr uint32_t KEL_COEX_MCI_TRANSMITTED = 1;

/* Sees every MCI message the hardware layer sends (direction 1) and every
   GPM it reads from the ring (direction 0); length in bytes. Has no effect.
   Any level. */
void kel_coex_mci_hook(kel_hal* kh, uint32_t direction, uint8_t header, uint8_t length, const void* payload);
