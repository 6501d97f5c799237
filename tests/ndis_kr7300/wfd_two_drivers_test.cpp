// Two adapters of the whole driver, each on its own simulated kr7300 on one
// air, each driven only by the host as its operating system's Wi-Fi Direct
// service: A's device port is discoverable on channel 6, B's discovers it;
// B's GO negotiation request reaches A's service, which answers as owner
// (intent 15) with its group, B confirms; A starts its group-owner port
// with WPA2-PSK and is its authenticator, B's client port joins as the
// supplicant; CCMP data flows both ways; B leaves, every port is deleted,
// both adapters halt and nothing is left. tshark decodes and decrypts the air.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/host_authenticator.h"
#include "platform/host/host_companion.h"
#include "platform/host/host_data_path.h"
#include "platform/host/host_supplicant.h"
#include "platform/host/host_wfd.h"
#include "sim/peers/scripted_p2p_client.h"
#include "tests/ndis_kr7300/air_decryption.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"

namespace {

namespace wfd = host::wfd;
namespace companion = host::companion;
using wfd::Bytes;
using sim_peers::Mac;

const char kGroupSsid[] = "DIRECT-kA-kel";
const char kPassphrase[] = "two kelwifi adapters";
const Mac kBehindA{0x02, 0x11, 0x22, 0x33, 0x44, 0x0A};   // a host behind the owner
constexpr size_t kFramesEachWay = 100;

// The companion's commands and the P2P device port's private events.
constexpr ULONG kDevicePortOnOff = 0xFFA50020;
constexpr ULONG kDevicePortScan = 0xFFA5002C;      // private scan id, then the scan request
constexpr ULONG kDevicePortBssList = 0xFFA50027;
constexpr ULONG kDevicePortTag = 0x4B503242;       // the device port's events, told apart from other ports'
constexpr ULONG kPrivateScanDone = 0x10010007;     // private scan id, status
constexpr ULONG kOwnersAbsences = 0xFFA31015;      // 5-byte entries {count, start ms, duration ms}
constexpr uint32_t kBeaconIntervalUs = 100 * 1024;

// One adapter's Wi-Fi Direct side as its OS keeps it.
struct Side {
    std::unique_ptr<wfd::Service> service;
    ULONG device_port = 0, group_port = 0;
    Mac device{}, interface{};
};

class WfdTwoDrivers : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kelsim::ScenarioConfig config;
        config.adapters = 2;
        config.ap.channel = 11;   // the scripted access point, switched off
        make(config, "wfd_two_drivers");
    }
    void TearDown() override
    {
        for (size_t s = 0; scenario_ && s < scenario_->adapters(); s++)
            if (scenario_->adapter(s))
                scenario_->adapter(s)->set_indication_hook(nullptr);
        supplicant_.reset();
        authenticator_.reset();
        a_.service.reset();
        b_.service.reset();
        CapturedScenarioTest::TearDown();
    }

    // Both adapters up, the access point silent, each with its device port
    // configured as the OS does before it discovers.
    void up()
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        ASSERT_NO_FATAL_FAILURE(device_port(0, "kel-A", &a_));
        ASSERT_NO_FATAL_FAILURE(device_port(1, "kel-B", &b_));
    }
    void device_port(size_t s, const std::string& name, Side* side)
    {
        side->service = std::make_unique<wfd::Service>(scenario_->host(), scenario_->adapter(s));
        wfd::DeviceCapability cap;
        cap.concurrent_operation = cap.invitation_procedure = true;
        wfd::DeviceInfo info;
        info.name = name;
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  side->service->create_device_port(cap, info, nullptr, &side->device_port, &side->device));
        // The first interface address the adapter reported: the group port's.
        ASSERT_TRUE(side->service->interface_address(&side->interface));
    }

    // A data frame of the host on one side: to the DS from B's client, from
    // the DS on A's owner port; its body ends with the direction and number.
    host::SendFrame frame(host::DataPath& dp, uint8_t direction, const Mac& a1, const Mac& a2, const Mac& a3,
                          uint8_t tag, size_t i)
    {
        host::SendFrame f;
        f.mdls = {Bytes(dp.backfill(), 0)};
        Bytes& b = f.mdls[0];
        b.insert(b.end(), {0x08, direction, 0, 0});
        b.insert(b.end(), a1.begin(), a1.end());
        b.insert(b.end(), a2.begin(), a2.end());
        b.insert(b.end(), a3.begin(), a3.end());
        b.insert(b.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, tag, (uint8_t)i});
        f.data_offset = dp.backfill();
        return f;
    }
    // Frames indicated on the port whose body ends with the tag.
    static size_t indicated(const host::DataPath& dp, size_t from, ULONG port, uint8_t tag)
    {
        size_t n = 0;
        for (size_t i = from; i < dp.indications().size(); i++) {
            const host::ReceiveIndication& r = dp.indications()[i];
            n += r.port == port && r.data.size() > 32 && r.data[r.data.size() - 2] == tag;
        }
        return n;
    }

    void negotiate(uint8_t* op_class, uint8_t* channel);
    void form_group(uint8_t op_class, uint8_t channel);
    void absences();
    void private_scan_finds_owner();
    void leave_and_halt();
    void absences_on_the_air();

    std::mutex heard_lock_;
    std::vector<uint8_t> heard_rsn_;   // B's RSN element as A's OS heard it; heard_lock_
    std::unique_ptr<host::Authenticator> authenticator_;
    std::unique_ptr<host::Supplicant> supplicant_;
    std::vector<NDIS_STATUS> decisions_, a_keys_, b_keys_;
    Side a_, b_;
    // The absences' run: when A's companion set them, when B's host sent
    // each frame, when the last was sent.
    uint64_t absences_set_us_ = 0, absences_end_us_ = 0;
    std::vector<uint64_t> b_sends_us_;
};

