// The kr7200 family's analog-register writers: a write, then the settling
// time the configuration gives the analog shift registers.
#include "hal/kr7200/kr7200_reg.h"

#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t LONGEST_WAIT_US = 25;

/* The settling time in busy waits of at most 25 us. */
void analog_settle(kel_hal* kh)
{
    for (uint32_t left = kh->kh_config.kc_common.kc_analog_shift_delay; left;) {
        const uint32_t step = left < LONGEST_WAIT_US ? left : LONGEST_WAIT_US;
        OS_DELAY(step);
        left -= step;
    }
}

}  // namespace

void kr7200RegWriteAnalogDelay(kel_hal* kh, uint32_t reg, uint32_t value)
{
    wr(kh, reg, value);
    analog_settle(kh);
}

void analogShiftRegRMW(kel_hal* kh, uint32_t reg, uint32_t mask, uint32_t shift, uint32_t value)
{
    wr(kh, reg, (rd(kh, reg) & ~mask) | ((value << shift) & mask));
    analog_settle(kh);
}
