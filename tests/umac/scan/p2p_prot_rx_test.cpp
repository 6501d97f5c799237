// What the protocol receives: P2P public action frames through the P2P
// device's event (validation, contexts, the four indication layouts),
// service-discovery frames byte by byte, and the Device Discoverability
// exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/p2p_tshark.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_rx.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The default transmitter and BSSID of the frames built below, and the address inside the default
// Device Info. The validity rows rely on these two being equal.
const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Stands for some other device: the Intended Address, and the Device Info address that must make a
// request invalid.
const uint8_t kOther[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
const uint8_t kGroupBssid[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
const uint8_t kGoAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};

// Encodes one attribute: a one-byte id, the body length in two bytes with the low byte first, then
// the body. For example, attr(0, {5}) becomes 00 01 00 05.
Bytes attr(uint8_t id, const Bytes& body)
{
    Bytes a = {id, (uint8_t)body.size(), (uint8_t)(body.size() >> 8)};
    a.insert(a.end(), body.begin(), body.end());
    return a;
}

// Wraps the attributes in a single vendor element. The length byte counts the four OUI and type
// bytes plus the body, so the attributes together may take at most 251 bytes; nothing here splits
// a longer list.
Bytes p2p_ie(const std::vector<Bytes>& attrs)
{
    Bytes body;
    for (const auto& a : attrs)
        body.insert(body.end(), a.begin(), a.end());
    // With no attributes the length byte is 4 and the element is just this six-byte prefix, which
    // the Provision Discovery tests use.
    Bytes ie = {0xDD, (uint8_t)(4 + body.size()), 0x50, 0x6F, 0x9A, 0x09};
    ie.insert(ie.end(), body.begin(), body.end());
    return ie;
}

Bytes bytes(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// The address comes first, so passing kOther changes whose Device Info this is and leaves the rest
// of the body as it was.
Bytes dev_info(const uint8_t* addr)
{
    Bytes b = bytes(addr, 6);
    b.insert(b.end(), {0x01, 0x88, 0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 0x00, 0x10, 0x11, 0x00, 0x04, 'p',
                       'e', 'e', 'r'});
    return b;
}

const Bytes kCountry = {'X', 'X', 0x04};
// Gives a five-byte body: the three country bytes, the class and the channel. The Listen Channel
// (6) and Operating Channel (17) attributes share this layout.
Bytes chan_attr(uint8_t reg_class, uint8_t chan)
{
    Bytes b = kCountry;
    b.push_back(reg_class);
    b.push_back(chan);
    return b;
}
// After the country bytes comes one class entry: class 81, a count of 3, then channels 1, 6 and
// 11. The count has to match the channels listed after it.
Bytes chan_list() { return {'X', 'X', 0x04, 81, 3, 1, 6, 11}; }
// The SSID has no length of its own; a reader takes it from the attribute length less the six
// address bytes. "DIRECT-ab" gives a body of 15 bytes, hence an SSID of 9.
Bytes group_id(const uint8_t* addr, const std::string& ssid)
{
    Bytes b = bytes(addr, 6);
    b.insert(b.end(), ssid.begin(), ssid.end());
    return b;
}

// The attributes of a valid GO Negotiation Request from the peer.
std::vector<Bytes> go_neg_req_attrs(uint8_t intent = 0x0E, const uint8_t* info_addr = kPeer)
{
    // In the intent byte the lowest bit is the tie breaker and the intent sits above it: 0x0E is
    // intent 7 with the bit clear. Status (0) is left out on purpose, so a test that needs one
    // appends it.
    return {attr(2, {0x25, 0x00}),          attr(4, {intent}),        attr(5, {0x32, 0x32}),
            attr(6, chan_attr(81, 6)),      attr(17, chan_attr(81, 6)), attr(11, chan_list()),
            attr(9, bytes(kOther, 6)),      attr(13, dev_info(info_addr))};
}

class P2pRx : public P2pProtTest {
protected:
    // The base SetUp and create() have to run first, because they provide the prot and vap used
    // here. With the vap not marked started the sends are refused, as the refused-send test shows,
    // and complete_mgt lets the fake complete what it is handed so that send records are released.
    void SetUp() override
    {
        P2pProtTest::SetUp();
        create();
        ieee80211_vap_set_started(prot->vap);   // as the device port does
        fake().complete_mgt = true;
    }
    // A public action frame from ta (802.11 header on).
    Bytes public_action(const Bytes& body, const uint8_t* ta = kPeer, const uint8_t* bssid = kPeer)
    {
        // Builds the 24-byte management header: frame control and duration, the receiver at offset
        // 4, the transmitter at 10, the BSSID at 16 and the sequence field at 22. The body
        // therefore starts at 24, the offset the other helpers and tests count from.
        Bytes f = {0xD0, 0x00, 0x00, 0x00};
        f.insert(f.end(), prot->vap->iv_myaddr, prot->vap->iv_myaddr + 6);
        f.insert(f.end(), ta, ta + 6);
        f.insert(f.end(), bssid, bssid + 6);
        f.insert(f.end(), {0x10, 0x00});
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    // The fixed part is eight body bytes: category, action, three OUI bytes, OUI type, subtype and
    // token. In the whole frame the subtype is at offset 30, the token at 31 and the elements
    // start at 32.
    Bytes p2p_action(uint8_t subtype, uint8_t token, const Bytes& ies, const uint8_t* ta = kPeer,
                     const uint8_t* bssid = kPeer)
    {
        Bytes body = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, subtype, token};
        body.insert(body.end(), ies.begin(), ies.end());
        return public_action(body, ta, bssid);
    }
    // The P2P device's RX_FRAME event for the frame, as it is delivered.
    void deliver(const Bytes& frame, uint32_t freq = 2437)
    {
        // The event only points into the caller's frame, so the frame has to stay alive through
        // the handler call. The source address is the transmitter field at offset 10, which is why
        // even the shortest test frame keeps its full header.
        ieee80211_p2p_event ev{};
        ev.type = IEEE80211_P2P_EVENT_RX_FRAME;
        ev.rx_frame.subtype = frame[0];
        ev.rx_frame.frame_len = (uint32_t)frame.size();
        ev.rx_frame.frame = frame.data();
        ev.rx_frame.src_addr = frame.data() + 10;
        ev.rx_frame.chan_freq = freq;
        p2p_prot_device_evhandler(prot, &ev);
        run(2);
    }
    // Frames the device was handed since the mark, bodies after the header.
    std::vector<Bytes> sent_bodies(size_t from = 0)
    {
        // Frames shorter than a header are skipped, so an index into the result matches the fake's
        // own index only while there are none of those.
        std::vector<Bytes> out;
        for (size_t i = from; i < fake().mgt_frames.size(); i++) {
            const Bytes& b = fake().mgt_frames[i].bytes;
            if (b.size() >= 24)
                out.emplace_back(b.begin() + 24, b.end());
        }
        return out;
    }
    // Counts matching lines, not occurrences. Tests that may meet earlier matches take a count
    // first and compare against it.
    size_t logged(const std::string& text)
    {
        size_t n = 0;
        for (const auto& l : fake().debug_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
};

// ---- GO Negotiation ----

struct ValidRow {
    const char* name;
    uint8_t subtype;
    std::vector<Bytes> attrs;
    // An invalid frame is still expected to be indicated; this is the value of its frame_valid,
    // not whether an indication arrives.
    uint32_t want_valid;
};

// Each row must produce exactly one indication with the same type, token, address, frequency and
// elements whether or not it is valid. Only frame_valid tells a good frame from a bad one.
TEST_F(P2pRx, GoNegotiationFramesAreValidatedAndIndicatedAllTheSame)
{
    // Drops each attribute with the given id, comparing the first encoded byte. An id that is not
    // in the list leaves the list as it was, which is the case for the "response, no Status" row.
    auto without = [](std::vector<Bytes> a, uint8_t id) {
        std::vector<Bytes> out;
        for (auto& x : a)
            if (x[0] != id)
                out.push_back(x);
        return out;
    };
    // Appends at the end, so Status follows the other attributes here, whereas the forced-status
    // test puts it first.
    auto with = [](std::vector<Bytes> a, const Bytes& extra) {
        a.push_back(extra);
        return a;
    };
    // The intent rows mark the limit: 0x1F is 15 with the tie breaker and passes, while 0x20 is 16
    // and fails. A response with a non-zero status needs nothing else, but with status 0 it is
    // held to the further attributes.
    const ValidRow rows[] = {
        {"request, complete", 0, go_neg_req_attrs(), 1},
        {"request, intent byte 0x20", 0, go_neg_req_attrs(0x20), 0},
        {"request, intent byte 0x1F (15 with tie breaker)", 0, go_neg_req_attrs(0x1F), 1},
        {"request, Device Info of another device", 0, go_neg_req_attrs(0x0E, kOther), 0},
        {"request, Status 1", 0, with(go_neg_req_attrs(), attr(0, {1})), 0},
        {"request, Status 0", 0, with(go_neg_req_attrs(), attr(0, {0})), 1},
        {"request, no Listen Channel", 0, without(go_neg_req_attrs(), 6), 0},
        {"request, no Operating Channel", 0, without(go_neg_req_attrs(), 17), 0},
        {"request, no Channel List", 0, without(go_neg_req_attrs(), 11), 0},
        {"request, no Intended Address", 0, without(go_neg_req_attrs(), 9), 0},
        {"request, no Device Info", 0, without(go_neg_req_attrs(), 13), 0},
        {"request, no Capability (reported only)", 0, without(go_neg_req_attrs(), 2), 1},
        {"request, no Configuration Timeout (reported only)", 0, without(go_neg_req_attrs(), 5), 1},
        {"response, status 5 alone", 1, {attr(0, {5})}, 1},
        {"response, no Status", 1, without(go_neg_req_attrs(), 0), 0},
        {"response, status 0 complete", 1, with(go_neg_req_attrs(), attr(0, {0})), 1},
        {"response, status 0 without Intended Address", 1, without(with(go_neg_req_attrs(), attr(0, {0})), 9), 0},
        {"response, status 0 without Operating Channel (reported only)", 1,
         without(with(go_neg_req_attrs(), attr(0, {0})), 17), 1},
        {"response, status 0 intent byte 0x20", 1, with(go_neg_req_attrs(0x20), attr(0, {0})), 0},
    };
    // The token changes with each row, so an indication that carried a value left from the row
    // before would be noticed.
    uint8_t token = 1;
    for (const auto& r : rows) {
        rx_inds.clear();
        deliver(p2p_action(r.subtype, token, p2p_ie(r.attrs)));
        ASSERT_EQ(1u, rx_inds.size()) << r.name;
        const RxInd& ind = rx_inds[0];
        EXPECT_EQ(r.subtype == 0 ? P2P_TX_GO_NEG_REQ : P2P_TX_GO_NEG_RESP, ind.frame_type) << r.name;
        EXPECT_TRUE(ind.has_ctx) << r.name;
        EXPECT_EQ(r.want_valid, ind.frame_valid) << r.name;
        // For negotiation frames the kind kept in the context equals the frame type. A Provision
        // Discovery request differs and keeps kind 0.
        EXPECT_EQ(ind.frame_type, ind.rx_kind) << r.name;
        EXPECT_EQ(token, ind.token) << r.name;
        EXPECT_EQ(bytes(kPeer, 6), ind.ta) << r.name;
        EXPECT_EQ(2437, ind.rx_freq) << r.name;
        EXPECT_EQ(p2p_ie(r.attrs), ind.ies) << r.name << ": the elements after the token, unchanged";
        token++;
    }
    // The context's details of the complete request.
    rx_inds.clear();
    deliver(p2p_action(0, 9, p2p_ie(go_neg_req_attrs(0x0D))));
    ASSERT_EQ(1u, rx_inds.size());
    // The context keeps the intent byte as received, tie breaker included: 0x0D stays 0x0D and is
    // not reduced to intent 6.
    EXPECT_EQ(0x0D, rx_inds[0].peer_go_intent);
    EXPECT_EQ(1u, rx_inds[0].has_chan_list);
}

TEST_F(P2pRx, TheForcedStatusSettingTurnsASuccessfulResponseIntoStatusOne)
{
    // Status has to be the first attribute, because the expected bytes below are patched at a
    // fixed offset.
    const Bytes ies = p2p_ie({attr(0, {0}), attr(2, {0x25, 0}), attr(4, {0x0E}), attr(9, bytes(kOther, 6)),
                              attr(11, chan_list())});
    // The pass with 0 is the control: the elements must come through unchanged. With 1 only the
    // status byte may differ, and the frame stays valid.
    for (int forced = 0; forced <= 1; forced++) {
        ic()->ic_p2p_force_resp_status = (uint8_t)forced;
        rx_inds.clear();
        deliver(p2p_action(1, 3, ies));
        ASSERT_EQ(1u, rx_inds.size());
        Bytes want = ies;
        // Offset 9 is the six-byte element prefix plus the attribute's id byte and its two length
        // bytes.
        want[9] = (uint8_t)forced;   // the Status attribute's value
        EXPECT_EQ(want, rx_inds[0].ies) << "forced " << forced;
        EXPECT_EQ(1u, rx_inds[0].frame_valid) << "forced " << forced;
    }
    ic()->ic_p2p_force_resp_status = 0;
}

TEST_F(P2pRx, AConfirmationCarriesItsStatusAndOneWithoutIsDropped)
{
    // Status 7 is copied into the indication itself, since a confirmation keeps no context to read
    // it from later.
    deliver(p2p_action(2, 4, p2p_ie({attr(0, {7}), attr(15, group_id(kPeer, "DIRECT-ab"))})));
    ASSERT_EQ(1u, rx_inds.size());
    EXPECT_EQ(P2P_TX_GO_NEG_CONF, rx_inds[0].frame_type);
    EXPECT_EQ(7, rx_inds[0].status);
    EXPECT_EQ(4, rx_inds[0].token);
    EXPECT_FALSE(rx_inds[0].has_ctx);
    deliver(p2p_action(2, 5, p2p_ie({attr(2, {0x25, 0})})));
    // The count is still 1 from the first confirmation, so the second frame added nothing.
    EXPECT_EQ(1u, rx_inds.size()) << "no Status: not indicated";
}

// ---- Invitation and Provision Discovery ----

TEST_F(P2pRx, InvitationRequests)
{
    const std::string ssid = "DIRECT-xy";
    // Builds an Invitation Request whose three inputs each decide one outcome: the flags decide
    // start_new_group, the Operating Channel decides validity when joining an active group, and
    // the group's device address decides we_are_GO.
    auto req = [&](uint8_t flags, bool op_chan, const uint8_t* group_dev) {
        std::vector<Bytes> a = {attr(18, {flags}), attr(11, chan_list()), attr(15, group_id(group_dev, ssid))};
        if (op_chan)
            a.push_back(attr(17, chan_attr(81, 11)));
        return p2p_ie(a);
    };
    uint32_t freq = 0;
    // Joining an active group without its operating channel.
    deliver(p2p_action(3, 1, req(0, false, kGoAddr), kPeer, kGroupBssid));
    ASSERT_EQ(1u, rx_inds.size());
    EXPECT_EQ(P2P_TX_INVITE_REQ, rx_inds[0].frame_type);
    // The request is indicated but marked invalid, and its group must not reach the cache either,
    // as the lookup below shows.
    EXPECT_EQ(0u, rx_inds[0].frame_valid);
    // The BSSID differs from the transmitter here, so the check would notice the transmitter
    // address being reported in its place.
    EXPECT_EQ(bytes(kGroupBssid, 6), rx_inds[0].bssid) << "the frame's BSSID";
    EXPECT_EQ(0, p2p_prot_find_p2p_cache(prot, nullptr, (const uint8_t*)ssid.data(), (uint32_t)ssid.size(), &freq));
    // With it: another device's group goes into the cache on its frequency.
    deliver(p2p_action(3, 2, req(0, true, kGoAddr)));
    ASSERT_EQ(2u, rx_inds.size());
    EXPECT_EQ(1u, rx_inds[1].frame_valid);
    EXPECT_EQ(0u, rx_inds[1].start_new_group);
    EXPECT_EQ(0u, rx_inds[1].we_are_GO);
    EXPECT_EQ(P2P_TX_INVITE_REQ, rx_inds[1].rx_kind);
    EXPECT_EQ(1, p2p_prot_find_p2p_cache(prot, nullptr, (const uint8_t*)ssid.data(), (uint32_t)ssid.size(), &freq));
    // Channel 11 of class 81 is 2407 + 5 * 11 = 2462 MHz, taken from the Operating Channel
    // attribute and not from the 2437 MHz the frame arrived on.
    EXPECT_EQ(2462u, freq);
    // Our own group, re-invoked.
    memset(prot->p2p_cache, 0, sizeof(prot->p2p_cache));
    // Flag value 1 asks for a group to be started again, and the group id holds our own address,
    // so we are its owner. The cache was emptied first so that the failed lookup below proves our
    // own group is not entered.
    deliver(p2p_action(3, 3, req(1, true, prot->vap->iv_myaddr)));
    ASSERT_EQ(3u, rx_inds.size());
    EXPECT_EQ(1u, rx_inds[2].start_new_group);
    EXPECT_EQ(1u, rx_inds[2].we_are_GO);
    EXPECT_EQ(0, p2p_prot_find_p2p_cache(prot, nullptr, (const uint8_t*)ssid.data(), (uint32_t)ssid.size(), &freq));
    // Missing mandatory attributes.
    deliver(p2p_action(3, 4, p2p_ie({attr(11, chan_list()), attr(15, group_id(kGoAddr, ssid))})));
    ASSERT_EQ(4u, rx_inds.size());
    EXPECT_EQ(0u, rx_inds[3].frame_valid) << "no Invitation Flags";
}

TEST_F(P2pRx, ResponsesAndProvisionDiscoveryFramesAndTheirMachineEvents)
{
    // Both counts are taken before the first frame, so the checks below measure only what these
    // deliveries post to the machine.
    const size_t invites = logged("event RX_INVITE_RESP");
    const size_t pds = logged("event RX_PROV_DISC_RESP");
    // A response that fails to parse: nothing indicated, the machine still told.
    const Bytes bad = {0xDD, 0x08, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x05, 0x00, 0x00};
    // The element's own length is right, but its attribute claims five bytes and only one follows.
    // That is what makes the parse fail.
    deliver(p2p_action(4, 1, bad, kPeer, kGroupBssid));
    EXPECT_TRUE(rx_inds.empty());
    // The machine may be waiting on the channel for this answer, so it is told even though the
    // contents were unusable.
    EXPECT_EQ(invites + 1, logged("event RX_INVITE_RESP"));
    deliver(p2p_action(4, 2, p2p_ie({attr(0, {0})}), kPeer, kGroupBssid));
    ASSERT_EQ(1u, rx_inds.size());
    EXPECT_EQ(P2P_TX_INVITE_RESP, rx_inds[0].frame_type);
    EXPECT_EQ(bytes(kGroupBssid, 6), rx_inds[0].bssid);
    EXPECT_EQ(2, rx_inds[0].token);
    EXPECT_FALSE(rx_inds[0].has_ctx);
    // The well-formed response adds one more event, so each of the two responses was reported
    // once.
    EXPECT_EQ(invites + 2, logged("event RX_INVITE_RESP"));
    // Provision Discovery: the request keeps a context (kind 0, always valid).
    deliver(p2p_action(7, 3, p2p_ie({})));
    ASSERT_EQ(2u, rx_inds.size());
    EXPECT_EQ(P2P_TX_PROV_DISC_REQ, rx_inds[1].frame_type);
    EXPECT_TRUE(rx_inds[1].has_ctx);
    EXPECT_EQ(1u, rx_inds[1].frame_valid);
    EXPECT_EQ(0u, rx_inds[1].rx_kind);
    deliver(p2p_action(8, 4, p2p_ie({})));
    ASSERT_EQ(3u, rx_inds.size());
    EXPECT_EQ(P2P_TX_PROV_DISC_RESP, rx_inds[2].frame_type);
    EXPECT_EQ(pds + 1, logged("event RX_PROV_DISC_RESP"));
}

TEST_F(P2pRx, WhatIsDroppedBeforeAnyHandler)
{
    struct Row {
        const char* name;
        Bytes frame;
    };
    const Bytes good = p2p_ie(go_neg_req_attrs());
    // Each variant changes one byte of an otherwise good request. Offsets count from the header:
    // 24 is the category, 26 the first OUI byte and 29 the OUI type.
    Bytes oui_type10 = p2p_action(0, 1, good);
    oui_type10[29] = 10;
    Bytes other_oui = p2p_action(0, 1, good);
    other_oui[26] = 0x00;
    Bytes category = p2p_action(0, 1, good);
    category[24] = 0x7F;
    // The short rows step through the fixed part: six body bytes stop before the subtype, seven
    // stop before the token, so eight is the least that can be handled. The discoverability row
    // depends on certification mode being off.
    const Row rows[] = {
        {"OUI type 10", oui_type10},
        {"another OUI", other_oui},
        {"not a public action frame", category},
        {"six body bytes", public_action({0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09})},
        {"no dialog token", public_action({0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x00})},
        {"one body byte", public_action({0x04})},
        {"header only", public_action({})},
        {"subtype 9", p2p_action(9, 1, good)},
        {"GAS Initial Response", public_action({0x04, 0x0B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6C})},
        {"a device discoverability request outside certification mode",
         p2p_action(5, 1, p2p_ie({attr(3, bytes(kOther, 6))}))},
    };
    for (const auto& r : rows) {
        // The count is taken per row, so an answer is charged to the frame that caused it.
        const size_t sent = fake().mgt_frames.size();
        deliver(r.frame);
        EXPECT_TRUE(rx_inds.empty()) << r.name;
        EXPECT_EQ(sent, fake().mgt_frames.size()) << r.name << ": nothing answered";
    }
}

// ---- service discovery ----

TEST_F(P2pRx, ServiceDiscoveryFrames)
{
    // C++ has no zero-length arrays, so one unused byte backs a buffer whose capacity is given as
    // 0.
    uint8_t none[1];
    p2p_buf empty;
    p2p_buf_init(&empty, none, 0);
    ASSERT_EQ(0, wlan_p2p_send_sd_request_action_frame(prot, kPeer, &empty));
    ASSERT_EQ(0, wlan_p2p_send_sd_response_action_frame(prot, kPeer, 0x44, 0, 1, 1, &empty));
    // A null buffer is not the same as an empty one: the empty buffer above still yields the
    // ten-byte ANQP block, while null ends the frame at a response length of 0.
    ASSERT_EQ(0, wlan_p2p_send_sd_response_action_frame(prot, kPeer, 0x45, 3, 0, 1, nullptr));
    uint8_t tlv_bytes[8] = {0x03, 0x00, 0x01, 0x01, 0x10, 0x20, 0x30, 0x40};   // one service request TLV
    p2p_buf tlvs;
    p2p_buf_init(&tlvs, tlv_bytes, sizeof(tlv_bytes));
    // The length sent comes from the cursor and not from the capacity of 8. The TLV's length field
    // holds 3, so with its own two bytes it takes 5, and the last three bytes must stay out of the
    // frame.
    tlvs.cursor += 5;   // five bytes written
    ASSERT_EQ(0, wlan_p2p_send_sd_request_action_frame(prot, kPeer, &tlvs));
    const std::vector<Bytes> b = sent_bodies();
    ASSERT_EQ(4u, b.size());
    const Bytes want_req = {0x04, 0x0A, 0x00, 0x6C, 0x02, 0x00, 0x00, 0x0A, 0x00, 0xDD,
                            0xDD, 0x06, 0x00, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x00};
    EXPECT_EQ(want_req, b[0]) << "19 bytes, query length 10, ANQP length 6";
    // That is 13 bytes up to and including the response length, then the 10-byte block.
    EXPECT_EQ(23u, b[1].size());
    EXPECT_EQ(0x44, b[1][2]);
    EXPECT_EQ(0, b[1][3] | b[1][4] << 8) << "status";
    EXPECT_EQ(1, b[1][5] | b[1][6] << 8) << "comeback delay";
    EXPECT_EQ((Bytes{0x6C, 0x02, 0x7F, 0x00}), Bytes(b[1].begin() + 7, b[1].begin() + 11));
    EXPECT_EQ(10, b[1][11] | b[1][12] << 8) << "query response length";
    EXPECT_EQ((Bytes{0xDD, 0xDD, 0x06, 0x00, 0x50, 0x6F, 0x9A, 0x09, 0x01, 0x00}),
              Bytes(b[1].begin() + 13, b[1].end()))
        << "ANQP length 6, update indicator 1";
    const Bytes want_bare = {0x04, 0x0B, 0x45, 0x03, 0x00, 0x00, 0x00, 0x6C, 0x02, 0x7F, 0x00, 0x00, 0x00};
    EXPECT_EQ(want_bare, b[2]) << "no TLVs: ends at a response length of 0";
    // The 19 bytes of the empty request plus the 5 TLV bytes. Both nested lengths must grow by the
    // same 5: the query length from 10 to 15 and the ANQP length from 6 to 11.
    EXPECT_EQ(24u, b[3].size());
    EXPECT_EQ(15, b[3][7] | b[3][8] << 8);
    EXPECT_EQ(11, b[3][11] | b[3][12] << 8);
    EXPECT_EQ(Bytes(tlv_bytes, tlv_bytes + 5), Bytes(b[3].end() - 5, b[3].end()));
    // The decoder is an optional second opinion; without it the byte checks above stand alone.
    if (tshark_present()) {
        std::vector<Bytes> frames;
        for (const auto& f : fake().mgt_frames)
            frames.push_back(f.bytes);
        const TsharkDecode d = tshark_decode(frames, "-e wlan.fixed.publicact");
        EXPECT_EQ("", d.bad);
        ASSERT_EQ(4u, d.lines.size());
        EXPECT_EQ("0x0a", d.lines[0]);
        EXPECT_EQ("0x0b", d.lines[1]);
    }
}

TEST_F(P2pRx, ARefusedServiceDiscoverySendFreesItsRecordThroughTheCompletion)
{
    const size_t before = logged("Error, tx_flags 1 - sd request action frame");
    // Clearing the started flag makes the send fail after its record was made, so the error line
    // logged by the completion shows that the record took that path.
    prot->vap->iv_state_flags &= ~IEEE80211_VAP_STARTED;
    uint8_t none[1];
    p2p_buf empty;
    p2p_buf_init(&empty, none, 0);
    EXPECT_EQ((int)0xC000000D, wlan_p2p_send_sd_request_action_frame(prot, kPeer, &empty));
    EXPECT_EQ((int)0xC000000D, wlan_p2p_send_sd_response_action_frame(prot, kPeer, 1, 0, 1, 1, nullptr));
    ieee80211_vap_set_started(prot->vap);
    // The response logs the same "sd request" text as the request, so the two refused sends add
    // two lines.
    EXPECT_EQ(before + 2, logged("Error, tx_flags 1 - sd request action frame"));
    EXPECT_TRUE(fake().mgt_frames.empty());
    // The fixture's teardown finds no record left.
}

TEST_F(P2pRx, CertificationModeAnswersAGasInitialRequest)
{
    const Bytes gas = {0x04, 0x0A, 0x33, 0x6C, 0x02, 0x00, 0x00, 0x0A, 0x00, 0xDD,
                       0xDD, 0x06, 0x00, 0x50, 0x6F, 0x9A, 0x09, 0x00, 0x00};
    deliver(public_action(gas));
    EXPECT_TRUE(fake().mgt_frames.empty()) << "outside certification mode: dropped";
    ic()->ic_p2p_cert = 1;
    deliver(public_action(gas));
    // The mode is switched off before the assertion, which would leave the test at once if it
    // failed.
    ic()->ic_p2p_cert = 0;
    ASSERT_EQ(1u, fake().mgt_frames.size());
    const Bytes& f = fake().mgt_frames[0].bytes;
    EXPECT_EQ(bytes(kPeer, 6), Bytes(f.begin() + 4, f.begin() + 10)) << "to the requester";
    // The requester's token 0x33 is echoed, with status 0, a comeback delay of 1, and a response
    // length of 10 around an ANQP length of 6.
    const Bytes want = {0x04, 0x0B, 0x33, 0x00, 0x00, 0x01, 0x00, 0x6C, 0x02, 0x7F, 0x00, 0x0A,
                        0x00, 0xDD, 0xDD, 0x06, 0x00, 0x50, 0x6F, 0x9A, 0x09, 0x01, 0x00};
    EXPECT_EQ(want, Bytes(f.begin() + 24, f.end()));
    EXPECT_TRUE(rx_inds.empty());
}

// ---- device discoverability ----

TEST_F(P2pRx, DeviceDiscoverabilityRequestsWithoutAGroupMember)
{
    ic()->ic_p2p_cert = 1;
    // Not a member of our group (no group at all): status 5 with its token.
    deliver(p2p_action(5, 0x21, p2p_ie({attr(3, bytes(kOther, 6)), attr(15, group_id(kGoAddr, "DIRECT-q"))})));
    ASSERT_EQ(1u, fake().mgt_frames.size());
    const Bytes& f = fake().mgt_frames[0].bytes;
    EXPECT_EQ(bytes(kPeer, 6), Bytes(f.begin() + 4, f.begin() + 10));
    // The reply is subtype 6 with the request's token 0x21 and a single Status attribute. The
    // element length of 8 is 4 plus that attribute's four bytes.
    const Bytes want = {0x04, 0x09, 0x50, 0x6F, 0x9A, 0x09, 0x06, 0x21, 0xDD, 0x08,
                        0x50, 0x6F, 0x9A, 0x09, 0x00, 0x01, 0x00, 0x05};
    EXPECT_EQ(want, Bytes(f.begin() + 24, f.end()));
    // Without a Device ID: no answer; one that cannot be parsed: none either.
    deliver(p2p_action(5, 0x22, p2p_ie({attr(15, group_id(kGoAddr, "DIRECT-q"))})));
    // The Device ID attribute claims six bytes and the element ends right after its header.
    deliver(p2p_action(5, 0x23, {0xDD, 0x07, 0x50, 0x6F, 0x9A, 0x09, 0x03, 0x06, 0x00}));
    EXPECT_EQ(1u, fake().mgt_frames.size());
    // A response is not acted upon.
    deliver(p2p_action(6, 0x24, p2p_ie({attr(0, {0})})));
    EXPECT_EQ(1u, fake().mgt_frames.size());
    EXPECT_TRUE(rx_inds.empty());
    ic()->ic_p2p_cert = 0;
    if (tshark_present()) {
        const TsharkDecode d = tshark_decode({f}, "-e wifi_p2p.public_action.subtype -e wifi_p2p.status");
        EXPECT_EQ("", d.bad);
        ASSERT_EQ(1u, d.lines.size());
        // The fields come in the order requested: subtype 6, then status 5.
        EXPECT_EQ("6|5", d.lines[0]);
    }
}

TEST_F(P2pRx, EventDataCheckAcceptsEverything)
{
    p2p_disc_event_data d{};
    // The return value says nothing about missing data: two of the next four calls log it, yet
    // each must return 0. Refusing the event is left to whoever handles it.
    const size_t errs = logged("without its data");
    EXPECT_EQ(0, validate_event_param(prot, P2P_DISC_EVENT_TX_GO_NEG_REQ, &d, sizeof(d)));
    EXPECT_EQ(0, validate_event_param(prot, P2P_DISC_EVENT_DISC_SCAN_REQ, nullptr, 0));
    EXPECT_EQ(0, validate_event_param(prot, P2P_DISC_EVENT_APP_IE_UPDATE, &d, 87));
    EXPECT_EQ(0, validate_event_param(prot, P2P_DISC_EVENT_RESET, nullptr, 0));
    EXPECT_EQ(errs + 2, logged("without its data"));
    EXPECT_EQ(0, validate_event_param(prot, P2P_DISC_EVENT_RX_GO_NEG_REQ, nullptr, 0));
    EXPECT_EQ(1u, logged("unhandled event RX_GO_NEG_REQ"));
}

}  // namespace
}  // namespace umac_test
