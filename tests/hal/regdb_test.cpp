// Regulatory database: table shape, characteristic rows and the table lookups.

#include "hal/kel_regdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// ---------------------------------------------------------------- shape

TEST(RegdbTables, RowCountsMatchTheDatabase)
{
    // The loops in the other tests run to these same macros, so a table that lost a row would
    // still pass them; only plain numbers written here notice it. A deliberate change to a table
    // has to change its number too.
    EXPECT_EQ(KEL_REGDB_NBANDS_11B, 26u);
    EXPECT_EQ(KEL_REGDB_NBANDS_11G, 20u);
    EXPECT_EQ(KEL_REGDB_NBANDS_11G_TURBO, 5u);
    EXPECT_EQ(KEL_REGDB_NBANDS_5GHZ, 62u);
    EXPECT_EQ(KEL_REGDB_NBANDS_5GHZ_TURBO, 64u);
    EXPECT_EQ(KEL_REGDB_NDOMAINS, 62u);
    EXPECT_EQ(KEL_REGDB_NPAIRS, 111u);
    EXPECT_EQ(KEL_REGDB_NCOUNTRIES, 186u);
    EXPECT_EQ(KEL_REGDB_NMODES, 12u);
    EXPECT_EQ(KEL_REGDB_NMKK_GATES, 4u);
    EXPECT_EQ(KEL_REGDB_N5GHZ_BAND_CLASSES, 7u);
    // The exact size is pinned, so an added field or different padding in the record fails here
    // first.
    EXPECT_EQ(sizeof(kel_reg_domain), 128u);
}

// The last row of every table is the one the database ends with: a dropped or
// shifted row moves it.
TEST(RegdbTables, LastRowsAreTheDatabasesLastRows)
{
    const kel_reg_band& b11b = kel_regdb_bands_11b[KEL_REGDB_NBANDS_11B - 1];
    EXPECT_EQ(b11b.low_mhz, 2484);
    EXPECT_EQ(b11b.pscan_mask, KEL_REG_PSCAN_ECM);

    const kel_reg_band& b11g = kel_regdb_bands_11g[KEL_REGDB_NBANDS_11G - 1];
    EXPECT_EQ(b11g.low_mhz, 2312);
    EXPECT_EQ(b11g.high_mhz, 2732);
    EXPECT_EQ(b11g.max_power, 27);

    const kel_reg_band& bgt = kel_regdb_bands_11g_turbo[KEL_REGDB_NBANDS_11G_TURBO - 1];
    EXPECT_EQ(bgt.low_mhz, 2512);
    EXPECT_EQ(bgt.width, 40);

    const kel_reg_band& b5 = kel_regdb_bands_5ghz[KEL_REGDB_NBANDS_5GHZ - 1];
    EXPECT_EQ(b5.low_mhz, 4920);
    EXPECT_EQ(b5.high_mhz, 6100);
    EXPECT_EQ(b5.antenna_max, 6);

    const kel_reg_band& b5t = kel_regdb_bands_5ghz_turbo[KEL_REGDB_NBANDS_5GHZ_TURBO - 1];
    EXPECT_EQ(b5t.low_mhz, 5760);
    EXPECT_EQ(b5t.max_power, 20);
    EXPECT_EQ(b5t.pscan_mask, 0x400u);

    // Domain 0x198 and pair 0x6C are looked up again in later tests, which makes those searches
    // run against the final row of their tables.
    EXPECT_EQ(kel_regdb_domains[KEL_REGDB_NDOMAINS - 1].reg_dmn, 0x198);
    EXPECT_EQ(kel_regdb_pairs[KEL_REGDB_NPAIRS - 1].reg_dmn, 0x6C);
    EXPECT_EQ(kel_regdb_countries[KEL_REGDB_NCOUNTRIES - 1].country_code, 716);
    EXPECT_STREQ(kel_regdb_countries[KEL_REGDB_NCOUNTRIES - 1].name, "ZIMBABWE");

    const kel_reg_mode& m = kel_regdb_modes[KEL_REGDB_NMODES - 1];
    EXPECT_EQ(m.mode, 0x10000u);
    EXPECT_EQ(m.channel_flags, 0x40100u);
    EXPECT_EQ(kel_regdb_mkk_gates[KEL_REGDB_NMKK_GATES - 1].band_row, 39);
    EXPECT_EQ(kel_regdb_mkk_gates[KEL_REGDB_NMKK_GATES - 1].cap_bit, 0x200u);
    const kel_reg_band_class& bc = kel_regdb_5ghz_band_classes[KEL_REGDB_N5GHZ_BAND_CLASSES - 1];
    // This row decides two edges of the band class test below: 5825 gives class 23, while 5850,
    // its upper bound, is already outside and gives 0.
    EXPECT_EQ(bc.low_mhz, 5825);
    EXPECT_EQ(bc.high_mhz, 5850);
    EXPECT_EQ(bc.reg_class, 23);
}

