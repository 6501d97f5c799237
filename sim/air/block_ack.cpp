/*
 * Builds and parses compressed Block Ack and Block Ack Request frames, and keeps the recipient's
 * record of what was heard. parse_control() reads the fields both frames share, and
 * parse_block_ack() adds the bitmap. In Scoreboard, heard() and request() move a 64-number window
 * per transmitter and TID, and state() yields the start and bitmap that block_ack_frame() takes.
 * Bit 0 of a bitmap stands for the starting sequence number.
 */
#include "sim/air/block_ack.h"

#include <cstring>

namespace sim_air {

namespace {

constexpr uint16_t kBaCtlCompressed = 1u << 2;
constexpr uint16_t kBaCtlMultiTid = 1u << 1;

void put16(std::vector<uint8_t>& f, uint16_t v)
{
    f.push_back((uint8_t)v);
    f.push_back((uint8_t)(v >> 8));
}

uint16_t get16(const std::vector<uint8_t>& f, size_t at) { return (uint16_t)(f[at] | f[at + 1] << 8); }

// These 16 bytes put the control field at offset 16. The duration in bytes 2 and 3 stays zero
// until a sender fills it in.
std::vector<uint8_t> control_header(uint8_t fc0, const uint8_t ra[6], const uint8_t ta[6])
{
    std::vector<uint8_t> f = {fc0, 0, 0, 0};
    f.insert(f.end(), ra, ra + 6);
    f.insert(f.end(), ta, ta + 6);
    return f;
}

bool parse_control(const std::vector<uint8_t>& f, uint8_t fc0, size_t len, BlockAckInfo* out)
{
    // Both callers pass a length of at least 20, which keeps the fixed offsets below in bounds.
    if (f.size() < len || f[0] != fc0)
        return false;
    const uint16_t ctl = get16(f, 16);
    if (!(ctl & kBaCtlCompressed) || (ctl & kBaCtlMultiTid))
        return false;
    std::memcpy(out->ta, &f[10], 6);
    // The TID is the top four bits: a control field of 0x5004 is compressed, TID 5.
    out->tid = (uint8_t)(ctl >> 12);
    out->ssn = (uint16_t)(get16(f, 18) >> 4);
    out->bitmap = 0;
    return true;
}

}  // namespace

// With three addresses the QoS control starts at byte 24; a fourth address would move it to 30. On
// false, seq and tid are left unset.
bool qos_data_fields(const uint8_t* f, size_t len, uint16_t* seq, uint8_t* tid)
{
    // Data type with the QoS subtype bit; four-address frames are not spoken here.
    if (len < kQosHeaderLen || (f[0] & 0x0C) != 0x08 || !(f[0] & 0x80) || (f[1] & 0x03) == 0x03)
        return false;
    *seq = frame_seq(f, len);
    *tid = f[24] & 0x0F;
    return true;
}

// The low four bits are the fragment number and are shifted out: 0x1230 gives 0x123. A frame too
// short also gives 0, which is a valid sequence number too.
uint16_t frame_seq(const uint8_t* f, size_t len) { return len >= 24 ? (uint16_t)((f[22] | f[23] << 8) >> 4) : 0; }

std::vector<uint8_t> block_ack_frame(const uint8_t ra[6], const uint8_t ta[6], uint8_t tid, uint16_t ssn,
                                     uint64_t bitmap)
{
    std::vector<uint8_t> f = control_header(kFcBlockAck, ra, ta);
    put16(f, (uint16_t)(kBaCtlCompressed | (tid & 0xF) << 12));
    put16(f, (uint16_t)((ssn % kSeqSpace) << 4));
    for (int i = 0; i < 8; i++)
        f.push_back((uint8_t)(bitmap >> (8 * i)));
    return f;
}

std::vector<uint8_t> block_ack_req_frame(const uint8_t ra[6], const uint8_t ta[6], uint8_t tid, uint16_t ssn)
{
    std::vector<uint8_t> f = control_header(kFcBlockAckReq, ra, ta);
    put16(f, (uint16_t)(kBaCtlCompressed | (tid & 0xF) << 12));
    put16(f, (uint16_t)((ssn % kSeqSpace) << 4));
    return f;
}

bool parse_block_ack(const std::vector<uint8_t>& f, BlockAckInfo* out)
{
    if (!parse_control(f, kFcBlockAck, kBlockAckLen, out))
        return false;
    for (int i = 0; i < 8; i++)
        out->bitmap |= (uint64_t)f[20 + i] << (8 * i);
    return true;
}

bool parse_block_ack_req(const std::vector<uint8_t>& f, BlockAckInfo* out)
{
    return parse_control(f, kFcBlockAckReq, kBlockAckReqLen, out);
}

bool block_ack_covers(uint16_t ssn, uint64_t bitmap, uint16_t seq)
{
    // The distance wraps modulo 4096: from ssn 4090, seq 5 is 11 ahead and tests bit 11, while seq
    // 4089 is 4095 ahead and is not covered.
    const uint16_t d = seq_sub(seq, ssn);
    return d < kBitmapLen && ((bitmap >> d) & 1);
}

// §10.25.6.3: a sequence number in the window sets its bit; one beyond it
// moves the window so that it ends there; an older one changes nothing.
void Scoreboard::heard(const uint8_t ta[6], uint8_t tid, uint16_t seq)
{
    const Key key{std::vector<uint8_t>(ta, ta + 6), tid};
    auto it = boards_.find(key);
    if (it == boards_.end()) {
        // The first frame heard starts the window at its own number, with bit 0 set for it.
        boards_[key] = Board{seq, 1};
        return;
    }
    Board& b = it->second;
    const uint16_t d = seq_sub(seq, b.win_start);
    if (d < kBitmapLen) {
        b.bitmap |= 1ull << d;
    } else if (d < kSeqSpace / 2) {
        // With win_start 100 and seq 170, d is 70 and shift 7: the window becomes 107 to 170, and
        // bit 63 stands for 170.
        const uint16_t shift = (uint16_t)(d - (kBitmapLen - 1));
        // Shifting a 64-bit value by 64 or more is undefined in C++, so a jump that far clears the
        // bitmap instead.
        b.bitmap = shift >= kBitmapLen ? 0 : b.bitmap >> shift;
        b.win_start = seq_add(b.win_start, shift);
        b.bitmap |= 1ull << (kBitmapLen - 1);
    }
}

// §10.25.6.4: a request ahead of WinStart moves the window to it.
void Scoreboard::request(const uint8_t ta[6], uint8_t tid, uint16_t ssn)
{
    const Key key{std::vector<uint8_t>(ta, ta + 6), tid};
    auto it = boards_.find(key);
    if (it == boards_.end()) {
        // A request before any data still creates a board, so state() then succeeds with an empty
        // bitmap.
        boards_[key] = Board{ssn, 0};
        return;
    }
    Board& b = it->second;
    const uint16_t d = seq_sub(ssn, b.win_start);
    if (d == 0 || d >= kSeqSpace / 2)
        return;
    // Going from 100 to 110 drops the ten lowest bits, and the old bit 10 becomes bit 0.
    b.bitmap = d >= kBitmapLen ? 0 : b.bitmap >> d;
    b.win_start = ssn;
}

bool Scoreboard::state(const uint8_t ta[6], uint8_t tid, uint16_t* ssn, uint64_t* bitmap) const
{
    auto it = boards_.find(Key{std::vector<uint8_t>(ta, ta + 6), tid});
    if (it == boards_.end())
        return false;
    *ssn = it->second.win_start;
    *bitmap = it->second.bitmap;
    return true;
}

void Scoreboard::forget(const uint8_t ta[6], uint8_t tid) { boards_.erase(Key{std::vector<uint8_t>(ta, ta + 6), tid}); }

}  // namespace sim_air
