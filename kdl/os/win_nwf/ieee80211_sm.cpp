// Hierarchical state-machine engine.
#include "kdl/os/win_nwf/ieee80211_sm.h"

#include <cstring>

#include "kdl/os/win_nwf/hw_bus_info.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/kdl_mem.h"

// Every engine message goes to the machine's print callback, if any.
#define HSM_PRINT(print, context, ...)         \
    do {                                       \
        if (print)                             \
            (print)((context), __VA_ARGS__);   \
    } while (0)
// Runs table-driven state machines whose states can nest. Creation checks the whole table first,
// so later climbs through parents and descents through initial sub-states come to an end and need
// no checks of their own. A posted event goes through the queue to the handler, which offers it
// from the current state upwards; an event routine may then ask for a change of state, judged
// against the state whose routine is running. Of the machine's changing fields, posters touch only
// the current state, the history ring and the queue, which is why the first is atomic and the
// second is locked.
#define SM_PRINT(sm, ...) HSM_PRINT((sm)->print, (sm)->ctx, __VA_ARGS__)

namespace {

constexpr const char* kUnknownEvent = "UNKOWN_EVENT";
constexpr const char* kUnknownState = "UNKNOWN_STATE";

kdl_mem_handle* mem_handle_of(void* osdev) { return ((HW_BUS_INFO*)osdev)->MemoryHandle; }

bool is_state_id(uint32_t id, uint32_t num_states) { return id != IEEE80211_HSM_STATE_NONE && id < num_states; }

// Checks the table entry by entry; the first fault is printed and fails the
// check. Every id is bounds-checked before it indexes the table.
bool validate_table(const char* name, void* context, ieee80211_hsm_print_fn print,
                    const ieee80211_sm_state_desc* table, uint32_t num_states)
{
    for (uint32_t i = 0; i < num_states; i++) {
        const ieee80211_sm_state_desc* s = &table[i];
        // The engine finds a state by using its id as the index, so each entry has to sit at its
        // own id.
        if (s->id >= IEEE80211_HSM_MAX_STATES || s->id != i) {
            HSM_PRINT(print, context, "HSM: %s : entry %d has invalid state %d \n", name, (int)i, (int)s->id);
            return false;
        }
        if (s->parent != IEEE80211_HSM_STATE_NONE && !is_state_id(s->parent, num_states)) {
            HSM_PRINT(print, context, "HSM: %s : entry %d has invalid parent %d \n", name, (int)i, (int)s->parent);
            return false;
        }
        if (s->initial_substate != IEEE80211_HSM_STATE_NONE && !is_state_id(s->initial_substate, num_states)) {
            HSM_PRINT(print, context, "HSM: %s : entry %d has invalid initial sub state %d \n", name, (int)i,
                      (int)s->initial_substate);
            return false;
        }
        if (s->is_super && s->initial_substate == IEEE80211_HSM_STATE_NONE) {
            HSM_PRINT(print, context, "HSM: %s : entry %d is marked as super state but has no initial sub state \n",
                      name, (int)i);
            return false;
        }
        if (!s->is_super && s->initial_substate != IEEE80211_HSM_STATE_NONE) {
            HSM_PRINT(print, context, "HSM: %s : entry %d is not a super state but has initial sub state \n", name,
                      (int)i);
            return false;
        }
        // The index is good here, because the tests above leave a super state only with a valid
        // sub-state id. The link must hold both ways: a change of state goes down through
        // initial_substate, while delivery and exit climb back through parent.
        if (s->is_super && table[s->initial_substate].parent != i) {
            HSM_PRINT(print, context, "HSM: %s : entry %d initial sub state is not a sub state \n", name, (int)i);
            return false;
        }
        // Walks from the entry to the top level, since a ring of parents would keep delivery and
        // the exit loop climbing for ever. If 0 and 1 are super states naming each other as parent
        // and initial sub-state, the walk marks 0, then 1, and meets 0 again. Descents end for the
        // same reason, as each initial sub-state has its super state as parent.
        bool visited[IEEE80211_HSM_MAX_STATES] = {};
        for (uint32_t cur = i;;) {
            if (visited[cur]) {
                HSM_PRINT(print, context, "HSM: %s : detected a loop with entry %d \n", name, (int)i);
                return false;
            }
            visited[cur] = true;
            const uint32_t parent = table[cur].parent;
            if (parent == IEEE80211_HSM_STATE_NONE)
                break;
            if (parent >= num_states) {  // an entry not checked yet
                HSM_PRINT(print, context, "HSM: %s : entry %d has invalid parent %d \n", name, (int)cur, (int)parent);
                return false;
            }
            if (!table[parent].is_super) {
                HSM_PRINT(print, context, "HSM: %s : state %d is marked as perent of %d but is not a super state \n",
                          name, (int)parent, (int)cur);
                return false;
            }
            cur = parent;
        }
    }
    return true;
}

const char* event_name(ieee80211_sm* sm, uint16_t event)
{
    if (event < sm->num_event_names && sm->event_names[event])
        return sm->event_names[event];
    return kUnknownEvent;
}

}  // namespace

