// Beacons: slots and TSF offsets, the timers of access point and station,
// the beacon alert in burst and staggered mode with its miss counting, the
// hand-over of group frames, the stuck-beacon check, and the per-vap
// information with the beacon-transmit notification.
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "lmac/kel_beacon.h"
#include "lmac/kel_vap_info.h"
#include "sim/air/pcap_writer.h"
#include "tests/lmac/txrx_fixture.h"
#include "tests/support/tshark.h"

namespace lmac_test {
namespace {

// A beacon of the vap's own BSS (address 02:00:00:00:00:id).
std::vector<uint8_t> beacon_bytes(uint8_t id)
{
    // These ten bytes, the two addresses and the sequence control make up the 24-byte header, so
    // the time stamp starts at byte 24, where time_stamp() reads it. Transmitter and BSSID are the
    // same address, ending in the vap's id.
    std::vector<uint8_t> b = {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 2; i++)
        b.insert(b.end(), {0x02, 0x00, 0x00, 0x00, 0x00, id});
    b.insert(b.end(), {0x00, 0x00});                  // sequence control
    b.insert(b.end(), 8, 0x00);                       // time stamp
    b.insert(b.end(), {0x64, 0x00, 0x01, 0x00});      // interval 100, ESS
    // The SSID element has a fixed length of 4, "kel" and one digit, so ids above 9 would not give
    // a digit. The second element holds a single rate.
    b.insert(b.end(), {0x00, 0x04, 'k', 'e', 'l', (uint8_t)('0' + id), 0x01, 0x01, 0x8C});
    return b;
}

class BeaconTest : public TxRxTest {
protected:
    void SetUp() override { TxRxTest::SetUp(); }

    // An access point (staggered or burst) whose protocol layer hands out beacons.
    void ap_up(bool staggered = true, bool edma = false)
    {
        // The mode and the staggered flag must be set before vaps are configured, since slots and
        // timers depend on them.
        attach_dev(edma);
        tx_init(16);
        sc->sc_opmode = HAL_M_HOSTAP;
        if (staggered)
            sc->sc_flags |= KEL_F_STAGGERED_BEACONS;
        // Each request gets a new frame, remembered by interface id. The buffer points straight
        // into f->bytes, so a time stamp the driver writes can be read back with time_stamp(); the
        // vector must not be resized afterwards or those pointers would dangle.
        kel_fake::callbacks().on_get_beacon = [this](uint8_t if_id) {
            TestFrame* f = frame(0);
            f->bytes = beacon_bytes(if_id);
            f->buf.data = f->buf.buf_start = f->bytes.data();
            f->buf.pktlen = f->buf.buf_size = (uint16_t)f->bytes.size();
            beacons_[if_id] = f;
            return &f->buf;
        };
    }
    // A beacon vap of the mode, up, with its beacon buffer.
    kel_dev_vap* beacon_vap(uint32_t if_id, int32_t opmode = HAL_M_HOSTAP)
    {
        kel_dev_vap* avp = vap(if_id);
        avp->av_opmode = opmode;
        avp->av_flags |= 0x02;
        sc->sc_nvaps++;
        // A station sends no beacons and gets no buffer. The check inside is an EXPECT because
        // ASSERT macros need a function that returns void, and this one returns the vap.
        if (opmode != HAL_M_STA) {
            EXPECT_EQ(STATUS_SUCCESS, kel_beacon_alloc(sc, if_id));
        }
        return avp;
    }
    // Beacon buffers go back while the device still exists, so this runs before the base TearDown.
    // The test on sc covers a test that ended without a device.
    void TearDown() override
    {
        if (sc)
            for (uint32_t i = 0; i < KEL_MAX_VAPS; i++)
                if (sc->sc_vaps[i]) {
                    kel_beacon_return(sc, sc->sc_vaps[i]);
                    sc->sc_vaps[i] = nullptr;
                }
        TxRxTest::TearDown();
    }
    uint64_t time_stamp(uint32_t if_id)
    {
        uint64_t v = 0;
        // The time stamp is little-endian, so the loop starts at the highest byte, 31, and shifts
        // down to byte 24.
        for (int i = 7; i >= 0; i--)
            v = (v << 8) | beacons_[if_id]->bytes[24 + i];
        return v;
    }
    kel_beacon_state last_sta_timers()
    {
        // The fake keeps each timer record as raw bytes, so it is copied into a real structure.
        // With nothing recorded the test fails, and the zeroed structure is returned rather than
        // reading from an empty list.
        kel_beacon_state bs{};
        auto& recs = hal_state().sta_beacon_timers;
        EXPECT_FALSE(recs.empty());
        if (!recs.empty())
            std::memcpy(&bs, recs.back().data(), sizeof bs);
        return bs;
    }
    TestFrame* beacons_[KEL_MAX_VAPS] = {};
};

/* ---- configuration ------------------------------------------------------------------- */

TEST_F(BeaconTest, FourStaggeredVapsGetQuarterIntervalOffsetsInTheirTimeStamps)
{
    ap_up();
    for (uint32_t i = 0; i < 4; i++) {
        beacon_vap(i);
        kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, i);
    }
    EXPECT_EQ(4, sc->sc_nbcnvaps);
    EXPECT_EQ(4, sc->sc_nslots);
    // Four slots divide the interval of 100 TU into steps of 25. Slot 1 gets 100 - 25 = 75, slot 2
    // gets 50, slot 3 gets 25, and slot 0 stays at 0. The offsets are in TU while the time stamp
    // is in microseconds, hence the factor 1024.
    const uint64_t expect[] = {0, 75, 50, 25};
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(expect[i], sc->sc_vaps[i]->av_tsfadjust) << "slot " << i;
        EXPECT_EQ(expect[i] * 1024, time_stamp(i)) << "slot " << i;
    }
    auto inits = hal_state().only("beacon_init");
    ASSERT_FALSE(inits.empty());
    // The timer values carry three extra bits of precision: one slot interval of 25 TU is written
    // as 200. The period in the next check has the same value, with the control flags or-ed in.
    EXPECT_EQ(25u * 8, inits.back().a) << "next TBTT one slot interval ahead";
    EXPECT_EQ(25u * 8 | KEL_BEACON_ENA | KEL_BEACON_RESET_TSF, inits.back().b);
    EXPECT_EQ((uint64_t)HAL_M_HOSTAP, inits.back().c);
    EXPECT_TRUE(sc->sc_imask & KEL_INT_SWBA);

