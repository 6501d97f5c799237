/*
 * Keeps a station vap connected: it scans, tries the candidates one after another through the
 * association machine, and looks for a better access point when the signal weakens or the link is
 * lost. Start and stop, scan events, association reports and timers post events to one queue, and
 * the state handlers act on them there. They share the flags, the current scan entry and the
 * candidate list with its index. Each run ends in INIT, whose entry clears the flags and reports
 * the connection as down; delete is refused until then.
 */
#include "umac/mlme/ieee80211_connection_sm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_assoc_sm.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "umac/vap/ieee80211_vap_create.h"

// The values index kConnStates, so the table's rows must stay in this order.
enum connection_sm_state : uint8_t {
    CONN_STATE_INIT = 0,
    CONN_STATE_SCAN = 1,
    CONN_STATE_CONNECTING = 2,
    CONN_STATE_CONNECTED = 3,
    CONN_STATE_BGSCAN = 4,
    CONN_STATE_DISCONNECTING = 5,
    CONN_STATE_ROAM = 6,
    CONN_STATE_SCAN_CANCELLING = 7,
    CONN_STATE_COUNT = 8,
};

// Numbered from 1: timer_event uses 0 for "no event", and no state handles 0.
enum connection_sm_event : uint16_t {
    CONN_EVENT_CONNECT_REQUEST = 1,
    CONN_EVENT_DISCONNECT_REQUEST = 2,
    CONN_EVENT_SCAN_END = 3,
    CONN_EVENT_ASSOC_SUCCESS = 4,
    CONN_EVENT_ASSOC_FAILED = 5,
    CONN_EVENT_BGSCAN_START = 6,
    CONN_EVENT_DISCONNECTED = 7,
    CONN_EVENT_SCAN_CANCELLED = 8,
    CONN_EVENT_SCAN_START = 9,
    CONN_EVENT_SCAN_RESTART = 10,
    CONN_EVENT_ROAM_CHECK = 11,
    CONN_EVENT_STATE_CHECK_TIMEOUT = 12,
    CONN_EVENT_SCAN_FOREIGN_CHANNEL = 13,
    CONN_EVENT_COUNT = 14,
};

/* flags */
#define CONN_FLAG_RUNNING 0x01
// The owner has asked for a stop. It is set at once by the stop call, ahead of the queued event.
#define CONN_FLAG_STOP 0x02
#define CONN_FLAG_SYNC_STOP 0x04
// The vap's candidate list is built and has to be freed exactly once.
#define CONN_FLAG_CANDIDATES 0x08
// The link was lost and a replacement is sought; time is then measured from the loss and against
// reconnect_timeout.
#define CONN_FLAG_RECONNECTING 0x10
// The owner already knows of this loss, so it is not reported again.
#define CONN_FLAG_LOST_NOTIFIED 0x20
// Follows the association machine's reports rather than this machine's state: it stays set in
// BGSCAN, and in ROAM until the old link has ended.
#define CONN_FLAG_ASSOCIATED 0x40
// The link ended with association reason 6. The next success is then reported as a roam even on
// the same BSSID.
#define CONN_FLAG_ROAMING 0x80

#define CONN_STOP_BSS_SYNC 0x04
#define CONN_SCAN_RESTART_MS 3000
// The number of scan starts that may fail in a row before the machine gives up and returns to
// INIT.
#define CONN_SCAN_START_RETRIES 3
#define CONN_STATE_CHECK_MS 200
#define CONN_STATE_CHECKS 3
#define CONN_MAX_OPTIE 256
#define CONN_MAX_DESIRED_SSIDS 20
// These two repeat the values of WLAN_ASSOC_SM_REASON_BEACON_MISS and
// WLAN_ASSOC_SM_REASON_ASSOC_REJECT and must change with them.
#define CONN_ASSOC_REASON_BEACON_MISS 3
#define CONN_ASSOC_REASON_DEAUTH_8 6

struct wlan_connection_sm {
    void* osdev;
    wlan_if_t vap;
    ieee80211_hsm_t hsm;
    wlan_assoc_sm_t assoc_sm;
    // Held with a reference of its own; change it through conn_set_entry so that the counts stay
    // balanced.
    struct ieee80211_scan_entry* cur_scan_entry;
    // The BSSID of the last established link, zero after INIT. A success is compared with it to
    // tell a reset from a move to another access point.
    uint8_t cur_bssid[IEEE80211_ADDR_LEN];
    wlan_connection_sm_event_handler event_handler;
    // At or below this the periodic check begins to consider background scans.
    uint8_t rssi_thresh;
    uint8_t rssi_change_thresh;
    // At or below this a background scan is requested as forced.
    uint8_t bgscan_forced_rssi_thresh;
    // Below this the periodic check asks for a roam; a background scan that ends with the signal
    // above it keeps the current link.
    uint8_t roam_rssi_thresh;
    uint32_t bgscan_period;
    // Cached scan results no older than this many milliseconds let a connect request skip the
    // scan.
    uint32_t scan_cache_valid_time;
    uint32_t roam_check_period;
    uint32_t connect_timeout;
    uint32_t reconnect_timeout;
    uint32_t connection_lost_notify_time;
    // Milliseconds for which a candidate is passed over after it failed.
    uint32_t bad_ap_backoff;
    uint32_t bgscan_min_dwell_active;
    uint32_t bgscan_max_dwell_active;
    uint32_t bgscan_min_rest;
    uint32_t bgscan_max_rest;
    uint32_t roam_policy;
    void* event_arg;
    MP_TIMER* state_timer;
    MP_TIMER* roam_check_timer;
    // The event that state_timer posts on expiry. There is one such timer for all states, so
    // arming it again replaces the event that was pending.
    uint8_t timer_event;
    uint32_t flags;
    uint16_t scan_requestor;
    uint32_t scan_id;
    uint32_t candidate_aplist_count;
    // The candidate being tried. It moves forward on failures and goes back to 0 when the list is
    // rebuilt.
    uint32_t candidate_index;
    // The timeouts are measured from these two: the owner's start for a first connection, the loss
    // of the link for a reconnection.
    uint32_t connect_start_time;
    uint32_t roam_start_time;
    uint32_t last_bgscan_time;
    uint32_t scan_channels[WLAN_CONNECTION_SM_MAX_SCAN_CHANNELS];
    uint16_t num_scan_channels;
    // The signal after the last background scan, used to detect a change; 0 means there is nothing
    // to compare with.
    uint8_t last_scan_rssi;
    uint8_t scan_start_failures;
    uint32_t last_assoc_event[3];           /* event, reason, last MLME status */
    // The reason INIT reports: 0 for a connect timeout, 1 for a reconnect timeout, 2 for the
    // owner's stop.
    uint32_t disconnect_reason;
    uint16_t state_check_count;
    uint8_t enable_p2p_fast_roaming;
};

// Indexed by event number, with an entry for the unused 0.
static const char* const kConnEventNames[CONN_EVENT_COUNT] = {
    "NONE",         "CONNECT_REQUEST", "DISCONNECT_REQUEST", "SCAN_END",           "ASSOC_SUCCESS",
    "ASSOC_FAILED", "BGSCAN_START",    "DISCONNECTED",       "SCAN_CANCELLED",     "SCAN_START",
    "SCAN_RESTART", "ROAM_CHECK",      "STATE_CHECK_TIMEOUT", "SCAN_FOREIGN_CHANNEL",
};

#define CONN_DPRINTF(sm, ...) IEEE80211_DPRINTF((sm)->vap, IEEE80211_MSG_STATE, __VA_ARGS__)

// Cut to 32 bits, so compare times by unsigned difference alone, which survives the wrap: 0x10
// minus 0xFFFFFFF0 gives 0x20, that is 32 ms.
static uint32_t conn_now(void) { return (uint32_t)os_get_timestamp_ms(); }

