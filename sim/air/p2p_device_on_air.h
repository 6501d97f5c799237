// A scripted Wi-Fi Direct device on the simulated air, on its channel: it
// sends what the test hands it (probe requests, action frames and their
// retransmissions, probe responses, beacons) at 6 Mbit/s, as P2P devices
// send no 802.11b rates, and records every frame it hears.
#pragma once

#include <cstdint>

#include "sim/air/air.h"
#include "sim/peers/scripted_p2p_device.h"

namespace sim_air {

class P2pDeviceOnAir : public AirRadio {
public:
    // The device keeps its address as the air address; it must outlive this.
    P2pDeviceOnAir(Air& air, sim_peers::ScriptedP2pDevice& device, uint16_t freq_mhz);
    ~P2pDeviceOnAir() override;
    P2pDeviceOnAir(const P2pDeviceOnAir&) = delete;
    P2pDeviceOnAir& operator=(const P2pDeviceOnAir&) = delete;

    void send(const sim_peers::Frame& f);
    void air_receive(const AirFrame& frame) override;
    uint16_t freq() const { return freq_; }

private:
    Air& air_;
    sim_peers::ScriptedP2pDevice& device_;
    uint16_t freq_;
};

}  // namespace sim_air
