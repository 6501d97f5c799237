// kr7300 power modes on the simulated chip and its RTC block: the wake-up
// budget and its forced fallback, a shut-down chip, the sleeps, the
// bookkeeping-only changes, the Bluetooth halt before full sleep, every
// change made at the device level, and the spatial-multiplexing power save.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_power.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_mci_model.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/hal/kr7300/kr7300_fixture.h"
#include "tests/hal/kr7300/kr7300_mci_fixture.h"

namespace {

using kr7300_test::Kr7300MciTest;
using kr7300_test::Kr7300Test;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kWa = 0x4004;  // KR_WA on the PCIe map
constexpr uint32_t kStaId1 = 0x8004;

// Chips for the power tests, with helpers that search the register log. What the helpers count
// depends on when a test called log_registers, so it is called after the setup writes.
class Kr7300Power : public Kr7300Test {
protected:
    void chip_of(uint32_t mac, uint32_t rev = 0)
    {
        make_mac(mac, rev);
        // The expected workaround writes derive from this word: 0xC000 goes out whole on waking,
        // and 0x8000, with bit 14 cleared, on going to sleep.
        kr_->kh_wa_saved = 0x0000C000;
        kh()->kh_caps.hc_word1 |= 1u << 5;  // automatic sleep, as the capability fill sets it
    }
    // Counts reads or writes of one register, so that a test can require that a register was not
    // accessed in either direction.
    size_t accesses_of(uint32_t reg, bool write) const
    {
        size_t n = 0;
        for (const auto& a : chip_->bus().log())
            if (a.offset == reg && a.write == write)
                n++;
        return n;
    }
    // The RTC registers used in these tests lie between 0x7000 and 0x70FF. A hit here means that a
    // change meant to be bookkeeping reached the chip's power state.
    bool any_rtc_write() const
    {
        for (const auto& w : writes())
            if (w.first >= 0x7000 && w.first < 0x7100)
                return true;
        return false;
    }
};

/* ---- reading the mode ------------------------------------------------------------------- */

struct ModeCase {
    uint32_t rtc;
    uint32_t mode;
};

class Kr7300PowerModeRead : public Kr7300Power, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Kr7300PowerModeRead, MapsTheRtcState)
{
    chip_of(0x280, 3);
    capture_prints();
    // Full sleep writes 0 to this register to hold the RTC in reset, so it is set to 1 before the
    // state is chosen.
    chip().bus().poke(0x7040, 1);
    chip().rtc().set_state(GetParam().rtc);
    EXPECT_EQ(kr7300_get_power_mode(kh()), GetParam().mode);
    // Compares two truth values: the message must appear for the undefined state and must not
    // appear for the known ones.
    EXPECT_EQ(printed("unknown power mode"), GetParam().mode == KR7300_PM_UNDEFINED);
}

// Raw states 2 and 8 both count as awake. 0x10 matches none of the known states and maps to
// undefined.
const ModeCase kModeCases[] = {
    {1, KR7300_PM_FULL_SLEEP}, {2, KR7300_PM_AWAKE},         {8, KR7300_PM_AWAKE},
    {4, KR7300_PM_NETWORK_SLEEP}, {0x10, KR7300_PM_UNDEFINED},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300PowerModeRead, ::testing::ValuesIn(kModeCases));

/* ---- waking ---------------------------------------------------------------------------------- */

TEST_F(Kr7300Power, WakingASleepingChipForcesItAwakeAndClearsThePowerSaveIndication)
{
    chip_of(0x280, 3);
    chip().rtc().set_state(sim::Kr7300Rtc::kSleep);
    // The chip wakes after three polls, well inside the budget of 200, so the forced fallback is
    // not entered.
    chip().rtc().set_wake_polls(3);
    // Bit 0 is set beside the power-save bit to prove that waking clears only the latter.
    chip().bus().poke(kStaId1, KR_STA_ID1_PWR_SAV | 1);
    ASSERT_TRUE(kr7300_set_power_mode(kh(), KR7300_PM_AWAKE, true));
    EXPECT_EQ(chip().rtc().state(), 2u);
    EXPECT_EQ(chip().bus().peek(kStaId1), 1u);
    EXPECT_EQ(chip().rtc().power_on_resets(), 0u) << "a sleeping chip needs no power-on reset";
}

