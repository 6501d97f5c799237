#include "sim/peers/scripted_station.h"

namespace sim_peers {

Frame ScriptedStation::send(Frame f, uint64_t now_us)
{
    pending_ = f;
    sent_us_ = now_us;
    sends_ = 1;
    return f;
}

Frame ScriptedStation::start(uint64_t now_us)
{
    state_ = State::Probing;
    aid_ = 0;
    last_code_ = 0;
    Frame f = mgmt_header(kProbeReq, kBroadcastMac, config_.mac, kBroadcastMac, seq_++);
    put_ssid_and_rates(f, config_.ssid);
    return send(f, now_us);
}

std::vector<Frame> ScriptedStation::receive(const Frame& f, uint64_t now_us)
{
    const uint8_t subtype = mgmt_subtype(f);
    if (subtype == 0xFF || frame_addr(f, 1) != config_.mac)
        return {};
    const Mac from = frame_addr(f, 2);
    if (subtype == kProbeResp && state_ == State::Probing) {
        std::vector<uint8_t> ssid;
        if (!find_element(f, kMgmtHdrLen + 12, 0, &ssid) || std::string(ssid.begin(), ssid.end()) != config_.ssid)
            return {};
        bssid_ = frame_addr(f, 3);
        state_ = State::Authenticating;
        return {send(auth_frame(bssid_, config_.mac, bssid_, 0, 1, 0, seq_++), now_us)};
    }
    if (from != bssid_)
        return {};
    switch (subtype) {
    case kAuth:
        if (state_ != State::Authenticating || f.size() < kMgmtHdrLen + 6 || le16(f, 24) != 0 || le16(f, 26) != 2)
            return {};
        last_code_ = le16(f, 28);
        if (last_code_ != 0) {
            state_ = State::Refused;
            return {};
        }
        {
            state_ = State::Associating;
            Frame req = mgmt_header(kAssocReq, bssid_, config_.mac, bssid_, seq_++);
            put_le16(req, config_.capability);
            put_le16(req, config_.listen_interval);
            put_ssid_and_rates(req, config_.ssid);
            return {send(req, now_us)};
        }
    case kAssocResp:
        if (state_ != State::Associating || f.size() < kMgmtHdrLen + 6)
            return {};
        last_code_ = le16(f, 26);
        state_ = last_code_ == 0 ? State::Associated : State::Refused;
        aid_ = last_code_ == 0 ? (uint16_t)(le16(f, 28) & 0x3FFF) : 0;
        return {};
    case kDeauth:
    case kDisassoc:
        if (state_ == State::Idle || f.size() < kMgmtHdrLen + 2)
            return {};
        last_code_ = le16(f, 24);
        state_ = State::Idle;
        aid_ = 0;
        return {};
    default:
        return {};
    }
}

std::vector<Frame> ScriptedStation::advance(uint64_t now_us)
{
    const bool waiting = state_ == State::Probing || state_ == State::Authenticating || state_ == State::Associating;
    if (!waiting || now_us - sent_us_ < config_.retry_us)
        return {};
    if (sends_ >= config_.tries) {
        state_ = State::Failed;
        return {};
    }
    sends_++;
    sent_us_ = now_us;
    Frame again = pending_;
    again[1] |= 0x08;   // retry
    return {again};
}

}  // namespace sim_peers
