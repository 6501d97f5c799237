// Power states, the power-save hold, radio on/off, PHY state, device
// removal, PCI configuration access and PCIe link power save.
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Power tests drive the state requests (awake, network sleep, full sleep) and the hold pair
// kel_ps_wakeup and kel_ps_restore, then compare the driver's state with the modes written to the
// simulated chip. Outside a hold a request takes effect at once; inside one it is kept in
// sc_pwrsave_restore and applied when sc_pwrsave_hold returns to zero. Capabilities, chip settings
// and coexistence wiring must be chosen before bring_up, which attaches and opens the device.
// Radio, PCI and link power save tests use the same fixture, some of them attaching without an
// open.
class PowerTest : public LmacTest {
protected:
    // An attached, opened device with a clean call log.
    void bring_up()
    {
        attach_ok();
        // A failed ASSERT here returns from this helper only; the calling test carries on and
        // fails at its own checks.
        ASSERT_EQ(STATUS_SUCCESS, open(2437, CHANNEL_G | CHANNEL_HT20));
        ASSERT_EQ(KEL_PM_AWAKE, sc->sc_pwrsave_state);
        // Attach and open make hardware calls of their own. Clearing both logs lets the tests
        // count calls from zero and compare exact sequences.
        hal_state().calls.clear();
        kel_fake::services().calls.clear();
    }
    // The modes written to the chip, in call order, since the log was last cleared. Changes that
    // stay in the driver's own state do not appear here.
    std::vector<uint64_t> power_modes()
    {
        std::vector<uint64_t> out;
        for (const kel_fake::HalCall& c : hal_state().only("set_power_mode"))
            out.push_back(c.a);
        return out;
    }
};

using Modes = std::vector<uint64_t>;

TEST_F(PowerTest, TwoNestedHoldsRestoreThePreHoldStateExactlyOnce)
{
    bring_up();
    // Sleeping first gives the hold something to restore; from the awake state a correct and a
    // missing restore would look the same.
    kel_pwrsave_netsleep(sc);
    ASSERT_EQ(KEL_PM_NETWORK_SLEEP, sc->sc_pwrsave_state);
    hal_state().calls.clear();

    kel_ps_wakeup(sc);
    // The second hold raises the count to 2, so the first restore below brings it to 1 and must
    // leave the chip awake.
    kel_ps_wakeup(sc);
    EXPECT_EQ(Modes{KEL_PM_AWAKE}, power_modes()) << "only the first hold wakes the chip";
    kel_ps_restore(sc);
    EXPECT_EQ(Modes{KEL_PM_AWAKE}, power_modes()) << "the inner end changes nothing";
    EXPECT_EQ(KEL_PM_AWAKE, sc->sc_pwrsave_state);
    kel_ps_restore(sc);
    // The extra parentheses keep the preprocessor from splitting the braced list at its comma; the
    // one-element lists above do not need them.
    EXPECT_EQ((Modes{KEL_PM_AWAKE, KEL_PM_NETWORK_SLEEP}), power_modes());
    EXPECT_EQ(KEL_PM_NETWORK_SLEEP, sc->sc_pwrsave_state);
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
    EXPECT_FALSE(kel_fake::services().asserted("ps count error"));
}

TEST_F(PowerTest, UnbalancedHoldEndIsReportedAndIgnoredSoTheNextHoldStillWakesTheChip)
{
    bring_up();
    kel_pwrsave_fullsleep(sc);
    hal_state().calls.clear();

    // No hold is open. The count must stay at 0: at -1 the next kel_ps_wakeup would not be seen as
    // the first hold, and the chip would sleep through it.
    kel_ps_restore(sc);
    EXPECT_TRUE(kel_fake::services().asserted("ps count error"));
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
    EXPECT_TRUE(power_modes().empty());

    kel_ps_wakeup(sc);
    EXPECT_EQ(Modes{KEL_PM_AWAKE}, power_modes()) << "the hold after it wakes the chip";
    kel_ps_restore(sc);
    EXPECT_EQ((Modes{KEL_PM_AWAKE, KEL_PM_FULL_SLEEP}), power_modes());
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
}

