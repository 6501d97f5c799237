// A scripted access point on frame bytes: it sends beacons on a virtual
// clock, answers probe requests, open-system and shared-key authentication,
// (re)association and departures, takes data frames from its associated
// stations and builds data frames to them. With a passphrase it is a
// WPA2-PSK network: the RSN element in its beacons and answers, the
// four-way handshake after each association, the group-key handshake on a
// rekey, and CCMP on every data frame once the keys are in place. An HT and
// QoS access point (ht, wmm) puts the HT elements and the WMM parameter
// element in its beacons and answers, speaks QoS data to the stations that
// asked for QoS, answers ADDBA requests as configured and keeps a receive
// reorder window per agreement, and can set up agreements of its own to
// send A-MPDUs (the originator's window; whoever runs it sends them). With
// ANQP elements it answers hotspot (802.11u GAS) queries. Frames in and out are
// bare 802.11 frames (no FCS, no padding); whoever runs it carries them to
// and from the driver. It knows nothing of the driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/peers/eapol_handshake.h"
#include "sim/peers/ft_exchange.h"
#include "sim/peers/ht_peer.h"

namespace sim_peers {

using Mac = std::array<uint8_t, 6>;
using Frame = std::vector<uint8_t>;

// Management subtypes (frame control byte 0 = subtype << 4).
enum MgmtSubtype : uint8_t {
    kAssocReq = 0,
    kAssocResp = 1,
    kReassocReq = 2,
    kReassocResp = 3,
    kProbeReq = 4,
    kProbeResp = 5,
    kBeacon = 8,
    kDisassoc = 10,
    kAuth = 11,
    kDeauth = 12,
};

struct ApConfig {
    Mac bssid{0x02, 0xA0, 0, 0, 0, 0x01};
    std::string ssid = "kelnet";
    uint8_t channel = 6;                 // 1-14 on 2.4 GHz, above on 5 GHz
    uint16_t beacon_interval_tu = 100;
    uint16_t capability = 0x0401;  // ESS, short slot time
    uint8_t dtim_period = 1;
    // Supported rates (the first eight) and, beyond eight, extended rates;
    // empty: the band's (DSSS, CCK and OFDM on 2.4 GHz with the DSSS and
    // CCK ones basic; OFDM only on 5 GHz with 6, 12 and 24 Mbit/s basic).
    std::vector<uint8_t> rates;
    // Whole elements (id, length, body) after the DS Parameter Set and TIM,
    // in beacons, probe responses and association responses alike.
    std::vector<uint8_t> elements;
    // Answers, as scripted: authentication status, (re)association status,
    // the first association id handed out (0xC000 is or-ed in on the air).
    uint16_t auth_status = 0;
    uint16_t assoc_status = 0;
    uint16_t first_aid = 1;
    bool shared_key = false;  // answer algorithm 1 with a challenge
    bool answer_probes = true;
    // WPA2-PSK with this passphrase (8-63 characters); empty: an open
    // network.
    std::string passphrase;
    // WPA2: the RSN capabilities advertised; 0x80 offers management-frame
    // protection (an IGTK handed out beside the group key, BIP on group
    // management frames, CCMP on individually addressed robust ones), 0x40
    // with it requires it.
    uint16_t rsn_caps = 0;
    // 802.11n and QoS.
    HtConfig ht;
    bool wmm = false;
    bool uapsd = false;   // with wmm: U-APSD offered (the WMM QoS Info)
    BaAnswer addba;
    // Fast BSS transition: a mobility domain (its identifier and FT
    // capability byte) puts the Mobility Domain element in beacons and
    // answers; FT authentication (algorithm 2) is taken from a station whose
    // request carries the same element, and answered with it. With WPA2 the
    // RSN element offers FT-PSK beside PSK, and the FT authentication and
    // reassociation run the FT key hierarchy from the passphrase (any
    // R0KH-ID the station names, this AP its R1KH): the PMK-R0 and PMK-R1
    // names and the reassociation's MIC checked, the answer signed and
    // carrying the group key; the pairwise key is in use at once, with no
    // four-way handshake.
    bool mobility_domain = false;
    uint16_t mdid = 0;
    uint8_t ft_capability = 0;
    // Radio measurement: a neighbor report request is answered with a
    // Neighbor Report element for each of these (BSSID, channel).
    std::vector<std::pair<Mac, uint8_t>> neighbors;
    // Hotspot (802.11u): the ANQP elements (info ID, information) it holds.
    // A GAS Initial Request for ANQP is answered at once (no comeback) with
    // those its Query List names, in the list's order; another advertisement
    // protocol is refused (status 59). Without elements GAS goes unanswered.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> anqp;