ieee80211_sm* ieee80211_sm_create(void* osdev, const char* name, void* context, uint8_t initial_state,
                                  const ieee80211_sm_state_desc* state_table, uint8_t num_states,
                                  uint8_t queue_depth, uint16_t event_data_size, int mode, uint32_t flags,
                                  ieee80211_hsm_print_fn print, const char* const* event_names,
                                  uint32_t num_event_names)
{
    if (!name)
        name = "";
    // Must come before the table check, whose visited array has room for only 200 states.
    if (num_states > IEEE80211_HSM_MAX_STATES)
        return nullptr;
    if (!validate_table(name, context, print, state_table, num_states))
        return nullptr;
    // The machine starts in this state; it must index the table.
    if (!is_state_id(initial_state, num_states)) {
        HSM_PRINT(print, context, "HSM: %s : initial state %d is not a valid state \n", name, (int)initial_state);
        return nullptr;
    }

    auto* sm = (ieee80211_sm*)OS_MALLOC(mem_handle_of(osdev), sizeof(ieee80211_sm), nullptr);
    if (!sm) {
        HSM_PRINT(print, context, "HSM: %s : hsm allocation failed \n", name);
        return nullptr;
    }
    std::memset(sm, 0, sizeof *sm);

    if (OS_MESGQ_INIT(osdev, &sm->queue, event_data_size, queue_depth, ieee80211_sm_event_handler, sm,
                      (uint32_t)mode, (uint8_t)(flags & IEEE80211_HSM_FLAG_SYNC)) != STATUS_SUCCESS) {
        HSM_PRINT(print, context, "HSM: %s : OS_MESGQ_INIT  failed \n", name);
        OS_FREE(mem_handle_of(osdev), sm);
        return nullptr;
    }

    ieee80211_sm_history_init(sm);
    // Taken as given, with no descent: if this is a super state, the machine rests in the super
    // state itself until a change of state.
    sm->cur_state = initial_state;
    sm->num_states = num_states;
    sm->osdev = osdev;
    sm->state_info = state_table;
    sm->ctx = context;
    sm->last_event = 0xFF;
    sm->print = print;
    // The two flag words are separate though both use 0x1: in the argument it asks for synchronous
    // delivery, here it marks a running transition. Storing one in the other would confuse them.
    sm->flags &= ~IEEE80211_HSM_IN_TRANSITION;
    sm->event_names = event_names;
    // With no table the count becomes 0, so the bounds test in event_name turns every id away
    // before the null pointer is indexed.
    sm->num_event_names = event_names ? num_event_names : 0;
    // A longer name is cut so that the field stays terminated.
    std::strncpy(sm->name, name, IEEE80211_HSM_MAX_NAME - 1);
    sm->name[IEEE80211_HSM_MAX_NAME - 1] = '\0';
    return sm;
}

void ieee80211_sm_stop(ieee80211_sm* sm) { OS_MESGQ_DESTROY(&sm->queue); }

void ieee80211_sm_free(ieee80211_sm* sm)
{
    OS_MESGQ_DESTROY(&sm->queue);   // nothing when stopped already
    // Freed through the handle that allocated it.
    OS_FREE(mem_handle_of(sm->osdev), sm);
}

