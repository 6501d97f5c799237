// kr7300 rate tables by wireless mode, per-rate power and the PHY FLC
// threshold. The tables' contents are the family's placeholders: the tests
// check selection and shape, not invented values.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "hal/kr7300/kr7300.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// Checks how the kr7300 picks a rate table for a wireless mode, what the tables hold, and how
// per-rate power and the PHY FLC threshold behave. A lookup returns a copy held by the adapter,
// with its code map and acknowledgement durations filled in, while the shared constant tables stay
// untouched. The shape tests therefore read the shared tables directly, and the fixture tests go
// through the adapter's function slots. Set-up grants both the half-rate and the quarter-rate
// capability, so a test about missing capabilities has to take one away.
class Kr7300Rates : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
        // Bit 20 lets mode 0x200 (half rate) through and bit 21 mode 0x400 (quarter rate). It is
        // set after make() because it changes the adapter that make() builds.
        kh()->kh_caps.hc_word1 = (1u << 20) | (1u << 21);
    }
};

struct ModeCase {
    uint32_t mode;
    const kel_hal_rate_table* table;
};

class Kr7300RateModes : public Kr7300Rates, public ::testing::WithParamInterface<ModeCase> {};

// The rates of the table (not its set-up map and durations).
bool same_rates(const kel_hal_rate_table* a, const kel_hal_rate_table* b)
{
    // The counts must match first, since the loop indexes both tables with the count of the first.
    if (a->rate_count != b->rate_count)
        return false;
    for (uint32_t i = 0; i < a->rate_count; i++) {
        const kel_hal_rate_entry& x = a->info[i];
        const kel_hal_rate_entry& y = b->info[i];
        if (x.valid != y.valid || x.phy != y.phy || x.rate_kbps != y.rate_kbps || x.rate_code != y.rate_code ||
            x.short_preamble != y.short_preamble || x.dot11_rate != y.dot11_rate || x.control_rate != y.control_rate)
            return false;
    }
    return true;
}

TEST_P(Kr7300RateModes, ModeSelectsTheAdaptersSetUpCopyOfItsTable)
{
    kel_hal_rate_table* rt = kh()->kh_get_rate_table(kh(), GetParam().mode);
    ASSERT_NE(rt, nullptr);
    EXPECT_TRUE(same_rates(rt, GetParam().table));
    // The two bounds place the pointer inside kh_rate_tables, so returning the shared constant
    // table would fail here.
    EXPECT_GE((const void*)rt, (const void*)&kr_->kh_rate_tables[0]) << "held by the adapter";
    EXPECT_LT((const void*)rt, (const void*)&kr_->kh_rate_tables[KR7300_RATE_TABLES]);
    // A map left at zero would send each code to index 0 and still pass the next check, so code 0,
    // which belongs to no rate, has to read back as something else.
    EXPECT_NE(rt->rate_code_to_index[0], 0) << "set up: code 0 maps to no rate";
    EXPECT_EQ(rt->rate_code_to_index[rt->info[0].rate_code], 0);
    EXPECT_NE(rt->info[0].lp_ack_duration, 0);
    EXPECT_EQ(GetParam().table->rate_code_to_index[0], 0) << "the shared table stays as built";
}

// Several modes lead to one table: turbo and 108g share theirs, and HT20, HT40+ and HT40- share
// one per band.
const ModeCase kModes[] = {
    {KH_MODE_11A, &kr7300_rates_11a},
    {KH_MODE_TURBO, &kr7300_rates_turbo},
    {KH_MODE_108G, &kr7300_rates_turbo},
    {KH_MODE_11B, &kr7300_rates_11b},
    {KH_MODE_11G, &kr7300_rates_11g},
    {0x100, &kr7300_rates_mode100},
    {0x200, &kr7300_rates_half},
    {0x400, &kr7300_rates_quarter},
    {KH_MODE_11NG_HT20, &kr7300_rates_11ng},
    {KH_MODE_11NG_HT40PLUS, &kr7300_rates_11ng},
    {KH_MODE_11NG_HT40MINUS, &kr7300_rates_11ng},
    {KH_MODE_11NA_HT20, &kr7300_rates_11na},
    {KH_MODE_11NA_HT40PLUS, &kr7300_rates_11na},
    {KH_MODE_11NA_HT40MINUS, &kr7300_rates_11na},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7300RateModes, ::testing::ValuesIn(kModes));

