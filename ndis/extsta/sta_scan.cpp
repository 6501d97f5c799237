// The station's scans: OS scan admission, the scan parameters with their
// dwell, rest and off-channel rules, the scanner's events for the port scan,
// the completion with its scan confirmation, cancel and stop.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_status.h"
#include "ndis/extsta/sta_roam.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_scan.c";
// StaCancelPortScans advances its counter by this value in milliseconds, 4 per pass, and tests for
// exactly kCancelLimitMs. The limit should stay a multiple of the step: 5000 / 4 is 1250 sleeps.
constexpr ULONG kCancelPollUs = 4000;
constexpr ULONG kCancelLimitMs = 5000;
constexpr int32_t kOsScanMaxTimeNotReady = 12000;
// These two limits bound a scan made while roaming, measured from the roam's start and not from
// the scan's. Sta11DesiredSSIDReceived picks between them by the last connection type.
constexpr ULONG kFastScanRoamLimitMs = 5000;
constexpr ULONG kRoamLimitMs = 20000;
// Reasons given to StaIndicateConnectionAbort when a connect request ends because its scan was
// cancelled or could not run.
constexpr ULONG STA_ABORT_CANCELLED = 5;
constexpr ULONG STA_ABORT_FAILURE = 1;

// Scanner flags the station sets.
constexpr uint32_t kScanFlagActive = 0x2;
constexpr uint32_t kScanFlag10 = 0x10;
constexpr uint32_t kScanFlagHighPriority = 0x20;
constexpr uint32_t kScanFlagExternal = 0x100;
constexpr uint32_t kScanFlag200 = 0x200;

using sta_conn::lock;
using sta_conn::now_ms;
using sta_conn::unlock;

constexpr ULONG kAuthRsna = 6;

bool ht_2ghz(const ieee80211_chan* c)
{
    // The channel is checked to be a real one before its flags are read.
    return ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ) &&
           (c->ic_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS));
}

bool connected_and_associated(STA_PORT* sta)
{
    return sta->Conn.ConnState >= 2 && sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED;
}

// A refusal of an OS scan: its flags cleared; the request's status is its
// whole answer (a confirmation would follow only a scan that started).
NDIS_STATUS refuse(MP_PORT* port, NDIS_STATUS status, bool clear_flags)
{
    // Pass false when there is no scan state, which is dereferenced here, or when the flags belong
    // to a scan accepted earlier. The lock must not be held by the caller.
    if (clear_flags) {
        lock(port);
        StaScanState(port)->Flags &= ~(STA_SCAN_OS_PENDING | STA_SCAN_OS_ISSUED);
        unlock(port);
    }
    return status;
}

bool is_port_scan(STA_SCAN_STATE* s, const ieee80211_scan_event* e)
{
    // The nonzero test matters because the stored id is cleared when a scan ends, and a cleared id
    // must not match an event. PortScanInProgress is set before the scan is started, so events can
    // already be matched while MpStartScan is still running.
    const uint32_t id = MpScanIdRead(&s->PortScanId);
    return s->PortScanInProgress && id != 0 && e->scan_id == id;
}

bool is_offload_scan(MP_PORT* port, const ieee80211_scan_event* e)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    return nlo && nlo->ScanId != 0 && e->scan_id == nlo->ScanId;
}

// The first matched offload entry goes into the notification report with the
// wake event; a pending match without one signals the no-match event.
// ConnLock held.
void report_offload_match(MP_PORT* port)
{
    STA_NLO_STATE* nlo = StaNloState(port);
    // Runs at the end of port scans too, so the usual case is that nothing is pending and the
    // report is left alone.
    if (!nlo || !StaIsNloMatchPending(port))
        return;
    const ULONG count = nlo->EntryCount < STA_NLO_MAX_ENTRIES ? nlo->EntryCount : STA_NLO_MAX_ENTRIES;
    for (ULONG i = 0; i < count; i++) {
        if (!nlo->MatchedEntries[i])
            continue;
        const UCHAR* entry = nlo->Entries[i];
        ULONG length;
        // Copied bytewise because the entry is a plain byte array with no promised alignment.
        std::memcpy(&length, entry + STA_NLO_ENTRY_SSID_LENGTH, sizeof length);
        if (length > 32)
            length = 32;   // the entry's SSID field holds no more
        const ULONG kind = STA_NOTIFY_KIND_NLO_MATCH;
        std::memcpy(port->NotificationReport + STA_NOTIFY_REPORT_KIND, &kind, sizeof kind);
        std::memcpy(port->NotificationReport + STA_NOTIFY_SSID_LENGTH, &length, sizeof length);
        std::memcpy(port->NotificationReport + STA_NOTIFY_SSID, entry + STA_NLO_ENTRY_SSID, length);
        Sta11SignalWowEvent(port);
        // Cleared only after the report is complete and the event signalled. Later matched entries
        // are not reported, since the function returns at the first.
        nlo->MatchPending = 0;
        return;
    }
    StaSignalNloNoMatchEvent(port);
}

