// Device-layer vaps and nodes: interface ids and slots, what up, join,
// listen and down program (BSSID and association id, interrupt mask,
// calibration timer), the operating-mode switch, and a node's life cycle,
// flags and signal and rate readings.
#include <cstring>

#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// Two BSSIDs that differ in several bytes, so a test can tell which vap's address the device
// holds.
const uint8_t kBssidA[6] = {0x02, 0xAA, 0, 0, 0, 1};
const uint8_t kBssidB[6] = {0x02, 0xBB, 0, 0, 0, 2};
// Stand for the protocol layer's vaps; the tests pass their addresses and never look inside.
int g_upper_vaps[8];

// Tests drive the vap operations of an opened device and compare three views: the device's own
// fields, the calls recorded by the fake hardware layer, and the beacon reasons found in the
// captured debug prints.
class VapTest : public TxRxTest {
protected:
    // The debug mask and the capture come before the attach, because beacon_reasons() can find
    // only what was printed while both were in force. With pools false the transmit pools are not
    // set up, so no beacon buffer can be had.
    void up(bool pools = true)
    {
        start_services();  // the calibration timer really runs
        config_.debug_mask |= 1u << KEL_DBG_BEACON;
        plat::capture_debug_prints(true);
        attach_dev();
        if (pools)
            tx_init(16);
        ASSERT_EQ(STATUS_SUCCESS, open(5180, CHANNEL_A | CHANNEL_HT20));
        // Set after the open, so the tests' own table is the current one whatever the open
        // selected.
        sc->sc_currates = &rt_;
    }
    // The modulo only keeps the array index in range: id 8 borrows entry 0, while the driver still
    // receives 8 and has to refuse it.
    NTSTATUS attach_vap(uint32_t if_id, uint32_t mode)
    {
        return sc->sc_ops.vap_attach(sc, if_id, &g_upper_vaps[if_id % 8], mode, mode, 0);
    }
    void TearDown() override
    {
        // Vaps go before the base tear-down takes the device away. Empty slots are skipped, since
        // a test may have detached its vap itself and a detach of an empty slot fails.
        if (sc) {
            for (uint32_t i = 0; i < KEL_MAX_VAPS; i++)
                if (sc->sc_vaps[i])
                    sc->sc_ops.vap_detach(sc, i);
        }
        TxRxTest::TearDown();
    }
    std::vector<uint8_t> curbssid() { return std::vector<uint8_t>(sc->sc_curbssid, sc->sc_curbssid + 6); }
    // The reasons of the beacon configurations run so far, as they print them.
    std::vector<std::string> beacon_reasons()
    {
        static const std::string kTag = "kel_beacon_config: reason ";
        std::vector<std::string> out;
        for (const auto& p : plat::debug_prints()) {
            size_t at = p.text.find(kTag);
            if (at != std::string::npos) {
                std::string rest = p.text.substr(at + kTag.size());
                out.push_back(rest.substr(0, rest.find(' ')));
            }
        }
        return out;
    }
};

// With taken_first the same id is attached once beforehand, so the refusal comes from the occupied
// slot and not from the range of the id.
struct BadIdCase {
    const char* desc;
    uint32_t if_id;
    bool taken_first;
};

class VapIdTest : public VapTest, public ::testing::WithParamInterface<BadIdCase> {};

const BadIdCase kBadIds[] = {
    {"interface id 8", 8, false},
    {"a taken slot", 3, true},
};

TEST_P(VapIdTest, AttachRefusesTheIdAndLeavesTheCountAlone)
{
    const BadIdCase& c = GetParam();
    up();
    if (c.taken_first) {
        ASSERT_EQ(STATUS_SUCCESS, attach_vap(c.if_id, HAL_M_STA));
    }
    // Read after the preparing attach, so the comparison covers the refused attach alone: the
    // count stays 0 for id 8 and 1 for the taken slot.
    const uint16_t nvaps = sc->sc_nvaps;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, attach_vap(c.if_id, HAL_M_STA)) << c.desc;
    EXPECT_EQ(nvaps, sc->sc_nvaps) << c.desc;
    EXPECT_TRUE(kel_fake::services().asserted("Invalid interface id"));
}

INSTANTIATE_TEST_SUITE_P(Ids, VapIdTest, ::testing::ValuesIn(kBadIds));

