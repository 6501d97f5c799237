// A scripted ad hoc (IBSS) peer on frame bytes: it beacons on the virtual
// clock for its IBSS, joins the IBSS of the first beacon it hears for its
// SSID when it has none of its own, answers probe requests and open-system
// authentication, sends data to a member and keeps the data members send
// it (to it or to all) in its IBSS, keeps the disassociations heard, and can
// fall silent. It knows nothing of the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/scripted_frames.h"

namespace sim_peers {

struct IbssPeerConfig {
    Mac mac{0x02, 0x1B, 0, 0, 0, 0x01};
    std::string ssid = "kelibss";
    Mac bssid{};                    // all zero: join the first IBSS heard for the SSID
    uint8_t channel = 6;
    uint16_t beacon_interval_tu = 100;
    uint16_t capability = 0x0002;   // IBSS
};

class ScriptedIbssPeer {
public:
    explicit ScriptedIbssPeer(const IbssPeerConfig& config);

    // The beacons due by now: the first at the first call (or when it
    // joined an IBSS), then one per beacon interval; none while silent or
    // without an IBSS.
    std::vector<Frame> advance(uint64_t now_us);
    Frame beacon(uint64_t tsf_us);
    // A frame heard on the air; the answers.
    std::vector<Frame> receive(const Frame& frame, uint64_t now_us);
    // The peer's own open-system authentication request to a member.
    Frame authenticate(const Mac& to);
    // A data frame of its IBSS (no DS bits: destination, itself, BSSID)
    // with the body; none without an IBSS.
    Frame data_to(const Mac& dest, const std::vector<uint8_t>& body);

    void set_silent(bool silent) { silent_ = silent; }
    bool joined() const { return has_bssid_; }
    const IbssPeerConfig& config() const { return config_; }
    const Mac& bssid() const { return config_.bssid; }
    // Senders whose authentication the peer answered, and the statuses of
    // the answers to its own requests.
    const std::vector<Mac>& authenticated_by() const { return authenticated_by_; }
    const std::vector<uint16_t>& auth_answers() const { return auth_answers_; }
    // Directed probe requests heard (silent or not).
    int probes_heard() const { return probes_heard_; }
    // Data of its IBSS to it or to a group (address 2 the sender), and the
    // disassociations heard: (sender, destination, reason).
    const std::vector<DataReceived>& data_received() const { return data_received_; }
    struct Departure {
        Mac from, to;
        uint16_t reason;
    };
    const std::vector<Departure>& disassociations() const { return disassociations_; }

private:
    void take_ibss(const Mac& bssid, uint64_t now_us);

    IbssPeerConfig config_;
    bool has_bssid_ = false;
    bool silent_ = false;
    bool started_ = false;
    uint64_t next_tbtt_us_ = 0;
    uint16_t seq_ = 0;
    int probes_heard_ = 0;
    std::vector<Mac> authenticated_by_;
    std::vector<uint16_t> auth_answers_;
    std::vector<DataReceived> data_received_;
    std::vector<Departure> disassociations_;
};

}  // namespace sim_peers
