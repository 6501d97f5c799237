// The vap state machine (transitions, adapter methods, notifications, the
// nested-event refusal, the management rate), the WME parameter push and the
// slot-time and preamble rules of a phy-mode change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/umac/umac_fixture.h"
#include "umac/proto/ieee80211_proto.h"
#include "umac/scan/ieee80211_scan.h"

namespace umac_test {
namespace {

// The five recorders below are plain functions that receive nothing but the vap, so they reach the
// running test's list through this pointer. It is null outside the span from SetUp() to
// TearDown().
std::vector<std::string>* g_methods = nullptr;

// Each recorder returns this 0 to the state machine. With no list installed the call is dropped
// instead of written through a null pointer.
int rec(const char* name)
{
    if (g_methods)
        g_methods->push_back(name);
    return 0;
}
int rec_up(vap_t) { return rec("up"); }
int rec_join(vap_t) { return rec("join"); }
int rec_down(vap_t) { return rec("down"); }
int rec_listen(vap_t) { return rec("listen"); }
int rec_stopping(vap_t) { return rec("stopping"); }

class VapSm : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        g_methods = &methods;
    }
    void TearDown() override
    {
        // Both are reset before the base teardown, so whatever the vaps do while they are taken
        // down records no method and posts no nested event.
        g_methods = nullptr;
        nested_event = -1;
        UmacTest::TearDown();
    }

    // Replaces the five adapter methods with recorders and registers on_event with the fixture as
    // its argument. A vap made with plain create_vap() fills neither list, so a test that checks
    // notes or methods has to start here.
    ieee80211_vap* make(uint32_t opmode)
    {
        ieee80211_vap* vap = create_vap(opmode);
        vap->iv_vap_up = rec_up;
        vap->iv_vap_join = rec_join;
        vap->iv_vap_down = rec_down;
        vap->iv_vap_listen = rec_listen;
        vap->iv_vap_stopping = rec_stopping;
        ieee80211_vap_register_event_handler(vap, on_event, this);
        return vap;
    }

    // Runs inside the notification, while the machine is still handling the event that caused it.
    // That makes it the place to post a second event and see what the machine does with it.
    static void on_event(wlan_if_t vap, ieee80211_vap_event* ev, void* arg)
    {
        VapSm* t = static_cast<VapSm*>(arg);
        t->notes.push_back((int)ev->type);
        if (t->nested_event >= 0)
            ieee80211_state_event(vap, t->nested_event);
    }

    // Called between steps, so that the next expectations cover the next event alone.
    void clear()
    {
        methods.clear();
        notes.clear();
    }

    std::vector<std::string> methods;
    std::vector<int> notes;
    // Event for on_event to post; negative means none. Zero cannot serve as the idle value because
    // event 0 is the stop event.
    int nested_event = -1;
};

// One start state, one event, and what must follow. The two lists are compared as whole vectors,
// so order and repeats count, and an empty list means that nothing may happen.
struct SmCase {
    const char* desc;
    uint32_t opmode;
    uint32_t from;
    int event;
    uint32_t to;
    std::vector<int> notes;
    std::vector<std::string> methods;
};

// gtest finds this by argument-dependent lookup and prints the description in place of the raw
// bytes of the row.
void PrintTo(const SmCase& c, std::ostream* os) { *os << c.desc; }

class VapSmTable : public VapSm, public ::testing::WithParamInterface<SmCase> {};

TEST_P(VapSmTable, TransitionActionsAndNotifications)
{
    const SmCase& c = GetParam();
    ieee80211_vap* vap = make(c.opmode);
    // The state is written directly, without the events that would lead there. No entry action
    // runs for it, so the lists hold the effects of the one event under test.
    vap->iv_state = c.from;
    ieee80211_state_event(vap, c.event);
    EXPECT_EQ(c.to, vap->iv_state);
    EXPECT_EQ(c.notes, notes);
    EXPECT_EQ(c.methods, methods);
    // Must be zero again when the call returns, also for rows where the event is ignored.
    EXPECT_EQ(0, vap->iv_in_sm);
}

