// Send completion, cancel and flush: every NBL leaves through
// MpSendCompleteNbls.
#include <cstddef>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_services.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"
#include "ndis/p2p/port_roles.h"
#include "ndis/port_main.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

// Returns finished, cancelled and flushed sends to where they came from. MpTxDescDone settles the
// counters and scatter-gather lists of a descriptor while it still holds its NBL; MpCompleteSends
// later takes the whole completed queue, while MPCancelSend and MpFlushPendingSends take NBLs
// still waiting in PendingSendQueue. On the completion and flush paths, forwarding mode first
// splits off relayed frames with MpCompleteApQueuedNbls. What remains goes to MpSendCompleteNbls,
// which sorts it between the IAPP pool, a port callback and NDIS. Queues are emptied under their
// spin locks, and completions are made after the release.
constexpr NDIS_STATUS kRequestAborted = (NDIS_STATUS)0xC001000C;
constexpr NDIS_STATUS kReasonCancelled = 3;

// The transmit status of an IAPP packet for the companion.
struct IappTxStatus {
    ULONGLONG Identifier;
    ULONG Flags;
    UCHAR Reserved[28];
    UCHAR RetryCount;
    UCHAR Tail[7];
};
static_assert(sizeof(IappTxStatus) == 48, "the transmit status record is 48 bytes");
static_assert(offsetof(IappTxStatus, Flags) == 8 && offsetof(IappTxStatus, RetryCount) == 40);
constexpr ULONG kIappRetryLimitReached = 0x1;
constexpr ULONG kIappReason5 = 0x2;
constexpr ULONG kIappOtherReason = 0x4;
constexpr NDIS_STATUS kReason5 = 5;
constexpr ULONG kReportClassStatus = 1;
constexpr ULONG kRecordTxStatus = 6;

// Reports the packet's transmit status (report class 1, one record of type
// 6) and clears its identifier and retry count for its next use.
void report_iapp_status(MP_PORT* port, PNET_BUFFER_LIST nbl, NDIS_STATUS reason)
{
    // Zero-filling matters: Reserved and Tail go out with the record and are not set here.
    IappTxStatus st{};
    st.Identifier = (ULONGLONG)(ULONG_PTR)nbl->ProtocolReserved[STA_CCX_IAPP_ID_WORD];
    st.RetryCount = (UCHAR)(ULONG_PTR)nbl->ProtocolReserved[STA_CCX_IAPP_RETRY_WORD];
    // The flags combine. A cancelled packet (reason 3) whose retry count has reached the limit
    // reports 0x1 | 0x4 = 0x5.
    if (st.RetryCount >= HwGetRetryLimit(port->Adapter->Hw))
        st.Flags |= kIappRetryLimitReached;
    if (reason == kReason5)
        st.Flags |= kIappReason5;
    else if (reason != NDIS_STATUS_SUCCESS)
        st.Flags |= kIappOtherReason;
    const STA_CCX_REPORT_RECORD record = {kRecordTxStatus, sizeof st, &st};
    StaCcxIndicateReport(port, kReportClassStatus, 1, &record);
    nbl->ProtocolReserved[STA_CCX_IAPP_ID_WORD] = nullptr;
    nbl->ProtocolReserved[STA_CCX_IAPP_RETRY_WORD] = nullptr;
}

}  // namespace

// Completions made at DISPATCH say so to NDIS.
ULONG MpSendCompleteLevelFlag()
{
    return KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
}