    // The driver checks above have all run by now. What follows has tshark decode the frame
    // independently, and is skipped where it isn't installed.
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string path = "/tmp/kel_beacon_" + std::to_string(getpid()) + ".pcap";
    {
        // The inner scope destroys the writer before tshark opens the file. Vap 1 is used because
        // its offset isn't zero: 75 * 1024 = 76800, the number searched for below.
        sim_air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        w.write(beacons_[1]->bytes, 0);
    }
    std::string out = kel_test::run_command("tshark -r " + path + " -T fields -e wlan.fixed.timestamp -e wlan.ssid 2>&1");
    std::remove(path.c_str());
    EXPECT_NE(std::string::npos, out.find("76800")) << out;
    // Leaving out the first letter matches both "Malformed" and "malformed".
    EXPECT_EQ(std::string::npos, out.find("alformed")) << out;
}

// Three vaps occupy four slots, since three is not a slot count in use here. Removing vap 1 leaves
// two vaps and two slots; vap 2 fills the gap, so the used slots stay contiguous from 0. The step
// is then 50 TU, and slot 1 gets 100 - 50 = 50.
TEST_F(BeaconTest, RemovingSlotOneOfThreeMovesTheLastVapIntoIt)
{
    ap_up();
    for (uint32_t i = 0; i < 3; i++) {
        beacon_vap(i);
        kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, i);
    }
    ASSERT_EQ(4, sc->sc_nslots);
    kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_DOWN, 1);
    EXPECT_EQ(2, sc->sc_nbcnvaps);
    EXPECT_EQ(2, sc->sc_nslots);
    EXPECT_EQ(0, sc->sc_bslot_vap[0]);
    EXPECT_EQ(2, sc->sc_bslot_vap[1]);
    EXPECT_EQ(KEL_BSLOT_FREE, sc->sc_bslot_vap[2]);
    EXPECT_EQ(1, sc->sc_vaps[2]->av_bslot);
    EXPECT_EQ(-1, sc->sc_vaps[1]->av_bslot);
    EXPECT_EQ(50u, sc->sc_vaps[2]->av_tsfadjust) << "offsets follow the new slot count";
}

