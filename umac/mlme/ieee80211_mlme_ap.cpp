// The access point's MLME: its BSS, authentication answers (open system and
// shared key), admission of (re)association requests with the owner, and
// the count of stations in power save.
#include <string.h>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/kdl_random.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_ap.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_rx_services.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/vap/ieee80211_acl.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "umac/vap/ieee80211_vap_pause.h"

// Runs the access point side of a vap: it starts the BSS, answers authentication, admits stations
// and counts those asleep. A creation asks the resource manager for a channel and finishes at once
// or, if im_create_pending is still set, when the grant arrives. Authentication gives a station a
// fresh node, and its association request is then answered by answer_assoc_request, directly when
// a frame buffer is free or else from a timer-driven queue guarded by iv_lock. Station events
// carry the association and power-save counts as they stand when sent. The queue must be detached
// while the MLME object still exists.
#define AP_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

constexpr uint16_t kResmgrRequestId = 0x1234;
constexpr int32_t kStatusPending = 0x3FDCDFFF;
constexpr int32_t kStatusNoResource = 0x3FFFFFF3;
constexpr uint32_t kModeOpen = 1u << IEEE80211_AUTH_OPEN;       /* 0x2 */
constexpr uint32_t kModeShared = 1u << IEEE80211_AUTH_SHARED;   /* 0x4 */
constexpr uint8_t kPauseFlags = 0x3;                            /* paused, force-paused */
constexpr uint16_t kReasonStaLeaving = 8;
constexpr uint32_t kHtChanFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;

bool mlme_usable(wlan_if_t vap)
{
    // Gate for frames and queued requests: without a running, ready BSS they get no answer.
    return vap->iv_mlme && vap->iv_mlme->im_connection_up == 1 && ieee80211_vap_is_ready(vap);
}

void deliver_sta_event(wlan_if_t vap, uint32_t type, struct ieee80211_node* ni)
{
    /* The listeners live in the MLME object: a node released after the
       vap's MLME went has nobody to tell. */
    if (!vap->iv_mlme)
        return;
    struct ieee80211_mlme_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = type;
    ev.u.sta.ni = ni;
    // Both counts are read now, so a caller that wants its own change included has to make it
    // before calling.
    ev.u.sta.assoc_count = ieee80211_vap_assoc_count(vap);
    ev.u.sta.ps_count = vap->iv_ps_sta;
    ieee80211_mlme_deliver_event(vap->iv_mlme, &ev);
}

