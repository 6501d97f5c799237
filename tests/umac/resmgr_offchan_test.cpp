// Off-channel periods while vaps run: the wait until every vap can pause,
// the pauses and their failures, the radio on the foreign channel, the way
// back and the requests that arrive in between.
#include <string>
#include <vector>

#include "tests/umac/resmgr_fixture.h"
#include "tests/fakes/fake_power.h"
#include "umac/vap/ieee80211_vap_pause.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/power/ieee80211_power.h"

namespace umac_test {
namespace {

using Names = std::vector<std::string>;

// These are the slot numbers under which the fake radio records its calls. Tests compare them to
// check the order of calls, or to show that the radio never left.
constexpr int kScanStart = 25;
constexpr int kScanEnd = 26;
constexpr int kSetChannel = 29;
constexpr int kAntdivSuspend = 116;
constexpr int kAntdivResume = 117;

class ResmgrOffchan : public ResmgrTest {
protected:
    ieee80211_chan* b1() { return chan(2412, IEEE80211_CHAN_B); }
    ieee80211_chan* b6() { return chan(2437, IEEE80211_CHAN_B); }
    ieee80211_chan* b11() { return chan(2462, IEEE80211_CHAN_B); }
    ieee80211_chan* a36() { return chan(5180, IEEE80211_CHAN_A); }

    // The vap cannot pause (it sent data a moment ago) until allowed again.
    void block_pause(wlan_if_t vap, bool blocked)
    {
        if (blocked) {
            // Three settings together block the pause: the flag that overrides the idle check is
            // cleared, 60 s of silence are demanded, and the last transmission is set to now. No
            // test here runs long enough for that idle time to pass.
            vap->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_ALWAYS_PAUSABLE;
            vap->iv_pause_min_idle_ms = 60000;
            vap->iv_last_tx = os_get_timestamp_ms();
        } else {
            // Setting the flag again is enough. The idle time and the last transmission may keep
            // their blocking values, because the flag takes precedence over them.
            vap->iv_state_flags |= IEEE80211_VAP_ALWAYS_PAUSABLE;
        }
    }
    // The station's power save pauses once the access point acknowledged
    // its null frame; without the acknowledgement the pause times out.
    void station_paused(bool acked = true)
    {
        if (acked) {
            // Status 0 stands for an acknowledged null frame. The short run after it lets the
            // station's pause complete and the machine act on it.
            kel_fake::complete_null(sta_, 0);
            run(1);
        } else {
            // Five milliseconds past the timeout ensure that the pause has failed by the time the
            // helper returns.
            run(IEEE80211_PAUSE_TIMEOUT_DEFAULT_MS + 5);
        }
    }
    // Power save down: a pause is refused at once.
    void station_power_save(bool up)
    {
        kel_fake::vap_event(sta_, up ? 0 : 1);
        run(1);
    }
    // The count goes up when the pause is requested and not when it completes, so it is already 1
    // while the null frame is unanswered.
    bool station_pausing() const { return sta_->iv_pause_count == 1; }
    // An access point up on channel 1; with a station beside it, whose pause
    // the test answers.
    void two_up()
    {
        ap_ = add_vap(IEEE80211_M_HOSTAP);
        bring_up(ap_, b1());
        sta_ = add_vap(IEEE80211_M_STA);
        bring_up(sta_, b1());
        ASSERT_EQ("BSSCHAN", state());
        // The notifications of the two starts are dropped, so that a test sees only what its own
        // requests cause.
        notes_.clear();
    }
    void ask_offchan(ieee80211_chan* c, uint16_t wait_ms = 0)
    {
        // The request is only queued here, and its outcome arrives later as a notification. The
        // last argument is the estimated length of the period, 50 ms, which also goes into an
        // absence announcement.
        ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_request_offchan(rm(), c, 0, wait_ms, 50));
        settle();
    }
    void ask_bsschan()
    {
        ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_request_bsschan(rm(), 0));
        settle();
    }
    // Both vaps up, the radio on channel 11 with both paused.
    void two_offchan()
    {
        two_up();
        ask_offchan(b11());
        ASSERT_EQ("PAUSING", state());
        station_paused();
        ASSERT_EQ("OFFCHAN", state());
        notes_.clear();
    }
    std::vector<int> slots_since(size_t from) const
    {
        // The caller notes calls.size() before an action, and everything recorded from that index
        // on belongs to the action.
        std::vector<int> out;
        for (size_t i = from; i < radio_->calls.size(); i++)
            out.push_back(radio_->calls[i].slot);
        return out;
    }