std::string mac_text(const Mac& m)
{
    char b[18];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// The P2P attributes of a received negotiation frame, by id.
std::map<uint8_t, Bytes> attributes_of(const wfd::ReceivedNegotiation& r)
{
    std::map<uint8_t, Bytes> out;
    for (const auto& [id, body] : wfd::p2p_attributes(r.ies))
        out.emplace(id, body);
    return out;
}

// B discoverable, A finds it by a scan-only discovery and wins the
// negotiation (intent 15) against B's 3, both services answering on the
// direct path; the group's operating class and channel as B heard them.
void WfdTwoDrivers::negotiate(uint8_t* op_class, uint8_t* channel)
{
    wfd::Service& os_a = *a_.service;
    wfd::Service& os_b = *b_.service;

    // B is discoverable on channel 6; A's scan finds it.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.set(b_.device_port, wfd::kOidDeviceListenChannel, {0, 0, 0, 0, 6, 0}));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.set(b_.device_port, wfd::kOidListenStateDiscoverability, {24, 0, 0, 0}));
    plat::run_for_ms(50);
    wfd::DiscoverRequest find;
    find.type = 1;   // scan only: A's own device never listens before it owns the group
    find.filters = {{b_.device, 0x1, ""}};
    find.timeout_ms = 3000;
    size_t a_from = os_a.mark();
    ASSERT_EQ(wfd::kIndicationRequired, os_a.set(a_.device_port, wfd::kOidDiscoverRequest, wfd::encode(find)));
    host::StatusRecord r;
    ASSERT_TRUE(os_a.wait_for(a_from, a_.device_port, wfd::kDiscoverComplete, 6000, &r));
    const wfd::DiscoverComplete found = wfd::parse_discover_complete(r.buffer);
    ASSERT_TRUE(found.well_formed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, found.status);
    ASSERT_TRUE(std::any_of(found.list.begin(), found.list.end(),
                            [&](const wfd::DeviceEntry& e) { return e.transmitter == b_.device && e.freq_mhz == 2437; }))
        << "B in A's DISCOVER_COMPLETE, on its listen channel";

    // A's request (intent 15); B's service answers (intent 3), A confirms its group.
    Bytes token(1, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_a.query(a_.device_port, wfd::kOidGetDialogToken, token));
    wfd::GoNegotiationRequest req;
    req.dialog_token = token[0];
    req.peer = b_.device;
    req.intent = 15;
    req.intended_interface = a_.interface;
    a_from = os_a.mark();
    const size_t b_from = os_b.mark();
    ASSERT_EQ(wfd::kIndicationRequired, os_a.set(a_.device_port, wfd::kOidSendGoNegotiationRequest, wfd::encode(req)));
    ASSERT_TRUE(os_b.wait_for(b_from, b_.device_port, wfd::kReceivedGoNegotiationRequest, 3000, &r))
        << "B's service hears A's request";
    const wfd::ReceivedNegotiation heard = wfd::parse_received_negotiation(r.buffer);
    ASSERT_TRUE(heard.well_formed);
    EXPECT_EQ(a_.device, heard.peer);
    EXPECT_EQ(token[0], heard.dialog_token);
    EXPECT_EQ(Bytes{15 << 1 | 1}, attributes_of(heard)[4]) << "A's intent and tie breaker";
    EXPECT_EQ(Bytes(a_.interface.begin(), a_.interface.end()), attributes_of(heard)[9]) << "A's intended interface";

    wfd::GoNegotiationResponse resp;
    resp.peer = a_.device;
    resp.dialog_token = heard.dialog_token;
    resp.request_context = heard.context;
    resp.intent = 3;
    resp.intended_interface = b_.interface;
    resp.use_group_id = false;
    ASSERT_EQ(wfd::kIndicationRequired,
              os_b.direct_set(b_.device_port, wfd::kOidSendGoNegotiationResponse, wfd::encode(resp)));
    ASSERT_TRUE(os_a.wait_for(a_from, a_.device_port, wfd::kReceivedGoNegotiationResponse, 3000, &r))
        << "A's service hears B's response";
    const wfd::ReceivedNegotiation answer = wfd::parse_received_negotiation(r.buffer);
    ASSERT_TRUE(answer.well_formed);
    std::map<uint8_t, Bytes> attr = attributes_of(answer);
    EXPECT_EQ(Bytes{0}, attr[0]) << "accepted";
    EXPECT_EQ(Bytes{3 << 1}, attr[4]) << "B's intent: 3, A owns the group";
    EXPECT_EQ(Bytes(b_.interface.begin(), b_.interface.end()), attr[9]) << "B's intended interface";

    wfd::GoNegotiationConfirmation conf;
    conf.peer = b_.device;
    conf.dialog_token = answer.dialog_token;
    conf.response_context = answer.context;
    conf.group = {a_.device, kGroupSsid};
    ASSERT_EQ(wfd::kIndicationRequired,
              os_a.direct_set(a_.device_port, wfd::kOidSendGoNegotiationConfirmation, wfd::encode(conf)));
    ASSERT_TRUE(os_b.wait_for(b_from, b_.device_port, wfd::kReceivedGoNegotiationConfirmation, 3000, &r))
        << "B's service hears the confirmation";
    const wfd::ReceivedNegotiation confirmed = wfd::parse_received_confirmation(r.buffer);
    ASSERT_TRUE(confirmed.well_formed);
    attr = attributes_of(confirmed);
    EXPECT_EQ(Bytes{0}, attr[0]) << "confirmed";
    ASSERT_GE(attr[15].size(), 6u) << "A's Group ID";
    EXPECT_EQ(Bytes(a_.device.begin(), a_.device.end()), Bytes(attr[15].begin(), attr[15].begin() + 6));
    EXPECT_EQ(kGroupSsid, std::string(attr[15].begin() + 6, attr[15].end()));
    ASSERT_EQ(5u, attr[17].size()) << "A's Operating Channel";
    *op_class = attr[17][3];
    *channel = attr[17][4];
    EXPECT_TRUE(os_b.wait_for(b_from, b_.device_port, wfd::kGoNegotiationResponseSendComplete, 1000));
    EXPECT_TRUE(os_a.wait_for(a_from, a_.device_port, wfd::kGoNegotiationConfirmationSendComplete, 1000));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.set(b_.device_port, wfd::kOidListenStateDiscoverability, {0, 0, 0, 0}));
    EXPECT_EQ(81, *op_class);
    EXPECT_EQ(11, *channel) << "the adapter's operating channel";
}

