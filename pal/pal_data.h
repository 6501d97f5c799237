// The PAL data path's entries the 802.11 side calls back.
#pragma once

#include "pal/pal_types.h"

// A frame received on the AMP port. 0, or 2 when no link matches. DISPATCH.
uint32_t pal_rx_frame(PAL_CONTEXT* context, uint8_t* frame, uint16_t length);
// A PAL frame's transmission completed. 0. DISPATCH.
uint32_t pal_tx_status(PAL_CONTEXT* context, uint32_t cookie, uint8_t failed);
// ACL data from the host (the control device, the Bluetooth-side driver),
// on their own threads. 0 taken, else an HCI status.
uint32_t pal_hci_acl_data(PAL_CONTEXT* context, const uint8_t* packet, uint32_t length);
