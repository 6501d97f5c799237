// Hierarchical state-machine engine: table checks, dispatch through parents,
// transitions, posting and the engine's messages.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/ieee80211_sm.h"
#include "tests/kdl/os/win_nwf/kdl_fixture.h"

namespace {

using kdl_test::KdlTest;

constexpr uint8_t NONE = IEEE80211_HSM_STATE_NONE;

// The machine's context: what the routines did, and what they should do.
struct Trace {
    // Takes the result of ieee80211_sm_create, so it stays null after a refused creation.
    // event_routine and TearDown both check for that before using it.
    ieee80211_sm* sm = nullptr;
    std::vector<std::string> log;                 // "entry N", "exit N", "event N:E"
    std::vector<std::string> prints;              // engine messages, formatted
    // A pair such as {3, 7} makes the routine of state 3 return 1 for event 7. A pair that is
    // absent makes it return 0, which the engine takes as a request to ask the parent state.
    std::set<std::pair<int, int>> handles;        // (state, event) pairs the routine claims
    // Runs inside the event routine, after the call is logged and before the return value is
    // computed. A test can therefore call ieee80211_sm_change_state from the place where a real
    // routine would.
    std::function<void(int state, uint16_t event, uint16_t length, void* data)> on_event;
    std::function<void(int state)> on_entry;
    std::vector<uint8_t> event_states;            // sm->event_state seen by each event routine
    std::vector<KIRQL> event_irqls;
};

// The context is the same Trace that the state routines receive. vsnprintf cuts at 255 characters
// and terminates, so a longer message would be stored shortened and an exact comparison with its
// full text would fail.
void sm_print(void* context, const char* format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ((Trace*)context)->prints.push_back(text);
}

// The engine passes a routine its context but no state id, so the id is baked in as a template
// argument. Each state thus gets its own function pointer, and the log can tell which one was
// called.
template <int N>
void entry_routine(void* context)
{
    auto* t = (Trace*)context;
    t->log.push_back("entry " + std::to_string(N));
    // The hook comes after the log line, so anything it sets off is logged behind "entry N".
    if (t->on_entry)
        t->on_entry(N);
}

template <int N>
void exit_routine(void* context)
{
    ((Trace*)context)->log.push_back("exit " + std::to_string(N));
}

template <int N>
int event_routine(void* context, uint16_t event, uint16_t length, void* data)
{
    auto* t = (Trace*)context;
    t->log.push_back("event " + std::to_string(N) + ":" + std::to_string(event));
    // Read before the hook runs, so a state change made by on_event cannot alter what is recorded.
    // 0xEE stands in when no machine is set.
    t->event_states.push_back(t->sm ? t->sm->event_state : 0xEE);
    t->event_irqls.push_back(KeGetCurrentIrql());
    if (t->on_event)
        t->on_event(N, event, length, data);
    // Looked up after the hook, so the answer does not depend on whether the hook changed the
    // state.
    return t->handles.count({N, (int)event}) ? 1 : 0;
}

// This array and the three below are indexed by state id and must keep the same order and length,
// because state() picks one element from each with the same index.
constexpr ieee80211_hsm_entry_fn kEntries[] = {entry_routine<0>, entry_routine<1>, entry_routine<2>, entry_routine<3>,
                                               entry_routine<4>, entry_routine<5>};
constexpr ieee80211_hsm_exit_fn kExits[] = {exit_routine<0>, exit_routine<1>, exit_routine<2>,
                                            exit_routine<3>, exit_routine<4>, exit_routine<5>};
constexpr ieee80211_hsm_event_fn kEvents[] = {event_routine<0>, event_routine<1>, event_routine<2>,
                                              event_routine<3>, event_routine<4>, event_routine<5>};
const char* const kNames[] = {"TOP_A", "A1", "TOP_B", "B1", "B11", "A2"};

// Builds one table row with the name and routines that belong to the id. The modulo keeps the
// index inside the six-element arrays: id 6 would borrow those of state 0. For example, state(3,
// 2, 4, true) is B1, a super state inside TOP_B that starts in B11.
ieee80211_sm_state_desc state(uint8_t id, uint8_t parent, uint8_t initial, bool super)
{
    return {id, parent, initial, (uint8_t)super, kNames[id % 6], kEntries[id % 6], kExits[id % 6], kEvents[id % 6]};
}

// TOP_A(0) {A1(1), A2(5)}   TOP_B(2) {B1(3) {B11(4)}}
std::vector<ieee80211_sm_state_desc> nested_table()
{
    // A row's position must equal its id, since the engine refuses a table where they differ; A2
    // is therefore last, although it belongs to TOP_A. The initial sub-states chain, so entering 2
    // leads through 3 to 4.
    return {state(0, NONE, 1, true), state(1, 0, NONE, false), state(2, NONE, 3, true),
            state(3, 2, 4, true),    state(4, 3, NONE, false), state(5, 0, NONE, false)};
}

// The index is the event id. The null at 1 gives the event-name cases an id that lies within the
// table but has no name.
const char* const kEventNames[] = {"EV_ZERO", nullptr, "EV_TWO"};

class SmTest : public KdlTest {
protected:
    void SetUp() override
    {
        KdlTest::SetUp();
        kdl_mem_framework_init(kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, main_.osdev(), nullptr, nullptr, nullptr);
        bring_up(main_);
    }
    void TearDown() override
    {
        // The machine is freed before the base fixture is torn down. A test that frees it by
        // itself must also set trace_.sm to null, or it would be freed a second time here.
        if (trace_.sm)
            ieee80211_sm_free(trace_.sm);
        trace_.sm = nullptr;
        KdlTest::TearDown();
    }

