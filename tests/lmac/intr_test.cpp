// Interrupt service: the interrupt routines' answers and classification,
// masking until the deferred routine ends, the MIB storm filter on the
// virtual clock, and the deferred routine's work and re-enable.
#include <cstring>
#include <string>
#include <utility>

#include "lmac/kel_features.h"
#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// Drives the interrupt path in its two halves: raise() loads causes into the fake chip and runs
// the interrupt routine, then a test calls handle_intr itself to run the deferred routine. In
// between, it can look at the accumulated causes in sc_intr_status, or change the device state.
// What each half did to the chip is read back from the recorded calls, above all the sequence of
// interrupt masks programmed.
class IntrTest : public TxRxTest {
protected:
    // Enhanced DMA needs its receive setup between attach and open. Both logs are emptied last, so
    // a test counts only calls made after the device is up.
    void up(bool edma = false)
    {
        attach_dev(edma);
        if (edma)
            rx_init(4);
        open_dev();
        hal_state().calls.clear();
        kel_fake::services().calls.clear();
    }
    // Returns the routine's answer: 2 for an interrupt not taken as the device's, 1 when the
    // deferred routine is to run, 0 when it is handled with nothing left to schedule.
    uint32_t raise(uint32_t causes)
    {
        hal_state().causes = causes;
        hal_state().intr_pending = true;
        return sc->sc_ops.intr(sc);
    }
    // The masks in the order they were written to the chip; a 0 means everything was masked.
    std::vector<uint64_t> masks_programmed()
    {
        std::vector<uint64_t> out;
        for (const kel_fake::HalCall& c : hal_state().only("set_interrupts"))
            out.push_back(c.a);
        return out;
    }
};

using Masks = std::vector<uint64_t>;

// The pending flag stays set because nothing was read from the chip, and both counts are back at
// zero, so a reset waiting on them is not held up by this interrupt.
TEST_F(IntrTest, InterruptDuringResetHoldAnswersTwoWithoutTouchingTheChip)
{
    up();
    sc->sc_hold_reset = 1;
    EXPECT_EQ(2u, raise(KEL_INT_TX));
    EXPECT_TRUE(hal_state().calls.empty()) << "not even the pending check";
    EXPECT_TRUE(hal_state().intr_pending);
    EXPECT_EQ(0, sc->sc_intr_cnt);
    EXPECT_EQ(0, sc->sc_inuse_cnt);
    sc->sc_hold_reset = 0;
}

// Answer 0 rather than 2: the interrupt is the device's, but its cause is filtered out by
// sc_imask, so nothing is stored for the deferred routine and the chip stays unmasked.
TEST_F(IntrTest, CauseOutsideTheMaskIsRecognisedButNotScheduled)
{
    up();
    ASSERT_FALSE(sc->sc_imask & KEL_INT_SWBA);
    EXPECT_EQ(0u, raise(KEL_INT_SWBA));
    EXPECT_EQ(0u, sc->sc_intr_status);
    EXPECT_TRUE(masks_programmed().empty());
}

// The pending flag is left clear, unlike in raise(), and the answer is still 1: this path goes to
// the causes without relying on the pending check.
TEST_F(IntrTest, MessageSignalledInterruptReadsTheCausesWithItsMessageId)
{
    up();
    hal_state().causes = KEL_INT_TX;
    EXPECT_EQ(1u, sc->sc_ops.mesg_intr(sc, 3));
    auto reads = hal_state().only("get_pending_interrupts");
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(1u, reads[0].a) << "message-signalled";
    EXPECT_EQ(3u, reads[0].b) << "its message id";
    EXPECT_EQ(KEL_INT_TX, sc->sc_intr_status);
}

TEST_F(IntrTest, InterruptsOfAStoppedDeviceAreAcknowledgedAndIgnored)
{
    up();
    sc->sc_ops.stop(sc);
    hal_state().calls.clear();
    EXPECT_EQ(0u, raise(KEL_INT_TX));
    EXPECT_EQ((Masks{0}), masks_programmed()) << "masked";
    auto reads = hal_state().only("get_pending_interrupts");
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(1u, reads[0].c) << "read and discarded";
    EXPECT_EQ(0u, sc->sc_intr_status);
}

// raise() is not used, so the pending flag stays clear; the routine answers 2 before it reads any
// cause.
TEST_F(IntrTest, NoPendingInterruptIsNotOurs)
{
    up();
    EXPECT_EQ(2u, sc->sc_ops.intr(sc));
    EXPECT_EQ(0u, hal_state().count("get_pending_interrupts"));
}