TEST_F(Kr7300Power, AChipFoundShutDownIsPowerOnResetBeforeTheForceWake)
{
    chip_of(0x280, 3);
    // A shut-down chip is modelled by two settings together: the reset register at 0 and the RTC
    // state itself.
    chip().bus().poke(0x7040, 0);
    chip().rtc().set_state(sim::Kr7300Rtc::kShutDown);
    log_registers();
    ASSERT_TRUE(kr7300_set_power_mode_awake(kh(), true));
    EXPECT_EQ(chip().rtc().power_on_resets(), 1u);
    EXPECT_EQ(chip().rtc().state(), 2u);
    /* the last force-wake write (bit 0 set) comes after the RTC reset */
    const Writes w = writes();
    // The loop keeps the last match of each kind, with -1 for not found. Force-wake writes may
    // also come before the reset, so the final one is compared: a reset after it would leave the
    // chip without a wake request.
    long rtc_reset = -1, last_wake = -1;
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i].first == 0x7040 && w[i].second == 1)
            rtc_reset = (long)i;
        if (w[i].first == 0x704C && (w[i].second & 1))
            last_wake = (long)i;
    }
    EXPECT_GE(rtc_reset, 0);
    EXPECT_GT(last_wake, rtc_reset);
}

TEST_F(Kr7300Power, PollsTwoHundredTimesThenFallsBackToAForcedWake)
{
    chip_of(0x280, 3);
    chip().rtc().set_state(sim::Kr7300Rtc::kSleep);
    // The power-on reset still works here, so the first forced sequence is enough to wake the
    // chip.
    chip().rtc().set_wake_polls(-1);  // the force-wake bit alone never wakes it
    capture_prints();
    log_registers();
    const int64_t start = plat::now_us();
    ASSERT_TRUE(kr7300_set_power_mode_awake(kh(), true));
    EXPECT_TRUE(printed("kr7300_set_power_mode_awake: Failed to wakeup in 500us"));
    EXPECT_EQ(chip().rtc().power_on_resets(), 1u) << "the first forced sequence woke it";
    /* the plain wake-up: one shut-down check and 200 polls, 50 us apart */
    size_t status_reads = 0;
    int64_t forced_at = -1;
    // Counts status reads up to the first write of 0x7040, which marks the start of the forced
    // reset. Reads made by the reset itself are left out.
    for (const auto& a : chip().bus().log()) {
        if (a.write && a.offset == 0x7040) {
            // Log times are in units of 100 ns, so dividing by 10 gives microseconds to match
            // start.
            forced_at = a.time_100ns / 10;
            break;
        }
        if (!a.write && a.offset == 0x7044)
            status_reads++;
    }
    EXPECT_EQ(status_reads, 201u);
    /* KR_WA settles 10 us before the shut-down check, the polls take 50 + 200 x 50,
       then the forced sequence and its reset each settle KR_WA again */
    EXPECT_EQ(forced_at - start, 10 + 50 + 200 * 50 + 10 + 10 + 10);
}

TEST_F(Kr7300Power, GivesUpAfterTenForcedSequences)
{
    chip_of(0x280, 3);
    chip().rtc().set_state(sim::Kr7300Rtc::kSleep);
    chip().rtc().set_wake_polls(-1);
    // With power-on polling failing as well, neither way of waking can succeed. Each of the ten
    // forced sequences performs one reset, hence the count of 10.
    chip().rtc().set_power_on_polls(-1);
    capture_prints();
    EXPECT_FALSE(kr7300_set_power_mode(kh(), KR7300_PM_AWAKE, true));
    EXPECT_EQ(chip().rtc().power_on_resets(), 10u);
    EXPECT_TRUE(printed("kr7300_set_power_mode_awake: Failed to wakeup after 10 tries"));
}

TEST_F(Kr7300Power, FailedPowerOnResetEndsTheWakeWithADumpThatHidesTheRegisterBase)
{
    chip_of(0x280, 3);
    chip().bus().poke(0x7040, 0);
    chip().rtc().set_state(sim::Kr7300Rtc::kShutDown);
    // The reset of a chip found shut down fails at once, and the wake returns without starting the
    // forced sequences that a sleeping chip would get.
    chip().rtc().set_power_on_polls(-1);
    capture_prints();
    EXPECT_FALSE(kr7300_set_power_mode_awake(kh(), true));
    EXPECT_EQ(chip().rtc().power_on_resets(), 1u) << "no forced sequences after it";
    ASSERT_TRUE(printed("[Red-X]kr7300_set_power_mode_awake_"));
    EXPECT_TRUE(printed("0x4004("));
    // The dump prints 0 in place of the register base, so that no mapped address ends up in the
    // log.
    EXPECT_TRUE(printed("REGBase(0)\n"));
}

