// Fixture of the PAL tests: a fresh machine, an adapter with the OS layer's
// services (work items, timers), a hardware object's OS device record, and
// a PAL object allocated and started as the miniport does, on the recording
// 802.11 side and a Bluetooth host on the hooks.
#pragma once

#include <memory>
#include <vector>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/btamp/pal_object.h"
#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "tests/fakes/fake_pal.h"
#include "tests/support/platform_fixture.h"

namespace pal_test {

using Bytes = std::vector<uint8_t>;

// An HCI command packet: opcode, parameter length, parameters.
Bytes cmd(uint16_t opcode, Bytes params = {});
Bytes cat(std::initializer_list<Bytes> parts);
// An AMP_ASSOC TLV: type, 16-bit length, value.
Bytes tlv(uint8_t type, Bytes value);

class PalTest : public kel_test::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // PalAllocate and PalInitialize; the result of the latter.
    NTSTATUS start_pal();
    // The AMP port reported created: the PAL reaches state 3 on a worker cycle.
    void make_ready();
    // Both of the above, the host's events of the start forgotten.
    void start_ready();
    // PalFree, then the object goes as the adapter's free does.
    void free_pal();

    // An HCI command queued as the host side does.
    uint8_t command(std::vector<uint8_t> packet);
    uint8_t control(uint32_t code, uint8_t argument = 0);
    // Worker cycles of virtual time.
    void cycles(int n) { plat::run_for_ms(50 * n); }

    PAL_CONTEXT* ctx() { return &pal_->context; }
    kel_fake::PalFake& fake() { return kel_fake::pal_fake(); }

    int handle_storage_ = 0;
    MP_ADAPTER adapter_{};
    HW_BUS_INFO bus_{};
    std::unique_ptr<KEL_HW> hw_;
    PAL_OBJECT* pal_ = nullptr;
    bool services_ = false;
    size_t base_threads_ = 0;       // the adapter's own service threads
    size_t base_allocations_ = 0;   // before the PAL object
    size_t threads() { return plat::live_threads() - base_threads_; }
    size_t allocations() { return plat::outstanding_allocations() - base_allocations_; }
};

}  // namespace pal_test
