// The MLME of BT-AMP links: a peer learned from its beacons, the
// authentication and association the AMP connection machine asks for, the
// implicit join, and authentication answered like an access point (open
// system only).
#include <string.h>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_ie.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

// Runs both sides of a BT-AMP link's setup. Beacons fill the peer's node with channel, rates, HT
// and security data, and report the join as complete while the peer has no association id.
// Requests record their type in im_request_type, start the shared timeout timer and send a frame;
// a received authentication frame then either completes the pending request or is answered as an
// access point would. Beacons also turn on protection for the whole radio when older stations are
// about.
#define AMP_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

// Returned when the vap has no MLME state or no node can be had for the address. It is positive,
// so callers must test for nonzero.
constexpr int32_t kNoNode = 0x3FFFFFF3;
constexpr uint16_t kQosWmm = 0x0002;        /* ni_qos_flags: the peer advertises WMM */
constexpr uint16_t kCapPrivacy = 0x0010;
constexpr uint8_t kErpNonErp = 0x01;
constexpr uint8_t kErpUseProtection = 0x02;
constexpr uint8_t kErpBarker = 0x04;
constexpr uint32_t kHtChanFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;

bool chan_is_2g_ofdm_or_ht(const struct ieee80211_chan* c)
{
    if (!ieee80211_chan_is_real(c))
        return false;
    const uint32_t f = c->ic_flags;
    // The two G masks match only with all of their bits set, while any one of the HT width flags
    // is enough together with the 2 GHz flag.
    return (f & IEEE80211_CHAN_PUREG) == IEEE80211_CHAN_PUREG || (f & IEEE80211_CHAN_G) == IEEE80211_CHAN_G ||
           ((f & IEEE80211_CHAN_2GHZ) && (f & kHtChanFlags));
}

void protection_on(wlan_dev_t ic, wlan_if_t vap, const uint8_t* from)
{
    AMP_DPRINTF(vap, "setting protection bit (beacon from %s)\n", ieee80211_mac_str(from).s);
    ieee80211_ic_flags_set(ic, IEEE80211_F_USEPROT);
    // Protection belongs to the radio, so each vap on it is marked, not just the one that heard
    // the beacon. Callers check first that IEEE80211_F_USEPROT is clear, so this runs once per
    // switch-on.
    for (struct ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next)
        ieee80211_vap_set_erp_changed(v);
    if (ic->ic_set_protection_mode)
        ic->ic_set_protection_mode(ic);
    ieee80211_set_shortslot(ic, 0);
}

uint64_t le64(const uint8_t* p)
{
    uint64_t v = 0;
    // Builds the value from the last byte down, so the result does not depend on alignment or host
    // byte order. Bytes 1, 2 and six zeros give 0x0201, or 513.
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

bool mlme_usable(wlan_if_t vap)
{
    return vap->iv_mlme && vap->iv_mlme->im_connection_up && ieee80211_vap_is_ready(vap);
}

}  // namespace

