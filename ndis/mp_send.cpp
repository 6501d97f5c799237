// The send path: NBLs from NDIS and the access point's relay are queued per
// adapter, bound to send descriptors and handed to the port's vap in order.
#include <cstring>

#include "kdl/os/win_nwf/kdl.h"
#include "lmac/kel_dev.h"
#include "ndis/extsta/sta_ccx.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "platform/shared_field.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/frame/ieee80211_txrx.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

constexpr ULONG kNormalPagePriority = 16;
constexpr ULONG kStallStepUs = 25;
constexpr ULONGLONG kPostEapolGuardMs = 1000;
constexpr uint32_t kVapParamTxCoalescing = 48;     // 0 off, 1 on after transmit errors, 2 on
constexpr uint32_t kCoalesceAfterTxErrors = 1;
constexpr uint32_t kCoalesceOn = 2;
constexpr uint64_t kCoalesceErrorThreshold = 5;

// An internal reset holds sends for its end, but only its own flag is
// excused: its end sends nothing while the adapter is paused, halting or in
// low power, and nothing else would complete a send held then.
bool refusing(LONG flags)
{
    const LONG others = flags & MP_ADAPTER_SEND_REFUSE_MASK & ~MP_ADAPTER_RESET_IN_PROGRESS;
    return others || ((flags & MP_ADAPTER_RESET_IN_PROGRESS) && !(flags & MP_ADAPTER_INTERNAL_RESET));
}

LONG adapter_flags(MP_ADAPTER* a) { return ReadAcquire(&a->Flags); }

MP_TX_DESC* desc_of_link(PLIST_ENTRY e) { return e ? CONTAINING_RECORD(e, MP_TX_DESC, Links) : nullptr; }

void handoff_enter(MP_ADAPTER* a) { InterlockedIncrement(&a->SendHandoffCount); }

void handoff_leave(MP_ADAPTER* a)
{
    if (InterlockedDecrement(&a->SendHandoffCount) == 0)
        NdisSetEvent(&a->SendHandoffEvent);
}

// Binds under the send lock onto `bound`, which the caller appends to the
// ready queue in one hold of its lock before it releases the send lock:
// the order of the sends is the order they were bound in.
void bind(MP_ADAPTER* a, MP_PORT* port, MP_TX_DESC* d, PNET_BUFFER_LIST nbl, PLIST_ENTRY bound)
{
    d->Nbl = nbl;
    d->StateFlags |= MP_TX_STACK_NBL;
    d->SendContext = (PDOT11_EXTSTA_SEND_CONTEXT)NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation);
    d->KindFlags |= MP_TX_KIND_BOUND;
    InsertTailList(bound, &d->Links);
    InterlockedIncrement(&a->Send.DescriptorsHandedOut);
    wlan_vap_inc_tx_pending(port->Vap);
}

bool vap_has_room(MP_ADAPTER* a, MP_PORT* port)
{
    return port->Vap && (ULONG)wlan_vap_get_tx_pending(port->Vap) < a->Send.PerVapPendingLimit;
}

// Fails a bound frame: its NBL completes as not sent through the release.
void fail_frame(wbuf* buf)
{
    buf->status |= 0x1;
    MpWbufRelease(buf);
}

// Transmit errors that point at the DMA rather than the air (FIFO underrun,
// transmit timer expiry, other errors) switch copying into one buffer on.
void check_tx_coalescing(MP_ADAPTER* a, ieee80211_vap* vap)
{
    if (wlan_vap_param_get(vap, kVapParamTxCoalescing) != kCoalesceAfterTxErrors)
        return;
    const kel_dev_stats* st = HwGetStats(a->Hw);
    if (!st)
        return;
    const uint64_t errors = (uint64_t)st->ast_tx_fifoerr + st->ast_tx_timer_exp + st->ast_tx_other_err;
    if (errors >= kCoalesceErrorThreshold)
        wlan_vap_param_set(vap, kVapParamTxCoalescing, kCoalesceOn);
}

// A refused packet of a station's IAPP pool never reaches NDIS: it goes
// back to its pool through the completion router. The rest of the chain.
PNET_BUFFER_LIST complete_refused_iapp(MP_ADAPTER* a, PNET_BUFFER_LIST chain, ULONG port_number, NDIS_STATUS status)
{
    MP_PORT* port = PortFindByNumber(a, port_number);
    if (!port || port->PortType != MP_PORT_TYPE_STA)
        return chain;
    PNET_BUFFER_LIST rest = nullptr, pooled = nullptr;
    PNET_BUFFER_LIST* rest_link = &rest;
    PNET_BUFFER_LIST* pooled_link = &pooled;
    for (PNET_BUFFER_LIST n = chain; n;) {
        PNET_BUFFER_LIST next = n->Next;
        n->Next = nullptr;
        if (StaCcxIsIappPacket(port, n) == NDIS_STATUS_SUCCESS) {
            n->Scratch = port;
            InterlockedIncrement(&port->OutstandingSends);
            *pooled_link = n;
            pooled_link = &n->Next;
        } else {
            *rest_link = n;
            rest_link = &n->Next;
        }
        n = next;
    }
    if (pooled)
        MpSendCompleteNbls(pooled, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, status);
    return rest;
}

