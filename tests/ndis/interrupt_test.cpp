// The interrupt and its busy word, the watchdog's polling, check-for-hang's
// stall detection with its internal resets, and the send monitor thread.
#include "ndis/mp_interrupt.h"
#include "ndis/mp_registry.h"
#include "platform/sim_control.h"
#include "tests/ndis/ndis_fixture.h"

namespace ndis_test {
namespace {

// Shared base for the fixtures below. A test chooses its watchdog period in up(), then raises the
// line interrupt or lets simulated time run, and reads the result from the device's call log and
// from the adapter's fields.
class InterruptTest : public MiniportTest {
protected:
    // Brought up with the watchdog period given (0: none); the device's
    // calls so far forgotten.
    MP_ADAPTER* up(ULONG watchdog_ms)
    {
        // The period has to be in the registry before bring_up, because the adapter takes it while
        // it starts: with 0 it ends up with a null WatchdogTimer.
        mp().set_u32(0, MP_G0_WATCHDOG_PERIOD, watchdog_ms);
        MP_ADAPTER* a = bring_up();
        dev().calls.clear();
        return a;
    }
    // The device raises its line interrupt answering intr with answer.
    void chip_interrupt(uint32_t answer)
    {
        // The answer is queued before the line is raised, so intr finds it when the handler runs.
        // The 1 ms afterwards gives the deferred routine time to finish, so a caller can count
        // handle_intr as soon as this returns.
        table().intr_answers.push_back(answer);
        plat::raise_interrupt(kLine);
        plat::run_for_ms(1);
    }
};

struct DeliveryCase {
    const char* desc;
    bool message_based;
    ULONG type;
};

class Delivery : public InterruptTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(Delivery, TheSystemPicksLineOrMessageAndTheDriverKeepsItsChoice)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    // up() is not used here because the spec must be changed between loading the driver and adding
    // the adapter; initialization then sees the system's choice.
    host::AdapterSpec s = spec();
    s.message_based = GetParam().message_based;
    add(&s);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->initialize(adapter_));
    MP_ADAPTER* a = adapter_of(adapter_);
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
    ASSERT_TRUE(plat::interrupt_characteristics(a->InterruptHandle, &c));
    EXPECT_EQ(0x84, c.Header.Type);
    EXPECT_EQ(1, c.Header.Revision);
    EXPECT_EQ(96, c.Header.Size);
    // Message support is offered in both rows. The system's choice shows only in the two fields
    // checked next: InterruptType, and MessageTable, which stays null for a line interrupt.
    EXPECT_TRUE(c.MsiSupported);
    EXPECT_EQ(GetParam().type, (ULONG)a->InterruptType);
    EXPECT_EQ(GetParam().message_based, a->MessageTable != nullptr);
}

const DeliveryCase kDeliveryCases[] = {
    {"line", false, NDIS_CONNECT_LINE_BASED},
    {"message", true, NDIS_CONNECT_MESSAGE_BASED},
};
INSTANTIATE_TEST_SUITE_P(Table, Delivery, ::testing::ValuesIn(kDeliveryCases));

TEST_F(InterruptTest, AChipInterruptRunsIntrThenHandleIntrInTheDeferredRoutine)
{
    up(0);
    chip_interrupt(1);
    // The exact count matters: one interrupt costs two device calls and nothing else when no
    // watchdog is configured.
    ASSERT_EQ(2u, dev().calls.size());
    EXPECT_EQ("intr", dev().calls[0].op);
    EXPECT_EQ("handle_intr", dev().calls[1].op);
}

TEST_F(InterruptTest, AMessageInterruptRunsMesgIntrWithItsMessage)
{
    ASSERT_EQ(STATUS_SUCCESS, load());
    host::AdapterSpec s = spec();
    s.message_based = true;
    add(&s);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->initialize(adapter_));
    // The log is emptied after initialization, so the counts below belong to the one message
    // interrupt raised here. The second argument of raise_interrupt is the message number.
    dev().calls.clear();
    table().intr_answers.push_back(1);
    plat::raise_interrupt(kLine, 0);
    plat::run_for_ms(1);
    ASSERT_EQ(1u, dev().count("mesg_intr"));
    EXPECT_EQ(1u, dev().count("handle_intr"));
    EXPECT_EQ(0u, dev().count("intr"));
}

