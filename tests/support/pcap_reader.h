// Reading a capture of the simulated air back: each record's time stamp,
// the radiotap fields the air writes (rate, channel) and the 802.11 frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel_test {

struct PcapRecord {
    uint64_t time_us = 0;
    uint16_t freq_mhz = 0;        // radiotap channel, 0 when absent
    uint16_t chan_flags = 0;
    uint16_t rate_500k = 0;       // radiotap rate, 0 when absent
    std::vector<uint8_t> frame;   // behind the radiotap header
};

// The records of a radiotap capture (link type 127) in file order; empty
// when the file cannot be read or is not one.
std::vector<PcapRecord> read_radiotap_pcap(const std::string& path);

// Frame helpers: the type/subtype byte's subtype for management frames
// (0xFF otherwise), address 1 and 2 (empty when the frame is too short).
uint8_t mgmt_subtype_of(const std::vector<uint8_t>& frame);
std::vector<uint8_t> addr_of(const std::vector<uint8_t>& frame, int which);

}  // namespace kel_test
