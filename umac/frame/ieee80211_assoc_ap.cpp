// The access point's (re)association requests: element checks, the refusal
// codes, the node's new state and the hand-over to the MLME's admission;
// the (re)association response; PS-Poll answers; the protection the radio
// takes on and drops again for neighbouring networks.
#include <string.h>

#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_mgmt_rx_state.h"
#include "umac/frame/ieee80211_rrm.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/power/ieee80211_power.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/proto/ieee80211_utils.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "kdl/os/win_nwf/kdl_bytes.h"

// Handles the access point side of association: a request is checked element by element, the
// sender's node is refused or given its new state, and an accepted request passes to the MLME,
// which gets the node, the last vendor element and the frame. Refusals are answered here, either
// by a response built on a temporary node or by a deauthentication, and the node then leaves.
// Responses come from one builder that serves accepted, refused and come-back-later answers alike.
// PS-Polls release frames held for a sleeping station. The beacon handler turns the radio-wide
// protection flags on and stamps the time, and the periodic update turns them off once no such
// beacon has been heard for about ten seconds.
#define IEEE80211_MSG_ASSOC_AP IEEE80211_MSG_ASSOC

namespace {

constexpr uint32_t kHdrLen = 24;
constexpr uint16_t kCapEss = 0x0001;
constexpr uint16_t kCapPrivacy = 0x0010;
constexpr uint16_t kCapShortPreamble = 0x0020;
constexpr uint16_t kCapShortSlot = 0x0400;
constexpr uint16_t kCapRadioMeasurement = 0x1000;
constexpr uint32_t kAuthWpa = 1u << IEEE80211_AUTH_WPA;     /* 0x20 */
constexpr uint32_t kAuthRsn = 1u << IEEE80211_AUTH_RSNA;    /* 0x40 */
constexpr uint32_t kCipherWep = 1u << IEEE80211_CIPHER_WEP;
constexpr uint32_t kCipherTkip = 1u << IEEE80211_CIPHER_TKIP;
constexpr uint32_t kVapPureG = 0x20;                 /* iv_flags: 11g stations only */
constexpr uint32_t kVapHtRequired = 0x80000000u;     /* iv_flags_ext: 11n stations only */
constexpr uint32_t kCreateP2pFlags = 0xE0;
constexpr uint8_t kTimeoutAssocComeback = 3;    /* Timeout Interval type */
constexpr uint32_t kHtChanFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
// Applied to the length byte of the Supported Rates element before the rate set is built from it.
constexpr uint32_t kRatesMax = 36;
constexpr uint16_t kListenMin = 10;
constexpr uint16_t kListenMax = 10000;
// Compared with >, so protection can first drop at 10000 ms, the same moment at which kNonHtHoldMs
// takes effect with >=.
constexpr uint32_t kErpHoldMs = 9999;
constexpr uint32_t kNonHtHoldMs = 10000;
constexpr uint8_t kErpNonErpPresent = 0x01;

// Writes the low byte first, whatever the host's byte order, and returns the position after the
// field so that calls can be chained: 0x0411 becomes 11 04.
uint8_t* put_le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    return p + 2;
}

// A channel matches only when every bit of either mask is set, so sharing a single bit with a mask
// is not enough. The ieee80211_chan_is_real test comes first because the flags are read only from
// a channel that passes it.
bool chan_is_11g(const struct ieee80211_chan* c)
{
    if (!ieee80211_chan_is_real(c))
        return false;
    return (c->ic_flags & IEEE80211_CHAN_PUREG) == IEEE80211_CHAN_PUREG ||
           (c->ic_flags & IEEE80211_CHAN_G) == IEEE80211_CHAN_G;
}

// Any one of the three HT width flags is enough here, unlike the full-mask comparison in
// chan_is_11g.
bool chan_is_ht(const struct ieee80211_chan* c) { return ieee80211_chan_is_real(c) && (c->ic_flags & kHtChanFlags); }

bool chan_is_2g_ht(const struct ieee80211_chan* c)
{
    return chan_is_ht(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ);
}

const char* kind_of(int reassoc) { return reassoc ? "reassoc" : "assoc"; }

/* The elements of a (re)association request, as the walk classifies them. */
struct asreq_elements {
    // The pointers lead into the received frame and hold only as long as its buffer does; what
    // must outlive the request is copied by ieee80211_node_save_ie. They point at the element's ID
    // byte, so [1] is the length and +2 the body, except for htcap, which points at the body
    // itself. Null means the element was absent or not usable.
    const uint8_t* ssid;
    const uint8_t* rates;
    const uint8_t* xrates;
    const uint8_t* sec;        /* RSN, WAPI or (for a WPA BSS) WPA */
    const uint8_t* htcap;      /* HT Capabilities body of at least 26 bytes */
    const uint8_t* wme;
    const uint8_t* maker1;
    const uint8_t* maker4;
    const uint8_t* wps;
    // The last vendor element that is neither WPA nor WME information; those two leave the switch
    // before this is set. It goes on to the MLME with the request.
    const uint8_t* last_vendor;
};

