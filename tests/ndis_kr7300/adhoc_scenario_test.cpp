// The whole driver as an ad hoc station on the simulated kr7300, driven only
// as the operating system drives it through the host: the BSS type, open
// security and SSID OIDs, a scan, the connect request that joins the
// scripted ad hoc peer's IBSS (connection start and completion, the peer's
// association), data both ways, the disconnect (disassociation of all
// peers, reason 7), and the halt. The capture is read back by tshark.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "platform/host/host.h"
#include "platform/sim_control.h"
#include "sim/air/ibss_on_air.h"
#include "sim/peers/scripted_ibss_peer.h"
#include "tests/support/os_layer.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

using kelsim::u32_at;

constexpr NDIS_STATUS kAssocStart = (NDIS_STATUS)0x40030002;
constexpr NDIS_STATUS kAssocCompletion = (NDIS_STATUS)0x40030003;
constexpr NDIS_STATUS kConnStart = (NDIS_STATUS)0x40030004;
constexpr NDIS_STATUS kConnCompletion = (NDIS_STATUS)0x40030005;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;
constexpr ULONG kIndependent = 2;
constexpr ULONG kAuthOpen = 1, kCipherNone = 0;
constexpr ULONG kDisassociatedByOs = 7;
constexpr ULONG kPeerLeaving = 0x20008;   // a peer's departure as the OS is told it
const char kSsid[] = "kelibss";
constexpr uint8_t kChannel = 6;
const sim_peers::Mac kPeer{0x02, 0x1B, 0, 0, 0, 0x01};
const sim_peers::Mac kIbss{0x02, 0xEE, 0, 0, 0, 0x01};
const sim_peers::Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::vector<uint8_t> le32(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

std::vector<uint8_t> dot11_list(ULONG value)
{
    std::vector<uint8_t> b = {0x80, 1, 16, 0};
    for (ULONG v : {1u, 1u, value}) {
        const std::vector<uint8_t> x = le32(v);
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

class AdhocScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_adhoc_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.ap.channel = 1;   // the scripted access point elsewhere
        config.pcap_path = pcap_path_;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        sim_peers::IbssPeerConfig pc;
        pc.mac = kPeer;
        pc.ssid = kSsid;
        pc.bssid = kIbss;
        pc.channel = kChannel;
        peer_ = std::make_unique<sim_peers::ScriptedIbssPeer>(pc);
    }

    void TearDown() override
    {
        peer_on_air_.reset();
        scenario_->down();
        plat::quiesce();
        scenario_.reset();
        peer_.reset();
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_path_.c_str(), keep);
        std::remove(pcap_path_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }

    host::Adapter& adapter() { return *scenario_->adapter(); }

    std::vector<host::StatusRecord> of(NDIS_STATUS code) const
    {
        std::vector<host::StatusRecord> v;
        for (const auto& r : scenario_->adapter()->indications())
            if (r.code == code)
                v.push_back(r);
        return v;
    }

    // A frame of the host to a member of the IBSS (no DS bits: the
    // destination, the adapter, the BSSID).
    uint32_t host_sends(const sim_peers::Mac& to, const std::vector<uint8_t>& body)
    {
        const sim_peers::Mac own = scenario_->chip_mac();
        std::vector<uint8_t> bytes(scenario_->data_path().backfill(), 0);
        const std::vector<uint8_t> head = {0x08, 0x00, 0, 0};
        bytes.insert(bytes.end(), head.begin(), head.end());
        bytes.insert(bytes.end(), to.begin(), to.end());
        bytes.insert(bytes.end(), own.begin(), own.end());
        bytes.insert(bytes.end(), kIbss.begin(), kIbss.end());
        bytes.insert(bytes.end(), {0, 0});
        bytes.insert(bytes.end(), body.begin(), body.end());
        host::SendFrame f;
        f.mdls = {bytes};
        f.data_offset = scenario_->data_path().backfill();
        return scenario_->data_path().send({f});
    }

    size_t indicated(const std::vector<uint8_t>& body)
    {
        size_t n = 0;
        for (const host::ReceiveIndication& r : scenario_->data_path().indications())
            n += r.data.size() >= body.size() &&
                 std::equal(body.begin(), body.end(), r.data.end() - (ptrdiff_t)body.size());
        return n;
    }

    // Up, the peer on the air, the operating system's ad hoc profile
    // (independent BSS, open, no cipher, the SSID, the packet filter) and a
    // scan that lists the IBSS.
    void profile_and_scan()
    {
        ASSERT_TRUE(scenario_->up().ok());
        peer_on_air_ = std::make_unique<sim_air::IbssOnAir>(scenario_->air(), *peer_, kPeer, 2407 + 5 * kChannel);

        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_DESIRED_BSS_TYPE, le32(kIndependent)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  scenario_->set_oid(0, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, dot11_list(kAuthOpen)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  scenario_->set_oid(0, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, dot11_list(kCipherNone)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  scenario_->set_oid(0, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, dot11_list(kCipherNone)));
        std::vector<uint8_t> ssid = {0x80, 1, 52, 0, 1, 0, 0, 0, 1, 0, 0, 0, (uint8_t)(sizeof kSsid - 1), 0, 0, 0};
        ssid.insert(ssid.end(), kSsid, kSsid + sizeof kSsid - 1);
        ssid.resize(52, 0);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_DESIRED_SSID_LIST, ssid));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_GEN_CURRENT_PACKET_FILTER, le32(0x1 | 0x2 | 0x8)));
        const kelsim::ScanResult scan = scenario_->scan();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scan.request);
        bool listed = false;
        for (const kelsim::Bss& b : scan.table)
            listed |= std::memcmp(b.bssid, kIbss.data(), 6) == 0;
        ASSERT_TRUE(listed) << "the IBSS found by the scan";
    }

    size_t baseline_ = 0;
    std::string pcap_path_;
    std::unique_ptr<kelsim::Scenario> scenario_;
    std::unique_ptr<sim_peers::ScriptedIbssPeer> peer_;
    std::unique_ptr<sim_air::IbssOnAir> peer_on_air_;
};

