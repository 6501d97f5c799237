// Management-frame protection end to end, the host as the operating system:
// the station joins an access point that requires it, the handshake hands
// out the integrity group key and the host installs it; frames an attacker
// forges in the clear in the access point's name (deauthentication,
// disassociation, a channel switch, a block-ack request, a broadcast
// deauthentication without its MMIE) change nothing; an SA Query from the
// access point is answered under protection; a deauthentication under BIP
// ends the link, one under another key id or replayed does not; an access
// point that lost the station's state makes the station's SA Query end the
// link within its time-out, whatever an attacker adds; tshark reads every
// SA Query and the MMIE of every protected group management frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "platform/sim_control.h"
#include "sim/air/peer_send.h"
#include "sim/peers/rsn_crypto.h"
#include "sim/peers/scripted_frames.h"
#include "tests/ndis_kr7300/air_bystander.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"

namespace {

const char kPassphrase[] = "kelwifi protected";
const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kDeauth = 12, kDisassoc = 10, kAction = 13;
constexpr uint8_t kReasonClass3 = 7;
// The SA Query's maximum time-out, 1000 TU, and its retry time-out, 201 TU.
constexpr uint64_t kSaQueryMaxUs = 1024000, kSaQueryRetryUs = 205824;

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
    // Up, scanned and joined under protection, the keys in, the packet filter set.
    void join()
    {
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        const kelsim::ConnectResult c = scenario_->connect();
        ASSERT_EQ(0, c.security) << "the security OIDs and the protection mode";
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(scenario_->ap().keys_ready(me()));
        ASSERT_TRUE(scenario_->ap().protects(me())) << "the station's RSN element offered protection";
        scenario_->set_packet_filter();
    }
    // When each disassociation reached the host, from now on.
    void time_disassociations()
    {
        scenario_->adapter()->set_indication_hook([this](const host::StatusRecord& r) {
            if (r.code == NDIS_STATUS_DOT11_DISASSOCIATION)
                disassociated_us_.push_back((uint64_t)plat::now_us());
        });
    }
    // The SA Query requests (action 0) of the station, or the access
    // point's responses (1), that a bystander heard under the pairwise
    // key: time and transaction identifier. The station's action frames
    // must all be under that key.
    std::vector<std::pair<uint64_t, uint16_t>> sa_queries(const kel_test::AirBystander& eve, const sim_peers::Bytes& tk,
                                                         uint8_t action = 0)
    {
        const sim_peers::Mac from = action == 0 ? me() : bssid();
        std::vector<std::pair<uint64_t, uint16_t>> out;
        for (const sim_air::AirFrame& f : eve.heard()) {
            if (sim_peers::mgmt_subtype(f.bytes) != kAction || sim_peers::frame_addr(f.bytes, 2) != from)
                continue;
            sim_peers::Bytes plain;
            if (!(f.bytes[1] & 0x40) || !sim_peers::ccmp_decrypt(tk, f.bytes, &plain, nullptr, nullptr)) {
                EXPECT_NE(from, me()) << "an action frame of the station's not under its pairwise key";
                continue;
            }
            if (plain.size() == 28 && plain[24] == 8 && plain[25] == action)
                out.push_back({f.timestamp_us, (uint16_t)(plain[26] | plain[27] << 8)});
        }
        return out;
    }
    // The access point's deauthentications with reason 7 in the clear.
    std::vector<uint64_t> clear_class3_deauths(const kel_test::AirBystander& eve)
    {
        std::vector<uint64_t> out;
        for (const sim_air::AirFrame& f : eve.heard())
            if (sim_peers::mgmt_subtype(f.bytes) == kDeauth && !(f.bytes[1] & 0x40) && f.bytes.size() >= 26 &&
                f.bytes[24] == kReasonClass3 && sim_peers::frame_addr(f.bytes, 1) == me())
                out.push_back(f.timestamp_us);
        return out;
    }
    // tshark, with the passphrase: every SA Query frame, one a line:
    // protected flag, transmitter, action, transaction identifier.
    std::vector<std::string> tshark_sa_queries()
    {
        return kel_test::run_lines("tshark -r " + pcap_path_ +
                                   " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                                   std::string(kPassphrase) + ":" + scenario_->ap().config().ssid +
                                   "\"' -Y 'wlan.fixed.category_code == 8' -T fields -e wlan.fc.protected -e wlan.ta "
                                   "-e wlan.fixed.action_code -e wlan.fixed.transaction_id 2>/dev/null");
    }
    // The MMIE closing a group management frame as tshark prints it: key
    // id, then IPN and MIC in hex, bytes as sent.
    static std::string mmie_line(const sim_peers::Frame& f)
    {
        static const char* digits = "0123456789abcdef";
        const size_t m = f.size() - 18;
        std::string out = std::to_string(f[m + 2] | f[m + 3] << 8) + "\t";
        for (size_t i = m + 4; i < f.size(); i++) {
            if (i == m + 10)
                out += "\t";
            out += digits[f[i] >> 4];
            out += digits[f[i] & 15];
        }
        return out;
    }
    // Every MMIE of the group management frames in the capture, one a line.
    std::vector<std::string> tshark_mmies()
    {
        return kel_test::run_lines("tshark -r " + pcap_path_ +
                                   " -Y 'wlan.fc.type == 0 && wlan.da == ff:ff:ff:ff:ff:ff && wlan.mmie.keyid' "
                                   "-T fields -e wlan.mmie.keyid -e wlan.mmie.ipn -e wlan.mmie.mic 2>/dev/null");
    }
    std::string mac_text(const sim_peers::Mac& m)
    {
        char b[18];
        std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return b;
    }

