// The whole driver on the simulated kr7300 against the scripted P2P peer in
// each of its roles, the adapter's Wi-Fi Direct device port played by the
// runner's P2P steps (kelsim::P2pPort): the peer's GO Negotiation,
// Invitation and Provision Discovery Requests are indicated and answered
// from duplicated contexts, the peer confirming the negotiation it asked
// for; the port's own GO Negotiation Request is answered by the peer and
// confirmed from the duplicate of its response. With "KELP2pCertificate"
// set, the peer's GAS Initial Request gets the certification answer.
// The listen channel and the certification flag come from the adapter's
// settings; nothing is left behind and tshark decodes every frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/sim_control.h"
#include "sim/air/p2p_device_on_air.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tests/ndis_kr7300/p2p_port.h"
#include "tools/kelsim/scenario.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"

namespace {

using sim_peers::Frame;

class P2pPeerRoles : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_ = "/tmp/kel_p2p_peer_roles_" + std::to_string(getpid()) + ".pcap";
    }
    void TearDown() override
    {
        port_.reset();
        peer_on_air_.reset();
        scenario_.reset();
        if (!getenv("KEL_KEEP_PCAP"))
            std::remove(pcap_.c_str());
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    // The adapter up with its listen channel 6 (and the certification flag),
    // the port discoverable, the peer listening on channel 6.
    void start(bool certification)
    {
        kelsim::ScenarioConfig cfg;
        cfg.pcap_path = pcap_;
        cfg.adapter_parameters.push_back({u"WfdListenChan", 6});
        if (certification)
            cfg.adapter_parameters.push_back({u"KELP2pCertificate", 1});
        scenario_ = std::make_unique<kelsim::Scenario>(cfg);
        ASSERT_TRUE(scenario_->up().ok());
        port_ = std::make_unique<kelsim::P2pPort>();
        ASSERT_TRUE(port_->open(*scenario_, 0, "kel-roles"));
        memcpy(me_.data(), port_->address(), 6);
        ASSERT_EQ(0, port_->set_param(WLAN_P2P_PROT_LISTEN_STATE, 2));
        peer_on_air_ = std::make_unique<sim_air::P2pDeviceOnAir>(scenario_->air(), peer_, 2437);
        plat::run_for_ms(50);
    }
    // With `stop_listening` the port leaves listen state 2 before its object
    // goes; otherwise the object is deleted while it listens.
    void finish(bool stop_listening)
    {
        if (stop_listening) {
            ASSERT_EQ(0, port_->set_param(WLAN_P2P_PROT_LISTEN_STATE, 0));
            plat::run_for_ms(1000);
        }
        port_->close();
        port_.reset();
        peer_on_air_.reset();
        plat::run_for_ms(200);
        EXPECT_TRUE(scenario_->down().ok());
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_)) << "malformed or expert errors on the air";
    }
    // Runs the clock; the peer answers probe requests addressed to it or
    // broadcast, and (when answering) the P2P action frames it hears, a few
    // ms after each.
    template <typename Pred>
    bool pump(Pred done, int ms, bool answer = true)
    {
        for (int t = 0; t < ms && !done(); t++) {
            const auto& heard = peer_.heard();
            for (; seen_ < heard.size(); seen_++) {
                const Frame& f = heard[seen_];
                if (f.size() >= 24 && f[0] == 0x40 && std::memcmp(&f[10], me_.data(), 6) == 0) {
                    plat::run_for_ms(1);
                    peer_on_air_->send(peer_.probe_response(me_, (uint64_t)plat::now_ms() * 1000));
                } else if (answer && f.size() >= 24 && std::memcmp(&f[4], peer_.config().mac.data(), 6) == 0) {
                    const Frame a = peer_.answer(f);
                    if (!a.empty()) {
                        plat::run_for_ms(5);
                        peer_on_air_->send(a);
                    }
                }
            }
            plat::run_for_ms(1);
        }
        return done();
    }
    // The peer sends the body to the adapter's device address, then again
    // as retransmissions until `done` or 10 tries.
    template <typename Pred>
    bool peer_sends(const std::vector<uint8_t>& body, Pred done)
    {
        const Frame f = peer_.public_action(me_, body);
        peer_on_air_->send(f);
        for (int i = 0; i < 10; i++) {
            if (pump(done, 60))
                return true;
            peer_on_air_->send(sim_peers::ScriptedP2pDevice::retransmission(f));
        }
        return done();
    }
    // The P2P action frames of the subtype the peer heard.
    std::vector<sim_peers::P2pActionSeen> peer_heard(uint8_t subtype)
    {
        std::vector<sim_peers::P2pActionSeen> out;
        for (const auto& a : peer_.heard_p2p_actions())
            if (a.subtype == subtype)
                out.push_back(a);
        return out;
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    sim_peers::ScriptedP2pDevice peer_{sim_peers::P2pDeviceConfig{}};
    std::unique_ptr<sim_air::P2pDeviceOnAir> peer_on_air_;
    std::unique_ptr<kelsim::P2pPort> port_;
    sim_peers::Mac me_{};
    size_t seen_ = 0;
    std::string pcap_;
    size_t baseline_ = 0;
};

