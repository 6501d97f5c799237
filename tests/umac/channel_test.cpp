// The channel table: set-up, phy modes of channels, lookups, the default IBSS
// channel, lists and wlan_set_channel.
#include <set>

#include "tests/umac/umac_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/scan/ieee80211_scan.h"

namespace umac_test {
namespace {

// A channel number with band flags, and the frequency in MHz it must give.
struct MhzCase {
    uint32_t ieee;
    uint32_t flags;
    uint32_t mhz;
};

// Without a band flag the number picks the rule. Up to 13 it is 2407 + 5n, so 1 gives 2412; 14 is
// fixed at 2484; from 15 to 26 it is 2512 + 20(n - 15), so 20 gives 2612; from 27 on it is 5000 +
// 5n, so 27 gives 5135. A flag overrides the choice: 36 as 2.4 GHz gives 2512 + 420 = 2932, and 1
// as 5 GHz gives 5005.
const MhzCase kMhzCases[] = {
    {14, 0, 2484}, {1, 0, 2412}, {20, 0, 2612}, {36, 0, 5180}, {36, IEEE80211_CHAN_2GHZ, 2932},
    {14, IEEE80211_CHAN_2GHZ, 2484}, {6, IEEE80211_CHAN_2GHZ, 2437}, {26, 0, 2732}, {27, 0, 5135},
    {149, IEEE80211_CHAN_5GHZ, 5745}, {1, IEEE80211_CHAN_5GHZ, 5005},
};

class ChannelNumberToMhz : public ::testing::TestWithParam<MhzCase> {};

TEST_P(ChannelNumberToMhz, Converts)
{
    const MhzCase& c = GetParam();
    EXPECT_EQ(c.mhz, ieee80211_chan_number_to_mhz(c.ieee, c.flags)) << c.ieee << " flags 0x" << std::hex << c.flags;
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelNumberToMhz, ::testing::ValuesIn(kMhzCases));

// The flags of a channel and the phy mode they must map to.
struct ModeCase {
    uint32_t flags;
    int mode;
};

const ModeCase kModeCases[] = {
    {IEEE80211_CHAN_108G, IEEE80211_MODE_TURBO_G},
    {IEEE80211_CHAN_T, IEEE80211_MODE_TURBO_A},
    {IEEE80211_CHAN_A, IEEE80211_MODE_11A},
    {IEEE80211_CHAN_PUREG, IEEE80211_MODE_11G},
    {IEEE80211_CHAN_G, IEEE80211_MODE_11G},
    {IEEE80211_CHAN_B, IEEE80211_MODE_11B},
    {IEEE80211_CHAN_FHSS, IEEE80211_MODE_FH},
    {IEEE80211_CHAN_11NA_HT20, IEEE80211_MODE_11NA_HT20},
    {IEEE80211_CHAN_11NG_HT20, IEEE80211_MODE_11NG_HT20},
    {IEEE80211_CHAN_11NA_HT40PLUS, IEEE80211_MODE_11NA_HT40PLUS},
    {IEEE80211_CHAN_11NA_HT40MINUS, IEEE80211_MODE_11NA_HT40MINUS},
    {IEEE80211_CHAN_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40PLUS},
    {IEEE80211_CHAN_11NG_HT40MINUS, IEEE80211_MODE_11NG_HT40MINUS},
    {IEEE80211_CHAN_2GHZ, IEEE80211_MODE_11B},   // unmappable: reported, 11b
};

class ChannelPhymode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ChannelPhymode, MapsFlagsToMode)
{
    // Flags are what is tested; the frequency stays at 2412 even for the 5 GHz rows, so the
    // mapping must not depend on it.
    ieee80211_chan c{};
    c.ic_freq = 2412;
    c.ic_flags = GetParam().flags;
    EXPECT_EQ(GetParam().mode, ieee80211_chan_phymode(&c));
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelPhymode, ::testing::ValuesIn(kModeCases));

// A radio with its channel table. Tests name the entry they expect through find() and compare
// pointers, since one channel number has several entries, one per mode.
class ChannelTable : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
    }
    ieee80211_chan* find(uint16_t freq, uint32_t flags)
    {
        for (int i = 0; i < ic()->ic_nchans; i++)
            if (ic()->ic_channels[i].ic_freq == freq && ic()->ic_channels[i].ic_flags == flags)
                return &ic()->ic_channels[i];
        return nullptr;
    }
};

