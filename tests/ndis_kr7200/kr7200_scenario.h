// A whole-driver scenario on a kr7200-family chip of a MAC version (PCI id
// 0x24), its air captured: made, then brought up, scanned and connected as
// the operating system does.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scenario_fixture.h"

namespace kel_test {

// A family member by MAC version, for the runs every member goes through.
struct Kr7200Member {
    const char* name;
    uint32_t mac_version;
};

// The kr7200 with its kr7210 radio and a 7240-type single chip.
inline const Kr7200Member kKr7200AndKr7240[] = {
    {"kr7200", 0x0C},
    {"kr7240", 0x180},
};

inline std::string kr7200_member_name(const testing::TestParamInfo<Kr7200Member>& i) { return i.param.name; }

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