TEST_F(Kr7300Power, Mac300AwakeSequenceNeverTouchesTheRtcWakeRegisters)
{
    chip_of(0x300);
    // The chip is left asleep to show that success on this MAC does not depend on the RTC state:
    // neither the force-wake register 0x704C nor the status register 0x7044 is read or written.
    chip().rtc().set_state(sim::Kr7300Rtc::kSleep);
    log_registers();
    EXPECT_TRUE(kr7300_set_power_mode_awake(kh(), true));
    EXPECT_EQ(accesses_of(0x704C, true) + accesses_of(0x704C, false), 0u);
    EXPECT_EQ(accesses_of(0x7044, true) + accesses_of(0x7044, false), 0u);
}

/* ---- the bookkeeping without the chip ----------------------------------------------------- */

struct NoChipCase {
    const char* desc;
    uint32_t mode;
    // Writes in the order they must happen. Waking restores the workaround word before it handles
    // the power-save bit; going to sleep does the reverse.
    Writes expect;
};

class Kr7300PowerNoChip : public Kr7300Power, public ::testing::WithParamInterface<NoChipCase> {};

TEST_P(Kr7300PowerNoChip, WritesTheWorkaroundAndThePowerSaveBitOnly)
{
    chip_of(0x280, 3);
    // An unrelated bit that must survive: setting the power-save bit turns 0x100 into 0x40100.
    chip().bus().poke(kStaId1, 0x100);
    log_registers();
    EXPECT_TRUE(kr7300_set_power_mode(kh(), GetParam().mode, false));
    EXPECT_FALSE(any_rtc_write()) << GetParam().desc;
    // Only the two registers of interest are compared, which leaves the mode change free to write
    // others outside the RTC block.
    Writes w;
    for (const auto& x : writes())
        if (x.first == kWa || x.first == kStaId1)
            w.push_back(x);
    EXPECT_EQ(w, GetParam().expect) << GetParam().desc;
}

// Network sleep and full sleep expect the same writes, since without the chip they differ only in
// the mode recorded. The awake row writes 0x100 back because the power-save bit was already clear.
const NoChipCase kNoChipCases[] = {
    {"awake", KR7300_PM_AWAKE, {{kWa, 0xC000}, {kStaId1, 0x100}}},
    {"network sleep", KR7300_PM_NETWORK_SLEEP, {{kStaId1, 0x40100}, {kWa, 0x8000}}},
    {"full sleep", KR7300_PM_FULL_SLEEP, {{kStaId1, 0x40100}, {kWa, 0x8000}}},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300PowerNoChip, ::testing::ValuesIn(kNoChipCases));

TEST_F(Kr7300Power, WakeOnWirelessKeepsTheWorkaroundWordAsleep)
{
    chip_of(0x280, 3);
    // Bit 31 of the feature word suppresses the write that would clear bit 14 of the workaround
    // word.
    kh()->kh_config.kc_common.kc_wow_feature = 1u << 31;
    log_registers();
    kr7300_set_power_mode(kh(), KR7300_PM_NETWORK_SLEEP, false);
    EXPECT_EQ(chip().bus().writes_to(kWa), std::vector<uint32_t>{});
}

TEST_F(Kr7300Power, MciModeWordOwnsThePowerSaveIndication)
{
    chip_of(0x280, 3);
    // A nonzero mode word keeps the power code away from the station register, even for a change
    // that would normally set the power-save bit.
    kr_->kh_mci.mode_word = 1;
    log_registers();
    kr7300_set_power_mode(kh(), KR7300_PM_NETWORK_SLEEP, false);
    EXPECT_EQ(chip().bus().writes_to(kStaId1), std::vector<uint32_t>{});
}

/* ---- sleeping ---------------------------------------------------------------------------------- */

