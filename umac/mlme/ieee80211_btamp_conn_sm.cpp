// The BT-AMP connection machine: states, MLME handlers, timer and the
// record's life cycle.
#include "umac/mlme/ieee80211_btamp_conn_sm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/node/ieee80211_node.h"
#include "umac/node/ieee80211_node_modules.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr int32_t kStatusInvalidParameter = (int32_t)0xC000000D;
constexpr int32_t kStatusAlreadyRunning = (int32_t)0xC001001D;
constexpr int32_t kMlmeTimeout = 16;             // MLME completion status of a request that timed out
constexpr uint32_t kRetryMs = 30;                // a request that could not be sent, and the MLME's wait
constexpr uint32_t kDefaultTimeoutMs = 9000;
constexpr uint16_t kReasonLeaving = 3;           // deauthentication: the station is leaving
constexpr uint16_t kQueueDepth = 16;
constexpr uint16_t kEventData = 4;               // STOP's 32-bit reason

#define BTAMP_DPRINTF(rec, ...) IEEE80211_DPRINTF((rec)->vap, IEEE80211_MSG_STATE, __VA_ARGS__)

// Indexed by event number, so the order must follow btamp_conn_event; a new event needs its name
// at the same position.
const char* const kEventNames[BTAMP_CONN_EVENT_COUNT] = {
    "START", "STOP", "JOIN_SUCCESS", "AUTH_SUCCESS", "AUTH_FAIL", "ASSOC_SUCCESS",
    "ASSOC_FAIL", "TIMEOUT", "DEAUTH", "DISASSOC", "",
};

