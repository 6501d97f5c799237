// The send and receive engines' state inside MP_ADAPTER, the receive
// context (MP_RECV_CONTEXT) and the functions the data path's units call of
// each other (send path, send engine, send completion, receive path, receive
// buffers, pause and reset).
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "ndis/mp_wbuf_pool.h"
#include "platform/ndis_data_path.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct _MP_PORT;
typedef struct _MP_PORT MP_PORT;
struct _MP_QUEUE;

// An interlocked queue: a list guarded by its own spin lock.
typedef struct _MP_LOCKED_QUEUE {
    KSPIN_LOCK Lock;
    LIST_ENTRY List;
} MP_LOCKED_QUEUE;

// A 64 KB shared-memory block cut into 4096-byte slots (pages).
typedef struct _MP_SHARED_BLOCK {
    ULONG Slots;                 // 16
    ULONG FreeSlots;
    ULONG NextOffset;            // send side: where the next area starts
    ULONGLONG Physical;
    PUCHAR Address;
    ULONG UsedMask;              // receive side: slots in use, so a freed slot returns to its block
} MP_SHARED_BLOCK;

constexpr ULONG MP_SHARED_BLOCK_SIZE = 0x10000;
constexpr ULONG MP_SHARED_SLOT_SIZE = 4096;
constexpr ULONG MP_RX_SHARED_BLOCKS = 33;
constexpr ULONG MP_TX_SHARED_BLOCKS = 552;
constexpr ULONG MP_TX_DATA_BUFFER_SIZE = 3852;       // driver-built frames and kind-4 receive buffers
constexpr ULONG MP_RX_DATA_BUFFER_SIZE_AP = 3916;    // kind-4 receive buffers with 64 bytes in front
constexpr ULONG MP_RX_HEADER_ROOM = 64;
constexpr ULONG MP_SG_LISTS_PER_DESC = 4;
constexpr ULONG MP_MAX_TX_SEGMENTS = 64;
constexpr LONG MP_RECV_LOW_WATER = 32;               // free contexts below which frames return at once
constexpr LONG MP_DEFRAG_PASSES = 250;
constexpr ULONG MP_TX_BUFFER_BASE_COUNT = 40;

// Adapter flags that refuse data-path work (unless 0x2 is set with them).
constexpr LONG MP_ADAPTER_SEND_REFUSE_MASK = 0x5837D;
// Relay NBLs of the access point and the miniport's bits of NBL Flags.
constexpr ULONG MP_NBL_FLAG_RELAY = 0x1000;
constexpr ULONG MP_NBL_FLAGS_MINIPORT = 0xF000;

// State flags of a send descriptor.
constexpr USHORT MP_TX_MAPPED = 0x4;
constexpr USHORT MP_TX_MAP_FAILED = 0x8;
constexpr USHORT MP_TX_MAP_REFUSED = 0x10;
constexpr USHORT MP_TX_STACK_NBL = 0x20;
constexpr USHORT MP_TX_OWN_NBL = 0x40;
constexpr UCHAR MP_TX_KIND_BOUND = 0x4;

// The PAL's callback block as four pointers: its context, the event
// callback, the receive callback and the send-completion callback.
typedef void (*MP_AMP_RECEIVE_CALLBACK)(PNET_BUFFER_LIST nbls, ULONG port_number, ULONG count, ULONG flags,
                                        MP_ADAPTER* adapter);
typedef void (*MP_AMP_SEND_COMPLETE_CALLBACK)(PNET_BUFFER_LIST nbls, ULONG flags);
typedef struct _MP_PAL_CALLBACKS {
    PVOID Context;
    PVOID EventCallback;
    MP_AMP_RECEIVE_CALLBACK ReceiveCallback;
    MP_AMP_SEND_COMPLETE_CALLBACK SendCompleteCallback;
} MP_PAL_CALLBACKS;
static_assert(sizeof(MP_PAL_CALLBACKS) == 32, "the PAL's callback block is 32 bytes");
constexpr ULONG MP_AMP_PORT_NUMBER = 100;

// One receive context per NBL given to NDIS.
typedef struct _MP_RECV_CONTEXT {
    SLIST_ENTRY FreeLink;               // free-context list
    PNET_BUFFER_LIST Nbl;               // its own NBL for life
    ULONG Flags;                        // MP_RECV_CTX_*
    wbuf* Wbuf;                         // the frame (first of a chain)
    DOT11_EXTSTA_RECV_CONTEXT Metadata;
} MP_RECV_CONTEXT, *PMP_RECV_CONTEXT;
constexpr ULONG MP_RECV_CTX_LOW_RESOURCES = 0x1;
constexpr ULONG MP_RECV_CTX_IN_USE = 0x2;
constexpr ULONG MP_RECV_CTX_ONE_OFF = 0x4;
constexpr ULONG MP_RECV_CTX_RELAYED = 0x8;


