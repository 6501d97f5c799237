// The "P2PPROTDISC" machine: seven top-level states that serialise the
// protocol's use of channel time (discoverable listen, discovery scans,
// mini-finds, remain-on-channel transmits), its eight one-shot timers, and
// the handlers it shares between states. Every state routine runs in the
// machine's deferred delivery, one event at a time.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

// Runs the protocol's discovery machine: requests, scanner reports, received frames and timer
// expiries arrive as queued events, and the handler of the current state decides what happens to
// the channel next. Handlers do not switch state themselves; they write a next state that finish
// applies once the event is done, after which exit and entry routines cancel, wait for or request
// channel time. Scan and set-channel requests are matched by id through the shared scan_ctx, so
// that late reports of cancelled requests are told apart from current ones. A pending or running
// discovery hangs on curr_disc_scan_info, and frames still in progress are counted in
// num_outstanding_tx; between them they settle most returns to IDLE.
#define P2P_DPRINTF(vap, ...)                                        \
    do {                                                             \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P)) \
            ieee80211_vap_print((vap), __VA_ARGS__);                 \
    } while (0)



// Indexed by event number, so the order must follow the event enumeration. A name left out would
// shift the ones behind it and leave a null pointer at the end.
const char* const p2p_disc_event_names[P2P_DISC_NUM_EVENTS] = {
    "NULL",           "START",           "RESET",           "SHUTDOWN",         "TX_GO_NEG_REQ",
    "TX_GO_NEG_RESP", "TX_GO_NEG_CONF",  "TX_INVITE_REQ",   "TX_INVITE_RESP",   "TX_PROV_DISC_REQ",
    "TX_PROV_DISC_RESP", "RX_GO_NEG_REQ", "RX_GO_NEG_RESP", "RX_GO_NEG_CONF",   "RX_INVITE_REQ",
    "RX_INVITE_RESP", "RX_PROV_DISC_REQ", "RX_PROV_DISC_RESP", "START_GO",      "START_CLIENT",
    "SCAN_START",     "SCAN_END",        "SCAN_DEQUEUE",    "ON_CHAN_START",    "ON_CHAN_END",
    "TX_COMPLETE",    "RX_MGMT",         "SCAN_INIT",       "DISC_SCAN_REQ",    "LISTEN_ST_DISC_REQ",
    "START_PEND_DISCSCAN", "APP_IE_UPDATE", "DISC_SCAN_STOP", "TMR_DISC_LISTEN", "TMR_SET_CHAN_SWITCH",
    "TMR_TX_RETRY",   "TMR_RETRY_SET_CHAN", "TMR_RETRY_SET_SCAN", "TMR_DISC_SCAN_EXPIRE", "TMR_TX_REQ_EXPIRE",
    "TMR_DISC_NEXT_CYCLE_START",
};

// Indexed by timer id, in the same order as the TMR_ events at the end of the event list.
static const char* const kTimerNames[P2P_DISC_NUM_TIMERS] = {
    "DISC_LISTEN", "SET_CHAN_SWITCH", "TX_RETRY", "RETRY_SET_CHAN",
    "RETRY_SET_SCAN", "DISC_SCAN_EXPIRE", "TX_REQ_EXPIRE", "DISC_NEXT_CYCLE_START",
};

const char* p2p_disc_event_name(uint32_t event)
{
    return event < P2P_DISC_NUM_EVENTS ? p2p_disc_event_names[event] : "UNKNOWN";
}

const char* timer_name_by_id(uint32_t id) { return id < P2P_DISC_NUM_TIMERS ? kTimerNames[id] : "UNKNOWN"; }

void p2p_prot_disc_sm_print(void* ctx, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ieee80211_vap_vprint_on(((struct ieee80211_p2p_prot*)ctx)->vap, IEEE80211_MSG_P2P, fmt, ap);
    va_end(ap);
}

// A range test: it holds only while the transmit events stay adjacent in the enumeration, from
// TX_GO_NEG_REQ to TX_PROV_DISC_RESP.
static int is_tx_event(uint16_t event)
{
    return event >= P2P_DISC_EVENT_TX_GO_NEG_REQ && event <= P2P_DISC_EVENT_TX_PROV_DISC_RESP;
}

int p2p_disc_post(struct ieee80211_p2p_prot* prot, uint16_t event, const struct p2p_disc_event_data* data)
{
    if (!data)
        return ieee80211_sm_post_event(prot->disc_sm, event, 0, nullptr);
    // The caller's record is const, so the event number is stamped into a local copy. That copy
    // lives on this stack while delivery is deferred, so the queue has to take its own copy before
    // the post returns.
    struct p2p_disc_event_data rec;
    memcpy(&rec, data, sizeof(rec));
    rec.event = event;
    rec.reserved = 0;
    return ieee80211_sm_post_event(prot->disc_sm, event, sizeof(rec), &rec);
}

/* The queue's drain at deletion: an event that is never delivered releases
   what it carried (transmit requests, discovery records and element
   buffers all come from the radio's allocator). */
void p2p_disc_drop_event(void* sm, uint16_t event, uint16_t len, void* data)
{
    auto* prot = (struct ieee80211_p2p_prot*)((ieee80211_sm*)sm)->ctx;
    // A record that is missing or too short cannot be read, so nothing is released for it.
    if (!data || len < sizeof(struct p2p_disc_event_data))
        return;
    auto* d = (struct p2p_disc_event_data*)data;
    kdl_mem_handle* mem = ieee80211_ic_mem(prot->ic);
    // The event number decides which member of u holds the pointer, so it is tested before that
    // member is looked at. A new event that carries allocated memory needs a branch here, or its
    // memory is lost when the queue is drained.
    if (is_tx_event(event) && d->u.tx_info) {
        OS_FREE(mem, d->u.tx_info);
    } else if (event == P2P_DISC_EVENT_TX_COMPLETE && d->u.tx_complete.tx_info) {
        OS_FREE(mem, d->u.tx_complete.tx_info);
    } else if (event == P2P_DISC_EVENT_DISC_SCAN_REQ && d->u.disc_scan) {
        // The mini-find's transmit request is reachable only through the discovery record, so it
        // has to go first.
        if (d->u.disc_scan->minifind_tx_info)
            OS_FREE(mem, d->u.disc_scan->minifind_tx_info);
        OS_FREE(mem, d->u.disc_scan);
    } else if (event == P2P_DISC_EVENT_APP_IE_UPDATE && d->u.app_ie.ie) {
        OS_FREE(mem, d->u.app_ie.ie);
    }
}

/* ---- timers ---- */

static void p2p_disc_timer_cb(PVOID, PVOID context, PVOID, PVOID)
{
    // The callback does no work of its own; it posts the timer's event so that the work happens in
    // the machine's deferred delivery, in turn with the other events. The event has no data, which
    // is why needs_record must not list the timer events.
    auto* t = (struct p2p_disc_timer*)context;
    p2p_disc_post(t->prot, (uint16_t)t->event, nullptr);
}

