// kr7300 LEDs, antennas, RF kill, coexistence set-up, transmit power control
// and the power reductions of MAC 0x240.
#include "hal/kr7300/kr7300_antenna.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_btcoex.h"
#include "hal/kr7300/kr7300_gpio.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"
#include "hal/kr7300/kr7300_txpower.h"

using namespace kr7300_reg;

namespace {

// Holds the antenna settings at bits 9-14 and 25-30. KR_ANT_COMB_KEEP has zeros in exactly those
// places, so ANDing with it clears the fields that are rewritten and keeps the rest of the word.
constexpr uint32_t KR_PHY_MC_GAIN_CTRL = 0x9E28;
constexpr uint32_t KR_ANT_COMB_KEEP = 0x81FF81FF;
constexpr uint32_t KR_PHY_RFSILENT = 0xA360;          // bit 13: RF-kill input used
constexpr uint32_t KR_HOSTIF_INPUT_MUX2 = 25;
constexpr uint32_t KR_HOSTIF_INPUT_MUX3 = 26;
constexpr uint32_t KR_HOSTIF_RFSILENT = 36;
constexpr uint32_t KR_RADIO_TX_GAIN = 0x16044;
constexpr uint32_t KR_PHY_POWER_TX_SUB = 0xA3E0;
constexpr uint32_t KR_PHY_TPC_11_B0 = 0xA420;         // bits 16-23: chain 0's correction
constexpr uint32_t KR_PHY_GREEN_TX = 0xA884;
constexpr uint32_t KR_RADIO_PAL_SPARE = 0x16048;

/* RSSI-driven reduction configuration word: bit 0 on, bits 1-3 the states. */
constexpr uint32_t RSSI_TXPWR_ON = 1u << 0;
// State s sits at bit s because bit 0 is the master switch: state 2 is mask 0x4.
constexpr uint32_t RSSI_TXPWR_STATE(uint32_t s) { return 1u << s; }
constexpr int32_t GREEN_TX_THRESHOLD_1 = 56;
constexpr int32_t GREEN_TX_THRESHOLD_2 = 41;

// One row is everything a reduced state writes. In each row below, the four bytes of ack_power
// repeat the first target: 18 gives 0x12121212.
struct rssi_txpwr_row {
    uint8_t targets[KR7300_TARGET_POWERS];
    int32_t offset;          // e, half dB over chain 0's correction
    uint32_t radio_set;      // ORed into the saved 0x16044 with 0xF8007FFF kept
    uint32_t ack_power;      // 0x80E8
    uint32_t power_sub;      // 0xA3E0
};

// Indexed by state - 1. State 3 needs no row because it goes back to the default targets and the
// saved register values.
const rssi_txpwr_row kNormal[2] = {
    {{6, 6, 6, 4, 6, 6, 6, 6, 6, 6, 4, 4, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, 6, 6, 4, 4, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0},
     16, 0x05248000, 0x06060606, 0x06060606},
    {{14, 14, 14, 12, 14, 14, 14, 14, 14, 14, 14, 14, 12, 10, 0, 0, 0, 0,
      0,  0,  0,  0,  14, 14, 14, 14, 12, 10, 0,  0,  0,  0,  0,  0,  0, 0},
     5, 0x056D8000, 0x0E0E0E0E, 0x0E0E0E0E},
};
// radio_set stays 0 here because 0x16044 is not written in green mode.
const rssi_txpwr_row kGreen[2] = {
    {{14, 14, 8, 2, 14, 14, 14, 14, 12, 12, 12, 12, 8, 2, 0, 0, 0, 0,
      0,  0,  0, 0, 10, 10, 10, 10, 6,  2,  0,  0,  0, 0, 0, 0, 0, 0},
     0, 0, 0x0E0E0E0E, 0x0C0C0A0A},
    {{18, 18, 14, 12, 18, 18, 18, 18, 16, 16, 16, 16, 14, 12, 0, 0, 0, 0,
      0,  0,  0,  0,  14, 14, 14, 14, 14, 12, 0,  0,  0,  0,  0,  0,  0, 0},
     0, 0, 0x12121212, 0x10100E0E},
};
// Clears bits 15-26, the range that radio_set fills.
constexpr uint32_t KR_RADIO_TX_GAIN_KEEP = 0xF8007FFF;

bool green_tx(kel_hal* kh) { return kr7300_from_hal(kh)->kh_green_tx != 0; }

}  // namespace

/* ---- LEDs ---------------------------------------------------------------------------- */

