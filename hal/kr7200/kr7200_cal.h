// Calibrations of the kr7200 family: the constant calibration records, the
// initial calibration of a full reset, the periodic calibration method and
// its circular list of I/Q and ADC measurements, and the noise-floor cycle
// (measure, read into the channel's history, load the clamped medians).
//
// PASSIVE, from the reset and the device layer's calibration work, which the
// device layer serialises; nothing here locks.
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

/* Calibration states (cs_state). */
constexpr uint32_t KR7200_CAL_IDLE = 0;
constexpr uint32_t KR7200_CAL_WAITING = 1;
constexpr uint32_t KR7200_CAL_RUNNING = 2;
constexpr uint32_t KR7200_CAL_DONE = 3;

/* The initial calibration of a full reset: the offset calibration, a
   noise-floor measurement, and the list of the calibrations the channel
   takes with the first one started. false when the channel is not in the
   list or the offset calibration does not end within 100 ms. */
bool kr7200InitCal(kel_hal* kh, const kel_channel* chan);
/* Slot 7: one step of the running calibration; with long_cal the noise
   floor as well. false only for a channel not in the list. */
bool kr7200Calibration(kel_hal* kh, kel_channel* chan, uint8_t rx_chainmask, bool long_cal, bool* is_cal_done,
                       bool scanning, uint32_t* sched_cals);
/* Slot 8: a finished calibration measured again at the next step. */
void kr7200ResetCalValid(kel_hal* kh, kel_channel* chan, bool* is_cal_done, uint32_t cal_types);
bool kr7200IsCalSupported(kel_hal* kh, const kel_hal_chan_entry* chan, uint32_t type);
void kr7200SetupCalibration(kel_hal* kh, kr7200CalState* cal);
void kr7200StartCalMeasurement(kel_hal* kh, kr7200CalState* cal);
void kr7200PerCalibration(kel_hal* kh, kel_hal_chan_entry* chan, uint8_t rx_chainmask, kr7200CalState* cal,
                          bool* done);

/* ---- noise floor ------------------------------------------------------------------------- */

/* Starts a measurement unless the previous one is still running (which it
   then stops). */
void kr7200StartNFCal(kel_hal* kh);
/* Reads a finished measurement into the channel's history: true when one
   was stored. A measurement unfinished for 90 s marks the channel
   interfered; after 180 s its window starts again. */
bool kr7200StoreNewNf(kel_hal* kh, kel_hal_chan_entry* chan, bool scanning);
/* The six readings (control chains 0-2, extension chains 0-2), dBm; those
   the chip does not measure stay as given. */
void kr7200UploadNoiseFloor(kel_hal* kh, int16_t* nf);
/* Stores the six readings in the channel's history (depth samples deep) and
   its clamped medians; the chain-0 median before the update. */
int16_t kr7200UpdateNFHistBuff(kel_hal* kh, kel_hal_chan_entry* chan, const int16_t* nf, uint32_t depth);
/* The median of reading index over depth samples (never written ones count as 0). */
int16_t kr7200NFMedian(kel_hal* kh, const kel_hal_chan_entry* chan, uint32_t index, uint32_t depth);
/* Loads the channel's clamped medians into the baseband, then gives the
   registers back their fixed value (not when the load never ends). */
void kr7200LoadNF(kel_hal* kh, const kel_hal_chan_entry* chan, bool scanning);
uint32_t kr7200GetRxChainMask(kel_hal* kh);
/* Slots 129, 99, 179. */
void kr7200GetChainNoiseFloor(kel_hal* kh, int16_t* nf, const kel_channel* chan);
bool kr7200InterferenceIsPresent(kel_hal* kh);
int16_t kr7200GetMinCCAPwr(kel_hal* kh);

/* ---- the single-chip variants' own calibrations (kr7200_cal_single.cpp) ---------------------- */

/* kr7230/kr7250 CL calibration over the distinct gain-table entries: false
   for a maximum gain index of 22 or more, or when it never completes. The
   workaround runs it again with another current when two result fields
   come back empty. */
bool kr7230ClCal(kel_hal* kh, const kel_channel* chan);
bool kr7230ClCalWAR(kel_hal* kh, const kel_channel* chan);
/* kr7250 and kr7230 PA calibrations: the PA code by successive
   approximation and the skip counter of the back-off (a first run or a new
   code starts it again). */
void kr7250PACal(kel_hal* kh, const kel_channel* chan, bool first);
void kr7230PACal(kel_hal* kh, const kel_channel* chan, bool first);
/* kr7250: the noise-immunity register column of the channel. */
void kr7250LoadAniReg(kel_hal* kh, const kel_channel* chan);
