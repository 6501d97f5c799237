// Message queues: fixed-size messages copied in by senders at PASSIVE or
// DISPATCH and delivered in order, one at a time, to one handler, either from
// a zero-delay timer at DISPATCH (delivery mode 2) or from a work item at
// PASSIVE holding the adapter's second mutex (every other mode). All slots are
// allocated at creation; sending never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/mp_timer.h"
#include "kdl/os/win_nwf/mp_workitem.h"

// Delivery mode of a queue delivered from its timer at DISPATCH.
constexpr uint32_t OS_MESGQ_DELIVERY_TIMER = 2;
// Flags bit 0: synchronous queue (refused on this OS).
constexpr uint8_t OS_MESGQ_FLAG_SYNC = 0x1;

// Result of scheduling while the delivery work item is still pending: that
// pending run delivers the message.
constexpr NTSTATUS OS_MESGQ_STATUS_ALREADY_SCHEDULED = (NTSTATUS)0xC0232001;

// One slot. The message data (the queue's message size in bytes) follows the
// record directly; os_mesg_data() gives its address.
struct os_mesg {
    os_mesg* next;     // pending or free list; null at the end
    uint16_t type;     // message type (state machines: the event id)
    uint16_t length;   // bytes of data in this message
};
inline uint8_t* os_mesg_data(os_mesg* m) { return (uint8_t*)(m + 1); }

struct os_mesgq;

// Handler: (handler context, type, length, data or null when length is 0).
typedef void (*os_mesg_handler_t)(void* context, uint16_t type, uint16_t length, void* data);
// Delivery lock and unlock, on the queue's lock argument.
typedef void (*os_mesgq_lock_fn)(void* lock_argument);
// Raises one delivery of the queue; called with the queue lock held.
typedef LONG (*os_mesgq_schedule_fn)(os_mesgq* queue);

// Usually embedded in its owner. The fields up to lock_arg are the queue's
// contract; the ones after it track deliveries so that a destroy can wait
// for them.
struct os_mesgq {
    void* osdev;                    // creator's OS device record; its allocator handle holds the slots
    uint32_t mode;                  // OS_MESGQ_DELIVERY_TIMER, or work-item delivery
    LONG num_queued;                // messages pending or being delivered; lock
    uint32_t mesg_len;              // data bytes per slot
    uint8_t* mesg_buf;              // count slots, back to back
    os_mesg* pending_head;          // FIFO; lock
    os_mesg** pending_tail;         // last next field, or &pending_head when empty; lock
    os_mesg* free_head;             // lock
    os_mesg** free_tail;            // lock
    kdl_os_spinlock lock;           // queue lock: both lists, the count, the tracking fields below
    kdl_os_spinlock dlv_spin;       // mode 2: held around each handler call
    KGUARDED_MUTEX dlv_mutex;       // other modes: held around each handler call
    MP_TIMER* timer;                // mode 2: delivery timer
    os_workitem work;               // other modes: delivery work record
    os_mesg_handler_t handler;
    void* handler_ctx;
    uint8_t flags;                  // OS_MESGQ_FLAG_SYNC; always clear
    void* current_thread;           // reserved for synchronous delivery; always null
    os_mesgq_lock_fn dlv_lock;
    os_mesgq_lock_fn dlv_unlock;
    os_mesgq_schedule_fn schedule;
    void* lock_arg;                 // &dlv_spin (mode 2) or &dlv_mutex

