// The group owner: creation over an access-point vap, deletion, its
// parameters, the OS event callback, beacon suspension while no station is
// associated, and the NoA record handed to the OS.
#include "umac/p2p/ieee80211_p2p_go.h"

#include <cstring>

#include "umac/frame/ieee80211_beacon.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_app_ie.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "umac/p2p/ieee80211_p2p_prot_go.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

// Creates a P2P group owner on an access-point vap, deletes it, and serves its parameters, events
// and NoA record. Creation attaches the application elements, frame filters, power save and MLME
// handler in turn; unwind takes most of this down again, both for a failed creation and for
// deletion. While it runs, each MLME event recounts the stations, which decides whether beacons
// are suspended and whether scans go through the scheduler. The object's lock guards the
// beacon-suspension state and the NoA attribute, while parameters that belong to power save or to
// the protocol layer are passed on to them.
#define GO_DPRINTF(vap, ...)                                          \
    do {                                                              \
        if ((vap) && ieee80211_vap_msg_on((vap), IEEE80211_MSG_P2P))  \
            ieee80211_vap_print((vap), __VA_ARGS__);                  \
    } while (0)
#define GO_IC_DPRINTF(ic, ...)                                        \
    do {                                                              \
        if (ieee80211_ic_msg_on((ic), IEEE80211_MSG_P2P))             \
            ieee80211_ic_print((ic), __VA_ARGS__);                    \
    } while (0)

#define GO_VAP_CREATE_FLAGS IEEE80211_P2PGO_VAP
#define GO_VAP_PARAM_77 77
#define GO_VAP_PARAM_63 63
#define GO_VAP_PARAM_MGMT_RATE 11
#define GO_MGMT_RATE_KBPS 6000

static void go_mlme_event_handler(wlan_if_t vap, struct ieee80211_mlme_event* event, void* arg);

/* Element lock held. */
static void p2p_GO_ps_check_suppress_beacon(struct ieee80211_p2p_go* go, bool stations)
{
    int adjust = 0;
    if (go->suppress_beacon && !stations && !go->beacon_suppressed) {
        adjust = 1;
        go->beacon_suppressed = 1;
    } else if (go->beacon_suppressed && (!go->suppress_beacon || stations)) {
        adjust = -1;
        go->beacon_suppressed = 0;
    }
    if (adjust)
        ieee80211_mlme_beacon_suspend_adjust(go->vap, adjust > 0 ? 1 : 0);
}

static void set_scan_flag(wlan_if_t vap, bool on)
{
    if (on)
        vap->iv_flags_ext |= IEEE80211_FEXT_SCAN_VIA_SCHED;
    else
        vap->iv_flags_ext &= ~IEEE80211_FEXT_SCAN_VIA_SCHED;
}

static void go_mlme_event_handler(wlan_if_t vap, struct ieee80211_mlme_event*, void* arg)
{
    // The event itself is ignored. The state is worked out afresh from the station count, so it
    // makes no difference which event came or whether several arrived for one change.
    struct ieee80211_p2p_go* go = (struct ieee80211_p2p_go*)arg;
    kdl_os_spin_lock(&go->lock);
    const uint32_t n = ieee80211_vap_assoc_count(vap);
    p2p_GO_ps_check_suppress_beacon(go, n != 0);
    set_scan_flag(vap, n != 0 && go->scan_via_scheduler);
    os_spin_unlock(&go->lock);
}

// Works on a half-built object, since the zeroed allocation leaves untouched members null. It does
// not unregister the MLME handler: wlan_p2p_GO_delete does that first, and creation has no failing
// step after registering it. go is gone on return.
static void unwind(struct ieee80211_p2p_go* go)
{
    kdl_mem_handle* mem = ieee80211_ic_mem(go->ic);
    if (go->go_ps) {
        // The NoA callback was registered with go as its argument, so it is withdrawn before the
        // power-save object is detached and go is freed.
        if (go->noa_registered)
            ieee80211_resmgr_unregister_noa_event_handler(go->ic->ic_resmgr, go->vap, nullptr, nullptr);
        go->noa_registered = 0;
        ieee80211_p2p_go_power_vdettach(go->go_ps);
        go->go_ps = nullptr;
    }
    if (go->app_ie)
        wlan_mlme_app_ie_delete(go->app_ie);
    if (go->vap) {
        // The filters reach go through the context, so they are removed before the context, and
        // all of them before the vap is deleted.
        ieee80211_set_input_mgmt_filter(go->vap, nullptr);
        ieee80211_set_output_filter(go->vap, nullptr);
        ieee80211_set_filter_context(go->vap, nullptr);
        wlan_vap_delete(go->vap);
    }
    OS_FREE(mem, go);
}