    uint16_t forged_seq_ = 0x700;
    std::vector<uint64_t> disassociated_us_;
};

TEST_F(Pmf, ForgedFramesChangeNothingTheSaQueryIsAnsweredAndAProtectedDeauthenticationEndsTheLink)
{
    join();
    if (HasFatalFailure())
        return;
    sim_peers::ScriptedAp& ap = scenario_->ap();
    const host::Supplicant* sup = scenario_->supplicant();
    ASSERT_NE(nullptr, sup);
    ASSERT_EQ(3u, sup->installed().size()) << "pairwise, group and integrity group key";
    EXPECT_TRUE(sup->installed()[2].igtk);
    EXPECT_EQ(4, sup->installed()[2].key_id);
    EXPECT_EQ(ap.igtk(), sup->installed()[2].key);
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}),
              scenario_->key_statuses());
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
    std::vector<std::string> want;
    uint64_t last_ipn = 0;
    for (const sim_peers::Frame& f : bip) {
        EXPECT_TRUE(sim_peers::mmie_ok(ap.igtk(), f));
        EXPECT_EQ(4, f[f.size() - 16]);
        uint64_t ipn = 0;
        for (int i = 5; i >= 0; i--)
            ipn = ipn << 8 | f[f.size() - 14 + i];
        EXPECT_LT(last_ipn, ipn);
        last_ipn = ipn;
        want.push_back(mmie_line(f));
    }
    std::vector<std::string> genuine = tshark_mmies();
    // The forged one sits between the two genuine frames.
    ASSERT_EQ(3u, genuine.size());
    genuine.erase(genuine.begin() + 1);
    EXPECT_EQ(want, genuine);
}

struct LostStateCase {
    const char* desc;
    bool attacked;   // an attacker answers the first request in the clear and floods clear reason-7 deauthentications
    bool halted;     // the adapter is halted while the procedure runs
};

class PmfLostState : public Pmf, public ::testing::WithParamInterface<LostStateCase> {};

