// A scripted access point on the simulated air: its beacons go out at each
// target beacon transmission time, and every frame it hears on its channel
// is handed to it, its answers sent back at 1 Mbit/s (2.4 GHz) or 6 Mbit/s,
// and so are the data frames it is asked to send to a station.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/air.h"
#include "sim/peers/scripted_ap.h"

namespace sim_air {

class ApOnAir : public AirRadio {
public:
    // The AP keeps its BSSID as the air address; it must outlive this.
    ApOnAir(Air& air, sim_peers::ScriptedAp& ap, uint16_t freq_mhz);
    ~ApOnAir() override;
    ApOnAir(const ApOnAir&) = delete;
    ApOnAir& operator=(const ApOnAir&) = delete;

    void air_receive(const AirFrame& frame) override;
    uint64_t beacons_sent() const { return beacons_; }
    // Sends a data frame from the DS to an associated station (the AP's
    // data_to); false when the station is not associated.
    bool send_data(const sim_peers::Mac& sta, const sim_peers::Mac& source, const std::vector<uint8_t>& body);

private:
    void next_beacon();
    void send(const sim_peers::Frame& f);

    Air& air_;
    sim_peers::ScriptedAp& ap_;
    uint16_t freq_;
    uint64_t beacon_event_ = 0;
    uint64_t beacons_ = 0;
};

}  // namespace sim_air
