// The kr7200-family chip's periphery on the simulated chip: observation
// registers (0x806C and the DMA debug words 0x00E0-0x00FC) that stay as a
// test sets them or change after a number of reads.
#pragma once

#include <cstdint>
#include <map>

#include "sim/chip/register_bus.h"

namespace sim {

class Kr7200Periph {
public:
    static constexpr uint32_t kPcuObserve = 0x806C;
    static constexpr uint32_t kDmaDebug0 = 0x00E0;   // debug 0-7 at 4-byte steps

    explicit Kr7200Periph(RegisterBus& bus);
    Kr7200Periph(const Kr7200Periph&) = delete;
    Kr7200Periph& operator=(const Kr7200Periph&) = delete;

    void reset();

    // An observation register reads value from now on (stable).
    void set_observation(uint32_t reg, uint32_t value);
    // ... and after that many further reads it reads then_value.
    void set_observation(uint32_t reg, uint32_t value, uint32_t reads, uint32_t then_value);
    uint32_t observation_reads(uint32_t reg) const;
    // One read of an observation register whose stored value is given.
    uint32_t observe(uint32_t reg, uint32_t stored);

private:
    struct Change {
        uint32_t left = 0;       // reads before the change
        uint32_t value = 0;
        bool pending = false;
        uint32_t reads = 0;
    };
    void install();

    RegisterBus& bus_;
    std::map<uint32_t, Change> obs_;
};

}  // namespace sim
