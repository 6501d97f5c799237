/*
 * Models the chip's transmit and receive queues behind its registers: writes to the hooked
 * addresses queue chains and buffers, and reads of status registers are worked out from the
 * current state. On transmit, a chain's descriptors are read into frames, and each finished frame
 * leaves a status entry and raises a cause. Without timing, a whole chain is sent inside the call
 * that starts it; with timing, one frame at a time is held in current_ and goes through its tries
 * as the transmitter answers. On receive, injected frames are written into the buffers the driver
 * queued, each with a status block in front. Once stop_all has run, these paths return early.
 */
#include "sim/kr7300/kr7300_dma.h"

#include <algorithm>
#include <cstring>

#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "sim/air/data_header.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/kr7300/kr7300_key_cache.h"

namespace sim {

namespace {

constexpr uint32_t kTs3ExcessiveRetries = 1u << 1;   // status word 3: no acknowledgement
constexpr uint32_t kUnackedTries = 10;                 // long retries counted for it
constexpr uint32_t kTxdp = 0x0800;
constexpr uint32_t kTsStart = 0x0830;
constexpr uint32_t kTsEnd = 0x0834;
constexpr uint32_t kTxe = 0x0840;
constexpr uint32_t kTxd = 0x0880;
constexpr uint32_t kQsts = 0x0A00;
constexpr uint32_t kQMisc = 0x09C0;
constexpr uint32_t kQMiscBeacon = 1u << 7;    // sends at target beacon transmission times
constexpr uint32_t kQMiscCab = 1u << 6;       // sends after a DTIM beacon
constexpr uint32_t kCr = 0x0008;
constexpr uint32_t kRxdpHp = 0x0074;
constexpr uint32_t kRxdpLp = 0x0078;
constexpr uint32_t kDmaDbg7 = 0x00FC;
constexpr uint32_t kDiagSw = 0x8048;
constexpr uint32_t kRxMitigation = 0x002C;
constexpr uint32_t kIsrRxMitigated = 0x81000000;
constexpr uint32_t kObsBus1 = 0x806C;

constexpr uint32_t kDiagRxDisable = 1u << 5;
constexpr uint32_t kDiagForceIdle = 1u << 22;
constexpr uint32_t kDiagRxAbort = 1u << 25;
constexpr uint32_t kCrRxDisable = 0x20;
constexpr uint32_t kCrRxActive = 0xC;

constexpr uint16_t kVendor = 0x4B45;
constexpr uint32_t kDescWords = 24;
constexpr uint32_t kStatusWords = 9;
constexpr uint32_t kFcsBytes = 4;
constexpr uint32_t kMaxDescsPerChain = 4096;  // a link loop ends here
constexpr uint32_t kD12MoreAggr = 1u << 29;
constexpr uint32_t kD12IsAggr = 1u << 30;
constexpr uint32_t kMaxSubframes = 64;

// Adds words 0 to 9 modulo 2^32, then folds the upper half onto the lower. The fold is done once
// and a further carry is dropped by the cast: a sum of 0x0001FFFF gives 1 + 0xFFFF = 0x10000,
// which becomes 0.
uint16_t checksum(const uint32_t* w)
{
    uint32_t sum = 0;
    for (int i = 0; i < 10; i++)
        sum += w[i];
    return (uint16_t)((sum >> 16) + (sum & 0xFFFF));
}

// A beacon whose TIM element says DTIM (count 0).
bool is_dtim_beacon(const std::vector<uint8_t>& f)
{
    // The 24-byte management header plus the fixed beacon fields: timestamp 8, interval 2,
    // capabilities 2. The tagged elements start after them.
    constexpr size_t kElements = 24 + 12;
    if (f.size() < kElements || f[0] != 0x80)
        return false;
    // Walks id, length, value triples. The second condition makes sure the whole value lies inside
    // the frame before it is read, so a cut-off element ends the walk and the frame counts as no
    // DTIM beacon.
    for (size_t at = kElements; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1])
        if (f[at] == 5 && f[at + 1] >= 2)
            return f[at + 2] == 0;
    return false;
}

// The sum covers words 0 to 9 and is kept in the low half of word 10. The high half of word 10
// carries the descriptor id and is outside the sum, so changing the id does not call for a new
// checksum.
bool desc_ok(const uint32_t* w)
{
    return (w[0] >> 16) == kVendor && (w[0] & 0x8000) && (w[10] & 0xFFFF) == checksum(w);
}

}  // namespace

size_t kr7300_data_header_len(const std::vector<uint8_t>& f) { return sim_air::data_header_len(f); }

std::vector<uint8_t> kr7300_pad_header(const std::vector<uint8_t>& f) { return sim_air::pad_data_header(f); }

