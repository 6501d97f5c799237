// The station's authentication and association exchanges: the MLME
// requests with their retries, the completions the protocol layer reports
// through the vap's MLME handler table, the copies of the association frames
// and the AP's deauthentication and disassociation.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extsta/sta_adhoc.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_connect_internal.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_Assoc.c";
constexpr ULONG kMaxElements = 2306;
constexpr uint32_t kAppIeAssocRequest = 3;
constexpr uint32_t kAppIeAuth = 5;
// StaRetryAuthentication raises AuthRetries first and compares with <= afterwards, so timeouts 1,
// 2 and 3 each lead to a resend and the fourth gives up: at most four requests after one
// StaStartAuthentication.
constexpr ULONG kAuthMaxResends = 3;
// Compared with <, unlike the authentication limit: the first timeout makes AssocRetries 1 and
// resends, the second makes it 2 and stops, so the limit counts requests and not resends.
constexpr ULONG kAssocMaxTries = 2;
constexpr ULONG kBssStopReasonLost = 4;
constexpr USHORT kReasonUnspecified = 1;
constexpr uint32_t kVapModeIbss = 0;
constexpr USHORT kAidOffset = 2;
constexpr ULONG kAdhocPeerLeaving = 0x20008;

using sta_conn::active_bss;
using sta_conn::conn;
using sta_conn::ctx;
using sta_conn::lock;
using sta_conn::now_ms;
using sta_conn::pending_dec;
using sta_conn::pending_inc;
using sta_conn::unlock;


// A copy of a frame's bytes; none (length 0) when it cannot be allocated.
UCHAR* copy_frame(MP_PORT* port, wbuf* frame, USHORT* length, int line)
{
    *length = 0;
    if (!frame)
        return nullptr;
    const USHORT size = wbuf_get_pktlen(frame);
    if (!size)
        return nullptr;
    // The line comes from the caller, so the allocation is tracked under the place that asked for
    // the copy.
    auto* copy = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagRtlS, NormalPoolPriority,
                                                  kSource, line, 0);
    if (!copy)
        return nullptr;
    std::memcpy(copy, wbuf_get_data_ptr(frame), size);
    *length = size;
    return copy;
}

// Clears the pointer and the length together, so a second call on the same pair does nothing and
// no stale length outlives its buffer.
void free_saved(UCHAR** frame, USHORT* length)
{
    if (*frame)
        kdl_os_mem_free_tracked(*frame);
    *frame = nullptr;
    *length = 0;
}

// The AP ended an association that had completed: the entry is demerited,
// the BSS stopped, the loss indicated and the periodic decision asked to
// reconnect. Called with ConnLock held, returns with it released.
void tear_down_association(MP_PORT* port, ieee80211_scan_entry* entry, USHORT reason, ULONG status, bool deauth_ap)
{
    // The entry is still used after CurrentBss is cleared. That works because both callers give up
    // their reference on it only after this function returns.
    STA_PORT* sta = StaOf(port);
    wlan_scan_entry_set_assoc_state(entry, 1);
    wlan_scan_entry_set_demerit_time(entry, now_ms());
    wlan_scan_entry_set_demerit(entry, 1);
    // A connection already disconnecting or below keeps its AssocState, so that the disconnect
    // path's own state is not overwritten here.
    if (sta->Conn.ConnState > STA_CS_DISCONNECTING)
        sta->Conn.AssocState = STA_AS_IDLE;
    if (sta->CcxState)
        StaCcxSetRoamReason(port, StaCcxMapRoamReason(reason));
    sta->Conn.CurrentBss = nullptr;
    StaClearLastConnectionContext(port);
    // Everything that must change together is changed by now. The deauthentication, the BSS stop
    // and the indication below run without the lock.
    unlock(port);
    if (deauth_ap && StaCanTransmit(port))
        wlan_mlme_deauth_request(port->Vap, wlan_scan_entry_macaddr(entry), kReasonUnspecified);
    PortStopBss(port, kBssStopReasonLost, FALSE);
    // The reason travels in the low part of the status: a deauthentication with reason 7 is
    // indicated as STA_ASSOC_PEER_DEAUTHENTICATED + 7.
    StaIndicateDisassociation(port, wlan_scan_entry_macaddr(entry), status + reason);
    lock(port);
    // Tested again because a disconnect may have begun while the lock was released; a scan is then
    // no longer wanted.
    if (sta->Conn.ConnState > STA_CS_DISCONNECTING)
        StaScheduleScanNow(port, 0);
    unlock(port);
    wlan_scan_entry_lock(entry);
    wlan_scan_entry_set_assoc_fail_count(entry, wlan_scan_entry_assoc_fail_count(entry) + 2);
    wlan_scan_entry_unlock(entry);
}

}  // namespace

