// WPA2-PSK across access points of one network, the host as the operating
// system (its supplicant, its key OIDs): the station roams by the driver's
// own decision and by the operating system's, the four-way handshake runs
// with the new access point and data moves under its keys; tshark opens
// every data frame of both associations with the passphrase and finds none
// but EAPOL in the clear. A roam whose handshake cannot finish leaves
// nothing in the clear; a rejoin starts a fresh handshake and takes the
// group key at the counter the access point gave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/mp_oids.h"
#include "platform/sim_control.h"
#include "sim/air/peer_send.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

using kelsim::u32_at;

const char kPassphrase[] = "kelwifi roaming";
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A LLC/SNAP body of a local experimental EtherType with two bytes.
std::vector<uint8_t> snap(char a, char b) { return {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, (uint8_t)a, (uint8_t)b}; }

class Wpa2Roam : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_wpa2_roam_" + std::to_string(getpid()) + ".pcap";
    }
    // Two access points of the network "kelroam", on channels 1 and 11;
    // the second's passphrase when given (else the network's).
    void start(const std::string& second_passphrase = kPassphrase)
    {
        kelsim::ScenarioConfig config;
        config.ap.ssid = "kelroam";
        config.ap.channel = 1;
        config.ap.passphrase = kPassphrase;
        sim_peers::ApConfig second = config.ap;
        second.channel = 11;
        second.bssid[5] ^= 0x11;
        second.passphrase = second_passphrase;
        config.more_aps = {second};
        config.adapter_parameters = {{u"roamEnable", 1}, {u"bkScanEnable", 1}};
        config.pcap_path = pcap_path_;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->set_link_rssi(0, 45);
        scenario_->set_link_rssi(1, 30);
        ASSERT_TRUE(scenario_->scan().ok());
        const kelsim::ConnectResult c = scenario_->connect();
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(scenario_->ap(0).keys_ready(me())) << "the handshake with the first";
        scenario_->set_packet_filter();
        ASSERT_TRUE(scenario_->send_to_ap(kWired, snap('u', '1')).ok());
        ASSERT_TRUE(scenario_->receive_from_ap(kWired, snap('d', '1')).ok());
    }
    void TearDown() override
    {
        if (scenario_) {
            scenario_->down();
            plat::quiesce();
            scenario_.reset();
        }
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_path_.c_str(), keep);
        std::remove(pcap_path_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    sim_peers::Mac me() { return scenario_->chip_mac(); }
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
    // Waits up to the seconds for the second access point's handshake.
    bool keyed_with_second(int seconds)
    {
        for (int i = 0; i < seconds * 10 && !scenario_->ap(1).keys_ready(me()); i++)
            plat::run_for_ms(100);
        return scenario_->ap(1).keys_ready(me());
    }
    // Every data frame of both associations opened with the passphrase: the
    // payloads, and the frames with a body that went in the clear but EAPOL.
    void check_air(const std::vector<std::string>& payloads_hex)
    {
        scenario_->pcap()->close();
        if (!kel_test::have_tshark())
            return;
        const std::string keys = std::string(" -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"") +
                                 kPassphrase + ":kelroam\"'";
        const std::string data =
            kel_test::run_command("tshark -r " + pcap_path_ + keys + " -Y 'llc.type == 0x88b5' -T fields -e data.data 2>/dev/null");
        for (const std::string& p : payloads_hex)
            EXPECT_NE(std::string::npos, data.find(p)) << p << " opened: " << data;
        EXPECT_EQ("", kel_test::run_command("tshark -r " + pcap_path_ + keys +
                                            " -Y 'wlan.fc.type == 2 && !(wlan.fc.subtype == 4) && "
                                            "!(wlan.fc.subtype == 12) && wlan.fc.protected == 0 && !eapol' "
                                            "-T fields -e frame.number -e wlan.sa 2>/dev/null"))
            << "data in the clear";
        const kel_test::TsharkAirCheck air = kel_test::tshark_air_check(pcap_path_);
        EXPECT_EQ("", air.bad_frames);
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    std::string pcap_path_;
    size_t baseline_ = 0;
};

TEST_F(Wpa2Roam, TheDriversRoamHandshakesWithTheNewAccessPointAndDataMovesUnderItsKeys)
{
    start();
    if (HasFatalFailure())
        return;
    const host::Supplicant* sup = scenario_->supplicant();
    ASSERT_NE(nullptr, sup);
    const size_t from = mark();
    scenario_->set_link_rssi(0, 10);
    scenario_->set_link_rssi(1, 45);
    for (int i = 0; i < 60 && since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION).empty(); i++)
        plat::run_for_ms(1000);
    auto done = since(from, NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, u32_at(done[0].buffer, 4));
    ASSERT_TRUE(keyed_with_second(5)) << "the four-way handshake with the second access point";
    EXPECT_EQ(scenario_->ap(1).config().bssid, sup->bssid()) << "the supplicant follows the association";
    EXPECT_EQ(1u, sup->handshake().handshakes());
    ASSERT_EQ(4u, sup->installed().size()) << "pairwise and group key, twice";
    EXPECT_EQ(scenario_->ap(1).config().bssid, sup->installed()[2].peer);

    scenario_->use_ap(1);
    EXPECT_TRUE(scenario_->send_to_ap(kWired, snap('u', '2')).ok()) << "sealed, opened by the second";
    EXPECT_TRUE(scenario_->receive_from_ap(kWired, snap('d', '2')).ok());
    EXPECT_EQ(0u, scenario_->ap(1).data_dropped());
    check_air({"7531", "6431", "7532", "6432"});
}

TEST_F(Wpa2Roam, TheOperatingSystemsRoamHandshakesWithTheNewAccessPoint)
{
    start();
    if (HasFatalFailure())
        return;
    const host::Supplicant* sup = scenario_->supplicant();
    // The operating system leaves the first and connects to the second by
    // its BSSID; its supplicant stays the same.
    ASSERT_TRUE(scenario_->disconnect().ok());
    std::vector<uint8_t> list(12 + 6, 0);
    list[0] = 0x80, list[1] = 1, list[2] = 20;
    list[4] = list[8] = 1;
    std::memcpy(&list[12], scenario_->ap(1).config().bssid.data(), 6);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_DESIRED_BSSID_LIST, list));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_CONNECT_REQUEST, {}));
    ASSERT_TRUE(keyed_with_second(10)) << "the four-way handshake with the second access point";
    EXPECT_EQ(scenario_->ap(1).config().bssid, sup->bssid());

    scenario_->use_ap(1);
    EXPECT_TRUE(scenario_->send_to_ap(kWired, snap('u', '2')).ok());
    EXPECT_TRUE(scenario_->receive_from_ap(kWired, snap('d', '2')).ok());
    check_air({"7531", "6431", "7532", "6432"});
}