    // The default mode 2 is the one whose routines are expected at DISPATCH_LEVEL. depth is the
    // number of events the queue holds, and data_size the largest payload a post may carry.
    // Calling this again while a machine exists would overwrite the pointer that TearDown frees.
    ieee80211_sm* create(const std::vector<ieee80211_sm_state_desc>& table, uint8_t initial, int mode = 2,
                         uint8_t depth = 4, uint16_t data_size = 8, const char* name = "t",
                         const char* const* event_names = nullptr, uint32_t num_event_names = 0, uint32_t flags = 0)
    {
        // The fixture holds the rows for the rest of the test, so the pointer handed to the engine
        // does not depend on the caller's temporary vector.
        table_ = table;
        // The row count is narrowed to eight bits, so a table of 256 rows would be passed as 0.
        trace_.sm = ieee80211_sm_create(main_.osdev(), name, &trace_, initial, table_.data(), (uint8_t)table_.size(),
                                        depth, data_size, mode, flags, sm_print, event_names, num_event_names);
        return trace_.sm;
    }

    // Compares the whole text, including trailing spaces and the newline. It searches all messages
    // since the start of the test, so it cannot show which of two calls printed a text; tests that
    // need this count the matches instead.
    bool printed(const std::string& text)
    {
        for (const std::string& p : trace_.prints)
            if (p == text)
                return true;
        return false;
    }

