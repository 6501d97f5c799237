// What an HT and QoS peer speaks (IEEE 802.11-2020 §9.4.2.55, §9.4.2.56,
// §9.6.4, §10.25): the HT Capabilities and HT Operation elements, the WMM
// parameter element, QoS data, the block-ack action frames (ADDBA request
// and response, DELBA), the recipient's receive reorder buffer, and the
// originator's window of an agreement the peer set up to send A-MPDUs.
// Sequence numbers are modulo 4096.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace sim_peers {

using Mac = std::array<uint8_t, 6>;
using Frame = std::vector<uint8_t>;

constexpr uint8_t kIeHtCap = 45;
constexpr uint8_t kIeHtOp = 61;
constexpr uint8_t kIeVendor = 221;
constexpr uint8_t kActionCatBlockAck = 3;
constexpr uint8_t kBaActionAddbaReq = 0;
constexpr uint8_t kBaActionAddbaResp = 1;
constexpr uint8_t kBaActionDelba = 2;

struct HtConfig {
    bool enabled = false;
    int secondary = 0;             // 0: 20 MHz; +1: secondary channel above, -1 below (40 MHz)
    bool short_gi = true;          // short guard interval at 20 MHz (and 40 MHz when 40 MHz)
    uint8_t streams = 1;           // receive MCS set: 0-7 per stream
    uint8_t max_ampdu_exp = 3;     // maximum A-MPDU length 2^(13+exp) - 1
    uint8_t min_mpdu_spacing = 0;  // the density code (0: none)
    uint8_t mcs = 7;               // the MCS the peer sends A-MPDUs at
};

// How the peer answers an ADDBA request: status, the buffer size it grants
// (never above the one asked for unless the request said 0), and its
// block-ack timeout (TU, 0 none).
struct BaAnswer {
    bool answer = true;
    uint16_t status = 0;
    uint16_t buffer_size = 64;
    uint16_t timeout_tu = 0;
};

std::vector<uint8_t> ht_capabilities_element(const HtConfig& ht);
// Primary channel, secondary offset, the channel width that may be used.
std::vector<uint8_t> ht_operation_element(const HtConfig& ht, uint8_t primary_channel);
// The WMM parameter element (version 1, the default EDCA parameters).
std::vector<uint8_t> wmm_parameter_element(bool uapsd = false);
// Whether the elements from offset on hold the HT Capabilities element, or a
// WMM information or parameter element.
bool has_ht_capabilities(const Frame& f, size_t off);
bool has_wmm(const Frame& f, size_t off);

// An action frame (management subtype 13) of the block-ack category.
Frame addba_request(const Mac& to, const Mac& from, const Mac& bssid, uint16_t seq, uint8_t token, uint8_t tid,
                    uint16_t buffer_size, uint16_t timeout_tu, uint16_t ssn);
Frame addba_response(const Mac& to, const Mac& from, const Mac& bssid, uint16_t seq, uint8_t token, uint8_t tid,
                     uint16_t status, uint16_t buffer_size, uint16_t timeout_tu);
Frame delba(const Mac& to, const Mac& from, const Mac& bssid, uint16_t seq, uint8_t tid, bool initiator,
            uint16_t reason);

struct BaAction {
    uint8_t action = 0xFF;
    uint8_t token = 0;
    uint8_t tid = 0;
    uint16_t status = 0;         // response
    uint16_t buffer_size = 0;
    uint16_t timeout_tu = 0;
    uint16_t ssn = 0;            // request
    bool initiator = false;      // DELBA
    uint16_t reason = 0;         // DELBA
};
// False for any other frame or one too short for its fields.
bool parse_ba_action(const Frame& f, BaAction* out);

// A QoS data frame from the DS (from_ds) or to it, TID and sequence number given.
Frame qos_data_frame(const Mac& a1, const Mac& a2, const Mac& a3, bool from_ds, uint8_t tid, uint16_t seq,
                     const std::vector<uint8_t>& body);

// The recipient's reorder buffer of one agreement (§10.25.6.6): frames in
// the window are held until the ones before them came; frames before it
// are duplicates and dropped; a frame beyond it moves the window; a Block
// Ack Request moves it to its starting sequence number, releasing what was
// held before it.
class ReorderWindow {
public:
    ReorderWindow(uint16_t ssn, uint16_t size) : win_start_(ssn), size_(size ? size : 64) {}
    // The frames released in order by this one (possibly none).
    std::vector<Frame> receive(uint16_t seq, const Frame& f);
    std::vector<Frame> request(uint16_t ssn);
    // Everything held, in order (the agreement ends).
    std::vector<Frame> flush();
    uint16_t win_start() const { return win_start_; }
    uint16_t size() const { return size_; }
    size_t held() const { return held_.size(); }
    uint64_t duplicates() const { return duplicates_; }

private:
    std::vector<Frame> release_in_order();
    std::vector<Frame> release_before(uint16_t new_start);

    uint16_t win_start_;
    uint16_t size_;
    std::map<uint16_t, Frame> held_;   // by sequence number
    uint64_t duplicates_ = 0;
};

// The originator's side of an agreement: MPDUs wait in order, go out as
// A-MPDUs of at most the window and 64 sub-frames from the window's start,
// and leave it once a Block Ack covers them; a sub-frame not covered goes
// again (with the Retry bit) until its tries run out, then it is given up
// and a Block Ack Request moves the recipient past it.
class Originator {
public:
    Originator(uint16_t ssn, uint16_t buffer_size, uint32_t max_ampdu_bytes)
        : win_start_(ssn), buffer_size_(buffer_size ? buffer_size : 64), max_bytes_(max_ampdu_bytes)
    {
    }
    void queue(uint16_t seq, const Frame& mpdu);
    // The next A-MPDU (empty when nothing may go or one is out).
    std::vector<Frame> next_ampdu();
    // How it went: the Block Ack's starting sequence and bitmap, or none.
    void completed(bool block_ack, uint16_t ssn, uint64_t bitmap);
    // A Block Ack Request to send now (the starting sequence), once tries ran out.
    bool bar_due(uint16_t* ssn);
    bool idle() const { return pending_.empty() && !in_flight_; }
    uint16_t win_start() const { return win_start_; }
    uint64_t given_up() const { return given_up_; }
    uint64_t retries() const { return retries_; }
    static constexpr uint32_t kMaxTries = 10;

private:
    struct Mpdu {
        uint16_t seq;
        Frame bytes;
        uint32_t tries = 0;
        bool out = false;
    };
    uint16_t win_start_;
    uint16_t next_seq_ = 0;
    uint16_t buffer_size_;
    uint32_t max_bytes_;
    std::deque<Mpdu> pending_;   // in sequence order
    bool in_flight_ = false;
    bool bar_ = false;
    uint64_t given_up_ = 0;
    uint64_t retries_ = 0;
};

}  // namespace sim_peers
