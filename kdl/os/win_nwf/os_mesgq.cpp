// Message queues and their two delivery paths.
#include "kdl/os/win_nwf/os_mesgq.h"

#include <cstring>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "platform/shared_field.h"

namespace {

// Slots hold their next pointer: keep every slot pointer-aligned.
constexpr uint64_t kSlotAlign = alignof(os_mesg);
constexpr ULONG kDestroyPollUs = 1000;

uint64_t slot_stride(uint32_t mesg_len)
{
    return (sizeof(os_mesg) + (uint64_t)mesg_len + kSlotAlign - 1) & ~(kSlotAlign - 1);
}

kdl_mem_handle* mem_handle_of(void* osdev) { return ((HW_BUS_INFO*)osdev)->MemoryHandle; }

void append(os_mesg*** tail, os_mesg* m)
{
    m->next = nullptr;
    KEL_SHARED_ACCESS(*tail);
    os_mesg** last = *tail;
    KEL_SHARED_ACCESS(*last);
    *last = m;
    KEL_SHARED_ACCESS(*tail);
    *tail = &m->next;
}

os_mesg* pop(os_mesg** head, os_mesg*** tail)
{
    KEL_SHARED_ACCESS(*head);
    os_mesg* m = *head;
    if (m) {
        KEL_SHARED_ACCESS(*head);
        *head = m->next;
        if (!*head)
            *tail = head;
    }
    return m;
}

// A delivery loop starts: counted, so that a destroy can wait for it. False
// once the queue is being destroyed.
bool delivery_enter(os_mesgq* q)
{
    kdl_os_spin_lock(&q->lock);
    if (q->destroying) {
        os_spin_unlock(&q->lock);
        return false;
    }
    q->delivering++;
    q->delivery_thread = KeGetCurrentThread();
    os_spin_unlock(&q->lock);
    return true;
}

// Last touch of the queue by a loop.
void delivery_exit(os_mesgq* q)
{
    kdl_os_spin_lock(&q->lock);
    if (--q->delivering == 0)
        q->delivery_thread = nullptr;
    os_spin_unlock(&q->lock);
}

// Takes a run of the work item that still waits on the adapter's work list
// off it; true when it did. Such a run has not been handed to NDIS.
bool take_off_work_list(MP_WORKITEM* w)
{
    MP_ADAPTER* a = w ? w->Adapter : nullptr;
    if (!a)
        return false;
    bool taken = false;
    kdl_os_spin_lock(&a->WorkListLock);
    if (!IsListEmpty(&w->Links)) {
        RemoveEntryList(&w->Links);
        InitializeListHead(&w->Links);
        taken = true;
    }
    os_spin_unlock(&a->WorkListLock);
    return taken;
}

// Context of a run whose queue was destroyed before the run reached it: the
// run frees its work item and touches nothing else.
char g_orphaned_run;
PVOID const kOrphanedRun = &g_orphaned_run;

MP_ADAPTER* work_adapter(os_mesgq* q)
{
    MP_WORKITEM* w = q->mode != OS_MESGQ_DELIVERY_TIMER ? q->work.work_item : nullptr;
    return w ? w->Adapter : nullptr;
}

// Under the work-list lock: a run is on its way to the queue. The queuer sets
// the pending flag and the run clears it only once counted in delivering; a
// run a stopped worker dropped has lost its routine and never comes.
bool run_to_come(os_mesgq* q) { return InterlockedCompareExchange(&q->work.pending, 0, 0) != 0 && q->work.work_item->Routine; }

// True while a loop runs or a run is on its way. *cannot_wait when the caller
// itself is what the delivery waits for: its own handler, or a run blocked on
// the adapter's second mutex that the caller holds.
bool delivery_busy(os_mesgq* q, bool* cannot_wait)
{
    kdl_os_spin_lock(&q->lock);
    const bool running = q->delivering != 0;
    bool blocked_by_caller = running && q->delivery_thread == KeGetCurrentThread();
    os_spin_unlock(&q->lock);

    bool scheduled = false;
    if (MP_ADAPTER* a = work_adapter(q)) {
        kdl_os_spin_lock(&a->WorkListLock);
        scheduled = run_to_come(q);
        os_spin_unlock(&a->WorkListLock);
        if (scheduled && a->SecondMutex.OwnerThread == KeGetCurrentThread())
            blocked_by_caller = true;
    }
    *cannot_wait = blocked_by_caller;
    return running || scheduled;
}

// A run handed to NDIS that has not yet looked at its context is told the
// queue is gone: it frees the work item itself. True when it was.
bool hand_over_run(os_mesgq* q)
{
    MP_ADAPTER* a = work_adapter(q);
    if (!a)
        return false;
    MP_WORKITEM* w = q->work.work_item;
    kdl_os_spin_lock(&a->WorkListLock);
    const bool unclaimed = run_to_come(q) && IsListEmpty(&w->Links) && w->Context == q;
    if (unclaimed)
        w->Context = kOrphanedRun;
    os_spin_unlock(&a->WorkListLock);
    return unclaimed;
}

void delivery_loop(os_mesgq* q)
{
    kdl_os_spin_lock(&q->lock);
    while (!q->destroying) {
        os_mesg* m = pop(&q->pending_head, &q->pending_tail);
        if (!m)
            break;
        os_spin_unlock(&q->lock);

        q->dlv_lock(q->lock_arg);
        q->handler(q->handler_ctx, m->type, m->length, m->length ? os_mesg_data(m) : nullptr);
        q->dlv_unlock(q->lock_arg);

        kdl_os_spin_lock(&q->lock);
        if (!q->mesg_buf)  // destroyed by its own handler: the slot is gone
            break;
        // Dropped only now: a message sent by the handler found the count
        // non-zero, scheduled nothing, and is picked up by this loop.
        q->num_queued--;
        append(&q->free_tail, m);
    }
    os_spin_unlock(&q->lock);
}

}  // namespace

