// The whole driver on the simulated kr7300 against the scripted P2P peer in
// each of its roles, the host as the operating system's Wi-Fi Direct
// service on the device port it made by OID_DOT11_CREATE_MAC: the peer's GO
// Negotiation, Invitation and Provision Discovery Requests are indicated
// and the service answers each on the direct path with the context the
// indication carried, the peer confirming the negotiation it asked for; the
// service's own GO Negotiation Request is answered by the peer and
// confirmed from the response's context, the port owning the group. With
// "KELP2pCertificate" installed the peer's GAS Initial Request gets the
// certification answer. The listen channel and the certification flag come
// from the registry; nothing is left behind and tshark decodes every frame.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host_wfd.h"
#include "sim/air/p2p_device_on_air.h"
#include "tests/support/scenario_fixture.h"

namespace {

namespace wfd = host::wfd;
using sim_peers::Frame;
using wfd::Bytes;

// The OS's WSC element of probe requests and responses: version 1.0,
// request type enrollee (information only).
const Bytes kWsc = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x3A, 0x00, 0x01, 0x00};
// The OS's WSC element of a Provision Discovery Response: Config Methods
// push button.
const Bytes kWscPdResp = {0xDD, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x08, 0x00, 0x02, 0x00, 0x80};
const char kOwnGroup[] = "DIRECT-kw";

// The P2P attributes of indicated IEs, by id.
std::map<uint8_t, Bytes> attributes(const Bytes& ies)
{
    std::map<uint8_t, Bytes> out;
    for (const auto& [id, body] : wfd::p2p_attributes(ies))
        out.emplace(id, body);
    return out;
}

class P2pPeerRoles : public kel_test::CapturedScenarioTest {
protected:
    void TearDown() override
    {
        peer_on_air_.reset();
        service_.reset();
        CapturedScenarioTest::TearDown();
    }
    // The adapter up with listen channel 6 (and the certification flag) in
    // its registry, the device port discoverable, the peer listening on 6.
    void start(bool certification)
    {
        kelsim::ScenarioConfig config;
        config.ap.channel = 11;   // the scripted access point, switched off
        config.adapter_parameters.push_back({u"WfdListenChan", 6});
        if (certification)
            config.adapter_parameters.push_back({u"KELP2pCertificate", 1});
        make(config, "p2p_peer_roles");
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        service_ = std::make_unique<wfd::Service>(scenario_->host(), scenario_->adapter());
        wfd::DeviceCapability cap;
        cap.concurrent_operation = cap.invitation_procedure = true;
        wfd::DeviceInfo info;
        info.name = "kel-roles";
        wfd::AdditionalIe ies;
        ies.probe_response = ies.default_request = kWsc;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->create_device_port(cap, info, &ies, &port_, &me_));
        ASSERT_TRUE(service_->interface_address(&interface_));
        Bytes listen(6, 0);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->query(port_, wfd::kOidDeviceListenChannel, listen));
        EXPECT_EQ(6, listen[4]) << "the registry's listen channel";
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidListenStateDiscoverability, {24, 0, 0, 0}));
        peer_on_air_ = std::make_unique<sim_air::P2pDeviceOnAir>(scenario_->air(), peer_, 2437);
        plat::run_for_ms(50);
    }
    // With `stop_listening` the port leaves the listen state before it is
    // deleted; otherwise it is deleted while it listens.
    void finish(bool stop_listening)
    {
        if (stop_listening) {
            ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidListenStateDiscoverability, {0, 0, 0, 0}));
            plat::run_for_ms(1000);
        }
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(port_));
        peer_on_air_.reset();
        plat::run_for_ms(200);
        EXPECT_TRUE(scenario_->down().ok());
        expect_clean_air();
    }
    // Runs the clock; the peer answers probe requests of the port, and (when
    // answering) the P2P action frames it hears, a few ms after each.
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
    // The peer sends the body to the port's device address, then again as
    // retransmissions until `done` or 10 tries.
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
    // The port's indications of the code so far.
    std::vector<host::StatusRecord> indicated(NDIS_STATUS code) const { return service_->since(0, port_, code); }
    auto indicated_n(NDIS_STATUS code, size_t n) const
    {
        return [this, code, n] { return indicated(code).size() >= n; };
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

    sim_peers::ScriptedP2pDevice peer_{sim_peers::P2pDeviceConfig{}};
    std::unique_ptr<sim_air::P2pDeviceOnAir> peer_on_air_;
    std::unique_ptr<wfd::Service> service_;
    ULONG port_ = 0;
    sim_peers::Mac me_{}, interface_{};
    size_t seen_ = 0;
};

