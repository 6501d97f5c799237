// The first-generation calibration-image parser on images built word by word
// by a test-side encoder behind slot 249 of the stub family: frequency bins by
// version, the regulatory 11a switch, the three power layouts, target-power
// lists with empty entries, CTL edges, and a failed read at every word of a
// parse ending in failure with nothing left allocated after detach.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hal/kel_hal_legacy_eeprom.h"
#include "kdl/os/win_nwf/kdl.h"
#include "ndis/kel_hw.h"
#include "tests/fakes/hal_stub_family.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"

namespace {

/* Test-side encoder: every word of the EEPROM present (0), then the fields
   a case sets, at the offsets of the image's version. */
struct LegacyImage {
    uint16_t version;
    std::map<uint32_t, uint16_t> w;

    explicit LegacyImage(uint16_t v, uint16_t modes = 0x7, uint16_t layout = 0) : version(v)
    {
        for (uint32_t i = 0; i < 0x400; i++)
            w[i] = 0;
        w[0xC2] = modes;                             // bit 0 11a, 1 11b, 2 11g
        // Only images from version 0x4000 carry these two words. The layout number goes in the top
        // two bits, so layout 1 is stored as 0x4000.
        if (v >= 0x4000) {
            w[second() + 1] = static_cast<uint16_t>(layout << 14);
            w[second() + 2] = 0x200;                 // target-power offset: B = 0x1AB
        }
    }
    bool is_new() const { return version >= 0x3003; }
    uint32_t second() const { return is_new() ? 0xC3 : 0xC4; }
    uint32_t base() const
    {
        // From 0x4000 the base is derived backwards from the target-power offset in the header, so
        // that base() + 0x55 lands on that offset: 0x200 - 0x55 = 0x1AB. The method is const, so
        // it reads with at(), which relies on the constructor having filled the word.
        return version < 0x3003 ? 0x100 : version < 0x4000 ? 0x150 : (w.at(second() + 2) & 0xFFF) - 0x55;
    }
    uint32_t mode_block(uint32_t m) const
    {
        static const uint32_t old_off[3] = {0xC5, 0xD0, 0xDA}, new_off[3] = {0xD4, 0xF2, 0x10D};
        return is_new() ? new_off[m] : old_off[m];
    }
    /* Word index (inside the mode block) of the status word and of the first
       mode-specific word. */
    uint32_t status_word(uint32_t m) const { return m == 0 ? 10 : 9; }
    // The mode-specific words start right after the status word, pushed back by one word from
    // version 0x3003 and by another from 0x3004. For 11b in a 0x4003 image that is 9 + 1 + 1 + 1 =
    // 12, so the address is 0xF2 + 12 = 0xFE.
    uint32_t specific_word(uint32_t m) const
    {
        return status_word(m) + 1 + (version >= 0x3003 ? 1 : 0) + (version >= 0x3004 ? 1 : 0);
    }
    // The mask sits one bit up, so 0x5 is stored as 0xA. The whole status word is replaced, not
    // merged, so anything else a case wants in it must be written afterwards.
    void set_xpd_mask(uint32_t m, uint16_t mask) { w[mode_block(m) + status_word(m)] = static_cast<uint16_t>(mask << 1); }
    void set_regdomain(uint16_t rd) { w[version < 0x4000 ? 0xCF : 0xCA] = rd; }
    /* 11b / 11g header piers (from version 0x4000): bins low byte first. */
    void set_2ghz_piers(uint32_t m, uint8_t b0, uint8_t b1, uint8_t b2)
    {
        const uint32_t s = mode_block(m) + specific_word(m);
        w[s] = static_cast<uint16_t>(b0 | (b1 << 8));
        // The third bin follows directly for 11b, but for 11g one word lies between it and the
        // first two bins.
        w[s + (m == 1 ? 1 : 2)] = b2;
    }
    /* A target-power entry at word off; returns the next entry's offset. */
    uint32_t target(uint32_t off, uint8_t bin, uint8_t p0, uint8_t p1, uint8_t p2, uint8_t p3)
    {
        // Before 0x3003 the bin has seven bits and bit 0 of the second word is unused; later the
        // bin has eight bits. In both forms each power has six bits and p2 straddles the two
        // words. In the new form, bin 30 with powers 9, 10, 11, 12 gives 0x1E30 and 0xB289.
        if (!is_new()) {
            w[off] = static_cast<uint16_t>((bin << 9) | (p3 << 3) | (p2 >> 3));
            w[off + 1] = static_cast<uint16_t>(((p2 & 7) << 13) | (p1 << 7) | (p0 << 1));
        } else {
            w[off] = static_cast<uint16_t>((bin << 8) | (p3 << 2) | (p2 >> 4));
            w[off + 1] = static_cast<uint16_t>(((p2 & 0xF) << 12) | (p1 << 6) | p0);
        }
        // An empty entry takes one word, so the next entry starts at off + 1 and overwrites the
        // second word just written here.
        return bin == 0 ? off + 1 : off + 2;
    }
};

class LegacyEeprom : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_fake::reset_stub_family();
        kh_ = kel_fake::stub_create(KH_MAGIC_KR7100, 0x13, &config_);
        mem_ = kdl_mem_handle_create(0, 0, kdl_os_mem_alloc_cb, kdl_os_mem_free_cb, &bus_info_, nullptr, nullptr,
                                     nullptr, nullptr);
        kh_->kh_os_context = mem_;
        // Every print category from 0 to 63 is switched on, so that printed() can find a parser
        // message whatever its category.
        for (uint32_t c = 0; c < 64; c++)
            kdl_print_mask_set_bit(kh_->kh_print_module.mask, c, true);
        kel_test::capture_prints(&kh_->kh_print_module, &messages_);
    }
    // The record is detached while the HAL and its memory handle still exist, and the handle is
    // destroyed last, so its result can show whether a table is still held. Some tests detach the
    // record themselves, so this call can be the second one on the same record.
    void TearDown() override
    {
        kel_hal_legacy_eeprom_detach(kh_, rec_.get());
        kel_hal_detach(kh_);
        EXPECT_EQ(kdl_mem_handle_destroy(mem_, nullptr), 0) << "every expanded table freed";
        PlatformTest::TearDown();
    }
    /* The family's presets, then the parse. */
    uint32_t parse(const LegacyImage& img)
    {
        // Each parse starts from a fresh record, and the old one is dropped without a detach. A
        // test whose parse allocated tables must detach before it parses again, or the only
        // pointers to them are lost.
        rec_ = std::make_unique<kel_hal_legacy_eeprom>();
        rec_->version = img.version;
        rec_->a_pier_count = 10;
        rec_->g2_pier_count = 3;
        for (auto& p : rec_->raw_a)
            p.pcdac_count = 11;
        for (auto& p : rec_->raw_b)
            p.pcdac_count = 11;
        for (auto& p : rec_->raw_g)
            p.pcdac_count = 11;
        kel_fake::stub_chip(kh_).eeprom = img.w;
        // The read log is emptied so that its size afterwards counts the reads of this parse
        // alone.
        kel_fake::stub_chip(kh_).eeprom_reads.clear();
        return kel_hal_legacy_eeprom_attach(kh_, rec_.get());
    }
    bool printed(const std::string& s) const
    {
        for (const auto& m : messages_)
            if (m.find(s) != std::string::npos)
                return true;
        return false;
    }

    kel_hal_config_block config_{};
    HW_BUS_INFO bus_info_{};
    kdl_mem_handle* mem_ = nullptr;
    kel_hal* kh_ = nullptr;
    // A record exists from the start, so TearDown has one to detach even if a test never gets as
    // far as parse().
    std::unique_ptr<kel_hal_legacy_eeprom> rec_ = std::make_unique<kel_hal_legacy_eeprom>();
    std::vector<std::string> messages_;
};