void complete_refused(MP_ADAPTER* a, PNET_BUFFER_LIST chain, ULONG port_number, BOOLEAN from_ndis, NDIS_STATUS status)
{
    for (PNET_BUFFER_LIST n = chain; n; n = n->Next)
        n->Status = status;
    MP_PAL_CALLBACKS* pal = MpPalCallbacks(a);
    // Refusals are completed at DISPATCH: the flag says so.
    if (from_ndis && port_number == MP_AMP_PORT_NUMBER && pal->SendCompleteCallback)
        pal->SendCompleteCallback(chain, 0);
    else if (from_ndis) {
        chain = complete_refused_iapp(a, chain, port_number, status);
        if (chain)
            NdisMSendNetBufferListsComplete(a->MiniportAdapterHandle, chain, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    } else
        MpCompleteApQueuedNbls(a, chain, TRUE);
}

}  // namespace

/* ---- packet queues ------------------------------------------------------------------------------------ */

void PacketQueueAppend(MP_QUEUE* q, PNET_BUFFER_LIST nbl)
{
    nbl->Next = nullptr;
    KEL_SHARED_ACCESS(q->Tail);
    if (q->Tail)
        ((PNET_BUFFER_LIST)q->Tail)->Next = nbl;
    else
        q->Head = nbl;
    KEL_SHARED_ACCESS(q->Tail);
    q->Tail = nbl;
    q->Count++;
}

PNET_BUFFER_LIST PacketQueuePopHead(MP_QUEUE* q)
{
    auto* nbl = (PNET_BUFFER_LIST)q->Head;
    if (!nbl)
        return nullptr;
    q->Head = nbl->Next;
    if (!q->Head)
        q->Tail = nullptr;
    q->Count--;
    nbl->Next = nullptr;
    return nbl;
}

PNET_BUFFER_LIST PacketQueueTakeAll(MP_QUEUE* q, ULONG* count)
{
    KEL_SHARED_ACCESS(q->Head);
    auto* head = (PNET_BUFFER_LIST)q->Head;
    if (count)
        *count = q->Count;
    KEL_SHARED_ACCESS(q->Head);
    q->Head = q->Tail = nullptr;
    q->Count = 0;
    return head;
}

