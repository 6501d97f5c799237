// The PAL host object: messages, the worker's cycles, control requests,
// start and teardown.
#include <cstring>

#include "pal/pal_core.h"
#include "pal/pal_links.h"
#include "platform/wdm_control.h"
#include "tests/pal/pal_fixture.h"

namespace {

using pal_test::PalTest;

// Queued messages and the ops block are allocated under this tag, so failing it refuses either of
// them, and counting it after a free shows whether one was left behind.
constexpr ULONG kPoshTag = KEL_POOL_TAG("POsh");

class PalHostTest : public PalTest {};

TEST_F(PalHostTest, PayloadUpTo388BytesIsQueuedLargerIsRefused)
{
    ASSERT_EQ(0, start_pal());
    // One buffer serves both calls: 389 is one byte over the limit, and passing 388 uses all of it
    // but the last byte.
    std::vector<uint8_t> payload(389, 0xEE);
    EXPECT_EQ(0x12, PalQueueMessage(ctx(), PAL_MSG_CONTROL, 0x999, payload.data(), 389));
    // Checked between the two calls, since after the accepted one the head could no longer show
    // that the refused one left nothing behind.
    EXPECT_EQ(nullptr, ctx()->msg_head) << "nothing queued";
    EXPECT_EQ(0, PalQueueMessage(ctx(), PAL_MSG_CONTROL, 0x999, payload.data(), 388));
    ASSERT_NE(nullptr, ctx()->msg_head);
    EXPECT_EQ(388, ctx()->msg_head->length);
    // Index 387 is the last of the 388 bytes, so this shows that the payload was copied to its
    // end.
    EXPECT_EQ(0xEE, ctx()->msg_head->payload[387]);
}

TEST_F(PalHostTest, FailedAllocationAnswersMemoryExceededAndQueuesNothing)
{
    ASSERT_EQ(0, start_pal());
    // Armed only after the start, which allocates its ops block under the same tag and would
    // otherwise fail before the request is made.
    plat::fail_allocations_with_tag(kPoshTag, true);
    EXPECT_EQ(0x07, control(0x222118));
    plat::clear_failure_injection();
    EXPECT_EQ(nullptr, ctx()->msg_head);
    EXPECT_EQ(0u, threads()) << "no worker for a message never queued";
}

TEST_F(PalHostTest, FirstMessageCreatesTheWorker)
{
    ASSERT_EQ(0, start_pal());
    // Four cycles' worth of time with no message: the clock counts only in the worker, so it must
    // still read 0.
    cycles(4);
    EXPECT_EQ(0u, threads());
    EXPECT_EQ(0u, ctx()->timers.clock) << "no worker, no clock";
    ASSERT_EQ(0, control(0x222118));
    plat::pump();
    EXPECT_EQ(1u, threads());
    ASSERT_EQ(0, control(0x222118));
    plat::pump();
    EXPECT_EQ(1u, threads()) << "one worker only";
}

TEST_F(PalHostTest, OneMessagePerCycleFiftyMillisecondsApartAndEmptyCyclesTick)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(0, start_pal());
    // Taken before the first request, because that request creates the worker and the worker's
    // cycles are timed from there.
    const int64_t t0 = plat::now_ms();
    ASSERT_EQ(0, control(0x222118));
    ASSERT_EQ(0, control(0x22211C));
    cycles(2);
    plat::pump();
    std::vector<kel_fake::PalCall> calls;
    // The start has already recorded calls of its own, such as slot 1 for the port, so only the
    // two slots under test are kept.
    for (const auto& c : fake().calls)
        if (c.slot == 3 || c.slot == 4)
            calls.push_back(c);
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(3, calls[0].slot);
    // The first message waits one full 50 ms cycle after the worker is made, and the second waits
    // for the next cycle, at 100 ms, although both were queued at once.
    EXPECT_EQ(t0 + 50, calls[0].at_ms);
    EXPECT_EQ(4, calls[1].slot);
    EXPECT_EQ(t0 + 100, calls[1].at_ms);
    const uint64_t clock = ctx()->timers.clock;
    // Two cycles of 50 ms each. The six empty cycles below add 6 * 50 = 300.
    EXPECT_EQ(100u, clock);
    cycles(6);
    EXPECT_EQ(clock + 300, ctx()->timers.clock) << "the clock moves on empty cycles too";
}

