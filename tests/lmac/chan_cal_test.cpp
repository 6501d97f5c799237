// Channel change, the scan hooks and periodic calibration: when a channel
// set resets the chip and whether fast, what a failed set leaves behind,
// frames offered while the set runs, and which calibrations the work item
// runs and how often its timer fires.
#include <algorithm>

#include "tests/lmac/txrx_fixture.h"

namespace lmac_test {
namespace {

// Drives channel sets, the scan hooks and periodic calibration on a simulated chip, judging them
// by the hardware calls recorded. Bring-up leaves the device open on 5180 MHz with the call log
// empty, so counts start from there. Tests about overlap use the on_reset hook, which runs inside
// the chip reset and can offer a frame or try a second set at that point. The calibration tests
// set all time stamps to the present, move the simulated clock and call kel_calibrate themselves.
// This constant is the capability that decides whether a set after a scan stays fast.
constexpr uint32_t kCapBtMci = 118;

class ChanTest : public TxRxTest {
protected:
    void up(bool edma = false)
    {
        data_path_up(edma);
        // Full sleep at attach asked for a full reset; the open did it.
        sc->sc_flags2 &= ~KEL_F2_FULL_RESET;
        // Drops the calls made by attach and open, so that a count of one reset means the one
        // caused by the test.
        hal_state().calls.clear();
        kel_fake::services().calls.clear();
    }
    NTSTATUS set(uint16_t freq, uint32_t flags)
    {
        // Zeroed first, so the requested channel carries no calibration or pre-distortion state
        // over from the current one.
        kel_channel c{};
        c.channel = freq;
        c.channel_flags = flags;
        return sc->sc_ops.set_channel(sc, &c, 0, 0);
    }
    // False also when there was no reset at all, so a test expecting a full reset has to check the
    // reset count as well.
    bool last_reset_fast() { return !hal_state().reset_fast.empty() && hal_state().reset_fast.back(); }
    bool printed(const std::string& fragment)
    {
        for (const plat::DebugPrint& p : plat::debug_prints())
            if (p.text.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    const std::vector<kel_fake::TxCompletion>& done() { return kel_fake::callbacks().tx_completions; }
};

TEST_F(ChanTest, TheSameChannelWithTheSameFlagsOnlyPrints)
{
    up();
    plat::capture_debug_prints(true);
    config_.debug_mask = 0;
    // With the general mask at 0, this single bit lets the channel set's start and end messages
    // through.
    kdl_print_mask_set_bit(sc->sc_print.mask, 22, true);
    EXPECT_EQ(STATUS_SUCCESS, set(5180, CHANNEL_A | CHANNEL_HT20));
    EXPECT_EQ(0u, hal_state().count("reset"));
    EXPECT_EQ(0u, hal_state().count("set_interrupts"));
    EXPECT_TRUE(printed("5180 MHz")) << "the start print";
    EXPECT_TRUE(printed("func end"));
    // Same frequency but without HT20: the flags are part of the comparison, so this one does
    // reset.
    EXPECT_EQ(STATUS_SUCCESS, set(5180, CHANNEL_A));
    EXPECT_EQ(1u, hal_state().count("reset")) << "other flags: a reset";
}

TEST_F(ChanTest, ANewChannelResetsFastAndBringsTheDeviceBack)
{
    cap(83);
    up();
    kel_gen_timer* timer = kel_gen_timer_alloc(sc, 0, kel_stub_zero_ap, kel_stub_zero_ap, nullptr, sc);
    ASSERT_NE(nullptr, timer);
    // Started before the set, to show that a running timer survives the chip reset.
    kel_gen_timer_start(sc, timer, 0x5000, 100);
    EXPECT_EQ(STATUS_SUCCESS, set(2437, CHANNEL_G | CHANNEL_HT20));
    ASSERT_EQ(1u, hal_state().count("reset"));
    EXPECT_TRUE(last_reset_fast());
    EXPECT_EQ(2437, sc->sc_curchan.channel);
    EXPECT_EQ(CHANNEL_G | CHANNEL_HT20, sc->sc_curchan.channel_flags);
    auto tables = hal_state().only("get_rate_table");
    ASSERT_FALSE(tables.empty());
    // The last table asked for belongs to the new channel; earlier requests may be for other
    // modes.
    EXPECT_EQ(KH_MODE_11G, tables.back().a) << "the follow-up sets up the new channel's mode";
    EXPECT_EQ(sc->sc_imask, hal_state().imask);
    EXPECT_EQ(0, sc->sc_hold_reset);
    EXPECT_EQ(1, sc->sc_rx_started);
    auto starts = hal_state().only("start_generic_timer");
    // The first start is the test's own and the second comes from the set, with the same start
    // time of 0x5000.
    ASSERT_EQ(2u, starts.size()) << "the started timer is programmed again";
    EXPECT_EQ(0x5000u, starts[1].b);
    // The timer belongs to the test, so it is stopped and freed here before the fixture closes the
    // device.
    kel_gen_timer_stop(sc, timer);
    kel_gen_timer_free(sc, timer);
    auto cov = hal_state().only("set_coverage_class");
    ASSERT_EQ(1u, cov.size());
    EXPECT_EQ(0u, cov[0].a) << "2 GHz: class 0";
}

struct ScanCase {
    const char* desc;
    bool mci;
    bool fast_after;
};

class ScanTest : public ChanTest, public ::testing::WithParamInterface<ScanCase> {};

const ScanCase kScanCases[] = {
    {"without capability 118 the next set is a full reset", false, false},
    {"with it the next set stays fast", true, true},
};

TEST_P(ScanTest, AfterAScanTheNextSetIsFastOnlyWithTheMessageCoexistenceInterface)
{
    const ScanCase& c = GetParam();
    // Announced before up(), so that the capability is there from attach on.
    if (c.mci)
        cap(kCapBtMci);
    up();
    // A recognisable BSSID byte and association id, so that their return at scan end can be told
    // from the broadcast address and id 0 used while scanning.
    sc->sc_curbssid[0] = 0x02;
    sc->sc_curaid = 5;
    sc->sc_ops.scan_start(sc);
    EXPECT_TRUE(sc->sc_flags & KEL_F_SCANNING);
    ASSERT_FALSE(hal_state().associds.empty());
    EXPECT_EQ(std::vector<uint8_t>(6, 0xFF), hal_state().associds.back().first) << "broadcast BSSID while scanning";
    EXPECT_EQ(0, hal_state().associds.back().second);
    sc->sc_ops.scan_end(sc);
    EXPECT_FALSE(sc->sc_flags & KEL_F_SCANNING);
    EXPECT_EQ(0x02, hal_state().associds.back().first[0]) << "the current BSSID back";
    EXPECT_EQ(5, hal_state().associds.back().second);
    // Differs from the current 5180 MHz; the same channel and flags would return without any reset
    // to look at.
    EXPECT_EQ(STATUS_SUCCESS, set(5200, CHANNEL_A | CHANNEL_HT20));
    EXPECT_EQ(c.fast_after, last_reset_fast()) << c.desc;
    // Holds in both cases: a full reset request is used up by one set and does not affect the one
    // after.
    EXPECT_FALSE(sc->sc_flags2 & KEL_F2_FULL_RESET) << "a set clears the request";
}

INSTANTIATE_TEST_SUITE_P(Capability118, ScanTest, ::testing::ValuesIn(kScanCases));

TEST_F(ChanTest, ReceiveDmaThatDidNotStopMakesTheSetAFullReset)
{
    up();
    // With receive DMA still running a fast change is ruled out, even though nothing else asked
    // for a full reset.
    hal_chip().rx_dma_stops = false;
    EXPECT_EQ(STATUS_SUCCESS, set(5200, CHANNEL_A | CHANNEL_HT20));
    ASSERT_EQ(1u, hal_state().count("reset"));
    EXPECT_FALSE(last_reset_fast());
}

struct PhyCase {
    const char* desc;
    uint32_t cleared;
};

class PhyOffTest : public ChanTest, public ::testing::WithParamInterface<PhyCase> {};

const PhyCase kPhyCases[] = {
    {"software PHY off", KEL_F_SW_PHY_ON},
    {"hardware PHY off", KEL_F_HW_PHY_ON},
};

TEST_P(PhyOffTest, AChannelSetDoesNothing)
{
    up();
    sc->sc_flags &= ~GetParam().cleared;
    // Reports success although nothing is done: a caller can't tell from the status that the
    // channel is unchanged.
    EXPECT_EQ(STATUS_SUCCESS, set(2412, CHANNEL_G));
    EXPECT_EQ(0u, hal_state().count("reset")) << GetParam().desc;
    EXPECT_EQ(5180, sc->sc_curchan.channel);
    // The PHY flag is put back so that the fixture closes the device in the state it was opened
    // in.
    sc->sc_flags |= GetParam().cleared;
}

INSTANTIATE_TEST_SUITE_P(Phys, PhyOffTest, ::testing::ValuesIn(kPhyCases));

TEST_F(ChanTest, FramesOfferedWhileTheSetRunsGoOutAfterIt)
{
    up();
    TestFrame* during = nullptr;
    // Runs in the middle of the set. The lambda refers to a local variable, so the hook is removed
    // as soon as the set returns.
    hal_state().on_reset = [this, &during] { during = send_data(); };
    EXPECT_EQ(STATUS_SUCCESS, set(5200, CHANNEL_A | CHANNEL_HT20));
    hal_state().on_reset = nullptr;
    ASSERT_NE(nullptr, during);
    EXPECT_TRUE(done().empty()) << "kept, not failed";
    // The answer 1 shows that the frame really reached the hardware queue after the reset; a frame
    // still held could not be completed here.
    ASSERT_EQ(1, kel_fake::tx_complete_frames(sc->sc_hal, (uint32_t)q_, 1, kel_tx_status{}));
    sc->sc_ops.tx_tasklet(sc);
    ASSERT_EQ(1u, done().size());
    EXPECT_EQ(&during->buf, done()[0].buf);
    EXPECT_EQ(0u, done()[0].status.flags & KEL_TXC_FAILED);
}

TEST_F(ChanTest, AFailedSetKeepsTheOldChannelMasksInterruptsAndItsKeptFramesDoNotOutliveStop)
{
    up();
    TestFrame* during = nullptr;
    hal_chip().reset_ok = false;
    hal_state().on_reset = [this, &during] { during = send_data(); };
    EXPECT_EQ(STATUS_UNSUCCESSFUL, set(5200, CHANNEL_A | CHANNEL_HT20));
    hal_state().on_reset = nullptr;
    // The chip works again from here on, so the stop below is tested by itself and not against a
    // failing reset.
    hal_chip().reset_ok = true;
    // The new channel is taken over only when the reset succeeds, so after a failure the record
    // still matches the last working set.
    EXPECT_EQ(5180, sc->sc_curchan.channel);
    EXPECT_EQ(0u, hal_state().imask) << "interrupts stay masked";
    EXPECT_EQ(0, sc->sc_hold_reset);
    EXPECT_EQ(0, sc->sc_reset_queue);
    EXPECT_EQ(1, sc->sc_rx_started) << "receive restarted";
    EXPECT_TRUE(kel_fake::services().asserted("unable to reset channel"));
    ASSERT_NE(nullptr, during);
    // Held frames go out after a successful reset. As this one failed, the frame waits, and it is
    // stop that has to hand it back marked as failed; otherwise its owner would get no completion.
    EXPECT_FALSE(IsListEmpty(&sc->sc_txq_held[q_].list)) << "kept until the next reset";

    EXPECT_EQ(STATUS_SUCCESS, sc->sc_ops.stop(sc));
    EXPECT_TRUE(IsListEmpty(&sc->sc_txq_held[q_].list));
    ASSERT_EQ(1u, done().size());
    EXPECT_EQ(&during->buf, done()[0].buf);
    EXPECT_TRUE(done()[0].status.flags & KEL_TXC_FAILED);
}

// The scanner's work item and the resource manager's timer can both change
// the channel; the second, arriving while the first resets the chip, must
// leave receive and the chip alone rather than stop and refill the FIFOs
// under the first.
TEST_F(ChanTest, ASecondSetWhileTheFirstResetsIsRefusedAndTouchesNothing)
{
    up(true);
    NTSTATUS second = STATUS_SUCCESS;
    size_t stops_before_second = 0, stops_after_second = 0;
    bool nested = false;
    hal_state().on_reset = [&] {
        // If the inner set did get as far as a reset, it would enter this hook again; the guard
        // ends that after one level.
        if (nested)
            return;
        nested = true;
        // The two counts bracket the inner call alone, because the outer set has already stopped
        // receive once by then.
        stops_before_second = hal_state().count("stop_dma_receive");
        second = set(5240, CHANNEL_A | CHANNEL_HT20);
        stops_after_second = hal_state().count("stop_dma_receive");
    };
    EXPECT_EQ(STATUS_SUCCESS, set(5200, CHANNEL_A | CHANNEL_HT20));
    hal_state().on_reset = nullptr;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, second);
    EXPECT_EQ(stops_before_second, stops_after_second) << "the refused set stops no receive";
    EXPECT_EQ(1u, hal_state().count("reset"));
    // The refused set must not leave its channel behind: 5200 from the outer call stands, not
    // 5240.
    EXPECT_EQ(5200, sc->sc_curchan.channel);
    EXPECT_EQ(0, sc->sc_hold_reset);
    // Shows that the refusal is temporary: the hold taken by the first set has been released.
    EXPECT_EQ(STATUS_SUCCESS, set(5240, CHANNEL_A | CHANNEL_HT20)) << "the next set runs once the first has ended";
    EXPECT_EQ(5240, sc->sc_curchan.channel);
}

/* ---- calibration ----------------------------------------------------------------------------- */

struct IntervalCase {
    uint32_t cal_done, ani, olpc, min_interval, expect;
};

// The expected period is the smallest limit that applies: 2000 ms while calibration is incomplete,
// the ANI period if it isn't 0, 5000 ms with temperature compensation, and the table minimum. For
// example, done with ANI 6000, compensation on and minimum 30000 gives 5000, while not done with
// minimum 1500 gives 1500.
TEST(CalInterval, TheTimerPeriodFollowsWhatIsStillNeeded)
{
    const IntervalCase cases[] = {
        {0, 0, 0, 30000, 2000}, {0, 0, 1, 30000, 2000}, {1, 0, 1, 30000, 5000}, {1, 0, 0, 30000, 30000},
        {1, 800, 1, 30000, 800}, {1, 0, 0, 1200, 1200},  {0, 0, 0, 1500, 1500},  {1, 6000, 1, 30000, 5000},
    };
    for (const IntervalCase& c : cases)
        EXPECT_EQ(c.expect, kel_cal_interval(c.cal_done, c.ani, c.olpc, c.min_interval))
            << "done " << c.cal_done << " ani " << c.ani << " olpc " << c.olpc << " min " << c.min_interval;
}

class CalTest : public ChanTest {
protected:
    void up_with_table()
    {
        // Two table entries: type bit 0x1 every 10 s, and type bits 0x6 together every 20 s. Set
        // on the next chip because the table is read during bring-up.
        next_chip().cal_intervals = {{0x1, 10000, 0}, {0x6, 20000, 0}};
        up();
        plat::run_for_ms(100);
        const uint64_t now = os_get_timestamp_ms();
        // All stamps start at the present, so the time a test lets pass is exactly the age of each
        // calibration.
        sc->sc_cal_long_time = sc->sc_cal_short_time = sc->sc_cal_ani_time = now;
        for (uint32_t i = 0; i < sc->sc_cal_interval_count; i++)
            kel_cal_entries(sc)[i].last_run = now;
        hal_state().calls.clear();
    }
};

TEST_F(CalTest, TheChipAskingForCalibrationMakesEveryTableEntryDue)
{
    up_with_table();
    // Marked complete, so that the short calibration for an unfinished one stays out of the
    // picture.
    sc->sc_cal_done = 1;
    kel_calibrate(sc);
    EXPECT_EQ(0u, hal_state().count("reset_cal_valid")) << "no entry due yet";
    // A request from the chip overrides the intervals: both entries become due although no time
    // has passed since the call before.
    hal_chip().cal_query = 1;
    kel_calibrate(sc);
    auto valid = hal_state().only("reset_cal_valid");
    ASSERT_EQ(2u, valid.size());
    EXPECT_EQ(0x1u, valid[0].a);
    EXPECT_EQ(0x6u, valid[1].a);
    // The types of both entries combined, 0x1 | 0x6.
    EXPECT_EQ(0x7u, sc->sc_cal_pending) << "every entry's types pending";
}

TEST_F(CalTest, AnEntryTheChipInvalidatesIsCalibratedAndStampedWhenItCompletes)
{
    up_with_table();
    sc->sc_cal_done = 1;
    // Ten seconds make the first entry due and leave the 20 s entry alone.
    plat::run_for_ms(10000);
    hal_chip().cal_invalid_types = 0x1;
    hal_chip().cal_completes = 0x1;
    kel_calibrate(sc);
    ASSERT_EQ(1u, hal_state().count("calibration"));
    EXPECT_EQ(0u, sc->sc_cal_pending & 0x1);
    // The stamp is the time of completion, from which the next 10 s are counted.
    EXPECT_EQ(os_get_timestamp_ms(), kel_cal_entries(sc)[0].last_run);
    EXPECT_EQ(1u, sc->sc_stats.ast_per_cal);
    EXPECT_EQ(1u, sc->sc_cal_done);
    EXPECT_EQ(10000u, sc->sc_cal_timer.period) << "complete: the table's smallest interval is the next period";
}

TEST_F(CalTest, WhileIncompleteAShortCalibrationRunsEveryTwoSecondsAtMost)
{
    up_with_table();
    hal_chip().cal_done = false;
    plat::run_for_ms(2000);
    kel_calibrate(sc);
    auto cals = hal_state().only("calibration");
    ASSERT_EQ(1u, cals.size());
    EXPECT_EQ(0u, cals[0].a) << "short, not long";
    EXPECT_EQ(2000u, sc->sc_cal_timer.period);
    // 2000 + 28000 ms since the stamps were set reaches the 30 s limit, so this run is a long one.
    plat::run_for_ms(28000);
    kel_calibrate(sc);
    cals = hal_state().only("calibration");
    ASSERT_EQ(2u, cals.size());
    EXPECT_EQ(1u, cals[1].a) << "30 s on: the long calibration";
    EXPECT_EQ(-95, sc->sc_noise_floor) << "read after the long calibration";
}

TEST_F(CalTest, TemperatureCompensationKeepsThePeriodAtFiveSecondsOrLess)
{
    cap(84);
    up_with_table();
    sc->sc_cal_done = 1;
    plat::run_for_ms(5000);
    kel_calibrate(sc);
    EXPECT_EQ(1u, hal_state().count("olpc_temp_compensation"));
    EXPECT_EQ(5000u, sc->sc_cal_timer.period);
}

TEST_F(CalTest, AnRfGainOutOfBoundsAsksTheMiniportForAReset)
{
    up_with_table();
    hal_chip().rf_gain = 2;
    // Bit 0 stands for finished training. A chip reset is coming, so the calibration has to clear
    // it.
    sc->sc_curchan.paprd_state = 1;
    plat::run_for_ms(2000);
    kel_calibrate(sc);
    EXPECT_EQ(1u, kel_fake::services().count("OsRequestReset"));
    EXPECT_EQ(1u, sc->sc_stats.ast_per_rfgain);
    EXPECT_EQ(0, sc->sc_curchan.paprd_state & 1) << "the channel needs pre-distortion training again";
}

TEST_F(CalTest, AFailedCalibrationIsCountedAndTheTimerKeepsItsShortPeriod)
{
    up_with_table();
    hal_chip().cal_ok = false;
    // Long enough for the short calibration to be due, which is needed to reach the failure at
    // all.
    plat::run_for_ms(2000);
    kel_calibrate(sc);
    EXPECT_EQ(1u, sc->sc_stats.ast_per_calfail);
    EXPECT_EQ(0u, sc->sc_cal_done);
    EXPECT_EQ(2000u, sc->sc_cal_timer.period);
}

TEST_F(CalTest, NothingIsDueWhileScanning)
{
    up_with_table();
    // Past both table intervals and the 30 s limit, so the scanning flag is the one thing holding
    // calibration back.
    plat::run_for_ms(40000);
    sc->sc_flags |= KEL_F_SCANNING;
    kel_calibrate(sc);
    sc->sc_flags &= ~KEL_F_SCANNING;
    EXPECT_EQ(0u, hal_state().count("calibration"));
}

}  // namespace
}  // namespace lmac_test
