/*
 * Carries frames between descriptors in host memory and the simulated air, with the interrupt
 * causes that report them. install() hooks the registers, so a write to the transmit-enable
 * register runs through start_queue() into walk(), which gathers frames from the descriptor chain.
 * Frames are completed there at once or passed to send_aggregate() or send_acked(), whose
 * callbacks write the status later and restart the queue. Received frames enter through
 * inject_rx(). Causes gather in raise(), and update_line() turns them into rising edges on the
 * platform's interrupt line. A busy flag per queue and a generation number keep late answers and
 * new starts apart.
 */
#include "sim/kr7200/kr7200_dma.h"

#include <cstring>

#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "sim/air/block_ack.h"
#include "sim/air/data_header.h"
#include "sim/cipher/key_cache.h"

namespace sim {

namespace {

// The status words start at byte 56 and take 40 bytes, so they end exactly at 96.
constexpr uint32_t kTxDescBytes = 96;   // control and status words
constexpr uint32_t kRxDescBytes = 52;   // link, data, two control words, rs0-rs8
constexpr uint32_t kMaxChain = 512;     // descriptors walked per start (a loop guard)
constexpr uint32_t kCtl0KeyValid = 0x40000000;   // control word 1 bits 13-19 name the key-cache entry
constexpr uint32_t kCtl1Aggr = 0x40000000;       // a sub-frame of an aggregate
constexpr uint32_t kCtl1MoreAggr = 0x20000000;   //   and more sub-frames follow
constexpr uint32_t kCtl1NoAck = 0x01000000;

// The tries of the four series in control word 2, at least one.
uint32_t total_tries(uint32_t ctl2)
{
    // The tries are four-bit fields from bit 16 up: 0x00240000 holds 4 and 2 and gives 6.
    uint32_t n = 0;
    for (uint32_t i = 0; i < 4; i++)
        n += (ctl2 >> (16 + 4 * i)) & 0xF;
    return n ? n : 1;
}

// A frame shorter than 10 bytes has no complete first address and counts as group addressed, so it
// never waits for an acknowledgement.
bool group_addressed(const std::vector<uint8_t>& f) { return f.size() < 10 || (f[4] & 1); }

// The top byte is widened to unsigned before its shift, since a value of 0x80 or more would
// otherwise reach the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

}  // namespace

Kr7200Dma::Kr7200Dma(RegisterBus& bus) : bus_(bus) { install(); }

// The after_write observers are registered under this object and capture it, so they must go with
// it.
Kr7200Dma::~Kr7200Dma() { bus_.drop_observers(this); }

void Kr7200Dma::set_interrupt_line(int line)
{
    // Forgetting the old level makes a cause that is already pending count as a rise on the new
    // line.
    line_no_ = line;
    line_high_ = false;
    update_line();
}

// Only a change from low to high interrupts; causes that arrive while the line is high add no
// further interrupt. Whatever changes a cause, mask or enable that line() reads has to call this
// afterwards.
void Kr7200Dma::update_line()
{
    const bool now = line();
    const bool rise = now && !line_high_;
    line_high_ = now;
    if (rise && line_no_ >= 0) {
        // A cause the driver never clears, re-enabled again and again, would
        // interrupt for ever without the clock moving: reported once instead.
        const int64_t now = plat::now_us();
        // Counts rises within one microsecond of virtual time; the first one after the clock has
        // moved sets it back to 0.
        storm_ = now == storm_at_ ? storm_ + 1 : 0;
        storm_at_ = now;
        if (storm_ == kStormRises)
            plat::verifier_report("kr7200: interrupt storm, %u rises of the line at %lld us", kStormRises,
                                  (long long)now);
        // Further rises at the same time are swallowed, and the equality test above keeps the
        // report to one.
        if (storm_ >= kStormRises)
            return;
        interrupts_raised_++;
        plat::raise_interrupt(line_no_, 0);
    }
}

void Kr7200Dma::reset()
{
    isr_ = 0;
    for (uint32_t& s : sec_)
        s = 0;
    sync_ = 0;
    async_gpio_ = 0;
    for (Hold& h : hold_)
        h = Hold();
    for (bool& r : resume_)
        r = false;
    for (bool& b : busy_)
        b = false;
    // Callbacks of frames still on the air compare this number and return without touching the
    // cleared queues.
    generation_++;
    aggregates_sent_ = 0;
    kills_ = 0;
    seq_ = 0;
    sent_.clear();
    outcome_ = Kr7200TxOutcome();
    scripted_ = false;
    rx_mitigation_ = false;
    rx_busy_reads_ = rx_busy_left_ = 0;
    line_high_ = false;
}

void Kr7200Dma::raise(uint32_t isr, uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s5)
{
    /* A summary cause raised alone stands for its first secondary bit. */
    if ((isr & 0x40) && !(s0 & 0x3FF))
        s0 |= 1;
    if ((isr & 0x80) && !(s0 & 0x3FF0000))
        s0 |= 1u << 16;
    if ((isr & 0x100) && !(s1 & 0x3FF))
        s1 |= 1;
    if ((isr & 0x400) && !(s1 & 0x3FF0000))
        s1 |= 1u << 16;
    if ((isr & 0x00800000) && !s2)
        s2 |= 0x01000000;
    if ((isr & 0x10000000) && !(s5 & 0xFF80FF80))
        s5 |= 0x80;
    // The bits in kSummaryBits are kept out of isr_, because isr() derives the summaries from the
    // secondary registers.
    isr_ |= isr & ~kSummaryBits;
    sec_[0] |= s0;
    sec_[1] |= s1;
    sec_[2] |= s2;
    sec_[5] |= s5;
    update_line();
}

// Summary bits follow the secondary statuses: a completion on queue 2 leaves 0x4 in sec_[0], which
// shows as 0x40. Writing 0x40 back to the primary register does not remove it; the secondary bit
// has to be cleared.
uint32_t Kr7200Dma::isr() const
{
    uint32_t v = isr_;
    if (sec_[0] & 0x3FF)
        v |= 0x40;
    if (sec_[0] & 0x3FF0000)
        v |= 0x80;
    if (sec_[1] & 0x3FF)
        v |= 0x100;
    if (sec_[1] & 0x3FF0000)
        v |= 0x400;
    if (sec_[2])
        v |= 0x00800000;
    if (sec_[5] & 0xFF80FF80)
        v |= 0x10000000;
    return v;
}

bool Kr7200Dma::mac_pending() const { return (bus_.peek(kIer) & 1) && (isr() & bus_.peek(kImr)) != 0; }

// The asynchronous causes have their own mask and raise the line even while the MAC enable in kIer
// is off.
bool Kr7200Dma::line() const { return mac_pending() || (async_gpio() & bus_.peek(kAsyncMask)) != 0; }

// A queue with held frames reads as enabled and refuses to start. The frames go after the given
// number of status reads, with a negative number never by reading, or on a kill if kill_frees is
// set.
void Kr7200Dma::hold_queue(uint32_t q, uint32_t frames, int64_t reads, bool kill_frees)
{
    hold_[q].frames = frames;
    hold_[q].reads = reads;
    hold_[q].kill_frees = kill_frees;
}

void Kr7200Dma::set_txe_stuck(uint32_t q, bool on) { hold_[q].txe_stuck = on; }

uint32_t Kr7200Dma::pending(uint32_t q) const { return hold_[q].frames; }

void Kr7200Dma::diag_write(uint32_t v)
{
    // The busy count is loaded only when the abort bit goes from 0 to 1, so this comparison must
    // come before the new value is stored.
    if ((v & 0x02000000) && !(bus_.peek(kDiagSw) & 0x02000000))
        rx_busy_left_ = rx_busy_reads_;
    bus_.poke(kDiagSw, v);
    if (!(v & 0x00400000))
        return;
    kills_++;
    for (Hold& h : hold_) {
        if (h.kill_frees) {
            h.frames = 0;
            h.txe_stuck = false;
        }
    }
}

void Kr7200Dma::install()
{
    // The primary and secondary statuses: the bits written back clear.
    bus_.on_read(kIsr, [this](uint32_t, uint32_t) { return isr(); });
    bus_.on_write(kIsr, [this](uint32_t, uint32_t v) {
        isr_ &= ~v;
        update_line();
    });
    // Entries 3 and 4 have no register here; the zeros keep the index equal to that of sec_.
    const uint32_t secondary[] = {kIsrS0, kIsrS1, kIsrS2, 0, 0, kIsrS5};
    for (uint32_t i = 0; i < 6; i++) {
        if (!secondary[i])
            continue;
        bus_.on_read(secondary[i], [this, i](uint32_t, uint32_t) { return sec_[i]; });
        bus_.on_write(secondary[i], [this, i](uint32_t, uint32_t v) {
            sec_[i] &= ~v;
            update_line();
        });
    }
    bus_.on_read(kSyncCause, [this](uint32_t, uint32_t) { return sync_; });
    // No update_line() here, as line() does not look at sync_.
    bus_.on_write(kSyncCause, [this](uint32_t, uint32_t v) { sync_ &= ~v; });
    // Bit 1 is computed from the MAC causes, so it goes away only when those are cleared, masked
    // or disabled, not by writing it back.
    bus_.on_read(kAsyncCause, [this](uint32_t, uint32_t) { return async_gpio() | (mac_pending() ? 0x2u : 0u); });
    bus_.on_write(kAsyncCause, [this](uint32_t, uint32_t v) {
        async_gpio_ &= ~v;
        update_line();
    });
    // The enables and masks the line follows.
    for (uint32_t reg : {kIer, kImr, kAsyncMask, kAsyncEnable, kGpioPolarity})
        bus_.after_write(reg, this, [this](uint32_t, uint32_t) { update_line(); });

    // Transmit queues.
    bus_.on_read(kQTxe, [this](uint32_t, uint32_t) {
        // Computed on every read, so the bits a driver wrote do not linger once a queue has
        // nothing held, stuck or on the air.
        uint32_t v = 0;
        for (uint32_t q = 0; q < 10; q++)
            if (hold_[q].frames || hold_[q].txe_stuck || busy_[q])
                v |= 1u << q;
        return v;
    });
    // Starts the queues whose bits are set, except those disabled in kQTxd or holding frames: 0x5
    // written with 0x4 in kQTxd starts queue 0 alone.
    bus_.on_write(kQTxe, [this](uint32_t off, uint32_t v) {
        bus_.poke(off, v);
        for (uint32_t q = 0; q < 10; q++)
            if ((v & (1u << q)) && !(bus_.peek(kQTxd) & (1u << q)) && !hold_[q].frames)
                start_queue(q);
    });
    for (uint32_t q = 0; q < 10; q++) {
        bus_.on_write(kTxDp(q), [this, q](uint32_t off, uint32_t v) {
            bus_.poke(off, v);
            // A pointer from the driver names a descriptor not yet done, so the next start takes
            // it whole. walk() moves the register with poke(), which does not pass through here.
            resume_[q] = false;
        });
        bus_.on_read(kQSts(q), [this, q](uint32_t, uint32_t) {
            Hold& h = hold_[q];
            // With 3 frames and 2 reads, two reads answer 3 and the third empties the queue and
            // answers 0.
            if (h.frames && h.reads == 0)
                h.frames = 0;
            if (h.reads > 0)
                h.reads--;
            return h.frames & 3;
        });
    }
    bus_.on_write(kDiagSw, [this](uint32_t, uint32_t v) { diag_write(v); });

    // Receive idle while no abort is pending.
    bus_.on_read(kRxState, [this](uint32_t, uint32_t stored) {
        if (rx_state_source_)
            stored = rx_state_source_(stored);
        if (!(bus_.peek(kDiagSw) & 0x02000000))
            return stored;
        if (rx_busy_left_ == 0)
            return stored & ~0x1F00000u;
        // A negative count is not decremented, so receive then stays busy for as long as the abort
        // bit is set.
        if (rx_busy_left_ > 0)
            rx_busy_left_--;
        return stored | 0x1F00000u;
    });
}

void Kr7200Dma::start_queue(uint32_t q)
{
    // An aggregate on the air: the walk goes on from it once it is over.
    if (busy_[q])
        return;
    uint32_t addr = bus_.peek(kTxDp(q));
    if (resume_[q] && addr) {
        // The descriptor done last: only its link is read again.
        uint8_t link[4];
        if (!plat::dma_read(addr, link, sizeof link))
            return;
        // The driver may have linked new descriptors to the finished one since; sending it again
        // would repeat its frame.
        addr = le32(link);
        // With nothing appended the start ends quietly, without the end-of-list cause that walk()
        // would raise for address 0.
        if (!addr)
            return;
    }
    walk(q, addr);
}

void Kr7200Dma::write_status(uint32_t q, uint32_t addr, const Kr7200TxFrame& frame, const Kr7200TxOutcome& o,
                             bool any_intr, int ba_ssn)
{
    uint8_t st[40] = {};
    // Narrowed to a byte so that a negative value does not spread its sign over the neighbouring
    // fields.
    const uint8_t r = (uint8_t)o.ack_rssi;
    // A block acknowledgement reports its starting sequence here; other completions take the
    // running counter, cut to 12 bits below.
    const uint32_t seq = ba_ssn >= 0 ? (uint32_t)ba_ssn : seq_++;
    put32(st + 0, r | r << 8 | r << 16 | (o.block_ack ? 0x40000000u : 0));
    put32(st + 4, o.st1_bits | (o.short_retries & 0xF) << 4 | (o.long_retries & 0xF) << 8);
    put32(st + 8, 0);
    put32(st + 12, (uint32_t)o.ba_bitmap);
    put32(st + 16, (uint32_t)(o.ba_bitmap >> 32));
    put32(st + 20, r | r << 8 | r << 16 | (uint32_t)r << 24);
    // Bit 0 marks the descriptor done. Sequence 5, series 2 and TID 0 give 0x0040000B.
    put32(st + 36, 1u | (seq & 0xFFF) << 1 | frame.final_series << 21 | (uint32_t)(o.tid & 0xF) << 28);
    if (!plat::dma_write(addr + 56, st, sizeof st))
        return;
    const bool failed = (o.st1_bits & 0x2) != 0;
    // Raised after the status is in host memory, because the driver may read it as soon as the
    // interrupt arrives.
    raise(failed ? 0x100 : 0x40, failed ? 0 : 1u << q, failed ? 1u << q : 0);
    if (any_intr)
        raise(0x80, 1u << (16 + q));
}

// Collects descriptors into frames until the link is 0, the guard runs out, or a frame has to wait
// for its answer. A failed memory read ends the walk without a status or a cause.
void Kr7200Dma::walk(uint32_t q, uint32_t addr)
{
    Kr7200TxFrame frame;
    frame.queue = q;
    Kr7200TxFrame aggregate;      // the sub-frames gathered so far
    aggregate.queue = q;
    bool any_intr = false;
    uint32_t first_ctl0 = 0, first_ctl1 = 0;   // the frame's first descriptor names its key
    for (uint32_t walked = 0; addr && walked < kMaxChain; walked++) {
        uint8_t d[kTxDescBytes];
        if (!plat::dma_read(addr, d, sizeof d))
            return;
        const uint32_t ctl0 = le32(d + 8), ctl1 = le32(d + 12);
        if (!frame.descriptors) {
            first_ctl0 = ctl0;
            first_ctl1 = ctl1;
        }
        // Gathered over all descriptors of a frame, and over all sub-frames of an aggregate, since
        // one status answers for them.
        any_intr |= (ctl0 & 0x20000000) != 0;
        const uint32_t len = ctl1 & 0xFFF;
        const size_t at = frame.bytes.size();
        frame.bytes.resize(at + len);
        if (len && !plat::dma_read(le32(d + 4), frame.bytes.data() + at, len))
            return;
        frame.descriptors++;
        // The register follows the walk, and with resume_ set a later start reads only this
        // descriptor's link.
        bus_.poke(kTxDp(q), addr);
        resume_[q] = true;
        if (!(ctl1 & 0x1000)) {
            // The frame's last descriptor: its copy of control words 2 and 3
            // names the series, control word 7 their width and guard interval.
            const Kr7200TxOutcome& o = outcome_;
            const uint32_t ctl3 = le32(d + 20), ctl7 = le32(d + 36);
            frame.final_series = o.final_series & 3;
            frame.rate_code = (uint8_t)(ctl3 >> (8 * frame.final_series));
            // Each series has five bits in control word 7: for series 2 the width is bit 10 and
            // the guard interval bit 11.
            frame.ht40 = (ctl7 >> (5 * frame.final_series)) & 1;
            frame.short_gi = (ctl7 >> (5 * frame.final_series + 1)) & 1;
            // The header padding is removed before encryption, so the cipher gets the frame in the
            // form it has on the air.
            sim_air::unpad_data_header(frame.bytes);
            if (first_ctl0 & kCtl0KeyValid)
                KeyCache(bus_).encrypt((first_ctl1 >> 13) & 0x7F, frame.bytes);
            // Without an aggregate sink, sub-frames are handled below as single frames.
            if ((ctl1 & kCtl1Aggr) && ampdu_sink_) {
                // A sub-frame: the aggregate goes as one A-MPDU once its
                // last sub-frame (no more-aggregate mark) is in.
                if (aggregate.ampdu.empty()) {
                    aggregate.rate_code = frame.rate_code;
                    aggregate.final_series = frame.final_series;
                    aggregate.ht40 = frame.ht40;
                    aggregate.short_gi = frame.short_gi;
                }
                aggregate.descriptors += frame.descriptors;
                aggregate.ampdu.push_back(std::move(frame.bytes));
                // The bytes were moved away, so the next sub-frame needs a fresh frame with a
                // descriptor count of 0.
                frame = Kr7200TxFrame();
                frame.queue = q;
                if (ctl1 & kCtl1MoreAggr) {
                    addr = le32(d);
                    continue;
                }
                // The walk stops here without the end-of-list cause; the answer's callback resumes
                // it.
                send_aggregate(q, addr, std::move(aggregate), any_intr);
                return;
            }
            // Waiting for an answer needs a sink, no scripted outcome, and a frame that expects an
            // acknowledgement; others complete at once with the set outcome.
            if (ack_sink_ && !scripted_ && !(first_ctl1 & kCtl1NoAck) && !group_addressed(frame.bytes)) {
                send_acked(q, addr, std::move(frame), any_intr, total_tries(le32(d + 16)), 0);
                return;
            }
            write_status(q, addr, frame, o, any_intr, -1);
            sent_.push_back(frame);
            if (sink_)
                sink_(frame);
            frame = Kr7200TxFrame();
            frame.queue = q;
            any_intr = false;
        }
        addr = le32(d);
    }
    raise(0x400, 0, 1u << (16 + q));
}

void Kr7200Dma::send_aggregate(uint32_t q, uint32_t last, Kr7200TxFrame aggregate, bool any_intr)
{
    // Set before the sink is called, so that an answer given during the call can clear it for
    // good.
    busy_[q] = true;
    aggregates_sent_++;
    sent_.push_back(aggregate);
    std::weak_ptr<char> alive = alive_;
    const uint32_t generation = generation_;
    const Kr7200TxFrame& f = sent_.back();
    ampdu_sink_(f, [this, alive, generation, q, last, any_intr](const Kr7200BlockAck& ba) {
        // Nothing of a chip gone, reset or pulled off the bus since.
        if (alive.expired() || generation != generation_ || bus_.removed())
            return;
        // Cleared before the restart below, since start_queue() returns at once on a busy queue.
        busy_[q] = false;
        Kr7200TxOutcome o = outcome_;
        o.block_ack = ba.received;
        o.ba_bitmap = ba.received ? ba.bitmap : 0;
        o.tid = ba.tid;
        if (!ba.received) {
            o.st1_bits |= 0x2;   // unanswered on every try: excessive retries
            o.long_retries = 0xF;
        }
        // write_status() takes nothing but the final series from the frame, so an otherwise empty
        // one will do.
        Kr7200TxFrame done;
        done.final_series = o.final_series & 3;
        write_status(q, last, done, o, any_intr, ba.received ? ba.ssn : -1);
        // The walk goes on from the aggregate's last descriptor, or from
        // where the driver pointed the queue since.
        if (!(bus_.peek(kQTxd) & (1u << q)))
            start_queue(q);
    });
}

// Sends one try and calls itself for the next, keeping the queue busy throughout. With 3 tries,
// failures 0 and 1 lead to another transmission and failure 2 to the failed status; each try adds
// an entry to sent_.
void Kr7200Dma::send_acked(uint32_t q, uint32_t last, Kr7200TxFrame frame, bool any_intr, uint32_t tries,
                           uint32_t failures)
{
    busy_[q] = true;
    sent_.push_back(frame);
    std::weak_ptr<char> alive = alive_;
    const uint32_t generation = generation_;
    const Kr7200TxFrame& f = sent_.back();
    ack_sink_(f, [this, alive, generation, q, last, any_intr, tries, failures, frame](bool acked) mutable {
        // Nothing of a chip gone, reset or pulled off the bus since.
        if (alive.expired() || generation != generation_ || bus_.removed())
            return;
        if (!acked && failures + 1 < tries) {
            if (frame.bytes.size() >= 2)
                frame.bytes[1] |= 0x08;   // a retransmission
            send_acked(q, last, std::move(frame), any_intr, tries, failures + 1);
            return;
        }
        busy_[q] = false;
        Kr7200TxOutcome o = outcome_;
        uint16_t seq = 0;
        // A frame without QoS fields reports the TID of the set outcome.
        if (!sim_air::qos_data_fields(frame.bytes, &seq, &o.tid))
            o.tid = outcome_.tid;
        o.long_retries = acked ? failures : 0xF;
        if (!acked)
            o.st1_bits |= 0x2;   // unanswered on every try: excessive retries
        write_status(q, last, frame, o, any_intr, -1);
        if (!(bus_.peek(kQTxd) & (1u << q)))
            start_queue(q);
    });
}

// Returns false, raising no cause, when receive is off, no free descriptor is there or a memory
// access fails.
bool Kr7200Dma::inject_rx(const std::vector<uint8_t>& bytes, const Kr7200RxMeta& meta)
{
    // A chip off the bus reaches no host memory.
    if (!(bus_.peek(kCr) & 0x4) || bus_.removed())
        return false;
    const uint32_t addr = bus_.peek(kRxDp);
    uint8_t d[kRxDescBytes];
    if (!addr || !plat::dma_read(addr, d, sizeof d))
        return false;
    if (le32(d + 48) & 1)  // still holds a frame the driver has not taken
        return false;
    const uint32_t size = le32(d + 12) & 0xFFF;
    // A frame longer than the buffer is cut to its size, and the cut length is what the status
    // reports.
    const uint32_t len = (uint32_t)bytes.size() < size ? (uint32_t)bytes.size() : size;
    if (len && !plat::dma_write(le32(d + 4), bytes.data(), len))
        return false;
    const uint32_t chains = (uint8_t)meta.chain_rssi[0] | (uint32_t)(uint8_t)meta.chain_rssi[1] << 8 |
                            (uint32_t)(uint8_t)meta.chain_rssi[2] << 16;
    put32(d + 16, chains | (uint32_t)meta.rate_code << 24);
    put32(d + 20, len);
    put32(d + 24, 0);
    put32(d + 28, meta.rs3);
    put32(d + 32, chains | (uint32_t)(uint8_t)meta.rssi << 24);
    put32(d + 36, 0);
    put32(d + 40, 0);
    put32(d + 44, 0);
    const bool error = (meta.rs8_bits & 0x3C) != 0;
    // Bit 0 hands the descriptor to the driver and bit 1 marks a good frame: status bits 0 give 3,
    // an error bit 0x4 gives 5.
    put32(d + 48, meta.rs8_bits | 1u | (error ? 0 : 2u));
    // Written after the frame's bytes, and only from byte 16 on, which leaves the driver's link,
    // buffer address and control words alone.
    if (!plat::dma_write(addr + 16, d + 16, kRxDescBytes - 16))
        return false;
    // A link of 0 makes further frames fail until the driver sets a new receive pointer.
    bus_.poke(kRxDp, le32(d));
    raise(0x1 | (rx_mitigation_ ? 0x81000000u : 0u));
    return true;
}

}  // namespace sim
