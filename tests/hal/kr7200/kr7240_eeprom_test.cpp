// The 7240-type calibration-image layout (kr7240) against the simulated
// chip: fill and check, parameter answers, board values, the open- and
// closed-loop power-calibration step and the transmit-power step.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_power_curve.h"
#include "hal/kr7200/kr7240_eeprom.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using S = sim::Kr7200Image7240;
using kr7200_test::Kr7200Test;

constexpr uint32_t HT20 = CHANNEL_G | CHANNEL_HT20;
constexpr uint32_t HT40 = CHANNEL_G | CHANNEL_HT40PLUS;

class Kr7240EepromTest : public Kr7200Test {
protected:
    /* A kr7240 with the image attached: the status. */
    uint32_t load(const S& im, bool other_order = false)
    {
        make_chip(chip_of(0x180, 1));
        put_image_7240(im, other_order);
        new_state();
        return kr_ ? kr7200EepromAttach(kh()) : 0xFFFFFFFF;
    }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
    bool board(uint32_t flags = HT20)
    {
        e_ = entry(2437, flags);
        log_registers();
        return kr7240EepromSetBoardValues(kh(), &e_);
    }
    uint32_t power(uint16_t mhz = 2437, uint32_t flags = HT20, uint8_t chains = 1)
    {
        e_ = entry(mhz, flags);
        kr()->kh_tx_chainmask = chains;   // as the reset leaves it
        log_registers();
        return kr7200EepromKr7240SetTransmitPower(kh(), kr()->kh_image, &e_, 0, 0, 60, 60);
    }
    /* The PDADC entries of a chain's table as written. */
    std::vector<uint8_t> pdadc(uint32_t chain)
    {
        std::vector<uint8_t> t;
        for (uint32_t w = 0; w < 32; w++)
            for (uint32_t b = 0; b < 4; b++)
                t.push_back((uint8_t)(peek(0xA280 + 0x1000 * chain + 4 * w) >> (8 * b)));
        return t;
    }
    kel_hal_chan_entry e_{};
};

TEST_F(Kr7240EepromTest, FillReads363WordsFromWord0x80AndSwapsTheSpursBack)
{
    S im = sim::kr7200_image_7240();
    for (uint32_t i = 0; i < 5; i++)
        im.set16(S::kSpurs + 4 * i, (uint16_t)(0x1200 + i));
    ASSERT_EQ(load(im), KH_OK);
    EXPECT_EQ(chip().eeprom_reads(), 363u + 1) << "the image and the magic";
    for (uint32_t i = 0; i < S::kSize; i++)
        if (i != S::kChecksum && i != S::kChecksum + 1) {
            ASSERT_EQ(kr()->kh_image[i], im.bytes[i]) << i;
        }

    /* the other byte order: every multi-byte field back, the odd-offset
       spur frequencies included */
    ASSERT_EQ(load(im, true), KH_OK);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(kr7200_image16(kr(), S::kSpurs + 4 * i), 0x1200u + i) << i;
    uint32_t ant = 0;
    EXPECT_EQ(kr7240EepromGetAntCfg(kh(), nullptr, 0, &ant), KH_OK);
    EXPECT_EQ(ant, 0x0304u);
    EXPECT_EQ(kr7200_image16(kr(), S::kAntCtrlChain + 4), 0x0203u);
    EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_REG_0), 0x10u);
    EXPECT_EQ(kr7240EepromGetAntCfg(kh(), nullptr, 1, &ant), KH_STATUS_NOT_HANDLED);

    /* a flash image has no magic word to read */
    make_chip(chip_of(0x180, 1));
    put_image_7240(im);
    chip().eeprom()[0] = 0x1111;
    config_.kc_common.kc_image_source = 0;
    new_state();
    EXPECT_EQ(kr7200EepromAttach(kh()), KH_OK);
    EXPECT_EQ(chip().eeprom_reads(), 363u);
}

