/*
 * Drives a station's connection to one scan entry through join, authentication and association,
 * then watches the link until it is lost or stopped. The start and stop calls, the MLME callbacks
 * and the timer post events to a queued state machine, whose state handlers issue the MLME
 * requests and choose the next state. What an event needs beyond its number travels in the shared
 * wlan_assoc_sm, chiefly last_status, flags and the association state kept in the scan entry. A
 * run ends on entry to INIT, which tears the link down, drops the entry reference and reports to
 * the owner; a new start is accepted after that.
 */
#include "umac/mlme/ieee80211_assoc_sm.h"

#include <cstdarg>

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "umac/vap/ieee80211_vap_create.h"

enum assoc_sm_state : uint8_t {
    ASSOC_STATE_INIT = 0,
    ASSOC_STATE_JOIN = 1,
    ASSOC_STATE_AUTH = 2,
    ASSOC_STATE_ASSOC = 3,
    ASSOC_STATE_CONNECTED = 4,
    ASSOC_STATE_DISASSOC = 5,
    ASSOC_STATE_MLME_WAIT = 6,
    ASSOC_STATE_COUNT = 7,
};

// The values index kAssocEventNames, so a new event needs its name at the same position there. An
// event handed to the timer is stored in the 8-bit timer_event and so must stay below 256.
enum assoc_sm_event : uint16_t {
    ASSOC_EVENT_CONNECT_REQUEST = 0,
    ASSOC_EVENT_DISCONNECT_REQUEST = 1,
    ASSOC_EVENT_DISASSOC_REQUEST = 2,
    ASSOC_EVENT_REASSOC_REQUEST = 3,
    ASSOC_EVENT_JOIN_SUCCESS = 4,
    ASSOC_EVENT_JOIN_FAIL = 5,
    ASSOC_EVENT_AUTH_SUCCESS = 6,
    ASSOC_EVENT_AUTH_FAIL = 7,
    ASSOC_EVENT_ASSOC_FAIL = 8,
    ASSOC_EVENT_ASSOC_SUCCESS = 9,
    ASSOC_EVENT_BEACON_WAIT_TIMEOUT = 10,
    ASSOC_EVENT_BEACON_MISS = 11,
    ASSOC_EVENT_DEAUTH = 12,
    ASSOC_EVENT_DISASSOC = 13,
    ASSOC_EVENT_DISASSOC_SENT = 14,
    ASSOC_EVENT_DISASSOC_RETRY = 15,
    ASSOC_EVENT_TIMEOUT = 16,
    ASSOC_EVENT_RECONNECT_REQUEST = 17,
    ASSOC_EVENT_COUNT = 18,
};

/* flags */
#define ASSOC_SM_FLAG_CONNECTED 0x01   /* cleared only */
// Set by wlan_assoc_sm_stop before its event is queued. It makes the final report a DISCONNECT
// instead of a FAILED, even if the run ends for another reason first.
#define ASSOC_SM_FLAG_STOP 0x02
// Shortens the first disassociation timer and makes INIT entry use wlan_mlme_stop_bss instead of
// wlan_mlme_connection_reset.
#define ASSOC_SM_FLAG_SYNC_STOP 0x04
// Set by start and cleared at the very end of INIT entry, so it spans the whole run including the
// final report.
#define ASSOC_SM_FLAG_RUNNING 0x08
// Set on entry to JOIN. It tells INIT entry that there is MLME state to undo.
#define ASSOC_SM_FLAG_JOINED 0x10

#define ASSOC_SM_STOP_BSS_SYNC 0x04            /* wlan_mlme_stop_bss flag */
#define ASSOC_SM_RETRY_MS 30
#define ASSOC_SM_DISASSOC_RETRY_MS 20
#define ASSOC_SM_SYNC_DISASSOC_MS 10
#define ASSOC_SM_MLME_WAIT_MS 10
// With 20 ms between tries, 75 retries bound the sending phase to roughly 1500 ms plus transmit
// time.
#define ASSOC_SM_DISASSOC_RETRIES 75
#define ASSOC_SM_QUICK_RECONNECTS 5
#define ASSOC_SM_QUICK_RECONNECT_MS 1000
#define ASSOC_SM_REASON_ASSOC_REJECT 8    /* deauthentication reason that ends with reason 6 */

struct wlan_assoc_sm {
    void* osdev;
    wlan_if_t vap;
    ieee80211_hsm_t hsm;
    // Referenced from start until INIT entry, null once released. Callbacks that arrive after that
    // must therefore test it.
    struct ieee80211_scan_entry* entry;
    wlan_assoc_sm_event_handler handler;
    void* handler_arg;
    // One timer serves the request retries, the disassociation retries and the MLME wait;
    // timer_event says which event it posts.
    MP_TIMER* timer;
    uint8_t max_join_attempts;
    uint8_t cur_join_attempts;
    uint8_t max_assoc_attempts;
    uint8_t cur_assoc_attempts;
    uint8_t max_auth_attempts;
    uint8_t cur_auth_attempts;
    uint16_t mlme_timeout;
    uint8_t disassoc_retries;
    uint16_t max_tsfsync_time;
    // Low 8 bits of the latest MLME status or peer reason. Callbacks write it at once while their
    // event is still queued, so a newer notice can replace it before the older event is handled.
    uint8_t last_status;
    // Reason for the final report. It is kept across retries and reconnects until INIT entry
    // clears it.
    uint32_t end_reason;
    // Address passed in reassociation requests; it keeps its former value when start is given no
    // address.
    uint8_t prev_bssid[IEEE80211_ADDR_LEN];
    uint8_t timer_event;
    uint32_t flags;
    uint64_t assoc_time;
    // Counts over the whole run: a successful reconnect does not reset it, INIT entry does.
    uint8_t quick_reconnects;
};

