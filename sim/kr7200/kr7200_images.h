// The calibration image a kr7200-family chip of a MAC version typically
// holds, in its EEPROM words: the 4k layout's for the kr7230 (MAC 0xC0) and
// the kr7250 (0x140; 2 GHz), the 7240-type layout's with open-loop piers
// for the kr7240 (0x180; 2 GHz), the default layout's for the others (both
// bands); HT20 and HT40 allowed, regulatory domain 0 (any country), with
// the station address given. For the runner and the tests that bring a whole
// chip up.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

std::vector<uint16_t> kr7200_typical_eeprom(uint32_t mac_version, const uint8_t (&mac)[6],
                                            uint32_t total_words = 2048);

}  // namespace sim