static void ieee80211_connection_sm_print(void* ctx, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ieee80211_vap_vprint_on(((struct wlan_connection_sm*)ctx)->vap, IEEE80211_MSG_STATE, fmt, ap);
    va_end(ap);
}

static void conn_post(struct wlan_connection_sm* sm, uint16_t event)
{
    ieee80211_sm_post_event(sm->hsm, event, 0, nullptr);
}

static void conn_change(struct wlan_connection_sm* sm, uint8_t state)
{
    ieee80211_sm_change_state(sm->hsm, state);
}

// The event is stored before the timer is set, because an expiry after 0 ms may read it
// immediately.
static void conn_arm(struct wlan_connection_sm* sm, uint8_t event, uint32_t ms)
{
    sm->timer_event = event;
    MpTimerSet(&sm->state_timer, ms);
}

static void conn_report(struct wlan_connection_sm* sm, uint32_t event, uint32_t reason)
{
    // Along with the caller's reason the owner gets the association machine's last reason and
    // status and the current entry. The structure lives on the stack, so the handler must not keep
    // a pointer to it.
    struct wlan_connection_sm_event ev = {event, reason, sm->last_assoc_event[1], sm->cur_scan_entry,
                                          sm->last_assoc_event[2]};
    if (sm->event_handler)
        sm->event_handler(sm, sm->event_arg, &ev);
}

// Moves the machine's reference to the new entry; null just gives up the old one.
static void conn_set_entry(struct wlan_connection_sm* sm, struct ieee80211_scan_entry* se)
{
    if (sm->cur_scan_entry)
        wlan_scan_entry_reference_dec(sm->cur_scan_entry, __func__, __LINE__);
    sm->cur_scan_entry = se;
    if (se)
        wlan_scan_entry_reference_inc(se, __func__, __LINE__);
}

static void conn_mark_failed(struct wlan_connection_sm* sm)
{
    if (!sm->cur_scan_entry)
        return;
    // The time recorded here is what conn_usable measures the back-off from.
    ieee80211_scan_entry_set_last_fail_time(sm->cur_scan_entry, os_get_timestamp_ms());
    ieee80211_scan_entry_set_conn_flags(sm->cur_scan_entry, 1);
}

static void conn_age_out(struct wlan_connection_sm* sm)
{
    if (sm->cur_scan_entry)
        wlan_scan_entry_clear_timestamps(sm->cur_scan_entry);
}

/* 0 when a scan was cancelled. */
static int conn_cancel_scans(struct wlan_connection_sm* sm, uint32_t stop_flags)
{
    // Cancels by requestor and for all scan ids of the vap, so it does not depend on scan_id still
    // being current.
    return wlan_scan_cancel(sm->vap, sm->scan_requestor, IEEE80211_SCAN_ID_VAP_ALL, stop_flags);
}

static uint32_t conn_cancel_flags(struct wlan_connection_sm* sm)
{
    return (sm->flags & CONN_FLAG_SYNC_STOP) ? IEEE80211_SCAN_CANCEL_SYNC : 0;
}

/* A candidate that did not fail within the back-off. */
static bool conn_usable(struct wlan_connection_sm* sm, struct ieee80211_scan_entry* se)
{
    // A fail time of 0 means the entry has not failed. The comparison is strict: with a back-off
    // of 30000 ms an entry that failed exactly 30000 ms ago is still passed over.
    uint64_t failed = ieee80211_scan_entry_last_fail_time(se);
    return failed == 0 || (uint32_t)(conn_now() - (uint32_t)failed) > sm->bad_ap_backoff;
}

static void conn_free_candidates(struct wlan_connection_sm* sm)
{
    // The flag makes this harmless to call with no list built, as INIT's entry may do.
    if (sm->flags & CONN_FLAG_CANDIDATES)
        wlan_candidate_list_free(sm->vap);
    sm->flags &= ~CONN_FLAG_CANDIDATES;
}

static void rebuild_candidate_list(struct wlan_connection_sm* sm)
{
    uint32_t now = conn_now();
    uint32_t t = (uint32_t)wlan_scan_get_last_full_scan_time(sm->vap);
    // Without a full scan on record one is assumed 20 s ago, which gives a maximum age of 21000 ms
    // below.
    if (t == 0)
        t = now - 20000;
    conn_free_candidates(sm);
    uint32_t max_age = 0;
    if (t != 0) {
        uint32_t e = now - t;
        // Entries may be one second older than the last full scan, up to a cap of 76 s. A scan
        // 5000 ms ago gives 6000, one 75000 ms ago gives 76000, and anything older stays at 76000.
        max_age = e == 0 ? 0 : e <= 75000 ? e + 1000 : 76000;
    }
    // The current entry is named to the builder while the link stands; after a loss it gets no
    // such mention.
    wlan_candidate_list_build(sm->vap, 1, (sm->flags & CONN_FLAG_ASSOCIATED) ? sm->cur_scan_entry : nullptr, max_age);
    sm->candidate_aplist_count = wlan_candidate_list_count(sm->vap);
    uint32_t i = 0;
    for (; i < sm->candidate_aplist_count; i++) {
        struct ieee80211_scan_entry* se = wlan_candidate_list_get(sm->vap, i);
        if (!se) {
            CONN_DPRINTF(sm, "%s: ERROR!!!!!!!the scan_entry is NULL\n", __func__);
            return;
        }
        // One usable entry is enough to keep the list.
        if (conn_usable(sm, se))
            break;
    }
    /* The list was built, so it is held even when every entry failed lately:
       freeing it here keeps the references balanced. */
    sm->flags |= CONN_FLAG_CANDIDATES;
    // Every entry failed within the back-off, or there are none. A count of 0 is how callers learn
    // that there is nothing to try.
    if (i == sm->candidate_aplist_count) {
        conn_free_candidates(sm);
        sm->candidate_aplist_count = 0;
    } else {
        sm->candidate_index = 0;
    }
}

// Called when the candidates are used up; it decides between another scan and giving up. The time
// is looked at here alone, so a scan or an association in progress is not cut short by it.
static void ieee80211_connection_check_timeout(struct wlan_connection_sm* sm)
{
    bool reconnecting = (sm->flags & CONN_FLAG_RECONNECTING) != 0;
    uint32_t elapsed, limit;
    if (reconnecting) {
        elapsed = conn_now() - sm->roam_start_time;
        // The owner hears of the loss once, while the search goes on. With the defaults,
        // candidates running out 2500 ms after the loss report it and scan again; running out at
        // 6500 ms ends the run.
        if (elapsed > sm->connection_lost_notify_time && !(sm->flags & CONN_FLAG_LOST_NOTIFIED)) {
            conn_report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST, 0);
            sm->flags |= CONN_FLAG_LOST_NOTIFIED;
        }
        limit = sm->reconnect_timeout;
    } else {
        elapsed = conn_now() - sm->connect_start_time;
        limit = sm->connect_timeout;
    }
    if (elapsed > limit) {
        sm->disconnect_reason = reconnecting ? 1 : 0;
        CONN_DPRINTF(sm, "%s %sconnect time out\n", __func__, reconnecting ? "re" : "");
        conn_change(sm, CONN_STATE_INIT);
    } else {
        CONN_DPRINTF(sm, "%s scan restart \n", __func__);
        // The caller may already be in SCAN; changing to it again is what starts the next scan.
        conn_change(sm, CONN_STATE_SCAN);
    }
}

/* ---- INIT */

static void ieee80211_connection_state_init_entry(void* ctx)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    CONN_DPRINTF(sm, "%s.\n", __func__);
    // The vap is taken down first, so the owner is told of the end when the BSS has been stopped.
    wlan_mlme_stop_bss(sm->vap, CONN_STOP_BSS_SYNC);
    conn_free_candidates(sm);
    sm->candidate_aplist_count = 0;
    sm->candidate_index = 0;
    conn_set_entry(sm, nullptr);
    // Clears all eight flags, RUNNING among them, ahead of the report: the owner's handler already
    // sees a machine that is not running.
    sm->flags &= ~0xFFu;
    memset(sm->cur_bssid, 0, sizeof(sm->cur_bssid));
    conn_report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, sm->disconnect_reason);
}

