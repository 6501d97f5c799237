// The runner's scenario: whatever step a run ends after, the adapter is
// halted and the driver unloaded before the scenario goes, with nothing
// left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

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

// The entry's channel is the one the chip was tuned to when it first heard
// the AP: the air link does not follow the chip's tuning.
TEST_F(Scenario, ScanListsTheAccessPointWithItsSsidOnA24GHzChannel)
{
    ASSERT_TRUE(scenario_->up().ok());
    const kelsim::ScanResult scan = scenario_->scan();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(1u, scan.table.size());
    const kelsim::Bss& bss = scan.table[0];
    EXPECT_EQ(0, std::memcmp(scenario_->ap().config().bssid.data(), bss.bssid, 6));
    EXPECT_EQ(scenario_->ap().config().ssid, bss.ssid);
    EXPECT_GE(bss.channel, 1);
    EXPECT_LE(bss.channel, 14);
    EXPECT_EQ(bss.freq, bss.channel == 14 ? 2484 : 2407 + 5 * bss.channel);
    EXPECT_TRUE(scenario_->down().ok());
}

}  // namespace
