// Short register accessors for the kr7300 family's own files. Everything goes
// through the hardware layer's register access (logging, the chip-gone check).
#pragma once

#include <cstdint>

#include "hal/kel_hal_reg_ops.h"
#include "hal/kr7300/kr7300_state.h"
#include "kdl/os/win_nwf/kdl_os.h"

namespace kr7300_reg {

using namespace kel_hal_regops;

/* rmw under kh_hw_lock, for registers other contexts change too (the timer modes). */
inline void rmw_hw_locked(kel_hal* kh, uint32_t reg, uint32_t clear, uint32_t set)
{
    kdl_os_spin_lock(&kh->kh_hw_lock);
    rmw(kh, reg, clear, set);
    os_spin_unlock(&kh->kh_hw_lock);
}

/* The register a host-interface role maps to on this chip. */
inline uint32_t hostif(kel_hal* kh, uint32_t role) { return kr7300_hostif(kr7300_from_hal(kh), role); }

}  // namespace kr7300_reg