// The handlers set up here capture this, so the object must stay alive and at the same address for
// as long as the bus can call them.
Kr7300Dma::Kr7300Dma(Kr7300Chip& chip) : chip_(chip) { install(); }

void Kr7300Dma::install()
{
    RegisterBus& bus = chip_.bus();
    for (uint32_t q = 0; q < kQueues; q++) {
        bus.on_write(kTxdp + 4 * q, [this, q](uint32_t off, uint32_t v) {
            chip_.bus().poke(off, v);
            push_chain(q, v);
        });
        bus.on_read(kQsts + 4 * q, [this, q](uint32_t, uint32_t) { return qsts(q); });
        bus.on_write(kQsts + 4 * q, [](uint32_t, uint32_t) {});
    }
    // One bit per queue that still holds a chain. In timed mode a chain stays at the front of its
    // fifo while its frames go out, so the bit clears after the last frame's completion and not
    // when sending begins.
    bus.on_read(kTxe, [this](uint32_t, uint32_t) {
        uint32_t v = 0;
        for (uint32_t q = 0; q < kQueues; q++)
            if (!queues_[q].fifo.empty())
                v |= 1u << q;
        return v;
    });
    bus.on_write(kTxe, [](uint32_t, uint32_t) {});
    bus.on_write(kTxd, [this](uint32_t off, uint32_t v) {
        // The old value is needed to find the bits that have just been set. The new one is stored
        // before anything runs, because may_run and finish_current read the stop bits back from
        // the register.
        const uint32_t was = chip_.bus().peek(off);
        chip_.bus().poke(off, v);
        if (timed()) {
            stop_queues(v & ~was);
            kick();
            return;
        }
        for (uint32_t q = 0; q < kQueues; q++)
            if (!(v & (1u << q)))
                run_queue(q, false);
    });
    // Setting a new ring start sends the next status entry to its first slot; an old index would
    // point into the middle of the new ring.
    bus.on_write(kTsStart, [this](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        ts_index_ = 0;
    });
    bus.on_write(kDiagSw, [this](uint32_t off, uint32_t v) {
        const uint32_t was = chip_.bus().peek(off);
        chip_.bus().poke(off, v);
        // Only the rising edge starts the busy period, so writing the register again with the bit
        // still set does not prolong it. A negative rx_state_busy_us_ means busy without end, and
        // zero means idle at once.
        if ((v & kDiagRxAbort) && !(was & kDiagRxAbort)) {
            rx_state_busy_forever_ = rx_state_busy_us_ < 0;
            rx_state_busy_until_us_ = plat::now_us() + (rx_state_busy_us_ > 0 ? rx_state_busy_us_ : 0);
        }
        if (v & kDiagForceIdle) {
            if (current_.active) {
                // The frame on the air is killed.
                Kr7300TxOutcome out;
                out.final_series = current_.series;
                out.data_failures = current_.failures;
                out.status3 = kTs3ExcessiveRetries;
                finish_current(out);
            }
            // A held queue that was marked killable is let go here, which lets its pending chains
            // run and complete. One held without that mark stays held through a forced idle.
            for (uint32_t q = 0; q < kQueues; q++)
                if (queues_[q].hold_polls != 0 && queues_[q].killable)
                    release(q);
        }
    });

    bus.on_write(kRxdpHp, [this](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        if (rx_hp_.size() >= kHpBuffers)
            plat::verifier_report("kr7300 sim: receive queue 0 overflows (%u buffers)", kHpBuffers);
        else
            rx_hp_.push_back(v);
    });
    bus.on_write(kRxdpLp, [this](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        if (rx_lp_.size() >= kLpBuffers)
            plat::verifier_report("kr7300 sim: receive queue 1 overflows (%u buffers)", kLpBuffers);
        else
            rx_lp_.push_back(v);
    });
    bus.on_write(kCr, [this](uint32_t off, uint32_t v) {
        // The active bits are never stored from a write; the read handler works them out, so the
        // driver sees the receiver's state and not its own value.
        chip_.bus().poke(off, v & ~kCrRxActive);
        const bool enable = !(v & kCrRxDisable);
        // The stop time is taken only on the change from enabled to disabled. Repeated disable
        // writes therefore do not restart the delay that the read handler measures from it.
        if (rx_enabled_ && !enable) {
            rx_ever_disabled_ = true;
            rx_disabled_at_us_ = plat::now_us();
        }
        if (!enable) {  // the stop drops the queued buffers; the driver queues new ones
            rx_hp_.clear();
            rx_lp_.clear();
        }
        rx_enabled_ = enable;
    });
    bus.on_read(kCr, [this](uint32_t, uint32_t stored) {
        // After a stop the receiver still reads as active until rx_stop_delay_us_ has passed, or
        // for good if the delay is negative. Before the first stop there is no start time to
        // measure from, hence rx_ever_disabled_.
        bool active = rx_enabled_;
        if (!active && rx_ever_disabled_)
            active = rx_stop_delay_us_ < 0 || plat::now_us() < rx_disabled_at_us_ + rx_stop_delay_us_;
        return (stored & ~kCrRxActive) | (active ? kCrRxActive : 0);
    });
    bus.on_read(kDmaDbg7, [this](uint32_t, uint32_t stored) {
        const bool busy = dma_debug_busy_forever_ || plat::now_us() < dma_debug_busy_until_us_;
        return (stored & ~0xF00u) | (busy ? 0x100u : 0);
    });
    bus.on_read(kObsBus1, [this](uint32_t, uint32_t stored) {
        const bool busy = rx_state_busy_forever_ || plat::now_us() < rx_state_busy_until_us_;
        return (stored & ~0x1F00000u) | (busy ? 0x100000u : 0);
    });
}