TEST_F(WfdTwoDrivers, TwoAdaptersDiscoverEachOtherAndNegotiateTheGroup)
{
    ASSERT_NO_FATAL_FAILURE(up());
    uint8_t op_class = 0, channel = 0;
    ASSERT_NO_FATAL_FAILURE(negotiate(&op_class, &channel));
    wfd::Service& os_a = *a_.service;
    wfd::Service& os_b = *b_.service;

    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_b.delete_port(b_.device_port));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_a.delete_port(a_.device_port));
    EXPECT_TRUE(scenario_->down().ok()) << "both halted, timers gone, nothing indicated after";
    expect_clean_air();
    if (kel_test::have_tshark()) {
        const std::vector<std::string> frames = kel_test::run_lines(
            "tshark -r " + pcap_path_ + " -Y 'wifi_p2p.public_action.subtype' -T fields -E separator='|' "
            "-e wifi_p2p.public_action.subtype -e wlan.sa 2>/dev/null");
        std::vector<std::string> kinds;
        for (const std::string& l : frames)
            if (kinds.empty() || kinds.back() != l)
                kinds.push_back(l);
        EXPECT_EQ((std::vector<std::string>{"0|" + mac_text(a_.device), "1|" + mac_text(b_.device), "2|" + mac_text(a_.device)}), kinds)
            << "request from A, response from B, confirmation from A";
    }
}

