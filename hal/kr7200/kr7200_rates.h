// kr7200 rate tables and the per-rate transmit power table.
//
// Rate index layout the power table lines up with: 11a and 11na OFDM at 0-7
// then (11na) HT groups at 8-15 and 16-23; 11g and 11ng CCK at 0-3, OFDM at
// 4-11, then (11ng) HT groups at 12-19 and 20-27.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

/* Slot 0: the table of a wireless mode (rebuilt before it is handed out),
   or null for a mode the family has none for. */
kel_hal_rate_table* kr7200GetRateTable(kel_hal* kh, uint32_t mode);

/* Fills column chain mask (1: one chain; 3, 5: two; 7: three; any other:
   nothing) of the table of the mode from the per-rate target powers a
   (half dB; 0-7 OFDM, 8-14 CCK, 16-23 HT20, 24-31 HT40). HT40 channels add
   the increment to the HT powers. */
void kr7200InitRateTxPower(kel_hal* kh, uint32_t mode, const kel_channel* chan, int16_t ht40_increment,
                           const int16_t* a, uint8_t chain_mask);
/* The power of a rate index for a chain mask (1: one chain; 3, 5: two;
   others: three); 0 for an index past the table. Transmit path. */
uint16_t kr7200GetRatePower(kel_hal* kh, uint32_t mode, uint32_t rate_index, uint32_t chain_mask);
/* Debug listing of the mode's per-rate power table (rate index, rate code,
   kbps and the three chain columns in dB, without the 5 dB the table holds
   on MAC 0x80 and above); printed only while any of the handle's print
   categories 0, 2 and 4 is on. Rebuilds the mode's rate table either way. */
void kr7200DumpRatePower(kel_hal* kh, uint32_t mode);