TEST_F(LegacyEeprom, FrequencyBinsDecodeByVersion)
{
    struct Case {
        uint16_t version;
        uint16_t mhz_5g, mhz_2g;
    };
    const Case cases[] = {{0x3002, 5200, 2412}, {0x3003, 4850, 2312}};
    for (const Case& c : cases) {
        LegacyImage img(c.version, 0x3);
        if (c.version < 0x3003)
            img.w[0x100] = 10 << 9;   // first of ten 7-bit bins, most significant first
        else
            img.w[0x150] = 10 << 8;   // two bins a word, high byte first
        // Base + 0x65 is where the 11b list starts. Its one filled entry is followed by zero
        // words, hence the expected count of 1. Bin 12 reads as 2412 MHz in version 0x3002 but as
        // 2312 MHz in 0x3003.
        img.target(img.base() + 0x65, 12, 1, 2, 3, 4);
        ASSERT_EQ(parse(img), 1u) << std::hex << c.version;
        EXPECT_EQ(rec_->a_piers[0], c.mhz_5g);
        EXPECT_EQ(rec_->target_power[1].count, 1u);
        EXPECT_EQ(rec_->target_power[1].entry[0].channel, c.mhz_2g);
        // Bin 255 must come back unchanged in both versions instead of being turned into a
        // frequency.
        EXPECT_EQ(kel_hal_legacy_fbin_5ghz(255, c.version), 255);
    }
    EXPECT_EQ(kel_hal_legacy_fbin_5ghz(63, 0x3002), 63 * 5 + 5410);
}