/* The shared-key exchange; answers every step itself. */
uint16_t shared_key_auth(struct ieee80211_node* ni, uint16_t seq, const uint8_t* challenge, uint8_t challenge_len)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    struct ieee80211_mgmt_rx_stats* st = &vap->iv_mgmt_rx.stats;
    uint16_t status = IEEE80211_STATUS_SUCCESS;

    // The tests run from general to specific, so the seq 3 branch can rely on a challenge that is
    // present and of full length. A seq 2 frame that passes them still ends as a bad sequence.
    if (!(vap->iv_flags & IEEE80211_F_PRIVACY)) {
        AP_DPRINTF(vap, "%s%s\n", "shared key auth", " PRIVACY is disabled");
        status = IEEE80211_STATUS_ALG;
    } else if ((seq == 2 || seq == 3) && !challenge) {
        AP_DPRINTF(vap, "shared key auth no challenge\n");
        st->is_rx_auth_fail++;
        status = IEEE80211_STATUS_CHALLENGE;
    } else if ((seq == 2 || seq == 3) && challenge_len != IEEE80211_CHALLENGE_LEN) {
        AP_DPRINTF(vap, "shared key auth bad challenge len %d\n", challenge_len);
        st->is_rx_auth_fail++;
        status = IEEE80211_STATUS_CHALLENGE;
    } else if (seq == 1) {
        // The buffer is allocated once per node and reused, but its content is drawn anew for each
        // first frame, so an older challenge stops matching.
        if (!ni->ni_challenge)
            ni->ni_challenge = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic), IEEE80211_CHALLENGE_LEN, nullptr);
        if (!ni->ni_challenge) {
            AP_DPRINTF(vap, "shared key challenge alloc failed\n");
            status = IEEE80211_STATUS_UNSPECIFIED;
        } else {
            pal_get_random_bytes(ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
            AP_DPRINTF(vap, "shared key auth request \n");
            ieee80211_send_auth_frame(ni, 2, IEEE80211_STATUS_SUCCESS, ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
        }
    } else if (seq == 3) {
        // This happens when the third frame comes from a station without an exchange in progress:
        // its node was just cloned and never got a challenge.
        if (!ni->ni_challenge) {
            AP_DPRINTF(vap, "no challenge recorded\n");
            status = IEEE80211_STATUS_CHALLENGE;
        } else if (memcmp(ni->ni_challenge, challenge, IEEE80211_CHALLENGE_LEN) != 0) {
            AP_DPRINTF(vap, "challenge mismatch\n");
            st->is_rx_auth_mismatch++;
            status = IEEE80211_STATUS_CHALLENGE;
        } else {
            AP_DPRINTF(vap, "station authenticated (%s)\n", "shared key");
            // Authorized already at this point; answer_assoc_request leaves such a station out of
            // its own authorization step.
            ieee80211_node_set_authorized(ni);
            ieee80211_send_auth_frame(ni, 4, IEEE80211_STATUS_SUCCESS, nullptr, 0);
        }
    } else {
        AP_DPRINTF(vap, "%s%s", "shared key auth ", "bad seq");
        AP_DPRINTF(vap, " %d \n", seq);
        st->is_rx_auth_fail++;
        status = IEEE80211_STATUS_SEQUENCE;
    }
    // Failures share this one answer, numbered one above the request: a bad third frame gets
    // sequence 4 with the error. Successful steps sent theirs above.
    if (status != IEEE80211_STATUS_SUCCESS)
        ieee80211_send_auth_frame(ni, (uint16_t)(seq + 1), status, nullptr, 0);
    return status;
}

}  // namespace

/* ---- the BSS ------------------------------------------------------------------------------ */

int32_t mlme_create_infra_bss(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    struct wlan_ssid_entry* ssid = nullptr;
    if (wlan_get_desired_ssid(vap, 0, &ssid) < 0 || !ssid)
        return kStatusNoResource;
    int32_t status = ieee80211_node_create_own_bss(vap, ssid->ssid, ssid->len);
    if (status)
        return status;
    // The mode is checked against the table size before it is used as an index.
    struct ieee80211_chan* chan = vap->iv_des_mode < IEEE80211_MODE_MAX ? vap->iv_des_chan[vap->iv_des_mode] : nullptr;
    if (!ieee80211_chan_is_real(chan))
        return kStatusNoResource;
    /* Marked before the request: the grant may arrive before it returns. */
    volatile LONG* pending = vap->iv_mlme ? (volatile LONG*)&vap->iv_mlme->im_create_pending : nullptr;
    if (pending)
        InterlockedExchange(pending, 1);
    // If the grant arrives during this call, the continuation swaps the mark to 0 and finishes the
    // creation. The call then returns pending and the mark is left alone, so nothing runs twice.
    status = ieee80211_resmgr_vap_start(ic->ic_resmgr, vap, chan, kResmgrRequestId, 0);
    // Any result other than pending is settled here, so the mark is withdrawn and a later grant
    // for another start does not continue this creation.
    if (pending && status != kStatusPending)
        InterlockedExchange(pending, 0);
    // Pending leaves by this return as well, being different from 0.
    if (status)
        return status;

    uint32_t others = 0;
    // Counts the radio's other started vaps. The vap itself is left out, so the result does not
    // depend on its own state.
    for (struct ieee80211_vap* v = ic->ic_vaps.tqh_first; v; v = v->iv_list.tqe_next)
        others += v != vap && ieee80211_vap_started(v);
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_START);
    if (others) {
        // The radio already serves another vap, so this BSS takes the current channel instead of
        // its desired one. If the radio is on 6 and the vap wants 11, the BSS comes up on 6.
        vap->iv_bsschan = ic->ic_curchan;
    } else {
        AP_DPRINTF(vap, "%s: Setting channel number %d\n", __func__, chan->ic_ieee);
        // No other vap is running, so the radio can be retuned, and protection and WME parameters
        // are set up for the new channel.
        ieee80211_ic_set_current_channel(ic, chan);
        vap->iv_bsschan = chan;
        ieee80211_reset_protection_for_mode(ic, ic->ic_curmode, vap->iv_opmode);
        ieee80211_wme_init_params(vap);
    }
    ieee80211_mlme_create_infra_continue(vap);
    return 0;
}

