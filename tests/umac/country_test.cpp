// The radio's country: the set core, the Country element each vap builds
// from the channel list, 802.11d adoption from the access point joined and
// the country-change notification.
#include <cstring>
#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/channel/ieee80211_country.h"
#include "umac/node/ieee80211_node.h"

namespace umac_test {
namespace {

using Bytes = std::vector<uint8_t>;

// What the device layer does with a country: it takes a string whose third
// byte is " ", "O", "I" or 0 (by its letters) or, for an empty one, the
// code, and refuses the rest.
struct CountryDevice {
    // Filled on each call, refused ones included, so the tests count its entries to learn whether
    // a request got as far as the device.
    std::vector<std::pair<std::string, uint16_t>> sets;
    // Has to stay at least three bytes long, because dev_get_current_country copies exactly three
    // bytes out of it.
    std::string current = "US ";
    uint16_t code = 840;
};
CountryDevice& device()
{
    // One instance serves the whole test program, so Country::SetUp assigns a fresh CountryDevice
    // before each test.
    static CountryDevice d;
    return d;
}

int dev_set_country(ieee80211_radio*, const char* iso_name, uint16_t cc, uint32_t)
{
    // Reads at most three bytes, so the name needs no terminator. A zero third byte shortens the
    // string to its two letters, and a null pointer counts as empty.
    std::string s = iso_name ? std::string(iso_name, strnlen(iso_name, 3)) : std::string();
    device().sets.emplace_back(s, cc);
    // The refusal comes after the recording but before current and code change: "FRX" adds an
    // entry to sets and leaves the country as it was.
    if (s.size() == 3 && s[2] != ' ' && s[2] != 'O' && s[2] != 'I')
        return (int)0xC000000D;
    if (s.size() >= 2) {
        // A two-letter name is padded to three bytes, "DE" becoming "DE ", while a three-byte name
        // keeps its own last byte.
        device().current = s.substr(0, 2) + (s.size() == 3 ? s.substr(2) : std::string(" "));
    } else if (cc == 392) {
        // The code picks the country only when the name is shorter than two bytes. A code other
        // than 392 or 0 leaves current untouched, which EmptyCountryStringGivesNoElement relies
        // on.
        device().current = "JP ";
    } else if (cc == 0) {
        device().current = "US ";   // the default country
    }
    device().code = cc;
    return 0;
}

void dev_get_current_country(ieee80211_radio*, void* out)
{
    auto* info = static_cast<ieee80211_country_info*>(out);
    info->cc_code = device().code;
    std::memcpy(info->cc_iso, device().current.data(), 3);
}

std::vector<std::pair<uint32_t, wlan_if_t>>& notices()
{
    static std::vector<std::pair<uint32_t, wlan_if_t>> n;
    return n;
}
// The first argument is the fixture given at registration and is not needed here. The country
// arrives packed into one integer, first letter in the lowest byte.
void record_country_changed(void*, uint32_t iso, wlan_if_t vap) { notices().emplace_back(iso, vap); }
const ieee80211_vap_misc_handler_table kMiscTable = {
    .wlan_channel_change = nullptr,
    .wlan_country_changed = record_country_changed,
    .wlan_link_rate_changed = nullptr,
    .wlan_michael_failure = nullptr,
    .wlan_replay_failure = nullptr,
    .wlan_misc_entry5 = {},
    .wlan_ap_stopped = nullptr,
};

class Country : public UmacTest {
protected:
    // The fake's state is cleared before anything can use it. The two country hooks are installed
    // after attach(), so a country set during attach() cannot show up in device().sets. Only this
    // access point vap gets the notification handler; a vap created later by a derived fixture
    // records nothing.
    void SetUp() override
    {
        UmacTest::SetUp();
        device() = CountryDevice();
        notices().clear();
        attach();
        ic()->ic_set_country = dev_set_country;
        ic()->ic_get_current_country = dev_get_current_country;
        ap = create_vap(IEEE80211_M_HOSTAP);
        ieee80211_vap_register_misc_handler(ap, this, &kMiscTable);
    }

