// The send engine: descriptors, the buffer pool with its DMA memory, the
// scatter-gather registration and the in-order mapping queue that hands
// mapped frames to the device layer.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/port_main.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// Owns the transmit resources and carries a frame from descriptor to device. Set-up builds the
// descriptors, list storage and DMA buffers, retrying with half the descriptors when resources run
// short. MpMapTxDesc asks NDIS for one scatter-gather list per NET_BUFFER; MpProcessSGList
// collects them, and whoever drops the last pending count marks the descriptor done and runs the
// mapping queue. Mappings may finish in another order than they were queued, so a single runner,
// guarded by MappingRunner, submits only from the head. Ready gates descriptor allocation and is
// cleared before teardown.
constexpr ULONG kTagKelM = KEL_POOL_TAG("KelM");
constexpr ULONG kTagTlek = KEL_POOL_TAG("Tlek");
constexpr ULONG kErrorOutOfResources = 0xC0001389;
constexpr ULONG kSgRegisterErrorValue = 109;
constexpr ULONG kMaxPhysicalMapping = 2346;
// Set-up gives up rather than try with fewer descriptors than this.
constexpr ULONG kMinDescriptors = 64;

const char kSource[] = "Mp_send";

PVOID alloc_zeroed(MP_ADAPTER* a, SIZE_T size)
{
    auto* p = kdl_os_mem_alloc_tracked(a->MiniportAdapterHandle, (uint32_t)size, kTagKelM, NormalPoolPriority,
                                       kSource, __LINE__, 0);
    if (p)
        std::memset(p, 0, size);
    return p;
}

// A null link stays null, so the result of popping an empty queue can be passed straight in.
MP_TX_DESC* desc_of_link(PLIST_ENTRY e) { return e ? CONTAINING_RECORD(e, MP_TX_DESC, Links) : nullptr; }

// Frees only areas allocated singly; slots in a shared block go with their block in
// MpFreeTxSharedBlocks. Clearing DmaArea lets release_all walk the array again after a failed
// set-up without freeing twice, and entries never built are still zero and skipped.
void free_own_dma_areas(MP_ADAPTER* a, ULONG entries)
{
    MP_SEND_ENGINE& s = a->Send;
    for (ULONG i = 0; i < entries; i++) {
        MP_TX_BUFFER* e = &s.Buffers[i];
        if (e->DmaArea && !e->FromSharedBlock) {
            NDIS_PHYSICAL_ADDRESS pa;
            pa.QuadPart = (LONGLONG)e->DmaAreaPhysical;
            NdisMFreeSharedMemory(a->MiniportAdapterHandle, e->DmaAreaLength, FALSE, e->DmaArea, pa);
        }
        e->DmaArea = nullptr;
    }
}

// Registers scatter-gather DMA, keeping the handle and the list size the
// registration gives.
NDIS_STATUS MpRegisterSGDma(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    NDIS_SG_DMA_DESCRIPTION d{};
    d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1, 40};
    d.Flags = 0;
    d.MaximumPhysicalMapping = kMaxPhysicalMapping;
    d.ProcessSGListHandler = MpProcessSGList;
    const NDIS_STATUS status = NdisMRegisterScatterGatherDma(a->MiniportAdapterHandle, &d, &s.SgDmaHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        // A null handle tells release_all that there is nothing to deregister.
        s.SgDmaHandle = nullptr;
        return status;
    }
    // NDIS fills in this size during the registration, so registration has to precede
    // MpAllocSGListStorage, which multiplies by it.
    s.SgListSize = d.ScatterGatherListSize;
    return NDIS_STATUS_SUCCESS;
}