void ieee80211_mlme_create_infra_continue_async(wlan_if_t vap, int32_t status)
{
    /* Only a creation that waits for its channel continues, and once:
       starts the resource manager granted for others end nothing here. */
    if (!vap->iv_mlme || InterlockedCompareExchange((volatile LONG*)&vap->iv_mlme->im_create_pending, 0, 1) != 1)
        return;
    AP_DPRINTF(vap, "%s: status %d\n", __func__, (int)status);
    if (status == 0)
        ieee80211_mlme_create_infra_continue(vap);
    // This path reports completion by event; a creation that finishes inside mlme_create_infra_bss
    // reports it by the return value instead.
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_infra, status == 0 ? 0 : IEEE80211_MLME_STATUS_REFUSED, vap);
}

void ieee80211_mlme_create_infra_continue(wlan_if_t vap)
{
    struct ieee80211_chan* chan = vap->iv_bsschan;
    ieee80211_node_set_bss_channel(vap->iv_bss);
    // A BTAMP vap on an HT channel keeps the mode it had; in other cases the mode follows the
    // channel.
    if (ieee80211_chan_is_real(chan) &&
        !(vap->iv_opmode == IEEE80211_M_BTAMP && (chan->ic_flags & kHtChanFlags)))
        vap->iv_cur_mode = (uint32_t)ieee80211_chan_phymode(chan);
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_UP);
}

/* ---- authentication -------------------------------------------------------------------------- */