// Also runs when a preempted scan restarts: the preempted flag is taken back and the start time
// moves to the restart, which is the time StaScanComplete may later record for a full scan.
void StaOnPortScanStarted(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    ieee80211_scan_request_info info;
    std::memset(&info, 0, sizeof info);
    lock(port);
    BOOLEAN forced = FALSE;
    // If the request can no longer be looked up, the scan is treated as not forced.
    if (wlan_scan_get_request_info(port->Vap, MpScanIdRead(&s->PortScanId), &info) == 0)
        forced = (info.flags & 0x8) ? TRUE : FALSE;
    s->Flags |= STA_SCAN_PORT_STARTED;
    s->Flags &= ~STA_SCAN_PORT_PREEMPTED;
    s->PortScanStartTime = now_ms();
    unlock(port);
    // Called after the lock is released, with the forced state gathered under it.
    PortCallLocked(port->Adapter, forced);
}

void StaOnPortScanPreempted(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    lock(port);
    // StaScanComplete reads this flag to avoid clearing the adapter's pending scan flags a second
    // time for a scan that ends while preempted.
    s->Flags |= STA_SCAN_PORT_PREEMPTED;
    unlock(port);
    MpClearPendingScanFlags(port->Adapter);
}

}  // namespace

/* ---- state --------------------------------------------------------------------------------------- */

NDIS_STATUS StaInitScanState(MP_PORT* port)
{
    // Calling this again is harmless: an existing state is kept. The state is published in the
    // port only after the requestor id is obtained, so a failure leaves the port without one.
    STA_PORT* sta = StaOf(port);
    if (sta->ScanState)
        return NDIS_STATUS_SUCCESS;
    auto* s = (STA_SCAN_STATE*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(STA_SCAN_STATE), kTagRtlS,
                                                       NormalPoolPriority, kSource, __LINE__, 0);
    if (!s)
        return NDIS_STATUS_RESOURCES;
    std::memset(s, 0, sizeof *s);
    // Without a vap no id is registered and ExtStaRequestor stays 0, which StaFreeScanState takes
    // as nothing to give back.
    if (port->Vap && wlan_scan_get_requestor_id(port->Vap, "ExtSta", &s->ExtStaRequestor) != 0) {
        kdl_os_mem_free_tracked(s);
        return NDIS_STATUS_FAILURE;
    }
    sta->ScanState = s;
    return NDIS_STATUS_SUCCESS;
}

void StaFreeScanState(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    auto* s = (STA_SCAN_STATE*)sta->ScanState;
    if (!s)
        return;
    if (port->Vap && s->ExtStaRequestor)
        wlan_scan_clear_requestor_id(port->Vap, s->ExtStaRequestor);
    // The port's pointer is cleared before the memory goes, so the accessors here then find null
    // and answer accordingly.
    sta->ScanState = nullptr;
    kdl_os_mem_free_tracked(s);
}

BOOLEAN StaIsScanPending(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    return s && (s->Flags & STA_SCAN_OS_PENDING) ? TRUE : FALSE;
}

BOOLEAN StaIsPeriodicScanRunning(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    return s && (s->Flags & STA_SCAN_PERIODIC_RUNNING) ? TRUE : FALSE;
}

// Test the result for nonzero, not for equality with TRUE: a running offload scan yields 2049.
ULONG StaIsNloScanRunning(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    return s && (s->Flags & STA_SCAN_NLO_RUNNING) ? 2049 : 0;
}

/* ---- admission ---------------------------------------------------------------------------------- */

