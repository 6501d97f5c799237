// The single-chip variants' own calibrations against the simulated chip:
// the CL calibration over the distinct gain-table entries and its second
// attempt, the PA calibrations' successive approximation and back-off, and
// the kr7250's noise-immunity register column.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7200/kr7200_cal.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using kr7200_test::Kr7200Test;

// Runs the CL and PA calibrations and the loading of the noise-immunity column on simulated chips.
// start() attaches a chip, picks a 2.4 GHz HT20 channel and opens the register log, and table()
// loads a gain table. The simulated periphery is told beforehand what a calibration will find,
// such as result words, a PA code or a stuck comparator. The tests then compare the register
// writes, the restored registers and the back-off kept in the state with that.
class Kr7200CalSingleTest : public Kr7200Test {
protected:
    void start(uint32_t mac, uint32_t rev = 2)
    {
        ASSERT_NE(attach_of(mac, rev), nullptr);
        chan_ = chan(2412, CHANNEL_2GHZ | CHANNEL_HT20);
        log_registers();
    }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
    void poke(uint32_t reg, uint32_t v) { chip().bus().poke(reg, v); }
    // A gain table of these entries (gain index in bits 1-4), max = count - 1.
    void table(const std::vector<uint32_t>& entries)
    {
        for (size_t i = 0; i < entries.size(); i++)
            poke(0xA300 + 4 * (uint32_t)i, entries[i]);
        // Needs at least one entry, since size() - 1 would wrap on an empty vector. Four entries
        // give a maximum of 3 in bits 13-18; the low bits 0x7 are there to show that they survive.
        poke(0xA274, (uint32_t)(entries.size() - 1) << 13 | 0x7);
    }
    uint32_t max_gain() { return (peek(0xA274) >> 13) & 0x3F; }
    kel_channel chan_{};
};

TEST_F(Kr7200CalSingleTest, ClCalibrationRunsOnTheDistinctEntriesThenRestoresTheTable)
{
    start(0x140);
    /* entries 0-3 share gain index 2: one entry calibrated */
    table({0x04, 0x104, 0x204, 0x304});
    ASSERT_TRUE(kr7230ClCal(kh(), &chan_));
    const auto a274 = writes_to(0xA274);
    ASSERT_GE(a274.size(), 2u);
    EXPECT_EQ((a274.front() >> 13) & 0x3F, 0u) << "one entry during the calibration";
    EXPECT_EQ(max_gain(), 3u) << "restored";
    EXPECT_EQ(peek(0xA274) & 0x7, 0x7u);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(peek(0xA300 + 4 * i), 0x04u + 0x100 * i);
    EXPECT_EQ(chip().periph().cl_runs(), 1u);
    EXPECT_EQ(peek(0xA358) & 3, 0u);
    EXPECT_EQ(peek(0x982C) & 0x8000, 0x8000u);
    EXPECT_EQ(peek(0x9860) & 0x10000, 0u);

    /* distinct indices move to the front in order */
    table({0x02, 0x02, 0x06, 0x02, 0x08});
    log_registers();
    ASSERT_TRUE(kr7230ClCal(kh(), &chan_));
    const auto a304 = writes_to(0xA304), a308 = writes_to(0xA308);
    // The second write to each slot is the one compared. at() throws if there were fewer writes,
    // where an index would read past the end. Gain indices 1, 1, 3, 1, 4 leave three distinct
    // entries, hence the maximum of 2.
    EXPECT_EQ(a304.at(1), 0x06u);
    EXPECT_EQ(a308.at(1), 0x08u);
    EXPECT_EQ((writes_to(0xA274).front() >> 13) & 0x3F, 2u);

    /* 22 entries or more: refused before any table write */
    poke(0xA274, 22u << 13);
    log_registers();
    EXPECT_FALSE(kr7230ClCal(kh(), &chan_));
    EXPECT_FALSE(wrote(0xA300));

    /* never completing: false, left deduplicated with bit 1 set */
    table({0x02, 0x02});
    chip().set_offset_cal_reads(-1);
    EXPECT_FALSE(kr7230ClCal(kh(), &chan_));
    // The two equal entries became one, and without completion the maximum of 1 isn't put back.
    EXPECT_EQ(max_gain(), 0u);
    EXPECT_EQ(peek(0xA358) & 2, 2u);
}