int p2p_disc_timers_init(struct ieee80211_p2p_prot* prot)
{
    for (uint32_t i = 0; i < P2P_DISC_NUM_TIMERS; i++) {
        struct p2p_disc_timer* t = &prot->timers[i];
        t->prot = prot;
        t->id = i;
        // Timer ids and TMR_ events run in parallel, so the event is the id plus the first one: id
        // 0 posts TMR_DISC_LISTEN, id 2 TMR_TX_RETRY. Reordering one list without the other would
        // send expiries to the wrong handler.
        t->event = P2P_DISC_EVENT_TMR_DISC_LISTEN + i;
        t->os_timer = nullptr;
        if (MpTimerCreateCtx(prot->ic->ic_osdev, &t->os_timer, p2p_disc_timer_cb, t) != NDIS_STATUS_SUCCESS) {
            P2P_DPRINTF(prot->vap, "%s: Error: cannot create timer %s\n", __func__, kTimerNames[i]);
            // The cleanup walks the whole array, so entries this loop has not reached yet must
            // already hold a null os_timer.
            p2p_disc_timers_free(prot);
            return (int)STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return 0;
}

void p2p_disc_timer_start(struct ieee80211_p2p_prot* prot, uint32_t id, uint32_t ms)
{
    // An unknown id or a timer that was never created is ignored without an error, so callers need
    // no check of their own.
    if (id < P2P_DISC_NUM_TIMERS && prot->timers[id].os_timer)
        MpTimerSet(&prot->timers[id].os_timer, ms);
}

// Cancels the timer only. An expiry that the callback has already posted stays in the queue, so a
// state can still receive the event of a timer that was stopped; several handlers log such events
// as unexpected.
void p2p_disc_timer_stop(struct ieee80211_p2p_prot* prot, uint32_t id)
{
    if (id < P2P_DISC_NUM_TIMERS && prot->timers[id].os_timer)
        MpTimerCancel(&prot->timers[id].os_timer);
}

void p2p_disc_timers_stop_all(struct ieee80211_p2p_prot* prot)
{
    for (uint32_t i = 0; i < P2P_DISC_NUM_TIMERS; i++)
        p2p_disc_timer_stop(prot, i);
}

void p2p_disc_timers_free(struct ieee80211_p2p_prot* prot)
{
    for (uint32_t i = 0; i < P2P_DISC_NUM_TIMERS; i++)
        if (prot->timers[i].os_timer)
            MpTimerFree(&prot->timers[i].os_timer);
}

/* ---- small operations ---- */

int have_pended_disc_scan_req(const struct ieee80211_p2p_prot* prot) { return prot->curr_disc_scan_info != nullptr; }

// request_id keeps its value after a scan has ended or been cancelled, so a match does not prove
// that the scan is still outstanding; scan_requested tells that.
int event_scan_id_is_mine(const struct ieee80211_p2p_prot* prot, uint32_t scan_id)
{
    return scan_id == prot->scan_ctx.request_id;
}

// Answers 1 once per cancelled request, since the match clears the marker. A different id leaves
// the marker set and the wait goes on.
int event_on_chan_end_is_from_cancel_scan(struct ieee80211_p2p_prot* prot, uint32_t req_id)
{
    struct p2p_prot_scan_ctx* ctx = &prot->scan_ctx;
    if (ctx->cancel_set_chan_pending && req_id == ctx->cancel_set_chan_id) {
        ctx->cancel_set_chan_pending = 0;
        return 1;
    }
    return 0;
}

// True while the end of a cancelled scan or of a cancelled set-channel request is still awaited.
// The entry routines of PRE_LISTEN, PRE_ONCHAN and DISCSCAN test it before they ask for the
// channel again.
int p2p_prot_have_pending_cancel_scan(const struct ieee80211_p2p_prot* prot)
{
    return prot->scan_ctx.cancel_set_chan_pending || prot->scan_ctx.cancel_scan_requested;
}

void p2p_discoverability_listen_stop(struct ieee80211_p2p_prot* prot)
{
    // The flag makes repeated calls harmless: the second one logs and returns without cancelling a
    // channel request that may by then serve something else.
    if (!prot->is_discoverable) {
        P2P_DPRINTF(prot->vap, "%s: call. listening already stopped.\n", __func__);
        return;
    }
    P2P_DPRINTF(prot->vap, "%s: call. Stop listening.\n", __func__);
    prot->is_discoverable = 0;
    // Both timers lead to a new use of the listen channel, one by starting a listen period and the
    // other by repeating a request, so they are stopped before the current request is cancelled.
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_LISTEN);
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_RETRY_SET_CHAN);
    p2p_prot_cancel_set_channel(prot);
}

void proc_event_reset(struct ieee80211_p2p_prot* prot)
{
    struct p2p_prot_scan_ctx* ctx = &prot->scan_ctx;
    // Timers go first, so that none expires into the teardown below.
    p2p_disc_timers_stop_all(prot);
    if (prot->curr_disc_scan_info)
        p2p_disc_scan_abort(prot);
    ieee80211_p2p_prot_cancel_scan(ctx);
    // The cancel above has just marked its scan as awaiting its end. Reset wipes that marker, so
    // the next state does not spend its retry waits on it; the late end is then no longer
    // recognised as that of a cancelled scan. The set-channel fields below are treated the same
    // way.
    ctx->cancel_scan_requested = 0;
    ctx->cancel_scan_id = (uint32_t)-1;
    ctx->scan_requested = 0;
    p2p_prot_cancel_set_channel(prot);
    ctx->set_chan_requested = 0;
    ctx->cancel_set_chan_pending = 0;
    ctx->cancel_set_chan_id = (uint32_t)-1;
    complete_outstanding_tx_req(prot);
    if (prot->is_discoverable)
        p2p_discoverability_listen_stop(prot);
}

void proc_event_shutdown(struct ieee80211_p2p_prot* prot)
{
    proc_event_reset(prot);
    // The second stop covers a timer that one of the reset steps may have armed. The SHUTDOWN
    // cases that call this do not choose a next state.
    p2p_disc_timers_stop_all(prot);
}

void proc_event_disc_scan_stop(struct ieee80211_p2p_prot* prot)
{
    struct p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    // A mini-find belongs to a transmit request and not to whoever asked for the discovery to
    // stop, so it is left alone here.
    if (!info || info->minifind) {
        P2P_DPRINTF(prot->vap, "%s: No outstanding disc scan to stop. prot_handle->curr_disc_scan_info=%p\n",
                    __func__, (void*)info);
        if (info)
            P2P_DPRINTF(prot->vap, "%s: current disc scan is for minifind\n", __func__);
        return;
    }
    P2P_DPRINTF(prot->vap, "%s: Stopping existing discovery scan.\n", __func__);
    p2p_disc_scan_abort(prot);
}

void p2p_prot_start_disc_scan(struct ieee80211_p2p_prot* prot, uint8_t* next_state)
{
    if (prot->curr_disc_scan_info)
        prot->curr_disc_scan_info->scan_step = 0;
    // This flag separates a discovery that runs from one that merely waits in curr_disc_scan_info.
    // The exit of DISCSCAN relies on it when it decides what to abort.
    prot->disc_scan_active = 1;
    *next_state = P2P_DISC_DISCSCAN;
}

void st_listen_n_onchan_proc_on_chan_end(struct ieee80211_p2p_prot* prot, uint8_t* next_state)
{
    // With no frame in progress the channel time is over, and a waiting discovery takes precedence
    // over going idle. With a frame in progress the two branches below alternate: mode 4 becomes 2
    // and leads to PRE_ONCHAN, and the next end finds 2, sets 4 and leads to PRE_LISTEN. The frame
    // thus gets turns on its destination channel and on the listen channel until it completes or
    // expires.
    if (prot->num_outstanding_tx < 1) {
        if (have_pended_disc_scan_req(prot)) {
            if (!prot->disc_scan_active)
                p2p_prot_start_disc_scan(prot, next_state);
            *next_state = P2P_DISC_DISCSCAN;
        } else {
            *next_state = P2P_DISC_IDLE;
        }
    } else if (prot->tx_retry_mode == 4) {
        prot->tx_retry_mode = 2;
        *next_state = P2P_DISC_PRE_ONCHAN;
    } else {
        prot->tx_retry_mode = 4;
        *next_state = P2P_DISC_PRE_LISTEN;
    }
}