// The TSF is in microseconds, while the interval and the expected result are in TU of 1024
// microseconds.
struct TbttCase {
    uint64_t tsf;
    uint32_t intval;
    uint32_t expect;
};

// The result is a multiple of the interval that lies at least 5000 microseconds ahead, with
// exactly 5000 being enough. A TSF of 0 gives 100 and not 0, because the boundary at 0 is not
// ahead.
TEST(BeaconNextTbtt, FirstBoundaryAtLeastFiveMillisecondsAhead)
{
    const TbttCase cases[] = {
        {1020000, 100, 1100},  // 1000 TU is only 4000 us ahead
        {1000000, 100, 1000},  // 24 000 us ahead
        {0, 100, 100},
        {102400 - 5000, 100, 100},  // exactly 5000 us ahead
    };
    for (const TbttCase& c : cases)
        EXPECT_EQ(c.expect, kel_beacon_next_tbtt(c.tsf, c.intval)) << c.tsf;
}

// The override has a default of 0, so the rows without coexistence leave it out.
struct StaTimerCase {
    const char* desc;
    uint16_t dtim_period;
    uint32_t intval_arg;
    uint16_t bmiss_threshold;
    uint32_t sleep;
    uint32_t coex_bmiss_override = 0;
};

class StaTimerTest : public BeaconTest, public ::testing::WithParamInterface<StaTimerCase> {};

// A miss time of 1000 over an interval of 100 gives a threshold of 10 beacons; the coexistence
// override replaces it with 50. The last beacon was at 5000 TU and the clock is at 5050, so the
// next one is due at 5100. With an interval argument of 0 the results equal the first row's,
// because the interval in conf is used.
TEST_P(StaTimerTest, ThresholdAndSleepDuration)
{
    const StaTimerCase& c = GetParam();
    attach_dev();
    sc->sc_btinfo.bmiss_override = c.coex_bmiss_override;
    kel_beacon_conf conf{};
    conf.bc_intval = 100;
    conf.bc_listen_intval = 1;
    conf.bc_dtim_period = c.dtim_period;
    conf.bc_bmiss_time = 1000;
    conf.bc_tstamp = 5000ull * 1024;
    uint32_t next = kel_beacon_config_sta_timers(sc, &conf, c.intval_arg, 5050ull * 1024);
    kel_beacon_state bs = last_sta_timers();
    EXPECT_EQ(c.bmiss_threshold, bs.bs_bmissthreshold) << c.desc;
    EXPECT_EQ(c.sleep, bs.bs_sleepduration) << c.desc;
    EXPECT_EQ(5100u, next);
    EXPECT_EQ(next, bs.bs_nexttbtt);
    EXPECT_EQ(100u * c.dtim_period, bs.bs_dtimperiod);
    EXPECT_EQ(0x4240u, bs.bs_tsfoor_threshold);
    EXPECT_TRUE(sc->sc_imask & KEL_INT_BMISS);
}

INSTANTIATE_TEST_SUITE_P(Dtim, StaTimerTest,
                         ::testing::Values(StaTimerCase{"DTIM 3", 3, 100, 10, 194},
                                           StaTimerCase{"DTIM 1", 1, 100, 10, 100},
                                           StaTimerCase{"zero interval argument", 3, 0, 10, 194},
                                           StaTimerCase{"coexistence miss override", 3, 100, 50, 194, 1}));

// The first station owns the beacon timers. A second one coming up is not counted, gets no slot
// (-1) and must not reprogram them.
TEST_F(BeaconTest, SecondStationVapChangesNoSlot)
{
    attach_dev();
    tx_init(16);
    sc->sc_opmode = HAL_M_STA;
    beacon_vap(0, HAL_M_STA);
    beacon_vap(1, HAL_M_STA);
    kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, 0);
    ASSERT_EQ(1, sc->sc_nbcnvaps);
    ASSERT_EQ(0, sc->sc_bslot_vap[0]);
    // Dropping the first station's timer record lets the last check speak for the second station
    // alone.
    hal_state().sta_beacon_timers.clear();
    kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, 1);
    EXPECT_EQ(1, sc->sc_nbcnvaps);
    EXPECT_EQ(0, sc->sc_bslot_vap[0]);
    EXPECT_EQ(-1, sc->sc_vaps[1]->av_bslot);
    EXPECT_TRUE(hal_state().sta_beacon_timers.empty()) << "no timers programmed again";
}

