// The kr7300 capability record and the family's capability slots (55, 56,
// 162, 248). Ids the family does not answer itself go to the common query.
// No locks: the device layer serialises capability changes.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Fills kh_caps and the family's capability fields from the calibration
   image, the chip's revision and options and the configuration. Always
   true. PASSIVE, at attach, after the image is restored. */
bool kr7300_fill_capability_info(kel_hal* kh);
/* Slot 55: 0 yes, 1 supported but off, 12 sub-id not handled, 13 not
   supported; values through result when it is given. */
uint32_t kr7300_get_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result);
/* Slot 56: true, false, or the common setter's answer. */
bool kr7300_set_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status);
/* Slot 162: computes, stores in kh_cap_mask and writes the mask. */
void kr7300_get_capability_mask(kel_hal* kh, uint32_t* mask);
/* Slot 248. */
uint32_t kr7300_get_wireless_modes(kel_hal* kh);

/* Bits of kh_misc_mode that answer capabilities. */
constexpr uint32_t KR7300_MISC_MODE_BIT2 = 1u << 2;   // capability 3
constexpr uint32_t KR7300_MISC_MODE_BIT3 = 1u << 3;   // capability 20 sub-id 1
/* Bits of the key-cache capability word. */
constexpr uint32_t KR7300_KEYCACHE_BIT27 = 1u << 27;  // capability 2
constexpr uint32_t KR7300_KEYCACHE_BIT31 = 1u << 31;  // capability 19
