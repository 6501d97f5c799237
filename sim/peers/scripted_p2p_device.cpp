/*
 * Builds the 802.11 management frames of a scripted P2P peer octet by octet, and decodes the P2P
 * action frames it has heard. The body builders gather attributes in a vector, p2p_action wraps
 * them in a head and P2P elements, and public_action puts a management header in front. Frames
 * with a header take their sequence number from the one counter seq_, while retransmission keeps
 * the number of the frame it copies. answer() decodes a heard frame, picks the reply by subtype
 * and, for GO Negotiation, leaves the outcome in negotiated_ and negotiated_go_. Heard frames stay
 * raw in heard_ and are filtered and decoded again at each query.
 */
#include "sim/peers/scripted_p2p_device.h"

#include <algorithm>

namespace sim_peers {

namespace {

// The management subtype of action frames. In the first frame control octet it reads 13 << 4 =
// 0xD0, the value decode_p2p_action tests for; the heard_ queries ask for it as 0x0D.
constexpr uint8_t kAction = 13;

// Appends one WSC attribute: type and length are 16 bits each, high octet first, whereas P2P
// attributes have a one-octet id and a length with the low octet first. Type 0x1008 with body 01
// 88 becomes 10 08 00 02 01 88.
void wattr(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& body)
{
    out.push_back((uint8_t)(type >> 8));
    out.push_back((uint8_t)type);
    out.push_back((uint8_t)(body.size() >> 8));
    out.push_back((uint8_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// A vendor element of the OUI and type around the body.
void vendor(Frame& f, const std::vector<uint8_t>& oui_type, const std::vector<uint8_t>& body)
{
    // Nothing is split here as it is in p2p_action, so OUI, type and body together must fit the
    // 255 octets an element can hold. A long config_.name counts against that limit, twice over in
    // a probe frame but in separate elements.
    std::vector<uint8_t> e = oui_type;
    e.insert(e.end(), body.begin(), body.end());
    put_element(f, 221, e);
}

const std::vector<uint8_t> kP2pOui = {0x50, 0x6F, 0x9A, 0x09};
const std::vector<uint8_t> kWscOui = {0x00, 0x50, 0xF2, 0x04};
// The three octets that open the Listen Channel, Operating Channel and Channel List attributes;
// the builders copy them first and append class and channel after them.
const std::vector<uint8_t> kCountry = {'X', 'X', 0x04};

}  // namespace

// The body of P2P attribute 13: address, config methods, primary type, count of secondary types,
// then the name. With the default name "peer-p2p" that is 6 + 2 + 8 + 1 + 4 + 8 = 29 octets.
std::vector<uint8_t> ScriptedP2pDevice::device_info() const
{
    std::vector<uint8_t> b(config_.mac.begin(), config_.mac.end());
    b.push_back(0x01);   // config methods: PBC, display, keypad
    b.push_back(0x88);
    b.insert(b.end(), config_.primary_type.begin(), config_.primary_type.end());
    b.push_back(0);      // no secondary types
    // The name is itself a WSC attribute (0x1011) inside the P2P attribute, so its length goes
    // high octet first although the enclosing attribute's length does not.
    b.push_back(0x10);
    b.push_back(0x11);
    b.push_back((uint8_t)(config_.name.size() >> 8));
    b.push_back((uint8_t)config_.name.size());
    b.insert(b.end(), config_.name.begin(), config_.name.end());
    return b;
}

// Probe requests pass true to tell where the device listens; probe responses pass false and leave
// the Listen Channel out.
std::vector<uint8_t> ScriptedP2pDevice::p2p_element(bool with_listen) const
{
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 2, {0x25, 0x00});   // service discovery, client discoverability, invitation
    if (with_listen) {
        std::vector<uint8_t> l = kCountry;
        l.push_back(config_.listen_class);
        l.push_back(config_.listen_channel);
        put_p2p_attribute(a, 6, l);
    }
    put_p2p_attribute(a, 13, device_info());
    return a;
}

// The `probe` flag selects between the Request Type of a search and the state of an answer, and it
// also gates the Requested Device Type. The config methods 0x0188 are repeated in device_info, so
// a change here belongs there too.
std::vector<uint8_t> ScriptedP2pDevice::wsc_element(bool probe) const
{
    std::vector<uint8_t> w;
    wattr(w, 0x104A, {0x10});                       // version
    if (probe)
        wattr(w, 0x103A, {0x00});                   // request type: enrollee, info only
    else
        wattr(w, 0x1044, {0x01});                   // not configured
    wattr(w, 0x1008, {0x01, 0x88});                 // config methods
    // A constant, so two devices with different addresses still send the same UUID-E; tell them
    // apart by address or name.
    wattr(w, 0x1047, std::vector<uint8_t>(16, 0x5C));   // UUID-E
    wattr(w, 0x1054, std::vector<uint8_t>(config_.primary_type.begin(), config_.primary_type.end()));
    wattr(w, 0x103C, {0x01});                       // RF bands: 2.4 GHz
    wattr(w, 0x1011, std::vector<uint8_t>(config_.name.begin(), config_.name.end()));
    if (probe && config_.request_type)
        wattr(w, 0x106A, std::vector<uint8_t>(config_.requested_type.begin(), config_.requested_type.end()));
    return w;
}

// Kept apart from probe_request so that the elements can be had without a header and without using
// up a sequence number.
Frame ScriptedP2pDevice::probe_request_elements() const
{
    Frame f;
    put_element(f, 0, {'D', 'I', 'R', 'E', 'C', 'T', '-'});
    // Rates count in units of 500 kbit/s, with 0x80 marking a basic rate: 0x82 is 2 units, 1
    // Mbit/s, and 0x8C is 12 units, 6 Mbit/s. The second list holds OFDM rates alone, 6 to 54
    // Mbit/s.
    if (config_.only_11b)
        put_element(f, 1, {0x82, 0x84, 0x8B, 0x96});
    else
        put_element(f, 1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    put_element(f, 3, {config_.listen_channel});
    vendor(f, kP2pOui, p2p_element(true));
    vendor(f, kWscOui, wsc_element(true));
    return f;
}

Frame ScriptedP2pDevice::probe_request()
{
    Frame f = mgmt_header(kProbeReq, kBroadcastMac, config_.mac, kBroadcastMac, seq_++);
    const Frame e = probe_request_elements();
    f.insert(f.end(), e.begin(), e.end());
    return f;
}

Frame ScriptedP2pDevice::probe_response(const Mac& to, uint64_t tsf_us)
{
    Frame f = mgmt_header(kProbeResp, to, config_.mac, config_.mac, seq_++);
    // The capability field is 0 here, unlike the 0x0011 of the group frames: the answer comes from
    // a device, not from a BSS.
    put_bss_fixed_fields(f, tsf_us, 100, 0x0000);
    put_element(f, 0, {'D', 'I', 'R', 'E', 'C', 'T', '-'});
    put_element(f, 1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    put_element(f, 3, {config_.listen_channel});
    vendor(f, kWscOui, wsc_element(false));
    vendor(f, kP2pOui, p2p_element(false));
    return f;
}

Frame ScriptedP2pDevice::group_probe_response(const Mac& to, uint64_t tsf_us)
{
    // Sender and BSSID are the interface address go_mac, while Device Info below carries
    // config_.mac. That pair lets a searcher tie the group to the device behind it.
    Frame f = mgmt_header(kProbeResp, to, config_.go_mac, config_.go_mac, seq_++);
    put_bss_fixed_fields(f, tsf_us, 100, 0x0011);   // ESS, privacy
    put_element(f, 0, std::vector<uint8_t>(config_.group_ssid.begin(), config_.group_ssid.end()));
    put_element(f, 1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    put_element(f, 3, {config_.listen_channel});
    vendor(f, kWscOui, wsc_element(false));
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 2, {0x25, 0x09});   // group owner, persistent group
    put_p2p_attribute(a, 13, device_info());
    // An empty body still produces the attribute with length 0, so a reader can tell a group
    // without clients from an answer that lacks Group Info.
    put_p2p_attribute(a, 14, {});              // no clients in the group
    vendor(f, kP2pOui, a);
    return f;
}

Frame ScriptedP2pDevice::beacon(uint64_t tsf_us)
{
    Frame f = mgmt_header(kBeacon, kBroadcastMac, config_.go_mac, config_.go_mac, seq_++);
    put_bss_fixed_fields(f, tsf_us, 100, 0x0011);   // ESS, privacy
    put_element(f, 0, std::vector<uint8_t>(config_.group_ssid.begin(), config_.group_ssid.end()));
    put_element(f, 1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    put_element(f, 3, {config_.listen_channel});
    // The TIM: DTIM count 0, period 1, and an empty bitmap. Each beacon is thus a DTIM beacon and
    // announces no buffered traffic.
    put_element(f, 5, {0, 1, 0, 0});
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 2, {0x25, 0x09});   // group owner, persistent group
    // The frame is sent from go_mac, so this attribute is what gives the listener the device
    // address used in Group IDs.
    put_p2p_attribute(a, 3, std::vector<uint8_t>(config_.mac.begin(), config_.mac.end()));
    vendor(f, kP2pOui, a);
    return f;
}

// The third address is the receiver's, and the sender is the device address even when this peer
// acts as group owner. The body must begin with the category octet, as the *_body builders return
// it.
Frame ScriptedP2pDevice::public_action(const Mac& to, const std::vector<uint8_t>& body)
{
    Frame f = mgmt_header(kAction, to, config_.mac, to, seq_++);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Frame ScriptedP2pDevice::retransmission(const Frame& f)
{
    Frame r = f;
    // The Retry bit is 0x08 of the second frame control octet. The size test lets the empty frame
    // that answer() may return pass through unchanged.
    if (r.size() > 1)
        r[1] |= 0x08;
    return r;
}

namespace {

// A P2P public action body: its head, then the attributes in P2P elements
// (split at 251 bytes of attributes each) and any further elements.
std::vector<uint8_t> p2p_action(uint8_t subtype, uint8_t token, const std::vector<uint8_t>& attrs,
                                const std::vector<uint8_t>& more = {})
{
    // The first six octets are the ones decode_p2p_action compares with kHead; subtype and token
    // follow at offsets 6 and 7, and the elements start at offset 8.
    std::vector<uint8_t> b = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, subtype, token};
    size_t at = 0;
    // Runs at least once, so an empty attribute list still yields one P2P element holding just the
    // OUI and type.
    do {
        // OUI and type take 4 of the 255 octets, which leaves 251. 300 octets of attributes give
        // elements of length 255 and 4 + 49 = 53. The cut may fall inside an attribute, so a
        // reader has to join the elements before parsing.
        const size_t n = std::min<size_t>(attrs.size() - at, 251);
        b.push_back(221);
        b.push_back((uint8_t)(4 + n));
        b.insert(b.end(), kP2pOui.begin(), kP2pOui.end());
        b.insert(b.end(), attrs.begin() + (long)at, attrs.begin() + (long)(at + n));
        at += n;
    } while (at < attrs.size());
    b.insert(b.end(), more.begin(), more.end());
    return b;
}

// A WSC element holding only Config Methods.
std::vector<uint8_t> wsc_config_methods(uint16_t methods)
{
    std::vector<uint8_t> w;
    wattr(w, 0x1008, {(uint8_t)(methods >> 8), (uint8_t)methods});
    Frame f;
    vendor(f, kWscOui, w);
    return f;
}

// The Config Methods of the frame's WSC element, or 0.
uint16_t wsc_methods_in(const Frame& f, size_t pos)
{
    // `pos` must stand on an element id. The walk ends at the first element that overruns the
    // frame, and 0 comes back both for no Config Methods and for a value of 0.
    while (pos + 2 <= f.size() && pos + 2 + f[pos + 1] <= f.size()) {
        const size_t end = pos + 2 + f[pos + 1];
        if (f[pos] == 221 && f[pos + 1] >= 4 && std::equal(kWscOui.begin(), kWscOui.end(), f.begin() + (long)pos + 2)) {
            for (size_t a = pos + 6; a + 4 <= end;) {
                const uint16_t type = (uint16_t)(f[a] << 8 | f[a + 1]);
                const size_t len = (size_t)(f[a + 2] << 8 | f[a + 3]);
                // An attribute that overruns its element ends the search in that element alone;
                // the outer loop goes on with the next one.
                if (a + 4 + len > end)
                    break;
                if (type == 0x1008 && len == 2)
                    return (uint16_t)(f[a + 4] << 8 | f[a + 5]);
                a += 4 + len;
            }
        }
        pos = end;
    }
    return 0;
}

}  // namespace

// Each entry is class, number of channels, then the channels. The default gives 'X' 'X' 04, 81, 3,
// 1, 6, 11. The count is a single octet, so a class can list at most 255 channels.
std::vector<uint8_t> ScriptedP2pDevice::channel_list_attr() const
{
    std::vector<uint8_t> cl = kCountry;
    for (const auto& [cls, chans] : config_.channel_list) {
        cl.push_back(cls);
        cl.push_back((uint8_t)chans.size());
        cl.insert(cl.end(), chans.begin(), chans.end());
    }
    return cl;
}

std::vector<uint8_t> ScriptedP2pDevice::op_channel_attr() const
{
    std::vector<uint8_t> op = kCountry;
    op.insert(op.end(), {config_.op_class, config_.op_channel});
    return op;
}

std::vector<uint8_t> ScriptedP2pDevice::capability_attr(bool go) const
{
    return {0x25, (uint8_t)(go ? 0x01 : 0x00)};   // device capability; group owner
}

// Address first, then the SSID up to the end of the attribute. The SSID has no length of its own,
// so nothing may be appended after it; answer() splits a received one at octet 6 in the same way.
std::vector<uint8_t> ScriptedP2pDevice::group_id_attr(const P2pGroupId& g)
{
    std::vector<uint8_t> b(g.dev.begin(), g.dev.end());
    b.insert(b.end(), g.ssid.begin(), g.ssid.end());
    return b;
}

std::vector<uint8_t> ScriptedP2pDevice::go_negotiation_request_body(uint8_t dialog_token) const
{
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 2, capability_attr(false));
    // Intent in the upper seven bits, tie breaker in bit 0: intent 7 with the bit set is 7 << 1 |
    // 1 = 15. intent_of in answer() undoes this.
    put_p2p_attribute(a, 4, {(uint8_t)(config_.go_intent << 1 | (config_.tie_breaker ? 1 : 0))});
    put_p2p_attribute(a, 5, {100, 20});
    std::vector<uint8_t> l = kCountry;
    l.push_back(config_.listen_class);
    l.push_back(config_.listen_channel);
    put_p2p_attribute(a, 6, l);
    put_p2p_attribute(a, 9, std::vector<uint8_t>(config_.go_mac.begin(), config_.go_mac.end()));
    put_p2p_attribute(a, 11, channel_list_attr());
    put_p2p_attribute(a, 13, device_info());
    put_p2p_attribute(a, 17, op_channel_attr());
    return p2p_action(kGoNegReq, dialog_token, a);
}

// A null `group` means the other side is the owner, which clears the group owner bit and drops the
// Operating Channel and Group ID. A refusing status changes the Status octet and removes nothing.
std::vector<uint8_t> ScriptedP2pDevice::go_negotiation_response_body(uint8_t dialog_token, uint8_t status,
                                                                     const P2pGroupId* group) const
{
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 0, {status});
    put_p2p_attribute(a, 2, capability_attr(group != nullptr));
    put_p2p_attribute(a, 4, {(uint8_t)(config_.go_intent << 1 | (config_.tie_breaker ? 1 : 0))});
    put_p2p_attribute(a, 5, {100, 20});
    if (group)
        put_p2p_attribute(a, 17, op_channel_attr());
    put_p2p_attribute(a, 9, std::vector<uint8_t>(config_.go_mac.begin(), config_.go_mac.end()));
    put_p2p_attribute(a, 11, channel_list_attr());
    put_p2p_attribute(a, 13, device_info());
    if (group)
        put_p2p_attribute(a, 15, group_id_attr(*group));
    return p2p_action(kGoNegResp, dialog_token, a);
}

std::vector<uint8_t> ScriptedP2pDevice::go_negotiation_confirmation_body(uint8_t dialog_token, uint8_t status,
                                                                         const P2pGroupId& group) const
{
    // The role is read from the group itself: this device is the owner exactly when the Group ID
    // carries its own device address, so no separate flag has to agree with it.
    const bool go = group.dev == config_.mac;
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 0, {status});
    put_p2p_attribute(a, 2, capability_attr(go));
    put_p2p_attribute(a, 17, op_channel_attr());
    put_p2p_attribute(a, 11, channel_list_attr());
    put_p2p_attribute(a, 15, group_id_attr(group));
    return p2p_action(kGoNegConf, dialog_token, a);
}

// `flags` goes out as given and `as_go` is not compared with group.dev, so the caller keeps the
// role and the group consistent.
std::vector<uint8_t> ScriptedP2pDevice::invitation_request_body(uint8_t dialog_token, const P2pGroupId& group,
                                                                uint8_t flags, bool as_go) const
{
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 5, {100, 20});
    put_p2p_attribute(a, 18, {flags});
    if (as_go) {
        put_p2p_attribute(a, 17, op_channel_attr());
        put_p2p_attribute(a, 7, std::vector<uint8_t>(config_.go_mac.begin(), config_.go_mac.end()));
    }
    put_p2p_attribute(a, 11, channel_list_attr());
    put_p2p_attribute(a, 15, group_id_attr(group));
    put_p2p_attribute(a, 13, device_info());
    return p2p_action(kInviteReq, dialog_token, a);
}

std::vector<uint8_t> ScriptedP2pDevice::invitation_response_body(uint8_t dialog_token, uint8_t status) const
{
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 0, {status});
    put_p2p_attribute(a, 5, {100, 20});
    // The channels are offered only with an acceptance; a refusal carries just the status and the
    // timing attribute.
    if (status == 0)
        put_p2p_attribute(a, 11, channel_list_attr());
    return p2p_action(kInviteResp, dialog_token, a);
}

