// kr7100 board values and spur mitigation on the simulated kr7100: the
// image's board fields by mode and band; the image's spur list
// searched once per channel entry, the filter words for a spur near the
// channel, switching the filter off (only when it is on), and the
// spur-boundary test.
#include <gtest/gtest.h>

#include "hal/kr7100/kr7100_spur.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

// These tests call the mitigation directly on a bare state, with the image's spur list filled by
// hand. Frequencies are in tenths of a MHz above 4900 for 5 GHz and above 2300 for 2 GHz, so
// channel 5180 is 2800 and channel 2412 is 1120. Tests of the search fill the list; tests of the
// filter arithmetic put the spur straight into the entry's cache and skip the search.
class Kr7100Spur : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        new_state();
        // An untouched list would not be empty: 0 is a frequency, and 0x8000 is what ends the
        // search.
        spurs({});
    }
    void spurs(std::initializer_list<std::pair<uint16_t, uint16_t>> list)
    {
        // Filling the whole array with the end mark first means a short list is always terminated.
        // The list passed in must not have more pairs than the array, since the loop below doesn't
        // check.
        for (auto& p : k()->kh_eeImage.v5003_pairs)
            p[0] = p[1] = 0x8000;
        uint32_t i = 0;
        for (const auto& s : list) {
            k()->kh_eeImage.v5003_pairs[i][0] = s.first;
            k()->kh_eeImage.v5003_pairs[i][1] = s.second;
            i++;
        }
    }
    kel_hal_chan_entry chan(uint16_t mhz, uint32_t flags)
    {
        // Zeroing also clears spur_cache, where 0 means the list has not been searched for this
        // entry yet.
        kel_hal_chan_entry e{};
        e.channel = mhz;
        e.channel_flags = flags;
        return e;
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
};

TEST_F(Kr7100Spur, SpurNearAnElevenAChannelProgramsTheFilter)
{
    // Bit 14 is set on purpose and has to be masked off: the cached value must come out as plain
    // 2850.
    spurs({{2850 | 0x4000, 0x8000}});   // bits 0-13 are the frequency
    // Bits 14 to 23 start set to show that they survive, while bits 24 to 31 start clear to show
    // that the call sets them.
    chip().bus().poke(0x990C, 0x00FFC000);
    chip().bus().poke(0x9984, 0xFFF00000);
    kel_hal_chan_entry e = chan(5180, CHANNEL_A);
    log_registers();
    kr7100SetSpurMitigation(kh(), &e);
    EXPECT_EQ(e.spur_cache, 2850);
    // The spur is 2850 - 2800 = 50, or 5 MHz, above the channel. 50 x 131072 / 25 = 262144 goes
    // into bits 0-19, and that shifted right by 10, 256, goes in from bit 20. With bit 30 set the
    // word is 0x50040000.
    EXPECT_EQ(reg(0x99A0), 0x50040000u) << "freqSd 262144, deltaPhase 256";
    EXPECT_EQ(reg(0x9980), 0u);
    EXPECT_EQ(reg(0x9998), 0u);
    // 50 x 5.12 = 256 sixteenths of a bin, exactly 16 bins above the centre at 26, so bin 42 and
    // its two neighbours. Pilot 1 starts at bin 33, which puts bin 41 at bit 8: 0x700.
    EXPECT_EQ(reg(0x9984), 0xFFF00000u | 0x700) << "bins 41-43 in pilot 1, bits 20 and up kept";
    EXPECT_EQ(reg(0x999C), 0x700u);
    EXPECT_EQ(reg(0x9900), 0u);
    EXPECT_EQ(reg(0x9904), 0u);
    // Each bin takes two bits and mask 2 starts at bin 31, so bin 41 lands at bit 20: 1 << 20, 2
    // << 22 and 1 << 24 add up to 0x1900000.
    EXPECT_EQ(reg(0x9908), 0x1900000u) << "weights 1, 2, 1 in mask 2";
    EXPECT_EQ(reg(0x9990), 0x1900000u);
    EXPECT_EQ(reg(0x990C), 0xFFFFC000u) << "bits 24-31 on, mask 3 empty";
    EXPECT_EQ(reg(0x9920) & 0x70000000, 0x70000000u);
}