// Each peer's machine prints from its own delivery context, several at once:
// the line is built on the caller's stack.
void btamp_conn_print(void* context, const char* format, ...)
{
    // The body is cut at 199 characters and the whole line at 255, so a long message loses its
    // tail instead of overrunning the stack buffers.
    auto* rec = (BTAMP_CONN*)context;
    char line[256];
    char body[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(body, sizeof body, format, args);
    va_end(args);
    std::snprintf(line, sizeof line, "%s(%s)", body, ieee80211_mac_str(rec->peer).s);
    // The finished line goes through "%s" so that a percent sign in it is not taken as a format a
    // second time.
    IEEE80211_DPRINTF(rec->vap, IEEE80211_MSG_STATE, "%s", line);
}

// Interlocked because the owner's start and stop and the machine's own deliveries change different
// bits of the same word; a plain read-modify-write could lose one of them.
void set_flags(BTAMP_CONN* rec, LONG bits) { InterlockedOr(&rec->flags, bits); }
void clear_flags(BTAMP_CONN* rec, LONG bits) { InterlockedAnd(&rec->flags, ~bits); }
// Exchanging 0 for 0 leaves the word as it is and returns its current value, which makes this an
// atomic read.
LONG flags_of(BTAMP_CONN* rec) { return InterlockedCompareExchange(&rec->flags, 0, 0); }
// The owner's stop changes other flag bits from its own context.
bool joining(BTAMP_CONN* rec) { return (flags_of(rec) & BTAMP_CONN_JOINING) != 0; }

// with_data tells an event without a payload from one whose payload happens to be 0: a stop with
// reason 0 still carries its four bytes.
void post(BTAMP_CONN* rec, uint16_t event, uint32_t data = 0, bool with_data = false)
{
    ieee80211_sm_post_event(rec->hsm, event, with_data ? sizeof data : 0, with_data ? &data : nullptr);
}

void change(BTAMP_CONN* rec, uint8_t state) { ieee80211_sm_change_state(rec->hsm, state); }

// Keeps the outcome until INIT's entry hands it to the owner, so it must be called before the
// change to INIT. Both values are stored as bytes: a stop reason has to lie within 0 to 255 to
// come back whole.
void record_outcome(BTAMP_CONN* rec, uint32_t event, uint32_t status)
{
    rec->notify_event = (uint8_t)event;
    rec->notify_status = (uint8_t)status;
}

void notify(BTAMP_CONN* rec, uint32_t event, uint32_t status)
{
    // The notification lives on this stack frame, so the callback may read it only until it
    // returns.
    const btamp_conn_notification n = {event, status};
    if (rec->callback)
        rec->callback(rec, rec->peer, rec->callback_arg, &n);
}

// A missing or short payload gives reason 0. The bytes are copied out because the payload pointer
// has no promised alignment for a 32-bit read.
uint32_t stop_reason(uint16_t length, const void* data)
{
    uint32_t reason = 0;
    if (data && length >= sizeof reason)
        std::memcpy(&reason, data, sizeof reason);
    return reason;
}

void deauthenticate(BTAMP_CONN* rec) { wlan_mlme_deauth_request(rec->vap, rec->peer, kReasonLeaving); }

void cancel_timer(void* context) { MpTimerCancel(&((BTAMP_CONN*)context)->timer); }

/* ---- INIT */

void ieee80211_btamp_conn_state_init_entry(void* context)
{
    auto* rec = (BTAMP_CONN*)context;
    // INIT can be entered with nothing to report. BEGUN marks a run that reached JOIN; the waiting
    // side skips JOIN and is recognised by the attempt that AUTH's entry counted.
    if (!(flags_of(rec) & BTAMP_CONN_BEGUN) && rec->auth_attempts == 0)
        return;
    clear_flags(rec, BTAMP_CONN_BEGUN);
    // Both counters start from zero for the next run, and a cleared auth_attempts also keeps a
    // further entry to INIT from reporting the same outcome twice.
    rec->auth_attempts = 0;
    rec->assoc_attempts = 0;
    notify(rec, rec->notify_event, rec->notify_status);
    // RUNNING falls after the callback, so a start made from inside it is still refused as already
    // running. STOPPING is left set: a record that was stopped does not start again.
    clear_flags(rec, BTAMP_CONN_RUNNING);
}

int ieee80211_btamp_conn_state_init_event(void* context, uint16_t event, uint16_t, void*)
{
    auto* rec = (BTAMP_CONN*)context;
    switch (event) {
    case BTAMP_CONN_EVENT_START:
        // The waiting side has no beacon to join on and goes straight to AUTH, where it waits for
        // the peer's request.
        change(rec, joining(rec) ? BTAMP_CONN_STATE_JOIN : BTAMP_CONN_STATE_AUTH);
        return 1;
    // A run that ended by itself just before the stop was delivered has already told its owner, so
    // the stop is consumed without a second notification.
    case BTAMP_CONN_EVENT_STOP:
        return 1;
    default:
        return 0;
    }
}

/* ---- JOIN: the peer's beacon completes the join */

void ieee80211_btamp_conn_state_join_entry(void* context)
{
    auto* rec = (BTAMP_CONN*)context;
    // Without this mark a stop or timeout in JOIN would reach INIT with auth_attempts still 0 and
    // the owner would hear nothing.
    set_flags(rec, BTAMP_CONN_BEGUN);
    // Armed before the probe goes out, so the state ends even when there is no node to probe with
    // or no beacon follows.
    MpTimerSet(&rec->timer, rec->timeout);
    BTAMP_DPRINTF(rec, "%s: probe request\n", __func__);
    ieee80211_node* ni = rec->node;
    // The probe is directed: the peer is both destination and BSSID, and the SSID is the one that
    // create wrote into the cloned node.
    if (ni)
        ieee80211_send_probe_request(ni, rec->vap->iv_myaddr, rec->peer, rec->peer, ni->ni_essid, ni->ni_esslen,
                                     nullptr, 0);
}

int ieee80211_btamp_conn_state_join_event(void* context, uint16_t event, uint16_t length, void* data)
{
    auto* rec = (BTAMP_CONN*)context;
    switch (event) {
    case BTAMP_CONN_EVENT_STOP:
        record_outcome(rec, BTAMP_CONN_NOTIFY_ENDED, stop_reason(length, data));
        change(rec, BTAMP_CONN_STATE_INIT);
        return 1;
    case BTAMP_CONN_EVENT_JOIN_SUCCESS:
        change(rec, BTAMP_CONN_STATE_AUTH);
        return 1;
    // JOIN has no retry: one probe and one wait of rec->timeout, then the run fails with status 1.
    case BTAMP_CONN_EVENT_TIMEOUT:
        record_outcome(rec, BTAMP_CONN_NOTIFY_FAILED, 1);
        change(rec, BTAMP_CONN_STATE_INIT);
        return 1;
    default:
        return 0;
    }
}

/* ---- AUTH and ASSOC: a request, its answer, retries on the joining side */

struct Attempt {
    // The state this attempt belongs to. A retry changes to it again and relies on its entry being
    // run once more, which counts and sends the next request.
    uint8_t state;
    uint8_t next;                         // on success
    uint16_t success, failure;            // the events of the answer
    // Members of the record rather than values, so that the same code counts and compares either
    // the authentication or the association attempts.
    uint8_t BTAMP_CONN::*count;
    uint8_t BTAMP_CONN::*limit;
    // The third argument is how long, in milliseconds, the MLME waits for the answer.
    int32_t (*request)(wlan_if_t, const uint8_t*, uint32_t, void*);
    bool deauth_on_stop;                  // associating: the peer knows us already
    const char* name;
    const char* send_failed;
    const char* retry;
    const char* give_up;
};

// A stop while authenticating ends the run without a frame to the peer.
const Attempt kAuth = {BTAMP_CONN_STATE_AUTH, BTAMP_CONN_STATE_ASSOC, BTAMP_CONN_EVENT_AUTH_SUCCESS,
                       BTAMP_CONN_EVENT_AUTH_FAIL, &BTAMP_CONN::auth_attempts, &BTAMP_CONN::max_auth_attempts,
                       ieee80211_mlme_auth_request_btamp, false, "auth", "auth_request failed retrying ...",
                       "Auth timeout, retry", "max auth attempts reached "};
// A stop while associating sends a deauthentication first, since authentication has already
// succeeded by then.
const Attempt kAssoc = {BTAMP_CONN_STATE_ASSOC, BTAMP_CONN_STATE_AUTHORIZED, BTAMP_CONN_EVENT_ASSOC_SUCCESS,
                        BTAMP_CONN_EVENT_ASSOC_FAIL, &BTAMP_CONN::assoc_attempts, &BTAMP_CONN::max_assoc_attempts,
                        ieee80211_mlme_assoc_request_btamp, true, "assoc", "assoc request failed retrying ...",
                        "Assoc timeout, retry ...", "max assoc attempts reached "};

// Counts an attempt. The waiting side waits for the peer; the joining side
// sends its request, or tries again after 30 ms when it cannot.
void attempt_entry(BTAMP_CONN* rec, const Attempt& a)
{
    // Counted on both sides and before the request is tried, so a request that could not be sent
    // uses up an attempt too. With a limit of 3 the timeouts after attempts 1 and 2 retry and the
    // one after attempt 3 gives up.
    rec->*a.count += 1;
    if (!joining(rec)) {
        // The waiting side gets a single wait of the full timeout, 9000 ms by default.
        MpTimerSet(&rec->timer, rec->timeout);
        return;
    }
    // A request that was accepted arms no timer here: the MLME's completion ends the wait, and its
    // status 16 is posted as the same TIMEOUT event that the timer posts after a failed send.
    if (a.request(rec->vap, rec->peer, kRetryMs, nullptr) != 0) {
        BTAMP_DPRINTF(rec, "%s: %s\n", a.name, a.send_failed);
        MpTimerSet(&rec->timer, kRetryMs);
    }
}

// Shared by AUTH and ASSOC on both sides. The answer's events differ per attempt and are not
// constants, so they are compared before the switch.
int attempt_event(BTAMP_CONN* rec, const Attempt& a, uint16_t event, uint16_t length, void* data)
{
    if (event == a.success) {
        change(rec, a.next);
        return 1;
    }
    if (event == a.failure) {
        // Status 0 tells the owner that the peer refused, as opposed to 1 for a timeout. A refusal
        // is final and is not retried, even with attempts left.
        record_outcome(rec, BTAMP_CONN_NOTIFY_FAILED, 0);
        change(rec, BTAMP_CONN_STATE_INIT);
        return 1;
    }
    switch (event) {
    case BTAMP_CONN_EVENT_STOP:
        record_outcome(rec, BTAMP_CONN_NOTIFY_ENDED, stop_reason(length, data));
        // Sent before the change, while the run is still in progress; INIT's entry then tells the
        // owner that it has ended.
        if (a.deauth_on_stop)
            deauthenticate(rec);
        change(rec, BTAMP_CONN_STATE_INIT);
        return 1;
    case BTAMP_CONN_EVENT_TIMEOUT:
        // The waiting side sends nothing that could be repeated, so its first timeout ends the
        // run.
        if (joining(rec) && rec->*a.count < rec->*a.limit) {
            BTAMP_DPRINTF(rec, "%s: %s\n", a.name, a.retry);
            change(rec, a.state);
            return 1;
        }
        if (joining(rec))
            BTAMP_DPRINTF(rec, "%s: %s\n", a.name, a.give_up);
        record_outcome(rec, BTAMP_CONN_NOTIFY_FAILED, 1);
        change(rec, BTAMP_CONN_STATE_INIT);
        return 1;
    case BTAMP_CONN_EVENT_DEAUTH:
        record_outcome(rec, BTAMP_CONN_NOTIFY_ENDED, 3);
        change(rec, BTAMP_CONN_STATE_INIT);
        return 1;
    default:
        return 0;
    }
}

// The state table wants functions of one plain signature; these four bind the shared attempt code
// to its description.
void ieee80211_btamp_conn_state_auth_entry(void* context) { attempt_entry((BTAMP_CONN*)context, kAuth); }
int ieee80211_btamp_conn_state_auth_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return attempt_event((BTAMP_CONN*)context, kAuth, event, length, data);
}
void ieee80211_btamp_conn_state_assoc_entry(void* context) { attempt_entry((BTAMP_CONN*)context, kAssoc); }
int ieee80211_btamp_conn_state_assoc_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return attempt_event((BTAMP_CONN*)context, kAssoc, event, length, data);
}

