// Basic, WME, vendor and Management MIC elements: builders and parsers.
#include "umac/frame/ieee80211_ie.h"

#include <string.h>

#include "include/kel_vendor.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

#define IEEE80211_MSG_ELEMID 21

namespace {

const uint8_t kWmeOui[3] = {0x00, 0x50, 0xF2};
const uint8_t kHsOui[3] = {0x50, 0x6F, 0x9A};
constexpr uint8_t kWmeOuiType = 2;

uint8_t* put_le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

uint8_t* put_le32(uint8_t* p, uint32_t v)
{
    p = put_le16(p, (uint16_t)v);
    return put_le16(p, (uint16_t)(v >> 16));
}

void discard_ie(wlan_if_t vap, const char* name, const char* why, uint32_t a)
{
    if (vap)
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ELEMID, "[%s] discard %s information element, ", name, why);
    (void)a;
}

// len covers the four OUI and type bytes plus what the caller writes at the returned pointer, so
// the two must be kept in step.
uint8_t* vendor_header(uint8_t* frm, uint8_t len, const uint8_t oui[3], uint8_t type)
{
    frm[0] = IEEE80211_ELEMID_VENDOR;
    frm[1] = len;
    memcpy(frm + 2, oui, 3);
    frm[5] = type;
    return frm + 6;
}

bool chan_excluded_from_supp(const struct ieee80211_chan* c)
{
    return (c->ic_flags & (IEEE80211_CHAN_TURBO | IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER)) != 0;
}

}  // namespace

// Returns the next free byte; an unchanged frm means nothing was written. Length 0 writes the
// two-byte wildcard element.
uint8_t* ieee80211_add_ssid_ie(uint8_t* frm, const uint8_t* ssid, uint32_t len)
{
    /* An SSID longer than the standard allows is not written. */
    if (len > IEEE80211_SSID_MAXLEN || (len && !ssid))
        return frm;
    frm[0] = IEEE80211_ELEMID_SSID;
    frm[1] = (uint8_t)len;
    if (len)
        memcpy(frm + 2, ssid, len);
    return frm + 2 + len;
}

// The set is split over two elements: the first 8 rates go here and ieee80211_add_ext_rates_ie
// writes the rest, so 12 rates become 8 and 4.
uint8_t* ieee80211_add_supp_rates_ie(uint8_t* frm, const struct ieee80211_rate_set* rs)
{
    uint8_t n = rs->rs_nrates > 8 ? 8 : rs->rs_nrates;
    frm[0] = IEEE80211_ELEMID_RATES;
    frm[1] = n;
    memcpy(frm + 2, rs->rs_rates, n);
    return frm + 2 + n;
}

uint8_t* ieee80211_add_ext_rates_ie(uint8_t* frm, const struct ieee80211_rate_set* rs)
{
    uint8_t count = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
    if (count <= 8)
        return frm;
    uint8_t n = (uint8_t)(count - 8);
    frm[0] = IEEE80211_ELEMID_XRATES;
    frm[1] = n;
    memcpy(frm + 2, rs->rs_rates + 8, n);
    return frm + 2 + n;
}

// Bit 0 reports non-ERP stations, bit 1 asks for protection and bit 2 for Barker preamble mode.
// Each has its own source, so any mix can occur.
uint8_t* ieee80211_add_erp_ie(uint8_t* frm, wlan_dev_t ic)
{
    uint8_t erp = 0;
    if (ieee80211_ic_sta_count(ic, &ic->ic_non_erp_count))
        erp |= 0x01;
    if (ieee80211_ic_flags_get(ic) & IEEE80211_F_USEPROT)
        erp |= 0x02;
    if (ieee80211_ic_flags_get(ic) & IEEE80211_F_USEBARKER)
        erp |= 0x04;
    frm[0] = IEEE80211_ELEMID_ERP;
    frm[1] = 1;
    frm[2] = erp;
    return frm + 3;
}

static uint8_t* put_power_cap(uint8_t* frm)
{
    frm[0] = IEEE80211_ELEMID_PWRCAP;
    frm[1] = 2;
    frm[2] = 8;    /* dBm */
    frm[3] = 25;
    return frm + 4;
}

