#include "sim/kr7300/kr7300_wow_match.h"

#include <cstring>

#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_chip.h"

namespace sim {

namespace {

constexpr uint32_t kLengthRegs[4] = {0x8360, 0x8364, 0x8380, 0x8384};
constexpr uint32_t kPatternBytes = 256;
constexpr uint32_t kStationLow = 0x8000;
constexpr uint32_t kStationHigh = 0x8004;
constexpr uint32_t kEngineOn = 1u << 4;
constexpr uint32_t kEnginePattern = 1u << 2;
constexpr uint32_t kEngineMagic = 1u << 3;

// The station address the driver programmed (0x8000, 0x8004 bits 0-15).
void station_address(const RegisterBus& bus, uint8_t mac[6])
{
    const uint32_t lo = bus.peek(kStationLow), hi = bus.peek(kStationHigh);
    for (int i = 0; i < 4; i++)
        mac[i] = (uint8_t)(lo >> (8 * i));
    mac[4] = (uint8_t)hi;
    mac[5] = (uint8_t)(hi >> 8);
}

}  // namespace

bool Kr7300WowMatch::pattern_matches(uint32_t n, const std::vector<uint8_t>& frame) const
{
    const RegisterBus& bus = chip_.bus();
    const uint32_t length = (bus.peek(kLengthRegs[n / 4]) >> ((3 - n % 4) * 8)) & 0xFF;
    if (length == 0 || frame.size() < length)
        return false;
    const uint32_t data = (n < 8 ? 0xE100 : 0xF100) + 0x100 * (n % 8);
    const uint32_t mask = (n < 8 ? 0xEC00 : 0xFC00) + 0x20 * (n % 8);
    for (uint32_t i = 0; i < length && i < kPatternBytes; i++) {
        const uint32_t m = bus.peek(mask + 4 * (i / 32)) >> (i % 32);
        if (m & 1)
            continue;
        const uint8_t want = (uint8_t)(bus.peek(data + 4 * (i / 4)) >> (8 * (i % 4)));
        if (frame[i] != want)
            return false;
    }
    return true;
}

bool Kr7300WowMatch::magic_matches(const std::vector<uint8_t>& frame) const
{
    uint8_t mac[6];
    station_address(chip_.bus(), mac);
    constexpr size_t kLen = 6 + 16 * 6;
    for (size_t at = 0; at + kLen <= frame.size(); at++) {
        bool ok = true;
        for (size_t i = 0; i < 6 && ok; i++)
            ok = frame[at + i] == 0xFF;
        for (size_t r = 0; r < 16 && ok; r++)
            ok = std::memcmp(&frame[at + 6 + 6 * r], mac, 6) == 0;
        if (ok)
            return true;
    }
    return false;
}

void Kr7300WowMatch::wake(uint32_t reg, uint32_t status_bit, uint32_t engine_bit, uint32_t what)
{
    RegisterBus& bus = chip_.bus();
    bus.poke(reg, bus.peek(reg) | status_bit);
    if ((bus.peek(kEngineControl) & kEngineOn) && (bus.peek(kEngineEnable) & engine_bit))
        bus.poke(kEngineStatus, bus.peek(kEngineStatus) | engine_bit);
    matches_.push_back(what);
    if (pci_)
        pci_->raise_pme();
}

void Kr7300WowMatch::heard(const std::vector<uint8_t>& frame)
{
    RegisterBus& bus = chip_.bus();
    const uint32_t en = bus.peek(kPatternEnable);
    if (!(en & kArmed) || frame.size() < 10)
        return;
    // Only what the receive filter lets in: frames to the chip or to a group.
    uint8_t own[6];
    station_address(bus, own);
    if (!(frame[4] & 1) && std::memcmp(&frame[4], own, 6) != 0)
        return;

    const uint32_t en2 = bus.peek(kPatternEnable2);
    for (uint32_t n = 0; n < 16; n++) {
        const uint32_t reg = n < 8 ? kPatternEnable : kPatternEnable2;
        const uint32_t bits = n < 8 ? en : en2;
        if ((bits & (1u << (n % 8))) && pattern_matches(n, frame)) {
            wake(reg, 1u << (8 + n % 8), kEnginePattern, n);
            return;
        }
    }
    if ((en & kMagicEnable) && magic_matches(frame))
        wake(kPatternEnable, kMagicStatus, kEngineMagic, kMagic);
}

}  // namespace sim
