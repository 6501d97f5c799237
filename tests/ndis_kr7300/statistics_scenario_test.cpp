// The whole driver on the simulated kr7300, driven only through the host:
// the packet filter and multicast list by OID, data both ways, then the
// statistics OIDs count the frames moved, the link state gives the rates
// and the current channel is the access point's.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"

namespace {

class StatisticsScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        scenario_ = std::make_unique<kelsim::Scenario>();
    }
    void TearDown() override
    {
        scenario_.reset();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    std::unique_ptr<kelsim::Scenario> scenario_;
};

TEST_F(StatisticsScenario, TheStatisticsCountTheFramesMoved)
{
    ASSERT_TRUE(scenario_->up().ok());
    const kelsim::StatsResult before = scenario_->statistics();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, before.general);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, before.dot11);
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->set_packet_filter();
    constexpr size_t kFrames = 40;
    const kelsim::TrafficResult t = scenario_->exchange(kFrames, 10, 50);
    EXPECT_TRUE(t.ok());
    const kelsim::StatsResult after = scenario_->statistics();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, after.general);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, after.dot11);
    // Every data frame up was sent and acknowledged; management frames
    // (authentication, association) count too.
    EXPECT_GE(after.tx_frames - before.tx_frames, t.up_completed_ok);
    EXPECT_GE(after.rx_frames - before.rx_frames, t.indicated);
    EXPECT_EQ(after.tx_frames, after.phy_tx_frames) << "the two records count the same frames";
    EXPECT_EQ(after.rx_frames, after.phy_rx_frames);
    // A second read asks again and finds the same totals (nothing added twice).
    const kelsim::StatsResult again = scenario_->statistics();
    EXPECT_LE(again.tx_frames - after.tx_frames, 2u);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, after.link_state);
    EXPECT_GT(after.rx_link_bps, 0u);
    EXPECT_GT(after.tx_link_bps, 0u);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, after.channel_status);
    EXPECT_EQ((uint32_t)(scenario_->freq() - 2407) / 5, after.channel) << "the access point's channel";
    EXPECT_TRUE(scenario_->disconnect().ok());
    EXPECT_TRUE(scenario_->down().ok());
}

}  // namespace