using S = ieee80211_vap_state;
// Events and notifications are given as numbers. Event 0 in RUN, for example, leads to STOPPING,
// sends 1 and then 11 and runs "stopping"; event 9 ends in the same state but sends 1 alone. Rows
// with equal states and two empty lists check that an ignored event does not repeat the entry
// actions.
const SmCase kSm[] = {
    {"INIT start joins", IEEE80211_M_HOSTAP, S::IEEE80211_S_INIT, 1, S::IEEE80211_S_JOIN, {2}, {"join"}},
    {"INIT scan started", IEEE80211_M_HOSTAP, S::IEEE80211_S_INIT, 2, S::IEEE80211_S_SCAN, {2}, {"listen"}},
    {"INIT up", IEEE80211_M_HOSTAP, S::IEEE80211_S_INIT, 5, S::IEEE80211_S_RUN, {2, 0}, {"up"}},
    {"SCAN ended", IEEE80211_M_HOSTAP, S::IEEE80211_S_SCAN, 3, S::IEEE80211_S_INIT, {4}, {"down"}},
    {"RUN scan started changes nothing", IEEE80211_M_HOSTAP, S::IEEE80211_S_RUN, 2, S::IEEE80211_S_RUN, {}, {}},
    {"RUN scan ended changes nothing", IEEE80211_M_HOSTAP, S::IEEE80211_S_RUN, 3, S::IEEE80211_S_RUN, {}, {}},
    {"RUN stop", IEEE80211_M_HOSTAP, S::IEEE80211_S_RUN, 0, S::IEEE80211_S_STOPPING, {1, 11}, {"stopping"}},
    {"RUN BSS stop: no STOPPING notice", IEEE80211_M_HOSTAP, S::IEEE80211_S_RUN, 9, S::IEEE80211_S_STOPPING, {1},
     {"stopping"}},
    {"DFS_WAIT up keeps waiting", IEEE80211_M_HOSTAP, S::IEEE80211_S_DFS_WAIT, 5, S::IEEE80211_S_DFS_WAIT, {}, {}},
    {"DFS_WAIT done", IEEE80211_M_HOSTAP, S::IEEE80211_S_DFS_WAIT, 7, S::IEEE80211_S_RUN, {0}, {"up"}},
    {"DFS_WAIT cancelled", IEEE80211_M_HOSTAP, S::IEEE80211_S_DFS_WAIT, 12, S::IEEE80211_S_INIT, {4}, {"down"}},
    {"JOIN forced stop", IEEE80211_M_HOSTAP, S::IEEE80211_S_JOIN, 8, S::IEEE80211_S_INIT, {4},
     {"stopping", "down"}},
    {"STOPPING forced stop: no second stopping", IEEE80211_M_HOSTAP, S::IEEE80211_S_STOPPING, 8,
     S::IEEE80211_S_INIT, {4}, {"down"}},
    {"station INIT forced stop", IEEE80211_M_STA, S::IEEE80211_S_INIT, 8, S::IEEE80211_S_INIT, {11}, {}},
    {"STANDBY up resumes", IEEE80211_M_HOSTAP, S::IEEE80211_S_STANDBY, 5, S::IEEE80211_S_RUN, {10}, {"up"}},
    {"STANDBY stop", IEEE80211_M_HOSTAP, S::IEEE80211_S_STANDBY, 0, S::IEEE80211_S_INIT, {4}, {}},
    {"RUN notification", IEEE80211_M_HOSTAP, S::IEEE80211_S_RUN, 10, S::IEEE80211_S_RUN, {10}, {}},
    {"STANDBY notification is not sent", IEEE80211_M_HOSTAP, S::IEEE80211_S_STANDBY, 10, S::IEEE80211_S_STANDBY, {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Events, VapSmTable, ::testing::ValuesIn(kSm));

// Event 9, unlike the plain stop 0, parks the vap in STANDBY once its peers are gone. Coming up
// from there sends the single notification 10, where coming up from INIT sends 2 and 0.
TEST_F(VapSm, StandbyRoundTripThroughABssStop)
{
    ieee80211_vap* vap = make(IEEE80211_M_HOSTAP);
    ieee80211_state_event(vap, 1);
    ieee80211_state_event(vap, 5);
    EXPECT_EQ((uint32_t)IEEE80211_S_RUN, vap->iv_state);
    EXPECT_TRUE(ieee80211_vap_is_ready(vap));
    clear();
    ieee80211_state_event(vap, 9);
    EXPECT_EQ((uint32_t)IEEE80211_S_STOPPING, vap->iv_state);
    EXPECT_EQ((std::vector<int>{1}), notes);   // DOWN, no STOPPING
    clear();
    // A node beside the BSS node is freed: one node left.
    vap->iv_node_count++;
    // The event takes one off the node count itself. The raise by hand above and this event cancel
    // out, which leaves the 1 checked below.
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_NODE_FREED);
    EXPECT_EQ((uint32_t)IEEE80211_S_STANDBY, vap->iv_state);
    EXPECT_EQ((std::vector<int>{9}), notes);
    EXPECT_EQ((std::vector<std::string>{"down"}), methods);
    EXPECT_EQ(1u, vap->iv_node_count);
    // The standby request is used up by the move into STANDBY and must not linger to affect a
    // later stop.
    EXPECT_FALSE(ieee80211_vap_standby_requested(vap));
    clear();
    ieee80211_state_event(vap, 5);
    EXPECT_EQ((uint32_t)IEEE80211_S_RUN, vap->iv_state);
    EXPECT_EQ((std::vector<int>{10}), notes);
    EXPECT_EQ((std::vector<std::string>{"up"}), methods);
}

// The counterpart of the round trip above: the same node event, but after stop event 0, ends in
// INIT with notification 4.
TEST_F(VapSm, StoppingWithoutStandbyReturnsToInitWhenTheLastPeerGoes)
{
    ieee80211_vap* vap = make(IEEE80211_M_HOSTAP);
    vap->iv_state = IEEE80211_S_RUN;
    ieee80211_state_event(vap, 0);
    vap->iv_node_count++;
    clear();
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_NODE_FREED);
    EXPECT_EQ((uint32_t)IEEE80211_S_INIT, vap->iv_state);
    EXPECT_EQ((std::vector<int>{4}), notes);
}

