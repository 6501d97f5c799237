// The station's 2-second periodic timer and its scan and roam decision: it
// scans or roams when the station should be associated and is not, when the
// AP's beacons stopped, when the link fell below the roam threshold, or when
// the periodic scan interval passed; it drives the link-quality and
// link-state indications too.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_scan.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// The scanner calls its termination check with the port as context.
int32_t better_candidate_ends_scan(void* port) { return StaHasBetterCandidate((MP_PORT*)port) ? 1 : 0; }

constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_scan.c";
constexpr ULONG kNowMs = 20;
constexpr ULONG kConnectingMs = 10;
constexpr ULONG kRememberedMs = 10;
constexpr ULONG kImmediateMs = 100;
constexpr ULONGLONG kLinkQualityEveryMs = 15000;
constexpr ULONGLONG kLinkStateEveryMs = 5000;
// StaClearBeaconLost doubles the backoff through 1, 2, 4 and on to 64; the next value, 128,
// exceeds 70 and falls back to 1.
constexpr ULONG kBackoffWrap = 70;
constexpr ULONG kScanPolicyOff = 0;
constexpr ULONG kScanPolicyUrgent = 1;
constexpr ULONG kScanPolicyAll = 2;
constexpr ULONG kOperationModeMonitor = 0x80000000;
constexpr ULONG kAdhocRunning = 4;
constexpr ULONG kAdhocNoScans = 0x20;
constexpr ULONG kPhyInfoOffset = 36;

using sta_conn::ctx;
using sta_conn::lock;
using sta_conn::now_ms;
using sta_conn::unlock;

// Cancels a pending timer and arms it again; nothing when it was not pending.
void rearm_if_pending(STA_SCAN_STATE* s, ULONG ms)
{
    // A timer that is not pending is left alone: its routine may be running, and that routine arms
    // the next period itself.
    if (s->PeriodicTimer && MpTimerCancel(&s->PeriodicTimer))
        MpTimerSet(&s->PeriodicTimer, ms);
}

bool associated(STA_PORT* sta)
{
    return sta->Conn.ConnState == STA_CONN_STATE_CONNECTED && sta->Conn.AssocState == STA_ASSOC_STATE_ASSOCIATED;
}

bool ft_md_response(MP_PORT* port)
{
    auto* ic = (ieee80211_radio*)port->DeviceHandle;
    return ic && ic->ic_mobility_domain && ic->ic_ft_auth;
}

// The need tests of the decision (not associated, beacon lost, link
// quality); true when one found a need. ConnLock held.
bool need_tests(MP_PORT* port)
{
    // The first need found wins, and nothing is reset here: callers clear the four findings first,
    // or results of an earlier tick would survive.
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    if (sta->Conn.ConnState >= STA_CS_CONNECTING && sta->Conn.AssocState == STA_AS_IDLE) {
        s->ScanRoamNeeded = 1;
        s->NotAssociated = 1;
        s->RoamReason = STA_ROAM_REASON_URGENT;
        return true;
    }
    // An association still in progress, neither idle nor associated, leaves here with no need
    // found.
    if (!associated(sta))
        return false;
    // The loss is copied to BeaconLostFound because StaClearBeaconLost resets just
    // Conn.BeaconLost; the copy still drives policy and scan priority until the next evaluation.
    if (sta->Conn.BeaconLost == 1) {
        s->ScanRoamNeeded = 1;
        s->BeaconLostFound = 1;
        s->RoamReason = STA_ROAM_REASON_URGENT;
        StaCcxSetRoamReason(port, STA_ROAM_REASON_ASSOCIATION_LOST);
        return true;
    }
    if (sta->Config.BackgroundScan && sta->Config.DesiredBssType == STA_BSS_TYPE_INFRASTRUCTURE) {
        // A link loss the CCX layer saw asks for the roam.
        if (StaCcxTakeRoamRequest(port)) {
            s->ScanRoamNeeded = 1;
            s->RoamReason = STA_ROAM_REASON_URGENT;
            return true;
        }
        UCHAR urgent = 0;
        if (!StaLinkQualityOk(port, &urgent)) {
            s->ScanRoamNeeded = 1;
            // Unlike the other needs, a weak link is only as urgent as StaLinkQualityOk reports. A
            // need that is not urgent is refused by StaScanAllowedByPolicy under
            // kScanPolicyUrgent.
            s->RoamReason = urgent;
            StaCcxSetRoamReason(port, STA_ROAM_REASON_LOW_QUALITY);
            return true;
        }
    }
    return false;
}

