/*
 * Builds transmit entries, receive buffers, send descriptors and stack frames on platform MDLs,
 * NBLs and pool blocks, with one static WbufPool holding the free queue, lookaside lists and call
 * records. wbuf_pool_setup must run before descriptors or stack frames are made, because both draw
 * their NBLs from its pool. Each packet buffer is embedded in a larger record, which the release
 * functions reach through its owner pointer. The shared state has no lock, so calls have to be
 * serialized.
 */
#include "tests/fakes/fake_mp_wbuf_pool.h"

#include <algorithm>
#include <cstring>

#include "platform/dma_map.h"

namespace kel_fake {

namespace {

constexpr ULONG kTagEntry = KEL_POOL_TAG("FkTx");
constexpr ULONG kTagRx = KEL_POOL_TAG("FkRx");
constexpr ULONG kTagDesc = KEL_POOL_TAG("FkDs");
constexpr ULONG kTagData = KEL_POOL_TAG("FkDa");
constexpr ULONG kTagNbl = KEL_POOL_TAG("FkNb");
constexpr ULONG kTagAdjust = KEL_POOL_TAG("FkAd");

// A zero size is raised to one byte, so null means only that the allocation failed. The cleanup
// paths rely on the zeroing: they test pointer fields for null to learn what was built.
void* zalloc(size_t size, ULONG tag)
{
    void* p = ExAllocatePoolWithTag(NonPagedPool, size ? size : 1, tag);
    if (p)
        std::memset(p, 0, size ? size : 1);
    return p;
}

NDIS_HANDLE handle_of(MP_ADAPTER* adapter) { return adapter ? adapter->MiniportAdapterHandle : nullptr; }

// Gives each caller its own address, 0x40000000, then 0x40001000 and so on; setup restarts the
// sequence. No DMA mapping is made for these numbers here.
ULONGLONG take_bus_address()
{
    ULONGLONG a = wbuf_pool().next_bus_address;
    wbuf_pool().next_bus_address += 0x1000;
    return a;
}

// A receive record as the receive engine builds it; kind 3 describes
// size - 4 bytes with its MDL, kind 4 the whole size.
wbuf* alloc_rx(MP_ADAPTER* adapter, ULONG size, uint32_t kind)
{
    auto* rx = (MP_RX_BUFFER*)zalloc(sizeof(MP_RX_BUFFER), kTagRx);
    if (!rx)
        return nullptr;
    // Each allocation runs only if the one before it succeeded, so a null NetBuffer stands for a
    // failure at any step and one check can unwind them all.
    rx->DataAddress = (PUCHAR)zalloc(size, kTagData);
    // With size 2048 a WBUF_RX buffer gets an MDL of 2044 bytes and a WBUF_RX_COPY buffer one of
    // 2048. Sizes below 4 are kept whole, since the unsigned subtraction would wrap.
    const ULONG mdl_bytes = kind == WBUF_RX && size >= 4 ? size - 4 : size;
    rx->DataMdl = rx->DataAddress ? NdisAllocateMdl(handle_of(adapter), rx->DataAddress, mdl_bytes) : nullptr;
    rx->NetBuffer = rx->DataMdl ? (PNET_BUFFER)zalloc(sizeof(NET_BUFFER), kTagRx) : nullptr;
    if (!rx->NetBuffer) {
        if (rx->DataMdl)
            NdisFreeMdl(rx->DataMdl);
        if (rx->DataAddress)
            ExFreePool(rx->DataAddress);
        ExFreePool(rx);
        return nullptr;
    }
    rx->NetBuffer->MdlChain = rx->DataMdl;
    rx->NetBuffer->CurrentMdl = rx->DataMdl;
    rx->MdlByteOffset = rx->DataMdl->ByteOffset;
    rx->MdlByteCount = rx->DataMdl->ByteCount;
    // A receive ring buffer is mapped for the device as the receive engine maps it.
    rx->DataPhysical = kind == WBUF_RX ? plat::dma_map(rx->DataAddress, size, "rx buffer") : 0;
    rx->Adapter = adapter;
    MpWbufInit(&rx->Wbuf, kind, (uint16_t)size, rx);
    if (wbuf_pool().record)
        wbuf_pool().rx_alloc_sizes.push_back(size);
    return &rx->Wbuf;
}

// Casts the owner back to MP_RX_BUFFER, so only buffers from alloc_rx may come here, once each.
// The wbuf lies inside that record and is gone on return.
void free_rx(wbuf* buf)
{
    auto* rx = (MP_RX_BUFFER*)buf->owner;
    // DataPhysical is zero for WBUF_RX_COPY buffers, which are never mapped here. The comparison
    // skips the unmap when the recorded address is no longer the current mapping of the data.
    if (rx->DataPhysical && plat::dma_bus_address(rx->DataAddress) == (uint32_t)rx->DataPhysical)
        plat::dma_unmap((uint32_t)rx->DataPhysical);
    ExFreePool(rx->NetBuffer);
    NdisFreeMdl(rx->DataMdl);
    ExFreePool(rx->DataAddress);
    ExFreePool(rx);
}

// Serves both a half-built descriptor, whose later fields are still null, and a recycled one. The
// NBL goes first because it refers to the MDL, which in turn describes DataBuffer.
void free_desc_frame(MP_TX_DESC* desc)
{
    if (desc->Nbl)
        NdisFreeNetBufferList(desc->Nbl);
    if (desc->DataMdl)
        NdisFreeMdl(desc->DataMdl);
    if (desc->DataBuffer)
        ExFreePool(desc->DataBuffer);
    desc->Nbl = nullptr;
    desc->DataMdl = nullptr;
    desc->DataBuffer = nullptr;
}

}  // namespace

WbufPool& wbuf_pool()
{
    static WbufPool pool;
    return pool;
}

// The segments are moved into the frame so that the MDLs describe bytes it owns. Moving a
// StackFrame keeps those heap blocks in place, but the MDLs of a copy would still point into the
// original's storage. At least one segment is needed, as mdls[0] heads the chain.
StackFrame make_stack_frame(MP_ADAPTER* adapter, std::vector<std::vector<uint8_t>> segments, ULONG data_offset,
                            ULONG data_length)
{
    StackFrame f;
    f.storage = std::move(segments);
    for (std::vector<uint8_t>& bytes : f.storage) {
        PMDL m = NdisAllocateMdl(handle_of(adapter), bytes.data(), (UINT)bytes.size());
        if (!f.mdls.empty())
            f.mdls.back()->Next = m;
        f.mdls.push_back(m);
    }
    f.nbl = NdisAllocateNetBufferAndNetBufferList(wbuf_pool().nbl_pool, 0, 0, f.mdls[0], data_offset, data_length);
    f.desc = (MP_TX_DESC*)zalloc(sizeof(MP_TX_DESC), kTagDesc);
    f.desc->Adapter = adapter;
    f.desc->Nbl = f.nbl;
    MpWbufInit(&f.desc->Wbuf, WBUF_TX_DATA, MP_TX_BUFFER_SIZE, f.desc);
    PNET_BUFFER nb = f.nbl->FirstNetBuffer;
    wbuf* b = &f.desc->Wbuf;
    // With one 100-byte segment and data_offset 20, data points at byte 20 and buf_start goes back
    // to byte 0, which leaves 20 bytes of headroom.
    b->data = (uint8_t*)MmGetSystemAddressForMdlSafe(nb->CurrentMdl, 16) + nb->CurrentMdlOffset;
    b->buf_start = b->data - nb->DataOffset;
    b->pktlen = (uint16_t)nb->DataLength;
    return f;
}

void free_stack_frame(StackFrame& f)
{
    NdisFreeNetBufferList(f.nbl);
    for (PMDL m : f.mdls)
        NdisFreeMdl(m);
    f.mdls.clear();
}

// Assigning a fresh WbufPool clears the records, the hook and the address counter but frees
// nothing, so an earlier pool must be torn down first.
void wbuf_pool_setup(MP_ADAPTER* adapter, size_t entries)
{
    WbufPool& p = wbuf_pool();
    p = WbufPool();
    p.adapter = adapter;
    for (size_t i = 0; i < entries; i++) {
        auto* e = (MP_TX_BUFFER*)zalloc(sizeof(MP_TX_BUFFER), kTagEntry);
        e->DmaArea = (PUCHAR)zalloc(MP_TX_BUFFER_SIZE, kTagData);
        e->DmaAreaLength = MP_TX_BUFFER_SIZE;
        e->DmaAreaPhysical = take_bus_address();
        e->Adapter = adapter;
        MpWbufInit(&e->Wbuf, WBUF_TX_MGMT, MP_TX_BUFFER_SIZE, e);
        p.entries.push_back(e);
        p.free_entries.push_back(e);
    }
    NdisInitializeNPagedLookasideList(&p.adjust16, nullptr, nullptr, 0, 16, kTagAdjust, 0);
    NdisInitializeNPagedLookasideList(&p.adjust8, nullptr, nullptr, 0, 8, kTagAdjust, 0);
    NET_BUFFER_LIST_POOL_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    params.Header.Size = sizeof params;
    // NdisAllocateNetBufferAndNetBufferList needs a pool created with this flag and a zero
    // DataSize, which the initializer above provides.
    params.fAllocateNetBuffer = TRUE;
    params.PoolTag = kTagNbl;
    p.nbl_pool = NdisAllocateNetBufferListPool(handle_of(adapter), &params);
}

void wbuf_pool_teardown()
{
    WbufPool& p = wbuf_pool();
    for (wbuf* b : p.requeued)
        free_rx(b);
    p.requeued.clear();
    // entries also lists the popped ones, so an entry a test still holds is freed here.
    for (MP_TX_BUFFER* e : p.entries) {
        ExFreePool(e->DmaArea);
        ExFreePool(e);
    }
    p.entries.clear();
    p.free_entries.clear();
    NdisDeleteNPagedLookasideList(&p.adjust16);
    NdisDeleteNPagedLookasideList(&p.adjust8);
    if (p.nbl_pool)
        NdisFreeNetBufferListPool(p.nbl_pool);
    p.nbl_pool = nullptr;
}

}  // namespace kel_fake

