// The miniport adapter context (MP_ADAPTER). Fields in memory order; the
// miniport core adds its own fields where the comments mark them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "ndis/kel_hw.h"
#include "platform/ndis_api.h"

// Who last took or gave back the adapter mutex.
typedef struct _MP_MUTEX_OWNER {
    const char* Function;  // caller's function name
    ULONG Line;            // caller's source line
    ULONG Irql;            // interrupt level at the call
    ULONGLONG Time;        // KeQueryPerformanceCounter value
} MP_MUTEX_OWNER;

typedef struct _MP_ADAPTER {
    LIST_ENTRY AdapterListLink;        // global adapter list; its spin lock
    NDIS_HANDLE MiniportAdapterHandle;
    KEL_HW* Hw;                        // hardware object

    // (port array, port count, flags, state)

    KMUTEX AdapterMutex;               // main mutex: NDIS handlers and work items; PASSIVE
    MP_MUTEX_OWNER MutexPrevAcquirer;  // written only while AdapterMutex is held
    MP_MUTEX_OWNER MutexLastAcquirer;
    MP_MUTEX_OWNER MutexPrevReleaser;
    MP_MUTEX_OWNER MutexLastReleaser;

    // (pause depth ... work items of the miniport core)

    KMUTEX SecondMutex;                // device-layer work items and low-priority queues
    kdl_os_spinlock TimerLock;         // guards DeferredTimerList
    volatile ULONG DeferTimers;        // non-zero while expiries are held back (hardware reset); TimerLock

    // (radio state ... PAL object)

    // ---- OS-layer services: timers, timer service, worker, threads ----
    LIST_ENTRY DeferredTimerList;      // timers whose expiry came while deferring; TimerLock
    volatile LONG RunningTimerRoutines;// routines executing from an expiry; interlocked
    volatile LONG OutstandingCount;    // armed timers plus work items handed to NDIS; interlocked
    volatile LONG TimerServiceStop;    // 1 once the timer service is shut down
    NDIS_EVENT QuiesceEvent;           // set when OutstandingCount falls to 0 while a stop flag is set

    LIST_ENTRY TimerServiceList;       // pending deferred timer frees; TimerServiceLock
    kdl_os_spinlock TimerServiceLock;
    KSEMAPHORE TimerServiceSemaphore;  // one count per queued entry (limit 0x7FFFFFFF)
    PVOID TimerServiceThread;          // referenced thread object; null when not running

    LIST_ENTRY WorkList;               // queued MP_WORKITEMs; WorkListLock
    kdl_os_spinlock WorkListLock;
    KSEMAPHORE WorkSemaphore;          // one count per queueing (limit 0x7FFFFFFF)
    volatile LONG WorkerStop;          // 1 once the worker is shut down; WorkListLock to set
    PVOID WorkerThread;                // referenced thread object
    volatile LONG WorkItemsRunning;    // work items handed to NDIS whose routine has not finished

    PVOID ExtraThread;                 // chip family's extra thread, referenced; null when none
    volatile LONG ExtraThreadStop;

    PVOID LedThread;                   // referenced thread object; null when not running
    volatile LONG LedStarted;
    volatile LONG LedStop;

    // (the miniport core's remaining fields)
} MP_ADAPTER, *PMP_ADAPTER;
static_assert(offsetof(MP_ADAPTER, AdapterListLink) == 0);
static_assert(offsetof(MP_ADAPTER, MiniportAdapterHandle) == sizeof(LIST_ENTRY));
static_assert(offsetof(MP_ADAPTER, Hw) == sizeof(LIST_ENTRY) + sizeof(void*));
static_assert(offsetof(MP_ADAPTER, MutexLastAcquirer) == offsetof(MP_ADAPTER, MutexPrevAcquirer) + sizeof(MP_MUTEX_OWNER));
static_assert(offsetof(MP_ADAPTER, MutexLastReleaser) == offsetof(MP_ADAPTER, MutexPrevAcquirer) + 3 * sizeof(MP_MUTEX_OWNER));

// True while the adapter is halting (adapter flag 0x10). Any level.
BOOLEAN MpIsHalting(MP_ADAPTER* adapter);
