// MP_TIMER: one-shot NDIS timer objects counted per adapter, with a cancelled
// flag against expiries already on their way, a running flag that serialises
// each routine, expiries parked during a hardware reset, and frees from
// DISPATCH completed by the adapter's timer service thread.
#include "kdl/os/win_nwf/mp_timer.h"

#include "kdl/os/win_nwf/adapter_list.h"
#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"

namespace {

constexpr ULONG kTagQwim = KEL_POOL_TAG("Qwim");
constexpr ULONG kTagNt11 = KEL_POOL_TAG("Nt11");
constexpr uint32_t kCoalesceFromMs = 2000;
constexpr ULONG kCoalesceToleranceMs = 1000;
constexpr ULONG kFreeAttempts = 100001;   // each failed attempt waits 10 us
constexpr uint32_t kFreeRetryUs = 10;
constexpr LONG kServicePriority = 16;

static_assert(sizeof(NDIS_TIMER_CHARACTERISTICS) == 24, "timer characteristics revision 1 are 24 bytes");

void set_flag(MP_TIMER* t, ULONG flag) { InterlockedOr((LONG volatile*)&t->Flags, (LONG)flag); }
void clear_flag(MP_TIMER* t, ULONG flag) { InterlockedAnd((LONG volatile*)&t->Flags, (LONG)~flag); }
bool has_flag(MP_TIMER* t, ULONG flag)
{
    return (InterlockedCompareExchange((LONG volatile*)&t->Flags, 0, 0) & (LONG)flag) != 0;
}
// Armed changes interlocked from the expiry, the arming and the free, each in
// its own context: read the same way.
LONG armed_now(MP_TIMER* t) { return InterlockedCompareExchange(&t->Armed, 0, 0); }
bool service_stopped(MP_ADAPTER* a) { return InterlockedCompareExchange(&a->TimerServiceStop, 0, 0) != 0; }

// An armed timer's expiry has been consumed (run, skipped, cancelled or
// freed): it no longer counts as outstanding.
void consume_armed(MP_ADAPTER* a, LONG was_armed)
{
    if (was_armed != 1 || !a)
        return;
    if (InterlockedDecrement(&a->OutstandingCount) == 0 && service_stopped(a))
        NdisSetEvent(&a->QuiesceEvent);
}

// Takes the timer off the adapter's deferred-timer list; true when it was on.
bool take_off_deferred(MP_TIMER* t)
{
    MP_ADAPTER* a = t->Adapter;
    if (!a)
        return false;
    bool was_on = false;
    kdl_os_spin_lock(&a->TimerLock);
    if (has_flag(t, MP_TIMER_FLAG_DEFERRED)) {
        RemoveEntryList(&t->Links);
        InitializeListHead(&t->Links);
        clear_flag(t, MP_TIMER_FLAG_DEFERRED);
        was_on = true;
    }
    os_spin_unlock(&a->TimerLock);
    return was_on;
}

void run_service_entries(MP_ADAPTER* a)
{
    for (;;) {
        kdl_os_spin_lock(&a->TimerServiceLock);
        if (IsListEmpty(&a->TimerServiceList)) {
            os_spin_unlock(&a->TimerServiceLock);
            return;
        }
        MP_TIMER* entry = CONTAINING_RECORD(RemoveHeadList(&a->TimerServiceList), MP_TIMER, Links);
        os_spin_unlock(&a->TimerServiceLock);
        entry->ServiceRoutine(entry->ServiceContext);
    }
}

}  // namespace

