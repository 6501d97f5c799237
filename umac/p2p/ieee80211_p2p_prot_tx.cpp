// Transmission of the protocol's action frames: a request is accepted as
// the single current transmit, built and stamped, sent on the peer's
// channel, retried and completed to the OS layer with one event.
#include "umac/p2p/ieee80211_p2p_prot_tx.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"

// Arguments are evaluated only when P2P messages are on for the vap, so they must not carry side
// effects the code depends on. A null vap prints nothing.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

// Goes with MAC_ARGS, which expands its argument six times and so needs a plain pointer or array
// expression.
#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Both values have the top bit set and turn negative when setup_tx_action_frame_request returns
// them as int. Callers must therefore test for nonzero, not for greater than zero.
#define STATUS_UNSUCCESSFUL_P2P 0xC0000001u
#define STATUS_MEDIA_IN_USE_P2P 0xC0232001u

// Packs the token into bits 0-7, the low byte of the type into bits 8-15 and the XOR of the peer's
// address bytes into bits 16-23. Token 5, type 2 and peer 02:00:00:00:00:03 give 0x00010205.
// Different peers can fold to the same byte, so the id tells requests apart but does not identify
// a peer.
uint32_t p2p_prot_tx_id(uint8_t dialog_token, uint32_t frame_type, const uint8_t* peer)
{
    uint8_t x = 0;
    for (int i = 0; i < IEEE80211_ADDR_LEN; i++)
        x ^= peer[i];
    return (uint32_t)dialog_token | ((frame_type & 0xFF) << 8) | ((uint32_t)x << 16);
}

// Returns 1 if our side becomes group owner, 0 if the peer does and -1 if neither can yield.
// our_intent is the plain value, while the peer's byte holds its intent above a tie-breaker in bit
// 0. With our intent 7, a peer byte of 0x0F is intent 7 with the bit set and gives 0, whereas 0x0E
// gives 1.
int p2p_go_determine(uint8_t our_intent, uint8_t peer_intent_byte)
{
    const uint8_t peer = peer_intent_byte >> 1;
    if (our_intent != peer)
        return our_intent > peer ? 1 : 0;
    // Two sides that both insist with 15 cannot be settled by the tie-breaker, so this test has to
    // come before it.
    if (our_intent == 15)
        return -1;
    return (peer_intent_byte & 1) ? 0 : 1;
}

// The event lives on this stack frame, so the pointer handed to the handler is good only until the
// handler returns. Setup calls this with channel 0 and class 0 before building a negotiation or
// invitation request.
void p2p_prot_update_selected_op_chan(struct ieee80211_p2p_prot* prot, uint8_t chan, uint8_t reg_class)
{
    struct p2p_op_chan_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = IEEE80211_P2P_PROT_EVENT_OP_CHAN_SELECTED;
    ev.reg_class = reg_class;
    ev.chan = chan;
    prot->evhandler(prot->evhandler_arg, &ev);
}

