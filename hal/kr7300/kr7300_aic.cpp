// kr7300 antenna isolation calibration: the measurement sequence, the
// post-processing that fills unmeasured channels, and normal operation.
#include "hal/kr7300/kr7300_aic.h"

#include "hal/kr7300/kr7300_mci.h"
#include "hal/kr7300/kr7300_reg.h"
#include "kdl/os/win_nwf/kdl_assert.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7300_reg;

// Entries fall with k but repeat near the end (7 at k = 61 and 62), so going back from amplitude
// to k needs a rule for equal entries; encode_magnitude takes the last. Twenty steps are a factor
// of ten: entry 20 is 819.
const uint16_t kr7300_aic_linear[KR7300_AIC_LINEAR_ENTRIES] = {
    8191, 7300, 6506, 5799, 5168, 4606, 4105, 3659, 3261, 2906, 2590, 2309, 2057, 1834,
    1634, 1457, 1298, 1157, 1031, 919,  819,  730,  651,  580,  517,  461,  411,  366,
    326,  291,  259,  231,  206,  183,  163,  146,  130,  116,  103,  92,   82,   73,
    65,   58,   52,   46,   41,   37,   33,   29,   26,   23,   21,   18,   16,   15,
    13,   12,   10,   9,    8,    7,    7,    6,    5,    5,    4,    4,    3,
};

// Indices 0 to 5 rise strictly, as the scan in encode_gain needs. Indices 6 and 7 let a 3-bit gain
// field index the table directly and count as offset 0.
const uint8_t kr7300_aic_gain_offset[8] = {0, 3, 9, 15, 21, 27, 0, 0};