TEST_F(VapTest, AnAccessPointWithoutAFreeBeaconBufferAllocatesNothing)
{
    up(false);
    // Taken after up(), so that the comparison sees just what the failed attach left behind. An
    // access point needs a beacon buffer, and without the pools there is none.
    const size_t before = plat::outstanding_allocations();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, attach_vap(0, HAL_M_HOSTAP));
    EXPECT_EQ(before, plat::outstanding_allocations());
    EXPECT_EQ(0u, sc->sc_nvaps);
    EXPECT_EQ(nullptr, sc->sc_vaps[0]);
}

TEST_F(VapTest, AttachSetsTheDefaultsAndDetachFreesEverything)
{
    // The capability and the coexistence wiring have to be in place before up() attaches the
    // device.
    cap(20);
    coex_wiring(4);
    up();
    const size_t before = plat::outstanding_allocations();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(2, HAL_M_HOSTAP));
    sc->sc_btinfo.vap[2].state = KEL_VAP_CREATE;  // as the protocol adapter's create event leaves it
    kel_dev_vap* avp = sc->sc_vaps[2];
    ASSERT_NE(nullptr, avp);
    EXPECT_EQ(1u, sc->sc_nvaps);
    EXPECT_EQ(HAL_M_HOSTAP, sc->sc_opmode);
    // A vap that has been attached but not brought up holds no beacon slot, which -1 expresses.
    EXPECT_EQ(-1, avp->av_bslot);
    EXPECT_NE(nullptr, avp->av_rc);
    EXPECT_NE(nullptr, avp->av_vap_info);
    const uint8_t defaults[12] = {0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(defaults, avp->av_config, sizeof defaults));
    EXPECT_TRUE(sc->sc_flags & KEL_F_STAGGERED_BEACONS) << "capability 20";
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_detach(sc, 2));
    EXPECT_EQ(before, plat::outstanding_allocations());
    EXPECT_EQ(0u, sc->sc_nvaps);
    EXPECT_EQ(KEL_VAP_DELETED, sc->sc_btinfo.vap[2].state) << "coexistence heard the detach of interface 2";
    // The second detach finds an empty slot and fails, yet the power-save hold must be balanced on
    // that path too; a hold left behind would keep the count above zero.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.vap_detach(sc, 2));
    EXPECT_EQ(0, sc->sc_pwrsave_hold) << "the empty slot still released its hold";
}

TEST_F(VapTest, ConfigOnAnEmptySlotSucceedsAndOnSlotNineFails)
{
    up();
    // Differs from the attach defaults, for instance 2 instead of 3 in bytes 4 to 7, so the final
    // comparison can pass only if the bytes were really copied.
    const uint8_t cfg[12] = {0x0C, 0, 0, 0, 2, 2, 2, 2, 1, 0, 0, 0};
    // An empty slot within range counts as nothing to do, whereas slot 9 is outside the range and
    // is an error.
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_config(sc, 3, cfg));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.vap_config(sc, 9, cfg));
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(3, HAL_M_STA));
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_config(sc, 3, cfg));
    EXPECT_EQ(0, std::memcmp(cfg, sc->sc_vaps[3]->av_config, sizeof cfg));
}

struct AidCase {
    uint32_t aid;
    uint16_t programmed;
};

class AidTest : public VapTest, public ::testing::WithParamInterface<AidCase> {};

// Clearing the two top bits turns 0xC134 into 0x0134 and 0xC7D7 into 0x07D7, which is 2007. 0x1234
// and 5 have those bits clear and pass unchanged, which shows that no lower bit is lost.
const AidCase kAids[] = {{0xC134, 0x134}, {0x1234, 0x1234}, {0xC7D7, 2007}, {5, 5}};

TEST_P(AidTest, UpProgramsTheWholeAssociationIdWithoutItsTwoTopBits)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_STA));
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_up(sc, 0, kBssidA, GetParam().aid, 0));
    // The id is checked both in the device's own field and in the last value handed to the
    // hardware layer, as the two could drift apart.
    EXPECT_EQ(GetParam().programmed, sc->sc_curaid);
    ASSERT_FALSE(hal_state().associds.empty());
    EXPECT_EQ(GetParam().programmed, hal_state().associds.back().second);
}

