// The kr7200-family chip's periphery on the simulated chip: observation
// registers (0x806C and the DMA debug words 0x00E0-0x00FC) that stay as a
// test sets them or change after a number of reads; GPIO inputs raising
// their causes (bit 18 + pin of the asynchronous and synchronous causes
// their enables arm) when they reach the level the polarity register 0x4050
// asks for (bit set: low); the generic timers 7-15 (0x821C/0x823C/0x8240
// bit 7, 0x8180+4k/0x81A0+4k/0x81C0 bit k) firing on the virtual clock when
// the TSF reaches their next time, again every period, raising their S5
// trigger bit; timers 8-15 of the kr7240 run on the second TSF and fire only
// once it was started (0x83A0 bit 0 and 0x8020 bit 25). The spectral scan
// register 0x9910 reads back as written. The CL engine: starting the
// offset calibration (0x9860 bit 0) while 0xA358 bit 1 is set fills the
// results 0xA35C-0xA37C with the next set a test gave (the last one
// repeats). The PA comparator 0x7840 bit 0 answers whether the code being
// tried (0x7834 bits 20-26; on the kr7230 bits 20-25 then 0x7828 bit 25)
// is at most the amplifier's code, or stays 1 on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "sim/chip/register_bus.h"
#include "sim/kr7200/kr7200_dma.h"

namespace sim {

class Kr7200Periph {
public:
    static constexpr uint32_t kPcuObserve = 0x806C;
    static constexpr uint32_t kDmaDebug0 = 0x00E0;   // debug 0-7 at 4-byte steps

    static constexpr uint32_t kGpioPolarity = 0x4050;
    static constexpr uint32_t kTsf2Control = 0x83A0;
    static constexpr uint32_t kResetTsf = 0x8020;

    // tsf: the chip's TSF now, microseconds.
    Kr7200Periph(RegisterBus& bus, Kr7200Dma& dma, uint32_t mac_version, std::function<uint64_t()> tsf);
    ~Kr7200Periph();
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

    // A GPIO input moved to level (called by the chip).
    void gpio_input_changed(uint32_t pin, bool level);

    // Result sets of the CL engine's runs; the runs seen.
    void set_cl_results(std::vector<std::vector<uint32_t>> runs) { cl_runs_ = std::move(runs); }
    uint32_t cl_runs() const { return cl_count_; }
    // The amplifier's PA code; a comparator stuck at 1.
    void set_pa_code(uint32_t code) { pa_code_ = code; }
    void set_pa_stuck(bool on) { pa_stuck_ = on; }

    // Whether the second TSF was started; how often timer t fired.
    bool tsf2_started() const;
    uint32_t timer_fired(uint32_t t) const { return t < 16 ? fired_[t] : 0; }

private:
    struct Change {
        uint32_t left = 0;       // reads before the change
        uint32_t value = 0;
        bool pending = false;
        uint32_t reads = 0;
    };
    void install();
    void arm_timers();
    void arm(uint32_t t);
    void fire(uint32_t t, uint64_t generation);
    bool enabled(uint32_t t) const;
    uint32_t next_register(uint32_t t) const { return t == 7 ? 0x821C : 0x8180 + 4 * (t - 8); }
    uint32_t period_register(uint32_t t) const { return t == 7 ? 0x823C : 0x81A0 + 4 * (t - 8); }

    RegisterBus& bus_;
    Kr7200Dma& dma_;
    uint32_t mac_version_;
    std::function<uint64_t()> tsf_;
    std::map<uint32_t, Change> obs_;
    uint64_t generation_[16] = {};    // a timer's pending firing counts only for its generation
    uint64_t event_[16] = {};
    bool armed_[16] = {};
    uint32_t fired_[16] = {};
    std::vector<std::vector<uint32_t>> cl_runs_;
    uint32_t cl_count_ = 0;
    uint32_t pa_code_ = 0;
    bool pa_stuck_ = false;
};

}  // namespace sim
