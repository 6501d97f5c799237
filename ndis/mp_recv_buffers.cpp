// Receive buffers and their memory: ring buffers (kind 3) in 4096-byte
// slots of 64 KB shared blocks or DMA memory of their own, software-built
// buffers (kind 4) from lookaside lists, the NBL and NET_BUFFER pools and the
// receive contexts, one per ring buffer.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"

namespace {

// Sets up and tears down the receive engine and manages the memory its buffers and contexts live
// in. Set-up makes the lookaside lists, the shared blocks and the pools, then lets the device fill
// its ring, halving the buffer count while resources run short. DMA areas come from a shared
// block's slot when one fits and is free, otherwise from an allocation of their own. Teardown runs
// in reverse dependency order: device buffers, contexts, lookaside lists, pools, and shared blocks
// last. The free-slot masks and the free context list are shared by allocation and release.
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr ULONG kTagKela = KEL_POOL_TAG("Kela");
constexpr ULONG kTagKelb = KEL_POOL_TAG("Kelb");
constexpr ULONG kErrorOutOfResources = 0xC0001389;
constexpr ULONG kMinBuffers = 64;
constexpr ULONG kNdis630 = 0x6001E;
const char kSource[] = "Mp_Recv";

void free_area(MP_ADAPTER* a, PUCHAR area, ULONGLONG physical, ULONG length)
{
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = (LONGLONG)physical;
    NdisMFreeSharedMemory(a->MiniportAdapterHandle, length, FALSE, area, pa);
}

// Each context goes back to ContextLookaside and its NBL to NblPool, so both must still exist when
// this runs.
void pop_free_contexts(MP_ADAPTER* a)
{
    while (PSLIST_ENTRY e = InterlockedPopEntrySList(&a->Recv.FreeContextList)) {
        MpFreeRecvContext(a, CONTAINING_RECORD(e, MP_RECV_CONTEXT, FreeLink));
        InterlockedDecrement(&a->Recv.FreeContexts);
    }
}

// Serves both a failed set-up and the normal end, so each piece is tested before it is released.
// Contexts go first because they depend on the lookaside list and the NBL pool deleted below.
void release_engine(MP_ADAPTER* a)
{
    MP_RECV_ENGINE& r = a->Recv;
    pop_free_contexts(a);
    if (r.ContextLookaside) {
        NdisDeleteNPagedLookasideList(r.ContextLookaside);
        kdl_os_mem_free_tracked(r.ContextLookaside);
        r.ContextLookaside = nullptr;
    }
    if (r.ListsReady) {
        NdisDeleteNPagedLookasideList(&r.RecordLookaside);
        NdisDeleteNPagedLookasideList(&r.DataLookaside);
        r.ListsReady = FALSE;
    }
    if (r.NblPool)
        NdisFreeNetBufferListPool(r.NblPool);
    if (r.NbPool)
        NdisFreeNetBufferPool(r.NbPool);
    r.NblPool = nullptr;
    r.NbPool = nullptr;
    MpFreeRecvSharedMemory(a);
}

// The slot of a shared block an area lies in, or -1.
LONG block_of(MP_ADAPTER* a, PUCHAR area)
{
    // Matches by address range, so a pointer anywhere inside a block finds it, not just the start
    // of a slot.
    for (ULONG i = 0; i < MP_RX_SHARED_BLOCKS; i++) {
        const MP_SHARED_BLOCK& b = a->Recv.Blocks[i];
        if (b.Address && area >= b.Address && area < b.Address + MP_SHARED_BLOCK_SIZE)
            return (LONG)i;
    }
    return -1;
}

}  // namespace

// Read at set-up to size the DataLookaside entries and again for each buffer to decide on header
// room. The flags must therefore not change while the engine is up, or the entries would no longer
// match the layout put into them.
BOOLEAN MpApForwardingMode(MP_ADAPTER* a) { return a->FeatureF1 || a->FeatureF3 ? TRUE : FALSE; }

void MpInitializeLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                               ULONG flags, SIZE_T size, ULONG tag, USHORT depth)
{
    // 0x6001E is major version 6 in the high word and minor 30 in the low word. Systems before
    // NDIS 6.30 do not know the no-execute pool flag, so it is added only from there on.
    if (NdisGetVersion() >= kNdis630)
        flags |= POOL_NX_ALLOCATION;
    ExInitializeNPagedLookasideList(list, allocate, free, flags, size, tag, depth);
}

