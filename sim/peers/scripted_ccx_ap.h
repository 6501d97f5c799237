// The CCX side of a scripted access point, on frame bytes: the CCX
// elements its beacons and answers carry, the IAPP frames it sends to a
// station and those it took from one, and a deauthentication to every
// station at once (as a forger would send it: the stations stay associated
// for the access point). Whoever runs it carries the frames to the air.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/peers/scripted_ap.h"

namespace sim_peers {

// The OUI of the CCX vendor elements the access point advertises.
constexpr uint8_t kCcxElementOui[3] = {0x00, 0x40, 0x96};

// The access point's CCX elements (whole elements): the CCX version and
// the type-20 capability element the roam filter reads.
std::vector<uint8_t> ccx_ap_elements(uint8_t version = 5);
// The configuration with the CCX elements after its own.
ApConfig with_ccx(ApConfig config, uint8_t version = 5);

// One IAPP frame's parts: the IAPP type and subtype, destination and
// source of its header, and what follows the header.
struct Iapp {
    uint8_t type = 0;
    uint8_t subtype = 0;
    Mac dst{};
    Mac src{};
    std::vector<uint8_t> payload;
};

// A data frame's body carrying the IAPP frame: the CCX LLC/SNAP prefix, a
// zero protocol id, then the IAPP header (big-endian length of the IAPP
// frame, type, subtype, destination, source) and the payload.
std::vector<uint8_t> iapp_body(const Iapp& iapp);
// The IAPP frame a data frame's body carries; false when it carries none
// (another prefix, a length with a top bit set or past the body).
bool parse_iapp_body(const std::vector<uint8_t>& body, Iapp* out);

class CcxAp {
public:
    // The access point must outlive this.
    explicit CcxAp(ScriptedAp& ap) : ap_(ap) {}

    ScriptedAp& ap() { return ap_; }
    // The IAPP frames the access point took from its stations, in order.
    std::vector<std::pair<Mac, Iapp>> iapp_received() const;
    // A deauthentication from the BSSID to ff:ff:ff:ff:ff:ff.
    Frame broadcast_deauth(uint16_t reason);

private:
    ScriptedAp& ap_;
    uint16_t seq_ = 0x800;
};

}  // namespace sim_peers