// Sorts the elements between p and end into e without judging whether the required ones are there;
// ieee80211_recv_asreq does that. When a plain element occurs twice the later one wins, while HT
// capabilities follow an order of preference.
void walk_elements(wlan_if_t vap, const uint8_t* p, const uint8_t* end, struct asreq_elements* e)
{
    memset(e, 0, sizeof(*e));
    // A WPA element counts as the security element only if the BSS itself runs WPA; otherwise it
    // is ignored, so that it cannot displace an RSN element seen earlier.
    const bool bss_wpa = (vap->iv_bss->ni_rsn.rsn_authmodeset & kAuthWpa) != 0;
    // Both header bytes must be there before p[1] is read, and the whole body must fit before the
    // element is used. With 5 bytes left and a length byte of 4, 6 bytes are needed, so the walk
    // stops there and keeps what it found so far.
    while (end - p >= 2 && end - p >= 2 + p[1]) {
        const uint8_t len = p[1];
        switch (p[0]) {
        case IEEE80211_ELEMID_SSID:
            e->ssid = p;
            break;
        case IEEE80211_ELEMID_RATES:
            e->rates = p;
            break;
        case IEEE80211_ELEMID_XRATES:
            e->xrates = p;
            break;
        case IEEE80211_ELEMID_RSN:
        case IEEE80211_ELEMID_WAPI:
            e->sec = p;
            break;
        case IEEE80211_ELEMID_HTCAP:
            /* A shorter body would be read past its end: counts as absent. */
            if (len >= IEEE80211_HTCAP_LEN)
                e->htcap = p + 2;
            break;
        case IEEE80211_ELEMID_HTCAP_PRE:
            // The pre-standard element only fills a gap, whereas the standard one above overwrites
            // whatever was stored, so the standard form wins in whichever order the two arrive.
            if (len >= IEEE80211_HTCAP_LEN && !e->htcap)
                e->htcap = p + 2;
            break;
        case IEEE80211_ELEMID_VENDOR:
            if (ieee80211_ie_is_wpa(p)) {
                if (bss_wpa)
                    e->sec = p;
                break;
            }
            if (ieee80211_ie_is_wme_info(p)) {
                e->wme = p;
                break;
            }
            if (ieee80211_ie_is_kel_type1(p))
                e->maker1 = p;
            else if (ieee80211_ie_is_vendor_htcap(p)) {
                // The vendor form carries four bytes of OUI and type before the capabilities, so
                // the body starts at p + 6 and the length must cover those four bytes as well as
                // the capabilities.
                if (!e->htcap && len >= 4 + IEEE80211_HTCAP_LEN)
                    e->htcap = p + 6;
            } else if (ieee80211_ie_is_kel_type4(p))
                e->maker4 = p;
            else if (ieee80211_ie_is_wps(p))
                e->wps = p;
            e->last_vendor = p;
            break;
        default:
            break;
        }
        p += 2 + len;
    }
}

/* A refusal answered with a response: the node leaves. */
int32_t refuse_with_response(struct ieee80211_node* ni, int reassoc, uint16_t status, uint32_t* counter)
{
    // The refusal must go out before the node leaves, because the address, the VAP and the peer
    // state for the answer are taken from ni. The null buffer makes the builder allocate one.
    ieee80211_send_assoc_refusal(ni, nullptr, reassoc, status);
    ieee80211_node_leave(ni);
    if (counter)
        (*counter)++;
    return KEL_STATUS_INVALID_PARAMETER;
}

/* A refusal answered with a deauthentication: the node leaves. */
int32_t refuse_with_deauth(struct ieee80211_node* ni, uint16_t reason)
{
    ieee80211_send_deauth_frame(ni, reason);
    ieee80211_node_leave(ni);
    ni->ni_vap->iv_mgmt_rx.stats.is_rx_assoc_secrefused++;
    return KEL_STATUS_INVALID_PARAMETER;
}

/* A (re)association request ends the station's previous association: its
   pairwise key goes at once, so that nothing it sends under that key is
   taken and nothing goes to it under it. Only then does the request's
   power-management bit count, so that a wake-up does not release the
   frames held for it under the old key. */
void end_association(struct ieee80211_node* ni, int pwr_mgt)
{
    if (ni->ni_ucastkey.wk_valid)
        ieee80211_crypto_delkey(ni->ni_vap, &ni->ni_ucastkey, ni);
    ieee80211_ap_ps_count_hook(ni, pwr_mgt);
}

// Brings a node's stored copy in line with the current request: a present element replaces it and
// an absent one frees it, so nothing from an earlier association stays behind.
void save_or_free(wlan_dev_t ic, uint8_t** slot, const uint8_t* ie)
{
    if (ie) {
        ieee80211_node_save_ie(ic, slot, ie);
    } else if (*slot) {
        OS_FREE(ieee80211_ic_mem(ic), *slot);
        *slot = nullptr;
    }
}

// The protection flag belongs to the radio, so each of its VAPs has to be marked, not only the one
// that heard the beacon.
void mark_all_erp_changed(wlan_dev_t ic)
{
    for (struct ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next)
        ieee80211_vap_set_erp_changed(v);
}

