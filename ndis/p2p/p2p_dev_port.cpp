// The P2P device port: its creation and deletion for the companion, the
// object over the protocol layer's P2P device, its private scans (the scan
// requestor, parameters and request the P2P-type ports share), the device's
// and the scanner's events as private indications on the default port.
#include "ndis/p2p/p2p_dev_port.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_scan.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "ndis/p2p/port_roles.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr ULONG kTagDevice = KEL_POOL_TAG("QwlA");
const char kDeviceFile[] = "..\\p2p\\p2p_main";
const char kIndicationFile[] = "..\\p2p\\p2p_oids";

constexpr ULONG kDesiredPhyMode = 3;
constexpr ULONG kDeviceStateD0 = 1;
constexpr ULONG kDeleteResetPollUs = 10 * 1000;

// The stop's scan cancel.
constexpr ULONG kCancelPollMs = 50;
constexpr ULONG kCancelLimitMs = 5000;
// The cancel result on which P2pDevCancelScan returns at once instead of sleeping and polling
// again.
constexpr int kNothingLeftToCancel = 0x7FFFFFFB;

// Scan times (ms).
constexpr int32_t kShortActiveDwell = 50;       // beyond one band's worth of channels
// The minimum passive dwell in every case, and the minimum active dwell unless an active scan
// covers more than kOneBandChannels channels.
constexpr int32_t kLongDwell = 110;
constexpr int32_t kRepeatProbe = 20;
constexpr int32_t kRestWithOtherPorts = 200;
constexpr int32_t kMaxOffChannel = 500;
constexpr int32_t kOneBandChannels = 14;
// P2pDevScanRequest passes exactly this level, so its scans are forced only by the request's own
// DOT11_SCAN_TYPE_FORCED bit.
constexpr int32_t kScanLevelHigh = 2;           // levels above this are forced

// The flags one scan can gather; complete_locked clears them together, so nothing of an ended scan
// carries over into the next.
constexpr ULONG kScanFlagsAll = P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING | P2P_SCAN_STARTED | P2P_SCAN_PREEMPTED;

void scan_lock(P2P_PORT_SCAN* s) { kdl_os_spin_lock(&s->Lock); }
void scan_unlock(P2P_PORT_SCAN* s) { os_spin_unlock(&s->Lock); }

/* ---- the vap's handler tables ------------------------------------------------------------------ */

void P2pVapResetRequest(void* port, wlan_if_t) { MpRequestInternalReset(((MP_PORT*)port)->Adapter); }

// A TKIP MIC failure goes up through the virtual station's relay, the
// only one that shows this port's events to the operating system.
void P2pVapMicFailure(void* context, const uint8_t* frame, uint32_t key_index)
{
    auto* port = (MP_PORT*)context;
    DOT11_TKIPMIC_FAILURE_PARAMETERS p;
    NdisZeroMemory(&p, sizeof p);
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = 1;
    p.Header.Size = sizeof p;
    // Indexes 0 to 3 are reported as default keys with their index; a higher one is reported as
    // not a default key with index 0. Index 2 gives 1 and 2, index 7 gives 0 and 0.
    p.bDefaultKeyFailure = key_index < 4 ? 1 : 0;
    p.uKeyIndex = key_index < 4 ? key_index : 0;
    // The transmitter address starts at byte 10 of an 802.11 header, after frame control (2),
    // duration (2) and address 1 (6). Without a frame PeerMac stays zero.
    if (frame)
        std::memcpy(p.PeerMac, frame + 10, 6);
    P2pVstaIndicateStatus(port, NDIS_STATUS_DOT11_TKIPMIC_FAILURE, nullptr, &p, sizeof p);
}

// The table has no entries set, so the device port takes no MLME events; its news comes through
// P2pDevEventHandler and P2pDevScanEventHandler.
const ieee80211_mlme_handler_table kDeviceMlmeHandlers = {};

