// The station's infrastructure connection engine: the connect request over
// the candidate list, one attempt per BSS through join, authentication and
// association, the attempt's and the connection's completion, the reset back
// to idle and the last connection context that makes a resume fast.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/mp_adapter.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// Returned to a new connect request that finds ConnState anything other than idle; a connection
// must be torn down before the next one starts.
constexpr NDIS_STATUS kConnectionActive = (NDIS_STATUS)0xC001000D;
constexpr ULONG kBssStopReasonLost = 4;
constexpr ULONG kReportKindConnecting = 2;   // the notification report's kind word
constexpr ULONG kBssStopReasonReset = 8;
constexpr ULONG kBssStopReasonHard = 12;
constexpr USHORT kReasonDisassocLeaving = 8;
constexpr USHORT kReasonDeauthLeaving = 3;
constexpr ULONG kLeaveSentWaitMs = 200;
constexpr ULONG kScanHoldMs = 2000;
constexpr ULONG kIdleWaitMs = 50000;
constexpr ULONG kIdlePollMs = 10;
constexpr ULONG kSameCandidateRetries = 4;
constexpr ULONGLONG kStaleFailureMs = 6000;
constexpr ULONG kRecentScanMs = 75000;

using sta_conn::active_bss;
using sta_conn::conn;
using sta_conn::ctx;
using sta_conn::lock;
using sta_conn::now_ms;
using sta_conn::pending_dec;
using sta_conn::pending_inc;
using sta_conn::unlock;

ieee80211_radio* radio(MP_PORT* port) { return (ieee80211_radio*)port->DeviceHandle; }


// True only with a non-null Vap, which lets the callers touch the Vap's retry counter without a
// test of their own.
bool same_candidate_option(MP_PORT* port)
{
    ieee80211_radio* ic = radio(port);
    return ic && ic->ic_same_candidate_retry && port->Vap;
}

// The candidate after a failed attempt: the same one again while the
// request's same-candidate repetitions last, else the next.
void advance_after_failure(MP_PORT* port)
{
    // The counter starts at 0 for a new request, so failures seen at 0 to 4 repeat the candidate
    // and the sixth failure moves on. Moving on does not clear it, so the following candidates get
    // one attempt each unless a new request starts the count again.
    if (same_candidate_option(port) && port->Vap->iv_same_candidate_retries <= kSameCandidateRetries)
        port->Vap->iv_same_candidate_retries++;
    else
        ctx(port)->CandidateIndex++;
}

bool has_security_element(ieee80211_scan_entry* entry)
{
    return ieee80211_scan_entry_rsn_ie(entry) != nullptr || ieee80211_scan_entry_wpa_ie(entry) != nullptr;
}

// Scan table callback that forgives an old failure. With the 6000 ms limit, an entry that failed
// 7000 ms ago loses its failure time and connection flags, while one that failed 5000 ms ago keeps
// both. The caller takes the time once and passes it through arg, so the whole table is judged
// against the same moment.
int StaClearStaleFailure(void* arg, ieee80211_scan_entry* entry)
{
    const ULONGLONG now = *(const ULONGLONG*)arg;
    wlan_scan_entry_lock(entry);
    if (now - ieee80211_scan_entry_last_fail_time(entry) > kStaleFailureMs) {
        ieee80211_scan_entry_set_last_fail_time(entry, 0);
        ieee80211_scan_entry_set_conn_flags(entry, 0);
    }
    wlan_scan_entry_unlock(entry);
    return 0;
}

// Tries candidates from the current index until one attempt runs; false
// when none did, with *status 6, or 5 when the connection was withdrawn.
bool try_candidates(MP_PORT* port, ULONG* status)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    // The index is not reset here: StaStartConnection sets it to 0, and after a failed attempt the
    // loop resumes wherever advance_after_failure left it.
    while (c->CandidateIndex < wlan_candidate_list_count(port->Vap)) {
        ieee80211_scan_entry* entry = wlan_candidate_list_get(port->Vap, c->CandidateIndex);
        if (!entry) {
            *status = STA_ASSOC_CANCELLED;
            return false;
        }
        // A roam's later candidates get the roam's own choice of FT
        // authentication; a new connection's never authenticate with FT.
        if (c->RoamState == 2)
            StaFtChooseRoamAuth(port, entry);
        else if (ieee80211_radio* ic = radio(port); ic && ic->ic_mobility_domain)
            ic->ic_fast_transition = 0;
        // Success means only that the join is under way. Its outcome arrives later through
        // StaJoinComplete and StaCompleteAssociationProcess, and the latter calls back into this
        // loop when the attempt fails.
        if (StaStartAssociationProcess(port, entry) == NDIS_STATUS_SUCCESS)
            return true;
        lock(port);
        // A start can fail because of this one BSS or because a reset has lowered ConnState. Only
        // the first case may go on to the next candidate; otherwise the loop would work against
        // the reset that is waiting for it.
        const bool withdrawn = conn(port).ConnState < STA_CS_CONNECTING;
        unlock(port);
        if (withdrawn) {
            *status = STA_ASSOC_CANCELLED;
            return false;
        }
        // An attempt that could not even start is not repeated on the same candidate, so the index
        // moves directly rather than through advance_after_failure.
        c->CandidateIndex++;
    }
    return false;
}

}  // namespace

