// Network buffers of the platform stand-in: MDLs, NET_BUFFERs and
// NET_BUFFER_LISTs with their pools, data-start retreat and advance, and
// non-paged lookaside lists.
#pragma once

#include "platform/ndis_api.h"

// ---- MDL ---------------------------------------------------------------------
typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID MappedSystemVa;   // system address of StartVa + ByteOffset
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PUCHAR)(mdl)->StartVa + (mdl)->ByteOffset))
#define NDIS_MDL_LINKAGE(mdl) ((mdl)->Next)

// Maps the MDL; null when the mapping fails (see plat::fail_mdl_mappings).
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
void NdisQueryMdl(PMDL mdl, PVOID* virtual_address, PULONG length, ULONG priority);
PMDL NdisAllocateMdl(NDIS_HANDLE handle, PVOID virtual_address, UINT length);
void NdisFreeMdl(PMDL mdl);
inline void NdisAdjustMdlLength(PMDL mdl, UINT length) { mdl->ByteCount = length; }

// ---- NET_BUFFER and NET_BUFFER_LIST -------------------------------------------
typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    TcpIpChecksumNetBufferListInfo = 0,
    TcpLargeSendNetBufferListInfo = 1,
    Ieee8021QNetBufferListInfo = 4,
    NetBufferListCancelId = 5,
    MediaSpecificInformation = 6,
    MediaSpecificInformationEx = 16,
    MaxNetBufferListInfo = 20
} NDIS_NET_BUFFER_LIST_INFO;

typedef struct _NET_BUFFER {
    struct _NET_BUFFER* Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    ULONG DataLength;
    PMDL MdlChain;
    ULONG DataOffset;
    PVOID MiniportReserved[4];
    NDIS_HANDLE NdisPoolHandle;
    ULONG RetreatMdls;      // MDLs retreats put into the chain and advances have not freed
} NET_BUFFER, *PNET_BUFFER;

typedef struct _NET_BUFFER_LIST {
    struct _NET_BUFFER_LIST* Next;
    PNET_BUFFER FirstNetBuffer;
    PVOID MiniportReserved[2];
    PVOID ProtocolReserved[4];
    NDIS_HANDLE SourceHandle;
    PVOID Scratch;          // the miniport's while it holds the list
    NDIS_HANDLE NdisPoolHandle;
    NDIS_STATUS Status;
    ULONG Flags;
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
    PVOID Context;
    ULONG ContextSize;
} NET_BUFFER_LIST, *PNET_BUFFER_LIST;

#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_LIST_FLAGS(nbl) ((nbl)->Flags)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(nbl) ((nbl)->MiniportReserved)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])
#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_MINIPORT_RESERVED(nb) ((nb)->MiniportReserved)

#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1

typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR ProtocolId;
    BOOLEAN fAllocateNetBuffer;
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE handle, PNET_BUFFER_LIST_POOL_PARAMETERS parameters);
void NdisFreeNetBufferListPool(NDIS_HANDLE pool);
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT context_size, USHORT context_backfill,
                                                       PMDL mdl_chain, ULONG data_offset, SIZE_T data_length);
PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE pool, USHORT context_size, USHORT context_backfill);
void NdisFreeNetBufferList(PNET_BUFFER_LIST nbl);

typedef PMDL (*NET_BUFFER_ALLOCATE_MDL_HANDLER)(PULONG buffer_size);
typedef void (*NET_BUFFER_FREE_MDL_HANDLER)(PMDL mdl);
// Moves the data start back by delta bytes within the unused space of the
// MDL that holds it; when that space is too small, a new MDL of delta +
// backfill bytes is put in front of that MDL (whose unused front bytes are
// hidden meanwhile), the data starting backfill bytes into it.
NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER nb, ULONG delta, ULONG data_backfill,
                                          NET_BUFFER_ALLOCATE_MDL_HANDLER allocate_mdl_handler);
// Moves the data start forward by delta bytes; with free_mdl, the MDLs
// retreats allocated that now lie wholly before the data start are freed and
// the bytes they hid given back.
void NdisAdvanceNetBufferDataStart(PNET_BUFFER nb, ULONG delta, BOOLEAN free_mdl,
                                   NET_BUFFER_FREE_MDL_HANDLER free_mdl_handler);

// ---- lookaside lists -------------------------------------------------------------
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE type, SIZE_T size, ULONG tag);
typedef void (*PFREE_FUNCTION)(PVOID buffer);

typedef struct _NPAGED_LOOKASIDE_LIST {
    ULONG Size;
    ULONG Tag;
    USHORT Depth;           // freed entries kept for reuse at most
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    LONG Outstanding;       // blocks handed out and not yet returned
    ULONG Magic;
    PVOID FreeEntries;      // kept entries, linked through their first word
    USHORT FreeCount;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

void NdisInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                       ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
void NdisDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
PVOID NdisAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
void NdisFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry);
