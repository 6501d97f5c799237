// The kr7200 family's analog-register writers: a write, then the settling
// time the configuration gives the analog shift registers.
#include "hal/kr7200/kr7200_reg.h"

#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

void kr7200RegWriteAnalogDelay(kel_hal* kh, uint32_t reg, uint32_t value)
{
    wr(kh, reg, value);
    OS_DELAY(kh->kh_config.kc_common.kc_analog_shift_delay);
}

void analogShiftRegRMW(kel_hal* kh, uint32_t reg, uint32_t mask, uint32_t shift, uint32_t value)
{
    wr(kh, reg, (rd(kh, reg) & ~mask) | ((value << shift) & mask));
    OS_DELAY(kh->kh_config.kc_common.kc_analog_shift_delay);
}
