// The PAL data path's entries the 802.11 side calls back.
#pragma once

#include "pal/pal_types.h"

// A frame received on the AMP port. 0, or 2 when no link matches. DISPATCH.
uint32_t pal_rx_frame(PAL_CONTEXT* context, uint8_t* frame, uint16_t length);
// A PAL frame's transmission completed. 0. DISPATCH.
uint32_t pal_tx_status(PAL_CONTEXT* context, uint32_t cookie, uint8_t failed);