TEST_F(ChannelTable, SetupMarksActiveChannelsAndCopiesThem)
{
    EXPECT_TRUE(ieee80211_chan_bit_isset(ic()->ic_chan_active, 1));
    EXPECT_TRUE(ieee80211_chan_bit_isset(ic()->ic_chan_active, 48));
    EXPECT_FALSE(ieee80211_chan_bit_isset(ic()->ic_chan_active, 14));
    // 32 bytes hold one bit for each number from 0 to 255.
    EXPECT_EQ(0, memcmp(ic()->ic_chan_active, ic()->ic_chan_avail, 32));
}

TEST_F(ChannelTable, SetupSkippingUnavailableChannelsRebuildsTheScannerList)
{
    const int scannable = ieee80211_scan_get_num_channels(ic()->ic_scanner);
    for (int i = 0; i < ic()->ic_nchans; i++)
        if (ic()->ic_channels[i].ic_ieee == 48)
            ic()->ic_channels[i].ic_flagext |= IEEE80211_CHANEXT_UNAVAILABLE;
    ieee80211_chan_list_setup(ic(), 1);
    EXPECT_FALSE(ieee80211_chan_bit_isset(ic()->ic_chan_active, 48));
    EXPECT_TRUE(ieee80211_chan_bit_isset(ic()->ic_chan_active, 44));
    // One less, though several entries were marked: the scanner counts the channel once.
    EXPECT_EQ(scannable - 1, ieee80211_scan_get_num_channels(ic()->ic_scanner));
    // Without skipping, the channel counts again.
    ieee80211_chan_list_setup(ic(), 0);
    // The mark is still on the entries; with 0 as the second argument the set-up pays no heed to
    // it.
    EXPECT_TRUE(ieee80211_chan_bit_isset(ic()->ic_chan_active, 48));
}

TEST_F(ChannelTable, FrequencyLookupPrefersThePreviousChannel)
{
    // A second entry with channel 6's frequency and flags, later in the list.
    ieee80211_chan* first = find(2437, IEEE80211_CHAN_PUREG);
    // Differs from the first entry only in PASSIVE, so both fit the lookup and the choice between
    // them shows the order of preference.
    ieee80211_chan* dup = kel_fake::add_channel(ic(), 2437, IEEE80211_CHAN_PUREG | IEEE80211_CHAN_PASSIVE, 6);
    EXPECT_EQ(first, ieee80211_chan_lookup_freq(ic(), 2437, IEEE80211_CHAN_PUREG));
    // Until now the first entry in the list won. Making the later one the previous channel gives
    // it precedence.
    ic()->ic_prevchan = dup;
    // PASSIVE is ignored in the comparison.
    EXPECT_EQ(dup, ieee80211_chan_lookup_freq(ic(), 2437, IEEE80211_CHAN_PUREG));
    // The preference ends when the previous channel is unavailable, and the search falls back to
    // the list. Once both are marked there is nothing left to return.
    dup->ic_flagext |= IEEE80211_CHANEXT_UNAVAILABLE;
    EXPECT_EQ(first, ieee80211_chan_lookup_freq(ic(), 2437, IEEE80211_CHAN_PUREG));
    first->ic_flagext |= IEEE80211_CHANEXT_UNAVAILABLE;
    EXPECT_EQ(nullptr, ieee80211_chan_lookup_freq(ic(), 2437, IEEE80211_CHAN_PUREG));
}