void ieee80211_recv_beacon_btamp(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                                 struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se)
{
    (void)subtype;
    (void)rs;
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    if (!se)
        return;
    const uint8_t erp = ieee80211_scan_entry_erp(se);
    // 24 bytes is the management header: the sender's address sits at offset 10 and the BSSID at
    // 16. A shorter or absent frame falls back to the scan entry's address; the result is used for
    // logging.
    const uint8_t* from = wbuf && wbuf->pktlen >= 24 ? wbuf->data + 10 : ieee80211_scan_entry_macaddr(se);

    if (ni == vap->iv_bss) {
        /* A network that is not an AMP peer: overlapping protection only. */
        if (!chan_is_2g_ofdm_or_ht(ic->ic_curchan))
            return;
        // Switches protection on only if it is not fixed by configuration, a protection mode is
        // set, the beacon reports non-ERP stations and the flag is not yet set.
        if (!ic->ic_erp_fixed && ic->ic_protmode && (erp & kErpNonErp) &&
            !(ieee80211_ic_flags_get(ic) & IEEE80211_F_USEPROT))
            protection_on(ic, vap, from);
        ic->ic_last_erp_prot_ms = (uint32_t)os_get_timestamp_ms();
        return;
    }

    ni->ni_chan = ieee80211_scan_entry_channel(se);
    ni->ni_intval = ieee80211_scan_entry_beacon_interval(se);
    ni->ni_capinfo = ieee80211_scan_entry_capinfo(se);
    // The flag is added here and not taken away by a later beacon that lacks the WMM elements.
    if (ieee80211_scan_entry_wmeinfo_ie(se) || ieee80211_scan_entry_wmeparam_ie(se))
        ni->ni_qos_flags |= kQosWmm;
    const uint8_t* htcap = ieee80211_scan_entry_htcap_ie(se);
    const uint8_t* htinfo = ieee80211_scan_entry_htinfo_ie(se);
    if (htcap)
        ieee80211_parse_htcap(ni, htcap);
    if (htinfo)
        ieee80211_parse_htinfo_ie(ni, htinfo);
    const uint8_t* rates = ieee80211_scan_entry_rates_ie(se);
    // HT rates are set up only along with the basic rate element, so a beacon without it leaves
    // the node's rates as they were.
    if (rates) {
        ieee80211_node_setup_rates(ni, rates, ieee80211_scan_entry_xrates_ie(se), IEEE80211_F_DOXSECT);
        if (htcap)
            ieee80211_node_setup_ht_rates(ni, htcap, IEEE80211_HTCAP_LEN, IEEE80211_F_DOXSECT);
        if (htinfo)
            AMP_DPRINTF(vap, "%s: ht rates %u\n", __func__, ni->ni_htrates.rs_nrates);
    }
    const struct ieee80211_rate_set* rs_set = &ni->ni_rates;
    for (uint32_t i = 0; i < rs_set->rs_nrates; i++) {
        // The top bit marks a basic rate, so it is masked for the comparison but kept in the
        // stored value. For 0x8B, 0x82, 0x0C the result is 0x82. The first entry replaces the
        // minimum of earlier beacons; an empty set leaves it alone.
        if (i == 0 || (rs_set->rs_rates[i] & 0x7F) < (ni->ni_minrate & 0x7F))
            ni->ni_minrate = rs_set->rs_rates[i];
    }
    if (ni->ni_capinfo & kCapPrivacy) {
        struct ieee80211_security_settings rsn = ni->ni_rsn;
        const uint8_t* rsn_ie = ieee80211_scan_entry_rsn_ie(se);
        if (!rsn_ie || ieee80211_parse_rsn_ie(vap, rsn_ie, &rsn) != 0)
            AMP_DPRINTF(vap, "%s: invalid security settings for node %s\n", __func__,
                        ieee80211_mac_str(ni->ni_macaddr).s);
        ni->ni_rsn = rsn;
    }
    const uint8_t* tsf = ieee80211_scan_entry_tsf(se);
    if (tsf)
        ni->ni_tstamp = le64(tsf);
    // This is the time the station keep-alive tick compares against; here a peer's beacon
    // refreshes it.
    vap->iv_last_bss_rx = os_get_timestamp_ms();
    if (ic->ic_beacon_rx_notify)
        ic->ic_beacon_rx_notify(ni);

    // Acts only when the peer's ERP value changes. This path turns protection on but not off, and
    // the Barker flag is set or cleared only at the moment of switching on.
    if (erp != ni->ni_erp) {
        AMP_DPRINTF(vap, "erp change: was 0x%x, now 0x%x\n", ni->ni_erp, erp);
        if (!ic->ic_erp_fixed && (erp & kErpUseProtection) && !(ieee80211_ic_flags_get(ic) & IEEE80211_F_USEPROT)) {
            protection_on(ic, vap, from);
            if (erp & kErpBarker)
                ieee80211_ic_flags_set(ic, IEEE80211_F_USEBARKER);
            else
                ieee80211_ic_flags_clear(ic, IEEE80211_F_USEBARKER);
        }
        ni->ni_erp = erp;
    }

    // The implicit join: a beacon carrying the peer's BSSID completes it. Until an association id
    // is assigned, each such beacon delivers the event again, so listeners must cope with repeats.
    if (wbuf && wbuf->pktlen >= 24 && memcmp(wbuf->data + 16, ni->ni_bssid, IEEE80211_ADDR_LEN) == 0 &&
        ni->ni_associd == 0)
        ieee80211_mlme_join_complete_btamp(ni);
}

void ieee80211_mlme_join_complete_btamp(struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_infra, 0, vap);
}

int32_t ieee80211_mlme_auth_request_btamp(wlan_if_t vap, const uint8_t* mac, uint32_t timeout_ms, void* arg)
{
    (void)arg;
    AMP_DPRINTF(vap, "%s\n", __func__);
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    struct ieee80211_node* ni = mlme ? ieee80211_node_for_rx(vap, mac) : nullptr;
    if (!ni)
        return kNoNode;
    // The request is recorded before the frame goes out, because the reply may arrive before the
    // send call returns. This side sends sequence 1, so the answer it waits for is 2.
    mlme->im_request_type = MLME_REQ_AUTH;
    mlme->im_expected_auth_seq = 2;
    MpTimerSet(&mlme->im_timeout_timer, timeout_ms);
    int32_t status = ieee80211_send_auth_frame(ni, 1, IEEE80211_STATUS_SUCCESS, nullptr, 0);
    ieee80211_node_unref(ni);
    // The caller learns of the failure from the return value, so the timer is cancelled lest it
    // report the same request a second time.
    if (status) {
        mlme->im_request_type = MLME_REQ_NONE;
        MpTimerCancel(&mlme->im_timeout_timer);
    }
    return status;
}

