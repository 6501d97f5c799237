// P2P channels: frequencies, radio channels and (class, channel) pairs in
// both directions, and channel-list intersection and membership.
#include <gtest/gtest.h>

#include <vector>

#include "umac/channel/ieee80211_channel.h"
#include "umac/p2p/ieee80211_p2p_chan.h"

namespace {

// The country string selects the class numbering, and the two do not overlap in the cases below:
// class 12 channel 6 is 2437 under kOther but fails under kGlobal, while class 81 channel 6 does
// the reverse.
const uint8_t kGlobal[3] = {'X', 'X', 0x04};
const uint8_t kOther[3] = {'U', 'S', 0x20};

// One row of the frequency table; cls and chan are compared only when rc is 0, so the zeros in
// failing rows are fillers.
struct FreqCase {
    uint32_t freq;
    int rc;
    uint8_t cls, chan;
};

TEST(P2pChan, FrequencyToClassAndChannel)
{
    // In the 2.4 GHz rows channel n lies at 2407 + 5n, so 2472 is 13, while 2414 falls between
    // channels and 2407 would be channel 0. 2484 is off that grid and has class 82 to itself. In
    // the 5 GHz rows n is (f - 5000) / 5: 5180 gives 36. Being on the grid is not enough, as 5170
    // and 5825 fail.
    const FreqCase cases[] = {
        {2412, 0, 81, 1},    {2417, 0, 81, 2},    {2472, 0, 81, 13},   {2484, 0, 82, 14},
        {2414, -1, 0, 0},    {2477, -1, 0, 0},    {5170, -1, 0, 0},    {5180, 0, 115, 36},
        {5240, 0, 115, 48},  {5260, 0, 118, 52},  {5320, 0, 118, 64},  {5500, 0, 121, 100},
        {5700, 0, 121, 140}, {5510, -1, 0, 0},    {5745, 0, 124, 149}, {5805, 0, 124, 161},
        {5040, 0, 112, 8},   {5080, 0, 112, 16},  {5825, -1, 0, 0},    {2407, -1, 0, 0},
    };
    for (const FreqCase& c : cases) {
        // No row expects 0xEE, so a write made on a failing path shows up below.
        uint8_t cls = 0xEE, ch = 0xEE;
        EXPECT_EQ(c.rc, p2p_freq_to_reg_class_chan(kGlobal, c.freq, &cls, &ch)) << c.freq;
        if (c.rc == 0) {
            EXPECT_EQ(c.cls, cls) << c.freq;
            EXPECT_EQ(c.chan, ch) << c.freq;
        } else {
            EXPECT_EQ(0xEE, cls) << "outputs untouched on failure, " << c.freq;
            EXPECT_EQ(0xEE, ch) << c.freq;
        }
    }
}

struct Ht40Case {
    int five, above;
    uint8_t chan;
    int cls;   // -1: fails
};

TEST(P2pChan, Ht40Classes)
{
    // above says on which side the secondary channel lies. At 2.4 GHz it is four channels away:
    // channel 1 has none below and 13 none above, but 9 reaches 13 and 5 reaches 1. At 5 GHz the
    // pairs are fixed, as 36 with 40, so 36 works only with above set and 40 only without.
    const Ht40Case cases[] = {
        {0, 1, 1, 83},    {0, 0, 1, -1},    {0, 1, 13, -1},   {0, 0, 13, 84},  {0, 1, 9, 83},   {0, 0, 5, 84},
        {1, 1, 36, 116},  {1, 0, 40, 117},  {1, 1, 60, 119},  {1, 0, 64, 120}, {1, 1, 132, 122}, {1, 0, 136, 123},
        {1, 1, 157, 126}, {1, 0, 161, 127}, {1, 1, 40, -1},   {1, 0, 36, -1},
    };
    for (const Ht40Case& c : cases) {
        uint8_t cls = 0xEE;
        const int rc = p2p_ht40_reg_class(c.five, c.above, c.chan, &cls);
        if (c.cls < 0) {
            EXPECT_EQ(-1, rc) << (int)c.chan;
            EXPECT_EQ(0xEE, cls);
        } else {
            EXPECT_EQ(0, rc) << (int)c.chan;
            EXPECT_EQ(c.cls, cls) << (int)c.chan;
        }
    }
}

TEST(P2pChan, RadioChannelConvertsByFrequencyOrHt40Number)
{
    // The flags decide the route: channel 36 at 5180 is class 115 as HT20 but 116 as HT40PLUS. An
    // HT40 side that does not exist fails instead of falling back to the 20 MHz class, as 2412
    // with HT40MINUS shows.
    struct Case {
        uint16_t freq;
        uint8_t ieee;
        uint32_t flags;
        int rc;
        uint8_t cls, chan;
    } cases[] = {
        {2437, 6, IEEE80211_CHAN_G, 0, 81, 6},
        {2412, 1, IEEE80211_CHAN_11NG_HT40PLUS, 0, 83, 1},
        {2412, 1, IEEE80211_CHAN_11NG_HT40MINUS, -1, 0, 0},
        {2472, 13, IEEE80211_CHAN_11NG_HT40PLUS, -1, 0, 0},
        {2472, 13, IEEE80211_CHAN_11NG_HT40MINUS, 0, 84, 13},
        {5180, 36, IEEE80211_CHAN_11NA_HT40PLUS, 0, 116, 36},
        {5180, 36, IEEE80211_CHAN_11NA_HT20, 0, 115, 36},
    };
    for (const Case& c : cases) {
        ieee80211_chan ch{};
        ch.ic_freq = c.freq;
        ch.ic_ieee = c.ieee;
        ch.ic_flags = c.flags;
        uint8_t cls = 0, num = 0;
        EXPECT_EQ(c.rc, wlan_p2p_chan_convert_to_p2p_channel(&ch, kGlobal, &cls, &num)) << c.freq << " " << c.flags;
        if (c.rc == 0) {
            EXPECT_EQ(c.cls, cls);
            EXPECT_EQ(c.chan, num);
        }
    }
}

TEST(P2pChan, ClassAndChannelToFrequency)
{
    // A channel must belong to the class it is asked under: 14 converts under 82 but not 81, and
    // 13 the other way fails under 82. HT40 classes give the primary channel's own frequency, so
    // 83 with channel 1 is 2412.
    struct Case {
        const uint8_t* country;
        int cls, chan, freq;
    } cases[] = {
        {kGlobal, 81, 6, 2437},  {kGlobal, 82, 13, -1},   {kGlobal, 82, 14, 2484}, {kGlobal, 83, 1, 2412},
        {kGlobal, 81, 14, -1},   {kGlobal, 115, 36, 5180}, {kGlobal, 120, 64, 5320}, {kGlobal, 124, 149, 5745},
        {kGlobal, 127, 161, 5805}, {kGlobal, 121, 100, 5500}, {kGlobal, 123, 140, 5700}, {kGlobal, 121, 96, -1},
        {kGlobal, 12, 6, -1},    {kOther, 12, 6, 2437},   {kOther, 81, 6, -1},     {kOther, 1, 36, 5180},
        {kOther, 3, 149, 5745},  {kOther, 31, 14, 2484},  {kOther, 4, 14, -1},     {kOther, 30, 1, 2412},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.freq, wlan_p2p_channel_to_freq(c.country, c.cls, c.chan)) << c.cls << "/" << c.chan;
}

// Every 5.5 GHz frequency converts to a class and back to itself.
TEST(P2pChan, GlobalClassesRoundTrip)
{
    // Steps of 20 MHz visit channels 100, 104 and so on up to 140.
    for (uint32_t f = 5500; f <= 5700; f += 20) {
        uint8_t cls = 0, ch = 0;
        ASSERT_EQ(0, p2p_freq_to_reg_class_chan(kGlobal, f, &cls, &ch));
        EXPECT_EQ((int)f, wlan_p2p_channel_to_freq(kGlobal, cls, ch));
        uint8_t ht = 0;
        // A channel with no HT40 class for a secondary above is passed over; where there is one,
        // it must lead back to the same frequency.
        if (p2p_ht40_reg_class(1, 1, ch, &ht) == 0) {
            EXPECT_EQ((int)f, wlan_p2p_channel_to_freq(kGlobal, ht, ch));
        }
    }
}

// Builds a list in the order given. The zeroed counts double as the next free index, and a class
// given twice stays as two entries, which the membership test relies on. Callers must keep within
// the capacity of the struct's arrays.
p2p_chan_list make(std::vector<std::pair<uint8_t, std::vector<uint8_t>>> classes)
{
    p2p_chan_list l{};
    for (auto& [cls, chans] : classes) {
        p2p_reg_class& r = l.classes[l.num_classes++];
        r.reg_class = cls;
        for (uint8_t c : chans)
            r.channel[r.num_channels++] = c;
    }
    return l;
}

TEST(P2pChan, IntersectionKeepsCommonChannelsClassByClass)
{
    p2p_chan_list a = make({{81, {1, 6, 11}}});
    p2p_chan_list b = make({{81, {6}}, {115, {36}}});
    p2p_chan_list out;
    // Filled with junk so that the intersection has to set the class count itself rather than rely
    // on a zeroed output.
    memset(&out, 0xAB, sizeof(out));
    p2p_chan_list_intersect(&a, &b, &out);
    // Only 6 is in both lists under class 81; class 115 has no counterpart in a and drops out.
    ASSERT_EQ(1u, out.num_classes);
    EXPECT_EQ(81, out.classes[0].reg_class);
    ASSERT_EQ(1, out.classes[0].num_channels);
    EXPECT_EQ(6, out.classes[0].channel[0]);

    p2p_chan_list c = make({{115, {36, 40}}});
    p2p_chan_list d = make({{124, {149}}});
    // out still holds one class from the call above, so a count of 0 shows that it is reset on
    // each call.
    p2p_chan_list_intersect(&c, &d, &out);
    EXPECT_EQ(0u, out.num_classes);
    // A class in common without a channel in common is not counted.
    p2p_chan_list e = make({{115, {44}}});
    p2p_chan_list_intersect(&c, &e, &out);
    EXPECT_EQ(0u, out.num_classes);
}

TEST(P2pChan, MembershipSearchesEveryEntryOfTheClass)
{
    // Class 81 appears twice and 11 is only in its second entry, so a search that stopped at the
    // first match of the class would miss it.
    p2p_chan_list l = make({{81, {1}}, {115, {36}}, {81, {11}}});
    EXPECT_EQ(1, p2p_chan_list_includes(&l, 81, 11));
    EXPECT_EQ(0, p2p_chan_list_includes(&l, 81, 6));
    // Channel 36 is listed, but under 115: the class and channel must match as a pair.
    EXPECT_EQ(0, p2p_chan_list_includes(&l, 116, 36));
    uint8_t cls = 0, ch = 0;
    // The frequency is first turned into a pair, here 2462 into 81 and 11, and that pair is looked
    // up.
    EXPECT_EQ(1, p2p_chan_list_contains_freq(kGlobal, &l, 2462, &cls, &ch));
    EXPECT_EQ(81, cls);
    EXPECT_EQ(11, ch);
    // Two different misses give the same 0: 2437 is a real channel, 6, that the list lacks, while
    // 2414 is no channel at all.
    EXPECT_EQ(0, p2p_chan_list_contains_freq(kGlobal, &l, 2437, &cls, &ch));
    EXPECT_EQ(0, p2p_chan_list_contains_freq(kGlobal, &l, 2414, &cls, &ch));
}

}  // namespace
