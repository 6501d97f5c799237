#include "sim/air/ap_on_air.h"

#include "platform/sim_control.h"
#include "sim/air/peer_send.h"

namespace sim_air {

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

void ApOnAir::send(const sim_peers::Frame& frame) { send_as_peer(air_, this, freq_, rate_kbps_, frame); }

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
    queue_or_send(f);
    return true;
}

bool ApOnAir::send_qos_data(const sim_peers::Mac& sta, const sim_peers::Mac& source, const std::vector<uint8_t>& body,
                            uint8_t tid)
{
    const sim_peers::Frame f = ap_.qos_data_to(sta, source, body, tid);
    if (f.empty())
        return false;
    queue_or_send(f);
    return true;
}

void ApOnAir::queue_or_send(const sim_peers::Frame& f)
{
    uint16_t seq;
    uint8_t tid;
    const sim_peers::Mac sta = sim_peers::frame_addr(f, 1);
    sim_peers::Originator* o = qos_data_fields(f, &seq, &tid) ? ap_.tx_agreement(sta, tid) : nullptr;
    if (!o) {
        auto dozing = dozing_.find(sta);
        if (dozing != dozing_.end())
            dozing->second.push_back(f);
        else
            send(f);
        return;
    }
    o->queue(seq, f);
    aggregating_.insert({sta, tid});
    pump();
}

bool ApOnAir::request_block_ack(const sim_peers::Mac& sta, uint8_t tid, uint16_t buffer_size)
{
    const sim_peers::Frame f = ap_.addba_request_to(sta, tid, buffer_size);
    if (f.empty())
        return false;
    send(f);
    return true;
}

bool ApOnAir::send_delba(const sim_peers::Mac& sta, uint8_t tid, bool initiator)
{
    const sim_peers::Frame f = ap_.delba_to(sta, tid, initiator);
    if (f.empty())
        return false;
    send(f);
    return true;
}

bool ApOnAir::aggregates_idle()
{
    if (ampdu_out_)
        return false;
    for (const auto& [sta, tid] : aggregating_)
        if (sim_peers::Originator* o = ap_.tx_agreement(sta, tid); o && !o->idle())
            return false;
    return true;
}

// The next A-MPDU (or a Block Ack Request a given-up frame calls for) of
// the first agreement with something to send, once the last one is over.
void ApOnAir::pump()
{
    if (ampdu_out_ || silent_)
        return;
    const sim_peers::HtConfig& ht = ap_.config().ht;
    for (auto it = aggregating_.begin(); it != aggregating_.end();) {
        const sim_peers::Mac sta = it->first;
        const uint8_t tid = it->second;
        sim_peers::Originator* o = ap_.tx_agreement(sta, tid);
        if (!o) {
            it = aggregating_.erase(it);
            continue;
        }
        uint16_t ssn;
        if (o->bar_due(&ssn)) {
            std::vector<uint8_t> bar = block_ack_req_frame(sta.data(), ap_.config().bssid.data(), tid, ssn);
            const uint16_t d = Air::ack_duration_us(freq_, rate_kbps_);
            bar[2] = (uint8_t)d;
            bar[3] = (uint8_t)(d >> 8);
            TxParams p;
            p.rate_kbps = rate_kbps_;
            p.rate_500k = (uint16_t)(rate_kbps_ / 500);
            ampdu_out_ = true;
            bars_++;
            air_.transmit(this, bar, p, [this](const TxResult&) {
                ampdu_out_ = false;
                pump();
            });
            return;
        }
        std::vector<sim_peers::Frame> mpdus = o->next_ampdu();
        if (mpdus.empty()) {
            ++it;
            continue;
        }
        // Each sub-frame's duration covers SIFS and the Block Ack.
        const uint16_t d = (uint16_t)(Air::sifs_us(freq_) +
                                      Air::airtime_us(kBlockAckLen, Air::ack_rate_kbps(freq_, rate_kbps_)));
        for (sim_peers::Frame& m : mpdus) {
            m[2] = (uint8_t)d;
            m[3] = (uint8_t)(d >> 8);
        }
        TxParams p;
        p.mcs = (int8_t)ht.mcs;
        p.ht40 = ht.secondary != 0;
        p.short_gi = ht.short_gi;
        ampdu_out_ = true;
        ampdus_++;
        air_.transmit_ampdu(this, mpdus, p, [this, sta, tid](const TxResult& r) {
            ampdu_out_ = false;
            if (sim_peers::Originator* o = ap_.tx_agreement(sta, tid)) {
                BlockAckInfo ba;
                const bool got = parse_block_ack(r.response, &ba) && ba.tid == tid;
                o->completed(got, ba.ssn, ba.bitmap);
            }
            pump();
        });
        return;
    }
}

bool ApOnAir::send_group_data(const sim_peers::Mac& source, const std::vector<uint8_t>& body)
{
    const sim_peers::Frame f = ap_.group_data(source, body);
    if (f.empty())
        return false;
    send(f);
    return true;
}

void ApOnAir::rekey_group()
{
    for (const sim_peers::Frame& f : ap_.rekey_group())
        send(f);
}

void ApOnAir::air_receive(const AirFrame& frame)
{
    if (silent_)
        return;
    // A station's power-management bit on a frame to this BSS: asleep from
    // now, or awake and given what was held.
    const std::vector<uint8_t>& b = frame.bytes;
    if (b.size() >= 24 && (b[0] & 0x0C) != 0x04 && sim_peers::frame_addr(b, 1) == ap_.config().bssid) {
        const sim_peers::Mac sta = sim_peers::frame_addr(b, 2);
        if (b[1] & 0x10) {
            if (ap_.associated(sta))
                dozing_.emplace(sta, std::vector<sim_peers::Frame>());
        } else if (auto dozing = dozing_.find(sta); dozing != dozing_.end()) {
            std::vector<sim_peers::Frame> held = std::move(dozing->second);
            dozing_.erase(dozing);
            for (const sim_peers::Frame& f : held)
                send(f);
        }
    }
    for (const sim_peers::Frame& answer : ap_.receive(frame.bytes, (uint64_t)plat::now_us()))
        send(answer);
}

void ApOnAir::move_to(uint8_t channel)
{
    ap_.set_channel(channel);
    freq_ = ap_.config().freq_mhz();
    air_.tune(this, freq_);
}

}  // namespace sim_air
