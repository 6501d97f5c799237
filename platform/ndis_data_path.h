// Data-path services of the platform stand-in: interlocked lists and
// singly linked lists, kernel MDLs, NET_BUFFER pools, kernel lookaside
// lists, scatter-gather DMA over the bus-address map, and the miniport's
// data-path calls into the system (send completion, receive indication,
// reset completion), whose other side is the host (platform/host/).
#pragma once

#include "platform/ndis_nbl.h"

// ---- interlocked lists: a LIST_ENTRY guarded by a spin lock ---------------------------
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
// The first entry taken off, null when empty.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

// ---- singly linked lists ------------------------------------------------------------------
typedef struct _SLIST_ENTRY {
    struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;

typedef struct _SLIST_HEADER {
    PSLIST_ENTRY First;
    USHORT Depth;
    KSPIN_LOCK Lock;
} SLIST_HEADER, *PSLIST_HEADER;

void InitializeSListHead(PSLIST_HEADER head);
// The previous first entry.
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
inline USHORT QueryDepthSList(PSLIST_HEADER head) { return head->Depth; }

// ---- kernel MDLs -------------------------------------------------------------------------
PMDL IoAllocateMdl(PVOID virtual_address, ULONG length, BOOLEAN secondary_buffer, BOOLEAN charge_quota, PVOID irp);
void IoFreeMdl(PMDL mdl);
// Describes non-paged memory: the mapped address and the byte offset in its page.
void MmBuildMdlForNonPagedPool(PMDL mdl);

// ---- NET_BUFFER pools ---------------------------------------------------------------------
typedef struct _NET_BUFFER_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_POOL_PARAMETERS, *PNET_BUFFER_POOL_PARAMETERS;
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE handle, PNET_BUFFER_POOL_PARAMETERS parameters);
void NdisFreeNetBufferPool(NDIS_HANDLE pool);
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE pool, PMDL mdl_chain, ULONG data_offset, SIZE_T data_length);
void NdisFreeNetBuffer(PNET_BUFFER nb);

// ---- kernel lookaside lists (the NDIS ones under their kernel names) --------------------------
#define POOL_NX_ALLOCATION 0x200
inline void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                            PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag, USHORT depth)
{
    NdisInitializeNPagedLookasideList(list, allocate, free, flags, size, tag, depth);
}
inline void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) { NdisDeleteNPagedLookasideList(list); }
inline PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list)
{
    return NdisAllocateFromNPagedLookasideList(list);
}
inline void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry)
{
    NdisFreeToNPagedLookasideList(list, entry);
}

// ---- scatter-gather DMA ---------------------------------------------------------------------
typedef struct _SCATTER_GATHER_ELEMENT {
    LARGE_INTEGER Address;
    ULONG Length;
    ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;
static_assert(sizeof(SCATTER_GATHER_ELEMENT) == 24, "24-byte list elements");

typedef struct _SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

typedef void (*MINIPORT_PROCESS_SG_LIST_HANDLER)(PVOID device_object, PVOID reserved, PSCATTER_GATHER_LIST list,
                                                 PVOID context);
typedef void (*MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE_HANDLER)(NDIS_HANDLE, PVOID, PNDIS_PHYSICAL_ADDRESS, ULONG,
                                                              PVOID);

#define NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION 0x83
#define NDIS_SG_DMA_DESCRIPTION_REVISION_1 1
#define NDIS_SG_DMA_64_BIT_ADDRESS 0x1
#define NDIS_SG_LIST_WRITE_TO_DEVICE 0x1

typedef struct _NDIS_SG_DMA_DESCRIPTION {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG MaximumPhysicalMapping;
    MINIPORT_PROCESS_SG_LIST_HANDLER ProcessSGListHandler;
    MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE_HANDLER SharedMemAllocateCompleteHandler;
    ULONG ScatterGatherListSize;   // written back
} NDIS_SG_DMA_DESCRIPTION, *PNDIS_SG_DMA_DESCRIPTION;
static_assert(sizeof(NDIS_SG_DMA_DESCRIPTION) == 40, "revision 1 is 40 bytes");

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE adapter_handle, PNDIS_SG_DMA_DESCRIPTION description,
                                          PNDIS_HANDLE dma_handle);
void NdisMDeregisterScatterGatherDma(NDIS_HANDLE dma_handle);
// Builds the list of the NET_BUFFER's data (from its current MDL and
// offset, DataLength bytes) with 32-bit bus addresses and hands it to the
// handler: at once, later or refused, as the platform is told
// (plat::sg_*). The list lives in the storage given when it fits, else in
// pool memory. DISPATCH.
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE dma_handle, PNET_BUFFER nb, PVOID context, ULONG flags,
                                         PVOID storage, ULONG storage_size);
void NdisMFreeNetBufferSGList(NDIS_HANDLE dma_handle, PSCATTER_GATHER_LIST list, PNET_BUFFER nb);

// ---- the miniport's data-path calls into the system -------------------------------------------
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x1
#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x1
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x1
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x2
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x1

void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapter_handle, PNET_BUFFER_LIST nbls, ULONG flags);
void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapter_handle, PNET_BUFFER_LIST nbls, ULONG port_number,
                                        ULONG count, ULONG flags);
void NdisMResetComplete(NDIS_HANDLE adapter_handle, NDIS_STATUS status, BOOLEAN addressing_reset);

// ---- pause, restart and PnP records of the miniport handlers ------------------------------------
typedef struct _NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG PauseReason;
} NDIS_MINIPORT_PAUSE_PARAMETERS, *PNDIS_MINIPORT_PAUSE_PARAMETERS;

typedef struct _NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    PVOID FilterModuleNameList;
    PVOID RestartAttributes;
    ULONG IfIndex;
    ULONG Flags;
} NDIS_MINIPORT_RESTART_PARAMETERS, *PNDIS_MINIPORT_RESTART_PARAMETERS;

#define NdisDevicePnPEventSurpriseRemoved 2
typedef struct _NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;
    ULONG PortNumber;
    ULONG DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;

// ---- Native 802.11 per-frame metadata ------------------------------------------------------------
typedef struct _DOT11_EXTSTA_SEND_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    USHORT usExemptionActionType;
    ULONG uPhyId;
    ULONG uDelayedSleepValue;
    PVOID pvMediaSpecificInfo;
    ULONG uSendFlags;
} DOT11_EXTSTA_SEND_CONTEXT, *PDOT11_EXTSTA_SEND_CONTEXT;

typedef struct _DOT11_EXTSTA_RECV_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    ULONG uReceiveFlags;
    ULONG uPhyId;
    ULONG uChCenterFrequency;
    USHORT usNumberOfMPDUsReceived;
    LONG lRSSI;
    UCHAR ucDataRate;
    ULONG uSizeMediaSpecificInfo;
    PVOID pvMediaSpecificInfo;
    ULONGLONG ullTimestamp;
} DOT11_EXTSTA_RECV_CONTEXT, *PDOT11_EXTSTA_RECV_CONTEXT;
static_assert(sizeof(DOT11_EXTSTA_RECV_CONTEXT) == 48, "the receive context is 48 bytes");
#define DOT11_RECV_FLAG_RAW_PACKET 0x1
#define DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE 0x2
#define DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP 0x4

typedef struct _DOT11_PHY_STATE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG uPhyId;
    BOOLEAN bHardwarePhyState;
    BOOLEAN bSoftwarePhyState;
} DOT11_PHY_STATE_PARAMETERS;
static_assert(sizeof(DOT11_PHY_STATE_PARAMETERS) == 12, "the PHY state record is 12 bytes");