namespace {

constexpr uint32_t KR_AIC_CTRL_0_B0 = 0xA6B0;
constexpr uint32_t KR_AIC_CTRL_1_B0 = 0xA6B4;
constexpr uint32_t KR_AIC_CTRL_2_B0 = 0xA6B8;
constexpr uint32_t KR_AIC_CTRL_3_B0 = 0xA6BC;
constexpr uint32_t KR_AIC_CTRL_4_B0 = 0xA6C0;
constexpr uint32_t KR_AIC_CTRL_0_B1 = 0xB6B0;
constexpr uint32_t KR_AIC_CTRL_1_B1 = 0xB6B4;
constexpr uint32_t KR_AIC_CTRL_4_B1 = 0xB6C0;
constexpr uint32_t KR_AIC_STAT_0_B1 = 0xB6C4;
constexpr uint32_t KR_AIC_STAT_1_B1 = 0xB6C8;
constexpr uint32_t KR_AIC_SRAM_ADDR_B1 = 0xB7F0;
constexpr uint32_t KR_AIC_SRAM_DATA_B1 = 0xB7F4;
constexpr uint32_t KR_AIC_SRAM_ADDR_2 = 0xD7F0;
constexpr uint32_t KR_AIC_SRAM_DATA_2 = 0xD7F4;
constexpr uint32_t KR_BT_COEX_4 = 0x9E60;
constexpr uint32_t KR_BT_COEX_5 = 0x9E64;
constexpr uint32_t KR_AIC_RADIO_CAL = 0x66820;   // bit 1 while calibrating
constexpr uint32_t KR_CH1_RXTX4 = 0x1650C;
constexpr uint32_t KR_CH1_RXTX5 = 0x16510;

constexpr uint32_t KR_AIC_CAL_ACTIVE = 1u << 8;  // 0xB6B0: calibration running / start
constexpr uint32_t KR_AIC_CAL_ARM = 1u << 9;     // 0xB6B0: set before each start
constexpr uint32_t KR_SRAM_ADDR_ENABLE = 0x80000000;
constexpr uint32_t KR_SRAM_RESULTS = 0x140;
constexpr uint32_t KR_SRAM_GAIN_TABLE = 0x280;
constexpr uint32_t KR_MCICFG_AIC_OFF = 1u << 15;

constexpr uint32_t KR_AIC_POLL_US = 100;
constexpr uint32_t KR_AIC_POLLS = 10000;

const uint32_t kr7300_aic_gain_table[KR7300_AIC_GAIN_WORDS] = {
    0x07E1F, 0x0FE5F, 0x17E9F, 0x07C1E, 0x0FC5E, 0x17C9E, 0x05E0F, 0x0DE4F, 0x15E8F, 0x04E07,
    0x0CE47, 0x14E87, 0x1CEC7, 0x0C643, 0x14683, 0x04201, 0x0C241, 0x14281, 0x1C2C1,
};

constexpr uint32_t BT_CHANNELS = KR7300_AIC_BT_CHANNELS;

// The calibration and normal-mode entry points ask this before touching a register; the cal_*
// functions do not, so a direct caller must.
bool aic_off(kel_hal* kh)
{
    return kr7300_is_morvath_r0(kh) || (kr7300_mci_config(kh) & KR_MCICFG_AIC_OFF);
}

// Bits 16-22 of the MCI configuration: 0x00280000 gives 40. Zero is refused by
// kr7300_aic_cal_continue, and a stepwise run can only reach a target of at most 79, since each
// channel counts once.
uint32_t target_channels(kel_hal* kh) { return (kr7300_mci_config(kh) >> 16) & 0x7F; }

// The arm bit must already be in place when the active bit is set, so keep the three writes
// separate and in this order. kr7300_aic_cal_continue takes a cleared active bit as the end of the
// measurement.
void trigger(kel_hal* kh)
{
    rmw(kh, KR_AIC_CTRL_0_B1, KR_AIC_CAL_ACTIVE, 0);
    rmw(kh, KR_AIC_CTRL_0_B1, 0, KR_AIC_CAL_ARM);
    rmw(kh, KR_AIC_CTRL_0_B1, 0, KR_AIC_CAL_ACTIVE);
}

/* One channel's measurement, decoded. */
struct aic_record {
    bool valid;
    int32_t a;      // component 1
    int32_t b;      // component 2
    uint32_t gain;  // gain index
};

/* The linear amplitude of a magnitude read from the chip: magnitude and
   gain offset can exceed the table, which then reads its last entry. */
int32_t amplitude(uint32_t magnitude, uint32_t gain)
{
    // Magnitude 10 at gain 2 gives 10 + 9 = 19, amplitude 919. Magnitude 63 at gain 5 gives 90,
    // past the end, so entry 68 (amplitude 3) is used.
    uint32_t k = magnitude + kr7300_aic_gain_offset[gain & 7];
    if (k >= KR7300_AIC_LINEAR_ENTRIES)
        k = KR7300_AIC_LINEAR_ENTRIES - 1;
    return kr7300_aic_linear[k];
}

/* Largest attenuation whose amplitude still covers |x|, less base, in 0..37. */
uint32_t encode_magnitude(int32_t x, uint32_t base)
{
    const int32_t ax = x < 0 ? -x : x;
    int32_t k = -1;
    // No early exit: the last index that passes is kept. |x| = 919 gives 19 and 0 gives 68; above
    // 8191 nothing passes, k stays -1 and the result is magnitude 0.
    for (int32_t i = 0; i < (int32_t)KR7300_AIC_LINEAR_ENTRIES; i++) {
        if (kr7300_aic_linear[i] >= ax)
            k = i;
    }
    int32_t m = k - (int32_t)base;
    if (m < 0)
        m = 0;
    if (m > (int32_t)KR7300_AIC_MAG_MAX)
        m = KR7300_AIC_MAG_MAX;
    return (uint32_t)m;
}

/* The gain index whose offset is the largest not above base. Base 27 (the
   last real offset) maps to index 5, whose offset it is. */
uint32_t encode_gain(uint32_t base)
{
    uint32_t idx = 0;
    // Only the first six offsets are scanned; the zeros at 6 and 7 would pass for every base and
    // win. Base 9 gives index 2.
    for (uint32_t i = 0; i < 6; i++) {
        if (kr7300_aic_gain_offset[i] <= base)
            idx = i;
    }
    return idx;
}

// Walks in steps of +1 or -1 to the first valid channel, or returns -1 at the end of the table. A
// start outside 0..78 finds nothing, so callers may pass c - 1 or c + 1 unchecked.
int32_t find_valid(const aic_record* rec, int32_t from, int32_t step, int32_t skip)
{
    for (int32_t i = from; i >= 0 && i < (int32_t)BT_CHANNELS; i += step) {
        if (i != skip && rec[i].valid)
            return i;
    }
    return -1;
}

// For a channel above the last measured one: lo is the nearest measured channel and hi the next
// one down, so lo > hi keeps the divisor positive. With 100 at channel 76 and 80 at 74, channel 78
// gets (20 x 2 + 1) / 2 + 100 = 120.
int16_t extrapolate_beyond(int32_t x_lo, int32_t x_hi, int32_t c, int32_t lo, int32_t hi)
{
    return (int16_t)(((x_lo - x_hi) * (c - lo) + ((lo - hi) >> 1)) / (lo - hi) + x_lo);
}

// Needs lo < hi, but c may also lie below lo; the weight c - lo is then negative and the line runs
// on downward. With 100 at channel 2 and 80 at 4, channel 3 gets (100 + 80 + 1) / 2 = 90 and
// channel 0 gets (400 - 160 + 1) / 2 = 120.
int16_t interpolate_between(int32_t x_lo, int32_t x_hi, int32_t c, int32_t lo, int32_t hi)
{
    return (int16_t)(((hi - c) * x_lo + (c - lo) * x_hi + ((hi - lo) >> 1)) / (hi - lo));
}

}  // namespace