NDIS_STATUS StaScanRequestByKind(MP_PORT* port, ULONG oid_value, PVOID request_id, const UCHAR* request, ULONG length,
                                 ULONG kind)
{
    // An unlisted kind starts nothing and still returns success.
    switch (kind) {
    case 0:
    case 2:
        return StaScanRequest(port, oid_value, request_id, request, length);
    case 1:
        return StaCcxStartScan(port, oid_value, request_id, request, length);
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

// Decides whether a scan may disturb the adapter's other ports. Another AMP port demands a
// priority above 1 or stale results. Otherwise only priority 1, an unforced OS scan, is
// restricted, so a forced one at priority 2 passes.
BOOLEAN StaScanAllowedWithOtherPorts(MP_PORT* port, int32_t priority)
{
    MP_PORT_COUNTS c;
    PortCountOtherPorts(port, &c);
    const BOOLEAN stale = StaScanResultsStale(port);
    if (c.AmpPorts)
        return priority > 1 || stale;
    // For these port types fresh results are reason enough to refuse. With stale results, group
    // owners and clients also need the configuration's consent, and no WFD or P2P device port may
    // be showing activity.
    if (priority == 1 && (c.AccessPoints || c.ClientPorts || c.GroupOwners || c.DevicePorts)) {
        if (!stale)
            return FALSE;
        if ((c.GroupOwners || c.ClientPorts) && !StaOf(port)->Config.ExternalScanWithOthers)
            return FALSE;
        MP_ADAPTER* a = port->Adapter;
        const ULONG count = MpPortCount(a);
        for (ULONG i = 0; i < count; i++) {
            MP_PORT* p = MpPortAt(a, i);
            if (p && (p->PortType == MP_PORT_TYPE_WFD_DEVICE || p->PortType == MP_PORT_TYPE_P2P_DEVICE) &&
                (PortWfdActivityFlagA(p) || PortWfdActivityFlagB(p)))
                return FALSE;
        }
    }
    return TRUE;
}

// Admits or refuses a scan asked for by the operating system. The checks run from other ports,
// through a scan already pending and the adapter's mode, to the connection state, and only then is
// the scan started. Success means started: the confirmation comes later from StaScanComplete,
// carrying the request id stored here.
NDIS_STATUS StaScanRequest(MP_PORT* port, ULONG oid_value, PVOID request_id, const UCHAR* request, ULONG length)
{
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return refuse(port, NDIS_STATUS_FAILURE, false);
    const ULONG type = MpScanU32(request, DOT11_SCAN_TYPE);
    const BOOLEAN forced = (type & DOT11_SCAN_TYPE_FORCED) ? TRUE : FALSE;
    const int32_t priority = forced ? 2 : 1;

    if (!StaScanAllowedWithOtherPorts(port, priority))
        return refuse(port, NDIS_STATUS_DOT11_POWER_STATE_INVALID, true);
    // The new request is refused, yet it can strengthen the pending one. A pending scan at
    // priority 1 is raised to 2 by a forced request, and one already at 2 gets the forced flag
    // instead.
    if (StaIsScanPending(port)) {
        ieee80211_scan_request_info info;
        std::memset(&info, 0, sizeof info);
        if (wlan_scan_get_request_info(port->Vap, MpScanIdRead(&s->PortScanId), &info) == 0) {
            if (info.priority < priority)
                wlan_scan_scheduler_set_priority(port->Vap, s->ExtStaRequestor, MpScanIdRead(&s->PortScanId), priority);
            else if (forced)
                wlan_scan_scheduler_set_forced_flag(port->Vap, s->ExtStaRequestor, MpScanIdRead(&s->PortScanId), 1);
        }
        // The accepted scan keeps its flags.
        return refuse(port, NDIS_STATUS_DOT11_MEDIA_IN_USE, false);
    }
    const ULONG policy = port->Adapter->ModeField;
    // Mode 0 refuses every scan, and mode 1 lets only forced scans through.
    if (policy == 0 || (policy == 1 && !forced) || (StaAdhocStateFlags(port) & 0x20))
        return refuse(port, NDIS_STATUS_DOT11_MEDIA_IN_USE, true);

    lock(port);
    // Set before the remaining checks so that other paths see a request in progress. Each refusal
    // from here on has to clear it again, hence the true passed to refuse.
    s->Flags |= STA_SCAN_OS_PENDING;
    const bool idle = !connected_and_associated(sta) && StaAdhocState(port) != 4;
    // On a live connection an OS scan needs either background scanning enabled or a lost beacon
    // already noticed.
    if (!idle && !s->BeaconLostFound && !sta->Config.BackgroundScan) {
        unlock(port);
        return refuse(port, NDIS_STATUS_DOT11_MEDIA_IN_USE, true);
    }
    if (s->Flags & STA_SCAN_PERIODIC_RUNNING) {
        // An urgent roam's periodic scan is not given up for an unforced request.
        if (s->RoamReason == STA_ROAM_REASON_URGENT && priority < 3 && !forced) {
            unlock(port);
            return refuse(port, NDIS_STATUS_DOT11_MEDIA_IN_USE, true);
        }
        // StaCancelPortScans takes the lock itself and sleeps, so it must be called with the lock
        // released. The connection state is read only after the lock is taken back, as it may have
        // changed meanwhile.
        unlock(port);
        StaCancelPortScans(port, STA_CANCEL_PERIODIC);
        lock(port);
    }
    const ULONG assoc = sta->Conn.AssocState;
    // Neither unassociated nor associated means that an association is under way, and only a
    // forced scan may interrupt it.
    if (sta->Conn.ConnState > 1 && assoc != 0 && assoc != STA_ASSOC_STATE_ASSOCIATED && !forced) {
        unlock(port);
        return refuse(port, NDIS_STATUS_DOT11_MEDIA_IN_USE, true);
    }
    // Set after the periodic scan has been cancelled. Set earlier, that scan's completion would
    // take itself for the OS scan and confirm this request too soon.
    s->Flags |= STA_SCAN_OS_ISSUED;
    unlock(port);

    // Stored before the start because the scan's events can arrive before MpStartScan returns. A
    // failed start takes the progress mark and the request id back, and the returned status is
    // then the only answer.
    s->OsScanRequestId = request_id;
    s->OsScanOidValue = oid_value;
    s->PortScanInProgress = 1;
    s->VendorScan = type == DOT11_SCAN_TYPE_VENDOR;
    NDIS_STATUS status = MpStartScan(port, request, length, priority, nullptr, 0);
    if (status != NDIS_STATUS_SUCCESS) {
        s->PortScanInProgress = 0;
        s->OsScanRequestId = nullptr;
        return refuse(port, status, true);
    }
    ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
    if (forced && ic && ic->ic_led_scan_start)
        ic->ic_led_scan_start(ic);
    return NDIS_STATUS_SUCCESS;
}

/* ---- parameters ------------------------------------------------------------------------------------ */

void StaGetScanRequestor(MP_PORT* port, USHORT* requestor, uint32_t** scan_id_slot, LONG kind)
{
    // Kind 5 has its own requestor. For the others, a port without scan state yields requestor 0
    // and a null slot, so callers must check the slot before using it.
    if (kind == 5) {
        StaCcxGetScanRequestor(port, requestor, scan_id_slot);
        return;
    }
    STA_SCAN_STATE* s = StaScanState(port);
    *requestor = s ? s->ExtStaRequestor : 0;
    *scan_id_slot = s ? &s->PortScanId : nullptr;
}

NDIS_STATUS StaBuildScanParamsByKind(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                                     int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination,
                                     LONG kind)
{
    // Kinds other than 0, 1 and 5 return success with params untouched.
    if (kind < 0)
        return NDIS_STATUS_SUCCESS;
    if (kind == 0 || kind == 1)
        return StaBuildScanParams(port, params, request, length, priority, os_scan, termination);
    if (kind == 5)
        return StaBuildScanParameters(port, params, request, length, priority, os_scan, termination);
    return NDIS_STATUS_SUCCESS;
}

// Copies the request's SSIDs into the caller's array, which must hold IEEE80211_SCAN_MAX_SSID
// entries, and returns how many were taken. A null or too short request gives 0.
ULONG StaScanRequestSsids(const UCHAR* request, ULONG length, wlan_ssid_entry* ssids)
{
    if (!request || length < DOT11_SCAN_BUFFER)
        return 0;
    ULONG count = MpScanU32(request, DOT11_SCAN_SSID_COUNT);
    if (count > IEEE80211_SCAN_MAX_SSID)
        count = IEEE80211_SCAN_MAX_SSID;
    // Computed in 64 bits so that a huge offset in the request cannot wrap round and pass the
    // bounds check below.
    const ULONGLONG ssid_at = (ULONGLONG)DOT11_SCAN_BUFFER + MpScanU32(request, DOT11_SCAN_SSIDS_OFFSET);
    ULONG taken = 0;
    // Only SSIDs wholly inside the request (the OS path checked its own already).
    for (; taken < count && ssid_at + (ULONGLONG)(taken + 1) * DOT11_SSID_SIZE <= length; taken++) {
        const UCHAR* e = request + ssid_at + taken * DOT11_SSID_SIZE;
        ULONG len = MpScanU32(e, 0);
        // Each entry is a 4-byte length followed by the characters. The length is cut to the
        // maximum before the copy uses it.
        ssids[taken].len = (uint32_t)(len > IEEE80211_SCAN_MAX_SSID_LEN ? IEEE80211_SCAN_MAX_SSID_LEN : len);
        std::memcpy(ssids[taken].ssid, e + 4, ssids[taken].len);
    }
    return taken;
}

// Fills params from a scan request in layers: the protocol layer's defaults, then the fast scan's
// values or the caller's termination and elements, and last StaAdjustScanParams. A later layer
// overwrites an earlier one. The request must not be null, since its type is read at once.
NDIS_STATUS StaBuildScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, const UCHAR* request, ULONG length,
                               int32_t priority, BOOLEAN os_scan, ieee80211_scan_termination_fn termination)
{
    STA_PORT* sta = StaOf(port);
    ieee80211_scan_params* p = &params->Params;
    const ULONG type = MpScanU32(request, DOT11_SCAN_TYPE);
    // The forced bit is removed before comparing, so a forced active scan still counts as active.
    // An automatic scan is treated as active as well.
    const ULONG base = type & ~DOT11_SCAN_TYPE_FORCED;
    const int active = base == DOT11_SCAN_TYPE_ACTIVE || base == DOT11_SCAN_TYPE_AUTO;
    const int high = priority >= 3 || (type & (DOT11_SCAN_TYPE_FORCED | DOT11_SCAN_TYPE_VENDOR)) != 0;
    const BOOLEAN ready = sta->Conn.ConnState == STA_CONN_STATE_CONNECTED;

    wlan_ssid_entry ssids[IEEE80211_SCAN_MAX_SSID];
    std::memset(ssids, 0, sizeof ssids);
    const ULONG count = StaScanRequestSsids(request, length, ssids);
    // The peer count is only meaningful for an ad hoc network and is 0 otherwise.
    const int32_t peers = sta->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT ? StaAdhocGetPeerCount(port) : 0;
    wlan_set_default_scan_params(port->Vap, p, port->Vap ? port->Vap->iv_opmode : 0, active, high, ready, os_scan,
                                 (int32_t)count, ssids, peers);
    p->restricted_scan = request[DOT11_SCAN_RESTRICTED];
    p->idle_time = (int32_t)sta->ScanIdleTime;
    // After a connection of type 2 the fast scan settings apply, and both the caller's termination
    // function and the request's extra elements are left out.
    if (StaLastConnectionType(port) == 2) {
        StaSetFastScanParams(port, params);
    } else {
        p->check_termination_function = termination;
        p->check_termination_context = port;
        const ULONG ie_len = MpScanU32(request, DOT11_SCAN_IES_LENGTH);
        if (ie_len) {
            // The elements are copied into memory of their own, so the parameters do not point
            // into the caller's request.
            auto* ies = (uint8_t*)OS_MALLOC(ieee80211_ic_mem((ieee80211_radio*)port->DeviceHandle), ie_len, nullptr);
            if (!ies)
                return NDIS_STATUS_RESOURCES;
            std::memcpy(ies, request + DOT11_SCAN_BUFFER + MpScanU32(request, DOT11_SCAN_IES_OFFSET), ie_len);
            p->ie_data = ies;
            p->ie_len = (int32_t)ie_len;
        }
    }
    (void)length;
    // Applied after the fast scan settings, so an OS scan on an unconnected station gets 12000 ms
    // even where those had set 7000.
    if (!ready && os_scan)
        p->max_scan_time = kOsScanMaxTimeNotReady;
    StaAdjustScanParams(port, params, priority, ready, active ? TRUE : FALSE);
    return NDIS_STATUS_SUCCESS;
}

// Sets the timing by priority, connection and the other ports on the adapter, then applies the
// offload list and the internal scan mode. An active scan at priority 1 on a connected station
// with no other ports dwells 50 ms, rests 200, idles 50 and may stay away for 120.
void StaAdjustScanParams(MP_PORT* port, MP_SCAN_PARAMS* params, int32_t priority, BOOLEAN connected, BOOLEAN active)
{
    STA_PORT* sta = StaOf(port);
    ieee80211_scan_params* p = &params->Params;
    // Replaces the dwell times set earlier, those of StaSetFastScanParams included.
    p->min_dwell_time_active = active ? 50 : 110;
    p->max_dwell_time_active = p->min_dwell_time_active;
    p->min_dwell_time_passive = p->max_dwell_time_passive = 110;
    p->repeat_probe_time = 20;

    MP_PORT_COUNTS c;
    PortCountOtherPorts(port, &c);
    const bool others = c.InfraStations || c.AdhocStations || c.AccessPoints || c.AmpPorts || c.DevicePorts ||
                        c.ClientPorts || c.GroupOwners;
    // With traffic to serve, the radio has to return between channels, so a rest time is set. A
    // lone unconnected station keeps the rest and idle times it came with.
    if (others || connected) {
        p->multiple_ports_active = 1;
        p->min_rest_time = p->max_rest_time = 200;
        p->idle_time = priority < 3 ? 50 : 30;
    }
    if (priority < 2) {
        // The same list as above without device ports: a device port alone brings the rest times
        // but does not shorten the time away from the channel.
        const bool non_device = c.InfraStations || c.AdhocStations || c.AccessPoints || c.AmpPorts ||
                                c.ClientPorts || c.GroupOwners;
        p->max_offchannel_time = non_device || connected ? 120 : 500;
        if (c.ClientPorts || c.GroupOwners)
            p->flags |= kScanFlag200;
    } else {
        // Ad hoc, access point and group owner ports have peers of their own to serve, so even a
        // high-priority scan stays away for at most 250 ms instead of 500.
        if (c.AdhocStations || c.AccessPoints || c.GroupOwners) {
            p->max_offchannel_time = 250;
            p->min_dwell_time_active = p->max_dwell_time_active = 50;
        } else {
            p->max_offchannel_time = 500;
        }
        // Raises the retry count to at least 5 and leaves a larger one alone.
        if (c.ClientPorts && p->max_offchan_retries < 5)
            p->max_offchan_retries = 5;
        p->flags |= kScanFlag200;
    }
    // An active offload list narrows every station scan to its channels.
    STA_NLO_STATE* nlo = StaNloState(port);
    if (nlo && nlo->Active) {
        p->chan_list = nlo->Channels;
        p->num_channels = (int32_t)(nlo->ChannelCount < STA_NLO_MAX_CHANNELS ? nlo->ChannelCount
                                                                              : STA_NLO_MAX_CHANNELS);
        params->ChannelListAllocated = FALSE;   // the offload's own list: never freed by the scan
        p->min_dwell_time_active = p->max_dwell_time_active = STA_NLO_ACTIVE_DWELL_MS;
        p->min_dwell_time_passive = p->max_dwell_time_passive = STA_NLO_PASSIVE_DWELL_MS;
        // A match-driven offload scan replaces whatever termination function was set before, so it
        // ends on a match and not on the original condition.
        if (nlo->Flags & STA_NLO_FLAG_MATCH_DRIVEN) {
            p->check_termination_function = StaNloMatchTermination;
            p->check_termination_context = port;
        }
    }
    // The offload values and the caller's defaults may not agree, so each maximum is lifted to its
    // minimum here. The probe repeat time goes the other way and is cut to the shortest active
    // dwell.
    if (p->max_dwell_time_active < p->min_dwell_time_active)
        p->max_dwell_time_active = p->min_dwell_time_active;
    if (p->max_dwell_time_passive < p->min_dwell_time_passive)
        p->max_dwell_time_passive = p->min_dwell_time_passive;
    if (p->max_rest_time < p->min_rest_time)
        p->max_rest_time = p->min_rest_time;
    if (p->repeat_probe_time > p->min_dwell_time_active)
        p->repeat_probe_time = p->min_dwell_time_active;
    // The internal scan mode concerns only the station's own scans. Those marked external or high
    // priority keep what was computed above.
    if (p->flags & (kScanFlagExternal | kScanFlagHighPriority))
        return;
    const ULONG mode = sta->Config.InternalScanMode;
    p->internal_scan_mode = (int32_t)mode;
    switch (mode) {
    case 1:
        p->flags |= kScanFlag200;
        p->max_offchannel_time = 500;
        break;
    case 2:
        p->flags |= kScanFlag200 | kScanFlag10;
        p->max_scan_time = 3000;
        break;
    case 3:
        p->flags |= kScanFlag200 | kScanFlag10;
        p->internal_scan_channels = sta->Config.InternalScanMaxChannels;
        break;
    case 4:
        // Mode 4 assigns the flags where the other modes add to them, so flags collected earlier
        // are lost unless the configuration repeats them.
        p->flags = sta->Config.InternalScanFlags;
        p->max_scan_time = (int32_t)sta->Config.InternalScanMaxTime;
        p->max_offchannel_time = (int32_t)sta->Config.InternalScanMaxOffChannel;
        break;
    default:
        break;
    }
    (void)kScanFlagActive;
}

// Limits a fast scan to 7000 ms and lets it end as soon as a usable candidate appears. It checks
// the connection type itself and leaves params unchanged when that is not 2.
NDIS_STATUS StaSetFastScanParams(MP_PORT* port, MP_SCAN_PARAMS* params)
{
    if (StaLastConnectionType(port) != 2)
        return NDIS_STATUS_FAILURE;
    ieee80211_scan_params* p = &params->Params;
    p->min_dwell_time_active = p->max_dwell_time_active = 60;
    p->min_dwell_time_passive = p->max_dwell_time_passive = 110;
    p->max_scan_time = 7000;
    p->check_termination_function = Sta11DesiredSSIDReceived;
    p->check_termination_context = port;
    return NDIS_STATUS_SUCCESS;
}

// Called by the scanner to ask whether the scan may end early: 1 ends it, 0 goes on. The context
// is the port.
int32_t Sta11DesiredSSIDReceived(void* context)
{
    auto* port = (MP_PORT*)context;
    ieee80211_scan_entry* match = nullptr;
    if (port->Vap &&
        wlan_candidate_list_get_first_match(port->Vap, 1, &match, StaCandidateMaxAge(port, 0)) && match) {
        // Only the existence of a match matters here, so the reference that came with it is
        // dropped at once. Without this, each check that finds a match would keep an entry alive.
        wlan_scan_entry_reference_dec(match, "Sta11DesiredSSIDReceived", __LINE__);
        return 1;
    }
    // A zero start time means no roam is being timed, so the scan is not cut short by time.
    const ULONGLONG roam_start = StaRoamStartTime(port);
    if (!roam_start)
        return 0;
    const ULONG limit = StaLastConnectionType(port) == 2 ? kFastScanRoamLimitMs : kRoamLimitMs;
    // The limit itself still passes: with a start at 1000 and the 5000 ms limit, the scan goes on
    // at 6000 and ends at 6001.
    return now_ms() - roam_start > limit ? 1 : 0;
}

/* ---- events and completion ---------------------------------------------------------------------------- */

void StaScanEventHandler(ieee80211_vap*, ieee80211_scan_event* event, void* context)
{
    auto* port = (MP_PORT*)context;
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s || !event)
        return;
    switch (event->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
        if (is_port_scan(s, event))
            StaOnPortScanStarted(port);
        else if (is_offload_scan(port, event))
            StaOnNloScanStarted(port);
        break;
    // A scan taken from the queue before it ran ends the same way as a completed one.
    // StaScanComplete tells them apart by the started flag.
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
        if (is_port_scan(s, event))
            StaScanComplete(port, event->reason);
        else if (is_offload_scan(port, event))
            StaOnNloScanComplete(port, event->reason);
        else
            s->PeriodicTicks = 0;
        break;
    case IEEE80211_SCAN_HOME_CHANNEL:
        // Back on the home channel, held frames can go out. This is done for any scan, not just
        // the port's own.
        MpProcessPendingSendsAtDispatch(port->Adapter);
        break;
    case IEEE80211_SCAN_PREEMPTED:
        if (is_port_scan(s, event)) {
            StaOnPortScanPreempted(port);
        } else if (is_offload_scan(port, event)) {
            StaOnNloScanPreempted(port);
        }
        break;
    default:
        break;
    }
}

