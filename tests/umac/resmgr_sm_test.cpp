// The "ResMgr" machine: vap starts (admission, channel choice, the move of
// running vaps for a station on another channel), the width of channels,
// deferral and replay, IDLE's off-channel periods and channel switches.
#include <string>
#include <vector>

#include "tests/fakes/fake_power.h"
#include "tests/umac/resmgr_fixture.h"
#include "umac/channel/ieee80211_channel.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/vap/ieee80211_vap_create.h"
#include "umac/vap/ieee80211_vap_pause.h"

namespace umac_test {
namespace {

using kel_fake::umac_services;
using Names = std::vector<std::string>;

// Drives the resource manager's state machine from outside: a test starts vaps, posts requests or
// vap events, lets the queue settle, and then compares the state's name with what was left behind.
// Requests return before they are served, so results are read from the notifications in notes_,
// the radio's counters and the per-vap records behind priv(). A vap is not active when its start
// is reported but once kVapUp arrives, and many tests stop between the two to look at VAPSTARTING.
// Tests that count something clear notes_ or read a counter after their setup, since bringing up a
// vap leaves traces of its own. Derived fixtures add tables of cases, extra channels or a
// half-finished move.
class ResmgrMachine : public ResmgrTest {
protected:
    ieee80211_chan* b1() { return chan(2412, IEEE80211_CHAN_B); }
    ieee80211_chan* b11() { return chan(2462, IEEE80211_CHAN_B); }
    ieee80211_chan* a36() { return chan(5180, IEEE80211_CHAN_A); }
    ieee80211_chan* ht36() { return chan(5180, IEEE80211_CHAN_11NA_HT20); }
};

// ---- starts ---------------------------------------------------------------------------------

TEST_F(ResmgrMachine, StartFromIdleTunesTheRadioReportsAndGoesToBsschanWhenUp)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    // Read after add_vap, so the difference checked below counts just the tuning done for this
    // start.
    const int set_channel = radio_->set_channel_calls;
    // Set beforehand so that its absence later shows the start cleared it; without this line the
    // check on the flag would prove nothing.
    ic()->ic_flags |= IEEE80211_F_USEPROT;
    umac_services().shortslot.clear();
    // Pending says only that the request was queued. Whether the start succeeded is told by the
    // VAP_START_COMPLETE note, which exists once settle() has run.
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_vap_start(rm(), sta, ht36(), 0, 0));
    settle();
    EXPECT_EQ("VAPSTARTING", state());
    EXPECT_EQ(ht36(), ic()->ic_curchan);
    EXPECT_EQ(ht36(), sta->iv_bsschan);
    EXPECT_EQ(ht36(), priv(sta)->rv_bsschan);
    EXPECT_EQ(set_channel + 1, radio_->set_channel_calls);
    EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT) << "protection reset for the new channel's mode";
    EXPECT_EQ((std::vector<int>{1}), umac_services().shortslot) << "5 GHz: short slot";
    ASSERT_EQ((Names{"VAP_START_COMPLETE/0"}), notes(true));
    EXPECT_EQ(sta, notes_[0].vap);
    EXPECT_EQ(0x5555, notes_[0].req_id);
    EXPECT_EQ(5180, notes_[0].freq) << "tuned before the report";
    // The completed start leaves the vap in VAP_STARTING and the machine in VAPSTARTING; both move
    // on with kVapUp, not with the report.
    EXPECT_EQ(VAP_STARTING, priv(sta)->rv_state);

    // Must come before kVapUp, because that event takes the machine into BSSCHAN, where the
    // absence notice of a group owner is ended with a count of 0.
    make_group_owner(sta);
    vap_event(sta, kVapUp);
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(VAP_ACTIVE, priv(sta)->rv_state);
    ASSERT_EQ(1u, noa_calls_.size()) << "entering BSSCHAN ends any absence notice";
    EXPECT_EQ(0, noa_calls_[0].count);
    vap_event(sta, kVapStopped);
    EXPECT_EQ("IDLE", state());
}

// A vap runs; another starts. Admission and channel choice in BSSCHAN.
struct AdmitCase {
    const char* desc;
    uint32_t running_mode;
    uint16_t running_freq;
    uint32_t new_mode;
    uint16_t new_freq;
    int32_t status;          // VAP_START_COMPLETE, -1: none
    const char* state;       // after the start request
    uint16_t new_freq_after; // the new vap's per-vap channel (0: none, refused before one was given)
};

class ResmgrAdmission : public ResmgrMachine, public ::testing::WithParamInterface<AdmitCase> {};