/* ---- AUTHORIZED and AUTHORIZED_HOLD */

void ieee80211_btamp_conn_state_authorized_entry(void* context)
{
    auto* rec = (BTAMP_CONN*)context;
    // The node is opened before the owner is told, so that the owner can use the link from inside
    // its callback. This notification goes out directly, since the run goes on and INIT is not
    // entered.
    wlan_node_set_authorized(rec->vap, 1, rec->peer);
    notify(rec, BTAMP_CONN_NOTIFY_AUTHORIZED, 0);
}

// What both connected states do with a stop or the peer's departure.
int connected_event(BTAMP_CONN* rec, uint16_t event, uint16_t length, void* data)
{
    switch (event) {
    case BTAMP_CONN_EVENT_STOP:
        record_outcome(rec, BTAMP_CONN_NOTIFY_ENDED, stop_reason(length, data));
        // A frame is sent for our own stop, but not when the peer has left by itself, as in the
        // cases below.
        deauthenticate(rec);
        change(rec, BTAMP_CONN_STATE_INIT);
        return 1;
    case BTAMP_CONN_EVENT_DEAUTH:
    case BTAMP_CONN_EVENT_DISASSOC:
        // Status 3 stands for the peer's departure. The owner cannot tell a deauthentication from
        // a disassociation, nor either from a stop it requested with reason 3.
        record_outcome(rec, BTAMP_CONN_NOTIFY_ENDED, 3);
        change(rec, BTAMP_CONN_STATE_INIT);
        return 1;
    default:
        return 0;
    }
}

