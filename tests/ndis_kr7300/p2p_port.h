// The Wi-Fi Direct steps of the scenario: one adapter's Wi-Fi Direct device
// port as the OS layer above the protocol plays it (its NDIS port is not
// built yet): create the protocol object on the adapter's radio with the
// device's parameters and the OS layer's WSC elements, listen state,
// discovery requests, send requests and replies from duplicated request
// contexts, and a recorder of every event the protocol hands the OS layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"

namespace kelsim {

class Scenario;

class P2pPort {
public:
    // A received frame the protocol indicated.
    struct Indicated {
        uint32_t frame_type = 0;              // p2p_tx_frame_type
        uint8_t token = 0;
        uint8_t ta[6] = {};
        uint32_t status = 0xFF;               // Confirmation: its Status
        ieee80211_p2p_rx_context* ctx = nullptr;   // the port's duplicate (requests, GO Negotiation Response)
    };
    // A send request's completion.
    struct Completed {
        uint32_t frame_type = 0;
        uint8_t token = 0;
        uint32_t status = 0;
    };

    P2pPort() = default;
    ~P2pPort();
    P2pPort(const P2pPort&) = delete;
    P2pPort& operator=(const P2pPort&) = delete;

    // Creates the object on adapter `adapter` of the scenario (already up)
    // with the device name, the primary device type, the WPS config methods
    // and the OS layer's WSC element for probe requests and responses.
    bool open(Scenario& scenario, size_t adapter, const std::string& name);
    // Frees the duplicates kept, stops and deletes the object.
    void close();

    ieee80211_p2p_prot* prot() const { return prot_; }
    const uint8_t* address() const { return addr_; }
    int set_param(uint32_t id, uint32_t value);
    // Discovery (auto, scan-only, find): for the device address with the
    // mask (0 = no filter), timeout in ms. 0 or the entry's status.
    int discover(const uint8_t* dev_addr, uint32_t mask, uint32_t timeout_ms, uint32_t disc_type);

    // A send request of type 1, 4 or 6 to the peer's device address, filled
    // as a device port does (intent 7, timeouts 100/20, own intended
    // address; the group of an invitation the own "DIRECT-kw"). Change it,
    // then send(); the port keeps it until the end.
    p2p_tx_action_params& request(uint32_t frame_type, const uint8_t* peer, uint8_t token, uint32_t timeout_ms);
    // A reply of type 2, 3, 5 or 7 to an indicated frame, answering from its
    // duplicate where the frame had one (status 0; a GO Negotiation Response
    // with intent 7; the group the own "DIRECT-kw" when the port is GO).
    p2p_tx_action_params& reply(uint32_t frame_type, const Indicated& to, uint32_t timeout_ms);
    // Hands a request or reply to the protocol: its entry's status.
    int send(p2p_tx_action_params& params);

    // What the protocol told the OS layer, in order, and as lines.
    std::vector<uint32_t> disc_done;
    std::vector<Completed> completed;
    std::vector<Indicated> indicated;
    std::vector<std::string> log;
    // The indicated frames of the type.
    std::vector<const Indicated*> indicated_of(uint32_t frame_type) const;

private:
    static void on_event(void* arg, const void* event);
    void event(const void* event);

    ieee80211_p2p_prot* prot_ = nullptr;
    uint8_t addr_[6] = {};
    std::vector<std::unique_ptr<p2p_tx_action_params>> params_;
};

// The name of a P2P frame type (1-7) for the log.
const char* p2p_frame_type_name(uint32_t frame_type);

}  // namespace kelsim