    // The channel's centre frequency: 2407 + 5n MHz (2484 for 14) on
    // 2.4 GHz, 5000 + 5n MHz on 5 GHz.
    uint16_t freq_mhz() const;
};

// The centre frequency of an IEEE channel number (1-14: 2.4 GHz, else 5 GHz).
uint16_t channel_freq_mhz(uint8_t channel);
// The lowest basic rate of a rate set (kbit/s); 1000 when none is basic.
uint32_t lowest_basic_rate_kbps(const std::vector<uint8_t>& rates);

// A data frame the AP took from an associated station (to the DS).
struct DataReceived {
    Mac from;                    // address 2, the station
    Mac to;                      // address 3, the final destination
    std::vector<uint8_t> body;   // everything after the header (24 bytes, 26 with QoS)
    bool qos = false;
    uint8_t tid = 0;
    uint16_t seq = 0;
};

class ScriptedAp {
public:
    explicit ScriptedAp(const ApConfig& config);

    const ApConfig& config() const { return config_; }
    // The BSS moves to another channel (after the channel switch it
    // announced): its beacons and answers name the new one.
    void set_channel(uint8_t channel) { config_.channel = channel; }
    // The whole elements of its beacons and answers from now on.
    void set_elements(std::vector<uint8_t> elements) { config_.elements = std::move(elements); }

    // Beacons whose target beacon transmission time (multiples of the
    // interval, from time 0) falls in (last call, now_us]; the first call
    // gives the last one at or before now_us only. The time stamp field is
    // the TSF at the TBTT (the TSF is the virtual clock in µs).
    std::vector<Frame> advance(uint64_t now_us);
    Frame beacon(uint64_t tsf_us);
    Frame probe_response(const Mac& to, uint64_t tsf_us);

    // Takes one frame from a station and returns the answers (none for a
    // frame not meant for this AP, malformed, or needing no answer).
    std::vector<Frame> receive(const uint8_t* frame, size_t len, uint64_t now_us);
    std::vector<Frame> receive(const Frame& frame, uint64_t now_us) { return receive(frame.data(), frame.size(), now_us); }

    // A deauthentication to the station (the station is forgotten).
    Frame deauthenticate(const Mac& sta, uint16_t reason);
    // The access point loses the station's state (a restart): it forgets
    // it, keys and all, without a word, and answers each of its data
    // frames from then on with a deauthentication in the clear, reason 7
    // (a class 3 frame from a station not associated), as one does.
    void lose_state(const Mac& sta);
    // Those deauthentications sent.
    unsigned class3_deauths() const { return class3_deauths_; }
    // Management-frame protection in use with the station (offered by both,
    // its pairwise key in place).
    bool protects(const Mac& sta) const;
    // A management frame of the subtype with the body, to the station:
    // under its pairwise key (CCMP) when protection is in use with it, else
    // in the clear; a deauthentication or disassociation forgets it.
    Frame mgmt_to(const Mac& sta, uint8_t subtype, const std::vector<uint8_t>& body);
    // A group-addressed management frame closed by an MMIE under the IGTK
    // at the next IPN (without protection offered: none).
    Frame group_mgmt(uint8_t subtype, const std::vector<uint8_t>& body);
    const std::vector<uint8_t>& igtk() const { return igtk_; }
    // SA Query responses taken from stations under protection: the
    // transaction identifiers. (A request is answered under protection.)
    const std::vector<uint16_t>& sa_query_answers() const { return sa_query_answers_; }
    // A data frame from the DS to the station (address 3 the source), the
    // body after the header as given; empty when the station is not
    // associated.
    Frame data_to(const Mac& sta, const Mac& source, const std::vector<uint8_t>& body);
    // The data frames taken: to-DS (not from-DS), addressed to this BSSID,
    // from an associated station, unprotected on an open network and CCMP
    // under the station's pairwise key (a packet number above the last one)
    // on a WPA2 network; others are dropped. EAPOL frames go to the
    // station's handshake instead.
    const std::vector<DataReceived>& data_received() const { return data_received_; }
    void clear_data_received() { data_received_.clear(); }
    // WPA2: a new group key (key ids 1 and 2 in turn) and message 1 of the
    // group-key handshake for every station whose pairwise key is in place.
    std::vector<Frame> rekey_group();
    // WPA2: a group-addressed data frame from the DS under the group key;
    // empty on an open network or before any handshake gave the key out.
    Frame group_data(const Mac& source, const std::vector<uint8_t>& body);
    // The station's four-way handshake ended (and how many times), and its
    // handshake engine (null when none ran).
    bool keys_ready(const Mac& sta) const;
    const Handshake* handshake(const Mac& sta) const;
    // Protected or EAPOL frames dropped (bad MIC, replayed, unexpected).
    unsigned data_dropped() const { return data_dropped_; }

