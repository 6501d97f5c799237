// kr7300 antenna isolation calibration (AIC) on the combo chips: the
// operations the MCI state operations and the MCI reset call. Built with the
// calibration itself; its state lives in the MCI block (kh_mci.aic_*).
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

/* One calibration step: the AIC state. PASSIVE. */
uint8_t kr7300_aic_calibration(kel_hal* kh);
/* Start and wait for a whole calibration: the AIC state. PASSIVE. */
uint8_t kr7300_aic_calibration_single(kel_hal* kh);
/* Loads a finished table for normal operation: 0 loaded, 1 not. PASSIVE. */
uint32_t kr7300_aic_start_normal(kel_hal* kh);