// Ends the port scan, whether it ran, was cancelled or never started. State is settled under the
// lock, and what indicates to the system waits until the lock is released. One completion can
// serve as the end of a periodic scan or of the OS scan, and the flags set at the start decide
// which.
void StaScanComplete(MP_PORT* port, ULONG reason)
{
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    MP_ADAPTER* a = port->Adapter;
    const bool cancelled = reason == IEEE80211_REASON_CANCELLED;
    ULONG abort_status = 0;   // a connection scan that ends the connect request (its indications take the lock)
    lock(port);
    const bool started = (s->Flags & STA_SCAN_PORT_STARTED) != 0;
    // A preempted scan already had the adapter's pending flags cleared by StaOnPortScanPreempted,
    // so they are not cleared again.
    const bool counted = started && !(s->Flags & STA_SCAN_PORT_PREEMPTED);
    if (started) {
        ieee80211_scan_request_info info;
        std::memset(&info, 0, sizeof info);
        // Must come before the id is cleared below, since the lookup needs it. A scan that went
        // through all 13 of 13 channels counts as full, as does one ended by its termination
        // function. One cancelled at channel 5 leaves the old time in place.
        if (wlan_scan_get_request_info(port->Vap, MpScanIdRead(&s->PortScanId), &info) == 0 &&
            (info.next_channel >= info.num_channels || reason == IEEE80211_REASON_TERMINATION_FUNCTION))
            s->LastFullScanTime = s->PortScanStartTime;
    }
    s->PortScanInProgress = 0;
    MpScanIdClear(&s->PortScanId);
    report_offload_match(port);
    s->Flags &= ~(STA_SCAN_PORT_STARTED | STA_SCAN_PORT_PREEMPTED);
    if (counted)
        MpClearPendingScanFlags(a);

    if (s->Flags & STA_SCAN_PERIODIC_OWN) {
        s->Flags &= ~(STA_SCAN_PERIODIC_OWN | STA_SCAN_PERIODIC_NOW);
        if (started) {
            // The reconnect is skipped only for a cancelled scan with no voice roam waiting. A
            // cancelled scan with one still goes on to reconnect.
            if (!(cancelled && !StaCcxVoiceRoamPending(port))) {
                StaReconnectAfterScan(port);
                StaClearBeaconLost(port, TRUE);
            }
            // With the adapter paused but not in a reset, a connect request still waiting for this
            // scan would never proceed, so it is ended. The abort is only noted here and indicated
            // after the lock is released.
            if (cancelled && (MpReadFlags(a) & (MP_ADAPTER_PAUSED | MP_ADAPTER_DOT11_RESET)) == MP_ADAPTER_PAUSED &&
                !StaConnectionStartIndicated(port) && sta->Conn.ConnState == 2)
                abort_status = STA_ABORT_CANCELLED;
        } else if (reason == IEEE80211_REASON_RUN_FAILED && sta->Conn.ConnState == 2) {
            abort_status = STA_ABORT_FAILURE;
        }
        s->Flags &= ~STA_SCAN_PERIODIC_RUNNING;
    }
    // Only the scan issued for the OS request ends it: a periodic scan that
    // the request's admission cancels ends while the request is only pending.
    const bool os_scan = (s->Flags & STA_SCAN_OS_ISSUED) != 0;
    if (os_scan) {
        s->Flags &= ~(STA_SCAN_OS_PENDING | STA_SCAN_OS_ISSUED);
        if (started) {
            // A finished OS scan brings fresh results, so the periodic scan's interval starts
            // over.
            s->PeriodicTicks = 0;
            if (!cancelled) {
                StaReconnectAfterScan(port);
                StaClearBeaconLost(port, TRUE);
            }
        }
    }
    s->Flags |= STA_SCAN_DECISION_DUE;
    if (started) {
        ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
        // A 20/40 report only makes sense while associated on a 2.4 GHz HT channel, and a radio
        // flag can suppress it.
        if (ic && !(ieee80211_ic_flags_get(ic) & IEEE80211_F_FLAG_BIT30) &&
            sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED &&
            ht_2ghz(ic->ic_curchan))
            StaSendCoexistenceReport(port);
        if (ic && ic->ic_led_scan_end)
            ic->ic_led_scan_end(ic);
        if (sta->Conn.ConnState == STA_CONN_STATE_CONNECTED)
            StaArmBeaconRssiThreshold(port);
        if (!cancelled)
            sta->AfterWake = 0;
        // The calls below run without the lock. Country adoption is limited to a station that is
        // not associated, so the regulatory setting does not change under a live association.
        unlock(port);
        MpProcessPendingSendsAtDispatch(a);
        if (StaGetAuthAlgorithm(port) == kAuthRsna)
            StaIndicatePmkidCandidates(port);
        if (ic && ieee80211_get_country_ie_mode(ic) && sta->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED)
            StaAdoptCountryFromScan(port);
    } else {
        unlock(port);
    }
    if (abort_status)
        StaIndicateConnectionAbort(port, abort_status);
    // A vendor scan is answered with its own indication in place of the scan confirmation.
    if (s->VendorScan) {
        s->VendorScan = 0;
        MpIndicateVendorScanComplete(a);
        return;
    }
    if (os_scan) {
        // The stored id is cleared before the confirmation goes out, so a new request made in
        // response can store its own without losing it. The confirmation reports success even for
        // a cancelled scan.
        PVOID request_id = s->OsScanRequestId;
        s->OsScanRequestId = nullptr;
        MpIndicateScanConfirm(port, request_id, NDIS_STATUS_SUCCESS);
    }
}

