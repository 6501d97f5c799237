// kr7300 rate tables by wireless mode, the per-rate transmit power lookup
// and the baseband's PHY FLC power threshold.
#pragma once

#include <cstdint>

#include "hal/kel_hal_txtime.h"
#include "hal/kr7300/kr7300_state.h"

/* The family's nine rate tables (kr7300_rate_tables.cpp), shared and
   constant: each adapter hands out its own set-up copy (kh_rate_tables). */
extern const kel_hal_rate_table kr7300_rates_11a;
extern const kel_hal_rate_table kr7300_rates_turbo;      // turbo and 108g
extern const kel_hal_rate_table kr7300_rates_11b;
extern const kel_hal_rate_table kr7300_rates_11g;
extern const kel_hal_rate_table kr7300_rates_mode100;    // wireless mode 0x100
extern const kel_hal_rate_table kr7300_rates_half;       // half-rate 11a
extern const kel_hal_rate_table kr7300_rates_quarter;    // quarter-rate 11a
extern const kel_hal_rate_table kr7300_rates_11ng;       // 2 GHz 802.11n, HT20 and HT40
extern const kel_hal_rate_table kr7300_rates_11na;       // 5 GHz 802.11n, HT20 and HT40

/* Index of a table's copy in kh_rate_tables. */
enum kr7300_rate_table_id : uint32_t {
    KR7300_RT_11A,
    KR7300_RT_TURBO,
    KR7300_RT_11B,
    KR7300_RT_11G,
    KR7300_RT_MODE100,
    KR7300_RT_HALF,
    KR7300_RT_QUARTER,
    KR7300_RT_11NG,
    KR7300_RT_11NA,
    KR7300_RT_COUNT,
};
static_assert(KR7300_RT_COUNT == KR7300_RATE_TABLES, "one copy per table");

/* Validity bits of the entries' flag byte. */
constexpr uint8_t KR7300_RATE_LEGACY = 0x1;   // usable without HT
constexpr uint8_t KR7300_RATE_HT20 = 0x2;
constexpr uint8_t KR7300_RATE_HT40 = 0x4;

constexpr uint32_t KR7300_MODE_0100 = 0x100;
constexpr uint32_t KH_MODE_11A_HALF = 0x200;
constexpr uint32_t KH_MODE_11A_QUARTER = 0x400;

/* Slot 0: this adapter's set-up copy of the mode's table, or null (an
   unknown mode prints; the half- and quarter-rate modes without their
   capability do not). The adapter owns it. */
kel_hal_rate_table* kr7300_get_rate_table(kel_hal* kh, uint32_t mode);

/* Target power (half dB) of a rate index for the chains of chain_mask:
   1 for 1, 2 for 3 and 5, 3 otherwise. 0 for a rate index past the table. */
uint16_t kr7300_get_rate_txpower(kel_hal* kh, uint32_t mode, uint8_t rate_index, uint8_t chain_mask);

/* Bits 0-2 of 0xA2D0 := value. */
void kr7300_set_phy_flc_pwr_thresh(kel_hal* kh, uint32_t value);
/* Slot 241: MAC 0x2C0 only, a threshold of 1 becomes 2. */
void kr7300_set_high_phy_flc_pwr_thresh(kel_hal* kh);

constexpr uint32_t KR_PHY_FLC_PWR_THRESH = 0xA2D0;