TEST_F(ChannelTable, LookupByNumberAndMode)
{
    // Auto mode prefers the HT20 entry in either band over the legacy ones of the same number.
    EXPECT_EQ(find(2437, IEEE80211_CHAN_11NG_HT20), ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_AUTO));
    EXPECT_EQ(find(5180, IEEE80211_CHAN_11NA_HT20), ieee80211_chan_lookup_ieee_mode(ic(), 36, IEEE80211_MODE_AUTO));
    EXPECT_EQ(find(2437, IEEE80211_CHAN_B), ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11B));
    EXPECT_EQ(find(2437, IEEE80211_CHAN_11NG_HT40MINUS),
              ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11NG_HT40MINUS));
    // HT40 without a side takes whichever the channel has: plus on 6, minus on 40. Channel 7 has
    // neither here and gives null, with no fall back to HT20.
    EXPECT_EQ(find(2437, IEEE80211_CHAN_11NG_HT40PLUS),
              ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11NG_HT40));
    EXPECT_EQ(find(5200, IEEE80211_CHAN_11NA_HT40MINUS),
              ieee80211_chan_lookup_ieee_mode(ic(), 40, IEEE80211_MODE_11NA_HT40));
    EXPECT_EQ(nullptr, ieee80211_chan_lookup_ieee_mode(ic(), 7, IEEE80211_MODE_11NG_HT40));
    EXPECT_EQ(nullptr, ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_11A));
    // The first channel of a mode when no number is given.
    EXPECT_EQ(find(5180, IEEE80211_CHAN_A), ieee80211_chan_lookup_ieee_mode(ic(), 0, IEEE80211_MODE_11A));
    // An IBSS radio without IBSS HT takes the legacy channel in auto mode.
    ic()->ic_opmode = IEEE80211_M_IBSS;
    // The same call as the first one of this test; only the radio's operating mode has changed.
    EXPECT_EQ(find(2437, IEEE80211_CHAN_PUREG), ieee80211_chan_lookup_ieee_mode(ic(), 6, IEEE80211_MODE_AUTO));
}

TEST_F(ChannelTable, BandRelativeLookupMovesTheBssChannelFlagsToTheOtherBand)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    vap->iv_bsschan = find(5180, IEEE80211_CHAN_A);
    // 11a flags become the dynamic 2.4 GHz flags; none exist, so flags 0.
    EXPECT_EQ(nullptr, ieee80211_vap_find_chan_ieee(vap, 6));
    // The HT20 flags have a counterpart in both bands, so the lookup works from 5 GHz to channel 6
    // and, below, from 2.4 GHz to channel 40.
    vap->iv_bsschan = find(5180, IEEE80211_CHAN_11NA_HT20);
    EXPECT_EQ(find(2437, IEEE80211_CHAN_11NG_HT20), ieee80211_vap_find_chan_ieee(vap, 6));
    vap->iv_bsschan = find(2412, IEEE80211_CHAN_11NG_HT20);
    EXPECT_EQ(find(5200, IEEE80211_CHAN_11NA_HT20), ieee80211_vap_find_chan_ieee(vap, 40));
}

TEST_F(ChannelTable, DefaultIbssChannel)
{
    // 2457 MHz is channel 10, the first choice. With it barred from starting an IBSS the pick
    // moves to 11 at 2462, and with that barred too to channel 1 at 2412.
    EXPECT_EQ(find(2457, IEEE80211_CHAN_PUREG), ieee80211_pick_default_channel(ic()));
    ic()->ic_feature_flags |= IEEE80211_FEAT_IBSS_HT20;
    EXPECT_EQ(find(2457, IEEE80211_CHAN_11NG_HT20), ieee80211_pick_default_channel(ic()));
    ic()->ic_feature_flags &= ~IEEE80211_FEAT_IBSS_HT20;
    ic()->ic_config.rp_default_chan_mode = 2;
    EXPECT_EQ(find(2457, IEEE80211_CHAN_B), ieee80211_pick_default_channel(ic()));
    // Only the 11b entry is barred, because the mode chosen above makes the pick look at 11b
    // entries.
    find(2457, IEEE80211_CHAN_B)->ic_flagext |= IEEE80211_CHANEXT_NO_IBSS_START;
    EXPECT_EQ(find(2462, IEEE80211_CHAN_B), ieee80211_pick_default_channel(ic()));
    find(2462, IEEE80211_CHAN_B)->ic_flagext |= IEEE80211_CHANEXT_NO_IBSS_START;
    EXPECT_EQ(find(2412, IEEE80211_CHAN_B), ieee80211_pick_default_channel(ic()));
}