/* ---- connect start ------------------------------------------------------------------------------------ */

NDIS_STATUS StaStartConnection(MP_PORT* port, BOOLEAN new_request)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    STA_SCAN_STATE* s = StaScanState(port);
    // This count keeps StaWaitForIdle waiting. Every early return below gives it back, and once an
    // attempt is running it stays up until StaCompleteConnection drops it, so a new exit path must
    // do one or the other exactly once.
    pending_inc(port);
    lock(port);
    StaFtMarkAssocIesInUse(port);
    if (port->Vap)
        port->Vap->iv_targeted_roam = 0;
    if (ieee80211_radio* ic = radio(port); ic && ic->ic_beacon_action_option)
        InterlockedExchange(&ic->ic_beacon_action_flag, 0);
    if (new_request) {
        c->RoamStartTime = 0;
        c->ConnectionScanCount = 0;
        // The lock is dropped around the cancel, so ConnState is tested only after it has been
        // taken again; a test made before the gap could be out of date.
        if (s && (s->Flags & STA_SCAN_OS_PENDING)) {
            unlock(port);
            StaCancelPortScans(port, STA_CANCEL_PERIODIC | STA_CANCEL_OS | STA_CANCEL_OFFLOAD);
            lock(port);
        }
        if (sta->Conn.ConnState != STA_CS_IDLE) {
            unlock(port);
            pending_dec(port);
            return kConnectionActive;
        }
        StaFtNewConnectRequest(port);
        // Only a new request refills the same-candidate repetitions; a continuation after a scan
        // goes on with what is left of them.
        if (same_candidate_option(port))
            port->Vap->iv_same_candidate_retries = 0;
    } else if (sta->Conn.ConnState != STA_CS_CONNECTING) {
        // A continuation is valid only while the connection is still being made. If it was reset
        // or completed in the meantime, nothing is changed and no completion is indicated.
        unlock(port);
        pending_dec(port);
        return NDIS_STATUS_FAILURE;
    }
    sta->Conn.AssocState = STA_AS_BETWEEN;
    sta->Conn.ConnState = STA_CS_CONNECTING;
    if (new_request) {
        const ULONG kind = kReportKindConnecting;
        std::memcpy(port->NotificationReport, &kind, sizeof kind);
    }
    // Sampled under the lock, acted on after the unlock. Only a new request stops the running
    // scans; a continuation leaves them alone.
    const bool scans_running =
        new_request && s && (s->Flags & (STA_SCAN_PERIODIC_RUNNING | STA_SCAN_OS_PENDING | STA_SCAN_NLO_RUNNING));
    unlock(port);
    if (scans_running)
        StaCancelPortScans(port, STA_CANCEL_PERIODIC | STA_CANCEL_OS | STA_CANCEL_OFFLOAD);

    const NDIS_STATUS built = StaBuildCandidates(port, FALSE, 1);
    // An empty list normally leads to another scan. Once ConnectionScanCount has reached 2 the
    // code goes in with the empty list all the same: try_candidates then returns false at once and
    // the connection completes as exhausted instead of scanning for ever.
    if (built == NDIS_STATUS_SUCCESS &&
        (wlan_candidate_list_count(port->Vap) != 0 || c->ConnectionScanCount >= 2)) {
        StaIndicateConnectionStart(port);
        c->CandidateIndex = 0;
        ULONG status = STA_ASSOC_CANDIDATES_EXHAUSTED;
        if (try_candidates(port, &status))
            return NDIS_STATUS_SUCCESS;
        StaCompleteConnection(port, status, FALSE);
        // The caller gets the result of building the list, which is success here, even though no
        // attempt ran. The failure itself is reported by StaCompleteConnection, which has also
        // released the pending count, so it must not be released again.
        return built;
    }
    lock(port);
    // No usable candidate yet: ConnState stays at connecting while a scan is scheduled, which is
    // the state a later call with new_request FALSE requires. The pending count is released
    // because nothing is in flight during the wait.
    sta->Conn.AssocState = STA_AS_IDLE;
    if (sta->Conn.ConnState >= STA_CS_CONNECTING)
        StaScheduleScanNow(port, 0);
    unlock(port);
    pending_dec(port);
    return built;
}