// Runs with the pending count that StaSendAuthentication took for the request. Both ways out
// settle it: the resend drops it here, and StaAuthenticationRetriesExhausted drops it at its end.
// A cancelled request is not resent, however few retries were used.
void StaRetryAuthentication(MP_PORT* port, BOOLEAN timed_out)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    lock(port);
    c->AuthRetries++;
    if (c->AuthRetries <= kAuthMaxResends && timed_out && sta->Conn.ConnState > STA_CS_DISCONNECTING) {
        sta->Conn.AssocState = STA_AS_JOINED;
        const ULONG timeout = c->AuthTimeout;
        unlock(port);
        // The resend takes a count of its own, so the one of the finished request is dropped here.
        pending_dec(port);
        StaSendAuthentication(port, timeout);
        return;
    }
    unlock(port);
    StaAuthenticationRetriesExhausted(port);
}

void StaAuthenticationRetriesExhausted(MP_PORT* port)
{
    // Retries used up, or cancelled: the AP counts as unreachable.
    STA_PORT* sta = StaOf(port);
    lock(port);
    ctx(port)->AuthRetries = 0;
    // Only a request still in AUTHENTICATING is reported. If another path has moved the state on,
    // that path owns the outcome, and only the pending count is settled here. Moving to STARTED
    // under the lock keeps a second caller from reporting the same failure.
    const bool sent = sta->Conn.AssocState == STA_AS_AUTHENTICATING;
    if (sent)
        sta->Conn.AssocState = STA_AS_STARTED;
    unlock(port);
    if (sent)
        StaCompleteAuthentication(port, STA_ASSOC_UNREACHABLE, 0);
    pending_dec(port);
}

// Ends an association request that got no answer, with its pending count still held. It resends
// after a timeout, reports the failure, or reports a deauthentication that arrived during the
// exchange; in any other state it only drops the count.
void StaAssociationRetry(MP_PORT* port, BOOLEAN timed_out)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    ULONG complete = 0;
    lock(port);
    if (sta->Conn.AssocState == STA_AS_ASSOCIATING) {
        if (timed_out)
            c->AssocRetries++;
        ieee80211_scan_entry* entry = active_bss(port);
        if (timed_out && c->AssocRetries < kAssocMaxTries && entry) {
            // StaStartAssociation refuses to send unless the state is AUTHENTICATED, so the state
            // steps back before the lock is released for the resend.
            sta->Conn.AssocState = STA_AS_AUTHENTICATED;
            free_saved(&c->SavedAssocReq, &c->SavedAssocReqLength);
            unlock(port);
            const NDIS_STATUS resent = StaStartAssociation(port, entry, FALSE);
            lock(port);
            // The new request holds its own pending count, so only the old one is dropped. A
            // failed resend has already gone through StaFailAssociation and left the state at
            // STARTED or IDLE; the test below then fails and the failure is not reported twice.
            if (resent == NDIS_STATUS_SUCCESS) {
                unlock(port);
                pending_dec(port);
                return;
            }
        }
        // Still ASSOCIATING means that no resend was tried: the request was cancelled, the tries
        // are used up or there is no active BSS.
        if (sta->Conn.AssocState == STA_AS_ASSOCIATING) {
            sta->Conn.AssocState = STA_AS_STARTED;
            complete = timed_out ? STA_ASSOC_UNREACHABLE : STA_ASSOC_CANCELLED;
        }
    } else if (sta->Conn.AssocState == STA_AS_DEAUTHENTICATED) {
        sta->Conn.AssocState = STA_AS_STARTED;
        complete = STA_ASSOC_PEER_DEAUTHENTICATED + sta->Conn.SavedDeauthReason;
    }
    unlock(port);
    if (complete)
        StaCompleteAssociationProcess(port, complete);
    pending_dec(port);
}

