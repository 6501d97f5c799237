// Fake of the kr7300 antenna isolation calibration the MCI code calls: tests
// choose the states it answers and see which operations ran, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/kr7300/kr7300_aic.h"

namespace kel_fake {

struct AicFake {
    uint8_t step_state = 1;            // kr7300_aic_calibration
    uint8_t single_state = 2;          // kr7300_aic_calibration_single
    uint32_t start_normal_result = 0;  // kr7300_aic_start_normal
    std::vector<std::string> calls;
};

AicFake& aic();
void reset_aic();

}  // namespace kel_fake
