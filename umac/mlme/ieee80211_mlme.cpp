// The MLME object of a vap: one request at a time with its timeout and
// cancel, every request ending exactly once in the owners' handler tables,
// and the internal listeners of the protocol layer's modules.
#include <cstring>

#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

// Keeps the per-vap request state and decides who may finish a request. The request type is the
// shared claim: timeout, cancel and normal completion each take it with an interlocked operation,
// so whoever swaps it to MLME_REQ_NONE reports the result and the others find nothing to report.
// Attach must come before listener registration, which uses the object without a null check, and
// detach stops the timer before releasing the object. Listener slots are guarded by the vap's
// lock, which is dropped around each handler call.
#define MLME_DPRINTF(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_MLME, __VA_ARGS__)

namespace {

constexpr int kNoMem = (int)0xC000009A;
constexpr int kTableFull = 0x3FFFFF66;
constexpr int kNotFound = 0x3FFFFFF3;
constexpr int kMaxHomeVaps = 8;

void mlme_timer_routine(PVOID, PVOID context, PVOID, PVOID)
{
    mlme_timeout_callback((wlan_if_t)context, IEEE80211_MLME_STATUS_TIMEOUT);
}

// Clearing the pointer and both sizes leaves an empty buffer, so calling this again on it frees
// nothing.
void free_ie_buf(kdl_mem_handle* mem, ieee80211_ie_buf* b)
{
    if (b->ie)
        OS_FREE(mem, b->ie);
    b->ie = nullptr;
    b->length = b->capacity = 0;
}

// Carries the entry in and the result out of the vap walk; visited and found must start at zero.
struct home_ap_arg {
    ieee80211_scan_entry* se;
    int visited;
    int found;
};

// It has no return value to end the walk with, so after a match the remaining calls return at
// once. The first eight vaps are compared; a ninth raises visited to 9 and is only logged.
void home_ap_iter(void* arg, wlan_if_t vap, int)
{
    auto* a = (home_ap_arg*)arg;
    if (a->found)
        return;
    if (++a->visited > kMaxHomeVaps) {
        IEEE80211_IC_DPRINTF(vap->iv_ic, IEEE80211_MSG_MLME, "Max Vap count reached \n");
        return;
    }
    ieee80211_node* bss = ieee80211_vap_get_bss_node_ref(vap);
    if (!bss)
        return;
    uint8_t len = 0;
    const uint8_t* ssid = ieee80211_scan_entry_ssid(a->se, &len);
    // The lengths are compared before the bytes, so "net" does not match "network", and two empty
    // SSIDs match on BSSID alone without calling memcmp.
    if (ieee80211_addr_eq(bss->ni_bssid, ieee80211_scan_entry_bssid(a->se)) && bss->ni_esslen == len &&
        (len == 0 || memcmp(bss->ni_essid, ssid, len) == 0))
        a->found = 1;
    ieee80211_node_unref(bss);
}

}  // namespace

int ieee80211_mlme_is_home_ap(wlan_dev_t ic, ieee80211_scan_entry* se)
{
    home_ap_arg a = {se, 0, 0};
    wlan_for_each_vap(ic, home_ap_iter, &a);
    return a.found;
}

// A second attach returns -1 and leaves the existing object alone. The zeroed allocation is what
// makes the listener slots start out free.
int ieee80211_mlme_vattach(wlan_if_t vap)
{
    if (vap->iv_mlme)
        return -1;
    ieee80211_radio* ic = vap->iv_ic;
    auto* mlme = (ieee80211_mlme_priv*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(ieee80211_mlme_priv),
                                                 kdl_os_mem_zero_cb);
    if (!mlme)
        return kNoMem;
    mlme->im_vap = vap;
    mlme->im_osdev = ic->ic_osdev;
    if (MpTimerCreateCtx(ic->ic_osdev, &mlme->im_timeout_timer, mlme_timer_routine, vap) != NDIS_STATUS_SUCCESS) {
        OS_FREE(ieee80211_ic_mem(ic), mlme);
        return kNoMem;
    }
    mlme->im_default_timeout = IEEE80211_MLME_DEFAULT_TIMEOUT_MS;
    // Published before the mode-specific attach calls, because ieee80211_mlme_swbmiss_block finds
    // its block through this pointer and returns null until it is set.
    vap->iv_mlme = mlme;
    if (vap->iv_opmode == IEEE80211_M_IBSS)
        ieee80211_mlme_ibss_watchdog_attach(vap);
    else if (vap->iv_opmode == IEEE80211_M_STA)
        mlme_sta_swbmiss_timer_attach(vap);
    return 0;
}

