// The whole driver as a soft access point on the simulated kr7300, driven
// only as the operating system drives it through the host: the operation
// mode, security and SSID OIDs, the start request (held until the BSS runs),
// the incoming-association indications answered inside the indication by
// the decision OID, data both ways, a second station (a frame between the
// stations goes up and the host sends it down again), a refused station, a
// departure, and the halt; the access point stopped by the OS's 802.11
// reset request; scripted stations on the air. The capture is read back by
// tshark.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oids.h"
#include "ndis/port_main.h"
#include "platform/host/host.h"
#include "platform/host/host_authenticator.h"
#include "platform/sim_control.h"
#include "sim/air/peer_send.h"
#include "sim/air/station_on_air.h"
#include "sim/peers/scripted_station.h"
#include "tests/support/os_layer.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

using kelsim::u32_at;

constexpr NDIS_STATUS kAssocStarted = (NDIS_STATUS)0x40030010;
constexpr NDIS_STATUS kAssocRequestReceived = (NDIS_STATUS)0x40030011;
constexpr NDIS_STATUS kAssocCompletion = (NDIS_STATUS)0x40030012;
constexpr NDIS_STATUS kFrequencyAdopted = (NDIS_STATUS)0x40030014;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;
constexpr NDIS_STATUS kLinkState = (NDIS_STATUS)0x40010017;
constexpr ULONG kDecisionOid = 0x0E030106;
constexpr ULONG kStartApOid = 0x0E030102;
constexpr uint16_t kRefusedTooMany = 17;
constexpr uint8_t kReasonHandshakeTimeout = 15;
constexpr uint16_t kReasonDriverDisassociates = 7;   // whatever reason the request names
constexpr uint16_t kReasonLeaving = 8;               // the access point leaves its BSS
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;
constexpr ULONG kResetPhy = 1, kResetMac = 2;
constexpr uint8_t kSubtypeBeacon = 8, kSubtypeDisassoc = 10, kSubtypeDeauth = 12;
constexpr int kNeverExempt = 0;                      // DOT11_EXEMPT_NO_EXEMPTION
const char kSsid[] = "kelsoft";
constexpr uint8_t kApChannel = 11;
const sim_peers::Mac kSecondStation{0x02, 0x5A, 0, 0, 0, 0x02};
const sim_peers::Mac kRefusedStation{0x02, 0x5A, 0, 0, 0, 0x03};
const sim_peers::Mac kWired{0x02, 0x77, 0, 0, 0, 0x01};   // the host's side, behind the access point
const sim_peers::Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const char kPassphrase[] = "kelsoft passphrase";
constexpr ULONG kAuthOpen = 1, kAuthRsnaPsk = 7, kCipherNone = 0, kCipherCcmp = 4;

