// Records the chip families exchange with the device layer through the
// method slots, shared by every family that fills those slots.
#pragma once

#include <cstdint>

/* One entry of the periodic-calibration table of slot 226. The device layer
   writes the last-run time; the hardware layer owns the table. */
struct kel_hal_cal_interval {
    uint32_t cal_types;     // calibration-type mask
    uint32_t interval_ms;   // period between runs
    uint64_t last_run_ms;   // device layer: time of the last run
};
static_assert(sizeof(kel_hal_cal_interval) == 16, "type mask, interval, 64-bit time");
