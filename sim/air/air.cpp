/*
 * Runs a shared radio medium as timed events on the platform's clock. A transmitted frame is
 * queued at its sender; try_start lets the head go once the sender and the channel are free, start
 * fixes its losses, airtime and channel hold, and finish, at the frame's end, works out the answer
 * and hands the frame to the hearers. sender_done then runs the completion and tries the next
 * frame. A radio's sending and wake fields and the per-channel busy_until_us_ keep frames from
 * overlapping. The static functions supply the 802.11 timing behind these steps.
 */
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

// The receiver address is bytes 4 to 9, and the low bit of its first byte marks a group. A frame
// too short to hold the address counts as group too, so it has no receiver and nobody answers it.
bool is_group(const std::vector<uint8_t>& f) { return f.size() < 10 || (f[4] & 1) != 0; }

bool is_dsss_rate(uint32_t kbps) { return kbps == 1000 || kbps == 2000 || kbps == 5500 || kbps == 11000; }

bool is_cck(uint16_t freq, uint32_t kbps) { return freq < 3000 && is_dsss_rate(kbps); }

uint16_t channel_flags(uint16_t freq, uint32_t rate_kbps)
{
    // One band bit is joined with one modulation bit: 2412 MHz at 1000 kbit/s gives 0x00A0, 5180
    // MHz at 6000 kbit/s gives 0x0140.
    const uint16_t band = freq < 3000 ? 0x0080 : 0x0100;
    return band | (is_cck(freq, rate_kbps) ? 0x0020 : 0x0040);
}

void capture(PcapWriter* w, const std::vector<uint8_t>& bytes, uint64_t t_us, uint16_t freq, uint16_t rate_500k,
             uint32_t rate_kbps, int8_t rssi, const AirFrame* ht = nullptr)
{
    if (!w)
        return;
    AirInfo info;
    info.rate_500k = rate_500k;
    info.freq_mhz = freq;
    info.chan_flags = channel_flags(freq, rate_kbps);
    // The RSSI counts up from the noise floor: the default 40 becomes -95 + 40 = -55 dBm.
    info.signal_dbm = (int8_t)(Air::kNoiseFloorDbm + rssi);
    if (ht) {
        info.mcs = ht->mcs;
        info.ht40 = ht->ht40;
        info.short_gi = ht->short_gi;
        info.ampdu_ref = ht->ampdu_ref;
        info.ampdu_last = ht->ampdu_last;
    }
    w->write(bytes, t_us, false, false, info);
}

// 802.11n data bits per OFDM symbol of one spatial stream, MCS 0-7, 20 and 40 MHz.
constexpr uint16_t kHtBitsPerSymbol[8][2] = {
    {26, 54}, {52, 108}, {78, 162}, {104, 216}, {156, 324}, {208, 432}, {234, 486}, {260, 540},
};
constexpr int64_t kLegacyPartUs = 20;     // L-STF, L-LTF, L-SIG
constexpr int64_t kHtSigStfUs = 8 + 4;    // HT-SIG, HT-STF
constexpr int64_t kHtLtfUs = 4;
constexpr size_t kDelimiterBytes = 4;

bool is_bar(const std::vector<uint8_t>& f) { return f.size() >= kBlockAckReqLen && f[0] == kFcBlockAckReq; }

}  // namespace

void stamp_tsf(std::vector<uint8_t>& frame, uint64_t tsf_us)
{
    constexpr size_t kHeaderLen = 24;
    // The field takes bytes 24 to 31, so a frame under 32 bytes is left unchanged.
    if (frame.size() < kHeaderLen + 8)
        return;
    for (int i = 0; i < 8; i++)
        frame[kHeaderLen + i] = (uint8_t)(tsf_us >> (8 * i));
}

Air::~Air()
{
    // Pending events hold this object's pointer and must not outlive it. Once the world is gone
    // there is nothing left to cancel them in.
    if (plat::world_exists())
        for (uint64_t id : events_)
            plat::cancel_device_event(id);
}

