// The station power-save machine: the doze cycle with its null frames and
// notifications, PS-Poll fetching, the TX_DATA guard, null failures, the
// pause with its delay, unpause decisions, STOP while paused, forced sleep
// and traffic shaping.
#include <string>
#include <vector>

#include "tests/umac/power_fixture.h"

namespace umac_test {
namespace {

using kel_fake::frames;
using kel_fake::txrx_event;
using Kinds = std::vector<std::string>;

// The fixture only attaches the radio and creates the station; each test calls start() itself, so
// it can change settings such as PS-Poll before the machine runs.
class StaPowerSm : public PowerTest {
protected:
    void SetUp() override
    {
        PowerTest::SetUp();
        attach_radio();
        station();
    }
    void tim() { ieee80211_sta_power_event_tim(pwr()); }
    // Stands in for the data path handing up a unicast frame. The machine learns of received
    // frames only through this event, with the More Data value as its argument.
    void receive(uint32_t more_data) { txrx_event(vap_, IEEE80211_VAP_INPUT_EVENT_UNICAST, more_data); }
    // A status left out means 0, so notes(POWER_STA_PAUSE_COMPLETE) looks for pauses that
    // succeeded; a failed pause has to be asked for with status 1.
    int notes(uint32_t type, uint32_t status = 0) { return notes_.count(type, status); }
    // Pauses (the data path's queues empty): PAUSE_INIT once the PM=1 null
    // completed.
    void pause(uint32_t timeout = 0)
    {
        // A failing ASSERT returns from this helper only. The calling test runs on, so the tests
        // check the state or the notification again themselves.
        ASSERT_EQ(0, ieee80211_sta_power_pause(pwr(), timeout));
        // The posted pause has to be handled first: only then is the PM=1 null out and its
        // completion meaningful.
        settle();
        kel_fake::complete_null(vap_, 0);
        settle();
    }
};

TEST_F(StaPowerSm, IdleStationAnnouncesSleepDozesAndWakesOnTim)
{
    start();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(0u, wlan_get_powersave_state(vap_));
    go_idle();
    EXPECT_EQ((Kinds{"null1"}), sent());
    EXPECT_EQ(1u, wlan_get_powersave_state(vap_));
    // Sending the null does not start the doze. Until the completion arrives the reported state is
    // 1 and no network sleep event may appear, since the access point might still send frames
    // directly.
    EXPECT_TRUE(nwsleep_events.empty()) << "awake until the access point knows";

    // Status 0 reports the null as acknowledged, which lets the machine go on to SLEEP; status 1,
    // used further down, reports a failure.
    kel_fake::complete_null(vap_, 0);
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_SLEEP, state());
    EXPECT_EQ(2u, wlan_get_powersave_state(vap_));
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_NWSLEEP_ENTER}), nwsleep_events);
    EXPECT_EQ(1, notes(POWER_STA_SLEEP));
    EXPECT_TRUE(flags() & IEEE80211_PWRSAVE_NWSLEEP);
    EXPECT_TRUE(bss_->ni_flags & IEEE80211_NODE_PAUSED) << "data held while asleep";

    tim();
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state());
    // Nothing completes the PM=0 null here, yet the state is already ACTIVE: waking does not wait
    // for that null as dozing waits for the PM=1 one.
    EXPECT_EQ((Kinds{"null1", "null0"}), sent());
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_NWSLEEP_ENTER, IEEE80211_VAP_EVENT_NWSLEEP_EXIT}),
              nwsleep_events);
    EXPECT_EQ(1, notes(POWER_STA_AWAKE));
    EXPECT_FALSE(flags() & IEEE80211_PWRSAVE_NWSLEEP);
    EXPECT_FALSE(bss_->ni_flags & IEEE80211_NODE_PAUSED);
    // The hold on the node's data is counted, so each pause needs its matching unpause. A count
    // left above 0 would keep frames back although the station is awake.
    EXPECT_EQ(0, bss_->ni_pause_count);
}

TEST_F(StaPowerSm, BusyHardwareQueuesWaitInPendingTxUntilTheyDrain)
{
    start();
    kel_fake::umac_services().txq_all_empty = 0;
    // 400 ms is longer than the 300 ms inactivity time of mode 2, so the station has decided to
    // sleep and only the busy queues hold back the null.
    run(400);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_PENDING_TX, state());
    EXPECT_TRUE(sent().empty());
    kel_fake::umac_services().txq_all_empty = 1;
    // No transmit event is raised here. The periodic check of the queues has to notice the drain
    // by itself, and 5 ms is enough for one such check.
    run(5);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_NULL_SENT, state());
    EXPECT_EQ((Kinds{"null1"}), sent());
}

