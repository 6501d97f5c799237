// The kr7300 register-array programming and calibrations the reset runs:
// INI processing, spur mitigation, the noise-floor cycle, the radio
// retention table, receive and transmit IQ calibration, the periodic
// calibration list and the initial calibration. All at PASSIVE on the reset
// path or the device layer's calibration work, which come one at a time;
// nothing here takes a lock.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* ---- INI processing ---------------------------------------------------------------------- */

/* Writes the arrays attach chose for the channel's mode column, the fixed
   overrides, the 802.11n registers, chain masks and transmit power. 0, 12
   (no mode column, nothing written) or 3 (transmit power). */
uint32_t kr7300_process_ini(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* entry, uint32_t macmode);
/* One array with the column (column 1 when the array has no such column);
   a pause of 1 us after every 64th write. */
void kr7300_write_ini_array(kel_hal* kh, const kr7300_ini_array* array, uint32_t column);
/* The receive-gain rows 0xA080-0xA09C and 0xB080-0xB09C again, capped. */
void kr7300_write_capped_gain_array(kel_hal* kh, const kr7300_ini_array* array);
/* The field (value & mask) >> shift capped at cap into *out; *out untouched
   when the field is not above the cap. */
void kr7300_cap_reg_field(uint32_t* out, uint32_t value, uint32_t mask, uint32_t shift, uint32_t cap);
/* Every byte of value above cap replaced by cap. */
void kr7300_cap_reg_bytes(uint32_t* out, uint32_t value, uint32_t byte_mask, uint32_t cap);
void kr7300_override_ini(kel_hal* kh);

/* Bus addresses of the host system-on-chip's GPIO block (MAC 0x300). */
constexpr uint32_t KR7300_SOC_GPIO_OE = 0xB8040000;
constexpr uint32_t KR7300_SOC_GPIO_FUNC = 0xB804002C;
constexpr uint32_t KR7300_SOC_GPIO_FUNC2 = 0xB804006C;
/* The host system-on-chip's bootstrap word (bit 4: 40 MHz reference clock). */
constexpr uint32_t KR7300_SOC_BOOTSTRAP = 0xB80600AC;

/* ---- spur mitigation ----------------------------------------------------------------------- */

void kr7300_spur_mitigate(kel_hal* kh, const kel_channel* chan);
void kr7300_spur_mitigate_ofdm(kel_hal* kh, const kel_channel* chan);
void kr7300_spur_mitigate_mrc_cck(kel_hal* kh, const kel_channel* chan);
void kr7300_pilot_deweight(kel_hal* kh, const kel_channel* chan);
/* Slots 178 and 177. */
uint32_t kr7300_set_spur_info(kel_hal* kh, uint32_t enable, uint32_t count, const uint16_t* values);
uint32_t kr7300_get_spur_info(kel_hal* kh, uint32_t* enable, uint32_t count, int16_t* values);

/* ---- noise floor ---------------------------------------------------------------------------- */

constexpr uint32_t KR_PHY_AGC_CONTROL = 0xA2C4;
constexpr uint32_t KR_AGC_CAL = 1u << 0;          // offset calibration; clears when done
constexpr uint32_t KR_AGC_NF = 1u << 1;           // noise-floor operation; clears when done
constexpr uint32_t KR_AGC_NF_MEASURE_A = 1u << 15;
constexpr uint32_t KR_AGC_NF_MEASURE_B = 1u << 17;
constexpr uint32_t KR_AGC_LEAK_DONE = 1u << 19;
constexpr uint32_t KR7300_NF_LOADED = 0x19C;      // bits 0-8 after a good load

void kr7300_start_nf_cal(kel_hal* kh);
bool kr7300_store_new_nf(kel_hal* kh, kel_hal_chan_entry* entry, bool scanning);
bool kr7300_load_nf(kel_hal* kh, kel_hal_chan_entry* entry, bool scanning);
void kr7300_upload_noise_floor(kel_hal* kh, bool is_2ghz, int16_t* nf);
int16_t kr7300_update_nf_hist_buff(kel_hal* kh, kel_hal_chan_entry* entry, const int16_t* nf, uint32_t length);
int16_t kr7300_nf_hist_median(kel_hal* kh, const kel_hal_chan_entry* entry, uint32_t index, uint32_t length);
int16_t kr7300_nf_clamp(kel_hal* kh, int16_t value);
/* Slots 129, 179 and 99. */
void kr7300_get_chain_noise_floor(kel_hal* kh, int16_t* nf, const kel_channel* chan);
int16_t kr7300_get_min_cca_pwr(kel_hal* kh);
bool kr7300_interference_is_present(kel_hal* kh);
/* Noise-floor register of chain index 0-5 (control 0-2, extension 0-2). */
uint32_t kr7300_nf_reg(uint32_t index);
/* Whether the chip reads and loads chain index 0-5. */
bool kr7300_nf_chain_used(const kel_hal* kh, uint32_t index);

/* ---- radio retention table -------------------------------------------------------------- */

constexpr uint32_t KR7300_RTT_ERROR = 0xBAD0BAD;
constexpr uint32_t KR7300_RTT_WORDS = 6;
constexpr uint32_t KR_RTT_CTRL = 0xA580;          // bit 0 on, bits 1-6 mask, bit 7 force restore
constexpr uint32_t KR_RTT_ACCESS0 = 0xA584;       // chain 1: + 0x1000
constexpr uint32_t KR_RTT_DATA0 = 0xA588;

