// Calibrations of the kr7200 family: the constant calibration records the
// attach points the handle's calibration states at.
#pragma once

#include "hal/kr7200/kr7200_state.h"

/* Multi-run records (MAC 0x40 to 0x7F): 64 runs of 4 samples. */
extern const kr7200CalRecord kr7200_iq_cal_multi;
extern const kr7200CalRecord kr7200_adc_gain_cal_multi;
extern const kr7200CalRecord kr7200_adc_dc_cal_multi;
/* Single-run records (MAC 0x80 and later): one run of 1024 samples. */
extern const kr7200CalRecord kr7200_iq_cal_single;
extern const kr7200CalRecord kr7200_adc_gain_cal_single;
extern const kr7200CalRecord kr7200_adc_dc_cal_single;
/* The initial ADC DC calibration: one run of 32 samples. */
extern const kr7200CalRecord kr7200_adc_dc_init_cal;