TEST_P(ResmgrAdmission, RefusesWhatCannotShareTheRadio)
{
    const AdmitCase& c = GetParam();
    ieee80211_vap* first = add_vap(c.running_mode);
    // The lookup needs flags that fit the band: 2412 is below 5000 and takes PUREG, 5180 is above
    // it and takes A.
    bring_up(first, chan(c.running_freq, c.running_freq > 5000 ? IEEE80211_CHAN_A : IEEE80211_CHAN_PUREG));
    ieee80211_vap* second = add_vap(c.new_mode);
    // Drops what bringing up the first vap recorded, so a count of 0 in the -1 row speaks of the
    // second vap alone.
    notes_.clear();
    ieee80211_resmgr_vap_start(rm(), second, chan(c.new_freq, c.new_freq > 5000 ? IEEE80211_CHAN_A : IEEE80211_CHAN_PUREG),
                               0, 0);
    settle();
    EXPECT_EQ(c.state, state());
    // A negative status marks a start that is neither refused nor finished: the machine sits in
    // VAPPRESTART until the running vap has made way, and reports nothing until then.
    if (c.status < 0) {
        EXPECT_EQ(0, count_notes(VAP_START_COMPLETE));
    } else {
        const ResmgrNote* n = last_note(VAP_START_COMPLETE);
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(c.status, n->status);
        EXPECT_EQ(second, n->vap);
    }
    // Status 0 and -1 both leave the new vap starting; only a refusal, 2 in the table, puts it
    // back to VAP_STOPPED.
    EXPECT_EQ(c.status == 0 ? VAP_STARTING : (c.status < 0 ? VAP_STARTING : VAP_STOPPED), priv(second)->rv_state);
    // A channel in the record does not mean the start was admitted: second_station_elsewhere is
    // refused with 2 and still holds 5180, while the ad-hoc rows are refused before any channel is
    // set and give 0.
    ieee80211_chan* got = priv(second)->rv_bsschan;
    EXPECT_EQ(c.new_freq_after, got ? got->ic_freq : 0);
    // This holds in the VAPPRESTART row too, because the access point has been asked to make way
    // but has not reported standby yet.
    EXPECT_EQ(VAP_ACTIVE, priv(first)->rv_state) << "the running vap is left alone";
}

// The roles decide who yields. An access point asking for 5180 beside a station on 2412 is put on
// 2412, while a station asking for 5180 beside an access point keeps 5180 and the access point has
// to move. The ad-hoc rows use the same frequency on both sides, so it is the mode that refuses
// them, not the channel.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ResmgrAdmission,
    ::testing::Values(
        AdmitCase{"second_station_elsewhere", IEEE80211_M_STA, 2412, IEEE80211_M_STA, 5180, 2, "BSSCHAN", 5180},
        AdmitCase{"adhoc_beside_station", IEEE80211_M_STA, 2412, IEEE80211_M_IBSS, 2412, 2, "BSSCHAN", 0},
        AdmitCase{"adhoc_beside_ap", IEEE80211_M_HOSTAP, 2412, IEEE80211_M_IBSS, 2412, 2, "BSSCHAN", 0},
        AdmitCase{"two_adhoc", IEEE80211_M_IBSS, 2412, IEEE80211_M_IBSS, 2412, 2, "BSSCHAN", 0},
        AdmitCase{"second_station_same_channel", IEEE80211_M_STA, 2412, IEEE80211_M_STA, 2412, 0, "VAPSTARTING",
                  2412},
        AdmitCase{"ap_joins_the_radios_frequency", IEEE80211_M_STA, 2412, IEEE80211_M_HOSTAP, 5180, 0,
                  "VAPSTARTING", 2412},
        AdmitCase{"station_elsewhere_moves_the_ap", IEEE80211_M_HOSTAP, 2412, IEEE80211_M_STA, 5180, -1,
                  "VAPPRESTART", 5180}),
    [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ResmgrMachine, AnAccessPointBesideARunningVapTakesItsBeaconInterval)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    bring_up(sta, b1());
    // Set once the station is up and unlike the access point's own 100, so that the 200 seen after
    // the second start can only have come from the station.
    sta->iv_bss->ni_intval = 200;
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    ap->iv_bss->ni_intval = 100;
    ieee80211_resmgr_vap_start(rm(), ap, b1(), 0, 0);
    settle();
    EXPECT_EQ(200, ap->iv_bss->ni_intval);
    EXPECT_EQ(0, last_note(VAP_START_COMPLETE)->status);

    // Up, the access points beacon at the radio's interval.
    radio_->beacon_interval = 300;
    vap_event(ap, kVapUp);
    EXPECT_EQ(300, ap->iv_bss->ni_intval);
    EXPECT_EQ(200, sta->iv_bss->ni_intval) << "a station's is its access point's";

    // Alone on the radio it keeps its own.
    vap_event(ap, kVapStopped);
    vap_event(sta, kVapStopped);
    ASSERT_EQ("IDLE", state());
    // The steps above left 300 here, so the access point's own value is put back before it starts
    // alone. The radio still offers 300, but the check below comes before kVapUp, the event after
    // which that value was taken over.
    ap->iv_bss->ni_intval = 100;
    ieee80211_resmgr_vap_start(rm(), ap, b1(), 0, 0);
    settle();
    EXPECT_EQ(100, ap->iv_bss->ni_intval);
}

