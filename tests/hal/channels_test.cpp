// Channel-list builder and channel lookups over the regulatory database, on a
// stub chip family that reports every band and mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hal/kel_hal.h"
#include "hal/kel_hal_channels.h"
#include "tests/fakes/hal_stub_family.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"

namespace {

// Identity bits plus static turbo, so 11a turbo and dynamic turbo differ.
constexpr uint32_t kIdent = CHANNEL_ALL | CHANNEL_STURBO;
// Matches either HT40 direction, for checks that do not care on which side the extension channel
// lies.
constexpr uint32_t kHt40 = CHANNEL_HT40PLUS | CHANNEL_HT40MINUS;

// Gives each test a freshly attached stub handle with all modes enabled and print capture running.
// A test sets the regulatory domain and capabilities on kh_ first and then calls build(), because
// the builder reads them at that moment.
class ChannelList : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_fake::reset_stub_family();
        // Has to happen before the attach, which copies this template into the handle. Once
        // attached, a test changes the chip through stub_chip(kh_).
        kel_fake::stub_family().chip.wireless_modes = KH_MODE_ALL;
        uint32_t status = 0;
        kh_ = kel_hal_attach(0x30, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &config_, &status);
        ASSERT_NE(kh_, nullptr);
        // The chip supports half and quarter rate and bands below 5180 MHz.
        kh_->kh_caps.hc_word1 |= 1u << 20 | 1u << 21;
        kh_->kh_caps.hc_word2 |= 1u << 24;
        // The two bands get different values so that a noise floor found in an entry shows which
        // band it was seeded for.
        kh_->kh_nf_nominal_2ghz = -110;
        kh_->kh_nf_nominal_5ghz = -115;
        kel_test::capture_prints(&kh_->kh_print_module, &prints_);
        for (uint32_t cat : {KH_DBG_REGULATORY, KH_DBG_CHANNEL})
            kdl_print_mask_set_bit(kh_->kh_print_module.mask, cat, true);
        chans_.assign(KH_MAX_CHANNELS, kel_channel{});
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so kh_ can still be null
        // here.
        if (kh_)
            kel_hal_detach(kh_);
        // Fails when the detach did not reach the stub's detach slot, or when a test created a
        // further handle and left it attached.
        EXPECT_EQ(kel_fake::stub_family().live, 0u);
        PlatformTest::TearDown();
    }

    // Runs the builder with the outputs prepared: count_ holds 0xDEAD so that an untouched count
    // can be recognised, and the ten class slots are zeroed so that unused ones read 0. chans_ is
    // deliberately left as it is, which lets a test plant its own marker there. The capacity must
    // not exceed chans_.size().
    bool build(uint16_t cc, uint32_t modes = KH_MODE_ALL, uint32_t capacity = KH_MAX_CHANNELS,
               bool outdoor = false, bool ecm = false)
    {
        classes_.assign(10, 0);
        nclasses_ = 0;
        count_ = 0xDEAD;
        return kel_hal_init_channels(kh_, chans_.data(), capacity, &count_, classes_.data(), 10, &nclasses_, cc,
                                     modes, outdoor, ecm);
    }

    // Returns copies in list order. The cap matters after a rejected build, when count_ still
    // holds 0xDEAD (57005) and would run far past the vector.
    std::vector<kel_channel> built() const
    {
        return std::vector<kel_channel>(chans_.begin(), chans_.begin() + std::min<uint32_t>(count_, 256));
    }
    // The built channel with this frequency and identity bits, or null.
    const kel_channel* find(uint16_t mhz, uint32_t ident) const
    {
        // Bounded by both the count and the array, so it may be called after a rejected build. The
        // identity must match exactly: CHANNEL_A does not find an HT20 entry at the same
        // frequency, while bits outside kIdent, such as the passive one, are ignored. The result
        // points into chans_, and the next build() overwrites it.
        for (uint32_t i = 0; i < count_ && i < chans_.size(); i++)
            if (chans_[i].channel == mhz && (chans_[i].channel_flags & kIdent) == ident)
                return &chans_[i];
        return nullptr;
    }
    // Keeps the order of the list, so comparing the result with a literal vector checks the
    // sorting as well.
    std::vector<uint16_t> freqs(uint32_t ident) const
    {
        std::vector<uint16_t> out;
        for (const kel_channel& c : built())
            if ((c.channel_flags & kIdent) == ident)
                out.push_back(c.channel);
        return out;
    }
    // Searches everything captured since prints_ was last cleared; a test that builds twice must
    // clear it in between to know which build printed.
    bool printed(const std::string& fragment) const
    {
        for (const std::string& p : prints_)
            if (p.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    kel_hal_config_block config_{};
    kel_hal* kh_ = nullptr;
    std::vector<kel_channel> chans_;
    std::vector<uint8_t> classes_;
    uint32_t count_ = 0;
    uint32_t nclasses_ = 0;
    std::vector<std::string> prints_;
};

// ---------------------------------------------------------------- per country

struct CountryCase {
    const char* desc;
    // Goes into kh_regdomain. With bit 15 set the low bits are a country code, as in 0x8000 | 840;
    // otherwise they are a regulatory domain number.
    uint16_t eeprom_rd;
    // The country asked for. Zero leaves the choice to the image, which yields 392 for 0x40 but no
    // country for 0x64.
    uint16_t cc;
    uint16_t regcap51;
    uint16_t country;     // kh_countrycode after the build
    // Can differ from eeprom_rd: image 0x64 with country 840 ends up as 0x10.
    uint16_t rd_used;     // kh_current_rd
    uint16_t rd_5ghz;
    uint16_t rd_2ghz;
    uint32_t dfs_domain;
    const char* iso;      // "" without a country
};

std::ostream& operator<<(std::ostream& os, const CountryCase& c) { return os << c.desc; }

class ChannelListCountry : public ChannelList, public ::testing::WithParamInterface<CountryCase> {};

// What every list must satisfy, whatever the country: sorted, copied out
// faithfully, DFS channels passive and restricted, HT40 channels with their
// 20 MHz partner in the list, and the regulatory fields of the handle set.
TEST_P(ChannelListCountry, BuildsConsistentSortedList)
{
    const CountryCase& c = GetParam();
    kh_->kh_regdomain = c.eeprom_rd;
    kh_->kh_caps.hc_reg_cap_bits = c.regcap51;
    ASSERT_TRUE(build(c.cc));
    ASSERT_GT(count_, 0u);
    ASSERT_LE(count_, KH_MAX_CHANNELS);
    EXPECT_EQ(kh_->kh_nchan, count_);
    EXPECT_EQ(kh_->kh_countrycode, c.country);
    EXPECT_EQ(kh_->kh_current_rd, c.rd_used);
    EXPECT_EQ(kh_->kh_current_rd_5g, c.rd_5ghz);
    EXPECT_EQ(kh_->kh_current_rd_2g, c.rd_2ghz);
    EXPECT_EQ(kh_->kh_dfs_domain, c.dfs_domain);
    // Reads at most two characters, so the check does not depend on a terminator after the country
    // letters.
    EXPECT_EQ(std::string(kh_->kh_iso_name, strnlen(kh_->kh_iso_name, 2)), c.iso);
    EXPECT_EQ(kh_->kh_init_channels_busy, 0u);

    // Walks the handle's own entries and the caller's copies with one index, so both must have the
    // same order. The lookup at the end has to return the address of this very entry, which also
    // fails if two entries share a frequency and identity.
    for (uint32_t i = 0; i < count_; i++) {
        const kel_hal_chan_entry& e = kh_->kh_channels[i];
        const kel_channel& out = chans_[i];
        SCOPED_TRACE(testing::Message() << e.channel << "/0x" << std::hex << e.channel_flags);
        if (i > 0) {
            EXPECT_LE(kel_hal_chan_compare(&kh_->kh_channels[i - 1], &e), 0) << "list not sorted";
        }
        EXPECT_EQ(out.channel, e.channel);
        EXPECT_EQ(out.channel_flags, e.channel_flags);
        EXPECT_EQ(out.priv_flags, e.priv_flags);
        EXPECT_EQ(out.max_reg_tx_power, e.max_reg_tx_power);
        EXPECT_EQ(out.reg_class_id, e.reg_class_id);
        EXPECT_TRUE((e.channel_flags & CHANNEL_2GHZ) ? e.channel >= 2312 && e.channel <= 2732
                                                     : e.channel >= 4920 && e.channel <= 6100);
        if (e.priv_flags & CHANNEL_DFS) {
            EXPECT_TRUE(e.channel_flags & CHANNEL_PASSIVE);
            EXPECT_TRUE(e.priv_flags & CHANNEL_RESTRICTED);
        }
        // An HT40 channel has its extension channel in the list.
        if (e.channel_flags & kHt40) {
            // An HT40+ channel at 5180 needs 5200 and an HT40- channel at 5200 needs 5180. Only
            // the band bits are carried into the HT20 identity searched for, because find()
            // compares exactly.
            uint16_t ext = (e.channel_flags & CHANNEL_HT40PLUS) ? e.channel + 20 : e.channel - 20;
            uint32_t ht20 = (e.channel_flags & (CHANNEL_2GHZ | CHANNEL_5GHZ)) | CHANNEL_HT20;
            EXPECT_NE(find(ext, ht20), nullptr) << "no HT20 channel at " << ext;
        }
        // The lookup finds every built channel.
        EXPECT_EQ(kel_hal_checkchannel(kh_, &out), &e);
    }
    // Classes are nonzero, distinct, and counted.
    uint32_t nonzero = 0;
    // Goes through all ten slots rather than the first nclasses_, so a class written beyond the
    // reported count makes the totals differ.
    for (uint32_t i = 0; i < classes_.size(); i++) {
        if (!classes_[i])
            continue;
        nonzero++;
        for (uint32_t j = 0; j < i; j++)
            EXPECT_NE(classes_[i], classes_[j]);
    }
    EXPECT_EQ(nonzero, nclasses_);
}

// Capability bit 0x40 separates several rows. Image 0x60 as country 840 with the bit set uses 0x3A
// with 5 GHz domain 0x160, whereas 0x64 without it uses 0x10 with 0x110. Pair 0x10 without a
// country stays 0x10, yet the bit still moves its 5 GHz domain to 0x160. The DFS domain follows: 1
// for 0x160 and 0 for 0x110.
const CountryCase kCountryCases[] = {
    {"UnitedStatesFcc3", 0x3A, 840, 0, 840, 0x3A, 0x160, 0xA10, 1, "US"},
    {"UnitedStatesFromImageCountry", 0x8000 | 840, 840, 0, 840, 0x3A, 0x160, 0xA10, 1, "US"},
    {"Bit14OfImageIgnored", 0x4000 | 0x3A, 840, 0, 840, 0x3A, 0x160, 0xA10, 1, "US"},
    {"GermanyEtsi", 0x37, 276, 0, 276, 0x37, 0x130, 0x199, 2, "DE"},
    {"JapanMkkAllBands", 0x40, 392, 0x780, 392, 0x40, 0x140, 0xA40, 3, "JP"},
    {"JapanFromImageEnum", 0x40, 0, 0x780, 392, 0x40, 0x140, 0xA40, 3, "JP"},
    {"ChinaNoDfs", 0x52, 156, 0, 156, 0x52, 0x150, 0x199, 0, "CN"},
    {"WorldSkuNoCountry", 0x64, 0, 0, 0, 0x64, 0x64, 0x64, 2, ""},
    {"WorldSkuAsUsUsesFcc1", 0x64, 840, 0, 840, 0x10, 0x110, 0xA10, 0, "US"},
    {"WorldSkuAsUsMidbandUsesFcc3", 0x60, 840, 0x40, 840, 0x3A, 0x160, 0xA10, 1, "US"},
    {"FccPairWithMidbandCapability", 0x10, 0, 0x40, 0, 0x10, 0x160, 0xA10, 1, ""},
    {"UnprogrammedImageIsUs", 0x0, 0, 0, 840, 0x3A, 0x160, 0xA10, 1, "US"},
    {"DebugCountry", 0x0, 0x1FF, 0, 0x1FF, 0x0, 0x1FF, 0x1FF, 1, "DB"},
    {"PublicSafety", 0x12, 0, 0, 0, 0x12, 0x165, 0xA10, 1, ""},
};
// desc becomes part of the test name, so it must be unique in the table and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, ChannelListCountry, ::testing::ValuesIn(kCountryCases),
                         [](const auto& info) { return std::string(info.param.desc); });

