// Transmit time, rate-table set-up, MAC clocks, mode indexes, noise floor and
// IEEE channel numbers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hal/kel_hal.h"
#include "hal/kel_hal_channels.h"
#include "hal/kel_hal_txtime.h"
#include "tests/fakes/hal_stub_family.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"

namespace {

// Attaches a handle on the stub chip family for each test, records what it prints, and on the way
// out checks that the family has no live object left. Tests choose a channel with current(), fill
// rt_ as needed and search the messages with printed().
class TxTime : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // Resetting the family first makes its live count start fresh, so the check in TearDown
        // concerns this test only.
        kel_fake::reset_stub_family();
        uint32_t status = 0;
        kh_ = kel_hal_attach(0x30, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &config_, &status);
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs, which is why it
        // tests kh_ for null.
        ASSERT_NE(kh_, nullptr);
        kel_test::capture_prints(&kh_->kh_print_module, &prints_);
        // The tests look for messages in these debug categories, so their mask bits are switched
        // on before any call that may print.
        for (uint32_t cat : {KH_DBG_PHY_IO, KH_DBG_NF_CAL})
            kdl_print_mask_set_bit(kh_->kh_print_module.mask, cat, true);
        // make_unique value-initialises the table, so a test sets only the fields it depends on.
        rt_ = std::make_unique<kel_hal_rate_table>();
    }
    void TearDown() override
    {
        if (kh_) {
            // kh_curchan may point to cur_, which belongs to this fixture and not to the handle,
            // so the pointer is cleared before the handle is torn down.
            kh_->kh_curchan = nullptr;
            kel_hal_detach(kh_);
        }
        // Checked after detach, since the attached chip counts as live until then.
        EXPECT_EQ(kel_fake::stub_family().live, 0u);
        PlatformTest::TearDown();
    }

    // Makes `flags` the current channel (an entry of the handle's array).
    void current(uint32_t flags, uint16_t mhz = 5180)
    {
        // The entry is cleared first so nothing from an earlier call in the same test remains; the
        // handle keeps pointing at the same object.
        cur_ = kel_hal_chan_entry{};
        cur_.channel = mhz;
        cur_.channel_flags = flags;
        kh_->kh_curchan = &cur_;
    }
    // Searches every message captured so far. A test that needs to know about a later call only
    // has to clear prints_ in between.
    bool printed(const std::string& fragment) const
    {
        for (const std::string& p : prints_)
            if (p.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    kel_hal_config_block config_{};
    kel_hal* kh_ = nullptr;
    kel_hal_chan_entry cur_{};
    std::unique_ptr<kel_hal_rate_table> rt_;
    std::vector<std::string> prints_;
};

// ---------------------------------------------------------------- air time

struct AirCase {
    const char* desc;
    uint8_t phy;
    uint32_t kbps;
    // 0 means the rate has no short preamble; asking for one then still gives the long-preamble
    // time.
    uint8_t short_bit;   // entry's short-preamble code
    uint32_t len;
    bool short_preamble;
    uint32_t chan_flags; // current channel, 0 for none
    // The result is 16 bits wide, so long frames wrap: 192 + 80000 + 10 = 80202 comes back as
    // 80202 - 65536 = 14666.
    uint16_t expect;
};

// Lets a failing case print its description instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const AirCase& c) { return os << c.desc; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one from TxTime.
class TxTimeAir : public TxTime, public ::testing::WithParamInterface<AirCase> {};

TEST_P(TxTimeAir, AirTimeOfOneFrame)
{
    const AirCase& c = GetParam();
    rt_->rate_count = 1;
    rt_->info[0].phy = c.phy;
    rt_->info[0].rate_kbps = c.kbps;
    rt_->info[0].short_preamble = c.short_bit;
    // With no flags, the handle keeps having no current channel, and OFDM is timed at full rate.
    if (c.chan_flags)
        current(c.chan_flags);
    EXPECT_EQ(kel_hal_computetxtime(kh_, rt_.get(), c.len, 0, c.short_preamble), c.expect);
}

// CCK adds 192 us (96 with short preamble) and 10 us to the bit time: 14 bytes at 1000 kbit/s take
// 192 + 112 + 10 = 314. OFDM sends 22 extra bits and rounds up to whole symbols: 134 bits at 24
// per symbol need 6, so 6 * 4 + 36 = 60. On a half-rate channel a symbol lasts 8 us and holds 48
// bits: 3 * 8 + 72 = 96. On a quarter-rate one it is 16 us and 96 bits: 2 * 16 + 144 = 176.
const AirCase kAirCases[] = {
    {"CckLongPreamble", KH_PHY_CCK, 1000, 0x4, 14, false, 0, 314},
    {"CckShortPreamble", KH_PHY_CCK, 1000, 0x4, 14, true, 0, 218},
    {"CckShortAskedButRateHasNone", KH_PHY_CCK, 1000, 0, 14, true, 0, 314},
    {"Cck11Mbps", KH_PHY_CCK, 11000, 0x4, 1500, false, CHANNEL_B, 192 + 1090 + 10},
    {"OfdmFullRate", KH_PHY_OFDM, 6000, 0, 14, false, 0, 60},
    {"OfdmFullRateChannel", KH_PHY_OFDM, 6000, 0, 14, false, CHANNEL_A, 60},
    {"OfdmHalfRate", KH_PHY_OFDM, 6000, 0, 14, false, CHANNEL_A | CHANNEL_HALF, 96},
    {"OfdmQuarterRate", KH_PHY_OFDM, 6000, 0, 14, false, CHANNEL_A | CHANNEL_QUARTER, 176},
    {"Ofdm54Mbps", KH_PHY_OFDM, 54000, 0, 1500, false, 0, 56 * 4 + 36},
    {"Turbo", KH_PHY_TURBO, 12000, 0, 14, false, 0, 2 * 4 + 22},
    {"HtMcs0", KH_PHY_HT, 6500, 0, 14, false, 0, 6 * 4 + 16 + 76},
    {"HtBelowOneMbps", KH_PHY_HT, 500, 0, 14, false, 0, 67 * 4 + 16 + 173},
    {"ZeroRate", KH_PHY_OFDM, 0, 0, 14, false, 0, 0},
    {"ResultTruncatedTo16Bits", KH_PHY_CCK, 1000, 0, 10000, false, 0, (uint16_t)(192 + 80000 + 10)},
};
// The descriptions become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, TxTimeAir, ::testing::ValuesIn(kAirCases),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(TxTime, UnknownPhyGivesZeroWithMessage)
{
    rt_->rate_count = 2;
    rt_->info[1].phy = 7;
    // The rate is non-zero so that the 0 below comes from the unknown phy and not from the
    // zero-rate case.
    rt_->info[1].rate_kbps = 6000;
    EXPECT_EQ(kel_hal_computetxtime(kh_, rt_.get(), 14, 1, false), 0);
    EXPECT_TRUE(printed("kel_hal_computetxtime: unknown phy 7 (rate ix 1)"));
}

// One rate just under the limit for its phy and channel width, in kbit/s; the test adds 1 to cross
// it.
struct SlowCase {
    uint8_t phy;
    uint32_t kbps;
    uint32_t chan_flags;
};

class TxTimeTooSlow : public TxTime, public ::testing::WithParamInterface<SlowCase> {};

// A rate with no whole bit per symbol would divide by zero: refused.
TEST_P(TxTimeTooSlow, RateBelowOneBitPerSymbolIsRefused)
{
    const SlowCase& c = GetParam();
    rt_->rate_count = 1;
    rt_->info[0].phy = c.phy;
    rt_->info[0].rate_kbps = c.kbps;
    if (c.chan_flags)
        current(c.chan_flags);
    EXPECT_EQ(kel_hal_computetxtime(kh_, rt_.get(), 14, 0, false), 0);
    EXPECT_TRUE(printed("too low for phy"));
    // One kbit/s faster is enough for a bit per symbol.
    prints_.clear();
    // With one bit per symbol the 14-byte frame takes 134 symbols. Even at 16 us each that stays
    // far below 65536, so the result cannot wrap to 0 by accident.
    rt_->info[0].rate_kbps = c.kbps + 1;
    EXPECT_GT(kel_hal_computetxtime(kh_, rt_.get(), 14, 0, false), 0);
    EXPECT_FALSE(printed("too low for phy"));
}

// Bits per symbol are the rate times the symbol factor over 1000, rounded down. At full rate, and
// for HT, 249 * 4 / 1000 gives 0 and 250 gives 1. Half rate and turbo use a factor of 8, so 125 is
// the first to pass; quarter rate uses 16, where 62 gives 992 / 1000 = 0 and 63 gives 1.
INSTANTIATE_TEST_SUITE_P(Table, TxTimeTooSlow,
                         ::testing::Values(SlowCase{KH_PHY_OFDM, 249, 0}, SlowCase{KH_PHY_OFDM, 249, CHANNEL_A},
                                           SlowCase{KH_PHY_OFDM, 124, CHANNEL_A | CHANNEL_HALF},
                                           SlowCase{KH_PHY_OFDM, 62, CHANNEL_A | CHANNEL_QUARTER},
                                           SlowCase{KH_PHY_TURBO, 124, 0}, SlowCase{KH_PHY_HT, 249, 0}));

TEST_F(TxTime, RateIndexOutsideTheTableGivesZero)
{
    // With two entries, index 2 is the first one refused.
    rt_->rate_count = 2;
    rt_->info[0].phy = KH_PHY_OFDM;
    rt_->info[0].rate_kbps = 6000;
    EXPECT_EQ(kel_hal_computetxtime(kh_, rt_.get(), 14, 2, false), 0);
    EXPECT_EQ(kel_hal_computetxtime(kh_, rt_.get(), 14, 0xFF, false), 0);
    EXPECT_TRUE(printed("rate ix 255 outside the table"));
    rt_->rate_count = 300;  // a count past the entries does not widen them
    // An index has to be below both rate_count and KH_MAX_RATES; trusting the count alone would
    // read past the info array.
    EXPECT_EQ(kel_hal_computetxtime(kh_, rt_.get(), 14, KH_MAX_RATES, false), 0);
}

// ---------------------------------------------------------------- rate table

TEST_F(TxTime, SetupFillsMapAndAckDurationsOnce)
{
    kel_hal_rate_table& rt = *rt_;
    rt.rate_count = 3;
    // The fourth value is the rate code, the fifth the short-preamble bits and the seventh the
    // index of the control rate that acks are timed at; here each row names itself. The last two
    // are the ack durations, left at 0 for the set-up to fill.
    rt.info[0] = {1, KH_PHY_CCK, 1000, 0x1B, 0x00, 0x82, 0, 0, 0};
    rt.info[1] = {1, KH_PHY_CCK, 2000, 0x1A, 0x04, 0x84, 1, 0, 0};
    rt.info[2] = {1, KH_PHY_OFDM, 6000, 0x0B, 0x00, 0x8C, 2, 0, 0};
    kel_hal_setup_rate_table(kh_, &rt);

    EXPECT_EQ(rt.rate_code_to_index[0x1B], 0);
    EXPECT_EQ(rt.rate_code_to_index[0x1A], 1);
    EXPECT_EQ(rt.rate_code_to_index[0x1E], 1);  // short-preamble variant
    EXPECT_EQ(rt.rate_code_to_index[0x0B], 2);
    // Unused codes need a marker of their own, because 0 is the valid index of the first rate.
    EXPECT_EQ(rt.rate_code_to_index[0x00], KH_RATE_INDEX_NONE);
    // 0x1F would be 0x1B with the short-preamble bit 0x04, but row 0 has no such bits, so the code
    // stays unmapped.
    EXPECT_EQ(rt.rate_code_to_index[0x1F], KH_RATE_INDEX_NONE);
    EXPECT_EQ(rt.info[0].lp_ack_duration, 314);
    EXPECT_EQ(rt.info[0].sp_ack_duration, 314);  // no short-preamble code
    // An ack is 14 bytes, 112 bits, which take 56 us at 2000 kbit/s. The short preamble saves 96
    // of the 192 us.
    EXPECT_EQ(rt.info[1].lp_ack_duration, 192 + 56 + 10);
    EXPECT_EQ(rt.info[1].sp_ack_duration, 96 + 56 + 10);
    EXPECT_EQ(rt.info[2].lp_ack_duration, 60);

    // A table already set up keeps its map even when entries changed.
    rt.info[2].rate_code = 0x0F;
    rt.info[2].rate_kbps = 12000;
    kel_hal_setup_rate_table(kh_, &rt);
    EXPECT_EQ(rt.rate_code_to_index[0x0F], KH_RATE_INDEX_NONE);
    EXPECT_EQ(rt.rate_code_to_index[0x0B], 2);
    // Timed afresh at 12000 kbit/s, the ack would need 3 symbols, 3 * 4 + 36 = 48, so 60 shows the
    // old value was kept.
    EXPECT_EQ(rt.info[2].lp_ack_duration, 60);
}

TEST_F(TxTime, UnsetControlRateGivesZeroAckDuration)
{
    kel_hal_rate_table& rt = *rt_;
    rt.rate_count = 1;
    // The marker in the control-rate column is not an index into the table. The code is still
    // mapped, but both ack durations stay 0.
    rt.info[0] = {1, KH_PHY_HT, 6500, 0x80, 0x00, 0x80, KH_RATE_INDEX_NONE, 0, 0};
    kel_hal_setup_rate_table(kh_, &rt);
    EXPECT_EQ(rt.rate_code_to_index[0x80], 0);
    EXPECT_EQ(rt.info[0].lp_ack_duration, 0);
    EXPECT_EQ(rt.info[0].sp_ack_duration, 0);
}

// ---------------------------------------------------------------- mode indexes

struct ModeCase {
    // Expected results for one set of channel flags: the mode index without regard to HT, the
    // index with HT counted, and the wireless mode.
    uint32_t flags;
    uint32_t base;
    uint32_t ht;
    uint32_t wmode;
};

class TxTimeMode : public TxTime, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TxTimeMode, ChannelFlagsGiveModeIndexesAndWirelessMode)
{
    const ModeCase& c = GetParam();
    // The conversions accept both channel types, and the same flags have to give the same answer
    // through either one.
    kel_channel ch{};
    ch.channel_flags = c.flags;
    kel_hal_chan_entry e{};
    e.channel_flags = c.flags;
    EXPECT_EQ(kel_hal_chan_to_mode_index(kh_, &ch), c.base);
    EXPECT_EQ(kel_hal_chan_to_mode_index(kh_, &e), c.base);
    EXPECT_EQ(kel_hal_chan_to_ht_mode_index(kh_, &ch), c.ht);
    EXPECT_EQ(kel_hal_chan_to_ht_mode_index(kh_, &e), c.ht);
    EXPECT_EQ(kel_hal_chan_to_wireless_mode(kh_, &ch), c.wmode);
    EXPECT_EQ(kel_hal_chan_to_wireless_mode(kh_, &e), c.wmode);
}