    ieee80211_vap* ap_ = nullptr;
    ieee80211_vap* sta_ = nullptr;
};

// ---- the road ----------------------------------------------------------------------------------

TEST_F(ResmgrOffchan, APeriodPausesTheVapsLeavesAndComesBackToResumeThem)
{
    two_up();
    ask_offchan(b11());
    EXPECT_EQ("PAUSING", state());
    EXPECT_EQ(VAP_PAUSED, priv(ap_)->rv_state) << "the access point pauses at once";
    EXPECT_TRUE(station_pausing()) << "the station through power save";
    // The radio stays on its home channel until the last vap has paused, even though the access
    // point is paused already.
    EXPECT_EQ(2412, ic()->ic_curchan->ic_freq);
    EXPECT_TRUE(notes_.empty());

    const size_t mark = radio_->calls.size();
    station_paused();
    EXPECT_EQ("OFFCHAN", state());
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ(2462, notes_[0].freq) << "on the foreign channel when told";
    // The scan start and the suspension of antenna diversity come before the channel change. The
    // way back has its own order, checked below: scan end, channel change, and only then the
    // resumption of diversity.
    EXPECT_EQ((std::vector<int>{kScanStart, kAntdivSuspend, kSetChannel}), slots_since(mark));
    EXPECT_EQ(nullptr, rm()->rm_pending_chan);

    // Another channel while away: at once.
    ask_offchan(b6());
    EXPECT_EQ("OFFCHAN", state());
    ASSERT_EQ(2u, notes_.size());
    EXPECT_EQ(2437, notes_[1].freq);

    const size_t back = radio_->calls.size();
    ask_bsschan();
    EXPECT_EQ(b1(), ic()->ic_curchan);
    std::vector<int> slots = slots_since(back);
    // Resuming the vaps may add further calls, and only the first three are of interest. If there
    // were fewer, resize() would pad with zeros and the comparison would still fail.
    slots.resize(3);
    EXPECT_EQ((std::vector<int>{kScanEnd, kSetChannel, kAntdivResume}), slots);
    EXPECT_EQ(0, sta_->iv_pause_count);
    EXPECT_EQ("BSSCHAN", state());
    // The period has three answers: one for each off-channel request and one for the return home.
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/0", "OFFCHAN_SWITCH_COMPLETE/0", "BSSCHAN_SWITCH_COMPLETE/0"}),
              notes(true));
    EXPECT_EQ(VAP_ACTIVE, priv(sta_)->rv_state);
    EXPECT_TRUE(noa_calls_.empty()) << "no group owner: nothing announced";
}

// ---- CANPAUSE's wait ------------------------------------------------------------------------------

struct WaitCase {
    const char* desc;
    int noa_answer;        // a group owner announced the absence
    bool blocked;          // the vap cannot pause
    uint16_t wait_ms;      // of the request
    uint16_t minimum_ms;   // the radio's minimum
    // Counted in milliseconds from the request, as t0_ is set just before it.
    int64_t paused_at;     // when the radio leaves; -1: still waiting at 1 s
};

