// Bluetooth coexistence on the table-driven hardware layer: attach by
// wiring, the vap and node bookkeeping, the event entry with the Bluetooth
// management and WLAN scan states, and profile tracking from the agent and
// from the message interface.
#include <cstring>

#include "lmac/kel_dev.h"
#include "platform/sim_control.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Drives the coexistence code through its event entry and checks the device record, the recorded
// hardware calls and the captured debug prints. up() writes the configuration, attaches and points
// bt at the live record; the event helpers then pack plain arguments into the structs the entry
// takes. Tests often write bt fields directly to start from a chosen state instead of walking
// there through events. bt is null until up(), or the body of the wiring test, has run, so nothing
// may read it earlier.
class Coex : public LmacTest {
protected:
    // Attaches with the wiring; agent and the message interface as asked.
    void up(uint8_t wiring, bool agent = true, bool mci = false, uint8_t module = 0)
    {
        // Wiring and configuration are written before attach_ok(), because attach picks its setup
        // from them.
        coex_wiring(wiring);
        config_.btcoex.agent = agent ? 1 : 0;
        config_.btcoex.module = module;
        config_.btcoex.active_gpio = 5;
        config_.btcoex.active_polarity = 1;
        config_.debug_mask |= 1u << KEL_DBG_STATE;
        if (mci)
            cap(118);
        // Capture starts before the attach so that messages printed during it, such as the
        // unknown-configuration report, can be found by printed().
        plat::capture_debug_prints(true);
        attach_ok();
        // A pointer into the device record, not a copy: tests see updates at once and can force a
        // state by writing through it.
        bt = &sc->sc_btinfo;
        // Both recorders are emptied after the attach so that later counts cover just the test's
        // own steps. A two-wire attach arms the GPIO itself, for example, and would otherwise add
        // to the single call the detach test expects. The debug prints are kept.
        kel_fake::services().calls.clear();
        hal_state().calls.clear();
    }
    // The cast drops const because the entry takes a plain pointer and may write through it, as
    // the aggregate limit event does. Without an argument the entry receives null.
    uint32_t event(uint32_t id, const void* arg = nullptr) { return kel_bt_coex_event(sc, id, (void*)arg); }
    // Passes the address of the parameter, so the value lives just for the call and anything
    // written back is lost. Callers write 0u rather than 0: a plain 0 converts equally well to a
    // null pointer and to uint32_t, which makes the call ambiguous.
    uint32_t event(uint32_t id, uint32_t value) { return kel_bt_coex_event(sc, id, &value); }
    void vap_event(uint32_t id, uint32_t if_id, uint64_t value = 0)
    {
        // The struct takes the value first and the interface id second, the reverse of the
        // helper's parameters. The value is the opmode for a create and the node's address for a
        // node attach or detach.
        kel_bt_coex_vap_event ev = {value, if_id};
        event(id, &ev);
    }
    // Searches everything captured so far for a substring. A match may stem from an earlier step,
    // so a check that something was not printed has to come before the step that prints it, or
    // after clear_debug_prints().
    bool printed(const std::string& fragment) const
    {
        for (const auto& p : plat::debug_prints())
            if (p.text.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    size_t calls(const std::string& name) const { return kel_fake::services().count(name); }
    // kh_mci_state calls of one operation: their argument values.
    std::vector<uint64_t> mci_ops(uint32_t op)
    {
        // Values are kept in call order, so back() is the latest one sent, and an empty result
        // means the operation was not issued since the last clear.
        std::vector<uint64_t> out;
        for (const kel_fake::HalCall& c : hal_state().only("mci_state"))
            if (c.a == op)
                out.push_back(c.b);
        return out;
    }
    void agent_profile(uint32_t type, uint32_t state, uint32_t handle, uint32_t edr = 1, uint32_t role = 0)
    {
        // The struct order differs from the parameter order: role and edr come before the handle.
        // In the tests state 0 adds a link and state 1 removes it; type 0 is ACL and type 1 is
        // SCO.
        kel_bt_coex_profile_event p = {type, state, role, edr, handle};
        event(KEL_BT_COEX_EVENT_BT_PROFILE, &p);
    }
    // An MCI profile message as the glue hands it on (message type numbering).
    void mci_profile(int32_t type, int32_t handle, int32_t state = 0, int32_t edr = 1, int32_t T = 0, int32_t W = 0,
                     int32_t A = 0)
    {
        // State 0 adds or replaces a profile and state 1 deletes it, as with the agent, but the
        // type numbers differ: here 2 is A2DP, 3 is HID and 5 is SCO.
        kel_bt_coex_mci_profile p = {type, state, 0, edr, handle, 0, T, W, A};
        event(KEL_BT_COEX_EVENT_MCI_PROFILE, &p);
    }

    kel_bt_coex_info* bt = nullptr;
};

/* ---- attach ----------------------------------------------------------------------------------- */

struct WiringCase {
    const char* desc;
    uint8_t wiring;
    uint8_t module;
    // Expected state of KEL_F3_BTCOEX. The unknown wiring has it set as well, so the flag alone
    // does not mean that a timer runs.
    bool attached;
    uint8_t chainmask;
    bool detector;          // the 1000 ms detector timer runs
    bool watchdog;          // the 1000 ms watchdog timer runs
    bool config_record;     // kh_bt_coex_config
    // These two come from the configured 0x00320001 on the 3-wire rows and stay 0 on the others.
    uint32_t disable_pta;
    uint8_t pta_threshold;
};

class CoexWiring : public Coex, public ::testing::WithParamInterface<WiringCase> {};

// Attaches by hand instead of through up(), which clears the recorded calls; the calls made during
// the attach are what this test examines.
TEST_P(CoexWiring, AttachSetsUpWhatTheWiringNeeds)
{
    const WiringCase& c = GetParam();
    // The low half, 1, becomes disablePTA and the high half, 0x32 = 50, the threshold. Module 1
    // keeps 50, while module 2 is expected to end at 40, ten lower.
    config_.btcoex.disable_pta = 0x00320001;  // enabled, threshold 50
    coex_wiring(c.wiring);
    config_.btcoex.module = c.module;
    config_.btcoex.active_gpio = 5;
    config_.btcoex.active_polarity = 1;
    attach_ok();
    bt = &sc->sc_btinfo;
    EXPECT_EQ(c.attached, (sc->sc_flags3 & KEL_F3_BTCOEX) != 0);
    EXPECT_EQ(c.chainmask, bt->bt_chainmask);
    EXPECT_EQ(c.detector, kel_internal_timer_is_active(&bt->active_check_timer));
    EXPECT_EQ(c.watchdog, kel_internal_timer_is_active(&bt->watchdog_timer));
    if (c.watchdog) {
        EXPECT_EQ(1000u, bt->watchdog_timer.period);
    }
    // The detector rows are the two-wire ones. There the hardware is enabled during the attach and
    // the pin armed once, while the watchdog rows must end with it disabled.
    if (c.detector) {
        EXPECT_EQ(1000u, bt->active_check_timer.period);
        EXPECT_EQ(1u, hal_state().count("bt_coex_enable"));
        const auto gpio = hal_state().only("gpio_set_intr");
        ASSERT_EQ(1u, gpio.size());
        EXPECT_EQ(5u, gpio[0].a) << "the BT-active pin";
        EXPECT_EQ(1u, gpio[0].b) << "armed at the polarity";
        EXPECT_EQ(1u, bt->hw_gpio_armed);
    }
    EXPECT_EQ(c.config_record ? 1u : 0u, hal_state().count("bt_coex_config"));
    EXPECT_EQ(c.disable_pta, bt->disablePTA);
    EXPECT_EQ(c.pta_threshold, bt->pta_rssi_threshold);
    if (c.watchdog) {
        // The hardware stays out of coexistence until a scheme starts.
        std::string last;
        // rfind with position 0 is a prefix test. The loop keeps the name of the last matching
        // call, so a coexistence call made after the disable would fail the check.
        for (const kel_fake::HalCall& call : hal_state().calls)
            if (call.slot.rfind("bt_coex", 0) == 0 || call.slot == "set_bt_coex_info")
                last = call.slot;
        EXPECT_EQ("bt_coex_disable", last);
    }
    // Expected once for each attached row, the unknown wiring included, and not at all when
    // coexistence is off.
    EXPECT_EQ(c.attached ? 1u : 0u, hal_state().count("set_bt_coex_info"));
}

// Each row's desc becomes part of the test name, so it must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CoexWiring,
    ::testing::Values(WiringCase{"off", 0, 0, false, 0, false, false, false, 0, 0},
                      WiringCase{"two_wire_2", 2, 0, true, 2, true, false, false, 0, 0},
                      WiringCase{"two_wire_3", 3, 0, true, 1, true, false, false, 0, 0},
                      WiringCase{"three_wire_module_2", 4, 2, true, 0, false, true, true, 1, 40},
                      WiringCase{"three_wire_module_1", 4, 1, true, 0, false, true, true, 1, 50},
                      WiringCase{"mci", 5, 0, true, 0, false, true, true, 0, 0},
                      WiringCase{"unknown", 6, 0, true, 0, false, false, false, 0, 0}),
    [](const ::testing::TestParamInfo<WiringCase>& i) { return std::string(i.param.desc); });

TEST_F(Coex, WithoutCoexistenceNoEventChangesAnythingAndNothingIsBusy)
{
    up(0);
    EXPECT_EQ(0u, event(KEL_BT_COEX_EVENT_BT_INQUIRY, 0u));
    EXPECT_EQ(0u, bt->mgtPending);
    EXPECT_EQ(0u, kel_bt_coex_get_info(sc, 1, nullptr));
    // Goes through the operations table instead of the direct function, and must cope with having
    // no scheme to ask.
    EXPECT_EQ(0u, sc->sc_ops.bt_coex_get_info(sc, 0, nullptr)) << "no scheme";
}

TEST_F(Coex, AnUnknownWiringIsReportedAndStaysInert)
{
    up(6);
    EXPECT_TRUE(printed("Unknown configuration 6"));
    // Checks for initialization rather than activity: for this wiring the timers are not even set
    // up, which is stronger than being stopped.
    EXPECT_FALSE(kel_internal_timer_is_initialized(&bt->watchdog_timer));
    EXPECT_FALSE(kel_internal_timer_is_initialized(&bt->active_check_timer));
    EXPECT_EQ(0u, event(KEL_BT_COEX_EVENT_BT_INQUIRY, 0u)) << "only 3-wire and MCI consume events";
}

TEST_F(Coex, MciAttachTakesItsFlagsFromTheHardwareQueries)
{
    // The answers have to be in place before up(), since the attach itself makes the queries and
    // turns them into flags.
    for (uint32_t op : {23u, 25u, 30u, 31u, 32u})
        next_chip().mci_answers[op] = 1;
    up(5, true, true);
    const uint32_t want = KEL_BTF_MCI_TUNING | KEL_BTF_CONCUR_ALLOWED | KEL_BTF_MORVATH | KEL_BTF_TESSELIN_1 |
                          KEL_BTF_TESSELIN_2 | btCoexAgent;
    // Masking with want lets other flags be set without failing the test; just the listed ones
    // must be present.
    EXPECT_EQ(want, bt->flags & want);
}

TEST_F(Coex, InformationQueryReportsTheRecordAndRefusesTheRest)
{
    up(4);
    kel_bt_coex_info_record r;
    // A recognizable fill shows which bytes the query leaves alone, such as unwritten1.
    std::memset(&r, 0xA5, sizeof r);
    EXPECT_EQ(0u, kel_bt_coex_get_info(sc, 2, &r));
    EXPECT_EQ((std::vector<uint16_t>{1010, 1220, 3750, 2580, 0}),
              std::vector<uint16_t>(r.sco_timing, r.sco_timing + 5));
    // Worked out: 0xA5 without bits 0 and 5 is 0x84, and the agent bit makes it 0xA4. Bit 0 was
    // set by the fill and has to be cleared, as no SCO stomp is active.
    EXPECT_EQ(0x20 | (0xA5 & ~0x21), r.flag_byte) << "agent bit set, the others kept";
    EXPECT_EQ(0xA5, r.unwritten1[0]);
    EXPECT_EQ(0xFFFFFFFFu, kel_bt_coex_get_info(sc, 9, &r));
    EXPECT_TRUE(printed("Unsupported info type 9"));
    EXPECT_EQ(0xFFFFFFFFu, kel_bt_coex_get_info(sc, 2, nullptr)) << "no record to fill";
}

// Bluetooth is busy with any management operation, the hold-off after one,
// or any link; idle otherwise.
TEST_F(Coex, TheBusyQueryAnswersOneForAnyOperationOrLink)
{
    up(4);
    const struct {
        uint8_t pending;
        uint8_t holdoff;
        uint32_t acl;
        bool sco;
        uint32_t busy;
    } cases[] = {{0, 0, 0, false, 0}, {1, 0, 0, false, 1}, {0, 1, 0, false, 1},
                 {0, 0, 1, false, 1}, {0, 0, 7, false, 1}, {0, 0, 0, true, 1}};
    for (const auto& c : cases) {
        // The fields are written directly so that each row tests one cause of being busy by
        // itself, with no event changing the others along the way.
        bt->mgtPending = c.pending;
        bt->mgt_holdoff = c.holdoff;
        // Replaces the link count and the SCO bit together, so nothing carries over from the
        // previous row; the remaining flags, the agent's among them, are untouched.
        kel_bt_replace(&bt->flags, KEL_BTF_ACL_MASK | KEL_BTF_SCO,
                       c.acl << KEL_BTF_ACL_SHIFT | (c.sco ? KEL_BTF_SCO : 0u));
        EXPECT_EQ(c.busy, kel_bt_coex_get_info(sc, 1, nullptr))
            << int(c.pending) << " " << int(c.holdoff) << " " << c.acl << " " << c.sco;
    }
}

// The record's flag byte: bit 0 is the SCO stomp, bit 5 the agent; the
// other bits keep what the caller had.
TEST_F(Coex, TheFlagByteCarriesTheScoStompAndTheAgentOnly)
{
    up(4);
    const struct {
        bool agent;
        bool sco_stomp;
        uint8_t before;
        uint8_t want;
    } cases[] = {{false, false, 0xFF, 0xDE}, {false, true, 0x00, 0x01}, {true, false, 0x00, 0x20}, {true, true, 0x5A, 0x7B}};
    for (const auto& c : cases) {
        // up() attached with an agent, so both bits are cleared before the row's own are set. In
        // the last row 0x5A has neither bit 0 nor bit 5, and adding 0x21 gives 0x7B; in the first,
        // 0xFF loses both and becomes 0xDE.
        kel_bt_clear(&bt->flags, btCoexAgent | KEL_BTF_SCO_STOMP);
        kel_bt_set(&bt->flags, (c.agent ? btCoexAgent : 0u) | (c.sco_stomp ? KEL_BTF_SCO_STOMP : 0u));
        kel_bt_coex_info_record r;
        std::memset(&r, 0, sizeof r);
        r.flag_byte = c.before;
        EXPECT_EQ(0u, kel_bt_coex_get_info(sc, 2, &r));
        EXPECT_EQ(c.want, r.flag_byte) << "agent " << c.agent << " stomp " << c.sco_stomp;
    }
}

TEST_F(Coex, DetachDisarmsTheGpioOfTwoWireCoexistence)
{
    up(1);
    kel_bt_coex_detach(sc);
    const auto gpio = hal_state().only("gpio_set_intr");
    // The call that armed the pin was cleared by up(), so the one left is the detach's own.
    ASSERT_EQ(1u, gpio.size());
    EXPECT_EQ(2u, gpio[0].b) << "level 2 disables the pin's interrupt";
    EXPECT_EQ(0u, bt->hw_gpio_armed);
    EXPECT_FALSE(kel_internal_timer_is_initialized(&bt->active_check_timer));
}

/* ---- vap and node bookkeeping ---------------------------------------------------------------- */

TEST_F(Coex, AnInterfaceIdOfEightIsRefusedAndChangesNothing)
{
    up(4);
    const kel_bt_coex_info before = *bt;
    vap_event(KEL_BT_COEX_EVENT_VAP_CREATE, 8, 1);
    EXPECT_TRUE(printed("invalid if_id = 8"));
    // Compares the whole vap table bytewise, which would catch a write into a neighbouring entry
    // as well.
    EXPECT_EQ(0, std::memcmp(before.vap, bt->vap, sizeof bt->vap));
}

TEST_F(Coex, AFifthNodeIsIgnoredAndAnUnknownOneLeavesTheCount)
{
    up(4);
    // Just the addresses matter, as identities for the nodes. nodes[4] is the fifth and is
    // refused; nodes[5] is not attached at all and serves as the unknown one.
    int nodes[6];
    vap_event(KEL_BT_COEX_EVENT_VAP_CREATE, 1, 1);
    for (int i = 0; i < 5; i++)
        vap_event(KEL_BT_COEX_EVENT_NODE_ATTACH, 1, (uint64_t)(uintptr_t)&nodes[i]);
    EXPECT_EQ(4u, bt->vap[1].node_num);
    EXPECT_TRUE(printed("Too many node for vap 1"));
    vap_event(KEL_BT_COEX_EVENT_NODE_DETACH, 1, (uint64_t)(uintptr_t)&nodes[5]);
    EXPECT_EQ(4u, bt->vap[1].node_num);
    EXPECT_TRUE(printed("can't find node"));
    // The slots held nodes 0, 1, 2, 3. Removing node 1 closes the gap, so slots 0 to 2 must hold
    // 0, 2, 3 and the first node_num slots stay in use without holes.
    vap_event(KEL_BT_COEX_EVENT_NODE_DETACH, 1, (uint64_t)(uintptr_t)&nodes[1]);
    ASSERT_EQ(3u, bt->vap[1].node_num);
    EXPECT_EQ((void*)&nodes[0], bt->vap[1].node[0]);
    EXPECT_EQ((void*)&nodes[2], bt->vap[1].node[1]) << "the later nodes move down";
    EXPECT_EQ((void*)&nodes[3], bt->vap[1].node[2]);
}

TEST_F(Coex, DeletingAVapThatIsUpIsReportedAndStillDeletes)
{
    up(4);
    vap_event(KEL_BT_COEX_EVENT_VAP_CREATE, 2, 1);
    EXPECT_EQ(KEL_VAP_CREATE, bt->vap[2].state);
    EXPECT_EQ(1u, bt->vap[2].opmode);
    // Forced directly to reach the up state without a join. The detach must complain about it and
    // yet finish, leaving the entry deleted.
    bt->vap[2].state = KEL_VAP_UP;
    vap_event(KEL_BT_COEX_EVENT_VAP_DETACH, 2);
    EXPECT_TRUE(printed("vap[2] = VAP_UP is deleted before down"));
    EXPECT_EQ(KEL_VAP_DELETED, bt->vap[2].state);
}

struct JoinCase {
    uint8_t opmode;
    uint8_t state;
    bool joins;
};

TEST_F(Coex, JoinIsTakenFromDownAndCreateAndFromUpOnlyForBtAmp)
{
    up(4);
    const JoinCase cases[] = {
        {1, KEL_VAP_DOWN, true},  {1, KEL_VAP_CREATE, true}, {1, KEL_VAP_UP, false},
        {9, KEL_VAP_UP, true},    {1, KEL_VAP_JOIN, false},  {9, KEL_VAP_DELETED, false},
    };
    for (const JoinCase& c : cases) {
        // Opmode 9 is the BT-AMP vap and 1 the station. Being BT-AMP widens the accepted states by
        // UP but does not allow a join from DELETED.
        bt->vap[3].opmode = c.opmode;
        bt->vap[3].state = c.state;
        kel_fake::services().calls.clear();
        vap_event(KEL_BT_COEX_EVENT_VAP_JOIN, 3);
        EXPECT_EQ(c.joins ? KEL_VAP_JOIN : c.state, bt->vap[3].state) << int(c.opmode) << " " << int(c.state);
        EXPECT_EQ(c.joins ? KEL_WLAN_ASSOC : KEL_WLAN_DISCONNECT, bt->wlan_state) << "the WLAN state follows a join";
        // A join leaves the WLAN state at ASSOC, so it is reset here; otherwise a following row
        // whose join is refused would see the old value and fail.
        bt->wlan_state = KEL_WLAN_DISCONNECT;
    }
    EXPECT_TRUE(printed("Incorrect vap state VAP_UP"));
}

TEST_F(Coex, AmpAssociationJoinsUpsAndDownsTheBtAmpVap)
{
    up(4);
    vap_event(KEL_BT_COEX_EVENT_VAP_CREATE, 0, 1);
    vap_event(KEL_BT_COEX_EVENT_VAP_CREATE, 4, 9);
    // The vap starts out up, from where a join is accepted just for BT-AMP. The stored channel is
    // what the later association event with value 1 brings the vap up on.
    bt->vap[4].state = KEL_VAP_UP;
    bt->vap[4].chan = 2437;
    // The values 0, 1 and 2 mean join, up and down. The event names no interface: the vap is found
    // by its opmode, so vap 4 is picked although vap 0 exists too.
    event(KEL_BT_COEX_EVENT_AMP_ASSOC, 0u);
    EXPECT_EQ(KEL_VAP_JOIN, bt->vap[4].state);
    event(KEL_BT_COEX_EVENT_AMP_ASSOC, 1u);
    EXPECT_EQ(KEL_VAP_UP, bt->vap[4].state) << "vap up for the BT-AMP vap on its own channel";
    EXPECT_EQ(2437u, bt->vap[4].chan);
    EXPECT_EQ(1u, bt->amp_vap_up);
    event(KEL_BT_COEX_EVENT_AMP_ASSOC, 2u);
    EXPECT_EQ(KEL_VAP_DOWN, bt->vap[4].state);
    // Going down also clears the channel, so the value set above does not survive for a later up.
    EXPECT_EQ(0u, bt->vap[4].chan);
    EXPECT_EQ(KEL_VAP_CREATE, bt->vap[0].state) << "the station vap is not the AMP's";
}

TEST_F(Coex, AmpAssociationWithoutABtAmpVapIsReported)
{
    up(4);
    event(KEL_BT_COEX_EVENT_AMP_ASSOC, 0u);
    EXPECT_TRUE(printed("There is no BTAMP VAP"));
}

/* ---- events ------------------------------------------------------------------------------------- */

TEST_F(Coex, UnknownEventIdsAreReportedAndAnsweredOne)
{
    up(4);
    for (uint32_t id : {0u, 1u, 5u, 10u, 30u}) {
        // The answer 1 marks an id the entry does not know. A 0 does not prove that an event was
        // handled, since wirings that consume no events give 0 too.
        EXPECT_EQ(1u, event(id)) << id;
        EXPECT_TRUE(printed("invalid event " + std::to_string(id))) << id;
    }
}

TEST_F(Coex, TwoWireCoexistenceConsumesNoEvents)
{
    up(2);
    // The same kind of ACL add that counts a link under 3-wire; here the count must stay 0.
    kel_bt_coex_profile_event p = {0, 0, 0, 1, 7};
    EXPECT_EQ(0u, event(KEL_BT_COEX_EVENT_BT_PROFILE, &p));
    EXPECT_EQ(0u, kel_bt_coex_acl_count(bt));
    EXPECT_FALSE(printed("switch_scheme")) << "no scheme switch";
}

TEST_F(Coex, InquiriesHoldTheManagementStateUntilTheLastEnds)
{
    up(4);
    // The link decides where the state goes after the inquiries: to ON here, whereas with no link
    // it goes to IDLE.
    agent_profile(0, 0, 7);  // one ACL link
    ASSERT_EQ(KEL_BT_ON, bt->bt_state);
    event(KEL_BT_COEX_EVENT_BT_INQUIRY, 0u);
    event(KEL_BT_COEX_EVENT_BT_INQUIRY, 0u);
    // Two starts bring the pending count to 2 and this end takes it to 1, so the state stays MGT
    // and the hold-off is not started yet.
    event(KEL_BT_COEX_EVENT_BT_INQUIRY, 1u);
    EXPECT_EQ(1u, bt->mgtPending);
    EXPECT_EQ(KEL_BT_MGT, bt->bt_state);
    EXPECT_EQ(0u, bt->mgt_holdoff);
    event(KEL_BT_COEX_EVENT_BT_INQUIRY, 1u);
    EXPECT_EQ(0u, bt->mgtPending);
    EXPECT_EQ(6u, bt->mgt_holdoff);
    EXPECT_EQ(KEL_BT_ON, bt->bt_state) << "back to ON with a link";
    // One end too many is reported and the count stays at 0; a decrement would wrap the unsigned
    // counter and leave Bluetooth busy.
    event(KEL_BT_COEX_EVENT_BT_INQUIRY, 1u);
    EXPECT_TRUE(printed("BT state mismatch"));
    EXPECT_EQ(0u, bt->mgtPending);
}

// Only an agent's inquiry start (0) or end (1) is taken.
TEST_F(Coex, InquiriesAreTakenFromAnAgentWithAStateOfZeroOrOne)
{
    const struct {
        bool agent;
        uint32_t state;
        uint8_t pending;
    } cases[] = {{true, 0, 1}, {true, 2, 0}, {false, 0, 0}};
    up(4);
    for (const auto& c : cases) {
        // Pending count and state are reset for each row, because the accepted start in the first
        // row leaves 1 and MGT behind.
        bt->mgtPending = 0;
        bt->bt_state = KEL_BT_IDLE;
        if (c.agent)
            kel_bt_set(&bt->flags, btCoexAgent);
        else
            kel_bt_clear(&bt->flags, btCoexAgent);
        event(KEL_BT_COEX_EVENT_BT_INQUIRY, c.state);
        EXPECT_EQ(c.pending, bt->mgtPending) << c.agent << " " << c.state;
        EXPECT_EQ(c.pending ? (uint32_t)KEL_BT_MGT : (uint32_t)KEL_BT_IDLE, bt->bt_state) << c.agent << " " << c.state;
    }
}

TEST_F(Coex, AnInquiryEndWithoutLinksReturnsToIdle)
{
    up(4);
    event(KEL_BT_COEX_EVENT_BT_INQUIRY, 0u);
    event(KEL_BT_COEX_EVENT_BT_INQUIRY, 1u);
    EXPECT_EQ(KEL_BT_IDLE, bt->bt_state);
    EXPECT_TRUE(printed("BT state change: old:BT_MGT, new:BT_IDLE"));
}

TEST_F(Coex, APageEndFromManagementReturnsToIdleEvenWithProfiles)
{
    up(4);
    event(KEL_BT_COEX_EVENT_BT_CONNECT, 0u);
    EXPECT_EQ(KEL_BT_MGT, bt->bt_state);
    agent_profile(0, 0, 7);
    bt->bt_state = KEL_BT_MGT;  // the profile put it ON; the page is still pending
    // Unlike the end of an inquiry, which returns to ON while a link exists, the end of a page
    // goes straight to IDLE.
    event(KEL_BT_COEX_EVENT_BT_CONNECT, 1u);
    EXPECT_EQ(KEL_BT_IDLE, bt->bt_state);
    // A page never moves ON to MGT.
    bt->bt_state = KEL_BT_ON;
    event(KEL_BT_COEX_EVENT_BT_CONNECT, 0u);
    EXPECT_EQ(KEL_BT_ON, bt->bt_state);
}

TEST_F(Coex, AggregateLimitScalesByTheSchemesLimit)
{
    up(4);
    bt->cur_scheme.aggrLimit = 6;
    uint32_t limit = 65535;
    // Passes the address of limit itself, since the result is written back in place. With a scheme
    // limit of 6 it matches 65535 × 6 / 16 = 24575.6, truncated. Dividing first would give 4095 ×
    // 6 = 24570, so the multiplication has to come first.
    event(KEL_BT_COEX_EVENT_AGGR_LIMIT, &limit);
    EXPECT_EQ(24575u, limit);
    bt->cur_scheme.aggrLimit = 0;
    limit = 65535;
    event(KEL_BT_COEX_EVENT_AGGR_LIMIT, &limit);
    EXPECT_EQ(65535u, limit) << "no scheme limit";
}

TEST_F(Coex, ScanStatesFollowTheChannelChanges)
{
    up(4);
    // Hardware channel and recorded channel agree, so no band change can force a scheme switch and
    // disturb the check for its message below.
    sc->sc_curchan.channel = 2412;
    bt->wlan_chan = 2412;
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_SCAN_START);
    EXPECT_EQ(KEL_BT_COEX_SCAN_START, bt->wlan_scanState);
    // The first channel set after a start is what moves the state to SCANNING and the WLAN state
    // to SCAN; the start by itself just gets recorded.
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_CHANNEL_SET);
    EXPECT_EQ(KEL_BT_COEX_SCANNING, bt->wlan_scanState);
    EXPECT_EQ(KEL_WLAN_SCAN, bt->wlan_state);
    EXPECT_FALSE(printed("No new scheme starts")) << "an unforced switch to the same (empty) row does nothing";
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_SCAN_END);
    EXPECT_EQ(KEL_BT_COEX_SCAN_END, bt->wlan_scanState);
    // The end works the same way: it is held as SCAN_END until the next channel set, which drops
    // the scan state to NONE and restores the WLAN state.
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_CHANNEL_SET);
    EXPECT_EQ(KEL_BT_COEX_SCAN_NONE, bt->wlan_scanState);
    EXPECT_EQ(KEL_WLAN_DISCONNECT, bt->wlan_state);
    EXPECT_TRUE(printed("No new scheme starts")) << "the scan's end forces the switch with the agent";
}

