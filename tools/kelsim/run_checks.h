// The runner's checks of its input, made before anything runs: the PCI
// device ids it takes by family, the values of its options, the capture
// file, and the access point's channel against the channel list the chip
// and the driver's country give. Each refusal names the option and the
// reason on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "hal/kel_hal.h"

namespace kelsim {

// The PCI device ids the driver takes, one line per family.
void print_device_ids(std::FILE* out);
// Whether the driver takes the id (any family).
bool known_devid(uint16_t devid);
// The same, false after naming --devid and the ids it takes.
bool devid_usable(uint16_t devid);
// When the family of the id lacks what the option asks for: true after
// naming the option, the reason and what the family runs on standard error.
bool family_lacks(uint16_t devid, const std::string& option);

// The passphrase of --wpa2: 8 to 63 ASCII characters, each 32-126. false
// after naming the option and the reason.
bool passphrase_value(const char* text, std::string* out);

// Tracks the options given: false (the option named) on a second one.
class OptionsSeen {
public:
    bool first(const std::string& option);

private:
    std::set<std::string> seen_;
};

// A value of one decimal number between min and max: no sign, no
// hexadecimal. false after naming the option and the reason.
bool decimal_value(const char* option, const char* text, unsigned long min, unsigned long max, const char* range,
                   unsigned long* out);

// A capture file the run can write: a path not empty whose file opens for
// writing (one that did not exist is not left behind).
bool capture_path_usable(const std::string& path);

// The chip a run makes (its PCI id, MAC version and revision, and the
// calibration image the run gives it, on a kr7300 with this regulatory
// domain word) and the country it builds its channel list for (0: the
// driver's default, as the whole-driver run has it).
struct ChipUnderTest {
    uint16_t devid = 0x30;
    uint32_t mac_version = 0x280;
    uint32_t mac_rev = 3;
    uint16_t image_regdomain = 0;
    uint16_t country = 0;
};

// Attaches the chip through the hardware layer's dispatch on a scratch
// simulated adapter before the run and builds the channel list with the
// hardware layer's own builder and regulatory tables: false after naming
// the option the hardware layer refuses (--mac-version or --mac-rev with
// the versions the family's attach takes, --regdomain or --country with the
// values the regulatory table has).
bool chip_channels(const ChipUnderTest& chip, std::vector<kel_channel>* chans);

// Whether the list has the access point's channel (a station's list for
// the driver's default country); false after naming the option and the
// channels the list has.
bool ap_channel_usable(const ChipUnderTest& chip, const std::vector<kel_channel>& chans, unsigned long channel);

// Whether the list has the hardware-layer run's channel with the width
// (CHANNEL_HT20, CHANNEL_HT40PLUS or CHANNEL_HT40MINUS; a kr7100's is 11g
// or 11a by band); false after naming --channel, or --width when the
// frequency is there with other widths, and what each takes.
bool hal_channel_usable(const ChipUnderTest& chip, const std::vector<kel_channel>& chans, uint16_t mhz,
                        uint32_t width);

}  // namespace kelsim