class ResmgrCanpause : public ResmgrOffchan, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ResmgrCanpause, WaitsForPausableVapsWithinTheBudget)
{
    const WaitCase& c = GetParam();
    // The radio's minimum is used in place of a shorter wait from the request. It does not limit a
    // request whose wait is 0.
    ic()->canpause_timeout = c.minimum_ms;
    ap_ = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap_, b1());
    // A group owner has to announce its absence before the radio may leave, so CANPAUSE is entered
    // even if the vap could pause at once.
    if (c.noa_answer)
        make_group_owner(ap_);
    block_pause(ap_, c.blocked);
    notes_.clear();
    t0_ = plat::now_ms();
    // The value is wider than 32 bits on purpose: the schedule's start takes the low word only,
    // 0x23456789.
    fake().tsf64 = 0x123456789ull;
    ask_offchan(b11(), c.wait_ms);
    if (c.noa_answer) {
        ASSERT_EQ(1u, noa_calls_.size()) << "absence announced on entry";
        EXPECT_EQ(1, noa_calls_[0].count);
        ASSERT_EQ(1u, noa_calls_[0].schedules.size());
        const ieee80211_resmgr_noa_schedule& s = noa_calls_[0].schedules[0];
        EXPECT_EQ(1, s.count);
        EXPECT_EQ(1u, s.priority);
        EXPECT_EQ(0x23456789u, s.start) << "the TSF now";
        EXPECT_EQ(70000u, s.duration) << "(estimate 50 + 20) ms";
        EXPECT_EQ(0u, s.interval);
    } else {
        EXPECT_TRUE(noa_calls_.empty());
    }
    // One second is far beyond the longest limited budget of the cases, so a machine still in
    // CANPAUSE by then is waiting without limit.
    run(1000);
    if (c.paused_at < 0) {
        EXPECT_EQ("CANPAUSE", state()) << "waits without limit";
        EXPECT_EQ(VAP_ACTIVE, priv(ap_)->rv_state);
        // Nothing signals the machine that the vap can pause now. It finds out at its next poll,
        // which is at most 20 ms away.
        block_pause(ap_, false);
        run(20);
        ASSERT_EQ(1u, notes_.size());
        EXPECT_GE(notes_[0].at_ms, 1000) << "at the next tick";
        EXPECT_LE(notes_[0].at_ms, 1020);
        return;
    }
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ(c.paused_at, notes_[0].at_ms);
    EXPECT_EQ("OFFCHAN", state());
}

// The machine polls every 20 ms and takes 20 off the budget each time. A wait of 30 leaves 10 at
// 20 ms and nothing at 40 ms, when it leaves although the vap is busy. An announcement first costs
// a poll of its own: 20 + 40 = 60. A wait of 10 is raised to the minimum of 20 and ends at 20.
// Inside the machine a budget of 1 means no limit, so the 1 left over from 21 has to end the wait.
INSTANTIATE_TEST_SUITE_P(
    Budgets, ResmgrCanpause,
    ::testing::Values(WaitCase{"pausable_at_once", 0, false, 30, 20, 0},
                      WaitCase{"after_an_absence_announcement", 1, false, 30, 20, 20},
                      WaitCase{"budget_30_10_0", 0, true, 30, 20, 40},
                      WaitCase{"minimum_raises_the_wait", 0, true, 10, 20, 20},
                      WaitCase{"announced_then_budget", 1, true, 30, 20, 60},
                      WaitCase{"wait_0_waits_on", 0, true, 0, 20, -1},
                      // 21 - 20 must not read as the unlimited budget 1.
                      WaitCase{"one_over_a_step_gives_up", 0, true, 21, 0, 20}),
    [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ResmgrOffchan, AHomeChannelRequestInCanpauseWithdrawsTheRequest)
{
    ap_ = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap_, b1());
    // The vap could pause at once; it is the group owner's announcement that holds the machine in
    // CANPAUSE long enough for the second request to arrive.
    make_group_owner(ap_);
    notes_.clear();
    ask_offchan(b11());
    ASSERT_EQ("CANPAUSE", state());
    ask_bsschan();
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(nullptr, rm()->rm_pending_chan);
    run(100);   // the timer fires in BSSCHAN and is dropped
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(VAP_ACTIVE, priv(ap_)->rv_state);
    // The withdrawn off-channel request gets no notification of its own; only the return home is
    // reported.
    ASSERT_EQ((Names{"BSSCHAN_SWITCH_COMPLETE/0"}), notes(true));
}

// A vap starts while CANPAUSE waits: the off-channel request is refused
// first, then the start is chosen a channel.
struct CanpauseStartCase {
    const char* desc;
    uint32_t mode;
    uint16_t freq;
    int32_t start_status;
    const char* state;
};

class ResmgrCanpauseStart : public ResmgrOffchan, public ::testing::WithParamInterface<CanpauseStartCase> {};

