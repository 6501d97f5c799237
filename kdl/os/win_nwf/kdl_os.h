// Smallest OS services: spin locks that remember the level they raised from,
// guarded-mutex wrappers, time stamps, the running thread, microsecond busy
// waits and the adapter's extra system thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ndis_api.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct kdl_print_module;

// The shape of every driver lock taken through this layer: the kernel spin
// lock, then the level saved by the last acquisition. One record must not be
// held twice at once (the second holder would overwrite the saved level).
struct kdl_os_spinlock {
    KSPIN_LOCK lock;  // the kernel spin lock
    KIRQL irql;       // level before the last acquisition
};
static_assert(sizeof(KSPIN_LOCK) == sizeof(void*), "the kernel lock is pointer-sized");

// Initialises the kernel lock. Any level.
void kdl_os_spin_lock_init(kdl_os_spinlock* lock);
// Acquires, raising to DISPATCH; saves the previous level in the record.
// PASSIVE or DISPATCH.
void kdl_os_spin_lock(kdl_os_spinlock* lock);
// Releases and returns to the level saved in the record.
void os_spin_unlock(kdl_os_spinlock* lock);
// Nothing to undo; called where a lock's owner goes away.
void kdl_os_spin_lock_destroy(kdl_os_spinlock* lock);

// Callback forms handed to the allocator framework (lock data only) and to
// the print framework (lock data and the module being changed). The lock data
// is a kdl_os_spinlock.
void kdl_os_spin_lock_cb(void* lock);
void kdl_os_spin_unlock_cb(void* lock);
void kdl_os_spin_lock_cb(void* lock, kdl_print_module* module);
void kdl_os_spin_unlock_cb(void* lock, kdl_print_module* module);

// Guarded mutex (KGUARDED_MUTEX), PASSIVE level only. The acquire wrapper is
// also the delivery-lock function of work-item-delivered message queues.
void ieee80211_p2p_client_power_mesgq_cb(void* mutex);
void os_mutex_release(void* mutex);

// Milliseconds since system start (the NDIS system up-time). Any level.
uint64_t os_get_timestamp_ms(void);
// The running kernel thread object.
void* os_get_current_thread(void);
// Busy-waits the given microseconds as processor stalls of at most 25 us.
void OS_DELAY(uint32_t microseconds);

// Non-cached shared memory of the adapter whose NDIS handle is the OS device
// record's first word. Tries up to attempts times, sleeping 500 ms after each
// failure; the low 32 bits of the bus address go to *paddr. Null when every
// attempt failed (at once for 0 attempts). cached is ignored. PASSIVE.
void* os_alloc_shared_memory(void* osdev, uint32_t length, uint32_t* paddr, uint32_t cached, uint32_t attempts);
// Frees a block of os_alloc_shared_memory; length, va and pa as allocated. PASSIVE.
void os_free_shared_memory(void* osdev, uint32_t length, void* va, uint32_t pa, uint32_t zero);

// Starts the adapter's extra system thread running routine(context); the
// adapter is taken from the OS device record's second word. Returns the
// thread-creation status; on failure the slot stays empty. PASSIVE.
NTSTATUS MpCreateThread(void* osdev, PKSTART_ROUTINE routine, PVOID context);
// Sets the extra thread's stop flag and waits until the thread has ended
// (its routine polls the flag). Returns 0; at once when none runs. PASSIVE.
NTSTATUS MpTerminateThread(MP_ADAPTER* adapter);
