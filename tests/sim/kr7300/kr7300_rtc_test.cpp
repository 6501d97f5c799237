// The simulated kr7300's RTC block, radio-bus grant and regulator registers,
// and the platform's performance counter, reached as a driver would.
#include <memory>

#include "platform/kernel_api.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_analog.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/support/platform_fixture.h"

namespace {

using sim::Kr7300Rtc;

// A fixture that drives a fresh simulated chip by register offset, as a driver would. The tests
// reach past the registers, through rtc(), analog() and the like, to set how the model behaves or
// to read its counters, and they step simulated time with plat::run_for_us.
class Kr7300RtcModel : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        kel_test::PlatformTest::SetUp();
        chip_ = std::make_unique<sim::Kr7300Chip>();
    }
    void TearDown() override
    {
        // The chip goes before the platform it was built on, the reverse of SetUp.
        chip_.reset();
        kel_test::PlatformTest::TearDown();
    }
    // Offsets count bytes, so they are added to a char pointer; added to a ULONG pointer they
    // would be scaled by the register size.
    uint32_t rd(uint32_t off) { return READ_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off)); }
    void wr(uint32_t off, uint32_t v)
    {
        WRITE_REGISTER_ULONG((volatile ULONG*)((volatile char*)chip_->base() + off), v);
    }
    std::unique_ptr<sim::Kr7300Chip> chip_;
};

TEST_F(Kr7300RtcModel, ResetBitsClearTheSetTimeAfterTheRelease)
{
    // The 30 us count from the release, not from the assertion: the bits still read 1 after 100 us
    // asserted and 20 us released, and clear at 20 + 10 = 30.
    chip_->rtc().set_reset_clear_us(30);
    wr(Kr7300Rtc::kResetControl, 1);
    plat::run_for_us(100);
    EXPECT_EQ(rd(Kr7300Rtc::kResetControl) & 3, 1u) << "held while asserted";
    wr(Kr7300Rtc::kResetControl, 0);
    plat::run_for_us(20);
    EXPECT_EQ(rd(Kr7300Rtc::kResetControl) & 3, 1u);
    plat::run_for_us(10);
    EXPECT_EQ(rd(Kr7300Rtc::kResetControl) & 3, 0u);
    EXPECT_EQ(chip_->rtc().warm_resets(), 1u);
}

TEST_F(Kr7300RtcModel, ColdResetClearsTheTsf)
{
    chip_->set_tsf(5000000);
    wr(Kr7300Rtc::kResetControl, 3);
    EXPECT_LT(chip_->tsf(), 10u);
    EXPECT_EQ(chip_->rtc().cold_resets(), 1u);
}

TEST_F(Kr7300RtcModel, FullSleepSilencesTheMacAndMciButNotTheHostInterface)
{
    // One value behind the MAC and one in the host interface, written before the sleep. 0x8004
    // must read 0x1234 again after the wake-up, so sleep hides the register without losing its
    // content.
    wr(0x8004, 0x1234);
    wr(0x4048, 0x55);
    wr(Kr7300Rtc::kRtcReset, 0);
    EXPECT_EQ(rd(Kr7300Rtc::kStatus), 1u);
    EXPECT_EQ(rd(0x8004), 0xDEADBEEFu);
    EXPECT_EQ(rd(0x1838), 0xDEADBEEFu);
    EXPECT_EQ(rd(0x4048), 0x55u);
    wr(Kr7300Rtc::kForceWake, 1);
    EXPECT_EQ(rd(Kr7300Rtc::kStatus), 1u) << "only a power-on reset wakes it";
    wr(Kr7300Rtc::kRtcReset, 1);
    EXPECT_EQ(rd(Kr7300Rtc::kStatus), 2u);
    EXPECT_EQ(rd(0x8004), 0x1234u);
}

TEST_F(Kr7300RtcModel, ForceWakeSleepsAndWakesAfterItsPolls)
{
    // No time passes between the two status reads after the wake request; the reads themselves are
    // the polls. With two set, the first still gives 4 and the second gives the awake state 8, so
    // an extra read here would shift the result.
    chip_->rtc().set_wake_polls(2);
    chip_->rtc().set_awake_state(8);
    wr(Kr7300Rtc::kForceWake, 0);
    EXPECT_EQ(rd(Kr7300Rtc::kStatus), 4u);
    wr(Kr7300Rtc::kForceWake, 1);
    EXPECT_EQ(rd(Kr7300Rtc::kStatus), 4u);
    EXPECT_EQ(rd(Kr7300Rtc::kStatus), 8u);
}

