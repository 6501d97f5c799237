// The whole driver on the simulated kr7300 with the host as the operating
// system's Wi-Fi Direct service, sending Wi-Fi Direct action frames to a
// scripted peer on its listen channel 1: a social discovery of the device
// port finds the peer there; a GO Negotiation Request, a Provision
// Discovery Request and an Invitation Request sent through their OIDs each
// go out on 2412 MHz, are acknowledged by the peer and complete with status
// 0 in their send-complete indications. With the peer gone from channel 1,
// the attempts alternate a listen on the own channel 6 (the adapter's
// "WfdListenChan") and new periods on 2412 until the request's time is up
// (its completion's status 0xC0000001), each period on 2412 as long as the
// adapter's "WfdOnChanTime" says. Nothing is left behind; tshark decodes
// every frame of the air.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/peers/scripted_frames.h"
#include "tests/ndis_kr7300/wfd_device_fixture.h"

namespace {

namespace wfd = host::wfd;
using wfd::Bytes;

constexpr ULONG kOnChanMs = 150;   // "WfdOnChanTime", other than its default
constexpr ULONG kOwnListenChannel = 6;

class P2pActionsOnAir : public kel_test::WfdDeviceScenarioTest {
protected:
    void SetUp() override
    {
        WfdDeviceScenarioTest::SetUp();
        kelsim::ScenarioConfig config;
        config.adapter_parameters.push_back({u"WfdOnChanTime", kOnChanMs});
        config.adapter_parameters.push_back({u"WfdListenChan", kOwnListenChannel});
        make_scenario("p2p_prot_tx_air", config);
    }
    // The peer answers the device port's probe requests while it searches.
    void answer_probes(int ms)
    {
        for (int t = 0; t < ms; t += 2) {
            const std::vector<sim_peers::Frame>& heard = peer_.heard();
            for (; seen_ < heard.size(); seen_++)
                if (sim_peers::mgmt_subtype(heard[seen_]) == sim_peers::kProbeReq &&
                    sim_peers::frame_addr(heard[seen_], 2) == mac_)
                    peer_on_air_->send(peer_.probe_response(mac_, (uint64_t)plat::now_us()));
            plat::run_for_ms(2);
        }
    }
    // The OS's send request of the kind to the peer: its OID, its
    // send-complete indication and whether that carries the receiver.
    struct Kind {
        ULONG oid;
        NDIS_STATUS complete;
        bool with_receiver;
    };
    Bytes request(uint8_t subtype, uint8_t token, ULONG timeout_ms, Kind* kind)
    {
        const sim_peers::Mac& peer = peer_.config().mac;
        if (subtype == sim_peers::kGoNegReq) {
            *kind = {wfd::kOidSendGoNegotiationRequest, wfd::kGoNegotiationRequestSendComplete, false};
            wfd::GoNegotiationRequest r;
            r.dialog_token = token;
            r.peer = peer;
            r.send_timeout_ms = timeout_ms;
            r.intent = 7;
            r.intended_interface = interface_;
            return wfd::encode(r);
        }
        if (subtype == sim_peers::kProvDiscReq) {
            *kind = {wfd::kOidSendProvisionDiscoveryRequest, wfd::kProvisionDiscoveryRequestSendComplete, true};
            wfd::ProvisionDiscoveryRequest r;
            r.dialog_token = token;
            r.peer = peer;
            r.send_timeout_ms = timeout_ms;
            return wfd::encode(r);
        }
        *kind = {wfd::kOidSendInvitationRequest, wfd::kInvitationRequestSendComplete, true};
        wfd::InvitationRequest r;
        r.dialog_token = token;
        r.peer = peer;
        r.send_timeout_ms = timeout_ms;
        r.group = {mac_, "DIRECT-kw"};
        return wfd::encode(r);
    }

