// Several channels sharing the radio: switching the scheduler on and off,
// the channel check, the pauses and unpauses of OC_CHANSWITCH, off-channel
// requests held by the scheduler.
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/fake_p2p_go_chan.h"
#include "tests/fakes/fake_power.h"
#include "tests/fakes/fake_radio.h"
#include "tests/umac/resmgr_oc_fixture.h"
#include "umac/radio/ieee80211_device_param.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

using Names = std::vector<std::string>;
using kel_fake::go_chan_fake;

// Index handed to kel_fake::slot_calls to read how often that device-layer slot was called. The
// test of the exit after a scan reads the count before and after the switch and expects a
// difference of 1.
constexpr int kScanEnd = 26;
constexpr int kSetChannel = 29;
constexpr uint32_t kGoCreate = 0x40;   // creation flag of a group-owner vap
constexpr uint32_t kOcsScan = 0x20;    // extra flag: a group owner's scans go through the scheduler
// Same value as kGoCreate but for another word: kGoCreate goes into iv_create_flags, this one and
// kOcsScan into iv_flags_ext2. Swapping the words would turn a skipped device port into a group
// owner.
constexpr uint32_t kP2pDevice = 0x40;  // extra flag: the Wi-Fi Direct device port

// Fixture for the tests below. The device-layer callbacks append to ocs_ and nodes_, and the tests
// compare those records with what the resource manager should have told the device layer. The
// records grow through the whole test, so a test that wants only the effects of one step clears
// them just before it.
class Multichan : public OcTest {
protected:
    // me_ is set before the callbacks are installed, because they reach the running test through
    // it. Mode 1 is set last, on the radio that OcTest::SetUp made ready; without it the channel
    // check finds no conflict (case mode_0_never) and the scheduler stays off.
    void SetUp() override
    {
        OcTest::SetUp();
        me_ = this;
        go_chan_fake() = kel_fake::FakeGoChan();
        // The argument is read during the call and stored by value, so an entry such as {2, 1} is
        // the command and the flag as they were at that moment, whatever becomes of the caller's
        // variable later.
        ic()->ic_ocs_control = [](ieee80211_radio*, uint32_t command, void* arg) {
            me_->ocs_.emplace_back(command, *(uint32_t*)arg);
            return 0;
        };
        ic()->ic_vap_nodes_pause_control = [](ieee80211_radio*, ieee80211_vap* vap, int pause, uint32_t reason) {
            me_->nodes_.push_back({vap, pause, reason});
            return 0;
        };
        ASSERT_EQ(0, wlan_set_device_param(ic(), IEEE80211_DEVICE_MULTI_CHANNEL, 1));
    }
    // The group-owner fake lives outside the fixture, so a scripted answer would carry over into
    // the next test if it were not reset here as well as in SetUp.
    void TearDown() override
    {
        go_chan_fake() = kel_fake::FakeGoChan();
        me_ = nullptr;
        OcTest::TearDown();
    }