uint64_t Air::at(int64_t t_us, std::function<void()> fn)
{
    // The event must erase its own id, which is known only once scheduling has returned, so both
    // sides share a box that is filled afterwards. The platform is given tenths of a microsecond:
    // 50 µs becomes 500.
    auto id = std::make_shared<uint64_t>(0);
    *id = plat::schedule_device_event(t_us * 10, [this, id, fn = std::move(fn)] {
        // Erased before fn runs, so that events_ holds only events that can still be cancelled.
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
    // Links, loss figures and the scoreboard are keyed by the radio's pointer. They go with it, or
    // a later radio at the same address would inherit them.
    for (auto l = links_.begin(); l != links_.end();)
        l = l->first.first == radio || l->first.second == radio ? links_.erase(l) : std::next(l);
    for (auto l = link_loss_.begin(); l != link_loss_.end();)
        l = l->first.first.first == radio || l->first.first.second == radio ? link_loss_.erase(l) : std::next(l);
    for (auto l = answer_loss_.begin(); l != answer_loss_.end();)
        l = l->first.first == radio || l->first.second == radio ? answer_loss_.erase(l) : std::next(l);
    boards_.erase(radio);
}

// Affects frames not yet started: one on the air carries its channel in Sent and ends on the old
// one.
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
        // try_start returns at once while wake is set, so it has to be cleared first.
        it->second.wake = 0;
    }
    try_start(radio);
}

uint16_t Air::channel_of(const AirRadio* radio) const
{
    // The map's key is a non-const pointer; the cast serves the lookup and nothing is changed
    // through it. A radio that has not joined gives 0.
    auto it = members_.find(const_cast<AirRadio*>(radio));
    return it == members_.end() ? 0 : it->second.freq_mhz;
}

void Air::set_loss(uint32_t percent, uint64_t seed)
{
    loss_percent_ = percent;
    // Reseeding makes a run repeatable: the same seed and the same order of draws lose the same
    // frames.
    loss_draw_.seed(seed);
}

void Air::set_link_loss(const AirRadio* from, const AirRadio* to, int mcs, uint32_t percent)
{
    link_loss_[{{from, to}, mcs}] = percent;
}

void Air::set_answer_loss(const AirRadio* answering, const AirRadio* to, uint32_t percent)
{
    answer_loss_[{answering, to}] = percent;
}

// The most specific figure wins: the link at this MCS, then the link at -1, then the air's own.
// With 10 for the air, 50 for the link at -1 and 100 at MCS 7, a frame on that link is lost always
// at MCS 7 and half the time at MCS 3. Group frames and frames without a receiver have a null to
// and use the air's 10.
bool Air::draw_loss(const AirRadio* from, const AirRadio* to, int mcs)
{
    uint32_t percent = loss_percent_;
    if (to) {
        auto it = link_loss_.find({{from, to}, mcs});
        if (it == link_loss_.end())
            it = link_loss_.find({{from, to}, -1});
        if (it != link_loss_.end())
            percent = it->second;
    }
    // The draw is 0 to 99, so 100 percent loses each frame. At 0 percent nothing is drawn, which
    // leaves the generator's sequence for other links as it was.
    return percent && loss_draw_() % 100 < percent;
}

// The radio a unicast frame is for: one that answers first, else any that
// takes the address.
AirRadio* Air::receiver_of(const AirRadio* from, uint16_t freq, const uint8_t to[6]) const
{
    AirRadio* found = nullptr;
    for (const auto& m : members_)
        if (m.first != from && m.second.freq_mhz == freq &&
            (std::memcmp(m.second.mac, to, 6) == 0 || m.first->air_owns(to))) {
            if (m.first->air_acknowledges())
                return m.first;
            // A radio that does not acknowledge is kept as the fallback, so link loss and RSSI
            // still apply to a frame that will go unanswered.
            if (!found)
                found = m.first;
        }
    return found;
}

void Air::set_link_rssi(const AirRadio* a, const AirRadio* b, int8_t rssi)
{
    // Both directions are stored, so a lookup works whichever radio is the sender.
    links_[{a, b}] = rssi;
    links_[{b, a}] = rssi;
}

bool Air::measured_by(const AirRadio* a, const uint8_t to[6], int8_t* rssi) const
{
    // A radio that has not joined has no channel to search. On false, rssi is left untouched.
    auto m = members_.find(const_cast<AirRadio*>(a));
    const AirRadio* r = m == members_.end() ? nullptr : receiver_of(a, m->second.freq_mhz, to);
    if (!r)
        return false;
    *rssi = r->air_measures(rssi_between(a, r));
    return true;
}

int8_t Air::rssi_between(const AirRadio* a, const AirRadio* b) const
{
    auto it = links_.find({a, b});
    return it == links_.end() ? kDefaultRssi : it->second;
}