NDIS_STATUS MpTimerCreate(NDIS_HANDLE ndis_handle, MP_TIMER** timer, MP_TIMER_ROUTINE routine, PVOID context)
{
    MP_TIMER* t = nullptr;
    NDIS_STATUS status = NdisAllocateMemoryWithTag((PVOID*)&t, sizeof(MP_TIMER), kTagQwim);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    NdisZeroMemory(t, sizeof(MP_TIMER));
    t->Adapter = MpGlobalAdapterLookup(ndis_handle);

    NDIS_TIMER_CHARACTERISTICS chars;
    NdisZeroMemory(&chars, sizeof chars);
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    chars.Header.Size = sizeof(NDIS_TIMER_CHARACTERISTICS);
    chars.AllocationTag = kTagNt11;
    chars.TimerFunction = ndis_timer_handler;
    chars.FunctionContext = t;
    t->Routine = routine;
    t->Context = context;

    status = NdisAllocateTimerObject(ndis_handle, &chars, &t->NdisTimer);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(t, 0, 0);
        return status;
    }
    *timer = t;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpTimerCreateCtx(void* osdev, MP_TIMER** timer, MP_TIMER_ROUTINE routine, PVOID context)
{
    return MpTimerCreate(((HW_BUS_INFO*)osdev)->MiniportAdapterHandle, timer, routine, context);
}

int MpTimerSet(MP_TIMER** timer, uint32_t ms)
{
    MP_TIMER* t = timer ? *timer : nullptr;
    // A timer whose adapter is not known cannot be counted: it is never armed.
    if (!t || !t->Adapter || service_stopped(t->Adapter) || !t->NdisTimer)
        return 0;
    clear_flag(t, MP_TIMER_FLAG_CANCELLED);
    if (InterlockedExchange(&t->Armed, 1) == 0)
        InterlockedIncrement(&t->Adapter->OutstandingCount);
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)ms * 10000;
    if (ms < kCoalesceFromMs)
        NdisSetTimerObject(t->NdisTimer, due, 0, nullptr);
    else
        NdisSetCoalescableTimerObject(t->NdisTimer, due, 0, nullptr, kCoalesceToleranceMs);
    return 1;
}

void ndis_timer_handler(PVOID system1, PVOID context, PVOID system2, PVOID system3)
{
    auto* t = (MP_TIMER*)context;
    MP_ADAPTER* a = t->Adapter;
    if (!a)
        return;

    kdl_os_spin_lock(&a->TimerLock);
    // While a reset defers timers the expiry is parked (once), still armed and
    // counted. A timer whose free is queued for the service thread has its
    // links on that list; its expiry is consumed below without the routine.
    if (a->DeferTimers && t->EntryKind != MP_ENTRY_KIND_TIMER_FREE) {
        if (!has_flag(t, MP_TIMER_FLAG_DEFERRED)) {
            InsertTailList(&a->DeferredTimerList, &t->Links);
            set_flag(t, MP_TIMER_FLAG_DEFERRED);
        }
        os_spin_unlock(&a->TimerLock);
        return;
    }
    InterlockedIncrement(&a->RunningTimerRoutines);
    os_spin_unlock(&a->TimerLock);

    if (armed_now(t) == 0) {
        kel_assert_noop("%s: Timer is not active!! Investigate!!\n", "ndis_timer_handler");
        InterlockedDecrement(&a->RunningTimerRoutines);
        return;
    }
    LONG was_armed;
    if (InterlockedCompareExchange(&t->Running, 1, 0) != 0) {
        // The routine still runs from an earlier expiry, or a free holds the timer.
        was_armed = InterlockedExchange(&t->Armed, 0);
        InterlockedDecrement(&a->RunningTimerRoutines);
    } else {
        was_armed = InterlockedExchange(&t->Armed, 0);
        if (has_flag(t, MP_TIMER_FLAG_CANCELLED))
            kel_assert_noop("[ts%d] %s - timer %x is mark as canceled, do not call it handler %x\n",
                            (int)os_get_timestamp_ms(), "ndis_timer_handler", t, t->Routine);
        else
            t->Routine(system1, t->Context, system2, system3);
        if (InterlockedExchange(&t->Running, 0) != 1)
            kel_assert_noop("%s: timer_handler is not serialized!! Investigate!!\n", "ndis_timer_handler");
        InterlockedDecrement(&a->RunningTimerRoutines);
    }
    consume_armed(a, was_armed);
}