// Switches protection for the whole radio. The flag changes first, since the driver hook receives
// no on/off argument, only ic. Short slot time is the reverse of protection: turning protection on
// turns short slots off, and the other way round.
void set_protection(wlan_dev_t ic, int on)
{
    if (on)
        ieee80211_ic_flags_set(ic, IEEE80211_F_USEPROT);
    else
        ieee80211_ic_flags_clear(ic, IEEE80211_F_USEPROT);
    mark_all_erp_changed(ic);
    if (ic->ic_set_protection_mode)
        ic->ic_set_protection_mode(ic);
    ieee80211_set_shortslot(ic, on ? 0 : 1);
}

}  // namespace

/* ---- small accessors ------------------------------------------------------------------- */

void ieee80211_ic_nonht_ap_set(wlan_dev_t ic) { ic->ic_feature_flags |= IEEE80211_FEAT_NONHT_AP; }
void ieee80211_ic_nonht_ap_clear(wlan_dev_t ic) { ic->ic_feature_flags &= ~(uint32_t)IEEE80211_FEAT_NONHT_AP; }
int ieee80211_ic_nonht_ap_present(wlan_dev_t ic) { return (ic->ic_feature_flags & IEEE80211_FEAT_NONHT_AP) != 0; }
int ieee80211_ic_nonht_ap_absent(wlan_dev_t ic) { return !ieee80211_ic_nonht_ap_present(ic); }

int ieee80211_vap_wme_enabled(wlan_if_t vap)
{
    return vap ? (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME) != 0 : 0;
}

void ieee80211_vap_set_erp_changed(wlan_if_t vap) { ieee80211_vap_flags_ext2_set(vap, IEEE80211_FEXT2_ERP_CHANGED); }

// Copies a whole element, header included, into the slot, which owns the memory. The old buffer is
// reused when the sizes agree: a length byte of 20 needs 22 bytes, and a stored element with the
// same length byte already has them. If the allocation fails the slot is left null, the same as an
// absent element. The caller must have checked that ie[1] + 2 bytes are readable.
void ieee80211_node_save_ie(wlan_dev_t ic, uint8_t** slot, const uint8_t* ie)
{
    const uint32_t len = (uint32_t)ie[1] + 2;
    if (!*slot || (*slot)[1] + 2u != len) {
        if (*slot)
            OS_FREE(ieee80211_ic_mem(ic), *slot);
        *slot = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic), len, nullptr);
    }
    if (*slot)
        memcpy(*slot, ie, len);
}

/* ---- (re)association request ------------------------------------------------------------- */

