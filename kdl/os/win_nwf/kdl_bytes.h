// Little- and big-endian loads and little-endian stores in byte buffers
// (chip images, key records, frame fields, OID records): the callers check
// the length before they read or write.
#pragma once

#include <cstdint>

inline uint16_t kdl_le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

inline uint32_t kdl_le32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint16_t kdl_be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

inline void kdl_put_le16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

inline void kdl_put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
