// Interlocked and singly linked lists, kernel MDLs, NET_BUFFER pools and
// scatter-gather DMA. Scatter-gather lists map every piece of a NET_BUFFER
// into the bus-address map for as long as the list lives, so a device that
// reads a frame after its list was freed faults.
#include <cstring>
#include <deque>

#include "platform/dma_map.h"
#include "platform/internal.h"
#include "platform/ndis_data_path.h"
#include "platform/sg_dma_control.h"

using namespace plat::detail;

namespace {

constexpr ULONG kMdlTag = KEL_POOL_TAG("IoMd");
constexpr ULONG kNbPoolMagic = 0x4E425050;
constexpr ULONG kSgMagic = 0x53474448;
constexpr ULONG kSgListTag = KEL_POOL_TAG("NdSg");
constexpr ULONG kSgHandleTag = KEL_POOL_TAG("NdSh");
constexpr ULONG kPageSize = 4096;

// The pool handle given to callers is a pointer to this struct, so each use checks magic before
// touching the rest.
struct NbPool {
    ULONG magic;
    // Buffers from the pool are allocated under the same tag as the pool itself.
    ULONG tag;
    LONG outstanding;
};

// One registration, handed out as the DMA handle. Its outstanding count covers this handle's lists
// alone, while SgState counts the lists of all handles together.
struct SgDma {
    ULONG magic;
    NDIS_HANDLE adapter;
    MINIPORT_PROCESS_SG_LIST_HANDLER handler;
    bool dma64;
    LONG outstanding;
};

// What a list carries besides its elements: whether it lives in pool
// memory, and the handle it came from.
struct SgHeld {
    SgDma* dma;
    // Only a pointer: the list's memory and mappings belong to the requester until
    // NdisMFreeNetBufferSGList.
    PSCATTER_GATHER_LIST list;
    PVOID context;
};

// Shared by all handles, so a delivery mode or a planned refusal applies to whichever adapter asks
// next.
struct SgState {
    plat::SgDelivery mode = plat::SgDelivery::Inside;
    // Requests left until one is refused; 0 means none is.
    uint64_t refuse_at = 0;
    uint64_t requests = 0;
    size_t outstanding = 0;
    std::deque<SgHeld> held;
};

// Never destroyed: adapters halted from static destructors at exit still
// return their lists here.
SgState& G()
{
    static SgState* s = new SgState;
    return *s;
}

// Size of a list with this many elements, counted from the offset of the trailing array.
ULONG list_bytes(ULONG elements) { return (ULONG)(offsetof(SCATTER_GATHER_LIST, Elements) + elements * sizeof(SCATTER_GATHER_ELEMENT)); }

// Pool lists carry this marker in Reserved; storage lists carry 0.
constexpr ULONG_PTR kPoolList = 0x5047;

void deliver(const SgHeld& h)
{
    // A held list may be delivered from a lower level, but the handler is to run at DISPATCH
    // level. The handler may free the list, so nothing here touches it after the call.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    h.dma->handler(nullptr, nullptr, h.list, h.context);
    KeLowerIrql(old);
}

}  // namespace

// ---- interlocked lists ----------------------------------------------------------------------

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    // The old first entry must be read under the lock and before the insertion; afterwards
    // head->Flink of a formerly empty list would be the new entry instead of the null that tells
    // the caller the list was empty.
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertTailList(head, entry);
    KeReleaseSpinLock(lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    KeReleaseSpinLock(lock, old);
    return first;
}

// Test and removal share one hold of the lock, so two callers cannot take the same entry. An empty
// list gives null.
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
    PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KeReleaseSpinLock(lock, old);
    return entry;
}

// ---- singly linked lists ---------------------------------------------------------------------

void InitializeSListHead(PSLIST_HEADER head)
{
    head->First = nullptr;
    head->Depth = 0;
    KeInitializeSpinLock(&head->Lock);
}