// Written anew before each measurement and before normal operation. The words start at 0x280,
// clear of the measurement results that start at 0x140.
void kr7300_aic_load_gain_table(kel_hal* kh)
{
    wr(kh, KR_BT_COEX_4, 0x2C200A00);
    wr(kh, KR_BT_COEX_5, 0x5C4E4438);
    wr(kh, KR_AIC_SRAM_ADDR_2, KR_SRAM_ADDR_ENABLE | KR_SRAM_GAIN_TABLE);
    for (uint32_t i = 0; i < KR7300_AIC_GAIN_WORDS; i++)
        wr(kh, KR_AIC_SRAM_DATA_2, kr7300_aic_gain_table[i]);
}

void kr7300_aic_reg_dump(kel_hal* kh)
{
    static const struct {
        const char* format;
        uint32_t reg;
    } dump[] = {
        {"(AIC) BT_coex_4 (0x%x) = 0x%08x\n", KR_BT_COEX_4},
        {"(AIC) BT_coex_5 (0x%x) = 0x%08x\n", KR_BT_COEX_5},
        {"(AIC) aic_ctrl_0_b0 (0x%x) = 0x%08x\n", KR_AIC_CTRL_0_B0},
        {"(AIC) aic_ctrl_1_b0 (0x%x) = 0x%08x\n", KR_AIC_CTRL_1_B0},
        {"(AIC) aic_ctrl_2_b0 (0x%x) = 0x%08x\n", KR_AIC_CTRL_2_B0},
        {"(AIC) aic_ctrl_3_b0 (0x%x) = 0x%08x\n", KR_AIC_CTRL_3_B0},
        {"(AIC) aic_ctrl_4_b0 (0x%x) = 0x%08x\n", KR_AIC_CTRL_4_B0},
        {"(AIC) aic_ctrl_0_b1 (0x%x) = 0x%08x\n", KR_AIC_CTRL_0_B1},
        {"(AIC) aic_ctrl_1_b1 (0x%x) = 0x%08x\n", KR_AIC_CTRL_1_B1},
        {"(AIC) aic_ctrl_4_b1 (0x%x) = 0x%08x\n", KR_AIC_CTRL_4_B1},
        {"(AIC) ch1_rxtx4 (0x%x) = 0x%08x\n", KR_CH1_RXTX4},
        {"(AIC) ch1_rxtx5 (0x%x) = 0x%08x\n", KR_CH1_RXTX5},
    };
    for (const auto& d : dump)
        KR7300_COEX_PRINT(kh, d.format, d.reg, rd(kh, d.reg));
}

