// Management-frame protection end to end, the host as the operating system:
// the station joins an access point that requires it, the handshake hands
// out the integrity group key and the host installs it; frames an attacker
// forges in the clear in the access point's name (deauthentication,
// disassociation, a channel switch, a block-ack request, a broadcast
// deauthentication without its MMIE) change nothing; an SA Query from the
// access point is answered under protection; a deauthentication under BIP
// ends the link; tshark reads the MMIE of every protected group management
// frame.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "platform/sim_control.h"
#include "sim/air/peer_send.h"
#include "sim/peers/scripted_frames.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"

namespace {

const char kPassphrase[] = "kelwifi protected";
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kDeauth = 12, kDisassoc = 10, kAction = 13;

std::vector<uint8_t> snap(char a, char b) { return {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, (uint8_t)a, (uint8_t)b}; }

class Pmf : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kelsim::ScenarioConfig config;
        config.ap.passphrase = kPassphrase;
        config.ap.rsn_caps = 0xC0;   // protection capable and required
        // The chip encrypts and decrypts protected management frames itself;
        // the port keeps it so across associations.
        config.adapter_parameters = {{u"hwMfpSupport", 2}};
        make(config, "pmf");
    }
    sim_peers::Mac me() { return scenario_->chip_mac(); }
    const sim_peers::Mac& bssid() { return scenario_->ap().config().bssid; }
    // A frame on the air in the access point's name, as it sends.
    void air(const sim_peers::Frame& f)
    {
        sim_air::send_as_peer(scenario_->air(), &scenario_->ap_on_air(), scenario_->freq(), 1000, f);
        plat::run_for_ms(50);
    }
    // What an attacker sends in the clear: a management frame from the
    // access point's address.
    sim_peers::Frame forged(uint8_t subtype, const sim_peers::Mac& to, const std::vector<uint8_t>& body)
    {
        sim_peers::Frame f = sim_peers::mgmt_header(subtype, to, bssid(), bssid(), forged_seq_++);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    size_t count_since(size_t from, NDIS_STATUS code) { return since(from, code).size(); }

    uint16_t forged_seq_ = 0x700;
};

