// The antenna isolation calibration unit of a simulated kr7300 combo chip:
// the AIC SRAM behind its two address/data windows (0xB7F0/0xB7F4 and
// 0xD7F0/0xD7F4; an address word with bit 31 set, data accesses advance the
// address), and the measurement that clears 0xB6B0 bit 8 a set time after
// the driver starts it (or never), leaving the test's measured words in the
// result area at SRAM address 0x140.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/kr7300/kr7300_chip.h"

namespace sim {

class Kr7300Aic {
public:
    static constexpr uint32_t kCtrl0 = 0xB6B0;
    static constexpr uint32_t kWindowAddr1 = 0xB7F0;
    static constexpr uint32_t kWindowData1 = 0xB7F4;
    static constexpr uint32_t kWindowAddr2 = 0xD7F0;
    static constexpr uint32_t kWindowData2 = 0xD7F4;
    static constexpr uint32_t kActive = 1u << 8;
    static constexpr uint32_t kResults = 0x140;
    static constexpr uint32_t kGainTable = 0x280;
    static constexpr uint32_t kSramWords = 0x400;

    explicit Kr7300Aic(Kr7300Chip& chip);

    // Microseconds from a start (0xB6B0 bit 8 written 1) until bit 8 reads 0;
    // -1: the calibration never ends. Default 1000.
    void set_cal_time_us(int64_t us) { cal_time_us_ = us; }
    // The words a finished measurement leaves at 0x140 (one per channel).
    void set_measurement(const std::vector<uint32_t>& words) { measurement_ = words; }

    uint32_t sram(uint32_t address) const { return sram_[address % kSramWords]; }
    void set_sram(uint32_t address, uint32_t value) { sram_[address % kSramWords] = value; }
    uint32_t starts() const { return starts_; }

private:
    struct Window {
        uint32_t address = 0;
    };
    void install_window(uint32_t addr_reg, uint32_t data_reg, Window& w);
    void settle();

    Kr7300Chip& chip_;
    std::vector<uint32_t> sram_;
    std::vector<uint32_t> measurement_;
    Window w1_, w2_;
    int64_t cal_time_us_ = 1000;
    int64_t done_at_us_ = -1;
    uint32_t starts_ = 0;
};

}  // namespace sim