/* ---- one attempt ------------------------------------------------------------------------------------------ */

NDIS_STATUS StaStartAssociationProcess(MP_PORT* port, ieee80211_scan_entry* entry)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    lock(port);
    // Checked before the reference is taken, so this exit has nothing to undo.
    if (sta->Conn.ConnState < STA_CS_CONNECTING) {
        unlock(port);
        return NDIS_STATUS_FAILURE;
    }
    // A fresh attempt gets its one join retry back; StaJoinRetryDecision counts up from here.
    c->JoinAttempts = 0;
    // This reference belongs to Conn.CurrentBss. It is released below when the join cannot start,
    // by StaCompleteAssociationProcess when the attempt fails, or by StaResetConnection; after a
    // successful association it stays held for as long as the BSS is current.
    wlan_scan_entry_reference_inc(entry, "StaStartAssociationProcess", __LINE__);
    sta->Conn.CurrentBss = entry;
    sta->Conn.AssocState = STA_AS_STARTED;
    wlan_scan_entry_set_assoc_state(entry, 1);
    // Read under the lock because a reset may clear the last connection context at any moment
    // after it is released.
    const bool remembered = c->LastConnectionType == 1;
    unlock(port);

    if (sta->CcxState)
        StaCcxResetAssociation(port);
    if (StaFtIsActive(port))
        StaResetFt(port);

    ULONG timeout = STA_JOIN_TIMEOUT_MS;
    // A BSS remembered from the last connection gets a short join timeout, in a separate variant
    // for a passive-only channel, where the station must wait for a beacon because it may not
    // probe. An entry without a channel takes the ordinary fast timeout.
    if (remembered) {
        ieee80211_chan* chan = wlan_scan_entry_channel(entry);
        timeout = chan && wlan_chan_is_passive_only(chan) ? STA_JOIN_TIMEOUT_FAST_PASSIVE_MS : STA_JOIN_TIMEOUT_FAST_MS;
    }
    const NDIS_STATUS status = StaJoin(port, entry, timeout);
    if (status == NDIS_STATUS_SUCCESS)
        return status;

    // A join refused on the spot is cleaned up here and not in StaCompleteAssociationProcess, so
    // try_candidates can simply loop to the next entry instead of being entered again from inside
    // itself.
    StaIndicateAssociationCompletion(port, entry, STA_ASSOC_SYSTEM_ERROR);
    lock(port);
    StaClearLastConnectionContext(port);
    sta->Conn.CurrentBss = nullptr;
    unlock(port);
    wlan_scan_entry_reference_dec(entry, "StaStartAssociationProcess", __LINE__);
    return status;
}

NDIS_STATUS StaJoin(MP_PORT* port, ieee80211_scan_entry* entry, ULONG timeout_ms)
{
    STA_PORT* sta = StaOf(port);
    lock(port);
    if (sta->Conn.ConnState < STA_CS_CONNECTING) {
        unlock(port);
        return NDIS_STATUS_FAILURE;
    }
    // Set before the join is requested: the completion sets its own AssocState, and writing
    // JOINING after the call could overwrite it.
    sta->Conn.AssocState = STA_AS_JOINING;
    unlock(port);
    wlan_scan_entry_lock(entry);
    int32_t result = wlan_mlme_join_infra(port->Vap, entry, timeout_ms);
    wlan_scan_entry_unlock(entry);
    // The resource manager grants the channel later: the join goes on.
    if (result == (int32_t)0x3FDCDFFF)
        result = 0;
    if (result == 0)
        return NDIS_STATUS_SUCCESS;
    lock(port);
    sta->Conn.AssocState = STA_AS_STARTED;
    unlock(port);
    // Unsigned subtraction gives the two's complement without signed overflow. An answer of
    // 0x3FFEFFF3, for instance, becomes 0xC001000D, the value of kConnectionActive.
    return (NDIS_STATUS)(0u - (uint32_t)result);   // the layer answers negated statuses
}