// A command that comes too early is neither dropped nor answered with an error. It goes back
// behind whatever else is queued and is tried again until the state allows it.
TEST_F(PalHostTest, HciCommandBeforeReadyWaitsBehindLaterMessages)
{
    KEL_ONE_PROCESSOR_ONLY();
    ASSERT_EQ(0, start_pal());
    ASSERT_EQ((LONG)PAL_STATE_STARTED, ctx()->state);
    ASSERT_EQ(0, command({0x01, 0x10, 0x00}));   // Read_Local_Ver_Info
    cycles(3);
    EXPECT_TRUE(fake().events.empty()) << "no command handled before state 3";
    ASSERT_EQ(0, control(0x222128));             // queued behind the command
    static const uint8_t kLocal[6] = {2, 0, 0, 0, 0, 1};
    // The port's report with the local address is what takes the state from started to ready.
    // Until it is handled the command keeps waiting.
    ASSERT_EQ(0, kel_fake::inject_report(ctx(), 0, false, 100, kLocal));
    cycles(6);
    ASSERT_EQ((LONG)PAL_STATE_READY, ctx()->state);
    // 0x0E is the HCI Command Complete event. Exactly one is expected, so the earlier tries must
    // not have answered as well.
    const auto cc = fake().events_with_code(0x0E);
    ASSERT_EQ(1u, cc.size());
    ASSERT_EQ(1u, fake().report_times.size());
    EXPECT_GT(cc[0].at_ms, fake().report_times[0]) << "handled after the report that made state 3";
    ASSERT_EQ(1, fake().count(9));
    int64_t stop_at = 0;
    for (const auto& c : fake().calls)
        if (c.slot == 9)
            stop_at = c.at_ms;
    // Strictly earlier, because one cycle handles one message: the stop and the command cannot
    // share a time.
    EXPECT_LT(stop_at, cc[0].at_ms) << "the later message went first";
}

// One control code with the single call it must lead to on the 802.11 side, and the link handle
// that call must carry.
struct ControlCase {
    const char* desc;
    uint32_t code;
    int slot;               // -1: nothing
    uint8_t link;           // 0xFF: no link argument
};

// The codes go up in steps of 4. 0x22212C lies inside that range, between two codes that act, so
// the unknown case also shows that a gap is not taken for a neighbour.
const ControlCase kControlCases[] = {
    {"create port", 0x222110, 1, 0xFF},
    {"delete port", 0x222114, 2, 0xFF},
    {"capabilities", 0x222118, 3, 0xFF},
    {"bandwidth", 0x22211C, 4, 0xFF},
    {"local AMP ASSOC", 0x222120, 6, 0xFF},
    {"BSS start without a link", 0x222124, 8, 0xFF},
    {"BSS stop", 0x222128, 9, 0xFF},
    {"short range on the first connected link", 0x222130, 7, 7},
    {"RTS rule", 0x222134, 20, 0xFF},
    {"unknown code", 0x22212C, -1, 0xFF},
};

class PalControlTest : public PalTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(PalControlTest, ActsOnItsSlotOnly)
{
    const ControlCase& c = GetParam();
    ASSERT_EQ(0, start_pal());
    // Link 5 comes first but is not connected, while 7 and 8 both are. A short range request that
    // reaches 7 has therefore skipped an unconnected link and stopped at the first match.
    PAL_PHYS_LINK* other = pal_link_alloc(ctx(), 5);
    PAL_PHYS_LINK* first = pal_link_alloc(ctx(), 7);
    PAL_PHYS_LINK* second = pal_link_alloc(ctx(), 8);
    other->minor = 4;
    first->minor = PAL_MINOR_CONNECTED;
    second->minor = PAL_MINOR_CONNECTED;
    // The start's own calls are already recorded, so only those after this point belong to the
    // request.
    const size_t before = fake().calls.size();
    ASSERT_EQ(0, control(c.code, 1));
    cycles(2);
    std::vector<kel_fake::PalCall> calls(fake().calls.begin() + (long)before, fake().calls.end());
    // An unknown code is still accepted and queued, as the zero result above shows. It is dropped
    // when the worker handles it, so no call is made and the queue is empty again.
    if (c.slot < 0) {
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(nullptr, ctx()->msg_head) << "freed";
        return;
    }
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(c.slot, calls[0].slot);
    EXPECT_EQ(c.link, calls[0].link_handle);
    if (c.code == 0x222130) {
        EXPECT_EQ(1, first->short_range);
        EXPECT_EQ(0, second->short_range);
    }
    if (c.code == 0x222134) {
        // The value 1 given with the request must arrive unchanged.
        EXPECT_EQ(1u, calls[0].value);
    }
}

