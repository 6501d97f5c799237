// The 4k calibration-image layout (kr7230, kr7250) against the simulated
// chip: fill and check, parameter answers, board values by image version
// and bias model, the power-calibration and transmit-power steps.
#include <gtest/gtest.h>

#include <vector>

#include "hal/kr7200/kr7200_eeprom_4k.h"
#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_power_curve.h"
#include "hal/kr7200/kr7200_reg.h"
#include "platform/sim_control.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using F = sim::Kr7200Image4k;
using kr7200_test::Kr7200Test;

// Loads 4k calibration images into a simulated chip and checks the image as read, the answers to
// parameter queries and the registers written by the board-value and transmit-power steps. Each
// test edits a default image, passes it to load(), which builds a new chip and state, then calls
// board() or power(). Both of these start a new register log, so wrote() speaks only of the latest
// step. Anything a test changes in the state or registers has to come after load(), because the
// next load starts over.
constexpr uint32_t HT20 = CHANNEL_G | CHANNEL_HT20;
constexpr uint32_t HT40 = CHANNEL_G | CHANNEL_HT40PLUS;

class Kr7200Eeprom4kTest : public Kr7200Test {
protected:
    /* A chip of the MAC version with the image attached: the status. */
    uint32_t load(const F& im, uint32_t mac = 0xC0, bool other_order = false)
    {
        make_chip(chip_of(mac, 2));
        put_image_4k(im, other_order);
        new_state();
        // 0xFFFFFFFF marks a state that could not be made, so that a test fails on its status
        // check instead of using a null kh().
        return kr_ ? kr7200EepromAttach(kh()) : 0xFFFFFFFF;
    }
    uint32_t peek(uint32_t reg) { return chip().bus().peek(reg); }
    void poke(uint32_t reg, uint32_t v) { chip().bus().poke(reg, v); }
    bool board(uint32_t flags = HT20)
    {
        // The entry is a member so that it outlives the call. Logging starts here, which leaves
        // the writes of load() and of earlier steps out of the log.
        e_ = entry(2437, flags);
        log_registers();
        return kr7200Eeprom4kSetBoardValues(kh(), &e_);
    }
    uint32_t power(uint32_t flags = HT20)
    {
        e_ = entry(2437, flags);
        // The power step covers only the chains in this mask, and no reset has run here to set it.
        kr()->kh_tx_chainmask = 1;   // as the reset leaves it
        log_registers();
        return kr7200Eeprom4kSetTransmitPower(kh(), kr()->kh_image, &e_, 0, 0, 60, 60);
    }
    kel_hal_chan_entry e_{};
};

TEST_F(Kr7200Eeprom4kTest, FillReads188WordsFromWord0x40AndChecksTheImage)
{
    F im = sim::kr7200_image_4k();
    ASSERT_EQ(load(im), KH_OK);
    EXPECT_EQ(chip().eeprom_reads(), 188u + 1) << "the image and the magic";
    for (uint32_t i = 0; i < F::kSize; i++) {
        // The two checksum bytes are left out; the local image need not hold the value that was
        // put on the chip.
        if (i != F::kChecksum && i != F::kChecksum + 1) {
            ASSERT_EQ(kr()->kh_image[i], im.bytes[i]) << i;
        }
    }

    /* the other byte order: words swapped back, then the multi-byte fields */
    im.set16(F::kSpurs, 0x1234);
    ASSERT_EQ(load(im, 0xC0, true), KH_OK);
    uint32_t ant = 0;
    EXPECT_EQ(kr7200Eeprom4kGetAntCfg(kh(), nullptr, 0, &ant), KH_OK);
    // A field of several bytes is right only if the fields are swapped as well as the words: the
    // 16-bit 0x1234 below would otherwise read as 0x3412.
    EXPECT_EQ(ant, 0x0304u);
    EXPECT_EQ(kr7200Eeprom4kGetParam(kh(), KR7200_EEP_REG_0), 0x10u);
    EXPECT_EQ(kr7200_image16(kr(), F::kSpurs), 0x1234u);
    // This layout has a single antenna configuration, number 0.
    EXPECT_EQ(kr7200Eeprom4kGetAntCfg(kh(), nullptr, 1, &ant), KH_STATUS_NOT_HANDLED);

    /* a bad checksum, minor 0 */
    make_chip(chip_of(0xC0, 2));
    auto words = sim::kr7200_eeprom_words_4k(im);
    // Flips one bit after the checksum was worked out, so the sum no longer matches.
    words[F::kEepromStart + 10] ^= 1;
    chip().eeprom() = words;
    new_state();
    EXPECT_EQ(kr7200EepromAttach(kh()), KH_STATUS_BAD_CHECKSUM);
    im.set_version(14, 0);
    // A minor version of 0 is refused with the same status although nothing in this image was
    // flipped.
    EXPECT_EQ(load(im), KH_STATUS_BAD_CHECKSUM);

    /* an image from flash has no magic word to read */
    im.set_version(14, 3);
    make_chip(chip_of(0xC0, 2));
    put_image_4k(im);
    // Spoils the magic word: attach would fail if it still looked at it.
    chip().eeprom()[0] = 0x1111;
    // Set before new_state(), so that the state starts out with the flash source.
    config_.kc_common.kc_image_source = 0;
    new_state();
    EXPECT_EQ(kr7200EepromAttach(kh()), KH_OK);
    EXPECT_EQ(chip().eeprom_reads(), 188u);
}

