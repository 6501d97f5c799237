// kr7300 board settings from the calibration image.
#include "hal/kr7300/kr7300_board.h"

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"

using namespace kr7300_reg;
namespace L = kr7300_image_layout;

namespace {

/* Feature bits of the image. */
constexpr uint8_t FEATURE_TUNING_CAPS = 1u << 6;
constexpr uint8_t FEATURE_XPA_TIMING = 1u << 7;
constexpr uint8_t MISC_DRIVE_STRENGTH = 1u << 0;
constexpr uint8_t MISC_XLNA_BIAS = 1u << 6;

/* Antenna switch and diversity. */
constexpr uint32_t KR_PHY_SWITCH_CHAIN_0 = 0xA284;   // chain stride 0x1000
constexpr uint32_t KR_PHY_SWITCH_COM = 0xA288;
constexpr uint32_t KR_PHY_SWITCH_COM_2 = 0xA28C;
constexpr uint32_t KR_PHY_MC_GAIN_CTRL = 0x9E28;     // antenna-diversity control
constexpr uint32_t KR_PHY_RESTART = 0x9E24;
constexpr uint32_t KR_PHY_CCK_DETECT = 0x9FC0;
constexpr uint32_t KR_BTCOEX_WL_LNADIV = 0x1A64;
constexpr uint32_t KR_PHY_XPA_TIMING = 0xA264;
constexpr uint32_t KR_PHY_ATTEN_0 = 0x9E18;          // chain stride 0x1000

/* Radio (analog) registers. */
constexpr uint32_t KR_RADIO_BIAS_SINGLE = 0x16284;
constexpr uint32_t KR_RADIO_BIAS_MORVATH = 0x1628C;
constexpr uint32_t KR_RADIO_BIAS = 0x16288;
constexpr uint32_t KR_RADIO_BIAS2 = 0x16290;
constexpr uint32_t KR_RADIO_RXTX2 = 0x1610C;         // per chain, stride 0x400
constexpr uint32_t KR_RADIO_DRIVE_1 = 0x160C0;
constexpr uint32_t KR_RADIO_DRIVE_2 = 0x160C4;
constexpr uint32_t KR_RADIO_DRIVE_4 = 0x160CC;
constexpr uint32_t KR_RADIO_TRIM = 0x16C88;
constexpr uint32_t KR_SWREG_CTRL = 0x7008;
constexpr uint32_t KR_SWREG_ENABLE = 0x700C;
constexpr uint32_t KR_RTC_PLL_SETTLE = 0x7048;
constexpr uint32_t KR_PHY_THERMAL_CAL = 0xA450;
// The same address as KR_RADIO_BIAS2. The two uses do not meet on one chip: the bias is written
// there on three-chain parts, the tuning capacitors on the single-chain group and MAC 0x300.
constexpr uint32_t KR_RADIO_XTAL_ANALOG = 0x16290;
constexpr uint32_t KR_RADIO_XTAL_MORVATH = 0x16298;

// Pin 9 alone, used when the configuration gives no mask of its own.
constexpr uint32_t KR7300_GPIO_MASK_240_DEFAULT = 1u << 9;

const uint8_t* image(kel_hal* kh) { return kr7300_from_hal(kh)->kh_image.bytes; }
// Byte offset of the band's block within the image; the per-band fields are found by adding an
// L::modal offset to it.
uint32_t modal(bool is_2ghz) { return is_2ghz ? L::modal_2g : L::modal_5g; }

bool is_mac200_early(const kel_hal* kh) { return kr7300_is_mac(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2; }

/* Writes v to reg until it reads back v. */
void write_confirm(kel_hal* kh, uint32_t reg, uint32_t v)
{
    // The value is written again on every try, not just polled. A register that never confirms
    // costs 1000 steps of 10 us, about 10 ms of busy waiting, and then the caller carries on.
    for (uint32_t i = 0; i < KR7300_REGULATOR_TRIES; i++) {
        wr(kh, reg, v);
        if (rd(kh, reg) == v)
            return;
        OS_DELAY(KR7300_REGULATOR_STEP_US);
    }
    kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: reg 0x%x never read back 0x%08x\n", __func__, reg, v);
}

/* Sets or clears one bit of reg, then waits until it reads so. */
void bit_settle(kel_hal* kh, uint32_t reg, uint32_t bit, bool set)
{
    // Unlike write_confirm this writes once and then only polls, with the same limit of about 10
    // ms.
    rmw(kh, reg, set ? 0 : bit, set ? bit : 0);
    for (uint32_t i = 0; i < KR7300_REGULATOR_TRIES; i++) {
        if (((rd(kh, reg) & bit) != 0) == set)
            return;
        OS_DELAY(KR7300_REGULATOR_STEP_US);
    }
    kel_hal_debug_print(kh, KH_DBG_UNMASKABLE, "%s: reg 0x%x bit 0x%x never read %d\n", __func__, reg, bit, (int)set);
}

bool chain1_present(const kel_hal* kh) { return !kr7300_is_single_chain_group(kh); }
bool chain2_present(const kel_hal* kh)
{
    return chain1_present(kh) && !kr7300_is_mac(kh, KR7300_MAC_300) && !kr7300_is_mac(kh, KR7300_MAC_MORVATH);
}

}  // namespace

// Besides the number of chains, this decides which radio registers the steps below use, whether
// the diversity control is written and how the regulator is programmed.
bool kr7300_is_single_chain_group(const kel_hal* kh)
{
    return is_mac200_early(kh) || kr7300_is_mac(kh, KR7300_MAC_240);
}

// The arguments of field are register, lowest bit, width and value. The single-chain group takes
// the level as one 4-bit field, while Morvath, Tesselin and MAC 0x300 keep its low two bits. The
// remaining chips split it over two registers: level 6 puts 2 in KR_RADIO_BIAS and 1 in
// KR_RADIO_BIAS2.
bool kr7300_xpa_bias_level_apply(kel_hal* kh, bool is_2ghz)
{
    const uint32_t b = kr7300_xpa_bias_level_get(kh, is_2ghz);
    if (kr7300_is_single_chain_group(kh)) {
        field(kh, KR_RADIO_BIAS_SINGLE, 12, 4, b & 0xF);
    } else if (kr7300_is_morvath_or_tesselin(kh)) {
        field(kh, KR_RADIO_BIAS_MORVATH, 8, 2, b & 3);
    } else {
        field(kh, KR_RADIO_BIAS, 8, 2, b & 3);
        if (!kr7300_is_mac(kh, KR7300_MAC_300)) {
            field(kh, KR_RADIO_BIAS2, 0, 2, (b >> 2) & 3);
            rmw(kh, KR_RADIO_BIAS2, 0, 1u << 2);
        }
    }
    return true;
}

bool kr7300_xpa_timing_control_apply(kel_hal* kh, bool is_2ghz)
{
    if (!(image(kh)[L::feature_flags] & FEATURE_XPA_TIMING) || !kr7300_is_mac(kh, KR7300_MAC_1C0))
        return true;
    const uint8_t delay = image(kh)[modal(is_2ghz) + L::modal::xpa_on_delay];
    // The 2 GHz delay sits in bits 8-15 and the 5 GHz delay in bits 0-7, so applying one band
    // leaves the other band's value in place.
    field(kh, KR_PHY_XPA_TIMING, is_2ghz ? 8 : 0, 8, delay);
    return true;
}

// Works in layers, each able to override the one before: the switch tables from the image, then
// the diversity bits, then a fixed antenna if one is selected. Moving a later block up would let
// the image's values overwrite it.
bool kr7300_ant_ctrl_apply(kel_hal* kh, bool is_2ghz)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const bool mac240 = kr7300_is_mac(kh, KR7300_MAC_240);
    const bool tesselin = kr7300_is_tesselin(kh);
    const bool lna_div_bt = kr->kh_lna_div_use_bt_ant == 1;
    const uint32_t common2_override = kh->kh_config.kc_common.kc_ant_switch_common2 & 0xFFFFFF;