// A starts its WPA2 group as the OS starts a group it owns (group id,
// start parameters, security, the host its authenticator); B's client port
// joins it as the OS joins a group (group id, join parameters, security,
// the host its supplicant); CCMP data both ways; B leaves; every port goes.
void WfdTwoDrivers::form_group(uint8_t op_class, uint8_t channel)
{
    wfd::Service& os_a = *a_.service;
    wfd::Service& os_b = *b_.service;
    // A's group: the owner port on its interface address, WPA2-PSK, the
    // host deciding each association and running the four-way handshake.
    Mac owner{};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_a.create_port(wfd::kModeGroupOwner, &a_.group_port, &owner));
    EXPECT_EQ(a_.interface, owner) << "the interface address the response named";
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              os_a.set(a_.group_port, wfd::kOidDesiredGroupId, wfd::encode(wfd::GroupId{a_.device, kGroupSsid})));
    wfd::GroupStart start;
    start.op_class = op_class;
    start.channel = channel;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_a.set(a_.group_port, wfd::kOidGroupStartParameters, wfd::encode(start)));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_a.set_wpa2_psk(a_.group_port));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_a.set_packet_filter(a_.group_port));
    host::AuthenticatorConfig ac;
    ac.passphrase = kPassphrase;
    ac.ssid = kGroupSsid;
    ac.own = owner;
    ac.port = a_.group_port;
    authenticator_ = std::make_unique<host::Authenticator>(
        scenario_->adapter(0), ac, [&](const host::KeyToInstall& k) { a_keys_.push_back(os_a.install_key(a_.group_port, k)); },
        [&](const Mac& peer) {
            Bytes d = {0x80, 1, 12, 0};
            d.insert(d.end(), peer.begin(), peer.end());
            d.insert(d.end(), {15, 0});
            os_a.set(a_.group_port, wfd::kOidDisassociatePeerRequest, d);
        });
    const ULONG group_port = a_.group_port;
    scenario_->adapter(0)->set_indication_hook([&, group_port](const host::StatusRecord& s) {
        if (authenticator_)
            authenticator_->on_status(s);
        if (s.code != wfd::kIncomingAssociationRequestReceived || s.port != group_port || s.buffer.size() < 10)
            return;
        {
            std::lock_guard<std::mutex> hold(heard_lock_);
            heard_rsn_ = host::rsn_of_request(s.buffer);
        }
        Mac peer;
        std::copy(s.buffer.begin() + 4, s.buffer.begin() + 10, peer.begin());
        decisions_.push_back(os_a.direct_set(group_port, wfd::kOidIncomingAssociationDecision,
                                             wfd::association_decision(peer, true)));
    });
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_a.set(a_.group_port, wfd::kOidStartGoRequest, {}));
    plat::run_for_ms(300);

    // B's client port joins it as the supplicant.
    Mac client{};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.create_port(wfd::kModeClient, &b_.group_port, &client));
    EXPECT_EQ(b_.interface, client) << "the interface address the request named";
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              os_b.set(b_.group_port, wfd::kOidDesiredGroupId, wfd::encode(wfd::GroupId{a_.device, kGroupSsid})));
    // The group formed already and the passphrase is known: no WPS to wait for.
    wfd::GroupJoin join;
    join.op_class = op_class;
    join.channel = channel;
    join.in_group_formation = false;
    join.wait_for_wps_ready = false;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.set(b_.group_port, wfd::kOidGroupJoinParameters, wfd::encode(join)));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.set_wpa2_psk(b_.group_port));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.set_packet_filter(b_.group_port));
    host::SupplicantConfig sc;
    sc.passphrase = kPassphrase;
    sc.ssid = kGroupSsid;
    sc.own = client;
    sc.bssid = owner;
    sc.port = b_.group_port;
    const size_t joining = os_b.mark();
    // B's OS knows the RSN element its association request carried: as A's OS heard it.
    sc.station_rsn = [this]() {
        std::lock_guard<std::mutex> hold(heard_lock_);
        return heard_rsn_;
    };
    supplicant_ = std::make_unique<host::Supplicant>(scenario_->adapter(1), sc, [&](const host::KeyToInstall& k) {
        b_keys_.push_back(os_b.install_key(b_.group_port, k));
    });
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.set(b_.group_port, wfd::kOidConnectToGroupRequest, {}));
    ASSERT_TRUE(os_b.wait_for(joining, b_.group_port, wfd::kConnectionCompletion, 10000)) << "B joined";
    plat::run_for_ms(1500);
    const std::vector<host::StatusRecord> done = os_b.since(joining, b_.group_port, wfd::kAssociationCompletion);
    ASSERT_EQ(1u, done.size());
    const wfd::AssociationCompletion completion = wfd::parse_association_completion(done[0].buffer);
    EXPECT_EQ(owner, completion.peer);
    EXPECT_EQ(0u, completion.status);
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, decisions_) << "A's OS accepted B once";
    const host::Authenticator::Station* at_a = authenticator_->station(client);
    ASSERT_NE(nullptr, at_a);
    EXPECT_TRUE(at_a->keyed) << "the four-way handshake ended at A";
    EXPECT_EQ(1u, supplicant_->handshake().handshakes());
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}), b_keys_) << "B's pairwise and group keys";
    EXPECT_FALSE(a_keys_.empty());
    for (NDIS_STATUS k : a_keys_)
        EXPECT_EQ(NDIS_STATUS_SUCCESS, k);

    // Data both ways in rounds: B's host to a host behind A, A's host to B.
    host::DataPath& dp_a = host::DataPath::of(scenario_->adapter(0));
    host::DataPath& dp_b = host::DataPath::of(scenario_->adapter(1));
    const size_t a_seen = dp_a.indications().size(), b_seen = dp_b.indications().size();
    const size_t a_done = dp_a.completions().size(), b_done = dp_b.completions().size();
    for (size_t at = 0; at < kFramesEachWay; at += 10) {
        std::vector<host::SendFrame> up, down;
        for (size_t i = at; i < at + 10; i++) {
            up.push_back(frame(dp_b, 0x01, owner, client, kBehindA, 'u', i));
            down.push_back(frame(dp_a, 0x02, client, owner, kBehindA, 'd', i));
        }
        dp_b.send(up, b_.group_port);
        dp_a.send(down, a_.group_port);
        plat::run_for_ms(100);
        dp_a.return_indications();
        dp_b.return_indications();
    }
    plat::run_for_ms(500);
    dp_a.return_indications();
    dp_b.return_indications();
    auto completed_ok = [](const host::DataPath& dp, size_t from) {
        size_t n = 0;
        for (size_t i = from; i < dp.completions().size(); i++)
            n += dp.completions()[i].status == NDIS_STATUS_SUCCESS;
        return n;
    };
    EXPECT_EQ(kFramesEachWay, completed_ok(dp_b, b_done)) << "B's frames sent";
    EXPECT_EQ(kFramesEachWay, completed_ok(dp_a, a_done)) << "A's frames sent";
    EXPECT_EQ(kFramesEachWay, indicated(dp_a, a_seen, a_.group_port, 'u')) << "B's frames up at A";
    EXPECT_EQ(kFramesEachWay, indicated(dp_b, b_seen, b_.group_port, 'd')) << "A's frames up at B";
}


