/*
 * Plays an access point on raw frame bytes, driven by the caller's clock and the frames handed to
 * it. receive() settles the sender's power state, then routes data, block ack requests and
 * management frames to their handlers; what it returns is to be put on the air. State per station
 * lives in stations_ and builds up in order: authentication, association and, under WPA2, a
 * pairwise key that gates data. Frames parked with hold() come back on a poll or a wake-up.
 * Building a frame uses up sequence and packet numbers, so frames should be sent in the order they
 * were built.
 */
#include "sim/peers/scripted_ap.h"

#include <algorithm>
#include <cstring>

#include "sim/air/block_ack.h"
#include "sim/peers/scripted_frames.h"

namespace sim_peers {
namespace {

constexpr size_t kHeaderLen = 24;
constexpr Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kFcProtected = 0x40;  // frame control byte 1
constexpr uint8_t kTypeData = 0x08;     // frame control byte 0: data, subtype 0
constexpr uint8_t kFcPsPoll = 0xA4;     // control, subtype 10
constexpr size_t kPsPollLen = 16;       // control, AID, BSSID, transmitter (no FCS)
constexpr uint8_t kFcPowerMgmt = 0x10;  // frame control byte 1
constexpr uint8_t kFcMoreData = 0x20;
// Also sizes the map in put_tim(): 2007 / 8 + 1 = 251 octets, enough for a bit per association id.
constexpr uint16_t kAidMax = 2007;
constexpr uint16_t kReasonClass3 = 7;   // class 3 frame from a station not associated

// Status and reason codes the AP answers with.
constexpr uint16_t kStatusUnsupportedAlgorithm = 13;
constexpr uint16_t kStatusInvalidMdie = 54;
constexpr uint16_t kAlgFastTransition = 2;
constexpr uint8_t kIeMobilityDomain = 54;
constexpr uint8_t kIeNeighborReport = 52;
constexpr uint8_t kIeMeasurementRequest = 38;
constexpr uint8_t kIeMeasurementReport = 39;
constexpr uint8_t kCategoryRadioMeasurement = 5;
constexpr uint8_t kCategorySaQuery = 8;
// Integrity group keys use ids 4 and 5, apart from pairwise id 0 and the group data key ids 1 and
// 2 that rekey_group() alternates between.
constexpr uint16_t kIgtkKeyId = 4;
constexpr uint8_t kRmActionRequest = 0;
constexpr uint8_t kRmActionReport = 1;
constexpr uint8_t kRmActionNeighborRequest = 4;
constexpr uint8_t kRmActionNeighborResponse = 5;
// GAS (public action frames) and ANQP.
constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kGasInitialRequest = 10;
constexpr uint8_t kGasInitialResponse = 11;
constexpr uint8_t kIeAdvertisementProtocol = 108;
constexpr uint8_t kAdvertisementAnqp = 0;
constexpr uint8_t kQueryResponseNoLimit = 0x7F;
constexpr uint16_t kAnqpQueryList = 256;
constexpr uint16_t kStatusAdvertisementProtocolNotSupported = 59;
constexpr uint16_t kStatusAuthSequence = 14;
constexpr uint16_t kStatusChallengeFailure = 15;
constexpr uint16_t kReasonNotAuthenticated = 9;

constexpr uint8_t kIeSsid = 0;
constexpr uint8_t kIeRates = 1;
constexpr uint8_t kIeDs = 3;
constexpr uint8_t kIeTim = 5;
constexpr uint8_t kIeChallenge = 16;
constexpr uint8_t kIeErp = 42;
constexpr uint8_t kIeRsn = 48;
constexpr uint8_t kIeXrates = 50;
constexpr uint16_t kCapPrivacy = 0x0010;
constexpr uint16_t kStatusInvalidElement = 40;

// Rates count in units of 500 kbit/s, with bit 7 marking a basic rate: 0x82 is 2 * 500 = 1000
// kbit/s and basic, 0x0C is 6000 kbit/s and not basic.
const std::vector<uint8_t> k2GhzRates{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
const std::vector<uint8_t> k5GhzRates{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

// Drops the basic bit and counts whatever is not 1, 2, 5.5 or 11 Mbit/s as OFDM. 0x8B becomes 11,
// which is 5.5 Mbit/s, so the answer is false; 0x8C becomes 12, 6 Mbit/s, and the answer is true.
bool is_ofdm_rate(uint8_t r)
{
    const uint8_t v = r & 0x7F;
    return v != 2 && v != 4 && v != 11 && v != 22;
}
constexpr size_t kChallengeLen = 128;

uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// The addresses lie back to back from offset 4, so which = 1, 2, 3 reads at 4, 10 and 16. The
// length is not checked here; the caller must hold a frame long enough for the address it asks
// for.
Mac addr_at(const uint8_t* frame, int which)
{
    Mac m;
    std::memcpy(m.data(), frame + 4 + 6 * (which - 1), 6);
    return m;
}

// The length field is one octet, so len must not exceed 255. Callers with lists of open size cap
// them first, as put_info_elements() does.
void put_element(Frame& f, uint8_t id, const uint8_t* body, size_t len)
{
    f.push_back(id);
    f.push_back((uint8_t)len);
    f.insert(f.end(), body, body + len);
}

// The element with the id in a run of elements, or null; a run whose
// lengths overrun its end counts as holding nothing after the overrun.
const uint8_t* find_element(const uint8_t* p, size_t len, uint8_t id)
{
    // A hit points at the id octet, and p[1] has been checked against the end of the run by then,
    // so a caller may read the whole body without checking again.
    while (len >= 2) {
        size_t elen = p[1];
        if (elen + 2 > len)
            return nullptr;
        if (p[0] == id)
            return p;
        p += elen + 2;
        len -= elen + 2;
    }
    return nullptr;
}

}  // namespace

// The result fits in four bits, so 0xFF cannot be mistaken for a subtype. 0xB0 gives 11,
// authentication, while 0x08 is a data frame and gives 0xFF. Any other result also promises a
// complete 24-byte header, which the handlers rely on when they read addresses.
uint8_t mgmt_subtype(const uint8_t* frame, size_t len)
{
    if (len < kHeaderLen || (frame[0] & 0x0C) != 0)
        return 0xFF;
    return frame[0] >> 4;
}

Mac frame_addr(const Frame& f, int which) { return addr_at(f.data(), which); }

uint16_t channel_freq_mhz(uint8_t channel)
{
    // Channel 14 lies off the 5 MHz grid of the others. The formula gives 2437 for channel 6 and
    // 5180 for channel 36.
    if (channel == 14)
        return 2484;
    return (uint16_t)(channel <= 14 ? 2407 + 5 * channel : 5000 + 5 * channel);
}

uint16_t ApConfig::freq_mhz() const { return channel_freq_mhz(channel); }

uint32_t lowest_basic_rate_kbps(const std::vector<uint8_t>& rates)
{
    // Zero stands for "none found yet", so the first basic rate is taken whatever its value. In
    // {0x8C, 0x12, 0x98} the basic rates are 6000 and 12000 and the result is 6000; a list without
    // a basic rate gives 1000.
    uint32_t lowest = 0;
    for (uint8_t r : rates)
        if ((r & 0x80) && (r & 0x7F) && (!lowest || (r & 0x7Fu) * 500 < lowest))
            lowest = (r & 0x7Fu) * 500;
    return lowest ? lowest : 1000;
}

ScriptedAp::ScriptedAp(const ApConfig& config) : config_(config), next_aid_(config.first_aid)
{
    // The default goes into config_ itself, so the later readers of the rate list see the same
    // rates without repeating the choice of band.
    if (config_.rates.empty())
        config_.rates = config_.channel <= 14 ? k2GhzRates : k5GhzRates;
    if (wpa2()) {
        // Beacons, probe responses and association answers copy capability as it stands, so the
        // privacy bit has to be set before the first frame is built.
        config_.capability |= kCapPrivacy;
        pmk_ = psk_from_passphrase(config_.passphrase, config_.ssid);
        gtk_ = random_bytes(16);
        if (pmf())
            igtk_ = random_bytes(16);
    }
}

// Sequence numbers are 12 bits wide, so 4095 is followed by 0. QoS data does not draw from this
// counter: qos_data_to() counts per station and TID.
uint16_t ScriptedAp::next_seq()
{
    const uint16_t seq = seq_;
    seq_ = (uint16_t)((seq_ + 1) & 0x0FFF);
    return seq;
}

Frame ScriptedAp::header(uint8_t subtype, const Mac& da)
{
    return mgmt_header(subtype, da, config_.bssid, config_.bssid, next_seq());
}

void ScriptedAp::put_info_elements(Frame& f, bool with_tim)
{
    put_element(f, kIeSsid, (const uint8_t*)config_.ssid.data(), std::min<size_t>(config_.ssid.size(), 32));
    // The first rates element takes up to eight rates and the extended one further down the rest.
    // The default list of twelve for 2.4 GHz splits into eight and four.
    size_t nrates = std::min<size_t>(config_.rates.size(), 8);
    put_element(f, kIeRates, config_.rates.data(), nrates);
    put_element(f, kIeDs, &config_.channel, 1);
    if (with_tim)
        put_tim(f);
    // Both conditions count: a 2.4 GHz network limited to 0x82, 0x84, 0x8B and 0x96 has no OFDM
    // rate and sends no ERP element.
    if (config_.channel <= 14 && std::any_of(config_.rates.begin(), config_.rates.end(), is_ofdm_rate)) {
        // An ERP network: no non-ERP station, no protection, long preambles allowed.
        const uint8_t erp = 0;
        put_element(f, kIeErp, &erp, 1);
    }
    if (wpa2()) {
        const Bytes rsn = rsn_ie();
        f.insert(f.end(), rsn.begin(), rsn.end());
    }
    if (config_.rates.size() > 8)
        put_element(f, kIeXrates, config_.rates.data() + 8, std::min<size_t>(config_.rates.size() - 8, 255));
    put_ht_and_wmm(f);
}

// DTIM count and period, the bitmap control and the partial virtual bitmap:
// octets N1 (even) to N2 of the map of association ids with frames held,
// N1 / 2 in bits 1-7 of the control; one zero octet when nothing is held.
void ScriptedAp::put_tim(Frame& f) const
{
    uint8_t map[kAidMax / 8 + 1] = {};
    // A value of first beyond the last octet marks an empty map, since a real octet index is at
    // most 250.
    size_t first = sizeof map, last = 0;
    for (const auto& [mac, st] : stations_) {
        if (!st.associated || st.held.empty() || st.aid == 0 || st.aid > kAidMax)
            continue;
        const size_t octet = st.aid / 8;
        map[octet] |= (uint8_t)(1u << (st.aid % 8));
        first = std::min(first, octet);
        last = std::max(last, octet);
    }
    std::vector<uint8_t> tim{dtim_count_, config_.dtim_period, 0};
    if (first == sizeof map) {
        tim.push_back(0);
    } else {
        // With N1 even, N1 / 2 shifted into bits 1-7 is N1 itself, so the octet index is stored
        // directly. If id 44 alone has frames held, its bit is bit 4 of octet 5; first becomes 4,
        // the control is 4 and the bitmap is 0x00, 0x10.
        first &= ~(size_t)1;
        tim[2] = (uint8_t)first;
        tim.insert(tim.end(), map + first, map + last + 1);
    }
    put_element(f, kIeTim, tim.data(), tim.size());
}

// The HT elements, the scripted extra elements, then the WMM element (a
// vendor element goes last).
void ScriptedAp::put_ht_and_wmm(Frame& f)
{
    if (config_.ht.enabled) {
        const std::vector<uint8_t> cap = ht_capabilities_element(config_.ht);
        const std::vector<uint8_t> op = ht_operation_element(config_.ht, config_.channel);
        put_element(f, kIeHtCap, cap.data(), cap.size());
        put_element(f, kIeHtOp, op.data(), op.size());
    }
    // These bytes go in unchanged, so they have to be whole elements with id and length; a stray
    // byte would throw off the parsing of whatever follows.
    f.insert(f.end(), config_.elements.begin(), config_.elements.end());
    const std::vector<uint8_t> md = mobility_domain_element();
    f.insert(f.end(), md.begin(), md.end());
    if (config_.wmm) {
        const std::vector<uint8_t> wmm = wmm_parameter_element(config_.uapsd);
        put_element(f, kIeVendor, wmm.data(), wmm.size());
    }
}

/* Time stamp, beacon interval and capability, then the elements. */
Frame ScriptedAp::bss_frame(uint8_t subtype, const Mac& da, uint64_t tsf_us)
{
    Frame f = header(subtype, da);
    for (int i = 0; i < 8; i++)
        f.push_back((uint8_t)(tsf_us >> (8 * i)));
    put_le16(f, config_.beacon_interval_tu);
    put_le16(f, config_.capability);
    // The TIM belongs to beacons alone; a probe response is built by the same path without it.
    put_info_elements(f, subtype == kBeacon);
    return f;
}

Frame ScriptedAp::beacon(uint64_t tsf_us)
{
    Frame f = bss_frame(kBeacon, kBroadcast, tsf_us);
    // The count moves after the frame is built, so the beacon carries the value from before. With
    // period 3 and a count of 0, successive beacons show 0, 2, 1, 0. A period of 0 is counted as
    // 1, which keeps the count at 0. Calling beacon() directly steps the count just as advance()
    // does.
    uint8_t period = config_.dtim_period ? config_.dtim_period : 1;
    dtim_count_ = (uint8_t)(dtim_count_ ? dtim_count_ - 1 : period - 1);
    return f;
}

Frame ScriptedAp::probe_response(const Mac& to, uint64_t tsf_us) { return bss_frame(kProbeResp, to, tsf_us); }

std::vector<Frame> ScriptedAp::advance(uint64_t now_us)
{
    std::vector<Frame> out;
    // An interval of 0 falls back to 100 TU, because the loop below ends only if each step moves
    // the target time forward.
    uint64_t interval_us = (uint64_t)(config_.beacon_interval_tu ? config_.beacon_interval_tu : 100) * 1024;
    if (!started_) {
        // Switched on now: the last target time passed, none before it.
        started_ = true;
        // Target times are multiples of the interval. With 102400 us a first call at 250000 sets
        // 204800; that beacon goes out in this call, stamped 204800, and the next is due at
        // 307200.
        next_tbtt_us_ = now_us / interval_us * interval_us;
    }
    while (next_tbtt_us_ <= now_us) {
        out.push_back(beacon(next_tbtt_us_));
        next_tbtt_us_ += interval_us;
    }
    return out;
}

Frame ScriptedAp::auth_frame(const Mac& to, uint16_t alg, uint16_t seq, uint16_t status,
                             const std::vector<uint8_t>& challenge)
{
    Frame f = header(kAuth, to);
    put_le16(f, alg);
    put_le16(f, seq);
    put_le16(f, status);
    if (!challenge.empty())
        put_element(f, kIeChallenge, challenge.data(), challenge.size());
    return f;
}

std::vector<Frame> ScriptedAp::on_auth(const Mac& sa, const uint8_t* frame, size_t len)
{
    if (len < kHeaderLen + 6)
        return {};
    const uint8_t* body = frame + kHeaderLen;
    uint16_t alg = get16(body);
    uint16_t seq = get16(body + 2);
    // Looking the sender up this way creates its entry, even if the request is then refused. While
    // the entry exists, on_data() no longer answers a station that lose_state() dropped with a
    // class 3 deauthentication.
    Station& st = stations_[sa];
    if (alg == 0 && seq == 1) {
        // Authenticating anew replaces the whole record, so an earlier association, its keys, its
        // agreements and its held frames go with it.
        st = Station();
        st.authenticated = config_.auth_status == 0;
        return {auth_frame(sa, 0, 2, config_.auth_status, {})};
    }
    if (alg == 1 && config_.shared_key && seq == 1) {
        st = Station();
        // The text only has to be one the station echoes back; this peer
        // cannot decrypt the echo, so predictable text costs nothing here.
        st.challenge.resize(kChallengeLen);
        for (size_t i = 0; i < kChallengeLen; i++)
            st.challenge[i] = (uint8_t)(challenge_counter_ * 31 + i * 7 + 1);
        // Moving the counter shifts the bytes by 31 against the previous challenge, so consecutive
        // challenges differ.
        challenge_counter_++;
        return {auth_frame(sa, 1, 2, 0, st.challenge)};
    }
    if (alg == 1 && config_.shared_key && seq == 3) {
        // The echo must come encrypted, after a challenge; without the key
        // the peer takes the protection bit as the proof.
        uint16_t status = config_.auth_status;
        if (st.challenge.empty())
            status = kStatusAuthSequence;
        else if (!(frame[1] & kFcProtected))
            status = kStatusChallengeFailure;
        // A challenge is good for one answer, whatever the outcome. A repeated message 3 finds it
        // empty, gets status 14 and loses the authentication again.
        st.challenge.clear();
        st.authenticated = status == 0;
        return {auth_frame(sa, 1, 4, status, {})};
    }
    if (alg == kAlgFastTransition && ft_rsn() && seq == 1) {
        st = Station();
        st.ft = std::make_unique<FtTarget>(ft_network(), config_.bssid);
        Bytes elements;
        // The length check at the top covers the six fixed octets, so the remaining length passed
        // on here is zero or more.
        const uint16_t status = st.ft->take_auth(sa, frame + kHeaderLen + 6, len - kHeaderLen - 6, &elements);
        st.authenticated = status == 0 && config_.auth_status == 0;
        // The target's own refusal wins over the scripted status, which shows only when the
        // request itself was acceptable. After success st.ft stays in place, because on_assoc()
        // needs it to finish the transition.
        Frame f = auth_frame(sa, kAlgFastTransition, 2, status ? status : config_.auth_status, {});
        if (st.authenticated) {
            ft_authenticated_.push_back(sa);
            f.insert(f.end(), elements.begin(), elements.end());
        } else {
            ft_refused_.push_back(status);
            st.ft.reset();
        }
        return {f};
    }
    if (alg == kAlgFastTransition && config_.mobility_domain && seq == 1) {
        // Without RSN the request's Mobility Domain element is all there
        // is to check; the answer repeats the AP's.
        st = Station();
        const std::vector<uint8_t> md = mobility_domain_element();
        const uint8_t* theirs = find_element(frame + kHeaderLen + 6, len - kHeaderLen - 6, kIeMobilityDomain);
        // The lengths are compared first, which keeps memcmp() inside the received element. The
        // domain id and the capability octet both have to match.
        const bool same = theirs && theirs[1] == md[1] && std::memcmp(theirs + 2, md.data() + 2, md[1]) == 0;
        const uint16_t status = same ? config_.auth_status : kStatusInvalidMdie;
        st.authenticated = status == 0;
        if (st.authenticated)
            ft_authenticated_.push_back(sa);
        Frame f = auth_frame(sa, kAlgFastTransition, 2, status, {});
        f.insert(f.end(), md.begin(), md.end());
        return {f};
    }
    // What is left is refused in one of two ways: an algorithm not on offer gets status 13, a
    // supported one at the wrong step gets 14. Open authentication starting with sequence 3 is
    // answered with sequence 4 and status 14. A fast transition message that no branch above took
    // counts as not on offer.
    if (alg != 0 && !(alg == 1 && config_.shared_key))
        return {auth_frame(sa, alg, (uint16_t)(seq + 1), kStatusUnsupportedAlgorithm, {})};
    return {auth_frame(sa, alg, (uint16_t)(seq + 1), kStatusAuthSequence, {})};
}

std::vector<Frame> ScriptedAp::on_assoc(const Mac& sa, uint8_t subtype, const uint8_t* frame, size_t len)
{
    // Capability and listen interval, and the current AP of a reassociation.
    const size_t body_len = len - kHeaderLen;
    size_t fixed = subtype == kReassocReq ? 10 : 4;
    if (body_len < fixed)
        return {};
    auto it = stations_.find(sa);
    // A station that has not authenticated gets a deauthentication instead of an association
    // response, and deauthenticate() drops any entry it had.
    if (it == stations_.end() || !it->second.authenticated)
        return {deauthenticate(sa, kReasonNotAuthenticated)};
    Station& st = it->second;
    uint16_t status = config_.assoc_status;
    // A WPA2 network takes a station only with its RSN element, which the
    // station must repeat in message 2 of the four-way handshake.
    Bytes rsn_s;
    // A fast transition's reassociation: its FT elements stand for the
    // four-way handshake.
    Bytes ft_answer;
    // Kept in a variable because st.ft is released before the method returns. Only a reassociation
    // qualifies; a plain association request on a WPA2 network takes the four-way path even if
    // st.ft is set.
    const bool ft = subtype == kReassocReq && st.ft && st.ft->authenticated();
    if (ft && status == 0) {
        status = st.ft->take_reassoc(frame + kHeaderLen + fixed, body_len - fixed, gtk_, gtk_key_id_, gtk_pn_,
                                     &ft_answer);
        if (status != 0)
            ft_refused_.push_back(status);
    } else if (wpa2() && status == 0) {
        const uint8_t* rsn = find_element(frame + kHeaderLen + fixed, body_len - fixed, kIeRsn);
        if (rsn)
            rsn_s.assign(rsn, rsn + 2 + rsn[1]);
        else
            status = kStatusInvalidElement;
    }
    if (status == 0) {
        // An id already given is kept through a reassociation; next_aid_ moves on only for an
        // entry that has none.
        if (!st.aid)
            st.aid = next_aid_++;
        st.associated = true;
        // A new association starts awake, with nothing held and without
        // agreements.
        const Frame req(frame, frame + len);
        st.ht = config_.ht.enabled && has_ht_capabilities(req, kHeaderLen + fixed);
        // HT counts as QoS even if the request has no WMM element, whereas a WMM element counts
        // only if this AP offers WMM too.
        st.qos = (config_.wmm && has_wmm(req, kHeaderLen + fixed)) || st.ht;
        st.rx_ba.clear();
        st.tx_ba.clear();
        st.dozing = false;
        st.held.clear();
        st.addba_ssn.clear();
        st.addba_tid.clear();
    }
    Frame f = header(subtype == kReassocReq ? kReassocResp : kAssocResp, sa);
    put_le16(f, config_.capability);
    put_le16(f, status);
    put_le16(f, status == 0 ? (uint16_t)(st.aid | 0xC000) : 0);
    size_t nrates = std::min<size_t>(config_.rates.size(), 8);
    put_element(f, kIeRates, config_.rates.data(), nrates);
    if (config_.rates.size() > 8)
        put_element(f, kIeXrates, config_.rates.data() + 8, std::min<size_t>(config_.rates.size() - 8, 255));
    put_ht_and_wmm(f);
    if (ft) {
        if (status == 0) {
            f.insert(f.end(), ft_answer.begin(), ft_answer.end());
            HandshakeConfig hc;
            hc.authenticator = true;
            hc.aa = config_.bssid;
            hc.spa = sa;
            // No EAPOL message is sent on this path. The Handshake object carries the temporal key
            // of the transition, so on_data() and the sending methods find it in the same place as
            // one from a four-way handshake.
            st.hs = std::make_unique<Handshake>(hc);
            st.hs->install_ptk(Ptk{Bytes(16), Bytes(16), st.ft->tk()});
            st.hs->set_group_key(gtk_, gtk_key_id_);
            st.tx_pn = 0;
            st.rx_pn_seen = false;
            ft_associated_.push_back(sa);
        }
        st.ft.reset();
        return {f};
    }
    if (status != 0 || !wpa2())
        return {f};
    // The four-way handshake starts at once: message 1 follows the answer.
    HandshakeConfig hc;
    hc.authenticator = true;
    hc.pmk = pmk_;
    hc.aa = config_.bssid;
    hc.spa = sa;
    // This must be the same element the beacons carry: a station compares the one in message 3
    // with what it heard before and gives up on a difference.
    hc.rsn_a = rsn_ie();
    hc.rsn_s = rsn_s;
    st.hs = std::make_unique<Handshake>(hc);
    st.hs->set_group_key(gtk_, gtk_key_id_);
    // Octet 20 is the low octet of the RSN capabilities when the element lists one pairwise cipher
    // and one key management suite: 2 header + 2 version + 4 group + 2 + 4 pairwise + 2 + 4 suite
    // = 20. Bit 7 says the station can protect management frames; both sides have to support it.
    st.pmf = pmf() && rsn_s.size() >= 22 && (rsn_s[20] & 0x80);
    // Packet numbers start over with a new pairwise key. Were the old receive mark kept, the
    // station's first frames under the new key would be dropped as replays.
    st.tx_pn = 0;
    st.rx_pn_seen = false;
    Bytes m1(kEapolLlc, kEapolLlc + sizeof kEapolLlc);
    const Bytes eapol = st.hs->start();
    m1.insert(m1.end(), eapol.begin(), eapol.end());
    // Message 1 goes out in the clear, since the two sides share no pairwise key yet.
    return {f, to_station(st, sa, config_.bssid, m1, false)};
}

std::vector<Frame> ScriptedAp::on_data(const uint8_t* frame, size_t len)
{
    // Frame control byte 1: to DS only.
    if ((frame[1] & 0x03) != 0x01)
        return {};
    const Mac from = addr_at(frame, 2);
    auto it = stations_.find(from);
    if (addr_at(frame, 1) != config_.bssid)
        return {};
    // Only stations that lose_state() dropped are told to start over; data from other unknown
    // senders is ignored without an answer.
    if (it == stations_.end() && std::find(lost_.begin(), lost_.end(), from) != lost_.end()) {
        class3_deauths_++;
        Frame f = header(kDeauth, from);
        put_le16(f, kReasonClass3);
        return {f};
    }
    if (it == stations_.end() || !it->second.associated)
        return {};
    Station& st = it->second;
    const bool qos = frame[0] == sim_air::kFcQosData;
    const size_t hdr = qos ? sim_air::kQosHeaderLen : kHeaderLen;
    if (len < hdr)
        return {};
    // The frame as taken: the bytes heard, or the plaintext of a protected one.
    Frame plain;
    const uint8_t* p = frame;
    size_t n = len;
    if (frame[1] & kFcProtected) {
        // Only under the station's pairwise key (key id 0), in packet-number
        // order.
        uint64_t pn = 0;
        uint8_t key_id = 0;
        // The tests run left to right, so the key is asked for only once it is ready. The packet
        // number has to rise strictly: after 5 another 5 is dropped and 7 is taken, and then 6 is
        // dropped. The first frame under a key passes with whatever number it has.
        if (!wpa2() || !st.hs || !st.hs->ptk_ready() || !ccmp_decrypt(st.hs->tk(), Frame(frame, frame + len), &plain, &pn, &key_id) ||
            key_id != 0 || (st.rx_pn_seen && pn <= st.rx_pn)) {
            data_dropped_++;
            return {};
        }
        // The mark moves only after the frame has decrypted and passed the order test, so a
        // damaged or forged frame cannot push it ahead and shut out genuine ones.
        st.rx_pn = pn;
        st.rx_pn_seen = true;
        p = plain.data();
        n = plain.size();
    }
    if (wpa2() && n >= hdr + sizeof kEapolLlc && std::memcmp(p + hdr, kEapolLlc, sizeof kEapolLlc) == 0) {
        if (!st.hs) {
            data_dropped_++;
            return {};
        }
        const Bytes eapol(p + hdr + sizeof kEapolLlc, p + n);
        // Read before receive(), which may change it while handling message 2. The answer goes out
        // under the protection in force when the message came in; otherwise message 3 could be
        // encrypted with a key the station has not installed yet.
        const bool protect = st.hs->ptk_ready();
        // receive() returns only an answer, so a rejected message is noticed by comparing the sum
        // of the drop counters before and after.
        const unsigned dropped = st.hs->dropped_malformed() + st.hs->dropped_mic() + st.hs->dropped_replay();
        st.hs->set_group_rsc(gtk_pn_);   // message 3 gives the group key where it stands
        if (st.pmf)
            st.hs->set_igtk(igtk_, kIgtkKeyId, igtk_ipn_);
        const Bytes answer = st.hs->receive(eapol);
        if (st.hs->dropped_malformed() + st.hs->dropped_mic() + st.hs->dropped_replay() != dropped)
            data_dropped_++;
        if (answer.empty())
            return {};
        Bytes b(kEapolLlc, kEapolLlc + sizeof kEapolLlc);
        b.insert(b.end(), answer.begin(), answer.end());
        return {to_station(st, from, config_.bssid, b, protect)};
    }
    // On a WPA2 network nothing but EAPOL goes unprotected.
    if (wpa2() && !(frame[1] & kFcProtected)) {
        data_dropped_++;
        return {};
    }
    take(st, from, p, n, hdr);
    return {};
}

// A data frame taken: through the reorder window of its agreement, if any.
// Without an agreement the body is copied once, into the record.
void ScriptedAp::take(Station& st, const Mac& from, const uint8_t* f, size_t len, size_t hdr)
{
    uint16_t seq = 0;
    uint8_t tid = 0;
    const bool qos = sim_air::qos_data_fields(f, len, &seq, &tid);
    if (!qos)
        seq = sim_air::frame_seq(f, len);
    auto ba = st.rx_ba.find(tid);
    // Plain data leaves tid at 0, so the qos test is what keeps it out of an agreement that exists
    // for TID 0.
    if (!qos || ba == st.rx_ba.end()) {
        data_received_.push_back({from, addr_at(f, 3), Frame(f + hdr, f + len), qos, tid, seq});
        return;
    }
    // One call may release several frames or none, and they need not include the one just
    // received. Source, TID and sequence number are therefore read from the released frame; octet
    // 24 is the first of its QoS control field.
    for (const Frame& r : ba->second->receive(seq, Frame(f, f + len)))
        data_received_.push_back({from, addr_at(r.data(), 3), Frame(r.begin() + (long)hdr, r.end()), qos,
                                  (uint8_t)(r[24] & 0xF), sim_air::frame_seq(r)});
}

// No frame is sent in reply from here. The effect is on the reorder window of the one TID named in
// the request: whatever request() releases is recorded like data just received, and without an
// agreement for that TID nothing happens.
void ScriptedAp::on_bar(const Frame& f)
{
    sim_air::BlockAckInfo bar;
    if (!sim_air::parse_block_ack_req(f, &bar) || addr_at(f.data(), 1) != config_.bssid)
        return;
    Mac ta;
    std::memcpy(ta.data(), bar.ta, 6);
    auto it = stations_.find(ta);
    if (it == stations_.end() || !it->second.associated)
        return;
    auto ba = it->second.rx_ba.find(bar.tid);
    if (ba == it->second.rx_ba.end())
        return;
    for (const Frame& r : ba->second->request(bar.ssn))
        data_received_.push_back({ta, addr_at(r.data(), 3), Frame(r.begin() + (long)sim_air::kQosHeaderLen, r.end()),
                                  true, bar.tid, sim_air::frame_seq(r)});
}

// Beacons, probe responses and the four-way handshake take the element from here, which keeps the
// copies identical.
Bytes ScriptedAp::rsn_ie() const
{
    return ft_rsn() ? rsn_element_ft(true, {}, config_.rsn_caps) : rsn_element(config_.rsn_caps);
}

FtParams ScriptedAp::ft_network() const
{
    FtParams p;
    p.psk = pmk_;
    p.ssid = config_.ssid;
    p.mdid = config_.mdid;
    p.ft_capability = config_.ft_capability;
    return p;
}

std::vector<uint8_t> ScriptedAp::mobility_domain_element() const
{
    if (!config_.mobility_domain)
        return {};
    // The domain id goes out low octet first, so 0x1234 becomes 0x34, 0x12. Callers may insert the
    // empty result as it is, but on_auth() indexes into the element and therefore checks
    // mobility_domain beforehand.
    return {kIeMobilityDomain, 3, (uint8_t)config_.mdid, (uint8_t)(config_.mdid >> 8), config_.ft_capability};
}

// Category 5 from an associated station: a neighbor report request gets the
// configured neighbors, a beacon measurement request a report refusing it
// (the AP measures nothing); reports are only kept.
std::vector<Frame> ScriptedAp::on_measurement_action(const Mac& sa, const Frame& f)
{
    auto it = stations_.find(sa);
    if (f.size() < kHeaderLen + 3 || it == stations_.end() || !it->second.associated)
        return {};
    // Recorded before the action is looked at, so reports and requests that get no answer are kept
    // as well.
    measurement_actions_.emplace_back(f.begin() + kHeaderLen, f.end());
    const uint8_t action = f[kHeaderLen + 1];
    const uint8_t token = f[kHeaderLen + 2];
    Frame out = header(13, sa);
    out.push_back(kCategoryRadioMeasurement);
    if (action == kRmActionNeighborRequest) {
        out.push_back(kRmActionNeighborResponse);
        out.push_back(token);
        for (const auto& [bssid, channel] : config_.neighbors) {
            // BSSID, BSSID information (reachable, security, key scope, capabilities), class, channel, PHY type.
            std::vector<uint8_t> e(bssid.begin(), bssid.end());
            e.insert(e.end(), {0x03, 0x00, 0x00, 0x00, 81, channel, 4});
            put_element(out, kIeNeighborReport, e.data(), e.size());
        }
        return {out};
    }
    // The element starts at offset 29: its id is at first, its token at first + 2 and its type at
    // first + 4. The size test for first + 5 covers the last of these reads.
    const size_t first = kHeaderLen + 5;   // category, action, token, repetitions
    if (action == kRmActionRequest && f.size() >= first + 5 && f[first] == kIeMeasurementRequest) {
        out.push_back(kRmActionReport);
        out.push_back(token);
        // The request's token and type, mode "incapable".
        const uint8_t report[3] = {f[first + 2], 0x02, f[first + 4]};
        put_element(out, kIeMeasurementReport, report, sizeof report);
        return {out};
    }
    return {};
}

// A GAS Initial Request (category, action, token, Advertisement Protocol
// element, query length, query) from anyone, associated or not: answered at
// once with the held ANQP elements its Query List names.
std::vector<Frame> ScriptedAp::on_gas_request(const Mac& sa, const Frame& f)
{
    const size_t ad = kHeaderLen + 3;
    // The element body needs at least two octets because the protocol id is read from its second
    // one, at ad + 3.
    if (config_.anqp.empty() || f.size() < ad + 2 || f[ad] != kIeAdvertisementProtocol || f[ad + 1] < 2)
        return {};
    // Skips the element and then the two-octet query length, which leaves that length at query_at
    // - 2. With a two-octet element body, ad is 27 and query_at is 27 + 2 + 2 + 2 = 33.
    const size_t query_at = ad + 2 + f[ad + 1] + 2;
    // The order of the two tests matters: the first makes sure the length field lies inside the
    // frame before the second reads it.
    if (query_at > f.size() || query_at + get16(&f[query_at - 2]) > f.size())
        return {};
    gas_requests_.emplace_back(f.begin() + kHeaderLen, f.end());
    const uint8_t protocol = f[ad + 3];
    const uint8_t* query = &f[query_at];
    size_t left = get16(&f[query_at - 2]);

    Frame anqp;
    if (protocol == kAdvertisementAnqp) {
        // The Query List among the request's ANQP elements (info ID, length, information).
        while (left >= 4 && (size_t)get16(query + 2) + 4 <= left) {
            const uint16_t id = get16(query), len = get16(query + 2);
            // The id test in the loop condition passes over elements other than a Query List, and
            // an odd octet at the end of the list is ignored. Answers follow the order of the
            // list: an id not held is left out, and one named twice is answered twice.
            for (size_t i = 0; id == kAnqpQueryList && i + 2 <= len; i += 2) {
                const uint16_t wanted = get16(query + 4 + i);
                for (const auto& [held, info] : config_.anqp) {
                    if (held != wanted)
                        continue;
                    put_le16(anqp, held);
                    put_le16(anqp, (uint16_t)info.size());
                    anqp.insert(anqp.end(), info.begin(), info.end());
                }
            }
            query += 4 + len;
            left -= 4 + len;
        }
    }
    Frame out = header(13, sa);
    out.insert(out.end(), {kCategoryPublic, kGasInitialResponse, f[kHeaderLen + 2]});
    put_le16(out, protocol == kAdvertisementAnqp ? 0 : kStatusAdvertisementProtocolNotSupported);
    put_le16(out, 0);   // no comeback delay: the answer is whole
    out.insert(out.end(), {kIeAdvertisementProtocol, 2, kQueryResponseNoLimit, protocol});
    put_le16(out, (uint16_t)anqp.size());
    out.insert(out.end(), anqp.begin(), anqp.end());
    return {out};
}

std::vector<Frame> ScriptedAp::on_block_ack_action(const Mac& sa, const Frame& f)
{
    BaAction a;
    auto it = stations_.find(sa);
    if (!parse_ba_action(f, &a) || it == stations_.end() || !it->second.associated)
        return {};
    ba_actions_.push_back(a);
    Station& st = it->second;
    switch (a.action) {
    case kBaActionAddbaReq: {
        const BaAnswer& ans = config_.addba;
        if (!ans.answer)
            return {};
        // A station that is not HT gets a refusal (37: request declined).
        const uint16_t status = st.ht ? ans.status : 37;
        // The smaller of the two sizes wins, with 0 in the request meaning no preference. If the
        // script offers 64, a request for 32 yields 32 and a request for 0 yields 64.
        uint16_t size = ans.buffer_size;
        if (a.buffer_size && a.buffer_size < size)
            size = a.buffer_size;
        if (status == 0) {
            // A renewed agreement lets the frames held by the old one go first.
            auto old = st.rx_ba.find(a.tid);
            if (old != st.rx_ba.end())
                for (const Frame& r : old->second->flush())
                    data_received_.push_back({sa, addr_at(r.data(), 3),
                                              Frame(r.begin() + (long)sim_air::kQosHeaderLen, r.end()), true, a.tid,
                                              sim_air::frame_seq(r)});
            st.rx_ba[a.tid] = std::make_unique<ReorderWindow>(a.ssn, size);
        }
        return {addba_response(sa, config_.bssid, config_.bssid, next_seq(), a.token, a.tid, status, size,
                               ans.timeout_tu)};
    }
    case kBaActionAddbaResp: {
        // The response has to match an outstanding request by both token and TID. The entry is
        // removed at once, even on a refusal, so a repeated response finds nothing and is ignored.
        auto req = st.addba_tid.find(a.token);
        if (req == st.addba_tid.end() || req->second != a.tid)
            return {};
        const uint16_t ssn = st.addba_ssn[a.token];
        st.addba_tid.erase(req);
        st.addba_ssn.erase(a.token);
        if (a.status == 0) {
            // The exponent counts up from 2^13: 0 gives 8191 octets and 3 gives 65535.
            const uint32_t max_bytes = (1u << (13 + config_.ht.max_ampdu_exp)) - 1;
            st.tx_ba[a.tid] = std::make_unique<Originator>(ssn, a.buffer_size, max_bytes);
        }
        return {};
    }
    case kBaActionDelba:
        // The flag gives the role of the DELBA's sender. If the station was sending the data, the
        // receiving agreement here ends, and its waiting frames are recorded before the window
        // goes; otherwise the AP's own sending agreement ends.
        if (a.initiator) {
            auto rx = st.rx_ba.find(a.tid);
            if (rx != st.rx_ba.end()) {
                for (const Frame& r : rx->second->flush())
                    data_received_.push_back({sa, addr_at(r.data(), 3),
                                              Frame(r.begin() + (long)sim_air::kQosHeaderLen, r.end()), true, a.tid,
                                              sim_air::frame_seq(r)});
                st.rx_ba.erase(rx);
            }
        } else {
            st.tx_ba.erase(a.tid);
        }
        return {};
    default:
        return {};
    }
}

bool ScriptedAp::qos_station(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() && it->second.associated && it->second.qos;
}

bool ScriptedAp::ht_station(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() && it->second.associated && it->second.ht;
}

Frame ScriptedAp::qos_data_to(const Mac& sta, const Mac& source, const std::vector<uint8_t>& body, uint8_t tid)
{
    auto it = stations_.find(sta);
    if (it == stations_.end() || !it->second.associated)
        return {};
    Station& st = it->second;
    if (wpa2() && (!st.hs || !st.hs->ptk_ready()))
        return {};
    tid &= 0xF;
    // The counter holds the number of the next frame for this TID, which is also the starting
    // sequence number that addba_request_to() announces.
    const uint16_t seq = st.tid_seq[tid];
    st.tid_seq[tid] = sim_air::seq_add(seq, 1);
    const Frame f = qos_data_frame(sta, config_.bssid, source, true, tid, seq, body);
    // On a WPA2 network nothing but EAPOL goes unprotected.
    return wpa2() ? ccmp_encrypt(st.hs->tk(), ++st.tx_pn, 0, f) : f;
}

Frame ScriptedAp::addba_request_to(const Mac& sta, uint8_t tid, uint16_t buffer_size)
{
    auto it = stations_.find(sta);
    if (it == stations_.end() || !it->second.associated)
        return {};
    Station& st = it->second;
    // The starting number is stored under the token because tid_seq may move on before the
    // response arrives. The Originator made then has to begin where the request said, not at the
    // counter's later value.
    const uint8_t token = next_token_++;
    st.addba_tid[token] = (uint8_t)(tid & 0xF);
    st.addba_ssn[token] = st.tid_seq[tid & 0xF];
    return addba_request(sta, config_.bssid, config_.bssid, next_seq(), token, tid, buffer_size, config_.addba.timeout_tu,
                         st.tid_seq[tid & 0xF]);
}

Frame ScriptedAp::delba_to(const Mac& sta, uint8_t tid, bool initiator, uint16_t reason)
{
    auto it = stations_.find(sta);
    if (it == stations_.end() || !it->second.associated)
        return {};
    Station& st = it->second;
    // Here the flag gives the AP's own role, so the choice mirrors the one in
    // on_block_ack_action(): as initiator it sends the data and its side is tx_ba.
    if (initiator)
        st.tx_ba.erase(tid);
    else
        st.rx_ba.erase(tid);
    return delba(sta, config_.bssid, config_.bssid, next_seq(), tid, initiator, reason);
}

// The pointer is borrowed, as is the one from tx_agreement(). It dangles once the agreement is
// renewed or deleted, or the station associates again, authenticates again or is erased, so fetch
// it afresh after handing in frames.
const ReorderWindow* ScriptedAp::rx_agreement(const Mac& sta, uint8_t tid) const
{
    auto it = stations_.find(sta);
    if (it == stations_.end())
        return nullptr;
    auto ba = it->second.rx_ba.find(tid);
    return ba == it->second.rx_ba.end() ? nullptr : ba->second.get();
}

Originator* ScriptedAp::tx_agreement(const Mac& sta, uint8_t tid)
{
    auto it = stations_.find(sta);
    if (it == stations_.end())
        return nullptr;
    auto ba = it->second.tx_ba.find(tid);
    return ba == it->second.tx_ba.end() ? nullptr : ba->second.get();
}

Frame ScriptedAp::to_station(Station& st, const Mac& sta, const Mac& source, const std::vector<uint8_t>& body,
                             bool protect)
{
    // The management header's layout with a data frame's control: from DS.
    Frame f = mgmt_header(0, sta, config_.bssid, source, next_seq());
    f[0] = kTypeData;
    f[1] = 0x02;
    f.insert(f.end(), body.begin(), body.end());
    // tx_pn is shared with qos_data_to() and mgmt_to(), since a packet number must not repeat
    // under one key. It is raised before use, so the first protected frame after an association
    // carries 1.
    if (protect)
        f = ccmp_encrypt(st.hs->tk(), ++st.tx_pn, 0, f);
    return f;
}

Frame ScriptedAp::data_to(const Mac& sta, const Mac& source, const std::vector<uint8_t>& body)
{
    auto it = stations_.find(sta);
    if (it == stations_.end() || !it->second.associated)
        return {};
    Station& st = it->second;
    if (wpa2() && (!st.hs || !st.hs->ptk_ready()))
        return {};
    // On an open network a QoS station gets QoS data on TID 0. Under WPA2 this method stays with
    // plain data frames; protected QoS data has to be asked for through qos_data_to().
    if (st.qos && !wpa2())
        return qos_data_to(sta, source, body, 0);
    return to_station(st, sta, source, body, wpa2());
}

std::vector<Frame> ScriptedAp::rekey_group()
{
    std::vector<Frame> out;
    if (!wpa2())
        return out;
    gtk_ = random_bytes(16);
    // Alternating between ids 1 and 2 lets a station hold the old and the new group key side by
    // side. From here on group_data() uses the new one, so the frames returned should be delivered
    // before further group data.
    gtk_key_id_ = gtk_key_id_ == 1 ? 2 : 1;
    // The count may start over because the key is new; under the old key it would repeat numbers
    // already used.
    gtk_pn_ = 0;
    for (auto& [mac, st] : stations_) {
        if (!st.associated || !st.hs || !st.hs->ptk_ready())
            continue;
        Bytes b(kEapolLlc, kEapolLlc + sizeof kEapolLlc);
        st.hs->set_group_rsc(gtk_pn_);
        if (st.pmf)
            st.hs->set_igtk(igtk_, kIgtkKeyId, igtk_ipn_);
        const Bytes g1 = st.hs->rekey_group(gtk_, gtk_key_id_);
        b.insert(b.end(), g1.begin(), g1.end());
        // These messages go out encrypted under the station's pairwise key, which is why stations
        // without one were skipped above.
        out.push_back(to_station(st, mac, config_.bssid, b, true));
    }
    return out;
}

Frame ScriptedAp::group_data(const Mac& source, const std::vector<uint8_t>& body)
{
    // Until some associated station has finished its key exchange nobody could decrypt group data,
    // so an empty frame is returned.
    bool given = false;
    for (const auto& [mac, st] : stations_)
        given |= st.associated && st.hs && st.hs->ptk_ready();
    if (!wpa2() || !given)
        return {};
    Frame f = mgmt_header(0, kBroadcast, config_.bssid, source, next_seq());
    f[0] = kTypeData;
    f[1] = 0x02;
    f.insert(f.end(), body.begin(), body.end());
    return ccmp_encrypt(gtk_, ++gtk_pn_, gtk_key_id_, f);
}

bool ScriptedAp::keys_ready(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() && it->second.associated && it->second.hs && it->second.hs->ptk_ready();
}

const Handshake* ScriptedAp::handshake(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() ? it->second.hs.get() : nullptr;
}

// The power-management bit of a station's frame to the BSS: dozing from
// now, or awake and given what was held.
std::vector<Frame> ScriptedAp::on_power_bit(const uint8_t* frame, size_t len)
{
    // Control frames, type bits 0x04, leave the power state alone, and so do frames addressed to
    // another BSS.
    if (len < kHeaderLen || (frame[0] & 0x0C) == 0x04 || addr_at(frame, 1) != config_.bssid)
        return {};
    auto it = stations_.find(addr_at(frame, 2));
    if (it == stations_.end() || !it->second.associated)
        return {};
    Station& st = it->second;
    st.dozing = (frame[1] & kFcPowerMgmt) != 0;
    if (st.dozing)
        return {};
    std::vector<Frame> out = std::move(st.held);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
    st.held.clear();
    return out;
}

std::vector<Frame> ScriptedAp::on_ps_poll(const uint8_t* frame)
{
    if (addr_at(frame, 1) != config_.bssid)
        return {};
    auto it = stations_.find(addr_at(frame, 2));
    if (it == stations_.end() || !it->second.associated)
        return {};
    Station& st = it->second;
    // Polls from an associated station are counted here before the checks, so the difference to
    // ps_polls_answered_ is the number that got nothing.
    ps_polls_++;
    // A poll naming another association id is not the station's own.
    if ((get16(frame + 2) & 0x3FFF) != st.aid || st.held.empty())
        return {};
    Frame f = std::move(st.held.front());
    st.held.erase(st.held.begin());
    // Whether more frames wait is known only at release, and the bit keeps the station polling. It
    // can be set on a frame already encrypted, because CCMP masks it out of the header data it
    // authenticates.
    if (!st.held.empty())
        f[1] |= kFcMoreData;
    ps_polls_answered_++;
    return {f};
}

bool ScriptedAp::dozing(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() && it->second.associated && it->second.dozing;
}

size_t ScriptedAp::held(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it == stations_.end() ? 0 : it->second.held.size();
}

std::vector<Frame> ScriptedAp::take_held(const Mac& sta)
{
    auto it = stations_.find(sta);
    if (it == stations_.end())
        return {};
    std::vector<Frame> out = std::move(it->second.held);
    it->second.held.clear();
    return out;
}

// False means the frame was not taken and the caller should send it now; true means a copy waits
// for a poll or a wake-up. The receiver is read from address 1, so the frame has to be finished,
// encryption included, before it is handed in.
bool ScriptedAp::hold(const Frame& f)
{
    if (f.size() < kHeaderLen)
        return false;
    auto it = stations_.find(addr_at(f.data(), 1));
    if (it == stations_.end() || !it->second.associated || !it->second.dozing)
        return false;
    it->second.held.push_back(f);
    return true;
}

std::vector<Frame> ScriptedAp::receive(const uint8_t* frame, size_t len, uint64_t now_us)
{
    // A poll is handled before the power bit is looked at: it is a control frame that may be
    // shorter than 24 bytes, and it asks for one frame while the station goes on dozing.
    if (len >= kPsPollLen && frame[0] == kFcPsPoll)
        return on_ps_poll(frame);
    std::vector<Frame> released = on_power_bit(frame, len);
    // The held frames go ahead of the answers to this frame, because they were queued earlier.
    if (!released.empty()) {
        std::vector<Frame> answers = receive_frame(frame, len, now_us);
        released.insert(released.end(), answers.begin(), answers.end());
        return released;
    }
    return receive_frame(frame, len, now_us);
}

std::vector<Frame> ScriptedAp::receive_frame(const uint8_t* frame, size_t len, uint64_t now_us)
{
    // A data frame (type 2, subtype 0, or QoS data) from a station.
    if (len >= kHeaderLen && (frame[0] == kTypeData || frame[0] == sim_air::kFcQosData))
        return on_data(frame, len);
    if (len >= sim_air::kBlockAckReqLen && frame[0] == sim_air::kFcBlockAckReq) {
        on_bar(Frame(frame, frame + len));
        return {};
    }
    uint8_t subtype = mgmt_subtype(frame, len);
    if (subtype == 0xFF)
        return {};
    // Diverted before received_ is written, so a protected frame is recorded once and in its
    // decrypted form, when on_protected_mgmt() hands it back.
    if ((frame[1] & kFcProtected) && (subtype == kDisassoc || subtype == kDeauth || subtype == 13))
        return on_protected_mgmt(addr_at(frame, 2), frame, len, now_us);
    received_.emplace_back(frame, frame + len);
    Mac a1 = addr_at(frame, 1);
    Mac sa = addr_at(frame, 2);
    Mac a3 = addr_at(frame, 3);
    const uint8_t* body = frame + kHeaderLen;
    size_t body_len = len - kHeaderLen;
    if (subtype == kProbeReq) {
        if (!config_.answer_probes)
            return {};
        if ((a1 != kBroadcast && a1 != config_.bssid) || (a3 != kBroadcast && a3 != config_.bssid))
            return {};
        const uint8_t* ssid = find_element(body, body_len, kIeSsid);
        if (!ssid)
            return {};
        // A zero-length SSID is the wildcard and matches this network. Otherwise the lengths are
        // compared first, which keeps memcmp() within both strings.
        if (ssid[1] != 0 &&
            (ssid[1] != config_.ssid.size() || std::memcmp(ssid + 2, config_.ssid.data(), ssid[1]) != 0))
            return {};
        return {probe_response(sa, now_us)};
    }
    if (a1 != config_.bssid || a3 != config_.bssid)
        return {};
    switch (subtype) {
    case kAuth:
        return on_auth(sa, frame, len);
    case kAssocReq:
    case kReassocReq:
        return on_assoc(sa, subtype, frame, len);
    case kDisassoc: {
        auto it = stations_.find(sa);
        // A disassociation leaves the entry and its authentication in place, so the station may
        // associate again directly. A deauthentication erases the entry, and the station has to
        // start from authentication.
        if (it != stations_.end())
            it->second.associated = false;
        return {};
    }
    case kDeauth:
        stations_.erase(sa);
        return {};
    case 13:   // action
        if (body_len >= 1 && body[0] == kCategoryRadioMeasurement)
            return on_measurement_action(sa, Frame(frame, frame + len));
        if (body_len >= 3 && body[0] == kCategoryPublic && body[1] == kGasInitialRequest)
            return on_gas_request(sa, Frame(frame, frame + len));
        return on_block_ack_action(sa, Frame(frame, frame + len));
    default:
        return {};
    }
}

// A protected management frame from a station under protection: opened
// with its pairwise key (in packet-number order) and taken as if it came
// in the clear; an SA Query is answered or noted here.
std::vector<Frame> ScriptedAp::on_protected_mgmt(const Mac& sa, const uint8_t* frame, size_t len, uint64_t now_us)
{
    auto it = stations_.find(sa);
    Frame plain;
    uint64_t pn = 0;
    // The packet-number mark for management frames is separate from the one for data. With a
    // shared mark, a management frame that overtook queued data would cause that data to be
    // dropped.
    if (it == stations_.end() || !it->second.pmf || !it->second.hs || !it->second.hs->ptk_ready() ||
        !ccmp_decrypt(it->second.hs->tk(), Frame(frame, frame + len), &plain, &pn, nullptr) ||
        (it->second.rx_mgmt_pn_seen && pn <= it->second.rx_mgmt_pn)) {
        data_dropped_++;
        return {};
    }
    Station& st = it->second;
    st.rx_mgmt_pn = pn;
    st.rx_mgmt_pn_seen = true;
    if (mgmt_subtype(plain.data(), plain.size()) == 13 && plain.size() >= kHeaderLen + 4 &&
        plain[kHeaderLen] == kCategorySaQuery) {
        received_.push_back(plain);
        const uint16_t id = (uint16_t)(plain[kHeaderLen + 2] | plain[kHeaderLen + 3] << 8);
        // Action 1 is a response, whose id is only noted. Action 0 is a request, and the answer
        // repeats its id so that the station can match the two; mgmt_to() encrypts it.
        if (plain[kHeaderLen + 1] == 1) {
            sa_query_answers_.push_back(id);
            return {};
        }
        if (plain[kHeaderLen + 1] == 0)
            return {mgmt_to(sa, 13, {kCategorySaQuery, 1, (uint8_t)id, (uint8_t)(id >> 8)})};
        return {};
    }
    // With the bit still set, receive_frame() would send the frame straight back here.
    plain[1] &= (uint8_t)~kFcProtected;
    return receive_frame(plain.data(), plain.size(), now_us);
}

bool ScriptedAp::protects(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() && it->second.pmf && it->second.hs && it->second.hs->ptk_ready();
}

Frame ScriptedAp::mgmt_to(const Mac& sta, uint8_t subtype, const std::vector<uint8_t>& body)
{
    Frame f = header(subtype, sta);
    f.insert(f.end(), body.begin(), body.end());
    auto it = stations_.find(sta);
    if (protects(sta))
        f = ccmp_encrypt(it->second.hs->tk(), ++it->second.tx_pn, 0, f);
    // The entry goes last because the key that encrypts this very frame lives in it.
    if (it != stations_.end() && (subtype == kDeauth || subtype == kDisassoc))
        stations_.erase(it);
    return f;
}

Frame ScriptedAp::group_mgmt(uint8_t subtype, const std::vector<uint8_t>& body)
{
    if (!pmf())
        return {};
    Frame f = header(subtype, kBroadcast);
    f.insert(f.end(), body.begin(), body.end());
    // Stations share no pairwise key for a broadcast, so the body stays readable and the appended
    // element proves its origin under the group integrity key. The packet number rises per frame;
    // stations learn where it stands through set_igtk() during their handshakes.
    return with_mmie(igtk_, kIgtkKeyId, ++igtk_ipn_, f);
}

// The station is not told. It finds out when its next data frame draws the class 3
// deauthentication from on_data(), and lost_ holds its address once however often this is called.
void ScriptedAp::lose_state(const Mac& sta)
{
    stations_.erase(sta);
    if (std::find(lost_.begin(), lost_.end(), sta) == lost_.end())
        lost_.push_back(sta);
}

// Sent without protection even to a station that has keys; mgmt_to() is the way to send a
// protected one. The entry is gone on return, held frames included.
Frame ScriptedAp::deauthenticate(const Mac& sta, uint16_t reason)
{
    stations_.erase(sta);
    Frame f = header(kDeauth, sta);
    put_le16(f, reason);
    return f;
}

bool ScriptedAp::authenticated(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() && it->second.authenticated;
}

bool ScriptedAp::associated(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() && it->second.associated;
}

// Returns 0 for a disassociated station even though its entry may still hold the id for the next
// association.
uint16_t ScriptedAp::aid(const Mac& sta) const
{
    auto it = stations_.find(sta);
    return it != stations_.end() && it->second.associated ? it->second.aid : 0;
}

}  // namespace sim_peers

