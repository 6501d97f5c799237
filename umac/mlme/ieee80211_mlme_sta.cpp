// The station's MLME requests: join (first beacon after the channel was
// granted), authentication (open or shared key), (re)association with the
// processing of the access point's answer, the link rates, and the
// beacon-miss decisions on software and hardware misses.
#include "umac/mlme/ieee80211_mlme_sta.h"

#include <cstring>

#include "platform/kernel_api.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/frame/ieee80211_sta_mgmt.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"

// Drives a station vap through join, authentication and (re)association, one request at a time,
// then watches its beacons. Each request records its type in im_request_type and arms
// im_timeout_timer; the matching receive path checks the type, ends the request and reports to the
// handler tables. The join has an extra gate, im_join_pending, which opens once the channel is
// granted. A successful association response stores the negotiated rates, QoS and HT state in the
// node before the vap is brought up. Later beacon misses are counted per vap and lead to a
// re-armed timer, an internal reset request or an indication to the OS.
#define STA_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

// NTSTATUS STATUS_INVALID_PARAMETER, negative as an int32_t; callers here only test it for
// non-zero.
constexpr int32_t kInvalid = (int32_t)0xC000000D;
// Returned by the resource manager when the channel start finishes later. It is not a failure, so
// it has to be tested before the general non-zero check.
constexpr int32_t kAsync = 0x3FDCDFFF;
constexpr uint16_t kJoinReqId = 0x1234;
// Subtypes are compared in their frame-control position, already shifted left by four: association
// response 1 gives 0x10, reassociation response 3 gives 0x30.
constexpr uint32_t kSubtypeAssocResp = 0x10;
constexpr uint32_t kSubtypeReassocResp = 0x30;
constexpr uint16_t kAlgShared = 1;
constexpr uint16_t kAlgFt = 2;
constexpr uint32_t kAuthModeShared = 1u << IEEE80211_AUTH_SHARED;
constexpr uint32_t kRateFlagsLegacy = 7;   /* sort, negotiate, delete unusable */
constexpr uint32_t kRateFlagsHt = 14;
constexpr uint32_t kChanHtAny = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr uint32_t kNoBeaconMissFlag = 0x10000;   /* ic_flags: misses are not handled */
constexpr uint64_t kMissMinMs = 500;
constexpr uint16_t kHtcapLdpc = 0x0001;
constexpr uint32_t kHtcapMinBody = 26;
constexpr uint32_t kRatesMax = 36;
constexpr uint8_t kErpUseProtection = 0x02;
constexpr uint8_t kErpLongPreamble = 0x04;
constexpr uint16_t kCapShortSlot = 0x0400;
constexpr uint8_t kQosInfoUapsd = 0x80;

// Does not refuse when another request is pending: it logs the old type and the new one takes its
// place. Callers therefore have to run their requests one after another.
void begin_request(wlan_if_t vap, uint32_t type, const char* fn)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (mlme->im_request_type != MLME_REQ_NONE)
        STA_DPRINTF(vap, "%s(%d): request type invalid (%d)\n", fn, __LINE__, (int)mlme->im_request_type);
    mlme->im_request_type = type;
}

// For a request whose frame could not be sent. The caller learns of the failure from the return
// value alone, so the timer has to be cancelled here, or a time-out completion would follow for a
// request already reported as failed.
void end_request_with_error(wlan_if_t vap)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    mlme->im_request_type = MLME_REQ_NONE;
    MpTimerCancel(&mlme->im_timeout_timer);
}

// Compares against the whole mask, so a channel that has only some of the bits of IEEE80211_CHAN_A
// does not match.
bool is_5ghz_ofdm(const ieee80211_chan* c)
{
    return c && (c->ic_flags & IEEE80211_CHAN_A) == IEEE80211_CHAN_A;
}

// On 5 GHz, OFDM and HT channels use the short slot whatever the access point advertises.
// Elsewhere, and with a null channel, the short-slot bit 0x0400 of its capability field decides.
bool short_slot_for(const ieee80211_chan* c, uint16_t capinfo)
{
    if (is_5ghz_ofdm(c))
        return true;
    if (c && (c->ic_flags & IEEE80211_CHAN_5GHZ) && (c->ic_flags & kChanHtAny))
        return true;
    return (capinfo & kCapShortSlot) != 0;
}

// The slot number picks the handler: 5 beacon miss, 6 beacon RSSI, 7 reset request. Other numbers
// call nothing, and a table without the chosen handler is passed over.
void deliver_misc_slot(wlan_if_t vap, int slot)
{
    void* ctx[IEEE80211_MAX_MISC_HANDLERS];
    const ieee80211_vap_misc_handler_table* tab[IEEE80211_MAX_MISC_HANDLERS];
    // The loop works on a local snapshot of the tables, not on the vap's own list.
    ieee80211_vap_misc_snapshot(vap, ctx, tab);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
        if (!tab[i])
            continue;
        if (slot == 5 && tab[i]->wlan_beacon_miss_indication)
            tab[i]->wlan_beacon_miss_indication(ctx[i], vap);
        else if (slot == 6 && tab[i]->wlan_beacon_rssi_indication)
            tab[i]->wlan_beacon_rssi_indication(ctx[i], vap);
        else if (slot == 7 && tab[i]->wlan_reset_request)
            tab[i]->wlan_reset_request(ctx[i], vap);
    }
}

