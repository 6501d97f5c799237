// Byte-level 802.11 management frames shared by the scripted station, ad
// hoc and AMP peers: building the few frames they send and reading the
// elements of the frames they hear. No FCS, no padding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/scripted_ap.h"

namespace sim_peers {

constexpr size_t kMgmtHdrLen = 24;
constexpr Mac kBroadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A management header (a1 destination, a2 transmitter, a3 BSSID) of the
// subtype (0-15) with the sequence number in bits 4-15 of the sequence
// control.
Frame mgmt_header(uint8_t subtype, const Mac& a1, const Mac& a2, const Mac& a3, uint16_t seq);
void put_le16(Frame& f, uint16_t v);
// 0 when the two bytes lie outside the frame.
uint16_t le16(const Frame& f, size_t off);
void put_element(Frame& f, uint8_t id, const std::vector<uint8_t>& body);
// A beacon's or probe response's fixed fields: timestamp, beacon interval
// (TU), capability.
void put_bss_fixed_fields(Frame& f, uint64_t tsf_us, uint16_t interval_tu, uint16_t capability);
// SSID, Supported Rates (the 11b and first 11g rates) and Extended
// Supported Rates (the other 11g rates).
void put_ssid_and_rates(Frame& f, const std::string& ssid);
void put_rates(Frame& f);
// An open-system (or other algorithm) authentication frame without text.
Frame auth_frame(const Mac& to, const Mac& from, const Mac& bssid, uint16_t alg, uint16_t auth_seq,
                 uint16_t status, uint16_t seq);
// An authentication frame to `me` handled as a peer that accepts open
// system only: a first frame is answered (sequence 2; status 0, or 13 for
// another algorithm) and its sender added to `authenticated` on success; a
// second frame's status is added to `answers`. None for other frames.
std::vector<Frame> open_auth_answer(const Frame& f, const Mac& me, const Mac& bssid, uint16_t* seq,
                                    std::vector<Mac>* authenticated, std::vector<uint16_t>* answers);
// A P2P attribute (id, 16-bit little-endian length, body) appended.
void put_p2p_attribute(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body);
// The body of the first element with the id in the elements from offset
// on; false when absent or when an element before it overruns the frame.
bool find_element(const Frame& f, size_t off, uint8_t id, std::vector<uint8_t>* body);

}  // namespace sim_peers
