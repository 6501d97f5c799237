// Spin locks with the saved level, guarded-mutex wrappers, time stamps,
// microsecond busy waits and the adapter's extra system thread.
#include "kdl/os/win_nwf/kdl_os.h"

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"

void kdl_os_spin_lock_init(kdl_os_spinlock* lock)
{
    KeInitializeSpinLock(&lock->lock);
    lock->irql = PASSIVE_LEVEL;
}

void kdl_os_spin_lock(kdl_os_spinlock* lock)
{
    KIRQL old;
    KeAcquireSpinLock(&lock->lock, &old);
    // The level goes through a local first because the record belongs to the current holder until
    // the acquire returns; writing into it earlier would destroy the level that holder must
    // restore.
    lock->irql = old;  // written only once the lock is ours
}

void os_spin_unlock(kdl_os_spinlock* lock)
{
    // The level is read while the lock is still held; after the release, another processor may
    // already have stored its own level here.
    KIRQL old = lock->irql;
    KeReleaseSpinLock(&lock->lock, old);
}

void kdl_os_spin_lock_destroy(kdl_os_spinlock*) {}

void kdl_os_spin_lock_cb(void* lock) { kdl_os_spin_lock((kdl_os_spinlock*)lock); }
void kdl_os_spin_unlock_cb(void* lock) { os_spin_unlock((kdl_os_spinlock*)lock); }
void kdl_os_spin_lock_cb(void* lock, kdl_print_module*) { kdl_os_spin_lock_cb(lock); }
void kdl_os_spin_unlock_cb(void* lock, kdl_print_module*) { kdl_os_spin_unlock_cb(lock); }

void ieee80211_p2p_client_power_mesgq_cb(void* mutex) { KeAcquireGuardedMutex((PKGUARDED_MUTEX)mutex); }
void os_mutex_release(void* mutex) { KeReleaseGuardedMutex((PKGUARDED_MUTEX)mutex); }

uint64_t os_get_timestamp_ms(void)
{
    LARGE_INTEGER up;
    NdisGetSystemUpTimeEx(&up);
    return (uint64_t)up.QuadPart;
}

void* os_get_current_thread(void) { return KeGetCurrentThread(); }

void OS_DELAY(uint32_t microseconds)
{
    // For 60 the loop stalls 25 twice and leaves 10 for the final call; exactly 25 skips the loop
    // and is one stall, and 0 does not stall.
    while (microseconds > 25) {
        KeStallExecutionProcessor(25);
        microseconds -= 25;
    }
    if (microseconds != 0)
        KeStallExecutionProcessor(microseconds);
}

NTSTATUS MpCreateThread(void* osdev, PKSTART_ROUTINE routine, PVOID context)
{
    MP_ADAPTER* adapter = ((HW_BUS_INFO*)osdev)->Adapter;
    // Cleared before the thread exists, so a 1 left by an earlier MpTerminateThread cannot end the
    // new routine at once.
    InterlockedExchange(&adapter->ExtraThreadStop, 0);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
    if (NT_SUCCESS(status)) {
        PVOID thread = nullptr;
        // The object reference outlives the handle closed below and is what MpTerminateThread
        // waits on and later drops.
        if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                                 nullptr)))
            adapter->ExtraThread = thread;
        ZwClose(handle);
    }
    return status;
}

NTSTATUS MpTerminateThread(MP_ADAPTER* adapter)
{
    // Taking and emptying the slot is one step, so of two concurrent callers only one waits and
    // dereferences; the other finds null and returns.
    PVOID thread = InterlockedExchangePointer(&adapter->ExtraThread, nullptr);
    if (!thread)
        return STATUS_SUCCESS;
    InterlockedExchange(&adapter->ExtraThreadStop, 1);
    // The wait has no timeout, so calling this from the extra thread itself would never return.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    return STATUS_SUCCESS;
}