TEST_F(PowerTest, FullSleepRequestedInsideAHoldTakesEffectAtItsEnd)
{
    bring_up();
    // The chip is awake already, so this hold writes no mode, and the empty list below covers both
    // calls.
    kel_ps_wakeup(sc);
    kel_pwrsave_fullsleep(sc);
    EXPECT_TRUE(power_modes().empty()) << "no chip access while held";
    EXPECT_EQ(KEL_PM_AWAKE, sc->sc_pwrsave_state);
    // The request is parked here while sc_pwrsave_state still tells the truth about the chip.
    EXPECT_EQ(KEL_PM_FULL_SLEEP, sc->sc_pwrsave_restore);
    kel_ps_restore(sc);
    EXPECT_EQ(Modes{KEL_PM_FULL_SLEEP}, power_modes());
    EXPECT_EQ(KEL_PM_FULL_SLEEP, sc->sc_pwrsave_state);
    // Full sleep sets this flag when it is really entered, here at the end of the hold.
    EXPECT_TRUE(sc->sc_flags2 & KEL_F2_FULL_RESET) << "the next channel set does a full reset";
}

TEST_F(PowerTest, NetworkSleepInsideAHoldKeepsFullSleepAsTheStateToRestore)
{
    bring_up();
    kel_ps_wakeup(sc);
    kel_pwrsave_fullsleep(sc);
    // The later, lighter request must not replace the full sleep already waiting.
    kel_pwrsave_netsleep(sc);
    EXPECT_EQ(KEL_PM_FULL_SLEEP, sc->sc_pwrsave_restore);
    kel_ps_restore(sc);
    EXPECT_EQ(KEL_PM_FULL_SLEEP, sc->sc_pwrsave_state);
}

// While a hold end restores network sleep, the coexistence code (told of the
// network sleep with the lock released) asks for full sleep: the state being
// restored wins, and the contrary request is reported.
TEST_F(PowerTest, ContraryRequestDuringAHoldEndIsOverriddenByTheRestoredState)
{
    coex_wiring(4);
    bring_up();
    lmac_test::RecordingScheme scheme;
    sc->sc_btinfo.scheme = &scheme.base;
    kel_ps_wakeup(sc);
    // Inside the hold this only records network sleep as the state to restore; the scheme is told
    // when the hold ends.
    kel_pwrsave_netsleep(sc);
    ASSERT_EQ(KEL_PM_NETWORK_SLEEP, sc->sc_pwrsave_restore);
    // The scheme's pause, as coexistence hears of the network sleep.
    scheme.action = [](kel_dev* dev, const char* what) {
        // Reacts to the pause alone, so the contrary request is made from within kel_ps_restore,
        // at the point where the new state is being announced.
        if (std::string(what) == "pause")
            kel_pwrsave_set_state_op(dev, KEL_PM_FULL_SLEEP);
    };
    hal_state().calls.clear();
    kel_ps_restore(sc);
    scheme.action = nullptr;
    // The scheme lives on this test's stack, so the device must let go of it before the test
    // returns.
    sc->sc_btinfo.scheme = nullptr;
    EXPECT_TRUE(kel_fake::services().asserted("synch ps restore state"));
    EXPECT_EQ(Modes{KEL_PM_NETWORK_SLEEP}, power_modes()) << "full sleep never reached the chip";
    EXPECT_EQ(KEL_PM_NETWORK_SLEEP, sc->sc_pwrsave_state);
}

