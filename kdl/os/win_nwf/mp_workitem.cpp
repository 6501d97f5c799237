// MP_WORKITEM: work queued on the adapter's work list, handed to NDIS I/O work
// items by the adapter's worker thread, and run at PASSIVE under the adapter
// mutexes it asks for.
#include "kdl/os/win_nwf/mp_workitem.h"

#include "kdl/os/win_nwf/adapter_list.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"

namespace {

constexpr ULONG kTagQwit = KEL_POOL_TAG("Qwit");
constexpr LONG kWorkerPriority = 16;
constexpr UINT kQuiesceWaitMs = 2000;
constexpr ULONG kRunningPollUs = 1000;
constexpr uint64_t kRunningReportMs = 2000;

}  // namespace

MP_WORKITEM* MpAllocateWorkitem(NDIS_HANDLE ndis_handle)
{
    MP_WORKITEM* w = nullptr;
    if (NdisAllocateMemoryWithTag((PVOID*)&w, sizeof(MP_WORKITEM), kTagQwit) != NDIS_STATUS_SUCCESS) {
        kel_assert_noop("MpAllocateWorkitem failed!!\n");
        return nullptr;
    }
    NdisZeroMemory(w, sizeof(MP_WORKITEM));
    w->Adapter = MpGlobalAdapterLookup(ndis_handle);
    InitializeListHead(&w->Links);
    w->EntryKind = MP_ENTRY_KIND_WORKITEM;
    w->NdisWorkItem = NdisAllocateIoWorkItem(ndis_handle);
    if (!w->NdisWorkItem) {
        NdisFreeMemory(w, 0, 0);
        return nullptr;
    }
    return w;
}

LONG MpQueueWorkitem(MP_WORKITEM* work_item, MP_WORKITEM_ROUTINE routine, PVOID context, ULONG hold_second_mutex,
                     ULONG hold_main_mutex)
{
    if (!work_item) {
        kel_assert_noop("MpQueueWorkitem on a freed or uninitialized workitem.\n");
        return 0;
    }
    MP_ADAPTER* a = work_item->Adapter;
    if (!a) {  // no worker would ever run it
        kel_assert_noop("MpQueueWorkitem on a stoped workitem.\n");
        return MP_WORKITEM_REFUSED;
    }
    kdl_os_spin_lock(&a->WorkListLock);
    // Checked under the lock the worker drains with: once stopped, an item
    // would stay on the list for ever, so the caller is told instead.
    if (InterlockedCompareExchange(&a->WorkerStop, 0, 0) != 0) {
        os_spin_unlock(&a->WorkListLock);
        kel_assert_noop("MpQueueWorkitem on a stoped workitem.\n");
        return MP_WORKITEM_REFUSED;
    }
    work_item->Routine = routine;
    work_item->Context = context;
    work_item->SecondArgument = work_item;
    work_item->HoldSecondMutex = hold_second_mutex;
    work_item->HoldMainMutex = hold_main_mutex;
    InsertTailList(&a->WorkList, &work_item->Links);
    os_spin_unlock(&a->WorkListLock);
    return KeReleaseSemaphore(&a->WorkSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

void MpFreeWorkitem(MP_WORKITEM* work_item)
{
    if (!work_item) {
        kel_assert_noop("MpFreeWorkitem on a freed or uninitialized workitem.\n");
        return;
    }
    NdisFreeIoWorkItem(work_item->NdisWorkItem);
    work_item->NdisWorkItem = nullptr;
    NdisFreeMemory(work_item, 0, 0);
}

void MpCommonWorkitemRoutine(PVOID context, NDIS_HANDLE)
{
    auto* w = (MP_WORKITEM*)context;
    // The routine may free its own work item: everything needed afterwards is
    // read now.
    MP_ADAPTER* a = w->Adapter;
    const ULONG hold_main = w->HoldMainMutex;
    const ULONG hold_second = w->HoldSecondMutex;
    MP_WORKITEM_ROUTINE routine = w->Routine;
    PVOID routine_context = w->Context;
    auto* second = (MP_WORKITEM*)w->SecondArgument;

    if (hold_main) {
        KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
        MpRecordMutexOwner(&a->MutexPrevAcquirer, &a->MutexLastAcquirer, "MpCommonWorkitemRoutine", 923);
    }
    if (hold_second)
        KeWaitForSingleObject(&a->SecondMutex, Executive, KernelMode, FALSE, nullptr);

    routine(routine_context, second);

    if (InterlockedDecrement(&a->OutstandingCount) == 0 && InterlockedCompareExchange(&a->WorkerStop, 0, 0) != 0)
        NdisSetEvent(&a->QuiesceEvent);
    if (hold_second)
        KeReleaseMutex(&a->SecondMutex, FALSE);
    if (hold_main) {
        MpRecordMutexOwner(&a->MutexPrevReleaser, &a->MutexLastReleaser, "MpCommonWorkitemRoutine", 942);
        KeReleaseMutex(&a->AdapterMutex, FALSE);
    }
    // Last touch of the adapter: halt may release it once this reaches 0.
    InterlockedDecrement(&a->WorkItemsRunning);
}

NTSTATUS MpWorkerThreadInit(MP_ADAPTER* adapter)
{
    InitializeListHead(&adapter->WorkList);
    kdl_os_spin_lock_init(&adapter->WorkListLock);
    KeInitializeSemaphore(&adapter->WorkSemaphore, 0, 0x7FFFFFFF);
    InterlockedExchange(&adapter->WorkerStop, 0);
    InterlockedExchange(&adapter->WorkItemsRunning, 0);

    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           MpWorkerThreadRoutine, adapter);
    if (NT_SUCCESS(status)) {
        PVOID thread = nullptr;
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                                 nullptr)))
            adapter->WorkerThread = thread;
        ZwClose(handle);
    }
    return status;
}

