// A kr7200-family adapter pulled out while frames move both ways: the chip
// stops at once (nothing of it on the air after the removal, no DMA), the
// pause completes every send, nothing reaches the host after the halt, no
// verifier report and nothing left allocated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/sim_control.h"
#include "tests/ndis_kr7200/kr7200_scenario.h"
#include "tests/support/tshark.h"

namespace {

class Kr7200Removal : public kel_test::Kr7200ScenarioTest,
                      public testing::WithParamInterface<kel_test::Kr7200Member> {};

TEST_P(Kr7200Removal, DuringTrafficTheChipFallsSilentAtOnceAndTheHaltLeavesNothing)
{
    const kel_test::Kr7200Member& c = GetParam();
    make_kr7200(kr7200_config(c.mac_version), std::string("kr7200_removal_") + c.name);
    connected();
    if (HasFatalFailure())
        return;
    kelsim::Scenario& s = *scenario_;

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
    EXPECT_GT(r.sends_in_flight, 0u) << "removed during traffic";
    EXPECT_GE(s.kr7200()->dma().sent().size(), sent);
    EXPECT_EQ(0u, after) << "frames of the chip started on the air after its removal at " << removed_at
                         << " us:\n" << times;
}

INSTANTIATE_TEST_SUITE_P(Chips, Kr7200Removal, testing::ValuesIn(kel_test::kKr7200AndKr7240),
                         kel_test::kr7200_member_name);

}  // namespace