// Must stay in the order of assoc_sm_event, since the position is the event number.
static const char* const kAssocEventNames[ASSOC_EVENT_COUNT] = {
    "CONNECT_REQUEST", "DISCONNECT_REQUEST", "DISASSOC_REQUEST", "REASSOC_REQUEST", "JOIN_SUCCESS",
    "JOIN_FAIL",       "AUTH_SUCCESS",       "AUTH_FAIL",        "ASSOC_FAIL",      "ASSOC_SUCCESS",
    "BEACON_WAIT_TIMEOUT", "BEACON_MISS",    "DEAUTH",           "DISASSOC",        "DISASSOC_SENT",
    "DISASSOC_RETRY",  "TIMEOUT",            "RECONNECT_REQUEST",
};

#define ASSOC_DPRINTF(sm, ...) IEEE80211_DPRINTF((sm)->vap, IEEE80211_MSG_STATE, __VA_ARGS__)

// Takes a va_list so that variadic callers such as assoc_sm_print can forward their arguments.
void ieee80211_conn_sm_vprint(wlan_if_t vap, const char* fmt, va_list args)
{
    ieee80211_ic_vprint(vap->iv_ic, IEEE80211_MSG_STATE, fmt, args);
}

static void assoc_sm_print(void* ctx, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    ieee80211_conn_sm_vprint(((struct wlan_assoc_sm*)ctx)->vap, fmt, args);
    va_end(args);
}

// Posts an event without payload; anything the handler needs must be stored in sm before this
// call.
static void assoc_sm_post(struct wlan_assoc_sm* sm, uint16_t event)
{
    ieee80211_sm_post_event(sm->hsm, event, 0, nullptr);
}

static void assoc_sm_change(struct wlan_assoc_sm* sm, uint8_t state)
{
    ieee80211_sm_change_state(sm->hsm, state);
}

// Stores the event before starting the timer, because the timer handler reads timer_event when it
// fires. Arming again replaces the event of the earlier use.
static void assoc_sm_arm(struct wlan_assoc_sm* sm, uint8_t event, uint32_t ms)
{
    sm->timer_event = event;
    MpTimerSet(&sm->timer, ms);
}

// Sends last_status along with the event, so it must run before a state change whose exit or entry
// clears that field. Without a handler the report is dropped.
static void assoc_sm_report(struct wlan_assoc_sm* sm, uint32_t event, uint32_t reason)
{
    struct wlan_assoc_sm_event ev = {event, reason, sm->last_status};
    if (sm->handler)
        sm->handler(sm, sm->handler_arg, &ev);
}

// Records how far the peer has accepted us. JOIN and ASSOC read this value back to decide which
// steps can be skipped.
static void assoc_sm_set_entry_state(struct wlan_assoc_sm* sm, uint32_t state)
{
    if (sm->entry)
        ieee80211_scan_entry_set_assoc_state(sm->entry, state);
}

/* Leaves through MLME_WAIT while a cancelled request is still completing. */
static void assoc_sm_leave(struct wlan_assoc_sm* sm)
{
    assoc_sm_change(sm, wlan_mlme_operation_in_progress(sm->vap) ? ASSOC_STATE_MLME_WAIT : ASSOC_STATE_INIT);
}

// The cancel comes first because assoc_sm_leave then asks whether an operation is still in
// progress, and waits in MLME_WAIT if so.
static void assoc_sm_cancel_and_leave(struct wlan_assoc_sm* sm)
{
    wlan_mlme_cancel(sm->vap);
    assoc_sm_leave(sm);
}

// Yields an all-zero address when the vap has no BSS node, so callers have a defined buffer in
// both cases.
static void assoc_sm_bss_address(struct wlan_assoc_sm* sm, uint8_t* bssid)
{
    memset(bssid, 0, IEEE80211_ADDR_LEN);
    if (sm->vap->iv_bss)
        ieee80211_addr_copy(bssid, sm->vap->iv_bss->ni_bssid);
}

/* ---- INIT */