uint64_t le64_at(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && at + i < b.size(); i++)
        v |= (uint64_t)b[at + i] << (8 * i);
    return v;
}

// A listener on A's channel while it lives: A's beacons as they are heard
// (A's TSF from their time stamps, the absence they announce).
struct OwnerBeacons : sim_air::AirRadio {
    OwnerBeacons(sim_air::Air& air, const Mac& owner, uint16_t freq_mhz) : air(air), owner(owner)
    {
        const uint8_t listener[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x0B};
        air.join(this, listener, freq_mhz);
    }
    ~OwnerBeacons() override { air.leave(this); }
    sim_air::Air& air;
    const Mac owner;
    std::vector<sim_air::AirFrame> heard;
    void air_receive(const sim_air::AirFrame& f) override
    {
        if (f.bytes.size() >= 36 && f.bytes[0] == 0x80 && std::equal(owner.begin(), owner.end(), f.bytes.begin() + 10))
            heard.push_back(f);
    }
    bool air_acknowledges() const override { return false; }
};

// A's companion announces a continuous absence on A's group: 40 ms of every
// beacon interval, from 10 ms after A's next TBTT. Reckoning A's TSF from
// its beacons as they are heard, B's host then sends to a host behind A
// just before, at and after the starts of A's absences, in the middle and
// at the end, round after round; every frame gets there, between the
// absences (the capture is read for them once it is closed).
void WfdTwoDrivers::absences()
{
    // A's OS gives its group's P2P element (the P2P Capability: group owner)
    // to the beacons and probe responses, which the owner's absences join.
    wfd::AdditionalIe ies;
    ies.beacon = ies.probe_response = {0xDD, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x01};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, a_.service->set(a_.group_port, wfd::kOidAdditionalIe, wfd::encode(ies)));
    OwnerBeacons watch(scenario_->air(), a_.interface, 2462);   // A's channel, 11
    companion::Companion a(scenario_->host(), scenario_->adapter(0));
    absences_set_us_ = (uint64_t)plat::now_us();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, a.long_command(a_.group_port, kOwnersAbsences, {255, 10, 0, 40, 0}).status);
    plat::run_for_ms(300);

    host::DataPath& dp_a = host::DataPath::of(scenario_->adapter(0));
    host::DataPath& dp_b = host::DataPath::of(scenario_->adapter(1));
    // B's host sends one frame tagged tag at each point (microseconds from
    // the start of one of A's absences), round after round, noting when for
    // the check of the air when noted; every frame must be sent and come up
    // at A.
    auto send_around = [&](const std::vector<int64_t>& points, int rounds, uint8_t tag, bool noted) {
        const size_t a_seen = dp_a.indications().size(), b_done = dp_b.completions().size();
        size_t frames = 0;
        for (int round = 0; round < rounds; round++) {
            ASSERT_FALSE(watch.heard.empty());
            const sim_air::AirFrame& last = watch.heard.back();
            sim_peers::NoaHeard noa;
            ASSERT_TRUE(sim_peers::parse_noa(last.bytes, 36, &noa) && noa.desc.size() == 1)
                << "A's beacon announces it";
            const int64_t offset = (int64_t)le64_at(last.bytes, 24) - (int64_t)last.timestamp_us -
                                   sim_air::Air::stamp_delay_us(last.rate_kbps);   // A's TSF minus the clock
            const sim_peers::NoaDescriptor& d = noa.desc[0];
            const int64_t now = plat::now_us();
            const uint32_t tsf = (uint32_t)(now + offset);
            // The next start at least 1 ms ahead.
            const uint32_t k = (uint32_t)(tsf + 1000 - d.start) / d.interval + 1;
            const int64_t start = now + (int32_t)(d.start + k * d.interval - tsf);
            for (int64_t at : points) {
                plat::run_for_us(start + at - plat::now_us());
                if (noted)
                    b_sends_us_.push_back((uint64_t)plat::now_us());
                dp_b.send({frame(dp_b, 0x01, a_.interface, b_.interface, kBehindA, tag, frames++)}, b_.group_port);
            }
            plat::run_for_ms(45);
            dp_a.return_indications();
        }
        plat::run_for_ms(300);
        dp_a.return_indications();
        size_t sent = 0;
        for (size_t i = b_done; i < dp_b.completions().size(); i++)
            sent += dp_b.completions()[i].status == NDIS_STATUS_SUCCESS;
        EXPECT_EQ(frames, sent) << "B's frames sent";
        EXPECT_EQ(frames, indicated(dp_a, a_seen, a_.group_port, tag)) << "B's frames up at A";
    };
    // Microseconds from an absence's start: before it, just inside it
    // (past the client's reckoning of A's TSF, which holds offsets under
    // 80 µs for none), in its middle, at its end and after it.
    ASSERT_NO_FATAL_FAILURE(send_around({-300, 100, 250, 400, 20000, 39900, 40100}, 16, 'n', true));
    absences_end_us_ = (uint64_t)plat::now_us();

    // A clump at the very start, where B's client pauses its BSS node while
    // frames wait behind one the chip holds: they and all that follow still
    // go out. Outside the run whose air is checked, as B's reckoning lags
    // A's by some tens of µs and part of the clump goes out inside the
    // absence.
    SCOPED_TRACE("a clump of sends at the absences' starts");
    ASSERT_NO_FATAL_FAILURE(send_around({-300, 1, 3, 6, 10, 20, 20000, 39900}, 4, 'c', false));
}