TEST_F(AdhocScenario, ConnectJoinsTheScriptedIbssDataMovesBothWaysAndDisconnectLeavesIt)
{
    ASSERT_NO_FATAL_FAILURE(profile_and_scan());
    adapter().clear_indications();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_CONNECT_REQUEST, {}));
    plat::run_for_ms(3000);
    const auto start = of(kConnStart);
    ASSERT_EQ(1u, start.size());
    EXPECT_EQ(kIndependent, u32_at(start[0].buffer, 4));
    EXPECT_EQ(0, std::memcmp(start[0].buffer.data() + 8, kIbss.data(), 6)) << "the joined IBSS";
    const auto done = of(kConnCompletion);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, u32_at(done[0].buffer, 4));
    // The peer's beacons make it a member: its association.
    const auto peer_start = of(kAssocStart);
    const auto peer_done = of(kAssocCompletion);
    ASSERT_EQ(1u, peer_start.size());
    EXPECT_EQ(0, std::memcmp(peer_start[0].buffer.data() + 4, kPeer.data(), 6));
    ASSERT_EQ(1u, peer_done.size());
    const std::vector<uint8_t>& c = peer_done[0].buffer;
    EXPECT_EQ(0, std::memcmp(c.data() + 4, kPeer.data(), 6));
    EXPECT_EQ(0u, u32_at(c, 12));
    EXPECT_EQ(96u, u32_at(c, 36));
    const ULONG beacon = u32_at(c, 40);
    EXPECT_GT(beacon, 12u) << "the peer's beacon body";
    EXPECT_EQ(100u + beacon, c.size());
    EXPECT_EQ(2u, u32_at(c, 76));

    // Data both ways (a local experimental ether type).
    const std::vector<uint8_t> up_body = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p'};
    const std::vector<uint8_t> down_body = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'o', 'w', 'n'};
    host_sends(kPeer, up_body);
    plat::run_for_ms(100);
    ASSERT_EQ(1u, peer_->data_received().size());
    EXPECT_EQ(scenario_->chip_mac(), peer_->data_received()[0].from);
    EXPECT_EQ(up_body, peer_->data_received()[0].body);
    ASSERT_TRUE(peer_on_air_->send_data(scenario_->chip_mac(), down_body));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, indicated(down_body));

    // Disconnect: all peers disassociated by the operating system.
    adapter().clear_indications();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_DISCONNECT_REQUEST, {}));
    plat::run_for_ms(500);
    const auto gone = of(kDisassociation);
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(0, std::memcmp(gone[0].buffer.data() + 4, kBroadcast.data(), 6));
    EXPECT_EQ(kDisassociatedByOs, u32_at(gone[0].buffer, 12));

    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);
    EXPECT_EQ(0u, halt.indications_after_halt);
    if (scenario_->pcap())
        scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_path_)) << "the capture decodes cleanly";
    // The driver's beacons for the IBSS it joined, and the data it sent the peer.
    const std::string own = [&] {
        char b[18];
        const sim_peers::Mac m = scenario_->chip_mac();
        std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return std::string(b);
    }();
    EXPECT_EQ("1\n", kel_test::run_command("tshark -r " + pcap_path_ + " -Y 'wlan.fc.type_subtype == 0x20 && wlan.sa == " +
                                           own + " && wlan.bssid == 02:ee:00:00:00:01 && wlan.fc.ds == 0' 2>/dev/null"
                                           " | wc -l | tr -d ' '"));
}