// ---------------------------------------------------------------- rejections

struct RejectCase {
    const char* desc;
    uint16_t eeprom_rd;
    uint16_t cc;
    // A fragment of the expected print. It tells the reasons for a rejection apart, since the
    // return value is the same for all of them.
    const char* message;
};

class ChannelListReject : public ChannelList, public ::testing::WithParamInterface<RejectCase> {};

// A rejected build returns 0 and leaves the previous list, the caller's array
// and the regulatory fields as they were.
TEST_P(ChannelListReject, RejectsWithoutTouchingThePreviousList)
{
    const RejectCase& c = GetParam();
    // Builds a good US list first; its country 840, domain 0x3A and DFS domain 1 are the values
    // that must survive the rejection below.
    kh_->kh_regdomain = 0x3A;
    ASSERT_TRUE(build(840));
    const uint32_t nchan = kh_->kh_nchan;
    const uint16_t first = kh_->kh_channels[0].channel;

    kh_->kh_regdomain = c.eeprom_rd;
    // Marks the whole caller array, so a single entry written before the builder gives up is
    // noticed.
    for (kel_channel& ch : chans_)
        ch.channel = 0xBEEF;
    prints_.clear();
    EXPECT_FALSE(build(c.cc));
    EXPECT_EQ(count_, 0xDEADu) << "count written on a rejection";
    // build() has just zeroed nclasses_, so this shows that no class was reported.
    EXPECT_EQ(nclasses_, 0u);
    for (const kel_channel& ch : chans_)
        ASSERT_EQ(ch.channel, 0xBEEF);
    EXPECT_EQ(kh_->kh_nchan, nchan);
    EXPECT_EQ(kh_->kh_channels[0].channel, first);
    EXPECT_EQ(kh_->kh_countrycode, 840);
    EXPECT_EQ(kh_->kh_current_rd, 0x3A);
    EXPECT_EQ(kh_->kh_dfs_domain, 1u);
    EXPECT_TRUE(printed(c.message)) << c.message;
}

