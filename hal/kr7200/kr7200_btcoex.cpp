/*
 * Builds the coexistence register words in the per-chip state and writes them to the hardware on
 * enable. The wiring record has to be set first, because the configuration, enable and GPIO code
 * read pin numbers and the single-antenna flag from its copy. The setters for mode, thresholds and
 * weights touch only the stored words; kr7200BTCoexEnable writes them out, and kr7200BTCoexDisable
 * overwrites the registers but not those words, so kr7200InitBTCoex can bring back either state
 * after a reset. The rest drives the antenna-combining fields and swaps transmit power register
 * sets as the signal strength changes band.
 */
#include "hal/kr7200/kr7200_btcoex.h"

#include "hal/kr7200/kr7200_olpc.h"
#include "hal/kr7200/kr7200_periph.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_state.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_MODE = 0x8170, REG_WEIGHTS = 0x8174, REG_WEIGHTS2 = 0x81C4, REG_MODE2 = 0x817C;
constexpr uint32_t REG_ACK_POWER = 0x80E8, REG_80FC = 0x80FC, REG_8120 = 0x8120, REG_GPIO_PULL = 0x4088;
constexpr uint32_t REG_GPIO_IN_MUX = 0x4054, REG_GPIO_PINS = 0x4058, REG_KR7250_50040 = 0x50040;
constexpr uint32_t QCU_BITS = 0xFu << 13;
constexpr uint32_t MODE2_BT_ANT = 0x100000;
constexpr uint32_t ACK_POWER_FULL = 0x003F3F3F;
constexpr uint32_t DISABLED_MODE = 0x1C00;
constexpr uint32_t GPIO_OUT_PLAIN = 0, GPIO_OUT_COEX_THREE_WIRE = 5, GPIO_OUT_COEX = 6;

kel_hal_kr7200* kr_of(kel_hal* kh) { return kr7200_from_hal(kh); }
bool is(const kel_hal* kh, uint32_t mac) { return kr7200_is_mac(kh, mac); }

/* The strong-signal registers of a state, in write-back order. */
constexpr uint32_t RSSI_REGS[9] = {0x9934, 0x9938, 0xA234, 0xA238, 0xA38C, 0xA390, 0xA3CC, 0xA3D0, 0xA3D4};
/* kr7230: 0xA278/0xA27C per strong-signal state 1-3. */
constexpr uint32_t KR7230_RSSI_GAIN[3][2] = {
    {0x2D6B5AD6, 0x050B02D6}, {0x35AD6B5A, 0x050D035A}, {0x39CE739C, 0x050E039C}};

}  // namespace

void kr7200SetBtCoexInfo(kel_hal* kh, const kel_hal_bt_coex_info* info)
{
    kel_hal_kr7200* kr = kr_of(kh);
    // The record is copied whole, so the caller's need not outlive the call.
    kr->kh_btcoex_info = *info;
    kr->kh_btcoex_module = info->bt_module;
}

void kr7200BtCoexConfig(kel_hal* kh, const kel_hal_bt_coex_config* c)
{
    kel_hal_kr7200* kr = kr_of(kh);
    // The kr7240 takes this polarity bit inverted.
    uint32_t bit17 = c->rx_clear_polarity & 1;
    if (is(kh, KR7200_MAC_KR7240))
        bit17 ^= 1;
    // Bits 13-16 belong to kr7200BtCoexSetQcuThresh and are carried over; the other fields are
    // rebuilt from the configuration. A bt_mode of 3 gives 0xC00, for example, and a priority_time
    // of 2 gives 0x80000.
    kr->kh_btcoex_mode = (kr->kh_btcoex_mode & QCU_BITS) | c->time_extend | (c->tx_state_extend & 1) << 8 |
                         (c->tx_frame_extend & 1) << 9 | (c->bt_mode & 3) << 10 | (c->quiet_collision & 1) << 12 |
                         bit17 << 17 | (uint32_t)(c->priority_time & 0x3F) << 18 | (uint32_t)c->first_slot_time << 24;
    // Added with OR, because the low byte of this word holds the beacon miss threshold.
    kr->kh_btcoex_mode2 |= (c->hold_rx_clear & 1) << 16;
    if (kr->kh_btcoex_info.bt_single_ant == 0)
        kr->kh_btcoex_mode2 |= MODE2_BT_ANT;
}