/* ---- cancel and stop ------------------------------------------------------------------------------------ */

ULONG StaCancelPortScans(MP_PORT* port, ULONG kinds)
{
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return 0;
    // The flags that StaScanComplete and the offload completion clear are what is waited for. A
    // cancelled scan counts as ended only when its completion has run.
    ULONG running_mask = 0;
    if (kinds & STA_CANCEL_PERIODIC)
        running_mask |= STA_SCAN_PERIODIC_RUNNING;
    if (kinds & STA_CANCEL_OS)
        running_mask |= STA_SCAN_OS_PENDING;
    if (kinds & STA_CANCEL_OFFLOAD)
        running_mask |= STA_SCAN_NLO_RUNNING;
    // The cancel is repeated on each pass with the ids read anew, which also catches a scan that
    // received its id after the previous pass.
    for (ULONG waited = 0; waited <= kCancelLimitMs; waited += kCancelPollUs / 1000) {
        STA_NLO_STATE* nlo = StaNloState(port);
        if ((kinds & STA_CANCEL_OFFLOAD) && nlo && nlo->ScanId)
            wlan_scan_cancel(port->Vap, nlo->Requestor, nlo->ScanId, IEEE80211_SCAN_CANCEL_WAIT);
        if (kinds & (STA_CANCEL_PERIODIC | STA_CANCEL_OS)) {
            uint32_t id = MpScanIdRead(&s->PortScanId);
            if (id)
                wlan_scan_cancel(port->Vap, s->ExtStaRequestor, id, IEEE80211_SCAN_CANCEL_WAIT);
        }
        lock(port);
        const ULONG running = s->Flags & running_mask;
        unlock(port);
        if (!running)
            return 0;
        // Leaves after the last check without a further sleep.
        if (waited == kCancelLimitMs)
            break;
        NdisMSleep(kCancelPollUs);
    }
    return 0;
}