NDIS_STATUS MpInitializeReceiveEngine(MP_ADAPTER* a)
{
    MP_RECV_ENGINE& r = a->Recv;
    NDIS_STATUS status = NDIS_STATUS_RESOURCES;
    bool from_device = false;
    r.ContextLookaside = (PNPAGED_LOOKASIDE_LIST)kdl_os_mem_alloc_tracked(
        a->MiniportAdapterHandle, sizeof(NPAGED_LOOKASIDE_LIST), kTagKelM, NormalPoolPriority, kSource, __LINE__, 0);
    if (!r.ContextLookaside) {
        NdisWriteErrorLogEntry(a->MiniportAdapterHandle, kErrorOutOfResources, 0);
        return NDIS_STATUS_RESOURCES;
    }
    MpInitializeLookasideList(r.ContextLookaside, nullptr, nullptr, 0, sizeof(MP_RECV_CONTEXT), kTagKelM, 0);
    MpInitializeLookasideList(&r.RecordLookaside, nullptr, nullptr, 0, sizeof(MP_RX_BUFFER), kTagKelM, 0);
    MpInitializeLookasideList(&r.DataLookaside, nullptr, nullptr, 0,
                              MpApForwardingMode(a) ? MP_RX_DATA_BUFFER_SIZE_AP : MP_TX_DATA_BUFFER_SIZE, kTagKelM,
                              0);
    r.ListsReady = TRUE;
    MpAllocRxSharedBlocks(a);
    {
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 16};
        // The NBLs come without a NET_BUFFER, because each receive buffer brings its own from
        // NbPool.
        p.fAllocateNetBuffer = FALSE;
        p.PoolTag = kTagKela;
        r.NblPool = NdisAllocateNetBufferListPool(a->MiniportAdapterHandle, &p);
        NET_BUFFER_POOL_PARAMETERS q{};
        q.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 12};
        q.PoolTag = kTagKelb;
        r.NbPool = r.NblPool ? NdisAllocateNetBufferPool(a->MiniportAdapterHandle, &q) : nullptr;
        if (!r.NbPool)
            goto fail;
    }
    InitializeSListHead(&r.FreeContextList);
    r.FreeContexts = 0;
    r.DefragCountdown = MP_DEFRAG_PASSES;
    from_device = true;
    for (;;) {
        // MpAllocRxBuffer pushes contexts on the free list, so the list head and its count had to
        // be initialised before this call.
        status = HwRxInit(a->Hw, r.BufferCount);
        if (status != NDIS_STATUS_RESOURCES)
            break;
        // Buffers freed after a failed attempt leave their contexts behind, so the list is emptied
        // before the next try; otherwise the total taken below would count them too. Starting from
        // 256, the tries use 256, 128 and 64 buffers, and 32 ends the loop.
        pop_free_contexts(a);
        r.BufferCount /= 2;
        if (r.BufferCount < kMinBuffers)
            break;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        a->RecvContextTotal = (ULONG)r.FreeContexts;
        return status;
    }
fail:
    release_engine(a);
    // Only failures before the device was asked are logged here; one from HwRxInit is just
    // returned.
    if (!from_device)
        NdisWriteErrorLogEntry(a->MiniportAdapterHandle, kErrorOutOfResources, 0);
    return status;
}

void MpTerminateReceiveEngine(MP_ADAPTER* a)
{
    // ContextLookaside is the first thing set-up makes and release_engine nulls it, so null means
    // there is nothing to take down and a second call does nothing.
    if (!a->Recv.ContextLookaside)
        return;
    // Stopping the device hands up what its receive queues still held (the
    // chip reset of a transmit drain that would not stop, the stop at
    // halt), after the last receive pass: those frames go back to their
    // buffers before the device frees them, and their contexts with them.
    MpReturnReceiveQueues(a);
    // The ring buffers hold NET_BUFFERs from NbPool and may lie in shared blocks, so they must be
    // gone before release_engine frees both.
    HwRxCleanup(a->Hw);
    release_engine(a);
}

