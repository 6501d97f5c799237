// kr7300 transmit descriptors (words built by the slots, checked against the
// hardware layout) and the transmit status ring, filled by the simulated
// chip's DMA engine from descriptor chains in shared memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hal/kr7300/kr7300_desc.h"
#include "hal/kr7300/kr7300_interrupt.h"
#include "hal/kr7300/kr7300_rates.h"
#include "hal/kr7300/kr7300_txq.h"
#include "platform/dma_map.h"
#include "sim/kr7300/kr7300_dma.h"
#include "tests/hal/kr7300/kr7300_fixture.h"

namespace {

using kr7300_test::Kr7300Test;

// Sized for the longest layout, 24 words. Chips that use 23 leave the last one alone, and the zero
// start makes stray writes visible.
struct Desc {
    uint32_t w[24] = {};
};

/* The descriptor checksum as the hardware defines it, for the tests. */
uint32_t fold(const uint32_t* w)
{
    // Unsigned overflow wraps the sum at 32 bits before the halves are added. The carry of that
    // addition is cut off, not added back.
    uint32_t sum = 0;
    for (int i = 0; i < 10; i++)
        sum += w[i];
    return ((sum >> 16) + (sum & 0xFFFF)) & 0xFFFF;
}

class Kr7300Desc : public Kr7300Test {
protected:
    void SetUp() override
    {
        Kr7300Test::SetUp();
        make();
    }
    // Builds one descriptor from fixed buffers. Without ds0 the descriptor is its own first one,
    // which suits a single-descriptor frame. A later descriptor of a longer frame must be given
    // the first one, because the last takes its rate words from there.
    void fill(Desc& d, bool first, bool last, const Desc* ds0 = nullptr, uint32_t q = 3, uint32_t key_type = 0)
    {
        const uint32_t addr[4] = {0x1000, 0x2000, 0x3000, 0x4000};
        // The lengths are picked for their edges: 0x1FFF does not fit the 12-bit field and must
        // come out as 0xFFF, and 0 marks a buffer of no length.
        const uint32_t len[4] = {100, 0x1FFF, 0, 7};
        kh()->kh_fill_tx_desc(kh(), d.w, addr, len, 0xBEEF, q, key_type, first, last, ds0 ? ds0->w : d.w);
    }
    // Each row gives tries, rate, duration, chain mask, flags, rate index and power cap. The
    // values differ between rows, so a series written to the wrong field shows, and the last has
    // zero tries.
    kel_hal_11n_rate_series series_[4] = {
        {3, 0x80, 100, 1, KEL_RATESERIES_RTS_CTS, 1, 20},
        {2, 0x81, 200, 3, KEL_RATESERIES_2040, 2, 30},
        {1, 0x0B, 300, 7, KEL_RATESERIES_HALFGI, 3, 40},
        {0, 0x1B, 400, 1, KEL_RATESERIES_STBC, 4, 50},
    };
};

/* ---- checksum, fill, link ---------------------------------------------------------------------- */

struct SumCase {
    const char* desc;
    // w0 goes into word 0 and w1 into word 9, the two ends of the covered range, so a loop that is
    // one word short gives a wrong sum.
    uint32_t w0, w1;
    uint16_t expect;
};
// First row: 0x0001FFFE + 1 is 0x0001FFFF, and 1 + 0xFFFF is 0x10000, cut to 0. Second: 0x1234 +
// 0x5678 is 0x68AC. Third: 0xFFFFFFFF + 2 wraps to 1 before the halves are added.
const SumCase kSumCases[] = {
    {"0x0001FFFF folds once to 0, not 1", 0x0001FFFE, 1, 0x0000},
    {"upper half added to the lower", 0x12340000, 0x5678, 0x68AC},
    {"the 32-bit sum wraps first", 0xFFFFFFFF, 2, 0x0001},
};

TEST_F(Kr7300Desc, ChecksumAddsWordsZeroToNineWithOneEndAroundFold)
{
    for (const SumCase& c : kSumCases) {
        SCOPED_TRACE(c.desc);
        Desc d;
        d.w[0] = c.w0;
        d.w[9] = c.w1;
        d.w[10] = 0xFFFFFFFF;  // not covered
        EXPECT_EQ(kr7300_calc_desc_checksum(d.w), c.expect);
    }
}

struct LenCase {
    uint32_t mac;
    uint32_t words;
};
// The descriptor length in word 0 depends on the MAC version: 24 words on 0x280 and 0x2C0, 23 on
// the others listed.
const LenCase kLenCases[] = {{0x280, 24}, {0x2C0, 24}, {0x300, 23}, {0x240, 23}, {0x1C0, 23}};

TEST_F(Kr7300Desc, FillWritesTagQueueLengthBuffersIdAndChecksum)
{
    for (const LenCase& c : kLenCases) {
        SCOPED_TRACE(c.mac);
        kh()->kh_mac_version = c.mac;
        Desc d;
        d.w[1] = 0x55AA0000;  // an old link stays and is covered
        fill(d, true, true);
        // Queue 3 goes to bits 8 and up and the word count to the low byte, so MAC 0x280 gives
        // 0x4B45C318.
        EXPECT_EQ(d.w[0], 0x4B45C000u | 3u << 8 | c.words);
        EXPECT_EQ(d.w[1], 0x55AA0000u);
        EXPECT_EQ(d.w[2], 0x1000u);
        EXPECT_EQ(d.w[3], 100u << 16);
        EXPECT_EQ(d.w[5], 0xFFFu << 16) << "12-bit lengths";
        EXPECT_EQ(d.w[7], 0u);
        EXPECT_EQ(d.w[8], 0x4000u);
        // The buffer id fills the upper half and the checksum the lower. The checksum stops at
        // word 9, so it does not cover the word it is stored in, and it must be computed after
        // words 0 to 9 are final.
        EXPECT_EQ(d.w[10], 0xBEEFu << 16 | fold(d.w));
        EXPECT_EQ(d.w[12] & (1u << 12), 0u) << "a one-descriptor frame has no more bit";
    }
}

TEST_F(Kr7300Desc, MultiDescriptorFrameMarksMoreAndCarriesTheRateWordsToTheLast)
{
    Desc first, middle, last;
    // The frame and rate words go into the first descriptor before fill() runs, since filling the
    // last one copies words 13 and 14 from it. Filling first would copy empty rate words.
    kh()->kh_set_11n_tx_desc(kh(), first.w, 1500, 2, 20, 5, 4, KH_TXDESC_NOACK);
    kh()->kh_set_11n_rate_scenario(kh(), first.w, nullptr, false, 0, 0, series_, 4, 0, 0xFFFFFFFF);
    // The later descriptors start as all ones, like reused memory, so the zeros expected below
    // show that fill() clears old frame and rate words.
    std::fill(std::begin(middle.w), std::end(middle.w), 0xFFFFFFFF);
    std::fill(std::begin(last.w), std::end(last.w), 0xFFFFFFFF);
    fill(first, true, false);
    fill(middle, false, false, &first, 3, 4);
    fill(last, false, true, &first, 3, 4);

    EXPECT_EQ(first.w[12], 5u << 13 | 2u << 20 | 1u << 24 | 1u << 12) << "frame words kept, more bit added";
    EXPECT_EQ(first.w[11] & 0xFFF, 1500u);
    EXPECT_EQ(middle.w[11], 0u);
    // Bit 12 says that more descriptors follow. The first and middle ones carry it, the last does
    // not. The key type, 4 at bit 26, is repeated in the later ones.
    EXPECT_EQ(middle.w[12], 1u << 12);
    EXPECT_EQ(middle.w[13], 0u);
    EXPECT_EQ(middle.w[14], 0u);
    EXPECT_EQ(middle.w[17], 4u << 26);
    EXPECT_EQ(last.w[11], 0u);
    EXPECT_EQ(last.w[12], 0u);
    EXPECT_EQ(last.w[13], first.w[13]);
    EXPECT_EQ(last.w[14], first.w[14]);
    EXPECT_EQ(last.w[17], 4u << 26);
}

TEST_F(Kr7300Desc, LinkChangeRedoesTheChecksumAndLinkPointerIsWordOne)
{
    Desc d;
    fill(d, true, true);
    // Word 1 is inside the checksummed range, so the setter must redo the sum while keeping the
    // buffer id. Writing through the pointer fetched below changes the link without that; the
    // simulated chip then refuses the descriptor.
    kh()->kh_set_desc_link(kh(), d.w, 0x00123450);
    EXPECT_EQ(d.w[1], 0x00123450u);
    EXPECT_EQ(d.w[10], 0xBEEFu << 16 | fold(d.w));
    uint32_t* link = nullptr;
    kh()->kh_get_desc_link_ptr(kh(), d.w, &link);
    EXPECT_EQ(link, &d.w[1]);
}

/* ---- 802.11n frame words ------------------------------------------------------------------------- */

TEST_F(Kr7300Desc, FrameWordsPlaceLengthPowerKeyAndFlagsAndPowerAbove63Is63)
{
    Desc d;
    // Starting from all ones checks that the call sets whole words and does not merge into what an
    // earlier frame left behind.
    std::fill(std::begin(d.w), std::end(d.w), 0xFFFFFFFF);
    kh()->kh_set_11n_tx_desc(kh(), d.w, 0x1234, 0x1F, 70, 0x85, 9,
                             KH_TXDESC_CLRDMASK | KH_TXDESC_NOACK | KH_TXDESC_PASS_20 | KH_TXDESC_PASS_40 |
                                 KH_TXDESC_PASS_80 | KH_TXDESC_VMF | KH_TXDESC_PASS_400 | KH_TXDESC_PASS_10000);
    // Values too big for their field are handled in two ways. The power is limited, 70 to 63,
    // while length, frame type and key index lose their upper bits: 0x1234 becomes 0x234, 0x1F
    // becomes 0xF and 0x85 becomes 0x05. Limiting matters for power, where cutting 70 to six bits
    // would give 6.
    EXPECT_EQ(d.w[11], 0x234u | 63u << 16 | 1u << 12 | 1u << 23 | 1u << 24 | 1u << 30 | 1u << 14);
    EXPECT_EQ(d.w[12], 0x05u << 13 | 0xFu << 20 | 1u << 24 | 1u << 27 | 1u << 28);
    EXPECT_EQ(d.w[17], 1u << 26 | 1u << 31) << "key type cut to 3 bits";
    EXPECT_EQ(d.w[18], 0u);
    EXPECT_EQ(d.w[19], 0x20000000u);
    for (int i = 20; i < 24; i++)
        EXPECT_EQ(d.w[i], 0u) << i;

    kh()->kh_set_11n_tx_desc(kh(), d.w, 100, 0, 63, KH_KEY_INDEX_NONE, 0, 0);
    EXPECT_EQ(d.w[11], 100u | 63u << 16) << "no key: no destination index";
    EXPECT_EQ(d.w[12], 0u);
}

TEST_F(Kr7300Desc, RateScenarioWritesTriesRatesDurationsAndSeriesFlags)
{
    Desc d, last;
    kh()->kh_set_11n_tx_desc(kh(), d.w, 100, 0, 20, KH_KEY_INDEX_NONE, 0, 0);
    kh()->kh_set_11n_rate_scenario(kh(), d.w, last.w, true, 0x1B, 0, series_, 4, KH_TXDESC_RTSENA, 0xFFFFFFFF);
    EXPECT_EQ(d.w[11], 100u | 20u << 16 | 1u << 22);
    // Tries sit in four-bit fields from bit 16 up, and the rate bytes in word 14 have series 0
    // lowest, so 0x80, 0x81, 0x0B and 0x1B read as 0x1B0B8180.
    EXPECT_EQ(d.w[13], 3u << 16 | 2u << 20 | 1u << 24 | 1u << 15);
    EXPECT_EQ(d.w[14], 0x1B0B8180u);
    // Bit 15 above a duration is the RTS/CTS flag of that series, which series 0 alone asks for,
    // so a duration has 15 bits.
    EXPECT_EQ(d.w[15], 100u | 0x8000u | 200u << 16);
    EXPECT_EQ(d.w[16], 300u | 400u << 16);
    // Each series takes five bits: 40 MHz, half GI and a three-bit chain mask. Series 1 starts at
    // bit 5 with 40 MHz and mask 3 at bit 7. The STBC flag of series 3 lies apart at bit 31, and
    // the RTS rate 0x1B goes in at bit 20.
    EXPECT_EQ(d.w[18], 1u << 2 | (1u << 5 | 3u << 7) | (1u << 11 | 7u << 12) | (1u << 17 | 1u << 31) | 0x1Bu << 20);
    EXPECT_EQ(d.w[19], 0x20000000u);
    // A multi-descriptor frame needs the rate words in its last descriptor as well, so the call
    // writes them there when it is given one.
    EXPECT_EQ(last.w[13], d.w[13]);
    EXPECT_EQ(last.w[14], d.w[14]);
    EXPECT_EQ(series_[0].tx_power_cap, 20u) << "the caller's series are left as given";
}

struct ProtCase {
    uint32_t flags;
    uint32_t bits;
};
const ProtCase kProtCases[] = {
    {0, 0}, {KH_TXDESC_RTSENA, 1u << 22}, {KH_TXDESC_CTSENA, 1u << 31}, {KH_TXDESC_RTSENA | KH_TXDESC_CTSENA, 1u << 22}};

TEST_F(Kr7300Desc, RtsWinsOverCtsToSelfAndNeitherClearsBoth)
{
    for (const ProtCase& c : kProtCases) {
        SCOPED_TRACE(c.flags);
        Desc d;
        // Both protection bits are set beforehand and 77 stands for the frame length. The call
        // must clear the bits it does not want and leave the length alone.
        d.w[11] = 1u << 22 | 1u << 31 | 77;
        kh()->kh_set_11n_rate_scenario(kh(), d.w, nullptr, false, 0, 0, series_, 4, c.flags, 0xFFFFFFFF);
        EXPECT_EQ(d.w[11], 77u | c.bits);
    }
}

TEST_F(Kr7300Desc, PerDescriptorPowerIsTheSmallerOfTheRateTableAndTheRaisedCap)
{
    kh()->kh_config.kc_common.kc_txpower_per_desc = 1;
    // The table is indexed by rate index, then by chain count less one. Series 0 takes min(25, 20
    // + 10) = 25, series 1 min(50, 30 + 10) = 40, series 2 min(33, 40 + 10) = 33. Series 3 lies
    // beyond the count of 3, so its cap is not raised: min(62, 50) = 50.
    kr_->kh_rate_txpower[1][0] = 25;  // series 0: rate index 1, one chain; cap 20 + 10
    kr_->kh_rate_txpower[2][1] = 50;  // series 1: two chains; cap 30 + 10
    kr_->kh_rate_txpower[3][2] = 33;  // series 2: three chains; cap 40 + 10
    kr_->kh_rate_txpower[4][0] = 62;  // series 3 (beyond the count): cap 50, not raised
    Desc d;
    kh()->kh_set_11n_tx_desc(kh(), d.w, 100, 0, 60, KH_KEY_INDEX_NONE, 0, 0);
    kh()->kh_set_11n_rate_scenario(kh(), d.w, nullptr, false, 0, 0, series_, 3, 0, 0xFFFFFFFF);
    // Series 0 has its power in the frame word, replacing the 60 set before. The other series use
    // the top byte of words 20 to 22.
    EXPECT_EQ((d.w[11] >> 16) & 0x3F, 25u);
    EXPECT_EQ(d.w[20] >> 24, 40u);
    EXPECT_EQ(d.w[21] >> 24, 33u);
    EXPECT_EQ(d.w[22] >> 24, 50u);

    kh()->kh_config.kc_common.kc_txpower_per_desc = 0;
    // The frame words are written again because the first run replaced the power in word 11 and
    // filled words 20 to 22. Without this the old values would still be there.
    kh()->kh_set_11n_tx_desc(kh(), d.w, 100, 0, 60, KH_KEY_INDEX_NONE, 0, 0);
    kh()->kh_set_11n_rate_scenario(kh(), d.w, nullptr, false, 0, 0, series_, 3, 0, 0xFFFFFFFF);
    EXPECT_EQ((d.w[11] >> 16) & 0x3F, 60u) << "without the switch the frame power stays";
    EXPECT_EQ(d.w[20], 0u);
}

TEST_F(Kr7300Desc, AntennaSelectionOnlyOnMac1c0Revision4)
{
    for (uint32_t rev : {4u, 5u}) {
        SCOPED_TRACE(rev);
        kh()->kh_mac_version = 0x1C0;
        kh()->kh_mac_rev = (uint16_t)rev;
        Desc d;
        kh()->kh_set_11n_tx_desc(kh(), d.w, 100, 0, 20, KH_KEY_INDEX_NONE, 0, 0);
        // The last argument packs one antenna byte per series, lowest first: 0x11 belongs in word
        // 19 and 0x44 in word 22, both at bit 16. Revision 5 must ignore it.
        kh()->kh_set_11n_rate_scenario(kh(), d.w, nullptr, false, 0, 0, series_, 4, 0, 0x44332211);
        const uint32_t b = rev == 4 ? 1 : 0;
        EXPECT_EQ(d.w[19], 0x20000000u | b * 0x11u << 16);
        EXPECT_EQ(d.w[22], b * 0x44u << 16);
    }
}

// Building a transmit descriptor normally touches memory alone, but on this chip a first rate
// above 0x80 also changes a PHY register. 0xF2 becomes 0xF1, so the upper bits stay, and rate 0x80
// itself leaves the register as it was.
TEST_F(Kr7300Desc, FastRateOnTesselinSetsThePhyFlcThresholdToOne)
{
    make([] {
        sim::Kr7300ChipConfig c;
        c.mac_version = 0x2C0;
        c.mac_rev = 2;
        return c;
    }());
    chip().bus().poke(KR_PHY_FLC_PWR_THRESH, 0xF2);
    Desc d;
    series_[0].rate = 0x81;
    kh()->kh_set_11n_rate_scenario(kh(), d.w, nullptr, false, 0, 0, series_, 4, 0, 0xFFFFFFFF);
    EXPECT_EQ(chip().bus().peek(KR_PHY_FLC_PWR_THRESH), 0xF1u);
    series_[0].rate = 0x80;  // not above the boundary
    chip().bus().poke(KR_PHY_FLC_PWR_THRESH, 0xF2);
    kh()->kh_set_11n_rate_scenario(kh(), d.w, nullptr, false, 0, 0, series_, 4, 0, 0xFFFFFFFF);
    EXPECT_EQ(chip().bus().peek(KR_PHY_FLC_PWR_THRESH), 0xF2u);
}

/* ---- aggregate and RIFS marks --------------------------------------------------------------------- */

struct AggrCase {
    const char* desc;
    // Delimiters already requested in word 17 before the call. They count towards the 60.
    uint32_t mac, rev, options, pad_before;
    uint32_t len_after, pad_after;
};
// Added delimiters cost four bytes each in the aggregate length. With none before, 1000 + 60 * 4 =
// 1240. With 20 before, 40 are added: 1000 + 40 * 4 = 1160. With 70 nothing is added and both
// values stay.
const AggrCase kAggrCases[] = {
    {"option bit 23: at least 60 delimiters", 0x280, 3, 1u << 23, 0, 1240, 60},
    {"existing delimiters count", 0x280, 3, 1u << 23, 20, 1160, 60},
    {"enough already", 0x280, 3, 1u << 23, 70, 1000, 70},
    {"no option", 0x280, 3, 0, 0, 1000, 0},
    {"MAC 0x1C0 revision 4 ignores the option", 0x1C0, 4, 1u << 23, 0, 1000, 0},
};

TEST_F(Kr7300Desc, FirstSubframeLengthAndPadDelimiters)
{
    for (const AggrCase& c : kAggrCases) {
        SCOPED_TRACE(c.desc);
        kh()->kh_mac_version = c.mac;
        kh()->kh_mac_rev = (uint16_t)c.rev;
        kr_->kh_chip_options = c.options;
        Desc d;
        // The low half holds an old length that must be replaced, not added to, while the key type
        // at bit 26 must be kept.
        d.w[17] = c.pad_before << 18 | 5u << 26 | 0xFFFF;
        kh()->kh_set_11n_aggr_first(kh(), d.w, 1000);
        EXPECT_EQ(d.w[12], 3u << 29);
        EXPECT_EQ(d.w[17], c.len_after | c.pad_after << 18 | 5u << 26);
    }
}

TEST_F(Kr7300Desc, MarkSettersChangeOnlyTheirBits)
{
    struct Mark {
        const char* desc;
        void (*apply)(kel_hal*, void*);
        uint32_t w12_before, w12_after;
    };
    // Bits 29 and 30 of word 12 mark the place in an aggregate: both for first and middle, 30
    // alone for last, none when cleared. RIFS uses bit 31 together with bit 24. The stray low bit
    // in some rows must survive, as it belongs to other fields.
    const Mark marks[] = {
        {"aggregate last", [](kel_hal* kh, void* ds) { kh->kh_set_11n_aggr_last(kh, ds); }, 1u << 29, 1u << 30},
        {"clear aggregate", [](kel_hal* kh, void* ds) { kh->kh_clr_11n_aggr(kh, ds); }, 3u << 29 | 1, 1},
        {"RIFS middle", [](kel_hal* kh, void* ds) { kh->kh_set_11n_rifs_burst_middle(kh, ds); }, 1, 1 | 1u << 31 | 1u << 24},
        {"RIFS last", [](kel_hal* kh, void* ds) { kh->kh_set_11n_rifs_burst_last(kh, ds); }, 1u << 31 | 1u << 24 | 1, 1},
        {"clear RIFS", [](kel_hal* kh, void* ds) { kh->kh_clr_11n_rifs_burst(kh, ds); }, 0xE0000000, 1u << 30},
        {"aggregate in RIFS", [](kel_hal* kh, void* ds) { kh->kh_set_11n_aggr_rifs_burst(kh, ds); }, 1u << 31, 1u << 24},
    };
    for (const Mark& m : marks) {
        SCOPED_TRACE(m.desc);
        Desc d;
        d.w[12] = m.w12_before;
        d.w[17] = 0x7 << 18 | 99;
        m.apply(kh(), d.w);
        EXPECT_EQ(d.w[12], m.w12_after);
    }
    Desc d;
    d.w[17] = 0x7 << 18 | 99;
    kh()->kh_set_11n_aggr_middle(kh(), d.w, 0x1F5);
    EXPECT_EQ(d.w[12], 3u << 29);
    EXPECT_EQ(d.w[17], 0xF5u << 18 | 99) << "pad delimiters cut to 8 bits";
    // Marking the last sub-frame also clears its pad delimiters, because no sub-frame follows
    // them. The aggregate length, 99, stays.
    kh()->kh_set_11n_aggr_last(kh(), d.w);
    EXPECT_EQ(d.w[17], 99u);

    d.w[13] = 0xFFFF8000;
    // The duration has 15 bits, so 0x12345 is cut to 0x2345 and the tries above it stay.
    kh()->kh_set_11n_burst_duration(kh(), d.w, 0x12345);
    EXPECT_EQ(d.w[13], 0xFFFF8000u | 0x2345u);
    kh()->kh_set_11n_virtual_more_frag(kh(), d.w, true);
    EXPECT_EQ(d.w[11], 1u << 12);
    kh()->kh_set_11n_virtual_more_frag(kh(), d.w, false);
    EXPECT_EQ(d.w[11], 0u);
    kh()->kh_set_clear_dest_mask(kh(), d.w);
    EXPECT_EQ(d.w[11], 1u << 24);
    kh()->kh_set_paprd_tx_desc(kh(), d.w, 2);
    // The argument picks one bit in the field at bits 9 to 11, and 2 selects bit 11.
    EXPECT_EQ(d.w[12] & 0xE00, 1u << 11);
}

TEST_F(Kr7300Desc, DescriptorInterruptRequestOnlyPrints)
{
    capture_prints();
    Desc d;
    fill(d, true, true);
    // The copy proves that the descriptor is unchanged: the call prints its message and has no
    // other effect on it.
    const Desc before = d;
    kh()->kh_tx_req_intr_desc(kh(), d.w);
    EXPECT_TRUE(printed("kr7300_tx_req_intr_desc:Desc Interrupt not supported"));
    EXPECT_EQ(std::memcmp(before.w, d.w, sizeof d.w), 0);

    kel_hal_desc_info info;
    kh()->kh_get_desc_info(kh(), &info);
    const uint8_t expect[8] = {11, 12, 2, 7, 0, 0, 1, 11};
    // The comparison covers the first eight bytes, so it relies on the struct starting with eight
    // one-byte members in this order.
    EXPECT_EQ(std::memcmp(&info, expect, 8), 0);
}

/* ---- airtime and rate code ---------------------------------------------------------------------------- */

struct AirCase {
    const char* desc;
    uint8_t final_series, long_retries, flags;
    uint32_t expect;
};
// With 3 tries at 100 and 2 at 200 the earlier series cost 700. The final one, 300, is added once
// if there were retries or a block ack, giving 1000. On the first series no earlier tries count,
// so three retries still give 3 * 100 less nothing only when tries are multiplied; the expected
// 100 shows that it is counted once per the table.
const AirCase kAirCases[] = {
    {"final series counted 0 times without retries or block ack", 2, 0, 0, 700},
    {"final series counted once with retries", 2, 1, 0, 1000},
    {"final series counted once with a block ack", 2, 0, KEL_TXSTAT_BA, 1000},
    {"first series", 0, 3, 0, 100},
    {"no such series", 4, 1, 0, 0},
};

TEST_F(Kr7300Desc, AirtimeSumsTheTriesOfEarlierSeries)
{
    Desc d;
    series_[0].tries = 3;
    series_[1].tries = 2;
    kh()->kh_set_11n_rate_scenario(kh(), d.w, nullptr, false, 0, 0, series_, 4, 0, 0xFFFFFFFF);
    for (const AirCase& c : kAirCases) {
        SCOPED_TRACE(c.desc);
        kel_tx_status ts{};
        ts.ts_final_series = c.final_series;
        ts.ts_long_retries = c.long_retries;
        ts.ts_flags = c.flags;
        EXPECT_EQ(kh()->kh_calc_tx_airtime(kh(), d.w, &ts), c.expect);
    }
}

TEST_F(Kr7300Desc, RateCodeIsTheFinalSeriesByteOfWord14)
{
    Desc d;
    d.w[14] = 0x44332211;
    kel_tx_status ts{};
    // A stale code is put in first, so each round must really overwrite it. An index past the last
    // series leaves the code of the round before, 0x44.
    ts.ts_ratecode = 0xEE;
    for (uint8_t f = 0; f < 4; f++) {
        ts.ts_final_series = f;
        kh()->kh_get_tx_rate_code(kh(), d.w, &ts);
        EXPECT_EQ(ts.ts_ratecode, 0x11 * (f + 1));
    }
    ts.ts_final_series = 4;
    kh()->kh_get_tx_rate_code(kh(), d.w, &ts);
    EXPECT_EQ(ts.ts_ratecode, 0x44) << "left unchanged";
}

/* ---- the status ring on the simulated DMA engine ---------------------------------------------------------- */

class Kr7300StatusRing : public Kr7300Desc {
protected:
    // Everything send() needs is made ready here, as a descriptor pointer handed to the queue is
    // processed at once and its status is in the ring when send() returns. The sink keeps the
    // frames the chip really sent, to be told apart from descriptors that merely got a status.
    void SetUp() override
    {
        Kr7300Desc::SetUp();
        kh()->kh_caps.kh_num_tx_queues = 10;
        kh()->kh_setup_tx_queue(kh(), HAL_TX_QUEUE_DATA, nullptr);
        kh()->kh_reset_tx_queue(kh(), 0);
        kh()->kh_set_interrupts(kh(), HAL_INT_GLOBAL | HAL_INT_TX, false);
        ring_ = status_ring(64);
        chip().dma().set_tx_sink([this](const sim::Kr7300TxFrame& f) { sent_.push_back(f); });
    }
    void send(uint32_t q, uint16_t id, uint32_t len = 60) { kh()->kh_set_tx_dp(kh(), q, one_frame(q, len, id)); }
    uint32_t proc(kel_tx_status* ts) { return kh()->kh_proc_tx_desc(kh(), ts); }
    // An entry is nine words long, so entry(i + 1) is also the end of entry i.
    const uint32_t* entry(uint32_t i) const { return ring_.words() + 9 * i; }