TEST_F(ChannelTable, UsableChannel)
{
    EXPECT_EQ(1, ieee80211_channel_is_usable(ic(), 6, 0));
    EXPECT_EQ(0, ieee80211_channel_is_usable(ic(), 100, 1));
    // Channel 100 was refused before because it did not exist; now it does, but as a DFS channel
    // without the clear mark, and is refused still.
    kel_fake::add_channel(ic(), 5500, IEEE80211_CHAN_A, 100, IEEE80211_CHANEXT_DFS);
    EXPECT_EQ(0, ieee80211_channel_is_usable(ic(), 100, 1));
    kel_fake::add_channel(ic(), 5620, IEEE80211_CHAN_A | IEEE80211_CHAN_PASSIVE, 124);
    EXPECT_EQ(0, ieee80211_channel_is_usable(ic(), 124, 1));
    // The setting alone is not enough for a passive channel: the caller must also pass 1 as the
    // last argument, as the next two checks show.
    ic()->ic_config.rp_passive_scan_ok = 1;
    EXPECT_EQ(0, ieee80211_channel_is_usable(ic(), 124, 0));
    EXPECT_EQ(1, wlan_channel_is_usable(ic(), 124, 1));
    // Refused although the entry is neither DFS nor passive and passive channels are permitted by
    // now.
    kel_fake::add_channel(ic(), 5170, IEEE80211_CHAN_A, 34);
    EXPECT_EQ(0, ieee80211_channel_is_usable(ic(), 34, 1));
}

TEST_F(ChannelTable, IeeeListHoldsEachNumberOnce)
{
    uint8_t list[64];
    int32_t n = wlan_get_channel_ieee_list(ic(), 0, list, sizeof(list));
    ASSERT_EQ(17, n);   // 1..13 and 36, 40, 44, 48
    // A set drops duplicates, so an equal size proves that no number occurs twice although most
    // have entries for several modes.
    std::set<uint8_t> seen(list, list + n);
    EXPECT_EQ((size_t)n, seen.size());
    // 16 is one short of the 17 numbers, the smallest shortage there is; the call reports the
    // overflow rather than a shortened count.
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_channel_ieee_list(ic(), 0, list, 16));
    EXPECT_EQ(4, wlan_get_channel_ieee_list(ic(), IEEE80211_MODE_11A, list, sizeof(list)));
}

TEST_F(ChannelTable, IeeeListLeavesOutUnverifiedDfsAndPassiveChannels)
{
    // Three additions that differ in what bars them: DFS not yet clear, DFS with the clear mark,
    // and passive. Only 104 may be listed at first.
    kel_fake::add_channel(ic(), 5500, IEEE80211_CHAN_A, 100, IEEE80211_CHANEXT_DFS);
    kel_fake::add_channel(ic(), 5520, IEEE80211_CHAN_A, 104, IEEE80211_CHANEXT_DFS | IEEE80211_CHANEXT_DFS_CLEAR);
    kel_fake::add_channel(ic(), 5620, IEEE80211_CHAN_A | IEEE80211_CHAN_PASSIVE, 124);
    // The channels were added after attach(), so the set of active channels is built again before
    // the list is read.
    ieee80211_chan_list_setup(ic(), 0);
    uint8_t list[64];
    int32_t n = wlan_get_channel_ieee_list(ic(), IEEE80211_MODE_11A, list, sizeof(list));
    std::set<uint8_t> seen(list, list + n);
    EXPECT_EQ(0u, seen.count(100));
    EXPECT_EQ(1u, seen.count(104));
    EXPECT_EQ(0u, seen.count(124));
    // Takes effect on the next read; the table need not be set up again.
    ic()->ic_config.rp_passive_scan_ok = 1;
    n = wlan_get_channel_ieee_list(ic(), IEEE80211_MODE_11A, list, sizeof(list));
    seen = std::set<uint8_t>(list, list + n);
    EXPECT_EQ(1u, seen.count(124));
}

TEST_F(ChannelTable, ChannelListOverflows)
{
    ieee80211_chan* list[8];
    EXPECT_EQ(4, wlan_get_channel_list(ic(), IEEE80211_MODE_11NA_HT20, list, 8));
    // Four entries into room for three. Mode 0 takes in all modes and overflows even eight places.
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_channel_list(ic(), IEEE80211_MODE_11NA_HT20, list, 3));
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_channel_list(ic(), 0, list, 8));
}

