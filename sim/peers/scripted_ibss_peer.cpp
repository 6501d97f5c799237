/*
 * Plays one ad hoc station driven by two calls: advance, which turns elapsed time into beacons,
 * and receive, which sorts a heard frame into an answer, a stored record or a join. Nearly
 * everything hangs on has_bssid_, set by the configuration or by take_ibss. The frames it builds
 * itself draw on the one counter seq_. Frames are returned to the caller to be put on the air.
 */
#include "sim/peers/scripted_ibss_peer.h"

namespace sim_peers {
namespace {

constexpr uint16_t kCapIbss = 0x0002;
constexpr uint8_t kFcData = 0x08;
constexpr uint8_t kFcTypeMask = 0x0C;
// This mask is for the first frame control byte, while kFcProtected, with the same value, is for
// the second; they are not interchangeable.
constexpr uint8_t kFcSubtypeNullMask = 0x40;   // data subtypes without a body
constexpr uint8_t kFcQos = 0x80;
constexpr uint8_t kFcDsMask = 0x03;
constexpr uint8_t kFcProtected = 0x40;

uint64_t interval_us(uint16_t tu) { return (uint64_t)tu * 1024u; }

}  // namespace

ScriptedIbssPeer::ScriptedIbssPeer(const IbssPeerConfig& config) : config_(config)
{
    has_bssid_ = config_.bssid != Mac{};
}

void ScriptedIbssPeer::take_ibss(const Mac& bssid, uint64_t now_us)
{
    config_.bssid = bssid;
    has_bssid_ = true;
    // Marking it started with the beacon due now keeps advance from setting a start time of its
    // own; the next advance sends a beacon stamped with the join time.
    started_ = true;
    next_tbtt_us_ = now_us;
}

Frame ScriptedIbssPeer::beacon(uint64_t tsf_us)
{
    Frame f = mgmt_header(kBeacon, kBroadcastMac, config_.mac, config_.bssid, seq_++);
    put_bss_fixed_fields(f, tsf_us, config_.beacon_interval_tu, config_.capability);
    put_ssid_and_rates(f, config_.ssid);
    put_element(f, 3, {config_.channel});
    put_element(f, 6, {0, 0});   // IBSS Parameter Set: ATIM window 0
    return f;
}

std::vector<Frame> ScriptedIbssPeer::advance(uint64_t now_us)
{
    std::vector<Frame> out;
    if (!has_bssid_)
        return out;
    if (!started_) {   // the first beacon goes out now
        started_ = true;
        next_tbtt_us_ = now_us;
    }
    // Beacons missed between calls are all made up, each stamped with its due time. With 100 TU
    // (102400 us), a first beacon due at 0 and a call at 250000, they carry 0, 102400 and 204800,
    // and the next is due at 307200. The due time moves on during silence too, so no backlog
    // bursts out afterwards. The interval must not be 0, or the loop would not end.
    while (next_tbtt_us_ <= now_us) {
        if (!silent_)
            out.push_back(beacon(next_tbtt_us_));
        next_tbtt_us_ += interval_us(config_.beacon_interval_tu);
    }
    return out;
}

Frame ScriptedIbssPeer::authenticate(const Mac& to) { return auth_frame(to, config_.mac, config_.bssid, 0, 1, 0, seq_++); }

Frame ScriptedIbssPeer::data_to(const Mac& dest, const std::vector<uint8_t>& body)
{
    if (!has_bssid_)
        return {};
    // mgmt_header serves for the shared address and sequence layout; the first byte is then
    // overwritten to make it data, and the second stays 0, which means no DS bits.
    Frame f = mgmt_header(0, dest, config_.mac, config_.bssid, seq_++);
    f[0] = kFcData;
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::vector<Frame> ScriptedIbssPeer::receive(const Frame& f, uint64_t now_us)
{
    // Plain data of its IBSS, to it or to a group.
    if (f.size() >= kMgmtHdrLen && (f[0] & kFcTypeMask) == kFcData) {
        const Mac a1 = frame_addr(f, 1);
        if (has_bssid_ && !silent_ && !(f[0] & kFcSubtypeNullMask) && !(f[1] & (kFcDsMask | kFcProtected)) &&
            frame_addr(f, 3) == config_.bssid && (a1 == config_.mac || (a1[0] & 1)))
        {
            // A QoS header is two bytes longer, 26 in all, and those bytes must not end up in the
            // stored body.
            const size_t hdr = (f[0] & kFcQos) ? kMgmtHdrLen + 2 : kMgmtHdrLen;
            if (f.size() >= hdr)
                data_received_.push_back({frame_addr(f, 2), a1, Frame(f.begin() + (long)hdr, f.end()),
                                          (f[0] & kFcQos) != 0});
        }
        return {};
    }
    const uint8_t subtype = mgmt_subtype(f);
    if (subtype == 0xFF)
        return {};
    const Mac a1 = frame_addr(f, 1), from = frame_addr(f, 2), a3 = frame_addr(f, 3);
    std::vector<uint8_t> ssid;
    switch (subtype) {
    case kBeacon:
        // Only a peer without an IBSS joins, so later beacons cannot move it. A beacon too short
        // for the capability reads as 0 there and fails the IBSS bit test.
        if (!has_bssid_ && (le16(f, kMgmtHdrLen + 10) & kCapIbss) && find_element(f, kMgmtHdrLen + 12, 0, &ssid) &&
            std::string(ssid.begin(), ssid.end()) == config_.ssid)
            take_ibss(a3, now_us);
        return {};
    case kProbeReq: {
        // Counted before the silence and SSID tests, so that a probe left unanswered still shows
        // up.
        if (a1 == config_.mac)
            probes_heard_++;
        if (silent_ || !has_bssid_ || (a1 != config_.mac && a1 != kBroadcastMac))
            return {};
        if (!find_element(f, kMgmtHdrLen, 0, &ssid) ||
            (!ssid.empty() && std::string(ssid.begin(), ssid.end()) != config_.ssid))
            return {};
        // A probe response has the beacon's layout, so only the subtype and the destination in
        // bytes 4 to 9 are replaced. It uses up a sequence number as a beacon does.
        Frame resp = beacon(now_us);
        resp[0] = (uint8_t)(kProbeResp << 4);
        for (int i = 0; i < 6; i++)
            resp[4 + i] = from[i];
        return {resp};
    }
    case kDisassoc:
        // The length is tested because le16 would otherwise report a missing reason as 0.
        if (f.size() >= kMgmtHdrLen + 2)
            disassociations_.push_back({from, a1, le16(f, kMgmtHdrLen)});
        return {};
    case kAuth:
        if (silent_)
            return {};
        return open_auth_answer(f, config_.mac, config_.bssid, &seq_, &authenticated_by_, &auth_answers_);
    default:
        return {};
    }
}

}  // namespace sim_peers