KIRQL MpRaiseToDispatch(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

MP_PAL_CALLBACKS* MpPalCallbacks(MP_ADAPTER* a) { return (MP_PAL_CALLBACKS*)a->PalCallbacks; }

BOOLEAN MpScanAllowsTraffic(MP_ADAPTER* a)
{
    MP_PORT* port = a->PortList[0];
    return port && port->Vap && wlan_scan_on_home_channel(port->Vap) ? TRUE : FALSE;
}

/* ---- entries ------------------------------------------------------------------------------------------ */

void MPSendNetBufferLists(NDIS_HANDLE context, PNET_BUFFER_LIST nbls, ULONG port_number, ULONG send_flags)
{
    if (nbls)
        nbls->Flags &= ~MP_NBL_FLAGS_MINIPORT;
    MpSendNetBufferListsCoreEx((MP_ADAPTER*)context, nbls, port_number, send_flags, TRUE);
}

void MpSendNetBufferListsCore(MP_ADAPTER* a, PNET_BUFFER_LIST nbls, ULONG port_number, ULONG flags)
{
    MpSendNetBufferListsCoreEx(a, nbls, port_number, flags, FALSE);
}

void MpSendNetBufferListsCoreEx(MP_ADAPTER* a, PNET_BUFFER_LIST chain, ULONG port_number, ULONG, BOOLEAN from_ndis)
{
    KIRQL old = PASSIVE_LEVEL;
    const bool raised = KeGetCurrentIrql() != DISPATCH_LEVEL;
    if (raised)
        old = MpRaiseToDispatch();
    MP_SEND_ENGINE& s = a->Send;
    if (s.TosTestSwitch)
        MpIpTosTestHook(chain);

    KeAcquireSpinLockAtDpcLevel(&s.SendLock.lock);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    MP_PORT* port = nullptr;
    if (refusing(adapter_flags(a)))
        status = MpGetRefusalStatus(a);
    if (status == NDIS_STATUS_SUCCESS) {
        port = PortFindByNumber(a, port_number);
        if (!port)
            status = (NDIS_STATUS)0xC023002D;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        KeReleaseSpinLockFromDpcLevel(&s.SendLock.lock);
        complete_refused(a, chain, port_number, from_ndis, status);
        goto out;
    }
    LIST_ENTRY bound;
    InitializeListHead(&bound);
    for (PNET_BUFFER_LIST nbl = chain; nbl;) {
        PNET_BUFFER_LIST next = nbl->Next;
        nbl->Next = nullptr;
        s.SendsAccepted++;
        nbl->Scratch = port;
        InterlockedIncrement(&port->OutstandingSends);
        if (port->SoftApRole && port->PortType == MP_PORT_TYPE_AP && VistaApIsActive(port))
            VistaApSend(port, nbl);
        if (port->VirtualStation && P2pVstaIsActive(port))
            P2pVstaSend(port, nbl);
        MP_TX_DESC* d = nullptr;
        if (port->QueuedSends == 0 && MpScanAllowsTraffic(a) && PortCanSend(port) && vap_has_room(a, port))
            d = MpTxDescAlloc(a);
        if (d) {
            bind(a, port, d, nbl, &bound);
        } else {
            port->QueuedSends++;
            PacketQueueAppend(&a->PendingSendQueue, nbl);
        }
        nbl = next;
    }
    MpQueuePushTailList(&s.ReadyQueue, &bound);
    if (adapter_flags(a) & MP_ADAPTER_INTERNAL_RESET) {
        KeReleaseSpinLockFromDpcLevel(&s.SendLock.lock);
        goto out;
    }
    handoff_enter(a);
    KeReleaseSpinLockFromDpcLevel(&s.SendLock.lock);
    MpRunReadyQueue(a);
    handoff_leave(a);
out:
    if (raised)
        KeLowerIrql(old);
}

void MpProcessPendingSends(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&s.SendLock.lock);
    if ((adapter_flags(a) & MP_ADAPTER_SEND_REFUSE_MASK) || !a->PortList[0] || !PortCanSend(a->PortList[0])) {
        KeReleaseSpinLock(&s.SendLock.lock, old);
        return;
    }
    MpRunMappingQueue(a);
    MP_QUEUE local;
    MpQueueInit(&local);
    LIST_ENTRY bound;
    InitializeListHead(&bound);
    while (!MpQueueIsEmpty(&a->PendingSendQueue) && MpScanAllowsTraffic(a)) {
        PNET_BUFFER_LIST nbl = PacketQueuePopHead(&a->PendingSendQueue);
        auto* port = (MP_PORT*)nbl->Scratch;
        if (!vap_has_room(a, port)) {
            PacketQueueAppend(&local, nbl);
            continue;
        }
        MP_TX_DESC* d = MpTxDescAlloc(a);
        if (!d) {
            PacketQueueAppend(&local, nbl);
            break;
        }
        bind(a, port, d, nbl, &bound);
        port->QueuedSends--;
    }
    MpQueuePushTailList(&s.ReadyQueue, &bound);
    // What stays keeps its order: the skipped ones, then the rest.
    while (PNET_BUFFER_LIST nbl = PacketQueuePopHead(&a->PendingSendQueue))
        PacketQueueAppend(&local, nbl);
    a->PendingSendQueue = local;
    handoff_enter(a);
    KeReleaseSpinLock(&s.SendLock.lock, old);
    MpRunReadyQueue(a);
    handoff_leave(a);
}

void MpProcessPendingSendsAtDispatch(MP_ADAPTER* a)
{
    KIRQL old = MpRaiseToDispatch();
    MpProcessPendingSends(a);
    KeLowerIrql(old);
}

void MpRunReadyQueue(MP_ADAPTER* a)
{
    MP_SEND_ENGINE& s = a->Send;
    for (;;) {
        if (InterlockedCompareExchange(&s.ReadyRunner, 1, 0) != 0)
            return;
        bool pended = false;
        while (MP_TX_DESC* d = desc_of_link(MpQueuePopHead(&s.ReadyQueue))) {
            if (MpSendPacket(a, d) == NDIS_STATUS_PENDING) {
                MpQueuePushHead(&s.ReadyQueue, &d->Links);
                pended = true;
                break;
            }
        }
        InterlockedExchange(&s.ReadyRunner, 0);
        // A descriptor bound on another processor while this runner held
        // the queue found it busy and left the hand-off to it.
        if (pended || MpLockedQueueIsEmpty(&s.ReadyQueue))
            return;
    }
}

