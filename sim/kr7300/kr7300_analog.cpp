/*
 * Hooks the radio-bus grant and regulator registers on the chip's register bus, so that driver
 * accesses get the simulated hardware's answer.
 */
#include "sim/kr7300/kr7300_analog.h"

#include "sim/kr7300/kr7300_chip.h"

namespace sim {

Kr7300Analog::Kr7300Analog(Kr7300Chip& chip) : chip_(chip)
{
    RegisterBus& bus = chip_.bus();
    bus.on_read(kRfBusGrant, [this](uint32_t, uint32_t stored) {
        const bool granted = grants_ && (chip_.bus().peek(kRfBusRequest) & 1);
        return (stored & ~1u) | (granted ? 1u : 0u);
    });
    // Writes to the grant are dropped, so the driver cannot grant itself the bus.
    bus.on_write(kRfBusGrant, [](uint32_t, uint32_t) {});
    for (uint32_t reg : kRegulators) {
        bus.on_write(reg, [this](uint32_t off, uint32_t v) {
            regulator_writes_++;
            if (!regulator_stuck_)
                chip_.bus().poke(off, v);
        });
    }
}

}  // namespace sim
