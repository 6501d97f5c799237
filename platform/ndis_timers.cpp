// NDIS timer objects and I/O work items on the simulated processors. A timer
// expires when the virtual clock passes its due time; its DPC then runs its
// routine at DISPATCH level. Like the kernel's timer DPC, it is queued once:
// two expiries before it runs run the routine once. Work items run at
// PASSIVE level on the work-item workers.
#include <cstdio>

#include "platform/internal.h"

using namespace plat::detail;

namespace plat::detail {

namespace {

// Checks a handle before a caller uses it as a timer. A timer freed from inside its own routine
// keeps its magic until release_timer runs, so the freed flag is tested as well. A null result has
// already been reported, and callers just return.
NdisTimer* as_timer(NDIS_HANDLE h, const char* who)
{
    auto* t = (NdisTimer*)h;
    if (!t || t->magic != kTimerMagic || t->freed) {
        verifier_report("%s: not a timer object (freed or never allocated)", who);
        return nullptr;
    }
    return t;
}

void release_timer(NdisTimer* t)
{
    // The caller must be sure that no routine of this timer is still running. A null prev marks
    // the head of the live list, so in that case the list head moves instead of a neighbour's
    // link.
    State& s = S();
    if (t->prev)
        t->prev->next = t->next;
    else
        s.timers = t->next;
    if (t->next)
        t->next->prev = t->prev;
    s.timer_count--;
    // Heap entries pushed by set_timer carry the raw timer pointer, so they have to be dealt with
    // before the delete.
    heap_forget(t);
    untrack_object(t);
    t->magic = kDeadMagic;
    delete t;
}

void run_timer_dpc(Dpc* dpc)
{
    // NdisAllocateTimerObject set owner to the timer that contains this Dpc.
    auto* timer = (NdisTimer*)dpc->owner;
    PLAT_TRACE("timer#%llu routine", (unsigned long long)timer->id);
    // Counted before the call, so that NdisFreeTimerObject called from the routine sees a running
    // timer and defers the release.
    timer->running++;
    timer->function(nullptr, timer->context, nullptr, nullptr);
    timer->running--;
    // The last run to end releases a timer freed meanwhile. With two runs active, the first return
    // leaves running at 1 and keeps the timer; the second brings it to 0 and releases it.
    if (timer->freed && timer->running == 0)
        release_timer(timer);
}

}  // namespace

// Takes a work item off the live list and releases it.
static void release_work_item(IoWorkItem* item)
{
    State& s = S();
    if (item->prev)
        item->prev->next = item->next;
    else
        s.work_items = item->next;
    if (item->next)
        item->next->prev = item->prev;
    s.work_item_count--;
    untrack_object(item);
    item->magic = kDeadMagic;
    delete item;
}

void run_work_item(IoWorkItem* item)
{
    // Cleared before the routine runs, so that the routine may queue the same item again.
    item->queued = false;
    item->running++;
    // Pairs with the release in NdisQueueIoWorkItem: what the queuer wrote is ordered before the
    // routine.
    KEL_TSAN_ACQUIRE(item);
    PLAT_TRACE("work item#%llu routine", (unsigned long long)item->id);
    item->routine(item->context, (NDIS_HANDLE)item);
    // A run of the item queued again by its routine may have begun on
    // another worker, and may free the item: the item stays until the last
    // run ends.
    if (--item->running == 0 && item->freed)
        release_work_item(item);
}

}  // namespace plat::detail

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE handle, PNDIS_TIMER_CHARACTERISTICS c, PNDIS_HANDLE timer_object)
{
    if (!handle || !c || !timer_object || !c->TimerFunction) {
        verifier_report_string("NdisAllocateTimerObject: missing handle, characteristics or routine");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // A header of another type, revision or size is refused with a status alone, without a
    // verifier report.
    if (c->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS ||
        c->Header.Revision != NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
        c->Header.Size != NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1)
        return NDIS_STATUS_INVALID_PARAMETER;
    // Tested before anything is allocated or linked, so a simulated failure has nothing to undo.
    if (inject_failure(c->AllocationTag))
        return NDIS_STATUS_RESOURCES;
    State& s = S();
    auto* t = new NdisTimer();
    t->id = s.next_timer_id++;
    t->tag = c->AllocationTag;
    t->function = c->TimerFunction;
    t->context = c->FunctionContext;
    // Ties the embedded Dpc to its timer; run_timer_dpc finds the way back through owner.
    t->dpc.run = run_timer_dpc;
    t->dpc.owner = t;
    t->next = s.timers;
    if (s.timers)
        s.timers->prev = t;
    s.timers = t;
    s.timer_count++;
    // Makes the timer count as an outstanding allocation under the caller's tag until
    // release_timer untracks it.
    track_object(t, sizeof(NdisTimer), c->AllocationTag);
    *timer_object = (NDIS_HANDLE)t;
    return NDIS_STATUS_SUCCESS;
}

// Queues the timer, or queues it anew if it is already waiting, and returns whether it was
// waiting. A negative due time is relative and any other is absolute system time, both in 100 ns
// units: -10,000 means 1 ms from now.
static BOOLEAN set_timer(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms, PVOID function_context,
                         bool coalescable, ULONG tolerance)
{
    State& s = S();
    PKTHREAD me = self();
    if (me->irql > DISPATCH_LEVEL)
        verifier_report_string("NdisSetTimerObject: called above DISPATCH level");
    NdisTimer* t = as_timer(timer_object, "NdisSetTimerObject");
    if (!t)
        return FALSE;
    // A seq of 0 means not queued. It must be read before the new number is stored below.
    BOOLEAN was_queued = t->seq != 0;
    int64_t rel;
    if (due_time.QuadPart < 0) {
        rel = -due_time.QuadPart;
    } else {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // An absolute time already past becomes 0, due at once. With now at 4,000, a due time of
        // 5,000 gives 1,000 and one of 3,000 gives 0.
        rel = due_time.QuadPart > now.QuadPart ? due_time.QuadPart - now.QuadPart : 0;
    }
    // A null context keeps the one from allocation or from an earlier set.
    if (function_context)
        t->context = function_context;
    t->period_ms = period_ms;
    t->coalescable = coalescable;
    t->tolerance_ms = tolerance;
    t->due = s.clock + rel;
    t->seq = s.event_seq++;  // an earlier queueing's entry is now stale
    t->set_count++;
    KEL_TSAN_RELEASE(&t->dpc);  // what the setter did is seen by the routine
    // The entry carries the same seq as the timer, which is how a current entry can be told from a
    // stale one.
    heap_push(t->due, t->seq, t, EventKind::TimerExpiry);
    PLAT_TRACE("timer#%llu set +%lld", (unsigned long long)t->id, (long long)rel);
    return was_queued;
}

// Also resets the coalescable flag and the tolerance that an earlier coalescable set may have
// left.
BOOLEAN NdisSetTimerObject(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms, PVOID function_context)
{
    return set_timer(timer_object, due_time, period_ms, function_context, false, 0);
}

BOOLEAN NdisSetCoalescableTimerObject(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms,
                                      PVOID function_context, ULONG tolerable_delay_ms)
{
    return set_timer(timer_object, due_time, period_ms, function_context, true, tolerable_delay_ms);
}

// Returns TRUE only if the timer was queued. The heap entry stays where it is and goes stale,
// because seq no longer matches it. The Dpc is not touched, so an expiry already waiting to run is
// not withdrawn here.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timer_object)
{
    NdisTimer* t = as_timer(timer_object, "NdisCancelTimerObject");
    if (!t || t->seq == 0)
        return FALSE;
    t->seq = 0;
    t->period_ms = 0;
    return TRUE;
}

void NdisFreeTimerObject(NDIS_HANDLE timer_object)
{
    NdisTimer* t = as_timer(timer_object, "NdisFreeTimerObject");
    if (!t)
        return;
    if (t->seq != 0) {
        verifier_report_string("NdisFreeTimerObject: the timer is still queued");
        t->seq = 0;
    }
    if (t->dpc.queued) {
        verifier_report_string("NdisFreeTimerObject: the timer's expiry is still waiting to run");
        // The Dpc is part of the timer, so it must leave its queue before the timer is deleted.
        dequeue_dpc(&t->dpc);
    }
    // run_timer_dpc still reads the timer after its routine returns, so the memory has to outlive
    // this call.
    if (t->running > 0) {
        t->freed = true;  // released when its routine returns
        return;
    }
    release_timer(t);
}

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE handle)
{
    if (!handle) {
        verifier_report_string("NdisAllocateIoWorkItem: null NDIS handle");
        return nullptr;
    }
    // Uses the same fixed tag as the tracking below, so tests can fail work items alone by naming
    // it.
    if (inject_failure(KEL_POOL_TAG("NdWi")))
        return nullptr;
    State& s = S();
    auto* w = new IoWorkItem();
    w->id = s.next_work_item_id++;
    w->owner = handle;
    w->next = s.work_items;
    if (s.work_items)
        s.work_items->prev = w;
    s.work_items = w;
    s.work_item_count++;
    track_object(w, sizeof(IoWorkItem), KEL_POOL_TAG("NdWi"));
    return (NDIS_HANDLE)w;
}