    // A vap as bring_up needs it: a 100-TU BSS and the device layer's TSF
    // adjust.
    ieee80211_vap* mc_vap(uint32_t opmode, int64_t tsf_offset = 0)
    {
        // The signed offset is split into a direction and a magnitude: -5000 becomes direction 1
        // and offset 5000, while 0 or a positive value gives direction 0. Callers cast kBi to
        // int64_t before the minus so that the negation is done on a signed value.
        ieee80211_vap* vap = add_vap(opmode);
        vap->iv_bss->ni_intval = 100;
        vap->iv_tsf_offset.direction = tsf_offset < 0 ? 1 : 0;
        vap->iv_tsf_offset.offset = (uint64_t)(tsf_offset < 0 ? -tsf_offset : tsf_offset);
        vap->iv_vap_info_get = info_get;
        adjust_[vap] = 0;
        return vap;
    }
    bool multichan() { return (ieee80211_resmgr_flags(rm()) & IEEE80211_RESMGR_F_MULTICHAN) != 0; }
    bool held() { return (ieee80211_resmgr_flags(rm()) & IEEE80211_RESMGR_F_OFFCHAN_HELD) != 0; }
    // The machine's transitions since debug output was switched on, "A>B".
    Names transitions()
    {
        // Built from the debug text, so it stays empty unless watch() ran first. Only lines with
        // "ResMgr", "transition " and " => " count; a change in the wording of that message would
        // empty the result and fail the tests that expect transitions.
        Names out;
        for (const std::string& l : fake().debug_lines) {
            size_t at = l.find("transition ");
            size_t arrow = l.find(" => ");
            if (l.find("ResMgr") == std::string::npos || at == std::string::npos || arrow == std::string::npos)
                continue;
            // 11 is the length of "transition " and 4 that of " => ". A line ending in "transition
            // BSSCHAN => OC_CHANSWITCH now" gives "BSSCHAN" and "OC_CHANSWITCH now"; the cut at
            // the first space then leaves "BSSCHAN>OC_CHANSWITCH". With no space after the name,
            // find returns npos and the whole rest is kept.
            std::string from = l.substr(at + 11, arrow - at - 11);
            std::string to = l.substr(arrow + 4);
            to = to.substr(0, to.find(' '));
            out.push_back(from + ">" + to);
        }
        return out;
    }
    // The lines are dropped after the debug output is switched on, so that transitions() starts
    // from nothing. A test that wants a fresh list later needs only to clear debug_lines, as the
    // output stays on.
    void watch()
    {
        enable_debug(IEEE80211_RESMGR_MSG);
        fake().debug_lines.clear();
    }
    // settle() lets the work that the change set off run to its end, so the machine may have moved
    // on by the time this returns: entering OC_CHANSWITCH with no pause left to wait for comes
    // back in BSSCHAN.
    void enter(uint8_t state)
    {
        ieee80211_resmgr_change_state(rm(), state);
        settle();
    }
    // Two vaps, two channels, the machine in BSSCHAN: the access point on 11
    // and the station on 1 running, multi-channel operation on.
    void two_channels()
    {
        // The scheduler is switched on directly instead of by a vap start, which leaves both vaps
        // active and unpaused. The records are cleared at the end so that the switching on does
        // not show in what a test compares. A failed ASSERT here leaves only this helper, not the
        // test that called it.
        ap_ = oc_vap(IEEE80211_M_HOSTAP, 11);
        sta_ = oc_vap(IEEE80211_M_STA, 1, 100, -(int64_t)kBi / 2);
        enter(IEEE80211_RESMGR_STATE_BSSCHAN);
        ASSERT_EQ(1, ieee80211_resmgr_oc_scheduler_change_state(rm(), 1));
        ocs_.clear();
        notes_.clear();
    }
    // The scheduler names this vap alone now (its beacon slots the only
    // request).
    void name(wlan_if_t vap)
    {
        for (wlan_if_t v : {ap_, sta_})
            ieee80211_resmgr_oc_sched_req_stop(rm(), req(v, 1));
        ieee80211_resmgr_oc_sched_req_start(rm(), req(vap, 1));
        run_at(fake().tsf64 + 100, OC_SCHED_EVENT_START_REQUEST);
        ASSERT_EQ(req(vap, 1), sched()->cur_req);
    }
    // The station leaving its channel for the access point's, waiting for
    // its pause.
    void leave_station_channel()
    {
        station_power_save();
        name(ap_);
        rm()->rm_cur_op = {OC_SCHED_OP_VAP, sta_};
        enter(IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
        ASSERT_EQ("OC_CHANSWITCH", state());
    }
    // The station's power save up: its pause waits for the access point's
    // acknowledgement of its null frame.
    void station_power_save()
    {
        kel_fake::vap_event(sta_, 0);
        run(1);
    }
    void post_offchan(ieee80211_chan* c, uint32_t estimate, uint16_t wait = 0)
    {
        // The estimate is in milliseconds: the scan request's duration becomes 1000 times as much,
        // 23 giving 23000. A wait of 40 becomes a pause budget of 40, while the default of 0 means
        // an unlimited budget.
        ieee80211_resmgr_event ev{};
        ev.data = c;
        ev.wait = wait;
        ev.estimate = estimate;
        set_tsf(fake().tsf64 + 100);   // time has passed since the scheduler's last run
        ASSERT_EQ(0, ieee80211_resmgr_sm_dispatch(rm(), IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST, &ev));
        settle();
    }

    // The defaulted comparison lets a test compare the whole nodes_ vector with a braced list in
    // one EXPECT_EQ.
    struct NodesPause {
        ieee80211_vap* vap;
        int pause;
        uint32_t reason;
        bool operator==(const NodesPause&) const = default;
    };
    std::vector<std::pair<uint32_t, uint32_t>> ocs_;   // ic_ocs_control (command, flag)
    std::vector<NodesPause> nodes_;                  // ic_vap_nodes_pause_control
    ieee80211_vap* ap_ = nullptr;
    ieee80211_vap* sta_ = nullptr;
    // The running test. The callbacks are lambdas without captures, so a static pointer is their
    // only way to the fixture's records.
    static Multichan* me_;
};

Multichan* Multichan::me_ = nullptr;

// ---- switching on -------------------------------------------------------------------------------

TEST_F(Multichan, AStationStartingOnASecondChannelSwitchesTheSchedulerOnAndTheMachineStraightToTheSwitch)
{
    ap_ = mc_vap(IEEE80211_M_HOSTAP);
    bring_up(ap_, ch(11));
    ASSERT_EQ("BSSCHAN", state());
    EXPECT_FALSE(multichan());
    sta_ = mc_vap(IEEE80211_M_STA, -(int64_t)kBi / 2);
    watch();
    notes_.clear();
    // Pending means that the answer comes later as a VAP_START_COMPLETE note. Here it comes once
    // the switch has brought the radio to channel 1, which is why the test settles before it
    // looks.
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_vap_start(rm(), sta_, ch(1), 0, 0));
    settle();

    EXPECT_TRUE(multichan());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}}), ocs_) << "the device layer is told";
    EXPECT_EQ(OC_SCHED_ON, sched()->on_off);
    EXPECT_TRUE(ocs_req_linked(req(ap_, 1))) << "the access point: transition 2, its beacon slots";
    EXPECT_TRUE(ocs_req_linked(req(sta_, 0))) << "the station: transition 1, its start request";
    EXPECT_FALSE(ocs_req_linked(req(sta_, 1)));
    // Compared by the low 32 bits of the TSF. A match means that the scheduler ran at the present
    // time and not at some earlier step.
    EXPECT_EQ(uint32_t(fake().tsf64), sched()->last_run_tsf) << "the scheduler ran for the transitions";
    EXPECT_EQ(OC_SCHED_RUN_RUNNING, sched()->run_state);
    EXPECT_EQ((Names{"BSSCHAN>OC_CHANSWITCH", "OC_CHANSWITCH>BSSCHAN"}), transitions())
        << "no VAPPRESTART: the access point keeps its channel";
    EXPECT_EQ(VAP_PAUSED, priv(ap_)->rv_state) << "paused, as the radio left its channel";
    EXPECT_EQ(2462, ap_->iv_bsschan->ic_freq);
    EXPECT_EQ(ch(1), ic()->ic_curchan) << "the scheduler named the starting station";
    ASSERT_EQ((Names{"VAP_START_COMPLETE/0"}), notes(true));
    EXPECT_EQ(sta_, notes_[0].vap);
    EXPECT_EQ(2412, notes_[0].freq);

    // Up: an open station is active at once. Every vap in network sleep
    // still leaves the chip awake.
    vap_event(sta_, kVapUp);
    EXPECT_TRUE(ocs_req_linked(req(sta_, 1)));
    // The entries made from here on are checked one by one below, and not just the final value, so
    // a chip sent to sleep for a moment between the two events would be noticed too.
    const size_t before = pwrsave().size();
    vap_event(sta_, kVapNetSleep);
    vap_event(ap_, kVapNetSleep);
    EXPECT_EQ(AWAKE, rm()->rm_pwrsave);
    for (size_t i = before; i < pwrsave().size(); i++)
        EXPECT_EQ(AWAKE, pwrsave()[i]);
}

