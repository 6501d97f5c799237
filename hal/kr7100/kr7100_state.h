// The kr7100 family's state block, as far as this build fills it: the
// handle, then the parsed calibration image and the family words the
// capability set-up writes. The family's attach and its other fields come
// with the family.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kel_hal_legacy_eeprom.h"

struct kel_hal_kr7100 {
    kel_hal kh;                            // the handle; first, so a kel_hal* is the block
    kel_hal_legacy_eeprom kh_eeImage;      // parsed at attach
    uint32_t kh_miscMode;                  // ORed into 0x8120 at every reset; bit 2 set above MAC version 6
    uint16_t kh_txChainWord[2];            // the image's two transmit-chain words (set by attach)
};
static_assert(offsetof(kel_hal_kr7100, kh) == 0, "the handle begins the state block");

inline kel_hal_kr7100* kr7100_from_hal(kel_hal* kh) { return reinterpret_cast<kel_hal_kr7100*>(kh); }
