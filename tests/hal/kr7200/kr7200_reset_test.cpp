// Reset and channel change of the kr7200 family against the simulated chip:
// the full reset's registers, the fast channel change and its guards, the
// reset word shared by every adapter, the reset primitives, and a bring-up
// from attach to detach.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_channels.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_power.h"
#include "hal/kr7200/kr7200_reset.h"
#include "kdl/os/win_nwf/kdl.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using I = sim::Kr7200DefaultImage;
using kr7200_test::Kr7200Test;

constexpr uint32_t HT20_2G = CHANNEL_2GHZ | CHANNEL_HT20;
constexpr uint32_t HT20_5G = CHANNEL_5GHZ | CHANNEL_HT20;
// The full reset writes the modes table and the fast channel change writes none, so a write to
// this register tells the two apart.
constexpr uint32_t PROBE_REG = 0x9B00;  // a modes row of the test's own table
// Put into the status before each reset, so a reset that leaves the status alone can be told from
// one that reports a code.
constexpr uint32_t NO_STATUS = 99;

/* A modes table of one row whose columns tell which one was written. */
const uint32_t kProbeModes[6] = {PROBE_REG, 0x11, 0x22, 0x33, 0x44, 0x55};

// Gives the tests an attached handle with a known channel list and the probe table, and one call
// that resets it. The accessors are made public because the cases' lambdas reach them through a
// Kr7200ResetTest reference, and C++ does not let a derived test class use protected members that
// way.
class Kr7200ResetTest : public Kr7200Test {
public:
    /* For the cases' arrangements. */
    using Kr7200Test::chip;
    using Kr7200Test::kh;
    using Kr7200Test::kr;

protected:
    kel_hal* attach_chip(uint32_t mac, uint32_t rev, const I& im = sim::kr7200_default_image())
    {
        kel_hal* h = attach_of(mac, rev, im);
        if (!h)
            return nullptr;
        // The reset works on the handle's own channel entries, so each channel a test asks for
        // must be listed here. 2412 is there twice, as HT20 and as CHANNEL_B, for the change of
        // mode at one frequency.
        set_channels({entry(2412, HT20_2G), entry(2437, HT20_2G), entry(2462, HT20_2G), entry(2412, CHANNEL_B),
                      entry(5180, HT20_5G), entry(5200, HT20_5G)});
        // Replaces the table after the attach and before the first reset, so that each full reset
        // from then on writes the probe.
        kr()->kh_ini.modes = kr7200IniArray{kProbeModes, 1, 6};
        return h;
    }
    /* Slot 2 as the device layer calls it. */
    bool reset(uint16_t mhz, uint32_t flags, bool allow = true, uint8_t tx = 3, uint8_t rx = 3,
               uint32_t opmode = HAL_M_STA)
    {
        // Kept in the fixture, not on the stack, because the bring-up test hands the same channel
        // on to the calibration.
        chan_ = chan(mhz, flags);
        status_ = NO_STATUS;
        return kh()->kh_reset(kh(), opmode, &chan_, 0, tx, rx, 0, allow, &status_, false);
    }
    // Looks at the writes since the last log_registers(), so call that right before the reset in
    // question.
    bool was_full() { return wrote(PROBE_REG); }
    kel_channel chan_{};
};

