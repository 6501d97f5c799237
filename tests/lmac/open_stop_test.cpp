// Open, stop, the capability and device-information queries, and the
// operations table itself.
#include <algorithm>
#include <cstring>
#include <vector>

#include "hal/kel_hal_channels.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

class OpenTest : public LmacTest {};

/* ---- open ------------------------------------------------------------------------- */

TEST_F(OpenTest, OpenResetsOntoTheChannelAndMakesTheDeviceValid)
{
    // The configuration narrows transmit to mask 3, two chains, while receive keeps the fixture's
    // mask 7, three chains.
    config_.ht_tx_chainmask = 3;
    attach_ok();
    kel_fake::callbacks().ht_macmode = 1;
    kel_fake::services().calls.clear();
    hal_state().calls.clear();
    // A stale value in the old channel record shows that open replaces the whole record instead of
    // only the frequency and flags.
    sc->sc_curchan.paprd_state = 3;

    ASSERT_EQ(STATUS_SUCCESS, open(5745, CHANNEL_A | CHANNEL_HT20));
    EXPECT_FALSE(sc->sc_flags & KEL_F_INVALID);
    EXPECT_EQ(5745, sc->sc_curchan.channel);
    EXPECT_EQ(CHANNEL_A | CHANNEL_HT20, sc->sc_curchan.channel_flags);
    EXPECT_EQ(0, sc->sc_curchan.paprd_state) << "the other fields start cleared";
    EXPECT_EQ(3, sc->sc_cur_txchainmask);
    EXPECT_EQ(7, sc->sc_cur_rxchainmask);
    EXPECT_EQ(2, sc->sc_tx_chains);
    EXPECT_EQ(3, sc->sc_rx_chains);

    auto resets = hal_state().only("reset");
    ASSERT_EQ(1u, resets.size());
    EXPECT_EQ(HAL_M_STA, resets[0].a);
    EXPECT_EQ(1u, resets[0].b) << "the protocol layer's 20/40 MAC mode";
    // The transmit mask sits above the receive mask in one word: 3 and 7 give 0x307.
    EXPECT_EQ((3u << 8) | 7u, resets[0].c);
    EXPECT_EQ(&sc->sc_curchan, hal_state().last_reset_chan);
    EXPECT_EQ(KEL_PM_AWAKE, sc->sc_pwrsave_state);
    EXPECT_EQ(KEL_PM_AWAKE, hal_state().power_mode);
    EXPECT_EQ(0, sc->sc_hold_reset);
    EXPECT_EQ(0, sc->sc_pwrsave_hold);

    const kel_fake::ServiceLog& log = kel_fake::services();
    // The rate-table search starts at the receive start, so a rate-table call made earlier in the
    // open cannot satisfy the check.
    const long rx = log.index_of("hal:start_pcu_receive");
    EXPECT_LT(log.index_of("hal:reset"), rx);
    EXPECT_GE(log.index_of("hal:get_rate_table", (size_t)rx), 0) << "the channel follow-up sets the mode's rates";
    EXPECT_LT(log.index_of("hal:get_rate_table", (size_t)rx), log.index_of("hal:set_led_state"))
        << "then the LEDs start, in INIT";
    ASSERT_EQ(1u, hal_state().count("set_led_state"));
    EXPECT_EQ(KEL_LED_INIT, hal_state().only("set_led_state")[0].a);
    EXPECT_EQ(0u, sc->sc_curmode) << "5 GHz OFDM with HT20";
    EXPECT_EQ(1u, kel_fake::callbacks().count("update_txpow")) << "the power limit is applied";
}

TEST_F(OpenTest, StationMaskAlwaysHoldsTheTsfAndGenericTimerCauses)
{
    attach_ok();
    ASSERT_EQ(STATUS_SUCCESS, open(2412, CHANNEL_G));
    EXPECT_EQ(KEL_INT_TSFOOR, sc->sc_imask & KEL_INT_TSFOOR);
    EXPECT_EQ(KEL_INT_GENTIMER, sc->sc_imask & KEL_INT_GENTIMER);
    EXPECT_EQ(0xC0000070u, sc->sc_imask & 0xC0000070u);
    // Comparing against both bits checks two things at once: the plain receive cause is set and
    // the high-priority one is clear. The enhanced DMA row of kMaskCases expects both set.
    EXPECT_EQ(KEL_INT_RX, sc->sc_imask & (KEL_INT_RX | KEL_INT_RXHP)) << "legacy receive";
    EXPECT_FALSE(sc->sc_imask & KEL_INT_MIB) << "no MIB capability";
}

