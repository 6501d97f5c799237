/*
 * Finishes a peer's 802.11 frame on its way to the air: the duration field is filled in from the
 * rate and band, and a beacon or probe response gets a callback that writes its time stamp. Beside
 * it stand the lowest rate of a band and a scheduler for beacon times on the simulated clock.
 */
#include "sim/air/peer_send.h"

#include "platform/sim_control.h"

namespace sim_air {

namespace {

constexpr size_t kHeaderLen = 24;
constexpr uint8_t kProbeResp = 0x50, kBeacon = 0x80;   // frame control byte 0
constexpr uint32_t kRate2GhzKbps = 1000;
constexpr uint32_t kRate5GhzKbps = 6000;
constexpr uint16_t kFirst5GhzMhz = 4900;
constexpr int64_t kTuUs = 1024;

bool has_time_stamp(const std::vector<uint8_t>& f)
{
    return f.size() >= kHeaderLen + 8 && (f[0] == kBeacon || f[0] == kProbeResp);
}

}  // namespace

void send_as_peer(Air& air, AirRadio* from, uint16_t freq_mhz, uint32_t rate_kbps, std::vector<uint8_t> f)
{
    // Bit 0 of byte 4 is the group bit of the receiver address. Group frames are not acknowledged,
    // so they carry duration 0.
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
    air.transmit(from, std::move(f), p);
}

uint32_t band_lowest_rate_kbps(uint16_t freq_mhz) { return freq_mhz >= kFirst5GhzMhz ? kRate5GhzKbps : kRate2GhzKbps; }

uint64_t at_next_tbtt(uint16_t beacon_interval_tu, std::function<void()> fn)
{
    const int64_t interval_us = (int64_t)(beacon_interval_tu ? beacon_interval_tu : 100) * kTuUs;
    // Strictly after now: at exactly 102400 us with 100 TU the quotient is 1 and the result
    // 204800, so a callback that schedules itself again never lands on the same instant.
    const int64_t next_us = (plat::now_us() / interval_us + 1) * interval_us;
    return plat::schedule_device_event(next_us * 10, std::move(fn));
}

}  // namespace sim_air
