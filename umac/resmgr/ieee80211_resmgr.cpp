// The resource manager object: creation and deletion, the per-vap records,
// the requests that become machine events, the notification slots, the
// handlers of vap and scan events, the chip power state and the device-layer
// pause of a vap.
#include <cstdarg>

#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

// Turns requests and vap, scan and timer events into records for one state machine, all posted
// through ieee80211_resmgr_sm_dispatch, which ties a record that names a vap to a reference on its
// BSS node. Callers get a pending code at once, and ieee80211_resmgr_notify carries results out to
// the registered handlers. A private record hung on each attached vap holds its state, channel and
// power need; the highest need, the scan flag and the multichannel flag together decide the chip's
// power state. Creation, then create_complete, must come before scan events count, and
// delete_prepare belongs before deletion while the scanner still exists.
#define IEEE80211_RESMGR_DELIVERY_TIMER 2     /* machine events at DISPATCH from a timer */
#define IEEE80211_RESMGR_DELIVERY_WORKITEM 0  /* at PASSIVE from a work item */

/* ic_caps_ext: the device can run the off-channel scheduler. */
#define IEEE80211_CEXT_MULTICHAN 0x4

/* The vap event types the resource manager listens to. */
enum {
    // The vap event handler compares these numbers with event->type, so they have to stay equal to
    // the ones the vap code delivers.
    VAP_EVENT_UP = 0,
    VAP_EVENT_DOWN = 1,
    VAP_EVENT_LEFT_NETWORK_SLEEP = 2,
    VAP_EVENT_ENTERED_NETWORK_SLEEP = 3,
    VAP_EVENT_STOPPED = 4,
    VAP_EVENT_PAUSE_COMPLETE = 5,
    VAP_EVENT_PAUSE_FAILED = 6,
    VAP_EVENT_UNPAUSE_COMPLETE = 7,
    VAP_EVENT_CSA_COMPLETE = 8,
    VAP_EVENT_STANDBY = 9,
    VAP_EVENT_RESUMED_FROM_STANDBY = 10,
    VAP_EVENT_STOPPING = 11,
    VAP_EVENT_AUTHORIZED = 12,
};

static kdl_mem_handle* resmgr_mem(struct ieee80211_resmgr* resmgr)
{
    return ieee80211_ic_mem(resmgr->rm_ic);
}

/* ---- flags: the scan handler and the machine change them from different
   contexts, so every change is one atomic operation. */

void ieee80211_resmgr_flag_set(struct ieee80211_resmgr* resmgr, uint16_t bits)
{
    __atomic_fetch_or(&resmgr->rm_flags, bits, __ATOMIC_SEQ_CST);
}

void ieee80211_resmgr_flag_clear(struct ieee80211_resmgr* resmgr, uint16_t bits)
{
    // The complement is computed as an int and cut back to 16 bits: for bits 0x0004 it is
    // 0xfffffffb, and the cast leaves 0xfffb, which clears bit 2 alone.
    __atomic_fetch_and(&resmgr->rm_flags, (uint16_t)~bits, __ATOMIC_SEQ_CST);
}

uint16_t ieee80211_resmgr_flags(struct ieee80211_resmgr* resmgr)
{
    return __atomic_load_n(&resmgr->rm_flags, __ATOMIC_SEQ_CST);
}

/* ---- the machine ------------------------------------------------------------------ */

/* The machine's debug printer: the radio's print, state category. */
static void resmgr_sm_print(void* context, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    ieee80211_ic_vprint(((struct ieee80211_resmgr*)context)->rm_ic, IEEE80211_RESMGR_MSG, fmt, args);
    va_end(args);
}

// Starts the machine in its idle state. Low priority selects delivery from a work item, otherwise
// events come from a timer at DISPATCH, where handlers must not block. The ic_resmgr_sync_events
// switch read here is read again in ieee80211_resmgr_sm_dispatch, which then takes no node
// references, so it must not change while the machine exists.
int ieee80211_resmgr_singlechan_sm_create(struct ieee80211_resmgr* resmgr)
{
    wlan_dev_t ic = resmgr->rm_ic;
    int mode = ic->ic_resmgr_low_priority ? IEEE80211_RESMGR_DELIVERY_WORKITEM : IEEE80211_RESMGR_DELIVERY_TIMER;
    uint32_t flags = ic->ic_resmgr_sync_events ? IEEE80211_HSM_FLAG_SYNC : 0;

    resmgr->rm_sm = ieee80211_sm_create(ic->ic_osdev, "ResMgr", resmgr, IEEE80211_RESMGR_STATE_IDLE,
                                        ieee80211_resmgr_states, IEEE80211_RESMGR_STATE_COUNT,
                                        IEEE80211_RESMGR_QUEUE_DEPTH, sizeof(struct ieee80211_resmgr_event), mode,
                                        flags, resmgr_sm_print, ieee80211_resmgr_event_names,
                                        IEEE80211_RESMGR_EVENT_COUNT);
    return resmgr->rm_sm ? 0 : IEEE80211_E_NOMEM;
}

