// The kr7130, kr7140 and kr7150 radios' closed-loop power tables: the
// 128-entry PDADC table and up to four detector-gain boundaries built from
// the image's detector curves, and the channels' power limits from them.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

// Builds a 128-entry detector table for a channel and writes it to the hardware with the gain
// boundaries. The set_power_table function picks the data set from the channel flags, calls the
// radio's builder and touches registers for writing only after that has succeeded. The builders
// end in one shared routine that makes a curve per gain from the two surrounding piers and joins
// the curves with some overlap. The radio argument selects the few differences between the chips.
// Power limits come from the same piers without building a table.
constexpr uint32_t CURVE = 64;
constexpr uint32_t PDADC_ENTRIES = 128;
constexpr uint32_t REG_PD_GAIN_OVERLAP = 0xA26C;
constexpr uint32_t REG_PD_GAINS = 0xA258;
constexpr uint32_t REG_PDADC_TABLE = 0xA280;

uint32_t points(const kel_hal_legacy_vpd_gain& g)
{
    // The stored count is capped so that a larger value in the image cannot index past the arrays.
    return g.points < KH_LEGACY_7130_POINTS ? g.points : KH_LEGACY_7130_POINTS;
}

/* The gains used on a pier, counted as the parser filled them. */
uint32_t gains_on(const kel_hal_legacy_vpd_pier& p)
{
    uint32_t n = 0;
    for (const kel_hal_legacy_vpd_gain& g : p.gain)
        n += g.points != 0;
    return n;
}

int32_t pier_count(const kel_hal_legacy_vpd_mode& m)
{
    return m.pier_count < KH_LEGACY_7130_PIERS_A ? m.pier_count : KH_LEGACY_7130_PIERS_A;
}

/* The piers around a frequency. */
void bracket_pier(const kel_hal_legacy_vpd_mode& m, uint16_t f, uint32_t* lo, uint32_t* hi)
{
    // The frequencies are copied into a plain list for kr7100BracketIndex. With no piers both
    // indices come back as 0, so callers check the count first.
    int32_t list[KH_LEGACY_7130_PIERS_A];
    const int32_t n = pier_count(m);
    for (int32_t i = 0; i < n; i++)
        list[i] = m.pier[i].channel;
    kr7100BracketIndex(f, list, (uint32_t)n, lo, hi);
}

/* One gain's detector curve from minPwr to maxPwr (half dB) in steps of 2
   quarter dB; false with fewer than 2 points. */
bool kr7100FillVpdCurve(int32_t min_pwr, int32_t max_pwr, const int16_t* powers, const uint16_t* readings,
                        uint32_t n, int16_t* curve)
{
    if (n < 2)
        return false;
    int32_t list[KH_LEGACY_7130_POINTS];
    for (uint32_t i = 0; i < n; i++)
        list[i] = powers[i];
    // The measured powers are in quarter dB, hence the doubling. The curve receives max_pwr -
    // min_pwr + 1 values, for which the caller must have room.
    int32_t p = min_pwr * 2;
    for (int32_t i = 0; i <= max_pwr - min_pwr; i++, p += 2) {
        uint32_t lo, hi;
        kr7100BracketIndex(p, list, n, &lo, &hi);
        // At or beyond an end both indices are equal. They are widened to the edge segment so that
        // the curve extends along its slope: powers 20 and 28 with readings 10 and 18 give 6 at
        // power 16.
        if (hi == 0)
            hi = 1;
        if (lo == n - 1)
            lo = n - 2;
        // An exact hit on an inner point leaves both indices equal, and dividing by their
        // difference would fail.
        if (list[lo] == list[hi])
            curve[i] = (int16_t)readings[lo];
        else
            curve[i] = (int16_t)(((p - list[lo]) * readings[hi] + (list[hi] - p) * readings[lo]) /
                                 (list[hi] - list[lo]));
    }
    return true;
}

/* The PDADC data set of a channel by its flags: 0 11a, 1 11b, 2 11g; -1
   when the radio has none for it. */
int32_t pdadc_mode(uint32_t radio, uint32_t flags)
{
    const bool two_ghz = flags & CHANNEL_2GHZ;
    // OFDM and HT are tested before CCK, so a channel that carries both kinds of flag uses the 11g
    // data.
    if (two_ghz && (flags & CHANNEL_OFDM || flags & (CHANNEL_HT20 | CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)))
        return 2;
    if (two_ghz && (flags & CHANNEL_CCK))
        return 1;
    return radio == KR7140 ? 0 : -1;
}