// Starts afresh whatever the state was. Old results are cleared in the SRAM and in the MCI block,
// so none is counted again. Registers and gain table are complete before the trigger, and the new
// state sends the next kr7300_aic_calibration call to kr7300_aic_cal_continue.
uint32_t kr7300_aic_cal_start(kel_hal* kh, uint8_t min_channels)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);

    wr(kh, KR_AIC_SRAM_ADDR_2, KR_SRAM_ADDR_ENABLE | KR_SRAM_RESULTS);
    for (uint32_t i = 0; i < BT_CHANNELS; i++) {
        wr(kh, KR_AIC_SRAM_DATA_2, 0);
        mci->aic_results[i] = 0;
    }

    // The minimum fills bits 17-23: 1 gives 0x7F029680.
    wr(kh, KR_AIC_CTRL_0_B0, 0x7F009680 | ((uint32_t)(min_channels & 0x7F) << 17));
    wr(kh, KR_AIC_CTRL_0_B1, 0x280);
    wr(kh, KR_AIC_CTRL_1_B0, 0x832DF0);
    wr(kh, KR_AIC_CTRL_1_B1, 0xF0);
    wr(kh, KR_AIC_CTRL_2_B0, 0x2C8654C8);
    wr(kh, KR_AIC_CTRL_3_B0, 0x203953);
    wr(kh, KR_AIC_CTRL_4_B0, 0x4605);
    wr(kh, KR_AIC_CTRL_4_B1, 0x4605);

    kr7300_aic_load_gain_table(kh);
    rmw(kh, KR_AIC_RADIO_CAL, 0, 1u << 1);
    trigger(kh);
    kr7300_aic_reg_dump(kh);

    mci->aic_cal_channels = 0;
    mci->aic_state = KR7300_AIC_CALIBRATING;
    return 1;
}