int ieee80211_btamp_conn_state_authorized_event(void* context, uint16_t event, uint16_t length, void* data)
{
    auto* rec = (BTAMP_CONN*)context;
    // HOLD has a meaning in this state alone; everything else is treated as in AUTHORIZED_HOLD.
    if (event == BTAMP_CONN_EVENT_HOLD) {
        change(rec, BTAMP_CONN_STATE_AUTHORIZED_HOLD);
        return 1;
    }
    return connected_event(rec, event, length, data);
}

// The difference from AUTHORIZED lies in the state table: entering AUTHORIZED_HOLD authorizes the
// peer, and leaving it withdraws that and deletes the keys.
int ieee80211_btamp_conn_state_hold_event(void* context, uint16_t event, uint16_t length, void* data)
{
    return connected_event((BTAMP_CONN*)context, event, length, data);
}

// Exits cancel the state's own timer: a timeout armed in one state must not
// count as an attempt of the next.
const ieee80211_sm_state_desc kStates[BTAMP_CONN_STATE_COUNT] = {
    {BTAMP_CONN_STATE_INIT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "INIT",
     ieee80211_btamp_conn_state_init_entry, nullptr, ieee80211_btamp_conn_state_init_event},
    {BTAMP_CONN_STATE_JOIN, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "JOIN",
     ieee80211_btamp_conn_state_join_entry, cancel_timer, ieee80211_btamp_conn_state_join_event},
    {BTAMP_CONN_STATE_AUTH, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "AUTH",
     ieee80211_btamp_conn_state_auth_entry, cancel_timer, ieee80211_btamp_conn_state_auth_event},
    {BTAMP_CONN_STATE_ASSOC, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "ASSOC",
     ieee80211_btamp_conn_state_assoc_entry, cancel_timer, ieee80211_btamp_conn_state_assoc_event},
    {BTAMP_CONN_STATE_AUTHORIZED, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "AUTHORIZED",
     ieee80211_btamp_conn_state_authorized_entry, nullptr, ieee80211_btamp_conn_state_authorized_event},
    {BTAMP_CONN_STATE_AUTHORIZED_HOLD, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "AUTHORIZED_HOLD",
     btamp_conn_authorize_peer, btamp_conn_unauthorize_peer, ieee80211_btamp_conn_state_hold_event},
};

