#include "sim/air/peer_send.h"

#include "platform/sim_control.h"

namespace sim_air {

namespace {

constexpr size_t kHeaderLen = 24;
constexpr uint8_t kProbeResp = 0x50, kBeacon = 0x80;   // frame control byte 0

bool has_time_stamp(const std::vector<uint8_t>& f)
{
    return f.size() >= kHeaderLen + 8 && (f[0] == kBeacon || f[0] == kProbeResp);
}

}  // namespace

void send_as_peer(Air& air, AirRadio* from, uint16_t freq_mhz, uint32_t rate_kbps, std::vector<uint8_t> f)
{
    const bool unicast = f.size() >= 10 && !(f[4] & 1);
    if (f.size() >= 4) {
        const uint16_t duration = unicast ? Air::ack_duration_us(freq_mhz, rate_kbps) : 0;
        f[2] = (uint8_t)duration;
        f[3] = (uint8_t)(duration >> 8);
    }
    TxParams p;
    p.rate_kbps = rate_kbps;
    p.rate_500k = (uint16_t)(rate_kbps / 500);
    if (has_time_stamp(f))
        p.at_start = [](std::vector<uint8_t>& bytes) { stamp_tsf(bytes, (uint64_t)plat::now_us()); };
    air.transmit(from, f, p);
}

}  // namespace sim_air
