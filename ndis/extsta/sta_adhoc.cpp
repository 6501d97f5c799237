// Ad hoc networks: the connect worker that joins an IBSS found by the scans
// or starts its own, disconnect and stop, the MLME's IBSS completions, the
// peers' association and disassociation indications and the association
// entries of the peers.
#include "ndis/extsta/sta_adhoc.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/extsta/sta_record.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_scan.h"
#include "ndis/mp_status.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/node/ieee80211_node.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

// Runs an IBSS connection as a small state machine guarded by a spin lock. StaAdhocConnect marks
// the state and queues a worker, which tries scan candidates, may start a network of its own, and
// publishes the outcome in finish_connect. The worker sleeps on JoinEvent until
// StaAdhocJoinComplete delivers the protocol layer's result. Peer events are reported only while
// the state is exactly connected. Stop raises a bit the worker checks and waits for it to finish;
// the two NDIS generations differ mainly in when the connection start and completion are
// indicated.
constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_adhoc.c";
constexpr ULONG kNdis630 = 0x6001E;

constexpr NDIS_STATUS kNotFound = (NDIS_STATUS)0xC0000225;
// This value is not negative, so a sign test would take it for success; the code compares with
// NDIS_STATUS_SUCCESS instead.
constexpr NDIS_STATUS kTimedOut = (NDIS_STATUS)0x102;
constexpr int32_t kMlmePending = 0x3FDCDFFF;
constexpr int32_t kMlmeTimedOut = 16;

constexpr ULONG kJoinTimeoutMs = 2000;
constexpr ULONG kOwnIbssWaitMs = 10000;
constexpr ULONG kRetrySleepUs = 100 * 1000;
constexpr ULONG kStopPollUs = 1000 * 1000;
// These count the sleeps between passes and bind only for join-only ports: 200 sleeps of 100 ms
// are 20 seconds, 50 are 5 seconds.
constexpr ULONG kRetries630 = 200;
constexpr ULONG kRetries640 = 50;
// This budget applies when an own network is allowed. Thirty passes have 29 sleeps between them,
// about 2.9 seconds, so neither retry limit is reached first.
constexpr UCHAR kPasses = 30;
constexpr ULONG kStopFlagsDisconnect = 11;
constexpr ULONG kStopFlagsStop = 8;
constexpr uint32_t kParamBeaconInterval = 0;
constexpr uint32_t kParamAnnouncementWindow = 5;

constexpr ULONG kCompletionStatusSuccess = 0;
constexpr ULONG kCompletionStatusFailure = 1;
constexpr ULONG kCompletionStatusCancelled = 5;
constexpr ULONG kAssocInfoListHead = 16;
constexpr ULONG kBeaconOffset = 96;
constexpr ULONG kDsInfoUnavailable = 2;
constexpr ULONG kAssociatedAndAuthenticated = 3;

const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using sta_record::header;
using sta_record::put16;
using sta_record::put32;

// The comparison is strict, so NDIS 6.30 itself (minor 0x1E, or 30) takes the older path.
bool ndis640() { return NdisGetVersion() > kNdis630; }

void lock(STA_ADHOC* a) { kdl_os_spin_lock(&a->Lock); }
void unlock(STA_ADHOC* a) { os_spin_unlock(&a->Lock); }

// The value is a snapshot that may be out of date once the lock is released. Decisions that also
// change the state, as in StaAdhocConnect, test and write under one hold of the lock.
ULONG read_state(STA_ADHOC* a)
{
    lock(a);
    const ULONG s = a->State;
    unlock(a);
    return s;
}
// Changes only the given bits, so a stop request raised by another thread meanwhile is kept.
void set_bits(STA_ADHOC* a, ULONG bits)
{
    lock(a);
    a->State |= bits;
    unlock(a);
}
void clear_bits(STA_ADHOC* a, ULONG bits)
{
    lock(a);
    a->State &= ~bits;
    unlock(a);
}

