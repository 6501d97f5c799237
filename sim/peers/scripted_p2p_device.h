// A scripted Wi-Fi Direct device on frame bytes: P2P probe requests (the
// wildcard SSID "DIRECT-", its rates, a P2P element and a WSC element,
// 802.11b rates only or with a WSC Requested Device Type when asked),
// probe responses as a device, beacons as a group owner (from its interface
// address, naming its device address in the Device ID), and public action
// frames from byte tables, each of which it can send again with the Retry
// bit and the same sequence control. It plays GO Negotiation, Invitation and
// Provision Discovery as initiator (request bodies) and as responder (the
// answer to a request or response it heard, from its role table: intent,
// channel list, operating channel, status), and sends a GAS Initial Request
// and a Device Discoverability Request. It records every frame it hears and
// knows nothing of the driver.
#pragma once

#include <array>
#include <cstdint>
#include <map>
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
    // Its role in the exchanges.
    uint8_t go_intent = 7;                        // 0-15
    bool tie_breaker = true;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> channel_list{{81, {1, 6, 11}}};   // class, channels
    uint8_t op_class = 81;
    uint8_t op_channel = 6;
    uint8_t answer_status = 0;                    // Status of its responses
    uint16_t pd_config_methods = 0x0080;          // push button
};

// A P2P Group ID: the group owner's device address and the group's SSID.
struct P2pGroupId {
    Mac dev{};
    std::string ssid;
};

// A P2P public action frame it heard, decoded: its subtype, dialog token
// and the attribute ids of its P2P elements (joined), in order; malformed
// when an element or attribute overran the frame.
struct P2pActionSeen {
    uint8_t subtype = 0;
    uint8_t dialog_token = 0;
    std::vector<uint8_t> attributes;
    std::map<uint8_t, std::vector<uint8_t>> values;   // attribute id -> body (the first of the id)
    Mac from{};
    bool malformed = false;
};

// The P2P public action subtypes.
enum P2pSubtype : uint8_t {
    kGoNegReq = 0, kGoNegResp = 1, kGoNegConf = 2, kInviteReq = 3, kInviteResp = 4,
    kDevDiscReq = 5, kDevDiscResp = 6, kProvDiscReq = 7, kProvDiscResp = 8,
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
    // Its answer to a search as group owner: from its interface address,
    // the group's SSID, a P2P element with its Device Info and an empty
    // Group Info.
    Frame group_probe_response(const Mac& to, uint64_t tsf_us);
    // A public action frame to `to` with the body as given (from the
    // category on), with a new sequence number.
    Frame public_action(const Mac& to, const std::vector<uint8_t>& body);
    // The same frame again as a retransmission: Retry bit set, same
    // sequence control.
    static Frame retransmission(const Frame& f);
    // A GO Negotiation Request body (category to the last attribute) with the
    // dialog token: intent, channels, Device Info as this device.
    std::vector<uint8_t> go_negotiation_request_body(uint8_t dialog_token) const;
    // GO Negotiation Response with its status; with `group` (it is the group
    // owner) the Group ID and its operating channel.
    std::vector<uint8_t> go_negotiation_response_body(uint8_t dialog_token, uint8_t status,
                                                      const P2pGroupId* group) const;
    std::vector<uint8_t> go_negotiation_confirmation_body(uint8_t dialog_token, uint8_t status,
                                                          const P2pGroupId& group) const;
    // Invitation Request for the group; as its owner with the Operating
    // Channel and the group BSSID (its interface address).
    std::vector<uint8_t> invitation_request_body(uint8_t dialog_token, const P2pGroupId& group, uint8_t flags,
                                                 bool as_go) const;
    std::vector<uint8_t> invitation_response_body(uint8_t dialog_token, uint8_t status) const;
    // Provision Discovery Request (with the WSC Config Methods asked for) and
    // Response (echoing them).
    std::vector<uint8_t> provision_discovery_request_body(uint8_t dialog_token, uint16_t methods,
                                                          const P2pGroupId* group) const;
    std::vector<uint8_t> provision_discovery_response_body(uint8_t dialog_token, uint16_t methods) const;
    // A GAS Initial Request carrying a P2P service discovery query of the
    // TLVs (each: protocol type, transaction id, query data).
    static std::vector<uint8_t> gas_initial_request_body(
        uint8_t dialog_token, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& tlvs, uint8_t tid = 1);
    // Device Discoverability Request for the device in the group; without
    // `with_device_id` the Device ID is left out.
    static std::vector<uint8_t> device_discoverability_request_body(uint8_t dialog_token, const Mac& device,
                                                                    const P2pGroupId& group,
                                                                    bool with_device_id = true);
    // Its answer to a P2P public action frame it heard (empty when it
    // answers none): a GO Negotiation Response to a request (the group owner
    // decided from the two intents and the tie breaker), a Confirmation to a
    // response of status 0, an Invitation Response, a Provision Discovery
    // Response.
    Frame answer(const Frame& heard);
    // The group owner the last negotiation it answered agreed on.
    const P2pGroupId& negotiated_group() const { return negotiated_; }
    bool negotiated_go() const { return negotiated_go_; }

    // Everything it heard, in order.
    void hear(const Frame& f) { heard_.push_back(f); }
    const std::vector<Frame>& heard() const { return heard_; }
    // Heard management frames of the subtype (0-15) addressed to it.
    std::vector<Frame> heard_to_me(uint8_t subtype) const;
    // The P2P public action frames heard addressed to it, decoded.
    std::vector<P2pActionSeen> heard_p2p_actions() const;
    // One frame decoded as heard_p2p_actions does; false when it is no P2P
    // public action frame.
    static bool decode_p2p_action(const Frame& f, P2pActionSeen* seen);
    // The GAS Initial Responses heard addressed to it (from the category on).
    std::vector<std::vector<uint8_t>> heard_gas_responses() const;

private:
    std::vector<uint8_t> p2p_element(bool with_listen) const;
    std::vector<uint8_t> wsc_element(bool probe) const;
    std::vector<uint8_t> device_info() const;
    std::vector<uint8_t> channel_list_attr() const;
    std::vector<uint8_t> op_channel_attr() const;
    std::vector<uint8_t> capability_attr(bool go) const;
    static std::vector<uint8_t> group_id_attr(const P2pGroupId& g);

    P2pDeviceConfig config_;
    uint16_t seq_ = 0;
    std::vector<Frame> heard_;
    P2pGroupId negotiated_;
    bool negotiated_go_ = false;
};

}  // namespace sim_peers
