// Fast BSS transition on the air, the whole driver driven as the operating
// system and its FT supplicant drive it: two access points of one mobility
// domain (no RSN) on channels 1 and 11, the station connected to the first;
// when its link falls the roam to the second authenticates with fast
// transition carrying the supplicant's Mobility Domain element, reassociates
// with the element and the current AP named, and data moves; the 802.11k
// requests of the companion go out on the air; tshark reads every frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_ft.h"
#include "platform/sim_control.h"
#include "sim/peers/scripted_frames.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/ndis_kr7300/air_decryption.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

using kelsim::u32_at;

constexpr NDIS_STATUS kMediaSpecific = (NDIS_STATUS)0x40010012;
const std::vector<uint8_t> kMdie = {54, 3, 0x34, 0x12, 0x01};

std::vector<uint8_t> snap(uint8_t c) { return {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, c}; }

// The element's first place in a management frame's body from `from`; npos when none.
size_t element_at(const sim_peers::Frame& f, size_t from, uint8_t id)
{
    size_t at = from;
    while (at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size()) {
        if (f[at] == id)
            return at;
        at += 2 + f[at + 1];
    }
    return std::string::npos;
}

class FastTransition : public kel_test::PlatformTest {
protected:
    // The network's WPA2 passphrase; none: an open network.
    virtual std::string passphrase() const { return ""; }
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_ft_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.ap.ssid = "kelft";
        config.ap.channel = 1;
        config.ap.mobility_domain = true;
        config.ap.mdid = 0x1234;
        config.ap.ft_capability = 0x01;
        config.ap.passphrase = passphrase();
        sim_peers::ApConfig second = config.ap;
        second.channel = 11;
        second.bssid[5] ^= 0x11;
        second.neighbors = {{config.ap.bssid, 1}};
        config.ap.neighbors = {{second.bssid, 11}};
        config.more_aps = {second};
        config.adapter_parameters = {{u"roamEnable", 1}, {u"bkScanEnable", 1}, {u"ftEnable", 1}, {u"rrmEnable", 1}};
        config.pcap_path = pcap_path_;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
    }
    void TearDown() override
    {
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
    size_t mark() { return scenario_->adapter()->indications().size(); }
    std::vector<host::StatusRecord> since(size_t from, NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        const auto& all = scenario_->adapter()->indications();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].code == code)
                out.push_back(all[i]);
        return out;
    }
    // The vendor indications of a type (their payloads) from the index on.
    std::vector<std::vector<uint8_t>> vendor_since(size_t from, ULONG type)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& r : since(from, kMediaSpecific))
            if (u32_at(r.buffer, 8) == type)
                out.emplace_back(r.buffer.begin() + 16, r.buffer.begin() + 16 + u32_at(r.buffer, 12));
        return out;
    }
    std::vector<sim_peers::Frame> taken(size_t a, uint8_t subtype)
    {
        std::vector<sim_peers::Frame> out;
        for (const sim_peers::Frame& f : scenario_->ap(a).received())
            if (sim_peers::mgmt_subtype(f) == subtype)
                out.push_back(f);
        return out;
    }
    const sim_peers::Mac& bssid(size_t a) { return scenario_->ap(a).config().bssid; }
    // Time passes with the FT supplicant answering until a roam completes
    // after the mark (a minute at most); its answers.
    std::vector<kelsim::FtAnswer> answer_until_roamed(size_t from)
    {
        std::vector<kelsim::FtAnswer> answers;
        for (int i = 0; i < 600 && since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty(); i++) {
            plat::run_for_ms(100);
            for (const kelsim::FtAnswer& a : scenario_->answer_ft_supplicant())
                answers.push_back(a);
        }
        return answers;
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    std::string pcap_path_;
    size_t baseline_ = 0;
};

class FastTransitionRsn : public FastTransition {
protected:
    std::string passphrase() const override { return "kel fast transition"; }
};