// Asleep between beacons the MAC wakes for its own generic timer: the RTC
// reads on while the enabled cause is pending, asleep again once it is
// cleared (force-wake stays clear throughout); a cause the mask keeps out
// does not wake it.
TEST_F(Kr7300RtcModel, NetworkSleepReadsOnWhileTheMacHasAnEnabledCause)
{
    constexpr uint32_t kS5 = 0x98, kImrReg = 0xA0, kIerReg = 0x24, kTimerMode = 0x8240;
    constexpr uint32_t kTimer7Next = 0x821C, kTimer7Period = 0x823C;
    wr(Kr7300Rtc::kForceWake, 0);
    ASSERT_EQ(rd(Kr7300Rtc::kStatus) & 0x3F, Kr7300Rtc::kSleep);
    wr(kIerReg, 1);
    // Each pass ends with the cause cleared and the chip asleep, which is the state the next pass
    // starts from.
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "generic timer cause enabled" : "cause masked");
        wr(kImrReg, enabled ? 1u << 28 : 0);
        wr(kTimer7Period, 0);
        // Due 1000 us ahead: the check after 500 us comes before it, the one after 1500 us behind
        // it.
        wr(kTimer7Next, (uint32_t)chip_->tsf() + 1000);
        wr(kTimerMode, rd(kTimerMode) | 1u << 7);
        plat::run_for_us(500);
        EXPECT_EQ(rd(Kr7300Rtc::kStatus) & 0x3F, Kr7300Rtc::kSleep) << "before the timer";
        plat::run_for_us(1000);
        // The cause bit is set in both passes, so the status that follows differs through the mask
        // alone.
        ASSERT_NE(rd(kS5) & 1u << 7, 0u) << "timer 7 fired";
        EXPECT_EQ(rd(Kr7300Rtc::kStatus) & 0x3F, enabled ? Kr7300Rtc::kOn : Kr7300Rtc::kSleep);
        wr(kS5, 1u << 7);
        EXPECT_EQ(rd(Kr7300Rtc::kStatus) & 0x3F, Kr7300Rtc::kSleep) << "cause cleared";
        EXPECT_EQ(rd(Kr7300Rtc::kForceWake) & 1, 0u);
    }
}

TEST_F(Kr7300RtcModel, DeadReadsCountDownPerRegister)
{
    wr(0x1948, 7);
    // The read of 0x8048 in between uses up neither of the two dead reads, and the third read of
    // 0x1948 finds the 7 stored beforehand.
    chip_->rtc().set_dead_reads(0x1948, 2);
    EXPECT_EQ(rd(0x1948), 0xDEADBEEFu);
    EXPECT_EQ(rd(0x8048), 0u) << "other registers answer";
    EXPECT_EQ(rd(0x1948), 0xDEADBEEFu);
    EXPECT_EQ(rd(0x1948), 7u);
}

TEST_F(Kr7300RtcModel, RadioBusGrantFollowsTheRequestUnlessRefused)
{
    EXPECT_EQ(rd(sim::Kr7300Analog::kRfBusGrant) & 1, 0u);
    wr(sim::Kr7300Analog::kRfBusRequest, 1);
    EXPECT_EQ(rd(sim::Kr7300Analog::kRfBusGrant) & 1, 1u);
    // The request bit is still set, so the refusal takes back a grant already given.
    chip_->analog().set_rfbus_grant(false);
    EXPECT_EQ(rd(sim::Kr7300Analog::kRfBusGrant) & 1, 0u);
}

TEST_F(Kr7300RtcModel, StuckRegulatorKeepsItsValue)
{
    wr(0x16C40, 5);
    chip_->analog().set_regulator_stuck(true);
    wr(0x16C40, 9);
    EXPECT_EQ(rd(0x16C40), 5u);
    // The ignored write counts too.
    EXPECT_EQ(chip_->analog().regulator_writes(), 2u);
}

TEST_F(Kr7300RtcModel, PerformanceCounterRunsAtItsSetFrequency)
{
    LARGE_INTEGER f;
    KeQueryPerformanceCounter(&f);
    EXPECT_EQ(f.QuadPart, 10000000) << "a new world's counter";
    plat::set_performance_frequency(1000000);
    // Taken after the frequency change so that both counts are in the same unit: at 1 MHz, 250 us
    // are 250 counts.
    const LARGE_INTEGER b = KeQueryPerformanceCounter(&f);
    plat::run_for_us(250);
    const LARGE_INTEGER c = KeQueryPerformanceCounter(&f);
    EXPECT_EQ(f.QuadPart, 1000000);
    EXPECT_EQ(c.QuadPart - b.QuadPart, 250);
    plat::set_performance_frequency(0);
    EXPECT_EQ(KeQueryPerformanceCounter(&f).QuadPart, 0);
    EXPECT_EQ(f.QuadPart, 0);
}

}  // namespace
