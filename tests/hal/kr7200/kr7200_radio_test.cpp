// The kr7200 radio backends on the simulated kr7200: the kr7210's
// synthesiser word, banks, bias fields and chain power, the single-chip
// synthesiser, the backend's buffers and their release; and the register
// table writer: columns by channel, pacing across a reset's tables, the
// ADDAC working copy, the overrides and the radio bank bit fields.
#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

#include "hal/kr7100/kr7210_rf.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "hal/kr7200/kr7200_radio.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;
using I = sim::Kr7200DefaultImage;

/* A register table built in the test: rows of register, then values. */
struct Table {
    std::vector<uint32_t> w;
    uint32_t cols;
    Table(uint32_t cols_, std::vector<uint32_t> words) : w(std::move(words)), cols(cols_) {}
    // Row r holds register first_reg + 4r, then value_base + 16r + c in column c. With first_reg
    // 0x989C and base 0x7000, row 2 starts at 0x98A4 and its column 1 is 0x7021. The 16 per row
    // keeps values distinct across rows and columns for tables of up to 16 columns, so a wrong row
    // or column shows in the value.
    static Table rows(uint32_t n, uint32_t cols, uint32_t first_reg, uint32_t value_base)
    {
        std::vector<uint32_t> w;
        for (uint32_t r = 0; r < n; r++) {
            w.push_back(first_reg + 4 * r);
            for (uint32_t c = 1; c < cols; c++)
                w.push_back(value_base + r * 16 + c);
        }
        return Table(cols, w);
    }
    // The array only points into w, so the Table must outlive each use of it and w must not grow
    // afterwards. The row count is words over columns: six words in two columns make three rows.
    kr7200IniArray array() const { return kr7200IniArray{w.data(), (uint32_t)(w.size() / cols), cols}; }
};

class Kr7200RadioTest : public Kr7200Test {
protected:
    // A null return passes through for the caller to assert on; the chain mask is set only when
    // the attach gave a state to write to.
    kel_hal* attach_chip(uint32_t mac, uint32_t rev, const I& im = sim::kr7200_default_image())
    {
        kel_hal* h = attach_of(mac, rev, im);
        /* The chains a reset would have stored before its table load. */
        if (h)
            kr()->kh_tx_chainmask = 1;
        return h;
    }
    /* Writes of the log as (register, value, time in 100 ns). */
    struct W {
        uint32_t reg, value;
        int64_t t;
    };
    // Reads are dropped and log order is kept, so neighbouring entries are consecutive writes and
    // their time difference is the delay put between them.
    std::vector<W> timed_writes() const
    {
        std::vector<W> out;
        for (const auto& a : chip_->bus().log())
            if (a.write)
                out.push_back({a.offset, a.value, a.time_100ns});
        return out;
    }
};

/* ---- the kr7210 -------------------------------------------------------------------------------- */

TEST_F(Kr7200RadioTest, Kr7210SynthesiserWord)
{
    // The high byte of the word is the channel step, shifted and bit-reversed. 5180 is 19 steps of
    // 20 MHz above 4800; 19 << 2 is 01001100, which reversed is 00110010, or 0x32. 5185 needs the
    // 5 MHz step: 77 is 01001101 unshifted, and reversed it is 0xB2.
    struct Case {
        uint32_t mac;
        uint16_t mhz;
        uint32_t flags;
        uint32_t word;
        bool cck_2484;
    } cases[] = {
        {0x0C, 2412, CHANNEL_G, 0x0D21, false},
        {0x0C, 2484, CHANNEL_B, 0x0B23, true},     // on the 2224 grid
        {0x0C, 5180, CHANNEL_A, 0x3229, false},
        {0x40, 5180, CHANNEL_A, 0x322D, false},    // reference select 3, reversed
        {0x40, 5170, CHANNEL_A, 0x5225, false},    // 10 MHz step: (37 << 1) reversed, select 2 reversed
        {0x40, 4920, CHANNEL_A, 0x1825, false},    // a multiple of 20 below 5120 takes the 10 MHz step
        {0x40, 5185, CHANNEL_A, 0xB229, false},    // 5 MHz step
        {0x0C, 2427, CHANNEL_G | CHANNEL_HT40MINUS, 0x2D21, false},  // synthesiser 2417
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(c.mac, 1), nullptr);
        // Bit 4 starts at the opposite of the expected value, so at 2.4 GHz the check passes only
        // if the channel change really wrote it.
        chip().bus().poke(0xA204, c.cck_2484 ? 0 : 0x10);
        kel_hal_chan_entry e = entry(c.mhz, c.flags);
        ASSERT_TRUE(kr()->kh_radio_ops.set_channel(kh(), &e)) << c.mhz;
        EXPECT_EQ(chip().bus().peek(0x98DC), c.word) << std::hex << c.mac << " " << std::dec << c.mhz;
        // With the extension channel below, the synthesiser sits 10 MHz under the primary: 2427
        // tunes 2417.
        const uint32_t synth = (c.flags & CHANNEL_HT40MINUS) ? c.mhz - 10u : c.mhz;
        EXPECT_EQ(chip().tuned_mhz(), synth) << c.mhz;
        // The pointer itself is compared: the HAL keeps the caller's entry, so an entry must stay
        // alive as long as kh_curchan is used.
        EXPECT_EQ(kh()->kh_curchan, &e);
        // Bit 4 of 0xA204 is checked for the 2.4 GHz cases only; the 5 GHz cases make no claim
        // about it.
        if (c.mhz < 4800) {
            EXPECT_EQ((chip().bus().peek(0xA204) >> 4) & 1, c.cck_2484 ? 1u : 0u) << c.mhz;
        }
    }
}