static int ieee80211_connection_state_init_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    // Every other event is left over from a run that has ended and stays unhandled.
    if (event != CONN_EVENT_CONNECT_REQUEST)
        return 0;
    uint32_t n = wlan_aplist_get_desired_bssid_count(sm->vap);
    bool specific = false;
    static const uint8_t bcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* b = nullptr;
        // The broadcast address stands for "any access point", so a list holding nothing else does
        // not count as a specific choice.
        if (wlan_aplist_get_desired_bssid(sm->vap, i, &b) == 0 && b && !ieee80211_addr_eq(b, bcast))
            specific = true;
    }
    uint32_t elapsed = conn_now() - (uint32_t)wlan_scan_get_current_scan_time(sm->vap);
    struct ieee80211_scan_request_info info;
    memset(&info, 0, sizeof(info));
    // Fetched for the trace below; the decision does not use it.
    wlan_scan_get_last_scan_info(sm->vap, &info);
    CONN_DPRINTF(sm,
                 "%s event CONNECT_REQ: n_desired_bssid=%d, des_bssid_set=%d, elapsed=%d, scan_cache_valid_time=%d, "
                 "last_scan_info.cancelled=%d\n",
                 __func__, (int)n, specific ? 1 : 0, (int)elapsed, (int)sm->scan_cache_valid_time, (int)info.status);
    // Recent results are used without a new scan, and so are older ones when the owner named a
    // BSSID. If they yield no candidate the machine scans after all.
    if (elapsed <= sm->scan_cache_valid_time || specific) {
        rebuild_candidate_list(sm);
        CONN_DPRINTF(sm, "%s event CONNECT_REQ: sm->candidate_aplist_count=%d\n", __func__,
                     (int)sm->candidate_aplist_count);
        conn_change(sm, sm->candidate_aplist_count ? CONN_STATE_CONNECTING : CONN_STATE_SCAN);
    } else {
        conn_change(sm, CONN_STATE_SCAN);
    }
    return 1;
}

/* ---- SCAN */

static struct ieee80211_scan_params* conn_scan_request(struct wlan_connection_sm* sm, int forced, int connected,
                                                       int adhoc_activity)
{
    kdl_mem_handle* mem = ieee80211_ic_mem(sm->vap->iv_ic);
    // One block holds the parameters and, right behind them, 256 bytes for the optional
    // information elements, so the caller frees both with a single call.
    struct ieee80211_scan_params* p =
        (struct ieee80211_scan_params*)OS_MALLOC(mem, sizeof(*p) + CONN_MAX_OPTIE, kdl_os_mem_zero_cb);
    if (!p)
        return nullptr;
    memset(p, 0, sizeof(*p));
    struct wlan_ssid_entry ssids[CONN_MAX_DESIRED_SSIDS];
    int nssid = wlan_get_desired_ssidlist(sm->vap, ssids, CONN_MAX_DESIRED_SSIDS);
    // A failed lookup is treated as an empty list, and the scan then names no desired SSID.
    if (nssid < 0)
        nssid = 0;
    wlan_set_default_scan_params(sm->vap, p, IEEE80211_M_STA, 1, forced, connected, 1, nssid, ssids, adhoc_activity);
    uint8_t* ie = (uint8_t*)(p + 1);
    uint32_t ie_len = 0;
    // When the elements cannot be fetched the scan goes out without them: the length becomes 0 and
    // the pointer null.
    p->ie_len = wlan_mlme_get_optie(sm->vap, ie, &ie_len, CONN_MAX_OPTIE) == 0 ? (int32_t)ie_len : 0;
    p->ie_data = p->ie_len ? ie : nullptr;
    p->num_channels = sm->num_scan_channels;
    // With no channels set the list is null and the count 0. Otherwise it points into the
    // machine's own array, which is therefore not freed with the block.
    p->chan_list = sm->num_scan_channels ? sm->scan_channels : nullptr;
    return p;
}

static void ieee80211_connection_state_scan_entry(void* ctx)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    struct ieee80211_scan_params* p = conn_scan_request(sm, 1, 0, 0);
    if (!p)
        return;
    // Equal limits fix the active dwell time at 100 for each channel, replacing the defaults
    // filled in by conn_scan_request.
    p->min_dwell_time_active = p->max_dwell_time_active = 100;
    p->flags = IEEE80211_SCAN_ACTIVE | IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ | IEEE80211_SCAN_ADD_BCAST_PROBE;
    p->type = ieee80211_vap_is_ind_vap(sm->vap) ? IEEE80211_SCAN_REPEATER : IEEE80211_SCAN_FOREGROUND;
    CONN_DPRINTF(sm, "%s scan_start number of channels %d\n", __func__, p->num_channels);
    // A start that fails is tried again after 3 s through SCAN_RESTART. A start that succeeds
    // clears the count, so only failures in a row add up.
    if (wlan_scan_start(sm->vap, p, sm->scan_requestor, (sm->flags & CONN_FLAG_ROAMING) ? 3 : 1, &sm->scan_id) != 0) {
        CONN_DPRINTF(sm, "%s scan_start failed\n", __func__);
        conn_arm(sm, CONN_EVENT_SCAN_RESTART, CONN_SCAN_RESTART_MS);
        sm->scan_start_failures++;
    } else {
        sm->scan_start_failures = 0;
    }
    OS_FREE(ieee80211_ic_mem(sm->vap->iv_ic), p);
}

static void ieee80211_connection_state_scan_exit(void* ctx)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    // On the way to any other state the scan has either ended, been cancelled by the event
    // handler, or is about to be started again, and must be left alone.
    if (ieee80211_sm_next_state(sm->hsm) != CONN_STATE_INIT)
        return;
    if (conn_cancel_scans(sm, 0) == 0)
        CONN_DPRINTF(sm, "%s conn scan cancel successfully!\n", __func__);
    else
        CONN_DPRINTF(sm, "%s conn scan cancel fail !\n", __func__);
}

static int ieee80211_connection_state_scan_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    switch (event) {
    case CONN_EVENT_DISCONNECT_REQUEST:
        // A successful cancel is finished by a scan event, which SCAN_CANCELLING waits for. With
        // nothing to cancel no such event would come, so the machine goes straight to INIT.
        conn_change(sm, conn_cancel_scans(sm, conn_cancel_flags(sm)) == 0 ? CONN_STATE_SCAN_CANCELLING
                                                                          : CONN_STATE_INIT);
        return 1;
    case CONN_EVENT_SCAN_END:
        rebuild_candidate_list(sm);
        if (sm->candidate_aplist_count) {
            CONN_DPRINTF(sm, "%s: found %d candidate APs\n", __func__, (int)sm->candidate_aplist_count);
            conn_change(sm, CONN_STATE_CONNECTING);
        } else {
            CONN_DPRINTF(sm, "%s no candidate APs found\n", __func__);
            ieee80211_connection_check_timeout(sm);
        }
        return 1;
    // A cancel of our own leaves this state first, so this scan was ended by someone else. It is
    // tried again after 3 s.
    case CONN_EVENT_SCAN_CANCELLED:
        conn_arm(sm, CONN_EVENT_SCAN_RESTART, CONN_SCAN_RESTART_MS);
        return 1;
    case CONN_EVENT_SCAN_START:
        // The scan is running, so a pending restart is dropped. Should the timer be expiring
        // already, it finds event 0, which no state handles.
        sm->timer_event = 0;
        MpTimerCancel(&sm->state_timer);
        return 1;
    case CONN_EVENT_SCAN_RESTART:
        // The first and second failed starts lead to another attempt; after the third the count is
        // 3 and the run ends.
        conn_change(sm, sm->scan_start_failures < CONN_SCAN_START_RETRIES ? CONN_STATE_SCAN : CONN_STATE_INIT);
        return 1;
    case CONN_EVENT_SCAN_FOREIGN_CHANNEL:
        // Fast roaming need not wait for the scan's end: as soon as the results so far hold a
        // candidate, the scan is cancelled and SCAN_CANCELLING goes on to connect. If the cancel
        // fails, the scan simply continues to its normal end.
        if (sm->enable_p2p_fast_roaming && (sm->flags & CONN_FLAG_RECONNECTING) && (sm->flags & CONN_FLAG_ROAMING)) {
            rebuild_candidate_list(sm);
            if (sm->candidate_aplist_count) {
                CONN_DPRINTF(sm, "%s: found %d candidate APs\n", __func__, (int)sm->candidate_aplist_count);
                if (conn_cancel_scans(sm, conn_cancel_flags(sm)) == 0)
                    conn_change(sm, CONN_STATE_SCAN_CANCELLING);
            }
        }
        return 1;
    default:
        return 0;
    }
}

