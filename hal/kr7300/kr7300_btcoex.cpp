// kr7300 wired Bluetooth coexistence: the mode and weight words built from
// the device layer's configuration, written on enable and cleared on
// disable, the coexistence parameters with the quiet-ACK decision, and the
// peak detector.
#include "hal/kr7300/kr7300_btcoex.h"

#include "hal/kr7300/kr7300_gpio.h"
#include "hal/kr7300/kr7300_mac.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;

namespace {

// Coexistence settings collect in the kr7300_coex_block and reach the chip in one batch. The
// config, threshold and weight setters change that block alone, so their results take effect when
// kr7300_bt_coex_enable next writes it out; kr7300_bt_coex_disable overwrites the registers but
// keeps the stored words, so a later enable can write them again. The parameter path and the
// peak-detector setter differ: besides recording a value they can act on the hardware at once.
constexpr uint32_t KR7300_BT_WEIGHTS = 0xCCCC4444;
// 0xF << 13. kr7300_bt_coex_config carries these bits over because kr7300_bt_coex_set_qcu_thresh
// owns them, so the two may run in either order.
constexpr uint32_t KR7300_MODE_KEEP = 0x1E000;        // queue threshold, bits 13-16
constexpr uint32_t KR7300_GPIO_SEL_WLAN_ACTIVE_3WIRE = 5;
constexpr uint32_t KR7300_GPIO_SEL_WLAN_ACTIVE_2WIRE = 6;
constexpr uint32_t KR7300_GPIO_BT_ACTIVE_FIELD = 2;    // GPIO output-control field of the BT-active pin
constexpr uint32_t KR7300_GPIO_OUTPUT_CTRL_PINS = 16;  // two bits per pin in one register
constexpr uint8_t KR7300_QUIET_ACK_ISO_LIMIT = 30;
constexpr uint8_t KR7300_QUIET_ACK_ISO_MORVATH = 25;
constexpr uint8_t KR7300_QUIET_ACK_ISO_OTHER = 14;


void set_flag(uint32_t* word, uint32_t bit, bool on) { *word = on ? *word | bit : *word & ~bit; }

/* The quiet-ACK flag of the configuration, the antenna arrangement and the
   ACK settings, written to 0x80FC bit 17. */
void update_quiet_ack(kel_hal* kh)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    const uint32_t cfg = kr7300_mci_config(kh);
    const bool low_ack = (coex->flags & KR7300_COEX_LOW_ACK_POWER) != 0;
    const bool ack_sensitive = (coex->flags & KR7300_COEX_ACK_SENSITIVE) != 0;
    // The configuration is tested before anything measured: the force bit wins over the off bit,
    // and an antenna arrangement of 1 turns quiet ACK off even without the off bit.
    if (cfg & KR7300_MCICFG_FORCE_QUIET_ACK) {
        coex->quiet_ack = 1;
        KR7300_COEX_PRINT(kh, "(MCI) Force quiet ACK = 1.\n");
    } else if ((cfg & KR7300_MCICFG_QUIET_ACK_OFF) || kr7300_mci_ant_arch(kh) == 1) {
        coex->quiet_ack = 0;
        KR7300_COEX_PRINT(kh, "(MCI) Force quiet ACK = 0.\n");
    } else {
        // Quiet ACK stays on unless ACKs are sensitive and isolation is poor. At full ACK power 29
        // turns it off and 30 does not. At low ACK power the limit itself still counts as poor: 25
        // turns it off on Morvath and 26 does not, elsewhere 14 does and 15 does not.
        const uint8_t limit = kr7300_is_morvath(kh) ? KR7300_QUIET_ACK_ISO_MORVATH : KR7300_QUIET_ACK_ISO_OTHER;
        coex->quiet_ack = 1;
        if (ack_sensitive && !low_ack && coex->isolation < KR7300_QUIET_ACK_ISO_LIMIT)
            coex->quiet_ack = 0;
        else if (ack_sensitive && low_ack && coex->isolation <= limit)
            coex->quiet_ack = 0;
    }
    KR7300_COEX_PRINT(kh, "(MCI) Quiet ACK: %d. Low ACK: %d. ACK_SENSITIVE: %d. ISO: %d\n", (int)coex->quiet_ack,
                      (int)low_ack, (int)ack_sensitive, (int)coex->isolation);
    field(kh, KR_QUIET1, 17, 1, coex->quiet_ack);
}

