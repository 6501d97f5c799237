// The first-generation (kr7100) calibration image: 16-bit EEPROM words read
// one at a time through slot 249, parsed into kel_hal_legacy_eeprom (the
// family's kh_eeImage) after the family attach has checked the image's size,
// version and checksum and filled the preset fields. PASSIVE; attach and
// detach only.
#pragma once

#include <cstdint>

#include "hal/kel_hal.h"

constexpr uint32_t KH_LEGACY_MODES = 3;        // 0 11a, 1 11b, 2 11g
constexpr uint32_t KH_LEGACY_A_PIERS = 10;
constexpr uint32_t KH_LEGACY_G_PIERS = 3;      // 11b and 11g header piers
constexpr uint32_t KH_LEGACY_PCDACS = 11;
constexpr uint32_t KH_LEGACY_ANT_CTL = 11;
constexpr uint32_t KH_LEGACY_CTLS = 32;
constexpr uint32_t KH_LEGACY_CTL_EDGES = 8;
constexpr uint32_t KH_LEGACY_V5003_PAIRS = 5;
constexpr uint32_t KH_LEGACY_TARGETS_A = 8;
constexpr uint32_t KH_LEGACY_TARGETS_B = 2;
constexpr uint32_t KH_LEGACY_TARGETS_G = 3;
constexpr uint32_t KH_LEGACY_GAINS = 4;        // power-detector gains (xpdMask bits)
constexpr uint32_t KH_LEGACY_7130_PIERS_A = 10;
constexpr uint32_t KH_LEGACY_7130_PIERS_G = 4;
constexpr uint32_t KH_LEGACY_7130_POINTS = 5;

/* power_layout */
constexpr uint16_t KH_LEGACY_LAYOUT_BASIC = 0;
constexpr uint16_t KH_LEGACY_LAYOUT_7120 = 1;
constexpr uint16_t KH_LEGACY_LAYOUT_7130 = 2;

/* One pier of the basic layout. */
struct kel_hal_legacy_pier {
    uint16_t channel;                        // MHz
    uint16_t pcdac_min;
    uint16_t pcdac_max;
    uint16_t pcdac_count;                    // preset by the family (11); powers scaled for this many
    uint16_t pcdac[KH_LEGACY_PCDACS];
    int16_t power[KH_LEGACY_PCDACS];         // x 50 for the first pcdac_count
};

/* One target-power entry: the channel and four powers. */
struct kel_hal_legacy_target {
    int16_t channel;                         // MHz
    int16_t power[4];
};

struct kel_hal_legacy_target_list {
    uint16_t count;                          // non-empty entries, stored first
    kel_hal_legacy_target entry[KH_LEGACY_TARGETS_A];
};

struct kel_hal_legacy_ctl_edge {
    uint16_t channel;                        // MHz, 0 unused
    uint16_t power;
    uint16_t flag;
};

/* 7120 layout: one gain set of an expanded pier. */
struct kel_hal_legacy_gain_set {
    uint16_t gain_index;
    uint16_t points;
    uint16_t pcdac[4];
    int16_t power[4];
};
struct kel_hal_legacy_expn_pier {
    uint16_t channel;
    int16_t max_power;
    kel_hal_legacy_gain_set set[4];          // sets 0 and 3 start with 4 and 3 points
};
/* A mode's expanded table: one allocated block, the channel list followed by
   the pier records. */
struct kel_hal_legacy_expn_power {
    uint16_t* channels;
    uint32_t pier_count;
    kel_hal_legacy_expn_pier* piers;
};

/* 7130 layout: a pier's points per power-detector gain. */
struct kel_hal_legacy_vpd_gain {
    uint16_t points;                         // 0 for a gain the mask leaves out
    uint16_t vpd[KH_LEGACY_7130_POINTS];
    int16_t power[KH_LEGACY_7130_POINTS];    // quarter dB
};
struct kel_hal_legacy_vpd_pier {
    uint16_t channel;
    kel_hal_legacy_vpd_gain gain[KH_LEGACY_GAINS];
};
struct kel_hal_legacy_vpd_mode {
    uint16_t pier_count;
    kel_hal_legacy_vpd_pier pier[KH_LEGACY_7130_PIERS_A];
};

