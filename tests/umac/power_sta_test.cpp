// The station power-save object: creation with TSF or OS timers and its
// unwinding, the notification table, the wlan_ interface (mode and listen
// interval, reported state), the TBTT timer and the auto-wake work.
#include <string>
#include <vector>

#include "tests/umac/power_fixture.h"
#include "umac/node/ieee80211_node_modules.h"

namespace umac_test {
namespace {

using kel_fake::frames;
using Kinds = std::vector<std::string>;

// Has no SetUp of its own: the tests choose the timer kind in attach_radio() and set the TSF or
// its offset before start().
class StaPower : public PowerTest {};

/* ---- creation ------------------------------------------------------------------------------- */

class StaPowerCreate : public PowerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaPowerCreate, FailureAtEachAllocationUnwindsWithoutLeak)
{
    const bool tsf2 = GetParam();
    attach_radio(tsf2);
    station();
    // station() has already created one power object with its own timers. The second object made
    // below is therefore judged by the difference from this count and not by the total.
    const size_t timers_before = tsf_timers(1).size();
    int failures = 0;
    // Fails the first allocation, then the second, and so on until creation succeeds. If three
    // allocations are needed, n = 1 to 3 return null and n = 4 gives the object; 100 only bounds
    // the loop.
    for (uint64_t n = 1; n < 100; n++) {
        const size_t before = plat::outstanding_allocations();
        plat::fail_nth_allocation(n);
        ieee80211_sta_power* p = ieee80211_sta_power_vattach(vap_, 1, 300, 200, 100, 400, 300, 200, 0);
        // Switched off right after the call, so a failure not yet used up cannot hit allocations
        // made by the checks or by the next round.
        plat::fail_nth_allocation(0);
        // A non-null result means that creation needed fewer than n allocations, so every step has
        // had its failure. The object is then detached to show that the normal path leaks nothing
        // either.
        if (p) {
            EXPECT_EQ(timers_before + (tsf2 ? 5 : 0), tsf_timers(1).size());
            ieee80211_sta_power_vdetach(p);
            EXPECT_EQ(before, plat::outstanding_allocations());
            break;
        }
        failures++;
        EXPECT_EQ(before, plat::outstanding_allocations()) << "allocation " << n;
        EXPECT_EQ(timers_before, tsf_timers(1).size()) << "allocation " << n;
    }
    // The object, the machine and the timers: every step can fail.
    EXPECT_GE(failures, tsf2 ? 7 : 3);
}

INSTANTIATE_TEST_SUITE_P(Timers, StaPowerCreate, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tsf2" : "Os"; });

TEST_F(StaPower, SecondTsfTimersArmInMicrosecondsPastTheSecondTsf)
{
    attach_radio(true);
    station();
    // Must come before start(), since the expiry is worked out from the TSF read when the timer is
    // armed.
    set_tsf(1, 5000000);
    start();
    // The activity timer (the first allocated) armed 100 ms past the second TSF.
    std::vector<ieee80211_tsftimer*> t = tsf_timers(1);
    ASSERT_EQ(5u, t.size());
    EXPECT_TRUE(t[0]->tt_active);
    EXPECT_EQ(5000000u + 100000u, t[0]->tt_expiry_lo);
    // The timer firing is not enough by itself: the last transmit has to be old too, or the
    // station would still count as active.
    vap_->iv_last_tx = plat::now_ms() - 1000;
    // The result is the number of timers that fired. 100000 us reaches the expiry exactly, and the
    // other four timers must stay quiet.
    EXPECT_EQ(1, advance_tsf(1, 100000));
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_NULL_SENT, state()) << "NO_ACTIVITY from the TSF timer";
}

/* ---- notification table --------------------------------------------------------------------- */

struct Calls {
    // Holds 1 for each call of note_a and 2 for each call of note_b, so it shows both how often
    // and in which order the handlers ran.
    std::vector<int> order;
};
void note_a(ieee80211_sta_power*, ieee80211_sta_power_event*, void* arg)
{
    static_cast<Calls*>(arg)->order.push_back(1);
}
// Takes itself out of the table while the notification is being delivered. This works only if the
// handlers are called without the table lock and the walk copes with an entry that disappears.
void note_b(ieee80211_sta_power* pwr, ieee80211_sta_power_event*, void* arg)
{
    static_cast<Calls*>(arg)->order.push_back(2);
    EXPECT_EQ(0, ieee80211_sta_power_unregister_notify(pwr, note_b, arg)) << "outside the table lock";
}

TEST_F(StaPower, NotifyTableHoldsTenPairsOnceEachAndAHandlerMayLeave)
{
    attach_radio();
    station();
    // Frees the slot of the fixture's own recorder, so that the counts below depend only on the
    // MLME's pair and those registered here.
    notes_.detach();
    Calls calls;
    // A pair is a function with its argument, so ten different addresses turn the single note_a
    // into ten separate entries.
    Calls ctx[10];
    EXPECT_EQ(0, ieee80211_sta_power_register_notify(pwr(), note_a, &calls));
    EXPECT_EQ(0, ieee80211_sta_power_register_notify(pwr(), note_a, &calls));
    EXPECT_EQ(0, ieee80211_sta_power_register_notify(pwr(), note_b, &calls));
    // The MLME's software beacon-miss handler holds the first pair.
    EXPECT_EQ(3, ieee80211_sta_power_notify(pwr(), POWER_STA_SLEEP, 0)) << "the repeated pair once";
    EXPECT_EQ((std::vector<int>{1, 2}), calls.order);
    EXPECT_EQ(2, ieee80211_sta_power_notify(pwr(), POWER_STA_SLEEP, 0)) << "note_b left";

    // Two pairs are left once note_b is gone, the MLME's and note_a with calls. Eight more fill
    // the table to 2 + 8 = 10, and the next one is refused.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(0, ieee80211_sta_power_register_notify(pwr(), note_a, &ctx[i]));
    EXPECT_EQ((int)KEL_STATUS_INSUFFICIENT_RESOURCES, ieee80211_sta_power_register_notify(pwr(), note_a, &ctx[8]));
    EXPECT_EQ(10, ieee80211_sta_power_notify(pwr(), POWER_STA_AWAKE, 0));
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_sta_power_unregister_notify(pwr(), note_b, &calls));
    // The function is in the table but not with this argument, so the pair as a whole is unknown.
    EXPECT_EQ(IEEE80211_E_NOENT, ieee80211_sta_power_unregister_notify(pwr(), note_a, &ctx[9]));
    EXPECT_EQ(0, ieee80211_sta_power_unregister_notify(pwr(), note_a, &ctx[3]));
    EXPECT_EQ(0, ieee80211_sta_power_register_notify(pwr(), note_a, &ctx[9])) << "a freed slot is reused";
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_sta_power_register_notify(nullptr, note_a, &calls));
    EXPECT_EQ(IEEE80211_E_INVAL, ieee80211_sta_power_unregister_notify(nullptr, note_a, &calls));
    // The table holds pointers to ctx and calls, which end with this function, so they have to
    // leave it. Results are not checked because some of the pairs, such as ctx[3], are no longer
    // registered.
    for (int i = 0; i < 10; i++)
        ieee80211_sta_power_unregister_notify(pwr(), note_a, &ctx[i]);
    ieee80211_sta_power_unregister_notify(pwr(), note_a, &calls);
}