// A refused frequency must leave everything as the last good channel set it: no synthesiser write,
// the same current entry and the same tuned frequency.
TEST_F(Kr7200RadioTest, Kr7210RefusesAFrequencyOffBothGrids)
{
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    // A valid channel is set first so that there is a known state to keep. The log is started
    // after it, since this call writes 0x98DC itself.
    kel_hal_chan_entry good = entry(2412, CHANNEL_G);
    ASSERT_TRUE(kr()->kh_radio_ops.set_channel(kh(), &good));
    log_registers();
    // 5182 and 4801 lie 382 and 1 MHz above 4800, neither a multiple of the smallest 5 MHz step.
    // 2413 is 189 MHz above 2224, which is no multiple of 5 either.
    for (uint16_t mhz : {2413, 5182, 4801}) {
        kel_hal_chan_entry e = entry(mhz, mhz < 4800 ? CHANNEL_G : CHANNEL_A);
        EXPECT_FALSE(kr()->kh_radio_ops.set_channel(kh(), &e)) << mhz;
    }
    EXPECT_FALSE(wrote(0x98DC));
    EXPECT_EQ(kh()->kh_curchan, &good);
    EXPECT_EQ(chip().tuned_mhz(), 2412u);
}

/* Bank 6 of a two-chip member in the test's own table: the words the
   reset writes for it show the chain bits. */
class Kr7210BankTest : public Kr7200RadioTest {
protected:
    void SetUp() override
    {
        Kr7200RadioTest::SetUp();
        // The 33 rows carry one column per band after the register. Both value columns are zeroed
        // below, so a bit that is set in the written words was put there by the code under test
        // and not by the table.
        bank6_ = Table::rows(33, 3, kBank6Reg, 0);
        for (uint32_t r = 0; r < 33; r++)
            bank6_.w[r * 3 + 1] = bank6_.w[r * 3 + 2] = 0;
    }
    // The same table stands in for both bank 6 variants, so the results don't depend on which one
    // the code picks. It goes into the attached state, so it must follow attach_chip in each case.
    void use_bank6()
    {
        kr()->kh_ini.bank6 = bank6_.array();
        kr()->kh_ini.bank6_tpc = bank6_.array();
    }
    /* The values written to the bank 6 registers, in order. */
    std::vector<uint32_t> bank6_words() const
    {
        std::vector<uint32_t> out;
        for (const auto& a : chip_->bus().log()) {
            // The window is 33 registers of four bytes, 0xB000 up to but not including 0xB084.
            if (!a.write || a.offset < kBank6Reg || a.offset >= kBank6Reg + 4 * 33)
                continue;
            out.push_back(a.value);
        }
        return out;
    }
    /* Bit of chain position p (counting from 1) in lane 0. */
    static uint32_t chain_bit(const std::vector<uint32_t>& words, uint32_t p)
    {
        // Eight chain bits go to a word. Position 203 is index 202, and 202 / 8 is 25 with
        // remainder 2, so it is bit 2 of word 25. The at() call throws if fewer words were written
        // than the position needs.
        return (words.at((p - 1) / 8) >> ((p - 1) % 8)) & 1;
    }
    /* Registers of no other table, so the bank's writes stand apart. */
    static constexpr uint32_t kBank6Reg = 0xB000;
    // Starts empty and is filled in SetUp. It is a member because the installed arrays point into
    // it while the test runs.
    Table bank6_{3, {}};
};

