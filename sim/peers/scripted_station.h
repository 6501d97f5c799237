// A scripted station on frame bytes: it probes for an SSID, authenticates
// (open system) with the access point that answered, associates, and
// follows the access point's departures. Requests left unanswered are sent
// again on the virtual clock, a few times. With a passphrase it joins a
// WPA2-PSK network: its RSN element in the association request, the
// supplicant's side of the four-way and group-key handshakes, CCMP on its
// data frames once the keys are in place. As an HT and QoS station it names
// its HT Capabilities and WMM in its association request, takes QoS data,
// answers ADDBA requests as configured and keeps a receive reorder window per
// agreement (moved by Block Ack Requests, flushed by a DELBA); it sets up
// agreements of its own (ADDBA request, the originator's window once the
// access point accepted) for its QoS data to the DS. It knows nothing of the
// driver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/peers/eapol_handshake.h"
#include "sim/peers/ht_peer.h"
#include "sim/peers/scripted_frames.h"

namespace sim_peers {

struct StationConfig {
    Mac mac{0x02, 0x5A, 0, 0, 0, 0x01};
    std::string ssid = "kelnet";
    uint16_t capability = 0x0001;   // ESS
    uint16_t listen_interval = 10;
    uint64_t retry_us = 100000;     // an unanswered request is repeated after this
    int tries = 3;                  // sends of one request before giving up
    // A repeated request goes as a new frame (its own sequence number, no
    // retry bit), as a station's MLME sends one after its timeout; else as
    // a retransmission of the same frame.
    bool retry_as_new = false;
    // Stops once authenticated (Authenticated) until associate() asks.
    bool associate_later = false;
    std::string passphrase;         // WPA2-PSK; empty: an open network
    HtConfig ht;                    // 802.11n (an HT station is a QoS station)
    bool wmm = false;               // QoS without HT: the WMM information element
    BaAnswer addba;                 // its answer to ADDBA requests
};

class ScriptedStation {
public:
    enum class State { Idle, Probing, Authenticating, Authenticated, Associating, Associated, Refused, Failed };

    explicit ScriptedStation(const StationConfig& config) : config_(config) {}

    // Starts over: a broadcast probe request for the SSID.
    Frame start(uint64_t now_us);
    // Starts over without a probe: the authentication request to a BSSID
    // already known.
    Frame start_at(const Mac& bssid, uint64_t now_us);
    // Authenticated and held there (associate_later): the association
    // request; empty in any other state.
    Frame associate(uint64_t now_us);
    // A frame heard on the air; the answers (none for frames of others).
    std::vector<Frame> receive(const Frame& frame, uint64_t now_us);
    // Repeats the pending request when its time came; gives up after the
    // last try (Failed).
    std::vector<Frame> advance(uint64_t now_us);

    State state() const { return state_; }
    const StationConfig& config() const { return config_; }
    const Mac& bssid() const { return bssid_; }
    // The association id (without 0xC000) once associated.
    uint16_t aid() const { return aid_; }
    // The status of the refusing answer, or the reason of the departure.
    uint16_t last_code() const { return last_code_; }

    // A reassociation request to its access point (naming it as the current
    // one) with the RSN element given (none when empty), as a station that
    // keeps what it has until the answer; empty when not associated. The
    // station's state and keys stay as they are.
    Frame reassociation_request(const Bytes& rsn);
    // Leaves the network: a deauthentication with the reason to the access
    // point; empty when not associated.
    Frame leave(uint16_t reason);
    // A data frame to the DS (address 3 the final destination), under CCMP
    // once the keys are in place; empty when not associated (or, on a WPA2
    // network, before the four-way handshake ended).
    Frame data_to_ds(const Mac& dest, const std::vector<uint8_t>& body);
    // The data frames taken from the access point (unicast and group),
    // decrypted; address 3 (the source) as `from`. EAPOL frames go to the
    // handshake instead.
    // (QoS data in the order its reorder window released it, with its TID and
    // sequence number.)
    const std::vector<DataReceived>& data_received() const { return data_received_; }
    // The block-ack actions it heard, and the receive window of a TID's
    // agreement (null without one).
    const std::vector<BaAction>& ba_actions() const { return ba_actions_; }
    const ReorderWindow* rx_window(uint8_t tid) const;
    // QoS data to the DS on the TID (its own sequence numbers per TID);
    // empty when not associated, without QoS, or on a WPA2 network.
    Frame qos_data_to_ds(const Mac& dest, const std::vector<uint8_t>& body, uint8_t tid);
    // An ADDBA request of its own for the TID (starting at the TID's next
    // sequence number); the agreement holds once the access point accepted.
    // Empty when not associated or without QoS.
    Frame addba_request(uint8_t tid, uint16_t buffer_size = 64);
    // A DELBA: initiator true ends its own agreement, false the access
    // point's; empty when not associated.
    Frame delba(uint8_t tid, bool initiator, uint16_t reason = 37);
    // The originator's window of its own agreement on the TID (null without one).
    Originator* tx_agreement(uint8_t tid);
    bool qos() const { return config_.wmm || config_.ht.enabled; }
    // The handshake engine of the current association (null before one on
    // a WPA2 network) and the frames dropped (bad MIC, replayed, unexpected).
    const Handshake* handshake() const { return hs_.get(); }
    bool keys_ready() const { return hs_ && hs_->ptk_ready(); }
    unsigned data_dropped() const { return data_dropped_; }

private:
    Frame send(Frame f, uint64_t now_us);
    Frame associate_now(uint64_t now_us);
    Frame association_request(bool reassoc, const Bytes& rsn);
    std::vector<Frame> on_data(const Frame& f);
    std::vector<Frame> on_block_ack_action(const Frame& f);
    void on_bar(const Frame& f);
    void take(const Frame& plain, size_t hdr);
    void take_released(const std::vector<Frame>& frames, uint8_t tid);
    bool wpa2() const { return !config_.passphrase.empty(); }

    StationConfig config_;
    State state_ = State::Idle;
    Mac bssid_{};
    uint16_t aid_ = 0;
    uint16_t last_code_ = 0;
    uint16_t seq_ = 0;
    Frame pending_;
    uint64_t sent_us_ = 0;
    int sends_ = 0;
    std::unique_ptr<Handshake> hs_;
    uint64_t tx_pn_ = 0;
    uint64_t rx_pn_[4] = {};        // per key id: the last packet number taken
    bool rx_pn_seen_[4] = {};
    uint8_t gtk_key_id_ = 0;        // of the group key the counter belongs to
    std::vector<DataReceived> data_received_;
    unsigned data_dropped_ = 0;
    std::vector<BaAction> ba_actions_;
    std::map<uint8_t, std::unique_ptr<ReorderWindow>> rx_ba_;   // by TID
    std::map<uint8_t, std::unique_ptr<Originator>> tx_ba_;      // by TID
    std::map<uint8_t, uint16_t> tid_seq_;                       // next QoS sequence number by TID
    std::map<uint8_t, std::pair<uint8_t, uint16_t>> addba_asked_;   // by token: TID, starting sequence
    uint8_t next_token_ = 1;
};

}  // namespace sim_peers
