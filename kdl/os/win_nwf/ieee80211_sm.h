// Hierarchical state-machine engine: the one engine every protocol-layer
// state machine runs on.
//
// A machine is a table of states indexed by state id. A state may sit inside
// a super state (its parent); a super state names the sub-state entered with
// it. Events are posted into the machine's own message queue and delivered
// later, one at a time, in the queue's delivery context (mode 2: DISPATCH from
// a timer; other modes: PASSIVE from a work item). Delivery offers the event
// to the current state's event routine and then to each parent in turn until
// one returns non-zero. Event routines change state with
// ieee80211_sm_change_state, which runs the exit routines from the current
// state up to the top level and the entry routines from the target down its
// chain of initial sub-states. State routines of one machine never run
// concurrently. Every step is reported through the machine's print callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdl/os/win_nwf/kdl_os.h"
#include "kdl/os/win_nwf/os_mesgq.h"

constexpr uint8_t IEEE80211_HSM_STATE_NONE = 255;   // no parent / no initial sub-state / invalid target
constexpr uint16_t IEEE80211_HSM_EVENT_NONE = 255;  // reserved, never delivered
constexpr uint32_t IEEE80211_HSM_MAX_STATES = 200;  // state ids 0..199
constexpr uint32_t IEEE80211_HSM_MAX_NAME = 64;     // name field, terminator included
constexpr uint32_t IEEE80211_HSM_HISTORY_DEPTH = 10;

// Flags of ieee80211_sm_create.
constexpr uint32_t IEEE80211_HSM_FLAG_SYNC = 0x1;   // synchronous delivery: refused on this OS
// Machine flags word.
constexpr uint32_t IEEE80211_HSM_IN_TRANSITION = 0x1;

// History record kinds.
constexpr uint32_t IEEE80211_HSM_HIST_TRANSITION = 1;
constexpr uint32_t IEEE80211_HSM_HIST_EVENT_DELIVERED = 2;
constexpr uint32_t IEEE80211_HSM_HIST_EVENT_POSTED = 3;

// State routines; context is the machine's context.
typedef void (*ieee80211_hsm_entry_fn)(void* context);
typedef void (*ieee80211_hsm_exit_fn)(void* context);
// Non-zero: the event is handled (not offered to the parents). data points at
// the queued copy of the event data, or is null when length is 0.
typedef int (*ieee80211_hsm_event_fn)(void* context, uint16_t event, uint16_t length, void* data);
// Receives every engine message; the format starts with "HSM: " and the
// machine's name.
typedef void (*ieee80211_hsm_print_fn)(void* context, const char* format, ...);

// One state, at index id of its machine's table. The owner keeps the table
// for the machine's life.
struct ieee80211_sm_state_desc {
    uint8_t id;                       // == index, < 200
    uint8_t parent;                   // enclosing super state, or IEEE80211_HSM_STATE_NONE
    uint8_t initial_substate;         // super states: sub-state entered with it; else NONE
    uint8_t is_super;                 // non-zero when other states name this one as parent
    const char* name;
    ieee80211_hsm_entry_fn entry;     // optional
    ieee80211_hsm_exit_fn exit;       // optional
    ieee80211_hsm_event_fn event;     // required
};

struct ieee80211_sm_history_rec {
    uint32_t kind;      // IEEE80211_HSM_HIST_*
    uint32_t value;     // 255 for a transition, else the event id
    uint8_t state_a;    // the current state
    uint8_t state_b;    // the target of a transition, else the current state
};

