// The OID request path: adapter-level OIDs, routing by NDIS port number,
// the ports' role filters and permission gate, dispatch by request type,
// the ports' internal request queues and the completion of pended requests.
#include <cstring>

#include "kdl/os/win_nwf/adapter_list.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oids.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"

namespace {

constexpr ULONG kNicCommandLockedLength = 24;
constexpr ULONG kNicCommandLocked = 1;

bool is_adapter_oid(ULONG oid)
{
    for (ULONG i = 0; i < MP_ADAPTER_LEVEL_OID_COUNT; i++)
        if (MpAdapterLevelOids[i] == oid)
            return true;
    return false;
}

ULONG flags_of(MP_ADAPTER* a) { return (ULONG)InterlockedCompareExchange(&a->Flags, 0, 0); }

// The BT-AMP port's private method and sets change the port, its BSS, its
// peers and their keys; only the driver's own PAL may send them. Queries
// stay open to tools.
constexpr ULONG kInternalOnlyOids[] = {
    OID_KEL_AMP_CREATE_MAC, OID_KEL_AMP_DELETE_MAC,      OID_KEL_AMP_START_BSS,   OID_KEL_AMP_ACTIVATE,
    OID_KEL_AMP_ADD_PEER,   OID_KEL_AMP_REMOVE_PEER,     OID_KEL_AMP_KEY_MAPPING_KEY, OID_KEL_AMP_SHORT_RANGE,
    OID_KEL_AMP_RTS_THRESHOLD,
};

// In D1-D3 NDIS holds the requests from above but the power OIDs; one that
// still arrives and would change the hardware is refused. Queries are
// answered from the driver's records.
bool held_in_low_power(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    if (a->DevicePowerState <= 1 || request->RequestType == NdisRequestQueryInformation ||
        request->RequestType == NdisRequestQueryStatistics)
        return false;
    const ULONG oid = request->DATA.QUERY_INFORMATION.Oid;
    return oid != OID_PNP_SET_POWER && oid != OID_PNP_QUERY_POWER;
}

bool internal_only(ULONG oid)
{
    for (ULONG o : kInternalOnlyOids)
        if (o == oid)
            return true;
    return false;
}

// The mark of a request MpIssueInternalOidRequest sends, in the request's
// miniport-reserved words: the adapter's address and the driver's tag. A
// request from above never carries the adapter's address there.
struct InternalMark {
    MP_ADAPTER* Adapter;
    ULONG Tag;
};
static_assert(sizeof(InternalMark) <= sizeof(NDIS_OID_REQUEST::MiniportReserved));

void mark_internal(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    InternalMark m{};
    m.Adapter = a;
    m.Tag = MP_INTERNAL_REQUEST_TAG;
    std::memcpy(request->MiniportReserved, &m, sizeof m);
}

void clear_mark(PNDIS_OID_REQUEST request) { std::memset(request->MiniportReserved, 0, sizeof(InternalMark)); }

bool marked_internal(MP_ADAPTER* a, PNDIS_OID_REQUEST request)
{
    InternalMark m;
    std::memcpy(&m, request->MiniportReserved, sizeof m);
    return m.Adapter == a && m.Tag == MP_INTERNAL_REQUEST_TAG;
}

// The role filters of a port; true when one ended the request with *status.
bool offered_to_roles(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, NDIS_STATUS* status)
{
    BOOLEAN handled = FALSE;
    if (port->SoftApRole && port->PortType == MP_PORT_TYPE_AP) {
        port->CurrentOidRequest = request;
        *status = VistaApOidFilter(port, request, inner, &handled);
        if (handled)
            return true;
        port->CurrentOidRequest = nullptr;
    }
    if (port->VirtualStation) {
        port->CurrentOidRequest = request;
        handled = FALSE;
        *status = P2pVstaOidFilter(port, request, inner, &handled);
        if (handled)
            return true;
        port->CurrentOidRequest = nullptr;
    }
    return false;
}

// A failed request moved no bytes, whatever its handler had counted.
bool failed(NDIS_STATUS s) { return (ULONG)s >= 0xC0000000u; }

NDIS_STATUS dispatch(MP_PORT* port, PNDIS_OID_REQUEST r)
{
    switch (r->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
        auto& q = r->DATA.QUERY_INFORMATION;
        const bool locked = q.Oid == OID_KEL_NIC_SPECIFIC_COMMAND && q.InformationBufferLength >= kNicCommandLockedLength &&
                            q.InformationBuffer && *(const ULONG*)q.InformationBuffer == kNicCommandLocked;
        ULONG written = 0, needed = 0;
        if (locked)
            MpAcquireAdapterMutex(port->Adapter, "MPPortRequest", __LINE__);
        NDIS_STATUS s = MpQueryOidDispatchFor(port, r, q.Oid, q.InformationBuffer, q.InformationBufferLength, &written,
                                              &needed);
        if (locked)
            MpReleaseAdapterMutex(port->Adapter, "MPPortRequest", __LINE__);
        q.BytesWritten = failed(s) ? 0 : written;
        q.BytesNeeded = needed;
        return s;
    }
    case NdisRequestSetInformation: {
        auto& q = r->DATA.SET_INFORMATION;
        ULONG read = 0, needed = 0;
        NDIS_STATUS s = MpSetOidDispatch(port, q.Oid, q.InformationBuffer, q.InformationBufferLength, &read, &needed);
        // A set returns nothing, so it cannot overflow: a handler's content
        // that runs past the buffer is the length it needs.
        if (s == NDIS_STATUS_BUFFER_OVERFLOW)
            s = NDIS_STATUS_INVALID_LENGTH;
        q.BytesRead = failed(s) ? 0 : read;
        q.BytesNeeded = needed;
        return s;
    }
    case NdisRequestMethod: {
        auto& m = r->DATA.METHOD_INFORMATION;
        ULONG written = 0, read = 0, needed = 0;
        NDIS_STATUS s = MpMethodOidDispatch(port, m.Oid, m.InformationBuffer, m.InputBufferLength,
                                            m.OutputBufferLength, 0, &written, &read, &needed);
        m.BytesWritten = failed(s) ? 0 : written;
        m.BytesRead = failed(s) ? 0 : read;
        m.BytesNeeded = needed;
        return s;
    }
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

void free_record(MP_INTERNAL_OID_REQUEST* record) { kdl_os_mem_free_tracked(record); }

// Takes the record off its port's queue; true when it was there.
bool unlink_record(MP_PORT* port, MP_INTERNAL_OID_REQUEST* record)
{
    for (MP_INTERNAL_OID_REQUEST** link = &port->QueuedRequests; *link; link = &(*link)->Next)
        if (*link == record) {
            *link = record->Next;
            record->Next = nullptr;
            return true;
        }
    return false;
}

bool on_queue(MP_PORT* port, PNDIS_OID_REQUEST request)
{
    for (MP_INTERNAL_OID_REQUEST* r = port->QueuedRequests; r; r = r->Next)
        if (&r->Request == request)
            return true;
    return false;
}

}  // namespace

BOOLEAN MpIsInternalRequest(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request, MP_PORT** found)
{
    if (found)
        *found = nullptr;
    if (!adapter || !request)
        return FALSE;
    const ULONG count = MpPortCount(adapter);
    for (ULONG i = 0; i < count; i++) {
        MP_PORT* port = MpPortAt(adapter, i);
        if (port && on_queue(port, request)) {
            if (found)
                *found = port;
            return TRUE;
        }
    }
    return FALSE;
}

NDIS_STATUS MPOidRequest(NDIS_HANDLE adapter_context, PNDIS_OID_REQUEST request)
{
    auto* a = (MP_ADAPTER*)adapter_context;
    const ULONG oid = request->DATA.QUERY_INFORMATION.Oid;
    const bool internal = marked_internal(a, request);
    if (internal_only(oid) && !internal)
        return NDIS_STATUS_INVALID_OID;
    // The hardware is gone: nothing is served until the halt, the
    // adapter-wide requests that make and delete ports neither.
    if (flags_of(a) & MP_ADAPTER_REMOVED)
        return NDIS_STATUS_FAILURE;
    if (!internal && held_in_low_power(a, request))
        return MP_STATUS_LOW_POWER_STATE;
    if (is_adapter_oid(oid))
        return MpAdapterPrivateOid(a, request);
    MP_PORT* port = PortFindByNumber(a, request->PortNumber);
    if (!port)
        return MP_STATUS_INVALID_PORT;
    NDIS_STATUS status = MPPortRequest(port, request, FALSE);
    if (status == NDIS_STATUS_PENDING || !a->FeatureF5)
        return status;
    if (status != MP_STATUS_INVALID_PORT) {
        port = PortFindByNumber(a, request->PortNumber);
        if (!port)
            return MP_STATUS_INVALID_PORT;
    } else {
        return status;
    }
    if (port->SoftApRole || port->VirtualStation)
        return MpProcessDeferredOids(port, status);
    return status;
}

NDIS_STATUS MPPortRequest(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner)
{
    MP_ADAPTER* a = port->Adapter;
    NDIS_STATUS status;
    if (!offered_to_roles(port, request, inner, &status)) {
        status = PortValidateOid(port, request);
        if (status != NDIS_STATUS_SUCCESS)
            return status;
        port->CurrentOidRequest = request;
        status = dispatch(port, request);
    }
    if (status == NDIS_STATUS_PENDING || status == MP_STATUS_INVALID_PORT)
        return status;
    // The request may have replaced or removed the port.
    MP_PORT* now = PortFindByNumber(a, request->PortNumber);
    if (!now)
        return MP_STATUS_INVALID_PORT;
    now->CurrentOidRequest = nullptr;
    return status;
}

NDIS_STATUS MpProcessDeferredOids(MP_PORT* port, NDIS_STATUS status)
{
    MP_ADAPTER* a = port->Adapter;
    if (!port->QueuedRequests)
        return status;
    if (status != NDIS_STATUS_SUCCESS) {
        while (MP_INTERNAL_OID_REQUEST* r = port->QueuedRequests) {
            port->QueuedRequests = r->Next;
            free_record(r);
        }
        return status;
    }
    while (MP_INTERNAL_OID_REQUEST* r = port->QueuedRequests) {
        const ULONG number = r->Request.PortNumber;
        NDIS_STATUS s = MPPortRequest(port, &r->Request, TRUE);
        if (s == NDIS_STATUS_PENDING)
            return s;
        if (s != MP_STATUS_INVALID_PORT) {
            port = PortFindByNumber(a, number);
            if (!port)
                return MP_STATUS_INVALID_PORT;
        }
        if (s != NDIS_STATUS_SUCCESS) {
            // A failure drops what was queued behind it.
            while (MP_INTERNAL_OID_REQUEST* rest = port->QueuedRequests) {
                port->QueuedRequests = rest->Next;
                free_record(rest);
            }
            return s;
        }
        unlink_record(port, r);
        free_record(r);
    }
    return NDIS_STATUS_SUCCESS;
}

void MpOidRequestComplete(MP_PORT* port, NDIS_HANDLE adapter_handle, PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    // Only a record on a port's queue is internal: an NDIS request has no
    // tag words behind it to look at.
    MP_ADAPTER* a = port ? port->Adapter : MpGlobalAdapterLookup(adapter_handle);
    MP_PORT* owner = nullptr;
    bool internal = port ? on_queue(port, request) : false;
    if (internal)
        owner = port;
    else if (!port)
        internal = MpIsInternalRequest(a, request, &owner) != FALSE;
    if (!internal) {
        NdisMOidRequestComplete(adapter_handle, request, status);
        return;
    }
    auto* record = (MP_INTERNAL_OID_REQUEST*)request;
    PNDIS_OID_REQUEST served = record->Served;
    unlink_record(owner, record);
    free_record(record);
    if (MpProcessDeferredOids(owner, status) == NDIS_STATUS_PENDING)
        return;
    if (served)
        NdisMOidRequestComplete(adapter_handle, served, status);
}

NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE adapter_context, PNDIS_OID_REQUEST request)
{
    auto* a = (MP_ADAPTER*)adapter_context;
    if (flags_of(a) & MP_ADAPTER_REMOVED)
        return NDIS_STATUS_FAILURE;
    // The same power rule as the ordinary path: a direct request's step
    // drives the hardware too.
    if (held_in_low_power(a, request))
        return MP_STATUS_LOW_POWER_STATE;
    MP_PORT* port = PortFindByNumber(a, request->PortNumber);
    if (!port)
        return MP_STATUS_INVALID_PORT;
    // Direct requests reach the handlers too: the gate guards them alike.
    NDIS_STATUS status = PortValidateOid(port, request);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    return PortDirectOidRequest(port, request);
}

NDIS_STATUS MpIssueInternalOidRequest(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request)
{
    const ULONG flags = flags_of(adapter);
    if (flags & MP_ADAPTER_HALTING)
        return MP_STATUS_CLOSING;
    if (flags & MP_ADAPTER_REMOVED)
        return NDIS_STATUS_FAILURE;
    mark_internal(adapter, request);
    const NDIS_STATUS status = MPOidRequest(adapter, request);
    // A pended request keeps its mark until it completes.
    if (status != NDIS_STATUS_PENDING)
        clear_mark(request);
    return status;
}