TEST_F(Kr7240EepromTest, ParameterAnswersByMinorVersion)
{
    S im = sim::kr7200_image_7240();
    im.set8(S::kChainThreshold, (uint8_t)-7);
    im.set8(S::kTempSlope, (uint8_t)-3);
    im.set8(S::kTempSlope2, 5);
    im.set8(S::kDeviceType, 0x15);
    struct Case {
        uint16_t minor;
        uint32_t slope, slope2;
    } cases[] = {{3, (uint32_t)-3, 5}, {2, (uint32_t)-3, 0}, {1, 0, 0}};
    for (const Case& c : cases) {
        im.set_version(14, c.minor);
        ASSERT_EQ(load(im), KH_OK) << c.minor;
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_TEMPSENSE_SLOPE), c.slope) << c.minor;
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_TEMPSENSE_SLOPE_PAL_ON), c.slope2) << c.minor;
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_NFTHRESH_2), (uint32_t)-7);
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_OL_PWRCTRL), 1u);
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_TX_MASK), 3u);
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_DEV_TYPE_BIT4), 1u);
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_MINOR_REV), c.minor);
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_PWR_TABLE_OFFSET), 0u) << "27 answers 0";
        EXPECT_EQ(kr7240EepromGetParam(kh(), KR7200_EEP_MAC_MSW), 0x0003u);
    }
}

TEST_F(Kr7240EepromTest, BoardValuesOfBothChains)
{
    S im = sim::kr7200_image_7240();
    im.set8(S::kAtten + 1, 0x11);
    im.set8(S::kMarginB + 1, 0x0A);
    im.set8(S::kIqCorrI + 1, 0x05);
    for (uint32_t i = 0; i < 6; i++)
        im.set8(S::kAnalogBias + i, (uint8_t)(i + 1));
    im.set8(S::kXpaBiasLevel, 2);
    im.set8(S::kSettling, 0x20);
    im.set8(S::kSettlingHt40, 0x30);
    ASSERT_EQ(load(im), KH_OK);
    chip().bus().poke(0x7808, 0xFFFFFFFF);
    ASSERT_TRUE(board());
    EXPECT_EQ(peek(0x9964), 0x0304u);
    EXPECT_EQ(peek(0x9960), 0x0102u);
    EXPECT_EQ(peek(0xA960), 0x0203u) << "chain 1 at +0x1000";
    EXPECT_EQ((peek(0xA848) >> 7) & 0x7F, 0x11u);
    EXPECT_EQ((peek(0xB20C) >> 12) & 0x1F, 0x0Au);
    EXPECT_EQ((peek(0xA920) >> 5) & 0x3F, 0x05u);
    const uint32_t bias = 1u << 29 | 2u << 26 | 3u << 23 | 4u << 20 | 5u << 17 | 6u << 14;
    EXPECT_EQ(peek(0x7808), 0x3FFFu | bias) << "low 14 bits kept";
    EXPECT_EQ(peek(0x785C) & ~0x3FFFu, bias);
    EXPECT_EQ(peek(0x78B4) >> 30, 2u);
    EXPECT_EQ((peek(0x9844) >> 7) & 0x7F, 0x20u);
    ASSERT_TRUE(board(HT40));
    EXPECT_EQ((peek(0x9844) >> 7) & 0x7F, 0x30u);

    /* antenna configuration 1 is not in the image: 0x9964 left alone */
    config_.kc_common.kc_ant_config_index = 1;
    ASSERT_EQ(load(im), KH_OK);
    ASSERT_TRUE(board());
    EXPECT_FALSE(wrote(0x9964));
    EXPECT_TRUE(wrote(0x9960));
}

TEST_F(Kr7240EepromTest, StrongSignalTablesInStationMode)
{
    ASSERT_EQ(load(sim::kr7200_image_7240()), KH_OK);
    kh()->kh_config.kc_common.kc_rssi_tx_power = 1;
    chip().bus().poke(kr7200_rssi_txpower_regs[0], 0x10101010);
    chip().bus().poke(0x7808, 0x12345678);
    kh()->kh_opmode = HAL_M_HOSTAP;
    ASSERT_TRUE(board());
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[0][0], 0u) << "not an access point";
    kh()->kh_opmode = HAL_M_STA;
    ASSERT_TRUE(board());
    const uint32_t r = peek(kr7200_rssi_txpower_regs[0]);
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[0][0], r + 0x02020202);
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[1][0], r);
    EXPECT_EQ(kr()->kh_rssi_txpower_sets[2][0], r);
    EXPECT_EQ(kr()->kh_rssi_analog[0][0], peek(0x7808));
    EXPECT_EQ(kr()->kh_rssi_analog[1][0], 0x06DB6400u);
    EXPECT_EQ(kr()->kh_rssi_analog[2][1], 0x06DB6800u);
}