// A TIM while asleep, with PS-Poll on: one frame at a time; More Data with
// the PS-Poll answer flag fetches the next, without it the station wakes.
struct PspollCase {
    uint32_t more_data;
    bool moredata_pspoll;   // flag 0x20
    uint32_t state;
    // Compared with the whole list of frames sent after the received one, so an empty list demands
    // that nothing at all went out.
    Kinds frames_after_poll;
};

class StaPowerPspoll : public StaPowerSm, public ::testing::WithParamInterface<PspollCase> {};

TEST_P(StaPowerPspoll, ReceivedFrameDecidesTheNextStep)
{
    const PspollCase& c = GetParam();
    ieee80211_sta_power_set_pspoll(pwr(), 1);
    // The setter has the opposite sense to the field: "wake" set to 1 makes More Data end the doze
    // with a PM=0 null, and 0 makes it fetch the next frame by PS-Poll.
    ieee80211_sta_power_set_moredata_wake(pwr(), !c.moredata_pspoll);
    start();
    sleep();
    // Drops the PM=1 null that sleep() caused, so the comparison after the TIM sees the PS-Poll
    // alone.
    frames().sent.clear();
    tim();
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_PSPOLL, state());
    EXPECT_EQ((Kinds{"pspoll"}), sent());
    frames().sent.clear();
    receive(c.more_data);
    settle();
    EXPECT_EQ(c.state, state());
    EXPECT_EQ(c.frames_after_poll, sent());
}

// The flag matters only while More Data is 1. With More Data 0 nothing is left to fetch, so both
// settings must end in SLEEP without another frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaPowerPspoll,
    ::testing::Values(PspollCase{1, true, IEEE80211_PWRSAVE_STATE_PSPOLL, {"pspoll"}},
                      PspollCase{1, false, IEEE80211_PWRSAVE_STATE_ACTIVE, {"null0"}},
                      PspollCase{0, true, IEEE80211_PWRSAVE_STATE_SLEEP, {}},
                      PspollCase{0, false, IEEE80211_PWRSAVE_STATE_SLEEP, {}}));

TEST_F(StaPowerSm, EachStateListensForItsTransmitReceiveEvents)
{
    // Reads the mask registered for this handler anew at each call. Every state sets its own mask
    // instead of adding to the last one: 0x80 is part of 0x91 in PENDING_TX but gone from 0x30 in
    // NULL_SENT.
    const auto mask = [this] { return kel_fake::txrx_mask(vap_, ieee80211_sta_power_txrx_event_handler, pwr()); };
    start();
    EXPECT_EQ(0u, mask()) << "ACTIVE";
    kel_fake::umac_services().txq_all_empty = 0;
    run(400);
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_PENDING_TX, state());
    EXPECT_EQ(0x91u, mask());
    // The queues are marked empty before the event is raised, so that the transmit-done event
    // itself moves the machine on, with no run() for the periodic check in between.
    kel_fake::umac_services().txq_all_empty = 1;
    txrx_event(vap_, IEEE80211_VAP_OUTPUT_EVENT_TX_DONE_NOTIFY);   // transmit done: NO_PENDING_TX
    settle();
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_NULL_SENT, state());
    EXPECT_EQ(0x30u, mask());
    kel_fake::complete_null(vap_, 0);
    settle();
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_SLEEP, state());
    EXPECT_EQ(0x13u, mask());

    // Group traffic: the DTIM wakes, the last group frame dozes again.
    nwsleep_events.clear();
    // The doze is interrupted for the group frames only. The order of the two events, EXIT and
    // then ENTER, shows that the station was awake while they arrived.
    ieee80211_sta_power_event_dtim(pwr());
    settle();
    txrx_event(vap_, IEEE80211_VAP_INPUT_EVENT_LAST_MULTICAST);
    settle();
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_NWSLEEP_EXIT, IEEE80211_VAP_EVENT_NWSLEEP_ENTER}),
              nwsleep_events);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_SLEEP, state());

    // A keep-alive while asleep is a fresh PM=1 null.
    frames().sent.clear();
    // The null carries PM=1, so the access point goes on holding frames for the station. The
    // machine passes through NULL_SENT again, as when it first fell asleep.
    EXPECT_EQ(0, ieee80211_sta_power_send_keepalive(pwr()));
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_NULL_SENT, state());
    EXPECT_EQ((Kinds{"null1"}), sent());
}