// The second access point never finishes the handshake (another
// passphrase): after the roam the station has no pairwise key, and what
// the operating system sends is completed as failed, never sent in the
// clear.
TEST_F(Wpa2Roam, WithoutThePairwiseKeyOfTheNewAssociationNothingLeavesInTheClear)
{
    start("another passphrase");
    if (HasFatalFailure())
        return;
    const size_t from = mark();
    scenario_->set_link_rssi(0, 10);
    scenario_->set_link_rssi(1, 45);
    for (int i = 0; i < 60 && !scenario_->ap(1).associated(me()); i++)
        plat::run_for_ms(500);
    ASSERT_TRUE(scenario_->ap(1).associated(me()));
    ASSERT_FALSE(since(from, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).empty());
    plat::run_for_ms(200);   // message 1 and the supplicant's message 2, refused
    ASSERT_FALSE(scenario_->ap(1).keys_ready(me()));

    scenario_->use_ap(1);
    const kelsim::SendResult sent = scenario_->send_to_ap(kWired, snap('n', 'o'));
    ASSERT_EQ(1u, sent.completions.size());
    EXPECT_NE(NDIS_STATUS_SUCCESS, sent.completions[0].status) << "completed as failed";
    EXPECT_FALSE(sent.ap_took_it) << "nothing reached the access point";
    scenario_->pcap()->close();
    if (kel_test::have_tshark()) {
        EXPECT_EQ("", kel_test::run_command("tshark -r " + pcap_path_ +
                                            " -Y 'wlan.fc.type == 2 && wlan.fc.protected == 0 && !eapol && "
                                            "!(wlan.fc.subtype == 4) && !(wlan.fc.subtype == 12)' -T fields "
                                            "-e frame.number 2>/dev/null"));
    }
}

// The operating system leaves and joins the same access point again: the
// same supplicant runs a fresh handshake, and the group key goes in at the
// counter the access point gave, so its earlier broadcast replayed is not
// taken.
TEST_F(Wpa2Roam, ARejoinHandshakesAfreshAndTheGroupKeyKeepsItsCounter)
{
    start();
    if (HasFatalFailure())
        return;
    const host::Supplicant* sup = scenario_->supplicant();
    sim_peers::ScriptedAp& ap = scenario_->ap(0);
    host::DataPath& dp = scenario_->data_path();
    std::vector<sim_peers::Frame> group;
    for (char c : {'a', 'b', 'c'}) {
        group.push_back(ap.group_data(kWired, snap('g', c)));
        ASSERT_FALSE(group.back().empty());
    }
    ASSERT_TRUE(scenario_->disconnect().ok());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_CONNECT_REQUEST, {}));
    for (int i = 0; i < 100 && sup->installed().size() < 4; i++)
        plat::run_for_ms(100);
    ASSERT_EQ(4u, sup->installed().size()) << "the rejoin's handshake completed";
    EXPECT_TRUE(ap.keys_ready(me()));
    EXPECT_EQ(3u, sup->installed()[3].rsc) << "the group key where the access point's stands";

    // Its frame of packet number 2, heard again: a replay.
    const size_t before = dp.indications().size();
    sim_air::send_as_peer(scenario_->air(), &scenario_->ap_on_air(0), scenario_->freq(), 1000, group[1]);
    plat::run_for_ms(100);
    EXPECT_EQ(before, dp.indications().size()) << "a replayed broadcast is not indicated";
    const sim_peers::Frame next = ap.group_data(kWired, snap('g', 'd'));
    sim_air::send_as_peer(scenario_->air(), &scenario_->ap_on_air(0), scenario_->freq(), 1000, next);
    plat::run_for_ms(100);
    EXPECT_EQ(before + 1, dp.indications().size()) << "the next one is";
}

}  // namespace