TEST_F(OpenTest, AccessPointMaskHoldsNeitherTheMibNorTheTsfCause)
{
    // The chip does offer the MIB interrupt here, so its absence from the mask comes from the
    // access-point mode. The station row with the same capability expects it set.
    cap(4);  // MIB interrupt
    attach_ok();
    // Written between attach and open because open builds the mask from the mode in force at that
    // moment.
    sc->sc_opmode = HAL_M_HOSTAP;
    ASSERT_EQ(STATUS_SUCCESS, open(2412, CHANNEL_G));
    EXPECT_FALSE(sc->sc_imask & KEL_INT_MIB);
    EXPECT_FALSE(sc->sc_imask & KEL_INT_TSFOOR);
    EXPECT_TRUE(sc->sc_imask & KEL_INT_GENTIMER);
}

// One chip set-up and the mask it leads to. Each bit of present must be set and each bit of absent
// clear; a 0 in either field makes that check pass trivially, so such a row tests only the other
// side. The setup runs before attach, since it fills the table of the chip that attach builds.
struct MaskCase {
    const char* desc;
    void (*setup)(LmacTest& t);
    uint32_t present;
    uint32_t absent;
};

// The using declaration makes the protected cap public here, so that the captureless lambdas of
// the table, which are not members, can call it.
struct MaskTest : LmacTest, ::testing::WithParamInterface<MaskCase> {
    using LmacTest::cap;
};

// The downcast holds because setup is called only from the MaskTest body, with that test as its
// argument.
void cap_of(LmacTest& t, uint32_t id) { static_cast<MaskTest&>(t).cap(id); }

const MaskCase kMaskCases[] = {
    {"nothing extra", [](LmacTest&) {}, 0xC8000071 | KEL_INT_TXTIMEOUT,
     KEL_INT_RXHP | KEL_INT_CST | KEL_INT_GPIO | KEL_INT_BB_WATCHDOG | KEL_INT_MCI},
    {"enhanced DMA",
     [](LmacTest& t) {
         // Besides the capability itself, this row supplies the values of 79 and 80. The receive
         // set-up in the test body then lets open start receive in this mode.
         cap_of(t, 75);
         static_cast<MaskTest&>(t).cap(79, 0, 48);
         static_cast<MaskTest&>(t).cap(80, 0, 16);
         static_cast<MaskTest&>(t).cap(80, 1, 128);
     },
     KEL_INT_RX | KEL_INT_RXHP, 0},
    {"capability 31", [](LmacTest& t) { cap_of(t, 31); }, KEL_INT_CST, 0},
    {"station with MIB", [](LmacTest& t) { cap_of(t, 4); }, KEL_INT_MIB | KEL_INT_TSFOOR, 0},
    {"baseband watchdog", [](LmacTest& t) { cap_of(t, 92); }, KEL_INT_BB_WATCHDOG, 0},
    {"message coexistence", [](LmacTest& t) { cap_of(t, 118); }, KEL_INT_MCI, 0},
    {"radio switch by interrupt",
     [](LmacTest& t) {
         // Sub-id 3 is what separates this row from the polling one: both have the capability, but
         // only with the sub-id does the switch claim the GPIO cause.
         cap_of(t, KH_CAP_RFKILL);
         static_cast<MaskTest&>(t).cap(KH_CAP_RFKILL, 3);
     },
     KEL_INT_GPIO, 0},
    {"radio switch by polling", [](LmacTest& t) { cap_of(t, KH_CAP_RFKILL); }, 0, KEL_INT_GPIO},
    {"configured GPIO pin", [](LmacTest& t) { cap_of(t, 63); }, KEL_INT_GPIO, 0},
};

TEST_P(MaskTest, OpenBuildsTheInterruptMask)
{
    const MaskCase& c = GetParam();
    // Set for each row, so the rows that expect no GPIO cause also show that a configured pin does
    // nothing without capability 63.
    config_.gpio_pin = 5;
    c.setup(*this);
    attach_ok();
    // Has to come before open: with enhanced DMA and no receive records, open fails, as
    // ReceiveStartFailureFailsOpen shows.
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.rx_init(sc, 4)) << "as the hardware object sets receive up";
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    EXPECT_EQ(c.present, sc->sc_imask & c.present) << c.desc << " mask 0x" << std::hex << sc->sc_imask;
    EXPECT_EQ(0u, sc->sc_imask & c.absent) << c.desc << " mask 0x" << std::hex << sc->sc_imask;
    // Stop first, so that receive is no longer running when its buffers are cleaned up, and both
    // while the device is still attached.
    sc->sc_ops.stop(sc);
    sc->sc_ops.rx_cleanup(sc);
}

