// kr7300 antenna isolation calibration against the simulated chip's AIC
// unit: the measurement sequence, the post-processing that completes the
// 79-channel table, and normal operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "hal/kr7300/kr7300_aic.h"
#include "hal/kr7300/kr7300_mci.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_aic_model.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace kr7300_test {
namespace {

constexpr uint32_t kChannels = KR7300_AIC_BT_CHANNELS;

/* A result word from its fields. */
uint32_t word(bool s1, uint32_t m1, bool s2, uint32_t m2, uint32_t gain)
{
    // Bit 0 marks the word valid, bits 1-6 hold m2, bit 7 is s2, bits 8-13 hold m1, bit 14 is s1,
    // and the gain starts at bit 15. Nothing is masked, so a magnitude above 63 would run into its
    // sign bit. word(true, 0, false, 6, 0) is 1 + 12 + 0x4000 = 0x400D.
    return 1u | (m2 << 1) | (s2 ? 1u << 7 : 0) | (m1 << 8) | (s1 ? 1u << 14 : 0) | (gain << 15);
}

// Tests call chip_with_target() first, then either hand the model a table from measurement() and
// let the driver calibrate, or write words straight into mci()->aic_results and run the
// post-processing alone. Both routes are judged by the driver's record in mci() and by the logged
// register writes.
class Kr7300Aic : public Kr7300Test {
protected:
    // A combo chip whose MCI configuration asks for target channels.
    void chip_with_target(uint32_t target, uint32_t mac = 0x280, uint32_t rev = 3, uint32_t extra_cfg = 0)
    {
        // The old model was built on the current chip, so it is destroyed before make_mac sets up
        // another one. The new model is created only after that, on the new chip.
        aic_.reset();
        make_mac(mac, rev);
        // The target sits from bit 16 upwards, so a target of 5 gives 0x50000; extra_cfg supplies
        // the low bits, such as bit 15.
        kh()->kh_config.mciConfig = (target << 16) | extra_cfg;
        aic_ = std::make_unique<sim::Kr7300Aic>(chip());
        capture_prints();
    }
    kr7300_mci_block* mci() { return &kr_->kh_mci; }
    std::vector<uint32_t> measurement(std::initializer_list<std::pair<uint32_t, uint32_t>> valid)
    {
        // Channels that are not listed stay 0. Bit 0 is then clear, so the driver sees them as not
        // measured. Channel numbers are not checked and must be below kChannels.
        std::vector<uint32_t> m(kChannels, 0);
        for (const auto& [ch, w] : valid)
            m[ch] = w;
        return m;
    }
    void TearDown() override
    {
        // The model goes before the base fixture tears down the chip it was built on.
        aic_.reset();
        Kr7300Test::TearDown();
    }
    std::unique_ptr<sim::Kr7300Aic> aic_;
};

TEST(Kr7300AicTables, LinearAmplitudesAre8191AttenuatedByOneDbSteps)
{
    // Entry 0 is 8191 and entry 6 is 8191 * 10^-0.3 = 4105, the two amplitudes the post-processing
    // tests below calculate with.
    for (uint32_t k = 0; k < KR7300_AIC_LINEAR_ENTRIES; k++)
        EXPECT_EQ(kr7300_aic_linear[k], std::lround(8191.0 * std::pow(10.0, -(double)k / 20.0))) << "k " << k;
}

TEST_F(Kr7300Aic, StartClearsResultsProgramsLoadsGainTableAndTriggers)
{
    chip_with_target(5);
    // A leftover result is planted so that the zero checked after the start can only come from the
    // start clearing it.
    mci()->aic_results[4] = 0x1234;
    log_registers();
    EXPECT_EQ(kr7300_aic_cal_start(kh(), 0x85), 1u);
    EXPECT_EQ(mci()->aic_state, KR7300_AIC_CALIBRATING);
    EXPECT_EQ(mci()->aic_results[4], 0u);

    // The address goes to 0xD7F0 once, then 79 zeros go through 0xD7F4. This clears the result
    // words in the chip's SRAM from 0x140, where channel n has its word at 0x140 + n.
    std::vector<std::pair<uint32_t, uint32_t>> expect = {{0xD7F0, 0x80000140}};
    for (uint32_t i = 0; i < kChannels; i++)
        expect.emplace_back(0xD7F4, 0);
    const std::vector<std::pair<uint32_t, uint32_t>> program = {
        {0xA6B0, 0x7F009680 | (5u << 17)}, {0xB6B0, 0x280},     {0xA6B4, 0x832DF0}, {0xB6B4, 0xF0},
        {0xA6B8, 0x2C8654C8},             {0xA6BC, 0x203953}, {0xA6C0, 0x4605},   {0xB6C0, 0x4605},
        {0x9E60, 0x2C200A00},             {0x9E64, 0x5C4E4438}, {0xD7F0, 0x80000280}};
    expect.insert(expect.end(), program.begin(), program.end());
    auto w = writes();
    // The sequence is 1 + 79 + 11 = 91 writes, then 19 gain words and 4 trigger writes, 114 in
    // all. The assertion stops the test here if there are fewer, as the indexing below would run
    // past the end.
    ASSERT_GE(w.size(), expect.size() + 19 + 4);
    for (size_t i = 0; i < expect.size(); i++)
        EXPECT_EQ(w[i], expect[i]) << "write " << i;
    EXPECT_EQ(w[expect.size()], std::make_pair(0xD7F4u, 0x07E1Fu)) << "first gain word";
    EXPECT_EQ(w[expect.size() + 18], std::make_pair(0xD7F4u, 0x1C2C1u)) << "last gain word";
    const size_t t = expect.size() + 19;
    EXPECT_EQ(w[t].first, 0x66820u);
    EXPECT_EQ(w[t].second & 2, 2u);
    /* Trigger: bit 8 cleared, bit 9 set, bit 8 set. */
    EXPECT_EQ(w[t + 1], std::make_pair(0xB6B0u, 0x280u));
    // 0xB6B0 was programmed to 0x280, which already has bit 9 set and bit 8 clear. The first two
    // trigger steps therefore both write 0x280, and only the third changes the value.
    EXPECT_EQ(w[t + 2], std::make_pair(0xB6B0u, 0x280u));
    EXPECT_EQ(w[t + 3], std::make_pair(0xB6B0u, 0x380u));
    EXPECT_EQ(aic_->starts(), 1u);
    EXPECT_TRUE(printed("(AIC) aic_ctrl_0_b1 (0xb6b0) = 0x00000380"));
}

TEST_F(Kr7300Aic, SingleShotCalibratesLoadsNormalModeAndReportsDone)
{
    chip_with_target(2);
    aic_->set_measurement(measurement({{10, word(true, 0, false, 6, 0)}, {20, word(true, 6, false, 0, 0)}}));
    EXPECT_EQ(kr7300_aic_calibration_single(kh()), KR7300_AIC_DONE);
    EXPECT_EQ(mci()->aic_state, KR7300_AIC_DONE);
    EXPECT_EQ(mci()->aic_cal_channels, 2);
    EXPECT_EQ(chip().bus().peek(0x66820) & 2, 0u) << "calibration bit cleared at the end";

    // Logging starts after the calibration, which itself sends zeros and gain words through
    // 0xD7F4; with those in the log the count below would not match.
    log_registers();
    EXPECT_EQ(kr7300_aic_start_normal(kh()), 0u);
    EXPECT_EQ(mci()->aic_normal, 1u);
    EXPECT_EQ(chip().bus().writes_to(0xD7F4).size(), KR7300_AIC_GAIN_WORDS);
    const auto table = chip().bus().writes_to(0xB7F4);
    ASSERT_EQ(table.size(), kChannels);
    for (uint32_t i = 0; i < kChannels; i++) {
        EXPECT_EQ(table[i], mci()->aic_results[i]);
        EXPECT_EQ(aic_->sram(i), mci()->aic_results[i]) << "loaded from SRAM address 0";
    }
    const std::vector<std::pair<uint32_t, uint32_t>> tail = {
        {0xA6B0, 0x80}, {0xA6B4, 0x5B2DF0}, {0xA6B8, 0x10762CC8}, {0xA6BC, 0x1219A4B}, {0xA6C0, 0x1E01},
        {0xB6B4, 0xF0}, {0xB6C0, 0x1E01},   {0xB6B0, 0x81},       {0x1650C, 0x40000000}};
    auto w = writes();
    // The tail is found by its first pair and must then follow without gaps. The size check comes
    // before the copy because it + tail.size() could otherwise pass the end of the log.
    auto it = std::find(w.begin(), w.end(), tail.front());
    ASSERT_NE(it, w.end());
    ASSERT_GE((size_t)(w.end() - it), tail.size());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>(it, it + tail.size())), tail);
    EXPECT_TRUE(printed("(AIC) Start normal operation mode."));
}