TEST_F(ResmgrMachine, ASecondVapOnTheSameFrequencyWidensTheRadiosChannel)
{
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap, chan(2437, IEEE80211_CHAN_11NG_HT20));
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    // Read with the access point already up on HT20. The station's PUREG start must leave the
    // count as it is, and the HT40PLUS start on the same 2437 MHz must raise it by exactly one.
    const int set_channel = radio_->set_channel_calls;
    ieee80211_resmgr_vap_start(rm(), sta, chan(2437, IEEE80211_CHAN_PUREG), 0, 0);
    settle();
    EXPECT_EQ(set_channel, radio_->set_channel_calls) << "a narrower channel leaves the radio alone";
    EXPECT_EQ(chan(2437, IEEE80211_CHAN_11NG_HT20), ic()->ic_curchan);
    // Finishes the station's start, so that the next one is not requested while the machine is
    // still in VAPSTARTING.
    vap_event(sta, kVapUp);
    ieee80211_vap* ap2 = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_resmgr_vap_start(rm(), ap2, chan(2437, IEEE80211_CHAN_11NG_HT40PLUS), 0, 0);
    settle();
    EXPECT_EQ(set_channel + 1, radio_->set_channel_calls);
    EXPECT_EQ(chan(2437, IEEE80211_CHAN_11NG_HT40PLUS), ic()->ic_curchan);
    EXPECT_EQ(ic()->ic_curchan, ap2->iv_bsschan);
}

// A station starting on another frequency beside a running access point,
// by the "goprefersingle" setting.
struct PreferCase {
    // With 3 the access point announces a channel switch and the machine waits for kVapCsaDone;
    // with the other values its bss is stopped and the machine waits for standby. The stop carries
    // 99 for 2 and 35 for 1, and 0 behaves like 1.
    uint8_t setting;
    const char* desc;
};

class ResmgrMoveForStation : public ResmgrMachine, public ::testing::WithParamInterface<PreferCase> {};

TEST_P(ResmgrMoveForStation, TheAccessPointMakesWayAndResumesOnTheStationsChannel)
{
    ic()->ic_go_prefer_single = GetParam().setting;
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap, b1(), true);
    hold_bss(ap);
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    notes_.clear();
    ieee80211_resmgr_vap_start(rm(), sta, ht36(), 0, 0);
    settle();
    ASSERT_EQ("VAPPRESTART", state());
    // The per-vap channel runs ahead of the radio: the access point's record already says 5180
    // while ic_curchan stays on 2412, and the radio follows only when the access point is out of
    // the way.
    EXPECT_EQ(5180, priv(ap)->rv_bsschan->ic_freq) << "the running vap follows the station";
    EXPECT_EQ(2412, ic()->ic_curchan->ic_freq);
    EXPECT_TRUE(notes_.empty());

    if (GetParam().setting == 3) {
        EXPECT_TRUE(umac_services().stop_bss.empty());
        // The announcement carries the channel number, not the frequency: 5180 MHz is channel
        // (5180 - 5000) / 5 = 36.
        EXPECT_EQ((std::vector<std::pair<wlan_if_t, uint32_t>>{{ap, 36}}), csa_announcements())
            << "the switch is announced";
        // Takes the place of the standby report. The access point is not paused on this path,
        // which is why nothing is expected to be resumed further down.
        vap_event(ap, kVapCsaDone);
    } else {
        EXPECT_TRUE(csa_announcements().empty());
        ASSERT_EQ(1u, umac_services().stop_bss.size());
        EXPECT_EQ(GetParam().setting == 2 ? 99u : 35u, umac_services().stop_bss[0].second);
        standby(ap);
        EXPECT_EQ(VAP_PAUSED, priv(ap)->rv_state);
    }
    EXPECT_EQ("VAPSTARTING", state());
    EXPECT_EQ(5180, ic()->ic_curchan->ic_freq);
    ASSERT_EQ((Names{"VAP_START_COMPLETE/0"}), notes(true));
    EXPECT_EQ(sta, notes_[0].vap);

    vap_event(sta, kVapUp);
    if (GetParam().setting != 3) {
        // The station's coming up resumes the access point; the machine
        // waits in VAPSTARTING until the access point reports it is back.
        EXPECT_EQ((Names{"VAPSTARTING"}), resumed_in_) << "until the access point is back";
        EXPECT_EQ(IEEE80211_S_RUN, ap->iv_state);
        EXPECT_EQ(priv(ap)->rv_bsschan, ap->iv_bsschan) << "resumed on its new channel";
    }
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(VAP_ACTIVE, priv(ap)->rv_state);
    EXPECT_EQ(VAP_ACTIVE, priv(sta)->rv_state);
}

