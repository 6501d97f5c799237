#include "sim/air/air.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/sim_control.h"

namespace sim_air {

namespace {

constexpr int64_t kPreambleUs = 20;       // OFDM preamble and SIGNAL; the longer DSSS one below 6 Mbit/s
constexpr int64_t kLongPreambleUs = 192;
constexpr size_t kFcsBytes = 4;
constexpr size_t kAckBytes = 10;

bool is_group(const std::vector<uint8_t>& f) { return f.size() < 10 || (f[4] & 1) != 0; }

bool is_cck(uint16_t freq, uint32_t kbps)
{
    return freq < 3000 && (kbps == 1000 || kbps == 2000 || kbps == 5500 || kbps == 11000);
}

uint16_t channel_flags(uint16_t freq, uint32_t rate_kbps)
{
    const uint16_t band = freq < 3000 ? 0x0080 : 0x0100;
    return band | (is_cck(freq, rate_kbps) ? 0x0020 : 0x0040);
}

void capture(PcapWriter* w, const std::vector<uint8_t>& bytes, uint64_t t_us, uint16_t freq, uint16_t rate_500k,
             uint32_t rate_kbps, int8_t rssi)
{
    if (!w)
        return;
    AirInfo info;
    info.rate_500k = rate_500k;
    info.freq_mhz = freq;
    info.chan_flags = channel_flags(freq, rate_kbps);
    info.signal_dbm = (int8_t)(Air::kNoiseFloorDbm + rssi);
    w->write(bytes, t_us, false, false, info);
}

}  // namespace

Air::~Air()
{
    if (plat::world_exists())
        for (uint64_t id : pending_)
            plat::cancel_device_event(id);
}

void Air::join(AirRadio* radio, const uint8_t mac[6], uint16_t freq_mhz)
{
    Member m;
    std::memcpy(m.mac, mac, 6);
    m.freq_mhz = freq_mhz;
    members_[radio] = m;
}

void Air::leave(AirRadio* radio)
{
    members_.erase(radio);
    for (auto it = links_.begin(); it != links_.end();)
        it = it->first.first == radio || it->first.second == radio ? links_.erase(it) : std::next(it);
}

void Air::tune(AirRadio* radio, uint16_t freq_mhz)
{
    auto it = members_.find(radio);
    if (it != members_.end())
        it->second.freq_mhz = freq_mhz;
}

uint16_t Air::channel_of(const AirRadio* radio) const
{
    auto it = members_.find(const_cast<AirRadio*>(radio));
    return it == members_.end() ? 0 : it->second.freq_mhz;
}

void Air::set_loss(uint32_t percent, uint64_t seed)
{
    loss_percent_ = percent;
    loss_draw_.seed(seed);
}

void Air::set_link_rssi(const AirRadio* a, const AirRadio* b, int8_t rssi)
{
    links_[{a, b}] = rssi;
    links_[{b, a}] = rssi;
}

int8_t Air::rssi_between(const AirRadio* a, const AirRadio* b) const
{
    auto it = links_.find({a, b});
    return it == links_.end() ? kDefaultRssi : it->second;
}

int64_t Air::airtime_us(size_t bytes, uint32_t rate_kbps)
{
    if (rate_kbps == 0)
        rate_kbps = 1000;
    const int64_t preamble = rate_kbps < 6000 || rate_kbps == 11000 ? kLongPreambleUs : kPreambleUs;
    const int64_t bits = (int64_t)(bytes + kFcsBytes) * 8;
    return preamble + (bits * 1000 + rate_kbps - 1) / rate_kbps;
}

bool Air::transmit(AirRadio* from, const std::vector<uint8_t>& bytes, const TxParams& params)
{
    auto sender = members_.find(from);
    if (sender == members_.end())
        return false;
    frames_sent_++;
    AirFrame f;
    f.bytes = bytes;
    f.freq_mhz = sender->second.freq_mhz;
    f.rate_500k = params.rate_500k;
    f.rate_kbps = params.rate_kbps;
    f.timestamp_us = (uint64_t)plat::now_us();

    const bool lost = loss_percent_ && loss_draw_() % 100 < loss_percent_;
    if (lost)
        lost_.push_back(bytes);
    bool acked = false;
    if (!lost && !is_group(bytes))
        for (const auto& m : members_)
            if (m.first != from && m.second.freq_mhz == f.freq_mhz && std::memcmp(m.second.mac, &bytes[4], 6) == 0)
                acked = true;
    uint8_t ack_to[6];
    std::memcpy(ack_to, sender->second.mac, 6);

    const int64_t end_100ns = (plat::now_us() + airtime_us(bytes.size(), params.rate_kbps)) * 10;
    auto id = std::make_shared<uint64_t>(0);
    *id = plat::schedule_device_event(end_100ns, [this, id, from, f, lost, acked, ack_to] {
        deliver(*id, from, f, lost, acked, ack_to);
    });
    pending_.insert(*id);
    return acked;
}

void Air::deliver(uint64_t id, AirRadio* from, const AirFrame& sent, bool lost, bool acked, const uint8_t ack_to[6])
{
    pending_.erase(id);
    capture(capture_, sent.bytes, sent.timestamp_us, sent.freq_mhz, sent.rate_500k, sent.rate_kbps, kDefaultRssi);
    if (lost)
        return;
    // Receivers are taken now: one that left or retuned meanwhile hears nothing.
    std::vector<std::pair<AirRadio*, int8_t>> hearers;
    for (const auto& m : members_)
        if (m.first != from && m.second.freq_mhz == sent.freq_mhz)
            hearers.push_back({m.first, rssi_between(from, m.first)});
    for (const auto& h : hearers) {
        if (members_.find(h.first) == members_.end())
            continue;   // left while an earlier receiver ran
        AirFrame f = sent;
        f.rssi = h.second;
        h.first->air_receive(f);
    }
    if (acked) {
        // The acknowledgement: control frame, subtype 13, to the sender.
        std::vector<uint8_t> ack(kAckBytes, 0);
        ack[0] = 0xD4;
        std::memcpy(&ack[4], ack_to, 6);
        const uint32_t ack_kbps = is_cck(sent.freq_mhz, sent.rate_kbps) ? 1000 : 6000;
        const uint64_t at = (uint64_t)plat::now_us() + kSifsUs;
        acks_sent_++;
        capture(capture_, ack, at, sent.freq_mhz, (uint16_t)(ack_kbps / 500), ack_kbps, kDefaultRssi);
    }
}

}  // namespace sim_air