int32_t ieee80211_recv_asreq(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    struct ieee80211_mgmt_rx_stats* st = &vap->iv_mgmt_rx.stats;
    const int reassoc = subtype == IEEE80211_FC0_SUBTYPE_REASSOC_REQ;

    // An IBSS VAP takes association requests only while the radio runs its ad hoc network in
    // access point mode.
    const bool ap_like = vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP ||
                         (vap->iv_opmode == IEEE80211_M_IBSS && ic->ic_ibss_ap_mode);
    if (!ap_like || !vap->iv_bss) {
        st->is_rx_tooshort++;
        return KEL_STATUS_INVALID_PARAMETER;
    }
    const uint8_t* frm = wbuf->data;
    const uint32_t len = wbuf->pktlen;
    // The fixed fields are capabilities and listen interval, 2 bytes each; a reassociation adds
    // the 6-byte address of the current access point. With the 24-byte header the shortest frames
    // are 28 and 34 bytes, which also covers the reads at offsets 24 and 26 below.
    const uint32_t fixed = reassoc ? 10 : 4;
    if (len < kHdrLen + fixed) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "ie too short\n");
        st->is_rx_tooshort++;
        return KEL_STATUS_INVALID_PARAMETER;
    }
    // Offset 16 is the third address of a management header, the BSSID; offset 10, used further
    // down, is the sender.
    if (memcmp(frm + 16, vap->iv_bss->ni_bssid, IEEE80211_ADDR_LEN) != 0) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "wrong bssid\n");
        st->is_rx_wrongbss++;
        return KEL_STATUS_INVALID_PARAMETER;
    }
    const uint16_t capinfo = kdl_le16(frm + 24);
    const uint16_t lintval = kdl_le16(frm + 26);
    struct asreq_elements e;
    walk_elements(vap, frm + kHdrLen + fixed, frm + len, &e);

    if (!e.rates) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "no rates\n");
        st->is_rx_elem_missing++;
        return KEL_STATUS_INVALID_PARAMETER;
    }
    if (e.rates[1] > kRatesMax) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "bad rates len %d\n", e.rates[1]);
        st->is_rx_elem_toobig++;
        return KEL_STATUS_INVALID_PARAMETER;
    }
    if (!e.ssid) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "no ssid\n");
        st->is_rx_elem_missing++;
        return KEL_STATUS_INVALID_PARAMETER;
    }
    if (e.ssid[1] > IEEE80211_SSID_MAXLEN) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "bad ssid len %d\n", e.ssid[1]);
        st->is_rx_elem_toobig++;
        return KEL_STATUS_INVALID_PARAMETER;
    }
    // A zero-length SSID skips the comparison. Otherwise length and bytes must both match, and the
    // length is compared first so that a mere prefix of the name does not pass.
    if (e.ssid[1] && (e.ssid[1] != vap->iv_bss->ni_esslen || memcmp(e.ssid + 2, vap->iv_bss->ni_essid, e.ssid[1]))) {
        st->is_rx_ssidmismatch++;
        return KEL_STATUS_INVALID_PARAMETER;
    }

    // A request that arrives on the BSS's own node comes from a station without a node of its own,
    // hence one that has not authenticated. The temporary node exists only to address the
    // deauthentication to the sender. If it cannot be allocated, nothing is sent or counted, but
    // the request is still refused.
    if (ni == vap->iv_bss) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "%s: deny %s request, sta %s not authenticated\n", __func__,
                          kind_of(reassoc), ieee80211_mac_str(frm + 10).s);
        struct ieee80211_node* tmp = ieee80211_node_alloc_temp(vap, frm + 10);
        if (tmp) {
            ieee80211_send_deauth_frame(tmp, IEEE80211_REASON_ASSOC_NOT_AUTHED);
            ieee80211_node_unref(tmp);
            st->is_rx_notauth++;
        }
        return KEL_STATUS_INVALID_PARAMETER;
    }

    /* A (re)association request is never protected: under management-frame
       protection it must not replace the station's association or keys. The
       station is told to come back, and an SA Query asks whether it still
       holds the association; only silence ends it. */
    if (ni->ni_associd && ieee80211_node_pmf_enabled(vap, ni)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "deny %s request, association is protected: SA Query\n",
                          kind_of(reassoc));
        // Sent on the live node and without refuse_with_response, because that would make the node
        // leave and end the very association being protected. This status also makes the builder
        // add the comeback time.
        ieee80211_send_assoc_resp(ni, reassoc, IEEE80211_STATUS_REFUSED_TEMPORARILY);
        ieee80211_ap_saquery_start(ni, 0);
        return KEL_STATUS_INVALID_PARAMETER;
    }

    // The returns above do not delete the pairwise key. From here on the old association is over,
    // and each refusal below makes the node leave, so a new check belongs above this line if its
    // failure should keep the association.
    end_association(ni, (frm[1] & IEEE80211_FC1_PWR_MGT) ? 1 : 0);

    // The parsers work on a copy, which is written back to the node only after the capability and
    // rate checks have passed. If the request has no security element and the BSS requires neither
    // WPA nor RSN, the node's existing settings are carried over unchanged.
    struct ieee80211_security_settings rsn = ni->ni_rsn;
    const uint32_t bss_auth = vap->iv_bss->ni_rsn.rsn_authmodeset;
    if (!e.sec) {
        if (bss_auth & (kAuthWpa | kAuthRsn)) {
            const bool wps = wlan_vap_param_get(vap, IEEE80211_PARAM_WPS) != 0 ||
                             ((vap->iv_create_flags & kCreateP2pFlags) && (ic->ic_feature_flags & IEEE80211_FEAT_P2P));
            if (!wps) {
                IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "deny %s request, no WPA/RSN ie\n", kind_of(reassoc));
                return refuse_with_deauth(ni, IEEE80211_REASON_IE_REFUSED);
            }
            /* The EAPOL exchange of WPS runs before any key exists; data
               frames stay refused by the receive path until then. */
            memset(&rsn, 0, sizeof(rsn));
            rsn.rsn_authmodeset = IEEE80211_AUTHMODE_DEFAULT;
            // With no security element to name a cipher, the privacy bit decides: capabilities of
            // 0x0411 contain 0x0010 and select WEP, while 0x0401 selects no cipher.
            const uint32_t set = (capinfo & kCapPrivacy) ? kCipherWep : IEEE80211_CIPHERSET_NONE;
            rsn.rsn_ucastcipherset = set;
            rsn.rsn_mcastcipherset = set;
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP,
                              "WPS: allow STA with no WPA/RSN IE on in order to do WPS EAPOL, caps 0x%x\n", capinfo);
        }
    } else {
        int reason;
        const bool wapi = e.sec[0] == IEEE80211_ELEMID_WAPI;
        if (wapi)
            reason = ieee80211_parse_wapi_ie(vap, e.sec, &rsn);
        else if (e.sec[0] == IEEE80211_ELEMID_RSN)
            reason = ieee80211_parse_rsn_ie(vap, e.sec, &rsn);
        else
            reason = ieee80211_parse_wpa_ie(vap, e.sec, &rsn);
        // A parser returns 0 for an acceptable element and otherwise the reason code, which goes
        // straight into the deauthentication.
        if (reason)
            return refuse_with_deauth(ni, (uint16_t)reason);
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "%s ie: mc %u/%u uc %u/%u key %u caps 0x%x\n",
                          wapi ? "WAPI" : "WPA or RSN", rsn.rsn_mcastcipherset, rsn.rsn_mcast_keylen,
                          rsn.rsn_ucastcipherset, rsn.rsn_ucast_keylen, rsn.rsn_akmset, rsn.rsn_caps);
    }

    // The authentication challenge has served its purpose once the security checks have passed. It
    // is freed before the remaining checks, so it goes whether they accept or refuse the station,
    // and the pointer is cleared to prevent a second free.
    if (ni->ni_challenge) {
        OS_FREE(ieee80211_ic_mem(ic), ni->ni_challenge);
        ni->ni_challenge = nullptr;
    }
    if (!(capinfo & kCapEss)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "deny %s request, capability mismatch 0x%x\n",
                          kind_of(reassoc), capinfo);
        return refuse_with_response(ni, reassoc, IEEE80211_STATUS_CAPINFO, &st->is_rx_assoc_capmismatch);
    }
    int rates_ok = ieee80211_node_setup_rates(ni, e.rates, e.xrates,
                                              IEEE80211_F_DOSORT | IEEE80211_F_DOFRATE | IEEE80211_F_DOXSECT |
                                                  IEEE80211_F_DOBRS);
    // For 11g stations only: the set was sorted above, so its last entry is the fastest rate.
    // Rates count in units of 500 kb/s and bit 7 marks a basic rate, so it is masked off. An 11b
    // station ending at 0x96 gives 22, or 11 Mb/s, and is refused; 108, or 54 Mb/s, is above 48
    // and passes.
    if (rates_ok && (vap->iv_flags & kVapPureG)) {
        const struct ieee80211_rate_set* rs = &ni->ni_rates;
        rates_ok = rs->rs_nrates && (rs->rs_rates[rs->rs_nrates - 1] & 0x7F) > 48;
    }
    if (!rates_ok) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "deny %s request, rate set mismatch\n", kind_of(reassoc));
        return refuse_with_response(ni, reassoc, IEEE80211_STATUS_BASIC_RATE, &st->is_rx_assoc_norate);
    }
    // ni_capinfo still holds the value from the previous association, so this comparison must come
    // before the assignment below. The exclusive or leaves the bits that changed: old 0x0431
    // against new 0x0031 gives 0x0400, the short slot bit, and the station is refused.
    if (ni->ni_associd && chan_is_11g(ic->ic_curchan) && ((capinfo ^ ni->ni_capinfo) & kCapShortSlot)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP,
                          "deny %s request, short slot time                capability mismatch 0x%x\n",
                          kind_of(reassoc), capinfo);
        return refuse_with_response(ni, reassoc, IEEE80211_STATUS_CAPINFO, &st->is_rx_assoc_capmismatch);
    }

    // The listen interval is forced into 10 to 10000 rather than refused: 3 becomes 10 and 20000
    // becomes 10000.
    ni->ni_lintval = lintval < kListenMin ? kListenMin : (lintval > kListenMax ? kListenMax : lintval);
    ni->ni_capinfo = capinfo;
    ni->ni_chan = ic->ic_curchan;
    ni->ni_rsn = rsn;
    save_or_free(ic, &ni->ni_security_ie, e.sec);
    save_or_free(ic, &ni->ni_wps_ie, e.wps);
    save_or_free(ic, &ni->ni_maker_ie, e.maker1);
    save_or_free(ic, &ni->ni_wme_ie, e.wme);
    // The node counts as QoS only if the element is present and the parser returns a positive
    // value. The flag is cleared otherwise, since it may be left from an earlier association, and
    // the response later uses it to decide on the WME parameters.
    if (e.wme && ieee80211_parse_wme_uapsd(e.wme, ni) > 0)
        ni->ni_flags |= IEEE80211_NODE_QOS;
    else
        ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_QOS;

    // The node's new state is already stored at this point, but the refusal makes the node leave.
    // No counter is kept for this case, hence the null pointer.
    if ((vap->iv_flags_ext & kVapHtRequired) && !e.htcap) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "deny %s request, no ht caps in pure 802.11n mode\n",
                          kind_of(reassoc));
        return refuse_with_response(ni, reassoc, IEEE80211_STATUS_NO_HT, nullptr);
    }
    if (chan_is_ht(ic->ic_curchan) && ieee80211_vap_ht_allowed(vap)) {
        const uint8_t* htcap = e.htcap;
        // A station whose pairwise cipher is TKIP loses its HT capabilities unless the radio is
        // marked as supporting the combination. It is then treated below like a station that sent
        // none: the HT flag and capabilities are cleared and the rate setup gets a null pointer
        // with length 0.
        if ((ni->ni_rsn.rsn_ucastcipherset & kCipherTkip) && !(ic->ic_feature_flags & IEEE80211_FEAT_HT_WEP_TKIP))
            htcap = nullptr;
        if (htcap) {
            ieee80211_parse_htcap(ni, htcap);
        } else {
            ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_HT;
            ni->ni_htcap = 0;
        }
        if (!ieee80211_node_setup_ht_rates(ni, htcap, htcap ? IEEE80211_HTCAP_LEN : 0,
                                           IEEE80211_F_DOFRATE | IEEE80211_F_DOXSECT | IEEE80211_F_DOBRS)) {
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "deny %s request, ht rate set mismatch\n",
                              kind_of(reassoc));
            return refuse_with_response(ni, reassoc, IEEE80211_STATUS_BASIC_RATE, &st->is_rx_assoc_norate);
        }
    }
    if (e.maker4)
        ieee80211_parse_maker_caps_ie(ni, e.maker4);

    // No response has been sent by this function when the request is accepted; 0 only means that
    // it was handed on.
    ieee80211_mlme_recv_assoc_request(ni, reassoc, e.last_vendor, wbuf);
    return 0;
}

