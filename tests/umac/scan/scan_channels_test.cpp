// The scanner's channel lists: every channel the radio may scan in the
// scanner's order, and the channels a request visits.
#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"

namespace umac_test {
namespace {

using Names = std::vector<std::string>;
using kel_fake::add_channel;

// A frequency alone doesn't identify a record, as the radio table holds several for 2412, 2462,
// 5180 and 5260; the flags tell which one was chosen.
struct Entry {
    uint16_t freq;
    uint32_t flags;
    bool operator==(const Entry& o) const { return freq == o.freq && flags == o.flags; }
};

std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    // std::hex stays in force on the stream, so without std::dec the next frequency would print in
    // hexadecimal.
    return os << e.freq << "/0x" << std::hex << e.flags << std::dec;
}

// Replaces the radio's channels with a table of competing records, so that the tests can see which
// record the scanner picks for each frequency and in what order it lists them.
class ScanAllChannels : public ScanTest {
protected:
    void configure_radio() override
    {
        ieee80211_radio* r = ic();
        r->ic_nchans = 0;
        // The records are deliberately not in order of preference: the chosen one is the last of
        // three for 2412 but the second of three for 2462, and the quarter-width 5260 record comes
        // before the half-width one. Picking simply the first or last match would fail.
        add_channel(r, 2412, IEEE80211_CHAN_B, 1);
        add_channel(r, 2412, IEEE80211_CHAN_PUREG, 1);
        add_channel(r, 2412, IEEE80211_CHAN_11NG_HT20, 1);
        add_channel(r, 2437, IEEE80211_CHAN_B, 6);
        add_channel(r, 2462, IEEE80211_CHAN_PUREG, 11);
        add_channel(r, 2462, IEEE80211_CHAN_G, 11);
        add_channel(r, 2462, IEEE80211_CHAN_B, 11);
        add_channel(r, 2484, IEEE80211_CHAN_B, 14);
        add_channel(r, 5180, IEEE80211_CHAN_A, 36);
        add_channel(r, 5180, IEEE80211_CHAN_11NA_HT20, 36);
        add_channel(r, 5260, IEEE80211_CHAN_A, 52);
        add_channel(r, 5260, IEEE80211_CHAN_A | IEEE80211_CHAN_QUARTER, 52);
        add_channel(r, 5260, IEEE80211_CHAN_A | IEEE80211_CHAN_HALF, 52);
        add_channel(r, 5745, IEEE80211_CHAN_A | IEEE80211_CHAN_PASSIVE, 149);
        add_channel(r, 5000, IEEE80211_CHAN_A, 200);   // not a scan frequency
    }
    // The passive bit is masked out, so the 5745 record, added with it, compares equal to a plain
    // IEEE80211_CHAN_A entry.
    std::vector<Entry> all()
    {
        std::vector<Entry> out;
        for (uint16_t i = 0; i < scanner()->ss_num_all_channels; i++)
            out.push_back({scanner()->ss_all_channels[i]->ic_freq,
                           scanner()->ss_all_channels[i]->ic_flags & ~(uint32_t)IEEE80211_CHAN_PASSIVE});
        return out;
    }
};

TEST_F(ScanAllChannels, FollowTheScannerOrderPreferringHt20WithNarrowChannelsLast)
{
    // Nine of the fifteen records remain. Two duplicates go at 2412, two at 2462 and one at 5180,
    // and 5000 is dropped altogether. The three 5260 records all stay, because half and quarter
    // width count as entries of their own.
    EXPECT_EQ((std::vector<Entry>{
                  {2412, IEEE80211_CHAN_11NG_HT20},
                  {2437, IEEE80211_CHAN_B},
                  {2462, IEEE80211_CHAN_G},
                  {5260, IEEE80211_CHAN_A},
                  {5180, IEEE80211_CHAN_11NA_HT20},
                  {2484, IEEE80211_CHAN_B},
                  {5745, IEEE80211_CHAN_A},
                  {5260, IEEE80211_CHAN_A | IEEE80211_CHAN_HALF},
                  {5260, IEEE80211_CHAN_A | IEEE80211_CHAN_QUARTER},
              }),
              all());
    EXPECT_EQ(9, wlan_scan_get_num_channels(vap_));
}

TEST_F(ScanAllChannels, WithoutHt20InABandTheLegacyRecordsServe)
{
    for (int i = 0; i < ic()->ic_nchans; i++) {
        if (ic()->ic_channels[i].ic_flags & IEEE80211_CHAN_HT20)
            ic()->ic_channels[i].ic_flags &= ~(uint32_t)IEEE80211_CHAN_HT20;   // band flag only
    }
    // The channel flags were edited in place, so the radio's channel list is set up again and the
    // scanner's list refreshed from it before all() is read.
    ieee80211_chan_list_setup(ic(), 0);
    wlan_scan_update_all_channels(vap_);
    const std::vector<Entry> got = all();
    // Stops the test here if the list is too short for got[4] to be read.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ((Entry{2412, IEEE80211_CHAN_PUREG}), got[0]);
    EXPECT_EQ((Entry{5180, IEEE80211_CHAN_A}), got[4]);
}

TEST_F(ScanAllChannels, NoBandListOfBothBandsVisitsInTheScannerOrder)
{
    // No channels are passed, so the scan walks the scanner's own list. 5260 shows up three times
    // because the full, half and quarter-width entries share that frequency.
    ieee80211_scan_params p = base_params();
    p.min_dwell_time_active = 20;
    uint32_t id = start(p);
    run(2000);
    EXPECT_EQ((std::vector<uint16_t>{2412, 2437, 2462, 5260, 5180, 2484, 5745, 5260, 5260}), visited(id));
    EXPECT_NE(0u, wlan_scan_get_last_full_scan_time(vap_)) << "every channel visited";
}

class ScanRequestChannels : public ScanTest {};

// One row of the table: the channels may be given as channel numbers or as frequencies, and visits
// lists the expected frequencies in order.
struct ListCase {
    const char* desc;
    std::vector<uint32_t> channels;
    uint32_t bands;
    std::vector<uint16_t> visits;   // empty: refused
};

// ScanTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ScanRequestChannelList : public ScanTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ScanRequestChannelList, VisitsTheRequestedChannelsThatFitTheBands)
{
    const ListCase& c = GetParam();
    ieee80211_scan_params p = base_params(c.channels);
    // Both band bits are cleared first, so the row's bands are the only ones in the request.
    p.flags = (p.flags & ~(uint32_t)(IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ)) | c.bands;
    p.min_dwell_time_active = 20;
    uint32_t id = start(p);
    run(2000);
    // start() still gives an id for a request that can't run; the refusal shows up as a single
    // event for that id.
    if (c.visits.empty())
        EXPECT_EQ((Names{"DEQUEUED/RUN_FAILED"}), names(id, true));
    else
        EXPECT_EQ(c.visits, visited(id));
}

const uint32_t kBoth = IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ;

// Channels outside the bands are dropped silently, and the request fails only when none is left:
// {1, 6, 36} on 2 GHz still visits two, while {36, 40} visits none. Duplicates are kept, so 5200
// is visited twice. The descriptions become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanRequestChannelList,
    ::testing::Values(ListCase{"ieee_numbers", {1, 6, 36}, kBoth, {2412, 2437, 5180}},
                      ListCase{"ieee_numbers_2ghz_only", {1, 6, 36}, IEEE80211_SCAN_2GHZ, {2412, 2437}},
                      ListCase{"frequencies_and_duplicates", {5200, 2412, 5200}, kBoth, {5200, 2412, 5200}},
                      ListCase{"only_unknown_frequencies", {5000, 165, 2300}, kBoth, {}},
                      ListCase{"only_the_other_band", {36, 40}, IEEE80211_SCAN_2GHZ, {}}),
    [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ScanRequestChannels, FiveGigahertzVapAskingForTwoGigahertzWithoutAListGetsFiveGigahertz)
{
    vap_->iv_scan_band = 2;
    ieee80211_scan_params p = base_params();
    // Without the 5 GHz bit the request conflicts with the vap's band. As it names no channels,
    // the scanner falls back to the 5 GHz ones.
    p.flags = (p.flags & ~(uint32_t)IEEE80211_SCAN_5GHZ);
    p.min_dwell_time_active = 20;
    uint32_t id = start(p);
    run(2000);
    EXPECT_EQ((std::vector<uint16_t>{5180, 5200, 5220, 5240}), visited(id));

    // With an explicit list there is no such fallback: channels 1 and 6 are both dropped and the
    // empty request is refused.
    ieee80211_scan_params listed = base_params({1, 6});
    listed.flags &= ~(uint32_t)IEEE80211_SCAN_5GHZ;
    uint32_t refused = start(listed);
    run(100);
    EXPECT_EQ((Names{"DEQUEUED/RUN_FAILED"}), names(refused, true));
}

TEST_F(ScanRequestChannels, TwoGigahertzVapLosesTheFiveGigahertzChannels)
{
    vap_->iv_scan_band = 1;
    // The bands are mixed so that the result also shows the remaining channels keeping their
    // requested order.
    ieee80211_scan_params p = base_params({36, 1, 40, 6});
    p.min_dwell_time_active = 20;
    uint32_t id = start(p);
    run(2000);
    EXPECT_EQ((std::vector<uint16_t>{2412, 2437}), visited(id));
}

TEST_F(ScanRequestChannels, ResumableScanWithASavedIndexPastTheListStartsAtZero)
{
    auto resumable = [this]() {
        ieee80211_scan_params p = base_params({1, 6, 11});
        p.internal_scan_mode = 2;
        p.min_dwell_time_active = 20;
        return start(p);
    };
    // The list has three entries, so a saved index of 7 points past its end.
    vap_->iv_scan_resume_idx = 7;
    uint32_t id = resumable();
    // This is shorter than the first channel's dwell of 20, so the 0 seen next comes from the
    // start of the request and not from reaching the end of the list.
    run(10);
    EXPECT_EQ(0, vap_->iv_scan_resume_idx) << "reset when the request starts";
    run(2000);
    EXPECT_EQ((std::vector<uint16_t>{2412, 2437, 2462}), visited(id));
    EXPECT_EQ(0, vap_->iv_scan_resume_idx) << "the end of the list saves 0";

    // An index inside the list is honoured: the scan begins at its second entry and doesn't go
    // back for channel 1.
    vap_->iv_scan_resume_idx = 1;
    uint32_t second = resumable();
    run(2000);
    EXPECT_EQ((std::vector<uint16_t>{2437, 2462}), visited(second));
}

TEST_F(ScanRequestChannels, ExtraElementsGoIntoEveryProbeAndTheBufferGrowsOnlyWhenNeeded)
{
    // The 40 bytes go first, so the 4 bytes of the second request fit in the same buffer and the
    // pointer must not change.
    uint8_t big[40], small[4] = {0xDD, 0x02, 0x11, 0x22};
    memset(big, 0x42, sizeof(big));
    ieee80211_scan_params p = base_params({1});
    p.ie_data = big;
    p.ie_len = sizeof(big);
    start(p);
    run(1000);
    uint8_t* const buffer = scanner()->ss_ie_data;
    ieee80211_scan_params q = base_params({6});
    q.ie_data = small;
    q.ie_len = sizeof(small);
    start(q);
    run(1000);
    EXPECT_EQ(buffer, scanner()->ss_ie_data) << "reused";
    const auto& probes = kel_fake::umac_services().probes;
    ASSERT_EQ(2u, probes.size());
    EXPECT_EQ(std::vector<uint8_t>(big, big + sizeof(big)), probes[0].ie);
    // Only ie_len bytes are sent, with no tail left over from the longer first request.
    EXPECT_EQ(std::vector<uint8_t>(small, small + sizeof(small)), probes[1].ie);
    EXPECT_EQ("", probes[0].ssid) << "the wildcard SSID";
    EXPECT_EQ(0xff, probes[0].bssid[0]) << "the broadcast BSSID";
}

}  // namespace
}  // namespace umac_test