int16_t kr7100PdadcRecordMaxPower(const kel_hal_legacy_vpd_pier& p)
{
    // Takes the last power of the first gain that has points, relying on powers being stored in
    // ascending order.
    for (const kel_hal_legacy_vpd_gain& g : p.gain)
        if (points(g))
            return g.power[points(g) - 1];
    return 0;
}

int16_t kr7100PdadcRecordMinPower(const kel_hal_legacy_vpd_pier& p)
{
    // Searches from the other end: the first power of the highest-numbered gain with points.
    for (int32_t s = KH_LEGACY_GAINS - 1; s >= 0; s--)
        if (points(p.gain[s]))
            return p.gain[s].power[0];
    return 0;
}

bool channel_power_limits(kel_hal* kh, uint32_t radio, const kel_channel& c, int8_t* maximum, int8_t* minimum)
{
    // No data set, or one without piers, returns false before the outputs are written.
    const int32_t mode = pdadc_mode(radio, c.channel_flags);
    if (mode < 0)
        return false;
    const kel_hal_legacy_vpd_mode& m = kr7100_from_hal(kh)->kh_eeImage.vpd[mode];
    const int32_t n = pier_count(m);
    if (n == 0)
        return false;
    uint32_t lo, hi;
    bracket_pier(m, c.channel, &lo, &hi);
    const kel_hal_legacy_vpd_pier& a = m.pier[lo];
    const kel_hal_legacy_vpd_pier& b = m.pier[hi];
    *maximum = kr7100InterpolateChannel8(c.channel, a.channel, b.channel, kr7100PdadcRecordMaxPower(a),
                                         kr7100PdadcRecordMaxPower(b));
    *minimum = kr7100InterpolateChannel8(c.channel, a.channel, b.channel, kr7100PdadcRecordMinPower(a),
                                         kr7100PdadcRecordMinPower(b));
    return true;
}

// Each radio's builder of the PDADC table and gain boundaries.
using pdadc_builder = bool (*)(kel_hal* kh, uint16_t freq, uint32_t mode, int32_t overlap, int16_t* minimum,
                               uint16_t* boundaries, uint16_t* xpd_gains, uint8_t* table);

bool set_power_table(kel_hal* kh, uint32_t radio, pdadc_builder build, kel_hal_chan_entry* chan, uint16_t* xpd_gains)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    if (radio != KR7140)
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s:chan 0x%x flag 0x%x\n", __func__, chan->channel,
                            chan->channel_flags);
    const int32_t mode = pdadc_mode(radio, chan->channel_flags);
    if (mode < 0) {
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s:illegal mode\n", __func__);
        return false;
    }
    // The overlap is a setting already in the register. It is read here, used for joining the
    // curves, and written back unchanged with the new boundaries.
    const int32_t overlap = (int32_t)(KH_REG_READ(kh, REG_PD_GAIN_OVERLAP) & 0xF);
    int16_t minimum = 0;
    uint16_t boundaries[KH_LEGACY_GAINS] = {};
    uint8_t table[PDADC_ENTRIES] = {};
    // Starts from the previous table, because a builder may succeed without filling it. The second
    // bound keeps the copy inside kh_powerTable.
    for (uint32_t i = 0; i < PDADC_ENTRIES && i < k->kh_powerTableSize / sizeof(uint16_t); i++)
        table[i] = (uint8_t)k->kh_powerTable[i];
    if (!build(kh, chan->channel, (uint32_t)mode, overlap, &minimum, boundaries, xpd_gains, table)) {
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s:get pdadc failed\n", __func__);
        return false;
    }
    const kel_hal_legacy_vpd_mode& m = k->kh_eeImage.vpd[mode];
    const uint32_t first_gains = pier_count(m) ? gains_on(m.pier[0]) : 0;
    const uint32_t v = KH_REG_READ(kh, REG_PD_GAINS);
    // Bits 14 and 15 take the number of gains less one, counted on the first pier: three gains
    // give 2 << 14 = 0x8000.
    KH_REG_WRITE(kh, REG_PD_GAINS, (v & ~0xC000u) | (((first_gains - 1) & 3) << 14));
    // A lowest power of -5 gives an offset of 5, so that power lands on entry 0.
    k->kh_powerOffset = (int16_t)-minimum;
    for (uint32_t i = 0; i < PDADC_ENTRIES && i < k->kh_powerTableSize / sizeof(uint16_t); i++)
        k->kh_powerTable[i] = table[i];
    // Four entries go into one register, lowest index in the lowest byte: 1, 2, 3, 4 is written as
    // 0x04030201.
    for (uint32_t i = 0; i < PDADC_ENTRIES / 4; i++)
        KH_REG_WRITE(kh, REG_PDADC_TABLE + 4 * i,
                     table[4 * i] | table[4 * i + 1] << 8 | table[4 * i + 2] << 16 | (uint32_t)table[4 * i + 3] << 24);
    // The overlap fills bits 0 to 3 and the four boundaries take six bits each, from bits 4, 10,
    // 16 and 22.
    KH_REG_WRITE(kh, REG_PD_GAIN_OVERLAP,
                 ((uint32_t)overlap & 0xF) | ((boundaries[0] << 4) & 0x3F0) | ((boundaries[1] << 10) & 0xFC00) |
                     (((uint32_t)boundaries[2] << 16) & 0x3F0000) | (((uint32_t)boundaries[3] << 22) & 0xFC00000));
    return true;
}

}  // namespace

