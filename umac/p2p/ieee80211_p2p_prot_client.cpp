// The client's connection protocol: the module's life on a P2P client
// object, the OS layer's requests and parameters, the association-request
// P2P element, the scanner's and the client's events, the two timers and the
// "P2PPROTCLIENT" machine that searches for the group owner.
#include "umac/p2p/ieee80211_p2p_prot_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/radio/ieee80211_radio.h"

// Searches for a P2P client's group owner and tells the OS layer when it is ready to be joined. OS
// requests, scan and frame callbacks and timers only post events; the state machine's handlers do
// the work, so the search state is changed there. A request leaves IDLE for a scan of the owner's
// known channel or for a full scan, passes through GO_FOUND when the owner is heard but not ready,
// and returns to IDLE once completed. Device information takes another path: the setters change it
// directly and rebuild the association-request element at once.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)

/* Deferred delivery from the queue's work item. */
#define P2P_CLIENT_SM_DELIVERY 1
/* The association-request element is built in the buffer's upper half, so
   that one that does not fit leaves the installed one whole. */
#define ASSOC_IE_SCRATCH (P2P_CLIENT_ASSOC_IE_BUF / 2)
// An element's length field is one byte, so 255 is the most it can state.
#define P2P_IE_MAX_LEN 255
#define P2P_CLIENT_NAME_MAX 32

// Indexed by event number and also handed to the state machine, so a new event needs its name at
// the same position.
static const char* const kEventNames[P2P_CLIENT_NUM_EVENTS] = {
    "NULL",   "RESET",   "CONNECT_TO",        "SCAN_START",      "SCAN_END",           "SCAN_DEQUEUE",
    "RX_MGMT", "UPDATE_JOIN_PARAM", "UPDATE_GROUP_ID", "TMR_CONNECT_EXPIRE", "TMR_NEXT_SCAN",
};
static const char* const kTimerNames[P2P_CLIENT_NUM_TIMERS] = {"CONNECT_EXPIRE", "NEXT_SCAN"};
// Indexed by timer id like kTimerNames, so the two tables must keep the same order.
static const uint32_t kTimerEvents[P2P_CLIENT_NUM_TIMERS] = {P2P_CLIENT_EVENT_TMR_CONNECT_EXPIRE,
                                                             P2P_CLIENT_EVENT_TMR_NEXT_SCAN};

static const char* event_name(uint32_t event)
{
    return event < P2P_CLIENT_NUM_EVENTS ? kEventNames[event] : "UNKNOWN";
}

static kdl_mem_handle* mem_of(struct ieee80211_p2p_prot_client* m) { return ieee80211_ic_mem(m->ic); }

static void p2p_prot_client_sm_print(void* ctx, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Uses the module's vap, which attach therefore sets before it creates the machine that prints
    // through here.
    ieee80211_vap_vprint_on(((struct ieee80211_p2p_prot_client*)ctx)->vap, IEEE80211_MSG_P2P, fmt, ap);
    va_end(ap);
}

// Each event has the same fixed size and is zeroed first, so an event without payload carries
// zeros. A payload larger than the union is left out and the event still goes out, so a new
// payload type has to be a member of that union.
static void post(struct ieee80211_p2p_prot_client* m, uint32_t event, const void* payload, uint32_t len)
{
    struct p2p_prot_client_event_data d;
    memset(&d, 0, sizeof(d));
    d.event = event;
    if (payload && len <= sizeof(d.u))
        memcpy(&d.u, payload, len);
    ieee80211_sm_post_event(m->sm, (uint16_t)event, sizeof(d), &d);
}

/* ---- timers ---- */

static void p2p_prot_client_timer_cb(PVOID, PVOID context, PVOID, PVOID)
{
    // The context is the timer's own record, which names its owner and the event to post. The
    // callback changes no search state itself; that is left to the machine.
    auto* t = (struct p2p_prot_client_timer*)context;
    P2P_DPRINTF(t->owner->vap, "%s: OS Timer %s(%d) triggered. Posting event %s, 0x%x\n", __func__,
                kTimerNames[t->id], t->id, event_name(t->event), t->event);
    post(t->owner, t->event, nullptr, 0);
}

static void timer_start(struct ieee80211_p2p_prot_client* m, uint32_t id, uint32_t ms)
{
    if (m->timers[id].os_timer)
        MpTimerSet(&m->timers[id].os_timer, ms);
}

static void timer_stop(struct ieee80211_p2p_prot_client* m, uint32_t id)
{
    if (m->timers[id].os_timer)
        MpTimerCancel(&m->timers[id].os_timer);
}

// Skips timers that do not exist, so it also cleans up a set that timers_init could only partly
// create.
static void timers_free(struct ieee80211_p2p_prot_client* m)
{
    for (uint32_t i = 0; i < P2P_CLIENT_NUM_TIMERS; i++)
        if (m->timers[i].os_timer)
            MpTimerFree(&m->timers[i].os_timer);
}

