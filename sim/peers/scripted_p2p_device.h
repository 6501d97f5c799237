// A scripted Wi-Fi Direct device on frame bytes: P2P probe requests (the
// wildcard SSID "DIRECT-", its rates, a P2P element and a WSC element,
// 802.11b rates only or with a WSC Requested Device Type when asked),
// probe responses as a device, beacons as a group owner (from its interface
// address, naming its device address in the Device ID), and public action
// frames from byte tables, each of which it can send again with the Retry
// bit and the same sequence control. It records every frame it hears and
// knows nothing of the driver.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/scripted_frames.h"

namespace sim_peers {

struct P2pDeviceConfig {
    Mac mac{0x02, 0x77, 0x70, 0, 0, 0x01};   // P2P device address
    std::string name = "peer-p2p";
    uint8_t listen_class = 81;
    uint8_t listen_channel = 6;
    bool only_11b = false;                    // probe requests offer 1, 2, 5.5 and 11 Mbit/s only
    bool request_type = false;                // probe requests carry a WSC Requested Device Type
    std::array<uint8_t, 8> requested_type{0x00, 0x07, 0, 0, 0, 0, 0, 0};   // category 7, any
    std::array<uint8_t, 8> primary_type{0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
    std::string group_ssid = "DIRECT-pp-peer";   // as group owner
    Mac go_mac{0x06, 0x77, 0x70, 0, 0, 0x01};    // its interface address as group owner
};

// A P2P public action frame it heard, decoded: its subtype, dialog token
// and the attribute ids of its P2P elements (joined), in order; malformed
// when an element or attribute overran the frame.
struct P2pActionSeen {
    uint8_t subtype = 0;
    uint8_t dialog_token = 0;
    std::vector<uint8_t> attributes;
    bool malformed = false;
};

class ScriptedP2pDevice {
public:
    explicit ScriptedP2pDevice(const P2pDeviceConfig& config) : config_(config) {}

    const P2pDeviceConfig& config() const { return config_; }
    // The elements of its probe requests (after the header).
    Frame probe_request_elements() const;
    Frame probe_request();
    Frame probe_response(const Mac& to, uint64_t tsf_us);
    Frame beacon(uint64_t tsf_us);
    // A public action frame to `to` with the body as given (from the
    // category on), with a new sequence number.
    Frame public_action(const Mac& to, const std::vector<uint8_t>& body);
    // The same frame again as a retransmission: Retry bit set, same
    // sequence control.
    static Frame retransmission(const Frame& f);
    // A GO Negotiation Request body (category to the last attribute) with the
    // dialog token: intent, channels, Device Info as this device.
    std::vector<uint8_t> go_negotiation_request_body(uint8_t dialog_token) const;

    // Everything it heard, in order.
    void hear(const Frame& f) { heard_.push_back(f); }
    const std::vector<Frame>& heard() const { return heard_; }
    // Heard management frames of the subtype (0-15) addressed to it.
    std::vector<Frame> heard_to_me(uint8_t subtype) const;
    // The P2P public action frames heard addressed to it, decoded.
    std::vector<P2pActionSeen> heard_p2p_actions() const;

private:
    std::vector<uint8_t> p2p_element(bool with_listen) const;
    std::vector<uint8_t> wsc_element(bool probe) const;
    std::vector<uint8_t> device_info() const;

    P2pDeviceConfig config_;
    uint16_t seq_ = 0;
    std::vector<Frame> heard_;
};

}  // namespace sim_peers
