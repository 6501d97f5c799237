// A scripted station on frame bytes: it probes for an SSID, authenticates
// (open system) with the access point that answered, associates, and
// follows the access point's departures. Requests left unanswered are sent
// again on the virtual clock, a few times. It knows nothing of the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/peers/scripted_frames.h"

namespace sim_peers {

struct StationConfig {
    Mac mac{0x02, 0x5A, 0, 0, 0, 0x01};
    std::string ssid = "kelnet";
    uint16_t capability = 0x0001;   // ESS
    uint16_t listen_interval = 10;
    uint64_t retry_us = 100000;     // an unanswered request is repeated after this
    int tries = 3;                  // sends of one request before giving up
};

class ScriptedStation {
public:
    enum class State { Idle, Probing, Authenticating, Associating, Associated, Refused, Failed };

    explicit ScriptedStation(const StationConfig& config) : config_(config) {}

    // Starts over: a broadcast probe request for the SSID.
    Frame start(uint64_t now_us);
    // A frame heard on the air; the answers (none for frames of others).
    std::vector<Frame> receive(const Frame& frame, uint64_t now_us);
    // Repeats the pending request when its time came; gives up after the
    // last try (Failed).
    std::vector<Frame> advance(uint64_t now_us);

    State state() const { return state_; }
    const Mac& bssid() const { return bssid_; }
    // The association id (without 0xC000) once associated.
    uint16_t aid() const { return aid_; }
    // The status of the refusing answer, or the reason of the departure.
    uint16_t last_code() const { return last_code_; }

private:
    Frame send(Frame f, uint64_t now_us);

    StationConfig config_;
    State state_ = State::Idle;
    Mac bssid_{};
    uint16_t aid_ = 0;
    uint16_t last_code_ = 0;
    uint16_t seq_ = 0;
    Frame pending_;
    uint64_t sent_us_ = 0;
    int sends_ = 0;
};

}  // namespace sim_peers
