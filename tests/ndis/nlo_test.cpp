// The station's network-list offload through OID_DOT11_OFFLOAD_NETWORK_LIST:
// the record's checks, the offload channel list, the schedule of offload
// scans, beacons matched against the list and the early stop of a scan.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_nlo.h"
#include "ndis/extsta/sta_scan.h"
#include "ndis/mp_dot11_records.h"
#include "ndis/mp_named_events.h"
#include "ndis/mp_scan.h"
#include "platform/sim_control.h"
#include "tests/fakes/fake_scan_entry.h"
#include "tests/ndis/nlo_fixture.h"
#include "tests/ndis/oid_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan.h"

namespace ndis_test {
namespace {

// Installs lists through the OID and checks the outcome in the offload state, the adapter's
// indications, a notification event and the scanner's own records. Beacons go in through the
// fixture, while completions and the termination check are called directly, so a test decides when
// each happens. Some conditions are reached by writing state fields by hand. That has to follow
// the install, because an install sets fields such as MatchPending and Iteration afresh. Scan
// timing runs on simulated time, so periods are checked to within a millisecond or two.
TEST_F(NloTest, TheRecordIsCheckedBeforeTheListIsTaken)
{
    ASSERT_NE(nullptr, nlo_) << "the station starts with its offload state";
    // The offload scan's request: an infrastructure wildcard scan of type auto.
    EXPECT_EQ(1u, Dot11U32(nlo_->ScanRequest, DOT11_SCAN_BSS_TYPE));
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(0xFF, nlo_->ScanRequest[DOT11_SCAN_BSSID + i]);
    EXPECT_EQ(3u, Dot11U32(nlo_->ScanRequest, DOT11_SCAN_TYPE));
    EXPECT_EQ(36u, Dot11U32(nlo_->ScanRequest, DOT11_SCAN_PHY_INFOS_OFFSET));
    std::vector<UCHAR> two = offload_list({{"home", {}}, {"work", {}}});
    ASSERT_EQ(176u, two.size());
    // One byte short of 24 + 2 * 76 = 176: the refusal reports the full length as needed and
    // nothing as read, replacing the 99s that install put there.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, install(two, 175));
    EXPECT_EQ(176u, needed_);
    EXPECT_EQ(0u, read_);

    std::vector<UCHAR> bad = two;
    bad[0] = 0x81;
    EXPECT_EQ((NDIS_STATUS)0xC0010015, install(bad));
    // Starting again from the good record leaves one wrong byte at a time, so the second refusal
    // can't come from the first header byte.
    bad = two;
    bad[1] = 0;
    EXPECT_EQ((NDIS_STATUS)0xC0010015, install(bad));

    // A count whose entries would run past 4 GB needs what it says, not a wrapped sum.
    std::vector<UCHAR> huge = offload_list({}, 0, 10, 3, 60, 0x0400'0000);
    // 0x04000000 entries of 76 bytes plus the header come to 5,100,273,688, which would wrap to
    // 805,306,392 in 32 bits. Both exceed the 24 bytes supplied, so the status alone can't tell
    // them apart; the needed length, held at the 32-bit maximum, does.
    EXPECT_EQ((NDIS_STATUS)0xC0010014, install(huge));
    EXPECT_EQ(0xFFFFFFFFu, needed_);

    std::vector<Network> many(129, Network{"n", {}});
    std::vector<UCHAR> over = offload_list(many);
    EXPECT_EQ((NDIS_STATUS)0xC0010015, install(over)) << "the table holds 128 networks";
    EXPECT_EQ(0, nlo_->Active);
    // Dropping one of the 129 networks gives the largest list that is taken, so the two installs
    // sit on either side of the limit.
    many.pop_back();
    std::vector<UCHAR> full = offload_list(many);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, install(full)) << "exactly full";
    EXPECT_EQ(128u, nlo_->EntryCount);
    EXPECT_EQ(1, nlo_->Active);
    std::vector<UCHAR> none = offload_list({});
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(none));
    EXPECT_EQ(0, nlo_->Active) << "an empty list stops the offload";