void set_concurrent_tx(kel_hal* kh, uint32_t value)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    kr7300_mci_block* mci = &kr7300_from_hal(kh)->kh_mci;
    // In any other mode the request changes no flag and only the log line below is printed.
    if (kr7300_mci_concur_tx_mode(kh) == 1) {
        if (value) {
            coex->flags |= KR7300_COEX_CONCUR_TX;
            mci->flags |= KR7300_MCI_FLAG_CONCUR_TX;
            kr7300_bt_coex_reapply_tx_power(kh);
        } else {
            // Switching off does not reapply the power limit here, as switching on does; it leaves
            // a restore request in the MCI flags instead.
            coex->flags &= ~KR7300_COEX_CONCUR_TX;
            mci->flags = (mci->flags & ~KR7300_MCI_FLAG_CONCUR_TX) | KR7300_MCI_FLAG_PWR_RESTORE;
        }
        KR7300_COEX_PRINT(kh, "%s: concur_tx_en %d, pwr_restore_req %d, reg 0xa3d0 %x\n", __func__,
                          (int)((mci->flags >> 6) & 1), (int)((mci->flags >> 7) & 1), rd(kh, KR_PHY_TX_PWR_CTRL));
    }
    KR7300_COEX_PRINT(kh, "(MCI) concur_tx_en = %d\n", (int)((mci->flags >> 6) & 1));
}

}  // namespace

void kr7300_bt_coex_reapply_tx_power(kel_hal* kh)
{
    // The stored limit itself is unchanged; callers run this after changing a flag that bears on
    // transmit power. An unfilled slot makes it a no-op.
    if (kh->kh_set_tx_power_limit)
        kh->kh_set_tx_power_limit(kh, (uint32_t)kh->kh_power_limit, kh->kh_power_limit_extra, 0);
}

void kr7300_bt_coex_config(kel_hal* kh, const kel_hal_bt_coex_config* c)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    if (!c)
        return;
    // Everything but the queue threshold is rebuilt, so settings from an earlier call do not
    // linger in this word. The polarity is inverted: bit 17 is set when rx_clear_polarity is zero.
    // As an example, bt_mode 3 with quiet_collision contributes 0xC00 + 0x1000 = 0x1C00.
    coex->mode = (coex->mode & KR7300_MODE_KEEP) | c->time_extend | ((c->tx_state_extend ? 1u : 0u) << 8) |
                 ((c->tx_frame_extend ? 1u : 0u) << 9) | ((c->bt_mode & 3) << 10) |
                 ((c->quiet_collision ? 1u : 0u) << 12) | ((c->rx_clear_polarity ? 0u : 1u) << 17) |
                 ((uint32_t)(c->priority_time & 0x3F) << 18) | ((uint32_t)c->first_slot_time << 24);
    // OR-ing leaves bits 0-7 alone, where kr7300_bt_coex_set_bmiss_thresh keeps its threshold.
    coex->mode2 |= (c->hold_rx_clear ? 1u : 0u) << 16;
    if (coex->antenna_flag == 0)
        coex->mode2 |= 1u << 20;
}

void kr7300_bt_coex_set_qcu_thresh(kel_hal* kh, uint32_t qnum)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    // Only the low four bits of qnum fit: 5 gives 0xA000, and 17 wraps to 1 and gives 0x2000.
    coex->mode = (coex->mode & ~KR7300_MODE_KEEP) | ((qnum & 0xF) << 13);
}

// Values 0 to 5 pick a preset and anything larger is taken as the weight word itself, so a raw
// word of 1 to 5 cannot be passed. Presets 1 and 4, like 2 and 5, differ only in the lowest
// nibble. Nothing reaches the registers until the next enable.
void kr7300_bt_coex_set_weights(kel_hal* kh, uint32_t stomp)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    for (uint32_t i = 0; i < 4; i++)
        coex->bt_weights[i] = KR7300_BT_WEIGHTS;
    uint32_t w;
    switch (stomp) {
    case 0:
    case 3:
        w = 0;
        break;
    case 1:
        w = 0xFFFFFFF0;
        break;
    case 2:
        w = 0x88888880;
        break;
    case 4:
        w = 0xFFFFFFFF;
        break;
    case 5:
        w = 0x88888888;
        break;
    default:
        w = stomp;
        break;
    }
    coex->wlan_weights[0] = w;
    coex->wlan_weights[1] = w;
}