/* A spur below the channel (signed arithmetic, bins in pilot 0 and mask 0)
   and the 11g phase step. */
TEST_F(Kr7100Spur, FilterWordsBelowTheChannelAndOnElevenG)
{
    struct Case {
        const char* what;
        uint16_t mhz;
        uint32_t flags;
        uint16_t spur;
        // In the 11a row the step is -262144, whose low 20 bits are 0xC0000. Shifted right by 10
        // it is -256, or 0x300 in ten bits, giving 0x700C0000. On 11g the phase is worked out with
        // its own divisor: 30 x 256 / 55 = 139, where the 11a rule would give 153.
        uint32_t a0, pilot0, mask0, mask1;
    } cases[] = {
        {"11a, 5 MHz below", 5180, CHANNEL_A, 2750, 0x700C0000, 0xE00, 0x1900000, 0},
        {"11g, 3 MHz above", 2412, CHANNEL_G, 1150,
         0x40000000 | ((30u * 256 / 55) << 20) | ((30u * 131072 / 25) & 0xFFFFF), 0, 0, 0},
    };
    for (const auto& c : cases) {
        kel_hal_chan_entry e = chan(c.mhz, c.flags);
        // A filled cache counts as a finished search, so the list, empty here, isn't consulted.
        e.spur_cache = c.spur;
        kr7100SetSpurMitigation(kh(), &e);
        EXPECT_EQ(reg(0x99A0), c.a0) << c.what;
        // Zero in the table means not checked: the 11g row is there for the phase step only.
        if (c.pilot0) {
            EXPECT_EQ(reg(0x9980), c.pilot0) << c.what;
            EXPECT_EQ(reg(0x9900), c.mask0) << c.what;
            EXPECT_EQ(reg(0x9904), c.mask1) << c.what;
        }
    }
}

/* Spurs whose bins straddle the edges: the pilot gap at bin 26, the move
   from pilot 0 to pilot 1 at 33, and each mask word's first and last bin
   (11a at 5180, offset 2800; bin offset = delta x 5.12). */
TEST_F(Kr7100Spur, BinsAcrossThePilotGapAndTheMaskWordEdges)
{
    struct Case {
        const char* what;
        int32_t delta;
        // A spur between two bins touches four of them with weights 1, 2, 2, 1. Delta -32 lies
        // 10.24 bins below 26, so bins 14 to 17. In the pilot words bin 26 has no bit and the bins
        // above it move down one, so bins 24 to 27 set bits 24, 25 and 26. The masks have no such
        // gap; they change words after bins 14, 30 and 46.
        uint32_t pilot0, pilot1, mask0, mask1, mask2, mask3;
    } cases[] = {
        {"bins 14-17: mask 0's last, mask 1's first", -32, 0x3C000, 0, 0x40000000, 0x1A, 0, 0},
        {"bins 24-27 around the gap", -3, 0x07000000, 0, 0, 0x01A40000, 0, 0},
        {"bins 28-31: pilot 0's top, mask 1's last", 10, 0x78000000, 0, 0, 0xA4000000, 0x1, 0},
        {"bins 31-34: pilot 0 into pilot 1", 19, 0xC0000000, 0x3, 0, 0, 0x69, 0},
        {"bins 51-54: pilot 1's top, mask 3's last, 54 in neither (bit 13 set, for the next row to clear)", 82, 0,
         0xC0000, 0, 0, 0, 0x2900},
        {"bins 45-48: mask 2's last, mask 3's first", 63, 0, 0xF000, 0, 0, 0x90000000, 0x6},
        {"bins 25-28: pilot 0's bin 25 and the gap", 1, 0x0E000000, 0, 0, 0x06900000, 0, 0},
    };
    // The order of the rows matters: the row for bins 51-54 leaves bit 13 of mask 3 set, and the
    // next row shows that old weights are cleared.
    for (const auto& c : cases) {
        kel_hal_chan_entry e = chan(5180, CHANNEL_A);
        e.spur_cache = (uint16_t)(2800 + c.delta);
        kr7100SetSpurMitigation(kh(), &e);
        // Signed on purpose. For delta -3 the division gives -15728, and the shift by 10 must keep
        // the sign, giving -16.
        const int32_t sd = c.delta * 131072 / 25;
        EXPECT_EQ(reg(0x99A0), ((((uint32_t)(sd >> 10)) << 20) & 0x3FF00000) | 0x40000000 | ((uint32_t)sd & 0xFFFFF))
            << c.what;
        // Each pilot and mask word is written to two registers, so both copies are checked against
        // the same value.
        EXPECT_EQ(reg(0x9980), c.pilot0) << c.what;
        EXPECT_EQ(reg(0x9998), c.pilot0) << c.what;
        // Only the low 20 bits hold pilot bins; the bits above them belong to something else and
        // are left out of the comparison.
        EXPECT_EQ(reg(0x9984) & 0xFFFFF, c.pilot1) << c.what;
        EXPECT_EQ(reg(0x999C) & 0xFFFFF, c.pilot1) << c.what;
        EXPECT_EQ(reg(0x9900), c.mask0) << c.what;
        EXPECT_EQ(reg(0x9988), c.mask0) << c.what;
        EXPECT_EQ(reg(0x9904), c.mask1) << c.what;
        EXPECT_EQ(reg(0x998C), c.mask1) << c.what;
        EXPECT_EQ(reg(0x9908), c.mask2) << c.what;
        EXPECT_EQ(reg(0x9990), c.mask2) << c.what;
        EXPECT_EQ(reg(0x990C) & 0x3FFF, c.mask3) << c.what;
        EXPECT_EQ(reg(0x9994) & 0x3FFF, c.mask3) << c.what;
    }
}