TEST_F(InterruptTest, TheLowPowerFilterLeavesTheHardwareUntouched)
{
    mp().set_u32(0, MP_G0_LOW_POWER_FILTER, 1);
    MP_ADAPTER* a = up(0);
    a->InLowPower = 1;
    // queue_dpc starts as the opposite of the expected result, here and in the second call, so the
    // handler passes only if it writes the value itself.
    BOOLEAN queue_dpc = TRUE;
    EXPECT_FALSE(MPInterruptHandler(a, &queue_dpc, nullptr)) << "not ours";
    EXPECT_FALSE(queue_dpc);
    a->InLowPower = 0;
    queue_dpc = FALSE;
    table().intr_answers.push_back(1);
    EXPECT_TRUE(MPInterruptHandler(a, &queue_dpc, nullptr));
    EXPECT_TRUE(queue_dpc);
    EXPECT_EQ(1u, dev().count("intr")) << "only the second one reached the device";
}

TEST_F(InterruptTest, WhileTheWatchdogHoldsTheBusyWordTheInterruptIsNotOurs)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_ADAPTER* a = up(500);
    // The busy word is set by hand, as a running poll would hold it. No simulated time passes in
    // this test, so the 500 ms timer cannot fire and change the word. A watchdog period is needed
    // because without one the handler ignores the word.
    a->IsrBusy = 1;
    BOOLEAN queue_dpc = TRUE;
    EXPECT_FALSE(MPInterruptHandler(a, &queue_dpc, nullptr));
    EXPECT_FALSE(queue_dpc) << "no deferred routine";
    EXPECT_EQ(0u, dev().count("intr")) << "the hardware untouched";
    // A handler that did not take the word must not release it, or a second party could enter
    // while the holder is still at work.
    EXPECT_EQ(1, a->IsrBusy) << "the holder's word";
    a->IsrBusy = 0;
}

struct BusyCase {
    const char* desc;
    uint32_t answer;          // intr: 0 ours without a deferred routine, 1 with, 2 not ours
    unsigned handled;         // handle_intr calls
};

class BusyWord : public InterruptTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyWord, IsFreeAgainOnceTheInterruptIsDone)
{
    KEL_ONE_PROCESSOR_ONLY();
    // Both interrupts together take 2 ms of simulated time, far less than the 500 ms period, so no
    // poll adds to the counts.
    MP_ADAPTER* a = up(500);
    chip_interrupt(GetParam().answer);
    EXPECT_EQ(GetParam().handled, dev().count("handle_intr"));
    EXPECT_EQ(0, a->IsrBusy);
    dev().calls.clear();
    // If any of the three answers left the word taken, this interrupt would be refused as not ours
    // and handle_intr would be missing from the log.
    chip_interrupt(1);
    EXPECT_EQ(1u, dev().count("handle_intr")) << "the next interrupt is serviced";
}

const BusyCase kBusyCases[] = {
    {"ours without a deferred routine", 0, 0},
    {"ours with one", 1, 1},
    {"not ours", 2, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, BusyWord, ::testing::ValuesIn(kBusyCases));

TEST_F(InterruptTest, WithoutAWatchdogTheBusyWordIsNeverTouched)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_ADAPTER* a = up(0);
    EXPECT_EQ(nullptr, a->WatchdogTimer);
    // 7 is neither the free value 0 nor the taken value 1, so taking or releasing the word would
    // show. It is also nonzero, so a handler that looked at it would refuse the interrupt.
    a->IsrBusy = 7;
    chip_interrupt(1);
    EXPECT_EQ(1u, dev().count("handle_intr"));
    EXPECT_EQ(7, a->IsrBusy);
    a->IsrBusy = 0;
}

