// Transmit power of the kr7200 family: the default layout's step against the
// simulated chip (power-per-rate registers, the power-detector tables of each
// chain), and the curve and per-rate routines all three layouts share.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/kr7200/kr7200_eeprom_def.h"
#include "hal/kr7200/kr7200_power_curve.h"
#include "tests/hal/kr7200/kr7200_fixture.h"

namespace {

using I = sim::Kr7200DefaultImage;
using kr7200_test::Kr7200Test;

constexpr uint32_t HT20_2G = CHANNEL_2GHZ | CHANNEL_HT20;
constexpr uint32_t HT40_2G = CHANNEL_2GHZ | CHANNEL_HT40PLUS;
constexpr uint32_t HT20_5G = CHANNEL_5GHZ | CHANNEL_HT20;

// Tests call with_image first, then tx_power for the whole step with its registers, or per_rate
// for the array of rate powers alone. Powers are in half dB, and 63 is the most a 6-bit register
// field can hold.
class Kr7200TxPowerTest : public Kr7200Test {
protected:
    /* A state block on a chip of the MAC version holding the image. */
    void with_image(const I& im, uint32_t mac = 0x80, uint32_t rev = 1)
    {
        ASSERT_EQ(image_state(im, chip_of(mac, rev)), KH_OK);
        // The power routines take the chain mask from the state block, so a test that edits
        // kTxChainMask in the image needs this copy before it calls tx_power or per_rate.
        kr()->kh_tx_chainmask = im.bytes[I::kTxChainMask];
    }
    uint32_t tx_power(uint16_t mhz, uint32_t flags, uint16_t limit = 63, uint16_t ctl = 0x10, uint16_t reg_max = 63)
    {
        e_ = entry(mhz, flags);
        return kr7200EepromDefSetTransmitPower(kh(), kr()->kh_image, &e_, ctl, 0, reg_max, limit);
    }
    // The array comes in groups: OFDM from 0, CCK from 8, HT20 from 16, HT40 from 24. It starts at
    // -1, so an entry the routine did not fill stays recognisable. A mask of 0 means the one in
    // the state block.
    std::vector<int16_t> per_rate(uint16_t mhz, uint32_t flags, uint16_t limit, uint16_t ctl, uint8_t mask = 0,
                                  const kr7200RateLayout* layout = &kr7200_rates_default)
    {
        e_ = entry(mhz, flags);
        std::vector<int16_t> a(KR7200_RATE_POWERS, -1);
        EXPECT_TRUE(kr7200SetPowerPerRateTable(kh(), layout, &e_, a.data(), ctl, 0, 63, limit, mask));
        return a;
    }
    /* The 128 PDADC entries of a chain register offset, as last written. */
    std::vector<uint8_t> pdadc(uint32_t off = 0)
    {
        // Each 32-bit word holds four entries, the lowest byte first: entry 5 is bits 8 to 15 of
        // the word at 0xA284. An offset of 0x1000 reads the second chain block.
        std::vector<uint8_t> t;
        for (uint32_t w = 0; w < 32; w++) {
            const uint32_t v = chip().bus().peek(0xA280 + off + 4 * w);
            for (uint32_t b = 0; b < 4; b++)
                t.push_back((uint8_t)(v >> (8 * b)));
        }
        return t;
    }
    kel_hal_chan_entry e_{};
};

TEST_F(Kr7200TxPowerTest, ThreeChainsLowerTheTargetsBy9AndRaiseTheReportedLevelBy10)
{
    // Several chains add up in the air, 3 dB for two and about 4.8 dB for three. The limit per
    // chain is therefore lowered by 6 or 9 half dB, and the reported level, which stands for the
    // sum, is raised again.
    I im = sim::kr7200_default_image();
    im.set8(I::kTxChainMask, 7);
    with_image(im, 0x40, 1);
    /* HT20 targets 30, limit 40: 40 - 9 = 31 leaves them; OFDM 32 becomes 31. */
    auto a = per_rate(2412, HT20_2G, 40, 0x10);
    EXPECT_EQ(a[0], 31);
    EXPECT_EQ(a[16], 30);
    EXPECT_EQ(per_rate(2412, HT20_2G, 40, 0x10, 1)[0], 32) << "one chain: the limit only";
    EXPECT_EQ(per_rate(2412, HT20_2G, 40, 0x10, 3)[0], 32) << "two chains: 40 - 6";
    // 30 - 6 = 24 lies below the OFDM target of 32, so here the limit decides and not the target.
    EXPECT_EQ(per_rate(2412, HT20_2G, 30, 0x10, 3)[0], 24);
    ASSERT_EQ(tx_power(2412, HT20_2G, 40), KH_OK);
    EXPECT_EQ(kh()->kh_max_power_level, 30 + 10);
}

TEST_F(Kr7200TxPowerTest, CtlGroupAllTakesTheLowestEdgeAnotherGroupTheFirstMatch)
{
    I im = sim::kr7200_default_image();
    im.set_ctl(0, 0x12, 1, {{112, 20, 0}});  // group 0x10, OFDM: 2412 at 10 dB (two chains use group 1)
    im.set_ctl(1, 0x32, 1, {{112, 16, 0}});  // group 0x30
    im.set_ctl(2, 0x12, 1, {{112, 10, 0}});  // a later entry of group 0x10
    with_image(im);
    EXPECT_EQ(per_rate(2412, CHANNEL_G, 63, 0x10)[0], 20) << "the first match";
    EXPECT_EQ(per_rate(2412, CHANNEL_G, 63, 0x30)[0], 16);
    // Group 0xF0 takes in all three entries, so the minimum of 20, 16 and 10 applies. With 0x10
    // the first match decides, and the 10 in the third entry has no effect.
    EXPECT_EQ(per_rate(2412, CHANNEL_G, 63, 0xF0)[0], 10) << "the lowest of all";
    EXPECT_EQ(per_rate(2412, CHANNEL_G, 63, 0x50)[0], 32) << "no match: the target";
    EXPECT_EQ(per_rate(2412, CHANNEL_G, 63, 0x10)[16], 20)
        << "HT20 has no CTL: from image minor 3 on the OFDM mode's limit carries over";
    // The copy keeps the three CTL entries, so the minor version alone explains why the HT20 entry
    // goes from 20 back to its target of 30.
    I early = im;
    early.set_version(14, 2);
    with_image(early);
    EXPECT_EQ(per_rate(2412, CHANNEL_G, 63, 0x10)[16], 30) << "minor 2: every mode starts at 63";
    EXPECT_EQ(per_rate(2412, CHANNEL_G, 63, 0x10)[0], 20);
}

TEST_F(Kr7200TxPowerTest, BandEdgePower)
{
    // A bin is the frequency less 2300 MHz, so 112 is 2412 and 172 is 2472; 255 ends the list. The
    // low six bits of the second value are the power, and 0x40 or 0x80 is the flag that lets an
    // edge hold for channels above it.
    const CtlEdge edges[8] = {{112, 20}, {137, 24 | 0x40}, {162, 30}, {172, 28}, {255, 0}};
    struct Case {
        uint16_t mhz;
        uint16_t power;
    } cases[] = {
        {2412, 20}, {2437, 24}, {2420, 63} /* lower edge without a flag */, {2440, 24} /* flagged lower edge */,
        {2400, 63}, {2472, 28}, {2473, 63} /* past the last */,
    };
    // Between two edges the lower one decides: 2420 follows the unflagged 2412 and gets 63, that
    // is no limit, and 2440 follows the flagged 2437 and gets 24. An exact hit takes the power
    // whatever the flag, as 2472 does with 28.
    for (const Case& c : cases)
        EXPECT_EQ(kr7200EepromDefGetMaxEdgePower(c.mhz, edges, true), c.power) << c.mhz;
    // No 255 closes this list, so the scan has to stop by the count of four edges.
    const CtlEdge four[4] = {{112, 20}, {137, 24}, {162, 30 | 0x80}, {172, 28}};
    EXPECT_EQ(kr7200Eep4kGetMaxEdgePower(2480, four, true), 63) << "four edges only, all passed";
    EXPECT_EQ(kr7200Eep4kGetMaxEdgePower(2470, four, true), 30) << "the other flag bit";
}

TEST_F(Kr7200TxPowerTest, PowerPerRateRegistersByBandAndWidth)
{
    struct Case {
        uint16_t mhz;
        uint32_t flags;
        bool cck_regs, ht40_regs;
    } cases[] = {
        {2412, HT20_2G, true, false},
        {2412, HT40_2G, true, true},
        {5180, HT20_5G, false, false},
        {5180, CHANNEL_5GHZ | CHANNEL_HT40PLUS, false, true},
    };
    for (const Case& c : cases) {
        with_image(sim::kr7200_default_image());
        log_registers();
        ASSERT_EQ(tx_power(c.mhz, c.flags), KH_OK) << c.mhz;
        EXPECT_EQ(wrote(0xA234) && wrote(0xA238), c.cck_regs) << c.mhz << " " << std::hex << c.flags;
        EXPECT_EQ(wrote(0xA3CC) && wrote(0xA3D0) && wrote(0xA3D4), c.ht40_regs) << c.mhz << " " << std::hex << c.flags;
        /* OFDM 32 + 10 (no offset in the image) & 0x3F in every byte. */
        EXPECT_EQ(chip().bus().peek(0x9934), 0x2A2A2A2Au) << c.mhz;
        // HT20 target 30 + 10 = 40 = 0x28 in each of the four bytes. The 10 is 2 x 5 dB, from the
        // offset of -5 dB that holds when the image gives none.
        EXPECT_EQ(chip().bus().peek(0xA38C), 0x28282828u) << c.mhz;
        if (c.ht40_regs) {
            EXPECT_EQ(chip().bus().peek(0xA3CC), 0x28282828u) << "28 + 10 + the increment 2";
        }
        EXPECT_TRUE(wrote(0x993C)) << "the per-chain rate powers";
    }
}

TEST_F(Kr7200TxPowerTest, ChainMaskFivePutsChainTwoAtTheSecondBlock)
{
    // Mask 5 stands for chains 0 and 2. They take the first two register blocks, 0x1000 apart, so
    // chain 2 is found at 0x1000 and the third block is left alone.
    I im = sim::kr7200_default_image();
    im.set8(I::kTxChainMask, 5);
    with_image(im, 0x40, 1);
    log_registers();
    ASSERT_EQ(tx_power(2412, HT20_2G), KH_OK);
    EXPECT_TRUE(wrote(0xA26C));
    EXPECT_TRUE(wrote(0xA26C + 0x1000)) << "chain 2";
    EXPECT_FALSE(wrote(0xA26C + 0x2000));
    EXPECT_EQ(pdadc(0x1000), pdadc(0));
}

TEST_F(Kr7200TxPowerTest, ClosedLoopTableAndBoundariesAndTheirShiftOnALateKr7220)
{
    I im = sim::kr7200_default_image();
    with_image(im);
    ASSERT_EQ(tx_power(2412, HT20_2G), KH_OK);
    const auto base = pdadc();
    const uint32_t bounds = chip().bus().peek(0xA26C);
    /* gain 0: 8..72 quarter dB, gain 1: 56..120; overlap 10 */
    EXPECT_EQ(bounds & 0xF, 10u);
    EXPECT_EQ((bounds >> 4) & 0x3F, 32u) << "(72 + 56) / 4";
    EXPECT_EQ((bounds >> 10) & 0x3F, 53u) << "120 / 2, under 63 - overlap";
    EXPECT_EQ((bounds >> 16) & 0x3F, 60u) << "copies of the last computed";
    // Table entries are half a dB apart and the intercepts are in quarter dB, so a curve from 8
    // begins at entry 4. Entries 0 to 3 continue it downwards and stop at 0.
    EXPECT_EQ(base[0], 0u) << "extrapolated below the curve, never below 0";
    EXPECT_EQ(base[4], 20u) << "the curve starts at the first intercept (8 / 2 entries in)";
    EXPECT_EQ(base[127], base[126]);
    EXPECT_EQ(chip().bus().peek(0xA258) >> 14 & 0xFF, 1u | 3u << 2 | 2u << 4) << "two gains: 3 and 2";

    im.set_version(14, 21);
    // Without an offset in the image the table starts at -5 dB. An offset of -3 moves the start up
    // by 2 dB, or 4 entries, so entry k takes the former k + 4 and the boundary 32 becomes 28.
    im.set8(I::kPowerTableOffset, (uint8_t)-3);
    with_image(im);
    ASSERT_EQ(tx_power(2412, HT20_2G), KH_OK);
    const auto shifted = pdadc();
    for (uint32_t k = 0; k < 124; k++)
        EXPECT_EQ(shifted[k], base[k + 4]) << k;
    for (uint32_t k = 124; k < 128; k++)
        EXPECT_EQ(shifted[k], base[124]) << k;
    const uint32_t b2 = chip().bus().peek(0xA26C);
    EXPECT_EQ((b2 >> 4) & 0x3F, 28u);
    // The shift comes before the cut at 63 - 10: 60 - 4 = 56 is still above 53, so the field does
    // not change. Cutting first would give 53 - 4 = 49.
    EXPECT_EQ((b2 >> 10) & 0x3F, 53u) << "56, under 63 - overlap";
    // A negative offset adds power: 32 + 6 = 38. The unsigned product wraps around, and the mask
    // keeps the low six bits of the right result.
    EXPECT_EQ(chip().bus().peek(0x9934) & 0x3F, (32u - 2 * (uint32_t)-3) & 0x3F) << "2 x the offset taken off";
}

TEST_F(Kr7200TxPowerTest, ThreeGainsFailClosedLoopButNotOpenLoop)
{
    I im = sim::kr7200_default_image();
    // 0xE has three gain bits set. The closed-loop path refuses that many, while the same image
    // with kOpenLoop set goes through.
    im.set8(I::kModal2G + I::kXpdGainMask, 0xE);
    with_image(im);
    log_registers();
    EXPECT_EQ(tx_power(2412, HT20_2G), KH_STATUS_RESET_FAILED);
    EXPECT_FALSE(wrote(0x9934)) << "no power-per-rate register after the failure";

    im.set8(I::kOpenLoop, 1);
    with_image(im);
    ASSERT_EQ(tx_power(2412, HT20_2G), KH_OK);
    // The word unpacks to an overlap of 6 in the low four bits and 0x38 = 56 in each of the four
    // 6-bit boundary fields above them.
    EXPECT_EQ(chip().bus().peek(0xA26C), 0x0E38E386u);
    const auto t = pdadc();
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[127], 0xFFu) << "the open-loop ramp";
}