// One bias field of each band is all ones and the other zero, so their places in the chain can be
// told apart. At 5 GHz kBiasA fills bits 203 to 205 and kBiasB bits 200 to 202; at 2.4 GHz they
// are 197 to 199 and 194 to 196. With image minor 1 the image's values are not used and the bits
// stay as in the table.
TEST_F(Kr7210BankTest, BiasFieldsFromMinorTwoOn)
{
    struct Case {
        uint16_t minor;
        uint16_t mhz;
        uint32_t flags;
        uint32_t set_first, clear_first;  // three chain bits from each (0: none)
    } cases[] = {
        {2, 5180, CHANNEL_A, 203, 200},
        {2, 2412, CHANNEL_G, 197, 194},
        {1, 5180, CHANNEL_A, 0, 0},
    };
    for (const auto& c : cases) {
        I im = sim::kr7200_default_image();
        im.set_version(14, c.minor);
        im.set8(I::kModal5G + I::kBiasA, 7);
        im.set8(I::kModal5G + I::kBiasB, 0);
        im.set8(I::kModal2G + I::kBiasA, 7);
        im.set8(I::kModal2G + I::kBiasB, 0);
        ASSERT_NE(attach_chip(0x0C, 1, im), nullptr);
        use_bank6();
        kel_hal_chan_entry e = entry(c.mhz, c.flags);
        log_registers();
        // The last argument is the value column of the bank tables: 1 for 5 GHz, 2 for 2.4 GHz.
        ASSERT_TRUE(kr()->kh_radio_ops.set_rf_regs(kh(), &e, c.flags & CHANNEL_2GHZ ? 2 : 1));
        const auto words = bank6_words();
        ASSERT_EQ(words.size(), 33u) << c.minor;
        // The range spans both fields of both bands, so a value landing in the other band's field,
        // or one bit off, fails as well as a missing one.
        for (uint32_t p = 190; p < 210; p++) {
            const bool in_set = c.set_first && p >= c.set_first && p < c.set_first + 3;
            EXPECT_EQ(chain_bit(words, p), in_set ? 1u : 0u) << "minor " << c.minor << " " << c.mhz << " bit " << p;
        }
    }
}

// Control 1 and 2 pick opposite select values and the swap exchanges them, so 1 with swap equals 2
// without it. Control 0 turns the sequence off: neither the select register nor bank 6 is written.
TEST_F(Kr7210BankTest, ChainPowerBetweenTheTwoSelectValues)
{
    struct Case {
        uint32_t control;
        uint16_t swap;
        uint32_t select;  // 0: none
    } cases[] = {{1, 0, 0x51}, {1, 1, 0x50}, {2, 0, 0x50}, {2, 1, 0x51}, {0, 0, 0}};
    for (const auto& c : cases) {
        config_.kc_common.kc_ant_div_control = c.control;
        config_.kc_common.kc_ant_switch_swap = c.swap;
        ASSERT_NE(attach_chip(0x0C, 1), nullptr);
        use_bank6();
        // At 5 GHz the synthesiser divider does not rewrite bank 6, so the bank 6 words in this
        // log come from the chain power sequence alone.
        kel_hal_chan_entry e = entry(5180, CHANNEL_A);
        log_registers();
        ASSERT_TRUE(kr()->kh_radio_ops.set_channel(kh(), &e));
        const auto sel = writes_to(0x98D8);
        if (!c.select) {
            EXPECT_TRUE(sel.empty()) << c.control;
            EXPECT_TRUE(bank6_words().empty());
            continue;
        }
        EXPECT_EQ(sel, (std::vector<uint32_t>{c.select, 0x53})) << c.control << " " << c.swap;
        /* The bank 6 words between the two: the nine power bits on. */
        std::vector<uint32_t> between;
        bool in = false;
        // Each write to 0x98D8 flips the state: the first select opens the window and the closing
        // 0x53 ends it. This ties the bank words to their place in the sequence and not just to
        // their presence.
        for (const auto& a : chip().bus().log()) {
            if (a.write && a.offset == 0x98D8)
                in = !in;
            else if (in && a.write && a.offset >= kBank6Reg && a.offset < kBank6Reg + 4 * 33)
                between.push_back(a.value);
        }
        ASSERT_EQ(between.size(), 33u);
        for (uint32_t p : {189u, 193u, 222u, 245u, 247u})
            EXPECT_EQ(chain_bit(between, p), 1u) << p;
        // Position 194 is next to power bit 193 in the same word, 24. It must stay clear, which
        // shows that single bits are set and not whole words.
        EXPECT_EQ(chain_bit(between, 194), 0u);
    }
}