// DSSS time is the preamble plus the bits, rounded up to a whole µs; otherwise the bits, with
// service and tail, fill whole 4 µs symbols. A 10-byte acknowledgement has 14 * 8 = 112 bits with
// its FCS. At 1000 kbit/s it takes 192 + 112 = 304 µs; at 6000, 134 bits at 24 per symbol need 6
// symbols, so 20 + 24 = 44 µs.
int64_t Air::airtime_us(size_t bytes, uint32_t rate_kbps, bool ht)
{
    // An unset rate counts as 1000 kbit/s, which also avoids dividing by zero.
    if (rate_kbps == 0)
        rate_kbps = 1000;
    const int64_t bits = (int64_t)(bytes + kFcsBytes) * 8;
    if (!ht && is_dsss_rate(rate_kbps))
        return kLongPreambleUs + (bits * 1000 + rate_kbps - 1) / rate_kbps;
    // Below 250 kbit/s the integer division gives 0, hence the minimum of 1.
    const int64_t bits_per_symbol = std::max<int64_t>(1, (int64_t)rate_kbps * kSymbolUs / 1000);
    const int64_t symbols = (kServiceAndTailBits + bits + bits_per_symbol - 1) / bits_per_symbol;
    return (ht ? kHtPreambleUs : kOfdmPreambleUs) + symbols * kSymbolUs;
}

int64_t Air::stamp_delay_us(uint32_t rate_kbps)
{
    constexpr int64_t kHeaderBits = 24 * 8;
    constexpr int64_t kServiceBits = 16;
    if (rate_kbps == 0)
        rate_kbps = 1000;
    if (is_dsss_rate(rate_kbps))
        return kLongPreambleUs + kHeaderBits * 1000 / rate_kbps;
    const int64_t bits_per_symbol = std::max<int64_t>(1, (int64_t)rate_kbps * kSymbolUs / 1000);
    // Rounds down, where airtime_us rounds up, because the start of the symbol holding the bit is
    // wanted. At 6000 kbit/s, 208 bits at 24 per symbol fill 8 whole symbols, so 20 + 32 = 52 µs;
    // at 1000 the DSSS branch gives 192 + 192 = 384 µs.
    return kOfdmPreambleUs + (kServiceBits + kHeaderBits) / bits_per_symbol * kSymbolUs;
}

uint32_t Air::ht_rate_kbps(int mcs, bool ht40, bool short_gi)
{
    if (mcs < 0 || mcs >= 32)
        return 0;
    // Each block of eight MCS values adds a spatial stream. MCS 15 at 20 MHz is 260 * 2 = 520 bits
    // per symbol, or 130000 kbit/s with the long guard interval.
    const uint32_t bits = kHtBitsPerSymbol[mcs % 8][ht40 ? 1 : 0] * (uint32_t)(mcs / 8 + 1);
    // Bits per 4 µs symbol, or per 3.6 µs one: kbit/s.
    return short_gi ? bits * 10000 / 36 : bits * 1000 / 4;
}

// An MCS out of range is timed as MCS 0. For 1500 bytes at MCS 7, 20 MHz, 12054 bits at 260 per
// symbol need 47 symbols: 20 + 12 + 4 + 188 = 224 µs with the long guard interval.
int64_t Air::ht_airtime_us(size_t bytes, int mcs, bool ht40, bool short_gi)
{
    if (mcs < 0 || mcs >= 32)
        mcs = 0;
    const int64_t streams = mcs / 8 + 1;
    // Three streams need four training fields; one, two and four streams need as many as there are
    // streams.
    const int64_t ltfs = streams == 3 ? 4 : streams;
    const int64_t bits_per_symbol = kHtBitsPerSymbol[mcs % 8][ht40 ? 1 : 0] * streams;
    const int64_t bits = (int64_t)(bytes + kFcsBytes) * 8;
    const int64_t symbols = (kServiceAndTailBits + bits + bits_per_symbol - 1) / bits_per_symbol;
    // Short symbols are counted in tenths of a µs and rounded up to 4 µs: 47 symbols are 169.2 µs,
    // which becomes 172.
    const int64_t data_us = short_gi ? (symbols * 36 + 39) / 40 * 4 : symbols * kSymbolUs;
    return kLegacyPartUs + kHtSigStfUs + ltfs * kHtLtfUs + data_us;
}

