// The NIC-specific extension's 802.11r and 802.11k commands: the length and
// port checks before the station's own handlers, and the hand-over with a
// pending 802.11r wait.
#include "ndis/mp_nic_extension.h"

#include "ndis/extsta/sta_ft.h"
#include "ndis/port_main.h"

namespace {

// The supplicant's element or target commands: shortest length, station ports only.
NDIS_STATUS ft_command(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed, ULONG shortest,
                       NDIS_STATUS (*run)(MP_PORT*, PVOID, ULONG))
{
    *read = 0;
    *needed = 0;
    // The length is tested before the port type, so a short payload gets the overflow answer and
    // the size to come back with on ports of every type.
    if (length < shortest) {
        *needed = shortest;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (port->PortType != MP_PORT_TYPE_STA)
        return NDIS_STATUS_INVALID_DATA;
    // The station function's status is returned unchanged. The read count is the full length only
    // on success; any other status, a pending one included, reports the shortest length instead.
    const NDIS_STATUS status = run(port, payload, length);
    *read = status == NDIS_STATUS_SUCCESS ? length : shortest;
    return status;
}

}  // namespace

NDIS_STATUS MpNicSetFtAuthIes(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    return ft_command(port, payload, length, read, needed, STA_FT_AUTH_IES_SHORTEST, Sta11SetFtAuthIes);
}

NDIS_STATUS MpNicSetFtAssocIes(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    return ft_command(port, payload, length, read, needed, STA_FT_ASSOC_IES_SHORTEST, Sta11SetFtAssocIes);
}

NDIS_STATUS MpNicSetFtRoamTarget(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    return ft_command(port, payload, length, read, needed, STA_FT_TARGET_SIZE, Sta11SetFtRoamTarget);
}

// Only the port type is tested here. The length and the read counter pass straight to the
// station's function, so a rule about the payload's size belongs there.
NDIS_STATUS MpNicRrmSendRequest(MP_PORT* port, PVOID payload, ULONG length, PULONG read)
{
    if (port->PortType != MP_PORT_TYPE_STA) {
        *read = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    return Sta11RrmSendReqAction(port, payload, length, read);
}

NDIS_STATUS MpNicRrmBeaconReport(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    // A port of another type never reaches the station's function, so both counters are cleared
    // here before the refusal.
    if (port->PortType != MP_PORT_TYPE_STA) {
        *read = 0;
        *needed = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    return Sta11RrmBeaconReport(port, payload, length, read, needed);
}

NDIS_STATUS MpNicNeighborReportRequest(MP_PORT* port, PVOID payload, ULONG length, PULONG read)
{
    // As with the request above, the count is cleared only on the refusal path; otherwise the
    // counter is left to the station's function.
    if (port->PortType != MP_PORT_TYPE_STA) {
        *read = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    return Sta11NRSendReqAction(port, payload, length, read);
}
