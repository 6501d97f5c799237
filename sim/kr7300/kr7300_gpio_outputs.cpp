/*
 * Records pin changes by decoding all pins again after each write to an output, direction or
 * multiplexer register. sample compares the result with the state kept per pin and appends the
 * differences to the change list.
 */
#include "sim/kr7300/kr7300_gpio_outputs.h"

#include "platform/sim_control.h"

namespace sim {

Kr7300GpioOutputs::Kr7300GpioOutputs(Kr7300Chip& chip) : chip_(chip)
{
    for (uint32_t pin = 0; pin < kPins; pin++)
        state_[pin].pin = pin;
    RegisterBus& bus = chip_.bus();
    const auto observe = [this](uint32_t, uint32_t) { sample(); };
    bus.after_write(chip_.gpio_out_reg(), this, observe);
    for (int n = 0; n < 2; n++)
        bus.after_write(chip_.gpio_oe_reg(n), this, observe);
    for (int n = 0; n < 3; n++)
        bus.after_write(chip_.gpio_mux_reg(n), this, observe);
    // Takes the present register values as the baseline; the clear below keeps them from appearing
    // as changes.
    sample();
    changes_.clear();
}

Kr7300GpioOutputs::~Kr7300GpioOutputs() { chip_.bus().drop_observers(this); }

void Kr7300GpioOutputs::sample()
{
    const RegisterBus& bus = chip_.bus();
    const uint32_t out = bus.peek(chip_.gpio_out_reg());
    const uint32_t oe = bus.peek(chip_.gpio_oe_reg(0));
    const uint32_t oe2 = bus.peek(chip_.gpio_oe_reg(1));
    for (uint32_t pin = 0; pin < kPins; pin++) {
        const uint32_t dir = pin < 16 ? (oe >> (2 * pin)) & 3 : oe2 & 3;
        // Six pins share a register, five bits each: pin 8 is in register 1 at shift 10.
        const uint32_t mux = (bus.peek(chip_.gpio_mux_reg((int)(pin / 6))) >> ((pin % 6) * 5)) & 0x1F;
        GpioChange now{plat::now_ms(), pin, dir == 3, (out >> pin) & 1, mux};
        GpioChange& was = state_[pin];
        const bool changed = now.driven != was.driven || now.function != was.function ||
                             (now.driven && now.level != was.level);
        // A level change on an undriven pin is not recorded, but it is still kept in state_.
        if (changed)
            changes_.push_back(now);
        was = now;
    }
}

std::vector<GpioChange> Kr7300GpioOutputs::changes_of(uint32_t pin) const
{
    std::vector<GpioChange> out;
    for (const GpioChange& c : changes_)
        if (c.pin == pin)
            out.push_back(c);
    return out;
}

}  // namespace sim
