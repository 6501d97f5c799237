// The AP role on a station port: its record, the OID pre-filter with the
// simulated connection and disconnect, the companion's frame send, the
// relay of the port's indications, the receive and send hooks, and the
// internal requests it queues on the port.
#include "ndis/extap/vista_ap.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extap/ap_main.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_status.h"
#include "ndis/p2p/p2p_nic_cmd.h"
#include "ndis/p2p/p2p_private_tags.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// Lets one access-point port answer station OIDs as if it held a connection, while a companion
// runs the real access point through the same port. VistaApOidFilter hands each request to query,
// set or method; NDIS_STATUS_INVALID_OID from them means the request is not handled here, and
// other results are its answer. Indications and received EAPOL frames go out through VistaApRelay.
// The hooks share the VISTA_AP record, so VistaApAllocate must have run before they do anything.
// Disconnecting queues a reset and then a mode change on the port's request list.
constexpr ULONG kTagVistaAp = KEL_POOL_TAG("VtAp");
constexpr ULONG kNdis620 = 0x60014;
constexpr ULONG kRelayOverhead = P2P_RELAY_HEAD + 4;
constexpr ULONG kResetRequestSize = 12;            // DOT11_RESET_REQUEST
constexpr ULONG kResetConfirmSize = 8;             // DOT11_STATUS_INDICATION
constexpr ULONG kResetMacAndPhy = 3;
constexpr ULONG kDisassociatedByOs = 7;

// The port type is tested first because the record hangs off the access-point part of the port,
// which other port types do not have. The result may be null, and callers must allow for that.
VISTA_AP* record_of(MP_PORT* port)
{
    return port->PortType == MP_PORT_TYPE_AP ? (VISTA_AP*)ApOf(port)->VistaApRecord : nullptr;
}
bool active(VISTA_AP* v) { return v && v->Link.Active; }
// Exchanging 0 for 0 leaves the value as it is, so this is an atomic read of a flag that other
// paths write with interlocked calls.
bool connected(VISTA_AP* v) { return InterlockedCompareExchange(&v->Link.Connected, 0, 0) != 0; }

// Hands one indication (or frame) to the companion: in the record's buffer
// when it fits, else in an allocation; none is dropped silently but one
// that finds no memory.
NDIS_STATUS VistaApRelay(MP_PORT* port, VISTA_AP* v, ULONG code, PVOID request_id, const void* data, ULONG length)
{
    // The checked addition keeps a length close to the ULONG limit from wrapping to a small size,
    // which would make the copy below overrun its buffer.
    ULONG size = 0;
    if (MpSafeAddU32(length, kRelayOverhead, &size) != NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_LENGTH;
    UCHAR* b = v->RelayBuffer;
    // The size is tested first, so a relay that is too large does not claim the record's buffer.
    // With 256 bytes of room, a total of 257 goes straight to an allocation, while a total of 256
    // tries to move RelayBusy from 0 to 1 and allocates only if another relay holds it.
    if (size > sizeof v->RelayBuffer || InterlockedCompareExchange(&v->RelayBusy, 1, 0) != 0) {
        b = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, kTagVistaAp, NormalPoolPriority,
                                             __FILE__, __LINE__, 0);
        if (!b)
            return NDIS_STATUS_RESOURCES;
    }
    P2pBuildRelayPayload(b, VISTA_AP_RELAY_SIGNATURE, code, data, length);
    P2pIndicateRelayPayload(port, request_id, b, size);
    // The pointer tells which kind of buffer was used. Clearing RelayBusy for an allocated one
    // would release a buffer that another relay may still be filling.
    if (b != v->RelayBuffer)
        kdl_os_mem_free_tracked(b);
    else
        InterlockedExchange(&v->RelayBusy, 0);
    return NDIS_STATUS_SUCCESS;
}

/* ---- internal requests ------------------------------------------------------------------------- */