TEST_F(Kr7200TxPowerTest, ImagesThatCannotBeUsedFailWithStatus3)
{
    struct Case {
        const char* desc;
        void (*edit)(I& im);
    } cases[] = {
        {"no gain in the mask", [](I& im) { im.set8(I::kModal2G + I::kXpdGainMask, 0); }},
        {"a power range longer than the work curve",
         [](I& im) {
             // 0 to 200 quarter dB at two per entry makes 101 entries, against the 64 of the work
             // curve.
             for (uint32_t p = 0; p < 3; p++)
                 im.set_pier(true, 0, p, 0, {0, 40, 80, 120, 200}, {20, 60, 100, 140, 180});
         }},
        {"a power-table offset past 59",
         [](I& im) {
             im.set_version(14, 21);
             // An offset of 60 would move the table by 2 x (60 + 5) = 130 entries, more than the
             // 128 it has; 59 makes it exactly 128 and still passes below.
             im.set8(I::kPowerTableOffset, 60);
         }},
        {"a power-table offset below -5",
         [](I& im) {
             im.set_version(14, 21);
             im.set8(I::kPowerTableOffset, (uint8_t)-6);
         }},
    };
    for (const Case& c : cases) {
        I im = sim::kr7200_default_image();
        c.edit(im);
        with_image(im);
        EXPECT_EQ(tx_power(2412, HT20_2G), KH_STATUS_RESET_FAILED) << c.desc;
    }
    /* The widest offset the table can take still works: every entry the former last. */
    I im = sim::kr7200_default_image();
    im.set_version(14, 21);
    im.set8(I::kPowerTableOffset, 59);
    with_image(im);
    ASSERT_EQ(tx_power(2412, HT20_2G), KH_OK);
    const auto t = pdadc();
    EXPECT_EQ(t[0], t[127]);
    const uint32_t b = chip().bus().peek(0xA26C);
    EXPECT_EQ((b >> 4) & 0x3F, 0u) << "32 - 128 stops at 0 (no wrap to the top)";
    EXPECT_EQ((b >> 10) & 0x3F, 0u);
}

