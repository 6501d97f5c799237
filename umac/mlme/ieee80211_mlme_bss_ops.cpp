// MLME operations on a vap's BSS: connection down and reset, starting a vap,
// starting, stopping, pausing and resuming a BSS, deauthenticating a peer, the
// access point's channel-switch announcement with its retries, null data
// to the BSS and the media-stream notice to the resource manager.
#include <cstring>

#include "platform/ndis_api.h"

#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta_swbmiss.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace {

// Takes a vap's BSS through its life by operating mode. A stop runs in a fixed order: optionally
// hold the receive guard, send the peers or the BSS node away, post the state event, reset the
// BSS, release the guard. The channel-switch announcement is a loop: csa_send queues a frame, and
// its completion handler either pauses the vap or sends again, with the channel and the retry
// count kept in the vap's MLME state. Starting, pausing and resuming mostly hand over to the ad
// hoc, infrastructure or beacon-miss timer code.
constexpr int32_t kNoMem = (int32_t)0xC000009A;
// Positive, unlike kNoMem, so callers must test for nonzero rather than for a negative value.
constexpr int32_t kFailure = 0x3FFFFFF3;
constexpr uint16_t kMediaStreamReqId = 0x1234;
constexpr uint8_t kCsaMaxRetries = 2;   /* resends after a failure: three sends in a row at most */

constexpr uint32_t kRxGatePollMs = 10;
constexpr uint32_t kRxGateStuckMs = 1000;

const uint8_t kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#define BSS_OPS_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

/* Takes the receive path's per-vap guard, so that no frame of the vap is
   being processed while its BSS goes; waits as long as it takes. */
void rx_gate_take(wlan_if_t vap)
{
    uint32_t waited_ms = 0;
    bool reported = false;
    for (;;) {
        // Set again on each round because a failed exchange overwrites it with the value found in
        // the guard. The guard is not recursive: a caller that already holds it would wait here
        // forever.
        int32_t idle = 0;
        if (__atomic_compare_exchange_n(&vap->iv_rx_guard, &idle, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        // NdisMSleep takes microseconds, so this is 10 ms. It may sleep only at PASSIVE_LEVEL, so
        // the caller must not hold a spin lock.
        NdisMSleep(kRxGatePollMs * 1000);
        waited_ms += kRxGatePollMs;
        // Logged once, when the wait first passes 1000 ms, which is after the 101st sleep at 1010
        // ms; the waiting goes on regardless.
        if (waited_ms > kRxGateStuckMs && !reported) {
            BSS_OPS_DPRINTF(vap, "%s: Rx pending count stuck. Investigate!!!\n", __func__);
            reported = true;
        }
    }
}

void rx_gate_release(wlan_if_t vap)
{
    // Swaps 1 for 0 and leaves any other value untouched. The release order pairs with the acquire
    // in rx_gate_take, so the next holder sees what was written under the guard.
    int32_t held = 1;
    __atomic_compare_exchange_n(&vap->iv_rx_guard, &held, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// Declared ahead because csa_send names the handler as its completion callback and the handler
// calls csa_send to resend.
void wlan_mlme_csa_complete_handler(ieee80211_vap* vap, wbuf*, void*, const uint8_t*, const uint8_t*, const uint8_t*,
                  const ieee80211_tx_status* ts);

int32_t csa_send(wlan_if_t vap)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme || !vap->iv_bss)
        return kFailure;
    // Follows 802.11: category 0 and action 4 announce a channel switch, then element 37 with 3
    // bytes holds mode 1, the new channel and count 1. For channel 36 the body is 0, 4, 37, 3, 1,
    // 36, 1.
    const uint8_t body[7] = {0, 4, 37, 3, 1, mlme->im_csa_chan, 1};
    // Frequency 0 is passed when the vap has no real BSS channel to name.
    const uint32_t freq = ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_freq : 0;
    const int32_t r = wlan_vap_send_action_frame(vap, freq, wlan_mlme_csa_complete_handler, nullptr, kBroadcast, vap->iv_myaddr,
                                                 vap->iv_bss->ni_bssid, body, sizeof(body));
    return r == kNoMem ? kFailure : r;
}

void wlan_mlme_csa_complete_handler(ieee80211_vap* vap, wbuf*, void*, const uint8_t*, const uint8_t*, const uint8_t*,
                  const ieee80211_tx_status* ts)
{
    ieee80211_mlme_priv* mlme = vap ? vap->iv_mlme : nullptr;
    if (!mlme)
        return;
    // No status, or one without flags, counts as sent. The vap is then paused, since the peers
    // have been told to move, and the retry count starts afresh.
    if (!ts || ts->ts_flags == 0) {
        mlme->im_csa_retries = 0;
        ieee80211_vap_pause(vap, 0);
        return;
    }
    // The old value is compared, so failures that find 0 and 1 resend and the one that finds 2
    // gives up: the first send plus two more.
    if (mlme->im_csa_retries++ < kCsaMaxRetries) {
        csa_send(vap);
        return;
    }
    // Giving up leaves the vap unpaused and clears the count for the next announcement.
    mlme->im_csa_retries = 0;
}

}  // namespace

// Clears the flag and nothing more; wlan_mlme_connection_reset also stops the state machine and
// leaves the BSS.
void wlan_mlme_connection_down(wlan_if_t vap)
{
    if (vap->iv_mlme)
        vap->iv_mlme->im_connection_up = 0;
}

void wlan_mlme_connection_reset(wlan_if_t vap)
{
    // Cleared first, so that code that checks the flag already sees the link as down while the
    // stop event and the leave run.
    if (vap->iv_mlme)
        vap->iv_mlme->im_connection_up = 0;
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_STOP);
    if (vap->iv_bss)
        ieee80211_sta_leave(vap->iv_bss);
    if (vap->iv_opmode == IEEE80211_M_STA)
        mlme_sta_swbmiss_timer_stop(vap);
}

