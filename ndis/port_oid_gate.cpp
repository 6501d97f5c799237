// The OID permission gate: every request routed to a port passes it before
// any dispatcher; the handlers rely on its minimum lengths.
#include "ndis/mp_oids.h"
#include "ndis/port_main.h"

namespace {

// The only OIDs a method request may carry.
constexpr ULONG kMethodOids[] = {
    OID_DOT11_RESET_REQUEST,
    OID_DOT11_ENUM_BSS_LIST,
    OID_DOT11_WFD_ENUM_DEVICE_LIST,
    OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST,
    OID_DOT11_WFD_SEND_INVITATION_REQUEST,
    OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST,
    OID_DOT11_RECV_SENSITIVITY_LIST,
    OID_DOT11_NIC_SPECIFIC_EXTENSION,
};

// The bit for the WFD client mode lives in Flags2, the others in Flags. The bool return turns a
// non-zero mask result into true, whatever the bit's position.
bool mode_allowed(const MP_OID_PERMISSION& e, ULONG mode)
{
    switch (mode) {
    case DOT11_OPERATION_MODE_EXTENSIBLE_STATION:
        return e.Flags & MP_OIDP_EXTSTA;
    case DOT11_OPERATION_MODE_WFD_DEVICE:
        return e.Flags & MP_OIDP_WFD_DEVICE;
    case DOT11_OPERATION_MODE_WFD_GROUP_OWNER:
        return e.Flags & MP_OIDP_WFD_GO;
    case DOT11_OPERATION_MODE_WFD_CLIENT:
        return e.Flags2 & MP_OIDP2_WFD_CLIENT;
    case DOT11_OPERATION_MODE_NETWORK_MONITOR:
        return e.Flags & MP_OIDP_MONITOR;
    default:
        return e.Flags & MP_OIDP_OTHER_MODES;
    }
}

}  // namespace

// Runs the checks in a fixed order: operation mode, port type, request type, then length, and the
// first failure decides the status. BytesNeeded is written just for a short buffer; a request that
// passes is left unchanged.
NDIS_STATUS PortValidateOid(MP_PORT* port, PNDIS_OID_REQUEST request)
{
    // Oid is the first member of the query, set and method layouts alike, so this read is valid
    // before the request type is known.
    const ULONG oid = request->DATA.QUERY_INFORMATION.Oid;
    const MP_OID_PERMISSION* e = nullptr;
    for (ULONG i = 0; i < MP_OID_PERMISSION_COUNT; i++) {
        if (MpOidPermissionTable[i].Oid == oid) {
            e = &MpOidPermissionTable[i];
            break;
        }
    }
    // An OID without a table entry passes with no check on mode, type or length, so a minimum
    // length holds just for listed OIDs.
    if (!e)
        return NDIS_STATUS_SUCCESS;
    if (!mode_allowed(*e, port->OperationMode))
        return NDIS_STATUS_INVALID_DEVICE_STATE;
    if ((e->Flags2 & MP_OIDP2_STATION_PORT) && port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_INVALID_DEVICE_STATE;

    ULONG length;
    UINT* needed;
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        if (!(e->Flags & MP_OIDP_QUERY))
            return NDIS_STATUS_INVALID_DEVICE_STATE;
        if ((e->Flags2 & MP_OIDP2_STATION_QUERY) && port->PortType != MP_PORT_TYPE_STA)
            return NDIS_STATUS_INVALID_DEVICE_STATE;
        length = request->DATA.QUERY_INFORMATION.InformationBufferLength;
        needed = &request->DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    case NdisRequestSetInformation:
        // The right to set depends on the port state: one flag covers a port still in INIT, the
        // other a port in another state.
        if (!(e->Flags & (port->PortState == MP_PORT_STATE_INIT ? MP_OIDP_SET_INIT : MP_OIDP_SET_OP)))
            return NDIS_STATUS_INVALID_DEVICE_STATE;
        length = request->DATA.SET_INFORMATION.InformationBufferLength;
        needed = &request->DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod: {
        bool allowed = false;
        for (ULONG m : kMethodOids)
            allowed |= m == oid;
        if (!allowed)
            return NDIS_STATUS_INVALID_OID;
        const auto& m = request->DATA.METHOD_INFORMATION;
        // A method request uses one buffer for both directions, so the larger length is its size:
        // input 4 and output 64 count as 64.
        length = m.InputBufferLength > m.OutputBufferLength ? m.InputBufferLength : m.OutputBufferLength;
        needed = &request->DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    }
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (length < e->MinLength) {
        *needed = e->MinLength;
        // A set returns nothing, so it cannot overflow, and a fixed-length
        // answer has nothing to leave out: both are length errors.
        if (request->RequestType == NdisRequestSetInformation)
            return NDIS_STATUS_INVALID_LENGTH;
        if (request->RequestType != NdisRequestMethod && !(e->Flags2 & MP_OIDP2_VARIABLE_QUERY))
            return NDIS_STATUS_INVALID_LENGTH;
        // Methods and variable-length queries report overflow, so the caller can retry with the
        // size in BytesNeeded.
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return NDIS_STATUS_SUCCESS;
}
