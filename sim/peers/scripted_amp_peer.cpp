/*
 * Builds and answers the management frames of one scripted peer as plain byte vectors. advance()
 * turns the caller's clock into beacons, the request builders return frames for the caller to
 * deliver, and receive() both answers requests and records the answers to the peer's own. Beacons,
 * requests and answers draw on the one counter seq_, so the order of calls decides the sequence
 * numbers on the air.
 */
#include "sim/peers/scripted_amp_peer.h"

#include <algorithm>

#include "sim/peers/rsn_crypto.h"

namespace sim_peers {

Frame ScriptedAmpPeer::beacon(uint64_t tsf_us)
{
    Frame f = mgmt_header(kBeacon, kBroadcastMac, config_.mac, config_.mac, seq_++);
    put_bss_fixed_fields(f, tsf_us, config_.beacon_interval_tu, config_.capability);
    put_ssid_and_rates(f, config_.ssid);
    put_element(f, 3, {config_.channel});
    if (config_.erp >= 0)
        put_element(f, 42, {(uint8_t)config_.erp});
    return f;
}

std::vector<Frame> ScriptedAmpPeer::advance(uint64_t now_us)
{
    std::vector<Frame> out;
    if (!started_) {   // the first beacon goes out now
        started_ = true;
        next_tbtt_us_ = now_us;
    }
    // A late call returns one beacon per interval passed, stamped with its target time and not
    // with now_us. At 100 TU the step is 102400 us, so calls at 0 and then 204800 give one and
    // then two beacons. The interval must not be zero, or the loop would not advance.
    while (next_tbtt_us_ <= now_us) {
        out.push_back(beacon(next_tbtt_us_));
        next_tbtt_us_ += (uint64_t)config_.beacon_interval_tu * 1024u;
    }
    return out;
}

Frame ScriptedAmpPeer::authenticate(const Mac& to) { return auth_frame(to, config_.mac, config_.mac, 0, 1, 0, seq_++); }

Frame ScriptedAmpPeer::authenticate_into(const Mac& to) { return auth_frame(to, config_.mac, to, 0, 1, 0, seq_++); }

Frame ScriptedAmpPeer::associate(const Mac& to)
{
    Frame f = mgmt_header(kAssocReq, to, config_.mac, to, seq_++);
    put_le16(f, config_.capability);
    put_le16(f, 10);   // listen interval
    put_ssid_and_rates(f, config_.ssid);
    if (config_.rsn) {
        const std::vector<uint8_t> rsn = rsn_element();
        f.insert(f.end(), rsn.begin(), rsn.end());
    }
    return f;
}

Frame ScriptedAmpPeer::deauthenticate(const Mac& to, uint16_t reason)
{
    Frame f = mgmt_header(kDeauth, to, config_.mac, config_.mac, seq_++);
    put_le16(f, reason);
    return f;
}

std::vector<Frame> ScriptedAmpPeer::receive(const Frame& f, uint64_t now_us)
{
    (void)now_us;
    const uint8_t subtype = mgmt_subtype(f);
    if (subtype == 0xFF || frame_addr(f, 1) != config_.mac)
        return {};
    const Mac from = frame_addr(f, 2);
    if (silent_) {
        ignored_++;
        return {};
    }
    switch (subtype) {
    case kAuth:
        return open_auth_answer(f, config_.mac, config_.mac, &seq_, &authenticated_, &auth_answers_);
    case kAssocReq: {
        // Authentication has to come first: an unknown sender gets status 1 with association id 0
        // and is not recorded.
        const bool known = std::find(authenticated_.begin(), authenticated_.end(), from) != authenticated_.end();
        const uint16_t status = known ? 0 : 1;
        if (known)
            associated_.push_back(from);
        Frame resp = mgmt_header(kAssocResp, from, config_.mac, config_.mac, seq_++);
        put_le16(resp, config_.capability);
        put_le16(resp, status);
        put_le16(resp, known ? (uint16_t)(config_.aid | 0xC000) : 0);
        put_rates(resp);
        return {resp};
    }
    case kAssocResp:
        if (f.size() < kMgmtHdrLen + 6)
            return {};
        assoc_answers_.push_back(le16(f, 26));
        // The mask strips the two top bits, so 0xC001 reads as 1. A refusal resets the id to 0, so
        // one from an earlier association does not linger.
        given_aid_ = le16(f, 26) == 0 ? (uint16_t)(le16(f, 28) & 0x3FFF) : 0;
        return {};
    default:
        return {};
    }
}

}  // namespace sim_peers
