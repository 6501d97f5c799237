// kr7300 antenna isolation calibration (AIC) on the combo chips: measures the
// Bluetooth leakage on the 79 Bluetooth channels, completes the table by
// interpolation and loads it for normal operation. Reached through the MCI
// state operations 26-29 and the MCI reset; its state lives in the MCI
// block (kh_mci.aic_*). The device layer serialises the callers; PASSIVE.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* AIC states (kr7300_mci_block::aic_state). */
constexpr uint8_t KR7300_AIC_IDLE = 0;
constexpr uint8_t KR7300_AIC_CALIBRATING = 1;
constexpr uint8_t KR7300_AIC_DONE = 2;
constexpr uint8_t KR7300_AIC_ERROR = 3;

/* Result and SRAM word of one Bluetooth channel (18 bits used). */
constexpr uint32_t KR7300_AIC_VALID = 1u << 0;
constexpr uint32_t KR7300_AIC_MAG2_SHIFT = 1;    // bits 1-6, attenuation steps of 1 dB
constexpr uint32_t KR7300_AIC_SIGN2 = 1u << 7;   // 1: positive
constexpr uint32_t KR7300_AIC_MAG1_SHIFT = 8;    // bits 8-13
constexpr uint32_t KR7300_AIC_SIGN1 = 1u << 14;
constexpr uint32_t KR7300_AIC_GAIN_SHIFT = 15;   // bits 15-17
constexpr uint32_t KR7300_AIC_MAG_MASK = 0x3F;

constexpr uint32_t KR7300_AIC_LINEAR_ENTRIES = 69;
constexpr uint32_t KR7300_AIC_GAIN_WORDS = 19;
constexpr uint32_t KR7300_AIC_MAG_MAX = 37;      // largest magnitude the post-processing stores

/* Linear amplitude by attenuation k: 8191 x 10^(-k/20), rounded. */
extern const uint16_t kr7300_aic_linear[KR7300_AIC_LINEAR_ENTRIES];
/* Gain offsets (dB) by gain index. */
extern const uint8_t kr7300_aic_gain_offset[8];

/* One calibration step by state (operation 26): the AIC state. */
uint8_t kr7300_aic_calibration(kel_hal* kh);
/* Start and wait for a whole calibration (operation 29): the AIC state. */
uint8_t kr7300_aic_calibration_single(kel_hal* kh);
/* Loads a finished table for normal operation (operation 27, the MCI
   reset): 0 loaded, 1 when AIC is off or not calibrated. */
uint32_t kr7300_aic_start_normal(kel_hal* kh);

/* Clears the results, programs and triggers the measurement: 1. */
uint32_t kr7300_aic_cal_start(kel_hal* kh, uint8_t min_channels);
/* Collects measured channels (waiting up to 1 s when asked) and finishes
   when the target is reached or when waiting: the AIC state. */
uint8_t kr7300_aic_cal_continue(kel_hal* kh, bool wait);
/* Ends the measurement and post-processes: the AIC state (2 or 3). */
uint8_t kr7300_aic_cal_done(kel_hal* kh);
/* Completes and re-encodes the 79 result words: true when no channel
   failed. The words are rebuilt even on failure. */
bool kr7300_aic_post_process(kel_hal* kh);
void kr7300_aic_load_gain_table(kel_hal* kh);
void kr7300_aic_reg_dump(kel_hal* kh);
