// Recording stand-ins of the kr7200 family's units that attach, the reset
// and the calibration-image dispatch call but that are not built yet:
// open-loop power control, the kr7230/kr7250
// carrier-leak and PA calibrations and noise-immunity registers, the 4k
// and 7240-type image layouts.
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
    bool cl_cal_ok = true;              // the kr7230/kr7250 carrier-leak calibration

    /* The 4k and 7240-type layouts. */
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