// The header mode mask 0x6 leaves bit 0 clear, so only the regulatory word can turn 11a on.
// Version 0x3003 looks at bit 15 and 0x4000 at bit 11; each version is also given the other's bit,
// which must have no effect.
TEST_F(LegacyEeprom, RegulatoryWordEnablesElevenAWhenTheHeaderDoesNot)
{
    struct Case {
        uint16_t version, regdomain, enabled;
    };
    const Case cases[] = {
        {0x3003, 0x8000, 1}, {0x3003, 0x0800, 0}, {0x4000, 0x0800, 1}, {0x4000, 0x8000, 0}, {0x3003, 0, 0},
    };
    for (const Case& c : cases) {
        LegacyImage img(c.version, 0x6);
        img.set_regdomain(c.regdomain);
        ASSERT_EQ(parse(img), 1u);
        EXPECT_EQ(rec_->mode_11a_enable, c.enabled) << std::hex << c.version << " " << c.regdomain;
        EXPECT_EQ(rec_->regdomain, c.regdomain);
    }
}

TEST_F(LegacyEeprom, HeaderFieldsAndCtlCodes)
{
    LegacyImage img(0x4003, 0x7);
    // This replaces the mode bits set by the constructor, so 0x7 is repeated. The word packs a
    // seven-bit value in bits 4 to 10 and a three-bit code in bits 11 to 13 between single flags,
    // 0xED5F in all.
    img.w[0xC2] = 0x7 | (1u << 3) | (0x55u << 4) | (5u << 11) | (1u << 14) | (1u << 15);
    img.w[0xC3] = 0x1234;
    img.w[0x128] = 0x1003;   // codes 0x10 and 0x03
    ASSERT_EQ(parse(img), 1u);
    EXPECT_EQ(rec_->turbo5_disable, 1);
    EXPECT_EQ(rec_->turbo2_disable, 1);
    EXPECT_EQ(rec_->rfkill_present, 1);
    EXPECT_EQ(rec_->header_code, 5);
    // The header code is expected in the HAL state as well as in the record.
    EXPECT_EQ(kh_->kh_cap71_value, 5);
    EXPECT_EQ(rec_->header_value, 0x55);
    EXPECT_EQ(rec_->word1_high, 0x12);
    EXPECT_EQ(rec_->word1_low, 0x34);
    EXPECT_EQ(rec_->ctl_count, 32);
    EXPECT_EQ(rec_->ctl_codes[0], 0x10);
    EXPECT_EQ(rec_->ctl_codes[1], 0x03);
    EXPECT_EQ(rec_->g_spec5_byte, 0) << "read from the 11g word 5 from version 0x4002";
    EXPECT_EQ(rec_->g_split_hi5, 15) << "15 below version 0x4006";
}

TEST_F(LegacyEeprom, TargetEntryWithBinZeroTakesOneWord)
{
    LegacyImage img(0x3003, 0x1);
    uint32_t off = img.base() + 0x55;
    off = img.target(off, 10, 1, 2, 3, 4);
    off = img.target(off, 20, 5, 6, 7, 8);
    // The entries start at 0x1A5, 0x1A7, 0x1A9 and 0x1AA. A parser that skipped two words for the
    // empty one would resume at 0x1AB and take the last entry's power word for a bin.
    off = img.target(off, 0, 0, 0, 0, 0);
    img.target(off, 30, 9, 10, 11, 12);
    ASSERT_EQ(parse(img), 1u);
    const kel_hal_legacy_target_list& a = rec_->target_power[0];
    // The empty entry is not counted and leaves no gap, so bin 30 (4800 + 5 * 30 = 4950 MHz)
    // becomes entry 2.
    ASSERT_EQ(a.count, 3u);
    EXPECT_EQ(a.entry[1].channel, 4900);
    EXPECT_EQ(a.entry[2].channel, 4950);
    EXPECT_EQ(a.entry[2].power[0], 9);
    EXPECT_EQ(a.entry[2].power[1], 10);
    EXPECT_EQ(a.entry[2].power[2], 11);
    EXPECT_EQ(a.entry[2].power[3], 12);
}