INSTANTIATE_TEST_SUITE_P(Causes, MaskTest, ::testing::ValuesIn(kMaskCases));

TEST_F(OpenTest, RadioSwitchStartUpCheckRunsWhenConfigured)
{
    cap(KH_CAP_RFKILL);
    cap(KH_CAP_RFKILL, 3);
    config_.rfkill_delay_detect = 1;
    attach_ok();
    // Attach alone must leave the check unarmed, otherwise the final expectation would not show
    // that open armed it.
    ASSERT_EQ(0u, sc->sc_rfkill.rf_delay_armed);
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    EXPECT_EQ(1u, sc->sc_rfkill.rf_delay_armed) << "the first open arms the check";
}

TEST_F(OpenTest, ResetBusyElsewherePollsAtMost1001TimesAndProceeds)
{
    attach_ok();
    hal_chip().reset_ok = false;
    hal_chip().reset_status = KH_STATUS_RESET_BUSY;
    // Nothing in the test clears this flag, so the wait can end only by running out of polls. The
    // open then goes on and succeeds, with the timeout showing in the reported messages and in the
    // elapsed time: 1001 polls of 100 us make 100100 us.
    sc->sc_in_reset = 1;  // the other module never finishes
    plat::record_stalls(true);
    int64_t before = plat::now_us();
    EXPECT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    EXPECT_EQ(1001 * 100, plat::now_us() - before) << "1001 sleeps of 100 us";
    EXPECT_TRUE(kel_fake::services().asserted("The other module is doing the reset"));
    EXPECT_TRUE(kel_fake::services().asserted("[Warning] Wait timeout"));
    EXPECT_FALSE(sc->sc_flags & KEL_F_INVALID) << "opened all the same";
    EXPECT_EQ(0, sc->sc_hold_reset);
}

TEST_F(OpenTest, ResetBusyElsewhereThatHasFinishedDoesNotWait)
{
    attach_ok();
    hal_chip().reset_ok = false;
    hal_chip().reset_status = KH_STATUS_RESET_BUSY;
    // The chip gives the same busy status as in the test before, but sc_in_reset is still clear,
    // so the wait ends at its first look and no time passes.
    int64_t before = plat::now_us();
    EXPECT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    EXPECT_EQ(0, plat::now_us() - before);
    EXPECT_FALSE(kel_fake::services().asserted("[Warning] Wait timeout"));
}

TEST_F(OpenTest, FailedResetLeavesTheDeviceInvalidAndReleasesTheResetHold)
{
    attach_ok();
    hal_chip().reset_ok = false;
    hal_chip().reset_status = KH_STATUS_RESET_FAILED;
    plat::capture_debug_prints(true);
    config_.debug_mask = 0;
    // Set on the attached device, because the print mask belongs to sc; without the bit for reset
    // messages the text searched for below need not appear.
    kdl_print_mask_set_bit(sc->sc_print.mask, KEL_DBG_RESET, true);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, open(5180, CHANNEL_A));
    EXPECT_TRUE(sc->sc_flags & KEL_F_INVALID);
    EXPECT_EQ(0, sc->sc_hold_reset);
    // Taking the mutex succeeds only if the failed open let go of it. It is released at once,
    // since the retried open needs the reset path free.
    EXPECT_TRUE(KeTryToAcquireGuardedMutex(&sc->sc_reset_mutex));
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);
    bool printed = false;
    // The whole capture is searched because the message need not be the last one printed.
    for (const plat::DebugPrint& p : plat::debug_prints())
        printed |= p.text.find("unable to reset hardware; hal status 3 (freq 5180 flags 0x140)") != std::string::npos;
    EXPECT_TRUE(printed);

    // The same attached device is opened again without a new attach, so whatever the failed
    // attempt left behind would show here.
    hal_chip().reset_ok = true;
    kel_fake::services().calls.clear();
    EXPECT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A)) << "the caller retries";
    EXPECT_FALSE(sc->sc_flags & KEL_F_INVALID);
    EXPECT_EQ(KEL_LED_INIT, sc->sc_led_control.state) << "the LEDs start with the retried open";
}