// The rows fail at different points: an unknown country asked for, an image that names a country
// other than the requested one, an image pair that is not the requested country's, and images that
// give no usable domain even though no country is requested.
const RejectCase kRejectCases[] = {
    {"UnknownCountry", 0x3A, 1234, "invalid country code 1234"},
    {"ImageCountryDiffers", 0x8000 | 276, 840, "EEPROM setting is country code 276"},
    // Both bands on the chip: another pair is never good enough.
    {"ImagePairOfAnotherCountry", 0x37, 840, "invalid country code 840"},
    {"ImageDomainNoPair", 0x99, 0, "invalid regulatory domain/country code 0x99"},
    {"ImageCountryUnknown", 0x8000 | 1234, 0, "invalid EEPROM contents"},
    // A unitary enum in the image is not a pair: no domain for the bands.
    {"ImageUnitaryEnum", 0x130, 0, "invalid EEPROM contents"},
};
INSTANTIATE_TEST_SUITE_P(Table, ChannelListReject, ::testing::ValuesIn(kRejectCases),
                         [](const auto& info) { return std::string(info.param.desc); });

// ---------------------------------------------------------------- United States

TEST_F(ChannelList, UsListOrdersSameFrequencyByIdentityBits)
{
    kh_->kh_regdomain = 0x3A;
    ASSERT_TRUE(build(840));
    // Every mode of the chip: 3 turbo, 24 11a, 11 11b, 11 11g, 1 108g,
    // 11 + 7 + 7 2 GHz HT, 24 + 4 + 4 5 GHz HT.
    EXPECT_EQ(count_, 107u);

    // Collects the identities in list order. 2412 has four: 11b, 11g, HT20 and HT40+. It lacks
    // HT40-, whose partner would be 2392, below the band. 2437 has both HT40 directions and also
    // the single 108g channel, 0xD0.
    std::vector<uint32_t> at2412, at2437;
    for (const kel_channel& c : built()) {
        if (c.channel == 2412)
            at2412.push_back(c.channel_flags & kIdent);
        if (c.channel == 2437)
            at2437.push_back(c.channel_flags & kIdent);
    }
    EXPECT_EQ(at2412, (std::vector<uint32_t>{0xA0, 0xC0, 0x10080, 0x20080}));
    EXPECT_EQ(at2437, (std::vector<uint32_t>{0xA0, 0xC0, 0xD0, 0x10080, 0x20080, 0x40080}));
    EXPECT_EQ(freqs(CHANNEL_B),
              (std::vector<uint16_t>{2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462}));
    EXPECT_EQ(freqs(CHANNEL_ST), (std::vector<uint16_t>{5210, 5760, 5800}));
    // Dynamic turbo walks only the first five turbo rows; the US row is the sixth.
    EXPECT_TRUE(freqs(CHANNEL_108A).empty());
    // The classes appear in the order in which the builder first met them. Turbo and 108g channels
    // carry class 0, which is not added to the list.
    EXPECT_EQ(std::vector<uint8_t>(classes_.begin(), classes_.begin() + nclasses_),
              (std::vector<uint8_t>{1, 2, 4, 5, 12}));
}

TEST_F(ChannelList, UsChannelsCarryBandPowerClassAndCtl)
{
    kh_->kh_regdomain = 0x3A;
    // Set on the handle's own chip, because the template is no longer consulted after the attach.
    // The stub's power slot then gives these limits to each channel passed to it.
    kel_fake::stub_chip(kh_).max_tx_power = 40;
    kel_fake::stub_chip(kh_).min_tx_power = -4;
    ASSERT_TRUE(build(840));

    // In these rows the low digit of ctl follows the mode: 0 for 11a, 1 for 11b, 2 for 11g and 2
    // GHz HT40, 3 for turbo and 4 for 108g. The high digit is 1 throughout. In priv, 0x12 combines
    // the DFS and restricted flags, which is why the rows that have it are also passive.
    struct Expect {
        uint16_t mhz;
        uint32_t ident;
        bool passive;
        uint8_t priv;
        int8_t power;
        int8_t antenna;
        uint8_t cls;
        uint32_t ctl;
    } const expects[] = {
        {5180, CHANNEL_A, false, 0x00, 17, 6, 1, 0x10},
        {5260, CHANNEL_A, true, 0x12, 20, 6, 2, 0x10},   // FCC DFS
        {5500, CHANNEL_A, true, 0x12, 20, 6, 4, 0x10},
        {5745, CHANNEL_A, false, 0x00, 30, 6, 5, 0x10},
        {5210, CHANNEL_ST, true, 0x12, 17, 6, 0, 0x13},  // turbo: CTL | 3
        {2412, CHANNEL_B, false, 0x40, 27, 6, 12, 0x11}, // band edge
        {2437, CHANNEL_G, false, 0x00, 27, 6, 12, 0x12},
        {2457, CHANNEL_G, false, 0x40, 27, 6, 12, 0x12},
        {2437, CHANNEL_108G, false, 0x40, 20, 6, 0, 0x14}, // one-channel band: both edges
        {2442, CHANNEL_2GHZ | CHANNEL_HT40PLUS, false, 0x40, 27, 6, 12, 0x12},
    };
    for (const Expect& x : expects) {
        SCOPED_TRACE(testing::Message() << x.mhz << "/0x" << std::hex << x.ident);
        const kel_channel* c = find(x.mhz, x.ident);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ((c->channel_flags & CHANNEL_PASSIVE) != 0, x.passive);
        EXPECT_EQ(c->priv_flags, x.priv);
        EXPECT_EQ(c->max_reg_tx_power, x.power);
        EXPECT_EQ(c->reg_class_id, x.cls);
        EXPECT_EQ(c->max_tx_power, 40);
        EXPECT_EQ(c->min_tx_power, -4);
        // The antenna maximum and ctl are checked on the handle's entry, and the two power limits
        // on both records, so a value lost in the copy-out shows up.
        const kel_hal_chan_entry* e = kel_hal_checkchannel(kh_, c);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->antenna_max, x.antenna);
        EXPECT_EQ(e->ctl, x.ctl);
        EXPECT_EQ(e->max_tx_power, 40);
        EXPECT_EQ(e->min_tx_power, -4);
    }
}

// The partner decides where the lists end: HT40+ at 2447 would need 2467, above the last channel
// 2462, and HT40- at 2427 would need 2407, below the first channel 2412.
TEST_F(ChannelList, Ht40PlusNeverStartsWithin20MHzOfBandTop)
{
    kh_->kh_regdomain = 0x3A;
    ASSERT_TRUE(build(840));
    // 2412-2462: HT40+ up to 2442, HT40- from 2432.
    EXPECT_EQ(freqs(CHANNEL_2GHZ | CHANNEL_HT40PLUS),
              (std::vector<uint16_t>{2412, 2417, 2422, 2427, 2432, 2437, 2442}));
    EXPECT_EQ(freqs(CHANNEL_2GHZ | CHANNEL_HT40MINUS),
              (std::vector<uint16_t>{2432, 2437, 2442, 2447, 2452, 2457, 2462}));
    // 5180-5240 and 5745-5825 in 40 MHz steps; the DFS bands need the
    // image's en_fcc_dfs_ht40 bit.
    EXPECT_EQ(freqs(CHANNEL_5GHZ | CHANNEL_HT40PLUS), (std::vector<uint16_t>{5180, 5220, 5745, 5785}));
    // Each entry is the upper half of a pair above: 5180 with 5200, 5220 with 5240, 5745 with 5765
    // and 5785 with 5805. 5825 is left over, as its partner would be 5845.
    EXPECT_EQ(freqs(CHANNEL_5GHZ | CHANNEL_HT40MINUS), (std::vector<uint16_t>{5200, 5240, 5765, 5805}));
    EXPECT_TRUE(printed("Skipping HT40 channel (en_fcc_dfs_ht40 = 0)"));
}

