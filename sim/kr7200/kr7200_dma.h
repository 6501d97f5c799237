// The simulated kr7200's interrupt causes, transmit queues and descriptor
// DMA, reaching host memory only through the platform's bus-address map.
//
// Interrupts: the primary status 0x0080 and the secondary S0, S1, S2 and S5
// hold raised causes until the driver writes them back (the bits written
// clear; the primary's transmit, S2 and generic-timer bits summarise their
// secondary register and clear with it); the synchronous cause 0x4028 is write-one-to-clear; the
// asynchronous cause 0x4038 shows bit 1 while IER (0x0024 bit 0) is on and
// the primary status has a cause KR_IMR (0x00A0) lets through, and in bits
// 18-31 the GPIO pins that read their armed level (a level: it lasts while
// the pin does, whatever is written back) or that a test raised (until
// written back). The line is bit 1 or a GPIO
// bit the asynchronous mask enables; each rise of it is delivered to the
// platform's interrupt line when one is given.
//
// Transmit: writing bit q of Q_TXE (0x0840) starts queue q at its
// descriptor pointer (0x0800 + 4q): the chip walks the links, gathers each
// frame's buffers (control word 1 bit 12 continues a frame; a data header
// of 26 or 30 bytes padded to 4 in host memory, the padding dropped), hands the frame
// to the sink at its final series' rate, writes the ten status words into
// the frame's last descriptor (done, sequence number, final series, retry
// counts, block-ack bitmap, error bits) and raises the causes: 0x40 with S0
// bit q per frame, 0x80 with S0 bit 16 + q for a descriptor asking for its
// interrupt, 0x100 with S1 bit q for a failed frame, 0x400 with S1 bit 16 + q
// at the end of the chain. The pointer register then holds the last
// descriptor's address, and the next start goes on from that descriptor's
// link (the driver keeps it as the holder and links the next frames to it)
// unless the driver wrote the pointer since. A queue disabled in Q_TXD
// (0x0880) sends nothing. An aggregate (control word 1 bit 30 on its
// sub-frames' descriptors, bit 29 on all but the last sub-frame's) goes to
// the A-MPDU sink as one frame; the queue waits for its answer, which
// fills the status of the aggregate's last descriptor (word 0 bit 30 and
// the bitmap in words 3-4 for a Block Ack, its starting sequence number and
// TID in word 9; excessive retries without one) and lets the walk go on.
// With an ack sink (and no outcome set by a test) a unicast frame without
// the no-ack mark (control word 1 bit 24) waits for its acknowledgement the
// same way, tried again up to the tries of control word 2. While a frame or
// an aggregate waits on the air its queue's Q_TXE bit reads set, as a
// queue with a frame in flight does, so a stop that waits for the bit to
// clear lets the frame end before the walk can go on.
//
// A queue can be held instead: it shows frames pending in QSTS (0x0A00 +
// 4q) and its Q_TXE bit until some QSTS reads, or until the quiet-time kill
// (0x8048 bit 22) frees it, or never (stuck). Receive (0x000C and the
// receive causes) lives here too, see inject_rx.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/chip/register_bus.h"

