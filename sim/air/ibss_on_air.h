// A scripted ad hoc peer on the simulated air, on its channel: its beacons
// go out every beacon interval once it has an IBSS, what it hears is
// answered at the band's lowest basic rate, and the test's data goes out
// through it.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/air.h"
#include "sim/peers/scripted_ibss_peer.h"

namespace sim_air {

class IbssOnAir : public AirRadio {
public:
    // The peer keeps its address as the air address; it must outlive this.
    IbssOnAir(Air& air, sim_peers::ScriptedIbssPeer& peer, const sim_peers::Mac& mac, uint16_t freq_mhz);
    ~IbssOnAir() override;
    IbssOnAir(const IbssOnAir&) = delete;
    IbssOnAir& operator=(const IbssOnAir&) = delete;

    void air_receive(const AirFrame& frame) override;
    // A data frame of the peer's IBSS to the destination; false without one.
    bool send_data(const sim_peers::Mac& dest, const std::vector<uint8_t>& body);
    int beacons() const { return beacons_; }

private:
    void send(const sim_peers::Frame& f);
    void next_beacon();

    Air& air_;
    sim_peers::ScriptedIbssPeer& peer_;
    uint16_t freq_;
    uint32_t rate_kbps_;
    uint64_t beacon_event_ = 0;
    int beacons_ = 0;
};

}  // namespace sim_air