// Serves both kinds of request; prev_bssid has a meaning only for a reassociation and is null for
// a plain association. State and timer are set before the send, as in the authentication request.
int32_t mlme_assoc_reassoc_request_btamp(wlan_if_t vap, const uint8_t* mac, int reassoc, const uint8_t* prev_bssid,
                                         uint32_t timeout_ms)
{
    AMP_DPRINTF(vap, "%s\n", __func__);
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    struct ieee80211_node* ni = mlme ? ieee80211_node_for_rx(vap, mac) : nullptr;
    if (!ni)
        return kNoNode;
    mlme->im_request_type = reassoc ? MLME_REQ_REASSOC : MLME_REQ_ASSOC;
    MpTimerSet(&mlme->im_timeout_timer, timeout_ms);
    int32_t status = ieee80211_send_assoc(ni, reassoc, prev_bssid);
    ieee80211_node_unref(ni);
    if (status) {
        mlme->im_request_type = MLME_REQ_NONE;
        MpTimerCancel(&mlme->im_timeout_timer);
    }
    return status;
}

int32_t ieee80211_mlme_assoc_request_btamp(wlan_if_t vap, const uint8_t* mac, uint32_t timeout_ms, void* arg)
{
    (void)arg;
    return mlme_assoc_reassoc_request_btamp(vap, mac, 0, nullptr, timeout_ms);
}

// The challenge is not looked at, since only open system authentication is accepted. Frames are
// dropped until the connection is up and the vap is ready, and also when they belong to the vap's
// own BSS node.
void mlme_recv_auth_btamp(struct ieee80211_node* ni, uint16_t algorithm, uint16_t seq, uint16_t status,
                          const uint8_t* challenge, uint8_t challenge_len, struct wbuf* wbuf)
{
    (void)challenge;
    (void)challenge_len;
    (void)wbuf;
    wlan_if_t vap = ni->ni_vap;
    if (!mlme_usable(vap))
        return;
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    AMP_DPRINTF(vap, "recv auth frame with algorithm %d seq %d \n", algorithm, seq);
    if (ni == vap->iv_bss)
        return;
    // Held to the end because the node may leave below while its address and the reply still need
    // it.
    ieee80211_node_addref(ni);

    bool answer = false;
    uint16_t st = IEEE80211_STATUS_SUCCESS;
    if (algorithm != IEEE80211_AUTH_ALG_OPEN) {
        // Shared key is refused like any other algorithm except open system, but only the rest are
        // logged and counted as unsupported.
        if (algorithm != IEEE80211_AUTH_ALG_SHARED) {
            AMP_DPRINTF(vap, "[%s] auth: unsupported algorithm %d \n", ieee80211_mac_str(ni->ni_macaddr).s,
                        algorithm);
            vap->iv_mgmt_rx.stats.is_rx_auth_unsupported++;
        }
        st = IEEE80211_STATUS_ALG;
        answer = true;
    } else if (mlme->im_expected_auth_seq != 0) {
        // This side has a request pending: the frame must carry the awaited sequence number, and
        // the request must still be open to complete. Any other frame is left unanswered.
        if (seq == mlme->im_expected_auth_seq && ieee80211_mlme_request_complete_begin(vap, MLME_REQ_AUTH)) {
            AMP_DPRINTF(vap, "%s: mlme_auth_complete\n", __func__);
            IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_complete, (int32_t)status, vap);
            // With 0 here, later frames take the branches below, where the peer may start an
            // authentication of its own.
            mlme->im_expected_auth_seq = 0;
        }
    } else if (seq == 1) {
        // The peer opens the exchange with sequence 1 and gets 2 with success in return.
        answer = true;
    } else if (mlme->im_request_type != MLME_REQ_NONE) {
        AMP_DPRINTF(vap, "%s: Ignore seq %d, current request type %d\n", __func__, seq, (int)mlme->im_request_type);
    } else {
        // With no request under way, an unexpected number is refused: sequence 3 is answered with
        // 4 and the sequence error, and the node then leaves.
        st = IEEE80211_STATUS_SEQUENCE;
        answer = true;
    }

    // Carries st, this side's verdict, not the status received in the frame; that one goes out
    // with mlme_auth_complete.
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_indication, ni->ni_macaddr, st);
    if (answer)
        ieee80211_send_auth_frame(ni, (uint16_t)(seq + 1), st, nullptr, 0);
    // A refused peer is removed only after its answer has been handed over, since the send needs
    // the node.
    if (st != IEEE80211_STATUS_SUCCESS)
        ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);
}