std::vector<uint8_t> le32(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// A Native 802.11 list record {header, entries, total, values}.
std::vector<uint8_t> dot11_list(ULONG value)
{
    std::vector<uint8_t> b = {0x80, 1, 16, 0};
    for (ULONG v : {1u, 1u, value}) {
        const std::vector<uint8_t> x = le32(v);
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

class SoftApScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_softap_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.ap.channel = 1;                 // the scripted access point elsewhere
        config.scripted_station = true;
        config.station_channel = kApChannel;
        config.station_ssid = kSsid;
        config.pcap_path = pcap_path_;
        // As the installation writes them: the soft AP's default channel and phy mode.
        config.adapter_parameters = {{u"defaultApChannel", 11}, {u"defaultApPhyMode", 8}};
        scenario_ = std::make_unique<kelsim::Scenario>(config);
    }

    void TearDown() override
    {
        authenticator_.reset();
        stations_on_air_.clear();
        stations_.clear();
        if (scenario_->adapter())
            scenario_->adapter()->set_indication_hook(nullptr);
        scenario_->down();
        plat::quiesce();
        scenario_.reset();
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_path_.c_str(), keep);
        std::remove(pcap_path_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }

    host::Adapter& adapter() { return *scenario_->adapter(); }

    // The operating system's answer to REQUEST_RECEIVED, given inside the
    // indication: the direct decision OID, refusing kRefusedStation.
    void answer_associations()
    {
        adapter().set_indication_hook([this](const host::StatusRecord& r) {
            if (authenticator_)
                authenticator_->on_status(r);
            if (r.code != kAssocRequestReceived || r.buffer.size() < 10)
                return;
            std::vector<uint8_t> d(24, 0);
            d[0] = 0x80;
            d[1] = 1;
            d[2] = 24;
            std::memcpy(&d[4], &r.buffer[4], 6);
            const bool refuse = std::equal(kRefusedStation.begin(), kRefusedStation.end(), r.buffer.begin() + 4);
            d[10] = refuse ? 0 : 1;
            d[12] = refuse ? kRefusedTooMany : 0;
            NDIS_OID_REQUEST req{};
            req.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
            req.Header.Revision = 1;
            req.Header.Size = sizeof req;
            req.RequestType = NdisRequestSetInformation;
            req.PortNumber = r.port;
            req.DATA.SET_INFORMATION.Oid = kDecisionOid;
            req.DATA.SET_INFORMATION.InformationBuffer = d.data();
            req.DATA.SET_INFORMATION.InformationBufferLength = (ULONG)d.size();
            decisions_.push_back(scenario_->host().direct_oid_request(&adapter(), &req));
        });
    }

    // The port made an access point with open security (or WPA2-PSK, the
    // host its authenticator) and the SSID, then started.
    void started(bool wpa2 = false)
    {
        ASSERT_TRUE(scenario_->up().ok());
        answer_associations();
        std::vector<uint8_t> mode = le32(0);
        const std::vector<uint8_t> ap = le32(DOT11_OPERATION_MODE_EXTENSIBLE_AP);
        mode.insert(mode.end(), ap.begin(), ap.end());
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, mode));
        const ULONG cipher = wpa2 ? kCipherCcmp : kCipherNone;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                                                          dot11_list(wpa2 ? kAuthRsnaPsk : kAuthOpen)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, dot11_list(cipher)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, dot11_list(cipher)));
        if (wpa2) {
            ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_EXCLUDE_UNENCRYPTED, {1}));
            // EAPOL (0x888E) passes in the clear while a station has no pairwise key.
            const std::vector<uint8_t> exempt = {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x8E, 2, 0, 3, 0};
            ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_PRIVACY_EXEMPTION_LIST, exempt));
            host::AuthenticatorConfig ac;
            ac.passphrase = kPassphrase;
            ac.ssid = kSsid;
            ac.own = scenario_->chip_mac();
            authenticator_ = std::make_unique<host::Authenticator>(
                &adapter(), ac, [this](const host::KeyToInstall& k) { scenario_->install_key(0, k); },
                [this](const sim_peers::Mac& peer) {
                    std::vector<uint8_t> d = {0x80, 1, 12, 0};
                    d.insert(d.end(), peer.begin(), peer.end());
                    d.insert(d.end(), {kReasonHandshakeTimeout, 0});
                    refusals_.push_back(scenario_->set_oid(0, OID_DOT11_DISASSOCIATE_PEER_REQUEST, d));
                });
        }
        std::vector<uint8_t> ssid = {0x80, 1, 52, 0, 1, 0, 0, 0, 1, 0, 0, 0, (uint8_t)(sizeof kSsid - 1), 0, 0, 0};
        ssid.insert(ssid.end(), kSsid, kSsid + sizeof kSsid - 1);
        ssid.resize(52, 0);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_DESIRED_SSID_LIST, ssid));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_GEN_CURRENT_PACKET_FILTER, le32(0x1 | 0x2 | 0x8)));
        adapter().clear_indications();
        const unsigned completions = adapter().oid_completions();
        start_status_ = scenario_->set_oid(0, kStartApOid, {});
        start_completions_ = adapter().oid_completions() - completions;
        plat::run_for_ms(300);
    }

    std::vector<NDIS_STATUS> codes() const
    {
        std::vector<NDIS_STATUS> v;
        for (const auto& r : scenario_->adapter()->indications())
            v.push_back(r.code);
        return v;
    }

    // Another scripted station on the soft AP's channel (WPA2-PSK with a
    // passphrase).
    sim_air::StationOnAir& add_station(const sim_peers::Mac& mac, const std::string& passphrase = "")
    {
        sim_peers::StationConfig c;
        c.mac = mac;
        c.ssid = kSsid;
        c.passphrase = passphrase;
        stations_.push_back(std::make_unique<sim_peers::ScriptedStation>(c));
        stations_on_air_.push_back(
            std::make_unique<sim_air::StationOnAir>(scenario_->air(), *stations_.back(), mac, 2407 + 5 * kApChannel));
        return *stations_on_air_.back();
    }

    // A frame of the host to a station through the access point (FromDS:
    // the station, the BSSID, the wired source); with an exemption action,
    // the send context carries it.
    uint32_t host_sends(const sim_peers::Mac& to, const std::vector<uint8_t>& body,
                        const sim_peers::Mac& from = kWired, int exemption = -1)
    {
        const sim_peers::Mac bssid = scenario_->chip_mac();
        std::vector<uint8_t> bytes(scenario_->data_path().backfill(), 0);
        const std::vector<uint8_t> head = {0x08, 0x02, 0, 0};
        bytes.insert(bytes.end(), head.begin(), head.end());
        bytes.insert(bytes.end(), to.begin(), to.end());
        bytes.insert(bytes.end(), bssid.begin(), bssid.end());
        bytes.insert(bytes.end(), from.begin(), from.end());
        bytes.insert(bytes.end(), {0, 0});
        bytes.insert(bytes.end(), body.begin(), body.end());
        host::SendFrame f;
        f.mdls = {bytes};
        f.data_offset = scenario_->data_path().backfill();
        f.exemption = exemption;
        return scenario_->data_path().send({f});
    }

    // The soft AP's beacons a station on its channel heard so far.
    size_t beacons_heard(const sim_air::StationOnAir& on_air)
    {
        const sim_peers::Mac bssid = scenario_->chip_mac();
        size_t n = 0;
        for (const sim_air::AirFrame& f : on_air.beacons())
            n += f.bytes.size() >= 16 && std::equal(bssid.begin(), bssid.end(), f.bytes.begin() + 10);
        return n;
    }

    // Data indications to the host carrying the body.
    size_t indicated(const std::vector<uint8_t>& body)
    {
        size_t n = 0;
        for (const host::ReceiveIndication& r : scenario_->data_path().indications())
            n += r.data.size() >= body.size() &&
                 std::equal(body.begin(), body.end(), r.data.end() - (ptrdiff_t)body.size());
        return n;
    }

    size_t baseline_ = 0;
    std::string pcap_path_;
    std::unique_ptr<kelsim::Scenario> scenario_;
    std::vector<std::unique_ptr<sim_peers::ScriptedStation>> stations_;
    std::vector<std::unique_ptr<sim_air::StationOnAir>> stations_on_air_;
    std::vector<NDIS_STATUS> decisions_;
    std::unique_ptr<host::Authenticator> authenticator_;
    std::vector<NDIS_STATUS> refusals_;
    NDIS_STATUS start_status_ = NDIS_STATUS_FAILURE;
    unsigned start_completions_ = 0;
};