    if (mac240 && kr7300_rx_gain_type_get(kh) == 0 && kh->kh_gpio_cfg_output) {
        // Each bit set in the mask stands for one pin: a configured mask of 0x201 would set up
        // pins 0 and 9.
        const uint32_t mask = kh->kh_config.kc_common.kc_gpio_mask_240 ? kh->kh_config.kc_common.kc_gpio_mask_240
                                                             : KR7300_GPIO_MASK_240_DEFAULT;
        for (uint32_t pin = 0; pin < 32; pin++)
            if (mask & (1u << pin))
                kh->kh_gpio_cfg_output(kh, pin, 1);
    }

    uint32_t w = kr7300_antenna_switch_common_get(kh, is_2ghz);
    if (kr7300_is_morvath_or_tesselin(kh)) {
        // Replaces bits 20-23 of the image's word by 1, so 0x345678 is written as 0x145678.
        if (kr7300_is_morvath_r0(kh))
            w = (w & ~0xF00000u) | (1u << 20);
        field(kh, KR_PHY_SWITCH_COM, 0, 24, w);
    } else {
        field(kh, KR_PHY_SWITCH_COM, 0, 16, w);
    }

    if (kr7300_mci_is_new_chip(kh)) {
        field(kh, KR_GLB_SWREG_DISCONT, 4, 12, kr7300_spdt_switch_get(kh, is_2ghz) & 0xFFF);
        rmw(kh, KR_GLB_SWREG_DISCONT, 0, 1);
    }

