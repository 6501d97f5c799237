// Baseband and analog behaviour of a simulated kr7300 that the reset blocks
// wait on: the radio-bus grant (0xA240 bit 0 follows the request in 0xA23C
// bit 0, or never comes) and the internal regulator's registers, which
// confirm a write by reading it back or, when stuck, keep their old value.
#pragma once

#include <cstdint>

namespace sim {

class Kr7300Chip;

class Kr7300Analog {
public:
    static constexpr uint32_t kRfBusRequest = 0xA23C;
    static constexpr uint32_t kRfBusGrant = 0xA240;
    // The regulator registers: MAC 0x280 and 0x2C0, then the others.
    static constexpr uint32_t kRegulators[4] = {0x16340, 0x16344, 0x16C40, 0x16C44};

    explicit Kr7300Analog(Kr7300Chip& chip);
    Kr7300Analog(const Kr7300Analog&) = delete;
    Kr7300Analog& operator=(const Kr7300Analog&) = delete;

    // False: the baseband never grants the radio bus.
    void set_rfbus_grant(bool grants) { grants_ = grants; }
    // True: the regulator registers ignore writes (never confirm).
    void set_regulator_stuck(bool stuck) { regulator_stuck_ = stuck; }
    uint32_t regulator_writes() const { return regulator_writes_; }

private:
    Kr7300Chip& chip_;
    bool grants_ = true;
    bool regulator_stuck_ = false;
    uint32_t regulator_writes_ = 0;
};

}  // namespace sim