uint8_t* ieee80211_add_power_cap_ie(uint8_t* frm, wlan_if_t vap)
{
    if (!vap || !ieee80211_chan_is_real(vap->iv_bsschan))
        return frm;
    return put_power_cap(frm);
}

// Writes the power capability, then packs the channel table into pairs of first number and count.
// A table of 1, 1, 2, 3, 36, 40 gives (1,3), (36,1), (40,1): repeats are skipped, and only a
// number one above the previous one extends a range, so table order matters.
uint8_t* ieee80211_add_pwrcap_supp_chan_ie(uint8_t* frm, wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    frm = put_power_cap(frm);
    uint8_t seen[32] = {0};   /* bit per IEEE number already written */
    uint8_t* ie = frm;
    uint8_t* pair = frm + 2;
    uint8_t prev = 0;
    uint32_t ranges = 0;
    int32_t n = ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans;
    for (int32_t i = 0; i < n; i++) {
        const struct ieee80211_chan* c = &ic->ic_channels[i];
        if (chan_excluded_from_supp(c))
            continue;
        uint8_t num = c->ic_ieee;
        if (seen[num >> 3] & (1u << (num & 7)))
            continue;
        seen[num >> 3] |= (uint8_t)(1u << (num & 7));
        if (ranges && prev != 0 && num == (uint8_t)(prev + 1)) {
            // pair already points at the next free slot, so pair[-1] is the count of the last
            // range.
            pair[-1]++;
        } else {
            pair[0] = num;
            pair[1] = 1;
            pair += 2;
            ranges++;
        }
        prev = num;
    }
    // Without a usable channel the header bytes are not claimed and only the power element
    // remains.
    if (!ranges)
        return frm;
    ie[0] = IEEE80211_ELEMID_SUPPCHAN;
    ie[1] = (uint8_t)(2 * ranges);
    return pair;
}

// The eight bytes are built as two 32-bit halves: capability bit n is in lo below 32, otherwise in
// hi at n - 32. A lo of 0x80000001 goes out as 01 00 00 80.
uint8_t* ieee80211_add_extcap_ie(uint8_t* frm, struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    uint32_t lo = 0x80000000u;   /* interworking */
    uint32_t hi = 0;
    if (!(ieee80211_ic_flags_get(ic) & IEEE80211_F_FLAG_BIT30))
        lo |= 0x1;               /* 20/40 coexistence management */
    if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_BSS_TRANSITION)
        lo |= 1u << 19;
    if (vap->iv_options & IEEE80211_VOPT_EXTCAP37)
        hi |= 1u << (37 - 32);
    frm[0] = IEEE80211_ELEMID_EXTCAP;
    frm[1] = 8;
    put_le32(frm + 2, lo);
    put_le32(frm + 6, hi);
    return frm + 10;
}

// The length byte starts as 0 and each branch sets its own: 7 for information, 6 plus the payload
// for a TSPEC, 5 otherwise. The TSPEC payload is held to 249 bytes so that the length fits in one
// byte.
uint8_t* ieee80211_add_wme_info_ie(uint8_t* frm, struct ieee80211_node* ni, uint8_t subtype, const uint8_t* tspec,
                                   uint32_t tspec_len)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    if (subtype == WME_TSPEC_OUI_SUBTYPE && (tspec_len > 255 - 6 || (tspec_len && !tspec)))
        return frm;
    uint8_t* p = vendor_header(frm, 0, kWmeOui, kWmeOuiType);
    p[0] = subtype;
    p[1] = 1;   /* version */
    p += 2;
    if (subtype == WME_INFO_OUI_SUBTYPE) {
        uint8_t qos = 0;
        if (vap->iv_opmode == IEEE80211_M_STA) {
            struct ieee80211_node* bss = vap->iv_bss;
            // A station sends its U-APSD settings only when its WME flag is on and the BSS node
            // has the capability; otherwise the QoS byte is 0.
            if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME) && bss &&
                (bss->ni_qos_flags & IEEE80211_NODE_C_UAPSD))
                qos = vap->iv_uapsd;
        } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
            qos = (uint8_t)(ic->ic_wme.wme_bss_param_count & 0x0F);
            if (vap->iv_uapsd_on)
                qos |= 0x80;
        }
        *p++ = qos;
        frm[1] = 7;
    } else if (subtype == WME_TSPEC_OUI_SUBTYPE) {
        if (tspec_len)
            memcpy(p, tspec, tspec_len);
        p += tspec_len;
        frm[1] = (uint8_t)(6 + tspec_len);
    } else {
        p--;   /* no version byte: the element ends after the subtype */
        frm[1] = 5;
    }
    return p;
}