TEST_F(Coex, AScanWithoutChannelSetIsMessedUpAndStaysStarted)
{
    up(4);
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_SCAN_START);
    // An end is taken once a channel set has moved the scan to SCANNING. Coming directly after the
    // start it is reported and the state is kept.
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_SCAN_END);
    EXPECT_TRUE(printed("scanState is messed up. scan_state = SCAN_END, scanState = SCAN_START"));
    EXPECT_EQ(KEL_BT_COEX_SCAN_START, bt->wlan_scanState);
}

TEST_F(Coex, ABandChangeForcesTheWlanStateUpdate)
{
    up(4);
    // 2437 lies in the 2.4 GHz band and 5180 in the 5 GHz band, so the next channel set crosses
    // bands.
    bt->wlan_chan = 2437;
    sc->sc_curchan.channel = 5180;
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_CHANNEL_SET);
    EXPECT_TRUE(printed("Band changed. Force to switch"));
    EXPECT_TRUE(printed("No new scheme starts")) << "the forced switch ran";
    EXPECT_EQ(5180u, bt->wlan_chan);
    // Needed because printed() searches the whole capture and would find the message of the first
    // switch again.
    plat::clear_debug_prints();
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_CHANNEL_SET);
    EXPECT_FALSE(printed("No new scheme starts")) << "same band, no scan: nothing changed";
}

