// The kr7100 capability set-up: wireless modes, limits and flag words of the
// capability record from the parsed image, the MAC and radio revisions and
// the image's capability and regulatory-capability words.
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

// Derives the capability record from the parsed image, the chip revisions and two EEPROM words.
// kr7100FillCapabilityInfo settles the capability word and the forced mode switches first, because
// the wireless modes, flag bits, queue count and key-cache size all follow from them. It also
// changes the image's mode switches, kh_miscMode and the rfkill fields, so it must run after the
// image is parsed. If either the capability word or the regulatory word cannot be read it returns
// false, with the record possibly half filled.
inline void put(uint32_t& word, unsigned bit, bool on)
{
    word = on ? word | (1u << bit) : word & ~(1u << bit);
}

// Brings three generations of the regulatory word to one layout. The output is written only on
// success.
bool regulatory_caps(kel_hal* kh, const kel_hal_legacy_eeprom& ee, uint16_t* out)
{
    uint16_t reg;
    if (!kh->kh_eeprom_read(kh, ee.version < 0x4000 ? 0xCF : 0xCA, &reg)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: unable to read EEPROM regcaps\n", __func__);
        return false;
    }
    // Without bit 0x800 only bit 0x40 survives and 0x400 is forced, so 0x0240 becomes 0x0440. With
    // it, 0x480 is added, so 0x0840 becomes 0x0CC0.
    if (ee.version >= 0x4000 && ee.version <= 0x5002) {
        if (!(reg & 0x800))
            reg = static_cast<uint16_t>((reg & 0x40) | 0x400);
        if (reg & 0x800)
            reg |= 0x480;
    } else if (ee.version >= 0x5003) {
        // From 0x5003 on, bit 0x400 counts only together with bit 0x80.
        if (!(reg & 0x80))
            reg &= static_cast<uint16_t>(~0x400);
    } else {
        // Old images use the two top bits: 0x8000 gives 0xC80 with or without 0x4000, and
        // everything else gives 0x400.
        uint16_t r = 0;
        if (reg & 0x4000)
            r = 0x400;
        if (reg & 0x8000)
            r |= 0xC00;
        if (!(reg & 0xC000))
            r = 0x400;
        if (r & 0x800)
            r |= 0x80;
        reg = r;
    }
    *out = reg;
    return true;
}

}  // namespace

