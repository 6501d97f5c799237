// GO Negotiation, Invitation and Provision Discovery frames and their
// transmission: the OS layer's entries, the seven builders read back by
// tshark and by the driver's own parser, the probe elements, the transmit
// id and GO role, and a request's way through the machine: on the peer's
// channel, addressed by kind, acknowledged or retried, completed once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/umac/p2p_tshark.h"
#include "tests/umac/scan/p2p_prot_fixture.h"
#include "umac/p2p/ieee80211_p2p_prot_chan.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"

namespace umac_test {
namespace {

using Path = std::vector<std::string>;

// The peer's P2P device address: the destination of the frames, the sender of the frames replied
// to, and the BSSID where the peer's address is used for it.
const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kPri[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
const uint8_t kOsIes[] = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x10, 0x42};   // an element of the OS layer

// Fixture that gives the object fixed settings, so that frame contents can be predicted. Tests of
// a builder go from tx_with through the builder to on_air or parse and end with free_tx. Tests of
// the full path go from request or reply through an entry and the machine to sent_actions, tx_done
// and tx_events.
class P2pTx : public P2pProtTest {
protected:
    void SetUp() override
    {
        P2pProtTest::SetUp();
        // The object is created before its fields are overwritten, because creation works out the
        // country, the channels and the operating channel itself and would replace values set
        // earlier.
        create();
        memcpy(prot->device_name, "kelwifi", 7);
        prot->device_name_len = 7;
        prot->config_methods = 0x0188;
        memcpy(prot->pri_dev_type, kPri, 8);
        prot->dev_capab = 0x25;
        prot->country[0] = 'X';
        prot->country[1] = 'X';
        // One class with the channels 1, 6 and 11 is all the list holds, which makes intersections
        // and Channel List attributes small enough to check byte by byte.
        prot->chan_list = {};
        prot->chan_list.num_classes = 1;
        prot->chan_list.classes[0] = {81, {1, 6, 11}, 3};
        prot->op_reg_class = 81;
        prot->op_chan_num = 11;
        // The simulated radio completes the management frames it is given. Tests that need a
        // request to stay in flight turn this off.
        fake().complete_mgt = true;
    }
    // A transmit request of the type with the OS layer's elements behind it.
    p2p_tx_event_info* tx_with(uint32_t type, const uint8_t* ies = nullptr, uint32_t ies_len = 0, uint8_t token = 0x17)
    {
        // The record and the extra elements share one allocation, with the elements right behind
        // the record and found by offset. One free releases both, and the size must cover both.
        const uint32_t size = sizeof(p2p_tx_event_info) + ies_len;
        // Taken from the radio's allocator because ownership can move: a builder test frees the
        // record with free_tx, while a record handed to the sending code is released there after
        // its completion.
        auto* tx = (p2p_tx_event_info*)OS_MALLOC(ieee80211_ic_mem(ic()), size, nullptr);
        memset(tx, 0, size);
        tx->size = size;
        tx->params.frame_type = type;
        tx->params.prot = prot;
        tx->dialog_token = token;
        tx->timeout_ms = 1000;
        tx->dest_freq = 2412;
        memcpy(tx->peer_dev_addr, kPeer, 6);
        tx->add_ies_offset = sizeof(p2p_tx_event_info);
        tx->add_ies_len = ies_len;
        if (ies_len)
            memcpy((uint8_t*)tx + tx->add_ies_offset, ies, ies_len);
        return tx;
    }
    void free_tx(p2p_tx_event_info* tx) { OS_FREE(ieee80211_ic_mem(ic()), tx); }
    // The body as a frame on the air (a header to the peer in front).
    Bytes on_air(const p2p_tx_event_info* tx)
    {
        // Makes a 24-byte header: frame control 0xD0 for an action frame, three addresses from
        // offset 4 on, and a sequence control whose bytes 10 00 stand for sequence number 1.
        Bytes f = {0xD0, 0, 0, 0};
        f.insert(f.end(), kPeer, kPeer + 6);
        f.insert(f.end(), prot->vap->iv_myaddr, prot->vap->iv_myaddr + 6);
        f.insert(f.end(), kPeer, kPeer + 6);
        f.insert(f.end(), {0x10, 0x00});
        f.insert(f.end(), tx->frame, tx->frame + tx->payload_len);
        return f;
    }
    // The frame's P2P content as the driver's parser sees it.
    struct Parsed {
        int ok;
        ieee80211_p2p_parsed_msg msg;
    };
    std::unique_ptr<Parsed, void (*)(Parsed*)> parse(const p2p_tx_event_info* tx)
    {
        auto* p = new Parsed{};
        // Skips seven bytes, namely the category, the action, the OUI with its type, and the
        // subtype, so the parser starts at the dialog token.
        p->ok = ieee80211_p2p_parse(ic(), prot->vap, tx->frame + 7, (uint32_t)tx->payload_len - 7, &p->msg);
        // The deleter frees the parsed attributes before the record. The pointers in msg therefore
        // stay good as long as the returned object lives, and an early exit from a failed
        // assertion leaks nothing.
        return {p, [](Parsed* q) {
                    p2p_free_parsed_ies(&q->msg);
                    delete q;
                }};
    }
    // Sent P2P public action frames (whole, from the header).
    std::vector<Bytes> sent_actions()
    {
        std::vector<Bytes> out;
        // 0xD0 marks an action frame. Behind the 24-byte header, category 4 is public action and
        // action 9 is vendor specific. The length test comes first so that the indexed bytes
        // exist, including the subtype at 30.
        for (const auto& f : fake().mgt_frames)
            if (f.bytes.size() > 30 && f.bytes[0] == 0xD0 && f.bytes[24] == 4 && f.bytes[25] == 9)
                out.push_back(f.bytes);
        return out;
    }
    // The block starts zeroed, so a kind's own part reads as no group and no extra elements until
    // a test fills it. The caller keeps it alive until the completion, which names it by address.
    p2p_tx_action_params request(uint32_t type, uint8_t token = 0x12)
    {
        p2p_tx_action_params p{};
        p.frame_type = type;
        p.prot = prot;
        p.u.req.dialog_token = token;
        memcpy(p.u.req.peer_addr, kPeer, 6);
        p.u.req.timeout_ms = 2000;
        return p;
    }
    p2p_tx_action_params reply(uint32_t type, ieee80211_p2p_rx_context* rx, uint8_t token = 0x21)
    {
        p2p_tx_action_params p{};
        p.frame_type = type;
        p.prot = prot;
        memcpy(p.u.reply.peer_addr, kPeer, 6);
        p.u.reply.dialog_token = token;
        // The context is only pointed to. The tests pass one from their own stack, which has to
        // outlive the run that sends the reply.
        p.u.reply.rx_context = rx;
        p.u.reply.timeout_ms = 2000;
        return p;
    }
};

TEST_F(P2pTx, TransmitIdAndGoRole)
{
    // The low byte is the dialog token 0x12, and the bytes above it come from the frame kind and
    // the peer's address. Requests with the same token but another kind or peer thus stay
    // distinct.
    EXPECT_EQ(0x00030112u, p2p_prot_tx_id(0x12, P2P_TX_GO_NEG_REQ, kPeer));
    // Our intent is a plain number, while the peer's byte holds its intent shifted left by one
    // with the tie breaker in bit 0. The role is 1 when we become GO, 0 when the peer does and -1
    // when no GO can be chosen.
    struct Row {
        uint8_t ours, peer_byte;
        int role;
    } rows[] = {
        {15, 15 << 1, -1},          {15, (15 << 1) | 1, -1}, {7, (7 << 1) | 1, 0}, {7, 7 << 1, 1},
        {8, (7 << 1) | 1, 1},       {3, 9 << 1, 0},           {0, 0, 1},             {0, 1, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.role, p2p_go_determine(r.ours, r.peer_byte)) << (int)r.ours << " vs " << (int)r.peer_byte;
}

TEST_F(P2pTx, EachEntryRefusesTheOtherKind)
{
    ieee80211_p2p_rx_context rx{};
    const size_t held = plat::outstanding_allocations();
    // The request entry takes types 1, 4 and 6 and the reply entry 2, 3, 5 and 7. 0 and 8 belong
    // to neither, so they appear in both lists.
    for (uint32_t t : {0u, 2u, 3u, 5u, 7u, 8u}) {
        p2p_tx_action_params p = request(t);
        EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_tx_action_request_fr(prot, &p)) << t;
    }
    for (uint32_t t : {0u, 1u, 4u, 6u, 8u}) {
        p2p_tx_action_params p = reply(t, &rx);
        EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_tx_action_reply_fr(prot, &p)) << t;
    }
    EXPECT_EQ(held, plat::outstanding_allocations()) << "nothing posted";
    // A refused call returns at once, but an event posted by mistake would act only later. The run
    // gives it the chance before the state and completions are checked.
    run(50);
    EXPECT_TRUE(tx_done.empty());
    EXPECT_EQ(P2P_DISC_IDLE, state());
}

TEST_F(P2pTx, ElementsThatCannotFitTheFrameAreRefusedAtTheEntry)
{
    // The largest P2P element these settings can need, with the 8-byte header.
    const uint32_t room = P2P_TX_FRAME_BUF_LEN - 8 - p2p_prot_p2p_ie_max_len(prot, P2P_TX_GO_NEG_REQ);
    std::vector<uint8_t> ies(room + 1, 0);
    // Each full element takes 257 bytes, two of header and 255 of body. The last one is cut to
    // what is left, so its length byte does not point past the buffer.
    for (size_t i = 0; i + 2 <= ies.size(); i += 257) {   // well-formed vendor elements
        ies[i] = 0xDD;
        ies[i + 1] = (uint8_t)std::min<size_t>(255, ies.size() - i - 2);
    }
    const size_t held = plat::outstanding_allocations();
    p2p_tx_action_params p = request(P2P_TX_GO_NEG_REQ);
    p.u.req.u.go_neg.ies = ies.data();
    p.u.req.u.go_neg.ies_len = room + 1;
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_tx_action_request_fr(prot, &p));
    ieee80211_p2p_rx_context rx{};
    // The Provision Discovery Response carries no P2P element of its own, so its limit is the
    // frame buffer less the 8-byte header, without the reserve taken off above.
    p2p_tx_action_params r = reply(P2P_TX_PROV_DISC_RESP, &rx);
    r.u.reply.u.prov_disc_resp.ies = ies.data();
    r.u.reply.u.prov_disc_resp.ies_len = P2P_TX_FRAME_BUF_LEN - 8 + 1;
    EXPECT_EQ((int)0xC000000D, wlan_p2p_prot_tx_action_reply_fr(prot, &r));
    EXPECT_EQ(held, plat::outstanding_allocations()) << "nothing posted";

