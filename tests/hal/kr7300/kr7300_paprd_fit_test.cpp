// The PA pre-distortion curve fit on trainer words built by the simulator's
// encoder from synthetic amplifier curves: binning, the fit window, the
// monotonic repair, the clips, and degenerate inputs that must fail with
// every output untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "hal/kr7300/kr7300_paprd.h"
#include "sim/kr7300/kr7300_paprd_model.h"

namespace {

using sim::PaprdBin;

// Holds the outputs of one fit. The constructor fills them with marker values, so that a refused
// fit which wrote even one entry can be told from one that wrote nothing.
struct Fit {
    uint32_t ok = 0;
    uint32_t table[24];
    int32_t gain;
    int32_t pa_in[24];
    Fit()
    {
        std::fill(std::begin(table), std::end(table), 0xA5A5A5A5u);
        gain = 0x5A5A;
        std::fill(std::begin(pa_in), std::end(pa_in), -7777);
    }
    bool untouched() const
    {
        return gain == 0x5A5A && std::all_of(std::begin(table), std::end(table), [](uint32_t w) { return w == 0xA5A5A5A5u; }) &&
               std::all_of(std::begin(pa_in), std::end(pa_in), [](int32_t v) { return v == -7777; });
    }
    // The phase is the signed low 11 bits of a table word. Shifting up by 21 puts its sign in bit
    // 31 and the shift back extends it: 0x7FF reads as -1 and 0x76A as -150.
    int32_t phase(int j) const { return static_cast<int32_t>(table[j] << 21) >> 21; }
    // The amplitude is the unsigned 11-bit field above the phase, bits 11 to 21, so it can hold up
    // to 2047 and the clip value 1400 fits.
    int32_t amplitude(int j) const { return static_cast<int32_t>((table[j] >> 11) & 0x7FF); }
};

// Goes through the simulator's encoder, so the fit sees packed lower and upper trainer words as it
// would from the chip, never the bins themselves.
Fit fit(const std::vector<PaprdBin>& bins)
{
    const sim::PaprdWords w = sim::paprd_encode(bins);
    Fit f;
    f.ok = kr7300_paprd_curve_fit(w.lower.data(), w.upper.data(), f.table, &f.gain, f.pa_in);
    return f;
}

/* Bins with the given mean input amplitudes and mean output offsets. */
std::vector<PaprdBin> bins_from(const std::vector<uint32_t>& x_mean, const std::vector<uint32_t>& y_mean,
                                uint32_t count = 256)
{
    // Both vectors are indexed up to 22 without a check and must hold at least 23 entries. The
    // sums are mean times count, so dividing by the count gives the means back with no remainder.
    std::vector<PaprdBin> bins(23);
    for (size_t j = 0; j < 23; j++) {
        bins[j].count = count;
        bins[j].sum_x = x_mean[j] * count;
        bins[j].sum_y = y_mean[j] * count;
    }
    return bins;
}

// Mean inputs at the middle of bins 32 wide: 16, 48 and so on up to 720.
std::vector<uint32_t> linear_x()
{
    std::vector<uint32_t> x(23);
    for (uint32_t j = 0; j < 23; j++)
        x[j] = 32 * j + 16;
    return x;
}

TEST(Kr7300PaprdFit, ABinOfSixteenSamplesCountsAsAbsentSeventeenDoNot)
{
    auto base = sim::paprd_synthetic_curve(1.0, 300.0);
    auto absent = base;
    absent[4] = PaprdBin{};
    auto sixteen = base;
    // Only the count changes and the sums stay, so a result equal to that of the absent bin can
    // come only from the count threshold.
    sixteen[4].count = 16;
    auto seventeen = base;
    seventeen[4].count = 17;
    // Scales the input sum to 17 samples so that the bin's mean input stays about where it was.
    // The bin then takes part in the fit and the table has to differ from the one without it.
    seventeen[4].sum_x = base[4].sum_x / base[4].count * 17;

    const Fit a = fit(absent), s16 = fit(sixteen), s17 = fit(seventeen);
    ASSERT_TRUE(a.ok && s16.ok && s17.ok);
    EXPECT_TRUE(std::equal(std::begin(a.table), std::end(a.table), std::begin(s16.table)));
    EXPECT_FALSE(std::equal(std::begin(a.table), std::end(a.table), std::begin(s17.table)));
}

TEST(Kr7300PaprdFit, WindowFollowsTheNumberOfValidBins)
{
    struct Case {
        int32_t n, s0, m;
    };
    // In each row s0 is half of n, capped at 7, and m is the rest, so s0 + m = n. With 23 bins the
    // half is 11 and the cap gives 7 and 16; with 10 bins it is 5 and 5.
    const Case cases[] = {{23, 7, 16}, {16, 7, 9}, {15, 7, 8}, {10, 5, 5}, {7, 3, 4}};
    for (const Case& c : cases) {
        int32_t s0 = -1, m = -1;
        kr7300_paprd_fit_window(c.n, &s0, &m);
        EXPECT_EQ(s0, c.s0) << c.n;
        EXPECT_EQ(m, c.m) << c.n;
    }
}

TEST(Kr7300PaprdFit, LinearAmplifierGivesUnitGainAndStraightCurve)
{
    const Fit f = fit(sim::paprd_synthetic_curve(0.0, 0.0));
    ASSERT_EQ(f.ok, 1u);
    // The gain is fixed point with 256 standing for 1.0.
    EXPECT_NEAR(f.gain, 256, 2);
    for (int j = 0; j < 24; j++) {
        EXPECT_NEAR(f.pa_in[j], 32 * j, 16) << j;
        // Equality holds without a mask because this curve stays near 32 * 23 = 736, well inside
        // the 11-bit field.
        EXPECT_EQ(f.amplitude(j), f.pa_in[j]) << j;
        EXPECT_LE(std::abs(f.phase(j)), 1) << j;
        // The two 11-bit fields end at bit 21, so anything above would be a value spilling out of
        // its field.
        EXPECT_EQ(f.table[j] >> 22, 0u);
    }
}

TEST(Kr7300PaprdFit, DipIsRepairedLeftToRightByExtrapolation)
{
    /* An expanding amplifier: the fitted curve turns down near the top, and
       each repaired point is the base of the next repair. */
    const Fit f = fit(sim::paprd_synthetic_curve(-0.5, 0.0));
    ASSERT_EQ(f.ok, 1u);
    for (int j = 1; j < 23; j++)
        EXPECT_GE(f.pa_in[j + 1], f.pa_in[j]) << j;
    // A repaired point continues the line through the points before it, so the last difference is
    // the one that the whole repaired tail repeats.
    const int32_t step = f.pa_in[23] - f.pa_in[22];
    EXPECT_GT(step, 0) << "extrapolated, not held flat";
    int run = 0;
    // Walks down from the top while the difference is exactly the same and counts how many earlier
    // steps match. A smooth fitted curve would not repeat one integer step like this for long.
    for (int j = 22; j > 1 && f.pa_in[j] - f.pa_in[j - 1] == step; j--)
        run++;
    EXPECT_GE(run, 4) << "a chain of repairs leaves a straight tail";
}

TEST(Kr7300PaprdFit, AmplitudeAndPhaseAreClippedAndTheFirstPhasesAreZero)
{
    struct Case {
        double compression, phase_slope;
        int32_t phase_limit;
    };
    // The limit column names the clip value that must appear at least once in the table; 0 means
    // that no clipped phase is demanded for that row.
    const Case cases[] = {{2.0, 20000.0, 150}, {-0.9, -8000.0, -150}, {8.0, 800.0, 0}};
    for (const Case& c : cases) {
        const Fit f = fit(sim::paprd_synthetic_curve(c.compression, c.phase_slope));
        ASSERT_EQ(f.ok, 1u);
        for (int j = 0; j < 24; j++) {
            EXPECT_LE(f.pa_in[j], 1400) << j;
            EXPECT_LE(std::abs(f.phase(j)), 150) << j;
            // Only an upper bound is checked on pa_in, so the comparison uses its low 11 bits,
            // which is what the table field can carry.
            EXPECT_EQ(f.amplitude(j), f.pa_in[j] & 0x7FF);
        }
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(f.phase(j), 0) << j;
        // Entry 4 is a rounded half of entry 5, which eases the step from the zeroed entries to
        // the fitted phases. A phase of 150 at entry 5 gives 76, and -150 gives -74.
        EXPECT_EQ(f.phase(4), (f.phase(5) + 2) >> 1);
        if (c.compression > 1.0) {
            EXPECT_EQ(f.pa_in[23], 1400);
        }
        if (c.phase_limit != 0) {
            EXPECT_NE(std::count_if(std::begin(f.table), std::end(f.table),
                                    [&](uint32_t w) { return (static_cast<int32_t>(w << 21) >> 21) == c.phase_limit; }),
                      0);
        }
    }
}

/* Raw bins that reach the exponent checks with shifts below 0. */
const std::vector<PaprdBin> kAmplitudeShiftNegative = {
    {51, 3264, 150737, 65611036}, {54, 2592, 88051, -3996295}, {38, 12160, 1678441, 66692153},
    {47, 15792, 114707, 25118522},          {38, 21888, 1200262, -43314796}, {18, 3168, 668929, 49430028},
    {51, 42432, 253927, 27813950},          {29, 6960, 714659, -41210007},   {39, 31824, 1227411, 31467979},
    {41, 37392, 990234, 8328078},           {38, 12768, 179844, 13169168},   {52, 57408, 173087, -43841636},
    {29, 23200, 1148040, 66699761}, {43, 37152, 544380, 24174757}, {57, 105792, 1117984, 45537634},
    {37, 55056, 197550, 10768116},          {49, 51744, 1475903, 13834694},  {44, 98560, 205869, -15169019},
    {43, 50912, 1214832, -55061340},        {59, 147264, 359491, -53773891}, {25, 32800, 141149, 9092218},
    {57, 156864, 708068, -9968614},         {39, 84240, 1074519, -65860171},
};
// Each row starts with a sample count above 16, so no bin is dropped as absent and the refusal has
// to come from the arithmetic. The second number is a multiple of the first, which makes the mean
// input exact.
const std::vector<PaprdBin> kPhaseShiftNegative = {
    {45, 720, 687085, -21550588},   {33, 3168, 1741697, -15053853}, {59, 18880, 157564, 16567567},
    {24, 8064, 1956814, -36261085}, {30, 8640, 638711, 5631127},    {33, 5808, 133646, 51949484},
    {41, 25584, 1864373, -33821706}, {45, 32400, 286718, -20886470}, {17, 18496, 1398604, 14928136},
    {44, 26752, 1603525, 5912979},  {28, 18816, 1312963, -4934527}, {25, 27600, 1916506, -52541594},
    {19, 15200, 445771, 24864620},  {52, 44928, 1354532, -54095738}, {65, 60320, 1374001, -36590110},
    {49, 72912, 1152671, -11855525}, {44, 92928, 171826, -36876889}, {64, 71680, 1043079, -56490031},
    {38, 44992, 616247, 34280453},  {33, 20592, 403728, 29121522},  {53, 69536, 1386087, 10647905},
    {19, 39216, 80258, -5626697},   {59, 84960, 313823, -34690494},
};

// The counts here are all above 16 as well, so the window is the one for 23 valid bins, starting
// at 7 and 16 long.
const std::vector<PaprdBin> kWindowYZero = {
    {44, 2112, 845, 43225163},   {65, 3120, 658, -37876766},  {55, 17600, 888, -46134615}, {61, 20496, 224, -18035313},
    {61, 8784, 860, 23942474},   {34, 5984, 45, 21398208},    {56, 46592, 113, -43546959}, {45, 10800, 197, -11328634},
    {36, 9792, 154, 51742828},   {24, 21888, 1003, -54093625}, {43, 57792, 765, 44037934}, {22, 16192, 936, 47166459},
    {28, 22400, 147, -18352894}, {54, 93312, 1005, 62166767}, {38, 70528, 1019, -10751167}, {65, 96720, 576, 46982371},
    {28, 44352, 135, 6195785},   {42, 23520, 299, 57861745},  {24, 14208, 659, 54191634},  {62, 77376, 22, 5092691},
    {39, 51168, 380, -35409960}, {36, 49536, 561, -40802093}, {61, 43920, 808, -61606557},
};

std::vector<PaprdBin> flat_output(uint32_t x3, uint32_t x6)
{
    /* Output offsets that cancel the 32-per-bin step: every y is equal. */
    std::vector<uint32_t> x = linear_x(), y(23);
    // x_est counts from 1, so x_est[3] is bin 2 and x_est[6] is bin 5. These two inputs are set
    // apart from the rest to steer the small-signal gain.
    x[2] = x3;
    x[5] = x6;
    for (uint32_t j = 0; j < 23; j++)
        y[j] = 1000 - 32 * j;
    return bins_from(x, y);
}

TEST(Kr7300PaprdFit, DegenerateInputsFailWithOutputsUntouched)
{
    struct Case {
        const char* what;
        std::vector<PaprdBin> bins;
    };
    std::vector<uint32_t> zero_y(23, 0);
    std::vector<uint32_t> x_equal = linear_x();
    // Bins 2 and 5 now share the mean 80, which leaves no input distance to divide by when the
    // gain is formed.
    x_equal[5] = x_equal[2];
    std::vector<uint32_t> g_x = linear_x(), g_y(23, 0);
    // Three bin steps of 32 add 96 to the output, but the offset falls from 97 to 0, so the output
    // at bin 5 is one below that at bin 2. Over an input distance of 356 - 100 = 256 the gain must
    // come out as 0.
    g_x[2] = 100;
    g_x[5] = 356;
    g_y[2] = 97;
    const Case cases[] = {
        {"x_est[3] equals x_est[6]", bins_from(x_equal, zero_y)},
        {"small-signal gain 0", bins_from(g_x, g_y)},
        {"last y is 0", flat_output(300, 2048)},
        {"a y inside the window is 0", kWindowYZero},
        {"determinant 0 (every y in the window alike)", flat_output(1024, 2048)},
        {"no valid bin", std::vector<PaprdBin>(23)},
        {"amplitude shift below 0", kAmplitudeShiftNegative},
        {"phase shift below 0", kPhaseShiftNegative},
    };
    for (const Case& c : cases) {
        const Fit f = fit(c.bins);
        EXPECT_EQ(f.ok, 0u) << c.what;
        EXPECT_TRUE(f.untouched()) << c.what;
    }
}

TEST(Kr7300PaprdFit, SmallHelpersFollowTheirDefinitions)
{
    // 0 and 1 share the answer 0, so a caller cannot tell an empty value from bit 0 by the index
    // alone.
    EXPECT_EQ(kr7300_paprd_msb_index(0), 0);
    EXPECT_EQ(kr7300_paprd_msb_index(1), 0);
    EXPECT_EQ(kr7300_paprd_msb_index(3), 1);
    EXPECT_EQ(kr7300_paprd_msb_index(4), 2);
    // The magnitude of INT_MIN needs bit 31, one more than an int32_t can hold as a positive
    // number. That is why kr7300_paprd_abs() returns INT_MIN unchanged while the index still has
    // to be 31.
    EXPECT_EQ(kr7300_paprd_msb_index(INT_MIN), 31) << "|INT_MIN| ends";
    const int32_t neg[] = {-5, -1};
    // The maximum starts from 0, so a list with only negative values gives 0 and not its largest
    // member.
    EXPECT_EQ(kr7300_paprd_max_of(neg, 2), 0);
    EXPECT_EQ(kr7300_paprd_scale_shift(11, 10), 1);
    EXPECT_EQ(kr7300_paprd_scale_shift(10, 10), 0);
    EXPECT_EQ(kr7300_paprd_abs(INT_MIN), INT_MIN);
    EXPECT_EQ(kr7300_paprd_abs(-3), 3);
}

TEST(Kr7300PaprdFit, ArbitraryTrainerWordsNeverMisbehave)
{
    /* Chip-written words: whatever they hold, the fit ends with a result and
       (under the sanitizers) without undefined arithmetic. */
    std::mt19937 rng(7);
    // The generator has a fixed seed, so a failing iteration number leads to the same words on
    // every run.
    uint32_t ok = 0, checked = 0;
    for (int it = 0; it < 3000; it++) {
        // The arrays belong to one iteration, so the markers are set again below before each fit.
        // pa_in_raw is unsigned to hold the same marker as the table; reading it through int32_t
        // is allowed because the two types differ only in sign.
        uint32_t lower[48], upper[48], table[24], pa_in_raw[24];
        for (int i = 0; i < 48; i++) {
            lower[i] = rng();
            upper[i] = rng();
        }
        std::fill(std::begin(table), std::end(table), 0xA5A5A5A5u);
        std::fill(std::begin(pa_in_raw), std::end(pa_in_raw), 0xA5A5A5A5u);
        int32_t gain = 0x5A5A;
        const uint32_t r = kr7300_paprd_curve_fit(lower, upper, table, &gain, reinterpret_cast<int32_t*>(pa_in_raw));
        ASSERT_LE(r, 1u) << "iteration " << it;
        if (r == 0) {
            // Degenerate data leave every output as it was.
            ASSERT_EQ(gain, 0x5A5A) << "iteration " << it;
            ASSERT_TRUE(std::all_of(std::begin(table), std::end(table), [](uint32_t w) { return w == 0xA5A5A5A5u; }));
            ASSERT_TRUE(std::all_of(std::begin(pa_in_raw), std::end(pa_in_raw),
                                    [](uint32_t w) { return w == 0xA5A5A5A5u; }));
        }
        ok += r;
        checked++;
    }
    EXPECT_EQ(checked, 3000u) << "every fit answered 0 or 1 and a refusal wrote nothing (" << ok << " fits)";
}

}  // namespace