// Writes a four-byte length and then the whole SSID array. The length is capped at the array size,
// so a reader of the indication is not sent past the copied bytes.
void put_ssid(MP_PORT* port, UCHAR* at)
{
    const STA_CONFIG& c = StaOf(port)->Config;
    const ULONG length = c.DesiredSsidLength <= sizeof c.DesiredSsid ? c.DesiredSsidLength : sizeof c.DesiredSsid;
    put32(at, 0, length);
    std::memcpy(at + 4, c.DesiredSsid, sizeof c.DesiredSsid);
}

void indicate_connection_start(MP_PORT* port, bool with_bssid)
{
    UCHAR b[STA_CONNECTION_START_SIZE] = {};
    header(b, 1, STA_CONNECTION_START_SIZE);
    put32(b, 4, STA_BSS_TYPE_INDEPENDENT);
    // Without a joined network the address stays zero from the buffer's initialization.
    if (with_bssid)
        wlan_vap_get_bssid(port->Vap, b + 8);
    put_ssid(port, b + 16);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_CONNECTION_START, nullptr, b, sizeof b);
}

void indicate_connection_completion(MP_PORT* port, ULONG status)
{
    UCHAR b[STA_CONNECTION_COMPLETION_SIZE] = {};
    header(b, 1, STA_CONNECTION_COMPLETION_SIZE);
    put32(b, 4, status);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, nullptr, b, sizeof b);
}

// The completion of the start indicated before: exactly one per start.
void complete_pending(MP_PORT* port, ULONG status)
{
    // The exchange reads and clears the flag in one step. The worker and StaAdhocPeerJoined can
    // both get here, and only the one that finds the flag set indicates the completion.
    if (InterlockedExchange(&StaAdhoc(port)->CompletionPending, 0))
        indicate_connection_completion(port, status);
}

ULONG completion_status(NDIS_STATUS r)
{
    // A stop or a spent retry budget becomes cancelled (5); other errors, a timed-out join among
    // them, become failure (1).
    if (r == NDIS_STATUS_SUCCESS)
        return kCompletionStatusSuccess;
    return r == NDIS_STATUS_REQUEST_ABORTED ? kCompletionStatusCancelled : kCompletionStatusFailure;
}

void indicate_disassociation(MP_PORT* port, const UCHAR* mac, ULONG reason)
{
    UCHAR b[STA_DISASSOCIATION_SIZE] = {};
    header(b, 1, STA_DISASSOCIATION_SIZE);
    std::memcpy(b + 4, mac, 6);
    put32(b, 12, reason);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, b, sizeof b);
}

void indicate_association_start(MP_PORT* port, const UCHAR* mac)
{
    UCHAR b[STA_ASSOCIATION_START_SIZE] = {};
    header(b, 1, STA_ASSOCIATION_START_SIZE);
    std::memcpy(b + 4, mac, 6);
    put_ssid(port, b + 12);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_START, nullptr, b, sizeof b);
}

void completion_header(UCHAR* b)
{
    // The second layout starts with 6.30 itself, while ndis640 begins above it. On exactly 6.30
    // the older connect path therefore runs with the newer completion layout.
    if (NdisGetVersion() < kNdis630)
        header(b, 1, STA_ASSOC_COMPLETION_SIZE_1);
    else
        header(b, 2, STA_ASSOC_COMPLETION_SIZE_2);
}