namespace sim {

struct Kr7200TxFrame {
    uint32_t queue = 0;
    std::vector<uint8_t> bytes;   // the buffers of its descriptors, in order
    std::vector<std::vector<uint8_t>> ampdu;   // an aggregate: its sub-frames (bytes empty)
    uint8_t rate_code = 0;        // of the final series
    uint32_t final_series = 0;
    bool ht40 = false;            // the final series' width and guard interval
    bool short_gi = false;
    uint32_t descriptors = 0;
};

// What answered an aggregate: its Block Ack, or nothing.
struct Kr7200BlockAck {
    bool received = false;
    uint16_t ssn = 0;
    uint64_t bitmap = 0;
    uint8_t tid = 0;
};

// How the chip ends the next frames; the default is acknowledged on the
// first series.
struct Kr7200TxOutcome {
    uint32_t final_series = 0;
    uint32_t short_retries = 0;
    uint32_t long_retries = 0;
    uint32_t st1_bits = 0;        // error and flag bits of status word 1 (1, 2, 3, 16-19)
    bool block_ack = false;
    uint64_t ba_bitmap = 0;
    int8_t ack_rssi = 30;
    uint8_t tid = 0;
};

struct Kr7200RxMeta {
    uint8_t rate_code = 0x0B;
    int8_t rssi = 40;             // combined
    int8_t chain_rssi[3] = {40, 40, 40};   // each chain's control and extension RSSI
    uint32_t rs8_bits = 0;        // further status word 8 bits (errors, aggregate, key miss)
    uint32_t rs3 = 0;             // rate flags, antenna
};

class Kr7200Dma {
public:
    static constexpr uint32_t kCr = 0x0008;
    static constexpr uint32_t kRxDp = 0x000C;
    static constexpr uint32_t kIer = 0x0024;
    static constexpr uint32_t kIsr = 0x0080;
    static constexpr uint32_t kIsrS0 = 0x0084;
    static constexpr uint32_t kIsrS1 = 0x0088;
    static constexpr uint32_t kIsrS2 = 0x008C;
    static constexpr uint32_t kIsrS5 = 0x0098;
    static constexpr uint32_t kImr = 0x00A0;
    static constexpr uint32_t kQTxe = 0x0840;
    static constexpr uint32_t kQTxd = 0x0880;
    static constexpr uint32_t kSyncCause = 0x4028;
    static constexpr uint32_t kAsyncMask = 0x4030;
    static constexpr uint32_t kAsyncCause = 0x4038;
    static constexpr uint32_t kAsyncEnable = 0x403C;
    static constexpr uint32_t kGpioPolarity = 0x4050;
    static constexpr uint32_t kDiagSw = 0x8048;
    static constexpr uint32_t kRxState = 0x806C;
    static constexpr uint32_t kSummaryBits = 0x5C0 | 0x00800000 | 0x10000000;
    static constexpr uint32_t kTxDp(uint32_t q) { return 0x0800 + 4 * q; }
    static constexpr uint32_t kQSts(uint32_t q) { return 0x0A00 + 4 * q; }

    explicit Kr7200Dma(RegisterBus& bus);
    ~Kr7200Dma();
    Kr7200Dma(const Kr7200Dma&) = delete;
    Kr7200Dma& operator=(const Kr7200Dma&) = delete;
    void reset();

    // Causes: primary status bits and the secondary ones behind them.
    void raise(uint32_t isr, uint32_t s0 = 0, uint32_t s1 = 0, uint32_t s2 = 0, uint32_t s5 = 0);
    void raise_sync(uint32_t bits) { sync_ |= bits; }
    void raise_gpio(uint32_t pins)
    {
        async_gpio_ |= pins << 18;
        update_line();
    }
    // The GPIO causes (bits 18-31) the pins' levels assert now; the line is
    // looked at again by gpio_changed() and on writes of the enable,
    // polarity and mask registers.
    void set_gpio_level_source(std::function<uint32_t()> f) { gpio_level_ = std::move(f); }
    void gpio_changed() { update_line(); }
    // The primary status: its own causes and the summaries of S0 (0x40,
    // 0x80), S1 (0x100, 0x400), S2 (0x00800000) and S5 (0x10000000), which
    // clear with their secondary register.
    uint32_t isr() const;
    uint32_t sync_cause() const { return sync_; }
    bool mac_pending() const;
    bool line() const;
    // The platform line each rise of line() is delivered to (-1: none).
    void set_interrupt_line(int line);
    uint32_t interrupts_raised() const { return interrupts_raised_; }

    // Holds queue q with frames pending until reads QSTS reads (-1: until
    // the quiet-time kill; kill_frees false: for ever).
    void hold_queue(uint32_t q, uint32_t frames, int64_t reads = -1, bool kill_frees = true);
    // Q_TXE bit q stays set with nothing in QSTS.
    void set_txe_stuck(uint32_t q, bool on);
    uint32_t kills() const { return kills_; }

