#include "sim/kr7200/kr7200_periph.h"

namespace sim {

Kr7200Periph::Kr7200Periph(RegisterBus& bus) : bus_(bus)
{
    install();
}

void Kr7200Periph::install()
{
    /* 0x806C is read through the receive DMA's state (Kr7200Dma), which
       asks observe() for the rest of it. */
    for (uint32_t n = 0; n < 8; n++)
        bus_.on_read(kDmaDebug0 + 4 * n, [this](uint32_t off, uint32_t stored) { return observe(off, stored); });
}

uint32_t Kr7200Periph::observe(uint32_t reg, uint32_t stored)
{
    Change& c = obs_[reg];
    c.reads++;
    if (c.pending) {
        if (c.left == 0) {
            c.pending = false;
            bus_.poke(reg, c.value);
            return c.value;
        }
        c.left--;
    }
    return stored;
}

void Kr7200Periph::reset() { obs_.clear(); }

void Kr7200Periph::set_observation(uint32_t reg, uint32_t value)
{
    bus_.poke(reg, value);
    obs_[reg] = Change{};
}

void Kr7200Periph::set_observation(uint32_t reg, uint32_t value, uint32_t reads, uint32_t then_value)
{
    bus_.poke(reg, value);
    obs_[reg] = Change{reads, then_value, true, 0};
}

uint32_t Kr7200Periph::observation_reads(uint32_t reg) const
{
    auto it = obs_.find(reg);
    return it == obs_.end() ? 0 : it->second.reads;
}

}  // namespace sim
