// Block acknowledgement on the air (IEEE 802.11-2020 §9.3.1.8, §9.3.1.9,
// §10.25.6): the Block Ack Request and compressed Block Ack control frames,
// QoS data fields, and the recipient's scoreboard that a radio answers an
// A-MPDU or a Block Ack Request with. Sequence numbers are modulo 4096.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace sim_air {

constexpr uint16_t kSeqSpace = 4096;
constexpr uint16_t kBitmapLen = 64;           // a compressed bitmap's sequence numbers
constexpr uint8_t kFcBlockAckReq = 0x84;       // frame control byte 0: control, subtype 8
constexpr uint8_t kFcBlockAck = 0x94;          // control, subtype 9
constexpr uint8_t kFcQosData = 0x88;           // data, subtype 8
constexpr size_t kQosHeaderLen = 26;           // three addresses, sequence and QoS control
constexpr size_t kBlockAckLen = 28;            // compressed, without FCS
constexpr size_t kBlockAckReqLen = 20;

inline uint16_t seq_add(uint16_t a, int b) { return (uint16_t)((a + b + 4 * kSeqSpace) % kSeqSpace); }
inline uint16_t seq_sub(uint16_t a, uint16_t b) { return (uint16_t)((a - b + kSeqSpace) % kSeqSpace); }
// a before b in the half of the sequence space ahead of a.
inline bool seq_lt(uint16_t a, uint16_t b) { return a != b && seq_sub(b, a) < kSeqSpace / 2; }

// QoS data: the sequence number and TID of a frame; false for a frame that
// is no QoS data frame or too short for its QoS control.
bool qos_data_fields(const uint8_t* f, size_t len, uint16_t* seq, uint8_t* tid);
inline bool qos_data_fields(const std::vector<uint8_t>& f, uint16_t* seq, uint8_t* tid)
{
    return qos_data_fields(f.data(), f.size(), seq, tid);
}
// Sequence number of any frame with a sequence control (24 bytes or more).
uint16_t frame_seq(const uint8_t* f, size_t len);
inline uint16_t frame_seq(const std::vector<uint8_t>& f) { return frame_seq(f.data(), f.size()); }

// A compressed Block Ack (BA control: normal acknowledgement, compressed
// bitmap, the TID) from ta to ra.
std::vector<uint8_t> block_ack_frame(const uint8_t ra[6], const uint8_t ta[6], uint8_t tid, uint16_t ssn,
                                     uint64_t bitmap);
// A compressed Block Ack Request.
std::vector<uint8_t> block_ack_req_frame(const uint8_t ra[6], const uint8_t ta[6], uint8_t tid, uint16_t ssn);

struct BlockAckInfo {
    uint8_t ta[6];
    uint8_t tid = 0;
    uint16_t ssn = 0;
    uint64_t bitmap = 0;   // Block Ack only
};
// False for another frame, a basic or multi-TID one, or one too short.
bool parse_block_ack(const std::vector<uint8_t>& f, BlockAckInfo* out);
bool parse_block_ack_req(const std::vector<uint8_t>& f, BlockAckInfo* out);

// Whether seq is acknowledged by a Block Ack's starting sequence and bitmap.
bool block_ack_covers(uint16_t ssn, uint64_t bitmap, uint16_t seq);

// A recipient's scoreboard per transmitter and TID (partial state, 64
// sequence numbers): what it heard from WinStart on. A Block Ack answers
// with it; a Block Ack Request moves it.
class Scoreboard {
public:
    void heard(const uint8_t ta[6], uint8_t tid, uint16_t seq);
    void request(const uint8_t ta[6], uint8_t tid, uint16_t ssn);
    // False when nothing was heard from the transmitter on that TID.
    bool state(const uint8_t ta[6], uint8_t tid, uint16_t* ssn, uint64_t* bitmap) const;
    void forget(const uint8_t ta[6], uint8_t tid);
    void clear() { boards_.clear(); }

private:
    struct Board {
        uint16_t win_start = 0;
        uint64_t bitmap = 0;
    };
    using Key = std::pair<std::vector<uint8_t>, uint8_t>;
    std::map<Key, Board> boards_;
};

}  // namespace sim_air