// The automatic setting picks the value by frequency, 0, 1 or 2 in these cases. With it off, a
// nonzero forced value is used as given, and zero means no change. MAC 0x40 and 5 GHz channels
// leave bank 6 alone even with the automatic setting on.
TEST_F(Kr7210BankTest, SynthesiserDividerOnTheKr7200Below3000)
{
    struct Case {
        uint32_t mac;
        uint8_t autoset, force;
        uint16_t mhz;
        int value;  // -1: bank 6 not written again
    } cases[] = {
        {0x0C, 1, 0, 2407, 0}, {0x0C, 1, 0, 2412, 1}, {0x0C, 1, 0, 2422, 2}, {0x0C, 0, 5, 2412, 5},
        {0x0C, 0, 0, 2412, -1}, {0x40, 1, 0, 2412, -1}, {0x0C, 1, 0, 5180, -1},
    };
    for (const auto& c : cases) {
        config_.kc_common.kc_synth_div_auto = c.autoset;
        config_.kc_common.kc_synth_div_force = c.force;
        ASSERT_NE(attach_chip(c.mac, 1), nullptr);
        use_bank6();
        kel_hal_chan_entry e = entry(c.mhz, c.mhz < 4800 ? CHANNEL_G : CHANNEL_A);
        log_registers();
        ASSERT_TRUE(kr()->kh_radio_ops.set_channel(kh(), &e));
        const auto words = bank6_words();
        if (c.value < 0) {
            EXPECT_TRUE(words.empty()) << c.mhz;
            continue;
        }
        ASSERT_EQ(words.size(), 33u) << c.mhz;
        /* Lane 3, chain bits 181-183: the value's three bits reversed, then
           reversed again on the way in. */
        const uint32_t field = (words[22] >> (24 + 4)) & 7;
        // Position 181 is index 180, which is word 22, bit 4; lane 3 starts at bit 24, so the
        // field is bits 28 to 30. Value 1 is the case that proves the double reversal: with one
        // reversal it would read back as 4, while 0, 2 and 5 look the same either way round.
        EXPECT_EQ(field, (uint32_t)c.value) << c.mhz;
    }
}

TEST_F(Kr7200RadioTest, BackendBuffersOnlyOnTheTwoChipMembersAndFreedOnFailure)
{
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    for (uint32_t i = 0; i < KR7200_RF_BANKS; i++)
        EXPECT_NE(kr()->kh_rf_banks[i], nullptr) << i;
    EXPECT_EQ(kr()->kh_radio_ops.set_channel, &kr7210SetChannel);
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    for (uint32_t i = 0; i < KR7200_RF_BANKS; i++)
        EXPECT_EQ(kr()->kh_rf_banks[i], nullptr) << i;
    EXPECT_EQ(kr()->kh_radio_ops.set_channel, &kr7220SetChannel);

    /* Each buffer's allocation failing in turn: status 2, nothing left, no
       operations installed. */
    for (uint32_t nth = 1; nth <= KR7200_RF_BANKS; nth++) {
        // The state is built by hand up to the point where the backend attach can run, so that the
        // injected failure hits the backend's own allocations and not those of a full attach.
        make_chip(chip_of(0x0C, 1));
        put_image(sim::kr7200_default_image());
        new_state();
        kr7200IniSelect(kh());
        // Counted after the state and its tables are set up, so the comparison covers only what
        // kr7210RfAttach allocates and must give back.
        const size_t before = plat::outstanding_allocations();
        plat::fail_nth_allocation(nth);
        uint32_t status = 0;
        EXPECT_FALSE(kr7210RfAttach(kh(), &status)) << nth;
        // Injection ends before the checks and before the next round builds a new chip and state,
        // which must not fail.
        plat::clear_failure_injection();
        EXPECT_EQ(status, KH_STATUS_NO_MEMORY);
        EXPECT_EQ(plat::outstanding_allocations(), before) << nth;
        for (uint32_t i = 0; i < KR7200_RF_BANKS; i++)
            EXPECT_EQ(kr()->kh_rf_banks[i], nullptr) << nth << " " << i;
        EXPECT_EQ(kr()->kh_radio_ops.detach, nullptr);
    }
}

TEST_F(Kr7200RadioTest, ChipPowerLimitsAre63)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    kel_channel chans[2] = {};
    // Each channel starts with one limit that is neither zero nor 63, so the checks show that both
    // fields are overwritten whatever they held.
    chans[0].max_tx_power = 10;
    chans[1].min_tx_power = -3;
    EXPECT_TRUE(kh()->kh_get_chip_power_limits(kh(), chans, 2));
    for (const auto& c : chans) {
        EXPECT_EQ(c.max_tx_power, 63);
        EXPECT_EQ(c.min_tx_power, 63);
    }
}

/* ---- the single-chip synthesiser ------------------------------------------------------------------ */

