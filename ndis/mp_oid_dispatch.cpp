// The query, set and method dispatchers over their tables, the OID trace
// hook and its name lookup, and the supported-OID list.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_stats.h"
#include "ndis/mp_oid_tables.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_status.h"
#include "ndis/port_main.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// NDIS versions carry the major number in the high word and the minor in the low one, so 0x6001E
// is 6.30. The driver version below packs the same pair into two bytes, 0x061E.
constexpr ULONG kNdis630 = 0x6001E;
constexpr USHORT kDriverVersion630 = 0x061E;
constexpr USHORT kDriverVersion620 = 0x0614;
constexpr UCHAR kVendorDescription[8] = {'K', 'e', 'l', 'v', 'o', 'r', 'a', 0};
constexpr ULONG kTraceAllLevel = 10;
constexpr ULONG kCoexEventAmp = 8;
constexpr NDIS_STATUS kStatusNotAccepted = (NDIS_STATUS)0x00010003;

// Lower-bound search over the half-open range lo to hi; the table must be in ascending OID order
// or rows are missed. In a table of 10, 20, 30, a search for 20 tries index 1, sets hi to 1, tries
// index 0, sets lo to 1 and stops on the match. An OID above the last row leaves lo equal to
// count, which is tested before the row is read.
template <typename T>
const T* find_sorted(const T* table, ULONG count, ULONG oid)
{
    ULONG lo = 0, hi = count;
    while (lo < hi) {
        ULONG mid = (lo + hi) / 2;
        if (table[mid].Oid < oid)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count && table[lo].Oid == oid ? &table[lo] : nullptr;
}

// The row's length rule; 0 when the buffer is long enough.
NDIS_STATUS check_query_length(const MP_QUERY_ENTRY* e, ULONG length, PULONG needed)
{
    // A row may have two limits. The lower one is tested first and has its own status and needed
    // size; a zero limit means no test.
    if (e->Low && length < e->Low) {
        *needed = e->LowNeeded;
        return e->LowStatus;
    }
    if (!e->Shortest || length >= e->Shortest)
        return NDIS_STATUS_SUCCESS;
    // Rows marked as not set leave the needed count alone, so the caller keeps the zero the
    // dispatcher stored.
    if (e->Needed != MP_NEEDED_NOT_SET)
        *needed = e->Needed;
    return e->ShortStatus;
}

bool is_wfd_port(MP_PORT* port)
{
    return port->PortType == MP_PORT_TYPE_WFD_DEVICE || port->PortType == MP_PORT_TYPE_WFD_CLIENT ||
           port->PortType == MP_PORT_TYPE_WFD_GO;
}

}  // namespace

const MP_QUERY_ENTRY* MpFindQueryEntry(ULONG oid) { return find_sorted(MpQueryTable, MP_QUERY_ENTRY_COUNT, oid); }
const MP_SET_ENTRY* MpFindSetEntry(ULONG oid) { return find_sorted(MpSetTable, MP_SET_ENTRY_COUNT, oid); }

// The length is in bytes, so 100 OIDs give 400. The pointer is to the adapter's own array: the
// caller neither frees nor changes it.
const ULONG* MpGetSupportedOidList(MP_ADAPTER* adapter, ULONG* length_in_bytes)
{
    *length_in_bytes = adapter->SupportedOidCount * sizeof(ULONG);
    return adapter->SupportedOids;
}

/* ---- trace ---------------------------------------------------------------------------------- */

const char* MpOidName(ULONG oid, UCHAR* flag)
{
    *flag = 1;
    // Rows without a name are passed over, so an OID found only there counts as unknown, and its
    // flag stays 1.
    for (ULONG i = 0; i < MP_OID_TRACE_COUNT; i++) {
        if (MpOidTraceTable[i].Name && MpOidTraceTable[i].Oid == oid) {
            *flag = MpOidTraceTable[i].Trace;
            return MpOidTraceTable[i].Name;
        }
    }
    return nullptr;
}

PUCHAR MpTraceOid(MP_PORT* port, ULONG oid, ULONG, PVOID)
{
    PUCHAR group6 = MpGetRegistryGroup(port->Adapter, 6);
    // Without the registry group the level is 0 and tracing is off. Levels 1 to 9 keep only OIDs
    // whose flag is set, unknown ones included; from 10 on the flag no longer matters.
    const ULONG level = group6 ? MpRegU32(group6, MP_G6_OID_DEBUG_LEVEL) : 0;
    if (!level)
        return group6;
    UCHAR flag;
    MpOidName(oid, &flag);
    if (level < kTraceAllLevel && !flag)
        return group6;
    if (level > 1)
        os_get_timestamp_ms();
    // The trace line goes to the common print sink, which emits nothing.
    return group6;
}

/* ---- query ----------------------------------------------------------------------------------- */