/* ---- shared handlers ---- */

static int needs_record(uint16_t event)
{
    // Two of the tests are ranges over the event enumeration, so an event inserted between their
    // bounds is required to carry a record as well. Events outside the list may arrive without
    // data, as the timer events do.
    return (event >= P2P_DISC_EVENT_TX_GO_NEG_REQ && event <= P2P_DISC_EVENT_TX_PROV_DISC_RESP) ||
           (event >= P2P_DISC_EVENT_SCAN_START && event <= P2P_DISC_EVENT_RX_MGMT) ||
           event == P2P_DISC_EVENT_DISC_SCAN_REQ || event == P2P_DISC_EVENT_APP_IE_UPDATE;
}

/* The record of an event, or null (logged) when it should carry one and
   does not. */
static struct p2p_disc_event_data* record_of(struct ieee80211_p2p_prot* prot, uint16_t event, uint16_t len,
                                             void* data, int* bad)
{
    *bad = 0;
    // An event that needs no record still gets one passed on when it is long enough, and null
    // otherwise. A case for such an event must not dereference d without a check.
    if (!needs_record(event))
        return (struct p2p_disc_event_data*)(len >= sizeof(struct p2p_disc_event_data) ? data : nullptr);
    if (!data || len < sizeof(struct p2p_disc_event_data)) {
        P2P_DPRINTF(prot->vap, "%s: Error: event %s without its data (len=%d)\n", __func__, p2p_disc_event_name(event),
                    len);
        *bad = 1;
        return nullptr;
    }
    return (struct p2p_disc_event_data*)data;
}

static void scan_mark(struct ieee80211_p2p_prot* prot, const struct p2p_disc_event_data* d)
{
    // Called for its side effect: it clears the marker when the end belongs to the cancelled scan,
    // which lets a state waiting in its retry loop proceed. The result is not needed.
    event_scan_end_from_cancel_scan(&prot->scan_ctx, d->u.scan.scan_id);
}

static int on_chan_record(struct ieee80211_p2p_prot* prot, const struct p2p_disc_event_data* d)
{
    const struct p2p_disc_dev_event* ev = p2p_disc_dev_event_of(d);
    struct p2p_prot_scan_ctx* ctx = &prot->scan_ctx;
    // Ids grow with each set-channel request, so a start that belongs to an older one differs here
    // and leaves the bookkeeping untouched.
    if (ev->req_id != ctx->set_chan_req_id)
        return 0;
    ctx->on_chan_freq = (uint16_t)ev->freq;
    ctx->set_chan_started = 1;
    ctx->on_chan_start_ms = os_get_timestamp_ms();
    return 1;
}

/* ON_CHAN_END: the chan-end mark, then 1 when the end is of the own
   outstanding request (whose bookkeeping is cleared). */
static int on_chan_end_is_mine(struct ieee80211_p2p_prot* prot, const struct p2p_disc_event_data* d)
{
    const struct p2p_disc_dev_event* ev = p2p_disc_dev_event_of(d);
    // The cancelled id must be tested first. Cancelling does not advance set_chan_req_id, so after
    // request 8 is cancelled both ids can be 8, and the test below would take the end of the
    // cancelled request for a normal one.
    if (event_on_chan_end_is_from_cancel_scan(prot, ev->req_id)) {
        P2P_DPRINTF(prot->vap, "%s: end of cancelled set_channel id=%d ignored\n", __func__, ev->req_id);
        return 0;
    }
    if (ev->req_id != prot->scan_ctx.set_chan_req_id) {
        P2P_DPRINTF(prot->vap, "%s: ON_CHAN_END id=%d matches nothing (mine=%d)\n", __func__, ev->req_id,
                    prot->scan_ctx.set_chan_req_id);
        return 0;
    }
    // Clearing the request here tells the exit routines that there is nothing left to cancel.
    prot->scan_ctx.set_chan_started = 0;
    prot->scan_ctx.set_chan_requested = 0;
    return 1;
}

/* ON_CHAN_START of a cancelled request while nothing is outstanding. */
static int on_chan_start_is_cancelled(struct ieee80211_p2p_prot* prot, const struct p2p_disc_event_data* d)
{
    const struct p2p_prot_scan_ctx* ctx = &prot->scan_ctx;
    // The id alone would not do, because a cancelled request may still be the latest one. The
    // missing set_chan_requested shows that no newer request has taken its place.
    return ctx->cancel_set_chan_pending && !ctx->set_chan_requested &&
           p2p_disc_dev_event_of(d)->req_id == ctx->cancel_set_chan_id;
}

static void abort_listen(struct ieee80211_p2p_prot* prot, uint8_t* next_state)
{
    // The way to a pending discovery leads through IDLE: its entry sees curr_disc_scan_info and
    // posts START_PEND_DISCSCAN, which begins the discovery. The abort flag makes the exit of
    // PRE_LISTEN drop a channel request that is still open.
    prot->pre_listen_abort = 1;
    if (prot->scan_ctx.set_chan_requested)
        p2p_prot_cancel_set_channel(prot);
    *next_state = P2P_DISC_IDLE;
}

/* 1 when the TX_* event is done with (refused by the common check). */
static int tx_check(struct ieee80211_p2p_prot* prot, uint16_t event, struct p2p_disc_event_data* d)
{
    // The common check applies to GO negotiation requests alone; other transmit events pass
    // straight on.
    if (event != P2P_DISC_EVENT_TX_GO_NEG_REQ)
        return 0;
    return p2p_prot_proc_common_tx_action_frame_event(prot, event, d) != 0;
}

// A frame whose peer must be found first starts a mini-find, and any other goes to the frame
// handler. go_to_discscan is 1 only from IDLE, where no other use of the channel has to be wound
// up first.
static void tx_start(struct ieee80211_p2p_prot* prot, uint16_t event, struct p2p_disc_event_data* d,
                     int go_to_discscan, uint8_t* next_state)
{
    struct p2p_tx_event_info* tx = d->u.tx_info;
    if (tx->needs_minifind)
        start_minifind(prot, event, tx, go_to_discscan, next_state);
    else
        proc_event_tx_frame(prot, event, tx, next_state);
}

static void disc_expire(struct ieee80211_p2p_prot* prot) { disc_scan_timer_expired(prot); }

// Called last in each event handler, so that the handler still works on the old state's data
// before the exit routine runs. NO_STATE means stay: neither exit nor entry is run.
static void finish(struct ieee80211_p2p_prot* prot, uint8_t next_state)
{
    if (next_state != NO_STATE)
        ieee80211_sm_change_state(prot->disc_sm, next_state);
}

/* LISTEN_ST_DISC_REQ in PRE_LISTEN and LISTEN. */
static void listen_state_changed(struct ieee80211_p2p_prot* prot, uint8_t* next_state)
{
    // Only a listen state of 0 ends the listening; with any other value the current period simply
    // goes on.
    if (prot->listen_state != 0)
        return;
    // Stopping gives up the listen channel, so a frame still in progress needs a channel of its
    // own and goes to PRE_ONCHAN.
    p2p_discoverability_listen_stop(prot);
    *next_state = prot->num_outstanding_tx < 1 ? P2P_DISC_IDLE : P2P_DISC_PRE_ONCHAN;
}

