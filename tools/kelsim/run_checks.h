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

namespace kelsim {

// The PCI device ids the driver takes, one line per family.
void print_device_ids(std::FILE* out);
// Whether the driver takes the id (any family).
bool known_devid(uint16_t devid);
// When the family of the id lacks what the option asks for: true after
// naming the option, the reason and what the family runs on standard error.
bool family_lacks(uint16_t devid, const std::string& option);

// The passphrase of --wpa2: 8 to 63 characters. false after naming the
// option and the reason.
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

// Whether the access point's channel is one the chip (its PCI id, MAC
// version and revision, with the calibration image the run gives it) and
// the driver's default country let the station use: the hardware layer's
// channel list, taken on a simulated chip before the run.
bool ap_channel_usable(uint16_t devid, uint32_t mac_version, uint32_t mac_rev, unsigned long channel);

}  // namespace kelsim
