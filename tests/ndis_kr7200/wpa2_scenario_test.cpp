// The whole driver on a kr7200-family chip joins a WPA2-PSK access point
// through the host's supplicant: the chip's key cache seals what the driver
// sends and opens what it hears, the access point takes the data and the
// host gets the payload; the group key is renewed; tshark, given the
// passphrase, decrypts every protected frame of the capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"

namespace {

struct Wpa2Chip {
    const char* name;
    uint16_t devid;
    uint32_t mac_version, mac_rev;
};

// The kr7200 with its kr7210 radio and a 7240-type single chip.
const Wpa2Chip kWpa2Chips[] = {
    {"kr7200", 0x24, 0x0C, 1},
    {"kr7240", 0x24, 0x180, 1},
};

class Kr7200Wpa2 : public kel_test::CapturedScenarioTest, public testing::WithParamInterface<Wpa2Chip> {};

TEST_P(Kr7200Wpa2, JoinsThroughTheHostsSupplicantAndEveryProtectedFrameDecrypts)
{
    const Wpa2Chip& c = GetParam();
    kelsim::ScenarioConfig config;
    config.devid = c.devid;
    config.mac_version = c.mac_version;
    config.mac_rev = c.mac_rev;
    config.ap.passphrase = "kelwifi passphrase";
    make(config, std::string("kr7200_wpa2_") + c.name);
    kelsim::Scenario& s = *scenario_;
    ASSERT_NE(nullptr, s.kr7200());
    ASSERT_TRUE(s.up().ok());
    ASSERT_TRUE(s.scan().ok());
    ASSERT_TRUE(s.connect().ok());
    s.set_packet_filter();
    plat::run_for_ms(500);
    host::Supplicant* sup = s.supplicant();
    ASSERT_NE(nullptr, sup);
    EXPECT_EQ(1u, sup->handshake().handshakes());
    const sim_peers::Mac me = s.chip_mac();
    ASSERT_TRUE(s.ap().keys_ready(me)) << "the AP took message 4";
    ASSERT_EQ(2u, sup->installed().size()) << "the pairwise and the group key";

    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> up = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'w', 'p', 'a', '2', ' ', 'u', 'p'};
    const kelsim::SendResult sent = s.send_to_ap(wired, up);
    EXPECT_TRUE(sent.ok());
    ASSERT_FALSE(s.ap().data_received().empty()) << "the AP opened it";
    EXPECT_EQ(up, s.ap().data_received().back().body) << "sealed by the chip, opened by the AP";
    const std::vector<uint8_t> down = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'w', 'p', 'a', '2', ' ', 'd', 'n'};
    const kelsim::ReceiveResult received = s.receive_from_ap(wired, down);
    ASSERT_TRUE(received.ok());
    ASSERT_EQ(1u, received.indications.size());
    EXPECT_EQ(down, std::vector<uint8_t>(received.indications[0].data.end() - (long)down.size(),
                                         received.indications[0].data.end()))
        << "opened by the chip";

    // The group key renewed over the pairwise key, then data again.
    s.ap_on_air().rekey_group();
    plat::run_for_ms(200);
    EXPECT_EQ(3u, sup->installed().size());
    EXPECT_TRUE(s.send_to_ap(wired, up).ok());
    EXPECT_EQ(0u, s.ap().data_dropped());
    EXPECT_TRUE(s.disconnect().ok());
    EXPECT_TRUE(s.down().ok());
    scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    const std::string decrypt =
        " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"kelwifi passphrase:kelnet\"'";
    const std::string protected_frames = kel_test::run_command(
        "tshark -r " + pcap_path_ + decrypt + " -Y 'wlan.fc.type==2 && wlan.fc.protected==1' -T fields -e frame.number 2>/dev/null");
    EXPECT_LE(5u, (size_t)std::count(protected_frames.begin(), protected_frames.end(), '\n'))
        << "data both ways, the group-key handshake, data again: " << protected_frames;
    const std::string undecrypted = kel_test::run_command(
        "tshark -r " + pcap_path_ + decrypt +
        " -Y 'wlan.fc.type==2 && wlan.fc.protected==1 && !llc' -T fields -e frame.number -e wlan.ta 2>/dev/null");
    EXPECT_EQ("", undecrypted) << "every protected frame decrypts";
    const std::string payloads = kel_test::run_command("tshark -r " + pcap_path_ + decrypt +
                                                       " -Y data -T fields -e data.data 2>/dev/null");
    EXPECT_NE(std::string::npos, payloads.find("77706132207570")) << payloads;
    EXPECT_NE(std::string::npos, payloads.find("7770613220646e")) << payloads;
}

INSTANTIATE_TEST_SUITE_P(Chips, Kr7200Wpa2, testing::ValuesIn(kWpa2Chips),
                         [](const testing::TestParamInfo<Wpa2Chip>& i) { return std::string(i.param.name); });

}  // namespace