/* ---- wlan_set_powersave ----------------------------------------------------------------------- */

struct ModeCase {
    const char* name;
    uint32_t mode;
    bool capable;           // radio capability 0x200
    uint16_t lintval;       // expected at the radio and the BSS node
    bool pmgt_on;           // radio flag 0x800
};

class StaPowerMode : public PowerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(StaPowerMode, SetsListenIntervalAndMode)
{
    const ModeCase& c = GetParam();
    attach_radio();
    station();
    if (!c.capable)
        ic()->ic_caps &= ~(uint32_t)IEEE80211_C_PMGT;
    // 7 is none of the values that a mode sets, so a listen interval left alone can be told from
    // one that was written.
    ic()->ic_lintval = 7;
    bss_->ni_lintval = 7;
    // Setting the current mode again does nothing, so the "off" case first needs another mode to
    // leave.
    if (c.mode == 0)
        ieee80211_sta_power_set_mode(pwr(), 2);   // a mode to leave
    EXPECT_EQ(0, wlan_set_powersave(vap_, c.mode));
    EXPECT_EQ(c.mode, wlan_get_powersave_mode(vap_));
    EXPECT_EQ(c.lintval, ic()->ic_lintval);
    EXPECT_EQ(c.lintval, bss_->ni_lintval);
    EXPECT_EQ(c.pmgt_on, (ic()->ic_flags & IEEE80211_F_PMGTON) != 0);
}

