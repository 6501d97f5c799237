// Ranking of the candidate list: the interpolation tables, hysteresis
// towards the current AP, preference, BSS load, demerit, and the sort.
#include <deque>
#include <vector>

#include "platform/sim_control.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/scan/ieee80211_candidate_aplist.h"

namespace {

using umac_test::UmacTest;

const uint8_t kA[6] = {0x00, 0x03, 0x7F, 0x00, 0x00, 0x01};

// One lookup: the value to interpolate and the utility expected for it.
struct InterpCase {
    int32_t x;
    int32_t expect;
};

TEST(CandidateTables, TableOneInterpolatesBetweenItsPairs)
{
    const ieee80211_aplist_utility_table& t = ieee80211_aplist_utility_tables[0];
    // Covers the stretches between pairs as well as both ends: 100 and 150 give the same 30600, so
    // the curve is flat at the top, and 1, 0 and -5 all give 0 instead of running on below it.
    for (const InterpCase& c : {InterpCase{13, 20700}, InterpCase{100, 30600}, InterpCase{150, 30600},
                                InterpCase{21, 30500}, InterpCase{1, 0}, InterpCase{0, 0}, InterpCase{-5, 0}})
        EXPECT_EQ(c.expect, ieee80211_aplist_interpolate(c.x, t.pairs, t.count)) << "x=" << c.x;
    // The hysteresis table goes through the same function. Its 6 for a signal of 30 is the margin
    // seen in the ranking test for the current AP.
    EXPECT_EQ(6, ieee80211_aplist_interpolate(30, ieee80211_aplist_hysteresis_table, 5));
}

TEST(CandidateTables, EveryModeButAutoHasADescendingTable)
{
    const int32_t counts[8] = {10, 6, 12, 10, 10, 10, 10, 12};
    for (int i = 0; i < 8; i++) {
        const ieee80211_aplist_utility_table& t = ieee80211_aplist_utility_tables[i];
        EXPECT_EQ(counts[i], t.count) << "table " << i + 1;
        // Thresholds must fall strictly: two equal neighbours would leave no distance to
        // interpolate over.
        for (int32_t k = 1; k < t.count; k++)
            EXPECT_GT(t.pairs[k - 1].threshold, t.pairs[k].threshold) << "table " << i + 1;
    }
    const ieee80211_aplist_threshold* table = nullptr;
    int32_t count = 0;
    // Modes 1 to 12 have a table; 0 and 13, just outside on either side, return the same error.
    for (uint32_t mode = 1; mode <= 12; mode++)
        EXPECT_EQ(0, ieee80211_candidate_aplist_get_utility_table(mode, &table, &count)) << mode;
    EXPECT_EQ(0x3FFFFFF3, ieee80211_candidate_aplist_get_utility_table(0, &table, &count));
    EXPECT_EQ(0x3FFFFFF3, ieee80211_candidate_aplist_get_utility_table(13, &table, &count));
}

// Ranks entries on one real channel and works out the expected utility from the same table the
// ranking uses, so the tests hold for whichever phy mode that channel has.
class CandidateRank : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        vap = create_vap(IEEE80211_M_STA);
        ASSERT_GT(ic()->ic_nchans, 0);
        chan = &ic()->ic_channels[0];
        ASSERT_EQ(0, ieee80211_candidate_aplist_get_utility_table((uint32_t)ieee80211_chan_phymode(chan), &table,
                                                                  &count));
        plat::run_for_ms(20000);
    }
    // A real entry at the averaged RSSI; with a BSS Load element of the
    // channel utilisation when given.
    ieee80211_scan_entry* make(uint8_t rssi, int channel_util = -1)
    {
        // The reference stays good while more entries are added, see fakes.
        kel_fake::FakeScanEntry& f = fakes.emplace_back(kel_fake::make_scan_entry(kA, chan, {'x'}));
        // Body of element 11: a station count of 1 in two octets, the channel utilisation, and two
        // octets of admission capacity. With the default of -1 the entry has no such element.
        if (channel_util >= 0)
            kel_fake::add_element(f, 11, {1, 0, (uint8_t)channel_util, 0, 0});
        ieee80211_scan_entry* se = f.get();
        // The average is kept scaled by 128, so a signal of 30 is stored as 3840.
        se->se_avgrssi = rssi * 128;
        return se;
    }
    int32_t lookup(int32_t x) { return ieee80211_aplist_interpolate(x, table, count); }

    ieee80211_vap* vap = nullptr;
    ieee80211_chan* chan = nullptr;
    const ieee80211_aplist_threshold* table = nullptr;
    int32_t count = 0;
    // A deque, because adding at its end leaves references to earlier elements valid. A vector
    // could move them while tests still hold pointers to their entries.
    std::deque<kel_fake::FakeScanEntry> fakes;
};

