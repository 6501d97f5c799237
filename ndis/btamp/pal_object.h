// The PAL host object: the PAL context, the message queue that feeds it and
// the worker thread that runs it, one message per 50 ms cycle.
#pragma once

#include "kdl/os/win_nwf/pal_host_services.h"
#include "ndis/btamp/pal_host.h"
#include "pal/pal_types.h"

// Where the adapter's PAL start (PalInitialize on its work item) stands;
// the header word of the object.
constexpr LONG PAL_START_IDLE = 0;     // not queued
constexpr LONG PAL_START_QUEUED = 1;   // the start work item is queued
constexpr LONG PAL_START_RUNNING = 2;
constexpr LONG PAL_START_DONE = 3;

// Group-0 offsets of the AMP settings the object copies.
constexpr uint32_t PAL_G0_SEL_CHANNEL = 48;   // "ampSelChannel", 32-bit
constexpr uint32_t PAL_G0_FILTER_NAME = 52;   // "ampFilterName", 40 bytes
constexpr uint32_t PAL_G0_THRU_TEST = 176;    // "ampThruTest", 8-bit
constexpr uint32_t PAL_G0_GUID = 181;         // "ampGUID", 8-bit

// Zero-filled, tracked, tag "KelM".
struct PAL_OBJECT {
    volatile LONG start_state;   // PAL_START_*
    PAL_CONTEXT context;
    struct _KEL_HW* hw;
};

constexpr ULONG PAL_OBJECT_TAG = KEL_POOL_TAG("KelM");
constexpr ULONG PAL_OPS_TAG = KEL_POOL_TAG("POsh");

// PalQueueMessage, which the PAL core calls, is in
// kdl/os/win_nwf/pal_host_services.h.
// One worker cycle: the PAL clock ticks, then at most one message is
// handled. PASSIVE.
void PalProcessMessage(PAL_CONTEXT* context);