NDIS_STATUS MpQueryOidDispatchFor(MP_PORT* port, PNDIS_OID_REQUEST request, ULONG oid, PVOID buffer, ULONG length,
                                  PULONG written, PULONG needed)
{
    *written = 0;
    *needed = 0;
    MpTraceOid(port, oid, 0, buffer);
    if (port->PortType == MP_PORT_TYPE_STA) {
        NDIS_STATUS s = MpCcxQueryHook(port, oid, buffer, length, written, needed);
        // The invalid-OID status is the hook's way of saying the request is not its own; any other
        // status, errors included, is final. The counters are cleared again in case the hook wrote
        // to them before declining.
        if (s != NDIS_STATUS_INVALID_OID)
            return s;
        *written = 0;
        *needed = 0;
    }
    const MP_QUERY_ENTRY* e = MpFindQueryEntry(oid);
    if (!e) {
        // Listed for the set or method side only: the query is not supported,
        // it is not an unknown OID.
        MP_ADAPTER* a = port->Adapter;
        return MpOidInSortedList(a->SupportedOids, a->SupportedOidCount, oid) ? NDIS_STATUS_NOT_SUPPORTED
                                                                              : NDIS_STATUS_INVALID_OID;
    }
    NDIS_STATUS status = check_query_length(e, length, needed);
    if (status != NDIS_STATUS_SUCCESS)
        return status;

    MP_ADAPTER* a = port->Adapter;
    ULONG scratch = 0;
    USHORT scratch16 = 0;
    ULONGLONG zero64 = 0;
    // The reply kinds below only choose a source and a size; the shared code after the switch
    // checks the room and copies. Kinds that return directly skip that step, so a handler must
    // keep its own counts.
    const void* source = &scratch;
    ULONG reply = 0;
    switch (e->Reply) {
    case MP_QR_HANDLER:
        return e->Handler(port, buffer, length, written, needed);
    case MP_QR_U32:
        scratch = e->Value;
        reply = 4;
        break;
    case MP_QR_U64_ZERO:
        source = &zero64;
        reply = 8;
        break;
    case MP_QR_NOT_SUPPORTED:
        return NDIS_STATUS_NOT_SUPPORTED;
    // Accepted without data: success with zero bytes written.
    case MP_QR_ACCEPT:
        return NDIS_STATUS_SUCCESS;
    case MP_QR_SUPPORTED_LIST:
        source = MpGetSupportedOidList(a, &reply);
        break;
    case MP_QR_VENDOR_ID:
        // The vendor ID is the first four bytes of the port's MAC address.
        source = port->MacAddress;
        reply = 4;
        break;
    case MP_QR_VENDOR_DESCRIPTION:
        source = kVendorDescription;
        reply = sizeof kVendorDescription;
        break;
    case MP_QR_GEN_COUNTER:
        source = &zero64;
        // The helper sets both the value and its size, so the row does not fix the reply's width.
        MpQueryGenCounters(port, oid, &zero64, &reply);
        break;
    case MP_QR_DRIVER_VERSION:
        scratch16 = NdisGetVersion() >= kNdis630 ? kDriverVersion630 : kDriverVersion620;
        source = &scratch16;
        reply = 2;
        break;
    case MP_QR_HARDWARE_ADDRESS:
        source = port->HardwareAddress;
        reply = 6;
        break;
    case MP_QR_MAC_ADDRESS:
        source = port->MacAddress;
        reply = 6;
        break;
    case MP_QR_ADAPTER_ADDRESS:
        // A kernel address goes only to requests the driver built itself.
        if (!request || !MpIsInternalRequest(a, request, nullptr))
            return NDIS_STATUS_INVALID_OID;
        // The pointer's own value is copied, not the adapter structure, so the reply is as wide as
        // a pointer.
        source = &a;
        reply = sizeof a;
        break;
    }
    // Either the whole reply is copied or nothing is: a short buffer learns the full size and is
    // left untouched.
    if (reply > length) {
        *needed = reply;
        return MP_STATUS_INVALID_LENGTH;
    }
    if (reply) {
        NdisMoveMemory(buffer, source, reply);
        *written = reply;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryOidDispatch(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    // Without a request the internal-origin test cannot pass, so the adapter-address query answers
    // here as an unknown OID would.
    return MpQueryOidDispatchFor(port, nullptr, oid, buffer, length, written, needed);
}

/* ---- set --------------------------------------------------------------------------------------- */

NDIS_STATUS MpSetOidDispatch(MP_PORT* port, ULONG oid, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    MpTraceOid(port, oid, 1, buffer);
    // Unlike the query side, this hook is asked on ports of every type. Its invalid-OID answer
    // again means the table decides.
    NDIS_STATUS s = MpCcxSetHook(port, oid, buffer, length, read, needed);
    if (s != NDIS_STATUS_INVALID_OID)
        return s;
    *read = 0;
    *needed = 0;
    const MP_SET_ENTRY* e = MpFindSetEntry(oid);
    if (!e)
        return NDIS_STATUS_INVALID_OID;
    // Exact rows refuse longer buffers as well: with a Shortest of 4, an 8-byte buffer fails an
    // exact row and passes an ordinary one. A Shortest of 0 turns the test off.
    if (e->Shortest && (e->Exact ? length != e->Shortest : length < e->Shortest)) {
        *needed = e->Needed;
        return e->ShortStatus;
    }
    MP_ADAPTER* a = port->Adapter;
    switch (e->Kind) {
    case MP_SR_HANDLER:
        return e->Handler(port, buffer, length, read, needed);
    case MP_SR_LOOKAHEAD:
        // Four bytes are read with no further test, so the row's length rule has to guarantee
        // them.
        a->CurrentLookahead = *(const ULONG*)buffer;
        *read = 4;
        return NDIS_STATUS_SUCCESS;
    case MP_SR_NOT_SUPPORTED:
        return NDIS_STATUS_NOT_SUPPORTED;
    case MP_SR_ACCEPT:
        return NDIS_STATUS_SUCCESS;
    case MP_SR_OPERATION_MODE: {
        // The function takes the port pointer by address; it gets a local copy, so a change to
        // that pointer does not reach this function's argument.
        MP_PORT* holder = port;
        return MpSetCurrentOperationMode(&holder, buffer, length, read, needed);
    }
    case MP_SR_POWER_MGMT_REQUEST:
        // While the port manages its power automatically, the request is answered with success and
        // dropped, and the read count stays 0.
        if (port->AutoPowerMgmt)
            return NDIS_STATUS_SUCCESS;
        return e->Handler(port, buffer, length, read, needed);
    case MP_SR_SET_POWER:
        s = e->Handler(port, buffer, length, read, needed);
        // A buffer too short is a length error, not a refused state.
        if (s == NDIS_STATUS_INVALID_LENGTH)
            return s;
        // Pending has to pass unchanged because the request is completed later. Other failures are
        // folded into the one not-accepted status.
        return s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_PENDING ? s : kStatusNotAccepted;
    case MP_SR_WFD_ADDITIONAL_IE:
        // Every Wi-Fi Direct port of slots 1 to 5, whichever was addressed;
        // the last one's answer stands.
        s = NDIS_STATUS_INVALID_DATA;
        for (ULONG i = 1; i < MP_MAX_PORTS && i < 6; i++)
            if (MP_PORT* p = MpPortAt(a, i); p && is_wfd_port(p))
                s = e->Handler(p, buffer, length, read, needed);
        // With no Wi-Fi Direct port in those slots the initial invalid-data status is returned.
        // With ports in slots 2 and 4, a failure in slot 2 is hidden by a success in slot 4, and
        // the counters are shared in the same way.
        return s;
    case MP_SR_RADIO_OFF_MARK:
        // The mark is inverted: a first byte of 0 stores 1, anything else stores 0. It is set
        // before the handler runs, so the handler already finds the new state on the port.
        port->RadioOffByRequest = *(const UCHAR*)buffer == 0 ? 1 : 0;
        return e->Handler(port, buffer, length, read, needed);
    case MP_SR_COEX_THEN_HANDLER: {
        // The device layer reads the event's 32-bit parameter through the pointer.
        ULONG parameter = e->Value;
        // The event goes out before the handler runs, and the handler's status alone is returned.
        // The parameter is a local, valid only during the call.
        HwBtCoexEvent(a->Hw, kCoexEventAmp, &parameter);
        return e->Handler(port, buffer, length, read, needed);
    }
    case MP_SR_ADMISSION_CONTROL:
        if (!wlan_get_admission_control((wlan_dev_t)port->DeviceHandle))
            return NDIS_STATUS_NOT_SUPPORTED;
        return e->Handler(port, buffer, length, read, needed);
    }
    return NDIS_STATUS_INVALID_OID;
}

/* ---- method ------------------------------------------------------------------------------------- */

NDIS_STATUS MpMethodOidDispatch(MP_PORT* port, ULONG oid, PVOID buffer, ULONG input_length, ULONG output_length,
                                ULONG, PULONG written, PULONG read, PULONG needed)
{
    MpTraceOid(port, oid, 1, buffer);
    *written = 0;
    *read = 0;
    *needed = 0;
    const MP_METHOD_ENTRY* e = nullptr;
    // A linear search that needs no table order; should an OID appear twice, the later row wins.
    for (ULONG i = 0; i < MP_METHOD_ENTRY_COUNT; i++)
        if (MpMethodTable[i].Oid == oid)
            e = &MpMethodTable[i];
    if (!e)
        return NDIS_STATUS_INVALID_OID;
    // The output's room first: the result the caller can read back matters most.
    if (output_length < e->OutputShortest) {
        *needed = e->OutputShortest;
        return e->ShortStatus;
    }
    if (input_length < e->InputShortest) {
        *needed = e->InputShortest;
        return e->ShortStatus;
    }
    // A row without a handler stands for the offload read, so a new row must name its handler or
    // it lands here.
    if (!e->Handler) {
        // The protocol-offload read of the hardware object.
        if (!HwIsWowSupported(port->Adapter->Hw))
            return NDIS_STATUS_NOT_SUPPORTED;
        return HwGetProtocolOffload(port->Adapter, buffer, input_length, read);
    }
    return e->Handler(port, buffer, input_length, output_length, written, read, needed);
}