void mlme_recv_auth_ap(struct ieee80211_node* ni, uint16_t algorithm, uint16_t seq, uint16_t status,
                       const uint8_t* challenge, uint8_t challenge_len, struct wbuf* wbuf)
{
    (void)status;
    wlan_if_t vap = ni->ni_vap;
    // The sender's address is the 6 octets from offset 10, so the frame needs at least 16.
    if (!mlme_usable(vap) || !wbuf || wbuf->pktlen < 16)
        return;
    const uint8_t* mac = wbuf->data + 10;
    struct ieee80211_mgmt_rx_stats* st = &vap->iv_mgmt_rx.stats;
    AP_DPRINTF(vap, "recv auth frame with algorithm %d seq %d \n", algorithm, seq);

    struct ieee80211_node* node = nullptr;
    // When ni is the BSS node, the sender has no node of its own yet and gets one below. A known
    // station keeps its node for later frames, but a first frame starts it over with a new one.
    if (ni != vap->iv_bss) {
        if (seq == 1) {
            /* Under management-frame protection an unprotected frame must
               not tear the association down: an SA Query asks the station
               whether it still holds one, and only silence ends it. */
            if (ni->ni_associd && ieee80211_node_pmf_enabled(vap, ni)) {
                AP_DPRINTF(vap, "[%s] auth: association is protected, SA Query decides\n", ieee80211_mac_str(mac).s);
                ieee80211_ap_saquery_start(ni, 0);
                return;
            }
            /* Only an association ends here for the owner to hear of. */
            ieee80211_node_addref(ni);
            // Read before the leave, which ends the association. The reference taken above keeps
            // the node's address readable for the indication afterwards.
            const bool associated = ni->ni_associd != 0;
            if (ieee80211_node_leave(ni) && associated)
                IEEE80211_DELIVER_EVENT_MLME(vap, mlme_disassoc_indication, ni->ni_macaddr, kReasonStaLeaving);
            ieee80211_node_unref(ni);
        } else {
            node = ieee80211_node_addref(ni);
        }
    }
    if (!node) {
        // A paused vap takes no new station and stays silent. Exchanges already under way have a
        // node and do not pass through here.
        if (vap->iv_pause_flags & kPauseFlags) {
            AP_DPRINTF(vap, "%s: Reject this Auth since VAP is in pause or forced paused.\n", __func__);
            return;
        }
        node = ieee80211_node_clone_bss(vap, mac);   /* with a reference of ours */
        if (!node)
            return;
        // Marks the new node as shared-key, which answer_assoc_request checks when it decides on
        // authorization.
        if (algorithm == IEEE80211_AUTH_ALG_SHARED)
            node->ni_authmode = IEEE80211_AUTH_SHARED;
    }

    const uint32_t modes = vap->iv_rsn.rsn.rsn_authmodeset;
    // resp goes to the station and ind to the owner. They differ only under countermeasures, where
    // the station gets a sequence error and the owner a refusal.
    uint16_t resp = IEEE80211_STATUS_SUCCESS;
    uint16_t ind = IEEE80211_STATUS_SUCCESS;
    bool indicate = true;
    bool answered = false;
    // Open is refused only when shared is enabled and open is not. Modes 0x4 refuse open, 0x6 take
    // both, and a set with neither bit takes open but refuses shared.
    if ((algorithm == IEEE80211_AUTH_ALG_SHARED && !(modes & kModeShared)) ||
        (algorithm == IEEE80211_AUTH_ALG_OPEN && (modes & kModeShared) && !(modes & kModeOpen))) {
        resp = ind = IEEE80211_STATUS_ALG;
    } else if (!ieee80211_mac_acl_check(vap, mac)) {
        AP_DPRINTF(vap, "[%s] auth: disallowed by ACL \n", ieee80211_mac_str(mac).s);
        resp = ind = IEEE80211_STATUS_REFUSED;
        st->is_rx_auth_acl++;
    } else if (vap->iv_flags & IEEE80211_F_COUNTERM) {
        AP_DPRINTF(vap, "[%s] auth: TKIP countermeasures enabled \n", ieee80211_mac_str(mac).s);
        st->is_rx_auth_countermeasures++;
        resp = IEEE80211_STATUS_SEQUENCE;
        ind = IEEE80211_STATUS_REFUSED;
    } else if (ieee80211_vap_assoc_count(vap) >= vap->iv_sta_limit) {
        AP_DPRINTF(vap, "[%s] num auth'd STAs is %d, max is %d, rejecting new auth\n", ieee80211_mac_str(mac).s,
                   ieee80211_vap_assoc_count(vap), vap->iv_sta_limit);
        resp = ind = IEEE80211_STATUS_TOOMANY;
    } else if (algorithm != IEEE80211_AUTH_ALG_OPEN && algorithm != IEEE80211_AUTH_ALG_SHARED) {
        AP_DPRINTF(vap, "[%s] auth: unsupported algorithm %d \n", ieee80211_mac_str(mac).s, algorithm);
        st->is_rx_auth_unsupported++;
        resp = ind = IEEE80211_STATUS_ALG;
    } else if (algorithm == IEEE80211_AUTH_ALG_SHARED) {
        resp = ind = shared_key_auth(node, seq, challenge, challenge_len);
        answered = true;
        // A first frame that went well is only half of the exchange, so the owner hears nothing
        // until the third frame or a failure.
        indicate = !(seq == 1 && resp == IEEE80211_STATUS_SUCCESS);
    } else if (seq != 1) {
        resp = ind = IEEE80211_STATUS_SEQUENCE;
    }

    if (indicate)
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_indication, node->ni_macaddr, ind);
    // The shared-key exchange has sent its own answer; a second one here would confuse the
    // station.
    if (!answered) {
        if (resp == IEEE80211_STATUS_SUCCESS)
            deliver_sta_event(vap, IEEE80211_MLME_EVENT_STA_AUTH, node);
        ieee80211_send_auth_frame(node, (uint16_t)(seq + 1), resp, nullptr, 0);
    }
    // A refused station keeps no node. This tests ind, so a failed shared-key step also ends here
    // and the station has to begin again with sequence 1.
    if (ind != IEEE80211_STATUS_SUCCESS)
        ieee80211_node_leave(node);
    // Gives back the reference taken by the clone or the addref above, one of which was made on
    // each path to this point.
    ieee80211_node_unref(node);
}

