// PA pre-distortion driven by the calibration on the real kr7300 hardware
// layer: the simulated chip's trainer measures each training frame the
// device layer sends, the hardware layer fits a curve per transmit chain,
// and the next calibration writes the tables into the chain registers and
// turns pre-distortion on; one run per channel, none started while one is
// under way.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tests/lmac/kr7300/paprd_kr7300_fixture.h"

namespace {

using kel_test::PaprdKr7300;
constexpr uint32_t kChan2437 = 2437;

TEST_F(PaprdKr7300, TheCalibrationTrainsEveryChainAndTheNextOneWritesTheTables)
{
    model_->arm_all(sim::paprd_synthetic_curve(1.0, 300.0));
    const std::array<uint32_t, 24> before0 = model_->table(0);
    calibrate();
    service();
    // One frame per chain, chain 0 first, each measured.
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), chains_of_frames(0));
    EXPECT_EQ(2u, model_->trainings());
    EXPECT_FALSE(any_enabled()) << "trained, not applied yet";

    calibrate();
    service();
    EXPECT_TRUE(model_->enabled(0));
    EXPECT_TRUE(model_->enabled(1));
    const std::array<uint32_t, 24> table0 = model_->table(0);
    EXPECT_NE(before0, table0) << "the fitted table reached chain 0's registers";
    EXPECT_EQ(table0, model_->table(1)) << "both chains measured the same amplifier";
    EXPECT_EQ(2u, chains_of_frames(0).size()) << "an applied channel trains no more";

    calibrate();
    service();
    EXPECT_EQ(2u, chains_of_frames(0).size());
    EXPECT_TRUE(model_->enabled(0));
}

TEST_F(PaprdKr7300, ACalibrationDuringARunStartsNoSecondTraining)
{
    model_->arm_all(sim::paprd_synthetic_curve(1.0, 300.0));
    calibrate();
    ASSERT_EQ(1u, chains_of_frames(0).size());
    // The first frame's completion has not been serviced yet.
    calibrate();
    EXPECT_EQ(1u, chains_of_frames(0).size()) << "one run at a time";
    service();
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), chains_of_frames(0));
    calibrate();
    service();
    EXPECT_TRUE(model_->enabled(0));
    EXPECT_TRUE(model_->enabled(1));
}

TEST_F(PaprdKr7300, ANewChannelTrainsEveryChainAgain)
{
    model_->arm_all(sim::paprd_synthetic_curve(1.0, 300.0));
    calibrate();
    service();
    calibrate();
    service();
    ASSERT_TRUE(model_->enabled(1));

    change_channel(kChan2437);
    model_->arm_all(sim::paprd_synthetic_curve(1.5, 200.0));
    const size_t from = model_->frame_chains().size();
    calibrate();
    service();
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), chains_of_frames(from)) << "both chains, not the first alone";
    calibrate();
    service();
    EXPECT_TRUE(model_->enabled(0));
    EXPECT_TRUE(model_->enabled(1));
}

TEST_F(PaprdKr7300, AnUnmeasuredFrameIsTriedAgainAndNothingIsAppliedUntilTheChainsAreFitted)
{
    // The trainer reports nothing for the first frame.
    calibrate();
    ASSERT_EQ(1u, chains_of_frames(0).size());
    model_->arm_all(sim::paprd_synthetic_curve(1.0, 300.0));
    service();
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 2}), chains_of_frames(0)) << "chain 0 again, then chain 1";
    calibrate();
    service();
    EXPECT_TRUE(model_->enabled(0));
    EXPECT_TRUE(model_->enabled(1));
}

}  // namespace