int32_t wlan_mlme_start_bss(wlan_if_t vap)
{
    switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS:
        // The connection counts as down until the new ad hoc BSS reports otherwise, so received
        // departures are ignored in the meantime.
        if (vap->iv_mlme)
            vap->iv_mlme->im_connection_up = 0;
        return mlme_create_adhoc_bss(vap);
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_MONITOR:
    case IEEE80211_M_BTAMP: return mlme_create_infra_bss(vap);
    // The remaining modes, a station among them, create no BSS of their own, so there is nothing
    // to start and 0 is returned.
    default: return 0;
    }
}

int32_t wlan_mlme_start_vap(wlan_if_t vap)
{
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_UP);
    ieee80211_reset_request req = {};
    req.rr_type = IEEE80211_RESET_TYPE_RADIO;
    req.rr_flags = IEEE80211_RESET_CLEAR_STATS;
    // The three reset steps run whatever each returns, so a begun reset is also ended. The first
    // nonzero result is kept: start 0, reset 5, end 7 returns 5.
    int32_t status = wlan_reset_start(vap, &req);
    const int32_t reset = wlan_reset(vap, &req);
    const int32_t end = wlan_reset_end(vap, &req);
    if (status == 0)
        status = reset != 0 ? reset : end;
    // Done even after a failed reset. The bound guards the index into iv_des_chan, and an unset
    // channel leaves the current one in place.
    if (vap->iv_des_mode < IEEE80211_MODE_MAX) {
        struct ieee80211_chan* c = vap->iv_des_chan[vap->iv_des_mode];
        if (ieee80211_chan_is_real(c)) {
            ieee80211_ic_set_current_channel(vap->iv_ic, c);
            vap->iv_bsschan = c;
        }
    }
    return status;
}