TEST_F(Kr7200CalSingleTest, WorkaroundRunsAgainOnEmptyResults)
{
    // A result word has two fields, at bits 6 and 16, and a zero field counts as empty. One empty
    // field is tolerated; two cause a second run, whether they lie in one result or in two. The
    // level is 5 for revision 2 with synth 1 and 4 in the other repeated cases.
    const struct {
        uint32_t rev, synth;
        std::vector<uint32_t> first;
        uint32_t runs, level;
    } cases[] = {
        {2, 1, {0x1u << 6 | 0x1u << 16, 0x1u << 6 | 0x1u << 16}, 1, 0},   // nothing empty
        {2, 1, {0x1u << 6, 0x1u << 6 | 0x1u << 16}, 1, 0},               // one empty field
        {2, 1, {0x1u << 6, 0x1u << 16}, 2, 5},                           // two: again, kr7230E 2.0
        {2, 0, {0, 0x1u << 6 | 0x1u << 16}, 2, 4},                       // both fields of one result
        {3, 2, {0, 0}, 2, 4},
    };
    for (const auto& c : cases) {
        sim::Kr7200ChipConfig cfg = chip_of(0xC0, c.rev);
        cfg.synth_7868 = c.synth;
        make_chip(cfg);
        put_image(sim::kr7200_default_image());
        ASSERT_NE(attach(), nullptr);
        chan_ = chan(2412, CHANNEL_2GHZ | CHANNEL_HT20);
        table({0x02, 0x04});
        // Bits 8-10 of this value are 6, which differs from both levels, so the level check can't
        // pass on the original contents.
        poke(0x7830, 0x12345678);
        // The second set has no empty field, so the repeated run finds complete results.
        chip().periph().set_cl_results({c.first, {0x1u << 6 | 0x1u << 16, 0x1u << 6 | 0x1u << 16}});
        log_registers();
        ASSERT_TRUE(kr7230ClCalWAR(kh(), &chan_));
        EXPECT_EQ(chip().periph().cl_runs(), c.runs) << c.rev << " " << c.synth;
        if (c.runs == 2) {
            EXPECT_EQ((writes_to(0x7830).front() >> 8) & 7, c.level) << c.rev << " " << c.synth;
        }
        EXPECT_EQ(peek(0x7830), 0x12345678u) << "restored";
    }
}