    // The second argument sets flags and the third clears them. With the radio off the record is
    // still read in full before the refusal, unlike the short record above, and the offload stays
    // inactive.
    MpAtomicModifyFlags(a_, MP_ADAPTER_RADIO_OFF, 0);
    EXPECT_EQ((NDIS_STATUS)0xC0232002, install(two));
    EXPECT_EQ(176u, read_) << "the whole length read first";
    MpAtomicModifyFlags(a_, 0, MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ(0, nlo_->Active);

    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(two));
    EXPECT_EQ(176u, read_);
    EXPECT_EQ(1, nlo_->Active);
    EXPECT_EQ(1, nlo_->MatchPending);
    EXPECT_EQ(2u, nlo_->EntryCount);
    // The record carries seconds and the state milliseconds: the builder's default 10 and 60
    // become 10000 and 60000. Iteration starts at 1, not 0, which matters when it is compared with
    // FastIterations.
    EXPECT_EQ(10000u, nlo_->FastPeriodMs);
    EXPECT_EQ(60000u, nlo_->SlowPeriodMs);
    EXPECT_EQ(3u, nlo_->FastIterations);
    EXPECT_EQ(1u, nlo_->Iteration);
}

// Hints first in their order, then the default table, then the radio's own
// channels; every number once.
TEST_F(NloTest, TheChannelListTakesHintsThenDefaultsThenTheRadiosChannels)
{
    // Hints among the radio's channels (a hint the radio lacks is passed over).
    std::vector<ULONG> radio;
    // Radio entries can share a channel number, so repeats are removed; otherwise first and second
    // might be the same channel and the expected order below would be wrong.
    for (int32_t i = 0; i < ic_->ic_nchans; i++)
        if (std::find(radio.begin(), radio.end(), ic_->ic_channels[i].ic_ieee) == radio.end())
            radio.push_back(ic_->ic_channels[i].ic_ieee);
    ASSERT_GE(radio.size(), 3u);
    const ULONG first = radio[0], second = radio[1], last = radio.back();
    // Traced in order: last is taken, 0 is skipped, first is taken, the second last is a repeat;
    // then 199 is passed over, second is taken and first is a repeat. That leaves last, first,
    // second.
    std::vector<UCHAR> b = offload_list({{"a", {last, 0, first, last}}, {"b", {199, second, first}}});
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
    const std::vector<uint32_t> list = channels();
    ASSERT_GE(list.size(), 38u);
    EXPECT_EQ((std::vector<uint32_t>{last, first, second}), std::vector<uint32_t>(list.begin(), list.begin() + 3));
    // Sorting puts equal numbers side by side for adjacent_find; it works on a copy because the
    // checks below still need the original order.
    std::vector<uint32_t> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "each channel once";
    for (uint32_t c : {1u, 14u, 36u, 40u, 64u, 100u, 140u, 149u, 165u})
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), c)) << c;
    const std::vector<uint32_t> hints{last, first, second};
    const uint32_t first_default = std::find(hints.begin(), hints.end(), 1u) == hints.end() ? 1u : 2u;
    EXPECT_EQ(first_default, list[3]) << "the default table follows the hints";
    EXPECT_EQ(list.end(), std::find(list.begin(), list.end(), 199u));
    for (int32_t i = 0; i < ic_->ic_nchans; i++)
        EXPECT_NE(list.end(), std::find(list.begin(), list.end(), (uint32_t)ic_->ic_channels[i].ic_ieee));
    EXPECT_LE(list.size(), 255u);
    // The scan parameters point at the state's own channel array rather than a copy, so the count
    // has to match whatever list was built there last.
    EXPECT_EQ(nlo_->Channels, nlo_->ScanParams.Params.chan_list);
    EXPECT_EQ((int32_t)list.size(), nlo_->ScanParams.Params.num_channels);
    EXPECT_EQ(20, nlo_->ScanParams.Params.min_dwell_time_active);
    EXPECT_EQ(120, nlo_->ScanParams.Params.max_dwell_time_passive);
}

