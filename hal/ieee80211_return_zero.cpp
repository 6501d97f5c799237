/*
 * Answers zero without reading either argument, so both may be null.
 */
#include "hal/ieee80211_return_zero.h"

int16_t ieee80211_return_zero(kel_hal*, const kel_hal_chan_entry*) { return 0; }