TEST_F(Multichan, AVapStartingOnTheChannelInUseIsReportedThroughTheSwitch)
{
    ap_ = mc_vap(IEEE80211_M_HOSTAP);
    bring_up(ap_, ch(11));
    sta_ = mc_vap(IEEE80211_M_STA, -(int64_t)kBi / 2);
    bring_up(sta_, ch(1));
    ASSERT_EQ(ch(1), ic()->ic_curchan);
    ieee80211_vap* ap2 = mc_vap(IEEE80211_M_HOSTAP);
    // Time is moved so that the new start does not fall on the same TSF as the scheduler's last
    // run.
    set_tsf(fake().tsf64 + 100);
    watch();
    notes_.clear();
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_vap_start(rm(), ap2, ch(1), 0, 0));
    // Nothing acknowledges the station's null frame, so its pause ends by the timeout; the run
    // lasts 5 ms longer than that. Stopping earlier would leave the machine in OC_CHANSWITCH and
    // the start unreported.
    run(IEEE80211_PAUSE_TIMEOUT_DEFAULT_MS + 5);   // the station's pause ends (it is not answered)
    EXPECT_EQ((Names{"BSSCHAN>OC_CHANSWITCH", "OC_CHANSWITCH>BSSCHAN"}), transitions())
        << "the radio needs no other channel, the start still goes through the switch";
    const ResmgrNote* n = last_note(VAP_START_COMPLETE);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(ap2, n->vap);
    EXPECT_EQ(0, n->status);
    EXPECT_EQ(ch(1), ic()->ic_curchan);
}

// The channel check over a few vaps (mode 1 unless said).
struct CheckVap {
    int channel;          // 0: none
    uint32_t create;      // creation flags
    uint32_t ext2;        // extra flags
};
struct CheckCase {
    const char* desc;
    std::vector<CheckVap> vaps;
    int multichan;
    // 0 and 1 are the scripted answers to whether the group owner may move, and both also expect
    // exactly one question. With -1 the test expects no question at all.
    int go_answer;        // -1: not asked
    int conflict;
    int go;
    int ref;              // index of the reference vap, -1 none
};

class MultichanCheck : public Multichan, public ::testing::WithParamInterface<CheckCase> {};

// The vaps go through the same iterator the resource manager uses for its check, with one shared
// result, so what an earlier vap left in c decides how a later one is judged. That makes the order
// of the vaps in a case part of the case.
TEST_P(MultichanCheck, FindsWhereTwoVapsNeedTwoChannels)
{
    const CheckCase& k = GetParam();
    std::vector<ieee80211_vap*> vaps;
    for (const CheckVap& v : k.vaps) {
        ieee80211_vap* vap = oc_vap(IEEE80211_M_HOSTAP, v.channel ? v.channel : 1);
        if (!v.channel)
            vap->iv_bsschan = nullptr;
        vap->iv_create_flags = v.create;
        vap->iv_flags_ext2 |= v.ext2;
        vaps.push_back(vap);
    }
    // Scripted in the cases that expect no question too; a question asked there fails on the count
    // of entries in asked.
    go_chan_fake().scripted = true;
    go_chan_fake().answer = k.go_answer == 1;
    ieee80211_resmgr_chan_check c{};
    c.multichan = k.multichan;
    wlan_for_each_vap(ic(), ieee80211_vap_iter_check_channel, &c);
    EXPECT_EQ(k.conflict, c.conflict);
    EXPECT_EQ(k.go, c.go);
    EXPECT_EQ(k.ref < 0 ? nullptr : vaps[k.ref], c.ref_vap);
    EXPECT_EQ(k.go_answer >= 0 ? 1u : 0u, go_chan_fake().asked.size());
    if (!go_chan_fake().asked.empty()) {
        EXPECT_EQ(vaps[0], go_chan_fake().asked[0].first) << "the group owner is asked";
        EXPECT_EQ(vaps[1]->iv_bsschan, go_chan_fake().asked[0].second) << "about the other's channel";
    }
}

// Worked cases: in owner_may_move the owner on 11 is asked about channel 1 and says yes, so two
// frequencies give no conflict and the owner stays the reference; the same pair with a no gives
// conflict 1. In same_freq_owner_is_reference the reference passes from vap 0 to the owner at
// index 1 and stays there for vap 2. In mode_0_never the owner's scan flag is still reported in
// go, but neither a conflict nor a reference is recorded.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultichanCheck,
    ::testing::Values(
        CheckCase{"two_freqs", {{11, 0, 0}, {1, 0, 0}}, 1, -1, 1, 0, 0},
        CheckCase{"owner_may_move", {{11, kGoCreate, 0}, {1, 0, 0}}, 1, 1, 0, 0, 0},
        CheckCase{"owner_may_not_move", {{11, kGoCreate, 0}, {1, 0, 0}}, 1, 0, 1, 0, 0},
        CheckCase{"same_freq_owner_is_reference", {{1, 0, 0}, {1, kGoCreate, 0}, {1, 0, 0}}, 1, -1, 0, 0, 1},
        CheckCase{"device_port_skipped", {{11, 0, 0}, {1, 0, kP2pDevice}}, 1, -1, 0, 0, 0},
        CheckCase{"owner_role_flag", {{11, 0, kOcsScan}}, 1, -1, 0, 1, 0},
        CheckCase{"mode_0_never", {{11, 0, kOcsScan}, {1, 0, 0}}, 0, -1, 0, 1, -1},
        CheckCase{"later_vap_without_channel", {{11, 0, 0}, {0, 0, 0}}, 1, -1, 0, 0, 0}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.desc); });