// Posts one event. For a vap in asynchronous mode the record takes a reference to the BSS node,
// which keeps the node alive until the event has been handled; the reference passes to the queue
// when the post succeeds. A return of 0 means either posted or dropped because the vap is going
// away, so callers cannot tell these two apart.
int32_t ieee80211_resmgr_sm_dispatch(struct ieee80211_resmgr* resmgr, uint16_t event,
                                     struct ieee80211_resmgr_event* record)
{
    wlan_if_t vap = record->vap;

    // Cleared first, so a record without a vap, or one sent in synchronous mode, never carries a
    // stale pointer that a later release would take for a held reference.
    record->node = nullptr;
    if (vap && !resmgr->rm_ic->ic_resmgr_sync_events) {
        /* Without nodes the vap is going away: nothing may still name it. */
        kdl_os_spin_lock(&vap->iv_lock);   // freed nodes count down under it, from deferred routines
        const uint32_t nodes = vap->iv_node_count;
        os_spin_unlock(&vap->iv_lock);
        if (nodes == 0 || ieee80211_vap_is_deleted(vap))
            return 0;
        record->node = ieee80211_vap_get_bss_node_ref(vap);
    }
    // The node is filled in before the post, because the machine may pick up the event as soon as
    // it is queued.
    NTSTATUS status = ieee80211_sm_post_event(resmgr->rm_sm, event, sizeof(*record), record);
    if (status != STATUS_SUCCESS) {
        /* The queue is full: the event is lost, and so would its reference be. */
        ieee80211_node_unref(record->node);
        record->node = nullptr;
        return status;
    }
    return 0;
}

/* Discards what is still queued, with the node references the events hold. */
static void release_queued(void* context, uint16_t type, uint16_t length, void* data)
{
    (void)context;
    (void)type;
    // A missing or short record has no node field to read, hence the length test before the
    // release.
    struct ieee80211_resmgr_event* record = (struct ieee80211_resmgr_event*)data;
    if (record && length >= sizeof(*record))
        ieee80211_node_unref(record->node);
}

/* ---- creation and deletion -------------------------------------------------------- */

struct ieee80211_resmgr* ieee80211_resmgr_create(wlan_dev_t ic, int mode)
{
    // A hardware TSF timer is what makes the radio capable of multichannel work; the bit must be
    // set before the test below that creates the scheduler.
    if (ic->ic_tsf_timer[0])
        ic->ic_caps_ext |= IEEE80211_CEXT_MULTICHAN;
    // A radio has one manager at a time; a second creation gives null and leaves the first
    // untouched.
    if (ic->ic_resmgr)
        return nullptr;

    struct ieee80211_resmgr* resmgr =
        (struct ieee80211_resmgr*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(*resmgr), nullptr);
    if (!resmgr)
        return nullptr;
    // Zeroing matters beyond tidiness: empty notification slots are recognised by a null handler,
    // and the failure path and the mode change test rm_oc_scheduler for null.
    memset(resmgr, 0, sizeof(*resmgr));
    resmgr->rm_ic = ic;
    resmgr->rm_mode = mode;

