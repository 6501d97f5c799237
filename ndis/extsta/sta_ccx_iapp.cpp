// The CCX companion's frames: the IAPP frames it sends through its own
// small packet pool, received IAPP frames handed to it instead of the
// stack, and the frames forwarded to it (every frame while it asks for all
// of them, with the protection check of disassociations, deauthentications
// and action frames kept).
#include "ndis/extsta/sta_ccx_iapp.h"

#include <cstring>

#include "include/kel_ccx.h"
#include "kdl/os/win_nwf/mp_wbuf_pool.h"
#include "kdl/os/win_nwf/wbuf.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_ccx_internal.h"
#include "ndis/extsta/sta_ccx_rm.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/port_main.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"

namespace {

// Pool tag shared by the tracked allocations here and by both NDIS pools, so all of this memory
// shows up under one tag.
constexpr ULONG kTagIapp = KEL_POOL_TAG("IAPP");
constexpr const char* kSource = "..\\Sta_ccxIAPP.c";
constexpr USHORT kContextSize = 32;
// 24 + 8 + 2 makes 34 bytes up to the end of the length field; the test asks for 36, so reads at
// kSnapAt and kIappLengthAt stay inside any frame that passes it.
constexpr ULONG kMinIappBytes = 36;          // 24-byte header, SNAP prefix, 16-bit IAPP length
constexpr ULONG kSnapAt = 24;
constexpr ULONG kIappLengthAt = 32;
// The frame bytes start right after this head. The identifier is read from offset 0 and the
// little-endian frame length from offset 16.
constexpr ULONG kSendRecordHead = 20;        // {identifier, 8 unread, frame length}
constexpr ULONG kAddress2 = 10;
constexpr ULONG kRecordSize = 48;            // receive and transmit records
constexpr ULONG kTxRecordFlags = 8;
constexpr ULONG kTxRecordRetries = 40;
constexpr ULONG kTxRetryLimitReached = 0x1;
constexpr ULONG kNormalPagePriority = 16;

// Applied to the first frame control byte: these two bits hold the frame type, and the high four
// bits hold the subtype.
constexpr UCHAR kTypeMask = 0x0C;
constexpr UCHAR kTypeManagement = 0x00;
constexpr UCHAR kSubtypeDisassoc = 10;
constexpr UCHAR kSubtypeDeauth = 12;
constexpr UCHAR kSubtypeAction = 13;

// Which of the four frame counters a report counts in.
constexpr ULONG kCountTxPackets = 0;
// These values index STA_CCX::FrameCounters directly, so they must stay within that array.
constexpr ULONG kCountTxFrames = 1;
constexpr ULONG kCountRxOther = 2;
constexpr ULONG kCountRxManagement = 3;

using sta_ccx::read;

// Null both before the companion state exists and before its pool does, so callers need a single
// test.
STA_CCX_IAPP_POOL* pool_of(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    return ccx ? (STA_CCX_IAPP_POOL*)ccx->IappPool : nullptr;
}

STA_CCX_FRAME_COPY* copy_of(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    return ccx ? (STA_CCX_FRAME_COPY*)ccx->FrameCopy : nullptr;
}

// Memory comes back zeroed, and teardown relies on it: a pointer that was never filled in reads as
// null and is skipped.
PVOID alloc(NDIS_HANDLE handle, ULONG size, ULONG line)
{
    void* p = kdl_os_mem_alloc_tracked(handle, size, kTagIapp, NormalPoolPriority, kSource, line, 0);
    if (p)
        std::memset(p, 0, size);
    return p;
}

// Also used to wipe a context before its packet goes back to the pool, so nothing from one send
// carries over into the next.
void init_send_context(PDOT11_EXTSTA_SEND_CONTEXT c)
{
    std::memset(c, 0, sizeof *c);
    c->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(DOT11_EXTSTA_SEND_CONTEXT)};
    c->uPhyId = 0xFFFFFFFF;
}