/* ---- (re)association response ------------------------------------------------------------ */

struct wbuf* ieee80211_build_assoc_resp(struct ieee80211_node* ni, struct wbuf* buf, int reassoc, uint16_t status)
{
    // Takes over a buffer passed in, or allocates one when buf is null. A null result means that
    // no buffer remains, because a passed one has then been freed; the caller must not touch it
    // again.
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    if (!buf) {
        buf = MpWbufAlloc(ic->ic_osdev, WBUF_TX_MGMT, IEEE80211_MGMT_FRAME_MAX);
        if (!buf)
            return nullptr;
    }
    uint8_t* frm = buf->data;
    // The usable room runs from the data pointer, not from the start of the buffer: with 32 bytes
    // reserved in front of a 2048-byte buffer, 2016 remain, and the result is capped at the
    // largest management frame.
    uint32_t used = (uint32_t)(buf->data - buf->buf_start);
    uint32_t room = buf->buf_size > used ? buf->buf_size - used : 0;
    if (room > IEEE80211_MGMT_FRAME_MAX)
        room = IEEE80211_MGMT_FRAME_MAX;
    const uint8_t* end = frm + room;
    const uint8_t type = reassoc ? IEEE80211_FC0_SUBTYPE_REASSOC_RESP : IEEE80211_FC0_SUBTYPE_ASSOC_RESP;
    uint8_t* p = ieee80211_build_mgmt_header(vap, ni, frm, type, vap->iv_myaddr, ni->ni_macaddr,
                                             vap->iv_bss->ni_bssid);
    // The capabilities describe this BSS rather than echo the station's request. With privacy and
    // short slot on, for example, 0x0001, 0x0010 and 0x0400 add up to 0x0411. Short preamble is
    // announced only on a 2.4 GHz channel.
    uint16_t cap = kCapEss;
    if (vap->iv_flags & IEEE80211_F_PRIVACY)
        cap |= kCapPrivacy;
    if ((ieee80211_ic_flags_get(ic) & IEEE80211_F_SHPREAMBLE) && ieee80211_chan_is_real(ic->ic_curchan) &&
        (ic->ic_curchan->ic_flags & IEEE80211_CHAN_2GHZ))
        cap |= kCapShortPreamble;
    if (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT)
        cap |= kCapShortSlot;
    if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_RRM)
        cap |= kCapRadioMeasurement;
    p = put_le16(p, cap);
    p = put_le16(p, status);
    if (status == IEEE80211_STATUS_SUCCESS) {
        // The association ID travels with its two top bits set: ID 5 is sent as 0xC005, bytes 05
        // C0. A refusal carries 0 instead.
        p = put_le16(p, (uint16_t)(ni->ni_associd | 0xC000));
        ni->ni_assocresp_ok++;
    } else {
        p = put_le16(p, 0);
        ni->ni_assocresp_fail++;
    }
    // Only a successful association has negotiated rates on the node. A refusal usually runs on a
    // fresh temporary node, so it shows the rates of the BSS.
    const struct ieee80211_rate_set* rs = status == IEEE80211_STATUS_SUCCESS ? &ni->ni_rates : &vap->iv_bss->ni_rates;
    p = ieee80211_add_supp_rates_ie(p, rs);
    p = ieee80211_add_ext_rates_ie(p, rs);
    p = ieee80211_add_rm_enabled_cap_ie(p, ni);
    if (status == IEEE80211_STATUS_REFUSED_TEMPORARILY) {
        /* Timeout Interval, association comeback time: the SA Query's span
           in time units. */
        const uint32_t tu = IEEE80211_SAQUERY_TIMEOUT_MS * 1000u / 1024u;
        *p++ = IEEE80211_ELEMID_TIMEOUT_INTERVAL;
        *p++ = 5;
        *p++ = kTimeoutAssocComeback;
        for (int i = 0; i < 4; i++)
            *p++ = (uint8_t)(tu >> (8 * i));
    }
    // The radio, the VAP and the station must all be HT. The node flag is the one
    // ieee80211_recv_asreq clears when a request has no usable HT capabilities, so such a station
    // gets no HT elements back.
    const bool ht = chan_is_ht(ic->ic_curchan) && ieee80211_vap_ht_allowed(vap) && (ni->ni_flags & IEEE80211_NODE_HT);
    if (ht) {
        p = ieee80211_add_htcap_ie(p, ni, type);
        // The HT information is repeated in one other form: pre-standard elements here, or
        // vendor-specific ones after the WME element when ic_vendor_ht is set.
        if (!ic->ic_vendor_ht)
            p = ieee80211_add_htcap_pre_ana(p, ni, type);
        p = ieee80211_add_htinfo_ie(p, ni);
        if (!ic->ic_vendor_ht)
            p = ieee80211_add_htinfo_pre_ana(p, ni);
        if (!(ieee80211_ic_flags_get(ic) & IEEE80211_F_FLAG_BIT30))
            p = ieee80211_add_obss_scan_ie(p, ni);
        p = ieee80211_add_extcap_ie(p, ni);
    }
    if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_WME) && (ni->ni_flags & IEEE80211_NODE_QOS))
        p = ieee80211_add_wme_param_ie(p, &ic->ic_wme, vap->iv_uapsd_on);
    if (ht && ic->ic_vendor_ht) {
        p = ieee80211_add_htcap_vendor_specific(p, ni, type);
        p = ieee80211_add_htinfo_vendor_specific(p, ni);
    }
    // The element is added only if some flag ends up set. With ic_maker_value16 at 0x5, an HT40
    // station that has the CAP0 flag gets 2 + 1 + 4 = 7; with 0x2 and a station without HT40 the
    // flags stay 0 and nothing is added.
    if ((ni->ni_flags & IEEE80211_NODE_MAKER) && ic->ic_maker_value16) {
        uint16_t flags = 0;
        uint8_t value = 0;
        if (ieee80211_node_ht40_capable(ni)) {
            flags = 2;
            value = ic->ic_maker_value;
        }
        if ((ni->ni_flags & IEEE80211_NODE_MAKER_CAP0) && (ic->ic_maker_value16 & 0x1))
            flags |= 1;
        if (ic->ic_maker_value16 & 0x4)
            flags |= 4;
        if (flags)
            p = ieee80211_add_maker_ext_ie(p, flags, value);
    }
    // The lock covers both measuring and copying, so that the application elements cannot grow
    // between the size check and the copy. They go in completely or the whole frame is dropped;
    // freeing and tracing wait until the lock is released.
    kdl_os_spin_lock(&vap->iv_lock);
    const struct ieee80211_ie_buf* app = &vap->iv_app_ie[IEEE80211_FRAME_TYPE_ASSOCRESP];
    const uint32_t app_len = app->length + ieee80211_app_ies_len(vap, IEEE80211_FRAME_TYPE_ASSOCRESP);
    const bool fit = (uint32_t)(end - p) >= app_len;
    if (fit) {
        if (app->length) {
            memcpy(p, app->ie, app->length);
            p += app->length;
        }
        p = ieee80211_add_app_ies(vap, IEEE80211_FRAME_TYPE_ASSOCRESP, p);
    }
    os_spin_unlock(&vap->iv_lock);
    if (!fit) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "%s: application elements pass the buffer; not sent\n",
                          __func__);
        MpWbufFree(buf);
        return nullptr;
    }
    buf->pktlen = (uint16_t)(p - frm);
    return buf;
}