int ieee80211_mlme_vdetach(wlan_if_t vap)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme)
        return -1;
    kdl_mem_handle* mem = ieee80211_ic_mem(vap->iv_ic);
    // The timer routine reaches the object through vap->iv_mlme, so the timer is cancelled and
    // freed while that pointer is still valid.
    MpTimerCancel(&mlme->im_timeout_timer);
    MpTimerFree(&mlme->im_timeout_timer);
    ieee80211_sta_saquery_detach(vap);
    ieee80211_ap_saquery_detach(vap);
    ieee80211_ap_assoc_backlog_detach(vap);
    if (vap->iv_opmode == IEEE80211_M_IBSS)
        ieee80211_mlme_ibss_watchdog_detach(vap);
    else if (vap->iv_opmode == IEEE80211_M_STA)
        mlme_sta_swbmiss_timer_detach(vap);
    // Cleared before the free so that functions testing iv_mlme, such as cancel and request
    // completion, return early rather than use released memory.
    vap->iv_mlme = nullptr;
    OS_FREE(mem, mlme);
    // These element buffers hang off the vap, not the MLME object, so freeing the object does not
    // release them.
    for (int t = 0; t <= IEEE80211_FRAME_TYPE_AUTH; t++)
        free_ie_buf(mem, &vap->iv_app_ie[t]);
    free_ie_buf(mem, &vap->iv_opt_ie);
    free_ie_buf(mem, &vap->iv_hs_ie);
    return 0;
}

void ieee80211_mlme_opmode_hook(wlan_if_t vap)
{
    if (vap->iv_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_keepalive_tick(vap);
    else if (vap->iv_opmode == IEEE80211_M_HOSTAP)
        ieee80211_update_erp_info(vap);
}

// Shared by the timer, with a timeout status, and by wlan_mlme_cancel, with a cancel status.
// Handlers run synchronously in the caller's context.
void mlme_timeout_callback(wlan_if_t vap, int32_t status)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    // Reading and clearing in one step means a second caller sees MLME_REQ_NONE and delivers
    // nothing. It also happens before delivery, so a handler already finds no operation in
    // progress.
    const uint32_t old = InterlockedExchange((volatile LONG*)&mlme->im_request_type, MLME_REQ_NONE);
    switch (old) {
    case MLME_REQ_NONE:
        MLME_DPRINTF(vap, "mlme_request_type is MLME_REQ_NONE, do nothing.\n");
        break;
    case MLME_REQ_JOIN_INFRA:
        // An infrastructure join is reported whether or not the pending flag was still 1; the ad
        // hoc case below reports only when it is the one that changes the flag from 1 to 0.
        if (InterlockedCompareExchange((volatile LONG*)&mlme->im_join_pending, 0, 1) == 1)
            MLME_DPRINTF(vap, "Cancelled the Join Operation as it took too long\n");
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_infra, status, vap);
        break;
    case MLME_REQ_JOIN_ADHOC:
        if (InterlockedCompareExchange((volatile LONG*)&mlme->im_join_pending, 0, 1) == 1) {
            MLME_DPRINTF(vap, "Cancelled the Join Operation as it took too long\n");
            IEEE80211_DELIVER_EVENT_MLME(vap, mlme_join_complete_adhoc, status, vap);
        }
        break;
    case MLME_REQ_AUTH:
        MLME_DPRINTF(vap, "Cancelled the Auth Operation as it took too long\n");
        mlme->im_expected_auth_seq = 0;
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_auth_complete, status, vap);
        break;
    case MLME_REQ_ASSOC:
        MLME_DPRINTF(vap, "Cancelled the Assoc Operation as it took too long\n");
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_assoc_complete, status, 0, nullptr);
        break;
    case MLME_REQ_REASSOC:
        MLME_DPRINTF(vap, "Cancelled the Reassoc Operation as it took too long\n");
        IEEE80211_DELIVER_EVENT_MLME(vap, mlme_reassoc_complete, status, 0, nullptr);
        break;
    default: break;
    }
}

