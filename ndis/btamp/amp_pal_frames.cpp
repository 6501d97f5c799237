// The PAL's frames on the AMP port: the pool of 72 transmit frames the PAL
// fills, their send, their completion back to the PAL, and received frames
// handed to the PAL.
#include <cstring>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "ndis/btamp/amp_pal_host.h"
#include "ndis/btamp/pal_object.h"
#include "ndis/mp_data_path.h"

namespace {

// Lends preallocated frame lists to the PAL for sending and passes received frames up to it. A
// transmit frame moves from the free list to the busy list when allocated, has its descriptor
// copied into the frame list's context, goes down the miniport's send path and returns to the free
// list in the send completion, which finds its PAL through that copied descriptor. The descriptor
// therefore has to be stored before the send. Once the pool is built, its lists and counts change
// only under its lock.
constexpr NTSTATUS kPoolNotBuilt = (NTSTATUS)0xC0010008;
constexpr ULONG kReceiveResources = 2;   // NDIS_RECEIVE_FLAGS_RESOURCES

kdl_mem_handle* mem(PAL_CONTEXT* c) { return c->os_handle ? c->os_handle->MemoryHandle : nullptr; }

void push(AMP_TX_ENTRY** list, ULONG* count, AMP_TX_ENTRY* e)
{
    e->next = *list;
    *list = e;
    (*count)++;
}

AMP_TX_ENTRY* pop(AMP_TX_ENTRY** list, ULONG* count)
{
    AMP_TX_ENTRY* e = *list;
    if (e) {
        *list = e->next;
        e->next = nullptr;
        (*count)--;
    }
    return e;
}

// Unlinks the entry of that frame list; null when it is not on the list.
AMP_TX_ENTRY* take(AMP_TX_ENTRY** list, ULONG* count, PNET_BUFFER_LIST nbl)
{
    // link points at the pointer leading to the entry, so unlinking the head and unlinking a later
    // entry are the same write.
    for (AMP_TX_ENTRY** link = list; *link; link = &(*link)->next) {
        AMP_TX_ENTRY* e = *link;
        if (e->nbl != nbl)
            continue;
        *link = e->next;
        e->next = nullptr;
        (*count)--;
        return e;
    }
    return nullptr;
}

PAL_CONTEXT* pal_of(MP_ADAPTER* a)
{
    auto* o = a ? (PAL_OBJECT*)a->PalObject : nullptr;
    return o ? &o->context : nullptr;
}

}  // namespace

/* ---- the pool ------------------------------------------------------------------------------------ */

void amp_tx_pool_init(PAL_CONTEXT* c, AMP_TX_POOL* pool)
{
    std::memset(pool, 0, sizeof *pool);
    pool->miniport = c->adapter ? c->adapter->MiniportAdapterHandle : nullptr;
    pool->data_size = AMP_TX_POOL_DATA_SIZE;
    pool->context_size = AMP_TX_CONTEXT_SIZE;
    kdl_os_spin_lock_init(&pool->lock);
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.Header.Size = sizeof p;
    p.fAllocateNetBuffer = TRUE;
    p.ContextSize = (USHORT)pool->context_size;
    p.PoolTag = KEL_POOL_TAG("Posh");
    p.DataSize = pool->data_size;
    pool->nbl_pool = NdisAllocateNetBufferListPool(pool->miniport, &p);
    if (!pool->nbl_pool)
        return;
    pool->entries = (AMP_TX_ENTRY*)OS_MALLOC(mem(c), AMP_TX_FRAMES * sizeof(AMP_TX_ENTRY), nullptr);
    if (!pool->entries) {
        NdisFreeNetBufferListPool(pool->nbl_pool);
        pool->nbl_pool = nullptr;
        return;
    }
    std::memset(pool->entries, 0, AMP_TX_FRAMES * sizeof(AMP_TX_ENTRY));
    for (ULONG i = 0; i < AMP_TX_FRAMES; i++) {
        AMP_TX_ENTRY* e = &pool->entries[i];
        // A failed allocation leaves the entry with a null nbl and off the free list, so the pool
        // can run with fewer than 72 frames.
        e->nbl = NdisAllocateNetBufferList(pool->nbl_pool, (USHORT)pool->context_size, 0);
        if (!e->nbl) {
            pool->alloc_failures++;
            continue;
        }
        push(&pool->free_list, &pool->free_count, e);
    }
    // Set last: after either early return above it stays 0, and alloc and release answer
    // 0xC0010008.
    pool->initialised = 1;
}

