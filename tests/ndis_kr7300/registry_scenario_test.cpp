// Registry values an administrator wrote, through the whole driver on the
// simulated kr7300 as the operating system runs it: periods kept from
// wrapping, the bridge scan over the machine's configuration ports.
#include <memory>
#include <string>
#include <utility>

#include "ndis/mp_oid_ids.h"
#include "platform/host/host.h"
#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"

namespace {

class RegistryScenario : public kel_test::ScenarioTest {
protected:
    void TearDown() override
    {
        if (scenario_) {
            EXPECT_TRUE(scenario_->down().ok());
        }
        plat::quiesce();
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }
    // The scenario with the adapter parameters, not yet up.
    kelsim::Scenario& make(std::vector<std::pair<std::u16string, ULONG>> parameters)
    {
        kelsim::ScenarioConfig config;
        config.adapter_parameters = std::move(parameters);
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        return *scenario_;
    }
    void up()
    {
        const kelsim::UpResult up = scenario_->up();
        ASSERT_TRUE(up.ok());
    }
    // The software radio state as the operating system reads it.
    bool radio_on()
    {
        std::vector<uint8_t> state(1, 0xEE);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, OID_DOT11_NIC_POWER_STATE, state));
        return state[0] != 0;
    }
};

// The delayed switch-on counts seconds into a 32-bit timer of milliseconds:
// the longest interval it can time is taken and keeps the radio off; one
// second more is refused (the switch-on is not delayed) rather than wrapped
// into a switch-on 704 ms later.
TEST_F(RegistryScenario, TheRadioSwitchOnIntervalNeverWraps)
{
    for (ULONG seconds : {4294967u, 4294968u}) {
        SCOPED_TRACE(seconds);
        make({{u"radioEnable", 1}, {u"radioEnableInterval", seconds}});
        up();
        if (HasFatalFailure())
            return;
        const bool refused = seconds > 0xFFFFFFFFu / 1000;
        EXPECT_EQ(refused, radio_on()) << "at initialise";
        plat::run_for_ms(2000);
        EXPECT_EQ(refused, radio_on()) << "two seconds on";
        EXPECT_TRUE(scenario_->down().ok());
        scenario_.reset();
    }
}

// Bridges the scan knows get their fix-up through the legacy configuration
// ports, which reach the machine's functions without a verifier report.
TEST_F(RegistryScenario, TheBridgeScanReachesTheMachinesBridgesThroughTheConfigurationPorts)
{
    for (ULONG scan : {0u, 1u}) {
        SCOPED_TRACE(scan);
        make({{u"pciDetectEnable", scan}});
        sim::PciConfig bridge(0x6832);
        bridge.write16(0x00, 0x1217);
        bridge.write32(0x94, 0xFF);
        scenario_->pci_bus().place(0, 5, 1, &bridge);
        up();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(scan ? 0xF7u : 0xFFu, bridge.read32(0x94));
        EXPECT_EQ(scan ? 768u + 1 : 0u, scenario_->pci_bus().data_reads());
        EXPECT_TRUE(scenario_->down().ok());
        scenario_.reset();
    }
}

}  // namespace