void cancel_port_scans(MP_PORT* port)
{
    STA_SCAN_STATE* s = StaScanState(port);
    wlan_scan_cancel(port->Vap, s ? s->ExtStaRequestor : 0, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
}

void set_periodic_countdown(MP_PORT* port, bool arm)
{
    STA_SCAN_STATE* s = StaScanState(port);
    if (!s)
        return;
    // The scan fields belong to the connection lock, not to the ad hoc lock. Arming also asks for
    // a scan right away; disarming clears only the countdown.
    kdl_os_spin_lock(&StaOf(port)->Conn.ConnLock);
    if (arm) {
        s->PeriodicTicks = StaPeriodicScanTicks(port);
        s->Flags |= STA_SCAN_PERIODIC_NOW;
    } else {
        s->PeriodicTicks = 0;
    }
    os_spin_unlock(&StaOf(port)->Conn.ConnLock);
}

NDIS_STATUS StaAdhocJoinCandidate(MP_PORT* port, ieee80211_scan_entry* entry)
{
    STA_ADHOC* a = StaAdhoc(port);
    // Checked before each candidate, so a stop takes effect between joins and no new one begins
    // after it.
    if (read_state(a) & STA_ADHOC_STOP_REQUESTED)
        return NDIS_STATUS_REQUEST_ABORTED;
    // The event is reset before the join starts, since the completion may arrive before the wait
    // below. Resetting it afterwards could erase that signal and leave the worker waiting.
    NdisResetEvent(&a->JoinEvent);
    const int32_t r = wlan_mlme_join_adhoc(port->Vap, entry, kJoinTimeoutMs);
    // Any other value is an immediate refusal for which no event is awaited.
    if (r != 0 && r != kMlmePending)
        return (NDIS_STATUS)r;
    // Zero makes NdisWaitEvent wait without limit. The timeout is left to the join call, so a join
    // accepted here has to end in StaAdhocJoinComplete.
    NdisWaitEvent(&a->JoinEvent, 0);
    return a->JoinStatus;
}

// One pass over the candidates; the last join's result, or not found.
NDIS_STATUS join_pass(MP_PORT* port, bool stop_on_timeout, bool* listed)
{
    STA_ADHOC* a = StaAdhoc(port);
    wlan_aplist_set_desired_bsstype(port->Vap, 0);
    // The list built here is also freed here, and the entries fetched from it are used only in
    // between.
    wlan_candidate_list_build(port->Vap, 1, nullptr, StaCandidateMaxAge(port, 1));
    NDIS_STATUS r = kNotFound;
    const uint32_t count = wlan_candidate_list_count(port->Vap);
    *listed = count != 0;
    // Running scans are cancelled only when there is something to join; an empty pass leaves them
    // alone so they can still find a network.
    if (count) {
        set_bits(a, STA_ADHOC_JOINING);
        cancel_port_scans(port);
        for (uint32_t i = 0; i < count; i++) {
            ieee80211_scan_entry* entry = wlan_candidate_list_get(port->Vap, i);
            if (!entry)
                break;
            r = StaAdhocJoinCandidate(port, entry);
            // A refused candidate only moves the loop to the next one. Success and abort end the
            // pass, and so does a timeout when the newer worker asked for that.
            if (r == NDIS_STATUS_SUCCESS || r == NDIS_STATUS_REQUEST_ABORTED || (stop_on_timeout && r == kTimedOut))
                break;
        }
        clear_bits(a, STA_ADHOC_JOINING);
    }
    wlan_candidate_list_free(port->Vap);
    return r;
}

// The passes of both workers: tries until a join, a stop or the budget.
NDIS_STATUS join_loop(MP_PORT* port, ULONG retries, bool stop_on_timeout, bool* passes_ran_out)
{
    STA_ADHOC* a = StaAdhoc(port);
    const bool join_only = StaOf(port)->Config.IbssJoinOnly != 0;
    NDIS_STATUS r = NDIS_STATUS_SUCCESS;
    ULONG tries = 0;
    UCHAR passes = kPasses;
    bool first = true;
    *passes_ran_out = false;
    for (;;) {
        // The first pass runs at once and arms the periodic scan; each later one costs a try and a
        // sleep. A join-only port with a limit of 50 makes 51 passes before it gives up as
        // aborted.
        if (!first) {
            if (tries >= retries) {
                r = NDIS_STATUS_REQUEST_ABORTED;
                break;
            }
            tries++;
            NdisMSleep(kRetrySleepUs);
        } else {
            set_periodic_countdown(port, true);
            first = false;
        }
        bool listed = false;
        r = join_pass(port, stop_on_timeout, &listed);
        // A join-only port cannot fall back on its own network, so an empty list leads to a scan
        // request before the next pass.
        if (!listed && join_only)
            StaRequestScanNow(port, nullptr);
        // A stop that arrives during a join overrides its result, success included, so the worker
        // does not go on to report a connection.
        if (r != NDIS_STATUS_REQUEST_ABORTED && (read_state(a) & STA_ADHOC_STOP_REQUESTED))
            r = NDIS_STATUS_REQUEST_ABORTED;
        // The pass count is tested before the result, so a join that succeeds in the thirtieth
        // pass also sets passes_ran_out. Callers must check the result along with that flag.
        if (!join_only && --passes == 0) {
            *passes_ran_out = true;
            break;
        }
        if (r == NDIS_STATUS_SUCCESS || r == NDIS_STATUS_REQUEST_ABORTED)
            break;
    }
    return r;
}

// The own IBSS when the announcement window is below the beacon interval
// and an SSID is set; false when it may not be started.
bool start_own_ibss(MP_PORT* port, NDIS_STATUS* r)
{
    STA_ADHOC* a = StaAdhoc(port);
    // Returning false leaves the caller's result untouched, so the join error remains the outcome.
    if (wlan_vap_param_get(port->Vap, kParamAnnouncementWindow) >= wlan_vap_param_get(port->Vap, kParamBeaconInterval) ||
        StaOf(port)->Config.DesiredSsidLength == 0)
        return false;
    set_bits(a, STA_ADHOC_JOINING);
    cancel_port_scans(port);
    // Reset before the start for the same reason as in a join: the completion may come before the
    // wait.
    NdisResetEvent(&a->JoinEvent);
    const int32_t s = wlan_mlme_start_bss(port->Vap);
    // This wait is bounded at ten seconds. Only a pending start uses the event, and a missing
    // signal counts as failure.
    if (s == kMlmePending)
        *r = NdisWaitEvent(&a->JoinEvent, kOwnIbssWaitMs) ? a->JoinStatus : NDIS_STATUS_FAILURE;
    else
        // The protocol layer reports a network up at once by its result
        // alone: nothing signals the event then.
        *r = s == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    clear_bits(a, STA_ADHOC_JOINING);
    return true;
}

void finish_connect(MP_PORT* port, NDIS_STATUS r)
{
    STA_ADHOC* a = StaAdhoc(port);
    set_periodic_countdown(port, false);
    lock(a);
    // The last check for a stop shares the lock with the state change, so a request cannot slip in
    // between them and be overwritten by a connected state.
    if (r == NDIS_STATUS_SUCCESS && (a->State & STA_ADHOC_STOP_REQUESTED))
        r = NDIS_STATUS_REQUEST_ABORTED;
    // Assigning the whole word also drops the connect-requested and stop bits. StaAdhocStop polls
    // for the first of these, so this line is what lets it continue.
    a->State = r == NDIS_STATUS_SUCCESS ? STA_ADHOC_CONNECTED : STA_ADHOC_IDLE;
    unlock(a);
    if (r == NDIS_STATUS_SUCCESS)
        wlan_mlme_connection_up(port->Vap);
    else
        wlan_mlme_connection_down(port->Vap);
}

// With AdhocAiacci set on newer systems, peers are reported only while a connection completion is
// owed. The first peer gets through and settles it; later joins and departures are then ignored.
bool peers_silenced(MP_PORT* port)
{
    return ndis640() && StaOf(port)->Config.AdhocAiacci && !StaAdhoc(port)->CompletionPending;
}

// Carries the output position through the node callback: at is the next free entry, left the bytes
// behind it, and result turns to overflow once a node does not fit.
struct EnumCursor {
    MP_PORT* port;
    UCHAR* list;
    UCHAR* at;
    ULONG left;
    NDIS_STATUS result;
};

void enum_node(void* arg, ieee80211_node* ni)
{
    auto* c = static_cast<EnumCursor*>(arg);
    ULONG count, total;
    std::memcpy(&count, c->list + 4, 4);
    std::memcpy(&total, c->list + 8, 4);
    // The total counts each node visited, the count only entries written. With room for two
    // entries and three nodes the list ends with count 2, total 3 and an overflow result, from
    // which a caller can work out the size it needs.
    total++;
    if (c->left < STA_ASSOCIATION_INFO_EX_SIZE) {
        c->result = NDIS_STATUS_BUFFER_OVERFLOW;
        c->left = 0;
    } else {
        std::memset(c->at, 0, STA_ASSOCIATION_INFO_EX_SIZE);
        std::memcpy(c->at, ni->ni_macaddr, 6);
        std::memcpy(c->at + 6, ni->ni_bssid, 6);
        put16(c->at, 12, ni->ni_capinfo);
        put16(c->at, 14, StaOf(c->port)->Config.AssociationValue);
        put32(c->at, 276, kAssociatedAndAuthenticated);
        count++;
        c->at += STA_ASSOCIATION_INFO_EX_SIZE;
        c->left -= STA_ASSOCIATION_INFO_EX_SIZE;
    }
    put32(c->list, 4, count);
    put32(c->list, 8, total);
}

}  // namespace