/* ---- the curve the three layouts share -------------------------------------------------------------- */

class Kr7200CurveTest : public Kr7200TxPowerTest {
protected:
    bool curve(const kr7200CurveLayout* l, const std::vector<uint8_t>& recs, uint16_t gains, uint16_t overlap = 1,
               const std::vector<uint8_t>& bins = {112, 255, 255})
    {
        e_ = entry(2412, HT20_2G);
        // The fill values keep what an earlier call in the same test left from passing for a
        // result of this one.
        std::memset(pd_, 0xEE, sizeof pd_);
        for (uint16_t& b : bounds_)
            b = 0xEEEE;
        return kr7200GetGainBoundariesAndPdadcs(kh(), l, &e_, recs.data(), bins.data(), 3, overlap, &min_, bounds_, pd_,
                                                gains);
    }
    /* A 4k record: gain 0 intercepts, gain 1 zero. */
    static std::vector<uint8_t> rec4k(std::vector<uint8_t> pw, std::vector<uint8_t> vpd)
    {
        // A record is 20 bytes, with the gain 0 powers at bytes 0 to 4 and their VPDs at 10 to 14.
        // The other two records stay zero: the default bins put 2412 on pier 0 and mark the rest
        // as unused.
        std::vector<uint8_t> r(20 * 3, 0);
        for (uint32_t i = 0; i < 5; i++) {
            r[i] = pw[i];
            r[10 + i] = vpd[i];
        }
        return r;
    }
    uint8_t pd_[KR7200_PDADC_ENTRIES];
    uint16_t bounds_[4];
    int16_t min_ = 0;
};