void kr7300_set_led_state(kel_hal* kh, uint32_t state)
{
    // States 1-4 share pattern 2, states 5 and 6 share pattern 1, and 0 clears the field. A larger
    // state leaves the LED as it was.
    if (state > 6)
        return;
    const uint32_t pattern = state == 0 ? 0 : state <= 4 ? 2 : 1;
    field(kh, KR_MAC_LED, 10, 2, pattern);
}

// Only the low byte of on counts, so 0x100 means off. Both values keep bit 9 set, the same bit
// that kr7300_set_power_led_state sets.
void kr7300_set_network_led_state(kel_hal* kh, uint32_t on) { field(kh, KR_MAC_LED, 8, 2, (on & 0xFF) ? 3 : 2); }

void kr7300_set_power_led_state(kel_hal* kh, uint32_t on)
{
    // Bit 7 follows on, while bit 9 is set in both cases.
    rmw(kh, KR_MAC_LED, on ? 0 : (1u << 7), on ? (1u << 7) | (1u << 9) : (1u << 9));
}

/* ---- antennas ---------------------------------------------------------------------------- */

void kr7300_ant_div_comb_get_config(kel_hal* kh, kel_ant_comb_config* config)
{
    // Fills the two LNA choices, the bias and the group, but not main_flag or alt_flag. A caller
    // that passes the result to kr7300_ant_div_comb_set_config must fill those two itself, since
    // that function writes them to bits 30 and 29.
    const uint32_t v = rd(kh, KR_PHY_MC_GAIN_CTRL);
    config->main_lna_conf = (v >> 27) & 3;
    config->alt_lna_conf = (v >> 25) & 3;
    config->fast_div_bias = (v >> 9) & 0x3F;
    if (kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev == 1)
        config->conf_group = 1;
    else if (kr7300_is_mac(kh, KR7300_MAC_240) && kh->kh_mac_rev >= 1)
        config->conf_group = 2;
    else if (kr7300_is_tesselin(kh))
        config->conf_group = 3;
    else
        config->conf_group = 0;
}

void kr7300_ant_div_comb_set_config(kel_hal* kh, const kel_ant_comb_config* config)
{
    // Modes 1 to 4, stored by kr7300_set_antenna_switch, pin the antenna choice on these chips, so
    // diversity updates are dropped. Mode 0 lets them through.
    const uint32_t mode = kr7300_from_hal(kh)->kh_ant_switch_mode;
    if ((kr7300_is_mac(kh, KR7300_MAC_240) || kr7300_is_tesselin(kh)) && mode >= 1 && mode <= 4)
        return;
    uint32_t v = rd(kh, KR_PHY_MC_GAIN_CTRL) & KR_ANT_COMB_KEEP;
    v |= (uint32_t)(config->main_flag & 1) << 30;
    v |= (uint32_t)(config->alt_flag & 1) << 29;
    v |= (uint32_t)(config->main_lna_conf & 3) << 27;
    v |= (uint32_t)(config->alt_lna_conf & 3) << 25;
    v |= (uint32_t)(config->fast_div_bias & 0x3F) << 9;
    wr(kh, KR_PHY_MC_GAIN_CTRL, v);
}

uint32_t kr7300_select_ant_config(kel_hal* kh, uint32_t cfg) { return kr7300_ant_config_get(kh, cfg); }

bool kr7300_set_antenna_switch(kel_hal* kh, uint32_t setting, const kel_channel* /*chan*/, uint8_t* tx_chainmask,
                               uint8_t* rx_chainmask, uint8_t* changed)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // With this chain mask only the setting is remembered. The caller's masks and changed stay
    // untouched, and the stored mode takes effect through the check in
    // kr7300_ant_div_comb_set_config.
    if (kr7300_image_param_get(kh, KR7300_PARAM_RX_CHAINMASK) == 1) {
        kr->kh_ant_switch_mode = setting;
        return true;
    }
    // Must run before the switch overwrites the masks. Two zeros mean nothing is saved yet, so
    // later calls keep the first pair: from 3/3, setting 1 gives 1/1 and setting 0 then brings
    // back 3/3.
    if (kr->kh_ant_saved_tx_chainmask == 0 && kr->kh_ant_saved_rx_chainmask == 0) {
        kr->kh_ant_saved_tx_chainmask = *tx_chainmask;
        kr->kh_ant_saved_rx_chainmask = *rx_chainmask;
    }
    switch (setting) {
    case 0:
        *tx_chainmask = kr->kh_ant_saved_tx_chainmask;
        *rx_chainmask = kr->kh_ant_saved_rx_chainmask;
        break;
    case 1:
        *tx_chainmask = 1;
        *rx_chainmask = 1;
        break;
    case 2:
        *rx_chainmask = 2;
        // Transmit moves to chain mask 2 only if the capability mask reaches beyond 2, for example
        // 3. Otherwise the caller's transmit mask stays as passed in.
        if (kh->kh_caps.hc_tx_chainmask > 2)
            *tx_chainmask = 2;
        break;
    // An unknown setting still reports success but leaves the masks and changed alone.
    default:
        return true;
    }
    *changed = 1;
    return true;
}

