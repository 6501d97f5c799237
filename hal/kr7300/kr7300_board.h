// kr7300 board settings from the calibration image: external PA bias and
// timing, antenna switch tables and diversity, drive strengths, external LNA
// bias, the internal regulator, attenuation, thermometer, thermal
// calibration and the crystal's tuning capacitors, written for the band of
// the channel on every reset and channel change. PASSIVE, on the reset and
// channel paths the device layer serialises; busy-waits only in the
// regulator's write-and-confirm loops.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* The regulator's write-and-confirm and wait loops give up after this many
   tries, KR7300_REGULATOR_STEP_US apart. */
constexpr uint32_t KR7300_REGULATOR_TRIES = 1000;
constexpr uint32_t KR7300_REGULATOR_STEP_US = 10;

/* MAC 0x200 revisions 0-2 and MAC 0x240: one chain, antenna diversity. */
bool kr7300_is_single_chain_group(const kel_hal* kh);

/* All settings for the channel, in order (the regulator except on MAC 0x200
   revisions 0-2, whose chip reset applies it, and MAC 0x300). Always true. */
bool kr7300_board_settings_apply(kel_hal* kh, const kel_hal_chan_entry* chan);

/* The steps; each always returns true. */
bool kr7300_xpa_bias_level_apply(kel_hal* kh, bool is_2ghz);
bool kr7300_xpa_timing_control_apply(kel_hal* kh, bool is_2ghz);
bool kr7300_ant_ctrl_apply(kel_hal* kh, bool is_2ghz);
bool kr7300_drive_strength_apply(kel_hal* kh);
bool kr7300_x_lNA_bias_strength_apply(kel_hal* kh, bool is_2ghz);
/* A register that never confirms or never settles ends its loop with a
   message after KR7300_REGULATOR_TRIES; the step still completes. */
bool kr7300_internal_regulator_apply(kel_hal* kh);
bool kr7300_attenuation_apply(kel_hal* kh, uint32_t freq);
bool kr7300_thermometer_apply(kel_hal* kh);
bool kr7300_thermoCal_apply(kel_hal* kh);
bool kr7300_tuning_caps_apply(kel_hal* kh);