TEST_F(CandidateRank, CurrentApAtRssiThirtyLooksUpThirtyAnotherEighteen)
{
    ieee80211_scan_entry *cur = make(30), *other = make(30), *alone = make(30);
    // The last argument is the current AP; an entry equal to it is favoured. Without one a signal
    // of 30 is looked up as 24; the margin of 6 makes that 24 + 6 = 30 for the current AP and 24 -
    // 6 = 18 for another.
    ieee80211_candidate_aplist_rank_entry(vap, cur, cur);
    ieee80211_candidate_aplist_rank_entry(vap, other, cur);
    ieee80211_candidate_aplist_rank_entry(vap, alone, nullptr);
    EXPECT_EQ(lookup(30), cur->se_utility);
    EXPECT_EQ(lookup(18), other->se_utility);
    EXPECT_EQ(lookup(24), alone->se_utility) << "no current AP: no hysteresis";
    EXPECT_EQ(lookup(24) / 500, alone->se_rank);
}

TEST_F(CandidateRank, PreferenceTwoAddsOneMillionTenThousandAndRank2020)
{
    ieee80211_scan_entry *plain = make(40), *preferred = make(40);
    preferred->se_pref = 2;
    ieee80211_candidate_aplist_rank_entry(vap, plain, nullptr);
    ieee80211_candidate_aplist_rank_entry(vap, preferred, nullptr);
    EXPECT_EQ(plain->se_utility + 1010000, preferred->se_utility);
    // Rank is utility over 500, and 1010000 / 500 = 2020 without remainder, so the difference is
    // exact whatever the plain utility is.
    EXPECT_EQ(plain->se_rank + 2020, preferred->se_rank);
}

struct DemeritCase {
    const char* name;
    uint8_t mode;          // the radio's demerit mode
    uint32_t pref;
    int64_t ago_ms;
    int32_t num, den;      // expected utility = plain x num / den
    uint8_t demerit_after;
};

class Demerit : public CandidateRank, public ::testing::WithParamInterface<DemeritCase> {};

TEST_P(Demerit, UtilityScalesWithTheTimeSinceTheDemeritUntil8192Ms)
{
    const DemeritCase& c = GetParam();
    ic()->ic_demerit_mode = c.mode;
    ieee80211_scan_entry *plain = make(40), *marked = make(40);
    plain->se_pref = marked->se_pref = c.pref;
    marked->se_demerit = 1;
    // Up to 8192 ms back, which the 20000 ms run in SetUp() leaves room for.
    marked->se_demerit_time = (uint64_t)(plat::now_ms() - c.ago_ms);
    ieee80211_candidate_aplist_rank_entry(vap, plain, nullptr);
    ieee80211_candidate_aplist_rank_entry(vap, marked, nullptr);
    // The unmarked twin with equal signal and preference supplies the reference value. Widened to
    // 64 bits so that the expected value itself cannot overflow.
    EXPECT_EQ((int64_t)plain->se_utility * c.num / c.den, marked->se_utility);
    EXPECT_EQ(c.demerit_after, marked->se_demerit);
}

// 4096 of 8192 ms is half the period, so the factor is 1/2, or 2 in mode 1. At 8192 ms the utility
// is whole again and the mark is gone. The preferred row has a utility above 1010000, which times
// 4096 would no longer fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Demerit,
    ::testing::Values(DemeritCase{"halved_at_4096_ms", 0, 0, 4096, 1, 2, 1},
                      DemeritCase{"expired_at_8192_ms", 0, 0, 8192, 1, 1, 0},
                      DemeritCase{"mode_1_doubles_a_preferred_entry_without_overflow", 1, 2, 4096, 2, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CandidateRank, BssLoadCountsAgainstTheCurrentApAndForOthers)
{
    ieee80211_scan_entry *cur = make(30, 100), *other = make(30, 30);
    ieee80211_candidate_aplist_rank_entry(vap, cur, cur);
    ieee80211_candidate_aplist_rank_entry(vap, other, cur);
    EXPECT_EQ(40, cur->se_load);
    EXPECT_EQ(90, other->se_load);
    // The same utilisation of 30 that earned the other AP 90 gives nothing once the entry is
    // itself the current AP.
    ieee80211_scan_entry* low = make(30, 30);
    ieee80211_candidate_aplist_rank_entry(vap, low, low);
    EXPECT_EQ(0, low->se_load) << "below 1: none";
}

TEST(CandidateSort, DescendingUtilityTiesByLargerLoadAndTheTopIsBoosted)
{
    ieee80211_scan_entry a{}, b{}, c{}, d{};
    a.se_utility = 100;
    b.se_utility = 300;
    c.se_utility = 300;
    c.se_load = 5;
    b.se_load = 2;
    d.se_utility = 200;
    c.se_rank = 7;
    c.se_conn_flags = 1;
    ieee80211_scan_entry* list[4] = {&a, &b, &c, &d};
    ieee80211_candidate_aplist_sort(list, 4);
    // b and c tie at 300, so the load decides: 5 ahead of 2. The extra parentheses keep the commas
    // of the braced list from splitting the macro's arguments.
    EXPECT_EQ((std::vector<ieee80211_scan_entry*>{&c, &b, &d, &a}), std::vector<ieee80211_scan_entry*>(list, list + 4));
    EXPECT_EQ(7 + 256, c.se_rank);
    EXPECT_EQ(0u, c.se_conn_flags);
    // b ties with the winner on utility and still gets no boost; that goes to the first place
    // alone.
    EXPECT_EQ(0, b.se_rank);
}

}  // namespace