INSTANTIATE_TEST_SUITE_P(Ids, AidTest, ::testing::ValuesIn(kAids));

TEST_F(VapTest, ASecondStationVapUpLeavesTheFirstOnesBssid)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_STA));
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(1, HAL_M_STA));
    // The first station vap up owns the BSSID and the association id. The second one is counted in
    // sc_nstavaps but must not replace them, or the first would stop matching its access point.
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_up(sc, 0, kBssidA, 7, 0));
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_up(sc, 1, kBssidB, 9, 0));
    EXPECT_EQ(std::vector<uint8_t>(kBssidA, kBssidA + 6), curbssid());
    EXPECT_EQ(7, sc->sc_curaid);
    EXPECT_EQ(2, sc->sc_nstavaps);
    // The count goes from 2 to 1 here and the BSSID stays, because a station vap is still up. The
    // next down takes away the last one, and just then are the BSSID and the id cleared.
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_down(sc, 0, 0));
    EXPECT_EQ(std::vector<uint8_t>(kBssidA, kBssidA + 6), curbssid()) << "not the only station vap up";
    EXPECT_EQ(1, sc->sc_nstavaps);
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_down(sc, 1, 0));
    EXPECT_EQ(std::vector<uint8_t>(6, 0), curbssid()) << "the only one left clears it";
    EXPECT_EQ(0, sc->sc_curaid);
}

TEST_F(VapTest, UpStartsTheCalibrationTimerAtTwoSecondsWhileCalibrationIsIncomplete)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_STA));
    // KEL_IF_HW_ON is passed here, unlike in most of the other vap_up calls, and this test also
    // checks the LED, the rate tables and the station beacon timers.
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_up(sc, 0, kBssidA, 1, KEL_IF_HW_ON));
    EXPECT_TRUE(kel_internal_timer_is_active(&sc->sc_cal_timer));
    // The period is in milliseconds, so 2000 is the two seconds of the test's name.
    EXPECT_EQ(2000u, sc->sc_cal_timer.period);
    EXPECT_EQ(KEL_RSSI_NONE, sc->sc_ani_rssi.rssi[0]) << "noise-immunity statistics reset";
    EXPECT_TRUE(sc->sc_vaps[0]->av_flags & KEL_AV_UP);
    ASSERT_FALSE(hal_state().only("set_led_state").empty());
    EXPECT_EQ(KEL_LED_STATE_VAP_UP, hal_state().only("set_led_state").back().a);
    EXPECT_EQ(KEL_LED_RUN, sc->sc_led_control.state);
    EXPECT_EQ(1u, kel_fake::callbacks().count("rate_vap_update")) << "tables selected with notify";
    ASSERT_FALSE(beacon_reasons().empty());
    EXPECT_EQ("VAP_UP", beacon_reasons().back());
    EXPECT_EQ(0, sc->sc_bslot_vap[0]) << "the station vap in slot 0";
    EXPECT_EQ(1u, hal_state().count("set_sta_beacon_timers"));
    // Listening has to stop the timer that the up started; the earlier check that it was active
    // keeps this one from passing by accident.
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_listen(sc, 0));
    EXPECT_FALSE(kel_internal_timer_is_active(&sc->sc_cal_timer)) << "listening stops it";
}

TEST_F(VapTest, ABeaconThatCannotBeHadLeavesTheVapDownAndUncounted)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_HOSTAP));
    // The protocol layer has no beacon frame to give.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, sc->sc_ops.vap_up(sc, 0, kBssidA, 0, 0));
    // The failed up must undo itself: no up flag, no access point counted and no power-save hold
    // kept, so that a later up or detach starts from a consistent state.
    EXPECT_FALSE(sc->sc_vaps[0]->av_flags & KEL_AV_UP);
    EXPECT_EQ(0, sc->sc_napvaps);
    EXPECT_EQ(0, sc->sc_pwrsave_hold);
}

struct DownCase {
    const char* desc;
    bool rfkill_intr;
    // Zero is a marker, not a mask: the expected value then depends on sc_imask after the down and
    // is worked out in the test.
    uint32_t expect;    // 0: sc_imask without the global enable
};

class VapDownTest : public VapTest, public ::testing::WithParamInterface<DownCase> {};