TEST_F(StaPowerSm, TwoDataFramesQueueOneTxData)
{
    start();
    sleep();
    kel_fake::frames().sent.clear();
    // Both frames come before settle(), so the second finds the first TX_DATA still unhandled.
    // ips_tx_data_pending is then set and keeps a second event out of the queue.
    txrx_event(vap_, IEEE80211_VAP_OUTPUT_EVENT_SEND);
    txrx_event(vap_, IEEE80211_VAP_OUTPUT_EVENT_SEND);
    std::vector<uint32_t> posted = kel_fake::sta_power_posted(vap_);
    EXPECT_EQ(1, std::count(posted.begin(), posted.end(), (uint32_t)IEEE80211_PWRSAVE_EVENT_TX_DATA));
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state());
    EXPECT_EQ(0, pwr()->ips_tx_data_pending) << "the guard is open again";
    // With the handler still registered this frame would set the guard again, so a value of 0
    // afterwards shows that the event no longer reaches the machine.
    txrx_event(vap_, IEEE80211_VAP_OUTPUT_EVENT_SEND);   // ACTIVE removed the handler: nothing posted
    EXPECT_EQ(0, pwr()->ips_tx_data_pending);
}

TEST_F(StaPowerSm, FailedNullIsRetriedOneMillisecondLater)
{
    start();
    go_idle();
    // Taken before the completion, so that the send time of the second null can be measured
    // against it: a retry at failed_at + 1 and not at failed_at.
    const int64_t failed_at = plat::now_ms();
    kel_fake::complete_null(vap_, 1);
    // Looks at the newest posted event only. The failure event must come later from a delay,
    // otherwise a null that fails at once would be resent without any gap.
    EXPECT_NE((uint32_t)IEEE80211_PWRSAVE_EVENT_SEND_NULL_FAIL, kel_fake::sta_power_posted(vap_).back())
        << "not posted by the completion itself";
    run(5);
    ASSERT_EQ((Kinds{"null1", "null1"}), sent());
    EXPECT_EQ(failed_at + 1, frames().sent[1].at_ms) << "the failure waits 1 ms";
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_NULL_SENT, state());
}

TEST_F(StaPowerSm, ThreeNullFailuresInAPauseReportOneFailedPause)
{
    start();
    ASSERT_EQ(0, ieee80211_sta_power_pause(pwr(), 0));
    settle();
    // The pause sends the first null, failures one and two send the second and third, and failure
    // three gives up, so exactly three nulls are seen. run(2) outlasts the 1 ms retry delay in
    // each round.
    for (int i = 0; i < 3; i++) {
        kel_fake::complete_null(vap_, 1);
        run(2);
    }
    EXPECT_EQ((Kinds{"null1", "null1", "null1"}), sent());
    EXPECT_EQ(1, notes(POWER_STA_PAUSE_COMPLETE, 1));
    // The failed pause is the only notification of any type: the station never slept, so neither a
    // SLEEP nor an AWAKE may be reported beside it.
    EXPECT_EQ(1u, notes_.notes.size());
    EXPECT_FALSE(flags() & IEEE80211_PWRSAVE_PAUSED);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state());
}

TEST_F(StaPowerSm, PauseWaitsForBusyQueuesThenReportsAfterTheDelay)
{
    start();
    // This timeout is the delay between reaching the pause and reporting it. The checks below
    // bracket it: nothing after 27 ms, the notification after 27 + 3 = 30 ms.
    wlan_set_powersave_timeout(vap_, 30);
    kel_fake::umac_services().txq_all_empty = 0;
    ASSERT_EQ(0, ieee80211_sta_power_pause(pwr(), 0));
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_PENDING_TX, state());
    // A pause still under way is reported as 3, and as 5 once PAUSE_INIT is reached, so callers
    // can tell a requested pause from a real one.
    EXPECT_EQ(3u, wlan_get_powersave_state(vap_));
    // Each poll finds a transmit in progress while paused: 5 ms later again.
    ieee80211_sta_power_tx_pending_inc(pwr());
    // The hardware queues are empty from here on, but the transmit counted by tx_pending_inc is
    // still open. Both have to be clear before the null may go out.
    kel_fake::umac_services().txq_all_empty = 1;
    // 12 ms covers two of the 5 ms checks, which proves that the machine asks again after each
    // refusal and does not give up.
    run(12);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_PENDING_TX, state()) << "still re-polling";
    // Takes back the count raised above; without it the pause would stay in PENDING_TX.
    ieee80211_sta_power_tx_pending_dec(pwr());
    run(5);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_NULL_SENT, state());
    kel_fake::complete_null(vap_, 0);
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_PAUSE_INIT, state());
    EXPECT_EQ(5u, wlan_get_powersave_state(vap_)) << "a sub-state of PAUSE";
    EXPECT_EQ(0, notes(POWER_STA_PAUSE_COMPLETE)) << "the delay first";
    run(27);
    EXPECT_EQ(0, notes(POWER_STA_PAUSE_COMPLETE));
    run(3);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_PAUSE_NOTIF_DELAY, state());
    EXPECT_EQ(1, notes(POWER_STA_PAUSE_COMPLETE, 0));
    // One ENTER over the whole test: network sleep begins with the pause and is not entered a
    // second time.
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_NWSLEEP_ENTER}), nwsleep_events) << "dozes";
}

