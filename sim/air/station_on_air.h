// A scripted station on the simulated air: it probes for its SSID on its
// channel, authenticates and associates with the access point that answers,
// sends again what stays unanswered, and keeps every beacon it hears. It
// speaks at the lowest basic rate of its band (1 Mbit/s on 2.4 GHz,
// 6 Mbit/s on 5 GHz). An HT station with an agreement of its own sends
// that TID's QoS data as A-MPDUs at its MCS, as the HT access point does.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/ampdu_sender.h"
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
    // Starts over at the authentication with a BSSID it knows.
    void start_at(const sim_peers::Mac& bssid);
    // Held once authenticated (associate_later): sends its association
    // request; false in any other state.
    bool associate();
    void air_receive(const AirFrame& frame) override;
    // A data frame to the DS through the access point (the station's
    // data_to_ds); false when it cannot send one yet.
    bool send_data(const sim_peers::Mac& dest, const std::vector<uint8_t>& body);
    // QoS data to the DS on the TID: under an agreement of its own it waits
    // for the next A-MPDU; false when it cannot send one.
    bool send_qos_data(const sim_peers::Mac& dest, const std::vector<uint8_t>& body, uint8_t tid);
    // Its ADDBA request, and a DELBA (see ScriptedStation); false when not associated.
    bool request_block_ack(uint8_t tid, uint16_t buffer_size = 64);
    bool send_delba(uint8_t tid, bool initiator);
    uint64_t ampdus_sent() const { return ampdu_.ampdus_sent(); }
    uint64_t bars_sent() const { return ampdu_.bars_sent(); }
    bool aggregates_idle() { return ampdu_.idle(); }
    // Any frame of the station's, as it would send it (a frame a script
    // builds, a replayed or forged one).
    void send_frame(const sim_peers::Frame& f) { send(f); }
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
    AmpduSender ampdu_;
};

}  // namespace sim_air