// Sends the periodic scan; ConnLock not held.
NDIS_STATUS start_periodic_scan(MP_PORT* port, bool ccx_active)
{
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    UCHAR* r = s->PeriodicRequest;
    ULONG type = DOT11_SCAN_TYPE_AUTO;
    if (s->RoamReason == STA_ROAM_REASON_URGENT)
        type |= DOT11_SCAN_TYPE_FORCED;
    kdl_put_le32(r + DOT11_SCAN_TYPE, type);
    UCHAR* ssid = r + DOT11_SCAN_BUFFER;
    // The request buffer is reused for each scan, so the SSID of an earlier one must be wiped.
    // Left at length 0 it is the wildcard SSID.
    std::memset(ssid, 0, DOT11_SSID_SIZE);
    if (sta->PeriodicScanSsidFlag) {
        // The length is capped at 32, the size of the SSID field, so a configured length of 40 is
        // sent as 32.
        kdl_put_le32(ssid, sta->Config.DesiredSsidLength > 32 ? 32 : sta->Config.DesiredSsidLength);
        std::memcpy(ssid + 4, sta->Config.DesiredSsid, 32);
    }
    kdl_put_le32(r + DOT11_SCAN_SSID_COUNT, 1);
    const bool not_associated = sta->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED;
    lock(port);
    // Raised before the start and taken back if the start fails. The timer's last step relies on
    // it: with no port scan in progress it drops STA_SCAN_PERIODIC_RUNNING.
    s->PortScanInProgress = 1;
    if (not_associated && ctx(port))
        ctx(port)->ConnectionScanCount++;
    unlock(port);
    // A lost or missing association gives 4, another urgent roam 2, and a weak link without
    // urgency or a plain interval scan 1.
    const int32_t priority = (s->BeaconLostFound || s->NotAssociated) ? 4 : s->RoamReason == STA_ROAM_REASON_URGENT ? 2 : 1;
    const NDIS_STATUS status = MpStartScan(port, r, s->PeriodicRequestLength, priority,
                                           ccx_active ? better_candidate_ends_scan : nullptr, 0);
    if (status == NDIS_STATUS_SUCCESS) {
        // The count restarts only after a successful start. If the interval had run out, a refused
        // scan therefore stays due on the next tick.
        s->PeriodicTicks = 0;
    } else {
        lock(port);
        s->PortScanInProgress = 0;
        unlock(port);
    }
    return status;
}

}  // namespace

ULONG StaPeriodicScanTicks(MP_PORT* port)
{
    // Converts the interval from seconds to timer ticks, in 64 bits so the product cannot
    // overflow. With the 2-second period, 60 seconds gives 30 ticks; an interval of 1 second
    // rounds down to 0, which turns the interval test in StaIsScanRoamRequired off.
    return (ULONG)((ULONGLONG)StaOf(port)->PeriodicScanInterval * 1000 / STA_PERIODIC_PERIOD_MS);
}

/* ---- start and stop --------------------------------------------------------------------------------- */

