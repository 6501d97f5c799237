#include "sim/air/ap_on_air.h"

#include "platform/sim_control.h"

namespace sim_air {

namespace {

constexpr size_t kHeaderLen = 24;

bool has_time_stamp(const std::vector<uint8_t>& f)
{
    const uint8_t subtype = sim_peers::mgmt_subtype(f);
    return (subtype == sim_peers::kBeacon || subtype == sim_peers::kProbeResp) && f.size() >= kHeaderLen + 8;
}

}  // namespace

ApOnAir::ApOnAir(Air& air, sim_peers::ScriptedAp& ap)
    : air_(air), ap_(ap), freq_(ap.config().freq_mhz()), rate_kbps_(sim_peers::lowest_basic_rate_kbps(ap.config().rates))
{
    air_.join(this, ap_.config().bssid.data(), freq_);
    next_beacon();
}

ApOnAir::~ApOnAir()
{
    if (plat::world_exists())
        plat::cancel_device_event(beacon_event_);
    air_.leave(this);
}

void ApOnAir::send(const sim_peers::Frame& frame)
{
    sim_peers::Frame f = frame;
    const bool unicast = f.size() >= 10 && !(f[4] & 1);
    if (f.size() >= 4) {
        const uint16_t duration = unicast ? Air::ack_duration_us(freq_, rate_kbps_) : 0;
        f[2] = (uint8_t)duration;
        f[3] = (uint8_t)(duration >> 8);
    }
    TxParams p;
    p.rate_kbps = rate_kbps_;
    p.rate_500k = (uint16_t)(rate_kbps_ / 500);
    if (has_time_stamp(f))
        p.at_start = [](std::vector<uint8_t>& bytes) { stamp_tsf(bytes, (uint64_t)plat::now_us()); };
    air_.transmit(this, f, p);
}

void ApOnAir::next_beacon()
{
    for (const sim_peers::Frame& b : ap_.advance((uint64_t)plat::now_us())) {
        if (silent_)
            continue;
        send(b);
        beacons_++;
    }
    const int64_t interval_us = (int64_t)(ap_.config().beacon_interval_tu ? ap_.config().beacon_interval_tu : 100) * 1024;
    const int64_t next_us = (plat::now_us() / interval_us + 1) * interval_us;
    beacon_event_ = plat::schedule_device_event(next_us * 10, [this] { next_beacon(); });
}

bool ApOnAir::send_data(const sim_peers::Mac& sta, const sim_peers::Mac& source, const std::vector<uint8_t>& body)
{
    const sim_peers::Frame f = ap_.data_to(sta, source, body);
    if (f.empty())
        return false;
    send(f);
    return true;
}

void ApOnAir::air_receive(const AirFrame& frame)
{
    if (silent_)
        return;
    for (const sim_peers::Frame& answer : ap_.receive(frame.bytes, (uint64_t)plat::now_us()))
        send(answer);
}

}  // namespace sim_air
