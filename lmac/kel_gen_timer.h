// The generic hardware timer record the device layer hands out through
// gen_timer_alloc. The protocol layer holds it only as an opaque handle.
#pragma once

#include <cstdint>

#include "lmac/kel_dev_ops.h"

struct kel_gen_timer {
    kel_gen_timer_fn trigger;      // called when the timer fires
    kel_gen_timer_fn overflow;     // called on the threshold (overflow) condition
    kel_gen_timer_fn tsf_changed;  // called when the TSF jumped; may be null
    void* arg;                     // argument of the three callbacks
    int32_t index;                 // hardware timer 0..15
    int32_t tsf_id;                // 0 main TSF, 1 TSF2
    int32_t active;                // 1 while started
    uint32_t next;                 // first expiry, TSF us; 0xFFFFFFFF when stopped
    uint32_t period;               // us; 0xFFFFFFFF when stopped
};

/* TSF selectors of kel_gen_timer_alloc. */
constexpr uint32_t KEL_GEN_TIMER_TSF = 0;
constexpr uint32_t KEL_GEN_TIMER_TSF2 = 1;
constexpr uint32_t KEL_GEN_TIMER_TSF2_OR_TSF = 2;

/* The period programmed for a start with period 0. */
constexpr uint32_t KEL_GEN_TIMER_DEFAULT_PERIOD = 0x7FFFFFE;

/* Index of the lowest set bit of a non-zero mask through the De Bruijn table
   built at attach. */
uint32_t kel_gen_timer_lowest_bit(const uint8_t* table, uint32_t mask);
