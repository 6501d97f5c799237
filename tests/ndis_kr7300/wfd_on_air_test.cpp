// The whole driver on the simulated kr7300 with the host as the operating
// system's Wi-Fi Direct service, and a scripted Wi-Fi Direct peer listening
// on social channel 6: a device port made by OID_DOT11_CREATE_MAC (mask
// 0x10) with the device's capability, information and additional IEs; a
// discovery that completes with the peer in DISCOVER_COMPLETE and in the
// device list; then the group: a GO negotiation the peer wins (intent 15;
// the request and the confirmation with their send-completes, the
// confirmation on the direct path, also from inside the response's
// indication), a client port (mask 0x40) on the interface address the
// request named that joins the peer's WPA2 group, the host's four-way
// handshake, CCMP data both ways, the disconnect, both ports deleted and
// the halt (also while the device listens). Only OIDs, sends and the
// indications; tshark reads and decrypts the air.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host_data_path.h"
#include "platform/host/host_supplicant.h"
#include "platform/host/host_wfd.h"
#include "sim/peers/scripted_frames.h"
#include "sim/peers/scripted_p2p_peer.h"
#include "tests/ndis_kr7300/air_decryption.h"
#include "tests/support/scenario_fixture.h"

namespace {

namespace wfd = host::wfd;
using wfd::Bytes;

const sim_peers::Mac kPeerDevice{0x02, 0x77, 0x70, 0, 0, 0x01};
const sim_peers::Mac kPeerInterface{0x06, 0x77, 0x70, 0, 0, 0x01};
const char kPeerName[] = "peer-p2p";
const char kGroupSsid[] = "DIRECT-pp-peer";
const char kOwnName[] = "kel-os";
const char kPassphrase[] = "kelwifi direct passphrase";
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};   // behind the owner
// A vendor element the OS adds to the device's probe requests and responses.
const Bytes kOsRequestIe = {0xDD, 0x05, 0x0A, 0x4B, 0x45, 0x01, 0x71};
const Bytes kOsResponseIe = {0xDD, 0x05, 0x0A, 0x4B, 0x45, 0x02, 0x72};

// The codes of the port's indications from a mark on, in order.
std::vector<NDIS_STATUS> codes(const std::vector<host::StatusRecord>& records)
{
    std::vector<NDIS_STATUS> out;
    for (const host::StatusRecord& r : records)
        out.push_back(r.code);
    return out;
}

