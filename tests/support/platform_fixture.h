// Test fixture that gives each test a fresh simulated machine. Every verifier
// report fails the test; the world's teardown reports leaks, threads still
// running and timers or work items never freed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"

namespace kel_test {

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Reports collected since the last call, for tests that expect them;
    // while expecting, reports do not fail the test.
    void expect_reports(bool on);
    std::vector<std::string> take_reports();
    bool reported(const std::string& fragment);

    virtual plat::WorldOptions world_options() { return plat::WorldOptions(); }

    std::unique_ptr<plat::World> world_;

private:
    bool expecting_ = false;
    std::vector<std::string> collected_;
};

}  // namespace kel_test
