// The wake matcher of a simulated kr7300: while the host sleeps with the
// chip armed (0x825C bit 29), every frame it hears for itself (its station
// address or a group address) is held against the enabled hardware patterns
// (0-7: enables 0x825C bits 0-7, data 0xE100 + 0x100 n, masks 0xEC00 +
// 0x20 n; 8-15: 0x8370, 0xF100, 0xFC00; lengths one byte each in 0x8360,
// 0x8364, 0x8380, 0x8384) and, with 0x825C bit 16, against the magic
// packet (six 0xFF, then its address sixteen times, anywhere in the frame).
// A pattern's mask has one bit per byte, least significant first; a set bit
// leaves the byte out. A match sets the pattern's status bit (8 + n of its
// enable register) or the magic status (0x825C bit 17); with the offload
// engine running (0x20018 bit 4) also the engine's wake status (0x2000C
// bit 2 pattern, bit 3 magic, as 0x20010 enables them); and raises PME on
// the PCI function connected to it. The frame bytes are matched as heard:
// the matcher decrypts nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Kr7300Chip;
class PciConfig;

class Kr7300WowMatch {
public:
    static constexpr uint32_t kPatternEnable = 0x825C;
    static constexpr uint32_t kPatternEnable2 = 0x8370;
    static constexpr uint32_t kArmed = 1u << 29;
    static constexpr uint32_t kMagicEnable = 1u << 16;
    static constexpr uint32_t kMagicStatus = 1u << 17;
    static constexpr uint32_t kEngineStatus = 0x2000C;
    static constexpr uint32_t kEngineEnable = 0x20010;
    static constexpr uint32_t kEngineControl = 0x20018;
    static constexpr uint32_t kMagic = 16;   // in matches(): the magic packet

    explicit Kr7300WowMatch(Kr7300Chip& chip) : chip_(chip) {}

    // The PCI function whose PME a match raises (none: no PME).
    void connect_pci(PciConfig* pci) { pci_ = pci; }
    // A frame the chip heard on its channel (no FCS).
    void heard(const std::vector<uint8_t>& frame);

    // What woke the chip, in order: pattern numbers 0-15, kMagic.
    const std::vector<uint32_t>& matches() const { return matches_; }
    void clear_matches() { matches_.clear(); }

private:
    bool pattern_matches(uint32_t n, const std::vector<uint8_t>& frame) const;
    bool magic_matches(const std::vector<uint8_t>& frame) const;
    void wake(uint32_t reg, uint32_t status_bit, uint32_t engine_bit, uint32_t what);

    Kr7300Chip& chip_;
    PciConfig* pci_ = nullptr;
    std::vector<uint32_t> matches_;
};

}  // namespace sim