std::vector<uint8_t> ScriptedP2pDevice::provision_discovery_request_body(uint8_t dialog_token, uint16_t methods,
                                                                         const P2pGroupId* group) const
{
    std::vector<uint8_t> a;
    put_p2p_attribute(a, 2, capability_attr(false));
    put_p2p_attribute(a, 13, device_info());
    if (group)
        put_p2p_attribute(a, 15, group_id_attr(*group));
    // The WSC element goes behind the P2P elements. wsc_methods_in skips foreign elements, so it
    // would find it in any position.
    return p2p_action(kProvDiscReq, dialog_token, a, wsc_config_methods(methods));
}

std::vector<uint8_t> ScriptedP2pDevice::provision_discovery_response_body(uint8_t dialog_token,
                                                                          uint16_t methods) const
{
    // The head is written out because p2p_action would add a P2P element even without attributes,
    // and this response consists of the WSC element alone.
    std::vector<uint8_t> b = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, kProvDiscResp, dialog_token};
    const std::vector<uint8_t> w = wsc_config_methods(methods);
    b.insert(b.end(), w.begin(), w.end());
    return b;
}

std::vector<uint8_t> ScriptedP2pDevice::gas_initial_request_body(
    uint8_t dialog_token, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& tlvs, uint8_t tid)
{
    std::vector<uint8_t> anqp = {0x50, 0x6F, 0x9A, 0x09, 0x00, 0x00};   // P2P, service update indicator 0
    for (const auto& [type, data] : tlvs) {
        // The length counts type, transaction id and data, but not its own two octets: 3 octets of
        // data give 5. Like the other lengths in this body it goes low octet first.
        const size_t n = 2 + data.size();
        // `tid` advances with each TLV, so by default the queries are numbered 1, 2, 3 and
        // responses can be matched to them.
        anqp.insert(anqp.end(), {(uint8_t)n, (uint8_t)(n >> 8), type, tid++});
        anqp.insert(anqp.end(), data.begin(), data.end());
    }
    // Built from the inside out, as each layer's length precedes its content. One TLV without data
    // makes anqp 6 + 4 = 10 octets, query 4 + 10 = 14 and the whole body 9 + 14 = 23.
    std::vector<uint8_t> query = {0xDD, 0xDD, (uint8_t)anqp.size(), (uint8_t)(anqp.size() >> 8)};
    query.insert(query.end(), anqp.begin(), anqp.end());
    std::vector<uint8_t> b = {0x04, 0x0A, dialog_token, 108, 2, 0x00, 0x00};   // ANQP
    b.push_back((uint8_t)query.size());
    b.push_back((uint8_t)(query.size() >> 8));
    b.insert(b.end(), query.begin(), query.end());
    return b;
}