// Settles an answered association request. The state decides the result: a live exchange takes the
// response, one whose connection is going down is cancelled, one hit by a deauthentication reports
// that instead, and any other state drops the response. The pending count is given back on every
// path.
void StaProcessAssociationResponse(MP_PORT* port, int32_t status, USHORT aid, wbuf* frame)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    ULONG complete;
    lock(port);
    if (sta->Conn.AssocState == STA_AS_ASSOCIATING && sta->Conn.ConnState >= STA_CS_CONNECTING) {
        ieee80211_scan_entry* entry = active_bss(port);
        if (status == 0) {
            sta->Conn.AssocState = STA_AS_ACCEPTED;
            c->AssociationId = aid;
            // Only a frame that holds the field passes it on.
            if (frame && wbuf_get_pktlen(frame) >= kAidOffset + 2) {
                // The field is copied out byte by byte since the frame data need not be aligned.
                // It lies at bytes 2 and 3, so the frame must have at least 4 bytes. The hardware
                // gets this raw field, while the context keeps the aid argument.
                USHORT field;
                std::memcpy(&field, wbuf_get_data_ptr(frame) + kAidOffset, 2);
                HwSetAssocId(port->Hw, field);
            }
            StaArmBeaconRssiThreshold(port);
        } else {
            sta->Conn.AssocState = STA_AS_STARTED;
        }
        // The scan entry's lock is taken inside the connection lock. Code that needs both must
        // keep this order, or the two can deadlock.
        if (entry)
            wlan_scan_entry_lock(entry);
        // The copy is replaced for a refused response too. When the frame is missing or the
        // allocation fails, the pair is left as null and 0 rather than holding the previous
        // response.
        free_saved(&c->SavedAssocResp, &c->SavedAssocRespLength);
        c->SavedAssocResp = copy_frame(port, frame, &c->SavedAssocRespLength, __LINE__);
        c->AssociationIdInfo = aid;
        if (entry) {
            ieee80211_scan_entry_set_last_connect_time(entry, now_ms());
            wlan_scan_entry_set_assoc_state(entry, 3);
            wlan_scan_entry_unlock(entry);
        }
        c->AssociatedOnce = 1;
        // A refusal keeps its status code: status 17 is completed as STA_ASSOC_RESPONSE_STATUS +
        // 17.
        complete = status == 0 ? STA_ASSOC_SUCCESS : STA_ASSOC_RESPONSE_STATUS + (ULONG)status;
    } else if (sta->Conn.AssocState == STA_AS_ASSOCIATING) {
        // The response came while the connection was already below CONNECTING, so even an accepted
        // association is dropped and reported as cancelled.
        sta->Conn.AssocState = STA_AS_IDLE;
        complete = STA_ASSOC_CANCELLED;
    } else if (sta->Conn.AssocState == STA_AS_DEAUTHENTICATED) {
        sta->Conn.AssocState = STA_AS_STARTED;
        complete = STA_ASSOC_PEER_DEAUTHENTICATED + sta->Conn.SavedDeauthReason;
    } else {
        unlock(port);
        pending_dec(port);
        return;
    }
    unlock(port);
    pending_dec(port);
    StaCompleteAssociationProcess(port, complete);
}