const DownCase kDownCases[] = {
    {"a radio switch that interrupts keeps global enable and GPIO", true, 0x81000000},
    {"otherwise every interrupt is off", false, 0},
};

TEST_P(VapDownTest, DownWithBitZeroStopsTheChipsVapActivity)
{
    const DownCase& c = GetParam();
    // The capability alone gives the second case. Giving it the value 3 as well makes the switch
    // one that interrupts; both calls must precede the attach in up().
    cap(KH_CAP_RFKILL);
    if (c.rfkill_intr)
        cap(KH_CAP_RFKILL, 3);
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_STA));
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_up(sc, 0, kBssidA, 1, 0));
    // These bits are set by hand so that the down has something to clear; the mask check below
    // would otherwise prove little.
    sc->sc_imask |= KEL_INT_SWBA | KEL_INT_BMISS;
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_down(sc, 0, 1));
    EXPECT_EQ(0u, sc->sc_imask & (KEL_INT_SWBA | KEL_INT_BRSSI | KEL_INT_BMISS));
    // Without an interrupting switch, the hardware layer's mask should equal the device's own mask
    // with the global enable removed.
    const uint32_t expect = c.expect ? c.expect : (sc->sc_imask & ~KEL_INT_GLOBAL);
    EXPECT_EQ(expect, hal_state().imask) << c.desc;
    EXPECT_TRUE(sc->sc_flags2 & KEL_F2_FULL_RESET);
    EXPECT_FALSE(kel_internal_timer_is_active(&sc->sc_cal_timer));
    EXPECT_GE(hal_state().count("stop_tx_dma"), 1u) << "the queues drained";
}

INSTANTIATE_TEST_SUITE_P(RadioSwitch, VapDownTest, ::testing::ValuesIn(kDownCases));

// The hardware layer enables the chip's interrupts only once every request
// without the global enable is matched by one with it.
struct UpAfterDownCase {
    const char* desc;
    uint32_t mode;
};

// Beaconing modes are tried because their up follows the last station's down and must balance the
// interrupt requests that the down left open.
class VapUpAfterDownTest : public VapTest, public ::testing::WithParamInterface<UpAfterDownCase> {};

const UpAfterDownCase kUpAfterDown[] = {
    {"an access point (a group owner after the device port's scan)", HAL_M_HOSTAP},
    {"an ad hoc vap", HAL_M_IBSS},
};

TEST_P(VapUpAfterDownTest, ABeaconingVapUpAfterTheLastVapsDownTurnsInterruptsBackOn)
{
    const UpAfterDownCase& c = GetParam();
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_STA));
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_up(sc, 0, kBssidA, 1, 0));
    // Cleared after the first up, so the tally below starts with the down, whose request to switch
    // interrupts off is the one that must be matched.
    hal_state().calls.clear();
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_down(sc, 0, 1));
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_detach(sc, 0));
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(1, c.mode));
    // Without a beacon frame the up of a beaconing vap fails for lack of resources, so the fake
    // protocol layer hands out a 60-byte frame with the beacon type 0x80.
    kel_fake::callbacks().on_get_beacon = [this](uint8_t) { return &frame(60, 0x80, 0x00)->buf; };
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_up(sc, 1, kBssidB, 0, 0));
    int outstanding = 0;
    // Replays the hardware layer's counting: a request without the global enable adds one, a
    // request with it takes one away, and the count never falls below zero. Off, off, on gives 1,
    // 2, 1, so interrupts would still be off; one more on brings it to 0.
    for (const kel_fake::HalCall& call : hal_state().only("set_interrupts"))
        outstanding = (call.a & KEL_INT_GLOBAL) ? (outstanding > 0 ? outstanding - 1 : 0) : outstanding + 1;
    EXPECT_EQ(0, outstanding) << c.desc;
    // The balance alone is not enough, as the last request must also be one that carries the
    // global enable.
    EXPECT_TRUE(hal_state().imask & KEL_INT_GLOBAL) << c.desc;
}

INSTANTIATE_TEST_SUITE_P(Modes, VapUpAfterDownTest, ::testing::ValuesIn(kUpAfterDown));

