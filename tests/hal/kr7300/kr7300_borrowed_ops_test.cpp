// The kr7200 and kr7100 operations the kr7300 family borrows, run on a
// kr7300 handle and its simulated chip.
#include <gtest/gtest.h>

#include <vector>

#include "hal/ieee80211_return_zero.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7200/kr7200.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// Checks functions that kr7300 shares with older chip families in two groups. The conversions, the
// key compare and the stubs run with no chip, most of them on a null handle, and are judged by
// their results. The Kr7200Ops tests use a handle from the kr7300 fixture, some through its
// function slots, and check the ordered list of register writes or the fields left in the handle.
struct MantissaCase {
    uint32_t coef;
    uint32_t mantissa;
    int32_t exponent;
};

class Kr7200MantissaExp : public ::testing::TestWithParam<MantissaCase> {};

// With n the highest set bit, the exponent is 22 - n and the mantissa is the coefficient plus 1 <<
// (n - 15), shifted right by n - 14. For 0x12345678, n is 28: add 0x2000, shift by 14, giving
// 0x48D1 and exponent -6.
TEST_P(Kr7200MantissaExp, RoundsToFifteenBitsBelowTheTopBit)
{
    // Start values that no table row expects, so an output left unwritten fails the test.
    uint32_t m = 0xDEAD;
    int32_t e = 99;
    kr7200GetMantissaExp(nullptr, GetParam().coef, &m, &e);
    EXPECT_EQ(m, GetParam().mantissa);
    EXPECT_EQ(e, GetParam().exponent);
}

// Covers the edges of the rounding: a carry into bit 15, a carry out of 32 bits, and inputs too
// small for the normal shift. For 0x100, n is 8 and the exponent is still 22 - 8 = 14 while the
// mantissa drops to 0.
const MantissaCase kMantissaCases[] = {
    {0x8000, 0x4000, 7},        // n = 15: add 1, shift 1
    {0xFFFF, 0x8000, 7},        // rounding carries into bit 15
    {0x12345678, 0x48D1, -6},   // n = 28
    {0x3FFFFFFF, 0x8000, -7},
    {0xFFFFFFFF, 0x8000, -9},   // the rounding carry out of 32 bits is kept
    {0x100, 0, 14},             // n below 15: the shifts wrap modulo 32
    {1, 0, 22},                 // bit 0 alone counts as no bit
    {0, 0, 22},
};
INSTANTIATE_TEST_SUITE_P(Table, Kr7200MantissaExp, ::testing::ValuesIn(kMantissaCases));

// A 2 GHz bin counts 1 MHz steps from 2300, so 112 is 2412; a 5 GHz bin counts 5 MHz steps from
// 4800, so 76 is 5180. Bin 254 is the last one converted, while 255 marks an empty bin and comes
// back unchanged in both bands.
TEST(Kr7200FbinToFreq, ConvertsBinsPerBandAndKeepsTheEmptyBin)
{
    EXPECT_EQ(kr7200FbinToFreq(112, true), 2412);
    EXPECT_EQ(kr7200FbinToFreq(0, true), 2300);
    EXPECT_EQ(kr7200FbinToFreq(76, false), 5180);
    EXPECT_EQ(kr7200FbinToFreq(0, false), 4800);
    EXPECT_EQ(kr7200FbinToFreq(254, false), 4800 + 5 * 254);
    EXPECT_EQ(kr7200FbinToFreq(255, true), 255);
    EXPECT_EQ(kr7200FbinToFreq(255, false), 255);
}

TEST(Kr7200CompareKeyMac, ZeroOnlyWhenEqualOverTheLength)
{
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t same[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t last[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(kr7200CompareKeyMac(bcast, same, 6), 0u);
    EXPECT_EQ(kr7200CompareKeyMac(bcast, last, 6), 1u);
    // The arrays differ in the sixth byte alone, so a length of 5 must not see the difference.
    EXPECT_EQ(kr7200CompareKeyMac(bcast, last, 5), 0u);
}

TEST(SharedStubs, AnswerTheirFixedValues)
{
    EXPECT_TRUE(kel_stub_true_b(nullptr, 0));
    EXPECT_TRUE(kel_stub_true_b(nullptr, 1));
    EXPECT_TRUE(kel_stub_one_a(nullptr));
    EXPECT_TRUE(kel_stub_one_b(nullptr, 9));
    EXPECT_EQ(kel_stub_zero_a(nullptr), 0u);
    EXPECT_EQ(kel_stub_zero_b(nullptr, 1, 2, 3), 0u);
    EXPECT_EQ(ieee80211_return_zero(nullptr, nullptr), 0);
    // These two return nothing; the test just requires that they can be called with a null handle.
    kel_stub_void_c(nullptr, 1, 2);
    kel_stub_void_cw(nullptr, 1, 2);
}

class Kr7200Ops : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
        // Logging is switched on after make(), so the comparisons below start from an empty set of
        // driver writes.
        chip().bus().set_logging(true);
    }
    // Drops the reads from the bus log and keeps the writes in order as (offset, value) pairs, so
    // a test can compare a whole sequence at once.
    std::vector<std::pair<uint32_t, uint32_t>> writes() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> w;
        for (const auto& a : chip_->bus().log())
            if (a.write)
                w.emplace_back(a.offset, a.value);
        return w;
    }
};

