// The kr7300 family's rate tables, one per wireless-mode group. Built from
// the 802.11 rate sets:
// - OFDM rate codes are the 4-bit RATE field of the OFDM SIGNAL symbol with
//   R1 as bit 0 (6 Mbit/s = 0x0B ... 54 Mbit/s = 0x0C); half-, quarter-rate
//   and turbo entries keep the code of the full-rate rate they scale.
// - CCK codes count down from 0x1B (1 Mbit/s) to 0x18 (11 Mbit/s); the
//   short-preamble variant adds 0x04 (1 Mbit/s has none).
// - HT entries carry code 0x80 + MCS and their HT20 long-guard rate; the
//   device layer asks for 40 MHz and the short guard interval per frame.
// - 802.11 rate bytes are in 500 kbit/s units with bit 7 on the mandatory
//   rates; turbo entries, whose rates do not fit the byte, keep the byte of
//   the rate they double; HT entries hold the MCS number.
// - The control (acknowledgement) rate is the fastest mandatory rate of the
//   table not faster than the entry.
#include "hal/kr7300/kr7300_rates.h"

#define CCK(kbps, code, sp, dot11, ctl) {KR7300_RATE_LEGACY, KH_PHY_CCK, kbps, code, sp, dot11, ctl, 0, 0}
#define OFDM(kbps, code, dot11, ctl) {KR7300_RATE_LEGACY, KH_PHY_OFDM, kbps, code, 0, dot11, ctl, 0, 0}
#define TURBO(kbps, code, dot11, ctl) {KR7300_RATE_LEGACY, KH_PHY_TURBO, kbps, code, 0, dot11, ctl, 0, 0}
#define HT(kbps, mcs, ctl) \
    {KR7300_RATE_HT20 | KR7300_RATE_HT40, KH_PHY_HT, kbps, 0x80 + (mcs), 0, mcs, ctl, 0, 0}

/* The eight OFDM rates from table index base; mandatory 6, 12, 24 Mbit/s. */
#define OFDM_SET(base)                                                                                  \
    OFDM(6000, 0x0B, 0x8C, (base) + 0), OFDM(9000, 0x0F, 0x12, (base) + 0),                             \
        OFDM(12000, 0x0A, 0x98, (base) + 2), OFDM(18000, 0x0E, 0x24, (base) + 2),                       \
        OFDM(24000, 0x09, 0xB0, (base) + 4), OFDM(36000, 0x0D, 0x48, (base) + 4),                       \
        OFDM(48000, 0x08, 0x60, (base) + 4), OFDM(54000, 0x0C, 0x6C, (base) + 4)

/* The four CCK rates at indices 0-3, all mandatory. */
#define CCK_SET                                                                                          \
    CCK(1000, 0x1B, 0x00, 0x82, 0), CCK(2000, 0x1A, 0x04, 0x84, 1), CCK(5500, 0x19, 0x04, 0x8B, 2),     \
        CCK(11000, 0x18, 0x04, 0x96, 3)

/* MCS 0-23 with the OFDM set starting at base: acknowledged at 6, 12 or 24 Mbit/s. */
#define HT_SET(base)                                                                                    \
    HT(6500, 0, (base) + 0), HT(13000, 1, (base) + 2), HT(19500, 2, (base) + 2), HT(26000, 3, (base) + 4), \
        HT(39000, 4, (base) + 4), HT(52000, 5, (base) + 4), HT(58500, 6, (base) + 4),                   \
        HT(65000, 7, (base) + 4), HT(13000, 8, (base) + 2), HT(26000, 9, (base) + 4),                   \
        HT(39000, 10, (base) + 4), HT(52000, 11, (base) + 4), HT(78000, 12, (base) + 4),                \
        HT(104000, 13, (base) + 4), HT(117000, 14, (base) + 4), HT(130000, 15, (base) + 4),             \
        HT(19500, 16, (base) + 2), HT(39000, 17, (base) + 4), HT(58500, 18, (base) + 4),                \
        HT(78000, 19, (base) + 4), HT(117000, 20, (base) + 4), HT(156000, 21, (base) + 4),              \
        HT(175500, 22, (base) + 4), HT(195000, 23, (base) + 4)