// The zero-filled scatter-gather list storage of every descriptor.
NDIS_STATUS MpAllocSGListStorage(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    s.ListStorage = (PUCHAR)alloc_zeroed(a, (SIZE_T)s.DescriptorCount * MP_SG_LISTS_PER_DESC * s.SgListSize);
    return s.ListStorage ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

// One attempt of the set-up with the current descriptor count.
NDIS_STATUS setup_once(MP_ADAPTER* a, bool* log_resources, bool* log_sg)
{
    // A failure returns with whatever was built so far still in place; the caller must run
    // release_all. The two log flags only select the error log entry.
    MP_SEND_ENGINE& s = a->Send;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG built = 0;
    s.BufferCount = MP_TX_BUFFER_BASE_COUNT;
    // The extra buffers follow the descriptor count, so a retry with half the descriptors also
    // asks for fewer buffers.
    if (a->PortList[0] && a->PortList[0]->Vap && wlan_vap_param_get(a->PortList[0]->Vap, 48) != 0)
        s.BufferCount += s.DescriptorCount;

    MpInitializeLookasideList(&s.Adjust16, nullptr, nullptr, 0, 16, kTagKelM, 0);
    MpInitializeLookasideList(&s.Adjust8, nullptr, nullptr, 0, 8, kTagKelM, 0);
    MpInitializeLookasideList(&s.DataLookaside, nullptr, nullptr, 0, MP_TX_DATA_BUFFER_SIZE, kTagKelM, 0);
    // Set only once all three lists exist, because release_all deletes the three together on this
    // flag.
    s.LookasidesReady = TRUE;

    {
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, 16};
        p.fAllocateNetBuffer = TRUE;
        p.PoolTag = kTagTlek;
        s.NblPool = NdisAllocateNetBufferListPool(a->MiniportAdapterHandle, &p);
        if (!s.NblPool) {
            *log_resources = true;
            return NDIS_STATUS_RESOURCES;
        }
    }
    status = MpRegisterSGDma(a);
    if (status != NDIS_STATUS_SUCCESS) {
        *log_sg = true;
        return status;
    }
    MpLockedQueueInit(&s.FreeDescriptors);
    MpLockedQueueInit(&s.ReadyQueue);
    MpLockedQueueInit(&s.MappingQueue);
    MpLockedQueueInit(&s.FreeBuffers);

    s.Descriptors = (MP_TX_DESC*)alloc_zeroed(a, (SIZE_T)s.DescriptorCount * sizeof(MP_TX_DESC));
    s.ListStorage = nullptr;
    if (!s.Descriptors || MpAllocSGListStorage(a) != NDIS_STATUS_SUCCESS) {
        *log_resources = true;
        return NDIS_STATUS_RESOURCES;
    }
    for (ULONG i = 0; i < s.DescriptorCount; i++) {
        MP_TX_DESC* d = &s.Descriptors[i];
        // Each descriptor owns MP_SG_LISTS_PER_DESC consecutive lists: list j of descriptor i
        // starts at (MP_SG_LISTS_PER_DESC * i + j) * SgListSize. MpMapTxDesc adds the j part.
        d->ListStorage = s.ListStorage + (SIZE_T)MP_SG_LISTS_PER_DESC * i * s.SgListSize;
        d->Adapter = a;
        MpWbufInit(&d->Wbuf, WBUF_TX_DATA, MP_TX_BUFFER_SIZE, d);
        MpQueuePushTail(&s.FreeDescriptors, &d->Links);
    }

    s.Buffers = (MP_TX_BUFFER*)alloc_zeroed(a, (SIZE_T)s.BufferCount * sizeof(MP_TX_BUFFER));
    if (!s.Buffers) {
        *log_resources = true;
        return NDIS_STATUS_RESOURCES;
    }
    // Getting fewer blocks than wanted, or none, is no error: MpAllocTxDmaMemory then allocates
    // the remaining areas one by one.
    MpAllocTxSharedBlocks(a, s.BufferCount);
    for (built = 0; built < s.BufferCount; built++) {
        MP_TX_BUFFER* e = &s.Buffers[built];
        if (MpAllocTxDmaMemory(a, MP_TX_BUFFER_SIZE, e) != NDIS_STATUS_SUCCESS) {
            free_own_dma_areas(a, built);
            *log_resources = true;
            return NDIS_STATUS_RESOURCES;
        }
        e->Adapter = a;
        MpWbufInit(&e->Wbuf, WBUF_TX_MGMT, MP_TX_BUFFER_SIZE, e);
        MpQueuePushTail(&s.FreeBuffers, &e->Links);
    }
    // The device layer takes pool buffers and descriptors during its set-up.
    s.Ready = TRUE;
    // A failure here sets no log flag, but NDIS_STATUS_RESOURCES still leads to a retry with fewer
    // descriptors.
    return HwTxInit(a->Hw, s.DescriptorCount + s.BufferCount);
}

