// The candidate list: which entries a station may join (one row per
// criterion), the list built from the vap's scan table with a reference on
// each entry, its reads, the first match, the BSSID put first, the mobility
// domain check and the merged rates.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/peers/scripted_ap.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/frame/ieee80211_txrx_state.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_aplist_config.h"
#include "umac/scan/ieee80211_candidate_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

using umac_test::UmacTest;

// Address of the entry in the match cases. kB differs from it in the last byte alone, so a
// comparison that stopped before the sixth byte would take the two for the same station.
const uint8_t kA[6] = {0x02, 0xA0, 0x00, 0x00, 0x00, 0x01};
const uint8_t kB[6] = {0x02, 0xA0, 0x00, 0x00, 0x00, 0x02};
// Serves as an address that no listed entry has.
const uint8_t kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Shared ground for the tests here: a radio with its channel table, one station vap and one
// channel of each band. The members are public because the rows of the match table are lambdas
// outside the class and reach the vap, the clock and the radio through a reference.
class CandidateTest : public UmacTest {
public:
    void SetUp() override
    {
        UmacTest::SetUp();
        // attach() comes before the vap and the channel lookups, since both work on the radio that
        // ic() returns.
        attach();
        vap = create_vap(IEEE80211_M_STA);
        g24 = ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11G);
        ASSERT_NE(nullptr, g24);
        // Stops at the first 5 GHz channel, because the condition also tests a5. With no such
        // channel in the table a5 stays null.
        for (int i = 0; i < ic()->ic_nchans && !a5; i++)
            if (ic()->ic_channels[i].ic_flags & IEEE80211_CHAN_5GHZ)
                a5 = &ic()->ic_channels[i];
        // The tests place failures and sightings up to 7000 ms in the past. Moving the clock on by
        // 20000 ms first keeps those subtractions from going below zero.
        plat::run_for_ms(20000);
    }
    // Cut to 32 bits, so times are compared modulo 2^32. The OldEntry row relies on it: with the
    // clock near 20000, now() - 60000 wraps to a huge number, and only an unsigned 32-bit
    // difference turns it back into an age of 60000 ms.
    uint32_t now() const { return (uint32_t)plat::now_ms(); }
    ieee80211_radio* radio() { return ic(); }

    ieee80211_vap* vap = nullptr;
    ieee80211_chan* g24 = nullptr;
    ieee80211_chan* a5 = nullptr;
};

/* ---- matching, one criterion per row ---------------------------------------------------------- */

struct MatchCase {
    // Becomes part of the test's name through the generator at the end of the table, so it must be
    // unique and made of letters, digits and underscores.
    const char* name;
    // Before the entry is built (its elements, fields) and after (its
    // bookkeeping, the vap and radio).
    std::function<void(kel_fake::FakeScanEntry&, CandidateTest&)> before;
    // Runs twice per row, once ahead of each match call, so a row must set values outright; an
    // increment here would give the two calls different input.
    std::function<void(ieee80211_scan_entry*, CandidateTest&)> after;
    bool accepted;
    int32_t rank;   // the score written as rank, without a utility table ignored when 0
};

// googletest finds this by argument-dependent lookup and prints the row's name on a failure;
// without it the struct would be dumped as raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class CandidateMatch : public CandidateTest, public ::testing::WithParamInterface<MatchCase> {};

// Answer of the hook below. It is a global because the hook is a plain function pointer with no
// room for a capture; 0 refuses the entry, 1 accepts it.
int ccx_answer = 0;
int ccx_verify(void*, ieee80211_scan_entry*, uint8_t) { return ccx_answer; }
// Value-initialised, so every hook but this one is null. It has static storage because a vap keeps
// only the address after the row's lambda has returned.
const ieee80211_vap_qos_hooks kCcxHooks = [] {
    ieee80211_vap_qos_hooks h{};
    h.ccx_bss_verify = ccx_verify;
    return h;
}();

