// The single-chip variants' own calibrations: the CL calibration over the
// distinct entries of the transmit gain table (with its second attempt on
// the kr7230), the kr7250 and kr7230 PA calibrations by successive
// approximation with their back-off, and the kr7250's noise-immunity
// register column.
#include "hal/kel_hal_capability.h"
#include "hal/kr7200/kr7200_cal.h"
#include "hal/kr7200/kr7200_eeprom.h"
#include "hal/kr7200/kr7200_ini_writer.h"
#include "hal/kr7200/kr7200_reg.h"
#include "kdl/os/win_nwf/kdl_os.h"

using namespace kr7200_reg;

namespace {

constexpr uint32_t REG_CL_CONTROL = 0xA358;      // bit 0, bit 1
constexpr uint32_t REG_CL_RESULTS = 0xA35C;      // nine words
constexpr uint32_t CL_RESULTS = 9;
constexpr uint32_t REG_GAIN_TABLE = 0xA300;      // gain index in bits 1-4
constexpr uint32_t REG_MAX_GAIN = 0xA274;        // bits 13-18
// kr7230ClCal copies the gain table into stack arrays of this size, so it turns down a maximum
// index of 22 or more before reading the first entry.
constexpr uint32_t MAX_GAIN_ENTRIES = 22;
constexpr uint32_t REG_982C = 0x982C;
constexpr uint32_t REG_AGC = 0x9860;
constexpr uint32_t REG_A258 = 0xA258;
constexpr uint32_t CL_WAIT_US = 100000;
constexpr uint32_t REG_7830 = 0x7830;

constexpr uint32_t REG_PA_CONTROL = 0x7834;      // bit 0 PA calibration off/on, code in bits 20-26
constexpr uint32_t REG_PA_COMPARATOR = 0x7840;   // bit 0
constexpr uint32_t REG_BB_HOLD = 0x9808;
constexpr uint32_t BB_HOLD = 0x8000000;
constexpr uint32_t PA_SETUP_WORD = 0xCA0358A0;
constexpr uint32_t PA_FIRST_TRIES = 10;

/* Registers the PA calibrations change around the measurement. */
constexpr uint32_t KR7230_PA_SAVED[] = {0x786C, 0x7854, 0x7820, 0x7824, 0x7868, 0x783C, 0x7838};
// Has 0x7828 and 0x782C besides the kr7230 set, because kr7250PACal overwrites the low twelve bits
// of 0x7828 for the measurement. The kr7230 list leaves 0x7828 out: bit 25 there carries the
// lowest bit of its code and has to survive the restore.
constexpr uint32_t KR7250_PA_SAVED[] = {0x786C, 0x7854, 0x7820, 0x7824, 0x7868, 0x783C, 0x7838, 0x7828, 0x782C};
constexpr uint32_t PA_SAVED_MAX = 9;

uint32_t gain_index(uint32_t entry) { return (entry >> 1) & 0xF; }

void set_max_gain(kel_hal* kh, uint32_t v) { rmw(kh, REG_MAX_GAIN, bits(13, 6), (v << 13) & bits(13, 6)); }

/* The back-off after a PA calibration found code. */
void pa_result(kel_hal_kr7200* kr, uint32_t code, bool first)
{
    // A first run or a new code clears the skip count and puts the step at 1. The same code found
    // again doubles the step, up to 8, and copies it to the skip count, so repeated equal results
    // give skips of 2, 4, 8 and then 8 again.
    if (first || code != kr->kh_pa_cal_code) {
        kr->kh_pa_cal_step = 1;
        kr->kh_pa_cal_skip = 0;
        kr->kh_pa_cal_code = code;
        return;
    }
    if (kr->kh_pa_cal_step < 8)
        kr->kh_pa_cal_step = (int8_t)(kr->kh_pa_cal_step * 2);
    kr->kh_pa_cal_skip = (uint8_t)kr->kh_pa_cal_step;
}

/* The analog set-up both PA calibrations share, up to 0x7838's top bits. */
void pa_setup(kel_hal* kh)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    rmw(kh, REG_PA_CONTROL, 1, 0);
    rmw(kh, REG_BB_HOLD, 0, BB_HOLD);
    // These whole-word writes come before the callers change bits of 0x7828; done later they would
    // wipe the kr7250's low field or the kr7230's trial bit.
    if (kh->kh_opmode == HAL_M_STA && (kh->kh_config.kc_common.kc_rssi_tx_power & 1)) {
        wr(kh, 0x7828, kr->kh_rssi_analog[0][0]);
        wr(kh, 0x782C, kr->kh_rssi_analog[0][1]);
    }
    rmw(kh, 0x786C, 0, 0x800000);
    rmw(kh, 0x7854, 0, 0x20);
    rmw(kh, 0x7854, 0, 0x80);
    rmw(kh, 0x7854, 0, 0x100);
    rmw(kh, 0x7824, 0x1000, 0);
    rmw(kh, 0x7838, 2, 0);
    rmw(kh, 0x7820, 0x800, 0);
    rmw(kh, 0x7820, 0x2000000, 0);
    rmw(kh, 0x7820, 0x1000000, 0);
    rmw(kh, 0x7820, 0x800000, 0);
    rmw(kh, 0x783C, bits(14, 3), 7u << 14);
    wr(kh, 0x7838, rd(kh, 0x7838) & 0x1FFFFFFF);
}