// Ends one attempt, whatever its outcome. Success completes the connection at once; a cancellation
// or lowered ConnState completes it as cancelled; any other failure marks the entry down and tries
// the next candidate, completing the connection only when none will start.
void StaCompleteAssociationProcess(MP_PORT* port, ULONG status)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    lock(port);
    ieee80211_scan_entry* entry = active_bss(port);
    sta->Conn.BeaconLost = 0;
    c->RssiThresholdHit = 0;
    unlock(port);
    // Success without a current BSS has nothing to authorize or report, so it is handled as a
    // failure, and the code after the failure branch can rely on entry being set.
    if (status == STA_ASSOC_SUCCESS && !entry)
        status = STA_ASSOC_FAILURE;

    if (status != STA_ASSOC_SUCCESS)
        PortStopBss(port, kBssStopReasonLost, FALSE);
    else
        wlan_node_set_authorized(port->Vap, 1, wlan_scan_entry_macaddr(entry));
    if (entry)
        StaIndicateAssociationCompletion(port, entry, status);

    if (status != STA_ASSOC_SUCCESS) {
        lock(port);
        sta->Conn.CurrentBss = nullptr;
        // A reset that began while the attempt was failing counts as a withdrawal too, whatever
        // status was passed in; without this the next candidate would be tried during the
        // teardown.
        const bool withdrawn = status == STA_ASSOC_CANCELLED || sta->Conn.ConnState < STA_CS_CONNECTING;
        if (withdrawn) {
            sta->Conn.AssocState = STA_AS_IDLE;
            StaClearLastConnectionContext(port);
        } else {
            sta->Conn.AssocState = STA_AS_BETWEEN;
            // A failed remembered BSS turns the context into a request for a fast scan (type 1
            // becomes 2). A context of any other type is dropped.
            if (c->LastConnectionType == 1)
                StaSetFastScanRequired(port);
            else
                StaClearLastConnectionContext(port);
        }
        unlock(port);
        if (entry) {
            wlan_scan_entry_lock(entry);
            // A cancelled attempt says nothing about the BSS, so its failure count is spared. The
            // demerit and its time are set in either case.
            if (status != STA_ASSOC_CANCELLED)
                wlan_scan_entry_set_assoc_fail_count(entry, wlan_scan_entry_assoc_fail_count(entry) + 2);
            wlan_scan_entry_set_assoc_state(entry, 1);
            wlan_scan_entry_set_demerit_time(entry, now_ms());
            wlan_scan_entry_set_demerit(entry, 1);
            wlan_scan_entry_unlock(entry);
            // Releases the reference StaStartAssociationProcess took for CurrentBss, last of all
            // because the entry is written to just above.
            wlan_scan_entry_reference_dec(entry, "StaCompleteAssociationProcess", __LINE__);
        }
        if (withdrawn) {
            StaCompleteConnection(port, STA_ASSOC_CANCELLED, FALSE);
            return;
        }
        ULONG next = STA_ASSOC_CANDIDATES_EXHAUSTED;
        advance_after_failure(port);
        if (try_candidates(port, &next))
            return;
        // The retry flag matters only when a roam fails: StaCompleteConnection then schedules
        // another scan instead of reporting the end of the roam. A first connection is reported as
        // failed either way.
        StaCompleteConnection(port, next, c->ConnectionScanCount < 2 ? TRUE : FALSE);
        return;
    }

    lock(port);
    sta->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    StaClearLastConnectionContext(port);
    c->RoamStartTime = 0;
    const bool secured = has_security_element(entry);
    unlock(port);
    // A network with an RSN or WPA element still has its key handshake to run after association.
    // Scans are cancelled and the scheduler held for 2000 ms so that they do not compete with it
    // for the radio.
    if (secured) {
        STA_SCAN_STATE* s = StaScanState(port);
        const USHORT requestor = s ? s->ExtStaRequestor : 0;
        wlan_scan_cancel(port->Vap, requestor, IEEE80211_SCAN_ID_ALL, 0);
        wlan_scan_scheduler_disable(radio(port), requestor, kScanHoldMs);
    }
    StaCompleteConnection(port, STA_ASSOC_SUCCESS, FALSE);
}

/* ---- connection completion --------------------------------------------------------------------------------- */