NDIS_STATUS StaInitPeriodicScan(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return NDIS_STATUS_FAILURE;
    auto* r = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, STA_PERIODIC_REQUEST_SIZE, kTagRtlS,
                                               NormalPoolPriority, kSource, __LINE__, 0);
    if (!r)
        return NDIS_STATUS_RESOURCES;
    // The buffer is still held only by the local pointer here, so a failed timer creation must
    // free it before returning.
    if (MpTimerCreate(port->MiniportAdapterHandle, &s->PeriodicTimer, StaPeriodicScanTimer, port) !=
        NDIS_STATUS_SUCCESS) {
        kdl_os_mem_free_tracked(r);
        return NDIS_STATUS_RESOURCES;
    }
    // Fills the fields that stay the same for each periodic scan; start_periodic_scan rewrites the
    // scan type, the SSID and the SSID count. The BSSID of all 0xFF bytes is the broadcast
    // address, so no single access point is selected.
    std::memset(r, 0, STA_PERIODIC_REQUEST_SIZE);
    kdl_put_le32(r + DOT11_SCAN_BSS_TYPE, STA_BSS_TYPE_INFRASTRUCTURE);
    std::memset(r + DOT11_SCAN_BSSID, 0xFF, 6);
    kdl_put_le32(r + DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_AUTO);
    kdl_put_le32(r + DOT11_SCAN_PHY_INFOS_OFFSET, kPhyInfoOffset);
    s->PeriodicRequest = r;
    s->PeriodicRequestLength = STA_PERIODIC_REQUEST_SIZE;
    // Must not start at 0, since doubling would then never raise it.
    s->BackoffSeconds = 1;
    s->RoamReason = 0;
    StaInitCustomRoamThresholds(port);
    return NDIS_STATUS_SUCCESS;
}

void StaFreePeriodicScan(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return;
    // The timer goes first because its routine sends scans from PeriodicRequest.
    if (s->PeriodicTimer)
        MpTimerFree(&s->PeriodicTimer);
    if (s->PeriodicRequest)
        kdl_os_mem_free_tracked(s->PeriodicRequest);
    s->PeriodicRequest = nullptr;
    s->PeriodicRequestLength = 0;
}

void StaStartPeriodicScanTimer(MP_PORT* port, UCHAR scan_now)
{
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s || !s->PeriodicTimer)
        return;
    lock(port);
    // While STA_SCAN_STOPPED is set the timer routine does not re-arm itself, so a restart has to
    // clear it. Marking a decision due makes the first expiry evaluate the connection.
    s->Flags &= ~STA_SCAN_STOPPED;
    s->Flags |= STA_SCAN_PERIODIC_TIMER | STA_SCAN_DECISION_DUE;
    s->LastLinkQualityTime = now_ms();
    ULONG ms;
    if (scan_now) {
        // Filling the count up to the threshold makes the interval test pass on the first expiry,
        // without waiting for a whole interval.
        s->PeriodicTicks = StaPeriodicScanTicks(port);
        s->Flags |= STA_SCAN_PERIODIC_NOW;
        ms = kNowMs;
    } else {
        s->PeriodicTicks = 0;
        // A station that is connecting but has no association under way gets its first decision
        // after 10 ms rather than a full period.
        ms = sta->Conn.ConnState >= STA_CS_CONNECTING && sta->Conn.AssocState == STA_AS_IDLE ? kConnectingMs
                                                                                             : STA_PERIODIC_PERIOD_MS;
    }
    MpTimerCancel(&s->PeriodicTimer);
    MpTimerSet(&s->PeriodicTimer, ms);
    unlock(port);
}

void StaScheduleScanNow(MP_PORT* port, ULONG)
{
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return;
    // Recorded even when scans are stopped; the return below then leaves the timer untouched.
    s->Flags |= STA_SCAN_DECISION_DUE;
    if (s->Flags & STA_SCAN_STOPPED)
        return;
    if (s->Flags & STA_SCAN_PERIODIC_RUNNING) {
        // With a periodic scan already running no second one is requested. The timer expires at
        // once so that StaEvaluateDuringScan can judge the running scan again.
        rearm_if_pending(s, 0);
        return;
    }
    s->Flags |= STA_SCAN_PERIODIC_NOW;
    s->PeriodicTicks = StaPeriodicScanTicks(port);
    rearm_if_pending(s, StaHasLastConnectionContext(port) ? kRememberedMs : kImmediateMs);
}

