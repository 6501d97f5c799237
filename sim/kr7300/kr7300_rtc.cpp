#include "sim/kr7300/kr7300_rtc.h"

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_chip.h"

namespace sim {

namespace {
constexpr uint32_t kDead = 0xDEADBEEF;
constexpr uint32_t kResetBits = 3;
constexpr uint32_t kColdBit = 2;
constexpr uint32_t kMacCause = 0x2;   // asynchronous cause: the MAC has an enabled cause

/* Registers that keep answering in full sleep: the host interface and the RTC block. */
inline bool awake_in_full_sleep(uint32_t offset) { return offset >= 0x4000 && offset < 0x8000; }
}  // namespace

Kr7300Rtc::Kr7300Rtc(Kr7300Chip& chip) : chip_(chip) { install(); }

Kr7300Rtc::~Kr7300Rtc() { chip_.bus().set_read_filter(nullptr); }

void Kr7300Rtc::install()
{
    RegisterBus& bus = chip_.bus();
    bus.poke(kRtcReset, 1);

    bus.on_write(kResetControl, [this](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        if (v & kResetBits) {
            reset_bits_ = v & kResetBits;
            released_us_ = -1;
            if (v & kColdBit) {
                cold_resets_++;
                chip_.set_tsf(0);
            } else {
                warm_resets_++;
            }
        } else if (reset_bits_ && released_us_ < 0) {
            released_us_ = plat::now_us();
        }
    });
    bus.on_read(kResetControl, [this](uint32_t, uint32_t stored) {
        if (reset_bits_ && released_us_ >= 0 && reset_clear_us_ >= 0 &&
            plat::now_us() - released_us_ >= reset_clear_us_)
            reset_bits_ = 0;
        return (stored & ~kResetBits) | reset_bits_;
    });

    bus.on_write(kRtcReset, [this](uint32_t off, uint32_t v) {
        const uint32_t was = chip_.bus().peek(off);
        chip_.bus().poke(off, v);
        if ((was & 1) && !(v & 1)) {
            pending_ = Pending::None;
            set_state(kShutDown);
        } else if (!(was & 1) && (v & 1)) {
            power_on_resets_++;
            start(Pending::PowerOn, power_on_polls_);
        }
    });

    bus.on_write(kForceWake, [this](uint32_t off, uint32_t v) {
        chip_.bus().poke(off, v);
        if (state_ == kShutDown)
            return;  // only a power-on reset wakes a chip that is shut down
        if (v & 1) {
            if (state_ != kOn && state_ != awake_state_ && pending_ == Pending::None)
                start(Pending::Wake, wake_polls_);
        } else if (pending_ == Pending::None) {
            set_state(kSleep);
        }
    });

    bus.on_read(kStatus, [this](uint32_t, uint32_t) { return read_status(); });
    bus.on_write(kStatus, [](uint32_t, uint32_t) {});
}

void Kr7300Rtc::set_state(uint32_t s)
{
    state_ = s;
    update_filter();
}

void Kr7300Rtc::start(Pending what, int64_t polls)
{
    if (polls == 0) {
        pending_ = Pending::None;
        set_state(what == Pending::PowerOn ? kOn : awake_state_);
        return;
    }
    pending_ = what;
    pending_left_ = polls;
}

uint32_t Kr7300Rtc::read_status()
{
    if (pending_ != Pending::None && pending_left_ > 0 && --pending_left_ == 0) {
        const Pending what = pending_;
        pending_ = Pending::None;
        set_state(what == Pending::PowerOn ? kOn : awake_state_);
    }
    // Asleep between beacons the MAC wakes by itself for its own events
    // (its timers firing among them) and stays on until its causes are
    // cleared; without force-wake it then sleeps again.
    if (state_ == kSleep && (chip_.async_cause() & kMacCause))
        return awake_state_;
    return state_;
}

void Kr7300Rtc::set_dead_reads(uint32_t reg, uint32_t n)
{
    if (n)
        dead_reads_[reg] = n;
    else
        dead_reads_.erase(reg);
    update_filter();
}

void Kr7300Rtc::update_filter()
{
    if (state_ == kShutDown || !dead_reads_.empty())
        chip_.bus().set_read_filter([this](uint32_t off, uint32_t v) { return filter(off, v); });
    else
        chip_.bus().set_read_filter(nullptr);
}

uint32_t Kr7300Rtc::filter(uint32_t offset, uint32_t value)
{
    auto it = dead_reads_.find(offset);
    if (it != dead_reads_.end()) {
        if (--it->second == 0)
            dead_reads_.erase(it);  // the filter stays until the next change: it is running now
        return kDead;
    }
    if (state_ == kShutDown && !awake_in_full_sleep(offset))
        return kDead;
    return value;
}

}  // namespace sim
