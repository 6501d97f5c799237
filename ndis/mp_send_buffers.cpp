// The send engine's operations behind packet buffers: the buffer pool, the
// descriptors' free and recycle, frames the driver builds and the map
// operation (kept apart from the engine's set-up, which never calls them).
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_engines.h"

// Keeps the free lists of send descriptors and packet buffers, and builds and takes apart the
// frames the driver sends itself. Such a frame ties a descriptor to a data buffer, an MDL and an
// NBL; the recycle releases these and puts the descriptor back on the free list. Mapping goes
// through a queue shared with the rest of the send engine.
void MpTxDescFree(MP_ADAPTER* a, MP_TX_DESC* d) { MpQueuePushTail(&a->Send.FreeDescriptors, &d->Links); }

MP_TX_BUFFER* MpWbufPoolPop(MP_ADAPTER* a)
{
    if (!a->Send.Ready)
        return nullptr;
    PLIST_ENTRY e = MpQueuePopHead(&a->Send.FreeBuffers);
    return e ? CONTAINING_RECORD(e, MP_TX_BUFFER, Links) : nullptr;
}

void MpWbufPoolPush(MP_ADAPTER* a, MP_TX_BUFFER* entry) { MpQueuePushTail(&a->Send.FreeBuffers, &entry->Links); }

// Sizes match exactly: 16 and 8 have a list, while 12, for example, gives null.
PNPAGED_LOOKASIDE_LIST MpTxAdjustLookaside(MP_ADAPTER* a, ULONG entry_size)
{
    if (!a->Send.LookasidesReady)
        return nullptr;
    if (entry_size == 16)
        return &a->Send.Adjust16;
    if (entry_size == 8)
        return &a->Send.Adjust8;
    return nullptr;
}

/* ---- frames the driver builds ------------------------------------------------------------------------- */

wbuf* MpAllocTxBuffer(MP_ADAPTER* a, ULONG size)
{
    MP_SEND_ENGINE& s = a->Send;
    if (size > MP_TX_DATA_BUFFER_SIZE)
        return nullptr;
    MP_TX_DESC* d = MpTxDescAlloc(a);
    if (!d)
        return nullptr;
    auto* data = (PUCHAR)NdisAllocateFromNPagedLookasideList(&s.DataLookaside);
    PMDL mdl = data ? IoAllocateMdl(data, size, FALSE, FALSE, nullptr) : nullptr;
    PNET_BUFFER_LIST nbl = mdl ? NdisAllocateNetBufferAndNetBufferList(s.NblPool, 32, 0, mdl, 0, size) : nullptr;
    // One test covers three allocations, as each runs only if the one before succeeded. If the MDL
    // fails, mdl is null and data is not, so just the data buffer and the descriptor go back.
    if (!nbl) {
        if (mdl)
            IoFreeMdl(mdl);
        if (data)
            NdisFreeToNPagedLookasideList(&s.DataLookaside, data);
        MpTxDescFree(a, d);
        return nullptr;
    }
    d->DataBuffer = data;
    d->DataMdl = mdl;
    d->Nbl = nbl;
    d->StateFlags |= MP_TX_OWN_NBL;
    nbl->SourceHandle = a->MiniportAdapterHandle;
    // Descriptors are reused, so without the clearing an earlier frame's send settings would carry
    // over.
    std::memset(&d->EmbeddedSendContext, 0, sizeof d->EmbeddedSendContext);
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &d->EmbeddedSendContext;
    d->SendContext = &d->EmbeddedSendContext;
    MmBuildMdlForNonPagedPool(mdl);
    d->MdlByteOffset = mdl->ByteOffset;
    d->MdlByteCount = mdl->ByteCount;
    MpWbufInit(&d->Wbuf, WBUF_TX_NBL, (uint16_t)size, d);
    d->KindFlags |= MP_TX_KIND_BOUND;
    return &d->Wbuf;
}

void MpTxDescRecycle(MP_ADAPTER* a, wbuf* buf)
{
    auto* d = (MP_TX_DESC*)buf->owner;
    // The scatter-gather lists are freed at DISPATCH_LEVEL, and while the NBL and MDL are still
    // attached.
    KIRQL old = MpRaiseToDispatch();
    MpTxDescFreeSgLists(a, d);
    KeLowerIrql(old);
    if (d->DataBuffer)
        NdisFreeToNPagedLookasideList(&a->Send.DataLookaside, d->DataBuffer);
    d->DataBuffer = nullptr;
    PNET_BUFFER_LIST nbl = MpTxDescDetachNbl(d);
    if (nbl) {
        // The MDL is the descriptor's own; the list must not take it along.
        NdisFreeNetBufferList(nbl);
    }
    if (d->DataMdl)
        IoFreeMdl(d->DataMdl);
    d->DataMdl = nullptr;
    d->SendContext = nullptr;
    // All state is reset before the push: once on the free list, the descriptor can be taken by
    // another processor.
    d->KindFlags = 0;
    d->StateFlags = 0;
    MpWbufInit(&d->Wbuf, WBUF_TX_DATA, MP_TX_BUFFER_SIZE, d);
    MpTxDescFree(a, d);
}

int MpQueueAndMapTxDesc(MP_ADAPTER* a, MP_TX_DESC* d)
{
    // Queued first, so that MpFlushMappingQueue can find the descriptor; the return value is 0
    // whatever the mapping does.
    MpQueuePushTail(&a->Send.MappingQueue, &d->Links);
    MpSendAtDispatch(a, d);
    return 0;
}