uint8_t kr7300_aic_cal_continue(kel_hal* kh, bool wait)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    const uint32_t target = target_channels(kh);

    if (target == 0) {
        mci->aic_state = KR7300_AIC_ERROR;
        KR7300_COEX_PRINT(kh, "(AIC) Min cal channel is 0\n");
        return KR7300_AIC_ERROR;
    }

    if (wait) {
        uint32_t n = 0;
        while (n < KR_AIC_POLLS && (rd(kh, KR_AIC_CTRL_0_B1) & KR_AIC_CAL_ACTIVE)) {
            OS_DELAY(KR_AIC_POLL_US);
            n++;
        }
        if (n == KR_AIC_POLLS)
            KR7300_COEX_PRINT(kh, "(AIC) aic cal timed out\n");
    }

    // Read again because a timeout leaves the bit set. Nothing is collected then and the state
    // stays calibrating, so a later call can pick up the run.
    if (rd(kh, KR_AIC_CTRL_0_B1) & KR_AIC_CAL_ACTIVE) {
        KR7300_COEX_PRINT(kh, "(MCI) AIC cal is not done after 40ms.");
        return mci->aic_state;
    }

    KR7300_COEX_PRINT(kh, "(AIC) caled chan #%d\n", (int)mci->aic_cal_channels);
    const uint32_t s0 = rd(kh, KR_AIC_STAT_0_B1);
    KR7300_COEX_PRINT(kh, "(AIC) CAL_DONE = %d, CAL_ACTIVE = %d, MEAS_COUNT = %d\n", (int)((s0 >> 1) & 1),
                      (int)(s0 & 1), (int)((s0 >> 24) & 0x3F));
    KR7300_COEX_PRINT(kh, "(AIC) ANT_ISO = %d, HOP_COUNT = %d, VALID_COUNT = %d\n", (int)((s0 >> 18) & 0x3F),
                      (int)((s0 >> 11) & 0x7F), (int)((s0 >> 4) & 0x7F));
    KR7300_COEX_PRINT(kh, "(AIC) BT_WEAK = %d, BT_STRONG = %d, , \n", (int)((s0 >> 3) & 1), (int)((s0 >> 2) & 1));
    const uint32_t s1 = rd(kh, KR_AIC_STAT_1_B1);
    KR7300_COEX_PRINT(kh, "(AIC) MEAS_MAG_MIN = %d, CAL_AIC_SM = %d, AIC_SM = %d\n", (int)((s1 >> 22) & 0x3FF),
                      (int)((s1 >> 3) & 0x1F), (int)(s1 & 7));

    wr(kh, KR_AIC_SRAM_ADDR_B1, KR_SRAM_ADDR_ENABLE | KR_SRAM_RESULTS);
    for (uint32_t i = 0; i < BT_CHANNELS; i++) {
        const uint32_t w = rd(kh, KR_AIC_SRAM_DATA_B1);
        if (!(w & KR7300_AIC_VALID))
            continue;
        KR7300_COEX_PRINT(kh, "(AIC) BT chan %02d: 0x%08x\n", (int)i, w);
        // Zero means not held yet, since a stored word has its valid bit set. A channel measured
        // again replaces its word without being counted twice.
        if (mci->aic_results[i] == 0)
            mci->aic_cal_channels++;
        mci->aic_results[i] = w;
        if (!wait)
            break;
    }

    // A stepwise run triggers again until enough different channels are held. A waiting run is
    // finished with whatever it collected, and post-processing decides whether that is enough.
    if (mci->aic_cal_channels >= target || wait) {
        KR7300_COEX_PRINT(kh, "(AIC) caled chan = %d, target = %d\n", (int)mci->aic_cal_channels, (int)target);
        kr7300_aic_cal_done(kh);
    } else {
        trigger(kh);
    }
    return mci->aic_state;
}

uint8_t kr7300_aic_cal_done(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    rmw(kh, KR_AIC_RADIO_CAL, 1u << 1, 0);
    for (uint32_t i = 0; i < BT_CHANNELS; i++) {
        if (mci->aic_results[i] & KR7300_AIC_VALID)
            KR7300_COEX_PRINT(kh, "(AIC) BT chan %02d: 0x%08x\n", (int)i, mci->aic_results[i]);
        else
            KR7300_COEX_PRINT(kh, "(AIC) BT chan %02d: Not cal\n", (int)i);
    }
    if (kr7300_aic_post_process(kh)) {
        mci->aic_state = KR7300_AIC_DONE;
    } else {
        KR7300_COEX_PRINT(kh, "(AIC) AIC post processing failed\n");
        mci->aic_state = KR7300_AIC_ERROR;
    }
    return mci->aic_state;
}