TEST_F(Kr7200Eeprom4kTest, ParameterAnswers)
{
    F im = sim::kr7200_image_4k();
    im.set8(F::kChainThreshold, 0x1C);
    im.set8(F::kBiasA, 0x5A);
    im.set8(F::kBiasB, 0x6B);
    im.set8(F::kBiasModel, 4);
    im.set8(F::kBiasE, 0x90);
    im.set8(F::kBiasG, 0xA0);
    im.set8(F::kScaleValue, 0xE5);
    im.set8(F::kDeviceType, 0x15);
    im.set8(F::kTxGainType, 1);
    im.set8(F::kTxChainMask, 1);
    im.set8(F::kRxChainMask, 1);
    ASSERT_EQ(load(im), KH_OK);
    // Most answers are single nibbles: 12 gives the low nibble of 0x5A, 13 the high one of 0x6B,
    // 29 and 30 the high ones of 0x90 and 0xA0. The scale byte 0xE5 answers twice: its low five
    // bits negated, -5, for 27 and its top three bits, 7, for 31. The last three ids have no value
    // in this layout and give 0.
    const struct {
        uint32_t id, answer;
    } cases[] = {{1, 0x1C}, {2, 0x2244}, {3, 0x7F11}, {4, 0x0003}, {5, 0x10}, {12, 0xA}, {13, 0x6}, {14, 3},
                 {15, 1},   {16, 1},     {20, 1},     {21, 1},      {23, 0},    {24, 0x15}, {27, 0xFFFFFFFB},
                 {28, 4},   {29, 9},     {30, 0xA},   {31, 7},      {32, 1},    {0, 0},     {10, 0}, {19, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(kr7200Eeprom4kGetParam(kh(), c.id), c.answer) << c.id;
    EXPECT_EQ(kh()->kh_eeprom_read, kr7200EepromRead);
}

TEST_F(Kr7200Eeprom4kTest, OldImagesUseTheFixedValues)
{
    F im = sim::kr7200_image_4k();
    // At minor 1 these fields are not to be relied on. They get values that differ from the fixed
    // ones, so that any use of them would show.
    im.set_version(14, 1);
    im.set8(F::kAtten, 40);
    im.set8(F::kMargin, 9);
    im.set8(F::kPdGainOverlap, 12);
    im.set8(F::kHt40PowerInc, 6);
    ASSERT_EQ(load(im), KH_OK);
    ASSERT_TRUE(board(HT40));
    // The fixed 23, not the 40 in the image. The margin below does come from the image.
    EXPECT_EQ((peek(0x9848) >> 7) & 0x7F, 23u);
    EXPECT_EQ((peek(0xA848) >> 14) & 0x7F, 9u);
    for (uint32_t reg : {0xA20Cu, 0xB20Cu, 0x9824u})
        EXPECT_FALSE(wrote(reg)) << std::hex << reg;
    EXPECT_EQ(writes_to(0x9844).size(), 1u) << "no HT40 settling";

    /* the overlap from 0xA26C, the HT40 increment 2 */
    poke(0xA26C, 0x7);
    // The overlap stays at the 7 already in the register, and the image's 12 is ignored.
    ASSERT_EQ(power(HT40), KH_OK);
    EXPECT_EQ(peek(0xA26C) & 0xF, 0x7u);
    const uint32_t ht40 = peek(0xA3CC) & 0x3F, ht20 = peek(0xA38C) & 0x3F;
    // The level plus the offset of 10 plus the fixed increment of 2; with minor 3 the image's 6
    // takes the place of the 2.
    EXPECT_EQ(ht40, (uint32_t)((kh()->kh_max_power_level + 10 + 2) & 0x3F));
    (void)ht20;

    /* minor 3 takes the image's */
    im.set_version(14, 3);
    im.set8(F::kAttenB, 0x11);
    im.set8(F::kMarginB, 0x3);
    im.set8(F::kSettlingHt40, 0x55);
    ASSERT_EQ(load(im), KH_OK);
    ASSERT_TRUE(board(HT40));
    EXPECT_EQ((peek(0x9848) >> 7) & 0x7F, 40u);
    EXPECT_EQ(peek(0xB20C) & 0x3F, 0x11u);
    EXPECT_EQ((peek(0xA20C) >> 12) & 0x1F, 0x3u);
    EXPECT_EQ((peek(0x9844) >> 7) & 0x7F, 0x55u);
    EXPECT_TRUE(wrote(0x9824));
    ASSERT_EQ(power(HT40), KH_OK);
    EXPECT_EQ(peek(0xA26C) & 0xF, 12u);
    EXPECT_EQ(peek(0xA3CC) & 0x3F, (uint32_t)((kh()->kh_max_power_level + 10 + 6) & 0x3F));
}

TEST_F(Kr7200Eeprom4kTest, BiasModelsOnTheKr7230)
{
    const struct {
        uint8_t model;
        // Each field has three bits: eight of them fill bits 0-23 of 0x7828 and seven fill bits
        // 11-31 of 0x782C. The order is five ob, five db1, five db2, so db1 runs across both
        // registers.
        uint32_t r7828, r782c;   // the 24 and 21 bias bits
    } cases[] = {
        /* all ob = biasA low (1), db1 = db2 = biasB low (2) */
        {0, 1u << 21 | 1u << 18 | 1u << 15 | 1u << 12 | 1u << 9 | 2u << 6 | 2u << 3 | 2u,
         2u << 29 | 2u << 26 | 2u << 23 | 2u << 20 | 2u << 17 | 2u << 14 | 2u << 11},
        /* first from the low nibble, then the high four times: ob 1,3..; db1 2,4..; db2 5,6.. */
        {1, 1u << 21 | 3u << 18 | 3u << 15 | 3u << 12 | 3u << 9 | 2u << 6 | 4u << 3 | 4u,
         4u << 29 | 4u << 26 | 5u << 23 | 6u << 20 | 6u << 17 | 6u << 14 | 6u << 11},
        /* every nibble of its own */
        {2, 1u << 21 | 3u << 18 | 7u << 15 | 0u << 12 | 1u << 9 | 2u << 6 | 4u << 3 | 3u,
         5u << 29 | 0u << 26 | 5u << 23 | 6u << 20 | 1u << 17 | 2u << 14 | 3u << 11},
    };
    for (const auto& c : cases) {
        F im = sim::kr7200_image_4k();
        // For model 2, ob takes both nibbles of A, both of D and the low one of E: 1, 3, 7, 0, 1.
        // Then db1 takes B, F and the low nibble of G: 2, 4, 3, 5, 0. Last, db2 takes C, H and the
        // low nibble of I: 5, 6, 1, 2, 3.
        im.set8(F::kBiasModel, c.model);
        im.set8(F::kBiasA, 0x31);
        im.set8(F::kBiasB, 0x42);
        im.set8(F::kBiasC, 0x65);
        im.set8(F::kBiasD, 0x07);
        im.set8(F::kBiasE, 0x01);
        im.set8(F::kBiasF, 0x53);
        im.set8(F::kBiasG, 0x00);
        im.set8(F::kBiasH, 0x21);
        im.set8(F::kBiasI, 0x03);
        ASSERT_EQ(load(im), KH_OK);
        // The top byte here and the low 11 bits of the next register lie outside the bias fields
        // and must survive.
        poke(0x7828, 0xAB000000);
        poke(0x782C, 0x7FF);
        ASSERT_TRUE(board());
        EXPECT_EQ(peek(0x7828), 0xAB000000u | c.r7828) << (int)c.model;
        EXPECT_EQ(peek(0x782C), 0x7FFu | c.r782c) << (int)c.model;
        EXPECT_FALSE(wrote(0x99AC)) << "no antenna-diversity bits below model 3";
    }
}

TEST_F(Kr7200Eeprom4kTest, AntennaDiversityFromModel3)
{
    const struct {
        uint32_t control;
        bool cap;
        // In the variable row the three low bits of c1 = 7 go to bits 24, 29 and 30, and c2 = 0xE
        // splits into 2 at bit 25 and 3 at bit 27. Controls 1 and 2 have fixed patterns that the
        // capability does not alter.
        uint32_t bits24_30;
    } cases[] = {{1, false, 0x52000000}, {2, false, 0x2C000000}, {1, true, 0x52000000}, {2, true, 0x2C000000},
                 /* variable: c1 = 0x7, c2 = 0xE from the image */
                 {0, false, 1u << 24 | 2u << 25 | 3u << 27 | 1u << 29 | 1u << 30}};
    for (const auto& c : cases) {
        F im = sim::kr7200_image_4k();
        im.set8(F::kBiasModel, 3);
        im.set8(F::kBiasE, 0x70);
        im.set8(F::kBiasG, 0xE0);
        ASSERT_EQ(load(im), KH_OK);
        kr()->kh_ant_div_control = c.control;
        kh()->kh_caps.hc_word1 = c.cap ? 0x00800000 : 0;
        // Bits 24-30 all start set, so a pattern that was only added without clearing the field
        // first would fail.
        poke(0x99AC, 0x7F007E00);
        ASSERT_TRUE(board());
        EXPECT_EQ(peek(0x99AC) & 0x7F000000, c.bits24_30) << c.control;
        EXPECT_EQ(peek(0x99AC) & 0x7E00, 0x7E00u) << "bits 9-14 kept";
    }
    /* variable control with the capability: the fixed pattern */
    F im = sim::kr7200_image_4k();
    im.set8(F::kBiasModel, 3);
    im.set8(F::kBiasE, 0xF0);
    ASSERT_EQ(load(im), KH_OK);
    kr()->kh_ant_div_control = 0;
    kh()->kh_caps.hc_word1 = 0x00800000;
    poke(0x99AC, 0x7F007E00);
    ASSERT_TRUE(board());
    // The mask clears bits 9-14 and 25-28, the fixed 0x12000000 sets bits 25 and 28, and c1 = 0xF
    // still supplies bits 24, 29 and 30. The result is 0x73000000; unlike the cases above, bits
    // 9-14 are not kept.
    EXPECT_EQ(peek(0x99AC), (0x7F007E00u & 0xE1FF81FF) | 0x12000000 | (1u << 24 | 1u << 29 | 1u << 30));
    EXPECT_EQ(peek(0xA208) & (1u << 13), 1u << 13) << "c1 bit 3";
}

TEST_F(Kr7200Eeprom4kTest, ScaleValueOnlyWithGainType0)
{
    for (uint8_t type : {0, 1}) {
        for (uint8_t scale : {0x00, 0xE3}) {
            F im = sim::kr7200_image_4k();
            im.set8(F::kTxGainType, type);
            im.set8(F::kScaleValue, scale);
            ASSERT_EQ(load(im), KH_OK);
            poke(0xA278, 0xC0000000);
            poke(0xA27C, 0xFFFFFFFF);
            ASSERT_TRUE(board());
            // Only the low five bits are the scale: 0xE3 gives 3. With a scale of 0 or the other
            // gain type, none of the six registers is touched.
            const bool step = type == 0 && (scale & 0x1F);
            for (uint32_t reg : {0xA278u, 0xA394u, 0xA3DCu, 0xA27Cu, 0xA398u, 0xA3E0u})
                EXPECT_EQ(wrote(reg), step) << std::hex << reg;
            if (step) {
                // 0x02108421 has a one at every fifth bit from 0 to 25, so the product repeats 3
                // in six five-bit fields. The top two bits keep their value.
                EXPECT_EQ(peek(0xA278), 0xC0000000u | 0x3u * 0x02108421u);
                // Here only the fields at bits 0, 5 and 15 are replaced; bits 10-14 and 20-31 stay
                // as they were.
                EXPECT_EQ(peek(0xA27C), 0xFFF07C00u | 3u | 3u << 5 | 3u << 15);
                EXPECT_EQ(peek(0xA398), 3u | 3u << 5);
            }
        }
    }
}

TEST_F(Kr7200Eeprom4kTest, StrongSignalTablesInStationModeOnly)
{
    F im = sim::kr7200_image_4k();
    for (uint32_t mac : {0xC0u, 0x140u}) {
        for (bool station : {false, true}) {
            ASSERT_EQ(load(im, mac), KH_OK);
            kh()->kh_opmode = station ? HAL_M_STA : HAL_M_HOSTAP;
            kh()->kh_config.kc_common.kc_rssi_tx_power = 1;
            // Gives each of the nine registers a value of its own; the ninth gets 0x09090909,
            // which is looked for below.
            for (uint32_t r = 0; r < 9; r++)
                poke(kr7200_rssi_txpower_regs[r], 0x01010101 * (r + 1));
            poke(0x7838, 0x3838);
            poke(0x782C, 0xFFFFFFFF);
            ASSERT_TRUE(board());
            if (!station) {
                // Outside station mode the tables stay at zero even though the option is on.
                EXPECT_EQ(kr()->kh_rssi_txpower_sets[2][0], 0u);
                continue;
            }
            // Sets 0 and 1 are fixed tables, while set 2 is a copy of what the registers held when
            // the board values were applied.
            EXPECT_EQ(kr()->kh_rssi_txpower_sets[0][1], 0x0C121A1Au);
            EXPECT_EQ(kr()->kh_rssi_txpower_sets[1][6], 0x18181818u);
            EXPECT_EQ(kr()->kh_rssi_txpower_sets[2][8], 0x09090909u);
            EXPECT_EQ(kr()->kh_rssi_7838, 0x3838u);
            const uint32_t a = peek(0x7828), b = peek(0x782C);
            // Row 0 keeps the analog values just written. The other rows derive from it by
            // replacing bias fields only.
            EXPECT_EQ(kr()->kh_rssi_analog[0][0], a);
            EXPECT_EQ(kr()->kh_rssi_analog[0][1], b);
            if (mac == 0x140) {
                EXPECT_EQ(kr()->kh_rssi_analog[2][0], (a & 0xFF000FFF) | 0x492000);
                EXPECT_EQ(kr()->kh_rssi_analog[1][1], (b & 0x1FFFFFFF) | 1u << 29);
            } else {
                // 0x249249 is the value 1 in each of the eight three-bit fields; the top byte is
                // kept.
                EXPECT_EQ(kr()->kh_rssi_analog[1][0], (a & 0xFF000000) | 0x249249);
                EXPECT_EQ(kr()->kh_rssi_analog[2][1], (b & 0xFFF) | 0x49249000);
            }
        }
    }
}

TEST_F(Kr7200Eeprom4kTest, PowerCalibrationOfChain0)
{
    F im = sim::kr7200_image_4k();
    im.set8(F::kXpdGainMask, 0xE);   // gains 3 and 2 only: two at most
    ASSERT_EQ(load(im), KH_OK);
    ASSERT_EQ(power(), KH_OK);
    // Bits 14-15 hold the number of gains less one. The gains follow in two bits each, highest
    // first: 3, then 2, then an unused 0.
    EXPECT_EQ((peek(0xA258) >> 14) & 0xFF, 1u | 3u << 2 | 2u << 4 | 0u << 6);
    EXPECT_EQ(peek(0xA26C) & 0xF, 10u);
    EXPECT_TRUE(wrote(0xA280) && wrote(0xA2FC));
    EXPECT_FALSE(wrote(0xB26C));

    /* chain 0 switched off: neither boundaries nor table, still success */
    im.set8(F::kTxChainMask, 2);
    ASSERT_EQ(load(im), KH_OK);
    ASSERT_EQ(power(), KH_OK);
    EXPECT_FALSE(wrote(0xA26C));
    EXPECT_FALSE(wrote(0xA280));
    // The choice of gains is still written, as it does not depend on the chain mask.
    EXPECT_TRUE(wrote(0xA258));

    /* a curve that cannot be computed fails the step */
    im.set8(F::kTxChainMask, 1);
    // With no gain in the mask there is no curve to work from, and the step has to report that
    // instead of writing a table.
    im.set8(F::kXpdGainMask, 0);
    ASSERT_EQ(load(im), KH_OK);
    EXPECT_EQ(power(), KH_STATUS_RESET_FAILED);
}

TEST_F(Kr7200Eeprom4kTest, RatePowersAndTheHt40Registers)
{
    ASSERT_EQ(load(sim::kr7200_image_4k()), KH_OK);
    kh()->kh_config.kh_tpcEnabled = 0;
    ASSERT_EQ(power(HT20), KH_OK);
    const uint32_t level = (uint32_t)kh()->kh_max_power_level;
    EXPECT_EQ(level, 30u) << "HT20 target";
    // 32 + 10 = 42, which is 0x2A, in each of the four bytes.
    EXPECT_EQ(peek(0x9934), 0x2A2A2A2Au) << "32 + 10 per OFDM rate";
    EXPECT_EQ(peek(0xA38C), 0x28282828u) << "30 + 10 per HT20 rate";
    // These three hold the HT40 rates, so an HT20 channel must leave them alone.
    for (uint32_t reg : {0xA3CCu, 0xA3D0u, 0xA3D4u})
        EXPECT_FALSE(wrote(reg)) << std::hex << reg;
    EXPECT_FALSE(wrote(0x993C));

    kh()->kh_config.kh_tpcEnabled = 1;
    ASSERT_EQ(power(HT40), KH_OK);
    // The reported level is the bare target: neither the offset of 10 nor the HT40 increment is in
    // it, though both are in the register value below.
    EXPECT_EQ(kh()->kh_max_power_level, 28);
    EXPECT_EQ(peek(0xA3CC), 0x28282828u) << "28 + 10 + the increment 2";
    EXPECT_TRUE(wrote(0xA3D4));
    // Written only with transmit power control on; the HT20 run above had it off and left the
    // register alone.
    EXPECT_EQ(peek(0x993C), 0x40u);

    /* an emulated image touches nothing */
    kr()->kh_emulated_image = 1;
    ASSERT_EQ(power(HT40), KH_OK);
    ASSERT_TRUE(board());
    EXPECT_TRUE(writes().empty());
}

TEST_F(Kr7200Eeprom4kTest, AnalogWritesWaitTheConfiguredDelayInShortSteps)
{
    ASSERT_EQ(load(sim::kr7200_image_4k()), KH_OK);
    kh()->kh_config.kc_common.kc_analog_shift_delay = 60;
    const int64_t t0 = plat::now_us();
    kr7200RegWriteAnalogDelay(kh(), 0x7828, 1);
    // The simulated clock moves only as the code waits, so the delay can be compared exactly.
    EXPECT_EQ(plat::now_us() - t0, 60);
    kh()->kh_config.kc_common.kc_analog_shift_delay = 0;
    const int64_t t1 = plat::now_us();
    kr7200RegWriteAnalogDelay(kh(), 0x7828, 2);
    // A delay of 0 skips the wait altogether.
    EXPECT_EQ(plat::now_us() - t1, 0);
}

}  // namespace