TEST_F(P2pPeerRoles, ThePeersRequestsAreIndicatedAndAnsweredAndNegotiationGoesBothWays)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    ASSERT_NO_FATAL_FAILURE(start(false));
    const sim_peers::Mac peer_mac = peer_.config().mac;

    // 1. The peer asks (intent 7, tie breaker 1): indicated with a context;
    // the OS answers from it (intent 7: the peer's tie breaker makes it the
    // owner, so no group of the port's), the peer confirms.
    ASSERT_TRUE(peer_sends(peer_.go_negotiation_request_body(0x51),
                           indicated_n(wfd::kReceivedGoNegotiationRequest, 1)));
    const wfd::ReceivedNegotiation req =
        wfd::parse_received_negotiation(indicated(wfd::kReceivedGoNegotiationRequest)[0].buffer);
    ASSERT_TRUE(req.well_formed);
    EXPECT_EQ(0x51, req.dialog_token);
    EXPECT_EQ(peer_mac, req.peer);
    EXPECT_NE(0u, req.context) << "a context the OS can answer with";
    EXPECT_EQ(Bytes{(7 << 1) | 1}, attributes(req.ies)[4]) << "the peer's intent and tie breaker";
    const wfd::GoNegotiationResponse resp{.peer = req.peer, .dialog_token = req.dialog_token,
                                          .request_context = req.context, .send_timeout_ms = 2000, .intent = 7,
                                          .intended_interface = interface_, .use_group_id = false};
    ASSERT_EQ(wfd::kIndicationRequired,
              service_->direct_set(port_, wfd::kOidSendGoNegotiationResponse, wfd::encode(resp)));
    ASSERT_TRUE(pump(indicated_n(wfd::kReceivedGoNegotiationConfirmation, 1), 2000))
        << "the peer's Confirmation indicated";
    const wfd::ReceivedNegotiation peer_conf =
        wfd::parse_received_confirmation(indicated(wfd::kReceivedGoNegotiationConfirmation)[0].buffer);
    ASSERT_TRUE(peer_conf.well_formed);
    EXPECT_EQ(0x51, peer_conf.dialog_token);
    EXPECT_EQ(Bytes{0}, attributes(peer_conf.ies)[0]) << "its status 0";
    EXPECT_TRUE(peer_.negotiated_go()) << "equal intents: the requester's tie breaker";
    ASSERT_EQ(1u, peer_heard(sim_peers::kGoNegResp).size());
    const auto heard_resp = peer_heard(sim_peers::kGoNegResp)[0];
    EXPECT_EQ(std::vector<uint8_t>({0}), heard_resp.values.at(0)) << "status 0: the request was valid";
    EXPECT_EQ(0u, heard_resp.values.count(15)) << "no Group ID from the client";

    // 2. The OS asks: a discovery finds the peer, the request goes out, the
    // peer answers (intent 7 against the port's 7 with tie breaker 1: the
    // port owns the group), the OS confirms from the response's context,
    // naming its group.
    const wfd::DiscoverRequest find{.type = 3, .timeout_ms = 3000, .filters = {{peer_mac, 0x1, ""}}};
    ASSERT_EQ(wfd::kIndicationRequired, service_->set(port_, wfd::kOidDiscoverRequest, wfd::encode(find)));
    ASSERT_TRUE(pump(indicated_n(wfd::kDiscoverComplete, 1), 3500));
    const wfd::DiscoverComplete found = wfd::parse_discover_complete(indicated(wfd::kDiscoverComplete)[0].buffer);
    ASSERT_TRUE(found.well_formed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, found.status);
    EXPECT_TRUE(std::any_of(found.list.begin(), found.list.end(),
                            [&](const wfd::DeviceEntry& e) { return e.transmitter == peer_mac && e.freq_mhz == 2437; }))
        << "the peer found on its channel";
    Bytes token(1, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->query(port_, wfd::kOidGetDialogToken, token));
    const wfd::GoNegotiationRequest own{.dialog_token = token[0], .peer = peer_mac, .send_timeout_ms = 2000,
                                        .intent = 7, .intended_interface = interface_};
    ASSERT_EQ(wfd::kIndicationRequired,
              service_->set(port_, wfd::kOidSendGoNegotiationRequest, wfd::encode(own)));
    ASSERT_TRUE(pump(indicated_n(wfd::kReceivedGoNegotiationResponse, 1), 2500)) << "the peer's Response indicated";
    const wfd::ReceivedNegotiation presp =
        wfd::parse_received_negotiation(indicated(wfd::kReceivedGoNegotiationResponse)[0].buffer);
    ASSERT_TRUE(presp.well_formed);
    EXPECT_EQ(token[0], presp.dialog_token);
    EXPECT_NE(0u, presp.context);
    EXPECT_EQ(Bytes{0}, attributes(presp.ies)[0]) << "accepted";
    EXPECT_EQ(0u, attributes(presp.ies).count(15)) << "the peer is the client";
    const wfd::GoNegotiationConfirmation conf{.peer = peer_mac, .dialog_token = presp.dialog_token,
                                              .response_context = presp.context, .send_timeout_ms = 2000,
                                              .group_capability = 0x01, .group = {me_, kOwnGroup}};
    ASSERT_EQ(wfd::kIndicationRequired,
              service_->direct_set(port_, wfd::kOidSendGoNegotiationConfirmation, wfd::encode(conf)));
    ASSERT_TRUE(pump([&] { return !peer_heard(sim_peers::kGoNegConf).empty(); }, 2000));
    const auto heard_conf = peer_heard(sim_peers::kGoNegConf)[0];
    EXPECT_EQ(token[0], heard_conf.dialog_token);
    EXPECT_EQ(std::vector<uint8_t>({0}), heard_conf.values.at(0)) << "status 0: the response was valid";
    ASSERT_GE(heard_conf.values.at(15).size(), 6u);
    EXPECT_EQ(0, memcmp(heard_conf.values.at(15).data(), me_.data(), 6)) << "the port's group";
    EXPECT_EQ(kOwnGroup, std::string(heard_conf.values.at(15).begin() + 6, heard_conf.values.at(15).end()));
    EXPECT_FALSE(peer_.negotiated_go());

    // 3. The peer invites the port into its group, as its owner.
    const sim_peers::P2pGroupId group{peer_mac, peer_.config().group_ssid};
    ASSERT_TRUE(peer_sends(peer_.invitation_request_body(0x71, group, 0, true),
                           indicated_n(wfd::kReceivedInvitationRequest, 1)));
    const wfd::ReceivedNegotiation inv =
        wfd::parse_received_request(indicated(wfd::kReceivedInvitationRequest)[0].buffer);
    ASSERT_TRUE(inv.well_formed);
    EXPECT_EQ(0x71, inv.dialog_token);
    EXPECT_EQ(peer_mac, inv.peer);
    EXPECT_NE(0u, inv.context);
    const wfd::InvitationResponse inv_resp{.peer = inv.peer, .dialog_token = inv.dialog_token,
                                           .request_context = inv.context, .send_timeout_ms = 2000};
    ASSERT_EQ(wfd::kIndicationRequired,
              service_->direct_set(port_, wfd::kOidSendInvitationResponse, wfd::encode(inv_resp)));
    ASSERT_TRUE(pump([&] { return !peer_heard(sim_peers::kInviteResp).empty(); }, 2000));
    EXPECT_EQ(0x71, peer_heard(sim_peers::kInviteResp)[0].dialog_token);
    EXPECT_EQ(std::vector<uint8_t>({0}), peer_heard(sim_peers::kInviteResp)[0].values.at(0))
        << "status 0: the invitation was valid";

    // 4. The peer's Provision Discovery Request (push button).
    ASSERT_TRUE(peer_sends(peer_.provision_discovery_request_body(0x81, 0x0080, nullptr),
                           indicated_n(wfd::kReceivedProvisionDiscoveryRequest, 1)));
    const wfd::ReceivedNegotiation pd =
        wfd::parse_received_request(indicated(wfd::kReceivedProvisionDiscoveryRequest)[0].buffer);
    ASSERT_TRUE(pd.well_formed);
    EXPECT_EQ(0x81, pd.dialog_token);
    EXPECT_NE(0u, pd.context);
    const wfd::ProvisionDiscoveryResponse pd_resp{.peer = pd.peer, .dialog_token = pd.dialog_token,
                                                  .request_context = pd.context, .send_timeout_ms = 2000,
                                                  .ies = kWscPdResp};
    ASSERT_EQ(wfd::kIndicationRequired,
              service_->direct_set(port_, wfd::kOidSendProvisionDiscoveryResponse, wfd::encode(pd_resp)));
    ASSERT_TRUE(pump([&] { return !peer_heard(sim_peers::kProvDiscResp).empty(); }, 2000));
    EXPECT_EQ(0x81, peer_heard(sim_peers::kProvDiscResp)[0].dialog_token);

    // Each send completed once with 0, in order; each request indicated
    // once despite the peer's retransmissions.
    const std::vector<NDIS_STATUS> sends = {
        wfd::kGoNegotiationResponseSendComplete, wfd::kGoNegotiationRequestSendComplete,
        wfd::kGoNegotiationConfirmationSendComplete, wfd::kInvitationResponseSendComplete,
        wfd::kProvisionDiscoveryResponseSendComplete};
    ASSERT_TRUE(pump(indicated_n(wfd::kProvisionDiscoveryResponseSendComplete, 1), 2000));
    std::vector<NDIS_STATUS> completed;
    for (const host::StatusRecord& r : service_->since(0, port_))
        if (std::find(sends.begin(), sends.end(), r.code) != sends.end()) {
            completed.push_back(r.code);
            const wfd::SendComplete c = wfd::parse_send_complete(r.buffer);
            EXPECT_TRUE(c.well_formed);
            EXPECT_EQ(NDIS_STATUS_SUCCESS, c.status) << std::hex << r.code;
            EXPECT_EQ(peer_mac, c.peer);
        }
    EXPECT_EQ(sends, completed);
    for (NDIS_STATUS code : {wfd::kReceivedGoNegotiationRequest, wfd::kReceivedInvitationRequest,
                             wfd::kReceivedProvisionDiscoveryRequest})
        EXPECT_EQ(1u, indicated(code).size()) << std::hex << code;
    ASSERT_NO_FATAL_FAILURE(finish(true));

    const std::vector<std::string> actions = kel_test::run_lines(
        "tshark -r " + pcap_path_ + " -Y 'wifi_p2p.public_action.subtype' -T fields "
                                    "-e wifi_p2p.public_action.subtype 2>/dev/null");
    EXPECT_EQ(std::set<std::string>({"0", "1", "2", "3", "4", "7", "8"}),
              std::set<std::string>(actions.begin(), actions.end()));
}