void kr7300_bt_coex_set_bmiss_thresh(kel_hal* kh, uint32_t thresh)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    // Replaces bits 0-7 and keeps the flags above them; a threshold of 0x1FF is cut to 0xFF.
    coex->mode2 = (coex->mode2 & ~0xFFu) | (thresh & 0xFF);
}

void kr7300_bt_coex_apply_lna_div(kel_hal* kh, uint32_t enable)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    if (kh->kh_mac_version != KR7300_MAC_240 && !kr7300_is_tesselin(kh))
        return;
    // Marks that a request was made, even one to switch off; the ON flag holds the answer. Both
    // are recorded before the checks below, so the request is remembered even when there is no
    // channel or antenna hook yet.
    coex->flags |= KR7300_COEX_LNA_DIV_REQUESTED;
    set_flag(&coex->flags, KR7300_COEX_LNA_DIV_ON, enable != 0);
    const kel_hal_chan_entry* cur = kh->kh_curchan;
    if (kr7300_from_hal(kh)->kh_ant_switch_mode != 0 || !kh->kh_ant_ctrl_set_lna_div_use_bt_ant || !cur)
        return;
    // The hook takes a kel_channel, not the HAL's own channel entry, so the shared fields are
    // copied over; the rest stay zero.
    kel_channel chan{};
    chan.channel = cur->channel;
    chan.channel_flags = cur->channel_flags;
    chan.priv_flags = cur->priv_flags;
    chan.max_reg_tx_power = cur->max_reg_tx_power;
    chan.max_tx_power = cur->max_tx_power;
    chan.min_tx_power = cur->min_tx_power;
    chan.reg_class_id = cur->reg_class_id;
    kh->kh_ant_ctrl_set_lna_div_use_bt_ant(kh, enable, &chan);
}

// An unknown type changes no flag, but on chips with MCI the quiet-ACK decision is still made
// again afterwards.
void kr7300_bt_coex_set_parameter(kel_hal* kh, uint32_t type, uint32_t value)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    switch (type) {
    case KR7300_COEX_PARAM_LOW_ACK_PWR:
        set_flag(&coex->flags, KR7300_COEX_LOW_ACK_POWER, value != 0);
        kr7300_bt_coex_reapply_tx_power(kh);
        break;
    case KR7300_COEX_PARAM_LOWER_TX_PWR:
        // With bit 0 of this setting on, the request is dropped: the flag keeps its value and
        // power is not reapplied.
        if (kh->kh_config.kc_common.kc_rssi_tx_power & 1)
            break;
        set_flag(&coex->flags, KR7300_COEX_LOWER_TX_POWER, value != 0);
        kr7300_bt_coex_reapply_tx_power(kh);
        break;
    case KR7300_COEX_PARAM_LNA_DIV:
        kr7300_bt_coex_apply_lna_div(kh, value);
        break;
    case KR7300_COEX_PARAM_CONCUR_TX:
        set_concurrent_tx(kh, value);
        break;
    case KR7300_COEX_PARAM_STOMP_LOW_A:
        set_flag(&coex->flags, KR7300_COEX_STOMP_LOW_A, value != 0);
        break;
    case KR7300_COEX_PARAM_ACK_SENSITIVE:
        set_flag(&coex->flags, KR7300_COEX_ACK_SENSITIVE, value != 0);
        break;
    case KR7300_COEX_PARAM_STOMP_LOW_B:
        set_flag(&coex->flags, KR7300_COEX_STOMP_LOW_B, value != 0);
        break;
    default:
        break;
    }
    // Done after the switch because the low-ACK and ACK-sensitive flags set above are inputs to
    // the decision, so it must see their new values.
    if (kr7300_has_mci(kh))
        update_quiet_ack(kh);
}