    uint32_t w2 = kr7300_antenna_switch_common2_get(kh, is_2ghz);
    // With the Bluetooth antenna in use on MAC 0x240, the configured word replaces all 24 bits
    // from the image, even when it is 0.
    if (mac240 && lna_div_bt)
        w2 = (w2 & ~0xFFFFFFu) | common2_override;
    field(kh, KR_PHY_SWITCH_COM_2, 0, 24, w2);

    // A receive mask of 2 means that chain 1 alone receives. Morvath then gets chain 1's image
    // value in the chain 0 register; kr7300_attenuation_apply makes the same swap.
    const uint32_t chain0 = kr7300_is_morvath(kh) && kr->kh_rx_chainmask == 2 ? 1 : 0;
    field(kh, KR_PHY_SWITCH_CHAIN_0, 0, 12, kr7300_antenna_switch_chain_get(kh, chain0, is_2ghz));
    if (!kr7300_is_single_chain_group(kh) && !tesselin) {
        // Chain 1 is held at 0 while the reload thread of the attach code keeps its window open.
        // The end of the window writes nothing, so the image's value comes back with the next call
        // of this method.
        const uint32_t c1 = kr->kh_rx_gain_hold ? 0 : kr7300_antenna_switch_chain_get(kh, 1, is_2ghz);
        field(kh, KR_PHY_SWITCH_CHAIN_0 + 0x1000, 0, 12, c1);
        if (!kr7300_is_mac(kh, KR7300_MAC_300) && !kr7300_is_morvath(kh))
            field(kh, KR_PHY_SWITCH_CHAIN_0 + 0x2000, 0, 12, kr7300_antenna_switch_chain_get(kh, 2, is_2ghz));
    }

    if (kr7300_is_single_chain_group(kh) || tesselin) {
        const uint32_t g = kr7300_image_param_get(kh, KR7300_PARAM_ANT_DIV_CTL);
        uint32_t v = rd(kh, KR_PHY_MC_GAIN_CTRL) & ~(0x7Fu << 24);
        // The low six bits of g go to bits 25-30 and its bit 6 to bit 24: g = 0x49 gives 9 << 25
        // plus 1 << 24, which is 0x13000000.
        v |= ((g & 0x3F) << 25) | (((g >> 6) & 1) << 24);
        if (mac240 && lna_div_bt)
            v |= 1u << 24;
        if (tesselin) {
            // On Tesselin the setting alone is not enough; the image must also have bit 6 or 7 of
            // g set. Otherwise bits 23 and 24 are cleared, including a bit 24 just taken from the
            // image.
            if (lna_div_bt && (g & 0xC0)) {
                rmw(kh, KR_PHY_RESTART, 0, 1u << 21);
                rmw(kh, KR_BTCOEX_WL_LNADIV, 0, 1u << 15);
                v |= 1u << 23;
            } else {
                rmw(kh, KR_PHY_RESTART, 1u << 21, 0);
                rmw(kh, KR_BTCOEX_WL_LNADIV, 1u << 15, 0);
                v &= ~((1u << 24) | (1u << 23));
            }
        }
        wr(kh, KR_PHY_MC_GAIN_CTRL, v);
        // Bit 13 has a different source on each chip: the Bluetooth-antenna setting on MAC 0x240,
        // that setting together with bit 6 of g on Tesselin, and bit 7 of g on the early MAC
        // 0x200.
        bool b13;
        if (mac240)
            b13 = lna_div_bt;
        else if (tesselin)
            b13 = lna_div_bt && (g & 0x40);
        else
            b13 = (g >> 7) & 1;
        field(kh, KR_PHY_CCK_DETECT, 13, 1, b13 ? 1 : 0);
    }

