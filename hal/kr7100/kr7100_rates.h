// The kr7100 family's rate tables (constant; each handle completes its own
// copy) and the wireless mode each serves.
#pragma once

#include "hal/kel_hal_txtime.h"

enum kr7100_rate_table_id : uint32_t {
    KR7100_RT_11A,
    KR7100_RT_HALF,
    KR7100_RT_QUARTER,
    KR7100_RT_TURBO,
    KR7100_RT_11B,
    KR7100_RT_11G,
    KR7100_RT_108G,
    KR7100_RT_MODE100,
    KR7100_RT_COUNT
};

/* Wireless-mode bits of the half- and quarter-rate 11a tables and the
   further 5 GHz table. */
constexpr uint32_t KR7100_MODE_0100 = 0x100;
constexpr uint32_t KR7100_MODE_11A_HALF = 0x200;
constexpr uint32_t KR7100_MODE_11A_QUARTER = 0x400;

extern const kel_hal_rate_table kr7100_rates_11a;
extern const kel_hal_rate_table kr7100_rates_half;
extern const kel_hal_rate_table kr7100_rates_quarter;
extern const kel_hal_rate_table kr7100_rates_turbo;
extern const kel_hal_rate_table kr7100_rates_11b;
extern const kel_hal_rate_table kr7100_rates_11g;
extern const kel_hal_rate_table kr7100_rates_108g;
extern const kel_hal_rate_table kr7100_rates_mode100;
