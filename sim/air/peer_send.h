// How a scripted peer puts a frame on the air, as a real one does: at its
// rate (the lowest basic rate of its band for management and control
// answers), the duration of the acknowledgement in a unicast frame, and a
// beacon's or probe response's time stamp written as it goes out.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/air/air.h"

namespace sim_air {

void send_as_peer(Air& air, AirRadio* from, uint16_t freq_mhz, uint32_t rate_kbps, std::vector<uint8_t> frame);
// The lowest basic rate of the band: 1 Mbit/s on 2.4 GHz, 6 Mbit/s on 5 GHz.
uint32_t band_lowest_rate_kbps(uint16_t freq_mhz);
// Schedules fn at the next target beacon transmission time after now (the
// TSF a multiple of the interval, 100 TU when 0); the device event's id.
uint64_t at_next_tbtt(uint16_t beacon_interval_tu, std::function<void()> fn);

}  // namespace sim_air