// The register values a full reset must leave behind, on one chip of each generation and in both
// bands. Each row attaches a new chip, so nothing carries over from the row before.
TEST_F(Kr7200ResetTest, FullResetProgramsTheChipForTheChannel)
{
    struct Case {
        uint32_t mac, rev;
        uint16_t mhz;
        uint32_t flags;
        uint32_t column_value;  // the modes column the channel selects
        uint32_t pll;
    } cases[] = {
        {0x0C, 1, 2412, HT20_2G, 0x44, 0xEB},
        {0x0C, 1, 5180, HT20_5G, 0x11, 0xEA},
        {0x80, 1, 2437, HT20_2G, 0x44, 0x142C},
        {0x80, 1, 5180, HT20_5G, 0x11, 0x2850},
    };
    for (const Case& c : cases) {
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr);
        // The id shares 0x800C with the last two BSSID bytes, and its 0x4000 must not get through:
        // 0x4005 becomes 5 in the upper half, above 0x5544.
        kr()->kh_assoc_id = 0x4005;
        const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::copy(bssid, bssid + 6, kr()->kh_bssid);
        // Starts with more bits set than the expected 0xFFB, so the reset has to have written it.
        chip().bus().poke(0x1F04, 0xFFFF);
        chip().bus().poke(0x9914, 1000);
        log_registers();
        ASSERT_TRUE(reset(c.mhz, c.flags)) << std::hex << c.mac << " " << std::dec << c.mhz;
        const std::string at = std::to_string(c.mhz);
        // A full reset that succeeds reports 16, not 0. The return value is what tells success.
        EXPECT_EQ(status_, 16u) << at;
        ASSERT_TRUE(wrote(PROBE_REG)) << at;
        EXPECT_EQ(writes_to(PROBE_REG).front(), c.column_value) << at;
        // Each of the ten queues gets a bit of its own: queue 3, at 0x100C, holds 8.
        for (uint32_t i = 0; i < 10; i++)
            EXPECT_EQ(chip().bus().peek(0x1000 + 4 * i), 1u << i) << at << " queue " << i;
        EXPECT_EQ(chip().bus().peek(0xA0), 0x800965u) << at;
        EXPECT_EQ(chip().bus().peek(0x8018), 0x700u) << at;
        EXPECT_EQ(chip().bus().peek(0x1F04), 0xFFBu) << at;
        EXPECT_EQ(chip().bus().peek(0x8000), 0x117F0300u) << at << ": the station address";
        // Only the low half is address; the upper half holds the identity bits that
        // StationIdBit24FollowsConfigurationValue3 looks at.
        EXPECT_EQ(chip().bus().peek(0x8004) & 0xFFFF, 0x3322u) << at;
        EXPECT_EQ(chip().bus().peek(0x8008), 0x33221102u) << at;
        EXPECT_EQ(chip().bus().peek(0x800C), 0x00055544u) << at << ": BSSID and association id";
        EXPECT_EQ(chip().bus().peek(0x7014), c.pll) << at;
        EXPECT_EQ(chip().tuned_mhz(), c.mhz) << at << ": the synthesiser";
        EXPECT_TRUE(wrote(0x9934) && wrote(0xA280)) << at << ": transmit power";
        EXPECT_EQ(chip().bus().peek(0x9860) & 2, 2u) << at << ": the noise-floor measurement started";
        // The current channel is the handle's own entry, not the copy passed in, so data kept per
        // channel survives the caller's variable.
        EXPECT_EQ(kh()->kh_curchan, find(c.mhz, c.flags)) << at;
        EXPECT_NE(kh()->kh_curchan->tsf_at_entry, 0u) << at;
        if (c.mac >= 0x40) {
            EXPECT_EQ(chip().cal_measurements(), 1u) << at << ": the first calibration started";
        }
        /* Mode and rate of 0xA200: 2 GHz non-turbo, and on the two-chip
           members the 2 GHz bit. */
        EXPECT_EQ(chip().bus().peek(0xA200), c.mhz < 3000 ? (c.mac < 0x80 ? 6u : 4u) : 0u) << at;
    }
}

TEST_F(Kr7200ResetTest, Kr7220r1At5GHzUsesTheFastClockPllWhenTheImageAllowsIt)
{
    I im = sim::kr7200_default_image();
    // The image byte and the configuration switch are both set, and both before the attach that
    // receives them.
    im.set8(I::kFastClock5G, 1);
    config_.kc_common.kc_fast_clock = 1;
    ASSERT_NE(attach_chip(0x80, 1, im), nullptr);
    ASSERT_TRUE(reset(5180, HT20_5G));
    // Without the fast clock the same chip and channel give 0x2850 and 0 in 0xA200, as in the full
    // reset test.
    EXPECT_EQ(chip().bus().peek(0x7014), 0x142Cu);
    EXPECT_EQ(chip().bus().peek(0xA200), 0x104u);
}

