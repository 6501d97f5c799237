// A scripted access point on the simulated air: its beacons go out at each
// target beacon transmission time (the time stamp field is its TSF, the
// virtual clock, as the frame starts), and every frame it hears on its
// channel is handed to it. It speaks as a real one does: its answers and
// data frames go at the lowest basic rate of its rate set (1 Mbit/s on
// 2.4 GHz, 6 Mbit/s on 5 GHz), behind the medium's busy period, and a
// unicast frame carries the duration of its acknowledgement. An HT access
// point with an agreement of its own to a station sends that TID's data as
// A-MPDUs at its MCS, one at a time, retrying what the Block Ack did not
// cover and moving the station's window with a Block Ack Request when it
// gives a frame up. Frames for a station that said it sleeps (its last
// frame had the power-management bit) are held by the access point: its
// beacons' TIM names the station, a PS-Poll fetches one, and they all go
// once it says it is awake. With its rate following the signal, its data
// frames to a station go at the rate the station's signal carries (what the
// station's receiver measures the link at as each goes out).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/ampdu_sender.h"
#include "sim/peers/scripted_ap.h"

namespace sim_air {

class ApOnAir : public AirRadio {
public:
    // The AP keeps its BSSID as the air address; it must outlive this. It
    // sits on its configured channel.
    ApOnAir(Air& air, sim_peers::ScriptedAp& ap);
    ~ApOnAir() override;
    ApOnAir(const ApOnAir&) = delete;
    ApOnAir& operator=(const ApOnAir&) = delete;

    void air_receive(const AirFrame& frame) override;
    bool air_acknowledges() const override { return !silent_; }
    uint64_t beacons_sent() const { return beacons_; }
    uint16_t freq() const { return freq_; }
    uint32_t rate_kbps() const { return rate_kbps_; }
    void set_rate_follows_signal(bool on) { follow_signal_ = on; }
    // Sends a data frame from the DS to an associated station (the AP's
    // data_to); false when the station is not associated.
    bool send_data(const sim_peers::Mac& sta, const sim_peers::Mac& source, const std::vector<uint8_t>& body);
    // A QoS data frame on the TID; under an agreement of the AP's it waits
    // for the next A-MPDU.
    bool send_qos_data(const sim_peers::Mac& sta, const sim_peers::Mac& source, const std::vector<uint8_t>& body,
                       uint8_t tid);
    // An ADDBA request, and a DELBA (see ScriptedAp); false when the station
    // is not associated.
    bool request_block_ack(const sim_peers::Mac& sta, uint8_t tid, uint16_t buffer_size = 64);
    bool send_delba(const sim_peers::Mac& sta, uint8_t tid, bool initiator);
    uint64_t ampdus_sent() const { return ampdu_.ampdus_sent(); }
    uint64_t bars_sent() const { return ampdu_.bars_sent(); }
    // No A-MPDU out and none waiting.
    bool aggregates_idle() { return ampdu_.idle(); }
    // WPA2: a group data frame from the DS (false before any station has
    // the group key), and a group-key rekey sent to every station.
    bool send_group_data(const sim_peers::Mac& source, const std::vector<uint8_t>& body);
    void rekey_group();
    // An access point gone silent (switched off): no beacon, no answer, no
    // acknowledgement until it speaks again.
    void set_silent(bool silent) { silent_ = silent; }
    // The access point retunes to another channel of its band and goes on
    // there (its beacons name it).
    void move_to(uint8_t channel);

private:
    void next_beacon();
    // The frame is handed to the air (given as a temporary, it is not copied).
    void send(sim_peers::Frame f);
    void queue_or_send(sim_peers::Frame f);

    Air& air_;
    sim_peers::ScriptedAp& ap_;
    uint16_t freq_;
    uint32_t rate_kbps_;
    bool silent_ = false;
    bool follow_signal_ = false;
    uint64_t beacon_event_ = 0;
    uint64_t beacons_ = 0;
    AmpduSender ampdu_;
};

}  // namespace sim_air