// The device powers down and back as NDIS asks (paused, D3, D0, restarted):
// the IBSS is kept across it (no new connection, no disassociation of the
// IBSS), its peers are told gone at D3 and join again from their beacons
// after D0, the driver's beacons for it stop while the device sleeps and
// come back with D0, and data moves both ways again.
TEST_F(AdhocScenario, TheIbssIsKeptAcrossD3AndDataMovesAgainAfterD0)
{
    constexpr ULONG kD0 = 1, kD3 = 4;
    ASSERT_NO_FATAL_FAILURE(profile_and_scan());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_CONNECT_REQUEST, {}));
    plat::run_for_ms(3000);
    ASSERT_EQ(1u, of(kConnCompletion).size());
    ASSERT_EQ(0u, u32_at(of(kConnCompletion)[0].buffer, 4));

    const sim_peers::Mac own = scenario_->chip_mac();
    auto both_ways = [&](char tag) {
        const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', (uint8_t)tag};
        const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', (uint8_t)tag};
        const size_t took = peer_->data_received().size();
        host_sends(kPeer, up);
        plat::run_for_ms(100);
        EXPECT_EQ(took + 1, peer_->data_received().size()) << tag;
        if (peer_->data_received().size() > took) {
            EXPECT_EQ(up, peer_->data_received().back().body) << tag;
        }
        EXPECT_TRUE(peer_on_air_->send_data(own, down)) << tag;
        plat::run_for_ms(100);
        EXPECT_EQ(1u, indicated(down)) << tag;
    };
    both_ways('1');

    adapter().clear_indications();
    host::DataPath& path = scenario_->data_path();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path.set_power(kD3));
    plat::run_for_ms(200);
    const uint64_t asleep_from = plat::now_us();
    plat::run_for_ms(1000);
    const uint64_t asleep_to = plat::now_us();
    // Asleep, the peers cannot be followed: each one is told gone, the
    // IBSS itself stays.
    const auto left = of(kDisassociation);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(0, std::memcmp(left[0].buffer.data() + 4, kPeer.data(), 6));
    EXPECT_EQ(kPeerLeaving, u32_at(left[0].buffer, 12));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path.set_power(kD0));
    plat::run_for_ms(1000);
    // Back in D0 the peer's beacons make it a member again.
    const auto back = of(kAssocCompletion);
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(0, std::memcmp(back[0].buffer.data() + 4, kPeer.data(), 6));
    EXPECT_EQ(0u, u32_at(back[0].buffer, 12));
    both_ways('2');
    EXPECT_TRUE(of(kConnStart).empty()) << "no new connection";
    EXPECT_EQ(1u, of(kDisassociation).size()) << "the IBSS was kept";

    adapter().clear_indications();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_DISCONNECT_REQUEST, {}));
    plat::run_for_ms(500);
    ASSERT_EQ(1u, of(kDisassociation).size());
    EXPECT_EQ(0, std::memcmp(of(kDisassociation)[0].buffer.data() + 4, kBroadcast.data(), 6));
    const kelsim::DownResult halt = scenario_->down();
    EXPECT_TRUE(halt.halted);

    // The driver's own beacons for the IBSS: none while the device slept,
    // some again after D0.
    scenario_->pcap()->close();
    size_t asleep = 0, after = 0;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        if (r.frame.size() < 24 || r.frame[0] != 0x80 || kel_test::addr_of(r.frame, 2) != std::vector<uint8_t>(own.begin(), own.end()))
            continue;
        if (r.time_us >= asleep_from && r.time_us < asleep_to)
            asleep++;
        else if (r.time_us >= asleep_to)
            after++;
    }
    EXPECT_EQ(0u, asleep) << "beacons while in D3";
    EXPECT_GT(after, 0u) << "beacons again after D0";
    if (kel_test::have_tshark()) {
        EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_path_)) << "the capture decodes cleanly";
    }
}

}  // namespace