NDIS_STATUS StaCompleteConnection(MP_PORT* port, ULONG status, BOOLEAN retry_scan)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    const bool failed = status != STA_ASSOC_SUCCESS;
    if (failed)
        c->AssociationId = 0;
    StaFreeCandidates(port);

    lock(port);
    bool roaming_completion = false;
    bool report;
    // ConnState still at connecting or above means no reset has intervened. If it already was
    // connected, this completion ends a roam and not a first connection. A failed first connection
    // also passes through the connected state for a moment and is set to idle after the report.
    if (sta->Conn.ConnState >= STA_CS_CONNECTING) {
        if (failed)
            sta->Conn.AssocState = STA_AS_IDLE;
        roaming_completion = sta->Conn.ConnState == STA_CONN_STATE_CONNECTED;
        sta->Conn.ConnState = STA_CONN_STATE_CONNECTED;
        report = true;
    } else {
        // The connection was withdrawn. A cancelled first connection is still reported here, but a
        // roam in progress is left out because StaCancelRoaming, called by the reset, reports that
        // one.
        report = status == STA_ASSOC_CANCELLED && c->RoamState != 2;
    }
    bool roam_retry_signal = false;
    // A failed roam is retried, not reported, if the caller asked for it or the context calls for
    // a fast scan (type 2). RoamState stays as it is, so the roaming period remains open until a
    // later completion closes it.
    if (roaming_completion && failed && (retry_scan || c->LastConnectionType == 2) &&
        sta->Conn.ConnState > STA_CS_DISCONNECTING && sta->Conn.AssocState == STA_AS_IDLE) {
        // The offload companion that asked for the match hears the roam is retried.
        roam_retry_signal = StaIsNloMatchPending(port) != FALSE;
        StaScheduleScanNow(port, 0);
        report = false;
    }
    unlock(port);
    if (roam_retry_signal)
        StaSignalRoamRetryEvent(port);

    if (report) {
        if (roaming_completion) {
            // Here rather than in StaEndRoaming, which a reset calls under the lock.
            if (c->RoamState == 2)
                StaNloOnRoamingCompletion(port);
            StaEndRoaming(port, status);
        } else {
            StaIndicateConnectionCompletion(port, status);
        }
        lock(port);
        // The lock was released during the report, so ConnState is tested again: if a reset has
        // moved it to disconnecting by then, the reset keeps control of it.
        if (failed && sta->Conn.ConnState > STA_CS_DISCONNECTING)
            sta->Conn.ConnState = STA_CS_IDLE;
        unlock(port);
        StaUpdateLinkQuality(port, TRUE);
    }
    // Pairs with the increment in StaStartConnection for a first connection. It comes after the
    // indications, so a reset waiting for idle does not proceed before they have been made.
    pending_dec(port);
    c->Reassociate = 0;
    std::memset(c->PreviousBssid, 0, sizeof c->PreviousBssid);
    return NDIS_STATUS_SUCCESS;
}

/* ---- reset and disconnect ---------------------------------------------------------------------------------- */

void StaWaitForIdle(MP_PORT* port, ULONG limit_ms)
{
    ULONG elapsed = 0;
    while (ctx(port)->PendingOperations > 0) {
        elapsed += kIdlePollMs;
        if (elapsed >= limit_ms)
            return;
        NdisMSleep(kIdlePollMs * 1000);
    }
}

// Works in three steps that must keep their order: lower ConnState so that running work withdraws,
// cancel the MLME and wait for the pending count, then take the BSS out of the shared state under
// the lock and release it outside. If the wait runs out, the teardown goes on regardless.
void StaResetConnection(MP_PORT* port, ULONG disconnect_ap, ULONG take_mutex, ULONG hard_stop)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    if (!c)
        return;
    if (take_mutex)
        KeWaitForSingleObject(&sta->ConnectMutex, Executive, KernelMode, FALSE, nullptr);
    lock(port);
    if (sta->Conn.ConnState > STA_CS_DISCONNECTING)
        sta->Conn.ConnState = STA_CS_DISCONNECTING;
    unlock(port);
    if (port->Vap)
        wlan_mlme_cancel(port->Vap);
    StaWaitForIdle(port, kIdleWaitMs);

    lock(port);
    StaClearLastConnectionContext(port);
    c->RoamStartTime = 0;
    StaCancelRoaming(port);
    ieee80211_scan_entry* entry = active_bss(port);
    sta->Conn.CurrentBss = nullptr;
    // Saved before AssocState is cleared, since it decides below whether there is an association
    // to end.
    const ULONG state = sta->Conn.AssocState;
    sta->Conn.ConnState = STA_CS_IDLE;
    sta->Conn.AssocState = STA_AS_IDLE;
    sta->Conn.BeaconLost = 0;
    c->RssiThresholdHit = 0;
    unlock(port);

    if (entry) {
        if (state == STA_ASSOC_STATE_ASSOCIATED) {
            wlan_scan_entry_set_assoc_state(entry, 1);
            if (disconnect_ap)
                StaDisconnectFromAP(port, entry, state);
            if (hard_stop)
                PortStopBss(port, kBssStopReasonHard, FALSE);
            else
                PortStopBss(port, kBssStopReasonReset, TRUE);
        }
        // An attempt that never finished still holds its reference.
        wlan_scan_entry_reference_dec(entry, "StaResetConnection", __LINE__);
    }
    if (take_mutex)
        KeReleaseMutex(&sta->ConnectMutex, FALSE);
}