    if (ieee80211_resmgr_singlechan_sm_create(resmgr) != 0)
        goto fail_free;
    if ((ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN) && ieee80211_resmgr_oc_scheduler_create(resmgr, 1) != 0)
        goto fail_free_sm;
    // Both locks are ready before the timer exists and before the object is handed out, since the
    // notification and power paths take them without any check.
    kdl_os_spin_lock_init(&resmgr->rm_power_lock);
    kdl_os_spin_lock_init(&resmgr->rm_notify_lock);
    if (MpTimerCreateCtx(ic->ic_osdev, &resmgr->rm_canpause_timer, ieee80211_resmgr_canpause_timer, resmgr) !=
        NDIS_STATUS_SUCCESS)
        goto fail_free_scheduler;
    // The starting value that ieee80211_resmgr_reset_power_state compares with: a first result of
    // FULL_SLEEP makes no device call, while AWAKE or NETWORK_SLEEP does.
    resmgr->rm_pwrsave = FULL_SLEEP;
    return resmgr;

// The labels fall through. A timer failure deletes the scheduler if there is one, then the
// machine, then the memory; a machine failure only frees the memory.
fail_free_scheduler:
    if (resmgr->rm_oc_scheduler)
        ieee80211_resmgr_oc_scheduler_delete(resmgr);
fail_free_sm:
    ieee80211_sm_free(resmgr->rm_sm);
fail_free:
    OS_FREE(ieee80211_ic_mem(ic), resmgr);
    return nullptr;
}

// Hooks up scan events as a separate step after creation, and does nothing on a radio without a
// scanner. Handler and context must be the same pair that ieee80211_resmgr_delete_prepare passes
// to unregister.
void ieee80211_resmgr_create_complete(struct ieee80211_resmgr* resmgr)
{
    if (resmgr && resmgr->rm_ic->ic_scanner)
        ieee80211_scan_register_event_handler(resmgr->rm_ic->ic_scanner, ieee80211_resmgr_scan_event_handler, resmgr);
}

void ieee80211_resmgr_delete_prepare(struct ieee80211_resmgr* resmgr)
{
    if (resmgr && resmgr->rm_ic->ic_scanner)
        ieee80211_scan_unregister_event_handler(resmgr->rm_ic->ic_scanner, ieee80211_resmgr_scan_event_handler,
                                                resmgr);
}

// Tears down in dependency order. The timer goes first because its routine posts to the machine,
// and the queue is drained before the machine is freed because queued records hold node references
// that would otherwise leak. The radio pointer is kept in a local, as ic_resmgr is cleared after
// the manager's memory is gone.
void ieee80211_resmgr_delete(struct ieee80211_resmgr* resmgr)
{
    if (!resmgr)
        return;
    wlan_dev_t ic = resmgr->rm_ic;

    MpTimerCancel(&resmgr->rm_canpause_timer);
    MpTimerFree(&resmgr->rm_canpause_timer);
    if ((ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN) && resmgr->rm_oc_scheduler)
        ieee80211_resmgr_oc_scheduler_delete(resmgr);
    os_mesgq_drain(&resmgr->rm_sm->queue, release_queued);
    ieee80211_sm_free(resmgr->rm_sm);
    ieee80211_resmgr_clear_event(resmgr, nullptr);
    OS_FREE(resmgr_mem(resmgr), resmgr);
    ic->ic_resmgr = nullptr;
}

/* ---- per-vap records ---------------------------------------------------------------- */

static const struct ieee80211_vap_misc_handler_table resmgr_misc_table = {
    .wlan_channel_change = nullptr,
    .wlan_country_changed = ieee80211_resmgr_country_changed,
    .wlan_linkrate_notify = nullptr,
    .wlan_michael_failure = nullptr,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = nullptr,
    .wlan_beacon_rssi_indication = nullptr,
    .wlan_reset_request = nullptr,
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = nullptr,
    .wlan_ap_stopped = nullptr,
};

// Gives the vap its record, which most requests here require. The zeroed record starts as stopped,
// not paused at the device layer, and with no saved channel frequency. On failure the vap is left
// without a record and no handler is registered.
int ieee80211_resmgr_vattach(struct ieee80211_resmgr* resmgr, wlan_if_t vap)
{
    if (!resmgr)
        return IEEE80211_E_INVAL;
    struct ieee80211_resmgr_vap_priv* priv =
        (struct ieee80211_resmgr_vap_priv*)OS_MALLOC(resmgr_mem(resmgr), sizeof(*priv), nullptr);
    if (!priv)
        return IEEE80211_E_NOMEM;
    memset(priv, 0, sizeof(*priv));
    priv->rv_state = VAP_STOPPED;
    priv->rv_resmgr = resmgr;
    ieee80211_resmgr_oc_sched_vattach(resmgr, vap, priv);
    // Registered before the record is attached; the handler returns early for a vap that has no
    // record, so an event in between is ignored.
    ieee80211_vap_register_event_handler(vap, ieee80211_resmgr_vap_event_handler, resmgr);
    ieee80211_vap_set_resmgr_priv(vap, priv);
    ieee80211_vap_register_misc_handler(vap, vap, &resmgr_misc_table);
    return 0;
}