// Every reference between tables resolves: countries to pairs, pairs to
// unitary domains, bitmap rows to rows of their band table.
TEST(RegdbTables, CrossReferencesResolve)
{
    for (uint32_t i = 0; i < KEL_REGDB_NCOUNTRIES; i++) {
        const kel_reg_country& c = kel_regdb_countries[i];
        // A country's reg_dmn names a pair, never a unitary domain, so it has to be resolved
        // through the pair lookup.
        EXPECT_NE(kel_hal_find_regdomain_pair(c.reg_dmn), nullptr) << c.name;
        // strlen needs a non-null string. The ASSERT also ends the whole test, so after a null
        // name the pair and domain loops below do not run.
        ASSERT_NE(c.iso_name, nullptr);
        EXPECT_EQ(strlen(c.iso_name), 2u) << c.name;
    }
    std::set<uint16_t> pair_enums;
    for (uint32_t i = 0; i < KEL_REGDB_NPAIRS; i++) {
        const kel_reg_pair& p = kel_regdb_pairs[i];
        // Pair enums stay below 0x100, while the unitary domains used in these tests lie above it:
        // pair 0x3A, for example, leads to 0x160 and 0xA10. The two kinds of number therefore
        // cannot be mixed up.
        EXPECT_LT(p.reg_dmn, 0x100) << i;
        // insert().second is false when the value is already in the set. Two rows with one enum
        // could not be told apart by a lookup that takes only the enum.
        EXPECT_TRUE(pair_enums.insert(p.reg_dmn).second) << "duplicate pair " << p.reg_dmn;
        // A null destination asks only whether the domain exists; no record is copied.
        EXPECT_EQ(kel_hal_find_unitary_domain(p.reg_dmn_5ghz, nullptr), 1) << i;
        EXPECT_EQ(kel_hal_find_unitary_domain(p.reg_dmn_2ghz, nullptr), 1) << i;
        // Zero means the pair is not tied to a single country. It has to be skipped explicitly,
        // because country code 0 has a row and would be found.
        if (p.single_cc != 0) {
            EXPECT_NE(kel_hal_find_country(p.single_cc), nullptr) << p.single_cc;
        }
    }
    for (uint32_t i = 0; i < KEL_REGDB_NDOMAINS; i++) {
        const kel_reg_domain& d = kel_regdb_domains[i];
        // Each bitmap is listed with the size of the band table its bits index. Both 5 GHz turbo
        // maps share one 64-row table, so their whole first word may be used and the whole second
        // word must be clear.
        const struct {
            const uint64_t* bitmap;
            uint32_t rows;
        } maps[] = {
            {d.chan_11a, KEL_REGDB_NBANDS_5GHZ},       {d.chan_11a_turbo, KEL_REGDB_NBANDS_5GHZ_TURBO},
            {d.chan_11a_dyn_turbo, KEL_REGDB_NBANDS_5GHZ_TURBO}, {d.chan_11b, KEL_REGDB_NBANDS_11B},
            {d.chan_11g, KEL_REGDB_NBANDS_11G},        {d.chan_11g_turbo, KEL_REGDB_NBANDS_11G_TURBO},
        };
        // Rows from the end of the band table up to bit 127 must be clear. For chan_11a that is 62
        // to 127; a set bit there would select a band row that does not exist.
        for (const auto& m : maps)
            for (uint32_t row = m.rows; row < 128; row++)
                EXPECT_EQ(kel_hal_chan_bitmap_test(m.bitmap, row), 0) << "domain " << d.reg_dmn << " row " << row;
    }
}

