// The kr7200 family's rate tables, one per wireless-mode group, from the
// 802.11 rate sets in the family's rate-index layout (kr7200_rates.h):
// - OFDM codes are the 4-bit RATE field of the OFDM SIGNAL symbol with R1 as
//   bit 0 (6 Mbit/s = 0x0B ... 54 Mbit/s = 0x0C); turbo entries keep the
//   code of the rate they double.
// - CCK codes count down from 0x1B (1 Mbit/s) to 0x18 (11 Mbit/s); the
//   short-preamble variant adds 0x04 (1 Mbit/s has none).
// - HT entries carry code 0x80 + MCS (MCS 0-15, the family's two streams)
//   and their HT20 long-guard rate.
// - 802.11 rate bytes are in 500 kbit/s units with bit 7 on the mandatory
//   rates; HT entries hold the MCS number.
// - The control (acknowledgement) rate is the fastest mandatory rate of the
//   table not faster than the entry.
// Constant here; each adapter works on its own copy (kh_rate_tables).
#include "hal/kr7200/kr7200_rate_tables.h"

namespace {

constexpr uint8_t VALID = 1;

}  // namespace

#define CCK(kbps, code, sp, dot11, ctl) {VALID, KH_PHY_CCK, kbps, code, sp, dot11, ctl, 0, 0}
#define OFDM(kbps, code, dot11, ctl) {VALID, KH_PHY_OFDM, kbps, code, 0, dot11, ctl, 0, 0}
#define TURBO(kbps, code, dot11, ctl) {VALID, KH_PHY_TURBO, kbps, code, 0, dot11, ctl, 0, 0}
#define HT(kbps, mcs, ctl) {VALID, KH_PHY_HT, kbps, 0x80 + (mcs), 0, mcs, ctl, 0, 0}

#define OFDM_SET(base)                                                                                  \
    OFDM(6000, 0x0B, 0x8C, (base) + 0), OFDM(9000, 0x0F, 0x12, (base) + 0),                             \
        OFDM(12000, 0x0A, 0x98, (base) + 2), OFDM(18000, 0x0E, 0x24, (base) + 2),                       \
        OFDM(24000, 0x09, 0xB0, (base) + 4), OFDM(36000, 0x0D, 0x48, (base) + 4),                       \
        OFDM(48000, 0x08, 0x60, (base) + 4), OFDM(54000, 0x0C, 0x6C, (base) + 4)

/* OFDM after the CCK rates: not mandatory in the 802.11 byte, acknowledged
   at the OFDM mandatory rates. */
#define OFDM_SET_G                                                                                       \
    OFDM(6000, 0x0B, 0x0C, 4), OFDM(9000, 0x0F, 0x12, 4), OFDM(12000, 0x0A, 0x18, 6),                   \
        OFDM(18000, 0x0E, 0x24, 6), OFDM(24000, 0x09, 0x30, 8), OFDM(36000, 0x0D, 0x48, 8),             \
        OFDM(48000, 0x08, 0x60, 8), OFDM(54000, 0x0C, 0x6C, 8)

#define CCK_SET                                                                                          \
    CCK(1000, 0x1B, 0x00, 0x82, 0), CCK(2000, 0x1A, 0x04, 0x84, 1), CCK(5500, 0x19, 0x04, 0x8B, 2),     \
        CCK(11000, 0x18, 0x04, 0x96, 3)

/* MCS 0-15 with the OFDM set from base: acknowledged at 6, 12 or 24 Mbit/s. */
#define HT_SET(base)                                                                                     \
    HT(6500, 0, (base) + 0), HT(13000, 1, (base) + 2), HT(19500, 2, (base) + 2), HT(26000, 3, (base) + 4), \
        HT(39000, 4, (base) + 4), HT(52000, 5, (base) + 4), HT(58500, 6, (base) + 4),                    \
        HT(65000, 7, (base) + 4), HT(13000, 8, (base) + 2), HT(26000, 9, (base) + 4),                    \
        HT(39000, 10, (base) + 4), HT(52000, 11, (base) + 4), HT(78000, 12, (base) + 4),                 \
        HT(104000, 13, (base) + 4), HT(117000, 14, (base) + 4), HT(130000, 15, (base) + 4)

const kel_hal_rate_table kr7200_rates_11a = {.rate_count = 8, .rate_code_to_index = {}, .info = {OFDM_SET(0)}};

const kel_hal_rate_table kr7200_rates_turbo = {
    .rate_count = 8,
    .rate_code_to_index = {},
    .info = {TURBO(12000, 0x0B, 0x8C, 0), TURBO(18000, 0x0F, 0x12, 0), TURBO(24000, 0x0A, 0x98, 2),
             TURBO(36000, 0x0E, 0x24, 2), TURBO(48000, 0x09, 0xB0, 4), TURBO(72000, 0x0D, 0x48, 4),
             TURBO(96000, 0x08, 0x60, 4), TURBO(108000, 0x0C, 0x6C, 4)},
};

const kel_hal_rate_table kr7200_rates_11b = {.rate_count = 4, .rate_code_to_index = {}, .info = {CCK_SET}};

const kel_hal_rate_table kr7200_rates_11g = {
    .rate_count = 12, .rate_code_to_index = {}, .info = {CCK_SET, OFDM_SET_G}};

/* Mode 0x100: the OFDM rates of 11a. */
const kel_hal_rate_table kr7200_rates_mode100 = {
    .rate_count = 8, .rate_code_to_index = {}, .info = {OFDM_SET(0)}};

const kel_hal_rate_table kr7200_rates_11ng = {
    .rate_count = 28, .rate_code_to_index = {}, .info = {CCK_SET, OFDM_SET_G, HT_SET(4)}};

const kel_hal_rate_table kr7200_rates_11na = {
    .rate_count = 24, .rate_code_to_index = {}, .info = {OFDM_SET(0), HT_SET(0)}};