// Undoes the attach. The event handler is removed first so that no new vap event starts work on a
// record being dismantled, then the scheduler, the current and previous operations and the
// deferred event let go of the vap, and the memory is freed last.
void ieee80211_resmgr_vdetach(struct ieee80211_resmgr* resmgr, wlan_if_t vap)
{
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!resmgr || !priv)
        return;
    ieee80211_vap_unregister_event_handler(vap, ieee80211_resmgr_vap_event_handler, resmgr);
    ieee80211_resmgr_oc_sched_vdetach(resmgr, priv);
    /* A vap deleted without its stop (the stop of a vap being deleted is
       not posted) may still be the operation served, or the one served
       before; the next switch must not reach it. */
    ieee80211_resmgr_oc_sched_unregister_noa_event_handler(resmgr, vap);
    if (resmgr->rm_cur_op.vap == vap) {
        resmgr->rm_cur_op.type = OC_SCHED_OP_NONE;
        resmgr->rm_cur_op.vap = nullptr;
    }
    if (resmgr->rm_prev_op.vap == vap) {
        resmgr->rm_prev_op.type = OC_SCHED_OP_NONE;
        resmgr->rm_prev_op.vap = nullptr;
    }
    // From here lookups of the record give null, and the methods that test for it pass this vap
    // by. This has to precede the free.
    ieee80211_vap_set_resmgr_priv(vap, nullptr);
    /* A deferred event holds a reference to the vap's BSS node. */
    ieee80211_resmgr_clear_event(resmgr, priv);
    OS_FREE(resmgr_mem(resmgr), priv);
}

/* ---- notifications ------------------------------------------------------------------ */

int32_t ieee80211_resmgr_register_notification_handler(struct ieee80211_resmgr* resmgr,
                                                        ieee80211_resmgr_notification_handler handler,
                                                        void* context)
{
    if (!resmgr || !handler)
        return KEL_STATUS_INVALID_PARAMETER;
    // Dropping an equal pair first keeps a handler and context in a single slot, so registering
    // twice does not lead to two calls per notification. The call takes rm_notify_lock itself and
    // therefore stands before the lock below.
    ieee80211_resmgr_unregister_notification_handler(resmgr, handler, context);
    // Stays the result when the loop finds no empty slot.
    int32_t status = KEL_STATUS_INSUFFICIENT_RESOURCES;
    kdl_os_spin_lock(&resmgr->rm_notify_lock);
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; i++) {
        if (!resmgr->rm_notify[i]) {
            resmgr->rm_notify[i] = handler;
            resmgr->rm_notify_ctx[i] = context;
            status = KEL_STATUS_SUCCESS;
            break;
        }
    }
    os_spin_unlock(&resmgr->rm_notify_lock);
    return status;
}

int32_t ieee80211_resmgr_unregister_notification_handler(struct ieee80211_resmgr* resmgr,
                                                          ieee80211_resmgr_notification_handler handler,
                                                          void* context)
{
    if (!resmgr)
        return KEL_STATUS_INVALID_PARAMETER;
    int32_t status = KEL_STATUS_NOT_FOUND;
    kdl_os_spin_lock(&resmgr->rm_notify_lock);
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; i++) {
        // Both handler and context must match, so one function registered with two contexts keeps
        // its other slot.
        if (resmgr->rm_notify[i] == handler && resmgr->rm_notify_ctx[i] == context) {
            resmgr->rm_notify[i] = nullptr;
            resmgr->rm_notify_ctx[i] = nullptr;
            status = KEL_STATUS_SUCCESS;
            break;
        }
    }
    os_spin_unlock(&resmgr->rm_notify_lock);
    return status;
}