    bool authenticated(const Mac& sta) const;
    bool associated(const Mac& sta) const;
    // QoS: whether the station asked for it (WMM or HT) and is HT.
    bool qos_station(const Mac& sta) const;
    bool ht_station(const Mac& sta) const;
    // A QoS data frame from the DS to the station on the TID, with the TID's
    // next sequence number; empty when the station is not associated.
    Frame qos_data_to(const Mac& sta, const Mac& source, const std::vector<uint8_t>& body, uint8_t tid);
    // An ADDBA request to the station for the TID (its next sequence number
    // the start); the agreement holds once the station's answer came.
    Frame addba_request_to(const Mac& sta, uint8_t tid, uint16_t buffer_size = 64);
    // A DELBA to the station: initiator true ends the AP's agreement as the
    // originator, false the station's (the AP as recipient).
    Frame delba_to(const Mac& sta, uint8_t tid, bool initiator, uint16_t reason = 37);
    // The receive reorder window of the station's agreement on the TID, and
    // the originator's window of the AP's own (null: none).
    const ReorderWindow* rx_agreement(const Mac& sta, uint8_t tid) const;
    Originator* tx_agreement(const Mac& sta, uint8_t tid);
    // Block-ack action frames taken (ADDBA requests and responses, DELBAs), in order.
    const std::vector<BaAction>& ba_actions() const { return ba_actions_; }
    // The station's association id (without 0xC000), 0 when not associated.
    uint16_t aid(const Mac& sta) const;

    // Power save. An associated station whose last frame to the BSS (not a
    // control frame) had the power-management bit dozes: hold() keeps the
    // frames from the DS to it, oldest first, and the TIM of each beacon
    // sets its association id's bit while any are held. A PS-Poll from it
    // (its association id in the duration field) is answered with the
    // oldest held frame, More Data set while more remain; a frame with the
    // bit clear wakes it and receive() gives back everything held, in order.
    bool dozing(const Mac& sta) const;
    // Keeps a frame to a dozing station (true), or leaves it to be sent.
    bool hold(const Frame& f);
    size_t held(const Mac& sta) const;
    // Everything held for the station, oldest first; nothing is held after
    // (a U-APSD service period hands it all over).
    std::vector<Frame> take_held(const Mac& sta);
    // PS-Polls taken, and those answered with a frame.
    unsigned ps_polls() const { return ps_polls_; }
    unsigned ps_polls_answered() const { return ps_polls_answered_; }
    // Every frame taken by receive(), in order.
    const std::vector<Frame>& received() const { return received_; }
    // Stations that authenticated with fast transition (algorithm 2), in order.
    const std::vector<Mac>& ft_authenticated() const { return ft_authenticated_; }
    // The RSN element of its beacons and answers (WPA2).
    Bytes rsn_ie() const;
    // Stations associated by a fast transition over RSN (keys without a
    // four-way handshake), and the statuses of FT exchanges refused.
    const std::vector<Mac>& ft_associated() const { return ft_associated_; }
    const std::vector<uint16_t>& ft_refused() const { return ft_refused_; }
    // Radio measurement action frames taken (category 5): the body from the category.
    const std::vector<Frame>& measurement_actions() const { return measurement_actions_; }
    // GAS Initial Requests taken (public action 10): the body from the category.
    const std::vector<Frame>& gas_requests() const { return gas_requests_; }
    // The Mobility Domain element of the configuration (empty without one).
    std::vector<uint8_t> mobility_domain_element() const;

private:
    struct Station {
        bool authenticated = false;
        bool associated = false;
        uint16_t aid = 0;
        std::vector<uint8_t> challenge;
        std::unique_ptr<Handshake> hs;
        std::unique_ptr<FtTarget> ft;    // a fast transition's exchange, from its authentication
        uint64_t tx_pn = 0;
        uint64_t rx_pn = 0;
        bool rx_pn_seen = false;
        bool qos = false;
        bool ht = false;
        uint16_t tid_seq[16] = {};
        std::map<uint8_t, std::unique_ptr<ReorderWindow>> rx_ba;
        std::map<uint8_t, std::unique_ptr<Originator>> tx_ba;
        std::map<uint8_t, uint16_t> addba_ssn;   // requests of the AP awaiting their answer, by token
        std::map<uint8_t, uint8_t> addba_tid;
        bool dozing = false;
        bool pmf = false;                // management-frame protection agreed
        uint64_t rx_mgmt_pn = 0;         // robust management frames' own replay counter
        bool rx_mgmt_pn_seen = false;
        std::vector<Frame> held;   // frames from the DS kept while it dozes
    };

