// The kr7300 radio: channel check, HT40 centres, INI mode columns, the RF
// mode register and the synthesizer programming, on the simulated chip.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7300/kr7300.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// Drives the radio part of the kr7300 HAL against a simulated chip and checks what it returns,
// prints and writes. Tests on the Kr7300Radio fixture pick a MAC version and revision, set adapter
// fields or poke registers where needed, and then make the call. Where register traffic matters,
// the log is started just before the call under test, so the expected vectors hold that call's
// writes and nothing from the set-up. The table-driven suites pair a struct of inputs and expected
// values with one parameterised body.
constexpr uint32_t kSynth = 0x16098;
constexpr uint32_t kSynthControl = 0x1608C;
constexpr uint32_t kSynthBand = 0xA340;

class Kr7300Radio : public Kr7300Test {
protected:
    void chip_of(uint32_t mac, uint32_t rev = 0) { make_mac(mac, rev); }
};

/* ---- channel check ------------------------------------------------------------ */

struct BadChannel {
    const char* desc;
    uint32_t flags;
    const char* message;
};

class Kr7300CheckChanRejects : public Kr7300Radio, public ::testing::WithParamInterface<BadChannel> {};

// Listing the same frequency and flags first means that a null result comes from the flag check
// and not from a failed lookup. The message then tells which of the two flag rules refused the
// channel.
TEST_P(Kr7300CheckChanRejects, WithItsMessage)
{
    chip_of(0x280, 3);
    capture_prints();
    add_channel(2412, GetParam().flags);  // even a listed channel is refused
    kel_channel c = chan(2412, GetParam().flags);
    EXPECT_EQ(kr7300_check_chan(kh(), &c), nullptr);
    EXPECT_TRUE(printed(GetParam().message)) << GetParam().desc;
}

const char kNoBand[] = "kr7300_check_chan: invalid channel 2412/0x";
const char kNotBand[] = "not marked as 2GHz or 5GHz";
const char kNotMod[] = "not marked as OFDM or CCK or HT20 or HT40PLUS or HT40MINUS";

// Each row breaks one rule: the band rows carry exactly one modulation bit, and the modulation
// rows carry exactly one band. The modulation counts here are two, none and four, so a check for
// "at least one" would let the first and last of them through.
const BadChannel kBadChannels[] = {
    {"both bands", CHANNEL_2GHZ | CHANNEL_5GHZ | CHANNEL_OFDM, kNotBand},
    {"neither band", CHANNEL_OFDM, kNotBand},
    {"OFDM and HT20: an even count", CHANNEL_2GHZ | CHANNEL_OFDM | CHANNEL_HT20, kNotMod},
    {"no modulation", CHANNEL_2GHZ, kNotMod},
    {"CCK, OFDM, HT20 and HT40+", CHANNEL_2GHZ | CHANNEL_CCK | CHANNEL_OFDM | CHANNEL_HT20 | CHANNEL_HT40PLUS,
     kNotMod},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300CheckChanRejects, ::testing::ValuesIn(kBadChannels));

TEST_F(Kr7300Radio, CheckChanFindsAListedChannelAndPrefixesItsMessages)
{
    chip_of(0x280, 3);
    capture_prints();
    kel_hal_chan_entry* g = add_channel(2412, CHANNEL_G);
    kel_hal_chan_entry* ht40 = add_channel(2437, CHANNEL_2GHZ | CHANNEL_HT40PLUS);
    kel_channel c = chan(2412, CHANNEL_G);
    EXPECT_EQ(kr7300_check_chan(kh(), &c), g);
    c = chan(2437, CHANNEL_2GHZ | CHANNEL_HT40PLUS);
    EXPECT_EQ(kr7300_check_chan(kh(), &c), ht40) << "one modulation bit alone is an odd count";
    c = chan(2462, CHANNEL_G);
    EXPECT_EQ(kr7300_check_chan(kh(), &c), nullptr) << "well formed but not in the list";
    EXPECT_EQ(kr7300_check_chan(kh(), nullptr), nullptr);
    EXPECT_EQ(kr7300_check_chan(nullptr, &c), nullptr);
    // OFDM without a band has the flags 0x40, so this pins the full line: the frequency, the flags
    // in hex, and the reason after the semicolon.
    c = chan(2412, CHANNEL_OFDM);
    kr7300_check_chan(kh(), &c);
    EXPECT_TRUE(printed(std::string(kNoBand) + "40; " + kNotBand));
}

/* ---- centres ---------------------------------------------------------------------- */

