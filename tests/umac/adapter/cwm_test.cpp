// The channel-width manager on the virtual clock: width modes from the
// channel, the 2 s extension-channel sampling, transitions in work items and
// the MAC and PHY width switches.
#include <vector>

#include "tests/umac/adapter/adapter_fixture.h"

namespace adapter_test {
namespace {

// Runs the channel-width machine on a virtual clock and checks its state, its width fields and the
// calls that reach the device. A timer tick samples how busy the extension channel is and queues
// an event; the transition comes later, in a work item, so a test needs both the clock and the
// pump. SetUp selects the HT40-plus record of 2437 MHz and then empties the call log, so that
// counts start at zero. Tests of the initial mode replace ic_curchan before cwm_init, which
// derives mode, offset and width from it.
class Cwm : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        attach_ok();
        cwm = kr()->cwm;
        ic()->ic_curchan = chan(2437, kChanNgHt40Plus);
        dev().calls.clear();
    }
    /* Dynamic 20/40 on the HT40-plus channel, the machine started at the width given. */
    void start_at(uint32_t width)
    {
        ic()->ic_cwm_set_enable(ic(), 1);
        cwm_init(kr());
        // The order matters: cwm_init sets the width from the channel, so the wanted width is
        // written after it, and cwm_start picks the first state from that width.
        cwm->cw_width = width;
        cwm_start(kr());
        ASSERT_EQ(1u, cwm->ac_running);
    }
    /* n timer ticks, each followed by the work items it queued. */
    void ticks(int n)
    {
        for (int i = 0; i < n; i++) {
            // The clock fires the timer, which only queues the event. The pump then runs the work
            // item that makes the transition, so the next tick sees the new state.
            plat::run_for_ms(CWM_TIMER_PERIOD_MS);
            plat::pump();
        }
    }
    cwm_context* cwm = nullptr;
};

// With dynamic width disabled, an HT40 channel gives a fixed 40 MHz mode. The offset is -1 because
// the extension channel lies below the control channel. In this mode cwm_start leaves the machine
// stopped and prints why.
TEST_F(Cwm, Ht40MinusWithoutEnableIsStatic2040AndRunsNoMachine)
{
    ic()->ic_curchan = chan(2437, kChanNgHt40Minus);
    ic()->ic_cwm_set_enable(ic(), 0);
    cwm_init(kr());
    EXPECT_EQ(CWM_MODE40, cwm->cw_mode);
    EXPECT_EQ(-1, cwm->cw_extoffset);
    EXPECT_EQ(1u, cwm->cw_width);
    EXPECT_EQ(1u, cwm->ac_hwstate.ht_macmode);
    cwm_start(kr());
    EXPECT_EQ(0u, cwm->ac_running);
    EXPECT_TRUE(dev().printed("CWM is not in dynamic 2040mode"));
}

// The channel outranks the enable setting: dynamic width is on here, yet a channel without an HT40
// flag still gives the 20 MHz mode with no offset.
TEST_F(Cwm, ANonHt40ChannelIs20MhzOnly)
{
    ic()->ic_curchan = chan(2437, kChanNgHt20);
    ic()->ic_cwm_set_enable(ic(), 1);
    cwm_init(kr());
    EXPECT_EQ(CWM_MODE20, cwm->cw_mode);
    EXPECT_EQ(0, cwm->cw_extoffset);
    EXPECT_EQ(0u, cwm->cw_width);
    EXPECT_EQ(0u, dev().cb->get_ht_macmode(dev().upper, nullptr));
}

TEST_F(Cwm, TheMachineStartsInClearAt40AndBusyAt20)
{
    start_at(1);
    EXPECT_EQ(CWM_STATE_EXT_CLEAR, cwm->ac_state);
    EXPECT_EQ(1u, dev().cb->get_ht_macmode(dev().upper, nullptr));
    // The machine must be stopped before start_at initialises and starts it a second time.
    cwm_stop(kr());
    start_at(0);
    EXPECT_EQ(CWM_STATE_EXT_BUSY, cwm->ac_state);
}

