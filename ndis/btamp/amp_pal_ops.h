// The 802.11 side of the PAL: the operations table the PAL core drives the
// BT-AMP port with (private OIDs through the miniport's own OID path), the
// transmit frame pool, and the four callbacks the miniport calls back.
#pragma once

#include "kdl/os/win_nwf/pal_host_services.h"
#include "pal/pal_types.h"
#include "platform/ndis_nbl.h"

// Amp11PalRegisterOps and the 802.11-side report codes are in
// kdl/os/win_nwf/pal_host_services.h, which the PAL core shares.

// A port event as the AMP port reports it to the PAL.
struct AMP_PORT_EVENT {
    ULONG PortNumber;
    ULONG Type;           // AMP_EVENT_*
    NDIS_STATUS Status;
    ULONG Reserved;       // 0
    ULONG DataLength;
    PVOID Data;
};

constexpr ULONG AMP_EVENT_BSS_START = 1;
constexpr ULONG AMP_EVENT_BSS_STOP = 2;
constexpr ULONG AMP_EVENT_PEER_LINK = 3;        // 20 bytes: status, address, (pad) 6, link flag
constexpr ULONG AMP_EVENT_PEER_LINK_DOWN = 4;   // 12 bytes: reason, address
constexpr ULONG AMP_EVENT_POWER_DOWN = 5;
constexpr ULONG AMP_EVENT_RADIO_AVAILABLE = 6;
constexpr ULONG AMP_EVENT_RADIO_UNAVAILABLE = 7;
constexpr ULONG AMP_EVENT_POWER_UP = 8;
constexpr ULONG AMP_PEER_LINK_RECORD = 20;
constexpr ULONG AMP_PEER_DOWN_RECORD = 12;
constexpr ULONG AMP_PEER_LINK_KIND_AT = 12;      // the 32-bit 6
constexpr ULONG AMP_PEER_LINK_FLAG_AT = 16;

// The transmit frame pool: 72 frames of 1604 data bytes with a 48-byte
// context area that holds the frame's descriptor.
constexpr ULONG AMP_TX_FRAMES = 72;
constexpr ULONG AMP_TX_FRAME_DATA = 1604;
constexpr ULONG AMP_TX_POOL_DATA_SIZE = 1616;   // the frame data rounded up to 16
constexpr ULONG AMP_TX_CONTEXT_SIZE = 48;

// The callbacks, in the adapter's order (OID completion, event, send
// completion, receive).
void Amp11PalOidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status, MP_ADAPTER* adapter);
void Amp11PalEventCallback(const AMP_PORT_EVENT* event, MP_ADAPTER* adapter);
void Amp11PalSendComplete(PNET_BUFFER_LIST nbls, ULONG flags);
void Amp11PalReceive(PNET_BUFFER_LIST nbls, ULONG port_number, ULONG count, ULONG flags, MP_ADAPTER* adapter);