TEST_F(OpenTest, ReceiveStartFailureFailsOpen)
{
    cap(75);  // enhanced DMA without receive records cannot start receive
    // No rx_init follows the attach, in contrast to MaskTest. The reset comes before the receive
    // start, so this failure strikes later than a failed reset, yet the device must still end up
    // invalid.
    attach_ok();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, open(5180, CHANNEL_A));
    EXPECT_TRUE(sc->sc_flags & KEL_F_INVALID);
    EXPECT_TRUE(kel_fake::services().asserted("unable to start recv logic"));
}

TEST_F(OpenTest, OpenWithInitHoldKeepsTheHoldCount)
{
    attach_ok();
    sc->sc_pwrsave_hold = 1;
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A, 1));
    EXPECT_EQ(1, sc->sc_pwrsave_hold);
    // The second open runs on a device that is already open. The count is set again so that its
    // fall to 0 can come only from init_hold being 0.
    sc->sc_pwrsave_hold = 1;
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A, 0));
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
}

TEST_F(OpenTest, LinkPowerSaveIsEnabledWhenTheFirstLinkSettingIsZero)
{
    cap(29);
    cap(29, 1);
    config_.pcie_aspm_bits = 0x2;
    attach_ok();
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    // The configured bits must arrive unchanged in the simulated configuration space, at offset
    // 0x70.
    EXPECT_EQ(0x2, pci_.read8(0x70));
}

/* ---- stop ---------------------------------------------------------------------------- */

TEST_F(OpenTest, SecondStopReturnsUnsuccessful)
{
    attach_ok();
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    hal_state().calls.clear();
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.stop(sc));
    EXPECT_TRUE(sc->sc_flags & KEL_F_INVALID);
    EXPECT_EQ(KEL_PM_FULL_SLEEP, hal_state().power_mode);
    EXPECT_EQ(1u, hal_state().count("disable"));
    EXPECT_FALSE(kel_fake::services().asserted("sc_inuse count")) << "nothing in the interrupt routine";
    EXPECT_EQ(1u, kel_fake::callbacks().count("keep_chip_awake"));

    // Noted after the first stop, so that the difference shows exactly what the refused stop still
    // asks of the hardware layer.
    size_t calls = hal_state().calls.size();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, sc->sc_ops.stop(sc));
    // One disable is left over from the first stop, so the difference is 0 only if the second
    // added none. The subtraction is unsigned: a count of 0 would wrap round and fail too.
    EXPECT_EQ(0u, hal_state().count("disable") - 1) << "the chip is not disabled again";
    EXPECT_EQ(calls + 1, hal_state().calls.size()) << "only the Bluetooth calibration wait";
}

TEST_F(OpenTest, StopOfANeverOpenedDeviceIsRefused)
{
    // A device stays invalid from attach until its first open, so stop refuses it just as it
    // refuses a second stop.
    attach_ok();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, sc->sc_ops.stop(sc));
}

TEST_F(OpenTest, StopWhileTheProtocolLayerKeepsTheChipAwakeDropsAWakeReference)
{
    attach_ok();
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    kel_fake::callbacks().keep_chip_awake = 1;
    // Planted by hand to give stop one reference to drop: 1 becomes 0. The chip stays awake, where
    // a stop with keep_chip_awake at 0 puts it into full sleep.
    sc->sc_wake_refs = 1;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.stop(sc));
    EXPECT_EQ(0, sc->sc_wake_refs);
    EXPECT_EQ(KEL_PM_AWAKE, sc->sc_pwrsave_state);
}

TEST_F(OpenTest, StopWithThePhyOffOnlyMasksInterrupts)
{
    attach_ok();
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    sc->sc_ops.set_sw_phystate(sc, 0);
    // The logs are cleared after the PHY is switched off, so the counts below belong to stop
    // alone.
    kel_fake::services().calls.clear();
    hal_state().calls.clear();
    // A non-zero mask is planted so that reading 0 afterwards proves stop wrote it.
    hal_state().imask = 0x80000071;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.stop(sc));
    EXPECT_EQ(0u, hal_state().imask);
    EXPECT_EQ(0u, kel_fake::services().count("kel_draintxq")) << "no quiescing core";
    ASSERT_EQ(1u, hal_state().count("set_led_state")) << "the LEDs are disabled";
    EXPECT_EQ(KEL_LED_RESET, hal_state().only("set_led_state")[0].a);
    EXPECT_TRUE(sc->sc_led_control.flags & KEL_LED_F_DISABLED);
    EXPECT_TRUE(sc->sc_flags & KEL_F_INVALID);
}