void amp_tx_pool_free(PAL_CONTEXT* c, AMP_TX_POOL* pool)
{
    // Clearing initialised under the lock turns later allocs and releases away before the memory
    // goes. The frames are then found through the entries array, so emptying the lists first loses
    // none of them.
    kdl_os_spin_lock(&pool->lock);
    pool->initialised = 0;
    pool->free_list = pool->busy_list = pool->failed_list = nullptr;
    pool->free_count = pool->busy_count = pool->failed_count = 0;
    os_spin_unlock(&pool->lock);
    if (pool->entries) {
        for (ULONG i = 0; i < AMP_TX_FRAMES; i++) {
            PNET_BUFFER_LIST nbl = pool->entries[i].nbl;
            if (!nbl)
                continue;
            // A frame still retreated gives its data start back first.
            PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
            // A nonzero data length is what marks a frame as retreated, on the busy list or the
            // failed list.
            if (nb && NET_BUFFER_DATA_LENGTH(nb))
                NdisAdvanceNetBufferDataStart(nb, NET_BUFFER_DATA_LENGTH(nb), TRUE, nullptr);
            NdisFreeNetBufferList(nbl);
        }
        OS_FREE(mem(c), pool->entries);
        pool->entries = nullptr;
    }
    // The frame lists came from this pool, so it can go only after them.
    if (pool->nbl_pool) {
        NdisFreeNetBufferListPool(pool->nbl_pool);
        pool->nbl_pool = nullptr;
    }
}

// An empty free list answers NDIS_STATUS_RESOURCES and leaves the descriptor as it was; a frame
// that cannot be prepared also nulls its frame and packet fields.
NTSTATUS amp_tx_frame_alloc(AMP_TX_POOL* pool, PAL_TX_DESC* desc)
{
    kdl_os_spin_lock(&pool->lock);
    if (!pool->initialised) {
        os_spin_unlock(&pool->lock);
        return kPoolNotBuilt;
    }
    AMP_TX_ENTRY* e = pop(&pool->free_list, &pool->free_count);
    if (!e) {
        os_spin_unlock(&pool->lock);
        return NDIS_STATUS_RESOURCES;
    }
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(e->nbl);
    PUCHAR va = nullptr;
    // Retreating opens desc->length bytes in front of the current data start: a length of 100
    // gives a data length of 100. The mapping can still fail when system resources are short, so
    // both results are checked through va.
    if (nb && NdisRetreatNetBufferDataStart(nb, desc->length, 0, nullptr) == NDIS_STATUS_SUCCESS)
        va = (PUCHAR)MmGetSystemAddressForMdlSafe(NET_BUFFER_CURRENT_MDL(nb), NormalPoolPriority);
    if (!va) {
        // The frame does not return to the free list, so later calls will not try it again. It
        // waits here for amp_tx_pool_free, which also undoes a retreat that did succeed.
        push(&pool->failed_list, &pool->failed_count, e);
        os_spin_unlock(&pool->lock);
        desc->frame = nullptr;
        desc->packet = nullptr;
        return NDIS_STATUS_RESOURCES;
    }
    push(&pool->busy_list, &pool->busy_count, e);
    os_spin_unlock(&pool->lock);
    desc->packet = e->nbl;
    // The mapping gives the start of the MDL; the current offset leads from there to the frame's
    // first byte.
    desc->frame = va + NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    return NDIS_STATUS_SUCCESS;
}

NTSTATUS amp_tx_frame_release(AMP_TX_POOL* pool, PNET_BUFFER_LIST nbl)
{
    kdl_os_spin_lock(&pool->lock);
    if (!pool->initialised) {
        os_spin_unlock(&pool->lock);
        return kPoolNotBuilt;
    }
    // Searching the busy list refuses a second release of the same frame, which would otherwise
    // put one entry on the free list twice.
    AMP_TX_ENTRY* e = take(&pool->busy_list, &pool->busy_count, nbl);
    if (!e) {
        os_spin_unlock(&pool->lock);
        return NDIS_STATUS_RESOURCES;
    }
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    // Advancing by the whole data length undoes the retreat, so the next user starts again from an
    // empty frame.
    NdisAdvanceNetBufferDataStart(nb, NET_BUFFER_DATA_LENGTH(nb), TRUE, nullptr);
    push(&pool->free_list, &pool->free_count, e);
    os_spin_unlock(&pool->lock);
    return NDIS_STATUS_SUCCESS;
}

/* ---- the frame slots ----------------------------------------------------------------------------- */

NTSTATUS Amp11PalAllocTxFrame(PAL_CONTEXT* c, PAL_TX_DESC* desc)
{
    AMP_HOST* h = amp_host(c);
    if (!h)
        return kPoolNotBuilt;
    return amp_tx_frame_alloc(&h->pool, desc);
}

// The pool's answer is dropped: the slot returns FALSE, the success value here, even when the
// frame was not busy.
BOOLEAN Amp11PalReleaseTxFrame(PAL_CONTEXT* c, PAL_TX_DESC* desc)
{
    if (AMP_HOST* h = amp_host(c))
        amp_tx_frame_release(&h->pool, (PNET_BUFFER_LIST)desc->packet);
    return FALSE;
}