    Shared ring_{};
    std::vector<sim::Kr7300TxFrame> sent_;
};

TEST_F(Kr7300StatusRing, ChainCompletesIntoTheRingAndRaisesTheTransmitInterrupt)
{
    // The ring starts empty. This check looks at the current entry without taking it, which is why
    // the same call can return KH_OK below and proc() can still find the entry.
    EXPECT_EQ(kh()->kh_get_tx_status_done(kh()), KH_STATUS_IN_PROGRESS);
    sim::Kr7300TxOutcome out;
    out.final_series = 1;
    out.data_failures = 2;
    out.rts_failures = 1;
    out.ack_rssi = -5;
    out.tid = 6;
    chip().dma().script_tx(out);
    send(0, 0x1234, 60);

    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].queue, 0u);
    EXPECT_EQ(sent_[0].bytes.size(), 60u);
    EXPECT_EQ(sent_[0].power, 0u) << "series 1 carries no power without the per-descriptor switch";
    uint32_t flags = 0;
    EXPECT_TRUE(kh()->kh_get_pending_interrupts(kh(), &flags, KR7300_INTR_LINE, 0, false));
    EXPECT_TRUE(flags & HAL_INT_TX);
    EXPECT_EQ(kh()->kh_get_tx_status_done(kh()), KH_OK);
    uint32_t raw[9];
    kh()->kh_get_raw_tx_status(kh(), raw);
    EXPECT_EQ(std::memcmp(raw, entry(0), sizeof raw), 0);

    kel_tx_status ts{};
    // These two values are planted to show which members proc() leaves alone. A caller must not
    // read the bitmap words unless the block-ack flag is set, and must get the rate code from the
    // descriptor.
    ts.ts_ba_low = 0xAAAA;
    ts.ts_ratecode = 0x77;
    ASSERT_EQ(proc(&ts), KH_OK);
    EXPECT_EQ(ts.ts_queue_id, 0);
    EXPECT_EQ(ts.ts_desc_id, 0x1234);
    EXPECT_EQ(ts.ts_final_series, 1);
    EXPECT_EQ(ts.ts_long_retries, 2);
    EXPECT_EQ(ts.ts_short_retries, 1);
    EXPECT_EQ(ts.ts_rssi, -5);
    EXPECT_EQ(ts.ts_rssi_ctl[2], -5);
    EXPECT_EQ(ts.ts_tid, 6);
    EXPECT_EQ(ts.ts_status, 0);
    EXPECT_EQ(ts.ts_flags, 0);
    EXPECT_EQ(ts.ts_ba_low, 0xAAAAu) << "no block ack: the bitmap words are left";
    EXPECT_EQ(ts.ts_ratecode, 0x77) << "the rate code is the descriptor's business";
    // Zeroing matters because the ring is reused: an old entry left marked as done would be taken
    // for a new one after the wrap. The next proc() call finds nothing.
    EXPECT_TRUE(std::all_of(entry(0), entry(1), [](uint32_t w) { return w == 0; })) << "consumed entries are zeroed";
    EXPECT_EQ(proc(&ts), KH_STATUS_IN_PROGRESS);
}