// select says which conditions may start a hang check. chan_priv, cap53 and busy_misses decide
// whether they are met, and bb_hang and mac_hang are what the fake hardware then reports.
struct StuckCase {
    const char* desc;
    uint32_t select;         // sc_bcn_hang_flags selection bits
    uint8_t chan_priv;
    uint32_t cap53;
    uint32_t busy_misses;
    bool bb_hang, mac_hang;
    uint32_t expect;
    uint32_t found;          // result bits
};

class StuckCheckTest : public BeaconTest, public ::testing::WithParamInterface<StuckCase> {};

const StuckCase kStuckCases[] = {
    {"nothing selected", 0, 0x02, 1, 3, true, true, 0, 0},
    {"busy condition with a baseband hang", KEL_BCN_HANG_BUSY, 0, 0, 3, true, false, 1, KEL_BCN_HANG_BB_FOUND},
    {"busy condition not met", KEL_BCN_HANG_BUSY, 0, 0, 2, true, false, 0, 0},
    {"capability 53 with a baseband hang", KEL_BCN_HANG_CAP53, 0, 1, 0, true, false, 1, KEL_BCN_HANG_BB_FOUND},
    {"channel condition alone is not enough", KEL_BCN_HANG_CHAN, 0x02, 0, 0, true, false, 0, 0},
    {"MAC hang", KEL_BCN_HANG_MAC, 0, 0, 0, false, true, 1, KEL_BCN_HANG_MAC_FOUND},
    {"baseband check fails, MAC hang found", KEL_BCN_HANG_BUSY | KEL_BCN_HANG_MAC, 0, 0, 3, false, true, 1,
     KEL_BCN_HANG_MAC_FOUND},
};

// The busy condition needs three busy misses; two are not enough. In the first row both hangs are
// present but nothing is selected, so the answer is 0. In the last row the baseband check finds
// nothing and the MAC check still follows.
TEST_P(StuckCheckTest, ConditionsSelectTheCheckAndTheResultBit)
{
    const StuckCase& c = GetParam();
    attach_dev();
    if (c.cap53)
        live_cap(53, 0, c.cap53);
    sc->sc_bcn_hang_flags = c.select;
    sc->sc_curchan.priv_flags = c.chan_priv;
    sc->sc_bmiss_busy = c.busy_misses;
    // Set beforehand to show that the call clears it on every outcome, including the row with
    // nothing selected.
    sc->sc_bcn_hang_check = 1;
    hal_state().bb_hang = c.bb_hang;
    hal_state().mac_hang = c.mac_hang;
    EXPECT_EQ(c.expect, kel_hw_beacon_stuck_check(sc)) << c.desc;
    // Selection bits and result bits share one word, so the mask removes the selection before
    // comparing.
    EXPECT_EQ(c.found, sc->sc_bcn_hang_flags & (KEL_BCN_HANG_BB_FOUND | KEL_BCN_HANG_MAC_FOUND)) << c.desc;
    EXPECT_EQ(0u, sc->sc_bcn_hang_check);
}

INSTANTIATE_TEST_SUITE_P(Conditions, StuckCheckTest, ::testing::ValuesIn(kStuckCases));

