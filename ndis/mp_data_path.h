// What the adapter's life cycle and the lower-layer glue call of the send
// and receive paths: their NDIS handlers, the engines' set-up and tear-down
// and the passes the device layer's deferred routine runs. Their bodies come
// with the send and receive paths; until then the declarations are all
// there is.
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_PORT;
struct wbuf;

void MPSendNetBufferLists(NDIS_HANDLE adapter_context, struct _NET_BUFFER_LIST* nbls, ULONG port_number,
                          ULONG send_flags);
void MPReturnNetBufferLists(NDIS_HANDLE adapter_context, struct _NET_BUFFER_LIST* nbls, ULONG return_flags);
void MPCancelSend(NDIS_HANDLE adapter_context, PVOID cancel_id);
// The receive pass and the transmit-completion pass. DISPATCH.
void MpHandleReceive(MP_ADAPTER* adapter);
void MpHandleTxComplete(MP_ADAPTER* adapter);
NDIS_STATUS MpInitializeSendEngine(MP_ADAPTER* adapter);
void MpTerminateSendEngine(MP_ADAPTER* adapter);
NDIS_STATUS MpInitializeReceiveEngine(MP_ADAPTER* adapter);
void MpTerminateReceiveEngine(MP_ADAPTER* adapter);
// Queues a received frame for indication on its port (a raw frame of the
// network-monitor mode for the second). DISPATCH.
int32_t MpRecvQueueFrame(struct _MP_PORT* port, struct wbuf* frame, PVOID rx_status);
int32_t MpRecvQueueRawFrame(struct _MP_PORT* port, struct wbuf* frame, PVOID rx_status);
// A receive context for the access point's relay, null when none is free;
// the relayed mark (bit 0x8) with the indication status cleared.
PVOID MpAllocRecvContext(MP_ADAPTER* adapter);
void MpMarkRecvContextRelayed(PVOID recv_context);
// Runs the sends held back while a scan kept traffic off the air. DISPATCH or below.
void MpProcessPendingSendsAtDispatch(MP_ADAPTER* adapter);
// The send path's core with the port number. DISPATCH.
void MpSendNetBufferListsCore(MP_ADAPTER* adapter, struct _NET_BUFFER_LIST* nbls, ULONG port_number, ULONG flags);