TEST_F(Kr7300StatusRing, BlockAckBitmapIsCopiedOnlyWithItsBit)
{
    sim::Kr7300TxOutcome out;
    out.block_ack = true;
    // The halves differ and both have bits at their ends, so swapped or shortened words show: low
    // is 3, high is 0x80000001.
    out.ba_bitmap = 0x8000000100000003ull;
    chip().dma().script_tx(out);
    send(0, 1);
    kel_tx_status ts{};
    ASSERT_EQ(proc(&ts), KH_OK);
    EXPECT_EQ(ts.ts_flags, KEL_TXSTAT_BA);
    EXPECT_EQ(ts.ts_ba_low, 3u);
    EXPECT_EQ(ts.ts_ba_high, 0x80000001u);
}

struct SeqCase {
    uint16_t id;       // the test frame's bytes are i + id: bytes 22 and 23 give the sequence control
    // The sequence control is byte 22 and byte 23, low first, and the number is that word shifted
    // right by four. For id 0x69 the bytes are 0x7F and 0x80, the word is 0x807F and the number
    // 0x807.
    uint16_t seqno;
};

TEST_F(Kr7300StatusRing, TheStatusCarriesAllTwelveBitsOfTheSequenceNumber)
{
    // Aggregate completion takes its bitmap start from this field: a lost top
    // bit would move every sub-frame of a window above 2047.
    const SeqCase cases[] = {{0x01, 0x181}, {0x69, 0x807}, {0xD0, 0xE7E}, {0xE8, 0xFFF}};
    for (const SeqCase& c : cases) {
        send(0, c.id);
        kel_tx_status ts{};
        ASSERT_EQ(proc(&ts), KH_OK);
        EXPECT_EQ(ts.ts_seqno, c.seqno) << std::hex << c.id;
    }
}

