// The station's connection indications: each builder fills its Native
// 802.11 record and hands it to the station indication routine; the
// association-start and connection-start flags keep starts and completions
// paired.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_ft.h"
#include "ndis/extsta/sta_record.h"
#include "ndis/mp_adapter.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr ULONG kTagRtlS = KEL_POOL_TAG("RtlS");
constexpr const char* kSource = "..\\Sta_Connect.c";
constexpr ULONG kNdis630 = 0x6001E;
constexpr ULONG kRefusedTemporarily = 30;   // 802.11 status: try again after the comeback time

// The caller passes its own __LINE__, so the allocation record points at the call site and not at
// this helper. The memory is not cleared here; each user zeroes it before filling it.
void* alloc(MP_PORT* port, ULONG size, int line)
{
    return kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagRtlS, NormalPoolPriority, kSource, line, 0);
}

using sta_record::header;
using sta_record::put16;
using sta_record::put32;

void lock(MP_PORT* port) { kdl_os_spin_lock(&StaOf(port)->Conn.ConnLock); }
void unlock(MP_PORT* port) { os_spin_unlock(&StaOf(port)->Conn.ConnLock); }

// The body of a saved frame behind its management header; a frame shorter
// than the header counts as not saved (its body length would wrap).
ULONG body_length(const UCHAR* frame, USHORT length)
{
    // A frame of exactly the header's length also gives 0, and the completion then leaves that
    // body's offset and length at zero.
    return frame && length >= STA_MGMT_HEADER_SIZE ? (ULONG)length - STA_MGMT_HEADER_SIZE : 0;
}

}  // namespace

/* ---- the connection context's life ------------------------------------------------------------------- */

NDIS_STATUS StaInitConnectContext(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    // A repeated call keeps the existing context and everything in it.
    if (sta->ConnectContext)
        return NDIS_STATUS_SUCCESS;
    auto* c = (STA_CONNECT_CONTEXT*)alloc(port, sizeof(STA_CONNECT_CONTEXT), __LINE__);
    if (!c)
        return NDIS_STATUS_RESOURCES;
    std::memset(c, 0, sizeof *c);
    // Reserved up front so that a completion can still be indicated when its own allocation fails.
    // It has the larger revision's size because the fallback clears that many bytes whichever
    // revision is sent.
    c->CompletionBuffer = (UCHAR*)alloc(port, STA_ASSOC_COMPLETION_SIZE_2, __LINE__);
    if (!c->CompletionBuffer) {
        kdl_os_mem_free_tracked(c);
        return NDIS_STATUS_RESOURCES;
    }
    // The context is not attached to the port yet, so StaFreeConnectContext could not find it; a
    // failure here has to undo both allocations by hand.
    if (ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle; ic && ic->ic_mobility_domain &&
                                                                    StaInitFt(port) != NDIS_STATUS_SUCCESS) {
        kdl_os_mem_free_tracked(c->CompletionBuffer);
        kdl_os_mem_free_tracked(c);
        return NDIS_STATUS_RESOURCES;
    }
    c->RoamState = 1;
    NdisInitializeEvent(&c->LeaveSent);
    sta->Conn.AssocState = 0;
    sta->Conn.ConnState = 0;
    // Attached last, so no failure path above leaves a half-built context on the port.
    sta->ConnectContext = c;
    return NDIS_STATUS_SUCCESS;
}

void StaFreeConnectContext(MP_PORT* port)
{
    STA_PORT* sta = StaOf(port);
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    if (!c)
        return;
    // Both helpers run while the context is still attached, since StaFreeSavedAssocFrames looks it
    // up through the port without a null check. StaFreeFt needs PASSIVE level, and so does this
    // routine.
    StaFreeSavedAssocFrames(port);
    StaFreeFt(port);
    if (c->CompletionBuffer)
        kdl_os_mem_free_tracked(c->CompletionBuffer);
    sta->ConnectContext = nullptr;
    kdl_os_mem_free_tracked(c);
}