/* ---- the watchdog ------------------------------------------------------------------------- */

struct WatchdogCase {
    const char* desc;
    // Device power state in the NDIS numbering: 1 is D0 and 4 is D3.
    ULONG power_state;
    ULONG flags;
    bool polls;
};

class Watchdog : public InterruptTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(Watchdog, PollsTheChipOnlyInD0WithoutRemovalHaltOrRadioOff)
{
    KEL_ONE_PROCESSOR_ONLY();
    const WatchdogCase& c = GetParam();
    MP_ADAPTER* a = up(500);
    a->DevicePowerState = c.power_state;
    // The second argument holds the bits to set and the third the bits to clear; the matching call
    // at the end swaps them.
    MpAtomicModifyFlags(a, (LONG)c.flags, 0);
    table().intr_answers = {1, 1, 1, 1};
    // With a 500 ms period the timer expires at 500 and 1000 ms. The extra 100 ms keeps the end of
    // the run away from an expiry.
    plat::run_for_ms(1100);
    EXPECT_EQ(c.polls ? 2u : 0u, dev().count("intr")) << "two periods";
    EXPECT_EQ(c.polls ? 2u : 0u, dev().count("handle_intr"));
    EXPECT_EQ(0, a->IsrBusy);
    // A skipped poll must still queue the timer again, otherwise polling would not resume once the
    // radio is back on or the device returns to D0.
    EXPECT_TRUE(plat::timer_info(a->WatchdogTimer->NdisTimer).queued) << "re-armed either way";
    // Flags and power state go back to normal before the fixture tears the adapter down.
    MpAtomicModifyFlags(a, 0, (LONG)c.flags);
    a->DevicePowerState = 1;
}

// A reset in progress does not stop the polling, unlike the removal, halt and radio flags.
const WatchdogCase kWatchdogCases[] = {
    {"D0", 1, 0, true},
    {"D0 with a reset", 1, MP_ADAPTER_RESET_IN_PROGRESS, true},
    {"D3", 4, 0, false},
    {"removal requested", 1, MP_ADAPTER_REMOVAL_REQUESTED, false},
    {"halting", 1, MP_ADAPTER_HALTING, false},
    {"removed", 1, MP_ADAPTER_REMOVED, false},
    {"radio off", 1, MP_ADAPTER_RADIO_OFF, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Watchdog, ::testing::ValuesIn(kWatchdogCases));

// A period below 10 ms is refused: no watchdog, as by default.
class WatchdogPeriod : public InterruptTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(WatchdogPeriod, BelowTenMillisecondsThereIsNone)
{
    KEL_ONE_PROCESSOR_ONLY();
    const ULONG ms = GetParam();
    MP_ADAPTER* a = up(ms);
    plat::run_for_ms(100);
    // An expiry exactly at the end of the run counts: 10 ms gives 100 / 10 = 10 polls and 50 ms
    // gives 2, while 1 and 9 ms give none.
    EXPECT_EQ(ms < 10 ? 0u : 100u / ms, dev().count("intr"));
    EXPECT_EQ(ms < 10, a->WatchdogTimer == nullptr);
}
INSTANTIATE_TEST_SUITE_P(Table, WatchdogPeriod, ::testing::Values(1u, 9u, 10u, 50u));

/* ---- check-for-hang and the send monitor -------------------------------------------------- */

class HangTest : public InterruptTest {
protected:
    // Hardware resets that keep the send queues: the internal ones.
    size_t internal_resets()
    {
        // Counts reset_start calls whose first argument is 1. The argument list is checked for
        // being empty before its first element is read.
        size_t n = 0;
        for (const auto& c : dev().calls)
            n += c.op == "reset_start" && !c.args.empty() && c.args[0] == 1;
        return n;
    }
    // Fakes a stall: one send is outstanding on the first port and nothing completes it, so each
    // check finds no progress. hang_limit is the number of stalled checks before the system is
    // asked for a reset, reset_limit the number before an internal one. No real send stands behind
    // the count, so each test sets it back to 0 itself.
    MP_ADAPTER* stalled(USHORT hang_limit, USHORT reset_limit)
    {
        mp().set_u32(0, MP_G0_HANG_CHECK_ENABLE, 1);
        mp().set_u16(0, MP_G0_HANG_LIMIT, hang_limit);
        mp().set_u16(0, MP_G0_INTERNAL_RESET_LIMIT, reset_limit);
        MP_ADAPTER* a = up(0);
        a->PortList[0]->OutstandingSends = 1;
        return a;
    }
};

TEST_F(HangTest, AtMostThreeInternalResetsBetweenSendProgress)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_ADAPTER* a = stalled(100, 2);
    // Checks come every 2 s, so 20 s hold ten of them, and the 100 ms keep the end clear of the
    // next. The hang limit of 100 stays out of reach, which leaves internal resets as the only
    // reaction.
    plat::run_for_ms(20 * 1000 + 100);
    EXPECT_EQ(10u, adapter_->hang_checks());
    EXPECT_EQ(3u, internal_resets());
    // One completion is counted while the send stays outstanding, so the stall begins anew and may
    // cost three more resets, 3 + 3 = 6.
    InterlockedIncrement64(&a->CompletedSends);
    plat::run_for_ms(20 * 1000);
    EXPECT_EQ(6u, internal_resets()) << "progress restarts the allowance";
    EXPECT_EQ(0u, adapter_->resets_requested());
    a->PortList[0]->OutstandingSends = 0;
}