// HT moves only the second index: 2.4 GHz goes from 3 to 7 and 5 GHz from 0 to 6, while HT40 plus
// and minus differ only in wireless mode. CHANNEL_G with HT20 still reports 11G, so the legacy
// mode is chosen before HT. Flags of 0 give index 0 but the 2.4 GHz HT20 wireless mode.
INSTANTIATE_TEST_SUITE_P(
    Table, TxTimeMode,
    ::testing::Values(ModeCase{CHANNEL_A, 0, 0, KH_MODE_11A}, ModeCase{CHANNEL_A | CHANNEL_HALF, 0, 0, KH_MODE_11A},
                      ModeCase{CHANNEL_B, 2, 2, KH_MODE_11B}, ModeCase{CHANNEL_G, 3, 3, KH_MODE_11G},
                      ModeCase{CHANNEL_108G, 4, 4, KH_MODE_11NG_HT20},
                      ModeCase{CHANNEL_ST, 1, 1, KH_MODE_11A}, ModeCase{CHANNEL_108A, 1, 1, KH_MODE_11A},
                      ModeCase{CHANNEL_XMODE, 5, 5, KH_MODE_11NG_HT20},
                      ModeCase{CHANNEL_2GHZ | CHANNEL_HT20, 3, 7, KH_MODE_11NG_HT20},
                      ModeCase{CHANNEL_2GHZ | CHANNEL_HT40PLUS, 3, 7, KH_MODE_11NG_HT40PLUS},
                      ModeCase{CHANNEL_2GHZ | CHANNEL_HT40MINUS, 3, 7, KH_MODE_11NG_HT40MINUS},
                      ModeCase{CHANNEL_G | CHANNEL_HT20, 3, 7, KH_MODE_11G},
                      ModeCase{CHANNEL_5GHZ | CHANNEL_HT20, 0, 6, KH_MODE_11NA_HT20},
                      ModeCase{CHANNEL_5GHZ | CHANNEL_HT40PLUS, 0, 6, KH_MODE_11NA_HT40PLUS},
                      ModeCase{CHANNEL_5GHZ | CHANNEL_HT40MINUS, 0, 6, KH_MODE_11NA_HT40MINUS},
                      ModeCase{0, 0, 0, KH_MODE_11NG_HT20}));

