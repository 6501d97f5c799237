// kr7300 PA pre-distortion: the per-chain training flow the device layer
// drives through the PAPRD slots (kr7300_paprd.cpp) and the curve fit that
// turns the trainer's binned sums into a chain's table (kr7300_paprd_fit.cpp).
// Everything runs at PASSIVE on the device layer's calibration path, which
// serialises the calls.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* ---- the curve fit ------------------------------------------------------------ */

constexpr uint32_t KR7300_PAPRD_TRAIN_WORDS = 48;  // result words per bank
constexpr uint32_t KR7300_PAPRD_BINS = 23;
constexpr uint32_t KR7300_PAPRD_TABLE = 24;        // table words per chain
constexpr int32_t KR7300_PAPRD_AMP_MAX = 1400;
constexpr int32_t KR7300_PAPRD_PHASE_MAX = 150;

/* Table word: bits 11-21 amplitude, bits 0-10 phase (11-bit two's complement). */
constexpr uint32_t kr7300_paprd_table_word(int32_t amplitude, int32_t phase)
{
    return ((static_cast<uint32_t>(amplitude) & 0x7FF) << 11) + (static_cast<uint32_t>(phase) & 0x7FF);
}

int32_t kr7300_paprd_msb_index(int32_t v);
int32_t kr7300_paprd_max_of(const int32_t* values, uint32_t n);
int32_t kr7300_paprd_scale_shift(int32_t e, int32_t limit);
int32_t kr7300_paprd_abs(int32_t v);
/* The fit window over n valid bins: k = 0..m at bin s0 + k. */
void kr7300_paprd_fit_window(int32_t n, int32_t* s0, int32_t* m);

/* Fits the chain's table from the two banks of training words (lower: bank
   bit clear, upper: set). 1 with pa_table, gain and pa_in (the clipped
   amplitude curve) written; 0 with all three untouched when the data are
   degenerate. Pure arithmetic on 32-bit wrapping integers; no state. */
uint32_t kr7300_paprd_curve_fit(const uint32_t* lower, const uint32_t* upper, uint32_t* pa_table, int32_t* gain,
                                int32_t* pa_in);

/* ---- the training flow (slots 140-145, 147, 148) ---------------------------------- */

/* kr7300 PAPRD status byte */
constexpr uint8_t KR7300_PAPRD_BROKEN = 0x1;
constexpr uint8_t KR7300_PAPRD_AGC_CLR_FORCED = 0x2;
/* kel_channel::paprd_state */
constexpr uint8_t KR7300_PAPRD_CHAN_DONE = 0x1;
constexpr uint8_t KR7300_PAPRD_CHAN_TABLE_WRITTEN = 0x2;

/* Trainer block base: MAC 0x240 has it elsewhere. */
uint32_t kr7300_paprd_trainer_base(const kel_hal* kh);
/* Chain 0 counts as present with transmit chain mask 2: it is programmed
   alongside chain 1 and takes chain 1's results. */
bool kr7300_paprd_chain_present(const kel_hal* kh, uint32_t chain);

int32_t kr7300_paprd_init_table(kel_hal* kh, const kel_channel* chan);
int32_t kr7300_paprd_setup_gain_table(kel_hal* kh, uint32_t chain);
uint32_t kr7300_paprd_is_done(kel_hal* kh);
/* 0, -1 when the fit fails, 15 when a retraining was prepared. */
int32_t kr7300_paprd_create_curve(kel_hal* kh, const kel_channel* chan, uint32_t chain);
void kr7300_populate_paprd_single_table(kel_hal* kh, const kel_channel* chan, uint32_t chain);
void kr7300_enable_paprd(kel_hal* kh, uint32_t enable, const kel_channel* chan);
uint32_t kr7300_paprd_thermal_send(kel_hal* kh);
void kr7300_paprd_force_agc_clr(kel_hal* kh, uint32_t opt);

/* Internal steps, declared for their tests. */
int32_t kr7300_paprd_setup_single_table(kel_hal* kh, const kel_channel* chan);
void kr7300_gain_table_entries(kel_hal* kh);
int32_t kr7300_get_desired_gain_for_chain(kel_hal* kh, uint32_t chain, int32_t target_power);
void kr7300_tx_force_gain(kel_hal* kh, uint32_t index);
int32_t kr7300_create_pa_curve(kel_hal* kh, uint32_t* table, int32_t* gain, int32_t* pa_in);
uint32_t kr7300_paprd_retrain_pain(kel_hal* kh, const int32_t* pa_in);
void kr7300_paprd_debug_print(kel_hal* kh);