TEST_F(Multichan, AStoppedVapIsNotChecked)
{
    ieee80211_vap* a = oc_vap(IEEE80211_M_HOSTAP, 11);
    ieee80211_vap* b = oc_vap(IEEE80211_M_STA, 1);
    // Both vaps still have their channels, 11 and 1, which would be the conflict of case
    // two_freqs; the state alone takes the second one out of the check.
    priv(b)->rv_state = VAP_STOPPED;
    ieee80211_resmgr_chan_check c{};
    c.multichan = 1;
    wlan_for_each_vap(ic(), ieee80211_vap_iter_check_channel, &c);
    EXPECT_EQ(0, c.conflict);
    EXPECT_EQ(a, c.ref_vap);
}

// Only mode 1 with a scheduler lets a group owner's scan switch the
// scheduler on; otherwise the scan takes the single-channel road.
struct OwnerScanCase {
    const char* desc;
    int mode;
    bool scheduler;
    bool on;
    const char* state;
};

class MultichanOwnerScan : public Multichan, public ::testing::WithParamInterface<OwnerScanCase> {};

// There is one vap and so one channel: it is the owner's kOcsScan flag, and not a conflict, that
// makes the off-channel request switch the scheduler on.
TEST_P(MultichanOwnerScan, AScanBesideAGroupOwnerUsesTheSchedulerOnlyWithMultiChannelMode)
{
    const OwnerScanCase& k = GetParam();
    ieee80211_vap* go = oc_vap(IEEE80211_M_HOSTAP, 11);
    go->iv_flags_ext2 |= kOcsScan;
    enter(IEEE80211_RESMGR_STATE_BSSCHAN);
    rm()->rm_mode = k.mode;
    // The pointer is taken away only while the request is handled, then put back so that the later
    // checks and the teardown find the scheduler where the fixture expects it.
    ieee80211_oc_scheduler* saved = sched();
    if (!k.scheduler)
        rm()->rm_oc_scheduler = nullptr;
    post_offchan(ch(6), 30);
    rm()->rm_oc_scheduler = saved;
    EXPECT_EQ(k.on, multichan());
    EXPECT_EQ(k.state, state());
    EXPECT_EQ(k.on, held());
    // With the scheduler on, the request is held and not yet answered while the machine stays in
    // BSSCHAN. On the single-channel road the access point is paused and the completion arrives in
    // the same settle.
    EXPECT_EQ(k.on ? Names{} : Names{"OFFCHAN_SWITCH_COMPLETE"}, notes()) << "a free vap pauses at once";
    if (k.on) {
        EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}}), ocs_);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MultichanOwnerScan,
                         ::testing::Values(OwnerScanCase{"mode_1", 1, true, true, "BSSCHAN"},
                                           OwnerScanCase{"mode_0", 0, true, false, "OFFCHAN"},
                                           OwnerScanCase{"no_scheduler", 1, false, false, "OFFCHAN"}),
                         [](const ::testing::TestParamInfo<OwnerScanCase>& i) { return std::string(i.param.desc); });

// ---- OC_CHANSWITCH ---------------------------------------------------------------------------------

// The station leaves its channel; its pause completes or fails later, with
// or without the node-pause option.
struct PauseCase {
    const char* desc;
    bool node_pause;
    bool completes;
    std::vector<kel_fake::PauseControl> controls;   // device-layer pause calls after the pause started
    int nodes_released;                   // ic_vap_nodes_pause_control(1, 16) calls
    int kind;
    int force_count;
};

class MultichanPause : public Multichan, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(MultichanPause, TheStationsPauseOnLeavingItsChannelIsToldToTheDeviceOrForced)
{
    const PauseCase& k = GetParam();
    two_channels();
    // Set before the station leaves, since the option takes effect as the pause starts: the node
    // call and the slot 121 call are then already made while the machine waits.
    ic()->ic_ocs_node_pause = k.node_pause;
    fake().pause_controls.clear();
    leave_station_channel();

    EXPECT_EQ(1, priv(sta_)->rv_data_paused) << "its data paused first";
    EXPECT_EQ(1, sta_->iv_pause_count);
    EXPECT_EQ(VAP_PAUSE_REQUESTED, priv(sta_)->rv_state);
    EXPECT_EQ(0, priv(sta_)->rv_pause_kind);
    EXPECT_EQ(1, rm()->rm_vaps_to_pause) << "only the vaps of the channel left";
    EXPECT_EQ(VAP_ACTIVE, priv(ap_)->rv_state);
    if (k.node_pause) {
        // The node call made at the start of the pause carries 0 as its pause argument, not 1.
        EXPECT_EQ((std::vector<NodesPause>{{sta_, 0, 16}}), nodes_);
        EXPECT_EQ(1, priv(sta_)->rv_node_pause_count);
        ASSERT_EQ(1u, fake().pause_controls.size());
        EXPECT_EQ(121, fake().pause_controls[0].slot);
        EXPECT_EQ(1, fake().pause_controls[0].pause);
        EXPECT_EQ(1, priv(sta_)->rv_lmac_paused);
    } else {
        EXPECT_TRUE(nodes_.empty());
        EXPECT_TRUE(fake().pause_controls.empty());
    }
    // From here the records hold only what the end of the pause causes. With node pause the call
    // to slot 121 has been counted above already, which is why those cases list slot 123 alone.
    fake().pause_controls.clear();
    nodes_.clear();