// The flag query and the active query differ: the first stays 1 while the configuration switches
// the feature off, the second also needs it switched on, no access point vap, and no active MCI
// coexistence. The test changes one of these at a time.
TEST_F(BeaconTest, HardwareBeaconProcessingOnlyForOneStationOutsideMciCoexistenceAndNotWhenConfiguredOff)
{
    // Must be set before attach, which turns it into sc_hwbeaconproc_off; the test later clears
    // that field directly.
    config_.hw_beacon_proc_disable = 1;
    attach_dev();
    live_cap(47);
    sc->sc_opmode = HAL_M_STA;
    sc->sc_nstavaps = 1;
    EXPECT_EQ(1u, sc->sc_ops.get_hwbeaconproc_flag(sc));
    EXPECT_EQ(0u, sc->sc_ops.get_hwbeaconproc_active(sc));
    sc->sc_hwbeaconproc_off = 0;
    EXPECT_EQ(1u, sc->sc_ops.get_hwbeaconproc_active(sc));
    sc->sc_napvaps = 1;
    EXPECT_EQ(0u, sc->sc_ops.get_hwbeaconproc_active(sc)) << "an access point vap is up too";
    sc->sc_napvaps = 0;
    sc->sc_mci.mci_coex_active = 1;
    EXPECT_EQ(1u, sc->sc_ops.get_hwbeaconproc_active(sc)) << "coexistence state without the MCI capability";
    // The coexistence state counts only together with capability 118, so adding the capability
    // changes the answer from 1 to 0 with the state untouched.
    live_cap(118);
    EXPECT_EQ(0u, sc->sc_ops.get_hwbeaconproc_active(sc)) << "MCI coexistence active";
    sc->sc_mci.mci_coex_active = 0;
    EXPECT_EQ(1u, sc->sc_ops.get_hwbeaconproc_active(sc));
    // This call has the same effect on the active query as switching the feature off in the
    // configuration.
    sc->sc_ops.set_beacon_flag(sc);
    EXPECT_EQ(0u, sc->sc_ops.get_hwbeaconproc_active(sc));
}

/* ---- generation and the beacon alert ------------------------------------------------------------ */

TEST_F(BeaconTest, StaggeredAlertServesTheVapOfTheNextSlot)
{
    ap_up();
    for (uint32_t i = 0; i < 4; i++) {
        beacon_vap(i);
        kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, i);
    }
    // The shift turns TU into microseconds. 1234567 modulo 100 is 67, and 67 / 25 is 2, so the
    // alert falls into slot 2 and has to prepare the beacon of slot 3.
    hal_chip().tsf64 = 1234567ull << 10;
    // Configuration may have touched the hardware already, so the record is emptied to count the
    // alert's own calls.
    hal_state().calls.clear();
    kel_beacon_tasklet(sc);
    auto dps = hal_state().only("set_tx_dp");
    ASSERT_EQ(1u, dps.size());
    EXPECT_EQ((uint64_t)sc->sc_bhalq, dps[0].a);
    EXPECT_EQ(sc->sc_vaps[3]->av_bcbuf->bf_daddr, dps[0].b) << "slot 2 alert: the vap of slot 3";
    EXPECT_EQ(1u, hal_state().count("start_tx_dma"));
    EXPECT_EQ(1u, sc->sc_bcn_stats[KEL_BCN_STAT_QUEUED]);
}

TEST_F(BeaconTest, SlotTimeChangeWaitsForTheSameSlotOneCycleLater)
{
    ap_up();
    for (uint32_t i = 0; i < 4; i++) {
        beacon_vap(i);
        kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, i);
    }
    sc->sc_flags |= KEL_F_HW_PHY_ON | KEL_F_SW_PHY_ON;
    // A pending change moves from 1 to 2 when the first alert notes its slot, and back to 0 when
    // the same slot comes round again. Positions 67, 92 and 67 in the interval are slots 2, 3 and
    // 2, so the second alert changes nothing and the third sets the slot time.
    sc->sc_slot_update = 1;
    hal_chip().tsf64 = 1234567ull << 10;  // slot 2
    kel_beacon_tasklet(sc);
    EXPECT_EQ(2u, sc->sc_slot_update);
    hal_chip().tsf64 = 1234592ull << 10;  // slot 3
    kel_beacon_tasklet(sc);
    EXPECT_EQ(0u, hal_state().count("set_slot_time"));
    hal_chip().tsf64 = 1234667ull << 10;  // slot 2, one cycle later
    kel_beacon_tasklet(sc);
    EXPECT_EQ(1u, hal_state().count("set_slot_time"));
    EXPECT_EQ(0u, sc->sc_slot_update);
}