TEST_F(P2pPeerRoles, ThePeersRequestsAreIndicatedAndAnsweredAndNegotiationGoesBothWays)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    start(false);
    const uint8_t* peer_mac = peer_.config().mac.data();
    using kelsim::P2pPort;
    auto indicated = [&](uint32_t type, size_t n) {
        return [this, type, n] { return port_->indicated_of(type).size() >= n; };
    };

    // 1. The peer asks (intent 7, tie breaker 1): indicated, answered from
    // the duplicate (intent 7: the peer's tie breaker makes it the owner),
    // confirmed by the peer.
    ASSERT_TRUE(peer_sends(peer_.go_negotiation_request_body(0x51), indicated(P2P_TX_GO_NEG_REQ, 1)));
    const P2pPort::Indicated req = *port_->indicated_of(P2P_TX_GO_NEG_REQ)[0];
    EXPECT_EQ(0x51, req.token);
    EXPECT_EQ(0, memcmp(req.ta, peer_mac, 6));
    ASSERT_NE(nullptr, req.ctx);
    EXPECT_EQ(1u, req.ctx->frame_valid);
    EXPECT_EQ((7 << 1) | 1, req.ctx->peer_go_intent);
    ASSERT_EQ(0, port_->send(port_->reply(P2P_TX_GO_NEG_RESP, req, 2000)));
    ASSERT_TRUE(pump(indicated(P2P_TX_GO_NEG_CONF, 1), 2000)) << "the peer's Confirmation indicated";
    EXPECT_EQ(0u, port_->indicated_of(P2P_TX_GO_NEG_CONF)[0]->status);
    EXPECT_EQ(0x51, port_->indicated_of(P2P_TX_GO_NEG_CONF)[0]->token);
    EXPECT_TRUE(peer_.negotiated_go()) << "equal intents: the requester's tie breaker";
    ASSERT_EQ(1u, peer_heard(sim_peers::kGoNegResp).size());
    const auto resp = peer_heard(sim_peers::kGoNegResp)[0];
    EXPECT_EQ(std::vector<uint8_t>({0}), resp.values.at(0)) << "status 0";
    EXPECT_EQ(0u, resp.values.count(15)) << "no Group ID from the client";

    // 2. The port asks: a discovery finds the peer, the request goes out, the
    // peer answers (intent 7 against the port's 7 with tie breaker 1: the
    // port owns the group), the port confirms from the response's duplicate.
    ASSERT_EQ(0, port_->discover(peer_mac, P2P_FILTER_DEVICE, 3000, disc_type_auto));
    ASSERT_TRUE(pump([&] { return !port_->disc_done.empty(); }, 3500));
    EXPECT_EQ(0u, port_->disc_done[0]) << "the peer found";
    ASSERT_EQ(0, port_->send(port_->request(P2P_TX_GO_NEG_REQ, peer_mac, 0x61, 2000)));
    ASSERT_TRUE(pump(indicated(P2P_TX_GO_NEG_RESP, 1), 2500)) << "the peer's Response indicated";
    const P2pPort::Indicated presp = *port_->indicated_of(P2P_TX_GO_NEG_RESP)[0];
    EXPECT_EQ(0x61, presp.token);
    ASSERT_NE(nullptr, presp.ctx);
    EXPECT_EQ(1u, presp.ctx->frame_valid);
    EXPECT_EQ(nullptr, presp.ctx->msg.group_id) << "the peer is the client";
    ASSERT_EQ(0, port_->send(port_->reply(P2P_TX_GO_NEG_CONF, presp, 2000)));
    ASSERT_TRUE(pump([&] { return !peer_heard(sim_peers::kGoNegConf).empty(); }, 2000));
    const auto conf = peer_heard(sim_peers::kGoNegConf)[0];
    EXPECT_EQ(0x61, conf.dialog_token);
    EXPECT_EQ(std::vector<uint8_t>({0}), conf.values.at(0));
    ASSERT_GE(conf.values.at(15).size(), 6u);
    EXPECT_EQ(0, memcmp(conf.values.at(15).data(), me_.data(), 6)) << "the port's group";
    EXPECT_FALSE(peer_.negotiated_go());

    // 3. The peer invites the port into its group, as its owner.
    const sim_peers::P2pGroupId group{peer_.config().mac, peer_.config().group_ssid};
    ASSERT_TRUE(peer_sends(peer_.invitation_request_body(0x71, group, 0, true), indicated(P2P_TX_INVITE_REQ, 1)));
    const P2pPort::Indicated inv = *port_->indicated_of(P2P_TX_INVITE_REQ)[0];
    EXPECT_EQ(0x71, inv.token);
    ASSERT_NE(nullptr, inv.ctx);
    EXPECT_EQ(1u, inv.ctx->frame_valid);
    ASSERT_EQ(0, port_->send(port_->reply(P2P_TX_INVITE_RESP, inv, 2000)));
    ASSERT_TRUE(pump([&] { return !peer_heard(sim_peers::kInviteResp).empty(); }, 2000));
    EXPECT_EQ(0x71, peer_heard(sim_peers::kInviteResp)[0].dialog_token);
    EXPECT_EQ(std::vector<uint8_t>({0}), peer_heard(sim_peers::kInviteResp)[0].values.at(0));

    // 4. The peer's Provision Discovery Request (push button).
    ASSERT_TRUE(peer_sends(peer_.provision_discovery_request_body(0x81, 0x0080, nullptr),
                           indicated(P2P_TX_PROV_DISC_REQ, 1)));
    const P2pPort::Indicated pd = *port_->indicated_of(P2P_TX_PROV_DISC_REQ)[0];
    EXPECT_EQ(0x81, pd.token);
    ASSERT_EQ(0, port_->send(port_->reply(P2P_TX_PROV_DISC_RESP, pd, 2000)));
    ASSERT_TRUE(pump([&] { return !peer_heard(sim_peers::kProvDiscResp).empty(); }, 2000));
    EXPECT_EQ(0x81, peer_heard(sim_peers::kProvDiscResp)[0].dialog_token);

    // Every send completed 0; each request indicated once despite the
    // peer's retransmissions.
    ASSERT_TRUE(pump([&] { return port_->completed.size() >= 5; }, 2000));
    for (const auto& c : port_->completed)
        EXPECT_EQ(0u, c.status) << kelsim::p2p_frame_type_name(c.frame_type);
    EXPECT_EQ(1u, port_->indicated_of(P2P_TX_GO_NEG_REQ).size());
    EXPECT_EQ(1u, port_->indicated_of(P2P_TX_INVITE_REQ).size());
    EXPECT_EQ(1u, port_->indicated_of(P2P_TX_PROV_DISC_REQ).size());
    finish(true);

    const std::vector<std::string> actions = kel_test::run_lines(
        "tshark -r " + pcap_ + " -Y 'wifi_p2p.public_action.subtype' -T fields "
                              "-e wifi_p2p.public_action.subtype 2>/dev/null");
    EXPECT_EQ(std::set<std::string>({"0", "1", "2", "3", "4", "7", "8"}),
              std::set<std::string>(actions.begin(), actions.end()));
}

