// The constant calibration records of the kr7200 family. Their collect and
// post-process steps come with the calibrations; until then no record has
// any, and nothing schedules one.
#include "hal/kr7200/kr7200_cal.h"

const kr7200CalRecord kr7200_iq_cal_multi = {KR7200_CAL_IQ, 64, 2, nullptr, nullptr};
const kr7200CalRecord kr7200_adc_gain_cal_multi = {KR7200_CAL_ADC_GAIN, 64, 2, nullptr, nullptr};
const kr7200CalRecord kr7200_adc_dc_cal_multi = {KR7200_CAL_ADC_DC, 64, 2, nullptr, nullptr};
const kr7200CalRecord kr7200_iq_cal_single = {KR7200_CAL_IQ, 1, 10, nullptr, nullptr};
const kr7200CalRecord kr7200_adc_gain_cal_single = {KR7200_CAL_ADC_GAIN, 1, 10, nullptr, nullptr};
const kr7200CalRecord kr7200_adc_dc_cal_single = {KR7200_CAL_ADC_DC, 1, 10, nullptr, nullptr};
const kr7200CalRecord kr7200_adc_dc_init_cal = {KR7200_CAL_ADC_DC_INIT, 1, 5, nullptr, nullptr};