// Returns indices, not values, and needs an ascending list. Values at or beyond an end give that
// end twice, and an empty list gives 0 and 0.
void kr7100BracketIndex(int32_t value, const int32_t* list, uint32_t count, uint32_t* lower, uint32_t* upper)
{
    *lower = *upper = 0;
    if (count == 0 || value <= list[0])
        return;
    if (value >= list[count - 1]) {
        *lower = *upper = count - 1;
        return;
    }
    for (uint32_t i = 0; i + 1 < count; i++) {
        if (value == list[i]) {
            *lower = *upper = i;
            return;
        }
        if (value > list[i] && value < list[i + 1]) {
            *lower = i;
            *upper = i + 1;
            return;
        }
    }
}

int32_t kr7100InterpolateLinear(int32_t x, int32_t x_lo, int32_t x_hi, int32_t y_lo, int32_t y_hi)
{
    if (x_lo == x_hi)
        return y_lo;
    // An x outside the two points is extrapolated, not clamped; getFullPwrTable depends on that
    // below and above its measured range.
    return ((x - x_lo) * y_hi + (x_hi - x) * y_lo) / (x_hi - x_lo);
}

bool kr7100PdadcTable(kel_hal* kh, uint32_t radio, uint16_t f, uint32_t mode, int32_t overlap, int16_t* minimum,
                      uint16_t* boundaries, uint16_t* xpd_gains, uint8_t* table)
{
    const kel_hal_legacy_vpd_mode& m = kr7100_from_hal(kh)->kh_eeImage.vpd[mode];
    const int32_t n = pier_count(m);
    // Must precede the bracketing results being used, as index 0 would otherwise name a pier that
    // was not counted.
    if (n == 0)
        return false;
    uint32_t lo, hi;
    bracket_pier(m, f, &lo, &hi);
    const kel_hal_legacy_vpd_pier& plo = m.pier[lo];
    const kel_hal_legacy_vpd_pier& phi = m.pier[hi];

    int16_t* scratch = static_cast<int16_t*>(kr7100_from_hal(kh)->kh_pwrScratch);   // [gain][3][64]
    // The kr7150 builder reaches the curve through the kr7140's entry.
    const auto fill = radio == KR7150 ? kr7140FillVpdCurve : kr7100FillVpdCurve;
    int32_t min_pwr[KH_LEGACY_GAINS] = {}, max_pwr[KH_LEGACY_GAINS] = {};
    uint32_t used = 0;
    // Runs from the highest gain index down; the join below expects the powers to rise in this
    // order.
    for (int32_t s = KH_LEGACY_GAINS - 1; s >= 0; s--) {
        const kel_hal_legacy_vpd_gain& a = plo.gain[s];
        const kel_hal_legacy_vpd_gain& b = phi.gain[s];
        if (points(a) == 0)
            continue;
        const uint32_t na = points(a), nb = points(b);
        // A gain present on the lower pier but empty on the upper one cannot be blended, so the
        // whole table fails.
        if (nb == 0)
            return false;
        // The range runs from the smaller first power to the smaller last power, halved from
        // quarter to half dB. Piers spanning 10 to 60 and 14 to 56 give 5 to 28.
        const int32_t mn = (a.power[0] < b.power[0] ? a.power[0] : b.power[0]) / 2;
        const int32_t mx = (a.power[na - 1] < b.power[nb - 1] ? a.power[na - 1] : b.power[nb - 1]) / 2;
        /* The image decides the curve's length: it must fit the curve. */
        if (mx < mn || mx - mn + 1 > (int32_t)CURVE)
            return false;
        // used advances only after a gain has been completed, so a skipped gain's space is taken
        // by the next one.
        int16_t* c_lo = scratch + (used * 3) * CURVE;
        int16_t* c_hi = c_lo + CURVE;
        int16_t* c = c_hi + CURVE;
        if (!fill(mn, mx, a.power, a.vpd, na, c_lo) || !fill(mn, mx, b.power, b.vpd, nb, c_hi))
            continue;   // that gain contributes nothing
        for (int32_t i = 0; i < mx - mn; i++)
            c[i] = (int16_t)kr7100InterpolateLinear(f, plo.channel, phi.channel, c_lo[i], c_hi[i]);
        c[mx - mn] = (int16_t)kr7100InterpolateLinear(f, plo.channel, phi.channel, c_lo[mx - mn], c_hi[mx - mn]);
        xpd_gains[used] = (uint16_t)s;
        min_pwr[used] = mn;
        max_pwr[used] = mx;
        used++;
    }
    if (used)
        *minimum = (int16_t)min_pwr[0];

    uint32_t t = 0;
    for (uint32_t g = 0; g < used && t < PDADC_ENTRIES; g++) {
        const int16_t* c = scratch + (g * 3 + 2) * CURVE;
        // The boundary is halfway between this gain's top and the next gain's bottom, and the last
        // gain gets 4 more than its top. Tops of 20 and 40 with a second bottom of 10 give 15 and
        // 44.
        const int32_t b = g + 1 == used ? max_pwr[g] + 4 : (max_pwr[g] + min_pwr[g + 1]) / 2;
        boundaries[g] = (uint16_t)b;
        // Later gains begin overlap steps below the previous boundary. With boundary 15, bottom 10
        // and overlap 6 the start is -1, so one entry is extrapolated before the curve.
        int32_t ss = g == 0 ? 0 : (int32_t)boundaries[g - 1] - min_pwr[g] - overlap;
        const int32_t size = max_pwr[g] - min_pwr[g];
        /* A curve of fewer than 2 steps extrapolates with slope 1, an empty
           one with 127: nothing before the curve is read. */
        int32_t slope = size >= 1 ? c[1] - c[0] : 1;
        if (slope == 0)
            slope = 1;
        for (; ss < 0 && t < PDADC_ENTRIES; ss++) {
            // ss is negative here, so this runs down from the first reading; results below 0 are
            // stored as 0.
            const int32_t v = c[0] + slope * ss;
            table[t++] = (uint8_t)(v < 0 ? 0 : v);
        }
        // The gain is carried overlap steps past its own boundary: 6 + 44 - 10 = 40 for the second
        // gain in that example, while its curve has just 30 steps.
        const int32_t target = overlap + b - min_pwr[g];
        const int32_t limit = target < size ? target : size;
        while (ss < limit && t < PDADC_ENTRIES)
            table[t++] = (uint8_t)c[ss++];
        slope = size >= 2 ? c[size - 1] - c[size - 2] : 1;
        if (slope == 0)
            slope = 1;
        if (limit < target) {
            // Fills the part beyond the curve, starting at the reading c[size - 1] and capped at
            // 127.
            for (; ss < target && t < PDADC_ENTRIES; ss++) {
                const int32_t v = size >= 1 ? c[size - 1] + slope * (ss - limit) : 127;
                table[t++] = (uint8_t)(v > 127 ? 127 : v);
            }
        }
    }
    // This still counts as success, so set_power_table goes on to program the table: cleared for
    // the kr7150, otherwise as it was passed in.
    if (used == 0 || t == 0) {
        if (radio == KR7130) {
            kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s: numPdGainsUsed is zero\n", __func__);
            kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s: kk is zero\n", __func__);
        } else if (radio == KR7150) {
            for (uint32_t i = 0; i < PDADC_ENTRIES; i++)
                table[i] = 0;
        }
        return true;
    }
    // Unused boundaries repeat the last real one, so all four register fields are defined.
    for (uint32_t g = used; g < KH_LEGACY_GAINS; g++)
        boundaries[g] = boundaries[used - 1];
    // t is at least 1 after the check above, so there is an entry to repeat.
    for (; t < PDADC_ENTRIES; t++)
        table[t] = table[t - 1];
    return true;
}