std::vector<uint8_t> ScriptedP2pDevice::device_discoverability_request_body(uint8_t dialog_token, const Mac& device,
                                                                           const P2pGroupId& group,
                                                                           bool with_device_id)
{
    std::vector<uint8_t> a;
    if (with_device_id)
        put_p2p_attribute(a, 3, std::vector<uint8_t>(device.begin(), device.end()));
    put_p2p_attribute(a, 15, group_id_attr(group));
    return p2p_action(kDevDiscReq, dialog_token, a);
}

// An empty frame means no answer, and then no sequence number is used up. The receiver address is
// not examined, so choosing frames meant for this device is the caller's part.
Frame ScriptedP2pDevice::answer(const Frame& heard)
{
    P2pActionSeen in;
    if (!decode_p2p_action(heard, &in) || in.malformed)
        return {};
    // Succeeds only for an attribute 4 of exactly one octet; the outputs stay untouched otherwise.
    auto intent_of = [&](uint8_t* intent, bool* tie) {
        const auto it = in.values.find(4);
        if (it == in.values.end() || it->second.size() != 1)
            return false;
        *intent = it->second[0] >> 1;
        *tie = it->second[0] & 1;
        return true;
    };
    const P2pGroupId mine{config_.mac, config_.group_ssid};
    uint8_t their_intent = 0;
    bool their_tie = false;
    switch (in.subtype) {
    case kGoNegReq: {
        if (!intent_of(&their_intent, &their_tie))
            return {};
        // Equal intents: the requester's tie breaker bit makes it the owner.
        negotiated_go_ = config_.go_intent > their_intent || (config_.go_intent == their_intent && !their_tie);
        // When the requester wins, its device address is all that is known here. A Confirmation
        // ends in the default case, so the SSID stays empty.
        negotiated_ = negotiated_go_ ? mine : P2pGroupId{in.from, {}};
        return public_action(in.from, go_negotiation_response_body(in.dialog_token, config_.answer_status,
                                                                   negotiated_go_ ? &mine : nullptr));
    }
    case kGoNegResp: {
        const auto st = in.values.find(0);
        // A missing, malformed or nonzero status, or no valid intent, ends the exchange without a
        // Confirmation and keeps the result of the previous negotiation.
        if (st == in.values.end() || st->second.size() != 1 || st->second[0] != 0 ||
            !intent_of(&their_intent, &their_tie))
            return {};
        // This device was the requester here, so its own tie breaker decides, the mirror of the
        // request case. With intents 7 and 7 and the default bit it becomes owner; with 7 against
        // 9 it does not.
        negotiated_go_ = config_.go_intent > their_intent || (config_.go_intent == their_intent && config_.tie_breaker);
        if (negotiated_go_) {
            negotiated_ = mine;
        } else {
            const auto g = in.values.find(15);
            // As a client it takes the group from the response: six octets of address are the
            // minimum, and whatever follows is the SSID, which may be empty.
            if (g == in.values.end() || g->second.size() < 6)
                return {};
            std::copy(g->second.begin(), g->second.begin() + 6, negotiated_.dev.begin());
            negotiated_.ssid.assign(g->second.begin() + 6, g->second.end());
        }
        return public_action(in.from, go_negotiation_confirmation_body(in.dialog_token, 0, negotiated_));
    }
    case kInviteReq:
        return public_action(in.from, invitation_response_body(in.dialog_token, config_.answer_status));
    case kProvDiscReq: {
        // The 8 octets skipped are the action head, subtype and token, which puts the search on
        // the first element. The methods found are echoed, or 0 if there were none.
        const uint16_t asked = wsc_methods_in(heard, kMgmtHdrLen + 8);
        return public_action(in.from, provision_discovery_response_body(in.dialog_token, asked));
    }
    default:
        return {};
    }
}