int32_t ieee80211_send_assoc_resp(struct ieee80211_node* ni, int reassoc, uint16_t status)
{
    struct wbuf* buf = ieee80211_build_assoc_resp(ni, nullptr, reassoc, status);
    if (!buf)
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    return ieee80211_send_mgmt(ni->ni_vap, ni, buf, 0);
}

// Answers on a temporary node that has the station's address, so none of the station's rates,
// association ID or flags enter the refusal and its response counters stay untouched. The caller
// gives up buf on all paths: it is sent, freed by the builder, or freed here when the node cannot
// be allocated.
int32_t ieee80211_send_assoc_refusal(struct ieee80211_node* ni, struct wbuf* buf, int reassoc, uint16_t status)
{
    struct ieee80211_node* tmp = ieee80211_node_alloc_temp(ni->ni_vap, ni->ni_macaddr);
    if (!tmp) {
        if (buf)
            MpWbufFree(buf);
        return KEL_STATUS_INSUFFICIENT_RESOURCES;
    }
    /* A group owner's answer carries the client's Wi-Fi Direct status. */
    tmp->p2p_peer = ni->p2p_peer;
    tmp->ni_peer_value2 = ni->ni_peer_value2;
    buf = ieee80211_build_assoc_resp(tmp, buf, reassoc, status);
    const int32_t result = buf ? ieee80211_send_mgmt(tmp->ni_vap, tmp, buf, 0) : KEL_STATUS_INSUFFICIENT_RESOURCES;
    ieee80211_node_unref(tmp);
    return result;
}