using kel_fake::wbuf_pool;

wbuf* MpAllocRxBuffer(MP_ADAPTER* adapter, ULONG size) { return kel_fake::alloc_rx(adapter, size, WBUF_RX); }

wbuf* MpAllocRxBufferFromPool(MP_ADAPTER* adapter, ULONG size)
{
    return kel_fake::alloc_rx(adapter, size, WBUF_RX_COPY);
}

void MpFreeRxBuffer(MP_ADAPTER*, wbuf* buf)
{
    if (wbuf_pool().record)
        wbuf_pool().rx_frees.push_back(buf);
    kel_fake::free_rx(buf);
}

// The buffer is freed rather than reused, so the recorded address is good for comparison only. It
// is recorded even when record is false.
void MpRecycleRxBuffer(MP_ADAPTER*, wbuf* buf)
{
    wbuf_pool().rx_recycles.push_back(buf);
    kel_fake::free_rx(buf);
}

// A null Nbl means that some step of the chain failed, and free_desc_frame then drops whatever
// exists.
wbuf* MpAllocTxBuffer(MP_ADAPTER* adapter, ULONG size)
{
    auto* desc = (MP_TX_DESC*)kel_fake::zalloc(sizeof(MP_TX_DESC), kel_fake::kTagDesc);
    if (!desc)
        return nullptr;
    desc->Adapter = adapter;
    desc->DataBuffer = (PUCHAR)kel_fake::zalloc(size, kel_fake::kTagData);
    desc->DataMdl = desc->DataBuffer ? NdisAllocateMdl(kel_fake::handle_of(adapter), desc->DataBuffer, size) : nullptr;
    desc->Nbl = desc->DataMdl ? NdisAllocateNetBufferAndNetBufferList(wbuf_pool().nbl_pool, 0, 0, desc->DataMdl, 0, size)
                              : nullptr;
    if (!desc->Nbl) {
        kel_fake::free_desc_frame(desc);
        ExFreePool(desc);
        return nullptr;
    }
    desc->StateFlags |= 0x40;
    desc->KindFlags |= 0x4;
    desc->MdlByteOffset = desc->DataMdl->ByteOffset;
    desc->MdlByteCount = desc->DataMdl->ByteCount;
    MpWbufInit(&desc->Wbuf, WBUF_TX_NBL, (uint16_t)size, desc);
    wbuf_pool().tx_alloc_sizes.push_back(size);
    return &desc->Wbuf;
}