// Takes no lock itself: the association completion calls it with ConnLock already held. The port
// must have a context.
void StaFreeSavedAssocFrames(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    if (c->SavedAssocReq)
        kdl_os_mem_free_tracked(c->SavedAssocReq);
    if (c->SavedAssocResp)
        kdl_os_mem_free_tracked(c->SavedAssocResp);
    c->SavedAssocReq = c->SavedAssocResp = nullptr;
    // The lengths go to zero with the pointers, so a second call frees nothing and the next
    // completion sees no bodies.
    c->SavedAssocReqLength = c->SavedAssocRespLength = 0;
}

/* ---- association -------------------------------------------------------------------------------------- */

NDIS_STATUS StaIndicateAssociationStart(MP_PORT* port, ieee80211_scan_entry* entry)
{
    STA_PORT* sta = StaOf(port);
    const ULONG ihv = StaCcxIhvDataSize(port, entry);
    const ULONG size = STA_ASSOCIATION_START_SIZE + ihv;
    auto* b = (UCHAR*)alloc(port, size, __LINE__);
    // Leaving before the flag is set means the matching completion will not be indicated either.
    if (!b)
        return NDIS_STATUS_RESOURCES;
    std::memset(b, 0, size);
    header(b, 1, (USHORT)STA_ASSOCIATION_START_SIZE);
    std::memcpy(b + 4, wlan_scan_entry_macaddr(entry), 6);
    put32(b, 12, sta->Config.DesiredSsidLength);
    std::memcpy(b + 16, sta->Config.DesiredSsid, sizeof sta->Config.DesiredSsid);
    // The vendor data sits directly behind the fixed record, so its offset is the fixed size. If
    // the fill reports false, offset and length stay zero although the zeroed tail is still part
    // of the indicated size.
    if (ihv && StaCcxFillIhvData(port, entry, b + STA_ASSOCIATION_START_SIZE, ihv)) {
        put32(b, 48, STA_ASSOCIATION_START_SIZE);
        put32(b, 52, ihv);
    }
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_START, nullptr, b, size);
    // Set only after the start has gone up; StaIndicateAssociationCompletion sends its record only
    // when it finds this flag.
    lock(port);
    StaConnectContext(port)->AssocStartIndicated = 1;
    unlock(port);
    kdl_os_mem_free_tracked(b);
    return NDIS_STATUS_SUCCESS;
}

