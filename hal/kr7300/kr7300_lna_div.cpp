// kr7300 LNA diversity with the Bluetooth antenna (MAC 0x240 and 0x2C0).
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_antenna.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_radio.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;
namespace L = kr7300_image_layout;

namespace {

// Lets WLAN receive diversity take over the Bluetooth antenna, or gives it back, on two MACs of
// the family. The entry point records the request and adjusts the capability word, then programs
// the diversity registers from a control byte in the chip image. MAC 0x240 combines the request
// with the bits of that byte, while MAC 0x2C0 switches five bits together through a helper.
constexpr uint32_t KR_PHY_MC_GAIN_CTRL = 0x9E28;
constexpr uint32_t KR_PHY_RESTART = 0x9E24;
constexpr uint32_t KR_PHY_CCK_DETECT = 0x9FC0;
constexpr uint32_t KR_BTCOEX_WL_LNADIV = 0x1A64;
constexpr uint32_t KR_PHY_SWITCH_COM_2 = 0xA28C;
constexpr uint32_t CAP_ANT_DIV_BT = 1u << 23;        // capability word 2
constexpr uint32_t ANT_DIV_SETTINGS_DEFAULT = 9;     // 0x9E28 bits 25-30

/* The five bits that hand the Bluetooth antenna to WLAN diversity on MAC 0x2C0. */
void tesselin_bt_bits(kel_hal* kh, bool on)
{
    rmw(kh, KR_PHY_MC_GAIN_CTRL, on ? 0 : (1u << 24), on ? (1u << 24) : 0);
    rmw(kh, KR_PHY_MC_GAIN_CTRL, on ? 0 : (1u << 23), on ? (1u << 23) : 0);
    field(kh, KR_PHY_CCK_DETECT, 13, 1, on ? 1 : 0);
    field(kh, KR_PHY_RESTART, 21, 1, on ? 1 : 0);
    field(kh, KR_BTCOEX_WL_LNADIV, 15, 1, on ? 1 : 0);
}

}  // namespace

// Other MACs return true with nothing changed. False means an unmapped channel or a zero control
// byte; the request is stored in both cases, and in the second the capability bit has been updated
// too.
bool kr7300_ant_ctrl_set_lna_div_use_bt_ant(kel_hal* kh, uint32_t enable, const kel_channel* chan)
{
    const bool mac240 = kr7300_is_mac(kh, KR7300_MAC_240);
    if (!mac240 && !kr7300_is_tesselin(kh))
        return true;
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kr->kh_lna_div_use_bt_ant = enable;

    const kel_hal_chan_entry* entry = kr7300_check_chan(kh, chan);
    if (!entry) {
        kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: invalid channel %u/0x%x; no mapping\n", __func__,
                            chan ? chan->channel : 0u, chan ? chan->channel_flags : 0u);
        return false;
    }
    // Only the value 1 asks for the antenna, though the state keeps whatever number was passed.
    const bool use_bt = enable == 1;
    if (use_bt || kr->kh_ant_div_supported)
        kh->kh_caps.hc_word2 |= CAP_ANT_DIV_BT;
    else
        kh->kh_caps.hc_word2 &= ~CAP_ANT_DIV_BT;

    if (mac240) {
        uint32_t w = kr7300_antenna_switch_common2_get(kh, (entry->channel_flags & CHANNEL_2GHZ) != 0);
        if (use_bt)
            w = (w & ~0xFFFFFFu) | (kh->kh_config.kc_common.kc_ant_switch_common2 & 0xFFFFFF);
        field(kh, KR_PHY_SWITCH_COM_2, 0, 24, w);
    }

    /* The image's own byte: on MAC 0x2C0 too, where the parameter query answers a constant. */
    const uint32_t a = kr->kh_image.bytes[L::antenna_diversity_control];
    kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "==>%s:EEP_ANTDIV_control %x \n ", __func__, a);
    if (a == 0) {
        kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "==>%s: Rx diversity off for EEP_ANTDIV_control 0 \n", __func__);
        return false;
    }
    // A control byte of 0xC9 gives 9 here, and its bits 6 and 7 are both set for the tests below.
    field(kh, KR_PHY_MC_GAIN_CTRL, 25, 6, a & 0x3F);

    if (mac240) {
        // The conditional operator binds last, so the value is 1 when either bit 6 or use_bt is
        // set.
        field(kh, KR_PHY_MC_GAIN_CTRL, 24, 1, ((a >> 6) & 1) || use_bt ? 1 : 0);
        field(kh, KR_PHY_CCK_DETECT, 13, 1, ((a >> 7) & 1) || use_bt ? 1 : 0);
        // Has to follow the write of the image's settings, because it replaces the same six bits.
        if (kh->kh_mac_rev >= 1 && (kh->kh_caps.hc_word2 & CAP_ANT_DIV_BT))
            field(kh, KR_PHY_MC_GAIN_CTRL, 25, 6, ANT_DIV_SETTINGS_DEFAULT);
        return true;
    }

    if (use_bt && (a & 0xC0)) {
        tesselin_bt_bits(kh, true);
    } else {
        // Also taken when use_bt is set but bits 6 and 7 are clear, as in 0x09; the default then
        // replaces the image's six bits.
        tesselin_bt_bits(kh, false);
        field(kh, KR_PHY_MC_GAIN_CTRL, 25, 6, ANT_DIV_SETTINGS_DEFAULT);
    }
    return true;
}