static void ieee80211_assoc_state_init_entry(void* ctx)
{
    // Ends a run in a fixed order: undo the MLME state, release the entry, report, then clear the
    // run's fields. The report needs end_reason, last_status and the STOP flag, so clearing has to
    // come last.
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    if (sm->flags & ASSOC_SM_FLAG_JOINED) {
        // Cleared before the teardown so that a later entry to INIT does not tear down again
        // without a new join.
        sm->flags &= ~ASSOC_SM_FLAG_JOINED;
        wlan_mlme_cancel(sm->vap);
        if (sm->flags & ASSOC_SM_FLAG_SYNC_STOP)
            wlan_mlme_stop_bss(sm->vap, ASSOC_SM_STOP_BSS_SYNC);
        else
            wlan_mlme_connection_reset(sm->vap);
    }
    if (sm->entry) {
        wlan_scan_entry_reference_dec(sm->entry, __func__, __LINE__);
        sm->entry = nullptr;
    }
    // A requested stop reports reason 0 unless the peer's deauthentication reason 8 was recorded
    // earlier. Without a stop the recorded reason goes out as it is: a beacon miss gives FAILED
    // with WLAN_ASSOC_SM_REASON_BEACON_MISS.
    if (sm->flags & ASSOC_SM_FLAG_STOP)
        assoc_sm_report(sm, WLAN_ASSOC_SM_EVENT_DISCONNECT,
                        sm->end_reason == WLAN_ASSOC_SM_REASON_ASSOC_REJECT ? WLAN_ASSOC_SM_REASON_ASSOC_REJECT : 0);
    else
        assoc_sm_report(sm, WLAN_ASSOC_SM_EVENT_FAILED, sm->end_reason);
    sm->cur_join_attempts = 0;
    sm->cur_auth_attempts = 0;
    sm->cur_assoc_attempts = 0;
    sm->last_status = 0;
    sm->end_reason = 0;
    // RUNNING falls after the handler has returned, so a wlan_assoc_sm_start made from inside that
    // handler is refused with KEL_STATUS_NOT_FOUND.
    sm->flags &= ~(ASSOC_SM_FLAG_CONNECTED | ASSOC_SM_FLAG_STOP | ASSOC_SM_FLAG_SYNC_STOP | ASSOC_SM_FLAG_RUNNING);
    sm->assoc_time = 0;
    sm->quick_reconnects = 0;
}

// State event handlers return 1 for an event they handled and 0 for one they did not. Both start
// events lead to JOIN, as the entry's association state makes the difference later. A stop request
// that finds the run already over is consumed without a second report.
static int ieee80211_assoc_state_init_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    switch (event) {
    case ASSOC_EVENT_CONNECT_REQUEST:
    case ASSOC_EVENT_REASSOC_REQUEST:
        assoc_sm_change(sm, ASSOC_STATE_JOIN);
        return 1;
    case ASSOC_EVENT_DISCONNECT_REQUEST:
    case ASSOC_EVENT_DISASSOC_REQUEST:
        return 1;
    default:
        return 0;
    }
}

/* ---- JOIN */

static void assoc_sm_join(struct wlan_assoc_sm* sm)
{
    // The default 600 becomes a timeout argument of 60000. A request that fails at once is turned
    // into a JOIN_FAIL event, so it uses up an attempt just like a join that fails later.
    if (wlan_mlme_join_infra(sm->vap, sm->entry, (uint32_t)sm->max_tsfsync_time * 100u) != 0) {
        ASSOC_DPRINTF(sm, "%s: join_infra failed \n", __func__);
        assoc_sm_post(sm, ASSOC_EVENT_JOIN_FAIL);
    }
}

static void ieee80211_assoc_state_join_entry(void* ctx)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    sm->flags |= ASSOC_SM_FLAG_JOINED;
    // Counts the first try; JOIN_FAIL counts the further ones without leaving the state.
    sm->cur_join_attempts++;
    assoc_sm_join(sm);
}

static void ieee80211_assoc_state_join_exit(void* ctx)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    sm->cur_join_attempts = 0;
    // Runs on success too, so that no join operation is carried into the next state.
    wlan_mlme_cancel(sm->vap);
}

static int ieee80211_assoc_state_join_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    switch (event) {
    case ASSOC_EVENT_JOIN_SUCCESS: {
        // An entry marked authenticated or associated goes straight to ASSOC. After a
        // deauthentication or disassociation notice the mark is NONE, so the rejoin authenticates
        // again.
        uint32_t st = sm->entry ? ieee80211_scan_entry_assoc_state(sm->entry) : IEEE80211_SE_ASSOC_NONE;
        assoc_sm_change(sm, st == IEEE80211_SE_ASSOC_NONE ? ASSOC_STATE_AUTH : ASSOC_STATE_ASSOC);
        return 1;
    }
    case ASSOC_EVENT_JOIN_FAIL:
        ASSOC_DPRINTF(sm, "%s: join fail, current attempts %d, max attempts %d\n", __func__,
                      sm->cur_join_attempts, sm->max_join_attempts);
        wlan_mlme_cancel(sm->vap);
        sm->cur_join_attempts++;
        // The counter is raised before the test. With a maximum of 4, failures take it to 2, 3 and
        // 4 and join again; the fourth failure makes it 5 and ends the run, so 4 joins are tried
        // in total.
        if (sm->cur_join_attempts > sm->max_join_attempts) {
            ASSOC_DPRINTF(sm, "%s: join fail, stop trying again\n", __func__);
            assoc_sm_leave(sm);
        } else {
            ASSOC_DPRINTF(sm, "%s: try to join again, max tsfsync time %d\n", __func__, sm->max_tsfsync_time);
            assoc_sm_join(sm);
        }
        return 1;
    case ASSOC_EVENT_DISCONNECT_REQUEST:
    case ASSOC_EVENT_DISASSOC_REQUEST:
    case ASSOC_EVENT_BEACON_WAIT_TIMEOUT:
    case ASSOC_EVENT_BEACON_MISS:
        assoc_sm_cancel_and_leave(sm);
        return 1;
    default:
        return 0;
    }
}

/* ---- AUTH */

