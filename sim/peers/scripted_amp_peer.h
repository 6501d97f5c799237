// A scripted Bluetooth high-speed AMP peer on frame bytes: the remote side
// of an AMP physical link. It beacons with its own address as BSSID on the
// virtual clock, answers open-system authentication and association
// requests as a responder, and as an initiator authenticates and
// associates itself. It knows nothing of the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/scripted_frames.h"

namespace sim_peers {

struct AmpPeerConfig {
    Mac mac{0x02, 0xA3, 0, 0, 0, 0x01};
    std::string ssid = "AMP-02-a3-00-00-00-01";
    uint8_t channel = 6;
    uint16_t beacon_interval_tu = 100;
    uint16_t capability = 0x0001;   // ESS
    int erp = -1;                   // the ERP byte of its beacons; -1: no ERP element
    uint16_t aid = 1;               // handed to an associating side (0xC000 or-ed in on the air)
    bool rsn = false;               // its association request carries the RSN element (CCMP, PSK)
};

class ScriptedAmpPeer {
public:
    explicit ScriptedAmpPeer(const AmpPeerConfig& config) : config_(config) {}
    const AmpPeerConfig& config() const { return config_; }

    // The beacons due by now: the first at the first call, then one per
    // beacon interval.
    std::vector<Frame> advance(uint64_t now_us);
    Frame beacon(uint64_t tsf_us);
    std::vector<Frame> receive(const Frame& frame, uint64_t now_us);
    // The initiator's requests to the other side of the link.
    Frame authenticate(const Mac& to);
    // The same into the other side's BSS (address 3 the other side's).
    Frame authenticate_into(const Mac& to);
    Frame associate(const Mac& to);

    void set_erp(int erp) { config_.erp = erp; }
    // A silent peer still beacons but answers no request.
    void set_silent(bool silent) { silent_ = silent; }
    // A deauthentication to the other side, on cue.
    Frame deauthenticate(const Mac& to, uint16_t reason);
    // Requests it heard and left unanswered while silent.
    int ignored() const { return ignored_; }
    // The statuses of the answers to its own requests, and the association
    // id it was given (without 0xC000).
    const std::vector<uint16_t>& auth_answers() const { return auth_answers_; }
    const std::vector<uint16_t>& assoc_answers() const { return assoc_answers_; }
    uint16_t given_aid() const { return given_aid_; }
    // Senders it authenticated and associated as a responder.
    const std::vector<Mac>& authenticated() const { return authenticated_; }
    const std::vector<Mac>& associated() const { return associated_; }

private:
    AmpPeerConfig config_;
    bool started_ = false;
    bool silent_ = false;
    int ignored_ = 0;
    uint64_t next_tbtt_us_ = 0;
    uint16_t seq_ = 0;
    uint16_t given_aid_ = 0;
    std::vector<uint16_t> auth_answers_;
    std::vector<uint16_t> assoc_answers_;
    std::vector<Mac> authenticated_;
    std::vector<Mac> associated_;
};

}  // namespace sim_peers