// Ends a request for good: reports it to the OS layer and frees tx, so callers must drop their
// pointers to it and not touch it afterwards. It also serves requests that failed before being
// sent.
void complete_tx_action_frame_event(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx, uint32_t status)
{
    // The expiry timer belongs to the current request. When an older request completes late, its
    // id differs and the timer of the newer one must keep running.
    if (tx->tx_id == prot->curr_tx_id) {
        p2p_disc_timer_stop(prot, P2P_DISC_TIMER_TX_REQ_EXPIRE);
        prot->curr_tx_id = 0;
    } else {
        P2P_DPRINTF(prot->vap, "%s: did not cancel TX_REQ_EXPIRE timer since ID don't match (0x%x!=0x%x)\n",
                    __func__, tx->tx_id, prot->curr_tx_id);
    }
    // The event is embedded in the request itself, so completion needs no allocation that could
    // fail.
    struct p2p_tx_compl_event* ev = &tx->compl_event;
    memset(ev, 0, sizeof(*ev));
    ev->type = IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL;
    const uint32_t type = p2p_tx_frame_type(tx);
    ev->frame_type = type;
    uint32_t ie_offset = 0, ie_len = 0;
    // The offset counts from the event's frame_type field, not from the start of the event. A
    // payload shorter than the header reports offset and length 0, which also keeps the unsigned
    // subtraction from wrapping.
    if (tx->payload_len >= P2P_PUBLIC_ACTION_HDR_LEN) {
        ie_offset = (uint32_t)((tx->frame + P2P_PUBLIC_ACTION_HDR_LEN) - (uint8_t*)&ev->frame_type);
        ie_len = (uint32_t)tx->payload_len - P2P_PUBLIC_ACTION_HDR_LEN;
    }
    switch (type) {
    case P2P_TX_GO_NEG_REQ:
    case P2P_TX_GO_NEG_RESP:
    case P2P_TX_GO_NEG_CONF:
    case P2P_TX_PROV_DISC_RESP:
    case P2P_TX_INVITE_RESP:
        memcpy(ev->u.plain.peer_addr, tx->peer_dev_addr, IEEE80211_ADDR_LEN);
        ev->u.plain.dialog_token = tx->dialog_token;
        ev->u.plain.status = status;
        ev->u.plain.ie_offset = ie_offset;
        ev->u.plain.ie_len = ie_len;
        break;
    // These two requests also report peer_addr, which a mini-find fills from the scan entry,
    // beside the device address.
    case P2P_TX_PROV_DISC_REQ:
    case P2P_TX_INVITE_REQ:
        memcpy(ev->u.with_scan_addr.peer_addr, tx->peer_dev_addr, IEEE80211_ADDR_LEN);
        memcpy(ev->u.with_scan_addr.peer_scan_addr, tx->peer_addr, IEEE80211_ADDR_LEN);
        ev->u.with_scan_addr.dialog_token = tx->dialog_token;
        ev->u.with_scan_addr.status = status;
        ev->u.with_scan_addr.ie_offset = ie_offset;
        ev->u.with_scan_addr.ie_len = ie_len;
        break;
    // The event is still delivered for an unknown type, with its union left zeroed, and the
    // request is still freed.
    default:
        P2P_DPRINTF(prot->vap, "%s: Unsupported frame type. frtype=%d, arg=%p, tx_event_info=%p.\n", __func__, type,
                    prot->evhandler_arg, (void*)tx);
        break;
    }
    ev->orig = tx->orig;
    // Setup raises the count in the same step that assigns tx_id, so a zero id has nothing to give
    // back. The second test keeps the count from going below zero.
    if (tx->tx_id && prot->num_outstanding_tx > 0)
        prot->num_outstanding_tx--;
    P2P_DPRINTF(prot->vap, "%s: type=%d status=0x%x num_outstanding_tx=%d\n", __func__, type, status,
                prot->num_outstanding_tx);
    // The handler must run before the free, because ev points into tx.
    prot->evhandler(prot->evhandler_arg, ev);
    OS_FREE(ieee80211_ic_mem(prot->ic), tx);
}

// Checks a negotiation request against a restricted operating channel before it is set up; other
// events pass with 0. A return of -1 means the request has already been completed and freed, so
// the caller must stop there.
int p2p_prot_proc_common_tx_action_frame_event(struct ieee80211_p2p_prot* prot, uint32_t event,
                                               struct p2p_disc_event_data* data)
{
    if (event != P2P_DISC_EVENT_TX_GO_NEG_REQ)
        return 0;
    int have_pref = 0;
    uint32_t freq = 0;
    uint8_t rc = 0, ch = 0;
    if (!p2p_prot_is_op_chan_restricted(prot, &prot->chan_list, &have_pref, &freq, &rc, &ch))
        return 0;
    // A restriction is in force, but no usable frequency for it came back from the channel list.
    if (freq == 0) {
        P2P_DPRINTF(prot->vap, "%s: restricted op chan unsupported in chan list. Failed this tx act frame\n",
                    __func__);
        complete_tx_action_frame_event(prot, data->u.tx_info, STATUS_MEDIA_IN_USE_P2P);
        // The request is gone by now; clearing the pointer keeps the event's owner from using it
        // again.
        data->u.tx_info = nullptr;
        return -1;
    }
    P2P_DPRINTF(prot->vap, "%s: OK, restricted freq=%d and is in supported chan list.\n", __func__, freq);
    return 0;
}