namespace {

/* ---- the vap's MLME handler table ---- */

void on_join(void* port, int32_t status, wlan_if_t) { StaJoinComplete((MP_PORT*)port, status); }
void on_auth(void* port, int32_t status, wlan_if_t) { StaAuthenticationComplete((MP_PORT*)port, status); }
void on_assoc_request(void* port, void* frame, wlan_if_t) { StaSaveAssociationRequest((MP_PORT*)port, (wbuf*)frame); }
void on_assoc(void* port, int32_t status, uint16_t aid, void* frame)
{
    StaAssociationComplete((MP_PORT*)port, status, aid, (wbuf*)frame);
}
void on_deauth(void* port, const uint8_t* mac, uint16_t reason)
{
    StaDeauthenticationIndication((MP_PORT*)port, mac, reason);
}
void on_disassoc(void* port, const uint8_t* mac, uint32_t reason)
{
    StaDisassociationIndication((MP_PORT*)port, mac, reason);
}
void on_assoc_indication(void* port, const uint8_t* mac, uint16_t status, void* request, void*)
{
    StaAssociationRequestIndication((MP_PORT*)port, mac, status, request);
}
void on_join_adhoc(void* port, int32_t status, wlan_if_t) { StaAdhocJoinComplete((MP_PORT*)port, status); }
void on_merge_start(void* port, const uint8_t* bssid, wlan_if_t) { StaAdhocMergeStart((MP_PORT*)port, bssid); }
void on_merge_complete(void* port, const uint8_t* bssid, wlan_if_t) { StaAdhocMergeComplete((MP_PORT*)port, bssid); }

}  // namespace

// Each handler casts its first argument to MP_PORT*, so the table must be registered with the port
// as its context. Association and reassociation share their handlers: StaStartAssociation alone
// chooses between the two requests, and the completion is handled alike.
const ieee80211_mlme_handler_table StaMlmeHandlers = {
    .mlme_join_complete_infra = on_join,
    .mlme_join_complete_adhoc = on_join_adhoc,
    .mlme_auth_complete = on_auth,
    .mlme_assoc_req_tx = on_assoc_request,
    .mlme_assoc_complete = on_assoc,
    .mlme_reassoc_complete = on_assoc,
    .mlme_deauth_complete = nullptr,
    .mlme_disassoc_complete = nullptr,
    .mlme_auth_indication = nullptr,
    .mlme_deauth_indication = on_deauth,
    .mlme_assoc_indication = on_assoc_indication,
    .mlme_reassoc_indication = on_assoc_indication,
    .mlme_disassoc_indication = on_disassoc,
    .mlme_ibss_merge_start_indication = on_merge_start,
    .mlme_ibss_merge_completion_indication = on_merge_complete,
    .mlme_channel_switch_indication = nullptr,
};

/* ---- authentication ----------------------------------------------------------------------------------- */

NDIS_STATUS StaStartAuthentication(MP_PORT* port, ULONG timeout_ms)
{
    // Starts a fresh exchange with its counters at zero. Resends must call StaSendAuthentication
    // directly, because going through here would reset AuthRetries each time and the retry limit
    // would never be reached.
    STA_CONNECT_CONTEXT* c = ctx(port);
    lock(port);
    c->AuthRetries = 0;
    c->IgnoredDeauths = 0;
    unlock(port);
    return StaSendAuthentication(port, timeout_ms);
}