/* ---- CONNECTING */

static void ieee80211_connection_state_connecting_entry(void* ctx)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    struct ieee80211_scan_entry* c = wlan_candidate_list_get(sm->vap, sm->candidate_index);
    if (!c)
        return;
    // The previous BSSID is handed over when an entry is still held from an earlier attempt or
    // link. This has to come before conn_set_entry, after which there would be an entry in every
    // case.
    if (wlan_assoc_sm_start(sm->assoc_sm, c, sm->cur_scan_entry ? sm->cur_bssid : nullptr) != 0) {
        CONN_DPRINTF(sm, "%s wlan_assoc_sm_start failed\n", __func__);
        // A start that was refused is turned into a failed attempt through the timer, so that the
        // next candidate is chosen by the event handler and not from inside this entry.
        conn_arm(sm, CONN_EVENT_ASSOC_FAILED, 0);
    }
    struct ieee80211_scan_entry* old = sm->cur_scan_entry;
    // Done even when the start failed, so that the failure is recorded against this candidate and
    // not the one before.
    conn_set_entry(sm, c);
    // The old pointer is compared but not followed, since its reference has just been given up.
    if (old && old != c)
        conn_report(sm, WLAN_CONNECTION_SM_EVENT_ENH_IND, 0);
}

static int ieee80211_connection_state_connecting_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    switch (event) {
    case CONN_EVENT_DISCONNECT_REQUEST:
        conn_change(sm, CONN_STATE_DISCONNECTING);
        return 1;
    case CONN_EVENT_ASSOC_SUCCESS: {
        sm->flags &= ~CONN_FLAG_LOST_NOTIFIED;
        if (sm->cur_scan_entry) {
            ieee80211_scan_entry_set_conn_flags(sm->cur_scan_entry, 0);
            ieee80211_scan_entry_set_last_connect_time(sm->cur_scan_entry, os_get_timestamp_ms());
        }
        uint8_t bssid[IEEE80211_ADDR_LEN] = {0};
        wlan_vap_get_bssid(sm->vap, bssid);
        // Compared before the change of state, because CONNECTED's entry overwrites cur_bssid. The
        // flags are saved below for the same reason: that entry clears both RECONNECTING and
        // ROAMING.
        bool same = ieee80211_addr_eq(bssid, sm->cur_bssid);
        sm->last_scan_rssi = 0;
        uint32_t flags = sm->flags;
        conn_change(sm, CONN_STATE_CONNECTED);
        bool roaming = (flags & CONN_FLAG_ROAMING) != 0;
        bool away = (flags & (CONN_FLAG_RECONNECTING | CONN_FLAG_ROAMING)) != 0;
        // Exactly one report goes out per success. A first connection finds cur_bssid zero and is
        // UP; a reconnection to another BSSID is ROAMED; one to the same BSSID is RESET, unless
        // ROAMING was set, which makes it ROAMED.
        if ((!same || roaming) && away) {
            CONN_DPRINTF(sm, "%s: deliver roam event\n", __func__);
            conn_report(sm, WLAN_CONNECTION_SM_EVENT_ROAMED, 0);
        } else if (!same && !away) {
            CONN_DPRINTF(sm, "%s: deliver connection up event\n", __func__);
            conn_report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_UP, 0);
        } else if (same && !roaming) {
            CONN_DPRINTF(sm, "%s: deliver connection reset event\n", __func__);
            conn_report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET, 0);
        }
        return 1;
    }
    case CONN_EVENT_ASSOC_FAILED: {
        // Marks the entry just tried, so that the next rebuild skips it for the back-off time.
        conn_mark_failed(sm);
        uint32_t i = sm->candidate_index + 1;
        // The walk goes forward only. With three candidates, the first just failed and the second
        // having failed 10 s ago, the third is tried next.
        for (; i < sm->candidate_aplist_count; i++) {
            struct ieee80211_scan_entry* se = wlan_candidate_list_get(sm->vap, i);
            if (!se) {
                CONN_DPRINTF(sm, "%s: ERROR!!!!!!!the scan_entry is NULL\n", __func__);
                return 0;
            }
            if (conn_usable(sm, se))
                break;
        }
        sm->candidate_index = i;
        // The list is used up: either a fresh scan or the end of the run, depending on the time
        // spent.
        if (i >= sm->candidate_aplist_count)
            ieee80211_connection_check_timeout(sm);
        else
            conn_change(sm, CONN_STATE_CONNECTING);
        return 1;
    }
    default:
        return 0;
    }
}

/* ---- CONNECTED */

static void ieee80211_connection_state_connected_entry(void* ctx)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    CONN_DPRINTF(sm, "%s.\n", __func__);
    // Arms the periodic signal check, which then arms itself again at each expiry until BGSCAN's
    // exit cancels it.
    MpTimerSet(&sm->roam_check_timer, sm->roam_check_period);
    wlan_vap_get_bssid(sm->vap, sm->cur_bssid);
    // The search is over. The handler that led here works on its saved copy of these flags.
    sm->flags &= ~(CONN_FLAG_RECONNECTING | CONN_FLAG_ROAMING);
}

/* The link ended under the connection: reconnect when the vap asks for it. */
static void conn_link_ended(struct wlan_connection_sm* sm)
{
    uint32_t reason = sm->last_assoc_event[1];
    CONN_DPRINTF(sm, "%s assoc fail reason %d, reason code %d\n", __func__, (int)reason,
                 (int)sm->last_assoc_event[2]);
    // The reconnect and lost-notice times count from here. It is set before any path that can
    // reach ieee80211_connection_check_timeout.
    sm->roam_start_time = conn_now();
    conn_mark_failed(sm);
    if (reason == CONN_ASSOC_REASON_BEACON_MISS) {
        // The access point has fallen silent, so its entry should not pass for one seen recently
        // when the list is rebuilt below.
        conn_age_out(sm);
    } else if (reason == CONN_ASSOC_REASON_DEAUTH_8) {
        // The mark that conn_mark_failed set is taken back, but the fail time stays, so the
        // back-off still steers the search to other access points.
        if (sm->cur_scan_entry)
            ieee80211_scan_entry_set_conn_flags(sm->cur_scan_entry, 0);
        conn_age_out(sm);
        conn_report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST, 0);
        // The owner has just been told, so LOST_NOTIFIED keeps the later timeout check from
        // reporting the same loss again.
        sm->flags |= CONN_FLAG_LOST_NOTIFIED | CONN_FLAG_ROAMING;
        CONN_DPRINTF(sm, "%s: try roam\n", __func__);
    }
    // Reconnecting needs both the vap's setting and one of these two reasons. Any other end, such
    // as a failed authentication, finishes the run.
    if (wlan_vap_param_get(sm->vap, IEEE80211_VAP_PARAM_RECONNECT_ON_REASON) &&
        (reason == CONN_ASSOC_REASON_BEACON_MISS || reason == CONN_ASSOC_REASON_DEAUTH_8)) {
        sm->flags |= CONN_FLAG_RECONNECTING;
        rebuild_candidate_list(sm);
        // An entry already in the scan table saves a scan and is tried directly.
        conn_change(sm, sm->candidate_aplist_count ? CONN_STATE_CONNECTING : CONN_STATE_SCAN);
    } else {
        sm->flags &= ~CONN_FLAG_RECONNECTING;
        conn_change(sm, CONN_STATE_INIT);
    }
}