// Releases whatever an attempt or the running engine holds.
void release_all(MP_ADAPTER* a, bool tx_cleanup)
{
    MP_SEND_ENGINE& s = a->Send;
    if (s.LookasidesReady) {
        NdisDeleteNPagedLookasideList(&s.Adjust16);
        NdisDeleteNPagedLookasideList(&s.Adjust8);
        NdisDeleteNPagedLookasideList(&s.DataLookaside);
        s.LookasidesReady = FALSE;
    }
    if (s.NblPool) {
        NdisFreeNetBufferListPool(s.NblPool);
        s.NblPool = nullptr;
    }
    // The device layer took pool buffers and descriptors during its set-up, so it is cleaned up
    // before their memory goes.
    if (tx_cleanup)
        HwTxCleanup(a->Hw);
    // Has to precede freeing the Buffers array, which holds the addresses and lengths of the DMA
    // areas.
    if (s.Buffers)
        free_own_dma_areas(a, s.BufferCount);
    MpFreeTxSharedBlocks(a);
    if (s.ListStorage)
        kdl_os_mem_free_tracked(s.ListStorage);
    if (s.Buffers)
        kdl_os_mem_free_tracked(s.Buffers);
    if (s.Descriptors)
        kdl_os_mem_free_tracked(s.Descriptors);
    s.ListStorage = nullptr;
    s.Buffers = nullptr;
    s.Descriptors = nullptr;
    if (s.SgDmaHandle) {
        NdisMDeregisterScatterGatherDma(s.SgDmaHandle);
        s.SgDmaHandle = nullptr;
    }
    // The queued entries lay inside the arrays just freed; resetting the heads keeps the queues
    // from pointing at them.
    MpLockedQueueInit(&s.FreeDescriptors);
    MpLockedQueueInit(&s.ReadyQueue);
    MpLockedQueueInit(&s.MappingQueue);
    MpLockedQueueInit(&s.FreeBuffers);
}

}  // namespace

/* ---- queues ------------------------------------------------------------------------------------ */

void MpLockedQueueInit(MP_LOCKED_QUEUE* q)
{
    KeInitializeSpinLock(&q->Lock);
    InitializeListHead(&q->List);
}

// Returns null when the queue is empty.
PLIST_ENTRY MpQueuePopHead(MP_LOCKED_QUEUE* q) { return ExInterlockedRemoveHeadList(&q->List, &q->Lock); }
void MpQueuePushTail(MP_LOCKED_QUEUE* q, PLIST_ENTRY e) { ExInterlockedInsertTailList(&q->List, e, &q->Lock); }
void MpQueuePushHead(MP_LOCKED_QUEUE* q, PLIST_ENTRY e) { ExInterlockedInsertHeadList(&q->List, e, &q->Lock); }

// Moves a whole list to the tail in one hold of the lock, keeping its order. Only the queue is
// locked; the caller must own the list being moved.
void MpQueuePushTailList(MP_LOCKED_QUEUE* q, PLIST_ENTRY list)
{
    if (IsListEmpty(list))
        return;
    PLIST_ENTRY first = list->Flink;
    PLIST_ENTRY last = list->Blink;
    KIRQL old;
    KeAcquireSpinLock(&q->Lock, &old);
    PLIST_ENTRY tail = q->List.Blink;
    // With A, B queued and X, Y moved in, B is linked to X and Y to the queue head, giving A, B,
    // X, Y.
    tail->Flink = first;
    first->Blink = tail;
    last->Flink = &q->List;
    q->List.Blink = last;
    KeReleaseSpinLock(&q->Lock, old);
    // Without this the caller's head would still point at entries that now belong to the queue.
    InitializeListHead(list);
}

// The answer may be out of date as soon as the lock is released.
BOOLEAN MpLockedQueueIsEmpty(MP_LOCKED_QUEUE* q)
{
    KIRQL old;
    KeAcquireSpinLock(&q->Lock, &old);
    const BOOLEAN empty = IsListEmpty(&q->List);
    KeReleaseSpinLock(&q->Lock, old);
    return empty;
}

// Null means either that the engine is not ready or that every descriptor is in use.
MP_TX_DESC* MpTxDescAlloc(MP_ADAPTER* a)
{
    if (!a->Send.Ready)
        return nullptr;
    return desc_of_link(MpQueuePopHead(&a->Send.FreeDescriptors));
}

/* ---- set-up and teardown -------------------------------------------------------------------------- */

