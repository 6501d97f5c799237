/*
 * Runs the client side of a Wi-Fi link as a state machine that hands frames back to its caller
 * instead of transmitting them; an empty frame or list means there is nothing to send. start() or
 * start_at() begins, receive() moves from probing through authentication to association as answers
 * come, and advance() repeats the pending request until its tries run out. Once associated,
 * received data ends up in data_received_, passing through a reorder window where its TID has an
 * agreement in rx_ba_. With WPA2, hs_ supplies the keys and is made anew at each association.
 */
#include "sim/peers/scripted_station.h"

#include "sim/air/block_ack.h"

namespace sim_peers {

namespace {
constexpr uint8_t kMgmtActionSubtype = 13;
}  // namespace

// Keeps a copy of the request for advance() to repeat and counts this first sending as one try.
// Only the requests that wait for an answer in the connecting states pass through here.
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
    // No access point is known yet, so the receiver and BSSID are both broadcast; bssid_ is filled
    // in from the matching probe response.
    Frame f = mgmt_header(kProbeReq, kBroadcastMac, config_.mac, kBroadcastMac, seq_++);
    put_ssid_and_rates(f, config_.ssid);
    return send(f, now_us);
}

// Skips probing: the caller names the access point, and its SSID is not checked.
Frame ScriptedStation::start_at(const Mac& bssid, uint64_t now_us)
{
    state_ = State::Authenticating;
    aid_ = 0;
    last_code_ = 0;
    bssid_ = bssid;
    return send(auth_frame(bssid_, config_.mac, bssid_, 0, 1, 0, seq_++), now_us);
}

// Null without an agreement. The window belongs to rx_ba_, so the pointer dies when the agreement
// is renewed or ended.
const ReorderWindow* ScriptedStation::rx_window(uint8_t tid) const
{
    auto it = rx_ba_.find(tid);
    return it == rx_ba_.end() ? nullptr : it->second.get();
}

// Takes whole QoS frames in the order given and stores only what follows the QoS header. In frames
// from the DS address 3 is the source and address 1 the destination.
void ScriptedStation::take_released(const std::vector<Frame>& frames, uint8_t tid)
{
    for (const Frame& r : frames)
        data_received_.push_back({frame_addr(r, 3), frame_addr(r, 1),
                                  Frame(r.begin() + (long)sim_air::kQosHeaderLen, r.end()), true, tid,
                                  sim_air::frame_seq(r)});
}

// A data frame taken: QoS data of an agreement through its reorder window.
void ScriptedStation::take(const Frame& plain, size_t hdr)
{
    uint16_t seq = 0;
    uint8_t tid = 0;
    if (!sim_air::qos_data_fields(plain, &seq, &tid)) {
        data_received_.push_back({frame_addr(plain, 3), frame_addr(plain, 1), Frame(plain.begin() + (long)hdr, plain.end())});
        return;
    }
    // With an agreement the window decides what comes out now, possibly nothing or several frames;
    // without one the frame passes straight through.
    auto ba = rx_ba_.find(tid);
    take_released(ba != rx_ba_.end() ? ba->second->receive(seq, plain) : std::vector<Frame>{plain}, tid);
}

void ScriptedStation::on_bar(const Frame& f)
{
    // Only a request from our own access point to this station may move a window; for a TID
    // without an agreement it is ignored.
    sim_air::BlockAckInfo bar;
    if (!sim_air::parse_block_ack_req(f, &bar) || frame_addr(f, 1) != config_.mac ||
        !std::equal(bssid_.begin(), bssid_.end(), bar.ta))
        return;
    auto ba = rx_ba_.find(bar.tid);
    if (ba != rx_ba_.end())
        take_released(ba->second->request(bar.ssn), bar.tid);
}