/* Open loop: each chain's power from its piers into 0xA398/0xB398, no
   PDADC table, no gain boundaries; the HT40 fields without the increment. */
TEST_F(Kr7240EepromTest, OpenLoopPowerPerChainFromThePiers)
{
    S im = sim::kr7200_image_7240();
    im.set_open_loop_pier(1, 0, -3);
    im.set_open_loop_pier(1, 1, -6);
    ASSERT_EQ(load(im), KH_OK);
    struct Case {
        uint16_t mhz;
        uint8_t chain0, chain1;
    } cases[] = {
        {2412, 30, (uint8_t)-3},       // on pier 0
        {2422, 31, (uint8_t)-4},       // between piers 0 and 1: -9 / 2 toward zero
        {2484, 34, 34},                // past the last pier: clamped to it
    };
    for (const Case& c : cases) {
        ASSERT_EQ(power(c.mhz, HT20, 3), KH_OK) << c.mhz;
        EXPECT_EQ((peek(0xA398) >> 16) & 0xFF, c.chain0) << c.mhz;
        EXPECT_EQ((peek(0xB398) >> 16) & 0xFF, c.chain1) << c.mhz;
        EXPECT_EQ(peek(0xA270) >> 24 & 3, 3u);
        EXPECT_EQ(peek(0xB270) >> 24 & 3, 3u);
        EXPECT_FALSE(wrote(0xA280) || wrote(0xB280)) << "no PDADC table";
        EXPECT_FALSE(wrote(0xA26C));
    }
    EXPECT_EQ(kr()->kh_olpc_temp_init, 100) << "the calibration temperature";

    ASSERT_EQ(power(2437, HT40, 1), KH_OK);
    EXPECT_EQ(peek(0xA3CC), 0x26262626u) << "28 + 10 per HT40 rate, no increment";
}

TEST_F(Kr7240EepromTest, ClosedLoopTablesOfTheChainsAndTheShift)
{
    S im = sim::kr7200_image_7240(false);
    ASSERT_EQ(load(im), KH_OK);
    ASSERT_EQ(power(), KH_OK);
    const std::vector<uint8_t> base = pdadc(0);
    EXPECT_EQ(peek(0xA26C) & 0xF, 10u) << "overlap of minor 3";
    EXPECT_TRUE(wrote(0xB280)) << "chain 1 has its table";
    EXPECT_FALSE(wrote(0xB26C)) << "boundaries of chain 0 only";
    EXPECT_FALSE(wrote(0xA398));

    im.set8(S::kPowerTableOffset, (uint8_t)-4);
    ASSERT_EQ(load(im), KH_OK);
    ASSERT_EQ(power(), KH_OK);
    const std::vector<uint8_t> shifted = pdadc(0);
    for (uint32_t j = 0; j < 126; j++)
        ASSERT_EQ(shifted[j], base[j + 2]) << j;
    EXPECT_EQ(shifted[126], base[126]) << "the former entry 126 repeated";
    EXPECT_EQ(shifted[127], base[126]);

    /* chain 0 off: chain 1 only, no gain boundaries */
    im.set8(S::kPowerTableOffset, (uint8_t)-5);
    im.set8(S::kTxChainMask, 2);
    ASSERT_EQ(load(im), KH_OK);
    ASSERT_EQ(power(), KH_OK);
    EXPECT_TRUE(wrote(0xB280));
    EXPECT_FALSE(wrote(0xA280));
    EXPECT_FALSE(wrote(0xA26C));

    /* minor 1: the overlap already in 0xA26C, an HT40 increment of 2 */
    im.set8(S::kTxChainMask, 3);
    im.set_version(14, 1);
    im.set8(S::kHt40PowerInc, 6);
    ASSERT_EQ(load(im), KH_OK);
    chip().bus().poke(0xA26C, 0x7);
    ASSERT_EQ(power(2437, HT40), KH_OK);
    EXPECT_EQ(peek(0xA26C) & 0xF, 7u);
    EXPECT_EQ(peek(0xA3CC) & 0x3F, 28u + 10 + 2);
}