TEST_F(Kr7300Rates, Ht40AndHt20On2GhzShareOneTable)
{
    // Compares pointers, not contents, so two equal copies set up separately would fail.
    EXPECT_EQ(kh()->kh_get_rate_table(kh(), 0x2000), kh()->kh_get_rate_table(kh(), 0x800));
}

TEST_F(Kr7300Rates, UnknownModesAreRefusedWithTheirMessage)
{
    capture_prints();
    EXPECT_EQ(kh()->kh_get_rate_table(kh(), 0x10), nullptr);
    EXPECT_TRUE(printed("kr7300_get_rate_table: invalid mode 0x10"));
    EXPECT_EQ(kh()->kh_get_rate_table(kh(), KH_MODE_108A), nullptr);
    EXPECT_TRUE(printed("invalid mode 0x40"));
    // 0x1800 is 0x800 and 0x1000 together. The lookup must match the mode as a whole and not pick
    // a table by the first bit it finds.
    EXPECT_EQ(kh()->kh_get_rate_table(kh(), 0x1800), nullptr) << "one mode bit at a time";
}

TEST_F(Kr7300Rates, HalfAndQuarterRateNeedTheirCapabilityQuietly)
{
    capture_prints();
    // With bit 21 alone half rate is refused and quarter rate still served; bit 20 alone gives the
    // reverse. Neither refusal prints, unlike an unknown mode.
    kh()->kh_caps.hc_word1 = 1u << 21;
    EXPECT_EQ(kh()->kh_get_rate_table(kh(), 0x200), nullptr);
    EXPECT_EQ(kh()->kh_get_rate_table(kh(), 0x400), &kr_->kh_rate_tables[KR7300_RT_QUARTER]);
    kh()->kh_caps.hc_word1 = 1u << 20;
    EXPECT_EQ(kh()->kh_get_rate_table(kh(), 0x400), nullptr);
    EXPECT_EQ(kh()->kh_get_rate_table(kh(), 0x200), &kr_->kh_rate_tables[KR7300_RT_HALF]);
    EXPECT_TRUE(messages().empty());
}

// A half-rate channel stretches acknowledgements; an adapter on a
// full-rate channel must not inherit them from one that asked first.
TEST_F(Kr7300Rates, EachAdapterSetsUpItsOwnTablesForItsOwnChannel)
{
    // Only the fixture's adapter gets a current channel. It also asks first, so durations kept in
    // shared storage would reach the second adapter as 80 instead of 44.
    kh()->kh_curchan = add_channel(5180, CHANNEL_5GHZ | CHANNEL_OFDM | CHANNEL_HALF);
    uint32_t status = 0;
    kel_hal_kr7300* other = new_state(nullptr, &status);
    ASSERT_NE(other, nullptr);

    const kel_hal_rate_table* half = kh()->kh_get_rate_table(kh(), KH_MODE_11A);
    const kel_hal_rate_table* full = other->kh.kh_get_rate_table(&other->kh, KH_MODE_11A);
    ASSERT_NE(half, nullptr);
    ASSERT_NE(full, nullptr);
    EXPECT_NE(half, full);
    EXPECT_EQ(80, half->info[4].lp_ack_duration) << "24 Mbit/s acknowledgement on a half-rate channel";
    // 802.11 OFDM timing gives this sum: 16 us SIFS, 20 us preamble and signal field, and two 4 us
    // symbols, since a 14-byte acknowledgement needs 16 + 112 + 6 = 134 bits at 96 bits a symbol.
    EXPECT_EQ(44, full->info[4].lp_ack_duration) << "24 Mbit/s acknowledgement on a full-rate channel";
    free_state(other);
}

