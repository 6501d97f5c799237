// kr7300 transmit power: the per-rate-group targets of the calibration
// image, the PA pre-distortion back-off, the regulatory and CTL limits and
// the power-per-rate registers (kr7300_txpower.cpp); the open-loop power
// control that corrects each chain by its calibration piers
// (kr7300_olpc.cpp). The reset, the fast channel change, the power limit
// (slot 9) and the PA pre-distortion enable call these at PASSIVE; the
// device layer serialises them. All powers are in half-dB steps.
#pragma once

#include <cstdint>

#include "hal/kr7300/kr7300_state.h"

/* The 36 targets: one per rate group. */
constexpr uint32_t KR7300_TGT_LEGACY = 0;   // OFDM groups 0-3
constexpr uint32_t KR7300_TGT_CCK = 4;      // CCK groups 0-3
constexpr uint32_t KR7300_TGT_HT20 = 8;     // HT20 groups 0-13
constexpr uint32_t KR7300_TGT_HT40 = 22;    // HT40 groups 0-13
constexpr uint32_t KR7300_LEGACY_GROUPS = 4;
constexpr uint32_t KR7300_HT_GROUPS = 14;
static_assert(KR7300_TGT_HT40 + KR7300_HT_GROUPS == KR7300_TARGET_POWERS, "36 targets");

/* kel_hal_chan_entry::cal_flags: PA pre-distortion runs on the channel; its
   targets are then programmed without the back-off. */
constexpr uint8_t KR7300_CHAN_PAPRD_ACTIVE = 0x08;

/* An edge or limit of 63 limits nothing. */
constexpr int32_t KR7300_POWER_NO_LIMIT = 63;

/* CTL entries and band edges of the image. */
constexpr uint32_t KR7300_CTL_ENTRIES_2G = 12;
constexpr uint32_t KR7300_CTL_ENTRIES_5G = 9;
constexpr uint32_t KR7300_CTL_EDGES_2G = 4;
constexpr uint32_t KR7300_CTL_EDGES_5G = 8;

/* CTL group code 0xF0: every matching entry counts and the lowest edge wins. */
constexpr uint32_t KR7300_CTL_ALL_GROUPS = 0xF0;

/* PA pre-distortion scale-down of MAC 0x240 (first 7 entries) and MAC 0x280
   (first 15): targets[index] -= reduction. Data: kr7300_paprd_scale.cpp. */
struct kr7300_paprd_scale_entry {
    uint8_t index;      // target 0-35
    uint8_t reduction;  // half dB
};
constexpr uint32_t KR7300_PAPRD_SCALE_ENTRIES = 15;
constexpr uint32_t KR7300_PAPRD_SCALE_ENTRIES_240 = 7;
extern const kr7300_paprd_scale_entry kr7300_paprd_scale_table[KR7300_PAPRD_SCALE_ENTRIES];

/* Programs the transmit power for a channel: targets, PA pre-distortion
   back-off and the narrowing of the working PA pre-distortion rate mask,
   regulatory and CTL limits, the power-per-rate registers,
   kh_max_power_level and the open-loop power control. cfg_ctl is the
   channel's CTL code (kel_hal_get_ctl), twice_antenna_reduction its antenna
   maximum (kel_hal_get_chan_antenna_max), power_limit min(kh_power_limit,
   63). Always 0. */
uint32_t kr7300_eeprom_set_transmit_power(kel_hal* kh, const kr7300_calibration_image* image,
                                          const kel_hal_chan_entry* chan, uint32_t cfg_ctl,
                                          int32_t twice_antenna_reduction, int32_t twice_max_regulatory_power,
                                          int32_t power_limit);

/* The 36 targets at freq (MHz; below 4000 the 2 GHz tables). */
void kr7300_set_target_power_from_eeprom(kel_hal* kh, uint16_t freq, uint8_t* targets);
/* One interpolated target, cut to 8 bits (CCK always from the 2 GHz table). */
uint8_t kr7300_target_power_legacy_get(kel_hal* kh, uint32_t group, uint16_t freq, bool is_2ghz);
uint8_t kr7300_target_power_cck_get(kel_hal* kh, uint32_t group, uint16_t freq);
uint8_t kr7300_target_power_ht20_get(kel_hal* kh, uint32_t group, uint16_t freq, bool is_2ghz);
uint8_t kr7300_target_power_ht40_get(kel_hal* kh, uint32_t group, uint16_t freq, bool is_2ghz);

/* Lowers the targets to the regulatory limit and the CTL band edges of the
   channel's modes, with the Bluetooth-coexistence adjustments. chainmask 0
   means kh_tx_chainmask. Always 1. */
uint32_t kr7300_ctl_limit_apply(kel_hal* kh, const kr7300_calibration_image* image,
                                const kel_hal_chan_entry* chan, uint8_t* targets, uint32_t cfg_ctl,
                                int32_t twice_antenna_reduction, int32_t twice_max_regulatory_power,
                                int32_t power_limit, uint32_t chainmask);
/* The edge power of CTL entry ctl_index of the band at freq; 63 for no limit
   (and for an entry outside the band's table). */
int32_t kr7300_ctl_edge_power_get(const kr7300_calibration_image* image, uint16_t freq, uint32_t ctl_index,
                                  bool is_2ghz);
/* 0xA458 := 0, then the eleven power-per-rate registers in table order. */
void kr7300_power_per_rate_write(kel_hal* kh, const uint8_t* targets);

/* ---- open-loop power control ------------------------------------------------------ */

/* Per-chain correction, temperature and voltage at freq from the band's
   piers, written through kr7300_power_control_override. Always 0. */
uint32_t kr7300_calibration_apply(kel_hal* kh, uint32_t freq);
/* Writes the chains' corrections, the temperature slope and chain 0's
   calibration temperature (the voltages are not written). Always 0. */
uint32_t kr7300_power_control_override(kel_hal* kh, uint32_t freq, const int32_t* correction,
                                       const int32_t* voltage, const int32_t* temperature);
/* True when the chip has the chain's open-loop registers (chain 1 is absent
   on MAC 0x240 and 0x2C0, chain 2 also on MAC 0x300 and 0x280). */
bool kr7300_olpc_chain_present(const kel_hal* kh, uint32_t chain);