/* The parsed image, in the record's order; per-mode arrays [0 11a, 1 11b, 2 11g]. */
struct kel_hal_legacy_eeprom {
    uint16_t version;                        // set by the family before parsing
    uint16_t turbo5_disable;
    uint16_t turbo2_disable;
    uint16_t rfkill_present;
    uint16_t header_code;
    uint16_t header_value;
    uint16_t g_spec_lo7;
    uint16_t a_ext_6bit;
    uint16_t g_spec_hi6;
    uint16_t mode_11a_enable;
    uint16_t regdomain;
    uint16_t mode_11b_enable;
    uint16_t mode_11g_enable;
    uint8_t word1_high;
    uint8_t word1_low;
    uint8_t g_split_byte;
    uint8_t tp_flag;
    uint16_t target_power_offset;
    uint16_t a_status_b13;
    uint16_t g_status_b13;
    uint16_t g_spec5_byte;
    uint16_t g_split_hi5;
    uint16_t power_layout;                   // KH_LEGACY_LAYOUT_*
    uint16_t layout_value;
    uint16_t blk_hi7[KH_LEGACY_MODES];
    uint16_t blk_mid6[KH_LEGACY_MODES];
    uint16_t pair1_hi[KH_LEGACY_MODES];
    uint16_t pair1_lo[KH_LEGACY_MODES];
    uint16_t pair2_hi[KH_LEGACY_MODES];
    uint16_t pair2_lo[KH_LEGACY_MODES];
    uint8_t blk_byte[KH_LEGACY_MODES];
    uint8_t pair3_hi[KH_LEGACY_MODES];
    int16_t pair3_lo[KH_LEGACY_MODES];
    uint16_t status_hi8[KH_LEGACY_MODES];
    uint16_t xpdMask[KH_LEGACY_MODES];       // calibrated power-detector gains
    uint16_t status_bit0[KH_LEGACY_MODES];
    uint16_t ant_ctl[KH_LEGACY_MODES][KH_LEGACY_ANT_CTL];
    uint16_t ext_7bit[KH_LEGACY_MODES];
    uint16_t split_6bit[KH_LEGACY_MODES];
    uint16_t spec_6bit[KH_LEGACY_MODES];
    uint32_t layout_b13;
    uint32_t layout_b12;
    uint16_t data_offset;                    // start of the 7130-layout power data
    uint16_t a_v5_7bit, g_v5_7bit;
    uint16_t a_v5_split, g_v5_split;
    uint8_t a_v5_byte1, g_v5_byte1, a_v5_byte2, g_v5_byte2;
    uint16_t a_v5_6bit, g_v5_6bit;
    uint16_t a_blk5_3bit[5];
    uint16_t a_blk5_hi3, a_blk5_mid3, a_blk5_lo3;
    uint16_t b_blk5_hi3, b_blk5_lo3, g_blk5_hi3, g_blk5_lo3;
    uint16_t b_ext_lo3, g_ext_lo3, b_ext_hi3, g_ext_hi3;
    uint16_t ctl_count;
    uint16_t ctl_codes[KH_LEGACY_CTLS];
    uint16_t a_split_b8_13, g_spec4_b5_10, a_split_b3_7, g_spec4_b0_4;
    uint16_t g_piers[KH_LEGACY_G_PIERS];     // MHz
    uint16_t b_piers[KH_LEGACY_G_PIERS];     // MHz
    uint16_t constants[4];                   // 0, 1, 1, 4
    uint16_t a_piers[KH_LEGACY_A_PIERS];     // MHz
    uint16_t a_pier_count;                   // set to 10 by the family
    kel_hal_legacy_pier raw_a[KH_LEGACY_A_PIERS];  // basic layout
    kel_hal_legacy_pier raw_b[KH_LEGACY_G_PIERS];
    kel_hal_legacy_pier raw_g[KH_LEGACY_G_PIERS];
    uint16_t g2_pier_count;                  // set to 3 by the family
    kel_hal_legacy_target_list target_power[KH_LEGACY_MODES];
    kel_hal_legacy_ctl_edge ctl_edges[KH_LEGACY_CTLS][KH_LEGACY_CTL_EDGES];
    uint16_t v5003_pairs[KH_LEGACY_V5003_PAIRS][2];
    kel_hal_legacy_expn_power expn_power[KH_LEGACY_MODES];  // 7120 layout; owned, freed by detach
    kel_hal_legacy_vpd_mode vpd[KH_LEGACY_MODES];           // 7130 layout
};

/* Reads the rest of the image into record (version and the family's presets
   already set): header, 11a piers, raw power, target powers, CTL band edges,
   stopping at the first failure. 1 on success, 0 on failure; detach releases
   what a failed attach allocated. */
uint32_t kel_hal_legacy_eeprom_attach(kel_hal* kh, kel_hal_legacy_eeprom* record);
/* Frees the 7120 layout's expanded tables (versions from 0x4000 with layout
   1) and clears their pointers. */
void kel_hal_legacy_eeprom_detach(kel_hal* kh, kel_hal_legacy_eeprom* record);
void kel_hal_legacy_free_expn_power(kel_hal* kh, kel_hal_legacy_eeprom* record);

/* The image's frequency bins: 255 stays 255. */
uint16_t kel_hal_legacy_fbin_5ghz(uint16_t bin, uint16_t version);
uint16_t kel_hal_legacy_fbin_2ghz(uint16_t bin, uint16_t version);
