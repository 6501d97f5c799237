/*
 * Plays the device side of an offload handshake by hooking three registers on the chip's bus. The
 * host fills the window, length and id first; its acknowledge write then copies them into a stored
 * record. A start on the handshake register is passed to the wake matcher, which looks records up
 * here.
 */
#include "sim/kr7300/kr7300_wow_engine.h"

#include "sim/kr7300/kr7300_wow_match.h"

namespace sim {

Kr7300WowEngine::Kr7300WowEngine(Kr7300Chip& chip) : chip_(chip)
{
    chip_.wow_match().connect_engine(this);
    RegisterBus& bus = chip_.bus();
    bus.on_read(kHandshake, [this](uint32_t, uint32_t stored) {
        if (busy_reads_) {
            busy_reads_--;
            return stored | kBusy;
        }
        return stored;
    });
    bus.on_write(kHandshake, [this](uint32_t off, uint32_t v) {
        const uint32_t before = chip_.bus().peek(off);
        // Counts the edge only: writing 0x81 over a standing 0x81 is no new start.
        const bool started = (v & 0x81) == 0x81 && (before & 0x81) != 0x81;
        if (started) {
            starts_++;
            if (!handshake_silent_)
                v |= kBusy;
        }
        chip_.bus().poke(off, v);
        if (started && !handshake_silent_)
            chip_.wow_match().engine_started();
    });
    bus.on_write(kRecordId, [this](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        record_pending_ = v != 0;
    });
    bus.on_write(kRecordAck, [this](uint32_t off, uint32_t v) {
        RegisterBus& b = chip_.bus();
        // One id write allows one record, so repeating the acknowledge bit stores no duplicate.
        if ((v & 1) && record_pending_) {
            record_pending_ = false;
            OffloadRecord r;
            const uint32_t id = b.peek(kRecordId);
            const uint32_t len = b.peek(kRecordLen);
            r.id = id >> 24;
            r.time_unit = id & 0xFFFF;
            r.length = len >> 16;
            r.data_offset = len & 0xFFFF;
            // 960 words from 0xF100 end exactly at 0xFFFF, whatever length the host claims.
            for (uint32_t i = 0; i < (r.length + 3) / 4 && i < 960; i++)
                r.words.push_back(b.peek(kWindow + 4 * i));
            records_.push_back(r);
            // The new record is already counted: with silent_from_ 3, records 1 and 2 get bit 1.
            if (silent_from_ == 0 || records_.size() < silent_from_)
                v |= 2;
        }
        b.poke(off, v);
    });
}

Kr7300WowEngine::~Kr7300WowEngine() { chip_.wow_match().connect_engine(nullptr); }

const OffloadRecord* Kr7300WowEngine::record(uint32_t id) const
{
    // Newest first, so a resent id wins; the pointer lasts until another record is stored.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (it->id == id)
            return &*it;
    return nullptr;
}

}  // namespace sim