TEST_F(BeaconTest, BurstAlertChainsEveryBeacon)
{
    // Without the staggered flag one alert serves both vaps. The queue gets one descriptor
    // address, that of vap 0's beacon as head of the chain, while the statistics count two
    // beacons.
    ap_up(false);
    for (uint32_t i = 0; i < 2; i++) {
        beacon_vap(i);
        kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, i);
    }
    hal_state().calls.clear();
    kel_beacon_tasklet(sc);
    auto dps = hal_state().only("set_tx_dp");
    ASSERT_EQ(1u, dps.size());
    EXPECT_EQ(sc->sc_vaps[0]->av_bcbuf->bf_daddr, dps[0].b);
    EXPECT_EQ(2u, sc->sc_bcn_stats[KEL_BCN_STAT_QUEUED]);
}

TEST_F(BeaconTest, TwoVapsAreOfficiallyStuckAtTheEighteenthMissInARow)
{
    ap_up();
    for (uint32_t i = 0; i < 2; i++)
        beacon_vap(i);
    sc->sc_bstuck_noreset = 1;   // the decision shows as a report and a register dump
    // A frame still pending on the beacon queue means the previous beacon did not go out, and the
    // alert counts that as a miss.
    hal_chip().tx_pending[sc->sc_bhalq] = 1;
    for (int i = 0; i < 10; i++)
        kel_beacon_tasklet(sc);
    hal_chip().tx_pending[sc->sc_bhalq] = 0;
    kel_beacon_tasklet(sc);
    EXPECT_EQ(0u, sc->sc_bmisscount) << "a good alert resets the count";

    // The ten earlier misses must be gone. Had they been kept, the 8th miss of this run would
    // already be the 18th, and the check after 17 would fail.
    hal_chip().tx_pending[sc->sc_bhalq] = 1;
    for (int i = 0; i < 17; i++)
        kel_beacon_tasklet(sc);
    EXPECT_FALSE(kel_fake::services().asserted("officially stuck"));
    kel_beacon_tasklet(sc);
    EXPECT_EQ(18u, sc->sc_bmisscount);
    EXPECT_TRUE(kel_fake::services().asserted("officially stuck"));
    EXPECT_EQ(1u, hal_state().count("dma_reg_dump"));
    // The 19th miss makes no second dump, so the report comes at exactly 18 and not at every later
    // miss.
    kel_beacon_tasklet(sc);
    EXPECT_EQ(1u, hal_state().count("dma_reg_dump")) << "only at the 18th";
}

// known says whether the channel counters give a valid answer; the two numbers are percentages of
// time with receive clear and with a frame being sent.
struct BusyCase {
    bool known;
    uint32_t rx_clear, tx_frame;
    uint32_t busy;
};

class BusyMissTest : public BeaconTest, public ::testing::WithParamInterface<BusyCase> {};

// A miss is put down to a busy channel when receive clear reaches 99 % and the device itself sent
// nothing. 98 %, or 1 % of own transmission, fails the test, and so do counters without a valid
// answer.
TEST_P(BusyMissTest, BusyMissNeedsNoTransmitAndReceiveClearOf99)
{
    const BusyCase& c = GetParam();
    ap_up();
    beacon_vap(0);
    // With this set, a busy miss also shows as a set_immunity call, which the last check counts.
    sc->sc_bmiss_immunity = 1;
    hal_chip().tx_pending[sc->sc_bhalq] = 1;
    hal_state().mib_pct_ok = c.known;
    hal_state().rx_clear_pct = c.rx_clear;
    hal_state().tx_frame_pct = c.tx_frame;
    kel_beacon_tasklet(sc);
    EXPECT_EQ(c.busy, sc->sc_bmiss_busy);
    EXPECT_EQ(c.busy, hal_state().count("set_immunity"));
}

INSTANTIATE_TEST_SUITE_P(BusyTimes, BusyMissTest,
                         ::testing::Values(BusyCase{true, 99, 0, 1}, BusyCase{true, 98, 0, 0},
                                           BusyCase{true, 100, 1, 0}, BusyCase{false, 100, 0, 0}));

// The first value is the fill level given to the group frame queue, the second whether the waiting
// frame may move there.
struct CabCase {
    uint32_t cab_slots_used;
    bool moved;
};

class CabTest : public BeaconTest, public ::testing::WithParamInterface<CabCase> {};