TEST_P(ResmgrCanpauseStart, RefusesTheOffChannelRequestFirst)
{
    const CanpauseStartCase& c = GetParam();
    sta_ = add_vap(IEEE80211_M_STA);
    bring_up(sta_, b1());
    // As a group owner the station makes the machine stop in CANPAUSE, which is where the start
    // has to arrive.
    make_group_owner(sta_);
    ieee80211_vap* late = add_vap(c.mode);
    notes_.clear();
    ask_offchan(b11());
    ASSERT_EQ("CANPAUSE", state());
    ieee80211_resmgr_vap_start(rm(), late, chan(c.freq, c.freq > 5000 ? IEEE80211_CHAN_A : IEEE80211_CHAN_B), 0, 0);
    settle();
    // The order matters: the scanner learns that its request is gone before the outcome of the
    // start is known, and also when the start itself is refused.
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE", "VAP_START_COMPLETE"}), notes());
    EXPECT_EQ((int32_t)0x3FDCDFFF, notes_[0].status);
    EXPECT_EQ(c.start_status, notes_[1].status);
    EXPECT_EQ(late, notes_[1].vap);
    EXPECT_EQ(c.state, state());
    run(100);
    EXPECT_EQ(c.state, state()) << "the can-pause timer was cancelled";
    EXPECT_EQ(0, sta_->iv_pause_count);
    // A refused start leaves the machine in CANPAUSE with its timer cancelled, so time alone does
    // not move it on. The home channel request is what takes it back to BSSCHAN.
    if (std::string(c.state) == "CANPAUSE") {
        ask_bsschan();
        EXPECT_EQ("BSSCHAN", state());
    }
}

// An access point on the running station's channel is accepted. A second station on another band
// is refused with a status of its own, and no vap is starting then.
INSTANTIATE_TEST_SUITE_P(
    Starts, ResmgrCanpauseStart,
    ::testing::Values(CanpauseStartCase{"ap_joins", IEEE80211_M_HOSTAP, 2412, 0, "VAPSTARTING"},
                      CanpauseStartCase{"second_station_elsewhere", IEEE80211_M_STA, 5180, 0x3FFFFFF3, "CANPAUSE"}),
    [](const auto& info) { return std::string(info.param.desc); });

// ---- PAUSING ------------------------------------------------------------------------------------------

// Every pause fails (the station's at once or later, beside an access point
// that paused): the paused vaps resume and the request is refused.
struct FailCase {
    const char* desc;
    bool with_ap;
    bool refused_at_once;
};

class ResmgrPauseFail : public ResmgrOffchan, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ResmgrPauseFail, ThePausedResumeAndTheRequestIsRefused)
{
    const FailCase& c = GetParam();
    if (c.with_ap) {
        ap_ = add_vap(IEEE80211_M_HOSTAP);
        bring_up(ap_, b1());
    }
    sta_ = add_vap(IEEE80211_M_STA);
    bring_up(sta_, b1());
    notes_.clear();
    // Power save has to go down before the request, so that the pause is refused while the request
    // is being handled. The machine is then already home when ask_offchan returns.
    if (c.refused_at_once)
        station_power_save(false);
    ask_offchan(b11());
    if (!c.refused_at_once) {
        EXPECT_EQ("PAUSING", state());
        // The null frame stays unanswered until the pause times out, so the failure arrives as a
        // later event in PAUSING.
        station_paused(false);
    }
    EXPECT_EQ("BSSCHAN", state());
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/3fffffff"}), notes(true));
    EXPECT_EQ(2412, ic()->ic_curchan->ic_freq);
    // No scan start was recorded, so the radio was not taken off its channel even for a moment.
    EXPECT_EQ(0, kel_fake::slot_calls(ic(), kScanStart));
    EXPECT_EQ(VAP_ACTIVE, priv(sta_)->rv_state);
    if (c.with_ap) {
        EXPECT_EQ(VAP_ACTIVE, priv(ap_)->rv_state) << "resumed";
    }
    // Both flags belong to a single period. A failure count left behind would be added to the
    // pauses of the next request, which the second half of the test checks.
    EXPECT_EQ(0, ieee80211_resmgr_flags(rm()) & (IEEE80211_RESMGR_F_PAUSE_FAILURES | IEEE80211_RESMGR_F_BSSCHAN_PENDING));

    // The next period is not counted against the old failures.
    if (c.refused_at_once)
        station_power_save(true);
    ask_offchan(b11());
    station_paused();
    EXPECT_EQ("OFFCHAN", state());
}