// The comparison is strictly greater than the threshold. A sample of 30 stays clear and sends no
// MAC change; 31 moves to busy and sets the MAC to 20 MHz. The threshold is set before start_at,
// so it also has to survive cwm_init.
TEST_F(Cwm, AThresholdOf30CountsThirtyPercentClearAndThirtyOneBusy)
{
    ic()->ic_cwm_set_extbusythreshold(ic(), 30);
    start_at(1);
    table().ext_busy = {30};
    ticks(1);
    EXPECT_EQ(CWM_STATE_EXT_CLEAR, cwm->ac_state);
    EXPECT_EQ(30u, cwm->ac_extbusy);
    EXPECT_EQ(0u, dev().count("set_macmode"));
    table().ext_busy = {31};
    ticks(1);
    EXPECT_EQ(CWM_STATE_EXT_BUSY, cwm->ac_state);
    EXPECT_EQ((std::vector<uint64_t>{0}), dev().only("set_macmode")[0].args);
    EXPECT_EQ(0u, cwm->cw_width);
}

// Starting at width 0 puts the machine in the busy state at once. With a constant 80 percent load,
// five ticks (10 s) change nothing; the sixth, at 12 s, gives up the extension channel and retunes
// the radio to 20 MHz.
TEST_F(Cwm, ExtchstopComesOnTheSixthTickInExtBusy)
{
    start_at(0);
    table().ext_busy_default = 80;
    ticks(5);
    EXPECT_EQ(CWM_STATE_EXT_BUSY, cwm->ac_state);
    EXPECT_EQ(0u, dev().count("set_channel"));
    ticks(1);
    EXPECT_EQ(CWM_STATE_EXT_UNAVAILABLE, cwm->ac_state);
    // The mask leaves only the band and HT bits, so other flags of the channel record cannot
    // disturb the comparison.
    EXPECT_EQ(kChanNgHt20, ic()->ic_curchan->ic_flags & 0x70080) << "the PHY went to 20 MHz";
    ASSERT_EQ(1u, dev().count("set_channel"));
    EXPECT_EQ(0x10080u, dev().only("set_channel")[0].args[1]);
}

// A negative answer means the device had no measurement. It is neither clear nor busy, so no event
// follows, but the timer must be re-armed or the machine would never sample again. The 90 percent
// sample afterwards proves that it still does.
TEST_F(Cwm, ANegativeBusyQueryPostsNothingAndTheTimerGoesOn)
{
    start_at(1);
    table().ext_busy = {-1, -1, -1};
    ticks(3);
    EXPECT_EQ(0u, dev().count("set_macmode")) << "no transition was queued";
    EXPECT_EQ(CWM_STATE_EXT_CLEAR, cwm->ac_state);
    EXPECT_TRUE(kel_internal_timer_is_active(&cwm->ac_timer));
    table().ext_busy = {90};
    ticks(1);
    EXPECT_EQ(CWM_STATE_EXT_BUSY, cwm->ac_state);
}

TEST_F(Cwm, AStoppedMachineStopsTheTimer)
{
    start_at(1);
    cwm_stop(kr());
    table().ext_busy_default = 90;
    ticks(3);
    // The device is not even asked: after the stop no tick samples the extension channel.
    EXPECT_EQ(0u, dev().count("get_ext_busy"));
}

// The sample of 90 would normally lead to the busy state. When no work item can be allocated, the
// event is refused and the state remains clear.
TEST_F(Cwm, AnEventWithoutAWorkItemIsDroppedWithoutALeak)
{
    start_at(1);
    plat::fail_allocations_with_tag(KEL_POOL_TAG("NdWi"), true);   // no NDIS I/O work item
    table().ext_busy = {90};
    ticks(1);
    // Allocation is allowed again before the checks, so the failure does not reach into the
    // teardown.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("NdWi"), false);
    EXPECT_TRUE(dev().printed("failed")) << "the event was refused";
    EXPECT_EQ(CWM_STATE_EXT_CLEAR, cwm->ac_state);
}

// Puts the machine straight into the unavailable state without playing the six busy ticks.
// extchan_flags keeps the HT40 direction that the channel has lost, so a retry knows which wide
// channel to return to.
class CwmUnavailable : public Cwm {
protected:
    void SetUp() override
    {
        Cwm::SetUp();
        vap = create_vap(IEEE80211_M_STA);
        ni = give_bss_node(vap);
        kr()->extchan_flags = kChanNgHt40Plus & 0x60000;
        ic()->ic_curchan->ic_flags = kChanNgHt20;
        // Set by hand without cwm_start, so no timer runs; each test therefore clears it by hand
        // at the end.
        cwm->ac_running = 1;
        cwm->ac_state = CWM_STATE_EXT_UNAVAILABLE;
    }
    ieee80211_vap* vap = nullptr;
    ieee80211_node* ni = nullptr;
};