TEST_F(Kr7200RadioTest, SingleChipSynthesiserWord)
{
    // Channels on the 20 or 10 MHz step take an integer word: 5180 is 20 * 259, and 259 << 17
    // gives 0x02060000 of it. 5185 fits neither step and takes the fractional form, 5185 * 0x8000
    // / 15 = 11326805 = 0xACD555, rounded down. The image's flag forces that form on 5180 too.
    // Both fractional 5 GHz cases also set the reference divider.
    struct Case {
        uint16_t mhz;
        uint32_t flags;
        bool frac_flag;
        uint32_t word;
        bool ref_divider;  // 0x7868 bits 27-31 = 1
    } cases[] = {
        {5180, CHANNEL_A, false, 0x0E060000, false},
        {5170, CHANNEL_A, false, 0x080A0400, false},  // n = 517: bit 9 of n at bit 10
        {5185, CHANNEL_A, false, 0x10ACD555, true},
        {5180, CHANNEL_A, true, 0x10000000 | (5180u * 0x8000 / 15), true},
        {2412, CHANNEL_G, false, 0x30000000 | (2412u * 0x10000 / 15), false},
    };
    for (const auto& c : cases) {
        I im = sim::kr7200_default_image();
        im.set_version(14, 22);  // the fractional flag counts from minor 22
        im.set8(I::kFracN5G, c.frac_flag);
        ASSERT_NE(attach_chip(0x80, 1, im), nullptr);
        // The two top bits are set beforehand and expected back, so the word must be merged into
        // the register and not stored over it.
        chip().bus().poke(0x9874, 0xC0000000);
        // Bits 27 to 31 start at zero, so a 1 read there afterwards can only come from the channel
        // change.
        chip().bus().poke(0x7868, 0x07FFFFF8);
        kel_hal_chan_entry e = entry(c.mhz, c.flags);
        ASSERT_TRUE(kr()->kh_radio_ops.set_channel(kh(), &e));
        EXPECT_EQ(chip().bus().peek(0x9874), 0xC0000000 | c.word) << c.mhz << " frac " << c.frac_flag;
        EXPECT_EQ(chip().bus().peek(0x7868) >> 27, c.ref_divider ? 1u : 0u) << c.mhz;
        EXPECT_EQ(chip().tuned_mhz(), c.mhz) << c.mhz;
    }
}

/* ---- the table writer ------------------------------------------------------------------------------ */

TEST(Kr7200IniModeIndex, ColumnsByChannelFlags)
{
    // Columns count from 1 because column 0 of a table row is the register. The first index is for
    // tables with five mode columns, the second for tables with one column per band. A channel
    // with a band but no modulation is refused like 5 GHz turbo, and the outputs are then not
    // looked at.
    struct Case {
        uint32_t flags;
        bool ok;
        uint32_t modes, freq;
    } cases[] = {
        {CHANNEL_A, true, 1, 1},
        {CHANNEL_5GHZ | CHANNEL_HT20, true, 1, 1},
        {CHANNEL_A | CHANNEL_HALF, true, 1, 1},     // half and quarter rate keep the column
        {CHANNEL_A | CHANNEL_QUARTER, true, 1, 1},
        {CHANNEL_5GHZ | CHANNEL_HT40PLUS, true, 2, 1},
        {CHANNEL_5GHZ | CHANNEL_HT40MINUS, true, 2, 1},
        {CHANNEL_2GHZ | CHANNEL_HT40PLUS, true, 3, 2},
        {CHANNEL_2GHZ | CHANNEL_HT40MINUS, true, 3, 2},
        {CHANNEL_B, true, 4, 2},
        {CHANNEL_G, true, 4, 2},
        {CHANNEL_2GHZ | CHANNEL_HT20, true, 4, 2},
        {CHANNEL_G | CHANNEL_TURBO, true, 5, 2},   // 0xD0
        {CHANNEL_108A, false, 0, 0},               // 5 GHz turbo
        {CHANNEL_2GHZ, false, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t m = 0, f = 0;
        EXPECT_EQ(kr7200IniModeIndex(c.flags, &m, &f), c.ok) << std::hex << c.flags;
        if (c.ok) {
            EXPECT_EQ(m, c.modes) << std::hex << c.flags;
            EXPECT_EQ(f, c.freq) << std::hex << c.flags;
        }
    }
}

TEST_F(Kr7200RadioTest, FiveGhzTurboWritesNothing)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    kel_channel ch{};
    ch.channel = 5210;
    ch.channel_flags = CHANNEL_108A;
    kel_hal_chan_entry e = entry(5210, CHANNEL_108A);
    log_registers();
    EXPECT_EQ(kr7200ProcessIni(kh(), &ch, &e, 0), KH_STATUS_NOT_HANDLED);
    // Even the first write of a normal load, 7 to 0x9800, must be missing: the mode is checked
    // before the chip is touched.
    EXPECT_TRUE(chip().bus().log().empty());
}