// The reason only feeds the IAPP report; the status NDIS sees is the one already in each NBL, so
// callers set that first. All NBLs of one chain must belong to one adapter, since the NDIS part is
// completed in a single call on one adapter handle.
void MpSendCompleteNbls(PNET_BUFFER_LIST nbls, ULONG flags, NDIS_STATUS reason)
{
    PNET_BUFFER_LIST to_ndis = nullptr;
    PNET_BUFFER_LIST* link = &to_ndis;
    MP_ADAPTER* adapter = nullptr;
    // IAPP pool packets, per port index, recycled after NDIS has its own.
    PNET_BUFFER_LIST pooled[MP_MAX_PORTS] = {};
    PNET_BUFFER_LIST* pooled_link[MP_MAX_PORTS] = {};
    MP_PORT* pooled_port[MP_MAX_PORTS] = {};
    for (PNET_BUFFER_LIST n = nbls; n;) {
        // The successor is saved first because the NBL is unlinked here and may be gone once a
        // callback has taken it.
        PNET_BUFFER_LIST next = n->Next;
        n->Next = nullptr;
        auto* port = (MP_PORT*)n->Scratch;
        MP_ADAPTER* a = port ? port->Adapter : nullptr;
        if (a)
            adapter = a;
        if (port)
            InterlockedDecrement(&port->OutstandingSends);
        MP_PAL_CALLBACKS* pal = a ? MpPalCallbacks(a) : nullptr;
        if (port && port->PortType == MP_PORT_TYPE_STA && port->PortIndex < MP_MAX_PORTS &&
            StaCcxIsIappPacket(port, n) == NDIS_STATUS_SUCCESS) {
            report_iapp_status(port, n, reason);
            const ULONG i = port->PortIndex;
            *(pooled_link[i] ? pooled_link[i] : &pooled[i]) = n;
            // Keeps the tail so packets stay in order. The first packet of port 1 is stored in
            // pooled[1], the second through the first one's Next.
            pooled_link[i] = &n->Next;
            pooled_port[i] = port;
        } else if (port && port->PortType == MP_PORT_TYPE_AMP && pal && pal->SendCompleteCallback) {
            pal->SendCompleteCallback(n, flags);
        } else {
            *link = n;
            link = &n->Next;
        }
        n = next;
    }
    if (to_ndis && adapter)
        NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, to_ndis, flags);
    // Recycling waits until here so that each port's packets go back to its pool as one chain.
    for (ULONG i = 0; i < MP_MAX_PORTS; i++)
        if (pooled[i])
            StaCcxIappPoolRecycle(StaCcxIappPoolOf(pooled_port[i]), pooled[i]);
}

// Must run while the descriptor still holds its NBL: the port comes from the NBL's Scratch, and
// freeing the scatter-gather lists walks its NET_BUFFERs.
void MpTxDescDone(MP_ADAPTER* a, MP_TX_DESC* d, NDIS_STATUS status)
{
    PNET_BUFFER_LIST nbl = d->Nbl;
    nbl->Status = status;
    if (status == NDIS_STATUS_SUCCESS)
        a->Send.FramesSent++;
    else
        a->Send.TxErrors++;
    InterlockedDecrement(&a->Send.DescriptorsHandedOut);
    if (auto* port = (MP_PORT*)nbl->Scratch)
        if (port->Vap)
            wlan_vap_dec_tx_pending(port->Vap);
    InterlockedIncrement64(&a->CompletedSends);
    MpTxDescFreeSgLists(a, d);
}

// With at_dispatch set the caller must already be at DISPATCH_LEVEL, as the lock is then taken
// without raising the IRQL.
void MpCompleteSends(MP_ADAPTER* a, BOOLEAN at_dispatch)
{
    KIRQL old = PASSIVE_LEVEL;
    if (at_dispatch)
        KeAcquireSpinLockAtDpcLevel(&a->CompletedSendLock.lock);
    else
        old = KeAcquireSpinLockRaiseToDpc(&a->CompletedSendLock.lock);
    // The whole queue is detached in one hold of the lock and completed after the release, because
    // a completion can lead straight back into the driver's send path.
    PNET_BUFFER_LIST chain = MpQueueIsEmpty(&a->CompletedSendQueue) ? nullptr
                                                                     : PacketQueueTakeAll(&a->CompletedSendQueue, nullptr);
    if (at_dispatch)
        KeReleaseSpinLockFromDpcLevel(&a->CompletedSendLock.lock);
    else
        KeReleaseSpinLock(&a->CompletedSendLock.lock, old);
    if (!chain)
        return;
    if (MpApForwardingMode(a)) {
        chain = MpCompleteApQueuedNbls(a, chain, at_dispatch);
        if (!chain)
            return;
    }
    MpSendCompleteNbls(chain, at_dispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0, NDIS_STATUS_SUCCESS);
}

