// The Wi-Fi Direct device port's action-frame requests: the records it
// hands the protocol object one at a time, their send-complete and the
// received-frame indications, and the adapter's vendor elements merged into
// what the port sends (wfd_action.cpp).
#pragma once

#include "ndis/port_main.h"

struct p2p_tx_action_params;

// Vendor-element frame masks.
constexpr ULONG WFD_VENDOR_IE_BEACON = 0x1;
constexpr ULONG WFD_VENDOR_IE_PROBE_REQUEST = 0x2;
constexpr ULONG WFD_VENDOR_IE_PROBE_RESPONSE = 0x4;
constexpr ULONG WFD_VENDOR_IE_DEVICE_SLOT = 0x8;
constexpr ULONG WFD_VENDOR_IE_ASSOC_RESPONSE = 0x10;

// The data of the adapter's vendor records whose mask shares a bit with
// `mask`, in a zeroed buffer from the radio's allocator (*buffer null and
// *length 0 for none). No memory: *buffer null with a nonzero *length.
void WfdCollectVendorIe(MP_PORT* port, ULONG mask, PUCHAR* buffer, PULONG length);
// The elements followed by the vendor elements of `mask` (none when the
// elements are absent or empty); same conventions as above.
void WfdMergeAdditionalIe(MP_PORT* port, const UCHAR* ies, ULONG length, ULONG mask, PUCHAR* buffer,
                          PULONG total);
// Releases a buffer of the two above.
void WfdFreeIeBuffer(MP_PORT* port, PUCHAR buffer);

// Queues the record (if any) and hands queued records to the protocol
// object while none is in flight: 0, or the object's refusal of `record`
// (already released then).
NDIS_STATUS WfdSubmitRequest(MP_PORT* port, struct p2p_tx_action_params* record);
void WfdFreeRequest(MP_PORT* port, struct p2p_tx_action_params* record);
// Fails every queued record (not the one in flight) with 0xC0000001.
void WfdFlushPendingRequests(MP_PORT* port);
void WfdIndicateSendFailure(MP_PORT* port, const struct p2p_tx_action_params* record);
// A received request's context as the operating system sees it: the
// port's duplicate (null without memory). The oldest of more than eight
// goes.
PVOID WfdKeepRequestContext(MP_PORT* port, struct ieee80211_p2p_rx_context* context);
// A duplicate the reply's record owns of a context the port handed out;
// null for one it does not know (or without memory).
struct ieee80211_p2p_rx_context* WfdDupRequestContext(MP_PORT* port, PVOID os_context);
void WfdReleaseRequestContexts(MP_PORT* port);
// The reply OIDs of the direct path (WfdDirectOidRequest dispatches them):
// 0x40230001 when the frame's record was queued; 0xC0010014 with *needed
// for a short buffer or elements past it, 0xC0010015 for a bad header or
// group id, 0xC000009A for no memory, a refused record or a received frame's
// context the port does not know.
NDIS_STATUS WfdSendGoNegotiationResponse(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS WfdSendGoNegotiationConfirmation(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS WfdSendInvitationResponse(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
NDIS_STATUS WfdSendProvisionDiscoveryResponse(MP_PORT* port, PVOID buffer, ULONG length, PULONG read, PULONG needed);
// The protocol object's transmit-status and received-frame events.
void WfdIndicateSendComplete(MP_PORT* port, const void* event);
void WfdIndicateReceivedFrame(MP_PORT* port, const void* event);