TEST_F(LegacyEeprom, BasicLayoutSpreadsPcdacsAndScalesPowers)
{
    LegacyImage img(0x3003, 0x1);
    // The ten 5 GHz bins fill the five words from the base, two to a word, so the first pier's
    // data begins at base + 5.
    const uint32_t pier = img.base() + 5;
    /* max 40, min 10, then p0..p10 = 1..11, six bits each, most significant first */
    uint64_t stream = 0;
    int nbits = 0;
    auto put = [&](uint32_t v, int n) { stream = (stream << n) | v; nbits += n; };
    put(40, 6);
    put(10, 6);
    std::vector<uint16_t> words;
    for (uint32_t p = 1; p <= 11; p++) {
        put(p, 6);
        // nbits counts only the bits not yet emitted. Older bits stay in stream, but the cast to
        // 16 bits drops them. The fields 40, 10 and the top of 1 give the first word, 0xA0A0.
        while (nbits >= 16) {
            words.push_back(static_cast<uint16_t>(stream >> (nbits - 16)));
            nbits -= 16;
        }
    }
    // Thirteen six-bit fields make 78 bits: four full words and 14 bits over, which are shifted up
    // by 2 to fill the fifth from the top.
    words.push_back(static_cast<uint16_t>(stream << (16 - nbits)));
    for (size_t i = 0; i < words.size(); i++)
        img.w[pier + i] = words[i];
    ASSERT_EQ(parse(img), 1u);
    const kel_hal_legacy_pier& p = rec_->raw_a[0];
    EXPECT_EQ(p.pcdac_max, 40);
    EXPECT_EQ(p.pcdac_min, 10);
    EXPECT_EQ(p.pcdac[0], 10);
    // The image stores only the two end PCDACs, and the points between are percentages of the way
    // from min to max. Point 3 lies at 30 percent: (1200 + 700) / 100 = 19.
    EXPECT_EQ(p.pcdac[3], (30 * 40 + 70 * 10) / 100);
    EXPECT_EQ(p.pcdac[10], 40);
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(p.power[i], (i + 1) * 50) << i;
}

TEST_F(LegacyEeprom, Layout7120ExpandsOneOrTwoGains)
{
    struct Case {
        uint16_t version, mask;
        uint16_t first_pcdac;
        int16_t max_power;
    };
    // Mask 0x2 selects one gain, index 1; mask 0x5 selects two, indexes 0 and 2. Below version
    // 0x4003 the first PCDAC is 1 and the maximum power is stored in the image. From 0x4003 the
    // first PCDAC is stored and the maximum is the last x0 power, 4.
    const Case cases[] = {{0x4000, 0x2, 1, 0x33}, {0x4003, 0x5, 7, 4}};
    for (const Case& c : cases) {
        LegacyImage img(c.version, 0x1, KH_LEGACY_LAYOUT_7120);
        img.set_xpd_mask(0, c.mask);
        img.w[0x150] = 0x0A14;   // bins 20 then 10 (low byte first), then a zero byte
        const uint32_t d = 0x155;
        img.w[d] = 0x0201;                              // x0 powers 1, 2
        img.w[d + 1] = 0x0403;                          // 3, 4
        // Three five-bit steps that add up from the first PCDAC: 5, 11 and 18 above it, so a start
        // of 7 gives 7, 12, 18 and 25.
        img.w[d + 2] = 5 | (6 << 5) | (7 << 10);        // PCDAC deltas
        img.w[d + 3] = 0x0A09;                          // x3 powers 9, 10
        // Only powers are stored for the x3 curve. The PCDACs 20 and 63 expected below appear
        // nowhere in the pier's words.
        img.w[d + 4] = static_cast<uint16_t>(11 | (c.version < 0x4003 ? 0x33 << 8 : 7 << 8));
        ASSERT_EQ(parse(img), 1u) << std::hex << c.version;
        const kel_hal_legacy_expn_power& e = rec_->expn_power[0];
        ASSERT_EQ(e.pier_count, 2u);
        EXPECT_EQ(e.channels[0], 4900);
        EXPECT_EQ(e.channels[1], 4850);
        const kel_hal_legacy_expn_pier& p = e.piers[0];
        EXPECT_EQ(p.max_power, c.max_power);
        EXPECT_EQ(p.set[0].points, 4);
        const uint16_t pc[4] = {c.first_pcdac, static_cast<uint16_t>(c.first_pcdac + 5),
                                static_cast<uint16_t>(c.first_pcdac + 11), static_cast<uint16_t>(c.first_pcdac + 18)};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(p.set[0].pcdac[i], pc[i]) << i;
            EXPECT_EQ(p.set[0].power[i], i + 1) << i;
        }
        if (c.mask == 0x5) {
            EXPECT_EQ(p.set[0].gain_index, 0);
            // The second gain's curve is kept in set 3, not set 1; gain_index tells which bit of
            // the mask it came from.
            EXPECT_EQ(p.set[3].gain_index, 2);
            EXPECT_EQ(p.set[3].pcdac[0], 20);
            EXPECT_EQ(p.set[3].pcdac[2], 63);
            EXPECT_EQ(p.set[3].power[1], 10);
        } else {
            EXPECT_EQ(p.set[0].gain_index, 1);
        }
        kel_hal_legacy_eeprom_detach(kh_, rec_.get());
        // Detach must clear the pointer as well as free the table, because TearDown may detach
        // this same record again.
        EXPECT_EQ(rec_->expn_power[0].channels, nullptr);
    }
}

