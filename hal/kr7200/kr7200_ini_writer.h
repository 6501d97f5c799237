// The kr7200 family's register-table writer: the column a channel selects,
// the pacing of table writes, the full-reset table load with the overrides
// after it, and the radio bank bit-field helper every radio backend uses.
// Runs at PASSIVE inside the reset, which the device layer serialises.
#pragma once

#include <cstdint>

#include "hal/kr7200/kr7200_state.h"

/* The modes column (1-5) and the frequency column (1 for 5 GHz, 2 for
   2 GHz) of the channel flags; false for a mode the tables have no column
   for (5 GHz turbo among them). */
bool kr7200IniModeIndex(uint32_t channel_flags, uint32_t* modes_index, uint32_t* freq_index);

/* How a table's rows are written. */
constexpr uint32_t KR7200_INI_PACED = 1;      // 100 us after an analog register from MAC 0x80 on
constexpr uint32_t KR7200_INI_ANALOG = 2;     // analog registers through kr7200RegWriteAnalogDelay

/* Writes column col of every row (none for an empty table), counting each
   write on *count and pausing 1 us whenever the count reaches a multiple of
   64. */
void kr7200IniWrite(kel_hal* kh, const kr7200IniArray* table, uint32_t col, uint32_t* count, uint32_t how);
/* The same for a table whose values come from a buffer of one word per row
   (the radio banks), registers from the table. */
void kr7200IniWriteBuffer(kel_hal* kh, const kr7200IniArray* table, const uint32_t* values, uint32_t* count);
/* The same for a whole-row copy of a two-column table (the ADDAC working
   copy). */
void kr7200IniWriteRows(kel_hal* kh, const uint32_t* rows, uint32_t nrows, uint32_t cols, uint32_t col,
                        uint32_t* count, uint32_t how);

/* The handle's ADDAC working copy filled from the chip's table, which the
   reset writes after the layout adjusted it; null without one. */
uint32_t* kr7200IniLoadAddacCopy(kel_hal* kh);

/* Writes the tables of a full reset onto the channel, the register
   overrides, the 20/40 registers and chain masks, open-loop power control,
   transmit power and the radio's registers: 0, 12 for a mode the tables
   have no column for (nothing written), 3 when transmit power or the radio
   registers fail. */
uint32_t kr7200ProcessIni(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* hchan, uint32_t macmode);
/* Transmit power of the channel through the image's layout, under the
   handle's power limit (at most 63): false when the layout fails. */
bool kr7200SetChannelTxPower(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* hchan);
/* kr7250: the 2484 MHz table on 2484 MHz, the normal one elsewhere. */
void kr7250Write2484Ini(kel_hal* kh, const kel_channel* chan);
/* Register overrides after the tables. */
void kr7200OverrideIni(kel_hal* kh, const kel_channel* chan);

/* Writes the low nbits of value, bit-reversed, into the radio's shift
   chain held in bank: chain position first_bit (counting from 1) onward,
   eight chain bits per word in byte lane column. */
void kr7200ModifyRfBits(uint32_t* bank, uint32_t value, uint32_t nbits, uint32_t first_bit, uint32_t column);
