// Fixture of the OS-layer tests: a fresh simulated machine, the driver's
// global OS-layer state reset around each test, and a miniport adapter with
// just the fields the OS layer uses, brought up and halted as the miniport
// core does.
#pragma once

#include <cstdint>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "ndis/mp_adapter.h"
#include "tests/support/platform_fixture.h"

namespace kdl_test {

// Records the bytes of a pool block as it is returned through NdisFreeMemory.
struct FreeSpy {
    const void* watched = nullptr;
    size_t length = 0;
    std::vector<uint8_t> bytes;   // filled when the watched block is freed
};
FreeSpy& free_spy();

// An adapter as the miniport core allocates it, for the OS layer's use.
struct TestAdapter {
    int handle_storage = 0;       // its address is the NDIS miniport handle
    MP_ADAPTER adapter{};
    HW_BUS_INFO bus{};            // the OS device record
    bool up = false;

    NDIS_HANDLE handle() { return &handle_storage; }
    void* osdev() { return &bus; }
};

class KdlTest : public kel_test::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the adapter to the global list, initialises its locks and mutexes
    // and starts the timer service and the worker thread.
    void bring_up(TestAdapter& t);
    // Halt order: timer service, worker, LED thread; then off the list.
    void halt(TestAdapter& t);

    TestAdapter main_;
};

// Counts the entries of a list.
size_t list_length(LIST_ENTRY* head);

}  // namespace kdl_test