// Sends 2, 1, 6, 7 and 0 to one vap without clearing the lists, so the last check covers the order
// across the whole run. Five events give four names, because the step into the DFS wait calls none
// of the recorded methods.
TEST_F(VapSm, MethodsRunInEntryOrderAndStateBitsFollow)
{
    ieee80211_vap* vap = make(IEEE80211_M_STA);
    // Set beforehand, so that the zero checked after event 1 proves that joining clears it.
    vap->iv_ucast_key_done = 1;
    ieee80211_state_event(vap, 2);
    EXPECT_TRUE(vap->iv_state_flags & IEEE80211_VAP_LISTENING);
    EXPECT_TRUE(ieee80211_vap_started(vap));
    ieee80211_state_event(vap, 1);
    EXPECT_FALSE(vap->iv_state_flags & IEEE80211_VAP_LISTENING);
    EXPECT_EQ(0, vap->iv_ucast_key_done);
    ieee80211_state_event(vap, 6);
    EXPECT_TRUE(vap->iv_flags_ext2 & IEEE80211_FEXT2_DFS_WAIT);
    // The vap counted as started while it was listening, but it does not count as started during
    // the DFS wait.
    EXPECT_FALSE(ieee80211_vap_started(vap));
    ieee80211_state_event(vap, 7);
    EXPECT_FALSE(vap->iv_flags_ext2 & IEEE80211_FEXT2_DFS_WAIT);
    EXPECT_TRUE(ieee80211_vap_is_ready(vap));
    ieee80211_state_event(vap, 0);
    EXPECT_FALSE(ieee80211_vap_is_ready(vap));
    EXPECT_EQ((std::vector<std::string>{"listen", "join", "up", "stopping"}), methods);
}