TEST_F(Kr7300Aic, StepStoresAtMostOneChannelPerCall)
{
    chip_with_target(2);
    aic_->set_measurement(measurement({{3, word(true, 1, true, 1, 0)}, {7, word(true, 2, true, 2, 0)}}));
    // The first call only starts a measurement. Results can be collected once virtual time has
    // moved on, hence the 2000 us before the next call.
    EXPECT_EQ(kr7300_aic_calibration(kh()), KR7300_AIC_CALIBRATING);
    plat::run_for_us(2000);
    EXPECT_EQ(kr7300_aic_calibration(kh()), KR7300_AIC_CALIBRATING);
    EXPECT_NE(mci()->aic_results[3], 0u);
    EXPECT_EQ(mci()->aic_results[7], 0u) << "the step stops at the lowest valid word";
    EXPECT_EQ(mci()->aic_cal_channels, 1);
    EXPECT_EQ(aic_->starts(), 2u) << "re-triggered for more channels";

    /* Still measuring: reported, state unchanged. */
    EXPECT_EQ(kr7300_aic_calibration(kh()), KR7300_AIC_CALIBRATING);
    EXPECT_TRUE(printed("(MCI) AIC cal is not done after 40ms."));

    aic_->set_measurement(measurement({{7, word(true, 2, true, 2, 0)}}));
    // Channel 3's word is zeroed in the SRAM as well, so that channel 7 is the lowest valid word
    // the next step finds.
    aic_->set_sram(0x140 + 3, 0);
    plat::run_for_us(2000);
    EXPECT_EQ(kr7300_aic_calibration(kh()), KR7300_AIC_DONE) << "the target of 2 is reached";
    EXPECT_EQ(mci()->aic_cal_channels, 2);
    EXPECT_EQ(kr7300_aic_calibration(kh()), KR7300_AIC_DONE);
    EXPECT_TRUE(printed("AIC cal is done"));
}