TEST_F(ChannelList, FccDfsHt40BitAdmitsHt40OnDfsBands)
{
    kh_->kh_regdomain = 0x3A;
    kh_->kh_regcap = KH_REGCAP_EN_FCC_DFS_HT40;
    ASSERT_TRUE(build(840));
    // The DFS bands add 5260 and 5300, then 5500 to 5660 in 40 MHz steps. 5700 is missing because
    // it would need 5720.
    EXPECT_EQ(freqs(CHANNEL_5GHZ | CHANNEL_HT40PLUS),
              (std::vector<uint16_t>{5180, 5220, 5260, 5300, 5500, 5540, 5580, 5620, 5660, 5745, 5785}));
    // A band starting at 5280 or 4920 would be shifted; 5260's is not.
    const kel_channel* c = find(5260, CHANNEL_5GHZ | CHANNEL_HT40PLUS);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->priv_flags, CHANNEL_DFS | CHANNEL_RESTRICTED);
}

// Running out of room is not an error: the build returns true with a truncated list, so a caller
// cannot take success as proof that the list is complete.
TEST_F(ChannelList, CapacityTenStopsWithTooManyChannelsAndSucceeds)
{
    kh_->kh_regdomain = 0x3A;
    ASSERT_TRUE(build(840, KH_MODE_ALL, 10));
    EXPECT_EQ(count_, 10u);
    EXPECT_EQ(kh_->kh_nchan, 10u);
    EXPECT_TRUE(printed("too many channels for channel table"));
    // Mode-table order: the three turbo channels, then 11a until the list is full.
    std::vector<uint16_t> got;
    for (const kel_channel& c : built())
        got.push_back(c.channel);
    // Three turbo channels leave room for seven 11a ones, 5180 to 5300. Sorting comes after the
    // cut, which is why 5210 now stands between 5200 and 5220 and the 5 GHz channels above 5300
    // are turbo only.
    EXPECT_EQ(got, (std::vector<uint16_t>{5180, 5200, 5210, 5220, 5240, 5260, 5280, 5300, 5760, 5800}));
    // Nothing past the capacity was written.
    EXPECT_EQ(chans_[10].channel, 0);
}

TEST_F(ChannelList, SelectedModesOnly)
{
    kh_->kh_regdomain = 0x3A;
    // Only the 11b row of the mode table may contribute, which leaves the eleven US channels from
    // 2412 to 2462.
    ASSERT_TRUE(build(840, KH_MODE_11B));
    for (const kel_channel& c : built())
        EXPECT_EQ(c.channel_flags & kIdent, CHANNEL_B);
    EXPECT_EQ(count_, 11u);
    EXPECT_TRUE(printed("skip mode 0x1 flags 0x140"));
}

TEST_F(ChannelList, ChipWithoutBelow5180CapabilityGetsNo2GHzChannels)
{
    kh_->kh_regdomain = 0x3A;
    // Clears the bit that SetUp turned on. The limit is a plain frequency comparison in effect:
    // 2412 lies below 5180 too, so the whole 2 GHz band goes.
    kh_->kh_caps.hc_word2 &= ~(1u << 24);
    ASSERT_TRUE(build(840));
    for (const kel_channel& c : built())
        EXPECT_GE(c.channel, 5180);
    EXPECT_EQ(find(2412, CHANNEL_B), nullptr);
}

TEST_F(ChannelList, BandsOutsideTheChipsEdgesAreSkipped)
{
    kh_->kh_regdomain = 0x3A;
    // Takes effect without a new attach because the stub reads the channel edges from kh_caps on
    // each call.
    kh_->kh_caps.hc_high_5ghz_chan = 5700;
    ASSERT_TRUE(build(840, KH_MODE_11A));
    // The upper edge is inclusive. The list is sorted, so the last 11a channel is also the highest
    // one.
    EXPECT_EQ(freqs(CHANNEL_A).back(), 5700);
    EXPECT_TRUE(printed("c 5745 out of range [4920..5700]"));
}

TEST_F(ChannelList, RebuildReseedsNoiseFloorHistoryAndClearsFamilyBytes)
{
    kh_->kh_regdomain = 0x3A;
    // Dirties every slot of the handle's table, not just those of the coming list, so that any
    // entry the build fails to reset stands out.
    for (kel_hal_chan_entry& e : kh_->kh_channels) {
        e.cal_flags = 0xFF;
        e.cal_flags_ext = 0xFF;
        e.raw_noise_floor = 7;
        e.nf_history.nf_hist_index = 3;
    }
    ASSERT_TRUE(build(840));
    for (uint32_t i = 0; i < count_; i++) {
        const kel_hal_chan_entry& e = kh_->kh_channels[i];
        const int16_t nf = (e.channel_flags & CHANNEL_2GHZ) ? -110 : -115;
        EXPECT_EQ(e.cal_flags, 0);
        EXPECT_EQ(e.cal_flags_ext, 0);
        EXPECT_EQ(e.raw_noise_floor, 0);
        EXPECT_EQ(e.nf_history.nf_hist_index, 0);
        // Both the per-chain value and the complete history must hold the band's nominal value; a
        // leftover in a single history row would be caught here.
        for (uint32_t ch = 0; ch < KH_NF_CHAINS; ch++) {
            EXPECT_EQ(e.nf_history.nf_per_chain[ch], nf);
            for (uint32_t h = 0; h < KH_NF_HIST_LEN; h++)
                EXPECT_EQ(e.nf_history.nf_cal_buffer[h][ch], nf);
        }
    }
}

// ---------------------------------------------------------------- other domains

TEST_F(ChannelList, DebugCountryKeepsOnlyHtModesAndAdmitsLow5GHzBands)
{
    kh_->kh_regdomain = 0;
    ASSERT_TRUE(build(0x1FF));
    // The checks inside the loop pass trivially if no low channel exists, so these two flags
    // record that such channels were really built.
    bool low_ht20 = false, low_ht40 = false;
    for (const kel_channel& c : built()) {
        EXPECT_NE(c.channel_flags & (CHANNEL_HT20 | kHt40), 0u) << c.channel << " is not HT";
        if ((c.channel_flags & CHANNEL_5GHZ) && c.channel < 5180) {
            low_ht20 |= (c.channel_flags & CHANNEL_HT20) != 0;
            low_ht40 |= (c.channel_flags & kHt40) != 0;
        }
    }
    EXPECT_TRUE(low_ht20);
    EXPECT_TRUE(low_ht40);
    // The 4920 MHz band's HT40 walk starts 20 MHz up.
    EXPECT_EQ(find(4920, CHANNEL_5GHZ | CHANNEL_HT40PLUS), nullptr);
    // The start moves from 4920 to 4940, and the pair is then 4940 with 4960.
    EXPECT_NE(find(4940, CHANNEL_5GHZ | CHANNEL_HT40PLUS), nullptr);
}

