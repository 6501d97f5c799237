// A scripted peer's A-MPDU side, as the HT access point and the HT station
// both speak it: the QoS data of an agreement the peer set up waits in the
// agreement's originator window and goes out as A-MPDUs at the peer's MCS,
// one at a time, each sub-frame's duration covering SIFS and the Block Ack;
// the Block Ack that answers it (or its absence) settles the window, and a
// frame given up is followed by a Block Ack Request at the peer's basic rate.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "sim/air/air.h"
#include "sim/peers/ht_peer.h"

namespace sim_air {

class AmpduSender {
public:
    // The agreement of the peer toward a receiver on a TID (null without one).
    using Agreement = std::function<sim_peers::Originator*(const sim_peers::Mac& ra, uint8_t tid)>;
    // How the peer sends now: its channel, basic rate, HT settings, silence.
    struct Setup {
        uint16_t freq = 0;
        uint32_t rate_kbps = 0;
        sim_peers::HtConfig ht;
        bool silent = false;
    };
    AmpduSender(Air& air, AirRadio* radio, const sim_peers::Mac& ta, Agreement agreement,
                std::function<Setup()> setup)
        : air_(air), radio_(radio), ta_(ta), agreement_(std::move(agreement)), setup_(std::move(setup))
    {
    }
    // A QoS data frame: under an agreement it waits for the next A-MPDU
    // (true), otherwise it is not taken (false).
    bool queue(const sim_peers::Frame& f);
    // The next A-MPDU or Block Ack Request, once the last one is over.
    void pump();
    // No A-MPDU out and none waiting.
    bool idle();
    uint64_t ampdus_sent() const { return ampdus_; }
    uint64_t bars_sent() const { return bars_; }

private:
    Air& air_;
    AirRadio* radio_;
    sim_peers::Mac ta_;
    Agreement agreement_;
    std::function<Setup()> setup_;
    std::set<std::pair<sim_peers::Mac, uint8_t>> aggregating_;   // (receiver, TID) with frames for A-MPDUs
    bool out_ = false;
    uint64_t ampdus_ = 0;
    uint64_t bars_ = 0;
};

}  // namespace sim_air