/* ---- transmit ---------------------------------------------------------------------- */

void Kr7300Dma::hold_queue(uint32_t q, int64_t polls, bool killable)
{
    if (q >= kQueues)
        return;
    // A positive count is used up by reads of the queue's status register, see qsts. A negative
    // one is not counted down and lasts until release or another call here. Zero lifts the hold
    // and runs the queue at once.
    queues_[q].hold_polls = polls;
    queues_[q].killable = killable;
    if (polls == 0)
        run_queue(q, true);
}

void Kr7300Dma::set_transmitter(Kr7300Transmitter transmitter)
{
    transmitter_ = std::move(transmitter);
    // Without a transmitter nobody would call try_done, and an active current_ would keep kick
    // from ever starting another frame.
    if (!transmitter_ && current_.active) {
        current_.active = false;   // its answer will never come
        current_.token = 0;
    }
}

void Kr7300Dma::push_chain(uint32_t q, uint32_t head)
{
    if (stopped_)
        return;
    // In timed mode the chain being sent still sits in the fifo and counts towards this limit. A
    // refused chain is reported and dropped, though the register keeps its address.
    if (queues_[q].fifo.size() >= kChainsPerQueue) {
        plat::verifier_report("kr7300 sim: queue %u takes no ninth chain", q);
        return;
    }
    queues_[q].fifo.push_back(head);
    run_queue(q, false);
}

bool Kr7300Dma::may_run(uint32_t q) const
{
    // A hold or a stop bit blocks the queue in both modes. The beacon and after-DTIM gates below
    // apply to timed sending only, and the beacon bit wins if a queue has both set.
    if (queues_[q].hold_polls != 0 || (chip_.bus().peek(kTxd) & (1u << q)))
        return false;
    if (!timed())
        return true;
    const uint32_t misc = chip_.bus().peek(kQMisc + 4 * q);
    if (misc & kQMiscBeacon)
        return (beacon_open_ & (1u << q)) != 0;
    if (misc & kQMiscCab)
        return (cab_open_ & (1u << q)) != 0;
    return true;
}

uint32_t Kr7300Dma::gated_queues(uint32_t q_misc_bit) const
{
    uint32_t mask = 0;
    for (uint32_t q = 0; q < kQueues; q++)
        if (chip_.bus().peek(kQMisc + 4 * q) & q_misc_bit)
            mask |= 1u << q;
    return mask;
}

void Kr7300Dma::beacon_time()
{
    if (stopped_ || !timed())
        return;
    const uint32_t beacons = gated_queues(kQMiscBeacon);
    // A beacon queue with no chain at this moment gets no window, so a beacon queued late waits
    // for the next target time.
    for (uint32_t q = 0; q < kQueues; q++)
        if ((beacons & (1u << q)) && !queues_[q].fifo.empty())
            beacon_open_ |= 1u << q;
    kick();
}

void Kr7300Dma::run_queue(uint32_t q, bool force)
{
    if (stopped_)
        return;
    // In timed mode the choice of queue belongs to kick, which asks may_run itself, so force has
    // no effect there.
    if (timed()) {
        kick();
        return;
    }
    Queue& queue = queues_[q];
    if (!force && !may_run(q))
        return;
    bool sent = false;
    while (!queue.fifo.empty()) {
        const uint32_t head = queue.fifo.front();
        // The chain is taken off before it is sent, so that a nested run of this queue, started
        // from a callback during sending, goes on with the next chain and does not send this one
        // twice.
        queue.fifo.pop_front();
        send_chain(q, head);
        sent = true;
    }
    if (sent)
        chip_.raise_mac_secondary(0, 1u << (q + 16));  // the queue ran empty
}

void Kr7300Dma::release(uint32_t q)
{
    queues_[q].hold_polls = 0;
    queues_[q].killable = false;
    run_queue(q, true);
}