// Writes out whatever the setters have stored, so they must run first. It always returns 0.
uint32_t kr7300_bt_coex_enable(kel_hal* kh)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    wr(kh, KR_BT_COEX_MODE, coex->mode);
    wr(kh, KR_BT_COEX_MODE2, coex->mode2);
    wr(kh, KR_BT_COEX_WEIGHT, coex->wlan_weights[0]);
    wr(kh, KR_BT_COEX_WEIGHT2, coex->wlan_weights[1]);
    for (uint32_t i = 0; i < 4; i++)
        wr(kh, KR_BT_COEX_BT_WEIGHT0 + 4 * i, coex->bt_weights[i]);
    // The low-ACK flag reaches this register only here; changing the parameter while enabled
    // leaves it as it was until the next enable.
    wr(kh, KR_ACK_POWER, (coex->flags & KR7300_COEX_LOW_ACK_POWER) ? 0 : KR_ACK_POWER_DEFAULT);
    field(kh, KR_QUIET1, 17, 1, 1);
    field(kh, KR_PCU_MISC_MODE, 20, 1, coex->antenna_flag == 1 ? 1 : 0);

    // The 3-wire scheme is tested first because the range check below could also match it. A
    // scheme outside both tests leaves the pin's function alone.
    if (coex->scheme == KR7300_COEX_SCHEME_3WIRE)
        kr7300_gpio_cfg_output(kh, coex->wlan_active_pin, KR7300_GPIO_SEL_WLAN_ACTIVE_3WIRE);
    else if (coex->scheme >= 1 && coex->scheme <= 3)
        kr7300_gpio_cfg_output(kh, coex->wlan_active_pin, KR7300_GPIO_SEL_WLAN_ACTIVE_2WIRE);

    // The write is skipped when the chip gives no address for this register or the pin is 16 or
    // higher, whose field would lie beyond bit 31. Pin 6 uses bits 12-13.
    const uint32_t reg = hostif(kh, KR_HOSTIF_GPIO_OUTPUT_CTRL);
    if (reg && coex->bt_active_pin < KR7300_GPIO_OUTPUT_CTRL_PINS)
        field(kh, reg, 2 * coex->bt_active_pin, 2, KR7300_GPIO_BT_ACTIVE_FIELD);
    coex->enabled = 1;
    return 0;
}

void kr7300_bt_coex_disable(kel_hal* kh)
{
    kr7300_coex_block* coex = kr7300_coex_of(kh);
    kr7300_gpio_cfg_output(kh, coex->wlan_active_pin, 0);
    // Enable sets bit 20 only for antenna_flag 1, so only then is there something to undo.
    if (coex->antenna_flag == 1) {
        field(kh, KR_QUIET1, 17, 1, 1);
        field(kh, KR_PCU_MISC_MODE, 20, 1, 0);
    }
    // The mode register gets a fixed idle value rather than zero. The stored coex->mode is not
    // touched, which lets a later enable bring the configuration back.
    wr(kh, KR_BT_COEX_MODE, KR_BT_COEX_MODE_DISABLED);
    wr(kh, KR_BT_COEX_MODE2, 0);
    wr(kh, KR_BT_COEX_WEIGHT, 0);
    wr(kh, KR_BT_COEX_WEIGHT2, 0);
    for (uint32_t i = 0; i < 4; i++)
        wr(kh, KR_BT_COEX_BT_WEIGHT0 + 4 * i, 0);
    coex->enabled = 0;
}

uint32_t kr7300_bt_coex_get_peakdet(kel_hal* kh) { return (rd(kh, KR_PHY_PEAK_DET_CTRL_1) >> 1) & 1; }

void kr7300_bt_coex_set_peakdet(kel_hal* kh, uint32_t setting)
{
    kr7300_coex_of(kh)->peakdet_cfg = setting;
    // Zero stores the setting but leaves the register as it is; 1 sets the bit, and any other
    // value clears it.
    if (setting)
        field(kh, KR_PHY_PEAK_DET_CTRL_1, 1, 1, setting == 1 ? 1 : 0);
    KR7300_COEX_PRINT(kh, "%s: kh_bt_coex_peakdet_cfg 0x%x, KR_PHY_PEAK_DET_CTRL_1 0x%x\n", __func__, setting,
                      rd(kh, KR_PHY_PEAK_DET_CTRL_1));
}
