// The whole driver as a soft access point on the simulated kr7300, as the
// operating system brings it up through the host: the operation mode,
// security and SSID OIDs, the start request, the incoming-association
// indications answered inside the indication by the decision OID, scripted
// stations on the air, and the host's frames to them.
#pragma once

#include <unistd.h>

#include <algorithm>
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
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"

namespace softap_fixture {

using kelsim::u32_at;

constexpr NDIS_STATUS kAssocStarted = (NDIS_STATUS)0x40030010;
constexpr NDIS_STATUS kAssocRequestReceived = (NDIS_STATUS)0x40030011;
constexpr NDIS_STATUS kAssocCompletion = (NDIS_STATUS)0x40030012;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;
constexpr ULONG kDecisionOid = 0x0E030106;
constexpr ULONG kStartApOid = 0x0E030102;
constexpr uint16_t kRefusedTooMany = 17;
constexpr uint8_t kReasonHandshakeTimeout = 15;
constexpr int kNeverExempt = 0;                      // DOT11_EXEMPT_NO_EXEMPTION
const char kSsid[] = "kelsoft";
constexpr uint8_t kApChannel = 11;
const sim_peers::Mac kRefusedStation{0x02, 0x5A, 0, 0, 0, 0x03};
const sim_peers::Mac kWired{0x02, 0x77, 0, 0, 0, 0x01};   // the host's side, behind the access point
const sim_peers::Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const char kPassphrase[] = "kelsoft passphrase";
constexpr ULONG kAuthOpen = 1, kAuthRsnaPsk = 7, kCipherNone = 0, kCipherCcmp = 4;

inline std::vector<uint8_t> le32(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// A Native 802.11 list record {header, entries, total, values}.
inline std::vector<uint8_t> dot11_list(ULONG value)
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
        return add_station(mac, c, passphrase);
    }

    // The same with the station's own retry behaviour.
    sim_air::StationOnAir& add_station(const sim_peers::Mac& mac, sim_peers::StationConfig c,
                                       const std::string& passphrase = "")
    {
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

}  // namespace softap_fixture