    // The two ways out of the wait: an acknowledged null frame completes the pause, while running
    // past the timeout makes it fail, and the vap is then paused by force. Either way the switch
    // ends on channel 11, so a station that gets no answer cannot hold the radio back.
    if (k.completes) {
        kel_fake::complete_null(sta_, 0);
        run(1);
    } else {
        run(IEEE80211_PAUSE_TIMEOUT_DEFAULT_MS + 5);
    }
    EXPECT_EQ("BSSCHAN", state()) << "every pause completed or failed";
    EXPECT_EQ(ch(11), ic()->ic_curchan) << "the access point's turn";
    EXPECT_EQ(VAP_PAUSED, priv(sta_)->rv_state);
    EXPECT_EQ(k.kind, priv(sta_)->rv_pause_kind);
    EXPECT_EQ(0, priv(sta_)->rv_data_paused) << "its data let go again";
    EXPECT_EQ(0, priv(sta_)->rv_node_pause_count);
    EXPECT_EQ(k.force_count, sta_->iv_force_pause_count);
    EXPECT_EQ(0, ic()->ic_mcc_pause) << "only while the pause is handled";
    ASSERT_EQ(k.controls.size(), fake().pause_controls.size());
    for (size_t i = 0; i < k.controls.size(); i++) {
        EXPECT_EQ(k.controls[i].slot, fake().pause_controls[i].slot) << i;
        EXPECT_EQ(k.controls[i].pause, fake().pause_controls[i].pause) << i;
        EXPECT_EQ(k.controls[i].extra, fake().pause_controls[i].extra) << i << ": the multi-channel-pause marker";
    }
    EXPECT_EQ((size_t)k.nodes_released, nodes_.size());

    // Back on its channel: a forced pause is undone by force.
    ieee80211_resmgr_oc_unpause_vaps(sta_);
    // The unpause follows rv_pause_kind. In the two fail cases iv_force_pause_count goes from 1 to
    // 0 here; in the two complete cases it was 0 before.
    EXPECT_EQ(VAP_ACTIVE, priv(sta_)->rv_state);
    EXPECT_EQ(-1, priv(sta_)->rv_pause_kind);
    EXPECT_EQ(0, sta_->iv_force_pause_count);
    EXPECT_EQ(k.kind == 1 ? 0 : 0, sta_->iv_pause_count);
}

// The second member of each expected control is left null because the loop compares only slot,
// pause and extra. Completing and failing make the same device-layer calls; the cases differ in
// the kind and in the force count.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultichanPause,
    ::testing::Values(PauseCase{"complete", false, true, {{121, nullptr, 1, 0}, {123, nullptr, 1, 1}}, 0, 0, 0},
                      PauseCase{"complete_node_pause", true, true, {{123, nullptr, 1, 1}}, 1, 0, 0},
                      PauseCase{"fail", false, false, {{121, nullptr, 1, 0}, {123, nullptr, 1, 1}}, 0, 1, 1},
                      PauseCase{"fail_node_pause", true, false, {{123, nullptr, 1, 1}}, 1, 1, 1}),
    [](const ::testing::TestParamInfo<PauseCase>& i) { return std::string(i.param.desc); });

