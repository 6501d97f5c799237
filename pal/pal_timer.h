// The PAL's own timers, on a list driven by the worker's 50 ms clock, and
// the list primitives under them.
#pragma once

#include "pal/pal_types.h"

constexpr uint32_t PAL_TICK_MS = 50;

// Clock 0, empty list. 0, or 1 when already initialised. Any level.
uint8_t pal_timer_init(PAL_CONTEXT* context);
// Arms (or re-arms: a linked timer is first taken out) the timer for delay ms
// of the PAL clock. 0, or 1 when timer or callback is null. PASSIVE or
// DISPATCH, not from a timer callback.
uint8_t pal_timer_add(PAL_CONTEXT* context, uint32_t delay_ms, pal_timer_fn callback, void* argument,
                      PAL_TIMER* timer);
// Unlinks the timer when it is linked. PASSIVE or DISPATCH, not from a timer callback.
void pal_timer_cancel(PAL_CONTEXT* context, PAL_TIMER* timer);
// One worker cycle: the clock moves 50 ms and every expired timer's callback
// runs under the PAL lock, then the timer is unlinked. PASSIVE.
void pal_timer_tick(PAL_TIMER_LIST* list);
// Whether the timer is on the list.
inline bool pal_timer_linked(const PAL_TIMER* timer) { return timer->links.next != nullptr; }

// Circular list: each node the next of its previous and the previous of its
// next, back to the start. Insert and remove do nothing on a broken list; a
// removed entry gets null links.
bool pal_list_is_valid(PAL_LIST* node);
void pal_list_insert(PAL_LIST* head, PAL_LIST* entry);
void pal_list_remove(PAL_LIST* entry);