TEST_F(Coex, AChannelOutsideTheUpVapsTurnsConcurrentTransmitOff)
{
    up(5, true, true);
    bt->flags |= KEL_BTF_CONCUR_ON;
    bt->wlan_chan = 2412;
    // The list of up 2.4 GHz vaps is built by hand with vap 0 as its one entry, on 2412. Moving to
    // 2462 stays in the band but matches no vap in the list, which is what has to switch
    // concurrency off.
    bt->vap[0].chan = 2412;
    bt->up2g_count = 1;
    bt->up2g_list[0] = 0;
    sc->sc_curchan.channel = 2462;
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_CHANNEL_SET);
    EXPECT_FALSE(bt->flags & KEL_BTF_CONCUR_ON);
    EXPECT_FALSE(bt->flags2 & KEL_BTF2_CHAN_IN_VAPS);
    const auto p = hal_state().only("bt_coex_set_parameter");
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(3u, p[0].a);
    EXPECT_EQ(0u, p[0].b);
    sc->sc_curchan.channel = 2412;
    event(KEL_BT_COEX_EVENT_SCAN, KEL_BT_COEX_CHANNEL_SET);
    // Back on the vap's channel the membership flag returns, so it is worked out anew on a channel
    // set and not just cleared.
    EXPECT_TRUE(bt->flags2 & KEL_BTF2_CHAN_IN_VAPS);
}