    std::vector<ieee80211_sm_state_desc> table_;
    Trace trace_;
};

// ---- table checks ------------------------------------------------------------------

struct TableFaultCase {
    const char* desc;
    std::vector<ieee80211_sm_state_desc> table;
    uint8_t initial;
    const char* message;
};

class SmTableFaultTest : public SmTest, public ::testing::WithParamInterface<TableFaultCase> {};

// Exactly one message is required, so a check that reports a fault and then goes on to report a
// second one fails here. The size is asserted first because prints[0] must exist for the
// comparison.
TEST_P(SmTableFaultTest, IsRefusedWithItsMessageAndNothingAllocated)
{
    const TableFaultCase& c = GetParam();
    const size_t before = plat::outstanding_allocations();
    EXPECT_EQ(nullptr, create(c.table, c.initial)) << c.desc;
    ASSERT_EQ(1u, trace_.prints.size()) << c.desc;
    EXPECT_EQ(std::string(c.message), trace_.prints[0]) << c.desc;
    EXPECT_EQ(before, plat::outstanding_allocations());
}

// Changes the id alone and keeps the name and routines of the row passed in. This allows ids that
// do not match the row's position, or that go beyond the six named states.
ieee80211_sm_state_desc with_id(ieee80211_sm_state_desc s, uint8_t id)
{
    s.id = id;
    return s;
}

// Each table tries to break a single rule. In the loop case both states are super states, and each
// is the other's parent and initial sub-state, so just the chain 0 -> 1 -> 0 is wrong. In the case
// of an initial sub-state that is not a sub-state, state 2 is a real child of 0, but the initial
// one, 1, has no parent. The messages are compared whole, so their spelling and spaces count.
INSTANTIATE_TEST_SUITE_P(
    Faults, SmTableFaultTest,
    ::testing::Values(
        TableFaultCase{"id differs from index",
                       {state(0, NONE, NONE, false), with_id(state(1, NONE, NONE, false), 5)},
                       0,
                       "HSM: t : entry 1 has invalid state 5 \n"},
        TableFaultCase{"id of 200", {with_id(state(0, NONE, NONE, false), 200)}, 0,
                       "HSM: t : entry 0 has invalid state 200 \n"},
        TableFaultCase{"super state without initial sub-state",
                       {state(0, NONE, NONE, true), state(1, 0, NONE, false)},
                       1,
                       "HSM: t : entry 0 is marked as super state but has no initial sub state \n"},
        TableFaultCase{"initial sub-state on a plain state",
                       {state(0, NONE, 1, false), state(1, NONE, NONE, false)},
                       0,
                       "HSM: t : entry 0 is not a super state but has initial sub state \n"},
        TableFaultCase{"initial sub-state that is not a sub-state",
                       {state(0, NONE, 1, true), state(1, NONE, NONE, false), state(2, 0, NONE, false)},
                       0,
                       "HSM: t : entry 0 initial sub state is not a sub state \n"},
        TableFaultCase{"loop in the parent chain",
                       {state(0, 1, 1, true), state(1, 0, 0, true)},
                       0,
                       "HSM: t : detected a loop with entry 0 \n"},
        TableFaultCase{"parent that is not a super state",
                       {state(0, 1, NONE, false), state(1, NONE, NONE, false)},
                       0,
                       "HSM: t : state 1 is marked as perent of 0 but is not a super state \n"},
        TableFaultCase{"parent beyond the table",
                       {state(0, 7, NONE, false), state(1, NONE, NONE, false)},
                       0,
                       "HSM: t : entry 0 has invalid parent 7 \n"},
        TableFaultCase{"initial sub-state beyond the table",
                       {state(0, NONE, 9, true), state(1, 0, NONE, false)},
                       1,
                       "HSM: t : entry 0 has invalid initial sub state 9 \n"},
        TableFaultCase{"initial state beyond the table",
                       {state(0, NONE, NONE, false), state(1, NONE, NONE, false)},
                       2,
                       "HSM: t : initial state 2 is not a valid state \n"}));

TEST_F(SmTest, TwoHundredStatesAreAcceptedAndTwoHundredOneRefusedSilently)
{
    std::vector<ieee80211_sm_state_desc> table;
    // Builds 201 flat rows with ids 0 to 200, each equal to its index, so that the number of rows
    // is the one thing that can be refused. Both creations below use this table and differ in the
    // count they pass.
    for (int i = 0; i < 201; i++)
        table.push_back(with_id(state(0, NONE, NONE, false), (uint8_t)i));
    table_ = table;
    trace_.sm = ieee80211_sm_create(main_.osdev(), "big", &trace_, 0, table_.data(), 200, 1, 0, 2, 0, sm_print,
                                    nullptr, 0);
    ASSERT_NE(nullptr, trace_.sm);
    EXPECT_EQ(200, trace_.sm->num_states);
    // Freed and cleared here so that the allocation count taken next does not include this machine
    // and TearDown does not free it again.
    ieee80211_sm_free(trace_.sm);
    trace_.sm = nullptr;

    const size_t before = plat::outstanding_allocations();
    EXPECT_EQ(nullptr, ieee80211_sm_create(main_.osdev(), "big", &trace_, 0, table_.data(), 201, 1, 0, 2, 0, sm_print,
                                           nullptr, 0));
    EXPECT_EQ(before, plat::outstanding_allocations());
    // Covers both calls: the accepted table prints nothing, and the oversized one is refused
    // without a message, unlike the faults in the table tests.
    EXPECT_TRUE(trace_.prints.empty());
}

TEST_F(SmTest, CreationFailuresPrintAndLeaveNothingAllocated)
{
    const size_t before = plat::outstanding_allocations();
    // The table and initial state are good, so the flag is what causes the refusal. It is reported
    // with the same text as a failed queue allocation.
    EXPECT_EQ(nullptr, create(nested_table(), 1, 2, 4, 8, "t", nullptr, 0, IEEE80211_HSM_FLAG_SYNC));
    EXPECT_TRUE(printed("HSM: t : OS_MESGQ_INIT  failed \n"));

    // The first allocation is the machine itself, which has its own message; the second, failed
    // further down, belongs to the queue.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(nullptr, create(nested_table(), 1));
    EXPECT_TRUE(printed("HSM: t : hsm allocation failed \n"));

    plat::fail_nth_allocation(2);  // the queue's slots
    EXPECT_EQ(nullptr, create(nested_table(), 1));
    // Counted rather than searched for, because the refused flag above has already printed this
    // text once and printed() would be true without a second message.
    EXPECT_EQ(2, std::count(trace_.prints.begin(), trace_.prints.end(), std::string("HSM: t : OS_MESGQ_INIT  failed \n")));
    plat::clear_failure_injection();
    // One balance check covers the three failures. The last is the telling one: the machine had
    // already been allocated when the queue's slots failed, so it has to be released again.
    EXPECT_EQ(before, plat::outstanding_allocations());
}

TEST_F(SmTest, CreationSetsTheInitialStateWithoutRunningItsEntry)
{
    ASSERT_NE(nullptr, create(nested_table(), 1));
    EXPECT_EQ(1, ieee80211_sm_current_state(trace_.sm));
    EXPECT_EQ(0, ieee80211_sm_next_state(trace_.sm)) << "zero until the first transition";
    // 0xFF is 255, the number printed for IEEE80211_HSM_EVENT_NONE, so it means that no event has
    // been delivered yet.
    EXPECT_EQ(0xFF, trace_.sm->last_event);
    EXPECT_STREQ("A1", ieee80211_sm_current_state_name(trace_.sm));
    EXPECT_STREQ("B11", ieee80211_sm_state_name(trace_.sm, 4));
    // The table has six rows, so 6 is the first index beyond it.
    EXPECT_STREQ("UNKNOWN_STATE", ieee80211_sm_state_name(trace_.sm, 6));
    EXPECT_TRUE(trace_.log.empty());
}

TEST_F(SmTest, LongNameIsCutAndStaysTerminated)
{
    const std::string name(70, 'n');
    ASSERT_NE(nullptr, create(nested_table(), 1, 2, 4, 8, name.c_str()));
    // Of the 70 characters 63 remain, followed by the terminator. The std::string is built by
    // reading up to that terminator, so a missing one would show as a longer text.
    EXPECT_EQ(std::string(63, 'n'), std::string(trace_.sm->name));
}

// ---- dispatch -----------------------------------------------------------------------

TEST_F(SmTest, EventTheStateDoesNotHandleGoesToItsParentOnce)
{
    ASSERT_NE(nullptr, create(nested_table(), 4));  // B11 in B1 in TOP_B
    trace_.handles = {{3, 7}};                       // B1 claims event 7
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 7, 0, nullptr));
    plat::quiesce();
    EXPECT_EQ((std::vector<std::string>{"event 4:7", "event 3:7"}), trace_.log) << "TOP_B is not asked";
    // event_state follows the state whose routine is being asked, while the current state stays
    // B11. ieee80211_sm_change_state can thus be called on behalf of a parent.
    EXPECT_EQ((std::vector<uint8_t>{4, 3}), trace_.event_states);
    EXPECT_EQ(7, trace_.sm->last_event);
}