/* ---- P2P_DISC_OFF ---- */

static void p2p_disc_state_OFF_entry(void*) {}
static void p2p_disc_state_OFF_exit(void*) {}

static int p2p_disc_state_OFF_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    int bad;
    // Unlike the other states, this one does not return early on a bad record; each case tests d
    // instead.
    struct p2p_disc_event_data* d = record_of(prot, event, len, data, &bad);
    uint8_t next = NO_STATE;
    switch (event) {
    case P2P_DISC_EVENT_START:
        if (prot->num_outstanding_tx > 0)
            P2P_DPRINTF(prot->vap, "%s: START with num_outstanding_tx=%d\n", __func__, prot->num_outstanding_tx);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE:
        // The end of a scan cancelled before the stop can arrive here. Taking note of it keeps a
        // later START from waiting for an end that has already passed.
        if (d)
            scan_mark(prot, d);
        break;
    case P2P_DISC_EVENT_TX_COMPLETE:
        if (d) {
            P2P_DPRINTF(prot->vap, "%s: Late completion of Tx frame.\n", __func__);
            // The variant without a retry is used because no state is left that could send the
            // frame again.
            proc_event_tx_complete_no_retry(prot, d);
        }
        break;
    case P2P_DISC_EVENT_APP_IE_UPDATE:
        if (d)
            proc_event_app_ie_update(prot, d);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ:
        /* A discovery (a restart, a mini-find) that arrives once the object
           stopped is completed, not left without an owner. */
        if (d && d->u.disc_scan) {
            P2P_DPRINTF(prot->vap, "%s: discovery request while off: completed 0x%x\n", __func__, 0xC0000001u);
            p2p_prot_refuse_disc_scan_record(prot, d->u.disc_scan);
        }
        break;
    default:
        return 0;
    }
    finish(prot, next);
    return 1;
}

/* ---- P2P_DISC_IDLE ---- */

static void p2p_disc_state_IDLE_entry(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    if (prot->num_outstanding_tx > 0)
        P2P_DPRINTF(prot->vap, "%s: Error: num_outstanding_tx=%d\n", __func__, prot->num_outstanding_tx);
    // An entry routine has no next state to write, so it posts itself an event and lets the event
    // handler make the change. A waiting discovery goes ahead of listening.
    if (have_pended_disc_scan_req(prot))
        p2p_disc_post(prot, P2P_DISC_EVENT_START_PEND_DISCSCAN, nullptr);
    else
        p2p_disc_post(prot, P2P_DISC_EVENT_LISTEN_ST_DISC_REQ, nullptr);
}

static void p2p_disc_state_IDLE_exit(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    // The target state decides: on the way to PRE_LISTEN the vap becomes discoverable and only the
    // timer that led there is stopped. Any other target ends the listening, with its timers and
    // its channel request.
    if (ieee80211_sm_next_state(prot->disc_sm) == P2P_DISC_PRE_LISTEN) {
        prot->is_discoverable = 1;
        p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_LISTEN);
    } else {
        p2p_discoverability_listen_stop(prot);
    }
}

static int p2p_disc_state_IDLE_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    int bad;
    struct p2p_disc_event_data* d = record_of(prot, event, len, data, &bad);
    // A record that should be there and is not has been logged already. Returning 1 marks the
    // event as handled, so the cases below may use d unchecked for the events that needs_record
    // lists.
    if (bad)
        return 1;
    uint8_t next = NO_STATE;
    // Transmit events are taken out before the switch because they share one path. tx_check
    // returning 1 means that the request is finished with and must not be started.
    if (is_tx_event(event)) {
        if (!tx_check(prot, event, d))
            tx_start(prot, event, d, 1, &next);
        finish(prot, next);
        return 1;
    }
    switch (event) {
    case P2P_DISC_EVENT_RESET:
        proc_event_reset(prot);
        break;
    case P2P_DISC_EVENT_SHUTDOWN:
        proc_event_shutdown(prot);
        break;
    case P2P_DISC_EVENT_SCAN_START:
        break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE:
        scan_mark(prot, d);
        break;
    case P2P_DISC_EVENT_ON_CHAN_START:
        if (on_chan_record(prot, d))
            P2P_DPRINTF(prot->vap, "%s: unexpected ON_CHAN_START in IDLE\n", __func__);
        break;
    case P2P_DISC_EVENT_ON_CHAN_END:
        // Called for its bookkeeping: even in IDLE the end of a request has to clear the started
        // and requested flags.
        on_chan_end_is_mine(prot, d);
        break;
    case P2P_DISC_EVENT_TX_COMPLETE:
        proc_event_tx_complete(prot, d, &next);
        break;
    case P2P_DISC_EVENT_RX_MGMT:
        proc_event_rx_mgmt(prot, d, &next);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ:
        // Zero means that the discovery was accepted; a refused one leaves the state as it is.
        if (proc_event_disc_scan_req(prot, d, &next) == 0)
            p2p_prot_start_disc_scan(prot, &next);
        break;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
        p2p_discoverability_listen_timer_param_changed(prot);
        break;
    case P2P_DISC_EVENT_START_PEND_DISCSCAN:
        // The event was posted when IDLE was entered, and the discovery may have been stopped
        // before it was delivered. In that case the machine turns to listening after all.
        if (have_pended_disc_scan_req(prot))
            p2p_prot_start_disc_scan(prot, &next);
        else
            p2p_disc_post(prot, P2P_DISC_EVENT_LISTEN_ST_DISC_REQ, nullptr);
        break;
    case P2P_DISC_EVENT_APP_IE_UPDATE:
        proc_event_app_ie_update(prot, d);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_STOP:
        proc_event_disc_scan_stop(prot);
        break;
    case P2P_DISC_EVENT_TMR_DISC_LISTEN:
        st_idle_discoverability_listen_timer_event(prot, &next);
        break;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
        P2P_DPRINTF(prot->vap, "%s: unexpected TMR_DISC_SCAN_EXPIRE in IDLE\n", __func__);
        // The timer is stopped when DISCSCAN is left, but an expiry that was already queued still
        // arrives. It gets the same treatment as in the other states.
        disc_expire(prot);
        break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
        P2P_DPRINTF(prot->vap, "%s: unexpected TMR_TX_REQ_EXPIRE in IDLE\n", __func__);
        complete_outstanding_tx_req(prot);
        break;
    default:
        return 0;
    }
    finish(prot, next);
    return 1;
}

/* ---- P2P_DISC_PRE_LISTEN ---- */

static void p2p_disc_state_PRE_LISTEN_entry(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    prot->pre_listen_abort = 0;
    // An open request is cancelled first, because a new one would overwrite its bookkeeping. The
    // cancel may leave an end to wait for, so the pending test has to come after it.
    if (prot->scan_ctx.set_chan_requested) {
        P2P_DPRINTF(prot->vap, "%s: Error: set_channel still requested, cancel it\n", __func__);
        p2p_prot_cancel_set_channel(prot);
    }
    if (p2p_prot_have_pending_cancel_scan(prot)) {
        // The wait is bounded: this count is used up by the retry timer's event, and after that
        // the request goes out regardless, so a lost end event cannot hold the machine here.
        prot->scan_ctx.pending_cancel_retries = P2P_DISC_PENDING_CANCEL_WAITS;
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
    } else {
        st_pre_listen_req_scan(prot);
    }
}