// Each status is taken before the next frame goes out, so the ring does not fill up. After 64
// entries the driver's index is back at 0, and the 65th status must land in entry 0, so chip and
// driver wrap at the same place.
TEST_F(Kr7300StatusRing, SixtyFourEntriesWrapFrom63To0)
{
    kel_tx_status ts{};
    for (uint16_t i = 0; i < 64; i++) {
        send(0, i);
        ASSERT_EQ(proc(&ts), KH_OK) << i;
        ASSERT_EQ(ts.ts_desc_id, i);
    }
    EXPECT_EQ(kr_->kh_ts_index, 0);
    send(0, 64);
    EXPECT_EQ(entry(0)[1] >> 16, 64u) << "the chip wrapped too";
    ASSERT_EQ(proc(&ts), KH_OK);
    EXPECT_EQ(ts.ts_desc_id, 64);
    EXPECT_EQ(kr_->kh_ts_index, 1);
}

TEST_F(Kr7300StatusRing, DoneEntryWithAWrongTagReturns3IsZeroedAndTheNextCallTakesTheNext)
{
    capture_prints();
    sim::Kr7300TxOutcome bad;
    bad.bad_tag = true;
    // A scripted outcome applies to one frame, so the second frame below gets a normal status.
    chip().dma().script_tx(bad);
    send(0, 7);
    send(0, 8);
    kel_tx_status ts{};
    // The bad entry must still be consumed. If the index stayed, the driver would meet the same
    // entry again and not reach the good one behind it.
    EXPECT_EQ(proc(&ts), KH_STATUS_RESET_FAILED);
    EXPECT_TRUE(printed("kr7300_proc_tx_desc: Tx Descriptor error dead8000"));
    EXPECT_TRUE(std::all_of(entry(0), entry(1), [](uint32_t w) { return w == 0; }));
    ASSERT_EQ(proc(&ts), KH_OK);
    EXPECT_EQ(ts.ts_desc_id, 8);
}