TEST_F(VapTest, SwitchingToTheCurrentModeRequestsNoReset)
{
    up();
    // Asking for the mode already set must cause neither a reset nor a beacon configuration; both
    // would disturb running traffic for no gain.
    const uint32_t mode = sc->sc_opmode;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.switch_opmode(sc, mode));
    EXPECT_EQ(0u, kel_fake::services().count("OsRequestReset"));
    EXPECT_TRUE(beacon_reasons().empty());
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.switch_opmode(sc, HAL_M_HOSTAP));
    EXPECT_EQ(HAL_M_HOSTAP, sc->sc_opmode);
    // The count covers both switches, so exactly one reset shows that the first call asked for
    // none.
    EXPECT_EQ(1u, kel_fake::services().count("OsRequestReset"));
    EXPECT_EQ(std::vector<std::string>{"OPMODE_SWITCH"}, beacon_reasons());
}

TEST_F(VapTest, JoinProgramsTheBssidWithAssociationIdZeroAndTheJoinedFlag)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_STA));
    // Drops the calls made while opening and attaching, so the single TSF reset counted below is
    // the join's own.
    hal_state().calls.clear();
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_join(sc, 0, kBssidB, KEL_IF_HW_ON));
    EXPECT_EQ(std::vector<uint8_t>(kBssidB, kBssidB + 6), curbssid());
    // A joined station is not associated yet, so no association id may be programmed.
    EXPECT_EQ(0, sc->sc_curaid);
    EXPECT_TRUE(sc->sc_flags & KEL_F_JOINED) << "the next channel set resets";
    EXPECT_EQ(1u, hal_state().count("reset_tsf"));
    // Until the peer's abilities are known the device transmits with the chain mask for legacy
    // peers.
    EXPECT_EQ(sc->sc_tx_chainmask_legacy, sc->sc_cur_txchainmask) << "a legacy peer";
}

TEST_F(VapTest, StoppingReturnsTheBeaconOfAnAccessPoint)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_HOSTAP));
    kel_fake::callbacks().on_get_beacon = [this](uint8_t) { return &frame(60, 0x80, 0x00)->buf; };
    // The beacon is allocated directly instead of through vap_up, so the vap holds a beacon buffer
    // without ever having been up.
    ASSERT_EQ(STATUS_SUCCESS, kel_beacon_alloc(sc, 0));
    ASSERT_NE(nullptr, sc->sc_vaps[0]->av_bcbuf);
    // Removes the earlier prints, so the list below must hold the reason of the stop and nothing
    // else.
    plat::clear_debug_prints();
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_stopping(sc, 0));
    EXPECT_EQ(nullptr, sc->sc_vaps[0]->av_bcbuf) << "the beacon buffer went back";
    // The stopping mark is set back before the call returns, leaving the vap free to be used
    // again.
    EXPECT_EQ(0, sc->sc_vaps[0]->av_stopping);
    EXPECT_EQ(std::vector<std::string>{"VAP_DOWN"}, beacon_reasons());
}

/* ---- nodes ------------------------------------------------------------------------------------- */

int g_upper_node;

// Adds a node on station vap 0 to the vap tests. Tests that need another vap, or an attach that
// fails, call node_attach themselves and then also own the detach.
class NodeTest : public VapTest {
protected:
    // Brings the device up itself, so a test calls this instead of up(), and sets any capability
    // the attach reads beforehand. The node is remembered in attached_ for the tear-down.
    kel_node* attach_node(uint32_t tmp = 0)
    {
        up();
        EXPECT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_STA));
        kel_node* an = sc->sc_ops.node_attach(sc, 0, &g_upper_node, tmp);
        EXPECT_NE(nullptr, an);
        attached_ = an;
        return an;
    }
    // The node goes first, because VapTest::TearDown() detaches the vap it belongs to.
    void TearDown() override
    {
        if (sc && attached_)
            sc->sc_ops.node_detach(sc, attached_);
        VapTest::TearDown();
    }
    kel_node* attached_ = nullptr;
};