class WfdOnAir : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kelsim::ScenarioConfig config;
        config.ap.channel = 11;   // the scripted access point, switched off
        make(config, "wfd_on_air");
    }
    void TearDown() override
    {
        if (scenario_ && scenario_->adapter())
            scenario_->adapter()->set_indication_hook(nullptr);
        supplicant_.reset();
        peer_.reset();
        service_.reset();
        CapturedScenarioTest::TearDown();
    }
    static sim_peers::P2pPeerConfig wpa2_peer()
    {
        sim_peers::P2pPeerConfig c;
        c.passphrase = kPassphrase;
        return c;
    }
    // The driver up, the access point silent, the peer listening.
    void up(const sim_peers::P2pPeerConfig& peer = sim_peers::P2pPeerConfig())
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        service_ = std::make_unique<wfd::Service>(scenario_->host(), scenario_->adapter());
        peer_ = std::make_unique<sim_peers::P2pPeerOnAir>(scenario_->air(), peer);
    }
    // The device port, configured as the OS does before it discovers.
    void make_device_port()
    {
        wfd::DeviceCapability cap;
        cap.service_discovery = cap.concurrent_operation = cap.invitation_procedure = true;
        wfd::DeviceInfo info;
        info.name = kOwnName;
        wfd::AdditionalIe ie;
        ie.probe_response = kOsResponseIe;
        ie.default_request = kOsRequestIe;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->create_device_port(cap, info, &ie, &device_port_, &device_mac_));
        ASSERT_NE(0u, device_port_);
    }
    // A discovery of the peer; the DISCOVER_COMPLETE it ended with.
    wfd::DiscoverComplete discover(ULONG type = 3, ULONG timeout_ms = 3000)
    {
        wfd::DiscoverRequest r;
        r.type = type;
        r.timeout_ms = timeout_ms;
        r.filters = {{kPeerDevice, 0x1, ""}};
        const size_t from = service_->mark();
        EXPECT_EQ(wfd::kIndicationRequired, service_->set(device_port_, wfd::kOidDiscoverRequest, wfd::encode(r)));
        host::StatusRecord done;
        if (!service_->wait_for(from, device_port_, wfd::kDiscoverComplete, timeout_ms + 3000, &done))
            return {};
        EXPECT_EQ(1u, service_->since(from, device_port_, wfd::kDiscoverComplete).size());
        return wfd::parse_discover_complete(done.buffer);
    }

    // The client port, made and configured as the OS does before it joins
    // the peer's WPA2 group: group id, join parameters, security, packet
    // filter, and the OS's supplicant watching the port.
    void make_client_port(const wfd::GroupId& group, uint8_t op_class, uint8_t channel)
    {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->create_port(wfd::kModeClient, &client_port_, &client_mac_));
        ASSERT_NE(0u, client_port_);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(client_port_, wfd::kOidDesiredGroupId, wfd::encode(group)));
        wfd::GroupJoin join;
        join.op_class = op_class;
        join.channel = channel;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(client_port_, wfd::kOidGroupJoinParameters, wfd::encode(join)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set_wpa2_psk(client_port_));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set_packet_filter(client_port_));
        host::SupplicantConfig sc;
        sc.passphrase = kPassphrase;
        sc.ssid = kGroupSsid;
        sc.own = client_mac_;
        sc.bssid = kPeerInterface;
        sc.port = client_port_;
        sim_peers::P2pPeerOnAir* peer = peer_.get();
        const sim_peers::Mac own = client_mac_;
        sc.station_rsn = [peer, own]() {
            // The RSN element of the client's association request, as the owner heard it.
            std::vector<uint8_t> rsn;
            if (peer->group())
                for (const sim_peers::Frame& f : peer->group()->ap().received())
                    if (sim_peers::mgmt_subtype(f) == sim_peers::kAssocReq && sim_peers::frame_addr(f, 2) == own)
                        sim_peers::find_element(f, 24 + 4, 48, &rsn);
            if (!rsn.empty())
                rsn.insert(rsn.begin(), {48, (uint8_t)rsn.size()});
            return rsn;
        };
        supplicant_ = std::make_unique<host::Supplicant>(scenario_->adapter(), sc, [this](const host::KeyToInstall& k) {
            key_statuses_.push_back(service_->install_key(client_port_, k));
        });
    }
    // Data frames up through the client port and down from the owner, in
    // rounds; each returns how many arrived.
    struct Traffic {
        size_t up_completed_ok = 0, owner_took = 0, down_sent = 0, indicated = 0;
    };
    Traffic exchange(size_t frames, size_t per_round)
    {
        Traffic t;
        host::DataPath& dp = host::DataPath::of(scenario_->adapter());
        sim_peers::P2pGoOnAir& owner = *peer_->group();
        const size_t completed = dp.completions().size(), indicated = dp.indications().size();
        const size_t taken = owner.ap().data_received().size();
        for (size_t done = 0; done < frames; done += per_round) {
            std::vector<host::SendFrame> up;
            for (size_t i = done; i < std::min(frames, done + per_round); i++) {
                host::SendFrame f;
                f.mdls = {Bytes(dp.backfill(), 0)};
                Bytes& b = f.mdls[0];
                b.insert(b.end(), {0x08, 0x01, 0, 0});
                b.insert(b.end(), kPeerInterface.begin(), kPeerInterface.end());
                b.insert(b.end(), client_mac_.begin(), client_mac_.end());
                b.insert(b.end(), kWired.begin(), kWired.end());
                b.insert(b.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', (uint8_t)i});
                f.data_offset = dp.backfill();
                up.push_back(f);
                t.down_sent += owner.send_data(client_mac_, kWired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', (uint8_t)i});
            }
            dp.send(up, client_port_);
            plat::run_for_ms(100);
            dp.return_indications();
        }
        plat::run_for_ms(500);
        dp.return_indications();
        for (size_t i = completed; i < dp.completions().size(); i++)
            t.up_completed_ok += dp.completions()[i].status == NDIS_STATUS_SUCCESS;
        t.owner_took = owner.ap().data_received().size() - taken;
        for (size_t i = indicated; i < dp.indications().size(); i++) {
            const host::ReceiveIndication& r = dp.indications()[i];
            t.indicated += r.port == client_port_ && r.data.size() > 32 && r.data[r.data.size() - 2] == 'd';
        }
        return t;
    }

    // tshark with the group's passphrase: the handshake and every data
    // frame of the exchange each way opened, nothing malformed.
    void expect_air_decrypts(size_t each_way)
    {
        if (!kel_test::have_tshark())
            return;
        kel_test::expect_air_opens(pcap_path_, kPassphrase, kGroupSsid, each_way);
        EXPECT_EQ("", kel_test::run_command("tshark -r " + pcap_path_ +
                                            kel_test::wpa_passphrase_options(kPassphrase, kGroupSsid) +
                                            " -Y '_ws.malformed || _ws.expert.severity == error' 2>/dev/null"));
    }

    // The client port joins the group on the channel, as the OS joins it
    // after a negotiation: CONNECT_TO_GROUP and its indications in order,
    // the group's operating channel, the OS's four-way handshake, CCMP data
    // both ways, the disconnect with reason 7; the port deleted.
    void join_group(const wfd::GroupId& group, uint8_t op_class, uint8_t channel)
    {
        ASSERT_NO_FATAL_FAILURE(make_client_port(group, op_class, channel));
        const size_t from = service_->mark();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(client_port_, wfd::kOidConnectToGroupRequest, {}));
        ASSERT_TRUE(service_->wait_for(from, client_port_, wfd::kConnectionCompletion, 10000));
        plat::run_for_ms(1000);
        const std::vector<host::StatusRecord> seen = service_->since(from, client_port_);
        const std::vector<NDIS_STATUS> expected = {wfd::kConnectionStart,      wfd::kAssociationStart,
                                                   wfd::kAssociationCompletion, wfd::kGroupOperatingChannel,
                                                   wfd::kConnectionCompletion,  wfd::kLinkState};
        std::vector<NDIS_STATUS> got = codes(seen);
        got.erase(std::remove(got.begin(), got.end(), wfd::kLinkQuality), got.end());
        ASSERT_EQ(expected, got) << "paired, in order";
        const wfd::AssociationCompletion done = wfd::parse_association_completion(seen.at(2).buffer);
        ASSERT_TRUE(done.well_formed);
        EXPECT_EQ(2, done.revision) << "NDIS 6.30";
        EXPECT_EQ(kPeerInterface, done.peer);
        EXPECT_EQ(0u, done.status);
        EXPECT_EQ(7u, done.auth) << "RSNA-PSK";
        EXPECT_EQ(4u, done.unicast_cipher) << "CCMP";
        ASSERT_EQ(5u, seen.at(3).buffer.size()) << "the group's operating channel";
        EXPECT_EQ(Bytes({0x04, op_class, channel}), Bytes(seen.at(3).buffer.begin() + 2, seen.at(3).buffer.end()));
        EXPECT_EQ(0u, kelsim::u32_at(seen.at(4).buffer, 4)) << "connected";
        EXPECT_EQ(1u, kelsim::u32_at(seen.at(5).buffer, 4)) << "the link up";
        EXPECT_NE(0u, kelsim::u32_at(seen.at(5).buffer, 16)) << "at the link's rate";
        EXPECT_TRUE(service_->since(from, device_port_).empty()) << "nothing on the device port";

        // The OS's four-way handshake on the client port's data path.
        ASSERT_NE(nullptr, peer_->group());
        sim_peers::ScriptedAp& owner = peer_->group()->ap();
        EXPECT_TRUE(owner.associated(client_mac_));
        EXPECT_TRUE(owner.keys_ready(client_mac_)) << "the owner took message 4";
        EXPECT_EQ(1u, supplicant_->handshake().handshakes());
        EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}), key_statuses_)
            << "the pairwise key, then the group key";

        const Traffic t = exchange(50, 10);
        EXPECT_EQ(50u, t.up_completed_ok);
        EXPECT_EQ(50u, t.owner_took) << "sealed by the chip, opened by the owner";
        EXPECT_EQ(50u, t.down_sent);
        EXPECT_EQ(50u, t.indicated) << "sealed by the owner, opened by the chip";
        EXPECT_EQ(0u, owner.data_dropped());

        const size_t leaving = service_->mark();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(client_port_, wfd::kOidDisconnectFromGroupRequest, {}));
        plat::run_for_ms(1000);
        const std::vector<host::StatusRecord> gone = service_->since(leaving, client_port_, wfd::kDisassociation);
        ASSERT_EQ(1u, gone.size());
        EXPECT_EQ(7u, kelsim::u32_at(gone[0].buffer, 12)) << "disassociated by the OS";
        EXPECT_FALSE(owner.associated(client_mac_));

        supplicant_.reset();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(client_port_));
    }

    // What the negotiation agreed: the group (the owner's device address
    // and SSID from the response's Group ID) and its operating channel.
    struct Agreed {
        wfd::GroupId group;
        uint8_t op_class = 0, channel = 0;
    };
    // The OS's GO negotiation with the peer from the device port: the
    // request (intent 7, the first interface address the adapter reported),
    // its send-complete, the peer's response indicated, the confirmation on
    // the direct path with the response's context, its send-complete. With
    // `inside`, the OS sends the confirmation from within the response's
    // indication, as soon as it learns of it.
    void negotiate(Agreed* agreed, bool inside = false)
    {
        Bytes token(1, 0);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->query(device_port_, wfd::kOidGetDialogToken, token));
        ASSERT_NE(0, token[0]);
        ASSERT_TRUE(service_->interface_address(&intended_)) << "the interface addresses the adapter reported";

        wfd::GoNegotiationRequest req;
        req.dialog_token = token[0];
        req.peer = kPeerDevice;
        req.intent = 7;
        req.intended_interface = intended_;
        wfd::GoNegotiationConfirmation conf;
        conf.peer = kPeerDevice;
        conf.dialog_token = token[0];
        std::vector<NDIS_STATUS> answered;
        if (inside)
            scenario_->adapter()->set_indication_hook([&](const host::StatusRecord& r) {
                if (r.code != wfd::kReceivedGoNegotiationResponse || r.port != device_port_)
                    return;
                const wfd::ReceivedNegotiation resp = wfd::parse_received_negotiation(r.buffer);
                for (const auto& [id, body] : wfd::p2p_attributes(resp.ies))
                    if (id == 15 && body.size() >= 6) {
                        std::copy(body.begin(), body.begin() + 6, conf.group.device.begin());
                        conf.group.ssid.assign(body.begin() + 6, body.end());
                    }
                conf.response_context = resp.context;
                answered.push_back(service_->direct_set(device_port_, wfd::kOidSendGoNegotiationConfirmation, wfd::encode(conf)));
            });
        const size_t from = service_->mark();
        ASSERT_EQ(wfd::kIndicationRequired, service_->set(device_port_, wfd::kOidSendGoNegotiationRequest, wfd::encode(req)));
        host::StatusRecord r;
        ASSERT_TRUE(service_->wait_for(from, device_port_, wfd::kGoNegotiationRequestSendComplete, 3000, &r));
        const wfd::SendComplete sent = wfd::parse_send_complete(r.buffer);
        ASSERT_TRUE(sent.well_formed);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, sent.status) << "acknowledged";
        EXPECT_EQ(kPeerDevice, sent.peer);
        EXPECT_EQ(token[0], sent.dialog_token);

        ASSERT_TRUE(service_->wait_for(from, device_port_, wfd::kReceivedGoNegotiationResponse, 3000, &r));
        const wfd::ReceivedNegotiation resp = wfd::parse_received_negotiation(r.buffer);
        ASSERT_TRUE(resp.well_formed);
        EXPECT_EQ(kPeerDevice, resp.peer);
        EXPECT_EQ(token[0], resp.dialog_token);
        EXPECT_NE(0u, resp.context) << "a context the OS can answer with";
        std::map<uint8_t, Bytes> attr;
        for (const auto& [id, body] : wfd::p2p_attributes(resp.ies))
            attr.emplace(id, body);
        EXPECT_EQ(Bytes{0}, attr[0]) << "status: accepted";
        EXPECT_EQ(Bytes{15 << 1 | 1}, attr[4]) << "the peer's intent: 15, it owns the group";
        ASSERT_GE(attr[15].size(), 6u) << "its Group ID";
        ASSERT_EQ(5u, attr[17].size()) << "its Operating Channel";
        std::copy(attr[15].begin(), attr[15].begin() + 6, agreed->group.device.begin());
        agreed->group.ssid.assign(attr[15].begin() + 6, attr[15].end());
        agreed->op_class = attr[17][3];
        agreed->channel = attr[17][4];

        size_t confirming = from;
        if (inside) {
            scenario_->adapter()->set_indication_hook(nullptr);
            ASSERT_EQ(std::vector<NDIS_STATUS>{wfd::kIndicationRequired}, answered) << "answered once, accepted";
        } else {
            conf.response_context = resp.context;
            conf.group = agreed->group;
            confirming = service_->mark();
            ASSERT_EQ(wfd::kIndicationRequired,
                      service_->direct_set(device_port_, wfd::kOidSendGoNegotiationConfirmation, wfd::encode(conf)));
        }
        ASSERT_TRUE(service_->wait_for(confirming, device_port_, wfd::kGoNegotiationConfirmationSendComplete, 3000, &r));
        const wfd::SendComplete confirmed = wfd::parse_send_complete(r.buffer);
        ASSERT_TRUE(confirmed.well_formed);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, confirmed.status);
        EXPECT_EQ(token[0], confirmed.dialog_token);
        EXPECT_EQ(1u, service_->since(from, device_port_, wfd::kGoNegotiationRequestSendComplete).size());
        EXPECT_EQ(1u, service_->since(from, device_port_, wfd::kReceivedGoNegotiationResponse).size());
        EXPECT_EQ(1u, service_->since(from, device_port_, wfd::kGoNegotiationConfirmationSendComplete).size());
    }

    std::unique_ptr<wfd::Service> service_;
    std::unique_ptr<sim_peers::P2pPeerOnAir> peer_;
    std::unique_ptr<host::Supplicant> supplicant_;
    std::vector<NDIS_STATUS> key_statuses_;
    ULONG device_port_ = 0, client_port_ = 0;
    sim_peers::Mac device_mac_{}, client_mac_{}, intended_{};
};


