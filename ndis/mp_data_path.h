// What the adapter's life cycle and the lower-layer glue call of the send
// and receive paths: their NDIS handlers, the engines' set-up and tear-down
// and the passes the device layer's deferred routine runs. Their bodies come
// with the send and receive paths; until then the declarations are all
// there is.
#pragma once

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;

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
