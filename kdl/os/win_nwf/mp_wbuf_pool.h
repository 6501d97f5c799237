// The miniport's records behind packet buffers and the services the packet
// buffer calls in the send and receive engines. Their bodies are the send and
// receive engines' (Mp_send, Mp_Recv); the records are laid out here, in
// their fields' order, so that the packet buffer can follow its owner.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/wbuf.h"
#include "kdl/os/win_nwf/hw_bus_info.h"
#include "platform/ndis_data_path.h"

struct _SCATTER_GATHER_LIST;

constexpr uint16_t MP_TX_BUFFER_SIZE = 2500;   // pool buffers and send descriptors
constexpr uint32_t MP_TX_DESC_MAX_SG_LISTS = 16;

// Entry of the send engine's buffer pool: a DMA area with its embedded
// packet buffer (kind 1, MP_TX_BUFFER_SIZE).
typedef struct _MP_TX_BUFFER {
    LIST_ENTRY Links;                 // free-buffer queue
    MP_ADAPTER* Adapter;              // owner
    PUCHAR DmaArea;                   // the frame memory
    ULONG DmaAreaLength;
    ULONGLONG DmaAreaPhysical;        // bus address of DmaArea
    UCHAR FromSharedBlock;            // 1: a slot of a shared block
    wbuf Wbuf;
} MP_TX_BUFFER, *PMP_TX_BUFFER;

// Send descriptor: an NBL of the stack (packet buffer kind 0) or a frame of
// its own with buffer, MDL and NBL (kind 5).
typedef struct _MP_TX_DESC {
    LIST_ENTRY Links;                 // one of the send engine's queues
    UCHAR KindFlags;                  // 0x4 bound to an NBL
    UCHAR PendingMappings;            // interlocked
    USHORT StateFlags;                // 0x20 holds a stack NBL, 0x40 an NBL of its own, ...
    MP_ADAPTER* Adapter;              // owner
    PVOID ListStorage;                // its part of the scatter-gather list storage
    USHORT NetBuffersMapped;
    ULONG MappingDone;
    NDIS_STATUS MappingStatus;
    USHORT ListsReceived;
    struct _SCATTER_GATHER_LIST* Lists[MP_TX_DESC_MAX_SG_LISTS];
    PNET_BUFFER_LIST Nbl;             // the frame
    PDOT11_EXTSTA_SEND_CONTEXT SendContext;        // from the NBL, or EmbeddedSendContext
    DOT11_EXTSTA_SEND_CONTEXT EmbeddedSendContext; // kind 5
    PUCHAR DataBuffer;                // kind 5: frame buffer
    PMDL DataMdl;                     // kind 5: MDL over DataBuffer
    ULONG MdlByteOffset;              // kind 5: DataMdl's byte offset as built (base offset)
    ULONG MdlByteCount;               // kind 5: DataMdl's byte count as built
    wbuf Wbuf;
} MP_TX_DESC, *PMP_TX_DESC;

// Receive buffer (packet buffer kind 3 or 4).
typedef struct _MP_RX_BUFFER {
    PMDL DataMdl;                     // first: the frame data area
    PNET_BUFFER NetBuffer;            // over DataMdl
    ULONG MdlByteOffset;              // DataMdl's byte offset as built (base offset)
    ULONG MdlByteCount;               // DataMdl's byte count as built
    PUCHAR DataAddress;               // frame data
    ULONGLONG DataPhysical;           // bus address of DataAddress (kind 3)
    MP_ADAPTER* Adapter;              // owner
    PUCHAR DmaArea;
    ULONGLONG DmaAreaPhysical;
    ULONG DmaAreaLength;
    UCHAR FromSharedBlock;
    PMDL AreaMdl;                     // access-point forwarding mode only
    ULONG HeaderRoom;                 // 64 in access-point forwarding mode, else 0
    wbuf Wbuf;
} MP_RX_BUFFER, *PMP_RX_BUFFER;

// One transmit fragment as the device layer's transmit start takes it (the
// transmit side keeps the low 32 bits of the address).
typedef struct _MP_TX_FRAGMENT {
    ULONGLONG PhysicalAddress;
    ULONG Length;
    ULONG_PTR Reserved;
} MP_TX_FRAGMENT, *PMP_TX_FRAGMENT;
static_assert(sizeof(MP_TX_FRAGMENT) == 24, "24-byte fragment elements");

// ---- receive engine -----------------------------------------------------------
// A kind-3 packet buffer over a new receive buffer of the size, or null.
wbuf* MpAllocRxBuffer(MP_ADAPTER* adapter, ULONG size);
// A kind-4 packet buffer over a receive-lookaside buffer of the size, or null.
wbuf* MpAllocRxBufferFromPool(MP_ADAPTER* adapter, ULONG size);
// Frees a kind-3 buffer (MDLs, NET_BUFFER, memory, record).
void MpFreeRxBuffer(MP_ADAPTER* adapter, wbuf* buf);
// Gives a kind-4 buffer back to the receive lookaside lists.
void MpRecycleRxBuffer(MP_ADAPTER* adapter, wbuf* buf);

// ---- send engine ---------------------------------------------------------------
// A kind-5 packet buffer over a descriptor given its own frame buffer, MDL and
// NBL of the size, or null.
wbuf* MpAllocTxBuffer(MP_ADAPTER* adapter, ULONG size);
// An entry of the buffer pool (its packet buffer bound as kind 1), or null.
MP_TX_BUFFER* MpWbufPoolPop(MP_ADAPTER* adapter);
// Returns an entry to the buffer pool.
void MpWbufPoolPush(MP_ADAPTER* adapter, MP_TX_BUFFER* entry);
// Returns a descriptor to the free-descriptor queue.
void MpTxDescFree(MP_ADAPTER* adapter, MP_TX_DESC* desc);
// Re-binds a kind-5 descriptor's packet buffer as kind 0 and frees the
// descriptor with its frame buffer, MDL and NBL.
void MpTxDescRecycle(MP_ADAPTER* adapter, wbuf* buf);
// Completes a descriptor's stack NBL (status from its packet buffer). DISPATCH.
void MpCompleteTxDesc(MP_ADAPTER* adapter, MP_TX_DESC* desc);
// Copies from offset to the end of the buffer's first NET_BUFFER, at most
// capacity bytes; the bytes copied.
ULONG MpCopyFromNetBuffer(wbuf* buf, PVOID destination, ULONG capacity, ULONG offset);
// The map operation of descriptor buffers (kinds 0 and 5): appends the
// descriptor to the mapping queue and maps it; the mapping queue owns the
// frame from here (a failed mapping completes it as not sent). 0.
int MpQueueAndMapTxDesc(MP_ADAPTER* adapter, MP_TX_DESC* desc);
// Raises to DISPATCH around the device layer's transmit start with the
// fragments; its status.
NDIS_STATUS MpCallAtDispatch(wbuf* buf, MP_TX_FRAGMENT* fragments, ULONG count, PVOID tx_arg);
// The send engine's adjustment lookaside lists: 16-byte entries (records of
// the data-start retreat of a stack NBL) and 8-byte entries (appended
// trailers). Null for any other size.
PNPAGED_LOOKASIDE_LIST MpTxAdjustLookaside(MP_ADAPTER* adapter, ULONG entry_size);