// Calls the registered handlers in slot order while holding rm_notify_lock. A handler must
// therefore not block, and must not register or unregister from inside the call, as both take the
// same lock. The notification lives on this stack, so a handler that needs it later has to copy
// it.
void ieee80211_resmgr_notify(struct ieee80211_resmgr* resmgr, int32_t type, int32_t status, wlan_if_t vap)
{
    struct ieee80211_resmgr_notification n;
    memset(&n, 0, sizeof(n));
    n.type = type;
    n.req_id = IEEE80211_RESMGR_REQID;
    n.status = status;
    n.vap = vap;
    IEEE80211_IC_DPRINTF(resmgr->rm_ic, IEEE80211_RESMGR_MSG, "%s: %s status 0x%x vap %d\n", __func__,
                         ieee80211_resmgr_get_notification_type_name(type), (unsigned)status,
                         vap ? (int)vap->iv_unit : -1);
    kdl_os_spin_lock(&resmgr->rm_notify_lock);
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; i++) {
        if (resmgr->rm_notify[i])
            resmgr->rm_notify[i](resmgr, &n, resmgr->rm_notify_ctx[i]);
    }
    os_spin_unlock(&resmgr->rm_notify_lock);
}

void ieee80211_resmgr_notify_vap_start_complete(struct ieee80211_resmgr* resmgr, wlan_if_t vap, int32_t status)
{
    ieee80211_resmgr_notify(resmgr, VAP_START_COMPLETE, status, vap);
}

const char* ieee80211_resmgr_get_notification_type_name(int32_t type)
{
    // Indexed by the notification type, so the order must follow the enum. The last entry names
    // the count itself, which is why the bound below is inclusive; negative or larger values give
    // UNKNOWN.
    static const char* const names[] = {"BSSCHAN_SWITCH_COMPLETE", "OFFCHAN_SWITCH_COMPLETE", "OFFCHAN_ABORTED",
                                        "VAP_START_COMPLETE",      "CHAN_SWITCH_COMPLETE",    "SCHEDULE_BSS_COMPLETE",
                                        "NOTIFICATION_TYPE_COUNT"};
    return type >= 0 && type <= NOTIFICATION_TYPE_COUNT ? names[type] : "UNKNOWN";
}

/* ---- requests ---------------------------------------------------------------------- */

static int running_or_starting(int32_t state)
{
    // Relies on the order of the state enum: VAP_STARTING and everything numbered above it count
    // as busy. A new state must be placed with this in mind.
    return state >= VAP_STARTING;
}

// Asks the machine to start a vap on a channel. The pending code means the request was accepted;
// the outcome is reported separately with a VAP_START_COMPLETE notification. The vap needs an
// attached record and the channel must be a real one, or the call is refused before anything
// changes.
int ieee80211_resmgr_vap_start(struct ieee80211_resmgr* resmgr, wlan_if_t vap, struct ieee80211_chan* chan,
                               uint16_t req_id, uint16_t max_start_time)
{
    (void)req_id;
    (void)max_start_time;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!resmgr || !priv || !ieee80211_chan_is_real(chan))
        return IEEE80211_E_INVAL;

    /* The chip is awake before the start is handled. */
    priv->rv_power_need = IEEE80211_RESMGR_NEED_AWAKE;
    ieee80211_resmgr_reset_power_state(resmgr);
    // Frequency and masked flags are saved as plain values, so ieee80211_resmgr_country_changed
    // can look the channel up again without relying on an old pointer.
    priv->rv_chan_freq = chan->ic_freq;
    priv->rv_chan_mode = chan->ic_flags & IEEE80211_CHAN_LOOKUP_MASK;

    struct ieee80211_resmgr_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.vap = vap;
    ev.data = chan;
    if (ieee80211_resmgr_sm_dispatch(resmgr, IEEE80211_RESMGR_EVENT_VAP_START_REQUEST, &ev) != 0)
        return IEEE80211_E_INVAL;
    return IEEE80211_E_PENDING;
}

// The record names no vap, so dispatch takes no node reference and skips the check for a vap going
// away. With no manager, or when the post fails, the result is 0 rather than an error code; the
// pending code means an event was posted.
int ieee80211_resmgr_request_offchan(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan,
                                     uint16_t req_id, uint16_t wait_ms, uint32_t estimate_ms)
{
    (void)req_id;
    if (!resmgr)
        return 0;
    struct ieee80211_resmgr_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.data = chan;
    ev.wait = wait_ms;
    ev.estimate = estimate_ms;
    if (ieee80211_resmgr_sm_dispatch(resmgr, IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST, &ev) != 0)
        return 0;
    return IEEE80211_E_PENDING;
}