TEST(RegdbTables, ModeTableCoversEachModeOnceInWalkOrder)
{
    // The list needs one entry per table row, since the loop below indexes it up to
    // KEL_REGDB_NMODES.
    const uint32_t order[] = {0x2, 0x1, 0x4, 0x8, 0x20, 0x40, 0x800, 0x2000, 0x4000, 0x1000, 0x8000, 0x10000};
    uint32_t seen = 0;
    for (uint32_t i = 0; i < KEL_REGDB_NMODES; i++) {
        EXPECT_EQ(kel_regdb_modes[i].mode, order[i]) << i;
        // Each mode is a bit of its own, so a mode that overlaps an earlier one shows up as a
        // common bit with the ones already seen.
        EXPECT_EQ(seen & kel_regdb_modes[i].mode, 0u);
        seen |= kel_regdb_modes[i].mode;
    }
    // Same-frequency channels sort by these flags: 11b before 11g before HT20.
    EXPECT_EQ(kel_regdb_modes[2].channel_flags, 0xA0u);
    // Compared as plain integers, 0xA0 < 0xC0 < 0x10080, which gives the order named above.
    EXPECT_EQ(kel_regdb_modes[3].channel_flags, 0xC0u);
    EXPECT_EQ(kel_regdb_modes[6].channel_flags, 0x10080u);
}

TEST(RegdbTables, OnlyTheUnitedStatesHasAnOutdoorLimit)
{
    // The checks inside the loop would pass without running if no country had a limit; the count
    // makes sure exactly one does.
    int limited = 0;
    for (uint32_t i = 0; i < KEL_REGDB_NCOUNTRIES; i++) {
        const kel_reg_country& c = kel_regdb_countries[i];
        if (c.outdoor_chan == KEL_REG_NO_OUTDOOR_LIMIT)
            continue;
        limited++;
        EXPECT_EQ(c.country_code, 840);
        EXPECT_EQ(c.outdoor_chan, 5825);
    }
    EXPECT_EQ(limited, 1);
}

TEST(RegdbTables, DomainWithoutChannelsHasEveryBitmapEmpty)
{
    kel_reg_domain d;
    // d is not initialised and a failed lookup does not write it, so the test must stop here
    // rather than read it.
    ASSERT_EQ(kel_hal_find_unitary_domain(0x198, &d), 1);
    EXPECT_EQ(d.ctl, KEL_REG_CTL_NONE);
    EXPECT_TRUE(kel_hal_chan_bitmap_empty(d.chan_11a));
    EXPECT_TRUE(kel_hal_chan_bitmap_empty(d.chan_11a_turbo));
    EXPECT_TRUE(kel_hal_chan_bitmap_empty(d.chan_11a_dyn_turbo));
    EXPECT_TRUE(kel_hal_chan_bitmap_empty(d.chan_11b));
    EXPECT_TRUE(kel_hal_chan_bitmap_empty(d.chan_11g));
    EXPECT_TRUE(kel_hal_chan_bitmap_empty(d.chan_11g_turbo));
}

// ---------------------------------------------------------------- lookups

TEST(RegdbLookup, IsoNameFindsFirstCountryInTableOrder)
{
    EXPECT_EQ(kel_hal_find_country_by_iso("AU"), 36);  // not AUSTRALIA2 (5000)
    EXPECT_EQ(kel_hal_find_country_by_iso("US"), 840); // not 841
    EXPECT_EQ(kel_hal_find_country_by_iso("JP"), 392);
    EXPECT_EQ(kel_hal_find_country_by_iso("KR"), 410);
    // Only the first two letters count.
    EXPECT_EQ(kel_hal_find_country_by_iso("GBR"), 826);
}