const ieee80211_vap_misc_handler_table kDeviceMiscHandlers = {
    .wlan_channel_change = nullptr,
    .wlan_country_changed = nullptr,
    .wlan_linkrate_notify = nullptr,
    .wlan_michael_failure = P2pVapMicFailure,
    .wlan_replay_failure = nullptr,
    .wlan_beacon_miss_indication = nullptr,
    .wlan_beacon_rssi_indication = nullptr,
    .wlan_reset_request = P2pVapResetRequest,
    .wlan_misc_entry8 = nullptr,
    .misc_scan_entry_update = nullptr,
    .wlan_ap_stopped = nullptr,
};

// A failure returns without undoing the earlier steps. Device is stored before the vap is bound,
// and ScanHandlerRegistered is set only after the binding succeeded, so P2pDevTerminate can tell
// from the two what there is to take back.
NDIS_STATUS P2pDevCreateDevice(MP_PORT* port)
{
    P2P_DEVICE_PORT* d = P2pDevOf(port);
    d->Device = wlan_p2p_create((wlan_dev_t)port->DeviceHandle, nullptr);
    if (!d->Device)
        return NDIS_STATUS_RESOURCES;
    ieee80211_vap* vap = d->Device->vap;
    if (P2pBindPortVap(port, vap, &kDeviceMlmeHandlers, &kDeviceMiscHandlers, P2pDevScanEventHandler) !=
        NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_RESOURCES;
    d->ScanHandlerRegistered = 1;
    wlan_p2p_register_event_handlers(d->Device, port, P2pDevEventHandler);
    wlan_set_desired_phymode(vap, kDesiredPhyMode);
    return NDIS_STATUS_SUCCESS;
}

// Packs the words in little-endian order, four bytes each, and sends them up as the event's
// payload, with the frame after them when there is one.
void private_event(MP_PORT* port, ULONG code, const ULONG* words, ULONG count, const void* frame = nullptr,
                   ULONG frame_length = 0)
{
    // Room for four words, the most a caller passes (the channel end event). A longer event needs
    // a larger buffer here, since count is not checked against it.
    UCHAR payload[4 * 4];
    for (ULONG i = 0; i < count; i++)
        kdl_put_le32(payload + 4 * i, words[i]);
    P2pIndicatePrivateEvent(port, code, payload, 4 * count, frame, frame_length);
}

// Every other port of the adapter that is active in its role.
bool other_ports_active(MP_PORT* port)
{
    MP_PORT_COUNTS n;
    PortCountOtherPorts(port, &n);
    return n.InfraStations + n.AdhocStations + n.AccessPoints + n.AmpPorts + n.DevicePorts + n.ClientPorts +
               n.GroupOwners != 0;
}

int32_t at_least(int32_t value, int32_t floor) { return value < floor ? floor : value; }

}  // namespace

/* ---- allocation and the per-type steps --------------------------------------------------------- */

NDIS_STATUS P2pDevAllocatePort(MP_ADAPTER* adapter, const UCHAR* address, MP_PORT** out)
{
    *out = nullptr;
    // The record comes back zeroed, so Device is null and both registration marks are 0 until the
    // steps that set them succeed.
    MP_PORT* port = P2pAllocatePortRecord(adapter, sizeof(P2P_DEVICE_PORT), MP_PORT_TYPE_P2P_DEVICE, address,
                                          kTagDevice, kDeviceFile);
    if (!port)
        return NDIS_STATUS_RESOURCES;
    // P2pDevStart initialises this lock again, but a port that never got that far can still be
    // stopped, and P2pDevStop takes the lock through P2pDevCancelScan.
    kdl_os_spin_lock_init(&P2pDevOf(port)->Scan.Lock);
    *out = port;   // the port manager terminates a half-built port
    return P2pDevCreateDevice(port);
}

// Runs at every start. The reset of the scan block keeps the requestor id, and RequestorRegistered
// keeps a later start from registering a second one. A failed registration does not fail the
// start; the mark stays 0 and the next start tries again. The block's lock is initialised anew
// here, so nobody may hold it at this point.
NDIS_STATUS P2pDevStart(MP_PORT* port)
{
    P2P_DEVICE_PORT* d = P2pDevOf(port);
    P2P_PORT_SCAN* s = &d->Scan;
    P2pResetScanBlock(s);
    if (!d->RequestorRegistered && port->Vap && wlan_scan_get_requestor_id(port->Vap, "P2P_DEVICE", &s->Requestor) == 0)
        d->RequestorRegistered = 1;
    return NDIS_STATUS_SUCCESS;
}