TEST_F(LegacyEeprom, Layout7120WithThreeGainsFails)
{
    LegacyImage img(0x4003, 0x1, KH_LEGACY_LAYOUT_7120);
    // Three bits set in the mask give three gains, one more than this layout takes. The parse must
    // fail and report the count it found.
    img.set_xpd_mask(0, 0x7);
    img.w[0x150] = 0x0014;
    EXPECT_EQ(parse(img), 0u);
    EXPECT_TRUE(printed("too many xpdGains in dataset: 3"));
}

// Gains take their slots from the highest index down, so mask 0x9 puts gain 3 first and gain 0
// last. The last slot stores one more step pair than the others, which gives it five points
// instead of four.
TEST_F(LegacyEeprom, Layout7130GivesTheLowestGainFivePoints)
{
    LegacyImage img(0x5003, 0x2, KH_LEGACY_LAYOUT_7130);
    img.w[0xC8] = 0x300 << 4;                           // data offset 0x300
    img.set_xpd_mask(1, 0x9);                           // gains 3 and 0
    img.set_2ghz_piers(1, 12, 255, 255);
    img.w[0x300] = 112;                                 // one 11b pier: 2412 MHz
    /* slot 0 (gain 3): power 3, voltage 10, pairs (1,2) (1,2) (1,2);
       slot 1 (gain 0): power 4, voltage 20, pairs (2,3) x4; least significant first */
    std::vector<std::pair<uint32_t, int>> fields = {{3, 5}, {10, 7}, {1, 4}, {2, 6}, {1, 4}, {2, 6}, {1, 4}, {2, 6},
                                                    {4, 5}, {20, 7}, {2, 4}, {3, 6}, {2, 4}, {3, 6}, {2, 4}, {3, 6},
                                                    {2, 4}, {3, 6}};
    // Slot 0 takes 5 + 7 + 3 * 10 = 42 bits and slot 1 takes 5 + 7 + 4 * 10 = 52. Together that is
    // 94 bits, which fit in six words; a longer field list needs more words here.
    std::vector<uint16_t> words(6, 0);
    uint32_t bit = 0;
    for (auto [v, n] : fields)
        for (int i = 0; i < n; i++, bit++)
            if (v & (1u << i))
                words[bit / 16] |= static_cast<uint16_t>(1u << (bit % 16));
    // The bins take the two words at 0x300, so the packed slots start at 0x302.
    for (size_t i = 0; i < words.size(); i++)
        img.w[0x302 + i] = words[i];
    ASSERT_EQ(parse(img), 1u);
    const kel_hal_legacy_vpd_mode& m = rec_->vpd[1];
    ASSERT_EQ(m.pier_count, 1);
    EXPECT_EQ(m.pier[0].channel, 2412);
    const kel_hal_legacy_vpd_gain& hi = m.pier[0].gain[3];
    const kel_hal_legacy_vpd_gain& lo = m.pier[0].gain[0];
    EXPECT_EQ(hi.points, 4);
    EXPECT_EQ(lo.points, 5);
    EXPECT_EQ(hi.vpd[0], 10);
    EXPECT_EQ(hi.power[0], 12);
    EXPECT_EQ(hi.vpd[3], 16);
    // The starting power is scaled by 4 and each power step by 2, while voltages are used as
    // stored. Gain 3 ends at 3 * 4 + 3 * (1 * 2) = 18 with voltage 10 + 3 * 2 = 16; gain 0 ends at
    // 4 * 4 + 4 * (2 * 2) = 32.
    EXPECT_EQ(hi.power[3], 18);
    EXPECT_EQ(lo.vpd[4], 32);
    EXPECT_EQ(lo.power[4], 32);
    // A gain missing from the mask keeps zero points.
    EXPECT_EQ(m.pier[0].gain[1].points, 0);
}