TEST_F(ChannelTable, BssChannelListOfCapacityOneWithTwoVaps)
{
    ieee80211_vap* a = create_vap(IEEE80211_M_HOSTAP);
    ieee80211_vap* b = create_vap(IEEE80211_M_STA);
    // Each vap gets a BSS node, the ready flag and a channel, in different bands, so there are two
    // frequencies to report.
    give_bss_node(a);
    give_bss_node(b);
    a->iv_state_flags |= IEEE80211_VAP_READY;
    b->iv_state_flags |= IEEE80211_VAP_READY;
    a->iv_bsschan = find(2412, IEEE80211_CHAN_PUREG);
    b->iv_bsschan = find(5180, IEEE80211_CHAN_A);

    uint32_t freqs[4] = {};
    // Goes in as the capacity and comes back as the number written, so it has to be set again
    // before each call.
    uint32_t count = 1;
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_bss_chan_list(ic(), freqs, &count));
    // An overflow still fills what fits: one place, holding the frequency of the first vap.
    EXPECT_EQ(1u, count);
    EXPECT_EQ(2412u, freqs[0]);

    count = 4;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_bss_chan_list(ic(), freqs, &count));
    EXPECT_EQ(2u, count);
    count = 0;
    EXPECT_EQ(KEL_STATUS_BUFFER_OVERFLOW, wlan_get_bss_chan_list(ic(), freqs, &count));

    // The same frequency is listed once; a vap on the any-channel value is not.
    b->iv_bsschan = find(2412, IEEE80211_CHAN_11NG_HT20);
    count = 4;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_bss_chan_list(ic(), freqs, &count));
    EXPECT_EQ(1u, count);
    // The any-channel value stands for no entry and has no frequency to report. With both vaps on
    // it the call still succeeds, with a count of 0.
    b->iv_bsschan = IEEE80211_CHAN_ANYC;
    a->iv_bsschan = IEEE80211_CHAN_ANYC;
    count = 4;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_get_bss_chan_list(ic(), freqs, &count));
    EXPECT_EQ(0u, count);
}

// Groups the wlan_set_channel() tests under their own name; it adds nothing to the fixture.
class SetChannel : public ChannelTable {};

TEST_F(SetChannel, RefusesNumbersAbove255)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_channel(vap, 300));
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_channel(vap, 99));   // no such channel
}

TEST_F(SetChannel, AccessPointRefusesAChannelOutsideItsDesiredMode)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    // The wanted mode picks both the entry looked up and the slot of iv_des_chan it is stored in.
    // Channel 6 has no 11a entry, so it is refused; 36 has one.
    vap->iv_des_mode = IEEE80211_MODE_11A;
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_channel(vap, 6));
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(vap, 36));
    EXPECT_EQ(find(5180, IEEE80211_CHAN_A), vap->iv_des_chan[IEEE80211_MODE_11A]);
}

TEST_F(SetChannel, DisallowedChannelIsRefused)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    for (int i = 0; i < ic()->ic_nchans; i++)
        if (ic()->ic_channels[i].ic_ieee == 11)
            ic()->ic_channels[i].ic_flags |= IEEE80211_CHAN_DISALLOWED;
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_channel(vap, 11));
}

TEST_F(SetChannel, StoresTheDesiredChannelOfAnIdleVap)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // An idle vap only notes its wish: the count of calls to the driver must not change. With no
    // mode set, the channel goes into the auto slot.
    int before = fake().set_channel_calls;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(vap, 6));
    EXPECT_EQ(find(2437, IEEE80211_CHAN_11NG_HT20), vap->iv_des_chan[IEEE80211_MODE_AUTO]);
    EXPECT_EQ(before, fake().set_channel_calls);
}

TEST_F(SetChannel, ReadyVapSwitchesTheRadio)
{
    // Needed for the last check, which reads the message of the switch.
    enable_debug(IEEE80211_MSG_STATE);
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    vap->iv_state_flags |= IEEE80211_VAP_READY;
    // Saved before the call, since afterwards it must be found in ic_prevchan.
    ieee80211_chan* old = ic()->ic_curchan;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(vap, 40));
    ieee80211_chan* c = find(5200, IEEE80211_CHAN_11NA_HT20);
    EXPECT_EQ(c, ic()->ic_curchan);
    EXPECT_EQ(old, ic()->ic_prevchan);
    EXPECT_EQ(c, vap->iv_bsschan);
    EXPECT_EQ(IEEE80211_MODE_11NA_HT20, ic()->ic_curmode);
    EXPECT_EQ(1, fake().set_channel_calls);
    // back() on an empty vector is undefined, so the test stops here when nothing was logged.
    ASSERT_FALSE(fake().debug_lines.empty());
    EXPECT_EQ("vap-0: wlan_set_channel switch channel 40\n", fake().debug_lines.back());
}