std::vector<Frame> ScriptedStation::on_block_ack_action(const Frame& f)
{
    BaAction a;
    if (state_ != State::Associated || !parse_ba_action(f, &a))
        return {};
    // Recorded before any decision, so requests left unanswered are kept too.
    ba_actions_.push_back(a);
    if (a.action == kBaActionAddbaReq) {
        if (!config_.addba.answer)
            return {};
        // A station without QoS declines (37).
        const uint16_t status = qos() ? config_.addba.status : 37;
        // The smaller of the two sizes wins, and a requested 0 leaves the choice to this side:
        // with 64 configured, a request for 16 gives 16 and a request for 0 gives 64.
        uint16_t size = config_.addba.buffer_size;
        if (a.buffer_size && a.buffer_size < size)
            size = a.buffer_size;
        if (status == 0) {
            // A renewed agreement lets what the old one held go first.
            auto old = rx_ba_.find(a.tid);
            if (old != rx_ba_.end())
                take_released(old->second->flush(), a.tid);
            rx_ba_[a.tid] = std::make_unique<ReorderWindow>(a.ssn, size);
        }
        return {addba_response(bssid_, config_.mac, bssid_, seq_++, a.token, a.tid, status, size,
                               config_.addba.timeout_tu)};
    }
    if (a.action == kBaActionAddbaResp) {
        // An answer counts only if both its token and its TID match a request of ours. The entry
        // is then erased, so a repeated answer does not replace the running agreement.
        auto asked = addba_asked_.find(a.token);
        if (asked == addba_asked_.end() || asked->second.first != a.tid)
            return {};
        const uint16_t ssn = asked->second.second;
        addba_asked_.erase(asked);
        // The last argument is the A-MPDU length limit in bytes: exponent 0 gives 8191, exponent 3
        // gives 65535.
        if (a.status == 0)
            tx_ba_[a.tid] = std::make_unique<Originator>(ssn, a.buffer_size,
                                                         (1u << (13 + config_.ht.max_ampdu_exp)) - 1);
        return {};
    }
    // The initiator flag describes the sender of the DELBA: set, the access point ends the
    // agreement it sends under, which is our receive side. Held frames are delivered before the
    // window goes.
    if (a.action == kBaActionDelba && a.initiator) {
        auto rx = rx_ba_.find(a.tid);
        if (rx != rx_ba_.end()) {
            take_released(rx->second->flush(), a.tid);
            rx_ba_.erase(rx);
        }
    } else if (a.action == kBaActionDelba) {
        tx_ba_.erase(a.tid);   // the recipient ended ours
    }
    return {};
}

// Returns an empty frame under WPA2, because this path does not encrypt. Each TID counts its own
// sequence numbers, apart from seq_, so that other traffic leaves no gaps in an agreement's
// window.
Frame ScriptedStation::qos_data_to_ds(const Mac& dest, const std::vector<uint8_t>& body, uint8_t tid)
{
    if (state_ != State::Associated || !qos() || wpa2())
        return {};
    tid &= 0xF;
    uint16_t& seq = tid_seq_[tid];
    const Frame f = qos_data_frame(bssid_, config_.mac, dest, false, tid, seq, body);
    seq = sim_air::seq_add(seq, 1);
    return f;
}

Frame ScriptedStation::addba_request(uint8_t tid, uint16_t buffer_size)
{
    if (state_ != State::Associated || !qos())
        return {};
    tid &= 0xF;
    const uint8_t token = next_token_++;
    // The TID's next sequence number is stored with the token, so the agreement later starts at
    // the number announced here even if frames went out in between.
    addba_asked_[token] = {tid, tid_seq_[tid]};
    return sim_peers::addba_request(bssid_, config_.mac, bssid_, seq_++, token, tid, buffer_size,
                                    config_.addba.timeout_tu, tid_seq_[tid]);
}

Frame ScriptedStation::delba(uint8_t tid, bool initiator, uint16_t reason)
{
    if (state_ != State::Associated)
        return {};
    // As initiator we end our sending side; otherwise we end the receiving side, whose held frames
    // are delivered first.
    if (initiator) {
        tx_ba_.erase(tid);
    } else if (auto rx = rx_ba_.find(tid); rx != rx_ba_.end()) {
        take_released(rx->second->flush(), tid);
        rx_ba_.erase(rx);
    }
    return sim_peers::delba(bssid_, config_.mac, bssid_, seq_++, tid, initiator, reason);
}

Originator* ScriptedStation::tx_agreement(uint8_t tid)
{
    auto it = tx_ba_.find(tid);
    return it == tx_ba_.end() ? nullptr : it->second.get();
}

