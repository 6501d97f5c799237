// Being findable: discoverable listening on the listen channel while the
// OS layer's listen state is on, and the Device Discoverability exchange
// through the radio's group owner.
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_action.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Keeps the radio listening as the listen state asks and answers device discoverability requests.
// A change of listen state or channel is folded into the radio's flags under prot->lock, and then
// the listen timer is started from a freshly computed period and interval, or listening is
// stopped. A request is copied into one heap block, parsed and handed to the group owner code;
// p2p_prot_go_dev_disc_complete finishes it by sending a status and freeing the block. The
// response travels in a heap record of its own, which the transmit completion handler frees.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)


/* ---- discoverable listening ---- */

void p2p_discoverability_listen_timer_param_changed(struct ieee80211_p2p_prot* prot)
{
    wlan_dev_t ic = prot->ic;
    kdl_os_spin_lock(&prot->lock);
    if (ic->ic_p2p_listen_chan != prot->listen_chan_num) {
        // The channel pointer and its number change together, and only if the lookup succeeds. For
        // a number the radio does not know, both keep their old values, so the mismatch remains
        // and the next call tries the lookup again.
        struct ieee80211_chan* c = ieee80211_chan_lookup_ieee_mode(ic, ic->ic_p2p_listen_chan, 0);
        if (c) {
            P2P_DPRINTF(prot->vap, "%s: listen channel changed %d -> %d \n", __func__, prot->listen_chan_num,
                        ic->ic_p2p_listen_chan);
            prot->listen_chan = c;
            prot->listen_chan_num = ic->ic_p2p_listen_chan;
        }
    }
    const uint8_t old = ic->ic_p2p_priv_flags;
    if (prot->listen_state == 1 || prot->listen_state == 2) {
        // Only the bits under the discoverable mask are replaced; the other private flags survive.
        // Listen state 1 stores 1 and listen state 2 stores 2.
        ic->ic_p2p_priv_flags = (uint8_t)((old & ~IEEE80211_P2P_DISCOVERABLE_MASK) | (prot->listen_state == 1 ? 1 : 2));
        // The lock is released before the timer is started, so
        // p2p_discoverability_listen_start_timer runs without prot->lock held.
        os_spin_unlock(&prot->lock);
        P2P_DPRINTF(prot->vap, "%s: ic->ic_p2p_priv_flags %d -> %d \n", __func__, old, ic->ic_p2p_priv_flags);
        P2P_DPRINTF(prot->vap, "%s: some disc listen param has changed. Start listening.\n", __func__);
        p2p_discoverability_listen_start_timer(prot);
        return;
    }
    // Any listen state other than 1 or 2 counts as not listening and leaves the discoverable bits
    // zero.
    ic->ic_p2p_priv_flags = (uint8_t)(old & ~IEEE80211_P2P_DISCOVERABLE_MASK);
    os_spin_unlock(&prot->lock);
    // Listening is stopped only if an earlier start marked it as running, so repeated changes
    // while it is off do nothing more here.
    if (prot->is_discoverable) {
        P2P_DPRINTF(prot->vap, "%s: some disc listen param has changed. Stop listening.\n", __func__);
        p2p_discoverability_listen_stop(prot);
    }
}

void p2p_discoverability_listen_start_timer(struct ieee80211_p2p_prot* prot)
{
    uint16_t period = 0, interval = 0;
    calc_listen_period_n_interval(prot, &period, &interval);
    // A zero period or interval means there is nothing to schedule: discoverability is marked off
    // and the stored period and interval stay as they were.
    if (period == 0 || interval == 0) {
        prot->is_discoverable = 0;
        return;
    }
    P2P_DPRINTF(prot->vap, "%s: start discoverable. New Listen: prd=%d, itvl=%d. Old Listen: prd=%d, itvl=%d.\n",
                __func__, period, interval, prot->listen_period, prot->listen_interval);
    prot->is_discoverable = 1;
    prot->listen_period = period;
    prot->listen_interval = interval;
    // The first wait is the part of the interval not spent listening: period 100 and interval 300
    // give 200. When the interval is no longer than the period the wait is 0, which also keeps the
    // subtraction from going negative and turning into a huge unsigned delay.
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_DISC_LISTEN, interval > period ? (uint32_t)(interval - period) : 0);
}

// Decides per find cycle. Listen state 1 listens in odd cycles, so cycle 3 listens and cycle 4
// does not; listen state 2 listens in every cycle, and any other state in none.
int should_listen_in_find_cycle(struct ieee80211_p2p_prot* prot, int32_t cycle)
{
    if (prot->listen_state == 1)
        return (cycle & 1) != 0;
    return prot->listen_state == 2;
}

/* ---- device discoverability ---- */

static void free_dev_disc_req(struct p2p_dev_disc_req_info* req)
{
    struct ieee80211_p2p_prot* prot = req->prot;
    // The parsed elements are released first, because msg lives inside the block that OS_FREE
    // gives back.
    p2p_free_parsed_ies(&req->msg);
    OS_FREE(ieee80211_ic_mem(prot->ic), req);
}

