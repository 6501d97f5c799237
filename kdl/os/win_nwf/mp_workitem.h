// Passive-level work: MP_WORKITEM records queued on the adapter's work list
// and handed to NDIS I/O work items by the adapter's worker thread; the device
// layer's kel_workitem (at most one pending run); the OS work-item record of
// message queues; the LED service thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"

struct _MP_WORKITEM;
// Routine of a work item, at PASSIVE: (context, the work item).
typedef void (*MP_WORKITEM_ROUTINE)(PVOID context, struct _MP_WORKITEM* work_item);

// Non-paged, tag "Qwit", zero-filled. Starts with the entry header it shares
// with MP_TIMER.
typedef struct _MP_WORKITEM {
    LIST_ENTRY Links;               // adapter's work list; work-list lock
    ULONG EntryKind;                // MP_ENTRY_KIND_WORKITEM
    MP_WORKITEM_ROUTINE Routine;    // set at each queueing
    MP_ADAPTER* Adapter;            // owner, from the global adapter list
    PVOID Context;                  // first argument of the routine
    PVOID SecondArgument;           // the work item itself
    ULONG HoldSecondMutex;          // non-zero: run holding the adapter's second mutex
    ULONG HoldMainMutex;            // non-zero: run holding the main mutex, with owner bookkeeping
    NDIS_HANDLE NdisWorkItem;       // the NDIS I/O work item
} MP_WORKITEM, *PMP_WORKITEM;
static_assert(offsetof(MP_WORKITEM, EntryKind) == offsetof(MP_TIMER, EntryKind));
static_assert(offsetof(MP_WORKITEM, Routine) == offsetof(MP_TIMER, ServiceRoutine));
static_assert(offsetof(MP_WORKITEM, Adapter) == offsetof(MP_TIMER, Adapter));
static_assert(offsetof(MP_WORKITEM, Context) == offsetof(MP_TIMER, ServiceContext));
static_assert(offsetof(MP_WORKITEM, HoldSecondMutex) == 7 * sizeof(void*));
static_assert(offsetof(MP_WORKITEM, HoldMainMutex) == 7 * sizeof(void*) + 4);
static_assert(offsetof(MP_WORKITEM, NdisWorkItem) == 8 * sizeof(void*));

// Result of MpQueueWorkitem when the adapter's worker has stopped (or the work
// item has no adapter): the item was not queued and will not run.
constexpr LONG MP_WORKITEM_REFUSED = -1;

// A work item for the adapter owning the NDIS handle, or null.
MP_WORKITEM* MpAllocateWorkitem(NDIS_HANDLE ndis_handle);
// Queues the work item; it runs once, at PASSIVE, on an NDIS work-item thread.
// Returns the work semaphore's previous count, 0 for a null work item, or
// MP_WORKITEM_REFUSED. Must not be queued again before its routine started.
// PASSIVE or DISPATCH.
LONG MpQueueWorkitem(MP_WORKITEM* work_item, MP_WORKITEM_ROUTINE routine, PVOID context, ULONG hold_second_mutex,
                     ULONG hold_main_mutex);
// Frees an idle work item (may be called from its own routine).
void MpFreeWorkitem(MP_WORKITEM* work_item);
// The NDIS I/O work-item routine of every MP_WORKITEM.
void MpCommonWorkitemRoutine(PVOID work_item, NDIS_HANDLE ndis_work_item);

NTSTATUS MpWorkerThreadInit(MP_ADAPTER* adapter);
void MpWorkerThreadRoutine(PVOID adapter);
// Stops the worker; returns once no work item handed to NDIS is still running
// (one still running 2000 ms after the start is reported as misuse). Returns
// 0. PASSIVE.
NTSTATUS MpWorkerThreadShutdown(MP_ADAPTER* adapter);
// The miniport's name for the same stop, which leaves the work list empty.
inline NTSTATUS MpWorkerThreadDrain(MP_ADAPTER* adapter) { return MpWorkerThreadShutdown(adapter); }

// LED service thread: runs only when the device layer reports the LED feature.
NTSTATUS MpLedThreadStart(MP_ADAPTER* adapter);
void MpLedThreadRoutine(PVOID adapter);
NTSTATUS MpLedThreadStop(MP_ADAPTER* adapter);
// Copies the off time (third word) and the on time (second word) of row n
// (numbered from 1) of a blink table of three-word rows. Checks nothing.
void kel_led_get_blink_times(uint32_t out[2], const uint32_t (*table)[3], uint32_t row);

// ---- device-layer work item -----------------------------------------------------

constexpr uint32_t KEL_WORKITEM_MAGIC = 0xFE00DC88;
constexpr uint32_t KEL_WORKITEM_MAGIC_FREED = 0xFE00DC44;

struct kel_workitem;
typedef void (*kel_workitem_fn)(void* context, kel_workitem* item);

// Embedded in its owner.
struct kel_workitem {
    MP_WORKITEM* os_item;
    volatile LONG pending;          // 1 from scheduling until the user routine returned
    void* inner_ctx;                // the kel_workitem itself
    kel_workitem_fn inner_routine;  // kel_workitem_run_user
    void* user_ctx;
    kel_workitem_fn user_routine;
    uint32_t magic;                 // KEL_WORKITEM_MAGIC, KEL_WORKITEM_MAGIC_FREED once freed
};

// 0, or 1 when the OS work item cannot be allocated.
int kel_workitem_init(void* osdev, kel_workitem* item, kel_workitem_fn routine, void* context);
int kel_workitem_create(void* osdev, kel_workitem* item, kel_workitem_fn inner_routine, void* inner_context);
// Queues one run (holding the adapter's second mutex) unless one is pending
// or running; a request meanwhile is dropped.
void kel_workitem_schedule(kel_workitem* item);
void kel_workitem_queue(kel_workitem* item);
void kel_workitem_callback(PVOID context, MP_WORKITEM* work_item);
void kel_workitem_run_user(void* context, kel_workitem* item);
void kel_workitem_release(kel_workitem* item);
void kel_workitem_free(kel_workitem* item);

// ---- OS work-item record (message queues, coexistence glue) --------------------

struct os_workitem {
    MP_WORKITEM* work_item;
    MP_WORKITEM_ROUTINE routine;
    volatile LONG pending;          // set by the queuer, cleared at the routine's start
    void* argument;
    kdl_os_spinlock lock;
};

// 0, or 0xC000009A when no work item could be allocated.
NTSTATUS os_init_workitem(void* osdev, os_workitem* record, MP_WORKITEM_ROUTINE routine, void* argument);
// 0 when pending was set (and is now clear), 0xC000000D when it was clear.
NTSTATUS os_atomic_test_and_clear(os_workitem* record);
// Frees the work item and clears the pointer.
void os_free_work_item(MP_WORKITEM** work_item);