uint32_t Kr7300Dma::qsts(uint32_t q)
{
    Queue& queue = queues_[q];
    // The count is taken before the hold is counted down, so the poll that ends the hold still
    // reports the chains as pending. With a hold of 2 and one chain in untimed mode, two reads
    // return 1, the second also sends the chain, and the third returns 0.
    const uint32_t pending = (uint32_t)queue.fifo.size();
    if (queue.hold_polls > 0 && --queue.hold_polls == 0)
        run_queue(q, true);
    return pending < 3 ? pending : 3;
}

// Reads the descriptors of one frame from addr on: its bytes, its first
// descriptor, and the link after its last one. False when a read faulted
// (the map reported it).
bool Kr7300Dma::read_frame(uint32_t q, uint32_t addr, Frame* out)
{
    uint32_t w[kDescWords];
    out->tx.queue = q;
    bool more = true;
    for (uint32_t i = 0; more && addr && i < kMaxDescsPerChain; i++) {
        if (!plat::dma_read(addr, w, sizeof w))
            return false;
        if (i == 0)
            std::memcpy(out->first, w, sizeof out->first);
        // One bad descriptor marks the whole frame as not ok, but reading goes on: the link to the
        // next frame is still needed.
        out->ok = out->ok && desc_ok(w);
        for (int b = 0; b < 4; b++) {
            // Four address and length pairs sit in words 2 to 9, the length in bits 16 to 27 of
            // the odd word. A zero length skips that pair without ending the scan.
            const uint32_t len = (w[3 + 2 * b] >> 16) & 0xFFF;
            if (len == 0)
                continue;
            const size_t at = out->tx.bytes.size();
            out->tx.bytes.resize(at + len);
            if (!plat::dma_read(w[2 + 2 * b], out->tx.bytes.data() + at, len))
                return false;
        }
        more = (w[12] & (1u << 12)) != 0;
        addr = w[1];
    }
    out->next = addr;
    // The header's padding is not sent.
    sim_air::unpad_data_header(out->tx.bytes);
    // The chip sends the frame length the descriptor gives (FCS included,
    // which it adds), not the padding a buffer may carry beyond it.
    const uint32_t frame_len = out->first[11] & 0xFFF;
    // With a length field of 104, 100 bytes are kept. This runs after the padding is removed, so
    // that the length is compared with the bytes really sent, and before the key is applied. A
    // field of 4 or less leaves the frame uncut.
    if (frame_len > kFcsBytes && frame_len - kFcsBytes < out->tx.bytes.size())
        out->tx.bytes.resize(frame_len - kFcsBytes);
    // A key index (word 11 bit 30, word 12 bits 13-19): the key cache's
    // cipher is applied on the way out.
    if (out->first[11] & (1u << 30))
        Kr7300KeyCache(chip_.bus()).encrypt((out->first[12] >> 13) & 0x7F, out->tx.bytes);
    out->tx.desc_id = (uint16_t)(out->first[10] >> 16);
    out->tx.paprd_chains = (out->first[12] >> 9) & 7;
    return true;
}

// Fills the frame's rate and power from its final series.
static void set_series(Kr7300TxFrame* tx, const uint32_t* first, uint32_t f)
{
    // f must be 0 to 3, as it picks bits and words. For f = 2 the rate is bits 16-23 of word 14,
    // the power bits 24-29 of word 21, and the two flags bits 10 and 11 of word 18. Series 0 has
    // its power in word 11 instead.
    tx->final_series = f;
    tx->rate_code = (uint8_t)(first[14] >> (8 * f));
    tx->power = (uint8_t)(f == 0 ? (first[11] >> 16) & 0x3F : (first[19 + f] >> 24) & 0x3F);
    tx->ht40 = (first[18] >> (5 * f)) & 1;
    tx->short_gi = (first[18] >> (5 * f + 1)) & 1;
}

// The TID of a QoS data frame (0 for others).
static uint8_t tid_of(const std::vector<uint8_t>& f)
{
    return f.size() >= 26 && (f[0] & 0x8C) == 0x88 ? (uint8_t)(f[24] & 0xF) : 0;
}