TEST_F(Coex, TheEntryFlushesTheProfilesWhenTheChipAsksForIt)
{
    // Set before up() so that the chip already has these answers when it is attached.
    next_chip().mci_answers[19] = 1;
    next_chip().mci_answers[0] = 1;
    up(5, true, true);
    ASSERT_EQ(STATUS_SUCCESS, open(2437, CHANNEL_G | CHANNEL_HT20));  // the chip awake
    mci_profile(2, 3);
    ASSERT_EQ(1u, kel_bt_coex_acl_count(bt));
    // The profile event above went through the same entry, so its calls are dropped; the operation
    // lists below then describe the next event alone.
    hal_state().calls.clear();
    kel_fake::services().calls.clear();
    event(KEL_BT_COEX_EVENT_UPPER_VALUE, 5u);
    EXPECT_EQ(0u, kel_bt_coex_acl_count(bt)) << "the profiles are flushed";
    // A handle of -1 marks a free slot in the profile tables.
    EXPECT_EQ(-1, bt->mci_profile[0].handle);
    EXPECT_EQ(KEL_BT_IDLE, bt->bt_state);
    EXPECT_EQ(6u, bt->mgt_holdoff);
    EXPECT_EQ(std::vector<uint64_t>({0xFFFFFFFF, 0}), mci_ops(19)) << "asked, then cleared with 0";
    EXPECT_EQ(1u, mci_ops(18).size()) << "Bluetooth resends its profiles";
    EXPECT_EQ(5u, bt->upper_value) << "then the event itself";
}