    // Transmit: every frame sent (each try), and a sink called for each the
    // ack sink does not take (the air link).
    const std::vector<Kr7200TxFrame>& sent() const { return sent_; }
    void set_tx_sink(std::function<void(const Kr7200TxFrame&)> sink) { sink_ = std::move(sink); }
    // Frames end as o says from now on, at once, whatever the air answers.
    void set_tx_outcome(const Kr7200TxOutcome& o)
    {
        outcome_ = o;
        scripted_ = true;
    }
    // Aggregates go to this sink as one A-MPDU (the frame's ampdu), the
    // queue waiting until done is called with what answered it; without
    // it each sub-frame completes as a frame of its own.
    using AmpduDone = std::function<void(const Kr7200BlockAck&)>;
    void set_ampdu_sink(std::function<void(const Kr7200TxFrame&, AmpduDone)> sink) { ampdu_sink_ = std::move(sink); }
    uint64_t aggregates_sent() const { return aggregates_sent_; }
    // A unicast frame that asks for an acknowledgement goes to this sink
    // instead of the plain one (each try), the queue waiting until done says whether
    // one came; an unanswered try goes again (Retry bit set) while the
    // descriptor's tries last, and a frame out of tries fails with
    // excessive retries. Without it every frame completes as sent.
    using AckDone = std::function<void(bool acked)>;
    void set_ack_sink(std::function<void(const Kr7200TxFrame&, AckDone)> sink) { ack_sink_ = std::move(sink); }

    // Receive: the frame into the descriptor at the receive pointer when
    // receive runs (KR_CR bit 2) and the descriptor is free: bytes into its
    // buffer, rs0-rs8 (done, frame ok unless an error bit is given), the
    // pointer on along the link, cause 0x1 (0x01000000 | 0x80000000 too while
    // receive mitigation is on). false when it found no descriptor.
    bool inject_rx(const std::vector<uint8_t>& bytes, const Kr7200RxMeta& meta = Kr7200RxMeta());
    void set_rx_mitigation(bool on) { rx_mitigation_ = on; }
    // Reads of 0x806C that show receive busy (bits 20-24) after a receive
    // abort was asked for (-1: for ever).
    void set_rx_busy_reads(int64_t n) { rx_busy_reads_ = n; }
    // The rest of 0x806C (the PCU observation) comes from here when set.
    void set_rx_state_source(std::function<uint32_t(uint32_t stored)> f) { rx_state_source_ = std::move(f); }

private:
    void install();
    void update_line();
    uint32_t async_gpio() const { return async_gpio_ | (gpio_level_ ? gpio_level_() : 0); }
    void start_queue(uint32_t q);
    void walk(uint32_t q, uint32_t addr);
    void write_status(uint32_t q, uint32_t addr, const Kr7200TxFrame& frame, const Kr7200TxOutcome& o, bool any_intr,
                      int ba_ssn);
    void send_aggregate(uint32_t q, uint32_t last, Kr7200TxFrame aggregate, bool any_intr);
    void send_acked(uint32_t q, uint32_t last, Kr7200TxFrame frame, bool any_intr, uint32_t tries, uint32_t failures);
    void diag_write(uint32_t v);
    uint32_t pending(uint32_t q) const;

    struct Hold {
        uint32_t frames = 0;
        int64_t reads = -1;
        bool kill_frees = true;
        bool txe_stuck = false;
    };

    RegisterBus& bus_;
    uint32_t isr_ = 0;
    uint32_t sec_[6] = {};
    uint32_t sync_ = 0;
    uint32_t async_gpio_ = 0;
    std::function<uint32_t()> gpio_level_;
    std::function<uint32_t(uint32_t)> rx_state_source_;
    Hold hold_[10];
    bool resume_[10] = {};        // the pointer names the last descriptor done: start at its link
    bool busy_[10] = {};          // an aggregate, or a frame waiting for its acknowledgement, on the air
    uint32_t generation_ = 0;     // moves at each reset: answers of aggregates sent before it are dropped
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
    uint64_t aggregates_sent_ = 0;
    std::function<void(const Kr7200TxFrame&, AmpduDone)> ampdu_sink_;
    std::function<void(const Kr7200TxFrame&, AckDone)> ack_sink_;
    uint32_t kills_ = 0;
    uint16_t seq_ = 0;
    std::vector<Kr7200TxFrame> sent_;
    std::function<void(const Kr7200TxFrame&)> sink_;
    Kr7200TxOutcome outcome_;
    bool scripted_ = false;       // a test set the outcome: no waiting for the air's answer
    bool rx_mitigation_ = false;
    int64_t rx_busy_reads_ = 0;
    int64_t rx_busy_left_ = 0;
    static constexpr uint32_t kStormRises = 10000;
    int line_no_ = -1;
    int64_t storm_at_ = -1;
    uint32_t storm_ = 0;
    bool line_high_ = false;
    uint32_t interrupts_raised_ = 0;
};

}  // namespace sim