void p2p_process_dev_disc_req(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event*, const uint8_t* ta,
                              const uint8_t* data, uint32_t len)
{
    wlan_if_t vap = prot->vap;
    // One allocation holds the request and, right behind it, a copy of the frame, so a single free
    // releases both.
    const uint32_t size = (uint32_t)sizeof(struct p2p_dev_disc_req_info) + len;
    auto* req = (struct p2p_dev_disc_req_info*)OS_MALLOC(ieee80211_ic_mem(prot->ic), size, nullptr);
    if (!req) {
        P2P_DPRINTF(vap, "%s: OS_MALLOC failed, size=%d\n", __func__, size);
        return;
    }
    // Only the structure is cleared, as the bytes behind it are overwritten by the copy. The
    // clearing matters because free_dev_disc_req may run on msg after a failed parse.
    memset(req, 0, sizeof(*req));
    auto* copy = (uint8_t*)(req + 1);
    memcpy(copy, data, len);
    req->frame = copy;
    req->frame_len = len;
    memcpy(req->requester, ta, IEEE80211_ADDR_LEN);
    req->prot = prot;
    // Parsing works on the private copy rather than on data, so the request does not depend on the
    // receive buffer once this function has returned.
    if (ieee80211_p2p_parse(prot->ic, vap, copy, len, &req->msg) != 0) {
        P2P_DPRINTF(vap, "%s: invalid frame. Ignored.\n", __func__);
        free_dev_disc_req(req);
        return;
    }
    if (!req->msg.device_id) {
        P2P_DPRINTF(vap, "%s: no device id. Ignored.\n", __func__);
        free_dev_disc_req(req);
        return;
    }
    // A return of 0 hands req over: it is not touched again here and has to end in
    // p2p_prot_go_dev_disc_complete. On any other value that function is called at once with 255,
    // whose nonzero low byte makes the answer a failure, and it frees req too.
    if (p2p_prot_go_handle_device_discoverability_req(prot->ic, req->msg.device_id, req) != 0) {
        P2P_DPRINTF(vap, "%s: p2p_go_handle_dev_disc_req failed\n", __func__);
        p2p_prot_go_dev_disc_complete(req, 255);
    }
}

void p2p_process_dev_disc_resp(struct ieee80211_p2p_prot* prot, const struct ieee80211_p2p_event*, const uint8_t*,
                               const uint8_t*, uint32_t)
{
    P2P_DPRINTF(prot->vap, "%s: no handler\n", __func__);
}

// Last step for a request, called once for each, since req is gone afterwards. The response is
// sent before the free because the address and the dialog token are read from req. The send result
// is ignored, so a failed send is not retried.
void p2p_prot_go_dev_disc_complete(struct p2p_dev_disc_req_info* req, uint32_t result)
{
    // Only the low byte of result decides: 0 there reports success, anything else reports that the
    // request cannot be accommodated.
    const uint8_t status = (result & 0xFF) == 0 ? P2P_SC_SUCCESS : P2P_SC_FAIL_UNABLE_TO_ACCOMMODATE;
    p2p_prot_send_device_discoverability_resp_action_frame(req->prot, req->requester, req->msg.dialog_token, status);
    free_dev_disc_req(req);
}

int p2p_prot_send_device_discoverability_resp_action_frame(struct ieee80211_p2p_prot* prot, const uint8_t* dest,
                                                           uint8_t dialog_token, uint8_t status)
{
    wlan_if_t vap = prot->vap;
    // The frame is built inside a heap record, not on the stack, because the transmit may complete
    // after this function has returned.
    auto* rec = (struct p2p_dev_disc_resp_record*)OS_MALLOC(ieee80211_ic_mem(prot->ic),
                                                            sizeof(struct p2p_dev_disc_resp_record), nullptr);
    if (!rec)
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    memset(rec, 0, sizeof(*rec));
    rec->size = sizeof(*rec);
    rec->prot = prot;
    struct p2p_buf b;
    p2p_buf_init(&b, rec->frame, sizeof(rec->frame));
    p2p_buf_add_public_action_hdr(&b, P2P_DEV_DISC_RESP, dialog_token);
    // The element's length is not known yet, so the place for it is remembered here and filled in
    // once the status attribute has been added.
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_status(&b, status);
    p2p_buf_update_ie_len(&b, len, nullptr);
    rec->frame_len = p2p_buf_len(&b);
    // A vap that is not started is marked started just for the send call and gets its flag cleared
    // afterwards; one that was already started keeps the flag.
    const bool started = ieee80211_vap_started(vap);
    if (!started)
        ieee80211_vap_set_started(vap);
    const int32_t r = ieee80211_vap_send_action_frame(vap, dest, vap->iv_myaddr, nullptr, rec->frame, rec->frame_len,
                                                      p2p_port_send_device_discoverability_resp_complete_handler, rec);
    if (!started)
        ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_STARTED);
    // The completion handler is what frees rec, so a refused send calls it by hand with an error
    // status. This relies on the send path not having called it when it returns nonzero; otherwise
    // rec would be freed twice. After a successful send rec may already be gone and must not be
    // touched.
    if (r != 0) {
        P2P_DPRINTF(vap, "%s: Error=%d from ieee80211_vap_send_action_frame\n", __func__, r);
        struct ieee80211_tx_status ts = {IEEE80211_TX_ERROR, 0};
        p2p_port_send_device_discoverability_resp_complete_handler(vap, nullptr, rec, nullptr, nullptr, nullptr, &ts);
    }
    return r;
}

void p2p_port_send_device_discoverability_resp_complete_handler(wlan_if_t, struct wbuf*, void* arg, const uint8_t*,
                                                                const uint8_t*, const uint8_t*,
                                                                const struct ieee80211_tx_status* ts)
{
    auto* rec = (struct p2p_dev_disc_resp_record*)arg;
    struct ieee80211_p2p_prot* prot = rec->prot;
    // A missing status is treated as a transmit error. The flags affect just the trace; the record
    // is freed either way.
    const uint32_t flags = ts ? ts->ts_flags : IEEE80211_TX_ERROR;
    if (flags == 0)
        P2P_DPRINTF(prot->vap, "%s: Sussessful - device discoverability frame\n", __func__);
    else
        P2P_DPRINTF(prot->vap, "%s: Error, tx_flags %x - deivce discoverability frame\n", __func__, flags);
    OS_FREE(ieee80211_ic_mem(prot->ic), rec);
}
