// HT elements: the capability, operation and OBSS scan elements a vap
// advertises (standard, pre-standard and vendor wrappings of one body), and
// the parsers of a peer's capability and operation elements.
#include <string.h>

#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

#define IEEE80211_MSG_HT 22

namespace {

const uint8_t kHtVendorOui[3] = {0x00, 0x90, 0x4C};
constexpr uint8_t kVendorHtCapType = 51;
constexpr uint8_t kVendorHtInfoType = 52;

/* Phy modes of the HT40 channels an access point may be set to. */
constexpr uint32_t kMode11naHt40Plus = 9;
constexpr uint32_t kMode11naHt40Minus = 10;
constexpr uint32_t kMode11ngHt40Plus = 11;
constexpr uint32_t kMode11ngHt40Minus = 12;

// One matching flag is enough. A channel that is not real gives false before its flags are read,
// so iv_bsschan can be passed unchecked.
bool chan_has(const struct ieee80211_chan* c, uint32_t flags)
{
    return ieee80211_chan_is_real(c) && (c->ic_flags & flags) != 0;
}

// Two set bits give two streams. Mask 7 has three chains, but ic_max_streams decides: 2 gives two
// streams, 3 or 4 gives three, another value gives one. Masks not listed, such as 1, count as one
// stream.
int streams_of_mask(wlan_dev_t ic, uint8_t mask)
{
    switch (mask) {
    case 3: case 5: case 6: return 2;
    case 7:
        if (ic->ic_max_streams == 2)
            return 2;
        return (ic->ic_max_streams == 3 || ic->ic_max_streams == 4) ? 3 : 1;
    default: return 1;
    }
}

bool vap_privacy_with(wlan_if_t vap, uint32_t ciphers)
{
    return (vap->iv_flags & IEEE80211_F_PRIVACY) && (vap->iv_rsn.rsn.rsn_ucastcipherset & ciphers);
}

// Fills the 16-byte MCS field with one 0xFF byte per receive stream, so two streams give FF FF,
// MCS 0 to 15. Byte 12 describes transmit and stays 0 when both directions have the same number of
// streams.
void build_mcs_set(struct ieee80211_node* ni, uint8_t* mcs)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    memset(mcs, 0, 16);
    int tx = streams_of_mask(ic, ic->ic_tx_chainmask);
    int rx = streams_of_mask(ic, ic->ic_rx_chainmask);
    if (vap_privacy_with(vap, 1u << IEEE80211_CIPHER_WPI_SMS4)) {
        // A WAPI limit of 0 means no limit; another value can only lower the count.
        if (ic->ic_wapi_tx_streams && tx > ic->ic_wapi_tx_streams)
            tx = ic->ic_wapi_tx_streams;
        if (ic->ic_wapi_rx_streams && rx > ic->ic_wapi_rx_streams)
            rx = ic->ic_wapi_rx_streams;
    }
    int rx_bytes = rx == 2 ? 2 : (rx == 3 ? 3 : 1);
    memset(mcs, 0xFF, (size_t)rx_bytes);
    mcs[12] &= 0xE0;
    if (tx != rx) {
        // Bit 0 says the transmit set is defined, bit 1 that it differs from the receive set, and
        // bits 2 and 3 hold the transmit streams less one. With tx 2 and rx 3 the byte is 0x07.
        mcs[12] |= 0x01 | 0x02;
        uint8_t nss = tx >= 2 && tx <= 4 ? (uint8_t)(tx - 1) : 0;
        mcs[12] |= (uint8_t)(nss << 2);
    }
    // With WEP or TKIP among the unicast ciphers on an HT20 channel, MCS 15 is withheld: it is the
    // top bit of the second byte.
    if (vap_privacy_with(vap, (1u << IEEE80211_CIPHER_WEP) | (1u << IEEE80211_CIPHER_TKIP)) &&
        chan_has(vap->iv_bsschan, IEEE80211_CHAN_HT20))
        mcs[1] &= 0x7F;
}

