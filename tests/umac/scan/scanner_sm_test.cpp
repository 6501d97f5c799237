// The scanner's state machine: main roads, probing and dwell, returns home,
// off-channel refusals, the end of a scan, stop and its edges.
#include <algorithm>

#include "tests/umac/scan/scan_fixture.h"
#include "umac/channel/ieee80211_channel.h"

namespace umac_test {
namespace {

using Names = std::vector<std::string>;
using kel_fake::BsschanReply;
using kel_fake::OffchanOutcome;
using kel_fake::OffchanReply;
using kel_fake::resmgr_fake;
using kel_fake::slot_calls;
using kel_fake::umac_services;

// Fixture for the state machine tests. Scripted replies of the fake resource manager decide how
// requests for off-channel time and for the home channel end, and the fakes record each request
// and probe with its time. Tests then compare events, states and times, often to the millisecond.
class ScannerMachine : public ScanTest {
protected:
    // Marks every record of the frequency (the scanner keeps pointers to them).
    void mark_channel(uint16_t freq, uint32_t flags, uint8_t flagext)
    {
        for (int i = 0; i < ic()->ic_nchans; i++) {
            if (ic()->ic_channels[i].ic_freq == freq) {
                // The bits are added to those already set. Marks must be in place before the scan
                // visits the channel.
                ic()->ic_channels[i].ic_flags |= flags;
                ic()->ic_channels[i].ic_flagext |= flagext;
            }
        }
    }
    std::vector<int64_t> probe_times()
    {
        std::vector<int64_t> out;
        for (const auto& p : umac_services().probes)
            out.push_back(p.at_ms);
        return out;
    }
    // The fake records requests for the home channel in the same list, so they are filtered out
    // here.
    std::vector<int64_t> offchan_times()
    {
        std::vector<int64_t> out;
        for (const auto& r : resmgr_fake().requests)
            if (r.offchan)
                out.push_back(r.at_ms);
        return out;
    }
    // A connected station's background request that leaves home at once.
    ieee80211_scan_params background_params(std::vector<uint32_t> channels)
    {
        ieee80211_scan_params p = base_params(std::move(channels));
        p.type = IEEE80211_SCAN_BACKGROUND;
        // With no beacons to wait for at home, the other conditions alone decide when the scanner
        // leaves again. OwnBeaconsAtHomeLetTheScannerLeaveBeforeTheBeaconTimeout sets a count.
        p.min_beacon_count = 0;
        return p;
    }
};

TEST_F(ScannerMachine, ForegroundScanWithNoVapUpChangesChannelsItself)
{
    // make_ready() is not called, so no vap is up. Power save is paused to show that the end of
    // the scan doesn't unpause it in that case.
    pause_power_save(vap_);
    ieee80211_scan_params p = base_params({1, 6, 11});
    uint32_t id = start(p);
    run(2000);
    // A noise floor event closes each visit except the last, which goes directly to COMPLETED.
    EXPECT_EQ((Names{"STARTED/NONE", "FOREIGN_CHANNEL/NONE", "FOREIGN_CHANNEL_GET_NF/COMPLETED", "FOREIGN_CHANNEL/NONE",
                     "FOREIGN_CHANNEL_GET_NF/COMPLETED", "FOREIGN_CHANNEL/NONE", "COMPLETED/COMPLETED"}),
              names(id, true));
    EXPECT_EQ((std::vector<uint16_t>{2412, 2437, 2462}), visited(id));
    // FOREIGN_CHANNEL is entered once for each channel, while traffic is suspended just once.
    EXPECT_EQ((Names{"IDLE", "SUSPENDING_TRAFFIC", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL", "IDLE"}),
              states());
    // One off-channel period covers all three channels, because a foreground scan doesn't go home
    // in between.
    EXPECT_EQ(1, resmgr_fake().offchan_requests());
    EXPECT_EQ(1, slot_calls(ic(), 26)) << "ic_scan_end";
    EXPECT_EQ(1, slot_calls(ic(), 117)) << "ic_scan_antdiv_resume";
    EXPECT_EQ(0, power_notes_.count(POWER_STA_UNPAUSE_COMPLETE, 0)) << "no vap up";
    EXPECT_EQ(IEEE80211_SCAN_STATE_HOME_READY | IEEE80211_SCAN_STATE_ON_HOME, scanner()->ss_state);
    for (const ScanEventRec& e : events_)
        EXPECT_EQ(vap_, e.vap) << ieee80211_scan_event_name(e.type) << " goes to the scan's vap";
}

TEST_F(ScannerMachine, BackgroundScanRestsHomeBetweenChannelsAndWaitsForTheHomeChannelAtTheEnd)
{
    make_ready(vap_, 1);
    // The first reply serves the rest at home between the two visits. The second accepts the
    // request at the end of the scan but never confirms it, which leaves the scanner in
    // TERMINATING until its own time limit.
    resmgr_fake().bsschan_script = {BsschanReply{}, BsschanReply{kel_fake::kResmgrPending, false, 0}};
    ieee80211_scan_params p = background_params({6, 11});
    uint32_t id = start(p);
    run(4000);
    ASSERT_EQ((Names{"STARTED", "FOREIGN_CHANNEL", "HOME_CHANNEL", "FOREIGN_CHANNEL", "COMPLETED"}), names(id));
    // The return between visits passes through RESUMING_TRAFFIC and BSS_CHANNEL, the final one
    // through TERMINATING.
    EXPECT_EQ((Names{"IDLE", "SUSPENDING_TRAFFIC", "FOREIGN_CHANNEL", "RESUMING_TRAFFIC", "BSS_CHANNEL",
                     "SUSPENDING_TRAFFIC", "FOREIGN_CHANNEL", "TERMINATING", "IDLE"}),
              states());
    const ScanEventRec* home = find(id, IEEE80211_SCAN_HOME_CHANNEL);
    ASSERT_NE(nullptr, home);
    // 2412 MHz is channel 1, the home channel given to make_ready().
    EXPECT_EQ(2412, home->freq);
    // The second visit ends at its minimum dwell; the end waits 1500 ms for
    // a confirmation that never comes.
    EXPECT_EQ(events_[3].at_ms + p.min_dwell_time_active + 1500, at(id, IEEE80211_SCAN_COMPLETED));
    EXPECT_EQ(0, slot_calls(ic(), 26)) << "returned through the resource manager";
}

TEST_F(ScannerMachine, PassiveRequestNeverProbes)
{
    ieee80211_scan_params p = base_params({1, 36});
    // The broadcast probe flag is set on purpose: PASSIVE has to win over it. Both bands are named
    // because the list holds one channel of each.
    p.flags = IEEE80211_SCAN_PASSIVE | IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ | IEEE80211_SCAN_ADD_BCAST_PROBE;
    uint32_t id = start(p);
    run(50);
    // A received frame releases the probes on a marked channel, as ScannerWaitsForAFrame shows.
    // For a passive request it must change nothing.
    ieee80211_scan_receive_beacon(scanner(), 0);
    run(1500);
    ASSERT_EQ((Names{"STARTED", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL", "COMPLETED"}), names(id));
    EXPECT_TRUE(umac_services().probes.empty());
    EXPECT_EQ(events_[1].at_ms + 115, events_[2].at_ms) << "passive minimum dwell";
}

// A mark on a channel that forbids sending until a frame has been heard there. It sits either in
// ic_flags or in ic_flagext, and both should have the same effect.
struct MarkCase {
    const char* desc;
    uint32_t flags;
    uint8_t flagext;
};

class ScannerWaitsForAFrame : public ScannerMachine, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(ScannerWaitsForAFrame, ThenProbesEveryPairOnceWithActiveDwell)
{
    mark_channel(2437, GetParam().flags, GetParam().flagext);
    ieee80211_scan_params p = base_params({6});
    // Without this, a broadcast probe would be added to the four pairs counted below.
    p.flags &= ~(uint32_t)IEEE80211_SCAN_ADD_BCAST_PROBE;
    p.num_ssid = 2;
    p.ssid_list[0] = {1, {'a'}};
    p.ssid_list[1] = {1, {'b'}};
    p.num_bssid = 2;
    // The first BSSID is broadcast, the second a single access point. Two SSIDs times two BSSIDs
    // make the four probes.
    memset(p.bssid_list[0], 0xff, 6);
    const uint8_t ap[6] = {0x00, 0x0a, 0x4b, 0x45, 0x00, 0x77};
    memcpy(p.bssid_list[1], ap, 6);
    p.min_dwell_time_active = 60;
    uint32_t id = start(p);
    run(40);
    ASSERT_EQ((Names{"STARTED", "FOREIGN_CHANNEL"}), names(id));
    EXPECT_TRUE(umac_services().probes.empty()) << "nothing before a frame";
    const int64_t frame_at = now();
    ieee80211_scan_receive_beacon(scanner(), 0);
    // A second frame in the same visit must not trigger the probes again.
    ieee80211_scan_receive_beacon(scanner(), 0);
    run(500);
    const auto& probes = umac_services().probes;
    ASSERT_EQ(4u, probes.size()) << "once per (SSID, BSSID) pair, one frame per visit";
    // The SSID is the outer loop and the BSSID the inner one: both BSSIDs for "a", then both for
    // "b".
    const char* order[4][2] = {{"a", "ff"}, {"a", "ap"}, {"b", "ff"}, {"b", "ap"}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(order[i][0], probes[i].ssid) << i;
        // The first byte is enough to tell the two BSSIDs apart: 0xff for broadcast, 0x00 for the
        // access point.
        EXPECT_EQ(std::string(order[i][1]) == "ff" ? 0xff : 0x00, probes[i].bssid[0]) << i;
        EXPECT_EQ(0, memcmp(probes[i].destination, probes[i].bssid, 6)) << i;
        EXPECT_EQ(2437, probes[i].freq);
        EXPECT_EQ(frame_at, probes[i].at_ms);
    }
    const ScanEventRec* done = find(id, IEEE80211_SCAN_COMPLETED);
    ASSERT_NE(nullptr, done);
    // The minimum dwell counts from the frame and not from the arrival: a frame 40 ms after the
    // start ends the scan at 100 ms, not at 60.
    EXPECT_EQ(frame_at + 60, done->at_ms) << "active minimum from the frame on";
}

INSTANTIATE_TEST_SUITE_P(Marks, ScannerWaitsForAFrame,
                         ::testing::Values(MarkCase{"passive", IEEE80211_CHAN_PASSIVE, 0},
                                           MarkCase{"radar", 0, IEEE80211_CHANEXT_RADAR}),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ScannerMachine, EqualDwellTimesScheduleOnlyTheMaximum)
{
    ieee80211_scan_params p = base_params({1, 6});
    p.flags = IEEE80211_SCAN_PASSIVE | IEEE80211_SCAN_2GHZ;
    p.min_dwell_time_passive = p.max_dwell_time_passive = 100;
    uint32_t id = start(p);
    run(1000);
    // STARTED, two visits with one noise floor event between them, and COMPLETED. The indexes used
    // below rely on this order.
    ASSERT_EQ(5u, events_.size());
    ASSERT_EQ(IEEE80211_SCAN_COMPLETED, events_.back().type);
    const Names d = delivered();
    // One maximum dwell timer fires for each channel. A minimum timer for the same moment would
    // make the scanner decide twice, so none may be delivered.
    EXPECT_EQ(2, std::count(d.begin(), d.end(), "MAXDWELL_EXPIRE"));
    EXPECT_EQ(0, std::count(d.begin(), d.end(), "MINDWELL_EXPIRE"));
    EXPECT_EQ(events_[1].at_ms + 100, at(id, IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF));
}

TEST_F(ScannerMachine, RepeatedProbesAtArrivalAndAfterTheRepeatTimeThenTheDecisionAtTheMinimum)
{
    ieee80211_scan_params p = base_params({6});
    // The arrival probe is followed by one at 50 ms. The expected list has no third probe at 100
    // ms, although the visit lasts until 105 ms.
    p.min_dwell_time_active = 105;
    p.repeat_probe_time = 50;
    uint32_t id = start(p);
    run(1000);
    const int64_t arrived = at(id, IEEE80211_SCAN_FOREIGN_CHANNEL);
    EXPECT_EQ((std::vector<int64_t>{arrived, arrived + 50}), probe_times());
    EXPECT_EQ(arrived + 105, at(id, IEEE80211_SCAN_COMPLETED));
    const Names d = delivered();
    EXPECT_EQ(1, std::count(d.begin(), d.end(), "PROBE_REQUEST_TIMER"));
}

TEST_F(ScannerMachine, BurstVisitsFourChannelsPerOffChannelPeriod)
{
    make_ready(vap_, 1);
    ieee80211_scan_params p = background_params({2, 3, 4, 5, 6, 7, 8, 9});
    p.flags |= IEEE80211_SCAN_BURST;
    // Four visits of 105 ms take 420 ms and fit into the period of 500 ms. A fifth would need 525
    // ms, so the scanner goes home after four and the eight channels take two periods.
    p.max_offchannel_time = 500;
    p.min_dwell_time_active = 105;
    uint32_t id = start(p);
    run(5000);
    EXPECT_EQ((Names{"STARTED", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL",
                     "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL",
                     "HOME_CHANNEL", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL",
                     "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL",
                     "COMPLETED"}),
              names(id));
    ASSERT_EQ(2, resmgr_fake().offchan_requests());
    // A burst asks for the full 500 ms at once, not for the 105 ms of its first channel.
    EXPECT_EQ(500u, resmgr_fake().requests[0].estimate_ms) << "the whole period is asked for";
}

TEST_F(ScannerMachine, FourthRefusedOffChannelPeriodEndsTheScanWithThreeRetries)
{
    // Each request is accepted and then fails. Four replies cover the first attempt and its three
    // retries.
    resmgr_fake().offchan_script.assign(4, OffchanReply{kel_fake::kResmgrPending, OffchanOutcome::kFail, 0});
    ieee80211_scan_params p = base_params({6});
    ASSERT_EQ(3, p.max_offchan_retries);
    ASSERT_EQ(100, p.offchan_retry_delay);
    uint32_t id = start(p);
    run(2000);
    // No channel is ever reached, so COMPLETED comes right after STARTED and its reason is the
    // only sign of what went wrong.
    EXPECT_EQ((Names{"STARTED/NONE", "COMPLETED/MAX_OFFCHAN_RETRIES"}), names(id, true));
    const std::vector<int64_t> t = offchan_times();
    ASSERT_EQ(4u, t.size());
    // The delay of 100 ms separates each attempt from the one before and does not grow.
    EXPECT_EQ((std::vector<int64_t>{t[0], t[0] + 100, t[0] + 200, t[0] + 300}), t);
}

TEST_F(ScannerMachine, AbortedOffChannelPeriodIsAskedForAgain)
{
    // Only the first request is scripted to abort. The second finds the script used up and gets
    // the fake's normal answer.
    resmgr_fake().offchan_script = {OffchanReply{kel_fake::kResmgrPending, OffchanOutcome::kAbort, 10}};
    ieee80211_scan_params p = base_params({6});
    uint32_t id = start(p);
    run(2000);
    EXPECT_EQ((Names{"STARTED", "FOREIGN_CHANNEL", "COMPLETED"}), names(id));
    // Two requests but one FOREIGN_CHANNEL event: the abort costs a new request, and the channel
    // is still reported once.
    EXPECT_EQ(2, resmgr_fake().offchan_requests());
}

TEST_F(ScannerMachine, RequestQueuedPastItsMaximumScanTimeStartsAndEndsTimedOut)
{
    KEL_ONE_PROCESSOR_ONLY();  // on two, the scan may reach a channel before its zero-time time-out
    ieee80211_scan_params first = base_params({6});
    first.min_dwell_time_active = 400;
    // The first scan holds the scanner for 400 ms, so the second request's limit of 300 ms has
    // passed by the time it can start.
    first.max_dwell_time_active = 400;
    uint32_t a = start(first);
    ieee80211_scan_params late = base_params({1});
    late.max_scan_time = 300;
    uint32_t b = start(late);
    run(2000);
    // The waiting time counts towards max_scan_time. The request still reports STARTED before it
    // times out, unlike one dropped by the queue watchdog, which ends without it.
    EXPECT_EQ((Names{"STARTED/NONE", "COMPLETED/TIMEDOUT"}), names(b, true));
    // Start and time-out happen at the moment the first scan ends, so the late request costs no
    // scanner time.
    EXPECT_EQ(at(a, IEEE80211_SCAN_COMPLETED), at(b, IEEE80211_SCAN_COMPLETED));
    EXPECT_TRUE(visited(b).empty());
}

TEST_F(ScannerMachine, ContinuousScanRestartsAtEveryWrapUntilCancelled)
{
    ieee80211_scan_params p = base_params({1, 6});
    p.flags |= IEEE80211_SCAN_CONTINUOUS;
    uint32_t id = start(p);
    run(1300);
    ASSERT_EQ(0, wlan_scan_cancel(vap_, requestor_, id, 0));
    run(500);
    const Names got = names(id, true);
    // Guards front() and back() below, and asks for at least one event between the start and the
    // end.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ("STARTED/NONE", got.front());
    EXPECT_EQ("COMPLETED/CANCELLED", got.back());
    // Every wrap comes after both channels, then the list starts over.
    std::vector<uint16_t> since_wrap;
    int wraps = 0;
    for (const ScanEventRec& e : events_) {
        if (e.type == IEEE80211_SCAN_FOREIGN_CHANNEL)
            since_wrap.push_back(e.freq);
        // At the end of the list the scan reports RESTARTED under the same id and begins again.
        // Reason NONE marks a plain wrap, as opposed to a resume after preemption.
        if (e.type == IEEE80211_SCAN_RESTARTED) {
            EXPECT_EQ(IEEE80211_REASON_NONE, e.reason);
            EXPECT_EQ((std::vector<uint16_t>{2412, 2437}), since_wrap);
            // Cleared at each wrap, so every pass is checked by itself for both channels in order.
            since_wrap.clear();
            wraps++;
        }
    }
    EXPECT_GE(wraps, 2);
}

TEST_F(ScannerMachine, InternalWindowVisitsThreeChannelsFromTheSavedIndexAndSavesTheNext)
{
    std::vector<uint32_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The index counts from 0, so 5 means channel 6. A window of three covers channels 6, 7 and 8
    // and stores 5 + 3 = 8.
    vap_->iv_scan_resume_idx = 5;
    ieee80211_scan_params p = base_params(ten);
    p.internal_scan_mode = 3;
    p.internal_scan_channels = 3;
    uint32_t id = start(p);
    run(2000);
    EXPECT_EQ((std::vector<uint16_t>{2437, 2442, 2447}), visited(id));
    EXPECT_EQ(8, vap_->iv_scan_resume_idx);
    ieee80211_scan_params again = base_params(ten);
    again.internal_scan_mode = 3;
    again.internal_scan_channels = 3;
    uint32_t next = start(again);
    run(2000);
    ASSERT_FALSE(visited(next).empty());
    // Index 8 is channel 9, 2452 MHz. Only the first visit is checked, since a window of three
    // from there runs past the end of the list of ten.
    EXPECT_EQ(2452, visited(next)[0]);
}

// One combination of request flags and Bluetooth activity. The leaves field tells whether the
// scanner goes off channel a second time although frames are still queued.
struct HomeCase {
    const char* desc;
    uint32_t flags;
    uint32_t bt_activity;
    bool leaves;
};

class ScannerAtHome : public ScannerMachine, public ::testing::WithParamInterface<HomeCase> {};

// After the first visit the scanner rests home with frames queued.
TEST_P(ScannerAtHome, SteadyTrafficHoldsTheScannerUnlessForced)
{
    const HomeCase& c = GetParam();
    make_ready(vap_, 1);
    fake().bt_coex_activity = c.bt_activity;
    ieee80211_scan_params p = background_params({6, 11});
    p.flags |= c.flags;
    p.max_rest_time = 500;
    uint32_t id = start(p);
    run(50);
    ASSERT_EQ((Names{"STARTED", "FOREIGN_CHANNEL"}), names(id)) << "the first exit is not held";
    // Set during the first visit, after the exit that must not be held, so the traffic affects
    // just the rest at home.
    umac_services().txq_all_empty = 0;
    run(300);
    const ScanEventRec* home = find(id, IEEE80211_SCAN_HOME_CHANNEL);
    ASSERT_NE(nullptr, home);
    // Earlier checks are dropped, so that the spacing below is measured on those made at home.
    umac_services().txq_checks_ms.clear();
    run(1000);
    const std::vector<int64_t> t = offchan_times();
    // A forced scan stays for the full max_rest_time of 500 ms and then leaves in spite of the
    // queued frames.
    if (c.leaves) {
        ASSERT_EQ(2u, t.size());
        EXPECT_EQ(home->at_ms + 500, t[1]);
    } else {
        EXPECT_EQ(1u, t.size());
        const auto& checks = umac_services().txq_checks_ms;
        // When held, the scanner looks at the queues every 50 ms. In 1000 ms that makes about 20
        // checks; asking for 10 keeps the loop below from passing on an empty list.
        ASSERT_GE(checks.size(), 10u);
        for (size_t i = 1; i < checks.size(); i++)
            EXPECT_EQ(50, checks[i] - checks[i - 1]) << i;
    }
}

// FORCED makes the scanner leave at the end of the rest. BTCOEX_AWARE takes that away again while
// Bluetooth is active, and has no effect while it is quiet. RUNTIME_FORCED, the bit the scheduler
// sets on a running scan, works like FORCED.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerAtHome,
    ::testing::Values(HomeCase{"not_forced", 0, 0, false}, HomeCase{"forced", IEEE80211_SCAN_FORCED, 0, true},
                      HomeCase{"forced_bt_aware_bt_quiet", IEEE80211_SCAN_FORCED | IEEE80211_SCAN_BTCOEX_AWARE, 0, true},
                      HomeCase{"forced_bt_aware_bt_active", IEEE80211_SCAN_FORCED | IEEE80211_SCAN_BTCOEX_AWARE, 1,
                               false},
                      HomeCase{"runtime_forced", IEEE80211_SCAN_RUNTIME_FORCED, 0, true}),
    [](const auto& info) { return std::string(info.param.desc); });

struct IdleCase {
    const char* desc;
    uint32_t bt_activity;
    int64_t idle;
};

class ScannerIdleTime : public ScannerMachine, public ::testing::WithParamInterface<IdleCase> {};

// Back home, the scanner leaves once the last data frame is idle_time old
// (300 ms while Bluetooth is active).
TEST_P(ScannerIdleTime, LeavesHomeOnlyAfterTheIdleTime)
{
    make_ready(vap_, 1);
    fake().bt_coex_activity = GetParam().bt_activity;
    ieee80211_scan_params p = background_params({6, 11});
    // The expected 200 ms in the quiet case is this default, so a changed default fails here and
    // not in the timing below.
    ASSERT_EQ(200, p.idle_time);
    uint32_t id = start(p);
    run(10);
    // The time stamp lies in the future: written at 10 ms, it says 510 ms. The scanner is home
    // before that, so the idle time starts at the stamp and the second exit is due at 710 ms, or
    // at 810 ms while Bluetooth is active.
    vap_->iv_last_traffic = (uint64_t)now() + 500;   // traffic until the scanner is back home
    run(490);
    ASSERT_NE(nullptr, find(id, IEEE80211_SCAN_HOME_CHANNEL));
    run(1000);
    const std::vector<int64_t> t = offchan_times();
    ASSERT_EQ(2u, t.size());
    EXPECT_EQ((int64_t)vap_->iv_last_traffic + GetParam().idle, t[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScannerIdleTime,
                         ::testing::Values(IdleCase{"bt_quiet", 0, 200}, IdleCase{"bt_active", 1, 300}),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ScannerMachine, OwnBeaconsAtHomeLetTheScannerLeaveBeforeTheBeaconTimeout)
{
    make_ready(vap_, 1);
    ieee80211_scan_params p = background_params({6, 11});
    // Two beacons of its own BSS allow the scanner to leave early. Without them it would stay
    // until beacon_timeout.
    p.min_beacon_count = 2;
    uint32_t id = start(p);
    run(300);
    ASSERT_NE(nullptr, find(id, IEEE80211_SCAN_HOME_CHANNEL));
    const int64_t home = at(id, IEEE80211_SCAN_HOME_CHANNEL);
    ieee80211_scan_receive_beacon(scanner(), 1);
    // The second argument is 1 for a frame of the own BSS. This foreign frame would complete the
    // count if the scanner took any frame, so the 200 ms run below must bring no exit.
    ieee80211_scan_receive_beacon(scanner(), 0);
    run(200);
    EXPECT_EQ(1u, offchan_times().size()) << "only own-BSS frames count";
    ieee80211_scan_receive_beacon(scanner(), 1);
    const int64_t second = now();
    run(100);
    const std::vector<int64_t> t = offchan_times();
    ASSERT_EQ(2u, t.size());
    // The beacon doesn't trigger the exit itself. The condition is read at the periodic check, so
    // the scanner leaves less than 50 ms later.
    EXPECT_LT(t[1] - second, 50) << "left at the next exit check";
    EXPECT_LT(t[1] - home, p.beacon_timeout);
}

TEST_F(ScannerMachine, BackgroundScanWhoseVapGoesDownStopsReturningHome)
{
    make_ready(vap_, 1);
    on_event_ = [this](const ieee80211_scan_event& e) {
        // The test of the ready flag makes this act on the first visit only, since the flag is
        // cleared below.
        if (e.type == IEEE80211_SCAN_FOREIGN_CHANNEL && vap_->iv_state_flags & IEEE80211_VAP_READY) {
            // The flag goes first, so that the handlers called by the notification already see the
            // vap as down.
            vap_->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_READY;
            ieee80211_vap_event down = {1};
            ieee80211_vap_notify_event_handlers(vap_, &down);
        }
    };
    ieee80211_scan_params p = background_params({6, 11, 2});
    uint32_t id = start(p);
    run(3000);
    // No HOME_CHANNEL appears: with the vap down there is no home to return to, and the channels
    // follow each other as in a foreground scan. The scanner's type changes to match.
    EXPECT_EQ((Names{"STARTED", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL",
                     "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL", "COMPLETED"}),
              names(id));
    EXPECT_EQ(IEEE80211_SCAN_FOREGROUND, scanner()->ss_type);
}

TEST_F(ScannerMachine, ScanEndingWithoutTheResourceManagerRestoresTheBssChannelAndUnpauses)
{
    make_ready(vap_, 1);
    pause_power_save(vap_);
    // A reply of 0 means that the request is not taken and no confirmation will follow, so the
    // scanner has to restore the channel by itself.
    resmgr_fake().bsschan_script.assign(4, BsschanReply{0, false, 0});
    ieee80211_scan_params p = base_params({6, 11});
    uint32_t id = start(p);
    run(2000);
    EXPECT_EQ((Names{"STARTED", "FOREIGN_CHANNEL", "FOREIGN_CHANNEL_GET_NF", "FOREIGN_CHANNEL", "COMPLETED"}), names(id));
    // The scan ended on channel 11, so being back on the vap's BSS channel proves that it was set
    // again.
    EXPECT_EQ(vap_->iv_bsschan, ic()->ic_curchan);
    EXPECT_EQ(1, slot_calls(ic(), 26));
    // The counterpart of the foreground test without a vap up, where this note must not appear.
    EXPECT_EQ(1, power_notes_.count(POWER_STA_UNPAUSE_COMPLETE, 0)) << "power save unpaused";
}

TEST_F(ScannerMachine, TerminationFunctionEndsTheScanAtTheNextDwellDecision)
{
    struct Ctx {
        int calls = 0;
    } ctx;
    ieee80211_scan_params p = base_params({1, 6, 11});
    // Called at each dwell decision. The lambda can't capture if it is to become a plain function
    // pointer, so the count lives in the context: 0 is returned after channel 1 and 1 after
    // channel 6, which leaves channel 11 unvisited.
    p.check_termination_function = [](void* c) -> int32_t { return ++static_cast<Ctx*>(c)->calls >= 2 ? 1 : 0; };
    // The context is a local variable, so the scan has to end before the test returns. The 2000 ms
    // run sees to that.
    p.check_termination_context = &ctx;
    uint32_t id = start(p);
    run(2000);
    EXPECT_EQ((std::vector<uint16_t>{2412, 2437}), visited(id));
    EXPECT_EQ("COMPLETED/TERMINATION_FUNCTION", names(id, true).back());
}

TEST_F(ScannerMachine, RadioMeasurementOfTheBssChannelMeasuresForTheActiveMinimum)
{
    // The vap's home channel is the one to be measured, so the scanner can stay where it is and
    // asks for no off-channel time.
    make_ready(vap_, 6);
    ieee80211_scan_params p = base_params({6});
    p.type = IEEE80211_SCAN_RADIO_MEASUREMENT;
    p.min_dwell_time_active = 40;
    uint32_t id = start(p);
    run(500);
    EXPECT_EQ((Names{"STARTED", "RADIO_MEASUREMENT_START", "RADIO_MEASUREMENT_END", "COMPLETED"}), names(id));
    EXPECT_EQ(at(id, IEEE80211_SCAN_RADIO_MEASUREMENT_START) + 40,
              at(id, IEEE80211_SCAN_RADIO_MEASUREMENT_END));
    EXPECT_EQ(0, resmgr_fake().offchan_requests());
}

TEST_F(ScannerMachine, RadioMeasurementForADownVapIsCancelledButRunsUntilStopped)
{
    ieee80211_scan_params p = base_params({6});
    p.type = IEEE80211_SCAN_RADIO_MEASUREMENT;
    uint32_t id = start(p);
    run(500);
    // With no vap up the start of the measurement reports CANCELLED and no end follows. The scan
    // doesn't finish by itself, so whoever asked for it has to cancel it.
    EXPECT_EQ((Names{"STARTED/NONE", "RADIO_MEASUREMENT_START/CANCELLED"}), names(id, true));
    EXPECT_TRUE(wlan_scan_is_pending(vap_));
    ASSERT_EQ(0, wlan_scan_cancel(vap_, requestor_, id, 0));
    run(100);
    EXPECT_EQ("COMPLETED/CANCELLED", names(id, true).back());
}

/* ---- stop ---- */

TEST_F(ScannerMachine, StopWithoutAScanOrForAnotherScanIsRefused)
{
    // The two refusals differ: FAIL when no scan is running, INVAL when the id isn't that of the
    // running scan. The second leaves the scan untouched, as the stop with the right id still
    // succeeds.
    EXPECT_EQ(IEEE80211_E_FAIL, ieee80211_scan_stop(scanner(), requestor_, 0, 0, 0));
    ieee80211_scan_params p = base_params({1, 6});
    uint32_t id = start(p);
    run(10);
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_scan_stop(scanner(), requestor_, id + 1, 0, 0));
    EXPECT_EQ(0, ieee80211_scan_stop(scanner(), requestor_, id, 0, 0));
    run(100);
    EXPECT_EQ("COMPLETED/CANCELLED", names(id, true).back());
}

TEST_F(ScannerMachine, WaitingStopReturnsOnceTheScanHasEnded)
{
    ieee80211_scan_params p = base_params({1, 6, 11});
    uint32_t id = start(p);
    run(10);
    // There is no run() after this call, so the event checked next must have been delivered while
    // the call was waiting.
    ASSERT_EQ(0, wlan_scan_cancel(vap_, requestor_, id, IEEE80211_SCAN_CANCEL_WAIT));
    EXPECT_EQ("COMPLETED/CANCELLED", names(id, true).back()) << "ended before the call returned";
}

TEST_F(ScannerMachine, WaitingStopInsideTheScansOwnDeliveryGivesUpAfterFiveSeconds)
{
    int rc = 0;
    int64_t waited = 0;
    on_event_ = [&](const ieee80211_scan_event& e) {
        // The first visit sets waited to a value other than 0, which keeps later events from
        // stopping the scan again.
        if (e.type != IEEE80211_SCAN_FOREIGN_CHANNEL || waited)
            return;
        const int64_t t0 = plat::now_ms();
        // The scanner can't end the scan before this handler returns, and the handler waits for
        // that end. The time limit is what breaks the circle. Code that runs inside an event
        // should stop a scan without WAIT.
        rc = ieee80211_scan_stop(scanner(), requestor_, e.scan_id, 0, IEEE80211_SCAN_CANCEL_WAIT);
        waited = plat::now_ms() - t0;
    };
    ieee80211_scan_params p = base_params({1, 6});
    uint32_t id = start(p);
    run(8000);
    EXPECT_EQ(IEEE80211_E_OVERFLOW, rc);
    // The wait gives up at the first look after 5000 ms, so a small overshoot is allowed.
    EXPECT_GT(waited, 5000);
    EXPECT_LE(waited, 5040);
    EXPECT_EQ("COMPLETED/CANCELLED", names(id, true).back()) << "the cancel acts once the delivery returns";
}

// A stop before STARTED is posted: ignored unless synchronous, which this
// platform carries on the ordinary queue with its flags.
TEST_F(ScannerMachine, SynchronousStopActsBeforeStartedAndFreesTheScheduler)
{
    ieee80211_scan_params p = base_params({1, 6, 11});
    uint32_t id = start(p);
    ieee80211_scan_params next = base_params({36});
    uint32_t queued = start(next);
    run(10);
    ASSERT_EQ((Names{"STARTED", "FOREIGN_CHANNEL"}), names(id));
    // Takes back the mark that STARTED was posted, which puts the scanner in the position of a
    // scan that has not reported its start yet. The flags word is changed atomically, as a single
    // bit of a shared word.
    __atomic_fetch_and(&scanner()->ss_run_flags, ~(uint32_t)IEEE80211_SCAN_RUN_START_POSTED, __ATOMIC_SEQ_CST);
    // Returns 0 because the stop was posted, not because it worked. Before STARTED the state
    // machine drops an ordinary stop.
    ASSERT_EQ(0, ieee80211_scan_stop(scanner(), requestor_, id, 0, 0));
    run(10);
    EXPECT_TRUE(wlan_scan_is_pending(vap_)) << "an ordinary stop is ignored";
    EXPECT_EQ(2u, names(id).size());
    EXPECT_EQ(0, ieee80211_scan_stop(scanner(), requestor_, id, 0, IEEE80211_SCAN_CANCEL_SYNC));
    run(10);
    // Without the mark the scan counts as not started, so it ends as DEQUEUED although STARTED was
    // delivered earlier in this test.
    EXPECT_EQ("DEQUEUED/CANCELLED", names(id, true).back());
    run(1000);
    EXPECT_EQ((Names{"STARTED", "FOREIGN_CHANNEL", "COMPLETED"}), names(queued)) << "the next request starts";
}

TEST_F(ScannerMachine, EventsOfOtherRequestsReachTheirHandlersWhileTerminating)
{
    make_ready(vap_, 1);
    // The unconfirmed return home holds the first scan in TERMINATING for up to 1500 ms, which
    // leaves room to cancel the other request meanwhile.
    resmgr_fake().bsschan_script = {BsschanReply{kel_fake::kResmgrPending, false, 0}};
    ieee80211_scan_params p = background_params({6});
    uint32_t id = start(p);
    ieee80211_scan_params waiting = base_params({11});
    uint32_t queued = start(waiting);
    run(300);
    // Without this check the test could pass in another state and prove nothing about TERMINATING.
    ASSERT_EQ(SCANNER_STATE_TERMINATING, ieee80211_sm_current_state(scanner()->ss_hsm));
    ASSERT_EQ(0, wlan_scan_cancel(vap_, requestor_, queued, 0));
    run(10);
    // The queued request's end reaches its handler at once, while the terminating scan has not yet
    // reported its own.
    EXPECT_EQ((Names{"DEQUEUED/CANCELLED"}), names(queued, true));
    EXPECT_EQ(nullptr, find(id, IEEE80211_SCAN_COMPLETED));
    run(2000);
    EXPECT_EQ("COMPLETED/COMPLETED", names(id, true).back());
}

TEST_F(ScannerMachine, OffChannelRequestNotTakenWithNoVapUpGoesStraightToTheForeignChannel)
{
    // The reply 0 refuses the request outright. With no vap up there is no traffic to suspend, so
    // the scanner goes ahead and SUSPENDING_TRAFFIC is missing from the states.
    resmgr_fake().offchan_script = {OffchanReply{0, OffchanOutcome::kSilence, 0}};
    std::vector<int> home;
    // Read inside the handler, because the value must already be right when a listener asks for it
    // during the event.
    on_event_ = [&](const ieee80211_scan_event&) { home.push_back(wlan_scan_on_home_channel(vap_)); };
    ieee80211_scan_params p = base_params({6});
    uint32_t id = start(p);
    run(1000);
    EXPECT_EQ((Names{"IDLE", "FOREIGN_CHANNEL", "IDLE"}), states());
    EXPECT_EQ((Names{"STARTED", "FOREIGN_CHANNEL", "COMPLETED"}), names(id));
    EXPECT_EQ((std::vector<int>{1, 0, 1}), home);
}

TEST_F(ScannerMachine, HomeChannelBitFollowsTheScan)
{
    // With a vap up the scan uses the resource manager, and listeners should see the same values
    // as in the test above, where it did not.
    make_ready(vap_, 1);
    std::vector<int> home;
    on_event_ = [&](const ieee80211_scan_event&) { home.push_back(wlan_scan_on_home_channel(vap_)); };
    ieee80211_scan_params p = background_params({6});
    start(p);
    run(1000);
    // STARTED at home, FOREIGN_CHANNEL away, COMPLETED home again.
    EXPECT_EQ((std::vector<int>{1, 0, 1}), home);
}

}  // namespace
}  // namespace umac_test