struct BitCase {
    const char* desc;
    uint32_t status3;
    bool txop;
    uint8_t ts_status, ts_flags;
    // How many steps the trigger level goes up. Three different status bits raise it, one step
    // each, so a status with all three goes from 8 to 11.
    uint32_t raises;
};
const BitCase kBitCases[] = {
    {"excessive retries", 1u << 1, false, KEL_TXERR_XRETRY, 0, 0},
    {"filtered", 1u << 3, false, KEL_TXERR_FILT, 0, 0},
    {"FIFO underrun", 1u << 2, false, KEL_TXERR_FIFO, 0, 1},
    {"TXOP exceeded", 0, true, KEL_TXERR_XTXOP, 0, 0},
    {"timer expired", 1u << 19, false, KEL_TXERR_TIMER_EXPIRED, 0, 0},
    {"descriptor configuration", 1u << 18, false, 0, KEL_TXSTAT_DESC_CFG_ERR, 0},
    {"status bit 17", 1u << 17, false, 0, 0x08, 1},
    {"status bit 16", 1u << 16, false, 0, 0x10, 1},
    {"all three raise once each", 1u << 2 | 1u << 16 | 1u << 17, false, KEL_TXERR_FIFO, 0x18, 3},
};

TEST_F(Kr7300StatusRing, StatusBitsMapAndUnderrunsRaiseTheTriggerLevelOncePerBit)
{
    for (const BitCase& c : kBitCases) {
        SCOPED_TRACE(c.desc);
        // Register and stored level are both put back to 8 in each round, because a raise from an
        // earlier row would otherwise carry over.
        chip().bus().poke(KR_TXCFG, 8u << 4);
        kr_->kh_11n.kh_tx_trig_level = 8;
        sim::Kr7300TxOutcome out;
        out.status3 = c.status3;
        out.txop_exceeded = c.txop;
        chip().dma().script_tx(out);
        send(0, 1);
        kel_tx_status ts{};
        ASSERT_EQ(proc(&ts), KH_OK);
        EXPECT_EQ(ts.ts_status, c.ts_status);
        EXPECT_EQ(ts.ts_flags, c.ts_flags);
        EXPECT_EQ(kr_->kh_11n.kh_tx_trig_level, 8 + c.raises);
        // The level is kept in two places, the driver's field and bits 4 to 9 of the register, and
        // they must agree after a raise.
        EXPECT_EQ((chip().bus().peek(KR_TXCFG) >> 4) & 0x3F, 8 + c.raises);
    }
}

