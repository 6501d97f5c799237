// Recording stand-ins of the kr7100 family's units that attach and detach
// call but that are not built yet: the five radio backends' attaches (each
// allocates a bank block through the handle's allocator and installs a
// backend whose detach frees it) and noise immunity's level tables, attach
// and detach.
//
// Each call is recorded by name in order; results come from the settings,
// whose defaults let an attach succeed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/kel_hal.h"

namespace kel_fake {

struct Kr7100Fakes {
    std::vector<std::string> calls;   // "rf_attach kr7140", "rf_detach", "ani_levels", "ani_attach", "ani_detach"
    uint32_t rf_attach_status = 0;    // non-zero: the radio attach fails with it (its bank block stays for detach)
};

// Process-wide; reset_kr7100_fakes() before each test.
Kr7100Fakes& kr7100_fakes();
void reset_kr7100_fakes();
int kr7100_call_index(const std::string& name);
// The kr7110 backend's own noise-floor adjustment (what slot 253 gets on a kr7110).
int16_t fake_kr7110_nf_adjust(kel_hal* kh, const kel_hal_chan_entry* chan);

}  // namespace kel_fake