TEST_F(PowerTest, AwakeRequestClearsTheStateToRestore)
{
    bring_up();
    kel_ps_wakeup(sc);
    kel_pwrsave_fullsleep(sc);
    // Asking for awake cancels the waiting full sleep, so the end of the hold has nothing to
    // apply.
    kel_pwrsave_awake(sc);
    kel_ps_restore(sc);
    EXPECT_EQ(KEL_PM_AWAKE, sc->sc_pwrsave_state);
    EXPECT_TRUE(power_modes() == Modes{}) << "the chip never left the awake state";
}

TEST_F(PowerTest, NetworkSleepAfterAWakeEventKeepsTheChipAwakeButRecordsNetworkSleep)
{
    bring_up();
    // Stands for a wake event that has already arrived. Putting the chip to sleep now would miss
    // the traffic it announced, so just the driver's state changes.
    sc->sc_flags |= KEL_F_NETSLEEP_WAKE;
    kel_pwrsave_netsleep(sc);
    EXPECT_EQ(KEL_PM_NETWORK_SLEEP, sc->sc_pwrsave_state);
    EXPECT_TRUE(power_modes().empty());
    EXPECT_EQ(0u, hal_state().count("set_rx_abort"));
}

TEST_F(PowerTest, NetworkSleepTradesTheTsfCauseForTheWakeEventAndBack)
{
    bring_up();
    hal_state().imask = KEL_INT_GLOBAL | KEL_INT_TSFOOR | KEL_INT_RX;
    // The driver's copy and the chip's mask start out equal, as the state change updates both and
    // both are checked.
    sc->sc_imask = KEL_INT_GLOBAL | KEL_INT_TSFOOR | KEL_INT_RX;
    kel_pwrsave_netsleep(sc);
    // TSFOOR is exchanged for BMISC, while the global and receive causes stay as they were.
    EXPECT_EQ(KEL_INT_GLOBAL | KEL_INT_BMISC | KEL_INT_RX, sc->sc_imask);
    EXPECT_EQ(KEL_INT_GLOBAL | KEL_INT_BMISC | KEL_INT_RX, hal_state().imask);
    auto aborts = hal_state().only("set_rx_abort");
    ASSERT_EQ(1u, aborts.size());
    // An argument of 1 starts the receive abort that goes with network sleep; waking must lift it
    // again, or reception would stay blocked.
    EXPECT_EQ(1u, aborts[0].a);
    EXPECT_EQ(Modes{KEL_PM_NETWORK_SLEEP}, power_modes());

    kel_pwrsave_awake(sc);
    EXPECT_EQ(KEL_INT_GLOBAL | KEL_INT_TSFOOR | KEL_INT_RX, sc->sc_imask);
    EXPECT_EQ(KEL_INT_GLOBAL | KEL_INT_TSFOOR | KEL_INT_RX, hal_state().imask);
    EXPECT_FALSE(hal_state().rx_aborted) << "receive resumed";
}

// One starting mask and the mask expected after waking, both in the chip and in the driver's copy.
struct WakeMaskCase {
    const char* desc;
    uint32_t before;      // causes enabled on the chip in network sleep
    uint32_t after;
    bool programmed;      // the mask is written
};

// The four rows cover the combinations of the two causes, and the result is the same in each:
// TSFOOR on, BMISC off. In the last row the mask is already right, so the chip is not written.
const WakeMaskCase kWakeMasks[] = {
    {"wake event on, TSF cause off", KEL_INT_GLOBAL | KEL_INT_BMISC, KEL_INT_GLOBAL | KEL_INT_TSFOOR, true},
    {"both off (a wake event was seen)", KEL_INT_GLOBAL, KEL_INT_GLOBAL | KEL_INT_TSFOOR, true},
    {"both on", KEL_INT_GLOBAL | KEL_INT_BMISC | KEL_INT_TSFOOR, KEL_INT_GLOBAL | KEL_INT_TSFOOR, true},
    {"already as awake wants", KEL_INT_GLOBAL | KEL_INT_TSFOOR, KEL_INT_GLOBAL | KEL_INT_TSFOOR, false},
};

