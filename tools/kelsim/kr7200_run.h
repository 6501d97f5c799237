// kelsim on a kr7200-family chip (a PCI device id of the family after
// --devid): the hardware layer alone (--hal: attach through the dispatch,
// the channel list, a reset onto --channel/--width with its calibrations,
// two periodic calibrations, detach); without --hal the whole driver runs
// on it through the scenario.
#pragma once

#include <cstdint>

namespace kelsim {

// Whether the attach dispatch gives this PCI device id to the kr7200 family.
inline bool is_kr7200_devid(uint16_t devid)
{
    switch (devid) {
    case 0x000B: case 0x0023: case 0x0024: case 0x0027: case 0x0029: case 0x002A: case 0x002B: case 0x002C:
    case 0x002D: case 0x002E:
        return true;
    default:
        return false;
    }
}

// The MAC version a kr7200 run takes without --mac-version; a revision of
// kKr7200DefaultRev means the first one the driver takes for the version.
constexpr uint32_t kKr7200DefaultMac = 0x0C;
constexpr uint32_t kKr7200DefaultRev = 0xFF;
// The revision a run takes: rev, or for kKr7200DefaultRev the first one the
// driver takes for the MAC version.
uint32_t kr7200_rev(uint32_t mac_version, uint32_t rev);

struct Kr7200HalOptions {
    uint16_t devid = 0x24;
    uint32_t mac_version = kKr7200DefaultMac;
    uint32_t mac_rev = kKr7200DefaultRev;
    uint16_t country = 840;
    uint16_t channel = 2412;
    uint32_t width = 0;   // CHANNEL_HT20, CHANNEL_HT40PLUS or CHANNEL_HT40MINUS
};

// The hardware-layer run: 0 done, 1 failed.
int run_kr7200_hal(const Kr7200HalOptions& o);

}  // namespace kelsim