static void ieee80211_assoc_state_auth_entry(void* ctx)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    // Every entry counts as one attempt, and a retry is a change from AUTH to AUTH. This relies on
    // the engine running the entry function again for such a change.
    sm->cur_auth_attempts++;
    if (wlan_mlme_auth_request(sm->vap, sm->mlme_timeout) != 0) {
        ASSOC_DPRINTF(sm, "%s: auth_request failed retrying ...\n", __func__);
        // The failed call brings no completion event to wait for, so the timer supplies a TIMEOUT
        // 30 ms later, which is handled like AUTH_FAIL.
        assoc_sm_arm(sm, ASSOC_EVENT_TIMEOUT, ASSOC_SM_RETRY_MS);
    }
}

static int ieee80211_assoc_state_auth_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    switch (event) {
    case ASSOC_EVENT_AUTH_SUCCESS:
        assoc_sm_change(sm, ASSOC_STATE_ASSOC);
        return 1;
    case ASSOC_EVENT_AUTH_FAIL:
    case ASSOC_EVENT_TIMEOUT:
        // Set before the limit is checked, so the reason is in place when INIT entry reports the
        // last failure.
        sm->end_reason = WLAN_ASSOC_SM_REASON_AUTH_FAILED;
        // With a maximum of 6, failures at counts 1 to 5 retry and the sixth, where 6 < 6 is
        // false, gives up.
        if (sm->cur_auth_attempts < sm->max_auth_attempts) {
            assoc_sm_change(sm, ASSOC_STATE_AUTH);
        } else {
            ASSOC_DPRINTF(sm, "%s: max auth attempts reached \n", __func__);
            // Forgets the earlier progress, so a later run on this entry starts with
            // authentication.
            assoc_sm_set_entry_state(sm, IEEE80211_SE_ASSOC_NONE);
            assoc_sm_cancel_and_leave(sm);
        }
        return 1;
    case ASSOC_EVENT_DISCONNECT_REQUEST:
    case ASSOC_EVENT_DISASSOC_REQUEST:
        assoc_sm_cancel_and_leave(sm);
        return 1;
    case ASSOC_EVENT_DISASSOC:
        // The owner is told before authentication restarts. The attempt counter is not reset, so
        // these restarts draw on the same limit.
        assoc_sm_report(sm, WLAN_ASSOC_SM_EVENT_REASSOC, WLAN_ASSOC_SM_REASON_DISASSOC);
        assoc_sm_change(sm, ASSOC_STATE_AUTH);
        return 1;
    default:
        return 0;
    }
}

/* ---- ASSOC */

static void ieee80211_assoc_state_assoc_entry(void* ctx)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    sm->cur_assoc_attempts++;
    // An entry still marked associated gets a reassociation request naming prev_bssid; one marked
    // authenticated gets a plain association request. Both answers arrive in
    // assoc_sm_assoc_complete.
    if (sm->entry && ieee80211_scan_entry_assoc_state(sm->entry) == IEEE80211_SE_ASSOC_ASSOCIATED) {
        if (wlan_mlme_reassoc_request(sm->vap, sm->prev_bssid, sm->mlme_timeout) != 0) {
            ASSOC_DPRINTF(sm, "%s: reassoc request failed retrying ...\n", __func__);
            assoc_sm_arm(sm, ASSOC_EVENT_TIMEOUT, ASSOC_SM_RETRY_MS);
        }
    } else if (wlan_mlme_assoc_request(sm->vap, sm->mlme_timeout) != 0) {
        ASSOC_DPRINTF(sm, "%s: assoc request failed retrying ...\n", __func__);
        assoc_sm_arm(sm, ASSOC_EVENT_TIMEOUT, ASSOC_SM_RETRY_MS);
    }
}

static void ieee80211_assoc_state_assoc_exit(void* ctx)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    // A retry passes through here as well, so the old request is cancelled and its timer stopped
    // before entry sends the next one.
    wlan_mlme_cancel(sm->vap);
    MpTimerCancel(&sm->timer);
}

static int ieee80211_assoc_state_assoc_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    switch (event) {
    case ASSOC_EVENT_ASSOC_SUCCESS:
        // Starts the window in which a lost link may be rejoined at once.
        sm->assoc_time = os_get_timestamp_ms();
        assoc_sm_change(sm, ASSOC_STATE_CONNECTED);
        return 1;
    case ASSOC_EVENT_ASSOC_FAIL:
    case ASSOC_EVENT_TIMEOUT:
        // Works like the AUTH limit: at the default of 6, the sixth failure ends the run. The
        // change to INIT runs the exit function, which does the cancelling.
        if (sm->cur_assoc_attempts < sm->max_assoc_attempts) {
            sm->end_reason = WLAN_ASSOC_SM_REASON_ASSOC_FAILED;
            assoc_sm_change(sm, ASSOC_STATE_ASSOC);
        } else {
            ASSOC_DPRINTF(sm, "%s: max assoc attempts reached \n", __func__);
            assoc_sm_set_entry_state(sm, IEEE80211_SE_ASSOC_NONE);
            assoc_sm_change(sm, ASSOC_STATE_INIT);
        }
        return 1;
    case ASSOC_EVENT_DISCONNECT_REQUEST:
    case ASSOC_EVENT_DISASSOC_REQUEST:
        assoc_sm_set_entry_state(sm, IEEE80211_SE_ASSOC_NONE);
        assoc_sm_cancel_and_leave(sm);
        return 1;
    case ASSOC_EVENT_DISASSOC:
        assoc_sm_report(sm, WLAN_ASSOC_SM_EVENT_REASSOC, WLAN_ASSOC_SM_REASON_DISASSOC);
        // The disassociation callback has already set the entry to NONE, so authentication is
        // repeated before the next association request.
        assoc_sm_change(sm, ASSOC_STATE_AUTH);
        return 1;
    default:
        return 0;
    }
}