// The common way down for stop, reset, surprise removal and leaving D0. The scan is cancelled
// first, which can sleep for seconds, so this needs PASSIVE level. Calling it again is harmless to
// the scan state: with no scan requested the cancel loop is not entered.
void P2pDevStop(MP_PORT* port)
{
    P2pDevCancelScan(port);
    if (P2pDevOf(port)->Device)
        wlan_p2p_stop(P2pDevOf(port)->Device, 1);
}

NDIS_STATUS P2pDevResetStart(MP_PORT* port, ULONG)
{
    P2pDevStop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pDevOnSurpriseRemoval(MP_PORT* port)
{
    P2pDevStop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pDevSetPower(MP_PORT* port, ULONG device_state)
{
    // Only leaving D0 does anything here; the return to D0 restarts neither the device nor a scan.
    if (device_state != kDeviceStateD0)
        P2pDevStop(port);
    return NDIS_STATUS_SUCCESS;
}

// Opens the protocol device's reset, which P2pDevPostReset closes; the two belong together as a
// pair. A half-built port without a device skips both.
void P2pDevPreReset(MP_PORT* port)
{
    if (P2pDevOf(port)->Device)
        wlan_p2p_reset_start(P2pDevOf(port)->Device);
}

void P2pDevPostReset(MP_PORT* port)
{
    if (P2pDevOf(port)->Device)
        wlan_p2p_reset_end(P2pDevOf(port)->Device);
}

// Takes down what the marks and Device say was set up, so it also serves a port whose creation
// failed halfway. The scan handler and the requestor go first because both calls need the vap,
// which is deleted further down.
void P2pDevTerminate(MP_PORT* port)
{
    P2P_DEVICE_PORT* d = P2pDevOf(port);
    if (d->ScanHandlerRegistered)
        wlan_scan_unregister_event_handler(port->Vap, P2pDevScanEventHandler, port);
    d->ScanHandlerRegistered = 0;
    if (d->RequestorRegistered)
        wlan_scan_clear_requestor_id(port->Vap, d->Scan.Requestor);
    d->RequestorRegistered = 0;
    if (d->Device) {
        // Detached before the vap is deleted, so that no device event reaches P2pDevEventHandler
        // with a port that is about to be freed.
        wlan_p2p_register_event_handlers(d->Device, nullptr, nullptr);
        // The device deletes its vap; the port waits for that.
        PortDeleteVap(port);
        d->Device = nullptr;
        port->Vap = nullptr;
    }
    // Port is the first member of the record, so this frees the port itself; the caller must not
    // use its pointer afterwards.
    kdl_os_mem_free_tracked(d);
}

NDIS_STATUS P2pDevFlushBssList(MP_PORT* port)
{
    if (port->Vap)
        wlan_scan_table_flush(port->Vap);
    return NDIS_STATUS_SUCCESS;
}

/* ---- creation and deletion for the companion ------------------------------------------------------ */

NDIS_STATUS MpCreateP2pDevHandler(MP_PORT* carrier)
{
    MP_ADAPTER* a = carrier->Adapter;
    if (MpPortCount(a) >= MP_MAX_PORTS)
        return NDIS_STATUS_RESOURCES;
    // A carrier has at most one P2P device port; a second creation is refused until
    // MpDeleteP2pDevHandler has cleared the pointer.
    if (carrier->P2pDevicePort)
        return NDIS_STATUS_RESOURCE_CONFLICT;
    // The adapter stays paused, under its mutex, while the port is built and put on the list. Each
    // way out after a successful pause must restart the adapter and release the mutex.
    MpAcquireAdapterMutex(a, __func__, __LINE__);
    NDIS_STATUS status = MpInternalPause(a);
    if (status != NDIS_STATUS_SUCCESS) {
        MpReleaseAdapterMutex(a, __func__, __LINE__);
        return status;
    }
    MP_PORT* port = nullptr;
    status = PortAllocate(a, MP_PORT_TYPE_P2P_DEVICE, nullptr, &port);
    if (status == NDIS_STATUS_SUCCESS) {
        // Set before the start because P2pIndicatePrivateEvent recognises the device port by this
        // number; an event raised earlier would go out under the other tag.
        port->PortNumber = P2P_DEVICE_PORT_NUMBER;
        status = PortStart(port);
    }
    if (status == NDIS_STATUS_SUCCESS)
        status = MpAppendPortToList(a, port);
    if (status != NDIS_STATUS_SUCCESS) {
        // PortAllocate can fail and still hand back a half-built port, so the pointer decides the
        // cleanup, not the step that failed. The port is not on the list in any of these cases, so
        // it needs no removal.
        if (port) {
            PortStop(port);
            PortTerminate(port);
        }
        MpInternalRestart(a);
        MpReleaseAdapterMutex(a, __func__, __LINE__);
        return status;
    }
    MpInternalRestart(a);
    MpReleaseAdapterMutex(a, __func__, __LINE__);
    // The port was allocated with a null address; it takes over the address its vap ended up with.
    std::memcpy(port->HardwareAddress, wlan_vap_get_hwaddr(port->Vap), 6);
    MpPortSyncMacAddress(port);
    PortRelease(port);
    // Set last, so the carrier points only to a port that was started and listed. Deletion finds
    // the port through this pointer.
    carrier->P2pDevicePort = port;
    return NDIS_STATUS_SUCCESS;
}

// Nothing attached counts as success, so the call can be repeated. The port is stopped before the
// adapter is paused, taken off the list before it is freed, and the carrier's pointer is cleared
// before the adapter restarts.
NDIS_STATUS MpDeleteP2pDevHandler(MP_PORT* carrier)
{
    MP_PORT* port = carrier->P2pDevicePort;
    if (!port)
        return NDIS_STATUS_SUCCESS;
    MP_ADAPTER* a = carrier->Adapter;
    PortStop(port);
    // Exchanging 0 for 0 leaves the flags as they are and serves as an atomic read. The wait for a
    // running internal reset has no time limit and comes before the mutex is taken.
    while (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_INTERNAL_RESET)
        NdisMSleep(kDeleteResetPollUs);
    MpAcquireAdapterMutex(a, __func__, __LINE__);
    const NDIS_STATUS status = MpInternalPause(a);
    // On this way out the port is stopped but still listed and attached to the carrier, so the
    // deletion can be asked for again.
    if (status != NDIS_STATUS_SUCCESS) {
        MpReleaseAdapterMutex(a, __func__, __LINE__);
        return status;
    }
    MpRemovePortFromList(a, port, __func__);
    PortTerminate(port);
    carrier->P2pDevicePort = nullptr;
    MpInternalRestart(a);
    MpReleaseAdapterMutex(a, __func__, __LINE__);
    return NDIS_STATUS_SUCCESS;
}

/* ---- scans of the P2P-type ports ---------------------------------------------------------------- */

NDIS_STATUS P2pGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot)
{
    // A port type without a scan block still gets success, with requestor 0 and a null slot; the
    // caller has to look at the slot before writing a scan id through it.
    P2P_PORT_SCAN* s = P2pPortScanBlock(port);
    *requestor = s ? s->Requestor : 0;
    *scan_id_slot = s ? &s->ScanId : nullptr;
    return NDIS_STATUS_SUCCESS;
}

// Starts from the protocol layer's default parameters for this kind of scan, then lays the
// request's elements and the P2P timing over them. The order matters: the limits at the end
// compare against minimums set just before.
NDIS_STATUS P2pDevBuildScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                  int32_t level, BOOLEAN, ieee80211_scan_termination_fn, LONG)
{
    ieee80211_scan_params* p = &params->Params;
    ieee80211_vap* vap = port->Vap;
    // A request too short to hold the type field counts as type 0, so the type is never read past
    // its end.
    const ULONG type = length >= DOT11_SCAN_TYPE + 4 ? MpScanU32(request, DOT11_SCAN_TYPE) : 0;
    const ULONG base = type & ~DOT11_SCAN_TYPE_FORCED;
    const bool active = base == DOT11_SCAN_TYPE_ACTIVE || base == DOT11_SCAN_TYPE_AUTO;
    const bool forced = level > kScanLevelHigh || (type & DOT11_SCAN_TYPE_FORCED) != 0;
    wlan_ssid_entry ssids[IEEE80211_SCAN_MAX_SSID];
    std::memset(ssids, 0, sizeof ssids);
    const ULONG count = StaScanRequestSsids(request, length, ssids);
    wlan_set_default_scan_params(vap, p, vap ? vap->iv_opmode : 0, active, forced, ieee80211_vap_is_ready(vap), 0,
                                 (int32_t)count, ssids, 0);
    // The restricted flag and the element fields lie in the fixed part, so a shorter request
    // leaves the defaults for both.
    if (length >= DOT11_SCAN_REQUEST_SIZE) {
        p->restricted_scan = request[DOT11_SCAN_RESTRICTED];
        const ULONG ie_length = MpScanU32(request, DOT11_SCAN_IES_LENGTH);
        // Summed in 64 bits so that a huge offset cannot wrap. An offset of 0xFFFFFFF0 stays
        // beyond the request's length and fails the check below, where a 32-bit sum could come out
        // small and pass.
        const uint64_t ie_at = (uint64_t)DOT11_SCAN_BUFFER + MpScanU32(request, DOT11_SCAN_IES_OFFSET);
        // Only elements that lie inside the request are taken.
        if (request[DOT11_SCAN_USE_REQUEST_IE] && ie_length && ie_at + ie_length <= length) {
            // A copy, so the parameters do not point into the caller's request. It leaves this
            // function with params, which holds the only pointer to it.
            auto* ies = (uint8_t*)OS_MALLOC(ieee80211_ic_mem((ieee80211_radio*)port->DeviceHandle), ie_length, nullptr);
            if (!ies)
                return NDIS_STATUS_RESOURCES;
            std::memcpy(ies, request + ie_at, ie_length);
            p->ie_data = ies;
            p->ie_len = (int32_t)ie_length;
        }
    }
    // A channel count of 0 in the parameters stands for the vap's whole channel list, so the real
    // count is fetched to choose the dwell time.
    const int32_t channels = p->num_channels ? p->num_channels : (vap ? wlan_scan_get_num_channels(vap) : 0);
    // Many channels get a short stay so that the whole scan stays bearable: an active scan of 24
    // channels dwells at least 50 ms on each, one of 11 channels 110 ms, and a passive scan of 24
    // also has 110 ms here.
    p->min_dwell_time_active = channels > kOneBandChannels && active ? kShortActiveDwell : kLongDwell;
    p->min_dwell_time_passive = kLongDwell;
    p->repeat_probe_time = kRepeatProbe;
    // With another port active, the scan rests at least 200 ms between its trips so that the other
    // port's traffic gets air time.
    if (other_ports_active(port)) {
        p->multiple_ports_active = 1;
        p->min_rest_time = kRestWithOtherPorts;
    }
    p->max_offchannel_time = kMaxOffChannel;
    p->flags |= IEEE80211_SCAN_BURST;
    // The defaults' maximums may lie below the minimums just set, so they are raised to match: a
    // maximum of 100 against a minimum of 110 becomes 110. A larger maximum is kept.
    p->max_dwell_time_active = at_least(p->max_dwell_time_active, p->min_dwell_time_active);
    p->max_dwell_time_passive = at_least(p->max_dwell_time_passive, p->min_dwell_time_passive);
    p->max_rest_time = at_least(p->max_rest_time, p->min_rest_time);
    // The probe interval must fit into the shortest active dwell. At 20 against 50 or 110 it does
    // already; the check matters when the constants change.
    if (p->repeat_probe_time > p->min_dwell_time_active)
        p->repeat_probe_time = p->min_dwell_time_active;
    return NDIS_STATUS_SUCCESS;
}

