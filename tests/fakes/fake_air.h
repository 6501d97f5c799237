// The air of the protocol-layer tests: every frame the fake radio is handed
// for transmission is appended to one capture (link type 127) when the
// environment names it in KEL_AIR_PCAP; the frame oracle reads it back.
#pragma once

#include <cstdint>
#include <vector>

namespace kel_fake {

// freq_mhz 0: unknown channel.
void air_capture(const std::vector<uint8_t>& frame, uint16_t freq_mhz = 0);

}  // namespace kel_fake