std::vector<Frame> ScriptedStation::on_data(const Frame& f)
{
    // From the DS, from our access point, to us or to a group.
    const Mac a1 = frame_addr(f, 1);
    if ((f[1] & 0x03) != 0x02 || frame_addr(f, 2) != bssid_ || (a1 != config_.mac && !(a1[0] & 1)) ||
        state_ != State::Associated)
        return {};
    Frame plain = f;
    // The protected bit is set. A unicast frame must use key 0 and a group frame the current group
    // key, and that key must be ready.
    if (f[1] & 0x40) {
        uint64_t pn = 0;
        uint8_t key_id = 0;
        const bool group = a1[0] & 1;
        bool ok = hs_ && ccmp_header(f, &pn, &key_id) && key_id == (group ? hs_->gtk_key_id() : 0) &&
                  (group ? hs_->gtk_ready() : hs_->ptk_ready());
        if (ok && group && gtk_key_id_ != hs_->gtk_key_id()) {
            // A new group key: its packet numbers start over.
            gtk_key_id_ = hs_->gtk_key_id();
            rx_pn_seen_[key_id] = false;
        }
        // The packet number must exceed the last one accepted under this key ID: after 7, another
        // 7 is dropped and 8 is taken. The counter moves only after decryption succeeds, so a
        // frame that fails cannot push it ahead.
        ok = ok && ccmp_decrypt(group ? hs_->gtk() : hs_->tk(), f, &plain, nullptr, nullptr) &&
             (!rx_pn_seen_[key_id] || pn > rx_pn_[key_id]);
        if (!ok) {
            data_dropped_++;
            return {};
        }
        rx_pn_[key_id] = pn;
        rx_pn_seen_[key_id] = true;
    }
    const size_t hdr = plain[0] == sim_air::kFcQosData ? sim_air::kQosHeaderLen : kMgmtHdrLen;
    if (plain.size() < hdr)
        return {};
    const Frame body(plain.begin() + (long)hdr, plain.end());
    Bytes eapol;
    // Handshake frames are picked out ahead of the cleartext check further down, since the first
    // handshake runs before any key exists. They do not reach data_received_.
    if (wpa2() && eapol_in_body(body, &eapol)) {
        if (!hs_) {
            data_dropped_++;
            return {};
        }
        // Read before receive(), which may make the keys ready; the answer's protection depends on
        // the state before this message.
        const bool protect = hs_->ptk_ready();
        // The handshake reports a rejected message only through its counters, so their sum is
        // compared before and after.
        const unsigned dropped = hs_->dropped_malformed() + hs_->dropped_mic() + hs_->dropped_replay();
        const Bytes answer = hs_->receive(eapol);
        if (hs_->dropped_malformed() + hs_->dropped_mic() + hs_->dropped_replay() != dropped)
            data_dropped_++;
        if (answer.empty())
            return {};
        // Message 4 of the first handshake goes in the clear: the access
        // point installs the key only once it has it.
        Frame out = mgmt_header(0, bssid_, config_.mac, bssid_, seq_++);
        out[0] = 0x08;
        out[1] = 0x01;
        out.insert(out.end(), kEapolLlc, kEapolLlc + sizeof kEapolLlc);
        out.insert(out.end(), answer.begin(), answer.end());
        if (protect)
            out = ccmp_encrypt(hs_->tk(), ++tx_pn_, 0, out);
        return {out};
    }
    // Once WPA2 is in use, cleartext data other than the handshake is dropped and counted.
    if (wpa2() && !(f[1] & 0x40)) {
        data_dropped_++;
        return {};
    }
    take(plain, hdr);
    return {};
}

// Under WPA2 this returns an empty frame until the handshake has delivered the keys. Address 1 is
// the access point and address 3 the final destination.
Frame ScriptedStation::data_to_ds(const Mac& dest, const std::vector<uint8_t>& body)
{
    if (state_ != State::Associated || (wpa2() && !keys_ready()))
        return {};
    Frame f = mgmt_header(0, bssid_, config_.mac, dest, seq_++);
    f[0] = 0x08;
    f[1] = 0x01;
    f.insert(f.end(), body.begin(), body.end());
    if (wpa2())
        f = ccmp_encrypt(hs_->tk(), ++tx_pn_, 0, f);
    return f;
}