/* ---- PS-Poll ----------------------------------------------------------------------------- */

void ieee80211_recv_pspoll(struct ieee80211_node* ni, struct wbuf* wbuf)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    struct ieee80211_mgmt_rx_stats* st = &vap->iv_mgmt_rx.stats;
    const uint8_t* frm = wbuf->data;
    // A PS-Poll is a 16-byte control frame: frame control, association ID at offset 2, BSSID at
    // offset 4 and the sender at offset 10.
    if (wbuf->pktlen < 16)
        return;
    if (!ni->ni_associd) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "[%s] %s: unassociated station\n", ieee80211_mac_str(frm + 10).s,
                          "ps-poll");
        st->is_ps_unassoc++;
        ieee80211_ap_refuse_class3(ni, frm + 10);
        return;
    }
    const uint16_t aid = kdl_le16(frm + 2);
    // Setting the top two bits on both sides makes the comparison independent of whether they were
    // present: a stored 5 and a polled 0xC005 agree.
    if ((aid | 0xC000) != (ni->ni_associd | 0xC000)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "aid mismatch: sta aid 0x%x poll aid 0x%x\n",
                          ni->ni_associd | 0xC000, aid | 0xC000);
        st->is_ps_badaid++;
    }
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "%s: received pspoll from %#x \n", __func__, (unsigned)aid);
    struct ieee80211_node_saveq_info info;
    ieee80211_node_saveq_get_stats(ni, &info);
    // Frames already queued below this layer are served before the node's save queues. Without the
    // hook the count is 0 and only the save queues are tried.
    const int pending = ic->ic_node_queued_count ? ic->ic_node_queued_count(ni) : 0;
    if (pending > 0) {
        /* More Data tells the station to poll again. */
        const int more = (int)info.mgt_len + (int)info.data_len + pending > 1;
        if (ic->ic_node_sched_tx && !ic->ic_node_sched_tx(ic, ni, more))
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "%s: send LMAC pending tx failed, lmac pendings:%d \n",
                              __func__, pending);
        return;
    }
    // The second call runs only if the first returns 0, so once one of them succeeds the poll
    // counts as answered.
    if (ieee80211_node_saveq_send(ni, 0) || ieee80211_node_saveq_send(ni, 8))
        return;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "recv ps-poll, but queue empty\n");
    // A station that polled waits for an answer, so an empty queue is answered with a null data
    // frame.
    ieee80211_send_nulldata(ni, 0);
}