BOOLEAN Amp11PalFinishTxFrame(PAL_CONTEXT*, PAL_TX_DESC* desc)
{
    auto* nbl = (PNET_BUFFER_LIST)desc->packet;
    // The completion gets nothing but the frame list, so the PAL context and cookie must travel
    // inside it.
    if (nbl && nbl->Context && nbl->ContextSize >= sizeof *desc)
        std::memcpy(nbl->Context, desc, sizeof *desc);
    return FALSE;
}

BOOLEAN Amp11PalSendNbl(PAL_CONTEXT* c, PAL_TX_DESC* desc)
{
    auto* nbl = (PNET_BUFFER_LIST)desc->packet;
    if (!nbl || !c || !c->adapter)
        return FALSE;
    // The low three bits hold the 802.1Q user priority, 0 to 7; a priority of 9 would go out as 1.
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = (PVOID)(uintptr_t)(desc->priority & 7);
    MPSendNetBufferLists(c->adapter, nbl, c->amp_port, 0);
    return FALSE;
}

BOOLEAN Amp11PalSetRxCallback(PAL_CONTEXT* c, pal_rx_callback callback)
{
    AMP_HOST* h = amp_host(c);
    // Null is refused, so an installed callback can be replaced but not removed through this slot.
    if (!callback || !h)
        return TRUE;
    h->rx = callback;
    return FALSE;
}

BOOLEAN Amp11PalSetTxStatusCallback(PAL_CONTEXT* c, pal_tx_status_callback callback)
{
    AMP_HOST* h = amp_host(c);
    if (!callback || !h)
        return TRUE;
    h->tx_status = callback;
    return FALSE;
}

/* ---- callbacks of the miniport ------------------------------------------------------------------- */

void Amp11PalSendComplete(PNET_BUFFER_LIST nbls, ULONG)
{
    while (nbls) {
        // The link is read and cut first, because a released frame may be handed out again at
        // once.
        PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbls);
        NET_BUFFER_LIST_NEXT_NBL(nbls) = nullptr;
        PAL_TX_DESC desc{};
        if (nbls->Context && nbls->ContextSize >= sizeof desc)
            std::memcpy(&desc, nbls->Context, sizeof desc);
        PAL_CONTEXT* c = desc.context;
        AMP_HOST* h = c ? amp_host(c) : nullptr;
        const NDIS_STATUS status = NET_BUFFER_LIST_STATUS(nbls);
        if (h) {
            // Released before the status callback runs, so the callback can already allocate this
            // frame again. The cookie was copied out above, and the pool's lock is not held during
            // the callback.
            amp_tx_frame_release(&h->pool, nbls);
            // Any status but success is a failure, whatever its low byte.
            if (h->tx_status)
                h->tx_status(c, desc.cookie, status != NDIS_STATUS_SUCCESS ? 1 : 0);
        }
        nbls = next;
    }
}

void Amp11PalReceive(PNET_BUFFER_LIST nbls, ULONG, ULONG, ULONG flags, MP_ADAPTER* adapter)
{
    PAL_CONTEXT* c = pal_of(adapter);
    AMP_HOST* h = c ? amp_host(c) : nullptr;
    // Without a host block no frame is delivered, but the lists still go back to the miniport
    // below.
    for (PNET_BUFFER_LIST l = nbls; l && h; l = NET_BUFFER_LIST_NEXT_NBL(l)) {
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(l);
        if (!nb)
            continue;
        ULONG want = NET_BUFFER_DATA_LENGTH(nb);
        // This limit also keeps the copies below inside the gather buffer.
        if (want > AMP_TX_FRAME_DATA)
            want = AMP_TX_FRAME_DATA;
        uint8_t* data = nullptr;
        ULONG got = 0;
        ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
        for (PMDL m = NET_BUFFER_CURRENT_MDL(nb); m && got < want; m = m->Next, offset = 0) {
            auto* va = (uint8_t*)MmGetSystemAddressForMdlSafe(m, NormalPoolPriority);
            if (!va || offset > MmGetMdlByteCount(m))
                break;
            ULONG n = MmGetMdlByteCount(m) - offset;
            if (n > want - got)
                n = want - got;
            // The whole frame in its first buffer goes in place.
            if (got == 0 && n == want) {
                data = va + offset;
                got = n;
                break;
            }
            // A 300-byte frame split into 100 and 200 copies 100 bytes to gather + 0, then 200 to
            // gather + 100, where got reaches want and the walk ends.
            std::memcpy(h->gather + got, va + offset, n);
            data = h->gather;
            got += n;
        }
        // data points into the frame itself or into gather. The next frame reuses gather and the
        // lists are returned below, so the pointer holds only during the callback.
        if (got && h->rx)
            h->rx(c, data, (uint16_t)got);
    }
    // With the resources flag set the lists stay with the caller and must not be returned.
    // Otherwise the whole chain goes back in one call, after the last callback has used it.
    if (!(flags & kReceiveResources))
        MPReturnNetBufferLists(adapter, nbls, flags & ~kReceiveResources);
}