TEST_F(Pmf, ForgedFramesChangeNothingTheSaQueryIsAnsweredAndAProtectedDeauthenticationEndsTheLink)
{
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    sim_peers::ScriptedAp& ap = scenario_->ap();
    const kelsim::ConnectResult c = scenario_->connect();
    ASSERT_EQ(0, c.security) << "the security OIDs and the protection mode";
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(ap.keys_ready(me()));
    ASSERT_TRUE(ap.protects(me())) << "the station's RSN element offered protection";
    const host::Supplicant* sup = scenario_->supplicant();
    ASSERT_NE(nullptr, sup);
    ASSERT_EQ(3u, sup->installed().size()) << "pairwise, group and integrity group key";
    EXPECT_TRUE(sup->installed()[2].igtk);
    EXPECT_EQ(4, sup->installed()[2].key_id);
    EXPECT_EQ(ap.igtk(), sup->installed()[2].key);
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}),
              scenario_->key_statuses());
    scenario_->set_packet_filter();
    ASSERT_TRUE(scenario_->send_to_ap(kWired, snap('u', '1')).ok());
    const uint32_t channel = scenario_->statistics().channel;

    // The attacker's frames, each in the clear.
    const size_t from = mark();
    const size_t ba_before = ap.ba_actions().size();
    const size_t heard_before = ap.received().size();
    air(forged(kDeauth, me(), {3, 0}));
    air(forged(kDisassoc, me(), {8, 0}));
    air(forged(kDeauth, sim_peers::kBroadcastMac, {3, 0}));
    air(forged(kDisassoc, sim_peers::kBroadcastMac, {8, 0}));
    air(forged(kAction, me(), {0, 4, 37, 3, 1, 11, 1}));                          // channel switch to 11
    air(forged(kAction, sim_peers::kBroadcastMac, {0, 4, 37, 3, 1, 11, 1}));    // and to all, no MMIE
    air(forged(kAction, me(), {3, 0, 1, 0x02, 0x10, 0, 0, 0x10, 0}));            // ADDBA request
    // Reason 7: the station asks the access point under protection, whose
    // answer keeps the link.
    air(forged(kDeauth, me(), {7, 0}));
    plat::run_for_ms(2000);
    EXPECT_EQ(0u, count_since(from, NDIS_STATUS_DOT11_DISASSOCIATION)) << "still associated";
    EXPECT_EQ(0u, count_since(from, NDIS_STATUS_DOT11_ROAMING_START));
    EXPECT_EQ(channel, scenario_->statistics().channel) << "no channel switch";
    EXPECT_EQ(ba_before, ap.ba_actions().size()) << "no ADDBA answer";
    bool queried = false;
    for (size_t i = heard_before; i < ap.received().size(); i++) {
        const sim_peers::Frame& f = ap.received()[i];
        queried |= sim_peers::mgmt_subtype(f) == kAction && f.size() >= 28 && f[24] == 8 && f[25] == 0;
    }
    EXPECT_TRUE(queried) << "the station's protected SA Query after the clear reason 7";
    EXPECT_TRUE(ap.associated(me()));
    EXPECT_TRUE(scenario_->send_to_ap(kWired, snap('u', '2')).ok()) << "data still flows";
    EXPECT_TRUE(scenario_->receive_from_ap(kWired, snap('d', '2')).ok());

    // The access point's SA Query, protected: answered under protection
    // with its identifier.
    air(ap.mgmt_to(me(), kAction, {8, 0, 0x34, 0x12}));
    ASSERT_EQ(1u, ap.sa_query_answers().size());
    EXPECT_EQ(0x1234, ap.sa_query_answers()[0]);

    // Group management frames under BIP: a measurement request changes
    // nothing, a deauthentication with a forged MIC is not taken, a genuine
    // one ends the link.
    std::vector<sim_peers::Frame> bip;
    bip.push_back(ap.group_mgmt(kAction, {0, 0, 1}));
    air(bip.back());
    sim_peers::Frame bad = ap.group_mgmt(kDeauth, {3, 0});
    bad.back() ^= 1;
    air(bad);
    EXPECT_EQ(0u, count_since(from, NDIS_STATUS_DOT11_DISASSOCIATION)) << "a forged MIC";
    bip.push_back(ap.group_mgmt(kDeauth, {3, 0}));
    air(bip.back());
    plat::run_for_ms(500);
    EXPECT_EQ(1u, count_since(from, NDIS_STATUS_DOT11_DISASSOCIATION)) << "the protected deauthentication";

    // tshark: nothing malformed on the air; each protected group
    // management frame carries its MMIE, key id 4, rising IPNs (least
    // significant byte first), the MIC BIP gives over the frame.
    expect_clean_air();
    if (!kel_test::have_tshark())
        return;
    const auto hex = [](const sim_peers::Frame& f, size_t from, size_t n) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (size_t i = from; i < from + n; i++) {
            out += digits[f[i] >> 4];
            out += digits[f[i] & 15];
        }
        return out;
    };
    std::ostringstream want;
    uint64_t last_ipn = 0;
    for (const sim_peers::Frame& f : bip) {
        EXPECT_TRUE(sim_peers::mmie_ok(ap.igtk(), f));
        uint64_t ipn = 0;
        for (int i = 5; i >= 0; i--)
            ipn = ipn << 8 | f[f.size() - 14 + i];
        EXPECT_LT(last_ipn, ipn);
        last_ipn = ipn;
        want << "4\t" << hex(f, f.size() - 14, 6) << "\t" << hex(f, f.size() - 8, 8) << "\n";
    }
    const std::string mmies = kel_test::run_command(
        "tshark -r " + pcap_path_ + " -Y 'wlan.fc.type == 0 && wlan.da == ff:ff:ff:ff:ff:ff && wlan.mmie.keyid' "
        "-T fields -e wlan.mmie.keyid -e wlan.mmie.ipn -e wlan.mmie.mic 2>/dev/null");
    // The forged one sits between the two genuine frames.
    std::istringstream lines(mmies);
    std::string line, genuine;
    int n = 0;
    while (std::getline(lines, line))
        if (n++ != 1)
            genuine += line + "\n";
    EXPECT_EQ(3, n) << mmies;
    EXPECT_EQ(want.str(), genuine) << mmies;
}

}  // namespace