    // Replaces the radio's channel list: (number, flags, power) per channel.
    struct Chan {
        uint8_t ieee;
        uint32_t flags;
        int8_t power;
    };
    void channels(const std::vector<Chan>& list)
    {
        // Restarting the count puts the new list at index 0, which the pointers set below and the
        // tests using ic_channels[1] depend on.
        ic()->ic_nchans = 0;
        for (const Chan& c : list) {
            // The frequency follows from the channel number and the band bit within the flags:
            // channel 1 gives 2407 + 5 = 2412, channel 36 gives 5000 + 180 = 5180.
            uint16_t f = (c.flags & IEEE80211_CHAN_2GHZ) ? (uint16_t)(2407 + 5 * c.ieee) : (uint16_t)(5000 + 5 * c.ieee);
            kel_fake::add_channel(ic(), f, c.flags, c.ieee)->ic_maxregpower = (uint8_t)c.power;
        }
        ieee80211_chan_list_setup(ic(), 0);
        // Both channel pointers must refer to an entry of the rewritten list. The first entry
        // therefore also decides which band the element describes, unless a test moves iv_bsschan.
        ap->iv_bsschan = &ic()->ic_channels[0];
        ic()->ic_curchan = &ic()->ic_channels[0];
    }
    // Builds the element afresh and takes its length from the returned end pointer. When nothing
    // is written the end equals the start and the result is empty.
    Bytes element()
    {
        uint8_t out[300] = {};
        uint8_t* end = ieee80211_add_country_ie(out, ap);
        return Bytes(out, end);
    }

