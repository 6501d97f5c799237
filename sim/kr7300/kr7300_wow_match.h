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
// the PCI function connected to it.
//
// A protected frame is matched as the key cache leaves it (header, cipher
// header, clear body, MIC); one the key cache cannot open wakes nothing.
//
// While the offload engine runs (its start acknowledged: 0x20014 bits 7 and
// 0 standing), it also watches for what only it knows: the six software
// patterns 16-21 of its sixth record (146 bytes each: valid, length, 16 mask
// bytes, up to 128 pattern bytes), matched with user patterns enabled
// (0x20010 bit 2); and, with AP-loss wake on (0xE0F8 bit 23), a
// deauthentication or disassociation from the BSS (0x8008, 0x800C), which
// sets the extended status 0xE0FC bit 6 and the auxiliary reason 0xE100
// bit 9 or 10. With beacon-miss wake enabled (0x20010 bit 1) it wakes when
// ten beacon intervals (1024 ms) pass without a beacon from the BSS, setting
// the engine's wake status bit 1; a wake without a frame clears the capture
// block's marker, so that an older capture is not taken for it.
//
// Whatever frame wakes the chip is recorded in the capture block the host
// reads back: 0xE900 the marker 0x12345678, 0xE904 the pattern index in
// bits 0-7 (hardware 0-15 as is, software 16-21 as 0x90-0x95, anything else
// 0xFF) and the captured length in bits 16-31, the frame from 0xE908 (at
// most 760 bytes; a QoS data header padded to 28 bytes, as the receive DMA
// places it).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Kr7300Chip;
class Kr7300WowEngine;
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
    static constexpr uint32_t kEngineHandshake = 0x20014;
    static constexpr uint32_t kEngineControl = 0x20018;
    static constexpr uint32_t kOffloadControl = 0xE0F8;
    static constexpr uint32_t kExtendedStatus = 0xE0FC;
    static constexpr uint32_t kAuxReasons = 0xE100;
    static constexpr uint32_t kCapture = 0xE900;
    static constexpr uint32_t kCaptureMarker = 0x12345678;
    static constexpr uint32_t kCaptureMaxBytes = 760;
    static constexpr uint32_t kApLossWake = 1u << 23;   // in 0xE0F8
    static constexpr uint32_t kApLost = 1u << 6;        // in 0xE0FC
    static constexpr uint32_t kAuxDeauth = 1u << 9;     // in 0xE100
    static constexpr uint32_t kAuxDisassoc = 1u << 10;
    static constexpr uint32_t kSoftwareRecord = 6;      // the engine's record of software patterns
    static constexpr uint32_t kMagic = 16;   // in matches(): the magic packet
    static constexpr uint32_t kApLoss = 32;  // in matches(): the BSS gone
    static constexpr uint32_t kBeaconLoss = 33;   // in matches(): its beacons gone
    static constexpr int64_t kBeaconLossUs = 10 * 102400;
    // In matches() and the capture's index: software pattern 16 + k is
    // kSoftwareBase + k.
    static constexpr uint32_t kSoftwareBase = 0x90;
    static constexpr uint32_t kNoPattern = 0xFF;   // the capture's index for a wake without a pattern

    explicit Kr7300WowMatch(Kr7300Chip& chip) : chip_(chip) {}
    ~Kr7300WowMatch();
    Kr7300WowMatch(const Kr7300WowMatch&) = delete;
    Kr7300WowMatch& operator=(const Kr7300WowMatch&) = delete;

    // The PCI function whose PME a match raises (none: no PME).
    void connect_pci(PciConfig* pci) { pci_ = pci; }
    // The offload engine whose records hold the software patterns (none: no
    // software patterns).
    void connect_engine(const Kr7300WowEngine* engine) { engine_ = engine; }
    // A frame the chip heard on its channel (no FCS).
    void heard(const std::vector<uint8_t>& frame);
    // The offload engine acknowledged its start: its beacon watch begins.
    void engine_started();

    // What woke the chip, in order: pattern numbers 0-15, kMagic, kApLoss,
    // kSoftwareBase + k.
    const std::vector<uint32_t>& matches() const { return matches_; }
    void clear_matches() { matches_.clear(); }

private:
    bool pattern_matches(uint32_t n, const std::vector<uint8_t>& frame) const;
    bool magic_matches(const std::vector<uint8_t>& frame) const;
    int software_match(const std::vector<uint8_t>& frame) const;
    bool engine_running() const;
    bool from_bss(const std::vector<uint8_t>& frame) const;
    void capture(const std::vector<uint8_t>& frame, uint32_t index);
    void wake(uint32_t reg, uint32_t status_bit, uint32_t engine_bit, uint32_t what);
    void watch_beacons();

    static constexpr int64_t kWatchPeriodUs = 102400;

    Kr7300Chip& chip_;
    PciConfig* pci_ = nullptr;
    const Kr7300WowEngine* engine_ = nullptr;
    std::vector<uint32_t> matches_;
    int64_t last_beacon_us_ = 0;
    uint64_t watch_ = 0;   // the pending check of the beacon watch (0: none)
};

}  // namespace sim