TEST_F(SetChannel, ApplyChannelFlagSwitchesAnIdleVap)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // Makes the vap switch the radio at once although it is not ready; compare the idle vap above,
    // where nothing reaches the driver.
    vap->iv_flags_ext2 |= IEEE80211_FEXT2_APPLY_CHAN;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(vap, 1));
    EXPECT_EQ(1, fake().set_channel_calls);
}

TEST_F(SetChannel, AnnouncesTheSwitchWhenSwitchesGoThroughAnnouncements)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    vap->iv_state_flags |= IEEE80211_VAP_READY;
    // With this feature the call only starts an announcement: the target is stored with a count of
    // 3, the flag is raised, and the driver is not called yet.
    ic()->ic_feature_flags |= IEEE80211_FEAT_CSA_CHANSWITCH;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(vap, 11));
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_CHANSWITCH);
    EXPECT_EQ(11, ic()->ic_chanswitch_ieee);
    EXPECT_EQ(3, ic()->ic_chanswitch_count);
    EXPECT_EQ(0, fake().set_channel_calls);
}

TEST_F(SetChannel, AnyChannelOnAnAccessPointAndOnAStation)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(ap, -1));
    EXPECT_EQ(IEEE80211_CHAN_ANYC, ap->iv_des_chan[IEEE80211_MODE_AUTO]);

    // A station reapplies its stored channel; with none stored there is
    // nothing to apply.
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    // The auto slot is empty here. In 11b mode the same call succeeds and ends on 2412 MHz,
    // channel 1.
    EXPECT_EQ(KEL_STATUS_INVALID_PARAMETER, wlan_set_channel(sta, -1));
    sta->iv_des_mode = IEEE80211_MODE_11B;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(sta, -1));
    EXPECT_EQ(find(2412, IEEE80211_CHAN_B), sta->iv_des_chan[IEEE80211_MODE_11B]);
}

TEST_F(SetChannel, HalfRateWidthIsAddedToTheLookup)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    // Same number and frequency as the normal 11a channel 36, told apart by the HALF flag alone.
    // Without the radio's width flag the normal entry would be the one stored.
    ieee80211_chan* half = kel_fake::add_channel(ic(), 5180, IEEE80211_CHAN_A | IEEE80211_CHAN_HALF, 36);
    vap->iv_des_mode = IEEE80211_MODE_11A;
    ic()->ic_chan_width_flags = IEEE80211_CHAN_HALF;
    EXPECT_EQ(KEL_STATUS_SUCCESS, wlan_set_channel(vap, 36));
    EXPECT_EQ(half, vap->iv_des_chan[IEEE80211_MODE_11A]);
}

TEST_F(ChannelTable, VapChannelIsTheCurrentOneOnlyWhenReadyOrAsked)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_STA);
    vap->iv_des_mode = IEEE80211_MODE_11A;
    // While the vap is idle, 0 returns its desired channel and 1 the radio's current one. Once it
    // is ready both give the current one.
    EXPECT_EQ(vap->iv_des_chan[IEEE80211_MODE_11A], wlan_vap_get_channel(vap, 0));
    EXPECT_EQ(ic()->ic_curchan, wlan_vap_get_channel(vap, 1));
    vap->iv_state_flags |= IEEE80211_VAP_READY;
    EXPECT_EQ(ic()->ic_curchan, wlan_vap_get_channel(vap, 0));
    EXPECT_EQ(IEEE80211_MODE_11B, wlan_get_current_phymode(vap));
    EXPECT_EQ(ic()->ic_curchan, wlan_get_bss_channel(vap));
    EXPECT_EQ(IEEE80211_MODE_11B, wlan_vap_bsschan_phymode(vap));
    wlan_get_chan_noise(vap, 2412, IEEE80211_CHAN_B);
    wlan_get_current_chain_noise_floor(vap, 0, 1);
    // The two noise reads above are passed on to the driver, each through its own slot and exactly
    // once.
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 53));
    EXPECT_EQ(1, kel_fake::slot_calls(ic(), 54));
}

