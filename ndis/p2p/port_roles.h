// What the port manager and the OID path call of the Wi-Fi Direct ports,
// the soft access point and the AMP port: the per-type port operations, the
// role pre-filters of the OID path and the roles' indication offers. Their
// bodies come with those ports; until then the declarations are all there is.
#pragma once

#include "ndis/port_bss_entry.h"
#include "ndis/port_main.h"
#include "umac/p2p/ieee80211_p2p_device.h"

struct wbuf;

// ---- role pre-filters and indication offers on a station port ----------------------------
// 0xC0010017: not handled (*handled FALSE); any other status ends the request.
NDIS_STATUS VistaApOidFilter(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, PBOOLEAN handled);
NDIS_STATUS P2pVstaOidFilter(MP_PORT* port, PNDIS_OID_REQUEST request, BOOLEAN inner, PBOOLEAN handled);
// True when the role consumed the indication.
BOOLEAN VistaApIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size);
BOOLEAN P2pVstaIndicateStatus(MP_PORT* port, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size);
NDIS_STATUS P2pVstaAllocate(MP_PORT* port);
// The roles' data-path hooks: active tests, a sent NBL shown to the role,
// received chains the role may take frames out of (lowering the count),
// the relay's NBL completed with its receive context given back.
BOOLEAN VistaApIsActive(MP_PORT* port);
BOOLEAN P2pVstaIsActive(MP_PORT* port);
void VistaApSend(MP_PORT* port, struct _NET_BUFFER_LIST* nbl);
void P2pVstaSend(MP_PORT* port, struct _NET_BUFFER_LIST* nbl);
void VistaApReceive(MP_PORT* port, struct _NET_BUFFER_LIST** nbls, ULONG* count, ULONG flags);
void P2pVstaReceive(MP_PORT* port, struct _NET_BUFFER_LIST** nbls, ULONG* count, ULONG flags);
void ApCompleteQueuedFrame(MP_ADAPTER* adapter, struct _NET_BUFFER_LIST* nbl, BOOLEAN at_dispatch);
// Forwards an AMP port event to the PAL (nothing without its callback):
// the status (pointer-sized) and the data with its length.
void Amp11IndicatePalEvent(MP_PORT* port, ULONG event, PVOID status, PVOID data, ULONG length);
void P2pVstaFree(MP_PORT* port);

// ---- allocation and the per-type steps ------------------------------------------------------
NDIS_STATUS ApAllocatePort(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* address, MP_PORT** port);
NDIS_STATUS WfdAllocatePort(MP_ADAPTER* adapter, const UCHAR* address, MP_PORT** port);
NDIS_STATUS P2pClientAllocatePort(MP_ADAPTER* adapter, MP_PORT_TYPE type, const UCHAR* address, MP_PORT** port);
NDIS_STATUS P2pDevAllocatePort(MP_ADAPTER* adapter, const UCHAR* address, MP_PORT** port);
NDIS_STATUS Amp11AllocatePort(MP_ADAPTER* adapter, const UCHAR* address, MP_PORT** port);

void ApTerminate(MP_PORT* port);
void WfdTerminate(MP_PORT* port);
void P2pClientTerminate(MP_PORT* port);
void P2pDevTerminate(MP_PORT* port);
void Amp11Terminate(MP_PORT* port);

NDIS_STATUS ApStartPort(MP_PORT* port);
NDIS_STATUS P2pClientStart(MP_PORT* port);
NDIS_STATUS P2pDevStart(MP_PORT* port);
NDIS_STATUS Amp11Start(MP_PORT* port);

NDIS_STATUS ApStopPort(MP_PORT* port);
void WfdStop(MP_PORT* port);
void P2pClientStop(MP_PORT* port);
void P2pClientCommonStop(MP_PORT* port);
void P2pDevStop(MP_PORT* port);
NDIS_STATUS Amp11StopPort(MP_PORT* port, ULONG reason);

NDIS_STATUS ApResetStart(MP_PORT* port, ULONG kind);
NDIS_STATUS WfdResetStart(MP_PORT* port, ULONG kind);
NDIS_STATUS P2pClientResetStart(MP_PORT* port, ULONG kind);
NDIS_STATUS P2pClientResetStartSecondary(MP_PORT* port, ULONG kind);
NDIS_STATUS P2pDevResetStart(MP_PORT* port, ULONG kind);
NDIS_STATUS Amp11ResetStart(MP_PORT* port);
NDIS_STATUS WfdResetEnd(MP_PORT* port);
NDIS_STATUS P2pClientResetEnd(MP_PORT* port, ULONG kind);
void WfdPreReset(MP_PORT* port);
void WfdPostReset(MP_PORT* port);
void P2pDevPreReset(MP_PORT* port);
void P2pDevPostReset(MP_PORT* port);

NDIS_STATUS ApOnSurpriseRemoval(MP_PORT* port);
NDIS_STATUS WfdOnSurpriseRemoval(MP_PORT* port);
NDIS_STATUS P2pClientOnSurpriseRemoval(MP_PORT* port);
NDIS_STATUS P2pDevOnSurpriseRemoval(MP_PORT* port);
NDIS_STATUS Amp11OnSurpriseRemoval(MP_PORT* port);

