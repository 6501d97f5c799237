/*
 * Connects a scripted ad hoc peer to the air. Joining starts a beacon event that re-arms itself
 * and sends whatever beacons the peer has due; heard frames go to the peer, and its answers are
 * sent at once at the fixed rate.
 */
#include "sim/air/ibss_on_air.h"

#include "platform/sim_control.h"
#include "sim/air/peer_send.h"

namespace sim_air {

IbssOnAir::IbssOnAir(Air& air, sim_peers::ScriptedIbssPeer& peer, const sim_peers::Mac& mac, uint16_t freq_mhz)
    : air_(air), peer_(peer), freq_(freq_mhz), rate_kbps_(band_lowest_rate_kbps(freq_mhz))
{
    air_.join(this, mac.data(), freq_);
    next_beacon();
}

IbssOnAir::~IbssOnAir()
{
    // The pending event captures this and must not fire after the object is gone.
    if (plat::world_exists())
        plat::cancel_device_event(beacon_event_);
    air_.leave(this);
}

void IbssOnAir::send(const sim_peers::Frame& f) { send_as_peer(air_, this, freq_, rate_kbps_, f); }

void IbssOnAir::next_beacon()
{
    for (const sim_peers::Frame& b : peer_.advance((uint64_t)plat::now_us())) {
        send(b);
        beacons_++;
    }
    // Armed even when the peer gave no beacon, so one that gets its IBSS later starts beaconing.
    beacon_event_ = at_next_tbtt(peer_.config().beacon_interval_tu, [this] { next_beacon(); });
}

bool IbssOnAir::send_data(const sim_peers::Mac& dest, const std::vector<uint8_t>& body)
{
    const sim_peers::Frame f = peer_.data_to(dest, body);
    if (f.empty())
        return false;
    send(f);
    return true;
}

void IbssOnAir::air_receive(const AirFrame& frame)
{
    for (const sim_peers::Frame& answer : peer_.receive(frame.bytes, (uint64_t)plat::now_us()))
        send(answer);
}

}  // namespace sim_air