namespace {

void leave_sent(ieee80211_vap*, wbuf*, void* arg, const uint8_t*, const uint8_t*, const uint8_t*,
                const ieee80211_tx_status*)
{
    // The event lies in the connect context and not on a stack, so a callback that comes after the
    // 200 ms wait has expired still signals valid memory while that context lives.
    NdisSetEvent((NDIS_EVENT*)arg);
}

}  // namespace

// Undoes as much as the given association state had reached: disassociation from accepted upwards,
// deauthentication from authenticated upwards, and the indication only for a full association.
// When both frames are requested, the returned status is that of the deauthentication.
NDIS_STATUS StaDisconnectFromAP(MP_PORT* port, ieee80211_scan_entry* entry, ULONG assoc_state)
{
    wlan_scan_entry_set_assoc_state(entry, 1);
    ieee80211_node* bss = port->Vap ? port->Vap->iv_bss : nullptr;
    const uint8_t* peer = bss ? bss->ni_macaddr : wlan_scan_entry_macaddr(entry);
    STA_CONNECT_CONTEXT* c = ctx(port);
    int32_t result = 0;
    if (assoc_state >= STA_AS_ACCEPTED)
        result = wlan_mlme_disassoc_request(port->Vap, peer, kReasonDisassocLeaving);
    if (assoc_state >= STA_AS_AUTHENTICATED) {
        // Every caller stops the BSS next, which would flush the
        // deauthentication still waiting behind the disassociation (or in the
        // power-save queue of a dozing station): the access point would keep
        // the station authenticated. Give it its time on the air first.
        if (c)
            NdisResetEvent(&c->LeaveSent);
        // The event is reset just before this request, so a signal left from an earlier leave
        // cannot end the wait early.
        result = wlan_mlme_deauth_request_with_callback(port->Vap, peer, kReasonDeauthLeaving, c ? leave_sent : nullptr,
                                                        c ? &c->LeaveSent : nullptr);
        // Waiting is allowed only at PASSIVE_LEVEL; at a raised IRQL the frame is requested but
        // its completion is not awaited.
        if (result == 0 && c && KeGetCurrentIrql() == PASSIVE_LEVEL)
            NdisWaitEvent(&c->LeaveSent, kLeaveSentWaitMs);
    }
    if (assoc_state == STA_ASSOC_STATE_ASSOCIATED) {
        const bool resetting = (MpReadFlags(port->Adapter) & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_INTERNAL_RESET)) != 0;
        StaIndicateDisassociation(port, wlan_scan_entry_macaddr(entry),
                                  resetting ? STA_ASSOC_DISASSOCIATED_BY_RESET : STA_ASSOC_DISASSOCIATED_BY_OS);
    }
    return (NDIS_STATUS)result;
}

/* ---- last connection context (ConnLock held) --------------------------------------------------------------- */

NDIS_STATUS StaSetLastConnectionContext(MP_PORT* port, ieee80211_scan_entry* entry)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    if (c->LastConnectionType != 0)
        StaClearLastConnectionContext(port);
    if (entry) {
        wlan_scan_entry_reference_inc(entry, "StaSetLastConnectionContext", __LINE__);
        c->LastBss = entry;
    }
    c->LastConnectionType = entry ? 1 : 2;
    return NDIS_STATUS_SUCCESS;
}

void StaClearLastConnectionContext(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    c->LastConnectionType = 0;
    if (c->LastBss) {
        wlan_scan_entry_reference_dec(c->LastBss, "StaClearLastConnectionContext", __LINE__);
        c->LastBss = nullptr;
    }
}