void Kr7300Dma::send_chain(uint32_t q, uint32_t head)
{
    uint32_t addr = head;
    uint32_t frames = 0;
    while (addr && frames++ < kMaxDescsPerChain) {
        Frame frame;
        // Empty, as a new one; a send_chain run from inside this frame's
        // completion finds none and takes its own.
        frame.tx.bytes.swap(spare_bytes_);
        frame.tx.bytes.clear();
        if (!read_frame(q, addr, &frame))
            return;  // reported by the map; the chain ends
        addr = frame.next;

        Kr7300TxOutcome out;
        const bool scripted = !script_.empty();
        // A scripted outcome takes the place of the ack_ answer. An entry is used up for every
        // frame read, including one whose descriptors are bad and which is not handed to the sink.
        if (scripted) {
            out = script_.front();
            script_.pop_front();
        }
        set_series(&frame.tx, frame.first, out.final_series & 3);
        if (frame.ok) {
            frames_sent_++;
            if (sink_)
                sink_(frame.tx);
            if (!scripted && ack_ && !ack_(frame.tx)) {
                out.status3 |= kTs3ExcessiveRetries;
                out.data_failures = kUnackedTries;
            }
        }
        complete(q, frame, out);
        spare_bytes_.swap(frame.tx.bytes);
    }
}

// Writes the frame's status entry and raises its queue's cause.
void Kr7300Dma::complete(uint32_t q, const Frame& frame, const Kr7300TxOutcome& out)
{
    const uint32_t f = out.final_series & 3;
    const std::vector<uint8_t>& bytes = frame.tx.bytes;
    // Sequence control is little-endian with the fragment number in its low four bits: bytes 0x50,
    // 0x12 give 0x1250, and shifted right by four the sequence number 0x125. Frames too short to
    // hold the field report 0.
    const uint16_t seq = out.block_ack ? out.ba_seq
                         : bytes.size() >= 24 ? (uint16_t)((bytes[22] | bytes[23] << 8) >> 4) : 0;
    // Cut to one byte first, so a negative value cannot spread into the neighbouring fields when
    // it is shifted: -60 becomes 0xC4.
    const uint8_t rssi = (uint8_t)out.ack_rssi;
    uint32_t s[kStatusWords] = {};
    s[0] = (uint32_t)(out.bad_tag ? 0xDEAD : kVendor) << 16 | 0x8000 | q << 8;
    s[1] = frame.first[10] & 0xFFFF0000;
    s[2] = rssi | rssi << 8 | rssi << 16 | (out.block_ack ? 1u << 30 : 0);
    // The failure count has four bits and stops at 15; masking alone would turn 16 failures into
    // 0. Bit 18 marks a frame whose descriptors failed the check.
    s[3] = out.status3 | (out.rts_failures & 0xF) << 4 | (std::min(out.data_failures, 15u) & 0xF) << 8 |
           (frame.ok ? 0 : 1u << 18);
    s[4] = (uint32_t)chip_.tsf();
    s[5] = (uint32_t)out.ba_bitmap;
    s[6] = (uint32_t)(out.ba_bitmap >> 32);
    s[7] = rssi | rssi << 8 | rssi << 16 | (uint32_t)rssi << 24;
    const uint8_t tid = out.tid ? out.tid : tid_of(frame.tx.ampdu.empty() ? bytes : frame.tx.ampdu[0]);
    s[8] = 1u | (seq & 0xFFFu) << 1 | (out.txop_exceeded ? 1u << 17 : 0) | f << 21 | (uint32_t)(tid & 0xF) << 28;
    // The entry is written before the cause is raised, so a handler that runs on the cause finds
    // it in the ring.
    write_status(s);
    const bool failed = (s[3] & ((1u << 1) | (1u << 3))) || !frame.ok;
    chip_.raise_mac_secondary(failed ? 0 : 1u << q, failed ? 1u << q : 0);
}

/* ---- timed transmission: one frame at a time, try by try ------------------------------ */