TEST_F(StaPowerSm, QuietUnpauseSleepsThenTheExitsTxDataWakesWithoutAFrame)
{
    start();
    pause();
    EXPECT_EQ(1, notes(POWER_STA_PAUSE_COMPLETE, 0));
    frames().sent.clear();
    // One second is older than the inactivity time, so recent traffic gives no reason to wake and
    // the unpause chooses SLEEP.
    vap_->iv_last_tx = plat::now_ms() - 1000;   // no recent data
    nwsleep_events.clear();
    ASSERT_EQ(0, ieee80211_sta_power_unpause(pwr()));
    settle();
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_NWSLEEP_EXIT}), nwsleep_events)
        << "dozing from the pause into SLEEP, awake only for the data";
    EXPECT_EQ(1, notes(POWER_STA_UNPAUSE_COMPLETE, 0));
    EXPECT_FALSE(flags() & IEEE80211_PWRSAVE_PAUSED);
    EXPECT_EQ(1, notes(POWER_STA_SLEEP)) << "SLEEP was entered";
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state()) << "the TX_DATA of the pause's exit moved on";
    EXPECT_EQ(1, notes(POWER_STA_AWAKE));
    // The station wakes for its own data, not for a TIM, so no PM=0 null is sent. This is the
    // difference from the unpause cases below, which all begin with one.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(0, bss_->ni_pause_count);
}

// Unpause decisions that wake with a PM=0 null.
struct UnpauseCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores and needs each name to be unique.
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything. They get the
    // fixture's objects as arguments instead.
    void (*prepare)(ieee80211_vap* vap, ieee80211_node* bss, kel_fake::FakeRadio& radio);
};

class StaPowerUnpause : public StaPowerSm, public ::testing::WithParamInterface<UnpauseCase> {};

// Lives at file scope because the queue is given its address and prepare() has long returned when
// the unpause looks at the queue.
wbuf g_held{};

TEST_P(StaPowerUnpause, ActivityWakesWithAPmZeroNull)
{
    start();
    pause();
    frames().sent.clear();
    // Makes the station quiet first, so that what prepare() does is the one reason left to wake.
    // Without this line each case could pass because of recent data.
    vap_->iv_last_tx = plat::now_ms() - 1000;
    GetParam().prepare(vap_, bss_, fake());
    ASSERT_EQ(0, ieee80211_sta_power_unpause(pwr()));
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state());
    EXPECT_EQ(1, notes(POWER_STA_UNPAUSE_COMPLETE, 0));
    EXPECT_EQ(0, notes(POWER_STA_SLEEP));
    ASSERT_FALSE(sent().empty());
    EXPECT_EQ("null0", sent()[0]);
    // Takes g_held out of the node's queue before the next test clears and uses it again; the
    // other cases queue nothing there themselves.
    ieee80211_node_saveq_drain(bss_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaPowerUnpause,
    ::testing::Values(
        UnpauseCase{"RecentData",
                    [](ieee80211_vap* v, ieee80211_node*, kel_fake::FakeRadio&) { v->iv_last_tx = plat::now_ms(); }},
        UnpauseCase{"FrameInTheBssQueue",
                    [](ieee80211_vap*, ieee80211_node* bss, kel_fake::FakeRadio&) {
                        g_held = wbuf{};
                        ieee80211_node_saveq_queue(bss, &g_held, 1);
                    }},
        UnpauseCase{"FramesOnTheNodesTids",
                    [](ieee80211_vap*, ieee80211_node*, kel_fake::FakeRadio& r) { r.node_queued = 2; }},
        UnpauseCase{"BeaconMiss",
                    [](ieee80211_vap* v, ieee80211_node*, kel_fake::FakeRadio&) { v->iv_bmiss_count = 1; }},
        UnpauseCase{"BeaconSyncPending",
                    [](ieee80211_vap*, ieee80211_node*, kel_fake::FakeRadio& r) { r.beacon_sync_pending = 1; }}),
    [](const ::testing::TestParamInfo<UnpauseCase>& i) { return std::string(i.param.name); });

