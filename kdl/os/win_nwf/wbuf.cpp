// Packet buffers and the method tables of their kinds.
//
// The table of a kind follows the record behind it:
// - kind 0 (stack NBL of a send descriptor): prepend by retreating the
//   NET_BUFFER's data start, trailer by appending an MDL, copy out of the
//   NET_BUFFER, free and release undo both and complete the descriptor;
// - kinds 1, 2, 7 (flat DMA buffer of the send engine's pool): plain data
//   arithmetic, flat transmit mapping, chain copy, free and release recycle
//   the entry into the pool;
// - kinds 3, 4 (receive buffer whose record begins with its data MDL): set
//   length, strip and trim keep the MDL in step, chain append and copy;
//   kind 3 frees and releases by handing the chain back to the device
//   layer's receive queue, kind 4 by returning it to the receive lists;
// - kind 5 (frame buffer of a send descriptor with its own MDL and NBL):
//   reserve, prepend and extend keep MDL and NET_BUFFER in step, copy out of
//   the NET_BUFFER, free and release recycle the descriptor;
// - kind 6: no table.
// Every operation that moves the data or the length checks the bounds of the
// buffer first and refuses, changing nothing, rather than step outside it.
#include "kdl/os/win_nwf/wbuf.h"

#include <cstring>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "kdl/os/win_nwf/mp_services.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "kdl/os/win_nwf/wbuf_release_chain.h"

