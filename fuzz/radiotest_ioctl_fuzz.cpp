// The radio-test device's four control codes (and any other) over arbitrary
// buffers, through the host's I/O manager as the tool sends them: input and
// output lengths of any size, command and arm words of any value, with
// interrupts of the WLAN and UART functions between them. A read past a
// buffer, a reply longer than the output buffer, an access outside the
// slot's own ranges or a block left after the tool closes is a finding.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/host/wdm_host.h"
#include "radiotest/tarv.h"
#include "sim/chip/register_bus.h"
#include "sim/chip/uart_function.h"

namespace {

constexpr int kWlanLine = 11;
constexpr int kUartLine = 12;
constexpr uint32_t kPorts = 0xE000;

struct Rig {
    host::Host host;
    host::WdmHost wdm{host};
    sim::RegisterBus regs{0x10000};
    sim::PciConfig pci{0x30};
    sim::UartFunction uart{kUartLine};
    std::vector<uint8_t> pci_bytes, uart_bytes;
    host::WdmHost::Handle* handles[2] = {};

    void open()
    {
        NTSTATUS s;
        handles[0] = wdm.open(TARV_INTERFACE_GUID_WLAN, 0, true, &s);
        handles[1] = wdm.open(TARV_INTERFACE_GUID_UART, 0, true, &s);
        if (!handles[0] || !handles[1])
            std::abort();
    }
};

Rig& rig()
{
    static Rig* r = [] {
        kel_fuzz::machine();
        auto* made = new Rig();
        made->uart.set_port_base(kPorts);
        if (made->host.load(TarvDriverEntry) != STATUS_SUCCESS)
            std::abort();
        host::PciFunctionSpec w;
        w.config = &made->pci;
        w.description = u"WLAN";
        w.ranges.push_back(host::PciRange{false, 0xF0000000, 0x10000, &made->regs, nullptr});
        w.line = kWlanLine;
        host::PciFunctionSpec u;
        u.config = &made->uart.config();
        u.description = u"UART";
        u.ranges.push_back(host::PciRange{false, 0xF1000000, 0x1000, made->uart.window(0), nullptr});
        u.ranges.push_back(host::PciRange{false, 0xF1001000, 0x1000, made->uart.window(1), nullptr});
        u.ranges.push_back(host::PciRange{true, kPorts, 8, nullptr, made->uart.ports()});
        u.line = kUartLine;
        for (const auto& spec : {w, u}) {
            NTSTATUS s;
            host::PciFunction* f = made->wdm.add_function(spec, &s);
            if (s != STATUS_SUCCESS || made->wdm.start(f) != STATUS_SUCCESS)
                std::abort();
        }
        made->pci_bytes.resize(4096);
        made->pci.read(0, made->pci_bytes.data(), 4096);
        made->uart_bytes.resize(4096);
        made->uart.config().read(0, made->uart_bytes.data(), 4096);
        made->regs.poke(0x4020, 100);
        made->open();
        return made;
    }();
    return *r;
}

const ULONG kCodes[] = {TARV_IOCTL_VERSION, TARV_IOCTL_RESOURCES, TARV_IOCTL_ACCESS, TARV_IOCTL_EVENT};
const ULONG kInputs[] = {TARV_VERSION_INPUT, TARV_RESOURCES_INPUT, TARV_ACCESS_INPUT, TARV_EVENT_INPUT};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kel_fuzz::Input in{data, size};
    Rig& r = rig();
    const size_t before = kel_fuzz::allocations();
    const unsigned requests = 1 + in.u8() % 8;
    for (unsigned i = 0; i < requests && !in.empty(); i++) {
        const uint8_t pick = in.u8();
        host::WdmHost::Handle* h = r.handles[pick >> 7];
        const unsigned which = pick & 7;
        const ULONG code = which < 4 ? kCodes[which] : (which == 4 ? in.u32() : kCodes[which & 3]);
        // Mostly the length the code takes, so that the commands are reached.
        const uint8_t len_pick = in.u8();
        const size_t in_len = len_pick < 192 && which < 4 ? kInputs[which] : len_pick;
        const ULONG out_len = in.u8() < 200 ? TARV_OUTPUT_MIN : in.u16() % 2048;
        std::vector<uint8_t> input(in_len, 0);
        in.take(input.data(), input.size());
        host::IoReply reply = r.wdm.device_control(h, code, input, out_len);
        (void)reply;
        // An interrupt of either function now and then.
        const uint8_t irq = in.u8();
        if (irq & 1) {
            r.regs.poke(0x4008, 1);
            r.regs.poke(0xC0, in.u32());
            plat::raise_interrupt(kWlanLine);
        }
        if (irq & 2) {
            r.uart.set_reg(sim::UartFunction::kEnable, 1);
            r.uart.raise(in.u32());
        }
        plat::pump();
    }
    // The tool goes and comes back: every entry and mapping must go with it.
    r.wdm.close(r.handles[0]);
    r.wdm.close(r.handles[1]);
    r.pci.write(0, r.pci_bytes.data(), 4096);
    r.uart.config().write(0, r.uart_bytes.data(), 4096);
    r.open();
    kel_fuzz::check_no_leak(before);
    return 0;
}