TEST_F(Kr7100Spur, SearchWindowListEndAndTheCache)
{
    struct Case {
        const char* what;
        uint16_t mhz;
        uint32_t flags;
        // The window is 87 either side of the channel, so 2713 to 2887 around 2800, and twice that
        // for turbo: 2800 + 174 = 2974. The first row also shows that an entry out of range is
        // skipped and the search goes on.
        std::initializer_list<std::pair<uint16_t, uint16_t>> list;
        uint16_t cached;
    } cases[] = {
        {"window 2713..2887: 2887 in", 5180, CHANNEL_A, {{2888, 0}, {2887, 0}}, 2887},
        {"2712 out", 5180, CHANNEL_A, {{2712, 0}}, 0x8000},
        {"turbo doubles the window", 5180, CHANNEL_108A, {{2974, 0}}, 2974},
        {"the list ends at 0x8000", 5180, CHANNEL_A, {{0x8000, 0}, {2850, 0}}, 0x8000},
        {"2 GHz uses the second value above 2300", 2412, CHANNEL_G, {{1120, 1130}}, 1130},
    };
    for (const auto& c : cases) {
        spurs(c.list);
        kel_hal_chan_entry e = chan(c.mhz, c.flags);
        kr7100SetSpurMitigation(kh(), &e);
        EXPECT_EQ(e.spur_cache, c.cached) << c.what;
        // A spur inside the window is now on offer, but the second call must keep the first
        // answer. That holds for 0x8000 too, which records that a search found nothing.
        spurs({{2850, 1130}});
        const uint16_t before = e.spur_cache;
        kr7100SetSpurMitigation(kh(), &e);
        EXPECT_EQ(e.spur_cache, before) << c.what << ": searched once, no spur included";
    }
}