/* ---- (re)association admission ---------------------------------------------------------------- */

/* Requests whose answer found no frame buffer. The buffers are shared by
   every frame the driver builds, and the answers already given hold theirs
   while they wait for the air: in a burst of requests the last ones find
   none. Such a request waits here, in order, with a copy of itself and a
   reference to its station, and is answered once a buffer is back: dropped,
   it would leave its station without an answer. */
struct ieee80211_ap_assoc_wait {
    // Single link in order of arrival; a null next marks the newest request.
    struct ieee80211_ap_assoc_wait* next;
    struct ieee80211_node* ni;
    struct wbuf* request;
    int reassoc;
};

struct ieee80211_ap_assoc_backlog {
    MP_TIMER* timer;
    struct ieee80211_ap_assoc_wait* head;   /* iv_lock */
    uint32_t count;
};

namespace {

constexpr uint32_t kAssocWaitMax = 128;      /* as many as the access point takes stations by default */
constexpr uint32_t kAssocWaitPollMs = 2;     /* about the air time of one answer */

bool node_listed(struct ieee80211_node* ni)
{
    // ni_table is read under the node's own lock. A null table means that the node has left, even
    // though a reference still keeps its memory.
    kdl_os_spin_lock(&ni->ni_lock);
    const bool listed = ni->ni_table != nullptr;
    os_spin_unlock(&ni->ni_lock);
    return listed;
}

/* Admits or refuses the request with the owner and sends the answer, built
   in resp. */
void answer_assoc_request(struct ieee80211_node* ni, int reassoc, struct wbuf* wbuf, struct wbuf* resp)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    // Read before ieee80211_node_assoc_join, which can give the node an association id. It later
    // tells the driver a new association from a repeated one.
    const int newassoc = ni->ni_associd == 0;
    /* Fragments from before this (re)association join nothing after it. */
    ieee80211_defrag_flush(ni);
    uint16_t status = IEEE80211_STATUS_SUCCESS;
    if (ieee80211_node_assoc_join(ni) != 0)
        status = IEEE80211_STATUS_TOOMANY;
    else
        deliver_sta_event(vap, IEEE80211_MLME_EVENT_STA_JOIN, ni);
    /* Refused here, the station is not the owner's to admit. */
    if (status != IEEE80211_STATUS_SUCCESS)
        ni->ni_assocstatus = status;
    else
        ni->ni_assocstatus = (vap->iv_opmode == IEEE80211_M_IBSS && ic->ic_ibss_ap_mode) ? 0 : 1;

    // Built before the owner is asked, because the listeners receive the request together with the
    // answer.
    resp = ieee80211_build_assoc_resp(ni, resp, reassoc, status);
    if (!resp)
        status = IEEE80211_STATUS_UNSPECIFIED;
    if (reassoc)
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_reassoc_indication, ni->ni_macaddr, status, wbuf, resp);
    else
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_indication, ni->ni_macaddr, status, wbuf, resp);
    if (!resp) {
        /* Told it failed, the station keeps no association id. */
        ieee80211_node_leave(ni);
        return;
    }
    // The owner's verdict is read only after the indication has returned. A join that failed for
    // lack of room also ends here, with its own status.
    if (ni->ni_assocstatus != IEEE80211_STATUS_SUCCESS) {
        ieee80211_send_assoc_refusal(ni, resp, reassoc, ni->ni_assocstatus);
        ieee80211_node_leave(ni);
        return;
    }
    // From here the buffer belongs to the send path and is not touched again.
    ieee80211_send_mgmt(vap, ni, resp, 0);
    ni->ni_assoc_time = os_get_timestamp_ms();
    AP_DPRINTF(vap, "station %sassociated at aid %d: %s preamble, %s slot time%s%s%s%s cap 0x%x\n",
               reassoc ? "re" : "", IEEE80211_NODE_AID(ni),
               (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHPREAMBLE) ? "short" : "long",
               (ieee80211_ic_flags_get(ic) & IEEE80211_F_SHSLOT) ? "short" : "long",
               (ieee80211_ic_flags_get(ic) & IEEE80211_F_USEPROT) ? ", protection" : "",
               (ni->ni_flags & IEEE80211_NODE_QOS) ? ", QoS" : "", (ni->ni_flags & IEEE80211_NODE_HT) ? ", HT" : "",
               (ni->ni_flags & IEEE80211_NODE_HT) ? (ni->ni_chwidth ? "40" : "20") : "", ni->ni_capinfo);
    if (ic->ic_node_assoc_init)
        ic->ic_node_assoc_init(ni, newassoc);
    const bool shared_done = ni->ni_authmode == IEEE80211_AUTH_SHARED &&
                             (vap->iv_rsn.rsn.rsn_authmodeset & kModeShared);
    // Two kinds of station are skipped: shared-key ones, authorized at their third frame, and
    // those in IEEE80211_AUTH_OPEN_VARIANT, which leave here without authorization.
    if (ni->ni_authmode != IEEE80211_AUTH_OPEN_VARIANT && !shared_done)
        ieee80211_node_set_authorized(ni);
    ieee80211_update_noderates(ni);
}