TEST_F(Kr7200CurveTest, OneGainFillsTheOtherBoundariesByLayout)
{
    with_image(sim::kr7200_default_image());
    ASSERT_TRUE(curve(&kr7200_curve_4k, rec4k({20, 40, 60, 80, 100}, {10, 50, 90, 130, 170}), 1));
    // 100 quarter dB / 2 = 50 is the boundary of the one gain. This layout sets the other three to
    // 58, while the 7240 type below copies its 40 into them.
    EXPECT_EQ(std::vector<uint16_t>(bounds_, bounds_ + 4), (std::vector<uint16_t>{50, 58, 58, 58}));
    EXPECT_EQ(min_, 10);
    std::vector<uint8_t> r7240(24, 0);
    r7240[0] = 80;   // one power, one VPD per gain
    r7240[4] = 120;
    ASSERT_TRUE(curve(&kr7200_curve_7240, r7240, 1));
    EXPECT_EQ(std::vector<uint16_t>(bounds_, bounds_ + 4), (std::vector<uint16_t>{40, 40, 40, 40}));
    EXPECT_FALSE(curve(&kr7200_curve_7240, r7240, 3)) << "more than two gains";
}

TEST_F(Kr7200CurveTest, AtTheCopyLimitThe4kLayoutExtendsOneEntryThe7240TypeNone)
{
    with_image(sim::kr7200_default_image());
    /* One power (0 quarter dB) with VPD 100: size 1, target = overlap 1 = copy limit. */
    ASSERT_TRUE(curve(&kr7200_curve_4k, rec4k({0, 0, 0, 0, 0}, {100, 100, 100, 100, 100}), 1));
    EXPECT_EQ(pd_[0], 100);
    EXPECT_EQ(pd_[1], 101) << "one extrapolated entry, step 1";
    EXPECT_EQ(pd_[127], 101);
    std::vector<uint8_t> r7240(24, 0);
    r7240[4] = 100;
    ASSERT_TRUE(curve(&kr7200_curve_7240, r7240, 1));
    EXPECT_EQ(pd_[0], 100);
    EXPECT_EQ(pd_[1], 100) << "repeats";
}

