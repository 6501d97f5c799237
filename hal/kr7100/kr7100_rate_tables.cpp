// The kr7100 family's rate tables, one per wireless mode. Built from the
// 802.11 rate sets with the legacy rate codes the later families use too:
// - OFDM rate codes are the 4-bit RATE field of the OFDM SIGNAL symbol
//   (6 Mbit/s = 0x0B ... 54 Mbit/s = 0x0C); half-, quarter-rate and turbo
//   entries keep the code of the full-rate rate they scale.
// - CCK codes count down from 0x1B (1 Mbit/s) to 0x18 (11 Mbit/s); the
//   short-preamble variant adds 0x04 (1 Mbit/s has none).
// - 802.11 rate bytes are in 500 kbit/s units with bit 7 on the mandatory
//   rates; turbo entries keep the byte of the rate they double.
// - The control (acknowledgement) rate is the fastest mandatory rate of the
//   table not faster than the entry; in 11g an OFDM frame is acknowledged at
//   6, 12 or 24 Mbit/s, as the later families do.
#include "hal/kr7100/kr7100_rates.h"

#define CCK(kbps, code, sp, dot11, ctl) {1, KH_PHY_CCK, kbps, code, sp, dot11, ctl, 0, 0}
#define OFDM(kbps, code, dot11, ctl) {1, KH_PHY_OFDM, kbps, code, 0, dot11, ctl, 0, 0}
#define TURBO(kbps, code, dot11, ctl) {1, KH_PHY_TURBO, kbps, code, 0, dot11, ctl, 0, 0}

#define OFDM_SET(base)                                                                                  \
    OFDM(6000, 0x0B, 0x8C, (base) + 0), OFDM(9000, 0x0F, 0x12, (base) + 0),                             \
        OFDM(12000, 0x0A, 0x98, (base) + 2), OFDM(18000, 0x0E, 0x24, (base) + 2),                       \
        OFDM(24000, 0x09, 0xB0, (base) + 4), OFDM(36000, 0x0D, 0x48, (base) + 4),                       \
        OFDM(48000, 0x08, 0x60, (base) + 4), OFDM(54000, 0x0C, 0x6C, (base) + 4)

#define CCK_SET                                                                                          \
    CCK(1000, 0x1B, 0x00, 0x82, 0), CCK(2000, 0x1A, 0x04, 0x84, 1), CCK(5500, 0x19, 0x04, 0x8B, 2),     \
        CCK(11000, 0x18, 0x04, 0x96, 3)

#define TURBO_SET                                                                                        \
    TURBO(12000, 0x0B, 0x8C, 0), TURBO(18000, 0x0F, 0x12, 0), TURBO(24000, 0x0A, 0x98, 2),              \
        TURBO(36000, 0x0E, 0x24, 2), TURBO(48000, 0x09, 0xB0, 4), TURBO(72000, 0x0D, 0x48, 4),          \
        TURBO(96000, 0x08, 0x60, 4), TURBO(108000, 0x0C, 0x6C, 4)

const kel_hal_rate_table kr7100_rates_11a = {.rate_count = 8, .rate_code_to_index = {}, .info = {OFDM_SET(0)}};

const kel_hal_rate_table kr7100_rates_half = {
    .rate_count = 8,
    .rate_code_to_index = {},
    .info = {OFDM(3000, 0x0B, 0x86, 0), OFDM(4500, 0x0F, 0x09, 0), OFDM(6000, 0x0A, 0x8C, 2),
             OFDM(9000, 0x0E, 0x12, 2), OFDM(12000, 0x09, 0x98, 4), OFDM(18000, 0x0D, 0x24, 4),
             OFDM(24000, 0x08, 0x30, 4), OFDM(27000, 0x0C, 0x36, 4)},
};

const kel_hal_rate_table kr7100_rates_quarter = {
    .rate_count = 8,
    .rate_code_to_index = {},
    .info = {OFDM(1500, 0x0B, 0x83, 0), OFDM(2250, 0x0F, 0x04, 0), OFDM(3000, 0x0A, 0x86, 2),
             OFDM(4500, 0x0E, 0x09, 2), OFDM(6000, 0x09, 0x8C, 4), OFDM(9000, 0x0D, 0x12, 4),
             OFDM(12000, 0x08, 0x18, 4), OFDM(13500, 0x0C, 0x1B, 4)},
};

const kel_hal_rate_table kr7100_rates_turbo = {.rate_count = 8, .rate_code_to_index = {}, .info = {TURBO_SET}};

const kel_hal_rate_table kr7100_rates_11b = {.rate_count = 4, .rate_code_to_index = {}, .info = {CCK_SET}};

const kel_hal_rate_table kr7100_rates_11g = {
    .rate_count = 12,
    .rate_code_to_index = {},
    .info = {CCK_SET, OFDM(6000, 0x0B, 0x0C, 4), OFDM(9000, 0x0F, 0x12, 4), OFDM(12000, 0x0A, 0x18, 6),
             OFDM(18000, 0x0E, 0x24, 6), OFDM(24000, 0x09, 0x30, 8), OFDM(36000, 0x0D, 0x48, 8),
             OFDM(48000, 0x08, 0x60, 8), OFDM(54000, 0x0C, 0x6C, 8)},
};

const kel_hal_rate_table kr7100_rates_108g = {.rate_count = 8, .rate_code_to_index = {}, .info = {TURBO_SET}};

const kel_hal_rate_table kr7100_rates_mode100 = {.rate_count = 8, .rate_code_to_index = {}, .info = {OFDM_SET(0)}};