/* ---- CONNECTED */

static void ieee80211_assoc_state_connected_entry(void* ctx)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    // The link is brought up before the owner hears of success, so its handler can count on that
    // step being done. The status is a literal 0 because last_status may already hold a newer
    // notice's value.
    wlan_mlme_connection_up(sm->vap);
    struct wlan_assoc_sm_event ev = {WLAN_ASSOC_SM_EVENT_SUCCESS, 0, 0};
    if (sm->handler)
        sm->handler(sm, sm->handler_arg, &ev);
}

// Resets the attempt counters so that a rejoin from here has its full number of tries. Since
// last_status is zeroed too, an INIT entry that follows reports status 0 unless a new notice has
// arrived.
static void ieee80211_assoc_state_connected_exit(void* ctx)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    wlan_mlme_connection_down(sm->vap);
    sm->cur_auth_attempts = 0;
    sm->cur_assoc_attempts = 0;
    sm->last_status = 0;
    sm->flags &= ~ASSOC_SM_FLAG_CONNECTED;
    uint8_t bssid[IEEE80211_ADDR_LEN];
    assoc_sm_bss_address(sm, bssid);
    // Selects the key by the BSS address, with no key index given.
    wlan_del_key(sm->vap, IEEE80211_KEYIX_NONE, bssid);
}

/* Link lost: reconnect at once while the reconnect rules allow it. */
static void assoc_sm_quick_reconnect(struct wlan_assoc_sm* sm, uint32_t owner_reason)
{
    // Read before any state change, because the exit from CONNECTED zeroes last_status.
    uint32_t reason = sm->last_status;
    // Reasons 2 and 4 with the vap parameter set rejoin without touching the counter or the time
    // limit.
    if ((reason == 2 || reason == 4) && wlan_vap_param_get(sm->vap, IEEE80211_VAP_PARAM_RECONNECT_ON_REASON)) {
        assoc_sm_report(sm, WLAN_ASSOC_SM_EVENT_REASSOC, owner_reason);
        assoc_sm_change(sm, ASSOC_STATE_JOIN);
    } else if (sm->quick_reconnects < ASSOC_SM_QUICK_RECONNECTS &&
               (uint32_t)(os_get_timestamp_ms() - sm->assoc_time) < ASSOC_SM_QUICK_RECONNECT_MS) {
        sm->quick_reconnects++;
        assoc_sm_report(sm, WLAN_ASSOC_SM_EVENT_REASSOC, owner_reason);
        assoc_sm_change(sm, ASSOC_STATE_JOIN);
    } else {
        assoc_sm_change(sm, ASSOC_STATE_INIT);
    }
}

static int ieee80211_assoc_state_connected_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    switch (event) {
    case ASSOC_EVENT_DISCONNECT_REQUEST:
        assoc_sm_change(sm, ASSOC_STATE_INIT);
        return 1;
    // The one state where the two stop requests differ: here a disassociation frame is sent before
    // the run ends.
    case ASSOC_EVENT_DISASSOC_REQUEST:
        assoc_sm_change(sm, ASSOC_STATE_DISASSOC);
        return 1;
    // A silent access point ends the run; the quick reconnect rules cover peer notices only.
    case ASSOC_EVENT_BEACON_MISS:
        sm->end_reason = WLAN_ASSOC_SM_REASON_BEACON_MISS;
        assoc_sm_change(sm, ASSOC_STATE_INIT);
        return 1;
    case ASSOC_EVENT_RECONNECT_REQUEST:
        // A reset request leaves the entry's association state alone, so an entry still marked
        // associated passes from JOIN directly to reassociation.
        assoc_sm_change(sm, ASSOC_STATE_JOIN);
        return 1;
    case ASSOC_EVENT_DEAUTH:
        // The recorded reason outlives a quick reconnect. Unless a later failure overwrites it, a
        // stop afterwards still reports it.
        if (sm->last_status == ASSOC_SM_REASON_ASSOC_REJECT)
            sm->end_reason = WLAN_ASSOC_SM_REASON_ASSOC_REJECT;
        assoc_sm_quick_reconnect(sm, WLAN_ASSOC_SM_REASON_DEAUTH);
        return 1;
    case ASSOC_EVENT_DISASSOC:
        assoc_sm_quick_reconnect(sm, WLAN_ASSOC_SM_REASON_DISASSOC);
        return 1;
    default:
        return 0;
    }
}

/* ---- DISASSOC */

static void tx_disassoc_req_completion(struct ieee80211_vap*, struct wbuf*, void* arg, const uint8_t*,
                                       const uint8_t*, const uint8_t*, const struct ieee80211_tx_status* ts)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)arg;
    // A missing status record counts as 0, the same as a frame sent without error.
    uint32_t status = ts ? ts->ts_flags : 0;
    ASSOC_DPRINTF(sm, "%s: Tx disassoc. status=%d\n", __func__, (int)status);
    // A failed frame is tried again after 20 ms while retries remain. Otherwise DISASSOC_SENT ends
    // the state, whether or not the last frame went out.
    if (status && sm->disassoc_retries)
        assoc_sm_arm(sm, ASSOC_EVENT_DISASSOC_RETRY, ASSOC_SM_DISASSOC_RETRY_MS);
    else
        assoc_sm_post(sm, ASSOC_EVENT_DISASSOC_SENT);
}