static void p2p_disc_state_PRE_LISTEN_exit(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_SET_CHAN_SWITCH);
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_RETRY_SET_CHAN);
    // On the normal way to LISTEN the request must survive, since it is the very channel time that
    // LISTEN uses. Only an aborted attempt gives it up.
    if (prot->pre_listen_abort && prot->scan_ctx.set_chan_requested)
        p2p_prot_cancel_set_channel(prot);
}

static int p2p_disc_state_PRE_LISTEN_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    struct p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    int bad;
    struct p2p_disc_event_data* d = record_of(prot, event, len, data, &bad);
    if (bad)
        return 1;
    uint8_t next = NO_STATE;
    if (is_tx_event(event)) {
        if (!tx_check(prot, event, d)) {
            // Set only once the frame has passed the check, so a refused request does not disturb
            // the listen attempt. The exit routine then releases the channel for the frame.
            prot->pre_listen_abort = 1;
            if (prot->disc_scan_active)
                p2p_disc_scan_abort(prot);
            tx_start(prot, event, d, 0, &next);
        }
        finish(prot, next);
        return 1;
    }
    switch (event) {
    case P2P_DISC_EVENT_RESET:
        prot->pre_listen_abort = 1;
        proc_event_reset(prot);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_SHUTDOWN:
        prot->pre_listen_abort = 1;
        proc_event_shutdown(prot);
        break;
    case P2P_DISC_EVENT_SCAN_START:
        break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE:
        scan_mark(prot, d);
        break;
    case P2P_DISC_EVENT_ON_CHAN_START:
        // A start that belongs to a cancelled request could carry the current id as well, so it is
        // sorted out before the comparison below moves the machine to LISTEN.
        if (on_chan_start_is_cancelled(prot, d))
            break;
        if (p2p_disc_dev_event_of(d)->req_id == sc->set_chan_req_id) {
            sc->set_chan_started = 1;
            sc->on_chan_start_ms = os_get_timestamp_ms();
            next = P2P_DISC_LISTEN;
        }
        break;
    case P2P_DISC_EVENT_ON_CHAN_END:
        if (on_chan_end_is_mine(prot, d)) {
            P2P_DPRINTF(prot->vap, "%s: premature end to on_channel\n", __func__);
            // The request ended before its start was seen, and its flags are already cleared. The
            // state stays and asks again after a short wait.
            p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
        }
        break;
    case P2P_DISC_EVENT_TX_COMPLETE:
        proc_event_tx_complete(prot, d, &next);
        // A discovery that had to wait for the frame gets its turn now, unless the completion has
        // already chosen another state.
        if (prot->num_outstanding_tx < 1 && next == NO_STATE && have_pended_disc_scan_req(prot))
            abort_listen(prot, &next);
        break;
    case P2P_DISC_EVENT_RX_MGMT:
        proc_event_rx_mgmt(prot, d, &next);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ:
        proc_event_disc_scan_req(prot, d, &next);
        // While a frame is in progress the listen attempt goes on, and a waiting discovery is
        // picked up later by the completion or expiry of that frame.
        if (prot->num_outstanding_tx < 1)
            abort_listen(prot, &next);
        break;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
        listen_state_changed(prot, &next);
        break;
    case P2P_DISC_EVENT_APP_IE_UPDATE:
        proc_event_app_ie_update(prot, d);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_STOP:
        proc_event_disc_scan_stop(prot);
        break;
    case P2P_DISC_EVENT_TMR_SET_CHAN_SWITCH:
        P2P_DPRINTF(prot->vap, "%s: channel switch is too slow\n", __func__);
        prot->pre_listen_abort = 1;
        // No start was reported in time, so what the scanner still holds is unknown. The machine
        // therefore drops the lot, outstanding frames and discovery included, and begins again
        // from IDLE.
        proc_event_reset(prot);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_TMR_RETRY_SET_CHAN:
        if (p2p_prot_have_pending_cancel_scan(prot)) {
            // The attempt was given up and the end still awaited is that of its own request, so
            // there is nothing to ask for again.
            if (prot->pre_listen_abort && sc->cancel_set_chan_pending && sc->cancel_set_chan_id == sc->set_chan_req_id) {
                next = P2P_DISC_IDLE;
                break;
            }
            // With a count of 3 the first two expiries find 2 and 1 left and arm the timer again;
            // the third finds 0 and sends the request although the end is still missing.
            if (sc->pending_cancel_retries > 0)
                sc->pending_cancel_retries--;
            if (sc->pending_cancel_retries < 1) {
                P2P_DPRINTF(prot->vap,
                            "%s: there is a pending cancel scan even after the wait. Ignore it\n", __func__);
                st_pre_listen_req_scan(prot);
            } else {
                p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
            }
        } else {
            st_pre_listen_req_scan(prot);
        }
        break;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
        disc_expire(prot);
        break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
        complete_outstanding_tx_req(prot);
        // An expired frame frees the channel just as a completed one does, so a waiting discovery
        // is let in here too.
        if (prot->num_outstanding_tx < 1 && have_pended_disc_scan_req(prot))
            abort_listen(prot, &next);
        break;
    default:
        return 0;
    }
    finish(prot, next);
    return 1;
}

/* ---- P2P_DISC_LISTEN ---- */

static void p2p_disc_state_LISTEN_entry(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    // A frame waiting for its retry can go out at once when the listen channel happens to be its
    // destination. Posting the timer's event directly saves the wait for the timer and uses the
    // same path.
    if (prot->retry_tx_info && prot->retry_tx_info->dest_freq == prot->scan_ctx.on_chan_freq)
        p2p_disc_post(prot, P2P_DISC_EVENT_TMR_TX_RETRY, nullptr);
}

static void p2p_disc_state_LISTEN_exit(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_TX_RETRY);
    // After a normal end the flag is already 0 and no cancel is sent. It is still set when the
    // state is left early, and the rest of the period is then given back.
    if (prot->scan_ctx.set_chan_requested)
        p2p_prot_cancel_set_channel(prot);
}

static int p2p_disc_state_LISTEN_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    int bad;
    struct p2p_disc_event_data* d = record_of(prot, event, len, data, &bad);
    if (bad)
        return 1;
    uint8_t next = NO_STATE;
    if (is_tx_event(event)) {
        if (!tx_check(prot, event, d))
            st_listen_n_onchan_proc_tx_action_fr_event(prot, event, d, &next);
        finish(prot, next);
        return 1;
    }
    switch (event) {
    case P2P_DISC_EVENT_RESET:
        proc_event_reset(prot);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_SHUTDOWN:
        proc_event_shutdown(prot);
        break;
    case P2P_DISC_EVENT_SCAN_START:
        break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE:
        scan_mark(prot, d);
        break;
    case P2P_DISC_EVENT_ON_CHAN_START:
        if (on_chan_record(prot, d))
            P2P_DPRINTF(prot->vap, "%s: unexpected ON_CHAN_START in LISTEN\n", __func__);
        break;
    case P2P_DISC_EVENT_ON_CHAN_END:
        // Only the end of the current request moves the machine on. The end of a cancelled one is
        // absorbed, or it would cut short a period that has just begun.
        if (on_chan_end_is_mine(prot, d))
            st_listen_n_onchan_proc_on_chan_end(prot, &next);
        break;
    case P2P_DISC_EVENT_TX_COMPLETE:
        st_listen_n_onchan_proc_tx_complete(prot, d);
        // The frame was what kept the discovery waiting; without it the rest of the listen period
        // is given up.
        if (prot->num_outstanding_tx < 1 && have_pended_disc_scan_req(prot))
            abort_listen(prot, &next);
        break;
    case P2P_DISC_EVENT_RX_MGMT:
        proc_event_rx_mgmt(prot, d, &next);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ:
        proc_event_disc_scan_req(prot, d, &next);
        // With no frame in progress the discovery starts at once by way of IDLE; otherwise the
        // state is kept until the frame is done.
        if (prot->num_outstanding_tx < 1)
            abort_listen(prot, &next);
        break;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
        listen_state_changed(prot, &next);
        break;
    case P2P_DISC_EVENT_APP_IE_UPDATE:
        proc_event_app_ie_update(prot, d);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_STOP:
        proc_event_disc_scan_stop(prot);
        break;
    case P2P_DISC_EVENT_TMR_TX_RETRY:
        st_listen_n_onchan_proc_tx_retry_event(prot);
        // The retry may have ended the frame for good, so the same test follows as after a
        // completion.
        if (prot->num_outstanding_tx < 1 && have_pended_disc_scan_req(prot))
            abort_listen(prot, &next);
        break;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
        disc_expire(prot);   /* the listen period goes on */
        break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
        complete_outstanding_tx_req(prot);
        if (prot->num_outstanding_tx < 1 && have_pended_disc_scan_req(prot))
            abort_listen(prot, &next);
        break;
    default:
        return 0;
    }
    finish(prot, next);
    return 1;
}