TEST_F(TxTime, NullChannelIsHt20On2GHz)
{
    // The casts pick the overload; a bare nullptr would be ambiguous between the two.
    EXPECT_EQ(kel_hal_chan_to_wireless_mode(kh_, (const kel_channel*)nullptr), KH_MODE_11NG_HT20);
    EXPECT_EQ(kel_hal_chan_to_wireless_mode(kh_, (const kel_hal_chan_entry*)nullptr), KH_MODE_11NG_HT20);
}

// ---------------------------------------------------------------- clocks

struct ClockCase {
    // One channel and clock setting with three expected values: the MAC clock in MHz, 10 us in
    // clocks, and 400 clocks in whole microseconds.
    const char* desc;
    uint32_t flags;     // 0: no current channel
    bool fast;
    uint32_t mac_clock;
    uint32_t clks_10us;
    uint32_t usec_of_400;
};

std::ostream& operator<<(std::ostream& os, const ClockCase& c) { return os << c.desc; }

class TxTimeClock : public TxTime, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(TxTimeClock, ClockOfTheCurrentChannel)
{
    const ClockCase& c = GetParam();
    // The fast clock is a property of the chip, not of the channel, so it is set on the stub
    // behind the handle.
    kel_fake::stub_chip(kh_).fast_clock = c.fast;
    if (c.flags)
        current(c.flags);
    EXPECT_EQ(kel_hal_get_mac_clock(kh_), c.mac_clock);
    EXPECT_EQ(kel_hal_usec_to_clks(kh_, 10), c.clks_10us);
    EXPECT_EQ(kel_hal_clks_to_usec(kh_, 400), c.usec_of_400);
}

