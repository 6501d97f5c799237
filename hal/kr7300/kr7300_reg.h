// Short register accessors for the kr7300 family's own files. Everything goes
// through the hardware layer's register access (logging, the chip-gone check).
#pragma once

#include <cstdint>

#include "hal/kel_hal_reg.h"
#include "hal/kr7300/kr7300_state.h"
#include "kdl/os/win_nwf/kdl_os.h"

namespace kr7300_reg {

inline uint32_t rd(kel_hal* kh, uint32_t reg) { return KH_REG_READ(kh, reg); }
inline void wr(kel_hal* kh, uint32_t reg, uint32_t v) { KH_REG_WRITE(kh, reg, v); }

/* Read-modify-write: bits in clear go to 0, then bits in set go to 1. */
inline void rmw(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    wr(kh, reg, (rd(kh, reg) & ~clear) | set);
}

/* rmw under kh_hw_lock, for registers other contexts change too (the timer modes). */
inline void rmw_hw_locked(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    kdl_os_spin_lock(&kh->kh_hw_lock);
    rmw(kh, reg, clear, set);
    os_spin_unlock(&kh->kh_hw_lock);
}

/* Field of width bits at shift := value (value cut to the width). */
inline void field(kel_hal* kh, uint32_t reg, uint32_t shift, uint32_t width, uint32_t value)
{
    const uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << shift;
    rmw(kh, reg, mask, (value << shift) & mask);
}

/* The register a host-interface role maps to on this chip. */
inline uint32_t hostif(kel_hal* kh, uint32_t role) { return kr7300_hostif(kr7300_from_hal(kh), role); }

}  // namespace kr7300_reg