void kr7300_enable_tpc(kel_hal* kh)
{
    kh->kh_config.kh_tpcEnabled = 1;
    rmw(kh, KR_PHY_TPC_1, 0, 1u << 6);
}

/* ---- RF kill and the coexistence pins ------------------------------------------------------- */

void kr7300_enable_rf_kill(kel_hal* kh)
{
    const kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // These chips take the state from software: the pin is sampled at this call and compared with
    // the configured polarity, and the result sets or clears both bits.
    if (kr7300_is_morvath_or_tesselin(kh)) {
        const bool on = kr7300_gpio_get(kh, kr->kh_rfkill_gpio) == kr->kh_rfkill_polarity;
        field(kh, hostif(kh, KR_HOSTIF_RFSILENT), 0, 1, on ? 1 : 0);
        field(kh, KR_PHY_RFSILENT, 13, 1, on ? 1 : 0);
        return;
    }
    // The other chips route the pin to the RF-kill input. Bit 13 is set last, once the mux and the
    // pin direction are in place.
    rmw(kh, hostif(kh, KR_HOSTIF_GPIO_IN_MUX), 0, 1u << 15);
    field(kh, hostif(kh, KR_HOSTIF_INPUT_MUX3), 4, 4, kr->kh_rfkill_gpio & 0xF);
    if (kh->kh_gpio_cfg_input)
        kh->kh_gpio_cfg_input(kh, kr->kh_rfkill_gpio);
    rmw(kh, KR_PHY_RFSILENT, 0, 1u << 13);
}

void kr7300_set_bt_coex_info(kel_hal* kh, const kel_hal_bt_coex_info* info)
{
    // Only records the wiring and touches no register. kr7300_init_bt_coex reads the record, so
    // this has to come first.
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    coex->module = info->bt_module;
    coex->scheme = info->bt_coex_config;
    coex->bt_active_pin = info->bt_active_gpio;
    coex->bt_priority_pin = info->bt_priority_gpio;
    coex->wlan_active_pin = info->wlan_active_gpio;
    coex->polarity = info->bt_active_polarity;
    coex->antenna_flag = info->bt_single_ant;
    coex->isolation_cfg = info->isolation;
}

void kr7300_init_bt_coex(kel_hal* kh)
{
    const kr7300_coex_block* coex = kr7300_coex_of(kh);
    const uint32_t mux1 = hostif(kh, KR_HOSTIF_GPIO_IN_MUX);
    const uint32_t mux2 = hostif(kh, KR_HOSTIF_INPUT_MUX2);
    switch (coex->scheme) {
    case KR7300_COEX_SCHEME_3WIRE:
        // Sets bits 10 and 12. Both pins are routed and made inputs even when coexistence is off;
        // the enabled flag only picks the final call.
        rmw(kh, mux1, 0, 0x1400);
        field(kh, mux2, 16, 4, coex->bt_active_pin & 0xF);
        field(kh, mux2, 8, 4, coex->bt_priority_pin & 0xF);
        kr7300_gpio_cfg_input(kh, coex->bt_active_pin);
        kr7300_gpio_cfg_input(kh, coex->bt_priority_pin);
        if (coex->enabled)
            kr7300_bt_coex_enable(kh);
        else
            kr7300_bt_coex_disable(kh);
        break;
    case 1:
    case 2:
    case 3:
        // Unlike the 3-wire scheme, nothing is written when disabled, and only the active pin is
        // routed.
        if (!coex->enabled)
            break;
        rmw(kh, mux1, 0xC, 1u << 12);
        field(kh, mux2, 16, 4, coex->bt_active_pin & 0xF);
        kr7300_gpio_cfg_input(kh, coex->bt_active_pin);
        kr7300_bt_coex_enable(kh);
        break;
    case KR7300_COEX_SCHEME_MCI:
        if (coex->enabled)
            kr7300_mci_bt_coex_enable(kh);
        else
            kr7300_mci_bt_coex_disable(kh);
        break;
    default:
        break;
    }
}

