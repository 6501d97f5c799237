// Numbered traffic bodies for the whole-driver data checks: LLC/SNAP,
// EtherType 0x88B5, the way ('u' to the host, 'd' from it), a 32-bit number.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace kel_test {

inline std::vector<uint8_t> numbered_body(char way, uint32_t n)
{
    return {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, (uint8_t)way, (uint8_t)(n >> 24), (uint8_t)(n >> 16),
            (uint8_t)(n >> 8), (uint8_t)n};
}

// The number of a body of that way at the end of the bytes, or -1.
inline int64_t number_of(const std::vector<uint8_t>& bytes, char way)
{
    if (bytes.size() < 13 || bytes[bytes.size() - 5] != (uint8_t)way ||
        std::memcmp(&bytes[bytes.size() - 13], "\xAA\xAA\x03\x00\x00\x00\x88\xB5", 8) != 0)
        return -1;
    const uint8_t* p = &bytes[bytes.size() - 4];
    return (int64_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
}

}  // namespace kel_test