/* Sets bit of reg, waits, then takes the comparator's answer for it. */
void approximate(kel_hal* kh, uint32_t reg, uint32_t bit)
{
    // One step of a successive approximation: the trial bit stays set when the comparator reads 1
    // after the wait and is cleared when it reads 0. The caller goes from the highest bit down,
    // with the lower ones still clear.
    rmw(kh, reg, 0, bit);
    OS_DELAY(1);
    rmw(kh, reg, bit, (rd(kh, REG_PA_COMPARATOR) & 1) ? bit : 0);
}

}  // namespace

bool kr7230ClCal(kel_hal* kh, const kel_channel*)
{
    rmw(kh, REG_CL_CONTROL, 0, 2);
    for (uint32_t k = 0; k < CL_RESULTS; k++)
        wr(kh, REG_CL_RESULTS + 4 * k, 0);
    const uint32_t max = (rd(kh, REG_MAX_GAIN) >> 13) & 0x3F;
    if (max >= MAX_GAIN_ENTRIES)
        return false;

    uint32_t saved[MAX_GAIN_ENTRIES];
    uint32_t unique[MAX_GAIN_ENTRIES];
    uint32_t n = 0;
    // Every entry is saved and zeroed, and the first entry of each gain index goes to unique.
    // Entries with indices 3, 3, 5, 3 leave n = 2, and the table then holds the first and third
    // entry followed by zeros. Entry 0 has nothing before it to match, so n is at least 1.
    for (uint32_t i = 0; i <= max && n < MAX_GAIN_ENTRIES; i++) {
        saved[i] = rd(kh, REG_GAIN_TABLE + 4 * i);
        wr(kh, REG_GAIN_TABLE + 4 * i, 0);
        bool seen = false;
        for (uint32_t j = 0; j < i; j++)
            seen = seen || gain_index(saved[j]) == gain_index(saved[i]);
        if (!seen)
            unique[n++] = saved[i];
    }
    for (uint32_t k = 0; k < n; k++)
        wr(kh, REG_GAIN_TABLE + 4 * k, unique[k]);
    set_max_gain(kh, n - 1);
    rmw(kh, REG_CL_CONTROL, 1, 0);

    rmw(kh, REG_982C, 0x8000, 0);
    rmw(kh, REG_AGC, 0, 0x10000);
    rmw(kh, REG_A258, 0, 0x400000);
    // Setting bit 0 starts the run; the wait below polls until the bit reads 0 again, for up to
    // 100 ms.
    rmw(kh, REG_AGC, 0, 1);
    if (!kel_hal_wait(kh, REG_AGC, 1, 0, CL_WAIT_US)) {
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: CL calibration did not complete\n", __func__);
        return false;
    }

    rmw(kh, REG_CL_CONTROL, 2, 0);
    for (uint32_t i = 0; i <= max; i++)
        wr(kh, REG_GAIN_TABLE + 4 * i, saved[i]);
    set_max_gain(kh, max);
    rmw(kh, REG_982C, 0, 0x8000);
    rmw(kh, REG_CL_CONTROL, 2, 0);
    rmw(kh, REG_AGC, 0x10000, 0);
    return true;
}

bool kr7230ClCalWAR(kel_hal* kh, const kel_channel* chan)
{
    if (!kr7230ClCal(kh, chan))
        return false;
    const uint32_t max = (rd(kh, REG_MAX_GAIN) >> 13) & 0x3F;
    uint32_t seen = 0;
    // The table is whole again after kr7230ClCal, so the distinct gain indices can be counted as
    // set bits of seen. That count is the number of entries the run used, and so of the result
    // words to check, up to nine.
    for (uint32_t i = 0; i <= max; i++)
        seen |= 1u << gain_index(rd(kh, REG_GAIN_TABLE + 4 * i));
    const uint32_t j = (uint32_t)__builtin_popcount(seen);
    uint32_t zeros = 0;
    for (uint32_t k = 0; k < j && k < CL_RESULTS; k++) {
        const uint32_t r = rd(kh, REG_CL_RESULTS + 4 * k);
        zeros += ((r >> 6) & 0x3FF) == 0;
        zeros += ((r >> 16) & 0x7FF) == 0;
    }
    if (zeros < 2)
        return true;
    /* Empty-looking results: once more with another calibration current. */
    const uint32_t saved = rd(kh, REG_7830);
    uint32_t level = 4;
    if (kh->kh_mac_rev >= 2 && (rd(kh, 0x7868) & 7) == 1)
        level = 5;
    rmw(kh, REG_7830, bits(8, 3), level << 8);
    // The outcome of the second run is returned without another look at its result fields, and
    // 0x7830 gets its saved word back whether or not the run completed.
    const bool ok = kr7230ClCal(kh, chan);
    wr(kh, REG_7830, saved);
    return ok;
}