INSTANTIATE_TEST_SUITE_P(Pauses, ResmgrPauseFail,
                         ::testing::Values(FailCase{"alone_at_once", false, true}, FailCase{"alone_later", false, false},
                                           FailCase{"beside_ap_at_once", true, true},
                                           FailCase{"beside_ap_later", true, false}),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ResmgrOffchan, AStartWhilePausingRefusesTheRequestAndIsReplayedAtHome)
{
    two_up();
    ask_offchan(b11());
    ASSERT_EQ("PAUSING", state());
    ieee80211_vap* late = add_vap(IEEE80211_M_HOSTAP);
    // The start arrives with the access point paused and the station's null frame still open. The
    // machine can drop the period at once, but it has to wait for the open pause before it can
    // resume the vaps.
    ieee80211_resmgr_vap_start(rm(), late, b1(), 0, 0);
    settle();
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/3fdcdfff"}), notes(true)) << "at once";
    // The start is kept in the new vap's own record, not in the resource manager's, and is taken
    // up again once the machine is in BSSCHAN.
    EXPECT_EQ(IEEE80211_RESMGR_EVENT_VAP_START_REQUEST, priv(late)->rv_deferred_id);
    station_paused();
    EXPECT_EQ(0, kel_fake::slot_calls(ic(), kScanStart)) << "the pauses done, the radio stays home";
    // The start is answered last, after the return home, because it is not handled until the
    // paused vaps have been told to resume.
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE", "BSSCHAN_SWITCH_COMPLETE", "VAP_START_COMPLETE"}), notes());
    EXPECT_EQ("RESUMING", notes_[1].state);
    EXPECT_EQ(late, notes_[2].vap);
    EXPECT_EQ("VAPSTARTING", state()) << "replayed in BSSCHAN";
}

