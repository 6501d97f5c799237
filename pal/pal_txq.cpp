// The PAL transmit queue over an OS message queue.
#include "pal/pal_txq.h"

#include <cstring>

namespace {

// Carries transmit descriptors through an OS message queue and chooses their destination only at
// delivery, from the mode at that moment. Sending copies the descriptor in; pal_txq_deliver then
// passes it to the air or, through this helper, back to the pool. The work item, stop and flush
// share that handler, so they treat a frame alike.
void release_frame(PAL_CONTEXT* context, PAL_TX_DESC* desc)
{
    if (context->ops && context->ops->release_tx_frame)
        context->ops->release_tx_frame(context, desc);
}

}  // namespace

NTSTATUS pal_txq_init(PAL_CONTEXT* context, HW_BUS_INFO* os_handle, PAL_TXQ* txq)
{
    std::memset(txq, 0, sizeof *txq);
    txq->owner = context;
    // Set before the queue exists, so the handler finds a valid mode from its first call.
    InterlockedExchange(&txq->mode, PAL_TXQ_STOPPED);
    NTSTATUS status = OS_MESGQ_INIT(os_handle, &txq->queue, PAL_TXQ_MESG_LEN, PAL_TXQ_DEPTH, pal_txq_deliver, txq,
                                    1, 0);
    if (status != STATUS_SUCCESS)
        return status;
    txq->created = 1;
    return STATUS_SUCCESS;
}

NTSTATUS pal_txq_send(PAL_TXQ* txq, const PAL_TX_DESC* desc)
{
    PAL_TX_DESC copy;
    std::memcpy(&copy, desc, sizeof copy);
    NTSTATUS status = OS_MESGQ_SEND(&txq->queue, PAL_TXQ_MESG_TYPE, PAL_TXQ_MESG_LEN, &copy);
    // A refused frame would otherwise never return to the pool.
    if (status != STATUS_SUCCESS)
        release_frame(txq->owner, &copy);
    return status;
}

void pal_txq_deliver(void* record, uint16_t, uint16_t length, void* data)
{
    auto* txq = (PAL_TXQ*)record;
    if (length < sizeof(PAL_TX_DESC) || !data)
        return;
    auto* desc = (PAL_TX_DESC*)data;
    PAL_CONTEXT* context = txq->owner;
    // Exchanging 0 for 0 never changes the mode; it is an interlocked read.
    if (InterlockedCompareExchange(&txq->mode, 0, 0) == (LONG)PAL_TXQ_RUNNING) {
        if (context->ops && context->ops->send_nbl)
            context->ops->send_nbl(context, desc);
    } else {
        release_frame(context, desc);
    }
}

void pal_txq_start(PAL_TXQ* txq) { InterlockedExchange(&txq->mode, PAL_TXQ_RUNNING); }

void pal_txq_stop(PAL_TXQ* txq)
{
    // The mode must change before the drain, or the pending frames would go to the air instead of
    // the pool.
    InterlockedExchange(&txq->mode, PAL_TXQ_STOPPED);
    os_mesgq_drain(&txq->queue, pal_txq_deliver);
}

void pal_txq_flush(PAL_TXQ* txq) { os_mesgq_drain(&txq->queue, pal_txq_deliver); }

void pal_txq_destroy(PAL_TXQ* txq)
{
    // The flag is set only after a successful create, so destroying after a failed init, or twice,
    // does nothing.
    if (!txq->created)
        return;
    OS_MESGQ_DESTROY(&txq->queue);
    txq->created = 0;
}