// The same event in the same state has a different result by operating mode: an access point stays
// on 20 MHz, while the station in the next test retunes.
TEST_F(CwmUnavailable, AnAccessPointIgnoresDestcw40)
{
    ic()->ic_opmode = IEEE80211_M_HOSTAP;
    cwm_statetransition(cwm, CWM_EVENT_DESTCW40, ni);
    EXPECT_EQ(CWM_STATE_EXT_UNAVAILABLE, cwm->ac_state);
    EXPECT_EQ(0u, dev().count("set_channel"));
    EXPECT_EQ(kChanNgHt20, ic()->ic_curchan->ic_flags);
    cwm->ac_running = 0;
}

TEST_F(CwmUnavailable, AStationRetriesTheWideChannelOnDestcw40)
{
    ic()->ic_opmode = IEEE80211_M_STA;
    cwm_statetransition(cwm, CWM_EVENT_DESTCW40, ni);
    // The retry does not go straight to clear. The radio is tuned to HT40-plus again, but the
    // machine first enters the busy state.
    EXPECT_EQ(CWM_STATE_EXT_BUSY, cwm->ac_state);
    EXPECT_EQ(kChanNgHt40Plus, ic()->ic_curchan->ic_flags);
    EXPECT_EQ(1u, dev().count("set_channel"));
    cwm->ac_running = 0;
}

TEST_F(Cwm, SwitchingTo20TellsTheDeviceRateControlAndEveryVap)
{
    table().caps[7] = 1;
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(sta);
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    give_bss_node(ap);
    set_ready(sta);
    set_ready(ap);
    start_at(1);
    // Drops the calls made while starting, so the checks below see those of the switch alone.
    dev().calls.clear();
    // Taken before the switch, because the broadcast action frame uses a temporary node that must
    // be gone again once the frame is completed.
    const uint32_t ap_nodes = ap->iv_node_count;
    ic()->ic_cwm_switch_to20(ic());
    EXPECT_EQ(0u, cwm->ac_running);
    EXPECT_EQ((std::vector<uint64_t>{0}), dev().only("set_macmode")[0].args);
    auto tables = dev().only("rate_select_mode_tables");
    ASSERT_EQ(2u, tables.size());
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), tables[0].args);
    EXPECT_EQ((std::vector<uint64_t>{2, 1}), tables[1].args);
    const auto actions = sent_actions();
    ASSERT_EQ(2u, actions.size());
    for (const auto& a : actions) {
        // The 24-byte management header comes first, so the action body starts at byte 24:
        // category, action, channel width.
        EXPECT_EQ(7, a[24]) << "HT";
        EXPECT_EQ(0, a[25]) << "notify channel width";
        EXPECT_EQ(0, a[26]) << "20 MHz";
    }
    EXPECT_EQ(0, memcmp(&actions[0][4], bss->ni_macaddr, 6)) << "a station tells its AP";
    EXPECT_EQ(std::vector<uint8_t>(6, 0xFF), std::vector<uint8_t>(&actions[1][4], &actions[1][10]))
        << "an access point tells the broadcast address";
    dev().complete_all_tx();
    EXPECT_EQ(ap_nodes, ap->iv_node_count) << "the temporary node is released again";
    EXPECT_EQ(0u, dev().cb->get_ht_macmode(dev().upper, nullptr));
}

// The first switch raises the width, restarts the machine and sets the MAC once. On the HT20
// channel the second switch must do nothing, so the count of set_macmode calls stays at 1.
TEST_F(Cwm, SwitchingTo40NeedsAnHt40ChannelAndRestartsTheMachine)
{
    ic()->ic_cwm_set_enable(ic(), 1);
    cwm_init(kr());
    cwm->cw_width = 0;
    ic()->ic_cwm_switch_to40(ic());
    EXPECT_EQ(1u, cwm->cw_width);
    EXPECT_EQ(1u, cwm->ac_running);
    cwm_stop(kr());
    ic()->ic_curchan = chan(2437, kChanNgHt20);
    ic()->ic_cwm_switch_to40(ic());
    EXPECT_EQ(1u, dev().count("set_macmode"));
}

