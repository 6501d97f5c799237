// kr7300 network-list offload: the configuration records the offload
// engine takes before the host sleeps (a snapshot of the hardware layer,
// the calibration image, the INI arrays, the network profile, rate elements
// and the software wake patterns), handed over one at a time through the
// MAC memory window at 0xF100; the profile preparation, the offload feature
// switches and the per-chain PAPRD switch. PASSIVE; the device layer calls
// them one at a time around a sleep.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"
#include "hal/kr7300/kr7300_state.h"

constexpr uint32_t KR7300_NLO_PROFILE_MAX = KR7300_NLO_PROFILE_BYTES - 4;  // 1164
constexpr uint32_t KR7300_NLO_PROFILE_WORD = 0x40207;
constexpr uint32_t KR7300_NLO_RATES_BYTES = 56;
constexpr uint32_t KR7300_NLO_WINDOW = 0xF100;
constexpr uint32_t KR7300_NLO_WINDOW_WORDS = 960;
constexpr uint32_t KR7300_NLO_DATA_OFFSET = 0x440;   // word offset of the window from 0xE000
constexpr uint32_t KR7300_NLO_INFO_RECORD = 1444;    // record 1's length
constexpr uint32_t KR7300_NLO_INI_OFFSET = 1284;     // record 2 inside the information record

/* Offload target reduction: one entry per (table kind 0 legacy, 1 HT20,
   2 HT40; target column; reduction in dB). Placeholder values. */
struct kr7300_nlo_reduction {
    uint8_t kind;
    uint8_t column;
    uint8_t reduction_db;
};
constexpr uint32_t KR7300_NLO_REDUCTIONS = 13;
extern const kr7300_nlo_reduction kr7300_nlo_reduction_table[KR7300_NLO_REDUCTIONS];

/* Builds and downloads the records; a failed handshake or INI data larger
   than their records end it early (the window then keeps what was sent). */
void kr7300_nlo_offload_info(kel_hal* kh);
/* Slot 125: 0, or 1 when the profile is longer than 1164 bytes. */
uint32_t kr7300_nlo_prep(kel_hal* kh, const uint8_t* profile, uint32_t count);
/* Slot 126. */
uint32_t kr7300_get_nlo_status(kel_hal* kh);
/* Slot 127: operation 1-4 sets a feature word, 5 restores wow_feature. */
void kr7300_wow_set_feature(kel_hal* kh, uint32_t op, uint32_t value);
void kr7300_NLO_ctrl_PAPRD(kel_hal* kh, uint32_t enable);
void kr7300_nlo_target_power_reduce(kel_hal* kh, uint8_t* image);
/* The same reduction over a given table (the family table above is a
   placeholder). */
void kr7300_nlo_reduce_targets_with(uint8_t* image, const kr7300_nlo_reduction* table, uint32_t n);
/* Copies an INI array's cells to dest (when given) and fills the 12-byte
   summary {0, rows, columns}: the bytes the array holds. */
uint32_t kr7300_nlo_ini_copy(const kr7300_ini_array* ini, uint8_t* summary, uint8_t* dest);