INSTANTIATE_TEST_SUITE_P(Settings, ResmgrMoveForStation,
                         ::testing::Values(PreferCase{1, "disassociate"}, PreferCase{2, "keep_stations"},
                                           PreferCase{3, "announce"}, PreferCase{0, "unset_as_1"}),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ResmgrMachine, TheLastVapStoppingWhileOthersMakeWayReturnsToIdle)
{
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap, b1());
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    ieee80211_resmgr_vap_start(rm(), sta, a36(), 0, 0);
    settle();
    ASSERT_EQ("VAPPRESTART", state());
    // Giving up the start does not undo the move. The access point was already asked to make way,
    // so the machine stays in VAPPRESTART, with its pending flag set, until that vap reports
    // something.
    vap_event(sta, kVapStopped);   // the start is given up
    EXPECT_EQ("VAPPRESTART", state()) << "the access point still runs";
    EXPECT_TRUE(ieee80211_resmgr_flags(rm()) & IEEE80211_RESMGR_F_BSSCHAN_PENDING);
    vap_event(ap, kVapStopped);
    EXPECT_EQ("IDLE", state());

    // What VAPPRESTART left behind does not refuse the next off-channel period.
    bring_up(ap, b1());
    notes_.clear();
    ieee80211_resmgr_request_offchan(rm(), b11(), 0, 0, 50);
    run(1);
    EXPECT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ("OFFCHAN", state());
}

// ---- channel width ---------------------------------------------------------------------------

struct WidthCase {
    const char* desc;
    uint16_t freq;          // frequency source
    uint32_t freq_flags;
    uint16_t width_freq;    // width source
    uint32_t width_flags;
    uint32_t expect_flags;  // 0: none
};

// Asks for a channel at one frequency with the width of another channel. The table picks
// frequencies where different widths exist, so that each step of the search can be the one that
// ends it.
class ResmgrWidth : public ResmgrMachine, public ::testing::WithParamInterface<WidthCase> {
protected:
    void SetUp() override
    {
        // This override replaces the inherited SetUp, so the base has to be called by hand, and
        // before channels are added to its ic().
        ResmgrMachine::SetUp();
        // 5500 offers plain OFDM and no HT, and 5520 offers HT40PLUS and nothing narrower. The
        // first lets a search run down to its last step, the second lets it fail.
        kel_fake::add_channel(ic(), 5500, IEEE80211_CHAN_A, 100);
        kel_fake::add_channel(ic(), 5520, IEEE80211_CHAN_11NA_HT40PLUS, 104);
    }
};

TEST_P(ResmgrWidth, StepsDownFromTheWantedWidth)
{
    const WidthCase& c = GetParam();
    ieee80211_chan* f = chan(c.freq, c.freq_flags);
    ieee80211_chan* w = chan(c.width_freq, c.width_flags);
    ieee80211_chan* got = ieee80211_resmgr_find_chan_with_width(ic(), f, w);
    // No match is a valid answer and comes back as null, so callers have to check the result
    // before using it.
    if (!c.expect_flags) {
        EXPECT_EQ(nullptr, got);
        return;
    }
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(c.freq, got->ic_freq);
    EXPECT_EQ(c.expect_flags, got->ic_flags);
}

