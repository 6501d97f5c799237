// NDIS timer objects and I/O work items on the simulated processor. A timer
// expires when the virtual clock passes its due time; its routine then runs
// as a DPC at DISPATCH level. Work items run at PASSIVE level on work-item
// threads.
#include <cstdio>

#include "platform/internal.h"

using namespace plat::detail;

namespace plat::detail {

static NdisTimer* find_timer(NDIS_HANDLE h, const char* who)
{
    auto it = S().timers.find((NdisTimer*)h);
    if (it == S().timers.end()) {
        verifier_report_string(std::string(who) + ": not a timer object (freed or never allocated)");
        return nullptr;
    }
    return it->second.get();
}

void run_timer_dpc(std::unique_lock<std::mutex>& lk, NdisTimer* timer)
{
    timer->dpc_pending--;
    if (timer->freed) {
        // Freed while its expiry waited: the verifier has reported it; the
        // record is released here.
        if (timer->dpc_pending == 0) {
            untrack_object(timer);
            S().timers.erase(timer);
        }
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "timer#%llu routine", (unsigned long long)timer->id);
    add_trace(buf);
    PNDIS_TIMER_FUNCTION fn = timer->function;
    PVOID ctx = timer->context;
    lk.unlock();
    fn(nullptr, ctx, nullptr, nullptr);
    lk.lock();
}

void run_work_item(std::unique_lock<std::mutex>& lk, IoWorkItem* item)
{
    item->queued = false;
    item->running = true;
    char buf[64];
    std::snprintf(buf, sizeof buf, "work item#%llu routine", (unsigned long long)item->id);
    add_trace(buf);
    NDIS_IO_WORKITEM_FUNCTION fn = item->routine;
    PVOID ctx = item->context;
    lk.unlock();
    fn(ctx, (NDIS_HANDLE)item);
    lk.lock();
    item->running = false;
    if (item->freed) {
        untrack_object(item);
        S().work_items.erase(item);
    }
}

}  // namespace plat::detail

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE handle, PNDIS_TIMER_CHARACTERISTICS c, PNDIS_HANDLE timer_object)
{
    std::unique_lock<std::mutex> lk(S().mu);
    if (!handle || !c || !timer_object || !c->TimerFunction) {
        verifier_report_string("NdisAllocateTimerObject: missing handle, characteristics or routine");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (c->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS ||
        c->Header.Revision != NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
        c->Header.Size != NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (inject_failure(c->AllocationTag))
        return NDIS_STATUS_RESOURCES;
    auto t = std::make_unique<NdisTimer>();
    t->id = S().next_timer_id++;
    t->tag = c->AllocationTag;
    t->function = c->TimerFunction;
    t->context = c->FunctionContext;
    NdisTimer* raw = t.get();
    track_object(raw, sizeof(NdisTimer), c->AllocationTag);
    S().timers.emplace(raw, std::move(t));
    *timer_object = (NDIS_HANDLE)raw;
    return NDIS_STATUS_SUCCESS;
}

static BOOLEAN set_timer(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms, PVOID function_context,
                         bool coalescable, ULONG tolerance)
{
    std::unique_lock<std::mutex> lk(S().mu);
    State& s = S();
    PKTHREAD me = self();
    if (me->irql > DISPATCH_LEVEL)
        verifier_report_string("NdisSetTimerObject: called above DISPATCH level");
    NdisTimer* t = find_timer(timer_object, "NdisSetTimerObject");
    if (!t)
        return FALSE;
    BOOLEAN was_queued = t->queued;
    if (t->queued)
        s.events.erase(t->key);
    int64_t rel;
    if (due_time.QuadPart < 0) {
        rel = -due_time.QuadPart;
    } else {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        rel = due_time.QuadPart > now.QuadPart ? due_time.QuadPart - now.QuadPart : 0;
    }
    if (function_context)
        t->context = function_context;
    t->period_ms = period_ms;
    t->coalescable = coalescable;
    t->tolerance_ms = tolerance;
    t->due = s.clock + rel;
    t->key = EventKey(t->due, s.event_seq++);
    t->set_count++;
    s.events.emplace(t->key, Event{Event::TimerExpiry, t, nullptr});
    t->queued = true;
    char buf[96];
    std::snprintf(buf, sizeof buf, "timer#%llu set +%lld", (unsigned long long)t->id, (long long)rel);
    add_trace(buf);
    return was_queued;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms, PVOID function_context)
{
    return set_timer(timer_object, due_time, period_ms, function_context, false, 0);
}

BOOLEAN NdisSetCoalescableTimerObject(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms,
                                      PVOID function_context, ULONG tolerable_delay_ms)
{
    return set_timer(timer_object, due_time, period_ms, function_context, true, tolerable_delay_ms);
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timer_object)
{
    std::unique_lock<std::mutex> lk(S().mu);
    NdisTimer* t = find_timer(timer_object, "NdisCancelTimerObject");
    if (!t)
        return FALSE;
    if (!t->queued)
        return FALSE;
    S().events.erase(t->key);
    t->queued = false;
    t->period_ms = 0;
    return TRUE;
}

void NdisFreeTimerObject(NDIS_HANDLE timer_object)
{
    std::unique_lock<std::mutex> lk(S().mu);
    NdisTimer* t = find_timer(timer_object, "NdisFreeTimerObject");
    if (!t)
        return;
    if (t->queued) {
        verifier_report_string("NdisFreeTimerObject: the timer is still queued");
        S().events.erase(t->key);
        t->queued = false;
    }
    if (t->dpc_pending > 0) {
        verifier_report_string("NdisFreeTimerObject: the timer's expiry is still waiting to run");
        t->freed = true;
        return;
    }
    untrack_object(t);
    S().timers.erase(t);
}

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE handle)
{
    std::unique_lock<std::mutex> lk(S().mu);
    if (!handle) {
        verifier_report_string("NdisAllocateIoWorkItem: null NDIS handle");
        return nullptr;
    }
    if (inject_failure(KEL_POOL_TAG("NdWi")))
        return nullptr;
    auto w = std::make_unique<IoWorkItem>();
    w->id = S().next_work_item_id++;
    w->owner = handle;
    IoWorkItem* raw = w.get();
    track_object(raw, sizeof(IoWorkItem), KEL_POOL_TAG("NdWi"));
    S().work_items.emplace(raw, std::move(w));
    return (NDIS_HANDLE)raw;
}

static IoWorkItem* find_item(NDIS_HANDLE h, const char* who)
{
    auto it = S().work_items.find((IoWorkItem*)h);
    if (it == S().work_items.end() || it->second->freed) {
        verifier_report_string(std::string(who) + ": not a work item (freed or never allocated)");
        return nullptr;
    }
    return it->second.get();
}

void NdisQueueIoWorkItem(NDIS_HANDLE work_item, NDIS_IO_WORKITEM_FUNCTION routine, PVOID context)
{
    std::unique_lock<std::mutex> lk(S().mu);
    if (self()->irql > DISPATCH_LEVEL)
        verifier_report_string("NdisQueueIoWorkItem: called above DISPATCH level");
    IoWorkItem* w = find_item(work_item, "NdisQueueIoWorkItem");
    if (!w)
        return;
    if (w->queued) {
        verifier_report_string("NdisQueueIoWorkItem: the work item is already queued");
        return;
    }
    w->routine = routine;
    w->context = context;
    w->queued = true;
    S().work_queue.push_back(w);
    dispatch_work_locked();
}

void NdisFreeIoWorkItem(NDIS_HANDLE work_item)
{
    std::unique_lock<std::mutex> lk(S().mu);
    IoWorkItem* w = find_item(work_item, "NdisFreeIoWorkItem");
    if (!w)
        return;
    if (w->queued) {
        verifier_report_string("NdisFreeIoWorkItem: the work item is still queued");
        for (auto it = S().work_queue.begin(); it != S().work_queue.end(); ++it)
            if (*it == w) {
                S().work_queue.erase(it);
                break;
            }
        w->queued = false;
    }
    if (w->running) {
        // Freeing from inside its own routine is allowed; release after it returns.
        w->freed = true;
        return;
    }
    untrack_object(w);
    S().work_items.erase(w);
}

namespace plat {

TimerInfo timer_info(NDIS_HANDLE timer_object)
{
    std::unique_lock<std::mutex> lk(S().mu);
    TimerInfo info{};
    auto it = S().timers.find((NdisTimer*)timer_object);
    if (it == S().timers.end())
        return info;
    NdisTimer* t = it->second.get();
    info.valid = true;
    info.queued = t->queued;
    info.coalescable = t->coalescable;
    info.tolerance_ms = t->tolerance_ms;
    info.due_100ns = t->due;
    info.set_count = t->set_count;
    return info;
}

size_t live_timer_objects()
{
    std::unique_lock<std::mutex> lk(S().mu);
    return S().timers.size();
}

size_t live_work_items()
{
    std::unique_lock<std::mutex> lk(S().mu);
    return S().work_items.size();
}

}  // namespace plat