NDIS_STATUS MpGetNetBufferData(PNET_BUFFER nb, PUCHAR* data)
{
    auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(nb->CurrentMdl, kNormalPagePriority);
    if (!va)
        return NDIS_STATUS_RESOURCES;
    *data = va + nb->CurrentMdlOffset;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSendPacket(MP_ADAPTER* a, MP_TX_DESC* d)
{
    MP_SEND_ENGINE& s = a->Send;
    wbuf* buf = &d->Wbuf;
    auto* port = (MP_PORT*)d->Nbl->Scratch;
    PNET_BUFFER nb = d->Nbl->FirstNetBuffer;
    if (!nb || nb->Next) {
        fail_frame(buf);
        return NDIS_STATUS_SUCCESS;
    }
    PUCHAR data = nullptr;
    if (MpGetNetBufferData(nb, &data) != NDIS_STATUS_SUCCESS) {
        fail_frame(buf);
        return NDIS_STATUS_RESOURCES;
    }
    NET_BUFFER_MINIPORT_RESERVED(nb)[0] = nullptr;
    buf->data = data;
    buf->buf_start = data - nb->DataOffset;
    buf->pktlen = (uint16_t)nb->DataLength;

    // Header and LLC must lie in the mapped part of the current MDL.
    const ULONG in_mdl = nb->CurrentMdl->ByteCount > nb->CurrentMdlOffset
                             ? nb->CurrentMdl->ByteCount - nb->CurrentMdlOffset : 0;
    const ULONG visible = in_mdl < nb->DataLength ? in_mdl : nb->DataLength;

    // Without a send context nothing is exempt from encryption but EAPOL,
    // which a new association's handshake sends before its pairwise key:
    // any other frame is sealed, or not sent while there is no key for it.
    uint32_t exemption = 0;
    if (d->SendContext) {
        const USHORT t = d->SendContext->usExemptionActionType;
        exemption = t == 1 ? 1 : t == 2 ? 2 : 0;
    } else if (IsKeyExchangeFrame(data, visible)) {
        exemption = 2;
    }
    wbuf_set_exemption_type(buf, exemption);
    check_tx_coalescing(a, port->Vap);
    if (s.DhcpFixup && visible >= 24)
        MpDhcpDestinationFixup(nb, data);
    if (visible >= 24 + 8 && IsEapolFrame(data + 24)) {
        wbuf_set_flag_0x40(buf);
        if (s.RadioEapolDelay && s.EapolKeyDelayMs && visible >= 24 + 14 && IsEapolKeyMicSecure(data + 24)) {
            for (ULONG left = s.EapolKeyDelayMs * 1000; left;) {
                const ULONG step = left < kStallStepUs ? left : kStallStepUs;
                KeStallExecutionProcessor(step);
                left -= step;
            }
        }
        if (s.PostEapolGuard == 1 && s.EapolSeen == 0) {
            s.EapolSeen = 1;
            s.EapolTimeMs = os_get_timestamp_ms();
        }
    } else if (s.PostEapolGuard == 1 && s.EapolSeen == 1) {
        if (os_get_timestamp_ms() - s.EapolTimeMs < kPostEapolGuardMs) {
            fail_frame(buf);
            return NDIS_STATUS_SUCCESS;
        }
        s.EapolSeen = 0;
    }
    MpSetTidFromIpPrecedence(d, data, visible);
    // While the CCX voice watch sees the voice link failing, voice frames
    // are not sent into it.
    if (port->PortType == MP_PORT_TYPE_STA) {
        const UCHAR wmm = (UCHAR)(MpWbufGetWmmInfo(buf) & 7);
        if (!StaCcxVoiceTransmitAllowed(port, wmm > buf->tid ? wmm : buf->tid)) {
            fail_frame(buf);
            return NDIS_STATUS_SUCCESS;
        }
    }
    return wlan_vap_send(port->Vap, buf);
}

void MpFlushReadyQueue(MP_ADAPTER* a)
{
    while (MP_TX_DESC* d = desc_of_link(MpQueuePopHead(&a->Send.ReadyQueue)))
        fail_frame(&d->Wbuf);
}

void MpFlushMappingQueue(MP_ADAPTER* a)
{
    while (MP_TX_DESC* d = desc_of_link(MpQueuePopHead(&a->Send.MappingQueue))) {
        __atomic_store_n(&d->MappingDone, 0u, __ATOMIC_RELEASE);
        ieee80211_tx_status ts{};
        ts.ts_flags = 1;
        ieee80211_tx_complete_wbuf(&d->Wbuf, &ts);
    }
}