TEST_F(NodeTest, AFreshNodeReadsNoSignalAndNoRate)
{
    kel_node* an = attach_node();
    // Tries every pair of five selectors and four chains, 20 readings in all; 0xFF asks for the
    // combined value and 0 to 2 for one chain. With no sample yet, each must answer -1.
    for (uint32_t sel : {0x08u, 0x10u, 0x01u, 0x02u, 0x0Cu})
        for (int32_t chain : {0xFF, 0, 1, 2})
            EXPECT_EQ(-1, sc->sc_ops.get_noderssi(an, chain, sel)) << "selector " << sel << " chain " << chain;
    for (uint32_t type = 0; type <= 4; type++)
        EXPECT_EQ(0u, sc->sc_ops.get_node_rate_by_type(an, type)) << "type " << type;
    EXPECT_EQ(0u, sc->sc_ops.node_get_rate_info(sc, an));
    // The node is the first entry of the list, found by going back from its embedded link to the
    // record.
    EXPECT_EQ(an, CONTAINING_RECORD(sc->sc_nodes.Flink, kel_node, an_list)) << "on the device's node list";
}

struct RssiCase {
    int32_t average;
    int8_t expect;
};

TEST_F(NodeTest, AveragesRoundHalfUpAwayFromTruncation)
{
    kel_node* an = attach_node();
    // Averages are kept in 1/128 steps. 1343 is 10 * 128 + 63 and gives 10, while 1344 has
    // remainder 64, exactly half, and gives 11. -1300 is about -10.16 and gives -10; the marker
    // for no sample gives -1.
    const RssiCase cases[] = {{1343, 10}, {1344, 11}, {-1300, -10}, {128, 1}, {KEL_RSSI_NONE, -1}};
    for (const RssiCase& c : cases) {
        an->an_rssi[KEL_RSSI_GROUP_DATA][KEL_RSSI_COMBINED] = c.average;
        EXPECT_EQ(c.expect, sc->sc_ops.get_noderssi(an, 0xFF, 0x10)) << "average " << c.average;
    }
}

TEST_F(NodeTest, TheBeaconSelectorWinsAndChainsPickTheirSlot)
{
    kel_node* an = attach_node();
    // Each slot gets its own whole value, from 10 to 60, so the number that comes back names the
    // slot that was read.
    an->an_rssi[KEL_RSSI_GROUP_BEACON][KEL_RSSI_COMBINED] = 10 * 128;
    an->an_rssi[KEL_RSSI_GROUP_ALL][KEL_RSSI_COMBINED] = 20 * 128;
    an->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_CTL0 + 1] = 30 * 128;
    an->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_EXT0 + 1] = 40 * 128;
    // What a chain out of range would reach: the slot after chain 2, the combined one.
    an->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_EXT0] = 50 * 128;
    // Together with the slot above, this gives an out-of-range chain something to find: reading
    // past chain 2 would return 50 or 60 instead of -1.
    an->an_rssi[KEL_RSSI_GROUP_TX][KEL_RSSI_COMBINED] = 60 * 128;
    EXPECT_EQ(10, sc->sc_ops.get_noderssi(an, 0xFF, 0x09)) << "0x08 before 0x01";
    // -1 asks for the combined value just as 0xFF does.
    EXPECT_EQ(20, sc->sc_ops.get_noderssi(an, -1, 0x01));
    EXPECT_EQ(30, sc->sc_ops.get_noderssi(an, 1, 0x02));
    // 0x06 is the transmit selector 0x02 with 0x04 added, which moves the reading from the control
    // chain to the extension chain of the same number.
    EXPECT_EQ(40, sc->sc_ops.get_noderssi(an, 1, 0x06)) << "0x04: the extension chain";
    // One chain just past the last, one negative, and 0x80, which turns negative when narrowed to
    // eight bits; none of them may index the array.
    for (int32_t chain : {3, -2, 0x80})
        EXPECT_EQ(-1, sc->sc_ops.get_noderssi(an, chain, 0x02)) << "chain " << chain << " reads nothing";
    EXPECT_EQ(-1, sc->sc_ops.get_noderssi(nullptr, 0, 0x02));
}