ULONG StaRequestImmediateScan(MP_PORT* port)
{
    // Answers 0 when scans are stopped, 2 when a periodic scan is already running and 1 when the
    // request was recorded. It neither checks for a null scan state nor touches the timer;
    // StaRequestScanNow does the check, holds the lock and then schedules.
    STA_SCAN_STATE* s = StaScanState(port);
    if (s->Flags & STA_SCAN_STOPPED)
        return 0;
    if (s->Flags & STA_SCAN_PERIODIC_RUNNING)
        return 2;
    s->Flags |= STA_SCAN_PERIODIC_NOW;
    return 1;
}

ULONG StaRequestScanNow(MP_PORT* port, PVOID)
{
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return 0;
    lock(port);
    const ULONG answer = StaRequestImmediateScan(port);
    // Answer 2 is scheduled as well, which brings forward the evaluation of the running scan.
    if (answer)
        StaScheduleScanNow(port, 0);
    unlock(port);
    return answer;
}

void StaClearBeaconLost(MP_PORT* port, BOOLEAN double_backoff)
{
    STA_SCAN_STATE* s = StaScanState(port);
    // The connection's flag is cleared even when there is no scan state; only the backoff needs
    // that state.
    StaOf(port)->Conn.BeaconLost = 0;
    if (!double_backoff || !s)
        return;
    s->BackoffSeconds *= 2;
    if (s->BackoffSeconds > kBackoffWrap)
        s->BackoffSeconds = 1;
}

/* ---- predicates (ConnLock held) --------------------------------------------------------------------- */

BOOLEAN StaIsConnectionLost(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    // The connection state still says connected while the last need tests found the beacons or the
    // association gone.
    return StaOf(port)->Conn.ConnState == STA_CONN_STATE_CONNECTED && (s->BeaconLostFound || s->NotAssociated)
               ? TRUE
               : FALSE;
}

BOOLEAN StaRoamIsUrgent(MP_PORT* port) { return StaScanState(port)->RoamReason == STA_ROAM_REASON_URGENT ? TRUE : FALSE; }

BOOLEAN StaScanAllowedByPolicy(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    // Regaining a lost association overrides the adapter's scan policy; the policy limits only
    // roaming and interval scans.
    if (s->BeaconLostFound || s->NotAssociated)
        return TRUE;
    switch (port->Adapter->ModeField) {
    case kScanPolicyOff: return FALSE;
    case kScanPolicyUrgent: return StaRoamIsUrgent(port);
    case kScanPolicyAll: return TRUE;
    default: return FALSE;
    }
}

BOOLEAN StaScanNeeded(MP_PORT* port, int32_t priority)
{
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    // No new scan is started while an OS scan is pending or scans are stopped. A port scan that
    // has an id is instead raised to the caller's priority, so the need still speeds it up.
    if (s->Flags & (STA_SCAN_OS_PENDING | STA_SCAN_STOPPED)) {
        if (const uint32_t id = port->Vap ? MpScanIdRead(&s->PortScanId) : 0)
            wlan_scan_scheduler_set_priority(port->Vap, s->ExtStaRequestor, id, priority);
        return FALSE;
    }
    if (port->Flags & MP_PORT_FLAG_RESETTING)
        return FALSE;
    // With background scanning off, an associated station scans only after losing its beacons.
    if (associated(sta) && !s->BeaconLostFound && !sta->Config.BackgroundScan)
        return FALSE;
    if (!StaScanAllowedByPolicy(port))
        return FALSE;
    // During media streaming a scan is accepted only when there is no working link to disturb: not
    // yet connecting, beacons lost, or association idle.
    if (sta->Config.MediaStreaming) {
        if (sta->Conn.ConnState < STA_CS_CONNECTING || s->BeaconLostFound)
            return TRUE;
        return sta->Conn.AssocState == STA_AS_IDLE ? TRUE : FALSE;
    }
    // An association exchange in progress is not interrupted by a scan.
    if (sta->Conn.ConnState > STA_CS_DISCONNECTING && sta->Conn.AssocState != STA_AS_IDLE &&
        sta->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED)
        return FALSE;
    return (StaAdhocStateFlags(port) & kAdhocNoScans) ? FALSE : TRUE;
}

