// Fixture of the miniport core's tests: a fresh simulated machine with the
// host as its operating system, one simulated PCI function (configuration
// space and a register window), the real adapter (protocol layer) over the
// recording device layer, and the recording fakes of the miniport's later
// units. The tests load the driver, initialise and halt adapters through the
// host; every test ends unloaded with nothing allocated.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ndis/kel_hw_object.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_glue.h"
#include "ndis/mp_main.h"
#include "ndis/port_main.h"
#include "platform/host/host.h"
#include "sim/chip/pci_config.h"
#include "sim/chip/register_bus.h"
#include "tests/fakes/fake_dev_ops.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/support/platform_fixture.h"

namespace ndis_test {

constexpr uint16_t kDevid = 0x30;
constexpr int kLine = 7;
constexpr ULONG kNdis61 = 0x60001;
constexpr ULONG kNdis620 = 0x60014;
constexpr ULONG kNdis630 = 0x6001E;

class MiniportTest : public kel_test::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

public:   // reached by the failure tables' lambdas too

    kel_fake::Miniport& mp() { return kel_fake::miniport(); }
    kel_fake::FakeDev& dev() { return kel_fake::fake_dev(); }
    kel_fake::DevTable& table() { return kel_fake::fake_dev().table; }

    // Runs the driver entry; asserts it succeeded unless told otherwise.
    NTSTATUS load();
    // Adds the adapter (the fixture's PCI function unless a spec is given).
    host::Adapter* add(const host::AdapterSpec* spec = nullptr);
    host::AdapterSpec spec(int line = kLine);
    // Loads, adds and initialises; asserts success.
    MP_ADAPTER* bring_up();
    MP_ADAPTER* adapter_of(host::Adapter* a) { return static_cast<MP_ADAPTER*>(a->context()); }
    void halt(host::Adapter* a);
    // Error-log entries of the adapter as "code:value,value".
    std::vector<std::string> log_of(host::Adapter* a);
    // The fixture adapter's recorded status indications of the code, in order.
    std::vector<host::StatusRecord> indications_of(NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        for (const auto& r : adapter_->indications())
            if (r.code == code)
                out.push_back(r);
        return out;
    }


    std::unique_ptr<host::Host> host_;
    sim::PciConfig pci_{kDevid};
    std::unique_ptr<sim::RegisterBus> regs_;
    host::Adapter* adapter_ = nullptr;
    size_t baseline_ = 0;
    bool loaded_ = false;
};

std::string entry(ULONG code, std::vector<ULONG> values = {});

}  // namespace ndis_test
