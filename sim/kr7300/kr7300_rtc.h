// The real-time-clock (RTC) block of a simulated kr7300: the reset control
// 0x7000 whose bits clear a set time after the reset is released (or
// never), the RTC reset 0x7040, the force-wake word 0x704C and the state in
// 0x7044 (1 shut down, 2 on, 4 network sleep; 8 as an alternative "on").
// While the RTC is held in reset (full sleep) the MAC and MCI registers read
// 0xDEADBEEF; a cold reset clears the TSF. In network sleep the MAC reads
// as on while it has an enabled cause pending (it woke for it). Also
// registers that read 0xDEADBEEF a set number of times (a chip settling
// after a wake).
#pragma once

#include <cstdint>
#include <map>

namespace sim {

class Kr7300Chip;

class Kr7300Rtc {
public:
    static constexpr uint32_t kResetControl = 0x7000;
    static constexpr uint32_t kRtcReset = 0x7040;
    static constexpr uint32_t kStatus = 0x7044;
    static constexpr uint32_t kForceWake = 0x704C;

    static constexpr uint32_t kShutDown = 1;
    static constexpr uint32_t kOn = 2;
    static constexpr uint32_t kSleep = 4;

    explicit Kr7300Rtc(Kr7300Chip& chip);
    ~Kr7300Rtc();
    Kr7300Rtc(const Kr7300Rtc&) = delete;
    Kr7300Rtc& operator=(const Kr7300Rtc&) = delete;

    // The state bits 0-5 of 0x7044 (no pending change).
    uint32_t state() const { return state_; }
    void set_state(uint32_t s);

    // Microseconds from the release of a reset (0x7000 := 0) until its bits
    // read 0; -1: never. Default 0.
    void set_reset_clear_us(int64_t us) { reset_clear_us_ = us; }
    // Reads of 0x7044 after 0x7040 goes 0 -> 1 before the RTC is on; -1:
    // never. Default 0.
    void set_power_on_polls(int64_t n) { power_on_polls_ = n; }
    // Reads of 0x7044 after 0x704C bit 0 is set on a sleeping chip before it
    // is on; -1: never. Default 0.
    void set_wake_polls(int64_t n) { wake_polls_ = n; }
    // The state a wake reaches: 2 (default) or 8.
    void set_awake_state(uint32_t s) { awake_state_ = s; }
    // The next n driver reads of reg answer 0xDEADBEEF.
    void set_dead_reads(uint32_t reg, uint32_t n);

    uint32_t warm_resets() const { return warm_resets_; }
    uint32_t cold_resets() const { return cold_resets_; }
    uint32_t power_on_resets() const { return power_on_resets_; }

private:
    enum class Pending { None, PowerOn, Wake };

    void install();
    void start(Pending what, int64_t polls);
    uint32_t read_status();
    void update_filter();
    uint32_t filter(uint32_t offset, uint32_t value);

    Kr7300Chip& chip_;
    uint32_t state_ = kOn;
    Pending pending_ = Pending::None;
    int64_t pending_left_ = 0;
    int64_t reset_clear_us_ = 0;
    int64_t power_on_polls_ = 0;
    int64_t wake_polls_ = 0;
    uint32_t awake_state_ = kOn;
    uint32_t reset_bits_ = 0;          // bits 0-1 of 0x7000 as they read
    int64_t released_us_ = -1;         // when the asserted reset was released; -1 still asserted
    std::map<uint32_t, uint32_t> dead_reads_;
    uint32_t warm_resets_ = 0;
    uint32_t cold_resets_ = 0;
    uint32_t power_on_resets_ = 0;
};

}  // namespace sim