struct ieee80211_p2p_go* wlan_p2p_GO_create(wlan_dev_t ic, const uint8_t* mac)
{
    if (!wlan_get_device_param(ic, IEEE80211_DEVICE_P2P_ENABLE)) {
        GO_IC_DPRINTF(ic, "%s: Error: P2P unsupported.\n", __func__);
        return nullptr;
    }
    kdl_mem_handle* mem = ieee80211_ic_mem(ic);
    struct ieee80211_p2p_go* go = (struct ieee80211_p2p_go*)OS_MALLOC(mem, sizeof(*go), kdl_os_mem_zero_cb);
    if (!go)
        return nullptr;
    kdl_os_spin_lock_init(&go->lock);
    kdl_os_spin_lock_init(&go->presp_lock);
    go->ic = ic;
    // Without an address from the caller the MACADDR flag is added and the vap creation chooses
    // one; with one, the address is used as given.
    const uint32_t flags = GO_VAP_CREATE_FLAGS | (mac ? 0 : IEEE80211_CLONE_MACADDR);
    wlan_if_t vap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 1, flags, mac);
    if (!vap) {
        // Only the object exists at this point, so it is freed directly; later failures go through
        // unwind.
        OS_FREE(mem, go);
        return nullptr;
    }
    go->magic = IEEE80211_P2P_GO_MAGIC;
    go->vap = vap;
    go->scan_via_scheduler = 1;
    go->app_ie = wlan_mlme_app_ie_create(vap);
    if (!go->app_ie) {
        GO_DPRINTF(vap, "%s: Error in allocating Application IE\n", __func__);
        unwind(go);
        return nullptr;
    }
    // Set ahead of the two filters, so that a frame arriving straight after they are installed
    // finds its group owner.
    ieee80211_set_filter_context(vap, go);
    ieee80211_set_input_mgmt_filter(vap, ieee80211_p2p_go_input_filter_mgmt);
    ieee80211_set_output_filter(vap, ieee80211_p2p_go_output_filter);

    ieee80211_p2p_set_vap_defaults(vap);
    wlan_vap_param_set(vap, GO_VAP_PARAM_77, 1);
    wlan_vap_param_set(vap, GO_VAP_PARAM_63, 12);
    wlan_vap_param_set(vap, GO_VAP_PARAM_MGMT_RATE, GO_MGMT_RATE_KBPS);
    ieee80211_vap_set_p2p(vap);

    go->go_ps = ieee80211_p2p_go_power_vattach(mem, go);
    // Losing power save is not fatal. The group owner is still created, but its vap loses the P2P
    // state flag set just above, and wlan_p2p_go_set_param then refuses CTWINDOW and OPP_PS.
    if (go->go_ps) {
        const int rc = ieee80211_resmgr_register_noa_event_handler(ic->ic_resmgr, vap, p2p_go_resmgr_noa_event_cb, go);
        // Also tolerated: power save stays attached, and noa_registered stays 0 so that unwind
        // does not withdraw a handler that was never registered.
        if (rc != 0) {
            GO_DPRINTF(vap, "%s: Error=%d from ieee80211_resmgr_register_noa_event_handler()\n", __func__, rc);
        } else {
            go->noa_registered = 1;
            // The radio's off-channel NoA setting is sampled here once; changing it later does not
            // alter the flag of a group owner already created.
            if (ic->ic_p2p_offchan_noa)
                ieee80211_vap_flags_ext2_set(vap, IEEE80211_FEXT2_P2P_GO);
            else
                ieee80211_vap_flags_ext2_clear(vap, IEEE80211_FEXT2_P2P_GO);
        }
    } else {
        GO_DPRINTF(vap, "%s: Error: unable to attach to P2P GO Power Management. Disable CanSleep.\n", __func__);
        ieee80211_vap_state_flags_clear(vap, IEEE80211_VAP_P2P);
    }
    if (!vap->iv_mlme || wlan_mlme_register_event_handlers(vap, go_mlme_event_handler, go) != 0) {
        GO_DPRINTF(vap, "%s: ERROR, ieee80211_mlme_register_evet_handler failed \n", __func__);
        unwind(go);
        return nullptr;
    }
    go->mlme_registered = 1;
    ieee80211_p2p_go_update_beacon_p2p_ie(go);
    memset(&go->dialog_tokens, 0, sizeof(go->dialog_tokens));
    go->scan_via_scheduler = 1;
    // The largest value the field takes; it applies until WLAN_P2P_GO_MAX_CLIENTS sets a lower
    // one.
    go->max_clients = 0xFFFF;
    vap->iv_flags_ext &= ~IEEE80211_FEXT_SOFTAP;
    return go;
}