// Builds one record holding the PHY list, the beacon and the saved request and response bodies,
// and sends it only if a start was indicated. When memory is short it still sends a reduced record
// from CompletionBuffer, but returns NDIS_STATUS_RESOURCES.
NDIS_STATUS StaIndicateAssociationCompletion(MP_PORT* port, ieee80211_scan_entry* entry, ULONG status)
{
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    // The version carries the major number in the high word and the minor in the low one: 0x6001E
    // is 6 and 0x1E, that is 6.30. From there on the record gains the fields at 88 and 92.
    const bool revision2 = NdisGetVersion() >= kNdis630;
    const ULONG fixed = revision2 ? STA_ASSOC_COMPLETION_SIZE_2 : STA_ASSOC_COMPLETION_SIZE_1;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;

    // ConnLock is taken before the entry lock and released after it. Both stay held from measuring
    // to copying, so the beacon and the saved frames cannot outgrow the buffer sized from them.
    lock(port);
    wlan_scan_entry_lock(entry);
    const ULONG beacon = wlan_scan_entry_beacon_buf_len(entry);
    const ULONG request = body_length(c->SavedAssocReq, c->SavedAssocReqLength);
    const ULONG response = body_length(c->SavedAssocResp, c->SavedAssocRespLength);
    // The PHY list (4 bytes) follows the fixed part; 100 covers both revisions' 96 + 4.
    ULONG length = beacon + 100 + request + response;
    auto* b = (UCHAR*)alloc(port, length, __LINE__);
    const bool full = b != nullptr;
    if (!full) {
        b = c->CompletionBuffer;
        // The clearing below uses this length, so it must match the reserved buffer and not the
        // larger size computed above.
        length = STA_ASSOC_COMPLETION_SIZE_2;
        result = NDIS_STATUS_RESOURCES;
    }
    std::memset(b, 0, length);
    header(b, revision2 ? 2 : 1, (USHORT)fixed);
    std::memcpy(b + 4, wlan_scan_entry_macaddr(entry), 6);
    put32(b, 12, status);
    put32(b, 36, fixed + 4);
    put32(b, 40, beacon);
    put32(b, 64, fixed);
    put32(b, 68, 4);
    // A failed association leaves these fields zero.
    if (status == STA_ASSOC_SUCCESS) {
        b[16] = b[17] = c->Reassociate ? 1 : 0;
        put32(b, 52, StaGetAuthAlgorithm(port));
        put32(b, 56, StaGetUnicastCipher(port));
        put32(b, 60, StaGetMulticastCipher(port));
        ieee80211_node* bss = port->Vap ? port->Vap->iv_bss : nullptr;
        b[74] = bss && (bss->ni_flags & IEEE80211_NODE_QOS) ? 1 : 0;
        put32(b, 76, 2);
    }
    if (revision2) {
        put32(b, 88, StaGetMgmtCipher(port));
        // An access point's refusal is reported as a base value plus its 802.11 status, so only
        // base + 30 carries a comeback time.
        put32(b, 92, status == STA_ASSOC_RESPONSE_STATUS + kRefusedTemporarily ? StaGetAssocComebackTime(port) : 0);
    }
    if (full) {
        // Example for revision 2 with a 200-byte beacon and bodies of 60 and 80: the PHY list is
        // at 96, the beacon at 100, the request at 300, the response at 360, and the length ends
        // at 440.
        ULONG at = fixed;
        put32(b, at, MpGetPhyIdForMode(port->Adapter, (ULONG)wlan_vap_bsschan_phymode(port->Vap)));
        at += 4;
        uint32_t copied = beacon;
        if (beacon && wlan_scan_entry_copy_beacon_buf(entry, b + at, &copied) == 0)
            at += copied;
        if (request) {
            put32(b, 20, at);
            put32(b, 24, request);
            std::memcpy(b + at, c->SavedAssocReq + STA_MGMT_HEADER_SIZE, request);
            at += request;
        }
        if (response) {
            put32(b, 28, at);
            put32(b, 32, response);
            std::memcpy(b + at, c->SavedAssocResp + STA_MGMT_HEADER_SIZE, response);
            at += response;
        }
        length = at;
    } else {
        // The reduced record: the fixed part without offsets.
        put32(b, 36, 0);
        // The offsets were written before the two cases parted; with nothing behind the fixed part
        // they would point past the end of the record.
        put32(b, 40, 0);
        put32(b, 64, 0);
        put32(b, 68, 0);
        length = fixed;
    }
    // Dropped even if nothing is indicated below, so that an old attempt's frames never appear in
    // a later completion.
    StaFreeSavedAssocFrames(port);
    wlan_scan_entry_unlock(entry);
    unlock(port);

    lock(port);
    // Reading and clearing under one hold of the lock lets only one of two racing completions
    // send.
    const bool started = c->AssocStartIndicated != 0;
    c->AssocStartIndicated = 0;
    unlock(port);
    if (started)
        StaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, b, length);
    // The fallback buffer belongs to the context and must survive for the next shortage.
    if (full)
        kdl_os_mem_free_tracked(b);
    return result;
}

/* ---- connection ------------------------------------------------------------------------------------------ */