// The access point restarts and forgets the station, keys and all; it still
// acknowledges the station's frames and answers its data with a clear
// deauthentication, reason 7. The station asks under protection, again
// every 201 TU, nobody answers, and the link ends (indicated to the host)
// within the maximum time-out of 1000 TU from that deauthentication. An
// attacker's clear SA Query response with the right identifier (read off
// the air with the pairwise key) and its flood of 100 clear deauthentications
// in 0.5 s change none of that. Afterwards nothing more goes to that access
// point under the old key. An adapter halted while the procedure runs
// halts cleanly.
TEST_P(PmfLostState, TheStationsSaQueryGoesUnansweredAndTheLinkEndsWithinItsTimeout)
{
    join();
    if (HasFatalFailure())
        return;
    sim_peers::ScriptedAp& ap = scenario_->ap();
    const sim_peers::Bytes tk = ap.handshake(me())->tk();
    ASSERT_TRUE(scenario_->send_to_ap(kWired, snap('u', '1')).ok());
    ASSERT_TRUE(scenario_->receive_from_ap(kWired, snap('d', '1')).ok());
    kel_test::AirBystander eve(scenario_->air(), scenario_->freq());
    time_disassociations();
    const size_t from = mark();

    ap.lose_state(me());
    scenario_->send(kWired, snap('u', '2'));
    plat::run_for_ms(20);
    const std::vector<uint64_t> told = clear_class3_deauths(eve);
    ASSERT_EQ(1u, told.size()) << "the access point's answer to the station's data";
    const uint64_t start_us = told[0];
    ASSERT_EQ(1u, sa_queries(eve, tk).size()) << "the station asks at once";
    EXPECT_EQ(0u, count_since(from, NDIS_STATUS_DOT11_DISASSOCIATION));

    if (GetParam().halted) {
        plat::run_for_ms(300);
        const kelsim::DownResult down = scenario_->down();
        EXPECT_TRUE(down.ok());
        EXPECT_TRUE(down.halted);
        EXPECT_EQ(0u, down.indications_after_halt);
        return;
    }
    if (GetParam().attacked) {
        const uint16_t id = sa_queries(eve, tk)[0].second;
        air(forged(kAction, me(), {8, 1, (uint8_t)id, (uint8_t)(id >> 8)}));
        for (int i = 0; i < 100; i++) {
            sim_air::send_as_peer(scenario_->air(), &scenario_->ap_on_air(), scenario_->freq(), 1000,
                                  forged(kDeauth, me(), {kReasonClass3, 0}));
            plat::run_for_us(5000);
        }
    }
    // The host goes on sending meanwhile, as it does until it is told.
    while ((uint64_t)plat::now_us() < start_us + kSaQueryMaxUs + 50000) {
        scenario_->send(kWired, snap('u', '3'));
        plat::run_for_ms(50);
    }

    ASSERT_EQ(1u, count_since(from, NDIS_STATUS_DOT11_DISASSOCIATION)) << "the link ended";
    ASSERT_EQ(1u, disassociated_us_.size());
    EXPECT_LE(disassociated_us_[0], start_us + kSaQueryMaxUs + 2000) << "within the maximum time-out";
    EXPECT_GE(disassociated_us_[0], start_us + kSaQueryMaxUs) << "not before it";
    const std::vector<std::pair<uint64_t, uint16_t>> queries = sa_queries(eve, tk);
    EXPECT_EQ(5u, queries.size()) << "one procedure, asking every 201 TU";
    for (size_t i = 0; i < queries.size(); i++) {
        EXPECT_LT(queries[i].first, start_us + kSaQueryMaxUs);
        if (i == 0)
            continue;
        EXPECT_NE(queries[i - 1].second, queries[i].second) << "a fresh identifier each time";
        EXPECT_GE(queries[i].first - queries[i - 1].first, kSaQueryRetryUs - 1000);
    }
    EXPECT_TRUE(ap.sa_query_answers().empty());

    // Nothing more under the old key to the access point that lost it.
    size_t after = 0;
    for (const sim_air::AirFrame& f : eve.heard())
        after += f.timestamp_us > disassociated_us_[0] + 1000 && (f.bytes[0] & 0x0C) == 0x08 && (f.bytes[1] & 0x40) &&
                 sim_peers::frame_addr(f.bytes, 2) == me();
    EXPECT_EQ(0u, after) << "protected data after the link ended";

    // tshark opens every SA Query of the station, each a request under
    // protection; the only one in the clear is the attacker's.
    expect_clean_air();
    if (!kel_test::have_tshark())
        return;
    size_t requests = 0, clear = 0;
    for (const std::string& line : tshark_sa_queries()) {
        const bool from_station = line.find(mac_text(me())) != std::string::npos;
        requests += from_station && line.rfind("1\t", 0) == 0 && line.find("\t0\t0x") != std::string::npos;
        clear += line.rfind("0\t", 0) == 0;
        EXPECT_TRUE(from_station ? line.rfind("1\t", 0) == 0 : true) << line;
    }
    EXPECT_EQ(queries.size(), requests);
    EXPECT_EQ(GetParam().attacked ? 1u : 0u, clear);
}

INSTANTIATE_TEST_SUITE_P(Pmf, PmfLostState,
                         ::testing::Values(LostStateCase{"alone", false, false}, LostStateCase{"attacked", true, false},
                                           LostStateCase{"halted", false, true}),
                         [](const ::testing::TestParamInfo<LostStateCase>& i) { return std::string(i.param.desc); });

