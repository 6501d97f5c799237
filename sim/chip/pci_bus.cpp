/*
 * Answers the two PCI configuration ports. A write to the address port latches a bus, device,
 * function and register; data-port accesses then go to the function placed there, until the
 * address is written again.
 */
#include "sim/chip/pci_bus.h"

namespace sim {

PciBus::PciBus() { plat::map_io_ports(this, kAddressPort, 8); }

PciBus::~PciBus() { plat::unmap_io_ports(this); }

void PciBus::place(uint32_t bus, uint32_t device, uint32_t function, PciConfig* config)
{
    functions_[{bus, device, function}] = config;
}

PciConfig* PciBus::selected(uint32_t* reg) const
{
    if (!(address_ & 0x80000000u))
        return nullptr;
    // For example 0x80010844 selects bus 1, device 1, function 0, register 0x44. The mask 0xFC
    // drops the low two bits, so accesses are whole aligned words.
    uint32_t bus = (address_ >> 16) & 0xFF;
    uint32_t device = (address_ >> 11) & 0x1F;
    uint32_t function = (address_ >> 8) & 0x7;
    *reg = address_ & 0xFC;
    if (bus >= kBuses)
        return nullptr;
    auto it = functions_.find({bus, device, function});
    return it == functions_.end() ? nullptr : it->second;
}

uint32_t PciBus::port_read32(uint32_t port)
{
    if (port == kAddressPort)
        return address_;
    if (port != kDataPort)
        return 0xFFFFFFFF;
    // Counted before the lookup, so accesses to absent functions count too.
    data_reads_++;
    uint32_t reg = 0;
    PciConfig* f = selected(&reg);
    return f ? f->read32(reg) : 0xFFFFFFFF;
}

void PciBus::port_write32(uint32_t port, uint32_t value)
{
    if (port == kAddressPort) {
        address_ = value;
        return;
    }
    if (port != kDataPort)
        return;
    data_writes_++;
    uint32_t reg = 0;
    if (PciConfig* f = selected(&reg))
        f->write32(reg, value);
}

}  // namespace sim