TEST_F(SoftApScenario, StationsJoinOneIsRefusedOneLeavesAndDataMovesBothWays)
{
    started();
    if (HasFatalFailure())
        return;
    // Held until the BSS runs, then completed once.
    EXPECT_EQ(NDIS_STATUS_SUCCESS, start_status_);
    EXPECT_EQ(1u, start_completions_) << "the start was held and completed";
    const std::vector<NDIS_STATUS> start_codes = codes();
    ASSERT_GE(start_codes.size(), 2u);
    EXPECT_EQ(kFrequencyAdopted, start_codes[0]);
    EXPECT_EQ(kApChannel, u32_at(adapter().indications()[0].buffer, 8));
    EXPECT_EQ(kLinkState, start_codes[1]);

    // The first station probes, authenticates and associates; the host accepts.
    adapter().clear_indications();
    ASSERT_TRUE(scenario_->scripted_station_joins())
        << "station state " << (int)scenario_->scripted_station()->state() << ", code "
        << scenario_->scripted_station()->last_code() << ", indications " << codes().size();
    std::vector<NDIS_STATUS> assoc;
    for (NDIS_STATUS c : codes())
        if (c == kAssocStarted || c == kAssocRequestReceived || c == kAssocCompletion)
            assoc.push_back(c);
    EXPECT_EQ((std::vector<NDIS_STATUS>{kAssocStarted, kAssocRequestReceived, kAssocCompletion}), assoc);
    ASSERT_FALSE(decisions_.empty());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, decisions_.back());
    for (const auto& r : adapter().indications()) {
        if (r.code == kAssocCompletion) {
            EXPECT_EQ(0u, u32_at(r.buffer, 12)) << "status 0";
        }
    }

    // Data both ways between the host and the first station.
    sim_air::StationOnAir& first = *scenario_->scripted_station_on_air();
    sim_peers::ScriptedStation& first_sta = *scenario_->scripted_station();
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p'};
    ASSERT_TRUE(first.send_data(kWired, up));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(up)) << "the station's frame to the DS reached the host";
    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'n'};
    host_sends(kelsim::kPeerStationMac, down);
    plat::run_for_ms(100);
    size_t got = 0;
    for (const auto& d : first_sta.data_received())
        got += d.body == down;
    EXPECT_EQ(1u, got) << "the host's frame reached the station";

    // A second station, accepted.
    sim_air::StationOnAir& second = add_station(kSecondStation);
    second.start();
    plat::run_for_ms(1000);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Associated, stations_.back()->state());

    // A frame from the first station to the second: the soft AP does not
    // forward between its stations, it indicates the frame; the operating
    // system sends it back down to the second station.
    const std::vector<uint8_t> across = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'x', 'y'};
    ASSERT_TRUE(first.send_data(kSecondStation, across));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(across)) << "indicated once";
    host_sends(kSecondStation, across, kelsim::kPeerStationMac);
    plat::run_for_ms(100);
    got = 0;
    for (const auto& d : stations_.back()->data_received())
        got += d.body == across && d.from == kelsim::kPeerStationMac;
    EXPECT_EQ(1u, got) << "the second station took it, from the first";

    // A third station refused by the host (17).
    adapter().clear_indications();
    sim_air::StationOnAir& third = add_station(kRefusedStation);
    third.start();
    plat::run_for_ms(1000);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Refused, stations_.back()->state());
    EXPECT_EQ(kRefusedTooMany, stations_.back()->last_code());

    // The first station leaves: a disassociation indication.
    adapter().clear_indications();
    ASSERT_TRUE(first.leave());
    plat::run_for_ms(200);
    size_t gone = 0;
    for (const auto& r : adapter().indications())
        gone += r.code == kDisassociation;
    EXPECT_EQ(1u, gone) << [&] {
        std::string s;
        for (const auto& r : adapter().indications())
            s += std::to_string(r.port) + ":" + std::to_string(r.code) + " ";
        return s;
    }();

    // The halt takes the access point down with the port.
    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);
    EXPECT_EQ(0u, halt.indications_after_halt);
    if (scenario_->pcap())
        scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    // Probe responses are left out: beside the standard HT elements they
    // carry the pre-standard ones (ids 51 and 52), which tshark reads as an
    // AP Channel Report and a Neighbor Report and stops at; a standard
    // station skips them.
    const std::string bad = kel_test::run_command(
        "tshark -r " + pcap_path_ +
        " -Y '(_ws.malformed || _ws.expert.severity >= error) && !(wlan.fc.type_subtype == 5)' 2>/dev/null");
    EXPECT_EQ("", bad) << "the capture decodes cleanly";
}

