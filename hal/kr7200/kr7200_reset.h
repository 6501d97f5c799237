// Reset and channel change of the kr7200 family: the full reset and the
// fast channel change of slot 2, the disable slots, and the chip's reset
// primitives and PLL, which attach and the power modes use too.
//
// PASSIVE under the device layer's reset serialisation. The reset-in-
// progress word is one word for the whole family, not per handle: a reset
// that finds another running, also another adapter's, fails with status 18.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

constexpr uint32_t KR7200_RESET_POWER_ON = 0;
constexpr uint32_t KR7200_RESET_WARM = 1;
constexpr uint32_t KR7200_RESET_COLD = 2;

/* Status of a full reset that succeeded (a fast change leaves it alone). */
constexpr uint32_t KR7200_STATUS_RESET_DONE = 16;

/* Slot 2. Status out: 16 after a full reset, 12 invalid channel or mode
   (nothing written), 3 chip reset, board values or radio failed, 14 the
   initial calibration failed, 18 another reset running; unchanged after a
   fast change or when the chip did not wake. */
bool kr7200Reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, uint32_t macmode, uint8_t tx_chainmask,
                 uint8_t rx_chainmask, uint32_t ext_spacing, bool allow_chan_change, uint32_t* status, bool scanning);
/* The fast path: no table write, the receiver stopped around the
   synthesiser change. false when frames are pending, the receiver does not
   stop, or the radio or transmit power fails. */
bool kr7200ChannelChange(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* hchan, uint32_t macmode);
/* The channel's entry when it names exactly one band and an odd number of
   mode bits and is in the list; null otherwise. */
kel_hal_chan_entry* kr7200CheckChan(kel_hal* kh, const kel_channel* chan);
/* Slots 3 and 4. */
bool kr7200PhyDisable(kel_hal* kh);
bool kr7200Disable(kel_hal* kh);

/* Forces the chip awake, then the power-on (which reads the revisions
   again), warm or cold reset: false when the chip does not come out of it
   or for another type. */
bool kr7200SetResetType(kel_hal* kh, uint32_t type);
bool kr7200SetReset(kel_hal* kh, uint32_t type);
bool kr7200SetResetPowerOn(kel_hal* kh);
/* Chip reset for the channel: power-on on an open-loop kr7220, warm
   otherwise; awake, PLL and PHY mode. */
bool kr7200ResetChip(kel_hal* kh, const kel_channel* chan);
/* Programs the PLL for the channel's band and rate; full rate at 2 GHz
   without a channel. */
void kr7200InitPLL(kel_hal* kh, const kel_channel* chan);
void kr7200SetPhyMode(kel_hal* kh, const kel_channel* chan);