BOOLEAN MpTimerCancel(MP_TIMER** timer)
{
    MP_TIMER* t = timer ? *timer : nullptr;
    if (!t || !t->NdisTimer)
        return TRUE;
    bool parked = take_off_deferred(t);
    BOOLEAN queued = NdisCancelTimerObject(t->NdisTimer);
    set_flag(t, MP_TIMER_FLAG_CANCELLED);
    if (queued || parked)
        consume_armed(t->Adapter, InterlockedExchange(&t->Armed, 0));
    return queued;
}

void MpTimerFree(MP_TIMER** timer)
{
    MP_TIMER* t = timer ? *timer : nullptr;
    if (!t || !t->NdisTimer)
        return;
    MP_ADAPTER* a = t->Adapter;
    bool parked = take_off_deferred(t);

    // Hold the timer against its own routine.
    for (ULONG failures = 0; InterlockedCompareExchange(&t->Running, 1, 0) != 0;) {
        if (++failures == kFreeAttempts)
            return;
        OS_DELAY(kFreeRetryUs);
    }
    set_flag(t, MP_TIMER_FLAG_CANCELLED);

    if (KeGetCurrentIrql() == PASSIVE_LEVEL || !a || service_stopped(a)) {
        BOOLEAN queued = NdisCancelTimerObject(t->NdisTimer);
        // A dispatched expiry may have been parked since the first look.
        if (take_off_deferred(t))
            parked = true;
        if (!queued && !parked) {
            // An expiry already dispatched either runs (and clears armed) or is
            // parked by a reset; wait for one or the other.
            for (ULONG attempts = 0;; attempts++) {
                if (take_off_deferred(t) || armed_now(t) != 1)
                    break;
                if (attempts + 1 == kFreeAttempts) {
                    // The expiry may still come: keep the record and its NDIS
                    // timer valid (the cancelled flag skips the routine); a
                    // later free releases them.
                    InterlockedExchange(&t->Running, 0);
                    return;
                }
                OS_DELAY(kFreeRetryUs);
            }
        }
        consume_armed(a, InterlockedExchange(&t->Armed, 0));
        NdisFreeTimerObject(t->NdisTimer);
        t->NdisTimer = nullptr;
        InterlockedExchange(&t->Running, 0);
        NdisFreeMemory(t, 0, 0);
        *timer = nullptr;
        return;
    }

    // DISPATCH with the service running: the release is finished at PASSIVE by
    // the service thread. The kind marks the links as taken by the service
    // list, so an expiry during a reset is no longer parked on them.
    bool queue = false;
    kdl_os_spin_lock(&a->TimerLock);
    if (t->EntryKind != MP_ENTRY_KIND_TIMER_FREE) {
        if (has_flag(t, MP_TIMER_FLAG_DEFERRED)) {
            RemoveEntryList(&t->Links);
            clear_flag(t, MP_TIMER_FLAG_DEFERRED);
            parked = true;
        }
        InitializeListHead(&t->Links);
        t->EntryKind = MP_ENTRY_KIND_TIMER_FREE;
        t->ServiceRoutine = MpTimerFreeDeferred;
        t->ServiceContext = t;
        queue = true;
    }
    os_spin_unlock(&a->TimerLock);
    if (parked)  // no expiry is coming for a parked timer
        consume_armed(a, InterlockedExchange(&t->Armed, 0));
    if (queue)
        MpTimerThreadQueue(t);
    InterlockedExchange(&t->Running, 0);
}