// The request is and-ed with the chip's own chains: 7 becomes 3 on a chip with two, 3 becomes 1 on
// a chip with one, and 0x0C keeps all three.
TEST_F(Kr7200ResetTest, ChainMasksAreCutToWhatTheChipHas)
{
    struct Case {
        uint32_t mac;
        uint8_t rx_in, rx_out;
    } cases[] = {{0x80, 7, 3}, {0x180, 7, 3}, {0xC0, 3, 1}, {0x140, 3, 1}, {0x0C, 7, 7}};
    for (const Case& c : cases) {
        ASSERT_NE(attach_chip(c.mac, 1), nullptr) << std::hex << c.mac;
        // Only the masks matter here; the result of the reset is not checked.
        reset(2412, HT20_2G, true, c.rx_in, c.rx_in);
        EXPECT_EQ(kr()->kh_rx_chainmask, c.rx_out) << std::hex << c.mac;
        EXPECT_EQ(kr()->kh_tx_chainmask, c.rx_out) << std::hex << c.mac;
    }
}

// Checks words the reset writes near its end, and the immunity defaults it saves from the
// registers.
TEST_F(Kr7200ResetTest, LateWordsFollowMitigationTheSingleChainAndTheImmunityDefaults)
{
    struct Case {
        const char* what;
        uint32_t rx_mitigation, tx_mitigation, single_chain;
        uint8_t rx;
        // The mitigation words hold two numbers each, such as 700 in the upper half and 250 in the
        // lower; without mitigation they stay 0. The value for 0x99A4 is the receive mask, or 1
        // when a single chain is asked for, even out of chains 0 and 2.
        uint32_t r2c, r28, r99a4;
    } cases[] = {
        {"no mitigation, two chains", 0, 0, 0, 3, 0, 0, 3},
        {"both mitigations, one chain of two", 1, 1, 1, 3, 700u << 16 | 250, 750u << 16 | 300, 1},
        {"one chain of chains 0 and 2", 0, 0, 1, 5, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(attach_chip(0x0C, 1), nullptr);
        // Set on the handle between attach and reset, since the reset reads them.
        kr()->kh_rx_mitigation = c.rx_mitigation;
        kr()->kh_tx_mitigation = c.tx_mitigation;
        kr()->kh_11n.kh_single_rx_chain = c.single_chain;
        chip().bus().poke(0x986C, 0x55u << 14 | 0x33u << 21 | 0x2Au << 8 | 0x80000000);
        // Six different values in the fields of the two registers. Bit 31 lies outside all of
        // them: a mask one bit too wide would read 0x71 as 0xF1.
        chip().bus().poke(0x9868, 0x4Cu << 17 | 0x71u << 24 | 0x15 | 0x80000000);
        log_registers();
        ASSERT_TRUE(reset(2412, HT20_2G, true, c.rx, c.rx));
        const auto w = writes();
        // The search for the clearing of 0x20 begins at this write, so an earlier write of 0 to
        // 0x20 does not count.
        const auto dma = std::find(w.begin(), w.end(), std::pair<uint32_t, uint32_t>{0x4080, 8});
        ASSERT_NE(dma, w.end());
        EXPECT_NE(std::find(dma, w.end(), std::pair<uint32_t, uint32_t>{0x20, 0}), w.end()) << "0x20 cleared after 0x4080";
        EXPECT_EQ(chip().bus().peek(0x2C), c.r2c);
        EXPECT_EQ(chip().bus().peek(0x28), c.r28);
        EXPECT_EQ(chip().bus().peek(0x99A4), c.r99a4);
        // Listening on a single chain does not narrow this mask; it keeps the full receive mask.
        EXPECT_EQ(chip().bus().peek(0xA39C), c.rx) << "the calibrations' mask";
        const uint32_t want[6] = {0x55, 0x33, 0x4C, 0x71, 0x15, 0x2A};
        for (uint32_t i = 0; i < 6; i++)
            EXPECT_EQ(kr()->kh_immunity_saved[i], want[i]) << "immunity default " << i;
    }
}

// The fast change in order: stop the receiver through 0x997C, tune, wait for the synthesiser, let
// the receiver go, then load the noise floor and measure it anew.
TEST_F(Kr7200ResetTest, FastChannelChangeKeepsTheTablesAndWaitsForTheSynthesiser)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    ASSERT_TRUE(reset(2437, HT20_2G));
    chip().bus().poke(0x9914, 1000);  // settling 1000 / 10 us
    // The chip confirms the stop only at a later read, so the change has to poll for it.
    chip().set_rx_stop_ack_reads(2);
    log_registers();
    ASSERT_TRUE(reset(2462, HT20_2G));
    EXPECT_EQ(status_, NO_STATUS) << "a fast change leaves the status alone";
    EXPECT_FALSE(was_full());
    EXPECT_FALSE(wrote(0x9800)) << "no table write";
    EXPECT_EQ(writes_to(0x997C), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(chip().tuned_mhz(), 2462u);
    EXPECT_EQ(find(2462, HT20_2G)->fast_change_marker, 1u);
    EXPECT_EQ(kh()->kh_curchan, find(2462, HT20_2G));
    EXPECT_TRUE(wrote(0x9864)) << "the noise floor loaded";
    EXPECT_EQ(chip().bus().peek(0x9860) & 2, 2u) << "and measured again";
    // Exactly one write of 1 and one of 0 were checked above, so each time is set once. -1 stands
    // for not seen.
    int64_t stop = -1, release = -1;
    for (const auto& a : chip().bus().log())
        if (a.write && a.offset == 0x997C)
            (a.value ? stop : release) = a.time_100ns;
    // Log times count 100 ns: 1000 / 10 = 100 us of settling plus 100 us make 200 us, or 2000
    // units.
    EXPECT_GE(release - stop, (100 + 100) * 10) << "the settling time plus 100 us";
    // The upper limit leaves 50 us for the register accesses in between, and shows that the wait
    // is not longer than needed.
    EXPECT_LT(release - stop, (100 + 100 + 50) * 10);
}

// The first row is the fast case on a kr7220, and the later kr7220 rows change one condition of
// it. A change that cannot be fast still succeeds: the same call goes on to the full reset, so the
// caller does not have to try again.
TEST_F(Kr7200ResetTest, WhatTurnsAChannelChangeIntoAFullReset)
{
    struct Case {
        const char* desc;
        uint32_t mac;
        uint16_t from, to;
        uint32_t from_flags, to_flags;
        bool allow;
        // Run between the two resets; null for none. A lambda without captures converts to this
        // pointer, so the fixture comes in as an argument.
        void (*arrange)(Kr7200ResetTest& t);
        bool full;
    } cases[] = {
        {"another frequency, same mode", 0x80, 2437, 2462, HT20_2G, HT20_2G, true, nullptr, false},
        {"the same frequency", 0x80, 2437, 2437, HT20_2G, HT20_2G, true, nullptr, true},
        {"not allowed", 0x80, 2437, 2462, HT20_2G, HT20_2G, false, nullptr, true},
        {"another mode", 0x80, 2412, 2412, HT20_2G, CHANNEL_B, true, nullptr, true},
        {"5 GHz on a kr7220", 0x80, 5180, 5200, HT20_5G, HT20_5G, true, nullptr, true},
        {"5 GHz on the kr7200", 0x0C, 5180, 5200, HT20_5G, HT20_5G, true, nullptr, false},
        {"the same frequency on a kr7250, same operating mode", 0x140, 2437, 2437, HT20_2G, HT20_2G, false,
         nullptr, false},
        {"a DMA stop that failed", 0x80, 2437, 2462, HT20_2G, HT20_2G, true,
         [](Kr7200ResetTest& t) { t.kr()->kh_dma_stuck = 1; }, true},
        {"full sleep in between", 0x80, 2437, 2462, HT20_2G, HT20_2G, true,
         [](Kr7200ResetTest& t) { t.kh()->kh_set_power_mode(t.kh(), KR7200_PM_FULL_SLEEP, true); }, true},
        {"the receiver never stops", 0x80, 2437, 2462, HT20_2G, HT20_2G, true,
         [](Kr7200ResetTest& t) { t.chip().set_rx_stop_ack_reads(-1); }, true},
        {"frames pending", 0x80, 2437, 2462, HT20_2G, HT20_2G, true,
         [](Kr7200ResetTest& t) { t.chip().dma().hold_queue(3, 1); }, true},
    };
    for (const Case& c : cases) {
        ASSERT_NE(attach_chip(c.mac, 1), nullptr) << c.desc;
        // The fast change needs a channel to come from, and this reset provides it.
        ASSERT_TRUE(reset(c.from, c.from_flags)) << c.desc;
        if (c.arrange)
            c.arrange(*this);
        // Restarts the log, so the table writes of the first reset are not taken for the second's.
        log_registers();
        ASSERT_TRUE(reset(c.to, c.to_flags, c.allow)) << c.desc;
        EXPECT_EQ(was_full(), c.full) << c.desc;
        EXPECT_EQ(status_, c.full ? 16u : NO_STATUS) << c.desc;
        // A full reset forced by a stuck DMA also clears the mark, so the next change can be fast
        // again.
        EXPECT_EQ(kr()->kh_dma_stuck, 0u) << c.desc;
        EXPECT_EQ(chip().tuned_mhz(), c.to) << c.desc;
    }
    /* The kr7250 with another operating mode takes a full reset. */
    ASSERT_NE(attach_chip(0x140, 1), nullptr);
    ASSERT_TRUE(reset(2437, HT20_2G));
    log_registers();
    // Same frequency as in the kr7250 row above, where a change that was not allowed still skipped
    // the full reset. The operating mode is the only condition that differs in kind.
    ASSERT_TRUE(reset(2437, HT20_2G, false, 1, 1, HAL_M_HOSTAP));
    EXPECT_TRUE(was_full());
}

/* The configuration's kr7220 switch turns every channel change of a kr7220
   into a full reset, and no other chip's. */
TEST_F(Kr7200ResetTest, TheKr7220FastChangeSwitchFromTheConfiguration)
{
    // The last two rows have the switch on with other chips and must still change channel the fast
    // way.
    struct Case {
        uint32_t mac, rev;
        uint32_t no_fast_change;
        bool full;
    } cases[] = {{0x80, 1, 0, false}, {0x80, 1, 1, true}, {0x0C, 1, 1, false}, {0x140, 1, 1, false}};
    for (const Case& c : cases) {
        // Set before the attach, which is given the configuration.
        config_.kc_common.kc_kr7220_no_fast_change = c.no_fast_change;
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr);
        ASSERT_TRUE(reset(2437, HT20_2G));
        log_registers();
        ASSERT_TRUE(reset(2462, HT20_2G));
        EXPECT_EQ(was_full(), c.full) << std::hex << c.mac << " switch " << c.no_fast_change;
        EXPECT_EQ(status_, c.full ? 16u : NO_STATUS) << std::hex << c.mac;
        EXPECT_EQ(chip().tuned_mhz(), 2462u);
    }
}