TEST_F(ChannelList, OtherCountriesSkipHtBelow5180)
{
    kh_->kh_regdomain = 0x12;  // public safety: bands from 4942 MHz
    ASSERT_TRUE(build(0));
    // The counterpart of the debug country: here HT channels are allowed only from 5180 up or in
    // the 2 GHz band.
    for (const kel_channel& c : built()) {
        if (c.channel_flags & (CHANNEL_HT20 | kHt40)) {
            EXPECT_TRUE(c.channel >= 5180 || (c.channel_flags & CHANNEL_2GHZ)) << c.channel;
        }
    }
    // Shows that the low band itself was admitted and that only its HT channels were held back.
    EXPECT_NE(find(4950, CHANNEL_A), nullptr);
}

TEST_F(ChannelList, HalfAndQuarterRateBandsFollowTheChipsCapabilities)
{
    kh_->kh_regdomain = 0x12;
    // With both capability bits from SetUp in place, the two narrow rates must be listed under
    // their own identity bits; find() would not accept a full-rate channel at the same frequency.
    ASSERT_TRUE(build(0, KH_MODE_11A));
    const kel_channel* quarter = find(4942, CHANNEL_A | CHANNEL_QUARTER);
    const kel_channel* half = find(4945, CHANNEL_A | CHANNEL_HALF);
    ASSERT_NE(quarter, nullptr);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(quarter->max_reg_tx_power, 27);
    EXPECT_EQ(half->max_reg_tx_power, 30);

    // Removes both rates at once, so this test does not show which bit belongs to which rate.
    // Full-rate channels remain, and the second build therefore still succeeds.
    kh_->kh_caps.hc_word1 &= ~(1u << 20 | 1u << 21);
    // Drops the output of the first build, so the two messages below must come from the second.
    prints_.clear();
    ASSERT_TRUE(build(0, KH_MODE_11A));
    for (const kel_channel& c : built())
        EXPECT_EQ(c.channel_flags & (CHANNEL_HALF | CHANNEL_QUARTER), 0u);
    EXPECT_TRUE(printed("Skipping 4942 quarter rate channel"));
    EXPECT_TRUE(printed("Skipping 4945 half rate channel"));
}

TEST_F(ChannelList, GermanyEtsiChannelsArePassiveAndRestricted)
{
    kh_->kh_regdomain = 0x37;
    ASSERT_TRUE(build(276));
    // No 11a turbo for Germany; 108g stays.
    EXPECT_TRUE(freqs(CHANNEL_ST).empty());
    EXPECT_FALSE(freqs(CHANNEL_108G).empty());
    const kel_channel* c5180 = find(5180, CHANNEL_A);
    ASSERT_NE(c5180, nullptr);
    EXPECT_TRUE(c5180->channel_flags & CHANNEL_PASSIVE);
    // Passive and restricted without the DFS flag: a passive channel need not be a DFS channel.
    // 5500 below has both flags.
    EXPECT_EQ(c5180->priv_flags, CHANNEL_RESTRICTED);
    const kel_channel* c5500 = find(5500, CHANNEL_A);
    ASSERT_NE(c5500, nullptr);
    EXPECT_EQ(c5500->priv_flags, CHANNEL_DFS | CHANNEL_RESTRICTED);
    const kel_channel* c2472 = find(2472, CHANNEL_G);
    ASSERT_NE(c2472, nullptr);
    EXPECT_FALSE(c2472->channel_flags & CHANNEL_PASSIVE);
    // 2472 is active and its only private flag is the band edge.
    EXPECT_EQ(c2472->priv_flags, CHANNEL_EDGE);
    // The high digit 3 replaces the 1 of the US list, while the low digit 2 still stands for 11g.
    EXPECT_EQ(kel_hal_get_ctl(kh_, c2472), 0x32);
}

struct MkkCase {
    const char* desc;
    uint16_t regcap51;
    bool odd;                 // 5170..5230 (band row 12, bit 0x400)
    // The odd channels turn passive when any of bits 7 to 9 (mask 0x380) is set as well: 0x480 &
    // 0x380 = 0x80 makes them passive, 0x400 & 0x380 = 0 leaves them active.
    bool odd_passive;
    bool even;                // 5180..5240 (row 17, bit 0x80)
    bool band26;              // 5260..5320 (row 26, bit 0x100)
};

class ChannelListMkk : public ChannelList, public ::testing::WithParamInterface<MkkCase> {};

TEST_P(ChannelListMkk, CapabilityBitsGateMkkBands)
{
    const MkkCase& c = GetParam();
    kh_->kh_regdomain = 0x40;
    kh_->kh_caps.hc_reg_cap_bits = c.regcap51;
    // Nothing built at all is a failed build.
    EXPECT_EQ(build(392, KH_MODE_11A), c.odd || c.even || c.band26);
    // Also works after the failed NoBands build: the array is still zeroed from SetUp, so the
    // search finds nothing whatever count_ holds.
    const kel_channel* odd = find(5170, CHANNEL_A);
    ASSERT_EQ(odd != nullptr, c.odd);
    if (odd) {
        EXPECT_EQ((odd->channel_flags & CHANNEL_PASSIVE) != 0, c.odd_passive);
        EXPECT_EQ(odd->priv_flags & CHANNEL_RESTRICTED, c.odd_passive ? CHANNEL_RESTRICTED : 0);
        EXPECT_TRUE(odd->priv_flags & CHANNEL_4MS_LIMIT);  // pair flag 0x40
    }
    if (!c.odd) {
        EXPECT_TRUE(printed("Skipping 12 freq band."));
    }
    EXPECT_EQ(find(5260, CHANNEL_A) != nullptr, c.band26);
    // 5180-5240 is active: only the 0x04 flag.
    const kel_channel* even = find(5180, CHANNEL_A);
    ASSERT_EQ(even != nullptr, c.even);
    if (even) {
        EXPECT_FALSE(even->channel_flags & CHANNEL_PASSIVE);
        EXPECT_EQ(even->priv_flags, CHANNEL_4MS_LIMIT);
    }
}

const MkkCase kMkkCases[] = {
    {"NoBands", 0x000, false, false, false, false},
    // Odd channels alone: the chip has none of bits 7-9, so they stay active.
    {"OddChannelsOnly", 0x400, true, false, false, false},
    {"EvenChannelsOnly", 0x080, false, false, true, false},
    {"OddAndEvenChannels", 0x480, true, true, true, false},
    {"OddAndBand26", 0x500, true, true, false, true},
};
INSTANTIATE_TEST_SUITE_P(Table, ChannelListMkk, ::testing::ValuesIn(kMkkCases),
                         [](const auto& info) { return std::string(info.param.desc); });

// Each case watches two HT40+ channels, one on a band without DFS and one on a DFS band, because
// separate image bits admit them.
struct Ht40BitsCase {
    const char* desc;
    uint16_t eeprom_rd;
    uint16_t cc;
    uint16_t regcap51;
    uint16_t regcap;
    uint16_t nondfs_mhz;  // HT40+ channel on a band without DFS
    bool nondfs;
    uint16_t dfs_mhz;     // HT40+ channel on a DFS band
    bool dfs;
};

class ChannelListHt40Bits : public ChannelList, public ::testing::WithParamInterface<Ht40BitsCase> {};

