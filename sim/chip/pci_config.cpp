/*
 * Keeps a device's configuration space as an array of bytes with two ways in. The plain accessors
 * reach the bytes directly, without side effects. config_read and config_write use the same
 * copying but apply the length limits, and writes also obey the bus-master and PME status rules
 * and are logged. raise_pme sets the status bit that a later config_write can clear.
 */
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

// The wider reads are built from this one, so the part past the end reads as ones: read16 at 4095
// has 0xFF as its high byte.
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
    // Compared against the room left rather than as offset + length, which could wrap. At offset
    // 4094 a length of 8 gives 2.
    uint32_t n = length < kSize - offset ? length : kSize - offset;
    // A zero-length request may come with no buffer at all.
    if (n)
        std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
}

uint32_t PciConfig::write(uint32_t offset, const void* buffer, uint32_t length)
{
    if (offset >= kSize)
        return 0;
    uint32_t n = length < kSize - offset ? length : kSize - offset;
    if (n)
        std::memcpy(bytes_.data() + offset, buffer, n);
    return n;
}

}  // namespace sim

namespace {

uint32_t limit_of(const std::vector<std::pair<uint32_t, int>>& limits, uint32_t offset, uint32_t length)
{
    // Only the starting offset is matched: a limit at 0x44 does not touch an access that starts at
    // 0x40 and runs across it. A negative limit counts as none.
    for (const auto& l : limits)
        if (l.first == offset && l.second >= 0 && (uint32_t)l.second < length)
            return (uint32_t)l.second;
    return length;
}

void set_limit(std::vector<std::pair<uint32_t, int>>* limits, uint32_t offset, int bytes)
{
    for (auto& l : *limits)
        if (l.first == offset) {
            // Replaced in place, so an offset has one entry and limit_of cannot find a stale one
            // first.
            l.second = bytes;
            return;
        }
    limits->push_back({offset, bytes});
}

}  // namespace

namespace sim {

uint32_t PciConfig::config_read(uint32_t offset, void* buffer, uint32_t length)
{
    return read(offset, buffer, limit_of(read_limits_, offset, length));
}

uint32_t PciConfig::config_write(uint32_t offset, const void* buffer, uint32_t length)
{
    uint32_t n = limit_of(write_limits_, offset, length);
    // Both words are read before the copy overwrites them, because the rules below depend on the
    // old bits.
    const uint16_t command_before = read16(kCommand);
    const uint16_t pm_before = read16(kPmControl);
    uint32_t moved = write(offset, buffer, n);
    // PME status is write-one-to-clear.
    const uint32_t status_byte = kPmControl + 1;
    // Only if the byte at 0x45 was really moved: a write at 0x44 cut to one byte leaves the status
    // alone.
    if (status_byte >= offset && status_byte < offset + moved) {
        const uint8_t written = static_cast<const uint8_t*>(buffer)[status_byte - offset];
        // The status stays only if it was set and a 0 was written over it. From 0x8100, writing
        // 0x81 to this byte gives keep 0 and clears it, while 0x01 gives keep 0x8000. Writing 1 to
        // a clear status does not set it.
        const uint16_t keep = (uint16_t)(pm_before & kPmeStatus & ~((uint16_t)written << 8));
        write16(kPmControl, (uint16_t)((read16(kPmControl) & ~kPmeStatus) | keep));
    }
    // A bit that was set before the write is left as written; only turning it on fails.
    if (!bus_master_sticks_ && !(command_before & kBusMaster))
        write16(kCommand, (uint16_t)(read16(kCommand) & ~kBusMaster));
    const auto* b = static_cast<const uint8_t*>(buffer);
    // The log takes the full request even when the write was cut short, so the buffer must hold
    // length bytes.
    writes_.push_back(Write{offset, std::vector<uint8_t>(b, b + length), moved});
    return moved;
}

bool PciConfig::raise_pme()
{
    const uint16_t pm = read16(kPmControl);
    if (!(pm & kPmeEnable))
        return false;
    // Already pending: the request stands, but it is not counted or signalled again until the
    // status is cleared.
    if (pm & kPmeStatus)
        return true;
    // The status and the count are updated before the handler runs, so the handler sees the
    // finished state and may clear the status itself.
    write16(kPmControl, (uint16_t)(pm | kPmeStatus));
    pmes_++;
    if (on_pme_)
        on_pme_();
    return true;
}

void PciConfig::short_read_at(uint32_t offset, int bytes) { set_limit(&read_limits_, offset, bytes); }
void PciConfig::short_write_at(uint32_t offset, int bytes) { set_limit(&write_limits_, offset, bytes); }

std::vector<PciConfig::Write> PciConfig::writes_at(uint32_t offset) const
{
    std::vector<Write> out;
    for (const Write& w : writes_)
        if (w.offset == offset)
            out.push_back(w);
    return out;
}

}  // namespace sim
