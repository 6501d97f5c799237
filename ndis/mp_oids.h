// The OID path: the request handlers NDIS calls, the routing of requests to
// ports, the query, set and method dispatchers and the signatures every OID
// handler shares; also what the adapter's life cycle calls of it (the
// supported-OID list of the general attributes, the PHY-state change).
#pragma once

#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "ndis/mp_oid_ids.h"
#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_PORT;
typedef struct _MP_PORT MP_PORT;
struct _MP_WORKITEM;

// ---- handler signatures: every handler stores 0 into its outputs first ----------------
typedef NDIS_STATUS (*MP_QUERY_HANDLER)(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written,
                                        PULONG bytes_needed);
typedef NDIS_STATUS (*MP_SET_HANDLER)(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_read,
                                      PULONG bytes_needed);
typedef NDIS_STATUS (*MP_METHOD_HANDLER)(MP_PORT* port, PVOID buffer, ULONG input_length, ULONG output_length,
                                         PULONG bytes_written, PULONG bytes_read, PULONG bytes_needed);

// NDIS status words of the OID path beyond the platform's.
constexpr NDIS_STATUS MP_STATUS_INVALID_PORT = (NDIS_STATUS)0xC023002D;
constexpr NDIS_STATUS MP_STATUS_BUFFER_TOO_SHORT = (NDIS_STATUS)0xC0010016;   // a method's output
constexpr NDIS_STATUS MP_STATUS_NOT_ACCEPTED = (NDIS_STATUS)0x00010003;
constexpr NDIS_STATUS MP_STATUS_CLOSING = (NDIS_STATUS)0xC0010002;
constexpr NDIS_STATUS MP_STATUS_INVALID_LENGTH = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS MP_STATUS_LOW_POWER_STATE = (NDIS_STATUS)0xC023002F;

// The tag word of internal request records, the adapter pool tag.
constexpr ULONG MP_INTERNAL_REQUEST_TAG = 0x4D6C654B;   // 'KelM'

// A request the driver builds itself (the soft-AP role), queued on its port;
// the payload follows the record.
typedef struct _MP_INTERNAL_OID_REQUEST {
    NDIS_OID_REQUEST Request;
    ULONG Tag[2];                           // MP_INTERNAL_REQUEST_TAG twice
    PNDIS_OID_REQUEST Served;               // the NDIS request this one serves
    MP_PORT* Port;
    struct _MP_INTERNAL_OID_REQUEST* Next;  // the port's queue
} MP_INTERNAL_OID_REQUEST;

// ---- the request path ------------------------------------------------------------------
// NDIS's OID and direct OID handlers. PASSIVE. The BT-AMP port's private
// method and sets (0xFF800001/2/5/6/7/8/A/B/D) are served only to requests
// MpIssueInternalOidRequest marked; from above they are 0xC0010017.
NDIS_STATUS MPOidRequest(NDIS_HANDLE adapter_context, PNDIS_OID_REQUEST request);
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE adapter_context, PNDIS_OID_REQUEST request);
// One request on its port: role filters, the permission gate, the dispatcher.
// inner: the request is re-run from the port's internal queue.
NDIS_STATUS MPPortRequest(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner);
// Requests the driver builds itself (the PAL's), marked as such in the
// request's miniport-reserved words while the driver holds them.
NDIS_STATUS MpIssueInternalOidRequest(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request);
// Completes a pended request; internal records run the port's queue on.
void MpOidRequestComplete(MP_PORT* port, NDIS_HANDLE adapter_handle, PNDIS_OID_REQUEST request, NDIS_STATUS status);
// Runs (status 0) or drops (any other) the port's queued internal records.
NDIS_STATUS MpProcessDeferredOids(MP_PORT* port, NDIS_STATUS status);
// True when the request is an internal record on a port of the adapter.
BOOLEAN MpIsInternalRequest(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request, MP_PORT** port);

// ---- dispatchers ---------------------------------------------------------------------------
NDIS_STATUS MpQueryOidDispatch(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG bytes_written,
                               PULONG bytes_needed);
NDIS_STATUS MpSetOidDispatch(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG bytes_read,
                             PULONG bytes_needed);
NDIS_STATUS MpMethodOidDispatch(MP_PORT* port, ULONG oid, PVOID buffer, ULONG input_length, ULONG output_length,
                                ULONG reserved, PULONG bytes_written, PULONG bytes_read, PULONG bytes_needed);
// The query dispatcher with the request the query came in: OID_KEL_ADAPTER_ADDRESS is
// answered only to internal records.
NDIS_STATUS MpQueryOidDispatchFor(MP_PORT* port, PNDIS_OID_REQUEST request, ULONG oid, PVOID buffer, ULONG length,
                                  PULONG bytes_written, PULONG bytes_needed);