// Writes the header and returns where the body goes. The vendor form counts its OUI and type in
// the length, so a 26-byte body gets length 30 and starts at offset 6 instead of 2.
uint8_t* wrap(uint8_t* frm, uint8_t id, uint8_t body_len, const uint8_t* vendor_oui, uint8_t vendor_type)
{
    if (vendor_oui) {
        frm[0] = IEEE80211_ELEMID_VENDOR;
        frm[1] = (uint8_t)(body_len + 4);
        memcpy(frm + 2, vendor_oui, 3);
        frm[5] = vendor_type;
        return frm + 6;
    }
    frm[0] = id;
    frm[1] = body_len;
    return frm + 2;
}

uint8_t* add_htcap(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype, uint8_t id, const uint8_t* oui)
{
    uint8_t* body = wrap(frm, id, IEEE80211_HTCAP_LEN, oui, kVendorHtCapType);
    ieee80211_build_htcap_body(ni, body, subtype);
    return body + IEEE80211_HTCAP_LEN;
}

uint8_t* add_htinfo(uint8_t* frm, struct ieee80211_node* ni, uint8_t id, const uint8_t* oui)
{
    uint8_t* body = wrap(frm, id, IEEE80211_HTINFO_LEN, oui, kVendorHtInfoType);
    ieee80211_build_htinfo_body(ni, body);
    return body + IEEE80211_HTINFO_LEN;
}

bool ap_with_desired_mode(wlan_if_t vap)
{
    return vap->iv_opmode == IEEE80211_M_HOSTAP && vap->iv_des_mode != 0;
}

bool is_ht40_plus_mode(uint32_t m) { return m == kMode11naHt40Plus || m == kMode11ngHt40Plus; }
bool is_ht40_minus_mode(uint32_t m) { return m == kMode11naHt40Minus || m == kMode11ngHt40Minus; }

}  // namespace

// Starts from the radio's ic_htcap and drops or adds bits for this vap, channel and frame subtype.
// Body bytes after the MCS set stay 0 from the memset.
void ieee80211_build_htcap_body(struct ieee80211_node* ni, uint8_t* body, uint8_t subtype)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    uint16_t cap = ic->ic_htcap;
    if (!(ic->ic_htflags & IEEE80211_HTF_SHORTGI40))
        cap &= (uint16_t)~IEEE80211_HTCAP_C_SHORTGI40;
    if (!(ic->ic_htflags & IEEE80211_HTF_SHORTGI20))
        cap &= (uint16_t)~IEEE80211_HTCAP_C_SHORTGI20;

    const struct ieee80211_chan* c = vap->iv_bsschan;
    // The DSSS/CCK 40 MHz bit survives only on an HT40 channel outside 5 GHz. On 2.4 GHz it also
    // needs ic_ht40_2g, a node with CHWIDTH40 in ni_htcap, and a frame other than a probe request.
    bool clear_cck40 = !chan_has(c, IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS) ||
                       chan_has(c, IEEE80211_CHAN_5GHZ);
    if (!clear_cck40 && chan_has(c, IEEE80211_CHAN_2GHZ))
        clear_cck40 = subtype == IEEE80211_FC0_SUBTYPE_PROBE_REQ || !ic->ic_ht40_2g ||
                      !(ni->ni_htcap & IEEE80211_HTCAP_C_CHWIDTH40);
    if (clear_cck40)
        cap &= (uint16_t)~IEEE80211_HTCAP_C_DSSSCCK40;
    // Both SM bits set, value 3, announce that SM power save is disabled.
    if (!vap->iv_smps_enabled)
        cap |= IEEE80211_HTCAP_C_SM_MASK;
    if (vap->iv_ht40_intolerant)
        cap |= IEEE80211_HTCAP_C_INTOLERANT40;

    memset(body, 0, IEEE80211_HTCAP_LEN);
    body[0] = (uint8_t)cap;
    body[1] = (uint8_t)(cap >> 8);
    body[2] = (uint8_t)((ic->ic_maxampdu & 0x3) | ((ic->ic_mpdudensity & 0x7) << 2));
    build_mcs_set(ni, body + 3);
}