void deliver_linkrate(wlan_if_t vap, uint32_t rx, uint32_t tx)
{
    void* ctx[IEEE80211_MAX_MISC_HANDLERS];
    const ieee80211_vap_misc_handler_table* tab[IEEE80211_MAX_MISC_HANDLERS];
    ieee80211_vap_misc_snapshot(vap, ctx, tab);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++)
        if (tab[i] && tab[i]->wlan_linkrate_notify)
            tab[i]->wlan_linkrate_notify(ctx[i], rx, tx, vap);
}

// The length test keeps e[2] to e[5], OUI and type, inside the element. The caller must have
// checked that the whole element lies in the buffer. A negative type matches any type.
bool vendor_is(const uint8_t* e, uint8_t a, uint8_t b, uint8_t c, int type)
{
    return e[0] == IEEE80211_ELEMID_VENDOR && e[1] >= 4 && e[2] == a && e[3] == b && e[4] == c &&
           (type < 0 || e[5] == type);
}

// WEP counts even beside CCMP, TKIP only when CCMP is absent: TKIP with CCMP gives false, TKIP
// alone or WEP with CCMP gives true.
bool weptkip_only(uint32_t ucast)
{
    const uint32_t wep = (1u << IEEE80211_CIPHER_WEP), tkip = (1u << IEEE80211_CIPHER_TKIP);
    const uint32_t ccmp = (1u << IEEE80211_CIPHER_AES_CCM);
    return (ucast & wep) || ((ucast & tkip) && !(ucast & ccmp));
}

}  // namespace

// Counts kernel clock ticks, not milliseconds. Use it only for differences against other tick
// values such as ni_join_ticks; iv_last_assoc and the beacon-miss times come from
// os_get_timestamp_ms and must not be mixed with it.
uint64_t ieee80211_get_systime(void)
{
    LARGE_INTEGER t;
    KeQueryTickCount(&t);
    return (uint64_t)t.QuadPart;
}

/* ---- join */

int32_t wlan_mlme_join_infra(wlan_if_t vap, struct ieee80211_scan_entry* se, uint32_t timeout_ms)
{
    // A zero return means the join is under way, not that it succeeded: the outcome arrives
    // through mlme_join_complete_infra. With kAsync the continuation runs when the channel is
    // granted, otherwise it is called directly at the end.
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    begin_request(vap, MLME_REQ_JOIN_INFRA, __func__);
    // Closed until the continuation sets it to 1, so a beacon heard before the channel is ready
    // cannot complete this join.
    InterlockedExchange((volatile LONG*)&mlme->im_join_pending, 0);
    mlme->im_connection_up = 0;
    int32_t error = wlan_join_bss_from_scan(vap, se);
    if (error != 0) {
        STA_DPRINTF(vap, "%s: Error %d (0x%08X) in ieee80211_sta_join\n", __func__, error, (unsigned)error);
        mlme->im_request_type = MLME_REQ_NONE;
        return error;
    }
    ieee80211_node* ni = vap->iv_bss;
    ni->ni_join_ticks = ieee80211_get_systime();
    // Stored before the resource manager is called, because ieee80211_mlme_join_infra_continue
    // arms the timer from it and may run as soon as the channel is granted.
    mlme->im_join_timeout = timeout_ms;
    error = ieee80211_resmgr_vap_start(vap->iv_ic->ic_resmgr, vap, ni->ni_chan, kJoinReqId, 0);
    if (error == kAsync) {
        STA_DPRINTF(vap, "%s(%d) asynchronously handler\n", __func__, __LINE__);
        return 0;
    }
    if (error != 0) {
        STA_DPRINTF(vap, "%s: Error %d (0x%08X) in ieee80211_resmgr_vap_start\n", __func__, error, (unsigned)error);
        return error;
    }
    STA_DPRINTF(vap, "Setting channel number %d\n", (int)ni->ni_chan->ic_ieee);
    // The channel was granted at once, so the vap's channel, the radio's channel and the WME
    // defaults are set here before the continuation, which reads iv_bsschan for the slot time.
    vap->iv_bsschan = ni->ni_chan;
    ieee80211_ic_set_current_channel(vap->iv_ic, ni->ni_chan);
    ieee80211_wme_init_params(vap);
    ieee80211_mlme_join_infra_continue(vap, 0);
    return 0;
}