// Takes the oldest free entry: with A and B queued, popping and pushing back A makes B the next
// one. A pop from an empty queue is counted too and returns null.
MP_TX_BUFFER* MpWbufPoolPop(MP_ADAPTER*)
{
    kel_fake::WbufPool& p = wbuf_pool();
    p.pool_pops++;
    if (p.free_entries.empty())
        return nullptr;
    MP_TX_BUFFER* e = p.free_entries.front();
    p.free_entries.pop_front();
    return e;
}

void MpWbufPoolPush(MP_ADAPTER*, MP_TX_BUFFER* entry)
{
    kel_fake::WbufPool& p = wbuf_pool();
    p.pool_pushes++;
    p.free_entries.push_back(entry);
}

void MpTxDescFree(MP_ADAPTER*, MP_TX_DESC* desc)
{
    wbuf_pool().desc_frees.push_back(desc);
    ExFreePool(desc);
}

// The descriptor is reset and then freed, so one recycle shows in both desc_recycles and
// desc_frees. buf lies inside the descriptor and is invalid on return.
void MpTxDescRecycle(MP_ADAPTER* adapter, wbuf* buf)
{
    auto* desc = (MP_TX_DESC*)buf->owner;
    wbuf_pool().desc_recycles.push_back(desc);
    kel_fake::free_desc_frame(desc);
    desc->KindFlags = 0;
    desc->StateFlags = 0;
    desc->ListsReceived = 0;
    MpWbufInit(buf, WBUF_TX_DATA, MP_TX_BUFFER_SIZE, desc);
    MpTxDescFree(adapter, desc);
}

// Values are copied because the NET_BUFFER may change or be freed before a test looks; without one
// they stay zero. The descriptor is not released here.
void MpCompleteTxDesc(MP_ADAPTER*, MP_TX_DESC* desc)
{
    kel_fake::CompletedDesc c{desc, desc->Wbuf.status, 0, 0, nullptr};
    if (desc->Nbl && desc->Nbl->FirstNetBuffer) {
        c.nb_data_offset = desc->Nbl->FirstNetBuffer->DataOffset;
        c.nb_data_length = desc->Nbl->FirstNetBuffer->DataLength;
        c.nb_reserved0 = desc->Nbl->FirstNetBuffer->MiniportReserved[0];
    }
    wbuf_pool().completions.push_back(c);
}

PNPAGED_LOOKASIDE_LIST MpTxAdjustLookaside(MP_ADAPTER*, ULONG entry_size)
{
    if (entry_size == 16)
        return &wbuf_pool().adjust16;
    if (entry_size == 8)
        return &wbuf_pool().adjust8;
    return nullptr;
}

// The send engine's scatter-gather mapping is not faked: descriptor buffers
// report "not mapped", as before the engine existed.
int MpQueueAndMapTxDesc(MP_ADAPTER*, MP_TX_DESC*) { return 1; }