NDIS_STATUS StaIndicateConnectionStart(MP_PORT* port)
{
    if (!port)
        return NDIS_STATUS_INVALID_PARAMETER;
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    lock(port);
    // Test and set in one hold of the lock: a second start before the completion sends nothing.
    const bool already = c->ConnStartIndicated != 0;
    c->ConnStartIndicated = 1;
    unlock(port);
    if (!already) {
        UCHAR b[STA_CONNECTION_START_SIZE] = {};
        header(b, 1, STA_CONNECTION_START_SIZE);
        put32(b, 4, StaOf(port)->Config.DesiredBssType);
        StaIndicateStatus(port, NDIS_STATUS_DOT11_CONNECTION_START, nullptr, b, sizeof b);
    }
    // Done for a repeated start too. It replaces a phase of 3, which would make the next
    // completion return without indicating.
    InterlockedExchange(&port->Adapter->ConnectionPhase, 1);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaIndicateConnectionCompletion(MP_PORT* port, ULONG status)
{
    if (!port)
        return NDIS_STATUS_INVALID_PARAMETER;
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    StaNloOnConnectionCompletion(port);
    lock(port);
    const bool started = c->ConnStartIndicated != 0;
    c->ConnStartIndicated = 0;
    unlock(port);
    // The exchange returns the previous phase. A 3 becomes 0 and the completion is not sent, with
    // the start flag already cleared; any other phase is left as it is.
    if (InterlockedCompareExchange(&port->Adapter->ConnectionPhase, 0, 3) == 3)
        return NDIS_STATUS_SUCCESS;
    if (started) {
        UCHAR b[STA_CONNECTION_COMPLETION_SIZE] = {};
        header(b, 1, STA_CONNECTION_COMPLETION_SIZE);
        put32(b, 4, status);
        StaIndicateStatus(port, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, nullptr, b, sizeof b);
    }
    return NDIS_STATUS_SUCCESS;
}

void StaIndicateConnectionAbort(MP_PORT* port, ULONG status)
{
    STA_PORT* sta = StaOf(port);
    sta->Conn.AssocState = 0;
    sta->Conn.ConnState = 0;
    // If no start is outstanding this sends one, because the completion is dropped without it; if
    // one is outstanding, only the completion goes up.
    StaIndicateConnectionStart(port);
    StaIndicateConnectionCompletion(port, status);
}

ULONG StaLastConnectionType(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    return c ? c->LastConnectionType : 0;
}

ULONGLONG StaRoamStartTime(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    return c ? c->RoamStartTime : 0;
}

BOOLEAN StaConnectionStartIndicated(MP_PORT* port)
{
    STA_CONNECT_CONTEXT* c = StaConnectContext(port);
    return c && c->ConnStartIndicated ? TRUE : FALSE;
}

/* ---- roaming and disassociation ------------------------------------------------------------------------- */

NDIS_STATUS StaIndicateRoamingStart(MP_PORT* port, ULONG reason)
{
    // The record lives on the stack, so this cannot fail for lack of memory. No flag pairs roaming
    // starts with completions: each call indicates.
    UCHAR b[STA_ROAMING_START_SIZE] = {};
    header(b, 1, STA_ROAMING_START_SIZE);
    put32(b, 48, reason);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ROAMING_START, nullptr, b, sizeof b);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaIndicateRoamingCompletion(MP_PORT* port, ULONG status)
{
    UCHAR b[STA_ROAMING_COMPLETION_SIZE] = {};
    header(b, 1, STA_ROAMING_COMPLETION_SIZE);
    put32(b, 4, status);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ROAMING_COMPLETION, nullptr, b, sizeof b);
    return NDIS_STATUS_SUCCESS;
}

void StaIndicateDisassociation(MP_PORT* port, const UCHAR* peer, ULONG status)
{
    UCHAR b[STA_DISASSOCIATION_SIZE] = {};
    header(b, 1, STA_DISASSOCIATION_SIZE);
    std::memcpy(b + 4, peer, 6);
    put32(b, 12, status);
    ieee80211_vap* vap = port->Vap;
    ieee80211_radio* ic = (ieee80211_radio*)port->DeviceHandle;
    // Brings the hardware's management frame protection back to the vap's configured value,
    // written only when the two differ and the radio provides both callbacks.
    if (vap && ic && ic->ic_get_hwmfpsupport && ic->ic_set_hwmfpsupport) {
        const int configured = (int)wlan_vap_get_hwmfp_config(vap);
        if (ic->ic_get_hwmfpsupport(ic) != configured)
            ic->ic_set_hwmfpsupport(ic, configured);
    }
    if (StaOf(port)->CcxState)
        StaCcxFreeAssociationElements(port);
    if (ic && ic->ic_mobility_domain && ic->ic_ft_auth)
        ic->ic_ft_auth = 0;
    // Sent after the cleanup above, so whatever the system starts in response finds the
    // association's leftovers already gone.
    StaIndicateStatus(port, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, b, sizeof b);
}