// A record with the payload behind it, appended to the port's queue.
NDIS_STATUS queue_request(MP_PORT* port, ULONG type, ULONG oid, const void* payload, ULONG in, ULONG out)
{
    // A method request reads its input from and writes its output to the same buffer, so the
    // larger length counts: the reset has 12 bytes in and 8 out, and gets 12.
    const ULONG room = in > out ? in : out;
    const ULONG size = (ULONG)sizeof(MP_INTERNAL_OID_REQUEST) + room;
    auto* r = (MP_INTERNAL_OID_REQUEST*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, size,
                                                                 MP_INTERNAL_REQUEST_TAG, NormalPoolPriority,
                                                                 __FILE__, __LINE__, 0);
    if (!r)
        return NDIS_STATUS_RESOURCES;
    // Zeroing also ends the list at this record, since Next is not set anywhere below.
    std::memset(r, 0, size);
    // The payload shares the record's allocation, so one free releases both. A request with no
    // payload gets a null buffer rather than a pointer past the end.
    UCHAR* buffer = room ? (UCHAR*)(r + 1) : nullptr;
    if (in)
        std::memcpy(buffer, payload, in);
    r->Request.RequestType = type;
    r->Request.PortNumber = port->PortNumber;
    // Method and set requests use different members of the DATA union, so the fields must be
    // filled through the one that matches the type.
    if (type == NdisRequestMethod) {
        r->Request.DATA.METHOD_INFORMATION.Oid = oid;
        r->Request.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
        r->Request.DATA.METHOD_INFORMATION.InputBufferLength = in;
        r->Request.DATA.METHOD_INFORMATION.OutputBufferLength = out;
    } else {
        r->Request.DATA.SET_INFORMATION.Oid = oid;
        r->Request.DATA.SET_INFORMATION.InformationBuffer = buffer;
        r->Request.DATA.SET_INFORMATION.InformationBufferLength = in;
    }
    r->Tag[0] = r->Tag[1] = MP_INTERNAL_REQUEST_TAG;
    r->Served = port->CurrentOidRequest;
    r->Port = port;
    // Appending at the tail keeps requests in the order they were queued, which disconnect relies
    // on. The walk takes no lock, so callers must already be serialized with other users of the
    // list.
    MP_INTERNAL_OID_REQUEST** link = &port->QueuedRequests;
    while (*link)
        link = &(*link)->Next;
    *link = r;
    return NDIS_STATUS_SUCCESS;
}

/* ---- the OID pre-filter ------------------------------------------------------------------------- */

using Counters = P2P_ROLE_COUNTERS;

// The station configuration the operating system keeps setting: taken from
// it and left alone; the companion's own go to the access point.
bool is_station_setting(ULONG oid)
{
    static const ULONG kSettings[] = {
        OID_GEN_CURRENT_PACKET_FILTER, OID_802_3_MULTICAST_LIST, OID_DOT11_POWER_MGMT_REQUEST,
        OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, OID_DOT11_DESIRED_BSS_TYPE, OID_DOT11_EXCLUDE_UNENCRYPTED,
        OID_DOT11_PRIVACY_EXEMPTION_LIST, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
        OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
        OID_DOT11_CIPHER_DEFAULT_KEY_ID, OID_DOT11_CIPHER_DEFAULT_KEY, OID_DOT11_CURRENT_PHY_ID,
        OID_DOT11_MEDIA_STREAMING_ENABLED,
    };
    for (ULONG o : kSettings)
        if (o == oid)
            return true;
    return false;
}

// Shared by query and method, because the BSS list can be asked for either way. Only requests from
// outside get the empty list; inner ones are passed on.
NDIS_STATUS bss_list(BOOLEAN inner, PVOID buffer, ULONG length, const Counters& c)
{
    if (inner)
        return NDIS_STATUS_INVALID_OID;
    return P2pPresentedEmptyBssList(buffer, length, c.written, c.needed);
}

NDIS_STATUS disconnect(MP_PORT* port, VISTA_AP* v)
{
    // Connected drops first, so VistaApIsActive reports false from here on. StartedInternally must
    // be cleared before the reset is queued, or method would answer that reset with success and
    // the access point would keep running.
    InterlockedExchange(&v->Link.Connected, 0);
    v->StartedInternally = 0;
    NDIS_STATUS s = VistaApQueueResetRequest(port);
    // The mode change is queued only behind a queued reset, so a failed first allocation does not
    // leave a lone mode change on the list.
    if (s == NDIS_STATUS_SUCCESS)
        s = VistaApQueueOpModeRequest(port);
    UCHAR b[STA_DISASSOCIATION_SIZE] = {};
    Dot11PutHeader(b, 1, STA_DISASSOCIATION_SIZE);
    std::memcpy(b + 4, v->Link.PresentedBssid, 6);
    Dot11PutU32(b, 12, kDisassociatedByOs);
    // The disassociation is indicated even if queuing failed; the failure is returned as the
    // request's answer. The raw path keeps it from being relayed to the companion like one of the
    // port's own indications.
    VistaApIndicateRaw(port, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, b, sizeof b);
    return s;
}

// The companion's frame record, sent as the port's own frame.
NDIS_STATUS send_frame(MP_PORT* port, VISTA_AP* v, PVOID buffer, ULONG length, const Counters& c)
{
    // Failure here is an answer, unlike NDIS_STATUS_INVALID_OID, so the private OID is not passed
    // on to a handler that does not know it.
    if (!active(v) || !v->ApStarted)
        return NDIS_STATUS_FAILURE;
    return P2pSendDataFrame(port, (const UCHAR*)buffer, length, c.read);
}