NTSTATUS ieee80211_sm_post_event(ieee80211_sm* sm, uint16_t event, uint16_t length, const void* data)
{
    // Posted from any context while the machine's own context changes state.
    const uint8_t state = __atomic_load_n(&sm->cur_state, __ATOMIC_RELAXED);
    // Recorded before the send, so that the posted record comes ahead of the delivered one; a send
    // that fails leaves its record in the ring as well.
    ieee80211_sm_history_add(sm, IEEE80211_HSM_HIST_EVENT_POSTED, state, state, event);
    NTSTATUS status = OS_MESGQ_SEND(&sm->queue, event, length, data);
    if (status != STATUS_SUCCESS)
        SM_PRINT(sm, "HSM: %s : FAILED to deliver event %d !!! \n", sm->name, (int)event);
    return status;
}

NTSTATUS ieee80211_sm_post_event_sync(ieee80211_sm* sm, uint16_t event, uint16_t length, const void* data, void*)
{
    NTSTATUS status = os_mesgq_send_sync(&sm->queue, event, length, data);
    if (status != STATUS_SUCCESS)
        SM_PRINT(sm, "HSM: %s : FAILED to deliver event %d !!! \n", sm->name, (int)event);
    return status;
}

void ieee80211_sm_event_handler(void* context, uint16_t event, uint16_t length, void* data)
{
    auto* sm = (ieee80211_sm*)context;
    if (event == IEEE80211_HSM_EVENT_NONE) {
        SM_PRINT(sm, "HSM: %s : invalid event %d\n", sm->name, (int)event);
        return;
    }
    // Keeps the low byte only: event 300 is stored as 44. The history record below holds the full
    // id.
    sm->last_event = (uint8_t)event;
    ieee80211_sm_history_add(sm, IEEE80211_HSM_HIST_EVENT_DELIVERED, sm->cur_state, sm->cur_state, event);
    if (sm->event_names)
        SM_PRINT(sm, "HSM: %s :current state %s event %s[%d] \n", sm->name, ieee80211_sm_current_state_name(sm),
                 event_name(sm, event), (int)event);
    else
        SM_PRINT(sm, "HSM: %s :current state %s event %d \n", sm->name, ieee80211_sm_current_state_name(sm),
                 (int)event);

    int handled = 0;
    // The climb goes by a local copy and not by cur_state. A routine that changes state and still
    // returns 0 therefore has the event offered next to the parent of its own state, not to a
    // parent of the new one.
    for (uint8_t state = sm->cur_state; !handled;) {
        const ieee80211_sm_state_desc* s = &sm->state_info[state];
        // Set before the call because ieee80211_sm_change_state reads it to learn which level is
        // asking.
        sm->event_state = state;
        if (s->event)
            handled = s->event(sm->ctx, event, length, data);
        if (s->parent == IEEE80211_HSM_STATE_NONE)
            break;
        state = s->parent;
    }
    if (!handled)
        SM_PRINT(sm, "HSM: %s : event %d not handled in state %s \n", sm->name, (int)event,
                 ieee80211_sm_current_state_name(sm));
}

