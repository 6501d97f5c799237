// A scripted BT-AMP peer on the simulated air, on its channel: its beacons
// go out at each target beacon transmission time, every frame it hears
// addressed to it is answered as the peer decides, and the test's requests
// (the peer as initiator: authentication and association into the other
// side's BSS, a deauthentication) go out through it. It speaks at the
// lowest basic rate of its band (1 Mbit/s on 2.4 GHz, 6 Mbit/s on 5 GHz)
// and, while silent, neither beacons, answers nor acknowledges.
#pragma once

#include <cstdint>

#include "sim/air/air.h"
#include "sim/peers/scripted_amp_peer.h"

namespace sim_air {

class AmpPeerOnAir : public AirRadio {
public:
    // The peer keeps its address as the air address; it must outlive this.
    AmpPeerOnAir(Air& air, sim_peers::ScriptedAmpPeer& peer);
    ~AmpPeerOnAir() override;
    AmpPeerOnAir(const AmpPeerOnAir&) = delete;
    AmpPeerOnAir& operator=(const AmpPeerOnAir&) = delete;

    void air_receive(const AirFrame& frame) override;
    bool air_acknowledges() const override { return !silent_; }
    // One of the peer's own frames (ScriptedAmpPeer's authenticate_into,
    // associate, deauthenticate) put on the air now.
    void send(const sim_peers::Frame& frame);
    void set_silent(bool silent) { silent_ = silent; }
    uint64_t beacons_sent() const { return beacons_; }
    uint16_t freq() const { return freq_; }

private:
    void next_beacon();

    Air& air_;
    sim_peers::ScriptedAmpPeer& peer_;
    uint16_t freq_;
    uint32_t rate_kbps_;
    bool silent_ = false;
    uint64_t beacon_event_ = 0;
    uint64_t beacons_ = 0;
};

}  // namespace sim_air
