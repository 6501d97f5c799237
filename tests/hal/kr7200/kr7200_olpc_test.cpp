// Open-loop power control and the transmit power limit of the kr7200
// family against the simulated chip: the kr7220's detector offsets and the
// kr7240's correction fields following the thermometer, and the limit
// re-running the transmit-power step of the current channel.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7200/kr7200_olpc.h"
#include "hal/kr7200/kr7200_state.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using I = sim::Kr7200DefaultImage;
using S = sim::Kr7200Image7240;
using kr7200_test::Kr7200Test;

// Attaches a simulated chip, sets its thermometer, runs the temperature compensation and compares
// the registers with hand-worked values. at() sets the temperature before it restarts the register
// log, so writes() afterwards shows that one compensation pass alone. The power limit test drives
// the same device state through the current channel instead.
class Kr7200OlpcTest : public Kr7200Test {
protected:
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
    uint32_t offset(uint32_t i) { return (peek(0xA300 + 4 * i) >> 12) & 0x7F; }
    /* A kr7220 r1 with detector offsets 10 + i at calibration temperature
       100, after the initialisation. */
    void kr7220(uint8_t dac_setting)
    {
        I im = sim::kr7200_default_image();
        im.set8(I::kOpenLoop, 1);
        im.set8(I::kDacSetting5G, dac_setting);
        ASSERT_NE(attach_of(0x80, 1, im), nullptr);
        // Bits 12-18 hold the offset, and 10 + i fits them. The bits around them get a known
        // pattern so that a rewrite of the whole register shows.
        for (uint32_t i = 0; i < KR7200_OLPC_DETECTORS; i++)
            chip().bus().poke(0xA300 + 4 * i, 0xF0000FFF | (10 + i) << 12);
        kr7200OpenLoopPowerControlInit(kh());
        kr()->kh_olpc_temp_init = 100;
    }
    void at(uint32_t t)
    {
        chip().periph().set_temperature(t);
        log_registers();
        kh()->kh_olpc_temp_compensation(kh());
    }
};