size_t Air::ampdu_bytes(const std::vector<size_t>& lengths)
{
    size_t total = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        size_t sub = kDelimiterBytes + lengths[i] + kFcsBytes;
        // Two MPDUs of 101 bytes take 109 each with delimiter and FCS: the first is padded to 112,
        // the last stays at 109, 221 in total.
        if (i + 1 < lengths.size())
            sub = (sub + 3) & ~(size_t)3;
        total += sub;
    }
    return total;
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
    // At 5 GHz and 6000 kbit/s this is 16 + 44 = 60 µs; at 2.4 GHz and 1000 kbit/s it is 10 + 304
    // = 314 µs.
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
    // The SIFS gap before an expected answer counts as busy, since start holds the channel through
    // it; the DIFS wait afterwards does not.
    return it != busy_until_us_.end() && plat::now_us() < it->second;
}

void Air::transmit(AirRadio* from, std::vector<uint8_t> bytes, const TxParams& params, TxDone done)
{
    auto it = members_.find(from);
    // A sender that has not joined has no queue: the frame is dropped and done never runs.
    if (it == members_.end())
        return;
    Pending p;
    p.mpdus.push_back(std::move(bytes));
    p.params = params;
    p.done = std::move(done);
    it->second.queue.push_back(std::move(p));
    // On an idle channel the frame starts inside this call, so at_start may run before it returns;
    // done comes from a later event.
    try_start(from);
}