TEST_F(FastTransition, TheRoamWithinTheMobilityDomainAuthenticatesAndReassociatesWithTheSupplicantsElements)
{
    ASSERT_TRUE(scenario_->up().ok());
    scenario_->set_link_rssi(0, 45);
    scenario_->set_link_rssi(1, 30);
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    ASSERT_TRUE(scenario_->ap(0).associated(scenario_->chip_mac()));
    scenario_->set_packet_filter();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(scenario_->send_to_ap(wired, snap('u')).ok());
    EXPECT_TRUE(vendor_since(0, STA_FT_IND_AUTH_REQUEST).empty()) << "the first association is a plain one";
    scenario_->answer_ft_supplicant();

    // The first AP falls silent.
    const size_t from = mark();
    scenario_->silence(0);
    const std::vector<kelsim::FtAnswer> answers = answer_until_roamed(from);

    // FT authentication needed, with the target's beacon.
    const auto needed = vendor_since(from, STA_FT_IND_AUTH_REQUEST);
    ASSERT_EQ(1u, needed.size());
    EXPECT_EQ(0, std::memcmp(needed[0].data() + 4, bssid(1).data(), 6));
    EXPECT_EQ(56u, u32_at(needed[0], 48));
    EXPECT_EQ(needed[0].size() - 56, u32_at(needed[0], 52)) << "the beacon record runs to the end";
    // The supplicant's two hand-overs, each taken.
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(0xFF100111u, answers[0].code);
    EXPECT_EQ(0xFF100112u, answers[1].code);
    for (const kelsim::FtAnswer& a : answers) {
        EXPECT_EQ(kMdie, a.elements);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, a.result.status) << std::hex << a.code;
    }
    // On the air: FT authentication (algorithm 2) with the element, the AP's answer taken.
    const auto auths = taken(1, sim_peers::kAuth);
    ASSERT_EQ(1u, auths.size());
    EXPECT_EQ(2, auths[0][24]) << "fast BSS transition";
    const size_t md = element_at(auths[0], 30, 54);
    ASSERT_NE(std::string::npos, md);
    EXPECT_EQ(kMdie, std::vector<uint8_t>(auths[0].begin() + (long)md, auths[0].begin() + (long)md + 5));
    ASSERT_EQ(1u, scenario_->ap(1).ft_authenticated().size());
    const auto completed = vendor_since(from, STA_FT_IND_AUTH_COMPLETE);
    ASSERT_EQ(1u, completed.size());
    EXPECT_EQ(0u, u32_at(completed[0], 48)) << "the association status";
    // The reassociation: the current AP named, the element carried.
    const auto reassocs = taken(1, sim_peers::kReassocReq);
    ASSERT_EQ(1u, reassocs.size());
    EXPECT_EQ(0, std::memcmp(reassocs[0].data() + 28, bssid(0).data(), 6)) << "Current AP field";
    const size_t md2 = element_at(reassocs[0], 34, 54);
    ASSERT_NE(std::string::npos, md2);
    EXPECT_EQ(kMdie, std::vector<uint8_t>(reassocs[0].begin() + (long)md2, reassocs[0].begin() + (long)md2 + 5));
    const auto done = since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, u32_at(done[0].buffer, 4));
    EXPECT_TRUE(scenario_->ap(1).associated(scenario_->chip_mac()));
    // Every station indication mirrored with the 802.11r signature.
    EXPECT_EQ(1u, vendor_since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).size());
    EXPECT_EQ(since(from, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).size(),
              vendor_since(from, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).size());

    // Data through the second.
    scenario_->use_ap(1);
    EXPECT_TRUE(scenario_->send_to_ap(wired, snap('U')).ok());
    EXPECT_TRUE(scenario_->receive_from_ap(wired, snap('D')).ok());

    // The companion's 802.11k requests, on the air to the AP.
    const std::vector<uint8_t> nr = {7, 0, 0, 5, 'k', 'e', 'l', 'f', 't'};   // 16-bit length, an SSID element
    EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->nic_command(0xFF100212, nr).status);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->nic_command(0xFF100210, {}).status);
    // Token 9, one repetition, then a Measurement Report element of a beacon
    // report: token, mode, type 5; class, channel, start time, duration,
    // frame information, RCPI, RSNI, BSSID, antenna, parent TSF.
    std::vector<uint8_t> report = {9, 1, 0, 0, 0, 39, 29, 1, 0, 5, 81, 1, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 100, 50};
    report.insert(report.end(), bssid(0).begin(), bssid(0).end());
    report.insert(report.end(), {0, 0, 0, 0, 0});
    EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->nic_command(0xFF100211, report).status);
    plat::run_for_ms(200);
    const auto& actions = scenario_->ap(1).measurement_actions();
    ASSERT_EQ(3u, actions.size());
    EXPECT_EQ((std::vector<uint8_t>{5, 4, 1, 0, 5, 'k', 'e', 'l', 'f', 't'}), actions[0]);
    EXPECT_EQ(5, actions[1][0]);
    EXPECT_EQ(0, actions[1][1]) << "measurement request";
    std::vector<uint8_t> sent = {5, 1, 9};
    sent.insert(sent.end(), report.begin() + 5, report.end());
    EXPECT_EQ(sent, actions[2]) << "the report element as the companion gave it";

    scenario_->pcap()->close();
    if (kel_test::have_tshark()) {
        const kel_test::TsharkAirCheck air = kel_test::tshark_air_check(pcap_path_);
        EXPECT_EQ("", air.bad_frames);
        EXPECT_EQ(std::string::npos, air.expert.find("Error")) << air.expert;
        const std::string ft = kel_test::run_command("tshark -r " + pcap_path_ +
                                                     " -Y 'wlan.fixed.auth.alg == 2' -T fields -e wlan.sa 2>&1");
        EXPECT_NE(std::string::npos, ft.find(':')) << "tshark decodes the FT authentication";
    }
}

