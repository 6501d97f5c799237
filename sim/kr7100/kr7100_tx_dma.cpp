// The simulated kr7100's transmit DMA: queues walking their descriptor lists
// from the queue pointer, one frame out at a time, the status written into
// the frame's last descriptor when it ends, and the causes raised.
#include <algorithm>

#include "platform/dma_map.h"
#include "sim/cipher/key_cache.h"
#include "sim/kr7100/kr7100_chip.h"

namespace sim {

namespace {

// A write to kTxe starts tx_walk, which gathers one frame and hands it to the sink or ends it at
// once; tx_end then writes the status and walks again while the queue's enable bit is set.
// tx_busy_ holds a queue to one frame at a time, and tx_done_at_ separates a finished descriptor
// from a fresh one at the same pointer.
constexpr uint32_t kTxDp = 0x0800;
constexpr uint32_t kTxe = 0x0840;
constexpr uint32_t kTxd = 0x0880;
constexpr uint32_t kDescBytes = 32;   // the eight hardware words
constexpr uint32_t kMaxChain = 1024;

uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

void Kr7100Chip::install_txdma()
{
    for (uint32_t q = 0; q < 10; q++)
        bus_.on_write(kTxDp + 4 * q, [this, q](uint32_t off, uint32_t v) {
            bus_.poke(off, v);
            // A newly written pointer names a descriptor still to be sent, even when it is the
            // address completed last.
            tx_done_at_[q] = 0;
        });
    bus_.after_write(kTxe, this, [this](uint32_t, uint32_t v) {
        for (uint32_t q = 0; q < 10; q++)
            if ((v & (1u << q)) && !(bus_.peek(kTxd) & (1u << q)) && !tx_busy_[q] && txq_frames_[q] == 0)
                tx_walk(q);
    });
}

void Kr7100Chip::remove_from_bus()
{
    if (bus_.removed())
        return;
    bus_.set_removed(true);
    // Makes the end callbacks already held by the sink stale, so they do nothing when called.
    tx_generation_++;
    std::fill(std::begin(tx_busy_), std::end(tx_busy_), false);
    txe_ = 0;
    rx_on_ = rx_stopping_ = false;
    if (removal_sink_)
        removal_sink_();
}

// False when the queue's list has ended (no frame follows the last one
// done).
bool Kr7100Chip::tx_walk(uint32_t q)
{
    // True also covers removal and failed DMA reads, so tx_end raises the end-of-list cause only
    // for a list that really ended.
    if (bus_.removed())
        return true;
    uint32_t addr = bus_.peek(kTxDp + 4 * q);
    // The pointer rests on the last descriptor sent; its link is read afresh because more frames
    // may have been chained since.
    if (addr && addr == tx_done_at_[q]) {
        uint8_t d[4];
        if (!plat::dma_read(addr, d, sizeof d))
            return true;
        addr = le32(d);
    }
    if (!addr) {
        if (tx_done_at_[q])
            txe_ &= ~(1u << q);
        return false;
    }
    Kr7100TxFrame f;
    f.queue = q;
    // The bound ends the walk of a looped chain whose descriptors all have the more bit set;
    // nothing is sent then.
    for (uint32_t walked = 0; addr && walked < kMaxChain; walked++) {
        uint8_t d[kDescBytes];
        if (!plat::dma_read(addr, d, sizeof d))
            return true;
        const uint32_t ctl0 = le32(d + 8), ctl1 = le32(d + 12);
        const uint32_t len = ctl1 & 0xFFF;
        const size_t at = f.bytes.size();
        f.bytes.resize(at + len);
        if (len && !plat::dma_read(le32(d + 4), f.bytes.data() + at, len))
            return true;
        f.int_req |= (ctl0 & (1u << 29)) != 0;
        if (f.descriptors++ == 0) {
            f.power = (uint8_t)((ctl0 >> 16) & 0x3F);
            f.no_ack = (ctl1 & (1u << 24)) != 0;
            if (ctl0 & (1u << 30))
                f.key_index = (int)((ctl1 >> 13) & 0x7F);
        }
        // poke bypasses the write hook, which would clear tx_done_at_.
        bus_.poke(kTxDp + 4 * q, addr);
        if (ctl1 & (1u << 12)) {
            addr = le32(d);
            continue;
        }
        // The series come from the frame's last descriptor, power and key from its first. Control
        // word 2 of 0x00210000 gives tries 1, 2, 0, 0.
        const uint32_t ctl2 = le32(d + 16), ctl3 = le32(d + 20);
        for (uint32_t i = 0; i < 4; i++) {
            f.rate_codes[i] = (uint8_t)((ctl3 >> (5 * i)) & 0x1F);
            f.tries[i] = (uint8_t)((ctl2 >> (16 + 4 * i)) & 0xF);
        }
        // The key cache's cipher is applied on the way out.
        if (f.key_index >= 0)
            KeyCache(bus_).encrypt((uint32_t)f.key_index, f.bytes);
        sent_.push_back(f);
        // Set before the hand-over, since the frame may end inside the call and tx_end clears it.
        tx_busy_[q] = true;
        const uint32_t last = addr;
        if (tx_sink_) {
            const uint64_t gen = tx_generation_;
            tx_sink_(f, [this, q, last, f, gen](bool acked, uint8_t rssi) {
                if (gen == tx_generation_)
                    tx_end(q, last, f, acked, rssi);
            });
        } else {
            tx_end(q, last, f, tx_outcome_.acked, tx_outcome_.ack_rssi);
        }
        return true;
    }
    return true;
}

void Kr7100Chip::tx_end(uint32_t q, uint32_t last, const Kr7100TxFrame& f, bool acked, uint8_t rssi)
{
    tx_busy_[q] = false;
    if (bus_.removed())
        return;
    const bool ok = acked || f.no_ack;
    uint32_t final = 0, long_retries = 0;
    if (!ok) {
        /* Every series tried out: the last one with tries is the final one. */
        for (uint32_t i = 0; i < 4; i++)
            if (f.tries[i])
                final = i;
        long_retries = f.tries[final] & 0xF;
    }
    uint8_t st[8];
    put32(st, (ok ? 1u : 2u) | long_retries << 8 | (uint32_t)(tsf() & 0xFFFF) << 16);
    // Sequence 5, RSSI 30 and series 0 give 0x3C00B; the sequence wraps after 4095.
    put32(st + 4, 1u | (uint32_t)(tx_seq_++ & 0xFFF) << 1 | (uint32_t)rssi << 13 | final << 21);
    if (!plat::dma_write(last + 24, st, sizeof st))
        return;
    // Must precede the next walk, which would otherwise send this frame again.
    tx_done_at_[q] = last;
    const uint32_t desc = f.int_req ? 1u << (16 + q) : 0;
    raise(ok ? 1u << 6 : 1u << 8, (ok ? 1u << q : 0) | desc, ok ? 0 : 1u << q);
    if ((txe_ & (1u << q)) && !tx_walk(q))
        raise(1u << 10, 0, 1u << (16 + q));
}

}  // namespace sim
