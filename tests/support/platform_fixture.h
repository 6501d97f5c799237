// Test fixture that gives each test a fresh simulated machine. Every verifier
// report fails the test; the world's teardown reports leaks, threads still
// running and timers or work items never freed.
//
// With KEL_STRESS_SEED set in the environment (the CTest label "stress"),
// the machine has two processors and that seed drives their interleaving,
// unless the fixture keeps to one processor.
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
    // False for fixtures whose tests check what only one processor does.
    virtual bool allows_stress() { return true; }

    std::unique_ptr<plat::World> world_;

private:
    bool expecting_ = false;
    std::vector<std::string> collected_;
};

// First statement of a test that checks what only one processor gives (that
// a worker or DPC has not run yet, the exact time of work another processor
// may do first): in the stress run it is skipped.
#define KEL_ONE_PROCESSOR_ONLY()                                              \
    do {                                                                      \
        if (plat::processors() > 1)                                           \
            GTEST_SKIP() << "checks an order only one processor gives";       \
    } while (0)

// A timer object whose routine is fn(ctx), allocated as a miniport does;
// null when the allocation fails.
NDIS_HANDLE make_timer_object(PNDIS_TIMER_FUNCTION fn, PVOID ctx, ULONG tag = KEL_POOL_TAG("Nt11"));

// The seed of the stress run this process belongs to, 0 when none.
uint64_t stress_seed_from_environment();

// A system thread running routine(context), referenced so that the test can
// wait for it and dereference it; null when it cannot be created.
PVOID start_system_thread(PKSTART_ROUTINE routine, PVOID context);

// Connects an interrupt for an adapter bound with plat::register_adapter_device,
// as a miniport would; message-signalled when the binding grants it and a
// message routine is given.
NDIS_STATUS connect_interrupt(NDIS_HANDLE adapter, NDIS_HANDLE context, MINIPORT_ISR_HANDLER isr,
                              MINIPORT_INTERRUPT_DPC_HANDLER dpc, PNDIS_HANDLE interrupt,
                              MINIPORT_MESSAGE_INTERRUPT_HANDLER message_isr = nullptr);

}  // namespace kel_test