void MpTimerRunDeferred(MP_ADAPTER* adapter)
{
    for (;;) {
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        kdl_os_spin_lock(&adapter->TimerLock);
        if (IsListEmpty(&adapter->DeferredTimerList)) {
            os_spin_unlock(&adapter->TimerLock);
            KeLowerIrql(old_irql);
            return;
        }
        MP_TIMER* t = CONTAINING_RECORD(RemoveHeadList(&adapter->DeferredTimerList), MP_TIMER, Links);
        InitializeListHead(&t->Links);
        clear_flag(t, MP_TIMER_FLAG_DEFERRED);
        // Taken under the lock, so a concurrent free waits for this replay.
        bool armed = armed_now(t) != 0;
        bool got_running = armed && InterlockedCompareExchange(&t->Running, 1, 0) == 0;
        os_spin_unlock(&adapter->TimerLock);  // stays at DISPATCH

        if (!armed) {
            kel_assert_noop("%s: Timer is not active!! Investigate!!\n", "MpTimerRunDeferred");
        } else if (!got_running) {
            consume_armed(adapter, InterlockedExchange(&t->Armed, 0));
        } else {
            LONG was_armed = InterlockedExchange(&t->Armed, 0);
            t->Routine(nullptr, t->Context, nullptr, nullptr);
            if (InterlockedExchange(&t->Running, 0) != 1)
                kel_assert_noop("%s: timer_handler is not serialized!! Investigate!!\n", "MpTimerRunDeferred");
            consume_armed(adapter, was_armed);
        }
        KeLowerIrql(old_irql);
    }
}

LONG MpGetPendingTimerCount(MP_ADAPTER* adapter) { return InterlockedCompareExchange(&adapter->RunningTimerRoutines, 0, 0); }

NTSTATUS MpTimerThreadInit(MP_ADAPTER* adapter)
{
    InitializeListHead(&adapter->TimerServiceList);
    InitializeListHead(&adapter->DeferredTimerList);
    InterlockedExchange(&adapter->RunningTimerRoutines, 0);
    kdl_os_spin_lock_init(&adapter->TimerServiceLock);
    KeInitializeSemaphore(&adapter->TimerServiceSemaphore, 0, 0x7FFFFFFF);
    InterlockedExchange(&adapter->TimerServiceStop, 0);
    InterlockedExchange(&adapter->OutstandingCount, 0);
    NdisInitializeEvent(&adapter->QuiesceEvent);

    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           MpTimerThreadRoutine, adapter);
    if (NT_SUCCESS(status)) {
        PVOID thread = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                                 nullptr)))
            adapter->TimerServiceThread = thread;
        ZwClose(handle);
    }
    return status;
}

void MpTimerThreadRoutine(PVOID context)
{
    auto* adapter = (MP_ADAPTER*)context;
    KeSetPriorityThread(KeGetCurrentThread(), kServicePriority);
    for (;;) {
        KeWaitForSingleObject(&adapter->TimerServiceSemaphore, Executive, KernelMode, FALSE, nullptr);
        run_service_entries(adapter);
        if (service_stopped(adapter))
            PsTerminateSystemThread(STATUS_SUCCESS);
    }
}

void MpTimerThreadQueue(MP_TIMER* entry)
{
    MP_ADAPTER* a = entry->Adapter;
    kdl_os_spin_lock(&a->TimerServiceLock);
    InsertTailList(&a->TimerServiceList, &entry->Links);
    os_spin_unlock(&a->TimerServiceLock);
    KeReleaseSemaphore(&a->TimerServiceSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

NTSTATUS MpTimerThreadShutdown(MP_ADAPTER* adapter)
{
    PVOID thread = InterlockedExchangePointer(&adapter->TimerServiceThread, nullptr);
    if (!thread)
        return STATUS_SUCCESS;
    InterlockedExchange(&adapter->TimerServiceStop, 1);
    KeReleaseSemaphore(&adapter->TimerServiceSemaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    // Frees queued after the thread's last pass are finished here, not leaked.
    run_service_entries(adapter);
    return STATUS_SUCCESS;
}

void MpTimerFreeDeferred(PVOID timer)
{
    auto* t = (MP_TIMER*)timer;
    // Under the lock an expiry reads the kind with.
    if (MP_ADAPTER* a = t->Adapter) {
        kdl_os_spin_lock(&a->TimerLock);
        t->EntryKind = 0;
        os_spin_unlock(&a->TimerLock);
    } else {
        t->EntryKind = 0;
    }
    MP_TIMER* local = t;
    MpTimerFree(&local);
}