// Clocks convert to microseconds rounded down: 400 / 44 gives 9 and 400 / 88 gives 4. The fast
// clock raises 5 GHz from 40 to 44 MHz but leaves 11g at 44. Half and quarter rates scale only the
// microsecond-to-clock direction, 200 and 100 clocks for 10 us, so the two conversions do not undo
// each other there.
const ClockCase kClockCases[] = {
    {"NoChannel", 0, false, 44, 440, 9},
    {"Eleven_a", CHANNEL_A, false, 40, 400, 10},
    {"Eleven_aFast", CHANNEL_A, true, 44, 440, 9},
    {"Eleven_aHalf", CHANNEL_A | CHANNEL_HALF, false, 40, 200, 10},
    {"Eleven_aQuarter", CHANNEL_A | CHANNEL_QUARTER, false, 40, 100, 10},
    {"Eleven_b", CHANNEL_B, false, 44, 440, 9},
    {"Eleven_g", CHANNEL_G, true, 44, 440, 9},
    {"Turbo", CHANNEL_ST, false, 80, 800, 5},
    {"108g", CHANNEL_108G, false, 88, 880, 4},
    // HT rows: 40 MHz doubles the MAC clock, not the microsecond conversion.
    {"Ht20On5GHz", CHANNEL_5GHZ | CHANNEL_HT20, false, 40, 400, 10},
    {"Ht20On5GHzFast", CHANNEL_5GHZ | CHANNEL_HT20, true, 44, 440, 9},
    {"Ht40On5GHz", CHANNEL_5GHZ | CHANNEL_HT40PLUS, false, 80, 400, 10},
    {"Ht40On5GHzFast", CHANNEL_5GHZ | CHANNEL_HT40MINUS, true, 88, 440, 9},
    {"Ht40On2GHz", CHANNEL_2GHZ | CHANNEL_HT40PLUS, false, 88, 440, 9},
};
INSTANTIATE_TEST_SUITE_P(Table, TxTimeClock, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.desc); });

