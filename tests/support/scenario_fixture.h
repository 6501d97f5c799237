// A whole-driver test's fixture: the platform, the OS layer's globals reset
// around it, the pool's count before the scenario (baseline_) for the leak
// check, and the scenario the test makes (gone before the OS layer's
// memory is freed).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "kdl/os/win_nwf/kdl.h"
#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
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

}  // namespace kel_test