/* Configuration value 3 adds bit 24 to the station identity a full reset
   restores; the address and the defaults stay as they were. */
TEST_F(Kr7200ResetTest, StationIdBit24FollowsConfigurationValue3)
{
    // Every value but zero counts as on. 0x100 has a zero low byte, so it would be lost if the
    // value were cut to eight bits.
    for (uint32_t value : {0u, 1u, 0x100u}) {
        ASSERT_NE(attach_chip(0x80, 1), nullptr);
        // Needs the handle, so it comes after the attach, and before the reset that writes the
        // identity.
        ASSERT_EQ(kel_hal_set_config_param(kh(), 3, &value), 0);
        ASSERT_TRUE(reset(2437, HT20_2G));
        const uint32_t id1 = chip().bus().peek(0x8004);
        EXPECT_EQ(id1 & (1u << 24), value ? 1u << 24 : 0u) << value;
        EXPECT_EQ(id1 & 0xFFFF, 0x3322u) << value;
        // Bits 27 and 23 must be there with either setting.
        EXPECT_EQ(id1 & 0x08800000u, 0x08800000u) << value << ": the fixed bits and the defaults";
    }
}

// Channel flags that make no sense are refused with 12 before the chip is touched. Failures
// further in leave some writes behind and report 3 or 14, except a chip that does not wake, where
// the status keeps the value it had.
TEST_F(Kr7200ResetTest, RefusalsAndFailures)
{
    struct Case {
        const char* desc;
        uint32_t flags;
        void (*arrange)(Kr7200ResetTest& t);
        uint32_t status;
        // Compared in both directions: the later failures must have written something, which shows
        // that they got as far as the chip.
        bool nothing_written;
    } cases[] = {
        {"both bands", HT20_2G | CHANNEL_5GHZ, nullptr, 12, true},
        {"no band", CHANNEL_HT20, nullptr, 12, true},
        {"an even number of mode bits", CHANNEL_2GHZ, nullptr, 12, true},
        {"OFDM and CCK both", CHANNEL_G | CHANNEL_CCK, nullptr, 12, true},
        {"the chip does not wake", HT20_2G,
         [](Kr7200ResetTest& t) {
             t.chip().set_rtc_status(0);
             t.chip().set_rtc_wake_polls(-1);
             t.chip().bus().poke(0x704C, 0);
         },
         NO_STATUS, false},
        {"the RTC stays in MAC reset", HT20_2G, [](Kr7200ResetTest& t) { t.chip().set_rtc_reset_clear_us(-1); }, 3,
         false},
        {"the offset calibration never ends", HT20_2G,
         [](Kr7200ResetTest& t) { t.chip().set_offset_cal_reads(-1); }, 14, false},
    };
    for (const Case& c : cases) {
        ASSERT_NE(attach_chip(0x80, 1), nullptr) << c.desc;
        if (c.arrange)
            c.arrange(*this);
        log_registers();
        EXPECT_FALSE(reset(2412, c.flags)) << c.desc;
        EXPECT_EQ(status_, c.status) << c.desc;
        EXPECT_EQ(writes().empty(), c.nothing_written) << c.desc;
        /* The reset word is free again. */
        chip().set_rtc_reset_clear_us(0);
        // The simulated faults are taken out, so the reset below can fail only if the failed one
        // left something held. A reset word still taken would give 18, as in
        // AnOverlappingResetIsRefusedWith18.
        chip().set_offset_cal_reads(0);
        chip().bus().poke(0x9860, 0);
        chip().set_rtc_wake_polls(0);
        chip().bus().poke(0x704C, 0);
        EXPECT_TRUE(reset(2412, HT20_2G)) << c.desc;
        EXPECT_EQ(status_, 16u) << c.desc;
    }
}

