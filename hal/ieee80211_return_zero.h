// The protocol layer's shared zero answer, typed for the hardware-layer slot
// it fills (kh_reserved_253, the noise-floor adjustment of a channel entry).
// It lives beside the hardware layer so the chip families link without the
// protocol layer.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* Always 0; no other effect. Any level. */
int16_t ieee80211_return_zero(kel_hal* kh, const kel_hal_chan_entry* entry);
