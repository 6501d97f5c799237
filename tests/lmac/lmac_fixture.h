// Fixture of the device layer's unit tests: a fresh simulated machine, the
// OS record of one adapter with its allocator handle and PCI configuration
// space, the table-driven fake hardware layer, the callback recorder and the
// recording stand-ins of the later device-layer units. Every test that
// attaches frees the device again and ends with nothing allocated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lmac/kel_dev_core.h"
#include "ndis/mp_adapter.h"
#include "sim/chip/pci_config.h"
#include "tests/fakes/fake_dev_callbacks.h"
#include "tests/fakes/fake_lmac_hal.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/support/platform_fixture.h"

namespace lmac_test {

constexpr uint16_t kDevidKr7300 = 0x30;
constexpr int kInterruptLine = 11;

// A coexistence scheme whose pause and resume are recorded in order
// ("pause", "resume") and may run an action of the test.
struct RecordingScheme {
    kel_bt_coex_scheme base{};
    std::vector<std::string> calls;
    std::function<void(kel_dev*, const char*)> action;
    explicit RecordingScheme(uint32_t type = KEL_BT_SCHEME_A2DP);
};

class LmacTest : public kel_test::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // kel_dev_attach with the fixture's records; sc and ops take the results.
    NTSTATUS attach(uint16_t devid = kDevidKr7300);
    // The same, failing the test unless it succeeds.
    void attach_ok(uint16_t devid = kDevidKr7300);
    // kel_dev_free of an attached device.
    void free_dev();
    // Opens on a channel; the device becomes valid.
    NTSTATUS open(uint16_t freq, uint32_t flags, uint32_t init_hold = 0);

    // The next attach sets up Bluetooth coexistence with this wiring (the
    // chip says it can: capability 60).
    void coex_wiring(uint8_t wiring);

    // The capability table of the chip the next attach builds.
    void cap(uint32_t id, uint32_t sub_id = 0, uint32_t value = 0, uint32_t status = KH_CAP_YES);
    // The same on the attached device's handle.
    void live_cap(uint32_t id, uint32_t sub_id = 0, uint32_t value = 0, uint32_t status = KH_CAP_YES);
    kel_fake::HalState& hal_state() { return kel_fake::hal_state(sc->sc_hal); }
    kel_fake::HalChip& hal_chip() { return kel_fake::hal_chip(sc->sc_hal); }
    kel_fake::HalChip& next_chip() { return kel_fake::fake_hal().chip; }

    // Connects the adapter's interrupt so that power-state changes run
    // synchronised with it.
    void connect_interrupt();
    // Starts the adapter's timer and worker services, so that the device's
    // timers really run (stopped after the leak check).
    void start_services();
    bool print_module_registered(const kdl_print_module* module);

    int handle_storage_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO osdev_{};
    kdl_mem_handle* mem_ = nullptr;
    sim::PciConfig pci_{kDevidKr7300};
    kel_hal_bus_record bus_{};
    kel_dev_config config_{};
    kel_hal_config_block hal_config_{};
    int upper_ = 0;  // its address is the protocol layer's radio handle
    NDIS_HANDLE interrupt_ = nullptr;
    size_t baseline_ = 0;
    bool services_ = false;

    kel_dev* sc = nullptr;
    kel_dev_ops* ops = nullptr;
};

}  // namespace lmac_test
