// The whole driver as a Wi-Fi Direct group owner on the simulated kr7300,
// driven as the operating system drives it through the host: its Wi-Fi
// Direct service creates the group-owner port, gives it the device and
// group-owner capabilities, the device information, the group id and the
// start parameters, starts it and answers each association by the decision
// OID; the vendor's companion sets the owner's absences, CTWindow and
// opportunistic power save through its NIC-specific commands. A scripted
// P2P client probes, joins, exchanges data, learns the Notice of Absence,
// keeps its own frames out of the absences and asks for presence; the
// capture is read back for the absences (the client's frames and the
// owner's own) and by tshark. Also the owner's opportunistic power save,
// and port 0 made an owner by the operation-mode OID.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_companion.h"
#include "platform/host/host_wfd.h"
#include "platform/sim_control.h"
#include "sim/peers/scripted_p2p_client.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

namespace wfd = host::wfd;
namespace companion = host::companion;

const char kSsid[] = "DIRECT-kw";
constexpr uint8_t kGoChannel = 6;
const sim_peers::Mac kWired{0x02, 0x77, 0, 0, 0, 0x01};
const sim_peers::Mac kClientMac = sim_peers::P2pClientConfig{}.mac;
constexpr uint32_t kBeaconIntervalUs = 102400;
// The companion's commands to the group owners of the adapter.
constexpr ULONG kOwnersAbsences = 0xFFA31015;   // 5-byte entries {count, start ms, duration ms}
constexpr ULONG kOwnersOppPs = 0xFFA31017;      // a 32-bit switch
constexpr ULONG kOwnersCtWindow = 0xFFA31018;   // 32-bit, in TU
constexpr ULONG kModeExtensibleStation = 4;

uint64_t le64_at(const std::vector<uint8_t>& f, size_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | f[off + (size_t)i];
    return v;
}

// The attributes of the P2P elements among the elements from off on (id ->
// body, the first of each id); has_p2p tells whether there was one.
std::map<uint8_t, std::vector<uint8_t>> p2p_attributes(const std::vector<uint8_t>& f, size_t off, bool* has_p2p)
{
    std::map<uint8_t, std::vector<uint8_t>> out;
    *has_p2p = false;
    for (size_t at = off; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1]) {
        const uint8_t* e = &f[at + 2];
        const size_t len = f[at + 1];
        if (f[at] != 221 || len < 4 || e[0] != 0x50 || e[1] != 0x6F || e[2] != 0x9A || e[3] != 0x09)
            continue;
        *has_p2p = true;
        for (size_t a = 4; a + 3 <= len && a + 3 + (e[a + 1] | e[a + 2] << 8) <= len; a += 3 + (e[a + 1] | e[a + 2] << 8))
            out.emplace(e[a], std::vector<uint8_t>(e + a + 3, e + a + 3 + (e[a + 1] | e[a + 2] << 8)));
    }
    return out;
}