// A return of 1 means the caller has claimed the request and must deliver its completion; on 0 it
// must deliver nothing. If the timer has already fired, the cancel fails and the timeout path does
// the reporting.
int ieee80211_mlme_request_complete_begin(wlan_if_t vap, uint32_t type)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme)
        return 0;
    if (!MpTimerCancel(&mlme->im_timeout_timer)) {
        MLME_DPRINTF(vap, "%s: Timed-out already\n", __func__);
        return 0;
    }
    if (InterlockedCompareExchange((volatile LONG*)&mlme->im_request_type, MLME_REQ_NONE, (LONG)type) != (LONG)type) {
        MLME_DPRINTF(vap, "%s: Incorrect request type %d\n", __func__, (int)mlme->im_request_type);
        return 0;
    }
    return 1;
}

ieee80211_mlme_swbmiss* ieee80211_mlme_swbmiss_block(wlan_if_t vap)
{
    return vap->iv_mlme ? &vap->iv_mlme->im_swbmiss : nullptr;
}

int wlan_mlme_operation_in_progress(wlan_if_t vap)
{
    return vap->iv_mlme && vap->iv_mlme->im_request_type != MLME_REQ_NONE ? 1 : 0;
}

// The result is 0 on every path, so it does not tell whether the request ended. When it does end
// here, the handlers have run before the return.
int wlan_mlme_cancel(wlan_if_t vap)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    if (!mlme)
        return 0;
    // Whether the timer was still queued decides the path: if it was, the timeout can no longer
    // fire and its work is done here at once.
    const bool was_queued = mlme->im_timeout_timer && MpTimerCancel(&mlme->im_timeout_timer);
    const uint32_t req = mlme->im_request_type;
    if (req == MLME_REQ_NONE)
        return 0;
    if (was_queued) {
        MLME_DPRINTF(vap, "Trigger early timeout\n");
        mlme_timeout_callback(vap, IEEE80211_MLME_STATUS_CANCEL);
    } else if (req == MLME_REQ_JOIN_INFRA) {
        MLME_DPRINTF(vap, "***Cancel Pending Join Request***\n");
        mlme_timeout_callback(vap, IEEE80211_MLME_STATUS_CANCEL);
    } else {
        MLME_DPRINTF(vap, "%s(%d): request still pending (%d)\n", __func__, __LINE__, (int)req);
    }
    return 0;
}

void wlan_mlme_set_default_timeout(wlan_if_t vap, uint32_t ms)
{
    if (vap->iv_mlme)
        vap->iv_mlme->im_default_timeout = ms;
}

int wlan_mlme_register_event_handlers(wlan_if_t vap, ieee80211_mlme_event_handler fn, void* arg)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    // Removing the pair first keeps a repeated registration to one slot. It must precede the lock
    // below, since the unregister call takes the same spin lock itself.
    wlan_mlme_unregister_event_handlers(vap, fn, arg);
    int r = kTableFull;
    kdl_os_spin_lock(&vap->iv_lock);
    for (int i = 0; i < IEEE80211_MLME_MAX_LISTENERS; i++) {
        if (!mlme->im_listener_fn[i]) {
            mlme->im_listener_fn[i] = fn;
            mlme->im_listener_arg[i] = arg;
            r = 0;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return r;
}

int wlan_mlme_unregister_event_handlers(wlan_if_t vap, ieee80211_mlme_event_handler fn, void* arg)
{
    ieee80211_mlme_priv* mlme = vap->iv_mlme;
    int r = kNotFound;
    kdl_os_spin_lock(&vap->iv_lock);
    for (int i = 0; i < IEEE80211_MLME_MAX_LISTENERS; i++) {
        // Both function and argument must match, so one handler registered with two arguments
        // holds two slots that are removed separately.
        if (mlme->im_listener_fn[i] == fn && mlme->im_listener_arg[i] == arg) {
            mlme->im_listener_fn[i] = nullptr;
            mlme->im_listener_arg[i] = nullptr;
            r = 0;
            break;
        }
    }
    os_spin_unlock(&vap->iv_lock);
    return r;
}

void ieee80211_mlme_deliver_event(ieee80211_mlme_priv* mlme, ieee80211_mlme_event* event)
{
    wlan_if_t vap = mlme->im_vap;
    for (int i = 0; i < IEEE80211_MLME_MAX_LISTENERS; i++) {
        // The pair is copied under the lock and called after its release, so a handler may
        // register or unregister listeners without deadlocking on iv_lock. Slots are read afresh
        // on each pass, so a change made by one handler can affect later slots of the same event.
        kdl_os_spin_lock(&vap->iv_lock);
        ieee80211_mlme_event_handler fn = mlme->im_listener_fn[i];
        void* arg = mlme->im_listener_arg[i];
        os_spin_unlock(&vap->iv_lock);
        if (fn)
            fn(vap, event, arg);
    }
}
