// The device layer's work item (at most one pending run, under the adapter's
// second mutex) and the OS work-item record of message queues.
#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/mp_workitem.h"

namespace {

// The device record is dereferenced without a test, so it must not be null.
NDIS_HANDLE ndis_handle_of(void* osdev) { return ((HW_BUS_INFO*)osdev)->MiniportAdapterHandle; }

}  // namespace

int kel_workitem_create(void* osdev, kel_workitem* item, kel_workitem_fn inner_routine, void* inner_context)
{
    item->os_item = MpAllocateWorkitem(ndis_handle_of(osdev));
    if (!item->os_item)
        return 1;
    item->inner_routine = inner_routine;
    item->inner_ctx = inner_context;
    InterlockedExchange(&item->pending, 0);
    return 0;
}

int kel_workitem_init(void* osdev, kel_workitem* item, kel_workitem_fn routine, void* context)
{
    // The item is its own inner context: kel_workitem_callback calls kel_workitem_run_user with
    // it, which then calls the user routine with the user context.
    if (kel_workitem_create(osdev, item, kel_workitem_run_user, item) != 0)
        return 1;
    item->user_routine = routine;
    item->user_ctx = context;
    item->magic = KEL_WORKITEM_MAGIC;
    return 0;
}

void kel_workitem_queue(kel_workitem* item)
{
    // Moving 0 to 1 is one step, so of several concurrent callers exactly one goes on to queue.
    if (InterlockedCompareExchange(&item->pending, 1, 0) != 0)
        return;  // pending or running: dropped
    // A refused item never reaches kel_workitem_callback, which normally clears the flag; left at
    // 1, it would make every later queue call return early.
    if (MpQueueWorkitem(item->os_item, kel_workitem_callback, item, 1, 0) == MP_WORKITEM_REFUSED)
        InterlockedExchange(&item->pending, 0);
}

void kel_workitem_schedule(kel_workitem* item) { kel_workitem_queue(item); }

void kel_workitem_callback(PVOID context, MP_WORKITEM*)
{
    auto* item = (kel_workitem*)context;
    item->inner_routine(item->inner_ctx, item);
    // Cleared only after the routine returns, so a queue call made from inside the routine is
    // dropped too. The item is still written here, so the routine must not free its memory.
    InterlockedExchange(&item->pending, 0);
}

void kel_workitem_run_user(void* context, kel_workitem*)
{
    auto* item = (kel_workitem*)context;
    item->user_routine(item->user_ctx, item);
}

void kel_workitem_release(kel_workitem* item)
{
    MpFreeWorkitem(item->os_item);
    item->os_item = nullptr;
    InterlockedExchange(&item->pending, 0);
}

void kel_workitem_free(kel_workitem* item)
{
    // The OS item goes first, because kel_workitem_run_user calls the user routine without a null
    // test.
    kel_workitem_release(item);
    item->user_routine = nullptr;
    item->user_ctx = nullptr;
    item->magic = KEL_WORKITEM_MAGIC_FREED;
}

NTSTATUS os_init_workitem(void* osdev, os_workitem* record, MP_WORKITEM_ROUTINE routine, void* argument)
{
    record->work_item = MpAllocateWorkitem(ndis_handle_of(osdev));
    if (!record->work_item)
        return STATUS_INSUFFICIENT_RESOURCES;
    record->routine = routine;
    record->argument = argument;
    InterlockedExchange(&record->pending, 0);
    kdl_os_spin_lock_init(&record->lock);
    return STATUS_SUCCESS;
}

NTSTATUS os_atomic_test_and_clear(os_workitem* record)
{
    // Reading and clearing are one step, so each pending mark gives success to a single caller;
    // the rest get STATUS_INVALID_PARAMETER.
    return InterlockedExchange(&record->pending, 0) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Takes the address of the owner's pointer so that it can be nulled along with the free.
void os_free_work_item(MP_WORKITEM** work_item)
{
    MpFreeWorkitem(*work_item);
    *work_item = nullptr;
}