void btamp_conn_sm_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    auto* rec = (BTAMP_CONN*)context;
    // Read for the trace alone and checked against the table's size before it is used as an index.
    // The state may change before the event is delivered, so the decision is left to the state
    // that receives it.
    const uint8_t s = ieee80211_sm_current_state(rec->hsm);
    BTAMP_DPRINTF(rec, "%s: timed out cur state %s \n", __func__,
                  s < BTAMP_CONN_STATE_COUNT ? kStates[s].name : "");
    post(rec, BTAMP_CONN_EVENT_TIMEOUT);
}

/* ---- MLME handlers: context is the owner's slots */

// The record that takes an MLME event, found under the slots' lock, which
// stays held while the handler posts to it: the owner takes a record out of
// its slot under that lock before deleting it. One that is stopping takes
// none. Every call is paired with release().
BTAMP_CONN* target(void* context, const uint8_t* peer, uint8_t state)
{
    // A given peer address decides alone and the state is ignored; with a null peer the first
    // record in that state is taken. The lock stays held on a null return as well, which is why
    // the callers release outside their if.
    auto* slots = (btamp_conn_slots*)context;
    kdl_os_spin_lock(&slots->lock);
    BTAMP_CONN* rec = btamp_conn_find_peer(slots->records, peer, state);
    if (!rec || (flags_of(rec) & BTAMP_CONN_STOPPING))
        return nullptr;
    return rec;
}

void release(void* context) { os_spin_unlock(&((btamp_conn_slots*)context)->lock); }

// Address 2 of a response frame, when the frame holds one.
const uint8_t* responder(void* frame)
{
    auto* buf = (wbuf*)frame;
    // Address 2 takes bytes 10 to 15 of the 802.11 header, so a frame shorter than 16 bytes does
    // not hold it.
    if (!buf || wbuf_get_pktlen(buf) < 16)
        return nullptr;
    return wbuf_get_data_ptr(buf) + 10;
}

void on_join_complete(void* slots, int32_t status, wlan_if_t)
{
    // A failed join is left to JOIN's own timer. The return comes before target(), so there is no
    // lock to release.
    if (status != 0)
        return;
    if (BTAMP_CONN* rec = target(slots, nullptr, BTAMP_CONN_STATE_JOIN))
        post(rec, BTAMP_CONN_EVENT_JOIN_SUCCESS);
    release(slots);
}

void on_auth_complete(void* slots, int32_t status, wlan_if_t)
{
    // The completion names no peer, so it goes to the first record in AUTH. A timeout is kept
    // apart from a refusal because it can be retried while the refusal ends the run.
    if (BTAMP_CONN* rec = target(slots, nullptr, BTAMP_CONN_STATE_AUTH))
        post(rec, status == 0             ? BTAMP_CONN_EVENT_AUTH_SUCCESS
                  : status == kMlmeTimeout ? BTAMP_CONN_EVENT_TIMEOUT
                                           : BTAMP_CONN_EVENT_AUTH_FAIL);
    release(slots);
}

