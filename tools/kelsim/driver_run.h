// kelsim's whole-driver run: the driver from its entry on a simulated
// kr7300 and the simulated air, as the operating system drives it.
#pragma once

#include <cstdint>
#include <string>

namespace kelsim {

struct DriverRunOptions {
    std::string pcap;         // empty: the air is not kept
    uint8_t ap_channel = 6;   // the scripted access point's channel
    std::string wpa2;         // non-empty: a WPA2-PSK access point with this passphrase
    uint16_t devid = 0x30;    // the adapter's PCI device id (a kr7100 or kr7200-family id: such a chip)
    uint32_t mac_version = 10, mac_rev = 5;   // a kr7100's or kr7200's identity
    bool amp_pals = false;    // two adapters as Bluetooth AMPs instead (amp_pals_run.cpp); no access point
};

// What the run stands on, for --help: the driver's own units, no stand-in.
extern const char* const kStandIns;

// Prints each step; 0 when every step did what it must, nothing leaked and
// the verifier reported nothing.
int run_driver(const DriverRunOptions& options);

class Scenario;
class AmpPals;
// The two-PAL steps on a scenario made with amp_pals_config(), the
// Bluetooth sides plugged; prints each; true when each did what it must.
bool amp_pals_steps(Scenario& s, AmpPals& pals);

}  // namespace kelsim