TEST_F(Kr7100Spur, NoSpurSwitchesTheFilterOffOnlyWhenItIsOn)
{
    kel_hal_chan_entry e = chan(5180, CHANNEL_A);
    // Bits 28 to 31 are clear, so the filter counts as off although the lower bits are set.
    chip().bus().poke(0x9920, 0x0FFFFFFF);
    log_registers();
    kr7100SetSpurMitigation(kh(), &e);
    EXPECT_EQ(e.spur_cache, 0x8000);
    EXPECT_TRUE(writes().empty()) << "filter already off: nothing touched";

    // These registers belong wholly to the filter and must end at 0. The four poked separately
    // below share their words with other fields, so just part of each is cleared.
    const uint32_t cleared[] = {0x99A0, 0x9980, 0x9998, 0x9900, 0x9904, 0x9908, 0x9988, 0x998C, 0x9990};
    for (uint32_t r : cleared)
        chip().bus().poke(r, 0x1234);
    chip().bus().poke(0x9920, 0x40000000);   // on, and no other bit to hide a stray set
    chip().bus().poke(0x990C, 0xFFFFFFFF);
    chip().bus().poke(0x9984, 0xFFFFFFFF);
    chip().bus().poke(0x999C, 0xFFFFFFFF);
    chip().bus().poke(0x9994, 0xFFFFFFFF);
    // The entry's cache already holds 0x8000 from the first call, so this one goes straight to
    // switching the filter off.
    kr7100SetSpurMitigation(kh(), &e);
    EXPECT_EQ(reg(0x9920), 0u);
    // Bits 14 to 23 are kept, while mask 3 in bits 0-13 and the top eight bits are cleared.
    EXPECT_EQ(reg(0x990C), 0x00FFC000u);
    EXPECT_EQ(reg(0x9984), 0xFFF00000u);
    EXPECT_EQ(reg(0x999C), 0xFFF00000u);
    EXPECT_EQ(reg(0x9994), 0xFFFFC000u);
    for (uint32_t r : cleared)
        EXPECT_EQ(reg(r), 0u) << std::hex << r;
}

TEST_F(Kr7100Spur, InvalidModeTooManyBinsAndMac15TouchNothing)
{
    capture_prints();
    // 1130 is 1 MHz above channel 2412, so the search finds a spur and the mode check is really
    // reached.
    spurs({{0, 1130}});
    kel_hal_chan_entry b = chan(2412, CHANNEL_B);
    log_registers();
    kr7100SetSpurMitigation(kh(), &b);
    EXPECT_TRUE(printed("invalid channel flags 0xa0"));
    EXPECT_TRUE(writes().empty());

    kel_hal_chan_entry t = chan(5180, CHANNEL_108A);
    t.spur_cache = 2800 + 174;   // 174 x 16000 / 6250 = 445: bin 27, still in range
    kr7100SetSpurMitigation(kh(), &t);
    EXPECT_FALSE(printed("Too many bins"));
    // Turbo halves the step: 174 x 65536 / 25 = 456130, and shifted right by 10 that is 445.
    EXPECT_EQ(reg(0x99A0), 0x40000000u | (((174u * 65536 / 25) >> 10) << 20 & 0x3FF00000) |
                               ((174u * 65536 / 25) & 0xFFFFF));
    kel_hal_chan_entry g = chan(2412, CHANNEL_G);
    // 100 is outside the search window of 87, so this offset can be reached through the cache
    // alone. Bin 32 is past the limit of 28, and the call must give up before its first write.
    g.spur_cache = 1120 + 100;   // delta 100: 100 x 16000 / 3125 = 512, bin 32 > 28
    log_registers();
    kr7100SetSpurMitigation(kh(), &g);
    EXPECT_TRUE(printed("Too many bins in spur mitigation"));
    EXPECT_TRUE(writes().empty());

    make_chip(chip_of(15, 0));
    new_state();
    capture_prints();
    kel_hal_chan_entry e = chan(5180, CHANNEL_A);
    log_registers();
    kr7100SetSpurMitigation(kh(), &e);
    EXPECT_TRUE(printed("no spur mitigation"));
    // Checks reads as well as writes: MAC 15 is turned away before the registers or the spur list
    // are looked at.
    EXPECT_TRUE(accesses().empty());
    EXPECT_EQ(e.spur_cache, 0) << "not searched";
}