// Second half of the join, entered with the result of the channel start. It applies the access
// point's protection, preamble and slot settings to the radio, starts the vap, probes the access
// point and opens the window in which a beacon may complete the join.
void ieee80211_mlme_join_infra_continue(wlan_if_t vap, int32_t status)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    ieee80211_radio* ic = vap->iv_ic;
    // A grant can arrive after the join was ended or replaced by another request; it must then
    // leave the radio and the current request alone.
    if (!mlme || mlme->im_request_type != MLME_REQ_JOIN_INFRA) {
        STA_DPRINTF(vap, "%s : im_request_type != JOIN_INFRA\n", __func__);
        return;
    }
    if (status != 0) {
        // Cleared before the handlers run: a handler may issue the next request from its callback,
        // and clearing afterwards would wipe that request's type.
        mlme->im_request_type = MLME_REQ_NONE;
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_infra, IEEE80211_MLME_STATUS_LOCAL_FAIL, vap);
        return;
    }
    ieee80211_node* ni = vap->iv_bss;
    STA_DPRINTF(vap, "%s ni=%02X:%02X:%02X:%02X:%02X:%02X\n", __func__, ni->ni_macaddr[0], ni->ni_macaddr[1],
                ni->ni_macaddr[2], ni->ni_macaddr[3], ni->ni_macaddr[4], ni->ni_macaddr[5]);
    if (ni->ni_erp & kErpUseProtection)
        ieee80211_ic_flags_set(ic, IEEE80211_F_USEPROT);
    else
        ieee80211_ic_flags_clear(ic, IEEE80211_F_USEPROT);
    // Called after the flag is updated, since it receives only the radio and no mode argument.
    if (ic->ic_set_protection_mode)
        ic->ic_set_protection_mode(ic);
    if (ni->ni_erp & kErpLongPreamble)
        ieee80211_ic_flags_set(ic, IEEE80211_F_USEBARKER);
    else
        ieee80211_ic_flags_clear(ic, IEEE80211_F_USEBARKER);
    ieee80211_set_shortslot(ic, short_slot_for(vap->iv_bsschan, ni->ni_capinfo) ? 1 : 0);
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_START);
    ieee80211_send_probe_request(ni, vap->iv_myaddr, ni->ni_bssid, ni->ni_bssid, ni->ni_essid, ni->ni_esslen,
                                 vap->iv_opt_ie.ie, vap->iv_opt_ie.length);
    STA_DPRINTF(vap, "Setting Join Timeout timer for %d ms\n", (int)mlme->im_join_timeout);
    MpTimerSet(&mlme->im_timeout_timer, mlme->im_join_timeout);
    InterlockedExchange((volatile LONG*)&mlme->im_join_pending, 1);
}

// Ends a pending join successfully, and also starts the software beacon-miss timer on every call
// with an MLME object, whether or not a join was waiting.
void ieee80211_mlme_join_complete_infra(struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme)
        return;
    // Swapping 1 for 0 lets a single caller win, so two beacons handled at the same time deliver
    // one completion. A join still waiting for its channel has the flag at 0 and is not completed.
    if (mlme->im_request_type == MLME_REQ_JOIN_INFRA &&
        InterlockedCompareExchange((volatile LONG*)&mlme->im_join_pending, 0, 1) == 1) {
        mlme->im_request_type = MLME_REQ_NONE;
        MpTimerCancel(&mlme->im_timeout_timer);
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_infra, 0, vap);
    } else if (mlme->im_request_type != MLME_REQ_NONE) {
        STA_DPRINTF(vap, "%s: Failed: im_request_type=%d\n", __func__, (int)mlme->im_request_type);
    }
    mlme_sta_swbmiss_timer_start(vap);
}

/* ---- authentication */

int32_t wlan_mlme_auth_request(wlan_if_t vap, uint32_t timeout_ms)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    begin_request(vap, MLME_REQ_AUTH, __func__);
    // The request sent below is sequence 1, so the access point's answer must carry 2. This is set
    // before sending because the answer may arrive before the send call returns.
    mlme->im_expected_auth_seq = 2;
    STA_DPRINTF(vap, "%s set im_timeout_timer %d\n", __func__, (int)timeout_ms);
    // Armed before the frame goes out, so a quick answer finds a running timer to cancel. The one
    // timer covers the whole exchange; the third frame of shared key does not restart it.
    MpTimerSet(&mlme->im_timeout_timer, timeout_ms);
    int32_t error = ieee80211_send_auth_frame(vap->iv_bss, 1, 0, nullptr, 0);
    if (error != 0)
        end_request_with_error(vap);
    return error;
}