// The listen interval is the mode's sleep time counted in beacons of 100: 300 / 100 = 3, 200 / 100
// = 2 and 100 / 100 = 1. Without the capability the mode is stored, but the interval keeps its 7
// and the radio flag stays off.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaPowerMode,
    ::testing::Values(ModeCase{"Mode3Sleeps300Over100", 3, true, 3, true},
                      ModeCase{"Mode2Sleeps200", 2, true, 2, true},
                      ModeCase{"Mode1Sleeps100", 1, true, 1, true},
                      ModeCase{"WithoutCapabilityOnlyTheMode", 2, false, 7, false},
                      ModeCase{"OffListensEveryBeacon", 0, true, 1, false}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST_F(StaPower, SetPowersaveRefusesWithoutObjectOrBssNode)
{
    attach_radio();
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    // An access point has no station power object. The setters answer with an error, while the
    // getters have no way to report one and return 0.
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_set_powersave(ap, 2));
    EXPECT_EQ(0u, wlan_get_powersave_state(ap));
    EXPECT_EQ(0u, wlan_get_powersave_mode(ap));
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_sta_power_force_sleep(ap, 1));
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_set_powersave_timeout(ap, 5));
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_set_coex_traffic_shaping(ap, 1));

    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    // The opposite case: the power object exists, but there is no BSS node to take the listen
    // interval. The call has to refuse before it changes the mode or the radio.
    ieee80211_node_vap_detach(sta);   // no BSS node
    plat::quiesce();
    ic()->ic_lintval = 7;
    EXPECT_EQ(IEEE80211_E_INVAL, wlan_set_powersave(sta, 2));
    EXPECT_EQ(0u, wlan_get_powersave_mode(sta)) << "nothing changes";
    EXPECT_EQ(7, ic()->ic_lintval);
}

TEST_F(StaPower, SettingTheCurrentModeAgainPostsNothing)
{
    attach_radio();
    station();
    start();
    const size_t posted = kel_fake::sta_power_posted(vap_).size();
    EXPECT_EQ(0, wlan_set_powersave(vap_, 2));
    EXPECT_EQ(posted, kel_fake::sta_power_posted(vap_).size());
    // The event count alone would miss a changed setting, so the inactivity time of the mode is
    // checked as well.
    EXPECT_EQ(300u, pwr()->ips_inactive_time) << "the awake time of mode 2";
}

/* ---- TBTT timer ------------------------------------------------------------------------------- */

TEST_F(StaPower, SmallTsfOffsetArmsNoTbttTimer)
{
    attach_radio();
    station();
    vap_->iv_tsf_offset.direction = 1;
    // 500 us is too small an offset for the timer, while 600 us in the next test is enough; the
    // two tests hold the limit between them.
    vap_->iv_tsf_offset.offset = 500;
    set_tsf(0, 1020600);
    start();
    sleep();
    ASSERT_EQ(1u, tsf_timers(0).size()) << "the TBTT timer, allocated at vap up";
    EXPECT_EQ(0, tsf_hw_starts(0)) << "never armed";
}

