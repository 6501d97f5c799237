// kr7100 periodic calibration on the simulated kr7100: the IQ measurement
// read back into the correction, the noise floor against the image's
// threshold and through the channel's history, the load back into the
// baseband, and the RF-gain probe moving the ladder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/kel_hal_channels.h"
#include "hal/kr7100/kr7100_reset.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "tests/hal/kr7100/kr7100_fixture.h"

namespace {

using kr7100_test::Kr7100Test;

// Fixture for calibration on one prepared channel. A test attaches a chip, sets calibration state
// and registers by hand, runs calibrate() or a kr7100 function, then checks driver state, the
// channel entry, registers and printed messages.
class Kr7100Cal : public Kr7100Test {
protected:
    /* MAC 5 with a kr7120 radio (ladder 2) or MAC 10 (kr7140), the channel
       current and in the list. */
    void attach_chip(uint32_t mac, uint32_t rev, uint8_t radio, uint16_t mhz, uint32_t flags)
    {
        make_chip(chip_of(mac, rev, radio));
        ASSERT_NE(attach(), nullptr) << status_;
        capture_prints();
        kel_hal_chan_entry e{};
        e.channel = mhz;
        e.channel_flags = flags;
        // The filtered value and chain 0 of the whole history start at the same -96, so a change
        // in either comes from the call under test.
        for (auto& r : e.nf_history.nf_cal_buffer)
            r[0] = -96;
        e.nf_history.nf_per_chain[0] = -96;
        kh()->kh_channels[0] = e;
        kh()->kh_nchan = 1;
        // kh_curchan points into the table, not at the local copy, so entry() and the current
        // channel are one object. attach_chip rewrites that slot, so a test sets its own entry
        // fields after this call.
        kh()->kh_curchan = &kh()->kh_channels[0];
        chan_ = kel_channel{mhz, flags, 0, 0, 0, 0, 0, 0};
        // -85 lies between the readings the tests use: -95 stays below it and is stored, -80 is
        // above it and counts as interference.
        for (uint32_t m = 0; m < 3; m++)
            k()->kh_eeImage.pair3_lo[m] = -85;   // the noise-floor thresholds
    }
    kel_hal_chan_entry& entry() { return kh()->kh_channels[0]; }
    bool calibrate()
    {
        done_ = false;
        // Seeded with a nonzero value so that a test expecting 0 shows the calibration really
        // wrote it.
        sched_ = 7;
        return kh()->kh_calibration(kh(), &chan_, 1, true, &done_, false, &sched_);
    }
    uint32_t reg(uint32_t r) { return chip().bus().peek(r); }
    // Counts reads in the bus log, so a test calls log_registers() before the code it measures.
    uint32_t reads_of(uint32_t r) const
    {
        uint32_t n = 0;
        for (const auto& a : chip_->bus().log())
            n += !a.write && a.offset == r;
        return n;
    }
    kel_channel chan_{};
    bool done_ = false;
    uint32_t sched_ = 0;
};

TEST_F(Kr7100Cal, IqMeasurementIntoTheCorrection)
{
    attach_chip(10, 5, 0x62, 5180, CHANNEL_A);
    // State 1 is a measurement in progress and state 2 a finished one. Clearing 0x9920, with its
    // bit 16, makes this call find the measurement complete and take up the results below.
    k()->kh_iqCalState = 1;
    chip().bus().poke(0x9920, 0);
    // In integers 1300 + 1280 = 2580 and 2580 / 128 = 20, which gives -100 / 20 = -5 for i_coff;
    // 2600 / 20 = 130, less 128, gives 2 for q_coff.
    chip().bus().poke(0x9C10, 2600);
    chip().bus().poke(0x9C14, 2560);
    chip().bus().poke(0x9C18, 100);
    ASSERT_TRUE(calibrate());
    EXPECT_TRUE(done_);
    EXPECT_EQ(sched_, 0u);
    EXPECT_EQ(k()->kh_iqCalState, 2u);
    EXPECT_EQ(entry().iq_cal_valid, 1u);
    EXPECT_EQ(entry().i_coff, -5) << "-100 / ((1300 + 1280) / 128)";
    EXPECT_EQ(entry().q_coff, 2) << "2600 / 20 - 128";
    // The correction is packed as q in the low five bits, i in the six bits from bit 5, and bit 11
    // set with them. In six bits -5 is 64 - 5 = 0x3B.
    EXPECT_EQ(reg(0x9920) & 0xFFF, (0x3Bu << 5) | 2u | (1u << 11));

    /* Implausible: done, idle, nothing stored. */
    attach_chip(10, 5, 0x62, 5180, CHANNEL_A);
    k()->kh_iqCalState = 1;
    // 100 / 2 + 100 / 2 = 100, and 100 / 128 is 0 in integers, so these powers leave no usable
    // divisor for a correction.
    chip().bus().poke(0x9C10, 100);
    chip().bus().poke(0x9C14, 100);
    ASSERT_TRUE(calibrate());
    EXPECT_TRUE(done_);
    EXPECT_EQ(k()->kh_iqCalState, 0u);
    EXPECT_EQ(entry().iq_cal_valid, 0u);
}

TEST_F(Kr7100Cal, IqPowersOfZeroRestartTheMeasurementAtMostTenTimes)
{
    attach_chip(10, 5, 0x62, 5180, CHANNEL_A);
    k()->kh_iqCalState = 1;
    chip().set_iq_reads(-1);
    log_registers();
    ASSERT_TRUE(calibrate());
    // Each attempt reads the power once and restarts the measurement once. The limit keeps a chip
    // that reports nothing but zero from holding the calibration in this loop, and the state then
    // falls back to idle.
    EXPECT_EQ(reads_of(0x9C10), 10u);
    uint32_t restarts = 0;
    // Bit 16 starts a measurement, so adding up that bit counts the starts and ignores other
    // writes to the register.
    for (uint32_t v : writes_to(0x9920))
        restarts += (v >> 16) & 1;
    EXPECT_EQ(restarts, 10u);
    EXPECT_EQ(k()->kh_iqCalState, 0u);
}

TEST_F(Kr7100Cal, IqStateAndChannelDecideTheNextMeasurement)
{
    // The state, the stored correction and the channel type decide together. In the first case
    // done is true although a new measurement has just started: it reports the finished one, and
    // the new one is left to a later call.
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t state;
        uint32_t valid;
        bool running;       // 0x9920 bit 16 still set
        bool started;
        bool done;
    } cases[] = {
        {"measured, channel without a correction", CHANNEL_A, 2, 0, false, true, true},
        {"measured, correction kept", CHANNEL_A, 2, 1, false, false, true},
        {"11b never measures", CHANNEL_B, 2, 0, false, false, true},
        {"idle", CHANNEL_A, 0, 0, false, false, true},
        {"still running", CHANNEL_A, 1, 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        attach_chip(5, 6, 0x36, c.flags == CHANNEL_B ? 2412 : 5180, c.flags);
        k()->kh_iqCalState = c.state;
        // Set after attach_chip, which replaces the whole entry and would clear the flag again.
        entry().iq_cal_valid = c.valid;
        chip().bus().poke(0x9920, c.running ? 1u << 16 : 0);
        // Compared as a difference, so starts made before the calibration do not count.
        const uint32_t starts = chip().iq_starts();
        ASSERT_TRUE(calibrate());
        EXPECT_EQ(chip().iq_starts() > starts, c.started);
        EXPECT_EQ(done_, c.done);
        if (c.started) {
            EXPECT_EQ(k()->kh_iqCalState, 1u);
        }
    }
}

TEST_F(Kr7100Cal, NoiseFloorAgainstTheThreshold)
{
    // The limit is -85 from attach_chip. -95 is under it and goes into the history; -80 is over
    // it, so the channel is flagged with CHANNEL_CW_INT and 0 is stored in place of the reading.
    struct Case {
        int16_t reading;
        bool interference;
        int16_t stored;
    } cases[] = {{-95, false, -95}, {-80, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reading);
        attach_chip(10, 5, 0x62, 5180, CHANNEL_A);
        entry().nf_history.nf_invalid_count = 1;   // taken as read while the count is positive
        chip().set_noise_floor(c.reading);
        // poke only sets the register, while the bus read after it lets the simulated measurement
        // move on; its value is not needed. Without that read the calibration would not start from
        // a finished measurement.
        chip().bus().poke(0x9860, 0x2 | (1u << 15) | (1u << 17));
        (void)chip().bus().mmio_read32(0x9860);   // the measure finishes
        ASSERT_TRUE(calibrate());
        EXPECT_EQ(entry().nf_history.nf_cal_buffer[0][0], c.stored);
        EXPECT_EQ((entry().channel_flags & CHANNEL_CW_INT) != 0, c.interference);
        EXPECT_EQ(printed("noise floor failed detected"), c.interference);
    }
}

TEST_F(Kr7100Cal, HistoryMedianAndTheInvalidRun)
{
    // The history update works on the entry alone, so this test attaches no chip.
    kel_hal_chan_entry h{};
    for (auto& r : h.nf_history.nf_cal_buffer)
        r[0] = -100;
    h.nf_history.nf_per_chain[0] = -100;
    // Sorted, these are -97, -96, -96, -95, -94, so the middle one is -96. Putting 0 in place of
    // the oldest -96 gives -97, -96, -95, -94, 0 and moves the middle to -95.
    for (int16_t r : {-96, -95, -97, -94, -96})
        kr7100NfHistoryUpdate(&h, r);
    EXPECT_EQ(h.nf_history.nf_per_chain[0], -96);
    kr7100NfHistoryUpdate(&h, 0);
    EXPECT_EQ(h.nf_history.nf_per_chain[0], -95) << "a failed measurement (0) replaces the oldest reading; the median stays plausible";

    // While the count is positive, a reading within -140..-62, both ends included, becomes the
    // filtered value at once and lowers the count by one. A reading outside leaves the value alone
    // and puts the count back to 5, so the run here goes 3, 2, 5, 4.
    h.nf_history.nf_invalid_count = 3;
    kr7100NfHistoryUpdate(&h, -62);
    EXPECT_EQ(h.nf_history.nf_per_chain[0], -62);
    EXPECT_EQ(h.nf_history.nf_invalid_count, 2);
    kr7100NfHistoryUpdate(&h, -61);
    EXPECT_EQ(h.nf_history.nf_per_chain[0], -62) << "outside -140..-62: kept";
    EXPECT_EQ(h.nf_history.nf_invalid_count, 5);
    kr7100NfHistoryUpdate(&h, -140);
    EXPECT_EQ(h.nf_history.nf_per_chain[0], -140);
    EXPECT_EQ(h.nf_history.nf_invalid_count, 4);
}

TEST_F(Kr7100Cal, LoadWritesTheFilteredValueAndStuckLoadLeavesBits15And17Clear)
{
    attach_chip(10, 5, 0x62, 5180, CHANNEL_A);
    entry().nf_history.nf_per_chain[0] = -100;
    // Both bits are set beforehand, so the end state tells the two outcomes apart: a completed
    // load has them set again, a timed-out load leaves them clear.
    chip().bus().poke(0x9860, (1u << 15) | (1u << 17));
    log_registers();
    kr7100LoadNF(kh(), &entry());
    const auto nf = writes_to(0x9864);
    ASSERT_EQ(nf.size(), 2u);
    EXPECT_EQ(nf[0] & 0x1FF, (uint32_t)(-200) & 0x1FF) << "twice the filtered value";
    // 0x19C is -100 in nine bits, or -50 at the doubled scale. This second write follows the load
    // of the real value, so the register does not keep the filtered floor.
    EXPECT_EQ(nf[1] & 0x1FF, 0x19Cu);
    EXPECT_EQ(reg(0x9860) & ((1u << 15) | (1u << 17)), (1u << 15) | (1u << 17));
    EXPECT_EQ(chip().nf_loads(), 1u);

    // From here the load does not complete, so the wait runs out and prints its timeout.
    chip().set_nf_load_reads(-1);
    kr7100LoadNF(kh(), &entry());
    EXPECT_TRUE(printed("TIMEOUT while waiting for nf to load"));
    EXPECT_EQ(reg(0x9860) & ((1u << 15) | (1u << 17)), 0u);
}

TEST_F(Kr7100Cal, UnfinishedNoiseFloorReadsZeroAndUnknownChannelFails)
{
    attach_chip(10, 5, 0x62, 5180, CHANNEL_A);
    // With a positive count a plausible reading would replace the filtered value directly, so the
    // unchanged -96 shows that the unfinished measurement was rejected.
    entry().nf_history.nf_invalid_count = 1;
    chip().set_nf_measure_reads(-1);
    chip().bus().mmio_write32(0x9860, 2 | (1u << 15) | (1u << 17));
    EXPECT_EQ(kr7100GetNf(kh(), &entry()), -96) << "0 is outside the window: the filtered value stays";
    EXPECT_TRUE(printed("NF did not complete in calibration window"));

    // The list holds only 5180, so 5200 finds no entry. done starts as true to show that the
    // failing call clears it, and this path is also run with a null schedule pointer.
    kel_channel other{5200, CHANNEL_A, 0, 0, 0, 0, 0, 0};
    bool done = true;
    EXPECT_FALSE(kh()->kh_calibration(kh(), &other, 1, true, &done, false, nullptr));
    EXPECT_FALSE(done);
    EXPECT_TRUE(printed("no mapping"));
}

TEST_F(Kr7100Cal, GainProbeRequestedOnTheChipsThatNeedIt)
{
    // Both the MAC and the radio matter: MAC 5 probes on 5 GHz with either radio, on 2 GHz only
    // with radio 0x36, and MAC 10 does not probe.
    struct Case {
        uint32_t mac, rev;
        uint8_t radio;
        uint16_t mhz;
        uint32_t flags;
        bool probe;
    } cases[] = {
        {5, 6, 0x36, 5180, CHANNEL_A, true},
        {5, 6, 0x36, 2412, CHANNEL_G, true},   // kr7120: OFDM on 2 GHz too
        {5, 6, 0x17, 2412, CHANNEL_G, false},  // kr7110: 5 GHz only
        {5, 6, 0x17, 5180, CHANNEL_A, true},
        {10, 5, 0x62, 5180, CHANNEL_A, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "MAC " << c.mac << " radio " << (int)c.radio << " at " << c.mhz);
        attach_chip(c.mac, c.rev, c.radio, c.mhz, c.flags);
        k()->kh_powerOffset = 2;
        k()->kh_highestRatePower = 30;
        log_registers();
        ASSERT_TRUE(calibrate());
        EXPECT_EQ(!writes_to(0x9930).empty(), c.probe);
        if (c.probe) {
            // The power is 30 + 2 = 32 in the six bits from bit 9, giving 0x4000; bit 15 makes the
            // request, so the last write is 0xC000.
            EXPECT_EQ(writes_to(0x9930).back(), (32u << 9 & 0x7E00) | 0x8000);
            EXPECT_EQ(k()->kh_rfGainState, 1u);
        }
    }
}

TEST_F(Kr7100Cal, GainProbeMovesTheLadder)
{
    attach_chip(5, 6, 0x36, 5180, CHANNEL_A);   // ladder 2, step 1, triggers 20 and 85
    kr7100_gain_state& g = k()->kh_gainLadder;
    ASSERT_EQ(g.step_index, 1u);

    /* Probe still pending. */
    chip().set_gain_probe(90, 1, -1);
    kr7100RequestGainProbe(kh());
    EXPECT_EQ(kh()->kh_get_rf_gain(kh()), 1u);

    chip().set_gain_probe(90, 1);
    kr7100RequestGainProbe(kh());
    // Set to finished so the check below can see that a gain change sends the IQ state back to
    // idle.
    k()->kh_iqCalState = 2;
    EXPECT_EQ(kh()->kh_get_rf_gain(kh()), 2u);
    EXPECT_EQ(g.step_index, 0u);
    // Each move lowers the target by twice the next step's gain less the current one's. Step 0 has
    // gain 6 and step 1 gain 0, so going up takes 12 off 90, and going back down adds 12 to 10.
    EXPECT_EQ(g.target_gain, 78u) << "90 - 2 x (6 - 0)";
    EXPECT_STREQ(g.cur_step->name, "FG7");
    EXPECT_EQ(k()->kh_iqCalState, 0u);
    // The message names the step being left, FG6, while cur_step already points at FG7.
    EXPECT_TRUE(printed("Adding gain: currG=90 [FG6]"));

    /* Already at the top. */
    messages_.clear();
    kr7100RequestGainProbe(kh());
    EXPECT_EQ(kh()->kh_get_rf_gain(kh()), 0u);
    EXPECT_TRUE(printed("Max gain limit."));
    EXPECT_EQ(g.step_index, 0u);

    /* Low reading: the ladder steps down until the target clears the trigger. */
    chip().set_gain_probe(10, 1);
    kr7100RequestGainProbe(kh());
    EXPECT_EQ(kh()->kh_get_rf_gain(kh()), 2u);
    EXPECT_EQ(g.step_index, 1u);
    EXPECT_EQ(g.target_gain, 22u) << "10 - 2 x (0 - 6)";

    /* Inside the triggers: nothing moves. */
    chip().set_gain_probe(50, 1);
    kr7100RequestGainProbe(kh());
    EXPECT_EQ(kh()->kh_get_rf_gain(kh()), 0u);
    EXPECT_EQ(g.step_index, 1u);
    EXPECT_EQ(kh()->kh_get_rf_gain(kh()), 0u) << "no probe requested: the state as it is";
}

TEST_F(Kr7100Cal, TheAnalogMajorChoosesTheLadderAndItsTriggers)
{
    attach_chip(5, 6, 0x17, 5180, CHANNEL_A);
    struct Case {
        uint32_t analog_rev;
        uint32_t steps, step, low, high;
        const char* name;
    } cases[] = {
        {0x2F, 9, 4, 20, 35, "FG4"},   // major 2: ladder 1
        {0x30, 8, 1, 20, 85, "FG6"},   // major 3 begins the kr7120 range
        {0x6F, 8, 1, 20, 85, "FG6"},   // major 6 ends it
        {0x70, 9, 4, 20, 35, "FG4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "analog revision " << c.analog_rev);
        // Only the revision changes and the chip stays attached, so the ladder follows this value
        // alone. The high four bits are the major: 3 to 6 select the eight-step ladder, 2 and 7
        // the nine-step one.
        kh()->kh_analog_5ghz_rev = c.analog_rev;
        kr7100InitGainLadder(kh());
        const kr7100_gain_state& g = k()->kh_gainLadder;
        EXPECT_EQ(kr7100GainLadderOf(kh())->count, c.steps);
        EXPECT_EQ(g.step_index, c.step);
        // cur_step points into the ladder's own table and must match step_index; code that moves
        // one has to move the other.
        EXPECT_EQ(g.cur_step, &kr7100GainLadderOf(kh())->steps[c.step]);
        EXPECT_STREQ(g.cur_step->name, c.name);
        EXPECT_EQ(g.low_trigger, c.low);
        EXPECT_EQ(g.high_trigger, c.high);
        EXPECT_EQ(g.active, 1u);
    }
}

/* The ladder walks while the target still sits on a trigger, not just past
   it; a reading on a trigger moves it, one inside does not. Ladder 1 from
   step 4 (gain 0): steps 3..0 add 1, 3, 4, 6; steps 5, 6 take -2, -3. */
TEST_F(Kr7100Cal, TheLadderWalksUntilTheTargetLeavesTheTriggers)
{
    attach_chip(5, 6, 0x17, 5180, CHANNEL_A);   // ladder 1: triggers 20 and 35
    // Result 1 is a move towards step 0, 2 a move away from it, and 0 no move. For 37, step 3
    // takes off 2 x 1 and leaves 35, then step 2 takes off 2 x (3 - 1) and leaves 31.
    struct Case {
        uint32_t current;
        int32_t result;
        uint32_t step, target;
    } cases[] = {
        {37, 1, 2, 31},   // 37 -> 35, still on the trigger -> 31
        {35, 1, 3, 33},   // on the high trigger
        {34, 0, 4, 0},
        {21, 0, 4, 0},
        {20, 2, 5, 24},   // on the low trigger
        {16, 2, 6, 22},   // 16 -> 20, still on the trigger -> 22
    };
    for (const Case& c : cases) {
        kr7100_gain_state& g = k()->kh_gainLadder;
        g.step_index = 4;
        g.low_trigger = 20;
        g.high_trigger = 35;
        // Cleared for each case, so a target of 0 in the table means the walk did not touch it.
        g.target_gain = 0;
        g.current_gain = c.current;
        // Asked before kr7100AdjustGain, which moves the state. The two must agree, as a need
        // reported without a move, or the reverse, would mislead the caller.
        EXPECT_EQ(kr7100GainNeedsAdjust(kh(), &g), c.result != 0) << c.current;
        EXPECT_EQ(kr7100AdjustGain(kh(), &g), c.result) << c.current;
        EXPECT_EQ(g.step_index, c.step) << c.current;
        EXPECT_EQ(g.target_gain, c.target) << c.current;
    }
}

TEST_F(Kr7100Cal, CckProbeReadingAddsTheImageDelta)
{
    attach_chip(5, 6, 0x17, 5180, CHANNEL_A);   // ladder 1: step 4, triggers 20 and 35
    kr7100_gain_state& g = k()->kh_gainLadder;
    k()->kh_eeImage.g_split_hi5 = 7;
    // The second argument of set_gain_probe marks a CCK reading. PHY revision 0x42 adds the
    // image's 7 for 37, while 0x41 adds a fixed 5 for 35.
    struct Case {
        uint32_t phy_rev;
        uint32_t gain;
    } cases[] = {{0x42, 30 + 7}, {0x41, 30 + 5}};
    for (const Case& c : cases) {
        kh()->kh_phy_rev = (uint16_t)c.phy_rev;
        chip().set_gain_probe(30, 2);
        kr7100RequestGainProbe(kh());
        (void)kh()->kh_get_rf_gain(kh());
        // The corrected reading is kept in current_gain. The walk works on target_gain, so this
        // check holds even though 37 and 35 both reach the high trigger.
        EXPECT_EQ(g.current_gain, c.gain);
    }
}

/* Outside the kr7120 class the 6-bit field at bit 37 of bank 7 sets the
   plausible windows: 63 gives [0, 50] with triggers 20 and 35, another value
   f gives [0, f + 4] and [64, 114] with triggers 0 and 119. */
TEST_F(Kr7100Cal, TheBank7FieldSetsTheReadbackWindowsOutsideTheKr7120Class)
{
    attach_chip(5, 6, 0x17, 5180, CHANNEL_A);   // ladder 1
    // The backend hands out its bank as const. The cast lets the test edit the bank that
    // kr7100InitGainLadder reads, not a copy of it.
    auto* b7 = const_cast<uint32_t*>(k()->kh_rfBackend.getRfBank(kh(), 7));
    ASSERT_NE(b7, nullptr);
    // Field 10 gives the windows [0, 14] and [64, 114]: 60 falls between them and is ignored, and
    // 114 is accepted but lies under the trigger of 119. A reading of 0 is accepted and sits on
    // the low trigger.
    struct Case {
        uint32_t field, gain, state;
    } cases[] = {
        {63, 50, 2},   // plausible, above the high trigger
        {63, 51, 0},   // past the window
        {10, 0, 2},    // plausible, on the low trigger 0
        {10, 60, 0},   // between the windows: no move
        {10, 114, 0},  // plausible, inside the triggers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "field " << c.field << " gain " << c.gain);
        kr7200ModifyRfBits(b7, c.field, 6, 37, 0);
        // The windows and triggers are worked out here, so this must follow the bank edit. It also
        // puts the ladder back at its starting step after a case that moved it.
        kr7100InitGainLadder(kh());
        chip().set_gain_probe(c.gain, 1);
        kr7100RequestGainProbe(kh());
        EXPECT_EQ(kh()->kh_get_rf_gain(kh()), c.state);
    }
}

TEST_F(Kr7100Cal, ChannelListSeedsTheHistoryWithTheFamilysNoiseFloor)
{
    make_chip(chip_of(10, 5, 0x62));
    ASSERT_NE(attach(), nullptr);
    std::vector<kel_channel> chans(256);
    uint32_t n = 0, nclasses = 0;
    uint8_t classes[32];
    // The list is built by the driver and not by attach_chip, since the seeding done on this path
    // is what the test checks.
    ASSERT_TRUE(kel_hal_init_channels(kh(), chans.data(), 256, &n, classes, sizeof classes, &nclasses, 840,
                                      0xFFFFFFFF, false, false));
    kel_hal_chan_entry* e = kel_hal_checkchannel(kh(), &chans[0]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nf_history.nf_per_chain[0], -85);
    for (uint32_t i = 0; i < KH_NF_HIST_LEN; i++)
        EXPECT_EQ(e->nf_history.nf_cal_buffer[i][0], -85);
    log_registers();
    // Loaded before any measurement has run, so the value can come only from the seed: -85 doubled
    // is -170, or 0x156 in nine bits.
    kr7100LoadNF(kh(), e);
    ASSERT_FALSE(writes_to(0x9864).empty());
    EXPECT_EQ(writes_to(0x9864)[0] & 0x1FF, (uint32_t)(-170) & 0x1FF) << "twice -85 loaded, not 0";
}

TEST(Kr7100RfField, ReadsWhatTheBankProgrammingWrites)
{
    // Each word carries eight field bits per lane. Positions count from 1, so bit 32 has index 31:
    // word 3, bit 7. Bits 33 to 35 continue in word 4.
    uint32_t bank[8] = {};
    // The arguments are value, width, first bit and lane. A field is stored highest bit first, so
    // 0b1011 puts its leading 1 at bit 32 and 0, 1, 1 at bits 33 to 35.
    kr7200ModifyRfBits(bank, 0b1011, 4, 32, 0);   // across a word boundary
    kr7200ModifyRfBits(bank, 1, 1, 36, 1);
    kr7200ModifyRfBits(bank, 45, 6, 37, 0);
    EXPECT_EQ(bank[3], 0x80u) << "bit 32 is word 3's top bit of lane 0: the field's first bit, reversed";
    EXPECT_EQ(kr7100ReadRfField(bank, 4, 32, 0), 0b1011u);
    EXPECT_EQ(kr7100ReadRfField(bank, 1, 36, 1), 1u);
    EXPECT_EQ(kr7100ReadRfField(bank, 1, 36, 0), 0u) << "lanes apart";
    EXPECT_EQ(kr7100ReadRfField(bank, 6, 37, 0), 45u);
    // Bit 36 of lane 0 lies between the field at 32 to 35 and the one starting at 37, so a write
    // that is one bit off would disturb a neighbour.
    kr7200ModifyRfBits(bank, 1, 1, 36, 0);
    EXPECT_EQ(kr7100ReadRfField(bank, 1, 36, 0), 1u);
    EXPECT_EQ(kr7100ReadRfField(bank, 4, 32, 0), 0b1011u) << "neighbours untouched";
    // A null bank, a first bit of 0 and a width of 0 all read as 0, so a caller cannot tell them
    // from a field that holds 0.
    EXPECT_EQ(kr7100ReadRfField(nullptr, 4, 32, 0), 0u);
    EXPECT_EQ(kr7100ReadRfField(bank, 4, 0, 0), 0u) << "fields are numbered from bit 1";
    EXPECT_EQ(kr7100ReadRfField(bank, 0, 32, 0), 0u);
}

}  // namespace