TEST_F(Kr7100Spur, NearSpurBoundary)
{
    // The rows fit one rule on the frequency's remainder by a step: 1 to 9 or above 22 is near, 0
    // and 10 to 22 are not. The step is 40 on MAC 10, on MAC 15 and with radio 0x36, and 32 on MAC
    // 5 with radio 0x10. So 5165 leaves 5 and is near with step 40, but leaves 13 and is not with
    // step 32.
    struct Case {
        uint32_t mac, analog;
        uint16_t mhz;
        bool near;
    } cases[] = {
        {10, 0x10, 5180, false}, {10, 0x10, 5170, false}, {10, 0x10, 5165, true}, {10, 0x10, 5200, false},
        {10, 0x10, 5193, true}, {10, 0x10, 5182, false}, {10, 0x10, 5183, true}, {10, 0x10, 5169, true},  {5, 0x36, 5165, true},   {5, 0x10, 5165, false}, {5, 0x10, 5190, true},
        {5, 0x10, 5152, false},  {5, 0x70, 5170, false},  {15, 0x10, 5163, true},
    };
    for (const auto& c : cases) {
        kh()->kh_mac_version = c.mac;
        kh()->kh_analog_5ghz_rev = (uint16_t)c.analog;
        const kel_hal_chan_entry e = chan(c.mhz, CHANNEL_A);
        EXPECT_EQ(kr7100NearSpurBoundary(kh(), &e), c.near) << c.mac << "/" << std::hex << c.analog << std::dec << " " << c.mhz;
    }
}

}  // namespace