/* ---- P2P_DISC_PRE_ONCHAN ---- */

static void st_pre_onchan_req_set_chan(struct ieee80211_p2p_prot* prot)
{
    struct p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    const uint32_t duration = prot->ic->ic_p2p_on_chan_time;
    // The id advances before the request, and it does so even when the request then fails. Events
    // of earlier attempts therefore no longer match.
    sc->set_chan_req_id++;
    int ret = wlan_p2p_set_channel(prot->p2p_device, 0, prot->dest_freq, sc->set_chan_req_id, duration, 3);
    if (ret) {
        P2P_DPRINTF(prot->vap, "%s: wlan_p2p_set_channel failed ret=0x%x. Retry later.\n", __func__, ret);
        // set_chan_requested stays 0 after a failure, so nothing will be cancelled for it; the
        // retry timer brings the machine back here with a new id.
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
        return;
    }
    sc->set_chan_requested = 1;
    sc->on_chan_freq = prot->dest_freq;
    sc->on_chan_duration_ms = duration;
    // Bounds the wait for ON_CHAN_START. The exit routine stops this timer, so it expires only if
    // the channel is not reached in time.
    p2p_disc_timer_start(prot, P2P_DISC_TIMER_SET_CHAN_SWITCH, P2P_DISC_SET_CHAN_SWITCH_MS);
}

static void p2p_disc_state_PRE_ONCHAN_entry(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    prot->pre_onchan_abort = 0;
    if (prot->scan_ctx.set_chan_requested) {
        P2P_DPRINTF(prot->vap, "%s: Warning: set_channel still requested, cancel it\n", __func__);
        p2p_prot_cancel_set_channel(prot);
    }
    // The same bounded wait as in PRE_LISTEN: a new request is held back until the cancelled one
    // has reported its end or the count is used up.
    if (p2p_prot_have_pending_cancel_scan(prot)) {
        prot->scan_ctx.pending_cancel_retries = P2P_DISC_PENDING_CANCEL_WAITS;
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
    } else {
        st_pre_onchan_req_set_chan(prot);
    }
}

static void p2p_disc_state_PRE_ONCHAN_exit(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_SET_CHAN_SWITCH);
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_RETRY_SET_CHAN);
    // When the channel was reached the request has to stay open, because ONCHAN sends on it. The
    // abort flag marks the ways out that give it up.
    if (prot->scan_ctx.set_chan_requested && prot->pre_onchan_abort)
        p2p_prot_cancel_set_channel(prot);
}

static int p2p_disc_state_PRE_ONCHAN_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    struct p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    int bad;
    struct p2p_disc_event_data* d = record_of(prot, event, len, data, &bad);
    if (bad)
        return 1;
    uint8_t next = NO_STATE;
    if (is_tx_event(event)) {
        if (!tx_check(prot, event, d)) {
            P2P_DPRINTF(prot->vap, "%s: unexpected %s in PRE_ONCHAN\n", __func__, p2p_disc_event_name(event));
            tx_start(prot, event, d, 0, &next);
        }
        finish(prot, next);
        return 1;
    }
    switch (event) {
    case P2P_DISC_EVENT_RESET:
        proc_event_reset(prot);
        prot->pre_onchan_abort = 1;
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_SHUTDOWN:
        proc_event_shutdown(prot);
        prot->pre_onchan_abort = 1;
        break;
    case P2P_DISC_EVENT_SCAN_START:
        break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE:
        scan_mark(prot, d);
        break;
    case P2P_DISC_EVENT_ON_CHAN_START:
        // Without this test the late start of a cancelled request could match the current id and
        // move the machine to ONCHAN on a channel it no longer holds.
        if (on_chan_start_is_cancelled(prot, d))
            break;
        if (on_chan_record(prot, d)) {
            // A frequency other than the one asked for is logged but does not stop the change of
            // state: the id decides.
            if (p2p_disc_dev_event_of(d)->freq != prot->dest_freq)
                P2P_DPRINTF(prot->vap, "%s: on channel %d, not dest_freq %d\n", __func__,
                            p2p_disc_dev_event_of(d)->freq, prot->dest_freq);
            next = P2P_DISC_ONCHAN;
        }
        break;
    case P2P_DISC_EVENT_ON_CHAN_END:
        if (on_chan_end_is_mine(prot, d)) {
            P2P_DPRINTF(prot->vap, "%s: premature end to on_channel\n", __func__);
            p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
        }
        break;
    case P2P_DISC_EVENT_TX_COMPLETE:
        proc_event_tx_complete(prot, d, &next);
        break;
    case P2P_DISC_EVENT_RX_MGMT:
        proc_event_rx_mgmt(prot, d, &next);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ:
        // No state is chosen here, whatever the number of frames, because this state exists to get
        // a frame its channel. The discovery has to wait its turn.
        proc_event_disc_scan_req(prot, d, &next);
        break;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
        // Ignored while a frame waits for its channel. Nothing is lost, since the entry of IDLE
        // posts the same event again when no discovery is pending.
        break;
    case P2P_DISC_EVENT_APP_IE_UPDATE:
        proc_event_app_ie_update(prot, d);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_STOP:
        proc_event_disc_scan_stop(prot);
        break;
    case P2P_DISC_EVENT_TMR_SET_CHAN_SWITCH:
        P2P_DPRINTF(prot->vap, "%s: channel switch is too slow\n", __func__);
        prot->pre_onchan_abort = 1;
        proc_event_reset(prot);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_TMR_RETRY_SET_CHAN:
        if (p2p_prot_have_pending_cancel_scan(prot)) {
            if (sc->pending_cancel_retries > 0)
                sc->pending_cancel_retries--;
            // Counts down as in PRE_LISTEN: the expiry that brings the count to 0 sends the
            // request, and the ones before it only arm the timer again.
            if (sc->pending_cancel_retries < 1) {
                P2P_DPRINTF(prot->vap,
                            "%s: there is a pending cancel scan even after the wait. Ignore it\n", __func__);
                st_pre_onchan_req_set_chan(prot);
            } else {
                p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_CHAN, P2P_DISC_RETRY_SET_MS);
            }
        } else {
            st_pre_onchan_req_set_chan(prot);
        }
        break;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
        disc_expire(prot);
        break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
        complete_outstanding_tx_req(prot);
        break;
    default:
        return 0;
    }
    finish(prot, next);
    return 1;
}

