// The PAL's transmit queue: frames built on any thread wait here and are
// handed to the AMP port (or, while the radio is off, back to its pool)
// from the queue's work item.
#pragma once

#include "pal/pal_types.h"

// Clears the record and creates the queue (48-byte messages, 70 deep,
// work-item delivery), stopped. 0 or the queue's failure. PASSIVE.
NTSTATUS pal_txq_init(PAL_CONTEXT* context, HW_BUS_INFO* os_handle, PAL_TXQ* txq);
// Queues a copy of the descriptor. 0, or the queue's failure, in which case
// the frame has gone back to the 802.11 side's pool. PASSIVE or DISPATCH.
NTSTATUS pal_txq_send(PAL_TXQ* txq, const PAL_TX_DESC* desc);
void pal_txq_start(PAL_TXQ* txq);
// Stops, then hands every pending frame back to the pool at once.
void pal_txq_stop(PAL_TXQ* txq);
// Delivers every pending frame at once in the current mode.
void pal_txq_flush(PAL_TXQ* txq);
// PASSIVE; nothing is delivered afterwards.
void pal_txq_destroy(PAL_TXQ* txq);
// The queue's handler: running, PAL_OPS slot 18 (to the air); stopped, slot
// 16 (back to the pool).
void pal_txq_deliver(void* txq, uint16_t type, uint16_t length, void* desc);
