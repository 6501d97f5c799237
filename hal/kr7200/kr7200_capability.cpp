// The kr7200 capability record, queries and switches, and the
// management-frame-protection mode.
#include "hal/kr7200/kr7200_capability.h"
#include "hal/kr7200/kr7200_desc.h"

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_state.h"

using namespace kr7200_reg;

namespace {

inline uint32_t bit(uint32_t n) { return 1u << n; }

inline bool mac_is(const kel_hal* kh, uint32_t v) { return kh->kh_mac_version == v; }
inline bool is_vor(const kel_hal* kh) { return mac_is(kh, KR7200_MAC_VOR) || mac_is(kh, KR7200_MAC_VOR_PCI); }
/* kr7220 revision 1 or later, and every chip after it. */
inline bool kr7220_r1_on(const kel_hal* kh)
{
    return kh->kh_mac_version > KR7200_MAC_KR7220 || (mac_is(kh, KR7200_MAC_KR7220) && kh->kh_mac_rev >= 1);
}

uint32_t param(kel_hal* kh, uint32_t id) { return kr7200EepromGetParam(kh, id); }

uint32_t wireless_modes(uint32_t flags, bool ht)
{
    // The HT limits nest: bit 4 of flags takes both HT widths from 5 GHz and bit 2 only HT40; on
    // 2.4 GHz bits 5 and 3 do the same. With ht set, flags 0x0B gives 11A with HT20 and HT40, but
    // 11B and 11G with HT20 alone.
    uint32_t modes = 0;
    if (flags & 0x01) {
        modes |= KH_MODE_11A;
        if (ht && !(flags & 0x10)) {
            modes |= KH_MODE_11NA_HT20;
            if (!(flags & 0x04))
                modes |= KH_MODE_11NA_HT40PLUS | KH_MODE_11NA_HT40MINUS;
        }
    }
    if (flags & 0x02) {
        modes |= KH_MODE_11B | KH_MODE_11G;
        if (ht && !(flags & 0x20)) {
            modes |= KH_MODE_11NG_HT20;
            if (!(flags & 0x08))
                modes |= KH_MODE_11NG_HT40PLUS | KH_MODE_11NG_HT40MINUS;
        }
    }
    return modes;
}

/* GPIO 0's input level, from the input field of 0x4048 (kr7200 to kr7230). */
uint32_t gpio0_input(kel_hal* kh)
{
    const uint32_t mac = kh->kh_mac_version;
    // The input field starts at a bit equal to the pin count, 14, 10 or 12, that
    // kr7200FillCapabilityInfo records for these chips; pin 0 is its lowest bit.
    const uint32_t shift = mac < KR7200_MAC_KR7220 ? 14 : mac < KR7200_MAC_KR7230 ? 10 : 12;
    return (rd(kh, 0x4048) >> shift) & 1;
}

uint8_t rx_chain_mask(kel_hal* kh, uint32_t op_flags)
{
    // On this device ID without 5 GHz operation the image's mask is not read: GPIO 0 low gives
    // chains 0, 1 and 2 (mask 7), high gives chains 0 and 2 (mask 5).
    if (kh->kh_devid == 0x0023 && !(op_flags & 0x01) && !mac_is(kh, KR7200_MAC_KR7250) &&
        !mac_is(kh, KR7200_MAC_KR7240))
        return gpio0_input(kh) == 0 ? 7 : 5;
    return (uint8_t)param(kh, KR7200_EEP_RX_MASK);
}

uint32_t flag_word1(kel_hal* kh, bool ht, bool rfsilent)
{
    const uint32_t mac = kh->kh_mac_version;
    // These bits go to every chip; among them bit 19 lets kr7200SetCapability switch capability
    // 20. Bits 24 and 25, added by chip below, are read back as capabilities 58 and 59.
    uint32_t w = bit(0) | bit(1) | bit(3) | bit(5) | bit(7) | bit(9) | bit(11) | bit(12) | bit(14) | bit(15) |
                 bit(16) | bit(17) | bit(19) | bit(26) | bit(27);
    if (ht)
        w |= bit(22);
    if (mac == KR7200_MAC_KR7240 || mac == KR7200_MAC_KR7250)
        w |= bit(23);
    if (mac >= KR7200_MAC_KR7220)
        w |= bit(24) | bit(29);
    if (mac == KR7200_MAC_KR7220 || mac == KR7200_MAC_KR7240)
        w |= bit(25);
    if (rfsilent)
        w |= bit(28);
    if (mac >= KR7200_MAC_40)
        w |= bit(30) | bit(31);
    return w;
}

uint32_t flag_word2(kel_hal* kh)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint32_t mac = kh->kh_mac_version;
    uint32_t w = bit(10) | bit(17) | bit(19) | bit(24);
    if (mac >= KR7200_MAC_40)
        w |= bit(0) | bit(2) | bit(3) | bit(6);
    else
        kel_hal_debug_print(kh, KH_DBG_RESET, "No MBSSID aggregation support\n");
    if (mac < KR7200_MAC_KR7220)
        w |= bit(1);
    if (!is_vor(kh) && mac != KR7200_MAC_40 && mac != KR7200_MAC_KR7220)
        w |= bit(5);
    if (mac != KR7200_MAC_KR7220 && mac != KR7200_MAC_KR7230)
        w |= bit(7);
    if (mac >= KR7200_MAC_KR7220)
        w |= bit(8) | bit(9) | bit(13);
    if (mac == KR7200_MAC_KR7220)
        w |= bit(11);
    // The kr7250 takes this bit from the calibration image, the other chips from the device ID.
    if (mac == KR7200_MAC_KR7250 ? param(kh, KR7200_EEP_DEV_TYPE_BIT4) != 0 : kh->kh_devid == 0x0029)
        w |= bit(12);
    if (mac == KR7200_MAC_KR7220 || mac == KR7200_MAC_KR7240)
        w |= bit(14);
    if (mac >= KR7200_MAC_KR7220 && mac != KR7200_MAC_KR7240)
        w |= bit(18);
    // All four conditions must hold, and the mask 0x9 wants bits 0 and 3 of the second control
    // word together: 0xB passes, 0x8 and 0x1 do not.
    if (mac == KR7200_MAC_KR7230 && param(kh, KR7200_EEP_ANT_DIV_CTL1) > 2 && kr->kh_ant_div_control == 0 &&
        (param(kh, KR7200_EEP_ANT_DIV_CTL2) & 0x9) == 0x9)
        w |= bit(23);
    return w;
}