TEST_F(Kr7300StatusRing, DescriptorLinkedBehindTheChecksumIsRefusedByTheChip)
{
    const uint32_t a = one_frame(0, 60, 9);
    const uint32_t b = one_frame(0, 60, 10);
    uint32_t* aw = static_cast<uint32_t*>(plat::dma_host_pointer(a, 96));
    // The checksum covers word 1, so this plain store leaves a stale sum. A driver that chains
    // descriptors must use kh_set_desc_link() for that reason.
    aw[1] = b;  // the link changed without the checksum
    kh()->kh_set_tx_dp(kh(), 0, a);
    kel_tx_status ts{};
    ASSERT_EQ(proc(&ts), KH_OK);
    EXPECT_EQ(ts.ts_desc_id, 9);
    EXPECT_EQ(ts.ts_flags, KEL_TXSTAT_DESC_CFG_ERR);
    // The chip reports the bad descriptor but still follows its link, so the second one completes
    // normally and is the one frame sent.
    ASSERT_EQ(proc(&ts), KH_OK);
    EXPECT_EQ(ts.ts_desc_id, 10);
    EXPECT_EQ(ts.ts_flags, 0);
    ASSERT_EQ(sent_.size(), 1u) << "the refused frame is not sent";

    // The same link is set again through the driver, which redoes the checksum. Now both
    // descriptors go out, adding two frames to the one sent before.
    kh()->kh_set_desc_link(kh(), aw, b);
    kh()->kh_set_tx_dp(kh(), 0, a);
    ASSERT_EQ(proc(&ts), KH_OK);
    EXPECT_EQ(ts.ts_flags, 0);
    ASSERT_EQ(proc(&ts), KH_OK);
    EXPECT_EQ(sent_.size(), 3u);
    EXPECT_EQ(sent_[1].desc_id, 9);
    EXPECT_EQ(sent_[2].desc_id, 10);
}

}  // namespace