TEST_F(ResmgrOffchan, AHomeChannelRequestWhilePausingWaitsForThePausesThenResumes)
{
    two_up();
    ask_offchan(b11());
    // The request is only remembered for now: the station's pause is under way and has to end
    // before it can be undone.
    ask_bsschan();
    EXPECT_EQ("PAUSING", state());
    EXPECT_TRUE(notes_.empty());
    station_paused();
    EXPECT_EQ(0, kel_fake::slot_calls(ic(), kScanStart)) << "never left";
    // Only the home channel request is answered. The off-channel one is withdrawn without a
    // notification, as it is in CANPAUSE.
    ASSERT_EQ((Names{"BSSCHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ("RESUMING", notes_[0].state);
    EXPECT_EQ("BSSCHAN", state());
}

// ---- the last vap stopping ---------------------------------------------------------------------------

enum class Where { kCanpause, kPausing, kOffchan };

struct StopCase {
    const char* desc;
    Where where;
    std::vector<std::string> notes;
    int set_channel_calls;   // by the stop
};

class ResmgrLastStop : public ResmgrOffchan, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ResmgrLastStop, TheRadioIsLeftOnTheForeignChannelAndTheMachineIdle)
{
    const StopCase& c = GetParam();
    sta_ = add_vap(IEEE80211_M_STA);
    bring_up(sta_, b1());
    // A lone station goes straight to PAUSING and stays there until its null frame is answered.
    // Only as a group owner does it stop in CANPAUSE.
    if (c.where == Where::kCanpause)
        make_group_owner(sta_);
    ask_offchan(b11());
    if (c.where == Where::kOffchan)
        station_paused();
    notes_.clear();
    // Bringing the vap up has already set the channel, so the calls are counted from here.
    const int set_channel = radio_->set_channel_calls;
    // With the last vap gone there is nobody left to pause. A request still waiting in CANPAUSE or
    // PAUSING is therefore carried out at once: one channel change and a notification with status
    // 0.
    vap_event(sta_, kVapStopped);
    EXPECT_EQ("IDLE", state());
    EXPECT_EQ(c.notes, notes(true));
    EXPECT_EQ(2462, ic()->ic_curchan->ic_freq);
    EXPECT_EQ(set_channel + c.set_channel_calls, radio_->set_channel_calls);

    // No vap runs, so the scanner's request is refused; the one the machine
    // still gets is answered where the radio is.
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_resmgr_request_bsschan(rm(), 0));
    // Posting the event directly goes round the check in the request function, so the machine
    // itself has to cope with a return home in IDLE.
    post(IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST);
    EXPECT_EQ("BSSCHAN_SWITCH_COMPLETE", notes().back());
    EXPECT_EQ(2462, ic()->ic_curchan->ic_freq) << "nothing to return to";
    EXPECT_EQ(set_channel + c.set_channel_calls, radio_->set_channel_calls);
}

// In the third case the radio is already away and the request was answered before the stop, so
// neither a notification nor a channel change is expected.
INSTANTIATE_TEST_SUITE_P(States, ResmgrLastStop,
                         ::testing::Values(StopCase{"canpause", Where::kCanpause, {"OFFCHAN_SWITCH_COMPLETE/0"}, 1},
                                           StopCase{"pausing", Where::kPausing, {"OFFCHAN_SWITCH_COMPLETE/0"}, 1},
                                           StopCase{"offchan", Where::kOffchan, {}, 0}),
                         [](const auto& info) { return std::string(info.param.desc); });

// ---- OFFCHAN and RESUMING ----------------------------------------------------------------------------

TEST_F(ResmgrOffchan, AStartOffChannelAbortsThePeriodAndIsReplayedAtHome)
{
    two_offchan();
    ieee80211_vap* late = add_vap(IEEE80211_M_HOSTAP);
    // The start arrives after the off-channel request has been answered, so there is no request
    // left to refuse. The period is reported as aborted instead.
    ieee80211_resmgr_vap_start(rm(), late, b1(), 0, 0);
    settle();
    EXPECT_EQ(b1(), ic()->ic_curchan);
    ASSERT_EQ((Names{"OFFCHAN_ABORTED", "BSSCHAN_SWITCH_COMPLETE", "VAP_START_COMPLETE"}), notes());
    // The abort concerns the radio's period and not a particular vap, so it carries no vap and
    // status 0.
    EXPECT_EQ(nullptr, notes_[0].vap);
    EXPECT_EQ(0, notes_[0].status);
    EXPECT_EQ("RESUMING", notes_[1].state);
    EXPECT_EQ(late, notes_[2].vap);
}

// The paused vaps' channel: the first paused vap's, or a wider one of a
// later paused vap on its frequency, in either order of the vaps.
class ResmgrPausedChannel : public ResmgrOffchan, public ::testing::WithParamInterface<bool> {};

TEST_P(ResmgrPausedChannel, TheWayBackIsTheWidestChannelOnTheFirstPausedVapsFrequency)
{
    // Both channels have the centre frequency 2437 and differ only in width, so a frequency check
    // could not tell them apart. The test compares channel pointers instead.
    ieee80211_chan* narrow = chan(2437, IEEE80211_CHAN_PUREG);
    ieee80211_chan* wide = chan(2437, IEEE80211_CHAN_11NG_HT40PLUS);
    const bool narrow_first = GetParam();
    ap_ = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap_, narrow_first ? narrow : wide);
    sta_ = add_vap(IEEE80211_M_STA);
    bring_up(sta_, narrow_first ? wide : narrow);
    // The radio is on the wide channel before the period in both orders, so the way back has to
    // restore exactly this one.
    ASSERT_EQ(wide, ic()->ic_curchan);
    ask_offchan(b11());
    station_paused();
    ASSERT_EQ("OFFCHAN", state());
    ask_bsschan();
    EXPECT_EQ(wide, ic()->ic_curchan);
    // The vap that was started on the narrow channel takes over the wide one as well, so both
    // records agree with the radio after the return.
    EXPECT_EQ(wide, ap_->iv_bsschan) << "unpaused there";
    EXPECT_EQ(wide, sta_->iv_bsschan);
}

INSTANTIATE_TEST_SUITE_P(Orders, ResmgrPausedChannel, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "narrow_first" : "wide_first"); });

TEST_F(ResmgrOffchan, AnOffChannelRequestWhileResumingIsServedOnceHome)
{
    two_offchan();
    // The second request is handled before the vaps' resumes.
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_request_bsschan(rm(), 0));
    // There must be no settle() between the two requests. Both are then in the queue together, and
    // the machine reaches the second one while it is still in RESUMING.
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_request_offchan(rm(), b6(), 0, 0, 50));
    settle();
    EXPECT_EQ("PAUSING", state()) << "kept in RESUMING, replayed from BSSCHAN";
    // The deferred request is cleared when it is replayed, so it is not served again the next time
    // the machine comes home.
    EXPECT_EQ(0, rm()->rm_deferred_id);
    // The replayed request is a full new period: the station has to pause again before the radio
    // leaves for channel 6.
    station_paused();
    ASSERT_EQ((Names{"BSSCHAN_SWITCH_COMPLETE/0", "OFFCHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ(2437, notes_[1].freq);
}

}  // namespace
}  // namespace umac_test
