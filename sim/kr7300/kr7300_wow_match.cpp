/*
 * Decides whether a frame or a lack of beacons wakes the simulated host, working from register
 * values read at that moment. heard() filters and decrypts a frame, then tries hardware patterns,
 * the magic packet, software patterns and loss of the BSS, stopping at the first hit. A hit goes
 * through capture() and then wake(), which sets status bits, logs the cause and raises PME. Beside
 * this, engine_started() begins a periodic check that compares the clock with the last beacon
 * heard() noted.
 */
#include "sim/kr7300/kr7300_wow_match.h"

#include <cstring>

#include "platform/sim_control.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_key_cache.h"
#include "sim/kr7300/kr7300_wow_engine.h"

namespace sim {

namespace {

constexpr uint32_t kLengthRegs[4] = {0x8360, 0x8364, 0x8380, 0x8384};
constexpr uint32_t kPatternBytes = 256;
constexpr uint32_t kStationLow = 0x8000;
constexpr uint32_t kStationHigh = 0x8004;
constexpr uint32_t kBssidLow = 0x8008;
constexpr uint32_t kBssidHigh = 0x800C;
constexpr uint32_t kEngineOn = 1u << 4;
constexpr uint32_t kEnginePattern = 1u << 2;
constexpr uint32_t kEngineMagic = 1u << 3;
constexpr uint32_t kEngineStarted = 0x81;
constexpr uint32_t kSoftwarePatterns = 6;
constexpr uint32_t kSoftwareRecordBytes = 146;
constexpr uint32_t kSoftwareMaskAt = 2;
constexpr uint32_t kSoftwarePatternAt = 18;
constexpr uint32_t kSoftwareMaxBytes = 128;
constexpr uint8_t kBeacon = 0x80;
constexpr uint32_t kEngineBeacon = 1u << 1;
constexpr uint8_t kDisassoc = 0xA0;
constexpr uint8_t kDeauth = 0xC0;
constexpr uint8_t kProtected = 0x40;
constexpr size_t kQosHeader = 26;
constexpr size_t kQosPadding = 2;

// Registers hold an address least significant byte first: low 0x33221100 and high 0x5544 give
// 00:11:22:33:44:55.
void address(const RegisterBus& bus, uint32_t low, uint32_t high, uint8_t mac[6])
{
    const uint32_t lo = bus.peek(low), hi = bus.peek(high);
    for (int i = 0; i < 4; i++)
        mac[i] = (uint8_t)(lo >> (8 * i));
    mac[4] = (uint8_t)hi;
    mac[5] = (uint8_t)(hi >> 8);
}

// The station address the driver programmed (0x8000, 0x8004 bits 0-15).
void station_address(const RegisterBus& bus, uint8_t mac[6]) { address(bus, kStationLow, kStationHigh, mac); }

// Tests the data type and the QoS subtype bit together: 0x88 passes, plain data 0x08 does not. The
// size check ensures that there is a full header to pad after.
bool is_qos_data(const std::vector<uint8_t>& f) { return f.size() >= kQosHeader && (f[0] & 0x8C) == 0x88; }

}  // namespace

bool Kr7300WowMatch::pattern_matches(uint32_t n, const std::vector<uint8_t>& frame) const
{
    const RegisterBus& bus = chip_.bus();
    // Four lengths share a register, the lowest pattern number in the top byte: pattern 5 is bits
    // 16-23 of 0x8364.
    const uint32_t length = (bus.peek(kLengthRegs[n / 4]) >> ((3 - n % 4) * 8)) & 0xFF;
    // A zero length has to fail here, since the loop below would compare nothing and report a
    // match.
    if (length == 0 || frame.size() < length)
        return false;
    // Each bank of eight has its own base: pattern 9 has its data at 0xF200 and its mask at
    // 0xFC20.
    const uint32_t data = (n < 8 ? 0xE100 : 0xF100) + 0x100 * (n % 8);
    const uint32_t mask = (n < 8 ? 0xEC00 : 0xFC00) + 0x20 * (n % 8);
    for (uint32_t i = 0; i < length && i < kPatternBytes; i++) {
        // Byte 37 is governed by bit 5 of the second mask word.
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
    // Tries every offset that leaves room for all 102 bytes; adding on the left keeps a shorter
    // frame from wrapping the unsigned size.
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

bool Kr7300WowMatch::engine_running() const
{
    const RegisterBus& bus = chip_.bus();
    return (bus.peek(kEngineControl) & kEngineOn) && (bus.peek(kEngineHandshake) & kEngineStarted) == kEngineStarted;
}

// The first valid software pattern the frame matches (0-5), or -1.
int Kr7300WowMatch::software_match(const std::vector<uint8_t>& frame) const
{
    // The pattern enable is checked here because wake() would still log the match and raise PME
    // without it.
    if (!engine_ || !(chip_.bus().peek(kEngineEnable) & kEnginePattern))
        return -1;
    const OffloadRecord* r = engine_->record(kSoftwareRecord);
    if (!r)
        return -1;
    // Unpacks the words least significant byte first, restoring the byte order of the record in
    // the window.
    std::vector<uint8_t> bytes(r->words.size() * 4);
    for (size_t i = 0; i < r->words.size(); i++)
        for (int b = 0; b < 4; b++)
            bytes[4 * i + b] = (uint8_t)(r->words[i] >> (8 * b));
    for (uint32_t k = 0; k < kSoftwarePatterns; k++) {
        const size_t at = k * kSoftwareRecordBytes;
        // A short record yields just its complete entries: 300 bytes hold two of 146, and the
        // third would end at 438.
        if (at + kSoftwareRecordBytes > bytes.size())
            break;
        const uint8_t* rec = &bytes[at];
        const uint32_t length = rec[1];
        // An unusable entry is skipped rather than ending the search, so a later one can still
        // match.
        if (!rec[0] || length == 0 || length > kSoftwareMaxBytes || frame.size() < length)
            continue;
        bool ok = true;
        for (uint32_t i = 0; i < length && ok; i++) {
            if ((rec[kSoftwareMaskAt + i / 8] >> (i % 8)) & 1)
                continue;
            ok = frame[i] == rec[kSoftwarePatternAt + i];
        }
        if (ok)
            return (int)k;
    }
    return -1;
}

bool Kr7300WowMatch::from_bss(const std::vector<uint8_t>& frame) const
{
    if (frame.size() < 22)
        return false;
    uint8_t bssid[6];
    address(chip_.bus(), kBssidLow, kBssidHigh, bssid);
    // Both the transmitter and the third address must be the BSSID, as in management frames sent
    // by the access point.
    return std::memcmp(&frame[10], bssid, 6) == 0 && std::memcmp(&frame[16], bssid, 6) == 0;
}

void Kr7300WowMatch::capture(const std::vector<uint8_t>& frame, uint32_t index)
{
    std::vector<uint8_t> stored = frame;
    // The padding goes in before the length is taken, so the reported length includes it and
    // counts towards the 760-byte limit.
    if (is_qos_data(stored))
        stored.insert(stored.begin() + (long)kQosHeader, kQosPadding, 0);
    if (stored.size() > kCaptureMaxBytes)
        stored.resize(kCaptureMaxBytes);
    const uint32_t length = (uint32_t)stored.size();
    // Zero-fills to whole words for the copy while length keeps the real size: 61 bytes are
    // reported as 61 and written as 16 words.
    stored.resize((length + 3) & ~3u, 0);
    RegisterBus& bus = chip_.bus();
    bus.poke(kCapture, kCaptureMarker);
    bus.poke(kCapture + 4, (index & 0xFF) | (length << 16));
    for (size_t i = 0; i < stored.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, &stored[i], 4);
        bus.poke(kCapture + 8 + (uint32_t)i, word);
    }
}

// Arguments of zero switch parts off: reg 0 leaves the pattern registers alone, and engine_bit 0
// can't pass the enable test, so no engine status is set. The cause is logged and PME raised in
// either case. Status bits are ORed in, which keeps earlier ones standing.
void Kr7300WowMatch::wake(uint32_t reg, uint32_t status_bit, uint32_t engine_bit, uint32_t what)
{
    RegisterBus& bus = chip_.bus();
    if (reg)
        bus.poke(reg, bus.peek(reg) | status_bit);
    if ((bus.peek(kEngineControl) & kEngineOn) && (bus.peek(kEngineEnable) & engine_bit))
        bus.poke(kEngineStatus, bus.peek(kEngineStatus) | engine_bit);
    matches_.push_back(what);
    if (pci_)
        pci_->raise_pme();
}

Kr7300WowMatch::~Kr7300WowMatch()
{
    // The pending event calls back into this object, so it must be cancelled before the object
    // goes, provided the simulated world that holds it still exists.
    if (watch_ && plat::world_exists())
        plat::cancel_device_event(watch_);
}

void Kr7300WowMatch::engine_started()
{
    // A new start restarts the beacon interval, but a check already pending is kept, so two chains
    // of checks don't run side by side.
    last_beacon_us_ = plat::now_us();
    if (!watch_)
        watch_ = plat::schedule_device_event((plat::now_us() + kWatchPeriodUs) * 10, [this] { watch_beacons(); });
}

void Kr7300WowMatch::watch_beacons()
{
    // This event has fired, so its handle is cleared first. Each return below then leaves no check
    // pending, and the next engine_started() can schedule one.
    watch_ = 0;
    if (!engine_running() || !(chip_.bus().peek(kPatternEnable) & kArmed))
        return;
    RegisterBus& bus = chip_.bus();
    // The limit is ten check periods, 1024000 us. Loss is noticed at the first check at or past
    // it, and the watch then ends, so one loss gives one wake.
    if ((bus.peek(kEngineEnable) & kEngineBeacon) && plat::now_us() - last_beacon_us_ >= kBeaconLossUs) {
        bus.poke(kCapture, 0);
        wake(0, 0, kEngineBeacon, kBeaconLoss);
        return;
    }
    watch_ = plat::schedule_device_event((plat::now_us() + kWatchPeriodUs) * 10, [this] { watch_beacons(); });
}

void Kr7300WowMatch::heard(const std::vector<uint8_t>& frame)
{
    RegisterBus& bus = chip_.bus();
    // Noted before the armed test, so beacons heard while the host is awake also push back the
    // loss time.
    if (frame.size() >= 22 && (frame[0] & 0xFC) == kBeacon && from_bss(frame))
        last_beacon_us_ = plat::now_us();
    const uint32_t en = bus.peek(kPatternEnable);
    if (!(en & kArmed) || frame.size() < 10)
        return;
    // Only what the receive filter lets in: frames to the chip or to a group.
    uint8_t own[6];
    station_address(bus, own);
    // Bit 0 of the first address byte marks a group address; anything else must equal the
    // station's own.
    if (!(frame[4] & 1) && std::memcmp(&frame[4], own, 6) != 0)
        return;
    // The key cache opens a protected frame before anything is compared.
    std::vector<uint8_t> seen = frame;
    if ((frame[1] & kProtected) &&
        (Kr7300KeyCache(bus).decrypt(seen).status11 &
         (Kr7300KeyCache::kKeyMiss | Kr7300KeyCache::kDecryptError | Kr7300KeyCache::kMicError)))
        return;

    const uint32_t en2 = bus.peek(kPatternEnable2);
    // The lowest-numbered match wins and ends the search, so a frame causes at most one wake.
    for (uint32_t n = 0; n < 16; n++) {
        const uint32_t reg = n < 8 ? kPatternEnable : kPatternEnable2;
        const uint32_t bits = n < 8 ? en : en2;
        if ((bits & (1u << (n % 8))) && pattern_matches(n, seen)) {
            capture(seen, n);
            wake(reg, 1u << (8 + n % 8), kEnginePattern, n);
            return;
        }
    }
    if ((en & kMagicEnable) && magic_matches(seen)) {
        capture(seen, kNoPattern);
        wake(kPatternEnable, kMagicStatus, kEngineMagic, kMagic);
        return;
    }
    // The remaining causes belong to the offload engine and need it started as well as switched
    // on.
    if (!engine_running())
        return;
    const int k = software_match(seen);
    if (k >= 0) {
        capture(seen, kSoftwareBase + (uint32_t)k);
        wake(0, 0, kEnginePattern, kSoftwareBase + (uint32_t)k);
        return;
    }
    // Drops the two protocol version bits, leaving type and subtype to compare.
    const uint8_t type = seen[0] & 0xFC;
    if ((bus.peek(kOffloadControl) & kApLossWake) && (type == kDeauth || type == kDisassoc) && from_bss(seen)) {
        bus.poke(kExtendedStatus, bus.peek(kExtendedStatus) | kApLost);
        bus.poke(kAuxReasons, bus.peek(kAuxReasons) | (type == kDeauth ? kAuxDeauth : kAuxDisassoc));
        capture(seen, kNoPattern);
        // Zeros because the status for this cause was set above, outside the pattern and engine
        // registers.
        wake(0, 0, 0, kApLoss);
    }
}

}  // namespace sim