// Type bits of 0 mean a management frame, the upper four bits are the subtype, and the receiver
// address starts at octet 4. Frames sent to go_mac are not returned, as the comparison is with the
// device address.
std::vector<Frame> ScriptedP2pDevice::heard_to_me(uint8_t subtype) const
{
    std::vector<Frame> out;
    for (const Frame& f : heard_)
        if (f.size() >= kMgmtHdrLen && (f[0] & 0x0C) == 0 && (f[0] >> 4) == subtype &&
            std::equal(config_.mac.begin(), config_.mac.end(), f.begin() + 4))
            out.push_back(f);
    return out;
}

// Returns true for a malformed frame as well, so callers must look at `malformed`. On false
// `*seen` is left as it was.
bool ScriptedP2pDevice::decode_p2p_action(const Frame& f, P2pActionSeen* seen)
{
    static const uint8_t kHead[6] = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09};
    const size_t body = kMgmtHdrLen;
    // The size test comes first because the octets read below, up to the dialog token, rely on it.
    // The mask 0xFC ignores the protocol version bits.
    if (f.size() < body + 8 || (f[0] & 0xFC) != 0xD0 || !std::equal(kHead, kHead + 6, f.begin() + body))
        return false;
    *seen = P2pActionSeen{};
    std::copy(f.begin() + 10, f.begin() + 16, seen->from.begin());
    seen->subtype = f[body + 6];
    seen->dialog_token = f[body + 7];
    // The bodies of the P2P elements, joined.
    std::vector<uint8_t> joined;
    size_t pos = body + 8;
    while (pos < f.size()) {
        // What was joined before the truncated element is still parsed, so a malformed frame can
        // carry usable attributes.
        if (pos + 2 > f.size() || pos + 2 + f[pos + 1] > f.size()) {
            seen->malformed = true;
            break;
        }
        const uint8_t len = f[pos + 1];
        if (f[pos] == 0xDD && len >= 4 && f[pos + 2] == 0x50 && f[pos + 3] == 0x6F && f[pos + 4] == 0x9A &&
            f[pos + 5] == 0x09)
            joined.insert(joined.end(), f.begin() + (long)pos + 6, f.begin() + (long)pos + 2 + len);
        pos += 2u + len;
    }
    for (size_t a = 0; a < joined.size();) {
        if (a + 3 > joined.size()) {
            seen->malformed = true;
            break;
        }
        // Id, then length with the low octet first: 0D 1D 00 opens attribute 13 with 29 octets of
        // body. An attribute split across two elements is whole again here because the element
        // bodies were joined.
        const size_t alen = joined[a + 1] | (size_t)joined[a + 2] << 8;
        if (a + 3 + alen > joined.size()) {
            seen->malformed = true;
            break;
        }
        // The list records repeated ids in order, while emplace ignores a repeat, so the map keeps
        // the first body.
        seen->attributes.push_back(joined[a]);
        seen->values.emplace(joined[a], std::vector<uint8_t>(joined.begin() + (long)a + 3,
                                                             joined.begin() + (long)(a + 3 + alen)));
        a += 3 + alen;
    }
    return true;
}

std::vector<P2pActionSeen> ScriptedP2pDevice::heard_p2p_actions() const
{
    std::vector<P2pActionSeen> out;
    for (const Frame& f : heard_to_me(0x0D)) {
        P2pActionSeen seen;
        // Malformed frames are included; other public actions, such as GAS, are dropped.
        if (decode_p2p_action(f, &seen))
            out.push_back(seen);
    }
    return out;
}

std::vector<std::vector<uint8_t>> ScriptedP2pDevice::heard_gas_responses() const
{
    std::vector<std::vector<uint8_t>> out;
    // Category 4 with action 0x0B. The third octet required is the dialog token, so callers can
    // read it without a size check of their own.
    for (const Frame& f : heard_to_me(0x0D))
        if (f.size() >= kMgmtHdrLen + 3 && f[kMgmtHdrLen] == 0x04 && f[kMgmtHdrLen + 1] == 0x0B)
            out.emplace_back(f.begin() + (long)kMgmtHdrLen, f.end());
    return out;
}

}  // namespace sim_peers