// Fills the handle's CCA slot with a fixed value that the timing result must carry unchanged.
uint32_t cca_threshold(kel_hal*) { return 0x1C; }

TEST_F(TxTime, ModeTimingOfAChannel)
{
    // The slot has to be set first; ModeTimingWithoutCcaSlotFails shows that the call fails
    // without it.
    kh_->kh_get_cca_threshold = cca_threshold;
    kel_channel ch{};
    ch.channel_flags = CHANNEL_B;
    kel_hal_mode_timing t{};
    // The channel is passed in and no current channel is set, so the clock must come from the
    // argument.
    ASSERT_EQ(kel_hal_get_mode_timing(kh_, &ch, &t), 1u);
    EXPECT_EQ(t.clock_mhz, 44u);
    EXPECT_EQ(t.nominal_nf, -98);
    EXPECT_EQ(t.cca_threshold, 0x1Cu);

    ch.channel_flags = CHANNEL_A;
    kel_fake::stub_chip(kh_).fast_clock = true;
    ASSERT_EQ(kel_hal_get_mode_timing(kh_, &ch, &t), 1u);
    EXPECT_EQ(t.clock_mhz, 44u);
    EXPECT_EQ(t.nominal_nf, -96);

    // The fast clock is still on from the step before, and the turbo channel keeps its 80 MHz
    // regardless.
    ch.channel_flags = CHANNEL_ST;
    ASSERT_EQ(kel_hal_get_mode_timing(kh_, &ch, &t), 1u);
    EXPECT_EQ(t.clock_mhz, 80u);
    EXPECT_EQ(t.nominal_nf, -93);
}