NTSTATUS OS_MESGQ_INIT(void* osdev, os_mesgq* queue, uint32_t mesg_len, uint32_t count, os_mesg_handler_t handler,
                       void* handler_ctx, uint32_t mode, uint8_t sync)
{
    if (sync & OS_MESGQ_FLAG_SYNC)
        return STATUS_INVALID_PARAMETER;
    queue->flags &= (uint8_t)~OS_MESGQ_FLAG_SYNC;

    const uint64_t stride = slot_stride(mesg_len);
    const uint64_t total = stride * (uint64_t)count;  // both factors < 2^33: no wrap
    if (total > UINT32_MAX)
        return STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* buf = (uint8_t*)OS_MALLOC(mem_handle_of(osdev), (uint32_t)total, nullptr);
    if (!buf)
        return STATUS_INSUFFICIENT_RESOURCES;

    kdl_os_spin_lock_init(&queue->lock);
    if (mode == OS_MESGQ_DELIVERY_TIMER) {
        kdl_os_spin_lock_init(&queue->dlv_spin);
        queue->dlv_lock = kdl_os_spin_lock_cb;
        queue->dlv_unlock = kdl_os_spin_unlock_cb;
        queue->schedule = ieee80211_p2p_mesgq_defer_cb;
        queue->lock_arg = &queue->dlv_spin;
    } else {
        KeInitializeGuardedMutex(&queue->dlv_mutex);
        queue->dlv_lock = ieee80211_p2p_client_power_mesgq_cb;
        queue->dlv_unlock = os_mutex_release;
        queue->schedule = schedule_state_machine_low_priority;
        queue->lock_arg = &queue->dlv_mutex;
    }

    queue->osdev = osdev;
    queue->mesg_buf = buf;
    queue->pending_head = nullptr;
    queue->pending_tail = &queue->pending_head;
    queue->free_head = nullptr;
    queue->free_tail = &queue->free_head;
    for (uint32_t i = 0; i < count; i++)
        append(&queue->free_tail, (os_mesg*)(buf + stride * i));

    queue->mode = mode;
    queue->mesg_len = mesg_len;
    queue->handler_ctx = handler_ctx;
    queue->handler = handler;
    queue->num_queued = 0;
    queue->current_thread = nullptr;
    queue->delivering = 0;
    queue->delivery_thread = nullptr;
    queue->destroying = 0;

    NTSTATUS status;
    if (mode == OS_MESGQ_DELIVERY_TIMER) {
        queue->timer = nullptr;
        status = MpTimerCreateCtx(osdev, &queue->timer, os_mesgq_deferred_handler, queue) == NDIS_STATUS_SUCCESS
                     ? STATUS_SUCCESS
                     : STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = os_init_workitem(osdev, &queue->work, os_mesgq_handler_low_priority, queue);
    }
    if (status != STATUS_SUCCESS) {
        OS_FREE(mem_handle_of(osdev), buf);
        queue->mesg_buf = nullptr;
        queue->free_head = nullptr;
        queue->free_tail = &queue->free_head;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OS_MESGQ_SEND(os_mesgq* queue, uint16_t type, uint16_t length, const void* data)
{
    // A longer message would be copied past its slot into the next one.
    if (length > queue->mesg_len) {
        kel_assert_noop("len <= queue->mesg_len");
        return STATUS_INVALID_PARAMETER;
    }
    kdl_os_spin_lock(&queue->lock);
    // A queue being destroyed takes nothing more: its schedule (the timer, the
    // work item) is going away under the destroy.
    if (queue->destroying) {
        os_spin_unlock(&queue->lock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    os_mesg* m = pop(&queue->free_head, &queue->free_tail);
    if (!m) {
        DbgPrint("No more message queue buffers !!! \n");
        os_spin_unlock(&queue->lock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m->type = type;
    m->length = length;
    if (length)
        std::memcpy(os_mesg_data(m), data, length);
    append(&queue->pending_tail, m);
    if (++queue->num_queued == 1)
        queue->schedule(queue);
    os_spin_unlock(&queue->lock);
    return STATUS_SUCCESS;
}

NTSTATUS os_mesgq_send_sync(os_mesgq*, uint16_t, uint16_t, const void*)
{
    kel_assert_noop(" mesg queue sync send is not supported by windows");
    return STATUS_NOT_SUPPORTED;
}

void os_mesgq_drain(os_mesgq* queue, os_mesg_handler_t callback)
{
    kdl_os_spin_lock(&queue->lock);
    if (queue->mode == OS_MESGQ_DELIVERY_TIMER)
        MpTimerCancel(&queue->timer);
    while (os_mesg* m = pop(&queue->pending_head, &queue->pending_tail)) {
        queue->num_queued--;
        if (callback)
            callback(queue->handler_ctx, m->type, m->length, m->length ? os_mesg_data(m) : nullptr);
        append(&queue->free_tail, m);
    }
    os_spin_unlock(&queue->lock);
}

void OS_MESGQ_DESTROY(os_mesgq* queue)
{
    // From here no loop starts and a running one stops after its handler. The
    // count is read under the lock too: senders and a running loop change it.
    // A second destroy (the owner stopped the queue before freeing it) finds
    // nothing left to do.
    const KIRQL irql = KeGetCurrentIrql();
    kdl_os_spin_lock(&queue->lock);
    if (!queue->mesg_buf) {
        os_spin_unlock(&queue->lock);
        return;
    }
    queue->destroying = 1;
    const LONG queued = queue->num_queued;
    os_spin_unlock(&queue->lock);
    if (queued)
        DbgPrint("%s: Freeing WorkItem num_queued=%d\n", "OS_MESGQ_DESTROY", (int)queued);

    // The slots and the work item go below: nothing may still be on its way
    // to them.
    if (queue->mode != OS_MESGQ_DELIVERY_TIMER && take_off_work_list(queue->work.work_item))
        InterlockedExchange(&queue->work.pending, 0);
    bool handed_over = false;
    for (bool cannot_wait = false; delivery_busy(queue, &cannot_wait);) {
        if (!cannot_wait && irql == PASSIVE_LEVEL) {
            NdisMSleep(kDestroyPollUs);
            continue;
        }
        handed_over = hand_over_run(queue);
        if (!handed_over)
            kel_report_misuse("OS_MESGQ_DESTROY: delivery still running (the queue's own handler?), cannot wait here");
        break;
    }

    if (queue->mode == OS_MESGQ_DELIVERY_TIMER) {
        MpTimerCancel(&queue->timer);
        MpTimerFree(&queue->timer);
    } else if (handed_over) {
        queue->work.work_item = nullptr;  // the late run frees it
    } else {
        os_free_work_item(&queue->work.work_item);
    }

    kdl_os_spin_lock(&queue->lock);
    uint8_t* buf = queue->mesg_buf;
    queue->num_queued = 0;
    queue->pending_head = nullptr;
    queue->pending_tail = &queue->pending_head;
    queue->free_head = nullptr;
    queue->free_tail = &queue->free_head;
    queue->mesg_buf = nullptr;
    os_spin_unlock(&queue->lock);
    OS_FREE(mem_handle_of(queue->osdev), buf);
}

LONG ieee80211_p2p_mesgq_defer_cb(os_mesgq* queue) { return MpTimerSet(&queue->timer, 0); }

void os_mesgq_deferred_handler(PVOID, PVOID queue, PVOID, PVOID) { os_mesgq_drain_messages((os_mesgq*)queue); }

void os_mesgq_drain_messages(os_mesgq* queue)
{
    if (!delivery_enter(queue))
        return;
    delivery_loop(queue);
    delivery_exit(queue);
}

LONG schedule_state_machine_low_priority(os_mesgq* queue)
{
    NTSTATUS rc = os_mesgq_drain_deferred(&queue->work, queue);
    if (rc != STATUS_SUCCESS)
        DbgPrint("%s: Scheduling WorkItem rc=%d queued=%d num_queued=%d\n", "schedule_state_machine_low_priority",
                 (int)rc, (int)queue->work.pending, (int)queue->num_queued);
    return rc;
}

NTSTATUS os_mesgq_drain_deferred(os_workitem* record, os_mesgq* queue)
{
    if (InterlockedCompareExchange(&record->pending, 1, 0) != 0)
        return OS_MESGQ_STATUS_ALREADY_SCHEDULED;
    // Once the worker has stopped the item would never run: say so, and leave
    // the flag clear so that the queue is not marked busy for ever.
    if (MpQueueWorkitem(record->work_item, record->routine, queue, 1, 0) == MP_WORKITEM_REFUSED) {
        InterlockedExchange(&record->pending, 0);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void os_mesgq_handler_low_priority(PVOID context, MP_WORKITEM* work_item)
{
    // The queue may be gone: the work item says so before anything of the
    // queue is touched. Claiming the context tells a destroy from here on
    // that this run is past that point and must be waited for.
    if (MP_ADAPTER* a = work_item ? work_item->Adapter : nullptr) {
        kdl_os_spin_lock(&a->WorkListLock);
        const bool orphaned = work_item->Context == kOrphanedRun;
        work_item->Context = nullptr;
        os_spin_unlock(&a->WorkListLock);
        if (orphaned) {
            MpFreeWorkitem(work_item);
            return;
        }
    }
    auto* queue = (os_mesgq*)context;
    // Counted before the flag is cleared, so that a destroy never sees an idle
    // queue while this run is under way; a run that comes during a destroy
    // only clears the flag the destroy waits on.
    kdl_os_spin_lock(&queue->lock);
    if (queue->destroying) {
        InterlockedExchange(&queue->work.pending, 0);
        os_spin_unlock(&queue->lock);
        return;
    }
    queue->delivering++;
    queue->delivery_thread = KeGetCurrentThread();
    os_spin_unlock(&queue->lock);

    if (os_atomic_test_and_clear(&queue->work) != STATUS_SUCCESS)
        DbgPrint("%s: rc=%d\n", "os_mesgq_handler_low_priority", (int)STATUS_INVALID_PARAMETER);
    delivery_loop(queue);
    delivery_exit(queue);
}
