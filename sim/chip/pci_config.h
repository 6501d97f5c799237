// The simulated PCI configuration space of one device (4 KiB, PCI Express
// extended space included), little-endian as on the bus. Bus-data accesses
// (NdisMGetBusData/NdisMSetBusData) can be cut short at a chosen offset, the
// bus-master bit can be made not to stick, and the writes are logged. The
// power-management control word at 0x44 keeps its PME status (bit 15) until
// a bus-data write of 1 clears it; the function signals PME only while PME
// enable (bit 8) is set.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "include/kel_vendor.h"
#include "platform/sim_control.h"

namespace sim {

class PciConfig : public plat::ConfigSpace {
public:
    static constexpr uint32_t kSize = 4096;
    static constexpr uint32_t kVendorId = 0x00;
    static constexpr uint32_t kDeviceId = 0x02;
    static constexpr uint32_t kRevisionId = 0x08;
    static constexpr uint32_t kSubsystemVendorId = 0x2C;
    static constexpr uint32_t kSubsystemId = 0x2E;
    static constexpr uint32_t kCommand = 0x04;
    static constexpr uint16_t kBusMaster = 0x0004;
    static constexpr uint32_t kPmControl = 0x44;
    static constexpr uint16_t kPmeEnable = 0x0100;
    static constexpr uint16_t kPmeStatus = 0x8000;

    explicit PciConfig(uint16_t device_id, uint16_t subsystem_vendor = KEL_PCI_VENDOR_ID,
                       uint16_t subsystem_id = 0, uint8_t revision = 1);

    uint8_t read8(uint32_t offset) const;
    uint16_t read16(uint32_t offset) const;
    uint32_t read32(uint32_t offset) const;
    void write8(uint32_t offset, uint8_t value);
    void write16(uint32_t offset, uint16_t value);
    void write32(uint32_t offset, uint32_t value);

    // Byte-wise copy for bus-data style access; returns the bytes moved.
    uint32_t read(uint32_t offset, void* buffer, uint32_t length) const;
    uint32_t write(uint32_t offset, const void* buffer, uint32_t length);

    // Bus-data accesses: cut short and logged as set below.
    uint32_t config_read(uint32_t offset, void* buffer, uint32_t length) override;
    uint32_t config_write(uint32_t offset, const void* buffer, uint32_t length) override;

    // Every bus-data read (write) starting at the offset moves at most that
    // many bytes; -1 removes the limit.
    void short_read_at(uint32_t offset, int bytes);
    void short_write_at(uint32_t offset, int bytes);
    // When false, bus-data writes cannot set the command register's bus-master bit.
    void set_bus_master_sticks(bool sticks) { bus_master_sticks_ = sticks; }

    struct Write {
        uint32_t offset;
        std::vector<uint8_t> bytes;   // as asked
        uint32_t moved;               // as done
    };
    const std::vector<Write>& writes() const { return writes_; }
    // Bus-data writes that started at the offset.
    std::vector<Write> writes_at(uint32_t offset) const;
    void clear_writes() { writes_.clear(); }

    // The device asks to wake the system: with PME enabled the status bit
    // is set and, when it was clear, PME is signalled (counted, and the
    // handler called). False while PME is disabled.
    bool raise_pme();
    uint32_t pmes_signalled() const { return pmes_; }
    void on_pme(std::function<void()> fn) { on_pme_ = std::move(fn); }

    uint16_t vendor_id() const { return read16(kVendorId); }
    uint16_t device_id() const { return read16(kDeviceId); }

private:
    std::vector<uint8_t> bytes_;
    std::vector<std::pair<uint32_t, int>> read_limits_;
    std::vector<std::pair<uint32_t, int>> write_limits_;
    bool bus_master_sticks_ = true;
    std::vector<Write> writes_;
    uint32_t pmes_ = 0;
    std::function<void()> on_pme_;
};

}  // namespace sim