static int32_t assoc_sm_send_disassoc(struct wlan_assoc_sm* sm)
{
    uint8_t bssid[IEEE80211_ADDR_LEN];
    assoc_sm_bss_address(sm, bssid);
    return wlan_mlme_disassoc_request_with_callback(sm->vap, bssid, ASSOC_SM_REASON_ASSOC_REJECT,
                                                    tx_disassoc_req_completion, sm);
}

static void ieee80211_assoc_state_disassoc_entry(void* ctx)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    sm->disassoc_retries = ASSOC_SM_DISASSOC_RETRIES;
    // A failed first send is tolerated because the timer armed below brings a retry event anyway.
    if (assoc_sm_send_disassoc(sm) != 0)
        ASSOC_DPRINTF(sm, "%s: ignore send disassoc failure \n", __func__);
    // Done regardless of the send result, so the next run on this entry cannot skip
    // authentication.
    assoc_sm_set_entry_state(sm, IEEE80211_SE_ASSOC_NONE);
    /* A synchronous stop may come at DISPATCH: no sleeping, a short timer. */
    assoc_sm_arm(sm, ASSOC_EVENT_DISASSOC_RETRY,
                 (sm->flags & ASSOC_SM_FLAG_SYNC_STOP) ? ASSOC_SM_SYNC_DISASSOC_MS : ASSOC_SM_DISASSOC_RETRY_MS);
}

static void ieee80211_assoc_state_disassoc_exit(void* ctx)
{
    MpTimerCancel(&((struct wlan_assoc_sm*)ctx)->timer);
}

// The retry counter falls after a resend is accepted. Entry sends one frame and 75 resends may
// follow, 76 in all. No timer is armed after a resend: the next step comes from its completion
// callback, which arms a retry or posts DISASSOC_SENT.
static int ieee80211_assoc_state_disassoc_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    switch (event) {
    case ASSOC_EVENT_DISASSOC_RETRY:
        if (!sm->disassoc_retries) {
            assoc_sm_change(sm, ASSOC_STATE_INIT);
        } else if (assoc_sm_send_disassoc(sm) != 0) {
            ASSOC_DPRINTF(sm, "%s: send disassoc failed \n", __func__);
            assoc_sm_change(sm, ASSOC_STATE_INIT);
        } else {
            sm->disassoc_retries--;
        }
        return 1;
    case ASSOC_EVENT_DISASSOC_SENT:
    case ASSOC_EVENT_TIMEOUT:
        assoc_sm_change(sm, ASSOC_STATE_INIT);
        return 1;
    default:
        return 0;
    }
}

/* ---- MLME_WAIT */

static void ieee80211_assoc_state_mlme_wait_entry(void* ctx)
{
    // Gives the cancelled request time to complete before INIT undoes the connection; the progress
    // is polled every 10 ms.
    assoc_sm_arm((struct wlan_assoc_sm*)ctx, ASSOC_EVENT_TIMEOUT, ASSOC_SM_MLME_WAIT_MS);
}

static int ieee80211_assoc_state_mlme_wait_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    // Other events are left unhandled here. A stop during the wait still shows in the final
    // report, because wlan_assoc_sm_stop sets its flag before it posts.
    if (event != ASSOC_EVENT_TIMEOUT)
        return 0;
    if (wlan_mlme_operation_in_progress(sm->vap)) {
        ASSOC_DPRINTF(sm, "%s: waiting for mlme cancel to complete \n", __func__);
        assoc_sm_arm(sm, ASSOC_EVENT_TIMEOUT, ASSOC_SM_MLME_WAIT_MS);
    } else {
        assoc_sm_change(sm, ASSOC_STATE_INIT);
    }
    return 1;
}

static constexpr uint8_t N = IEEE80211_HSM_STATE_NONE;   /* flat machine: no parents */
// Rows follow the order of assoc_sm_state. A null exit means that leaving the state needs no
// clean-up of its own.
static const ieee80211_sm_state_desc kAssocStates[ASSOC_STATE_COUNT] = {
    {ASSOC_STATE_INIT, N, N, 0, "INIT", ieee80211_assoc_state_init_entry, nullptr, ieee80211_assoc_state_init_event},
    {ASSOC_STATE_JOIN, N, N, 0, "JOIN", ieee80211_assoc_state_join_entry, ieee80211_assoc_state_join_exit,
     ieee80211_assoc_state_join_event},
    {ASSOC_STATE_AUTH, N, N, 0, "AUTH", ieee80211_assoc_state_auth_entry, nullptr, ieee80211_assoc_state_auth_event},
    {ASSOC_STATE_ASSOC, N, N, 0, "ASSOC", ieee80211_assoc_state_assoc_entry, ieee80211_assoc_state_assoc_exit,
     ieee80211_assoc_state_assoc_event},
    {ASSOC_STATE_CONNECTED, N, N, 0, "CONNECTED", ieee80211_assoc_state_connected_entry,
     ieee80211_assoc_state_connected_exit, ieee80211_assoc_state_connected_event},
    {ASSOC_STATE_DISASSOC, N, N, 0, "DISASSOC", ieee80211_assoc_state_disassoc_entry,
     ieee80211_assoc_state_disassoc_exit, ieee80211_assoc_state_disassoc_event},
    {ASSOC_STATE_MLME_WAIT, N, N, 0, "MLME_WAIT", ieee80211_assoc_state_mlme_wait_entry, nullptr,
     ieee80211_assoc_state_mlme_wait_event},
};