NDIS_STATUS MpInitializeSendEngine(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    // Each round starts from nothing, since release_all undoes the failed attempt before the next
    // one.
    for (;;) {
        bool log_resources = false;
        bool log_sg = false;
        NDIS_STATUS status = setup_once(a, &log_resources, &log_sg);
        if (status == NDIS_STATUS_SUCCESS)
            return status;
        // Cleared before the release so that MpTxDescAlloc stops handing out descriptors about to
        // be freed.
        s.Ready = FALSE;
        release_all(a, true);
        if (log_sg)
            NdisWriteErrorLogEntry(a->MiniportAdapterHandle, kErrorOutOfResources, 1, kSgRegisterErrorValue);
        else if (log_resources)
            NdisWriteErrorLogEntry(a->MiniportAdapterHandle, kErrorOutOfResources, 0);
        // Only a lack of resources is worth a smaller attempt. Starting from 200, a failure leads
        // to 100; a failure there returns, because 50 is below the minimum of 64.
        if (status != NDIS_STATUS_RESOURCES || s.DescriptorCount / 2 < kMinDescriptors)
            return status;
        s.DescriptorCount /= 2;
    }
}

void MpTerminateSendEngine(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    // A set-up that failed has already released everything and left Ready clear, so there is
    // nothing to do, nor on a second call.
    if (!s.Ready)
        return;
    s.Ready = FALSE;
    release_all(a, true);
}

/* ---- DMA memory of the buffer pool ------------------------------------------------------------------ */

NDIS_STATUS MpAllocTxSharedBlocks(MP_ADAPTER* a, ULONG count)
{
    MP_SEND_ENGINE& s = a->Send;
    std::memset(s.Blocks, 0, sizeof s.Blocks);
    s.BlockCount = 0;
    s.CurrentBlock = 0;
    s.BlockSize = MP_SHARED_BLOCK_SIZE;
    // One block is wanted per 16 buffers, rounded up: 33 buffers ask for (33 + 15) / 16 = 3
    // blocks, subject to the limit below.
    ULONG wanted = (count + 15) / 16;
    if (wanted > MP_TX_SHARED_BLOCKS)
        wanted = MP_TX_SHARED_BLOCKS;
    for (ULONG i = 0; i < wanted; i++) {
        PVOID va = nullptr;
        NDIS_PHYSICAL_ADDRESS pa{};
        NdisMAllocateSharedMemory(a->MiniportAdapterHandle, s.BlockSize, FALSE, &va, &pa);
        // Stopping at the first failure leaves no gaps, so the first BlockCount entries are
        // exactly the allocated ones.
        if (!va)
            break;
        s.Blocks[i] = {16, 16, 0, (ULONGLONG)pa.QuadPart, (PUCHAR)va, 0};
        s.BlockCount++;
    }
    return NDIS_STATUS_SUCCESS;
}

// The areas cut from these blocks die with them, so no pool buffer may be in use by the device any
// more.
void MpFreeTxSharedBlocks(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    for (ULONG i = 0; i < s.BlockCount; i++) {
        NDIS_PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)s.Blocks[i].Physical;
        NdisMFreeSharedMemory(a->MiniportAdapterHandle, s.BlockSize, FALSE, s.Blocks[i].Address, pa);
    }
    std::memset(s.Blocks, 0, sizeof s.Blocks);
    s.BlockCount = 0;
    s.CurrentBlock = 0;
}

// Cuts the area from a shared block when one has room and otherwise allocates it singly; only that
// second way can fail.
NDIS_STATUS MpAllocTxDmaMemory(MP_ADAPTER* a, ULONG size, MP_TX_BUFFER* e)
{
    MP_SEND_ENGINE& s = a->Send;
    // Rounded up to whole slots: a size one byte over a slot takes two.
    const ULONG pages = (size + MP_SHARED_SLOT_SIZE - 1) / MP_SHARED_SLOT_SIZE;
    // Earlier blocks are not searched again. They were passed over for lack of room, which holds
    // as long as all requests have the same size, as they do in set-up.
    for (ULONG i = s.CurrentBlock; i < s.BlockCount; i++) {
        MP_SHARED_BLOCK& b = s.Blocks[i];
        if (b.FreeSlots < pages)
            continue;
        s.CurrentBlock = i;
        const ULONG length = pages * MP_SHARED_SLOT_SIZE;
        // The virtual and physical addresses advance by the same offset, as the block is
        // contiguous in both. Slots are not returned singly; NextOffset only grows until the block
        // is freed.
        e->DmaArea = b.Address + b.NextOffset;
        e->DmaAreaPhysical = b.Physical + b.NextOffset;
        e->DmaAreaLength = length;
        e->FromSharedBlock = 1;
        b.NextOffset += length;
        b.FreeSlots -= pages;
        return NDIS_STATUS_SUCCESS;
    }
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(a->MiniportAdapterHandle, size, FALSE, &va, &pa);
    if (!va)
        return NDIS_STATUS_RESOURCES;
    e->DmaArea = (PUCHAR)va;
    e->DmaAreaPhysical = (ULONGLONG)pa.QuadPart;
    e->DmaAreaLength = size;
    e->FromSharedBlock = 0;
    return NDIS_STATUS_SUCCESS;
}