const kel_hal_rate_table kr7300_rates_11a = {
    .rate_count = 8,
    .rate_code_to_index = {},
    .info = {OFDM_SET(0)},
};

const kel_hal_rate_table kr7300_rates_mode100 = {
    .rate_count = 8,
    .rate_code_to_index = {},
    .info = {OFDM_SET(0)},
};

const kel_hal_rate_table kr7300_rates_half = {
    .rate_count = 8,
    .rate_code_to_index = {},
    .info = {OFDM(3000, 0x0B, 0x86, 0), OFDM(4500, 0x0F, 0x09, 0), OFDM(6000, 0x0A, 0x8C, 2),
             OFDM(9000, 0x0E, 0x12, 2), OFDM(12000, 0x09, 0x98, 4), OFDM(18000, 0x0D, 0x24, 4),
             OFDM(24000, 0x08, 0x30, 4), OFDM(27000, 0x0C, 0x36, 4)},
};

const kel_hal_rate_table kr7300_rates_quarter = {
    .rate_count = 8,
    .rate_code_to_index = {},
    .info = {OFDM(1500, 0x0B, 0x83, 0), OFDM(2250, 0x0F, 0x04, 0), OFDM(3000, 0x0A, 0x86, 2),
             OFDM(4500, 0x0E, 0x09, 2), OFDM(6000, 0x09, 0x8C, 4), OFDM(9000, 0x0D, 0x12, 4),
             OFDM(12000, 0x08, 0x18, 4), OFDM(13500, 0x0C, 0x1B, 4)},
};

const kel_hal_rate_table kr7300_rates_turbo = {
    .rate_count = 8,
    .rate_code_to_index = {},
    .info = {TURBO(12000, 0x0B, 0x8C, 0), TURBO(18000, 0x0F, 0x12, 0), TURBO(24000, 0x0A, 0x98, 2),
             TURBO(36000, 0x0E, 0x24, 2), TURBO(48000, 0x09, 0xB0, 4), TURBO(72000, 0x0D, 0x48, 4),
             TURBO(96000, 0x08, 0x60, 4), TURBO(108000, 0x0C, 0x6C, 4)},
};

const kel_hal_rate_table kr7300_rates_11b = {
    .rate_count = 4,
    .rate_code_to_index = {},
    .info = {CCK_SET},
};

/* 11g: the OFDM rates follow the CCK ones and are not mandatory in the
   802.11 byte; their acknowledgements use the OFDM mandatory rates. */
const kel_hal_rate_table kr7300_rates_11g = {
    .rate_count = 12,
    .rate_code_to_index = {},
    .info = {CCK_SET, OFDM(6000, 0x0B, 0x0C, 4), OFDM(9000, 0x0F, 0x12, 4), OFDM(12000, 0x0A, 0x18, 6),
             OFDM(18000, 0x0E, 0x24, 6), OFDM(24000, 0x09, 0x30, 8), OFDM(36000, 0x0D, 0x48, 8),
             OFDM(48000, 0x08, 0x60, 8), OFDM(54000, 0x0C, 0x6C, 8)},
};

const kel_hal_rate_table kr7300_rates_11ng = {
    .rate_count = 36,
    .rate_code_to_index = {},
    .info = {CCK_SET, OFDM(6000, 0x0B, 0x0C, 4), OFDM(9000, 0x0F, 0x12, 4), OFDM(12000, 0x0A, 0x18, 6),
             OFDM(18000, 0x0E, 0x24, 6), OFDM(24000, 0x09, 0x30, 8), OFDM(36000, 0x0D, 0x48, 8),
             OFDM(48000, 0x08, 0x60, 8), OFDM(54000, 0x0C, 0x6C, 8), HT_SET(4)},
};

const kel_hal_rate_table kr7300_rates_11na = {
    .rate_count = 32,
    .rate_code_to_index = {},
    .info = {OFDM_SET(0), HT_SET(0)},
};
