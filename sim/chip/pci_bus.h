// The legacy PCI configuration mechanism: buses 0 to 2 behind the address
// port 0xCF8 and the data port 0xCFC. Functions are placed by the tests
// (bridges, the adapter); an absent function reads all ones.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>

#include "sim/chip/pci_config.h"

namespace sim {

class PciBus : public plat::IoPortDevice {
public:
    static constexpr uint32_t kAddressPort = 0xCF8;
    static constexpr uint32_t kDataPort = 0xCFC;
    static constexpr uint32_t kBuses = 3;

    // Maps the two ports; unmaps them when destroyed.
    PciBus();
    ~PciBus() override;
    PciBus(const PciBus&) = delete;
    PciBus& operator=(const PciBus&) = delete;

    // The function answers at bus/device/function (the bus is not its owner).
    void place(uint32_t bus, uint32_t device, uint32_t function, PciConfig* config);
    // The configuration address (enable bit, bus, device, function, register 0).
    static uint32_t address(uint32_t bus, uint32_t device, uint32_t function)
    {
        return 0x80000000u | bus << 16 | device << 11 | function << 8;
    }
    // Data-port accesses so far.
    unsigned data_reads() const { return data_reads_; }
    unsigned data_writes() const { return data_writes_; }

    uint32_t port_read32(uint32_t port) override;
    void port_write32(uint32_t port, uint32_t value) override;

private:
    PciConfig* selected(uint32_t* reg) const;

    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, PciConfig*> functions_;
    uint32_t address_ = 0;
    unsigned data_reads_ = 0;
    unsigned data_writes_ = 0;
};

}  // namespace sim