// A completion without a response (the MLME's own timeout) goes to the
// record waiting for one. Paired with release().
BTAMP_CONN* assoc_target(void* slots, void* frame)
{
    const uint8_t* peer = responder(frame);
    return peer ? target(slots, peer, 0) : target(slots, nullptr, BTAMP_CONN_STATE_ASSOC);
}

void on_assoc_complete(void* slots, int32_t status, uint16_t, void* frame)
{
    if (BTAMP_CONN* rec = assoc_target(slots, frame))
        post(rec, status == 0             ? BTAMP_CONN_EVENT_ASSOC_SUCCESS
                  : status == kMlmeTimeout ? BTAMP_CONN_EVENT_TIMEOUT
                                           : BTAMP_CONN_EVENT_ASSOC_FAIL);
    release(slots);
}

void on_reassoc_complete(void* slots, int32_t failed, uint16_t, void* frame)
{
    // Any nonzero result counts as a refusal here; unlike the association's completion, this one
    // does not single out a timeout.
    if (BTAMP_CONN* rec = assoc_target(slots, frame))
        post(rec, failed ? BTAMP_CONN_EVENT_ASSOC_FAIL : BTAMP_CONN_EVENT_ASSOC_SUCCESS);
    release(slots);
}

void on_auth_indication(void* slots, const uint8_t* peer, uint16_t status)
{
    // The peer's own request was answered. These events carry its address and move the waiting
    // side on, using the same event numbers that a completion gives the joining side.
    if (BTAMP_CONN* rec = target(slots, peer, 0))
        post(rec, status == 0 ? BTAMP_CONN_EVENT_AUTH_SUCCESS : BTAMP_CONN_EVENT_AUTH_FAIL);
    release(slots);
}

void on_assoc_indication(void* slots, const uint8_t* peer, uint16_t status, void*, void*)
{
    if (BTAMP_CONN* rec = target(slots, peer, 0)) {
        // The status the association response carries.
        if (rec->node)
            rec->node->ni_assocstatus = status;
        post(rec, status == 0 ? BTAMP_CONN_EVENT_ASSOC_SUCCESS : BTAMP_CONN_EVENT_ASSOC_FAIL);
    }
    release(slots);
}

void on_deauth_indication(void* slots, const uint8_t* peer, uint16_t)
{
    if (BTAMP_CONN* rec = target(slots, peer, 0))
        post(rec, BTAMP_CONN_EVENT_DEAUTH);
    release(slots);
}

void on_disassoc_indication(void* slots, const uint8_t* peer, uint32_t)
{
    // Taken by the two connected states; the others leave the event unhandled.
    if (BTAMP_CONN* rec = target(slots, peer, 0))
        post(rec, BTAMP_CONN_EVENT_DISASSOC);
    release(slots);
}

// One table for all records of the vap: its context is the owner's slots, and each handler finds
// its record there. Null members are events this machine has no use for.
const ieee80211_mlme_handler_table kMlmeHandlers = {
    .mlme_join_complete_infra = on_join_complete,
    .mlme_join_complete_adhoc = nullptr,
    .mlme_auth_complete = on_auth_complete,
    .mlme_assoc_req_tx = nullptr,
    .mlme_assoc_complete = on_assoc_complete,
    .mlme_reassoc_complete = on_reassoc_complete,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = on_auth_indication,
    .mlme_deauth_indication = on_deauth_indication,
    .mlme_assoc_indication = on_assoc_indication,
    .mlme_reassoc_indication = nullptr,
    .mlme_disassoc_indication = on_disassoc_indication,
    .mlme_ibss_merge_start_indication = nullptr,
    .mlme_ibss_merge_completion_indication = nullptr,
    .mlme_channel_switch_indication = nullptr,
};

}  // namespace