TEST_F(TxTime, ModeTimingWithoutCcaSlotFails)
{
    kel_channel ch{};
    ch.channel_flags = CHANNEL_A;
    kel_hal_mode_timing t{};
    // 77 is a sentinel: a failing call must leave the caller's struct as it was.
    t.clock_mhz = 77;
    EXPECT_EQ(kel_hal_get_mode_timing(kh_, &ch, &t), 0u);
    EXPECT_EQ(t.clock_mhz, 77u);
}

// ---------------------------------------------------------------- noise floor

TEST_F(TxTime, ChannelNoiseFromEntryOrNominalPlusFamilyAdjustment)
{
    // A two-entry sorted list: 2412 11b and 5180 11a.
    kh_->kh_channels[0] = kel_hal_chan_entry{};
    kh_->kh_channels[0].channel = 2412;
    kh_->kh_channels[0].channel_flags = CHANNEL_B;
    kh_->kh_channels[1] = kel_hal_chan_entry{};
    kh_->kh_channels[1].channel = 5180;
    kh_->kh_channels[1].channel_flags = CHANNEL_A;
    // Only the first kh_nchan entries belong to the list, so both must be filled in before the
    // count says so.
    kh_->kh_nchan = 2;
    kel_fake::stub_chip(kh_).nf_adjust = 3;

    kel_channel ch{};
    ch.channel = 2412;
    ch.channel_flags = CHANNEL_B;
    // The entry's raw noise floor is 0, meaning no measurement, so the nominal -98 is used and the
    // family's 3 is added.
    EXPECT_EQ(kel_hal_get_chan_noise(kh_, &ch), -98 + 3);
    ch.channel = 5180;
    ch.channel_flags = CHANNEL_A;
    EXPECT_EQ(kel_hal_get_chan_noise(kh_, &ch), -96 + 3);
    // A measured value is returned as it is; adding the adjustment here would give -98.
    kh_->kh_channels[1].raw_noise_floor = -101;
    EXPECT_EQ(kel_hal_get_chan_noise(kh_, &ch), -101);

    kh_->kh_reserved_253 = nullptr;  // no family adjustment
    kh_->kh_channels[1].raw_noise_floor = 0;
    EXPECT_EQ(kel_hal_get_chan_noise(kh_, &ch), -96);

    // No entry has this frequency. The result is 0 with a message, so 0 must not be taken for a
    // noise level.
    ch.channel = 5200;
    EXPECT_EQ(kel_hal_get_chan_noise(kh_, &ch), 0);
    EXPECT_TRUE(printed("kel_hal_get_chan_noise: invalid channel 5200/0x140; no mapping"));
    // Empties the list again before TearDown detaches the handle.
    kh_->kh_nchan = 0;
}