TEST_F(Kr7300Power, NetworkSleepClearsTheForceWakeAndMasksTheMciWakeSources)
{
    chip_of(0x280, 3);
    chip().bus().poke(KR_MCI_RX_EN, 0xFFFF);
    EXPECT_TRUE(kr7300_set_power_mode(kh(), KR7300_PM_NETWORK_SLEEP, true));
    EXPECT_EQ(chip().rtc().state(), 4u);
    // The mask 0x23E is bits 1 to 5 and bit 9, so 0xFFFF becomes 0xFDC1 and the other receive
    // enables stay on.
    EXPECT_EQ(chip().bus().peek(KR_MCI_RX_EN), 0xFFFFu & ~0x23Eu);
    EXPECT_EQ(kr7300_get_power_mode(kh()), KR7300_PM_NETWORK_SLEEP);
}

TEST_F(Kr7300Power, NetworkSleepWithoutAutomaticSleepLetsAnInterruptWakeTheChip)
{
    chip_of(0x1C0, 4);
    // Clears the capability that chip_of has set. The force-wake register then ends as 2: bit 0,
    // the force, is off and bit 1 lets an interrupt wake the chip.
    kh()->kh_caps.hc_word1 &= ~(1u << 5);
    EXPECT_TRUE(kr7300_set_power_mode(kh(), KR7300_PM_NETWORK_SLEEP, true));
    EXPECT_EQ(chip().bus().peek(0x704C), 2u);
}

struct Tsf2Case {
    const char* desc;
    uint32_t mac;
    uint32_t timers;    // 0x83D8 (MAC 0x280, 0x2C0) or 0x81C0 (MAC 0x240)
    // True when the second TSF is expected to be stopped, seen as a write to 0x83A0.
    bool stopped;
};

class Kr7300FullSleepTsf2 : public Kr7300Power, public ::testing::WithParamInterface<Tsf2Case> {};

TEST_P(Kr7300FullSleepTsf2, StopsTheSecondTsfOnlyWhenNoGenericTimerUsesIt)
{
    const Tsf2Case& c = GetParam();
    chip_of(c.mac, 1);
    // Timer use is recorded in a different register on MAC 0x240, so the poke has to follow the
    // MAC or the case would test nothing.
    chip().bus().poke(c.mac == 0x240 ? 0x81C0 : 0x83D8, c.timers);
    chip().bus().poke(0x83A0, 1);
    log_registers();
    EXPECT_TRUE(kr7300_set_power_mode(kh(), KR7300_PM_FULL_SLEEP, true));
    EXPECT_EQ(chip().bus().writes_to(0x83A0).empty(), !c.stopped) << c.desc;
    // Full sleep is recorded in either case; a timer on the second TSF keeps that counter running
    // but does not veto the sleep.
    EXPECT_EQ(kr_->kh_chip_full_sleep, 1u);
}