/* ---- 20/40 coexistence report */

#define CONN_2040_WINDOW_MS 60000u
static void connection_sm_send_2040_coexistence(struct wlan_connection_sm* sm)
{
    struct connection_sm_2040_walk w;
    memset(&w, 0, sizeof(w));
    // Covers everything seen since the last full scan and the minute before it: a full scan 5 s
    // ago gives a limit of 65000 ms.
    w.limit_ms = (uint32_t)(os_get_timestamp_ms() - wlan_scan_get_last_full_scan_time(sm->vap)) + CONN_2040_WINDOW_MS;
    wlan_scan_table_iterate(sm->vap, connection_sm_2040_coexistence_iter, &w);
    // With no intolerant network and no channel to name there is nothing to report, and no frame
    // is sent.
    if (!w.intolerant && !w.nchannels)
        return;
    if (!sm->vap->iv_bss)
        return;
    struct ieee80211_action_args args = {4, 0, w.intolerant ? 1u : 0u, 0, w.nchannels};
    ieee80211_send_action(sm->vap->iv_bss, &args, w.channels);
}

/* Only on a 2.4 GHz HT channel with 20/40 coexistence on. */
static void connection_sm_check_2040_coexistence(struct wlan_connection_sm* sm)
{
    struct ieee80211_radio* ic = sm->vap->iv_ic;
    const struct ieee80211_chan* c = ic->ic_curchan;
    if (ieee80211_ic_flags_get(ic) & IEEE80211_F_FLAG_BIT30)
        return;
    // The channel is tested for being a real one before its flags are read.
    if (!ieee80211_chan_is_real(c) || !(c->ic_flags & IEEE80211_CHAN_2GHZ) ||
        !(c->ic_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)))
        return;
    connection_sm_send_2040_coexistence(sm);
}

static int ieee80211_connection_state_connected_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    switch (event) {
    case CONN_EVENT_DISCONNECT_REQUEST:
        conn_change(sm, CONN_STATE_DISCONNECTING);
        return 1;
    case CONN_EVENT_SCAN_END:
        // A finished scan is an occasion to send the coexistence report. The event does not touch
        // the connection, so it is returned as unhandled.
        connection_sm_check_2040_coexistence(sm);
        return 0;
    case CONN_EVENT_ASSOC_SUCCESS:
        // Success without leaving this state means that the association machine restored the link
        // by itself.
        conn_report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET, 0);
        return 1;
    case CONN_EVENT_ASSOC_FAILED:
        conn_link_ended(sm);
        return 1;
    case CONN_EVENT_BGSCAN_START:
        conn_change(sm, CONN_STATE_BGSCAN);
        return 1;
    case CONN_EVENT_ROAM_CHECK: {
        rebuild_candidate_list(sm);
        struct ieee80211_scan_entry* c =
            sm->candidate_aplist_count ? wlan_candidate_list_get(sm->vap, sm->candidate_index) : nullptr;
        // The rebuilt list can offer the current access point too; the link is given up only for a
        // different one.
        if (c && c != sm->cur_scan_entry)
            conn_change(sm, CONN_STATE_ROAM);
        return 1;
    }
    default:
        return 0;
    }
}

/* ---- BGSCAN */

static void ieee80211_connection_state_bgscan_entry(void* ctx)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    uint8_t rssi = sm->cur_scan_entry ? ieee80211_scan_entry_rssi(sm->cur_scan_entry) : 0;
    // With no entry the signal counts as 0, which makes the scan forced. With the threshold at 20,
    // a signal of 18 is forced and one of 21 is not.
    struct ieee80211_scan_params* p = conn_scan_request(sm, sm->bgscan_forced_rssi_thresh >= rssi ? 1 : 0, 1, 1);
    if (!p)
        return;
    p->min_dwell_time_active = (int32_t)sm->bgscan_min_dwell_active;
    p->max_dwell_time_active = (int32_t)sm->bgscan_max_dwell_active;
    p->repeat_probe_time = 0;
    p->min_rest_time = (int32_t)sm->bgscan_min_rest;
    p->max_rest_time = (int32_t)sm->bgscan_max_rest;
    p->type = IEEE80211_SCAN_BACKGROUND;
    // Added to the default flags here, whereas SCAN's entry replaces them.
    p->flags |= IEEE80211_SCAN_ACTIVE | IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ | IEEE80211_SCAN_ADD_BCAST_PROBE;
    p->min_beacon_count = 0;
    if (wlan_scan_start(sm->vap, p, sm->scan_requestor, 1, &sm->scan_id) != 0)
        CONN_DPRINTF(sm, "%s scan_start failed\n", __func__);
    OS_FREE(ieee80211_ic_mem(sm->vap->iv_ic), p);
}

static void ieee80211_connection_state_bgscan_exit(void* ctx)
{
    // CONNECTED's entry arms the timer again if the machine returns there. On the way to other
    // states no roam check should follow.
    MpTimerCancel(&((struct wlan_connection_sm*)ctx)->roam_check_timer);
}

static int ieee80211_connection_state_bgscan_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    switch (event) {
    case CONN_EVENT_DISCONNECT_REQUEST:
        // The link still stands during a background scan, so without a scan to cancel it has to be
        // taken down through DISCONNECTING, not left by way of INIT.
        conn_change(sm, conn_cancel_scans(sm, conn_cancel_flags(sm)) == 0 ? CONN_STATE_SCAN_CANCELLING
                                                                          : CONN_STATE_DISCONNECTING);
        return 1;
    case CONN_EVENT_SCAN_END: {
        // Kept as the value against which the periodic check later measures a change of signal.
        sm->last_scan_rssi = sm->cur_scan_entry ? ieee80211_scan_entry_rssi(sm->cur_scan_entry) : 0;
        sm->last_bgscan_time = conn_now();
        // The signal is good enough, so the results are not searched. With the default of 15, a
        // signal of 16 stays and one of 15 looks for candidates.
        if (sm->last_scan_rssi > sm->roam_rssi_thresh) {
            conn_change(sm, CONN_STATE_CONNECTED);
            return 1;
        }
        rebuild_candidate_list(sm);
        if (!sm->candidate_aplist_count)
            return 1;
        struct ieee80211_scan_entry* c = wlan_candidate_list_get(sm->vap, sm->candidate_index);
        conn_change(sm, c != sm->cur_scan_entry ? CONN_STATE_ROAM : CONN_STATE_CONNECTED);
        return 1;
    }
    // Somebody ended the scan, but the link is unharmed and the machine carries on as before.
    case CONN_EVENT_SCAN_CANCELLED:
        conn_change(sm, CONN_STATE_CONNECTED);
        return 1;
    case CONN_EVENT_SCAN_START:
        return 1;
    // The link was lost while scanning. RECONNECTING is set for any reason here, and it is also
    // what lets SCAN_CANCELLING carry on to a new candidate instead of leaving.
    case CONN_EVENT_ASSOC_FAILED:
        sm->roam_start_time = conn_now();
        conn_mark_failed(sm);
        if (sm->last_assoc_event[1] == CONN_ASSOC_REASON_BEACON_MISS)
            conn_age_out(sm);
        sm->flags |= CONN_FLAG_RECONNECTING;
        // The running scan is cancelled before an association starts; a new candidate is then
        // chosen once the cancel is reported. With no scan to cancel it is chosen at once.
        if (conn_cancel_scans(sm, conn_cancel_flags(sm)) == 0) {
            conn_change(sm, CONN_STATE_SCAN_CANCELLING);
        } else {
            rebuild_candidate_list(sm);
            conn_change(sm, sm->candidate_aplist_count ? CONN_STATE_CONNECTING : CONN_STATE_SCAN);
        }
        return 1;
    default:
        return 0;
    }
}