    // At the limit the request is taken, and its frame builds.
    p.u.req.u.go_neg.ies_len = room;
    p2p_tx_event_info* tx = tx_with(P2P_TX_GO_NEG_REQ, ies.data(), room);
    EXPECT_EQ(0, p2p_prot_build_group_neg_req_frame(prot, tx));
    EXPECT_LE(tx->payload_len, P2P_TX_FRAME_BUF_LEN);
    free_tx(tx);
    EXPECT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot, &p));
    run(1);
    // The accepted request is completed by hand, so that it is not still in flight when the
    // parameter block and the element buffer go out of scope.
    complete_outstanding_tx_req(prot);
    run(10);
}

TEST_F(P2pTx, FramesDecodeAsBuiltWithAttributesInOrder)
{
    // The decode is the point of the test, so a missing tshark fails it and does not skip it.
    ASSERT_TRUE(tshark_present()) << "the P2P frame oracle needs tshark";
    std::vector<Bytes> frames;

    p2p_tx_event_info* req = tx_with(P2P_TX_GO_NEG_REQ);
    // Intent 7 with the tie breaker set gives the byte 15. The decoder must show 7, which proves
    // the shift.
    req->params.u.req.u.go_neg.go_intent = (7 << 1) | 1;
    req->params.u.req.u.go_neg.go_config_timeout = 100;
    ASSERT_EQ(0, p2p_prot_build_group_neg_req_frame(prot, req));
    frames.push_back(on_air(req));
    // The same record is built again with a listen interval, which adds attribute 8. The first
    // frame was already copied out by on_air, so building over it does no harm. Both fields are
    // zeroed afterwards to keep the attribute out of the later frames.
    prot->listen_period = 100;
    prot->listen_interval = 500;
    ASSERT_EQ(0, p2p_prot_build_group_neg_req_frame(prot, req));
    frames.push_back(on_air(req));
    prot->listen_period = prot->listen_interval = 0;

    p2p_tx_event_info* resp = tx_with(P2P_TX_GO_NEG_RESP);
    auto& rp = resp->params.u.reply.u.go_neg_resp;
    rp.we_are_GO = 1;
    rp.rx_frame_valid = 1;
    rp.go_intent = 15 << 1;
    memcpy(rp.grp_id.dev_addr, prot->vap->iv_myaddr, 6);
    rp.grp_id.ssid_len = 9;
    memcpy(rp.grp_id.ssid, "DIRECT-kw", 9);
    resp->peer_chan_list_valid = 1;
    resp->peer_chan_list = prot->chan_list;
    // Both lists are the same, so the intersection is the full list of 1, 6 and 11 and the
    // Response has channels to offer.
    p2p_chan_list_intersect(&prot->chan_list, &resp->peer_chan_list, &resp->intersect_chan_list);
    ASSERT_EQ(0, p2p_prot_build_group_neg_resp_frame(prot, resp));
    frames.push_back(on_air(resp));

    p2p_tx_event_info* conf = tx_with(P2P_TX_GO_NEG_CONF);
    auto& cp = conf->params.u.reply.u.go_neg_conf;
    cp.rx_frame_valid = 1;
    cp.peer_op_chan_given = 1;
    // Channel 6 is chosen because it differs from the object's own 11. A decoded 6 can then only
    // come from the peer's value, which is the one to use when we are the client.
    cp.peer_op_chan = {{'X', 'X', 4}, 81, 6};
    conf->peer_chan_list_valid = 1;
    conf->peer_chan_list = prot->chan_list;
    conf->intersect_chan_list = prot->chan_list;
    ASSERT_EQ(0, p2p_prot_build_group_neg_conf_frame(prot, conf));
    frames.push_back(on_air(conf));

    p2p_tx_event_info* pd = tx_with(P2P_TX_PROV_DISC_REQ);
    auto& pp = pd->params.u.req.u.prov_disc;
    pp.grp_id_given = 1;
    memcpy(pp.grp_id.dev_addr, kPeer, 6);
    pp.grp_id.ssid_len = 9;
    memcpy(pp.grp_id.ssid, "DIRECT-pe", 9);
    ASSERT_EQ(0, p2p_prot_build_prov_disc_req_frame(prot, pd));
    frames.push_back(on_air(pd));

    p2p_tx_event_info* pdr = tx_with(P2P_TX_PROV_DISC_RESP, kOsIes, sizeof(kOsIes));
    ASSERT_EQ(0, p2p_prot_build_prov_disc_resp_frame(prot, pdr));
    frames.push_back(on_air(pdr));

    p2p_tx_event_info* inv = tx_with(P2P_TX_INVITE_REQ);
    auto& ip = inv->params.u.req.u.invit;
    ip.flags = 1;
    ip.use_grp_bssid = 1;
    memcpy(ip.grp_bssid, kPeer, 6);
    memcpy(ip.grp_id.dev_addr, kPeer, 6);
    ip.grp_id.ssid_len = 9;
    memcpy(ip.grp_id.ssid, "DIRECT-pe", 9);
    ASSERT_EQ(0, p2p_prot_build_invit_req_frame(prot, inv));
    frames.push_back(on_air(inv));

    p2p_tx_event_info* invr = tx_with(P2P_TX_INVITE_RESP);
    invr->params.u.reply.u.invit_resp.rx_frame_valid = 1;
    invr->start_new_group = 1;
    invr->peer_chan_list_valid = 1;
    invr->peer_chan_list = prot->chan_list;
    invr->intersect_chan_list = prot->chan_list;
    ASSERT_EQ(0, p2p_prot_build_invit_resp_frame(prot, invr));
    frames.push_back(on_air(invr));

    // The Provision Discovery Response: header and the OS layer's elements only.
    ASSERT_EQ((int32_t)(8 + sizeof(kOsIes)), pdr->payload_len);
    // Category 4, action 9, the OUI with type 9, subtype 8 and the token 0x17 make up the 8-byte
    // header that each of these frames starts with.
    EXPECT_EQ(Bytes({4, 9, 0x50, 0x6F, 0x9A, 9, 8, 0x17}), Bytes(pdr->frame, pdr->frame + 8));
    EXPECT_EQ(0, memcmp(pdr->frame + 8, kOsIes, sizeof(kOsIes)));

    const TsharkDecode d = tshark_decode(
        frames, "-e wifi_p2p.public_action.subtype -e wifi_p2p.public_action.dialog_token -e wifi_p2p.type "
                "-e wifi_p2p.status -e wifi_p2p.go_intent -e wifi_p2p.operating_channel.channel_number "
                "-e wifi_p2p.p2p_group_id.ssid -e wifi_p2p.dev_info.dev_name");
    EXPECT_EQ("", d.bad) << "malformed or expert errors";
    ASSERT_EQ(8u, d.lines.size());
    // The columns are subtype, token, attribute ids in frame order, status, GO intent, operating
    // channel, group SSID and device name. Token 23 is the 0x17 from tx_with, and an empty column
    // means that the attribute is absent.
    EXPECT_EQ("0|23|2,4,5,6,9,11,13,17||7|11||kelwifi", d.lines[0]) << "no Extended Listen Timing without an interval";
    EXPECT_EQ("0|23|2,4,5,6,8,9,11,13,17||7|11||kelwifi", d.lines[1]);
    EXPECT_EQ("1|23|0,2,4,5,17,9,11,13,15|0|15|11|DIRECT-kw|kelwifi", d.lines[2]);
    EXPECT_EQ("2|23|0,2,17,11|0||6||", d.lines[3]) << "client: the peer's operating channel";
    EXPECT_EQ("7|23|2,13,15||||DIRECT-pe|kelwifi", d.lines[4]);
    EXPECT_EQ("8|23||||||", d.lines[5]);
    EXPECT_EQ("3|23|5,18,17,7,11,15,13|||11|DIRECT-pe|kelwifi", d.lines[6]);
    EXPECT_EQ("4|23|0,5,17,11|0||11||", d.lines[7]);
    for (p2p_tx_event_info* t : {req, resp, conf, pd, pdr, inv, invr})
        free_tx(t);
    // Two reports are expected, in the order the frames were built. The Confirmation adds none,
    // because the object is the client there and does not set up the channel.
    EXPECT_EQ((std::vector<std::pair<uint8_t, uint8_t>>{{81, 11}, {81, 11}}), op_chans)
        << "the GO's Response and the new group's Invitation Response report their channel";
}

