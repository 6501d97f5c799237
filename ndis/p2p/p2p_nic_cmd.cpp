// The companion's commands to the P2P-type ports: the P2P device port's
// creation, deletion and stop, and the private scan request.
#include "ndis/p2p/p2p_nic_cmd.h"

#include "kdl/os/win_nwf/kdl.h"
#include "kdl/os/win_nwf/kdl_bytes.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_scan.h"
#include "ndis/p2p/p2p_dev_port.h"
#include "ndis/p2p/port_roles.h"
#include "umac/radio/ieee80211_radio.h"

namespace {

constexpr ULONG kWordLength = 4;
constexpr ULONG kPrivateScanShortest = 64;      // the private scan id and a scan request
constexpr ULONG kScanRetries = 9;                // after the first request: ten in all

// The companion's peer-to-peer features follow the radio's Wi-Fi Direct switch.
bool proprietary_p2p(MP_PORT* port)
{
    auto* radio = (ieee80211_radio*)port->DeviceHandle;
    return radio && ieee80211_ic_p2p_enabled(radio);
}

}  // namespace

NDIS_STATUS P2pNicCmdDeviceOnOff(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    if (length < kWordLength) {
        *needed = kWordLength;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *read = kWordLength;
    return kdl_le32((const UCHAR*)payload) ? MpCreateP2pDevHandler(port) : MpDeleteP2pDevHandler(port);
}

NDIS_STATUS P2pNicCmdDeviceStop(MP_PORT* port, PVOID, ULONG, PULONG, PULONG)
{
    if (!proprietary_p2p(port) || port->PortType != MP_PORT_TYPE_P2P_DEVICE)
        return NDIS_STATUS_NOT_SUPPORTED;
    P2pDevStop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdOidScanRequest(MP_PORT* port, PVOID payload, ULONG length, PULONG read, PULONG needed)
{
    MP_ADAPTER* a = port->Adapter;
    if (InterlockedCompareExchange(&a->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (!payload || length < kPrivateScanShortest) {
        *needed = kPrivateScanShortest;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = kPrivateScanShortest;
    const UCHAR* b = (const UCHAR*)payload;
    const ULONG private_id = kdl_le32(b);
    const UCHAR* request = b + kWordLength;
    const ULONG request_length = length - kWordLength;
    NDIS_STATUS status = MpValidateScanRequest(a, request, request_length);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    return MpScanAfterReset(port, private_id, MpCurrentRequestId(port), request, request_length, 0, kScanRetries);
}
