// The shared medium between simulated radios. A radio joins with its address
// and channel; a frame it transmits occupies the air for its airtime and is
// then heard by every other radio on the same channel, with the sender's
// rate, the link's RSSI and the time it began (never inside the sender's
// call: delivery is a timed event on the platform's clock). A unicast frame
// whose receiver is on the channel is acknowledged. Every frame, and every
// acknowledgement, can go to a capture (radiotap).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "sim/air/pcap_writer.h"

namespace sim_air {

struct AirFrame {
    std::vector<uint8_t> bytes;   // the 802.11 frame, no FCS
    uint16_t freq_mhz = 0;
    uint16_t rate_500k = 0;       // 0: an HT rate (not in 500 kbit/s units)
    uint32_t rate_kbps = 0;
    int8_t rssi = 0;              // dB above the noise floor, as the receiver measures it
    uint64_t timestamp_us = 0;    // when the frame began, on the platform's clock
};

class AirRadio {
public:
    virtual ~AirRadio() = default;
    virtual void air_receive(const AirFrame& frame) = 0;
};

struct TxParams {
    uint32_t rate_kbps = 1000;
    uint16_t rate_500k = 2;       // for the capture; 0 for HT rates
};

class Air {
public:
    static constexpr int8_t kDefaultRssi = 40;
    static constexpr int kNoiseFloorDbm = -95;
    static constexpr int64_t kSifsUs = 10;

    // capture: null, or a writer that outlives the air.
    explicit Air(PcapWriter* capture = nullptr) : capture_(capture) {}
    ~Air();
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    void join(AirRadio* radio, const uint8_t mac[6], uint16_t freq_mhz);
    void leave(AirRadio* radio);
    void tune(AirRadio* radio, uint16_t freq_mhz);
    uint16_t channel_of(const AirRadio* radio) const;
    // The RSSI b measures for a's frames (and a for b's).
    void set_link_rssi(const AirRadio* a, const AirRadio* b, int8_t rssi);

    // Puts a frame on the air. True when a unicast frame will be
    // acknowledged (its receiver listens on the sender's channel); false for
    // group frames and unanswered ones.
    bool transmit(AirRadio* from, const std::vector<uint8_t>& frame, const TxParams& params);

    // From now on each frame is lost with this probability (percent, 0-100),
    // drawn from a generator with this seed: nobody hears a lost frame and
    // nobody acknowledges it, though the capture still holds it.
    void set_loss(uint32_t percent, uint64_t seed);
    // The frames lost so far, in the order sent.
    const std::vector<std::vector<uint8_t>>& lost() const { return lost_; }

    // Airtime of a frame of that many bytes (FCS added), in µs.
    static int64_t airtime_us(size_t bytes, uint32_t rate_kbps);

    uint64_t frames_sent() const { return frames_sent_; }
    uint64_t acks_sent() const { return acks_sent_; }
    size_t in_flight() const { return pending_.size(); }

private:
    struct Member {
        uint8_t mac[6];
        uint16_t freq_mhz;
    };

    void deliver(uint64_t id, AirRadio* from, const AirFrame& frame, bool lost, bool acked, const uint8_t ack_to[6]);
    int8_t rssi_between(const AirRadio* a, const AirRadio* b) const;

    PcapWriter* capture_;
    std::map<AirRadio*, Member> members_;
    std::map<std::pair<const AirRadio*, const AirRadio*>, int8_t> links_;
    std::set<uint64_t> pending_;   // platform event ids of frames on the air
    uint64_t frames_sent_ = 0;
    uint64_t acks_sent_ = 0;
    uint32_t loss_percent_ = 0;
    std::mt19937_64 loss_draw_;
    std::vector<std::vector<uint8_t>> lost_;
};

}  // namespace sim_air