BTAMP_CONN* btamp_conn_find_peer(BTAMP_CONN** records, const uint8_t* peer, uint8_t state)
{
    if (!records)
        return nullptr;
    // Slots can be free in the middle, so the whole array is walked and the first match wins.
    for (uint32_t i = 0; i < BTAMP_CONN_RECORDS; i++) {
        BTAMP_CONN* rec = records[i];
        if (!rec)
            continue;
        if (peer ? std::memcmp(rec->peer, peer, 6) == 0 : ieee80211_sm_current_state(rec->hsm) == state)
            return rec;
    }
    return nullptr;
}

BTAMP_CONN* wlan_btamp_conn_sm_create(wlan_if_t vap, btamp_conn_slots* slots, const uint8_t* peer, int joining_side)
{
    ieee80211_radio* ic = vap->iv_ic;
    kdl_mem_handle* mem = ieee80211_ic_mem(ic);
    auto* rec = (BTAMP_CONN*)OS_MALLOC(mem, sizeof(BTAMP_CONN), kdl_os_mem_zero_cb);
    if (!rec)
        return nullptr;
    std::memset(rec, 0, sizeof *rec);
    rec->osdev = ic->ic_osdev;
    rec->vap = vap;
    std::memcpy(rec->peer, peer, 6);
    // A plain write is enough, because nobody else knows the record yet.
    if (joining_side)
        rec->flags = BTAMP_CONN_JOINING;
    rec->hsm = ieee80211_sm_create(rec->osdev, "btamp_conn", rec, BTAMP_CONN_STATE_INIT, kStates,
                                   BTAMP_CONN_STATE_COUNT, kQueueDepth, kEventData, OS_MESGQ_DELIVERY_TIMER, 0,
                                   btamp_conn_print, kEventNames, BTAMP_CONN_EVENT_COUNT);
    // Neither the timer nor the node exists at this point, so the record alone is given back.
    if (!rec->hsm) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s : ieee80211_sm_create failed\n", __func__);
        OS_FREE(mem, rec);
        return nullptr;
    }
    rec->max_assoc_attempts = 3;
    rec->max_auth_attempts = 3;
    rec->timeout = kDefaultTimeoutMs;
    if (MpTimerCreateCtx(rec->osdev, &rec->timer, btamp_conn_sm_timer_handler, rec) != NDIS_STATUS_SUCCESS)
        goto fail_free_sm;
    rec->node = ieee80211_node_clone_bss(vap, peer);
    if (!rec->node)
        goto fail_free_timer;
    // The joining side makes the clone describe the peer's BSS: the peer's address is the BSSID
    // and the SSID is built from it, for example AMP-00-11-22-aa-bb-cc for 00:11:22:aa:bb:cc.
    if (joining_side) {
        ieee80211_node* ni = rec->node;
        std::memcpy(ni->ni_bssid, peer, 6);
        char ssid[24];
        std::snprintf(ssid, sizeof ssid, "AMP-%02x-%02x-%02x-%02x-%02x-%02x", peer[0], peer[1], peer[2], peer[3],
                      peer[4], peer[5]);
        // Four characters of prefix plus 17 of address make 21. The terminator that snprintf
        // writes is not part of the SSID and is not copied.
        ni->ni_esslen = 21;
        std::memcpy(ni->ni_essid, ssid, 21);
        ni->ni_flags |= IEEE80211_NODE_ERP | IEEE80211_NODE_BTAMP;
    } else {
        rec->node->ni_flags &= ~IEEE80211_NODE_BTAMP;
    }
    // Done last, when nothing can fail any more, so the failure paths below have no registration
    // to undo. No event can reach the record until its owner puts it into a slot.
    wlan_vap_register_mlme_event_handlers(vap, slots, &kMlmeHandlers);
    return rec;

// The labels undo the steps in reverse order and fall through: a failed clone frees the timer, the
// machine and the record, a failed timer the last two.
fail_free_timer:
    MpTimerFree(&rec->timer);
fail_free_sm:
    ieee80211_sm_free(rec->hsm);
    OS_FREE(mem, rec);
    return nullptr;
}