// GoogleTest finds this overload through the parameter's namespace and prints the description in
// place of raw bytes.
void PrintTo(const WakeMaskCase& c, std::ostream* os) { *os << c.desc; }

class PowerWakeMaskTest : public PowerTest, public ::testing::WithParamInterface<WakeMaskCase> {};

TEST_P(PowerWakeMaskTest, LeavingNetworkSleepRestoresTheTsfCauseAndDropsTheWakeEvent)
{
    bring_up();
    // The state is set by hand because kel_pwrsave_netsleep would exchange the causes itself and
    // add a mask write to the count.
    sc->sc_pwrsave_state = KEL_PM_NETWORK_SLEEP;
    hal_state().imask = GetParam().before;
    sc->sc_imask = GetParam().before;
    kel_pwrsave_awake(sc);
    EXPECT_EQ(GetParam().after, sc->sc_imask);
    EXPECT_EQ(GetParam().after, hal_state().imask);
    EXPECT_EQ(GetParam().programmed ? 1u : 0u, hal_state().count("set_interrupts"));
}

INSTANTIATE_TEST_SUITE_P(Masks, PowerWakeMaskTest, ::testing::ValuesIn(kWakeMasks));

TEST_F(PowerTest, NetworkSleepWithoutReceiveAbortOnlySetsThePowerMode)
{
    // Capability 48 selects the path without receive abort; there the interrupt mask is left alone
    // too.
    cap(48);
    bring_up();
    kel_pwrsave_netsleep(sc);
    EXPECT_EQ(Modes{KEL_PM_NETWORK_SLEEP}, power_modes());
    EXPECT_EQ(0u, hal_state().count("set_rx_abort"));
    EXPECT_EQ(0u, hal_state().count("set_interrupts"));
}