bool kr7140FillVpdCurve(int32_t min_pwr, int32_t max_pwr, const int16_t* powers, const uint16_t* readings,
                        uint32_t n, int16_t* curve)
{
    return kr7100FillVpdCurve(min_pwr, max_pwr, powers, readings, n, curve);
}

// This wrapper and the two after it only fix the radio argument, giving the shared routine the
// signature that pdadc_builder requires.
bool kr7130getGainBoundariesAndPdadcsForPowers(kel_hal* kh, uint16_t freq, uint32_t mode, int32_t overlap,
                                               int16_t* minimum, uint16_t* boundaries, uint16_t* xpd_gains,
                                               uint8_t* table)
{
    return kr7100PdadcTable(kh, KR7130, freq, mode, overlap, minimum, boundaries, xpd_gains, table);
}
bool kr7140GainBoundariesAndPdadcs(kel_hal* kh, uint16_t freq, uint32_t mode, int32_t overlap, int16_t* minimum,
                                   uint16_t* boundaries, uint16_t* xpd_gains, uint8_t* table)
{
    return kr7100PdadcTable(kh, KR7140, freq, mode, overlap, minimum, boundaries, xpd_gains, table);
}
bool kr7150GainBoundariesAndPdadcs(kel_hal* kh, uint16_t freq, uint32_t mode, int32_t overlap, int16_t* minimum,
                                   uint16_t* boundaries, uint16_t* xpd_gains, uint8_t* table)
{
    return kr7100PdadcTable(kh, KR7150, freq, mode, overlap, minimum, boundaries, xpd_gains, table);
}