std::string mac_text(const sim_peers::Mac& m)
{
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

bool same(const std::vector<uint8_t>& a, const sim_peers::Mac& m) { return a.size() == 6 && std::equal(m.begin(), m.end(), a.begin()); }

class GoScenario : public kel_test::ScenarioTest {
protected:
    void SetUp() override
    {
        ScenarioTest::SetUp();
        pcap_path_ = "/tmp/kel_p2p_go_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.ap.channel = 1;
        config.pcap_path = pcap_path_;
        config.adapter_parameters = {{u"defaultApChannel", kGoChannel}, {u"defaultApPhyMode", 8}};
        scenario_ = std::make_unique<kelsim::Scenario>(config);
    }
    void TearDown() override
    {
        client_.reset();
        if (scenario_->adapter())
            scenario_->adapter()->set_indication_hook(nullptr);
        service_.reset();
        scenario_->down();
        plat::quiesce();
        scenario_.reset();
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_path_.c_str(), keep);
        std::remove(pcap_path_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }

    // The owner's P2P attributes as the OS's Wi-Fi Direct service gives them
    // to a group-owner port.
    void attributes(ULONG port, const sim_peers::Mac& device)
    {
        wfd::DeviceCapability cap;   // 0x25
        cap.service_discovery = cap.concurrent_operation = cap.invitation_procedure = true;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port, wfd::kOidDeviceCapability, wfd::encode(cap)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  service_->set(port, wfd::kOidGroupOwnerCapability, wfd::encode(wfd::GroupOwnerCapability{})));
        wfd::DeviceInfo info;
        info.address = device;
        info.name = "kelwifi-go";
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port, wfd::kOidDeviceInfo, wfd::encode(info)));
    }

    // The OS's group on a group-owner port: the attributes, the group id,
    // the start parameters and open security, then the start; every
    // association accepted inside its indication by the decision OID.
    void start_group(ULONG port, const sim_peers::Mac& device)
    {
        wfd::Service& os = *service_;
        ASSERT_NO_FATAL_FAILURE(attributes(port, device));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(port, wfd::kOidDesiredGroupId, wfd::encode(wfd::GroupId{device, kSsid})));
        wfd::GroupStart start;
        start.channel = kGoChannel;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(port, wfd::kOidGroupStartParameters, wfd::encode(start)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set_open(port));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set_packet_filter(port));
        scenario_->adapter()->set_indication_hook([this, port](const host::StatusRecord& r) {
            if (r.code != wfd::kIncomingAssociationRequestReceived || r.port != port || r.buffer.size() < 10)
                return;
            sim_peers::Mac peer;
            std::copy(r.buffer.begin() + 4, r.buffer.begin() + 10, peer.begin());
            decisions_.push_back(
                service_->direct_set(port, wfd::kOidIncomingAssociationDecision, wfd::association_decision(peer, true)));
        });
        ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(port, wfd::kOidStartGoRequest, {}));
        plat::run_for_ms(300);
    }

    // The adapter up and the OS's Wi-Fi Direct service on it.
    void up()
    {
        ASSERT_TRUE(scenario_->up().ok());
        service_ = std::make_unique<wfd::Service>(scenario_->host(), scenario_->adapter());
    }

    // The OS's group owner on the group-owner port it creates.
    void started()
    {
        ASSERT_NO_FATAL_FAILURE(up());
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->create_port(wfd::kModeGroupOwner, &owner_port_, &owner_));
        ASSERT_NO_FATAL_FAILURE(start_group(owner_port_, owner_));
    }

    // The client on the owner's channel, joined.
    void client_joins()
    {
        sim_peers::P2pClientConfig c;
        c.freq_mhz = 2407 + 5 * kGoChannel;
        c.ssid = kSsid;
        client_ = std::make_unique<sim_peers::P2pClientOnAir>(scenario_->air(), c);
        client_->start();
        plat::run_for_ms(300);
        ASSERT_TRUE(client_->associated()) << "client state " << (int)client_->station().state();
    }

    // The group owner started with its P2P attributes and the client joined.
    void owner_with_client()
    {
        ASSERT_NO_FATAL_FAILURE(started());
        // The client probes for "DIRECT-" with its P2P element and joins.
        client_joins();
    }

    // A command of the vendor's companion to the adapter's group owners.
    NDIS_STATUS companion_sets(ULONG code, const std::vector<uint8_t>& payload)
    {
        companion::Companion tool(scenario_->host(), scenario_->adapter());
        return tool.long_command(owner_port_, code, payload).status;
    }

    // tshark reads the capture without a malformed frame or an error. Probe
    // responses are left out: they carry the pre-standard HT elements tshark
    // stops at.
    void expect_clean_capture()
    {
        EXPECT_EQ("", kel_test::run_command("tshark -r " + pcap_path_ +
                                            " -Y '(_ws.malformed || _ws.expert.severity >= error) && "
                                            "!(wlan.fc.type_subtype == 5)' 2>/dev/null"))
            << "the capture decodes cleanly";
    }

    // A frame of the host from the DS to a client of the owner, on its port.
    void host_sends(const sim_peers::Mac& to, const std::vector<uint8_t>& body)
    {
        host::DataPath& dp = scenario_->data_path();
        host::SendFrame frame;
        frame.mdls = {std::vector<uint8_t>(dp.backfill(), 0)};
        std::vector<uint8_t>& f = frame.mdls[0];
        f.insert(f.end(), {0x08, 0x02, 0, 0});
        f.insert(f.end(), to.begin(), to.end());
        f.insert(f.end(), owner_.begin(), owner_.end());
        f.insert(f.end(), kWired.begin(), kWired.end());
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), body.begin(), body.end());
        frame.data_offset = dp.backfill();
        dp.send({frame}, owner_port_);
    }

    size_t indicated(const std::vector<uint8_t>& body)
    {
        size_t n = 0;
        for (const host::ReceiveIndication& r : scenario_->data_path().indications())
            n += r.port == owner_port_ && r.data.size() >= body.size() &&
                 std::equal(body.begin(), body.end(), r.data.end() - (ptrdiff_t)body.size());
        return n;
    }

    std::unique_ptr<wfd::Service> service_;
    ULONG owner_port_ = 0;
    sim_peers::Mac owner_{};
    std::vector<NDIS_STATUS> decisions_;
    std::unique_ptr<sim_peers::P2pClientOnAir> client_;
    std::string pcap_path_;
};