TEST_F(Kr7200CurveTest, BoundariesAndRangesAtTheEdges)
{
    with_image(sim::kr7200_default_image());
    // (140 - 20) / 2 + 1 = 61 entries fit the curve; the record below starts at 0 instead of 20
    // and needs 71.
    ASSERT_TRUE(curve(&kr7200_curve_4k, rec4k({20, 50, 80, 110, 140}, {10, 60, 110, 160, 210}), 1));
    EXPECT_EQ(bounds_[0], 63) << "140 / 2 = 70, written as 63";
    for (uint32_t i = 1; i < KR7200_PDADC_ENTRIES; i++)
        EXPECT_GE(pd_[i], pd_[i - 1]) << i;
    EXPECT_FALSE(curve(&kr7200_curve_4k, rec4k({0, 50, 80, 110, 140}, {10, 60, 110, 160, 210}), 1))
        << "71 entries do not fit the 64-entry curve";
    EXPECT_FALSE(curve(&kr7200_curve_4k, rec4k({20, 50, 80, 110, 140}, {10, 60, 110, 160, 210}), 0)) << "no gain";
}

/* The 7240-type layout has one power per pier and gain: a channel between
   two piers whose powers differ takes the power and the VPD interpolated
   between them, as one on a pier takes that pier's. Channel 2412 is bin 112. */
