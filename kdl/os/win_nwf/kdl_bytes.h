// Little- and big-endian loads from byte buffers (chip images, key records,
// frame fields): the callers check the length before they read.
#pragma once

#include <cstdint>

inline uint16_t kdl_le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

inline uint32_t kdl_le32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint16_t kdl_be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
