// WPA2-PSK end to end, the host as the operating system: the security OIDs,
// the connect, the four-way handshake as EAPOL data frames through sends and
// receive indications with the host's supplicant, the keys down the key
// OIDs, CCMP data each way, the access point's group rekey and a broadcast
// frame under the new key, the disconnect; tshark reads the capture with the
// passphrase.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kdl/os/win_nwf/kdl.h"
#include "ndis/extsta/sta_connect.h"
#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

const char kPassphrase[] = "kelwifi passphrase";

class Wpa2Psk : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_wpa2_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.ap.passphrase = kPassphrase;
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
    std::unique_ptr<kelsim::Scenario> scenario_;
    std::string pcap_path_;
    size_t baseline_ = 0;
};

TEST_F(Wpa2Psk, JoinsThroughTheOidsHandshakesOverTheDataPathAndMovesCcmpDataUnderRenewedGroupKeys)
{
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    sim_peers::ScriptedAp& ap = scenario_->ap();

    const kelsim::ConnectResult c = scenario_->connect();
    ASSERT_EQ(0, c.security) << "BSS type, RSNA-PSK, CCMP both ways, exclude unencrypted, EAPOL exemption";
    ASSERT_EQ(0, c.ssid) << "SSID and wildcard BSSID";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, c.request);
    ASSERT_EQ(1u, c.association_completions.size());
    const std::vector<uint8_t>& done = c.association_completions[0].buffer;
    EXPECT_EQ(0u, kelsim::u32_at(done, 12)) << "associated";
    EXPECT_EQ(7u, kelsim::u32_at(done, 52)) << "authentication RSNA-PSK";
    EXPECT_EQ(4u, kelsim::u32_at(done, 56)) << "unicast cipher CCMP";
    EXPECT_EQ(4u, kelsim::u32_at(done, 60)) << "multicast cipher CCMP";
    ASSERT_TRUE(c.ok());

    // The handshake ran over the data path: message 4 left in the clear
    // before the pairwise key went in (the AP read it), the keys went down
    // the key OIDs.
    const host::Supplicant* sup = scenario_->supplicant();
    ASSERT_NE(nullptr, sup);
    EXPECT_EQ(1u, sup->handshake().handshakes());
    EXPECT_EQ(2u, sup->eapol_frames()) << "messages 1 and 3 indicated as data";
    EXPECT_EQ(2u, sup->answers_sent()) << "messages 2 and 4 sent";
    EXPECT_TRUE(ap.keys_ready(scenario_->chip_mac())) << "the AP took message 4";
    ASSERT_EQ(2u, sup->installed().size());
    EXPECT_TRUE(sup->installed()[0].pairwise);
    EXPECT_FALSE(sup->installed()[1].pairwise);
    EXPECT_EQ(1, sup->installed()[1].key_id);
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}), scenario_->key_statuses())
        << "the key-mapping key, then default key 1";

    // CCMP each way.
    scenario_->set_packet_filter();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> up = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'w', 'p', 'a', '2', ' ', 'u', 'p'};
    const kelsim::SendResult sent = scenario_->send_to_ap(wired, up);
    EXPECT_TRUE(sent.ok()) << "sealed by the chip, opened by the AP";
    const std::vector<uint8_t> down = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'w', 'p', 'a', '2', ' ', 'd', 'n'};
    const kelsim::ReceiveResult received = scenario_->receive_from_ap(wired, down);
    ASSERT_TRUE(received.ok());
    EXPECT_TRUE(std::equal(down.rbegin(), down.rend(), received.indications[0].data.rbegin()));

    // The AP's group rekey: the group-key handshake, default key 2, and a
    // broadcast frame under it indicated.
    scenario_->ap_on_air().rekey_group();
    plat::run_for_ms(200);
    ASSERT_EQ(3u, sup->installed().size());
    EXPECT_EQ(2, sup->installed()[2].key_id);
    ASSERT_EQ(3u, scenario_->key_statuses().size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->key_statuses()[2]);
    host::DataPath& dp = scenario_->data_path();
    const size_t before = dp.indications().size();
    const std::vector<uint8_t> bcast = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'g', 'r', 'o', 'u', 'p', ' ', '2'};
    ASSERT_TRUE(scenario_->ap_on_air().send_group_data(wired, bcast));
    plat::run_for_ms(100);
    ASSERT_EQ(before + 1, dp.indications().size()) << "the broadcast frame under group key 2";
    const std::vector<uint8_t>& got = dp.indications().back().data;
    EXPECT_TRUE(std::equal(bcast.rbegin(), bcast.rend(), got.rbegin()));
    EXPECT_EQ(0xFF, got[4]) << "to the broadcast address";
    EXPECT_EQ(0u, ap.data_dropped());

    const kelsim::DisconnectResult d = scenario_->disconnect();
    EXPECT_TRUE(d.ok());
    ASSERT_EQ(1u, d.disassociations.size());
    EXPECT_EQ(STA_ASSOC_DISASSOCIATED_BY_OS, kelsim::u32_at(d.disassociations[0].buffer, 12));
    EXPECT_TRUE(scenario_->down().ok());

    scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    const std::string decrypt = std::string(" -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"") +
                                kPassphrase + ":" + ap.config().ssid + "\"'";
    const std::string payloads =
        kel_test::run_command("tshark -r " + pcap_path_ + decrypt + " -Y data -T fields -e data.data 2>&1");
    EXPECT_NE(std::string::npos, payloads.find("77706132207570")) << "'wpa2 up' decrypted: " << payloads;
    EXPECT_NE(std::string::npos, payloads.find("7770613220646e")) << "'wpa2 dn' decrypted";
    EXPECT_NE(std::string::npos, payloads.find("67726f75702032")) << "'group 2' decrypted";
    const std::string eapol =
        kel_test::run_command("tshark -r " + pcap_path_ + decrypt + " -Y 'eapol' -T fields -e wlan.sa 2>&1");
    EXPECT_LE(6, (int)std::count(eapol.begin(), eapol.end(), '\n')) << "four-way and group-key handshakes: " << eapol;
    const std::string bad = kel_test::run_command(
        "tshark -r " + pcap_path_ + decrypt + " -Y '_ws.malformed || _ws.expert.severity == error' 2>/dev/null");
    EXPECT_EQ("", bad) << "nothing malformed, no expert error";
}

// A test that forgets the data path's record of receive indications (as a
// long run does to keep it small) leaves the supplicant reading on: the
// group-key handshake that follows the clear still completes, and so does
// a second one after a second clear.
TEST_F(Wpa2Psk, TheSupplicantFollowsTheReceiveRecordAcrossItsClearing)
{
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    const host::Supplicant* sup = scenario_->supplicant();
    ASSERT_NE(nullptr, sup);
    ASSERT_EQ(2u, sup->installed().size());
    host::DataPath& dp = scenario_->data_path();
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(0u, dp.held_indications());
        dp.clear_indications();
        scenario_->ap_on_air().rekey_group();
        plat::run_for_ms(200);
        ASSERT_EQ(3u + round, sup->installed().size()) << "the group-key handshake after clear " << round + 1;
        EXPECT_EQ(round == 0 ? 2 : 1, sup->installed().back().key_id);
        EXPECT_FALSE(sup->installed().back().pairwise);
    }
    EXPECT_EQ(2u + 2u, sup->eapol_frames()) << "messages 1 and 3, then each group-key message 1, none read twice";
    EXPECT_TRUE(scenario_->disconnect().ok());
    EXPECT_TRUE(scenario_->down().ok());
}

}  // namespace