TEST_F(Kr7200CurveTest, Between7240TypePiersWithDifferentPowersThePowerIsInterpolated)
{
    with_image(sim::kr7200_default_image());
    std::vector<uint8_t> r7240(24, 0);
    r7240[0] = 40;   // pier 0: 40 quarter dB, VPD 30
    r7240[4] = 30;
    r7240[8] = 60;   // pier 1: 60 quarter dB, VPD 50
    r7240[12] = 50;
    struct Case {
        const char* what;
        std::vector<uint8_t> bins;
        int16_t min;    // half dB: the power / 2, also every boundary
        uint8_t vpd;
    } cases[] = {
        {"half way between the piers", {100, 124, 255}, 25, 40},
        {"a quarter of the way", {106, 130, 255}, 22, 35},
        {"on pier 0", {112, 136, 255}, 20, 30},
        {"on pier 1", {88, 112, 255}, 30, 50},
    };
    // The quarter case: bin 112 is 6 of the 24 bins from 106 to 130, so the power is 40 + 5 = 45
    // and the VPD 30 + 5 = 35. 45 / 2 is cut to 22 half dB.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(curve(&kr7200_curve_7240, r7240, 1, 1, c.bins));
        EXPECT_EQ(min_, c.min);
        EXPECT_EQ(std::vector<uint16_t>(bounds_, bounds_ + 4), std::vector<uint16_t>(4, (uint16_t)c.min));
        for (int32_t n = 0; n < (int32_t)KR7200_PDADC_ENTRIES; n++) {
            // Below the power the table falls by 1 per entry and stops at 0: half way between the
            // piers, entry 0 is 40 - 25 = 15. From the power on it holds the VPD, as there is no
            // second point to climb towards.
            const int32_t below = c.vpd - (c.min - n);
            EXPECT_EQ(pd_[n], n < c.min ? (below < 0 ? 0 : below) : c.vpd) << n;
        }
    }
}

TEST_F(Kr7200CurveTest, PierBracketingInterpolatesBetweenAndClampsOutside)
{
    with_image(sim::kr7200_default_image());
    /* Piers at 2412 (bin 112) and 2462 (bin 162) with VPDs 10 apart. */
    auto recs = rec4k({20, 40, 60, 80, 100}, {10, 50, 90, 130, 170});
    auto r2 = rec4k({20, 40, 60, 80, 100}, {20, 60, 100, 140, 180});
    std::copy(r2.begin(), r2.begin() + 20, recs.begin() + 20);
    const std::vector<uint8_t> bins = {112, 162, 255};
    e_ = entry(2437, HT20_2G);
    ASSERT_TRUE(kr7200Eep4kGetGainBoundariesAndPdadcs(kh(), &e_, recs.data(), bins.data(), 3, 1, &min_, bounds_, pd_, 1));
    // The lowest power is 20 quarter dB, so entry 10 is the first point of the curve and shows the
    // VPD taken for the pier without any step along the curve.
    EXPECT_EQ(pd_[10], 15) << "half way between 10 and 20";
    e_ = entry(2472, HT20_2G);
    ASSERT_TRUE(kr7200Eep4kGetGainBoundariesAndPdadcs(kh(), &e_, recs.data(), bins.data(), 3, 1, &min_, bounds_, pd_, 1));
    EXPECT_EQ(pd_[10], 20) << "above the last pier: that pier";
}

/* ---- per-rate routines of the three layouts ------------------------------------------------------------------ */

