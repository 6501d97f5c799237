/*
 * Connects a scripted access point to the air and the virtual clock. A beacon event that re-arms
 * itself asks the AP for its due beacons, and heard frames go to the AP, whose answers are sent at
 * once. Data to a station passes through queue_or_send(), where the A-MPDU sender or the AP's hold
 * may keep it; the rest goes out through send(), which picks the rate.
 */
#include "sim/air/ap_on_air.h"

#include "platform/sim_control.h"
#include "sim/air/peer_send.h"
#include "sim/air/signal_rate.h"

namespace sim_air {

// The lambdas given to ampdu_ read the members at each call, so a change of channel or silence
// counts from the next pump.
ApOnAir::ApOnAir(Air& air, sim_peers::ScriptedAp& ap)
    : air_(air), ap_(ap), freq_(ap.config().freq_mhz()), rate_kbps_(sim_peers::lowest_basic_rate_kbps(ap.config().rates)),
      ampdu_(
          air, this, ap.config().bssid,
          [this](const sim_peers::Mac& sta, uint8_t tid) { return ap_.tx_agreement(sta, tid); },
          [this] { return AmpduSender::Setup{freq_, rate_kbps_, ap_.config().ht, silent_}; })
{
    air_.join(this, ap_.config().bssid.data(), freq_);
    next_beacon();
}

ApOnAir::~ApOnAir()
{
    // The pending beacon event captures this, so it is cancelled before the object goes, provided
    // the simulated world still exists.
    if (plat::world_exists())
        plat::cancel_device_event(beacon_event_);
    air_.leave(this);
}

void ApOnAir::send(sim_peers::Frame frame)
{
    uint32_t rate = rate_kbps_;
    int8_t rssi = 0;
    // Ten bytes reach the end of address 1, whose first byte has its low bit clear for unicast.
    // The type bits pick data: 0x88 & 0x0C is 0x08, while a beacon's 0x80 gives 0.
    const bool unicast_data = frame.size() >= 10 && (frame[0] & 0x0C) == 0x08 && !(frame[4] & 1);
    if (follow_signal_ && unicast_data && air_.measured_by(this, &frame[4], &rssi))
        rate = rate_for_signal_kbps(rssi, rate_kbps_);
    send_as_peer(air_, this, freq_, rate, std::move(frame));
}

void ApOnAir::next_beacon()
{
    for (sim_peers::Frame& b : ap_.advance((uint64_t)plat::now_us())) {
        // The AP is advanced even while silent; its beacons are then dropped uncounted, and the
        // event below is still armed, so beaconing resumes without a restart.
        if (silent_)
            continue;
        send(std::move(b));
        beacons_++;
    }
    beacon_event_ = at_next_tbtt(ap_.config().beacon_interval_tu, [this] { next_beacon(); });
}

bool ApOnAir::send_data(const sim_peers::Mac& sta, const sim_peers::Mac& source, const std::vector<uint8_t>& body)
{
    sim_peers::Frame f = ap_.data_to(sta, source, body);
    if (f.empty())
        return false;
    queue_or_send(std::move(f));
    return true;
}

bool ApOnAir::send_qos_data(const sim_peers::Mac& sta, const sim_peers::Mac& source, const std::vector<uint8_t>& body,
                            uint8_t tid)
{
    sim_peers::Frame f = ap_.qos_data_to(sta, source, body, tid);
    if (f.empty())
        return false;
    queue_or_send(std::move(f));
    return true;
}

void ApOnAir::queue_or_send(sim_peers::Frame f)
{
    // The order matters: a frame taken into an agreement's window never reaches hold(), and only
    // one that neither keeps is sent now.
    if (ampdu_.queue(f) || ap_.hold(f))
        return;
    send(std::move(f));
}

bool ApOnAir::request_block_ack(const sim_peers::Mac& sta, uint8_t tid, uint16_t buffer_size)
{
    sim_peers::Frame f = ap_.addba_request_to(sta, tid, buffer_size);
    if (f.empty())
        return false;
    send(std::move(f));
    return true;
}

bool ApOnAir::send_delba(const sim_peers::Mac& sta, uint8_t tid, bool initiator)
{
    sim_peers::Frame f = ap_.delba_to(sta, tid, initiator);
    if (f.empty())
        return false;
    send(std::move(f));
    return true;
}

bool ApOnAir::send_group_data(const sim_peers::Mac& source, const std::vector<uint8_t>& body)
{
    sim_peers::Frame f = ap_.group_data(source, body);
    if (f.empty())
        return false;
    send(std::move(f));
    return true;
}

void ApOnAir::rekey_group()
{
    for (sim_peers::Frame& f : ap_.rekey_group())
        send(std::move(f));
}

void ApOnAir::air_receive(const AirFrame& frame)
{
    if (silent_)
        return;
    for (sim_peers::Frame& answer : ap_.receive(frame.bytes, (uint64_t)plat::now_us()))
        send(std::move(answer));
}

void ApOnAir::move_to(uint8_t channel)
{
    // The channel is set first, because freq_ is then read back from the AP's configuration.
    // rate_kbps_ stays as the constructor set it.
    ap_.set_channel(channel);
    freq_ = ap_.config().freq_mhz();
    air_.tune(this, freq_);
}

}  // namespace sim_air