// Gives up what an entry owns: the request copy, the station reference and its memory. The entry
// must be off the queue first, and callers hold no iv_lock here.
void free_wait(wlan_if_t vap, struct ieee80211_ap_assoc_wait* w)
{
    MpWbufRelease(w->request);
    ieee80211_node_unref(w->ni);
    OS_FREE(ieee80211_ic_mem(vap->iv_ic), w);
}

/* Answers the waiting requests, oldest first, while buffers last. */
void assoc_backlog_timer(PVOID, PVOID context, PVOID, PVOID)
{
    auto vap = (wlan_if_t)context;
    struct ieee80211_ap_assoc_backlog* q = vap->iv_mlme ? vap->iv_mlme->im_ap_assoc_backlog : nullptr;
    if (!q)
        return;
    for (;;) {
        struct wbuf* resp = nullptr;
        // The buffer is obtained before an entry is taken off, so a shortage leaves the queue and
        // its order untouched. With three waiting and two buffers, two are answered and the third
        // is tried again 2 ms later. If the BSS is not usable no buffer is asked for, and the loop
        // empties the queue without answers.
        if (mlme_usable(vap)) {
            resp = MpWbufAlloc(vap->iv_ic->ic_osdev, WBUF_TX_MGMT, IEEE80211_MGMT_FRAME_MAX);
            if (!resp) {
                MpTimerSet(&q->timer, kAssocWaitPollMs);
                return;
            }
        }
        // The lock covers only the unlinking. The answer is built and sent after it is released,
        // so new requests can queue meanwhile.
        kdl_os_spin_lock(&vap->iv_lock);
        struct ieee80211_ap_assoc_wait* w = q->head;
        if (w) {
            q->head = w->next;
            q->count--;
        }
        os_spin_unlock(&vap->iv_lock);
        if (!w) {
            // The queue turned out empty, so the buffer obtained in advance goes back.
            if (resp)
                MpWbufRelease(resp);
            return;
        }
        /* A BSS that stopped, or a station that left or started over,
           has nothing to answer. */
        if (resp && node_listed(w->ni))
            answer_assoc_request(w->ni, w->reassoc, w->request, resp);
        else if (resp)
            MpWbufRelease(resp);
        free_wait(vap, w);
    }
}

struct ieee80211_ap_assoc_backlog* assoc_backlog(wlan_if_t vap)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    // Made on first need, so a vap that never runs short of buffers has neither queue nor timer.
    // The caller must have checked that iv_mlme exists.
    if (mlme->im_ap_assoc_backlog)
        return mlme->im_ap_assoc_backlog;
    // Zeroed memory is already a valid empty queue, with a null head and a count of 0.
    auto* q = (struct ieee80211_ap_assoc_backlog*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic),
                                                            sizeof(struct ieee80211_ap_assoc_backlog),
                                                            kdl_os_mem_zero_cb);
    if (!q)
        return nullptr;
    if (MpTimerCreateCtx(vap->iv_ic->ic_osdev, &q->timer, assoc_backlog_timer, vap) != NDIS_STATUS_SUCCESS) {
        OS_FREE(ieee80211_ic_mem(vap->iv_ic), q);
        return nullptr;
    }
    // Stored only once the timer exists, so whoever finds the queue can arm it.
    mlme->im_ap_assoc_backlog = q;
    return q;
}

