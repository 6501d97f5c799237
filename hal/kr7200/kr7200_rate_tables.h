// The kr7200 family's constant rate tables (kr7200_rate_tables.cpp).
#pragma once

#include "hal/kel_hal_txtime.h"

extern const kel_hal_rate_table kr7200_rates_11a;
extern const kel_hal_rate_table kr7200_rates_turbo;    // turbo and 108g
extern const kel_hal_rate_table kr7200_rates_11b;
extern const kel_hal_rate_table kr7200_rates_11g;
extern const kel_hal_rate_table kr7200_rates_mode100;
extern const kel_hal_rate_table kr7200_rates_11ng;     // 11ng HT20, HT40+ and HT40-
extern const kel_hal_rate_table kr7200_rates_11na;     // 11na HT20, HT40+ and HT40-