TEST_F(OpenTest, StopTellsCoexistenceAndMarksAFlushWithOsFlowControl)
{
    config_.flowctrl = 1;
    coex_wiring(4);
    attach_ok();
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    // Guards the rest of the test: without coexistence set up by attach, the scheme expectations
    // would mean nothing.
    ASSERT_TRUE(sc->sc_flags3 & KEL_F3_BTCOEX);
    lmac_test::RecordingScheme scheme;
    // The scheme lives on this test's stack. Stop must drop the pointer, as checked below, because
    // TearDown frees the device after the scheme is gone.
    sc->sc_btinfo.scheme = &scheme.base;
    sc->sc_btinfo.cur_scheme.scheme = KEL_BT_SCHEME_A2DP;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.stop(sc));
    EXPECT_EQ((std::vector<std::string>{"pause", "free"}), scheme.calls) << "the coexistence scheme stops";
    EXPECT_EQ(nullptr, sc->sc_btinfo.scheme);
    EXPECT_EQ(0u, sc->sc_btinfo.cur_scheme.scheme);
    // Both counters are expected to move together, and the flush flag must be down again once stop
    // returns.
    EXPECT_EQ(2u, sc->sc_stats.ast_flush_marks[0]) << "the stop and its data-queue drain each mark one";
    EXPECT_EQ(2u, sc->sc_stats.ast_flush_marks[1]);
    EXPECT_FALSE(sc->sc_flags & KEL_F_FLUSH);
}

TEST_F(OpenTest, QuiescingAnInvalidDeviceHaltsTheLedAndClearsTheReceiveLink)
{
    cap(36, 0, 7);  // GPIO LEDs: the LED thread polls the block while it runs
    config_.led.gpio_pin[0] = 3;
    attach_ok();
    // The device is never opened in this test, so the LED control is started by hand to give the
    // quiescing something to halt.
    kel_led_start_control(&sc->sc_led_control, 1);
    ASSERT_EQ(1u, sc->sc_led_control.running);
    uint32_t link = 0;
    // Points at a local only so that it is not null; the quiescing has to clear it before the
    // local goes out of scope.
    sc->sc_rxlink = &link;
    kel_fake::services().calls.clear();
    hal_state().calls.clear();
    // Called directly because the stop operation refuses an invalid device. Software state is
    // still wound down, while the receive, PHY and interrupt slots of the hardware layer stay
    // untouched.
    EXPECT_EQ(STATUS_SUCCESS, kel_stop_locked(sc));
    EXPECT_EQ(nullptr, sc->sc_rxlink);
    EXPECT_EQ(0u, sc->sc_led_control.running) << "the LEDs halted";
    EXPECT_TRUE(sc->sc_led_control.flags & KEL_LED_F_DISABLED);
    EXPECT_EQ(0u, hal_state().count("stop_pcu_receive")) << "receive is not stopped";
    EXPECT_EQ(0u, hal_state().count("phy_disable"));
    EXPECT_EQ(0u, hal_state().count("set_interrupts"));
}

TEST_F(OpenTest, QuiescingWithoutAnInterruptSlotReportsAndGoesOn)
{
    attach_ok();
    ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A));
    auto saved = sc->sc_hal->kh_set_interrupts;
    sc->sc_hal->kh_set_interrupts = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, kel_stop_locked(sc));
    // Put back before the fixture frees the device, whose hardware table this is.
    sc->sc_hal->kh_set_interrupts = saved;
    EXPECT_TRUE(kel_fake::services().asserted("kh_set_interrupts was NULL"));
    // The PHY is still disabled, which shows that the missing slot did not cut the sequence short.
    EXPECT_EQ(1u, hal_state().count("phy_disable"));
}

/* ---- capabilities ----------------------------------------------------------------------- */

struct ChainCase {
    uint32_t mask;
    uint32_t chains;
};

// The answer is not a plain count of set bits. Masks 3, 5 and 6 give 2 and mask 7 gives 3, but 2
// and 4 give 0 although each has one bit, and 15 gives 0 although it has four. Replacing the
// lookup by a bit count would break those rows.
const ChainCase kChainCases[] = {{1, 1}, {2, 0}, {3, 2}, {4, 0}, {5, 2}, {6, 2}, {7, 3}, {0, 0}, {15, 0}};

