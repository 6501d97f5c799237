// The wake-on-wireless offload engine of a simulated kr7300: the handshake
// register 0x20014 (bit 8 busy for a set number of reads, then clear; the
// host's start, bit 0 with bit 7, acknowledged by setting bit 8), and the
// network-list records taken from the MAC memory window at 0xF100 when the
// host sets 0xFFF4 bit 0 (id from 0xFFF8, length from 0xFFFC) and
// acknowledged on bit 1. Silence from a chosen record, or for the
// handshake, lets tests drive the host's time-outs. MAC memory 0xE000-0xFFFF
// otherwise reads back what was written; tests inject wake status by poking.
// The chip's wake matcher reads the engine's software patterns from its
// sixth record while the engine lives.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/kr7300/kr7300_chip.h"

namespace sim {

struct OffloadRecord {
    uint32_t id;
    uint32_t length;          // bytes, from 0xFFFC bits 16-31
    uint32_t data_offset;     // 0xFFFC bits 0-15
    uint32_t time_unit;       // 0xFFF8 bits 0-15
    std::vector<uint32_t> words;   // (length + 3) / 4 words of the window
};

class Kr7300WowEngine {
public:
    static constexpr uint32_t kHandshake = 0x20014;
    static constexpr uint32_t kRecordAck = 0xFFF4;
    static constexpr uint32_t kRecordId = 0xFFF8;
    static constexpr uint32_t kRecordLen = 0xFFFC;
    static constexpr uint32_t kWindow = 0xF100;
    static constexpr uint32_t kBusy = 1u << 8;

    explicit Kr7300WowEngine(Kr7300Chip& chip);
    ~Kr7300WowEngine();
    Kr7300WowEngine(const Kr7300WowEngine&) = delete;
    Kr7300WowEngine& operator=(const Kr7300WowEngine&) = delete;

    // Reads of 0x20014 that show bit 8 (busy) before it reads clear.
    void set_busy_reads(uint32_t n) { busy_reads_ = n; }
    // The engine never acknowledges the host's start.
    void set_handshake_silent(bool on) { handshake_silent_ = on; }
    // Records from the n-th taken (1-based) on are not acknowledged; 0: all are.
    void set_silent_from_record(uint32_t n) { silent_from_ = n; }

    const std::vector<OffloadRecord>& records() const { return records_; }
    // The last record of the id taken (null: none).
    const OffloadRecord* record(uint32_t id) const;
    uint32_t starts() const { return starts_; }

private:
    Kr7300Chip& chip_;
    uint32_t busy_reads_ = 0;
    bool handshake_silent_ = false;
    uint32_t silent_from_ = 0;
    bool record_pending_ = false;
    uint32_t starts_ = 0;
    std::vector<OffloadRecord> records_;
};

}  // namespace sim
