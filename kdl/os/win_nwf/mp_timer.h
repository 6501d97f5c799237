// One-shot software timers over NDIS timer objects (MP_TIMER), the adapter's
// timer service thread, and the device layer's self-re-arming timer
// (kel_internal_timer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"

// Routine of an MP_TIMER, at DISPATCH: (system argument 1, context, system
// argument 2, system argument 3).
typedef void (*MP_TIMER_ROUTINE)(PVOID system1, PVOID context, PVOID system2, PVOID system3);
typedef void (*MP_SERVICE_ROUTINE)(PVOID context);

constexpr ULONG MP_ENTRY_KIND_TIMER_FREE = 1;  // MP_TIMER queued on the timer service list
constexpr ULONG MP_ENTRY_KIND_WORKITEM = 2;    // MP_WORKITEM

constexpr ULONG MP_TIMER_FLAG_CANCELLED = 0x1;
constexpr ULONG MP_TIMER_FLAG_DEFERRED = 0x2;  // on the adapter's deferred-timer list; timer lock

// Non-paged, tag "Qwim", zero-filled. Starts with the entry header it shares
// with MP_WORKITEM (links, kind, routine, adapter, context).
typedef struct _MP_TIMER {
    LIST_ENTRY Links;                 // deferred-timer list (timer lock) or timer service list
    ULONG EntryKind;                  // MP_ENTRY_KIND_TIMER_FREE while a deferred free is queued
    MP_SERVICE_ROUTINE ServiceRoutine;// MpTimerFreeDeferred while queued for the service thread
    MP_ADAPTER* Adapter;              // owner, from the global adapter list; null if none
    PVOID ServiceContext;             // the timer itself while queued
    NDIS_HANDLE NdisTimer;            // the NDIS timer object; null once released
    volatile ULONG Flags;             // MP_TIMER_FLAG_*; interlocked
    volatile LONG Armed;              // 1 from arming until the expiry is consumed; interlocked
    volatile LONG Running;            // 1 while the routine runs or a free holds the timer
    PVOID Context;                    // routine's context
    MP_TIMER_ROUTINE Routine;
} MP_TIMER, *PMP_TIMER;
static_assert(offsetof(MP_TIMER, EntryKind) == 2 * sizeof(void*));
static_assert(offsetof(MP_TIMER, ServiceRoutine) == 3 * sizeof(void*));
static_assert(offsetof(MP_TIMER, Adapter) == 4 * sizeof(void*));
static_assert(offsetof(MP_TIMER, ServiceContext) == 5 * sizeof(void*));
static_assert(offsetof(MP_TIMER, NdisTimer) == 6 * sizeof(void*));
static_assert(offsetof(MP_TIMER, Flags) == 7 * sizeof(void*));
static_assert(offsetof(MP_TIMER, Armed) == 7 * sizeof(void*) + 4);
static_assert(offsetof(MP_TIMER, Running) == 8 * sizeof(void*));
static_assert(offsetof(MP_TIMER, Context) == 9 * sizeof(void*));
static_assert(offsetof(MP_TIMER, Routine) == 10 * sizeof(void*));

// Every MP_TIMER operation takes the address of the caller's MP_TIMER pointer,
// so that a free can clear it.

// Creates an idle timer for the adapter owning the NDIS handle. 0, or the
// allocation or NDIS status (the caller's pointer unchanged). PASSIVE/DISPATCH.
NDIS_STATUS MpTimerCreate(NDIS_HANDLE ndis_handle, MP_TIMER** timer, MP_TIMER_ROUTINE routine, PVOID context);
// The same with the NDIS handle from the OS device record's first word.
NDIS_STATUS MpTimerCreateCtx(void* osdev, MP_TIMER** timer, MP_TIMER_ROUTINE routine, PVOID context);
// Arms the timer one-shot (coalescable with 1000 ms tolerance from 2000 ms
// on). 1 armed, 0 refused (no timer, no adapter, or the timer service of the
// adapter has been shut down). Re-arming moves the due time, counts once.
int MpTimerSet(MP_TIMER** timer, uint32_t ms);
// TRUE when the expiry was still queued (now cancelled) or there is no timer;
// FALSE otherwise. Always marks the timer cancelled so that an expiry already
// on its way skips the routine.
BOOLEAN MpTimerCancel(MP_TIMER** timer);
// Cancels and releases the timer and clears the caller's pointer; at DISPATCH
// with the timer service running the release is handed to the service thread
// and the pointer is left set.
void MpTimerFree(MP_TIMER** timer);
// The NDIS timer routine of every MP_TIMER. DISPATCH.
void ndis_timer_handler(PVOID system1, PVOID context, PVOID system2, PVOID system3);
// Runs the expiries parked while the adapter deferred timers. Call after the
// defer flag has been cleared. PASSIVE or DISPATCH.
void MpTimerRunDeferred(MP_ADAPTER* adapter);
// Number of timer routines running from an expiry at this moment.
LONG MpGetPendingTimerCount(MP_ADAPTER* adapter);

// Timer service: finishes frees requested at DISPATCH, on a thread of its own.
NTSTATUS MpTimerThreadInit(MP_ADAPTER* adapter);
// Stops the service; afterwards MpTimerSet refuses. Returns 0. PASSIVE.
NTSTATUS MpTimerThreadShutdown(MP_ADAPTER* adapter);
// The miniport's names for the timer service's start and stop (its work list
// of deferred timers and its thread).
inline NTSTATUS MpWorkitemListInit(MP_ADAPTER* adapter) { return MpTimerThreadInit(adapter); }
inline NTSTATUS MpWorkitemListStop(MP_ADAPTER* adapter) { return MpTimerThreadShutdown(adapter); }
void MpTimerThreadQueue(MP_TIMER* entry);
void MpTimerThreadRoutine(PVOID adapter);
void MpTimerFreeDeferred(PVOID timer);

// ---- device-layer periodic timer ---------------------------------------------

constexpr uint32_t KEL_INTERNAL_TIMER_MAGIC = 0xABCD9876;

struct kel_internal_timer;
// Non-zero: stop; zero: run again after the period.
typedef int (*kel_internal_timer_fn)(void* arg, kel_internal_timer* timer, PVOID system2, PVOID system3);

// Embedded in its owner.
struct kel_internal_timer {
    MP_TIMER* os_timer;
    uint8_t active;          // 1 between start and stop
    uint32_t period;         // ms; interlocked once started (its routine re-arms with it)
    void* arg;               // first argument of the callback
    kel_internal_timer_fn callback;
    uint32_t magic;          // KEL_INTERNAL_TIMER_MAGIC while initialised
};

// Timer-module initialisation hook of the device layer's attach: nothing to do.
bool kel_internal_timer_module_init(void);
bool kel_internal_timer_init(void* osdev, kel_internal_timer* timer, uint32_t period_ms, kel_internal_timer_fn callback,
                             void* arg);
bool kel_internal_timer_start(kel_internal_timer* timer);
bool kel_internal_timer_cancel(kel_internal_timer* timer);
void kel_internal_timer_free(kel_internal_timer* timer);
void kel_internal_timer_set_period(kel_internal_timer* timer, uint32_t period_ms);
bool kel_internal_timer_is_active(kel_internal_timer* timer);
bool kel_internal_timer_is_initialized(kel_internal_timer* timer);
// The MP_TIMER routine of every kel_internal_timer.
void _kel_internal_timer_handler(PVOID system1, PVOID context, PVOID system2, PVOID system3);