void kr7250PACal(kel_hal* kh, const kel_channel*, bool first)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    uint32_t saved[PA_SAVED_MAX];
    for (uint32_t i = 0; i < PA_SAVED_MAX; i++)
        saved[i] = rd(kh, KR7250_PA_SAVED[i]);
    pa_setup(kh);
    rmw(kh, 0x7828, bits(0, 12), 0xFFF);
    wr(kh, 0x7868, PA_SETUP_WORD);
    OS_DELAY(30);

    rmw(kh, REG_PA_CONTROL, bits(20, 7), 0);
    for (int32_t b = 26; b >= 20; b--) {
        const uint32_t bit = 1u << b;
        rmw(kh, REG_PA_CONTROL, 0, bit);
        OS_DELAY(1);
        // The top bit gets extra settling: while the comparator reads 1, up to ten rounds wait
        // 100, 200 and so on to 1000 microseconds, 5.5 ms at worst, and the first 0 ends them. A
        // fresh read then decides the bit, as for the lower six.
        if (b == 26)
            for (uint32_t t = 1; t <= PA_FIRST_TRIES && (rd(kh, REG_PA_COMPARATOR) & 1); t++) {
                rmw(kh, 0x783C, bits(14, 3), 3u << 14);
                rmw(kh, 0x7824, bits(9, 3), 3u << 9);
                OS_DELAY(100 * t);
            }
        rmw(kh, REG_PA_CONTROL, bit, (rd(kh, REG_PA_COMPARATOR) & 1) ? bit : 0);
    }
    pa_result(kr, (rd(kh, REG_PA_CONTROL) >> 20) & 0x7F, first);

    rmw(kh, REG_PA_CONTROL, 0, 1);
    rmw(kh, REG_BB_HOLD, BB_HOLD, 0);
    for (uint32_t i = 0; i < PA_SAVED_MAX; i++)
        wr(kh, KR7250_PA_SAVED[i], saved[i]);
}

void kr7230PACal(kel_hal* kh, const kel_channel*, bool first)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (kr7200EepromGetParam(kh, KR7200_EEP_TXGAIN_TYPE) == 1)
        return;
    constexpr uint32_t n = sizeof KR7230_PA_SAVED / sizeof KR7230_PA_SAVED[0];
    uint32_t saved[n];
    for (uint32_t i = 0; i < n; i++)
        saved[i] = rd(kh, KR7230_PA_SAVED[i]);
    pa_setup(kh);
    const uint32_t bits11_14 = rd(kh, REG_PA_CONTROL) & bits(11, 4);
    rmw(kh, REG_PA_CONTROL, 0, bits(11, 4));
    wr(kh, 0x7868, PA_SETUP_WORD);
    OS_DELAY(30);

    rmw(kh, REG_PA_CONTROL, bits(20, 6), 0);
    rmw(kh, 0x7828, 0x2000000, 0);
    for (uint32_t s = 6; s >= 1; s--)
        approximate(kh, REG_PA_CONTROL, 1u << (19 + s));
    approximate(kh, 0x7828, 0x2000000);
    // The seven-bit code is split over two registers, six bits in 0x7834 and the lowest in bit 25
    // of 0x7828. A field of 42 with the low bit set makes 42 * 2 + 1 = 85; the writes after
    // pa_result split it the same way.
    const uint32_t code = ((rd(kh, REG_PA_CONTROL) >> 20) & 0x3F) * 2 + ((rd(kh, 0x7828) >> 25) & 1);
    pa_result(kr, code, first);
    rmw(kh, REG_PA_CONTROL, bits(20, 6), (code >> 1) << 20);
    rmw(kh, 0x7828, 0x2000000, (code & 1) << 25);

    rmw(kh, REG_PA_CONTROL, 0, 1);
    rmw(kh, REG_BB_HOLD, BB_HOLD, 0);
    for (uint32_t i = 0; i < n; i++)
        wr(kh, KR7230_PA_SAVED[i], saved[i]);
    // Bits 11-14 were forced to ones for the measurement. Restoring 0x7834 as a whole word would
    // lose the new code, so only these four bits are put back.
    rmw(kh, REG_PA_CONTROL, bits(11, 4), bits11_14);
}

void kr7250LoadAniReg(kel_hal* kh, const kel_channel* chan)
{
    uint32_t col = 0, freq = 0;
    if (!kr7200IniModeIndex(chan->channel_flags, &col, &freq))
        return;
    const kr7200IniArray& t = kr7200_from_hal(kh)->kh_ini.kr7250_ani_modes;
    if (!t.ia_rows || col >= t.ia_cols)
        return;
    for (uint32_t r = 0; r < t.ia_rows_count; r++) {
        const uint32_t reg = t.ia_rows[r * t.ia_cols];
        uint32_t v = t.ia_rows[r * t.ia_cols + col];
        /* only the weak-signal threshold of 0xA208 comes from the table */
        if (reg == 0xA208)
            v = (rd(kh, reg) & ~0x3Fu) | (v & 0x3F);
        // For 0xA208 the upper bits stay as the chip has them, among them bit 13, the switch of
        // capability 5: a register of 0x2040 and a table value of 0xFF15 give 0x2055.
        wr(kh, reg, v);
    }
}