TEST_F(Coex, TheNoOpEventOnlyFlushes)
{
    up(5, true, true);
    EXPECT_EQ(0u, event(KEL_BT_COEX_EVENT_MCI_NOOP));
    EXPECT_TRUE(printed("(MCI) BT_NOOP"));
}

TEST_F(Coex, TheAdapterEnableEventFollowsTheAgent)
{
    up(4);
    event(KEL_BT_COEX_EVENT_BT_ADAPTER_ENABLE, 1u);
    EXPECT_EQ(1u, bt->bt_enable);
    // A value other than 0 or 1 is ignored and the earlier setting kept.
    event(KEL_BT_COEX_EVENT_BT_ADAPTER_ENABLE, 2u);
    EXPECT_EQ(1u, bt->bt_enable);
    event(KEL_BT_COEX_EVENT_BT_ADAPTER_ENABLE, 0u);
    EXPECT_EQ(0u, bt->bt_enable);
}

TEST_F(Coex, ResetHooksPauseAndResumeAnActiveSchemeAndMarkTheScosReset)
{
    up(4);
    RecordingScheme scheme(KEL_BT_SCHEME_SCO);
    // The scheme is a local object, so bt->scheme has to be cleared again before the test ends,
    // which the last step does.
    bt->scheme = &scheme.base;
    bt->coex_active = 1;
    uint32_t in_reset_seen = 0;
    // The flag must be sampled inside the pause callback: the end of the reset clears it, so a
    // look afterwards could not show that it was set in time.
    scheme.action = [&](kel_dev*, const char* what) {
        if (std::string(what) == "pause")
            in_reset_seen = scheme.base.sco_flags & KEL_BT_SCO_IN_RESET;
    };
    event(KEL_BT_COEX_EVENT_RESET_START);
    event(KEL_BT_COEX_EVENT_RESET_END);
    EXPECT_EQ((std::vector<std::string>{"pause", "resume"}), scheme.calls);
    EXPECT_EQ(KEL_BT_SCO_IN_RESET, in_reset_seen);
    EXPECT_EQ(0u, scheme.base.sco_flags & KEL_BT_SCO_IN_RESET);
    bt->coex_active = 0;
    event(KEL_BT_COEX_EVENT_RESET_START);
    EXPECT_EQ(2u, scheme.calls.size()) << "an inactive scheme is left alone";
    hal_state().calls.clear();
    EXPECT_EQ(1u, sc->sc_ops.bt_coex_op(sc, 0));
    EXPECT_TRUE(bt->flags & KEL_BTF_SCO_STOMP) << "type 0 raises the SCO stomp";
    ASSERT_EQ(1u, hal_state().only("bt_coex_set_weights").size());
    EXPECT_EQ(1u, hal_state().only("bt_coex_set_weights")[0].a) << "stomp type 1, its own preset";
    EXPECT_EQ(1u, sc->sc_ops.bt_coex_op(sc, 2));
    EXPECT_FALSE(bt->flags & KEL_BTF_SCO_STOMP) << "type 2 drops it again";
    // Drops the pointer to the local scheme and also shows that the operation answers 0 when there
    // is no scheme to act on.
    bt->scheme = nullptr;
    EXPECT_EQ(0u, sc->sc_ops.bt_coex_op(sc, 0));
}