/* The reset word belongs to the family, not to a handle: a reset that
   starts while another runs, on the same adapter or another, is refused at
   once and the first goes on undisturbed. */
TEST_F(Kr7200ResetTest, AnOverlappingResetIsRefusedWith18)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    /* A second adapter of the family. */
    sim::Kr7200Chip other(chip_of(0x80, 1));
    other.eeprom() = sim::kr7200_eeprom_words(sim::kr7200_default_image());
    uint32_t st = 99;
    kel_hal* second = kr7200Attach(0x23, nullptr, nullptr, nullptr, other.base(), 0, mem(), &config_, &st);
    ASSERT_NE(second, nullptr);
    // This handle does not come from attach_chip, so it gets its channel by hand, or its later
    // reset would have no entry to find.
    second->kh_nchan = 1;
    second->kh_channels[0] = entry(2412, HT20_2G);

    std::vector<uint32_t> inner;
    bool inner_ok = true;
    bool fired = false;
    // Runs inside the first reset, at its write of the probe row, which is how one thread gets two
    // resets to overlap.
    chip().bus().after_write(PROBE_REG, this, [&](uint32_t, uint32_t) {
        // The probe may be written more than once; the guard keeps the attempts at one for each
        // handle.
        if (fired)
            return;
        fired = true;
        for (kel_hal* h : {kh(), second}) {
            kel_channel c = chan(2412, HT20_2G);
            uint32_t s = 0;
            inner_ok = inner_ok && !h->kh_reset(h, HAL_M_STA, &c, 0, 3, 3, 0, true, &s, false);
            inner.push_back(s);
        }
    });
    log_registers();
    ASSERT_TRUE(reset(2437, HT20_2G));
    // The callback holds references to locals of this test, so it goes before they do, and before
    // the next reset.
    chip().bus().drop_observers(this);
    EXPECT_TRUE(inner_ok);
    // One refusal for the busy adapter itself and one for the other.
    EXPECT_EQ(inner, (std::vector<uint32_t>{18, 18}));
    EXPECT_EQ(status_, 16u) << "the first reset went on";
    EXPECT_EQ(chip().tuned_mhz(), 2437u);
    EXPECT_EQ(other.tuned_mhz(), 0u) << "the second adapter was not touched";

    /* Afterwards the second adapter resets normally. */
    kel_channel c = chan(2412, HT20_2G);
    uint32_t s = 0;
    EXPECT_TRUE(second->kh_reset(second, HAL_M_STA, &c, 0, 3, 3, 0, true, &s, false));
    EXPECT_EQ(s, 16u);
    // The fixture knows only its own handle, so the second is detached here, while its chip still
    // exists.
    second->kh_detach(second);
}