TEST_F(Kr7200OlpcTest, Kr7220DetectorOffsetsFollowTheTemperature)
{
    // The deltas fit (t - 100 + 4) / 8 with DAC setting 1 and (t - 100 + 5) / 10 with 0, cut
    // toward zero: 116 gives 20 / 8 = 2, and 84 gives -11 / 10 = -1.
    struct Case {
        uint8_t dac;
        uint32_t t;
        int32_t delta;    // expected; 0: nothing written
    } cases[] = {
        {1, 100, 0}, {1, 103, 0}, {1, 104, 1}, {1, 116, 2}, {1, 93, 0}, {1, 88, -1},
        {0, 104, 0}, {0, 105, 1}, {0, 94, 0}, {0, 84, -1}, {0, 140, 4},
    };
    for (const Case& c : cases) {
        kr7220(c.dac);
        at(c.t);
        if (!c.delta) {
            EXPECT_TRUE(writes().empty()) << (int)c.dac << " " << c.t << ": the same delta as after initialisation";
            continue;
        }
        EXPECT_EQ(kr()->kh_olpc_last_delta, c.delta) << (int)c.dac << " " << c.t;
        EXPECT_EQ(offset(0), 10u) << "gain step 0 untouched";
        for (uint32_t i = 1; i < KR7200_OLPC_DETECTORS; i++)
            EXPECT_EQ(offset(i), (uint32_t)(10 + (int32_t)i - c.delta)) << c.t << " step " << i;
        EXPECT_EQ(peek(0xA304) & ~0x7F000u, 0xF0000FFFu) << "other bits kept";
    }

    /* the same delta again writes nothing; offsets never go below 0 */
    kr7220(0);
    at(200);
    EXPECT_EQ(kr()->kh_olpc_last_delta, 10);
    EXPECT_EQ(offset(1), 1u);
    at(201);
    EXPECT_TRUE(writes().empty());
    at(255);
    EXPECT_EQ(offset(1), 0u) << "11 - 16 floored at 0";
    // 31 - 16 = 15 counts from the initial offset of 31. Counting from the 21 left by the pass at
    // 200 would give 5.
    EXPECT_EQ(offset(21), 15u);

    /* no calibration temperature, or no reading: nothing */
    kr()->kh_olpc_temp_init = 0;
    at(150);
    EXPECT_TRUE(writes().empty());
    kr()->kh_olpc_temp_init = 100;
    // Temperature 0 counts as no reading. Taken as a real value it would give -95 / 10 = -9 and
    // move the offsets.
    at(0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7200OlpcTest, Kr7240EnablesOpenLoopAndWritesTheCorrectionFromTheSlope)
{
    make_chip(chip_of(0x180, 1));
    S im = sim::kr7200_image_7240();
    im.set8(S::kTempSlope, (uint8_t)-8);
    put_image_7240(im);
    ASSERT_NE(attach(), nullptr);
    log_registers();
    kr7200OpenLoopPowerControlInit(kh());
    EXPECT_EQ(peek(0xA27C) >> 31, 1u);
    EXPECT_EQ((peek(0x7898) >> 14) & 3, 2u);
    EXPECT_FALSE(wrote(0xA300)) << "no detector offsets on the kr7240";

    kr()->kh_olpc_temp_init = 100;
    chip().bus().poke(0xA398, 0xFFFFFFFF);
    at(110);
    // 10 degrees times 4 is 40, and 40 / -8 = -5, which is 0x3B in six-bit two's complement.
    EXPECT_EQ((peek(0xA398) >> 10) & 0x3F, (uint32_t)(-5 & 0x3F)) << "(10 * 4) / -8";
    EXPECT_EQ(peek(0xA398) | (0x3Fu << 10), 0xFFFFFFFFu) << "other bits kept";
    EXPECT_EQ((peek(0xB398) >> 10) & 0x3F, (uint32_t)(-5 & 0x3F));
    at(110);
    EXPECT_TRUE(wrote(0xA398)) << "written again: no comparison with the last";
    at(99);
    EXPECT_EQ((peek(0xA398) >> 10) & 0x3F, 0u) << "(-1 * 4) / -8 toward zero";

    im.set8(S::kTempSlope, 0);
    put_image_7240(im);
    ASSERT_NE(attach(), nullptr);
    kr()->kh_olpc_temp_init = 100;
    // All ones first, so that the 0 expected below must come from a write and not from a field
    // that was clear already.
    chip().bus().poke(0xA398, 0xFFFFFFFF);
    at(150);
    EXPECT_EQ((peek(0xA398) >> 10) & 0x3F, 0u) << "slope 0 writes 0";
}

TEST_F(Kr7200OlpcTest, PowerLimitIsCappedAndReappliedOnTheCurrentChannel)
{
    ASSERT_NE(attach_of(0x80, 1), nullptr);
    // False says that no channel took the limit, yet both values are stored, as the next two
    // checks show.
    EXPECT_FALSE(kh()->kh_set_tx_power_limit(kh(), 200, 7, 0)) << "no current channel";
    EXPECT_EQ(kh()->kh_power_limit, 63) << "stored as 63";
    EXPECT_EQ(kh()->kh_power_limit_extra, 7);

    kel_hal_chan_entry e = entry(2437, CHANNEL_G | CHANNEL_HT20);
    e.max_reg_tx_power = 30;
    set_channels({e});
    kh()->kh_curchan = find(2437, CHANNEL_G | CHANNEL_HT20);
    kr()->kh_tx_chainmask = 1;   // as a reset leaves it
    log_registers();
    EXPECT_TRUE(kh()->kh_set_tx_power_limit(kh(), 20, 0, 0));
    EXPECT_EQ(kh()->kh_power_limit, 20);
    // The field reads as the power plus 10: 20 gives 30 here, and the image's 32 gives 42 below.
    EXPECT_EQ(peek(0x9934) & 0x3F, 20u + 10) << "OFDM rates held at the limit";
    // 63 lies above the image's target of 32, so the target decides again; the earlier cut to 20
    // must leave the target itself unchanged.
    EXPECT_TRUE(kh()->kh_set_tx_power_limit(kh(), 63, 0, 0));
    EXPECT_EQ(peek(0x9934) & 0x3F, 32u + 10) << "the image's target again";
}

}  // namespace
