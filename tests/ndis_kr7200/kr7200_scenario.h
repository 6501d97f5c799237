// A whole-driver scenario on a kr7200-family chip of a MAC version (PCI id
// 0x24), its air captured: made, then brought up, scanned and connected as
// the operating system does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scenario_fixture.h"

namespace kel_test {

class Kr7200ScenarioTest : public CapturedScenarioTest {
protected:
    static kelsim::ScenarioConfig kr7200_config(uint32_t mac_version)
    {
        kelsim::ScenarioConfig config;
        config.devid = 0x24;
        config.mac_version = mac_version;
        config.mac_rev = 1;
        return config;
    }
    void make_kr7200(const kelsim::ScenarioConfig& config, const std::string& name)
    {
        make(config, name);
        ASSERT_NE(nullptr, scenario_->kr7200()) << "the PCI id picks the kr7200 family";
    }
    // Up, the scan, the connection and the packet filter.
    void connected()
    {
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
    }
};

}  // namespace kel_test
