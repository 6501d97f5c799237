#include "sim/chip/pci_config.h"

#include <cstring>

namespace sim {

PciConfig::PciConfig(uint16_t device_id, uint16_t subsystem_vendor, uint16_t subsystem_id, uint8_t revision)
    : bytes_(kSize, 0)
{
    write16(kVendorId, KEL_PCI_VENDOR_ID);
    write16(kDeviceId, device_id);
    write8(kRevisionId, revision);
    write8(0x0B, 0x02);  // class: network controller
    write8(0x0A, 0x80);  // subclass: other
    write16(kSubsystemVendorId, subsystem_vendor);
    write16(kSubsystemId, subsystem_id);
}

uint8_t PciConfig::read8(uint32_t offset) const { return offset < kSize ? bytes_[offset] : 0xFF; }
uint16_t PciConfig::read16(uint32_t offset) const { return (uint16_t)(read8(offset) | (read8(offset + 1) << 8)); }
uint32_t PciConfig::read32(uint32_t offset) const
{
    return (uint32_t)read16(offset) | ((uint32_t)read16(offset + 2) << 16);
}

void PciConfig::write8(uint32_t offset, uint8_t value)
{
    if (offset < kSize)
        bytes_[offset] = value;
}
void PciConfig::write16(uint32_t offset, uint16_t value)
{
    write8(offset, (uint8_t)value);
    write8(offset + 1, (uint8_t)(value >> 8));
}
void PciConfig::write32(uint32_t offset, uint32_t value)
{
    write16(offset, (uint16_t)value);
    write16(offset + 2, (uint16_t)(value >> 16));
}

uint32_t PciConfig::read(uint32_t offset, void* buffer, uint32_t length) const
{
    if (offset >= kSize)
        return 0;
    uint32_t n = length < kSize - offset ? length : kSize - offset;
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
}

uint32_t PciConfig::write(uint32_t offset, const void* buffer, uint32_t length)
{
    if (offset >= kSize)
        return 0;
    uint32_t n = length < kSize - offset ? length : kSize - offset;
    std::memcpy(bytes_.data() + offset, buffer, n);
    return n;
}

}  // namespace sim