uint8_t* ieee80211_add_htcap_ie(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype)
{
    return add_htcap(frm, ni, subtype, IEEE80211_ELEMID_HTCAP, nullptr);
}

uint8_t* ieee80211_add_htcap_pre_ana(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype)
{
    IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_HT, "%s: use HT caps IE pre-ANA\n", __func__);
    return add_htcap(frm, ni, subtype, IEEE80211_ELEMID_HTCAP_PRE, nullptr);
}

uint8_t* ieee80211_add_htcap_vendor_specific(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype)
{
    IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_HT, "%s: use HT caps IE vendor specific\n", __func__);
    return add_htcap(frm, ni, subtype, 0, kHtVendorOui);
}

// Rewrites bytes 1 to 3 in place from the overrides, the width and the station counts. Bits it
// does not own are kept, so it can run again on a finished body when the counts change. body
// points past the element header, whichever wrapping is used.
void ieee80211_update_htinfo_opmode(uint8_t* body, struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;

    bool width40;
    // The first source that applies decides the width: the override (1 is 20 MHz, 2 is 40 MHz),
    // then an access point's configured mode, then the radio's callback, with 20 MHz if there is
    // none.
    if (vap->iv_ht_width_override == 1)
        width40 = false;
    else if (vap->iv_ht_width_override == 2)
        width40 = true;
    else if (ap_with_desired_mode(vap))
        width40 = is_ht40_plus_mode(vap->iv_des_mode) || is_ht40_minus_mode(vap->iv_des_mode);
    else
        width40 = ic->ic_cwm_get_width && ic->ic_cwm_get_width(ic) == 1;

    uint8_t offset;
    // The element uses 0 for no secondary channel, 1 for above and 3 for below. An override picks
    // the offset without regard to width40.
    switch (vap->iv_ht_secoffset_override) {
    case 1: offset = 0; break;
    case 2: offset = 1; break;
    case 3: offset = 3; break;
    default:
        if (!width40) {
            offset = 0;
        } else if (ap_with_desired_mode(vap)) {
            offset = is_ht40_plus_mode(vap->iv_des_mode) ? 1 : (is_ht40_minus_mode(vap->iv_des_mode) ? 3 : 0);
        } else {
            int ext = ic->ic_cwm_get_extoffset ? ic->ic_cwm_get_extoffset(ic) : 0;
            offset = (ext == -1 || ext == 255) ? 3 : (ext == 1 ? 1 : 0);
        }
        break;
    }

    uint8_t b1 = (uint8_t)(body[1] & ~0x0F);
    uint16_t op = (uint16_t)(body[2] | (body[3] << 8));
    op &= (uint16_t)~(0x3 | 0x4 | 0x10);
    b1 |= offset;
    if (width40)
        b1 |= 0x04;
    // The four counts are copied under one hold of the lock so that the comparisons below work on
    // figures that agree.
    kdl_os_spin_lock(&ic->ic_sta_count_lock);
    const uint16_t assoc = ic->ic_assoc_count, ht = ic->ic_ht_count, ht40 = ic->ic_ht40_count,
                   greenfield = ic->ic_ht_greenfield_count;
    os_spin_unlock(&ic->ic_sta_count_lock);
    // The low two bits are the HT protection mode: 3 with a non-HT station associated, 1 when
    // IEEE80211_FEAT_NONHT_AP is set, 2 when a 40 MHz vap has a 20 MHz HT station, else 0. With 5
    // associated, 5 HT and 4 HT40 at 40 MHz the mode is 2. RIFS, bit 3 of b1, is permitted only in
    // the last branch.
    if (ht < assoc) {
        op |= 3 | 0x10;
    } else if (ic->ic_feature_flags & IEEE80211_FEAT_NONHT_AP) {
        op |= 1 | 0x10;
    } else {
        if (width40 && ht40 < ht)
            op |= 2;
        b1 |= 0x08;
    }
    // A single HT station without greenfield support is enough to set this bit.
    if (vap->iv_opmode != IEEE80211_M_IBSS && greenfield < ht)
        op |= 0x04;
    body[1] = b1;
    body[2] = (uint8_t)op;
    body[3] = (uint8_t)(op >> 8);
}