    // Overwrites the six bits taken from g with 9 and leaves bit 24 alone, so it has to come after
    // the write of v above.
    if (is_mac200_early(kh) || (mac240 && kh->kh_mac_rev != 0) || tesselin) {
        if ((kh->kh_caps.hc_word2 & (1u << 23)) ||
            kr7300_mci_state(kh, KR7300_MCI_STATE_IS_TESSELIN_ARCH1, nullptr) != 0)
            field(kh, KR_PHY_MC_GAIN_CTRL, 25, 6, 9);
    }

    // Modes outside 1-4, 0 among them, leave the diversity result above in force.
    const uint32_t fixed = kr->kh_ant_switch_mode;
    if ((mac240 || tesselin) && fixed >= 1 && fixed <= 4) {
        // Bits 24-30 are cleared first, so the additions below cannot carry into neighbouring
        // bits. With bit 26 ORed in for modes 2 to 4, the six-bit field at bit 25 ends up as 9, 6,
        // 14 and 2 for modes 1 to 4.
        const uint32_t v = rd(kh, KR_PHY_MC_GAIN_CTRL) & ~((0x7Fu << 24) | (0x3Fu << 9));
        static const uint32_t add[5] = {0, 0x12000000, 0x8000000, 0x18000000, 0};
        static const char* const name[5] = {"", "FIXED_A", "FIXED_B", "FIXED_A+B", "FIXED_A-B"};
        wr(kh, KR_PHY_MC_GAIN_CTRL, fixed == 1 ? v + add[1] : (v + add[fixed]) | (1u << 26));
        // Takes back the bit 13 that the diversity block may have set.
        rmw(kh, KR_PHY_CCK_DETECT, 1u << 13, 0);
        kel_hal_debug_print(kh, KH_DBG_RESET, "%s: %s\n", __func__, name[fixed]);
        if (mac240) {
            field(kh, KR_PHY_SWITCH_COM_2, 0, 24, common2_override);
        } else {
            // The mask above has just cleared bit 24, so Tesselin sets it again here.
            rmw(kh, KR_PHY_MC_GAIN_CTRL, 0, 1u << 24);
            rmw(kh, KR_BTCOEX_WL_LNADIV, 0, 1u << 15);
        }
    }
    return true;
}

bool kr7300_drive_strength_apply(kel_hal* kh)
{
    if (!(image(kh)[L::misc_config] & MISC_DRIVE_STRENGTH))
        return true;
    // The three constants repeat the bit group 101: six times in bits 6-23 here, nine times in
    // bits 5-31 of the second register and three times in bits 23-31 of the third. The masks keep
    // the bits outside those ranges.
    wr(kh, KR_RADIO_DRIVE_1, (rd(kh, KR_RADIO_DRIVE_1) & 0xFF00003F) | 0xB6DB40);
    wr(kh, KR_RADIO_DRIVE_2, (rd(kh, KR_RADIO_DRIVE_2) & 0x1F) | 0xB6DB6DA0);
    wr(kh, KR_RADIO_DRIVE_4, (rd(kh, KR_RADIO_DRIVE_4) & 0x7FFFFF) | 0xB6800000);
    return true;
}

bool kr7300_x_lNA_bias_strength_apply(kel_hal* kh, bool is_2ghz)
{
    if (!(image(kh)[L::misc_config] & MISC_XLNA_BIAS) || !kr7300_is_mac(kh, KR7300_MAC_1C0))
        return true;
    // One byte carries two bits per chain, chain 0 lowest: 0x1B gives 3 to chain 0, 2 to chain 1
    // and 1 to chain 2.
    uint32_t v = image(kh)[modal(is_2ghz) + L::modal::xlna_bias_strength];
    for (uint32_t chain = 0; chain < 3; chain++, v >>= 2)
        field(kh, KR_RADIO_RXTX2 + 0x400 * chain, 30, 2, v & 3);
    return true;
}