/* The 1 us pause falls after every 64th write of the whole call, whatever
   table it is in; an empty table counts nothing. */
TEST_F(Kr7200RadioTest, PauseEvery64WritesAcrossTheCallsTables)
{
    ASSERT_NE(attach_chip(0x80, 1), nullptr);
    // Neither table reaches 64 rows alone, so a counter restarted for each table would never
    // pause. Counted across both, 40 mode rows and 24 common rows make 64.
    const Table modes = Table::rows(40, 6, 0x1030, 0x100);
    const Table common = Table::rows(40, 2, 0x0C00, 0x200);
    kr()->kh_ini.modes = modes.array();
    // The gain tables that the attach selected are emptied, or their rows would shift the place of
    // the 64th write.
    kr()->kh_ini.rx_gain = kr7200IniArray{};
    kr()->kh_ini.tx_gain = kr7200IniArray{};
    kr()->kh_ini.common = common.array();
    kel_channel ch{};
    ch.channel = 2412;
    ch.channel_flags = CHANNEL_G;
    kel_hal_chan_entry e = entry(2412, CHANNEL_G);
    log_registers();
    ASSERT_EQ(kr7200ProcessIni(kh(), &ch, &e, 0), KH_OK);
    const auto w = timed_writes();
    // Register 0x0C00 marks the first common row; whatever was written before it is skipped.
    size_t first_common = 0;
    while (first_common < w.size() && w[first_common].reg != 0x0C00)
        first_common++;
    ASSERT_LT(first_common + 24, w.size());
    /* Common row 23 is the 64th table write; the clock moves only after it. */
    EXPECT_EQ(w[first_common + 23].t, w[first_common].t);
    // Log times are in units of 100 ns, so 10 is 1 us.
    EXPECT_EQ(w[first_common + 24].t - w[first_common + 23].t, 10) << "1 us after the 64th write";
    // Rows 24 to 39 are writes 65 to 80. The next pause is due after write 128, so the clock
    // stands still here.
    EXPECT_EQ(w[first_common + 39].t, w[first_common + 24].t);
}

TEST_F(Kr7200RadioTest, AnalogRegistersSettleInPacedTablesFromMac80)
{
    // The analog register 0x7814 sits between two others, so the log shows on which side of it the
    // delay falls: none before it, 1000 units or 100 us after it.
    const Table t(2, {0x9A00, 1, 0x7814, 2, 0x9A04, 3});
    const kr7200IniArray a = t.array();
    for (uint32_t mac : {0x80u, 0x40u}) {
        ASSERT_NE(attach_chip(mac, 1), nullptr);
        for (uint32_t how : {KR7200_INI_PACED, 0u}) {
            log_registers();
            uint32_t count = 0;
            kr7200IniWrite(kh(), &a, 1, &count, how);
            const auto w = timed_writes();
            ASSERT_EQ(w.size(), 3u);
            EXPECT_EQ(w[1].t, w[0].t);
            EXPECT_EQ(w[2].t - w[1].t, (mac == 0x80 && how) ? 1000 : 0) << std::hex << mac << " " << how;
            // The running count goes up by one per row whether or not the table is paced, so later
            // tables carry on from the right number.
            EXPECT_EQ(count, 3u);
        }
    }
}

TEST_F(Kr7200RadioTest, AddacRow31ClearedInTheWorkingCopyOnly)
{
    struct Case {
        uint32_t mac, rev;
        bool cleared;
    } cases[] = {{0x0C, 0, true}, {0x0C, 1, true}, {0x0D, 1, true}, {0x0C, 2, false}};
    for (const auto& c : cases) {
        sim::Kr7200ChipConfig cfg = chip_of(c.mac, c.rev, c.mac != 0x0D);
        make_chip(cfg);
        put_image(sim::kr7200_default_image());
        ASSERT_NE(attach(), nullptr) << std::hex << c.mac;
        kr()->kh_tx_chainmask = 1;
        // The test table takes the row count of the table it replaces, so only the values differ.
        const uint32_t rows = kr()->kh_ini.addac.ia_rows_count;
        const Table addac = Table::rows(rows, 2, 0x989C, 0x7000);
        kr()->kh_ini.addac = addac.array();
        kel_channel ch{};
        ch.channel = 2412;
        ch.channel_flags = CHANNEL_G;
        kel_hal_chan_entry e = entry(2412, CHANNEL_G);
        log_registers();
        ASSERT_EQ(kr7200ProcessIni(kh(), &ch, &e, 0), KH_OK);
        std::vector<uint32_t> written;
        bool in = false;
        // ADDAC rows are recognised by position: writing 1 to 0x9830 opens the window and writing
        // another value there closes it.
        for (const auto& [reg, v] : writes()) {
            if (reg == 0x9830)
                in = v == 1;
            else if (in)
                written.push_back(v);
        }
        ASSERT_EQ(written.size(), rows) << std::hex << c.mac;
        for (uint32_t r = 0; r < rows; r++) {
            const uint32_t want = (r == 31 && c.cleared) ? 0 : addac.w[2 * r + 1];
            EXPECT_EQ(written[r], want) << std::hex << c.mac << " row " << std::dec << r;
        }
        // Row 31 still holds 0x71F1. Clearing it in the table would carry over to every later load
        // from the same table, also for a chip that must keep the row.
        EXPECT_EQ(addac.w[2 * 31 + 1], 0x7000u + 31 * 16 + 1) << "the table itself unchanged";
    }
}

