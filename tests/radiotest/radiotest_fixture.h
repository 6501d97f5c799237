// The radio-test personality on the host's PnP and I/O managers: a WLAN
// function (a register space with a PCI configuration) and a UART function
// on the simulated bus, the driver loaded through its own entry, and the
// tool's requests with their replies.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/host/wdm_host.h"
#include "radiotest/tarv.h"
#include "sim/chip/pci_config.h"
#include "sim/chip/register_bus.h"
#include "sim/chip/uart_function.h"
#include "tests/support/platform_fixture.h"

namespace radiotest_test {

// Raw pointers to the simulated devices go into each spec built here, so the fixture owns those
// devices and tears the driver down before they are destroyed. The usual order in a test is load,
// add, start, open, then requests.
constexpr int kWlanLine = 7;
constexpr int kUartLine = 8;
constexpr uint64_t kWlanBase = 0xF0000000;
constexpr uint32_t kWlanLength = 0x10000;
constexpr uint64_t kUartBase0 = 0xF1000000;
constexpr uint64_t kUartBase1 = 0xF1001000;
constexpr uint32_t kUartPorts = 0xE000;

// Copies each word in host byte order, so a request holds four bytes per value; an empty list
// gives an empty buffer.
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> out(w.size() * 4);
    size_t i = 0;
    for (uint32_t v : w) {
        std::memcpy(out.data() + i, &v, 4);
        i += 4;
    }
    return out;
}