// A nonzero image parameter has full regulator values programmed; zero merely switches a few bits.
// The radio registers r and c are used as a pair, and their addresses differ on Morvath and
// Tesselin.
bool kr7300_internal_regulator_apply(kel_hal* kh)
{
    const bool combo = kr7300_is_morvath_or_tesselin(kh);
    const uint32_t r = combo ? 0x16340 : 0x16C40;
    const uint32_t c = combo ? 0x16344 : 0x16C44;
    const uint32_t on_bit21 = 1u << 21;

    if (kr7300_image_param_get(kh, KR7300_PARAM_INTERNAL_REGULATOR)) {
        if (kr7300_is_single_chain_group(kh)) {
            // Default level; only one-time-programmable words on the early MAC 0x200 can replace
            // it.
            uint32_t level = 8;
            if (is_mac200_early(kh)) {
                bool have_trim = false;
                uint32_t trim = 0;
                static const uint32_t kTrimWords[] = {5, 1};  // the later word overrides
                for (uint32_t word : kTrimWords) {
                    uint32_t v = 0;
                    // A word that cannot be read is skipped and whatever was found before it
                    // stays.
                    if (!kr7300_otp_read(kh, word, &v, true))
                        continue;
                    // Bit 7 marks a trim in bits 0-3 as valid and bit 31 a level in bits 24-27:
                    // 0x8A000083 carries trim 3 and level 10. The two are judged separately, so
                    // the trim may come from one word and the level from the other.
                    if (v & (1u << 7)) {
                        have_trim = true;
                        trim = v & 0xF;
                    }
                    if (v & (1u << 31))
                        level = (v >> 24) & 0xF;
                }
                if (have_trim) {
                    rmw(kh, KR_RADIO_TRIM, 1u << 20, 0);
                    rmw(kh, KR_RADIO_TRIM, 1u << 21, 0);
                    field(kh, KR_RADIO_TRIM, 22, 4, trim);
                }
            }
            uint32_t v;
            // The level enters only the 25 MHz value, in bits 4-7: the default 8 makes it
            // 0x31C4386.
            if (kr7300_from_hal(kh)->kh_clk_25mhz)
                v = (level << 4) | 0x31C4306;
            else
                v = kr7300_is_mac(kh, KR7300_MAC_240) ? 0x131C827A : 0x31C4378;
            // Bit 21 of c stays off while r and the upper bits of c change, and goes on last. Each
            // write is confirmed, or given up, before the next begins.
            rmw(kh, c, on_bit21, 0);
            write_confirm(kh, r, v);
            write_confirm(kh, c, (rd(kh, c) & 0x3FFFFF) | 0x10000000);
            write_confirm(kh, c, rd(kh, c) | on_bit21);
        } else if (combo) {
            wr(kh, r, kr7300_image_param_get(kh, KR7300_PARAM_SWREG));
        } else {
            // Bit 0 of the enable register is off while the control word changes and is set again
            // afterwards.
            rmw(kh, KR_SWREG_ENABLE, 1, 0);
            wr(kh, KR_SWREG_CTRL, kr7300_image_param_get(kh, KR7300_PARAM_SWREG));
            rmw(kh, KR_SWREG_ENABLE, 0, 1);
        }
    } else {
        if (kr7300_is_single_chain_group(kh)) {
            // The same bracket as above: bit 21 of c goes off, bit 0 of r on, and bit 21 back on,
            // with a wait for each to read back.
            bit_settle(kh, c, on_bit21, false);
            bit_settle(kh, r, 1, true);
            bit_settle(kh, c, on_bit21, true);
        } else if (combo) {
            rmw(kh, r, 0, 1);
        } else {
            rmw(kh, KR_RTC_PLL_SETTLE, 0, 3u << 2);
        }
    }
    return true;
}

bool kr7300_attenuation_apply(kel_hal* kh, uint32_t freq)
{
    const uint32_t k = kr7300_is_morvath(kh) && kr7300_from_hal(kh)->kh_rx_chainmask == 2 ? 1 : 0;
    field(kh, KR_PHY_ATTEN_0, 0, 6, (uint32_t)kr7300_attenuation_db_get(kh, k, freq) & 0x3F);
    uint32_t m = (uint32_t)kr7300_attenuation_margin_get(kh, k, freq);
    // The forced margin of 5 reaches the chain 0 register alone; the loop below still writes the
    // looked-up margins for the other chains.
    if (kr7300_rx_gain_type_get(kh) == 0 && kh->kh_config.kc_common.kc_atten_margin_force)
        m = 5;
    field(kh, KR_PHY_ATTEN_0, 12, 5, m & 0x1F);

    if (kr7300_is_single_chain_group(kh))
        return true;
    // Highest chain index: MAC 0x300, Morvath and Tesselin stop at chain 1, the remaining chips go
    // on to chain 2.
    const uint32_t last = (kr7300_is_mac(kh, KR7300_MAC_300) || kr7300_is_morvath_or_tesselin(kh)) ? 1 : 2;
    for (uint32_t chain = 1; chain <= last; chain++) {
        const uint32_t reg = KR_PHY_ATTEN_0 + 0x1000 * chain;
        field(kh, reg, 0, 6, (uint32_t)kr7300_attenuation_db_get(kh, chain, freq) & 0x3F);
        field(kh, reg, 12, 5, (uint32_t)kr7300_attenuation_margin_get(kh, chain, freq) & 0x1F);
    }
    return true;
}