/* ---- life -------------------------------------------------------------------------------------------- */

NDIS_STATUS StaAdhocInitialize(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // May be called again: an existing record and work item are kept and only the state and event
    // are set up anew. If the work item cannot be allocated, the record stays attached for a later
    // call or for StaAdhocFreeWorkItem.
    auto* a = (STA_ADHOC*)sta->AdhocState;
    if (!a) {
        a = (STA_ADHOC*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(STA_ADHOC), kTagRtlS,
                                                 NormalPoolPriority, kSource, __LINE__, 0);
        if (!a)
            return NDIS_STATUS_RESOURCES;
        std::memset(a, 0, sizeof *a);
        kdl_os_spin_lock_init(&a->Lock);
        sta->AdhocState = a;
    }
    a->State = STA_ADHOC_IDLE;
    if (!a->ConnectWorkItem) {
        a->ConnectWorkItem = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
        if (!a->ConnectWorkItem)
            return NDIS_STATUS_RESOURCES;
    }
    NdisInitializeEvent(&a->JoinEvent);
    return NDIS_STATUS_SUCCESS;
}

// The worker must be done first, since it reaches the record through the port during its whole
// run.
void StaAdhocFreeWorkItem(MP_PORT* port)
{
    STA_ADHOC* a = StaAdhoc(port);
    if (!a)
        return;
    if (a->ConnectWorkItem)
        NdisFreeIoWorkItem(a->ConnectWorkItem);
    a->ConnectWorkItem = nullptr;
    // The port lets go of the record before the memory is freed, so later lookups see null and the
    // other entry points return early.
    StaOf(port)->AdhocState = nullptr;
    kdl_os_mem_free_tracked(a);
}