// The work-item counterpart of as_timer: null, a wrong magic or a pending free is reported and
// yields null.
static IoWorkItem* as_item(NDIS_HANDLE h, const char* who)
{
    auto* w = (IoWorkItem*)h;
    if (!w || w->magic != kWorkItemMagic || w->freed) {
        verifier_report("%s: not a work item (freed or never allocated)", who);
        return nullptr;
    }
    return w;
}

void NdisQueueIoWorkItem(NDIS_HANDLE work_item, NDIS_IO_WORKITEM_FUNCTION routine, PVOID context)
{
    State& s = S();
    if (self()->irql > DISPATCH_LEVEL)
        verifier_report_string("NdisQueueIoWorkItem: called above DISPATCH level");
    IoWorkItem* w = as_item(work_item, "NdisQueueIoWorkItem");
    if (!w)
        return;
    // An item has room for one routine, one context and one queue link, so it can wait only once.
    // It may be queued again as soon as its run has begun.
    if (w->queued) {
        verifier_report_string("NdisQueueIoWorkItem: the work item is already queued");
        return;
    }
    // Overwriting these during an earlier run does not disturb it, since run_work_item read both
    // when it made the call.
    w->routine = routine;
    w->context = context;
    KEL_TSAN_RELEASE(w);
    w->queued = true;
    // Items wait first in, first out, linked through queue_next, which is separate from the next
    // and prev of the live list. A null work_tail means the queue is empty.
    w->queue_next = nullptr;
    if (s.work_tail)
        s.work_tail->queue_next = w;
    else
        s.work_head = w;
    s.work_tail = w;
    dispatch_work();
}

