// A scripted station on the simulated air: it probes for its SSID on its
// channel, authenticates and associates with the access point that answers,
// sends again what stays unanswered, and keeps every beacon it hears. It
// speaks at the lowest basic rate of its band (1 Mbit/s on 2.4 GHz,
// 6 Mbit/s on 5 GHz).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/air.h"
#include "sim/peers/scripted_station.h"

namespace sim_air {

class StationOnAir : public AirRadio {
public:
    // The station keeps its address as the air address; it must outlive this.
    StationOnAir(Air& air, sim_peers::ScriptedStation& station, const sim_peers::Mac& mac, uint16_t freq_mhz);
    ~StationOnAir() override;
    StationOnAir(const StationOnAir&) = delete;
    StationOnAir& operator=(const StationOnAir&) = delete;

    // Starts over: a broadcast probe for the SSID.
    void start();
    void air_receive(const AirFrame& frame) override;
    // A data frame to the DS through the access point (the station's
    // data_to_ds); false when it cannot send one yet.
    bool send_data(const sim_peers::Mac& dest, const std::vector<uint8_t>& body);
    // Leaves the network (a deauthentication, reason 3); false when not associated.
    bool leave();
    // The beacons heard, in order.
    const std::vector<AirFrame>& beacons() const { return beacons_; }

private:
    void send(const sim_peers::Frame& f);
    void tick();

    Air& air_;
    sim_peers::ScriptedStation& station_;
    uint16_t freq_;
    uint32_t rate_kbps_;
    uint64_t tick_event_ = 0;
    std::vector<AirFrame> beacons_;
};

}  // namespace sim_air