TEST_F(Kr7200CalSingleTest, PaCalibrationFindsTheCodeAndBacksOff)
{
    for (uint32_t mac : {0x140u, 0xC0u}) {
        start(mac, 1);
        chip().periph().set_pa_code(0x55);
        poke(0x786C, 0x11);
        poke(0x7838, 0xE0000002);
        poke(0x7834, 0x7800);
        auto run = [&](bool first) {
            if (mac == 0x140)
                kr7250PACal(kh(), &chan_, first);
            else
                kr7230PACal(kh(), &chan_, first);
        };
        run(true);
        EXPECT_EQ(kr()->kh_pa_cal_code, 0x55u) << std::hex << mac;
        EXPECT_EQ(kr()->kh_pa_cal_skip, 0u);
        if (mac == 0x140) {
            EXPECT_EQ((peek(0x7834) >> 20) & 0x7F, 0x55u);
        } else {
            // This chip splits the seven-bit code: 0x55 >> 1 = 0x2A goes here and the lowest bit,
            // 1, to bit 25 of 0x7828. The other chip keeps the code whole.
            EXPECT_EQ((peek(0x7834) >> 20) & 0x3F, 0x2Au);
            EXPECT_EQ((peek(0x7828) >> 25) & 1, 1u);
            EXPECT_EQ(peek(0x7834) & 0x7800, 0x7800u) << "bits 11-14 as they were";
        }
        EXPECT_EQ(peek(0x7834) & 1, 1u);
        EXPECT_EQ(peek(0x9808) & 0x8000000, 0u);
        EXPECT_EQ(peek(0x786C), 0x11u) << "restored";
        EXPECT_EQ(peek(0x7838), 0xE0000002u) << "restored";
        EXPECT_EQ(writes_to(0x7868).front(), 0xCA0358A0u);

        run(false);
        // Finding the same code again doubles the number of runs to skip: 2, 4, 8, then it stays
        // at 8.
        EXPECT_EQ(kr()->kh_pa_cal_skip, 2u);
        run(false);
        EXPECT_EQ(kr()->kh_pa_cal_skip, 4u);
        run(false);
        run(false);
        EXPECT_EQ(kr()->kh_pa_cal_skip, 8u) << "the back-off stops at 8";
        chip().periph().set_pa_code(0x40);
        run(false);
        EXPECT_EQ(kr()->kh_pa_cal_skip, 0u) << "a new code";
        EXPECT_EQ(kr()->kh_pa_cal_code, 0x40u);
        run(false);
        EXPECT_EQ(kr()->kh_pa_cal_skip, 2u);
        // The code is still 0x40 here, so the reset to 0 comes from the first-run argument and not
        // from a changed result.
        run(true);
        EXPECT_EQ(kr()->kh_pa_cal_skip, 0u) << "a first run starts again";
    }
}

TEST_F(Kr7200CalSingleTest, StuckComparatorIsRetriedTenTimesOnTheFirstBit)
{
    start(0x140, 1);
    chip().periph().set_pa_stuck(true);
    const int64_t t0 = plat::now_us();
    kr7250PACal(kh(), &chan_, true);
    // The growing waits add up to 100 * (1 + 2 + ... + 10) = 5500 us.
    EXPECT_GE(plat::now_us() - t0, 100 * 55) << "100, 200, ... 1000 us";
    EXPECT_EQ(kr()->kh_pa_cal_code, 0x7Fu);
}

TEST_F(Kr7200CalSingleTest, Kr7230WithGainType1NeverRunsThePaCalibration)
{
    ASSERT_NE(attach_of(0xC0, 1), nullptr);
    kr()->kh_image[31] = 1;   // the 4k layout's transmit-gain type
    log_registers();
    kr7230PACal(kh(), &chan_, true);
    // The whole log is checked and not just the writes, so the calibration has to return before it
    // even reads a register.
    EXPECT_TRUE(chip().bus().log().empty());
}

TEST_F(Kr7200CalSingleTest, Kr7250AniColumnKeepsTheUpperBitsOfA208)
{
    start(0x140);
    // Two rows of six words: the register, then a value for each of five mode columns. Static,
    // because the table entry made below points into this array.
    static const uint32_t rows[] = {0x9850, 1, 2, 3, 4, 5,
                                    0xA208, 0x11, 0x22, 0x33, 0x44, 0xFFFFFF55};
    kr()->kh_ini.kr7250_ani_modes = kr7200IniArray{rows, 2, 6};
    poke(0xA208, 0xABCDEF00);
    kr7250LoadAniReg(kh(), &chan_);   // 2 GHz HT20: column 4
    EXPECT_EQ(peek(0x9850), 4u);
    // Of the column's 0x44 the low six bits, 0x04, are used, and the rest of the register is kept:
    // 0xABCDEF04.
    EXPECT_EQ(peek(0xA208), 0xABCDEF00u | (0x44u & 0x3F));
    kel_channel turbo = chan(5210, CHANNEL_5GHZ | CHANNEL_TURBO);
    log_registers();
    kr7250LoadAniReg(kh(), &turbo);
    EXPECT_TRUE(writes().empty()) << "no column for the mode";
}

}  // namespace
