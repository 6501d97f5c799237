// The operating system's set OIDs that start an access point and manage its
// peers and elements: each checks the buffer and the port, then hands the
// record to the access-point port.
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extap/ap_main.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_oid_handlers.h"
#include "ndis/mp_oid_role_sets.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr NDIS_STATUS kShort = (NDIS_STATUS)0xC0010014;
constexpr NDIS_STATUS kMalformed = (NDIS_STATUS)0xC0010015;
constexpr NDIS_STATUS kOverflow = (NDIS_STATUS)0x80000005;
constexpr NDIS_STATUS kWrongState = (NDIS_STATUS)0xC0000184;
constexpr NDIS_STATUS kRadioOff = (NDIS_STATUS)0xC0232002;
constexpr ULONG kAdditionalIeSize = 20;
constexpr ULONG kDisassociateSize = 12;
constexpr uint32_t kVapParamWps = 15;

// Chooses the setter in MpOidSetAdditionalIe. A port type that is not listed, MP_PORT_TYPE_AP
// among them, takes the default and goes to ApSetAdditionalIe.
bool is_group_owner_like(const MP_PORT* port)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_DEVICE:
    case MP_PORT_TYPE_SECONDARY_AP: return true;
    default: return false;
    }
}

}  // namespace

NDIS_STATUS MpStartApRequest(MP_PORT* port, PVOID, ULONG, PULONG read, PULONG needed)
{
    // Exchanging 0 for 0 leaves Flags as it was, so this is an atomic read of the flag word.
    if (InterlockedCompareExchange(&port->Adapter->Flags, 0, 0) & MP_ADAPTER_RADIO_OFF)
        return kRadioOff;
    // A start is accepted from the INIT state alone, so a port that has moved on is refused before
    // its channel is touched.
    if (port->PortState != MP_PORT_STATE_INIT)
        return kWrongState;
    *read = 0;
    *needed = 0;
    // Both channel choices must come before Ap11StartAp. The default is set only while the access
    // point is idle.
    if (port->PortType == MP_PORT_TYPE_AP && ApPortGetState(port) == AP_STATE_IDLE)
        ApSetDefaultChannel(port);
    if (port->PortType == MP_PORT_TYPE_WFD_GO && port->Adapter->GoChannelHintEnable)
        MpChooseGroupOwnerChannel(port);
    return Ap11StartAp(port);
}

NDIS_STATUS MpSetWpsEnabled(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // One byte is enough; a longer buffer is accepted and its first byte alone is used.
    if (length == 0) {
        *needed = 1;
        return kOverflow;
    }
    *read = 1;
    // A port without a Vap has nowhere to put the setting; the request still succeeds with one
    // byte read.
    if (port->Vap)
        wlan_vap_param_set(port->Vap, kVapParamWps, *(const UCHAR*)buffer);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetDisassociatePeer(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    // The state is tested before the length, so a short buffer on a port that is not operating
    // gets kWrongState and needed stays 0.
    if (port->PortState != MP_PORT_STATE_OP)
        return kWrongState;
    if (length < kDisassociateSize) {
        *needed = kDisassociateSize;
        return kShort;
    }
    ULONG unused = 0;
    // The callee's needed size goes to a local, so needed stays 0 if it fails. On success read
    // becomes the fixed record size, however long the buffer was.
    const NDIS_STATUS s = ApDisassociatePeer(port, buffer, length, read, &unused);
    if (s == NDIS_STATUS_SUCCESS)
        *read = kDisassociateSize;
    return s;
}

NDIS_STATUS MpOidSetAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed)
{
    *read = 0;
    *needed = 0;
    const auto* b = (const UCHAR*)buffer;
    // The length test comes first because it guards the reads of b[2] and b[3]. They form a
    // little-endian size: 0x14, 0x00 is 20 and passes, 0x13, 0x00 is 19 and is refused.
    if (length < 4 || (ULONG)(b[2] | b[3] << 8) < kAdditionalIeSize)
        return kMalformed;
    ULONG size = 0;
    ULONG unused = 0;
    // Validation runs before either setter. Its size serves twice: as needed when the buffer is
    // short, and as read once the setter succeeds.
    NDIS_STATUS s = ApValidateAdditionalIe(buffer, length, &unused, &size);
    if (s == kShort)
        *needed = size;
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    s = is_group_owner_like(port) ? GoSetAdditionalIe(port, buffer, length, &unused, &unused)
                                  : ApSetAdditionalIe(port, buffer, length, &unused, &unused);
    if (s == NDIS_STATUS_SUCCESS)
        *read = size;
    return s;
}