// Turns the vap into one that wants RSN with CCMP for both group and pairwise traffic, which is
// what add_rsn() offers. Apart from the privacy flag, which is ORed in, the fields are
// overwritten, so a second call leaves the same state.
void rsn_vap(CandidateTest& t)
{
    ieee80211_security_settings& s = t.vap->iv_rsn.rsn;
    t.vap->iv_flags |= IEEE80211_F_PRIVACY;
    s.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    s.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    s.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    s.rsn_akmset = 0x02;
}
// RSN: CCMP group and pairwise, PSK.
void add_rsn(kel_fake::FakeScanEntry& f)
{
    // Body of element 48 without its id: version 1, group suite 00-0F-AC:4, one pairwise suite
    // 00-0F-AC:4, one key management suite 00-0F-AC:2, then two capability octets of zero. Counts
    // and version are little endian, hence 1, 0. That makes 20 octets.
    kel_fake::add_element(f, 48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0});
}

// Starts from an entry that passes every criterion and lets the row spoil or adjust one thing. The
// match is then asked twice, with ranking and without, and the verdict must be the same both
// times.
TEST_P(CandidateMatch, EachCriterionRejectsOrAccepts)
{
    const MatchCase& c = GetParam();
    kel_fake::FakeScanEntry f = kel_fake::make_scan_entry(kA, g24, {'k', 'e', 'l'});
    // The ESS bit of the capability field. Rows that replace it with 0x0002 turn the entry into an
    // IBSS, and 0x0010 is the privacy bit.
    f.capinfo = 0x0001;
    // Supported rates in units of 500 kbit/s, with the top bit marking a basic rate: 0x82 is 2
    // units, so 1 Mbit/s, and the others are 2, 5.5 and 11 Mbit/s, all basic.
    kel_fake::add_element(f, 1, {0x82, 0x84, 0x8B, 0x96});
    if (c.before)
        c.before(f, *this);
    ieee80211_scan_entry* se = f.get();
    // One second old, well inside the 60000 ms limit passed below. Set ahead of the row's own step
    // so that OldEntry can overwrite it.
    se->se_timestamp = now() - 1000;
    if (c.after)
        c.after(se, *this);
    EXPECT_EQ(c.accepted, ieee80211_candidate_aplist_match_entry(se, vap, 60000, 1, 1, nullptr));
    if (c.accepted && c.rank) {
        // The written rank is the score plus a five-hundredth of the utility, so taking that part
        // off leaves the score whatever the channel's utility table holds. A utility of 2600 and a
        // rank of 10 would give 10 - 5 = 5.
        EXPECT_EQ(c.rank, se->se_rank - (int32_t)((uint32_t)se->se_utility / 500u)) << "the score";
    }
    // Without ranking nothing is written.
    se->se_rank = 77;
    // The first call may have changed the entry: a match wipes an expired failure mark, for
    // instance. Time stamp and row step are therefore applied again, so that the second call
    // judges the same state.
    se->se_timestamp = now() - 1000;
    if (c.after)
        c.after(se, *this);
    EXPECT_EQ(c.accepted, ieee80211_candidate_aplist_match_entry(se, vap, 60000, 1, 0, nullptr));
    // 77 is an arbitrary mark; finding it unchanged shows that neither an accepted nor a rejected
    // entry gets a rank when ranking is off.
    EXPECT_EQ(77, se->se_rank);
    // The global outlives the test, and StationPortRefuses depends on finding 0 in it whatever ran
    // before.
    ccx_answer = 0;
}

using F = kel_fake::FakeScanEntry;
using T = CandidateTest;
using E = ieee80211_scan_entry;