typedef struct _MP_SEND_ENGINE {
    // configuration
    ULONG DescriptorCount;              // halved on no-resources while at least 64
    ULONG BufferCount;
    ULONG PerVapPendingLimit;           // a vap with this many frames outstanding gets no more
    ULONG TosTestSwitch;
    ULONG DhcpFixup;
    ULONG EapolKeyDelayMs;
    ULONG PostEapolGuard;               // 1 = on
    ULONG AlwaysSuccess;
    UCHAR RadioEapolDelay;              // the radio configuration's EAPOL-delay byte
    // records
    MP_TX_DESC* Descriptors;
    MP_TX_BUFFER* Buffers;
    MP_LOCKED_QUEUE FreeDescriptors;
    MP_LOCKED_QUEUE ReadyQueue;
    MP_LOCKED_QUEUE MappingQueue;
    MP_LOCKED_QUEUE FreeBuffers;
    volatile LONG ReadyRunner;
    volatile LONG MappingRunner;
    NDIS_HANDLE NblPool;
    NPAGED_LOOKASIDE_LIST Adjust16;
    NPAGED_LOOKASIDE_LIST Adjust8;
    NPAGED_LOOKASIDE_LIST DataLookaside;
    BOOLEAN LookasidesReady;
    BOOLEAN Ready;                      // set up and not yet torn down
    NDIS_HANDLE SgDmaHandle;
    ULONG SgListSize;
    PUCHAR ListStorage;
    MP_SHARED_BLOCK Blocks[MP_TX_SHARED_BLOCKS];
    ULONG BlockCount;
    ULONG CurrentBlock;
    ULONG BlockSize;
    // send path
    kdl_os_spinlock SendLock;           // the pending-send queue and the queue-or-bind decision
    ULONG SendsAccepted;
    volatile LONG DescriptorsHandedOut;
    ULONG EapolSeen;
    ULONGLONG EapolTimeMs;
    // completion
    ULONGLONG FramesSent;
    ULONG TxErrors;
} MP_SEND_ENGINE;

typedef struct _MP_RECV_ENGINE {
    ULONG BufferCount;                  // configured receive buffers
    volatile LONG BuffersInExistence;
    volatile LONG FreeContexts;
    SLIST_HEADER FreeContextList;
    volatile LONG DefragCountdown;
    ULONGLONG FramesReceived;
    PNPAGED_LOOKASIDE_LIST ContextLookaside;   // a tracked block
    NPAGED_LOOKASIDE_LIST RecordLookaside;
    NPAGED_LOOKASIDE_LIST DataLookaside;
    BOOLEAN ListsReady;
    NDIS_HANDLE NblPool;
    NDIS_HANDLE NbPool;
    MP_SHARED_BLOCK Blocks[MP_RX_SHARED_BLOCKS];
    volatile LONG FreeSlots;
    LONG CurrentBlock;
} MP_RECV_ENGINE;

// ---- shared helpers --------------------------------------------------------------------------
void MpLockedQueueInit(MP_LOCKED_QUEUE* queue);
PLIST_ENTRY MpQueuePopHead(MP_LOCKED_QUEUE* queue);
void MpQueuePushTail(MP_LOCKED_QUEUE* queue, PLIST_ENTRY entry);
void MpQueuePushHead(MP_LOCKED_QUEUE* queue, PLIST_ENTRY entry);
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
void MpSetTidFromIpPrecedence(MP_TX_DESC* desc);
void MpDhcpDestinationFixup(PNET_BUFFER nb, PUCHAR header);
void MpIpTosTestHook(PNET_BUFFER_LIST nbls);
USHORT IpHeaderChecksum(const UCHAR* data, ULONG length);
// Both read 8 (IsEapolFrame) or 14 (IsEapolKeyMicSecure) bytes from the LLC header.
BOOLEAN IsEapolFrame(const UCHAR* llc);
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
void MpPortAgeDefrag(MP_PORT* port);
NDIS_STATUS MpTakeRecvContext(MP_ADAPTER* adapter, MP_RECV_CONTEXT** context);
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
NDIS_STATUS MpRestartAdapter(MP_ADAPTER* adapter);
NDIS_STATUS MpInternalPause(MP_ADAPTER* adapter);
NDIS_STATUS MpInternalRestart(MP_ADAPTER* adapter);
void MpFlushSendQueues(MP_ADAPTER* adapter);
void MpOnSurpriseRemoval(MP_ADAPTER* adapter);
// The reset parameter record (20 bytes).
typedef struct _MP_RESET_PARAMETERS {
    ULONG Type;          // 0 NDIS reset, 2 internal reset and power
    ULONG Flags;         // 0x1 unless the radio is off; 0x10 keep the send queues
    ULONG Reserved[3];
} MP_RESET_PARAMETERS;
static_assert(sizeof(MP_RESET_PARAMETERS) == 20);
// Configuration defaults of the data path (until the registry sets them).
void MpSetDataPathDefaults(MP_ADAPTER* adapter);
NDIS_STATUS MpResetHardware(MP_ADAPTER* adapter, MP_RESET_PARAMETERS* parameters, MP_PORT* default_port);