/* ---- shared blocks ---------------------------------------------------------------------------------- */

NDIS_STATUS MpAllocRxSharedBlocks(MP_ADAPTER* a)
{
    MP_RECV_ENGINE& r = a->Recv;
    std::memset(r.Blocks, 0, sizeof r.Blocks);
    r.FreeSlots = 0;
    r.CurrentBlock = 0;
    // Rounds up to whole blocks of 16 slots: 100 buffers give 115 / 16 = 7 blocks, or 112 slots.
    ULONG wanted = (r.BufferCount + 15) / 16;
    if (wanted > MP_RX_SHARED_BLOCKS)
        wanted = MP_RX_SHARED_BLOCKS;
    for (ULONG i = 0; i < wanted; i++) {
        PVOID va = nullptr;
        NDIS_PHYSICAL_ADDRESS pa{};
        NdisMAllocateSharedMemory(a->MiniportAdapterHandle, MP_SHARED_BLOCK_SIZE, FALSE, &va, &pa);
        // Running out here is no error: the blocks made so far are used, and buffers without a
        // slot get their own DMA memory.
        if (!va)
            break;
        r.Blocks[i] = {16, 16, 0, (ULONGLONG)pa.QuadPart, (PUCHAR)va, 0};
        InterlockedExchangeAdd(&r.FreeSlots, 16);
    }
    return NDIS_STATUS_SUCCESS;
}

void MpFreeRecvSharedMemory(MP_ADAPTER* a)
{
    MP_RECV_ENGINE& r = a->Recv;
    for (ULONG i = 0; i < MP_RX_SHARED_BLOCKS; i++)
        if (r.Blocks[i].Address)
            free_area(a, r.Blocks[i].Address, r.Blocks[i].Physical, MP_SHARED_BLOCK_SIZE);
    std::memset(r.Blocks, 0, sizeof r.Blocks);
    r.FreeSlots = 0;
    r.CurrentBlock = 0;
}

// A freed slot returns to its block (the slots of a block are handed out
// from a free mask, so a reset's reallocation reuses them).
NDIS_STATUS MpAllocRxDmaMemory(MP_ADAPTER* a, ULONG size, MP_RX_BUFFER* rec)
{
    MP_RECV_ENGINE& r = a->Recv;
    // Size includes any header room, so a buffer that fits a slot by itself may need its own
    // allocation in forwarding mode.
    if (r.FreeSlots > 0 && size <= MP_SHARED_SLOT_SIZE) {
        for (ULONG n = 0; n < MP_RX_SHARED_BLOCKS; n++) {
            // The search starts at the block that last gave a slot and wraps round, so a full
            // block costs little.
            const ULONG i = ((ULONG)r.CurrentBlock + n) % MP_RX_SHARED_BLOCKS;
            MP_SHARED_BLOCK& b = r.Blocks[i];
            if (!b.Address || b.FreeSlots == 0)
                continue;
            ULONG slot = 0;
            // Finds the lowest clear bit: with a mask of binary 1011, slot 2 is taken and the area
            // starts 8192 bytes into the block. The mask and the block's count are changed by
            // plain writes, so calls that touch the same block must not overlap.
            while (slot < b.Slots && (b.UsedMask & (1u << slot)))
                slot++;
            if (slot == b.Slots)
                continue;
            b.UsedMask |= 1u << slot;
            b.FreeSlots--;
            InterlockedDecrement(&r.FreeSlots);
            r.CurrentBlock = (LONG)i;
            rec->DmaArea = b.Address + slot * MP_SHARED_SLOT_SIZE;
            rec->DmaAreaPhysical = b.Physical + (ULONGLONG)slot * MP_SHARED_SLOT_SIZE;
            rec->DmaAreaLength = size;
            rec->FromSharedBlock = 1;
            return NDIS_STATUS_SUCCESS;
        }
    }
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(a->MiniportAdapterHandle, size, FALSE, &va, &pa);
    if (!va)
        return NDIS_STATUS_RESOURCES;
    rec->DmaArea = (PUCHAR)va;
    rec->DmaAreaPhysical = (ULONGLONG)pa.QuadPart;
    rec->DmaAreaLength = size;
    rec->FromSharedBlock = 0;
    return NDIS_STATUS_SUCCESS;
}