// Only the width is taken from the second channel; the band follows the frequency, so 2437 with
// the width of a 5180 HT40PLUS channel gives 11NG_HT40PLUS. At 5500 the same wish finds neither
// HT40 nor HT20 and ends at plain A. The search does not step up: HT20 wanted at 5520 gives none
// although HT40PLUS exists there.
INSTANTIATE_TEST_SUITE_P(
    Channels, ResmgrWidth,
    ::testing::Values(
        WidthCase{"ht40plus_found", 2437, IEEE80211_CHAN_PUREG, 5180, IEEE80211_CHAN_11NA_HT40PLUS,
                  IEEE80211_CHAN_11NG_HT40PLUS},
        WidthCase{"ht40plus_to_minus", 5200, IEEE80211_CHAN_A, 5180, IEEE80211_CHAN_11NA_HT40PLUS,
                  IEEE80211_CHAN_11NA_HT40MINUS},
        WidthCase{"ht40_to_ht20", 2412, IEEE80211_CHAN_PUREG, 2437, IEEE80211_CHAN_11NG_HT40MINUS,
                  IEEE80211_CHAN_11NG_HT20},
        WidthCase{"ht40_to_ofdm", 5500, IEEE80211_CHAN_A, 5180, IEEE80211_CHAN_11NA_HT40PLUS, IEEE80211_CHAN_A},
        WidthCase{"ht20_to_ofdm", 5500, IEEE80211_CHAN_A, 5180, IEEE80211_CHAN_11NA_HT20, IEEE80211_CHAN_A},
        WidthCase{"ht20_found", 2412, IEEE80211_CHAN_PUREG, 5180, IEEE80211_CHAN_11NA_HT20,
                  IEEE80211_CHAN_11NG_HT20},
        WidthCase{"none_left", 5520, IEEE80211_CHAN_11NA_HT40PLUS, 5180, IEEE80211_CHAN_11NA_HT20, 0},
        WidthCase{"legacy_width_not_stepped", 5520, IEEE80211_CHAN_11NA_HT40PLUS, 2412, IEEE80211_CHAN_B, 0}),
    [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ResmgrMachine, WiderMeansMoreHtOrFortyMegahertz)
{
    EXPECT_TRUE(ieee80211_resmgr_chan_is_wider(chan(2412, IEEE80211_CHAN_11NG_HT20), b1()));
    EXPECT_FALSE(ieee80211_resmgr_chan_is_wider(b1(), chan(2412, IEEE80211_CHAN_11NG_HT20)));
    EXPECT_TRUE(ieee80211_resmgr_chan_is_wider(chan(2437, IEEE80211_CHAN_11NG_HT40MINUS),
                                               chan(2437, IEEE80211_CHAN_11NG_HT20)));
    // Plus and minus tell on which side the second 20 MHz lie. Both are 40 MHz wide, so neither is
    // a reason to retune for width.
    EXPECT_FALSE(ieee80211_resmgr_chan_is_wider(chan(2437, IEEE80211_CHAN_11NG_HT40MINUS),
                                                chan(2437, IEEE80211_CHAN_11NG_HT40PLUS)));
    // The "any channel" marker is not a real channel and must not count as wider than one.
    EXPECT_FALSE(ieee80211_resmgr_chan_is_wider(IEEE80211_CHAN_ANYC, b1()));
}

// ---- deferral and replay -------------------------------------------------------------------------

class ResmgrDeferral : public ResmgrMachine {
protected:
    // An access point up on channel 1, a station starting on 36: the access
    // point makes way (VAPPRESTART).
    void make_way()
    {
        ap_ = add_vap(IEEE80211_M_HOSTAP);
        bring_up(ap_, b1(), true);
        hold_bss(ap_);
        sta_ = add_vap(IEEE80211_M_STA);
        ieee80211_resmgr_vap_start(rm(), sta_, a36(), 0, 0);
        settle();
        // A failed ASSERT returns from this helper only, so the calling test would run on. Look at
        // this failure first when later checks fail with it.
        ASSERT_EQ("VAPPRESTART", state());
        notes_.clear();
    }
    // The access point pauses, the station comes up, which resumes the
    // access point (and BSSCHAN replays what was deferred).
    void finish_move()
    {
        // The order matters: the station's start goes ahead only once the access point is paused,
        // and only then can kVapUp complete it and resume the access point.
        standby(ap_);
        vap_event(sta_, kVapUp);
        ASSERT_EQ((Names{"VAPSTARTING"}), resumed_in_);
    }
    // Both are null until make_way() sets them, so finish_move() may only be called after it.
    ieee80211_vap* ap_ = nullptr;
    ieee80211_vap* sta_ = nullptr;
};

TEST_F(ResmgrDeferral, ASecondDeferredStartIsDroppedAndTheFirstReplayedInBsschan)
{
    make_way();
    ieee80211_vap* ap2 = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_resmgr_vap_start(rm(), ap2, a36(), 0, 0);
    // Asks for 5200 where the first request asked for 5180, so the channel held in the slot shows
    // which of the two survived.
    ieee80211_resmgr_vap_start(rm(), ap2, chan(5200, IEEE80211_CHAN_A), 0, 0);
    settle();
    // Events for a vap wait in a slot of that vap's own record, apart from rm_deferred_id, which
    // holds events without a vap.
    EXPECT_EQ(IEEE80211_RESMGR_EVENT_VAP_START_REQUEST, priv(ap2)->rv_deferred_id);
    EXPECT_EQ(a36(), priv(ap2)->rv_deferred.data) << "the first kept";
    // Deferring a start leaves the vap's state untouched; it becomes VAP_STARTING only when the
    // start is really handled.
    EXPECT_EQ(VAP_STOPPED, priv(ap2)->rv_state);

    standby(ap_);
    vap_event(sta_, kVapUp);
    ASSERT_EQ((Names{"VAPSTARTING"}), resumed_in_) << "the station's start alone did not replay it";
    const ResmgrNote* first = nullptr;
    for (const ResmgrNote& n : notes_)
        if (n.type == VAP_START_COMPLETE && !first)
            first = &n;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(sta_, first->vap) << "only the station's before the access point is back";
    // BSSCHAN replays the start: same frequency, so straight to VAPSTARTING.
    EXPECT_EQ("VAPSTARTING", state());
    // The replay empties the slot. The two completions counted next are the station's and the
    // replayed one, and the 5180 at the end confirms that the dropped request for 5200 left no
    // trace.
    EXPECT_EQ(0, priv(ap2)->rv_deferred_id);
    ASSERT_EQ(2, count_notes(VAP_START_COMPLETE));
    EXPECT_EQ(ap2, last_note(VAP_START_COMPLETE)->vap);
    EXPECT_EQ(5180, priv(ap2)->rv_bsschan->ic_freq);
}

TEST_F(ResmgrDeferral, ADeferredStartIsReplayedWhenTheMachineFallsBackToIdle)
{
    // An access point alone runs an off-channel period. Queued behind the
    // request to return: a second access point's start, then the first one
    // stops (its resume completes only after both).
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap, b1());
    ieee80211_resmgr_request_offchan(rm(), b11(), 0, 0, 50);
    settle();
    ASSERT_EQ("OFFCHAN", state());
    ieee80211_vap* ap2 = add_vap(IEEE80211_M_HOSTAP);
    notes_.clear();
    // This and the next two events are issued without a settle() between them, so all three are
    // queued before the machine handles the first. Settling earlier would let the return finish
    // and the start run in BSSCHAN, and the path through IDLE would not be reached.
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_request_bsschan(rm(), 0));
    ASSERT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_vap_start(rm(), ap2, b1(), 0, 0));
    ieee80211_vap_event stopped = {kVapStopped};
    ieee80211_vap_notify_event_handlers(ap, &stopped);
    settle();
    // The return is reported first, then the access point's stop leaves no active vap, and the
    // start held back meanwhile is served from IDLE.
    ASSERT_EQ((Names{"BSSCHAN_SWITCH_COMPLETE", "VAP_START_COMPLETE"}), notes());
    EXPECT_EQ(ap2, notes_[1].vap);
    EXPECT_EQ("VAPSTARTING", state());
}