namespace {

constexpr ULONG kNormalPagePriority = 16;
constexpr ULONG kRetreatRecordSize = 16;
constexpr ULONG kTrailerSize = 8;
constexpr uint32_t kMaxPktLen = 0xFFFF;

// Kept in MiniportReserved[0] of a stack NET_BUFFER while the packet buffer
// has changed it; entries of the 16-byte adjustment lookaside list.
struct tx_adjust_rec {
    ULONG retreat;          // bytes the data start was moved back
    USHORT trailer_length;  // bytes of the appended trailer MDL
    USHORT reserved;
    PMDL trailer;           // appended behind the chain; its buffer is an 8-byte entry
};
static_assert(sizeof(tx_adjust_rec) <= kRetreatRecordSize, "fits a 16-byte lookaside entry");

MP_ADAPTER* adapter_of(void* osdev) { return ((HW_BUS_INFO*)osdev)->Adapter; }
MP_TX_BUFFER* pool_entry_of(wbuf* b) { return (MP_TX_BUFFER*)b->owner; }
MP_TX_DESC* desc_of(wbuf* b) { return (MP_TX_DESC*)b->owner; }
MP_RX_BUFFER* rx_of(wbuf* b) { return (MP_RX_BUFFER*)b->owner; }

bool nbl_backed(wbuf* b) { return b->kind == WBUF_TX_DATA || b->kind == WBUF_TX_NBL; }
bool mdl_backed(wbuf* b) { return b->kind == WBUF_RX || b->kind == WBUF_RX_COPY; }

PNET_BUFFER_LIST nbl_of(wbuf* b)
{
    return nbl_backed(b) && b->owner ? desc_of(b)->Nbl : nullptr;
}

PNET_BUFFER first_nb(wbuf* b)
{
    PNET_BUFFER_LIST nbl = nbl_of(b);
    return nbl ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
}

uint32_t headroom(wbuf* b) { return b->data ? (uint32_t)(b->data - b->buf_start) : 0; }

uint32_t tailroom(wbuf* b)
{
    const uint32_t used = headroom(b) + b->pktlen;
    return b->data && b->buf_size > used ? b->buf_size - used : 0;
}

// An MDL whose mapped address follows its byte offset from its start.
void mdl_place(PMDL mdl, ULONG byte_offset, ULONG byte_count)
{
    mdl->ByteOffset = byte_offset;
    mdl->ByteCount = byte_count;
    mdl->MappedSystemVa = (PUCHAR)mdl->StartVa + byte_offset;
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// ---- shared implementations ----------------------------------------------------

void do_nothing_unmap_tx(void*, wbuf*, uint32_t) {}
void do_nothing_unmap_single(void*, wbuf*, uint32_t, uint32_t) {}

// Copies across the chain of packet buffers, from each one's data.
uint32_t chain_copy(wbuf* b, uint16_t offset, uint16_t length, void* dst)
{
    uint32_t copied = 0;
    uint32_t skip = offset;
    for (wbuf* w = b; w && copied < length; w = w->next) {
        if (!w->data)
            continue;
        if (skip >= w->pktlen) {
            skip -= w->pktlen;
            continue;
        }
        const uint32_t take = min_u32(w->pktlen - skip, length - copied);
        std::memcpy((uint8_t*)dst + copied, w->data + skip, take);
        copied += take;
        skip = 0;
    }
    return copied;
}

// Copies out of the first NET_BUFFER of the backing NBL, from its current
// MDL and offset, never past its data length. A mapping failure ends it.
uint32_t nb_copy(wbuf* b, uint16_t offset, uint16_t length, void* dst)
{
    PNET_BUFFER nb = first_nb(b);
    if (!nb || offset >= nb->DataLength)
        return 0;
    const uint32_t want = min_u32(length, nb->DataLength - offset);
    uint32_t copied = 0;
    uint32_t skip = offset;
    ULONG mdl_offset = nb->CurrentMdlOffset;
    for (PMDL mdl = nb->CurrentMdl; mdl && copied < want; mdl = mdl->Next, mdl_offset = 0) {
        const uint32_t avail = mdl->ByteCount > mdl_offset ? mdl->ByteCount - mdl_offset : 0;
        if (skip >= avail) {
            skip -= avail;
            continue;
        }
        auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, kNormalPagePriority);
        if (!va)
            break;
        const uint32_t take = min_u32(avail - skip, want - copied);
        std::memcpy((uint8_t*)dst + copied, va + mdl_offset + skip, take);
        copied += take;
        skip = 0;
    }
    return copied;
}

// Slot 14: the copy target receives the frame's first bytes once its header
// is final.
void fill_copy_target(void*, wbuf* b)
{
    if ((b->flags & WBUF_FLAG_COPY_TARGET) && b->copy_target && b->methods && b->methods->copy_out)
        b->methods->copy_out(b, 0, WBUF_COPY_TARGET_BYTES, b->copy_target);
}

// ---- plain data arithmetic (pool buffers) ----------------------------------------

uint8_t* plain_push(wbuf* b, uint16_t n)
{
    if (!b->data || n > headroom(b) || b->pktlen + (uint32_t)n > kMaxPktLen)
        return nullptr;
    b->data -= n;
    b->pktlen = (uint16_t)(b->pktlen + n);
    return b->data;
}

int plain_extend_tail(wbuf* b, uint16_t n)
{
    if (n > tailroom(b))
        return 1;
    b->pktlen = (uint16_t)(b->pktlen + n);
    return 0;
}

int plain_trim_tail(wbuf* b, uint16_t n)
{
    if (n > b->pktlen)
        return 1;
    b->pktlen = (uint16_t)(b->pktlen - n);
    return 0;
}

// The buffer-length word becomes the bus address of the data: the entry's
// DMA area plus the headroom in use.
uint32_t pool_recompute_bus_address(wbuf* b)
{
    b->buf_len = (uint32_t)(pool_entry_of(b)->DmaAreaPhysical + headroom(b));
    return b->buf_len;
}

uint32_t pool_map_single(void*, wbuf* b, uint32_t, void*) { return pool_recompute_bus_address(b); }

// Flat transmit mapping: one fragment, handed to the device layer's transmit
// start at DISPATCH.
int pool_map_tx(void*, wbuf* b, uint32_t, void* tx_arg)
{
    MP_TX_FRAGMENT fragment{};
    fragment.PhysicalAddress = pool_recompute_bus_address(b);
    fragment.Length = b->pktlen;
    return MpCallAtDispatch(b, &fragment, 1, tx_arg);
}

void pool_recycle(wbuf* b)
{
    MP_TX_BUFFER* entry = pool_entry_of(b);
    b->pktlen = 0;
    b->data = nullptr;
    b->node = nullptr;
    b->priority = 0;
    b->status = 0;
    b->parent = nullptr;
    b->flags &= ~WBUF_RECYCLE_FLAGS;
    b->extra[0] = 0;
    b->extra[1] = 0;
    MpWbufPoolPush(entry->Adapter, entry);
}

int pool_release(wbuf* b)
{
    pool_recycle(b);
    return 0;
}

// ---- receive buffers: the record begins with the data MDL --------------------------

int mdl_set_pktlen(wbuf* b, uint16_t n)
{
    if (n > b->buf_size)
        return 1;
    MP_RX_BUFFER* rx = rx_of(b);
    b->data = b->buf_start;
    b->pktlen = n;
    b->next = nullptr;
    b->priority = 0;
    rx->DataMdl->Next = nullptr;  // no longer part of a chain
    mdl_place(rx->DataMdl, rx->MdlByteOffset, n);
    return 0;
}

uint8_t* mdl_pull(wbuf* b, uint16_t n)
{
    if (!b->data || n > b->pktlen)
        return nullptr;
    MP_RX_BUFFER* rx = rx_of(b);
    b->data += n;
    b->pktlen = (uint16_t)(b->pktlen - n);
    mdl_place(rx->DataMdl, rx->MdlByteOffset + headroom(b), b->pktlen);
    return b->data;
}

int mdl_trim_tail(wbuf* b, uint16_t n)
{
    if (n > b->pktlen)
        return 1;
    b->pktlen = (uint16_t)(b->pktlen - n);
    rx_of(b)->DataMdl->ByteCount = b->pktlen;
    return 0;
}

void mdl_append(wbuf* first, wbuf* other)
{
    wbuf* last = first;
    for (;;) {
        if (last == other)  // already in the chain: linking it again would close a loop
            return;
        if (!last->next)
            break;
        last = last->next;
    }
    last->next = other;
    if (mdl_backed(last) && mdl_backed(other))
        rx_of(last)->DataMdl->Next = rx_of(other)->DataMdl;
}

uint32_t rx_map_single(void*, wbuf* b, uint32_t, void*) { return b->buf_len; }

// Kind 3: each buffer of the chain goes back, reset and cleared, to the
// device layer's receive queue.
int rx_requeue_chain(wbuf* b)
{
    while (b) {
        wbuf* next = b->next;
        MP_RX_BUFFER* rx = rx_of(b);
        rx->DataMdl->Next = nullptr;
        mdl_place(rx->DataMdl, rx->MdlByteOffset, rx->MdlByteCount);
        MpWbufClear(b);
        b->next = nullptr;
        HwRxRequeue(rx->Adapter->Hw, b);
        b = next;
    }
    return 0;
}

void rx_requeue_chain_free(wbuf* b) { rx_requeue_chain(b); }

// Kind 4: each buffer of the chain goes back to the adapter's receive lists.
int rx_recycle_chain(wbuf* b)
{
    while (b) {
        wbuf* next = b->next;
        MP_RX_BUFFER* rx = rx_of(b);
        rx->DataMdl->Next = nullptr;
        b->next = nullptr;
        MpRecycleRxBuffer(rx->Adapter, b);
        b = next;
    }
    return 0;
}

void rx_recycle_chain_free(wbuf* b) { rx_recycle_chain(b); }

// ---- kind 5: frame buffer of a send descriptor -------------------------------------

void nbl5_sync(wbuf* b, ULONG byte_offset)
{
    MP_TX_DESC* d = desc_of(b);
    mdl_place(d->DataMdl, byte_offset, b->pktlen);
    if (PNET_BUFFER nb = first_nb(b))
        nb->DataLength = b->pktlen;
}

int nbl5_reserve(wbuf* b, uint16_t n)
{
    if (n > b->buf_size)
        return 1;
    b->data = b->buf_start + n;
    b->pktlen = 0;
    b->next = nullptr;
    b->priority = 0;
    nbl5_sync(b, desc_of(b)->MdlByteOffset + n);
    return 0;
}

uint8_t* nbl5_push(wbuf* b, uint16_t n)
{
    if (!b->data || n > headroom(b) || b->pktlen + (uint32_t)n > kMaxPktLen)
        return nullptr;
    b->data -= n;
    b->pktlen = (uint16_t)(b->pktlen + n);
    nbl5_sync(b, desc_of(b)->MdlByteOffset + headroom(b));
    return b->data;
}

int nbl5_extend_tail(wbuf* b, uint16_t n)
{
    if (n > tailroom(b))
        return 1;
    b->pktlen = (uint16_t)(b->pktlen + n);
    nbl5_sync(b, desc_of(b)->MdlByteOffset + headroom(b));
    return 0;
}

int nbl5_release(wbuf* b)
{
    MP_ADAPTER* adapter = desc_of(b)->Adapter;
    MpWbufClear(b);
    MpTxDescRecycle(adapter, b);
    return 0;
}

void nbl5_free(wbuf* b) { nbl5_release(b); }

// ---- kind 0: the stack's NBL ---------------------------------------------------------

uint8_t* nbl0_push(wbuf* b, uint16_t n)
{
    MP_TX_DESC* d = desc_of(b);
    PNET_BUFFER nb = first_nb(b);
    if (!nb || b->pktlen + (uint32_t)n > kMaxPktLen)
        return nullptr;
    auto* rec = (tx_adjust_rec*)NET_BUFFER_MINIPORT_RESERVED(nb)[0];
    PNPAGED_LOOKASIDE_LIST records = MpTxAdjustLookaside(d->Adapter, kRetreatRecordSize);
    const bool fresh = rec == nullptr;
    if (fresh) {
        rec = records ? (tx_adjust_rec*)NdisAllocateFromNPagedLookasideList(records) : nullptr;
        if (!rec)
            return nullptr;
        std::memset(rec, 0, sizeof *rec);
        NET_BUFFER_MINIPORT_RESERVED(nb)[0] = rec;
    }
    if (NdisRetreatNetBufferDataStart(nb, n, 0, nullptr) != NDIS_STATUS_SUCCESS)
        goto fail_free_record;
    {
        auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(nb->CurrentMdl, kNormalPagePriority);
        if (!va)
            goto fail_advance;
        rec->retreat += n;
        b->data = va + nb->CurrentMdlOffset;
        b->pktlen = (uint16_t)(b->pktlen + n);
        return b->data;
    }

fail_advance:
    NdisAdvanceNetBufferDataStart(nb, n, TRUE, nullptr);
fail_free_record:
    if (fresh) {
        NET_BUFFER_MINIPORT_RESERVED(nb)[0] = nullptr;
        NdisFreeToNPagedLookasideList(records, rec);
    }
    return nullptr;
}

// Appends a trailer of n (at most 8) bytes as an MDL behind the chain. Needs
// a prior prepend (its record), and a chain that ends where the data ends:
// otherwise the new bytes would not follow the frame.
int nbl0_append_trailer(wbuf* b, uint16_t n)
{
    MP_TX_DESC* d = desc_of(b);
    PNET_BUFFER nb = first_nb(b);
    auto* rec = nb ? (tx_adjust_rec*)NET_BUFFER_MINIPORT_RESERVED(nb)[0] : nullptr;
    if (!rec || rec->trailer || n == 0 || n > kTrailerSize || b->pktlen + (uint32_t)n > kMaxPktLen)
        return 1;
    PMDL last = nullptr;
    uint64_t chain_bytes = 0;
    for (PMDL m = nb->MdlChain; m; m = m->Next) {
        chain_bytes += m->ByteCount;
        last = m;
    }
    if (!last || chain_bytes != (uint64_t)nb->DataOffset + nb->DataLength)
        return 1;

    PNPAGED_LOOKASIDE_LIST trailers = MpTxAdjustLookaside(d->Adapter, kTrailerSize);
    PVOID buffer = trailers ? NdisAllocateFromNPagedLookasideList(trailers) : nullptr;
    if (!buffer)
        return 1;
    PMDL mdl = NdisAllocateMdl(d->Adapter->MiniportAdapterHandle, buffer, n);
    if (!mdl) {
        NdisFreeToNPagedLookasideList(trailers, buffer);
        return 1;
    }
    last->Next = mdl;
    nb->DataLength += n;
    rec->trailer = mdl;
    rec->trailer_length = n;
    b->pktlen = (uint16_t)(b->pktlen + n);
    return 0;
}

// Gives the stack its NET_BUFFER back as it came, completes the descriptor
// and frees it.
int nbl0_release(wbuf* b)
{
    MP_TX_DESC* d = desc_of(b);
    MP_ADAPTER* adapter = d->Adapter;
    PNET_BUFFER nb = first_nb(b);
    auto* rec = nb ? (tx_adjust_rec*)NET_BUFFER_MINIPORT_RESERVED(nb)[0] : nullptr;
    if (rec) {
        if (rec->retreat)
            NdisAdvanceNetBufferDataStart(nb, rec->retreat, TRUE, nullptr);
        if (PMDL trailer = rec->trailer) {
            for (PMDL* link = &nb->MdlChain; *link; link = &(*link)->Next) {
                if (*link == trailer) {
                    *link = trailer->Next;
                    break;
                }
            }
            nb->DataLength -= rec->trailer_length;
            PVOID buffer = trailer->StartVa;
            NdisFreeMdl(trailer);
            NdisFreeToNPagedLookasideList(MpTxAdjustLookaside(adapter, kTrailerSize), buffer);
        }
        NET_BUFFER_MINIPORT_RESERVED(nb)[0] = nullptr;
        NdisFreeToNPagedLookasideList(MpTxAdjustLookaside(adapter, kRetreatRecordSize), rec);
    }
    MpCompleteTxDesc(adapter, d);
    MpWbufClear(b);
    MpTxDescFree(adapter, d);
    return 0;
}

void nbl0_free(wbuf* b) { nbl0_release(b); }

// Kinds 0 and 5: the send engine maps the descriptor's NET_BUFFER with
// scatter-gather DMA, in the order the device layer asked.
int desc_map_tx(void*, wbuf* b, uint32_t, void*) { return MpQueueAndMapTxDesc(desc_of(b)->Adapter, desc_of(b)); }

// ---- the tables --------------------------------------------------------------------

const wbuf_methods kTxDataMethods = {
    .set_pktlen = nullptr,
    .free = nbl0_free,
    .release = nbl0_release,
    .map_tx = desc_map_tx,
    .unmap_tx = do_nothing_unmap_tx,
    .map_single = nullptr,
    .unmap_single = nullptr,
    .push = nbl0_push,
    .pull = nullptr,
    .extend_tail = nbl0_append_trailer,
    .trim_tail = nullptr,
    .append = nullptr,
    .copy_out = nb_copy,
    .reserved13 = nullptr,
    .post_tx = fill_copy_target,
};

#define KEL_POOL_BUFFER_METHODS                   \
    {                                             \
        .set_pktlen = nullptr,                    \
        .free = pool_recycle,                     \
        .release = pool_release,                  \
        .map_tx = pool_map_tx,                    \
        .unmap_tx = do_nothing_unmap_tx,          \
        .map_single = pool_map_single,            \
        .unmap_single = do_nothing_unmap_single,  \
        .push = plain_push,                       \
        .pull = nullptr,                          \
        .extend_tail = plain_extend_tail,         \
        .trim_tail = plain_trim_tail,             \
        .append = nullptr,                        \
        .copy_out = chain_copy,                   \
        .reserved13 = nullptr,                    \
        .post_tx = fill_copy_target,              \
    }
const wbuf_methods kTxMgmtMethods = KEL_POOL_BUFFER_METHODS;
const wbuf_methods kTxBeaconMethods = KEL_POOL_BUFFER_METHODS;
const wbuf_methods kTxInternalMethods = KEL_POOL_BUFFER_METHODS;
#undef KEL_POOL_BUFFER_METHODS

const wbuf_methods kRxMethods = {
    .set_pktlen = mdl_set_pktlen,
    .free = rx_requeue_chain_free,
    .release = rx_requeue_chain,
    .map_tx = nullptr,
    .unmap_tx = nullptr,
    .map_single = rx_map_single,
    .unmap_single = nullptr,
    .push = nullptr,
    .pull = mdl_pull,
    .extend_tail = nullptr,
    .trim_tail = mdl_trim_tail,
    .append = mdl_append,
    .copy_out = chain_copy,
    .reserved13 = nullptr,
    .post_tx = nullptr,
};

const wbuf_methods kRxCopyMethods = {
    .set_pktlen = mdl_set_pktlen,
    .free = rx_recycle_chain_free,
    .release = rx_recycle_chain,
    .map_tx = nullptr,
    .unmap_tx = nullptr,
    .map_single = nullptr,
    .unmap_single = nullptr,
    .push = nullptr,
    .pull = mdl_pull,
    .extend_tail = nullptr,
    .trim_tail = mdl_trim_tail,
    .append = mdl_append,
    .copy_out = chain_copy,
    .reserved13 = nullptr,
    .post_tx = nullptr,
};

const wbuf_methods kTxNblMethods = {
    .set_pktlen = nbl5_reserve,
    .free = nbl5_free,
    .release = nbl5_release,
    .map_tx = desc_map_tx,
    .unmap_tx = do_nothing_unmap_tx,
    .map_single = nullptr,
    .unmap_single = nullptr,
    .push = nbl5_push,
    .pull = nullptr,
    .extend_tail = nbl5_extend_tail,
    .trim_tail = nullptr,
    .append = nullptr,
    .copy_out = nb_copy,
    .reserved13 = nullptr,
    .post_tx = fill_copy_target,
};

const wbuf_methods* const kMethodTables[WBUF_KIND_COUNT] = {
    &kTxDataMethods,      // 0 WBUF_TX_DATA
    &kTxMgmtMethods,      // 1 WBUF_TX_MGMT
    &kTxBeaconMethods,    // 2 WBUF_TX_BEACON
    &kRxMethods,          // 3 WBUF_RX
    &kRxCopyMethods,      // 4 WBUF_RX_COPY
    &kTxNblMethods,       // 5 WBUF_TX_NBL
    nullptr,              // 6
    &kTxInternalMethods,  // 7 WBUF_TX_INTERNAL
};

const wbuf_methods* table_of(uint32_t kind) { return kind < WBUF_KIND_COUNT ? kMethodTables[kind] : nullptr; }

}  // namespace