// Works in signed linear amplitudes because the words are logarithmic and may differ in gain:
// decode, fill gaps along straight lines, encode with one common gain. Input words are overwritten
// and all marked valid, so a second pass without a new measurement would take filled channels as
// measured.
bool kr7300_aic_post_process(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    aic_record rec[BT_CHANNELS] = {};
    bool ok = true;

    KR7300_COEX_PRINT(kh, "(AIC) CAL_SRAM:\n");
    for (uint32_t i = 0; i < BT_CHANNELS; i++) {
        const uint32_t w = mci->aic_results[i];
        const uint32_t m2 = (w >> KR7300_AIC_MAG2_SHIFT) & KR7300_AIC_MAG_MASK;
        const uint32_t m1 = (w >> KR7300_AIC_MAG1_SHIFT) & KR7300_AIC_MAG_MASK;
        const bool s2 = (w & KR7300_AIC_SIGN2) != 0;
        const bool s1 = (w & KR7300_AIC_SIGN1) != 0;
        rec[i].valid = (w & KR7300_AIC_VALID) != 0;
        rec[i].gain = (w >> KR7300_AIC_GAIN_SHIFT) & 7;
        if (rec[i].valid) {
            rec[i].a = (s1 ? 1 : -1) * amplitude(m1, rec[i].gain);
            rec[i].b = (s2 ? 1 : -1) * amplitude(m2, rec[i].gain);
        }
        KR7300_COEX_PRINT(kh, "(AIC) %2d   %2d   %2d   %2d   %2d   %2d   %2d   0x%05x\n", (int)i,
                          (int)rec[i].valid, (int)s1, (int)m1, (int)s2, (int)m2, (int)rec[i].gain, w);
    }

    /* Fill every unmeasured channel from the measured ones around it; the
       searches see only measured channels. */
    bool measured[BT_CHANNELS];
    for (uint32_t i = 0; i < BT_CHANNELS; i++)
        measured[i] = rec[i].valid;
    aic_record found[BT_CHANNELS];
    for (uint32_t i = 0; i < BT_CHANNELS; i++)
        found[i] = rec[i];
    for (int32_t c = 0; c < (int32_t)BT_CHANNELS; c++) {
        if (measured[c])
            continue;
        int32_t lo = find_valid(found, c - 1, -1, c);
        int32_t hi = find_valid(found, c + 1, 1, c);
        // Nothing measured below: the two nearest channels above serve, still with lo < hi, and
        // interpolate_between carries their line downward. A single measured channel gives no
        // line, so the fill fails.
        if (lo < 0) {
            lo = hi;
            hi = lo < 0 ? -1 : find_valid(found, lo + 1, 1, c);
            if (hi < 0) {
                KR7300_COEX_PRINT(kh, "(AIC) Error (1): i = %d, start_idx = %d \n", (int)c, (int)lo);
                ok = false;
                // Gaps from here on keep amplitude 0, which is encoded below as magnitude 37 with
                // positive signs.
                break;
            }
        } else if (hi < 0) {
            // Nothing measured above: hi becomes the second channel below, so lo > hi and the
            // other formula is needed.
            hi = find_valid(found, lo - 1, -1, c);
            if (hi < 0) {
                KR7300_COEX_PRINT(kh, "(AIC) Error (2): i = %d, start_idx = %d\n", (int)c, (int)lo);
                ok = false;
                break;
            }
            rec[c].a = extrapolate_beyond(found[lo].a, found[hi].a, c, lo, hi);
            rec[c].b = extrapolate_beyond(found[lo].b, found[hi].b, c, lo, hi);
            continue;
        }
        rec[c].a = interpolate_between(found[lo].a, found[hi].a, c, lo, hi);
        rec[c].b = interpolate_between(found[lo].b, found[hi].b, c, lo, hi);
    }

    // The first measured channel from 1 upward lends its gain to the whole table; channel 0 is not
    // looked at here.
    int32_t ref = find_valid(found, 1, 1, -1);
    if (ref < 0) {
        KR7300_COEX_PRINT(kh, "(AIC) Error (3): can't find valid. Force it to 0.\n");
        ref = 0;
        ok = false;
    }
    const uint32_t base = kr7300_aic_gain_offset[rec[ref].gain];
    const uint32_t gain = encode_gain(base);

    KR7300_COEX_PRINT(kh, "(AIC) Post processing results:\n");
    for (uint32_t i = 0; i < BT_CHANNELS; i++) {
        // Magnitude 10 at gain 1 decodes to step 13 (1834). With reference gain 2, base 9, it is
        // stored as 4, which again means step 13.
        const uint32_t m1 = encode_magnitude(rec[i].a, base);
        const uint32_t m2 = encode_magnitude(rec[i].b, base);
        const bool s1 = rec[i].a >= 0;
        const bool s2 = rec[i].b >= 0;
        const uint32_t w = KR7300_AIC_VALID | (m2 << KR7300_AIC_MAG2_SHIFT) | (s2 ? KR7300_AIC_SIGN2 : 0) |
                           (m1 << KR7300_AIC_MAG1_SHIFT) | (s1 ? KR7300_AIC_SIGN1 : 0) |
                           (gain << KR7300_AIC_GAIN_SHIFT);
        mci->aic_results[i] = w;
        KR7300_COEX_PRINT(kh, "(AIC) ch%02d 0x%05x  %2d  %2d  %2d  %2d  %2d  %2d  %d  %d\n", (int)i, w, 1,
                          (int)s1, (int)m1, (int)s2, (int)m2, (int)gain, (int)rec[i].a, (int)rec[i].b);
    }
    return ok;
}