// Accepts null. The protocol layer is detached first, while the vap and power save still exist.
int wlan_p2p_GO_delete(struct ieee80211_p2p_go* go)
{
    if (!go)
        return 0;
    if (go->prot_go)
        wlan_p2p_prot_go_detach(go);
    // Lifts a suspension still in force, so the vap is not deleted with its beacons held.
    wlan_p2p_GO_set_suppress_beacon(go, 0);
    // The handler receives go as its argument and takes its lock, so it must be unregistered
    // before unwind frees the object.
    if (go->mlme_registered)
        wlan_mlme_unregister_event_handlers(go->vap, go_mlme_event_handler, go);
    go->mlme_registered = 0;
    // The allocator handle and the three buffers are moved into locals because unwind frees go,
    // and go->ic with it; the buffers are freed only after the filters and the vap are gone.
    kdl_mem_handle* mem = ieee80211_ic_mem(go->ic);
    uint8_t* presp = go->presp_p2p_ie;
    uint8_t* pending = go->new_presp_p2p_ie;
    uint8_t* bcn = go->bcn_p2p_attrs;
    go->presp_p2p_ie = go->new_presp_p2p_ie = go->bcn_p2p_attrs = nullptr;
    go->presp_p2p_ie_len = go->new_presp_p2p_ie_len = go->bcn_p2p_attrs_len = 0;
    unwind(go);   /* power save, application elements, filters, vap, object */
    if (presp)
        OS_FREE(mem, presp);
    if (pending)
        OS_FREE(mem, pending);
    if (bcn)
        OS_FREE(mem, bcn);
    return 0;
}

wlan_if_t wlan_p2p_GO_get_vap(struct ieee80211_p2p_go* go)
{
    return go ? go->vap : nullptr;
}

// One callback at a time: a different one is refused until the first is removed with null, while
// the same one may register again with a new context. Success also resets the request id to 0.
int wlan_p2p_GO_register_event_handlers(struct ieee80211_p2p_go* go, void* ctx, wlan_p2p_go_event_handler cb)
{
    if (cb && go->event_cb && go->event_cb != cb)
        return (int)P2P_GO_CALLBACK_TAKEN;
    go->event_cb = cb;
    go->event_ctx = cb ? ctx : nullptr;
    go->event_req_id = 0;
    return 0;
}

void ieee80211_p2p_go_deliver_p2p_event(struct ieee80211_p2p_go* go, struct ieee80211_p2p_event* event)
{
    // Read once into a local, so the pointer tested is the pointer called. The event must be
    // writable, as the stored request id is filled in before the call.
    wlan_p2p_go_event_handler cb = go->event_cb;
    if (!cb)
        return;
    event->req_id = go->event_req_id;
    cb(go->event_ctx, event);
}

int wlan_p2p_go_set_param(struct ieee80211_p2p_go* go, uint32_t id, uint32_t value)
{
    switch (id) {
    case WLAN_P2P_GO_CTWINDOW:
    case WLAN_P2P_GO_OPP_PS:
        if (!go->go_ps) {
            GO_DPRINTF(go->vap, "%s: Error: GO PS not attached.\n", __func__);
            return (int)P2P_GO_INVALID_PARAM;
        }
        return ieee80211_p2p_go_power_set_param(go->go_ps, id, value);
    case WLAN_P2P_GO_SCAN_VIA_SCHED:
        // The stored value is used again by go_mlme_event_handler, which combines it with the
        // station count at the next MLME event.
        go->scan_via_scheduler = value != 0;
        set_scan_flag(go->vap, value != 0);
        return 0;
    case WLAN_P2P_GO_REJECT_LEGACY:
        go->reject_legacy_assoc = value != 0;
        return 0;
    case WLAN_P2P_GO_MAX_CLIENTS:
        go->max_clients = (uint16_t)value;
        return 0;
    default:
        // Ids not handled above belong to the protocol layer, and are invalid while none is
        // attached.
        if (!go->prot_go)
            return (int)P2P_GO_INVALID_PARAM;
        return wlan_p2p_prot_go_set_param(go, id, value);
    }
}