// Without hints the list opens with the default table: 1 to 14, 36 and 40,
// then further 5 GHz channels, each a channel of the 20 MHz raster.
TEST_F(NloTest, WithoutHintsTheDefaultTableComesFirst)
{
    std::vector<UCHAR> b = offload_list({{"home", {}}});
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
    const std::vector<uint32_t> list = channels();
    ASSERT_GE(list.size(), 38u);
    const std::vector<uint32_t> first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 36, 40};
    EXPECT_EQ(first, std::vector<uint32_t>(list.begin(), list.begin() + 16));
    // The upper 5 GHz block is offset by one from the lower ones: 36 and 100 divide by 4, while
    // 149 and 165 leave a remainder of 1.
    const auto raster = [](uint32_t c) {
        return (c >= 36 && c <= 64 && c % 4 == 0) || (c >= 100 && c <= 144 && c % 4 == 0) ||
               (c >= 149 && c <= 165 && c % 4 == 1);
    };
    for (size_t i = 16; i < 38; i++)
        EXPECT_TRUE(raster(list[i])) << "default " << i << ": " << list[i];
}

// A match is recorded twice over, by list entry and by channel, and the indication is raised again
// for a repeated beacon rather than held to the first.
TEST_F(NloTest, ABeaconOfAListedNetworkMarksItAndItsChannel)
{
    std::vector<UCHAR> b = offload_list({{"home", {1}}, {"work", {6}}});
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
    beacon("elsewhere", 6);
    EXPECT_EQ(0u, changed());
    beacon("work", 6);
    beacon("work", 6);
    EXPECT_EQ(2u, changed()) << "once per frame";
    EXPECT_EQ(0, nlo_->MatchedEntries[0]);
    EXPECT_EQ(1, nlo_->MatchedEntries[1]);
    const std::vector<uint32_t> list = channels();
    // MatchedChannels runs parallel to Channels, so the position of a number in the list is also
    // the index of its mark.
    const size_t six = std::find(list.begin(), list.end(), 6u) - list.begin();
    const size_t one = std::find(list.begin(), list.end(), 1u) - list.begin();
    EXPECT_EQ(1, nlo_->MatchedChannels[six]);
    EXPECT_EQ(0, nlo_->MatchedChannels[one]);
    beacon("work", 6, 0);
    beacon("wor", 6);
    EXPECT_EQ(2u, changed()) << "flag 0 and a prefix match nothing";
}

// Covers the gates that come before the SSID comparison; the beacon is for a listed network
// throughout, so a missing indication is down to a gate.
TEST_F(NloTest, NoBeaconMatchesWithoutSsidMatchingOrWhileMatchDrivenAndAsleep)
{
    std::vector<UCHAR> b = offload_list({{"work", {6}}}, STA_NLO_FLAG_NO_SSID_MATCH);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
    beacon("work", 6);
    EXPECT_EQ(0u, changed());

    // Match-driven without adapter support: no match pending, not woken.
    b = offload_list({{"work", {6}}}, STA_NLO_FLAG_MATCH_DRIVEN);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
    beacon("work", 6);
    EXPECT_EQ(0u, changed());
    // Nothing pending: only a woken station in the middle of a port scan looks.
    STA_SCAN_STATE* s = StaScanState(port_);
    struct Row {
        UCHAR woken;
        uint32_t scan;
        // Further indications this row should add. The adapter's count is cumulative, so seen runs
        // 0, 0, 1 over the three rows.
        size_t matches;
    } const rows[] = {{1, 0, 0}, {0, 7, 0}, {1, 7, 1}};
    size_t seen = 0;
    for (const Row& r : rows) {
        nlo_->Woken = r.woken;
        s->PortScanId = r.scan;
        beacon("work", 6);
        seen += r.matches;
        EXPECT_EQ(seen, changed()) << "woken " << (int)r.woken << " scan " << r.scan;
    }
    // With the port scan and the wake undone, the next beacon can match only through the pending
    // path. The list was installed before support was switched on, so support is looked up when
    // the beacon arrives.
    nlo_->Woken = 0;
    s->PortScanId = 0;
    table().wow.offload_supported = 1;
    beacon("work", 6);
    EXPECT_EQ(seen + 1, changed()) << "a pending match is looked for";
}