// The mobility domain's fast path roams from the scan results at hand; when
// they hold no better access point the station still scans for one. Here
// the second AP was silent through the first scan, so only a roam scan finds
// it once the first link weakens.
TEST_F(FastTransition, AWeakLinkStillScansWhenTheResultsAtHandHoldNoBetterAccessPoint)
{
    ASSERT_TRUE(scenario_->up().ok());
    scenario_->silence(1);
    scenario_->set_link_rssi(0, 45);
    scenario_->set_link_rssi(1, 45);
    const kelsim::ScanResult scan = scenario_->scan();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(1u, scan.table.size()) << "only the first AP heard";
    ASSERT_TRUE(scenario_->connect().ok());
    ASSERT_TRUE(scenario_->ap(0).associated(scenario_->chip_mac()));
    scenario_->answer_ft_supplicant();

    const size_t from = mark();
    scenario_->silence(1, false);
    scenario_->set_link_rssi(0, 10);
    for (int i = 0; i < 600 && since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty(); i++) {
        plat::run_for_ms(100);
        scenario_->answer_ft_supplicant();
    }
    const auto done = since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    ASSERT_EQ(1u, done.size()) << "the roam scan found the second AP";
    EXPECT_EQ(0u, u32_at(done[0].buffer, 4));
    EXPECT_TRUE(scenario_->ap(1).associated(scenario_->chip_mac()));
}

// WPA2-PSK in the mobility domain: the first association runs the
// four-way handshake; the roam is a fast transition on the FT key hierarchy
// of the passphrase, the AP checking the PMK-R0 and PMK-R1 names and the
// reassociation's MIC and the supplicant the answer's MIC, the keys go down
// through the key OIDs with no four-way handshake, and CCMP data moves both
// ways through the second AP, which tshark opens with the passphrase.
TEST_F(FastTransitionRsn, TheRoamDerivesTheKeysWithoutAFourWayHandshakeAndDataMovesUnderThem)
{
    ASSERT_TRUE(scenario_->up().ok());
    scenario_->set_link_rssi(0, 45);
    scenario_->set_link_rssi(1, 30);
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    ASSERT_TRUE(scenario_->ap(0).associated(scenario_->chip_mac()));
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (int i = 0; i < 50 && !scenario_->ap(0).keys_ready(scenario_->chip_mac()); i++)
        plat::run_for_ms(100);
    ASSERT_TRUE(scenario_->ap(0).keys_ready(scenario_->chip_mac())) << "the first association's handshake";
    EXPECT_TRUE(scenario_->send_to_ap(wired, snap('u')).ok());
    const size_t keys_before = scenario_->key_statuses().size();
    scenario_->answer_ft_supplicant();

    const size_t from = mark();
    scenario_->silence(0);
    const std::vector<kelsim::FtAnswer> answers = answer_until_roamed(from);
    for (int i = 0; i < 10; i++) {
        plat::run_for_ms(100);
        scenario_->answer_ft_supplicant();
    }
    ASSERT_EQ(2u, answers.size());
    for (const kelsim::FtAnswer& a : answers)
        EXPECT_EQ(NDIS_STATUS_SUCCESS, a.result.status) << std::hex << a.code;
    EXPECT_TRUE(scenario_->ap(1).ft_refused().empty());
    // On the air: the FT authentication with one RSN element, the supplicant's.
    const auto auths = taken(1, sim_peers::kAuth);
    ASSERT_EQ(1u, auths.size());
    const size_t rsn = element_at(auths[0], 30, 48);
    ASSERT_NE(std::string::npos, rsn);
    EXPECT_EQ(answers[0].elements, std::vector<uint8_t>(auths[0].begin() + (long)rsn, auths[0].end()));
    ASSERT_EQ(1u, scenario_->ap(1).ft_associated().size()) << "the reassociation's names and MIC checked out";
    const auto done = since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, u32_at(done[0].buffer, 4));
    // The pairwise and group keys through the key OIDs, taken.
    const std::vector<NDIS_STATUS>& keys = scenario_->key_statuses();
    ASSERT_EQ(keys_before + 2, keys.size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, keys[keys_before]);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, keys[keys_before + 1]);
    EXPECT_EQ(0u, scenario_->ap(1).handshake(scenario_->chip_mac())->handshakes()) << "no four-way handshake";

    scenario_->use_ap(1);
    EXPECT_TRUE(scenario_->send_to_ap(wired, snap('U')).ok());
    EXPECT_TRUE(scenario_->receive_from_ap(wired, snap('D')).ok());

    scenario_->pcap()->close();
    if (kel_test::have_tshark()) {
        const kel_test::TsharkAirCheck air = kel_test::tshark_air_check(pcap_path_);
        EXPECT_EQ("", air.bad_frames);
        // The second AP's protected frames opened with the passphrase: the
        // body going up ('U') and the one coming down ('D').
        const std::vector<std::string> opened = kel_test::run_lines(
            "tshark -r " + pcap_path_ + kel_test::wpa_passphrase_options(passphrase(), "kelft") +
            " -Y 'data && wlan.fc.protected == 1 && wlan.bssid == 02:a0:00:00:00:10' -T fields -e data.data 2>/dev/null");
        EXPECT_NE(opened.end(), std::find(opened.begin(), opened.end(), "55"));
        EXPECT_NE(opened.end(), std::find(opened.begin(), opened.end(), "44"));
    }
}

}  // namespace
