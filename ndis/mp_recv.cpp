// The receive path: frames the protocol layer hands up are filtered, given a
// receive context and queued per port; the receive pass indicates the
// queues to NDIS and returned NBLs recycle their contexts.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/mp_oids.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "umac/frame/ieee80211_frame_services.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr ULONG kPacketDirected = 0x1;
// Some of these masks hold several bits; the filter tests them with &, so one matching bit is
// enough.
constexpr ULONG kPacketMulticast = 0x2 | 0x4;
constexpr ULONG kPacketBroadcast = 0x8;
constexpr ULONG kPacketRawData = 0x10020;
constexpr ULONG kMgmtDirected = 0x20000;
constexpr ULONG kMgmtBroadcast = 0x40000;
constexpr ULONG kMgmtMulticast = 0x180000;
constexpr ULONG kMgmtPromiscuous = 0x200000;
constexpr ULONG kCtrlDirected = 0x800000;
constexpr ULONG kCtrlBroadcast = 0x1000000;
constexpr ULONG kCtrlPromiscuous = 0x2000000;
constexpr ULONG kWbufRelayMark = 0x400;

const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

MP_QUEUE* normal_queue(MP_ADAPTER* a, ULONG index) { return &a->RecvQueues[index]; }
// The array has two halves: normal queues at 0 to MP_MAX_PORTS - 1, then the low-resources queues
// in the same port order.
MP_QUEUE* low_queue(MP_ADAPTER* a, ULONG index) { return &a->RecvQueues[MP_MAX_PORTS + index]; }

void recv_return_dec(MP_ADAPTER* a, LONG n)
{
    // The exchange returns the old count, so n is subtracted again to get the new one: 3
    // outstanding and n = 3 gives 0 and wakes a waiting pause. A running adapter's own reference
    // keeps the count above zero.
    if (InterlockedExchangeAdd(&a->RecvIndicationCount, -n) - n == 0)
        NdisSetEvent(&a->RecvReturnEvent);
}

ULONG phy_of_mode(MP_ADAPTER* a, LONG index)
{
    // A PHY-mode index the table does not hold reads as PHY 0.
    if (index < 0 || (ULONG)index >= MP_MAX_PHYS)
        return 0;
    return a->PhyOfPhyMode[index];
}

void fill_common(MP_ADAPTER* a, MP_RECV_CONTEXT* c, const ieee80211_rx_status* rs)
{
    c->Metadata.uPhyId = phy_of_mode(a, (LONG)rs->rs_phymode);
    c->Metadata.lRSSI = ClampRssiDbm(rs->rs_abs_rssi);
    // Counted in units of 500 kbps: 54000 kbps becomes 108.
    c->Metadata.ucDataRate = (UCHAR)(rs->rs_ratekbps / 500);
    c->Metadata.uChCenterFrequency = rs->rs_freq;
}