void kr7200BtCoexSetQcuThresh(kel_hal* kh, uint32_t value) { kr_of(kh)->kh_btcoex_mode |= (value & 0xF) << 13; }

void kr7200BtCoexSetBmissThresh(kel_hal* kh, uint32_t value) { kr_of(kh)->kh_btcoex_mode2 |= value & 0xFF; }

void kr7200BtCoexSetWeights(kel_hal* kh, uint32_t value)
{
    kel_hal_kr7200* kr = kr_of(kh);
    static const uint32_t high[6] = {0x0000, 0xFCFC, 0xA8A8, 0x0000, 0xFFFF, 0xAAAA};
    // Values 0 to 5 pick a preset and anything larger is the raw register word, split in halves.
    // Preset 2 ends up in the register as 0xA8A8FF55, while 0x12345678 is stored as low 0x5678 and
    // high 0x1234.
    if (value < 6) {
        kr->kh_btcoex_weight_low = 0xFF55;
        kr->kh_btcoex_weight_high = high[value];
    } else {
        kr->kh_btcoex_weight_low = value & 0xFFFF;
        kr->kh_btcoex_weight_high = value >> 16;
    }
}

void kr7200BtCoexSetParameter(kel_hal* kh, uint32_t type, uint32_t value)
{
    kel_hal_kr7200* kr = kr_of(kh);
    switch (type) {
    case 0:
        // Takes effect at once, and the flag makes a later enable write the same acknowledgement
        // power again.
        if (value) {
            kr->kh_btcoex_flags |= KR7200_BTCOEX_LOW_ACK_POWER;
            wr(kh, REG_ACK_POWER, 0);
        } else {
            kr->kh_btcoex_flags &= ~KR7200_BTCOEX_LOW_ACK_POWER;
            wr(kh, REG_ACK_POWER, ACK_POWER_FULL);
        }
        break;
    case 1: {
        const bool on = value != 0;
        // An unchanged setting ends here, which saves working out the transmit power again.
        if (on == ((kr->kh_btcoex_flags & KR7200_BTCOEX_LOW_TX_POWER) != 0))
            break;
        if (on)
            kr->kh_btcoex_flags |= KR7200_BTCOEX_LOW_TX_POWER;
        else
            kr->kh_btcoex_flags &= ~KR7200_BTCOEX_LOW_TX_POWER;
        if (is(kh, KR7200_MAC_KR7240))
            kh->kh_config.kh_tpcEnabled = on ? 1 : 0;
        // Applies the limits already in force once more. The flag and the kr7240's tpcEnabled are
        // updated first, so the new setting is in place when the power is computed.
        kr7200SetTxPowerLimit(kh, (uint32_t)kh->kh_power_limit, kh->kh_power_limit_extra, 0);
        break;
    }
    case 2:
        if (!is(kh, KR7200_MAC_KR7230))
            break;
        // Set for a value of 0 too: without it kr7200BTCoexAntennaDiversity would return early and
        // the "on" arrangement would stay in the registers.
        kr->kh_btcoex_flags |= KR7200_BTCOEX_ANT_REQUESTED;
        if (value)
            kr->kh_btcoex_flags |= KR7200_BTCOEX_ANT_ON;
        else
            kr->kh_btcoex_flags &= ~KR7200_BTCOEX_ANT_ON;
        kr7200BTCoexAntennaDiversity(kh);
        break;
    default:
        break;
    }
}

