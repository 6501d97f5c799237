/*
 * Puts a scripted peer on the air as a radio: its beacons and answers are transmitted, and frames
 * heard are passed to it. While silent_ is set it neither sends nor takes in frames.
 */
#include "sim/air/amp_peer_on_air.h"

#include "platform/sim_control.h"
#include "sim/air/peer_send.h"
#include "sim/peers/scripted_ap.h"

namespace sim_air {

AmpPeerOnAir::AmpPeerOnAir(Air& air, sim_peers::ScriptedAmpPeer& peer)
    : air_(air), peer_(peer), freq_(sim_peers::channel_freq_mhz(peer.config().channel)),
      rate_kbps_(band_lowest_rate_kbps(freq_))
{
    air_.join(this, peer_.config().mac.data(), freq_);
    next_beacon();
}

AmpPeerOnAir::~AmpPeerOnAir()
{
    // The pending beacon event holds this object's pointer.
    if (plat::world_exists())
        plat::cancel_device_event(beacon_event_);
    air_.leave(this);
}

void AmpPeerOnAir::send(const sim_peers::Frame& frame)
{
    if (!silent_)
        send_as_peer(air_, this, freq_, rate_kbps_, frame);
}

void AmpPeerOnAir::next_beacon()
{
    // The peer is advanced even while silent, so its beacon schedule keeps running.
    for (const sim_peers::Frame& b : peer_.advance((uint64_t)plat::now_us())) {
        if (silent_)
            continue;
        send(b);
        beacons_++;
    }
    beacon_event_ = at_next_tbtt(peer_.config().beacon_interval_tu, [this] { next_beacon(); });
}

void AmpPeerOnAir::air_receive(const AirFrame& frame)
{
    if (silent_)
        return;
    for (const sim_peers::Frame& answer : peer_.receive(frame.bytes, (uint64_t)plat::now_us()))
        send(answer);
}

}  // namespace sim_air
