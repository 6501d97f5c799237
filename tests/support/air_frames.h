// What a capture shows of one station's frames, for the whole-driver
// scenarios that take a link down with frames in flight: its goodbyes
// (disassociation, deauthentication) with their times, its last data frame,
// and how its protected data frames read with the network's passphrase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/pcap_reader.h"

namespace kel_test {

struct Goodbye {
    uint8_t subtype;   // 0xA0 disassociation, 0xC0 deauthentication
    uint64_t time_us;  // its first transmission
};

// The station's goodbyes in air order, a retry counted once.
std::vector<Goodbye> goodbyes_of(const std::vector<PcapRecord>& air, const std::vector<uint8_t>& sta);

// The time of the station's last data frame on the air (0 when none).
uint64_t last_data_of(const std::vector<PcapRecord>& air, const std::vector<uint8_t>& sta);

// The station's protected data frames as tshark reads them with the
// passphrase: how many, and how many it could not open (a body in the clear
// behind a cipher header, or sealed with another key). read is false when
// tshark is missing or answered nothing.
struct ProtectedData {
    bool read = false;
    unsigned long frames = 0;
    unsigned long unopened = 0;
};
ProtectedData protected_data_of(const std::string& pcap, const std::vector<uint8_t>& sta,
                                const std::string& passphrase, const std::string& ssid);

}  // namespace kel_test