class RadioTest : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        host_ = std::make_unique<host::Host>();
        wdm_ = std::make_unique<host::WdmHost>(*host_);
        wlan_regs_ = std::make_unique<sim::RegisterBus>();
        wlan_pci_ = std::make_unique<sim::PciConfig>(0x0030);
        uart_ = std::make_unique<sim::UartFunction>(kUartLine);
        uart_->set_port_base(kUartPorts);
        // Taken before any driver is loaded, so the comparison in TearDown covers everything a
        // test allocated since.
        baseline_ = plat::outstanding_allocations();
    }

    void TearDown() override
    {
        // The order matters from here on: handles are closed while their devices exist, devices
        // are removed while the driver is loaded, and the hosts go last.
        for (auto* h : open_)
            wdm_->close(h);
        open_.clear();
        // The PnP manager removes what is still there before the unload.
        for (auto* f : functions_)
            if (f->pdo() && f->pdo()->AttachedDevice)
                wdm_->pnp(f, IRP_MN_REMOVE_DEVICE);
        if (loaded_)
            unload();
        // wdm_ was built on *host_, so it must go before it.
        wdm_.reset();
        host_.reset();
        // Compared only once both hosts are gone, so that nothing they would still release is
        // counted as a leak.
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        PlatformTest::TearDown();
    }

    NTSTATUS load()
    {
        // Set before the entry runs, so TearDown calls unload even when the entry returned an
        // error.
        loaded_ = true;
        return host_->load(TarvDriverEntry);
    }
    void unload()
    {
        // Cleared so that a test which unloads by itself does not cause a second unload in
        // TearDown.
        loaded_ = false;
        host_->unload();
    }

    host::PciFunctionSpec wlan_spec(int line = kWlanLine)
    {
        host::PciFunctionSpec s;
        s.config = wlan_pci_.get();
        s.description = u"kr7300 Wireless Network Adapter";
        // The leading flag is false for memory and true for ports; a memory range fills the fourth
        // field with its register space, a port range the fifth with its ports.
        s.ranges.push_back(host::PciRange{false, kWlanBase, kWlanLength, wlan_regs_.get(), nullptr});
        s.line = line;
        return s;
    }
    host::PciFunctionSpec uart_spec()
    {
        host::PciFunctionSpec s;
        s.config = &uart_->config();
        s.description = u"Combo UART Function";
        s.ranges.push_back(host::PciRange{false, kUartBase0, sim::UartFunction::kWindow, uart_->window(0), nullptr});
        s.ranges.push_back(host::PciRange{false, kUartBase1, sim::UartFunction::kWindow, uart_->window(1), nullptr});
        s.ranges.push_back(host::PciRange{true, kUartPorts, sim::UartFunction::kPorts, nullptr, uart_->ports()});
        s.line = kUartLine;
        return s;
    }

    // Adds and starts; asserts both succeed.
    host::PciFunction* add(const host::PciFunctionSpec& spec, NTSTATUS* status)
    {
        // The result goes to status and the device is not started yet, which leaves a test room to
        // change the function's behaviour before the start.
        host::PciFunction* f = wdm_->add_function(spec, status);
        functions_.push_back(f);
        return f;
    }
    host::PciFunction* bring_up(const host::PciFunctionSpec& spec)
    {
        // Starts as a failure, so an add that never wrote the status would not pass the check.
        NTSTATUS s = -1;
        host::PciFunction* f = add(spec, &s);
        EXPECT_EQ(STATUS_SUCCESS, s);
        // EXPECT rather than ASSERT, because the fatal macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(STATUS_SUCCESS, wdm_->start(f));
        return f;
    }
    host::PciFunction* bring_up_wlan()
    {
        // A test that has already loaded the driver keeps that load.
        if (!loaded_) {
            EXPECT_EQ(STATUS_SUCCESS, load());
        }
        return bring_up(wlan_spec());
    }

    tarv_device_extension* ext_of(host::PciFunction* f)
    {
        // The cast holds only while the driver's own device is the top of the function's stack.
        return (tarv_device_extension*)f->top()->DeviceExtension;
    }
    tarv_slot* slot_of(host::PciFunction* f) { return g_TarvSlots[ext_of(f)->slot]; }

    // Opens as an administrator. On failure it returns null and records nothing; status, when
    // given, is written either way.
    host::WdmHost::Handle* open(const GUID& g = TARV_INTERFACE_GUID_WLAN, size_t index = 0, NTSTATUS* status = nullptr)
    {
        NTSTATUS s = -1;
        host::WdmHost::Handle* h = wdm_->open(g, index, true, &s);
        if (status)
            *status = s;
        if (h)
            open_.push_back(h);
        return h;
    }
    void close(host::WdmHost::Handle* h)
    {
        wdm_->close(h);
        // Forgotten here so that TearDown does not close the handle twice.
        open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    }

    // The default output size is the 8-byte reply header plus 1024 bytes of data.
    host::IoReply ioctl(host::WdmHost::Handle* h, ULONG code, const std::vector<uint8_t>& in, ULONG out = 1032)
    {
        return wdm_->device_control(h, code, in, out);
    }
    // Result code and data words of a reply.
    static uint32_t result(const host::IoReply& r) { return r.word(0); }
    // Words 0 and 1 are the header, result and data length, so data word 0 is reply word 2.
    static uint32_t data(const host::IoReply& r, size_t i) { return r.word(2 + i); }

    host::IoReply access(host::WdmHost::Handle* h, uint32_t command, uint32_t offset, uint32_t size, uint32_t value = 0)
    {
        return ioctl(h, TARV_IOCTL_ACCESS, words({command, offset, size, value}));
    }
    host::IoReply event(host::WdmHost::Handle* h, std::initializer_list<uint32_t> w)
    {
        std::vector<uint8_t> in = words(w);
        // Pads with zeros to the full event size, so callers list only the leading words; a
        // shorter input would be refused for its size.
        in.resize(TARV_EVENT_INPUT, 0);
        return ioctl(h, TARV_IOCTL_EVENT, in);
    }
    host::IoReply arm(host::WdmHost::Handle* h, uint32_t mask, bool repeat, uint32_t cookie = 0x600D)
    {
        // The mask selects causes, and 0x11, 0x22 and the cookie are caller's values that a later
        // fetch returns in data words 5, 6 and 7.
        return event(h, {TARV_EVENT_ARM, 1, TARV_EVENT_KIND_INTERRUPT, repeat ? 1u : 0u, mask, 0x11, 0x22, cookie});
    }
    host::IoReply fetch(host::WdmHost::Handle* h) { return event(h, {TARV_EVENT_FETCH}); }

    std::unique_ptr<host::Host> host_;
    std::unique_ptr<host::WdmHost> wdm_;
    // The simulated hardware is not reset in TearDown; it lives until the fixture is destroyed, so
    // the pointers in the specs hold through removal and unload.
    std::unique_ptr<sim::RegisterBus> wlan_regs_;
    std::unique_ptr<sim::PciConfig> wlan_pci_;
    std::unique_ptr<sim::UartFunction> uart_;
    std::vector<host::WdmHost::Handle*> open_;
    std::vector<host::PciFunction*> functions_;
    // Further register spaces and functions, kept until the functions are removed.
    sim::RegisterBus* bus(uint32_t size = 0x80000)
    {
        // Each bus has its own allocation, so the returned pointer stays valid when the vector
        // grows.
        extra_buses_.push_back(std::make_unique<sim::RegisterBus>(size));
        return extra_buses_.back().get();
    }
    std::vector<std::unique_ptr<sim::RegisterBus>> extra_buses_;
    std::unique_ptr<sim::PciConfig> extra_pci_;
    bool loaded_ = false;
    size_t baseline_ = 0;
};

}  // namespace radiotest_test