// Sends one authentication request, first or repeated. Call it without the connection lock.
// Failures found here are also reported through StaCompleteAuthentication, so a caller must not
// report them again.
NDIS_STATUS StaSendAuthentication(MP_PORT* port, ULONG timeout_ms)
{
    STA_PORT* sta = StaOf(port);
    auto* ic = (ieee80211_radio*)port->DeviceHandle;
    STA_FT* ft = StaFtOf(port);
    const bool ft_active = StaFtIsActive(port);
    // The first authentication of an FT attempt waits for the supplicant's elements.
    if (ft_active && ft->AuthIesPending && ic->ic_fast_transition) {
        // No request is sent and no pending count taken on this path: the supplicant is asked for
        // its elements and the wait carries the attempt on.
        lock(port);
        ieee80211_scan_entry* entry = active_bss(port);
        unlock(port);
        const NDIS_STATUS indicated = StaIndicateFtAuthRequest(port, entry);
        StaFtAuthenticationWait(port);
        return indicated;
    }
    // Set again for the next call, which takes the branch above unless the flag has been cleared
    // in between.
    if (ft_active)
        ft->AuthIesPending = 1;
    lock(port);
    if (ic && ic->ic_mobility_domain) {
        // Clears the elements of an earlier attempt first, so that a plain authentication does not
        // carry old fast transition elements.
        wlan_mlme_set_appie(port->Vap, kAppIeAuth, nullptr, 0);
        if (ft_active && ic->ic_fast_transition && StaApplyFtAuthIes(port) != NDIS_STATUS_SUCCESS) {
            unlock(port);
            StaCompleteAuthentication(port, STA_ASSOC_SYSTEM_ERROR, 0);
            return NDIS_STATUS_RESOURCES;
        }
    }
    // A disconnect got in first. The failure goes out through the completion and the return value
    // is still success, so success does not prove that a request was sent.
    if (sta->Conn.ConnState < STA_CS_CONNECTING) {
        unlock(port);
        StaCompleteAuthentication(port, STA_ASSOC_SYSTEM_ERROR, 0);
        return NDIS_STATUS_SUCCESS;
    }
    sta->Conn.AssocState = STA_AS_AUTHENTICATING;
    ctx(port)->AuthTimeout = timeout_ms;
    // Counted before the request: its completion may come at once.
    pending_inc(port);
    const int32_t result = wlan_mlme_auth_request(port->Vap, timeout_ms);
    unlock(port);
    if (result == 0)
        return NDIS_STATUS_SUCCESS;
    // A refused request is taken to have no completion, so its count is given back here. The state
    // is stepped back only if it is still AUTHENTICATING.
    pending_dec(port);
    lock(port);
    if (sta->Conn.AssocState == STA_AS_AUTHENTICATING)
        sta->Conn.AssocState = STA_AS_STARTED;
    unlock(port);
    StaCompleteAuthentication(port, STA_ASSOC_SYSTEM_ERROR, 0);
    // Negated in unsigned arithmetic, which cannot overflow and keeps a nonzero result nonzero: 12
    // becomes 0xFFFFFFF4.
    return (NDIS_STATUS)(0u - (uint32_t)result);
}

// Timeouts and cancellations pass to StaRetryAuthentication together with the pending count.
// ConnState is not tested for an answer; StaStartAssociation does that before it sends anything.
void StaAuthenticationComplete(MP_PORT* port, int32_t status)
{
    if (status == STA_MLME_TIMED_OUT || status == STA_MLME_CANCELLED) {
        StaRetryAuthentication(port, status == STA_MLME_TIMED_OUT ? TRUE : FALSE);
        return;
    }
    ULONG assoc_status = STA_ASSOC_SUCCESS;
    lock(port);
    if (status != 0) {
        conn(port).AssocState = STA_AS_STARTED;
        assoc_status = STA_ASSOC_RESPONSE_STATUS + (ULONG)status;
    } else {
        conn(port).AssocState = STA_AS_AUTHENTICATED;
    }
    unlock(port);
    StaCompleteAuthentication(port, assoc_status, (ULONG)status);
    // Dropped last: an association started by the call above has by then taken its own count, so
    // the total does not touch zero between the two exchanges.
    pending_dec(port);
}

// The common end of authentication, to be called without the connection lock because it takes the
// lock itself. Success leads on to StaStartAssociation; a failure ends the whole association
// process. With fast transition active the supplicant hears of either result first.
void StaCompleteAuthentication(MP_PORT* port, ULONG assoc_status, ULONG)
{
    auto* ic = (ieee80211_radio*)port->DeviceHandle;
    if (StaFtIsActive(port) && ic->ic_fast_transition) {
        lock(port);
        ieee80211_scan_entry* entry = active_bss(port);
        unlock(port);
        StaIndicateFtAuthComplete(port, entry, assoc_status);
    }
    if (assoc_status != STA_ASSOC_SUCCESS) {
        StaCompleteAssociationProcess(port, assoc_status);
        return;
    }
    lock(port);
    ieee80211_scan_entry* entry = active_bss(port);
    unlock(port);
    if (!entry) {
        StaCompleteAssociationProcess(port, STA_ASSOC_SYSTEM_ERROR);
        return;
    }
    wlan_scan_entry_set_assoc_state(entry, 2);
    StaStartAssociation(port, entry, TRUE);
}