// A configured rate of 0 leaves the choice to the band, 11000 on 2 GHz and 6000 on 5 GHz. A
// nonzero value wins over the band, as 24000 does in the last case.
TEST_F(VapSm, ManagementRateByBandUnlessConfigured)
{
    struct {
        uint32_t flags;
        uint32_t cfg;
        uint32_t rate;
    } cases[] = {{IEEE80211_CHAN_2GHZ, 0, 11000}, {IEEE80211_CHAN_5GHZ, 0, 6000}, {IEEE80211_CHAN_2GHZ, 24000, 24000}};
    ieee80211_vap* vap = make(IEEE80211_M_HOSTAP);
    for (auto& c : cases) {
        ieee80211_chan chan{};
        // The frequency stays the same for the 5 GHz case too, so the band has to come from the
        // channel flags.
        chan.ic_freq = 2412;
        chan.ic_flags = c.flags;
        vap->iv_bsschan = &chan;
        vap->iv_mgt_rate_cfg = c.cfg;
        // Back to INIT each round, so that event 5 is a fresh bring-up that works out the rate
        // again.
        vap->iv_state = IEEE80211_S_INIT;
        ieee80211_state_event(vap, 5);
        EXPECT_EQ(c.rate, vap->iv_mgt_rate) << c.flags << "/" << c.cfg;
        // The channel lives on the stack of this round; the vap must let go of it before it goes
        // out of scope.
        vap->iv_bsschan = nullptr;
    }
}

// The handler posts a stop during each of the two notifications of the bring-up. Had one been
// taken, the vap would end in STOPPING and not in RUN.
TEST_F(VapSm, AnEventPostedFromAHandlerIsRefusedNotDeadlocked)
{
    ieee80211_vap* vap = make(IEEE80211_M_HOSTAP);
    nested_event = 0;   // stop, from inside the ACTIVE and UP notifications
    ieee80211_state_event(vap, 5);
    EXPECT_EQ((uint32_t)IEEE80211_S_RUN, vap->iv_state);
    EXPECT_EQ(0, vap->iv_in_sm);
    // Switched off first, or the handler would post another stop from inside the notifications of
    // the next event.
    nested_event = -1;
    ieee80211_state_event(vap, 0);   // the machine takes events again
    EXPECT_EQ((uint32_t)IEEE80211_S_STOPPING, vap->iv_state);
}

// The same started event is delivered twice. With another vap as the first argument it leaves this
// vap in INIT; with the vap as both first and last argument it moves it to SCAN.
TEST_F(VapSm, ScanEventsOfTheVapsOwnScansMoveIt)
{
    ieee80211_vap* vap = make(IEEE80211_M_STA);
    ieee80211_vap* other = make(IEEE80211_M_STA);
    ieee80211_scan_event ev{};
    ev.type = IEEE80211_SCAN_STARTED;
    ieee80211_vap_scan_event_handler(other, &ev, vap);
    EXPECT_EQ((uint32_t)IEEE80211_S_INIT, vap->iv_state);
    ieee80211_vap_scan_event_handler(vap, &ev, vap);
    EXPECT_EQ((uint32_t)IEEE80211_S_SCAN, vap->iv_state);
    // A scan taken off the queue must also release the vap, or it would stay in SCAN.
    ev.type = IEEE80211_SCAN_DEQUEUED;
    ieee80211_vap_scan_event_handler(vap, &ev, vap);
    EXPECT_EQ((uint32_t)IEEE80211_S_INIT, vap->iv_state);
}

// In INIT there is no stop to finish, so taking the count from 1 to 0 leads straight to the vap's
// deletion. The fake counts deletions, and the test compares with the number from before the
// event.
TEST_F(VapSm, TheLastNodeFreedInInitFreesTheVap)
{
    ieee80211_vap* vap = make(IEEE80211_M_HOSTAP);
    int deletes = fake().vap_deletes;
    vap->iv_node_count = 1;
    ieee80211_state_event(vap, IEEE80211_VAP_EVENT_NODE_FREED);
    EXPECT_EQ(deletes + 1, fake().vap_deletes);
    vap->iv_node_count = 1;   // for the fixture's teardown
}

// ---- WME -------------------------------------------------------------------------------

class Wme : public UmacTest {
protected:
    void SetUp() override
    {
        UmacTest::SetUp();
        attach();
        // Without this capability the parameter functions push nothing, as
        // NothingWithoutTheWmeCapability shows.
        ic()->ic_caps |= IEEE80211_C_WME;
        a36 = ieee80211_chan_lookup_ieee_mode(ic(), 36, IEEE80211_MODE_11A);
        // A fatal failure in SetUp() keeps gtest from running the test body, so the tests use a36
        // without checking it again.
        ASSERT_NE(nullptr, a36);
    }
    ieee80211_chan* a36 = nullptr;
};