// Frees one packet and everything behind it (any part may be missing).
void free_packet(PNET_BUFFER_LIST nbl)
{
    if (!nbl)
        return;
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    PMDL mdl = nb ? nb->MdlChain : nullptr;
    PVOID buffer = mdl ? mdl->MappedSystemVa : nullptr;
    auto* context = (PVOID)NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation);
    nbl->FirstNetBuffer = nullptr;
    if (nb) {
        nb->MdlChain = nb->CurrentMdl = nullptr;
        NdisFreeNetBuffer(nb);
    }
    if (mdl)
        NdisFreeMdl(mdl);
    if (buffer)
        kdl_os_mem_free_tracked(buffer);
    if (context)
        kdl_os_mem_free_tracked(context);
    NdisFreeNetBufferList(nbl);
}

// Builds a list, its send context, a data buffer, an MDL over the buffer and a NET_BUFFER over the
// MDL. The packet is returned complete or not at all.
PNET_BUFFER_LIST make_packet(STA_CCX_IAPP_POOL* pool)
{
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(pool->NblPool, kContextSize, 0);
    if (!nbl)
        return nullptr;
    auto* context = (PDOT11_EXTSTA_SEND_CONTEXT)alloc(pool->AdapterHandle, sizeof(DOT11_EXTSTA_SEND_CONTEXT), __LINE__);
    auto* buffer = (PUCHAR)alloc(pool->AdapterHandle, STA_CCX_IAPP_BUFFER, __LINE__);
    PMDL mdl = buffer ? NdisAllocateMdl(pool->AdapterHandle, buffer, STA_CCX_IAPP_BUFFER) : nullptr;
    PNET_BUFFER nb = mdl ? NdisAllocateNetBuffer(pool->NetBufferPool, mdl, STA_CCX_IAPP_DATA_OFFSET,
                                                 STA_CCX_IAPP_MAX_FRAME)
                         : nullptr;
    // Attached before the failure checks, so that free_packet finds the context and frees it along
    // with the list.
    if (context) {
        init_send_context(context);
        NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = context;
    }
    // Without a NET_BUFFER, free_packet has no path to the MDL or the buffer, so both are freed
    // here; it then takes care of the list and the context.
    if (!nb) {
        if (mdl)
            NdisFreeMdl(mdl);
        if (buffer)
            kdl_os_mem_free_tracked(buffer);
        free_packet(nbl);
        return nullptr;
    }
    // The NET_BUFFER was created with room for the largest frame. An idle packet carries no data,
    // and StaCcxIappPoolGetFrame sets the real length.
    nb->DataLength = 0;
    nbl->FirstNetBuffer = nb;
    if (!context) {
        free_packet(nbl);
        return nullptr;
    }
    return nbl;
}

// Takes the first frame control byte. 0xC0 has type bits 0 and subtype 12, a deauthentication, so
// it matches; 0xC8 has the same subtype but type bits 0x08, so it does not.
bool protected_subtype(UCHAR fc0)
{
    const UCHAR subtype = fc0 >> 4;
    return (fc0 & kTypeMask) == kTypeManagement &&
           (subtype == kSubtypeDisassoc || subtype == kSubtypeDeauth || subtype == kSubtypeAction);
}

void count(MP_PORT* port, ULONG which)
{
    // Interlocked because the send and receive paths count without a common lock.
    if (STA_CCX* ccx = StaCcxOf(port))
        InterlockedIncrement(&ccx->FrameCounters[which]);
}

// Copies up to `room` bytes of the packet's data (from its current offset,
// across its MDLs) into dst; false when an MDL cannot be mapped.
bool copy_packet(PNET_BUFFER nb, UCHAR* dst, ULONG room, ULONG* copied)
{
    *copied = 0;
    ULONG left = nb->DataLength < room ? nb->DataLength : room;
    ULONG offset = nb->CurrentMdlOffset;
    for (PMDL m = nb->CurrentMdl; m && left; m = m->Next) {
        auto* va = (const UCHAR*)MmGetSystemAddressForMdlSafe(m, kNormalPagePriority);
        if (!va)
            return false;
        if (offset < m->ByteCount) {
            ULONG n = m->ByteCount - offset;
            if (n > left)
                n = left;
            std::memcpy(dst + *copied, va + offset, n);
            *copied += n;
            left -= n;
        }
        // The starting offset applies to the first MDL only; later ones are read from their
        // beginning.
        offset = 0;
    }
    return true;
}

