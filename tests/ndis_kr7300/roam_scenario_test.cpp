// Two access points of one network on the air, the whole driver driven as
// the operating system drives it: the BSS list names both, the station
// joins the stronger, roams to the other once its link weakens, and when
// both fall silent ends its roaming period at the time limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_roam.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/kel_hw.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

using kelsim::u32_at;

// A LLC/SNAP body of a local experimental EtherType with one byte.
std::vector<uint8_t> snap(uint8_t c) { return {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, c}; }

class TwoAccessPoints : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_roam_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.ap.ssid = "kelroam";
        config.ap.channel = 1;
        sim_peers::ApConfig second = config.ap;
        second.channel = 11;
        second.bssid[5] ^= 0x11;
        config.more_aps = {second};
        // Roaming on, the link judged between scans, the default profile
        // (roam below 24 dB above the noise floor).
        config.adapter_parameters = {{u"roamEnable", 1}, {u"bkScanEnable", 1}};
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
    // The indications of a code from the index on.
    std::vector<host::StatusRecord> since(size_t from, NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        const auto& all = scenario_->adapter()->indications();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].code == code)
                out.push_back(all[i]);
        return out;
    }
    std::vector<NDIS_STATUS> codes_since(size_t from, const std::vector<NDIS_STATUS>& of_interest)
    {
        std::vector<NDIS_STATUS> out;
        const auto& all = scenario_->adapter()->indications();
        for (size_t i = from; i < all.size(); i++)
            for (NDIS_STATUS c : of_interest)
                if (all[i].code == c)
                    out.push_back(c);
        return out;
    }
    size_t mark() { return scenario_->adapter()->indications().size(); }
    const sim_peers::Mac& bssid(size_t a) { return scenario_->ap(a).config().bssid; }

    std::unique_ptr<kelsim::Scenario> scenario_;
    std::string pcap_path_;
    size_t baseline_ = 0;
};

TEST_F(TwoAccessPoints, ListsBothJoinsTheStrongerRoamsAwayFromAWeakLinkAndGivesUpWhenBothFallSilent)
{
    ASSERT_TRUE(scenario_->up().ok());
    scenario_->set_link_rssi(0, 45);
    scenario_->set_link_rssi(1, 30);

    // The scan OID, then the BSS list through its OID: both, each on its channel.
    const kelsim::ScanResult scan = scenario_->scan();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(2u, scan.table.size());
    for (size_t a = 0; a < 2; a++) {
        bool found = false;
        for (const kelsim::Bss& b : scan.table)
            if (std::memcmp(b.bssid, bssid(a).data(), 6) == 0) {
                found = true;
                EXPECT_EQ(scenario_->ap(a).config().freq_mhz(), b.freq);
                EXPECT_EQ("kelroam", b.ssid);
            }
        EXPECT_TRUE(found) << "access point " << a;
    }

    // Connect by the OIDs: the stronger is joined, data moves.
    const kelsim::ConnectResult connect = scenario_->connect();
    ASSERT_TRUE(connect.ok());
    EXPECT_FALSE(scenario_->ap(1).associated(scenario_->chip_mac()));
    scenario_->set_packet_filter();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(scenario_->send_to_ap(wired, snap('u')).ok());
    EXPECT_TRUE(scenario_->receive_from_ap(wired, snap('d')).ok());

    // Its link falls below the roam threshold; the other is strong.
    size_t from = mark();
    scenario_->set_link_rssi(0, 10);
    scenario_->set_link_rssi(1, 45);
    for (int i = 0; i < 60 && since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty(); i++) {
        plat::run_for_ms(1000);
    }
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_ROAMING_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                        NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                        NDIS_STATUS_DOT11_ROAMING_COMPLETION, NDIS_STATUS_DOT11_LINK_QUALITY}),
              codes_since(from, {NDIS_STATUS_DOT11_ROAMING_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                 NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, NDIS_STATUS_DOT11_ROAMING_COMPLETION,
                                 NDIS_STATUS_DOT11_LINK_QUALITY, NDIS_STATUS_DOT11_DISASSOCIATION}));
    auto assoc = since(from, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    ASSERT_EQ(1u, assoc.size());
    EXPECT_EQ(0u, u32_at(assoc[0].buffer, 12)) << "accepted";
    EXPECT_EQ(1, assoc[0].buffer[16]) << "bReAssocReq";
    EXPECT_EQ(0, std::memcmp(assoc[0].buffer.data() + 4, bssid(1).data(), 6));
    EXPECT_EQ(0u, u32_at(since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).at(0).buffer, 4));
    EXPECT_TRUE(scenario_->ap(1).associated(scenario_->chip_mac()));
    // The reassociation names the first AP as the current one.
    bool named = false;
    for (const sim_peers::Frame& f : scenario_->ap(1).received())
        if (sim_peers::mgmt_subtype(f) == sim_peers::kReassocReq && f.size() >= 34)
            named = std::memcmp(f.data() + 28, bssid(0).data(), 6) == 0;
    EXPECT_TRUE(named) << "Current AP field";
    scenario_->use_ap(1);
    EXPECT_TRUE(scenario_->send_to_ap(wired, snap('U')).ok()) << "data through the second";
    EXPECT_TRUE(scenario_->receive_from_ap(wired, snap('D')).ok());

    // Both fall silent: the loss, the roaming period, its end at the limit.
    from = mark();
    scenario_->silence(0);
    scenario_->silence(1);
    int64_t started_at = -1;
    for (int i = 0; i < 900 && since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty(); i++) {
        plat::run_for_ms(100);
        if (started_at < 0 && !since(from, NDIS_STATUS_DOT11_ROAMING_START).empty())
            started_at = plat::now_ms();
    }
    // The roaming period never outlasts its 20 s limit (the connection
    // scans may end it before).
    EXPECT_GE(started_at, 0);
    EXPECT_LE(plat::now_ms() - started_at, 20100);
    auto start = since(from, NDIS_STATUS_DOT11_ROAMING_START);
    ASSERT_EQ(1u, start.size());
    EXPECT_EQ(STA_ROAM_REASON_ASSOCIATION_LOST, u32_at(start[0].buffer, 48));
    auto lost = since(from, NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(1u, lost.size());
    EXPECT_EQ(STA_ASSOC_UNREACHABLE, u32_at(lost[0].buffer, 12));
    auto done = since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(STA_ASSOC_CANDIDATES_EXHAUSTED, u32_at(done[0].buffer, 4));
    plat::run_for_ms(10000);
    EXPECT_TRUE(since(from, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).empty() ||
                u32_at(since(from, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).back().buffer, 12) != 0)
        << "no association after";

    // The air as tshark reads it: nothing malformed, no expert error.
    scenario_->pcap()->close();
    if (kel_test::have_tshark()) {
        const kel_test::TsharkAirCheck air = kel_test::tshark_air_check(pcap_path_);
        EXPECT_EQ("", air.bad_frames);
        EXPECT_EQ(std::string::npos, air.expert.find("Error")) << air.expert;
    }
}

}  // namespace