TEST_F(P2pTx, AttributesOver255BytesContinueInAFurtherElement)
{
    ASSERT_TRUE(tshark_present());
    // 40 types of 8 bytes make 320, so the Device Info attribute alone is longer than the 255
    // bytes an element can hold and has to be cut in the middle.
    std::vector<uint8_t> types(40 * 8);
    for (size_t i = 0; i < types.size(); i += 8)
        memcpy(&types[i], kPri, 8);
    uint8_t* owned = (uint8_t*)OS_MALLOC(ieee80211_ic_mem(ic()), (uint32_t)types.size(), nullptr);
    memcpy(owned, types.data(), types.size());
    ASSERT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, owned,
                                               (uint32_t)types.size()));
    p2p_tx_event_info* pd = tx_with(P2P_TX_PROV_DISC_REQ, kOsIes, sizeof(kOsIes));
    ASSERT_EQ(0, p2p_prot_build_prov_disc_req_frame(prot, pd));
    // The header and one full element come to 8 + 2 + 255 bytes, so a longer frame must hold
    // something after the first element.
    EXPECT_GT(pd->payload_len, 8 + 255 + 2);
    EXPECT_EQ(0xDD, pd->frame[8]);
    // Byte 9 is the first element's length, so the next element starts that many bytes after its
    // two-byte header at offset 8.
    EXPECT_EQ(0xDD, pd->frame[8 + 2 + pd->frame[9]]) << "a second P2P element follows the first";
    auto p = parse(pd);
    ASSERT_EQ(0, p->ok);
    EXPECT_EQ(40, p->msg.num_sec_dev_types) << "joined again by the receiver";
    // The OS layer's elements come after the last P2P element, so they must be the final bytes of
    // the frame.
    EXPECT_EQ(0, memcmp(pd->frame + pd->payload_len - sizeof(kOsIes), kOsIes, sizeof(kOsIes)));
    free_tx(pd);

    // 25 types: the attributes split between whole attributes, which
    // tshark reads as two well-formed elements.
    prot->num_sec_dev_types = 25;
    // Only the count was lowered; the stored list still has 40 entries. 25 types take 200 bytes,
    // so Device Info fits one element by itself and it is the attributes together that overflow.
    p2p_tx_event_info* gon = tx_with(P2P_TX_GO_NEG_REQ);
    ASSERT_EQ(0, p2p_prot_build_group_neg_req_frame(prot, gon));
    EXPECT_EQ(0xDD, gon->frame[8 + 2 + gon->frame[9]]);
    const TsharkDecode d = tshark_decode({on_air(gon)}, "-e wifi_p2p.type");
    EXPECT_EQ("", d.bad);
    ASSERT_EQ(1u, d.lines.size());
    EXPECT_EQ("2,4,5,6,9,11,13,17", d.lines[0]);
    free_tx(gon);
}

