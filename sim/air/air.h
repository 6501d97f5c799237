// The shared medium between simulated radios: one medium per channel, with
// time. A radio joins with its address and channel. A frame it transmits
// waits behind the sender's earlier frames, then for its channel to be idle
// for DIFS after the busy period (34 µs before an OFDM frame, 50 µs before a
// DSSS one); it occupies the channel for its airtime and is then heard by
// every other radio on the channel, with the sender's rate, the link's RSSI
// and the time it began (never inside the sender's call: everything is a
// timed event on the platform's clock). A unicast frame whose receiver is on
// the channel and listening is acknowledged SIFS after it ends, and the
// acknowledgement occupies the channel too. Every frame and acknowledgement
// can go to a capture (radiotap), written as it starts, so the capture is in
// time order.
//
// 802.11n: a frame can go at an HT rate (MCS 0-31, 20 or 40 MHz, long or
// short guard interval), and several MPDUs can go as one A-MPDU in one PPDU:
// each sub-frame is lost or heard on its own, and the receiver answers with a
// compressed Block Ack SIFS after the PPDU (when it heard any sub-frame) from
// its scoreboard, which the air keeps per receiving radio; a Block Ack
// Request is answered with a Block Ack too. Loss can be set per link and per
// MCS.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "sim/air/block_ack.h"
#include "sim/air/pcap_writer.h"

namespace sim_air {

struct AirFrame {
    std::vector<uint8_t> bytes;   // the 802.11 frame, no FCS
    uint16_t freq_mhz = 0;
    uint16_t rate_500k = 0;       // 0: an HT rate (not in 500 kbit/s units)
    uint32_t rate_kbps = 0;
    int8_t rssi = 0;              // dB above the noise floor, as the receiver measures it
    uint64_t timestamp_us = 0;    // when the frame began, on the platform's clock
    int8_t mcs = -1;              // an HT rate: its MCS, width and guard interval
    bool ht40 = false;
    bool short_gi = false;
    uint32_t ampdu_ref = 0;       // a sub-frame of an A-MPDU: its PPDU's number (from 1)
    bool ampdu_last = false;      //   the PPDU's last sub-frame
};

class AirRadio {
public:
    virtual ~AirRadio() = default;
    virtual void air_receive(const AirFrame& frame) = 0;
    // Whether a unicast frame to the radio's address is acknowledged now
    // (a radio whose receiver is off or gone answers nothing).
    virtual bool air_acknowledges() const { return true; }
    // Whether the radio takes a frame to this receiver address as its own
    // (null: only the address it joined with); a radio with several
    // addresses says so here.
    virtual bool air_owns(const uint8_t[6]) const { return false; }
    // The RSSI the radio would measure a frame heard at the link's RSSI at
    // now (its antennas may hear the link stronger or weaker).
    virtual int8_t air_measures(int8_t link_rssi) const { return link_rssi; }
};

struct TxParams {
    uint32_t rate_kbps = 1000;
    uint16_t rate_500k = 2;       // for the capture; 0 for HT rates
    bool no_ack = false;          // a unicast frame that asks for no acknowledgement
    int8_t mcs = -1;              // >= 0: an HT rate; rate_kbps then follows from it
    bool ht40 = false;
    bool short_gi = false;
    // Runs as the frame goes on the air, on its bytes (a beacon's time stamp).
    std::function<void(std::vector<uint8_t>&)> at_start;
};

// How one frame went.
struct TxResult {
    bool acked = false;
    uint64_t start_us = 0;        // when it went on the air
    uint64_t end_us = 0;          // when it ended (the acknowledgement follows)
    std::vector<uint8_t> response;   // the Block Ack that answered it (none for a plain acknowledgement)
};
using TxDone = std::function<void(const TxResult&)>;

class Air {
public:
    static constexpr int8_t kDefaultRssi = 40;
    static constexpr int kNoiseFloorDbm = -95;