// With 8 slots used the FIFO is full and the frame waits on the vap's queue; with 7 it moves and
// the depth becomes 8. Either way the protocol layer is told that group frames are pending, so the
// announcement doesn't depend on the move.
TEST_P(CabTest, EnhancedDmaMovesGroupFramesOnlyIntoAFreeFifoSlot)
{
    ap_up(true, true);
    kel_dev_vap* avp = beacon_vap(0);
    kel_beacon_config(sc, KEL_BEACON_CONFIG_VAP_UP, 0);
    kel_fake::callbacks().beacon_offsets[4] = 0x01;  // the TIM announces group frames
    // The buffer lives on the stack, so it has to be unlinked before the test returns.
    kel_buf held{};
    held.bf_daddr = 0x1234;
    InsertTailList(&avp->av_mcastq.axq_q, &held.bf_list);
    avp->av_mcastq.axq_depth = 1;
    sc->sc_cabq->axq_depth = GetParam().cab_slots_used;
    kel_buf* bf = kel_beacon_generate(sc, 0);
    ASSERT_NE(nullptr, bf);
    EXPECT_EQ(1u, kel_fake::callbacks().update_beacon_mcast.back()) << "group frames pending";
    EXPECT_EQ(GetParam().moved, IsListEmpty(&avp->av_mcastq.axq_q));
    EXPECT_EQ(GetParam().cab_slots_used + (GetParam().moved ? 1 : 0), sc->sc_cabq->axq_depth);
    // Leave the queues as they were.
    RemoveEntryList(&held.bf_list);
    sc->sc_cabq->axq_depth = 0;
    for (LIST_ENTRY& slot : sc->sc_cabq->axq_fifo)
        InitializeListHead(&slot);
    avp->av_mcastq.axq_depth = 0;
}

INSTANTIATE_TEST_SUITE_P(Slots, CabTest, ::testing::Values(CabCase{8, false}, CabCase{7, true}));

// A missing frame and a missing callback fail differently: the first counts in the statistics and
// reports lack of resources, the second is an invalid parameter.
TEST_F(BeaconTest, AllocationNeedsTheProtocolLayersFrame)
{
    ap_up();
    kel_dev_vap* avp = vap(0);
    // The cast gives the lambda the return type wbuf*, which a bare nullptr would not.
    kel_fake::callbacks().on_get_beacon = [](uint8_t) { return (wbuf*)nullptr; };
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, kel_beacon_alloc(sc, 0));
    EXPECT_EQ(1u, sc->sc_bcn_stats[KEL_BCN_STAT_NO_FRAME]);
    ASSERT_NE(nullptr, avp->av_bcbuf) << "the buffer stays with the vap";

    // The callback table is shared, so the test edits a copy. sc_ieee_ops must be set back before
    // the function ends, or it would point to a dead local.
    kel_dev_callbacks no_get = *sc->sc_ieee_ops;
    no_get.get_beacon = nullptr;
    sc->sc_ieee_ops = &no_get;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, kel_beacon_alloc(sc, 0));
    sc->sc_ieee_ops = kel_fake::recording_callbacks();
}

/* ---- per-vap information and the beacon-transmit notification ---------------------------------------- */

struct Heard {
    std::vector<std::pair<uint32_t, uint32_t>> events;  // (event, value)
};
// The registration passes a Heard as the argument, so each notice lands in the list of the test
// that registered.
void on_info(void* arg, uint32_t event, uint32_t value, uint32_t)
{
    static_cast<Heard*>(arg)->events.push_back({event, value});
}

class VapInfoTest : public BeaconTest {
protected:
    void SetUp() override
    {
        BeaconTest::SetUp();
        attach_dev();
        avp_ = vap(0);
        ASSERT_NE(nullptr, kel_vap_info_attach(sc, avp_));
    }
    // The information record is detached first, while the vap is still there; the base TearDown
    // then clears the vap slots.
    void TearDown() override
    {
        if (sc && avp_->av_vap_info)
            kel_vap_info_detach(sc, avp_);
        BeaconTest::TearDown();
    }
    kel_dev_vap* avp_ = nullptr;
    Heard heard_;
};

