// The PAL core's start and stop, and what it does when the AMP port exists.
#pragma once

#include "pal/pal_types.h"

// Results of pal_start beyond the callees' own.
constexpr uint8_t PAL_START_TXQ_FAILED = 1;
constexpr uint8_t PAL_START_ALREADY = 3;

// Runs once, PASSIVE: timers, the 802.11-side operations and callbacks, the
// transmit queue (running), the AMP port's creation, then the transport. 0
// on success.
uint8_t pal_start(PAL_CONTEXT* context, PVOID start_argument);
// Releases what pal_start made of the core's own: the transmit queue
// (stopped, frames back to the pool, destroyed) and every timer. PASSIVE,
// once the worker has ended.
void pal_stop(PAL_CONTEXT* context);
// The AMP port exists: AMP information defaults, the local link (handle 0)
// and its AMP_ASSOC. PAL worker.
void pal_amp_ready(PAL_CONTEXT* context, const uint8_t* report);
// Defaults of the AMP information, capability mask and bandwidth from the
// 802.11 side.
void pal_amp_info_init(PAL_CONTEXT* context);