// The operation-mode OID makes port 0 a group owner in place of its
// station port: from then on port 0 answers as the owner (its mode, the
// group-owner OIDs a station port refuses) and beacons as one, with the
// owner's P2P element; the station port it replaced is freed (nothing is
// left at the end).
TEST_F(GoScenario, TheModeChangeMakesPortZeroTheGroupOwner)
{
    ASSERT_NO_FATAL_FAILURE(up());
    wfd::Service& os = *service_;
    auto mode_of_port_zero = [&]() {
        std::vector<uint8_t> mode(8, 0);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, os.query(0, wfd::kOidCurrentOperationMode, mode));
        return (ULONG)(mode[4] | mode[5] << 8 | mode[6] << 16 | (ULONG)mode[7] << 24);
    };
    EXPECT_EQ(kModeExtensibleStation, mode_of_port_zero());
    const std::vector<uint8_t> owner_capability = wfd::encode(wfd::GroupOwnerCapability{});
    EXPECT_NE(NDIS_STATUS_SUCCESS, os.set(0, wfd::kOidGroupOwnerCapability, owner_capability))
        << "a station port has no group owner";

    ASSERT_EQ(NDIS_STATUS_SUCCESS, os.set(0, wfd::kOidCurrentOperationMode, {0, 0, 0, 0, wfd::kModeGroupOwner, 0, 0, 0}));
    EXPECT_EQ(wfd::kModeGroupOwner, mode_of_port_zero());
    const sim_peers::Mac owner = scenario_->chip_mac();
    ASSERT_NO_FATAL_FAILURE(start_group(0, owner));

    ASSERT_NE(nullptr, scenario_->pcap());
    scenario_->pcap()->close();
    size_t beacons = 0, with_p2p = 0;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        const std::vector<uint8_t>& f = r.frame;
        if (kel_test::mgmt_subtype_of(f) != sim_peers::kBeacon || !same(kel_test::addr_of(f, 2), owner))
            continue;
        beacons++;
        bool has = false;
        const auto attrs = p2p_attributes(f, 36, &has);
        with_p2p += has && attrs.count(2) && attrs.at(2).size() == 2 && attrs.at(2)[0] == 0x25 &&
                    (attrs.at(2)[1] & 0x01);
    }
    EXPECT_GE(beacons, 2u) << "port 0 beacons as the owner";
    EXPECT_GE(with_p2p, 1u) << "with the owner's P2P Capability from the OIDs on port 0";
}

