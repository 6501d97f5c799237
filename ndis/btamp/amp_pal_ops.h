// The 802.11 side of the PAL: the operations table the PAL core drives the
// BT-AMP port with.
#pragma once

#include "pal/pal_types.h"

// Fills the 24 slots, builds the transmit frame pool and installs the PAL
// callbacks in the adapter, once per PAL start. 0 on success. PASSIVE.
uint8_t Amp11PalRegisterOps(PAL_CONTEXT* context, PAL_OPS* ops);