// Makes tx ready to send and returns 0, or returns a nonzero status and leaves tx for the caller
// to complete. It does not set curr_tx_info; proc_event_tx_frame does that after success.
int setup_tx_action_frame_request(struct ieee80211_p2p_prot* prot, uint32_t event, struct p2p_tx_event_info* tx)
{
    // The displaced request is completed before curr_tx_id is overwritten below, so its id can
    // still match and stop its own timer. The pointer is cleared first because completion frees
    // the request.
    if (prot->curr_tx_info) {
        P2P_DPRINTF(prot->vap, "%s: Warning: Two Tx request. Failed the first one (%p) with error.\n", __func__,
                    (void*)prot->curr_tx_info);
        struct p2p_tx_event_info* old = prot->curr_tx_info;
        prot->curr_tx_info = nullptr;
        complete_tx_action_frame_event(prot, old, STATUS_UNSUCCESSFUL_P2P);
    }
    const uint32_t type = p2p_tx_frame_type(tx);
    int status;
    switch (type) {
    case P2P_TX_GO_NEG_REQ:
        p2p_prot_update_selected_op_chan(prot, 0, 0);
        status = p2p_prot_build_group_neg_req_frame(prot, tx);
        break;
    case P2P_TX_GO_NEG_RESP:
        status = p2p_prot_build_group_neg_resp_frame(prot, tx);
        break;
    case P2P_TX_GO_NEG_CONF:
        status = p2p_prot_build_group_neg_conf_frame(prot, tx);
        break;
    case P2P_TX_PROV_DISC_REQ:
        status = p2p_prot_build_prov_disc_req_frame(prot, tx);
        break;
    case P2P_TX_PROV_DISC_RESP:
        status = p2p_prot_build_prov_disc_resp_frame(prot, tx);
        break;
    case P2P_TX_INVITE_REQ:
        p2p_prot_update_selected_op_chan(prot, 0, 0);
        status = p2p_prot_build_invit_req_frame(prot, tx);
        break;
    case P2P_TX_INVITE_RESP:
        status = p2p_prot_build_invit_resp_frame(prot, tx);
        break;
    default:
        P2P_DPRINTF(prot->vap, "%s: Error: Unsupported frame type=%d. Abort this tx\n", __func__, type);
        return (int)STATUS_UNSUCCESSFUL_P2P;
    }
    // A build failure leaves before the id, the outstanding count and the timer are touched for
    // this request.
    if (status) {
        P2P_DPRINTF(prot->vap, "%s: Error=0x%x when building the tx frame (type=%d). Abort this tx\n", __func__,
                    status, type);
        return status;
    }
    (void)event;
    // The id is stored in both places so that a later completion can tell whether tx is still the
    // current request.
    prot->curr_tx_id = p2p_prot_tx_id(tx->dialog_token, type, tx->peer_dev_addr);
    tx->tx_id = prot->curr_tx_id;
    prot->num_outstanding_tx++;
    // Here the offset counts from the start of tx, unlike the one in the completion event.
    tx->ie_offset = (uint32_t)((tx->frame + P2P_PUBLIC_ACTION_HDR_LEN) - (uint8_t*)tx);
    if (tx->payload_len > 7)
        tx->ie_len = (uint32_t)tx->payload_len - P2P_PUBLIC_ACTION_HDR_LEN;
    // Counts resends after the first attempt: a value of 2 would allow three sends in all.
    prot->num_tx_frame_retries = P2P_TX_MAX_RETRIES;
    prot->dest_freq = tx->dest_freq;
    prot->tx_retry_mode = 2;
    // The timeout spans the whole request, since proc_event_tx_complete does not restart the timer
    // for a retry.
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_TX_REQ_EXPIRE, tx->timeout_ms);
    return 0;
}

// Accepts tx and asks for the move to its channel. If setup fails, tx is completed and freed and
// next_state stays as it was.
void proc_event_tx_frame(struct ieee80211_p2p_prot* prot, uint32_t event, struct p2p_tx_event_info* tx,
                         uint8_t* next_state)
{
    const int status = setup_tx_action_frame_request(prot, event, tx);
    if (status) {
        complete_tx_action_frame_event(prot, tx, (uint32_t)status);
        return;
    }
    // Frames that answer a peer are only logged here, as the peer may stop waiting before the
    // channel switch is done; they go on like the others.
    switch (event) {
    case P2P_DISC_EVENT_TX_GO_NEG_RESP:
    case P2P_DISC_EVENT_TX_GO_NEG_CONF:
    case P2P_DISC_EVENT_TX_INVITE_RESP:
    case P2P_DISC_EVENT_TX_PROV_DISC_RESP:
        P2P_DPRINTF(prot->vap, "%s: Note: got %s but not on channel yet. May not have enough time to switch but try "
                    "anyway.\n", __func__, p2p_disc_event_name(event));
        break;
    default:
        break;
    }
    // Must follow setup, which would otherwise take tx for an older request and complete it.
    prot->curr_tx_info = tx;
    *next_state = P2P_DISC_PRE_ONCHAN;
}

