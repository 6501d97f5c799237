// kr7100 board values and spur mitigation: the baseband fields the
// calibration image carries for the board and mode, and the spur filter
// programmed when the image lists a spur near an OFDM channel (the search
// result cached in the channel entry). Reset and channel-change paths,
// PASSIVE.
#pragma once

#include <cstdint>

#include "hal/kr7100/kr7100_state.h"

/* False (and nothing written) for flags outside 11a, 11b, 11g and turbo. */
bool kr7100SetBoardValues(kel_hal* kh, const kel_hal_chan_entry* chan);
void kr7100SetSpurMitigation(kel_hal* kh, kel_hal_chan_entry* chan);
/* Whether the frequency sits near a spur-prone boundary (not a multiple of
   the step, and within 10 below or 10 above it). */
bool kr7100NearSpurBoundary(kel_hal* kh, const kel_hal_chan_entry* chan);