TEST_F(SmTest, UnhandledEventVisitsEveryParentAndIsReported)
{
    ASSERT_NE(nullptr, create(nested_table(), 4));
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 9, 0, nullptr));
    plat::quiesce();
    EXPECT_EQ((std::vector<std::string>{"event 4:9", "event 3:9", "event 2:9"}), trace_.log);
    // The message names the current state, B11, and not TOP_B, which was the last one asked.
    EXPECT_TRUE(printed("HSM: t : event 9 not handled in state B11 \n"));
}

TEST_F(SmTest, EventDataReachesTheRoutineAsTheQueuedCopy)
{
    ASSERT_NE(nullptr, create(nested_table(), 1));
    std::vector<std::vector<uint8_t>> seen;
    std::vector<bool> null_data;
    // The bytes are copied during the call, so nothing reads the queue's data after the routine
    // has returned. With null data the range is empty, whatever the length.
    trace_.on_event = [&](int, uint16_t, uint16_t length, void* data) {
        null_data.push_back(data == nullptr);
        seen.emplace_back((uint8_t*)data, (uint8_t*)data + (data ? length : 0));
    };
    // Both events are claimed by state 1. Otherwise they would go on to TOP_A, the hook would run
    // again for each, and there would be four records in place of two.
    trace_.handles = {{1, 1}, {1, 2}};
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 1, 8, payload));
    payload[0] = 0x55;  // the posted copy is not affected
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 2, 0, nullptr));
    plat::quiesce();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), seen[0]);
    EXPECT_EQ((std::vector<bool>{false, true}), null_data);
}

