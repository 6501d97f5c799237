#include "sim/air/ibss_on_air.h"

#include "platform/sim_control.h"
#include "sim/air/peer_send.h"

namespace sim_air {

namespace {

constexpr uint32_t kRate2GhzKbps = 1000;
constexpr uint32_t kRate5GhzKbps = 6000;
constexpr uint16_t kFirst5GhzMhz = 4900;
constexpr int64_t kTuUs = 1024;

}  // namespace

IbssOnAir::IbssOnAir(Air& air, sim_peers::ScriptedIbssPeer& peer, const sim_peers::Mac& mac, uint16_t freq_mhz)
    : air_(air), peer_(peer), freq_(freq_mhz), rate_kbps_(freq_mhz >= kFirst5GhzMhz ? kRate5GhzKbps : kRate2GhzKbps)
{
    air_.join(this, mac.data(), freq_);
    next_beacon();
}

IbssOnAir::~IbssOnAir()
{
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
    const uint16_t tu = peer_.config().beacon_interval_tu;
    const int64_t interval_us = (int64_t)(tu ? tu : 100) * kTuUs;
    const int64_t next_us = (plat::now_us() / interval_us + 1) * interval_us;
    beacon_event_ = plat::schedule_device_event(next_us * 10, [this] { next_beacon(); });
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
