// The receive engine's operations behind packet buffers: ring buffers and
// software-built buffers (kept apart from the engine's set-up, which never
// calls them).
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_engines.h"

namespace {
// Gives each received frame's memory a record that ties the data area, its MDLs and its NET_BUFFER
// to one wbuf. Ring buffers take DMA memory and add a receive context to the engine's free list;
// software-built buffers take record and data area from lookaside lists and add no context. Both
// allocators share the MDL and NET_BUFFER steps and undo a partial build at their fail label. A
// buffer must be released by the function that matches its allocator, because the two return
// memory to different owners.
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
const char kSource[] = "Mp_Recv";
}  // namespace

/* ---- receive buffers ------------------------------------------------------------------------------------ */

namespace {

// MDLs and the NET_BUFFER over the data; false when any piece is missing.
bool build_data_mdl(MP_ADAPTER* a, MP_RX_BUFFER* rec, ULONG mdl_length)
{
    rec->DataMdl = IoAllocateMdl(rec->DataAddress, mdl_length, FALSE, FALSE, nullptr);
    if (!rec->DataMdl)
        return false;
    rec->NetBuffer = NdisAllocateNetBuffer(a->Recv.NbPool, rec->DataMdl, 0, 0);
    if (!rec->NetBuffer)
        return false;
    // IoAllocateMdl leaves the page array unfilled. This call fills it without locking pages,
    // which is allowed only because the data area is nonpaged.
    MmBuildMdlForNonPagedPool(rec->DataMdl);
    rec->MdlByteOffset = rec->DataMdl->ByteOffset;
    rec->MdlByteCount = rec->DataMdl->ByteCount;
    return true;
}

// Also works on a half-built record: the allocators zero the record first, so a piece that was
// never made is null. Clearing the pointers makes a second call harmless.
void free_pieces(MP_RX_BUFFER* rec)
{
    if (rec->NetBuffer)
        NdisFreeNetBuffer(rec->NetBuffer);
    if (rec->DataMdl)
        IoFreeMdl(rec->DataMdl);
    if (rec->AreaMdl)
        IoFreeMdl(rec->AreaMdl);
    rec->NetBuffer = nullptr;
    rec->DataMdl = nullptr;
    rec->AreaMdl = nullptr;
}

}  // namespace

wbuf* MpAllocRxBuffer(MP_ADAPTER* a, ULONG size)
{
    // The data MDL covers size - 4 bytes, so 4 or less would leave nothing to describe, and the
    // wbuf is given its size as 16 bits, hence the upper bound.
    if (size <= 4 || size > 0xFFFF)
        return nullptr;
    auto* rec = (MP_RX_BUFFER*)kdl_os_mem_alloc_tracked(a->MiniportAdapterHandle, sizeof(MP_RX_BUFFER), kTagKelM,
                                                        NormalPoolPriority, kSource, __LINE__, 0);
    if (!rec)
        return nullptr;
    std::memset(rec, 0, sizeof *rec);
    MP_RECV_CONTEXT* c = nullptr;
    const bool forwarding = MpApForwardingMode(a);
    if (MpAllocRxDmaMemory(a, forwarding ? size + MP_RX_HEADER_ROOM : size, rec) != NDIS_STATUS_SUCCESS)
        goto fail;
    if (forwarding) {
        rec->HeaderRoom = MP_RX_HEADER_ROOM;
        rec->AreaMdl = IoAllocateMdl(rec->DmaArea, size + 60, FALSE, FALSE, nullptr);
        if (!rec->AreaMdl)
            goto fail;
        MmBuildMdlForNonPagedPool(rec->AreaMdl);
    }
    rec->DataAddress = rec->DmaArea + rec->HeaderRoom;
    rec->DataPhysical = rec->DmaAreaPhysical + rec->HeaderRoom;
    if (!build_data_mdl(a, rec, size - 4))
        goto fail;
    // This is the last step that can fail, so the fail path never has a context to give back. The
    // context is not tied to this buffer; it joins the free list to keep the two numbers in step.
    if (MpTakeRecvContext(a, &c) != NDIS_STATUS_SUCCESS)
        goto fail;
    InterlockedPushEntrySList(&a->Recv.FreeContextList, &c->FreeLink);
    InterlockedIncrement(&a->Recv.FreeContexts);
    InterlockedIncrement(&a->Recv.BuffersInExistence);
    rec->Adapter = a;
    MpWbufInit(&rec->Wbuf, WBUF_RX, (uint16_t)size, rec);
    return &rec->Wbuf;

fail:
    free_pieces(rec);
    MpFreeRxDmaMemory(a, size, rec);
    kdl_os_mem_free_tracked(rec);
    return nullptr;
}

wbuf* MpAllocRxBufferFromPool(MP_ADAPTER* a, ULONG size)
{
    MP_RECV_ENGINE& r = a->Recv;
    if (!r.ListsReady || size > MP_TX_DATA_BUFFER_SIZE)
        return nullptr;
    auto* rec = (MP_RX_BUFFER*)NdisAllocateFromNPagedLookasideList(&r.RecordLookaside);
    if (!rec)
        return nullptr;
    std::memset(rec, 0, sizeof *rec);
    auto* area = (PUCHAR)NdisAllocateFromNPagedLookasideList(&r.DataLookaside);
    if (!area)
        goto fail;
    rec->DmaArea = area;
    if (MpApForwardingMode(a)) {
        rec->HeaderRoom = MP_RX_HEADER_ROOM;
        rec->AreaMdl = IoAllocateMdl(area, MP_RX_DATA_BUFFER_SIZE_AP - 4, FALSE, FALSE, nullptr);
        if (!rec->AreaMdl)
            goto fail;
        MmBuildMdlForNonPagedPool(rec->AreaMdl);
    }
    rec->DataAddress = area + rec->HeaderRoom;
    // Here the MDL covers the full size, not size - 4 as for a ring buffer.
    if (!build_data_mdl(a, rec, size))
        goto fail;
    rec->Adapter = a;
    MpWbufInit(&rec->Wbuf, WBUF_RX_COPY, (uint16_t)size, rec);
    return &rec->Wbuf;

fail:
    free_pieces(rec);
    if (area)
        NdisFreeToNPagedLookasideList(&r.DataLookaside, area);
    NdisFreeToNPagedLookasideList(&r.RecordLookaside, rec);
    return nullptr;
}

// Leaves the context that came with the buffer on the engine's list; pop_free_contexts releases it
// later.
void MpFreeRxBuffer(MP_ADAPTER* a, wbuf* buf)
{
    auto* rec = (MP_RX_BUFFER*)buf->owner;
    free_pieces(rec);
    MpFreeRxDmaMemory(a, rec->DmaAreaLength, rec);
    kdl_os_mem_free_tracked(rec);
    InterlockedDecrement(&a->Recv.BuffersInExistence);
}

void MpRecycleRxBuffer(MP_ADAPTER* a, wbuf* buf)
{
    auto* rec = (MP_RX_BUFFER*)buf->owner;
    free_pieces(rec);
    NdisFreeToNPagedLookasideList(&a->Recv.DataLookaside, rec->DmaArea);
    NdisFreeToNPagedLookasideList(&a->Recv.RecordLookaside, rec);
}