/* ---- agent profiles ---------------------------------------------------------------------------- */

TEST_F(Coex, AnScoLinkRidesOnAnAclLink)
{
    up(4);
    agent_profile(0, 0, 7);
    agent_profile(1, 0, 8);
    // The SCO link takes one off the ACL count, 1 to 0, and its removal gives it back. The
    // repeated removal below must not give back a second one, or the count would reach 2 for a
    // single link.
    EXPECT_EQ(0u, kel_bt_coex_acl_count(bt));
    EXPECT_TRUE(bt->flags & KEL_BTF_SCO);
    EXPECT_TRUE(bt->flags & KEL_BT_REASON_SCO) << "the SCO ACK-power reason";
    EXPECT_EQ(KEL_BT_ON, bt->bt_state);
    agent_profile(1, 1, 8);
    EXPECT_EQ(1u, kel_bt_coex_acl_count(bt));
    EXPECT_FALSE(bt->flags & KEL_BTF_SCO);
    EXPECT_FALSE(bt->flags & KEL_BT_REASON_SCO);
    agent_profile(1, 1, 8);
    EXPECT_TRUE(printed("Number of SCO profiles mismatch"));
    EXPECT_EQ(1u, kel_bt_coex_acl_count(bt));
}

TEST_F(Coex, AnEighthAclIsTooManyAndTheCountStaysAtSeven)
{
    up(4);
    for (uint32_t h = 1; h <= 8; h++)
        agent_profile(0, 0, h);
    EXPECT_EQ(7u, kel_bt_coex_acl_count(bt));
    EXPECT_TRUE(printed("Too many ACL profiles"));
    // Nine removals meet seven counted links: the first seven bring the count to 0 and the last
    // two are mismatches that must leave it there.
    for (uint32_t h = 1; h <= 9; h++)
        agent_profile(0, 1, h);
    EXPECT_EQ(0u, kel_bt_coex_acl_count(bt)) << "never below zero";
    EXPECT_TRUE(printed("Number of ACL profiles mismatch"));
    EXPECT_EQ(KEL_BT_IDLE, bt->bt_state);
}