// The peer's entry of a device list, or null.
const wfd::DeviceEntry* peer_entry(const std::vector<wfd::DeviceEntry>& list)
{
    auto it = std::find_if(list.begin(), list.end(), [](const wfd::DeviceEntry& e) { return e.transmitter == kPeerDevice; });
    return it == list.end() ? nullptr : &*it;
}

// The device name of the P2P Device Info attribute in the IEs ("" when none).
std::string device_name_in(const Bytes& ies)
{
    for (const auto& [id, body] : wfd::p2p_attributes(ies))
        if (id == 13)
            return wfd::p2p_device_name(body);
    return "";
}

TEST_F(WfdOnAir, TheDevicePortDiscoversTheListeningPeerAndListsIt)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(make_device_port());
    EXPECT_NE(scenario_->chip_mac(), device_mac_) << "an address of its own";

    const wfd::DiscoverComplete done = discover();
    ASSERT_TRUE(done.well_formed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, done.status);
    EXPECT_GE(done.entries, 1u);
    EXPECT_EQ(done.entries, done.list.size());
    const wfd::DeviceEntry* found = peer_entry(done.list);
    ASSERT_NE(nullptr, found) << "the peer in DISCOVER_COMPLETE";
    EXPECT_EQ(2437u, found->freq_mhz) << "heard on its listen channel";
    EXPECT_EQ(kPeerDevice, found->bssid);
    EXPECT_EQ(1u, found->bss_type);
    EXPECT_EQ(kPeerName, device_name_in(found->probe_response_ies));
    EXPECT_GT(peer_->probe_responses(), 0u);

    std::vector<wfd::DeviceEntry> listed;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->device_list(device_port_, &listed));
    const wfd::DeviceEntry* again = peer_entry(listed);
    ASSERT_NE(nullptr, again) << "the peer in ENUM_DEVICE_LIST";
    EXPECT_EQ(found->probe_response_ies, again->probe_response_ies);

    // The device's P2P searches carried the OS's request IE and a P2P element.
    size_t searches = 0;
    for (const sim_peers::Frame& f : peer_->device().heard()) {
        if (f.size() < 24 || f[0] != 0x40 || !std::equal(device_mac_.begin(), device_mac_.end(), f.begin() + 10))
            continue;
        searches++;
        const Bytes ies(f.begin() + 24, f.end());
        EXPECT_NE(ies.end(), std::search(ies.begin(), ies.end(), kOsRequestIe.begin(), kOsRequestIe.end()));
        EXPECT_FALSE(wfd::p2p_attributes(ies).empty());
    }
    EXPECT_GT(searches, 0u) << "probe requests heard on channel 6";

    // Made discoverable on channel 6 (high availability), the device answers
    // the peer's searches with the OS's probe-response IE and its own name.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(device_port_, wfd::kOidDeviceListenChannel, {0, 0, 0, 0, 6, 0}));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(device_port_, wfd::kOidListenStateDiscoverability, {24, 0, 0, 0}));
    const size_t before = peer_->device().heard_to_me(sim_peers::kProbeResp).size();
    for (int i = 0; i < 20; i++) {
        peer_->search();
        plat::run_for_ms(50);
    }
    const std::vector<sim_peers::Frame> answers = peer_->device().heard_to_me(sim_peers::kProbeResp);
    ASSERT_GT(answers.size(), before) << "the listening device answered";
    const Bytes ies(answers.back().begin() + 36, answers.back().end());
    EXPECT_NE(ies.end(), std::search(ies.begin(), ies.end(), kOsResponseIe.begin(), kOsResponseIe.end()));
    EXPECT_EQ(kOwnName, device_name_in(ies));
    EXPECT_EQ(device_mac_, sim_peers::frame_addr(answers.back(), 2));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(device_port_, wfd::kOidListenStateDiscoverability, {0, 0, 0, 0}));

    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(device_port_));
    EXPECT_TRUE(scenario_->down().ok());
    expect_clean_air();
}