TEST_F(LegacyEeprom, CtlEdgesDecodeByBandOfTheCode)
{
    LegacyImage img(0x3003, 0x7);
    img.w[0x128] = 0x1001;                              // codes 0x10 (5 GHz), 0x01 (2 GHz)
    const uint32_t off = img.base() + 0x6F;
    img.w[off] = 0x0A14;                                // channels 10, 20
    // Each code has four words of channel bins, then four of edge powers, two edges a word with
    // the high byte first. An edge byte holds the power in its low six bits and the flag in bit 6,
    // so this word is 0x6115.
    img.w[off + 4] = static_cast<uint16_t>((33 << 8) | (1 << 14) | 21);
    img.w[off + 8] = 0x0C00;                            // second code: channel 12, then 0
    ASSERT_EQ(parse(img), 1u);
    EXPECT_EQ(rec_->ctl_edges[0][0].channel, 4850);
    EXPECT_EQ(rec_->ctl_edges[0][1].channel, 4900);
    EXPECT_EQ(rec_->ctl_edges[0][0].power, 33);
    EXPECT_EQ(rec_->ctl_edges[0][0].flag, 1);
    EXPECT_EQ(rec_->ctl_edges[0][1].power, 21);
    // Bin 12 gives 2312 MHz because code 0x01 is a 2 GHz code; read as 5 GHz it would be 4860.
    EXPECT_EQ(rec_->ctl_edges[1][0].channel, 2312);
    EXPECT_EQ(rec_->ctl_edges[1][1].channel, 0) << "an unused edge stays 0";
}

TEST_F(LegacyEeprom, AFailedReadAtAnyWordFailsTheParseAndDetachFreesEverything)
{
    for (uint16_t version : {0x3002, 0x4003, 0x5003}) {
        LegacyImage img(version, 0x7, version == 0x4003 ? KH_LEGACY_LAYOUT_7120 : KH_LEGACY_LAYOUT_BASIC);
        img.set_xpd_mask(0, 0x1);
        img.set_xpd_mask(1, 0x1);
        img.set_xpd_mask(2, 0x1);
        img.set_2ghz_piers(1, 12, 47, 84);
        img.set_2ghz_piers(2, 12, 47, 84);
        // Two non-zero 5 GHz bins, 20 and 26, give the 7120 layout piers to expand, so its failure
        // runs cover reads made after tables are allocated.
        img.w[0x150] = 0x1A14;
        ASSERT_EQ(parse(img), 1u) << std::hex << version;
        // The clean parse fixes how many reads there are, and the loop then fails each of them in
        // turn.
        const size_t total = kel_fake::stub_chip(kh_).eeprom_reads.size();
        kel_hal_legacy_eeprom_detach(kh_, rec_.get());
        for (size_t n = 0; n < total; n++) {
            kel_fake::stub_chip(kh_).eeprom_fail_at = static_cast<int64_t>(n);
            EXPECT_EQ(parse(img), 0u) << std::hex << version << " read " << std::dec << n;
            // This must come before the next parse, which replaces the record and with it the
            // pointers to whatever the failed parse had allocated.
            kel_hal_legacy_eeprom_detach(kh_, rec_.get());
        }
        // The failure is switched off again because the next version begins with a parse that has
        // to succeed.
        kel_fake::stub_chip(kh_).eeprom_fail_at = -1;
    }
    /* the platform fixture reports any block still allocated */
}

}  // namespace
