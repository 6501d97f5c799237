// A kr7200-family adapter pulled out while frames move both ways: the chip
// stops at once (nothing of it on the air after the removal, no DMA), the
// pause completes every send, nothing reaches the host after the halt, no
// verifier report and nothing left allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"

namespace {

struct RemovalChip {
    const char* name;
    uint32_t mac_version, mac_rev;
};

const RemovalChip kRemovalChips[] = {
    {"kr7200", 0x0C, 1},
    {"kr7240", 0x180, 1},
};

class Kr7200Removal : public kel_test::CapturedScenarioTest, public testing::WithParamInterface<RemovalChip> {};

TEST_P(Kr7200Removal, DuringTrafficTheChipFallsSilentAtOnceAndTheHaltLeavesNothing)
{
    const RemovalChip& c = GetParam();
    kelsim::ScenarioConfig config;
    config.devid = 0x24;
    config.mac_version = c.mac_version;
    config.mac_rev = c.mac_rev;
    make(config, std::string("kr7200_removal_") + c.name);
    kelsim::Scenario& s = *scenario_;
    ASSERT_NE(nullptr, s.kr7200());
    ASSERT_TRUE(s.up().ok());
    ASSERT_TRUE(s.scan().ok());
    ASSERT_TRUE(s.connect().ok());
    s.set_packet_filter();

    const kelsim::RemovalResult r = s.surprise_removal(sim_peers::Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.pause);
    EXPECT_EQ(0u, r.sends_after_pause) << "every send completed";
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(0u, r.reports) << "no verifier report from the removal to the halt";
    EXPECT_EQ(0u, r.reports_after_halt);
    EXPECT_EQ(0u, r.indications_after_halt);
    const int64_t removed_at = s.kr7200()->removed_at_us();
    ASSERT_GE(removed_at, 0);
    const kelsim::DownResult down = s.down();
    EXPECT_TRUE(down.unloaded);
    EXPECT_FALSE(down.still_registered);
    plat::quiesce();
    scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    // Each frame the chip sent, by the time it started on the air.
    const std::string times = kel_test::run_command("tshark -r " + pcap_path_ +
                                                    " -Y 'wlan.ta == 00:0a:4b:45:12:34' -T fields "
                                                    "-e frame.time_epoch 2>/dev/null");
    std::istringstream in(times);
    size_t sent = 0, after = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        sent++;
        const int64_t us = (int64_t)(std::strtod(line.c_str(), nullptr) * 1e6 + 0.5);
        after += us > removed_at;
    }
    // The chip completes a frame as it hands it to the air, so the removal
    // found frames it had completed waiting for the medium: these never go.
    EXPECT_GT(s.kr7200()->dma().sent().size(), sent) << "removed during traffic";
    EXPECT_EQ(0u, after) << "frames of the chip started on the air after its removal at " << removed_at
                         << " us:\n" << times;
}

INSTANTIATE_TEST_SUITE_P(Chips, Kr7200Removal, testing::ValuesIn(kRemovalChips),
                         [](const testing::TestParamInfo<RemovalChip>& i) { return std::string(i.param.name); });

}  // namespace