/* ---- DISCONNECTING, ROAM, SCAN_CANCELLING */

static void ieee80211_connection_state_disconnecting_entry(void* ctx)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    // The owner's stop takes leave of the access point with a disassociation, and a synchronous
    // stop asks for synchronous handling as well. The end arrives later as an association report.
    wlan_assoc_sm_stop(sm->assoc_sm, (sm->flags & CONN_FLAG_SYNC_STOP)
                                         ? (IEEE80211_ASSOC_SM_STOP_DISASSOC | IEEE80211_ASSOC_SM_STOP_SYNC)
                                         : IEEE80211_ASSOC_SM_STOP_DISASSOC);
}

static int ieee80211_connection_state_disconnecting_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    // Either report means that the association machine has ended; the link may have failed on its
    // own just as the stop was made.
    if (event != CONN_EVENT_ASSOC_FAILED && event != CONN_EVENT_DISCONNECTED)
        return 0;
    conn_change(sm, CONN_STATE_INIT);
    return 1;
}

static void ieee80211_connection_state_roam_entry(void* ctx)
{
    // No disassociation is sent to the old access point. The next start passes its BSSID on as the
    // previous one.
    wlan_assoc_sm_stop(((struct wlan_connection_sm*)ctx)->assoc_sm, 0);
}

static int ieee80211_connection_state_roam_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    switch (event) {
    case CONN_EVENT_DISCONNECT_REQUEST:
        // DISCONNECTING asks for a stop a second time, which the association machine refuses while
        // it is stopping; the report of the first stop then ends the run.
        conn_change(sm, CONN_STATE_DISCONNECTING);
        return 1;
    case CONN_EVENT_DISCONNECTED:
        // The candidate index chosen before the roam is still valid, so CONNECTING picks up the
        // new access point from it.
        conn_change(sm, CONN_STATE_CONNECTING);
        return 1;
    default:
        return 0;
    }
}

/* Stopping, or a loss without reconnection: leave. */
static bool conn_cancelling_leaves(struct wlan_connection_sm* sm)
{
    // A stop by the owner outweighs a reconnection in progress.
    if (!(sm->flags & CONN_FLAG_STOP) && (sm->flags & CONN_FLAG_RECONNECTING))
        return false;
    // A standing link has to be taken down first; without one there is nothing left to wait for.
    conn_change(sm, (sm->flags & CONN_FLAG_ASSOCIATED) ? CONN_STATE_DISCONNECTING : CONN_STATE_INIT);
    return true;
}

static int ieee80211_connection_state_scan_cancelling_event(void* ctx, uint16_t event, uint16_t, void*)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)ctx;
    switch (event) {
    case CONN_EVENT_DISCONNECT_REQUEST:
        // The stop flag is already set, so the end of the cancel in progress will lead out. A
        // synchronous stop just repeats the cancel in its synchronous form.
        if (sm->flags & CONN_FLAG_SYNC_STOP)
            conn_cancel_scans(sm, IEEE80211_SCAN_CANCEL_SYNC);
        return 0;
    // Both events serve: the scan may have finished by itself before the cancel reached it.
    case CONN_EVENT_SCAN_END:
    case CONN_EVENT_SCAN_CANCELLED:
        if (conn_cancelling_leaves(sm))
            return 1;
        // The scan may have found new entries before it was cancelled, so the list is built
        // afresh.
        rebuild_candidate_list(sm);
        if (!sm->candidate_aplist_count) {
            conn_change(sm, CONN_STATE_SCAN);
        } else if (sm->enable_p2p_fast_roaming) {
            sm->state_check_count = 0;
            conn_arm(sm, CONN_EVENT_STATE_CHECK_TIMEOUT, CONN_STATE_CHECK_MS);
            CONN_DPRINTF(sm, "%s start timer to check vap state\n", __func__);
        } else {
            conn_change(sm, CONN_STATE_CONNECTING);
        }
        return 1;
    case CONN_EVENT_STATE_CHECK_TIMEOUT:
        // Asked again at every expiry, because a stop may have arrived while the timer was
        // running.
        if (conn_cancelling_leaves(sm))
            return 1;
        // The count goes 1, 2, 3 with a new period each time, and the next expiry connects: four
        // periods of 200 ms, 800 ms in all.
        if (sm->state_check_count < CONN_STATE_CHECKS) {
            sm->state_check_count++;
            conn_arm(sm, CONN_EVENT_STATE_CHECK_TIMEOUT, CONN_STATE_CHECK_MS);
            CONN_DPRINTF(sm, "%s re-start timer to check vap state[%d]\n", __func__, sm->state_check_count);
        } else {
            conn_change(sm, CONN_STATE_CONNECTING);
        }
        return 1;
    default:
        return 0;
    }
}

static constexpr uint8_t N = IEEE80211_HSM_STATE_NONE;   /* flat machine: no parents */
static const ieee80211_sm_state_desc kConnStates[CONN_STATE_COUNT] = {
    {CONN_STATE_INIT, N, N, 0, "INIT", ieee80211_connection_state_init_entry, nullptr,
     ieee80211_connection_state_init_event},
    {CONN_STATE_SCAN, N, N, 0, "SCAN", ieee80211_connection_state_scan_entry, ieee80211_connection_state_scan_exit,
     ieee80211_connection_state_scan_event},
    {CONN_STATE_CONNECTING, N, N, 0, "CONNECTING", ieee80211_connection_state_connecting_entry, nullptr,
     ieee80211_connection_state_connecting_event},
    {CONN_STATE_CONNECTED, N, N, 0, "CONNECTED", ieee80211_connection_state_connected_entry, nullptr,
     ieee80211_connection_state_connected_event},
    {CONN_STATE_BGSCAN, N, N, 0, "BGSCAN", ieee80211_connection_state_bgscan_entry,
     ieee80211_connection_state_bgscan_exit, ieee80211_connection_state_bgscan_event},
    {CONN_STATE_DISCONNECTING, N, N, 0, "DISCONNECTING", ieee80211_connection_state_disconnecting_entry, nullptr,
     ieee80211_connection_state_disconnecting_event},
    {CONN_STATE_ROAM, N, N, 0, "ROAM", ieee80211_connection_state_roam_entry, nullptr,
     ieee80211_connection_state_roam_event},
    {CONN_STATE_SCAN_CANCELLING, N, N, 0, "SCAN_CANCELLING", nullptr, nullptr,
     ieee80211_connection_state_scan_cancelling_event},
};

/* ---- reports, scan events and timers: each only posts */

static void ieee80211_connection_sm_assoc_sm_evhandler(wlan_assoc_sm_t, void* arg, struct wlan_assoc_sm_event* ev)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)arg;
    CONN_DPRINTF(sm, "%s : event %d reason %d \n", __func__, (int)ev->event, (int)ev->reason);
    // Stored before anything is posted: the handlers read the reason and status from here, as the
    // events themselves carry no data.
    sm->last_assoc_event[0] = ev->event;
    sm->last_assoc_event[1] = ev->reason;
    sm->last_assoc_event[2] = ev->last_status;
    switch (ev->event) {
    case WLAN_ASSOC_SM_EVENT_SUCCESS:
        sm->flags |= CONN_FLAG_ASSOCIATED;
        sm->flags &= ~CONN_FLAG_LOST_NOTIFIED;
        conn_post(sm, CONN_EVENT_ASSOC_SUCCESS);
        break;
    case WLAN_ASSOC_SM_EVENT_FAILED:
        sm->flags &= ~CONN_FLAG_ASSOCIATED;
        conn_post(sm, CONN_EVENT_ASSOC_FAILED);
        break;
    case WLAN_ASSOC_SM_EVENT_DISCONNECT:
        sm->flags &= ~CONN_FLAG_ASSOCIATED;
        conn_post(sm, CONN_EVENT_DISCONNECTED);
        break;
    // The association machine is reconnecting on its own. The owner is told directly and this
    // machine's state stays as it is, until a success or failure report follows.
    case WLAN_ASSOC_SM_EVENT_REASSOC:
        conn_report(sm, WLAN_CONNECTION_SM_EVENT_REASSOC_BY_ASSOC_SM, 0);
        break;
    default:
        break;
    }
}

