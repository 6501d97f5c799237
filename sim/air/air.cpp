#include "sim/air/air.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/sim_control.h"

namespace sim_air {

namespace {

constexpr int64_t kOfdmPreambleUs = 20;       // L-STF, L-LTF, L-SIG
constexpr int64_t kHtPreambleUs = 36;         // the legacy part, HT-SIG, HT-STF, one HT-LTF
constexpr int64_t kLongPreambleUs = 192;      // DSSS long preamble and PLCP header
constexpr int64_t kSymbolUs = 4;
constexpr int64_t kServiceAndTailBits = 16 + 6;
constexpr int64_t kOfdmDifsUs = 34;           // SIFS 16 + 2 slots of 9
constexpr int64_t kDsssDifsUs = 50;           // SIFS 10 + 2 slots of 20
constexpr size_t kFcsBytes = 4;
constexpr size_t kAckBytes = 10;

bool is_group(const std::vector<uint8_t>& f) { return f.size() < 10 || (f[4] & 1) != 0; }

bool is_dsss_rate(uint32_t kbps) { return kbps == 1000 || kbps == 2000 || kbps == 5500 || kbps == 11000; }

bool is_cck(uint16_t freq, uint32_t kbps) { return freq < 3000 && is_dsss_rate(kbps); }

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

void stamp_tsf(std::vector<uint8_t>& frame, uint64_t tsf_us)
{
    constexpr size_t kHeaderLen = 24;
    if (frame.size() < kHeaderLen + 8)
        return;
    for (int i = 0; i < 8; i++)
        frame[kHeaderLen + i] = (uint8_t)(tsf_us >> (8 * i));
}

Air::~Air()
{
    if (plat::world_exists())
        for (uint64_t id : events_)
            plat::cancel_device_event(id);
}

uint64_t Air::at(int64_t t_us, std::function<void()> fn)
{
    auto id = std::make_shared<uint64_t>(0);
    *id = plat::schedule_device_event(t_us * 10, [this, id, fn = std::move(fn)] {
        events_.erase(*id);
        fn();
    });
    events_.insert(*id);
    return *id;
}

void Air::join(AirRadio* radio, const uint8_t mac[6], uint16_t freq_mhz)
{
    Member m;
    std::memcpy(m.mac, mac, 6);
    m.freq_mhz = freq_mhz;
    members_[radio] = std::move(m);
}

void Air::leave(AirRadio* radio)
{
    auto it = members_.find(radio);
    if (it != members_.end()) {
        if (it->second.wake && plat::world_exists()) {
            plat::cancel_device_event(it->second.wake);
            events_.erase(it->second.wake);
        }
        members_.erase(it);
    }
    for (auto l = links_.begin(); l != links_.end();)
        l = l->first.first == radio || l->first.second == radio ? links_.erase(l) : std::next(l);
}

void Air::tune(AirRadio* radio, uint16_t freq_mhz)
{
    auto it = members_.find(radio);
    if (it == members_.end() || it->second.freq_mhz == freq_mhz)
        return;
    it->second.freq_mhz = freq_mhz;
    // A frame waiting for the old channel's medium now waits for the new one's.
    if (it->second.wake) {
        plat::cancel_device_event(it->second.wake);
        events_.erase(it->second.wake);
        it->second.wake = 0;
    }
    try_start(radio);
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

int64_t Air::airtime_us(size_t bytes, uint32_t rate_kbps, bool ht)
{
    if (rate_kbps == 0)
        rate_kbps = 1000;
    const int64_t bits = (int64_t)(bytes + kFcsBytes) * 8;
    if (!ht && is_dsss_rate(rate_kbps))
        return kLongPreambleUs + (bits * 1000 + rate_kbps - 1) / rate_kbps;
    const int64_t bits_per_symbol = std::max<int64_t>(1, (int64_t)rate_kbps * kSymbolUs / 1000);
    const int64_t symbols = (kServiceAndTailBits + bits + bits_per_symbol - 1) / bits_per_symbol;
    return (ht ? kHtPreambleUs : kOfdmPreambleUs) + symbols * kSymbolUs;
}

int64_t Air::sifs_us(uint16_t freq_mhz) { return freq_mhz < 3000 ? 10 : 16; }

int64_t Air::difs_us(uint16_t freq_mhz, uint32_t rate_kbps)
{
    return is_cck(freq_mhz, rate_kbps) ? kDsssDifsUs : kOfdmDifsUs;
}

uint32_t Air::ack_rate_kbps(uint16_t freq_mhz, uint32_t rate_kbps)
{
    return is_cck(freq_mhz, rate_kbps) ? 1000 : 6000;
}

uint16_t Air::ack_duration_us(uint16_t freq_mhz, uint32_t rate_kbps)
{
    return (uint16_t)(sifs_us(freq_mhz) + airtime_us(kAckBytes, ack_rate_kbps(freq_mhz, rate_kbps)));
}

size_t Air::queued() const
{
    size_t n = 0;
    for (const auto& m : members_)
        n += m.second.queue.size();
    return n;
}

bool Air::busy(uint16_t freq_mhz) const
{
    auto it = busy_until_us_.find(freq_mhz);
    return it != busy_until_us_.end() && plat::now_us() < it->second;
}

void Air::transmit(AirRadio* from, const std::vector<uint8_t>& bytes, const TxParams& params, TxDone done)
{
    auto it = members_.find(from);
    if (it == members_.end())
        return;
    it->second.queue.push_back(Pending{bytes, params, std::move(done)});
    try_start(from);
}

// The head frame of the radio goes on the air when the radio is not busy
// with an earlier one and its channel has been idle for DIFS; otherwise the
// radio looks again when that time comes.
void Air::try_start(AirRadio* radio)
{
    auto it = members_.find(radio);
    if (it == members_.end())
        return;
    Member& m = it->second;
    if (m.sending || m.wake || m.queue.empty())
        return;
    auto busy = busy_until_us_.find(m.freq_mhz);
    if (busy == busy_until_us_.end()) {
        start(radio, m);   // a channel never used has been idle long enough
        return;
    }
    const int64_t idle_at = busy->second + difs_us(m.freq_mhz, m.queue.front().params.rate_kbps);
    if (plat::now_us() >= idle_at) {
        start(radio, m);
        return;
    }
    m.wake = at(idle_at, [this, radio] {
        auto w = members_.find(radio);
        if (w == members_.end())
            return;
        w->second.wake = 0;
        try_start(radio);
    });
}

void Air::start(AirRadio* radio, Member& m)
{
    Pending p = std::move(m.queue.front());
    m.queue.pop_front();
    m.sending = true;
    frames_sent_++;
    in_flight_++;
    if (p.params.at_start)
        p.params.at_start(p.bytes);

    AirFrame f;
    f.bytes = std::move(p.bytes);
    f.freq_mhz = m.freq_mhz;
    f.rate_500k = p.params.rate_500k;
    f.rate_kbps = p.params.rate_kbps;
    f.timestamp_us = (uint64_t)plat::now_us();
    capture(capture_, f.bytes, f.timestamp_us, f.freq_mhz, f.rate_500k, f.rate_kbps, kDefaultRssi);

    const bool lost = loss_percent_ && loss_draw_() % 100 < loss_percent_;
    if (lost)
        lost_.push_back(f.bytes);
    const bool want_ack = !is_group(f.bytes) && !p.params.no_ack;
    uint8_t to[6] = {};
    if (f.bytes.size() >= 10)
        std::memcpy(to, &f.bytes[4], 6);
    const int64_t end = plat::now_us() + airtime_us(f.bytes.size(), f.rate_kbps, f.rate_500k == 0);
    // The channel is held through the acknowledgement the frame asks for;
    // when none comes the hold is shortened at the frame's end.
    busy_until_us_[m.freq_mhz] =
        want_ack ? end + ack_duration_us(m.freq_mhz, f.rate_kbps) : end;
    at(end, [this, radio, f, lost, want_ack, to, done = std::move(p.done)]() mutable {
        finish(radio, f, lost, want_ack, to, std::move(done));
    });
}

void Air::finish(AirRadio* from, const AirFrame& sent, bool lost, bool want_ack, const uint8_t to[6], TxDone done)
{
    in_flight_--;
    const int64_t end = plat::now_us();
    bool acked = false;
    if (want_ack && !lost)
        for (const auto& m : members_)
            if (m.first != from && m.second.freq_mhz == sent.freq_mhz &&
                (std::memcmp(m.second.mac, to, 6) == 0 || m.first->air_owns(to)) && m.first->air_acknowledges())
                acked = true;
    const uint32_t ack_kbps = ack_rate_kbps(sent.freq_mhz, sent.rate_kbps);
    const int64_t over = want_ack ? end + ack_duration_us(sent.freq_mhz, sent.rate_kbps) : end;
    if (acked) {
        // The acknowledgement: control frame, subtype 13, to the frame's
        // transmitter.
        auto s = members_.find(from);
        std::vector<uint8_t> ack(kAckBytes, 0);
        ack[0] = 0xD4;
        if (sent.bytes.size() >= 16)
            std::memcpy(&ack[4], &sent.bytes[10], 6);
        else if (s != members_.end())
            std::memcpy(&ack[4], s->second.mac, 6);
        const uint16_t freq = sent.freq_mhz;
        at(end + sifs_us(freq), [this, ack, freq, ack_kbps] {
            acks_sent_++;
            capture(capture_, ack, (uint64_t)plat::now_us(), freq, (uint16_t)(ack_kbps / 500), ack_kbps,
                    kDefaultRssi);
        });
    } else if (want_ack) {
        // Nobody answers: the channel is free at the frame's end.
        busy_until_us_[sent.freq_mhz] = end;
        recheck_waiters(sent.freq_mhz);
    }

    // Receivers are taken now: one that left or retuned meanwhile hears nothing.
    std::vector<std::pair<AirRadio*, int8_t>> hearers;
    for (const auto& m : members_)
        if (!lost && m.first != from && m.second.freq_mhz == sent.freq_mhz)
            hearers.push_back({m.first, rssi_between(from, m.first)});
    for (const auto& h : hearers) {
        if (members_.find(h.first) == members_.end())
            continue;   // left while an earlier receiver ran
        AirFrame f = sent;
        f.rssi = h.second;
        h.first->air_receive(f);
    }

    TxResult result;
    result.acked = acked;
    result.start_us = sent.timestamp_us;
    result.end_us = (uint64_t)end;
    if (over <= end)
        sender_done(from, std::move(done), result);
    else
        at(over, [this, from, done = std::move(done), result]() mutable { sender_done(from, std::move(done), result); });
}

void Air::sender_done(AirRadio* from, TxDone done, const TxResult& result)
{
    auto it = members_.find(from);
    if (it == members_.end())
        return;   // the sender left: nobody to tell
    it->second.sending = false;
    if (done)
        done(result);
    try_start(from);
}

// Radios waiting on the channel look at the medium again (it became free
// earlier than they were told).
void Air::recheck_waiters(uint16_t freq_mhz)
{
    std::vector<AirRadio*> waiting;
    for (auto& m : members_)
        if (m.second.freq_mhz == freq_mhz && m.second.wake) {
            plat::cancel_device_event(m.second.wake);
            events_.erase(m.second.wake);
            m.second.wake = 0;
            waiting.push_back(m.first);
        }
    for (AirRadio* r : waiting)
        try_start(r);
}

}  // namespace sim_air