uint32_t kr7200BTCoexEnable(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr_of(kh);
    const kel_hal_bt_coex_info& info = kr->kh_btcoex_info;
    wr(kh, REG_MODE, kr->kh_btcoex_mode);
    wr(kh, REG_WEIGHTS, kr->kh_btcoex_weight_high << 16 | kr->kh_btcoex_weight_low);
    if (is(kh, KR7200_MAC_KR7240))
        wr(kh, REG_WEIGHTS2, kr->kh_btcoex_weight_high & 0xFFFF0000);
    wr(kh, REG_MODE2, kr->kh_btcoex_mode2);
    if (is(kh, KR7200_MAC_KR7250))
        rmw(kh, REG_KR7250_50040, 1u << 8, 0);
    wr(kh, REG_ACK_POWER, (kr->kh_btcoex_flags & KR7200_BTCOEX_LOW_ACK_POWER) ? 0 : ACK_POWER_FULL);
    rmw(kh, REG_80FC, 0, 1u << 17);
    rmw(kh, REG_8120, 1u << 20, info.bt_single_ant == 1 ? 1u << 20 : 0);
    kr7200GpioCfgOutput(kh, info.wlan_active_gpio,
                        info.bt_coex_config == KR7200_BTCOEX_THREE_WIRE ? GPIO_OUT_COEX_THREE_WIRE : GPIO_OUT_COEX);
    // The register has two bits per pin, so its 32 bits cover pins 0 to 15 only. Pin 6 uses bits
    // 12-13.
    if (info.bt_active_gpio < 16)
        field(kh, REG_GPIO_PULL, 2 * info.bt_active_gpio, 2, 2);
    // Remembered so that kr7200InitBTCoex enables again after a reset.
    kr->kh_btcoex_enabled = 1;
    return 0;
}

void kr7200BTCoexDisable(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr_of(kh);
    const kel_hal_bt_coex_info& info = kr->kh_btcoex_info;
    // The level goes low before the pin becomes a plain output, so the pin does not come up with a
    // stale level.
    kr7200GpioSet(kh, info.wlan_active_gpio, 0);
    kr7200GpioCfgOutput(kh, info.wlan_active_gpio, GPIO_OUT_PLAIN);
    if (is(kh, KR7200_MAC_KR7250))
        kr7200GpioCfgInput(kh, info.wlan_active_gpio);
    if (info.bt_single_ant == 1) {
        rmw(kh, REG_80FC, 0, 1u << 17);
        rmw(kh, REG_8120, 1u << 20, 0);
    }
    // In the layout of kr7200BtCoexConfig this is bt_mode 3 with the quiet collision bit, and zero
    // in the other fields.
    wr(kh, REG_MODE, DISABLED_MODE);
    wr(kh, REG_WEIGHTS, 0);
    if (is(kh, KR7200_MAC_KR7240))
        wr(kh, REG_WEIGHTS2, 0);
    wr(kh, REG_MODE2, 0);
    kr->kh_btcoex_enabled = 0;
}

void kr7200InitBTCoex(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr_of(kh);
    const kel_hal_bt_coex_info& info = kr->kh_btcoex_info;
    if (info.bt_coex_config == KR7200_BTCOEX_THREE_WIRE) {
        rmw(kh, REG_GPIO_IN_MUX, 0, 1u << 10 | 1u << 12);
        // Four bits per pin number, so these inputs can only be pins 0 to 15.
        field(kh, REG_GPIO_PINS, 16, 4, info.bt_active_gpio);
        field(kh, REG_GPIO_PINS, 8, 4, info.bt_priority_gpio);
        kr7200GpioCfgInput(kh, info.bt_active_gpio);
        kr7200GpioCfgInput(kh, info.bt_priority_gpio);
        // Must come before the enable or disable below: it writes the second mode register itself,
        // and run after a disable it would fill the register just cleared.
        if (is(kh, KR7200_MAC_KR7230))
            kr7200BTCoexAntennaDiversity(kh);
        if (kr->kh_btcoex_enabled)
            kr7200BTCoexEnable(kh);
        else
            kr7200BTCoexDisable(kh);
        return;
    }
    // Unlike the three-wire scheme, the other schemes touch nothing here while coexistence is off.
    if (!info.bt_coex_config || !kr->kh_btcoex_enabled)
        return;
    rmw(kh, REG_GPIO_IN_MUX, 3u << 2, 1u << 12);
    field(kh, REG_GPIO_PINS, 16, 4, info.bt_active_gpio);
    kr7200GpioCfgInput(kh, info.bt_active_gpio);
    kr7200BTCoexEnable(kh);
}

