// kr7300 rate tables by mode, per-rate power and the PHY FLC threshold.
#include "hal/kr7300/kr7300_rates.h"

#include "hal/kel_hal_reg.h"

kel_hal_rate_table* kr7300_get_rate_table(kel_hal* kh, uint32_t mode)
{
    kel_hal_rate_table* rt;
    switch (mode) {
    case KH_MODE_11A:
        rt = &kr7300_rates_11a;
        break;
    case KH_MODE_TURBO:
    case KH_MODE_108G:
        rt = &kr7300_rates_turbo;
        break;
    case KH_MODE_11B:
        rt = &kr7300_rates_11b;
        break;
    case KH_MODE_11G:
        rt = &kr7300_rates_11g;
        break;
    case KR7300_MODE_0100:
        rt = &kr7300_rates_mode100;
        break;
    case KH_MODE_11A_HALF:
        if (!(kh->kh_caps.hc_word1 & (1u << 20)))
            return nullptr;
        rt = &kr7300_rates_half;
        break;
    case KH_MODE_11A_QUARTER:
        if (!(kh->kh_caps.hc_word1 & (1u << 21)))
            return nullptr;
        rt = &kr7300_rates_quarter;
        break;
    case KH_MODE_11NG_HT20:
    case KH_MODE_11NG_HT40PLUS:
    case KH_MODE_11NG_HT40MINUS:
        rt = &kr7300_rates_11ng;
        break;
    case KH_MODE_11NA_HT20:
    case KH_MODE_11NA_HT40PLUS:
    case KH_MODE_11NA_HT40MINUS:
        rt = &kr7300_rates_11na;
        break;
    default:
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid mode 0x%x\n", __func__, mode);
        return nullptr;
    }
    kel_hal_setup_rate_table(kh, rt);
    return rt;
}

uint16_t kr7300_get_rate_txpower(kel_hal* kh, uint32_t, uint8_t rate_index, uint8_t chain_mask)
{
    if (rate_index >= KR7300_RATE_POWER_RATES)
        return 0;
    uint32_t chains;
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
    KH_REG_WRITE(kh, KR_PHY_FLC_PWR_THRESH, (KH_REG_READ(kh, KR_PHY_FLC_PWR_THRESH) & ~7u) | (value & 7));
}

void kr7300_set_high_phy_flc_pwr_thresh(kel_hal* kh)
{
    if (!kr7300_is_mac(kh, KR7300_MAC_TESSELIN))
        return;
    if ((KH_REG_READ(kh, KR_PHY_FLC_PWR_THRESH) & 7) == 1)
        kr7300_set_phy_flc_pwr_thresh(kh, 2);
}