/* The request waits for a buffer behind those waiting already; a station's
   newer request takes the place of its older one. False when it cannot
   wait (no copy, no room). */
bool wait_for_buffer(struct ieee80211_node* ni, int reassoc, struct wbuf* wbuf)
{
    wlan_if_t vap = ni->ni_vap;
    struct ieee80211_ap_assoc_backlog* q = assoc_backlog(vap);
    // The caller keeps its own buffer, so the queue needs a copy that lives until the answer.
    struct wbuf* copy = q ? MpWbufCopy(vap->iv_ic->ic_osdev, wbuf) : nullptr;
    if (!copy)
        return false;
    auto* w = (struct ieee80211_ap_assoc_wait*)OS_MALLOC(ieee80211_ic_mem(vap->iv_ic),
                                                         sizeof(struct ieee80211_ap_assoc_wait), kdl_os_mem_zero_cb);
    if (!w) {
        MpWbufRelease(copy);
        return false;
    }
    // The entry owns its reference and copy before it is linked, because the timer may take it as
    // soon as the lock is released.
    w->ni = ieee80211_node_addref(ni);
    w->request = copy;
    w->reassoc = reassoc;
    struct ieee80211_ap_assoc_wait* replaced = nullptr;
    bool queued = true;
    kdl_os_spin_lock(&vap->iv_lock);
    // at points to the link to overwrite: the one that leads to the station's older entry, or the
    // null link at the end. One store then serves both replacing and appending.
    struct ieee80211_ap_assoc_wait** at = &q->head;
    for (; *at; at = &(*at)->next) {
        if ((*at)->ni == ni) {
            replaced = *at;
            w->next = replaced->next;
            break;
        }
    }
    // A replacement does not change the count, so it works on a full queue. With 128 waiting, a
    // new station is turned away while one already waiting can still renew its request.
    if (!replaced && q->count >= kAssocWaitMax)
        queued = false;
    else if (!replaced)
        q->count++;
    if (queued)
        *at = w;
    os_spin_unlock(&vap->iv_lock);
    // Freed after the unlock, since dropping a node reference under iv_lock could run release code
    // that needs the lock.
    if (replaced)
        free_wait(vap, replaced);
    if (!queued) {
        free_wait(vap, w);
        return false;
    }
    // Also set when entries were waiting already, so a queued request has a timer run ahead of it.
    MpTimerSet(&q->timer, kAssocWaitPollMs);
    return true;
}

bool assoc_backlog_empty(wlan_if_t vap)
{
    // Without a queue nothing has ever waited. The caller has checked iv_mlme through mlme_usable.
    struct ieee80211_ap_assoc_backlog* q = vap->iv_mlme->im_ap_assoc_backlog;
    if (!q)
        return true;
    kdl_os_spin_lock(&vap->iv_lock);
    const bool empty = q->head == nullptr;
    os_spin_unlock(&vap->iv_lock);
    return empty;
}

}  // namespace

void ieee80211_mlme_recv_assoc_request(struct ieee80211_node* ni, int reassoc, const uint8_t* elements,
                                       struct wbuf* wbuf)
{
    (void)elements;
    wlan_if_t vap = ni->ni_vap;
    if (!mlme_usable(vap))
        return;
    AP_DPRINTF(vap, "%s\n", __func__);
    /* The answer's buffer comes first; without one the request waits for
       it, behind any request already waiting. */
    struct wbuf* resp =
        assoc_backlog_empty(vap) ? MpWbufAlloc(ni->ni_ic->ic_osdev, WBUF_TX_MGMT, IEEE80211_MGMT_FRAME_MAX) : nullptr;
    if (!resp) {
        // A station that cannot even wait gets no answer and has to ask again.
        if (!wait_for_buffer(ni, reassoc, wbuf))
            AP_DPRINTF(vap, "%s: no buffer for the answer, request dropped\n", __func__);
        return;
    }
    answer_assoc_request(ni, reassoc, wbuf, resp);
}