struct CancelCase {
    const char* desc;
    bool bsschan_request;
};

class ResmgrCancel : public ResmgrDeferral, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(ResmgrCancel, AHomeChannelRequestCancelsADeferredOffChannelRequest)
{
    make_way();
    // The request names no vap, so it lands in the machine's own slot, rm_deferred_id, where a
    // later home-channel request can cancel it.
    ieee80211_resmgr_request_offchan(rm(), b11(), 0, 0, 50);
    settle();
    EXPECT_EQ(IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST, rm()->rm_deferred_id);
    if (GetParam().bsschan_request) {
        ieee80211_resmgr_request_bsschan(rm(), 0);
        settle();
        EXPECT_EQ(0, rm()->rm_deferred_id);
        EXPECT_EQ((Names{"BSSCHAN_SWITCH_COMPLETE/0"}), notes(true)) << "answered at once, never kept";
    }
    finish_move();
    if (GetParam().bsschan_request) {
        EXPECT_EQ("BSSCHAN", state());
        EXPECT_EQ(0, count_notes(OFFCHAN_SWITCH_COMPLETE));
    } else {
        // Replayed in BSSCHAN; the access point, running again, is paused
        // once it has been idle long enough.
        EXPECT_EQ("CANPAUSE", state()) << "replayed in BSSCHAN";
        // The access point has only just resumed, so it may not be paused yet. The machine waits
        // in CANPAUSE, and running the clock for iv_pause_min_idle_ms is what lets it go on to
        // PAUSING.
        EXPECT_EQ(0, ieee80211_vap_can_pause(ap_));
        run(ap_->iv_pause_min_idle_ms);
        EXPECT_EQ("PAUSING", state());
        // A station uses a null frame to tell its access point that it will be asleep. Completing
        // it with status 0 lets the machine leave the channel, so the switch is counted only after
        // this.
        kel_fake::complete_null(sta_, 0);
        run(1);
        EXPECT_EQ(1, count_notes(OFFCHAN_SWITCH_COMPLETE)) << "and served";
        EXPECT_EQ(2462, ic()->ic_curchan->ic_freq);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ResmgrCancel,
                         ::testing::Values(CancelCase{"cancelled", true}, CancelCase{"replayed", false}),
                         [](const auto& info) { return std::string(info.param.desc); });

// The slot for events without vap: a home-channel request cancels a
// deferred off-channel request (0); otherwise an empty slot keeps the event
// and a full one drops it (1).
struct SlotCase {
    const char* desc;
    uint16_t held;      // 0: empty
    uint16_t incoming;
    int result;
    uint16_t after;
    // Read only when an event remains. In the empty_keeps rows it is false because the record left
    // in the slot is the incoming one.
    bool first_kept;    // the held record is still there
};

class ResmgrObjectSlot : public ResmgrMachine, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(ResmgrObjectSlot, OneEventWithoutVapIsKept)
{
    const SlotCase& c = GetParam();
    ieee80211_resmgr_event held{};
    // The held record carries channel 2462 and the incoming one 5180, so the data tells them apart
    // even when both have the same event id, as in second_off_dropped.
    held.data = b11();
    if (c.held) {
        ASSERT_EQ(1, ieee80211_resmgr_defer_event(rm(), nullptr, &held, c.held));
    }
    ieee80211_resmgr_event incoming{};
    incoming.data = a36();
    // A result of 1 covers both kept and dropped, so the return value alone does not tell whether
    // the event will be replayed; the id and the data in the slot settle it.
    EXPECT_EQ(c.result, ieee80211_resmgr_defer_event(rm(), nullptr, &incoming, c.incoming));
    EXPECT_EQ(c.after, rm()->rm_deferred_id);
    if (c.after) {
        EXPECT_EQ(c.first_kept ? (void*)b11() : (void*)a36(), rm()->rm_deferred.data);
    }
    ieee80211_resmgr_clear_event(rm(), nullptr);
}

constexpr uint16_t kOff = IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST;
constexpr uint16_t kHome = IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST;

INSTANTIATE_TEST_SUITE_P(Slot, ResmgrObjectSlot,
                         ::testing::Values(SlotCase{"home_cancels_off", kOff, kHome, 0, 0, false},
                                           SlotCase{"empty_keeps_home", 0, kHome, 1, kHome, false},
                                           SlotCase{"empty_keeps_off", 0, kOff, 1, kOff, false},
                                           SlotCase{"full_drops_off", kHome, kOff, 1, kHome, true},
                                           SlotCase{"second_off_dropped", kOff, kOff, 1, kOff, true}),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ResmgrDeferral, AHomeChannelRequestWhileMakingWayIsAnsweredAndNotKept)
{
    make_way();
    // The slot is empty here, and handing it this request would keep it, as the empty_keeps_home
    // row shows. The machine has to answer at once instead, or the request would be replayed after
    // the move.
    ieee80211_resmgr_request_bsschan(rm(), 0);
    settle();
    EXPECT_EQ((Names{"BSSCHAN_SWITCH_COMPLETE"}), notes());
    EXPECT_EQ(0, rm()->rm_deferred_id);
    EXPECT_EQ("VAPPRESTART", state());
}

// ---- IDLE's off-channel periods ----------------------------------------------------------------------

TEST_F(ResmgrMachine, IdleGoesOffChannelAtOnceAndReturnsToTheChannelItLeft)
{
    ieee80211_chan* home = ic()->ic_curchan;
    // Without a real channel to start from, the later check that the radio came back to it would
    // mean nothing.
    ASSERT_TRUE(ieee80211_chan_is_real(home));
    const int scan_starts = kel_fake::slot_calls(ic(), 25);
    const int antdiv_holds = kel_fake::slot_calls(ic(), 116);
    ieee80211_resmgr_request_offchan(rm(), b11(), 0, 0, 50);
    settle();
    // With no vap to pause, the period is served inside IDLE: the radio is away on 2462 but the
    // state's name does not change. Do not take IDLE as a sign that the radio is on its home
    // channel.
    EXPECT_EQ("IDLE", state());
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ(2462, notes_[0].freq);
    EXPECT_EQ(scan_starts + 1, kel_fake::slot_calls(ic(), 25));
    EXPECT_EQ(antdiv_holds + 1, kel_fake::slot_calls(ic(), 116)) << "antenna diversity holds while away";
    // The home-channel request of a scanner whose vap went away meanwhile.
    post(IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST);
    EXPECT_EQ(home, ic()->ic_curchan);
    EXPECT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE", "BSSCHAN_SWITCH_COMPLETE"}), notes());
    // Cleared by the return, so the second home-channel request finds nothing to go back to. It is
    // still answered, which makes the third note, but the radio is not tuned again.
    EXPECT_EQ(nullptr, rm()->rm_pending_chan);
    const int set_channel = radio_->set_channel_calls;
    post(IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST);
    EXPECT_EQ(set_channel, radio_->set_channel_calls) << "nothing to return to";
    EXPECT_EQ(3u, notes_.size());
}

TEST_F(ResmgrMachine, AStartDuringIdlesOffChannelPeriodAbortsItFirst)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    ieee80211_resmgr_request_offchan(rm(), b11(), 0, 0, 50);
    settle();
    ieee80211_resmgr_vap_start(rm(), sta, a36(), 0, 0);
    settle();
    // The abort has to be reported before the start, so that the owner of the off-channel period
    // learns it has lost the radio before the radio serves the new vap on 5180. The period
    // belonged to no vap, hence the null in its note.
    ASSERT_EQ((Names{"OFFCHAN_SWITCH_COMPLETE", "OFFCHAN_ABORTED", "VAP_START_COMPLETE"}), notes());
    EXPECT_EQ(nullptr, notes_[1].vap);
    EXPECT_EQ(5180, notes_[2].freq);
    // The current operation now belongs to the starting vap and no longer to the off-channel
    // period.
    EXPECT_EQ(OC_SCHED_OP_VAP, rm()->rm_cur_op.type);
    EXPECT_EQ(sta, rm()->rm_cur_op.vap);
}