uint32_t kr7200GetBTActiveGpio(kel_hal* kh, uint32_t, uint32_t, uint32_t)
{
    const kel_hal_bt_coex_info& info = kr_of(kh)->kh_btcoex_info;
    kr7200GpioCfgInput(kh, info.bt_active_gpio);
    kr7200GpioCfgOutput(kh, info.wlan_active_gpio, GPIO_OUT_PLAIN);
    // The bit is returned in place, so pin 6 gives 0x40 and not 1. Pins from 32 up give 0, as a
    // shift that wide is undefined.
    return info.bt_active_gpio < 32 ? rd(kh, REG_GPIO_PULL) & (1u << info.bt_active_gpio) : 0;
}

uint32_t kr7200GetWlanActiveGpio(kel_hal* kh, uint32_t, uint32_t value, uint32_t)
{
    const kel_hal_bt_coex_info& info = kr_of(kh)->kh_btcoex_info;
    kr7200GpioCfgInput(kh, info.bt_active_gpio);
    kr7200GpioCfgOutput(kh, info.wlan_active_gpio, GPIO_OUT_PLAIN);
    if (info.wlan_active_gpio >= 32)
        return 0;
    wr(kh, REG_GPIO_PULL, value << info.wlan_active_gpio);
    return rd(kh, REG_GPIO_PULL) & (1u << info.wlan_active_gpio);
}

void kr7200BTCoexAntennaDiversity(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr_of(kh);
    const uint32_t control = kr->kh_ant_div_control;
    // With no request and no configured control the registers keep their values.
    if (!(kr->kh_btcoex_flags & KR7200_BTCOEX_ANT_REQUESTED) && control == 0)
        return;
    uint32_t first, second;
    // The Bluetooth request counts only while the configured control is 0; a control of 2 has its
    // own arrangement, and the remaining cases share the last one.
    if ((kr->kh_btcoex_flags & KR7200_BTCOEX_ANT_ON) && control == 0) {
        first = 0x0B;
        second = 9;
        kr->kh_btcoex_mode2 &= ~MODE2_BT_ANT;
        wr(kh, REG_MODE2, kr->kh_btcoex_mode2);
        wr(kh, 0x9964, 0x66666666);
        rmw(kh, 0x9960, 0xFu << 28, 0);
    } else if (control == 2) {
        first = 2;
        second = 6;
        kr->kh_btcoex_mode2 |= MODE2_BT_ANT;
        wr(kh, REG_MODE2, kr->kh_btcoex_mode2);
        wr(kh, 0x9964, 0x66666666);
        rmw(kh, 0x9960, 0xFu << 28, 6u << 28);
    } else {
        first = 4;
        second = 9;
        kr->kh_btcoex_mode2 |= MODE2_BT_ANT;
        wr(kh, REG_MODE2, kr->kh_btcoex_mode2);
        wr(kh, 0x9964, 0);
        rmw(kh, 0x9960, 0xFu << 28, 0);
    }
    // Spreads the two codes over bits 24-30, with bit 3 of the first going to 0xA208. For 0x0B and
    // 9 this ORs in 0x33000000 and sets bit 13 there. The mask also clears bits 9-14, the
    // fast_div_bias field.
    wr(kh, 0x99AC,
       (rd(kh, 0x99AC) & 0x80FF81FF) | (first & 1) << 24 | (second & 0xF) << 25 | ((first >> 1) & 3) << 29);
    rmw(kh, 0xA208, 1u << 13, ((first >> 3) & 1) << 13);
}

void kr7200AntDivCombGetConfig(kel_hal* kh, kel_ant_comb_config* c)
{
    const uint32_t v = rd(kh, 0x99AC), s = rd(kh, 0x9964);
    c->main_lna_conf = (uint8_t)((v >> 27) & 3);
    c->alt_lna_conf = (uint8_t)((v >> 25) & 3);
    c->fast_div_bias = (uint8_t)((v >> 9) & 0x3F);
    c->conf_group = 0;
    // kr7200AntDivCombSetConfig writes each switch value into two neighbouring nibbles, so reading
    // the lower one is enough.
    c->rx_switch = (uint8_t)((s >> 12) & 0xF);
    c->tx_switch = (uint8_t)((s >> 4) & 0xF);
}