TEST_F(IntrTest, FatalCauseClassifiesNothingElseAndTheDeferredRoutineAsksForAReset)
{
    up();
    // The underrun is enabled so that the mask does not filter it out; that it is not handled is
    // then due to the fatal cause alone.
    sc->sc_imask |= KEL_INT_TXURN;
    EXPECT_EQ(1u, raise(KEL_INT_FATAL | KEL_INT_TX | KEL_INT_TXURN));
    EXPECT_EQ(0u, hal_state().count("update_tx_trig_level")) << "the underrun is not looked at";
    EXPECT_EQ(1u, sc->sc_stats.ast_intr_counts[30]);
    EXPECT_EQ((Masks{0}), masks_programmed()) << "masked until the deferred routine";

    hal_state().calls.clear();
    // The deferred routine requests the reset and returns with interrupts still masked, having
    // consumed the stored causes and cleared its internal reset mark.
    sc->sc_ops.handle_intr(sc);
    const kel_fake::ServiceLog& log = kel_fake::services();
    EXPECT_EQ(1u, log.count("OsRequestReset"));
    EXPECT_EQ(0u, log.count("OsTxComplete")) << "no other work in that pass";
    EXPECT_TRUE(masks_programmed().empty()) << "the reset re-enables interrupts";
    EXPECT_EQ(0u, sc->sc_reset_internal);
    EXPECT_EQ(0u, sc->sc_intr_status);
}

// result is the routine's answer for the causes; flags2 holds bits set in the second flag word
// before the interrupt arrives.
struct ClassCase {
    const char* desc;
    uint32_t causes;
    uint32_t flags2;
    uint32_t result;
};

class ClassifyTest : public IntrTest, public ::testing::WithParamInterface<ClassCase> {};

const ClassCase kClassCases[] = {
    {"transmit", KEL_INT_TX, 0, 1},
    {"receive", KEL_INT_RX, 0, 1},
    {"beacon miss", KEL_INT_BMISS, 0, 1},
    {"beacon miss in wake-on-wireless sleep", KEL_INT_BMISS, KEL_F2_WOW_SLEEP, 0},
    {"transmit underrun only", KEL_INT_TXURN, 0, 0},
    {"counted-only cause", KEL_INT_CST, 0, 0},
    {"generic timer", KEL_INT_GENTIMER, 0, 1},
};