// The first status is the one the OS layer asks for, and the valid flag says whether the request
// being answered was well formed. The last two fields are what the frame must carry.
struct InvRespRow {
    const char* name;
    uint32_t status;
    bool valid;
    bool common;          // the intersection is not empty
    int want_status;
    bool chan_list;
};

TEST_F(P2pTx, InvitationResponseStatus)
{
    // An invalid request gives status 2 whatever was asked. A valid one with nothing in common
    // turns success into 7, the code for no common channel. A failure from the OS layer, here 8,
    // goes out unchanged. The Channel List is present just with status 0.
    const InvRespRow rows[] = {
        {"valid, common channels", 0, true, true, 0, true},
        {"invalid request, success asked", 0, false, true, 2, false},
        {"invalid request, status 1 asked", 1, false, true, 2, false},
        {"empty intersection", 0, true, false, 7, false},
        {"the OS layer's failure kept", 8, true, true, 8, false},
    };
    for (const auto& r : rows) {
        p2p_tx_event_info* tx = tx_with(P2P_TX_INVITE_RESP);
        auto& ip = tx->params.u.reply.u.invit_resp;
        ip.status = r.status;
        ip.rx_frame_valid = r.valid;
        // These two are set for each row, so the outcome depends on the row's own inputs. Without
        // common channels both lists stay as tx_with zeroed them.
        tx->start_new_group = 1;
        tx->peer_chan_list_valid = 1;
        if (r.common) {
            tx->peer_chan_list = prot->chan_list;
            tx->intersect_chan_list = prot->chan_list;
        }
        ASSERT_EQ(0, p2p_prot_build_invit_resp_frame(prot, tx)) << r.name;
        auto p = parse(tx);
        ASSERT_EQ(0, p->ok) << r.name;
        ASSERT_NE(nullptr, p->msg.status) << r.name;
        EXPECT_EQ(r.want_status, p->msg.status[0]) << r.name;
        EXPECT_EQ(r.chan_list, p->msg.channel_list != nullptr) << r.name;
        free_tx(tx);
    }
}