    LONG delivering;                // delivery loops running; lock
    PKTHREAD delivery_thread;       // thread of the running loop; lock
    uint8_t destroying;             // set by OS_MESGQ_DESTROY: no loop starts, a running one stops; lock
};
static_assert(offsetof(os_mesgq, mode) > offsetof(os_mesgq, osdev));
static_assert(offsetof(os_mesgq, num_queued) > offsetof(os_mesgq, mode));
static_assert(offsetof(os_mesgq, mesg_len) > offsetof(os_mesgq, num_queued));
static_assert(offsetof(os_mesgq, mesg_buf) > offsetof(os_mesgq, mesg_len));
static_assert(offsetof(os_mesgq, pending_head) > offsetof(os_mesgq, mesg_buf));
static_assert(offsetof(os_mesgq, free_head) > offsetof(os_mesgq, pending_tail));
static_assert(offsetof(os_mesgq, lock) > offsetof(os_mesgq, free_tail));
static_assert(offsetof(os_mesgq, dlv_spin) > offsetof(os_mesgq, lock));
static_assert(offsetof(os_mesgq, dlv_mutex) > offsetof(os_mesgq, dlv_spin));
static_assert(offsetof(os_mesgq, timer) > offsetof(os_mesgq, dlv_mutex));
static_assert(offsetof(os_mesgq, work) > offsetof(os_mesgq, timer));
static_assert(offsetof(os_mesgq, handler) > offsetof(os_mesgq, work));
static_assert(offsetof(os_mesgq, handler_ctx) > offsetof(os_mesgq, handler));
static_assert(offsetof(os_mesgq, flags) > offsetof(os_mesgq, handler_ctx));
static_assert(offsetof(os_mesgq, current_thread) > offsetof(os_mesgq, flags));
static_assert(offsetof(os_mesgq, dlv_unlock) > offsetof(os_mesgq, dlv_lock));
static_assert(offsetof(os_mesgq, schedule) > offsetof(os_mesgq, dlv_unlock));
static_assert(offsetof(os_mesgq, lock_arg) > offsetof(os_mesgq, schedule));

// Creates the queue in place: count slots of mesg_len data bytes from the OS
// device record's allocator handle, then the delivery timer (mode 2) or work
// item. 0; 0xC000000D when sync is set (nothing changed); 0xC000009A when
// the slots, the timer or the work item cannot be had (nothing left
// allocated). PASSIVE or DISPATCH.
NTSTATUS OS_MESGQ_INIT(void* osdev, os_mesgq* queue, uint32_t mesg_len, uint32_t count, os_mesg_handler_t handler,
                       void* handler_ctx, uint32_t mode, uint8_t sync);
// Copies the message into a free slot and schedules a delivery when the queue
// was empty. 0; 0xC000009A when no slot is free (the message is lost);
// 0xC000000D when length exceeds the message size (refused, nothing copied).
// PASSIVE or DISPATCH.
NTSTATUS OS_MESGQ_SEND(os_mesgq* queue, uint16_t type, uint16_t length, const void* data);
// Not supported: reports through the assertion sink, returns 0xC00000BB.
NTSTATUS os_mesgq_send_sync(os_mesgq* queue, uint16_t type, uint16_t length, const void* data);
// Takes every pending message off at once, handing each to callback (when
// given) with the queue lock held (DISPATCH). Mode 2 cancels the delivery
// timer first; a scheduled work item is left to find the queue empty.
void os_mesgq_drain(os_mesgq* queue, os_mesg_handler_t callback);
// Stops delivery, discards what is pending and frees the slots. At PASSIVE
// it waits for a handler running on another thread and for a delivery run
// already handed to NDIS; a run still on the adapter's work list is taken
// off it. A run handed to NDIS that it cannot wait for (the caller holds the
// adapter's second mutex, or runs at DISPATCH) is handed the work item's
// free and touches nothing of the queue. Not from the queue's own handler
// (reported as misuse, not waited for).
void OS_MESGQ_DESTROY(os_mesgq* queue);

// ---- delivery --------------------------------------------------------------
// Mode 2 schedule: arms the delivery timer for 0 ms; MpTimerSet's result.
LONG ieee80211_p2p_mesgq_defer_cb(os_mesgq* queue);
// MP_TIMER routine of mode-2 queues: runs the delivery loop at DISPATCH.
void os_mesgq_deferred_handler(PVOID system1, PVOID queue, PVOID system2, PVOID system3);
// Delivery loop: hands pending messages to the handler, in order, under the
// delivery lock, until none is left. A message sent by the handler is picked
// up by the same loop.
void os_mesgq_drain_messages(os_mesgq* queue);
// Work-item schedule: os_mesgq_drain_deferred, printing a failure.
LONG schedule_state_machine_low_priority(os_mesgq* queue);
// Queues the record's work item once: 0; OS_MESGQ_STATUS_ALREADY_SCHEDULED
// while a run is pending; 0xC0000001 when the adapter's worker refuses it.
NTSTATUS os_mesgq_drain_deferred(os_workitem* record, os_mesgq* queue);
// Work-item routine: clears the pending flag and runs the delivery loop. A
// run whose queue a destroy handed the work item frees it and returns.
void os_mesgq_handler_low_priority(PVOID queue, MP_WORKITEM* work_item);