// Passes the NBL to the caller. The scatter-gather lists must be freed before this, since
// free_sg_lists finds the matching NET_BUFFERs through the NBL.
PNET_BUFFER_LIST MpTxDescDetachNbl(MP_TX_DESC* d)
{
    PNET_BUFFER_LIST nbl = d->Nbl;
    d->StateFlags &= (USHORT)~(MP_TX_STACK_NBL | MP_TX_OWN_NBL);
    d->Nbl = nullptr;
    return nbl;
}

namespace {

// Frees the scatter-gather lists NDIS delivered, list i with NET_BUFFER i.
void free_sg_lists(MP_ADAPTER* a, MP_TX_DESC* d)
{
    PNET_BUFFER nb = d->Nbl ? d->Nbl->FirstNetBuffer : nullptr;
    for (USHORT i = 0; i < d->ListsReceived && i < MP_TX_DESC_MAX_SG_LISTS; i++) {
        NdisMFreeNetBufferSGList(a->Send.SgDmaHandle, d->Lists[i], nb);
        d->Lists[i] = nullptr;
        nb = nb ? nb->Next : nullptr;
    }
    // Makes a second call do nothing, so no list is returned to NDIS twice.
    d->ListsReceived = 0;
}

}  // namespace

void MpTxDescFreeSgLists(MP_ADAPTER* a, MP_TX_DESC* d) { free_sg_lists(a, d); }

// Forgets the received lists without freeing them, so they must already have gone back to NDIS.
// The free queue is left as it is.
void MpResetTxDescriptors(MP_ADAPTER* a)
{
    for (ULONG i = 0; a->Send.Descriptors && i < a->Send.DescriptorCount; i++) {
        MP_TX_DESC* d = &a->Send.Descriptors[i];
        d->KindFlags = 0;
        d->StateFlags = 0;
        d->ListsReceived = 0;
        MpWbufClear(&d->Wbuf);
    }
}

/* ---- mapping ------------------------------------------------------------------------------------------- */

NDIS_STATUS MpSendAtDispatch(MP_ADAPTER* a, MP_TX_DESC* d)
{
    // NDIS requires DISPATCH_LEVEL for allocating scatter-gather lists, so callers that may run
    // lower come through here.
    KIRQL old = MpRaiseToDispatch();
    NDIS_STATUS status = MpMapTxDesc(a, d);
    KeLowerIrql(old);
    return status;
}