TEST_F(P2pTx, ProbeElements)
{
    p2p_device_filter f[2] = {};
    memcpy(f[0].dev_addr, kPeer, 6);
    f[1].dev_addr[0] = 0x02;
    p2p_disc_request req{};
    req.filters = f;
    uint8_t buf[255];
    uint32_t len = 0;
    // Builds the element for the given number of filters and returns its attribute ids in order,
    // after checking that the reported length matches the element's own length byte.
    auto attrs = [&](uint32_t n) {
        req.num_filters = n;
        EXPECT_EQ(0, p2p_prot_add_probe_req_ie(prot, &req, buf, sizeof(buf), &len));
        std::vector<int> ids;
        // Attributes start at 6, after the element header, the OUI and the type. Each step is 3
        // bytes of attribute header plus the little-endian length, so a Device ID moves the index
        // on by 9.
        for (uint32_t i = 6; i + 3 <= len; i += 3 + (buf[i + 1] | buf[i + 2] << 8))
            ids.push_back(buf[i]);
        EXPECT_EQ(len, 2u + buf[1]);
        return ids;
    };
    EXPECT_EQ(std::vector<int>({2, 3, 6}), attrs(1)) << "one device filter: its Device ID";
    // The address lies after 6 bytes of element header, 5 of the capability attribute and 3 of the
    // Device ID's own header, at offset 14.
    EXPECT_EQ(0, memcmp(buf + 6 + 5 + 3, kPeer, 6));
    EXPECT_EQ(std::vector<int>({2, 6}), attrs(2)) << "two filters: no Device ID";
    EXPECT_EQ(std::vector<int>({2, 6}), attrs(0));
    prot->listen_period = 100;
    prot->listen_interval = 500;
    EXPECT_EQ(std::vector<int>({2, 6, 8}), attrs(0)) << "Extended Listen Timing with an interval";

    ASSERT_EQ(0, p2p_prot_add_probe_resp_ie(prot, buf, sizeof(buf), &len));
    std::vector<int> ids;
    for (uint32_t i = 6; i + 3 <= len; i += 3 + (buf[i + 1] | buf[i + 2] << 8))
        ids.push_back(buf[i]);
    EXPECT_EQ(std::vector<int>({2, 8, 13}), ids);
    prot->listen_interval = 0;
    ASSERT_EQ(0, p2p_prot_add_probe_resp_ie(prot, buf, sizeof(buf), &len));
    EXPECT_EQ(13, buf[6 + 5]) << "no Extended Listen Timing: Device Info follows the capability";
}

TEST_F(P2pTx, ARestrictedGoNegotiationRequestWithoutACompatibleChannelIsNotBuilt)
{
    // With this vap in use on channel 6, the request may offer that channel alone.
    make_ready(vap_, 6);
    // The list lacks 6, so nothing is left after the restriction and the build is refused, since a
    // request without a channel could not be answered.
    prot->chan_list.classes[0] = {81, {1, 11}, 2};
    p2p_tx_event_info* tx = tx_with(P2P_TX_GO_NEG_REQ);
    EXPECT_EQ((int)0xC000000D, p2p_prot_build_group_neg_req_frame(prot, tx));
    // With 6 in the list: one class, one channel, and the operating channel 6.
    prot->chan_list.classes[0] = {81, {1, 6, 11}, 3};
    ASSERT_EQ(0, p2p_prot_build_group_neg_req_frame(prot, tx));
    auto p = parse(tx);
    ASSERT_EQ(0, p->ok);
    ASSERT_NE(nullptr, p->msg.channel_list);
    // The bytes are the country and its 0x04, then class 81, a count of 1 and channel 6. Channels
    // 1 and 11 must be gone.
    EXPECT_EQ(Bytes({'X', 'X', 4, 81, 1, 6}), Bytes(p->msg.channel_list, p->msg.channel_list + p->msg.channel_list_len));
    ASSERT_NE(nullptr, p->msg.operating_channel);
    // The channel follows three country bytes and the class. The object's own setting is still 11,
    // so 6 shows that the restriction overrides it.
    EXPECT_EQ(6, p->msg.operating_channel[4]);
    free_tx(tx);
}

// ---- transmission ----

struct SendRow {
    const char* name;
    uint32_t type;
    bool own_bssid;           // BSSID = own address (responses), else the peer's
    bool scan_addr_in_event;  // the completion names the scan entry's address
};