/* ---- protection from neighbours ---------------------------------------------------------------- */

void ieee80211_recv_beacon_ap(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                              struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se)
{
    (void)subtype;
    (void)rs;
    wlan_dev_t ic = ni->ni_ic;
    wlan_if_t vap = ni->ni_vap;
    if (!se)
        return;
    const struct ieee80211_chan* cur = ic->ic_curchan;
    // The address serves only the traces; it comes from the frame if that is long enough to hold
    // it, and from the scan entry otherwise.
    const uint8_t* sender = wbuf && wbuf->pktlen >= 16 ? wbuf->data + 10 : ieee80211_scan_entry_macaddr(se);
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    if ((chan_is_11g(cur) || chan_is_2g_ht(cur)) && ic->ic_protmode &&
        (ieee80211_scan_entry_erp(se) & kErpNonErpPresent)) {
        // Protection is not switched on here while the radio also has a station VAP. The time
        // below is still stamped on each such beacon, so the hold period runs from the last one
        // heard, not from the first.
        if (!(ieee80211_ic_flags_get(ic) & IEEE80211_F_USEPROT) && wlan_vap_count_by_opmode(ic, IEEE80211_M_STA) == 0) {
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "setting protection bit (beacon from %s)\n",
                              ieee80211_mac_str(sender).s);
            set_protection(ic, 1);
        }
        ic->ic_last_erp_prot_ms = now;
    }
    if (!chan_is_ht(cur))
        return;
    const uint8_t* htcap = ieee80211_scan_entry_htcap_ie(se);
    const uint8_t* htinfo = ieee80211_scan_entry_htinfo_ie(se);
    // The low two bits of the HT operation mode give the protection state, and 3 means that non-HT
    // stations are present. A byte of 0x07 gives 3 and counts; 0x05 gives 1 and returns before the
    // time is stamped, so that neighbour does not prolong the hold. A beacon with no HT element at
    // all comes from a non-HT network and counts as well.
    if (htcap || htinfo) {
        if (!htinfo || (htinfo[2] & 0x3) != 3)
            return;
        if (ieee80211_ic_nonht_ap_absent(ic)) {
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "Setting HT protection bit (beacon from %s)\n",
                              ieee80211_mac_str(sender).s);
            ieee80211_ic_nonht_ap_set(ic);
        }
    } else if (ieee80211_ic_nonht_ap_absent(ic)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "setting F_NONHT_AP protection bit (beacon from %s)\n",
                          ieee80211_mac_str(sender).s);
        ieee80211_ic_nonht_ap_set(ic);
    }
    ic->ic_last_nonht_ms = now;
}

// The only place here that drops either protection, so both stay on until it is called after the
// hold time. ERP protection also needs the count of non-ERP stations to be zero; the non-HT mark
// depends on time alone.
void ieee80211_update_erp_info(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    const uint32_t now = (uint32_t)os_get_timestamp_ms();
    if ((ieee80211_ic_flags_get(ic) & IEEE80211_F_USEPROT) && ieee80211_ic_sta_count(ic, &ic->ic_non_erp_count) == 0 &&
        (uint32_t)(now - ic->ic_last_erp_prot_ms) > kErpHoldMs) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "%s: disable use of protection\n", __func__);
        ic->ic_last_erp_prot_ms = 0;
        set_protection(ic, 0);
    }
    if (ieee80211_ic_nonht_ap_present(ic) && (uint32_t)(now - ic->ic_last_nonht_ms) >= kNonHtHoldMs) {
        ieee80211_ic_nonht_ap_clear(ic);
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC_AP, "%s: clear non ht ap present \n", __func__);
    }
}

void ieee80211_update_erp_info_wrap(wlan_if_t vap) { ieee80211_update_erp_info(vap); }