TEST_F(PowerTest, EveryStateChangeRunsUnderTheInterruptSynchronisation)
{
    // The interrupt is connected before the device comes up, so that state changes can synchronise
    // with it.
    connect_interrupt();
    bring_up();
    kel_pwrsave_netsleep(sc);
    kel_pwrsave_awake(sc);
    kel_pwrsave_fullsleep(sc);
    // The device is in full sleep here, so the hold wakes it and its end puts it back: the fourth
    // and fifth of the six mode writes.
    kel_ps_wakeup(sc);
    kel_ps_restore(sc);
    // Goes through the operations table, so that this way in is checked for the same protection.
    sc->sc_ops.pwrsave_set_state(sc, KEL_PM_AWAKE);
    auto calls = hal_state().only("set_power_mode");
    ASSERT_EQ(6u, calls.size()) << "network sleep, awake, full sleep, awake, full sleep, awake";
    for (const kel_fake::HalCall& c : calls)
        EXPECT_EQ(KEL_SIM_DIRQL, c.irql) << "power mode " << c.a;
    for (const kel_fake::HalCall& c : hal_state().only("set_rx_abort"))
        EXPECT_EQ(KEL_SIM_DIRQL, c.irql);
    // The raised interrupt level must not leak out of the state changes.
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

TEST_F(PowerTest, WithoutAnInterruptTheChangeRunsUnderThePowerSaveLock)
{
    bring_up();
    kel_pwrsave_fullsleep(sc);
    auto calls = hal_state().only("set_power_mode");
    ASSERT_EQ(1u, calls.size());
    // DISPATCH_LEVEL is the level at which a spin lock is held; with no interrupt connected, that
    // lock is what serialises the change.
    EXPECT_EQ(DISPATCH_LEVEL, calls[0].irql);
}

TEST_F(PowerTest, InterruptsAreMaskedAroundFullSleepWhenConfigured)
{
    next_chip().config14 = 1;
    bring_up();
    ASSERT_TRUE(sc->sc_flags3 & KEL_F3_PS_MASK_INTR);
    // A recognisable mask, so that the value written after waking can be traced back to the
    // driver's copy.
    sc->sc_imask = 0x80000071;
    kel_pwrsave_fullsleep(sc);
    auto calls = hal_state().calls;
    ASSERT_GE(calls.size(), 2u);
    // Masking has to be the very first hardware call, before the chip goes to sleep.
    EXPECT_EQ("set_interrupts", calls[0].slot);
    EXPECT_EQ(0u, calls[0].a);
    hal_state().calls.clear();
    kel_pwrsave_awake(sc);
    // The mask is written last, once the chip is awake. It also shows that masking with 0 did not
    // overwrite sc_imask.
    EXPECT_EQ("set_interrupts", hal_state().calls.back().slot);
    EXPECT_EQ(0x80000071u, hal_state().calls.back().a) << "unmasked after waking from full sleep";
}

TEST_F(PowerTest, RemovedDeviceIgnoresEveryStateChange)
{
    bring_up();
    sc->sc_ops.notify_device_removal(sc);
    EXPECT_TRUE(sc->sc_flags & KEL_F_INVALID);
    EXPECT_TRUE(sc->sc_flags3 & KEL_F3_REMOVED);
    kel_pwrsave_fullsleep(sc);
    kel_pwrsave_netsleep(sc);
    // Neither request may touch the hardware once the device is gone, and the driver's state below
    // stays at its last value.
    EXPECT_TRUE(hal_state().calls.empty());
    EXPECT_EQ(KEL_PM_AWAKE, sc->sc_pwrsave_state);
}

TEST_F(PowerTest, CoexistenceHearsNetworkSleepEntryAndExit)
{
    coex_wiring(5);
    bring_up();
    lmac_test::RecordingScheme scheme;
    sc->sc_btinfo.scheme = &scheme.base;
    kel_pwrsave_netsleep(sc);
    kel_pwrsave_awake(sc);
    sc->sc_btinfo.scheme = nullptr;
    EXPECT_EQ((std::vector<std::string>{"pause", "resume"}), scheme.calls)
        << "the running scheme pauses for the network sleep and resumes after it";
}

TEST_F(PowerTest, StateOperationsReachTheRoutines)
{
    bring_up();
    // Each operation is checked through the state query, so a table entry wired to the wrong
    // routine shows up as the wrong state.
    sc->sc_ops.pwrsave_netsleep(sc);
    EXPECT_EQ(KEL_PM_NETWORK_SLEEP, sc->sc_ops.pwrsave_get_state(sc));
    sc->sc_ops.pwrsave_awake(sc);
    EXPECT_EQ(KEL_PM_AWAKE, sc->sc_ops.pwrsave_get_state(sc));
    sc->sc_ops.pwrsave_fullsleep(sc);
    EXPECT_EQ(KEL_PM_FULL_SLEEP, sc->sc_ops.pwrsave_get_state(sc));
}

/* ---- PHY state, radio on/off --------------------------------------------------------- */

TEST_F(PowerTest, SoftwarePhyStateFollowsBitZeroOfItsArgument)
{
    attach_ok();
    EXPECT_EQ(1u, sc->sc_ops.get_sw_phystate(sc));
    EXPECT_EQ(1u, sc->sc_ops.get_hw_phystate(sc));
    // 2 has bit 0 clear, so it reads back as 0 although it is not zero; 3 has the bit set and
    // reads back as 1. The hardware state does not follow either.
    sc->sc_ops.set_sw_phystate(sc, 2);
    EXPECT_EQ(0u, sc->sc_ops.get_sw_phystate(sc));
    EXPECT_EQ(1u, sc->sc_ops.get_hw_phystate(sc));
    sc->sc_ops.set_sw_phystate(sc, 3);
    EXPECT_EQ(1u, sc->sc_ops.get_sw_phystate(sc));
}

TEST_F(PowerTest, RadioDisableWithTheSwitchLeavesOnlyTheGlobalAndGpioCauses)
{
    cap(KH_CAP_RFKILL);
    bring_up();
    ASSERT_TRUE(sc->sc_flags & KEL_F_RFKILL);
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.radio_disable(sc));
    // The global and GPIO bits remain so that turning the radio switch can still raise an
    // interrupt while the chip sleeps.
    EXPECT_EQ(0x81000000u, hal_state().imask);
    EXPECT_EQ(KEL_PM_FULL_SLEEP, sc->sc_pwrsave_state);
    EXPECT_EQ(KEL_PM_FULL_SLEEP, hal_state().power_mode);
    // The shutdown must give back the reset hold, the power-save hold and the reset mutex; a
    // leftover hold would keep the chip out of full sleep or block later resets.
    EXPECT_EQ(0, sc->sc_hold_reset);
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
    // Acquiring without waiting proves that the mutex is free, where a blocking acquire would hang
    // the test.
    EXPECT_TRUE(KeTryToAcquireGuardedMutex(&sc->sc_reset_mutex));
    KeReleaseGuardedMutex(&sc->sc_reset_mutex);

    const kel_fake::ServiceLog& log = kel_fake::services();
    // The drain stops the beacon queue first.
    EXPECT_GE(log.index_of("hal:set_led_state"), 0) << "the LEDs are disabled";
    // The check above makes the LED index non-negative, so this chain also proves that the later
    // calls took place: a missing one would give a negative index and fail.
    EXPECT_LT(log.index_of("hal:set_led_state"), log.index_of("hal:stop_tx_dma"));
    EXPECT_LT(log.index_of("hal:stop_tx_dma"), log.index_of("hal:stop_pcu_receive"));
    EXPECT_LT(log.index_of("hal:stop_pcu_receive"), log.index_of("hal:stop_dma_receive"));
    EXPECT_EQ(0, sc->sc_rx_started) << "receive stopped";
    EXPECT_EQ(0, sc->sc_rx_flush_guard) << "the flush ended";
    // -1 means not seen. The loop keeps the last position of each call, and the final check fails
    // if either is missing.
    long reset = -1, phy = -1;
    for (size_t i = 0; i < hal_state().calls.size(); i++) {
        if (hal_state().calls[i].slot == "reset")
            reset = (long)i;
        if (hal_state().calls[i].slot == "phy_disable")
            phy = (long)i;
    }
    EXPECT_TRUE(reset >= 0 && reset < phy) << "reset, then the PHY off";
}