NDIS_STATUS P2pCancelActivity(MP_PORT* port, PVOID scan_id, BOOLEAN wait);

NDIS_STATUS ApSetPower(MP_PORT* port, ULONG device_state);
NDIS_STATUS WfdSetPower(MP_PORT* port, ULONG device_state);
NDIS_STATUS P2pDevSetPower(MP_PORT* port, ULONG device_state);
NDIS_STATUS P2pClientSetPower(MP_PORT* port, ULONG device_state, PVOID unused);
NDIS_STATUS Amp11SetPower(MP_PORT* port, ULONG device_state, PVOID unused);

// ---- the BT-AMP port's targets of the PAL's private OIDs ----------------------------------------
// 0 with the BSS start queued (event 1 tells its end); a refused phy mode or
// channel: its status.
NDIS_STATUS Amp11StartPort(MP_PORT* port, const struct _DOT11_SSID* ssid, const UCHAR* country, UCHAR channel);
// BSS down: event 2 at once; else the stop queued (event 2 after it). 0 or 0xC000009A.
NDIS_STATUS Amp11StopPortRequest(MP_PORT* port);
// The miniport's activation request reaches the port through this entry.
inline NDIS_STATUS Amp11ActivatePort(MP_PORT* port) { return Amp11StopPortRequest(port); }
// 0xC0000001 when the seven slots are taken or no record can be made.
NDIS_STATUS Amp11AddPeer(MP_PORT* port, const UCHAR* peer, UCHAR joining);
// 0 when the peer has no record.
NDIS_STATUS Amp11RemovePeer(MP_PORT* port, const UCHAR* peer);
// The peer's transmit power; 0xC0000001 for a peer without a record.
NDIS_STATUS Amp11SetShortRangeMode(MP_PORT* port, USHORT power, PVOID peer);
// The local AMP ASSOC data; 0x80000005 with the needed length in *length.
NDIS_STATUS Amp11GetLocalAssocData(MP_PORT* port, PVOID buffer, PULONG length);
// The country's (buffer bytes 0-2) 2.4 and 5 GHz regulatory groups into bytes 3 and 4.
NDIS_STATUS Amp11GetRegulatoryInfo(MP_PORT* port, PVOID buffer, PULONG length);
// The port record of 16-bit words and the peers' addresses as they fit.
NDIS_STATUS Amp11QueryPort(MP_PORT* port, PVOID record, ULONG length, PULONG written, PULONG needed);

// True while the Wi-Fi Direct client port is connected to its group owner.
BOOLEAN P2pClientIsConnected(MP_PORT* port);
// The Wi-Fi Direct device port's flags: a discovery runs; the port is
// discoverable. Both 0 on any other port type.
BOOLEAN WfdIsDiscovering(MP_PORT* port);
BOOLEAN WfdIsListening(MP_PORT* port);
// Frees the client's work item and detaches its protocol module.
void WfdClientDeleteVap(MP_PORT* port);

// ---- the access point's relay -----------------------------------------------------------------
BOOLEAN ApClassifyQueuedFrame(MP_PORT* port, struct wbuf* frame);
struct _NET_BUFFER_LIST* ApPrepareQueuedFrame(MP_PORT* port, PVOID recv_context, struct wbuf* frame);

// ---- the protocol layer's Wi-Fi Direct objects a port owns ----------------------------------
// The protocol-layer object the type's tail keeps (P2P protocol, client or
// group owner), null when none.
PVOID P2pPortProtocolObject(MP_PORT* port);
// A P2P device's private media-specific indication on the adapter's default
// port: the event code, its payload and the frame bytes appended.
void P2pIndicatePrivateEvent(MP_PORT* port, ULONG event, const void* payload, ULONG payload_length,
                             const void* frame, ULONG frame_length);

// The connect and disconnect requests of the Wi-Fi Direct client ports.
NDIS_STATUS P2pClientConnect(MP_PORT* port);
NDIS_STATUS WfdConnectToGroup(MP_PORT* port);
NDIS_STATUS WfdDisconnectFromGroup(MP_PORT* port);
NDIS_STATUS P2pClientStopConnection(MP_PORT* port);
NDIS_STATUS P2pDevFlushBssList(MP_PORT* port);
NDIS_STATUS P2pClientSetMediaStreaming(MP_PORT* port, UCHAR value);
NDIS_STATUS ApSetMediaStreaming(MP_PORT* port, UCHAR value);
NDIS_STATUS P2pClientSetAssociationParams(MP_PORT* port, const void* record, ULONG length);
NDIS_STATUS P2pClientQueryMediaStreaming(MP_PORT* port, PUCHAR value);
NDIS_STATUS ApQueryMediaStreaming(MP_PORT* port, PUCHAR value);
NDIS_STATUS P2pClient11EnumerateAssociationInfo(MP_PORT* port, void* list, ULONG length);
NDIS_STATUS ApEnumPeerInfo(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed);
NDIS_STATUS ApQueryAdditionalIe(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed);
NDIS_STATUS ApEnumBss(MP_PORT* port, PVOID buffer, ULONG length, PULONG bytes_written, PULONG bytes_needed);
// The access point's link speeds in kbit/s.
ULONG ApGetRxLinkSpeed(MP_PORT* port);
ULONG ApGetTxLinkSpeed(MP_PORT* port);