int wlan_p2p_go_set_param_array(struct ieee80211_p2p_go* go, uint32_t id, uint8_t* bytes, uint32_t len)
{
    if (!go->prot_go)
        return (int)P2P_GO_INVALID_PARAM;
    return wlan_p2p_prot_go_set_param_array(go, id, bytes, len);
}

// The new value is applied at once under the lock instead of waiting for the next MLME event. With
// stations associated a non-zero value is just stored, and takes effect when the last one leaves.
int wlan_p2p_GO_set_suppress_beacon(struct ieee80211_p2p_go* go, uint32_t value)
{
    kdl_os_spin_lock(&go->lock);
    if (go->suppress_beacon != value)
        GO_DPRINTF(go->vap, "%s: suppress beacon %u -> %u\n", __func__, go->suppress_beacon, value);
    go->suppress_beacon = value;
    p2p_GO_ps_check_suppress_beacon(go, ieee80211_vap_assoc_count(go->vap) != 0);
    os_spin_unlock(&go->lock);
    return 0;
}

int wlan_p2p_GO_get_noa(struct ieee80211_p2p_go* go, struct ieee80211_p2p_go_noa_record* out)
{
    // Cleared first, so a caller that gets an error sees an empty record.
    memset(out, 0, sizeof(*out));
    /* A copy under the element lock: the attribute is rewritten from other
       contexts and a torn read would mix two NoA generations. */
    uint8_t attr[P2P_GO_NOA_ATTR_MAX];
    kdl_os_spin_lock(&go->lock);
    const uint16_t len = go->noa_attr_len;
    // The copy is bounded by the local buffer; a longer length is then rejected below, so a
    // cut-off attribute is not parsed.
    memcpy(attr, go->noa_attr, len <= sizeof(attr) ? len : sizeof(attr));
    os_spin_unlock(&go->lock);
    // Five bytes is the least that can hold the attribute id, the two length bytes, the index and
    // the CTWindow byte.
    if (len < 5 || len > sizeof(attr))
        return (int)P2P_GO_INVALID_PARAM;
    const uint32_t body_len = (uint32_t)(attr[1] | (attr[2] << 8));
    // The body is the index and CTWindow bytes followed by the descriptors. With the standard's
    // 13-byte descriptors, a body of 28 gives (28 - 2) / 13 = 2; a remainder is dropped, and a
    // body under 2 gives none.
    uint32_t n = body_len >= 2 ? (body_len - 2) / P2P_NOA_DESCRIPTOR_LEN : 0;
    if (n > P2P_MAX_NOA_DESCRIPTORS)
        n = P2P_MAX_NOA_DESCRIPTORS;
    struct ieee80211_p2p_noa_info info;
    memset(&info, 0, sizeof(info));
    ieee80211_p2p_parse_noa(attr + 3, (uint8_t)n, &info);
    out->index = info.index;
    out->oppps = info.oppps_ctwindow & 1;
    out->ctwindow = info.oppps_ctwindow >> 1;
    out->count = info.num_descriptors;
    for (uint32_t i = 0; i < info.num_descriptors && i < P2P_MAX_NOA_DESCRIPTORS; i++) {
        out->desc[i].count_type = info.descriptors[i].count_type;
        out->desc[i].duration = info.descriptors[i].duration;
        out->desc[i].interval = info.descriptors[i].interval;
        out->desc[i].start = info.descriptors[i].start_time;
    }
    // Read after the copy, this gives the local time to compare the start times with; it is 0 on a
    // radio that has no 32-bit TSF reader.
    out->tsf = go->ic->ic_gettsf32 ? go->ic->ic_gettsf32(go->ic) : 0;
    return 0;
}

int ieee80211_p2p_go_has_prot(struct ieee80211_p2p_go* go)
{
    return go->prot_go != nullptr;
}

// Also true with no station associated, when both counts are 0; a caller that needs at least one
// sleeping station must check that itself.
int ieee80211_vap_all_sta_in_ps(wlan_if_t vap)
{
    return vap->iv_ps_sta == ieee80211_vap_assoc_count(vap);
}
