// The message coexistence interface (MCI) of a simulated kr7300 combo chip:
// messages the driver sends through the command register (captured with
// their payload), the send-complete bit rising after a set delay or never,
// the write-one-to-clear raw interrupt and received-message registers with
// the asynchronous cause bit 7 where 0x183C enables them, the GPM ring in
// host memory (written through the DMA map at the hardware's write
// pointer), the Bluetooth-asleep bit, and the 19 statistics counters with
// their freeze and clear bits. A scripted Bluetooth peer (kr7300_bt_peer.h)
// answers the messages. Time is the platform's virtual clock; what falls due
// is applied when the driver next touches an MCI register (or on advance()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim/kr7300/kr7300_chip.h"

namespace sim {

class BtPeer;

// A driver write of a coexistence register the MCI model follows: the four
// WLAN weight words and the three traffic-shaping mode registers.
struct CoexWrite {
    int64_t time_us;
    uint32_t reg;
    uint32_t value;
};

struct MciMessage {
    uint8_t header;
    uint32_t length;       // bytes
    uint32_t flag;
    uint32_t payload[4];   // 0x1898-0x18A4 when the command was written
    int64_t time_us;
};

class Kr7300Mci {
public:
    static constexpr uint32_t kCommand = 0x1800;
    static constexpr uint32_t kGpmAddr = 0x1820;
    static constexpr uint32_t kGpmLen = 0x1824;
    static constexpr uint32_t kIntRaw = 0x1828;
    static constexpr uint32_t kIntEn = 0x182C;
    static constexpr uint32_t kRxRaw = 0x1838;
    static constexpr uint32_t kRxEn = 0x183C;
    static constexpr uint32_t kRxStat = 0x1844;
    static constexpr uint32_t kPayload = 0x1898;
    static constexpr uint32_t kCoexCtrl = 0x18AC;
    static constexpr uint32_t kStatCtrl = 0x1A78;
    static constexpr uint32_t kStatCounter = 0x1A7C;
    static constexpr uint32_t kStatCounters = 19;
    static constexpr uint32_t kNoPointer = 0xFFFF;
    static constexpr uint32_t kWlanWeight0 = 0x18B0;   // 0x18B0-0x18BC
    static constexpr uint32_t kShapingA = 0x8344;      // bit 26
    static constexpr uint32_t kShapingB = 0x83D0;      // bit 22
    static constexpr uint32_t kShapingC = 0x8004;      // bit 18

    explicit Kr7300Mci(Kr7300Chip& chip);
    ~Kr7300Mci();
    Kr7300Mci(const Kr7300Mci&) = delete;
    Kr7300Mci& operator=(const Kr7300Mci&) = delete;

    Kr7300Chip& chip() { return chip_; }
    BtPeer& peer() { return *peer_; }

    // ---- what the driver sent ------------------------------------------------
    const std::vector<MciMessage>& sent() const { return sent_; }
    std::vector<MciMessage> sent_with_header(uint8_t header) const;
    void clear_sent() { sent_.clear(); }

    // Microseconds from a command to its completion bit; -1: never.
    void set_completion_delay_us(int64_t us) { completion_delay_us_ = us; }
    // 0x18AC (and the statistics control) read 0xDEADBEEF while set.
    void set_dead(bool on) { dead_ = on; }

    // ---- the Bluetooth side ----------------------------------------------------
    // Raises received-message bits in 0x1838 (asynchronous cause bit 7 when
    // 0x183C enables any of them).
    void raise_rx(uint32_t bits);
    // Writes a 16-byte GPM into the ring at the write pointer and raises
    // 0x100; false (nothing written) while the ring is not set up.
    bool deliver_gpm(const uint8_t* gpm);
    // 0x1844 bit 12: the Bluetooth side sleeps.
    void set_bt_asleep(bool asleep) { bt_asleep_ = asleep; }
    bool bt_asleep() const { return bt_asleep_; }
    // Runs fn at now + delay_us (applied lazily, in order).
    void schedule(int64_t delay_us, std::function<void()> fn);
    // Applies what has fallen due.
    void advance();

    // ---- ring ----------------------------------------------------------------
    uint32_t write_pointer() const { return write_ptr_; }
    void set_write_pointer(uint32_t wp) { write_ptr_ = wp; }
    uint32_t ring_length() const { return ring_len_; }
    uint32_t gpms_dropped() const { return dropped_; }
    // Ring entries (read through the DMA map) whose bytes 4-7 are not the
    // consumed mark 0xFEFEFEFE: GPMs the driver has not handled.
    uint32_t gpms_unconsumed() const;

    // ---- coexistence registers ---------------------------------------------------
    // Every driver write of the weight and traffic-shaping registers, in
    // time order on the virtual clock.
    const std::vector<CoexWrite>& coex_trace() const { return coex_trace_; }
    void clear_coex_trace() { coex_trace_.clear(); }

    // ---- statistics ------------------------------------------------------------
    void add_to_counter(uint32_t i, uint32_t n) { counters_[i] += n; }
    uint32_t counter(uint32_t i) const { return counters_[i]; }

private:
    void on_command(uint32_t value);
    void update_async();

    Kr7300Chip& chip_;
    std::unique_ptr<BtPeer> peer_;
    std::vector<MciMessage> sent_;
    std::vector<CoexWrite> coex_trace_;
    std::multimap<int64_t, std::function<void()>> events_;
    int64_t completion_delay_us_ = 10;
    bool dead_ = false;
    bool bt_asleep_ = false;
    uint32_t write_ptr_ = kNoPointer;
    uint32_t ring_len_ = 0;
    uint32_t dropped_ = 0;
    uint32_t counters_[kStatCounters] = {};
    uint32_t frozen_[kStatCounters] = {};
    bool frozen_valid_ = false;
    bool in_advance_ = false;
};

}  // namespace sim