void Air::transmit_ampdu(AirRadio* from, std::vector<std::vector<uint8_t>> mpdus, const TxParams& params,
                         TxDone done)
{
    auto it = members_.find(from);
    // start reads the first MPDU, so an empty list must not reach the queue.
    if (it == members_.end() || mpdus.empty())
        return;
    Pending p;
    p.mpdus = std::move(mpdus);
    p.aggregate = true;
    p.params = params;
    // An aggregate goes at an HT rate, so params without an MCS fall back to MCS 0.
    if (p.params.mcs < 0)
        p.params.mcs = 0;
    p.done = std::move(done);
    it->second.queue.push_back(std::move(p));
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
    // sending lasts from start to sender_done, so a radio has one frame under way at a time. A set
    // wake means an event will already come back here, and a second one would be redundant.
    if (m.sending || m.wake || m.queue.empty())
        return;
    auto busy = busy_until_us_.find(m.freq_mhz);
    if (busy == busy_until_us_.end()) {
        start(radio, m);   // a channel never used has been idle long enough
        return;
    }
    // The wait depends on the head frame's rate: with the channel busy until 1000 µs at 5 GHz, the
    // frame may go at 1034.
    const int64_t idle_at = busy->second + difs_us(m.freq_mhz, m.queue.front().params.rate_kbps);
    if (plat::now_us() >= idle_at) {
        start(radio, m);
        return;
    }
    m.wake = at(idle_at, [this, radio] {
        auto w = members_.find(radio);
        if (w == members_.end())
            return;
        // Cleared before trying again, or try_start would take the radio as still waiting. When
        // several radios wake at the same instant, the first takes the channel and the others find
        // it busy and wait anew, so frames do not collide.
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
    if (p.aggregate)
        ampdus_sent_++;
    // Runs before the capture and the delivery, so both see the bytes as it leaves them, such as a
    // fresh time stamp. In an aggregate it gets the first MPDU alone.
    if (p.params.at_start)
        p.params.at_start(p.mpdus[0]);

    Sent sent;
    sent.aggregate = p.aggregate;
    AirFrame& f = sent.head;
    f.freq_mhz = m.freq_mhz;
    f.mcs = p.params.mcs;
    f.ht40 = p.params.ht40;
    f.short_gi = p.params.short_gi;
    f.rate_500k = f.mcs >= 0 ? 0 : p.params.rate_500k;
    f.rate_kbps = f.mcs >= 0 ? ht_rate_kbps(f.mcs, f.ht40, f.short_gi) : p.params.rate_kbps;
    if (f.mcs >= 0)
        ppdus_by_mcs_[{radio, f.mcs}]++;
    f.timestamp_us = (uint64_t)plat::now_us();
    // The sub-frames of one PPDU share this number; a single frame keeps 0.
    if (p.aggregate)
        f.ampdu_ref = next_ampdu_ref_++;

    const std::vector<uint8_t>& first = p.mpdus[0];
    uint8_t to[6] = {};
    if (first.size() >= 10)
        std::memcpy(to, &first[4], 6);
    const bool group = is_group(first);
    // Found here for the link's loss figure. finish looks it up again, because radios may join,
    // leave or retune while the frame is on the air.
    const AirRadio* receiver = group ? nullptr : receiver_of(radio, m.freq_mhz, to);
    std::vector<size_t> lengths;
    for (size_t i = 0; i < p.mpdus.size(); i++) {
        AirFrame sub = f;
        sub.ampdu_last = p.aggregate && i + 1 == p.mpdus.size();
        capture(capture_, p.mpdus[i], f.timestamp_us, f.freq_mhz, f.rate_500k, f.rate_kbps, kDefaultRssi, &sub);
        // One draw settles an MPDU for all hearers. It follows the capture, which therefore holds
        // lost frames too.
        const bool lost = draw_loss(radio, receiver, f.mcs);
        if (lost)
            lost_.push_back(p.mpdus[i]);
        sent.lost.push_back(lost);
        lengths.push_back(p.mpdus[i].size());
    }
    sent.mpdus = std::move(p.mpdus);
    const bool want_ack = !group && !p.params.no_ack;
    // ht_airtime_us adds one FCS, but ampdu_bytes has already counted one per sub-frame, so one is
    // taken off: 221 is passed as 217 and timed as 221.
    const size_t psdu = p.aggregate ? ampdu_bytes(lengths) - kFcsBytes : lengths[0];
    const int64_t airtime = f.mcs >= 0 ? ht_airtime_us(psdu, f.mcs, f.ht40, f.short_gi)
                                       : airtime_us(psdu, f.rate_kbps, f.rate_500k == 0);
    const int64_t end = plat::now_us() + airtime;
    // The channel is held through the answer the frame asks for; when none
    // comes the hold is shortened at the frame's end.
    const bool block_ack = p.aggregate || is_bar(sent.mpdus[0]);
    const int64_t answer = block_ack ? sifs_us(m.freq_mhz) + airtime_us(kBlockAckLen, ack_rate_kbps(m.freq_mhz, f.rate_kbps))
                                     : ack_duration_us(m.freq_mhz, f.rate_kbps);
    // Set as the frame starts, so that another radio's try_start sees the channel taken from this
    // moment.
    busy_until_us_[m.freq_mhz] = want_ack ? end + answer : end;
    // The event owns the PPDU, so the frame ends normally even if its sender has left by then.
    at(end, [this, radio, sent = std::move(sent), want_ack, to, done = std::move(p.done)]() mutable {
        finish(radio, sent, want_ack, to, std::move(done));
    });
}

void Air::finish(AirRadio* from, Sent& sent, bool want_ack, const uint8_t to[6], TxDone done)
{
    in_flight_--;
    const int64_t end = plat::now_us();
    const uint16_t freq = sent.head.freq_mhz;
    bool heard_any = false;
    for (bool l : sent.lost)
        heard_any = heard_any || !l;

    // The addressed receiver's scoreboard takes the QoS data it heard, and a
    // Block Ack Request moves it.
    AirRadio* receiver = want_ack ? receiver_of(from, freq, to) : nullptr;
    // A receiver can be found and still be silent; then no scoreboard is touched and no answer is
    // sent.
    const bool answers = receiver && receiver->air_acknowledges();
    uint8_t ta[6] = {};
    // The transmitter address is bytes 10 to 15. A shorter frame does not carry it, so the address
    // the sender joined with stands in.
    if (sent.mpdus[0].size() >= 16)
        std::memcpy(ta, &sent.mpdus[0][10], 6);
    else if (auto s = members_.find(from); s != members_.end())
        std::memcpy(ta, s->second.mac, 6);
    int ba_tid = -1;
    if (answers) {
        Scoreboard& board = boards_[receiver];
        for (size_t i = 0; i < sent.mpdus.size(); i++) {
            if (sent.lost[i])
                continue;
            uint16_t seq;
            uint8_t tid;
            BlockAckInfo bar;
            if (qos_data_fields(sent.mpdus[i], &seq, &tid)) {
                board.heard(ta, tid, seq);
                // The first data MPDU heard names the TID of the Block Ack; a Block Ack Request
                // sets it to its own.
                if (ba_tid < 0)
                    ba_tid = tid;
            } else if (parse_block_ack_req(sent.mpdus[i], &bar)) {
                board.request(ta, bar.tid, bar.ssn);
                ba_tid = bar.tid;
            }
        }
    }
    const bool block_ack = sent.aggregate || is_bar(sent.mpdus[0]);
    bool acked = false;
    std::vector<uint8_t> response;
    if (answers && heard_any) {
        uint16_t ssn = 0;
        uint64_t bitmap = 0;
        // A plain acknowledgement needs only a frame that was heard. A Block Ack also needs a TID
        // and a scoreboard state for this transmitter, or the PPDU goes unanswered.
        if (!block_ack)
            acked = true;
        else if (ba_tid >= 0 && boards_[receiver].state(ta, (uint8_t)ba_tid, &ssn, &bitmap)) {
            acked = true;
            response = block_ack_frame(ta, to, (uint8_t)ba_tid, ssn, bitmap);
        }
    }
    if (acked) {
        auto lose = answer_loss_.find({receiver, from});
        // Drawn only when there is an answer to lose and a share is set, so other runs keep their
        // sequence. A lost answer is handled as none at all: it is not captured and the hold is
        // shortened. The receiver still gets the frame, so it may hear it again if the sender
        // repeats it.
        if (lose != answer_loss_.end() && lose->second && loss_draw_() % 100 < lose->second) {
            acked = false;
            response.clear();
            answers_lost_++;
        }
    }
    const uint32_t ack_kbps = ack_rate_kbps(freq, sent.head.rate_kbps);
    const int64_t answer_us = block_ack ? sifs_us(freq) + airtime_us(kBlockAckLen, ack_kbps)
                                        : ack_duration_us(freq, sent.head.rate_kbps);
    // The sender waits out the answer's time even when none comes, as it cannot know earlier;
    // other radios may use the channel from the frame's end.
    const int64_t over = want_ack ? end + answer_us : end;
    if (acked) {
        // The acknowledgement (control frame, subtype 13) or the Block Ack,
        // to the frame's transmitter.
        std::vector<uint8_t> ack = response;
        // An empty response stands for a plain acknowledgement, which is built here: 10 bytes with
        // the transmitter's address at byte 4.
        if (ack.empty()) {
            ack.assign(kAckBytes, 0);
            ack[0] = 0xD4;
            std::memcpy(&ack[4], ta, 6);
        }
        const bool is_ba = !response.empty();
        // Counted and captured when it starts, SIFS later, which keeps the capture in time order.
        at(end + sifs_us(freq), [this, ack, freq, ack_kbps, is_ba] {
            (is_ba ? block_acks_sent_ : acks_sent_)++;
            capture(capture_, ack, (uint64_t)plat::now_us(), freq, (uint16_t)(ack_kbps / 500), ack_kbps,
                    kDefaultRssi);
        });
    } else if (want_ack) {
        // Nobody answers: the channel is free at the frame's end.
        busy_until_us_[freq] = end;
        // The waiters' events were set for the longer hold. None starts here, since DIFS from the
        // frame's end has still to pass.
        recheck_waiters(freq);
    }

    // Receivers are taken now: one that left or retuned meanwhile hears nothing.
    std::vector<std::pair<AirRadio*, int8_t>> hearers;
    // Each other radio on the channel hears the frame, not just the addressee. The list is a copy
    // because air_receive may call back into the air and change members_.
    for (const auto& m : members_)
        if (heard_any && m.first != from && m.second.freq_mhz == freq)
            hearers.push_back({m.first, rssi_between(from, m.first)});
    // Each receiver is lent the sent bytes (it gets them as const and keeps
    // a copy if it wants one): they go back once it returns.
    AirFrame f = sent.head;
    for (const auto& h : hearers) {
        for (size_t i = 0; i < sent.mpdus.size(); i++) {
            if (sent.lost[i])
                continue;
            if (members_.find(h.first) == members_.end())
                break;   // left while an earlier receiver ran
            f.bytes.swap(sent.mpdus[i]);
            f.ampdu_last = sent.aggregate && i + 1 == sent.mpdus.size();
            f.rssi = h.second;
            h.first->air_receive(f);
            // The next hearer reads the same bytes, so nothing may leave the loop between the two
            // swaps.
            f.bytes.swap(sent.mpdus[i]);
        }
    }

    TxResult result;
    result.acked = acked;
    result.start_us = sent.head.timestamp_us;
    result.end_us = (uint64_t)end;
    result.response = std::move(response);
    // Without an answer to wait for, the completion runs now; this is already an event of its own,
    // outside the sender's transmit call.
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
    // Cleared before done runs, so that a frame done transmits can start at once.
    it->second.sending = false;
    if (done)
        done(result);
    // done may have made the radio leave, so try_start looks it up afresh.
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
