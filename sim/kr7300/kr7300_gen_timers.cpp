/*
 * Models timers 7 to 15 with a single timed event set for whichever running timer is due soonest.
 * Register writes and each check end in reschedule, which drops the old event and computes a new
 * one from the registers. The bus registers hold the next values and periods; this class adds only
 * the firing counts and the record of timers without a period that have already fired.
 */
#include "sim/kr7300/kr7300_gen_timers.h"

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_chip.h"

namespace sim {

namespace {

constexpr uint32_t kTimerMode = 0x8240;
constexpr uint32_t kGenTimerMode = 0x81C0;
constexpr uint32_t kTimer7Next = 0x821C;
constexpr uint32_t kTimer7Period = 0x823C;
constexpr uint32_t kTimerNext = 0x8180;    // + 4 (n - 8)
constexpr uint32_t kTimerPeriod = 0x81A0;
constexpr uint32_t kTsf2Select = 0x83D8;
constexpr uint32_t kFirst = 7, kLast = 15;

}  // namespace

Kr7300GenTimers::Kr7300GenTimers(Kr7300Chip& chip) : chip_(chip)
{
    RegisterBus& bus = chip_.bus();
    auto changed = [this](uint32_t off, uint32_t v) {
        // Stored first, because reschedule reads the registers back.
        chip_.bus().poke(off, v);
        // Writing a next value, even the same one, lets a spent timer fire again.
        for (uint32_t n = kFirst; n <= kLast; n++)
            if (off == next_reg(n))
                spent_[n] = false;
        reschedule();
    };
    for (uint32_t reg : {kTimerMode, kGenTimerMode, kTimer7Next, kTimer7Period, kTsf2Select})
        bus.on_write(reg, changed);
    for (uint32_t n = 8; n <= kLast; n++) {
        bus.on_write(next_reg(n), changed);
        bus.on_write(period_reg(n), changed);
    }
}

Kr7300GenTimers::~Kr7300GenTimers()
{
    if (event_ && plat::world_exists())
        plat::cancel_device_event(event_);
}

uint32_t Kr7300GenTimers::next_reg(uint32_t n) const { return n == kFirst ? kTimer7Next : kTimerNext + 4 * (n - 8); }
uint32_t Kr7300GenTimers::period_reg(uint32_t n) const
{
    return n == kFirst ? kTimer7Period : kTimerPeriod + 4 * (n - 8);
}

bool Kr7300GenTimers::running(uint32_t n) const
{
    const RegisterBus& bus = chip_.bus();
    return n == kFirst ? (bus.peek(kTimerMode) & (1u << 7)) != 0 : (bus.peek(kGenTimerMode) & (1u << (n - 8))) != 0;
}

bool Kr7300GenTimers::on_tsf2(uint32_t n) const
{
    if (n == kFirst)
        return false;
    const uint32_t mac = chip_.config().mac_version;
    // Timers 8 and up use TSF2 on other MAC versions whatever the select register holds.
    return (mac != 0x280 && mac != 0x2C0) || (chip_.bus().peek(kTsf2Select) & (1u << n));
}

void Kr7300GenTimers::check()
{
    for (uint32_t n = kFirst; n <= kLast; n++) {
        if (!running(n))
            continue;
        const uint32_t now = (uint32_t)(on_tsf2(n) ? chip_.tsf2() : chip_.tsf());
        uint32_t next = chip_.bus().peek(next_reg(n));
        const uint32_t period = chip_.bus().peek(period_reg(n));
        // The signed difference stays right when the 32-bit clock wraps: now 0x10 and next
        // 0xFFFFFFF0 differ by 32, so the timer is due.
        if ((int32_t)(now - next) < 0 || (spent_[n] && spent_next_[n] == next))
            continue;
        fired_[n]++;
        if (period) {
            // Missed periods collapse into one firing: with now 1050, next 1000 and period 20,
            // next ends at 1060.
            while ((int32_t)(now - next) >= 0)
                next += period;
            chip_.bus().poke(next_reg(n), next);
        } else {
            spent_[n] = true;
            spent_next_[n] = next;
        }
        chip_.raise_mac(0, 0, 1u << n);
    }
    reschedule();
}

void Kr7300GenTimers::reschedule()
{
    int64_t soonest = -1;
    for (uint32_t n = kFirst; n <= kLast; n++) {
        if (!running(n))
            continue;
        const uint32_t next = chip_.bus().peek(next_reg(n));
        if (spent_[n] && spent_next_[n] == next)
            continue;
        const uint32_t now = (uint32_t)(on_tsf2(n) ? chip_.tsf2() : chip_.tsf());
        const int32_t ahead = (int32_t)(next - now);
        // An overdue timer waits 0, so its event is due at once; -1 in soonest means that no timer
        // is waiting.
        const int64_t wait = ahead > 0 ? ahead : 0;
        if (soonest < 0 || wait < soonest)
            soonest = wait;
    }
    if (event_)
        plat::cancel_device_event(event_);
    event_ = 0;
    if (soonest < 0)
        return;
    event_ = plat::schedule_device_event((plat::now_us() + soonest) * 10, [this] {
        // Cleared before check, whose reschedule would otherwise cancel the event that is just
        // running.
        event_ = 0;
        check();
    });
}

}  // namespace sim
