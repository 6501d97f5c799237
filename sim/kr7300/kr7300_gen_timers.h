// The simulated kr7300's generic timers 7-15: a running timer (its mode bit
// set: 0x8240 bit 7 for timer 7, 0x81C0 bit n - 8 for the others) fires when
// its clock reaches its next value: timer 7 on the TSF, timers 8-15 on TSF2
// (on MAC 0x280 and 0x2C0 only with their bit in 0x83D8, else on the TSF).
// Firing sets secondary status 5 bit n (primary bit 28) and moves next on
// by the period; a timer without a period fires once per next value. The
// timers run on the virtual clock as the chip's own timed events (no
// platform timer object: nothing of the chip counts as the driver's).
#pragma once

#include <cstdint>


namespace sim {

class Kr7300Chip;

class Kr7300GenTimers {
public:
    explicit Kr7300GenTimers(Kr7300Chip& chip);
    ~Kr7300GenTimers();
    Kr7300GenTimers(const Kr7300GenTimers&) = delete;
    Kr7300GenTimers& operator=(const Kr7300GenTimers&) = delete;

    uint32_t fired(uint32_t n) const { return n < 16 ? fired_[n] : 0; }
    // Fires what is due now (its timed event calls it too).
    void check();

private:
    bool running(uint32_t n) const;
    bool on_tsf2(uint32_t n) const;
    uint32_t next_reg(uint32_t n) const;
    uint32_t period_reg(uint32_t n) const;
    void reschedule();

    Kr7300Chip& chip_;
    uint64_t event_ = 0;            // the soonest timer's event
    uint32_t fired_[16] = {};
    bool spent_[16] = {};          // fired at its next value and has no period
    uint32_t spent_next_[16] = {};
};

}  // namespace sim
