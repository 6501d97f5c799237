// The kr7300 capability record, queries and switches.
#include "hal/kr7300/kr7300_capability.h"

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_image.h"

namespace L = kr7300_image_layout;

// Capability data is gathered from the board image, chip options, configuration and MAC revision,
// then served through numbered queries and switches. kr7300_fill_capability_info needs the image
// and chip identity in place and must run before queries that read the record.
// kr7300_get_capability answers from that record, from software mode words or from live registers,
// and kr7300_set_capability changes several of those same words and registers. Ids not handled
// here go to the shared kel_hal functions.
static inline uint32_t bit(uint32_t n) { return 1u << n; }

static inline bool mac_is(const kel_hal* kh, uint32_t version) { return kh->kh_mac_version == version; }

static inline bool mac_200_early(const kel_hal* kh) { return mac_is(kh, KR7300_MAC_200) && kh->kh_mac_rev <= 2; }

/* MAC 0x280 revision 2 or later, and MAC 0x2C0 revision 2 or later. */
static inline bool offload_words(const kel_hal* kh)
{
    return (mac_is(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2) ||
           (mac_is(kh, KR7300_MAC_TESSELIN) && kh->kh_mac_rev >= 2);
}

/* MAC 0x280 revision 3 or later, and MAC 0x2C0 revision 2 or later. */
static inline bool offload_capable(const kel_hal* kh)
{
    // Differs from offload_words only for MAC 0x280 revision 2, which gets the offload bits of
    // words 2 and 3 but not word 3 bits 2-4, and keeps the smaller hc_cap134 of 8.
    return (mac_is(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 3) ||
           (mac_is(kh, KR7300_MAC_TESSELIN) && kh->kh_mac_rev >= 2);
}

/* The flag shared by word 1 bit 25 and word 2 bit 25. */
static inline bool bit25_chip(const kel_hal* kh)
{
    return !(mac_200_early(kh) || mac_is(kh, KR7300_MAC_240) || mac_is(kh, KR7300_MAC_TESSELIN));
}

// Bits 0 and 1 of the image flags switch a band on, while bits 2-5 take modes away: 4 and 5 remove
// 11n from a band, 2 and 3 only its 40 MHz modes. With ht on, flags 0x07 give 11A, 11NA HT20, 11B,
// 11G, 11NG HT20 and both 11NG HT40 modes, but no 11NA HT40. With ht off only the legacy modes
// remain.
static uint32_t wireless_modes(const uint8_t* img, bool ht)
{
    uint8_t flags = img[L::operating_flags];
    uint32_t modes = 0;
    if (flags & bit(0)) {
        modes |= KH_MODE_11A;
        if (ht && !(flags & bit(4))) {
            modes |= KH_MODE_11NA_HT20;
            if (!(flags & bit(2)))
                modes |= KH_MODE_11NA_HT40PLUS | KH_MODE_11NA_HT40MINUS;
        }
    }
    if (flags & bit(1)) {
        modes |= KH_MODE_11B | KH_MODE_11G;
        if (ht && !(flags & bit(5))) {
            modes |= KH_MODE_11NG_HT20;
            if (!(flags & bit(3)))
                modes |= KH_MODE_11NG_HT40PLUS | KH_MODE_11NG_HT40MINUS;
        }
    }
    return modes;
}

bool kr7300_fill_capability_info(kel_hal* kh)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    kel_hal_caps* caps = &kh->kh_caps;
    const uint8_t* img = kr->kh_image.bytes;
    const uint32_t options = kr->kh_chip_options;
    const bool ht = kh->kh_config.htEnable != 0;

    kh->kh_regdomain = (uint16_t)kr7300_image_param_get(kh, KR7300_PARAM_REGDMN_0);
    // The low five bits are forced on whatever the image holds.
    kh->kh_regcap = (uint16_t)(kr7300_image_param_get(kh, KR7300_PARAM_REGDMN_1) | 0x1F);
    kh->kh_cap71_value = img[L::device_kind];

    // The queue count sits in the high nibble, and zero means the image gives none, so 10 is used:
    // 0x80 gives 8 queues, 0x05 gives 10.
    uint32_t queues = img[L::device_capabilities] >> 4;
    caps->kh_num_tx_queues = (uint16_t)(queues ? queues : 10);
    caps->hc_keycache_size = 128;
    caps->hc_low_5ghz_chan = 4920;
    caps->hc_high_5ghz_chan = 6100;
    caps->hc_low_2ghz_chan = 2312;
    caps->hc_high_2ghz_chan = 2732;
    caps->hc_wireless_modes = wireless_modes(img, ht);
    // One byte holds both masks, transmit in the high nibble: 0x73 means transmit chains 0-2 and
    // receive chains 0-1.
    caps->hc_tx_chainmask = img[L::chain_masks] >> 4;
    caps->hc_rx_chainmask = img[L::chain_masks] & 0xF;

    caps->hc_cap82 = 4;
    caps->hc_rts_aggr_limit = 0xFFFF;
    caps->hc_tx_trig_level_max = 63;
    caps->hc_reg_cap_bits = 0xBC0;
    caps->hc_cap65 = 10;
    caps->hc_cap66 = 10;
    caps->hc_num_gpio_pins = 17;
    caps->hc_cap74 = 15;
    caps->hc_cap73 = 1;
    caps->hc_rx_tstamp_bits = 32;
    caps->hc_cap134 = offload_capable(kh) ? 16 : 8;
    kr->kh_cap56 = kel_stub_true_b(kh, 0) ? 1 : 0;
    kr->kh_cap57 = kel_stub_true_b(kh, 1) ? 1 : 0;
    caps->hc_num_tx_maps = 4;
    caps->hc_tx_desc_len = 128;
    caps->hc_tx_status_len = 36;
    caps->hc_rx_status_len = 48;
    caps->hc_rx_fifo_depth[0] = 16;
    caps->hc_rx_fifo_depth[1] = 128;
    caps->hc_cap95 = 1;
    caps->hc_cal_interval = 2000;
    caps->hc_cap109 = 1000;
    caps->hc_cap70 = kh->kh_config.kc_common.kc_hw_mfp;
    kr->kh_cap112 = mac_is(kh, KR7300_MAC_240) ? 128 : 0;
    caps->hc_cap114 = 2;
    caps->hc_cap115 = 2;
    // Capability 3 reports this bit back, and no switch in kr7300_set_capability clears it.
    kr->kh_misc_mode |= KR7300_MISC_MODE_BIT2;
    kr->kh_gen_timer_free = 0xFE80;

    /* Flag word 1. */
    uint32_t w1 = bit(0) | bit(1) | bit(3) | bit(5) | bit(7) | bit(9) | bit(11) | bit(12) | bit(14) | bit(15) |
                  bit(16) | bit(17) | bit(19) | bit(23) | bit(24) | bit(26) | bit(27) | bit(29) | bit(30) | bit(31);
    // Option bits 18, 19 and 20 are negative: a set bit withdraws the feature, so each test adds
    // the capability when its bit is clear.
    if (!(options & bit(19)))
        w1 |= bit(20);
    if (!(options & bit(18)))
        w1 |= bit(21);
    if (ht)
        w1 |= bit(22);
    if (bit25_chip(kh))
        w1 |= bit(25);

    /* Flag word 2. */
    uint32_t w2 = bit(0) | bit(1) | bit(2) | bit(3) | bit(4) | bit(5) | bit(6) | bit(8) | bit(9) | bit(10) |
                  bit(13) | bit(14) | bit(15) | bit(16) | bit(20);
    if (img[L::feature_flags] & bit(5))
        w2 |= bit(21);
    // 201 is 0xC9, whose top two bits are set, so on MAC 0x2C0 the test below passes whatever the
    // image says.
    uint8_t ant_byte = mac_is(kh, KR7300_MAC_TESSELIN) ? 201 : img[L::antenna_diversity_control];
    bool div_chip = mac_200_early(kh) || (mac_is(kh, KR7300_MAC_240) && kh->kh_mac_rev >= 1) ||
                    mac_is(kh, KR7300_MAC_TESSELIN);
    // Both top bits are needed: 0xC0 passes and 0x80 does not. A nonzero antenna switch mode rules
    // diversity out even on a chip that has it.
    if (div_chip && kr->kh_ant_switch_mode == 0 && (ant_byte & 0xC0) == 0xC0)
        w2 |= bit(23);
    // Option bit 20 can withdraw this only on other chips; Morvath and Tesselin report it
    // regardless.
    if (mac_is(kh, KR7300_MAC_MORVATH) || mac_is(kh, KR7300_MAC_TESSELIN) || !(options & bit(20)))
        w2 |= bit(24);
    if (bit25_chip(kh))
        w2 |= bit(25);
    if (img[L::misc_config] & bit(3))
        w2 |= bit(26);
    if (mac_is(kh, KR7300_MAC_240) && kh->kh_mac_rev == 0)
        w2 |= bit(27);
    if (offload_words(kh))
        w2 |= bit(28) | bit(29) | bit(30) | bit(31);
    // A copy of word 2 bit 23, taken once that word is complete.
    kr->kh_ant_div_supported = (w2 >> 23) & 1;

    /* Flag word 3. */
    uint32_t w3 = 0;
    if (offload_words(kh))
        w3 |= bit(0) | bit(1);
    if (offload_capable(kh))
        w3 |= bit(2) | bit(3) | bit(4);
    if (mac_is(kh, KR7300_MAC_MORVATH) || mac_is(kh, KR7300_MAC_TESSELIN)) {
        // Either the configuration's bit 31 or option bit 20 is enough to veto MCI.
        uint32_t mci = !(kh->kh_config.mciConfig & bit(31)) && !(options & bit(20));
        if (mci)
            w3 |= bit(5);
        kel_hal_debug_print(kh, KH_DBG_BT_COEX, "%s: (MCI) MCI support = %d\n", __func__, (int)mci);
    }
    if (mac_is(kh, KR7300_MAC_MORVATH) && kh->kh_mac_rev >= 2)
        w3 |= bit(6);

    // Stored before the RF-kill step, which adds its bit directly to the stored word 1; moving
    // this below it would lose that bit.
    caps->hc_word1 = w1;
    caps->hc_word2 = w2;
    caps->hc_word3 = w3;

    /* RF kill from the image's radio-switch byte. */
    uint8_t rf = img[L::radio_switch_config];
    // Bit 0 says the board has a radio switch, bit 1 is its polarity and the rest its pin. 0x2F
    // gives pin 11, polarity 1 and a stored word of 0x2E. With bit 0 clear, none of these fields
    // is written.
    if (rf & bit(0)) {
        kr->kh_rfkill_gpio = rf >> 2;
        kr->kh_rfkill_polarity = (rf >> 1) & 1;
        kh->kh_rfkill_word = rf & 0xFE;
        if (kh->kh_set_capability)
            kh->kh_set_capability(kh, KH_CAP_RFKILL, 1, 1, nullptr);
        caps->hc_word1 |= bit(28);
    }
    return true;
}

// A null result pointer is allowed; the caller then learns only that the capability exists.
static inline uint32_t answer(uint32_t* result, uint32_t value)
{
    if (result)
        *result = value;
    return KH_CAP_YES;
}

/* 13 unless both chain masks hold every chain of need. */
static uint32_t chain_cap(kel_hal* kh, uint32_t need)
{
    // These chips are refused before their masks are looked at, so a mask that holds the chains
    // does not help them.
    if (mac_200_early(kh) || mac_is(kh, KR7300_MAC_240) || mac_is(kh, KR7300_MAC_TESSELIN))
        return KH_CAP_NOT_SUPPORTED;
    // For need 0x3, masks of 0x7 and 0x1 fail because the second lacks chain 1.
    if ((kh->kh_caps.hc_tx_chainmask & need) != need || (kh->kh_caps.hc_rx_chainmask & need) != need)
        return KH_CAP_NOT_SUPPORTED;
    return KH_CAP_YES;
}

// The return value is a status code, and the value itself goes to *result for the ids that have
// one. For several ids sub_id 0 asks whether the feature exists and sub_id 1 whether it is
// switched on.
uint32_t kr7300_get_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t* result)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    const kel_hal_caps* caps = &kh->kh_caps;
    switch (id) {
    case 1:
        switch (sub_id) {
        case 0: case 1: case 2: case 4: case 5: case 6: case 127:
            return KH_CAP_YES;
        default:
            return KH_CAP_NOT_SUPPORTED;
        }
    case 2:
        if (sub_id == 0)
            return KH_CAP_YES;
        if (sub_id == 1)
            return (kr->kh_keycache_word & KR7300_KEYCACHE_BIT27) ? KH_CAP_YES : KH_CAP_OFF;
        return KH_CAP_NOT_SUPPORTED;
    case 3:
        // Returns the bit itself, 0 or 1, rather than choosing between named status codes.
        return (kr->kh_misc_mode >> 2) & 1;
    case 4: case 17: case 22: case 43: case 61: case 89: case 92: case 106:
        return KH_CAP_YES;
    case 5:
        if (sub_id == 0)
            return KH_CAP_YES;
        // Read from the chip on each query, since the matching switch writes only this register
        // and keeps no software copy.
        if (sub_id == 1)
            return (KH_REG_READ(kh, 0x9FC0) & bit(13)) ? KH_CAP_YES : KH_CAP_OFF;
        return KH_CAP_NOT_HANDLED;
    case 16:
        if (sub_id == 1)
            return kh->kh_config.kh_tpcEnabled ? KH_CAP_YES : KH_CAP_OFF;
        return KH_CAP_YES;
    case 19:
        if (sub_id == 0)
            return KH_CAP_YES;
        if (sub_id == 1) {
            // Bit 17 of this register overrules the software setting: while it is set the answer
            // is off, whatever was last switched on.
            if (KH_REG_READ(kh, 0x8004) & bit(17))
                return KH_CAP_OFF;
            return (kr->kh_keycache_word & KR7300_KEYCACHE_BIT31) ? KH_CAP_YES : KH_CAP_OFF;
        }
        return KH_CAP_NOT_HANDLED;
    case 20:
        if (sub_id == 0)
            return (caps->hc_word1 & bit(19)) ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
        if (sub_id == 1)
            return (kr->kh_misc_mode & KR7300_MISC_MODE_BIT3) ? KH_CAP_YES : KH_CAP_OFF;
        return KH_CAP_NOT_HANDLED;
    case KH_CAP_RFKILL:
        // Only this sub-query is refused here; the other RF-kill queries go to the shared code.
        if (sub_id == 3)
            return KH_CAP_NOT_SUPPORTED;
        return kel_hal_get_capability(kh, id, sub_id, result);
    case 52: case 54: case 68: case 69:
        return KH_CAP_NOT_SUPPORTED;
    case 53:
        return kr->kh_rifs_enabled == 1 ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
    case 56:
        return answer(result, kr->kh_cap56);
    case 57:
        return answer(result, kr->kh_cap57);
    case 58:
        return answer(result, (caps->hc_word1 >> 24) & 1);
    case 59:
        return answer(result, (caps->hc_word1 >> 25) & 1);
    case 67:
        // Need 0x3 asks for chains 0 and 1 in both directions; capability 72 uses 0x7 for chains 0
        // to 2.
        return chain_cap(kh, 0x3);
    case 72:
        return chain_cap(kh, 0x7);
    case 84:
        return KH_CAP_NOT_SUPPORTED;
    case 85: case 86:
        return answer(result, 0xFFFFFFFF);
    case 99:
        return answer(result, (caps->hc_word2 >> 25) & 1);
    case 110:
        return answer(result, (caps->hc_word2 >> 26) & 1);
    // Only the upper half of the option word is reported, so option bit 20 appears as bit 4 of the
    // result.
    case 107:
        return answer(result, kr->kh_chip_options >> 16);
    case 108:
        return (mac_is(kh, KR7300_MAC_1C0) && kh->kh_mac_rev <= 3) ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
    case 111:
        return (caps->hc_word2 & bit(27)) ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
    case 112:
        return answer(result, kr->kh_cap112);
    case 119:
        return (mac_is(kh, KR7300_MAC_1C0) && kh->kh_mac_rev == 4) ? KH_CAP_YES : KH_CAP_NOT_SUPPORTED;
    default:
        return kel_hal_get_capability(kh, id, sub_id, result);
    }
}