TEST_P(ChannelListHt40Bits, ImageBitsGateHt40)
{
    const Ht40BitsCase& c = GetParam();
    kh_->kh_regdomain = c.eeprom_rd;
    kh_->kh_regcap = c.regcap;
    kh_->kh_caps.hc_reg_cap_bits = c.regcap51;
    ASSERT_TRUE(build(c.cc));
    EXPECT_EQ(find(c.nondfs_mhz, CHANNEL_5GHZ | CHANNEL_HT40PLUS) != nullptr, c.nondfs);
    EXPECT_EQ(find(c.dfs_mhz, CHANNEL_5GHZ | CHANNEL_HT40PLUS) != nullptr, c.dfs);
}

// In the MKK rows 0x180 is 0x080 | 0x100, which admits 5180-5240 and 5260-5320. The 20 MHz bands
// are thus present, and a missing HT40 channel can only be due to the image bits.
const Ht40BitsCase kHt40BitsCases[] = {
    {"FccNoBits", 0x3A, 840, 0, 0, 5180, true, 5500, false},
    {"FccDfsBit", 0x3A, 840, 0, KH_REGCAP_EN_FCC_DFS_HT40, 5180, true, 5500, true},
    // MKK bands need the Japanese bits instead; the FCC bit does nothing.
    {"MkkFccBitOnly", 0x40, 392, 0x180, KH_REGCAP_EN_FCC_DFS_HT40, 5180, false, 5300, false},
    {"MkkJapHt40", 0x40, 392, 0x180, KH_REGCAP_EN_JAP_HT40, 5180, true, 5300, false},
    {"MkkJapBoth", 0x40, 392, 0x180, KH_REGCAP_EN_JAP_HT40 | KH_REGCAP_EN_JAP_DFS_HT40, 5180, true, 5300, true},
};
INSTANTIATE_TEST_SUITE_P(Table, ChannelListHt40Bits, ::testing::ValuesIn(kHt40BitsCases),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ChannelList, WorldSkuExtendedChannelsOnlyWhenEnabled)
{
    kh_->kh_regdomain = 0x60;
    // Leaves ecm at its default of false, so 2467 and 2472 must be skipped with a message while
    // 2462 stays active.
    ASSERT_TRUE(build(0, KH_MODE_11B | KH_MODE_11G));
    EXPECT_EQ(find(2467, CHANNEL_B), nullptr);
    EXPECT_EQ(find(2472, CHANNEL_G), nullptr);
    EXPECT_TRUE(printed("Skipping ecm channel"));
    const kel_channel* g2462 = find(2462, CHANNEL_G);
    ASSERT_NE(g2462, nullptr);
    EXPECT_FALSE(g2462->channel_flags & CHANNEL_PASSIVE) << "bit 16 band below 2467 without bit 6";

    // Same domain with ecm set to true: the extended channels now appear, but only as passive
    // ones.
    ASSERT_TRUE(build(0, KH_MODE_11B | KH_MODE_11G, KH_MAX_CHANNELS, false, true));
    for (uint16_t mhz : {2467, 2472, 2484}) {
        const kel_channel* b = find(mhz, CHANNEL_B);
        ASSERT_NE(b, nullptr) << mhz;
        EXPECT_TRUE(b->channel_flags & CHANNEL_PASSIVE);
        EXPECT_TRUE(b->priv_flags & CHANNEL_RESTRICTED) << "passive outside 2412-2462";
    }
    const kel_channel* g2472 = find(2472, CHANNEL_G);
    ASSERT_NE(g2472, nullptr);
    EXPECT_TRUE(g2472->channel_flags & CHANNEL_PASSIVE);
}

// The same image as in the country table's midband row, which sets capability bit 0x40 and gets
// 0x3A. Without that bit the result is 0x10, and the DFS domain drops from 1 to 0.
TEST_F(ChannelList, WorldSkuAsUsWithoutMidbandUsesFcc1)
{
    kh_->kh_regdomain = 0x60;
    ASSERT_TRUE(build(840));
    EXPECT_EQ(kh_->kh_current_rd, 0x10);
    EXPECT_EQ(kh_->kh_current_rd_5g, 0x110);
    EXPECT_EQ(kh_->kh_dfs_domain, 0u);
}

// ---------------------------------------------------------------- lookups

TEST_F(ChannelList, CheckChannelIgnoresPassiveAndTriesCurrentChannelFirst)
{
    kh_->kh_regdomain = 0x3A;
    ASSERT_TRUE(build(840));
    const kel_channel* dfs = find(5260, CHANNEL_A);
    ASSERT_NE(dfs, nullptr);
    ASSERT_TRUE(dfs->channel_flags & CHANNEL_PASSIVE);

    // Filled by hand instead of copied from the list, so that the query differs from the stored
    // entry in the passive bit.
    kel_channel q{};
    q.channel = 5260;
    q.channel_flags = CHANNEL_A;  // without the passive bit
    kel_hal_chan_entry* e = kel_hal_checkchannel(kh_, &q);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, 5260);
    q.channel = 5180;
    // Passive and static turbo are both set here although the entry at 5180 has neither; the
    // lookup must disregard these two bits, unlike find(), which does compare the turbo bit.
    q.channel_flags = CHANNEL_A | CHANNEL_PASSIVE | CHANNEL_STURBO;
    ASSERT_NE(kel_hal_checkchannel(kh_, &q), nullptr);

    q.channel_flags = CHANNEL_G;  // 5180 as a 2 GHz channel: no such entry
    EXPECT_EQ(kel_hal_checkchannel(kh_, &q), nullptr);
    EXPECT_TRUE(printed("no match for 5180/0xc0"));
    q.channel = 5181;
    q.channel_flags = CHANNEL_A;
    EXPECT_EQ(kel_hal_checkchannel(kh_, &q), nullptr);

    // The current channel answers without a search.
    kh_->kh_curchan = e;
    // The flags are still CHANNEL_A from the query before, so this asks for exactly the entry that
    // is now current.
    q.channel = 5260;
    // The lookups above did search and left their output behind, which would spoil the check for a
    // search below.
    prints_.clear();
    EXPECT_EQ(kel_hal_checkchannel(kh_, &q), e);
    EXPECT_FALSE(printed(" d ")) << "searched although the current channel matched";
    kh_->kh_curchan = nullptr;
}

TEST_F(ChannelList, DfsChannelWithInterferenceIsUnusable)
{
    kh_->kh_regdomain = 0x3A;
    ASSERT_TRUE(build(840));
    kel_channel q{};
    q.channel = 5260;
    q.channel_flags = CHANNEL_A;
    kel_hal_chan_entry* dfs = kel_hal_checkchannel(kh_, &q);
    ASSERT_NE(dfs, nullptr);
    // The flag has to go into the handle's entry, which the lookup's result points to; setting it
    // in the caller's copy in chans_ would leave the lookup unaffected.
    dfs->priv_flags |= CHANNEL_INTERFERENCE;
    EXPECT_EQ(kel_hal_checkchannel(kh_, &q), nullptr);
    kh_->kh_curchan = dfs;  // not even as the current channel
    EXPECT_EQ(kel_hal_checkchannel(kh_, &q), nullptr);
    kh_->kh_curchan = nullptr;

    q.channel = 5180;  // a non-DFS channel with the flag stays usable
    kel_hal_chan_entry* plain = kel_hal_checkchannel(kh_, &q);
    ASSERT_NE(plain, nullptr);
    plain->priv_flags |= CHANNEL_INTERFERENCE;
    EXPECT_EQ(kel_hal_checkchannel(kh_, &q), plain);
}