// Starts the next frame when none is being sent: the highest-numbered queue
// that has a chain and may run.
void Kr7300Dma::kick()
{
    while (!stopped_ && timed() && !current_.active) {
        int q = -1;
        for (int i = (int)kQueues - 1; i >= 0 && q < 0; i--)
            if (!queues_[i].fifo.empty() && may_run((uint32_t)i))
                q = i;
        if (q < 0)
            return;
        Queue& queue = queues_[q];
        Frame frame;
        // next_desc is set while a chain is partly sent, and zero means start at the front chain.
        // The queue is chosen anew for each frame, so a higher-numbered queue can send between two
        // frames of one chain.
        const uint32_t addr = queue.next_desc ? queue.next_desc : queue.fifo.front();
        if (!read_frame((uint32_t)q, addr, &frame)) {
            // The map reported the fault; the chain is dropped.
            queue.fifo.pop_front();
            queue.next_desc = 0;
            continue;
        }
        if ((frame.first[12] & kD12IsAggr) && (frame.first[12] & kD12MoreAggr) && frame.ok) {
            // The sub-frames that follow, up to the one without more-aggregate.
            frame.tx.ampdu.push_back(frame.tx.bytes);
            bool faulted = false, more = true;
            for (uint32_t n = 1; more && frame.next && n < kMaxSubframes && !faulted; n++) {
                Frame sub;
                if (!read_frame((uint32_t)q, frame.next, &sub)) {
                    faulted = true;
                    break;
                }
                more = (sub.first[12] & kD12MoreAggr) != 0;
                // A single bad sub-frame descriptor makes the whole aggregate fail; it is then
                // completed without being sent.
                frame.ok = frame.ok && sub.ok;
                frame.tx.ampdu.push_back(std::move(sub.tx.bytes));
                frame.next = sub.next;
            }
            if (faulted) {
                queue.fifo.pop_front();
                queue.next_desc = 0;
                continue;
            }
        }
        current_ = Current{};
        current_.active = true;
        current_.token = next_token_++;
        current_.queue = (uint32_t)q;
        current_.frame = std::move(frame);
        const uint32_t* first = current_.frame.first;
        bool any = false;
        for (int i = 0; i < 4; i++) {
            // Four bits per series from bit 16 up: a word 13 of 0x00210000 gives one try in series
            // 0 and two in series 1.
            current_.tries[i] = (uint8_t)((first[13] >> (16 + 4 * i)) & 0xF);
            current_.codes[i] = (uint8_t)(first[14] >> (8 * i));
            any = any || current_.tries[i];
        }
        if (!any)
            current_.tries[0] = 1;   // a frame without tries still goes out once
        const std::vector<uint8_t>& b = current_.frame.tx.bytes;
        // The lowest bit of the first address byte marks group addresses, which nobody
        // acknowledges. A frame too short to hold that address is handled the same way, so it is
        // not retried.
        const bool group = b.size() < 10 || (b[4] & 1);
        current_.expect_ack = !group && !(first[12] & (1u << 24));
        if (!current_.frame.ok) {
            finish_current(Kr7300TxOutcome{});
            continue;
        }
        frames_sent_++;
        if (!current_.frame.tx.ampdu.empty())
            aggregates_sent_++;
        // The transmitter may answer from inside this call, and current_ may then be finished or
        // replaced on return. The loop therefore looks at current_.active again and uses nothing
        // kept from before.
        try_once();
    }
}

void Kr7300Dma::try_once()
{
    // Works on a copy, so the retry bit and the series values are set afresh for each try and the
    // frame in current_ stays as it was read.
    Kr7300TxFrame tx = current_.frame.tx;
    set_series(&tx, current_.frame.first, current_.series);
    if (current_.failures && tx.bytes.size() >= 2)
        tx.bytes[1] |= 0x08;   // a retransmission
    for (std::vector<uint8_t>& sub : tx.ampdu)
        if (current_.failures && sub.size() >= 2)
            sub[1] |= 0x08;
    if (sink_)
        sink_(tx);
    // The token ties the answer to this frame. Without it a late answer could be counted against
    // whichever frame is current by then.
    const uint64_t token = current_.token;
    transmitter_(tx, current_.expect_ack, [this, token](const Kr7300TryResult& r) { try_done(token, r); });
}

void Kr7300Dma::try_done(uint64_t token, const Kr7300TryResult& result)
{
    const bool aggregate = !current_.frame.tx.ampdu.empty();
    // An aggregate counts as delivered only with its Block Ack.
    const bool acked = aggregate ? result.block_ack : result.acked;
    if (stopped_ || !current_.active || current_.token != token)
        return;   // ended meanwhile (killed, stopped)
    // A scripted outcome ends the frame at its first answer, whatever that answer was, and no
    // further tries are made.
    if (!script_.empty()) {
        Kr7300TxOutcome out = script_.front();
        script_.pop_front();
        finish_current(out);
        return;
    }
    if (acked || !current_.expect_ack) {
        Kr7300TxOutcome out;
        out.final_series = current_.series;
        out.data_failures = current_.failures;
        if (aggregate && result.block_ack) {
            out.block_ack = true;
            out.ba_seq = result.ba_seq;
            out.ba_bitmap = result.ba_bitmap;
        }
        out.tid = tid_of(current_.frame.tx.ampdu.empty() ? current_.frame.tx.bytes : current_.frame.tx.ampdu[0]);
        finish_current(out);
        return;
    }
    current_.failures++;
    // Series without tries are skipped. With tries of 2, 0, 1, 0 the first two failures use up
    // series 0, the third uses up series 2, and the frame ends with final series 2, three failures
    // and the excessive-retries bit.
    if (++current_.tries_in_series >= current_.tries[current_.series]) {
        uint32_t next = current_.series + 1;
        while (next < 4 && !current_.tries[next])
            next++;
        if (next >= 4) {
            Kr7300TxOutcome out;
            out.final_series = current_.series;
            out.data_failures = current_.failures;
            out.status3 = kTs3ExcessiveRetries;
            finish_current(out);
            return;
        }
        current_.series = next;
        current_.tries_in_series = 0;
    }
    try_once();
}