TEST_F(P2pTx, RequestsAndRepliesGoOnThePeersChannelAndCompleteOnce)
{
    ic()->ic_p2p_on_chan_time = 300;
    const uint8_t kGoIf[6] = {0x06, 0x00, 0x00, 0x00, 0x00, 0x09};   // the peer's interface address as GO
    // The peer is heard twice on channel 1: under its device address, and as the owner of the
    // group DIRECT-pe under its interface address. A Provision Discovery Request naming that group
    // must pick the second entry.
    hear(false, kPeer, kPeer, "DIRECT-", 1);
    hear(true, kGoIf, kPeer, "DIRECT-pe", 1);
    const SendRow rows[] = {
        {"GO Negotiation Request", P2P_TX_GO_NEG_REQ, false, false},
        {"Provision Discovery Request to a group", P2P_TX_PROV_DISC_REQ, false, true},
        {"Invitation Request", P2P_TX_INVITE_REQ, false, true},
        {"Provision Discovery Response", P2P_TX_PROV_DISC_RESP, true, false},
        {"GO Negotiation Confirmation", P2P_TX_GO_NEG_CONF, false, false},
    };
    // A reply needs no scan entry, as its channel is the one on which the request was received.
    // 2412 is channel 1, so requests and replies end up on the same channel here.
    ieee80211_p2p_rx_context rx{};
    rx.rx_freq = 2412;
    rx.frame_valid = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fake().mgt_frames.clear();
        tx_done.clear();
        tx_events.clear();
        mark_path();
        const bool is_req = r.type == P2P_TX_GO_NEG_REQ || r.type == P2P_TX_PROV_DISC_REQ ||
                            r.type == P2P_TX_INVITE_REQ;
        p2p_tx_action_params p = is_req ? request(r.type) : reply(r.type, &rx);
        if (r.type == P2P_TX_PROV_DISC_REQ) {
            auto& g = p.u.req.u.prov_disc;
            g.grp_id_given = 1;
            memcpy(g.grp_id.dev_addr, kPeer, 6);
            g.grp_id.ssid_len = 9;
            memcpy(g.grp_id.ssid, "DIRECT-pe", 9);
        }
        const uint8_t* scan_addr = r.type == P2P_TX_PROV_DISC_REQ ? kGoIf : kPeer;
        ASSERT_EQ(0, is_req ? wlan_p2p_prot_tx_action_request_fr(prot, &p) : wlan_p2p_prot_tx_action_reply_fr(prot, &p));
        // Longer than the 300 ms on-channel time, so the completion and the end of the period both
        // fall inside this run.
        run(400);
        const Path want = {"PRE_ONCHAN", "ONCHAN"};
        const Path went = path();
        ASSERT_GE(went.size(), 2u) << "state " << (int)state();
        EXPECT_EQ(want, Path(went.begin(), went.begin() + 2));
        const std::vector<Bytes> sent = sent_actions();
        ASSERT_EQ(1u, sent.size()) << "acknowledged at the first attempt";
        // Destination, source and BSSID stand at offsets 4, 10 and 16 of the header. Even a
        // request to a group goes to the device address and not to the interface address found in
        // the scan.
        EXPECT_EQ(0, memcmp(&sent[0][4], kPeer, 6)) << "to the P2P device address";
        EXPECT_EQ(0, memcmp(&sent[0][10], prot->vap->iv_myaddr, 6));
        EXPECT_EQ(0, memcmp(&sent[0][16], r.own_bssid ? prot->vap->iv_myaddr : kPeer, 6));
        ASSERT_EQ(1u, tx_done.size());
        EXPECT_EQ(std::make_pair(r.type, 0u), tx_done[0]);
        EXPECT_EQ(0u, prot->num_tx_frame_retries) << "no retry left once acknowledged";
        EXPECT_EQ(0u, prot->num_outstanding_tx);
        EXPECT_EQ(0u, prot->curr_tx_id);
        const p2p_tx_compl_event& ev = tx_events[0];
        // The completion points back at the caller's own parameter block, which is how the OS
        // layer matches it to a call. The block therefore has to live until then.
        EXPECT_EQ(&p, ev.orig);
        if (r.scan_addr_in_event) {
            EXPECT_EQ(0, memcmp(ev.u.with_scan_addr.peer_scan_addr, scan_addr, 6));
            EXPECT_EQ(0, memcmp(ev.u.with_scan_addr.peer_addr, kPeer, 6));
            // The reported elements are the sent frame without the 24 bytes of MAC header and the
            // 8 bytes of action header.
            EXPECT_EQ(sent[0].size() - 24 - 8, ev.u.with_scan_addr.ie_len);
        } else {
            EXPECT_EQ(0, memcmp(ev.u.plain.peer_addr, kPeer, 6));
            EXPECT_EQ(sent[0].size() - 24 - 8, ev.u.plain.ie_len);
            // Offset 31 is the last byte of the action header, the dialog token: 24 + 7.
            EXPECT_EQ(sent[0][31], ev.u.plain.dialog_token);
        }
        // A second run lets the machine settle, so that the next row's path starts with its own
        // PRE_ONCHAN.
        run(400);
    }
}

TEST_F(P2pTx, ARefusedSendCompletesWithFailure)
{
    // The radio is not on 5180: the transmit path refuses, no completion follows.
    p2p_tx_event_info* tx = tx_with(P2P_TX_INVITE_REQ);
    tx->dest_freq = 5180;
    ASSERT_EQ(0, p2p_prot_build_invit_req_frame(prot, tx));
    // The send function is called directly, without the machine choosing a channel first. It takes
    // over the record, so the test does not free it; the failure must still be reported through
    // the normal completion, with STATUS_UNSUCCESSFUL.
    p2p_prot_send_action_frame(prot, tx);
    run(5);
    ASSERT_EQ(1u, tx_done.size());
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_INVITE_REQ, 0xC0000001u), tx_done[0]);
    EXPECT_TRUE(sent_actions().empty());
}

TEST_F(P2pTx, TwoRequestsOutsideAnOnChannelPeriodFailTheFirst)
{
    hear(false, kPeer, kPeer, "DIRECT-", 1);
    // Without completions from the radio the first request cannot finish early, so the second
    // meets it while it is still current.
    fake().complete_mgt = false;
    p2p_tx_action_params a = request(P2P_TX_PROV_DISC_REQ, 1);
    p2p_tx_action_params b = request(P2P_TX_INVITE_REQ, 2);
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot, &a));
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot, &b));
    run(1);
    ASSERT_EQ(1u, tx_done.size());
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_PROV_DISC_REQ, 0xC0000001u), tx_done[0]);
    EXPECT_EQ(&a, tx_events[0].orig);
    ASSERT_NE(nullptr, prot->curr_tx_info);
    EXPECT_EQ(&b, prot->curr_tx_info->orig) << "the second is current";
    // Failing the first must also take it out of the count: two were posted, one is outstanding.
    EXPECT_EQ(1u, prot->num_outstanding_tx);
    // The radio completes nothing here, so the second request is ended by hand before its
    // parameter block goes away.
    complete_outstanding_tx_req(prot);
    run(400);
}