TEST_F(GoScenario, AP2pClientJoinsLearnsTheNoticeOfAbsenceAndKeepsOutOfTheAbsences)
{
    ASSERT_NO_FATAL_FAILURE(owner_with_client());
    const sim_peers::Mac owner = owner_;
    EXPECT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, decisions_) << "the OS accepted the client once";
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p'};
    ASSERT_TRUE(client_->send_data(kWired, up));
    plat::run_for_ms(50);
    EXPECT_EQ(1u, indicated(up)) << "the client's frame reached the host";
    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'n'};
    host_sends(kClientMac, down);
    plat::run_for_ms(50);
    size_t got = 0;
    for (const auto& d : client_->station().data_received())
        got += d.body == down;
    EXPECT_GE(got, 1u) << "the host's frame reached the client (a retry may repeat it)";

    // The companion's continuous absence: 20 ms of every beacon interval
    // from 10 ms after the reference TBTT.
    const uint64_t noa_set_us = (uint64_t)plat::now_us();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, companion_sets(kOwnersAbsences, {255, 10, 0, 20, 0}));
    plat::run_for_ms(300);
    const sim_peers::NoaHeard noa = client_->noa();
    ASSERT_TRUE(noa.present) << "the client heard the owner's Notice of Absence";
    ASSERT_EQ(1u, noa.desc.size());
    EXPECT_EQ(255, noa.desc[0].count);
    EXPECT_EQ(20000u, noa.desc[0].duration);
    EXPECT_EQ(kBeaconIntervalUs, noa.desc[0].interval);

    // Traffic both ways across many absences: nothing begins inside one.
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> body = up;
        body.push_back((uint8_t)i);
        client_->send_data(kWired, body);
        body = down;
        body.push_back((uint8_t)i);
        host_sends(kClientMac, body);
        plat::run_for_ms(7);
    }
    plat::run_for_ms(300);
    // A retry whose acknowledgement was lost reaches the client twice: each
    // frame is counted once.
    std::set<uint8_t> delivered;
    for (const auto& d : client_->station().data_received())
        if (d.body.size() == down.size() + 1 && std::equal(down.begin(), down.end(), d.body.begin()))
            delivered.insert(d.body.back());
    EXPECT_EQ(40u, delivered.size()) << "every frame of the host reached the client, between the absences";
    size_t up_got = 0;
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> body = up;
        body.push_back((uint8_t)i);
        up_got += indicated(body);
    }
    EXPECT_EQ(40u, up_got) << "every frame of the client reached the host";
    EXPECT_GT(client_->held(), 0u) << "the client held frames for the absences";

    // A Presence Request: the Presence Response carries the token, Status 0
    // and the NoA.
    ASSERT_TRUE(client_->send_presence_request(0x5C, {1, 5000, 0, 0}));
    plat::run_for_ms(200);
    const sim_peers::Frame* response = nullptr;
    for (const sim_peers::Frame& f : client_->p2p_actions())
        if (f.size() > 30 && f[29] == 2)
            response = &f;
    ASSERT_NE(nullptr, response) << "a Presence Response";
    EXPECT_EQ(0x5C, (*response)[30]) << "the request's dialog token";

    // A newcomer's probe: the probe response carries the NoA too.
    sim_peers::P2pClientConfig other;
    other.mac = {0x02, 0x5A, 0, 0, 0, 0x31};
    other.device = {0x02, 0x5A, 0, 0, 0, 0x30};
    other.freq_mhz = 2407 + 5 * kGoChannel;
    other.ssid = "DIRECT-none";   // probes, hears the answer, joins nothing
    sim_peers::P2pClientOnAir newcomer(scenario_->air(), other);
    newcomer.start();
    plat::run_for_ms(150);
    EXPECT_TRUE(newcomer.noa().present) << "the probe response to the newcomer carried the NoA";

    ASSERT_NE(nullptr, scenario_->pcap());
    scenario_->pcap()->close();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    ASSERT_FALSE(air.empty());
    // The owner's TSF against the capture's clock, from the time stamps of
    // its beacons; then every frame the client or the owner began while the
    // NoA was announced lies outside the absences.
    const uint32_t bi = kBeaconIntervalUs;
    int64_t offset = 0;
    bool offset_known = false, announced = false;
    uint64_t notice_us = 0;
    size_t checked = 0, owner_checked = 0, notices = 0, answers = 0, responses = 0, beacons = 0, beacons_noa = 0;
    for (const kel_test::PcapRecord& r : air) {
        const std::vector<uint8_t>& f = r.frame;
        const std::vector<uint8_t> ta = kel_test::addr_of(f, 2);
        const uint8_t subtype = kel_test::mgmt_subtype_of(f);
        if (subtype == sim_peers::kBeacon && same(ta, owner) && f.size() >= 36) {
            offset = (int64_t)le64_at(f, 24) - (int64_t)r.time_us - sim_air::Air::stamp_delay_us(r.rate_500k * 500u);
            offset_known = true;
        }
        if (subtype == sim_peers::kProbeResp && same(ta, owner) && same(kel_test::addr_of(f, 1), kClientMac)) {
            // The answer to the client's P2P probe: the owner's P2P element
            // with its Capability (group owner bit) and Device Info.
            bool has = false;
            const auto attrs = p2p_attributes(f, 36, &has);
            answers++;
            ASSERT_TRUE(has) << "the probe response carries the owner's P2P element";
            ASSERT_TRUE(attrs.count(2) && attrs.at(2).size() == 2);
            EXPECT_EQ(0x25, attrs.at(2)[0]) << "device capability";
            EXPECT_EQ(0x01, attrs.at(2)[1] & 0x01) << "group owner";
            ASSERT_TRUE(attrs.count(13));
            const std::string info(attrs.at(13).begin(), attrs.at(13).end());
            EXPECT_NE(std::string::npos, info.find("kelwifi-go")) << "the device name";
        }
        if (subtype == sim_peers::kAssocResp && same(ta, owner) && same(kel_test::addr_of(f, 1), kClientMac)) {
            bool has = false;
            p2p_attributes(f, 30, &has);
            responses++;
            EXPECT_TRUE(has) << "the association response to a P2P client carries a P2P element";
        }
        if (subtype == 13 && same(ta, owner) && f.size() > 30 && f[24] == 0x7F && f[29] == 0) {
            notices++;
            announced = true;
            notice_us = r.time_us;
            EXPECT_TRUE(same(kel_test::addr_of(f, 1), sim_peers::kBroadcastMac)) << "the Notice of Absence goes to all";
        }
        // Beacons from one interval after the Notice on (the one built just
        // before it may still go out without).
        if (subtype == sim_peers::kBeacon && same(ta, owner) && announced && r.time_us >= notice_us + bi) {
            sim_peers::NoaHeard in_beacon;
            beacons++;
            if (sim_peers::parse_noa(f, 36, &in_beacon) && in_beacon.desc.size() == 1 &&
                in_beacon.desc[0].duration == 20000 && in_beacon.desc[0].interval == bi)
                beacons_noa++;
            else
                ADD_FAILURE() << "beacon at " << r.time_us << " us without the NoA";
        }
        const bool client = same(ta, kClientMac), own = same(ta, owner);
        if (!offset_known || !announced || r.time_us < noa_set_us || !(client || own))
            continue;
        const uint32_t tsf = (uint32_t)((int64_t)r.time_us + offset);
        (own ? owner_checked : checked)++;
        EXPECT_FALSE(sim_peers::noa_absent(noa, tsf))
            << (own ? "owner's" : "client's") << " frame at " << r.time_us << " us, subtype " << (int)subtype << ", "
            << (tsf - noa.desc[0].start) % bi << " us into the beacon interval";
    }
    EXPECT_GE(checked, 40u);
    EXPECT_GE(owner_checked, 40u) << "the owner's frames (its beacons and data among them) checked too";
    EXPECT_GE(beacons, 10u) << "the owner beacons";
    EXPECT_EQ(beacons, beacons_noa) << "each beacon after the Notice of Absence carries the NoA";
    EXPECT_EQ(1u, notices) << "one Notice of Absence";
    EXPECT_GE(answers, 1u);
    EXPECT_EQ(1u, responses);

    if (!kel_test::have_tshark())
        return;
    expect_clean_capture();
    const std::string mac = mac_text(owner);
    EXPECT_EQ("0\t255\t20000\t102400", kel_test::run_command(
                                          "tshark -r " + pcap_path_ + " -Y 'wlan.fc.type_subtype == 13 && wlan.da == "
                                          "ff:ff:ff:ff:ff:ff && wlan.sa == " + mac +
                                          "' -T fields -e wifi_p2p.action.subtype -e wifi_p2p.noa.count_type -e "
                                          "wifi_p2p.noa.duration -e wifi_p2p.noa.interval 2>/dev/null")
                                          .substr(0, 18))
        << "the Notice of Absence as tshark reads it: subtype 0 and the absence";
    EXPECT_EQ("2\t92\t0\t255", kel_test::run_command(
                                   "tshark -r " + pcap_path_ + " -Y 'wlan.fc.type_subtype == 13 && wlan.sa == " + mac +
                                   " && wifi_p2p.action.subtype == 2' -T fields -e wifi_p2p.action.subtype -e "
                                   "wifi_p2p.action.dialog_token -e wifi_p2p.status -e wifi_p2p.noa.count_type "
                                   "2>/dev/null")
                                   .substr(0, 10))
        << "the Presence Response: subtype 2, the token, Status 0, the NoA";
}