    // capture: null, or a writer that outlives the air.
    explicit Air(PcapWriter* capture = nullptr) : capture_(capture) {}
    ~Air();
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    void join(AirRadio* radio, const uint8_t mac[6], uint16_t freq_mhz);
    // Its queued frames are dropped (their completions never run); a frame
    // already on the air still ends there.
    void leave(AirRadio* radio);
    void tune(AirRadio* radio, uint16_t freq_mhz);
    uint16_t channel_of(const AirRadio* radio) const;
    // The RSSI b measures for a's frames (and a for b's).
    void set_link_rssi(const AirRadio* a, const AirRadio* b, int8_t rssi);
    // The RSSI the receiver of a unicast frame from a to the address would
    // measure it at now; false when no radio on a's channel takes it.
    bool measured_by(const AirRadio* a, const uint8_t to[6], int8_t* rssi) const;

    // Queues a frame behind the sender's earlier ones on the sender's
    // channel. done, when given, runs once the frame is over: after the
    // acknowledgement, or when one would have ended (unanswered), or at the
    // frame's end when none is asked for (group frames, no_ack). The air
    // keeps the bytes it is given: a frame handed over (moved) is not copied.
    void transmit(AirRadio* from, std::vector<uint8_t> frame, const TxParams& params, TxDone done = nullptr);
    // An A-MPDU: the MPDUs (QoS data of one TID to one receiver) in one PPDU
    // at the HT rate of params. It counts as acknowledged when a Block Ack
    // came (in the result's response).
    void transmit_ampdu(AirRadio* from, std::vector<std::vector<uint8_t>> mpdus, const TxParams& params,
                        TxDone done = nullptr);

    // From now on each frame is lost with this probability (percent, 0-100),
    // drawn from a generator with this seed: nobody hears a lost frame and
    // nobody acknowledges it, though the capture still holds it.
    void set_loss(uint32_t percent, uint64_t seed);
    // Loss of the frames from one radio to another (the receiver of a
    // unicast frame), at one MCS (-1: at any rate without its own figure);
    // it takes the place of the air's loss for them. Drawn from set_loss's
    // generator.
    void set_link_loss(const AirRadio* from, const AirRadio* to, int mcs, uint32_t percent);
    // The share (percent) of the acknowledgements and Block Acks the
    // answering radio sends to the transmitter that are lost, apart from
    // the frames' own loss (none unless set): the transmitter hears no answer.
    void set_answer_loss(const AirRadio* answering, const AirRadio* to, uint32_t percent);
    uint64_t answers_lost() const { return answers_lost_; }
    // The receiving radio's scoreboard (what Block Acks it sends say).
    const Scoreboard& scoreboard(const AirRadio* radio) { return boards_[radio]; }
    // The frames lost so far, in the order sent.
    const std::vector<std::vector<uint8_t>>& lost() const { return lost_; }

    // Airtime of a frame of that many bytes (FCS added), in µs: DSSS/CCK
    // with the long preamble, OFDM in 4 µs symbols, HT (rate_500k 0) with
    // the mixed-format preamble of one stream.
    static int64_t airtime_us(size_t bytes, uint32_t rate_kbps, bool ht = false);
    // From a frame's start to the first bit of its time stamp field (behind
    // the 24-byte header) on the air, in µs: where 802.11 takes the sender's
    // TSF for a beacon's time stamp (DSSS/CCK: the long preamble, then the
    // header's bits; OFDM: the preamble, then the symbols before the one
    // that carries that bit).
    static int64_t stamp_delay_us(uint32_t rate_kbps);
    // The same at an HT rate: the mixed-format preamble with an HT-LTF per
    // stream, symbols of 4 µs (3.6 µs with the short guard interval, the
    // total rounded up to 4 µs).
    static int64_t ht_airtime_us(size_t bytes, int mcs, bool ht40, bool short_gi);
    // The PSDU length of an A-MPDU of MPDUs of these lengths (no FCS): each
    // sub-frame a 4-byte delimiter, the MPDU and its FCS, padded to 4 bytes
    // but the last.
    static size_t ampdu_bytes(const std::vector<size_t>& mpdu_lengths);
    // The data rate of an MCS (kbit/s).
    static uint32_t ht_rate_kbps(int mcs, bool ht40, bool short_gi);
    static int64_t sifs_us(uint16_t freq_mhz);
    static int64_t difs_us(uint16_t freq_mhz, uint32_t rate_kbps);
    // The rate of the acknowledgement of a frame sent at rate_kbps.
    static uint32_t ack_rate_kbps(uint16_t freq_mhz, uint32_t rate_kbps);
    // The duration field of a unicast frame sent at the rate: SIFS and the
    // acknowledgement.
    static uint16_t ack_duration_us(uint16_t freq_mhz, uint32_t rate_kbps);