BOOLEAN StaRoamWithCachedResults(MP_PORT* port)
{
    // TRUE means reconnect from the scan results at hand, FALSE means scan first. ConnLock is held
    // on entry and on return but is dropped around StaHasBetterCandidate, so callers must not rely
    // on connection state read before the call.
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    if (c->LastConnectionType == 1)
        return TRUE;
    // Within a mobility domain a lost link roams at once from the results at
    // hand, and a weak one when they hold a better access point; otherwise,
    // and for a periodic scan, the station scans as outside the domain.
    if (ft_md_response(port) && s->ScanRoamNeeded) {
        if (s->BeaconLostFound || s->NotAssociated)
            return TRUE;
        unlock(port);
        const BOOLEAN better = StaHasBetterCandidate(port);
        lock(port);
        if (better)
            return TRUE;
    }
    // An explicit scan request outranks the age test below, but not the mobility-domain answers
    // above.
    if ((s->Flags & STA_SCAN_PERIODIC_NOW) || c->LastConnectionType == 2)
        return FALSE;
    const bool urgent = StaRoamIsUrgent(port);
    const ULONG wait = urgent ? s->BackoffSeconds : 1;
    const ULONGLONG last_full = port->Vap ? wlan_scan_get_last_full_scan_time(port->Vap) : 0;
    // Age is in whole seconds, so 1999 ms counts as 1. With no full scan on record it becomes the
    // largest value, and neither age comparison can call the results fresh.
    const ULONGLONG age = last_full ? (now_ms() - last_full) / 1000 : ~0ull;
    // An urgent roam waits out the backoff: with a backoff of 8 and a full scan 5 seconds ago, the
    // results count as recent. They are then used if they hold a better candidate; if not, an
    // urgent need scans and any other settles for them.
    if (age < wait || age < sta->PeriodicScanInterval || (StaCcxFastRoamAllowed(port) && s->ScanRoamNeeded)) {
        unlock(port);
        const BOOLEAN better = StaHasBetterCandidate(port);
        lock(port);
        return better || !urgent ? TRUE : FALSE;
    }
    return StaCcxVoiceRoamPending(port) && s->ScanRoamNeeded ? TRUE : FALSE;
}

BOOLEAN StaScanResultsStale(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // In port state 2 results are never called stale; otherwise a missing full scan counts as
    // stale.
    if (port->PortState == 2)
        return FALSE;
    const ULONGLONG last_full = port->Vap ? wlan_scan_get_last_full_scan_time(port->Vap) : 0;
    return !last_full || now_ms() - last_full > sta->ScanResultValidity ? TRUE : FALSE;
}

BOOLEAN StaPeriodicScanAllowed(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // Stale results permit the scan before anything else is considered, even with other ports
    // active. The restrictions below apply only while the results are still valid.
    if (StaScanResultsStale(port))
        return TRUE;
    MP_PORT_COUNTS counts{};
    PortCountOtherPorts(port, &counts);
    if (counts.InfraStations || counts.AdhocStations || counts.AccessPoints || counts.AmpPorts || counts.DevicePorts ||
        counts.ClientPorts || counts.GroupOwners)
        return FALSE;
    if (sta->Config.DesiredBssType == STA_BSS_TYPE_INDEPENDENT)
        return StaAdhocState(port) == kAdhocRunning ? FALSE : TRUE;
    if (associated(sta))
        return sta->Config.BackgroundScan ? TRUE : FALSE;
    return port->OperationMode == kOperationModeMonitor ? FALSE : TRUE;
}

