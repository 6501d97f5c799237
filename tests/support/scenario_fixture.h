// A whole-driver test's fixture: the platform, the OS layer's globals reset
// around it, the pool's count before the scenario (baseline_) for the leak
// check, and the scenario the test makes (gone before the OS layer's
// memory is freed).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace kel_test {

class ScenarioTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
    }
    void TearDown() override
    {
        scenario_.reset();
        kdl_os_mem_free_all();
        reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    std::unique_ptr<kelsim::Scenario> scenario_;
    size_t baseline_ = 0;
};

// The same with the air captured to a file of the test's own (kept under
// the name in KEL_E2E_KEEP_PCAP), the scenario taken down and nothing
// allocated left at the end, and the indications and the capture at hand.
class CapturedScenarioTest : public ScenarioTest {
protected:
    void make(kelsim::ScenarioConfig config, const std::string& name)
    {
        pcap_path_ = "/tmp/kel_" + name + "_" + std::to_string(getpid()) + ".pcap";
        config.pcap_path = pcap_path_;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
    }
    void TearDown() override
    {
        if (scenario_)
            scenario_->down();
        plat::quiesce();
        scenario_.reset();
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_path_.c_str(), keep);
        std::remove(pcap_path_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }
    // The adapter's indications so far, and those of a code from that count on.
    size_t mark(size_t s = 0) { return scenario_->adapter(s)->indications().size(); }
    std::vector<host::StatusRecord> since(size_t from, NDIS_STATUS code, size_t s = 0)
    {
        std::vector<host::StatusRecord> out;
        const auto& all = scenario_->adapter(s)->indications();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].code == code)
                out.push_back(all[i]);
        return out;
    }
    // The capture so far as tshark reads it: nothing malformed, no expert error.
    void expect_clean_air()
    {
        plat::quiesce();
        scenario_->pcap()->close();
        if (!have_tshark())
            return;
        const TsharkAirCheck air = tshark_air_check(pcap_path_);
        EXPECT_EQ("", air.bad_frames);
        EXPECT_EQ(std::string::npos, air.expert.find("Error")) << air.expert;
    }
    std::string pcap_path_;
};

}  // namespace kel_test
