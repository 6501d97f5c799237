// The receive antennas of a simulated kr7200 board with switched antenna
// configurations: the driver puts a configuration in force by writing its
// control word (from the calibration image) into 0x9964, and each receive
// chain hears the link at the strength the tests give that word (an offset
// to the link's RSSI, or nothing: -128). The receive status then carries
// each chain's RSSI, the combined one the strongest of them. A word the
// tests gave nothing hears the link's RSSI on every chain, as before any
// was set.
#pragma once

#include <array>
#include <cstdint>
#include <map>

namespace sim {

struct Kr7200RxMeta;

class Kr7200RxAntennas {
public:
    static constexpr int8_t kNone = -128;
    static constexpr uint32_t kAntCtrlReg = 0x9964;

    // What chains 0-2 hear under the control word: dB added to the link's
    // RSSI, kNone for nothing.
    void set_chains(uint32_t ctrl_word, const std::array<int8_t, 3>& offsets) { chains_[ctrl_word] = offsets; }
    // The receive status of a frame heard at link_rssi with ctrl_reg
    // (0x9964's value) in force.
    void receive(uint32_t ctrl_reg, int8_t link_rssi, Kr7200RxMeta& meta) const;

private:
    std::map<uint32_t, std::array<int8_t, 3>> chains_;
};

}  // namespace sim