NTSTATUS ieee80211_sm_change_state(ieee80211_sm* sm, uint8_t target)
{
    // A transition asked for by an entry or exit routine would overwrite the
    // one running; it is refused and the running one goes on untouched.
    if (sm->flags & IEEE80211_HSM_IN_TRANSITION) {
        kel_assert_noop("can not call state transition from entry/exit routines");
        return STATUS_INVALID_DEVICE_STATE;
    }
    sm->flags |= IEEE80211_HSM_IN_TRANSITION;
    ieee80211_sm_history_add(sm, IEEE80211_HSM_HIST_TRANSITION, sm->cur_state, target, 0xFF);

    // The flag is already set here, so each refusal below has to clear it; left set, it would make
    // all later changes fail.
    if (!is_state_id(target, sm->num_states)) {
        SM_PRINT(sm, "HSM: %s : to state %d needs to be a valid state current_state=%d\n", sm->name, (int)target,
                 (int)sm->cur_state);
        sm->flags &= ~IEEE80211_HSM_IN_TRANSITION;
        return STATUS_INVALID_PARAMETER;
    }
    const ieee80211_sm_state_desc* table = sm->state_info;
    // Compares with the state whose routine is running, not with cur_state, so that a super state
    // can move the machine at its own level. Suppose state 2 lies in super state 0, and state 3 is
    // at the top level. If 2 passes the event up and 0 asks for 3, both parents are 255 and the
    // move is allowed; asked for by 2 itself, it is 255 against 0 and is refused.
    if (table[target].parent != table[sm->event_state].parent) {
        SM_PRINT(sm, "HSM: %s : invalid transition from %d to %d .do not have the same parent \n", sm->name,
                 (int)sm->event_state, (int)target);
        sm->flags &= ~IEEE80211_HSM_IN_TRANSITION;
        return STATUS_INVALID_PARAMETER;
    }

    SM_PRINT(sm, "HSM: %s: transition %s => %s \n", sm->name, ieee80211_sm_current_state_name(sm),
             ieee80211_sm_state_name(sm, target));
    // Set before the exit routines run, so that they can learn the target through
    // ieee80211_sm_next_state while the current state is still the old one.
    sm->next_state = target;

    // Exit the current state and every state enclosing it.
    for (uint8_t state = sm->cur_state;;) {
        if (table[state].exit)
            table[state].exit(sm->ctx);
        if (table[state].parent == IEEE80211_HSM_STATE_NONE)
            break;
        state = table[state].parent;
    }
    // Enter the target and its chain of initial sub-states.
    for (uint8_t state = target;;) {
        if (table[state].entry)
            table[state].entry(sm->ctx);
        // Stored after the entry routine, which therefore still sees the state before it as
        // current. For target 3 with initial sub-state 4, the entry of 3 sees the old state and
        // the entry of 4 sees 3.
        __atomic_store_n(&sm->cur_state, state, __ATOMIC_RELAXED);
        state = table[state].initial_substate;
        if (state == IEEE80211_HSM_STATE_NONE)
            break;
        SM_PRINT(sm, "HSM: %s: Entering Initial sub state %s \n", sm->name, ieee80211_sm_state_name(sm, state));
    }
    // The target may have been a super state: in the example above next_state was 3 and now
    // becomes 4, where the descent ended.
    sm->next_state = sm->cur_state;
    sm->flags &= ~IEEE80211_HSM_IN_TRANSITION;
    return STATUS_SUCCESS;
}

NTSTATUS ieee80211_sm_force_state(ieee80211_sm* sm, uint8_t state, os_mesg_handler_t drain)
{
    if (!is_state_id(state, sm->num_states)) {
        SM_PRINT(sm, "HSM: %s : to state %d needs to be a valid state current_state=%d\n", sm->name, (int)state,
                 (int)sm->cur_state);
        return STATUS_INVALID_PARAMETER;
    }
    // The id is tested before this, so a bad one costs no events. The drain comes ahead of the
    // store, so a drain routine that asks for the current state gets the old one.
    os_mesgq_drain(&sm->queue, drain);
    __atomic_store_n(&sm->cur_state, state, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

uint8_t ieee80211_sm_current_state(ieee80211_sm* sm) { return __atomic_load_n(&sm->cur_state, __ATOMIC_RELAXED); }
uint8_t ieee80211_sm_next_state(ieee80211_sm* sm) { return sm->next_state; }
const char* ieee80211_sm_current_state_name(ieee80211_sm* sm) { return ieee80211_sm_state_name(sm, sm->cur_state); }

const char* ieee80211_sm_state_name(ieee80211_sm* sm, uint8_t state)
{
    return is_state_id(state, sm->num_states) ? sm->state_info[state].name : kUnknownState;
}

void ieee80211_sm_history_init(ieee80211_sm* sm)
{
    kdl_os_spin_lock_init(&sm->history_lock);
    sm->history_index = 0;
}

void ieee80211_sm_history_add(ieee80211_sm* sm, uint32_t kind, uint8_t state_a, uint8_t state_b, uint32_t value)
{
    // Posters write from their own context while the machine's delivery
    // writes from its work item: the record is filled under the lock too,
    // or a wrapped ring would mix two writers' records in one slot.
    kdl_os_spin_lock(&sm->history_lock);
    const int32_t index = sm->history_index;
    // The index runs from 0 to 9: after slot 9 the next is 0, so the eleventh record replaces the
    // first.
    sm->history_index = index + 1 == (int32_t)IEEE80211_HSM_HISTORY_DEPTH ? 0 : index + 1;
    ieee80211_sm_history_rec* rec = &sm->history[index];
    std::memset(rec, 0, sizeof *rec);
    rec->kind = kind;
    rec->value = value;
    rec->state_a = state_a;
    rec->state_b = state_b;
    os_spin_unlock(&sm->history_lock);
}