/* ---- association ---------------------------------------------------------------------------------------- */

NDIS_STATUS StaStartAssociation(MP_PORT* port, ieee80211_scan_entry* entry, BOOLEAN new_association)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = ctx(port);
    // TRUE marks a new attempt, which is indicated and may have to wait for elements. The resend
    // from StaAssociationRetry passes FALSE, so the start is not indicated twice and AssocRetries
    // keeps its count.
    if (new_association) {
        const NDIS_STATUS indicated = StaIndicateAssociationStart(port, entry);
        bool proceed;
        // Connection type 1 skips both waits. Otherwise an FT attempt waits for its association
        // elements, and the CCX wait applies only when FT does not and CCX state exists.
        if (indicated != NDIS_STATUS_SUCCESS || c->LastConnectionType == 1)
            proceed = indicated == NDIS_STATUS_SUCCESS;
        else if (StaFtIsActive(port) && StaFtAttemptIsFt(port))
            proceed = StaFtAssociationWait(port, entry);
        else
            proceed = !sta->CcxState || StaCcxWaitAssociationInfo(port);
        if (indicated != NDIS_STATUS_SUCCESS) {
            StaFailAssociation(port, STA_ASSOC_SYSTEM_ERROR);
            return indicated;
        }
        if (!proceed)
            return NDIS_STATUS_SUCCESS;   // the CCX or 802.11r wait associates later
    }

    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    lock(port);
    // The state may have changed during the indication or the wait: a disconnect lowers ConnState,
    // and a deauthentication replaces AUTHENTICATED with DEAUTHENTICATED. In both cases nothing is
    // sent and the attempt fails.
    if (sta->Conn.ConnState < STA_CS_CONNECTING || sta->Conn.AssocState != STA_AS_AUTHENTICATED) {
        sta->Conn.AssocState = STA_AS_IDLE;
        status = NDIS_STATUS_FAILURE;
    } else {
        if (new_association) {
            c->AssocRetries = 0;
            c->PrematureDisassocs = 0;
        }
        // Counted before the request so that its completion finds a count to drop; the failure
        // branch below gives it back.
        pending_inc(port);
        status = StaBuildAssociationRequestIes(port);
        if (status == NDIS_STATUS_SUCCESS) {
            const int32_t result = c->Reassociate
                                       ? wlan_mlme_reassoc_request(port->Vap, c->PreviousBssid, STA_ASSOC_TIMEOUT_MS)
                                       : wlan_mlme_assoc_request(port->Vap, STA_ASSOC_TIMEOUT_MS);
            if (result != 0)
                status = (NDIS_STATUS)(0u - (uint32_t)result);
        }
        if (status == NDIS_STATUS_SUCCESS) {
            // Set after the request but under the same hold of the lock, so a completion that
            // takes the lock cannot see the earlier state.
            sta->Conn.AssocState = STA_AS_ASSOCIATING;
        } else {
            sta->Conn.AssocState = STA_AS_STARTED;
            pending_dec(port);
        }
    }
    unlock(port);
    // Called after the unlock. It covers a refused state, a failure to build the elements and a
    // refused request alike.
    if (status != NDIS_STATUS_SUCCESS)
        StaFailAssociation(port, STA_ASSOC_SYSTEM_ERROR);
    return status;
}