// Plain is the baseline: no change, accepted, score 5. Rows come in pairs or groups around a limit
// where there is one, such as 10 failures accepted and 11 refused, so a shifted comparison shows
// up as one failing row.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateMatch,
    ::testing::Values(
        MatchCase{"Plain", nullptr, nullptr, true, 5},
        MatchCase{"FiveGigahertzScoresTenMore",
                  [](F& f, T& t) {
                      f.channel = t.a5;
                      // Cuts the body back to the 12 octets of a beacon's fixed fields, which
                      // drops the 2.4 GHz rates added earlier. The new element would otherwise be
                      // a second one behind them. BasicRateNotSupported does the same before it
                      // adds 0x81, a basic rate of 500 kbit/s.
                      f.body.resize(12);
                      kel_fake::add_element(f, 1, {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
                  },
                  nullptr, true, 15},
        MatchCase{"OldEntry", nullptr, [](E* se, T& t) { se->se_timestamp = t.now() - 60000; }, false, 0},
        MatchCase{"HighCost", nullptr, [](E* se, T&) { se->se_assoc_fail_count = 11; }, false, 0},
        MatchCase{"TenFailuresAreNotYetHighCost", nullptr, [](E* se, T&) { se->se_assoc_fail_count = 10; }, true, 5},
        MatchCase{"Deleting", nullptr, [](E* se, T&) { se->se_refcount = 0; }, false, 0},
        MatchCase{"FailedFiveSecondsAgo", nullptr,
                  [](E* se, T& t) {
                      // The mark counts only together with its time. At 5000 ms it still blocks
                      // the entry, at 7000 ms in the next row it no longer does, so the limit lies
                      // between the two.
                      se->se_conn_flags = 1;
                      se->se_last_fail_time = t.now() - 5000;
                  },
                  false, 0},
        MatchCase{"FailedSevenSecondsAgo", nullptr,
                  [](E* se, T& t) {
                      se->se_conn_flags = 1;
                      se->se_last_fail_time = t.now() - 7000;
                  },
                  true, 5},
        MatchCase{"RadarBlocked", nullptr, [](E* se, T& t) { se->se_blocked_time = t.now(); }, false, 0},
        MatchCase{"IbssWhenInfrastructureWanted", [](F& f, T&) { f.capinfo = 0x0002; }, nullptr, false, 0},
        MatchCase{"IbssWanted", [](F& f, T&) { f.capinfo = 0x0002; },
                  [](E*, T& t) { t.vap->iv_aplist_config->desired_bss_type = 0; }, true, 5},
        MatchCase{"EssWhenIbssWanted", nullptr, [](E*, T& t) { t.vap->iv_aplist_config->desired_bss_type = 0; },
                  false, 0},
        MatchCase{"EitherTypeWanted", [](F& f, T&) { f.capinfo = 0x0002; },
                  [](E*, T& t) { t.vap->iv_aplist_config->desired_bss_type = 2; }, true, 5},
        MatchCase{"EmptySsid", [](F& f, T&) { f.ssid.clear(); }, nullptr, false, 0},
        MatchCase{"DesiredSsidMatches", nullptr,
                  [](E*, T& t) {
                      t.vap->iv_des_nssid = 1;
                      // The length decides how much of the buffer counts; no terminator is stored.
                      t.vap->iv_des_ssid[0].len = 3;
                      memcpy(t.vap->iv_des_ssid[0].ssid, "kel", 3);
                  },
                  true, 5},
        MatchCase{"DesiredSsidDiffers", nullptr,
                  [](E*, T& t) {
                      t.vap->iv_des_nssid = 1;
                      t.vap->iv_des_ssid[0].len = 3;
                      // Same length as the entry's "kel" and different in the last byte only.
                      memcpy(t.vap->iv_des_ssid[0].ssid, "kex", 3);
                  },
                  false, 0},
        MatchCase{"DesiredSsidLonger", nullptr,
                  [](E*, T& t) {
                      t.vap->iv_des_nssid = 1;
                      // The entry's "kel" is a prefix of this name, so comparing just the entry's
                      // three bytes would wrongly accept it.
                      t.vap->iv_des_ssid[0].len = 4;
                      memcpy(t.vap->iv_des_ssid[0].ssid, "kelx", 4);
                  },
                  false, 0},
        MatchCase{"IgnoreAllAddresses", nullptr, [](E*, T& t) { t.vap->iv_aplist_config->ignore_all_macaddress = 1; },
                  false, 0},
        MatchCase{"ExcludedAddress", nullptr,
                  [](E*, T& t) { wlan_aplist_set_exc_macaddress_list(t.vap, 1, &kA); }, false, 0},
        MatchCase{"NotInDesiredList", nullptr,
                  [](E*, T& t) { wlan_aplist_set_desired_bssidlist(t.vap, 1, &kB); }, false, 0},
        MatchCase{"InDesiredList", nullptr,
                  [](E*, T& t) {
                      // The entry's address stands second, so the search has to go past the first
                      // element.
                      const uint8_t list[2][6] = {{0x02, 0xA0, 0, 0, 0, 0x02}, {0x02, 0xA0, 0, 0, 0, 0x01}};
                      wlan_aplist_set_desired_bssidlist(t.vap, 2, list);
                  },
                  true, 5},
        MatchCase{"AnyBssidOverride", nullptr,
                  [](E*, T& t) {
                      // This list alone refuses the entry, as NotInDesiredList shows; the override
                      // is what lets it through.
                      wlan_aplist_set_desired_bssidlist(t.vap, 1, &kB);
                      t.vap->iv_any_bssid_override = 1;
                  },
                  true, 5},
        MatchCase{"PhyModeNotDesired", nullptr, [](E*, T& t) { t.vap->iv_des_modes = 1u << 2; }, false, 0},
        MatchCase{"PhyModeDesired", nullptr,
                  [](E*, T& t) { t.vap->iv_des_modes = (uint16_t)(1u << ieee80211_chan_phymode(t.g24)); }, true, 5},
        MatchCase{"BasicRateNotSupported", [](F& f, T&) { f.body.resize(12), kel_fake::add_element(f, 1, {0x82, 0x81}); },
                  nullptr, false, 0},
        MatchCase{"PrivacyWithoutPrivacyVap", [](F& f, T&) { f.capinfo |= 0x0010; }, nullptr, false, 0},
        MatchCase{"WepVapOpenEntry", nullptr,
                  [](E*, T& t) {
                      // An entry without the privacy bit is still good enough for a WEP vap. The
                      // next row adds IEEE80211_F_DROPUNENC and the same entry is refused.
                      t.vap->iv_flags |= IEEE80211_F_PRIVACY;
                      t.vap->iv_rsn.rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WEP;
                  },
                  true, 5},
        MatchCase{"WepVapOpenEntryExcludingUnencrypted", nullptr,
                  [](E*, T& t) {
                      t.vap->iv_flags |= IEEE80211_F_PRIVACY | IEEE80211_F_DROPUNENC;
                      t.vap->iv_rsn.rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WEP;
                  },
                  false, 0},
        MatchCase{"RsnVapOpenEntry", nullptr, [](E*, T& t) { rsn_vap(t); }, false, 0},
        MatchCase{"RsnVapPrivacyWithoutRsn", [](F& f, T&) { f.capinfo |= 0x0010; }, [](E*, T& t) { rsn_vap(t); },
                  false, 0},
        MatchCase{"RsnVapRsnEntry",
                  [](F& f, T&) {
                      // ORed in to keep the ESS bit. Bit and element are both needed: the row
                      // above has the bit alone and is refused.
                      f.capinfo |= 0x0010;
                      add_rsn(f);
                  },
                  [](E*, T& t) { rsn_vap(t); }, true, 5},
        MatchCase{"SecurityCheckOff", [](F& f, T&) { f.capinfo |= 0x0010; },
                  [](E*, T& t) {
                      // The entry is the one RsnVapPrivacyWithoutRsn refuses; only the switch
                      // below changes the verdict.
                      rsn_vap(t);
                      t.vap->iv_security_check_off = 1;
                  },
                  true, 5},
        MatchCase{"StationPortRefuses", nullptr, [](E*, T& t) { t.vap->iv_os_handle2 = (void*)&kCcxHooks; }, false,
                  0},
        MatchCase{"StationPortAccepts", nullptr,
                  [](E*, T& t) {
                      t.vap->iv_os_handle2 = (void*)&kCcxHooks;
                      ccx_answer = 1;
                  },
                  true, 5},
        MatchCase{"MobilityDomainDiffers", [](F& f, T&) { kel_fake::add_element(f, 54, {0x12, 0x35, 0x01}); },
                  [](E*, T& t) {
                      // A whole element, id and length included: domain 0x12 0x34, then the
                      // capability octet. The entry carries 0x12 0x35, one bit off in the second
                      // domain octet.
                      const uint8_t own[5] = {54, 3, 0x12, 0x34, 0x01};
                      memcpy(t.radio()->ic_mdie, own, sizeof(own));
                      t.radio()->ic_mobility_domain = 1;
                      t.radio()->ic_fast_transition = 1;
                  },
                  false, 0},
        MatchCase{"MobilityDomainMatches", [](F& f, T&) { kel_fake::add_element(f, 54, {0x12, 0x34, 0x01}); },
                  [](E*, T& t) {
                      const uint8_t own[5] = {54, 3, 0x12, 0x34, 0x01};
                      memcpy(t.radio()->ic_mdie, own, sizeof(own));
                      t.radio()->ic_mobility_domain = 1;
                      t.radio()->ic_fast_transition = 1;
                  },
                  true, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CandidateTest, StaleFailureMarkIsClearedWhenMatched)
{
    kel_fake::FakeScanEntry f = kel_fake::make_scan_entry(kA, g24, {'k'});
    f.capinfo = 1;
    kel_fake::add_element(f, 1, {0x82});
    ieee80211_scan_entry* se = f.get();
    se->se_timestamp = now();
    // An expired mark must not merely be ignored: a successful match resets both the flag and the
    // time, even though this call asks for no ranking.
    se->se_conn_flags = 1;
    se->se_last_fail_time = now() - 7000;
    EXPECT_TRUE(ieee80211_candidate_aplist_match_entry(se, vap, 60000, 0, 0, nullptr));
    EXPECT_EQ(0u, se->se_conn_flags);
    EXPECT_EQ(0u, se->se_last_fail_time);
}

/* ---- mobility domain and rates ------------------------------------------------------------------ */

struct MdCase {
    // own must hold at least 5 bytes, since the test copies that many whatever its size.
    std::vector<uint8_t> own, entry;   // whole elements; entry empty: none
    int expect;
};

TEST_F(CandidateTest, MobilityDomainNeedsBothWellFormedAndEqual)
{
    // After the equal pair each row breaks one thing: a missing element, the domain, the
    // capability octet, the element id, the length on the vap's side, the length on the entry's
    // side, and a radio with no element set.
    const MdCase cases[] = {
        {{54, 3, 0x12, 0x34, 0x01}, {54, 3, 0x12, 0x34, 0x01}, 1},
        {{54, 3, 0x12, 0x34, 0x01}, {}, 0},
        {{54, 3, 0x12, 0x34, 0x01}, {54, 3, 0x13, 0x34, 0x01}, 0},
        {{54, 3, 0x12, 0x34, 0x01}, {54, 3, 0x12, 0x34, 0x00}, 0},
        {{54, 3, 0x12, 0x34, 0x01}, {55, 3, 0x12, 0x34, 0x01}, 0},
        {{54, 2, 0x12, 0x34, 0x01}, {54, 3, 0x12, 0x34, 0x01}, 0},
        {{54, 3, 0x12, 0x34, 0x01}, {54, 4, 0x12, 0x34, 0x01, 0}, 0},
        {{0, 0, 0, 0, 0}, {54, 3, 0x12, 0x34, 0x01}, 0},
    };
    for (const MdCase& c : cases) {
        memcpy(ic()->ic_mdie, c.own.data(), 5);
        // data() of an empty vector need not be null, so a missing element is passed as an
        // explicit null.
        EXPECT_EQ(c.expect, wlan_candidate_aplist_match_mobility_domain(vap, c.entry.empty() ? nullptr : c.entry.data()))
            << (int)c.entry.size() << " " << (int)c.own[1];
    }
}

TEST(CandidateRates, ExtendedRatesFollowAndTheCountStopsAt36)
{
    ieee80211_rate_set rs{};
    // Both inputs are whole elements: id, length, then the rates. Four and four give 8, with the
    // extended ones behind, so 0x24 lands at index 7.
    const uint8_t rates[] = {1, 4, 0x82, 0x84, 0x8B, 0x96};
    const uint8_t xrates[] = {50, 4, 0x0C, 0x12, 0x18, 0x24};
    ieee80211_candidate_aplist_merge_rates(rates, xrates, &rs);
    ASSERT_EQ(8, rs.rs_nrates);
    EXPECT_EQ(0x82, rs.rs_rates[0]);
    EXPECT_EQ(0x24, rs.rs_rates[7]);
    // The set held 8 rates before this call and holds 4 after it, so each merge starts afresh
    // instead of appending.
    ieee80211_candidate_aplist_merge_rates(rates, nullptr, &rs);
    EXPECT_EQ(4, rs.rs_nrates);
    // 4 rates plus 40 would be 44; the set takes the first 32 of the extended ones and stops at
    // 36. They are all 0x0C, so the count also shows that duplicates are kept.
    std::vector<uint8_t> big(2 + 40, 0x0C);
    big[0] = 50;
    big[1] = 40;
    ieee80211_candidate_aplist_merge_rates(rates, big.data(), &rs);
    EXPECT_EQ(36, rs.rs_nrates);
}

/* ---- the list over the vap's scan table ------------------------------------------------------------ */

class CandidateList : public CandidateTest {
protected:
    // A beacon of the scripted AP with the BSSID's last byte into the scan
    // table at the RSSI; the entry.
    ieee80211_scan_entry* heard(uint8_t last, uint8_t rssi, const std::string& ssid = "kelnet")
    {
        sim_peers::ApConfig cfg;
        // Only the last byte varies, which is enough to make each call a separate entry in the
        // table.
        cfg.bssid[5] = last;
        cfg.ssid = ssid;
        sim_peers::ScriptedAp ap(cfg);
        sim_peers::Frame b = ap.beacon(1000);
        return ieee80211_scan_table_update(vap, b.data(), (uint32_t)b.size(), 0x80, rssi);
    }
    uint8_t refs(ieee80211_scan_entry* se) { return ieee80211_scan_entry_reference_count(se); }
};

TEST_F(CandidateList, BuildListsMatchesBestFirstWithAReferenceEachUntilFreed)
{
    ieee80211_scan_entry* weak = heard(1, 10);
    ieee80211_scan_entry* strong = heard(2, 40);
    // The strongest of the three, but under another name: signal must not bring in an entry that
    // fails the match.
    ieee80211_scan_entry* other = heard(3, 50, "other");
    ASSERT_TRUE(weak && strong && other);
    // Taken before the build, so the checks below measure what the list adds rather than assume
    // what the table itself holds.
    const uint8_t base = refs(weak);
    vap->iv_des_nssid = 1;
    vap->iv_des_ssid[0].len = 6;
    memcpy(vap->iv_des_ssid[0].ssid, "kelnet", 6);

    wlan_candidate_list_build(vap, 1, nullptr, 60000);
    ASSERT_EQ(2u, wlan_candidate_list_count(vap));
    EXPECT_EQ(strong, wlan_candidate_list_get(vap, 0));
    EXPECT_EQ(weak, wlan_candidate_list_get(vap, 1));
    EXPECT_EQ(nullptr, wlan_candidate_list_get(vap, 2)) << "the index equal to the count";
    EXPECT_EQ(base + 1, refs(weak));
    EXPECT_EQ(base + 1, refs(strong));
    EXPECT_EQ(base, refs(other));
    EXPECT_GE(strong->se_rank, 256) << "the top entry is boosted";

    // A second build without a free gives the first one's references back.
    wlan_candidate_list_build(vap, 1, nullptr, 60000);
    // Still one above the base. Had the rebuild only overwritten its array, the first build's
    // references would remain and this would be base + 2.
    EXPECT_EQ(base + 1, refs(weak));
    EXPECT_EQ(base + 1, refs(strong));
    wlan_candidate_list_free(vap);
    EXPECT_EQ(0u, wlan_candidate_list_count(vap));
    EXPECT_EQ(base, refs(weak));
    EXPECT_EQ(base, refs(strong));
}

TEST_F(CandidateList, FortyMatchesKeepTheFirst32InTableOrder)
{
    std::vector<ieee80211_scan_entry*> all;
    for (uint8_t i = 0; i < 40; i++) {
        // Signal rises with the index, from 10 to 49, so a list that kept the 32 strongest could
        // differ from one that kept the first 32 met in the walk.
        all.push_back(heard((uint8_t)(i + 1), (uint8_t)(10 + i)));
        ASSERT_NE(nullptr, all.back());
    }
    // The table's own order, as the walk sees it.
    std::vector<ieee80211_scan_entry*> order;
    // The walk takes a plain function pointer, so the lambda captures nothing and gets the vector
    // through its argument. Returning 0 lets the walk go on to the next entry.
    wlan_scan_table_iterate(
        vap,
        [](void* arg, ieee80211_scan_entry* se) {
            ((std::vector<ieee80211_scan_entry*>*)arg)->push_back(se);
            return 0;
        },
        &order);
    ASSERT_EQ(40u, order.size());
    wlan_candidate_list_build(vap, 0, nullptr, 60000);
    ASSERT_EQ(32u, wlan_candidate_list_count(vap));
    std::vector<ieee80211_scan_entry*> listed;
    for (uint32_t i = 0; i < 32; i++)
        listed.push_back(wlan_candidate_list_get(vap, i));
    std::vector<ieee80211_scan_entry*> first32(order.begin(), order.begin() + 32);
    // The list is in ranked order and the walk is not, so both are sorted by address to compare
    // which entries were kept, not where they stand.
    std::sort(listed.begin(), listed.end());
    std::sort(first32.begin(), first32.end());
    EXPECT_EQ(first32, listed);
    // Starts at 1 to compare each entry with the one before it; equal utilities are allowed.
    for (uint32_t i = 1; i < 32; i++)
        EXPECT_GE(wlan_candidate_list_get(vap, i - 1)->se_utility, wlan_candidate_list_get(vap, i)->se_utility);
    wlan_candidate_list_free(vap);
}

TEST_F(CandidateList, NoCandidateClearsStaleFailureMarksOnly)
{
    ieee80211_scan_entry* stale = heard(1, 30);
    ieee80211_scan_entry* fresh = heard(2, 30);
    // One mark on each side of the limit: 7000 ms has expired, 1000 ms has not.
    stale->se_conn_flags = 1;
    stale->se_last_fail_time = now() - 7000;
    fresh->se_conn_flags = 1;
    fresh->se_last_fail_time = now() - 1000;
    // Makes both entries at least 10 ms old, past the 5 ms limit of the build that follows.
    plat::run_for_ms(10);
    wlan_candidate_list_build(vap, 0, nullptr, 5);   // every entry too old: nothing matches
    EXPECT_EQ(0u, wlan_candidate_list_count(vap));
    EXPECT_EQ(0u, stale->se_conn_flags);
    EXPECT_EQ(0u, stale->se_last_fail_time);
    EXPECT_EQ(1u, fresh->se_conn_flags);
}

TEST_F(CandidateList, FirstMatchTakesAReferenceForTheCallerAndRanksNothing)
{
    ieee80211_scan_entry* other = heard(1, 30, "other");
    ieee80211_scan_entry* want = heard(2, 30);
    vap->iv_des_nssid = 1;
    vap->iv_des_ssid[0].len = 6;
    memcpy(vap->iv_des_ssid[0].ssid, "kelnet", 6);
    const uint8_t base = refs(want);
    // A mark to find again afterwards, since this search must leave the rank alone.
    want->se_rank = 3;
    ieee80211_scan_entry* got[1] = {nullptr};
    EXPECT_EQ(1, wlan_candidate_list_get_first_match(vap, 0, got, 60000));
    EXPECT_EQ(want, got[0]);
    EXPECT_EQ(base + 1, refs(want));
    EXPECT_EQ(3, want->se_rank);
    // The reference belongs to the caller, who has to drop it; no list will do so.
    wlan_scan_entry_reference_dec(want, "test", 0);
    // The shorter length hides the tail of "kelnet" that stays in the buffer behind "none".
    vap->iv_des_ssid[0].len = 4;
    memcpy(vap->iv_des_ssid[0].ssid, "none", 4);
    got[0] = nullptr;
    EXPECT_EQ(0, wlan_candidate_list_get_first_match(vap, 0, got, 60000));
    EXPECT_EQ(nullptr, got[0]);
    (void)other;
}

TEST_F(CandidateList, PrioritizedBssidMovesFirstAndIsBoosted)
{
    heard(1, 50);
    heard(2, 40);
    ieee80211_scan_entry* c = heard(3, 10);
    wlan_candidate_list_prioritize_bssid(vap, c->se_bssid);   // empty list: nothing
    wlan_candidate_list_build(vap, 0, nullptr, 60000);
    ASSERT_EQ(3u, wlan_candidate_list_count(vap));
    ieee80211_scan_entry* a = wlan_candidate_list_get(vap, 0);
    ieee80211_scan_entry* b = wlan_candidate_list_get(vap, 1);
    ASSERT_EQ(c, wlan_candidate_list_get(vap, 2));
    const int32_t rank = c->se_rank;
    // Set by hand to show that moving an entry to the front also wipes its failure mark.
    c->se_conn_flags = 1;
    wlan_candidate_list_prioritize_bssid(vap, c->se_bssid);
    EXPECT_EQ(c, wlan_candidate_list_get(vap, 0));
    // The other two move down one place and keep their order; c is not simply swapped with the
    // first.
    EXPECT_EQ(a, wlan_candidate_list_get(vap, 1));
    EXPECT_EQ(b, wlan_candidate_list_get(vap, 2));
    EXPECT_EQ(rank + 256, c->se_rank);
    EXPECT_EQ(0u, c->se_conn_flags);
    // An unknown BSSID boosts the entry already first.
    wlan_candidate_list_prioritize_bssid(vap, kAll);
    // The boost goes to whatever stands first, so a second call adds another 256 to c: 2 x 256 =
    // 512 above the rank it was built with.
    EXPECT_EQ(rank + 512, c->se_rank);
    wlan_candidate_list_free(vap);
}

TEST_F(CandidateList, ListSlotRules)
{
    ieee80211_candidate_aplist* held = vap->iv_candidate_aplist;
    ASSERT_NE(nullptr, held);
    // Creating into an occupied slot is refused and the list already there stays. The same code
    // comes back further down for deleting from an empty slot.
    EXPECT_EQ(0x3FFEFFE3, ieee80211_candidate_aplist_create(&vap->iv_candidate_aplist, vap, vap->iv_scan_table,
                                                            nullptr, nullptr));
    EXPECT_EQ(held, vap->iv_candidate_aplist);
    heard(1, 30);
    wlan_candidate_list_build(vap, 0, nullptr, 60000);
    EXPECT_EQ(1u, ieee80211_candidate_aplist_count(held));
    // Deleting with an entry listed gives its reference back (the table's
    // flush at the vap's end would otherwise keep it).
    EXPECT_EQ(0, ieee80211_candidate_aplist_delete(&vap->iv_candidate_aplist));
    EXPECT_EQ(nullptr, vap->iv_candidate_aplist);
    EXPECT_EQ(0x3FFEFFE3, ieee80211_candidate_aplist_delete(&vap->iv_candidate_aplist));
    // Reading through an empty slot counts as an empty list.
    EXPECT_EQ(0u, wlan_candidate_list_count(vap));
    // Makes the next allocation fail, so the create call reports the lack of memory. Injection is
    // switched off before the last create, which gives the vap a list again.
    plat::fail_nth_allocation(1);
    EXPECT_EQ(0x3FFFFF66, ieee80211_candidate_aplist_create(&vap->iv_candidate_aplist, vap, vap->iv_scan_table,
                                                            nullptr, nullptr));
    plat::clear_failure_injection();
    EXPECT_EQ(0, ieee80211_candidate_aplist_create(&vap->iv_candidate_aplist, vap, vap->iv_scan_table, nullptr,
                                                   nullptr));
}

}  // namespace