// The limit arguments are ignored for these three radios; kr7120SetPowerTable, in contrast, reads
// and updates them.
bool kr7130SetPowerTable(kel_hal* kh, int16_t*, int16_t*, kel_hal_chan_entry* chan, uint16_t* xpd_gains)
{
    return set_power_table(kh, KR7130, kr7130getGainBoundariesAndPdadcsForPowers, chan, xpd_gains);
}
bool kr7140SetPowerTable(kel_hal* kh, int16_t*, int16_t*, kel_hal_chan_entry* chan, uint16_t* xpd_gains)
{
    return set_power_table(kh, KR7140, kr7140GainBoundariesAndPdadcs, chan, xpd_gains);
}
bool kr7150SetPowerTable(kel_hal* kh, int16_t*, int16_t*, kel_hal_chan_entry* chan, uint16_t* xpd_gains)
{
    return set_power_table(kh, KR7150, kr7150GainBoundariesAndPdadcs, chan, xpd_gains);
}

// The kr7150 shares the kr7130's limits: neither has 5 GHz data.
bool kr7130ChannelPowerLimits(kel_hal* kh, const kel_channel& c, int8_t* maximum, int8_t* minimum)
{
    return channel_power_limits(kh, KR7130, c, maximum, minimum);
}
// The kr7140 tag is what lets pdadc_mode return the 11a data set, so 5 GHz channels get limits
// here.
bool kr7140ChannelPowerLimits(kel_hal* kh, const kel_channel& c, int8_t* maximum, int8_t* minimum)
{
    return channel_power_limits(kh, KR7140, c, maximum, minimum);
}

// Channels for which the kr7130 has no data set keep their old limits and make the result false.
bool kr7130GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans)
{
    return kr7100ReportPowerLimits(kh, chans, nchans, kr7130ChannelPowerLimits);
}
bool kr7140GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans)
{
    return kr7100ReportPowerLimits(kh, chans, nchans, kr7140ChannelPowerLimits);
}