NDIS_STATUS MpMapTxDesc(MP_ADAPTER* a, MP_TX_DESC* d)
{
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // An extra count held for the whole loop. NDIS may deliver a list before the allocating call
    // returns; without this count the first of two lists could bring the total to zero and submit
    // the frame half mapped.
    __atomic_add_fetch(&d->PendingMappings, 1, __ATOMIC_SEQ_CST);
    PNET_BUFFER nb = d->Nbl ? d->Nbl->FirstNetBuffer : nullptr;
    // A repeat after a failed attempt resumes behind the NET_BUFFERs already mapped: with
    // NetBuffersMapped at 2 it starts at the third.
    if (d->StateFlags & MP_TX_MAP_FAILED) {
        for (USHORT i = 0; nb && i < d->NetBuffersMapped; i++)
            nb = nb->Next;
    } else {
        d->NetBuffersMapped = 0;
    }
    for (; nb; nb = nb->Next) {
        // Checked again for each NET_BUFFER, so a refusal that begins midway stops the rest.
        // During an internal reset mapping goes on despite the refusal flags.
        const LONG flags = ReadAcquire(&a->Flags);
        if ((flags & MP_ADAPTER_SEND_REFUSE_MASK) && !(flags & MP_ADAPTER_INTERNAL_RESET)) {
            d->StateFlags |= MP_TX_MAP_REFUSED;
            status = MpGetRefusalStatus(a);
            break;
        }
        // Counted before the call, because the callback that takes the count off may run inside
        // it.
        __atomic_add_fetch(&d->PendingMappings, 1, __ATOMIC_SEQ_CST);
        // The first outstanding mapping resets the event, and the release that returns the count
        // to 0 sets it.
        if (InterlockedIncrement(&a->MappingRefCount) == 1)
            NdisResetEvent(&a->MappingEvent);
        PVOID storage = nullptr;
        ULONG storage_size = 0;
        // Past the descriptor's own storage a null buffer of size 0 is passed, and NDIS allocates
        // the list itself.
        if (d->NetBuffersMapped < MP_SG_LISTS_PER_DESC) {
            storage = (PUCHAR)d->ListStorage + (SIZE_T)d->NetBuffersMapped * a->Send.SgListSize;
            storage_size = a->Send.SgListSize;
        }
        status = NdisMAllocateNetBufferSGList(a->Send.SgDmaHandle, nb, d, NDIS_SG_LIST_WRITE_TO_DEVICE, storage,
                                              storage_size);
        if (status != NDIS_STATUS_SUCCESS) {
            d->StateFlags |= MP_TX_MAP_FAILED;
            // No callback follows a failed call, so both counts taken for it are given back here.
            __atomic_sub_fetch(&d->PendingMappings, 1, __ATOMIC_SEQ_CST);
            if (InterlockedDecrement(&a->MappingRefCount) == 0)
                NdisSetEvent(&a->MappingEvent);
            break;
        }
        d->NetBuffersMapped++;
    }
    // A completion's drain on another processor reads it meanwhile.
    __atomic_store_n(&d->MappingDone, 0u, __ATOMIC_RELEASE);
    // Set before the extra count is dropped, because MpTxDescMapped reads the flag as soon as the
    // pending count reaches zero, perhaps on another processor.
    if (status == NDIS_STATUS_SUCCESS)
        d->StateFlags |= MP_TX_MAPPED;
    // From here on the descriptor may be submitted, completed and reused, so only the local status
    // is read.
    if (__atomic_sub_fetch(&d->PendingMappings, 1, __ATOMIC_SEQ_CST) == 0)
        MpTxDescMapped(d);
    return status;
}

void MpProcessSGList(PVOID, PVOID, PSCATTER_GATHER_LIST list, PVOID context)
{
    auto* d = (MP_TX_DESC*)context;
    // Read before the count is dropped, after which the descriptor may already serve another
    // frame.
    MP_ADAPTER* a = d->Adapter;
    if (d->ListsReceived < MP_TX_DESC_MAX_SG_LISTS)
        d->Lists[d->ListsReceived++] = list;
    if (__atomic_sub_fetch(&d->PendingMappings, 1, __ATOMIC_SEQ_CST) == 0)
        MpTxDescMapped(d);
    // Dropped last, so the event cannot be set for this mapping while the callback is still
    // running the queue.
    if (InterlockedDecrement(&a->MappingRefCount) == 0)
        NdisSetEvent(&a->MappingEvent);
}

void MpTxDescMapped(MP_TX_DESC* d)
{
    NDIS_STATUS status;
    // MAPPED is tested first because a resumed mapping that succeeds still carries MAP_FAILED from
    // the earlier attempt. The last case covers a refused mapping and an NBL without NET_BUFFERs.
    if (d->StateFlags & MP_TX_MAPPED)
        status = NDIS_STATUS_SUCCESS;
    else if (d->StateFlags & MP_TX_MAP_FAILED)
        status = NDIS_STATUS_RESOURCES;
    else
        status = (NDIS_STATUS)0xC001000D;
    MpSetTxDescMapStatus(d, status);
}

// The status is in place before the descriptor reads as done: a runner on
// another processor may take it the moment it does.
void MpSetTxDescMapStatus(MP_TX_DESC* d, NDIS_STATUS status)
{
    d->MappingStatus = status;
    __atomic_store_n(&d->MappingDone, 1u, __ATOMIC_RELEASE);
    // The finished descriptor need not be the head. If one before it is still mapping, it waits,
    // and the run that follows the earlier one's mapping submits both in order.
    MpRunMappingQueue(d->Adapter);
}