// The capture of the absences' run: A's beacons from one interval after its
// Notice of Absence carry the absence; A's TSF against the capture's clock
// from their time stamps; nothing B transmits to A (its frames and its
// acknowledgements of A's) begins inside an absence, though B's host sent
// into many of them.
void WfdTwoDrivers::absences_on_the_air()
{
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    ASSERT_FALSE(air.empty());
    const Mac owner = a_.interface, client = b_.interface;
    auto is = [](const std::vector<uint8_t>& a, const Mac& m) { return a.size() == 6 && std::equal(a.begin(), a.end(), m.begin()); };
    const Mac broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    sim_peers::NoaHeard noa;
    int64_t offset = 0;   // A's TSF minus the capture's clock
    bool offset_known = false;
    uint64_t notice_us = 0;
    size_t notices = 0, beacons = 0, beacons_noa = 0, checked = 0;
    std::vector<std::pair<uint64_t, int64_t>> offsets;   // capture time, A's offset from then on
    for (const kel_test::PcapRecord& r : air) {
        if (r.time_us < absences_set_us_ || r.time_us > absences_end_us_)
            continue;
        const std::vector<uint8_t>& f = r.frame;
        const uint8_t subtype = kel_test::mgmt_subtype_of(f);
        const std::vector<uint8_t> ta = kel_test::addr_of(f, 2), ra = kel_test::addr_of(f, 1);
        if (subtype == 13 && is(ta, owner) && f.size() > 30 && f[24] == 0x7F && f[29] == 0) {
            notices++;
            notice_us = r.time_us;
            EXPECT_TRUE(is(ra, broadcast)) << "the Notice of Absence goes to all";
        }
        if (subtype == 8 && is(ta, owner) && f.size() >= 36) {
            offset = (int64_t)le64_at(f, 24) - (int64_t)r.time_us - sim_air::Air::stamp_delay_us(r.rate_500k * 500u);
            offset_known = true;
            offsets.emplace_back(r.time_us, offset);
            if (notices && r.time_us >= notice_us + kBeaconIntervalUs) {
                beacons++;
                sim_peers::NoaHeard heard;
                if (sim_peers::parse_noa(f, 36, &heard) && heard.desc.size() == 1 && heard.desc[0].count == 255 &&
                    heard.desc[0].duration == 40000 && heard.desc[0].interval == kBeaconIntervalUs) {
                    beacons_noa++;
                    noa = heard;
                } else {
                    ADD_FAILURE() << "A's beacon at " << r.time_us << " us without the absence";
                }
            }
        }
        // B's frames to A, and what answers A's frames: the acknowledgement
        // and Block Ack, which name no transmitter or B.
        const bool from_b = is(ra, owner) && (ta.empty() || is(ta, client));
        if (!from_b || !offset_known || !noa.present)
            continue;
        checked++;
        const uint32_t tsf = (uint32_t)((int64_t)r.time_us + offset);
        const bool away = sim_peers::noa_absent(noa, tsf);
        EXPECT_FALSE(away) << "B's frame (type " << std::hex << (int)f[0] << std::dec << ") at " << r.time_us << " us, "
                           << (tsf - noa.desc[0].start) % kBeaconIntervalUs << " us into A's beacon interval";
    }
    EXPECT_EQ(1u, notices) << "one Notice of Absence";
    EXPECT_GE(beacons, 15u) << "A beacons through the run";
    EXPECT_EQ(beacons, beacons_noa) << "each of A's beacons carries the absence";
    EXPECT_GE(checked, 112u) << "B's frames to A in the run";
    // B's host sent into the absences: B held those frames.
    ASSERT_TRUE(noa.present);
    size_t sent_away = 0;
    for (uint64_t t : b_sends_us_) {
        int64_t at = offsets.front().second;
        for (const auto& [when, o] : offsets)
            if (when <= t)
                at = o;
        sent_away += sim_peers::noa_absent(noa, (uint32_t)((int64_t)t + at));
    }
    EXPECT_GE(sent_away, 80u) << "B's host sent into A's absences";

    // A's answers to the probes of B's device port (a P2P element in them)
    // carry the absence too.
    size_t answers = 0;
    for (const kel_test::PcapRecord& r : air) {
        const std::vector<uint8_t>& f = r.frame;
        if (r.time_us < absences_end_us_ || kel_test::mgmt_subtype_of(f) != 5 || !is(kel_test::addr_of(f, 2), owner))
            continue;
        sim_peers::NoaHeard heard;
        answers++;
        EXPECT_TRUE(sim_peers::parse_noa(f, 36, &heard) && heard.desc.size() == 1 &&
                    heard.desc[0].start == noa.desc[0].start && heard.desc[0].duration == 40000)
            << "A's probe response at " << r.time_us << " us with the absence";
    }
    EXPECT_GE(answers, 1u) << "A answered B's device port";

    if (!kel_test::have_tshark())
        return;
    // tshark reads the absence in A's beacons (it stops short of it in the
    // probe responses, at their pre-standard HT elements).
    const std::vector<std::string> lines = kel_test::run_lines(
        "tshark -r " + pcap_path_ + " -Y 'wlan.fc.type_subtype == 8 && wlan.sa == " + mac_text(owner) +
        " && wifi_p2p.noa.duration' -T fields -E separator='|' -e wifi_p2p.noa.count_type -e wifi_p2p.noa.duration "
        "-e wifi_p2p.noa.interval -e wifi_p2p.noa.start_time 2>/dev/null");
    EXPECT_GE(lines.size(), beacons) << "A's beacons with the absence";
    for (const std::string& l : lines)
        EXPECT_EQ("255|40000|102400|" + std::to_string(noa.desc[0].start), l);
}