// ---- channel switches ---------------------------------------------------------------------------------

struct SwitchCase {
    const char* desc;
    int set_channel_status;
};

class ResmgrSoleSwitch : public ResmgrMachine, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ResmgrSoleSwitch, TheOnlyActiveVapSwitchesAtOnce)
{
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    bring_up(sta, b1());
    notes_.clear();
    // Set after the vap is up and reset after settle(), so the failure hits the retune of this
    // switch and nothing else.
    radio_->set_channel_status = GetParam().set_channel_status;
    EXPECT_EQ(IEEE80211_E_PENDING, ieee80211_resmgr_request_chanswitch(rm(), sta, b11(), 0));
    settle();
    radio_->set_channel_status = 0;
    EXPECT_EQ("BSSCHAN", state());
    ASSERT_EQ(1u, notes_.size());
    EXPECT_EQ(CHAN_SWITCH_COMPLETE, notes_[0].type);
    EXPECT_EQ(GetParam().set_channel_status, notes_[0].status) << "the result of the retune";
    EXPECT_EQ(sta, notes_[0].vap);
    // These three hold in the refused case as well: the channel records move to 2462 whatever the
    // radio answers, and the status in the note is the only sign of the failure.
    EXPECT_EQ(b11(), ic()->ic_curchan);
    EXPECT_EQ(b11(), sta->iv_bsschan);
    EXPECT_EQ(b11(), priv(sta)->rv_bsschan);
}