TEST_F(Kr7300Aic, StuckCalibrationStaysCalibrating)
{
    chip_with_target(3);
    // With -1 the simulated measurement does not finish, so the single-shot call runs through its
    // whole poll loop: 10,000 * 100 us = 1,000,000 us of virtual time. The timeout leaves the
    // state at calibrating instead of turning it into an error.
    aic_->set_cal_time_us(-1);
    const int64_t t0 = plat::now_us();
    EXPECT_EQ(kr7300_aic_calibration_single(kh()), KR7300_AIC_CALIBRATING);
    EXPECT_GE(plat::now_us() - t0, 1000000) << "10,000 polls of 100 us";
    EXPECT_TRUE(printed("(AIC) aic cal timed out"));
    EXPECT_TRUE(printed("(MCI) AIC cal is not done after 40ms."));
    EXPECT_EQ(mci()->aic_state, KR7300_AIC_CALIBRATING);
}

struct OffCase {
    const char* desc;
    uint32_t rev;
    uint32_t cfg;
};

class Kr7300AicOff : public Kr7300Aic, public ::testing::WithParamInterface<OffCase> {};

TEST_P(Kr7300AicOff, EveryOperationRefuses)
{
    chip_with_target(2, 0x280, GetParam().rev, GetParam().cfg);
    // The state is forced to done so that start_normal cannot be refusing merely because no
    // calibration has finished.
    mci()->aic_state = KR7300_AIC_DONE;
    log_registers();
    EXPECT_EQ(kr7300_aic_calibration(kh()), KR7300_AIC_ERROR);
    EXPECT_EQ(kr7300_aic_calibration_single(kh()), KR7300_AIC_ERROR);
    // Here 1 means refused and 0 means started, while kr7300_aic_cal_start returns 1 when it has
    // started.
    EXPECT_EQ(kr7300_aic_start_normal(kh()), 1u);
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(printed("(MCI) AIC is disabled."));
}

// The test names are picked by revision because gtest accepts only letters, digits and underscores
// in them, and the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(Cases, Kr7300AicOff,
                         ::testing::Values(OffCase{"Morvath revision 0", 0, 0},
                                           OffCase{"MCI configuration bit 15", 3, 1u << 15}),
                         [](const auto& info) { return info.param.rev == 0 ? "MorvathR0" : "ConfigBit15"; });

/* ---- post-processing --------------------------------------------------------------- */