// Returns 1 if a new frame can go out within the present on-channel period: nothing pending, same
// frequency and enough time left. On 0 tx is untouched and still the caller's.
int p2p_prot_can_tx_action_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    const struct p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    if (prot->curr_tx_info) {
        P2P_DPRINTF(prot->vap, "%s: Unable to accept new tx since prot_handle->curr_tx_info (0x%p) is not NULL.\n",
                    __func__, (void*)prot->curr_tx_info);
        return 0;
    }
    if (tx->dest_freq != sc->on_chan_freq) {
        P2P_DPRINTF(prot->vap, "%s: Note: on_chan freq (%d) != tx freq (%d). Need to reschedule ONCHAN\n", __func__,
                    sc->on_chan_freq, tx->dest_freq);
        return 0;
    }
    // Comparing before subtracting keeps the remainder from wrapping. With a duration of 200 ms,
    // 150 elapsed leaves 50, and 250 elapsed leaves 0.
    const uint64_t elapsed = os_get_timestamp_ms() - sc->on_chan_start_ms;
    uint32_t remaining = 0;
    if (elapsed < sc->on_chan_duration_ms)
        remaining = sc->on_chan_duration_ms - (uint32_t)elapsed;
    else
        P2P_DPRINTF(prot->vap, "%s: warning: scan_duration (%d) < time_elapsed (%d).\n", __func__,
                    sc->on_chan_duration_ms, (int)elapsed);
    if (remaining > P2P_TX_MIN_ONCHAN_LEFT_MS)
        return 1;
    P2P_DPRINTF(prot->vap, "%s: warning: insufficient time to tx frame, schedule a new ON_CHAN, time_remaining (%d).\n",
                __func__, remaining);
    return 0;
}

// Hands the result to the discovery state machine, which decides between a retry and completion.
// Callers give up tx here, whether or not the post succeeds.
static void post_tx_complete(struct ieee80211_p2p_prot* prot, uint32_t status, struct p2p_tx_event_info* tx)
{
    struct p2p_disc_event_data d;
    memset(&d, 0, sizeof(d));
    d.event = P2P_DISC_EVENT_TX_COMPLETE;
    d.u.tx_complete.status = status;
    d.u.tx_complete.tx_info = tx;
    if (p2p_disc_post(prot, P2P_DISC_EVENT_TX_COMPLETE, &d) == 0)
        return;
    /* A sent request is held by nothing but this completion: neither the
       expiry timer nor the machine can find it again, so it is completed
       here (no retry; an acknowledged frame still counts as sent). */
    P2P_DPRINTF(prot->vap, "%s: Error: TX_COMPLETE not posted, request %p completed at once\n", __func__, (void*)tx);
    complete_tx_action_frame_event(prot, tx, status == 0 ? 0 : STATUS_UNSUCCESSFUL_P2P);
}

// Hands the built frame to the vap for sending. tx is also the callback argument, so it must stay
// allocated until the completion handler has run.
void p2p_prot_send_action_frame(struct ieee80211_p2p_prot* prot, struct p2p_tx_event_info* tx)
{
    P2P_DPRINTF(prot->vap, "%s: send tx frame. num_tx_frame_retries=%d.\n", __func__, prot->num_tx_frame_retries);
    const uint8_t* bssid;
    // Requests and the confirmation carry the peer's device address as BSSID, while responses
    // carry our own.
    switch (p2p_tx_frame_type(tx)) {
    case P2P_TX_GO_NEG_REQ:
    case P2P_TX_PROV_DISC_REQ:
    case P2P_TX_INVITE_REQ:
    case P2P_TX_GO_NEG_CONF:
        bssid = tx->peer_dev_addr;
        break;
    case P2P_TX_GO_NEG_RESP:
    case P2P_TX_PROV_DISC_RESP:
    case P2P_TX_INVITE_RESP:
        bssid = prot->vap->iv_myaddr;
        break;
    default:
        P2P_DPRINTF(prot->vap, "%s: Error: Unsupported frame type=%d\n", __func__, p2p_tx_frame_type(tx));
        return;
    }
    const int32_t r = wlan_vap_send_action_frame(prot->vap, tx->dest_freq, p2p_prot_action_frame_complete_handler, tx,
                                                 tx->peer_dev_addr, prot->vap->iv_myaddr, bssid, tx->frame,
                                                 (uint32_t)tx->payload_len);
    // A refused send is reported through the same path as a failed one, so it can be retried too.
    if (r != 0) {
        P2P_DPRINTF(prot->vap, "%s: Err: wlan_vap_send_action_frame ret=%d\n", __func__, r);
        post_tx_complete(prot, STATUS_UNSUCCESSFUL_P2P, tx);
    }
}