    ieee80211_vap* ap = nullptr;
};

struct ElementCase {
    const char* desc;
    std::vector<uint8_t> numbers;
    std::vector<int8_t> powers;
    uint32_t band;
    // Includes the trailing zero pad where the body needs one to be even.
    Bytes triplets;   // the element body after "US "
};

class CountryElement : public Country, public ::testing::WithParamInterface<ElementCase> {};

TEST_P(CountryElement, TripletsFollowTheChannelList)
{
    const ElementCase& c = GetParam();
    std::vector<Chan> list;
    for (size_t i = 0; i < c.numbers.size(); i++)
        list.push_back({c.numbers[i], c.band == IEEE80211_CHAN_2GHZ ? (uint32_t)IEEE80211_CHAN_G : IEEE80211_CHAN_A,
                        c.powers[i]});
    channels(list);
    ASSERT_EQ(0, wlan_set_country(ic(), "US ", 0, 0));
    // The second byte is a placeholder for the length, filled in once the triplets are appended.
    // One triplet gives 3 + 3 = 6.
    Bytes want = {7, 0, 'U', 'S', ' '};
    want.insert(want.end(), c.triplets.begin(), c.triplets.end());
    want[1] = (uint8_t)(want.size() - 2);
    EXPECT_EQ(want, element()) << c.desc;
    // The country string takes 3 bytes and each triplet 3, so an even number of triplets leaves an
    // odd body and calls for a pad: two triplets make 9, padded to 10.
    EXPECT_EQ(0u, want[1] & 1) << "even body";
    EXPECT_TRUE(ic()->ic_flags_ext & IEEE80211_FEXT_COUNTRY_IE);
}

// A triplet is first channel, channel count, power, and it grows only while the number rises by
// one and the power stays equal. With the power dropping at 10, channels 1-9 give {1, 9, 20} and
// 10-11 give {10, 2, 17}. The 5 GHz numbers rise by four, so each channel gets its own triplet.
INSTANTIATE_TEST_SUITE_P(
    Lists, CountryElement,
    ::testing::Values(
        ElementCase{"1-11, one power", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20},
                    IEEE80211_CHAN_2GHZ, {1, 11, 20}},
        ElementCase{"power changes at 10",
                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                    {20, 20, 20, 20, 20, 20, 20, 20, 20, 17, 17},
                    IEEE80211_CHAN_2GHZ,
                    {1, 9, 20, 10, 2, 17, 0}},
        ElementCase{"5 GHz numbers are not consecutive",
                    {36, 40, 44, 48},
                    {23, 23, 23, 23},
                    IEEE80211_CHAN_5GHZ,
                    {36, 1, 23, 40, 1, 23, 44, 1, 23, 48, 1, 23, 0}},
        ElementCase{"a gap opens a triplet", {1, 2, 4}, {20, 20, 20}, IEEE80211_CHAN_2GHZ, {1, 2, 20, 4, 1, 20, 0}}));

// Channels 1 and 4 are what remains, and as they are not consecutive they need two triplets: 3 + 6
// + 1 pad = 10. Channel 36 drops out because the BSS channel is the first entry, in the 2.4 GHz
// band.
TEST_F(Country, EachChannelNumberCountsOnceAndTurboOrNarrowChannelsAreLeftOut)
{
    channels({{1, IEEE80211_CHAN_B, 20},
              {1, IEEE80211_CHAN_PUREG, 20},
              {1, IEEE80211_CHAN_11NG_HT20, 20},
              {2, IEEE80211_CHAN_G | IEEE80211_CHAN_HALF, 20},   // marks 2 as seen
              {2, IEEE80211_CHAN_G, 20},                         // so this one is skipped too
              {3, IEEE80211_CHAN_108G, 20},
              {4, IEEE80211_CHAN_G, 20},
              {36, IEEE80211_CHAN_A, 23}});                      // other band
    ASSERT_EQ(0, wlan_set_country(ic(), "US ", 0, 0));
    EXPECT_EQ((Bytes{7, 10, 'U', 'S', ' ', 1, 1, 20, 4, 1, 20, 0}), element());
}

TEST_F(Country, ElementFollowsTheBandOfTheBssChannel)
{
    channels({{1, IEEE80211_CHAN_G, 20}, {36, IEEE80211_CHAN_A, 23}});
    ASSERT_EQ(0, wlan_set_country(ic(), "US ", 0, 0));
    EXPECT_EQ((Bytes{7, 6, 'U', 'S', ' ', 1, 1, 20}), element());
    // Moving the BSS channel is enough to change the element: it is rebuilt on the next call
    // without setting the country again.
    ap->iv_bsschan = &ic()->ic_channels[1];
    EXPECT_EQ((Bytes{7, 6, 'U', 'S', ' ', 36, 1, 23}), element());
}

// Neighbouring channels never share a power here, so no two merge and the list asks for 200
// triplets, far more than the element can hold.
TEST_F(Country, TripletsStopAtTheEndOfTheElementBuffer)
{
    std::vector<Chan> list;
    for (int n = 1; n <= 200; n++)   // alternating powers: one triplet per channel
        list.push_back({(uint8_t)n, IEEE80211_CHAN_G, (int8_t)(n & 1 ? 10 : 11)});
    channels(list);
    ASSERT_EQ(0, wlan_set_country(ic(), "US ", 0, 0));
    Bytes e = element();
    ASSERT_LE(e.size(), (size_t)IEEE80211_COUNTRY_IE_BUF);
    EXPECT_EQ(e.size(), (size_t)e[1] + 2);
    EXPECT_EQ(0u, e[1] & 1);
    EXPECT_EQ((3u + 82 * 3 + 1), e[1]) << "82 triplets fit, then the pad";
    // The offset skips the 2-byte header, the 3-byte country string and 81 whole triplets, landing
    // on the first channel of the 82nd.
    EXPECT_EQ(82, e[2 + 3 + 81 * 3]) << "the last triplet is channel 82";
}

TEST_F(Country, EmptyCountryStringGivesNoElement)
{
    channels({{1, IEEE80211_CHAN_G, 20}});
    // The explicit length is needed, since a string built from the literal alone would end at its
    // first zero byte.
    device().current = std::string("\0\0\0", 3);
    // With no name and a code the fake does not map, the three zero bytes survive the set and are
    // what the radio reads back.
    ASSERT_EQ(0, wlan_set_country(ic(), nullptr, 1, 0));
    ieee80211_build_country_ie(ap);
    EXPECT_FALSE(ic()->ic_flags_ext & IEEE80211_FEXT_COUNTRY_IE);
    EXPECT_EQ(0u, ap->iv_country_ie[1]);
    ic()->ic_country.cc_iso[0] = 0;
    EXPECT_TRUE(element().empty());
}

TEST_F(Country, SettingApplesTheCountryRebuildsAndNotifiesEveryVap)
{
    channels({{1, IEEE80211_CHAN_G, 20}});
    ASSERT_EQ(0, wlan_set_country(ic(), "DE ", 0, 7));
    ASSERT_EQ(1u, device().sets.size());
    EXPECT_EQ("DE ", device().sets[0].first);
    EXPECT_EQ(0, std::memcmp("DE ", ic()->ic_country_state.cs_ie_str, 3));
    EXPECT_EQ(0, std::memcmp("DE ", ic()->ic_country.cc_iso, 3));
    EXPECT_EQ((Bytes{7, 6, 'D', 'E', ' ', 1, 1, 20}), Bytes(ap->iv_country_ie, ap->iv_country_ie + 8));
    EXPECT_TRUE(ic()->ic_flags_ext & IEEE80211_FEXT_COUNTRY_SET);
    EXPECT_TRUE(ic()->ic_flags_ext & IEEE80211_FEXT_COUNTRY_REAPPLY);
    ASSERT_EQ(1u, notices().size());
    // The first letter sits in the lowest byte: 'D' 0x44, 'E' 0x45 and the space 0x20 give
    // 0x204544.
    EXPECT_EQ((uint32_t)('D' | 'E' << 8 | ' ' << 16), notices()[0].first);
    EXPECT_EQ(ap, notices()[0].second);
}

// The repeat still reports success, but neither the device nor the handler hears of it. A nonzero
// code gets past the comparison of names, so the third call reaches the device.
TEST_F(Country, SameStringTwiceWithCodeZeroDoesNothing)
{
    ASSERT_EQ(0, wlan_set_country(ic(), "DE ", 0, 0));
    ASSERT_EQ(0, wlan_set_country(ic(), "DE ", 0, 0));
    EXPECT_EQ(1u, device().sets.size());
    EXPECT_EQ(1u, notices().size());
    // A code applies again.
    ASSERT_EQ(0, wlan_set_country(ic(), "DE ", 276, 0));
    EXPECT_EQ(2u, device().sets.size());
}

// Without a name, a code or the reapply mark the call succeeds and does nothing. With the mark
// set, the same arguments reach the device.
TEST_F(Country, NullStringAppliesOnlyWhenMarkedForReapplying)
{
    ic()->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_REAPPLY;
    ASSERT_EQ(0, wlan_set_country(ic(), nullptr, 0, 0));
    EXPECT_TRUE(device().sets.empty());
    ic()->ic_flags_ext |= IEEE80211_FEXT_COUNTRY_REAPPLY;
    ASSERT_EQ(0, wlan_set_country(ic(), nullptr, 0, 0));
    EXPECT_EQ(1u, device().sets.size());
    EXPECT_FALSE(ic()->ic_flags_ext & IEEE80211_FEXT_COUNTRY_SET) << "neither a code nor a name";
}

// The third byte 'X' makes the fake refuse. The earlier country string stays, yet the mark left by
// the successful first set is gone afterwards. The notices are cleared in between because that
// first set sent one.
TEST_F(Country, RefusedCountryLeavesTheRadioAloneAndIsInvalid)
{
    ASSERT_EQ(0, wlan_set_country(ic(), "DE ", 0, 0));
    notices().clear();
    EXPECT_EQ((int32_t)0xC000000D, wlan_set_country(ic(), "FRX", 0, 0));
    EXPECT_EQ(0, std::memcmp("DE ", ic()->ic_country_state.cs_ie_str, 3));
    EXPECT_FALSE(ic()->ic_flags_ext & IEEE80211_FEXT_COUNTRY_SET);
    EXPECT_TRUE(notices().empty());
}

// With 802.11d off the request is turned down before the device is asked. The last step shows that
// IEEE80211_FEXT_NO_COUNTRY_IE makes the mode read as 0 although the stored mode is still 1.
TEST_F(Country, SetByCodeNeeds80211d)
{
    EXPECT_EQ((int32_t)0xC000000D, wlan_set_country_code(ic(), "DE ", 0, 0));
    EXPECT_TRUE(device().sets.empty());
    ic()->ic_country_ie_mode = 1;
    EXPECT_EQ(0, wlan_set_country_code(ic(), "DE ", 0, 0));
    EXPECT_EQ(1u, device().sets.size());
    EXPECT_EQ(1, ieee80211_get_country_ie_mode(ic()));
    ic()->ic_flags_ext |= IEEE80211_FEXT_NO_COUNTRY_IE;
    EXPECT_EQ(0, ieee80211_get_country_ie_mode(ic()));
}

TEST_F(Country, IsoNameIsCutToTenBytes)
{
    const uint8_t name[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ieee80211_set_country_isoname(ic(), name, 12);
    EXPECT_EQ(10, ic()->ic_country_state.cs_isoname_len);
    EXPECT_EQ(Bytes(name, name + 10), Bytes(ic()->ic_country_state.cs_isoname, ic()->ic_country_state.cs_isoname + 10));
}

/* ---- adoption from the access point ---------------------------------------------------------- */

class CountryFromAp : public Country {
protected:
    // The station is a second vap beside the access point one. It needs a BSS node because
    // ap_country writes the joined access point's country and capabilities there.
    void SetUp() override
    {
        Country::SetUp();
        sta = create_vap(IEEE80211_M_STA);
        give_bss_node(sta);
        ic()->ic_country_ie_mode = 1;
    }
    // Copies three bytes without a terminator. The tests pass 0x100 in capinfo for an access point
    // that announces spectrum management.
    void ap_country(const char* c, uint16_t capinfo = 0)
    {
        std::memcpy(sta->iv_bss->ni_country, c, 3);
        sta->iv_bss->ni_capinfo = capinfo;
    }
    ieee80211_vap* sta = nullptr;
};

TEST_F(CountryFromAp, AdoptsTheAccessPointsCountryAndItsSpectrumManagement)
{
    ap_country("JP ", 0x100);
    ieee80211_update_country_from_ap(sta);
    ASSERT_EQ(1u, device().sets.size());
    EXPECT_EQ("JP ", device().sets[0].first);
    EXPECT_EQ(0u, device().sets[0].second);
    EXPECT_TRUE(ic()->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT);
}

struct IgnoredCase {
    const char* desc;
    // Exactly three bytes with no room for a terminator, so it must not be handled as a C string.
    const char country[3];
};
class CountryIgnored : public CountryFromAp, public ::testing::WithParamInterface<IgnoredCase> {};

// An unusable country stops only the adoption; the spectrum management bit is still taken over
// from the access point.
TEST_P(CountryIgnored, LeavesTheRadiosCountryAlone)
{
    ap_country(GetParam().country, 0x100);
    ieee80211_update_country_from_ap(sta);
    EXPECT_TRUE(device().sets.empty()) << GetParam().desc;
    EXPECT_TRUE(ic()->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) << GetParam().desc;
}

INSTANTIATE_TEST_SUITE_P(Countries, CountryIgnored,
                         ::testing::Values(IgnoredCase{"starts with a space", {' ', 'P', ' '}},
                                           IgnoredCase{"starts with zero", {0, 'P', ' '}},
                                           IgnoredCase{"none sent", {0, 0, 0}}));

// The two switches differ. IEEE80211_FEXT_NO_COUNTRY_IE ends the update before spectrum management
// is looked at, while mode 0 skips just the country. The disabled case has to run first, as the
// second one sets the feature flag that the first expects clear.
TEST_F(CountryFromAp, AdoptionDisabledOrOffKeepsTheCountryAndSkipsSpectrumManagement)
{
    ap_country("JP ", 0x100);
    ic()->ic_flags_ext |= IEEE80211_FEXT_NO_COUNTRY_IE;
    ieee80211_update_country_from_ap(sta);
    EXPECT_TRUE(device().sets.empty());
    EXPECT_FALSE(ic()->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT);

    ic()->ic_flags_ext &= ~IEEE80211_FEXT_NO_COUNTRY_IE;
    ic()->ic_country_ie_mode = 0;
    ieee80211_update_country_from_ap(sta);
    EXPECT_TRUE(device().sets.empty()) << "802.11d off";
    EXPECT_TRUE(ic()->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT);
}

// "JPO" matches "JP " because the third byte does not count. The single recorded set is the
// explicit one, and clearing the reapply mark beforehand proves that the update puts it back.
TEST_F(CountryFromAp, ExplicitCountryMatchingTheAccessPointIsKept)
{
    ASSERT_EQ(0, wlan_set_country(ic(), "JP ", 0, 0));
    ic()->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_REAPPLY;
    ap_country("JPO", 0x100);
    ieee80211_update_country_from_ap(sta);
    EXPECT_EQ(1u, device().sets.size());
    EXPECT_TRUE(ic()->ic_flags_ext & IEEE80211_FEXT_COUNTRY_REAPPLY);
    EXPECT_TRUE(ic()->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT);
}

// The radio is still on its starting country, US. A differing access point changes nothing at all,
// while a matching one brings its spectrum management without a set. The differing case goes
// first, while the feature flag is still clear.
TEST_F(CountryFromAp, KeepOwnCountryAdoptsNothing)
{
    ic()->ic_feature_flags |= IEEE80211_FEAT_KEEP_COUNTRY;
    ap_country("JP ", 0x100);
    ieee80211_update_country_from_ap(sta);
    EXPECT_TRUE(device().sets.empty());
    EXPECT_FALSE(ic()->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) << "the countries differ";
    ap_country("US ", 0x100);
    ieee80211_update_country_from_ap(sta);
    EXPECT_TRUE(device().sets.empty());
    EXPECT_TRUE(ic()->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT);
}

// 802.11d must be on before the option can be stored. The reset reaches the device as an empty
// name with code 0, which the fake answers with "US ", and the option falls from 3 back to 0.
TEST_F(Country, ResetReturnsToTheDefaultCountryAndClearsTheOption)
{
    ic()->ic_country_ie_mode = 1;
    ASSERT_EQ(0, wlan_set_country(ic(), "JP ", 0, 0));
    ASSERT_EQ(0, ieee80211_set_country_option(ic(), 3));
    EXPECT_EQ(0, ieee80211_country_reset(ic()));
    EXPECT_EQ(0, ieee80211_get_country_option(ic()));
    ASSERT_EQ(2u, device().sets.size());
    EXPECT_EQ((std::pair<std::string, uint16_t>{"", 0}), device().sets[1]);
    EXPECT_EQ(0, std::memcmp("US ", ic()->ic_country_state.cs_ie_str, 3));
    ic()->ic_country_ie_mode = 0;
    EXPECT_EQ((int)0xC000000D, ieee80211_set_country_option(ic(), 3)) << "only while 802.11d is on";
}

}  // namespace
}  // namespace umac_test