// The current frame's status, then its queue moves on: the chain's next
// frame, or the next chain (the queue's end-of-list cause when none is
// left); a queue stopped meanwhile drops what it still had.
void Kr7300Dma::finish_current(const Kr7300TxOutcome& out)
{
    const uint32_t q = current_.queue;
    Frame frame = std::move(current_.frame);
    // Cleared before the status is written, so the frame counts as off the air from here on. It
    // was moved out first because complete and the steps below still need its descriptor and next
    // link.
    current_ = Current{};
    Queue& queue = queues_[q];
    set_series(&frame.tx, frame.first, out.final_series & 3);
    complete(q, frame, out);
    const uint32_t misc = chip_.bus().peek(kQMisc + 4 * q);
    // A DTIM beacon opens the after-DTIM queues that hold a chain at this moment. Each stays open
    // until it runs empty, unlike a beacon queue, which closes after one chain.
    if ((misc & kQMiscBeacon) && frame.ok && is_dtim_beacon(frame.tx.bytes)) {
        const uint32_t cab = gated_queues(kQMiscCab);
        for (uint32_t c = 0; c < kQueues; c++)
            if ((cab & (1u << c)) && !queues_[c].fifo.empty())
                cab_open_ |= 1u << c;
    }
    const bool stopped = chip_.bus().peek(kTxd) & (1u << q);
    queue.next_desc = frame.next;
    // While the chain has more frames and no stop is set, it stays at the front of the fifo and
    // next_desc leads kick to the next frame.
    if (!frame.next || stopped) {
        if (!queue.fifo.empty())
            queue.fifo.pop_front();
        queue.next_desc = 0;
        if (stopped)
            queue.fifo.clear();
        beacon_open_ &= ~(1u << q);   // one chain per target time
        if (queue.fifo.empty()) {
            cab_open_ &= ~(1u << q);
            chip_.raise_mac_secondary(0, 1u << (q + 16));
        }
    }
    kick();
}

// Q_TXD: a stopped queue's chains go, except the frame on the air, which
// finishes first.
void Kr7300Dma::stop_queues(uint32_t mask)
{
    for (uint32_t q = 0; q < kQueues; q++) {
        if (!(mask & (1u << q)))
            continue;
        // This queue is left alone because finish_current still relies on its front chain; it sees
        // the stop bit in the register and drops the rest there.
        if (current_.active && current_.queue == q)
            continue;
        queues_[q].fifo.clear();
        queues_[q].next_desc = 0;
    }
}

void Kr7300Dma::stop_all()
{
    stopped_ = true;
    // The frame on the air is dropped without a status entry or a cause, and an answer that
    // arrives later is ignored by try_done.
    current_ = Current{};
    for (Queue& q : queues_) {
        q.fifo.clear();
        q.next_desc = 0;
    }
    rx_hp_.clear();
    rx_lp_.clear();
}

void Kr7300Dma::write_status(const uint32_t* words)
{
    const uint32_t start = chip_.bus().peek(kTsStart);
    const uint32_t end = chip_.bus().peek(kTsEnd);
    const uint32_t bytes = kStatusWords * 4;
    // The ring must hold at least one 36-byte entry. Otherwise nothing is written and ts_index_
    // stays, but the caller still raises the cause.
    if (start == 0 || end < start + bytes) {
        plat::verifier_report("kr7300 sim: transmit status ring not set (0x%x-0x%x)", start, end);
        return;
    }
    uint32_t at = start + ts_index_ * bytes;
    // Catches a ring whose size is no multiple of 36 bytes. From 0x1000 to 0x1050 two entries fit,
    // and the third would end at 0x106C, so it goes back to 0x1000.
    if (at + bytes > end) {
        ts_index_ = 0;
        at = start;
    }
    /* The done word goes last, as the chip's write completes. */
    plat::dma_write(at, words, bytes - 4);
    // The last word holds the done bit. A driver polling for it must not find it set while the
    // other words are still from an older entry.
    plat::dma_write(at + bytes - 4, &words[kStatusWords - 1], 4);
    status_entries_++;
    ts_index_++;
    if (start + ts_index_ * bytes >= end)
        ts_index_ = 0;
}

/* ---- receive ---------------------------------------------------------------------------- */

void Kr7300Dma::set_dma_debug_busy_us(int64_t us)
{
    // A negative time means busy until the next call here, and zero ends the busy state at once.
    dma_debug_busy_forever_ = us < 0;
    dma_debug_busy_until_us_ = plat::now_us() + (us > 0 ? us : 0);
}