/* The image's fix-up of the mode values applies to device 0x29 only, and
   only when bit 0 of the configuration's fix-up word is set. */
TEST_F(Kr7200RadioTest, Device0x29ModeValuesPassTheFixupTheConfigurationAsksFor)
{
    // Word 2 has another bit set and must do nothing, while 0x11 has bit 0 among others and must
    // work, so the bit is tested and not the whole word.
    struct Case {
        uint16_t devid;
        uint32_t fixup;
        uint32_t written;
    } cases[] = {{0x29, 1, 0x00400000}, {0x29, 0, 0}, {0x29, 2, 0}, {0x23, 1, 0}, {0x29, 0x11, 0x00400000}};
    // All mode values are zero, so the 0x00400000 expected with the fix-up can't come from the
    // table.
    const uint32_t modes[6] = {0x7894, 0, 0, 0, 0, 0};
    I im = sim::kr7200_default_image();
    im.set_version(14, 11);
    im.set8(I::kPwdClkInd, 1);
    for (const Case& c : cases) {
        config_.kc_common.kc_ini_fixup = c.fixup;
        make_chip(chip_of(0x80, 1));
        put_image(im);
        // The device id matters here, so attach is called directly, and the chain mask that
        // attach_chip would set is set by hand below.
        ASSERT_NE(attach(c.devid), nullptr) << status_;
        kr()->kh_tx_chainmask = 1;
        kr()->kh_ini.modes = kr7200IniArray{modes, 1, 6};
        kel_channel ch = chan(2412, CHANNEL_G);
        kel_hal_chan_entry e = entry(2412, CHANNEL_G);
        log_registers();
        ASSERT_EQ(kr7200ProcessIni(kh(), &ch, &e, 0), KH_OK);
        const auto w = writes_to(0x7894);
        ASSERT_FALSE(w.empty());
        // The first write is the one compared, as it is the one from the mode table.
        EXPECT_EQ(w.front(), c.written) << std::hex << c.devid << " fix-up word " << c.fixup;
    }
}

TEST_F(Kr7200RadioTest, FiveGhzTransmitGainOverrideOnlyForModes1And2)
{
    struct Case {
        uint16_t mhz;
        uint32_t flags;
        uint8_t override_on;  // the configuration's switch
        bool written;
    } cases[] = {{5180, CHANNEL_A, 1, true}, {5180, CHANNEL_5GHZ | CHANNEL_HT40PLUS, 1, true},
                 {2412, CHANNEL_G, 1, false}, {2412, CHANNEL_2GHZ | CHANNEL_HT40PLUS, 1, false},
                 {5180, CHANNEL_A, 0, false}};
    for (const auto& c : cases) {
        config_.kc_common.kc_tx_gain_5g_override = c.override_on;
        ASSERT_NE(attach_chip(0x80, 1), nullptr);
        // Row 29 is register 0xA274 + 4 * 29 = 0xA2E8. Its own values are 0x6D1 to 0x6D5, so the
        // override value can't be mistaken for the table's.
        const Table tx = Table::rows(31, 6, 0xA274, 0x500);
        kr()->kh_ini.tx_gain = tx.array();
        const uint32_t reg29 = tx.w[29 * 6];
        kel_channel ch{};
        ch.channel = c.mhz;
        ch.channel_flags = c.flags;
        kel_hal_chan_entry e = entry(c.mhz, c.flags);
        log_registers();
        ASSERT_EQ(kr7200ProcessIni(kh(), &ch, &e, 0), KH_OK);
        const auto w = writes_to(reg29);
        ASSERT_FALSE(w.empty());
        /* The transmit-power step writes the same register later (the
           placeholder table's rows run into the power-detector table). */
        EXPECT_EQ(std::find(w.begin(), w.end(), 0x8A592480u) != w.end(), c.written)
            << c.mhz << " " << std::hex << c.flags;
    }
}