bool kr7100FillCapabilityInfo(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    kel_hal_legacy_eeprom& ee = k->kh_eeImage;
    kel_hal_caps& c = kh->kh_caps;
    const uint32_t mac = kh->kh_mac_version, rev = kh->kh_mac_rev;
    const uint32_t radio = kh->kh_analog_5ghz_rev & 0xF0;
    const bool radio_7120_class = radio >= 0x30 && radio <= 0x60;

    c.hc_rx_fifo_depth[0] = 0;  // the byte cleared first of all

    /* 1-3. capability word and the boards that force it */
    uint16_t cap = 0;
    // Images before 0x5001 have no such word and keep 0. The low bits switch features off, and
    // zero counts select the maximum, so 0 means unrestricted.
    if (ee.version >= 0x5001 && !kh->kh_eeprom_read(kh, 0xC9, &cap)) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: unable to read caps from eeprom\n", __func__);
        return false;
    }
    if (radio == 0x40)
        ee.mode_11a_enable = 0;
    if (mac == 7 && rev == 8 && cap == 0) {
        cap = 5;
        ee.turbo5_disable = ee.turbo2_disable = 1;
    }
    // The 5 sets bits 0 and 2 of the word, which turn off flag bits 2 and 4 further down.
    if ((mac == 7 && rev == 8) || (mac == 10 && rev == 4)) {
        cap |= 5;
        ee.turbo5_disable = ee.turbo2_disable = 1;
    }
    // These MACs get 11b whatever the image says.
    if (mac == 14 || mac == 15) {
        ee.mode_11b_enable = 1;
        cap |= 5;
        ee.turbo5_disable = ee.turbo2_disable = 1;
    }

    /* 4-5. modes and frequency limits */
    uint32_t modes = 0;
    // A turbo mode is offered only along with its base mode.
    if (ee.mode_11a_enable)
        modes |= KH_MODE_11A | (ee.turbo5_disable ? 0 : KH_MODE_TURBO);
    if (ee.mode_11b_enable)
        modes |= KH_MODE_11B;
    if (ee.mode_11g_enable)
        modes |= KH_MODE_11G | (ee.turbo2_disable ? 0 : KH_MODE_108G);
    c.hc_wireless_modes = modes;
    const bool narrow_2g = radio_7120_class &&
                           (mac == 7 || mac == 9 || mac == 10 || mac == 11 || mac == 14 || mac == 15);
    c.hc_low_2ghz_chan = 2312;
    c.hc_high_2ghz_chan = narrow_2g ? 2500 : 2732;
    c.hc_low_5ghz_chan = 4915;
    c.hc_high_5ghz_chan = 6100;

    /* 6-8. flag words */
    uint32_t& f = c.hc_word1;
    uint32_t& f2 = c.hc_word2;
    uint32_t& f3 = c.hc_word3;
    const bool ag = ee.mode_11a_enable || ee.mode_11g_enable;
    put(f, 13, false);
    put(f, 14, true);
    put(f, 12, !(cap & 2) && (mac > 5 || (mac == 5 && rev > 3)));
    put(f, 10, false);
    put(f, 11, true);
    put(f, 9, !(cap & 2));
    put(f, 0, true);
    put(f, 1, true);
    if (mac > 6)
        k->kh_miscMode |= 4;
    // On other chips with revision 0 or 1 these five bits keep the value they had.
    if (rev > 1 || mac == 11) {
        put(f, 2, !(cap & 1) && ag);
        put(f, 3, !(cap & 8));
        put(f, 4, !(cap & 4) && ag);
        put(f, 5, true);
        put(f, 7, true);
    }
    put(f, 6, false);
    put(f, 8, !(k->kh_txChainWord[0] != 0 && k->kh_txChainWord[1] != 0));
    for (unsigned b = 15; b <= 18; b++)
        put(f, b, true);
    if ((mac == 5 && rev == 8) || mac > 5)
        put(f, 19, true);

    /* 9. queues and key cache */
    /* No more than the ten queues the state block keeps, and no more key
       entries than fit below the baseband registers at 0x9800. */
    const uint32_t queues = (cap >> 4) & 0x1F;
    // A word of 0x6080 gives 8 queues here and, with 6 in its top four bits, 1 << 6 = 64 key
    // entries below. A zero or too large field selects the maximum.
    c.kh_num_tx_queues = static_cast<uint16_t>(queues && queues < KR7100_NUM_TX_QUEUES ? queues : KR7100_NUM_TX_QUEUES);
    const uint32_t kc = (cap >> 12) & 0xF;
    c.hc_keycache_size = static_cast<uint16_t>(kc && kc < 7 ? 1u << kc : KR7100_KEYCACHE_MAX);

    /* 10-12 */
    put(f, 20, radio_7120_class);
    put(f, 21, radio_7120_class);
    f2 |= 1u << 24;
    if (ee.rfkill_present) {
        uint16_t word;
        // An unreadable rfkill word is not an error; the switch just stays unreported.
        if (kh->kh_eeprom_read(kh, 15, &word)) {
            kh->kh_rfkill_word = word;
            kh->kh_rfkill_enabled = 1;
            put(f, 28, true);
        }
    }
    f &= ~((1u << 22) | (1u << 26) | (1u << 27) | (1u << 30) | (1u << 31));
    put(f, 29, mac == 14);
    f2 &= ~0xF05BB753u;   // bits 0, 1, 4, 6, 8, 9, 10, 12, 13, 15, 16, 17, 19, 20, 22, 28-31
    f2 |= (1u << 5) | (1u << 7) | (1u << 24);
    f3 &= ~0x6Fu;         // bits 0-3, 5, 6

    /* 13-14. the fixed fields after the limits and the regulatory capability */
    uint16_t regcap;
    if (!regulatory_caps(kh, ee, &regcap))
        return false;
    c.hc_cap82 = 4;
    c.hc_rts_aggr_limit = 0;
    c.hc_tx_trig_level_max = 37;
    c.hc_reg_cap_bits = regcap;
    c.hc_cap65 = 0;
    c.hc_cap66 = 0;
    c.hc_cap134 = 8;
    c.hc_cap74 = 0;
    c.hc_tx_chainmask = 0;
    c.hc_rx_chainmask = 0;
    c.hc_num_gpio_pins = 6;
    c.hc_num_tx_maps = 1;
    c.hc_tx_desc_len = 152;   // sizes the device layer's transmit descriptors
    c.hc_tx_status_len = 0;
    c.hc_rx_status_len = 0;
    c.hc_rx_fifo_depth[0] = 0;
    c.hc_rx_fifo_depth[1] = 0;
    c.hc_cap95 = 0;
    c.hc_rx_tstamp_bits = 15;
    c.hc_cal_interval = 2000;
    c.hc_cap109 = 4000;
    c.hc_cap114 = 1;
    c.hc_cap115 = 1;
    return true;
}