TEST_F(Kr7200TxPowerTest, PerRateOfThe7240TypeLayout)
{
    with_image(sim::kr7200_default_image(), 0x180, 1);
    // with_image brings in the default image; its copy in the state block is then wiped and filled
    // by hand at the byte offsets of the 7240-type layout.
    uint8_t* im = kr()->kh_image;
    std::memset(im, 0, KR7200_IMAGE_BYTES);
    im[4] = 21;
    im[5] = 0xE0;  // 14.21
    for (uint32_t e = 0; e < 3; e++) {
        // Three entries of 5 bytes, a bin and four powers, lead from 438 to 453 and from there to
        // 468. The bins 112, 137 and 162 are 2412, 2437 and 2462 MHz.
        TargetPowerLegacy* cck = reinterpret_cast<TargetPowerLegacy*>(im + 438) + e;
        TargetPowerLegacy* ofdm = reinterpret_cast<TargetPowerLegacy*>(im + 453) + e;
        TargetPowerHt* ht20 = reinterpret_cast<TargetPowerHt*>(im + 468) + e;
        cck->bChannel = ofdm->bChannel = ht20->bChannel = (uint8_t)(112 + 25 * e);
        std::memset(cck->tPow2x, 34, 4);
        std::memset(ofdm->tPow2x, 32, 4);
        std::memset(ht20->tPow2x, 30, 8);
    }
    im[522] = 0x12;  // group 0x10, OFDM
    CtlEdge* edges = reinterpret_cast<CtlEdge*>(im + 534);
    edges[0] = {112, 26};  // chain 0
    edges[1] = {255, 0};
    // Each chain has four edges, so index 4 opens the chain-1 set.
    edges[4] = {112, 18};  // chain 1
    edges[5] = {255, 0};
    /* Chain mask 5: two chains, 6 off the scaled power, the chain-1 edges. */
    auto a = per_rate(2412, CHANNEL_G, 40, 0x10, 5, &kr7200_rates_7240);
    EXPECT_EQ(a[0], 18);
    EXPECT_EQ(a[8], 34);
    EXPECT_EQ(a[16], 18) << "the OFDM limit carries over to HT20";
    a = per_rate(2412, CHANNEL_G, 40, 0x10, 1, &kr7200_rates_7240);
    EXPECT_EQ(a[0], 26) << "one chain: the chain-0 edges";
    // Group 0x50 matches no CTL entry, so the scaled limit is what remains. Three chains cost 10
    // in this layout against 9 in the default one.
    a = per_rate(2412, CHANNEL_G, 40, 0x50, 7, &kr7200_rates_7240);
    EXPECT_EQ(a[0], 30) << "three chains: 40 - 10";
    a = per_rate(2412, CHANNEL_G, 40, 0x50, 3, &kr7200_rates_7240);
    EXPECT_EQ(a[0], 32) << "two chains: 40 - 6 leaves 32";
    a = per_rate(5180, CHANNEL_A, 40, 0x10, 1, &kr7200_rates_7240);
    EXPECT_EQ(a[0], 0) << "nothing looked up off 2 GHz";
    EXPECT_EQ(a[8], -1) << "nor the CCK entries filled";
    EXPECT_EQ(a[24], -1) << "a 20 MHz channel leaves the HT40 entries";
}

TEST_F(Kr7200TxPowerTest, AChainMaskOfZeroLeavesTheArray)
{
    with_image(sim::kr7200_default_image());
    // This must follow with_image, which copies the image's mask into the field. The mask argument
    // of 0 then falls back on another 0, and no chain is left.
    kr()->kh_tx_chainmask = 0;
    e_ = entry(2412, HT20_2G);
    std::vector<int16_t> a(KR7200_RATE_POWERS, -7);
    for (const kr7200RateLayout* l : {&kr7200_rates_default, &kr7200_rates_4k, &kr7200_rates_7240})
        EXPECT_FALSE(kr7200SetPowerPerRateTable(kh(), l, &e_, a.data(), 0x10, 0, 63, 63, 0));
    EXPECT_EQ(a, std::vector<int16_t>(KR7200_RATE_POWERS, -7));
    log_registers();
    EXPECT_EQ(tx_power(2412, HT20_2G), KH_STATUS_RESET_FAILED);
    EXPECT_TRUE(writes().empty()) << "before any register";
}

}  // namespace