const Tsf2Case kTsf2Cases[] = {
    {"MAC 0x280, no timer on TSF2", 0x280, 0, true},
    {"MAC 0x280, timer 9 on TSF2", 0x280, 1u << 9, false},
    {"MAC 0x240, no generic timer", 0x240, 0, true},
    {"MAC 0x240, a generic timer", 0x240, 0x2, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300FullSleepTsf2, ::testing::ValuesIn(kTsf2Cases));

TEST_F(Kr7300Power, FullSleepHoldsTheRtcInResetAndTheMacGoesQuiet)
{
    chip_of(0x280, 3);
    log_registers();
    EXPECT_TRUE(kr7300_set_power_mode(kh(), KR7300_PM_FULL_SLEEP, true));
    EXPECT_EQ(chip().rtc().state(), 1u);
    EXPECT_EQ(kr7300_get_power_mode(kh()), KR7300_PM_FULL_SLEEP);
    // The read goes through the driver's own access macro. With the RTC held in reset the MAC
    // registers return the dead pattern, so state needed from them must be read before this point.
    EXPECT_EQ(KH_REG_READ(kh(), kStaId1), KH_REG_DEAD) << "the MAC answers nothing in full sleep";
    EXPECT_EQ(chip().bus().writes_to(0x704C), std::vector<uint32_t>{0}) << "force wake off first";
    EXPECT_EQ(chip().bus().writes_to(0x7040), std::vector<uint32_t>{0});
    EXPECT_EQ(kr_->kh_chip_full_sleep, 1u);
}

// The device layer changes power states synchronised with the interrupt, at
// the device level, where no dispatch-level spin lock may be taken.
TEST_F(Kr7300Power, FullSleepRunsAtTheDeviceLevelAndStopsTheTimers)
{
    chip_of(0x280, 3);
    // Running timers are simulated by nonzero enable bits. The value is checked with peek, which
    // looks at the simulated register directly although the MAC no longer answers the driver.
    chip().bus().poke(0x8240, 0x7F);
    KIRQL old;
    // The level is raised only around the call and lowered before the register is checked.
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    EXPECT_TRUE(kr7300_set_power_mode(kh(), KR7300_PM_FULL_SLEEP, true));
    KeLowerIrql(old);
    EXPECT_EQ(chip().bus().peek(0x8240), 0u) << "the MAC timers stop";
}

// The device layer makes every mode change synchronised with the interrupt,
// at the device level, where taking a spin lock is a verifier report.
struct DeviceLevelCase {
    const char* desc;
    uint32_t mac, rev;
    uint32_t rtc;  // the RTC state the chip is found in
    uint32_t mode;
    // Bit 24 marks a shared LNA, which brings the check for a held transmitter into the wake-up on
    // MAC 0x2C0.
    uint32_t mci_config;
};

class Kr7300PowerAtDeviceLevel : public Kr7300Power, public ::testing::WithParamInterface<DeviceLevelCase> {};

TEST_P(Kr7300PowerAtDeviceLevel, ReachesTheModeWithoutASpinLock)
{
    const DeviceLevelCase& c = GetParam();
    chip_of(c.mac, c.rev);
    kh()->kh_config.mciConfig = c.mci_config;
    kr_->kh_tsf2_started = 1;  // a generic timer runs on the second TSF: a wake restarts it
    // The shut-down state needs the reset register at 0 too, as in the test of a chip found shut
    // down.
    if (c.rtc == sim::Kr7300Rtc::kShutDown)
        chip().bus().poke(0x7040, 0);
    chip().rtc().set_state(c.rtc);
    // Lock reports are gathered between these two calls and compared afterwards, so a failing row
    // shows which report was raised along with its description.
    expect_reports(true);
    KIRQL old;
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    const bool ok = kr7300_set_power_mode(kh(), c.mode, true);
    KeLowerIrql(old);
    expect_reports(false);
    EXPECT_EQ(take_reports(), std::vector<std::string>{}) << c.desc;
    EXPECT_TRUE(ok) << c.desc;
    // Checks the mode the chip reports, not just the return value.
    EXPECT_EQ(kr7300_get_power_mode(kh()), c.mode) << c.desc;
}

const DeviceLevelCase kDeviceLevelCases[] = {
    {"a sleeping chip wakes and restarts its second TSF", 0x280, 3, sim::Kr7300Rtc::kSleep, KR7300_PM_AWAKE, 0},
    {"a shut-down chip is reset on the way up", 0x280, 3, sim::Kr7300Rtc::kShutDown, KR7300_PM_AWAKE, 0},
    {"a combo chip sharing its LNA checks for a held transmitter", 0x2C0, 2, sim::Kr7300Rtc::kSleep,
     KR7300_PM_AWAKE, 1u << 24},
    {"network sleep", 0x280, 3, sim::Kr7300Rtc::kOn, KR7300_PM_NETWORK_SLEEP, 0},
    {"full sleep on MAC 0x240", 0x240, 1, sim::Kr7300Rtc::kOn, KR7300_PM_FULL_SLEEP, 0},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300PowerAtDeviceLevel, ::testing::ValuesIn(kDeviceLevelCases));

TEST_F(Kr7300Power, MorvathRevisionZeroKeepsItsRtcOutOfResetInFullSleep)
{
    // Compare FullSleepHoldsTheRtcInResetAndTheMacGoesQuiet: revision 3 of the same MAC writes 0
    // to 0x7040, while revision 0 must not write the register at all.
    chip_of(0x280, 0);
    log_registers();
    EXPECT_TRUE(kr7300_set_power_mode(kh(), KR7300_PM_FULL_SLEEP, true));
    EXPECT_EQ(chip().bus().writes_to(0x7040), std::vector<uint32_t>{});
}

/* ---- wake-on-wireless sleep ---------------------------------------------------------------- */

TEST_F(Kr7300Power, WowSleepStopsReceiveAndLeavesTheChipToWakeOnInterrupt)
{
    chip_of(0x280, 3);
    EXPECT_TRUE(kr7300_set_power_mode_wow_sleep(kh()));
    // Receive is stopped through 0x0008 before the chip is left with 0x704C at 2, the setting that
    // lets an interrupt wake it.
    EXPECT_EQ(chip().bus().peek(0x0008), 0x20u);
    EXPECT_EQ(chip().bus().peek(0x704C), 2u);
    EXPECT_TRUE(chip().bus().peek(kStaId1) & KR_STA_ID1_PWR_SAV);
}

TEST_F(Kr7300Power, WowSleepGivesUpWhenReceiveDmaKeepsRunning)
{
    chip_of(0x280, 3);
    capture_prints();
    // The hook answers each read of this register with 0x24: the stop request 0x20 plus bit 2,
    // which reports receive as still active. The wait therefore runs out.
    chip().bus().on_read(0x0008, [](uint32_t, uint32_t) { return 0x24u; });
    EXPECT_FALSE(kr7300_set_power_mode_wow_sleep(kh()));
    EXPECT_TRUE(printed("dma failed to stop in 10ms"));
    // The failure has to end the sequence before the wake setting is written, so the chip is not
    // put to sleep while receive is running.
    EXPECT_NE(chip().bus().peek(0x704C), 2u);
}

/* ---- transmit hold on the combo chips ---------------------------------------------------------- */

struct TxHoldCase {
    const char* desc;
    // rx_stat is loaded into 0x1844, where bit 12 means that Bluetooth is asleep. probe is loaded
    // into 0x8068, where 2 means that the transmitter is held.
    uint32_t rx_stat, probe;
    bool pulse;
};

class Kr7300TxHold : public Kr7300Power, public ::testing::WithParamInterface<TxHoldCase> {};

TEST_P(Kr7300TxHold, ReleasesAHeldTransmitterThroughTheCoexistenceWarmReset)
{
    chip_of(0x2C0, 2);
    // Without a shared LNA the check would not be part of the wake-up.
    kh()->kh_config.mciConfig = 1u << 24;  // the LNA is shared
    chip().bus().poke(0x1948, 0x11);
    chip().bus().poke(0x8048, 0x22);
    chip().bus().poke(0x1844, GetParam().rx_stat);
    chip().bus().poke(0x8068, GetParam().probe);
    // Both registers answer with the dead pattern for a few reads after waking. The code must read
    // again until it gets a real value; otherwise it would save the pattern and write it back in
    // place of 0x11 and 0x22.
    chip().rtc().set_dead_reads(0x1948, 3);
    chip().rtc().set_dead_reads(0x8048, 2);
    log_registers();
    ASSERT_TRUE(kr7300_set_power_mode_awake(kh(), true));
    // Each register is changed for the duration of the probe and then put back: 0x11 becomes
    // 0x800011 and returns to 0x11, and 0x8048 goes to 0x80C0022 and returns to 0x22. This happens
    // in all three cases.
    EXPECT_EQ(chip().bus().writes_to(0x1948), (std::vector<uint32_t>{0x11 | (1u << 23), 0x11}));
    EXPECT_EQ(chip().bus().writes_to(0x8048), (std::vector<uint32_t>{0x22 | 0x80C0000, 0x22}));
    // The reset pulse is two writes, assert and release, and needs both conditions at once.
    EXPECT_EQ(chip().bus().writes_to(0x194C).size(), GetParam().pulse ? 2u : 0u) << GetParam().desc;
}

// Each of the last two rows removes one of the two conditions, so neither alone may cause the
// pulse.
const TxHoldCase kTxHoldCases[] = {
    {"Bluetooth asleep and the transmitter held", 1u << 12, 2, true},
    {"transmitter not held", 1u << 12, 1, false},
    {"Bluetooth awake", 0, 2, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300TxHold, ::testing::ValuesIn(kTxHoldCases));

/* ---- full sleep on a combo chip ---------------------------------------------------------------- */

class Kr7300PowerMci : public Kr7300MciTest {
protected:
    // A combo chip with its message interface ready and Bluetooth awake,
    // nothing sent yet.
    void bluetooth_awake()
    {
        // The chip comes first, then the message ring, then the interface. The state fields are
        // set after that, and the sent messages are cleared last so that traffic from the setup
        // does not count in a test.
        combo(0x280, 3);
        setup_ring();
        enable_interface();
        mci()->bt_state = KR7300_BT_AWAKE;
        mci()->ready = 1;
        model().clear_sent();
    }
};

TEST_F(Kr7300PowerMci, FullSleepHaltsBluetoothGpmsBeforeTheRtcGoesDown)
{
    bluetooth_awake();
    log_registers();
    EXPECT_TRUE(kr7300_set_power_mode(kh(), KR7300_PM_FULL_SLEEP, true));
    const auto g = gpms();
    ASSERT_FALSE(g.empty());
    // The halt must be the first message sent; others may follow it.
    EXPECT_EQ(g.front(), std::make_pair(KR7300_GPM_COEX, KR7300_COEX_HALT_BT_GPM));
    EXPECT_TRUE(printed("(MCI) kr7300_set_power_mode: HALT BT GPM (full_sleep)"));
    // Finds the first message command and the last write of the RTC reset register. If the reset
    // register were not written, rtc would stay -1 and the order check would fail, so the check
    // covers that case too.
    long command = -1, rtc = -1;
    const auto w = writes();
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i].first == KR_MCI_COMMAND0 && command < 0)
            command = (long)i;
        if (w[i].first == 0x7040)
            rtc = (long)i;
    }
    EXPECT_GE(command, 0);
    EXPECT_LT(command, rtc);
    // The interface is marked not ready once the chip sleeps, so nothing treats the message path
    // as usable until it is set up again.
    EXPECT_EQ(mci()->ready, 0u);
    EXPECT_EQ(chip().bus().writes_to(0x7034), std::vector<uint32_t>{2});
}