static void ieee80211_connection_sm_scan_evhandler(wlan_if_t vap, struct ieee80211_scan_event* ev, void* arg)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)arg;
    if (!vap)
        return;
    CONN_DPRINTF(sm, "%s scan_id %d event %d reason %d, conn_sm scan_id %d\n", __func__, (int)ev->scan_id,
                 (int)ev->type, (int)ev->reason, (int)sm->scan_id);
    switch (ev->type) {
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
        // A scan that was dequeued or ended for any reason other than completion counts as
        // cancelled, so its results are not taken for those of a full scan.
        conn_post(sm, ev->reason == IEEE80211_REASON_COMPLETED ? CONN_EVENT_SCAN_END : CONN_EVENT_SCAN_CANCELLED);
        break;
    case IEEE80211_SCAN_STARTED:
        conn_post(sm, CONN_EVENT_SCAN_START);
        break;
    case IEEE80211_SCAN_FOREIGN_CHANNEL:
        // Filtered here as well as in SCAN, which keeps the queue free of an event per foreign
        // channel when fast roaming is off.
        if (sm->enable_p2p_fast_roaming) {
            CONN_DPRINTF(sm, "%s  enable_p2p_fast_roaming %d\n", __func__, sm->enable_p2p_fast_roaming);
            conn_post(sm, CONN_EVENT_SCAN_FOREIGN_CHANNEL);
        }
        break;
    default:
        break;
    }
}

static void connection_sm_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)context;
    CONN_DPRINTF(sm, "%s: timed out cur state %s \n", __func__, ieee80211_sm_current_state_name(sm->hsm));
    // The event is read at expiry, so it is the one last stored by conn_arm, or 0 after SCAN
    // dropped the restart.
    conn_post(sm, sm->timer_event);
}

static void connection_sm_roam_check_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)context;
    // Armed again first, so that the early returns below do not end the periodic check.
    MpTimerSet(&sm->roam_check_timer, sm->roam_check_period);
    // Policy 0 turns roaming off; 1 scans periodically, 2 on a change of signal, 3 on either.
    if (sm->roam_policy == 0)
        return;
    if (wlan_scan_is_pending(sm->vap)) {
        CONN_DPRINTF(sm, "%s: roam check  scan in progress , just return \n", __func__);
        return;
    }
    if (!(sm->flags & CONN_FLAG_ASSOCIATED) || !sm->cur_scan_entry) {
        CONN_DPRINTF(sm, "%s: roam check  while not connected !!! \n", __func__);
        return;
    }
    uint8_t r = ieee80211_scan_entry_rssi(sm->cur_scan_entry);
    // Well above the threshold the old value is forgotten, so the next drop counts as a change at
    // once. With a threshold of 20 this takes a signal of 31 or more.
    if (r > sm->rssi_thresh + 10)
        sm->last_scan_rssi = 0;
    if (r > sm->rssi_thresh)
        return;
    CONN_DPRINTF(sm,
                 "%s: roam check cur rssi %d rssi thresh %d policy %d last_scan_rssi %d rssi_change_thresh %d \n",
                 __func__, r, sm->rssi_thresh, (int)sm->roam_policy, sm->last_scan_rssi, sm->rssi_change_thresh);
    uint32_t e = conn_now() - sm->last_bgscan_time;
    bool periodic = (sm->roam_policy == 1 || sm->roam_policy == 3) && e > sm->bgscan_period;
    // Signed, because the signal can move either way. With 18 at the last scan and 13 now the
    // change is 5, above the limit of 4, and a scan follows if the last one is more than 10 s old.
    int diff = (int)r - (int)sm->last_scan_rssi;
    bool on_change = (sm->roam_policy == 2 || sm->roam_policy == 3) &&
                     (sm->last_scan_rssi == 0 || ((diff > sm->rssi_change_thresh || -diff > sm->rssi_change_thresh) &&
                                                  e > 10000));
    if (periodic || on_change)
        conn_post(sm, CONN_EVENT_BGSCAN_START);
    // Posted in addition to a background scan. If that one was posted too it is delivered first,
    // and BGSCAN leaves the roam check unhandled, since its own result decides on roaming.
    if (r < sm->roam_rssi_thresh)
        conn_post(sm, CONN_EVENT_ROAM_CHECK);
}

/* ---- interface */

wlan_connection_sm_t wlan_connection_sm_create(void* osdev, wlan_if_t vap)
{
    kdl_mem_handle* mem = ieee80211_ic_mem(vap->iv_ic);
    struct wlan_connection_sm* sm = (struct wlan_connection_sm*)OS_MALLOC(mem, sizeof(*sm), kdl_os_mem_zero_cb);
    if (!sm)
        return nullptr;
    memset(sm, 0, sizeof(*sm));
    sm->osdev = osdev;
    sm->vap = vap;
    // Created before the association machine, whose reports are posted to this queue.
    sm->hsm = ieee80211_sm_create(osdev, "connection", sm, CONN_STATE_INIT, kConnStates, CONN_STATE_COUNT, 16, 0, 2, 0,
                                  ieee80211_connection_sm_print, kConnEventNames, CONN_EVENT_COUNT);
    if (!sm->hsm) {
        CONN_DPRINTF(sm, "%s : ieee80211_sm_create failed\n", __func__);
        OS_FREE(mem, sm);
        return nullptr;
    }
    sm->assoc_sm = wlan_assoc_sm_create(osdev, vap);
    if (!sm->assoc_sm) {
        ieee80211_sm_free(sm->hsm);
        CONN_DPRINTF(sm, "%s : wlan_assoc_sm_create failed\n", __func__);
        OS_FREE(mem, sm);
        return nullptr;
    }
    wlan_assoc_sm_set_event_handler(sm->assoc_sm, ieee80211_connection_sm_assoc_sm_evhandler, sm);
    wlan_scan_get_requestor_id(vap, "connection_sm", &sm->scan_requestor);
    // Signal defaults: scanning is considered from 20 downwards and roaming below 15, so a scan
    // normally comes before the link is given up.
    sm->rssi_thresh = 20;
    sm->rssi_change_thresh = 4;
    sm->bgscan_forced_rssi_thresh = 20;
    sm->roam_rssi_thresh = 15;
    // Times from here on are in milliseconds: five minutes between periodic scans, one minute of
    // validity for cached results, a signal check every second.
    sm->bgscan_period = 300000;
    sm->scan_cache_valid_time = 60000;
    sm->roam_check_period = 1000;
    sm->connect_timeout = 6000;
    sm->reconnect_timeout = 6000;
    sm->connection_lost_notify_time = 2000;
    sm->bad_ap_backoff = 30000;
    sm->bgscan_min_dwell_active = 50;
    sm->bgscan_max_dwell_active = 800;
    sm->bgscan_min_rest = 100;
    sm->bgscan_max_rest = 200;
    sm->roam_policy = 1;
    MpTimerCreateCtx(osdev, &sm->state_timer, connection_sm_timer_handler, sm);
    MpTimerCreateCtx(osdev, &sm->roam_check_timer, connection_sm_roam_check_timer_handler, sm);
    int rc = wlan_scan_register_event_handler(vap, ieee80211_connection_sm_scan_evhandler, sm);
    if (rc != 0)
        CONN_DPRINTF(sm, "%s: wlan_scan_register_event_handler() failed handler=%p,%p rc=%08X\n", __func__,
                     (void*)ieee80211_connection_sm_scan_evhandler, (void*)sm, (unsigned)rc);
    return sm;
}