int ieee80211_resmgr_request_bsschan(struct ieee80211_resmgr* resmgr, uint16_t req_id)
{
    (void)req_id;
    if (!resmgr)
        return 0;
    struct ieee80211_resmgr_vap_summary s;
    ieee80211_resmgr_count_vaps(resmgr, nullptr, &s);
    // There is a BSS channel to return to only if some vap is running or starting; otherwise the
    // request is refused without an event.
    if (s.running == 0 && s.starting == 0)
        return IEEE80211_E_INVAL;
    struct ieee80211_resmgr_event ev;
    memset(&ev, 0, sizeof(ev));
    if (ieee80211_resmgr_sm_dispatch(resmgr, IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST, &ev) != 0)
        return 0;
    return IEEE80211_E_PENDING;
}

int ieee80211_resmgr_request_chanswitch(struct ieee80211_resmgr* resmgr, wlan_if_t vap, struct ieee80211_chan* chan,
                                        uint16_t req_id)
{
    (void)req_id;
    if (!resmgr || !ieee80211_resmgr_priv_of(vap) || !ieee80211_chan_is_real(chan))
        return IEEE80211_E_INVAL;
    struct ieee80211_resmgr_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.vap = vap;
    ev.data = chan;
    ieee80211_resmgr_sm_dispatch(resmgr, IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST, &ev);
    return IEEE80211_E_PENDING;
}

/* Posts an event with no data but the vap (or none). */
static int post_plain(struct ieee80211_resmgr* resmgr, uint16_t event, wlan_if_t vap)
{
    struct ieee80211_resmgr_event ev;
    // Zeroing gives the record a null channel and zero wait and estimate times.
    memset(&ev, 0, sizeof(ev));
    ev.vap = vap;
    return ieee80211_resmgr_sm_dispatch(resmgr, event, &ev);
}

int ieee80211_resmgr_media_stream_state_change(struct ieee80211_resmgr* resmgr, wlan_if_t vap, uint16_t req_id)
{
    (void)req_id;
    if (!resmgr)
        return IEEE80211_E_INVAL;
    post_plain(resmgr, IEEE80211_RESMGR_EVENT_MEDIA_STREAM_STATE_CHANGE, vap);
    return IEEE80211_E_PENDING;
}

int ieee80211_resmgr_oc_sched_start_request(struct ieee80211_resmgr* resmgr,
                                            struct ieee80211_resmgr_oc_sched_req* req)
{
    if (!resmgr)
        return IEEE80211_E_INVAL;
    // The event posted next names neither the request nor a vap, so the scheduler must already
    // hold the request when the machine handles it. The stop request below keeps the same order.
    ieee80211_resmgr_oc_sched_req_start(resmgr, req);
    post_plain(resmgr, IEEE80211_RESMGR_EVENT_OC_SCHED_START_REQUEST, nullptr);
    return IEEE80211_E_PENDING;
}

int ieee80211_resmgr_oc_sched_stop_request(struct ieee80211_resmgr* resmgr,
                                           struct ieee80211_resmgr_oc_sched_req* req)
{
    if (!resmgr)
        return IEEE80211_E_INVAL;
    ieee80211_resmgr_oc_sched_req_stop(resmgr, req);
    post_plain(resmgr, IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST, nullptr);
    return IEEE80211_E_PENDING;
}

void ieee80211_resmgr_vap_tsf_offset_changed(wlan_if_t vap)
{
    // Tolerates a null vap and a radio without a manager; either way nothing is posted.
    struct ieee80211_resmgr* resmgr = vap ? vap->iv_ic->ic_resmgr : nullptr;
    if (resmgr)
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED, nullptr);
}

/* ---- mode and queries --------------------------------------------------------------- */

struct any_not_stopped {
    bool found;
};

static void find_not_stopped(void* arg, wlan_if_t vap, int is_last)
{
    (void)is_last;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (priv && running_or_starting(priv->rv_state))
        ((struct any_not_stopped*)arg)->found = true;
}

// Changes the mode only while no attached vap is starting or running. Mode 1 needs the off-channel
// scheduler. The pending code here queues nothing: the mode is unchanged and the caller has to ask
// again once the vaps have stopped.
int ieee80211_resmgr_setmode(struct ieee80211_resmgr* resmgr, int mode)
{
    if (mode == resmgr->rm_mode)
        return 0;
    if (mode == 1 && !resmgr->rm_oc_scheduler)
        return IEEE80211_E_INVAL;
    struct any_not_stopped busy = {false};
    wlan_for_each_vap(resmgr->rm_ic, find_not_stopped, &busy);
    if (busy.found)
        return IEEE80211_E_PENDING;
    resmgr->rm_mode = mode;
    return 0;
}

