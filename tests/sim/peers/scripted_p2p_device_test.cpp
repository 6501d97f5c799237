// The scripted Wi-Fi Direct device's roles on frame bytes: who owns the
// group after a negotiation it answers, the answers to each request and
// response, and the layout of its GAS and Device Discoverability Requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/peers/scripted_p2p_device.h"

namespace {

using sim_peers::Frame;
using sim_peers::Mac;
using sim_peers::P2pActionSeen;
using sim_peers::P2pDeviceConfig;
using sim_peers::P2pGroupId;
using sim_peers::ScriptedP2pDevice;

const Mac kOther{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A frame from the other device: its body from a device of that address.
Frame from_other(const std::vector<uint8_t>& body)
{
    P2pDeviceConfig c;
    c.mac = kOther;
    ScriptedP2pDevice other(c);
    return other.public_action(P2pDeviceConfig{}.mac, body);
}

P2pActionSeen decode(const Frame& f)
{
    P2pActionSeen seen;
    EXPECT_TRUE(ScriptedP2pDevice::decode_p2p_action(f, &seen));
    EXPECT_FALSE(seen.malformed);
    return seen;
}

struct NegRow {
    const char* name;
    uint8_t mine, theirs;
    bool their_tie;     // the request's tie breaker bit (the requester's)
    bool mine_go;
};

TEST(ScriptedP2pDevice, AnsweringARequestTheIntentsAndTheRequestersTieBreakerDecideTheOwner)
{
    const NegRow rows[] = {
        {"higher intent", 9, 3, true, true},
        {"lower intent", 3, 9, false, false},
        {"equal, requester's tie 1", 7, 7, true, false},
        {"equal, requester's tie 0", 7, 7, false, true},
    };
    for (const NegRow& r : rows) {
        SCOPED_TRACE(r.name);
        P2pDeviceConfig c;
        c.go_intent = r.mine;
        ScriptedP2pDevice peer(c);
        P2pDeviceConfig oc;
        oc.mac = kOther;
        oc.go_intent = r.theirs;
        oc.tie_breaker = r.their_tie;
        ScriptedP2pDevice other(oc);
        const Frame resp = peer.answer(other.public_action(c.mac, other.go_negotiation_request_body(0x21)));
        const P2pActionSeen s = decode(resp);
        EXPECT_EQ(sim_peers::kGoNegResp, s.subtype);
        EXPECT_EQ(0x21, s.dialog_token);
        EXPECT_EQ(std::vector<uint8_t>({0}), s.values.at(0));
        EXPECT_EQ(r.mine_go, peer.negotiated_go());
        EXPECT_EQ(r.mine_go ? 1u : 0u, s.values.count(15)) << "Group ID only from the owner";
        EXPECT_EQ(r.mine_go ? 1u : 0u, s.values.count(17)) << "Operating Channel only from the owner";
        EXPECT_EQ(0, memcmp(resp.data() + 4, kOther.data(), 6)) << "to the requester";
    }
}

TEST(ScriptedP2pDevice, AResponseToItsRequestIsConfirmedNamingTheOwnersGroup)
{
    P2pDeviceConfig c;
    c.go_intent = 7;
    c.tie_breaker = false;
    ScriptedP2pDevice peer(c);
    P2pDeviceConfig oc;
    oc.mac = kOther;
    oc.go_intent = 7;
    oc.group_ssid = "DIRECT-zz-other";
    ScriptedP2pDevice other(oc);
    const P2pGroupId theirs{kOther, "DIRECT-zz-other"};
    // Status 0, the other owns the group (our tie breaker 0): confirmed with its group.
    const P2pActionSeen conf = decode(peer.answer(
        other.public_action(c.mac, other.go_negotiation_response_body(0x31, 0, &theirs))));
    EXPECT_EQ(sim_peers::kGoNegConf, conf.subtype);
    EXPECT_EQ(0x31, conf.dialog_token);
    EXPECT_FALSE(peer.negotiated_go());
    const std::vector<uint8_t>& g = conf.values.at(15);
    ASSERT_EQ(6u + 15u, g.size());
    EXPECT_EQ(0, memcmp(g.data(), kOther.data(), 6));
    EXPECT_EQ("DIRECT-zz-other", std::string(g.begin() + 6, g.end()));
    // A refusal is not confirmed; neither is a response without the intent.
    EXPECT_TRUE(peer.answer(other.public_action(c.mac, other.go_negotiation_response_body(0x32, 1, nullptr))).empty());
    // Our tie breaker 1 on equal intents: we own it and name our own group.
    c.tie_breaker = true;
    ScriptedP2pDevice owner(c);
    const P2pActionSeen own = decode(owner.answer(
        other.public_action(c.mac, other.go_negotiation_response_body(0x33, 0, nullptr))));
    EXPECT_TRUE(owner.negotiated_go());
    EXPECT_EQ(0, memcmp(own.values.at(15).data(), c.mac.data(), 6));
}

TEST(ScriptedP2pDevice, InvitationAndProvisionDiscoveryAnswers)
{
    P2pDeviceConfig c;
    c.answer_status = 7;
    ScriptedP2pDevice peer(c);
    P2pDeviceConfig oc;
    oc.mac = kOther;
    ScriptedP2pDevice other(oc);
    const P2pGroupId g{kOther, "DIRECT-ab"};
    const P2pActionSeen inv = decode(peer.answer(other.public_action(c.mac, other.invitation_request_body(0x41, g, 1, true))));
    EXPECT_EQ(sim_peers::kInviteResp, inv.subtype);
    EXPECT_EQ(0x41, inv.dialog_token);
    EXPECT_EQ(std::vector<uint8_t>({7}), inv.values.at(0));
    // The request as its owner sends it: flags, channel, BSSID, group, device.
    const P2pActionSeen req = decode(other.public_action(c.mac, other.invitation_request_body(0x42, g, 1, true)));
    EXPECT_EQ(std::vector<uint8_t>({5, 18, 17, 7, 11, 15, 13}), req.attributes);
    EXPECT_EQ(std::vector<uint8_t>({5, 18, 11, 15, 13}),
              decode(other.public_action(c.mac, other.invitation_request_body(0x43, g, 0, false))).attributes);
    // Provision discovery: the methods asked for come back in the WSC element.
    const Frame pd = peer.answer(other.public_action(c.mac, other.provision_discovery_request_body(0x51, 0x0008, &g)));
    const P2pActionSeen pds = decode(pd);
    EXPECT_EQ(sim_peers::kProvDiscResp, pds.subtype);
    EXPECT_EQ(0x51, pds.dialog_token);
    const std::vector<uint8_t> tail(pd.end() - 12, pd.end());
    EXPECT_EQ(std::vector<uint8_t>({0xDD, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x08, 0x00, 0x02, 0x00, 0x08}), tail);
    // Nothing answers a confirmation or a frame of another kind.
    EXPECT_TRUE(peer.answer(from_other(other.go_negotiation_confirmation_body(1, 0, g))).empty());
    EXPECT_TRUE(peer.answer(from_other(ScriptedP2pDevice::gas_initial_request_body(1, {}))).empty());
}

TEST(ScriptedP2pDevice, GasAndDeviceDiscoverabilityRequestLayouts)
{
    // No TLV: the 19-byte empty request.
    const std::vector<uint8_t> empty = ScriptedP2pDevice::gas_initial_request_body(0x11, {});
    EXPECT_EQ(std::vector<uint8_t>({0x04, 0x0A, 0x11, 108, 2, 0, 0, 10, 0, 0xDD, 0xDD, 6, 0, 0x50, 0x6F, 0x9A, 0x09,
                                    0, 0}),
              empty);
    // Two TLVs: each its length, protocol type and transaction id.
    const std::vector<uint8_t> two = ScriptedP2pDevice::gas_initial_request_body(0x12, {{0, {}}, {2, {0xAB}}}, 5);
    ASSERT_EQ(19u + 4u + 5u, two.size());
    EXPECT_EQ(10 + 9, two[7]) << "query request length";
    EXPECT_EQ(6 + 9, two[11]) << "ANQP length";
    EXPECT_EQ(std::vector<uint8_t>({2, 0, 0, 5, 3, 0, 2, 6, 0xAB}), std::vector<uint8_t>(two.begin() + 19, two.end()));
    // Device Discoverability: Device ID then Group ID, or the Group ID alone.
    const P2pGroupId g{kOther, "DIRECT-cd"};
    const Mac dev{0x02, 0, 0, 0, 0, 0x09};
    const P2pActionSeen dd = decode(from_other(ScriptedP2pDevice::device_discoverability_request_body(0x13, dev, g)));
    EXPECT_EQ(sim_peers::kDevDiscReq, dd.subtype);
    EXPECT_EQ(std::vector<uint8_t>({3, 15}), dd.attributes);
    EXPECT_EQ(std::vector<uint8_t>(dev.begin(), dev.end()), dd.values.at(3));
    EXPECT_EQ(std::vector<uint8_t>({15}),
              decode(from_other(ScriptedP2pDevice::device_discoverability_request_body(0x14, dev, g, false))).attributes);
}

}  // namespace