struct EventNameCase {
    const char* desc;
    const char* const* names;
    uint32_t count;
    uint16_t event;
    const char* message;
};

class SmEventNameTest : public SmTest, public ::testing::WithParamInterface<EventNameCase> {};

TEST_P(SmEventNameTest, DeliveryPrintsTheEventName)
{
    const EventNameCase& c = GetParam();
    ASSERT_NE(nullptr, create(nested_table(), 1, 2, 4, 8, "t", c.names, c.count));
    trace_.handles = {{1, (int)c.event}};
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, c.event, 0, nullptr));
    plat::quiesce();
    EXPECT_TRUE(printed(c.message)) << c.desc << ": " << (trace_.prints.empty() ? "" : trace_.prints[0]);
}

// With a name table, an id prints its name and number; a null entry or an id at or past the count
// prints UNKOWN_EVENT and the number. Event 3 with a count of 3 is the first id outside. Without a
// table the number stands alone.
INSTANTIATE_TEST_SUITE_P(
    Names, SmEventNameTest,
    ::testing::Values(EventNameCase{"named", kEventNames, 3, 2, "HSM: t :current state A1 event EV_TWO[2] \n"},
                      EventNameCase{"null entry", kEventNames, 3, 1, "HSM: t :current state A1 event UNKOWN_EVENT[1] \n"},
                      EventNameCase{"beyond the table", kEventNames, 3, 3,
                                    "HSM: t :current state A1 event UNKOWN_EVENT[3] \n"},
                      EventNameCase{"no table", nullptr, 0, 2, "HSM: t :current state A1 event 2 \n"}));

// The post itself succeeds, so a poster does not learn from the status that the id was invalid;
// the message is the sign of it.
TEST_F(SmTest, InvalidEventIdIsReportedAndReachesNoRoutine)
{
    ASSERT_NE(nullptr, create(nested_table(), 1));
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, IEEE80211_HSM_EVENT_NONE, 0, nullptr));
    plat::quiesce();
    EXPECT_TRUE(trace_.log.empty());
    EXPECT_TRUE(printed("HSM: t : invalid event 255\n"));
    EXPECT_EQ(0xFF, trace_.sm->last_event);
}

class SmModeTest : public SmTest, public ::testing::WithParamInterface<int> {};

// The parameter is the mode given to the engine: 2 is expected to run routines at DISPATCH_LEVEL,
// 0 and 1 at PASSIVE_LEVEL. The log can be checked for emptiness right after the post only if no
// second processor may deliver the event in the meantime, hence the restriction to one.
TEST_P(SmModeTest, RoutinesRunInTheQueueDeliveryContext)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_NE(nullptr, create(nested_table(), 1, GetParam()));
    trace_.handles = {{1, 1}};
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 1, 0, nullptr));
    EXPECT_TRUE(trace_.log.empty()) << "posting only queues";
    plat::quiesce();
    ASSERT_EQ(1u, trace_.event_irqls.size());
    EXPECT_EQ(GetParam() == 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL, trace_.event_irqls[0]);
}