/* ---- MLME results and vap notices: each only posts */

static void assoc_sm_store_and_post(void* ctx, int32_t status, uint16_t event)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)ctx;
    // Written before the post so that the queued event finds its status in place.
    sm->last_status = (uint8_t)status;
    assoc_sm_post(sm, event);
}

static void assoc_sm_join_complete(void* ctx, int32_t status, wlan_if_t)
{
    assoc_sm_store_and_post(ctx, status, status == 0 ? ASSOC_EVENT_JOIN_SUCCESS : ASSOC_EVENT_JOIN_FAIL);
}

static void assoc_sm_auth_complete(void* ctx, int32_t status, wlan_if_t)
{
    // Marked on success only; a failure leaves the entry as it was until the state handler gives
    // up. The mark is set before the post, so the next state already sees it.
    if (status == 0)
        assoc_sm_set_entry_state((struct wlan_assoc_sm*)ctx, IEEE80211_SE_ASSOC_AUTHENTICATED);
    assoc_sm_store_and_post(ctx, status, status == 0 ? ASSOC_EVENT_AUTH_SUCCESS : ASSOC_EVENT_AUTH_FAIL);
}

// Serves both association and reassociation, since the machine treats their results alike.
static void assoc_sm_assoc_complete(void* ctx, int32_t status, uint16_t, void*)
{
    if (status == 0)
        assoc_sm_set_entry_state((struct wlan_assoc_sm*)ctx, IEEE80211_SE_ASSOC_ASSOCIATED);
    assoc_sm_store_and_post(ctx, status, status == 0 ? ASSOC_EVENT_ASSOC_SUCCESS : ASSOC_EVENT_ASSOC_FAIL);
}

static void assoc_sm_deauth_indication(void* ctx, const uint8_t*, uint16_t reason)
{
    // The peer no longer knows us, so the mark is dropped at once and a rejoin has to authenticate
    // again.
    assoc_sm_set_entry_state((struct wlan_assoc_sm*)ctx, IEEE80211_SE_ASSOC_NONE);
    assoc_sm_store_and_post(ctx, reason, ASSOC_EVENT_DEAUTH);
}

static void assoc_sm_disassoc_indication(void* ctx, const uint8_t*, uint32_t reason)
{
    assoc_sm_set_entry_state((struct wlan_assoc_sm*)ctx, IEEE80211_SE_ASSOC_NONE);
    assoc_sm_store_and_post(ctx, (int32_t)reason, ASSOC_EVENT_DISASSOC);
}

static void assoc_sm_beacon_miss(void* ctx, wlan_if_t)
{
    assoc_sm_post((struct wlan_assoc_sm*)ctx, ASSOC_EVENT_BEACON_MISS);
}

static void assoc_sm_reset_request(void* ctx, wlan_if_t)
{
    assoc_sm_post((struct wlan_assoc_sm*)ctx, ASSOC_EVENT_RECONNECT_REQUEST);
}

static const struct ieee80211_mlme_handler_table kAssocMlmeHandlers = {
    .mlme_join_complete_infra = assoc_sm_join_complete,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = assoc_sm_auth_complete,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = assoc_sm_assoc_complete,
    .mlme_reassoc_complete = assoc_sm_assoc_complete,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = assoc_sm_deauth_indication,
    .mlme_assoc_indication = nullptr,
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = assoc_sm_disassoc_indication,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

// Registered and unregistered with sm as the context; the same pair must be given both times.
static const struct ieee80211_vap_misc_handler_table kAssocMiscHandlers = {
    .wlan_channel_change = nullptr,
    .wlan_country_changed = nullptr,
    .wlan_linkrate_notify = nullptr,
    .wlan_michael_failure = nullptr,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = assoc_sm_beacon_miss,
    .wlan_beacon_rssi_indication = nullptr,
    .wlan_reset_request = assoc_sm_reset_request,
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = nullptr,
    .wlan_ap_stopped = nullptr,
};

// Posts and does nothing else, so the state work stays with the engine that runs the event
// handlers.
static void assoc_sm_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)context;
    ASSOC_DPRINTF(sm, "%s: timed out cur state %s \n", __func__, ieee80211_sm_current_state_name(sm->hsm));
    assoc_sm_post(sm, sm->timer_event);
}

/* ---- interface */