// The OID trace hook of every dispatcher (kind 0 query, 1 set or method);
// the address of registry group 6.
PUCHAR MpTraceOid(MP_PORT* port, ULONG oid, ULONG kind, PVOID buffer);
// The OID's name or null; *flag its trace flag (1 without an entry).
const char* MpOidName(ULONG oid, UCHAR* flag);

// ---- data ----------------------------------------------------------------------------------
constexpr ULONG MP_ADAPTER_LEVEL_OID_COUNT = 5;
constexpr ULONG MP_CCX_OID_COUNT = 16;
constexpr ULONG MP_ROLE_OID_COUNT = 5;
constexpr ULONG MP_OID_TRACE_COUNT = 186;
extern const ULONG MpAdapterLevelOids[MP_ADAPTER_LEVEL_OID_COUNT];
extern const ULONG MpCcxOids[MP_CCX_OID_COUNT];
extern const ULONG MpRoleOids[MP_ROLE_OID_COUNT];
typedef struct _MP_OID_TRACE_ENTRY {
    ULONG Oid;
    const char* Name;
    UCHAR Trace;
} MP_OID_TRACE_ENTRY;
extern const MP_OID_TRACE_ENTRY MpOidTraceTable[MP_OID_TRACE_COUNT];
// Fills list (capacity entries) with the OIDs answered, sorted, each once;
// the count, or 0 when they do not fit.
ULONG MpBuildSupportedOidList(ULONG* list, ULONG capacity);
BOOLEAN MpOidInSortedList(const ULONG* list, ULONG count, ULONG oid);
// The adapter's supported-OID list, for the general attributes and
// OID_GEN_SUPPORTED_LIST.
const ULONG* MpGetSupportedOidList(MP_ADAPTER* adapter, ULONG* length_in_bytes);

// ---- the adapter's port array -----------------------------------------------------------------
// Under the adapter mutex: the port takes the next index. The creators test
// for a free slot before they take the mutex, so two of them can both pass;
// the one that finds the array full here is refused (NDIS_STATUS_RESOURCES).
NDIS_STATUS MpAppendPortToList(MP_ADAPTER* adapter, MP_PORT* port);
// Removes a listed port, moving the later ones down.
void MpRemovePortFromList(MP_ADAPTER* adapter, MP_PORT* port, const char* caller);
// Under the port lock (write): the port's bit (1 << index) in the
// promiscuous and all-multicast masks from its packet filter. Any IRQL up to
// DISPATCH.
void MpUpdatePortFilterMasks(MP_PORT* port);
// Thin wrappers over the NDIS port calls; the NDIS status.
NDIS_STATUS MpAllocateNdisPort(MP_ADAPTER* adapter, ULONG* port_number);
NDIS_STATUS MpActivateNdisPort(MP_ADAPTER* adapter, ULONG port_number);
NDIS_STATUS MpDeactivateNdisPort(MP_ADAPTER* adapter, ULONG port_number);
NDIS_STATUS MpFreeNdisPort(MP_ADAPTER* adapter, ULONG port_number);

// ---- adapter-level OIDs, the 802.11 reset and the PHY state (bodies: their own units) --------------------------
// The adapter-level OIDs (MpAdapterLevelOids): CREATE_MAC and the PAL's
// create, DELETE_MAC and the PAL's delete, the adapter's station attributes.
NDIS_STATUS MpAdapterPrivateOid(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request);
// The request checks: 0x103 once the work is queued, else the failure.
NDIS_STATUS MpValidateCreateMac(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS MpValidateDeleteMac(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request);
// The one adapter OID work slot; its work item calls the handler. 0.
NDIS_STATUS MpQueueAdapterOidWork(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request,
                                  NDIS_STATUS (*handler)(MP_ADAPTER*, PNDIS_OID_REQUEST));
// The work, on the work item; each completes the request. PASSIVE.
NDIS_STATUS MpCreateMacHandler(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS MpDeleteMacHandler(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request);
void MpCompleteAdapterOid(MP_ADAPTER* adapter, NDIS_STATUS status, PNDIS_OID_REQUEST request);
NDIS_STATUS MpQueryAdapterExtStaAttributes(MP_ADAPTER* adapter, PNDIS_OID_REQUEST request);
// The 802.11 reset's work item for the port's pended request; completes it. PASSIVE.
void MpDot11ResetWorkItem(MP_PORT* port);
// The address step after the 802.11 reset's hardware reset (request: the
// DOT11_RESET_REQUEST bytes).
void MpResetApplyMacAddress(MP_PORT* port, const void* request);
// Starts a PHY-state change not caused by an OID.
void MpRequestPhyStateChange(MP_ADAPTER* adapter, ULONG state);
// The PHY-state work item; frees its work item at the end. PASSIVE.
void MpPHYStateChangeWorkItem(PVOID adapter, struct _MP_WORKITEM* work_item);