void wlan_connection_sm_delete(wlan_connection_sm_t sm)
{
    // Nothing is freed in this case and the caller still owns the machine: stop it, wait for the
    // report that the connection is down, then delete.
    if (sm->flags & CONN_FLAG_RUNNING) {
        CONN_DPRINTF(sm, "%s : can not delete while still runing \n", __func__);
        return;
    }
    // Whatever can post to the queue goes first: the scan handler, the association machine and
    // both timers. The machine that receives the posts is freed after them.
    if (wlan_scan_unregister_event_handler(sm->vap, ieee80211_connection_sm_scan_evhandler, sm) != 0)
        CONN_DPRINTF(sm, "%s : cannot unregister scan event handler (%p,%p)\n", __func__,
                     (void*)ieee80211_connection_sm_scan_evhandler, (void*)sm);
    wlan_scan_clear_requestor_id(sm->vap, sm->scan_requestor);
    wlan_assoc_sm_delete(sm->assoc_sm);
    MpTimerCancel(&sm->state_timer);
    MpTimerCancel(&sm->roam_check_timer);
    ieee80211_sm_free(sm->hsm);
    MpTimerFree(&sm->state_timer);
    MpTimerFree(&sm->roam_check_timer);
    OS_FREE(ieee80211_ic_mem(sm->vap->iv_ic), sm);
}

int32_t wlan_connection_sm_start(wlan_connection_sm_t sm)
{
    if (sm->flags & CONN_FLAG_RUNNING) {
        CONN_DPRINTF(sm, "%s: connection SM is already running!!  \n", __func__);
        return KEL_STATUS_NOT_FOUND;
    }
    // INIT's entry clears the flags, so RUNNING is set after the state has been forced.
    ieee80211_sm_force_state(sm->hsm, CONN_STATE_INIT, nullptr);
    sm->flags |= CONN_FLAG_RUNNING;
    // Set before the request is queued, since the connect timeout is measured from it.
    sm->connect_start_time = conn_now();
    conn_post(sm, CONN_EVENT_CONNECT_REQUEST);
    return 0;
}

int32_t wlan_connection_sm_stop(wlan_connection_sm_t sm, uint32_t options)
{
    if (!(sm->flags & CONN_FLAG_RUNNING)) {
        CONN_DPRINTF(sm, "%s: connection SM is already stopped !!  \n", __func__);
        return KEL_STATUS_NOT_FOUND;
    }
    if (sm->flags & CONN_FLAG_STOP) {
        CONN_DPRINTF(sm, "%s: connection SM is already being stopped !!  \n", __func__);
        return KEL_STATUS_NOT_FOUND;
    }
    // Visible at once, ahead of the queued request: a cancelled scan that is delivered first
    // already leaves instead of reconnecting. It also makes a second stop fail.
    sm->flags |= CONN_FLAG_STOP;
    sm->disconnect_reason = 2;
    if (options & WLAN_CONNECTION_SM_STOP_SYNC)
        sm->flags |= CONN_FLAG_SYNC_STOP;
    /* No synchronous post on this platform: the queue carries it either way. */
    conn_post(sm, CONN_EVENT_DISCONNECT_REQUEST);
    return 0;
}

// Becomes 0 just before the CONNECTION_DOWN report, so inside that report the machine already
// counts as stopped.
int wlan_connection_sm_is_running(wlan_connection_sm_t sm) { return (sm->flags & CONN_FLAG_RUNNING) ? 1 : 0; }

void wlan_connection_sm_set_event_handler(wlan_connection_sm_t sm, void* arg, wlan_connection_sm_event_handler handler)
{
    sm->event_arg = arg;
    sm->event_handler = handler;
}

// A refused value leaves the old one in place. Accepted values are read when they are next needed;
// a timer that is already armed keeps its time. Signal thresholds are cut to 8 bits.
int32_t wlan_connection_sm_set_param(wlan_connection_sm_t sm, uint32_t id, uint32_t value)
{
    switch (id) {
    case WLAN_CONNECTION_PARAM_RSSI_THRESH: sm->rssi_thresh = (uint8_t)value; break;
    case WLAN_CONNECTION_PARAM_BGSCAN_FORCED_RSSI_THRESH: sm->bgscan_forced_rssi_thresh = (uint8_t)value; break;
    case WLAN_CONNECTION_PARAM_ROAM_POLICY:
        // Four policies exist, 0 to 3, as the periodic check interprets them.
        if (value >= 4)
            return KEL_STATUS_INVALID_PARAMETER;
        sm->roam_policy = value;
        break;
    case WLAN_CONNECTION_PARAM_BGSCAN_PERIOD:
        if (value < 10000)
            return KEL_STATUS_INVALID_PARAMETER;
        sm->bgscan_period = value;
        break;
    case WLAN_CONNECTION_PARAM_BGSCAN_MIN_DWELL_ACTIVE: sm->bgscan_min_dwell_active = value; break;
    case WLAN_CONNECTION_PARAM_BGSCAN_MAX_DWELL_ACTIVE: sm->bgscan_max_dwell_active = value; break;
    case WLAN_CONNECTION_PARAM_BGSCAN_MIN_REST: sm->bgscan_min_rest = value; break;
    case WLAN_CONNECTION_PARAM_BGSCAN_MAX_REST: sm->bgscan_max_rest = value; break;
    case WLAN_CONNECTION_PARAM_RSSI_CHANGE_THRESH: sm->rssi_change_thresh = (uint8_t)value; break;
    case WLAN_CONNECTION_PARAM_ROAM_RSSI_THRESH: sm->roam_rssi_thresh = (uint8_t)value; break;
    case WLAN_CONNECTION_PARAM_ROAM_CHECK_PERIOD:
        if (value < 100)
            return KEL_STATUS_INVALID_PARAMETER;
        sm->roam_check_period = value;
        break;
    case WLAN_CONNECTION_PARAM_SCAN_CACHE_VALID_TIME:
        if (value < 3000)
            return KEL_STATUS_INVALID_PARAMETER;
        sm->scan_cache_valid_time = value;
        break;
    case WLAN_CONNECTION_PARAM_CONNECT_TIMEOUT: sm->connect_timeout = value; break;
    case WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT: sm->reconnect_timeout = value; break;
    case WLAN_CONNECTION_PARAM_CONNECTION_LOST_NOTIFY_TIME: sm->connection_lost_notify_time = value; break;
    case WLAN_CONNECTION_PARAM_RESERVED: return KEL_STATUS_INVALID_PARAMETER;
    case WLAN_CONNECTION_PARAM_BAD_AP_BACKOFF: sm->bad_ap_backoff = value; break;
    case WLAN_CONNECTION_PARAM_ENABLE_P2P_FAST_ROAMING: sm->enable_p2p_fast_roaming = value ? 1 : 0; break;
    // An unknown id changes nothing and still returns 0.
    default: break;
    }
    return 0;
}

int32_t wlan_connection_sm_set_scan_channels(wlan_connection_sm_t sm, uint32_t count, const uint32_t* channels)
{
    // Too long a list is refused as a whole and the earlier one stays. A count of 0 removes the
    // restriction, because scan requests then carry no channel list.
    if (count > WLAN_CONNECTION_SM_MAX_SCAN_CHANNELS)
        return IEEE80211_E_INVAL;
    memcpy(sm->scan_channels, channels, count * sizeof(uint32_t));
    sm->num_scan_channels = (uint16_t)count;
    return 0;
}