inline uint32_t answer(uint32_t* result, uint32_t value)
{
    // A null result is allowed: the caller then learns only that the capability is there.
    if (result)
        *result = value;
    return KH_CAP_YES;
}

// yes_if answers for something the chip either has or lacks, on_off for something present that can
// be switched: false becomes "not supported" in the one and "off" in the other.
inline uint32_t yes_if(bool on) { return on ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED; }
inline uint32_t on_off(bool on) { return on ? KH_CAP_YES : KH_CAP_OFF; }
inline uint32_t with_bit(uint32_t word, uint32_t mask, bool on) { return on ? word | mask : word & ~mask; }

}  // namespace

bool kr7200FillCapabilityInfo(kel_hal* kh)
{
    // Needs the MAC version, the attached calibration image and a filled trigger-level ceiling,
    // which it copies into hc_tx_trig_level_max; kr7200AttachChip therefore calls it after
    // kr7200HwAttach and set_trigger_levels.
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    kel_hal_caps* caps = &kh->kh_caps;
    const uint32_t mac = kh->kh_mac_version;
    const bool ht = kh->kh_config.htEnable != 0;

    kh->kh_cap71_value = (uint16_t)param(kh, KR7200_EEP_DEV_TYPE);
    kh->kh_regdomain = (uint16_t)param(kh, KR7200_EEP_REG_0);
    uint16_t regdomain1 = (uint16_t)param(kh, KR7200_EEP_REG_1);
    // From the kr7230 on the low five bits are set whatever the image holds, so the test of bit 1
    // below picks 0x0B80 for those chips.
    if (mac >= KR7200_MAC_KR7230)
        regdomain1 |= 0x1F;
    kh->kh_regcap = regdomain1;
    caps->hc_reg_cap_bits = (regdomain1 & 0x2) ? 0x0B80 : 0x0880;
    if ((regdomain1 & 0x1) && is_vor(kh))
        caps->hc_reg_cap_bits |= 0x40;

    const uint32_t op_flags = param(kh, KR7200_EEP_OP_MODE);
    caps->hc_wireless_modes = wireless_modes(op_flags, ht);
    caps->hc_tx_chainmask = (uint8_t)param(kh, KR7200_EEP_TX_MASK);
    caps->hc_rx_chainmask = rx_chain_mask(kh, op_flags);

    /* Ten queue records and 128 key-cache entries are all the chip has: an
       image asking for more is held to them (entries past 128 would land on
       baseband registers). */
    const uint32_t dev_caps = param(kh, KR7200_EEP_OP_CAP);
    // The queue count is in bits 4-8 and the key-cache size, as a power of two, in bits 12-15:
    // 0x6060 gives 6 queues and 64 keys. A zero field means the maximum, not none, and 0x8000 asks
    // for 256 keys and gets 128.
    uint32_t queues = (dev_caps >> 4) & 0x1F;
    caps->kh_num_tx_queues = queues == 0 || queues > KR7200_MAX_TX_QUEUES ? KR7200_MAX_TX_QUEUES : (uint16_t)queues;
    uint32_t key_bits = (dev_caps >> 12) & 0xF;
    uint32_t keys = 1u << key_bits;
    caps->hc_keycache_size = key_bits == 0 || keys > KR7200_MAX_KEYCACHE ? KR7200_MAX_KEYCACHE : (uint16_t)keys;

    caps->hc_low_5ghz_chan = 4920;
    caps->hc_high_5ghz_chan = 6100;
    caps->hc_low_2ghz_chan = 2312;
    caps->hc_high_2ghz_chan = 2732;
    caps->hc_cap82 = 4;
    caps->hc_tx_trig_level_max = kh->kh_config.kc_common.kh_max_tx_trig_level;
    caps->hc_rts_aggr_limit = mac < KR7200_MAC_40 ? 0x2000 : 0xFFFF;
    caps->hc_cap70 = mac < KR7200_MAC_40 ? 0 : kh->kh_config.kc_common.kc_hw_mfp;
    caps->hc_num_gpio_pins = mac == KR7200_MAC_KR7250   ? 16
                             : mac < KR7200_MAC_KR7220  ? 14
                             : mac < KR7200_MAC_KR7230  ? 10
                                                        : 12;
    kr->kh_num_ant_cfg_2ghz = kr7200EepromGetNumAntConfig(kh, true);
    kr->kh_num_ant_cfg_5ghz = kr7200EepromGetNumAntConfig(kh, false);
    caps->hc_cap65 = 64;
    caps->hc_cap66 = 64;
    caps->hc_num_tx_maps = 1;
    caps->hc_tx_desc_len = KR7200_TX_DESC_LEN;
    caps->hc_tx_status_len = 0;
    caps->hc_rx_status_len = 0;
    caps->hc_cap74 = 13;
    caps->hc_cap73 = 1;
    caps->hc_cap134 = 8;
    caps->hc_rx_tstamp_bits = 32;
    caps->hc_cal_interval = 2000;
    caps->hc_cap109 = 3000;
    caps->hc_cap125 = (uint8_t)param(kh, KR7200_EEP_MODAL_VER);
    caps->hc_cap114 = 2;
    caps->hc_cap115 = 2;
    caps->hc_cap95 = 0;

    // Bit 0 turns the feature on, bit 1 is the polarity and bits 2-4 the GPIO: 0x0B gives GPIO 2
    // with polarity 1. With bit 0 clear the GPIO and polarity fields keep what they had.
    const uint16_t rfsilent = (uint16_t)param(kh, KR7200_EEP_RF_SILENT);
    kh->kh_rfkill_word = rfsilent;

    caps->hc_word1 = flag_word1(kh, ht, rfsilent & 1);
    caps->hc_word2 = flag_word2(kh);
    caps->hc_word3 = 0;

    // Bit 2 is not added on revision 0 of the kr7220; capability 3 answers from this bit.
    if (!(mac_is(kh, KR7200_MAC_KR7220) && kh->kh_mac_rev == 0))
        kr->kh_misc_mode |= KR7200_MISC_MODE_BIT2;
    // Only bit 7 is marked free below the kr7220, bits 7 to 15 from it on.
    kr->kh_gentimer_free_mask = mac < KR7200_MAC_KR7220 ? 0x0080 : 0xFF80;
    if (rfsilent & 1) {
        kr->kh_rfsilent_gpio = (rfsilent >> 2) & 0x7;
        kr->kh_rfsilent_polarity = (rfsilent >> 1) & 1;
        kel_hal_set_capability(kh, KH_CAP_RFKILL, 1, 1, nullptr);
    }
    kh->kh_config.kh_tpcEnabled = 1;
    return true;
}