TEST_F(Kr7200ResetTest, DisableSlotsResetTheChipAndThePll)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    ASSERT_TRUE(reset(5180, HT20_5G));
    // Attach and reset have used the RTC already, so the counts below are relative to these.
    const uint32_t warm = chip().rtc_resets(1), cold = chip().rtc_resets(3);
    log_registers();
    EXPECT_TRUE(kh()->kh_phy_disable(kh()));
    EXPECT_EQ(chip().rtc_resets(1), warm + 1);
    EXPECT_EQ(writes_to(0x7000), (std::vector<uint32_t>{1, 0})) << "warm";
    // The channel before was 5 GHz, with 0x2850; the disable does not keep that value.
    EXPECT_EQ(chip().bus().peek(0x7014), 0x142Cu) << "no channel: 2 GHz, full rate";
    log_registers();
    EXPECT_TRUE(kh()->kh_disable(kh()));
    EXPECT_EQ(chip().rtc_resets(3), cold + 1);
    EXPECT_EQ(writes_to(0x7000), (std::vector<uint32_t>{3, 0})) << "cold";
    // With an RTC that stays in reset both slots must report the failure.
    chip().set_rtc_reset_clear_us(-1);
    EXPECT_FALSE(kh()->kh_disable(kh()));
    EXPECT_FALSE(kh()->kh_phy_disable(kh()));
}