TEST_F(NodeTest, HardwareBeaconProcessingAnswersTheCombinedBeaconReading)
{
    kel_node* an = attach_node();
    live_cap(47);  // hardware beacon processing, active for the one station vap
    // Hardware beacon processing answers for a lone station vap, so the mode and both vap counts
    // are set to that state by hand.
    sc->sc_opmode = HAL_M_STA;
    sc->sc_nstavaps = 1;
    sc->sc_napvaps = 0;
    hal_state().hw_beacon_rssi = 42;
    EXPECT_EQ(42, sc->sc_ops.get_noderssi(an, 0xFF, 0x08));
    // The hardware offers just the combined value. A single chain falls back to the averages,
    // which are still empty here.
    EXPECT_EQ(-1, sc->sc_ops.get_noderssi(an, 0, 0x08)) << "per chain: the averages";
}

TEST_F(NodeTest, RatesByTypeRoundTheAveragesAndPassTheLastValues)
{
    kel_node* an = attach_node();
    // Rates use the same 1/128 steps as the signal averages: a remainder of 64 rounds 54000 up to
    // 54001, while 63 leaves 6000 as it is. The last values below are stored plain and must come
    // back unrounded.
    an->an_tx_rate_avg = 54000 * 128 + 64;
    an->an_rx_data_rate_avg = 6000 * 128 + 63;
    an->an_tx_rate_last = 48000;
    an->an_rx_data_rate_last = 24000;
    an->an_tx_ratecode_last = 0x8C;
    const uint32_t expect[] = {54001, 6000, 48000, 24000, 0x8C};
    // The added 0x100 shows that a bit above the low byte of the type does not change the answer.
    for (uint32_t type = 0; type < 5; type++)
        EXPECT_EQ(expect[type], sc->sc_ops.get_node_rate_by_type(an, type | 0x100)) << "type " << type;
    // Type 5 is just past the last known one and reads 0.
    EXPECT_EQ(0u, sc->sc_ops.get_node_rate_by_type(an, 5));
}

TEST_F(NodeTest, TeardownWithTheUapsdFlagOnASleepingNodeLeavesExactlyThatFlag)
{
    kel_node* an = attach_node(1);
    EXPECT_EQ(KEL_NODE_TEMP, an->an_flags);
    // Aggregation is switched on in both directions before the node sleeps and is torn down, so
    // that the tids have state to pause and reset.
    sc->sc_flags |= KEL_F_TX_AGGR | KEL_F_RX_AGGR;
    sc->sc_ops.node_set_pwrsave(sc, an, 1);
    EXPECT_TRUE(an->an_flags & KEL_NODE_PWRSAVE);
    for (const kel_tx_tid& tid : an->an_tx_tid)
        EXPECT_EQ(1, tid.paused) << "every tid paused";
    // Attempts counted on every tid: a teardown without an agreement resets them.
    for (kel_tx_tid& tid : an->an_tx_tid)
        tid.addba_tries = 5;
    // The last argument asks for the U-APSD flag and the one before it for keeping aggregation.
    // With 0 and 1 the temporary and power-save flags go, 0x04 remains, and the ADDBA attempts
    // fall from 5 to 0.
    sc->sc_ops.node_teardown(sc, an, 0, 1);
    EXPECT_EQ(0x04, an->an_flags);
    for (const kel_tx_tid& tid : an->an_tx_tid)
        EXPECT_EQ(0, tid.addba_tries) << "torn down";
    // Counted up again, because the first teardown reset them and the next check needs a value
    // that could be lost.
    for (kel_tx_tid& tid : an->an_tx_tid)
        tid.addba_tries = 5;
    // With 1 and 0 the opposite holds: no flag remains, and the attempts stay at 5.
    sc->sc_ops.node_teardown(sc, an, 1, 0);
    EXPECT_EQ(0, an->an_flags);
    for (const kel_tx_tid& tid : an->an_tx_tid)
        EXPECT_EQ(5, tid.addba_tries) << "aggregation kept";
}

TEST_F(NodeTest, CleanupWithNothingInFlightReturnsAtOnce)
{
    kel_node* an = attach_node();
    an->an_flags |= KEL_NODE_UAPSD;
    an->an_uapsd_qdepth = 3;                 // as counted; the U-APSD clean-up settles it
    an->an_tx_tid[2].addba_pending = 1;      // an ADDBA exchange under way: its pause is undone
    an->an_tx_tid[2].paused = 1;
    // This is the virtual clock, so an unchanged time afterwards means that the clean-up did not
    // wait at all.
    const int64_t t0 = plat::now_us();
    EXPECT_EQ(an, sc->sc_ops.node_cleanup(sc, an));
    EXPECT_EQ(t0, plat::now_us());
    // The whole flag byte is compared, which also shows that the U-APSD flag set above is gone.
    EXPECT_EQ(KEL_NODE_CLEAN, an->an_flags) << "clean, U-APSD queue cleaned";
    EXPECT_EQ(0u, an->an_uapsd_qdepth);
    EXPECT_EQ(0, an->an_tx_tid[2].addba_pending);
    EXPECT_EQ(0, an->an_tx_tid[2].paused);
}