// Returns the entry that was first before the push, null when the list was empty. The header's own
// lock stands in for an atomic exchange, keeping First and Depth in step.
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&head->Lock);
    PSLIST_ENTRY first = head->First;
    entry->Next = first;
    head->First = entry;
    head->Depth++;
    KeReleaseSpinLock(&head->Lock, old);
    return first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head)
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&head->Lock);
    PSLIST_ENTRY first = head->First;
    // Popping an empty list returns null and leaves Depth alone, so it cannot go below zero.
    if (first) {
        head->First = first->Next;
        head->Depth--;
    }
    KeReleaseSpinLock(&head->Lock, old);
    return first;
}

// ---- kernel MDLs -------------------------------------------------------------------------------

PMDL IoAllocateMdl(PVOID virtual_address, ULONG length, BOOLEAN, BOOLEAN, PVOID)
{
    auto* m = (PMDL)pool_alloc(sizeof(MDL), kMdlTag, false);
    if (!m)
        return nullptr;
    std::memset(m, 0, sizeof(MDL));
    const uintptr_t va = (uintptr_t)virtual_address;
    // Splits the address into page start and offset: 0x12345 gives StartVa 0x12000 and ByteOffset
    // 0x345. Their sum is the original address, which MmBuildMdlForNonPagedPool relies on.
    m->StartVa = (PVOID)(va & ~(uintptr_t)(kPageSize - 1));
    m->ByteOffset = (ULONG)(va & (kPageSize - 1));
    m->ByteCount = length;
    m->Size = (SHORT)sizeof(MDL);
    return m;
}

void IoFreeMdl(PMDL mdl) { pool_free(mdl, "IoFreeMdl"); }

void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->MappedSystemVa = (PUCHAR)mdl->StartVa + mdl->ByteOffset; }

// ---- NET_BUFFER pools ---------------------------------------------------------------------------

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE, PNET_BUFFER_POOL_PARAMETERS p)
{
    if (!p || p->Header.Type != NDIS_OBJECT_TYPE_DEFAULT)
        return nullptr;
    auto* pool = (NbPool*)pool_alloc(sizeof(NbPool), p->PoolTag, false);
    if (!pool)
        return nullptr;
    pool->magic = kNbPoolMagic;
    pool->tag = p->PoolTag;
    pool->outstanding = 0;
    return pool;
}

void NdisFreeNetBufferPool(NDIS_HANDLE h)
{
    auto* pool = (NbPool*)h;
    if (!pool || pool->magic != kNbPoolMagic) {
        verifier_report_string("NdisFreeNetBufferPool: not a pool");
        return;
    }
    // Buffers find their pool through NdisPoolHandle when they are freed, so they must all go back
    // before the pool does. A leftover is reported, and the pool is freed all the same.
    if (pool->outstanding != 0)
        verifier_report_string("NdisFreeNetBufferPool: buffers from the pool are still allocated");
    // Cleared before the free, so the block is not given back still marked as a live pool.
    pool->magic = 0;
    pool_free(pool, "NdisFreeNetBufferPool");
}

PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE h, PMDL mdl_chain, ULONG data_offset, SIZE_T data_length)
{
    auto* pool = (NbPool*)h;
    if (!pool || pool->magic != kNbPoolMagic) {
        verifier_report_string("NdisAllocateNetBuffer: not a pool");
        return nullptr;
    }
    auto* nb = (PNET_BUFFER)pool_alloc(sizeof(NET_BUFFER), pool->tag, false);
    if (!nb)
        return nullptr;
    std::memset(nb, 0, sizeof(NET_BUFFER));
    nb->MdlChain = mdl_chain;
    // The current position starts at the first MDL, with the offset counted from that MDL's start.
    nb->CurrentMdl = mdl_chain;
    nb->DataOffset = data_offset;
    nb->CurrentMdlOffset = data_offset;
    nb->DataLength = (ULONG)data_length;
    nb->NdisPoolHandle = h;
    pool->outstanding++;
    return nb;
}