wbuf* MpWbufAlloc(void* osdev, uint32_t kind, uint32_t size)
{
    MP_ADAPTER* adapter = adapter_of(osdev);
    switch (kind) {
    case WBUF_TX_MGMT:
    case WBUF_TX_BEACON:
    case WBUF_TX_INTERNAL: {
        MP_TX_BUFFER* entry = MpWbufPoolPop(adapter);
        if (!entry)
            return nullptr;
        wbuf* b = &entry->Wbuf;
        b->data = b->buf_start + WBUF_POOL_HEADROOM;
        b->methods = table_of(kind);
        return b;
    }
    case WBUF_RX:
        return MpAllocRxBuffer(adapter, size);
    case WBUF_RX_COPY:
        return MpAllocRxBufferFromPool(adapter, size);
    case WBUF_TX_NBL:
        return MpAllocTxBuffer(adapter, size);
    default:
        return nullptr;
    }
}

void MpWbufInit(wbuf* buf, uint32_t kind, uint16_t size, void* owner)
{
    buf->owner = owner;
    buf->kind = kind;
    buf->methods = table_of(kind);
    switch (kind) {
    case WBUF_TX_MGMT:
    case WBUF_TX_BEACON:
    case WBUF_TX_INTERNAL:
        buf->buf_start = ((MP_TX_BUFFER*)owner)->DmaArea;
        buf->buf_size = size;
        break;
    case WBUF_RX:
        buf->buf_start = ((MP_RX_BUFFER*)owner)->DataAddress;
        buf->buf_size = size;
        buf->buf_len = (uint32_t)((MP_RX_BUFFER*)owner)->DataPhysical;
        break;
    case WBUF_RX_COPY:
        buf->buf_start = ((MP_RX_BUFFER*)owner)->DataAddress;
        buf->buf_size = size;
        break;
    case WBUF_TX_NBL:
        buf->buf_start = ((MP_TX_DESC*)owner)->DataBuffer;
        buf->buf_size = size;
        break;
    default:
        buf->buf_size = size;
        break;
    }
}