TEST_F(NodeTest, ARateNodeThatCannotBeHadFailsTheAttachLeavingNothing)
{
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(0, HAL_M_STA));
    const size_t before = plat::outstanding_allocations();
    // Fails allocations with the rate node's tag alone, so what the attach had obtained by other
    // tags must be given back.
    plat::fail_allocations_with_tag(KEL_POOL_TAG("ratM"), true);
    EXPECT_EQ(nullptr, sc->sc_ops.node_attach(sc, 0, &g_upper_node, 0));
    // Lifted before the remaining checks, so that the tear-down runs with allocations working
    // again.
    plat::clear_failure_injection();
    EXPECT_EQ(before, plat::outstanding_allocations());
    EXPECT_TRUE(IsListEmpty(&sc->sc_nodes));
}

TEST_F(NodeTest, AttachCopiesTheVapsShortRetryToleranceAndCoexistenceHearsBothEnds)
{
    coex_wiring(5);
    up();
    ASSERT_EQ(STATUS_SUCCESS, attach_vap(1, HAL_M_STA));
    // Has to be set before the node is attached, since the attach copies this configuration byte
    // into the rate node. The vap's default is 0, so a 1 can only come from here.
    sc->sc_vaps[1]->av_config[8] = 1;
    kel_node* an = sc->sc_ops.node_attach(sc, 1, &g_upper_node, 0);
    ASSERT_NE(nullptr, an);
    EXPECT_EQ(1, ((kel_rate_node*)an->an_rc)->rn_short_retry_tolerance);
    // A reference, not a copy, so the count read after the detach is the current one.
    const kel_bt_coex_vap& v = sc->sc_btinfo.vap[1];
    ASSERT_EQ(1u, v.node_num) << "the node went to its vap's list";
    EXPECT_EQ((void*)an, v.node[0]);
    // This node was not attached through attach_node(), so attached_ is null and the test detaches
    // it itself.
    sc->sc_ops.node_detach(sc, an);
    EXPECT_EQ(0u, v.node_num);
    EXPECT_TRUE(IsListEmpty(&sc->sc_nodes));
}

TEST_F(NodeTest, PauseControlsReachTheTidsAndTheVapPause)
{
    kel_node* an = attach_node();
    // The last two arguments are pause or resume and the tid, so this touches tid 5; the node-wide
    // control below reaches every tid.
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_traffic_pause_control(sc, an, 1, 5));
    EXPECT_EQ(1, an->an_tx_tid[5].paused);
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_traffic_pause_control(sc, an, 0, 5));
    EXPECT_EQ(0, an->an_tx_tid[5].paused);
    sc->sc_ops.node_pause_control(sc, an, 1);
    for (const kel_tx_tid& tid : an->an_tx_tid)
        EXPECT_EQ(1, tid.paused);
    // 255 is no slot number but addresses the pause to the device as a whole. The request is
    // counted, and the matching call with 0 must release the U-APSD service again.
    sc->sc_ops.vap_pause_control(sc, 255, 1, 1);
    EXPECT_EQ(1u, sc->sc_ocs_pause_req);
    EXPECT_EQ(1, sc->sc_uapsd_pause_in_progress) << "the transmit pause holds the U-APSD service";
    sc->sc_ops.vap_pause_control(sc, 255, 0, 1);
    EXPECT_EQ(0, sc->sc_uapsd_pause_in_progress);
    // Slot 6 holds no vap, so the pause must not reach the U-APSD service, which nothing would
    // later resume.
    sc->sc_ops.vap_pause_control(sc, 6, 1, 0);
    EXPECT_EQ(0, sc->sc_uapsd_pause_in_progress) << "an empty slot is refused";
}

}  // namespace
}  // namespace lmac_test
