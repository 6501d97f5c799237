/*
 * Moves QoS data from the originators' windows onto the air with one transmission out at a time.
 * queue() puts a frame into its agreement's window and calls pump(), which walks the (receiver,
 * TID) pairs and sends a Block Ack Request or an A-MPDU for the first that has one. out_ is set
 * before each transmission and cleared in its callback, which calls pump() again, so sending goes
 * on until no window has anything ready.
 */
#include "sim/air/ampdu_sender.h"

#include "sim/air/block_ack.h"
#include "sim/peers/scripted_ap.h"

namespace sim_air {

bool AmpduSender::queue(const sim_peers::Frame& f)
{
    uint16_t seq;
    uint8_t tid;
    const sim_peers::Mac ra = sim_peers::frame_addr(f, 1);
    sim_peers::Originator* o = qos_data_fields(f, &seq, &tid) ? agreement_(ra, tid) : nullptr;
    if (!o)
        return false;
    o->queue(seq, f);
    aggregating_.insert({ra, tid});
    pump();
    return true;
}

bool AmpduSender::idle()
{
    if (out_)
        return false;
    for (const auto& [ra, tid] : aggregating_)
        if (sim_peers::Originator* o = agreement_(ra, tid); o && !o->idle())
            return false;
    return true;
}

// The first agreement with something to send goes next.
void AmpduSender::pump()
{
    const Setup s = setup_();
    if (out_ || s.silent)
        return;
    for (auto it = aggregating_.begin(); it != aggregating_.end();) {
        const sim_peers::Mac ra = it->first;
        const uint8_t tid = it->second;
        sim_peers::Originator* o = agreement_(ra, tid);
        // An agreement can end while its pair is still listed; erase() returns the next pair, so
        // the walk goes on.
        if (!o) {
            it = aggregating_.erase(it);
            continue;
        }
        uint16_t ssn;
        if (o->bar_due(&ssn)) {
            std::vector<uint8_t> bar = block_ack_req_frame(ra.data(), ta_.data(), tid, ssn);
            const uint16_t d = Air::ack_duration_us(s.freq, s.rate_kbps);
            bar[2] = (uint8_t)d;
            bar[3] = (uint8_t)(d >> 8);
            TxParams p;
            p.rate_kbps = s.rate_kbps;
            p.rate_500k = (uint16_t)(s.rate_kbps / 500);
            out_ = true;
            bars_++;
            air_.transmit(radio_, std::move(bar), p, [this](const TxResult&) {
                out_ = false;
                pump();
            });
            return;
        }
        std::vector<sim_peers::Frame> mpdus = o->next_ampdu();
        if (mpdus.empty()) {
            ++it;
            continue;
        }
        // SIFS plus the airtime of a 28-byte Block Ack, written low byte first into the duration
        // field of each sub-frame.
        const uint16_t d = (uint16_t)(Air::sifs_us(s.freq) +
                                      Air::airtime_us(kBlockAckLen, Air::ack_rate_kbps(s.freq, s.rate_kbps)));
        for (sim_peers::Frame& m : mpdus) {
            m[2] = (uint8_t)d;
            m[3] = (uint8_t)(d >> 8);
        }
        TxParams p;
        p.mcs = (int8_t)s.ht.mcs;
        p.ht40 = s.ht.secondary != 0;
        p.short_gi = s.ht.short_gi;
        out_ = true;
        ampdus_++;
        air_.transmit_ampdu(radio_, std::move(mpdus), p, [this, ra, tid](const TxResult& r) {
            out_ = false;
            // Looked up again, as the agreement may have ended while the A-MPDU was out. No
            // answer, an unparsable one or one for another TID counts as not acknowledged.
            if (sim_peers::Originator* o = agreement_(ra, tid)) {
                BlockAckInfo ba;
                const bool got = parse_block_ack(r.response, &ba) && ba.tid == tid;
                o->completed(got, ba.ssn, ba.bitmap);
            }
            pump();
        });
        return;
    }
}

}  // namespace sim_air
