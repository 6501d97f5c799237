/*
 * Puts the frames it is handed on the air at one fixed rate and passes what it hears to the
 * device. Hearing a frame sends nothing back: answers come through send().
 */
#include "sim/air/p2p_device_on_air.h"

#include "sim/air/peer_send.h"

namespace sim_air {

namespace {

constexpr uint32_t kRateKbps = 6000;

}  // namespace

P2pDeviceOnAir::P2pDeviceOnAir(Air& air, sim_peers::ScriptedP2pDevice& device, uint16_t freq_mhz)
    : air_(air), device_(device), freq_(freq_mhz)
{
    air_.join(this, device_.config().mac.data(), freq_);
}

P2pDeviceOnAir::~P2pDeviceOnAir() { air_.leave(this); }

void P2pDeviceOnAir::send(const sim_peers::Frame& f) { send_as_peer(air_, this, freq_, kRateKbps, f); }

void P2pDeviceOnAir::air_receive(const AirFrame& frame) { device_.hear(frame.bytes); }

}  // namespace sim_air