TEST_F(ChannelList, CtlOfListedChannelsAndTheElevenGRule)
{
    kh_->kh_regdomain = 0x3A;
    ASSERT_TRUE(build(840));
    kel_channel q{};
    q.channel = 2437;
    q.channel_flags = CHANNEL_B;
    EXPECT_EQ(kel_hal_get_ctl(kh_, &q), 0x11);
    q.channel_flags = CHANNEL_G;
    EXPECT_EQ(kel_hal_get_ctl(kh_, &q), 0x12);
    // An 11g channel carrying an 11b limit reports the 11g one.
    kel_hal_checkchannel(kh_, &q)->ctl = 0x31;
    EXPECT_EQ(kel_hal_get_ctl(kh_, &q), 0x32);
    q.channel = 5180;
    q.channel_flags = CHANNEL_A;
    EXPECT_EQ(kel_hal_get_ctl(kh_, &q), 0x10);
    // 5185 is no listed channel, so the answer is 0xFF rather than a neighbour's limit. The line
    // before the 11g check works on the entry: 0x31 is raised to 0x32, which keeps the high digit
    // and swaps the 11b digit for the 11g one.
    q.channel = 5185;
    EXPECT_EQ(kel_hal_get_ctl(kh_, &q), 0xFF);
}

// Pairs the flags of a query with the expected answer: high digit F, and a low digit chosen by the
// kind of channel.
struct WorldCtlCase {
    uint32_t flags;
    uint8_t ctl;
};

class ChannelListWorldCtl : public ChannelList, public ::testing::WithParamInterface<WorldCtlCase> {};