// Binds the first buffer's NET_BUFFER over the chain; false when the
// chain's lengths exceed what its MDLs hold (the frame is dropped) or when
// the station's CCX layer took the frame for its companion (*taken).
bool MpFillRecvContext(MP_PORT* port, MP_RECV_CONTEXT* c, const ieee80211_rx_status* rs, bool* taken)
{
    MP_ADAPTER* a = port->Adapter;
    wbuf* first = c->Wbuf;
    auto* rx = (MP_RX_BUFFER*)first->owner;
    ULONG total = 0;
    ULONG mdl_bytes = 0;
    USHORT count = 0;
    wbuf* last = first;
    PMDL m = rx->DataMdl;
    // One frame may span several buffers. Their lengths add up to the NET_BUFFER's length and
    // their number is reported as the MPDU count.
    for (wbuf* w = first; w; w = ieee80211_wbuf_get_next(w)) {
        total += w->pktlen;
        count++;
        last = w;
    }
    for (; m; m = m->Next)
        mdl_bytes += m->ByteCount;
    // Two buffers of 1500 and 700 bytes need 2200 bytes of MDL space. Without this check the
    // NET_BUFFER would claim data beyond its MDL chain.
    if (total > mdl_bytes)
        return false;
    PNET_BUFFER nb = rx->NetBuffer;
    nb->MdlChain = rx->DataMdl;
    nb->CurrentMdl = rx->DataMdl;
    nb->DataOffset = 0;
    nb->CurrentMdlOffset = 0;
    nb->Next = nullptr;
    nb->DataLength = total;
    c->Nbl->FirstNetBuffer = nb;
    c->Metadata.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(DOT11_EXTSTA_RECV_CONTEXT)};
    c->Metadata.uReceiveFlags = 0;
    c->Metadata.usNumberOfMPDUsReceived = count;
    // The priority comes from the last buffer of the chain and sits from bit 16 up, so priority 5
    // is stored as 0x50000. The other branch clears the field because contexts are recycled and
    // could carry an old value.
    if (wbuf_get_flag_bit2(last))
        NET_BUFFER_LIST_INFO(c->Nbl, Ieee8021QNetBufferListInfo) =
            (PVOID)(uintptr_t)((wbuf_get_priority(last) & 7) << 16);
    else
        NET_BUFFER_LIST_INFO(c->Nbl, Ieee8021QNetBufferListInfo) = nullptr;
    if (!(first->flags & kWbufRelayMark) && rs) {
        fill_common(a, c, rs);
        // An IAPP frame is the companion's, never the stack's.
        if (port->PortType == MP_PORT_TYPE_STA && StaCcxIappReceive(port, c)) {
            *taken = true;
            // False although the frame was used: the context is recycled and the buffer freed as
            // for a drop, but queue_frame sees *taken and reports success. The CCX layer therefore
            // cannot keep the context.
            return false;
        }
    }
    return true;
}

bool MpFillRawRecvContext(MP_PORT* port, MP_RECV_CONTEXT* c, const ieee80211_rx_status* rs)
{
    wbuf* w = c->Wbuf;
    auto* rx = (MP_RX_BUFFER*)w->owner;
    // A raw frame is a single buffer, so only the first MDL is measured.
    if (w->pktlen > rx->DataMdl->ByteCount)
        return false;
    PNET_BUFFER nb = rx->NetBuffer;
    nb->MdlChain = rx->DataMdl;
    nb->CurrentMdl = rx->DataMdl;
    nb->DataOffset = 0;
    nb->CurrentMdlOffset = 0;
    nb->Next = nullptr;
    nb->DataLength = w->pktlen;
    c->Nbl->FirstNetBuffer = nb;
    c->Metadata.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof(DOT11_EXTSTA_RECV_CONTEXT)};
    if (rs)
        fill_common(port->Adapter, c, rs);
    c->Metadata.uReceiveFlags = DOT11_RECV_FLAG_RAW_PACKET | DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP;
    if (rs && (rs->rs_flags & 1))
        c->Metadata.uReceiveFlags |= DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE;
    // Without a receive status the timestamp is reported as 0.
    c->Metadata.ullTimestamp = rs ? rs->rs_tstamp : 0;
    c->Metadata.usNumberOfMPDUsReceived = 1;
    return true;
}

