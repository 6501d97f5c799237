// The kr7100 capability set-up from the parsed image and the attach inputs
// (MAC and radio revisions), with the capability and regulatory-capability
// words read through slot 249.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

// Word offset to value, shared by every test here. Each fill() call replaces the whole map, so no
// word carries over from one case to the next.
std::map<uint32_t, uint16_t> g_words;

// An offset missing from the map returns false and leaves *w untouched, which is how a test makes
// a word unreadable.
bool read_word(kel_hal*, uint32_t off, uint16_t* w)
{
    auto it = g_words.find(off);
    if (it == g_words.end())
        return false;
    *w = it->second;
    return true;
}

struct Inputs {
    uint32_t mac, rev;
    uint16_t radio, version;
    uint16_t modes;          // bit 0 11a, 1 11b, 2 11g
    uint16_t cap;            // word 0xC9
    uint16_t reg;            // word 0xCF / 0xCA
};

std::unique_ptr<kel_hal_kr7100> fill(const Inputs& in, bool* ok)
{
    auto k = std::make_unique<kel_hal_kr7100>();
    k->kh.kh_eeprom_read = read_word;
    k->kh.kh_mac_version = in.mac;
    k->kh.kh_mac_rev = static_cast<uint16_t>(in.rev);
    k->kh.kh_analog_5ghz_rev = in.radio;
    k->kh_eeImage.version = in.version;
    k->kh_eeImage.mode_11a_enable = in.modes & 1;
    k->kh_eeImage.mode_11b_enable = (in.modes >> 1) & 1;
    k->kh_eeImage.mode_11g_enable = (in.modes >> 2) & 1;
    // Only the regulatory word that belongs to the image version is present: 0xCF for 0x3003, 0xCA
    // for 0x4000 and later. A read of the wrong one of the two fails and shows up as *ok false.
    g_words = {{0xC9, in.cap}, {in.version < 0x4000 ? 0xCFu : 0xCAu, in.reg}};
    *ok = kr7100FillCapabilityInfo(&k->kh);
    return k;
}

TEST(Kr7100Capability, ModesTurboAndForcedCapabilityWord)
{
    struct Case {
        const char* what;
        Inputs in;
        uint32_t modes;
        uint16_t queues;
    };
    // The queue count sits in the capability word from bit 4 up: 0x0050 gives 5, 0x00B0 gives 11
    // and is held to 10, and a count of 0 also means 10. In the modes, 0x1, 0x4 and 0x8 are 11a,
    // 11b and 11g, while 0x2 and 0x20 are their turbo forms at 5 and 2 GHz.
    const Case cases[] = {
        {"MAC 7 rev 8 with word 0: word 5, both turbo off", {7, 8, 0x51, 0x5001, 0x7, 0, 0}, 0x1 | 0x4 | 0x8, 10},
        {"plain board keeps turbo", {5, 4, 0x51, 0x5001, 0x7, 0, 0}, 0x1 | 0x2 | 0x4 | 0x8 | 0x20, 10},
        {"MAC 14 forces 11b", {14, 0, 0xA2, 0x5001, 0x1, 0x0050, 0}, 0x1 | 0x4, 5},
        {"radio 0x40 has no 5 GHz band", {5, 4, 0x46, 0x4000, 0x7, 0, 0}, 0x4 | 0x8 | 0x20, 10},
        {"more queues than the ten kept: ten", {5, 4, 0x51, 0x5001, 0x7, 0x01F0, 0}, 0x1 | 0x2 | 0x4 | 0x8 | 0x20, 10},
        {"eleven: ten", {5, 4, 0x51, 0x5001, 0x7, 0x00B0, 0}, 0x1 | 0x2 | 0x4 | 0x8 | 0x20, 10},
    };
    for (const Case& c : cases) {
        bool ok;
        auto k = fill(c.in, &ok);
        ASSERT_TRUE(ok) << c.what;
        EXPECT_EQ(k->kh.kh_caps.hc_wireless_modes, c.modes) << c.what;
        EXPECT_EQ(k->kh.kh_caps.kh_num_tx_queues, c.queues) << c.what;
    }
    bool ok;
    // The first case again, for the effects the table has no columns for: the image's own turbo
    // flags are changed too, not just the mode mask.
    auto k = fill({7, 8, 0x51, 0x5001, 0x7, 0, 0}, &ok);
    EXPECT_EQ(k->kh_eeImage.turbo5_disable, 1);
    EXPECT_EQ(k->kh_eeImage.turbo2_disable, 1);
    EXPECT_EQ(k->kh.kh_caps.hc_word1 & (1u << 2), 0u) << "word 5 has bit 0: no bit 2";
    EXPECT_EQ(k->kh_miscMode & 4, 4u) << "MAC above 6";
}

TEST(Kr7100Capability, KeyCacheSizeFromTheCapabilityWord)
{
    struct Case {
        uint16_t cap;
        uint16_t size;
    };
    /* Entries lie at 0x8800 + 32 n: more than 128 would run into the
       baseband registers at 0x9800. */
    const Case cases[] = {{0x0000, 128}, {0x7000, 128}, {0x6000, 64}, {0xA000, 128}, {0xF000, 128}, {0x1000, 2}};
    for (const Case& c : cases) {
        bool ok;
        auto k = fill({5, 4, 0x51, 0x5001, 0x7, c.cap, 0}, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(k->kh.kh_caps.hc_keycache_size, c.size) << std::hex << c.cap;
    }
}

TEST(Kr7100Capability, RegulatoryCapabilityByImageVersion)
{
    struct Case {
        uint16_t version, reg, result;
    };
    // Up to 0x5002 the result has 0x0400 added, so 0x0840 becomes 0x0CC0, with 0x0080 added too.
    // At 0x5003 it is not added: 0x0480 comes through unchanged and 0x0400 alone gives 0.
    const Case cases[] = {
        {0x3003, 0x0000, 0x0400}, {0x3003, 0x4000, 0x0400}, {0x3003, 0x8000, 0x0C80}, {0x3003, 0xC000, 0x0C80},
        {0x4000, 0x0041, 0x0440}, {0x4000, 0x0801, 0x0C81}, {0x5002, 0x0840, 0x0CC0},
        {0x5003, 0x0400, 0x0000}, {0x5003, 0x0480, 0x0480},
    };
    for (const Case& c : cases) {
        bool ok;
        auto k = fill({5, 4, 0x51, c.version, 0x7, 0, c.reg}, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(k->kh.kh_caps.hc_reg_cap_bits, c.result) << std::hex << c.version << " " << c.reg;
    }
}

TEST(Kr7100Capability, UnreadableWordsFail)
{
    bool ok;
    // Earlier tests leave their words in the map; once it is empty, a read at whatever offset
    // fails.
    g_words.clear();
    auto k = std::make_unique<kel_hal_kr7100>();
    k->kh.kh_eeprom_read = read_word;
    k->kh_eeImage.version = 0x5001;
    EXPECT_FALSE(kr7100FillCapabilityInfo(&k->kh)) << "capability word";
    k->kh_eeImage.version = 0x4000;
    EXPECT_FALSE(kr7100FillCapabilityInfo(&k->kh)) << "regulatory capability";
    (void)ok;
}

}  // namespace