uint8_t* ieee80211_add_wme_param_ie(uint8_t* frm, const struct ieee80211_wme_state* wme, int uapsd)
{
    uint8_t* p = vendor_header(frm, 24, kWmeOui, kWmeOuiType);
    p[0] = WME_PARAM_OUI_SUBTYPE;
    p[1] = 1;
    p[2] = (uint8_t)((wme->wme_bss_param_count & 0x0F) | (uapsd ? 0x80 : 0));
    p[3] = 0;
    p += 4;
    for (int ac = 0; ac < 4; ac++) {
        const struct ieee80211_wme_ac_params* a = &wme->wme_cur_bss_params[ac];
        // Bits 0 to 3 are AIFSN, bit 4 is admission control and bits 5 and 6 the category:
        // category 2 with AIFSN 2 gives 0x42. The next byte packs both window exponents, so 4 and
        // 10 give 0xA4.
        p[0] = (uint8_t)((a->wmep_aifsn & 0x0F) | (a->wmep_acm ? 0x10 : 0) | (ac << 5));
        p[1] = (uint8_t)((a->wmep_logcwmin & 0x0F) | ((a->wmep_logcwmax & 0x0F) << 4));
        put_le16(p + 2, a->wmep_txop_limit);
        p += 4;
    }
    return p;
}

// Returns -1 for a short element, 0 when the parameter count is the one last seen and 1 when it is
// new. The count is shared with ieee80211_parse_wme_params: once recorded here, the same count
// makes that parser return 0 unless force is set.
int ieee80211_parse_wme_info(wlan_if_t vap, const uint8_t* ie, uint8_t* qosinfo)
{
    *qosinfo = 0;
    if (ie[1] < 7) {
        discard_ie(vap, "WME IE", "too short", ie[1]);
        return -1;
    }
    wlan_dev_t ic = vap->iv_ic;
    *qosinfo = ie[8];
    if ((ie[8] & 0x0F) == (ic->ic_wme.wme_rx_param_count & 0x0F))
        return 0;
    ic->ic_wme.wme_rx_param_count = ie[8];
    return 1;
}

// On -1 *qosinfo is not written, unlike in ieee80211_parse_wme_info. The length test covers the
// reads: four 4-byte records from offset 10 end at 26, which is 2 + 24.
int ieee80211_parse_wme_params(wlan_if_t vap, const uint8_t* ie, uint8_t* qosinfo, int force)
{
    if (ie[1] < 24) {
        discard_ie(vap, "WME IE", "too short", ie[1]);
        return -1;
    }
    wlan_dev_t ic = vap->iv_ic;
    *qosinfo = ie[8];
    if (!force && (ie[8] & 0x0F) == (ic->ic_wme.wme_rx_param_count & 0x0F))
        return 0;
    const uint8_t* r = ie + 10;
    for (int i = 0; i < 4; i++, r += 4) {
        struct ieee80211_wme_ac_params* a = &ic->ic_wme.wme_chan_params[i];
        a->wmep_acm = (uint8_t)((r[0] >> 4) & 1);
        a->wmep_aifsn = (uint8_t)(r[0] & 0x0F);
        a->wmep_logcwmin = (uint8_t)(r[1] & 0x0F);
        a->wmep_logcwmax = (uint8_t)(r[1] >> 4);
        a->wmep_txop_limit = kdl_le16(r + 2);
    }
    ic->ic_wme.wme_rx_param_count = ie[8];
    return 1;
}

