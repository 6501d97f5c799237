// The simulated kr7300's DMA engines, reaching host memory only through the
// platform's bus-address map.
//
// Transmit: each of the ten queues takes chains of descriptors pushed at
// 0x800 + 4q into a FIFO of up to 8. A queue can be held (frames stay
// pending in QSTS and Q_TXE) until some QSTS reads or the quiet-period kill
// free it; Q_TXD holds chains pushed while it is set. A descriptor with a bad
// tag or checksum completes with the configuration-error bit and is not sent.
//
// On its own the chip completes a frame at once: a free-running queue walks
// the links, hands each frame (rate and power of its final series) to the
// sink, writes a status entry into the ring at 0x830/0x834 and raises the
// queue's transmit cause, all inside the register write. With a transmitter
// (the chip on the air) transmission takes time: one frame at a time, the
// highest-numbered queue with work first, goes out through the transmitter
// try by try along its rate series (the tries of descriptor word 13, the
// rate codes of word 14, the retry bit set on every retransmission) until
// one is acknowledged or the tries run out; only then is its status entry
// written (data failure count, final series, excessive retries) and its
// cause raised. An aggregate (descriptor word 12 bit 30, its sub-frames
// linked with bit 29 set on all but the last) goes out as one A-MPDU at the
// series' rate (word 18: 40 MHz and short guard interval per series), each
// sub-frame the bytes of its own descriptors; a Block Ack ends it with one
// status entry (word 2 bit 30, the bitmap in words 5 and 6, its starting
// sequence number in word 8, the TID of the sub-frames); without one the
// whole aggregate is tried again along the series, the retry bit set in
// every sub-frame. A queue stopped with Q_TXD lets the frame on the air finish
// and drops the rest of its chains; forcing the channel idle (0x8048 bit 22)
// ends the frame on the air with excessive retries. A beacon queue (Q_MISC
// bit 7, as queue reset programs it) sends its chain only at a target beacon
// transmission time; an after-beacon (CAB) queue (Q_MISC bit 6) only after a
// DTIM beacon went out, until it runs empty.
//
// A data frame whose 802.11 header is not a multiple of 4 bytes long (QoS
// data: 26) carries the driver's padding up to the next multiple behind the
// header in host memory, both ways: the chip drops it from what it sends
// (the descriptor's frame length does not count it) and puts it into what
// it receives (kr7300_pad_header).
//
// Receive: buffer addresses written to 0x74 (16 deep) and 0x78 (128 deep)
// queue up; an injected frame lands behind a 12-word status in the next
// buffer (spanning buffers with the more bit when it does not fit) and
// raises the queue's receive cause, and the mitigated receive cause (bits 24
// and 31) at once while receive mitigation (0x002C) is programmed. KR_CR bits 2-3, 0x00FC bits 8-11 and
// 0x806C bits 20-24 read busy for a settable time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace sim {

class Kr7300Chip;

struct Kr7300TxFrame {
    uint32_t queue = 0;
    std::vector<uint8_t> bytes;   // the buffers of its descriptors, in order
    uint8_t rate_code = 0;        // of the final series
    uint8_t power = 0;            // half dB, the final series' 6-bit field
    uint16_t desc_id = 0;
    uint32_t final_series = 0;
    uint32_t paprd_chains = 0;    // the PAPRD chain bits of descriptor word 12 (bits 9-11)
    bool ht40 = false;            // the final series' word 18 bits
    bool short_gi = false;
    std::vector<std::vector<uint8_t>> ampdu;   // an aggregate: its sub-frames (bytes: the first)
};

// How one frame ends; the default is acknowledged on the first series.
struct Kr7300TxOutcome {
    uint32_t final_series = 0;
    uint32_t rts_failures = 0;
    uint32_t data_failures = 0;
    uint32_t status3 = 0;         // error and flag bits of status word 3 (1, 2, 3, 16-19)
    bool txop_exceeded = false;   // status word 8 bit 17
    bool block_ack = false;
    uint64_t ba_bitmap = 0;
    uint16_t ba_seq = 0;          // the Block Ack's starting sequence number (status word 8 with block_ack)
    bool bad_tag = false;         // the entry's tag is not the vendor id
    int8_t ack_rssi = 30;
    uint8_t tid = 0;
};