class ChainCapsTest : public LmacTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainCapsTest, TransmitAndReceiveChainCountsFromTheChipsMasks)
{
    attach_ok();
    // Changed on the live chip after attach, so the query has to read the chip's mask afresh and
    // not answer from what attach found.
    live_cap(33, 0, GetParam().mask);
    live_cap(34, 0, GetParam().mask);
    EXPECT_EQ(GetParam().chains, sc->sc_ops.get_caps(sc, 22)) << "mask " << GetParam().mask;
    EXPECT_EQ(GetParam().chains, sc->sc_ops.get_caps(sc, 23)) << "mask " << GetParam().mask;
}

INSTANTIATE_TEST_SUITE_P(Masks, ChainCapsTest, ::testing::ValuesIn(kChainCases));

TEST_F(OpenTest, ChainMaskMismatchIsReported)
{
    attach_ok();
    // The two masks now differ, 7 in the device and 3 in the chip. The answer follows the chip, 2
    // chains and not 3, and the difference is reported.
    sc->sc_cur_txchainmask = 7;
    live_cap(33, 0, 3);
    EXPECT_EQ(2u, sc->sc_ops.get_caps(sc, 22));
    EXPECT_TRUE(kel_fake::services().asserted("tx chainmask mismatch"));
}

// One query and its answer. The id is the device layer's own numbering, which differs from the
// chip's: id 0 asks for chip capability 14, id 9 for 19 with sub-id 1. The setup works on the
// attached device and its chip, so it may change fields of either.
struct CapCase {
    const char* desc;
    uint32_t id;
    void (*setup)(kel_dev* sc, kel_fake::HalChip& chip);
    uint32_t expect;
};

// Chip entries are written as status, then value. Status 0 means supported, so ids 0, 5 and 9
// answer 1 even with a value of 0. Id 32 passes the value on, while id 34 passes the status on and
// therefore answers 0 when the capability is there. Id 2 stays 0 although the chip entry of the
// same number holds 1.
const CapCase kCapCases[] = {
    {"id 2 is always 0", 2, [](kel_dev*, kel_fake::HalChip& c) { c.caps[{2, 0}] = {0, 1}; }, 0},
    {"id 39 is unknown", 39, [](kel_dev*, kel_fake::HalChip&) {}, 0},
    {"id 40 is unknown", 40, [](kel_dev*, kel_fake::HalChip&) {}, 0},
    {"id 1000 is unknown", 1000, [](kel_dev*, kel_fake::HalChip&) {}, 0},
    {"id 0 is capability 14", 0, [](kel_dev*, kel_fake::HalChip& c) { c.caps[{14, 0}] = {0, 0}; }, 1},
    {"id 0 without it", 0, [](kel_dev*, kel_fake::HalChip&) {}, 0},
    {"id 5 from the device flag", 5, [](kel_dev* sc, kel_fake::HalChip&) { sc->sc_flags |= KEL_F_CAP16; }, 1},
    {"id 5 from capability 15", 5, [](kel_dev*, kel_fake::HalChip& c) { c.caps[{15, 0}] = {0, 0}; }, 1},
    {"id 9 is capability 19 sub-id 1", 9, [](kel_dev*, kel_fake::HalChip& c) { c.caps[{19, 1}] = {0, 0}; }, 1},
    {"id 12 is 802.11n", 12, [](kel_dev*, kel_fake::HalChip&) {}, 1},
    {"id 14 is the receive STBC count", 14,
     [](kel_dev* sc, kel_fake::HalChip&) { sc->sc_flags2 |= 2u << KEL_F2_RX_STBC_SHIFT; }, 2},
    {"id 24 is the current receive mask", 24, [](kel_dev* sc, kel_fake::HalChip&) { sc->sc_cur_rxchainmask = 5; },
     5},
    {"id 32 is capability 71's answer", 32, [](kel_dev*, kel_fake::HalChip& c) { c.caps[{71, 0}] = {0, 0x1234}; },
     0x1234},
    {"id 34 is the status of capability 108", 34, [](kel_dev*, kel_fake::HalChip&) {}, KH_CAP_NOT_SUPPORTED},
    {"id 34 supported", 34, [](kel_dev*, kel_fake::HalChip& c) { c.caps[{108, 0}] = {0, 9}; }, 0},
    {"id 35 is the capability-107 bit", 35, [](kel_dev* sc, kel_fake::HalChip&) { sc->sc_cap107_word = 1; }, 1},
    {"id 38 above MAC version 0x7F", 38, [](kel_dev* sc, kel_fake::HalChip&) { sc->sc_mac_version = 0x80; }, 1},
    {"id 38 at MAC version 0x7F", 38, [](kel_dev* sc, kel_fake::HalChip&) { sc->sc_mac_version = 0x7F; }, 0},
};