void ieee80211_build_htinfo_body(struct ieee80211_node* ni, uint8_t* body)
{
    wlan_if_t vap = ni->ni_vap;
    memset(body, 0, IEEE80211_HTINFO_LEN);
    const struct ieee80211_chan* c = vap->iv_bsschan;
    // ANYC is a marker and not a readable channel, so it is tested before the dereference.
    if (c == IEEE80211_CHAN_ANYC)
        body[0] = 255;
    else if (c)
        body[0] = c->ic_ieee;
    ieee80211_update_htinfo_opmode(body, ni);
    uint8_t* basic = body + 6;
    memset(basic, 0, 16);
    uint32_t n = ni->ni_htrates.rs_nrates;
    if (n > 128)
        n = 128;
    if (n > 36)
        n = 36;
    if (n > sizeof(ni->ni_htrates.rs_rates))
        n = sizeof(ni->ni_htrates.rs_rates);
    for (uint32_t i = 0; i < n; i++) {
        uint8_t r = ni->ni_htrates.rs_rates[i];
        if (!(r & 0x80))
            continue;
        uint8_t mcs = r & 0x7F;
        // Only rates marked 0x80 are basic. 0x8F is MCS 15, which lands in byte 15 / 8 = 1 at bit
        // 15 % 8 = 7.
        basic[(mcs / 8) % 16] |= (uint8_t)(1u << (mcs % 8));
    }
    ieee80211_update_htinfo_opmode(body, ni);
}

uint8_t* ieee80211_add_htinfo_ie(uint8_t* frm, struct ieee80211_node* ni)
{
    return add_htinfo(frm, ni, IEEE80211_ELEMID_HTINFO, nullptr);
}

uint8_t* ieee80211_add_htinfo_pre_ana(uint8_t* frm, struct ieee80211_node* ni)
{
    IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_HT, "%s: use HT info IE pre-ANA\n", __func__);
    return add_htinfo(frm, ni, IEEE80211_ELEMID_HTINFO_PRE, nullptr);
}

uint8_t* ieee80211_add_htinfo_vendor_specific(uint8_t* frm, struct ieee80211_node* ni)
{
    IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_HT, "%s: use HT info IE vendor specific\n", __func__);
    return add_htinfo(frm, ni, 0, kHtVendorOui);
}

uint8_t* ieee80211_add_obss_scan_ie(uint8_t* frm, struct ieee80211_node* ni)
{
    static const uint16_t kFields[7] = {20, 10, 300, 200, 20, 5, 25};
    frm[0] = IEEE80211_ELEMID_OBSS_SCAN;
    frm[1] = IEEE80211_OBSS_SCAN_LEN;
    for (int i = 0; i < 7; i++) {
        frm[2 + 2 * i] = (uint8_t)kFields[i];
        frm[3 + 2 * i] = (uint8_t)(kFields[i] >> 8);
    }
    ieee80211_update_obss_trigger_interval(frm, ni);
    return frm + 2 + IEEE80211_OBSS_SCAN_LEN;
}

// Takes the whole element, header included: the third 16-bit field is at 2 + 2 * 2 = 6. A vap
// value of 0 selects 300, written as 2C 01.
void ieee80211_update_obss_trigger_interval(uint8_t* ie, struct ieee80211_node* ni)
{
    uint16_t v = ni->ni_vap->iv_obss_trigger_interval ? ni->ni_vap->iv_obss_trigger_interval : 300;
    ie[6] = (uint8_t)v;
    ie[7] = (uint8_t)(v >> 8);
}