namespace {

using kr7100_test::Kr7100Test;

/* Board values: each image array filled with values naming their index
   (10 + i), the turbo ones with 40 + b, so a wrong index shows. */
class Kr7100Board : public Kr7100Test {
protected:
    void SetUp() override
    {
        Kr7100Test::SetUp();
        new_state();
        kel_hal_legacy_eeprom& ee = k()->kh_eeImage;
        for (uint32_t i = 0; i < 3; i++) {
            const uint16_t v = (uint16_t)(10 + i);
            ee.pair3_hi[i] = ee.blk_hi7[i] = ee.pair2_lo[i] = ee.pair2_hi[i] = ee.blk_mid6[i] = v;
            ee.pair1_hi[i] = ee.blk_byte[i] = ee.status_hi8[i] = ee.ext_7bit[i] = ee.spec_6bit[i] = v;
            ee.pair1_lo[i] = (uint16_t)(20 + i);
            // Negative, so that the sign handling of the 9-bit field is tested along with the
            // index.
            ee.pair3_lo[i] = (int16_t)(-60 - (int16_t)i);
        }
        // 5 GHz gets 40 and 2 GHz gets 41, which keeps them apart from the 10s and 20s of the
        // ordinary arrays.
        ee.a_v5_7bit = ee.a_v5_split = ee.a_v5_6bit = ee.a_v5_byte1 = ee.a_v5_byte2 = 40;
        ee.g_v5_7bit = ee.g_v5_split = ee.g_v5_6bit = ee.g_v5_byte1 = ee.g_v5_byte2 = 41;
        ee.a_split_b8_13 = 5;
        ee.a_split_b3_7 = 6;
        ee.g_spec4_b5_10 = 7;
        ee.g_spec4_b0_4 = 8;
        ee.version = 0x5003;
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    static uint32_t bits(uint32_t v, uint32_t shift, uint32_t n) { return (v >> shift) & ((1u << n) - 1); }
};

TEST_F(Kr7100Board, FieldsByModeAndBand)
{
    struct Case {
        const char* what;
        uint16_t mhz;
        uint32_t flags, version;
        // m is 0 for 11a, 1 for 11b and 2 for 11g, while b is 0 for 5 GHz and 1 for 2 GHz. 11g is
        // where they differ, so its rows tell a mode index from a band index.
        uint32_t m, b;          // expected mode and band index
        // Needs a turbo channel and an image of 0x5000 or later; turbo G on 0x4FFF still reads the
        // ordinary arrays.
        bool turbo_arrays;
        uint32_t i, q;          // expected IQ defaults
    } cases[] = {
        {"11a", 5180, CHANNEL_A, 0x5003, 0, 0, false, 5, 6},
        {"11b", 2412, CHANNEL_B, 0x5003, 1, 1, false, 7, 8},
        {"11g: band entries at 1, the rest at 2", 2412, CHANNEL_G, 0x5003, 2, 1, false, 7, 8},
        {"turbo A on 0x5000: the turbo arrays", 5200, CHANNEL_108A, 0x5000, 0, 0, true, 5, 6},
        {"turbo G below 0x5000: the mode arrays", 2437, CHANNEL_108G, 0x4FFF, 2, 1, false, 7, 8},
        {"11a on 0x4000: 0xA20C left alone", 5180, CHANNEL_A, 0x4000, 0, 0, false, 5, 6},
        {"11a on 0x4001", 5180, CHANNEL_A, 0x4001, 0, 0, false, 5, 6},
        {"11a on 0x5000: 0x99E0 left alone", 5180, CHANNEL_A, 0x5000, 0, 0, false, 5, 6},
        {"11a on 0x5001", 5180, CHANNEL_A, 0x5001, 0, 0, false, 5, 6},
    };
    for (const auto& c : cases) {
        k()->kh_eeImage.version = (uint16_t)c.version;
        // Starting values that reveal what was left alone: set bits show what 0x9910 keeps, and
        // the 5 in 0x99E0 stays unless the driver clears it.
        chip().bus().poke(0x9910, 0xFFFFFFFF);
        chip().bus().poke(0xA20C, 0);
        chip().bus().poke(0x99E0, 5);
        kel_hal_chan_entry e{};
        e.channel = c.mhz;
        e.channel_flags = c.flags;
        ASSERT_TRUE(kr7100SetBoardValues(kh(), &e)) << c.what;
        const uint32_t mv = 10 + c.m, bv = 10 + c.b, tv = 40 + c.b;
        // Bits 0 and 3 to 9 are rewritten and the others survive. For 11a the array value is 10,
        // so the word is 0xFFFFFCA7.
        EXPECT_EQ(reg(0x9910), (0xFFFFFC06u & ~0u) | (mv << 4) | 1) << c.what;
        // -60 in nine bits is 0x1C4, and with bit 9 set the 11a word is 0x3C4.
        EXPECT_EQ(reg(0x9968), ((uint32_t)(-60 - (int32_t)c.m) & 0x1FF) | 0x200) << c.what;
        EXPECT_EQ(bits(reg(0x9844), 7, 7), c.turbo_arrays ? tv : mv) << c.what;
        EXPECT_EQ(bits(reg(0x9850), 0, 8), c.turbo_arrays ? tv : mv) << c.what;
        EXPECT_EQ(bits(reg(0x9850), 8, 8), c.turbo_arrays ? tv : bv) << c.what;
        EXPECT_EQ(bits(reg(0x9848), 12, 6), c.turbo_arrays ? tv : bv) << c.what;
        EXPECT_EQ(reg(0x9834), mv << 24 | mv << 16 | (20 + c.m) << 8 | (20 + c.m)) << c.what;
        EXPECT_EQ(bits(reg(0x9828), 8, 8), mv) << c.what;
        EXPECT_EQ(bits(reg(0x9864), 12, 7), mv) << c.what;
        EXPECT_EQ(bits(reg(0x9920), 5, 6), c.i) << c.what;
        EXPECT_EQ(bits(reg(0x9920), 0, 5), c.q) << c.what;
        EXPECT_EQ(bits(reg(0x9920), 11, 1), 1u) << c.what;
        // The register is written for images above 0x4000, except that turbo G has to wait for
        // 0x5000. Otherwise it keeps the 0 poked above.
        const bool a20c = c.version > 0x4000 && ((c.flags & 0x701F0) != CHANNEL_108G || c.version >= 0x5000);
        EXPECT_EQ(bits(reg(0xA20C), 18, 6), a20c ? (c.turbo_arrays ? tv : bv) : 0u) << c.what;
        EXPECT_EQ(reg(0x99E0), c.version > 0x5000 ? 0u : 5u) << c.what;
    }
}

TEST_F(Kr7100Board, SpurBoundaryStepMeasuredIqAndBadFlags)
{
    kh()->kh_mac_version = 10;   // boundary step 40
    struct Case {
        uint16_t mhz;
        // Near a boundary the image's value for 11a, 10, is added to the usual 2, but only from
        // version 0x3003 on. 5165 leaves 5 when divided by 40 and is near; 5180 leaves 20 and
        // isn't.
        uint32_t version, t;
    } cases[] = {{5165, 0x3003, 10 + 2}, {5180, 0x3003, 2}, {5165, 0x3002, 2}};
    for (const auto& c : cases) {
        k()->kh_eeImage.version = (uint16_t)c.version;
        kel_hal_chan_entry e{};
        e.channel = c.mhz;
        e.channel_flags = CHANNEL_A;
        ASSERT_TRUE(kr7100SetBoardValues(kh(), &e));
        EXPECT_EQ(bits(reg(0x9924), 1, 7), c.t) << c.mhz << " " << std::hex << c.version;
    }

    kel_hal_chan_entry e{};
    e.channel = 5180;
    e.channel_flags = CHANNEL_A;
    // A valid measurement replaces the image's defaults of 5 and 6. The -3 is cut to six bits and
    // reads back as 61.
    e.iq_cal_valid = 1;
    e.i_coff = -3;
    e.q_coff = 9;
    ASSERT_TRUE(kr7100SetBoardValues(kh(), &e));
    EXPECT_EQ(bits(reg(0x9920), 5, 6), (uint32_t)(-3) & 0x3F) << "the measured correction";
    EXPECT_EQ(bits(reg(0x9920), 0, 5), 9u);

    /* Group-3 chips (not MAC 7, 9-11, radio outside the kr7120 class) take
       the gain step's first parameter into 0x9944 on 11a. */
    kr7100_gain_step step{};
    step.param[0] = 5;
    k()->kh_gainLadder.cur_step = &step;
    // Radios 0x30 to 0x6F form the excluded class, so 0x2F and 0x70 test its two edges. Among the
    // MACs, 6, 8 and 12 sit around the excluded 7 and 9 to 11.
    struct Group {
        uint32_t mac, analog;
        bool group3;
    } groups[] = {
        {5, 0x36, false}, {5, 0x17, true}, {5, 0x2F, true},  {5, 0x30, false}, {5, 0x6F, false},
        {5, 0x70, true},  {5, 0xB5, true}, {6, 0x17, true},  {7, 0x17, false}, {8, 0x17, true},
        {9, 0x17, false}, {10, 0x17, false}, {11, 0x17, false}, {12, 0x17, true},
    };
    for (const auto& c : groups) {
        kh()->kh_mac_version = c.mac;
        kh()->kh_analog_5ghz_rev = (uint16_t)c.analog;
        // Bits 3 to 5 start clear and the rest set, so the parameter 5 shows as 5 << 3 = 0x28 and
        // turns 0xC7 into 0xEF with nothing else changed.
        chip().bus().poke(0x9944, 0xFFFFFFC7);
        ASSERT_TRUE(kr7100SetBoardValues(kh(), &e));
        EXPECT_EQ(reg(0x9944), c.group3 ? 0xFFFFFFEFu : 0xFFFFFFC7u) << c.mac << "/" << std::hex << c.analog;
    }
    kh()->kh_mac_version = 5;
    kh()->kh_analog_5ghz_rev = 0x17;
    // The chip is again one that takes the parameter on 11a, so the untouched register is due to
    // the channel and not to the group.
    kel_hal_chan_entry g = e;
    g.channel = 2412;
    g.channel_flags = CHANNEL_G;
    chip().bus().poke(0x9944, 0xFFFFFFC7);
    ASSERT_TRUE(kr7100SetBoardValues(kh(), &g));
    EXPECT_EQ(reg(0x9944), 0xFFFFFFC7u) << "11a only";

    capture_prints();
    // CCK and OFDM together match no single mode. The call must refuse before its first write, so
    // the board is not left half programmed.
    e.channel_flags = CHANNEL_2GHZ | CHANNEL_CCK | CHANNEL_OFDM;
    log_registers();
    EXPECT_FALSE(kr7100SetBoardValues(kh(), &e));
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(printed("invalid channel flags"));
}

}  // namespace