// A context for the frame, filled; null when none could be had, the frame
// does not fit its buffers or the CCX layer took it (*taken). Receive lock held.
MP_RECV_CONTEXT* take_filled_context(MP_PORT* port, wbuf* frame, const ieee80211_rx_status* rs, bool raw,
                                     bool* taken)
{
    MP_ADAPTER* a = port->Adapter;
    MP_RECV_CONTEXT* c = nullptr;
    // A copied frame gets a context of its own, marked one-off so that its return frees it; other
    // frames borrow one from the free list.
    if (frame->kind == WBUF_RX_COPY) {
        if (MpTakeRecvContext(a, &c) != NDIS_STATUS_SUCCESS)
            return nullptr;
        InterlockedIncrement(&a->Recv.BuffersInExistence);
        c->Flags |= MP_RECV_CTX_ONE_OFF;
    } else {
        PSLIST_ENTRY e = InterlockedPopEntrySList(&a->Recv.FreeContextList);
        if (!e)
            return nullptr;
        // Kept beside the list as its depth, which queue_frame compares with the low-water mark,
        // so pushes and pops must adjust it.
        InterlockedDecrement(&a->Recv.FreeContexts);
        c = CONTAINING_RECORD(e, MP_RECV_CONTEXT, FreeLink);
    }
    c->Wbuf = frame;
    const bool ok = raw ? MpFillRawRecvContext(port, c, rs) : MpFillRecvContext(port, c, rs, taken);
    if (!ok) {
        // Detaches the frame before the context goes back, because on failure the frame still
        // belongs to queue_frame, which frees it.
        c->Wbuf = nullptr;
        c->Nbl->FirstNetBuffer = nullptr;
        if (c->Flags & MP_RECV_CTX_ONE_OFF) {
            MpFreeRecvContext(a, c);
            InterlockedDecrement(&a->Recv.BuffersInExistence);
        } else {
            MpClearRecvContext(c);
            InterlockedPushEntrySList(&a->Recv.FreeContextList, &c->FreeLink);
            InterlockedIncrement(&a->Recv.FreeContexts);
        }
        return nullptr;
    }
    c->Flags |= MP_RECV_CTX_IN_USE;
    // A plain increment is enough because the receive lock is held.
    a->Recv.FramesReceived++;
    return c;
}

int32_t queue_frame(MP_PORT* port, wbuf* frame, PVOID rx_status, bool raw)
{
    MP_ADAPTER* a = port->Adapter;
    // The frame belongs to this function from here on: it is either queued or freed, so the caller
    // must not touch it after any result.
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&a->RecvLock.lock);
    MP_RECV_CONTEXT* c = nullptr;
    bool taken = false;
    if (MpRecvShouldAccept(port, frame))
        c = take_filled_context(port, frame, (const ieee80211_rx_status*)rx_status, raw, &taken);
    if (!c) {
        // The lock is released before the frame is freed, so it is not held across MpWbufFree.
        KeReleaseSpinLock(&a->RecvLock.lock, old);
        MpWbufFree(frame);
        return taken ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    }
    const ULONG index = port->PortIndex < MP_MAX_PORTS ? port->PortIndex : 0;
    c->Nbl->Status = NDIS_STATUS_SUCCESS;
    // The count no longer includes the context just taken. When few are left, the list goes to the
    // low-resources queue, whose contexts come back as soon as the indication returns instead of
    // staying with the stack.
    if (ReadAcquire(&a->Recv.FreeContexts) < MP_RECV_LOW_WATER) {
        c->Flags |= MP_RECV_CTX_LOW_RESOURCES;
        PacketQueueAppend(low_queue(a, index), c->Nbl);
    } else {
        PacketQueueAppend(normal_queue(a, index), c->Nbl);
    }
    KeReleaseSpinLock(&a->RecvLock.lock, old);
    return NDIS_STATUS_SUCCESS;
}

// Takes up to max lists of a chain NDIS does not hold back into their
// contexts, stopping at a list without one.
void reclaim_chain(MP_ADAPTER* a, PNET_BUFFER_LIST nbl, ULONG max)
{
    for (ULONG k = 0; nbl && k < max; k++) {
        // Read before the return, which may free the context and its list.
        PNET_BUFFER_LIST next = nbl->Next;
        auto* c = (MP_RECV_CONTEXT*)nbl->MiniportReserved[0];
        if (!c)
            break;
        // The indication count is not touched here; a caller that counted the lists must take them
        // off itself.
        c->Flags &= ~(MP_RECV_CTX_LOW_RESOURCES | MP_RECV_CTX_IN_USE);
        nbl->Next = nullptr;
        MpReturnRecvContext(a, c, TRUE);
        nbl = next;
    }
}