// A completed connection tells the companion only of a match-driven list on
// an adapter that offloads it, a completed roam only of a match still
// pending; the scan results are no longer kept for it either way.
TEST_F(NloTest, ConnectionAndRoamingCompletionsTellTheCompanionOfAMatchDrivenList)
{
    KEVENT connected;
    KeInitializeEvent(&connected, SynchronizationEvent, FALSE);
    port_->NotificationEvents[MP_EVENT_NLO_CONNECTED] = {(HANDLE)&connected, &connected};
    struct Row {
        ULONG flags;
        uint32_t supported;
        LONG signalled;
    } const rows[] = {{STA_NLO_FLAG_MATCH_DRIVEN, 1, 1}, {0, 1, 0}, {STA_NLO_FLAG_MATCH_DRIVEN, 0, 0}};
    for (const Row& r : rows) {
        table().wow.offload_supported = r.supported;
        std::vector<UCHAR> b = offload_list({{"work", {6}}}, r.flags);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
        // Reading the event's state does not consume the signal, so without this a signal from one
        // row would carry into the next.
        KeClearEvent(&connected);
        StaNloOnConnectionCompletion(port_);
        EXPECT_EQ(r.signalled, KeReadStateEvent(&connected)) << r.flags << " " << r.supported;
        EXPECT_EQ(r.signalled ? 0 : 1, nlo_->MatchPending) << r.flags << " " << r.supported;
        EXPECT_EQ(1, nlo_->ResultsConsumed);
    }
    // A roaming completion tells it only while the match is still pending.
    table().wow.offload_supported = 1;
    for (const UCHAR pending : {1, 0}) {
        std::vector<UCHAR> b = offload_list({{"work", {6}}}, STA_NLO_FLAG_MATCH_DRIVEN);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
        // Written after the install, which itself leaves a match pending; set earlier, the 0 case
        // would be lost.
        nlo_->MatchPending = pending;
        KeClearEvent(&connected);
        StaNloOnRoamingCompletion(port_);
        EXPECT_EQ(pending, KeReadStateEvent(&connected)) << "pending " << (int)pending;
        EXPECT_EQ(0, nlo_->MatchPending);
        EXPECT_EQ(1, nlo_->ResultsConsumed);
    }
    // The event lives on this test's stack, so the port must let go of it before the test returns.
    port_->NotificationEvents[MP_EVENT_NLO_CONNECTED] = {nullptr, nullptr};
}

// Connected, a beacon only ends the pending match: the companion hears of
// the connection, nothing is indicated.
TEST_F(NloTest, ABeaconWhileConnectedEndsThePendingMatch)
{
    table().wow.offload_supported = 1;
    std::vector<UCHAR> b = offload_list({{"work", {6}}}, STA_NLO_FLAG_MATCH_DRIVEN);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
    KEVENT connected;
    KeInitializeEvent(&connected, SynchronizationEvent, FALSE);
    port_->NotificationEvents[2] = {(HANDLE)&connected, &connected};
    // Both states are set by hand in place of a real connection; TearDown returns them to 0.
    StaOf(port_)->Conn.ConnState = STA_CONN_STATE_CONNECTED;
    StaOf(port_)->Conn.AssocState = STA_ASSOC_STATE_ASSOCIATED;
    beacon("work", 6);
    EXPECT_EQ(0u, changed());
    EXPECT_EQ(1, KeReadStateEvent(&connected));
    EXPECT_EQ(0, nlo_->MatchPending);
    EXPECT_EQ(1, nlo_->ResultsConsumed);
    port_->NotificationEvents[2] = {nullptr, nullptr};
}