TEST_F(PowerTest, RadioDisableWithoutTheSwitchLeavesInterruptsOff)
{
    bring_up();
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.radio_disable(sc));
    // With no switch to watch, not even the GPIO cause is left on.
    EXPECT_EQ(0u, hal_state().imask);
}

TEST_F(PowerTest, RadioEnableResetsOntoTheCurrentChannel)
{
    bring_up();
    // Set before the radio goes off, because enabling it again must bring this mask back.
    sc->sc_imask = 0x8C000071;
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.radio_disable(sc));
    hal_state().calls.clear();
    kel_fake::services().calls.clear();
    kel_fake::callbacks().macmode_channels.clear();
    // The 20/40 MAC mode the protocol layer will report; it has to arrive in the reset call as
    // argument b.
    kel_fake::callbacks().ht_macmode = 1;

    // An access point with one beacon vap.
    kel_dev_vap ap{};
    ap.av_opmode = HAL_M_HOSTAP;
    ap.av_bslot = 0;
    // Slot 0 points to vap 0, and the counts say one beaconing vap in one slot. The enable path
    // needs this to set up beacons again.
    sc->sc_vaps[0] = &ap;
    sc->sc_bslot_vap[0] = 0;
    sc->sc_nbcnvaps = 1;
    sc->sc_nslots = 1;
    sc->sc_opmode = HAL_M_HOSTAP;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.radio_enable(sc));
    auto resets = hal_state().only("reset");
    ASSERT_EQ(1u, resets.size());
    // The channel pointer must be the device's own current channel; the values below show it still
    // describes the channel opened by bring_up.
    EXPECT_EQ(&sc->sc_curchan, hal_state().last_reset_chan);
    EXPECT_EQ(2437, hal_state().last_reset_channel.channel);
    EXPECT_EQ(CHANNEL_G | CHANNEL_HT20, hal_state().last_reset_channel.channel_flags);
    EXPECT_EQ(1u, resets[0].b) << "the protocol layer's 20/40 MAC mode";
    ASSERT_EQ(1u, kel_fake::callbacks().macmode_channels.size());
    EXPECT_EQ(&sc->sc_curchan, kel_fake::callbacks().macmode_channels[0]);
    // The beacon alert is added on top of the saved mask.
    EXPECT_EQ(0x8C000071u | KEL_INT_SWBA, hal_state().imask) << "with the access point's beacon alert";
    EXPECT_EQ(KEL_PM_AWAKE, sc->sc_pwrsave_state);
    const kel_fake::ServiceLog& log = kel_fake::services();
    EXPECT_EQ(1u, log.count("hal:beacon_init")) << "the beacon timers of the access point, again";
    EXPECT_LT(log.index_of("hal:beacon_init"), log.index_of("hal:start_pcu_receive"));
    // The vap is a local variable, so the device must not keep a pointer to it past this test.
    sc->sc_vaps[0] = nullptr;
    sc->sc_nbcnvaps = 0;
    // The LED search starts at the receive start, so an LED write earlier in the sequence cannot
    // satisfy the check.
    EXPECT_LT(log.index_of("hal:start_pcu_receive"), log.index_of("hal:set_led_state", (size_t)log.index_of("hal:start_pcu_receive")))
        << "the LEDs come back after receive";
}