// Cancels every scan of the station. With stop set it also keeps the periodic timer from running
// on, while an active offload is stopped either way.
NDIS_STATUS StaStopScans(MP_PORT* port, PVOID, BOOLEAN stop)
{
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    MP_ADAPTER* a = port->Adapter;
    if (!s)
        return NDIS_STATUS_SUCCESS;
    STA_NLO_STATE* nlo = StaNloState(port);
    lock(port);
    if (stop) {
        s->Flags |= STA_SCAN_STOPPED;
        // The timer flag is cleared only if the cancel caught the timer. Otherwise the callback
        // may already be on its way and the flag stays.
        if (s->PeriodicTimer && MpTimerCancel(&s->PeriodicTimer))
            s->Flags &= ~STA_SCAN_PERIODIC_TIMER;
    }
    if (nlo && nlo->Active) {
        s->Flags |= STA_SCAN_NLO_STOPPED;
        MpTimerCancel(&nlo->Timer);
    }
    const bool running = (s->Flags & (STA_SCAN_PERIODIC_RUNNING | STA_SCAN_OS_PENDING | STA_SCAN_NLO_RUNNING)) != 0;
    // With a scan running, no abort is decided here: StaScanComplete makes the same check when a
    // cancelled periodic scan that had started ends. The lock is released first because the cancel
    // waits.
    if (running) {
        unlock(port);
        StaCancelPortScans(port, STA_CANCEL_PERIODIC | STA_CANCEL_OS | STA_CANCEL_OFFLOAD);
        return NDIS_STATUS_SUCCESS;
    }
    // One snapshot serves both tests, so the paused and reset bits are judged from the same
    // moment.
    const LONG flags = ReadAcquire(&a->Flags);   // the PAL's requests change it on its own thread
    const bool abort = (flags & MP_ADAPTER_PAUSED) && !(flags & MP_ADAPTER_DOT11_RESET) &&
                       !StaConnectionStartIndicated(port) && sta->Conn.ConnState == 2;
    unlock(port);
    // Reached only when no scan was running, so no completion will come to end a connect request
    // that is still waiting.
    if (abort)
        StaIndicateConnectionAbort(port, STA_ABORT_CANCELLED);
    return NDIS_STATUS_SUCCESS;
}
