// The kr7300 calibrations on the simulated chip: spur mitigation, the
// noise-floor history, clamp and CW test, the radio retention table access,
// receive and transmit IQ, the periodic calibration list, and the reuse of
// results kept per channel.
#include <gtest/gtest.h>

#include <string>

#include "hal/kr7300/kr7300_cal.h"
#include "hal/kr7300/kr7300_image.h"
#include "hal/kr7300/kr7300_mac.h"
#include "tests/hal/kr7300/kr7300_attached_fixture.h"

namespace kr7300_test {
namespace {

// Runs the calibration code against a simulated chip and checks what it leaves in registers, in
// the per-channel entry and in the printed messages. Tests plant inputs with poke or directly in
// kr_ and the channel entry, call a routine, then read back with peek, which bits() cuts into
// fields. The tests of the periodic list and of kept results use an attached chip instead, and
// there the order is bring_up, then reset, then the calls through kh(). The arithmetic and spur
// list tests need no chip, just a zeroed kel_hal. bits() needs a width below 32, because it shifts
// 1u by it.
uint32_t bits(uint32_t v, uint32_t lo, uint32_t width) { return (v >> lo) & ((1u << width) - 1); }

/* ---- spur mitigation ------------------------------------------------------------------------ */

struct SpurCase {
    const char* what;
    uint16_t mhz;
    uint32_t flags;
    // The bin counts differently per band: 2300 + bin at 2 GHz, so 120 is 2420 MHz, and 4800 + 5 *
    // bin at 5 GHz, so 81 is 5205 MHz. A bin of 0 means that no spur is listed.
    uint8_t bin;             // first image bin of the channel's band
    uint32_t delta_phase;    // 0x9818 bits 20-29
    uint32_t spur_freq;      // 0x9818 bits 0-19
    // One index has to land in all three registers. It is signed and kept in seven bits, so 0x69
    // stands for -23.
    uint32_t mask_index;     // 0x9C0C bits 5-11, 0xA220 bits 10-16, 0x9C10 bits 5-11
    uint32_t sub_channel;    // 0x982C bit 28
    bool on;                 // 0x980C bit 30
};

class Kr7300Spur : public Kr7300Test, public ::testing::WithParamInterface<SpurCase> {};

TEST_P(Kr7300Spur, ProgramsTheOfdmFilterForTheFirstSpurInTheChannel)
{
    const SpurCase& s = GetParam();
    make_mac(0x280, 3);
    const bool is_2g = (s.flags & CHANNEL_2GHZ) != 0;
    // The getter hands out a const pointer to the bins, so the cast is what lets the test plant a
    // spur where the mitigation code looks it up.
    const_cast<uint8_t*>(kr7300_spur_bins_get(kh(), is_2g))[0] = s.bin;
    // Without these ones, the rows that expect zeros would pass even if the routine never wrote
    // the register.
    chip().bus().poke(0x9818, 0xFFFFFFFF);  // the filter is cleared first
    kel_channel c = chan(s.mhz, s.flags);
    kr7300_spur_mitigate_ofdm(kh(), &c);
    const uint32_t r9818 = chip().bus().peek(0x9818);
    EXPECT_EQ(bits(chip().bus().peek(0x980C), 30, 1), s.on ? 1u : 0u);
    EXPECT_EQ(bits(r9818, 20, 10), s.delta_phase);
    EXPECT_EQ(bits(r9818, 0, 20), s.spur_freq);
    EXPECT_EQ(bits(chip().bus().peek(0x9C0C), 5, 7), s.mask_index);
    EXPECT_EQ(bits(chip().bus().peek(0xA220), 10, 7), s.mask_index);
    EXPECT_EQ(bits(chip().bus().peek(0x9C10), 5, 7), s.mask_index);
    EXPECT_EQ(bits(chip().bus().peek(0x982C), 28, 1), s.sub_channel);
}

// Row one has its spur 5 MHz above the centre: 5 * 512 / 11 cuts to 232, 5 * 2^18 / 5 is 0x40000
// and 5 * 16 / 5 is 16. Row two is centred on 2427, as the extension channel lies below, so its
// spur sits at -7 MHz: (-7 + 10) * 512 / 11 cuts to 139, -7 * 2^17 / 5 cuts to -183500, which is
// 0xD3334 in 20 bits, and -7 * 16 / 5 = -22.4 goes down to -23. The last row's spur, 2440 MHz, is
// 28 MHz away from 2412 and must leave the filter off.
INSTANTIATE_TEST_SUITE_P(Channels, Kr7300Spur,
                         ::testing::Values(SpurCase{"5200 HT20, spur 5205", 5200, kA20, 81, 232, 0x40000, 16, 0, true},
                                           SpurCase{"2437 HT40-, spur 2420", 2437, kG40Minus, 120, 139, 0xD3334,
                                                    0x69, 1, true},
                                           SpurCase{"no spur listed", 2437, kG20, 0, 0, 0, 0, 0, false},
                                           SpurCase{"spur outside", 2412, kG20, 140, 0, 0, 0, 0, false}));

TEST_F(Kr7300Test, TesselinOn2437KeepsTheSpurFilterBit31Clear)
{
    // Both chips get the same spur 3 MHz above the centre, so the chip version alone decides bit
    // 31. Bit 30 is checked too, to show that the register really was programmed.
    for (uint32_t mac : {0x2C0u, 0x280u}) {
        make_mac(mac, 2);
        const_cast<uint8_t*>(kr7300_spur_bins_get(kh(), true))[0] = 140;  // 2440 MHz
        kel_channel c = chan(2437, kG20);
        kr7300_spur_mitigate_ofdm(kh(), &c);
        EXPECT_EQ(bits(chip().bus().peek(0x9818), 31, 1), mac == 0x2C0 ? 0u : 1u) << std::hex << mac;
        EXPECT_EQ(bits(chip().bus().peek(0x9818), 30, 1), 1u);
    }
}

TEST_F(Kr7300Test, CckSpurFilterOfMorvathUsesItsFixedTable)
{
    // The expected frequencies fit a spur 3 MHz above 2437 and one 4 MHz below 2468, scaled by
    // 2^19 / 11. The second comes to 190650 before the sign; masked to 20 bits, the negative value
    // is 857926, the form the field holds. On 2412 nothing applies, and the field must read zero.
    const struct {
        uint16_t mhz;
        bool on;
        uint32_t freq;
    } cases[] = {{2437, true, (3u * 0x80000) / 11}, {2468, true, (uint32_t)(-(int32_t)((4u * 0x80000) / 11)) & 0xFFFFF},
                 {2412, false, 0}};
    for (const auto& k : cases) {
        // A new chip for each case keeps one channel's filter bits out of the next.
        make_mac(0x280, 3);
        kel_channel c = chan(k.mhz, kG20);
        kr7300_spur_mitigate_mrc_cck(kh(), &c);
        EXPECT_EQ(bits(chip().bus().peek(KR_PHY_AGC_CONTROL), 6, 4), k.on ? 7u : 5u) << k.mhz;
        EXPECT_EQ(bits(chip().bus().peek(0x9FCC), 0, 1), k.on ? 1u : 0u) << k.mhz;
        EXPECT_EQ(bits(chip().bus().peek(0x9FCC), 9, 20), k.freq) << k.mhz;
    }
}

TEST_F(Kr7300Test, PilotDeweightingMasksThePilotOutsideTheAllowedBand)
{
    make_mac(0x280, 3);
    /* on, weight 3, f1 2407, f2 = f3 = 2402 (no middle band), f4 2529 */
    kh()->kh_config.kc_common.kc_pilot_deweight = (1u << 31) | (3u << 28) | (127u << 21) | 5u;
    // A 20 MHz channel has pilots at subcarriers -21, -7, 7 and 21, spaced 0.3125 MHz apart. On
    // 2412 the one at -7 falls near 2409.8 MHz, above f1, so a single pilot needs masking. Its
    // index is written doubled: -42, or 0x56 in seven bits.
    kel_channel c = chan(2412, kG20);
    kr7300_spur_mitigate(kh(), &c);
    /* only the pilot at -21 (2406 MHz) lies below f1: the second mask set */
    EXPECT_EQ(bits(chip().bus().peek(0x9C0C), 17, 7), (uint32_t)(-42) & 0x7F);
    EXPECT_EQ(bits(chip().bus().peek(0xA224), 10, 7), (uint32_t)(-42) & 0x7F);
    EXPECT_EQ(bits(chip().bus().peek(0x9C0C), 12, 5), 6u);
    EXPECT_EQ(bits(chip().bus().peek(0xA224), 0, 10), 0x3Cu);
    EXPECT_EQ(bits(chip().bus().peek(0x981C), 0, 8), 0x12u);
    EXPECT_EQ(bits(chip().bus().peek(0x980C), 17, 4), 0xFu);
}

TEST(Kr7300SpurInfo, KeepsFiveValuesPerBandAndReturnsFiveGigahertzFirst)
{
    kel_hal h{};
    for (auto& p : h.kh_config.kc_spur_chans)
        p[0] = p[1] = KH_CONFIG_NOT_SET;
    // The values are tenths of a MHz. 12000 belongs to neither band, so it must not come back, and
    // the third output is 0. 52300 does not fit a signed 16-bit integer, which is why the checks
    // cast back before comparing.
    const uint16_t values[] = {24120, 52300, 12000};
    EXPECT_EQ(kr7300_set_spur_info(&h, 1, 3, values), 0u);
    int16_t out[10];
    uint32_t enable = 0;
    EXPECT_EQ(kr7300_get_spur_info(&h, &enable, 10, out), 0u);
    EXPECT_EQ(enable, 1u);
    EXPECT_EQ((uint16_t)out[0], 52300);
    EXPECT_EQ((uint16_t)out[1], 24120);
    EXPECT_EQ(out[2], 0);
    const uint16_t other[] = {25000};
    kr7300_set_spur_info(&h, 0, 1, other);
    kr7300_get_spur_info(&h, &enable, 10, out);
    EXPECT_EQ((uint16_t)out[1], 24120) << "enable 0 keeps the list";
}

/* ---- noise floor --------------------------------------------------------------------------------- */

class Kr7300NoiseFloor : public Kr7300Test {
protected:
    // The limits are nominal, minimum and maximum, in that order. kh_nf_limits has to point at one
    // band's set before the noise-floor code runs, so the 2 GHz set is selected by hand here.
    kel_hal_chan_entry* setup()
    {
        make_mac(0x280, 3);
        kr_->kh_11n.kh_nf_limits_2g = {-110, -125, -95};
        kr_->kh_11n.kh_nf_limits = &kr_->kh_11n.kh_nf_limits_2g;
        kr_->kh_11n.kh_nf_interference_delta = 30;
        return add_channel(2412, kG20);
    }
};

TEST_F(Kr7300NoiseFloor, MedianIsTheThirdLargestOfFive)
{
    kel_hal_chan_entry* e = setup();
    // In falling order these are -100, -108, -110, -112 and -118, so the third is -110. The mean,
    // -109.6, would cut to -109, so an average cannot pass for the median.
    const int16_t hist[5] = {-112, -108, -118, -100, -110};
    for (uint32_t s = 0; s < 5; s++)
        e->nf_history.nf_cal_buffer[s][0] = hist[s];
    EXPECT_EQ(kr7300_nf_hist_median(kh(), e, 0, 5), -110);
}

TEST_F(Kr7300NoiseFloor, ClampGivesTheNominalBelowTheMinimumAndTheMaximumAbove)
{
    setup();
    // The two ends behave differently: a reading under the minimum becomes the nominal -110, not
    // -125, while one over the maximum is cut to -95. The limits themselves count as inside the
    // range.
    const struct {
        int16_t in, out;
    } cases[] = {{-130, -110}, {-90, -95}, {-100, -100}, {-125, -125}, {-95, -95}};
    for (const auto& c : cases)
        EXPECT_EQ(kr7300_nf_clamp(kh(), c.in), c.out) << c.in;
}

TEST_F(Kr7300NoiseFloor, ContinuousInterfererIsFlaggedAboveNominalPlusDelta)
{
    kel_hal_chan_entry* e = setup();
    const struct {
        int16_t history;
        bool cw;
    } cases[] = {{-79, true}, {-80, false}};
    for (const auto& c : cases) {
        // All five slots get the same value, so the median stays put even if the call files a
        // fresh reading in one of them.
        for (auto& slot : e->nf_history.nf_cal_buffer)
            slot[0] = c.history;
        // Cleared by hand so that the second case does not inherit the first one's flag. The
        // threshold is -110 + 30 = -80 and the comparison is strict, so -80 itself is not flagged.
        e->channel_flags &= ~CHANNEL_CW_INT;
        ASSERT_TRUE(kr7300_store_new_nf(kh(), e, false));
        EXPECT_EQ((e->channel_flags & CHANNEL_CW_INT) != 0, c.cw) << c.history;
    }
}

TEST_F(Kr7300NoiseFloor, StoreWaitsForTheMeasurementAndFlagsOneStuckPastTheWindow)
{
    kel_hal_chan_entry* e = setup();
    // While KR_AGC_NF is set the measurement is still running, so there is no result to store. The
    // start time is set to now, which keeps the window open and the flag clear.
    chip().bus().poke(KR_PHY_AGC_CONTROL, KR_AGC_NF);
    kr_->kh_nf_start_tsf = kr7300_get_tsf32(kh());
    EXPECT_FALSE(kr7300_store_new_nf(kh(), e, false));
    EXPECT_EQ(e->channel_flags & CHANNEL_CW_INT, 0u);
    // This puts the start just past the window. The arithmetic is unsigned 32-bit, so it also
    // works when the clock has counted less than that and the start wraps. The return value is
    // false again; the flag alone tells a stuck measurement from a slow one.
    kr_->kh_nf_start_tsf = kr7300_get_tsf32(kh()) - 90000001u;
    EXPECT_FALSE(kr7300_store_new_nf(kh(), e, false));
    EXPECT_NE(e->channel_flags & CHANNEL_CW_INT, 0u);
}

TEST_F(Kr7300NoiseFloor, LoadWritesTwiceTheMedianOnTheChipsChainsThenTheLoadedMark)
{
    kel_hal_chan_entry* e = setup();
    // The value is written doubled in a nine-bit field: -220 is 512 - 220 = 292, or 0x124.
    for (auto& v : e->nf_history.nf_per_chain)
        v = -110;
    chip().bus().poke(0xBE1C, 0x55);
    EXPECT_TRUE(kr7300_load_nf(kh(), e, false));
    // The registers end up holding the loaded mark, so the doubled values are checked in the
    // simulated baseband's own record of the load.
    const auto& loaded = chip().baseband().last_loaded();
    for (uint32_t i : {0u, 1u, 3u, 4u})
        EXPECT_EQ(loaded[i], 0x124u) << i;
    EXPECT_EQ(chip().bus().peek(0xBE1C), 0x55u) << "chain 2 is not the Morvath's";
    EXPECT_EQ(chip().bus().peek(0x9E1C) & 0x1FF, KR7300_NF_LOADED);
    EXPECT_EQ(chip().bus().peek(0xA830) & 0x1FF, KR7300_NF_LOADED);
}

/* ---- radio retention table --------------------------------------------------------------------- */

TEST_F(Kr7300NoiseFloor, RetentionWriteDropsTheLowNibbleAndReadsBack)
{
    make_mac(0x280, 3);
    kr_->kh_rtt_chains = 2;
    log_registers();
    EXPECT_EQ(kr7300_rtt_write_table_entry(kh(), 0, 2, 0x12345678), 0x12345670u);
    EXPECT_EQ(chip().bus().writes_to(KR_RTT_DATA0), (std::vector<uint32_t>{0x12345670}));
    // The entry number sits above two control bits, so entry 2 contributes 8; bit 1 selects a
    // write and bit 0 starts the access. 0xA prepares the write, 0xB starts it, and 0x9 reads the
    // same entry back.
    EXPECT_EQ(chip().bus().writes_to(KR_RTT_ACCESS0), (std::vector<uint32_t>{0xA, 0xB, 0x9}));
    EXPECT_EQ(chip().baseband().rtt_entry(0, 2), 0x12345670u);
}

TEST_F(Kr7300NoiseFloor, RetentionAccessOutsideTheTableTouchesNothing)
{
    make_mac(0x280, 3);
    kr_->kh_rtt_chains = 2;
    log_registers();
    // With two chains and entries 0 to 5, chain 2 and entry 6 are the first values out of range.
    // The range check has to come before any register access, or the log below would not be empty.
    EXPECT_EQ(kr7300_rtt_read_table_entry(kh(), 2, 0), KR7300_RTT_ERROR);
    EXPECT_EQ(kr7300_rtt_read_table_entry(kh(), 0, 6), KR7300_RTT_ERROR);
    EXPECT_EQ(kr7300_rtt_write_table_entry(kh(), 0, 6, 1), KR7300_RTT_ERROR);
    EXPECT_TRUE(chip().bus().log().empty());
    // Chain 1, entry 0 is in range, so the error that follows comes from giving up the wait. The
    // restore must likewise report failure instead of hanging.
    chip().baseband().set_rtt_stuck(true);
    EXPECT_EQ(kr7300_rtt_read_table_entry(kh(), 1, 0), KR7300_RTT_ERROR) << "an access that never ends";
    EXPECT_FALSE(kr7300_rtt_force_restore(kh()));
}

/* ---- IQ calibration ------------------------------------------------------------------------------ */

class Kr7300Iq : public Kr7300Test {
protected:
    // Chain mask 1 limits the calibration to chain 0, and measurements is how many results the
    // simulated chip reports for it.
    void setup(uint32_t measurements)
    {
        make_mac(0x280, 3);
        kr_->kh_cal_tx_chainmask = 1;
        chip().baseband().set_tx_iq_status(0, measurements, false);
        e_ = add_channel(2412, kG20);
    }
    // Two 14-bit coefficients share a register, the even one in the low bits: j = 5 is bits 14-27
    // of 0xA658.
    uint32_t coeff(uint32_t j) const
    {
        const uint32_t reg = chip_->bus().peek(0xA650 + 4 * (j / 2));
        return (j & 1) ? bits(reg, 14, 14) : bits(reg, 0, 14);
    }
    kel_hal_chan_entry* e_ = nullptr;
};

TEST_F(Kr7300Iq, OutlierIsReplacedByTheAverageOfTheOthers)
{
    setup(8);
    // Rows are chains and columns are measurements; chain 0 alone is filled. The 20 stands far
    // from the other seven, which add up to 24, and 24 / 7 cuts to 3.
    int32_t a[3][8] = {{3, 4, 3, 4, 3, 4, 3, 20}};
    int32_t b[3][8] = {{5, 5, 5, 5, 5, 5, 5, 5}};
    kr7300_tx_iq_cal_outlier_detection(kh(), a, b, e_, true);
    EXPECT_EQ(coeff(7), 3u) << "measurement 7 becomes (3, average B 0)";
    // A coefficient packs b above a, seven bits each, so the pairs that are left alone, (3, 5) and
    // (4, 5), read 0x283 and 0x284.
    for (uint32_t j = 0; j < 7; j++)
        EXPECT_EQ(coeff(j), (5u << 7) | (uint32_t)a[0][j]) << j;
    EXPECT_EQ(e_->tx_iq_coeff[7][0], 3);
    EXPECT_EQ(e_->tx_iq_count[0], 8u);
    EXPECT_EQ(e_->tx_iq_saved, 1);
    EXPECT_NE(chip().bus().peek(0x98B0) & 0x80000000u, 0u);
    EXPECT_NE(chip().bus().peek(0x98DC) & (1u << 29), 0u);
}

TEST_F(Kr7300Iq, SingleMeasurementIsWrittenUnscreened)
{
    setup(1);
    int32_t a[3][8] = {{-5}};
    int32_t b[3][8] = {{60}};
    kr7300_tx_iq_cal_outlier_detection(kh(), a, b, e_, false);
    // Signed values are cut to seven bits: -5 becomes 0x7B and 60 << 7 is 0x1E00, together 0x1E7B.
    // A lone measurement has no others to be compared with, so it goes out as it is.
    EXPECT_EQ(coeff(0), ((60u << 7) & 0x3F80) | ((uint32_t)-5 & 0x7F));
    EXPECT_EQ(e_->tx_iq_saved, 0) << "not reusable: not kept";
}

TEST_F(Kr7300Iq, PostProcessingOfTheChipsResultsWritesTheSolvedCoefficient)
{
    setup(1);
    kr7300_tx_iq_cal_post_proc(kh(), e_, true);
    EXPECT_EQ(e_->tx_iq_saved, 1);
    EXPECT_EQ(coeff(0), (uint32_t)e_->tx_iq_coeff[0][0]);
    // Magnitude goes in the upper seven bits and phase in the lower, so the pair packs to 0x3F92.
    EXPECT_EQ(e_->tx_iq_coeff[0][0], ((-1 << 7) & 0x3F80) | 18) << "magnitude -1, phase 18";
}

TEST_F(Kr7300Iq, FailedChainOrOutOfRangeResultsWriteNothing)
{
    // Each case breaks one thing: 1500 is a usable p00, so the first fails on the status alone,
    // while the second has a good status and a p00 just under the limit.
    const struct {
        const char* what;
        bool failed;
        uint32_t p00;
    } cases[] = {{"status failed", true, 1500}, {"p00 below 1024", false, 1000}};
    for (const auto& c : cases) {
        setup(1);
        chip().baseband().set_tx_iq_status(0, 1, c.failed);
        auto w = sim::Kr7300Baseband::good_tx_iq_words();
        // p00 lies in bits 12-23 of the first word. The other bits keep the simulator's good
        // values, so nothing else can cause the rejection.
        w[0] = (w[0] & ~0xFFF000u) | (c.p00 << 12);
        chip().baseband().set_tx_iq_result(0, 0, w);
        chip().bus().poke(0xA650, 0x1234);
        kr7300_tx_iq_cal_post_proc(kh(), e_, true);
        EXPECT_EQ(chip().bus().peek(0xA650), 0x1234u) << c.what;
        EXPECT_EQ(e_->tx_iq_saved, 0) << c.what;
    }
}

TEST_F(Kr7300Iq, ReceiveIqSkipsAChainWithTooLittlePower)
{
    make_mac(0x280, 3);
    chip().bus().poke(0x98DC, 0x1234);
    // Powers this small give no usable correction, so the chain's coefficients stay as they were.
    // Bit 14 is clear in 0x1234, so switching the correction on shows up as 0x5234.
    kr_->kh_rx_iq_pwr_i[0] = 100;
    kr_->kh_rx_iq_pwr_q[0] = 50;
    kr_->kh_rx_iq_corr[0] = 0x40;
    kr7300_iq_calibration(kh(), 1);
    EXPECT_EQ(chip().bus().peek(0x98DC), 0x1234u | (1u << 14)) << "coefficients untouched, correction on";
}

TEST(Kr7300IqArithmetic, ExtremeChipValuesWrapInsteadOfOverflowing)
{
    kel_hal h{};
    // INT32_MIN has no positive counterpart in 32 bits, so plain signed arithmetic on these values
    // could overflow. The solver's result is ignored, since the point is that the call runs
    // without tripping the sanitizer.
    const int32_t f[4] = {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX};
    const int32_t ref[4] = {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX};
    int32_t out[4];
    (void)kr7300_solve_iq_cal(&h, f, ref, out);  // no undefined behaviour under the sanitizer
    EXPECT_EQ(kr7300_approx_magnitude(&h, INT32_MIN, 0), kr7300_approx_magnitude(&h, INT32_MIN, 0));
}

/* ---- periodic calibration and reuse on an attached chip ----------------------------------- */

class Kr7300PeriodicCal : public Kr7300AttachedTest {
protected:
    void use_cal_rows()
    {
        // A row is an address and four values, hence 2 rows of 5 columns. The array is static
        // because kr7300_ini_array is given a pointer to it, which must stay valid after this
        // helper returns. The bits set here are the two that the reuse test expects to find
        // cleared.
        static const uint32_t rows[] = {0xA644, 0x80000000, 0x80000000, 0x80000000, 0x80000000,
                                        0xA2D8, 0x2,        0x2,        0x2,        0x2};
        kr_->kh_ini.bus_extra = kr7300_ini_array{rows, 2, 5};
    }
};

TEST_F(Kr7300PeriodicCal, IqCalibrationFinishesOnceThenSlotEightReArmsIt)
{
    ASSERT_NE(bring_up(), nullptr);
    kel_channel c = channel(2437, kG20);
    uint32_t status = 99;
    ASSERT_TRUE(reset(&c, &status));
    kel_hal_chan_entry* e = entry(c);
    bool done = false;
    uint32_t sched = KR7300_CAL_IQ;
    ASSERT_TRUE(kh()->kh_calibration(kh(), &c, 3, false, &done, false, &sched));
    EXPECT_TRUE(done);
    EXPECT_EQ(sched, 0u) << "nothing more scheduled";
    EXPECT_EQ(e->cal_valid & KR7300_CAL_IQ, KR7300_CAL_IQ);
    EXPECT_EQ(kr_->kh_iq_cal_rec.state, KR7300_CAL_DONE);

    // Re-arming drops the valid bit and puts the record back to waiting. It takes the next
    // calibration call to start the measurement, and done stays false while that runs.
    kh()->kh_reset_cal_valid(kh(), &c, &done, KR7300_CAL_IQ);
    EXPECT_FALSE(done);
    EXPECT_EQ(kr_->kh_iq_cal_rec.state, KR7300_CAL_WAITING);
    EXPECT_EQ(e->cal_valid & KR7300_CAL_IQ, 0u);

    const uint32_t measured = chip().baseband().rx_iq_measurements();
    sched = KR7300_CAL_IQ;
    ASSERT_TRUE(kh()->kh_calibration(kh(), &c, 3, false, &done, false, &sched));
    EXPECT_FALSE(done);
    EXPECT_EQ(chip().baseband().rx_iq_measurements(), measured + 1) << "the measurement starts again";
    EXPECT_EQ(kr_->kh_iq_cal_rec.state, KR7300_CAL_RUNNING);
}

TEST_F(Kr7300PeriodicCal, CckChannelListsNoIqCalibrationAndRunsTheNoiseFloorCycle)
{
    ASSERT_NE(bring_up(), nullptr);
    kel_channel c = channel(2412, CHANNEL_B);
    uint32_t status = 99;
    ASSERT_TRUE(reset(&c, &status));
    // A CCK channel has no list, so the call must cope with null even though IQ is still passed as
    // scheduled. It reports done, and the true in the fourth argument is what asks for the
    // noise-floor work.
    EXPECT_EQ(kr_->kh_cal_list, nullptr);
    const uint32_t measures = chip().baseband().nf_measures();
    bool done = false;
    uint32_t sched = KR7300_CAL_IQ;
    ASSERT_TRUE(kh()->kh_calibration(kh(), &c, 3, true, &done, false, &sched));
    EXPECT_TRUE(done);
    EXPECT_EQ(chip().baseband().nf_measures(), measures + 1) << "stored, loaded and started again";
}

TEST_F(Kr7300PeriodicCal, SlotSevenRefusesAChannelOutsideTheList)
{
    ASSERT_NE(bring_up(), nullptr);
    // The refusal is in the return value. done still comes back true, so a caller that looked at
    // done alone would take this for a finished calibration.
    kel_channel c = chan(2300, kG20);
    bool done = false;
    uint32_t sched = KR7300_CAL_IQ;
    EXPECT_FALSE(kh()->kh_calibration(kh(), &c, 3, true, &done, false, &sched));
    EXPECT_TRUE(done);
}

TEST_F(Kr7300PeriodicCal, FullResetWithKeptResultsSkipsBothMeasurementsAndWritesThemBack)
{
    config_.kc_common.kc_cal_reuse = 1;
    ASSERT_NE(bring_up(), nullptr);
    use_cal_rows();
    kel_channel c = channel(2437, kG20);
    uint32_t status = 99;
    ASSERT_TRUE(reset(&c, &status));
    kel_hal_chan_entry* e = entry(c);
    ASSERT_EQ(e->tx_iq_saved, 1);
    ASSERT_EQ(e->carrier_leak_saved, 1);
    // The first reset measured and kept real results. Replacing them with recognisable numbers
    // proves that the second reset writes back what the entry holds, and zeroing 0xA650 rules out
    // a leftover coefficient.
    for (uint32_t i = 0; i < 16; i++)
        e->carrier_leak[0][i] = 0x100 + i;
    e->tx_iq_coeff[0][0] = 0x2A5;
    chip().bus().poke(0xA650, 0);
    // The first reset did measure, so its messages have to go before the check that no transmit IQ
    // measurement is announced.
    clear_messages();
    log_registers();
    ASSERT_TRUE(reset(&c, &status, false));
    EXPECT_TRUE(printed("kr7300_reset:full reset"));
    EXPECT_EQ(chip().bus().peek(0xA2D8) & 2, 0u) << "carrier leak not measured";
    EXPECT_EQ(chip().bus().peek(0xA644) & 0x80000000u, 0u) << "transmit IQ not measured";
    EXPECT_TRUE(printed("(FCS) TXIQCAL applied - 2437"));
    EXPECT_TRUE(printed("(FCS) TX CL CAL applied - 2437"));
    EXPECT_FALSE(printed("Doing Tx IQ Cal"));
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(chip().bus().peek(0xA300 + 4 * i), 0x100 + i) << i;
    EXPECT_EQ(chip().bus().peek(0xA650) & 0x3FFF, 0x2A5u);
}

}  // namespace
}  // namespace kr7300_test
