// WPA2-PSK on a simulated kr7100, driven by the host as the operating
// system: the supplicant's handshake over the data path, the keys through
// the key OIDs into the chip's key cache, data both ways sealed and opened
// by the chip (never in clear on the air), a group-addressed frame opened
// with the group key's entry, the group key renewed; tshark opens every
// protected data frame with the passphrase.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/ndis_kr7300/air_decryption.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"

namespace {

struct Radio {
    const char* name;
    uint32_t mac_version, mac_rev;
    uint8_t radio_rev;   // 0: the version's own
    uint8_t ap_channel;
};

// The MIC key layouts differ: MAC 5 keeps one Michael key for both ways,
// later versions a transmit key beside the receive one.
const Radio kRadios[] = {
    {"kr7120_mac5", 5, 6, 0x36, 36},
    {"kr7140_mac10", 10, 5, 0, 6},
};

class Wpa2OnKr7100 : public kel_test::ScenarioTest, public testing::WithParamInterface<Radio> {};

bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_P(Wpa2OnKr7100, DataBothWaysSealedByTheChipAndOpenedByTshark)
{
    const Radio& r = GetParam();
    const std::string path = "/tmp/kel_kr7100_wpa2_" + std::string(r.name) + "_" + std::to_string(getpid()) + ".pcap";
    kelsim::ScenarioConfig config;
    config.devid = 0x13;
    config.mac_version = r.mac_version;
    config.mac_rev = r.mac_rev;
    config.radio_5g_rev = r.radio_rev;
    config.ap.channel = r.ap_channel;
    config.ap.passphrase = "kelwifi passphrase";
    config.pcap_path = path;
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    kelsim::Scenario& s = *scenario_;
    ASSERT_NE(s.kr7100(), nullptr);

    ASSERT_TRUE(s.up().ok());
    ASSERT_TRUE(s.scan().ok());
    ASSERT_TRUE(s.connect().ok());
    host::Supplicant* sup = s.supplicant();
    ASSERT_NE(sup, nullptr);
    ASSERT_EQ(1u, sup->handshake().handshakes());
    ASSERT_EQ(2u, s.key_statuses().size());
    for (NDIS_STATUS k : s.key_statuses())
        EXPECT_EQ(NDIS_STATUS_SUCCESS, k);
    ASSERT_TRUE(s.ap().keys_ready(s.chip_mac()));
    s.set_packet_filter();

    const size_t sent_before = s.kr7100()->sent().size();
    const kelsim::TrafficResult t = s.exchange(12, 4, 100);
    EXPECT_TRUE(t.ok()) << "up " << t.up_completed_ok << "/" << t.up << ", the AP took " << t.ap_took
                        << ", indicated " << t.indicated << "/" << t.down_heard;
    EXPECT_EQ(12u, t.ap_took) << "every frame up opened by the AP";
    EXPECT_EQ(0u, s.ap().data_dropped());

    // Every data frame the chip sent since was sealed by its key cache: the
    // descriptor named a key, and no body is on the air in clear.
    size_t data = 0;
    const std::vector<uint8_t> llc = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u'};
    for (size_t i = sent_before; i < s.kr7100()->sent().size(); i++) {
        const sim::Kr7100TxFrame& f = s.kr7100()->sent()[i];
        if (f.bytes.size() < 24 || (f.bytes[0] & 0x0C) != 0x08)
            continue;
        data++;
        EXPECT_GE(f.key_index, 0) << "data frame " << i << " sent without a key";
        EXPECT_TRUE(f.bytes[1] & 0x40) << "data frame " << i << " not marked protected";
        EXPECT_FALSE(contains(f.bytes, llc)) << "data frame " << i << " in clear";
    }
    EXPECT_GE(data, 12u);

    // A group-addressed frame, opened with the group key's entry; then the
    // group key renewed and a second one under the new key.
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first group key" : "renewed group key");
        if (round == 1) {
            s.ap_on_air().rekey_group();
            plat::run_for_ms(200);
            EXPECT_EQ(3u, sup->installed().size()) << "the renewed group key installed";
        }
        const size_t before = s.data_path().indications().size();
        const std::vector<uint8_t> body = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'g', (uint8_t)round};
        ASSERT_TRUE(s.ap_on_air().send_group_data(wired, body));
        plat::run_for_ms(100);
        s.data_path().return_indications();
        size_t group = 0;
        for (size_t i = before; i < s.data_path().indications().size(); i++)
            group += contains(s.data_path().indications()[i].data, body);
        EXPECT_EQ(1u, group) << "the group-addressed frame indicated once, opened";
    }

    EXPECT_TRUE(s.disconnect().ok());
    EXPECT_TRUE(s.down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    if (kel_test::have_tshark()) {
        EXPECT_EQ(kel_test::tshark_bad_frames(path), "");
        const std::string keys = kel_test::wpa_passphrase_options("kelwifi passphrase", "kelnet");
        // After the LLC/SNAP head the body's first byte is its way: 'u' 0x75, 'd' 0x64, group 'g' 0x67.
        size_t up = 0, down = 0, group = 0;
        for (const std::string& p : kel_test::run_lines("tshark -r " + path + keys +
                                                        " -Y 'data && wlan.fc.protected == 1' -T fields -e data.data "
                                                        "2>/dev/null")) {
            up += p.rfind("75", 0) == 0;
            down += p.rfind("64", 0) == 0;
            group += p.rfind("67", 0) == 0;
        }
        EXPECT_EQ(12u, up) << "bodies going up opened with the passphrase";
        EXPECT_GE(down, 12u) << "bodies going down opened with the passphrase (retries counted)";
        EXPECT_EQ(2u, group) << "both group-addressed bodies opened";
        const std::string unopened = kel_test::run_command(
            "tshark -r " + path + keys + " -Y 'wlan.fc.type == 2 && wlan.fc.protected == 1 && !data && !llc' "
            "2>/dev/null | wc -l");
        EXPECT_EQ(0, std::stoi(unopened)) << "every protected data frame opened";
    }
    if (!HasFailure())
        std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Radios, Wpa2OnKr7100, testing::ValuesIn(kRadios),
                         [](const testing::TestParamInfo<Radio>& i) { return std::string(i.param.name); });

}  // namespace