void kr7200AntDivCombSetConfig(kel_hal* kh, const kel_ant_comb_config* c)
{
    // Marker values for "leave as is". A main_lna_conf of 4 skips the whole word, including the
    // alternate LNA, the bias and div_off, and 15 cannot be programmed as a switch value.
    constexpr uint8_t LEAVE_LNA = 4, LEAVE_SWITCH = 15;
    if (c->main_lna_conf != LEAVE_LNA) {
        uint32_t v = rd(kh, 0x99AC) & ~(3u << 27 | 3u << 25 | 0x3Fu << 9);
        v |= (uint32_t)(c->main_lna_conf & 3) << 27 | (uint32_t)(c->alt_lna_conf & 3) << 25 |
             (uint32_t)(c->fast_div_bias & 0x3F) << 9;
        // Only ever clears the bit; with div_off zero it keeps its present value.
        if (c->div_off)
            v &= ~(1u << 24);
        wr(kh, 0x99AC, v);
    }
    if (c->rx_switch != LEAVE_SWITCH)
        rmw(kh, 0x9964, 0xFFu << 12, (uint32_t)(c->rx_switch & 0xF) << 12 | (uint32_t)(c->rx_switch & 0xF) << 16);
    if (c->tx_switch != LEAVE_SWITCH)
        rmw(kh, 0x9964, 0xFFu << 4, (uint32_t)(c->tx_switch & 0xF) << 4 | (uint32_t)(c->tx_switch & 0xF) << 8);
}

void kr7200ChkRSSIUpdateTxPwr(kel_hal* kh, int32_t rssi)
{
    kel_hal_kr7200* kr = kr_of(kh);
    const uint32_t cfg = kh->kh_config.kc_common.kc_rssi_tx_power;
    if (kh->kh_opmode != HAL_M_STA || !(cfg & 1))
        return;
    uint32_t state = kh->kh_rssi_tx_power_state;
    // Bit 0 of the setting turns the feature on and bits 1 to 3 allow one state each. With 0xF, an
    // rssi of 60 gives state 1, 40 gives 2 and 20 gives 3; with 0x9, even 60 gives 3. If nothing
    // matches, the old state stays.
    if ((cfg & 0x2) && rssi >= 57)
        state = 1;
    else if ((cfg & 0x4) && rssi >= 37)
        state = 2;
    else if (cfg & 0x8)
        state = 3;
    // Registers are written only on a change of state. State 0 means none has been chosen since
    // the last calibration cleared it.
    if (state == kh->kh_rssi_tx_power_state || state == 0)
        return;
    kh->kh_rssi_tx_power_state = state;
    const bool k7230 = is(kh, KR7200_MAC_KR7230), k7250 = is(kh, KR7200_MAC_KR7250),
               k7240 = is(kh, KR7200_MAC_KR7240);
    if (!k7230 && !k7250 && !k7240 && !is(kh, KR7200_MAC_KR7220))
        return;
    for (uint32_t r = 0; r < 9; r++)
        wr(kh, RSSI_REGS[r], kr->kh_rssi_txpower_sets[state - 1][r]);
    // The analog table keeps the values for state 3 in row 0, while rows 1 and 2 match their
    // states.
    const uint32_t index = state == 3 ? 0 : state;
    if (k7230 || k7250) {
        wr(kh, 0x7838, state == 1 ? kr->kh_rssi_7838 | 0x2 : kr->kh_rssi_7838);
        wr(kh, 0x7828, kr->kh_rssi_analog[index][0]);
        wr(kh, 0x782C, kr->kh_rssi_analog[index][1]);
        if (k7230) {
            wr(kh, 0xA278, KR7230_RSSI_GAIN[state - 1][0]);
            wr(kh, 0xA27C, KR7230_RSSI_GAIN[state - 1][1]);
        }
    } else if (k7240) {
        wr(kh, 0x7808, kr->kh_rssi_analog[index][0]);
        wr(kh, 0x785C, kr->kh_rssi_analog[index][0]);
        rmw(kh, 0xA27C, 0x1Fu << 10, 0);
    }
}