// Hands relayed frames to ApCompleteQueuedFrame and returns the others in their order, or null
// when all were relayed. For A, relay R, C the result is A, C. If R is last, the final store cuts
// the link A still has to it.
PNET_BUFFER_LIST MpCompleteApQueuedNbls(MP_ADAPTER* a, PNET_BUFFER_LIST nbls, BOOLEAN at_dispatch)
{
    PNET_BUFFER_LIST head = nullptr;
    PNET_BUFFER_LIST* link = &head;
    for (PNET_BUFFER_LIST n = nbls; n;) {
        PNET_BUFFER_LIST next = n->Next;
        if (n->Flags & MP_NBL_FLAG_RELAY) {
            n->Next = nullptr;
            ApCompleteQueuedFrame(a, n, at_dispatch);
        } else {
            *link = n;
            link = &n->Next;
        }
        n = next;
    }
    *link = nullptr;
    return head;
}

// Runs at DISPATCH_LEVEL, as the TRUE below requires. The completed queue is drained after the
// tasklet, so NBLs queued during it leave in the same pass.
void MpHandleTxComplete(MP_ADAPTER* a)
{
    HwTxTasklet(a->Hw);
    MpCompleteSends(a, TRUE);
    MpProcessPendingSends(a);
}

void MPCancelSend(NDIS_HANDLE context, PVOID cancel_id)
{
    auto* a = (MP_ADAPTER*)context;
    MP_QUEUE removed;
    MpQueueInit(&removed);
    MP_QUEUE kept;
    MpQueueInit(&kept);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&a->Send.SendLock.lock);
    // Pops the entire queue and sorts it into two, so the NBLs that stay keep their relative
    // order. The lock is held until the kept queue is back in place; otherwise a sender could see
    // the queue half empty.
    while (PNET_BUFFER_LIST n = PacketQueuePopHead(&a->PendingSendQueue)) {
        if (NET_BUFFER_LIST_INFO(n, NetBufferListCancelId) == cancel_id) {
            // QueuedSends counts NBLs waiting in this queue, so it changes under the same lock;
            // OutstandingSends is lowered later, in MpSendCompleteNbls.
            if (auto* port = (MP_PORT*)n->Scratch)
                port->QueuedSends--;
            PacketQueueAppend(&removed, n);
        } else {
            PacketQueueAppend(&kept, n);
        }
    }
    a->PendingSendQueue = kept;
    KeReleaseSpinLock(&a->Send.SendLock.lock, old);
    while (PNET_BUFFER_LIST n = PacketQueuePopHead(&removed)) {
        n->Status = kRequestAborted;
        MpSendCompleteNbls(n, MpSendCompleteLevelFlag(), kReasonCancelled);
    }
}

// Empties the pending queue, giving every NBL the adapter's current refusal status, which also
// serves as the reason for IAPP reports.
void MpFlushPendingSends(MP_ADAPTER* a)
{
    const NDIS_STATUS status = MpGetRefusalStatus(a);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&a->Send.SendLock.lock);
    PNET_BUFFER_LIST chain = PacketQueueTakeAll(&a->PendingSendQueue, nullptr);
    for (PNET_BUFFER_LIST n = chain; n; n = n->Next) {
        n->Status = status;
        // The whole queue was taken, so each port found in the chain has nothing left waiting and
        // its count can go straight to zero.
        if (auto* port = (MP_PORT*)n->Scratch)
            port->QueuedSends = 0;
    }
    KeReleaseSpinLock(&a->Send.SendLock.lock, old);
    if (chain && MpApForwardingMode(a))
        chain = MpCompleteApQueuedNbls(a, chain, FALSE);
    if (chain)
        MpSendCompleteNbls(chain, MpSendCompleteLevelFlag(), status);
}
