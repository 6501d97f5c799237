// The FCS of a frame on the simulated air: CRC-32 (IEEE 802.3, reflected),
// as the chips append it behind a received frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim_air {

uint32_t crc32(const uint8_t* p, size_t n);

}  // namespace sim_air