class CapsTest : public LmacTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(CapsTest, AnswersTheDeviceLayerCapability)
{
    const CapCase& c = GetParam();
    attach_ok();
    // Runs after attach, unlike the setup of MaskCase, because these answers are worked out at the
    // time of the query.
    c.setup(sc, hal_chip());
    EXPECT_EQ(c.expect, sc->sc_ops.get_caps(sc, c.id)) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Ids, CapsTest, ::testing::ValuesIn(kCapCases));

TEST_F(OpenTest, WirelessModeCapabilityMasksTheCountrysModes)
{
    config_.country[0] = 'U';
    config_.country[1] = 'S';
    next_chip().wireless_modes = KH_MODE_11A | KH_MODE_TURBO | KH_MODE_11G | KH_MODE_108G;
    attach_ok();
    // The expected answer comes from the same hardware-layer query for country 840, so the test
    // pins down the masking with 0x22 and not the country's mode list.
    uint32_t modes = kel_hal_get_wireless_modes(sc->sc_hal, 840);
    EXPECT_EQ(modes & 0x22, sc->sc_ops.get_caps(sc, 3));
}

TEST_F(OpenTest, GpioCapabilityReportsThePinStateAndRearmsItsInterrupt)
{
    cap(63);
    config_.gpio_pin = 4;
    attach_ok();
    sc->sc_flags3 |= KEL_F3_GPIO_SEEN;
    hal_chip().gpio_level = 0;
    // With the seen flag set and the pin reading 0, the answer is 0x51 + 2 + 8 = 0x5B. The query
    // also uses up the seen flag, so the next one, with the pin at 1, gives the bare 0x51.
    EXPECT_EQ(0x51u + 2 + 8, sc->sc_ops.get_caps(sc, 27));
    EXPECT_FALSE(sc->sc_flags3 & KEL_F3_GPIO_SEEN);
    hal_chip().gpio_level = 1;
    // Cleared so that the second query finds the interrupt unarmed. It must arm pin 4 exactly
    // once, with level argument 0 while the pin reads 1.
    sc->sc_flags3 &= ~KEL_F3_GPIO_INTR;
    hal_state().calls.clear();
    EXPECT_EQ(0x51u, sc->sc_ops.get_caps(sc, 27));
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_GPIO_INTR);
    auto arm = hal_state().only("gpio_set_intr");
    ASSERT_EQ(1u, arm.size());
    EXPECT_EQ(4u, arm[0].a);
    EXPECT_EQ(0u, arm[0].b);
}

TEST_F(OpenTest, GpioCapabilityIsZeroWithoutAConfiguredPin)
{
    cap(63);
    // The capability is there but gpio_pin keeps its initial value, so the pin number is needed as
    // well.
    attach_ok();
    EXPECT_EQ(0u, sc->sc_ops.get_caps(sc, 27));
}

TEST_F(OpenTest, DeviceInformationTypes)
{
    // Set on the next chip because attach is what reads the version and revision into the device.
    next_chip().mac_version = 0x1C0;
    next_chip().mac_rev = 3;
    attach_ok();
    sc->sc_curchan.channel = 5180;
    sc->sc_curchan.channel_flags = CHANNEL_A | CHANNEL_HT20;
    EXPECT_EQ(0x1C0u, sc->sc_ops.get_device_info(sc, 0));
    EXPECT_EQ(3u, sc->sc_ops.get_device_info(sc, 1));
    EXPECT_EQ(0u, sc->sc_ops.get_device_info(sc, 5)) << "5 GHz OFDM comes first";
    // Both channels carry the HT20 flag. Only without CHANNEL_A's OFDM part does that flag decide
    // the answer, which then changes from 0 to 5.
    sc->sc_curchan.channel_flags = CHANNEL_5GHZ | CHANNEL_HT20;
    EXPECT_EQ(5u, sc->sc_ops.get_device_info(sc, 5));
    plat::capture_debug_prints(true);
    // Type 5 can also answer 0, so the printed message is what tells an unknown type from a real
    // answer.
    EXPECT_EQ(0u, sc->sc_ops.get_device_info(sc, 6));
    ASSERT_FALSE(plat::debug_prints().empty());
    EXPECT_NE(std::string::npos, plat::debug_prints().back().text.find("Unknown type 6"));
    EXPECT_EQ(0x1C0u, sc->sc_mac_version);
}