struct CenterCase {
    uint16_t mhz;
    uint32_t flags;
    // Goes into kh_ext_prot_spacing. Nonzero puts the extension centre 15 MHz from the synthesizer
    // centre, zero puts it 10 MHz away.
    uint32_t wide;
    uint16_t synth, ctl, ext;
};

class Kr7300Centers : public Kr7300Radio, public ::testing::WithParamInterface<CenterCase> {};

TEST_P(Kr7300Centers, FollowTheHt40Side)
{
    const CenterCase& c = GetParam();
    chip_of(0x280, 3);
    kr_->kh_ext_prot_spacing = c.wide;
    kel_channel ch = chan(c.mhz, c.flags);
    kr7300_chan_centers got{};
    kr7300_get_channel_centers(kh(), &ch, &got);
    EXPECT_EQ(got.synth_center, c.synth);
    EXPECT_EQ(got.ctl_center, c.ctl);
    EXPECT_EQ(got.ext_center, c.ext);
    // The same function also takes a channel list entry, and must give the same extension centre
    // as for the plain channel.
    kel_hal_chan_entry* e = add_channel(c.mhz, c.flags);
    kr7300_chan_centers from_entry{};
    kr7300_get_channel_centers(kh(), e, &from_entry);
    EXPECT_EQ(from_entry.ext_center, c.ext);
}

// For HT40+ at 2437 the synthesizer sits at 2437 + 10 = 2447 and the extension at 2447 + 15 =
// 2462, or 2447 + 10 = 2457 with the narrow spacing. HT40- mirrors this: 5200 - 10 = 5190, then
// 5190 - 15 = 5175. Without HT40 the three centres coincide and the spacing has no effect.
const CenterCase kCenters[] = {
    {2437, CHANNEL_2GHZ | CHANNEL_HT40PLUS, 1, 2447, 2437, 2462},
    {2437, CHANNEL_2GHZ | CHANNEL_HT40PLUS, 0, 2447, 2437, 2457},
    {5200, CHANNEL_5GHZ | CHANNEL_HT40MINUS, 0, 5190, 5200, 5180},
    {5200, CHANNEL_5GHZ | CHANNEL_HT40MINUS, 1, 5190, 5200, 5175},
    {5180, CHANNEL_5GHZ | CHANNEL_HT20, 1, 5180, 5180, 5180},
    {2412, CHANNEL_B, 0, 2412, 2412, 2412},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Centers, ::testing::ValuesIn(kCenters));

/* ---- INI mode columns ------------------------------------------------------------ */