// Handles the access point's authentication answers. Open system completes on sequence 2. Shared
// key takes 2 with status 0, sends 3 with the challenge, then completes on 4. A refusal in
// sequence 2 skips the challenge step and completes at once with the peer's status.
void mlme_recv_auth_sta(struct ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
                        const uint8_t* challenge, uint8_t challenge_len, const uint8_t* ies, uint32_t ie_len)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme || mlme->im_request_type != MLME_REQ_AUTH) {
        STA_DPRINTF(vap, "%s: invalid request type\n", __func__);
        return;
    }
    const bool shared = (vap->iv_rsn.rsn.rsn_authmodeset & kAuthModeShared) != 0;
    if (algo == kAlgShared) {
        if (shared)
            ni->ni_authmode = (uint8_t)kAuthModeShared;
        else
            STA_DPRINTF(vap, "%s: Received a shared auth response in open mode.\n", __func__);
    }
    // A repeated or out-of-order frame is dropped without ending the request: once 3 has been
    // sent, a second copy of frame 2 no longer matches the expected 4.
    if (seq != mlme->im_expected_auth_seq) {
        STA_DPRINTF(vap, "%s: Invalid seq %d,%d\n", __func__, (int)seq, (int)mlme->im_expected_auth_seq);
        return;
    }
    if (shared && seq == 2 && status == 0) {
        ieee80211_send_auth_frame(ni, 3, 0, challenge, challenge_len);
        mlme->im_expected_auth_seq = 4;
        return;
    }
    // The fast-transition elements are saved before the completion is delivered, so they are in
    // place when the handlers run.
    if (vap->iv_ic->ic_fast_transition && algo == kAlgFt && mlme_process_authresp_elements(ni, ies, ie_len) != 0) {
        STA_DPRINTF(vap, "%s: mlme_process_authresp_elements failed\n", __func__);
        return;
    }
    // Settles the race with the timer. On 0 the time-out path owns the completion, and delivering
    // here as well would report the request twice.
    if (!ieee80211_mlme_request_complete_begin(vap, MLME_REQ_AUTH))
        return;
    STA_DPRINTF(vap, "%s: mlme_auth_complete\n", __func__);
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_complete, (int32_t)status, vap);
}

// Replaces the saved fast-transition response and notes whether the access point sent a mobility
// domain element. A failed allocation is only logged: the saved copy stays empty and
// authentication goes on.
int32_t mlme_process_authresp_elements(struct ieee80211_node* ni, const uint8_t* ies, uint32_t ie_len)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    kdl_mem_handle* mem = ieee80211_ic_mem(ic);
    // The supplicant reads the whole response back (its FT elements).
    if (ic->ic_ft_authresp)
        OS_FREE(mem, ic->ic_ft_authresp);
    // Pointer and length are reset together and set together only after a successful copy, so a
    // non-zero length implies a valid buffer.
    ic->ic_ft_authresp = nullptr;
    ic->ic_ft_authresp_len = 0;
    // The stored length has 16 bits: 65536 would be cut to 0, so anything above 0xFFFF is not
    // saved.
    if (ies && ie_len && ie_len <= 0xFFFF) {
        ic->ic_ft_authresp = (uint8_t*)OS_MALLOC(mem, ie_len, nullptr);
        if (ic->ic_ft_authresp) {
            memcpy(ic->ic_ft_authresp, ies, ie_len);
            ic->ic_ft_authresp_len = (uint16_t)ie_len;
        } else {
            STA_DPRINTF(vap, "%s: Unable to save auth resp packet\n", __func__);
        }
    }
    uint8_t len = 0;
    const uint8_t* body = nullptr;
    // The search returns 0 when the element is found. body points past the ID and length bytes, so
    // body - 2 gives the parser the start of the element.
    if (ies && ieee80211_find_ie(ies, ie_len, IEEE80211_ELEMID_MOBILITY_DOMAIN, &len, &body) == 0 && body) {
        ic->ic_ft_auth = 1;
        ieee80211_parse_mobility_domain_ie(vap, body - 2);
    } else {
        ic->ic_ft_auth = 0;
    }
    return 0;
}

/* ---- (re)association */

static int32_t mlme_assoc_reassoc_request(wlan_if_t vap, int reassoc, const uint8_t* prev_bssid, uint32_t timeout)
{
    // Shared by both request kinds; the type recorded here decides which response subtype is
    // accepted and which completion handler is called.
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    begin_request(vap, reassoc ? MLME_REQ_REASSOC : MLME_REQ_ASSOC, __func__);
    STA_DPRINTF(vap, "%s set im_timeout_timer %d\n", __func__, (int)timeout);
    // As for authentication, the timer runs before the frame is sent, and a failed send cancels it
    // again.
    MpTimerSet(&mlme->im_timeout_timer, timeout);
    int32_t error = ieee80211_send_assoc(vap->iv_bss, reassoc, prev_bssid);
    if (error != 0) {
        STA_DPRINTF(vap, "%s: ieee80211_send_assoc error %d (0x%08X)\n", __func__, error, (unsigned)error);
        end_request_with_error(vap);
    }
    return error;
}