int ieee80211_resmgr_get_mode(struct ieee80211_resmgr* resmgr)
{
    return resmgr->rm_mode;
}

int ieee80211_resmgr_is_multichan_active(struct ieee80211_resmgr* resmgr)
{
    // Reads the live flag and not rm_mode: the configured mode alone does not make this true. The
    // same flag keeps the chip awake in ieee80211_resmgr_reset_power_state.
    return (ieee80211_resmgr_flags(resmgr) & IEEE80211_RESMGR_F_MULTICHAN) != 0;
}

int32_t ieee80211_resmgr_vap_status(struct ieee80211_resmgr* resmgr, wlan_if_t vap)
{
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!resmgr || !priv || !resmgr->rm_oc_scheduler)
        return 0;
    return ieee80211_resmgr_oc_sched_get_vap_status(resmgr, priv);
}

int ieee80211_resmgr_register_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                ieee80211_resmgr_noa_event_handler handler, void* arg)
{
    return ieee80211_resmgr_oc_sched_register_noa_event_handler(resmgr, vap, handler, arg);
}

int ieee80211_resmgr_unregister_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                  ieee80211_resmgr_noa_event_handler handler, void* arg)
{
    (void)handler;
    (void)arg;
    // Only the vap is passed on, so the removal does not depend on handler or arg matching what
    // was registered.
    return ieee80211_resmgr_oc_sched_unregister_noa_event_handler(resmgr, vap);
}

// Finds the vap's channel again from the frequency and mode saved at its start. When the lookup
// finds nothing, both channel pointers keep their old values.
void ieee80211_resmgr_country_changed(void* context, uint32_t value, wlan_if_t vap)
{
    (void)context;
    (void)value;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!priv)
        return;
    struct ieee80211_chan* c = ieee80211_chan_lookup_freq(vap->iv_ic, priv->rv_chan_freq, priv->rv_chan_mode);
    if (!c)
        return;
    // The vap's own pointer is moved only if it still agreed with the record, so a channel set
    // from elsewhere is not overwritten. The comparison needs the old rv_bsschan and so comes
    // before its update.
    if (vap->iv_bsschan == priv->rv_bsschan)
        vap->iv_bsschan = c;
    priv->rv_bsschan = c;
}

/* ---- handlers of vap and scan events --------------------------------------------------- */

void ieee80211_resmgr_vap_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg)
{
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)arg;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    if (!priv)
        return;

    switch (event->type) {
    case VAP_EVENT_UP:
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_VAP_UP, vap);
        break;
    case VAP_EVENT_LEFT_NETWORK_SLEEP:
        priv->rv_power_need = IEEE80211_RESMGR_NEED_AWAKE;
        break;
    case VAP_EVENT_ENTERED_NETWORK_SLEEP:
        priv->rv_power_need = IEEE80211_RESMGR_NEED_NETWORK_SLEEP;
        break;
    case VAP_EVENT_STOPPED:
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_VAP_STOPPED, vap);
        priv->rv_power_need = IEEE80211_RESMGR_NEED_FULL_SLEEP;
        break;
    case VAP_EVENT_PAUSE_COMPLETE:
    // To the machine, standby counts as a completed pause, and resuming from standby as a
    // completed resume.
    case VAP_EVENT_STANDBY:
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE, vap);
        break;
    case VAP_EVENT_PAUSE_FAILED:
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL, vap);
        break;
    case VAP_EVENT_UNPAUSE_COMPLETE:
    case VAP_EVENT_RESUMED_FROM_STANDBY:
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE, vap);
        break;
    case VAP_EVENT_CSA_COMPLETE:
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_CSA_COMPLETE, vap);
        break;
    // Posts the same machine event as STOPPED but leaves the power need alone, so a vap that is
    // still stopping keeps its claim on the chip until STOPPED arrives.
    case VAP_EVENT_STOPPING:
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_VAP_STOPPED, vap);
        break;
    case VAP_EVENT_AUTHORIZED:
        post_plain(resmgr, IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE, vap);
        break;
    case VAP_EVENT_DOWN:
    default:
        break;
    }
    ieee80211_resmgr_reset_power_state(resmgr);
}