// ---------------------------------------------------------------- IEEE numbers

struct IeeeCase {
    // Flags of 0 mean the band is not given and must be derived from the frequency alone.
    uint32_t mhz;
    uint32_t flags;
    int chan;
};

class TxTimeIeee : public TxTime, public ::testing::WithParamInterface<IeeeCase> {};

TEST_P(TxTimeIeee, FrequencyToIeeeChannel)
{
    kh_->kh_regdomain = 0x3A;  // not a public-safety SKU
    EXPECT_EQ(kel_hal_freq_to_ieee_chan(kh_, GetParam().mhz, GetParam().flags), GetParam().chan)
        << GetParam().mhz << " flags 0x" << std::hex << GetParam().flags;
}

// On 2.4 GHz the number is (f - 2407) / 5, so 2312 gives -19; 2484 is 14, and from 2512 on it is
// 15 + (f - 2512) / 20, so 2732 gives 26. On 5 GHz it counts from 5000, or from 4000 for 5000 and
// below: 4920 gives 184. Without flags 5000 gives 0 instead of 200, and 4900 follows the 20 MHz
// rule: 15 + 119 = 134.
INSTANTIATE_TEST_SUITE_P(
    Table, TxTimeIeee,
    ::testing::Values(IeeeCase{2412, CHANNEL_2GHZ, 1}, IeeeCase{2484, CHANNEL_2GHZ, 14},
                      IeeeCase{2512, CHANNEL_2GHZ, 15}, IeeeCase{2472, CHANNEL_2GHZ, 13},
                      IeeeCase{2312, CHANNEL_2GHZ, -19}, IeeeCase{2732, CHANNEL_2GHZ, 26},
                      IeeeCase{5180, CHANNEL_5GHZ, 36}, IeeeCase{4920, CHANNEL_5GHZ, 184},
                      IeeeCase{4945, CHANNEL_5GHZ, 189}, IeeeCase{5000, CHANNEL_5GHZ, 200},
                      IeeeCase{5825, CHANNEL_5GHZ, 165}, IeeeCase{2437, 0, 6}, IeeeCase{2484, 0, 14},
                      IeeeCase{2512, 0, 15}, IeeeCase{4900, 0, 134}, IeeeCase{4920, 0, 184},
                      IeeeCase{5000, 0, 0}, IeeeCase{5200, 0, 40}));