// WPA2-PSK: the host, as the operating system's authenticator, runs the
// four-way handshake with each station through the access point's port and
// installs the keys by OID; data goes both ways under CCMP, group frames
// under the group key; a station with the wrong passphrase is sent away.
TEST_F(SoftApScenario, Wpa2PskTheHostAuthenticatesStationsAndDataMovesUnderCcmp)
{
    const sim_peers::Mac kGood{0x02, 0x5A, 0, 0, 0, 0x11};
    const sim_peers::Mac kWrong{0x02, 0x5A, 0, 0, 0, 0x12};
    started(true);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, start_status_);

    // A station with the passphrase: associated, four-way handshake done,
    // the same group key on both sides, the two keys accepted by the port.
    add_station(kGood, kPassphrase).start();
    plat::run_for_ms(1500);
    sim_peers::ScriptedStation& good = *stations_.back();
    sim_air::StationOnAir& good_air = *stations_on_air_.back();
    ASSERT_EQ(sim_peers::ScriptedStation::State::Associated, good.state());
    ASSERT_TRUE(good.keys_ready()) << "handshake with the host";
    const host::Authenticator::Station* at_host = authenticator_->station(kGood);
    ASSERT_NE(nullptr, at_host);
    EXPECT_TRUE(at_host->keyed);
    EXPECT_EQ(1u, at_host->hs->handshakes());
    EXPECT_EQ(1u, good.handshake()->handshakes());
    EXPECT_EQ(authenticator_->group_key(), good.handshake()->gtk());
    EXPECT_EQ(authenticator_->group_key_id(), good.handshake()->gtk_key_id());
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}), scenario_->key_statuses(0))
        << "pairwise and group key installed";
    // The beacons name the security the host set up, as its message 3 does
    // (a station refuses a message 3 whose RSN element differs).
    ASSERT_FALSE(good_air.beacons().empty());
    std::vector<uint8_t> rsn;
    ASSERT_TRUE(sim_peers::find_element(good_air.beacons().back().bytes, 36, 48, &rsn));
    rsn.insert(rsn.begin(), {48, (uint8_t)rsn.size()});
    EXPECT_EQ(sim_peers::rsn_element(), rsn);

    // Up under CCMP: indicated once, in the clear.
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'u'};
    ASSERT_TRUE(good_air.send_data(kWired, up));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(up)) << "the station's protected frame reached the host";
    // The same station's frame in the clear is not taken.
    const std::vector<uint8_t> clear = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'n', 'o'};
    std::vector<uint8_t> plain = {0x08, 0x01, 0, 0};
    for (const sim_peers::Mac& a : {scenario_->chip_mac(), kGood, kWired})
        plain.insert(plain.end(), a.begin(), a.end());
    plain.insert(plain.end(), {0x40, 0x06});
    plain.insert(plain.end(), clear.begin(), clear.end());
    sim_air::send_as_peer(scenario_->air(), &good_air, 2407 + 5 * kApChannel, 1000, plain);
    plat::run_for_ms(100);
    EXPECT_EQ(0u, indicated(clear)) << "unencrypted data excluded";
    // Down, to the station and to all, never exempt from encryption: the
    // station takes them only protected (pairwise key, group key).
    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'd'};
    const std::vector<uint8_t> all = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'g'};
    host_sends(kGood, down, kWired, kNeverExempt);
    host_sends(kBroadcast, all, kWired, kNeverExempt);
    plat::run_for_ms(200);
    size_t got_down = 0, got_all = 0;
    for (const auto& d : good.data_received()) {
        got_down += d.body == down && d.from == kWired;
        got_all += d.body == all && d.from == kWired;
    }
    EXPECT_EQ(1u, got_down) << "unicast under the pairwise key";
    EXPECT_EQ(1u, got_all) << "broadcast under the group key";
    EXPECT_EQ(0u, good.data_dropped());

    // A new group key: the group-key handshake goes under the pairwise key,
    // then the host installs the key (id 2) and group frames go under it.
    authenticator_->rekey_group();
    plat::run_for_ms(200);
    EXPECT_EQ(2u, authenticator_->group_key_id());
    EXPECT_EQ(authenticator_->group_key(), good.handshake()->gtk());
    EXPECT_EQ(2u, good.handshake()->gtk_key_id());
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}),
              scenario_->key_statuses(0));
    const std::vector<uint8_t> renewed = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'r'};
    host_sends(kBroadcast, renewed, kWired, kNeverExempt);
    plat::run_for_ms(100);
    size_t got_renewed = 0;
    for (const auto& d : good.data_received())
        got_renewed += d.body == renewed;
    EXPECT_EQ(1u, got_renewed) << "broadcast under the new group key";
    EXPECT_EQ(0u, good.data_dropped());

    // Without a send context, as the operating system sends most frames:
    // the same keys, nothing in the clear (the station drops clear data).
    const std::vector<uint8_t> bare_down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'n', 'd'};
    const std::vector<uint8_t> bare_all = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'n', 'g'};
    host_sends(kGood, bare_down, kWired);
    host_sends(kBroadcast, bare_all, kWired);
    plat::run_for_ms(200);
    size_t got_bare_down = 0, got_bare_all = 0;
    for (const auto& d : good.data_received()) {
        got_bare_down += d.body == bare_down;
        got_bare_all += d.body == bare_all;
    }
    EXPECT_EQ(1u, got_bare_down) << "unicast under the pairwise key";
    EXPECT_EQ(1u, got_bare_all) << "broadcast under the group key";
    EXPECT_EQ(0u, good.data_dropped());

    // The wrong passphrase: every message 2 fails its MIC at the host, who
    // sends message 1 three times and then has the station sent away.
    adapter().clear_indications();
    add_station(kWrong, "not the passphrase").start();
    plat::run_for_ms(5000);
    sim_peers::ScriptedStation& wrong = *stations_.back();
    const host::Authenticator::Station* refused = authenticator_->station(kWrong);
    ASSERT_NE(nullptr, refused);
    EXPECT_TRUE(refused->refused);
    EXPECT_FALSE(refused->keyed);
    EXPECT_EQ(3, refused->sends);
    EXPECT_EQ(3u, refused->hs->dropped_mic());
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}), refusals_);
    EXPECT_FALSE(wrong.keys_ready());
    EXPECT_EQ(sim_peers::ScriptedStation::State::Idle, wrong.state()) << "sent away";
    EXPECT_EQ(kReasonDriverDisassociates, wrong.last_code());
    EXPECT_EQ(3u, scenario_->key_statuses(0).size()) << "no key for it";
    // The first station is still served.
    const std::vector<uint8_t> again = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', '2'};
    ASSERT_TRUE(good_air.send_data(kWired, again));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(again));

    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);
    if (scenario_->pcap())
        scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    // The handshake decodes: the good station's four messages, three of the
    // wrong one's message 1 and 2.
    const std::string good_mac = "02:5a:00:00:00:11";
    EXPECT_EQ("1\n2\n3\n4\n", kel_test::run_command("tshark -r " + pcap_path_ + " -Y 'eapol && wlan.addr == " + good_mac +
                                                     "' -T fields -e wlan_rsna_eapol.keydes.msgnr 2>/dev/null"));
    // With the passphrase tshark opens the data frames itself: every one
    // went protected, under keys the standard derives (but the test's own
    // frame in the clear).
    const std::string keys = " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                             std::string(kPassphrase) + ":" + kSsid + "\"'";
    EXPECT_EQ("1\t6375\n0\t6e6f\n1\t6364\n1\t6367\n1\t6372\n1\t6e64\n1\t6e67\n1\t6332\n",
              kel_test::run_command("tshark -r " + pcap_path_ + keys +
                                    " -Y 'llc.type == 0x88b5' -T fields -e wlan.fc.protected -e data.data 2>/dev/null"));
    EXPECT_EQ("1\n2\n", kel_test::run_command("tshark -r " + pcap_path_ + keys +
                                              " -Y 'eapol && wlan.fc.protected == 1' -T fields "
                                              "-e wlan_rsna_eapol.keydes.msgnr 2>/dev/null"))
        << "the group-key handshake under the pairwise key";
    EXPECT_EQ("", kel_test::run_command("tshark -r " + pcap_path_ + keys +
                                        " -Y '(_ws.malformed || _ws.expert.severity >= error) && !(wlan.fc.type_subtype == 5)' "
                                        "2>/dev/null"))
        << "the capture decodes cleanly";
}