/* The image's closed-loop piers carry different single powers (8p and
   40 + 8p quarter dB for its two gains at pier p): a channel between two
   piers is calibrated with the powers interpolated between theirs, and its
   gain boundaries lie between the piers' (10 and 20 at pier 0, 14 and 24 at
   pier 1). */
TEST_F(Kr7240EepromTest, ClosedLoopChannelBetweenPiersOfDifferentPowersGetsItsCurve)
{
    S im = sim::kr7200_image_7240(false);
    ASSERT_EQ(load(im), KH_OK);
    struct Case {
        uint16_t mhz;
        uint32_t b0, b1;
    } cases[] = {
        {2412, 10, 20},   // on pier 0
        {2422, 11, 21},   // bin 122 between pier 0 (112) and pier 1 (137): powers 3 and 43
        {2437, 14, 24},   // on pier 1
        {2452, 15, 25},   // bin 152 between pier 1 and pier 2 (172): powers 10 and 50
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        ASSERT_EQ(power(c.mhz), KH_OK);
        const uint32_t b = peek(0xA26C);
        EXPECT_EQ((b >> 4) & 0x3F, c.b0);
        EXPECT_EQ((b >> 10) & 0x3F, c.b1);
        EXPECT_EQ((b >> 16) & 0x3F, c.b1) << "the last boundary copied";
        EXPECT_TRUE(wrote(0xA280) && wrote(0xB280)) << "both chains' tables";
    }
}

/* What fails the step, and writes no power register: a 5 GHz channel, and a
   table offset outside -5..59 (the shift would leave the 128-entry table). */
TEST_F(Kr7240EepromTest, RefusedChannelsAndOffsets)
{
    S im = sim::kr7200_image_7240(false);
    ASSERT_EQ(load(im), KH_OK);
    EXPECT_EQ(power(5180, CHANNEL_A | CHANNEL_HT20), KH_STATUS_RESET_FAILED);
    EXPECT_TRUE(writes().empty());
    for (int8_t t : {(int8_t)-6, (int8_t)60, (int8_t)-128}) {
        im.set8(S::kPowerTableOffset, (uint8_t)t);
        ASSERT_EQ(load(im), KH_OK);
        EXPECT_EQ(power(), KH_STATUS_RESET_FAILED) << (int)t;
        EXPECT_TRUE(writes().empty()) << (int)t;
    }
    im.set8(S::kPowerTableOffset, 59);
    ASSERT_EQ(load(im), KH_OK);
    EXPECT_EQ(power(), KH_OK) << "the whole table shifted out";
}

TEST_F(Kr7240EepromTest, MaximumPowerLevelCountsTheChains)
{
    ASSERT_EQ(load(sim::kr7200_image_7240()), KH_OK);
    kh()->kh_config.kh_tpcEnabled = 0;
    ASSERT_EQ(power(2437, HT20, 1), KH_OK);
    EXPECT_EQ(kh()->kh_max_power_level, 30) << "the HT20 target";
    EXPECT_FALSE(wrote(0x993C));
    ASSERT_EQ(power(2437, HT20, 3), KH_OK);
    EXPECT_EQ(kh()->kh_max_power_level, 36) << "two chains: + 6";
    ASSERT_EQ(power(2437, HT40, 7), KH_OK);
    EXPECT_EQ(kh()->kh_max_power_level, 38) << "three chains: + 10";
    ASSERT_EQ(power(2437, CHANNEL_G, 1), KH_OK);
    EXPECT_EQ(kh()->kh_max_power_level, 32) << "legacy: the OFDM target";

    kh()->kh_config.kh_tpcEnabled = 1;
    ASSERT_EQ(power(), KH_OK);
    EXPECT_EQ(peek(0x993C), 0x40u);

    /* an emulated image: nothing written by the power step */
    kr()->kh_emulated_image = 1;
    EXPECT_EQ(power(), KH_OK);
    EXPECT_TRUE(writes().empty());
}

}  // namespace
