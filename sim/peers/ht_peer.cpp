/*
 * Builds and reads the 802.11n pieces a scripted peer needs, and models both ends of a block ack
 * session. The element and frame builders lay out fields byte by byte, and parse_ba_action reads
 * back what the ADDBA and DELBA builders write. On the sending side, Originator queues MPDUs,
 * hands them out as an A-MPDU and waits for completed before it sends more; ReorderWindow on the
 * receiving side puts the arrivals back in order. When the sender gives up on a frame, bar_due
 * supplies a new start number, the kind of value that ReorderWindow::request uses to move past the
 * gap.
 */
#include "sim/peers/ht_peer.h"

#include <algorithm>
#include <cstring>

#include "sim/air/air.h"
#include "sim/air/block_ack.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_frames.h"

namespace sim_peers {

namespace {

constexpr uint8_t kMgmtAction = 13;
constexpr uint8_t kFcRetry = 0x08;
constexpr uint8_t kWmmOui[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kWmmType = 2;
constexpr uint8_t kWmmSubtypeInfo = 0, kWmmSubtypeParam = 1;
constexpr uint16_t kBaPolicyImmediate = 1u << 1;
constexpr uint32_t kMaxSubframes = 64;

Frame action_header(const Mac& to, const Mac& from, const Mac& bssid, uint16_t seq, uint8_t action)
{
    Frame f = mgmt_header(kMgmtAction, to, from, bssid, seq);
    f.push_back(kActionCatBlockAck);
    f.push_back(action);
    return f;
}

uint16_t ba_params(uint8_t tid, uint16_t buffer_size)
{
    // The policy is bit 1, the TID bits 2-5 and the buffer size bits 6-15. TID 5 with 64 buffers
    // gives 0x0002 + 0x0014 + 0x1000 = 0x1016.
    return (uint16_t)(kBaPolicyImmediate | (tid & 0xF) << 2 | (buffer_size & 0x3FF) << 6);
}

// Walks the elements from off on; calls fn(id, body, len) until it answers true.
template <typename Fn>
bool any_element(const Frame& f, size_t off, Fn fn)
{
    while (off + 2 <= f.size()) {
        const size_t len = f[off + 1];
        // A truncated element ends the walk as not found, so the callback sees only bodies that
        // lie fully inside the frame.
        if (off + 2 + len > f.size())
            return false;
        if (fn(f[off], &f[off + 2], len))
            return true;
        off += 2 + len;
    }
    return false;
}

}  // namespace

std::vector<uint8_t> ht_capabilities_element(const HtConfig& ht)
{
    std::vector<uint8_t> body(26, 0);
    // Capability information: 40 MHz when asked, SM power save disabled,
    // short guard intervals, DSSS/CCK in 40 MHz.
    uint16_t info = 0x000C;
    // With a secondary channel and short guard intervals the value grows from 0x000C to 0x106E,
    // sent as 0x6E, 0x10. The 40 MHz short guard bit is set only when 40 MHz itself is offered.
    if (ht.secondary)
        info |= 0x0002 | 0x1000;
    if (ht.short_gi)
        info |= 0x0020 | (ht.secondary ? 0x0040 : 0);
    body[0] = (uint8_t)info;
    body[1] = (uint8_t)(info >> 8);
    // The length exponent takes the low two bits and the spacing the next three: exponent 3 with
    // spacing 5 gives 3 + 20 = 0x17.
    body[2] = (uint8_t)((ht.max_ampdu_exp & 3) | (ht.min_mpdu_spacing & 7) << 2);
    // Supported MCS set: MCS 0-7 per stream received; the transmit set
    // defined and equal to it.
    for (uint8_t s = 0; s < ht.streams && s < 4; s++)
        body[3 + s] = 0xFF;
    body[3 + 12] = 0x01;
    return body;
}

std::vector<uint8_t> ht_operation_element(const HtConfig& ht, uint8_t primary_channel)
{
    std::vector<uint8_t> body(22, 0);
    body[0] = primary_channel;
    // A positive secondary means the channel above (1), a negative one the channel below (3); with
    // the width bit the byte is 5 or 7. Without a secondary channel it stays 0.
    if (ht.secondary)
        body[1] = (uint8_t)((ht.secondary > 0 ? 1 : 3) | 0x04);   // offset, any channel width
    return body;
}

std::vector<uint8_t> wmm_parameter_element(bool uapsd)
{
    std::vector<uint8_t> body(kWmmOui, kWmmOui + 3);
    // QoS Info: bit 7 U-APSD.
    body.insert(body.end(), {kWmmType, kWmmSubtypeParam, 1, (uint8_t)(uapsd ? 0x80 : 0x00), 0x00});
    // Best effort, background, video, voice: ACI/AIFSN, ECWmin/max, TXOP limit (32 µs units).
    body.insert(body.end(), {0x03, 0xA4, 0x00, 0x00});
    body.insert(body.end(), {0x27, 0xA4, 0x00, 0x00});
    // The TXOP limit is sent low byte first: 0x005E is 94 units of 32 µs, or 3008 µs.
    body.insert(body.end(), {0x42, 0x43, 0x5E, 0x00});
    body.insert(body.end(), {0x62, 0x32, 0x2F, 0x00});
    return body;
}

bool has_ht_capabilities(const Frame& f, size_t off)
{
    return any_element(f, off, [](uint8_t id, const uint8_t*, size_t len) { return id == kIeHtCap && len >= 26; });
}

bool has_wmm(const Frame& f, size_t off)
{
    return any_element(f, off, [](uint8_t id, const uint8_t* b, size_t len) {
        // The length test comes first because the vendor id may carry a body too short for the
        // bytes read next. Both the information and the parameter form count as WMM.
        return id == kIeVendor && len >= 7 && std::memcmp(b, kWmmOui, 3) == 0 && b[3] == kWmmType &&
               (b[4] == kWmmSubtypeInfo || b[4] == kWmmSubtypeParam);
    });
}

Frame addba_request(const Mac& to, const Mac& from, const Mac& bssid, uint16_t seq, uint8_t token, uint8_t tid,
                    uint16_t buffer_size, uint16_t timeout_tu, uint16_t ssn)
{
    Frame f = action_header(to, from, bssid, seq, kBaActionAddbaReq);
    f.push_back(token);
    put_le16(f, ba_params(tid, buffer_size));
    put_le16(f, timeout_tu);
    // The sequence number fills the upper 12 bits and the fragment number below it is 0, so 100
    // goes out as 0x0640.
    put_le16(f, (uint16_t)((ssn & 0xFFF) << 4));
    return f;
}

Frame addba_response(const Mac& to, const Mac& from, const Mac& bssid, uint16_t seq, uint8_t token, uint8_t tid,
                     uint16_t status, uint16_t buffer_size, uint16_t timeout_tu)
{
    Frame f = action_header(to, from, bssid, seq, kBaActionAddbaResp);
    f.push_back(token);
    // The status sits between the token and the parameters, which moves the later fields two bytes
    // on from where a request has them.
    put_le16(f, status);
    put_le16(f, ba_params(tid, buffer_size));
    put_le16(f, timeout_tu);
    return f;
}

Frame delba(const Mac& to, const Mac& from, const Mac& bssid, uint16_t seq, uint8_t tid, bool initiator,
            uint16_t reason)
{
    Frame f = action_header(to, from, bssid, seq, kBaActionDelba);
    // Bit 11 marks the initiator and bits 12-15 hold the TID: TID 5 from the initiator gives
    // 0x5800.
    put_le16(f, (uint16_t)((initiator ? 1u << 11 : 0) | (tid & 0xFu) << 12));
    put_le16(f, reason);
    return f;
}

bool parse_ba_action(const Frame& f, BaAction* out)
{
    if (mgmt_subtype(f) != kMgmtAction || f.size() < kMgmtHdrLen + 2 || f[kMgmtHdrLen] != kActionCatBlockAck)
        return false;
    const size_t b = kMgmtHdrLen + 2;
    // The action is stored before the body is checked, so it may be set even when the result is
    // false. Fields that the action does not carry keep the values they had.
    out->action = f[kMgmtHdrLen + 1];
    switch (out->action) {
    case kBaActionAddbaReq:
        if (f.size() < b + 7)
            return false;
        out->token = f[b];
        out->tid = (uint8_t)((le16(f, b + 1) >> 2) & 0xF);
        out->buffer_size = (uint16_t)(le16(f, b + 1) >> 6);
        out->timeout_tu = le16(f, b + 3);
        out->ssn = (uint16_t)(le16(f, b + 5) >> 4);
        return true;
    case kBaActionAddbaResp:
        if (f.size() < b + 7)
            return false;
        out->token = f[b];
        out->status = le16(f, b + 1);
        out->tid = (uint8_t)((le16(f, b + 3) >> 2) & 0xF);
        out->buffer_size = (uint16_t)(le16(f, b + 3) >> 6);
        out->timeout_tu = le16(f, b + 5);
        return true;
    case kBaActionDelba:
        if (f.size() < b + 4)
            return false;
        out->initiator = (le16(f, b) >> 11) & 1;
        out->tid = (uint8_t)(le16(f, b) >> 12);
        out->reason = le16(f, b + 2);
        return true;
    default:
        return false;
    }
}

Frame qos_data_frame(const Mac& a1, const Mac& a2, const Mac& a3, bool from_ds, uint8_t tid, uint16_t seq,
                     const std::vector<uint8_t>& body)
{
    // A three-address data header has the same layout as a management header, so that builder is
    // reused and only the two frame control bytes are replaced.
    Frame f = mgmt_header(0, a1, a2, a3, seq);
    f[0] = sim_air::kFcQosData;
    f[1] = from_ds ? 0x02 : 0x01;
    f.push_back(tid & 0xF);   // normal acknowledgement
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

/* ---- the recipient's reorder buffer ------------------------------------------------------- */

std::vector<Frame> ReorderWindow::release_in_order()
{
    std::vector<Frame> out;
    // Stops at the first gap. With the window at 10 and frames 10, 11 and 13 held, it releases 10
    // and 11 and leaves the window at 12.
    for (auto it = held_.find(win_start_); it != held_.end(); it = held_.find(win_start_)) {
        out.push_back(std::move(it->second));
        held_.erase(it);
        win_start_ = sim_air::seq_add(win_start_, 1);
    }
    return out;
}

// What is held before new_start goes up in order (gaps skipped) and the
// window starts there.
std::vector<Frame> ReorderWindow::release_before(uint16_t new_start)
{
    // Distances from the window start are compared instead of raw sequence numbers, because the
    // numbers wrap: just before the wrap, a small number is the newer one.
    const uint16_t span = sim_air::seq_sub(new_start, win_start_);
    std::vector<std::pair<uint16_t, uint16_t>> before;   // (distance, seq)
    for (const auto& [seq, f] : held_)
        if (sim_air::seq_sub(seq, win_start_) < span)
            before.push_back({sim_air::seq_sub(seq, win_start_), seq});
    std::sort(before.begin(), before.end());
    std::vector<Frame> out;
    for (const auto& b : before) {
        out.push_back(std::move(held_[b.second]));
        held_.erase(b.second);
    }
    win_start_ = new_start;
    // The frames at the new start may already be waiting. With the window at 10, frames 12, 14 and
    // 15 held and a new start of 14, 12 goes up first, then 14 and 15, and the window ends at 16.
    std::vector<Frame> more = release_in_order();
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

std::vector<Frame> ReorderWindow::receive(uint16_t seq, const Frame& f)
{
    const uint16_t d = sim_air::seq_sub(seq, win_start_);
    // A distance of half the number space or more means the frame lies behind the window, so it
    // was already released or skipped; it is counted with the true duplicates.
    if (d >= sim_air::kSeqSpace / 2 || held_.count(seq)) {
        duplicates_++;
        return {};
    }
    std::vector<Frame> out;
    // The window slides just far enough to make this frame its last slot: with size 64, frame 100
    // moves the start to 37. The cast keeps the subtraction signed.
    if (d >= size_)
        out = release_before(sim_air::seq_add(seq, 1 - (int)size_));
    held_[seq] = f;
    std::vector<Frame> more = release_in_order();
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

std::vector<Frame> ReorderWindow::request(uint16_t ssn)
{
    // The window only moves forward here; a start number equal to or behind the current one
    // changes nothing.
    if (!sim_air::seq_lt(win_start_, ssn))
        return {};
    return release_before(ssn);
}

std::vector<Frame> ReorderWindow::flush()
{
    // Hands up what is held in window order, gaps included, and leaves win_start_ where it was.
    std::vector<std::pair<uint16_t, uint16_t>> all;
    for (const auto& [seq, f] : held_)
        all.push_back({sim_air::seq_sub(seq, win_start_), seq});
    std::sort(all.begin(), all.end());
    std::vector<Frame> out;
    for (const auto& a : all)
        out.push_back(std::move(held_[a.second]));
    held_.clear();
    return out;
}

/* ---- the originator ------------------------------------------------------------------------- */

void Originator::queue(uint16_t seq, const Frame& mpdu)
{
    // Only an idle queue takes its window start from the new frame; otherwise older frames still
    // define it. Frames must be queued in sequence order, since the code treats the front as the
    // oldest.
    if (pending_.empty() && !in_flight_)
        win_start_ = seq;
    next_seq_ = sim_air::seq_add(seq, 1);
    pending_.push_back(Mpdu{seq, mpdu});
}

std::vector<Frame> Originator::next_ampdu()
{
    std::vector<Frame> out;
    // Only one A-MPDU is outstanding at a time, and after a frame was given up nothing goes out
    // until bar_due has been called.
    if (in_flight_ || bar_)
        return out;
    std::vector<size_t> lengths;
    for (Mpdu& m : pending_) {
        if (sim_air::seq_sub(m.seq, win_start_) >= buffer_size_ || out.size() >= kMaxSubframes)
            break;
        lengths.push_back(m.bytes.size());
        // The candidate's length is already in the list, so the test covers the aggregate
        // including it. The first MPDU goes out even if it alone exceeds the limit, or the queue
        // would stall; a limit of 0 means none.
        if (max_bytes_ && !out.empty() && sim_air::Air::ampdu_bytes(lengths) > max_bytes_)
            break;
        // The count is tested before it is raised, so a first transmission goes out without the
        // Retry bit and later ones carry it.
        if (m.tries++) {
            m.bytes[1] |= kFcRetry;
            retries_++;
        }
        m.out = true;
        out.push_back(m.bytes);
    }
    in_flight_ = !out.empty();
    return out;
}

void Originator::completed(bool block_ack, uint16_t ssn, uint64_t bitmap)
{
    in_flight_ = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Frames that were not in the last A-MPDU are untouched by its outcome and use up no
        // attempt.
        if (!it->out) {
            ++it;
            continue;
        }
        it->out = false;
        // Without a block ack every frame sent counts as lost. If 10, 11 and 12 went out and the
        // bitmap covers 10 and 12, 11 stays queued until its tries run out, and the window starts
        // at 11.
        if (block_ack && sim_air::block_ack_covers(ssn, bitmap, it->seq)) {
            it = pending_.erase(it);
        } else if (it->tries >= kMaxTries) {
            it = pending_.erase(it);
            given_up_++;
            // The recipient would wait for the abandoned number, so it has to be told to move its
            // window on.
            bar_ = true;
        } else {
            ++it;
        }
    }
    win_start_ = pending_.empty() ? next_seq_ : pending_.front().seq;
}

bool Originator::bar_due(uint16_t* ssn)
{
    if (!bar_ || in_flight_)
        return false;
    // The request is handed out once: clearing the flag lets next_ampdu resume, so the caller must
    // send the block ack request itself.
    bar_ = false;
    *ssn = win_start_;
    return true;
}

}  // namespace sim_peers
