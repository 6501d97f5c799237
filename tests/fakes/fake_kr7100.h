// Recording stand-ins of the kr7100 family's units that attach and detach
// call but that are not built yet: noise immunity's level tables, attach and
// detach.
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
    std::vector<std::string> calls;   // "ani_levels", "ani_attach", "ani_detach"
};

// Process-wide; reset_kr7100_fakes() before each test.
Kr7100Fakes& kr7100_fakes();
void reset_kr7100_fakes();
int kr7100_call_index(const std::string& name);

}  // namespace kel_fake