// The NBL a transmitted data frame came from (send descriptors only).
PNET_BUFFER_LIST originating_packet(wbuf* frame)
{
    // For these two kinds alone, owner is taken to be an MP_TX_DESC. The kind must be tested
    // before the cast.
    if (frame->kind != WBUF_TX_DATA && frame->kind != WBUF_TX_NBL)
        return nullptr;
    auto* d = (MP_TX_DESC*)frame->owner;
    return d ? d->Nbl : nullptr;
}

}  // namespace

// Swaps the two bytes, so 0x1234 becomes 0x3412.
USHORT ByteSwap16(USHORT value) { return (USHORT)(value >> 8 | value << 8); }

/* ---- the pool --------------------------------------------------------------------------------------------- */

NDIS_STATUS StaCcxIappSetup(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    auto* pool = (STA_CCX_IAPP_POOL*)alloc(port->MiniportAdapterHandle, sizeof(STA_CCX_IAPP_POOL), __LINE__);
    if (!pool)
        return NDIS_STATUS_RESOURCES;
    // Stored before the pool is filled, so that after a failure in StaCcxIappPoolCreate,
    // StaCcxIappRelease can still find and free whatever was built.
    ccx->IappPool = pool;
    return StaCcxIappPoolCreate(port, pool);
}

// Nothing is undone here on failure. What was created so far stays recorded in the pool and in
// FrameCopy, and StaCcxIappPoolDestroy frees it.
NDIS_STATUS StaCcxIappPoolCreate(MP_PORT* port, STA_CCX_IAPP_POOL* pool)
{
    STA_CCX* ccx = StaCcxOf(port);
    pool->AdapterHandle = port->MiniportAdapterHandle;
    auto* copy = (STA_CCX_FRAME_COPY*)alloc(pool->AdapterHandle, sizeof(STA_CCX_FRAME_COPY), __LINE__);
    if (!copy)
        return NDIS_STATUS_RESOURCES;
    // Recorded before its two buffers are allocated, for the same reason: teardown reaches them
    // through ccx.
    ccx->FrameCopy = copy;
    kdl_os_spin_lock_init(&copy->TxLock);
    kdl_os_spin_lock_init(&copy->RxLock);
    copy->TxCopy = (PUCHAR)alloc(pool->AdapterHandle, STA_CCX_IAPP_BUFFER, __LINE__);
    copy->RxCopy = (PUCHAR)alloc(pool->AdapterHandle, STA_CCX_IAPP_BUFFER, __LINE__);
    if (!copy->TxCopy || !copy->RxCopy)
        return NDIS_STATUS_RESOURCES;
    kdl_os_spin_lock_init(&pool->Lock);

    NET_BUFFER_POOL_PARAMETERS nbp{};
    nbp.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 12};
    nbp.PoolTag = kTagIapp;
    nbp.DataSize = 0;
    pool->NetBufferPool = NdisAllocateNetBufferPool(pool->AdapterHandle, &nbp);
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 16};
    lp.ProtocolId = 0;
    // NET_BUFFERs come from their own pool, and make_packet attaches them by hand together with
    // the MDL.
    lp.fAllocateNetBuffer = FALSE;
    lp.ContextSize = 0;
    lp.PoolTag = kTagIapp;
    lp.DataSize = 0;
    pool->NblPool = NdisAllocateNetBufferListPool(pool->AdapterHandle, &lp);
    if (!pool->NetBufferPool || !pool->NblPool)
        return NDIS_STATUS_RESOURCES;
    for (ULONG i = 0; i < STA_CCX_IAPP_PACKETS; i++) {
        PNET_BUFFER_LIST p = make_packet(pool);
        if (!p)
            return NDIS_STATUS_RESOURCES;
        // The array keeps every packet for the life of the pool, whether it is free or being sent.
        // Teardown and StaCcxIsIappPacket both go by it, not by the free list.
        pool->Packets[i] = p;
        StaCcxIappPoolPut(pool, p);
    }
    return NDIS_STATUS_SUCCESS;
}

// Clears both pointers after the memory is gone, so pool_of and copy_of return null and a second
// call finds nothing to free.
void StaCcxIappRelease(MP_PORT* port)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx)
        return;
    StaCcxIappPoolDestroy(port, (STA_CCX_IAPP_POOL*)ccx->IappPool);
    ccx->IappPool = nullptr;
    ccx->FrameCopy = nullptr;
}