TEST_F(ChannelTable, ChannelAccessors)
{
    // The any-channel value has to be recognised before any field is read, as there is no entry
    // behind it.
    EXPECT_EQ(-1, wlan_channel_frequency(IEEE80211_CHAN_ANYC));
    EXPECT_EQ(-1, wlan_chan_ieee_number(IEEE80211_CHAN_ANYC));
    ieee80211_chan c{};
    c.ic_freq = 5500;
    c.ic_ieee = 100;
    c.ic_flags = IEEE80211_CHAN_A | IEEE80211_CHAN_PASSIVE;
    c.ic_maxregpower = 24;
    c.ic_flagext = IEEE80211_CHANEXT_DFS;
    EXPECT_EQ(5500, wlan_channel_frequency(&c));
    EXPECT_EQ(100, wlan_chan_ieee_number(&c));
    // The second argument says whether a channel already marked clear still counts as DFS. Before
    // the mark both give 1; after it only the call with 1 does.
    EXPECT_EQ(1, wlan_chan_dfs_test(&c, 1));
    EXPECT_EQ(1, wlan_chan_dfs_test(&c, 0));
    c.ic_flagext |= IEEE80211_CHANEXT_DFS_CLEAR;
    EXPECT_EQ(1, wlan_chan_dfs_test(&c, 1));
    EXPECT_EQ(0, wlan_chan_dfs_test(&c, 0));
    EXPECT_EQ(1, wlan_chan_is_passive(&c));
    EXPECT_EQ(24, wlan_chan_max_regpower(&c));
    EXPECT_EQ(IEEE80211_MODE_11A, wlan_chan_phymode(&c));
    EXPECT_EQ(0, ieee80211_chan_is_5170_5230(&c));
    c.ic_freq = 5190;
    EXPECT_EQ(1, ieee80211_chan_is_5170_5230(&c));
    ieee80211_chan b{};
    b.ic_flags = IEEE80211_CHAN_5GHZ;
    EXPECT_EQ(1, ieee80211_chan_same_band(&c, &b));
    b.ic_flags = IEEE80211_CHAN_2GHZ;
    EXPECT_EQ(0, ieee80211_chan_same_band(&c, &b));
    EXPECT_EQ(6, wlan_freq_to_chan_number(ic(), 2437, IEEE80211_CHAN_2GHZ));
    // The ends of the three valid ranges: 1 to 14, 36 to 48 and 149 to 161. The numbers in the
    // next loop lie outside them, 15 and 0 directly beside the first.
    for (uint32_t n : {1u, 14u, 36u, 48u, 149u, 161u})
        EXPECT_EQ(1, ieee80211_chan_number_valid(n)) << n;
    for (uint32_t n : {0u, 15u, 52u, 165u})
        EXPECT_EQ(0, ieee80211_chan_number_valid(n)) << n;
}

TEST_F(ChannelTable, AutomaticChannelSelectionHooksRefuse)
{
    ieee80211_vap* vap = create_vap(IEEE80211_M_HOSTAP);
    // As a signed 32-bit number the constant is -1073741823, so the negated result expected here
    // is positive.
    EXPECT_EQ(-(int32_t)0xC0000001, spectral_eacs_register_handler(vap));
    EXPECT_EQ(-(int32_t)0xC0000001, spectral_eacs_start(vap));
    // On an idle vap the event only stores the channel as the desired one. On a ready vap, below,
    // it starts an announced switch with a count of 3, without the feature flag that
    // wlan_set_channel() was given for that.
    spectral_eacs_event_handler(vap, 11);
    EXPECT_EQ(find(2462, IEEE80211_CHAN_11NG_HT20), vap->iv_des_chan[IEEE80211_MODE_AUTO]);
    vap->iv_state_flags |= IEEE80211_VAP_READY;
    spectral_eacs_event_handler(vap, 1);
    EXPECT_TRUE(ic()->ic_flags & IEEE80211_F_CHANSWITCH);
    EXPECT_EQ(1, ic()->ic_chanswitch_ieee);
    EXPECT_EQ(3, ic()->ic_chanswitch_count);
}

}  // namespace
}  // namespace umac_test