namespace {

// The acquire pairs with the release in MpSetTxDescMapStatus, so whoever sees the descriptor done
// also sees its MappingStatus.
bool mapping_done(const MP_TX_DESC* d) { return __atomic_load_n(&d->MappingDone, __ATOMIC_ACQUIRE) != 0; }

// Ends a frame the device never took through the protocol layer's normal completion. MappingDone
// is cleared first, since that completion may free the descriptor for reuse.
void complete_unsent(MP_TX_DESC* d)
{
    __atomic_store_n(&d->MappingDone, 0u, __ATOMIC_RELEASE);
    ieee80211_tx_status ts{};
    ts.ts_flags = 1;
    ieee80211_tx_complete_wbuf(&d->Wbuf, &ts);
}

// True when the mapping queue's first descriptor has finished mapping.
bool mapping_head_done(MP_LOCKED_QUEUE* q)
{
    KIRQL old;
    KeAcquireSpinLock(&q->Lock, &old);
    const bool done = !IsListEmpty(&q->List) && mapping_done(desc_of_link(q->List.Flink));
    KeReleaseSpinLock(&q->Lock, old);
    return done;
}

// Empty means the runner has already given the queue up; after the other two MpRunMappingQueue
// still holds it and must release it.
enum class Drained { Empty, HeadUnmapped, DeviceFull };

// The queue's first descriptor when it has finished mapping, taken off the
// queue; null otherwise, with the reason. A runner that finds the queue
// empty gives the queue up in the same hold of its lock: a descriptor
// queued after that finds no runner and runs the queue itself once mapped,
// so the runner need not look again.
MP_TX_DESC* take_mapped_head(MP_SEND_ENGINE& s, Drained* why)
{
    MP_LOCKED_QUEUE* q = &s.MappingQueue;
    MP_TX_DESC* d = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&q->Lock, &old);
    if (IsListEmpty(&q->List)) {
        InterlockedExchange(&s.MappingRunner, 0);
        *why = Drained::Empty;
    } else if (!mapping_done(desc_of_link(q->List.Flink))) {
        *why = Drained::HeadUnmapped;
    } else {
        d = desc_of_link(RemoveHeadList(&q->List));
    }
    KeReleaseSpinLock(&q->Lock, old);
    return d;
}

// Submits the mapped descriptors at the head of the queue in order, until
// the queue is empty (the runner has given it up then), its head is still
// mapping, or the device layer has no room.
Drained drain_mapping_queue(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    for (;;) {
        Drained why;
        MP_TX_DESC* d = take_mapped_head(s, &why);
        if (!d)
            return why;
        // A frame that failed to map is completed and the loop goes on, so it does not hold up the
        // frames behind it.
        if (d->MappingStatus != NDIS_STATUS_SUCCESS) {
            complete_unsent(d);
            continue;
        }
        // The device layer may complete the frame, and the descriptor be
        // freed and bound again, on another processor before the submit
        // returns: the descriptor is left as a free one is beforehand.
        __atomic_store_n(&d->MappingDone, 0u, __ATOMIC_RELEASE);
        NDIS_STATUS status = MpSubmitTxDesc(d);
        if (status == NDIS_STATUS_RESOURCES) {
            // Nothing was handed over, so the descriptor is marked done again and returned to the
            // head. No other runner can have taken the next one meanwhile, and the order holds.
            __atomic_store_n(&d->MappingDone, 1u, __ATOMIC_RELEASE);
            MpQueuePushHead(&s.MappingQueue, &d->Links);
            return Drained::DeviceFull;
        }
        if (status != NDIS_STATUS_SUCCESS)
            complete_unsent(d);
    }
}

}  // namespace

void MpRunMappingQueue(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    for (;;) {
        // Only one runner at a time may submit, or two processors could pass frames to the device
        // out of order. A caller that loses leaves its descriptor to the current runner.
        if (InterlockedCompareExchange(&s.MappingRunner, 1, 0) != 0)
            return;
        const Drained why = drain_mapping_queue(a);
        if (why == Drained::Empty)
            return;
        // The head is looked at again after the release. Say head A was unmapped when the runner
        // looked and finishes just before this line: A's own call finds the runner flag set and
        // returns, so this loop must pick A up. A full device is not retried here, as that would
        // spin; the head waits for a later call.
        InterlockedExchange(&s.MappingRunner, 0);
        // A mapping that ended while this runner held the queue found it
        // busy and left the submit to it.
        if (why == Drained::DeviceFull || !mapping_head_done(&s.MappingQueue))
            return;
    }
}