/* ---- the operations table ------------------------------------------------------------------ */

std::vector<uintptr_t> slots_of(const kel_dev_ops& ops)
{
    std::vector<uintptr_t> out(KEL_DEV_NUM_OPS);
    std::memcpy(out.data(), &ops, sizeof ops);
    return out;
}

// Holds in both directions: a listed slot that is empty fails, and so does a filled slot that is
// not listed. Adding or moving an operation therefore means changing these numbers too. The lists
// need no order, since they are only searched, and no device is attached because the template is a
// constant table.
TEST(OpsTemplate, FillsExactlyTheSlotsBuiltSoFar)
{
    std::vector<uint32_t> filled = {0,  1,  2,  3,  4,  19, 20, 21, 22, 23,  24,  25,  26,  27,  28,  30,  31,
                                    34, 39, 40, 41, 42, 43, 44, 45, 46, 47,  48,  49,  50,  51,  52,  68,  76,
                                    77, 78, 79, 80, 81, 82, 83, 84, 85, 86,  87,  89,  90,  91,  92,  93,  104,
                                    105, 170, 187, 202, 215, 222, 230, 232, 234, 260, 261, 262, 263, 266, 267};
    for (uint32_t i = 5; i <= 18; i++)
        filled.push_back(i);  // vaps and nodes
    for (uint32_t i = 53; i <= 66; i++)
        filled.push_back(i);  // block acknowledgement
    for (uint32_t i = 192; i <= 195; i++)
        filled.push_back(i);  // tid aggregation flag, software retry, U-APSD
    // beacon sync, generic timers, beacon-transmit and vap information, hardware beacon processing
    for (uint32_t i : {35, 246, 247, 248, 249, 253, 254, 255, 256, 257, 258, 259, 276, 277, 278, 279, 280})
        filled.push_back(i);
    // settings: MAC settings, power and antennas, country, statistics, configuration ids, pass-through,
    // radio switch
    for (uint32_t i : {29,  32,  33,  36,  37,  38,  67,  69,  70,  71,  72,  73,  74,  75,  88,  94,  95,  96,
                       97,  98,  99,  100, 101, 102, 103, 106, 107, 108, 109, 110, 111, 112, 113, 166, 167, 168,
                       169, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 188,
                       189, 190, 191, 196, 197, 198, 199, 200, 201, 203, 204, 205, 206, 207, 208, 209, 210, 211,
                       212, 213, 214, 216, 217, 218, 219, 220, 221, 223, 224, 225, 226, 229, 231, 233, 235, 236, 237, 238, 239,
                       240, 241, 242, 243, 244, 245, 250, 264, 265, 268, 269, 270, 271, 275, 281, 282, 286, 287,
                       288, 289})
        filled.push_back(i);
    // wake-on-wireless and network-list offload
    for (uint32_t i = 114; i <= 165; i++)
        filled.push_back(i);
    // the LED thread's poll
    for (uint32_t i : {283, 284, 285})
        filled.push_back(i);
    // the active-GPIO lines, slow antenna diversity's suspend and resume, smart antenna
    for (uint32_t i : {227, 228, 251, 252, 272, 273, 274})
        filled.push_back(i);
    std::vector<uintptr_t> slots = slots_of(kel_dev_ops_template);
    for (uint32_t i = 0; i < KEL_DEV_NUM_OPS; i++) {
        bool expect = std::find(filled.begin(), filled.end(), i) != filled.end();
        EXPECT_EQ(expect, slots[i] != 0) << "slot " << i;
    }
}

TEST_F(OpenTest, SmallOperationsAnswerAsSpecified)
{
    attach_ok();
    int marker = 0;
    // The address of a local is a value the operation could not produce by chance, so getting it
    // back shows that the argument is returned unchanged.
    EXPECT_EQ((uintptr_t)&marker, sc->sc_ops.identity(sc, (uintptr_t)&marker, nullptr));
    EXPECT_EQ(0u, sc->sc_ops.reserved_230(sc));
    EXPECT_EQ(0u, sc->sc_ops.reserved_232(sc));
    EXPECT_EQ(0u, sc->sc_ops.reserved_234(sc));
    // An operation that does nothing can be checked only by its lack of effect: the hardware
    // layer's call log must not grow.
    size_t calls = hal_state().calls.size();
    sc->sc_ops.nop(sc);
    EXPECT_EQ(calls, hal_state().calls.size());
}

}  // namespace
}  // namespace lmac_test