/* Every table is usable by the common code and the device layer. */
TEST(Kr7300RateTableShape, EveryTableIsConsistent)
{
    const kel_hal_rate_table* tables[] = {&kr7300_rates_11a,     &kr7300_rates_turbo,  &kr7300_rates_11b,
                                          &kr7300_rates_11g,     &kr7300_rates_mode100, &kr7300_rates_half,
                                          &kr7300_rates_quarter, &kr7300_rates_11ng,   &kr7300_rates_11na};
    for (const kel_hal_rate_table* rt : tables) {
        ASSERT_GT(rt->rate_count, 0u);
        ASSERT_LE(rt->rate_count, KH_MAX_RATES);
        // Collects long and short preamble codes together. rate_code_to_index has one slot per
        // code, so a code used twice could not lead back to both of its rates.
        std::set<uint8_t> codes;
        for (uint32_t i = 0; i < rt->rate_count; i++) {
            const kel_hal_rate_entry& e = rt->info[i];
            EXPECT_TRUE(codes.insert(e.rate_code).second) << "duplicate code " << (int)e.rate_code;
            if (e.short_preamble) {
                EXPECT_TRUE(codes.insert(e.rate_code | e.short_preamble).second);
            }
            // control_rate is an index into the same table. This one has to stop the test on
            // failure, because the next lines use it to read info.
            ASSERT_LT(e.control_rate, rt->rate_count);
            EXPECT_LE(rt->info[e.control_rate].rate_kbps, e.rate_kbps) << "acknowledged no faster";
            EXPECT_NE(rt->info[e.control_rate].phy, KH_PHY_HT) << "acknowledged at a legacy rate";
            EXPECT_GT(e.rate_kbps, 0u);
            if (e.phy == KH_PHY_HT) {
                EXPECT_EQ(e.rate_code, 0x80 + e.dot11_rate) << "HT codes are 0x80 + MCS";
                EXPECT_EQ(e.valid, KR7300_RATE_HT20 | KR7300_RATE_HT40);
            } else {
                EXPECT_LT(e.rate_code, 0x80);
                EXPECT_EQ(e.valid, KR7300_RATE_LEGACY);
            }
            // Ascent is checked between neighbours of the same PHY only: in the 11n table for 2
            // GHz the step from CCK to OFDM falls back to 6 Mbit/s. HT is left out because the
            // rate drops whenever the MCS number moves on to another stream.
            if (i > 0 && e.phy == rt->info[i - 1].phy && e.phy != KH_PHY_HT) {
                EXPECT_GT(e.rate_kbps, rt->info[i - 1].rate_kbps) << "legacy rates ascend";
            }
        }
    }
}

TEST(Kr7300RateTableShape, ElevenNTablesHoldLegacyThenMcs0To23)
{
    // 36 rows are 4 CCK, 8 OFDM and 24 HT, so MCS 0 sits at 4 + 8 = 12. The 5 GHz table has no CCK
    // rows: 8 + 24 = 32, with MCS 0 at index 8.
    const kel_hal_rate_table& ng = kr7300_rates_11ng;
    EXPECT_EQ(ng.rate_count, 36u);
    EXPECT_EQ(ng.info[0].phy, KH_PHY_CCK);
    EXPECT_EQ(ng.info[4].phy, KH_PHY_OFDM);
    EXPECT_EQ(ng.info[4].rate_kbps, 6000u) << "the device layer's protection index 4 is 6 Mbit/s";
    for (uint32_t mcs = 0; mcs < 24; mcs++)
        EXPECT_EQ(ng.info[12 + mcs].rate_code, 0x80 + mcs);
    const kel_hal_rate_table& na = kr7300_rates_11na;
    EXPECT_EQ(na.rate_count, 32u);
    EXPECT_EQ(na.info[0].phy, KH_PHY_OFDM);
    EXPECT_EQ(na.info[8].rate_code, 0x80);
    EXPECT_EQ(na.info[31].rate_code, 0x80 + 23);
    EXPECT_EQ(kr7300_rates_11b.info[0].rate_code, 0x1B) << "1 Mbit/s as the offload frames use it";
    EXPECT_EQ(kr7300_rates_11a.info[0].rate_code, 0x0B) << "6 Mbit/s as the offload frames use it";
}