// Gathers the segments of every list the descriptor received (each skipping
// the data offset into the first MDL) and hands the frame to the device
// layer once. Nothing of the descriptor is read after the hand-off: its
// completion may already have freed it. More than MP_MAX_TX_SEGMENTS
// non-empty elements fail the frame rather than overrun the segment array.
NDIS_STATUS MpSubmitTxDesc(MP_TX_DESC* d)
{
    PNET_BUFFER first = d->Nbl ? d->Nbl->FirstNetBuffer : nullptr;
    const ULONG offset = first ? first->CurrentMdlOffset : 0;
    MP_TX_FRAGMENT segs[MP_MAX_TX_SEGMENTS];
    ULONG count = 0;
    for (USHORT l = 0; l < d->ListsReceived && l < MP_TX_DESC_MAX_SG_LISTS; l++) {
        PSCATTER_GATHER_LIST list = d->Lists[l];
        ULONG skip = offset;
        ULONG i = 0;
        // Passes over elements that lie wholly inside the offset. With offset 20 and elements of
        // 14 and 100 bytes, the first is dropped, skip falls to 6, and the second yields 94 bytes.
        while (i < list->NumberOfElements && list->Elements[i].Length <= skip) {
            skip -= list->Elements[i].Length;
            i++;
        }
        ULONG from_list = 0;
        for (ULONG k = i; k < list->NumberOfElements; k++) {
            ULONGLONG address = (ULONGLONG)list->Elements[k].Address.QuadPart;
            ULONG length = list->Elements[k].Length;
            if (k == i && skip) {
                address = (address & 0xFFFFFFFF00000000ull) | (uint32_t)((uint32_t)address + skip);
                length -= skip;
            }
            if (!length)
                continue;
            if (count == MP_MAX_TX_SEGMENTS)
                return NDIS_STATUS_FAILURE;
            segs[count].PhysicalAddress = address;
            segs[count].Length = length;
            segs[count].Reserved = 0;
            count++;
            from_list++;
        }
        // A list with no data left after the offset fails the whole frame, rather than sending it
        // with a part missing.
        if (from_list == 0)
            return NDIS_STATUS_FAILURE;
    }
    if (count == 0)
        return NDIS_STATUS_FAILURE;
    return MpCallAtDispatch(&d->Wbuf, segs, count, wbuf_get_context(&d->Wbuf));
}

// Copies up to capacity bytes, starting offset bytes into the data of the descriptor's first
// NET_BUFFER. The result is the number copied, which is smaller than capacity when the data ends
// early and 0 without an NBL.
ULONG MpCopyFromNetBuffer(wbuf* buf, PVOID destination, ULONG capacity, ULONG offset)
{
    auto* d = (MP_TX_DESC*)buf->owner;
    PNET_BUFFER nb = d && d->Nbl ? d->Nbl->FirstNetBuffer : nullptr;
    if (!nb)
        return 0;
    ULONG copied = 0;
    ULONG skip = offset;
    ULONG mdl_offset = nb->CurrentMdlOffset;
    // The MDL offset applies to the first MDL only, so the loop step clears it, also when an MDL
    // is skipped.
    for (PMDL m = nb->CurrentMdl; m && copied < capacity; m = m->Next, mdl_offset = 0) {
        const ULONG avail = m->ByteCount > mdl_offset ? m->ByteCount - mdl_offset : 0;
        // With offset 30, an MDL offset of 10 and a first MDL of 34 bytes, 24 bytes are available;
        // skip becomes 6 and copying starts at byte 6 of the next MDL.
        if (skip >= avail) {
            skip -= avail;
            continue;
        }
        auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(m, 16);
        // An MDL that cannot be mapped ends the copy, and the bytes gathered so far are still
        // reported.
        if (!va)
            break;
        ULONG take = avail - skip;
        if (take > capacity - copied)
            take = capacity - copied;
        std::memcpy((PUCHAR)destination + copied, va + mdl_offset + skip, take);
        copied += take;
        skip = 0;
    }
    return copied;
}