// Only a remembered BSS earns the fast scan. Called twice in a row, the type goes from 1 to 2 and
// then to 0, so the request does not renew itself.
void StaSetFastScanRequired(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    if (c->LastConnectionType != 1) {
        StaClearLastConnectionContext(port);
        return;
    }
    c->LastConnectionType = 2;
    if (c->LastBss) {
        wlan_scan_entry_reference_dec(c->LastBss, "StaSetFastScanRequired", __LINE__);
        c->LastBss = nullptr;
    }
}

// Returns the BSS without adding a reference: a caller that keeps it beyond the lock must take its
// own.
ieee80211_scan_entry* StaGetLastConnectionBss(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    return c->LastConnectionType == 1 ? c->LastBss : nullptr;
}

BOOLEAN StaIsFastScanRequired(MP_PORT* port) { return ctx(port)->LastConnectionType == 2 ? TRUE : FALSE; }
BOOLEAN StaHasLastConnectionContext(MP_PORT* port) { return ctx(port)->LastConnectionType == 1 ? TRUE : FALSE; }

/* ---- connect and disconnect entries ------------------------------------------------------------------------- */

NDIS_STATUS Sta11Connect(MP_PORT* port)
{
    switch (StaOf(port)->Config.DesiredBssType) {
    case STA_BSS_TYPE_INFRASTRUCTURE: return StaConnectInfra(port);
    case STA_BSS_TYPE_INDEPENDENT: return StaAdhocConnect(port);
    default: return NDIS_STATUS_INVALID_DEVICE_STATE;
    }
}

NDIS_STATUS Sta11Disconnect(MP_PORT* port)
{
    switch (StaOf(port)->Config.DesiredBssType) {
    case STA_BSS_TYPE_INFRASTRUCTURE: return StaDisconnectInfra(port);
    case STA_BSS_TYPE_INDEPENDENT: StaAdhocDisconnect(port); return NDIS_STATUS_SUCCESS;
    default: return NDIS_STATUS_INVALID_DEVICE_STATE;
    }
}

NDIS_STATUS StaConnectInfra(MP_PORT* port) { return StaStartConnection(port, TRUE); }

NDIS_STATUS StaDisconnectInfra(MP_PORT* port)
{
    lock(port);
    const bool connecting = conn(port).ConnState >= STA_CS_CONNECTING;
    unlock(port);
    if (!connecting)
        return NDIS_STATUS_FAILURE;
    // The arguments mean: take leave of the access point, hold ConnectMutex, and stop the BSS with
    // the ordinary reset reason and not the hard one.
    StaResetConnection(port, 1, 1, 0);
    return NDIS_STATUS_SUCCESS;
}

/* ---- join completion and its retry ------------------------------------------------------------------------- */

void StaJoinComplete(MP_PORT* port, int32_t status)
{
    STA_PORT* sta = StaOf(port);
    lock(port);
    if (status == 0) {
        // The join succeeded after the connection was withdrawn, so authentication is not started
        // and the attempt ends as cancelled.
        if (sta->Conn.ConnState < STA_CS_CONNECTING) {
            sta->Conn.AssocState = STA_AS_STARTED;
            unlock(port);
            StaCompleteAssociationProcess(port, STA_ASSOC_CANCELLED);
            return;
        }
        sta->Conn.AssocState = STA_AS_JOINED;
        unlock(port);
        StaApplyBssNodeOption(port);
        StaStartAuthentication(port, STA_AUTH_TIMEOUT_MS);
        return;
    }
    if (status == STA_MLME_TIMED_OUT) {
        ULONG timeout = 0;
        // The decision is made with the lock held because it counts the attempt and reads the
        // current BSS. The lock is then released, as StaJoin takes it itself.
        if (StaJoinRetryDecision(port, &timeout)) {
            sta->Conn.AssocState = STA_AS_STARTED;
            ieee80211_scan_entry* entry = active_bss(port);
            unlock(port);
            if (entry && StaJoin(port, entry, timeout) == NDIS_STATUS_SUCCESS)
                return;
            // The retry could not start; the lock is taken again because the common failure path
            // below expects to hold it.
            lock(port);
        }
    }
    sta->Conn.AssocState = STA_AS_STARTED;
    ieee80211_scan_entry* entry = active_bss(port);
    unlock(port);
    // Only a timeout, where the BSS did not answer in time, clears the entry's timestamps. A
    // cancelled or otherwise refused join is no evidence that the BSS has gone.
    if (status == STA_MLME_TIMED_OUT && entry)
        wlan_scan_entry_clear_timestamps(entry);
    StaCompleteAssociationProcess(port, status == STA_MLME_CANCELLED ? STA_ASSOC_CANCELLED : STA_ASSOC_SYSTEM_ERROR);
}