// A QoS byte of 0x23 has service period code 1, two frames, and bits 0 and 1 enable categories 3
// and 2, since the bits run opposite to the array. Code 0, no limit in WMM, is held as 100.
int ieee80211_parse_wme_uapsd(const uint8_t* ie, struct ieee80211_node* ni)
{
    if (ie[1] != 7) {
        discard_ie(ni->ni_vap, "WME IE", "too short", ie[1]);
        return -1;
    }
    uint8_t qos = ie[8];
    ni->ni_uapsd = qos;
    if (qos) {
        static const uint8_t kMaxSp[4] = {100, 2, 4, 6};
        ni->ni_flags |= IEEE80211_NODE_UAPSD;
        ni->ni_uapsd_maxsp = kMaxSp[(qos >> 5) & 3];
        for (int ac = 0; ac < 4; ac++) {
            uint8_t on = (uint8_t)((qos >> (3 - ac)) & 1);
            ni->ni_uapsd_trigena[ac] = on;
            ni->ni_uapsd_delivena[ac] = on;
        }
    } else {
        ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_UAPSD;
    }
    IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_POWER, "UAPSD bit settings from STA: %02x", qos);
    return 1;
}

int ieee80211_is_wme_tspec_ie(const uint8_t* ie)
{
    return ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] > 5 && memcmp(ie + 2, kWmeOui, 3) == 0 &&
           ie[5] == kWmeOuiType && ie[6] == WME_TSPEC_OUI_SUBTYPE;
}

int ieee80211_store_tspec_ie(wlan_if_t vap, const uint8_t* ie)
{
    /* The copy is the whole 63-byte element: a shorter one would be read
       past its end. */
    if (ie[1] + 2 < IEEE80211_TSPEC_IE_LEN)
        return 1;
    // The traffic stream id is in bits 1 to 4: 0x0C gives 6, which selects slot 0. The other ids
    // share slot 1, where the latest replaces the one before.
    uint8_t tsid = (uint8_t)((ie[8] >> 1) & 0x0F);
    memcpy(vap->iv_ic->ic_tspec[tsid == 6 ? 0 : 1], ie, IEEE80211_TSPEC_IE_LEN);
    return 1;
}

// The node's power is halved and rounded down, so 41 goes out as 20.
uint8_t* ieee80211_add_tpc_vendor_specific(uint8_t* frm, struct ieee80211_node* ni)
{
    uint8_t* p = vendor_header(frm, 7, kWmeOui, 8);
    p[0] = 0;
    p[1] = (uint8_t)(ni->ni_txpower >> 1);
    p[2] = 0;
    return p + 3;
}

uint8_t* ieee80211_add_hs_vendor_specific(uint8_t* frm, struct ieee80211_node*)
{
    uint8_t* p = vendor_header(frm, 5, kHsOui, 0x10);
    p[0] = 0;
    return p + 1;
}

uint8_t* ieee80211_add_maker_caps_ie(uint8_t* frm, uint8_t caps, uint16_t defkey)
{
    uint8_t* p = vendor_header(frm, 9, KEL_OUI, 1);
    p[0] = 1;   /* subtype */
    p[1] = 0;   /* version */
    p[2] = caps;
    put_le16(p + 3, defkey);
    return p + 5;
}

uint8_t* ieee80211_add_maker_ext_ie(uint8_t* frm, uint16_t value, uint8_t byte)
{
    uint8_t* p = vendor_header(frm, 10, KEL_OUI, 4);
    p[0] = 1;
    p[1] = 0;
    put_le16(p + 2, value);
    p[4] = byte;
    p[5] = 0;
    return p + 6;
}

// The length test comes first so that the OUI and type bytes are known to lie inside the element.
int ieee80211_is_maker_ie(const uint8_t* ie, uint8_t type)
{
    return ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] >= 4 && memcmp(ie + 2, KEL_OUI, 3) == 0 && ie[5] == type;
}

void ieee80211_parse_maker_caps_ie(struct ieee80211_node* ni, const uint8_t* ie)
{
    /* Bytes 8 and 10 are the ones used; an element too short for them
       only marks the peer. */
    ni->ni_flags |= IEEE80211_NODE_MAKER;
    if (ie[1] < 9)
        return;
    uint8_t caps = ie[8];
    if (caps & 0x1)
        ni->ni_flags |= IEEE80211_NODE_MAKER_CAP0;
    if (caps & 0x2) {
        ni->ni_flags |= IEEE80211_NODE_WEPTKIPAGGR;
        ni->ni_maker_defkey = ie[10];
    }
    if (caps & 0x4)
        ni->ni_flags |= IEEE80211_NODE_MAKER_CAP2;
}