    uint64_t frames_sent() const { return frames_sent_; }
    uint64_t acks_sent() const { return acks_sent_; }
    uint64_t block_acks_sent() const { return block_acks_sent_; }
    uint64_t ampdus_sent() const { return ampdus_sent_; }
    // PPDUs a radio sent at an HT rate's MCS (what its rate control chose).
    uint64_t ppdus_at_mcs(const AirRadio* from, int mcs) const
    {
        auto it = ppdus_by_mcs_.find({from, mcs});
        return it == ppdus_by_mcs_.end() ? 0 : it->second;
    }
    // Frames on the air now, and frames waiting for the medium.
    size_t in_flight() const { return in_flight_; }
    size_t queued() const;
    // The channel carries a frame or an acknowledgement now.
    bool busy(uint16_t freq_mhz) const;

private:
    struct Pending {
        std::vector<std::vector<uint8_t>> mpdus;
        bool aggregate = false;
        TxParams params;
        TxDone done;
    };
    // A PPDU on the air: its MPDUs (one unless an A-MPDU) and which were lost.
    struct Sent {
        AirFrame head;
        std::vector<std::vector<uint8_t>> mpdus;
        std::vector<bool> lost;
        bool aggregate = false;
    };
    struct Member {
        uint8_t mac[6];
        uint16_t freq_mhz;
        std::deque<Pending> queue;
        bool sending = false;      // a frame of it on the air or awaiting its acknowledgement
        uint64_t wake = 0;         // the event that looks at the medium again
    };

    uint64_t at(int64_t t_us, std::function<void()> fn);
    void try_start(AirRadio* radio);
    void start(AirRadio* radio, Member& m);
    void finish(AirRadio* from, Sent& sent, bool want_ack, const uint8_t to[6], TxDone done);
    bool draw_loss(const AirRadio* from, const AirRadio* to, int mcs);
    AirRadio* receiver_of(const AirRadio* from, uint16_t freq, const uint8_t to[6]) const;
    void sender_done(AirRadio* from, TxDone done, const TxResult& result);
    void recheck_waiters(uint16_t freq_mhz);
    int8_t rssi_between(const AirRadio* a, const AirRadio* b) const;

    PcapWriter* capture_;
    std::map<AirRadio*, Member> members_;
    std::map<std::pair<const AirRadio*, const AirRadio*>, int8_t> links_;
    std::map<uint16_t, int64_t> busy_until_us_;   // per channel: end of the last frame or acknowledgement
    std::set<uint64_t> events_;                   // platform event ids still to run
    size_t in_flight_ = 0;
    uint64_t frames_sent_ = 0;
    uint64_t acks_sent_ = 0;
    uint64_t block_acks_sent_ = 0;
    uint64_t ampdus_sent_ = 0;
    std::map<std::pair<const AirRadio*, int>, uint64_t> ppdus_by_mcs_;
    uint32_t next_ampdu_ref_ = 1;
    std::map<std::pair<std::pair<const AirRadio*, const AirRadio*>, int>, uint32_t> link_loss_;
    std::map<std::pair<const AirRadio*, const AirRadio*>, uint32_t> answer_loss_;
    uint64_t answers_lost_ = 0;
    std::map<const AirRadio*, Scoreboard> boards_;
    uint32_t loss_percent_ = 0;
    std::mt19937_64 loss_draw_;
    std::vector<std::vector<uint8_t>> lost_;
};

// Writes the sender's TSF (little-endian, µs) into a beacon's or probe
// response's time stamp field (after the 24-byte header).
void stamp_tsf(std::vector<uint8_t>& frame, uint64_t tsf_us);

}  // namespace sim_air
