// A scripted Wi-Fi Direct group owner on the simulated air: a scripted
// access point (probe answers, open authentication, association, data and
// power save) whose beacons and answers carry the owner's P2P element
// (Capability with group formation on cue, Device ID, and its Notice of
// Absence: each change a new index) and its WSC element (Selected Registrar
// on cue). It keeps its own TSF, ahead of the platform clock by a set
// amount: its beacons go at the TBTTs of that TSF, their time stamps and
// the NoA start times are in it. While absent, by its NoA or by
// opportunistic power save (outside the CTWindow once every associated
// client sleeps), it is away: no beacon, no answer, no acknowledgement, and
// what is sent to it then is not heard (it records each such frame). On
// cue it sends a Notice of Absence action frame, and it serves U-APSD: a
// QoS data or QoS Null frame with the power-management bit from a client
// that asked for U-APSD releases what is held for it, the last frame with
// EOSP (a QoS Null with EOSP when nothing is held). It knows nothing of the
// driver.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_p2p_client.h"

namespace sim_peers {

struct P2pGoConfig {
    ApConfig ap;                                  // its interface address (BSSID), group SSID, channel, rates
    Mac device{0x02, 0x6B, 0x65, 0x6C, 0, 0x01};  // its P2P device address (Device ID)
    int64_t tsf_ahead_us = 0;                     // its TSF minus the platform clock
    bool group_formation = false;
    bool selected_registrar = false;
    bool uapsd = false;                           // WMM with U-APSD offered (the AP's wmm set with it)
};

// One frame it heard, or would have heard had it been present.
struct GoHeard {
    Frame bytes;
    uint64_t tsf = 0;       // its TSF as the frame began
    bool absent = false;    // it was away then (the frame went unheard)
    bool in_noa = false;    //   by its NoA
};

class P2pGoOnAir : public sim_air::AirRadio {
public:
    P2pGoOnAir(sim_air::Air& air, const P2pGoConfig& config);
    ~P2pGoOnAir() override;
    P2pGoOnAir(const P2pGoOnAir&) = delete;
    P2pGoOnAir& operator=(const P2pGoOnAir&) = delete;

    void air_receive(const sim_air::AirFrame& frame) override;
    bool air_acknowledges() const override;

    // Its TSF now.
    uint64_t tsf() const;
    // The group capability's group-formation bit and the WSC Selected
    // Registrar, from now on.
    void set_ready(bool group_formation, bool selected_registrar);
    // Announces a new Notice of Absence (a new index): CTWindow in TU
    // (0-127), OppPS, descriptors with start times in its TSF (at most 4).
    void set_noa(uint8_t ct_window, bool opp_ps, const std::vector<NoaDescriptor>& desc);
    // Announces none from now on (its next one takes a new index).
    void clear_noa();
    const NoaHeard& noa() const { return noa_; }
    // A Notice of Absence action frame of the current NoA to the client.
    void send_noa_action(const Mac& to);
    // Switched off (nothing sent, heard or acknowledged), or on again.
    void set_silent(bool silent) { silent_ = silent; }
    // Whether it is away at its TSF time t (by its NoA, or under OppPS
    // outside the CTWindow with every associated client asleep).
    bool absent_at(uint64_t t) const;
    bool in_noa_at(uint64_t t) const;
    // Data from the DS to an associated client (QoS data when the client
    // asked for QoS; held while it sleeps); false when not associated.
    bool send_data(const Mac& sta, const Mac& source, const std::vector<uint8_t>& body, uint8_t tid = 0);

    ScriptedAp& ap() { return ap_; }
    const std::vector<GoHeard>& heard() const { return heard_; }
    uint64_t beacons_sent() const { return beacons_; }
    // TBTTs it stayed silent at (away, or switched off).
    uint64_t beacons_skipped() const { return skipped_; }
    // U-APSD service periods it ran, and the frames it sent away in them.
    unsigned service_periods() const { return service_periods_; }
    // The U-APSD flags (QoS Info bits 0-3: VO, VI, BK, BE) a client asked for.
    uint8_t uapsd_flags(const Mac& sta) const;

private:
    void next_beacon();
    void rebuild_elements();
    void send(Frame f);
    void transmit(Frame f);
    void drain();
    uint64_t presence_after(uint64_t t) const;
    uint64_t interval_us() const;
    bool all_clients_asleep() const;
    std::vector<Frame> serve_uapsd(const Frame& f);
    void note_association(const Frame& f);

    sim_air::Air& air_;
    P2pGoConfig config_;
    ScriptedAp ap_;
    uint16_t freq_;
    uint32_t rate_kbps_;
    NoaHeard noa_;
    uint8_t next_index_ = 1;
    bool silent_ = false;
    std::deque<Frame> queue_;
    uint64_t beacon_event_ = 0;
    uint64_t drain_event_ = 0;
    uint64_t beacons_ = 0;
    uint64_t skipped_ = 0;
    unsigned service_periods_ = 0;
    uint8_t token_ = 1;
    uint16_t seq_ = 0x600;
    std::vector<GoHeard> heard_;
    std::set<Mac> clients_;
    std::vector<std::pair<Mac, uint8_t>> uapsd_;
};

}  // namespace sim_peers
