// Finishing a descriptor whose frame the protocol layer is done with (the
// release operation of descriptor buffers).
#include "ndis/mp_adapter.h"
#include "ndis/mp_data_path.h"
#include "ndis/mp_engines.h"

namespace {
// Settles a finished descriptor and sends its NBL one of two ways: successes wait in
// CompletedSendQueue for MpCompleteSends, failures are completed at once.
constexpr NDIS_STATUS kReasonFailed = 2;
}  // namespace

void MpCompleteTxDesc(MP_ADAPTER* a, MP_TX_DESC* d)
{
    NDIS_STATUS status = d->Wbuf.status ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
    // With AlwaysSuccess set, a failed frame is also counted and queued as a success.
    if (a->Send.AlwaysSuccess)
        status = NDIS_STATUS_SUCCESS;
    KIRQL old = MpRaiseToDispatch();
    // Comes before the detach, since it needs the descriptor's NBL.
    MpTxDescDone(a, d, status);
    KeLowerIrql(old);
    if (status == NDIS_STATUS_SUCCESS) {
        KIRQL l = KeAcquireSpinLockRaiseToDpc(&a->CompletedSendLock.lock);
        PacketQueueAppend(&a->CompletedSendQueue, MpTxDescDetachNbl(d));
        KeReleaseSpinLock(&a->CompletedSendLock.lock, l);
    } else {
        PNET_BUFFER_LIST nbl = MpTxDescDetachNbl(d);
        if (MpApForwardingMode(a))
            nbl = MpCompleteApQueuedNbls(a, nbl, FALSE);
        if (nbl)
            MpSendCompleteNbls(nbl, MpSendCompleteLevelFlag(), kReasonFailed);
    }
    d->KindFlags = 0;
    d->StateFlags = 0;
    d->ListsReceived = 0;
}