ULONG StaAdhocState(MP_PORT* port)
{
    STA_ADHOC* a = StaAdhoc(port);
    return a ? read_state(a) : 0;
}

ULONG StaAdhocStateFlags(MP_PORT* port) { return StaAdhocState(port); }

int32_t StaAdhocGetPeerCount(MP_PORT* port)
{
    STA_ADHOC* a = StaAdhoc(port);
    return a ? (int32_t)InterlockedCompareExchange(&a->PeerCount, 0, 0) : 0;
}

BOOLEAN StaAdhocLinkPeer(MP_PORT* port, UCHAR* peer, LONG* rssi)
{
    STA_ADHOC* a = StaAdhoc(port);
    // The comparison is with the whole state word, so a network being stopped or disconnected
    // already counts as having no link. The address handed out is the BSSID, not that of a single
    // peer.
    if (!a || !port->Vap || read_state(a) != STA_ADHOC_CONNECTED || StaAdhocGetPeerCount(port) <= 0)
        return FALSE;
    wlan_vap_get_bssid(port->Vap, peer);
    *rssi = wlan_count_associated(port->Vap);
    return TRUE;
}

/* ---- connect ----------------------------------------------------------------------------------------- */

NDIS_STATUS StaAdhocConnect(MP_PORT* port)
{
    STA_ADHOC* a = StaAdhoc(port);
    if (StaIsScanPending(port))
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    if (!a)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // Test and mark happen under one lock hold, so of two simultaneous callers only one queues the
    // work item. Any state other than plain idle refuses the request.
    lock(a);
    const bool idle = a->State == STA_ADHOC_IDLE;
    if (idle)
        a->State |= STA_ADHOC_CONNECT_REQUESTED;
    unlock(a);
    if (!idle)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    // Success means only that the work is queued; the outcome arrives later through indications.
    NdisQueueIoWorkItem(a->ConnectWorkItem, StaAdhocConnectWorkItem, port);
    return NDIS_STATUS_SUCCESS;
}

// The work item runs at passive level, which the sleeps and event waits of both workers need.
void StaAdhocConnectWorkItem(PVOID port, NDIS_HANDLE)
{
    auto* p = (MP_PORT*)port;
    if (ndis640())
        StaAdhocConnectNdis640(p);
    else
        StaAdhocConnectNdis630(p);
}