// The client port joins the peer's group directly (the peer started it
// without a negotiation).
TEST_F(WfdOnAir, TheClientPortJoinsTheGroupHandshakesAndCarriesCcmpData)
{
    ASSERT_NO_FATAL_FAILURE(up(wpa2_peer()));
    ASSERT_NO_FATAL_FAILURE(make_device_port());
    peer_->start_group();
    plat::run_for_ms(300);
    ASSERT_NO_FATAL_FAILURE(join_group(wfd::GroupId{kPeerDevice, kGroupSsid}, 81, 6));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(device_port_));
    EXPECT_TRUE(scenario_->down().ok());
    expect_clean_air();
    expect_air_decrypts(50);
}

// The whole Wi-Fi Direct road: discovery, the negotiation the peer wins,
// the client port on the interface address the request named joining the
// group the response named, data, the disconnect, both ports deleted.
TEST_F(WfdOnAir, TheOsDiscoversNegotiatesAndJoinsThePeersGroup)
{
    ASSERT_NO_FATAL_FAILURE(up(wpa2_peer()));
    ASSERT_NO_FATAL_FAILURE(make_device_port());
    const wfd::DiscoverComplete found = discover();
    ASSERT_TRUE(found.well_formed);
    ASSERT_NE(nullptr, peer_entry(found.list));

    Agreed agreed;
    ASSERT_NO_FATAL_FAILURE(negotiate(&agreed));
    EXPECT_EQ(kPeerDevice, agreed.group.device);
    EXPECT_EQ(kGroupSsid, agreed.group.ssid);
    EXPECT_EQ(81, agreed.op_class);
    EXPECT_EQ(6, agreed.channel);
    // The peer heard the request as the OS made it, and the confirmation.
    std::vector<sim_peers::P2pActionSeen> heard = peer_->device().heard_p2p_actions();
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ(sim_peers::kGoNegReq, heard[0].subtype);
    EXPECT_EQ(Bytes{7 << 1 | 1}, heard[0].values[4]) << "the OS's intent and tie breaker";
    EXPECT_EQ(Bytes(intended_.begin(), intended_.end()), heard[0].values[9]) << "the intended interface address";
    EXPECT_EQ(kOwnName, wfd::p2p_device_name(heard[0].values[13])) << "the device information the OS set";
    EXPECT_EQ(sim_peers::kGoNegConf, heard[1].subtype);
    EXPECT_EQ(Bytes{0}, heard[1].values[0]) << "confirmed";
    EXPECT_EQ(device_mac_, heard[1].from);
    plat::run_for_ms(300);
    ASSERT_NE(nullptr, peer_->group()) << "the peer started its group";

    ASSERT_NO_FATAL_FAILURE(join_group(agreed.group, agreed.op_class, agreed.channel));
    EXPECT_EQ(intended_, client_mac_) << "the client port took the interface address the request named";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(device_port_));
    EXPECT_TRUE(scenario_->down().ok());
    expect_clean_air();
    expect_air_decrypts(50);
    // tshark reads the negotiation: request, response, confirmation on 2437 MHz.
    if (kel_test::have_tshark()) {
        const std::vector<std::string> frames = kel_test::run_lines(
            "tshark -r " + pcap_path_ +
            " -Y 'wifi_p2p.public_action.subtype' -T fields -E separator='|' -e wifi_p2p.public_action.subtype "
            "-e radiotap.channel.freq -e wifi_p2p.go_intent 2>/dev/null");
        std::vector<std::string> kinds;
        for (const std::string& l : frames) {
            EXPECT_NE(std::string::npos, l.find("|2437|")) << l;
            if (kinds.empty() || kinds.back() != l.substr(0, l.find('|')))
                kinds.push_back(l.substr(0, l.find('|')));
        }
        EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), kinds) << "request, response, confirmation";
    }
}

