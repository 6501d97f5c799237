// kr7300 chip reset control, power-on and PLL on the simulated chip and its
// RTC block: the TSF across a cold reset, a reset that never ends, the
// host-interface repair, the PLL sequences, the baseband settle time and the
// radio-bus hand-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "hal/kr7300/kr7300_chip_reset.h"
#include "hal/kr7300/kr7300_mci.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_analog.h"
#include "sim/kr7300/kr7300_rtc.h"
#include "tests/hal/kr7300/kr7300_fixture.h"
#include "tests/hal/kr7300/kr7300_mci_fixture.h"

namespace {

using kr7300_test::Kr7300MciTest;
using kr7300_test::Kr7300Test;
using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kRc = 0x7000;
constexpr uint32_t kPll = 0x7014;
constexpr uint32_t kRole31 = 0x4078;  // host-interface role 31 on the PCIe map

// Shared base for the reset tests. A test picks the chip with chip_of(), prepares registers with
// poke(), then starts the log, so that the writes it compares are those made by the driver call
// that follows.
class Kr7300ChipReset : public Kr7300Test {
protected:
    void chip_of(uint32_t mac, uint32_t rev = 0) { make_mac(mac, rev); }
    /* The driver's writes to the registers of the set, in order. */
    Writes writes_to(const std::set<uint32_t>& regs) const
    {
        // Order is kept across different registers, which the bus's own writes_to() for a single
        // register cannot show. Sequence tests therefore use this one.
        Writes out;
        for (const auto& w : writes())
            if (regs.count(w.first))
                out.push_back(w);
        return out;
    }
    // The position is an index into the whole write log, so two results can be compared to see
    // which register came first. A register without a write gives -1, which sorts before a real
    // position, so an order check also needs a check for >= 0.
    long first_write(uint32_t reg) const
    {
        const Writes w = writes();
        for (size_t i = 0; i < w.size(); i++)
            if (w[i].first == reg)
                return (long)i;
        return -1;
    }
};

/* ---- cold reset and the TSF --------------------------------------------------------- */

struct TsfCase {
    const char* desc;
    // In counts per second. Zero stands for a platform without a usable counter.
    int64_t frequency;
    uint64_t lag_us;  // how far the TSF falls behind the time that passed
};

class Kr7300ColdResetTsf : public Kr7300ChipReset, public ::testing::WithParamInterface<TsfCase> {};

// A cold reset stops the TSF, so the driver saves it, measures the time in reset and writes back
// the sum. With a counter, 1000000 becomes 1000310. Without one the saved value is put back as it
// was, and the 300 us in reset are lost: 1000010.
TEST_P(Kr7300ColdResetTsf, CarriesTheTsfAcrossTheResetByThePerformanceCounter)
{
    chip_of(0x280, 3);
    // Two frequencies are tried so that the conversion from counts to microseconds is checked, not
    // just a counter that already runs at 1 MHz.
    plat::set_performance_frequency(GetParam().frequency);
    chip().rtc().set_reset_clear_us(250);  // released 50 us after assertion: 300 us in reset
    chip().set_tsf(1000000);
    const int64_t start = plat::now_us();
    ASSERT_TRUE(kr7300_set_reset(kh(), KR7300_RESET_COLD));
    const int64_t elapsed = plat::now_us() - start;
    EXPECT_EQ(elapsed, 310) << "10 us before the TSF is kept, 300 in reset";
    EXPECT_EQ(chip().rtc().cold_resets(), 1u);
    EXPECT_EQ(chip().tsf(), 1000000u + (uint64_t)elapsed - GetParam().lag_us) << GetParam().desc;
    EXPECT_EQ(kr_->kh_rtc_reset_done, 1u);
}

const TsfCase kTsfCases[] = {
    {"10 MHz counter", 10000000, 0},
    {"1 MHz counter", 1000000, 0},
    {"no counter frequency: the TSF as read before", 0, 300},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300ColdResetTsf, ::testing::ValuesIn(kTsfCases));

// With -1 the simulated reset bits stay set. The driver must poll for at least 100 ms of simulated
// time, print the stuck register (0x1, the bit a warm reset writes), return false and leave the
// reset-done mark at 0.
TEST_F(Kr7300ChipReset, ResetBitsThatNeverClearFailTheResetWithTheirMessages)
{
    chip_of(0x280, 3);
    capture_prints();
    chip().rtc().set_reset_clear_us(-1);
    const int64_t start = plat::now_us();
    EXPECT_FALSE(kr7300_set_reset(kh(), KR7300_RESET_WARM));
    EXPECT_GE(plat::now_us() - start, 100000);
    EXPECT_TRUE(printed("kr7300_set_reset: RTC stuck in MAC reset"));
    EXPECT_TRUE(printed("kr7300_set_reset: KR_RTC_RC = 0x1"));
    EXPECT_EQ(kr_->kh_rtc_reset_done, 0u);
}

TEST_F(Kr7300ChipReset, WarmResetPulsesTheResetControlAndReleasesTheHostReset)
{
    chip_of(0x280, 3);
    log_registers();
    ASSERT_TRUE(kr7300_set_reset(kh(), KR7300_RESET_WARM));
    // The whole order is compared: 0x704C goes first, then the reset control is set and cleared,
    // and the host-interface reset is written as 0 last. No pulse of 0x100 appears, as no bus
    // time-out is pending.
    EXPECT_EQ(writes_to({kRc, 0x704C, 0x4000}),
              (Writes{{0x704C, 3}, {kRc, 1}, {kRc, 0}, {0x4000, 0}}));
    EXPECT_EQ(chip().rtc().warm_resets(), 1u);
}

TEST_F(Kr7300ChipReset, BusTimeoutInTheSynchronousCauseDisablesItAndPulsesTheHostReset)
{
    chip_of(0x280, 3);
    // The cause has to be pending before the reset starts, because the driver picks the
    // host-interface pulse from what it reads there. The cause also makes it write 0 to 0x402C
    // first.
    chip().bus().poke(0x4028, 0x2000);  // local time-out
    log_registers();
    ASSERT_TRUE(kr7300_set_reset(kh(), KR7300_RESET_WARM));
    EXPECT_EQ(writes_to({0x402C, 0x4000}), (Writes{{0x402C, 0}, {0x4000, 0x100}, {0x4000, 0}}));
}

struct Role31Case {
    const char* desc;
    uint32_t mac, rev;
    // The word found in the role register before the reset. Its bits 31 and 30 decide whether a
    // repair is due.
    uint32_t value;
    bool repaired;
};

class Kr7300HostifRepair : public Kr7300ChipReset, public ::testing::WithParamInterface<Role31Case> {};

// The repair writes the inverted word with bit 29 forced on, but the message prints the inverted
// word without that bit. For 0xA0000000 the message shows 0x5FFFFFFF and the register gets
// 0x7FFFFFFF.
TEST_P(Kr7300HostifRepair, RewritesARole31WordWhoseTopBitsDiffer)
{
    const Role31Case& c = GetParam();
    chip_of(c.mac, c.rev);
    capture_prints();
    chip().bus().poke(kRole31, c.value);
    log_registers();
    ASSERT_TRUE(kr7300_set_reset(kh(), KR7300_RESET_WARM));
    const std::vector<uint32_t> w = chip().bus().writes_to(kRole31);
    if (c.repaired) {
        EXPECT_EQ(w, std::vector<uint32_t>{~c.value | 0x20000000}) << c.desc;
        char text[64];
        snprintf(text, sizeof text, "ERROR val=0x%08X", ~c.value);
        EXPECT_TRUE(printed(text)) << c.desc;
    } else {
        EXPECT_TRUE(w.empty()) << c.desc;
    }
}

// The first rows cover the four combinations of the two top bits. The rest cover the chip gate:
// MAC 0x280 is repaired at revision 3 but not 2, and MAC 0x2C0 at revision 2 but not 1.
const Role31Case kRole31Cases[] = {
    {"bit 31 set, 30 clear", 0x2C0, 2, 0xA0000000, true},
    {"bit 30 set, 31 clear", 0x2C0, 2, 0x40001234, true},
    {"both set", 0x2C0, 2, 0xC0000000, false},
    {"both clear", 0x2C0, 2, 0x00000000, false},
    {"MAC 0x280 revision 3", 0x280, 3, 0x80000000, true},
    {"MAC 0x280 revision 2 is not checked", 0x280, 2, 0x80000000, false},
    {"MAC 0x2C0 revision 1 is not checked", 0x2C0, 1, 0x80000000, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300HostifRepair, ::testing::ValuesIn(kRole31Cases));

TEST_F(Kr7300ChipReset, ResetRegisterRefusesUnknownTypesAndTellsTheMciClock)
{
    chip_of(0x2C0, 2);
    // This capability bit makes the chip count as one with MCI, and the write to 0x7034 depends on
    // that.
    kh()->kh_caps.hc_word3 |= 1u << 5;  // MCI
    log_registers();
    // Type 3 is none of the known resets. The call fails without touching the reset control, yet
    // the 0x7034 write has already happened, so that step comes before the type is sorted out.
    EXPECT_FALSE(kr7300_set_reset_reg(kh(), 3));
    EXPECT_EQ(chip().bus().writes_to(kRc), std::vector<uint32_t>{});
    EXPECT_EQ(chip().bus().writes_to(0x7034), std::vector<uint32_t>{2});
    EXPECT_TRUE(kr7300_set_reset_reg(kh(), KR7300_RESET_COLD));
    EXPECT_EQ(chip().rtc().cold_resets(), 1u);
}

TEST_F(Kr7300ChipReset, PowerOnResetTogglesTheRtcResetAndWaitsForTheRtc)
{
    chip_of(0x280, 3);
    // The RTC starts shut down and reports itself on after three polls, so the call succeeds only
    // if the driver keeps polling after it has toggled 0x7040 from 0 to 1.
    chip().rtc().set_state(sim::Kr7300Rtc::kShutDown);
    chip().bus().poke(0x7040, 0);
    chip().rtc().set_power_on_polls(3);
    log_registers();
    ASSERT_TRUE(kr7300_set_reset_reg(kh(), KR7300_RESET_POWER_ON));
    EXPECT_EQ(chip().bus().writes_to(0x7040), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(chip().rtc().state(), 2u);
    EXPECT_EQ(chip().rtc().warm_resets(), 1u) << "a warm reset follows";
    EXPECT_EQ(kh()->kh_mac_version, 0x280u) << "the revisions were read again";
}

// The RTC stays off here, so the function has to give up with its message. The warm reset that
// otherwise follows must not run on a chip that is not awake.
TEST_F(Kr7300ChipReset, PowerOnResetGivesUpWhenTheRtcNeverComesOn)
{
    chip_of(0x280, 3);
    capture_prints();
    chip().rtc().set_power_on_polls(-1);
    EXPECT_FALSE(kr7300_set_reset_power_on(kh()));
    EXPECT_TRUE(printed("kr7300_set_reset_power_on: RTC not waking up for 100000"));
    EXPECT_EQ(chip().rtc().warm_resets(), 0u);
}

/* ---- PLL ---------------------------------------------------------------------------------- */

struct PllCase {
    const char* desc;
    uint16_t mhz;
    // The zero makes the test pass a null channel, which must select the same PLL word as 2 GHz.
    uint32_t flags;  // 0: no channel
    uint8_t fast_clock;
    uint32_t expect;
};

class Kr7300PllMorvath : public Kr7300ChipReset, public ::testing::WithParamInterface<PllCase> {};

// The two possible words differ in bit 2: 0x1428 is the slow clock, 0x142C the other. The 2 GHz
// row has the fast clock off and still expects 0x142C, so the switch matters for 5 GHz alone. The
// write of 10 to 0x7048 must come after the PLL word.
TEST_P(Kr7300PllMorvath, SlowClockOnlyFor5GhzWithoutTheFastClock)
{
    chip_of(0x280, 3);
    kh()->kh_config.kc_common.kc_fast_clock = GetParam().fast_clock;
    kel_channel c = chan(GetParam().mhz, GetParam().flags);
    log_registers();
    kr7300_init_pll(kh(), GetParam().flags ? &c : nullptr);
    EXPECT_EQ(writes_to({kPll, 0x7048}), (Writes{{kPll, GetParam().expect}, {0x7048, 10}})) << GetParam().desc;
}

const PllCase kPllCases[] = {
    {"5 GHz, no fast clock", 5180, CHANNEL_A, 0, 0x1428},
    {"5 GHz, fast clock", 5180, CHANNEL_A, 1, 0x142C},
    {"2 GHz", 2412, CHANNEL_G, 0, 0x142C},
    {"no channel", 0, 0, 0, 0x142C},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300PllMorvath, ::testing::ValuesIn(kPllCases));

// The set merely selects registers. The order in which they are listed has no meaning, as
// writes_to() reports them in the order written.
const std::set<uint32_t> kPllRegs = {kPll,   0x16180, 0x16184, 0x16188, 0x7048,
                                     0x7038, 0x8244,  0x824C,  0x16C40, 0x16C44};

TEST_F(Kr7300ChipReset, Mac240PllProgramsTheRadioPllBetweenTheBit16Toggles)
{
    chip_of(0x240, 1);
    log_registers();
    kr7300_init_pll(kh(), nullptr);
    // Bit 16 of the PLL word is set first (0x1142C) and cleared again (0x142C) once the radio PLL
    // is programmed. The 0x16184 writes build on one another, adding bits step by step, and the
    // last one drops bit 16: 0x52052000 to 0x52042000. The repeated 0x29600000 is part of the
    // sequence too.
    const Writes expect = {
        {kPll, 0x142C},        {kPll, 0x1142C},       {0x16184, 0x10000},    {0x16184, 0x2010000},
        {0x16184, 0x12010000}, {0x16180, 0x28000000}, {0x16180, 0x29600000}, {0x16180, 0x29600000},
        {0x16184, 0x12012000}, {0x16184, 0x52012000}, {0x16184, 0x52052000}, {0x16188, 0x3000000},
        {0x16184, 0x52042000}, {kPll, 0x142C},        {0x7048, 10},
    };
    EXPECT_EQ(writes_to(kPllRegs), expect);
}

// This chip has bit 18 set in its word as well, 0x4142C instead of 0x142C, and that bit must
// survive while bit 16 is set and cleared.
TEST_F(Kr7300ChipReset, TesselinPllStartsFromItsOwnControlWord)
{
    chip_of(0x2C0, 2);
    log_registers();
    kr7300_init_pll(kh(), nullptr);
    const std::vector<uint32_t> w = chip().bus().writes_to(kPll);
    EXPECT_EQ(w, (std::vector<uint32_t>{0x4142C, 0x5142C, 0x4142C}));
}

TEST_F(Kr7300ChipReset, Mac300PllAndClocksFor40Mhz)
{
    chip_of(0x300);
    log_registers();
    const int64_t start = plat::now_us();
    kr7300_init_pll(kh(), nullptr);
    const Writes expect = {
        {kPll, 0x1142C},       {0x16184, 0x10000},     {0x16180, 0x29600000}, {0x16184, 0x50C12000},
        {0x16184, 0x50C02000}, {kPll, 0x142C},         {0x7048, 10},          {0x7038, 0x4C2},
        {0x8244, 0x10F400},    {0x824C, 0x1E800},      {0x16C40, 0x633C8176}, {0x16C44, 0x10200000},
    };
    EXPECT_EQ(writes_to(kPllRegs), expect);
    // The simulated clock moves by the driver's delays, so the sum of 3400 us pins the settling
    // waits between the writes. Dropping or shortening one fails here even if the write order
    // stays right.
    EXPECT_EQ(plat::now_us() - start, 1000 + 100 + 100 + 1000 + 1000 + 100 + 100);
}

TEST_F(Kr7300ChipReset, Mac200EarlyPllByReferenceClock)
{
    chip_of(0x200, 1);
    // This flag selects the values expected at 0x16244 and 0x703C. The first goes in before bit 16
    // of the PLL word is set, the second while it is set.
    kr_->kh_clk_25mhz = 1;
    log_registers();
    kr7300_init_pll(kh(), nullptr);
    const Writes w = writes_to({kPll, 0x16244, 0x703C});
    EXPECT_EQ(w, (Writes{{0x16244, 0x18E82F01}, {kPll, 0x1142C}, {0x703C, 0xE04A3D}, {kPll, 0x142C}}));
}

/* ---- chip reset, disable ------------------------------------------------------------------ */

TEST_F(Kr7300ChipReset, ChipResetResetsWakesThenProgramsThePllAndRfMode)
{
    chip_of(0x280, 3);
    // The chip is marked asleep beforehand, so the zero expected at the end shows that the reset
    // cleared the mark.
    kr_->kh_chip_full_sleep = 1;
    kel_channel c = chan(2412, CHANNEL_G);
    log_registers();
    ASSERT_TRUE(kr7300_chip_reset(kh(), &c));
    const long rc = first_write(kRc), wake = first_write(0x704C), pll = first_write(kPll), rf = first_write(0xA208);
    // A missing write gives -1, so checking the first position and then a rising chain proves that
    // the reset control, PLL and RF mode were all written, in that order. The wake register must
    // be written too, but its place is left open.
    EXPECT_GE(rc, 0);
    EXPECT_LT(rc, pll);
    EXPECT_LT(pll, rf);
    EXPECT_GE(wake, 0);
    EXPECT_EQ(kr_->kh_chip_full_sleep, 0u);
    EXPECT_EQ(chip().bus().peek(0xA208), 0x4u) << "2 GHz RF mode";
}

// A failed reset must end the sequence: no PLL word, no RF mode, and the sleep mark stays set,
// because the chip has not been brought up.
TEST_F(Kr7300ChipReset, ChipResetStopsAtAFailedReset)
{
    chip_of(0x280, 3);
    kr_->kh_chip_full_sleep = 1;
    chip().rtc().set_reset_clear_us(-1);
    kel_channel c = chan(2412, CHANNEL_G);
    log_registers();
    EXPECT_FALSE(kr7300_chip_reset(kh(), &c));
    EXPECT_EQ(first_write(kPll), -1);
    EXPECT_EQ(first_write(0xA208), -1);
    EXPECT_EQ(kr_->kh_chip_full_sleep, 1u);
}

TEST_F(Kr7300ChipReset, DisableWakesThenColdResetsAndProgramsThePllWithoutAChannel)
{
    chip_of(0x280, 3);
    chip().rtc().set_state(sim::Kr7300Rtc::kSleep);
    log_registers();
    ASSERT_TRUE(kh()->kh_disable(kh()));
    EXPECT_EQ(chip().rtc().state(), 2u);
    EXPECT_EQ(chip().rtc().cold_resets(), 1u);
    // Exactly one PLL write is expected, holding the word for a null channel.
    EXPECT_EQ(chip().bus().writes_to(kPll), std::vector<uint32_t>{0x142C});
}

TEST_F(Kr7300ChipReset, DisableOfAChipThatNeverWakesNeitherResetsNorProgramsThePll)
{
    chip_of(0x280, 3);
    chip().rtc().set_state(sim::Kr7300Rtc::kSleep);
    // Both the wake and the power-on polls are made endless, so the RTC comes on by neither way. A
    // cold reset or PLL write after that would go to a sleeping chip.
    chip().rtc().set_wake_polls(-1);
    chip().rtc().set_power_on_polls(-1);
    log_registers();
    EXPECT_FALSE(kh()->kh_disable(kh()));
    EXPECT_EQ(chip().rtc().cold_resets(), 0u);
    EXPECT_TRUE(chip().bus().writes_to(kPll).empty());
}

/* ---- baseband and radio bus ------------------------------------------------------------- */

struct SettleCase {
    uint32_t flags;
    int64_t wait_us;
};

class Kr7300InitBb : public Kr7300ChipReset, public ::testing::WithParamInterface<SettleCase> {};

// The low 14 bits of 0xA254 hold 400. That gives 140 us on CHANNEL_G and 172 us on CHANNEL_B, so
// the wait depends on the channel mode as well as on the register. The two bits poked above the
// field must be masked off, or the wait would be far longer.
TEST_P(Kr7300InitBb, ActivatesTheBasebandThenWaitsTheSettleTime)
{
    chip_of(0x280, 3);
    chip().bus().poke(0xA254, 0xC000 | 400);  // bits above 13 are not the time
    kel_channel c = chan(2412, GetParam().flags);
    log_registers();
    const int64_t start = plat::now_us();
    kr7300_init_bb(kh(), &c);
    EXPECT_EQ(plat::now_us() - start, GetParam().wait_us);
    // This must stop the test on failure, because the next line takes the last log entry and needs
    // one to exist. The log counts in 100 ns units, hence the factor of 10 on the microsecond
    // start time.
    ASSERT_EQ(writes(), (Writes{{0xA20C, 1}}));
    EXPECT_EQ(chip().bus().log().back().time_100ns, start * 10) << "activated before the wait";
}

const SettleCase kSettleCases[] = {{CHANNEL_G, 140}, {CHANNEL_B, 172}};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300InitBb, ::testing::ValuesIn(kSettleCases));

TEST_F(Kr7300ChipReset, RadioBusIsTakenWhenGrantedAndGivenBack)
{
    chip_of(0x280, 3);
    EXPECT_TRUE(kr7300_rfbus_request(kh()));
    EXPECT_EQ(chip().bus().peek(0xA23C), 1u);
    kr7300_rfbus_release(kh());
    EXPECT_EQ(chip().bus().peek(0xA23C), 0u);
}

TEST_F(Kr7300ChipReset, RadioBusRequestFailsWithoutAGrant)
{
    chip_of(0x280, 3);
    capture_prints();
    // Without a grant the request polls for at least 100 ms of simulated time, prints its message
    // and returns false, so a caller must check the result before it touches the radio.
    chip().analog().set_rfbus_grant(false);
    const int64_t start = plat::now_us();
    EXPECT_FALSE(kr7300_rfbus_request(kh()));
    EXPECT_GE(plat::now_us() - start, 100000);
    EXPECT_TRUE(printed("kr7300_rfbus_request: Could not kill baseband RX"));
}

TEST_F(Kr7300ChipReset, PhyRestartBitFollowsTheDisableArgument)
{
    chip_of(0x280, 3);
    chip().bus().poke(0x9E24, 0x100);
    // The argument disables, so false sets bit 0 and true clears it. The call returns the
    // resulting word, and bit 8, poked above, must survive both calls.
    EXPECT_EQ(kh()->kh_disable_phy_restart(kh(), false), 0x101u);
    EXPECT_EQ(kh()->kh_disable_phy_restart(kh(), true), 0x100u);
}

/* ---- PHY disable on the combo chips -------------------------------------------------------- */

class Kr7300PhyDisable : public Kr7300MciTest {};

TEST_F(Kr7300PhyDisable, HandsTheSharedLnaToBluetoothBeforeTheWarmReset)
{
    combo(0x2C0, 2, 1u << 24);  // antenna arrangement 1: the LNA is shared
    setup_ring();
    enable_interface();
    // Messages sent while the interface came up are dropped here, so the first header left is the
    // first one the PHY disable itself sends.
    model().clear_sent();
    ASSERT_TRUE(kh()->kh_phy_disable(kh()));
    const std::vector<uint8_t> h = headers();
    // An empty list has to end the test here, since front() on it would be undefined.
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.front(), KR7300_MCI_LNA_TAKE);
    EXPECT_TRUE(printed("(MCI) kr7300_phy_disable: Give LNA and SPDT control to BT."));
    EXPECT_TRUE(chip().bus().peek(KR_GLB_SWREG_DISCONT) & 2);
    // After the hand-over the driver no longer counts itself as on 2 GHz, and the band message is
    // still marked as owed.
    EXPECT_FALSE(mci()->flags & KR7300_MCI_FLAG_IS_2G);
    EXPECT_TRUE(mci()->flags & KR7300_MCI_FLAG_BAND_PENDING);
    EXPECT_EQ(chip().rtc().warm_resets(), 1u);
}

// MAC 0x300 skips the hand-over completely: the switch register gets no write at all, and the warm
// reset alone is done.
TEST_F(Kr7300PhyDisable, OtherChipsOnlyReset)
{
    make_mac(0x300);
    log_registers();
    ASSERT_TRUE(kh()->kh_phy_disable(kh()));
    EXPECT_EQ(chip().bus().writes_to(KR_GLB_SWREG_DISCONT), std::vector<uint32_t>{});
    EXPECT_EQ(chip().rtc().warm_resets(), 1u);
}

}  // namespace