TEST(RegdbLookup, IsoNameFailsWithZero)
{
    // An unknown code, lower case, a single letter, an empty string and a null pointer all end in
    // 0. The comparison is case-sensitive, so callers have to pass upper case.
    EXPECT_EQ(kel_hal_find_country_by_iso("ZZ"), 0);
    EXPECT_EQ(kel_hal_find_country_by_iso("au"), 0);
    EXPECT_EQ(kel_hal_find_country_by_iso("A"), 0);
    EXPECT_EQ(kel_hal_find_country_by_iso(""), 0);
    EXPECT_EQ(kel_hal_find_country_by_iso(nullptr), 0);
}

TEST(RegdbLookup, FindCountryReturnsFirstRowOrNull)
{
    // Code 5000 can be reached by number only, since the ISO lookup for "AU" stops at 36.
    const kel_reg_country* c = kel_hal_find_country(5000);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "AUSTRALIA2");
    EXPECT_EQ(c->reg_dmn, 0x23);
    // Code 0 is a real row, so a null result, not a zero code, is the sign that nothing was found.
    c = kel_hal_find_country(0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->iso_name, "NA");
    EXPECT_EQ(kel_hal_find_country(1), nullptr);
    EXPECT_EQ(kel_hal_find_country(0xFFFF), nullptr);
}

TEST(RegdbLookup, PairLookupGivesBothUnitaryDomains)
{
    const kel_reg_pair* p = kel_hal_find_regdomain_pair(0x3A);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->reg_dmn_5ghz, 0x160);
    EXPECT_EQ(p->reg_dmn_2ghz, 0xA10);
    EXPECT_EQ(p->pscan_mask, KEL_REG_PAIR_PSCAN_ALL);

    // Enum 0 has a row and is found here, although kel_hal_is_regdomain_pair(0) answers 0. The two
    // functions do not agree on zero, so one cannot replace the other.
    p = kel_hal_find_regdomain_pair(0x0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->reg_dmn_5ghz, KEL_REG_DEBUG_DOMAIN);
    EXPECT_EQ(p->reg_dmn_2ghz, KEL_REG_DEBUG_DOMAIN);

    // This row has different values in its two flag fields, its passive-scan mask and its single
    // country, so swapped columns would show.
    p = kel_hal_find_regdomain_pair(0x41);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags_5ghz, 0x47u);
    EXPECT_EQ(p->flags_2ghz, 0x4u);
    EXPECT_EQ(p->pscan_mask, 0x68u);
    EXPECT_EQ(p->single_cc, 393);

    EXPECT_EQ(kel_hal_find_regdomain_pair(0x99), nullptr);
    EXPECT_EQ(kel_hal_find_regdomain_pair(0x160), nullptr); // a unitary enum, not a pair
}

TEST(RegdbLookup, ZeroIsNeverAPairEnum)
{
    EXPECT_EQ(kel_hal_is_regdomain_pair(0), 0);
    EXPECT_EQ(kel_hal_is_regdomain_pair(0x3A), 1);
    EXPECT_EQ(kel_hal_is_regdomain_pair(0x6C), 1);
    EXPECT_EQ(kel_hal_is_regdomain_pair(0x160), 0);
    EXPECT_EQ(kel_hal_is_regdomain_pair(0x99), 0);
}