TEST_F(StaPower, TbttTimerArmsBeforeTheNextBeaconAtLeastFiveMillisecondsAhead)
{
    attach_radio();
    station();
    vap_->iv_tsf_offset.direction = 1;   // the BSS's TSF is 600 us behind
    vap_->iv_tsf_offset.offset = 600;
    set_tsf(0, 1020600);
    start();
    sleep();
    std::vector<ieee80211_tsftimer*> t = tsf_timers(0);
    ASSERT_EQ(1u, t.size()) << "the TBTT timer, allocated at vap up";
    EXPECT_TRUE(t[0]->tt_active);
    // BSS time 1020000; the TBTT at 1024000 is 4 ms ahead: the next one,
    // 1126400, is 1127000 in hardware time; 1 ms before it.
    EXPECT_EQ(1126000u, t[0]->tt_expiry_lo);

    nwsleep_events.clear();
    // Moves the clock by 105400 us, exactly onto the armed time, and the single timer fires.
    EXPECT_EQ(1, advance_tsf(0, 1126000 - 1020600));
    std::vector<uint32_t> posted = kel_fake::sta_power_posted(vap_);
    // Stops the test if fewer than two events were posted, because posted.end() - 2 below would
    // then point before the start of the vector.
    ASSERT_GE(posted.size(), 2u);
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_PWRSAVE_EVENT_TBTT, IEEE80211_PWRSAVE_EVENT_TBTT}),
              std::vector<uint32_t>(posted.end() - 2, posted.end()));
    settle();
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_NWSLEEP_EXIT}), nwsleep_events) << "awake for the beacon";
    // 8 ms and then 2 ms bracket the 10 ms wait for a beacon: no timeout may be posted after the
    // first part, and it must be the newest event after the second.
    run(8);
    posted = kel_fake::sta_power_posted(vap_);
    EXPECT_NE((uint32_t)IEEE80211_PWRSAVE_EVENT_BCN_TIMEOUT, posted.back());
    run(2);
    posted = kel_fake::sta_power_posted(vap_);
    EXPECT_EQ((uint32_t)IEEE80211_PWRSAVE_EVENT_BCN_TIMEOUT, posted.back()) << "10 ms after the TBTT";
    settle();
    EXPECT_EQ(IEEE80211_PWRSAVE_STATE_SLEEP, state());
    EXPECT_EQ((std::vector<uint32_t>{IEEE80211_VAP_EVENT_NWSLEEP_EXIT, IEEE80211_VAP_EVENT_NWSLEEP_ENTER}),
              nwsleep_events) << "no beacon: back to sleep";
    EXPECT_TRUE(tsf_timers(0)[0]->tt_active) << "for the next TBTT";
}

struct TbttCase {
    uint64_t tsf;
    uint32_t direction;
    uint64_t offset;
    // In the hardware's time, not the BSS's, because that is the clock the timer compares with.
    uint32_t armed_at;
};

class StaPowerTbtt : public PowerTest, public ::testing::WithParamInterface<TbttCase> {};

TEST_P(StaPowerTbtt, ArmsOneMillisecondBeforeTheNextBeaconOfTheBss)
{
    const TbttCase& c = GetParam();
    attach_radio();
    station();
    vap_->iv_tsf_offset.direction = c.direction;
    vap_->iv_tsf_offset.offset = c.offset;
    // Set before the station sleeps, since the distance to the next beacon is measured from this
    // value.
    set_tsf(0, c.tsf);
    start();
    sleep();
    ASSERT_EQ(1u, tsf_timers(0).size());
    // First case: BSS time is 1018700 - 600 = 1018100 and the next beacon is due at 10 * 102400 =
    // 1024000. Back in hardware time that is 1024600, and 1 ms earlier gives 1023600.
    EXPECT_EQ(c.armed_at, tsf_timers(0)[0]->tt_expiry_lo);
}

