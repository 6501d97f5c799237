// The PAL core as the PAL fuzz targets drive it: one context per process on
// the process's machine (OS device record, adapter, timers, the transmit and
// link locks), with the 802.11 side the target gives, and each input begun
// on empty link slots and ended with nothing left behind.
#pragma once

#include <cstddef>

#include "pal/pal_types.h"

namespace kel_fuzz {

struct PalSide {
    PAL_OPS* ops;            // the 802.11 side's slots, kept for the process
    bool registered;         // filled by Amp11PalRegisterOps (the recording side where kel_fake_pal_ops is linked)
    bool transmit_queue;     // the transmit queue made and running
};

// The process's PAL context (local address 02:4B:45:00:00:01), made on the
// first call with that side.
PAL_CONTEXT* pal_context(const PalSide& side);

// Begins an input: every link slot cleared; the flush handle, the traffic
// flag and a pending reset cleared. The pool blocks outstanding, for
// pal_end_input.
size_t pal_begin_input(PAL_CONTEXT* c);

// The worker's cycles, one per queued message, until the queue is empty:
// what an input queues (the EAPOL-Key messages from the air, the links'
// reports) is handled as the PAL's worker handles it. A message still there
// after a bounded number of cycles is left for pal_end_input's leak check.
void pal_run_worker(PAL_CONTEXT* c);

// Ends an input: the queued messages handled, the flush timer cancelled, queued frames handed to the
// 802.11 side, every link freed (its logical links reported), the recording
// side's records and the host's hooks dropped, and (a finding otherwise) no
// pool block left of those the input made.
void pal_end_input(PAL_CONTEXT* c, size_t before);

}  // namespace kel_fuzz