// The halt message and the power-on reset's message-ring check are sent from
// the device level too.
TEST_F(Kr7300PowerMci, AComboChipSleepsAndWakesAtTheDeviceLevel)
{
    bluetooth_awake();
    KIRQL old;
    // The raised level spans both changes, as the wake-up includes the reset that brings the chip
    // back from full sleep.
    KeRaiseIrql(KEL_SIM_DIRQL, &old);
    const bool slept = kr7300_set_power_mode(kh(), KR7300_PM_FULL_SLEEP, true);
    const bool woke = kr7300_set_power_mode(kh(), KR7300_PM_AWAKE, true);
    KeLowerIrql(old);
    EXPECT_TRUE(slept);
    EXPECT_TRUE(woke);
    const auto g = gpms();
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g.front(), std::make_pair(KR7300_GPM_COEX, KR7300_COEX_HALT_BT_GPM));
    // Full sleep holds the RTC in reset, so the wake-up has to go through exactly one power-on
    // reset.
    EXPECT_EQ(chip().rtc().power_on_resets(), 1u);
    EXPECT_EQ(kr7300_get_power_mode(kh()), KR7300_PM_AWAKE);
}

TEST_F(Kr7300PowerMci, FullSleepSendsNoHaltWhileBluetoothSleepsOrIsHalted)
{
    combo(0x280, 3);
    setup_ring();
    enable_interface();
    // The interface is ready, as in the halting test, so Bluetooth being asleep is the only reason
    // for the missing message.
    mci()->ready = 1;
    mci()->bt_state = KR7300_BT_ASLEEP;
    model().clear_sent();
    kr7300_set_power_mode(kh(), KR7300_PM_FULL_SLEEP, true);
    EXPECT_TRUE(gpms().empty());
}