void indicate_chain(MP_ADAPTER* a, MP_PORT* port, PNET_BUFFER_LIST* chain, ULONG* count, ULONG flags)
{
    // The virtual roles get the chain and count by pointer so they can take lists out; if nothing
    // is left, the indication ends below.
    if (port->SoftApRole && port->PortType == MP_PORT_TYPE_AP && VistaApIsActive(port))
        VistaApReceive(port, chain, count, flags);
    if (port->VirtualStation && P2pVstaIsActive(port))
        P2pVstaReceive(port, chain, count, flags);
    if (!*chain || !*count)
        return;
    if (port->PortType == MP_PORT_TYPE_AMP) {
        MP_PAL_CALLBACKS* pal = MpPalCallbacks(a);
        // With no callback and the resources flag set, nothing happens here:
        // MpIndicateReceiveQueues takes that chain back itself, and a second return would recycle
        // the contexts twice.
        if (pal->ReceiveCallback) {
            pal->ReceiveCallback(*chain, port->PortNumber, *count, flags, a);
        } else if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES)) {
            // Nobody takes them: back at once, not left counted.
            MPReturnNetBufferLists(a, *chain, flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        }
        return;
    }
    NdisMIndicateReceiveNetBufferLists(a->MiniportAdapterHandle, *chain, port->PortNumber, *count, flags);
}

}  // namespace

/* ---- acceptance ------------------------------------------------------------------------------------- */

BOOLEAN MpRecvShouldAccept(MP_PORT* port, wbuf* frame)
{
    // Power state 1 is D0, so frames arriving in D1 to D3 are refused whatever the filter says.
    return MpRecvFilterAccepts(port, frame) && port->Adapter->DevicePowerState <= 1;
}

BOOLEAN MpRecvFilterAccepts(MP_PORT* port, wbuf* frame)
{
    const UCHAR* h = frame->data;
    // The filter reads up to the end of the first address, which starts at offset 4 and is 6 bytes
    // long, hence 10.
    if (!h || frame->pktlen < 10)
        return FALSE;
    const ULONG filter = port->PacketFilter;
    const UCHAR* a1 = h + 4;
    const bool directed = port->Vap && std::memcmp(a1, wlan_vap_get_macaddr(port->Vap), 6) == 0;
    const bool broadcast = std::memcmp(a1, kBroadcast, 6) == 0;
    // Broadcast has the group bit too, but it is decided before the group tests below, so a
    // multicast filter alone does not let broadcast through.
    const bool group = (a1[0] & 1) != 0;
    // Keeps the two type bits of the frame control field: 0x00 management, 0x04 control, 0x08
    // data. A QoS data frame starting with 0x88 gives 0x08.
    switch (h[0] & 0x0C) {
    case 0x00:
        if (filter & kMgmtPromiscuous)
            return TRUE;
        // Subtype 0x40 is a probe request. An extensible station drops it even when directed or
        // broadcast; only the promiscuous bit tested above lets it in.
        if ((h[0] & 0xF0) == 0x40 && port->OperationMode == DOT11_OPERATION_MODE_EXTENSIBLE_STATION)
            return FALSE;
        if (directed && (filter & kMgmtDirected))
            return TRUE;
        if (broadcast)
            return (filter & kMgmtBroadcast) ? TRUE : FALSE;
        return group && (filter & kMgmtMulticast) ? TRUE : FALSE;
    case 0x04:
        if (filter & kCtrlPromiscuous)
            return TRUE;
        if (directed && (filter & kCtrlDirected))
            return TRUE;
        return broadcast && (filter & kCtrlBroadcast) ? TRUE : FALSE;
    case 0x08:
        // The raw-data bits count only on a monitor-mode Vap; elsewhere the address tests below
        // decide.
        if ((filter & kPacketRawData) && port->Vap && port->Vap->iv_opmode == IEEE80211_M_MONITOR)
            return TRUE;
        if (directed && (filter & kPacketDirected))
            return TRUE;
        if (broadcast)
            return (filter & kPacketBroadcast) ? TRUE : FALSE;
        return group && (filter & kPacketMulticast) ? TRUE : FALSE;
    default:
        return FALSE;
    }
}