INSTANTIATE_TEST_SUITE_P(Modes, SmModeTest, ::testing::Values(0, 1, 2));

// ---- transitions ----------------------------------------------------------------------

TEST_F(SmTest, TransitionBetweenTopLevelStatesExitsUpwardAndEntersDownToTheDeepestSubState)
{
    ASSERT_NE(nullptr, create(nested_table(), 1));  // A1 in TOP_A
    // Starts as something other than STATUS_SUCCESS, so the check below fails if the hook never
    // asks for the change.
    NTSTATUS result = 1;
    // A1 does not claim event 3, so TOP_A is asked and requests the change. It is judged from the
    // asking state: TOP_A and TOP_B both have no parent, so it is allowed although the current
    // state A1 does have one. The exits still begin at A1.
    trace_.on_event = [&](int state, uint16_t, uint16_t, void*) {
        if (state == 0)
            result = ieee80211_sm_change_state(trace_.sm, 2);
    };
    trace_.handles = {{0, 3}};
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 3, 0, nullptr));
    plat::quiesce();
    EXPECT_EQ(STATUS_SUCCESS, result);
    EXPECT_EQ((std::vector<std::string>{"event 1:3", "event 0:3", "exit 1", "exit 0", "entry 2", "entry 3", "entry 4"}),
              trace_.log);
    EXPECT_EQ(4, ieee80211_sm_current_state(trace_.sm));
    // The next state ends as the deepest sub-state entered, 4, and not as the requested target 2.
    EXPECT_EQ(4, ieee80211_sm_next_state(trace_.sm));
    EXPECT_EQ(0u, trace_.sm->flags & IEEE80211_HSM_IN_TRANSITION);
    // This line names the requested target; the sub-states reached through it are reported one by
    // one in the messages below.
    EXPECT_TRUE(printed("HSM: t: transition A1 => TOP_B \n"));
    EXPECT_TRUE(printed("HSM: t: Entering Initial sub state B1 \n"));
    EXPECT_TRUE(printed("HSM: t: Entering Initial sub state B11 \n"));
}

TEST_F(SmTest, TransitionBetweenSiblingsExitsEveryEnclosingState)
{
    ASSERT_NE(nullptr, create(nested_table(), 1));  // A1 -> A2, both in TOP_A
    // States 1 and 5 both have parent 0, which makes the change legal. TOP_A's exit routine runs
    // all the same, so whatever it tears down is not set up again by an entry when moving between
    // its children.
    trace_.on_event = [&](int state, uint16_t, uint16_t, void*) {
        if (state == 1) {
            EXPECT_EQ(STATUS_SUCCESS, ieee80211_sm_change_state(trace_.sm, 5));
        }
    };
    trace_.handles = {{1, 1}};
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 1, 0, nullptr));
    plat::quiesce();
    EXPECT_EQ((std::vector<std::string>{"event 1:1", "exit 1", "exit 0", "entry 5"}), trace_.log)
        << "the common parent is exited and not entered again";
    EXPECT_EQ(5, ieee80211_sm_current_state(trace_.sm));
}

struct RefusedCase {
    const char* desc;
    uint8_t target;
    const char* message;
};

class SmRefusedTransitionTest : public SmTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SmRefusedTransitionTest, ChangesNothingAndLeavesTheTransitionFlagClear)
{
    const RefusedCase& c = GetParam();
    ASSERT_NE(nullptr, create(nested_table(), 1));
    // Starts as success so that a hook that never ran cannot pass for a refusal.
    NTSTATUS result = STATUS_SUCCESS;
    trace_.on_event = [&](int, uint16_t, uint16_t, void*) { result = ieee80211_sm_change_state(trace_.sm, c.target); };
    // Claiming the event keeps it from TOP_A. Its routine would run the same hook, and the second
    // request would overwrite the result of the first.
    trace_.handles = {{1, 1}};
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 1, 0, nullptr));
    plat::quiesce();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, result) << c.desc;
    EXPECT_EQ(1, ieee80211_sm_current_state(trace_.sm));
    EXPECT_EQ(0u, trace_.sm->flags & IEEE80211_HSM_IN_TRANSITION);
    EXPECT_EQ((std::vector<std::string>{"event 1:1"}), trace_.log) << "no exit or entry ran";
    EXPECT_TRUE(printed(c.message)) << c.desc;
}

