// The private queries of the Wi-Fi Direct service, the connection manager
// and the Bluetooth high-speed PAL: each checks the buffer and forwards to
// the owner of the state (the Wi-Fi Direct and AMP ports, the protocol layer).
#include "ndis/mp_adapter.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/port_main.h"

namespace {

constexpr ULONG kWfdDeviceRecord = 5;
constexpr ULONG kWfdDeviceAnswer = 6;
constexpr ULONG kFirstSlots = 6;

}  // namespace

NDIS_STATUS MpQueryWfdDevicePrivate(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    *written = 0;
    *needed = kWfdDeviceRecord;
    if (length < kWfdDeviceRecord)
        return NDIS_STATUS_INVALID_LENGTH;
    ULONG unused = 0;
    const NDIS_STATUS answer = WfdPrivateQuery13(port, buffer, 0, &unused);
    // The answer is six bytes; a five-byte buffer is told only what it holds.
    if (answer == NDIS_STATUS_SUCCESS)
        *written = length < kWfdDeviceAnswer ? length : kWfdDeviceAnswer;
    return answer;
}

NDIS_STATUS MpQueryWfdDevicePorts(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed)
{
    MP_ADAPTER* a = port->Adapter;
    NDIS_STATUS answer = NDIS_STATUS_SUCCESS;
    for (ULONG i = 0; i < kFirstSlots && i < MP_MAX_PORTS; i++) {
        MP_PORT* p = a->PortList[i];
        if (p && (p->PortType == MP_PORT_TYPE_WFD_DEVICE || p->PortType == MP_PORT_TYPE_P2P_DEVICE))
            answer = MpQueryWfdDevicePrivate(p, buffer, length, written, needed);
    }
    return answer;
}