void MpWbufClear(wbuf* buf)
{
    buf->pktlen = 0;
    buf->data = nullptr;
    buf->node = nullptr;
    buf->flags &= ~WBUF_CLEAR_FLAGS;
    buf->priority = 0;
    buf->exemption = 0;
    buf->status = 0;
    buf->parent = nullptr;
    buf->extra[0] = 0;
    buf->extra[1] = 0;
    buf->trimmed_mdl = nullptr;
}

void MpWbufFree(wbuf* buf)
{
    if (buf->methods && buf->methods->free)
        buf->methods->free(buf);
}

int MpWbufRelease(wbuf* buf) { return MpWbufReleaseChain(buf); }

void MpWbufComplete(void* osdev, wbuf* buf)
{
    if (buf->kind == WBUF_TX_MGMT)
        MpWbufRelease(buf);
    else if (buf->kind == WBUF_RX)
        MpFreeRxBuffer(adapter_of(osdev), buf);
}

wbuf* MpWbufCopy(void* osdev, wbuf* buf)
{
    const uint16_t length = buf->pktlen;
    wbuf* copy = MpWbufAlloc(osdev, WBUF_RX_COPY, length);
    if (!copy)
        return nullptr;
    if (!copy->methods || !copy->methods->set_pktlen || copy->methods->set_pktlen(copy, length) != 0 ||
        !buf->methods || !buf->methods->copy_out || buf->methods->copy_out(buf, 0, length, copy->data) < length) {
        MpWbufFree(copy);
        return nullptr;
    }
    return copy;
}

