// Short register accessors for the chip families' own files: read, write,
// read-modify-write and bit fields, all through the hardware layer's
// register access (kel_hal_reg.h). A family's register namespace takes
// them in with a using-directive.
#pragma once

#include <cstdint>

#include "hal/kel_hal_reg.h"

namespace kel_hal_regops {

inline uint32_t rd(kel_hal* kh, uint32_t reg) { return KH_REG_READ(kh, reg); }
inline void wr(kel_hal* kh, uint32_t reg, uint32_t v) { KH_REG_WRITE(kh, reg, v); }

/* Read-modify-write: bits in clear go to 0, then bits in set go to 1. */
inline void rmw(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    wr(kh, reg, (rd(kh, reg) & ~clear) | set);
}

/* Mask of width bits at shift. */
constexpr uint32_t bits(uint32_t shift, uint32_t width)
{
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << shift;
}

/* Field of width bits at shift := value (value cut to the width), one read-modify-write. */
inline void field(kel_hal* kh, uint32_t reg, uint32_t shift, uint32_t width, uint32_t value)
{
    const uint32_t mask = bits(shift, width);
    rmw(kh, reg, mask, (value << shift) & mask);
}

}  // namespace kel_hal_regops
