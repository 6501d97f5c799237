// kr7300 rate tables by mode, per-rate power and the PHY FLC threshold.
#include "hal/kr7300/kr7300_rates.h"

#include "hal/kel_hal_reg.h"

namespace {

/* Wireless mode -> table; a capability bit of flag word 1 the mode needs. */
struct mode_table {
    uint32_t mode;
    kr7300_rate_table_id id;
    const kel_hal_rate_table* fixed;
    // Zero means the mode needs no capability; otherwise the mask is tested against hc_word1
    // before the table is handed out.
    uint32_t needs_word1;
};

// Rows that share an id must name the same fixed table, because they share one copy and only the
// first request fills it.
const mode_table kr7300_mode_tables[] = {
    {KH_MODE_11A, KR7300_RT_11A, &kr7300_rates_11a, 0},
    {KH_MODE_TURBO, KR7300_RT_TURBO, &kr7300_rates_turbo, 0},
    {KH_MODE_108G, KR7300_RT_TURBO, &kr7300_rates_turbo, 0},
    {KH_MODE_11B, KR7300_RT_11B, &kr7300_rates_11b, 0},
    {KH_MODE_11G, KR7300_RT_11G, &kr7300_rates_11g, 0},
    {KR7300_MODE_0100, KR7300_RT_MODE100, &kr7300_rates_mode100, 0},
    {KH_MODE_11A_HALF, KR7300_RT_HALF, &kr7300_rates_half, 1u << 20},
    {KH_MODE_11A_QUARTER, KR7300_RT_QUARTER, &kr7300_rates_quarter, 1u << 21},
    {KH_MODE_11NG_HT20, KR7300_RT_11NG, &kr7300_rates_11ng, 0},
    {KH_MODE_11NG_HT40PLUS, KR7300_RT_11NG, &kr7300_rates_11ng, 0},
    {KH_MODE_11NG_HT40MINUS, KR7300_RT_11NG, &kr7300_rates_11ng, 0},
    {KH_MODE_11NA_HT20, KR7300_RT_11NA, &kr7300_rates_11na, 0},
    {KH_MODE_11NA_HT40PLUS, KR7300_RT_11NA, &kr7300_rates_11na, 0},
    {KH_MODE_11NA_HT40MINUS, KR7300_RT_11NA, &kr7300_rates_11na, 0},
};

}  // namespace

kel_hal_rate_table* kr7300_get_rate_table(kel_hal* kh, uint32_t mode)
{
    for (const mode_table& m : kr7300_mode_tables) {
        if (m.mode != mode)
            continue;
        if (m.needs_word1 && !(kh->kh_caps.hc_word1 & m.needs_word1))
            return nullptr;
        // The adapter's own copy: its acknowledgement durations follow the
        // channel of this adapter, not of whichever adapter asked first.
        kel_hal_rate_table* rt = &kr7300_from_hal(kh)->kh_rate_tables[m.id];
        // A zero count marks a copy not filled yet, so the constant table is copied in once and
        // later calls reuse it.
        if (rt->rate_count == 0)
            *rt = *m.fixed;
        // This runs on each request, not only the first, since the channel may have changed since
        // the last one.
        kel_hal_setup_rate_table(kh, rt);
        return rt;
    }
    kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid mode 0x%x\n", __func__, mode);
    return nullptr;
}

uint16_t kr7300_get_rate_txpower(kel_hal* kh, uint32_t, uint8_t rate_index, uint8_t chain_mask)
{
    if (rate_index >= KR7300_RATE_POWER_RATES)
        return 0;
    uint32_t chains;
    // Whole masks are matched, bits are not counted: 5 gives 2 chains and reads column 1, while 7
    // takes the default and reads column 2.
    switch (chain_mask) {
    case 1:
        chains = 1;
        break;
    case 3:
    case 5:
        chains = 2;
        break;
    default:
        chains = 3;
        break;
    }
    return kr7300_from_hal(kh)->kh_rate_txpower[rate_index][chains - 1];
}

void kr7300_set_phy_flc_pwr_thresh(kel_hal* kh, uint32_t value)
{
    // Only the low three bits change: 0x79 with value 2 becomes 0x78 | 2 = 0x7A.
    KH_REG_WRITE(kh, KR_PHY_FLC_PWR_THRESH, (KH_REG_READ(kh, KR_PHY_FLC_PWR_THRESH) & ~7u) | (value & 7));
}

void kr7300_set_high_phy_flc_pwr_thresh(kel_hal* kh)
{
    if (!kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        return;
    // Thresholds other than 1 are kept, so a repeated call changes nothing more.
    if ((KH_REG_READ(kh, KR_PHY_FLC_PWR_THRESH) & 7) == 1)
        kr7300_set_phy_flc_pwr_thresh(kh, 2);
}