TEST_F(Coex, DeletingTheMiddleAclKeepsTheOthersPackedInOrder)
{
    up(4);
    agent_profile(0, 0, 10, 1, 1);
    // The fourth argument is 0, which makes this the basic-rate link whose handle is kept in
    // btBDRHandle until the link is deleted.
    agent_profile(0, 0, 11, 0, 0);
    agent_profile(0, 0, 12, 1, 1);
    EXPECT_EQ(11u, bt->btBDRHandle) << "the basic-rate link";
    agent_profile(0, 1, 11);
    EXPECT_EQ(0u, bt->btBDRHandle);
    EXPECT_EQ(10, bt->acl_profile[0].handle);
    // The third entry moves into the gap with its role, not just its handle, and the slot it left
    // is reset to -1.
    EXPECT_EQ(12, bt->acl_profile[1].handle);
    EXPECT_EQ(1, bt->acl_profile[1].role);
    EXPECT_EQ(-1, bt->acl_profile[2].handle);
    EXPECT_EQ(-1, bt->acl_profile[2].type);
}

TEST_F(Coex, TypeUpdatesAndRoleSwitchesReachTheTable)
{
    up(4);
    agent_profile(0, 0, 10);
    kel_bt_coex_type_event t = {KEL_BT_PROFILE_PAN, 10};
    // PAN alone does not set the slave flag, because the link was added with role 0. The role
    // switch to 1 below completes the pair and sets it.
    event(KEL_BT_COEX_EVENT_BT_PROFILE_TYPE, &t);
    EXPECT_EQ(KEL_BT_PROFILE_PAN, bt->activeProfile);
    EXPECT_FALSE(bt->flags & KEL_BTF_SLAVE_PAN);
    kel_bt_coex_role_event r = {1, 10};
    event(KEL_BT_COEX_EVENT_BT_ROLE_SWITCH, &r);
    EXPECT_EQ(1, bt->acl_profile[0].role);
    EXPECT_TRUE(bt->flags & KEL_BTF_SLAVE_PAN) << "the one link is a PAN slave";
    EXPECT_TRUE(printed("No new scheme starts")) << "a forced switch followed";
}