// A joined BSS node that carries its option byte hands it to the vap.
void StaApplyBssNodeOption(MP_PORT* port)
{
    ieee80211_node* bss = wlan_vap_get_bss_node(port->Vap);
    if (!bss || !(bss->ni_flags & IEEE80211_NODE_AUTH))
        return;
    port->Vap->iv_options |= IEEE80211_VOPT_BSS_OPTION;
    port->Vap->iv_bss_option = bss->ni_option;
}

BOOLEAN StaJoinRetryDecision(MP_PORT* port, ULONG* timeout_ms)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    // Counting starts from 0 at each attempt: the first timeout makes this 1 and allows a retry,
    // the second makes it 2 and does not. One candidate is therefore joined at most twice per
    // attempt.
    const ULONG attempt = ++c->JoinAttempts;
    *timeout_ms = STA_JOIN_TIMEOUT_MS;
    ieee80211_scan_entry* entry = active_bss(port);
    if (!entry || attempt > 1)
        return FALSE;
    if (c->LastConnectionType == 1) {
        ieee80211_chan* chan = wlan_scan_entry_channel(entry);
        *timeout_ms = chan && wlan_chan_is_passive_only(chan) ? STA_JOIN_TIMEOUT_FAST_PASSIVE_MS : STA_JOIN_TIMEOUT_FAST_MS;
    }
    return TRUE;
}

/* ---- candidates --------------------------------------------------------------------------------------------- */

ULONG StaCandidateMaxAge(MP_PORT* port, ULONG kind)
{
    const ULONGLONG now = now_ms();
    STA_SCAN_STATE* s = StaScanState(port);
    const ULONGLONG last_full = port->Vap ? wlan_scan_get_last_full_scan_time(port->Vap) : 0;
    switch (kind) {
    case 0: {
        const ULONGLONG last_os = s ? s->LastFullScanTime : 0;
        // Kind 0 follows the station's own full scan time: a scan 20000 ms ago gives 21000, while
        // one older than 75000 ms, or none, gives 0.
        if (!last_os || now - last_os > kRecentScanMs)
            return 0;
        return (ULONG)(now - last_os + 1000);
    }
    case 1:
        if (!last_full)
            return 0;
        // Kind 1 follows the Vap's last full scan with a ceiling: 20000 ms ago gives 21000, and
        // 80000 ms ago gives 76000.
        return now - last_full <= kRecentScanMs ? (ULONG)(now - last_full + 1000) : kRecentScanMs + 1000;
    // Kind 2 adds the whole window to the scan's age, so 20000 ms ago gives 96000; without a scan
    // it is 76000.
    case 2: return last_full ? (ULONG)(now - last_full + kRecentScanMs + 1000) : kRecentScanMs + 1000;
    case 3: return 751000;
    default: return 0;
    }
}

// Fails only without a Vap. An empty list is still a success, so callers must look at the count.
NDIS_STATUS StaBuildCandidates(MP_PORT* port, BOOLEAN strict, ULONG kind)
{
    if (!port->Vap)
        return NDIS_STATUS_FAILURE;
    wlan_candidate_list_build(port->Vap, strict ? 1 : 0, active_bss(port), StaCandidateMaxAge(port, kind));
    if (wlan_candidate_list_count(port->Vap) == 0) {
        ULONGLONG now = now_ms();
        // Old failures are forgiven only when nothing qualified. The list just built stays empty;
        // the cleared entries can count at the next build.
        wlan_scan_table_iterate(port->Vap, StaClearStaleFailure, &now);
    }
    return NDIS_STATUS_SUCCESS;
}

void StaFreeCandidates(MP_PORT* port)
{
    if (port->Vap)
        wlan_candidate_list_free(port->Vap);
}

/* ---- roaming period ends ------------------------------------------------------------------------------------ */

NDIS_STATUS StaEndRoaming(MP_PORT* port, ULONG status)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    if (c->RoamState == 2)
        StaIndicateRoamingCompletion(port, status);
    c->RoamState = 1;
    return NDIS_STATUS_SUCCESS;
}

void StaCancelRoaming(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    // The reset calls this with the connection lock held, so whatever is added to this path must
    // not take that lock.
    if (c->RoamState == 2)
        StaEndRoaming(port, STA_ASSOC_CANCELLED);
    c->RoamState = 1;
}