std::vector<Frame> ScriptedStation::receive(const Frame& f, uint64_t now_us)
{
    if (f.size() >= kMgmtHdrLen && (f[0] == 0x08 || f[0] == sim_air::kFcQosData))
        return on_data(f);
    // A control frame, so it is handled before the management checks below.
    if (f.size() >= sim_air::kBlockAckReqLen && f[0] == sim_air::kFcBlockAckReq) {
        if (state_ == State::Associated)
            on_bar(f);
        return {};
    }
    const uint8_t subtype = mgmt_subtype(f);
    if (subtype == 0xFF || frame_addr(f, 1) != config_.mac)
        return {};
    const Mac from = frame_addr(f, 2);
    // Must come before the sender check, because while probing bssid_ is not yet the access point
    // being sought. The elements start 12 bytes into the body, after the time stamp (8), beacon
    // interval (2) and capability (2).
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
    if (subtype == kMgmtActionSubtype)
        return on_block_ack_action(f);
    switch (subtype) {
    case kAuth:
        // The body holds algorithm at 24, transaction number at 26 and status at 28. Only open
        // system, transaction 2 is taken, and the state check makes a repeated answer harmless to
        // a later state.
        if (state_ != State::Authenticating || f.size() < kMgmtHdrLen + 6 || le16(f, 24) != 0 || le16(f, 26) != 2)
            return {};
        last_code_ = le16(f, 28);
        if (last_code_ != 0) {
            state_ = State::Refused;
            return {};
        }
        // Authenticated is not a waiting state, so advance() repeats nothing until associate() is
        // called.
        if (config_.associate_later) {
            state_ = State::Authenticated;
            return {};
        }
        return {associate_now(now_us)};
    case kAssocResp:
        if (state_ != State::Associating || f.size() < kMgmtHdrLen + 6)
            return {};
        last_code_ = le16(f, 26);
        state_ = last_code_ == 0 ? State::Associated : State::Refused;
        // The two top bits of the AID field are set on the air and masked off here: 0xC001 becomes
        // 1.
        aid_ = last_code_ == 0 ? (uint16_t)(le16(f, 28) & 0x3FFF) : 0;
        // Our sending agreements and open requests belong to the previous association, so any
        // answer, even a refusal, ends them.
        tx_ba_.clear();
        addba_asked_.clear();
        if (state_ == State::Associated && wpa2()) {
            HandshakeConfig hc;
            hc.pmk = psk_from_passphrase(config_.passphrase, config_.ssid);
            hc.aa = bssid_;
            hc.spa = config_.mac;
            // A new association means new keys, so the sending packet number and the replay state
            // start over with them. tx_pn_ is incremented before use, making the first protected
            // frame number 1.
            hs_ = std::make_unique<Handshake>(hc);
            tx_pn_ = 0;
            for (bool& seen : rx_pn_seen_)
                seen = false;
        }
        return {};
    case kDeauth:
    case kDisassoc:
        // Accepted from bssid_ in any state but Idle, so it also breaks off an unfinished
        // authentication or association. The reason code is kept in last_code_.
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

// Does not check the state itself: receive() calls it after a successful authentication, and
// associate() only from Authenticated.
Frame ScriptedStation::associate_now(uint64_t now_us)
{
    state_ = State::Associating;
    return send(association_request(false, wpa2() ? rsn_element() : Bytes{}), now_us);
}

Frame ScriptedStation::associate(uint64_t now_us)
{
    if (state_ != State::Authenticated)
        return {};
    return associate_now(now_us);
}

// The fixed fields must come in this order ahead of the elements, and the current access point's
// address is present only in a reassociation request. Each call uses up a sequence number.
Frame ScriptedStation::association_request(bool reassoc, const Bytes& rsn)
{
    Frame req = mgmt_header(reassoc ? kReassocReq : kAssocReq, bssid_, config_.mac, bssid_, seq_++);
    put_le16(req, config_.capability);
    put_le16(req, config_.listen_interval);
    if (reassoc)
        req.insert(req.end(), bssid_.begin(), bssid_.end());   // the current access point
    put_ssid_and_rates(req, config_.ssid);
    req.insert(req.end(), rsn.begin(), rsn.end());
    if (config_.ht.enabled)
        put_element(req, kIeHtCap, ht_capabilities_element(config_.ht));
    // The last byte, QoS Info, is 0, so no U-APSD is asked for.
    if (qos())
        put_element(req, kIeVendor, {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00});   // WMM information
    return req;
}

// Leaves the state at Associated and does not go through send(), so advance() never repeats this
// request.
Frame ScriptedStation::reassociation_request(const Bytes& rsn)
{
    if (state_ != State::Associated)
        return {};
    return association_request(true, rsn);
}

Frame ScriptedStation::leave(uint16_t reason)
{
    if (state_ != State::Associated)
        return {};
    Frame f = mgmt_header(kDeauth, bssid_, config_.mac, bssid_, seq_++);
    put_le16(f, reason);
    state_ = State::Idle;
    aid_ = 0;
    // The keys go with the association; the deauthentication frame above is built without them and
    // is not repeated.
    hs_.reset();
    return f;
}

// The caller must keep calling this with the current time for timeouts to happen. With tries 3 and
// retry_us 100000, a request sent at 0 is repeated by calls at 100000 and 200000, and the call at
// 300000 sets Failed.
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
    // As a new frame the copy gets a fresh sequence number, in the upper 12 bits of the
    // little-endian field: 0x123 is stored as 0x30, 0x12. Otherwise it keeps the old number, so
    // the receiver can recognise a duplicate.
    if (config_.retry_as_new) {
        const uint16_t seq = seq_++;
        again[22] = (uint8_t)(seq << 4);
        again[23] = (uint8_t)(seq >> 4);
    } else {
        again[1] |= 0x08;   // retry
    }
    return {again};
}

}  // namespace sim_peers