TEST(RegdbLookup, UnitaryDomainCopiesWholeRecord)
{
    kel_reg_domain d;
    // The fill pattern exposes fields the lookup fails to write: flags, expected to be 0, would
    // otherwise read 0xA5 in each byte.
    memset(&d, 0xA5, sizeof(d));
    ASSERT_EQ(kel_hal_find_unitary_domain(0x160, &d), 1);
    EXPECT_EQ(d.reg_dmn, 0x160);
    EXPECT_EQ(d.ctl, KEL_REG_CTL_FCC);
    EXPECT_EQ(d.dfs_mask, 0x1u);
    EXPECT_EQ(d.pscan_mask, 0x3u);
    EXPECT_EQ(d.flags, 0u);
    for (uint32_t row = 0; row < KEL_REGDB_NBANDS_5GHZ; row++) {
        // These four rows are the domain's complete 11a set; the other rows are checked to be
        // clear, so an extra band fails as well as a missing one.
        const bool expected = row == 15 || row == 27 || row == 36 || row == 51;
        EXPECT_EQ(kel_hal_chan_bitmap_test(d.chan_11a, row), expected ? 1 : 0) << row;
    }
    // 0x160 serves as the 5 GHz half of pair 0x3A; the 2.4 GHz half is a separate record, 0xA10.
    EXPECT_TRUE(kel_hal_chan_bitmap_empty(d.chan_11b));
}

TEST(RegdbLookup, UnknownUnitaryDomainLeavesCopyUntouched)
{
    kel_reg_domain d;
    memset(&d, 0xA5, sizeof(d));
    EXPECT_EQ(kel_hal_find_unitary_domain(0x3A, &d), 0); // a pair, not a unitary domain
    EXPECT_EQ(kel_hal_find_unitary_domain(0x777, &d), 0);
    // Comparing raw bytes covers every field and any padding, so even a partial write before the
    // failure is caught.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&d);
    for (size_t i = 0; i < sizeof(d); i++)
        ASSERT_EQ(bytes[i], 0xA5) << i;
    EXPECT_EQ(kel_hal_find_unitary_domain(0x1FF, nullptr), 1);
}

// Expected results for one country along the whole chain: country code to pair, pair to one
// unitary domain per band, and domain to its CTL.
struct CountryCase {
    uint16_t cc;
    const char* iso;
    uint16_t pair;
    uint16_t dmn_5ghz;
    uint16_t dmn_2ghz;
    uint8_t ctl_5ghz;
    uint8_t ctl_2ghz;
};

class RegdbCountry : public ::testing::TestWithParam<CountryCase> {};

TEST_P(RegdbCountry, ResolvesToItsDomainsAndCtls)
{
    const CountryCase& k = GetParam();
    const kel_reg_country* c = kel_hal_find_country(k.cc);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->iso_name, k.iso);
    EXPECT_EQ(c->reg_dmn, k.pair);
    // The pair is looked up with the value read from the country row, not with k.pair, so this
    // follows the same chain a caller would.
    const kel_reg_pair* p = kel_hal_find_regdomain_pair(c->reg_dmn);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->reg_dmn_5ghz, k.dmn_5ghz);
    EXPECT_EQ(p->reg_dmn_2ghz, k.dmn_2ghz);
    // The second argument picks the band: 0 for 5 GHz, 1 for 2.4 GHz.
    EXPECT_EQ(kel_hal_get_country_ctl(k.cc, 0), k.ctl_5ghz);
    EXPECT_EQ(kel_hal_get_country_ctl(k.cc, 1), k.ctl_2ghz);
}

// The bands of a country can differ: 156 has CTL 0x10 on 5 GHz and 0x30 on 2.4 GHz. Country 8 maps
// to the channel-less domain 0x198 on 5 GHz and gets 0xFF there. Test names are built from the
// code, such as cc840, so a code may appear only once.
INSTANTIATE_TEST_SUITE_P(
    Countries, RegdbCountry,
    ::testing::Values(CountryCase{840, "US", 0x3A, 0x160, 0xA10, 0x10, 0x10},
                      CountryCase{392, "JP", 0x40, 0x140, 0xA40, 0x40, 0x40},
                      CountryCase{276, "DE", 0x37, 0x130, 0x199, 0x30, 0x30},
                      CountryCase{156, "CN", 0x52, 0x150, 0x199, 0x10, 0x30},
                      CountryCase{8, "AL", 0x03, 0x198, 0x199, 0xFF, 0x30},
                      CountryCase{511, "DB", 0x00, 0x1FF, 0x1FF, 0x10, 0x10},
                      CountryCase{410, "KR", 0x5F, 0x1050, 0x199, 0x30, 0x30},
                      CountryCase{124, "CA", 0x3A, 0x160, 0xA10, 0x10, 0x10}),
    [](const ::testing::TestParamInfo<CountryCase>& info) { return std::string("cc") + std::to_string(info.param.cc); });