// A world SKU without a country answers by channel kind, list or no list.
TEST_P(ChannelListWorldCtl, WorldSkuCtlByChannelKind)
{
    // No list is built in this test, so the answers can come only from the domain, the absent
    // country and the flags of the query.
    for (uint16_t rd : {0x64, 0x60, 0x199}) {
        kh_->kh_regdomain = rd;
        kh_->kh_countrycode = 0;
        kel_channel q{};
        q.channel = (GetParam().flags & CHANNEL_2GHZ) ? 2437 : 5200;
        q.channel_flags = GetParam().flags;
        EXPECT_EQ(kel_hal_get_ctl(kh_, &q), GetParam().ctl) << std::hex << rd;
    }
    // With a country set the list answers (nothing built: 255).
    kh_->kh_countrycode = 840;
    // Nothing but the country code has changed in the handle, yet the answer switches to the list,
    // which is empty.
    kel_channel q{};
    q.channel = 2437;
    q.channel_flags = GetParam().flags;
    EXPECT_EQ(kel_hal_get_ctl(kh_, &q), 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelListWorldCtl,
                         ::testing::Values(WorldCtlCase{CHANNEL_B, 0xF1}, WorldCtlCase{CHANNEL_G, 0xF2},
                                           WorldCtlCase{CHANNEL_2GHZ | CHANNEL_HT20, 0xF2},
                                           WorldCtlCase{CHANNEL_2GHZ | CHANNEL_HT40MINUS, 0xF2},
                                           WorldCtlCase{CHANNEL_108G, 0xF4}, WorldCtlCase{CHANNEL_ST, 0xF3},
                                           WorldCtlCase{CHANNEL_108A, 0xF3}, WorldCtlCase{CHANNEL_A, 0xF0},
                                           WorldCtlCase{CHANNEL_5GHZ | CHANNEL_HT40PLUS, 0xF0}));

TEST_F(ChannelList, WorldSkuBuildAnswersCtlByKind)
{
    kh_->kh_regdomain = 0x64;
    ASSERT_TRUE(build(0));
    ASSERT_EQ(kh_->kh_countrycode, 0);
    // Here a list exists and contains the channel, and the answer by kind must still come out as
    // 0xF1.
    const kel_channel* b = find(2412, CHANNEL_B);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(kel_hal_get_ctl(kh_, b), 0xF1);
    kel_hal_regdomain_info info{};
    kel_hal_get_regdomain_info(kh_, &info);
    EXPECT_EQ(info.is_world, 1);
}

TEST_F(ChannelList, AntennaMaximumAndReduction)
{
    kh_->kh_regdomain = 0x3A;
    ASSERT_TRUE(build(840));
    kel_channel q{};
    q.channel = 5180;
    q.channel_flags = CHANNEL_A;
    EXPECT_EQ(kel_hal_get_chan_antenna_max(kh_, &q), 6);
    // The results fit the given value minus twice the antenna maximum, held at zero: 20 - 2 * 6 =
    // 8, 12 - 12 = 0, and 4 - 12 = -8, which becomes 0.
    EXPECT_EQ(kel_hal_get_antenna_reduction(kh_, &q, 20), 8);
    EXPECT_EQ(kel_hal_get_antenna_reduction(kh_, &q, 12), 0);
    EXPECT_EQ(kel_hal_get_antenna_reduction(kh_, &q, 4), 0);  // negative
    q.channel = 2437;
    q.channel_flags = CHANNEL_108G;  // antenna maximum 6 too, power 20
    EXPECT_EQ(kel_hal_get_chan_antenna_max(kh_, &q), 6);
    q.channel = 5185;
    // An unlisted channel reports 0 for the maximum, and the reduction is 0 as well instead of the
    // full 20.
    EXPECT_EQ(kel_hal_get_chan_antenna_max(kh_, &q), 0);
    EXPECT_EQ(kel_hal_get_antenna_reduction(kh_, &q, 20), 0);
}

TEST_F(ChannelList, RegdomainInfoAfterBuild)
{
    kh_->kh_regdomain = 0x8000 | 840;
    ASSERT_TRUE(build(840));
    kel_hal_regdomain_info info{};
    kel_hal_get_regdomain_info(kh_, &info);
    EXPECT_EQ(info.country_code, 840);
    // The image value is reported raw, including bit 15, whereas the two band domains are the ones
    // resolved by the build.
    EXPECT_EQ(info.regdomain, 0x8000 | 840);
    EXPECT_EQ(info.regdomain_5ghz, 0x160);
    EXPECT_EQ(info.regdomain_2ghz, 0xA10);
    EXPECT_EQ(info.is_world, 0);
    EXPECT_EQ(info.iso_name[0], 'U');
    EXPECT_EQ(info.iso_name[1], 'S');
}

// ---------------------------------------------------------------- table functions

TEST_F(ChannelList, WirelessModesOfACountry)
{
    kh_->kh_regdomain = 0x3A;
    // The answer depends on the country passed in and needs no list: the image stays at 0x3A while
    // Germany and Japan below get fewer modes.
    EXPECT_EQ(kel_hal_get_wireless_modes(kh_, 840), KH_MODE_ALL);
    // Germany: no 11a turbo (allow bit 1 clear).
    EXPECT_EQ(kel_hal_get_wireless_modes(kh_, 276), KH_MODE_ALL & ~(KH_MODE_TURBO | KH_MODE_108A));
    // Japan: no turbo, no 108g.
    EXPECT_EQ(kel_hal_get_wireless_modes(kh_, 392), KH_MODE_ALL & ~(KH_MODE_TURBO | KH_MODE_108A | KH_MODE_108G));
    // Albania's 5 GHz domain has no 11a channels.
    EXPECT_EQ(kel_hal_get_wireless_modes(kh_, 8) & KH_MODE_11A, 0u);
    // An unknown country yields an empty mode mask, not an error code.
    EXPECT_EQ(kel_hal_get_wireless_modes(kh_, 1234), 0u);
}

// With bit 15 set the value is translated from a country to its domain; without it the value comes
// back unchanged, as 0x37 does.
TEST_F(ChannelList, RegdomainOfCountry)
{
    EXPECT_EQ(kel_hal_regdomain_of_country(kh_, 0x8000 | 840), 0x3A);
    EXPECT_EQ(kel_hal_regdomain_of_country(kh_, 0x8000 | 392), 0x40);
    // An unknown country gives 0, the same result as an image value of 0, so the return value
    // alone cannot tell the two apart.
    EXPECT_EQ(kel_hal_regdomain_of_country(kh_, 0x8000 | 1234), 0);
    EXPECT_EQ(kel_hal_regdomain_of_country(kh_, 0x37), 0x37);
    EXPECT_EQ(kel_hal_regdomain_of_country(kh_, 0), 0);
}

TEST_F(ChannelList, DefaultCountryOfTheImage)
{
    // A country named with bit 15 is returned if it is known. Of the plain domains, 0x40 and 0x43
    // lead to a country, while 0x3A, 0x64 and 0x99 give 0. Bit 14 is ignored, so 0x4000 | 0x40
    // behaves like 0x40.
    struct {
        uint16_t rd;
        uint16_t cc;
    } const cases[] = {
        {0x8000 | 276, 276}, {0x40, 392}, {0x43, 395}, {0x3A, 0}, {0x64, 0}, {0x99, 0}, {0x8000 | 1234, 0},
        {0x4000 | 0x40, 392},
    };
    for (const auto& c : cases) {
        kh_->kh_regdomain = c.rd;
        EXPECT_EQ(kel_hal_get_default_country(kh_), c.cc) << std::hex << c.rd;
    }
}

TEST_F(ChannelList, SingleBandChipAcceptsAnotherPairWithTheSameBandDomain)
{
    // Germany's image pair (0x37: 0x130/0x199) with Bahrain (0x5B: 0x650/0x199)
    // agrees on 2 GHz only.
    kh_->kh_regdomain = 0x37;
    // Changed on the chip record because the validity check follows the stub's mode slot. With 2
    // GHz modes only, 0x199 equals 0x199 and the country passes; with 11a only, 0x130 is compared
    // with 0x650 and it fails.
    kel_fake::stub_chip(kh_).wireless_modes = KH_MODE_11B | KH_MODE_11G;
    EXPECT_TRUE(isCountryCodeValid(kh_, 48));
    kel_fake::stub_chip(kh_).wireless_modes = KH_MODE_11A;
    EXPECT_FALSE(isCountryCodeValid(kh_, 48));
    kel_fake::stub_chip(kh_).wireless_modes = KH_MODE_11NG_HT20;  // in neither band group
    EXPECT_FALSE(isCountryCodeValid(kh_, 48));
    EXPECT_TRUE(printed("neither 2G nor 5G is supported"));
}

TEST_F(ChannelList, UnitaryDomainMustComeThroughAPair)
{
    kel_reg_domain rd{};
    EXPECT_FALSE(getWmRD(kh_, 0x130, CHANNEL_5GHZ, &rd));
    EXPECT_TRUE(printed("No set reg domain pair"));
    // 0x9E is 158, the number in the message. It fails for a different reason than 0x130, which is
    // a single-band domain and not a pair.
    EXPECT_FALSE(getWmRD(kh_, 0x9E, CHANNEL_5GHZ, &rd));
    EXPECT_TRUE(printed("Failed to find reg domain pair 158"));
    // The pair's flags and passive mask apply; 2 GHz keeps no flags.
    ASSERT_TRUE(getWmRD(kh_, 0x41, CHANNEL_5GHZ, &rd));
    EXPECT_EQ(rd.reg_dmn, 0x140);
    EXPECT_EQ(rd.flags, 0x47u);
    // 0x8008 & 0x68 = 0x08: only passive-scan bits present in both masks survive.
    EXPECT_EQ(rd.pscan_mask, 0x8008u & 0x68u);
    ASSERT_TRUE(getWmRD(kh_, 0x41, CHANNEL_2GHZ, &rd));
    EXPECT_EQ(rd.reg_dmn, 0xA40);
    EXPECT_EQ(rd.flags, 0u);
}

TEST(ChannelTables, AddRegClassSkipsZeroDuplicatesAndFullLists)
{
    // Room for three: 0 is skipped, 12 is stored, the second 12 is a duplicate, 1 and 4 fill the
    // list, and 5 is dropped without an error.
    uint8_t list[3] = {};
    uint32_t n = 0;
    kel_hal_add_reg_class(list, 3, &n, 0);
    kel_hal_add_reg_class(list, 3, &n, 12);
    kel_hal_add_reg_class(list, 3, &n, 12);
    kel_hal_add_reg_class(list, 3, &n, 1);
    kel_hal_add_reg_class(list, 3, &n, 4);
    kel_hal_add_reg_class(list, 3, &n, 5);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(list[0], 12);
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(list[2], 4);
    // With a capacity of 0 the null list must not be touched, and the count keeps its earlier
    // value.
    kel_hal_add_reg_class(nullptr, 0, &n, 7);
    EXPECT_EQ(n, 3u);
}

TEST(ChannelTables, SortIsStableAndOrdersByFrequencyThenIdentity)
{
    std::vector<kel_hal_chan_entry> e(5);
    const struct {
        uint16_t mhz;
        uint32_t flags;
        // The original position, stored in antenna_max because the ordering does not look at that
        // field. After the sort the tags show where each record went.
        int8_t tag;
    } in[] = {
        {2437, CHANNEL_G, 0}, {2412, CHANNEL_B | CHANNEL_PASSIVE, 1}, {2412, CHANNEL_B, 2},
        {2412, CHANNEL_2GHZ | CHANNEL_HT20, 3}, {2412, CHANNEL_G, 4},
    };
    for (size_t i = 0; i < e.size(); i++) {
        e[i].channel = in[i].mhz;
        e[i].channel_flags = in[i].flags;
        e[i].antenna_max = in[i].tag;
    }
    kel_hal_sort_channels(e.data(), (uint32_t)e.size());
    std::vector<int8_t> tags;
    for (const auto& x : e)
        tags.push_back(x.antenna_max);
    // The two 11b records differ only in the passive bit: kept in order.
    EXPECT_EQ(tags, (std::vector<int8_t>{1, 2, 4, 3, 0}));
    // The indexes refer to the sorted array: entries 0 and 1 are the two 11b records, 2 is 11g, 3
    // is HT20 and 4 is the one at 2437, which sorts last through its frequency although its
    // identity bits are lower than those of HT20.
    EXPECT_EQ(kel_hal_chan_compare(&e[0], &e[1]), 0);
    EXPECT_LT(kel_hal_chan_compare(&e[1], &e[2]), 0);
    EXPECT_GT(kel_hal_chan_compare(&e[4], &e[3]), 0);
}

}  // namespace