void StaAdhocConnectNdis630(MP_PORT* port)
{
    STA_ADHOC* a = StaAdhoc(port);
    InterlockedExchange(&a->PeerCount, 0);
    bool ran_out;
    NDIS_STATUS r = join_loop(port, kRetries630, false, &ran_out);
    bool indicate = true;
    // If no own network may be started, indicate becomes false and this path reports neither a
    // start nor a completion.
    if (r != NDIS_STATUS_SUCCESS && r != NDIS_STATUS_REQUEST_ABORTED)
        indicate = start_own_ibss(port, &r);
    if (indicate) {
        // Both indications come after the outcome is known, back to back, and the start carries a
        // BSSID only if there is a network.
        indicate_connection_start(port, r == NDIS_STATUS_SUCCESS);
        indicate_connection_completion(port, completion_status(r));
    }
    finish_connect(port, r);
}

void StaAdhocConnectNdis640(MP_PORT* port)
{
    STA_ADHOC* a = StaAdhoc(port);
    const bool early = StaOf(port)->Config.AdhocAiacci != 0;
    InterlockedExchange(&a->PeerCount, 0);
    // In this mode the start is announced before any join is tried, and the pending flag records
    // that a completion is owed. Otherwise the same two steps follow the join loop.
    if (early) {
        indicate_connection_start(port, true);
        InterlockedExchange(&a->CompletionPending, 1);
    }
    bool ran_out;
    NDIS_STATUS r = join_loop(port, kRetries640, true, &ran_out);
    if (!early) {
        indicate_connection_start(port, r == NDIS_STATUS_SUCCESS);
        InterlockedExchange(&a->CompletionPending, 1);
    }
    // The broadcast address stands for no particular peer. An abort is left out because it was not
    // a failed search.
    if (!StaOf(port)->Config.IbssJoinOnly && ran_out && r != NDIS_STATUS_SUCCESS && r != NDIS_STATUS_REQUEST_ABORTED)
        StaAdhocIndicateJoinFailure(port, kBroadcast);
    // A successful join is not completed here: the flag stays up until the first peer arrives in
    // StaAdhocPeerJoined. After a timeout the flag is already down, so the complete_pending that
    // follows the own network attempt indicates nothing more.
    if (r == NDIS_STATUS_REQUEST_ABORTED || r == kTimedOut)
        complete_pending(port, completion_status(r));
    if (r != NDIS_STATUS_SUCCESS && r != NDIS_STATUS_REQUEST_ABORTED) {
        start_own_ibss(port, &r);
        // Without an own network the start still gets its (failed) completion.
        complete_pending(port, completion_status(r));
    }
    finish_connect(port, r);
}

void StaAdhocJoinComplete(MP_PORT* port, int32_t status)
{
    STA_ADHOC* a = StaAdhoc(port);
    if (!a)
        return;
    // The status must be stored before the event is set, because the woken worker reads it at
    // once. Status 16 is kept apart as a timeout only above NDIS 6.30, where it ends a pass;
    // elsewhere it counts as not found and the next candidate is tried.
    if (status == 0)
        a->JoinStatus = NDIS_STATUS_SUCCESS;
    else if (ndis640() && status == kMlmeTimedOut)
        a->JoinStatus = kTimedOut;
    else
        a->JoinStatus = kNotFound;
    NdisSetEvent(&a->JoinEvent);
}

void StaAdhocIndicateJoinFailure(MP_PORT* port, const UCHAR* mac)
{
    // A completion needs a matching start before it, so the pair is indicated together.
    indicate_association_start(port, mac);
    UCHAR b[STA_ASSOC_COMPLETION_SIZE_2] = {};
    completion_header(b);
    std::memcpy(b + 4, mac, 6);
    put32(b, 12, STA_ASSOC_FAILURE);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b, sizeof b);
}

/* ---- peers ------------------------------------------------------------------------------------------- */