// The offset reported is the override when it is nonzero, and the slot offset otherwise. Setting
// 40 twice gives one notice. Setting 0 gives a notice with the value now in force, 25, and not
// with the 0 that was written.
TEST_F(VapInfoTest, OverrideChangesNotifyAndZeroFallsBackToTheSlotOffset)
{
    avp_->av_tsfadjust = 25;
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reg_vap_info_notify(sc, 0, 1, on_info, &heard_));
    uint32_t v = 40;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_info_set(sc, 0, KEL_VAP_INFO_TSF_OFFSET_OVERRIDE, &v));
    uint32_t got = 0;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_info_get(sc, 0, KEL_VAP_INFO_TSF_OFFSET, &got));
    EXPECT_EQ(40u, got);
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_info_set(sc, 0, KEL_VAP_INFO_TSF_OFFSET_OVERRIDE, &v));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 40}}), heard_.events) << "the same value: no notice";

    v = 0;
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_info_set(sc, 0, KEL_VAP_INFO_TSF_OFFSET_OVERRIDE, &v));
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.vap_info_get(sc, 0, KEL_VAP_INFO_TSF_OFFSET, &got));
    EXPECT_EQ(25u, got);
    EXPECT_EQ((std::pair<uint32_t, uint32_t>{1, 25}), heard_.events.back());
    // The effective offset can be read but not set, and an unknown item such as 3 can't be read
    // either.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.vap_info_set(sc, 0, KEL_VAP_INFO_TSF_OFFSET, &v));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.vap_info_get(sc, 0, 3, &got));
    EXPECT_EQ(0, sc->sc_ops.dereg_vap_info_notify(sc, 0));
}

// Id 1 is refused because no vap was created there: the check covers empty slots as well as
// numbers out of range.
TEST_F(VapInfoTest, InvalidInterfaceIdsAreRefused)
{
    uint32_t got = 0;
    for (uint32_t id : {255u, 8u, 1u})
        EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.vap_info_get(sc, id, KEL_VAP_INFO_TSF_OFFSET, &got)) << id;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.reg_vap_info_notify(sc, 255, 1, on_info, &heard_));
}

// A vap has room for one listener. A second registration, even an identical one, fails until the
// first is removed, which also clears the event mask.
TEST_F(VapInfoTest, SecondRegistrationWaitsForTheFirstToLeave)
{
    ASSERT_EQ(STATUS_SUCCESS, sc->sc_ops.reg_vap_info_notify(sc, 0, 1, on_info, &heard_));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, sc->sc_ops.reg_vap_info_notify(sc, 0, 1, on_info, &heard_));
    EXPECT_EQ(0, sc->sc_ops.dereg_vap_info_notify(sc, 0));
    EXPECT_EQ(0u, static_cast<kel_vap_info_rec*>(avp_->av_vap_info)->vi_event_mask);
    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.reg_vap_info_notify(sc, 0, 1, on_info, &heard_));
    EXPECT_EQ(0, sc->sc_ops.dereg_vap_info_notify(sc, 0));
}

int tx_bcn_calls;
void on_tx_bcn(void*, uint32_t, uint32_t) { tx_bcn_calls++; }

TEST_F(VapInfoTest, BeaconTransmitNotificationNeedsItsRecord)
{
    // The counter is global because the callback gets no argument here, so a value left from an
    // earlier run must be cleared.
    tx_bcn_calls = 0;
    ASSERT_NE(nullptr, sc->sc_notify_tx_bcn);
    EXPECT_EQ(0, sc->sc_ops.reg_notify_tx_bcn(sc, on_tx_bcn, nullptr));
    kel_notify_tx_bcn(sc);
    EXPECT_EQ(1, tx_bcn_calls);
    EXPECT_EQ(0, sc->sc_ops.dereg_notify_tx_bcn(sc));
    kel_notify_tx_bcn(sc);
    EXPECT_EQ(1, tx_bcn_calls);

    void* rec = sc->sc_notify_tx_bcn;
    // Taking the record away shows both calls answering -1 without one. The pointer is put back at
    // the end so that the teardown finds the device as it was.
    sc->sc_notify_tx_bcn = nullptr;
    EXPECT_EQ(-1, sc->sc_ops.dereg_notify_tx_bcn(sc));
    EXPECT_EQ(-1, sc->sc_ops.reg_notify_tx_bcn(sc, on_tx_bcn, nullptr));
    sc->sc_notify_tx_bcn = rec;
}

}  // namespace
}  // namespace lmac_test
