// The state-machine engine with random state tables and events: the input
// gives up to 16 states (parents, initial sub-states, super flags, checked by
// creation like any table), the queue's depth, data size and delivery mode,
// what each state's routines do for each event (claim it, change state,
// post another event, try a transition from an entry or exit routine, force
// a state), and the events posted. Deliveries run on the machine's queue as
// in the driver. Any sanitizer or verifier report is a finding; so is a
// machine left in a transition, in a state outside its table, a transition
// that ends elsewhere than its target's chain of initial sub-states, or a
// transition from an entry or exit routine that was not refused.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "platform/sim_control.h"

namespace {

constexpr uint32_t kMaxStates = 16;
constexpr uint32_t kEvents = 8;
constexpr NTSTATUS kNotFromEntryExit = (NTSTATUS)0xC0000184;

struct Script {
    ieee80211_sm* sm = nullptr;
    uint8_t num_states = 0;
    uint8_t action[kMaxStates][kEvents] = {};  // what each state does with each event
    uint8_t arg[kMaxStates][kEvents] = {};
    uint8_t on_entry[kMaxStates] = {};         // bit 0: try a transition; bit 1: post an event
    int depth = 0;                             // events posted from routines, bounded
};
Script* g_script = nullptr;

[[noreturn]] void fail(const char* what) { kel_fuzz::finding("state machine", what); }

void entry_or_exit(uint8_t state)
{
    Script* s = g_script;
    if (s->on_entry[state] & 1) {
        if (ieee80211_sm_change_state(s->sm, (uint8_t)(s->on_entry[state] >> 4)) != kNotFromEntryExit)
            fail("a transition from an entry or exit routine was not refused");
    }
    if ((s->on_entry[state] & 2) && s->depth < 64) {
        s->depth++;
        ieee80211_sm_post_event(s->sm, (uint16_t)(state % kEvents), 0, nullptr);
    }
}

template <int N>
void entry(void*)
{
    entry_or_exit(N);
}

template <int N>
void exit_routine(void*)
{
    entry_or_exit(N);
}

// Where a transition into target ends: a super state is entered down its
// chain of initial sub-states.
uint8_t settled_state(ieee80211_sm* sm, uint8_t target)
{
    uint8_t state = target;
    for (uint32_t i = 0; i < kMaxStates; i++) {
        const uint8_t next = sm->state_info[state].initial_substate;
        if (next == IEEE80211_HSM_STATE_NONE)
            break;
        state = next;
    }
    return state;
}

template <int N>
int event(void*, uint16_t ev, uint16_t length, void* data)
{
    Script* s = g_script;
    if (length && !data)
        fail("event data missing");
    const uint8_t a = s->action[N][ev % kEvents];
    const uint8_t arg = s->arg[N][ev % kEvents];
    switch (a % 6) {
    case 0:
        return 0;  // offered to the parent
    case 1:
        return 1;
    case 2: {
        const NTSTATUS st = ieee80211_sm_change_state(s->sm, arg);
        if (st == 0 && ieee80211_sm_current_state(s->sm) != settled_state(s->sm, arg))
            fail("a transition that succeeded did not end in its target's chain of initial sub-states");
        return 1;
    }
    case 3:
        if (s->depth < 64) {
            s->depth++;
            const uint8_t payload[8] = {arg, N, 1, 2, 3, 4, 5, 6};
            ieee80211_sm_post_event(s->sm, (uint16_t)(arg % (kEvents + 1)), (uint16_t)(arg % 9), payload);
        }
        return 1;
    case 4:
        ieee80211_sm_change_state(s->sm, (uint8_t)(arg % (s->num_states + 2)));
        return a & 8;
    default:
        return 0;
    }
}

template <int... N>
struct Routines {
    static constexpr ieee80211_hsm_entry_fn entries[] = {entry<N>...};
    static constexpr ieee80211_hsm_exit_fn exits[] = {exit_routine<N>...};
    static constexpr ieee80211_hsm_event_fn events[] = {event<N>...};
};
using All = Routines<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>;

void print(void*, const char* format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
}

const char* const kNames[kMaxStates] = {"S0", "S1", "S2",  "S3",  "S4",  "S5",  "S6",  "S7",
                                        "S8", "S9", "S10", "S11", "S12", "S13", "S14", "S15"};
const char* const kEventNames[] = {"E0", "E1", nullptr, "E3"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Machine& m = kel_fuzz::machine();
    kel_fuzz::Input in{data, size};
    const size_t before = kel_fuzz::allocations();
    Script script;
    g_script = &script;

    const uint8_t n = (uint8_t)(1 + in.u8() % kMaxStates);
    script.num_states = n;
    std::vector<ieee80211_sm_state_desc> table(n);
    for (uint8_t i = 0; i < n; i++) {
        const uint8_t parent = in.u8();
        const uint8_t initial = in.u8();
        table[i] = {
            (uint8_t)(in.u8() < 250 ? i : in.u8()),  // now and then a wrong id
            (uint8_t)(parent < 128 ? IEEE80211_HSM_STATE_NONE : parent % (n + 1)),
            (uint8_t)(initial < 128 ? IEEE80211_HSM_STATE_NONE : initial % (n + 1)),
            (uint8_t)(in.u8() & 1),
            kNames[i],
            (in.u8() & 1) ? All::entries[i] : nullptr,
            (in.u8() & 1) ? All::exits[i] : nullptr,
            All::events[i],
        };
        script.on_entry[i] = in.u8() & 0x3 ? in.u8() : 0;
        for (uint32_t e = 0; e < kEvents; e++) {
            script.action[i][e] = in.u8();
            script.arg[i][e] = (uint8_t)(in.u8() % (n + 1));
        }
    }
    const uint8_t initial_state = (uint8_t)(in.u8() % (n + 1));
    const uint8_t depth = (uint8_t)(1 + in.u8() % 8);
    const uint16_t data_size = in.u8() % 8;
    const int mode = (in.u8() & 1) ? (int)OS_MESGQ_DELIVERY_TIMER : 1;

    ieee80211_sm* sm = ieee80211_sm_create(&m.osdev, "fuzz", nullptr, initial_state, table.data(), n, depth, data_size,
                                           mode, 0, print, kEventNames, 4);
    if (sm) {
        script.sm = sm;
        while (!in.empty()) {
            const uint8_t op = in.u8();
            if (op < 200) {
                uint8_t bytes[8] = {};
                const uint16_t len = (uint16_t)(in.u8() % 10);
                in.take(bytes, len < 8 ? len : 8);
                ieee80211_sm_post_event(sm, (uint16_t)(op % (kEvents + 1)), len, bytes);
            } else if (op < 230) {
                plat::pump();
            } else if (op < 250) {
                ieee80211_sm_force_state(sm, (uint8_t)(in.u8() % (n + 2)), nullptr);
            } else {
                plat::quiesce();
            }
            if (sm->flags & IEEE80211_HSM_IN_TRANSITION)
                fail("left in a transition between deliveries");
            if (ieee80211_sm_current_state(sm) >= n)
                fail("current state outside the table");
        }
        plat::quiesce();
        ieee80211_sm_free(sm);
        plat::quiesce();
    }
    g_script = nullptr;
    kel_fuzz::check_no_leak(before);
    return 0;
}
