// kelsim on a kr7100 (a PCI device id of the family after --devid): the
// hardware layer alone (--hal: attach through the dispatch, the channel
// list, a reset onto the channel, two periodic calibrations, detach) or the
// whole driver (the scenario on a simulated kr7100).
#pragma once

#include <cstdint>

namespace kelsim {

// Whether the attach dispatch gives this PCI device id to the kr7100 family.
inline bool is_kr7100_devid(uint16_t devid)
{
    switch (devid) {
    case 0x0013: case 0x001D: case 0x1113: case 0xF013: case 0x001A: case 0x001B: case 0x001C: case 0x1014:
    case 0xFF19:
        return true;
    default:
        return false;
    }
}

// The argument of --devid among the options, or 0.
uint16_t devid_option(int argc, char** argv);

// Parses the options of a kr7100 run and runs it: 0 done, 1 failed, 2 a bad
// option (named on standard error).
int kr7100_main(int argc, char** argv);

}  // namespace kelsim