TEST_P(ClassifyTest, SchedulesTheDeferredRoutineOnlyForWork)
{
    const ClassCase& c = GetParam();
    up();
    // Each cause is added to the mask first, since one outside it would be dropped before it is
    // classified.
    sc->sc_imask |= c.causes;
    sc->sc_flags2 |= c.flags2;
    EXPECT_EQ(c.result, raise(c.causes)) << c.desc;
    EXPECT_EQ(c.causes, sc->sc_intr_status) << "accumulated for the deferred routine";
    // The chip is masked exactly when the deferred routine is scheduled. With answer 0 nobody
    // would lift the mask again, so it must not be touched.
    EXPECT_EQ(c.result ? Masks{0} : Masks{}, masks_programmed());
    // A beacon miss during wake-on-wireless sleep is turned into a flag for the wake-up path: the
    // sleep bit goes off and the beacon-miss bit comes on.
    if (c.flags2 & KEL_F2_WOW_SLEEP) {
        EXPECT_TRUE(sc->sc_flags2 & KEL_F2_WOW_BMISS);
        EXPECT_FALSE(sc->sc_flags2 & KEL_F2_WOW_SLEEP);
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, ClassifyTest, ::testing::ValuesIn(kClassCases));

TEST_F(IntrTest, EnhancedDmaKeepsOnlyEndOfListAndOverrunOpenUntilTheDeferredRoutineEnds)
{
    up(true);
    const uint32_t imask = sc->sc_imask;
    // Bits 31, 5 and 4 must all be enabled, or the comparison below would hold with fewer causes
    // left open than intended.
    ASSERT_EQ(0x80000030u, imask & 0x80000030u);
    EXPECT_EQ(1u, raise(KEL_INT_TX));
    // Two writes are expected: everything off first, then only the enabled part of those three
    // bits.
    EXPECT_EQ((Masks{0, imask & 0x80000030u}), masks_programmed());

    hal_state().calls.clear();
    sc->sc_ops.handle_intr(sc);
    EXPECT_EQ(1u, kel_fake::services().count("OsTxComplete"));
    EXPECT_EQ((Masks{0, imask}), masks_programmed()) << "the whole mask back at the end";
}

// Without enhanced DMA there is one write at the end, the full mask, with no masking write before
// it. The counts and the power-save hold must also be back at zero, or a later reset or sleep
// would see work still in flight.
TEST_F(IntrTest, DeferredRoutineRunsReceiveThenTransmitAndReenablesTheLegacyMask)
{
    up();
    raise(KEL_INT_RX | KEL_INT_TX);
    hal_state().calls.clear();
    sc->sc_ops.handle_intr(sc);
    const kel_fake::ServiceLog& log = kel_fake::services();
    EXPECT_LT(log.index_of("OsIndicateReceive"), log.index_of("OsTxComplete"));
    EXPECT_EQ((Masks{sc->sc_imask}), masks_programmed());
    EXPECT_EQ(0, sc->sc_dpc_cnt);
    EXPECT_EQ(0, sc->sc_intr_handling);
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
}

TEST_F(IntrTest, DeferredRoutineAfterAResetStartedDropsTheCausesAndLeavesTheMaskAlone)
{
    up();
    raise(KEL_INT_TX);
    hal_state().calls.clear();
    // Set between the two routines, as when a reset begins after the interrupt was taken but
    // before its deferred work runs.
    sc->sc_dpc_block = 1;
    sc->sc_ops.handle_intr(sc);
    EXPECT_TRUE(masks_programmed().empty());
    EXPECT_EQ(0u, kel_fake::services().count("OsTxComplete"));
    EXPECT_EQ(0u, sc->sc_intr_status) << "the causes were taken and dropped";
    EXPECT_EQ(0, sc->sc_dpc_cnt);
    sc->sc_dpc_block = 0;
}

TEST_F(IntrTest, StuckBeaconCountNeedsVaps)
{
    up();
    raise(KEL_INT_TX);
    sc->sc_ops.handle_intr(sc);
    EXPECT_EQ(0u, kel_fake::services().count("OsRequestReset")) << "no vap, nothing stuck";
    // The same deferred pass now has a vap, and a miss count of 9 is enough for it to request the
    // reset. As with a fatal cause, it leaves the mask off.
    sc->sc_nvaps = 1;
    sc->sc_bmisscount = 9;
    raise(KEL_INT_TX);
    hal_state().calls.clear();
    sc->sc_ops.handle_intr(sc);
    EXPECT_EQ(1u, kel_fake::services().count("OsRequestReset")) << "the stuck-beacon reset";
    EXPECT_TRUE(masks_programmed().empty()) << "masked until the reset";
    // Only the count was raised, with no vap behind it, so it is put back before the teardown.
    sc->sc_nvaps = 0;
}

/* ---- MIB storm filter -------------------------------------------------------------------------- */

struct StormCase {
    const char* desc;
    uint32_t gap_us;
    uint32_t interrupts;  // after the first, which only sets the last MIB time
    bool storm;
};

class MibStormTest : public IntrTest, public ::testing::WithParamInterface<StormCase> {
protected:
    // The hook table is global; it is cleared so that later tests do not print through this one's
    // hook.
    void TearDown() override
    {
        kel_pktlog_hook_table = nullptr;
        IntrTest::TearDown();
    }
};

// The storm's prints as the packet log sees them, with their print context.
std::vector<std::pair<std::string, uint32_t>> g_storm_prints;
// Keeps only the storm messages, so other interrupt prints do not upset the count checked at the
// end.
int storm_print_hook(kel_dev*, const char* text, uint32_t context)
{
    if (std::strstr(text, "Mib Storm"))
        g_storm_prints.emplace_back(text, context);
    return 1;
}

// In the first case 500 gaps of 0.2 ms end exactly at 100 ms and still count as a storm; one
// interrupt fewer does not. At 10 ms apart the 100 ms window ends after about ten interrupts, so
// 300 never add up.
const StormCase kStormCases[] = {
    {"500 counted, 0.2 ms apart within 100 ms", 200, 500, true},
    {"499 counted", 200, 499, false},
    {"10 ms apart", 10000, 300, false},
    {"21 ms apart", 21000, 100, false},
};

TEST_P(MibStormTest, StormRemovesTheMibCauseUntilMibActivityPauses)
{
    const StormCase& c = GetParam();
    up();
    // Static because the global table still points at it after the test body has returned, until
    // TearDown clears it.
    static const kel_pktlog_hooks hooks = {.pktlog_log_text = storm_print_hook};
    kel_pktlog_hook_table = &hooks;
    g_storm_prints.clear();
    // Category 12 is bit 4 of the second mask element, at eight categories to an element.
    sc->sc_print.mask[1] |= 1u << (12 - 8);   // the interrupt category
    sc->sc_imask |= KEL_INT_MIB;
    // Moves the virtual clock on by a second, so the first MIB interrupt is not taken as close
    // behind an earlier one.
    KeStallExecutionProcessor(1000000);
    raise(KEL_INT_MIB);
    for (uint32_t i = 0; i < c.interrupts; i++) {
        KeStallExecutionProcessor(c.gap_us);
        raise(KEL_INT_MIB);
    }
    EXPECT_EQ(c.storm, (sc->sc_imask & KEL_INT_MIB) == 0) << c.desc;
    EXPECT_EQ(c.storm ? 1u : 0u, sc->sc_stats.ast_mib_storms);
    if (!c.storm)
        return;
    // MIB is now masked out, so a transmit interrupt has to drive the check. The first comes 40 ms
    // after the last MIB interrupt and changes nothing; the second comes at 100 ms and ends the
    // storm.
    KeStallExecutionProcessor(40000);
    raise(KEL_INT_TX);
    EXPECT_FALSE(sc->sc_imask & KEL_INT_MIB) << "a pause of 50 ms or less keeps the storm";
    KeStallExecutionProcessor(60000);
    raise(KEL_INT_TX);
    EXPECT_TRUE(sc->sc_imask & KEL_INT_MIB) << "back after more than 50 ms without MIB";
    EXPECT_EQ(0u, sc->sc_mib_storm.state);
    // Printed from the interrupt routine: both carry the interrupt-level mark.
    ASSERT_EQ(2u, g_storm_prints.size());
    for (const auto& [text, context] : g_storm_prints)
        EXPECT_EQ(0x80000000u, context) << text;
}

INSTANTIATE_TEST_SUITE_P(Gaps, MibStormTest, ::testing::ValuesIn(kStormCases));

// In all, the interrupts span about 76 ms (30 + 21 + 25) and number over 500, which would be a
// storm if counted together. The gap discards the first 300, leaving about 250, so the state is
// only suspect (1).
TEST_F(IntrTest, AGapOf21msInTheSuspectStateStartsTheCountAgain)
{
    up();
    sc->sc_imask |= KEL_INT_MIB;
    KeStallExecutionProcessor(1000000);
    raise(KEL_INT_MIB);
    for (int i = 0; i < 300; i++) {  // 30 ms
        KeStallExecutionProcessor(100);
        raise(KEL_INT_MIB);
    }
    KeStallExecutionProcessor(21000);
    raise(KEL_INT_MIB);
    for (int i = 0; i < 250; i++) {  // 25 ms more: 550 interrupts within 100 ms
        KeStallExecutionProcessor(100);
        raise(KEL_INT_MIB);
    }
    EXPECT_TRUE(sc->sc_imask & KEL_INT_MIB) << "the count restarted at the gap";
    EXPECT_EQ(1u, sc->sc_mib_storm.state);
}

// The interrupt at 0 ms only records the time, and the one at 10 ms starts the suspect state. At
// 110 ms exactly 100 ms have passed, which is not yet over the limit; at 120 ms it is 110, so the
// state falls back to 0 and that interrupt counts as the first of a new series.
TEST_F(IntrTest, SuspectStateEnds100msAfterItBeganWithTheCountBackAtOne)
{
    up();
    sc->sc_imask |= KEL_INT_MIB;
    KeStallExecutionProcessor(1000000);
    raise(KEL_INT_MIB);  // t = 0
    for (int i = 1; i <= 11; i++) {  // t = 10 .. 110 ms
        KeStallExecutionProcessor(10000);
        raise(KEL_INT_MIB);
    }
    EXPECT_EQ(1u, sc->sc_mib_storm.state) << "100 ms since the suspect start is still suspect";
    KeStallExecutionProcessor(10000);
    raise(KEL_INT_MIB);  // t = 120 ms
    EXPECT_EQ(0u, sc->sc_mib_storm.state);
    EXPECT_EQ(1u, sc->sc_mib_storm.count);
}

}  // namespace
}  // namespace lmac_test
