// A scripted Wi-Fi Direct peer on the simulated air, from discovery to its
// own group: a device listening on a social channel that answers P2P
// searches (probe requests for the wildcard "DIRECT-" with a P2P element)
// with its probe response, answers a GO Negotiation Request with its
// response (its intent, normally 15, makes it the owner; Group ID and
// Operating Channel in it) and, once the Confirmation with status 0 comes,
// starts its group: a scripted group owner on its operating channel
// (beaconing from its interface address with group formation and a ready
// registrar, WPA2-PSK when given a passphrase, so its authenticator runs
// the four-way handshake with whoever associates). Everything it heard as
// a device is kept by its scripted device; it knows nothing of the driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/air/air.h"
#include "sim/peers/scripted_p2p_device.h"
#include "sim/peers/scripted_p2p_go.h"

namespace sim_peers {

struct P2pPeerConfig {
    P2pDeviceConfig device = [] {
        P2pDeviceConfig d;
        d.go_intent = 15;
        return d;
    }();
    std::string passphrase;           // the group's WPA2-PSK passphrase; empty: an open group
    int64_t group_start_ms = 50;      // after the Confirmation, the group's first beacon follows
    bool answer_negotiation = true;   // false: requests are heard, never answered
};

class P2pPeerOnAir : public sim_air::AirRadio {
public:
    // Joins the air with its device address on its listen channel.
    P2pPeerOnAir(sim_air::Air& air, const P2pPeerConfig& config);
    ~P2pPeerOnAir() override;
    P2pPeerOnAir(const P2pPeerOnAir&) = delete;
    P2pPeerOnAir& operator=(const P2pPeerOnAir&) = delete;

    void air_receive(const sim_air::AirFrame& frame) override;

    const P2pPeerConfig& config() const { return config_; }
    ScriptedP2pDevice& device() { return device_; }
    const ScriptedP2pDevice& device() const { return device_; }
    // Its group once started (null before).
    P2pGoOnAir* group() { return group_.get(); }
    // The device the negotiation that made the group was with.
    const Mac& negotiated_with() const { return partner_; }
    unsigned probe_responses() const { return probe_responses_; }
    unsigned negotiation_responses() const { return negotiation_responses_; }
    // A P2P search of its own: its probe request on its listen channel.
    void search() { send(device_.probe_request()); }
    // Starts its group at once, as if a negotiation had ended (a group the
    // test joins without one).
    void start_group();

private:
    void answer_probe(const Frame& f);
    void on_action(const Frame& f);
    void send(Frame f);

    sim_air::Air& air_;
    P2pPeerConfig config_;
    ScriptedP2pDevice device_;
    uint16_t freq_;
    Mac partner_{};
    bool awaiting_confirmation_ = false;
    uint64_t start_event_ = 0;
    std::unique_ptr<P2pGoOnAir> group_;
    unsigned probe_responses_ = 0;
    unsigned negotiation_responses_ = 0;
};

}  // namespace sim_peers
