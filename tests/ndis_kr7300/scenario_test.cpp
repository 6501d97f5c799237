// The runner's scenario: whatever step a run ends after, the adapter is
// halted and the driver unloaded before the scenario goes, with nothing
// left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"

namespace {

class Scenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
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
    size_t baseline_ = 0;
};

TEST_F(Scenario, RunLeftUpIsHaltedAndUnloadedWhenItGoes)
{
    ASSERT_TRUE(scenario_->up().ok());
    scenario_.reset();   // no down(): a run whose later step failed
    EXPECT_EQ(0u, plat::live_timer_objects());
    EXPECT_EQ(0u, plat::live_threads());
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

TEST_F(Scenario, DownHaltsAndUnloadsOnceAndLaterStepsReportFailure)
{
    ASSERT_TRUE(scenario_->up().ok());
    host::Adapter* adapter = scenario_->adapter();
    const kelsim::DownResult first = scenario_->down();
    EXPECT_TRUE(first.halted);
    EXPECT_TRUE(first.unloaded);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(host::AdapterState::Halted, adapter->state());
    EXPECT_FALSE(scenario_->host().registered());
    const kelsim::DownResult again = scenario_->down();   // the host would report a second halt
    EXPECT_EQ(first.halted, again.halted);
    EXPECT_EQ(first.unloaded, again.unloaded);
    // A step after the halt reports a failure instead of reaching the driver.
    EXPECT_FALSE(scenario_->scan().ok());
}

// The chip hears only the channel it is tuned to: the entry carries the
// AP's own channel.
TEST_F(Scenario, ScanListsTheAccessPointWithItsSsidOnItsOwnChannel)
{
    ASSERT_TRUE(scenario_->up().ok());
    const kelsim::ScanResult scan = scenario_->scan();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(1u, scan.table.size());
    const kelsim::Bss& bss = scan.table[0];
    EXPECT_EQ(0, std::memcmp(scenario_->ap().config().bssid.data(), bss.bssid, 6));
    EXPECT_EQ(scenario_->ap().config().ssid, bss.ssid);
    EXPECT_EQ(scenario_->ap().config().channel, bss.channel);
    EXPECT_EQ(2437, bss.freq);
    EXPECT_TRUE(scenario_->down().ok());
}

// The runner's whole run: each step reports success, and the results carry
// what it judged by.
TEST_F(Scenario, RunConnectsMovesOneFrameEachWayAndDisconnects)
{
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    const kelsim::ConnectResult connect = scenario_->connect();
    EXPECT_EQ(1u, connect.starts_at_once);
    ASSERT_TRUE(connect.ok());
    scenario_->set_packet_filter();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p'};
    const kelsim::SendResult sent = scenario_->send_to_ap(wired, up);
    EXPECT_TRUE(sent.ok());
    EXPECT_TRUE(sent.ap_took_it);
    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'o', 'w', 'n'};
    const kelsim::ReceiveResult received = scenario_->receive_from_ap(wired, down);
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(24 + down.size(), received.indications[0].data.size());
    EXPECT_EQ(0u, scenario_->data_path().held_indications()) << "the host gave the frame back";
    const kelsim::DisconnectResult gone = scenario_->disconnect();
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(7u, kelsim::u32_at(gone.disassociations[0].buffer, 12)) << "disassociated by the operating system";
    const kelsim::DownResult d = scenario_->down();
    EXPECT_TRUE(d.paused);
    EXPECT_TRUE(d.ok());
}

// A connect the AP refuses is reported as a failed step, and the run still
// ends with nothing left behind.
TEST_F(Scenario, RefusedAssociationFailsTheConnectStep)
{
    kelsim::ScenarioConfig config;
    config.ap.assoc_status = 17;   // the AP cannot take another station
    scenario_.reset();
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    const kelsim::ConnectResult connect = scenario_->connect();
    EXPECT_FALSE(connect.ok());
    EXPECT_FALSE(connect.associated);
    EXPECT_FALSE(scenario_->send_to_ap(sim_peers::Mac{0x02, 0, 0, 0, 0, 9}, {0xAA}).ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
}

}  // namespace