// Runs when the driver is done with the frame. A missing status or any flag set counts as failure;
// the result is posted instead of being completed here, leaving the retry decision to the state
// machine.
void p2p_prot_action_frame_complete_handler(wlan_if_t, struct wbuf*, void* arg, const uint8_t*, const uint8_t*,
                                            const uint8_t*, const struct ieee80211_tx_status* ts)
{
    auto* tx = (struct p2p_tx_event_info*)arg;
    struct ieee80211_p2p_prot* prot = tx->params.prot;
    uint32_t status = P2P_TX_STATUS_FAILED;
    if (ts && ts->ts_flags == 0) {
        status = 0;
        prot->num_tx_frame_retries = 0;
    }
    post_tx_complete(prot, status, tx);
}

// Ends the request whatever its status and however many retries remain.
void proc_event_tx_complete_no_retry(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* d)
{
    P2P_DPRINTF(prot->vap, "%s: got event %s. status=0x%x, Just complete this tx.\n", __func__,
                p2p_disc_event_name(P2P_DISC_EVENT_TX_COMPLETE), d->u.tx_complete.status);
    complete_tx_action_frame_event(prot, d->u.tx_complete.tx_info, d->u.tx_complete.status);
}

// Either keeps tx for another attempt, with no event sent, or completes and frees it. With 2
// retries left, failures bring the count to 1 and then 0, and the third failure is reported.
void proc_event_tx_complete(struct ieee80211_p2p_prot* prot, struct p2p_disc_event_data* d, uint8_t* next_state)
{
    struct p2p_tx_event_info* tx = d->u.tx_complete.tx_info;
    const uint32_t status = d->u.tx_complete.status;
    // The id test keeps a request that is no longer current from being retried in place of the
    // newer one.
    if (status != 0 && tx->tx_id == prot->curr_tx_id && prot->num_tx_frame_retries > 0) {
        prot->num_tx_frame_retries--;
        prot->retry_tx_info = tx;
        P2P_DPRINTF(prot->vap, "%s: err tx status=0x%x. num_tx_frame_retries=%d, Retry.\n", __func__, status,
                    prot->num_tx_frame_retries);
        // Mode 4 returns straight to the peer's channel; other modes listen first. Setup puts the
        // mode at 2, so a retry listens first unless the mode has been changed since.
        if (prot->tx_retry_mode == 4) {
            prot->dest_freq = tx->dest_freq;
            *next_state = P2P_DISC_PRE_ONCHAN;
        } else {
            *next_state = P2P_DISC_PRE_LISTEN;
        }
        return;
    }
    proc_event_tx_complete_no_retry(prot, d);
}

// Resumes a request that waited for a mini-find to locate its peer: fills in the frequency and
// address found, takes the search time off the timeout and passes it on as a normal transmit.
void post_minifind_start_tx_action(struct ieee80211_p2p_prot* prot, struct p2p_disc_scan_info* info,
                                   struct ieee80211_scan_entry* entry, uint32_t freq, uint8_t* next_state)
{
    struct p2p_tx_event_info* tx = info->minifind_tx_info;
    // tx leaves info before anything else, because proc_event_tx_frame may free it on failure.
    info->minifind_tx_info = nullptr;
    tx->dest_freq = (uint16_t)freq;
    tx->needs_minifind = 0;
    memcpy(tx->peer_addr, ieee80211_scan_entry_macaddr(entry), IEEE80211_ADDR_LEN);
    // The search counts against the caller's timeout: 500 ms with 120 spent leaves 380.
    const uint64_t elapsed = os_get_timestamp_ms() - tx->minifind_start_ms;
    if (elapsed < tx->timeout_ms) {
        tx->timeout_ms -= (uint32_t)elapsed;
        P2P_DPRINTF(prot->vap, "%s: Time for mini-find=%d, Re-adjusting timeout=%d\n", __func__, (int)elapsed,
                    tx->timeout_ms);
    } else {
        P2P_DPRINTF(prot->vap, "%s: Error: too much time has elapsed=%d. Timeout=%d\n", __func__, (int)elapsed,
                    tx->timeout_ms);
        // With the time used up, 1 ms still sends the request down the normal path, where the
        // expiry timer is started with it.
        tx->timeout_ms = 1;
    }
    P2P_DPRINTF(prot->vap, "%s: After mini-find, start tx action frame for peer " MAC_FMT ". freq=%d\n", __func__,
                MAC_ARGS(tx->peer_dev_addr), freq);
    proc_event_tx_frame(prot, info->minifind_event, tx, next_state);
}