TEST_F(HangTest, TheHangLimitAsksTheSystemForAReset)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_ADAPTER* a = stalled(3, 100);
    // Two checks, at 2 s and 4 s, stay below the limit of 3; the third at 6 s reaches it. The
    // internal limit of 100 keeps the other reaction out of the way.
    plat::run_for_ms(2 * 2000 + 100);
    EXPECT_EQ(0u, adapter_->resets_requested());
    plat::run_for_ms(2000);
    EXPECT_EQ(1u, adapter_->resets_requested());
    EXPECT_EQ(0u, internal_resets());
    a->PortList[0]->OutstandingSends = 0;
}

// Limits of 0 or 1 stalled checks are refused: a single stalled check (2 s
// without a completion) is no hang; the defaults ask for an internal reset
// after 3 and report the hang after 6.
TEST_F(HangTest, LimitsBelowTwoChecksTakeTheDefaults)
{
    KEL_ONE_PROCESSOR_ONLY();
    // One limit is 0 and the other 1, so both refused values are covered. The third check falls at
    // 6 s and the sixth at 12 s, which is where the two defaults take effect.
    MP_ADAPTER* a = stalled(0, 1);
    plat::run_for_ms(2 * 2000 + 100);
    EXPECT_EQ(0u, internal_resets());
    EXPECT_EQ(0u, adapter_->resets_requested());
    plat::run_for_ms(2000);
    EXPECT_EQ(1u, internal_resets());
    plat::run_for_ms(3 * 2000);
    EXPECT_EQ(3u, internal_resets());
    EXPECT_EQ(1u, adapter_->resets_requested());
    a->PortList[0]->OutstandingSends = 0;
}

struct QuietCase {
    const char* desc;
    std::function<void(MP_ADAPTER*)> set;
};

// Each row takes away one condition from an adapter that would otherwise count as stalled.
class NoStall : public HangTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(NoStall, NothingIsCounted)
{
    KEL_ONE_PROCESSOR_ONLY();
    MP_ADAPTER* a = stalled(2, 2);
    GetParam().set(a);
    // Three checks fit into 6.1 s, one more than both limits of 2, so the silence is due to the
    // row's change and not to a short run.
    plat::run_for_ms(6100);
    EXPECT_EQ(0u, adapter_->resets_requested());
    EXPECT_EQ(0u, internal_resets());
    a->PortList[0]->OutstandingSends = 0;
    // Every row undoes all the changes, whichever one it made, so teardown starts from the same
    // state.
    a->ApVapCount = 0;
    a->HangCheckEnable = 1;
}