// Calls kr7200InitPLL directly on a new state, with no attach. Half and quarter rate add a bit to
// the band's value: 0x100 and 0x200 on 0x0C, 0x4000 and 0x8000 on the later chips, so 0x1450
// becomes 0x5450. The last row is the exception: quarter rate at 5 GHz on 0x80 revision 1 has the
// same 0x2850 as full rate.
TEST_F(Kr7200ResetTest, PllByChipRateAndBand)
{
    struct Case {
        uint32_t mac, rev;
        uint32_t flags;  // 0: no channel
        uint32_t pll;
    } cases[] = {
        {0x0C, 1, 0, 0xEB},
        {0x0C, 1, CHANNEL_G | CHANNEL_HALF, 0x1EB},
        {0x0C, 1, CHANNEL_A | CHANNEL_QUARTER, 0x2EA},
        {0x40, 1, CHANNEL_G, 0x1458},
        {0x40, 1, CHANNEL_A | CHANNEL_HALF, 0x5450},
        {0x80, 0, CHANNEL_A, 0x1428},
        {0x80, 0, CHANNEL_G | CHANNEL_QUARTER, 0x942C},
        {0x80, 1, CHANNEL_A | CHANNEL_QUARTER, 0x2850},
    };
    for (const Case& c : cases) {
        make_chip(chip_of(c.mac, c.rev));
        new_state();
        // The frequency is 5180 even for the CHANNEL_G rows, so the band must come from the flags.
        const kel_channel ch = chan(5180, c.flags);
        kr7200InitPLL(kh(), c.flags ? &ch : nullptr);
        EXPECT_EQ(chip().bus().peek(0x7014), c.pll) << std::hex << c.mac << " " << c.flags;
        EXPECT_EQ(chip().bus().peek(0x7048), 2u);
    }
}