// The cast is needed because 0xC0000001 does not fit a signed int, and braces do not allow that
// narrowing.
INSTANTIATE_TEST_SUITE_P(Retune, ResmgrSoleSwitch,
                         ::testing::Values(SwitchCase{"tuned", 0}, SwitchCase{"refused", (int)0xC0000001}),
                         [](const auto& info) { return std::string(info.param.desc); });

TEST_F(ResmgrMachine, ASwitchOfOneOfTwoVapsCompletesAfterTheOtherResumed)
{
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap, b1());
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    bring_up(sta, b1());
    notes_.clear();
    ieee80211_resmgr_request_chanswitch(rm(), sta, b11(), 0);
    settle();
    EXPECT_EQ("CHANSWITCH", state());
    // The vap that asked for the switch is not paused; it waits in VAP_SWITCHING while the other
    // one is stopped.
    EXPECT_EQ(VAP_SWITCHING, priv(sta)->rv_state);
    EXPECT_EQ(b11(), priv(ap)->rv_bsschan) << "the access point follows the station";
    ASSERT_EQ(1u, umac_services().stop_bss.size());
    EXPECT_EQ(ap, umac_services().stop_bss[0].first);
    EXPECT_EQ(35u, umac_services().stop_bss[0].second);
    EXPECT_EQ(2412, ic()->ic_curchan->ic_freq);

    vap_event(ap, kVapStandby);
    EXPECT_EQ(b11(), ic()->ic_curchan) << "retuned once every other vap paused";
    EXPECT_EQ(b11(), ap->iv_bsschan) << "resumed there";
    EXPECT_TRUE(notes_.empty());
    // The radio is already on the new channel, but the switch is reported only when the access
    // point says it is running again; until then notes_ stays empty.
    vap_event(ap, kVapBackFromStandby);
    ASSERT_EQ((Names{"CHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ(sta, notes_[0].vap);
    EXPECT_EQ("BSSCHAN", state());
    EXPECT_EQ(VAP_ACTIVE, priv(sta)->rv_state);
}

TEST_F(ResmgrMachine, ASwitchingVapLeftAloneFinishesTheSwitchItself)
{
    ieee80211_vap* ap = add_vap(IEEE80211_M_HOSTAP);
    bring_up(ap, b1());
    ieee80211_vap* sta = add_vap(IEEE80211_M_STA);
    bring_up(sta, b1());
    ieee80211_resmgr_request_chanswitch(rm(), sta, b11(), 0);
    settle();
    ASSERT_EQ("CHANSWITCH", state());
    notes_.clear();
    // The access point stops instead of pausing, so there is no vap left to wait for or to resume.
    // This single event has to bring the retune, the report and the return to BSSCHAN, or the
    // station would stay in CHANSWITCH for good.
    vap_event(ap, kVapStopped);
    EXPECT_EQ(b11(), ic()->ic_curchan);
    EXPECT_EQ((Names{"CHAN_SWITCH_COMPLETE/0"}), notes(true));
    EXPECT_EQ("BSSCHAN", state());
}

}  // namespace
}  // namespace umac_test