void StaAdhocPeerJoined(MP_PORT* port, const UCHAR* peer, PVOID frame, USHORT status)
{
    STA_ADHOC* a = StaAdhoc(port);
    // Peers that appear before finish_connect has published the connected state are not reported
    // or counted.
    if (!a || a->State != STA_ADHOC_CONNECTED || peers_silenced(port))
        return;
    auto* f = (wbuf*)frame;
    const ULONG length = f ? wbuf_get_pktlen(f) : 0;
    // A frame shorter than its header has no body to report.
    const ULONG beacon = length >= STA_MGMT_HEADER_SIZE ? length - STA_MGMT_HEADER_SIZE : 0;
    // The fixed part takes 96 bytes, then comes the frame body, then a four-byte PHY id. A body of
    // 76 bytes gives 176 in all, with the PHY id at offset 172.
    const ULONG size = kBeaconOffset + beacon + 4;
    auto* b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagRtlS, NormalPoolPriority, kSource,
                                               __LINE__, 0);
    if (!b)
        return;
    std::memset(b, 0, size);
    indicate_association_start(port, peer);
    completion_header(b);
    std::memcpy(b + 4, peer, 6);
    // A peer the protocol layer refused is reported as refused in both layouts.
    put32(b, 12, status);
    // Variable data is described by offset and length pairs: the body here, the PHY id at 64 and
    // 68. The offsets count from the start of the buffer.
    put32(b, 36, kBeaconOffset);
    put32(b, 40, beacon);
    put32(b, 52, StaGetAuthAlgorithm(port));
    put32(b, 56, StaGetUnicastCipher(port));
    put32(b, 60, StaGetMulticastCipher(port));
    put32(b, 64, kBeaconOffset + beacon);
    put32(b, 68, 4);
    put32(b, 76, kDsInfoUnavailable);
    if (beacon)
        std::memcpy(b + kBeaconOffset, wbuf_get_data_ptr(f) + STA_MGMT_HEADER_SIZE, beacon);
    put32(b, kBeaconOffset + beacon, MpGetPhyIdForMode(port->Adapter, (ULONG)wlan_vap_bsschan_phymode(port->Vap)));
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b, size);
    // The first peer's completion settles the connection start that the worker left open, passing
    // on this peer's status. It follows the association completion, so the peer is known by then.
    if (ndis640())
        complete_pending(port, status);
    kdl_os_mem_free_tracked(b);
    // A refused peer is reported but does not count and does not change the link state.
    if (status != 0)
        return;
    InterlockedIncrement(&a->PeerCount);
    StaUpdateLinkQuality(port, TRUE);
    uint32_t first = 0, second = 0;
    wlan_get_linkrate(port->Vap, &first, &second);
    MpIndicateLinkState(port, first, second);
}

void StaAdhocPeerLeft(MP_PORT* port, const UCHAR* peer, ULONG reason)
{
    STA_ADHOC* a = StaAdhoc(port);
    if (!a || a->State != STA_ADHOC_CONNECTED || peers_silenced(port))
        return;
    indicate_disassociation(port, peer, reason);
    InterlockedDecrement(&a->PeerCount);
}

void StaAdhocPeerDeauthenticated(MP_PORT* port, const UCHAR* peer, USHORT)
{
    STA_ADHOC* a = StaAdhoc(port);
    // The reason passed in is dropped and a fixed one reported. StaAdhocPeerLeft repeats the state
    // check and applies the silencing rule.
    if (a && a->State == STA_ADHOC_CONNECTED)
        StaAdhocPeerLeft(port, peer, STA_ASSOC_PEER_DISASSOCIATED + 8);
}

void StaAdhocMergeStart(MP_PORT* port, const UCHAR* bssid)
{
    UCHAR b[STA_ROAMING_START_SIZE] = {};
    header(b, 1, STA_ROAMING_START_SIZE);
    std::memcpy(b + 4, bssid, 6);
    put_ssid(port, b + 12);
    // The reason follows the SSID record: 12 + 4 length bytes + 32 SSID bytes = 48.
    put32(b, 48, STA_ADHOC_ROAMING_REASON_MERGE);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ROAMING_START, nullptr, b, sizeof b);
}

void StaAdhocMergeComplete(MP_PORT* port, const UCHAR*)
{
    // Everything behind the header stays zero, and the BSSID parameter is not used.
    UCHAR b[STA_ROAMING_COMPLETION_SIZE] = {};
    header(b, 1, STA_ROAMING_COMPLETION_SIZE);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ROAMING_COMPLETION, nullptr, b, sizeof b);
}