// An attacker sends 100 clear deauthentications with reason 7 in 0.5 s in
// the name of an access point that holds the association: one SA Query,
// answered under protection, and nothing more; the link stays, data flows.
TEST_F(Pmf, AFloodOfClearReasonSevenDeauthenticationsStartsOneSaQuery)
{
    join();
    if (HasFatalFailure())
        return;
    sim_peers::ScriptedAp& ap = scenario_->ap();
    const sim_peers::Bytes tk = ap.handshake(me())->tk();
    kel_test::AirBystander eve(scenario_->air(), scenario_->freq());
    const size_t from = mark();
    for (int i = 0; i < 100; i++) {
        sim_air::send_as_peer(scenario_->air(), &scenario_->ap_on_air(), scenario_->freq(), 1000,
                              forged(kDeauth, me(), {kReasonClass3, 0}));
        plat::run_for_us(5000);
    }
    plat::run_for_ms(2000);
    EXPECT_EQ(0u, count_since(from, NDIS_STATUS_DOT11_DISASSOCIATION));
    const std::vector<std::pair<uint64_t, uint16_t>> queries = sa_queries(eve, tk);
    ASSERT_EQ(1u, queries.size());
    const std::vector<std::pair<uint64_t, uint16_t>> answers = sa_queries(eve, tk, 1);
    ASSERT_EQ(1u, answers.size()) << "the access point's protected answer";
    EXPECT_EQ(queries[0].second, answers[0].second);
    EXPECT_TRUE(ap.associated(me()));
    EXPECT_TRUE(scenario_->send_to_ap(kWired, snap('u', '4')).ok());
    EXPECT_TRUE(scenario_->receive_from_ap(kWired, snap('d', '4')).ok());
    expect_clean_air();
    if (!kel_test::have_tshark())
        return;
    const std::vector<std::string> lines = tshark_sa_queries();
    ASSERT_EQ(2u, lines.size());
    char id[8];
    std::snprintf(id, sizeof id, "0x%04x", queries[0].second);
    EXPECT_EQ("1\t" + mac_text(me()) + "\t0\t" + id, lines[0]);
    EXPECT_EQ("1\t" + mac_text(bssid()) + "\t1\t" + id, lines[1]);
}

// Group management frames that verify under the integrity group key but are
// not to be taken: one the access point sent before the station joined
// (its IPN the one the key came with), and others under the key ids 0, 5
// and 6. None ends the link; the next genuine one does. tshark reads each
// MMIE as sent.
TEST_F(Pmf, GroupFramesAtTheInstalledIpnOrUnderAnotherKeyIdAreRefused)
{
    sim_peers::ScriptedAp& ap = scenario_->ap();
    const sim_peers::Frame before = ap.group_mgmt(kDeauth, {3, 0});   // not heard: the station is not there yet
    join();
    if (HasFatalFailure())
        return;
    const size_t from = mark();
    std::vector<sim_peers::Frame> sent = {before};
    air(before);
    uint64_t ipn = 10;
    for (uint16_t keyid : {0, 5, 6}) {
        sim_peers::Frame f = sim_peers::mgmt_header(kDeauth, sim_peers::kBroadcastMac, bssid(), bssid(), forged_seq_++);
        f.insert(f.end(), {3, 0});
        sent.push_back(sim_peers::with_mmie(ap.igtk(), keyid, ipn++, f));
        air(sent.back());
    }
    plat::run_for_ms(200);
    EXPECT_EQ(0u, count_since(from, NDIS_STATUS_DOT11_DISASSOCIATION));
    EXPECT_TRUE(scenario_->send_to_ap(kWired, snap('u', '5')).ok()) << "still associated";
    sent.push_back(ap.group_mgmt(kDeauth, {3, 0}));
    air(sent.back());
    plat::run_for_ms(200);
    EXPECT_EQ(1u, count_since(from, NDIS_STATUS_DOT11_DISASSOCIATION)) << "the genuine one";

    expect_clean_air();
    if (!kel_test::have_tshark())
        return;
    std::vector<std::string> want;
    for (const sim_peers::Frame& f : sent) {
        EXPECT_TRUE(sim_peers::mmie_ok(ap.igtk(), f));
        want.push_back(mmie_line(f));
    }
    const std::vector<std::string> got = tshark_mmies();
    EXPECT_EQ(want, got);
}

}  // namespace