// Takes a partly created pool too.
void StaCcxIappPoolDestroy(MP_PORT* port, STA_CCX_IAPP_POOL* pool)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (pool) {
        // Packets go first, because their lists and NET_BUFFERs belong to the two NDIS pools freed
        // below. Slots never filled are null, which free_packet accepts.
        for (PNET_BUFFER_LIST& p : pool->Packets) {
            free_packet(p);
            p = nullptr;
        }
        if (pool->NblPool)
            NdisFreeNetBufferListPool(pool->NblPool);
        if (pool->NetBufferPool)
            NdisFreeNetBufferPool(pool->NetBufferPool);
        kdl_os_mem_free_tracked(pool);
    }
    // Freed even when pool is null, since the copy buffers hang off ccx and not off the pool.
    if (auto* copy = ccx ? (STA_CCX_FRAME_COPY*)ccx->FrameCopy : nullptr) {
        if (copy->TxCopy)
            kdl_os_mem_free_tracked(copy->TxCopy);
        if (copy->RxCopy)
            kdl_os_mem_free_tracked(copy->RxCopy);
        kdl_os_mem_free_tracked(copy);
    }
}

// Pops the head of a list linked through Next, or returns null when all packets are out. Next is
// cleared so the packet can be sent as a chain of one.
PNET_BUFFER_LIST StaCcxIappPoolGet(STA_CCX_IAPP_POOL* pool)
{
    kdl_os_spin_lock(&pool->Lock);
    PNET_BUFFER_LIST p = pool->FreeList;
    if (p) {
        pool->FreeList = p->Next;
        p->Next = nullptr;
        pool->FreeCount--;
    }
    os_spin_unlock(&pool->Lock);
    return p;
}

// The packet becomes the new head, so the one returned last is handed out first. Its Next is
// overwritten, so a caller walking a chain must read it beforehand.
void StaCcxIappPoolPut(STA_CCX_IAPP_POOL* pool, PNET_BUFFER_LIST packet)
{
    kdl_os_spin_lock(&pool->Lock);
    packet->Next = pool->FreeList;
    pool->FreeList = packet;
    pool->FreeCount++;
    os_spin_unlock(&pool->Lock);
}

// A snapshot: the count may change as soon as the lock is released.
ULONG StaCcxIappPoolFreeCount(STA_CCX_IAPP_POOL* pool)
{
    kdl_os_spin_lock(&pool->Lock);
    const ULONG n = pool->FreeCount;
    os_spin_unlock(&pool->Lock);
    return n;
}

// Length is checked before a packet is taken, so a frame that is too long costs the pool nothing.
// The caller owns the returned packet and gives it back through StaCcxIappPoolRecycle.
PNET_BUFFER_LIST StaCcxIappPoolGetFrame(STA_CCX_IAPP_POOL* pool, const UCHAR* frame, ULONG length)
{
    if (length > STA_CCX_IAPP_MAX_FRAME)
        return nullptr;
    PNET_BUFFER_LIST p = StaCcxIappPoolGet(pool);
    if (!p)
        return nullptr;
    PNET_BUFFER nb = p->FirstNetBuffer;
    PMDL mdl = nb->MdlChain;
    // The MDL has to cover the unused space in front as well as the frame. It is set on every use,
    // so the length left by an earlier frame does not matter.
    NdisAdjustMdlLength(mdl, length + STA_CCX_IAPP_DATA_OFFSET);
    nb->DataLength = length;
    std::memcpy((PUCHAR)mdl->MappedSystemVa + STA_CCX_IAPP_DATA_OFFSET, frame, length);
    return p;
}

// Every packet in the chain must come from this pool, because its NET_BUFFER and send context are
// used without a test.
void StaCcxIappPoolRecycle(STA_CCX_IAPP_POOL* pool, PNET_BUFFER_LIST chain)
{
    if (!pool)
        return;
    for (PNET_BUFFER_LIST n = chain; n;) {
        // Read before StaCcxIappPoolPut relinks the packet into the free list.
        PNET_BUFFER_LIST next = n->Next;
        PNET_BUFFER nb = n->FirstNetBuffer;
        // The send path may have moved the data start, so offset, length and current MDL return to
        // the state StaCcxIappPoolGetFrame expects, with data beginning at
        // STA_CCX_IAPP_DATA_OFFSET.
        nb->DataOffset = STA_CCX_IAPP_DATA_OFFSET;
        nb->DataLength = 0;
        nb->CurrentMdl = nb->MdlChain;
        nb->CurrentMdlOffset = STA_CCX_IAPP_DATA_OFFSET;
        init_send_context((PDOT11_EXTSTA_SEND_CONTEXT)NET_BUFFER_LIST_INFO(n, MediaSpecificInformation));
        n->Status = NDIS_STATUS_SUCCESS;
        n->Scratch = nullptr;
        StaCcxIappPoolPut(pool, n);
        n = next;
    }
}