// Reads the first three body bytes. No length is passed, so the caller must have checked it.
void ieee80211_parse_htcap(struct ieee80211_node* ni, const uint8_t* body)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    uint16_t w = (uint16_t)(body[0] | (body[1] << 8));
    if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
        uint8_t field = (uint8_t)((w & IEEE80211_HTCAP_C_SM_MASK) >> 2);
        // The field is acted on when it changes or on the node's first capability element. Value 2
        // is reserved and matches no case, so the stored field and mode stay as they were.
        if (field != ni->ni_smps_field || !ni->ni_htcap_known) {
            switch (field) {
            case 0:
                ni->ni_smps_field = field;
                ni->ni_smps_mode = 2;
                IEEE80211_DPRINTF(vap, IEEE80211_MSG_HT, "%s:switching to static SM power save\n", __func__);
                break;
            case 1:
                ni->ni_smps_field = field;
                ni->ni_smps_mode = 4;
                IEEE80211_DPRINTF(vap, IEEE80211_MSG_HT, "%s:switching to dynamic SM power save\n", __func__);
                break;
            case 3:
                ni->ni_smps_field = field;
                ni->ni_smps_mode = 1;
                IEEE80211_DPRINTF(vap, IEEE80211_MSG_HT, "%s:SM powersave disabled\n", __func__);
                break;
            default:
                break;
            }
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_HT, "%s:calculated updaterates %#x\n", __func__,
                              (unsigned)ni->ni_smps_mode);
        }
        // The SM bits come from the stored field and not from the peer's word: if the peer sends
        // the reserved 2 while 3 is stored, ni_htcap keeps 3.
        ni->ni_htcap = (uint16_t)((w & ~IEEE80211_HTCAP_C_SM_MASK) | ((ni->ni_smps_field & 3) << 2));
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_HT, "%s: ni_htcap %#x\n", __func__, (unsigned)ni->ni_htcap);
    } else {
        ni->ni_htcap = w;
    }
    ni->ni_htcap_known = 1;
    if (!(ic->ic_htflags & IEEE80211_HTF_SHORTGI40))
        ni->ni_htcap &= (uint16_t)~IEEE80211_HTCAP_C_SHORTGI40;
    if (!(ic->ic_htflags & IEEE80211_HTF_SHORTGI20))
        ni->ni_htcap &= (uint16_t)~IEEE80211_HTCAP_C_SHORTGI20;
    // The width is only lowered here; ieee80211_parse_htinfo_ie is what sets it to 1.
    if (!(w & IEEE80211_HTCAP_C_CHWIDTH40))
        ni->ni_chwidth = 0;
    if ((w & IEEE80211_HTCAP_C_INTOLERANT40) &&
        chan_has(vap->iv_bsschan, IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) {
        ni->ni_flags |= IEEE80211_NODE_40_INTOLERANT_EVAL;
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_HT, "%s: Received htcap with 40 intolerant bit set\n", __func__);
    }
    uint8_t ampdu = body[2];
    // The exponent field gives the size in bytes: 0 is 8192 and 3 is 65536.
    ni->ni_maxampdu = 1u << (13 + (ampdu & 0x3));
    // Minimum MPDU spacing in whole microseconds. Codes 1 to 3 stand for 1/4, 1/2 and 1 and are
    // all held as 1; code 7 gives 16.
    static const uint8_t kDensity[8] = {0, 1, 1, 1, 2, 4, 8, 16};
    ni->ni_mpdudensity = kDensity[(ampdu >> 2) & 0x7];
    ni->ni_flags |= IEEE80211_NODE_HT;
    // The callback runs last so that it finds the node's new A-MPDU size, spacing and HT flag in
    // place.
    if (ic->ic_set_ampdu_params)
        ic->ic_set_ampdu_params(ni);
}

// The reserved offset 2 is treated as no secondary channel. 40 MHz needs both a secondary channel
// and the width bit, so a b1 of 0x07 gives offset -1 and width 1, while 0x04 gives 0 and 0.
void ieee80211_parse_htinfo_ie(struct ieee80211_node* ni, const uint8_t* body)
{
    uint8_t b1 = body[1];
    uint8_t off = b1 & 0x3;
    ni->ni_htoffset = off == 1 ? 1 : (off == 3 ? -1 : 0);
    ni->ni_chwidth = (ni->ni_htoffset != 0 && (b1 & 0x04)) ? 1 : 0;
    ni->ni_htop_bits = (uint8_t)(body[2] & (0x10 | 0x08 | 0x04));
}