// The operating system stops a soft AP with its 802.11 reset request: a
// PHY-only reset is refused on an access point's port and changes nothing;
// the MAC reset stops the BSS (the station still associated is told on the
// air, the beacons end) without an indication of its own, and the port goes
// back to the extensible station, which scans as any station does.
TEST_F(SoftApScenario, TheOsResetRequestStopsTheAccessPointAndTheStationScansAgain)
{
    started();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, start_status_);
    ASSERT_TRUE(scenario_->scripted_station_joins());
    sim_air::StationOnAir& on_air = *scenario_->scripted_station_on_air();
    sim_peers::ScriptedStation& station = *scenario_->scripted_station();

    // PHY only: refused, the BSS keeps its station and its beacons.
    size_t beacons = beacons_heard(on_air);
    const kelsim::ResetResult phy = scenario_->dot11_reset(kResetPhy);
    EXPECT_EQ(kInvalidData, phy.status);
    plat::run_for_ms(500);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Associated, station.state());
    EXPECT_GE(beacons_heard(on_air), beacons + 4) << "beacons every 100 TU go on";
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'k', 'p'};
    ASSERT_TRUE(on_air.send_data(kWired, up));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(up)) << "the BSS still carries data";

    // The MAC reset: confirmed, the BSS gone.
    adapter().clear_indications();
    const kelsim::ResetResult mac = scenario_->dot11_reset(kResetMac);
    EXPECT_TRUE(mac.ok()) << std::hex << mac.status << " {" << mac.confirm_type << ", " << mac.confirm_status << "}";
    EXPECT_EQ(8u, mac.written);
    beacons = beacons_heard(on_air);
    plat::run_for_ms(1000);
    EXPECT_EQ(sim_peers::ScriptedStation::State::Idle, station.state()) << "told on the air";
    EXPECT_EQ(kReasonLeaving, station.last_code());
    EXPECT_EQ(beacons, beacons_heard(on_air)) << "no beacon after the reset";
    EXPECT_EQ(0u, adapter().indications().size()) << "the OS asked for it: nothing indicated";

    // Back to the extensible station: it scans and finds the other access point.
    std::vector<uint8_t> mode = le32(0);
    const std::vector<uint8_t> sta = le32(DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    mode.insert(mode.end(), sta.begin(), sta.end());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, mode));
    std::vector<uint8_t> now(8, 0);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, now));
    EXPECT_EQ(DOT11_OPERATION_MODE_EXTENSIBLE_STATION, u32_at(now, 4));
    const kelsim::ScanResult scan = scenario_->scan();
    EXPECT_TRUE(scan.ok()) << std::hex << scan.request << " confirms " << scan.confirms.size() << " entries "
                           << scan.ap_entries;
    EXPECT_EQ(beacons, beacons_heard(on_air)) << "no beacon while the station scans either";

    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);
    EXPECT_EQ(0u, halt.indications_after_halt);
    if (scenario_->pcap())
        scenario_->pcap()->close();

    // On the air: one disassociation (reason 8) from the BSSID to the
    // station, no deauthentication, and no beacon of the BSS after it.
    const sim_peers::Mac bssid = scenario_->chip_mac();
    const std::vector<uint8_t> own(bssid.begin(), bssid.end());
    const std::vector<uint8_t> peer(kelsim::kPeerStationMac.begin(), kelsim::kPeerStationMac.end());
    size_t disassociations = 0, deauthentications = 0, late_beacons = 0;
    uint64_t told_us = 0;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        const uint8_t sub = kel_test::mgmt_subtype_of(r.frame);
        if (kel_test::addr_of(r.frame, 2) != own)
            continue;
        if (sub == kSubtypeDisassoc && kel_test::addr_of(r.frame, 1) == peer && r.frame.size() >= 26) {
            disassociations++;
            told_us = r.time_us;
            EXPECT_EQ(kReasonLeaving, r.frame[24] | r.frame[25] << 8);
        }
        deauthentications += sub == kSubtypeDeauth;
        late_beacons += sub == kSubtypeBeacon && told_us != 0 && r.time_us > told_us;
    }
    EXPECT_EQ(1u, disassociations);
    EXPECT_EQ(0u, deauthentications);
    EXPECT_EQ(0u, late_beacons);
    if (!kel_test::have_tshark())
        return;
    EXPECT_EQ("", kel_test::run_command(
                      "tshark -r " + pcap_path_ +
                      " -Y '(_ws.malformed || _ws.expert.severity >= error) && !(wlan.fc.type_subtype == 5)' 2>/dev/null"))
        << "the capture decodes cleanly";
}

}  // namespace
