// The FCS a receiver's DMA leaves behind a frame heard on the air (CRC-32,
// low byte first), for the chip models that hand it to the driver.
#pragma once

#include <cstdint>
#include <vector>

namespace sim_air {

inline uint32_t fcs32(const std::vector<uint8_t>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The frame with its FCS behind it.
inline std::vector<uint8_t> with_fcs(std::vector<uint8_t> bytes)
{
    const uint32_t fcs = fcs32(bytes);
    for (int i = 0; i < 4; i++)
        bytes.push_back((uint8_t)(fcs >> (8 * i)));
    return bytes;
}

}  // namespace sim_air