void MpWorkerThreadRoutine(PVOID context)
{
    auto* a = (MP_ADAPTER*)context;
    KeSetPriorityThread(KeGetCurrentThread(), kWorkerPriority);
    for (;;) {
        KeWaitForSingleObject(&a->WorkSemaphore, Executive, KernelMode, FALSE, nullptr);
        if (InterlockedCompareExchange(&a->WorkerStop, 0, 0) != 0) {
            kdl_os_spin_lock(&a->WorkListLock);
            // Dropped items lose their routine: nobody mistakes them for a
            // run still to come.
            while (!IsListEmpty(&a->WorkList)) {
                MP_WORKITEM* w = CONTAINING_RECORD(RemoveHeadList(&a->WorkList), MP_WORKITEM, Links);
                InitializeListHead(&w->Links);
                w->Routine = nullptr;
            }
            os_spin_unlock(&a->WorkListLock);
            // Nothing outstanding: the event would never be set, do not wait for it.
            if (InterlockedCompareExchange(&a->OutstandingCount, 0, 0) != 0)
                NdisWaitEvent(&a->QuiesceEvent, kQuiesceWaitMs);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        for (;;) {
            kdl_os_spin_lock(&a->WorkListLock);
            if (IsListEmpty(&a->WorkList)) {
                os_spin_unlock(&a->WorkListLock);
                break;
            }
            MP_WORKITEM* w = CONTAINING_RECORD(RemoveHeadList(&a->WorkList), MP_WORKITEM, Links);
            InitializeListHead(&w->Links);
            os_spin_unlock(&a->WorkListLock);
            if (!w->Routine)
                continue;
            if (w->Adapter) {
                InterlockedIncrement(&w->Adapter->OutstandingCount);
                InterlockedIncrement(&w->Adapter->WorkItemsRunning);
            }
            NdisQueueIoWorkItem(w->NdisWorkItem, MpCommonWorkitemRoutine, w);
        }
    }
}

NTSTATUS MpWorkerThreadShutdown(MP_ADAPTER* adapter)
{
    PVOID thread = InterlockedExchangePointer(&adapter->WorkerThread, nullptr);
    if (!thread)
        return STATUS_SUCCESS;
    const uint64_t started_ms = os_get_timestamp_ms();
    kdl_os_spin_lock(&adapter->WorkListLock);
    InterlockedExchange(&adapter->WorkerStop, 1);
    os_spin_unlock(&adapter->WorkListLock);
    KeReleaseSemaphore(&adapter->WorkSemaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    kdl_os_spin_lock(&adapter->WorkListLock);
    InitializeListHead(&adapter->WorkList);
    os_spin_unlock(&adapter->WorkListLock);
    // A routine handed to NDIS still uses the adapter: the caller releases the
    // adapter next, so wait for the last one to finish, however long it takes
    // (freeing under it would be worse), and say when it takes too long.
    bool reported = false;
    while (InterlockedCompareExchange(&adapter->WorkItemsRunning, 0, 0) != 0) {
        if (!reported && os_get_timestamp_ms() - started_ms >= kRunningReportMs) {
            kel_report_misuse("MpWorkerThreadShutdown: a work item still runs after 2000 ms");
            reported = true;
        }
        NdisMSleep(kRunningPollUs);
    }
    return STATUS_SUCCESS;
}
