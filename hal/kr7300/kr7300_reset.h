// The kr7300 family's life cycle: attach from power-on to a handle with its
// defaults, detach, the reset onto a channel (slot 2) with its fast channel
// change, and the transmit power limit (slot 9). All PASSIVE; the device
// layer serialises them per handle, and a reset that meets another reset of
// the same handle fails at once.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* Attach on a fresh state block (power-on reset and wake, chip check,
   arrays, image, radio, capabilities, address, defaults): 0 or the failing
   step's status; the caller detaches on failure. */
uint32_t kr7300_attach_chip(kel_hal* kh, uint16_t devid, uint32_t bus_type);
/* Calibration image, radio and noise immunity: 0, 14 (self-test) or the
   failing step's status. */
uint32_t kr7300_hw_attach(kel_hal* kh);
/* 0, or 9 when the image's address is all zero, all ones or a group address. */
uint32_t kr7300_init_mac_addr(kel_hal* kh);
/* Slot 1. */
void kr7300_detach(kel_hal* kh);

/* Slot 2. */
bool kr7300_reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, uint32_t macmode, uint8_t tx_chainmask,
                  uint8_t rx_chainmask, uint32_t ext_spacing, bool allow_chan_change, uint32_t* status,
                  bool scanning);

/* The fast channel change: true when the chip is on the new channel. */
bool kr7300_channel_change(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* entry, uint32_t macmode);
/* Slot 9. */
bool kr7300_set_tx_power_limit(kel_hal* kh, uint32_t limit, uint16_t extra, uint32_t unused);