TEST_F(Kr7300Aic, ChannelsTenAndTwentyFillEveryOtherChannel)
{
    chip_with_target(2);
    /* ch10: a = +8191, b = -4105; ch20: a = +4105, b = -8191 (gain 0). */
    mci()->aic_results[10] = word(true, 0, false, 6, 0);
    mci()->aic_results[20] = word(true, 6, false, 0, 0);
    EXPECT_TRUE(kr7300_aic_post_process(kh()));
    struct Expect {
        uint32_t ch;
        uint32_t word;
        const char* why;
    };
    // In the sums below, a comes from the first sign and magnitude pair and b from the second. An
    // amplitude between two table entries takes the larger one's step: 6148 lies between entry 2
    // (6506) and entry 3 (5799) and is encoded as 2.
    const Expect cases[] = {
        /* 0: a = (20*8191 - 10*4105 + 5)/10 = 12277 (beyond the table: 0);
              b = (-20*4105 + 10*8191 + 5)/10 = -18 (53 dB, stored as 37). */
        {0, word(true, 0, false, 37, 0), "extrapolated below from 10 and 20"},
        {10, word(true, 0, false, 6, 0), "measured, magnitude 0 at base 0 stays 0"},
        /* 15: a = 6148, b = -6147 -> 2 dB each. */
        {15, word(true, 2, false, 2, 0), "interpolated between"},
        /* 30: a = (-4086*10 + 5)/10 + 4105 = 20 (52 dB -> 37); b = -12276 -> 0. */
        {30, word(true, 37, false, 0, 0), "extrapolated above from 20 and 10"},
    };
    for (const Expect& e : cases)
        EXPECT_EQ(mci()->aic_results[e.ch], e.word) << "channel " << e.ch << ": " << e.why;
    for (uint32_t c = 0; c < kChannels; c++)
        EXPECT_EQ(mci()->aic_results[c] & 1, 1u) << "every channel valid afterwards";
}

struct FailCase {
    const char* desc;
    std::vector<uint32_t> valid;
    const char* message;
};

class Kr7300AicFail : public Kr7300Aic, public ::testing::WithParamInterface<FailCase> {};

TEST_P(Kr7300AicFail, FewerThanTwoMeasuredChannelsFailButKeepTheTable)
{
    // Even a target of one channel does not help: the post-processing needs two measured channels
    // whatever the target is. The results are planted and kr7300_aic_cal_done is called directly,
    // so no measurement runs.
    chip_with_target(1);
    for (uint32_t ch : GetParam().valid)
        mci()->aic_results[ch] = word(true, 3, true, 4, 0);
    mci()->aic_state = KR7300_AIC_CALIBRATING;
    EXPECT_EQ(kr7300_aic_cal_done(kh()), KR7300_AIC_ERROR);
    EXPECT_TRUE(printed(GetParam().message));
    EXPECT_TRUE(printed("(AIC) AIC post processing failed"));
    for (uint32_t ch : GetParam().valid)
        EXPECT_EQ(mci()->aic_results[ch], word(true, 3, true, 4, 0)) << "the measured channel is kept";
}

INSTANTIATE_TEST_SUITE_P(Cases, Kr7300AicFail,
                         ::testing::Values(FailCase{"OnlyFive", {5}, "(AIC) Error (1)"},
                                           FailCase{"OnlyZero", {0}, "(AIC) Error (2)"},
                                           FailCase{"None", {}, "(AIC) Error (1)"}),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(Kr7300Aic, ReferenceGainSetsTheBaseAndGainFive)
{
    chip_with_target(2);
    /* Gain 2 (offset 9): magnitude 0 reads L[9] and encodes back to 0. */
    mci()->aic_results[1] = word(false, 0, true, 5, 2);
    mci()->aic_results[2] = word(false, 0, true, 5, 2);
    EXPECT_TRUE(kr7300_aic_post_process(kh()));
    // Magnitude 5 makes the same round trip: 5 + 9 reads entry 14 (1634), and 14 - 9 gives 5
    // again.
    EXPECT_EQ(mci()->aic_results[1], word(false, 0, true, 5, 2));

    /* Gain 5 (offset 27) and magnitude 63: 90 is past the table and reads its
       last entry (3 -> 68 dB, less 27, stored as 37); the gain field is 5. */
    mci()->aic_results[1] = word(true, 63, true, 0, 5);
    mci()->aic_results[2] = word(true, 63, true, 0, 5);
    // The first pass marked the channels it filled as valid. Without this clearing, channels 3 and
    // up would count as measured in the second pass.
    for (uint32_t c = 3; c < kChannels; c++)
        mci()->aic_results[c] = 0;
    EXPECT_TRUE(kr7300_aic_post_process(kh()));
    EXPECT_EQ(mci()->aic_results[1], word(true, 37, true, 0, 5));
}

}  // namespace
}  // namespace kr7300_test