TEST_F(P2pPeerRoles, InCertificationModeThePeersGasInitialRequestIsAnswered)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    ASSERT_NO_FATAL_FAILURE(start(true));
    const std::vector<uint8_t> body = sim_peers::ScriptedP2pDevice::gas_initial_request_body(0x33, {{0, {}}});
    ASSERT_TRUE(peer_sends(body, [&] { return !peer_.heard_gas_responses().empty(); }));
    const std::vector<uint8_t> r = peer_.heard_gas_responses()[0];
    // Category, action, token, status 0, comeback delay 1, the ANQP
    // advertisement protocol, response length 10: ANQP vendor element of 6
    // (P2P, update indicator 1), no TLV.
    const std::vector<uint8_t> want = {0x04, 0x0B, 0x33, 0x00, 0x00, 0x01, 0x00, 108,  2,    0x7F, 0x00, 10,
                                       0x00, 0xDD, 0xDD, 0x06, 0x00, 0x50, 0x6F, 0x9A, 0x09, 0x01, 0x00};
    EXPECT_EQ(want, r);
    ASSERT_NO_FATAL_FAILURE(finish(false));
    const std::vector<std::string> gas = kel_test::run_lines(
        "tshark -r " + pcap_path_ + " -Y 'wlan.fixed.category_code == 4 && wlan.fixed.publicact >= 0x0a' -T fields "
                                    "-e wlan.fixed.publicact 2>/dev/null");
    EXPECT_EQ(std::set<std::string>({"0x0a", "0x0b"}), std::set<std::string>(gas.begin(), gas.end()))
        << "GAS Initial Request and Response decoded";
}

}  // namespace