TEST_F(Kr7200Ops, QosRegistersAreWrittenInOrder)
{
    kr7200InitQosRegs(kh());
    std::vector<std::pair<uint32_t, uint32_t>> expect = {
        {0x8118, 0x100AA},    {0x811C, 0x3210},     {0x8108, 0x52},       {0x81EC, 0xFF},
        {0x81F0, 0xFFFFFFFF}, {0x81F4, 0xFFFFFFFF}, {0x81F8, 0xFFFFFFFF}, {0x81FC, 0xFFFFFFFF},
    };
    EXPECT_EQ(writes(), expect);
}

TEST_F(Kr7200Ops, TsfIsWrittenLowWordFirst)
{
    kr7200SetTsf64(kh(), 0x0123456789ABCDEFull);
    std::vector<std::pair<uint32_t, uint32_t>> expect = {{0x804C, 0x89ABCDEF}, {0x8050, 0x01234567}};
    EXPECT_EQ(writes(), expect);
}

TEST_F(Kr7200Ops, DefaultAntennaKeepsThreeBits)
{
    // Goes through the handle's slot. 13 is binary 1101, and its low three bits are 5.
    kh()->kh_set_def_antenna(kh(), 13);
    std::vector<std::pair<uint32_t, uint32_t>> expect = {{0x8058, 5}};
    EXPECT_EQ(writes(), expect);
}

TEST_F(Kr7200Ops, RegulatoryDomainIsStoredOnceOnly)
{
    uint32_t status = 0;
    EXPECT_TRUE(kh()->kh_set_regulatory_domain(kh(), 0x10, &status));
    EXPECT_EQ(kh()->kh_regdomain, 0x10);
    EXPECT_EQ(status, 0u);
    // The domain can be set once: a second value is refused with status 3 and the first stays
    // stored. The last call shows that a refusal also copes with a null status pointer.
    EXPECT_FALSE(kh()->kh_set_regulatory_domain(kh(), 0x30, &status));
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(kh()->kh_regdomain, 0x10);
    EXPECT_FALSE(kh()->kh_set_regulatory_domain(kh(), 0x30, nullptr));
}

TEST_F(Kr7200Ops, SingleReceiveChainIsStoredAsZeroOrOne)
{
    kh()->kh_set_single_rx_chain(kh(), true);
    EXPECT_EQ(kr_->kh_11n.kh_single_rx_chain, 1u);
    kh()->kh_set_single_rx_chain(kh(), false);
    EXPECT_EQ(kr_->kh_11n.kh_single_rx_chain, 0u);
}

TEST_F(Kr7200Ops, ChannelEdgesFollowTheBandFlag)
{
    kel_hal_caps& c = kh()->kh_caps;
    c.hc_low_5ghz_chan = 4920;
    c.hc_high_5ghz_chan = 6100;
    c.hc_low_2ghz_chan = 2312;
    c.hc_high_2ghz_chan = 2732;
    uint16_t lo = 1, hi = 2;
    EXPECT_TRUE(kh()->kh_get_channel_edges(kh(), CHANNEL_5GHZ, &lo, &hi));
    EXPECT_EQ(lo, 4920);
    EXPECT_EQ(hi, 6100);
    EXPECT_TRUE(kh()->kh_get_channel_edges(kh(), CHANNEL_2GHZ | CHANNEL_CCK, &lo, &hi));
    EXPECT_EQ(lo, 2312);
    EXPECT_EQ(hi, 2732);
    // Fresh markers, because the calls above have overwritten both variables.
    lo = 1;
    hi = 2;
    EXPECT_FALSE(kh()->kh_get_channel_edges(kh(), CHANNEL_OFDM, &lo, &hi));
    EXPECT_EQ(lo, 1) << "nothing written without a band flag";
    EXPECT_EQ(hi, 2);
}

TEST_F(Kr7200Ops, CheckChannelFindsOnlyListedChannels)
{
    kel_hal_chan_entry& e = kh()->kh_channels[0];
    e.channel = 2412;
    e.channel_flags = CHANNEL_G;
    kh()->kh_nchan = 1;
    kel_channel listed{};
    listed.channel = 2412;
    // The passive flag is absent from the list entry, yet the channel must still be found. The
    // second channel differs in frequency alone and must not be.
    listed.channel_flags = CHANNEL_G | CHANNEL_PASSIVE;
    kel_channel other = listed;
    other.channel = 2417;
    EXPECT_TRUE(kh()->kh_check_channel(kh(), &listed));
    EXPECT_FALSE(kh()->kh_check_channel(kh(), &other));
}

}  // namespace
