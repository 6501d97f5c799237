// kr7300 spectral scan (slots 214-219) and the control- and extension-
// channel noise floor (slots 220, 221). The device layer's spectral analysis
// serialises the calls; PASSIVE.
#pragma once

#include "hal/kel_hal_spectral.h"
#include "hal/kr7300/kr7300_state.h"

uint32_t kr7300_configure_spectral_scan(kel_hal* kh, kel_hal_spectral_param* params);
uint32_t kr7300_get_spectral_params(kel_hal* kh, kel_hal_spectral_param* params);
uint32_t kr7300_start_spectral_scan(kel_hal* kh);
uint32_t kr7300_stop_spectral_scan(kel_hal* kh);
uint32_t kr7300_is_spectral_enabled(kel_hal* kh);
uint32_t kr7300_is_spectral_active(kel_hal* kh);
int16_t kr7300_get_ctl_chan_nf(kel_hal* kh);
int16_t kr7300_get_ext_chan_nf(kel_hal* kh);

/* Baseband preparation for a scan and its steps. */
void kr7300_spectral_prepare(kel_hal* kh);
void kr7300_disable_radar(kel_hal* kh);
void kr7300_classify_strong_bins(kel_hal* kh);
void kr7300_disable_dc_offset(kel_hal* kh);
void kr7300_enable_cck_detect(kel_hal* kh);

/* Takes the values a scan changes into kh_spectral_saved; the full reset
   calls it right after its register initialisation. */
void kr7300_spectral_save_baseband(kel_hal* kh);