STA_CCX_IAPP_POOL* StaCcxIappPoolOf(MP_PORT* port) { return pool_of(port); }

// Compares addresses against the pool's array, so the answer does not depend on the packet's
// content and holds while it is in flight.
NDIS_STATUS StaCcxIsIappPacket(MP_PORT* port, PNET_BUFFER_LIST nbl)
{
    STA_CCX_IAPP_POOL* pool = pool_of(port);
    if (pool && nbl)
        for (PNET_BUFFER_LIST p : pool->Packets)
            if (p == nbl)
                return NDIS_STATUS_SUCCESS;
    return NDIS_STATUS_FAILURE;
}

/* ---- IAPP frames ------------------------------------------------------------------------------------------ */

BOOLEAN StaCcxIsIappFrame(const UCHAR* frame, ULONG length)
{
    if (!frame || length < kMinIappBytes)
        return FALSE;
    if (std::memcmp(frame + kSnapAt, KEL_CCX_IAPP_SNAP, sizeof KEL_CCX_IAPP_SNAP) != 0)
        return FALSE;
    USHORT raw;
    std::memcpy(&raw, frame + kIappLengthAt, 2);
    // The length is big-endian on the air. Bytes 00 40 load as 0x4000 and swap to 0x0040, which
    // passes; bytes 10 00 give 0x1000 and fail, so lengths up to 0x0FFF are accepted.
    return (ByteSwap16(raw) & 0xF000) == 0 ? TRUE : FALSE;
}

// TRUE means the frame was recognised, copied and passed to the report; FALSE covers everything
// else, including failed allocation and mapping.
BOOLEAN StaCcxIappReceive(MP_PORT* port, PVOID recv_context)
{
    auto* c = (MP_RECV_CONTEXT*)recv_context;
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !c || !c->Nbl || !c->Nbl->FirstNetBuffer)
        return FALSE;
    PNET_BUFFER nb = c->Nbl->FirstNetBuffer;
    PMDL m = nb->CurrentMdl;
    if (!m || nb->CurrentMdlOffset >= m->ByteCount)
        return FALSE;
    auto* va = (const UCHAR*)MmGetSystemAddressForMdlSafe(m, kNormalPagePriority);
    if (!va)
        return FALSE;
    // Only the part of the frame inside the first MDL is tested, so the 36 bytes needed must lie
    // together there. The copy below does follow the whole chain.
    ULONG mapped = m->ByteCount - nb->CurrentMdlOffset;
    if (mapped > nb->DataLength)
        mapped = nb->DataLength;
    if (!StaCcxIsIappFrame(va + nb->CurrentMdlOffset, mapped))
        return FALSE;
    const ULONG length = nb->DataLength;
    auto* data = (UCHAR*)kdl_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, kTagIapp, NormalPoolPriority,
                                                  kSource, __LINE__, 0);
    if (!data)
        return FALSE;
    ULONG copied = 0;
    BOOLEAN reported = FALSE;
    if (copy_packet(nb, data, length, &copied)) {
        const STA_CCX_REPORT_RECORD records[2] = {
            {KEL_CCX_RECORD_IAPP_FRAME, copied, data},
            {KEL_CCX_RECORD_RX_CONTEXT, kRecordSize, &c->Metadata},
        };
        StaCcxIndicateReport(port, KEL_CCX_CLASS_FRAME, 2, records);
        reported = TRUE;
    }
    // Freed as soon as the report call returns, so the records are valid only during that call.
    kdl_os_mem_free_tracked(data);
    return reported;
}