TEST(RegdbLookup, CountryCtlFailsWith255)
{
    // Code 0 has a row (NO_COUNTRY_SET) but means "no country": no CTL.
    EXPECT_EQ(kel_hal_get_country_ctl(0, 0), 255);
    EXPECT_EQ(kel_hal_get_country_ctl(0, 1), 255);
    // 255 equals the 0xFF that country 8 gets for 5 GHz, so the value alone does not tell an
    // unknown country from a band without a CTL.
    EXPECT_EQ(kel_hal_get_country_ctl(9999, 0), 255);
    EXPECT_EQ(kel_hal_get_country_ctl(9999, 1), 255);
}

struct ClassCase {
    uint32_t mhz;
    uint8_t reg_class;
};

class Regdb5gBandClass : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Regdb5gBandClass, FirstRowWithLowAtMostAndHighAboveWins)
{
    EXPECT_EQ(kel_hal_get_5g_band_class(GetParam().mhz), GetParam().reg_class);
}

// The lower bound belongs to a row and the upper one does not: 4900 gives 17, 5099 still does, and
// 5100 gives 0. Frequencies in a gap between rows, such as 5149 or 5350, give 0 as well.
INSTANTIATE_TEST_SUITE_P(Edges, Regdb5gBandClass,
                         ::testing::Values(ClassCase{2412, 0}, ClassCase{4899, 0}, ClassCase{4900, 17},
                                           ClassCase{5000, 17}, ClassCase{5099, 17}, ClassCase{5100, 0},
                                           ClassCase{5149, 0}, ClassCase{5180, 17}, ClassCase{5250, 18},
                                           ClassCase{5349, 18}, ClassCase{5350, 0}, ClassCase{5500, 20},
                                           ClassCase{5725, 20}, ClassCase{5825, 23}, ClassCase{5849, 23},
                                           ClassCase{5850, 0}, ClassCase{0xFFFFFFFFu, 0}),
                         [](const ::testing::TestParamInfo<ClassCase>& info) {
                             return std::string("mhz") + std::to_string(info.param.mhz);
                         });

TEST(RegdbBitmap, TestsBothWordsAndRefusesRowsPastTheMap)
{
    // Only the top bit of each word is set, so row 63 is in the first word, row 127 in the second,
    // and row 64, the second word's lowest bit, is clear.
    const uint64_t map[2] = {1ULL << 63, 1ULL << 63};
    EXPECT_EQ(kel_hal_chan_bitmap_test(map, 63), 1);
    EXPECT_EQ(kel_hal_chan_bitmap_test(map, 64), 0);
    EXPECT_EQ(kel_hal_chan_bitmap_test(map, 127), 1);
    EXPECT_EQ(kel_hal_chan_bitmap_test(map, 128), 0);
    // 191 is 63 + 128, and the low seven bits of 0xFFFFFFFF are 127. An index merely wrapped to
    // the map's size would land on a set bit in both cases, so 0 shows that the row is refused.
    EXPECT_EQ(kel_hal_chan_bitmap_test(map, 191), 0);
    EXPECT_EQ(kel_hal_chan_bitmap_test(map, 0xFFFFFFFFu), 0);
    EXPECT_FALSE(kel_hal_chan_bitmap_empty(map));
    // A set bit in the second word alone must count; a check of only the first word would call
    // this map empty.
    const uint64_t high_only[2] = {0, 1};
    EXPECT_FALSE(kel_hal_chan_bitmap_empty(high_only));
    const uint64_t none[2] = {0, 0};
    EXPECT_TRUE(kel_hal_chan_bitmap_empty(none));
}

} // namespace
