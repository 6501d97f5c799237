// The I/O space: 32-bit port accesses routed to the device that mapped the
// port range (the PCI configuration mechanism of a simulated bus).
#include <vector>

#include "platform/internal.h"
#include "platform/wdm_control.h"

namespace plat::detail {

namespace {

struct PortRange {
    IoPortDevice* device;
    uint32_t base;
    uint32_t count;
};

std::vector<PortRange>& Ranges()
{
    static std::vector<PortRange> r;
    return r;
}

IoPortDevice* find(uint32_t port)
{
    for (const PortRange& r : Ranges())
        if (port >= r.base && port - r.base < r.count)
            return r.device;
    return nullptr;
}

}  // namespace

void io_ports_reset_world() { Ranges().clear(); }

}  // namespace plat::detail

using namespace plat::detail;

ULONG READ_PORT_ULONG(PULONG port)
{
    PLAT_STRESS_POINT();
    uint32_t p = (uint32_t)(uintptr_t)port;
    if (plat::IoPortDevice* d = find(p))
        return d->port_read32(p);
    verifier_report("I/O port read at %#x outside every mapped range", p);
    return 0xFFFFFFFF;
}

void WRITE_PORT_ULONG(PULONG port, ULONG value)
{
    PLAT_STRESS_POINT();
    uint32_t p = (uint32_t)(uintptr_t)port;
    if (plat::IoPortDevice* d = find(p)) {
        d->port_write32(p, value);
        return;
    }
    verifier_report("I/O port write at %#x outside every mapped range", p);
}

// 16-bit accesses: a device's own 16-bit registers, else the half of its
// aligned 32-bit port (a write keeps the other half as it reads).
USHORT READ_PORT_USHORT(PUSHORT port)
{
    PLAT_STRESS_POINT();
    uint32_t p = (uint32_t)(uintptr_t)port;
    plat::IoPortDevice* d = find(p);
    if (!d) {
        verifier_report("I/O port read at %#x outside every mapped range", p);
        return 0xFFFF;
    }
    if (auto* d16 = dynamic_cast<plat::IoPortDevice16*>(d))
        return d16->port_read16(p);
    return (USHORT)(d->port_read32(p & ~3u) >> ((p & 2) * 8));
}

void WRITE_PORT_USHORT(PUSHORT port, USHORT value)
{
    PLAT_STRESS_POINT();
    uint32_t p = (uint32_t)(uintptr_t)port;
    plat::IoPortDevice* d = find(p);
    if (!d) {
        verifier_report("I/O port write at %#x outside every mapped range", p);
        return;
    }
    if (auto* d16 = dynamic_cast<plat::IoPortDevice16*>(d)) {
        d16->port_write16(p, value);
        return;
    }
    const uint32_t shift = (p & 2) * 8;
    const uint32_t v = d->port_read32(p & ~3u);
    d->port_write32(p & ~3u, (v & ~(0xFFFFu << shift)) | ((uint32_t)value << shift));
}

namespace plat {

void map_io_ports(IoPortDevice* device, uint32_t base, uint32_t count)
{
    Ranges().push_back(detail::PortRange{device, base, count});
}

void unmap_io_ports(IoPortDevice* device)
{
    auto& r = Ranges();
    for (auto it = r.begin(); it != r.end();)
        it = it->device == device ? r.erase(it) : it + 1;
}

}  // namespace plat