/* The whole road: attach, full reset, the calibration rounds, a fast
   change, detach, nothing left behind. */
TEST_F(Kr7200ResetTest, BringUpFromAttachToDetach)
{
    // Called before the count, so that whatever it allocates is part of the baseline and does not
    // look like a leak.
    mem();
    const size_t before = plat::outstanding_allocations();
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    ASSERT_TRUE(reset(2437, HT20_2G));
    EXPECT_EQ(status_, 16u);
    // Set before the calibration rounds, which read it into the channel's history, where it is
    // expected below.
    chip().set_noise_floor(0, -105);
    bool done = false;
    int rounds = 0;
    uint32_t sched = 1;
    // The calibration takes several calls; the limit of ten keeps a calibration that does not
    // finish from hanging the test.
    while (!done && rounds < 10) {
        EXPECT_TRUE(kh()->kh_calibration(kh(), &chan_, 3, true, &done, false, &sched));
        rounds++;
    }
    EXPECT_TRUE(done);
    // Started at 1, so the 0 was written by the calibration.
    EXPECT_EQ(sched, 0u);
    EXPECT_EQ(kh()->kh_curchan->cal_valid, KR7200_CAL_IQ);
    EXPECT_EQ(kh()->kh_curchan->nf_history.nf_cal_buffer[0][0], -105);
    ASSERT_TRUE(reset(2462, HT20_2G));
    EXPECT_EQ(status_, NO_STATUS);
    EXPECT_EQ(chip().tuned_mhz(), 2462u);
    detach();
    EXPECT_EQ(plat::outstanding_allocations(), before);
}

}  // namespace

namespace {

// Bit 1 of 0x9910 marks a running scan: 0x00120F03 is saved and restored, 0x00120F01, which lacks
// just that bit, is not.
TEST_F(Kr7200ResetTest, ActiveSpectralScanOutlivesTheReset)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    /* the full reset's tables clear the scan register */
    chip().bus().after_write(PROBE_REG, this, [this](uint32_t, uint32_t) { chip().bus().poke(0x9910, 0); });
    chip().bus().poke(0x9910, 0x00120F03);
    log_registers();
    ASSERT_TRUE(reset(2412, HT20_2G));
    ASSERT_TRUE(was_full());
    // The poke in the callback is not logged, so the one write seen is the restore. It adds bit 24
    // to the saved value: 0x00120F03 becomes 0x01120F03.
    EXPECT_EQ(writes_to(0x9910), std::vector<uint32_t>{0x01120F03});
    EXPECT_EQ(chip().bus().peek(0x9954) & 1, 0u) << "radar off";

    /* not active: nothing saved, nothing restored */
    chip().bus().poke(0x9910, 0x00120F01);
    log_registers();
    // The change to 2437 could be fast, so it is not allowed here and the tables are written
    // again.
    ASSERT_TRUE(reset(2437, HT20_2G, false));
    EXPECT_FALSE(wrote(0x9910));
    EXPECT_FALSE(wrote(0x9954));
    chip().bus().drop_observers(this);
}

// The kr7240 is MAC version 0x180; the kr7220, 0x80, must leave the second TSF alone. The check
// before the reset shows that the attach does not start it.
TEST_F(Kr7200ResetTest, TheKr7240StartsItsSecondTsfOnEveryFullReset)
{
    for (uint32_t mac : {0x80u, 0x180u}) {
        ASSERT_NE(attach_chip(mac, 1), nullptr);
        EXPECT_FALSE(chip().periph().tsf2_started());
        ASSERT_TRUE(reset(2412, HT20_2G));
        EXPECT_EQ(chip().periph().tsf2_started(), mac == 0x180) << std::hex << mac;
    }
}

}  // namespace