// Row 0 is best effort, row 2 video and row 3 voice. The row used for best effort depends on the
// BSS node's QoS flag: AIFSN 2 without it and 3 with it.
TEST_F(Wme, StationOnANonQosBssGetsTheAggressiveBeRow)
{
    ieee80211_vap* sta = create_vap(IEEE80211_M_STA);
    sta->iv_bsschan = a36;
    sta->iv_flags_ext2 |= IEEE80211_FEXT2_WME;
    sta->iv_bss->ni_qos_flags = 0;
    // Slot 0 is ic_wme_apply_params, the call that hands the parameters to the adapter. The
    // difference is compared because earlier setup may have pushed too.
    int pushes = kel_fake::slot_calls(ic(), 0);
    ieee80211_wme_init_params(sta);
    const ieee80211_wme_ac_params& be = ic()->ic_wme.wme_cur_chan_params[0];
    EXPECT_EQ(2, be.wmep_aifsn);
    EXPECT_EQ(4, be.wmep_logcwmin);
    EXPECT_EQ(10, be.wmep_logcwmax);
    EXPECT_EQ(0, be.wmep_txop_limit);   // no vap asks for the aggressive TXOP
    EXPECT_EQ(0, ic()->ic_wme.wme_cur_chan_params[2].wmep_txop_limit);   // a station's VI TXOP
    EXPECT_EQ(pushes + 1, kel_fake::slot_calls(ic(), 0));

    sta->iv_options |= IEEE80211_VOPT_AGGR_TXOP;
    sta->iv_bss->ni_qos_flags = IEEE80211_NODE_QOS;
    ieee80211_wme_init_params(sta);
    EXPECT_EQ(3, ic()->ic_wme.wme_cur_chan_params[0].wmep_aifsn);   // the advertised row on a QoS BSS
    sta->iv_bss->ni_qos_flags = 0;
    // The flag change alone does nothing; the row is chosen again when the parameters are
    // recomputed. The TXOP of 64 needs both the option and a BSS without QoS.
    ieee80211_wme_updateparams(sta);
    EXPECT_EQ(64, ic()->ic_wme.wme_cur_chan_params[0].wmep_txop_limit);
}

// The values are exponents: 3 stands for a minimum window of 2^3 - 1 = 7 slots, and 4 for 15. One
// associated station gives 3, two give 4.
TEST_F(Wme, AccessPointWithOneStationUsesTheFewStationBeCwmin)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ap->iv_bsschan = a36;
    ap->iv_flags_ext2 |= IEEE80211_FEXT2_WME;
    ic()->ic_opmode = IEEE80211_M_HOSTAP;
    ic()->ic_wme.wme_flags = 0x1;
    ic()->ic_assoc_sta_count = 1;
    ieee80211_wme_init_params(ap);
    EXPECT_EQ(3, ic()->ic_wme.wme_cur_chan_params[0].wmep_logcwmin);
    EXPECT_EQ(3, ic()->ic_wme.wme_cur_bss_params[0].wmep_logcwmin);
    // The own VO queue and the advertised one differ.
    EXPECT_EQ(1, ic()->ic_wme.wme_cur_chan_params[3].wmep_aifsn);
    // 802.11 lets an access point use AIFSN 1 but asks at least 2 of stations, so the two tables
    // cannot share this row.
    EXPECT_EQ(2, ic()->ic_wme.wme_cur_bss_params[3].wmep_aifsn);
    ic()->ic_assoc_sta_count = 2;
    // The station count is read at this call, so a change in the count has no effect until the
    // parameters are updated.
    ieee80211_wme_updateparams(ap);
    EXPECT_EQ(4, ic()->ic_wme.wme_cur_chan_params[0].wmep_logcwmin);   // the aggressive row's
}

// The count sits in the low four bits and 0x80 stays set. From 0x8E the first push gives 0x8F, and
// the second wraps the low bits to 0 and gives 0x80, not 0x90.
TEST_F(Wme, TwoAccessPointPushesAdvanceTheCountByTwoWrapping)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    ap->iv_bsschan = a36;
    ap->iv_flags_ext2 |= IEEE80211_FEXT2_WME;
    ic()->ic_wme.wme_bss_param_count = 0x8E;
    ieee80211_wme_updateparams(ap);
    EXPECT_EQ(0x8F, ic()->ic_wme.wme_bss_param_count);
    ieee80211_wme_updateinfo(ap);
    EXPECT_EQ(0x80, ic()->ic_wme.wme_bss_param_count);
    EXPECT_EQ(1, ap->iv_wme_params_changed);
}