wlan_assoc_sm_t wlan_assoc_sm_create(void* osdev, wlan_if_t vap)
{
    kdl_mem_handle* mem = ieee80211_ic_mem(vap->iv_ic);
    struct wlan_assoc_sm* sm = (struct wlan_assoc_sm*)OS_MALLOC(mem, sizeof(*sm), kdl_os_mem_zero_cb);
    if (!sm)
        return nullptr;
    memset(sm, 0, sizeof(*sm));
    sm->osdev = osdev;
    // Set before the engine is created, because both assoc_sm_print and the debug macro reach the
    // log through the vap.
    sm->vap = vap;
    sm->hsm = ieee80211_sm_create(osdev, "assoc", sm, ASSOC_STATE_INIT, kAssocStates, ASSOC_STATE_COUNT, 16, 0, 2, 0,
                                  assoc_sm_print, kAssocEventNames, ASSOC_EVENT_COUNT);
    if (!sm->hsm) {
        ASSOC_DPRINTF(sm, "%s : ieee80211_sm_create failed\n", __func__);
        OS_FREE(mem, sm);
        return nullptr;
    }
    sm->max_join_attempts = 4;
    sm->max_assoc_attempts = 6;
    sm->max_auth_attempts = 6;
    sm->max_tsfsync_time = 600;
    sm->mlme_timeout = 200;
    // The timer comes after the engine because its handler posts into hsm. A failure undoes the
    // earlier steps and returns null.
    if (MpTimerCreateCtx(osdev, &sm->timer, assoc_sm_timer_handler, sm) != NDIS_STATUS_SUCCESS) {
        ieee80211_sm_free(sm->hsm);
        OS_FREE(mem, sm);
        return nullptr;
    }
    // Registered last, so that no callback can reach an object that is only partly built.
    wlan_vap_register_mlme_event_handlers(vap, sm, &kAssocMlmeHandlers);
    wlan_vap_register_misc_handler(vap, sm, &kAssocMiscHandlers);
    return sm;
}

// The run must be over. Do not call this from the event handler: INIT entry still writes to sm
// after the handler returns. The timer and both handler tables go before the engine, since their
// callbacks post into it.
void wlan_assoc_sm_delete(wlan_assoc_sm_t sm)
{
    if (sm->flags & ASSOC_SM_FLAG_RUNNING)
        ASSOC_DPRINTF(sm, "%s : can not delete while still runing \n", __func__);
    MpTimerCancel(&sm->timer);
    MpTimerFree(&sm->timer);
    if (wlan_vap_unregister_misc_handler(sm->vap, sm, &kAssocMiscHandlers) != 0)
        ASSOC_DPRINTF(sm, "%s : unregister nusc evt handler failed \n", __func__);
    if (wlan_vap_unregister_mlme_event_handlers(sm->vap, sm, &kAssocMlmeHandlers) != 0)
        ASSOC_DPRINTF(sm, "%s : unregister mlme evt handler failed \n", __func__);
    ieee80211_sm_free(sm->hsm);
    OS_FREE(ieee80211_ic_mem(sm->vap->iv_ic), sm);
}

// Set this before start, or reports made in between are lost.
void wlan_assoc_sm_set_event_handler(wlan_assoc_sm_t sm, wlan_assoc_sm_event_handler handler, void* arg)
{
    sm->handler = handler;
    sm->handler_arg = arg;
}

// A return of 0 means that the run is queued; its outcome comes through the event handler. Errors
// are plain status codes: a null entry gives KEL_STATUS_INVALID_PARAMETER, a run in progress
// KEL_STATUS_NOT_FOUND.
int32_t wlan_assoc_sm_start(wlan_assoc_sm_t sm, struct ieee80211_scan_entry* entry, const uint8_t* prev_bssid)
{
    if (!entry)
        return KEL_STATUS_INVALID_PARAMETER;
    if (sm->flags & ASSOC_SM_FLAG_RUNNING) {
        ASSOC_DPRINTF(sm, "%s: association SM is already running!!  \n", __func__);
        return KEL_STATUS_NOT_FOUND;
    }
    sm->flags |= ASSOC_SM_FLAG_RUNNING;
    if (prev_bssid)
        ieee80211_addr_copy(sm->prev_bssid, prev_bssid);
    ieee80211_sm_force_state(sm->hsm, ASSOC_STATE_INIT, nullptr);
    // Keeps the entry alive for the run; INIT entry gives the reference back.
    wlan_scan_entry_reference_inc(entry, __func__, __LINE__);
    sm->entry = entry;
    assoc_sm_post(sm, ieee80211_scan_entry_assoc_state(entry) == IEEE80211_SE_ASSOC_ASSOCIATED
                          ? ASSOC_EVENT_REASSOC_REQUEST
                          : ASSOC_EVENT_CONNECT_REQUEST);
    return 0;
}

// Queues the end of the run and returns before it has happened, with the synchronous flag too; the
// DISCONNECT report marks the end. A second stop in the same run is refused, so at most one stop
// event is queued per run.
int32_t wlan_assoc_sm_stop(wlan_assoc_sm_t sm, uint32_t flags)
{
    if (!(sm->flags & ASSOC_SM_FLAG_RUNNING)) {
        ASSOC_DPRINTF(sm, "%s: association SM is already stopped  !!  \n", __func__);
        return KEL_STATUS_NOT_FOUND;
    }
    if (sm->flags & ASSOC_SM_FLAG_STOP) {
        ASSOC_DPRINTF(sm, "%s: association SM is already being stopped !!  \n", __func__);
        return KEL_STATUS_NOT_FOUND;
    }
    sm->flags |= ASSOC_SM_FLAG_STOP;
    if (flags & IEEE80211_ASSOC_SM_STOP_SYNC)
        sm->flags |= ASSOC_SM_FLAG_SYNC_STOP;
    /* The engine has no synchronous post on this platform: a synchronous
       stop goes through the queue as well, so the run still ends in INIT. */
    assoc_sm_post(sm, (flags & IEEE80211_ASSOC_SM_STOP_DISASSOC) ? ASSOC_EVENT_DISASSOC_REQUEST
                                                                 : ASSOC_EVENT_DISCONNECT_REQUEST);
    return 0;
}