int32_t wlan_mlme_stop_bss(wlan_if_t vap, uint32_t flags)
{
    if (!vap)
        return kFailure;
    // Held until the end of the function, so received frames of this vap stay out while its peers
    // and BSS are taken apart.
    if (flags & IEEE80211_STOP_BSS_F_RX_GATE)
        rx_gate_take(vap);

    switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS:
        ieee80211_mlme_adhoc_stop(vap, flags);
        break;
    case IEEE80211_M_STA:
        if (vap->iv_mlme)
            vap->iv_mlme->im_connection_up = 0;
        mlme_sta_swbmiss_timer_stop(vap);
        if (vap->iv_bss)
            ieee80211_sta_leave(vap->iv_bss);
        break;
    case IEEE80211_M_HOSTAP:
        BSS_OPS_DPRINTF(vap, "%s: dsassocing all stations \n", __func__);
        // The null argument makes sta_disassoc_node use its default reason, 8. The no-transmit
        // flag picks the variant that drops peers without a frame.
        ieee80211_vap_for_each_node_mode3(
            vap, (flags & IEEE80211_STOP_BSS_F_NO_TX) ? sta_disassoc_without_tx_frame : sta_disassoc, nullptr);
        break;
    case IEEE80211_M_BTAMP:
        ieee80211_vap_for_each_node_mode3(vap, sta_disassoc, nullptr);
        break;
    default:
        break;
    }

    // Force wins when both flags are set; without either, the plain stop event is posted.
    if (flags & IEEE80211_STOP_BSS_F_FORCE)
        ieee80211_state_event(vap, IEEE80211_VAP_EVENT_FORCE_STOP);
    else if (flags & IEEE80211_STOP_BSS_F_STANDBY)
        ieee80211_state_event(vap, IEEE80211_VAP_EVENT_BSS_STOP);
    else
        ieee80211_state_event(vap, IEEE80211_VAP_EVENT_STOP);

    // Keeping the BSS skips the reset and returns 0; otherwise the reset's result is the result of
    // the stop.
    const int32_t status = (flags & IEEE80211_STOP_BSS_F_KEEP_BSS) ? 0 : ieee80211_reset_bss(vap);

    if (flags & IEEE80211_STOP_BSS_F_RX_GATE)
        rx_gate_release(vap);
    return status;
}

int32_t wlan_mlme_pause_bss(wlan_if_t vap)
{
    // Modes other than ad hoc and station have nothing to pause here. For a station the
    // beacon-miss timer stops, and wlan_mlme_resume_bss starts it again.
    if (vap->iv_opmode == IEEE80211_M_IBSS)
        ieee80211_mlme_adhoc_pause(vap);
    else if (vap->iv_opmode == IEEE80211_M_STA)
        mlme_sta_swbmiss_timer_stop(vap);
    return 0;
}

int32_t wlan_mlme_resume_bss(wlan_if_t vap)
{
    if (vap->iv_opmode == IEEE80211_M_IBSS)
        return mlme_resume_adhoc_bss(vap);
    if (vap->iv_opmode == IEEE80211_M_STA)
        mlme_sta_swbmiss_timer_start(vap);
    return 0;
}

int32_t wlan_mlme_deauth_request(wlan_if_t vap, const uint8_t* mac, uint16_t reason)
{
    return wlan_mlme_deauth_request_with_callback(vap, mac, reason, nullptr, nullptr);
}

int32_t wlan_mlme_deauth_request_with_callback(wlan_if_t vap, const uint8_t* mac, uint16_t reason,
                                               ieee80211_wbuf_complete_fn cb, void* arg)
{
    ieee80211_node* ni = ieee80211_node_lookup(&vap->iv_ic->ic_sta, mac);
    if (!ni)
        return kNoMem;
    uint8_t addr[IEEE80211_ADDR_LEN];
    // Copied before the node leaves, so the event still has a valid address if the caller passed a
    // pointer into the node itself.
    ieee80211_addr_copy(addr, mac);
    const int32_t r = ieee80211_send_deauth_frame_cb(ni, reason, cb, arg);
    // The access point drops the peer even when the send failed, but the completion event below
    // follows only a successful send.
    if (vap->iv_opmode == IEEE80211_M_HOSTAP)
        ieee80211_node_leave(ni);
    ieee80211_node_unref(ni);
    if (r != 0)
        return r;
    IEEE80211_DELIVER_EVENT_MLME(vap, mlme_deauth_complete, addr, 0, vap);
    return 0;
}

int32_t wlan_mlme_csa_bss(wlan_if_t vap, uint32_t ieee)
{
    if (!vap || !vap->iv_mlme)
        return kFailure;
    // Both fields are set before the send because csa_send and the resends read them. The channel
    // is one byte in the frame, so ieee has to fit in 8 bits.
    vap->iv_mlme->im_csa_chan = (uint8_t)ieee;
    vap->iv_mlme->im_csa_retries = 0;
    return csa_send(vap);
}

int32_t wlan_mlme_send_nulldata(wlan_if_t vap, int pwr_save)
{
    if (!vap->iv_bss)
        return kFailure;
    return ieee80211_send_nulldata(vap->iv_bss, pwr_save);
}

int32_t wlan_mlme_media_stream_state_change(wlan_if_t vap)
{
    return ieee80211_resmgr_media_stream_state_change(vap->iv_ic->ic_resmgr, vap, kMediaStreamReqId);
}