// One allocation per machine. Fields are read through the accessors below;
// the record is laid out for inspection with a debugger.
struct ieee80211_sm {
    char name[IEEE80211_HSM_MAX_NAME];  // first, so the record prints as its name; always terminated
    uint8_t cur_state;
    uint8_t next_state;                 // target of the running transition; == cur_state after it
    uint8_t event_state;                // state whose event routine runs (or ran last)
    uint8_t num_states;
    uint8_t last_event;                 // low byte of the last delivered event; 255 at creation
    void* osdev;                        // creator's OS device record; its allocator holds this record
    const ieee80211_sm_state_desc* state_info;
    void* ctx;                          // argument of every state routine and of the print callback
    uint32_t flags;                     // IEEE80211_HSM_IN_TRANSITION
    os_mesgq queue;                     // the event queue; its handler is ieee80211_sm_event_handler
    const char* const* event_names;     // optional, indexed by event id
    uint32_t num_event_names;
    kdl_os_spinlock history_lock;       // guards history_index and the records
    int32_t history_index;              // next ring slot, 0..9
    ieee80211_sm_history_rec history[IEEE80211_HSM_HISTORY_DEPTH];
    ieee80211_hsm_print_fn print;       // optional
};
static_assert(offsetof(ieee80211_sm, name) == 0, "the record prints as its name");
static_assert(offsetof(ieee80211_sm, cur_state) == IEEE80211_HSM_MAX_NAME);
static_assert(offsetof(ieee80211_sm, last_event) == IEEE80211_HSM_MAX_NAME + 4);
static_assert(offsetof(ieee80211_sm, queue) > offsetof(ieee80211_sm, flags));
static_assert(offsetof(ieee80211_sm, history) > offsetof(ieee80211_sm, history_index));
static_assert(offsetof(ieee80211_sm, print) > offsetof(ieee80211_sm, history));

typedef ieee80211_sm* ieee80211_hsm_t;

// Creates a machine in its initial state (whose entry routine is not run).
// The table is checked first; each fault is printed and gives null, as do a
// failed allocation and a refused queue (synchronous flag, no memory). The
// event queue holds queue_depth events of event_data_size bytes, delivered
// per mode (2: DISPATCH from a timer; other values: PASSIVE from a work item).
// event_names (optional) is indexed by event id, num_event_names entries.
// PASSIVE or DISPATCH.
ieee80211_sm* ieee80211_sm_create(void* osdev, const char* name, void* context, uint8_t initial_state,
                                  const ieee80211_sm_state_desc* state_table, uint8_t num_states,
                                  uint8_t queue_depth, uint16_t event_data_size, int mode, uint32_t flags,
                                  ieee80211_hsm_print_fn print, const char* const* event_names,
                                  uint32_t num_event_names);
// Destroys the queue (pending events are discarded) and frees the machine.
// Not from the machine's own state routines. PASSIVE to wait for a delivery
// running on another thread.
void ieee80211_sm_free(ieee80211_sm* sm);
// Destroys the queue only: no delivery runs once it returns (a running one
// is waited for, as by the free) and later posts are refused, while the
// machine stays for its owner's routines that may still post (a timer's)
// until the owner frees it. Same contexts as the free.
void ieee80211_sm_stop(ieee80211_sm* sm);

// Queues a copy of the event. 0; 0xC000009A when the queue is full and
// 0xC000000D when length exceeds the event data size (both printed as
// "FAILED to deliver"; the event is dropped). PASSIVE or DISPATCH.
NTSTATUS ieee80211_sm_post_event(ieee80211_sm* sm, uint16_t event, uint16_t length, const void* data);
// Synchronous posting is not supported: delivers nothing, returns 0xC00000BB.
NTSTATUS ieee80211_sm_post_event_sync(ieee80211_sm* sm, uint16_t event, uint16_t length, const void* data,
                                      void* extra);
// The queue's handler: offers one event to the current state and its parents.
void ieee80211_sm_event_handler(void* sm, uint16_t event, uint16_t length, void* data);

// Moves to target, a sibling of the state handling the current event (or that
// state itself); called from event routines. 0 when done; 0xC0000184 when
// called from an entry or exit routine (the running transition goes on
// untouched); 0xC000000D for an invalid target or one with another parent.
NTSTATUS ieee80211_sm_change_state(ieee80211_sm* sm, uint8_t target);
// Hands every pending event to drain (or discards them when null), then
// sets the current state without running exit or entry routines.
// 0, or 0xC000000D when state is not in the table (nothing changed).
NTSTATUS ieee80211_sm_force_state(ieee80211_sm* sm, uint8_t state, os_mesg_handler_t drain);

uint8_t ieee80211_sm_current_state(ieee80211_sm* sm);
uint8_t ieee80211_sm_next_state(ieee80211_sm* sm);
const char* ieee80211_sm_current_state_name(ieee80211_sm* sm);
// The table's name of the state; "UNKNOWN_STATE" for an id outside the table.
const char* ieee80211_sm_state_name(ieee80211_sm* sm, uint8_t state);

// History ring, for inspection with a debugger.
void ieee80211_sm_history_init(ieee80211_sm* sm);
void ieee80211_sm_history_add(ieee80211_sm* sm, uint32_t kind, uint8_t state_a, uint8_t state_b, uint32_t value);
