// Recording stand-ins of the kr7200 family's units that attach, the reset
// and the calibration-image dispatch call but that are not built yet:
// open-loop power control and the 7240-type image layout.
//
// Each call is recorded by name in order; results come from the settings,
// whose defaults let an attach and a reset succeed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kel_fake {

struct Kr7200Fakes {
    std::vector<std::string> calls;     // "olpc init", "cl cal", ...

    /* The 7240-type layout. */
    bool layout_fill_ok = true;
    uint32_t layout_check_status = 0;
    std::map<uint32_t, uint32_t> layout_params;  // parameter id -> answer (0 when absent)
};

// Process-wide; reset_kr7200_fakes() before each test.
Kr7200Fakes& kr7200_fakes();
void reset_kr7200_fakes();
// Whether the call list holds name (exactly), and its position (-1: none).
int kr7200_call_index(const std::string& name);

}  // namespace kel_fake