void ieee80211_resmgr_scan_event_handler(wlan_if_t vap, struct ieee80211_scan_event* event, void* arg)
{
    (void)vap;
    struct ieee80211_resmgr* resmgr = (struct ieee80211_resmgr*)arg;
    switch (event->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
        ieee80211_resmgr_flag_set(resmgr, IEEE80211_RESMGR_F_SCAN_RUNNING);
        break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_PREEMPTED:
        ieee80211_resmgr_flag_clear(resmgr, IEEE80211_RESMGR_F_SCAN_RUNNING);
        break;
    default:
        // Other scan events do not alter the flag, so the power state need not be recomputed.
        return;
    }
    // Must follow the flag change, because the power computation reads the flag.
    ieee80211_resmgr_reset_power_state(resmgr);
}

/* DISPATCH: the wait for pausable vaps goes on in the machine. */
void ieee80211_resmgr_canpause_timer(PVOID system1, PVOID context, PVOID system2, PVOID system3)
{
    (void)system1;
    (void)system2;
    (void)system3;
    post_plain((struct ieee80211_resmgr*)context, IEEE80211_RESMGR_EVENT_VAP_CANPAUSE_TIMER, nullptr);
}

/* ---- chip power state ------------------------------------------------------------------ */

static void highest_need(void* arg, wlan_if_t vap, int is_last)
{
    (void)is_last;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
    int32_t* need = (int32_t*)arg;
    // Takes the maximum, which works only while the need values rise from full sleep through
    // network sleep to awake. One vap needing network sleep and another needing awake give awake.
    if (priv && priv->rv_power_need > *need)
        *need = priv->rv_power_need;
}

// Derives one chip state from all vaps and tells the device only when it changes. The lock spans
// computation and device call, so two contexts cannot deliver their results in the wrong order.
// For that reason the device hook must not block or call back into this method.
void ieee80211_resmgr_reset_power_state(struct ieee80211_resmgr* resmgr)
{
    wlan_dev_t ic = resmgr->rm_ic;

    kdl_os_spin_lock(&resmgr->rm_power_lock);
    int32_t need = IEEE80211_RESMGR_NEED_FULL_SLEEP;
    wlan_for_each_vap(ic, highest_need, &need);
    // Read once, so the scan and multichannel tests below work on the same snapshot.
    uint16_t flags = ieee80211_resmgr_flags(resmgr);
    if (flags & IEEE80211_RESMGR_F_SCAN_RUNNING)
        need = IEEE80211_RESMGR_NEED_AWAKE;

    int32_t state;
    if (need == IEEE80211_RESMGR_NEED_AWAKE)
        state = AWAKE;
    else if (need == IEEE80211_RESMGR_NEED_NETWORK_SLEEP)
        state = NETWORK_SLEEP;
    else
        state = ic->ic_full_sleep_when_idle ? FULL_SLEEP : NETWORK_SLEEP;
    /* Several channels sharing the radio keep the chip awake. */
    if (flags & IEEE80211_RESMGR_F_MULTICHAN)
        state = AWAKE;

    if (state != resmgr->rm_pwrsave) {
        resmgr->rm_pwrsave = state;
        if (ic->ic_pwrsave_set_state)
            ic->ic_pwrsave_set_state(ic, state);
    }
    os_spin_unlock(&resmgr->rm_power_lock);
}

/* ---- device-layer pause of a vap ----------------------------------------------------- */

int ieee80211_resgmr_lmac_vap_pause_control(wlan_if_t vap, int pause)
{
    wlan_dev_t ic = vap->iv_ic;
    struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);

    /* Without a record there is no state to compare with: passed on. */
    if (priv) {
        // Comparing and storing under one lock lets just one of two simultaneous equal calls go on
        // to the hooks. The lock is released before them, so they do not run with iv_lock held by
        // this method.
        kdl_os_spin_lock(&vap->iv_lock);
        if (priv->rv_lmac_paused == pause) {
            os_spin_unlock(&vap->iv_lock);
            return 0;
        }
        priv->rv_lmac_paused = pause;
        os_spin_unlock(&vap->iv_lock);
    }
    if (ic->ic_vap_lmac_pause_control)
        ic->ic_vap_lmac_pause_control(ic, vap, pause);
    // Both hooks are optional and independent, and a device that sets both gets both calls, this
    // one with the radio's ic_mcc_pause value added.
    if (ic->ic_vap_pause_control)
        ic->ic_vap_pause_control(ic, vap, pause, (uint32_t)ic->ic_mcc_pause);
    return 0;
}