void NdisFreeIoWorkItem(NDIS_HANDLE work_item)
{
    State& s = S();
    IoWorkItem* w = as_item(work_item, "NdisFreeIoWorkItem");
    if (!w)
        return;
    if (w->queued) {
        verifier_report_string("NdisFreeIoWorkItem: the work item is still queued");
        IoWorkItem* prev = nullptr;
        // The queue is singly linked, so the walk remembers the predecessor. Removing C from A, B,
        // C makes B the tail; removing a lone A leaves head and tail null.
        for (IoWorkItem* c = s.work_head; c; prev = c, c = c->queue_next)
            if (c == w) {
                if (prev)
                    prev->queue_next = c->queue_next;
                else
                    s.work_head = c->queue_next;
                if (s.work_tail == c)
                    s.work_tail = prev;
                break;
            }
        w->queued = false;
    }
    if (w->running) {
        // Freeing from inside its own routine is allowed; release after it returns.
        w->freed = true;
        return;
    }
    w->freed = true;
    release_work_item(w);
}

namespace plat {

// Looks for the handle in the live list by address and reads the timer only once found, so a null
// or stale handle gives a zeroed result with valid false.
TimerInfo timer_info(NDIS_HANDLE timer_object)
{
    TimerInfo info{};
    auto* t = (NdisTimer*)timer_object;
    bool live = false;
    for (NdisTimer* c = S().timers; c; c = c->next)
        if (c == t && !c->freed)
            live = true;
    if (!live)
        return info;
    info.valid = true;
    info.queued = t->seq != 0;
    info.coalescable = t->coalescable;
    info.tolerance_ms = t->tolerance_ms;
    info.due_100ns = t->due;
    info.set_count = t->set_count;
    info.expiries = t->expiries;
    return info;
}

// Includes a timer freed inside its own routine until that routine returns.
size_t live_timer_objects() { return S().timer_count; }

size_t live_work_items() { return S().work_item_count; }

// At the world's end every timer object still allocated is reported and
// released.
void timers_check_world()
{
    State& s = S();
    // release_timer unlinks the head, so each pass moves s.timers on and the loop ends with an
    // empty list.
    while (NdisTimer* t = s.timers) {
        // A timer whose free was deferred was given back by its owner, so it is released without a
        // report.
        if (!t->freed)
            verifier_report("timer object #%llu (tag %s) was never freed", (unsigned long long)t->id,
                            detail::tag_text(t->tag).c_str());
        t->running = 0;
        release_timer(t);
    }
}

}  // namespace plat