// One scan per port at a time. The scan block is filled in before MpStartScan and rolled back if
// that fails; after a successful start the end comes through P2pDevScanEventHandler and
// complete_locked.
NDIS_STATUS P2pDevScanRequest(MP_PORT* port, ULONG private_id, PVOID request_id, const UCHAR* request, ULONG length)
{
    P2P_PORT_SCAN* s = P2pPortScanBlock(port);
    if (!s || !port->Vap)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    const bool forced = length >= DOT11_SCAN_TYPE + 4 && (MpScanU32(request, DOT11_SCAN_TYPE) & DOT11_SCAN_TYPE_FORCED);
    scan_lock(s);
    const bool running = (s->Flags & P2P_SCAN_RUNNING) != 0;
    const uint32_t current = MpScanIdRead(&s->ScanId);
    scan_unlock(s);
    if (running) {
        // A forced request does not start a second scan but makes the running one forced. The
        // caller is still told the medium is in use, so its own request id gets no completion.
        if (forced)
            wlan_scan_scheduler_set_forced_flag(port->Vap, s->Requestor, current, 1);
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    // The adapter's scan permission: 0 none, 1 forced scans only, else all.
    const ULONG permission = port->Adapter->ModeField;
    if (permission == 0 || (permission == 1 && !forced))
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    scan_lock(s);
    // Recorded before the start because the scanner's events can arrive before MpStartScan
    // returns, and the event handler drops them while Pending is 0.
    s->Flags |= P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING;
    s->RequestHandle = request_id;
    s->PrivateTag = private_id;
    s->Pending = 1;
    scan_unlock(s);
    const NDIS_STATUS status = MpStartScan(port, request, length, kScanLevelHigh, nullptr, 0);
    if (status != NDIS_STATUS_SUCCESS) {
        // Without this rollback later requests would find a scan running that never ends, and
        // P2pDevCancelScan would wait out its full limit.
        scan_lock(s);
        s->Pending = 0;
        s->RequestHandle = nullptr;
        s->PrivateTag = 0;
        s->Flags &= ~(P2P_SCAN_REQUESTED | P2P_SCAN_RUNNING);
        scan_unlock(s);
    }
    return status;
}

void P2pDevCancelScan(MP_PORT* port)
{
    P2P_PORT_SCAN* s = P2pPortScanBlock(port);
    if (!s || !port->Vap)
        return;
    // The lock is held only for the read, never across the sleep, so that complete_locked can get
    // in and clear P2P_SCAN_REQUESTED, which ends the wait.
    auto requested = [s] {
        scan_lock(s);
        const bool on = (s->Flags & P2P_SCAN_REQUESTED) != 0;
        scan_unlock(s);
        return on;
    };
    // Counts only its own sleeps, 100 rounds of 50 ms, not the time spent inside wlan_scan_cancel,
    // so the real wait can be longer. When the limit is reached it returns with the flag still
    // set.
    for (ULONG slept = 0; slept < kCancelLimitMs && requested(); slept += kCancelPollMs) {
        if (wlan_scan_cancel(port->Vap, s->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT) ==
                kNothingLeftToCancel ||
            !requested())
            return;
        NdisMSleep(kCancelPollMs * 1000);
    }
}

namespace {

// The adapter's scan-in-progress state changes under the scan lock, with
// the flags: an end on one processor cannot slip between a start's flags
// and its hold of the sends on another and leave the sends held. The lock
// is held by the callers of these two.
void preempt_locked(MP_PORT* port, P2P_PORT_SCAN* s)
{
    // Only the hold on the sends ends. RUNNING and Pending stay set, so the scan remains
    // outstanding and a later restart event can take it up again.
    s->Flags |= P2P_SCAN_PREEMPTED;
    MpClearPendingScanFlags(port->Adapter);
}

void complete_locked(MP_PORT* port, P2P_PORT_SCAN* s, ULONG reason)
{
    // A scan ends once: a second end finds RUNNING cleared and does nothing, so the companion does
    // not hear of the same scan twice.
    if (!(s->Flags & P2P_SCAN_RUNNING))
        return;
    // Read before the flags are cleared. The sends are held only between a start and a
    // pre-emption, so a scan that never started, or was pre-empted and not restarted, has nothing
    // to release here.
    const bool had_started = (s->Flags & P2P_SCAN_STARTED) && !(s->Flags & P2P_SCAN_PREEMPTED);
    s->Flags &= ~kScanFlagsAll;
    s->Pending = 0;
    MpScanIdClear(&s->ScanId);
    // Indicated under the lock: no new scan of the port starts before the
    // companion heard of this one's end.
    if (s->PrivateTag) {
        // Only a cancelled scan carries NDIS_STATUS_REQUEST_ABORTED; any other reason is reported
        // as 0. A scan with tag 5 that was cancelled sends {5, NDIS_STATUS_REQUEST_ABORTED}.
        const ULONG words[2] = {s->PrivateTag,
                                reason == IEEE80211_REASON_CANCELLED ? (ULONG)NDIS_STATUS_REQUEST_ABORTED : 0};
        private_event(port, P2P_EVENT_PRIVATE_SCAN_END, words, 2);
    } else {
        const ULONG word = 0;
        private_event(port, P2P_EVENT_SCAN_END, &word, 1);
    }
    if (had_started)
        MpClearPendingScanFlags(port->Adapter);
    // Cleared only after the event above, which needed the tag.
    s->PrivateTag = 0;
    s->RequestHandle = nullptr;
}

}  // namespace

// For callers that do not hold the scan lock. The event handler holds it already and uses the
// _locked form, since a spin lock cannot be taken twice by the same holder.
void P2pDevScanPreempted(MP_PORT* port)
{
    if (P2P_PORT_SCAN* s = P2pPortScanBlock(port)) {
        scan_lock(s);
        preempt_locked(port, s);
        scan_unlock(s);
    }
}

void P2pDevCompleteScan(MP_PORT* port, ULONG reason)
{
    if (P2P_PORT_SCAN* s = P2pPortScanBlock(port)) {
        scan_lock(s);
        complete_locked(port, s, reason);
        scan_unlock(s);
    }
}

void P2pDevScanEventHandler(ieee80211_vap*, ieee80211_scan_event* event, void* context)
{
    auto* port = (MP_PORT*)context;
    if (!port || !event)
        return;
    if (port->PortType != MP_PORT_TYPE_P2P_DEVICE && port->PortType != MP_PORT_TYPE_WFD_DEVICE)
        return;
    P2P_PORT_SCAN* s = P2pPortScanBlock(port);
    if (!s)
        return;
    scan_lock(s);
    // Once a scan has ended, Pending is 0 and its id is cleared, so late events, and those of
    // other requestors' scans, fall through without effect.
    if (s->Pending && event->scan_id == MpScanIdRead(&s->ScanId)) {
        switch (event->type) {
        case IEEE80211_SCAN_STARTED:
        case IEEE80211_SCAN_RESTARTED:
            // A restart also clears PREEMPTED, so that the end of the scan releases the sends that
            // are held again from here on.
            s->Flags = (s->Flags | P2P_SCAN_STARTED) & ~P2P_SCAN_PREEMPTED;
            // The adapter holds its sends back while the radio is away.
            PortCallLocked(port->Adapter, FALSE);
            break;
        case IEEE80211_SCAN_COMPLETED:
        // A scan taken off the queue before it ran ends the same way: the companion gets its end
        // event, but with STARTED unset no sends are released.
        case IEEE80211_SCAN_DEQUEUED:
            complete_locked(port, s, event->reason);
            break;
        case IEEE80211_SCAN_PREEMPTED:
            preempt_locked(port, s);
            break;
        default:
            break;
        }
    }
    scan_unlock(s);
}

/* ---- the P2P device's events ------------------------------------------------------------------------ */

void P2pDevEventHandler(void* context, const ieee80211_p2p_event* event)
{
    auto* port = (MP_PORT*)context;
    if (!port || !event)
        return;
    switch (event->type) {
    case IEEE80211_P2P_EVENT_CHAN_START: {
        // The order of the words is the payload layout the companion reads, as listed beside the
        // event codes in the header; changing it breaks the companion.
        const ULONG words[3] = {event->freq, event->duration, event->req_id};
        private_event(port, P2P_EVENT_CHANNEL_START, words, 3);
        break;
    }
    case IEEE80211_P2P_EVENT_CHAN_END: {
        const ULONG words[4] = {event->freq, event->duration, event->reason, event->req_id};
        private_event(port, P2P_EVENT_CHANNEL_END, words, 4);
        break;
    }
    case IEEE80211_P2P_EVENT_RX_FRAME: {
        const ULONG word = event->rx_frame.chan_freq;
        // A missing frame is reported with length 0, whatever length the event gives.
        private_event(port, P2P_EVENT_RX_FRAME, &word, 1, event->rx_frame.frame,
                      event->rx_frame.frame ? event->rx_frame.frame_len : 0);
        break;
    }
    default:
        break;
    }
}

/* ---- the companion's action frames sent -------------------------------------------------------------- */

namespace {

constexpr ULONG kAddressLength = 6;

// {cookie when tagged, address 1, 2, 3, 1 when the frame went out} and the
// frame as it was sent.
void action_sent(MP_PORT* port, ULONG code, const ULONG* cookie, wbuf* frame, const uint8_t* a1, const uint8_t* a2,
                 const uint8_t* a3, const ieee80211_tx_status* status)
{
    // At most 23 bytes: cookie 4, addresses 18, result 1. Without a cookie the addresses start at
    // byte 0 and the payload is 19 bytes long.
    UCHAR payload[4 + 3 * kAddressLength + 1];
    ULONG at = 0;
    if (cookie) {
        kdl_put_le32(payload, *cookie);
        at = 4;
    }
    const uint8_t* addresses[3] = {a1, a2, a3};
    for (const uint8_t* address : addresses) {
        std::memcpy(payload + at, address, kAddressLength);
        at += kAddressLength;
    }
    // A missing status counts as not sent, as does any transmit flag that is set.
    payload[at++] = status && status->ts_flags == 0 ? 1 : 0;
    // The frame is only read here, not released.
    P2pIndicatePrivateEvent(port, code, payload, at, frame ? wbuf_get_data_ptr(frame) : nullptr,
                            frame ? wbuf_get_pktlen(frame) : 0);
}

}  // namespace

void P2pDevTxComplete(ieee80211_vap*, wbuf* frame, void* context, const uint8_t* a1, const uint8_t* a2,
                      const uint8_t* a3, const ieee80211_tx_status* status)
{
    if (context)
        action_sent((MP_PORT*)context, P2P_EVENT_ACTION_SENT, nullptr, frame, a1, a2, a3, status);
}

void P2pDevTaggedTxComplete(ieee80211_vap*, wbuf* frame, void* context, const uint8_t* a1, const uint8_t* a2,
                            const uint8_t* a3, const ieee80211_tx_status* status)
{
    auto* record = (P2P_TAGGED_TX_RECORD*)context;
    if (!record)
        return;
    MP_PORT* port = record->Port;
    const ULONG cookie = record->Cookie;
    // The record is freed on every path, even when nothing is reported, so its two fields are
    // copied out first. The cookie passed on below is the local copy.
    kdl_os_mem_free_tracked(record);
    // The port type decides whether the companion is told; for other types the completion ends
    // with the record freed.
    if (port && P2pSendsTaggedActions(port))
        action_sent(port, P2P_EVENT_TAGGED_ACTION_SENT, &cookie, frame, a1, a2, a3, status);
}

/* ---- the private indication ------------------------------------------------------------------------- */

void P2pIndicatePrivateEvent(MP_PORT* port, ULONG event, const void* payload, ULONG payload_length, const void* frame,
                             ULONG frame_length)
{
    // The P2P device port has no NDIS port of its own: the companion hears
    // it on the default port, under the device's tag.
    MP_ADAPTER* a = port->Adapter;
    ULONG number = port->PortNumber;
    ULONG tag = P2P_PRIVATE_TAG_A;
    if (number == P2P_DEVICE_PORT_NUMBER) {
        tag = P2P_PRIVATE_TAG_B;
        // With no port in the first slot the event goes out under port number 0.
        number = a->PortList[0] ? a->PortList[0]->PortNumber : 0;
    }
    MpIndicatePrivatePayload(port, number, tag, event, payload, payload_length, frame, frame_length, kTagDevice,
                             kIndicationFile);
}

// The context is not used; the signature fits a callback that passes one.
void P2pFreeWbuf(void*, wbuf* buffer)
{
    if (buffer)
        MpWbufFree(buffer);
}