TEST_F(Wme, NothingWithoutTheWmeCapability)
{
    ieee80211_vap* ap = create_vap(IEEE80211_M_HOSTAP);
    // Taken away after the vap exists, so the two calls themselves have to respect the missing
    // capability.
    ic()->ic_caps &= ~(uint32_t)IEEE80211_C_WME;
    int pushes = kel_fake::slot_calls(ic(), 0);
    ieee80211_wme_init_params(ap);
    ieee80211_wme_updateparams(ap);
    EXPECT_EQ(pushes, kel_fake::slot_calls(ic(), 0));
}

// ---- phy-mode change ------------------------------------------------------------------

TEST_F(Wme, PhyModeChangeSetsSlotTimeAndPreamble)
{
    // Short slot is on for a 5 GHz station whatever the capability, follows the capability for a
    // 2.4 GHz access point, and stays off for a 2.4 GHz station and for ad hoc. Short preamble
    // needs 5 GHz or its own capability.
    struct {
        const char* desc;
        uint32_t chan_flags;
        uint32_t opmode;
        uint32_t caps;
        bool shslot, shpreamble;
    } cases[] = {
        {"5 GHz station", IEEE80211_CHAN_A, IEEE80211_M_STA, 0, true, true},
        {"2.4 GHz station", IEEE80211_CHAN_G, IEEE80211_M_STA, IEEE80211_C_SHSLOT, false, false},
        {"2.4 GHz access point", IEEE80211_CHAN_G, IEEE80211_M_HOSTAP, IEEE80211_C_SHSLOT, true, false},
        {"2.4 GHz access point without the capability", IEEE80211_CHAN_PUREG, IEEE80211_M_HOSTAP, 0, false, false},
        {"short preamble capability", IEEE80211_CHAN_B, IEEE80211_M_HOSTAP, IEEE80211_C_SHPREAMBLE, false, true},
        {"ad hoc on 5 GHz", IEEE80211_CHAN_A, IEEE80211_M_IBSS, 0, false, true},
    };
    for (auto& c : cases) {
        ieee80211_chan chan{};
        chan.ic_freq = 2412;
        chan.ic_flags = c.chan_flags;
        ic()->ic_curchan = &chan;
        ic()->ic_caps = c.caps;
        // Raised each round so that the call has to clear it. The slot and preamble flags carry
        // over from the row before, so the first row's short slot must be taken back by the
        // second.
        ic()->ic_flags |= IEEE80211_F_USEPROT;
        ieee80211_reset_protection_for_mode(ic(), 1, c.opmode);
        EXPECT_FALSE(ic()->ic_flags & IEEE80211_F_USEPROT) << c.desc;
        EXPECT_EQ(c.shslot, (ic()->ic_flags & IEEE80211_F_SHSLOT) != 0) << c.desc;
        EXPECT_EQ(c.shpreamble, (ic()->ic_flags & IEEE80211_F_SHPREAMBLE) != 0) << c.desc;
        EXPECT_EQ(!c.shpreamble, (ic()->ic_flags & IEEE80211_F_USEBARKER) != 0) << c.desc;
    }
    // The channels were locals of the loop, so the radio must not keep a pointer to the last one.
    ic()->ic_curchan = nullptr;
}

TEST_F(Wme, LeavingOrEnteringElevenGClearsTheErpCounts)
{
    for (uint32_t mode : {3u, 1u}) {
        // Both rounds start in mode 1 with a count of 2. The change to mode 3 clears the count,
        // while staying in mode 1 keeps it.
        ic()->ic_curmode = 1;
        ic()->ic_non_erp_count = 2;
        ieee80211_reset_protection_for_mode(ic(), mode, IEEE80211_M_HOSTAP);
        EXPECT_EQ(mode == 3 ? 0 : 2, ic()->ic_non_erp_count) << mode;
    }
}

}  // namespace
}  // namespace umac_test