// A negative selection clears bits 29 and 28 on the chains present. Otherwise bit 29 is set on all
// of them and bit 28 on the selected one: with s = 1, chain 0 gets 0 and chain 1 gets 1. The
// separate loops finish bit 29 on every present chain before any bit 28 changes.
bool kr7300_thermometer_apply(kel_hal* kh)
{
    const int32_t s = kr7300_thermometer_select_get(kh);
    const bool present[3] = {true, chain1_present(kh), chain2_present(kh)};
    if (s < 0) {
        for (uint32_t i = 0; i < 3; i++)
            if (present[i])
                rmw(kh, KR_RADIO_RXTX2 + 0x400 * i, 1u << 29, 0);
        for (uint32_t i = 0; i < 3; i++)
            if (present[i])
                rmw(kh, KR_RADIO_RXTX2 + 0x400 * i, 1u << 28, 0);
        return true;
    }
    for (uint32_t i = 0; i < 3; i++)
        if (present[i])
            rmw(kh, KR_RADIO_RXTX2 + 0x400 * i, 0, 1u << 29);
    for (uint32_t i = 0; i < 3; i++)
        if (present[i])
            field(kh, KR_RADIO_RXTX2 + 0x400 * i, 28, 1, (int32_t)i == s ? 1 : 0);
    return true;
}

bool kr7300_thermoCal_apply(kel_hal* kh)
{
    if (!kr7300_is_morvath(kh))
        return true;
    uint32_t v = 0;
    if (!kr7300_otp_read(kh, 1, &v, true))
        return true;
    const uint32_t b0 = v & 0xFF, b1 = (v >> 8) & 0xFF;
    // Two zero bytes count as no calibration, and the register keeps its value.
    if (b0 || b1) {
        field(kh, KR_PHY_THERMAL_CAL, 0, 8, b0);
        // The offset of 256 needs the ninth bit: 0x10 is written as 272, and the largest byte
        // gives 511, which still fits.
        field(kh, KR_PHY_THERMAL_CAL, 8, 9, b1 + 256);
    }
    return true;
}

bool kr7300_tuning_caps_apply(kel_hal* kh)
{
    if (!(image(kh)[L::feature_flags] & FEATURE_TUNING_CAPS))
        return true;
    uint32_t reg;
    // Chips outside these two groups are left untouched even when the image sets the feature flag.
    if (kr7300_is_single_chain_group(kh) || kr7300_is_mac(kh, KR7300_MAC_300))
        reg = KR_RADIO_XTAL_ANALOG;
    else if (kr7300_is_morvath_or_tesselin(kh))
        reg = KR_RADIO_XTAL_MORVATH;
    else
        return true;
    const uint32_t t = kr7300_tuning_caps_param_get(kh) & 0x7F;
    // The same seven bits go into both fields, 24-30 and 17-23: a value of 0x40 sets bits 30 and
    // 23.
    field(kh, reg, 24, 7, t);
    field(kh, reg, 17, 7, t);
    return true;
}

bool kr7300_board_settings_apply(kel_hal* kh, const kel_hal_chan_entry* chan)
{
    // A channel without the 2 GHz flag is treated as 5 GHz throughout. The band picks the image
    // block, while the attenuation step works from the channel frequency.
    const bool is_2ghz = (chan->channel_flags & CHANNEL_2GHZ) != 0;
    kr7300_xpa_bias_level_apply(kh, is_2ghz);
    kr7300_xpa_timing_control_apply(kh, is_2ghz);
    kr7300_ant_ctrl_apply(kh, is_2ghz);
    kr7300_drive_strength_apply(kh);
    kr7300_x_lNA_bias_strength_apply(kh, is_2ghz);
    if (!is_mac200_early(kh) && !kr7300_is_mac(kh, KR7300_MAC_300))
        kr7300_internal_regulator_apply(kh);
    kr7300_attenuation_apply(kh, chan->channel);
    kr7300_thermometer_apply(kh);
    kr7300_thermoCal_apply(kh);
    kr7300_tuning_caps_apply(kh);
    return true;
}