// Returns success even when the frame is dropped, whether for a malformed record, an oversized
// frame or an empty pool.
NDIS_STATUS StaCcxSendIappFrame(MP_PORT* port, const UCHAR* record, ULONG length)
{
    STA_CCX_IAPP_POOL* pool = pool_of(port);
    if (!pool || !record || length < kSendRecordHead)
        return NDIS_STATUS_SUCCESS;
    // The frame must lie in its record and hold the address it gets.
    const ULONG frame_length = kdl_le32(record + 16);
    // The subtraction cannot wrap, as length is at least 20 by now. A 60-byte record allows a
    // frame of up to 40 bytes, and the minimum of 16 leaves room for the address written at 10 to
    // 15.
    if (frame_length > length - kSendRecordHead || frame_length < kAddress2 + 6)
        return NDIS_STATUS_SUCCESS;
    auto* frame = (UCHAR*)record + kSendRecordHead;
    // The station's own address replaces whatever the record held as transmitter address. This
    // writes into the caller's record, although the parameter is const.
    std::memcpy(frame + kAddress2, port->MacAddress, 6);
    PNET_BUFFER_LIST p = StaCcxIappPoolGetFrame(pool, frame, frame_length);
    if (!p)
        return NDIS_STATUS_SUCCESS;
    ULONGLONG id;
    std::memcpy(&id, record, 8);
    // The identifier travels with the packet, next to the word where StaCcxTxComplete stores the
    // retry count. Both are set on each send, since recycling does not clear them.
    p->ProtocolReserved[STA_CCX_IAPP_ID_WORD] = (PVOID)(ULONG_PTR)id;
    p->ProtocolReserved[STA_CCX_IAPP_RETRY_WORD] = nullptr;
    MPSendNetBufferLists(port->Adapter, p, port->PortNumber, 0);
    return NDIS_STATUS_SUCCESS;
}

/* ---- frames forwarded to the companion -------------------------------------------------------------------- */

NDIS_STATUS StaCcxReceiveHook(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !frame)
        return NDIS_STATUS_SUCCESS;
    const UCHAR* f = wbuf_get_data_ptr(frame);
    const ULONG length = wbuf_get_pktlen(frame);
    // Two bytes are the frame control field, whose first byte is examined next.
    if (!f || length < 2)
        return NDIS_STATUS_SUCCESS;
    const bool check = protected_subtype(f[0]);
    if (read(&ccx->ReportAllFrames)) {
        // Forwarding a frame to the companion is no reason to let a forged one through.
        StaCcxForwardReceivedFrame(port, f, length, rx_status);
        return check ? StaCcxProtectionCheck(port, f, length) : NDIS_STATUS_SUCCESS;
    }
    if (check)
        return StaCcxProtectionCheck(port, f, length);
    StaCcxMeasurementReceive(port, f, length, rx_status);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaCcxForwardReceivedFrame(MP_PORT* port, const UCHAR* frame, ULONG length, PVOID rx_status)
{
    STA_CCX_FRAME_COPY* copy = copy_of(port);
    if (!copy || !frame || !length)
        return NDIS_STATUS_SUCCESS;
    DOT11_EXTSTA_RECV_CONTEXT r;
    std::memset(&r, 0, sizeof r);
    r.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof r};
    r.uReceiveFlags = DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP;
    if (const auto* rs = (const ieee80211_rx_status*)rx_status) {
        MP_ADAPTER* a = port->Adapter;
        // The PHY mode indexes a table of MP_MAX_PHYS entries, so a mode outside it is reported as
        // PHY 0.
        r.uPhyId = rs->rs_phymode < MP_MAX_PHYS ? a->PhyOfPhyMode[rs->rs_phymode] : 0;
        r.uChCenterFrequency = rs->rs_freq;
        LONG noise_floor;
        StaCcxMeasuredNoiseFloor(port, &noise_floor);
        // rs_rssi is relative to the noise floor: 40 over a floor of -95 gives -55.
        r.lRSSI = rs->rs_rssi + noise_floor;
        // The rate is reported in units of 500 kbps, so 54000 becomes 108.
        r.ucDataRate = (UCHAR)(rs->rs_ratekbps / 500);
        r.ullTimestamp = rs->rs_tstamp;
    }
    const ULONG n = length < STA_CCX_IAPP_MAX_FRAME ? length : STA_CCX_IAPP_MAX_FRAME;
    // RxCopy is one buffer shared by all receives, and the record points into it. The lock must
    // therefore be held until the report call returns. Longer frames are cut to the buffer's frame
    // limit.
    kdl_os_spin_lock(&copy->RxLock);
    std::memcpy(copy->RxCopy, frame, n);
    const STA_CCX_REPORT_RECORD records[2] = {
        {KEL_CCX_RECORD_FRAME, n, copy->RxCopy},
        {KEL_CCX_RECORD_RX_CONTEXT, kRecordSize, &r},
    };
    const bool indicated = StaCcxIndicateReport(port, KEL_CCX_CLASS_FRAME, 2, records);
    os_spin_unlock(&copy->RxLock);
    if (indicated)
        count(port, (frame[0] & kTypeMask) == kTypeManagement ? kCountRxManagement : kCountRxOther);
    return NDIS_STATUS_SUCCESS;
}