int32_t wlan_mlme_assoc_request(wlan_if_t vap, uint32_t timeout_ms)
{
    return mlme_assoc_reassoc_request(vap, 0, nullptr, timeout_ms);
}

int32_t wlan_mlme_reassoc_request(wlan_if_t vap, const uint8_t* prev_bssid, uint32_t timeout_ms)
{
    return mlme_assoc_reassoc_request(vap, 1, prev_bssid, timeout_ms);
}

// Completes the pending association or reassociation. A non-zero status from the peer is passed on
// as it is; an accepted response with a bad AID or unusable elements is turned into a local
// failure. In both cases the handlers get AID 0.
void ieee80211_mlme_recv_assoc_response(struct ieee80211_node* ni, uint32_t subtype, uint16_t status, uint16_t aid,
                                        const uint8_t* ies, uint32_t ie_len, struct wbuf* wbuf)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    // Kept in a local because ieee80211_mlme_request_complete_begin ends the request, while the
    // type is still needed below to choose the handler.
    const uint32_t type = mlme ? (uint32_t)mlme->im_request_type : (uint32_t)MLME_REQ_NONE;
    STA_DPRINTF(vap, "%s im_request_type=%d status=%d (0x%08X)\n", __func__, (int)type, (int)status,
                (unsigned)status);
    if (type != MLME_REQ_ASSOC && type != MLME_REQ_REASSOC) {
        STA_DPRINTF(vap, "%s: Incorrect request type %d\n", __func__, (int)type);
        return;
    }
    // A response of the wrong subtype leaves the request to its time-out:
    // checked before the timer is touched.
    const uint32_t want = type == MLME_REQ_ASSOC ? kSubtypeAssocResp : kSubtypeReassocResp;
    if (subtype != want) {
        STA_DPRINTF(vap, "%s: mlme_assoc_complete status type mismatched %d\n", __func__, (int)status);
        return;
    }
    if (!ieee80211_mlme_request_complete_begin(vap, type))
        return;
    int32_t result = status;
    if (status == 0) {
        // The two top bits of the AID field are set on the air and are not part of the number:
        // 0xC005 becomes 5. The handlers receive 5, and ni_associd gets the bits back as 0xC005.
        aid &= 0x3FFF;
        if (aid == 0 || aid > IEEE80211_MLME_AID_MAX) {
            STA_DPRINTF(vap, "%s: Association response contains invalid AID=%d\n", __func__, (int)aid);
            result = IEEE80211_MLME_STATUS_LOCAL_FAIL;
        } else if (mlme_process_asresp_elements(ni, ies, ie_len) != 0) {
            STA_DPRINTF(vap, "%s: mlme_process_asresp_elements failed\n", __func__);
            result = IEEE80211_MLME_STATUS_LOCAL_FAIL;
        }
    }
    if (type == MLME_REQ_ASSOC)
        STA_DPRINTF(vap, "%s: mlme_assoc_complete status %d\n", __func__, (int)result);
    else
        STA_DPRINTF(vap, "%s: mlme_reassoc_complete status %d\n", __func__, (int)result);
    if (result == 0) {
        ni->ni_associd = (uint16_t)(aid | 0xC000);
        ni->ni_join_to_assoc_ticks = ieee80211_get_systime() - ni->ni_join_ticks;
        vap->iv_last_assoc = os_get_timestamp_ms();
        // The node's rates, QoS flags, HT state and AID are filled in by now, so whatever the
        // state change triggers sees the negotiated values.
        ieee80211_state_event(vap, IEEE80211_VAP_EVENT_UP);
        // ni_htcap comes from this response by now, or is 0 when HT is not used.
        if (ic->ic_update_rx_rifs)
            ic->ic_update_rx_rifs(ni, (ni->ni_htcap & kHtcapLdpc) ? 0 : 1);
    } else if (result == IEEE80211_MLME_STATUS_REFUSED_TEMPORARILY && ies) {
        // A temporary refusal can carry the time after which the station may try again, in the
        // timeout interval element; it is parsed before the handlers are told of the refusal.
        uint8_t len = 0;
        const uint8_t* body = nullptr;
        if (ieee80211_find_ie(ies, ie_len, IEEE80211_ELEMID_TIMEOUT_INTERVAL, &len, &body) == 0 && body)
            ieee80211_parse_timeout_interval_ie(vap, body - 2);
    }
    // The link rates go to the misc handlers ahead of the MLME completion, and also when the
    // association failed.
    uint32_t rx = 0, tx = 0;
    mlme_get_linkrate(ni, &rx, &tx);
    deliver_linkrate(vap, rx, tx);
    const uint16_t out_aid = result == 0 ? aid : 0;
    if (type == MLME_REQ_ASSOC)
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_complete, result, out_aid, wbuf);
    else
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_reassoc_complete, result, out_aid, wbuf);
}