TEST_F(Multichan, WhenEveryPauseFailsAtOnceOrNothingIsPausedTheSwitchGoesOnAtOnce)
{
    two_channels();
    ieee80211_vap* ap1 = oc_vap(IEEE80211_M_HOSTAP, 1);
    // Both vaps on channel 1 down: their pauses fail at once.
    sta_->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_READY;
    // Without the READY flag the pause request itself fails, so no completion will come later. The
    // entry has to count both failures, 2 in rm_pauses_failed, and leave by itself; waiting for an
    // event here would hang the machine in OC_CHANSWITCH.
    ap1->iv_state_flags &= ~(uint32_t)IEEE80211_VAP_READY;
    rm()->rm_cur_op = {OC_SCHED_OP_VAP, sta_};
    watch();
    enter(IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(2, rm()->rm_pauses_failed);
    EXPECT_EQ((Names{"BSSCHAN>OC_CHANSWITCH", "OC_CHANSWITCH>BSSCHAN"}), transitions());

    // A current vap with no live vap on its channel pauses nothing (the exit
    // above made the scheduler's operation current: the station again).
    priv(sta_)->rv_state = VAP_STOPPED;
    // With both vaps of channel 1 stopped, the entry finds no vap to pause. This is the other way
    // to have nothing to wait for: no request made, instead of two that failed.
    priv(ap1)->rv_state = VAP_STOPPED;
    rm()->rm_cur_op = {OC_SCHED_OP_VAP, sta_};
    fake().debug_lines.clear();
    enter(IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ((Names{"BSSCHAN>OC_CHANSWITCH", "OC_CHANSWITCH>BSSCHAN"}), transitions());

    // Nor does a switch away from a scan.
    rm()->rm_cur_op = {OC_SCHED_OP_SCAN, nullptr};
    fake().debug_lines.clear();
    enter(IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    EXPECT_EQ("BSSCHAN", state());
}

TEST_F(Multichan, TheExitRetunesAfterAScanAndUnpausesTheVapsOfTheChannelEntered)
{
    two_channels();
    ieee80211_vap* ap1 = oc_vap(IEEE80211_M_HOSTAP, 1);
    // The access point on channel 1 paused on leaving it; the station starts.
    ASSERT_EQ(0, ieee80211_vap_pause(ap1, 0));
    settle();
    // The pause was asked for directly and not by a switch, so the resource manager's own view is
    // written by hand. Kind 0 makes the exit undo it with the ordinary unpause; kind 1 would call
    // for the forced one.
    priv(ap1)->rv_state = VAP_PAUSED;
    priv(ap1)->rv_pause_kind = 0;
    // A starting vap whose start request (index 0) is the scheduler's current one is what makes
    // the exit report VAP_START_COMPLETE.
    priv(sta_)->rv_state = VAP_STARTING;
    ieee80211_resmgr_oc_sched_req_start(rm(), req(sta_, 0));
    run_at(fake().tsf64 + 100, OC_SCHED_EVENT_START_REQUEST);
    ASSERT_EQ(req(sta_, 0), sched()->cur_req);
    // The radio is put on channel 6 as if a scan had brought it there. The exit then has to end
    // the scan, tune to channel 1 once, and move the scan from rm_cur_op to rm_prev_op.
    ic()->ic_curchan = ch(6);
    rm()->rm_cur_op = {OC_SCHED_OP_SCAN, nullptr};
    const int scan_end = kel_fake::slot_calls(ic(), kScanEnd);
    const int set_channel = fake().set_channel_calls;
    notes_.clear();

    enter(IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(OC_SCHED_OP_SCAN, rm()->rm_prev_op.type);
    EXPECT_EQ(OC_SCHED_OP_VAP, rm()->rm_cur_op.type);
    EXPECT_EQ(sta_, rm()->rm_cur_op.vap);
    EXPECT_EQ(ch(1), ic()->ic_curchan);
    EXPECT_EQ(scan_end + 1, kel_fake::slot_calls(ic(), kScanEnd)) << "the scan ended";
    EXPECT_EQ(set_channel + 1, fake().set_channel_calls) << "tuned once";
    ASSERT_EQ((Names{"VAP_START_COMPLETE/0"}), notes(true));
    EXPECT_EQ(sta_, notes_[0].vap);
    EXPECT_EQ(VAP_ACTIVE, priv(ap1)->rv_state);
    EXPECT_EQ(0, ap1->iv_pause_count) << "unpaused";
    EXPECT_EQ(-1, priv(ap1)->rv_pause_kind);
    EXPECT_EQ(VAP_ACTIVE, priv(ap_)->rv_state) << "the other channel's vap is left alone";
    (void)kSetChannel;
}

TEST_F(Multichan, ABssChannelRequestDuringTheSwitchWaitsForItsEnd)
{
    two_channels();
    leave_station_channel();
    post(IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST);
    // The machine keeps the event's id instead of acting on it, because the radio is between two
    // channels. The request is answered only after the station's pause completes and BSSCHAN is
    // entered; the id is then 0 again, meaning that nothing is deferred.
    EXPECT_EQ(IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST, rm()->rm_deferred_id);
    EXPECT_EQ(Names{}, notes());
    kel_fake::complete_null(sta_, 0);
    run(1);
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ((Names{"BSSCHAN_SWITCH_COMPLETE/0"}), notes(true)) << "replayed in BSSCHAN";
    EXPECT_EQ(0, rm()->rm_deferred_id);
}

// ---- off-channel requests -------------------------------------------------------------------------

struct EstimateCase {
    uint32_t estimate;
    int urgent;
};

class MultichanEstimate : public Multichan, public ::testing::WithParamInterface<EstimateCase> {};

// The station's pause is left open, so the scheduler can take the request and choose it while the
// radio cannot move yet. That keeps the request held long enough to look at its fields and to
// replace it with a second one.
TEST_P(MultichanEstimate, TheSchedulerHoldsTheRequestUrgentBelow24Ms)
{
    two_channels();
    leave_station_channel();
    set_tsf(fake().tsf64 + 100);
    post_offchan(ch(6), GetParam().estimate, 40);
    // Both off-channel requests use this one scheduler request, so the pointer read here shows the
    // second request's values further down.
    ieee80211_resmgr_oc_sched_req* scan = rm()->rm_scan_req;
    EXPECT_EQ(GetParam().estimate * 1000, scan->duration);
    EXPECT_EQ(OC_REQ_PRIORITY_HIGH, scan->priority);
    EXPECT_EQ(GetParam().urgent, scan->urgent);
    EXPECT_TRUE(ocs_req_linked(scan));
    EXPECT_TRUE(held());
    EXPECT_EQ(ch(6), rm()->rm_pending_chan);
    EXPECT_EQ(40u, rm()->rm_canpause_budget) << "no minimum";
    EXPECT_EQ(GetParam().estimate, rm()->rm_saved_offchan.estimate);
    EXPECT_EQ(uint32_t(fake().tsf64), sched()->last_run_tsf) << "the scheduler ran for it";
    EXPECT_EQ(scan, sched()->cur_req);

    // A second request replaces it.
    set_tsf(fake().tsf64 + 100);
    // The second request changes the duration to 5 * 1000 = 5000, is urgent because 5 is below 24,
    // and, with no wait given, lifts the budget from 40 to unlimited. The first request gets no
    // completion of its own: one OFFCHAN_SWITCH_COMPLETE, on channel 7, ends both.
    post_offchan(ch(7), 5);
    EXPECT_EQ(5000u, scan->duration);
    EXPECT_EQ(1, scan->urgent);
    EXPECT_EQ(ch(7), rm()->rm_pending_chan);
    EXPECT_EQ(IEEE80211_RESMGR_BUDGET_UNLIMITED, rm()->rm_canpause_budget);
    EXPECT_TRUE(held());
    EXPECT_EQ(Names{}, notes());

    // The switch ends on the scan's channel.
    kel_fake::complete_null(sta_, 0);
    run(1);
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(ch(7), ic()->ic_curchan);
    EXPECT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ(OC_SCHED_OP_SCAN, rm()->rm_cur_op.type);
    EXPECT_FALSE(held());
    EXPECT_EQ(nullptr, rm()->rm_pending_chan);
}

// The two sides of the limit: 23 is urgent, 24 is not.
INSTANTIATE_TEST_SUITE_P(Cases, MultichanEstimate, ::testing::Values(EstimateCase{23, 1}, EstimateCase{24, 0}));

TEST_F(Multichan, SchedulerEventsWaitWhileTheScanSlotRuns)
{
    two_channels();
    // With the access point named, the scan does not have to wait: its pause completes at once,
    // unlike that of the station in power save.
    name(ap_);
    post_offchan(ch(6), 50);
    ASSERT_EQ(OC_SCHED_OP_SCAN, rm()->rm_cur_op.type) << "the radio went to scan at once";
    ASSERT_EQ(ch(6), ic()->ic_curchan);
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/0"}), notes(true));
    const uint32_t last = sched()->last_run_tsf;
    watch();
    for (uint16_t ev : {IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED, IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED,
                        IEEE80211_RESMGR_EVENT_OC_SCHED_START_REQUEST, IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST}) {
        // Time moves before each event, so a scheduler run would show as a changed last_run_tsf.
        // Without the step a run at the same TSF would go unnoticed.
        set_tsf(fake().tsf64 + 100);
        post(ev);
        EXPECT_EQ(last, sched()->last_run_tsf) << ev;
    }
    EXPECT_EQ(Names{}, transitions()) << "and no switch";

    // A vap's slot: the scheduler runs.
    rm()->rm_cur_op = {OC_SCHED_OP_VAP, ap_};
    set_tsf(fake().tsf64 + 100);
    post(IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED);
    EXPECT_EQ(uint32_t(fake().tsf64), sched()->last_run_tsf);
}

TEST_F(Multichan, ABssChannelRequestStopsTheScanRequestAndGoesHomeAtOnce)
{
    two_channels();
    name(ap_);
    post_offchan(ch(6), 50);
    ASSERT_EQ(ch(6), ic()->ic_curchan);
    notes_.clear();
    set_tsf(fake().tsf64 + 100);
    // The request withdraws the scan before the scheduler runs again. Were it still linked, the
    // scheduler could name it once more and the radio would stay on channel 6.
    post(IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST);
    EXPECT_FALSE(ocs_req_linked(rm()->rm_scan_req));
    EXPECT_EQ(OC_REQ_STATE_STOPPED, rm()->rm_scan_req->state);
    EXPECT_FALSE(held());
    EXPECT_EQ(0u, rm()->rm_saved_offchan.estimate);
    EXPECT_EQ((Names{"BSSCHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ(req(ap_, 1), sched()->cur_req) << "recomputed without the scan";
    EXPECT_EQ(OC_SCHED_OP_VAP, rm()->rm_cur_op.type) << "and the radio back with the access point";
    EXPECT_EQ(ch(11), ic()->ic_curchan);
}

// ---- switching off --------------------------------------------------------------------------------

TEST_F(Multichan, TheLastVapOnTheSecondChannelStoppingBringsTheOtherBack)
{
    ap_ = mc_vap(IEEE80211_M_HOSTAP);
    bring_up(ap_, ch(11));
    sta_ = mc_vap(IEEE80211_M_STA, -(int64_t)kBi / 2);
    bring_up(sta_, ch(1));
    // The starting point: starting the station moved the radio to channel 1 and left the access
    // point paused. The stop below therefore has to undo the pause and retune, not just clear the
    // multi-channel flag.
    ASSERT_TRUE(multichan());
    ASSERT_EQ(VAP_PAUSED, priv(ap_)->rv_state);
    ASSERT_EQ(ch(1), ic()->ic_curchan);
    // The access point in network sleep: the chip stays awake only while
    // two channels share it.
    vap_event(ap_, kVapNetSleep);
    ASSERT_EQ(AWAKE, rm()->rm_pwrsave);
    ocs_.clear();
    notes_.clear();

    vap_event(sta_, kVapStopped);
    EXPECT_FALSE(multichan());
    EXPECT_EQ(NETWORK_SLEEP, rm()->rm_pwrsave) << "one channel: the chip may sleep again";
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{2, 0}}), ocs_);
    EXPECT_EQ(OC_SCHED_OFF, sched()->on_off);
    EXPECT_EQ(ch(11), ic()->ic_curchan) << "the access point's channel again";
    EXPECT_EQ(VAP_ACTIVE, priv(ap_)->rv_state);
    EXPECT_EQ(0, ap_->iv_pause_count) << "unpaused";
    EXPECT_EQ(0, priv(ap_)->rv_lmac_paused);
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(OC_SCHED_OP_VAP, rm()->rm_cur_op.type);
    EXPECT_EQ(ap_, rm()->rm_cur_op.vap);
}

// A vap deleted while two channels share the radio, its stop never heard
// (the stop of a vap being deleted is not posted): nothing the resource
// manager keeps may still name it, whether it is the operation the radio
// serves now, the one it served before, or a group owner with an absence
// handler; the station goes on in its slots afterwards.
struct DeleteCase {
    const char* desc;
    bool group_owner;
    bool current;   // deleted while its own slot runs, else while the station's
};

class MultichanDelete : public Multichan, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(MultichanDelete, AnAccessPointDeletedWithoutItsStopIsForgotten)
{
    const DeleteCase& k = GetParam();
    ap_ = mc_vap(IEEE80211_M_HOSTAP);
    if (k.group_owner)
        make_group_owner(ap_);
    bring_up(ap_, ch(11));
    sta_ = mc_vap(IEEE80211_M_STA, -(int64_t)kBi / 2);
    bring_up(sta_, ch(1));
    ASSERT_TRUE(multichan());
    vap_event(ap_, kVapNetSleep);
    // Time moves on in 5 ms steps; the station's pause completes as the
    // acknowledgement of its null frame would complete it.
    auto step = [this] {
        advance(5000);
        if (state() == "OC_CHANSWITCH" && rm()->rm_cur_op.vap == sta_)
            vap_event(sta_, kVapPaused);
    };
    // The slots run until the one wanted is in progress, after the other's.
    ieee80211_vap* serving = k.current ? ap_ : sta_;
    // The wait ends when the wanted vap is served in BSSCHAN and the previous operation names the
    // other vap, so that both fields hold a vap when the deletion comes. It is bounded by 1000
    // steps of 5 ms, 5 seconds; if the state is not reached, the ASSERTs after the loop fail.
    for (int i = 0; i < 1000 && !(rm()->rm_cur_op.vap == serving && rm()->rm_prev_op.vap != nullptr &&
                                rm()->rm_prev_op.vap != serving && state() == "BSSCHAN");
         i++)
        step();
    ASSERT_EQ(serving, rm()->rm_cur_op.vap);
    ASSERT_NE(serving, rm()->rm_prev_op.vap);
    ASSERT_EQ(serving == ap_ ? ch(11) : ch(1), ic()->ic_curchan);

    // ap_ is cleared before the vap is destroyed so that the fixture keeps no pointer to it. gone
    // serves afterwards only as a value to compare and to look up.
    ieee80211_vap* gone = ap_;
    ap_ = nullptr;
    destroy_vap(gone);
    EXPECT_NE(gone, rm()->rm_cur_op.vap);
    EXPECT_NE(gone, rm()->rm_prev_op.vap);
    EXPECT_FALSE(ieee80211_rm_ocs_is_noa_vap(sched(), gone));

    // A second of slots: the station's, on its own channel.
    const size_t calls = noa_calls_.size();
    // 200 steps of 5000 microseconds. A leftover reference to the deleted vap would show in this
    // time as a switch back to channel 11, a station left paused or a new absence call.
    for (int i = 0; i < 200; i++)
        step();
    EXPECT_EQ(ch(1), ic()->ic_curchan);
    EXPECT_EQ(VAP_ACTIVE, priv(sta_)->rv_state);
    EXPECT_EQ(0, sta_->iv_pause_count) << "not left paused";
    EXPECT_EQ(calls, noa_calls_.size()) << "no absence for the deleted owner";
}

INSTANTIATE_TEST_SUITE_P(Cases, MultichanDelete,
                         ::testing::Values(DeleteCase{"serving", false, true}, DeleteCase{"served_before", false, false},
                                           DeleteCase{"group_owner_serving", true, true},
                                           DeleteCase{"group_owner_served_before", true, false}),
                         [](const ::testing::TestParamInfo<DeleteCase>& i) { return std::string(i.param.desc); });

TEST_F(Multichan, AForcedPauseIsUndoneByForceWhenTheSchedulerGoesOff)
{
    two_channels();
    ASSERT_EQ(0, ieee80211_vap_force_pause(ap_));
    priv(ap_)->rv_state = VAP_PAUSED;
    // Kind 1 marks the pause as forced. The scheduler going off has to read it and call the forced
    // unpause, as an ordinary one would leave iv_force_pause_count at 1.
    priv(ap_)->rv_pause_kind = 1;
    // A stopped vap is skipped by the channel check, so only channel 11 is left and the check
    // switches the scheduler off. The two calls are made directly here, the check first and then
    // the follow-up that brings the remaining vap back.
    priv(sta_)->rv_state = VAP_STOPPED;
    ASSERT_EQ(2, ieee80211_resmgr_oc_check_and_change_state(rm(), IEEE80211_RESMGR_EVENT_VAP_STOPPED));
    ieee80211_resmgr_vap_stopped_off_chan_scheduler_turned_off(rm(), sta_);
    settle();
    EXPECT_EQ(0, ap_->iv_force_pause_count);
    EXPECT_EQ(VAP_ACTIVE, priv(ap_)->rv_state);
    EXPECT_EQ(-1, priv(ap_)->rv_pause_kind);
}

// A held off-channel request when the scheduler goes off: served at once
// with no vap left, else handed to the single-channel road.
TEST_F(Multichan, AHeldRequestIsServedAtOnceWithoutVapsOrDeferredWithOne)
{
    two_channels();
    leave_station_channel();
    post_offchan(ch(6), 50);
    ASSERT_TRUE(held());
    // Marked as stopped by hand, so that when the station's stop arrives no live vap is left. No
    // vap has to be paused then: the radio goes to channel 6 at once and the machine ends in IDLE
    // with no current operation.
    priv(ap_)->rv_state = VAP_STOPPED;
    vap_event(sta_, kVapStopped);
    EXPECT_FALSE(multichan());
    EXPECT_FALSE(held());
    EXPECT_EQ("IDLE", state());
    EXPECT_EQ(ch(6), ic()->ic_curchan);
    EXPECT_EQ(nullptr, rm()->rm_pending_chan);
    EXPECT_EQ(OC_SCHED_OP_NONE, rm()->rm_cur_op.type);
    EXPECT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/0"}), notes(true));
}

TEST_F(Multichan, AHeldRequestWithAVapLeftTakesTheSingleChannelRoad)
{
    two_channels();
    leave_station_channel();
    post_offchan(ch(6), 50);
    ASSERT_TRUE(held());
    // Here the access point is still active, so the same stop makes it the current operation
    // first. The held request is then handled again as a single-channel one, and that pauses the
    // access point before the radio moves to channel 6.
    vap_event(sta_, kVapStopped);
    EXPECT_FALSE(multichan());
    EXPECT_FALSE(held());
    EXPECT_EQ(ap_, rm()->rm_cur_op.vap);
    EXPECT_EQ("OFFCHAN", state()) << "replayed in BSSCHAN, served by pausing the access point";
    EXPECT_EQ(VAP_PAUSED, priv(ap_)->rv_state);
    EXPECT_EQ(ch(6), ic()->ic_curchan);
    // Only the last note is compared, as handing the request over may leave other notes before it.
    EXPECT_EQ("OFFCHAN_SWITCH_COMPLETE/0", notes(true).back());
}

}  // namespace
}  // namespace umac_test