BOOLEAN StaEvaluateDuringScan(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    // The return value says whether a periodic scan is running, not whether a need exists. TRUE
    // keeps the timer from making a second decision; the refreshed findings tell it whether to
    // hurry or cancel the running scan.
    if (!(s->Flags & STA_SCAN_PERIODIC_RUNNING))
        return FALSE;
    // A station that is disconnecting or below keeps its earlier findings, as there is no
    // connection to test.
    if (sta->Conn.ConnState <= STA_CS_DISCONNECTING)
        return TRUE;
    s->ScanRoamNeeded = 0;
    s->BeaconLostFound = 0;
    s->NotAssociated = 0;
    s->RoamReason = 0;
    need_tests(port);
    return TRUE;
}

BOOLEAN StaIsScanRoamRequired(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    s->ScanRoamNeeded = 0;
    s->BeaconLostFound = 0;
    s->NotAssociated = 0;
    s->RoamReason = 0;
    if (need_tests(port))
        return TRUE;
    MP_ADAPTER* a = port->Adapter;
    // Ticks count only when no need was found, the policy allows all scans, the gate is open and
    // the radio is on, so the interval stretches over periods when any of these fails.
    if (a->ModeField == kScanPolicyAll && sta->PeriodicTickGate && a->RadioOn)
        s->PeriodicTicks++;
    const ULONG threshold = StaPeriodicScanTicks(port);
    if (threshold && s->PeriodicTicks >= threshold) {
        if (StaPeriodicScanAllowed(port))
            return TRUE;
        // A refused interval scan starts a whole new interval instead of asking again on each
        // tick.
        s->PeriodicTicks = 0;
    }
    return FALSE;
}

/* ---- the timer ------------------------------------------------------------------------------------- */