TEST_F(Coex, ReceiveRatesAtTheThresholdSetTheReason)
{
    config_.btcoex.low_ack_pwr = 0x00000801;  // enabled, 8 kbps
    up(4);
    ASSERT_EQ(8u, bt->btRcvThreshold);
    // The other three rates lie below the threshold of 8, so the third alone decides, and a rate
    // equal to the threshold is enough.
    kel_bt_coex_rx_rates_event r = {{1, 2, 0x10008, 3}};  // the third is 8 as a 16-bit value
    event(KEL_BT_COEX_EVENT_BT_RX_RATES, &r);
    EXPECT_TRUE(bt->flags & KEL_BT_REASON_RX_RATE);
    kel_bt_coex_rx_rates_event low = {{1, 2, 3, 4}};
    // The reason is judged again on each report: with 1 to 4 all below 8 it has to go away rather
    // than stay from the earlier one.
    event(KEL_BT_COEX_EVENT_BT_RX_RATES, &low);
    EXPECT_FALSE(bt->flags & KEL_BT_REASON_RX_RATE);
}

/* ---- MCI profiles ------------------------------------------------------------------------------ */

TEST_F(Coex, MciProfilesCountAndANewScoBesideOneIsRefused)
{
    up(5, true, true);
    mci_profile(5, 1);  // SCO
    mci_profile(2, 2);  // A2DP
    EXPECT_TRUE(bt->flags & KEL_BTF_SCO);
    // The SCO is not part of this count: one SCO and one A2DP give 1. The agent path instead takes
    // one off the ACL count when a SCO is added.
    EXPECT_EQ(1u, kel_bt_coex_acl_count(bt));
    mci_profile(5, 3);
    EXPECT_TRUE(printed("(MCI) Too many SCO profiles, fail to add new"));
    EXPECT_EQ(-1, bt->mci_profile[2].handle);
    mci_profile(5, 1);  // the same SCO again replaces itself
    // A repeated handle must not take a new slot or disturb the order, so the A2DP with handle 2
    // is still in slot 1.
    EXPECT_EQ(2u, (uint32_t)(bt->mci_profile[1].handle));
    mci_profile(2, 2, 1);  // A2DP gone
    EXPECT_EQ(0u, kel_bt_coex_acl_count(bt));
    EXPECT_EQ(1, bt->mci_profile[0].handle);
    EXPECT_EQ(-1, bt->mci_profile[1].handle);
    EXPECT_EQ(KEL_BT_ON, bt->bt_state);
    EXPECT_FALSE(mci_ops(38).empty()) << "the hardware hears about the concurrency";
}

TEST_F(Coex, ACriticalStatusPutsBluetoothIntoManagementEvenWithProfiles)
{
    up(5, true, true);
    mci_profile(2, 1);
    ASSERT_EQ(KEL_BT_ON, bt->bt_state);
    kel_bt_coex_mci_status_event s = {0, 3, 1, 0};
    event(KEL_BT_COEX_EVENT_MCI_STATUS, &s);
    EXPECT_EQ(1u, bt->mgtPending);
    EXPECT_EQ(KEL_BT_MGT, bt->bt_state);
    // The hold-off is already running while the operation is pending, whereas an inquiry starts it
    // at its last end.
    EXPECT_EQ(6u, bt->mgt_holdoff);
    EXPECT_EQ(0x3E003Eu, mci_ops(20).back()) << "management priorities";
    s.state = 0;
    event(KEL_BT_COEX_EVENT_MCI_STATUS, &s);
    // With the critical status over, the state returns to ON because the A2DP profile is still
    // there.
    EXPECT_EQ(0u, bt->mgtPending);
    EXPECT_EQ(KEL_BT_ON, bt->bt_state);
    // This status carries 1 where the critical one had 3, and it concerns the profile added above.
    // It is reported and must not count as a pending operation.
    kel_bt_coex_mci_status_event link = {0, 1, 1, 0};
    event(KEL_BT_COEX_EVENT_MCI_STATUS, &link);
    EXPECT_TRUE(printed("non-link update for existing profile"));
    EXPECT_EQ(0u, bt->mgtPending);
}

TEST_F(Coex, PriorityLevelsPackFromTheActiveProfiles)
{
    up(5, true, true);
    mci_profile(2, 1);  // A2DP 90
    mci_profile(3, 2);  // HID 94
    // The higher level, 94, sits above bit 16, and the lower one, 90, fills both bytes below:
    // 6160384 + 23040 + 90 = 6183514. The last value sent is taken, after both profiles are in.
    EXPECT_EQ(94u * 65536 + 90 * 256 + 90, mci_ops(20).back());
}

struct ParamCase {
    // Profile types added together for the row, in message numbering.
    std::vector<int32_t> types;
    uint64_t value;
};

TEST_F(Coex, TheHardwareHearsWhetherMoreThanA2dpAloneIsActive)
{
    up(5, true, true);
    // A2DP alone expects 0. HID beside it, or a single profile of another type, expects 1.
    const ParamCase cases[] = {{{2}, 0}, {{2, 3}, 1}, {{5}, 1}, {{4}, 1}, {{1}, 1}};
    int32_t handle = 1;
    for (const ParamCase& c : cases) {
        // Removes the previous row's profiles, which would otherwise count towards this one. The
        // recorded calls are not cleared, so the checks look at the last one.
        kel_bt_coex_bt_mci_profile_delete_all(sc);
        for (int32_t t : c.types)
            mci_profile(t, handle++);
        const auto p = hal_state().only("bt_coex_set_parameter");
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(5u, p.back().a);
        EXPECT_EQ(c.value, p.back().b) << c.types.size();
    }
}

}  // namespace
}  // namespace lmac_test
