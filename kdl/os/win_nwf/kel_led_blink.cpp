// Blink-table accessor of the device layer's LED control.
#include "kdl/os/win_nwf/mp_workitem.h"

void kel_led_get_blink_times(uint32_t out[2], const uint32_t (*table)[3], uint32_t row)
{
    out[0] = table[row - 1][2];  // off time
    out[1] = table[row - 1][1];  // on time
}