// A wildcard active scan of every channel as a P2P device probes: its
// probe requests carry a P2P element (the P2P Capability attribute).
Bytes p2p_scan_request()
{
    const Bytes p2p{0xDD, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00};
    Bytes b(DOT11_SCAN_BUFFER + DOT11_SSID_SIZE, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    put(DOT11_SCAN_BSS_TYPE, 3);
    std::fill(b.begin() + DOT11_SCAN_BSSID, b.begin() + DOT11_SCAN_BSSID + 6, 0xFF);
    put(DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_ACTIVE);
    put(DOT11_SCAN_SSID_COUNT, 1);
    put(DOT11_SCAN_USE_REQUEST_IE, 1);
    put(DOT11_SCAN_PHY_INFOS_OFFSET, DOT11_SSID_SIZE);
    put(DOT11_SCAN_IES_OFFSET, DOT11_SSID_SIZE);
    put(DOT11_SCAN_IES_LENGTH, (uint32_t)p2p.size());
    b.insert(b.end(), p2p.begin(), p2p.end());
    return b;
}

// The BSSIDs and SSIDs of a BSS list's entries (the extension's answer:
// a byte-array header, then DOT11_BSS_ENTRY records with their elements).
std::vector<std::pair<Mac, std::string>> bss_entries(const Bytes& answer)
{
    std::vector<std::pair<Mac, std::string>> out;
    if (answer.size() < 12)
        return out;
    const size_t end = std::min<size_t>(answer.size(), 12 + (size_t)kelsim::u32_at(answer, 4));
    for (size_t at = 12; at + 64 <= end;) {
        const size_t ies = kelsim::u32_at(answer, at + 60);
        if (at + 64 + ies > end)
            break;
        Mac bssid;
        std::copy(answer.begin() + (long)at + 16, answer.begin() + (long)at + 22, bssid.begin());
        std::string ssid;
        const uint8_t* e = answer.data() + at + 64;
        for (size_t i = 0; i + 2 <= ies && i + 2 + e[i + 1] <= ies; i += 2 + e[i + 1])
            if (e[i] == 0) {
                ssid.assign((const char*)e + i + 2, e[i + 1]);
                break;
            }
        out.emplace_back(bssid, ssid);
        at += 64 + ies;
    }
    return out;
}

// B's companion creates a P2P device port beside B's station port; its
// private scan ends with the private event (the scan's id, status 0) on
// B's default port, its BSS list holds A's group, and it goes again.
void WfdTwoDrivers::private_scan_finds_owner()
{
    companion::Companion b(scenario_->host(), scenario_->adapter(1));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, b.long_command(0, kDevicePortOnOff, {1, 0, 0, 0}).status);
    constexpr uint32_t kScanId = 0x5CA1;
    Bytes scan(4, 0);
    std::memcpy(scan.data(), &kScanId, 4);
    const Bytes request = p2p_scan_request();
    scan.insert(scan.end(), request.begin(), request.end());
    const size_t from = b.mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, b.long_command(0, kDevicePortScan, scan).status);
    companion::PrivateIndication done;
    ASSERT_TRUE(b.wait_for(from, kDevicePortTag, kPrivateScanDone, 15000, &done)) << "the private scan ended";
    EXPECT_EQ(0u, done.port) << "on B's default port, not the device port's own number";
    EXPECT_EQ((Bytes{0xA1, 0x5C, 0, 0, 0, 0, 0, 0}), done.data) << "its id, status 0";
    EXPECT_EQ(1u, b.since(from, kDevicePortTag, kPrivateScanDone).size());

    const companion::CommandResult list = b.long_command(0, kDevicePortBssList, Bytes(16 * 1024, 0), companion::kMethod);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, list.status);
    const std::vector<std::pair<Mac, std::string>> found = bss_entries(list.payload);
    EXPECT_TRUE(std::count(found.begin(), found.end(), std::make_pair(a_.interface, std::string(kGroupSsid))) == 1)
        << "A's group in the device port's scan results (" << found.size() << " entries)";

    ASSERT_EQ(NDIS_STATUS_SUCCESS, b.long_command(0, kDevicePortOnOff, {0, 0, 0, 0}).status);
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, b.long_command(0, kDevicePortBssList, Bytes(64, 0), companion::kMethod).status)
        << "no device port any more";
}