TEST_F(P2pPeerRoles, InCertificationModeThePeersGasInitialRequestIsAnswered)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    start(true);
    const std::vector<uint8_t> body = sim_peers::ScriptedP2pDevice::gas_initial_request_body(0x33, {{0, {}}});
    ASSERT_TRUE(peer_sends(body, [&] { return !peer_.heard_gas_responses().empty(); }));
    const std::vector<uint8_t> r = peer_.heard_gas_responses()[0];
    // Category, action, token, status 0, comeback delay 1, the ANQP
    // advertisement protocol, response length 10: ANQP vendor element of 6
    // (P2P, update indicator 1), no TLV.
    const std::vector<uint8_t> want = {0x04, 0x0B, 0x33, 0x00, 0x00, 0x01, 0x00, 108,  2,    0x7F, 0x00, 10,
                                       0x00, 0xDD, 0xDD, 0x06, 0x00, 0x50, 0x6F, 0x9A, 0x09, 0x01, 0x00};
    EXPECT_EQ(want, r);
    finish(false);
    const std::vector<std::string> gas = kel_test::run_lines(
        "tshark -r " + pcap_ + " -Y 'wlan.fixed.category_code == 4 && wlan.fixed.publicact >= 0x0a' -T fields "
                              "-e wlan.fixed.publicact 2>/dev/null");
    EXPECT_EQ(std::set<std::string>({"0x0a", "0x0b"}), std::set<std::string>(gas.begin(), gas.end()))
        << "GAS Initial Request and Response decoded";
}

}  // namespace