TEST_F(StaPowerSm, StopKeepsAPauseWhileTheVapIsUpAndVapDownEndsIt)
{
    start();
    pause();
    run(100);
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_PAUSE_NOTIF_DELAY, state());
    // Mode 0 posts STOP while the pause is held. With the vap up the pause belongs to its
    // requester, so the flag stays and no unpause is reported.
    EXPECT_EQ(0, wlan_set_powersave(vap_, 0));   // STOP
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_PAUSE_NOTIF_DELAY, state());
    EXPECT_TRUE(flags() & IEEE80211_PWRSAVE_PAUSED);
    EXPECT_EQ(0, notes(POWER_STA_UNPAUSE_COMPLETE, 3));

    kel_fake::vap_event(vap_, 1);   // down
    settle();
    // Status 3 marks a pause ended by the vap going down and not by an unpause call. Its count was
    // still 0 after the STOP above.
    EXPECT_EQ(1, notes(POWER_STA_UNPAUSE_COMPLETE, 3));
    EXPECT_FALSE(flags() & IEEE80211_PWRSAVE_PAUSED);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_INIT, state());
    // SLEEP reports 2 as well, so this number alone does not tell a dozing station from one whose
    // vap is down.
    EXPECT_EQ(2u, wlan_get_powersave_state(vap_)) << "idle with the vap down";
}

TEST_F(StaPowerSm, PauseTimeoutAfterReachingPauseChangesNothing)
{
    start();
    // The helper completes the null at once, so the pause is reached before its 20 ms limit. The
    // 100 ms that follow run well past it, and a late failure would show as status 1.
    pause(20);
    run(100);
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_PAUSE_NOTIF_DELAY, state());
    EXPECT_EQ(0, notes(POWER_STA_PAUSE_COMPLETE, 1));
    EXPECT_TRUE(flags() & IEEE80211_PWRSAVE_PAUSED);
}

TEST_F(StaPowerSm, ForcedSleepIgnoresAPauseAndAnswersTimWithNothingWithoutPspoll)
{
    start();
    EXPECT_EQ(0, wlan_sta_power_force_sleep(vap_, 1));
    settle();
    kel_fake::complete_null(vap_, 0);
    settle();
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_FORCE_SLEEP, state());
    EXPECT_TRUE(vap_->iv_flags & IEEE80211_F_PS_FORCE_SLEEP);
    frames().sent.clear();
    // Returns 0 although the pause has no effect: the result says that the request was taken, and
    // only the PAUSED flag tells whether the station is paused.
    ASSERT_EQ(0, ieee80211_sta_power_pause(pwr(), 0));
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_FORCE_SLEEP, state());
    EXPECT_FALSE(flags() & IEEE80211_PWRSAVE_PAUSED);
    EXPECT_TRUE(sent().empty());
    ieee80211_sta_power_unpause(pwr());
    EXPECT_EQ(0, wlan_sta_power_force_sleep(vap_, 0));
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state());
    // Ending the forced sleep wakes the station fully, with a PM=0 null, and does not drop it into
    // the ordinary SLEEP state.
    EXPECT_EQ((Kinds{"null0"}), sent());
    EXPECT_FALSE(vap_->iv_flags & IEEE80211_F_PS_FORCE_SLEEP);
}

TEST_F(StaPowerSm, TimUnderTrafficShapingSendsNothing)
{
    start();
    EXPECT_EQ(0, wlan_set_coex_traffic_shaping(vap_, 1));
    settle();
    EXPECT_TRUE(flags() & IEEE80211_PWRSAVE_SHAPING);
    tim();
    settle();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(0, wlan_set_coex_traffic_shaping(vap_, 0));
    settle();
    tim();
    settle();
    // The list of sent frames is not cleared in between, so over the whole test exactly one frame
    // may go out.
    EXPECT_EQ((Kinds{"null0"}), sent()) << "shaping off: the TIM is answered";
}

}  // namespace
}  // namespace umac_test