const QuietCase kQuietCases[] = {
    {"nothing outstanding", [](MP_ADAPTER* a) { a->PortList[0]->OutstandingSends = 0; }},
    {"an AP vap", [](MP_ADAPTER* a) { a->ApVapCount = 1; }},
    {"check disabled", [](MP_ADAPTER* a) { a->HangCheckEnable = 0; }},
};
INSTANTIATE_TEST_SUITE_P(Table, NoStall, ::testing::ValuesIn(kQuietCases));

TEST_F(HangTest, AFailedDeviceIsAHangAtOnce)
{
    KEL_ONE_PROCESSOR_ONLY();
    // No send is made outstanding, and the check is called directly: the failure flag alone must
    // give the answer, on the first call.
    MP_ADAPTER* a = up(0);
    MpAtomicModifyFlags(a, MP_ADAPTER_DEVICE_FAILED, 0);
    EXPECT_TRUE(MPCheckForHang(a));
    // The failure flag stays set here, so the FALSE that follows shows that a running reset
    // outweighs it.
    MpAtomicModifyFlags(a, MP_ADAPTER_RESET_IN_PROGRESS, 0);
    EXPECT_FALSE(MPCheckForHang(a)) << "not while a reset runs";
    MpAtomicModifyFlags(a, 0, MP_ADAPTER_DEVICE_FAILED | MP_ADAPTER_RESET_IN_PROGRESS);
}

TEST_F(HangTest, TheSendMonitorHasNoResetLimit)
{
    KEL_ONE_PROCESSOR_ONLY();
    mp().set_u32(0, MP_G0_SEND_MONITOR_ENABLE, 1);
    mp().set_u16(0, MP_G0_SEND_MONITOR_PERIOD, 1);
    MP_ADAPTER* a = stalled(100, 2);
    // With check-for-hang off, the resets counted below can come only from the monitor thread.
    a->HangCheckEnable = 0;
    for (int i = 0; i < 7; i++) {
        KeSetEvent(&a->MonitorEventA, IO_NO_INCREMENT, FALSE);
        plat::run_for_ms(1100);
    }
    // Seven looks are made without progress. The first is below the limit of 2 and each of the
    // other six resets, well past the three that check-for-hang would allow.
    EXPECT_EQ(6u, internal_resets());
    a->PortList[0]->OutstandingSends = 0;
}

// A monitor period of 0 is refused for the default 2 s: sends in quick
// succession are no stall.
TEST_F(HangTest, TheSendMonitorWaitsItsDefaultPeriodWhenZeroIsWritten)
{
    KEL_ONE_PROCESSOR_ONLY();
    mp().set_u32(0, MP_G0_SEND_MONITOR_ENABLE, 1);
    mp().set_u16(0, MP_G0_SEND_MONITOR_PERIOD, 0);
    MP_ADAPTER* a = stalled(100, 2);
    a->HangCheckEnable = 0;
    // Three signals arrive within 30 ms. If the period of 0 were taken as written, they would be
    // three stalled looks and exceed the limit of 2.
    for (int i = 0; i < 3; i++) {
        KeSetEvent(&a->MonitorEventA, IO_NO_INCREMENT, FALSE);
        plat::run_for_ms(10);
    }
    EXPECT_EQ(0u, internal_resets());
    plat::run_for_ms(2000);
    EXPECT_EQ(0u, internal_resets()) << "one stalled look";
    // The look made after the default 2 s was the first stalled one; this signal leads to the
    // second, which reaches the limit and resets.
    KeSetEvent(&a->MonitorEventA, IO_NO_INCREMENT, FALSE);
    plat::run_for_ms(2100);
    EXPECT_EQ(1u, internal_resets());
    a->PortList[0]->OutstandingSends = 0;
}

}  // namespace
}  // namespace ndis_test