void NdisFreeNetBuffer(PNET_BUFFER nb)
{
    // The buffer itself names its pool, so a null buffer and one without a valid pool end in the
    // same report.
    auto* pool = nb ? (NbPool*)nb->NdisPoolHandle : nullptr;
    if (!pool || pool->magic != kNbPoolMagic) {
        verifier_report_string("NdisFreeNetBuffer: buffer does not come from a buffer pool");
        return;
    }
    pool->outstanding--;
    pool_free(nb, "NdisFreeNetBuffer");
}

// ---- scatter-gather DMA ----------------------------------------------------------------------------

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE adapter_handle, PNDIS_SG_DMA_DESCRIPTION d,
                                          PNDIS_HANDLE dma_handle)
{
    *dma_handle = nullptr;
    if (!d || d->Header.Type != NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION || d->Header.Size < 40 || !d->ProcessSGListHandler)
        return NDIS_STATUS_INVALID_PARAMETER;
    auto* dma = (SgDma*)pool_alloc(sizeof(SgDma), kSgHandleTag, false);
    if (!dma)
        return NDIS_STATUS_RESOURCES;
    dma->magic = kSgMagic;
    dma->adapter = adapter_handle;
    dma->handler = d->ProcessSGListHandler;
    dma->dma64 = (d->Flags & NDIS_SG_DMA_64_BIT_ADDRESS) != 0;
    dma->outstanding = 0;
    // Room for the elements of a frame of the largest mapping in pages.
    d->ScatterGatherListSize = list_bytes((d->MaximumPhysicalMapping + kPageSize - 1) / kPageSize + 1);
    *dma_handle = dma;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterScatterGatherDma(NDIS_HANDLE h)
{
    auto* dma = (SgDma*)h;
    if (!dma || dma->magic != kSgMagic) {
        verifier_report_string("NdisMDeregisterScatterGatherDma: not a scatter-gather handle");
        return;
    }
    if (dma->outstanding != 0)
        verifier_report_string("NdisMDeregisterScatterGatherDma: scatter-gather lists are still outstanding");
    dma->magic = 0;
    pool_free(dma, "NdisMDeregisterScatterGatherDma");
}

// The list starts at the beginning of the current MDL (the miniport skips
// CurrentMdlOffset itself) and runs to the end of the NET_BUFFER's data.
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE h, PNET_BUFFER nb, PVOID context, ULONG, PVOID storage,
                                         ULONG storage_size)
{
    auto* dma = (SgDma*)h;
    if (!dma || dma->magic != kSgMagic || !nb) {
        verifier_report_string("NdisMAllocateNetBufferSGList: not a scatter-gather handle");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        verifier_report_string("NdisMAllocateNetBufferSGList called below DISPATCH_LEVEL");
    SgState& g = G();
    g.requests++;
    // Counts down to the refusal: with 3, two requests pass and the third fails, after which the
    // counter is 0 and refuses nothing more. The refused request is still counted in requests, but
    // has allocated and mapped nothing.
    if (g.refuse_at != 0 && --g.refuse_at == 0)
        return NDIS_STATUS_RESOURCES;

    // First pass: count the elements to size the list. With CurrentMdlOffset 14 and DataLength
    // 100, 114 bytes are wanted; MDLs of 64, 0 and 200 bytes give two elements, of 64 and 50
    // bytes.
    ULONG count = 0;
    uint64_t left = (uint64_t)nb->CurrentMdlOffset + nb->DataLength;
    for (PMDL m = nb->CurrentMdl; m && left; m = m->Next) {
        if (m->ByteCount)
            count++;
        // Takes off the smaller of the two, so the unsigned remainder stops at 0 instead of
        // wrapping.
        left -= left < m->ByteCount ? left : m->ByteCount;
    }
    // Room for at least one element, even when there is no data to map.
    const ULONG bytes = list_bytes(count ? count : 1);
    PSCATTER_GATHER_LIST list;
    ULONG_PTR kind = 0;
    // Storage that is absent or too small is not an error; the list then comes from the pool.
    if (storage && storage_size >= bytes) {
        list = (PSCATTER_GATHER_LIST)storage;
    } else {
        list = (PSCATTER_GATHER_LIST)pool_alloc(bytes, kSgListTag, false);
        if (!list)
            return NDIS_STATUS_RESOURCES;
        kind = kPoolList;
    }
    std::memset(list, 0, bytes);
    // The free routine has only the list to go by, so the list itself records where its memory
    // came from.
    list->Reserved = kind;
    left = (uint64_t)nb->CurrentMdlOffset + nb->DataLength;
    ULONG i = 0;
    // Second pass: must skip empty MDLs just as the count did, or the elements would overrun the
    // space sized for them.
    for (PMDL m = nb->CurrentMdl; m && left; m = m->Next) {
        const ULONG take = left < m->ByteCount ? (ULONG)left : m->ByteCount;
        left -= take;
        if (!take)
            continue;
        const uint32_t bus = plat::dma_map(MmGetMdlVirtualAddress(m), take, "scatter-gather list");
        list->Elements[i].Address.QuadPart = bus;
        list->Elements[i].Length = take;
        i++;
    }
    list->NumberOfElements = i;
    // Both counts go up before delivery, because the handler may free the list from inside the
    // call and take them down again.
    dma->outstanding++;
    g.outstanding++;
    SgHeld held{dma, list, context};
    // In Later mode the caller gets success before its handler has run; otherwise the handler has
    // already returned by then.
    if (g.mode == plat::SgDelivery::Later)
        g.held.push_back(held);
    else
        deliver(held);
    return NDIS_STATUS_SUCCESS;
}

void NdisMFreeNetBufferSGList(NDIS_HANDLE h, PSCATTER_GATHER_LIST list, PNET_BUFFER)
{
    auto* dma = (SgDma*)h;
    if (!dma || dma->magic != kSgMagic || !list) {
        verifier_report_string("NdisMFreeNetBufferSGList: not a scatter-gather handle or list");
        return;
    }
    for (ULONG i = 0; i < list->NumberOfElements; i++)
        plat::dma_unmap((uint32_t)list->Elements[i].Address.QuadPart);
    // Read before the list's memory can be released. Caller's storage is left to the caller, with
    // its element count cleared.
    const bool pool = list->Reserved == kPoolList;
    list->NumberOfElements = 0;
    dma->outstanding--;
    G().outstanding--;
    if (pool)
        pool_free(list, "NdisMFreeNetBufferSGList");
}

namespace plat {

void sg_set_delivery(SgDelivery mode) { G().mode = mode; }
// Counted from the next request: 1 refuses that one, 0 turns refusal off.
void sg_refuse_nth(uint64_t n) { G().refuse_at = n; }
size_t sg_held() { return G().held.size(); }

// Delivers one held list out of turn, so completions can be reordered. An index past the end does
// nothing.
void sg_deliver(size_t index)
{
    SgState& g = G();
    if (index >= g.held.size())
        return;
    // Copied and removed before the handler runs, since the handler may request another list and
    // so change the queue.
    SgHeld h = g.held[index];
    g.held.erase(g.held.begin() + (long)index);
    deliver(h);
}

void sg_deliver_all()
{
    // Oldest first. The queue is tested afresh each round, so lists that handlers add meanwhile
    // are delivered too.
    while (!G().held.empty())
        sg_deliver(0);
}

size_t sg_lists_outstanding() { return G().outstanding; }
uint64_t sg_requests() { return G().requests; }

// Back to delivery inside the request, no refusal and zero counts. Records still held are dropped
// without calling their handlers.
void sg_reset_world() { G() = SgState(); }

}  // namespace plat