/* ---- P2P_DISC_ONCHAN ---- */

/* Ends the device's remain-on-channel period early. */
static void end_on_chan_early(struct ieee80211_p2p_prot* prot)
{
    struct ieee80211_p2p_device* dev = prot->p2p_device;
    // Addresses the device's own vap and requestor, not those of the protocol, and covers all of
    // that requestor's scans. The request is not marked as cancelled in scan_ctx, so the
    // ON_CHAN_END that follows still counts as the protocol's own and takes the machine out of
    // ONCHAN in the usual way.
    if (wlan_scan_cancel(dev->vap, dev->scan_requestor, IEEE80211_SCAN_ID_VAP_ALL, 0) != 0)
        P2P_DPRINTF(prot->vap, "%s scan cancel failed\n", __func__);
}

static void p2p_disc_state_ONCHAN_entry(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    // A frame due for a retry goes ahead of a new one. It is resent through the timer's event, and
    // only if this is the channel it is meant for.
    if (prot->retry_tx_info) {
        if (prot->retry_tx_info->dest_freq == prot->dest_freq)
            p2p_disc_post(prot, P2P_DISC_EVENT_TMR_TX_RETRY, nullptr);
        else
            P2P_DPRINTF(prot->vap, "%s: Error: retry frame for freq %d, on %d\n", __func__,
                        prot->retry_tx_info->dest_freq, prot->dest_freq);
        return;
    }
    struct p2p_tx_event_info* tx = prot->curr_tx_info;
    if (!tx) {
        P2P_DPRINTF(prot->vap, "%s: Error: no frame to send\n", __func__);
        return;
    }
    // Detached before it is sent, so that another pass through this state cannot send the same
    // request twice.
    prot->curr_tx_info = nullptr;
    if (tx->dest_freq != prot->dest_freq)
        P2P_DPRINTF(prot->vap, "%s: frame for freq %d, on %d\n", __func__, tx->dest_freq, prot->dest_freq);
    // With ic_p2p_cert set, a service discovery request with no TLVs goes to the peer ahead of the
    // real frame. Its result is ignored, because the frame below does not depend on it.
    if (prot->ic->ic_p2p_cert) {
        uint8_t none[1];
        struct p2p_buf tlvs;
        p2p_buf_init(&tlvs, none, 0);
        wlan_p2p_send_sd_request_action_frame(prot, tx->peer_addr, &tlvs);
    }
    p2p_prot_send_action_frame(prot, tx);
}

static void p2p_disc_state_ONCHAN_exit(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_TX_RETRY);
    // Still set when the state is left before the period ends, for instance for a new frame; the
    // remaining time is then given back.
    if (prot->scan_ctx.set_chan_requested)
        p2p_prot_cancel_set_channel(prot);
}

static int p2p_disc_state_ONCHAN_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    int bad;
    struct p2p_disc_event_data* d = record_of(prot, event, len, data, &bad);
    if (bad)
        return 1;
    uint8_t next = NO_STATE;
    if (is_tx_event(event)) {
        if (!tx_check(prot, event, d))
            st_listen_n_onchan_proc_tx_action_fr_event(prot, event, d, &next);
        finish(prot, next);
        return 1;
    }
    switch (event) {
    case P2P_DISC_EVENT_RESET:
        proc_event_reset(prot);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_SHUTDOWN:
        proc_event_shutdown(prot);
        break;
    case P2P_DISC_EVENT_RX_INVITE_RESP:
    case P2P_DISC_EVENT_RX_PROV_DISC_RESP:
        // The answer that the channel was held for has arrived, so the remaining time is released.
        // The state itself changes only when ON_CHAN_END comes in.
        end_on_chan_early(prot);
        break;
    case P2P_DISC_EVENT_SCAN_START:
        break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE:
        scan_mark(prot, d);
        break;
    case P2P_DISC_EVENT_ON_CHAN_START:
        if (on_chan_record(prot, d))
            P2P_DPRINTF(prot->vap, "%s: unexpected ON_CHAN_START in ONCHAN\n", __func__);
        break;
    case P2P_DISC_EVENT_ON_CHAN_END:
        if (on_chan_end_is_mine(prot, d))
            st_listen_n_onchan_proc_on_chan_end(prot, &next);
        break;
    case P2P_DISC_EVENT_TX_COMPLETE: {
        /* The completion may free the request. */
        const struct p2p_tx_event_info* tx = d->u.tx_complete.tx_info;
        const uint32_t frame_type = tx ? p2p_tx_frame_type(tx) : 0;
        const uint32_t status = d->u.tx_complete.status;
        st_listen_n_onchan_proc_tx_complete(prot, d);
        // A response that was sent successfully closes the exchange, so the channel is no longer
        // needed. Requests keep it, since their answer is still to come, and so does a failed
        // response.
        if (status == 0 && (frame_type == P2P_TX_PROV_DISC_RESP || frame_type == P2P_TX_INVITE_RESP))
            end_on_chan_early(prot);
        break;
    }
    case P2P_DISC_EVENT_RX_MGMT:
        proc_event_rx_mgmt(prot, d, &next);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ:
        proc_event_disc_scan_req(prot, d, &next);
        // The channel period is not cut short for a discovery; the shared ON_CHAN_END handler
        // starts it when no frame is left.
        break;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
        break;
    case P2P_DISC_EVENT_APP_IE_UPDATE:
        proc_event_app_ie_update(prot, d);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_STOP:
        proc_event_disc_scan_stop(prot);
        break;
    case P2P_DISC_EVENT_TMR_TX_RETRY:
        st_listen_n_onchan_proc_tx_retry_event(prot);
        break;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
        disc_expire(prot);
        break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
        complete_outstanding_tx_req(prot);
        break;
    default:
        return 0;
    }
    finish(prot, next);
    return 1;
}

/* ---- P2P_DISC_DISCSCAN ---- */

static void p2p_disc_state_DISCSCAN_entry(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    if (p2p_prot_have_pending_cancel_scan(prot)) {
        prot->scan_ctx.pending_cancel_retries = P2P_DISC_PENDING_CANCEL_WAITS;
        p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_SCAN, P2P_DISC_RETRY_SET_MS);
    } else {
        // The first step may decide on another state, which an entry routine cannot do, so it is
        // left to the handler of SCAN_INIT.
        p2p_disc_post(prot, P2P_DISC_EVENT_SCAN_INIT, nullptr);
    }
}

static void p2p_disc_state_DISCSCAN_exit(void* ctx)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_SCAN_EXPIRE);
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_RETRY_SET_SCAN);
    p2p_disc_timer_stop(prot, P2P_DISC_TIMER_DISC_NEXT_CYCLE_START);
    // A scan still running when the state is left would report to a state that did not ask for it,
    // so it is cancelled and its id remembered as cancelled.
    if (prot->scan_ctx.scan_requested) {
        if (ieee80211_p2p_prot_cancel_scan(&prot->scan_ctx))
            P2P_DPRINTF(prot->vap, "%s: cancel of the protocol scan failed\n", __func__);
        prot->scan_ctx.scan_requested = 0;
    }
    if (prot->scan_ctx.set_chan_requested)
        p2p_prot_cancel_set_channel(prot);
    /* A mini-find that a transmit request built while the discovery ran has
       not begun: it is left for IDLE to begin, so that the transmit goes on. */
    struct p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    // A requested discovery is aborted, and so is a mini-find that runs (disc_scan_active set). A
    // mini-find with the flag clear is kept, and the entry of IDLE finds it as pending.
    if (info && !(info->minifind && !prot->disc_scan_active))
        p2p_disc_scan_abort(prot);
}