struct Kr7300RxMeta {
    uint8_t rate_code = 0x0B;
    int8_t rssi = 40;             // combined; each chain gets it too unless per_chain
    bool per_chain = false;       // the chain bytes below (control and extension alike)
    int8_t chain_rssi[3] = {};    //   chains 0-2 (LNA combining: main, alternate, the LNA codes)
    uint32_t status11 = 0;        // bits of status word 11 beside done and frame-ok (errors, flags)
    uint8_t phy_error = 0;        // status word 11 bits 8-15 with a PHY error
    int key_index = -1;           // 0-127: valid key index
    uint32_t status4 = 0;         // short GI, 40 MHz, antenna
};

// The length of a data frame's 802.11 header (0 for other frames or one
// too short), and the frame with its padding behind the header as the
// chip delivers it.
size_t kr7300_data_header_len(const std::vector<uint8_t>& frame);
std::vector<uint8_t> kr7300_pad_header(const std::vector<uint8_t>& frame);

// What answered one try: an acknowledgement, or a Block Ack (an aggregate's).
struct Kr7300TryResult {
    bool acked = false;
    bool block_ack = false;
    uint16_t ba_seq = 0;
    uint64_t ba_bitmap = 0;
};

// The chip's radio, for timed transmission: sends one try of a frame (or
// aggregate) and calls done once the try is over, never inside the call.
using Kr7300Transmitter = std::function<void(const Kr7300TxFrame& frame, bool expect_ack,
                                             std::function<void(const Kr7300TryResult&)> done)>;

class Kr7300Dma {
public:
    static constexpr uint32_t kQueues = 10;
    static constexpr uint32_t kChainsPerQueue = 8;
    static constexpr uint32_t kHpBuffers = 16;
    static constexpr uint32_t kLpBuffers = 128;
    static constexpr uint32_t kRxStatusBytes = 48;

    explicit Kr7300Dma(Kr7300Chip& chip);
    Kr7300Dma(const Kr7300Dma&) = delete;
    Kr7300Dma& operator=(const Kr7300Dma&) = delete;

    // ---- transmit ------------------------------------------------------------
    void set_tx_sink(std::function<void(const Kr7300TxFrame&)> sink) { sink_ = std::move(sink); }
    // Asked after the sink for each frame sent without a scripted outcome:
    // false ends it with excessive retries (no acknowledgement came).
    void set_tx_ack(std::function<bool(const Kr7300TxFrame&)> ack) { ack_ = std::move(ack); }
    // Timed transmission through the transmitter while one is set (null:
    // frames complete at once again).
    void set_transmitter(Kr7300Transmitter transmitter);
    bool timed() const { return (bool)transmitter_; }
    // A frame on the air or between its tries.
    bool frame_in_flight() const { return current_.active; }
    // Outcomes for the next frames completed, in order (timed: the outcome
    // replaces the first try's).
    void script_tx(const Kr7300TxOutcome& outcome) { script_.push_back(outcome); }
    // A target beacon transmission time (timed transmission only): the
    // beacon queues that hold a chain send it.
    void beacon_time();
    // The chip left the bus: every queue and receive buffer is forgotten, the
    // frame on the air ends without a status, nothing is written to host
    // memory any more.
    void stop_all();
    // Holds queue q: its chains stay pending until `polls` reads of its QSTS
    // (-1: never), or the quiet-period kill (0x8048 bit 22) when killable.
    void hold_queue(uint32_t q, int64_t polls, bool killable = false);
    size_t pending_chains(uint32_t q) const { return q < kQueues ? queues_[q].fifo.size() : 0; }
    uint64_t frames_sent() const { return frames_sent_; }
    uint64_t status_entries() const { return status_entries_; }
    uint64_t aggregates_sent() const { return aggregates_sent_; }