TEST(Kr7300IniModeColumn, FollowsTheChannelKind)
{
    // 0xD0 and 0x150 add the same bit 4 to 0xC0 and 0x140, yet 0xD0 gets column 5 while 0x150
    // falls to 0, as do 0x80 and 0. Adding CHANNEL_HALF to 0xC0 leaves its column at 4.
    const struct {
        uint32_t flags, column;
    } cases[] = {
        {0x140, 1},   {0x10100, 1}, {0x20100, 2}, {0x40100, 2}, {0x20080, 3},
        {0x40080, 3}, {0xA0, 4},    {0xC0, 4},    {0x10080, 4}, {0xD0, 5},
        {0xC0 | CHANNEL_HALF, 4},   {0x150, 0},   {0x80, 0},    {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kr7300_ini_mode_column(c.flags), c.column) << std::hex << c.flags;
}

/* ---- synthesizer ---------------------------------------------------------------- */

TEST_F(Kr7300Radio, Ht20At5180WritesTheWordThenLoadsIt)
{
    chip_of(0x280, 3);
    kel_hal_chan_entry* e = add_channel(5180, CHANNEL_5GHZ | CHANNEL_HT20);
    // Starting from all ones shows that bit 29 alone is cleared and the other bits are written
    // back as read.
    chip().bus().poke(kSynthBand, 0xFFFFFFFF);
    log_registers();
    ASSERT_TRUE(kr7300_set_channel(kh(), e));
    // 5180 * 0x8000 / 15 rounds down to 0xACAAAA. Halved it is 0x565555, shifted left by two it is
    // 0x1595554, and bit 30 makes it 0x41595554. The second write repeats the word with bit 31
    // added.
    EXPECT_EQ(chip().bus().writes_to(kSynth), (std::vector<uint32_t>{0x41595554, 0xC1595554}));
    const std::vector<std::pair<uint32_t, uint32_t>> expect = {
        {kSynthBand, 0xDFFFFFFF},  // bit 29 clear on 5 GHz
        {kSynthControl, 0x1},      // Morvath: bit 0
        {kSynth, 0x41595554},
        {kSynth, 0xC1595554},
    };
    // Comparing the whole log fixes the order, band and control before the word, and also rules
    // out extra writes.
    EXPECT_EQ(writes(), expect);
    EXPECT_EQ(kh()->kh_curchan, e);
}

struct SynthCase {
    const char* desc;
    uint32_t mac, rev;
    uint8_t clk25;
    uint16_t mhz;
    uint32_t flags;
    uint32_t word;
    // Compared with the whole control register: 0x1 in the 0x280 and 0x2C0 rows, 0x2 in the 0x200,
    // 0x240 and 0x300 rows.
    uint32_t control_bit;
};

class Kr7300Synth : public Kr7300Radio, public ::testing::WithParamInterface<SynthCase> {};

TEST_P(Kr7300Synth, ChannelWordByMacAndClock)
{
    const SynthCase& c = GetParam();
    chip_of(c.mac, c.rev);
    kr_->kh_clk_25mhz = c.clk25;
    kel_hal_chan_entry* e = add_channel(c.mhz, c.flags);
    log_registers();
    ASSERT_TRUE(kr7300_set_channel(kh(), e));
    EXPECT_EQ(chip().bus().writes_to(kSynth), (std::vector<uint32_t>{c.word, c.word | 0x80000000}));
    EXPECT_EQ(chip().bus().peek(kSynthControl), c.control_bit);
    EXPECT_EQ((chip().bus().peek(kSynthBand) >> 29) & 1, c.mhz < 4800 ? 1u : 0u);
}

// The 2 GHz formula rows scale a ratio by 0x20000, shift it left by two and add bit 30. 4 * 2412 /
// 120 = 80.4 gives 0xA0CCCC and so 0x42833330; 2 * 2412 / 75 = 64.32 gives 0x80A3D7 and so
// 0x42028F5C. The channel 14 rows must come from the tables: 4 * 2484 / 120 would give 0xA59999,
// not 0xA5998B.
const SynthCase kSynthCases[] = {
    {"MAC 0x200 r1, channel 14, 25 MHz table", 0x200, 1, 1, 2484, CHANNEL_B, (0x0108F5B2u << 2) | 0x40000000, 0x2},
    {"MAC 0x200 r2, channel 14, 40 MHz table", 0x200, 2, 0, 2484, CHANNEL_B, (0x00A5998Bu << 2) | 0x40000000, 0x2},
    {"MAC 0x240: 4f over 120", 0x240, 1, 0, 2412, CHANNEL_G, 0x42833330, 0x2},
    {"Tesselin: 4f over 120", 0x2C0, 2, 0, 2412, CHANNEL_G, 0x42833330, 0x1},
    {"MAC 0x300, 25 MHz: 2f over 75", 0x300, 0, 1, 2412, CHANNEL_G, 0x42028F5C, 0x2},
    {"MAC 0x300, 40 MHz: 2f over 120", 0x300, 0, 0, 2412, CHANNEL_G, 0x41419998, 0x2},
    {"MAC 0x300, 25 MHz, 5 GHz: f over 75", 0x300, 0, 1, 5180, CHANNEL_A, 0x42288888, 0x2},
    {"Morvath 2 GHz: f x 0x10000 / 15", 0x280, 3, 0, 2412, CHANNEL_G, 0x42833330, 0x1},
    {"MAC 0x200 r3 is not table driven", 0x200, 3, 1, 2412, CHANNEL_G, 0x42833330, 0x2},
    {"HT40+ tunes the synthesizer 10 MHz up", 0x280, 3, 0, 5180, CHANNEL_5GHZ | CHANNEL_HT40PLUS,
     ((((5190u * 0x8000) / 15) >> 1) << 2) | 0x40000000, 0x1},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300Synth, ::testing::ValuesIn(kSynthCases));

TEST_F(Kr7300Radio, QuarterRateChannelAddsItsAdjustment)
{
    chip_of(0x280, 3);
    kel_hal_chan_entry* e = add_channel(5180, CHANNEL_A | CHANNEL_QUARTER);
    log_registers();
    ASSERT_TRUE(kr7300_set_channel(kh(), e));
    // The adjustment is in both writes, so the word is 0x41595DE0 first and 0xC1595DE0 with bit
    // 31.
    EXPECT_EQ(chip().bus().writes_to(kSynth), (std::vector<uint32_t>{0x41595554 + 0x88C, 0xC1595554 + 0x88C}));
}

TEST_F(Kr7300Radio, Mac200FrequencyWithoutAChannelNumberIsRefusedUntouched)
{
    chip_of(0x200, 1);
    kel_hal_chan_entry* good = add_channel(2412, CHANNEL_G);
    kel_hal_chan_entry* bad = add_channel(2512, CHANNEL_G);  // channel 15
    // Tuning to a good channel first gives kh_curchan a value that the refused call could wrongly
    // replace or clear.
    ASSERT_TRUE(kr7300_set_channel(kh(), good));
    log_registers();
    EXPECT_FALSE(kr7300_set_channel(kh(), bad));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(kh()->kh_curchan, good);
}

/* ---- RF mode ---------------------------------------------------------------------- */

struct RfModeCase {
    const char* desc;
    uint32_t flags;
    // Goes into kh_rtc_reset_done. While it is 0, a CCK channel gets mode 0 instead of 4.
    uint32_t rtc_done;
    uint8_t fast_clock;
    uint32_t value;
};

class Kr7300RfMode : public Kr7300Radio, public ::testing::WithParamInterface<RfModeCase> {};

TEST_P(Kr7300RfMode, WritesTheModeBits)
{
    const RfModeCase& c = GetParam();
    chip_of(0x280, 3);
    kr_->kh_rtc_reset_done = c.rtc_done;
    kh()->kh_config.kc_common.kc_fast_clock = c.fast_clock;
    kel_hal_chan_entry* e = add_channel(c.flags & CHANNEL_5GHZ ? 5180 : 2412, c.flags);
    // The old content must not show up in the result: a read-modify-write would carry bits of
    // 0xDEAD into the value, while the expected words hold mode bits alone.
    chip().bus().poke(0xA208, 0xDEAD);
    log_registers();
    kr7300_set_rf_mode(kh(), e);
    EXPECT_EQ(chip().bus().writes_to(0xA208), std::vector<uint32_t>{c.value}) << c.desc;
}

// Bit 2 marks the 2 GHz rows apart from 108g. The fast clock counts on 5 GHz only, where it turns
// 0 into 0x104, that is bit 8 and bit 2 together.
const RfModeCase kRfModes[] = {
    {"CCK before the first MAC reset", CHANNEL_B, 0, 0, 0},
    {"CCK", CHANNEL_B, 1, 0, 4},
    {"11g", CHANNEL_G, 1, 0, 4},
    {"108g is not", CHANNEL_108G, 1, 0, 0},
    {"2 GHz HT20", CHANNEL_2GHZ | CHANNEL_HT20, 1, 0, 4},
    {"2 GHz HT40-", CHANNEL_2GHZ | CHANNEL_HT40MINUS, 1, 0, 4},
    {"5 GHz", CHANNEL_A, 1, 0, 0},
    {"5 GHz with the fast clock", CHANNEL_A, 1, 1, 0x104},
    {"2 GHz ignores the fast clock", CHANNEL_G, 1, 1, 4},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300RfMode, ::testing::ValuesIn(kRfModes));

TEST_F(Kr7300Radio, RfModeWithoutAChannelWritesNothing)
{
    chip_of(0x280, 3);
    log_registers();
    kr7300_set_rf_mode(kh(), nullptr);
    EXPECT_TRUE(writes().empty());
}

/* ---- radio attach and chip power limits --------------------------------------------- */

TEST_F(Kr7300Radio, AttachInstallsTheSetterAndThePowerLimitsBehindSlot252)
{
    chip_of(0x280, 3);
    kel_channel chans[3] = {chan(2412, CHANNEL_G), chan(2437, CHANNEL_G), chan(5180, CHANNEL_A)};
    EXPECT_FALSE(kh()->kh_get_chip_power_limits(kh(), chans, 3)) << "no radio operation before radio attach";
    // Starts at a value other than 0, so the check below proves that attach wrote the status.
    uint32_t status = 99;
    EXPECT_TRUE(kr7300_radio_attach(kh(), &status));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(kr_->kh_radio_set_channel, &kr7300_set_channel);
    // The count is 2 for an array of three, so the last channel must keep its 0.
    EXPECT_TRUE(kh()->kh_get_chip_power_limits(kh(), chans, 2));
    EXPECT_EQ(chans[0].max_tx_power, 63);
    EXPECT_EQ(chans[1].min_tx_power, 63);
    EXPECT_EQ(chans[2].max_tx_power, 0) << "only the count given";
}

}  // namespace