TEST_F(PowerTest, RadioEnableReportsAFailedResetAndStillCompletes)
{
    bring_up();
    hal_chip().reset_ok = false;
    hal_chip().reset_status = KH_STATUS_RESET_FAILED;
    // Two independent failures, a refused reset and a receive that cannot start. Both are
    // reported, yet the call returns success.
    sc->sc_flags3 |= KEL_F3_EDMA;  // enhanced DMA without receive records: receive cannot start
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.radio_enable(sc));
    EXPECT_TRUE(kel_fake::services().asserted("unable to reset hardware; hal status"));
    EXPECT_TRUE(kel_fake::services().asserted("unable to start recv logic"));
    // The hold taken for the enable must be given back on the failure path too, or the chip could
    // not sleep again.
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
}

TEST_F(PowerTest, RadioOnAndOffAreRefusedOnAnInvalidDevice)
{
    attach_ok();  // invalid until the first open
    EXPECT_EQ(STATUS_UNSUCCESSFUL, sc->sc_ops.radio_enable(sc));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, sc->sc_ops.radio_disable(sc));
    // Refusal comes before any reset reaches the chip.
    EXPECT_EQ(0u, kel_fake::hal_state(sc->sc_hal).count("reset"));
}

TEST_F(PowerTest, CardPresenceComesFromTheHardwareLayer)
{
    attach_ok();
    EXPECT_EQ(1u, sc->sc_ops.detect_card_present(sc));
    hal_chip().card_present = false;
    EXPECT_EQ(0u, sc->sc_ops.detect_card_present(sc));
}

/* ---- PCI configuration and PCIe link power save -------------------------------------------- */

