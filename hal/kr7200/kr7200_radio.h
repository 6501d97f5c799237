// Radio backends of the kr7200 family: the kr7210 radio of the two-chip
// members, programmed through its seven RF banks, and the single-chip
// members' integrated synthesiser. Called from attach and from the reset
// and channel change, which the device layer serialises.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* kh_rf_banks: one word per row of the matching bank array, then the
   ADDAC working copy (rows x columns words) and the bank 6 scratch. */
constexpr uint32_t KR7200_BANK0 = 0;
constexpr uint32_t KR7200_BANK1 = 1;
constexpr uint32_t KR7200_BANK2 = 2;
constexpr uint32_t KR7200_BANK3 = 3;
constexpr uint32_t KR7200_BANK6 = 4;
constexpr uint32_t KR7200_BANK6_TPC = 5;
constexpr uint32_t KR7200_BANK7 = 6;
constexpr uint32_t KR7200_BANK_ADDAC = 7;
constexpr uint32_t KR7200_BANK6_SCRATCH = 8;

/* Allocates the kr7210 bank buffers (two-chip members) and fills the
   handle's radio operations: true, or false with status 2 and nothing left
   allocated. PASSIVE. */
bool kr7210RfAttach(kel_hal* kh, uint32_t* status);
/* The kr7210's banks for the channel's frequency column, with the image's
   bias values; true (at once on the single-chip members). */
bool kr7210SetRfRegs(kel_hal* kh, kel_hal_chan_entry* chan, uint32_t freq_col);
/* The baseband RF gain table's column, counting on from *count. */
void kr7210WriteRfGainTable(kel_hal* kh, uint32_t mode_col, uint32_t freq_col, uint32_t* count);
/* Tunes the synthesiser to the channel's synthesiser centre and makes it
   the current channel: false (nothing tuned) for a frequency off both
   grids. */
bool kr7210SetChannel(kel_hal* kh, kel_hal_chan_entry* chan);
bool kr7220SetChannel(kel_hal* kh, kel_hal_chan_entry* chan);
/* The kr7200's synthesiser divider below 3000 MHz, when configured. */
void kr7210ForceSynthDivider(kel_hal* kh, uint16_t mhz);
/* With a fixed antenna, the other chain's power bits set for a bank 6
   write between the two select values. */
void kr7210ReduceChainPower(kel_hal* kh, kel_hal_chan_entry* chan);
