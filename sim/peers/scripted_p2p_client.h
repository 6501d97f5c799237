// A scripted Wi-Fi Direct client on the simulated air: it probes for a
// group ("DIRECT-" with its P2P element), joins the group owner that
// answers for its group's SSID as a station does (open system, its P2P
// element with Capability and Device Info in the association request) and
// exchanges data. It keeps its own reckoning of the group owner's TSF from
// the time stamps of the owner's beacons and probe responses, and the
// owner's Notice of Absence from beacons, probe responses, Notice of
// Absence and Presence Response frames, and holds what
// it would send while the owner is absent (a frame that could not end
// before an absence waits for its end). On cue: a null frame with the power
// management bit set or clear, a Presence Request, a public action frame.
// It knows nothing of the driver.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/peers/scripted_station.h"

namespace sim_peers {

struct P2pClientConfig {
    Mac mac{0x02, 0x5A, 0, 0, 0, 0x21};      // its interface address
    Mac device{0x02, 0x5A, 0, 0, 0, 0x20};   // its P2P device address
    std::string ssid = "DIRECT-kw";          // the group's SSID
    std::string name = "peer-client";
    uint16_t freq_mhz = 2437;
};

// One Notice of Absence descriptor; times in the group owner's TSF (low 32 bits).
struct NoaDescriptor {
    uint8_t count = 0;        // 1 one-shot, 255 continuous, else that many periods
    uint32_t duration = 0;
    uint32_t interval = 0;
    uint32_t start = 0;
};

struct NoaHeard {
    bool present = false;     // a NoA attribute was heard
    uint8_t index = 0;
    uint8_t ct_oppps = 0;     // bit 7 OppPS, bits 0-6 CTWindow (TU)
    std::vector<NoaDescriptor> desc;
};

// The NoA attribute of the P2P elements among the elements from offset on;
// false when there is none (or it does not fit its element).
bool parse_noa(const Frame& f, size_t off, NoaHeard* out);
// True when the descriptors put the owner away at its TSF time t.
bool noa_absent(const NoaHeard& noa, uint32_t t);
// The end of the absence holding t (t itself when none does).
uint32_t noa_absence_end(const NoaHeard& noa, uint32_t t);
// A P2P action frame (vendor-specific category) from `from` to `to` in
// the BSS: the subtype (1 Presence Request, 2 Presence Response, 0 Notice of
// Absence), the dialog token and a P2P element of the attributes.
Frame p2p_action_frame(const Mac& to, const Mac& from, const Mac& bssid, uint8_t subtype, uint8_t token,
                       const std::vector<uint8_t>& attributes, uint16_t seq);

class P2pClientOnAir : public sim_air::AirRadio {
public:
    P2pClientOnAir(sim_air::Air& air, const P2pClientConfig& config);
    ~P2pClientOnAir() override;
    P2pClientOnAir(const P2pClientOnAir&) = delete;
    P2pClientOnAir& operator=(const P2pClientOnAir&) = delete;

    // Starts over: the P2P probe request, then the join.
    void start();
    void air_receive(const sim_air::AirFrame& frame) override;

    const ScriptedStation& station() const { return station_; }
    bool associated() const { return station_.state() == ScriptedStation::State::Associated; }
    // Data to the DS through the group owner; false when not associated.
    bool send_data(const Mac& dest, const std::vector<uint8_t>& body);
    // A null data frame to the owner with the power-management bit as
    // given; false when not associated.
    bool send_null(bool power_save);
    // A Presence Request asking for the descriptor; false when not associated.
    bool send_presence_request(uint8_t token, const NoaDescriptor& wanted);
    // A public action frame (category 4) with the body after the category.
    void send_public_action(const Mac& to, const std::vector<uint8_t>& body);

    // The owner's TSF now as the client reckons it; false before a beacon or
    // probe response of the owner.
    bool go_tsf(uint64_t* tsf) const;
    const NoaHeard& noa() const { return noa_; }
    const std::vector<sim_air::AirFrame>& beacons() const { return beacons_; }
    // P2P action frames heard for it (Presence Responses, Notices of Absence).
    const std::vector<Frame>& p2p_actions() const { return p2p_actions_; }
    // Sends it held back for an absence of the owner.
    unsigned held() const { return held_; }

private:
    void send(Frame f);
    void drain();
    void tick();
    uint32_t rate_kbps() const { return config_.freq_mhz < 3000 ? 1000 : 6000; }

    sim_air::Air& air_;
    P2pClientConfig config_;
    ScriptedStation station_;
    bool tsf_known_ = false;
    int64_t tsf_offset_ = 0;    // owner's TSF minus the platform clock
    NoaHeard noa_;
    std::vector<sim_air::AirFrame> beacons_;
    std::vector<Frame> p2p_actions_;
    std::deque<Frame> queue_;
    uint64_t drain_event_ = 0;
    uint64_t tick_event_ = 0;
    uint16_t seq_ = 0x800;
    unsigned held_ = 0;
};

}  // namespace sim_peers