// A frame whose packet cannot be mapped is not reported.
void StaCcxTxComplete(MP_PORT* port, wbuf* frame, const void* tx_status)
{
    STA_CCX* ccx = StaCcxOf(port);
    if (!ccx || !frame)
        return;
    const auto* ts = (const ieee80211_tx_status*)tx_status;
    const ULONG retries = ts ? ts->ts_retries : 0;
    const bool all = read(&ccx->ReportAllFrames) != 0;
    PNET_BUFFER_LIST packet = originating_packet(frame);
    // Management frames and beacons have no originating packet, so they are reported straight from
    // the wbuf without a copy.
    if (frame->kind == WBUF_TX_MGMT || frame->kind == WBUF_TX_BEACON) {
        if (all) {
            const UCHAR* f = wbuf_get_data_ptr(frame);
            const ULONG n = wbuf_get_pktlen(frame);
            const STA_CCX_REPORT_RECORD records[2] = {
                {KEL_CCX_RECORD_FRAME, f ? (n < STA_CCX_IAPP_MAX_FRAME ? n : STA_CCX_IAPP_MAX_FRAME) : 0, f},
                {KEL_CCX_RECORD_TX_STATUS, kRecordSize, nullptr},
            };
            if (StaCcxIndicateReport(port, KEL_CCX_CLASS_FRAME, 2, records))
                count(port, kCountTxFrames);
        }
    } else if (all && packet && packet->FirstNetBuffer) {
        // The copy only feeds the report: without one there is nothing to copy for.
        STA_CCX_FRAME_COPY* copy = copy_of(port);
        UCHAR record[kRecordSize] = {};
        record[kTxRecordRetries] = (UCHAR)retries;
        // Retries at or above the hardware limit set the flag, so with a limit of 7 a frame
        // retried 7 times is marked and one retried 6 times is not.
        if (retries >= HwGetRetryLimit(port->Adapter->Hw))
            kdl_put_le32(record + kTxRecordFlags, kTxRetryLimitReached);
        kdl_os_spin_lock(&copy->TxLock);
        ULONG copied = 0;
        if (copy_packet(packet->FirstNetBuffer, copy->TxCopy, STA_CCX_IAPP_MAX_FRAME, &copied)) {
            const STA_CCX_REPORT_RECORD records[2] = {
                {KEL_CCX_RECORD_FRAME, copied, copy->TxCopy},
                {KEL_CCX_RECORD_TX_STATUS, kRecordSize, record},
            };
            if (StaCcxIndicateReport(port, KEL_CCX_CLASS_TX_COPY, 2, records))
                count(port, kCountTxPackets);
        }
        os_spin_unlock(&copy->TxLock);
    }
    // The voice watch follows every voice transmission's outcome.
    if (ts)
        StaCcxVoiceEvent(port, (ts->ts_flags & IEEE80211_TX_ERROR) ? STA_CCX_VOICE_FAILURE : STA_CCX_VOICE_SUCCESS,
                         frame->tid);
    // Only packets from the companion's pool get the count, as this reserved word in others is not
    // ours to write. It is capped at 0xFF, so 300 retries are stored as 255.
    if (packet && StaCcxIsIappPacket(port, packet) == NDIS_STATUS_SUCCESS)
        packet->ProtocolReserved[STA_CCX_IAPP_RETRY_WORD] = (PVOID)(ULONG_PTR)(retries < 0xFF ? retries : 0xFF);
}
