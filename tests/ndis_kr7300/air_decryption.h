// A WPA2 network's frames read back from the air by tshark with the
// network's passphrase: the numbered bodies (numbered_body.h) of the
// protected data frames each way and the four-way handshake.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tshark.h"

namespace kel_test {

// tshark's options that open the network's frames with its passphrase.
inline std::string wpa_passphrase_options(const std::string& passphrase, const std::string& ssid)
{
    return " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" + passphrase + ":" + ssid + "\"'";
}

// Expects each_way protected data frames opened to a body going up ('u')
// and each_way to one going down ('d'), and one four-way handshake.
// Nothing is checked without tshark.
inline void expect_air_opens(const std::string& pcap, const std::string& passphrase, const std::string& ssid,
                             size_t each_way)
{
    if (!have_tshark())
        return;
    const std::string keys = wpa_passphrase_options(passphrase, ssid);
    const std::vector<std::string> payloads =
        run_lines("tshark -r " + pcap + keys + " -Y 'data && wlan.fc.protected == 1' -T fields -e data.data 2>/dev/null");
    // After the LLC/SNAP head the body's first byte is its way: 'u' 0x75, 'd' 0x64.
    size_t up = 0, down = 0;
    for (const std::string& p : payloads) {
        up += p.rfind("75", 0) == 0;
        down += p.rfind("64", 0) == 0;
    }
    EXPECT_EQ(each_way, up) << "bodies going up opened with the passphrase";
    EXPECT_EQ(each_way, down) << "bodies going down opened with the passphrase";
    const std::string eapol = run_command("tshark -r " + pcap + keys + " -Y eapol -T fields -e wlan.sa 2>/dev/null");
    EXPECT_EQ(4, (int)std::count(eapol.begin(), eapol.end(), '\n')) << "one four-way handshake: " << eapol;
}

}  // namespace kel_test