/* ---- queueing ----------------------------------------------------------------------------------------- */

int32_t MpRecvQueueFrame(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    return queue_frame(port, frame, rx_status, false);
}

int32_t MpRecvQueueRawFrame(MP_PORT* port, wbuf* frame, PVOID rx_status)
{
    // The result is dropped on purpose of the interface: raw callers get success even when the
    // frame was filtered out, since it is consumed either way.
    queue_frame(port, frame, rx_status, true);
    return NDIS_STATUS_SUCCESS;
}

PVOID MpAllocRecvContext(MP_ADAPTER* a)
{
    // The list is interlocked, so no receive lock is needed. Null means the pool is empty; the
    // depth count follows the pop.
    PSLIST_ENTRY e = InterlockedPopEntrySList(&a->Recv.FreeContextList);
    if (!e)
        return nullptr;
    InterlockedDecrement(&a->Recv.FreeContexts);
    return CONTAINING_RECORD(e, MP_RECV_CONTEXT, FreeLink);
}

void MpMarkRecvContextRelayed(PVOID context)
{
    auto* c = (MP_RECV_CONTEXT*)context;
    c->Flags |= MP_RECV_CTX_RELAYED;
    c->Nbl->Status = NDIS_STATUS_SUCCESS;
}

/* ---- the receive pass ------------------------------------------------------------------------------ */

void MpHandleReceive(MP_ADAPTER* a)
{
    // Only the step from 1 to 2 admits a pass. A paused path gives 1 and a second concurrent pass
    // gives 3; both take their increment back and leave.
    if (InterlockedIncrement(&a->RecvPassGate) != 2) {
        InterlockedDecrement(&a->RecvPassGate);
        return;
    }
    // On another status the queued frames stay where they are until a later indication.
    if (HwRxTasklet(a->Hw) == NDIS_STATUS_SUCCESS)
        MpIndicateReceiveQueues(a, TRUE);
    // The exchange returns the value before the decrement. With a reload value of 3, passes see 3,
    // 2, 1 and 0, so the fourth ages the fragments and reloads the counter.
    if (InterlockedExchangeAdd(&a->Recv.DefragCountdown, -1) == 0) {
        MpForEachPort(a, MpPortAgeDefrag);
        InterlockedExchange(&a->Recv.DefragCountdown, MP_DEFRAG_PASSES);
    }
    // Comes last, because MpPauseDataPath waits for this decrement to know that the pass is over.
    InterlockedDecrement(&a->RecvPassGate);
}

void MpPortAgeDefrag(MP_PORT* port)
{
    if (port->Vap)
        ieee80211_defrag_age_all(port->Vap->iv_ic, port->Adapter->DefragAgeLimitMs);
}

void MpSetPortFlag20(MP_PORT* port, BOOLEAN on)
{
    constexpr ULONG kPromiscuous = 0x20;
    // Interlocked, so a concurrent change to another filter bit is not lost; the masks are then
    // recomputed from the new filter.
    if (on)
        InterlockedOr((volatile LONG*)&port->PacketFilter, (LONG)kPromiscuous);
    else
        InterlockedAnd((volatile LONG*)&port->PacketFilter, ~(LONG)kPromiscuous);
    MpUpdatePortFilterMasks(port);
}