    sim_peers::P2pDeviceConfig peer_config_ = [] {
        sim_peers::P2pDeviceConfig c;
        c.listen_channel = 1;
        return c;
    }();
    sim_peers::ScriptedP2pDevice peer_{peer_config_};
    size_t seen_ = 0;
    sim_peers::Mac interface_{};   // the one the adapter reported first
};

TEST_F(P2pActionsOnAir, RequestsReachThePeerOnItsListenChannelAndFailOnceItIsGone)
{
    ASSERT_NO_FATAL_FAILURE(up(peer_, 2412, "kelwifi"));
    ASSERT_TRUE(service_->interface_address(&interface_)) << "the interface addresses the adapter reported";

    // A social discovery finds the peer listening on channel 1.
    wfd::DiscoverRequest d;
    d.type = 4;
    // 800 ms ends the discovery during its scan of the social channels: the
    // scanner's return to the home channel and the resource manager's
    // off-channel switch then change the channel at once.
    d.timeout_ms = 800;
    const size_t discovering = service_->mark();
    ASSERT_EQ(wfd::kIndicationRequired, service_->set(port_, wfd::kOidDiscoverRequest, wfd::encode(d)));
    answer_probes(1700);
    const std::vector<host::StatusRecord> found = service_->since(discovering, port_, wfd::kDiscoverComplete);
    ASSERT_EQ(1u, found.size());
    const wfd::DiscoverComplete listed = wfd::parse_discover_complete(found[0].buffer);
    ASSERT_TRUE(listed.well_formed);
    auto peer_entry = std::find_if(listed.list.begin(), listed.list.end(),
                                   [&](const wfd::DeviceEntry& e) { return e.bssid == peer_.config().mac; });
    ASSERT_NE(listed.list.end(), peer_entry) << "the peer found";
    ASSERT_EQ(2412u, peer_entry->freq_mhz) << "on its listen channel";

    // GO Negotiation, Provision Discovery and Invitation Requests.
    const struct {
        uint8_t subtype;
        uint8_t token;
    } sends[] = {{sim_peers::kGoNegReq, 0x31}, {sim_peers::kProvDiscReq, 0x32}, {sim_peers::kInviteReq, 0x33}};
    for (const auto& s : sends) {
        SCOPED_TRACE((int)s.subtype);
        Kind kind{};
        const Bytes r = request(s.subtype, s.token, 2000, &kind);
        const size_t from = service_->mark();
        ASSERT_EQ(wfd::kIndicationRequired, service_->set(port_, kind.oid, r));
        host::StatusRecord done;
        ASSERT_TRUE(service_->wait_for(from, port_, kind.complete, 1500, &done)) << "completed within the period";
        const wfd::SendComplete sent = wfd::parse_send_complete(done.buffer, kind.with_receiver);
        ASSERT_TRUE(sent.well_formed);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, sent.status) << "acknowledged";
        EXPECT_EQ(peer_.config().mac, sent.peer);
        EXPECT_EQ(s.token, sent.dialog_token);
        plat::run_for_ms(300);   // the period ends
        EXPECT_EQ(1u, service_->since(from, port_, kind.complete).size());
    }
    const std::vector<sim_peers::P2pActionSeen> got = peer_.heard_p2p_actions();
    ASSERT_EQ(3u, got.size()) << "each acknowledged at the first attempt";
    EXPECT_EQ(sim_peers::kGoNegReq, got[0].subtype);
    EXPECT_EQ(std::vector<uint8_t>({2, 4, 5, 6, 9, 11, 13, 17}), got[0].attributes);
    EXPECT_EQ(Bytes(interface_.begin(), interface_.end()), got[0].values.at(9)) << "the intended interface address";
    EXPECT_EQ(sim_peers::kProvDiscReq, got[1].subtype);
    EXPECT_EQ(std::vector<uint8_t>({2, 13}), got[1].attributes);
    EXPECT_EQ(sim_peers::kInviteReq, got[2].subtype);
    EXPECT_EQ(std::vector<uint8_t>({5, 18, 11, 15, 13}), got[2].attributes);
    for (const auto& a : got) {
        EXPECT_FALSE(a.malformed);
        EXPECT_EQ(mac_, a.from) << "from the device port";
    }

    // The peer leaves channel 1: nothing answers there any more.
    peer_on_air_.reset();
    Kind kind{};
    const Bytes last = request(sim_peers::kProvDiscReq, 0x34, 1500, &kind);
    const size_t from = service_->mark();
    ASSERT_EQ(wfd::kIndicationRequired, service_->set(port_, kind.oid, last));
    std::vector<uint16_t> channels;   // the chip's channel on the air, each change
    std::vector<int64_t> changed_at;
    const int64_t start = plat::now_ms();
    while (service_->since(from, port_, kind.complete).empty() && plat::now_ms() - start < 3000) {
        const uint16_t f = scenario_->air().channel_of(&scenario_->link());
        if (channels.empty() || channels.back() != f) {
            channels.push_back(f);
            changed_at.push_back(plat::now_ms());
        }
        plat::run_for_ms(1);
    }
    const std::vector<host::StatusRecord> failed = service_->since(from, port_, kind.complete);
    ASSERT_EQ(1u, failed.size());
    const wfd::SendComplete expired = wfd::parse_send_complete(failed[0].buffer, true);
    ASSERT_TRUE(expired.well_formed);
    EXPECT_EQ((NDIS_STATUS)0xC0000001, expired.status) << "the request's time is up";
    EXPECT_EQ(0x34, expired.dialog_token);
    EXPECT_GE(plat::now_ms() - start, 1500);
    EXPECT_LE(plat::now_ms() - start, 1600);
    // 2412 and the own listen channel 2437 take turns.
    int to_2412 = 0, to_2437 = 0;
    for (size_t i = 1; i < channels.size(); i++) {
        to_2412 += channels[i] == 2412;
        to_2437 += channels[i] == 2437;
    }
    EXPECT_GE(to_2412, 2) << "new on-channel periods on the peer's channel";
    EXPECT_GE(to_2437, 2) << "listen periods on the own channel between them";
    // Each whole period on 2412 lasts the adapter's configured on-channel time.
    int periods = 0;
    for (size_t i = 1; i + 1 < channels.size(); i++)
        if (channels[i] == 2412) {
            const int64_t period = changed_at[i + 1] - changed_at[i];
            EXPECT_GE(period, (int64_t)kOnChanMs);
            EXPECT_LE(period, (int64_t)kOnChanMs + 25) << "the channel switches take a few ms, no more";
            periods++;
        }
    EXPECT_GE(periods, 2);

    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(port_));
    EXPECT_TRUE(scenario_->down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The air, decoded: the three kinds, the unanswered attempts on 2412.
    if (!kel_test::have_tshark())
        return;
    EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_path_)) << "malformed or expert errors on the air";
    const std::vector<std::string> actions = kel_test::run_lines(
        "tshark -r " + pcap_path_ + " -Y 'wifi_p2p.public_action.subtype' -T fields -E separator='|' "
                                    "-e wifi_p2p.public_action.subtype -e wifi_p2p.public_action.dialog_token "
                                    "-e radiotap.channel.freq -e wlan.fc.retry 2>/dev/null");
    std::set<std::string> kinds;
    int unanswered = 0;
    for (const std::string& l : actions) {
        kinds.insert(l.substr(0, l.find('|')));
        EXPECT_NE(std::string::npos, l.find("|2412|")) << "only on the peer's channel: " << l;
        unanswered += l.rfind("7|52|", 0) == 0;
    }
    EXPECT_EQ(std::set<std::string>({"0", "7", "3"}), kinds);
    EXPECT_GE(unanswered, 2) << "the last request tried again";
}

}  // namespace
