// The functions the data path's units call of each other (send path, send engine, send completion, receive path, receive
// buffers, pause and reset).
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "platform/ndis_data_path.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_PORT;
typedef struct _MP_PORT MP_PORT;
struct _MP_QUEUE;

// ---- shared helpers --------------------------------------------------------------------------
void MpLockedQueueInit(MP_LOCKED_QUEUE* queue);
PLIST_ENTRY MpQueuePopHead(MP_LOCKED_QUEUE* queue);
void MpQueuePushTail(MP_LOCKED_QUEUE* queue, PLIST_ENTRY entry);
void MpQueuePushHead(MP_LOCKED_QUEUE* queue, PLIST_ENTRY entry);
// Appends a whole list in one hold of the queue's lock; the list is left empty.
void MpQueuePushTailList(MP_LOCKED_QUEUE* queue, PLIST_ENTRY list);
BOOLEAN MpLockedQueueIsEmpty(MP_LOCKED_QUEUE* queue);
// NBL packet queues {first, last, count} linked through NBL.Next.
void PacketQueueAppend(struct _MP_QUEUE* queue, PNET_BUFFER_LIST nbl);
PNET_BUFFER_LIST PacketQueuePopHead(struct _MP_QUEUE* queue);
// Takes the whole chain out, leaving the queue empty; its count in *count.
PNET_BUFFER_LIST PacketQueueTakeAll(struct _MP_QUEUE* queue, ULONG* count);
void MpInitializeLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                               ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
KIRQL MpRaiseToDispatch(void);
MP_PAL_CALLBACKS* MpPalCallbacks(MP_ADAPTER* adapter);

// ---- send path -------------------------------------------------------------------------------------
// The send core: from NDIS (TRUE) or from the access point's relay (FALSE).
void MpSendNetBufferListsCoreEx(MP_ADAPTER* adapter, PNET_BUFFER_LIST nbls, ULONG port_number, ULONG send_flags,
                                BOOLEAN from_ndis);
void MpProcessPendingSends(MP_ADAPTER* adapter);
void MpProcessPendingSendsAtDispatch(MP_ADAPTER* adapter);
void MpRunReadyQueue(MP_ADAPTER* adapter);
NDIS_STATUS MpSendPacket(MP_ADAPTER* adapter, MP_TX_DESC* desc);
void MpFlushReadyQueue(MP_ADAPTER* adapter);
void MpFlushMappingQueue(MP_ADAPTER* adapter);
BOOLEAN MpScanAllowsTraffic(MP_ADAPTER* adapter);
NDIS_STATUS MpGetNetBufferData(PNET_BUFFER nb, PUCHAR* data);
// frame: the send's data where it mapped the current MDL; avail: the bytes of
// that MDL inside the data length.
void MpSetTidFromIpPrecedence(MP_TX_DESC* desc, const UCHAR* frame, ULONG avail);
void MpDhcpDestinationFixup(PNET_BUFFER nb, PUCHAR header);
void MpIpTosTestHook(PNET_BUFFER_LIST nbls);
USHORT IpHeaderChecksum(const UCHAR* data, ULONG length);
// Both read 8 (IsEapolFrame) or 14 (IsEapolKeyMicSecure) bytes from the LLC header.
BOOLEAN IsEapolFrame(const UCHAR* llc);
// An 802.11 data frame of length bytes (three or four addresses, QoS or
// not) carrying EAPOL: the 802.1X type, or a BT-AMP link's security frame.
BOOLEAN IsKeyExchangeFrame(const UCHAR* frame, ULONG length);
BOOLEAN IsEapolKeyMicSecure(const UCHAR* llc);
NDIS_STATUS MpValidateIeList(const UCHAR* buffer, ULONG length);

// ---- send engine -----------------------------------------------------------------------------------
MP_TX_DESC* MpTxDescAlloc(MP_ADAPTER* adapter);
PNET_BUFFER_LIST MpTxDescDetachNbl(MP_TX_DESC* desc);
void MpResetTxDescriptors(MP_ADAPTER* adapter);
NDIS_STATUS MpSendAtDispatch(MP_ADAPTER* adapter, MP_TX_DESC* desc);
NDIS_STATUS MpMapTxDesc(MP_ADAPTER* adapter, MP_TX_DESC* desc);
void MpProcessSGList(PVOID device_object, PVOID reserved, PSCATTER_GATHER_LIST list, PVOID context);
void MpTxDescMapped(MP_TX_DESC* desc);
void MpSetTxDescMapStatus(MP_TX_DESC* desc, NDIS_STATUS status);
void MpRunMappingQueue(MP_ADAPTER* adapter);
NDIS_STATUS MpSubmitTxDesc(MP_TX_DESC* desc);
NDIS_STATUS MpAllocTxDmaMemory(MP_ADAPTER* adapter, ULONG size, MP_TX_BUFFER* entry);
NDIS_STATUS MpAllocTxSharedBlocks(MP_ADAPTER* adapter, ULONG count);
void MpFreeTxSharedBlocks(MP_ADAPTER* adapter);

