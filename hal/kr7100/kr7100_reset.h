// kr7100 reset and channel change, and the periodic calibration, noise
// floor and RF gain they drive. The device layer serialises resets and
// calibration with each other and keeps the chip's other users away; none of
// these take a lock. PASSIVE (they busy-wait).
#pragma once

#include <cstdint>

#include "hal/kr7100/kr7100_state.h"

/* ---- family register tables ------------------------------------------------ */
constexpr uint32_t KR7100_FAMILY_MODES_ROWS = 25;
constexpr uint32_t KR7100_FAMILY_COMMON_ROWS = 194;
extern const kr7100_ini_modes kr7100_family_modes[KR7100_FAMILY_MODES_ROWS];
extern const kr7100_ini_pair* const kr7100_family_common;   // KR7100_FAMILY_COMMON_ROWS rows
/* Writes the modes column (1-5), then the common rows (the beacon-timer rows
   skipped when keep_beacon_timers), pausing 1 us after every 64th write;
   returns the running write count. */
uint32_t kr7100WriteFamilyTables(kel_hal* kh, uint32_t modes_index, bool keep_beacon_timers, uint32_t writes);

/* ---- reset ------------------------------------------------------------------- */
/* Slot 2. True on success; the status (when given) 12 for a bad channel or
   mode, 3 for a failed reset. */
bool kr7100Reset(kel_hal* kh, uint32_t opmode, kel_channel* chan, uint32_t macmode, uint8_t tx_chainmask,
                 uint8_t rx_chainmask, uint32_t ext_spacing, bool chan_change, uint32_t* status, bool scanning);
/* Retunes without a chip reset; false tells the caller to reset in full. */
bool kr7100ChannelChange(kel_hal* kh, const kel_channel* chan);
void kr7100SetIFSTiming(kel_hal* kh, const kel_channel* chan);
void kr7100SetDeltaSlope(kel_hal* kh, const kel_channel* chan);
void kr7100SetCompRegs(kel_hal* kh);
void kr7100SetRateDurations(kel_hal* kh, const kel_channel* chan);
/* 1 group 1 (kr7140), 2 kr7120/kr7130/kr7150 class, 3 the others (kr7110). */
uint32_t kr7100ChipGroup(kel_hal* kh);

/* ---- calibration, noise floor ------------------------------------------------ */
/* Slot 7. False only for a channel not in the list. */
bool kr7100PerCalibration(kel_hal* kh, kel_channel* chan, uint8_t rx_chainmask, bool long_cal, bool* is_cal_done,
                          bool scanning, uint32_t* sched_cals);
int16_t kr7100GetNf(kel_hal* kh, kel_hal_chan_entry* entry);
int16_t kr7100GetNoiseFloor(kel_hal* kh);
bool getNoiseFloorThresh(kel_hal* kh, const kel_hal_chan_entry* entry, int16_t* threshold);
void kr7100LoadNF(kel_hal* kh, const kel_hal_chan_entry* entry);
void kr7100NfHistoryUpdate(kel_hal_chan_entry* history, int16_t reading);
int16_t kr7100NfHistoryMedian(const kel_hal_chan_entry* history);

/* ---- RF gain ----------------------------------------------------------------- */
/* Slot 84: the RF gain state after collecting a pending probe. */
uint32_t kr7100GetRfgain(kel_hal* kh);
void kr7100RequestGainProbe(kel_hal* kh);
void kr7100ComputeGainCorrection(kel_hal* kh);
bool kr7100GainReadbackInvalid(kel_hal* kh, kr7100_gain_state* g);
bool kr7100GainNeedsAdjust(kel_hal* kh, const kr7100_gain_state* g);
/* 1 raised, 2 lowered, 0 no change, -1 at the top, -2 at the bottom. */
int32_t kr7100AdjustGain(kel_hal* kh, kr7100_gain_state* g);
/* A field of a radio bank as the bank programming writes it (bit-reversed,
   first bit from 1, eight bits per word in the column's byte lane). */
uint32_t kr7100ReadRfField(const uint32_t* bank, uint32_t nbits, uint32_t first_bit, uint32_t column);
