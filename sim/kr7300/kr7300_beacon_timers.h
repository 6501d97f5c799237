// The simulated kr7300's beacon timers, on its TSF. While the timer mode
// register (0x8240) enables them: at each target beacon transmission time
// (0x8200, every 0x8220 µs; bit 0) the beacon queue sends what the driver
// put on it, and a station (TIM timer on, bit 4) checks that a beacon of its
// BSSID (0x8008/0x800C) came since the last one: after the beacon-miss
// threshold (0x8018 bits 8-15) of target times without one it raises the
// beacon-miss cause (primary bit 18, 0x40000), again after as many more. At
// each software beacon alert (0x8208, every 0x8228 µs; bit 2) it raises the
// beacon-alert cause (primary bit 16). With hardware beacon processing on
// (0x83C8 bit 0) the RSSI of the BSSID's beacons is tracked in 0x8010 bits
// 4-11 (restarted by a write with 0x8018 bit 29) and, below a threshold in 0x8018 bits
// 0-7, raises the beacon-RSSI cause (primary bit 17). The registers count
// in µs of the TSF's low word; the model follows writes to them and to the
// TSF.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Kr7300Chip;

class Kr7300BeaconTimers {
public:
    explicit Kr7300BeaconTimers(Kr7300Chip& chip);
    ~Kr7300BeaconTimers();
    Kr7300BeaconTimers(const Kr7300BeaconTimers&) = delete;
    Kr7300BeaconTimers& operator=(const Kr7300BeaconTimers&) = delete;

    // A frame the chip heard on its channel.
    void heard(const std::vector<uint8_t>& frame, int8_t rssi);
    // The chip left the bus: nothing fires any more.
    void stop();

    uint64_t target_times() const { return tbtts_; }
    uint64_t alerts() const { return alerts_; }
    // Target times in a row without a beacon of the BSSID.
    uint32_t missed() const { return missed_; }
    uint64_t misses_raised() const { return misses_raised_; }

private:
    struct Timer {
        uint32_t next_reg, period_reg, mode_bit;
    };
    void reschedule();
    void fire();
    bool due(const Timer& t, uint32_t tsf_low);
    void at_target_time();
    bool is_bssid_beacon(const std::vector<uint8_t>& frame) const;
    bool spent(const Timer& t, uint32_t next) const;

    Kr7300Chip& chip_;
    uint64_t event_ = 0;
    uint32_t spent_next_[2] = {};    // alert, target time: the next value a timer without a period fired at
    bool spent_valid_[2] = {};
    bool stopped_ = false;
    bool beacon_seen_ = false;       // since the last target time
    uint32_t missed_ = 0;
    bool rssi_valid_ = false;
    int rssi_avg_ = 0;
    uint64_t tbtts_ = 0;
    uint64_t alerts_ = 0;
    uint64_t misses_raised_ = 0;
};

}  // namespace sim