// Works in two passes: it first collects pointers to the elements, then applies them to the node,
// so their order in the frame does not matter. It returns non-zero when the legacy or HT rates do
// not fit, which the caller reports as a local failure.
int32_t mlme_process_asresp_elements(struct ieee80211_node* ni, const uint8_t* ies, uint32_t ie_len)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    const uint8_t *rates = nullptr, *xrates = nullptr, *htcap = nullptr, *mdie = nullptr, *wme = nullptr;
    const uint8_t *tspec = nullptr, *maker = nullptr;
    bool wme_param = false;
    uint32_t off = 0;
    // Both the two header bytes and the stated body must fit. With ie_len 10, an element at offset
    // 8 with length 1 would need 11 bytes, so the walk stops there and keeps what it found before.
    while (ies && off + 2 <= ie_len && off + 2 + ies[off + 1] <= ie_len) {
        const uint8_t* e = ies + off;
        switch (e[0]) {
        case IEEE80211_ELEMID_RATES: rates = e; break;
        case IEEE80211_ELEMID_XRATES: xrates = e; break;
        case IEEE80211_ELEMID_HTCAP: htcap = e; break;
        case IEEE80211_ELEMID_HTCAP_PRE:
            // The standard element overwrites whatever was found, while the older forms fill only
            // an empty slot. The standard one thus wins in either order.
            if (!htcap)
                htcap = e;
            break;
        case IEEE80211_ELEMID_MOBILITY_DOMAIN:
            if (ic->ic_mobility_domain)
                mdie = e;
            break;
        case IEEE80211_ELEMID_VENDOR:
            if (vendor_is(e, 0x00, 0x90, 0x4C, 0x33)) {
                if (!htcap)
                    htcap = e;
            } else if (vendor_is(e, 0x00, 0x50, 0xF2, 2) && e[1] >= 5) {
                // Byte 6 is the WME subtype: 0 information, 1 parameters, 2 traffic specification.
                // The length check of at least 5 is what makes this byte readable.
                if (e[6] == 0 || e[6] == 1) {
                    wme = e;
                    wme_param = e[6] == 1;
                } else if (e[6] == 2) {
                    tspec = e;
                }
            } else if (ieee80211_is_maker_ie(e, 4)) {
                maker = e;
            }
            break;
        default: break;
        }
        off += 2u + e[1];
    }
    // Supported rates are mandatory; a body of 36 bytes is still accepted and 37 is not.
    if (!rates || rates[1] >= kRatesMax + 1)
        return kInvalid;
    if (!ieee80211_node_setup_rates(ni, rates, xrates, kRateFlagsLegacy)) {
        STA_DPRINTF(vap, "%s: association failed (rate set mismatch)\n", __func__);
        return kInvalid;
    }
    // Every branch sets or clears the QoS flag explicitly, because the node may still hold the
    // flags of an earlier association.
    if (!wme) {
        ni->ni_flags &= ~(IEEE80211_NODE_QOS | IEEE80211_NODE_UAPSD);
    } else {
        uint8_t qosinfo = 0;
        if (wme_param) {
            ni->ni_flags |= IEEE80211_NODE_QOS;
            if (vap->iv_opmode != IEEE80211_M_BTAMP) {
                // The parameters are parsed into the vap first; ieee80211_wme_updateparams then
                // puts them to use, so the order matters.
                ieee80211_parse_wme_params(vap, wme, &qosinfo, 1);
                if (qosinfo & kQosInfoUapsd)
                    ni->ni_flags |= IEEE80211_NODE_UAPSD;
                else
                    ni->ni_flags &= ~IEEE80211_NODE_UAPSD;
                ieee80211_wme_updateparams(vap);
            }
        } else {
            ni->ni_flags &= ~IEEE80211_NODE_QOS;
            ieee80211_parse_wme_info(vap, wme, &qosinfo);
            if (qosinfo & kQosInfoUapsd)
                ni->ni_flags |= IEEE80211_NODE_UAPSD;
            else
                ni->ni_flags &= ~IEEE80211_NODE_UAPSD;
            ieee80211_wme_updateinfo(vap);
        }
    }
    if (tspec)
        ieee80211_store_tspec_ie(vap, tspec);
    if (maker)
        ieee80211_parse_maker_caps_ie(ni, maker);

    bool ht = ic->ic_curchan && (ic->ic_curchan->ic_flags & kChanHtAny);
    // 802.11n does not allow HT rates with WEP or TKIP. Unless the radio's feature flag permits
    // the mix, such a link is set up with legacy rates only.
    if ((vap->iv_flags & IEEE80211_F_PRIVACY) && weptkip_only(vap->iv_rsn.rsn.rsn_ucastcipherset)) {
        ni->ni_flags |= IEEE80211_NODE_WEPTKIP;
        if (!(ic->ic_feature_flags & IEEE80211_FEAT_HT_WEP_TKIP))
            ht = false;
        else if (!(ni->ni_htcap & IEEE80211_HTCAP_C_CHWIDTH40))
            ni->ni_flags |= IEEE80211_NODE_NOHT;
    }
    // The body of a vendor element starts after its OUI and type.
    const uint8_t* ht_body = htcap ? (htcap[0] == IEEE80211_ELEMID_VENDOR ? htcap + 6 : htcap + 2) : nullptr;
    // The vendor form spends 4 bytes on OUI and type: length 30 leaves the required 26. The
    // subtraction cannot wrap, since vendor_is accepted only lengths of 4 or more.
    const uint32_t ht_len = htcap ? (htcap[0] == IEEE80211_ELEMID_VENDOR ? htcap[1] - 4u : htcap[1]) : 0;
    // A missing or short element, or HT being ruled out above, does not fail the association: it
    // continues with legacy rates, and the else branch clears HT state left from before.
    if (ht_body && ht_len >= kHtcapMinBody && ht) {
        ieee80211_parse_htcap(ni, ht_body);
        if (!ieee80211_node_setup_ht_rates(ni, ht_body, ht_len, kRateFlagsHt)) {
            STA_DPRINTF(vap, "%s: association failed (rate set mismatch)\n", __func__);
            return kInvalid;
        }
    } else {
        ni->ni_flags &= ~IEEE80211_NODE_HT;
        ni->ni_htcap = 0;
    }
    // With 802.11r on, every association learns whether its AP belongs to
    // a mobility domain: a later roam within it may use fast transition.
    if (ic->ic_mobility_domain) {
        ic->ic_ft_auth = mdie ? 1 : 0;
        if (mdie)
            ieee80211_parse_mobility_domain_ie(vap, mdie);
    }
    return 0;
}