NDIS_STATUS query(MP_PORT*, PVOID record, BOOLEAN inner, ULONG oid, PVOID buffer, ULONG length, const Counters& c)
{
    auto* v = (VISTA_AP*)record;
    switch (oid) {
    case OID_DOT11_ENUM_BSS_LIST:
        return bss_list(inner, buffer, length, c);
    case OID_DOT11_DESIRED_BSS_TYPE:
        return P2pPresentedBssType(buffer, length, c.written, c.needed);
    case OID_DOT11_ENUM_ASSOCIATION_INFO:
        if (!active(v))
            return NDIS_STATUS_INVALID_OID;
        return P2pPresentedAssociationInfo(&v->Link, buffer, length, c.written, c.needed);
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

NDIS_STATUS set(MP_PORT* port, PVOID record, PNDIS_OID_REQUEST request, BOOLEAN inner, ULONG oid, PVOID buffer,
                ULONG length, const Counters& c)
{
    auto* v = (VISTA_AP*)record;
    // Settings from the operating system are acknowledged without being applied, while the same
    // OIDs sent as inner requests fall through to the access point. This comes before the switch,
    // so it needs neither an active link nor a started access point.
    if (is_station_setting(oid))
        return inner ? NDIS_STATUS_INVALID_OID : NDIS_STATUS_SUCCESS;
    switch (oid) {
    case OID_DOT11_SCAN_REQUEST:
        if (!v->ApStarted)
            return NDIS_STATUS_INVALID_OID;
        return P2pPresentedScan(port, request, buffer, length, c.read, c.needed, TRUE);
    case OID_DOT11_DESIRED_SSID_LIST:
        if (!v->ApStarted)
            return NDIS_STATUS_INVALID_OID;
        return P2pPresentedSsidList(&v->Link, buffer, length, c.read, c.needed);
    case OID_DOT11_CONNECT_REQUEST:
        if (!active(v))
            return NDIS_STATUS_INVALID_OID;
        return P2pPresentedConnect(port, &v->Link, VISTA_AP_LINK_SPEED);
    case OID_DOT11_DISCONNECT_REQUEST:
        return disconnect(port, v);
    case OID_DOT11_START_AP_REQUEST:
        // Marked, then left to the access point's own start.
        v->ApStarted = 1;
        // From here until the simulated disconnect, method answers resets with success and does
        // nothing else.
        v->StartedInternally = 1;
        return NDIS_STATUS_INVALID_OID;
    case OID_KEL_VISTA_AP_SEND_FRAME:
        return send_frame(port, v, buffer, length, c);
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

NDIS_STATUS method(MP_PORT*, PVOID record, BOOLEAN inner, ULONG oid, PVOID buffer, ULONG output, const Counters& c)
{
    auto* v = (VISTA_AP*)record;
    switch (oid) {
    case OID_DOT11_RESET_REQUEST:
        // The operating system's resets leave an access point the companion started running.
        if (v->StartedInternally)
            return NDIS_STATUS_SUCCESS;
        // Reached only when no companion start is in force. The flag falls before the reset goes
        // on, so scans, SSID lists and frame sends are no longer served by the role.
        v->ApStarted = 0;
        return NDIS_STATUS_INVALID_OID;
    case OID_DOT11_ENUM_BSS_LIST:
        return bss_list(inner, buffer, output, c);
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

const P2P_ROLE_OID_OPS kVistaApOidOps = {
    .query = query,
    .set = set,
    .method = method,
};

}  // namespace

/* ---- the record ------------------------------------------------------------------------------------- */

NDIS_STATUS VistaApAllocate(MP_PORT* port)
{
    // The version holds the major number in the high word and the minor in the low one: 0x60014 is
    // 6.20, as 0x14 is 20. Older systems do not need the feature flag.
    if (NdisGetVersion() >= kNdis620 && !port->Adapter->FeatureF5)
        return NDIS_STATUS_RESOURCES;
    AP_PORT* ap = ApOf(port);
    // A second call keeps the existing record and its link state.
    if (ap->VistaApRecord)
        return NDIS_STATUS_SUCCESS;
    auto* v = (VISTA_AP*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(VISTA_AP), kTagVistaAp,
                                                  NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!v)
        return NDIS_STATUS_RESOURCES;
    std::memset(v, 0, sizeof *v);
    // Before the vap exists, the address the port was created with stands in for it.
    const UCHAR* own = port->Vap ? wlan_vap_get_macaddr(port->Vap) : port->CreationAddress;
    P2pPresentedLinkInit(&v->Link, own, VISTA_AP_BSSID_BITS);
    // The record is attached only after its link is set up, so the hooks cannot find it half
    // filled.
    ap->VistaApRecord = v;
    return NDIS_STATUS_SUCCESS;
}

void VistaApFree(MP_PORT* port)
{
    AP_PORT* ap = ApOf(port);
    if (ap->VistaApRecord)
        kdl_os_mem_free_tracked(ap->VistaApRecord);
    // Clearing the pointer makes the hooks see no record and a repeated call free nothing.
    ap->VistaApRecord = nullptr;
}

VISTA_AP* VistaApOf(MP_PORT* port) { return record_of(port); }

BOOLEAN VistaApIsActive(MP_PORT* port)
{
    VISTA_AP* v = record_of(port);
    return active(v) && connected(v) ? TRUE : FALSE;
}

/* ---- the hooks -------------------------------------------------------------------------------------- */

NDIS_STATUS VistaApOidFilter(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, PBOOLEAN handled)
{
    *handled = FALSE;
    VISTA_AP* v = record_of(port);
    if (!v)
        return NDIS_STATUS_INVALID_OID;
    return P2pRoleOidFilter(port, v, request, inner, &kVistaApOidOps, handled);
}

BOOLEAN VistaApIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size)
{
    VISTA_AP* v = record_of(port);
    // The relay's result is ignored on purpose of the return value: FALSE lets the port indicate
    // as usual whether or not a copy went out. A null buffer is relayed with length 0, whatever
    // size says.
    if (active(v))
        VistaApRelay(port, v, (ULONG)code, request_id, buffer, buffer ? size : 0);
    return FALSE;
}

void VistaApIndicateRaw(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG length)
{
    MpIndicateStatusBufferRaw(port, code, request_id, buffer, length);
}

void VistaApReceive(MP_PORT* port, PNET_BUFFER_LIST* chain, ULONG* count, ULONG flags)
{
    VISTA_AP* v = record_of(port);
    if (!active(v))
        return;
    // The cursor points at the link, not the list entry. Once an entry is taken out, the same link
    // already leads to the next one, so that branch continues without advancing.
    for (PNET_BUFFER_LIST* at = chain; *at;) {
        ULONG length = 0;
        UCHAR* f = P2pFrameOf(*at, &length);
        // An entry without a usable frame ends the walk; it and those behind it stay in the chain
        // untranslated.
        if (!f)
            return;
        if (P2pApViewReceive(f, length, &v->Link) == P2P_FRAME_EAPOL) {
            // The relay copies the frame before the entry leaves the chain, because f points into
            // that entry's data.
            VistaApRelay(port, v, P2P_RELAY_EVENT_EAPOL, nullptr, f, length);
            P2pTakeOutOfChain(port, at, count, flags);
            continue;
        }
        at = &(*at)->Next;
    }
}

void VistaApSend(MP_PORT* port, PNET_BUFFER_LIST nbl)
{
    VISTA_AP* v = record_of(port);
    if (!active(v))
        return;
    ULONG length = 0;
    if (UCHAR* f = P2pFrameOf(nbl, &length))
        P2pApViewSend(f, length, &v->Link);
}

/* ---- internal requests --------------------------------------------------------------------------------- */

NDIS_STATUS VistaApQueueResetRequest(MP_PORT* port)
{
    // The request is laid out by hand: type in bytes 0 to 3, address in 4 to 9, the MIB flag in 10
    // and one byte of padding, 12 in all. Without a vap the address stays zero.
    UCHAR reset[kResetRequestSize] = {};
    Dot11PutU32(reset, 0, kResetMacAndPhy);
    if (port->Vap)
        std::memcpy(reset + 4, wlan_vap_get_macaddr(port->Vap), 6);
    reset[10] = 1;   // bSetDefaultMIB
    return queue_request(port, NdisRequestMethod, OID_DOT11_RESET_REQUEST, reset, kResetRequestSize,
                         kResetConfirmSize);
}

NDIS_STATUS VistaApQueueStartApRequest(MP_PORT* port)
{
    return queue_request(port, NdisRequestSetInformation, OID_DOT11_START_AP_REQUEST, nullptr, 0, 0);
}

NDIS_STATUS VistaApQueueOpModeRequest(MP_PORT* port)
{
    DOT11_CURRENT_OPERATION_MODE mode{0, DOT11_OPERATION_MODE_EXTENSIBLE_STATION};
    // The mode lives on the stack, which is fine because queue_request copies it behind the queued
    // record.
    return queue_request(port, NdisRequestSetInformation, OID_DOT11_CURRENT_OPERATION_MODE, &mode, sizeof mode, 0);
}