TEST_F(P2pTx, SendingWithinTheRunningOnChannelPeriod)
{
    // The check is called on its own and the machine is not run, so the scan context can be set by
    // hand to put the period in any position.
    p2p_tx_event_info* tx = tx_with(P2P_TX_GO_NEG_RESP);
    p2p_prot_scan_ctx& sc = prot->scan_ctx;
    sc.on_chan_freq = 2412;
    sc.on_chan_duration_ms = 100;
    // The period lasts 100 ms, so a start 86 ms ago leaves 14. The limit is 15 ms left, which the
    // next case meets exactly.
    sc.on_chan_start_ms = (uint64_t)now() - 86;
    EXPECT_EQ(0, p2p_prot_can_tx_action_frame(prot, tx)) << "14 ms left: a new period";
    sc.on_chan_start_ms = (uint64_t)now() - 85;
    EXPECT_EQ(1, p2p_prot_can_tx_action_frame(prot, tx)) << "15 ms left: at once";
    // 500 ms is more than the whole period. Subtracting it from the duration without a check would
    // wrap around in unsigned arithmetic and look like plenty of time left.
    sc.on_chan_start_ms = (uint64_t)now() - 500;
    EXPECT_EQ(0, p2p_prot_can_tx_action_frame(prot, tx)) << "the period is over";
    sc.on_chan_start_ms = (uint64_t)now();
    tx->dest_freq = 2437;
    EXPECT_EQ(0, p2p_prot_can_tx_action_frame(prot, tx)) << "another channel";
    tx->dest_freq = 2412;
    prot->curr_tx_info = tx;
    EXPECT_EQ(0, p2p_prot_can_tx_action_frame(prot, tx)) << "a current request";
    // The pointer is taken out before the record is freed, or the object would keep a current
    // request that no longer exists.
    prot->curr_tx_info = nullptr;
    free_tx(tx);
}

TEST_F(P2pTx, UnacknowledgedAttemptsRepeatEvery25msUpTo80Retries)
{
    // 80 retries at 25 ms take 2 seconds. The period of 5 seconds and the request's timeout of 10
    // seconds are both longer, so the retry limit alone ends the attempts.
    ic()->ic_p2p_on_chan_time = 5000;
    hear(false, kPeer, kPeer, "DIRECT-", 1);
    fake().tx_mgt_status = 1;   // never acknowledged
    p2p_tx_action_params p = request(P2P_TX_INVITE_REQ);
    p.u.req.timeout_ms = 10000;
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot, &p));
    run(300);
    ASSERT_EQ(P2P_DISC_ONCHAN, state());
    const size_t first = fake().mgt_frames.size();
    ASSERT_GE(first, 1u);
    // The time of the latest frame so far is the base, so the frames at the next indexes must
    // follow at 25 and 50 ms, however many were sent during the first run.
    const int64_t t0 = fake().mgt_frames[first - 1].at_ms;
    run(25 * 3 + 2);
    ASSERT_GE(fake().mgt_frames.size(), first + 3);
    EXPECT_EQ(t0 + 25, fake().mgt_frames[first].at_ms);
    EXPECT_EQ(t0 + 50, fake().mgt_frames[first + 1].at_ms);
    run(3000);
    EXPECT_EQ(81u, sent_actions().size()) << "the first attempt and 80 retries";
    ASSERT_EQ(1u, tx_done.size());
    EXPECT_EQ(0xC0000001u, tx_done[0].second);
    // A further run shows that the limit is final: no retry timer is left to send an 82nd frame.
    run(3000);
    EXPECT_EQ(81u, sent_actions().size());
}

// The wanted value is the status with which the waiting GO Negotiation Response must complete when
// the new frame is posted.
struct PendingRetryRow {
    const char* name;
    uint32_t new_type;
    uint16_t new_event;
    uint32_t want;
};

TEST_F(P2pTx, ANewRequestWhileARetryWaitsCompletesIt)
{
    // A Confirmation ends the waiting Response with success, while an Invitation Response ends it
    // with STATUS_UNSUCCESSFUL. In both cases the waiting request completes before the new one.
    const PendingRetryRow rows[] = {
        {"GO Negotiation Confirmation", P2P_TX_GO_NEG_CONF, P2P_DISC_EVENT_TX_GO_NEG_CONF, 0},
        {"Invitation Response", P2P_TX_INVITE_RESP, P2P_DISC_EVENT_TX_INVITE_RESP, 0xC0000001u},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a new object, so no retry or timer of the row before is left. It has the
        // values from creation, not the ones SetUp put into the first object, and this test does
        // not depend on those.
        destroy();
        create();
        ic()->ic_p2p_on_chan_time = 2000;
        tx_done.clear();
        // Attempts fail from here until the status is set back to 0 below. The first reply
        // therefore ends up waiting for a retry, while the one after it is acknowledged.
        fake().tx_mgt_status = 1;
        ieee80211_p2p_rx_context rx{};
        rx.rx_freq = 2412;
        rx.frame_valid = 1;
        p2p_tx_action_params first = reply(P2P_TX_GO_NEG_RESP, &rx);
        ASSERT_EQ(0, wlan_p2p_prot_tx_action_reply_fr(prot, &first));
        run(300);
        ASSERT_EQ(P2P_DISC_ONCHAN, state());
        ASSERT_NE(nullptr, prot->retry_tx_info) << "the failed attempt waits for its retry";
        fake().tx_mgt_status = 0;
        p2p_tx_action_params next = reply(r.new_type, &rx, 0x22);
        next.u.reply.u.go_neg_conf.rx_frame_valid = 1;
        ASSERT_EQ(0, wlan_p2p_prot_tx_action_reply_fr(prot, &next));
        run(1);
        ASSERT_GE(tx_done.size(), 1u);
        EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_GO_NEG_RESP, r.want), tx_done[0]);
        run(400);
    }
}


// same_id says whether the failed request is still the latest one, and parked whether its record
// must be held in retry_tx_info afterwards. A completed value of 1 means that no completion may be
// reported yet.
struct OnChanFailRow {
    const char* name;
    uint16_t tx_freq;
    uint32_t retries;
    bool same_id;
    bool parked;
    uint32_t retries_after;
    bool timer;          // TX_RETRY armed
    uint32_t completed;  // status of its completion, or 1 for none
};