inline bool kr7300_rtt_enabled(const kel_hal_kr7300* kr) { return (kr->kh_rtt_flags & 1) != 0; }
void kr7300_rtt_enable(kel_hal* kh);
void kr7300_rtt_disable(kel_hal* kh);
void kr7300_rtt_set_mask(kel_hal* kh, uint32_t mask);
uint32_t kr7300_rtt_clear_table(kel_hal* kh, uint32_t chain);
bool kr7300_rtt_force_restore(kel_hal* kh);
uint32_t kr7300_rtt_read_table_entry(kel_hal* kh, uint32_t chain, uint32_t index);
uint32_t kr7300_rtt_write_table_entry(kel_hal* kh, uint32_t chain, uint32_t index, uint32_t value);
uint32_t kr7300_rtt_read_table(kel_hal* kh, uint32_t chain, uint32_t* words, uint32_t count,
                               const kel_hal_chan_entry* entry);
uint32_t kr7300_rtt_write_table(kel_hal* kh, uint32_t chain, const uint32_t* words, uint32_t count);
uint32_t kr7300_rtt_read_table_entry_0(kel_hal* kh, uint32_t index);
uint32_t kr7300_rtt_read_table_entry_1(kel_hal* kh, uint32_t index);
uint32_t kr7300_rtt_write_table_entry_0(kel_hal* kh, uint32_t index, uint32_t value);
uint32_t kr7300_rtt_write_table_entry_1(kel_hal* kh, uint32_t index, uint32_t value);

/* ---- IQ and transmit IQ calibration ----------------------------------------------------- */

constexpr uint32_t KR_PHY_TIMING_CTRL4 = 0x980C;   // bits 12-15 length, bit 16 IQ measurement start
constexpr uint32_t KR_PHY_IQ_CORR0 = 0x98DC;       // chains at + 0x1000
constexpr uint32_t KR_PHY_TXIQ_START = 0xA640;
constexpr uint32_t KR_PHY_TXIQ_START_240 = 0xA5C4;
constexpr uint32_t KR_PHY_TXIQ_BANK = 0xA370;      // bit 3: upper half of the result words
constexpr uint32_t KR_PHY_TXIQ_RESULT0 = 0x9B00;   // chains at + 0x1000

void kr7300_iq_cal_collect(kel_hal* kh, uint8_t chains);
void kr7300_iq_calibration(kel_hal* kh, uint8_t chains);
bool kr7300_tx_iq_cal_hw_run(kel_hal* kh);
void kr7300_tx_iq_cal_post_proc(kel_hal* kh, kel_hal_chan_entry* entry, bool reusable);
void kr7300_tx_iq_cal_outlier_detection(kel_hal* kh, int32_t a[3][8], int32_t b[3][8], kel_hal_chan_entry* entry,
                                        bool reusable);
void kr7300_tx_iq_cal_apply(kel_hal* kh, const kel_hal_chan_entry* entry);
bool kr7300_calc_iq_corr(kel_hal* kh, uint32_t chain, const uint32_t* words, int32_t* coeff);
bool kr7300_solve_iq_cal(kel_hal* kh, const int32_t* f, const int32_t* ref, int32_t* out);
int32_t kr7300_approx_magnitude(kel_hal* kh, int32_t x, int32_t y);
/* Status register of a chain's transmit IQ run. */
uint32_t kr7300_tx_iq_status_reg(const kel_hal* kh, uint32_t chain);

/* The family's one periodic calibration kind. */
extern const kr7300_cal_desc kr7300_iq_cal_desc;

/* ---- periodic calibration ----------------------------------------------------------------- */

/* Slots 7 and 8. */
bool kr7300_calibration(kel_hal* kh, kel_channel* chan, uint8_t rx_chainmask, bool do_nf, bool* is_cal_done,
                        bool scanning, uint32_t* sched_cals);
void kr7300_reset_cal_valid(kel_hal* kh, kel_channel* chan, bool* is_cal_done, uint32_t cal_types);
void kr7300_per_calibration(kel_hal* kh, kel_hal_chan_entry* entry, uint8_t rx_chainmask, kr7300_cal_record* rec,
                            bool* is_cal_done);
void kr7300_setup_calibration(kel_hal* kh, kr7300_cal_record* rec);
void kr7300_reset_calibration(kel_hal* kh, kr7300_cal_record* rec);
bool kr7300_is_cal_supported(kel_hal* kh, const kel_channel* chan, uint32_t type);
/* The list rebuilt at the end of an initial calibration. */
void kr7300_prime_periodic_cals(kel_hal* kh, const kel_channel* chan);

/* ---- initial calibration ------------------------------------------------------------------ */

bool kr7300_init_cal(kel_hal* kh, const kel_channel* chan, bool fast);
bool kr7300_init_cal_internal(kel_hal* kh, const kel_channel* chan, kel_hal_chan_entry* entry, bool store,
                              bool calibrate, bool fast);
bool kr7300_restore_rtt_cals(kel_hal* kh, kel_hal_chan_entry* entry);
void manual_pk_cal(kel_hal* kh, uint32_t chain, bool is_2ghz);
void kr7300_manual_pk_cal_chains(kel_hal* kh, bool is_2ghz);
/* Forgets the entry's kept transmit IQ and carrier-leak results when the
   calibration-reuse word asks for it (bit 1). */
void kr7300_clear_saved_cals(kel_hal* kh, kel_hal_chan_entry* entry);