// Opportunistic power save with a CTWindow of 10 TU: once its one client
// sleeps, the owner is on the air only from each TBTT to the end of the
// CTWindow; newcomers' probes and the host's frame for the sleeping client
// wait meanwhile. Awake again, the client gets the frame.
TEST_F(GoScenario, WithOppPsAndItsClientAsleepTheOwnerIsSilentFromTheCtWindowsEndToTheNextTbtt)
{
    ASSERT_NO_FATAL_FAILURE(owner_with_client());
    const sim_peers::Mac owner = owner_;

    constexpr uint32_t kCtWindowUs = 10 * 1024;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, companion_sets(kOwnersCtWindow, {10, 0, 0, 0})) << "CTWindow 10 TU";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, companion_sets(kOwnersOppPs, {1, 0, 0, 0})) << "opportunistic power save";
    plat::run_for_ms(300);
    ASSERT_TRUE(client_->noa().present) << "the owner announces its CTWindow";
    EXPECT_EQ(0x8A, client_->noa().ct_oppps) << "OppPS and CTWindow 10";
    EXPECT_TRUE(client_->noa().desc.empty());

    ASSERT_TRUE(client_->send_null(true));
    plat::run_for_ms(20);
    const uint64_t asleep_us = (uint64_t)plat::now_us();
    const std::vector<uint8_t> held = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'z', 'z'};
    host_sends(kClientMac, held);
    sim_peers::P2pClientConfig other;
    other.mac = {0x02, 0x5A, 0, 0, 0, 0x41};
    other.device = {0x02, 0x5A, 0, 0, 0, 0x40};
    other.freq_mhz = 2407 + 5 * kGoChannel;
    other.ssid = "DIRECT-none";
    sim_peers::P2pClientOnAir newcomer(scenario_->air(), other);
    for (int i = 0; i < 16; i++) {   // probes at phases spread over the beacon interval
        newcomer.start();
        plat::run_for_ms(37);
    }
    const uint64_t asleep_end_us = (uint64_t)plat::now_us();
    size_t got = 0;
    for (const auto& d : client_->station().data_received())
        got += d.body == held;
    EXPECT_EQ(0u, got) << "nothing for the sleeping client";

    ASSERT_TRUE(client_->send_null(false));
    plat::run_for_ms(300);
    got = 0;
    for (const auto& d : client_->station().data_received())
        got += d.body == held;
    EXPECT_GE(got, 1u) << "awake, the client gets the frame (a retry may repeat it)";

    ASSERT_NE(nullptr, scenario_->pcap());
    scenario_->pcap()->close();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    int64_t offset = 0;
    bool offset_known = false;
    size_t owner_frames = 0, beacons = 0, probes = 0;
    for (const kel_test::PcapRecord& r : air) {
        const std::vector<uint8_t>& f = r.frame;
        const uint8_t subtype = kel_test::mgmt_subtype_of(f);
        const bool own = same(kel_test::addr_of(f, 2), owner);
        if (own && subtype == sim_peers::kBeacon && f.size() >= 36) {
            offset = (int64_t)le64_at(f, 24) - (int64_t)r.time_us - sim_air::Air::stamp_delay_us(r.rate_500k * 500u);
            offset_known = true;
        }
        if (same(kel_test::addr_of(f, 2), other.mac) && subtype == 4 && r.time_us >= asleep_us &&
            r.time_us < asleep_end_us)
            probes++;
        if (!own || !offset_known || r.time_us < asleep_us || r.time_us >= asleep_end_us)
            continue;
        const uint32_t phase = (uint32_t)(((int64_t)r.time_us + offset) % kBeaconIntervalUs);
        owner_frames++;
        beacons += subtype == sim_peers::kBeacon;
        EXPECT_LT(phase, kCtWindowUs) << "the owner's frame (subtype " << (int)subtype << ") at " << r.time_us
                                      << " us begins " << phase << " us after its TBTT";
    }
    EXPECT_GE(beacons, 5u) << "the owner beacons while the client sleeps";
    EXPECT_GE(probes, 14u) << "the newcomer probed throughout";
    EXPECT_GT(owner_frames, beacons) << "more than beacons waited for the owner's presence";
}

}  // namespace