/* ---- RSSI-driven transmit power reduction and green transmit (MAC 0x240) -------------------- */

void kr7300_chk_rssi_update_tx_pwr(kel_hal* kh, int32_t rssi)
{
    const uint32_t cfg = kh->kh_config.kc_common.kc_rssi_tx_power;
    if (!(cfg & RSSI_TXPWR_ON))
        return;
    const bool green = green_tx(kh);
    const int32_t first = green ? GREEN_TX_THRESHOLD_1 : kh->kh_config.kc_common.kc_rssi_tx_power_thr1;
    const int32_t second = green ? GREEN_TX_THRESHOLD_2 : kh->kh_config.kc_common.kc_rssi_tx_power_thr2;

    const uint32_t old = kh->kh_rssi_tx_power_state;
    uint32_t state = old;
    // The strongest signal is tested first, and both comparisons are strict. In green mode with
    // all states allowed, an RSSI of 57 gives state 1, 56 gives 2 and 41 gives 3. If no allowed
    // state fits, the old one stays.
    if ((cfg & RSSI_TXPWR_STATE(1)) && rssi > first)
        state = 1;
    else if ((cfg & RSSI_TXPWR_STATE(2)) && rssi > second)
        state = 2;
    else if (cfg & RSSI_TXPWR_STATE(3))
        state = 3;
    // Stored before the MAC check, so the state also moves on other chips. That is why
    // kr7300_is_rssi_tx_power_reduced tests the MAC itself. An unchanged state skips the register
    // writes.
    kh->kh_rssi_tx_power_state = state;
    if (state == old || state == 0 || !kr7300_is_mac(kh, KR7300_MAC_240))
        return;

    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    // These starting values are those of state 3, so entering it undoes an earlier reduction.
    const uint8_t* targets = kr->kh_default_targets;
    int32_t offset = 0;
    uint32_t radio = kr->kh_saved_radio_16044;
    uint32_t ack = kr->kh_saved_ack_power;
    uint32_t sub = kr->kh_saved_a3e0;
    if (state != 3) {
        const rssi_txpwr_row& row = (green ? kGreen : kNormal)[state - 1];
        targets = row.targets;
        offset = row.offset;
        // Built from the saved word, not the live register, so bits of a previous state cannot
        // pile up.
        radio = (radio & KR_RADIO_TX_GAIN_KEEP) | row.radio_set;
        ack = row.ack_power;
        sub = row.power_sub;
    }
    // The sum is stored as a signed byte in bits 16-23: offset 0 with a correction of -3 is
    // written as 0xFD.
    field(kh, KR_PHY_TPC_11_B0, 16, 8, (uint32_t)(int8_t)(offset + kr->kh_olpc_chain0_correction) & 0xFF);
    kr7300_power_per_rate_write(kh, targets);
    if (!green)
        wr(kh, KR_RADIO_TX_GAIN, radio);
    wr(kh, KR_ACK_POWER, ack);
    wr(kh, KR_PHY_POWER_TX_SUB, sub);
}

bool kr7300_is_rssi_tx_power_reduced(kel_hal* kh)
{
    const uint32_t s = kh->kh_rssi_tx_power_state;
    return kr7300_is_mac(kh, KR7300_MAC_240) && (kh->kh_config.kc_common.kc_rssi_tx_power & RSSI_TXPWR_ON) &&
           (s == 1 || s == 2);
}

void kr7300_control_signals_for_green_tx_mode(kel_hal* kh)
{
    if (!kr7300_is_mac(kh, KR7300_MAC_240) || !green_tx(kh))
        return;
    // Five 6-bit fields fill bits 0-29, each value 8 below the one before, from 45 down to 13.
    // Bits 30 and 31 are kept.
    field(kh, KR_PHY_GREEN_TX, 0, 6, 0x2D);
    field(kh, KR_PHY_GREEN_TX, 6, 6, 0x25);
    field(kh, KR_PHY_GREEN_TX, 12, 6, 0x1D);
    field(kh, KR_PHY_GREEN_TX, 18, 6, 0x15);
    field(kh, KR_PHY_GREEN_TX, 24, 6, 0x0D);
}

void kr7300_hwgreentx_set_pal_spare(kel_hal* kh, uint32_t value)
{
    // Values above 1 are refused, not cut down to the one-bit field, where 2 would turn into 0.
    if (!kr7300_is_mac(kh, KR7300_MAC_240) || !green_tx(kh) || value > 1)
        return;
    field(kh, KR_RADIO_PAL_SPARE, 0, 1, value);
}