// Estimates the link rate in bits per second, the same for both directions: the maximum of the
// stream class for HT, otherwise the last legacy rate.
void mlme_get_linkrate(struct ieee80211_node* ni, uint32_t* rx_rate, uint32_t* tx_rate)
{
    wlan_if_t vap = ni->ni_vap;
    ieee80211_radio* ic = vap->iv_ic;
    uint32_t max_phy = 150000000;
    int streams = 0;   // the stream class: transmit chains in use
    // Each pass clears the lowest set bit. Chain mask 0x5 takes two passes, giving 2 streams and
    // 300 Mbit/s; counts outside 2 to 4 keep 150 Mbit/s.
    for (uint8_t m = ic->ic_tx_chainmask; m; m &= (uint8_t)(m - 1))
        streams++;
    switch (streams) {
    case 2: max_phy = 300000000; break;
    case 3: max_phy = 450000000; break;
    case 4: max_phy = 600000000; break;
    default: break;
    }
    uint32_t rx = 0, tx = 0;
    const bool ht_usable = ic->ic_curchan && (ic->ic_curchan->ic_flags & kChanHtAny) && ieee80211_vap_ht_allowed(vap);
    if (ni->ni_htrates.rs_nrates && ht_usable) {
        // The device reports no per-node rate here: the stream class's
        // maximum stands for it.
        tx = rx = max_phy;
    } else if (ni->ni_rates.rs_nrates) {
        // Legacy rates are in units of 500 kbit/s with the top bit marking a basic rate: 0xEC
        // masks to 108, or 54 Mbit/s. Taking the last entry as the highest relies on the set being
        // sorted.
        tx = rx = (uint32_t)(ni->ni_rates.rs_rates[ni->ni_rates.rs_nrates - 1] & 0x7F) * 500000u;
    } else {
        tx = rx = max_phy;
    }
    *rx_rate = rx;
    *tx_rate = tx;
    STA_DPRINTF(vap, "%s: Rx Link speed Data rate: %d, Tx Link speed Data rate: %d\n", __func__, (int)rx, (int)tx);
}

/* ---- beacon miss */