static inline uint32_t with_bit(uint32_t word, uint32_t mask, bool on) { return on ? word | mask : word & ~mask; }

// Returns true when the switch was taken. The ids handled here ignore sub_id and leave status
// untouched; both matter only to the shared fallback.
bool kr7300_set_capability(kel_hal* kh, uint32_t id, uint32_t sub_id, uint32_t value, uint32_t* status)
{
    kel_hal_kr7300* kr = kr7300_from_hal(kh);
    switch (id) {
    case 2:
        kr->kh_keycache_word = with_bit(kr->kh_keycache_word, KR7300_KEYCACHE_BIT27, value != 0);
        return true;
    case 5:
        KH_REG_WRITE(kh, 0x9FC0, with_bit(KH_REG_READ(kh, 0x9FC0), bit(13), value != 0));
        return true;
    case 11:
        // The record keeps a copy of what is written to the register, so the two should change
        // together.
        kh->kh_caps.hc_cap11 = value;
        KH_REG_WRITE(kh, 0x8048, value);
        return true;
    case 16:
        kh->kh_config.kh_tpcEnabled = value != 0;
        return true;
    case 19:
        kr->kh_keycache_word = with_bit(kr->kh_keycache_word, KR7300_KEYCACHE_BIT31, value != 0);
        return true;
    case 20:
        // Refused when the record lacks the feature, which is the same bit that sub_id 0 of the
        // query reports.
        if (!(kh->kh_caps.hc_word1 & bit(19)))
            return false;
        kr->kh_misc_mode = with_bit(kr->kh_misc_mode, KR7300_MISC_MODE_BIT3, value != 0);
        return true;
    case 81:
        // Cut to 12 bits before it is stored, so the kept copy matches what the register is given:
        // 0x1234 becomes 0x234.
        kr->kh_reg_0x60_val = (uint16_t)(value & 0xFFF);
        KH_REG_WRITE(kh, 0x60, kr->kh_reg_0x60_val);
        return true;
    case 89:
        // This id can only switch the bit on, as value is ignored; id 2 is the one that can also
        // clear it.
        kr->kh_keycache_word |= KR7300_KEYCACHE_BIT27;
        return true;
    default:
        return kel_hal_set_capability(kh, id, sub_id, value, status);
    }
}

void kr7300_get_capability_mask(kel_hal* kh, uint32_t* mask)
{
    static const struct {
        uint32_t id;
        uint32_t bit;
    } checks[] = {{52, 0x2}, {54, 0x1}, {68, 0x4}, {69, 0x8}, {106, 0x10}};
    uint32_t m = 0;
    // Each id is asked with sub_id 0 and no result pointer, which works because these five return
    // a bare status. As the query stands, 52, 54, 68 and 69 answer not supported and 106 answers
    // yes, so the mask comes out as 0x10.
    for (const auto& c : checks)
        if (kr7300_get_capability(kh, c.id, 0, nullptr) == KH_CAP_YES)
            m |= c.bit;
    kr7300_from_hal(kh)->kh_cap_mask = m;
    *mask = m;
}

uint32_t kr7300_get_wireless_modes(kel_hal* kh) { return kh->kh_caps.hc_wireless_modes; }