TEST_F(PowerTest, PciConfigurationGoesThroughTheAdaptersConfigurationSpace)
{
    attach_ok();
    uint16_t devid = 0;
    // The return value is the number of bytes transferred, 2 here and 1 for the single byte below.
    EXPECT_EQ(2u, kel_pci_read_config(&osdev_, sim::PciConfig::kDeviceId, &devid, 2));
    EXPECT_EQ(kDevidKr7300, devid);
    uint16_t value = 0x1234;
    EXPECT_EQ(2u, kel_pci_write_config(&osdev_, 0x44, &value, 2));
    EXPECT_EQ(0x1234, pci_.read16(0x44));
    uint8_t byte = 0;
    EXPECT_EQ(1, kel_pci_read_config_cb(sc, 0x45, &byte, 1)) << "the hardware layer's read callback";
    // Configuration space is little-endian: 0x1234 written at 0x44 puts 0x34 there and 0x12 at
    // 0x45.
    EXPECT_EQ(0x12, byte);
}

TEST_F(PowerTest, AspmSetProgramsTheLinkControlBitsAtTheConfiguredOffset)
{
    cap(29);
    cap(29, 1);
    cap(111);
    // Moves the link control register to offset 0x80 in place of the default 0x70.
    cap(112, 0, 0x80);
    config_.pcie_aspm_bits = 0x2;
    attach_ok();
    // Bit 6 must survive the update, while bit 0 belongs to the field being replaced and must go.
    pci_.write8(0x80, 0x41);
    kel_pcie_aspm_set(sc, 1);
    // Here 0x80 is both the register offset and the value of bit 7. From 0x41 the low two bits are
    // cleared to give 0x40, then 0x2 and 0x80 are added, making 0xC2.
    EXPECT_EQ(0x80 | 0x40 | 0x2, pci_.read8(0x80)) << "bit 7 set, bits 0..1 from the configuration";
    kel_pcie_aspm_set(sc, 0);
    // Switching off clears bits 0 and 1 alone; bit 7 stays set, leaving 0xC0.
    EXPECT_EQ(0x80 | 0x40, pci_.read8(0x80));
    EXPECT_EQ(0, pci_.read8(0x70)) << "the default offset is untouched";
}

TEST_F(PowerTest, AspmUpdateActsOnlyWhenLinkPowerSaveIsManaged)
{
    cap(29);
    cap(29, 1);
    config_.pcie_aspm_bits = 0x3;
    attach_ok();
    kel_pcie_aspm_update(sc, 1);
    EXPECT_EQ(0, pci_.read8(0x70));
    // The same call as before now writes the register, so this mode field is what gates
    // kel_pcie_aspm_update.
    sc->sc_aspm_mode = 1;
    kel_pcie_aspm_update(sc, 1);
    EXPECT_EQ(0x3, pci_.read8(0x70));
}

TEST_F(PowerTest, AspmBitsAreLeftToCoexistenceWhenItClaimsTheLink)
{
    cap(29);
    cap(29, 1);
    cap(93);
    config_.pcie_aspm_bits = 0x3;
    coex_wiring(4);
    attach_ok();
    lmac_test::RecordingScheme scheme;
    sc->sc_btinfo.scheme = &scheme.base;  // a running scheme claims the link
    pci_.write8(0x70, 0x40);
    kel_pcie_aspm_set(sc, 1);
    EXPECT_EQ(0x40, pci_.read8(0x70)) << "the coexistence code applies the bits";
    // With a scheme running, kel_pcie_aspm_set just saves the configured bits here for the
    // coexistence code to use later.
    EXPECT_EQ(0x3, sc->sc_btinfo.pcie_lcr_bits);
    kel_pcie_aspm_control(sc, 1);
    EXPECT_EQ(0x40, pci_.read8(0x70));
    // The argument works the opposite way to kel_pcie_aspm_set: 1 holds link power save off and 0
    // puts the saved bits back, 0x40 | 0x3 = 0x43.
    kel_pcie_aspm_control(sc, 0);
    EXPECT_EQ(0x43, pci_.read8(0x70)) << "restored from the saved bits";
    sc->sc_btinfo.scheme = nullptr;
}

}  // namespace
}  // namespace lmac_test