uint32_t kr7200GetCapability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result)
{
    // Of the ids answered here, only those that go through answer write to result; for the others
    // the return code is the whole reply.
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const kel_hal_caps* caps = &kh->kh_caps;
    const uint32_t mac = kh->kh_mac_version;
    switch (id) {
    case 1:
        switch (sub_id) {
        case 0: case 1: case 2: case 4: case 5: case 127:
            return KH_CAP_YES;
        case 6:
            return yes_if(mac >= KR7200_MAC_KR7220);
        default:
            return KH_CAP_NOT_SUPPORTED;
        }
    case 2:
        if (sub_id == 0)
            return KH_CAP_YES;
        if (sub_id == 1)
            return on_off(kr->kh_sta_id1_defaults & KR7200_STA_ID1_MIC_HW);
        // Sub-ids above 1 share the reply of capability 3, which does not look at the sub-id.
        return kr7200GetCapability(kh, 3, sub_id, result);
    case 3:
        // The sense is inverted: with bit 2 set the return value is 1, which callers read as off;
        // with it clear it is 0, yes.
        return (kr->kh_misc_mode & KR7200_MISC_MODE_BIT2) ? 1 : 0;
    case 4:
        return kr->kh_ani_hw_phy_counters ? KH_CAP_YES : KH_CAP_OFF;
    case 5:
        if (sub_id == 0)
            return KH_CAP_YES;
        // Reads the live register, since kr7200SetCapability writes the bit straight to the chip
        // and keeps no copy.
        if (sub_id == 1)
            return on_off(rd(kh, 0xA208) & bit(13));
        return KH_CAP_NOT_HANDLED;
    case 16:
        if (sub_id == 1)
            return on_off(kh->kh_config.kh_tpcEnabled);
        return KH_CAP_YES;
    case 17: case 22: case 89:
        return KH_CAP_YES;
    case 19:
        if (sub_id == 0)
            return KH_CAP_YES;
        if (sub_id == 1)
            return on_off(kr->kh_sta_id1_defaults & KR7200_STA_ID1_BIT31);
        return KH_CAP_NOT_HANDLED;
    case 20:
        if (sub_id == 0)
            return yes_if(caps->hc_word1 & bit(19));
        if (sub_id == 1)
            return on_off(kr->kh_misc_mode & KR7200_MISC_MODE_BIT3);
        return KH_CAP_NOT_HANDLED;
    case KH_CAP_RFKILL:
        if (sub_id == 3)
            return KH_CAP_NOT_SUPPORTED;
        return kel_hal_get_capability(kh, id, sub_id, result);
    case 43:
        return is_vor(kh) ? KH_CAP_NOT_SUPPORTED : KH_CAP_YES;
    case 52: case 54:
        return yes_if(mac == KR7200_MAC_40);
    case 53:
        return yes_if(kr->kh_rifs_enabled == 1);
    case 56:
        return answer(result, kr->kh_num_ant_cfg_2ghz);
    case 57:
        return answer(result, kr->kh_num_ant_cfg_5ghz);
    case 58:
        return answer(result, (caps->hc_word1 >> 24) & 1);
    case 59:
        return answer(result, (caps->hc_word1 >> 25) & 1);
    case 61:
        return yes_if((mac_is(kh, KR7200_MAC_KR7220) && kh->kh_mac_rev >= 1) || mac == KR7200_MAC_KR7240);
    case 67:
        // The image is asked only on kr7220 revision 1 and later, where a value of 1 withdraws the
        // capability; earlier chips answer yes without reading it.
        return kr7220_r1_on(kh) && param(kh, KR7200_EEP_RC_CHAIN_MASK) == 1 ? KH_CAP_NOT_SUPPORTED : KH_CAP_YES;
    case 68:
        return yes_if(mac == KR7200_MAC_KR7220);
    case 69:
        return yes_if(is_vor(kh) || mac == KR7200_MAC_40);
    case 83:
        return yes_if(caps->hc_word2 & bit(10));
    case 84:
        return yes_if(((mac_is(kh, KR7200_MAC_KR7220) && kh->kh_mac_rev >= 1) || mac == KR7200_MAC_KR7240) &&
                      param(kh, KR7200_EEP_OL_PWRCTRL) != 0);
    case 85:
        return answer(result, mac < KR7200_MAC_KR7240 ? 117000 : 0xFFFFFFFF);
    case 86:
        return answer(result, mac == KR7200_MAC_KR7240 ? 162000 : 0xFFFFFFFF);
    case 116:
        return yes_if(mac == KR7200_MAC_KR7230 || mac == KR7200_MAC_KR7250);
    default:
        return kel_hal_get_capability(kh, id, sub_id, result);
    }
}