int32_t wlan_btamp_conn_sm_start(BTAMP_CONN* rec)
{
    if (!rec)
        return kStatusInvalidParameter;
    // One snapshot serves both tests. RUNNING is tested first, so a record still on its way to a
    // stop reports that it is already running.
    const LONG f = flags_of(rec);
    if (f & BTAMP_CONN_RUNNING) {
        BTAMP_DPRINTF(rec, "%s: BTAMP Connection SM is already running\n", __func__);
        return kStatusAlreadyRunning;
    }
    if (f & BTAMP_CONN_STOPPING) {
        BTAMP_DPRINTF(rec, "%s: BTAMP Connection SM is being stopped\n", __func__);
        return kStatusInvalidParameter;
    }
    // Set before the post: a delivery that ends the run at once clears RUNNING again, and setting
    // it afterwards would leave it standing for a run that is over.
    set_flags(rec, BTAMP_CONN_RUNNING);
    post(rec, BTAMP_CONN_EVENT_START);
    return 0;
}

int32_t wlan_btamp_conn_sm_stop(BTAMP_CONN* rec, uint32_t reason)
{
    if (!rec)
        return kStatusInvalidParameter;
    const LONG f = flags_of(rec);
    if (!(f & BTAMP_CONN_RUNNING)) {
        BTAMP_DPRINTF(rec, "%s: BTAMP Connection SM is already stopped\n", __func__);
        return kStatusAlreadyRunning;
    }
    if (f & BTAMP_CONN_STOPPING) {
        BTAMP_DPRINTF(rec, "%s: BTAMP Connection SM is already being stopped\n", __func__);
        return kStatusAlreadyRunning;
    }
    // From here target() no longer hands out the record, so the MLME handlers queue nothing more
    // behind the STOP. The timer is cancelled for the same reason.
    set_flags(rec, BTAMP_CONN_STOPPING);
    MpTimerCancel(&rec->timer);
    post(rec, BTAMP_CONN_EVENT_STOP, reason, true);
    return 0;
}

void wlan_btamp_conn_sm_delete(BTAMP_CONN* rec)
{
    if (!rec)
        return;
    if (flags_of(rec) & BTAMP_CONN_RUNNING)
        BTAMP_DPRINTF(rec, "%s: Deleting state machine while it is still runing \n", __func__);
    // The machine's deliveries arm the timer and its expiry posts to the
    // machine: the deliveries stop first (a running one is waited for), then
    // the timer goes (a running expiry is waited for; its post is refused),
    // then the machine.
    ieee80211_sm_stop(rec->hsm);
    MpTimerCancel(&rec->timer);
    MpTimerFree(&rec->timer);
    ieee80211_sm_free(rec->hsm);
    // The pointer is cleared before the node leaves, and the record's reference is dropped last,
    // so the node is still held during the leave.
    if (ieee80211_node* ni = rec->node) {
        rec->node = nullptr;
        ieee80211_node_leave(ni);
        ieee80211_node_unref(ni);
    }
    // The memory handle is reached through the vap, which therefore has to outlive its records.
    OS_FREE(ieee80211_ic_mem(rec->vap->iv_ic), rec);
}

// Nothing guards the pair against a running notification, so set it before the machine is started.
void btamp_conn_set_callback(BTAMP_CONN* rec, void* argument, btamp_conn_callback callback)
{
    rec->callback_arg = argument;
    rec->callback = callback;
}

// Points into the record itself and is valid until the record is deleted.
const uint8_t* btamp_conn_get_peer_addr(BTAMP_CONN* rec) { return rec->peer; }

bool btamp_conn_is_flag4_clear(BTAMP_CONN* rec) { return !(flags_of(rec) & BTAMP_CONN_RUNNING); }

// Also the entry action of AUTHORIZED_HOLD, which is why it takes the machine's context pointer.
void btamp_conn_authorize_peer(void* context)
{
    auto* rec = (BTAMP_CONN*)context;
    wlan_node_set_authorized(rec->vap, 1, rec->peer);
}

// The exit action of AUTHORIZED_HOLD; it acts on the peer's address, not on rec->node.
void btamp_conn_unauthorize_peer(void* context)
{
    auto* rec = (BTAMP_CONN*)context;
    wlan_node_set_authorized(rec->vap, 0, rec->peer);
    wlan_del_key(rec->vap, 0xFFFF, rec->peer);
}

int ieee80211_btamp_wds_learn(void*, wlan_if_t, const uint8_t*, int) { return 0; }