// Gathers the extra elements for the next association request and hands them to the vap.
// StaStartAssociation calls it with the connection lock held, so active_bss is read here without
// taking it.
NDIS_STATUS StaBuildAssociationRequestIes(MP_PORT* port)
{
    auto* elements = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, kMaxElements, kTagRtlS,
                                                      NormalPoolPriority, kSource, __LINE__, 0);
    if (!elements)
        return NDIS_STATUS_RESOURCES;
    ieee80211_scan_entry* bss = sta_conn::active_bss(port);
    ULONG used = StaAppendConfiguredAssocIes(port, bss ? ieee80211_scan_entry_bssid(bss) : nullptr, elements,
                                             kMaxElements);
    auto* ic = (ieee80211_radio*)port->DeviceHandle;
    // Each source appends behind the last and gets only the room left: with 100 bytes used, the FT
    // elements start at byte 100 and may take 2206.
    if (ic && ic->ic_mobility_domain)
        used += StaFtAppendAssocIes(port, elements + used, kMaxElements - used);
    if (StaOf(port)->CcxState) {
        // The CCX call takes the start of the buffer and an offset that it moves forward, not a
        // pointer to the free part. The cast loses nothing while used stays within the 2306 bytes.
        USHORT offset = (USHORT)used;
        StaCcxAppendAssociationElements(port, elements, kMaxElements - used, &offset);
        used = offset;
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (wlan_mlme_set_appie(port->Vap, kAppIeAssocRequest, elements, used) != 0) {
        // Leaves no elements set after a failure, so a later request does not go out with a
        // leftover set.
        wlan_mlme_set_appie(port->Vap, kAppIeAssocRequest, nullptr, 0);
        status = NDIS_STATUS_RESOURCES;
    }
    kdl_os_mem_free_tracked(elements);
    return status;
}

// Both branches take over the pending count of the request and drop it, so it must not be dropped
// here as well.
void StaAssociationComplete(MP_PORT* port, int32_t status, USHORT aid, wbuf* frame)
{
    if (status == STA_MLME_TIMED_OUT || status == STA_MLME_CANCELLED)
        StaAssociationRetry(port, status == STA_MLME_TIMED_OUT ? TRUE : FALSE);
    else
        StaProcessAssociationResponse(port, status, aid, frame);
}

// The protocol layer sends the request, and hands it here, inside the
// (re)association request call that StaStartAssociation makes under the
// connection lock: the lock is already held.
void StaSaveAssociationRequest(MP_PORT* port, wbuf* frame)
{
    STA_CONNECT_CONTEXT* c = ctx(port);
    UCHAR* copy;
    USHORT length;
    // If the copy fails, the old request is still discarded: no saved request is better than one
    // that belongs to an earlier exchange.
    copy = copy_frame(port, frame, &length, __LINE__);
    free_saved(&c->SavedAssocReq, &c->SavedAssocReqLength);
    c->SavedAssocReq = copy;
    c->SavedAssocReqLength = length;
}

void StaArmBeaconRssiThreshold(MP_PORT* port)
{
    auto* ic = (ieee80211_radio*)port->DeviceHandle;
    // Needs a vap, a radio that offers the hook and active hardware beacon processing; without any
    // one of them no threshold is set.
    if (!port->Vap || !ic || !ic->ic_hw_beacon_rssi_threshold_enable || !wlan_get_hwbeaconproc_active(port->Vap))
        return;
    ic->ic_hw_beacon_rssi_threshold_enable(ic, StaGetRoamThresholds(port)->Rssi);
}

/* ---- the AP's departures ---------------------------------------------------------------------------------- */

namespace {
// False when the port has no vap, so the indications below then take the infrastructure path.
bool ibss_vap(MP_PORT* port) { return port->Vap && wlan_vap_get_opmode(port->Vap) == kVapModeIbss; }
}  // namespace

void StaDeauthenticationIndication(MP_PORT* port, const UCHAR* peer, USHORT reason)
{
    if (ibss_vap(port))
        StaAdhocPeerDeauthenticated(port, peer, reason);
    else
        StaReceiveDeauthentication(port, reason);
}