bool Kr7300Dma::rx_running() const
{
    return !stopped_ && rx_enabled_ && !(chip_.bus().peek(kDiagSw) & (kDiagRxDisable | kDiagRxAbort));
}

bool Kr7300Dma::inject_rx(uint32_t queue, const std::vector<uint8_t>& frame, const Kr7300RxMeta& meta)
{
    if (stopped_ || !rx_running() || rx_buffer_bytes_ <= kRxStatusBytes)
        return false;
    std::deque<uint32_t>& fifo = queue == 0 ? rx_hp_ : rx_lp_;
    const uint32_t room = rx_buffer_bytes_ - kRxStatusBytes;
    // Rounds up to whole buffers: with room for 2000 bytes, a 4500-byte frame takes three, filled
    // with 2000, 2000 and 500. An empty frame still takes one, for its status.
    const size_t needed = frame.empty() ? 1 : (frame.size() + room - 1) / room;
    // Checked before any buffer is taken, so a refused frame leaves the queue and memory
    // untouched.
    if (fifo.size() < needed)
        return false;

    const uint8_t r = (uint8_t)meta.rssi;
    uint32_t chains = r | r << 8 | r << 16;
    if (meta.per_chain)
        chains = (uint8_t)meta.chain_rssi[0] | (uint32_t)(uint8_t)meta.chain_rssi[1] << 8 |
                 (uint32_t)(uint8_t)meta.chain_rssi[2] << 16;
    const uint32_t errors = meta.status11 & 0x3C;  // CRC, decryption, PHY, MIC
    size_t done = 0;
    for (size_t i = 0; i < needed; i++) {
        const uint32_t buf = fifo.front();
        fifo.pop_front();
        const uint32_t len = (uint32_t)std::min<size_t>(room, frame.size() - done);
        const bool more = i + 1 < needed;
        uint32_t s[12] = {};
        s[0] = (uint32_t)kVendor << 16;
        s[1] = chains | (uint32_t)meta.rate_code << 24;
        // Bit 12 tells the driver that the frame goes on in the next buffer; the last buffer has
        // it clear.
        s[2] = len | (more ? 1u << 12 : 0);
        s[3] = (uint32_t)chip_.tsf();
        s[4] = meta.status4;
        s[5] = chains | (uint32_t)r << 24;
        s[11] = 1u | (errors ? 0 : 2u) | meta.status11;
        // Bits 8 to 15 have two uses: the PHY error code when bit 4 is set, otherwise a key-valid
        // bit with the index above it. Key 5 gives 0x100 | 0xA00 = 0xB00. The PHY error wins if
        // both are given.
        if (meta.status11 & (1u << 4))
            s[11] = (s[11] & ~0xFF00u) | (uint32_t)meta.phy_error << 8;
        else if (meta.key_index >= 0)
            s[11] = (s[11] & ~0xFF00u) | 1u << 8 | (uint32_t)(meta.key_index & 0x7F) << 9;
        if (len)
            plat::dma_write(buf + kRxStatusBytes, frame.data() + done, len);
        // Written after the frame's bytes, because this block carries the done bit and the data
        // must be in place once the driver sees it.
        plat::dma_write(buf, s, sizeof s);
        done += len;
    }
    // With receive mitigation programmed (0x002C) the chip also raises the
    // mitigated receive cause; its timers are not modelled: at once.
    const uint32_t mitigated = chip_.bus().peek(kRxMitigation) ? kIsrRxMitigated : 0;
    // Raised once per frame, after the last buffer is filled, so the driver finds all the pieces
    // together.
    chip_.raise_mac((queue == 0 ? 0x1 : 0x2) | mitigated);
    return true;
}

bool Kr7300Dma::inject_rx_raw(uint32_t queue, const uint32_t status[12], const std::vector<uint8_t>& bytes)
{
    if (stopped_ || !rx_running() || rx_buffer_bytes_ <= kRxStatusBytes)
        return false;
    std::deque<uint32_t>& fifo = queue == 0 ? rx_hp_ : rx_lp_;
    if (fifo.empty())
        return false;
    const uint32_t buf = fifo.front();
    fifo.pop_front();
    // Uses a single buffer: bytes beyond its room are cut off and not carried into another. The
    // status words go out exactly as given, so the caller must set the length and done bits
    // itself.
    const size_t n = std::min<size_t>(bytes.size(), rx_buffer_bytes_ - kRxStatusBytes);
    if (n)
        plat::dma_write(buf + kRxStatusBytes, bytes.data(), n);
    plat::dma_write(buf, status, 12 * sizeof(uint32_t));
    const uint32_t mitigated = chip_.bus().peek(kRxMitigation) ? kIsrRxMitigated : 0;
    chip_.raise_mac((queue == 0 ? 0x1 : 0x2) | mitigated);
    return true;
}

}  // namespace sim