uint8_t kr7300_aic_calibration(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    if (aic_off(kh)) {
        KR7300_COEX_PRINT(kh, "(MCI) AIC is disabled.\n");
        return KR7300_AIC_ERROR;
    }
    switch (mci->aic_state) {
    case KR7300_AIC_IDLE:
        kr7300_aic_cal_start(kh, 1);
        return mci->aic_state;
    case KR7300_AIC_CALIBRATING:
        return kr7300_aic_cal_continue(kh, false);
    case KR7300_AIC_DONE:
        KR7300_COEX_PRINT(kh, "(AIC) %s: AIC cal is done\n", __func__);
        return KR7300_AIC_DONE;
    // The error state is not left from here; kr7300_aic_calibration_single does leave it, as it
    // starts without looking at the state.
    default:
        KR7300_COEX_PRINT(kh, "(AIC) invalid state %d\n", (int)mci->aic_state);
        return KR7300_AIC_ERROR;
    }
}

uint8_t kr7300_aic_calibration_single(kel_hal* kh)
{
    if (aic_off(kh)) {
        KR7300_COEX_PRINT(kh, "(MCI) AIC is disabled.\n");
        return KR7300_AIC_ERROR;
    }
    kr7300_aic_cal_start(kh, (uint8_t)target_channels(kh));
    const uint8_t state = kr7300_aic_cal_continue(kh, true);
    KR7300_COEX_PRINT(kh, "(AIC) %s: cal_ret = %d\n", __func__, (int)state);
    return state;
}

// The state check keeps half-collected words away from the chip. Gain table and channel words go
// in before the control registers are set, and here the channel words start at address 0, not at
// the measurement's result address.
uint32_t kr7300_aic_start_normal(kel_hal* kh)
{
    kr7300_mci_block* mci = kr7300_mci_of(kh);
    if (aic_off(kh) || mci->aic_state != KR7300_AIC_DONE) {
        KR7300_COEX_PRINT(kh, "(MCI) AIC is disabled or not caled.\n");
        return 1;
    }
    kel_assert_noop("### start normal mode\n");
    kr7300_aic_load_gain_table(kh);
    wr(kh, KR_AIC_SRAM_ADDR_B1, KR_SRAM_ADDR_ENABLE);
    for (uint32_t i = 0; i < BT_CHANNELS; i++)
        wr(kh, KR_AIC_SRAM_DATA_B1, mci->aic_results[i]);
    wr(kh, KR_AIC_CTRL_0_B0, 0x80);
    wr(kh, KR_AIC_CTRL_1_B0, 0x5B2DF0);
    wr(kh, KR_AIC_CTRL_2_B0, 0x10762CC8);
    wr(kh, KR_AIC_CTRL_3_B0, 0x1219A4B);
    wr(kh, KR_AIC_CTRL_4_B0, 0x1E01);
    wr(kh, KR_AIC_CTRL_1_B1, 0xF0);
    wr(kh, KR_AIC_CTRL_4_B1, 0x1E01);
    wr(kh, KR_AIC_CTRL_0_B1, 0x81);
    wr(kh, KR_CH1_RXTX4, 0x40000000);
    kr7300_aic_reg_dump(kh);
    mci->aic_normal = 1;
    KR7300_COEX_PRINT(kh, "(AIC) Start normal operation mode.\n");
    return 0;
}
