// Surprise removal of a kr7100 adapter while frames move both ways, as the
// operating system sees it: the chip stops at once (nothing of it on the air
// from the removal on, no acknowledgement either), every send completes
// exactly once, nothing is indicated after the halt and nothing is left.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"

namespace {

class RemovalOnKr7100 : public kel_test::ScenarioTest {};

TEST_F(RemovalOnKr7100, DuringTrafficStopsTheChipAtOnceAndCompletesEverySendOnce)
{
    const std::string path = "/tmp/kel_kr7100_removal_" + std::to_string(getpid()) + ".pcap";
    kelsim::ScenarioConfig config;
    config.devid = 0x13;
    config.pcap_path = path;
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    kelsim::Scenario& s = *scenario_;
    ASSERT_TRUE(s.up().ok());
    ASSERT_TRUE(s.scan().ok());
    ASSERT_TRUE(s.connect().ok());
    s.set_packet_filter();

    const size_t completed_before = s.data_path().completions().size();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const kelsim::RemovalResult r = s.surprise_removal(wired);
    EXPECT_GT(r.sends_in_flight, 0u) << "removed during traffic";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.pause);
    EXPECT_EQ(0u, r.sends_after_pause);
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(0u, r.reports) << "no DMA outside the map, no verifier report up to the halt";
    EXPECT_EQ(0u, r.reports_after_halt);
    EXPECT_EQ(0u, r.indications_after_halt);

    std::map<uint32_t, int> per_send;
    for (size_t i = completed_before; i < s.data_path().completions().size(); i++)
        per_send[s.data_path().completions()[i].id]++;
    EXPECT_EQ(16u, per_send.size()) << "the burst's sends all completed";
    for (const auto& [id, n] : per_send)
        EXPECT_EQ(1, n) << "send " << id << " completed " << n << " times";

    const kelsim::DownResult down = s.down();
    EXPECT_TRUE(down.unloaded);
    EXPECT_FALSE(down.still_registered);
    const sim_peers::Mac me = s.chip_mac();
    const sim_peers::Mac bssid = s.ap().config().bssid;
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The air as captured: the chip's frames up to the removal, none from it.
    size_t before = 0, after = 0, acks_after = 0;
    for (const kel_test::PcapRecord& rec : kel_test::read_radiotap_pcap(path)) {
        const std::vector<uint8_t> a2 = kel_test::addr_of(rec.frame, 2);
        const std::vector<uint8_t> a1 = kel_test::addr_of(rec.frame, 1);
        const bool from_me = a2.size() == 6 && std::equal(a2.begin(), a2.end(), me.begin());
        // An acknowledgement carries no transmitter: the chip's are those to the AP after its frames.
        const bool ack = !rec.frame.empty() && rec.frame[0] == 0xD4;
        if (from_me)
            ((int64_t)rec.time_us < r.removed_at_us ? before : after)++;
        if (ack && (int64_t)rec.time_us >= r.removed_at_us && a1.size() == 6 &&
            std::equal(a1.begin(), a1.end(), bssid.begin()))
            acks_after++;
    }
    EXPECT_GT(before, 0u);
    EXPECT_EQ(0u, after) << "frames of the chip on the air after it left the bus";
    EXPECT_EQ(0u, acks_after) << "acknowledgements to the AP after the removal";
    if (!HasFailure())
        std::remove(path.c_str());
}

}  // namespace