    // ---- receive -------------------------------------------------------------
    // Size of every receive buffer (status and data); default 1600.
    void set_rx_buffer_bytes(uint32_t bytes) { rx_buffer_bytes_ = bytes; }
    size_t rx_buffers(uint32_t queue) const { return queue == 0 ? rx_hp_.size() : rx_lp_.size(); }
    // Receive on and not held off by the receive disable or abort: a frame
    // heard now lands when its queue has the buffers for it.
    bool rx_running() const;
    // Delivers a frame into queue 0 (0x74) or 1 (0x78); false when receive
    // is off or the queue has too few buffers (nothing is written then).
    bool inject_rx(uint32_t queue, const std::vector<uint8_t>& frame, const Kr7300RxMeta& meta = Kr7300RxMeta());
    // Fills the next buffer of the queue with the twelve status words as
    // given (whatever their length and flags claim) and the bytes behind
    // them (cut at the buffer's end), and raises the queue's cause; false
    // when receive is off or the queue has no buffer.
    bool inject_rx_raw(uint32_t queue, const uint32_t status[12], const std::vector<uint8_t>& bytes);
    // After receive DMA is disabled, KR_CR bits 2-3 stay set this long (-1: forever).
    void set_rx_stop_delay_us(int64_t us) { rx_stop_delay_us_ = us; }
    // 0x00FC bits 8-11 read busy for this long from now (-1: forever).
    void set_dma_debug_busy_us(int64_t us);
    // After the receive abort (0x8048 bit 25) is set, 0x806C bits 20-24 read busy this long (-1: forever).
    void set_rx_state_busy_us(int64_t us) { rx_state_busy_us_ = us; }

private:
    struct Queue {
        std::deque<uint32_t> fifo;  // chain heads
        uint32_t next_desc = 0;     // timed: the head chain's next frame (0: its head)
        int64_t hold_polls = 0;     // 0 free-running, > 0 QSTS reads left, -1 held
        bool killable = false;
    };
    // One frame read from its descriptors.
    struct Frame {
        Kr7300TxFrame tx;
        uint32_t first[24] = {};    // its first descriptor
        bool ok = true;             // tag and checksum of every descriptor
        uint32_t next = 0;          // the link after its last descriptor
    };
    // The frame the timed engine is sending.
    struct Current {
        bool active = false;
        uint64_t token = 0;         // tells a stale try's answer apart
        uint32_t queue = 0;
        Frame frame;
        uint8_t tries[4] = {};
        uint8_t codes[4] = {};
        uint32_t series = 0;
        uint32_t tries_in_series = 0;
        uint32_t failures = 0;
        bool expect_ack = true;
    };

    void install();
    void push_chain(uint32_t q, uint32_t head);
    void run_queue(uint32_t q, bool force);
    void release(uint32_t q);
    void send_chain(uint32_t q, uint32_t head);
    bool read_frame(uint32_t q, uint32_t addr, Frame* out);
    void complete(uint32_t q, const Frame& f, const Kr7300TxOutcome& out);
    void write_status(const uint32_t* words);
    uint32_t qsts(uint32_t q);
    bool may_run(uint32_t q) const;
    uint32_t gated_queues(uint32_t q_misc_bit) const;
    void kick();
    void try_once();
    void try_done(uint64_t token, const Kr7300TryResult& result);
    void finish_current(const Kr7300TxOutcome& out);
    void stop_queues(uint32_t mask);

    Kr7300Chip& chip_;
    Queue queues_[kQueues];
    std::function<void(const Kr7300TxFrame&)> sink_;
    std::function<bool(const Kr7300TxFrame&)> ack_;
    Kr7300Transmitter transmitter_;
    Current current_;
    // The byte buffer of the last frame sent at once, kept for the next
    // (the allocation per frame was much of the simulator's cost).
    std::vector<uint8_t> spare_bytes_;
    uint64_t next_token_ = 1;
    bool stopped_ = false;          // off the bus
    uint32_t beacon_open_ = 0;      // beacon queues whose target time came
    uint32_t cab_open_ = 0;         // after-beacon queues released by a DTIM beacon
    std::deque<Kr7300TxOutcome> script_;
    uint32_t ts_index_ = 0;
    uint64_t frames_sent_ = 0;
    uint64_t status_entries_ = 0;
    uint64_t aggregates_sent_ = 0;

    std::deque<uint32_t> rx_hp_, rx_lp_;
    uint32_t rx_buffer_bytes_ = 1600;
    bool rx_enabled_ = false;
    bool rx_ever_disabled_ = false;
    int64_t rx_disabled_at_us_ = 0;
    int64_t rx_stop_delay_us_ = 0;
    int64_t dma_debug_busy_until_us_ = 0;
    bool dma_debug_busy_forever_ = false;
    int64_t rx_state_busy_us_ = 0;
    int64_t rx_state_busy_until_us_ = 0;
    bool rx_state_busy_forever_ = false;
};

}  // namespace sim