void MpIndicateReceiveQueues(MP_ADAPTER* a, BOOLEAN at_dispatch)
{
    const ULONG base = at_dispatch ? NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL : 0;
    const ULONG count = MpPortCount(a);
    for (ULONG i = 0; i < count; i++) {
        MP_PORT* port = MpPortAt(a, i);
        ULONG n = 0;
        ULONG l = 0;
        // Both queues are emptied under one hold of the lock, and the indication runs without it,
        // since the stack may return lists from inside that call.
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&a->RecvLock.lock);
        PNET_BUFFER_LIST normal = PacketQueueTakeAll(normal_queue(a, i), &n);
        PNET_BUFFER_LIST low = PacketQueueTakeAll(low_queue(a, i), &l);
        KeReleaseSpinLock(&a->RecvLock.lock, old);
        if (!normal && !low)
            continue;
        // Counted before the indication, so a list returned during it cannot bring the count to
        // zero too early.
        const LONG before = InterlockedExchangeAdd(&a->RecvIndicationCount, (LONG)(n + l));
        // A previous count of 0 means the adapter is paused. With 3 normal and 2 low lists the
        // count goes from 0 to 5, the normal returns bring it to 2, and the low ones at the end to
        // 0, which signals the event.
        if (before == 0 || !port) {
            if (normal)
                MPReturnNetBufferLists(a, normal, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
        } else {
            if (normal)
                indicate_chain(a, port, &normal, &n, base);
            if (low)
                indicate_chain(a, port, &low, &l, base | NDIS_RECEIVE_FLAGS_RESOURCES);
        }
        // The low-resources chain comes back at once, indicated or not.
        reclaim_chain(a, low, l);
        // Lists indicated with the resources flag are not handed back through
        // MPReturnNetBufferLists, so their share of the count is dropped here.
        recv_return_dec(a, (LONG)l);
    }
}

void MpReturnReceiveQueues(MP_ADAPTER* a)
{
    // Covers both halves of the array, normal and low. These lists were never indicated or
    // counted, so the indication count is left alone.
    for (ULONG i = 0; i < 2 * MP_MAX_PORTS; i++) {
        ULONG n = 0;
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&a->RecvLock.lock);
        PNET_BUFFER_LIST chain = PacketQueueTakeAll(&a->RecvQueues[i], &n);
        KeReleaseSpinLock(&a->RecvLock.lock, old);
        reclaim_chain(a, chain, n);
    }
}

void MPReturnNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST nbls, ULONG return_flags)
{
    auto* a = (MP_ADAPTER*)context;
    for (PNET_BUFFER_LIST n = nbls; n;) {
        PNET_BUFFER_LIST next = n->Next;
        n->Next = nullptr;
        MpReturnRecvContext(a, (MP_RECV_CONTEXT*)n->MiniportReserved[0], (return_flags & 1) ? TRUE : FALSE);
        // Dropped only after the context is recycled, so a pause waiting on the event wakes with
        // the contexts already back.
        recv_return_dec(a, 1);
        n = next;
    }
}

void MpReturnRecvContext(MP_ADAPTER* a, MP_RECV_CONTEXT* c, BOOLEAN)
{
    // Both pointers are read first because a one-off context is freed below, before the frame is.
    wbuf* frame = c->Wbuf;
    PNET_BUFFER nb = c->Nbl->FirstNetBuffer;
    // A context without a bound NET_BUFFER gives back only its frame; the pool and its counters
    // stay untouched.
    if (!nb) {
        if (frame)
            MpWbufFree(frame);
        return;
    }
    // The NET_BUFFER belongs to the receive buffer, so it is reset here for its next frame.
    nb->DataLength = 0;
    nb->DataOffset = 0;
    nb->CurrentMdlOffset = 0;
    c->Nbl->FirstNetBuffer = nullptr;
    if (c->Flags & MP_RECV_CTX_ONE_OFF) {
        MpFreeRecvContext(a, c);
        InterlockedDecrement(&a->Recv.BuffersInExistence);
    } else {
        MpClearRecvContext(c);
        InterlockedPushEntrySList(&a->Recv.FreeContextList, &c->FreeLink);
        InterlockedIncrement(&a->Recv.FreeContexts);
    }
    // Last, because freeing the frame gives up the buffer whose NET_BUFFER was reset above.
    if (frame)
        MpWbufFree(frame);
}