// A regulatory domain and country code as held by the handle, and whether together they make a
// public-safety SKU.
struct SkuCase {
    uint16_t regdomain;
    uint16_t country;
    bool public_safety;
};

class TxTimePublicSafety : public TxTime, public ::testing::WithParamInterface<SkuCase> {};

// 4.9 GHz channels count in 0.5 MHz steps above 4940 MHz on a public-safety SKU.
TEST_P(TxTimePublicSafety, PublicSafetySkuNumbering)
{
    const SkuCase& c = GetParam();
    kh_->kh_regdomain = c.regdomain;
    kh_->kh_countrycode = c.country;
    EXPECT_EQ(kel_hal_is_public_safety_sku(kh_), c.public_safety);
    // Frequencies are whole MHz, so 4942 stands for 4942.5: 2.5 MHz above 4940 is five steps. In
    // the same way 4987 gives 95. The usual rule is (4942 - 4000) / 5 = 188.
    EXPECT_EQ(kel_hal_freq_to_ieee_chan(kh_, 4942, CHANNEL_5GHZ), c.public_safety ? 5 : 188);
    EXPECT_EQ(kel_hal_freq_to_ieee_chan(kh_, 4945, CHANNEL_5GHZ), c.public_safety ? 10 : 189);
    EXPECT_EQ(kel_hal_freq_to_ieee_chan(kh_, 4987, 0), c.public_safety ? 95 : 197);
    // Outside 4940 < f < 4990 the usual numbering holds.
    EXPECT_EQ(kel_hal_freq_to_ieee_chan(kh_, 4940, CHANNEL_5GHZ), 188);
    EXPECT_EQ(kel_hal_freq_to_ieee_chan(kh_, 4990, CHANNEL_5GHZ), 198);
}

// The domain decides first: 0x12 qualifies with or without bit 0x4000, and 0x834A is bit 0x8000
// plus country 842. The handle's country code counts only when the domain is 0 or 0x1FF, so 842
// next to 0x3A or 0x8348 changes nothing.
INSTANTIATE_TEST_SUITE_P(Table, TxTimePublicSafety,
                         ::testing::Values(SkuCase{0x12, 0, true}, SkuCase{0x4012, 0, true},
                                           SkuCase{0x834A, 0, true}, SkuCase{0, 842, true},
                                           SkuCase{0x1FF, 842, true}, SkuCase{0, 840, false},
                                           SkuCase{0x3A, 842, false}, SkuCase{0x8348, 842, false}));

// ---------------------------------------------------------------- bit reversal

TEST(TxTimeBits, ReverseBitsKeepsLowNBitsReversed)
{
    // The reversal happens within the low n bits, not the full word: 0001 becomes 1000 and 1011
    // becomes 1101.
    EXPECT_EQ(kel_hal_reverse_bits(0x1, 4), 0x8u);
    EXPECT_EQ(kel_hal_reverse_bits(0xB, 4), 0xDu);
    EXPECT_EQ(kel_hal_reverse_bits(0xFF01, 8), 0x80u);  // bits above n dropped
    EXPECT_EQ(kel_hal_reverse_bits(0x1, 32), 0x80000000u);
    EXPECT_EQ(kel_hal_reverse_bits(0x12345678, 32), 0x1E6A2C48u);
    // A width of 0 leaves no bits to keep, so the result is 0 whatever the input.
    EXPECT_EQ(kel_hal_reverse_bits(0xFFFFFFFF, 0), 0u);
    EXPECT_EQ(kel_hal_reverse_bits(0x5, 3), 0x5u);
}

}  // namespace