// The first three targets lie outside the six-row table. The last, 3, is a valid state, but its
// parent is 2 while state 1 has parent 0, so it gets a different message with the same status.
INSTANTIATE_TEST_SUITE_P(
    Refused, SmRefusedTransitionTest,
    ::testing::Values(
        RefusedCase{"to 255", 255, "HSM: t : to state 255 needs to be a valid state current_state=1\n"},
        RefusedCase{"beyond the table", 6, "HSM: t : to state 6 needs to be a valid state current_state=1\n"},
        RefusedCase{"to 200", 200, "HSM: t : to state 200 needs to be a valid state current_state=1\n"},
        RefusedCase{"to another parent", 3,
                    "HSM: t : invalid transition from 1 to 3 .do not have the same parent \n"}));

TEST_F(SmTest, TransitionFromAnEntryRoutineIsRefusedAndTheRunningOneCompletes)
{
    ASSERT_NE(nullptr, create(nested_table(), 1));
    NTSTATUS nested = STATUS_SUCCESS;
    // State 3 is entered midway through the change to TOP_B, so this request arrives while the
    // outer one is still running. It gets STATUS_INVALID_DEVICE_STATE, not the
    // STATUS_INVALID_PARAMETER of a bad target, and the outer change goes on to enter state 4.
    trace_.on_entry = [&](int state) {
        if (state == 3)
            nested = ieee80211_sm_change_state(trace_.sm, 5);
    };
    trace_.on_event = [&](int state, uint16_t, uint16_t, void*) {
        if (state == 0) {
            EXPECT_EQ(STATUS_SUCCESS, ieee80211_sm_change_state(trace_.sm, 2));
        }
    };
    trace_.handles = {{0, 1}};
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 1, 0, nullptr));
    plat::quiesce();
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, nested);
    EXPECT_EQ(4, ieee80211_sm_current_state(trace_.sm));
    EXPECT_EQ(4, ieee80211_sm_next_state(trace_.sm));
    // The refused request must not leave the flag set, and the outer one must clear it at its end;
    // otherwise later changes would be refused as well.
    EXPECT_EQ(0u, trace_.sm->flags & IEEE80211_HSM_IN_TRANSITION);
    EXPECT_EQ((std::vector<std::string>{"event 1:1", "event 0:1", "exit 1", "exit 0", "entry 2", "entry 3", "entry 4"}),
              trace_.log);
}

TEST_F(SmTest, ForceStateDrainsPendingEventsAndRunsNoRoutine)
{
    KEL_ONE_PROCESSOR_ONLY();
    // Mode 0 delivers at PASSIVE_LEVEL, and with one processor both events are still queued when
    // the state is forced.
    ASSERT_NE(nullptr, create(nested_table(), 1, 0));
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 1, 0, nullptr));
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 2, 0, nullptr));
    // Static because the drain callback is a plain function pointer, so its lambda cannot capture.
    // It is cleared since it keeps its contents if the test is run again in the same process.
    static std::vector<uint16_t> drained;
    drained.clear();
    // The callback gets the pending events in the order they were posted, which gives a caller the
    // chance to release what they refer to.
    EXPECT_EQ(STATUS_SUCCESS, ieee80211_sm_force_state(trace_.sm, 4, [](void* sm, uint16_t type, uint16_t, void*) {
                  EXPECT_NE(nullptr, sm);
                  drained.push_back(type);
              }));
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), drained);
    EXPECT_EQ(4, ieee80211_sm_current_state(trace_.sm));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ieee80211_sm_force_state(trace_.sm, 6, nullptr));
    EXPECT_EQ(4, ieee80211_sm_current_state(trace_.sm));
    // Run after the forced change to show that the drained events are not delivered later and that
    // neither exit nor entry routines were started.
    plat::quiesce();
    EXPECT_TRUE(trace_.log.empty());
}

// ---- posting ------------------------------------------------------------------------

