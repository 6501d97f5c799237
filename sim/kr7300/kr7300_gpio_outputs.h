// The GPIO outputs of a simulated kr7300 as a board sees them: per pin the
// level while the pin is driven, its direction and its output function
// (the multiplexer value), each change recorded with the virtual time.
// Follows the driver's writes of the output, direction and multiplexer
// registers beside the chip model that owns them.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/kr7300/kr7300_chip.h"

namespace sim {

struct GpioChange {
    int64_t time_ms;    // virtual time
    uint32_t pin;
    bool driven;
    uint32_t level;     // the output register's bit (meaningful while driven)
    uint32_t function;  // multiplexer value, 0 the plain output
};

class Kr7300GpioOutputs {
public:
    static constexpr uint32_t kPins = 17;

    explicit Kr7300GpioOutputs(Kr7300Chip& chip);
    ~Kr7300GpioOutputs();
    Kr7300GpioOutputs(const Kr7300GpioOutputs&) = delete;
    Kr7300GpioOutputs& operator=(const Kr7300GpioOutputs&) = delete;

    bool driven(uint32_t pin) const { return state_[pin].driven; }
    uint32_t level(uint32_t pin) const { return state_[pin].level; }
    uint32_t function(uint32_t pin) const { return state_[pin].function; }
    // Every change of a pin's direction, function or driven level, in order.
    const std::vector<GpioChange>& changes() const { return changes_; }
    std::vector<GpioChange> changes_of(uint32_t pin) const;
    void clear() { changes_.clear(); }

private:
    void sample();

    Kr7300Chip& chip_;
    GpioChange state_[kPins] = {};
    std::vector<GpioChange> changes_;
};

}  // namespace sim