wbuf* MpWbufClone(void* osdev, wbuf* buf)
{
    wbuf* clone = MpWbufAlloc(osdev, WBUF_TX_MGMT, 0);
    if (!clone)
        return nullptr;
    const uint16_t length = buf->pktlen;
    // The copy must stay inside the new buffer.
    if (length > tailroom(clone) || !buf->methods || !buf->methods->copy_out ||
        buf->methods->copy_out(buf, 0, length, clone->data) < length) {
        MpWbufRelease(clone);
        return nullptr;
    }
    clone->pktlen = length;
    clone->parent = buf;
    return clone;
}

uint8_t* MpWbufOffsetPtr(wbuf* buf, uint16_t offset)
{
    if (!nbl_backed(buf))
        return buf->data && offset < buf->pktlen ? buf->data + offset : nullptr;
    PNET_BUFFER nb = first_nb(buf);
    if (!nb || offset >= nb->DataLength)
        return nullptr;
    ULONG position = nb->CurrentMdlOffset + offset;
    for (PMDL mdl = nb->CurrentMdl; mdl; mdl = mdl->Next) {
        auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, kNormalPagePriority);
        if (!va)
            return nullptr;
        if (position < mdl->ByteCount)
            return va + position;
        position -= mdl->ByteCount;
    }
    return nullptr;
}