// A failed attempt in an on-channel period: retried on the channel, parked
// off it, failed once its retries are spent or when it is not the latest.
TEST_F(P2pTx, AFailureInAnOnChannelPeriod)
{
    // On 2412 the retry count drops from 5 to 4 and the timer is armed. On 2462, away from the
    // current 2412, the record is kept but the count stays 5 and no timer runs. With no retries
    // left, or with another id current, the request fails at once.
    const OnChanFailRow rows[] = {
        {"on the channel", 2412, 5, true, true, 4, true, 1},
        {"off the channel: parked, not counted", 2462, 5, true, true, 5, false, 1},
        {"no retry left", 2412, 0, true, false, 0, false, 0xC0000001u},
        {"not the latest request", 2412, 5, false, false, 5, false, 0xC0000001u},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tx_done.clear();
        p2p_tx_event_info* tx = tx_with(P2P_TX_INVITE_REQ);
        tx->dest_freq = r.tx_freq;
        tx->tx_id = 0x00030112;
        prot->curr_tx_id = r.same_id ? tx->tx_id : 0x00030113;
        prot->num_outstanding_tx = 1;
        prot->num_tx_frame_retries = r.retries;
        prot->scan_ctx.on_chan_freq = 2412;
        p2p_disc_event_data d{};
        d.u.tx_complete.status = P2P_TX_STATUS_FAILED;
        d.u.tx_complete.tx_info = tx;
        // The handler is called directly with a hand-made event and the machine does not run, so
        // the fields read afterwards are as the handler left them.
        st_listen_n_onchan_proc_tx_complete(prot, &d);
        EXPECT_EQ(r.parked ? tx : nullptr, prot->retry_tx_info);
        EXPECT_EQ(r.retries_after, prot->num_tx_frame_retries);
        // Cancelling reports whether the timer was armed and also disarms it, so it cannot fire
        // later on a record that is freed below.
        EXPECT_EQ(r.timer, (bool)MpTimerCancel(&prot->timers[P2P_DISC_TIMER_TX_RETRY].os_timer));
        if (r.completed == 1) {
            EXPECT_TRUE(tx_done.empty());
            // A parked record still belongs to the object. The pointer is cleared before the free,
            // so that deletion does not release it a second time. In the completed rows the
            // handler has already disposed of it.
            prot->retry_tx_info = nullptr;
            free_tx(tx);
        } else {
            ASSERT_EQ(1u, tx_done.size());
            EXPECT_EQ(r.completed, tx_done[0].second);
        }
        prot->curr_tx_id = 0;
        prot->num_outstanding_tx = 0;
    }
}

// A DISPATCH-level timer builds frames and probe-response elements (the
// device information read under the object's lock) while the OS side
// renames the device: every Device Info names one whole name as set.
struct BuildSide {
    ieee80211_p2p_prot* prot;
    p2p_tx_event_info* tx;
    // Counts the timer's finished turns. The timer callback writes it and the test reads it, while
    // the names are touched by the callback alone until the timer is gone.
    std::atomic<int> n{0};
    std::vector<std::string> names;
};

// Searches byte by byte for the attribute id and takes the first match whose big-endian length
// fits the buffer, so a chance match with too long a length is passed over. The "?" returned
// otherwise equals none of the allowed names and fails the test.
std::string device_info_name(const uint8_t* p, uint32_t len)
{
    // The WSC Device Name attribute (0x1011) inside the Device Info.
    for (uint32_t i = 0; i + 4 <= len; i++)
        if (p[i] == 0x10 && p[i + 1] == 0x11) {
            const uint32_t n = (uint32_t)p[i + 2] << 8 | p[i + 3];
            if (i + 4 + n <= len)
                return std::string((const char*)p + i + 4, n);
        }
    return "?";
}

TEST_F(P2pTx, FramesBuiltWhileTheDeviceIsRenamed)
{
    BuildSide side;
    side.prot = prot;
    side.tx = tx_with(P2P_TX_PROV_DISC_REQ);
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = KEL_POOL_TAG("P2pb");
    c.TimerFunction = [](PVOID, PVOID ctx, PVOID, PVOID) {
        auto* s = (BuildSide*)ctx;
        const int i = s->n.load();
        // The timer keeps firing after 100 turns but does nothing more, so the final counts are
        // exact however long the test runs.
        if (i >= 100)
            return;
        uint8_t buf[255];
        uint32_t len = 0;
        // Odd turns build the probe response element and even turns a Provision Discovery Request,
        // so both readers of the device name meet the renaming.
        if (i % 2) {
            p2p_prot_add_probe_resp_ie(s->prot, buf, sizeof(buf), &len);
            s->names.push_back(device_info_name(buf, len));
        } else if (p2p_prot_build_prov_disc_req_frame(s->prot, s->tx) == 0) {
            s->names.push_back(device_info_name(s->tx->frame, (uint32_t)s->tx->payload_len));
        }
        // The count rises even when a build fails. The name is then missing, and the check that
        // 100 names were collected catches it.
        s->n.store(i + 1);
    };
    c.FunctionContext = &side;
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, NdisAllocateTimerObject(&adapter_, &c, &timer));
    LARGE_INTEGER due;
    // A negative due time is relative and counts in units of 100 ns, so this is 1 ms from now. The
    // period given in the next call is 1 ms too.
    due.QuadPart = -1 * 10000;
    NdisSetTimerObject(timer, due, 1, &side);
    // The names differ in length and in letter, so the length of one paired with the text of the
    // other would match neither.
    const std::string a(5, 'a'), b(20, 'b');
    for (int i = 0; i < 200; i++) {
        const std::string& n = i % 2 ? b : a;
        EXPECT_EQ(0, wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, (uint8_t*)n.data(),
                                                   (uint32_t)n.size()));
        run(1);
    }
    run(50);
    // The order matters: cancel, let a callback that has already started finish, then free the
    // timer. The callback uses side, which is on this stack, and side.tx, which is freed at the
    // end.
    NdisCancelTimerObject(timer);
    run(5);
    NdisFreeTimerObject(timer);
    ASSERT_EQ(100, side.n.load());
    ASSERT_EQ(100u, side.names.size());
    // The name from SetUp is allowed as well, since a build may come before the first rename.
    for (const auto& n : side.names)
        EXPECT_TRUE(n == a || n == b || n == "kelwifi") << n;
    free_tx(side.tx);
}

}  // namespace
}  // namespace umac_test