// B leaves; every port goes; both adapters halt; tshark reads the air.
void WfdTwoDrivers::leave_and_halt()
{
    wfd::Service& os_a = *a_.service;
    wfd::Service& os_b = *b_.service;
    const Mac owner = a_.interface;
    const size_t leaving = os_b.mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, os_b.set(b_.group_port, wfd::kOidDisconnectFromGroupRequest, {}));
    plat::run_for_ms(1000);
    const std::vector<host::StatusRecord> gone = os_b.since(leaving, b_.group_port, wfd::kDisassociation);
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(7u, kelsim::u32_at(gone[0].buffer, 12)) << "disassociated by B's OS";
    supplicant_.reset();
    scenario_->adapter(0)->set_indication_hook(nullptr);
    authenticator_.reset();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_b.delete_port(b_.group_port));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_a.delete_port(a_.group_port));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_b.delete_port(b_.device_port));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, os_a.delete_port(a_.device_port));
    EXPECT_TRUE(scenario_->down().ok()) << "both halted, timers gone, nothing indicated after";
    plat::quiesce();
    scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    // Nothing malformed but the owner's answers to a station with the
    // pre-standard HT elements (ids 51 and 52 beside 45 and 61), which tshark
    // reads as the later standard's elements of those ids.
    for (const std::string& line :
         kel_test::tshark_bad_frame_fields(pcap_path_, "-e wlan.fc.type_subtype -e wlan.sa -e wlan.tag.number")) {
        const std::string n = line.substr(0, line.find('|'));
        const std::string f = line.substr(std::min(line.size(), n.size() + 1));
        const bool answer = f.rfind("0x0005|" + mac_text(owner) + "|", 0) == 0 || f.rfind("0x0001|" + mac_text(owner) + "|", 0) == 0;
        EXPECT_TRUE(answer && f.find(",45,51,") != std::string::npos && f.find(",61,52") != std::string::npos)
            << "frame " << n << ": " << f;
    }

    // tshark with the group's passphrase opens the handshake and every frame each way.
    kel_test::expect_air_opens(pcap_path_, kPassphrase, kGroupSsid, kFramesEachWay);
}

// The group formed by the OS's requests alone, no discovery before it.
TEST_F(WfdTwoDrivers, TwoAdaptersFormAGroupAndCarryCcmpDataBothWays)
{
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(form_group(81, 11));
    ASSERT_NO_FATAL_FAILURE(leave_and_halt());
}

// The whole road: A discovers B and wins the negotiation, then starts the
// group on the channel it named, after its device port's scans; B joins.
TEST_F(WfdTwoDrivers, TheNegotiationsWinnerStartsItsGroupAndTheOtherJoins)
{
    ASSERT_NO_FATAL_FAILURE(up());
    uint8_t op_class = 0, channel = 0;
    ASSERT_NO_FATAL_FAILURE(negotiate(&op_class, &channel));
    ASSERT_NO_FATAL_FAILURE(form_group(op_class, channel));
    ASSERT_NO_FATAL_FAILURE(absences());
    ASSERT_NO_FATAL_FAILURE(private_scan_finds_owner());
    ASSERT_NO_FATAL_FAILURE(leave_and_halt());
    ASSERT_NO_FATAL_FAILURE(absences_on_the_air());
}

}  // namespace
