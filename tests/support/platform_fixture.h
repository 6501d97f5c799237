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

// Connects an interrupt for an adapter bound with plat::register_adapter_device,
// as a miniport would: line-based unless message_based is set.
NDIS_STATUS connect_interrupt(NDIS_HANDLE adapter, NDIS_HANDLE context, MINIPORT_ISR_HANDLER isr,
                              MINIPORT_INTERRUPT_DPC_HANDLER dpc, PNDIS_HANDLE interrupt,
                              MINIPORT_MESSAGE_INTERRUPT_HANDLER message_isr = nullptr, bool message_based = false);

}  // namespace kel_test