TEST_F(Kr7200RadioTest, ResetTableLoadCallsTheRadioAndPower)
{
    ASSERT_NE(attach_chip(0x0C, 1), nullptr);
    kel_channel ch{};
    ch.channel = 5180;
    ch.channel_flags = CHANNEL_A;
    kel_hal_chan_entry e = entry(5180, CHANNEL_A);
    log_registers();
    ASSERT_EQ(kr7200ProcessIni(kh(), &ch, &e, 0), KH_OK);
    EXPECT_TRUE(wrote(0x9934)) << "the power-per-rate registers";
    EXPECT_TRUE(wrote(0xA280)) << "and chain 0's power-detector table";
    const auto w = writes();
    ASSERT_FALSE(w.empty());
    // This write must come before all the tables.
    EXPECT_EQ(w.front(), std::make_pair(0x9800u, 7u));
    EXPECT_EQ(chip().bus().peek(0xA22C), 0x11u) << "the kr7200 after revision 0";
    // Both bits, 5 and 25, must be set; the mask ignores the rest of the register.
    EXPECT_EQ(chip().bus().peek(0x8048) & 0x2000020, 0x2000020u);
    EXPECT_TRUE(wrote(0x9A00)) << "the RF gain table";
    EXPECT_TRUE(wrote(0x98F0) || wrote(0x989C)) << "the radio banks";
}

TEST_F(Kr7200RadioTest, OverridesByChip)
{
    // Starting from all ones shows which bits of 0x8344 are cleared: none for 0x0C and 0x40, bit 6
    // for 0x140, bits 6 and 20 for 0x80, and bits 6, 20 and 25 for 0x180. Register 0xA22C starts
    // at zero and becomes 0x11 on 0x0C after revision 0 and on 0x40.
    struct Case {
        uint32_t mac, rev;
        uint32_t r8344;  // from all ones
        bool a22c;
    } cases[] = {
        {0x0C, 0, 0xFFFFFFFF, false}, {0x0C, 1, 0xFFFFFFFF, true},       {0x40, 0, 0xFFFFFFFF, true},
        {0x80, 1, 0xFFEFFFBF, false}, {0x140, 0, 0xFFFFFFBF, false},     {0x180, 1, 0xFDEFFFBF, false},
    };
    for (const auto& c : cases) {
        ASSERT_NE(attach_chip(c.mac, c.rev), nullptr) << std::hex << c.mac;
        chip().bus().poke(0x8344, 0xFFFFFFFF);
        chip().bus().poke(0xA22C, 0);
        kel_channel ch{};
        log_registers();
        kr7200OverrideIni(kh(), &ch);
        EXPECT_EQ(chip().bus().peek(0x8344), c.r8344) << std::hex << c.mac;
        EXPECT_EQ(chip().bus().peek(0xA22C) == 0x11, c.a22c) << std::hex << c.mac << " r" << c.rev;
    }
}

TEST(Kr7200ModifyRfBits, FieldAcrossWordsAndLanes)
{
    // Positions count from 1 and each word gives eight bits to a lane, so first 5 is bit 4 of word
    // 0 and a six-bit field ends at bit 1 of word 1. The lane shifts this by eight bits: lane 2
    // turns 0xF0 into 0x00F00000.
    struct Case {
        uint32_t value, nbits, first, col;
        uint32_t w0, w1;
    } cases[] = {
        {0x3F, 6, 5, 0, 0x000000F0, 0x00000003},  // bits 4-7 of word 0, 0-1 of word 1
        {0x01, 6, 5, 0, 0x00000000, 0x00000002},  // reversed: the value's bit 0 lands last
        {0x20, 6, 5, 0, 0x00000010, 0x00000000},
        {0x3F, 6, 5, 2, 0x00F00000, 0x00030000},
        {0x05, 3, 1, 3, 0x05000000, 0x00000000},
    };
    for (const auto& c : cases) {
        // The third word is a guard: a field that ends in word 1 must not reach it.
        uint32_t bank[3] = {0, 0, 0};
        kr7200ModifyRfBits(bank, c.value, c.nbits, c.first, c.col);
        EXPECT_EQ(bank[0], c.w0) << c.value << " lane " << c.col;
        EXPECT_EQ(bank[1], c.w1) << c.value << " lane " << c.col;
        EXPECT_EQ(bank[2], 0u);
    }
    /* Bits outside the field stay. */
    uint32_t bank[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    // Writing zero over all ones shows that old field bits are cleared and not merely ORed over:
    // bits 4 to 7 of word 0 and 0 to 1 of word 1 go, and the other lanes keep theirs.
    kr7200ModifyRfBits(bank, 0, 6, 5, 0);
    EXPECT_EQ(bank[0], 0xFFFFFF0Fu);
    EXPECT_EQ(bank[1], 0xFFFFFFFCu);
}

}  // namespace