// ---- the roles' configuration OIDs (the port configuration OIDs' type steps) ----------------
NDIS_STATUS ApSetAutoConfig(MP_PORT* port, ULONG flags);
NDIS_STATUS ApQueryAutoConfig(MP_PORT* port, PULONG flags);
NDIS_STATUS ApSetExcludedMacList(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS ApQueryExcludedMacList(MP_PORT* port, PVOID buffer, ULONG length, PULONG written, PULONG needed);
NDIS_STATUS P2pClientSetExcludedMacList(MP_PORT* port, const void* list, PULONG bytes_read);
NDIS_STATUS P2pClientQueryExcludedMacList(MP_PORT* port, void* list, ULONG length);
NDIS_STATUS WfdDirectOidRequest(MP_PORT* port, PNDIS_OID_REQUEST request);

// ---- the Wi-Fi Direct ports' steps behind the OID path's checks ------------------------------
// Device-port steps answer 0xC00000BB on other port types.
NDIS_STATUS WfdSetDeviceCapability(MP_PORT* port, PVOID record, ULONG length);
NDIS_STATUS WfdSetGroupOwnerCapability(MP_PORT* port, PVOID record, ULONG length);
NDIS_STATUS WfdSetDeviceInfo(MP_PORT* port, PVOID record, ULONG length);
NDIS_STATUS WfdSetSecondaryDeviceTypes(MP_PORT* port, PVOID list, ULONG length);
NDIS_STATUS WfdSetGroupJoinParameters(MP_PORT* port, PVOID record);
NDIS_STATUS WfdSetDesiredGroupId(MP_PORT* port, PVOID group_id);
// Byte 4 of the 6-byte record: 1, 6 or 11, else 0xC000000D.
NDIS_STATUS WfdSetListenChannel(MP_PORT* port, PVOID record);
// The listen-channel OID's entry into the same setting.
inline NDIS_STATUS WfdSetListenParam(MP_PORT* port, PVOID record) { return WfdSetListenChannel(port, record); }
// 0, 16 or 24 (not, auto, high availability), else 0xC0010015.
NDIS_STATUS WfdSetListenState(MP_PORT* port, ULONG value);
NDIS_STATUS WfdSetAdditionalIe(MP_PORT* port, PVOID record);
// 0 when discovery started (its end is indicated later); a short buffer
// gives 0xC0010014 with *needed written.
NDIS_STATUS WfdDiscoverRequest(MP_PORT* port, PVOID record, ULONG length, PULONG needed);
NDIS_STATUS WfdStopDiscovery(MP_PORT* port, PVOID unused, ULONG unused_length, PULONG read);
// 0x40230001 when the frame's request was queued.
NDIS_STATUS WfdSendGoNegotiationRequest(MP_PORT* port, PVOID record);
NDIS_STATUS WfdSendInvitationRequest(MP_PORT* port, PVOID record);
NDIS_STATUS WfdSendProvisionDiscoveryRequest(MP_PORT* port, PVOID record);
// Byte 4 of the buffer becomes the radio's P2P operating channel (type 3 or
// 7 ports); a device port's protocol object takes the new setting.
NDIS_STATUS WfdSetOperatingChannel(MP_PORT* port, PVOID buffer, ULONG unused, PULONG written);
// The private query 0xFFA31013's entry into the same setting.
inline NDIS_STATUS WfdPrivateQuery13(MP_PORT* port, PVOID buffer, ULONG unused, PULONG written)
{
    return WfdSetOperatingChannel(port, buffer, unused, written);
}
// The device list as a byte array: adds to its byte count and total.
NDIS_STATUS WfdEnumBssList(MP_PORT* port, PVOID array, ULONG length);
// 0, or 0xC000000D on a port that is not a Wi-Fi Direct device port.
NDIS_STATUS WfdQueryDialogToken(MP_PORT* port, PUCHAR token);
// The listen channel written 4 bytes into the record.
NDIS_STATUS WfdQueryListenChannel(MP_PORT* port, PVOID record);
// A peer's stored beacon or probe-response elements; 0xC0010015 for
// buffers of 15 bytes or less.
// The additional elements of OID_DOT11_ADDITIONAL_IE's longer form (with
// association-response elements) on the P2P-type ports.
NDIS_STATUS GoSetAdditionalIeEx(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS WfdQueryPeer(MP_PORT* port, PVOID buffer, ULONG length, ULONG length_again, PULONG written, PULONG needed);
NDIS_STATUS WfdQueryPeerIe(MP_ADAPTER* adapter, PVOID buffer, ULONG length, PULONG found, PULONG copied);
NDIS_STATUS P2pClientSetPowerMgmtRequest(MP_PORT* port, ULONG level);
// The NDIS_PORT_STATE record of a client port (header written).
NDIS_STATUS P2pClientQueryPortState(MP_PORT* port, PVOID record);