static int timers_init(struct ieee80211_p2p_prot_client* m)
{
    for (uint32_t i = 0; i < P2P_CLIENT_NUM_TIMERS; i++) {
        struct p2p_prot_client_timer* t = &m->timers[i];
        // The record is filled in before the timer is created, so the callback finds a complete
        // context.
        t->owner = m;
        t->id = i;
        t->event = kTimerEvents[i];
        if (MpTimerCreateCtx(m->ic->ic_osdev, &t->os_timer, p2p_prot_client_timer_cb, t) != NDIS_STATUS_SUCCESS) {
            // Frees the timers already made, so a failed call leaves none behind and attach has
            // only its earlier steps to undo.
            timers_free(m);
            return (int)STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return 0;
}

/* ---- completion and reset ---- */

static void complete_connect_to(struct ieee80211_p2p_prot_client* m, uint32_t status)
{
    // Stops the overall timeout first, so a finished request is not timed out afterwards.
    timer_stop(m, P2P_CLIENT_TIMER_CONNECT_EXPIRE);
    P2P_DPRINTF(m->vap, "%s: CONNECT_TO done, status=0x%x\n", __func__, status);
    if (m->complete_cb)
        m->complete_cb(m->client, 0, m->complete_ctx, status);
    // st_idle_entry fails a request whose flag is still set. Callers therefore complete first and
    // change to IDLE second; the other order would report a failure in place of the real status.
    m->have_connect_to_req = 0;
}

// Shared by the reset event and the overall timeout. An outstanding request is failed, and the
// join parameters go back to zero, so they have to be set again for the next request.
static void proc_reset(struct ieee80211_p2p_prot_client* m)
{
    timer_stop(m, P2P_CLIENT_TIMER_CONNECT_EXPIRE);
    if (m->have_connect_to_req) {
        // Cleared before completing. Otherwise the exit handler of the state being left would find
        // it set and report the same request a second time, as a success.
        m->wait_for_scan_end_before_ind = 0;
        complete_connect_to(m, (uint32_t)STATUS_INVALID_PARAMETER);
    }
    memset(&m->join_param, 0, sizeof(m->join_param));
}

/* ---- scans ---- */

static void keep_scan_params(struct ieee80211_scan_params*, int, int32_t*) {}

static void request_scan(struct ieee80211_p2p_prot_client* m, int type)
{
    // The parameter hook does nothing, so the scan parameters stay as the request builds them. A
    // refused scan is only logged; the CONNECT_EXPIRE timer still ends the request if nothing else
    // does.
    const int rc = ieee80211_p2p_prot_request_scan(&m->scan_ctx, type, keep_scan_params);
    if (rc != 0)
        P2P_DPRINTF(m->vap, "%s: Error: scan request type %d failed, status=0x%x\n", __func__, type, rc);
}

static void cancel_scan(struct ieee80211_p2p_prot_client* m) { ieee80211_p2p_prot_cancel_scan(&m->scan_ctx); }

/* 1 when the scan event belongs to the current request. */
static int scan_event_is_mine(struct ieee80211_p2p_prot_client* m, uint16_t event,
                              const struct p2p_prot_client_event_data* d)
{
    const uint32_t id = d->u.scan.scan_id;
    // Ends and dequeues are shown to the cancel bookkeeping before the id test, because a
    // cancelled scan's end may carry an older id that this test would drop. A start ends nothing
    // and is left out.
    if (event != P2P_CLIENT_EVENT_SCAN_START)
        event_scan_end_from_cancel_scan(&m->scan_ctx, id);
    // Only the latest request moves the search on. With request id 8, a late end of scan 7 is
    // logged and dropped, so it does not start another scan.
    if (id == m->scan_ctx.request_id)
        return 1;
    P2P_DPRINTF(m->vap, "%s: Rejected scan event type=%d due to mismatched ID. scan=%d, mine=%d\n", __func__,
                d->u.scan.type, id, m->scan_ctx.request_id);
    return 0;
}

static void scan_evhandler(wlan_if_t, struct ieee80211_scan_event* ev, void* arg)
{
    auto* m = (struct ieee80211_p2p_prot_client*)arg;
    // The handler is registered on the vap, where others may scan too, so the requestor id picks
    // out this module's scans.
    if (ev->requestor != m->scan_requestor) {
        P2P_DPRINTF(m->vap, "%s: Scan event ignored, mismatch Request ID. given=%d, mine=%d\n", __func__,
                    ev->requestor, m->scan_requestor);
        return;
    }
    uint32_t event;
    switch (ev->type) {
    case IEEE80211_SCAN_STARTED:
        event = P2P_CLIENT_EVENT_SCAN_START;
        break;
    case IEEE80211_SCAN_COMPLETED:
        event = P2P_CLIENT_EVENT_SCAN_END;
        break;
    case IEEE80211_SCAN_DEQUEUED:
        event = P2P_CLIENT_EVENT_SCAN_DEQUEUE;
        break;
    default:
        // Other known event types are ignored without a word; only numbers beyond the known range
        // are logged.
        if (ev->type >= IEEE80211_SCAN_EVENT_COUNT)
            P2P_DPRINTF(m->vap, "%s: scan_id=%d UNKNOWN EVENT=%02d reason=%02d chan=%3d\n", __func__, ev->scan_id,
                        ev->type, ev->reason, ev->chan ? ev->chan->ic_ieee : 0);
        return;
    }
    // The event is copied by value, but its channel member stays a mere pointer. The handlers here
    // use only the scan id and type.
    post(m, event, ev, sizeof(*ev));
}

/* ---- the client's events ---- */

static void client_evhandler(struct ieee80211_p2p_client*, const struct ieee80211_p2p_client_event* ev, void* arg)
{
    auto* m = (struct ieee80211_p2p_prot_client*)arg;
    // Only these two types fill in the ssid_match member read below, so anything else has to be
    // turned away first.
    if (ev->type != IEEE80211_P2P_CLIENT_EVENT_BEACON_BY_SSID &&
        ev->type != IEEE80211_P2P_CLIENT_EVENT_PROBE_RESP_BY_SSID)
        return;
    // Just the fields the search needs are taken, not the frame itself, so the event does not
    // depend on the frame's buffer.
    struct p2p_client_rx_mgmt rx;
    memset(&rx, 0, sizeof(rx));
    rx.client_event = ev->type;
    rx.in_group_formation = ev->u.ssid_match.in_group_formation;
    rx.wps_selected_registrar = ev->u.ssid_match.wps_selected_registrar;
    memcpy(rx.src, ev->u.ssid_match.src_addr, IEEE80211_ADDR_LEN);
    post(m, P2P_CLIENT_EVENT_RX_MGMT, &rx, sizeof(rx));
}

// May be called at any time, since the flag makes a repeated call harmless. IDLE's entry, a
// request completed at once and detach all rely on that.
static void unregister_client_handler(struct ieee80211_p2p_prot_client* m)
{
    if (!m->handler_registered)
        return;
    P2P_DPRINTF(m->vap, "%s: Unregister p2p client event handler.\n", __func__);
    ieee80211_p2p_client_unregister_event_handler(m->client, client_evhandler, m);
    m->handler_registered = 0;
}

/* ---- the machine ---- */

static struct ieee80211_p2p_prot_client* of(void* ctx) { return (struct ieee80211_p2p_prot_client*)ctx; }

// Ignores a change to OFF; that state is reached only through detach's forced change.
static void change_state(struct ieee80211_p2p_prot_client* m, uint8_t next)
{
    if (next != P2P_CLIENT_OFF)
        ieee80211_sm_change_state(m->sm, next);
}

/* Events every searching or idle state treats alike; 0 when not handled. */
static int common_event(struct ieee80211_p2p_prot_client* m, uint16_t event, const struct p2p_prot_client_event_data* d)
{
    const uint8_t cur = ieee80211_sm_current_state(m->sm);
    switch (event) {
    case P2P_CLIENT_EVENT_RESET:
        // Completes the request before the change to IDLE below, so the OS layer gets the reset's
        // status and not the one st_idle_entry would give.
        proc_reset(m);
        // The OS layer polls this flag from outside the machine, hence the interlocked write. When
        // it turns 1 the outstanding request has been completed and the join parameters cleared.
        InterlockedExchange(&m->reset_complete, 1);
        if (cur != P2P_CLIENT_IDLE)
            change_state(m, P2P_CLIENT_IDLE);
        return 1;
    case P2P_CLIENT_EVENT_TMR_CONNECT_EXPIRE:
        P2P_DPRINTF(m->vap, "%s: Timeout, do a reset. Outstanding have_connect_to_req=%d\n", __func__,
                    m->have_connect_to_req);
        // The same clean-up as a reset, but reset_complete is left alone, since no caller asked
        // for a reset here.
        proc_reset(m);
        if (cur != P2P_CLIENT_IDLE)
            change_state(m, P2P_CLIENT_IDLE);
        return 1;
    case P2P_CLIENT_EVENT_UPDATE_JOIN_PARAM:
        memcpy(&m->join_param, &d->u.join_param, sizeof(m->join_param));
        return 1;
    case P2P_CLIENT_EVENT_UPDATE_GROUP_ID: {
        if (cur != P2P_CLIENT_IDLE)
            P2P_DPRINTF(m->vap, "%s: Warning: we should not be updating GroupID unless in IDLE state. curr_state=%d\n",
                        __func__, cur);
        // The client object gets the SSID first, and the group id is stored only if that worked,
        // so the two keep naming the same group.
        const int rc = wlan_p2p_client_set_desired_ssid(m->client, &d->u.group_id.ssid);
        if (rc == 0)
            memcpy(&m->group_id, &d->u.group_id, sizeof(m->group_id));
        else
            P2P_DPRINTF(m->vap, "%s: Error: wlan_p2p_client_set_desired_ssidlist ret=0x%x\n", __func__, rc);
        return 1;
    }
    default:
        P2P_DPRINTF(m->vap, "%s: called. rejected event_type=%s. ctx=0x%p.\n", __func__, event_name(event), (void*)m);
        return 0;
    }
}

/* P2P_CLIENT_OFF: entered only by the detach's forced change. */
static int st_off_event(void*, uint16_t, uint16_t, void*) { return 0; }

// Entered at the end of a search. A request that got here without being completed is failed, so
// the OS layer is not left waiting, and the beacon and probe response events are switched off
// until the next request.
static void st_idle_entry(void* ctx)
{
    struct ieee80211_p2p_prot_client* m = of(ctx);
    if (m->have_connect_to_req) {
        P2P_DPRINTF(m->vap, "%s: Error: Outstanding Connect_To request.\n", __func__);
        complete_connect_to(m, P2P_CLIENT_UNSUCCESSFUL);
    }
    unregister_client_handler(m);
}

// Starts a search, or completes the request without one. A known owner channel leads to
// FIND_GO_OPCHAN if the owner still has to become ready, and to immediate success if not. With no
// known channel a lookup by SSID and device address is tried, and a full scan is the last resort.
static void idle_connect_to(struct ieee80211_p2p_prot_client* m)
{
    if (!check_and_setup_join_params(m)) {
        P2P_DPRINTF(m->vap, "%s: Error: got event CONNECT_TO but join params are invalid.\n", __func__);
        // have_connect_to_req is not set yet, but complete_connect_to calls back without looking
        // at it, so early failures are reported too.
        complete_connect_to(m, P2P_CLIENT_UNSUCCESSFUL);
        return;
    }
    // Registered before the first scan is requested, so the owner's frames from that scan are not
    // missed.
    const int rc =
        ieee80211_p2p_client_register_event_handler(m->client, client_evhandler, m, P2P_CLIENT_PROT_EVENT_MASK);
    if (rc != 0) {
        P2P_DPRINTF(m->vap, "%s: Error: cannot register p2p client event handler, status=0x%x\n", __func__, rc);
        complete_connect_to(m, P2P_CLIENT_UNSUCCESSFUL);
        return;
    }
    P2P_DPRINTF(m->vap, "%s: Register p2p client event handler.\n", __func__);
    m->handler_registered = 1;
    m->connect_to_ms = os_get_timestamp_ms();
    // One timer bounds the whole search. It keeps running across the changes between searching
    // states and is stopped by a completion or a reset.
    timer_start(m, P2P_CLIENT_TIMER_CONNECT_EXPIRE, P2P_CLIENT_CONNECT_TIMEOUT_MS);
    m->have_connect_to_req = 1;

    if (m->scan_ctx.find_dev_chan != 0) {
        // Either flag means the owner's beacon or probe response must show it is ready before the
        // OS layer is told, so the search has to listen for it.
        if (m->join_param.in_group_formation || m->join_param.wait_for_wps_ready) {
            change_state(m, P2P_CLIENT_FIND_GO_OPCHAN);
            return;
        }
        // The machine stays in IDLE on this path and the entry handler does not run, so the event
        // handler is removed by hand.
        unregister_client_handler(m);
        P2P_DPRINTF(m->vap, "%s: GO freq %d,in_grp 0,wps_ready 0, do connect to...\n", __func__,
                    m->scan_ctx.find_dev_chan);
        complete_connect_to(m, 0);
        return;
    }
    uint32_t freq = 0;
    if (p2p_prot_client_find_go_op_chan(m, &m->group_id.ssid, m->group_id.dev_addr, &freq)) {
        // Kept for the find-device scans that FIND_GO_OPCHAN is about to request.
        m->scan_ctx.find_dev_chan = freq;
        change_state(m, P2P_CLIENT_FIND_GO_OPCHAN);
        return;
    }
    P2P_DPRINTF(m->vap, "%s: Unknown GO's op channel, do a full scan.\n", __func__);
    change_state(m, P2P_CLIENT_DO_FULLSCAN);
}

static int st_idle_event(void* ctx, uint16_t event, uint16_t, void* data)
{
    struct ieee80211_p2p_prot_client* m = of(ctx);
    // CONNECT_TO is accepted only here. A searching state passes it to common_event, which rejects
    // it, so a running search is not disturbed.
    if (event == P2P_CLIENT_EVENT_CONNECT_TO) {
        idle_connect_to(m);
        return 1;
    }
    return common_event(m, event, (const struct p2p_prot_client_event_data*)data);
}

/* The scan a searching state repeats. */
static void request_search_scan(struct ieee80211_p2p_prot_client* m, uint8_t state)
{
    // The full-scan state repeats the type its entry chose, partial or full. The other searching
    // states repeat the find-device scan.
    if (state == P2P_CLIENT_DO_FULLSCAN)
        request_scan(m, (int)m->search_scan_type);
    else
        request_scan(m, P2P_PROT_SCAN_TYPE_FIND_DEV);
}

// Decides what follows a finished scan. The step functions answer with a delay: 0 scans again now,
// a negative value gives up and falls back to the full scan, and a positive one is the wait in
// milliseconds. A delay of 200 starts NEXT_SCAN for 200 ms, and its expiry requests the scan.
static void search_scan_end(struct ieee80211_p2p_prot_client* m, uint8_t state, uint16_t event,
                            const struct p2p_prot_client_event_data* d)
{
    if (!scan_event_is_mine(m, event, d))
        return;
    // The owner had already matched and only the end of the cancelled scan was awaited, so no
    // further step is computed.
    if (m->wait_for_scan_end_before_ind) {
        P2P_DPRINTF(m->vap, "%s: do the delayed CONNECT_TO indication.\n", __func__);
        // Both flags are cleared before the state change. The exit handler would otherwise cancel
        // a scan that has ended and complete the request again.
        m->scan_ctx.scan_requested = 0;
        m->wait_for_scan_end_before_ind = 0;
        complete_connect_to(m, 0);
        change_state(m, P2P_CLIENT_IDLE);
        return;
    }
    if (!m->scan_ctx.scan_requested)
        P2P_DPRINTF(m->vap, "%s: Error: unexpected SCAN end.\n", __func__);
    // Cleared before the next step is chosen, because st_do_fullscan_entry starts a scan only when
    // none is marked as running.
    m->scan_ctx.scan_requested = 0;

    // A dequeued scan leaves this at 0, so it is requested again at once and scan_cnt does not
    // count it.
    int32_t delay = 0;
    if (event == P2P_CLIENT_EVENT_SCAN_DEQUEUE) {
        P2P_DPRINTF(m->vap, "%s: scan dequeue. Repeat scan request again.\n", __func__);
    } else if (state == P2P_CLIENT_FIND_GO_OPCHAN) {
        m->last_scan_end_ms = os_get_timestamp_ms();
        st_FIND_GO_OPCHAN_scan_next_step(m, &delay);
    } else {
        // GO_FOUND and DO_FULLSCAN share this step function and the counter, which each of them
        // sets to 0 on entry.
        m->scan_cnt++;
        st_GO_FOUND_scan_next_step(m, &delay);
    }
    if (delay == 0) {
        if (state == P2P_CLIENT_DO_FULLSCAN)
            P2P_DPRINTF(m->vap, "%s: Start Full Scan now. scan_cnt=%d.\n", __func__, m->scan_cnt);
        request_search_scan(m, state);
    } else if (delay < 0) {
        P2P_DPRINTF(m->vap, "%s: Give up and do a full scan.\n", __func__);
        change_state(m, P2P_CLIENT_DO_FULLSCAN);
    } else {
        P2P_DPRINTF(m->vap, "%s: scheduling next scan in %d msec.\n", __func__, delay);
        timer_start(m, P2P_CLIENT_TIMER_NEXT_SCAN, (uint32_t)delay);
    }
}

static void search_rx_mgmt(struct ieee80211_p2p_prot_client* m, uint8_t state,
                           const struct p2p_prot_client_event_data* d)
{
    // The match is already made and the scan's end is awaited; a further frame must not cancel or
    // complete a second time.
    if (m->wait_for_scan_end_before_ind)
        return;
    int matched = 0;
    if (proc_event_rx_mgmt(m, &d->u.rx_mgmt, &matched) != 0) {
        P2P_DPRINTF(m->vap, "%s: warning: ignore this RX_MGMT.\n", __func__);
        return;
    }
    if (matched) {
        // With a scan running the success is held back until its end arrives, so the OS layer does
        // not start joining while this scan still holds the radio.
        if (m->scan_ctx.scan_requested) {
            P2P_DPRINTF(m->vap, "%s: rx IE bits matched. Complete the CONNECT_TO.\n", __func__);
            P2P_DPRINTF(m->vap, "%s: Cancel scan and wait for SCAN_END before indication\n", __func__);
            m->wait_for_scan_end_before_ind = 1;
            cancel_scan(m);
            return;
        }
        // No scan is running, so the success goes out now, before the change to IDLE, whose entry
        // would fail an open request.
        complete_connect_to(m, 0);
        change_state(m, P2P_CLIENT_IDLE);
        return;
    }
    // The owner was heard but is not ready yet. When already in GO_FOUND nothing changes, so frame
    // after frame does not restart scan_cnt at 0.
    if (state != P2P_CLIENT_GO_FOUND)
        change_state(m, P2P_CLIENT_GO_FOUND);
}

// Common to the three searching states. The state is passed in because it decides which step
// function runs, which scan is repeated and whether a heard owner causes a state change. What is
// not handled here goes on to common_event, and its result is returned.
static int search_event(struct ieee80211_p2p_prot_client* m, uint8_t state, uint16_t event, void* data)
{
    const auto* d = (const struct p2p_prot_client_event_data*)data;
    switch (event) {
    case P2P_CLIENT_EVENT_SCAN_START:
        if (scan_event_is_mine(m, event, d) && !m->scan_ctx.scan_requested)
            P2P_DPRINTF(m->vap, "%s: Error: unexpected scan start.\n", __func__);
        return 1;
    case P2P_CLIENT_EVENT_SCAN_END:
    case P2P_CLIENT_EVENT_SCAN_DEQUEUE:
        search_scan_end(m, state, event, d);
        return 1;
    case P2P_CLIENT_EVENT_RX_MGMT:
        search_rx_mgmt(m, state, d);
        return 1;
    case P2P_CLIENT_EVENT_TMR_NEXT_SCAN:
        if (state == P2P_CLIENT_DO_FULLSCAN)
            P2P_DPRINTF(m->vap, "%s: Start Full Scan. scan_cnt=%d.\n", __func__, m->scan_cnt);
        else
            P2P_DPRINTF(m->vap, "%s: Start find device Scan.\n", __func__);
        request_search_scan(m, state);
        return 1;
    default:
        return common_event(m, event, d);
    }
}

/* A completion held back for a cancelled scan's end that a state change
   overtook. */
static void delayed_completion(struct ieee80211_p2p_prot_client* m)
{
    if (!m->wait_for_scan_end_before_ind)
        return;
    // The match was seen, so the request succeeds although the scan's end has not come. Clearing
    // this mark keeps the exit handlers, which test it afterwards, from cancelling the same scan
    // again.
    m->scan_ctx.scan_requested = 0;
    m->wait_for_scan_end_before_ind = 0;
    complete_connect_to(m, 0);
}

// Entered only from IDLE, so unlike the other two searching states it requests its scan without
// looking for one to carry on.
static void st_find_go_opchan_entry(void* ctx)
{
    struct ieee80211_p2p_prot_client* m = of(ctx);
    m->wait_for_scan_end_before_ind = 0;
    m->search_scan_type = P2P_PROT_SCAN_TYPE_FIND_DEV;
    request_scan(m, P2P_PROT_SCAN_TYPE_FIND_DEV);
}

static void st_find_go_opchan_exit(void* ctx)
{
    struct ieee80211_p2p_prot_client* m = of(ctx);
    timer_stop(m, P2P_CLIENT_TIMER_NEXT_SCAN);
    m->search_scan_type = 0;
    delayed_completion(m);
    // The next state decides what happens to a running scan. Back to IDLE it is cancelled; towards
    // another searching state it goes on, and the entry handler there sees the mark and starts no
    // second one.
    if (m->scan_ctx.scan_requested && ieee80211_sm_next_state(m->sm) == P2P_CLIENT_IDLE) {
        P2P_DPRINTF(m->vap, "%s: cancel scan since exiting this state and back to IDLE.\n", __func__);
        cancel_scan(m);
    } else if (m->scan_ctx.scan_requested) {
        P2P_DPRINTF(m->vap, "%s: active scan but let it continue.\n", __func__);
    }
}

static int st_find_go_opchan_event(void* ctx, uint16_t event, uint16_t, void* data)
{
    return search_event(of(ctx), P2P_CLIENT_FIND_GO_OPCHAN, event, data);
}

// Begins a fresh count of scans near the owner. A scan taken over from FIND_GO_OPCHAN is of the
// same find-device type, so its end simply becomes the first one counted.
static void st_go_found_entry(void* ctx)
{
    struct ieee80211_p2p_prot_client* m = of(ctx);
    m->wait_for_scan_end_before_ind = 0;
    m->scan_cnt = 0;
    m->search_scan_type = P2P_PROT_SCAN_TYPE_FIND_DEV;
    if (!m->scan_ctx.scan_requested)
        request_scan(m, P2P_PROT_SCAN_TYPE_FIND_DEV);
}

// Used by GO_FOUND and DO_FULLSCAN, which cancel whatever the next state is.
static void cancel_on_exit(struct ieee80211_p2p_prot_client* m)
{
    if (!m->scan_ctx.scan_requested)
        return;
    P2P_DPRINTF(m->vap, "%s: cancel scan since exiting this state.\n", __func__);
    cancel_scan(m);
}

static void st_go_found_exit(void* ctx)
{
    struct ieee80211_p2p_prot_client* m = of(ctx);
    m->search_scan_type = 0;
    // Has to run before cancel_on_exit. It clears the scan mark when a cancel is already under
    // way, and cancel_on_exit then has nothing to do.
    delayed_completion(m);
    timer_stop(m, P2P_CLIENT_TIMER_NEXT_SCAN);
    cancel_on_exit(m);
}

static int st_go_found_event(void* ctx, uint16_t event, uint16_t, void* data)
{
    return search_event(of(ctx), P2P_CLIENT_GO_FOUND, event, data);
}

static void st_do_fullscan_entry(void* ctx)
{
    struct ieee80211_p2p_prot_client* m = of(ctx);
    // Drops the owner channel known so far, since the search is now no longer tied to one
    // frequency.
    m->scan_ctx.find_dev_chan = 0;
    m->wait_for_scan_end_before_ind = 0;
    m->scan_cnt = 0;
    const uint32_t mode = m->ic->ic_p2p_priv_flags & IEEE80211_P2P_DISCOVERABLE_MASK;
    // In modes 1 and 2 the sweep is split into 2 partial scans, starting at index 0. In any other
    // mode it is one full scan.
    if (mode == 1 || mode == 2) {
        m->scan_ctx.partial_scan_index = 0;
        m->scan_ctx.partial_scan_num = 2;
        m->search_scan_type = P2P_PROT_SCAN_TYPE_PARTIAL;
    } else {
        m->search_scan_type = P2P_PROT_SCAN_TYPE_FULL;
    }
    // A scan still running is allowed to finish, and its end then leads to one of the type chosen
    // above.
    if (!m->scan_ctx.scan_requested)
        request_scan(m, (int)m->search_scan_type);
}

static void st_do_fullscan_exit(void* ctx)
{
    struct ieee80211_p2p_prot_client* m = of(ctx);
    timer_stop(m, P2P_CLIENT_TIMER_NEXT_SCAN);
    // Put back to 0, so a later sweep does not begin in the middle.
    m->scan_ctx.partial_scan_index = 0;
    m->search_scan_type = 0;
    delayed_completion(m);
    cancel_on_exit(m);
}

static int st_do_fullscan_event(void* ctx, uint16_t event, uint16_t, void* data)
{
    return search_event(of(ctx), P2P_CLIENT_DO_FULLSCAN, event, data);
}

// Both state relations are NONE, so the machine is a flat set of states with no nesting.
#define CLIENT_STATE(id, name, entry, exit, event) \
    {(id), IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, name, entry, exit, event}

// OFF and IDLE need no exit handler because neither starts a scan or the NEXT_SCAN timer. The
// CONNECT_EXPIRE timer started in IDLE is meant to outlive that state.
static const struct ieee80211_sm_state_desc kStates[P2P_CLIENT_NUM_STATES] = {
    CLIENT_STATE(P2P_CLIENT_OFF, "P2P_CLIENT_OFF", nullptr, nullptr, st_off_event),
    CLIENT_STATE(P2P_CLIENT_IDLE, "P2P_CLIENT_IDLE", st_idle_entry, nullptr, st_idle_event),
    CLIENT_STATE(P2P_CLIENT_FIND_GO_OPCHAN, "P2P_CLIENT_FIND_GO_OPCHAN", st_find_go_opchan_entry,
                 st_find_go_opchan_exit, st_find_go_opchan_event),
    CLIENT_STATE(P2P_CLIENT_GO_FOUND, "P2P_CLIENT_GO_FOUND", st_go_found_entry, st_go_found_exit,
                 st_go_found_event),
    CLIENT_STATE(P2P_CLIENT_DO_FULLSCAN, "P2P_CLIENT_DO_FULLSCAN", st_do_fullscan_entry, st_do_fullscan_exit,
                 st_do_fullscan_event),
};

/* ---- the association-request element ---- */

uint32_t wlan_p2p_prot_client_update_assoc_req_ie(struct ieee80211_p2p_prot_client* m)
{
    // Held from building to installing, because the work area and the installed element are two
    // halves of one buffer and a second caller would overwrite both.
    kdl_os_spin_lock(&m->lock);
    uint8_t* scratch = m->assoc_req_ie + ASSOC_IE_SCRATCH;
    struct p2p_buf buf;
    p2p_buf_init(&buf, scratch, P2P_CLIENT_ASSOC_IE_BUF - ASSOC_IE_SCRATCH);
    // Remembers where the length byte sits; its value is known only once the attributes have been
    // added.
    uint8_t* len_byte = p2p_buf_add_ie_hdr(&buf);
    p2p_buf_add_capability(&buf, m->info.dev_capab, 0);
    const struct p2p_prot_client_devinfo* d = &m->info;
    p2p_buf_add_device_info(&buf, d->p2p_dev_addr, d->device_name, d->device_name_len, d->config_methods,
                            d->pri_dev_type, d->num_sec_dev_types, d->sec_dev_types);
    /* One P2P element: a peer reads the attributes of the first one only
       when nothing says more follow. */
    if (!len_byte || !p2p_buf_ok(&buf) || buf.cursor - len_byte - 1 > P2P_IE_MAX_LEN) {
        // Only the upper half has been written so far, so the installed element and its stored
        // length still belong together.
        os_spin_unlock(&m->lock);
        P2P_DPRINTF(m->vap, "%s: Error: the P2P element does not fit one element\n", __func__);
        return P2P_CLIENT_INVALID_PARAM;
    }
    p2p_buf_update_ie_len(&buf, len_byte, nullptr);
    const uint32_t len = p2p_buf_len(&buf);
    // The element is complete and its length byte filled in, so now it may replace the installed
    // one in the lower half.
    memmove(m->assoc_req_ie, scratch, len);
    m->assoc_req_ie_len = len;
    if (wlan_mlme_app_ie_set(m->app_ie, 3, m->assoc_req_ie, len) != 0)
        P2P_DPRINTF(m->vap, "%s wlan_mlme_app_ie_set failed \n", __func__);
    os_spin_unlock(&m->lock);
    return 0;
}

/* Installs the element of the changed information, or puts the old
   information back when it does not fit. */
static int rebuild_or_restore(struct ieee80211_p2p_prot_client* m, const struct p2p_prot_client_devinfo* old)
{
    const uint32_t rc = wlan_p2p_prot_client_update_assoc_req_ie(m);
    // The saved copy includes the pointer to the secondary device types, so the old array must not
    // be freed before the rebuild has succeeded.
    if (rc != 0)
        m->info = *old;
    return (int)rc;
}

/* ---- the OS layer's operations ---- */

static struct ieee80211_p2p_prot_client* attached(struct ieee80211_p2p_client* client, const char* func)
{
    // A missing client is turned away silently, a missing module with a message in the caller's
    // name. Both give null, which each caller translates into its own result.
    if (!client)
        return nullptr;
    if (!client->prot_client)
        P2P_DPRINTF(client->vap, "%s: Error, protocol module not attached.\n", func);
    return client->prot_client;
}

// Builds the module in steps and publishes it in the client last. Each step that fails undoes the
// scan registrations made before it, while the common exit frees the element store, the machine
// and the module.
int wlan_p2p_prot_client_attach(struct ieee80211_p2p_client* client, p2p_prot_client_complete_fn complete,
                                void* context)
{
    if (client->prot_client) {
        P2P_DPRINTF(client->vap, "%s: Error, already attached. handle=%p\n", __func__, (void*)client->prot_client);
        return (int)STATUS_INVALID_PARAMETER;
    }
    wlan_dev_t ic = client->ic;
    auto* m = (struct ieee80211_p2p_prot_client*)OS_MALLOC(ieee80211_ic_mem(ic),
                                                           sizeof(struct ieee80211_p2p_prot_client), nullptr);
    if (!m) {
        P2P_DPRINTF(client->vap, "%s: unable to alloc memory. size=%d\n", __func__,
                    (int)sizeof(struct ieee80211_p2p_prot_client));
        return (int)STATUS_INSUFFICIENT_RESOURCES;
    }
    // The failure exit tells what was created by testing for null, so the memory must start out as
    // zeros.
    memset(m, 0, sizeof(*m));
    // These have to be set before the machine is created, as its print callback reads the vap
    // through the module.
    m->vap = client->vap;
    m->ic = ic;
    m->client = client;
    kdl_os_spin_lock_init(&m->lock);
    int status = 0;
    m->sm = ieee80211_sm_create(ic->ic_osdev, "P2PPROTCLIENT", m, P2P_CLIENT_IDLE, kStates, P2P_CLIENT_NUM_STATES,
                                P2P_CLIENT_EVENT_QUEUE_DEPTH, P2P_CLIENT_EVENT_DATA_LEN, P2P_CLIENT_SM_DELIVERY, 0,
                                p2p_prot_client_sm_print, kEventNames, P2P_CLIENT_NUM_EVENTS);
    if (!m->sm) {
        P2P_DPRINTF(m->vap, "%s : ieee80211_sm_create failed for p2p protocol client state machine.\n", __func__);
        status = (int)STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    m->app_ie = wlan_mlme_app_ie_create(m->vap);
    if (!m->app_ie) {
        status = (int)STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    // Comes after the machine exists, since a scan event posts straight into it.
    status = wlan_scan_register_event_handler(m->vap, scan_evhandler, m);
    if (status != 0) {
        P2P_DPRINTF(m->vap, "%s: wlan_scan_register_event_handler() failed handler=%p,%p status=%08X\n",
                    __func__, (void*)scan_evhandler, (void*)m, status);
        goto fail;
    }
    if (wlan_scan_get_requestor_id(m->vap, "P2P_PROT_CLIENT", &m->scan_requestor) != 0) {
        // The failure exit knows nothing of this registration, so it is undone here; left in
        // place, it would call back into freed memory.
        wlan_scan_unregister_event_handler(m->vap, scan_evhandler, m);
        status = (int)STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    if (timers_init(m) != 0) {
        // Undone in the reverse order of registering, the requestor id first and then the handler.
        wlan_scan_clear_requestor_id(m->vap, m->scan_requestor);
        wlan_scan_unregister_event_handler(m->vap, scan_evhandler, m);
        status = (int)STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    ieee80211_get_country_code(ic, (char*)m->country);
    P2P_DPRINTF(m->vap, "%s: got country code: 0x%x 0x%x 0x%x but 3rd octet changed to 0x04\n", __func__,
                m->country[0], m->country[1], m->country[2]);
    // Marks class numbers as taken from the global table and not from a country's own. It is set
    // before the channel list is made, so that the list is built with the value the module keeps.
    m->country[2] = P2P_COUNTRY_GLOBAL;
    p2p_prot_client_get_chan_list(m);
    m->scan_ctx.vap = m->vap;
    m->scan_ctx.scan_requestor = m->scan_requestor;
    m->scan_ctx.partial_scan_num = 0;
    m->scan_ctx.partial_scan_index = 0;
    // All ones instead of the zero left by the memset, so that a low id does not look cancelled
    // before anything has been.
    m->scan_ctx.cancel_scan_id = (uint32_t)-1;
    m->scan_ctx.cancel_set_chan_id = (uint32_t)-1;
    m->complete_cb = complete;
    m->complete_ctx = context;
    // Comes last: until now attached() finds no module, so no request of the OS layer can reach a
    // half-built one.
    client->prot_client = m;
    return 0;

// Reached only with the scan handler not registered or already removed, and with no timers left.
// Freeing the module is therefore the final step.
fail:
    if (m->app_ie)
        wlan_mlme_app_ie_delete(m->app_ie);
    if (m->sm)
        ieee80211_sm_free(m->sm);
    OS_FREE(ieee80211_ic_mem(ic), m);
    return status;
}

// Takes down the sources of events first, the timers and the scan handler, because their callbacks
// post into the machine that is freed further down.
void wlan_p2p_prot_client_detach(struct ieee80211_p2p_client* client)
{
    struct ieee80211_p2p_prot_client* m = client ? client->prot_client : nullptr;
    if (!m) {
        if (client)
            P2P_DPRINTF(client->vap, "%s: Error, not attached. Nothing to do\n", __func__);
        return;
    }
    timers_free(m);
    wlan_scan_clear_requestor_id(m->vap, m->scan_requestor);
    wlan_scan_unregister_event_handler(m->vap, scan_evhandler, m);
    // The array was taken over from the OS layer by set_secondary_types, so the module has to free
    // it.
    if (m->info.sec_dev_types)
        OS_FREE(mem_of(m), m->info.sec_dev_types);
    m->info.sec_dev_types = nullptr;
    unregister_client_handler(m);
    // OFF's handler ignores whatever is delivered to it, so the machine does no more work before
    // it is freed.
    ieee80211_sm_force_state(m->sm, P2P_CLIENT_OFF, nullptr);
    ieee80211_sm_free(m->sm);
    wlan_mlme_app_ie_delete(m->app_ie);
    // Cleared before the module is freed, so a later operation is answered as not attached.
    client->prot_client = nullptr;
    OS_FREE(mem_of(m), m);
}

int wlan_p2p_prot_client_connect_to(struct ieee80211_p2p_client* client)
{
    struct ieee80211_p2p_prot_client* m = attached(client, __func__);
    if (!m)
        return (int)STATUS_INVALID_PARAMETER;
    // A return of 0 means only that the request was posted; the outcome comes through the
    // completion callback. The join parameters and group id pass through the same machine, so they
    // should be set before this call.
    post(m, P2P_CLIENT_EVENT_CONNECT_TO, nullptr, 0);
    return 0;
}

uint32_t wlan_p2p_prot_client_reset(struct ieee80211_p2p_client* client)
{
    struct ieee80211_p2p_prot_client* m = attached(client, __func__);
    if (!m)
        return (uint32_t)STATUS_INVALID_PARAMETER;
    // Cleared before posting. The other way round, the machine could finish the reset first and
    // this write would wipe out its mark, leaving the caller polling without end.
    InterlockedExchange(&m->reset_complete, 0);
    post(m, P2P_CLIENT_EVENT_RESET, nullptr, 0);
    return P2P_CLIENT_PENDING;
}

// Answers 0 when the reset is done and P2P_CLIENT_PENDING while it is not. Without an attached
// module it also answers 0, so a poller does not wait for something that cannot happen.
uint32_t wlan_p2p_prot_client_is_reset_complete(struct ieee80211_p2p_client* client)
{
    struct ieee80211_p2p_prot_client* m = attached(client, __func__);
    if (!m)
        return 0;
    // Exchanging 0 for 0 leaves the value as it is; this is just an atomic read.
    return InterlockedCompareExchange(&m->reset_complete, 0, 0) ? 0 : P2P_CLIENT_PENDING;
}

int wlan_p2p_prot_client_set_param(struct ieee80211_p2p_client* client, uint32_t id, uint32_t value)
{
    struct ieee80211_p2p_prot_client* m = attached(client, __func__);
    if (!m)
        return (int)P2P_CLIENT_INVALID_PARAM;
    // A copy of all the information, so that one change that makes the element too long can be
    // taken back whole.
    const struct p2p_prot_client_devinfo old = m->info;
    switch (id) {
    case WLAN_P2P_CLIENT_CONFIG_METHODS:
        // Only the low 16 bits are kept, so 0x12345 is stored as 0x2345. The two capabilities
        // below keep the low 8.
        m->info.config_methods = (uint16_t)value;
        return rebuild_or_restore(m, &old);
    case WLAN_P2P_CLIENT_DEVICE_CAPABILITY:
        m->info.dev_capab = (uint8_t)value;
        return rebuild_or_restore(m, &old);
    case WLAN_P2P_CLIENT_GROUP_CAPABILITY:
        // Stored without a rebuild, because the element is built with a fixed 0 in place of the
        // group capability.
        m->info.group_capab = (uint8_t)value;
        return 0;
    default:
        return (int)P2P_CLIENT_INVALID_PARAM;
    }
}

// Ownership of buf follows the result: on 0 the module has it, on an error the caller keeps it.
// The module frees it through the radio's memory handle, so it must have been allocated from
// there.
static int set_secondary_types(struct ieee80211_p2p_prot_client* m, const struct p2p_prot_client_devinfo* old,
                               uint8_t* buf, uint32_t len)
{
    // Only whole types count. At 8 bytes a type, a length of 20 gives 2, and the last 4 bytes are
    // ignored. A null buffer gives 0 and clears the list.
    const uint32_t count = buf ? len / WPS_DEV_TYPE_LEN : 0;
    // The count is stored in one byte, where 256 would turn into 0.
    if (count > 0xFF)
        return (int)P2P_CLIENT_INVALID_PARAM;
    m->info.sec_dev_types = count ? buf : nullptr;
    m->info.num_sec_dev_types = (uint8_t)count;
    const int rc = rebuild_or_restore(m, old);
    if (rc != 0)
        return rc;   /* the caller still owns buf */
    // The old array is freed only now that the new element is in place; after a failed rebuild it
    // is in use again.
    if (old->sec_dev_types)
        OS_FREE(mem_of(m), old->sec_dev_types);
    if (buf && !count)
        OS_FREE(mem_of(m), buf);   /* taken over, though it holds no whole type */
    return 0;
}

// Device information is changed at once and undone if the element no longer fits. Join parameters
// and the group id belong to the state machine, so they are posted as events, and a return of 0
// means queued, not applied.
int wlan_p2p_prot_client_set_param_array(struct ieee80211_p2p_client* client, uint32_t id, uint8_t* buf, uint32_t len)
{
    struct ieee80211_p2p_prot_client* m = attached(client, __func__);
    if (!m)
        return (int)P2P_CLIENT_INVALID_PARAM;
    const struct p2p_prot_client_devinfo old = m->info;
    switch (id) {
    case WLAN_P2P_CLIENT_PRIMARY_DEVICE_TYPE:
        // A longer buffer is accepted and only its first bytes are used; a shorter one would be
        // read past its end.
        if (!buf || len < sizeof(m->info.pri_dev_type))
            return (int)P2P_CLIENT_INVALID_PARAM;
        memcpy(m->info.pri_dev_type, buf, sizeof(m->info.pri_dev_type));
        return rebuild_or_restore(m, &old);
    case WLAN_P2P_CLIENT_SECONDARY_DEVICE_TYPES:
        return set_secondary_types(m, &old, buf, len);
    case WLAN_P2P_CLIENT_DEVICE_NAME:
        if (!buf) {
            m->info.device_name_len = 0;
            return 0;
        }
        // Checked before the copy, so a name that is too long leaves the stored one untouched.
        if (len > P2P_CLIENT_NAME_MAX)
            return (int)P2P_CLIENT_INVALID_PARAM;
        p2p_copy_string(m->info.device_name, buf, len);
        m->info.device_name_len = (uint16_t)len;
        return rebuild_or_restore(m, &old);
    case WLAN_P2P_CLIENT_DEVICE_ADDRESS:
        if (!buf || len < IEEE80211_ADDR_LEN)
            return (int)P2P_CLIENT_INVALID_PARAM;
        memcpy(m->info.p2p_dev_addr, buf, IEEE80211_ADDR_LEN);
        return rebuild_or_restore(m, &old);
    case WLAN_P2P_CLIENT_JOIN_PARAM: {
        // The buffer is taken over as a whole structure, so its length has to match exactly, not
        // just suffice.
        if (!buf || len != sizeof(struct p2p_client_join_param)) {
            P2P_DPRINTF(m->vap, "%s: Error, Set JOIN_PARAM, len=%d incorrect. expected=%d\n", __func__, len,
                        (int)sizeof(struct p2p_client_join_param));
            return (int)P2P_CLIENT_INVALID_PARAM;
        }
        struct p2p_client_join_param jp;
        memcpy(&jp, buf, sizeof(jp));
        P2P_DPRINTF(m->vap, "%s: grpform=%d, sel_reg=%d\n", __func__, jp.in_group_formation, jp.wait_for_wps_ready);
        post(m, P2P_CLIENT_EVENT_UPDATE_JOIN_PARAM, &jp, sizeof(jp));
        return 0;
    }
    case WLAN_P2P_CLIENT_GROUP_ID:
        if (!buf || len != sizeof(struct p2p_client_group_id)) {
            P2P_DPRINTF(m->vap, "%s: Error, Set Group ID, len=%d incorrect. expected=%d\n", __func__, len,
                        (int)sizeof(struct p2p_client_group_id));
            return (int)P2P_CLIENT_INVALID_PARAM;
        }
        // The length was just checked against the structure's size, so the payload fits the event
        // and post does not leave it out.
        post(m, P2P_CLIENT_EVENT_UPDATE_GROUP_ID, buf, len);
        return 0;
    default:
        return (int)P2P_CLIENT_INVALID_PARAM;
    }
}
