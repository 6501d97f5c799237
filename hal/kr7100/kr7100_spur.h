// kr7100 spur mitigation: the baseband's spur filter programmed when the
// calibration image lists a spur near an OFDM channel; the search result is
// cached in the channel entry. Reset and channel-change paths, PASSIVE.
#pragma once

#include <cstdint>

#include "hal/kr7100/kr7100_state.h"

void kr7100SetSpurMitigation(kel_hal* kh, kel_hal_chan_entry* chan);
/* Whether the frequency sits near a spur-prone boundary (not a multiple of
   the step, and within 10 below or 10 above it). */
bool kr7100NearSpurBoundary(kel_hal* kh, const kel_hal_chan_entry* chan);