void StaPeriodicScanTimer(PVOID, PVOID context, PVOID, PVOID)
{
    // Each expiry refreshes link quality when due, then either evaluates a running scan or makes
    // one decision: nothing, reconnect from cached results, or scan. Every branch leaves ConnLock
    // released, and the tail takes it again to re-arm the timer.
    auto* port = (MP_PORT*)context;
    STA_PORT* sta = StaOf(port);
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return;
    const ULONGLONG now = now_ms();
    if (now - s->LastLinkQualityTime > kLinkQualityEveryMs) {
        StaUpdateLinkQuality(port, FALSE);
        if (port->Vap && port->Vap->iv_link_state_report && now - s->LastLinkQualityTime > kLinkStateEveryMs)
            StaIndicateLinkSpeed(port);
        s->LastLinkQualityTime = now;
    }

    lock(port);
    StaClearFailCountAfterConnect(port);
    s->Flags &= ~STA_SCAN_PERIODIC_TIMER;
    // Taking a decision clears STA_SCAN_DECISION_DUE. It is set again at the end if no scan was
    // started, so the next tick decides afresh; after a successful start it stays clear.
    bool due_again = false;
    NDIS_STATUS scan_status = NDIS_STATUS_SUCCESS;
    bool scan_started = false;
    if (StaEvaluateDuringScan(port)) {
        if (s->ScanRoamNeeded && StaRoamIsUrgent(port)) {
            // A pending voice roam or a mobility domain cannot wait for the scan to finish, so it
            // is cancelled; otherwise the scan goes on at priority 4.
            if (StaCcxVoiceRoamPending(port) || ft_md_response(port))
                wlan_scan_cancel(port->Vap, s->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, 0);
            else if (const uint32_t id = MpScanIdRead(&s->PortScanId))
                wlan_scan_scheduler_set_priority(port->Vap, s->ExtStaRequestor, id, 4);
        }
        // Where fast roaming is possible, a need that is not urgent also ends the running scan.
        if (s->ScanRoamNeeded && (s->Flags & STA_SCAN_PERIODIC_RUNNING) &&
            (StaCcxFastRoamAllowed(port) || ft_md_response(port)))
            wlan_scan_cancel(port->Vap, s->ExtStaRequestor, IEEE80211_SCAN_ID_VAP_ALL, 0);
        unlock(port);
    } else if (s->Flags & STA_SCAN_DECISION_DUE) {
        // Set before deciding because StaRoamWithCachedResults may drop the lock. A
        // StaRequestScanNow arriving meanwhile sees a running scan and answers 2. Each branch that
        // starts no scan must clear it.
        s->Flags |= STA_SCAN_PERIODIC_RUNNING;
        s->Flags &= ~STA_SCAN_DECISION_DUE;
        if (!StaIsScanRoamRequired(port)) {
            s->Flags &= ~STA_SCAN_PERIODIC_RUNNING;
            due_again = true;
            unlock(port);
        } else {
            if (StaIsConnectionLost(port))
                StaStartRoaming(port, STA_ROAM_REASON_ASSOCIATION_LOST);
            UCHAR urgent = 0;
            // Within a mobility domain a weak link is tried against the cached results before
            // StaScanNeeded, so the scan policy cannot hold back a roam that needs no scan.
            if (ft_md_response(port) && !StaLinkQualityOk(port, &urgent) && StaRoamWithCachedResults(port)) {
                s->Flags &= ~STA_SCAN_PERIODIC_RUNNING;
                // The loss is being acted on, so its flag is cleared; FALSE leaves the backoff
                // unchanged.
                StaClearBeaconLost(port, FALSE);
                StaReconnectAfterScan(port);
                due_again = true;
                unlock(port);
            } else if (!StaScanNeeded(port, 4)) {
                s->Flags &= ~STA_SCAN_PERIODIC_RUNNING;
                due_again = true;
                unlock(port);
            } else if (StaRoamWithCachedResults(port)) {
                s->Flags &= ~STA_SCAN_PERIODIC_RUNNING;
                StaClearBeaconLost(port, FALSE);
                StaReconnectAfterScan(port);
                due_again = true;
                unlock(port);
            } else {
                s->Flags |= STA_SCAN_PERIODIC_OWN;
                const bool ccx = sta->CcxState != nullptr;
                // start_periodic_scan takes ConnLock itself, so it is released first. CcxState was
                // read while the lock was still held.
                unlock(port);
                scan_status = start_periodic_scan(port, ccx);
                scan_started = scan_status == NDIS_STATUS_SUCCESS;
                if (!scan_started)
                    due_again = true;
            }
        }
    } else {
        unlock(port);
    }

    lock(port);
    // Tested again because the lock was released in between: a stop that came meanwhile must not
    // be undone by arming the timer.
    if (!(s->Flags & STA_SCAN_STOPPED)) {
        if (scan_status == STA_STATUS_ADAPTER_PAUSED) {
            // Not re-armed; a connecting station ends its connection scan.
            const bool not_associated = sta->Conn.AssocState != STA_ASSOC_STATE_ASSOCIATED;
            // StaScanComplete is called without ConnLock, and only for a station that is not
            // associated. The running flags are cleared after it returns.
            unlock(port);
            if (not_associated)
                StaScanComplete(port, IEEE80211_REASON_RUN_FAILED);
            lock(port);
            s->Flags &= ~(STA_SCAN_PERIODIC_RUNNING | STA_SCAN_PERIODIC_OWN);
        } else {
            s->Flags |= STA_SCAN_PERIODIC_TIMER;
            // Any other failed start gives up its running flags but keeps the timer, so the next
            // period tries again.
            if (scan_status != NDIS_STATUS_SUCCESS)
                s->Flags &= ~(STA_SCAN_PERIODIC_RUNNING | STA_SCAN_PERIODIC_OWN);
            MpTimerSet(&s->PeriodicTimer, STA_PERIODIC_PERIOD_MS);
        }
    }
    // Covers each path that ends with no port scan in progress; a leftover flag would make later
    // ticks evaluate a scan that does not exist.
    if (!s->PortScanInProgress)
        s->Flags &= ~STA_SCAN_PERIODIC_RUNNING;
    // STA_SCAN_STOPPED is read once more because the paused branch released the lock after the
    // first test.
    if (due_again && !(s->Flags & STA_SCAN_STOPPED))
        s->Flags |= STA_SCAN_DECISION_DUE;
    unlock(port);
}