bool MpWbufInOnePiece(wbuf* buf, uint16_t front, uint16_t len)
{
    if (!buf->data || len > buf->pktlen)
        return false;
    if (buf->kind != WBUF_TX_DATA)
        return true;
    PNET_BUFFER nb = first_nb(buf);
    PMDL mdl = nb ? nb->CurrentMdl : nullptr;
    const ULONG at = nb ? nb->CurrentMdlOffset : 0;
    return mdl && at >= front && mdl->ByteCount >= at && mdl->ByteCount - at >= len;
}

namespace {

uintptr_t ieee8021q_word(wbuf* buf)
{
    PNET_BUFFER_LIST nbl = nbl_of(buf);
    return nbl ? (uintptr_t)NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) : 0;
}

}  // namespace

uint32_t MpWbufGetUserPriority(wbuf* buf) { return (uint32_t)(ieee8021q_word(buf) & 0x7); }
uint32_t MpWbufGetVlanId(wbuf* buf) { return (uint32_t)((ieee8021q_word(buf) >> 4) & 0xFFF); }
uint32_t MpWbufGetWmmInfo(wbuf* buf) { return (uint32_t)((ieee8021q_word(buf) >> 16) & 0xF); }

void MpWbufSetWmmInfo(wbuf* buf, uint32_t value)
{
    PNET_BUFFER_LIST nbl = nbl_of(buf);
    if (!nbl)
        return;
    uintptr_t word = (uintptr_t)NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo);
    word = (word & ~((uintptr_t)0xF << 16)) | ((uintptr_t)(value & 7) << 16);
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = (PVOID)word;
}