// The copy is kept per radio, so its vaps share it. The result is 1 even when the element is
// ignored.
int ieee80211_parse_mobility_domain_ie(wlan_if_t vap, const uint8_t* ie)
{
    /* ID, length and the three body bytes: the element is 5 bytes long. */
    if (ie[0] == IEEE80211_ELEMID_MOBILITY_DOMAIN && ie[1] == 3) {
        memset(vap->iv_ic->ic_mdie, 0, sizeof(vap->iv_ic->ic_mdie));
        memcpy(vap->iv_ic->ic_mdie, ie, 5);
    }
    return 1;
}

// Type 3 is the association comeback time, low byte first: E8 03 00 00 gives 1000. Another type
// resets the stored time to 0, while a wrong length leaves it as it was.
int ieee80211_parse_timeout_interval_ie(wlan_if_t vap, const uint8_t* ie)
{
    if (ie[1] != 5)
        return 1;
    if (ie[2] == 3)
        vap->iv_assoc_comeback_time = (uint32_t)(ie[3] | (ie[4] << 8) | (ie[5] << 16) | ((uint32_t)ie[6] << 24));
    else
        vap->iv_assoc_comeback_time = 0;
    return 1;
}

// Appends a Management MIC element, so the buffer needs IEEE80211_MMIE_LEN free bytes past
// frame_len. Null means no valid key, a frame shorter than its 24-byte header or a failed MIC.
// After a failed MIC the bytes past the frame have been written and the packet number is spent.
uint8_t* ieee80211_add_mmie(wlan_if_t vap, uint8_t* frame, uint32_t frame_len)
{
    struct ieee80211_crypto_key* igtk = &vap->iv_igtk;
    if (!igtk->wk_valid || frame_len < 24)
        return nullptr;
    uint8_t* mmie = frame + frame_len;
    mmie[0] = IEEE80211_ELEMID_MMIE;
    mmie[1] = 16;
    put_le16(mmie + 2, igtk->wk_keyix);
    // The number is advanced before use, because receivers drop a frame whose number has not
    // increased.
    igtk->wk_keytsc = (igtk->wk_keytsc + 1) & 0xFFFFFFFFFFFFull;
    for (int i = 0; i < 6; i++)
        mmie[4 + i] = (uint8_t)(igtk->wk_keytsc >> (8 * i));
    // The MIC also covers this element, so its own field must be zero until the result is copied
    // in.
    memset(mmie + 10, 0, 8);

    uint8_t aad[20];
    aad[0] = frame[0];
    // Retry, power management and more data may change on a retransmission, so they are masked
    // out, and the duration field is skipped. These two bytes and three addresses make 2 + 18 =
    // 20.
    aad[1] = (uint8_t)(frame[1] & ~(0x08 | 0x10 | 0x20));
    memcpy(aad + 2, frame + 4, 18);
    uint8_t mic[8];
    if (ieee80211_bip_compute_mic(igtk, aad, frame + 24, frame_len - 24 + IEEE80211_MMIE_LEN, mic) != 0)
        return nullptr;
    memcpy(mmie + 10, mic, 8);
    return mmie + IEEE80211_MMIE_LEN;
}

// Finds the first element with this id. In 00 00 03 01 06 a search for id 3 skips two bytes and
// returns length 1 with *body at 06. A miss clears both outputs.
int ieee80211_find_ie(const uint8_t* buf, uint32_t len, uint8_t id, uint8_t* ie_len, const uint8_t** body)
{
    // An element claiming more bytes than remain ends the search, so a returned body lies wholly
    // inside the buffer.
    while (len >= 2 && (uint32_t)buf[1] + 2 <= len) {
        if (buf[0] == id) {
            *ie_len = buf[1];
            *body = buf + 2;
            return 0;
        }
        // len is reduced first because buf[1] is this element's length only until buf moves.
        len -= (uint32_t)buf[1] + 2;
        buf += buf[1] + 2;
    }
    *ie_len = 0;
    *body = nullptr;
    return IEEE80211_REASON_IE_INVALID;
}