// The name uses the low byte in decimal, so 0x222110 becomes code_16 and 0x222134 becomes code_52.
// The codes differ only in that byte, which keeps the names unique.
INSTANTIATE_TEST_SUITE_P(Codes, PalControlTest, ::testing::ValuesIn(kControlCases),
                         [](const auto& info) { return "code_" + std::to_string(info.param.code & 0xFF); });

TEST_F(PalHostTest, StartRunsItsStepsInOrder)
{
    ASSERT_EQ(0, start_pal());
    const auto& calls = fake().calls;
    ASSERT_GE(calls.size(), 4u);
    // Slot -1 marks the registration of the operations. It has to come first, since the later
    // steps call through them.
    EXPECT_EQ(-1, calls[0].slot) << "operations first";
    EXPECT_EQ(22, calls[1].slot);
    EXPECT_EQ((LONG)PAL_TXQ_RUNNING, calls[1].txq_mode) << "the queue runs before the callbacks";
    EXPECT_EQ(23, calls[2].slot);
    EXPECT_EQ(1, calls[3].slot);
    // The fake records the state at the time of each call, which is how the order of the port
    // request and the state change can be seen afterwards.
    EXPECT_EQ(0, calls[3].state) << "the port is asked for before state 1";
    EXPECT_EQ((LONG)PAL_STATE_STARTED, ctx()->state);
    EXPECT_EQ(6, ctx()->amp_info.local_info[PAL_AMPI_AMP_STATUS]);
    EXPECT_EQ(1u, plat::pnp_notifications()) << "the transport watches for the Bluetooth side";
    EXPECT_EQ(1, ctx()->transport_open);
    EXPECT_EQ(1, ctx()->sequence);
    EXPECT_EQ(PAL_START_ALREADY, pal_start(ctx(), nullptr)) << "a second start";
    // The refused second start must not register for notifications again.
    EXPECT_EQ(1u, plat::pnp_notifications());
}

TEST_F(PalHostTest, StartWithAPortAlreadyKnownAnswersThree)
{
    ASSERT_EQ(0, start_pal());
    make_ready();
    // The port handle comes from the report, so this start is refused in the ready state, where
    // the test above was refused in the started state.
    EXPECT_EQ(100u, ctx()->amp_port);
    EXPECT_EQ(PAL_START_ALREADY, pal_start(ctx(), nullptr));
}

TEST_F(PalHostTest, StartFailsWithOneWhenTheTransmitQueueCannotBeMade)
{
    // The queue's slots come from the OS device record's allocator.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("KelH"), true);
    // The queue is made before the port is asked for and the transport opened, so a failure here
    // must leave both undone.
    EXPECT_EQ(PAL_START_TXQ_FAILED, start_pal());
    plat::clear_failure_injection();
    EXPECT_EQ(0, fake().count(1)) << "no port asked for";
    EXPECT_EQ(0u, plat::pnp_notifications()) << "no transport";
}

TEST_F(PalHostTest, StartPassesOnRegistrationFailureAndOpensTheTransportWithoutItsDriver)
{
    // The fake's registration answer, 5, has to come back from the start unchanged, with no later
    // step run.
    fake().register_result = 5;
    EXPECT_EQ(5, start_pal());
    EXPECT_EQ(0, fake().count(1));
    EXPECT_EQ(0, ctx()->transport_open);
    // The failed object is released first, so the second start begins with a new one.
    free_pal();
    fake().register_result = 0;
    EXPECT_EQ(0, start_pal()) << "the Bluetooth side may come later";
    EXPECT_EQ(1, ctx()->transport_open);
}

TEST_F(PalHostTest, FreeEndsTheWorkerAndLeavesNothing)
{
    ASSERT_EQ(0, start_pal());
    make_ready();
    // Three messages are queued and no cycle is run after them, so the free has to release them as
    // well as end the worker.
    ASSERT_EQ(0, control(0x222118));
    ASSERT_EQ(0, control(0x222118));
    ASSERT_EQ(0, command({0x01, 0x10, 0x00}));
    EXPECT_EQ(1u, threads());
    PalFree(pal_);
    EXPECT_EQ(0u, threads());
    EXPECT_EQ(0u, plat::outstanding_allocations_with_tag(kPoshTag)) << "messages and the ops block";
    EXPECT_EQ(1, fake().count(0)) << "the 802.11 side detached";
    EXPECT_EQ(0u, plat::pnp_notifications()) << "the transport shut down";
    // PalFree releases what the object holds but not the object's own memory, which the caller
    // frees afterwards.
    kdl_os_mem_free_tracked(pal_);
    pal_ = nullptr;
    // Time goes on after the free, so that anything still scheduled would show itself before the
    // allocations are counted.
    cycles(4);
    EXPECT_EQ(0u, allocations()) << plat::leak_report();
}