static void next_step(struct ieee80211_p2p_prot* prot, uint8_t* next_state)
{
    // The discovery can be gone by the time a scan ends, for instance after a received frame or an
    // abort. There is then no next step and the machine goes idle.
    if (prot->curr_disc_scan_info)
        st_disc_scan_next_step(prot, prot->curr_disc_scan_info->disc_type, next_state);
    else
        *next_state = P2P_DISC_IDLE;
}

static int p2p_disc_state_DISCSCAN_event(void* ctx, uint16_t event, uint16_t len, void* data)
{
    auto* prot = (struct ieee80211_p2p_prot*)ctx;
    struct p2p_prot_scan_ctx* sc = &prot->scan_ctx;
    int bad;
    struct p2p_disc_event_data* d = record_of(prot, event, len, data, &bad);
    if (bad)
        return 1;
    // Read once, before the event is handled. Handlers called below may finish the discovery and
    // release it, so a case must not use info after such a call; next_step reads the field afresh.
    struct p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    uint8_t next = NO_STATE;
    if (is_tx_event(event)) {
        if (!tx_check(prot, event, d))
            tx_start(prot, event, d, 0, &next);
        finish(prot, next);
        return 1;
    }
    switch (event) {
    case P2P_DISC_EVENT_SCAN_INIT:
    case P2P_DISC_EVENT_TMR_RETRY_SET_SCAN:
        // SCAN_INIT and the retry timer share this path. With a count of 3, two expiries arm the
        // timer again and the third goes on to the first step even though the end is still
        // missing.
        if (p2p_prot_have_pending_cancel_scan(prot)) {
            if (sc->pending_cancel_retries > 0)
                sc->pending_cancel_retries--;
            if (sc->pending_cancel_retries > 0) {
                p2p_disc_timer_start(prot, P2P_DISC_TIMER_RETRY_SET_SCAN, P2P_DISC_RETRY_SET_MS);
                break;
            }
            P2P_DPRINTF(prot->vap, "%s: there is a pending cancel scan even after the wait. Ignore it\n",
                        __func__);
        }
        next_step(prot, &next);
        break;
    case P2P_DISC_EVENT_RESET:
        P2P_DPRINTF(prot->vap, "%s: reset, abort this scan\n", __func__);
        proc_event_reset(prot);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_SHUTDOWN:
        proc_event_shutdown(prot);
        break;
    case P2P_DISC_EVENT_SCAN_START:
        if (event_scan_id_is_mine(prot, d->u.scan.scan_id)) {
            if (!sc->scan_requested)
                P2P_DPRINTF(prot->vap, "%s: Error: SCAN_START but no scan requested\n", __func__);
            if (info)
                info->scan_started = 1;
            // The scan has started, so a retry that is still armed would only ask for a second
            // one.
            p2p_disc_timer_stop(prot, P2P_DISC_TIMER_RETRY_SET_SCAN);
        }
        break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE:
        // The cancel marker is settled first and independently of the test below, so the end of an
        // earlier cancelled scan is noted without advancing the current discovery.
        scan_mark(prot, d);
        if (event_scan_id_is_mine(prot, d->u.scan.scan_id)) {
            if (info)
                info->scan_started = 0;
            // Must be cleared before the next step, which may start another scan; the request
            // routine logs an error if it still finds the flag set.
            sc->scan_requested = 0;
            next_step(prot, &next);
        }
        break;
    case P2P_DISC_EVENT_ON_CHAN_START:
        if (on_chan_record(prot, d) && info)
            info->on_chan_started = 1;
        break;
    case P2P_DISC_EVENT_ON_CHAN_END:
        if (on_chan_end_is_mine(prot, d)) {
            if (info)
                info->on_chan_started = 0;
            // A listen period is a step of the discovery just like a scan, so its end advances the
            // sequence in the same way.
            next_step(prot, &next);
        }
        break;
    case P2P_DISC_EVENT_TX_COMPLETE:
        proc_event_tx_complete(prot, d, &next);
        break;
    case P2P_DISC_EVENT_RX_MGMT:
        proc_event_rx_mgmt(prot, d, &next);
        // The received frame may have ended the discovery. If it left no frame to send, no
        // discovery and no new state, nothing further would wake this state, so the machine
        // returns to IDLE.
        if (next == NO_STATE && !prot->curr_tx_info && !prot->curr_disc_scan_info)
            next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ:
        P2P_DPRINTF(prot->vap, "%s: Error: DISC_SCAN_REQ while a discovery runs\n", __func__);
        proc_event_disc_scan_req(prot, d, &next);
        break;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
        break;
    case P2P_DISC_EVENT_APP_IE_UPDATE:
        proc_event_app_ie_update(prot, d);
        break;
    case P2P_DISC_EVENT_DISC_SCAN_STOP:
        proc_event_disc_scan_stop(prot);
        P2P_DPRINTF(prot->vap, "%s: return state to %s(%d) because os stop this disc scan\n", __func__, "IDLE",
                    P2P_DISC_IDLE);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
        P2P_DPRINTF(prot->vap, "%s: Discovery took too long\n", __func__);
        // The overrun is reported before the state changes; the exit routine then cancels whatever
        // scan or channel request is still open.
        disc_expire(prot);
        next = P2P_DISC_IDLE;
        break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
        P2P_DPRINTF(prot->vap, "%s: Error: TMR_TX_REQ_EXPIRE in DISCSCAN\n", __func__);
        complete_outstanding_tx_req(prot);
        break;
    case P2P_DISC_EVENT_TMR_DISC_NEXT_CYCLE_START:
        // The timer's event may arrive late, when a scan has already been started by another
        // route. Stepping again would put a second scan on top of it, so both the request flag and
        // the started flag have to be clear.
        if (!sc->scan_requested && info && !info->scan_started)
            next_step(prot, &next);
        else
            P2P_DPRINTF(prot->vap, "%s: next cycle while a scan runs, ignored\n", __func__);
        break;
    default:
        return 0;
    }
    finish(prot, next);
    return 1;
}

// Builds a table entry from the state's short name by token pasting: IDLE yields the three
// functions p2p_disc_state_IDLE_entry, _exit and _event. A new state must therefore name its
// functions after this pattern.
#define P2P_STATE(id, name)                                                                                  \
    {                                                                                                        \
        id, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "P2P_DISC_" #name,                        \
            p2p_disc_state_##name##_entry, p2p_disc_state_##name##_exit, p2p_disc_state_##name##_event       \
    }

// The array is sized by P2P_DISC_NUM_STATES, so a state added to the enumeration but not here
// would leave an entry whose handlers are null.
const struct ieee80211_sm_state_desc p2p_disc_sm_states[P2P_DISC_NUM_STATES] = {
    P2P_STATE(P2P_DISC_OFF, OFF),
    P2P_STATE(P2P_DISC_IDLE, IDLE),
    P2P_STATE(P2P_DISC_PRE_LISTEN, PRE_LISTEN),
    P2P_STATE(P2P_DISC_LISTEN, LISTEN),
    P2P_STATE(P2P_DISC_PRE_ONCHAN, PRE_ONCHAN),
    P2P_STATE(P2P_DISC_ONCHAN, ONCHAN),
    P2P_STATE(P2P_DISC_DISCSCAN, DISCSCAN),
};
