// The FCS a receiver's DMA leaves behind a frame heard on the air (CRC-32,
// low byte first), for the chip models that hand it to the driver.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/crc32.h"

namespace sim_air {

inline uint32_t fcs32(const std::vector<uint8_t>& bytes) { return crc32(bytes.data(), bytes.size()); }

// The frame with its FCS behind it.
inline std::vector<uint8_t> with_fcs(std::vector<uint8_t> bytes)
{
    const uint32_t fcs = fcs32(bytes);
    for (int i = 0; i < 4; i++)
        bytes.push_back((uint8_t)(fcs >> (8 * i)));
    return bytes;
}

}  // namespace sim_air