void ieee80211_vap_iter_beacon_miss(void* origin, wlan_if_t vap)
{
    // Decides what one reported miss means for a station vap. A null origin is what
    // ieee80211_beacon_miss passes for misses of the hardware; a non-null one stands for the
    // software timer.
    ieee80211_radio* ic = vap->iv_ic;
    if (vap->iv_opmode != IEEE80211_M_STA || !(vap->iv_state_flags & IEEE80211_VAP_READY)) {
        mlme_sta_swbmiss_timer_print_status(vap);
        return;
    }
    const bool hw_active = wlan_get_hwbeaconproc_active(vap) != 0;
    // The two tests let only the source in charge count, so the same silence is not counted twice:
    // software misses are dropped while hardware beacon processing is active, hardware ones while
    // it is inactive and the vap uses the software timer.
    if (!origin && !hw_active && (vap->iv_state_flags & IEEE80211_VAP_SWBMISS))
        return;
    if (origin && hw_active)
        return;
    // The later of the two times is used, so a fresh association is not judged by the last frame
    // heard before it.
    const uint64_t last = vap->iv_last_bss_rx > vap->iv_last_assoc ? vap->iv_last_bss_rx : vap->iv_last_assoc;
    const uint64_t now = os_get_timestamp_ms();
    // Silence while away from the home channel proves nothing, and a gap under 500 ms is too
    // short: with the last frame at 10000, a report at 10400 only re-arms the timer, one at 10500
    // counts.
    if (!wlan_scan_on_home_channel(vap) || now - last < kMissMinMs) {
        mlme_sta_swbmiss_timer_start(vap);
        return;
    }
    vap->iv_bmiss_count++;
    STA_DPRINTF(vap, "%s: Beacon miss, count %d\n", __func__, (int)vap->iv_bmiss_count);
    if (vap->iv_mlme) {
        ieee80211_mlme_event ev = {};
        ev.type = IEEE80211_MLME_EVENT_BEACON_MISS;
        ev.u.bmiss.count = vap->iv_bmiss_count;
        ev.u.bmiss.reset_threshold = vap->iv_bmiss_reset;
        ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
    }
    // Both bounds are exclusive. With a reset threshold of 4 and a maximum of 10, counts 5 to 9
    // ask for an internal reset and 10 goes on to the OS indication.
    if (vap->iv_bmiss_count > vap->iv_bmiss_reset && vap->iv_bmiss_count < vap->iv_bmiss_max) {
        STA_DPRINTF(vap, "%s: Beacon miss, do internal reset!!\n", __func__);
        if (ic->ic_set_swretrystate && vap->iv_bss)
            ic->ic_set_swretrystate(vap->iv_bss, 0);
        deliver_misc_slot(vap, 7);
        mlme_sta_swbmiss_timer_start(vap);
        return;
    }
    const bool hw_flag = wlan_get_hwbeaconproc_state(vap) != 0;
    // Without hardware beacon processing, several active channels or a P2P client role, there is
    // no reason to wait for the maximum: with a threshold of 4, the first miss is already
    // indicated.
    const bool at_once = !hw_flag && !ieee80211_resmgr_is_multichan_active(ic->ic_resmgr) &&
                         !(vap->iv_create_flags & IEEE80211_P2PCLI_VAP);
    if (vap->iv_bmiss_count >= vap->iv_bmiss_max || at_once) {
        // Cleared before the handlers run, so counting starts afresh after the indication. The
        // timer is not re-armed on this path.
        vap->iv_bmiss_count = 0;
        STA_DPRINTF(vap, "%s: Beacon miss, will indicate to OS!!\n", __func__);
        deliver_misc_slot(vap, 5);
        return;
    }
    mlme_sta_swbmiss_timer_start(vap);
}

static void beacon_miss_iter(void*, wlan_if_t vap, int) { ieee80211_vap_iter_beacon_miss(nullptr, vap); }

// Entry for the radio's own miss report, which names no vap: each vap is visited and filters
// itself by mode and state.
void ieee80211_beacon_miss(wlan_dev_t ic)
{
    if (ieee80211_ic_flags_get(ic) & kNoBeaconMissFlag)
        return;
    wlan_for_each_vap(ic, beacon_miss_iter, nullptr);
}

// Ends a run of misses. The clear event is delivered even if the count was already 0, so a
// listener must accept it without a preceding miss.
void mlme_sta_reset_bmiss(wlan_if_t vap)
{
    vap->iv_bmiss_count = 0;
    if (vap->iv_mlme) {
        ieee80211_mlme_event ev = {};
        ev.type = IEEE80211_MLME_EVENT_BEACON_MISS_CLEAR;
        ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
    }
}

void ieee80211_mlme_reset_bmiss(wlan_if_t vap)
{
    if (vap->iv_opmode == IEEE80211_M_STA)
        mlme_sta_reset_bmiss(vap);
}

// Forwarded only for a ready station whose hardware beacon processing is active; the context
// argument is not used.
void ieee80211_vap_iter_notify_beacon_rssi(void*, wlan_if_t vap)
{
    if (vap->iv_opmode != IEEE80211_M_STA || !(vap->iv_state_flags & IEEE80211_VAP_READY))
        return;
    if (!wlan_get_hwbeaconproc_active(vap))
        return;
    STA_DPRINTF(vap, "%s: Beacon RSSI notification, will indicate to OS!!\n", __func__);
    deliver_misc_slot(vap, 6);
}

static void beacon_rssi_iter(void* arg, wlan_if_t vap, int) { ieee80211_vap_iter_notify_beacon_rssi(arg, vap); }

void ieee80211_notify_beacon_rssi(wlan_dev_t ic) { wlan_for_each_vap(ic, beacon_rssi_iter, nullptr); }