bool kr7200SetCapability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status)
{
    // sub_id has no effect on the ids handled here. Ids 2, 19, 20 and 89 change only words kept in
    // kr and write no register at this point, whereas 5 and 11 reach the chip at once.
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const bool on = value != 0;
    switch (id) {
    case 2:
        kr->kh_sta_id1_defaults = with_bit(kr->kh_sta_id1_defaults, KR7200_STA_ID1_MIC_HW, on);
        return true;
    case 5:
        wr(kh, 0xA208, with_bit(rd(kh, 0xA208), bit(13), on));
        return true;
    case 11:
        kh->kh_caps.hc_cap11 = value;
        wr(kh, 0x8048, value);
        return true;
    case 16:
        kh->kh_config.kh_tpcEnabled = on;
        return true;
    case 19:
        kr->kh_sta_id1_defaults = with_bit(kr->kh_sta_id1_defaults, KR7200_STA_ID1_BIT31, on);
        return true;
    case 20:
        // Without bit 19 of word 1 the family has no such switch, and the request goes to the
        // common setter.
        if (!(kh->kh_caps.hc_word1 & bit(19)))
            return kel_hal_set_capability(kh, id, sub_id, value, status);
        kr->kh_misc_mode = with_bit(kr->kh_misc_mode, KR7200_MISC_MODE_BIT3, on);
        return true;
    case 89:
        // Sets the same bit that id 2 switches and ignores value: id 89 cannot turn it off again,
        // id 2 can.
        kr->kh_sta_id1_defaults |= KR7200_STA_ID1_MIC_HW;
        return true;
    default:
        return kel_hal_set_capability(kh, id, sub_id, value, status);
    }
}