// ---- send completion ------------------------------------------------------------------------------
// Frees a descriptor's scatter-gather lists. DISPATCH.
void MpTxDescFreeSgLists(MP_ADAPTER* adapter, MP_TX_DESC* desc);
// The send-complete flag of the caller's level.
ULONG MpSendCompleteLevelFlag(void);
void MpTxDescDone(MP_ADAPTER* adapter, MP_TX_DESC* desc, NDIS_STATUS status);
void MpCompleteSends(MP_ADAPTER* adapter, BOOLEAN at_dispatch);
PNET_BUFFER_LIST MpCompleteApQueuedNbls(MP_ADAPTER* adapter, PNET_BUFFER_LIST nbls, BOOLEAN at_dispatch);
void MpFlushPendingSends(MP_ADAPTER* adapter);
// The one exit of every send completion: the AMP port's NBLs to the PAL's
// callback, the others to NDIS with the flags; each port's outstanding
// sends lowered.
void MpSendCompleteNbls(PNET_BUFFER_LIST nbls, ULONG flags, NDIS_STATUS reason);

// ---- receive ------------------------------------------------------------------------------------------
BOOLEAN MpRecvShouldAccept(MP_PORT* port, wbuf* frame);
BOOLEAN MpRecvFilterAccepts(MP_PORT* port, wbuf* frame);
void MpIndicateReceiveQueues(MP_ADAPTER* adapter, BOOLEAN at_dispatch);
void MpReturnRecvContext(MP_ADAPTER* adapter, MP_RECV_CONTEXT* context, BOOLEAN at_dispatch);
// Gives back, never indicated, every frame still waiting in the receive
// queues: its buffer to the device layer, its context to the free list.
void MpReturnReceiveQueues(MP_ADAPTER* adapter);
void MpPortAgeDefrag(MP_PORT* port);
NDIS_STATUS MpTakeRecvContext(MP_ADAPTER* adapter, MP_RECV_CONTEXT** context);
// Zero-fills a context and gives it its NBL, pointing at its metadata; 0xC000009A without one.
NDIS_STATUS MpInitRecvContext(MP_ADAPTER* adapter, MP_RECV_CONTEXT* context);
// Frees the context's NBL, when it has one.
void MpFreeRecvContextNbl(MP_ADAPTER* adapter, MP_RECV_CONTEXT* context);
void MpFreeRecvContext(MP_ADAPTER* adapter, MP_RECV_CONTEXT* context);
void MpClearRecvContext(MP_RECV_CONTEXT* context);
NDIS_STATUS MpAllocRxDmaMemory(MP_ADAPTER* adapter, ULONG size, MP_RX_BUFFER* record);
void MpFreeRxDmaMemory(MP_ADAPTER* adapter, ULONG size, MP_RX_BUFFER* record);
NDIS_STATUS MpAllocRxSharedBlocks(MP_ADAPTER* adapter);
void MpFreeRecvSharedMemory(MP_ADAPTER* adapter);
// Access-point forwarding mode (64 bytes in front of every receive buffer).
BOOLEAN MpApForwardingMode(MP_ADAPTER* adapter);

// ---- pause, restart, reset ------------------------------------------------------------------------
NDIS_STATUS MpPauseAdapter(MP_ADAPTER* adapter, BOOLEAN wait);
// Closes the data path's gates and waits for them to drain (only the first
// of nested pausers); reopens them when the last one resumes. PASSIVE.
void MpPauseDataPath(MP_ADAPTER* adapter);
void MpResumeDataPath(MP_ADAPTER* adapter);
NDIS_STATUS MpRestartAdapter(MP_ADAPTER* adapter);
NDIS_STATUS MpInternalPause(MP_ADAPTER* adapter);
NDIS_STATUS MpInternalRestart(MP_ADAPTER* adapter);
void MpFlushSendQueues(MP_ADAPTER* adapter);
void MpOnSurpriseRemoval(MP_ADAPTER* adapter);
// The reset parameter record (20 bytes).
// The 802.11 reset fills it as {keep address, 0x2 PHY | 0x4 MAC | 0x8 default
// MIB, address, default phy mode}.
typedef struct _MP_RESET_PARAMETERS {
    ULONG Type;          // 0 NDIS reset, 1 802.11 reset keeping the address, 2 internal reset and power
    ULONG Flags;         // 0x1 unless the radio is off; 0x10 keep the send queues
    UCHAR Address[6];    // the 802.11 reset's new address (Type 0)
    UCHAR Reserved[2];
    ULONG DefaultPhyMode;
} MP_RESET_PARAMETERS;
static_assert(sizeof(MP_RESET_PARAMETERS) == 20);
// Configuration defaults of the data path (until the registry sets them).
void MpSetDataPathDefaults(MP_ADAPTER* adapter);
NDIS_STATUS MpResetHardware(MP_ADAPTER* adapter, MP_RESET_PARAMETERS* parameters, MP_PORT* default_port);