/* ---- per-rate power -------------------------------------------------------------------- */

TEST_F(Kr7300Rates, RatePowerColumnByChainCount)
{
    for (uint32_t c = 0; c < 3; c++)
        kr_->kh_rate_txpower[7][c] = (uint16_t)(100 + c);
    // The column is not a plain count of mask bits. 1 takes the first column, 3 and 5 the second,
    // and the other masks listed take the third, even 6 with two bits, 2 with one and 0 with none.
    const struct {
        uint8_t mask;
        uint16_t power;
    } cases[] = {{1, 100}, {3, 101}, {5, 101}, {7, 102}, {6, 102}, {2, 102}, {0, 102}};
    for (const auto& c : cases)
        EXPECT_EQ(kr7300_get_rate_txpower(kh(), KH_MODE_11G, 7, c.mask), c.power) << (int)c.mask;
    // Row 35 is the last one. Larger indexes must give 0 and not read past the array, even for
    // 255, the highest value of an 8-bit index.
    kr_->kh_rate_txpower[35][0] = 55;
    EXPECT_EQ(kr7300_get_rate_txpower(kh(), 0, 35, 1), 55);
    EXPECT_EQ(kr7300_get_rate_txpower(kh(), 0, 36, 1), 0) << "past the table";
    EXPECT_EQ(kr7300_get_rate_txpower(kh(), 0, 255, 7), 0);
}

/* ---- PHY FLC threshold ------------------------------------------------------------------ */

TEST_F(Kr7300Rates, FlcThresholdKeepsTheOtherBits)
{
    // The low bits go from 01 to 10, so 0xF9 ends as 0xFA; the ones above them show that the rest
    // of the register survives.
    chip().bus().poke(0xA2D0, 0xFFFFFFF9);
    kr7300_set_phy_flc_pwr_thresh(kh(), 2);
    EXPECT_EQ(chip().bus().peek(0xA2D0), 0xFFFFFFFAu);
}

TEST_F(Kr7300Rates, HighFlcThresholdOnlyOnTesselinFromOne)
{
    chip().bus().poke(0xA2D0, 0xF1);
    log_registers();
    kh()->kh_set_high_phy_flc_pwr_thresh(kh());
    // The full log is checked here, so on this MAC the register may not even be read. On Tesselin
    // the threshold has to be read first, and the last check therefore looks at writes alone.
    EXPECT_TRUE(chip().bus().log().empty()) << "MAC 0x280";

    sim::Kr7300ChipConfig cfg;
    cfg.mac_version = 0x2C0;
    cfg.mac_rev = 2;
    make(cfg);
    // make() has put a new chip in place, so the register needs its starting value again. A
    // threshold of 1 is raised to 2: 0xF1 becomes 0xF2.
    chip().bus().poke(0xA2D0, 0xF1);
    kh()->kh_set_high_phy_flc_pwr_thresh(kh());
    EXPECT_EQ(chip().bus().peek(0xA2D0), 0xF2u);
    chip().bus().poke(0xA2D0, 0xF3);
    log_registers();
    kh()->kh_set_high_phy_flc_pwr_thresh(kh());
    EXPECT_TRUE(writes().empty()) << "a threshold of 3 stays";
}

}  // namespace