// Installing starts the schedule: fast scans, then slow ones; clearing the
// list cancels the running offload scan and stops the offload.
TEST_F(NloTest, OffloadScansFollowTheFastThenTheSlowPeriod)
{
    // Two seconds between fast scans, two fast iterations, then 30 seconds between slow ones.
    std::vector<UCHAR> b = offload_list({{"work", {6}}}, 0, 2, 2, 30);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
    STA_SCAN_STATE* s = StaScanState(port_);
    EXPECT_EQ(0u, nlo_->ScanId);
    plat::run_for_ms(1999);
    EXPECT_EQ(0u, nlo_->ScanId) << "not before the fast period";
    plat::run_for_ms(2);
    ASSERT_NE(0u, nlo_->ScanId) << "the first offload scan";
    EXPECT_TRUE(s->Flags & STA_SCAN_NLO_RUNNING);
    ieee80211_scan_request_info info{};
    EXPECT_EQ(0, wlan_scan_get_request_info(port_->Vap, nlo_->ScanId, &info));
    EXPECT_EQ(3, info.priority) << "the fast phase";

    // Its completion re-arms the fast period while below the fast iterations.
    StaOnNloScanComplete(port_, 0);
    // Iteration was 1, below the 2 fast iterations, so this completion counts up and arms another
    // 2-second wait. The scan that follows starts at iteration 2 and already has the lower
    // priority, although the fast period led to it.
    EXPECT_EQ(2u, nlo_->Iteration);
    EXPECT_FALSE(s->Flags & STA_SCAN_NLO_RUNNING);
    // The completion was called by hand, so the scanner still holds the request; cancelling it
    // clears the way for the next offload scan.
    wlan_scan_cancel(port_->Vap, nlo_->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    plat::run_for_ms(2001);
    ASSERT_NE(0u, nlo_->ScanId);
    EXPECT_EQ(0, wlan_scan_get_request_info(port_->Vap, nlo_->ScanId, &info));
    EXPECT_EQ(2, info.priority) << "the fast iterations are made";
    StaOnNloScanComplete(port_, 0);
    EXPECT_EQ(2u, nlo_->Iteration) << "the slow phase counts no further";
    wlan_scan_cancel(port_->Vap, nlo_->Requestor, IEEE80211_SCAN_ID_VAP_ALL, IEEE80211_SCAN_CANCEL_WAIT);
    // 29000 ms falls short of the 30-second period and the further 1001 ms goes just past it,
    // which also shows that the 2-second period is no longer used.
    plat::run_for_ms(29000);
    EXPECT_EQ(0u, nlo_->ScanId) << "the slow period";
    plat::run_for_ms(1001);
    ASSERT_NE(0u, nlo_->ScanId);
    // Clearing the list resets ScanId, so the number is kept to ask the scanner about that scan
    // afterwards.
    const uint32_t running = nlo_->ScanId;

    std::vector<UCHAR> clear = offload_list({});
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(clear));
    EXPECT_NE(0, wlan_scan_get_request_info(port_->Vap, running, &info)) << "cancelled";
    EXPECT_TRUE(s->Flags & STA_SCAN_NLO_STOPPED);
    EXPECT_FALSE(s->Flags & STA_SCAN_NLO_RUNNING);
    EXPECT_EQ(0, nlo_->Active);
    EXPECT_EQ(1, nlo_->ResultsConsumed);
    // Twice the slow period, long enough for a timer left armed by the clear to show itself.
    plat::run_for_ms(60000);
    EXPECT_EQ(0u, nlo_->ScanId) << "no offload scan after the clear";
}

// List order is preference order: a match on a later entry ends the scan once the earlier entry's
// hint channel has been covered without finding it. The conditions are added one at a time.
TEST_F(NloTest, AMatchEndsAnOffloadScanOnlyWhileArmed)
{
    table().wow.offload_supported = 1;
    std::vector<UCHAR> b = offload_list({{"home", {1}}, {"work", {6}}}, STA_NLO_FLAG_MATCH_DRIVEN);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, install(b));
    EXPECT_EQ(0, StaNloMatchTermination(port_)) << "not armed";
    nlo_->TerminationArmed = 1;
    EXPECT_EQ(0, StaNloMatchTermination(port_)) << "the first entry's hint channel is still to be seen";
    nlo_->MatchedEntries[1] = 1;
    EXPECT_EQ(0, StaNloMatchTermination(port_)) << "a later match waits for the first entry's hint channel";
    const std::vector<uint32_t> list = channels();
    // Channel 1 now counts as seen while MatchedEntries[0] is still 0, so \"home\" was not found
    // there and the match on \"work\" can stand.
    nlo_->MatchedChannels[std::find(list.begin(), list.end(), 1u) - list.begin()] = 1;
    EXPECT_EQ(1, StaNloMatchTermination(port_)) << "the second entry matched";
    // Everything else that allowed the early stop is still in place, so the 0 comes from the
    // pending flag alone.
    nlo_->MatchPending = 0;
    EXPECT_EQ(0, StaNloMatchTermination(port_)) << "nothing pending";
}

}  // namespace
}  // namespace ndis_test
