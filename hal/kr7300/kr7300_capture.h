// kr7300 capture records of received frames (slot 227), filled from the
// frame's receive status words and the current channel. Receive path,
// DISPATCH; no state changes.
#pragma once

#include "hal/kel_hal_capture.h"
#include "hal/kr7300/kr7300_state.h"

/* rs is the frame's 12 receive status words as the chip wrote them at the
   start of the buffer (the device layer hands the buffer's start for this
   family). Either record may be null. */
void kr7300_fill_radiotap_hdr(kel_hal* kh, kel_hal_radiotap_record* radiotap, kel_hal_ppi_record* ppi,
                              void* unused, const kel_rx_status* rs);
