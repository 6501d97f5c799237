// How a scripted peer puts a frame on the air, as a real one does: at its
// rate (the lowest basic rate of its band for management and control
// answers), the duration of the acknowledgement in a unicast frame, and a
// beacon's or probe response's time stamp written as it goes out.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/air.h"

namespace sim_air {

void send_as_peer(Air& air, AirRadio* from, uint16_t freq_mhz, uint32_t rate_kbps, std::vector<uint8_t> frame);

}  // namespace sim_air