TEST_F(SmTest, PostingIntoAFullQueueDropsTheEventPrintsOnceAndTellsThePoster)
{
    // A depth of 1 means the first event fills the queue until it is delivered.
    ASSERT_NE(nullptr, create(nested_table(), 1, 2, 1));
    // Event 2 is claimed as well, though it should never arrive; if it did, it would appear in the
    // log as "event 1:2".
    trace_.handles = {{1, 1}, {1, 2}};
    EXPECT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 1, 0, nullptr));
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, ieee80211_sm_post_event(trace_.sm, 2, 0, nullptr));
    EXPECT_EQ(1, std::count(trace_.prints.begin(), trace_.prints.end(),
                            std::string("HSM: t : FAILED to deliver event 2 !!! \n")));
    plat::quiesce();
    EXPECT_EQ((std::vector<std::string>{"event 1:1"}), trace_.log);
}

TEST_F(SmTest, EventDataLargerThanTheEventSizeIsRefused)
{
    // The last argument limits a payload to 4 bytes, so the 5 bytes posted below are one too many.
    // The refusal prints the same text as a full queue, and the status tells the two apart.
    ASSERT_NE(nullptr, create(nested_table(), 1, 2, 4, 4));
    uint8_t data[5] = {};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ieee80211_sm_post_event(trace_.sm, 1, 5, data));
    EXPECT_TRUE(printed("HSM: t : FAILED to deliver event 1 !!! \n"));
    plat::quiesce();
    EXPECT_TRUE(trace_.log.empty());
}

TEST_F(SmTest, SynchronousPostingIsNotSupported)
{
    ASSERT_NE(nullptr, create(nested_table(), 1));
    // Refused on a machine that accepts ordinary posts. The event is not queued as a fallback,
    // which the empty log after quiesce confirms.
    EXPECT_EQ(STATUS_NOT_SUPPORTED, ieee80211_sm_post_event_sync(trace_.sm, 1, 0, nullptr, nullptr));
    EXPECT_TRUE(printed("HSM: t : FAILED to deliver event 1 !!! \n"));
    plat::quiesce();
    EXPECT_TRUE(trace_.log.empty());
}

TEST_F(SmTest, HistoryRingRecordsPostsDeliveriesAndTransitionsAndWraps)
{
    ASSERT_NE(nullptr, create(nested_table(), 1));
    // The transition is requested from within the delivery, so its record follows those of the
    // post and the delivery.
    trace_.on_event = [&](int state, uint16_t event, uint16_t, void*) {
        if (state == 1 && event == 1)
            ieee80211_sm_change_state(trace_.sm, 5);
    };
    trace_.handles = {{1, 1}};
    ASSERT_EQ(STATUS_SUCCESS, ieee80211_sm_post_event(trace_.sm, 1, 0, nullptr));
    plat::quiesce();
    const ieee80211_sm_history_rec* h = trace_.sm->history;
    EXPECT_EQ(IEEE80211_HSM_HIST_EVENT_POSTED, h[0].kind);
    EXPECT_EQ(1u, h[0].value);
    EXPECT_EQ(IEEE80211_HSM_HIST_EVENT_DELIVERED, h[1].kind);
    EXPECT_EQ(IEEE80211_HSM_HIST_TRANSITION, h[2].kind);
    // A transition has no event of its own and stores 255 as its value; state_a is the state left
    // and state_b the target.
    EXPECT_EQ(255u, h[2].value);
    EXPECT_EQ(1, h[2].state_a);
    EXPECT_EQ(5, h[2].state_b);
    // The index names the slot to be written next, not the last one written.
    EXPECT_EQ(3, trace_.sm->history_index);

    // Starting at slot 3, the values 100 to 106 fill slots 3 to 9. The eighth, 107, wraps to slot
    // 0 and overwrites the first post, which leaves the index at 1.
    for (int i = 0; i < 8; i++)
        ieee80211_sm_history_add(trace_.sm, 2, 0, 0, 100 + i);
    EXPECT_EQ(1, trace_.sm->history_index) << "back to 0 after 9";
    EXPECT_EQ(107u, trace_.sm->history[0].value);
}

}  // namespace