// The OS answers the peer's response from inside its indication, on the
// direct path: the confirmation goes out and the peer starts its group.
TEST_F(WfdOnAir, AConfirmationSentFromInsideTheResponsesIndicationGoesOut)
{
    ASSERT_NO_FATAL_FAILURE(up(wpa2_peer()));
    ASSERT_NO_FATAL_FAILURE(make_device_port());
    ASSERT_TRUE(discover().well_formed);
    Agreed agreed;
    ASSERT_NO_FATAL_FAILURE(negotiate(&agreed, true));
    EXPECT_EQ(kGroupSsid, agreed.group.ssid);
    const std::vector<sim_peers::P2pActionSeen> heard = peer_->device().heard_p2p_actions();
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ(sim_peers::kGoNegConf, heard[1].subtype);
    plat::run_for_ms(300);
    EXPECT_NE(nullptr, peer_->group()) << "the peer started its group";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(device_port_));
    EXPECT_TRUE(scenario_->down().ok());
    expect_clean_air();
}

// The OS halts the adapter while its device port is discoverable after a
// discovery: the halt ends and leaves nothing (the deletion of a listening
// device's protocol object used to wait for good once the chip was down).
TEST_F(WfdOnAir, AHaltWhileTheDeviceListensEndsAndLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(make_device_port());
    EXPECT_TRUE(discover().well_formed);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(device_port_, wfd::kOidListenStateDiscoverability, {24, 0, 0, 0}));
    plat::run_for_ms(1000);
    EXPECT_TRUE(scenario_->down().ok()) << "halted, timers gone, nothing indicated after it";
}

}  // namespace