// Beacon interval 102400 us; the BSS's TSF is the hardware's minus the
// offset with direction 1, plus it with 0.
INSTANTIATE_TEST_SUITE_P(Offsets, StaPowerTbtt,
                         ::testing::Values(TbttCase{1018700, 1, 600, 1023600},    // 5.9 ms ahead: this one
                                           TbttCase{1018700, 0, 600, 1124800},    // 4.7 ms ahead: the next
                                           TbttCase{1020600, 0, 30000, 1095400},  // BSS 1050600: 1126400 - 30000
                                           TbttCase{1020600, 1, 30000, 1053000})); // BSS 990600: 1024000 + 30000

/* ---- auto-wake --------------------------------------------------------------------------------- */

struct AutoWakeCase {
    uint32_t sleep_max_ms;
    bool wakes;
};

class StaPowerAutoWake : public PowerTest, public ::testing::WithParamInterface<AutoWakeCase> {};

TEST_P(StaPowerAutoWake, WakesAfterTheModeThreeSleepTimeOnlyWithinRange)
{
    const AutoWakeCase& c = GetParam();
    attach_radio();
    station();
    start();
    // Written directly, after start() and before sleep(), so that the auto-wake work finds this
    // value when the doze begins.
    pwr()->ips_sleep_time_max = c.sleep_max_ms;
    sleep();
    frames().sent.clear();
    // The extra 50 ms let the work finish its last step and the wake-up be handled. For a time out
    // of range the same wait shows that nothing happens.
    run((int64_t)c.sleep_max_ms + 50);
    if (c.wakes) {
        EXPECT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state());
        EXPECT_EQ((Kinds{"null0"}), sent()) << "woken as by a TIM";
    } else {
        EXPECT_EQ(IEEE80211_PWRSAVE_STATE_SLEEP, state());
        EXPECT_TRUE(sent().empty());
    }
}

// Both ends belong to the range: 600 and 60000 wake the station, 599 and 60001 leave it asleep
// until something else wakes it.
INSTANTIATE_TEST_SUITE_P(Range, StaPowerAutoWake,
                         ::testing::Values(AutoWakeCase{599, false}, AutoWakeCase{600, true},
                                           AutoWakeCase{60000, true}, AutoWakeCase{60001, false}));

TEST_F(StaPower, AutoWakeEndsWhenTheStationLeavesSleep)
{
    attach_radio();
    station();
    start();
    pwr()->ips_sleep_time_max = 1000;
    sleep();
    run(250);
    ieee80211_sta_power_event_tim(pwr());   // woken early
    settle();
    ASSERT_EQ(IEEE80211_PWRSAVE_STATE_ACTIVE, state());
    frames().sent.clear();
    // Keeps the station from going idle again during the wait; its PM=1 null would otherwise
    // appear in the list that must stay empty.
    pwr()->ips_inactive_time = 100000;   // stays active
    // 250 + 1000 ms goes past the 1000 ms at which the work would have woken the station, had it
    // not ended with the doze.
    run(1000);
    EXPECT_TRUE(sent().empty()) << "no late TIM from the work";
}

TEST_F(StaPower, DeletionWaitsForTheAutoWakeWork)
{
    attach_radio();
    station();
    start();
    pwr()->ips_sleep_time_max = 60000;
    sleep();
    run(250);   // the work sleeps in its steps
    // The recorder is registered with the object about to be freed, so it has to leave first.
    notes_.detach();
    const int64_t t0 = plat::now_ms();
    ieee80211_power_vdetach(vap_);
    EXPECT_EQ(nullptr, vap_->iv_pwrsave_sta);
    // Simulated time moves only if the deletion really waited for the work. The upper limit shows
    // that it did not sit out the rest of the 60000 ms.
    EXPECT_GE(plat::now_ms() - t0, 1) << "waited";
    EXPECT_LE(plat::now_ms() - t0, 100) << "the work stops after its current step";
    run(1000);   // a work still running would read the freed object
}

}  // namespace
}  // namespace umac_test