TEST_F(Cwm, APeerGoingTo20ForbidsHt40ForAStationAndQueuesDestcw20)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    ieee80211_node* bss = give_bss_node(sta);
    start_at(1);
    bss->ni_chwidth = 0;
    // The width drops and the node is set up once within this call. The second setup comes from
    // the queued event and needs the pump, hence the counts of 1 and then 2.
    ic()->ic_chwidth_change(bss);
    EXPECT_EQ(0, cwm->cw_ht40_permitted);
    EXPECT_EQ(0u, cwm->cw_width);
    EXPECT_EQ(1u, dev().count("rate_node_assoc_setup")) << "the DESTCW20 event waits in its work item";
    plat::pump();
    EXPECT_EQ(2u, dev().count("rate_node_assoc_setup")) << "the queued DESTCW20 set the node up again";
    EXPECT_EQ(0u, kel_cwm_ht40allowed(kr()));
}

// The radio's operations are function-pointer members, so a case names them by pointer to member:
// the test reads the pointer from the radio, then calls it with that same radio as argument.
struct SetterCase {
    void (*ieee80211_radio::*set)(ieee80211_radio*, int);
    int (*ieee80211_radio::*get)(ieee80211_radio*);
    int value;
    int stored;
};

class Setters : public Cwm, public ::testing::WithParamInterface<SetterCase> {};

// Values above a field's range end at its upper limit: mode 7 becomes 3, protection mode 5 becomes
// 3, spacing 4 becomes 2 and width 9 becomes 1. Values in range, including the offset -1, come
// back unchanged.
TEST_P(Setters, FoldOutOfRangeValues)
{
    const SetterCase& c = GetParam();
    (ic()->*c.set)(ic(), c.value);
    EXPECT_EQ(c.stored, (ic()->*c.get)(ic()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Setters,
    ::testing::Values(SetterCase{&ieee80211_radio::ic_cwm_set_mode, &ieee80211_radio::ic_cwm_get_mode, 7, 3},
                      SetterCase{&ieee80211_radio::ic_cwm_set_mode, &ieee80211_radio::ic_cwm_get_mode, 2, 2},
                      SetterCase{&ieee80211_radio::ic_cwm_set_extprotmode, &ieee80211_radio::ic_cwm_get_extprotmode,
                                 5, 3},
                      SetterCase{&ieee80211_radio::ic_cwm_set_extprotspacing,
                                 &ieee80211_radio::ic_cwm_get_extprotspacing, 4, 2},
                      SetterCase{&ieee80211_radio::ic_cwm_set_extprotspacing,
                                 &ieee80211_radio::ic_cwm_get_extprotspacing, 1, 1},
                      SetterCase{&ieee80211_radio::ic_cwm_set_width, &ieee80211_radio::ic_cwm_get_width, 9, 1},
                      SetterCase{&ieee80211_radio::ic_cwm_set_extbusythreshold,
                                 &ieee80211_radio::ic_cwm_get_extbusythreshold, 55, 55},
                      SetterCase{&ieee80211_radio::ic_cwm_set_extoffset, &ieee80211_radio::ic_cwm_get_extoffset, -1,
                                 -1}));

// The device reports busy and clear directly here, without the timer and without cwm_start. Each
// report moves the MAC width and the channel flags together, and clear must restore the HT40-plus
// direction that busy removed from the channel.
TEST_F(Cwm, ExtensionChannelBusyAndClearMoveBothWidths)
{
    ic()->ic_cwm_set_enable(ic(), 1);
    cwm_init(kr());
    dev().cb->ext_chan_busy(dev().upper);
    EXPECT_EQ(0u, cwm->cw_width);
    EXPECT_EQ(kChanNgHt20, ic()->ic_curchan->ic_flags);
    dev().cb->ext_chan_clear(dev().upper);
    EXPECT_EQ(1u, cwm->cw_width);
    EXPECT_EQ(CWM_MODE2040, cwm->cw_mode);
    EXPECT_EQ(kChanNgHt40Plus, ic()->ic_curchan->ic_flags);
}

}  // namespace
}  // namespace adapter_test
