// PAL timers: a list under the PAL lock, walked once per worker cycle.
#include "pal/pal_timer.h"

#include "kdl/os/win_nwf/kdl_print.h"

// Keeps timers on a circular list whose head is a sentinel, and measures their delays on a clock
// that moves only when pal_timer_tick runs. Initialisation must come first, since it links the
// head to itself. Adding, cancelling and ticking then share the list under one spin lock. This
// check walks the whole ring and tests both neighbours of every node, so each insert or remove
// costs time proportional to the list's length.
bool pal_list_is_valid(PAL_LIST* node)
{
    if (!node || !node->next)
        return false;
    PAL_LIST* n = node;
    do {
        if (!n->next || !n->prev || n->next->prev != n || n->prev->next != n)
            return false;
        n = n->next;
    } while (n != node);
    return true;
}

void pal_list_insert(PAL_LIST* head, PAL_LIST* entry)
{
    if (!pal_list_is_valid(head))
        return;
    // The entry takes its links from the head before the head changes; the newest entry therefore
    // comes first in a walk.
    entry->next = head->next;
    entry->prev = head;
    head->next->prev = entry;
    head->next = entry;
}

void pal_list_remove(PAL_LIST* entry)
{
    if (!pal_list_is_valid(entry))
        return;
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    // Null links are what pal_timer_linked tests, so a removed timer reads as idle and can be
    // armed again.
    entry->next = nullptr;
    entry->prev = nullptr;
}

uint8_t pal_timer_init(PAL_CONTEXT* context)
{
    PAL_TIMER_LIST* l = &context->timers;
    if (l->initialised) {
        kdl_os_print("PAL timer has already inited\n");
        return 1;
    }
    kdl_os_spin_lock_init(&l->lock);
    l->clock = 0;
    l->head.next = &l->head;
    l->head.prev = &l->head;
    l->initialised = 1;
    return 0;
}

uint8_t pal_timer_add(PAL_CONTEXT* context, uint32_t delay_ms, pal_timer_fn callback, void* argument,
                      PAL_TIMER* timer)
{
    if (!timer || !callback)
        return 1;
    PAL_TIMER_LIST* l = &context->timers;
    kdl_os_spin_lock(&l->lock);
    // Never linked twice: a re-arm restarts the delay.
    if (pal_timer_linked(timer))
        pal_list_remove(&timer->links);
    timer->argument = argument;
    timer->callback = callback;
    timer->delay = delay_ms;
    // Delays count from the last tick and end on a tick: 120 ms armed at clock 1000 expires when
    // the clock reads 1150.
    timer->start = l->clock;
    pal_list_insert(&l->head, &timer->links);
    os_spin_unlock(&l->lock);
    return 0;
}

void pal_timer_cancel(PAL_CONTEXT* context, PAL_TIMER* timer)
{
    if (!timer)
        return;
    PAL_TIMER_LIST* l = &context->timers;
    kdl_os_spin_lock(&l->lock);
    if (pal_timer_linked(timer))
        pal_list_remove(&timer->links);
    os_spin_unlock(&l->lock);
}

void pal_timer_tick(PAL_TIMER_LIST* l)
{
    if (!l->initialised || !l->head.next)
        return;
    kdl_os_spin_lock(&l->lock);
    l->clock += PAL_TICK_MS;
    const uint64_t now = l->clock;
    PAL_LIST* e = l->head.next;
    while (e != &l->head) {
        // Saved first, because removing the entry nulls its next pointer.
        PAL_LIST* next = e->next;
        // The cast needs links to be the first member of PAL_TIMER.
        auto* t = (PAL_TIMER*)e;
        // A clock below the start has wrapped.
        const uint64_t elapsed = now >= t->start ? now - t->start : (UINT64_MAX - t->start) + now;
        if (elapsed >= t->delay) {
            if (!t->callback)
                break;
            t->callback(t->argument);
            pal_list_remove(e);
        }
        e = next;
    }
    os_spin_unlock(&l->lock);
}