namespace {

// The NET_BUFFER whose current MDL carries the frame's end, if any.
PNET_BUFFER trim_nb(wbuf* buf)
{
    if (nbl_backed(buf))
        return first_nb(buf);
    if (mdl_backed(buf) && buf->owner)
        return rx_of(buf)->NetBuffer;
    return nullptr;
}

}  // namespace

int MpWbufTrimTail(wbuf* buf)
{
    // The flag remembers one trim only; a second would be lost on untrim.
    if (buf->pktlen < 4 || (buf->flags & WBUF_FLAG_TAIL_TRIMMED))
        return 1;
    PNET_BUFFER nb = trim_nb(buf);
    PMDL mdl = nb ? nb->CurrentMdl : nullptr;
    if (mdl && mdl->ByteCount < 4)
        return 1;
    buf->pktlen = (uint16_t)(buf->pktlen - 4);
    buf->flags |= WBUF_FLAG_TAIL_TRIMMED;
    buf->trimmed_mdl = mdl;
    if (mdl) {
        mdl->ByteCount -= 4;
        nb->DataLength = buf->pktlen;
    }
    return 0;
}

void MpWbufUntrimTail(wbuf* buf)
{
    if (!(buf->flags & WBUF_FLAG_TAIL_TRIMMED))
        return;
    buf->pktlen = (uint16_t)(buf->pktlen + 4);
    buf->flags &= ~WBUF_FLAG_TAIL_TRIMMED;
    // A prepend since may have put a new MDL in front: the bytes belong to
    // the MDL the trim took them from.
    auto* mdl = (PMDL)buf->trimmed_mdl;
    buf->trimmed_mdl = nullptr;
    PNET_BUFFER nb = trim_nb(buf);
    if (nb && mdl) {
        mdl->ByteCount += 4;
        nb->DataLength = buf->pktlen;
    }
}
