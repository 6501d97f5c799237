/*
 * Models the message unit through hooks on the chip's register bus: a command write is captured as
 * a message and handed to the peer, while delayed work waits in a queue sorted by due time.
 * Nothing runs by itself; advance() drains the queue, and it is called by command writes and by
 * reads of the raw interrupt, ring length and receive status registers. Causes from the Bluetooth
 * side pass through raise_rx(), which sets raw bits and then re-evaluates the asynchronous cause.
 * deliver_gpm() accepts entries only once the driver has programmed the ring's address and length.
 */
#include "sim/kr7300/kr7300_mci_model.h"

#include <cstring>

#include "platform/dma_map.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_bt_peer.h"

namespace sim {

namespace {
constexpr uint32_t kDead = 0xDEADBEEF;
constexpr uint32_t kSent = 0x1;
constexpr uint32_t kRxGpm = 0x100;
constexpr uint32_t kBtAsleepBit = 1u << 12;
constexpr uint32_t kAsyncMci = 0x80;
constexpr uint32_t kStatClear = 1u << 1;
constexpr uint32_t kStatFreeze = 1u << 2;
}  // namespace

Kr7300Mci::Kr7300Mci(Kr7300Chip& chip) : chip_(chip), peer_(std::make_unique<BtPeer>(*this))
{
    RegisterBus& bus = chip_.bus();
    bus.on_write(kCommand, [this](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        on_command(v);
    });
    for (uint32_t reg : {kIntRaw, kRxRaw}) {
        bus.on_write(reg, [this](uint32_t off, uint32_t v) {
            // Bits written as one are cleared and the others stay: with 0x101 pending, writing
            // 0x100 leaves 0x001.
            chip_.bus().poke(off, chip_.bus().peek(off) & ~v);
            update_async();
        });
        bus.on_read(reg, [this](uint32_t off, uint32_t) {
            // Due events run before the peek, so a completion bit whose time has come shows in
            // this very read.
            advance();
            return chip_.bus().peek(off);
        });
    }
    for (uint32_t reg : {kIntEn, kRxEn}) {
        bus.on_write(reg, [this](uint32_t off, uint32_t v) {
            chip_.bus().poke(off, v);
            update_async();
        });
    }
    bus.on_write(kGpmLen, [this](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        ring_len_ = v & 0xFFFF;
        // Writing the length restarts the ring at entry 0; before the first write the pointer is
        // 0xFFFF and the length 0, so deliveries are dropped.
        write_ptr_ = 0;
    });
    bus.on_read(kGpmLen, [this](uint32_t, uint32_t stored) {
        advance();
        // The live write pointer replaces the stored upper half: pointer 3 with length 0x40 reads
        // 0x00030040.
        return (write_ptr_ << 16) | (stored & 0xFFFF);
    });
    bus.on_read(kRxStat, [this](uint32_t, uint32_t stored) {
        advance();
        return (stored & ~kBtAsleepBit) | (bt_asleep_ ? kBtAsleepBit : 0);
    });
    bus.on_read(kCoexCtrl, [this](uint32_t, uint32_t stored) { return dead_ ? kDead : stored; });
    for (uint32_t reg : {kWlanWeight0, kWlanWeight0 + 4, kWlanWeight0 + 8, kWlanWeight0 + 12, kShapingA, kShapingB,
                         kShapingC})
        bus.after_write(reg, this, [this](uint32_t off, uint32_t v) { coex_trace_.push_back({plat::now_us(), off, v}); });

    bus.on_write(kStatCtrl, [this](uint32_t off, uint32_t v) {
        // The snapshot is taken only when freezing starts; later writes that keep the bit set
        // leave it unchanged. It must precede the clear below, so that one write of 0x6 freezes
        // the old counts and zeroes the live ones.
        if ((v & kStatFreeze) && !frozen_valid_) {
            std::memcpy(frozen_, counters_, sizeof counters_);
            frozen_valid_ = true;
        } else if (!(v & kStatFreeze)) {
            frozen_valid_ = false;
        }
        if (v & kStatClear)
            std::memset(counters_, 0, sizeof counters_);
        chip_.bus().poke(off, v);
    });
    bus.on_read(kStatCtrl, [this](uint32_t, uint32_t stored) { return dead_ ? kDead : stored; });
    for (uint32_t i = 0; i < kStatCounters; i++) {
        bus.on_read(kStatCounter + 4 * i, [this, i](uint32_t, uint32_t) {
            return frozen_valid_ ? frozen_[i] : counters_[i];
        });
        bus.on_write(kStatCounter + 4 * i, [](uint32_t, uint32_t) {});
    }
}

Kr7300Mci::~Kr7300Mci() { chip_.bus().drop_observers(this); }

std::vector<MciMessage> Kr7300Mci::sent_with_header(uint8_t header) const
{
    std::vector<MciMessage> out;
    for (const MciMessage& m : sent_)
        if (m.header == header)
            out.push_back(m);
    return out;
}

void Kr7300Mci::on_command(uint32_t value)
{
    MciMessage m{};
    // Example: 0x3020 gives header 0x20, length 16 and flag 1.
    m.header = (uint8_t)value;
    m.length = (value >> 8) & 0x1F;
    m.flag = (value >> 13) & 1;
    for (uint32_t i = 0; i < 4; i++)
        m.payload[i] = chip_.bus().peek(kPayload + 4 * i);
    m.time_us = plat::now_us();
    sent_.push_back(m);
    // A negative delay queues nothing, so the sent bit never rises for this command.
    if (completion_delay_us_ >= 0)
        schedule(completion_delay_us_, [this] {
            chip_.bus().poke(kIntRaw, chip_.bus().peek(kIntRaw) | kSent);
            update_async();
        });
    // The peer runs after the completion is queued; events with equal due times keep insertion
    // order, so completion comes ahead of an answer scheduled for the same moment.
    peer_->on_message(m);
    advance();
}

// The MCI's asynchronous cause is a level: up while an enabled received-
// message cause is pending, down once the driver cleared them.
void Kr7300Mci::update_async()
{
    if (chip_.bus().peek(kRxRaw) & chip_.bus().peek(kRxEn))
        chip_.raise_async(kAsyncMci);
    else
        chip_.lower_async(kAsyncMci);
}

void Kr7300Mci::raise_rx(uint32_t bits)
{
    chip_.bus().poke(kRxRaw, chip_.bus().peek(kRxRaw) | bits);
    update_async();
}

bool Kr7300Mci::deliver_gpm(const uint8_t* gpm)
{
    const uint32_t base = chip_.bus().peek(kGpmAddr);
    // A pointer outside the ring, such as the initial 0xFFFF, counts as not set up; a zero length
    // must also stop here, before the modulo below.
    if (ring_len_ == 0 || write_ptr_ >= ring_len_ || base == 0) {
        dropped_++;
        return false;
    }
    if (!plat::dma_write(base + 16 * write_ptr_, gpm, 16)) {
        dropped_++;
        return false;
    }
    // The pointer moves and the cause rises only after the entry is in host memory, so the driver
    // never sees a pointer past unwritten data. With length 4, pointer 3 wraps to 0.
    write_ptr_ = (write_ptr_ + 1) % ring_len_;
    raise_rx(kRxGpm);
    return true;
}

uint32_t Kr7300Mci::gpms_unconsumed() const
{
    const uint32_t base = chip_.bus().peek(kGpmAddr);
    uint32_t n = 0;
    for (uint32_t i = 0; base && i < ring_len_; i++) {
        uint8_t mark[4] = {};
        static const uint8_t consumed[4] = {0xFE, 0xFE, 0xFE, 0xFE};
        // Entries that cannot be read through the DMA map are not counted.
        if (plat::dma_read(base + 16 * i + 4, mark, 4) && std::memcmp(mark, consumed, 4) != 0)
            n++;
    }
    return n;
}

void Kr7300Mci::schedule(int64_t delay_us, std::function<void()> fn)
{
    events_.emplace(plat::now_us() + delay_us, std::move(fn));
}

void Kr7300Mci::advance()
{
    // A due callback can end up here again; the nested call returns and the outer loop picks up
    // whatever became due.
    if (in_advance_)
        return;
    in_advance_ = true;
    while (!events_.empty() && events_.begin()->first <= plat::now_us()) {
        // The entry leaves the queue before it runs, because the callback may schedule events of
        // its own.
        std::function<void()> fn = std::move(events_.begin()->second);
        events_.erase(events_.begin());
        fn();
    }
    in_advance_ = false;
}

}  // namespace sim