void kr7200_set_hwmfpsupport(kel_hal* kh, uint32_t mode)
{
    // The mode is recorded on every chip, before the version test; only the register programming
    // is limited to MAC 0x40 and later.
    kel_hal_set_capability(kh, 70, 0, mode, nullptr);
    if (kh->kh_mac_version < KR7200_MAC_40) {
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s legacy hardware\n", __func__);
        return;
    }
    switch (mode) {
    case 0:
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s forced to use QOSDATA\n", __func__);
        return;
    case 2: {
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s using HW crypto\n", __func__);
        wr(kh, 0x8060, (rd(kh, 0x8060) & 0xFFFF) | 0xC7FF0000);
        // Bits 1 and 2 of 0x8344 exclude each other: hardware crypto sets bit 1 and clears bit 2,
        // pass-through does the reverse, so a change between the two modes leaves no stale bit.
        uint32_t opts = (rd(kh, 0x8344) | bit(1)) & ~bit(2);
        wr(kh, 0x8344, opts);
        const uint32_t qos = kel_hal_get_mfp_support(kh) ? 0x10 : 0xFF;
        // The register is read again so that the bits written just above survive; only bits 8-15
        // change, to 0x10 or 0xFF.
        wr(kh, 0x8344, (rd(kh, 0x8344) & ~0xFF00u) | (qos << 8));
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s using HW crypto, mfp_qos = %x\n", __func__, qos);
        return;
    }
    case 1:
        kel_hal_debug_print(kh, KH_DBG_KEYCACHE, "%s using passthru\n", __func__);
        wr(kh, 0x8344, (rd(kh, 0x8344) & ~bit(1)) | bit(2));
        return;
    default:
        return;
    }
}