// One allocation to refuse during the start, the result the start must give, and how often the
// free must then detach from the 802.11 side.
struct PartialCase {
    const char* desc;
    ULONG failing_tag;
    NTSTATUS result;
    int detaches;
};

// Only the transmit queue is made after the 802.11 side has been attached, so only its case
// expects a detach. The first two fail before there is anything to detach from.
const PartialCase kPartialCases[] = {
    {"ops block", KEL_POOL_TAG("POsh"), STATUS_UNSUCCESSFUL, 0},
    {"work item", KEL_POOL_TAG("Qwit"), STATUS_UNSUCCESSFUL, 0},
    {"transmit queue", KEL_POOL_TAG("KelH"), PAL_START_TXQ_FAILED, 1},
};

class PalPartialStartTest : public PalTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PalPartialStartTest, FreeReleasesOnlyWhatTheStartMade)
{
    plat::fail_allocations_with_tag(GetParam().failing_tag, true);
    EXPECT_EQ(GetParam().result, start_pal());
    // Cleared before the free, so that the release itself runs under normal conditions.
    plat::clear_failure_injection();
    PalFree(pal_);
    EXPECT_EQ(GetParam().detaches, fake().count(0));
    EXPECT_EQ(0u, plat::pnp_notifications());
    kdl_os_mem_free_tracked(pal_);
    pal_ = nullptr;
    EXPECT_EQ(0u, allocations()) << plat::leak_report();
}

INSTANTIATE_TEST_SUITE_P(Failures, PalPartialStartTest, ::testing::ValuesIn(kPartialCases),
                         [](const auto& info) {
                             std::string n = info.param.desc;
                             // Test names may not contain spaces, so "ops block" becomes
                             // ops_block.
                             for (char& ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n;
                         });

TEST_F(PalHostTest, FreeWithoutAStartFreesNothing)
{
    // Allocated by hand, because start_pal would also run the start that this test leaves out.
    PVOID object = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PalAllocate(&handle_storage_, &object));
    pal_ = (PAL_OBJECT*)object;
    EXPECT_EQ(NDIS_STATUS_SUCCESS, PalFree(pal_));
    EXPECT_EQ(0, fake().count(0));
}

// A system thread standing in for the adapter's start work item.
struct LateStart {
    PalTest* test;
    PAL_OBJECT* pal;
    KEL_HW* hw;
    MP_ADAPTER* adapter;
    // Stays -1 if the start never runs, so the later check for 0 cannot pass by accident.
    NTSTATUS result = -1;
};

void late_start(PVOID argument)
{
    auto* s = (LateStart*)argument;
    // NdisMSleep takes microseconds: 200 * 1000 is 200 ms, the shortest wait the test then expects
    // of the free.
    NdisMSleep(200 * 1000);
    s->result = PalInitialize(s->pal, s->hw, s->adapter, nullptr, 0);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(PalHostTest, FreeWaitsForAQueuedStart)
{
    PVOID object = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, PalAllocate(&handle_storage_, &object));
    pal_ = (PAL_OBJECT*)object;
    // Called before the thread exists, so the free knows of a pending start even if the thread has
    // not yet run at all.
    PalStartQueued(pal_);
    LateStart s{this, pal_, hw_.get(), &adapter_};
    HANDLE h = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, late_start, &s));
    // Closes only the handle; the thread runs on.
    ZwClose(h);
    const int64_t t0 = plat::now_ms();
    // Entered while the thread still sleeps. Returning early would let the start run on an object
    // already torn down.
    PalFree(pal_);
    EXPECT_GE(plat::now_ms() - t0, 200) << "waited for the start";
    EXPECT_EQ(0, s.result);
    EXPECT_EQ(1, fake().count(0)) << "and released what it made";
    EXPECT_EQ(0u, plat::pnp_notifications()) << "the transport shut down";
    plat::quiesce();
    kdl_os_mem_free_tracked(pal_);
    pal_ = nullptr;
    EXPECT_EQ(0u, allocations()) << plat::leak_report();
}

}  // namespace