NDIS_STATUS StaAdhocEnumAssociationInfo(MP_PORT* port, void* list, ULONG length)
{
    // The head must fit before anything is written. Both counters then start at zero because
    // enum_node adds to what it finds in the list; the first four bytes are not touched here.
    if (length < kAssocInfoListHead)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    put32((UCHAR*)list, 4, 0);
    put32((UCHAR*)list, 8, 0);
    EnumCursor c{port, (UCHAR*)list, (UCHAR*)list + kAssocInfoListHead, length - kAssocInfoListHead,
                 NDIS_STATUS_SUCCESS};
    ieee80211_vap_for_each_node(port->Vap, enum_node, &c);
    return c.result;
}

/* ---- disconnect, stop, resume -------------------------------------------------------------------------- */

namespace {

NDIS_STATUS disconnect(MP_PORT* port, bool indicate)
{
    STA_ADHOC* a = StaAdhoc(port);
    lock(a);
    const bool connected = a->State == STA_ADHOC_CONNECTED;
    // The bit replaces the lock during the slow calls below: a second disconnect fails the test
    // above, peer events are ignored, and StaAdhocStop waits.
    if (connected)
        a->State |= STA_ADHOC_DISCONNECTING;
    unlock(a);
    if (!connected)
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    wlan_mlme_connection_down(port->Vap);
    const NDIS_STATUS result = PortStopBss(port, kStopFlagsDisconnect, TRUE);
    if (indicate)
        indicate_disassociation(port, kBroadcast, STA_ASSOC_DISASSOCIATED_BY_OS);
    lock(a);
    // The state returns to idle even if stopping the network failed; the error goes only to the
    // caller. This also clears the disconnecting bit that StaAdhocStop waits on.
    a->State = STA_ADHOC_IDLE;
    unlock(a);
    InterlockedExchange(&a->PeerCount, 0);
    return result;
}

}  // namespace

NDIS_STATUS StaAdhocDisconnectNdis630(MP_PORT* port) { return disconnect(port, true); }

NDIS_STATUS StaAdhocDisconnectNdis640(MP_PORT* port)
{
    // With AdhocAiacci set, the broadcast disassociation is sent only while a completion is still
    // owed, the same rule that peers_silenced applies to single peers.
    return disconnect(port, !StaOf(port)->Config.AdhocAiacci || StaAdhoc(port)->CompletionPending);
}

void StaAdhocDisconnect(MP_PORT* port)
{
    if (!StaAdhoc(port))
        return;
    if (ndis640())
        StaAdhocDisconnectNdis640(port);
    else
        StaAdhocDisconnectNdis630(port);
}

void StaAdhocStop(MP_PORT* port)
{
    STA_ADHOC* a = StaAdhoc(port);
    if (!a)
        return;
    lock(a);
    // The worker sees this bit before each join and after each pass, and finish_connect checks it
    // a last time.
    a->State |= STA_ADHOC_STOP_REQUESTED;
    while (a->State & (STA_ADHOC_CONNECT_REQUESTED | STA_ADHOC_DISCONNECTING)) {
        // The lock is dropped for the sleep because the worker needs it to clear the bits awaited
        // here, and a thread must not sleep while holding a spin lock. Callers must be at passive
        // level and may wait in steps of a second.
        unlock(a);
        NdisMSleep(kStopPollUs);
        lock(a);
    }
    unlock(a);
    if (port->Vap) {
        wlan_mlme_connection_down(port->Vap);
        PortStopBss(port, kStopFlagsStop, TRUE);
    }
    lock(a);
    // Plain idle also removes the stop bit; with it left set, StaAdhocConnect would refuse later
    // requests.
    a->State = STA_ADHOC_IDLE;
    unlock(a);
}

void StaAdhocResume(MP_PORT* port)
{
    // An exact match is required, so a network that is being stopped or disconnected is not
    // resumed.
    if (StaAdhocState(port) == STA_ADHOC_CONNECTED)
        wlan_mlme_resume_bss(port->Vap);
}