namespace umac_test {
namespace {

class ScannerAttach : public UmacTest {};

// Every allocation of the attach fails once in turn: either nothing is left
// (0x3FFFFF66, handle empty) or the scanner stands without its scheduler.
TEST_F(ScannerAttach, EveryFailedAllocationUnwindsOrLeavesAScannerThatDetaches)
{
    attach();
    // Taken after attach(), so the fixture's own allocations are part of the baseline and every
    // round must return to it.
    const size_t before = plat::outstanding_allocations();
    bool attached = false;
    // n moves the failure one allocation further each round. Once n exceeds the number of
    // allocations the attach makes, nothing fails and the loop ends; the bound of 40 stops it if
    // that never happens.
    for (uint64_t n = 1; !attached && n < 40; n++) {
        ieee80211_scanner* h = nullptr;
        plat::fail_nth_allocation(n);
        const int rc = ieee80211_scan_attach(&h, ic(), ic()->ic_osdev, ieee80211_vap_is_ready, nullptr, nullptr);
        // Turns the injection off again, so that a failure not yet used up can't hit the detach or
        // a later step.
        plat::fail_nth_allocation(0);
        if (rc == 0) {
            attached = true;
            ASSERT_NE(nullptr, h);
            EXPECT_NE(nullptr, h->ss_scheduler);
        } else {
            EXPECT_EQ(IEEE80211_E_NOMEM, rc) << n;
            // An error return can still leave a handle behind, so the caller has to look at the
            // handle and not just at rc to know whether a detach is due.
            if (h) {
                EXPECT_EQ(nullptr, h->ss_scheduler) << n;
            }
        }
        if (h) {
            EXPECT_EQ(0, ieee80211_scan_detach(&h));
        }
        // Holds on both paths: a failed attach left the handle empty, or the detach has cleared
        // it.
        EXPECT_EQ(nullptr, h);
        EXPECT_EQ(before, plat::outstanding_allocations()) << "after failing allocation " << n;
    }
    EXPECT_TRUE(attached);
}

TEST_F(ScannerAttach, SecondAttachAndDetachWithoutAScannerAreRefused)
{
    attach();
    // An attach takes only an empty handle, and here attach() has already filled it. The
    // scheduler's handle follows the same rule below.
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_scan_attach(&ic()->ic_scanner, ic(), ic()->ic_osdev, nullptr, nullptr, nullptr));
    ieee80211_scanner* none = nullptr;
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_scan_detach(&none));
    ieee80211_scan_scheduler* no_scheduler = nullptr;
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_scan_scheduler_detach(&no_scheduler));
    EXPECT_EQ(IEEE80211_E_NOENT,
              ieee80211_scan_scheduler_attach(&ic()->ic_scanner->ss_scheduler, ic()->ic_scanner, ic(), ic()->ic_osdev));
}

}  // namespace
}  // namespace umac_test