/* ---- spatial-multiplexing power save ----------------------------------------------------------- */

struct SmCase {
    uint32_t mode;
    // The values written to 0x8070. An empty list means that the register is not written, which
    // differs from writing 0.
    std::vector<uint32_t> writes;
};

class Kr7300SmPower : public Kr7300Power, public ::testing::WithParamInterface<SmCase> {};

TEST_P(Kr7300SmPower, WritesTheControlForTheModeWithTheReceiveChains)
{
    chip_of(0x280, 3);
    kr_->kh_rx_chainmask = 7;
    log_registers();
    kh()->kh_set_sm_power_mode(kh(), GetParam().mode);
    EXPECT_EQ(chip().bus().writes_to(0x8070), GetParam().writes);
    EXPECT_EQ(kr_->kh_sm_power_mode, GetParam().mode);
}

// Chain mask 7 appears in bits 8 to 10 as 0x700. Modes 1 to 3 share 0x11; mode 2 adds 0x4 to give
// 0x715 and mode 3 adds 0x2 to give 0x713. Mode 0 writes 0, and the unknown mode 4 writes nothing
// but is still stored.
const SmCase kSmCases[] = {{0, {0}}, {1, {0x711}}, {2, {0x715}}, {3, {0x713}}, {4, {}}};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300SmPower, ::testing::ValuesIn(kSmCases));

}  // namespace