// The length argument is ignored; the record's own DmaAreaLength is used, since
// NdisMFreeSharedMemory must get the length that was allocated.
void MpFreeRxDmaMemory(MP_ADAPTER* a, ULONG, MP_RX_BUFFER* rec)
{
    if (!rec->DmaArea)
        return;
    if (!rec->FromSharedBlock) {
        free_area(a, rec->DmaArea, rec->DmaAreaPhysical, rec->DmaAreaLength);
    } else {
        const LONG i = block_of(a, rec->DmaArea);
        if (i >= 0) {
            MP_SHARED_BLOCK& b = a->Recv.Blocks[i];
            const ULONG slot = (ULONG)(rec->DmaArea - b.Address) / MP_SHARED_SLOT_SIZE;
            // Testing the bit first keeps both free counts right if the slot was already given
            // back.
            if (b.UsedMask & (1u << slot)) {
                b.UsedMask &= ~(1u << slot);
                b.FreeSlots++;
                InterlockedIncrement(&a->Recv.FreeSlots);
            }
        }
    }
    // Null marks the area as released, which turns a repeated call into a no-op.
    rec->DmaArea = nullptr;
}

/* ---- receive contexts -------------------------------------------------------------------------------------- */

NDIS_STATUS MpInitRecvContext(MP_ADAPTER* a, MP_RECV_CONTEXT* c)
{
    std::memset(c, 0, sizeof *c);
    c->Nbl = NdisAllocateNetBufferList(a->Recv.NblPool, 0, 0);
    if (!c->Nbl)
        return NDIS_STATUS_RESOURCES;
    // Metadata lives inside the context, so the NBL can carry it without an allocation per frame,
    // and the context must outlive every use of the NBL. MiniportReserved[0] leads from a returned
    // NBL back to its context.
    NET_BUFFER_LIST_INFO(c->Nbl, MediaSpecificInformation) = &c->Metadata;
    c->Nbl->MiniportReserved[0] = c;
    return NDIS_STATUS_SUCCESS;
}

void MpFreeRecvContextNbl(MP_ADAPTER*, MP_RECV_CONTEXT* c)
{
    if (c->Nbl) {
        c->Nbl->FirstNetBuffer = nullptr;  // the buffer's, not the list's
        NdisFreeNetBufferList(c->Nbl);
        c->Nbl = nullptr;
    }
}

// On failure *out stays null and an error log entry is written, whether the lookaside list is
// absent, empty of memory, or the NBL could not be made.
NDIS_STATUS MpTakeRecvContext(MP_ADAPTER* a, MP_RECV_CONTEXT** out)
{
    *out = nullptr;
    auto* c = a->Recv.ContextLookaside
                  ? (MP_RECV_CONTEXT*)NdisAllocateFromNPagedLookasideList(a->Recv.ContextLookaside)
                  : nullptr;
    if (c) {
        if (MpInitRecvContext(a, c) == NDIS_STATUS_SUCCESS) {
            *out = c;
            return NDIS_STATUS_SUCCESS;
        }
        MpFreeRecvContextNbl(a, c);
        NdisFreeToNPagedLookasideList(a->Recv.ContextLookaside, c);
    }
    NdisWriteErrorLogEntry(a->MiniportAdapterHandle, kErrorOutOfResources, 0);
    return NDIS_STATUS_RESOURCES;
}

void MpFreeRecvContext(MP_ADAPTER* a, MP_RECV_CONTEXT* c)
{
    MpFreeRecvContextNbl(a, c);
    NdisFreeToNPagedLookasideList(a->Recv.ContextLookaside, c);
}

// Readies a context for another frame while keeping its NBL. Metadata is zeroed in place because
// the NBL still points at it, and the 802.1Q entry is cleared so that one frame's VLAN tag does
// not show up on the next.
void MpClearRecvContext(MP_RECV_CONTEXT* c)
{
    c->Flags = 0;
    c->Wbuf = nullptr;
    std::memset(&c->Metadata, 0, sizeof c->Metadata);
    NET_BUFFER_LIST_INFO(c->Nbl, Ieee8021QNetBufferListInfo) = nullptr;
}