void ieee80211_ap_assoc_backlog_detach(wlan_if_t vap)
{
    struct ieee80211_mlme_priv* mlme = vap->iv_mlme;
    struct ieee80211_ap_assoc_backlog* q = mlme ? mlme->im_ap_assoc_backlog : nullptr;
    if (!q)
        return;
    // The timer goes before the entries, because the loop below walks the queue without iv_lock
    // and a running timer would take entries from it.
    MpTimerCancel(&q->timer);
    MpTimerFree(&q->timer);
    while (q->head) {
        struct ieee80211_ap_assoc_wait* w = q->head;
        q->head = w->next;
        free_wait(vap, w);
    }
    // Cleared so that a second call finds no queue and returns.
    mlme->im_ap_assoc_backlog = nullptr;
    OS_FREE(ieee80211_ic_mem(vap->iv_ic), q);
}

/* ---- power-save accounting ---------------------------------------------------------------- */

void ieee80211_ap_node_ps_change(struct ieee80211_node* ni, int enter)
{
    wlan_if_t vap = ni->ni_vap;
    wlan_dev_t ic = ni->ni_ic;
    if (vap->iv_opmode != IEEE80211_M_HOSTAP)
        return;
    const bool asleep = (ni->ni_flags & IEEE80211_NODE_PWR_MGT) != 0;
    // Only a change counts. Frames that repeat the current state end here, which keeps iv_ps_sta
    // at one per sleeping station.
    if (asleep == (enter != 0))
        return;
    if (enter) {
        // The count and flag change before the event, so listeners see the new number: with two
        // asleep, a third station's event carries 3.
        vap->iv_ps_sta++;
        ni->ni_flags |= IEEE80211_NODE_PWR_MGT;
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "power save mode on, %u sta's in ps mode\n", vap->iv_ps_sta);
        ieee80211_node_pause(ni);
        if (ic->ic_node_ps_update)
            ic->ic_node_ps_update(ni, 1, 0);
        deliver_sta_event(vap, IEEE80211_MLME_EVENT_STA_ENTER_PS, ni);
    } else {
        // Held at 0, as an unsigned count would wrap to a huge value.
        if (vap->iv_ps_sta)
            vap->iv_ps_sta--;
        ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_PWR_MGT;
        ieee80211_node_pause_release(ni);
        if (ic->ic_node_ps_update)
            ic->ic_node_ps_update(ni, 0, 0);
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "power save mode off, %u sta's in ps mode\n", vap->iv_ps_sta);
        deliver_sta_event(vap, IEEE80211_MLME_EVENT_STA_EXIT_PS, ni);
    }
}

void ieee80211_ap_node_leave_ps(struct ieee80211_node* ni)
{
    wlan_if_t vap = ni->ni_vap;
    // Sent before the power-save count drops, so for a sleeping station this event still includes
    // it; the exit event below carries the lower number.
    deliver_sta_event(vap, IEEE80211_MLME_EVENT_STA_LEAVE, ni);
    if (ni->ni_flags & IEEE80211_NODE_PWR_MGT) {
        if (vap->iv_ps_sta)
            vap->iv_ps_sta--;
        ni->ni_flags &= ~(uint32_t)IEEE80211_NODE_PWR_MGT;
        deliver_sta_event(vap, IEEE80211_MLME_EVENT_STA_EXIT_PS, ni);
    }
}

/* ---- the access point hooks of the receive path and the power-save queues ------------------ */

void ieee80211_ap_ps_count_hook(struct ieee80211_node* ni, int pwr_mgt)
{
    if (ni->ni_vap && ni->ni_vap->iv_opmode == IEEE80211_M_HOSTAP)
        ieee80211_ap_node_ps_change(ni, pwr_mgt);
}

void ieee80211_ap_node_ps_hook(struct ieee80211_node* ni)
{
    // ieee80211_ap_node_leave_ps does not test the mode itself, so this is where nodes of other
    // vap types, or without a vap, are kept out.
    if (ni->ni_vap && ni->ni_vap->iv_opmode == IEEE80211_M_HOSTAP)
        ieee80211_ap_node_leave_ps(ni);
}