void StaDisassociationIndication(MP_PORT* port, const UCHAR* peer, ULONG reason)
{
    // For an ad hoc peer, reason 1 is reported as a disassociation by the operating system and
    // every other reason as kAdhocPeerLeaving; the original code is not passed on.
    if (ibss_vap(port))
        StaAdhocPeerLeft(port, peer, reason == kReasonUnspecified ? STA_ASSOC_DISASSOCIATED_BY_OS : kAdhocPeerLeaving);
    else
        StaReceiveDisassociation(port, (USHORT)reason);
}

// Association indications matter only in an ad hoc network, where they announce a peer; on an
// infrastructure port they are ignored.
void StaAssociationRequestIndication(MP_PORT* port, const UCHAR* peer, USHORT status, PVOID frame)
{
    if (ibss_vap(port))
        StaAdhocPeerJoined(port, peer, frame, status);
}

// The block runs for duration_ms from now. Without an active BSS the call does nothing.
void StaBlockActiveBss(MP_PORT* port, ULONG duration_ms)
{
    lock(port);
    ieee80211_scan_entry* entry = active_bss(port);
    if (entry)
        ieee80211_scan_entry_set_blocked(entry, now_ms(), duration_ms);
    unlock(port);
}

void StaReceiveDeauthentication(MP_PORT* port, USHORT reason)
{
    STA_PORT* sta = StaOf(port);
    pending_inc(port);
    lock(port);
    const ULONG state = sta->Conn.AssocState;
    ieee80211_scan_entry* entry = active_bss(port);
    // Before authentication has succeeded there is nothing to end, so the frame is only counted;
    // StaStartAuthentication resets that counter.
    if (sta->Conn.ConnState < STA_CS_CONNECTING || state < STA_AS_AUTHENTICATED) {
        ctx(port)->IgnoredDeauths++;
        unlock(port);
    } else if (state == STA_ASSOC_STATE_ASSOCIATED && entry) {
        tear_down_association(port, entry, reason, STA_ASSOC_PEER_DEAUTHENTICATED, false);
        // tear_down_association has released the lock and finished with the entry, so the
        // reference can go now.
        wlan_scan_entry_reference_dec(entry, "StaReceiveDeauthentication", __LINE__);
    } else {
        // The exchange is still under way, so nothing is reported here. The state and reason are
        // left for the request's completion, which turns them into STA_ASSOC_PEER_DEAUTHENTICATED
        // plus the reason. The range test relies on the numeric order of the STA_AS values.
        if (state <= STA_AS_ACCEPTED) {
            sta->Conn.AssocState = STA_AS_DEAUTHENTICATED;
            sta->Conn.SavedDeauthReason = reason;
        }
        unlock(port);
    }
    pending_dec(port);
}

void StaReceiveDisassociation(MP_PORT* port, USHORT reason)
{
    STA_PORT* sta = StaOf(port);
    pending_inc(port);
    lock(port);
    const ULONG state = sta->Conn.AssocState;
    ieee80211_scan_entry* entry = active_bss(port);
    // The bar is higher than for a deauthentication: until the AP has accepted the association
    // there is none to end, and the frame is dropped without being counted.
    if (sta->Conn.ConnState < STA_CS_CONNECTING || state < STA_AS_ACCEPTED) {
        unlock(port);
    } else if (state == STA_ASSOC_STATE_ASSOCIATED && entry) {
        // True has a deauthentication sent to the AP: in 802.11 a disassociation ends only the
        // association and leaves the authentication standing.
        tear_down_association(port, entry, reason, STA_ASSOC_PEER_DISASSOCIATED, true);
        wlan_scan_entry_reference_dec(entry, "StaReceiveDisassociation", __LINE__);
    } else {
        // Accepted but not yet fully associated: the state records the loss and the counter, which
        // a new association resets, notes that it came early.
        if (state == STA_AS_ACCEPTED) {
            sta->Conn.AssocState = STA_AS_DISASSOCIATED;
            ctx(port)->PrematureDisassocs++;
        }
        unlock(port);
    }
    pending_dec(port);
}