    uint16_t next_seq();
    Frame header(uint8_t subtype, const Mac& da);
    Frame bss_frame(uint8_t subtype, const Mac& da, uint64_t tsf_us);
    void put_info_elements(Frame& f, bool with_tim);
    void put_ht_and_wmm(Frame& f);
    std::vector<Frame> on_auth(const Mac& sa, const uint8_t* frame, size_t len);
    std::vector<Frame> on_assoc(const Mac& sa, uint8_t subtype, const uint8_t* frame, size_t len);
    std::vector<Frame> on_data(const uint8_t* frame, size_t len);
    std::vector<Frame> on_power_bit(const uint8_t* frame, size_t len);
    std::vector<Frame> on_ps_poll(const uint8_t* frame);
    std::vector<Frame> receive_frame(const uint8_t* frame, size_t len, uint64_t now_us);
    void put_tim(Frame& f) const;
    std::vector<Frame> on_block_ack_action(const Mac& sa, const Frame& f);
    std::vector<Frame> on_measurement_action(const Mac& sa, const Frame& f);
    std::vector<Frame> on_gas_request(const Mac& sa, const Frame& f);
    void on_bar(const Frame& f);
    void take(Station& st, const Mac& from, const uint8_t* f, size_t len, size_t hdr);
    Frame to_station(Station& st, const Mac& sta, const Mac& source, const std::vector<uint8_t>& body, bool protect);
    bool wpa2() const { return !config_.passphrase.empty(); }
    bool ft_rsn() const { return wpa2() && config_.mobility_domain; }
    FtParams ft_network() const;
    bool pmf() const { return wpa2() && (config_.rsn_caps & 0x80); }
    std::vector<Frame> on_protected_mgmt(const Mac& sa, const uint8_t* frame, size_t len, uint64_t now_us);
    Frame auth_frame(const Mac& to, uint16_t alg, uint16_t seq, uint16_t status, const std::vector<uint8_t>& challenge);

    ApConfig config_;
    uint64_t next_tbtt_us_ = 0;
    bool started_ = false;
    uint16_t seq_ = 0;
    uint8_t dtim_count_ = 0;
    uint16_t next_aid_;
    uint32_t challenge_counter_ = 0;
    std::map<Mac, Station> stations_;
    std::vector<Frame> received_;
    std::vector<DataReceived> data_received_;
    std::vector<Mac> ft_authenticated_;
    std::vector<Mac> ft_associated_;
    std::vector<uint16_t> ft_refused_;
    std::vector<Frame> measurement_actions_;
    std::vector<Frame> gas_requests_;
    std::vector<uint8_t> pmk_;
    std::vector<uint8_t> gtk_;
    uint8_t gtk_key_id_ = 1;
    uint64_t gtk_pn_ = 0;
    std::vector<uint8_t> igtk_;
    uint64_t igtk_ipn_ = 0;
    std::vector<uint16_t> sa_query_answers_;
    std::vector<Mac> lost_;          // stations whose state it lost
    unsigned class3_deauths_ = 0;
    unsigned data_dropped_ = 0;
    uint8_t next_token_ = 1;
    std::vector<BaAction> ba_actions_;
    unsigned ps_polls_ = 0;
    unsigned ps_polls_answered_ = 0;
};

// Reading frames: the subtype (0-15) of a management frame, 0xFF for any
// other frame type or a frame shorter than its header.
uint8_t mgmt_subtype(const uint8_t* frame, size_t len);
inline uint8_t mgmt_subtype(const Frame& f) { return mgmt_subtype(f.data(), f.size()); }
// Addresses 1 to 3 of a frame at least 24 bytes long.
Mac frame_addr(const Frame& f, int which);

}  // namespace sim_peers
