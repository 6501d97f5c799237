// The kr7110 and kr7120 radios' PCDAC power tables (entry k: the PCDAC
// value that gives k half-dB on the current channel) and the kr7120's
// per-channel power limits.
#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_radio.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

// Turns calibration points from the EEPROM image into a 64-entry table that maps a power step to a
// PCDAC value. The kr7110 path interpolates the power of each PCDAC value at the channel, makes
// that list non-decreasing and then inverts it. The kr7120 path expands a full curve per gain,
// blends the two channels around the target and walks the result from the top down. Both leave
// their table in kh_powerTable and the shift for indexing it in kh_powerOffset. The limit
// functions read the same image but write only the channel records.
constexpr uint32_t FLAGS_MODE = 0x701F0;
constexpr uint32_t TABLE = 64;
// Fills the second gain slot when the mask holds one gain; that path copies gains[0] to both
// outputs, so the filler is not handed out.
constexpr uint16_t NO_GAIN = 0xDEAD;

/* Mode of a channel for the power data: 0 11a/turbo A, 1 11b, 2 11g/108g; -1 other. */
int32_t power_mode(uint32_t flags)
{
    // Only exact combinations of the masked bits are accepted; -1 makes the table builders refuse
    // the channel before they index the image.
    switch (flags & FLAGS_MODE) {
    case 0x140:
    case 0x150: return 0;
    case 0xA0: return 1;
    case 0xC0:
    case 0xD0: return 2;
    default: return -1;
    }
}

/* ---- kr7110 ---- */

struct pcdac_set {
    // Points into the EEPROM image and owns nothing, so the set must not outlive it. The
    // frequencies are copied out because kr7100BracketFrequency needs a flat array.
    const kel_hal_legacy_pier* piers;
    uint16_t channels[KH_LEGACY_A_PIERS];
    uint32_t count;
};

pcdac_set pcdac_set_of(const kel_hal_legacy_eeprom& ee, int32_t mode)
{
    pcdac_set s{};
    if (mode == 0) {
        s.piers = ee.raw_a;
        // The count comes from the image and is capped at the array size, since it bounds the copy
        // into channels below.
        s.count = ee.a_pier_count < KH_LEGACY_A_PIERS ? ee.a_pier_count : KH_LEGACY_A_PIERS;
    } else {
        s.piers = mode == 1 ? ee.raw_b : ee.raw_g;
        // 11b and 11g have separate records but share one pier count.
        s.count = ee.g2_pier_count < KH_LEGACY_G_PIERS ? ee.g2_pier_count : KH_LEGACY_G_PIERS;
    }
    for (uint32_t i = 0; i < s.count; i++)
        s.channels[i] = s.piers[i].channel;
    return s;
}

uint32_t points_of(const kel_hal_legacy_pier& p) { return p.pcdac_count < KH_LEGACY_PCDACS ? p.pcdac_count : KH_LEGACY_PCDACS; }

// Looks for a calibrated point that matches both the channel and the PCDAC value; on false, *power
// is left unset.
bool kr7110FindPower(const pcdac_set& s, uint16_t f, uint16_t v, int16_t* power)
{
    for (uint32_t i = 0; i < s.count; i++) {
        if (s.piers[i].channel != f)
            continue;
        for (uint32_t j = 0; j < points_of(s.piers[i]); j++)
            if (s.piers[i].pcdac[j] == v) {
                *power = s.piers[i].power[j];
                return true;
            }
    }
    return false;
}

/* Indices of the PCDAC values around v in a record's ascending list. */
void kr7110BracketPcdac(const kel_hal_legacy_pier& p, uint16_t v, uint32_t* lo, uint32_t* hi)
{
    const uint32_t n = points_of(p);
    *lo = *hi = 0;
    // An empty record also gives indices 0 and 0. For the list 10, 20, 30 the value 5 gives 0 and
    // 0, 20 gives 1 and 1, and 25 gives 1 and 2.
    if (n == 0 || v <= p.pcdac[0])
        return;
    if (v >= p.pcdac[n - 1]) {
        *lo = *hi = n - 1;
        return;
    }
    for (uint32_t j = 0; j + 1 < n; j++) {
        if (p.pcdac[j] == v) {
            *lo = *hi = j;
            return;
        }
        if (v > p.pcdac[j] && v < p.pcdac[j + 1]) {
            *lo = j;
            *hi = j + 1;
            return;
        }
    }
}

const kel_hal_legacy_pier* pier_at(const pcdac_set& s, uint16_t f)
{
    for (uint32_t i = 0; i < s.count; i++)
        if (s.piers[i].channel == f)
            return &s.piers[i];
    // The fallback needs a non-empty set, which kr7110SetPowerTable ensures by rejecting a count
    // of zero.
    return &s.piers[0];
}

int16_t power_on_pier(const kel_hal_legacy_pier& p, uint16_t v)
{
    uint32_t lo, hi;
    kr7110BracketPcdac(p, v, &lo, &hi);
    // Outside the record's PCDAC range both indices are equal, so the end point's power is
    // returned and nothing is extrapolated.
    return kr7100InterpolatePercent(v, p.pcdac[lo], p.pcdac[hi], p.power[lo], p.power[hi]);
}

int16_t kr7110PcdacPower(uint16_t f, uint16_t v, const pcdac_set& s)
{
    int16_t power;
    // A measured point is taken as it is. Otherwise the power is interpolated over PCDAC on both
    // neighbouring piers, and then over frequency between them.
    if (kr7110FindPower(s, f, v, &power))
        return power;
    uint16_t f_lo, f_hi;
    kr7100BracketFrequency(f, s.channels, s.count, &f_lo, &f_hi);
    const int16_t p_lo = power_on_pier(*pier_at(s, f_lo), v);
    const int16_t p_hi = power_on_pier(*pier_at(s, f_hi), v);
    return kr7100InterpolatePercent(f, f_lo, f_hi, p_lo, p_hi);
}

/* ---- kr7120 ---- */

const kel_hal_legacy_gain_set* gain_set(const kel_hal_legacy_expn_pier& p, uint32_t gain)
{
    // Sets without points are passed over even when their index matches; the null result makes
    // kr7120SetPowerTable fail.
    for (const kel_hal_legacy_gain_set& s : p.set)
        if (s.points > 0 && s.gain_index == gain)
            return &s;
    return nullptr;
}

/* Bracketing channel indices: below the first the first, at or above the
   last the last, an exact match alone, else the pair around it. */
void kr7120BracketChannel(const kel_hal_legacy_expn_power& e, uint16_t f, uint32_t* lo, uint32_t* hi)
{
    // The count must not be zero, as channels[n - 1] is read; both callers test it first.
    const uint32_t n = e.pier_count;
    *lo = *hi = 0;
    if (f <= e.channels[0])
        return;
    if (f >= e.channels[n - 1]) {
        *lo = *hi = n - 1;
        return;
    }
    for (uint32_t i = 0; i + 1 < n; i++) {
        if (f == e.channels[i]) {
            *lo = *hi = i;
            return;
        }
        if (f > e.channels[i] && f < e.channels[i + 1]) {
            *lo = i;
            *hi = i + 1;
            return;
        }
    }
}

/* Table entries from the top down at 2 per step; returns the minimum. A
   curve flat from the top leaves nothing above the first entry to repeat:
   it takes index 0. */
int16_t fill_one_gain(const int16_t* q, uint16_t* t, uint16_t mark, int16_t p, uint32_t k_top, int32_t* k_out)
{
    // j only moves down, because the target p falls by 2 on each step. With q[j] = j, entry 63 has
    // target 63 and gets 62, and entry 62 has target 61 and gets 60.
    int32_t j = TABLE - 1;
    int32_t k = (int32_t)k_top;
    for (; k >= 0; k--, p = (int16_t)(p - 2)) {
        while (j > 0 && q[j] >= p)
            j--;
        if (j == 0) {
            // Once the curve is used up, the last entry written is repeated down to 0. With q[j] =
            // j this happens at k = 32, so entries 0 to 32 all take the 2 stored in entry 33.
            const uint16_t v = k + 1 < (int32_t)TABLE ? t[k + 1] : (uint16_t)0;
            for (int32_t i = k; i >= 0; i--)
                t[i] = v;
            k = -1;
            break;
        }
        t[k] = (uint16_t)(j | mark);
    }
    *k_out = k;
    return p;
}

int16_t kr7120PcdacTableOneGain(const int16_t* q, uint16_t* t)
{
    // 64 entries at 2 per step reach 126 below the top. With q[63] = 140 and q[0] = 10 the span is
    // 130, so the minimum is 14; a shorter span gives q[0].
    const int16_t minimum = (q[63] - q[0] >= 127) ? (int16_t)(q[63] - 126) : q[0];
    int32_t k;
    fill_one_gain(q, t, 0, q[63], TABLE - 1, &k);
    return minimum;
}

// Fills the upper part of the table from q1 and the rest from q2, switching where the target power
// falls to the top of q2.
int16_t kr7120PcdacTableTwoGains(const int16_t* q1, const int16_t* q2, uint16_t* t, int16_t* boundary)
{
    const int16_t minimum = (q1[63] - q2[0] >= 127) ? (int16_t)(q1[63] - 126) : q2[0];
    *boundary = q2[63];
    int16_t p = q1[63];
    int32_t j = TABLE - 1;
    int32_t k = TABLE - 1;
    /* The high gain (marked 64) down to the boundary. */
    for (; k >= 0; k--, p = (int16_t)(p - 2)) {
        if (p <= *boundary)
            break;
        while (j > 0 && q1[j] >= p)
            j--;
        // The first curve can run out above the boundary; the second then takes over from this
        // same entry.
        if (j == 0)
            break;
        t[k] = (uint16_t)(j | 64);
    }
    // p and k carry on where the loop stopped, so the 2-per-entry spacing stays unbroken across
    // the change of gain.
    if (k >= 0)
        fill_one_gain(q2, t, 0, p, (uint32_t)k, &k);
    return minimum;
}

/* The smallest power of the record's lowest gain, less twice its PCDAC. */
int16_t kr7120ChannelMinPower(const kel_hal_legacy_expn_pier& p)
{
    // The lowest gain is found by its stored index, not its position in the record. With no points
    // in any set the result is 0.
    const kel_hal_legacy_gain_set* best = nullptr;
    for (const kel_hal_legacy_gain_set& s : p.set)
        if (s.points > 0 && (!best || s.gain_index < best->gain_index))
            best = &s;
    if (!best)
        return 0;
    uint32_t at = 0;
    const uint32_t n = best->points < 4 ? best->points : 4;
    for (uint32_t i = 1; i < n; i++)
        if (best->power[i] < best->power[at])
            at = i;
    // A smallest power of 20 measured at PCDAC 3 gives 20 - 6 = 14.
    return (int16_t)(best->power[at] - 2 * best->pcdac[at]);
}

bool kr7120ChannelPowerLimits(kel_hal* kh, const kel_channel& c, int8_t* maximum, int8_t* minimum)
{
    const kel_hal_legacy_eeprom& ee = kr7100_from_hal(kh)->kh_eeImage;
    const uint32_t fl = c.channel_flags;
    uint32_t mode;
    // Unlike power_mode this rejects nothing: whatever is neither 5 GHz nor pure CCK uses the 11g
    // data.
    if (fl & CHANNEL_5GHZ)
        mode = 0;
    else if ((fl & CHANNEL_CCK) && !(fl & CHANNEL_OFDM))
        mode = 1;
    else
        mode = 2;
    const kel_hal_legacy_expn_power& e = ee.expn_power[mode];
    // Must come before the bracketing, which reads the last channel of the list.
    if (!e.piers || e.pier_count == 0)
        return false;
    uint32_t lo, hi;
    kr7120BracketChannel(e, c.channel, &lo, &hi);
    const kel_hal_legacy_expn_pier& a = e.piers[lo];
    const kel_hal_legacy_expn_pier& b = e.piers[hi];
    *maximum = kr7100InterpolateChannel8(c.channel, a.channel, b.channel, a.max_power, b.max_power);
    *minimum = kr7100InterpolateChannel8(c.channel, a.channel, b.channel, kr7120ChannelMinPower(a), kr7120ChannelMinPower(b));
    return true;
}

}  // namespace

void kr7100BracketFrequency(uint16_t freq, const uint16_t* list, uint32_t count, uint16_t* lower, uint16_t* upper)
{
    *lower = *upper = count ? list[0] : 0;
    if (count == 0)
        return;
    // Scaled by 100 to allow a tolerance of 10. Since both sides are multiples of 100, the windows
    // below match equal frequencies only.
    const int32_t x = freq * 100;
    if (x < list[0] * 100 + 10)
        return;
    if (x > list[count - 1] * 100 - 10) {
        *lower = *upper = list[count - 1];
        return;
    }
    for (uint32_t i = 0; i + 1 < count; i++) {
        const int32_t here = list[i] * 100, next = list[i + 1] * 100;
        if (x > here - 10 && x < here + 10) {
            *lower = *upper = list[i];
            return;
        }
        if (x > next - 10 && x < next + 10) {
            *lower = *upper = list[i + 1];
            return;
        }
        // Strictly between two neighbours: 5200 in the list 5180, 5240 returns both. In a list
        // that is not ascending, no pair may match and the first channel set at the top remains.
        if (x > here && x < next) {
            *lower = list[i];
            *upper = list[i + 1];
            return;
        }
    }
}

int16_t kr7100InterpolatePercent(uint16_t x, uint16_t x_lo, uint16_t x_hi, int16_t y_lo, int16_t y_hi)
{
    // A zero at either end gives 0 for the whole segment, even when the other end is not zero.
    if ((int32_t)y_lo * y_hi == 0)
        return 0;
    if (x_lo == x_hi)
        return y_lo;
    // The position is a whole percentage, cut toward zero. For x = 25 between 20 and 30, with y
    // from 100 to 200, r is 50 and the result 150. Below 0 or above 100 the nearer end value is
    // returned.
    const int16_t r = (int16_t)(((int32_t)x - x_lo) * 100 / ((int32_t)x_hi - x_lo));
    if (r < 0)
        return y_lo;
    if (r > 100)
        return y_hi;
    return (int16_t)(((int32_t)y_hi * r + (100 - r) * (int32_t)y_lo) / 100);
}

// Expands a few calibrated points into the power at each PCDAC value from 0 to 63, limited by cap.
bool getFullPwrTable(kel_hal* kh, uint32_t n, const uint16_t* pcdacs, const int16_t* powers, int16_t cap,
                     int16_t* out)
{
    if (n < 2) {
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s: at least 2 pcdac values needed [%d]\n", __func__, n);
        return false;
    }
    uint32_t lo = 0, hi = 1;
    for (uint32_t i = 0; i < TABLE; i++) {
        // Moves the segment up until its upper point reaches i, but stays on the last pair.
        while (pcdacs[hi] < i && hi + 1 < n) {
            lo++;
            hi++;
        }
        // Outside the measured points the edge segment is extended. With PCDACs 10 and 20 at
        // powers 20 and 40, i = 5 gives 10.
        out[i] = (int16_t)kr7100InterpolateLinear((int32_t)i, pcdacs[lo], pcdacs[hi], powers[lo], powers[hi]);
        // The first value at the cap fills the rest of the table. In the same example a cap of 50
        // is reached at i = 25.
        if (out[i] >= cap) {
            for (uint32_t j = i; j < TABLE; j++)
                out[j] = cap;
            break;
        }
    }
    return true;
}

// The two limit arguments and the gain argument are unnamed and stay unwritten, so a caller gets
// nothing back through them for this radio.
bool kr7110SetPowerTable(kel_hal* kh, int16_t*, int16_t*, kel_hal_chan_entry* chan, uint16_t*)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const int32_t mode = power_mode(chan->channel_flags);
    if (mode < 0) {
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s: invalid channel flags 0x%x\n", __func__, chan->channel_flags);
        return false;
    }
    const pcdac_set s = pcdac_set_of(k->kh_eeImage, mode);
    if (s.count == 0)
        return false;
    int16_t power[63];
    // Index v - 1 holds the power of PCDAC v; value 0 is not evaluated.
    for (uint16_t v = 1; v <= 63; v++)
        power[v - 1] = kr7110PcdacPower(chan->channel, v, s);

    int16_t minimum = power[0];
    uint32_t min_index = 0;
    // Two passes share this loop. j climbs to find the last position of the smallest power, while
    // i descends and lowers an earlier value that exceeds its successor, so 300, 280, 310 becomes
    // 280, 280, 310. The search below relies on the rising order.
    for (uint32_t j = 0; j < 63; j++) {
        if (power[j] <= minimum) {
            minimum = power[j];
            min_index = j;
        }
        const uint32_t i = 62 - j;
        if (i > 0 && power[i] < power[i - 1])
            power[i - 1] = power[i];
    }
    // Rounds to the nearest multiple of 50, one table entry being 50 power units: 130 becomes 150
    // and 120 becomes 100.
    const int32_t floor = ((minimum + 25) / 50) * 50;
    uint16_t* t = k->kh_powerTable;
    /* The image's minimum decides how many low entries there are; never
       more than the table holds. */
    int32_t k_next = floor / 50 + 1;
    if (k_next > (int32_t)TABLE)
        k_next = TABLE;
    // At least one entry has to be filled, because the padding at the end reads t[k_next - 1].
    if (k_next < 1)
        k_next = 1;
    for (int32_t i = 0; i < k_next; i++)
        t[i] = (uint16_t)min_index;
    int32_t off = floor;
    uint32_t l = 0;
    while (off < power[62] && k_next < (int32_t)TABLE) {
        off += 50;
        // The product is zero or negative once off lies between power[l] and power[l + 1].
        // Stopping at 61 keeps l + 1 inside the 63 values.
        while (l < 61 && ((int32_t)off - power[l]) * ((int32_t)off - power[l + 1]) >= 1)
            l++;
        // Interpolates in doubled PCDAC units so that the shift below can round. With power[9] =
        // 200, power[10] = 280 and off = 250, r is 62, g is 21, and the entry becomes 11.
        const int16_t g = kr7100InterpolatePercent((uint16_t)off, (uint16_t)power[l], (uint16_t)power[l + 1],
                                                   (int16_t)(2 * (l + 1)), (int16_t)(2 * (l + 2)));
        t[k_next++] = (uint16_t)((g + 1) >> 1);
    }
    // Powers above the strongest measured one repeat the last PCDAC value.
    for (; k_next < (int32_t)TABLE; k_next++)
        t[k_next] = t[k_next - 1];
    k->kh_powerOffset = 0;
    return true;
}

// *lowest and *highest are read as well as written: in one branch they help choose the gain, and
// on success they are replaced by the limits of the table. On failure the power table and both
// limits are unchanged.
bool kr7120SetPowerTable(kel_hal* kh, int16_t* lowest, int16_t* highest, kel_hal_chan_entry* chan,
                         uint16_t* xpd_gains)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const kel_hal_legacy_eeprom& ee = k->kh_eeImage;
    const uint32_t rev = kh->kh_analog_5ghz_rev;
    const uint32_t major = (rev >> 4) & 0xF;
    // Only these four revisions get a table that mixes two gains; others with two calibrated gains
    // use one of the curves.
    const bool two_gain_chip = major >= 3 && major <= 6 && (rev == 0x35 || rev == 0x36 || rev == 0x45 || rev == 0x46);
    const int32_t mode = power_mode(chan->channel_flags);
    if (mode < 0) {
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "%s: unknown channel flags 0x%x\n", __func__, chan->channel_flags);
        return false;
    }
    const kel_hal_legacy_expn_power& e = ee.expn_power[mode];
    const uint16_t desired = kr7100Ee::xpdGainMask(ee, (uint32_t)mode);
    const uint16_t calibrated = ee.xpdMask[mode];
    // The wanted mask only has to overlap the calibrated one; the gains used below come from the
    // calibrated mask.
    if ((calibrated & desired) == 0) {
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM,
                            "%s: desired xpdGainMask 0x%x not supported by calibrated xpdMask 0x%x\n", __func__,
                            desired, calibrated);
        return false;
    }
    uint16_t gains[2] = {NO_GAIN, NO_GAIN};
    uint32_t ngains = 0;
    // Bits are taken from the lowest up, so mask 0x5 gives gains 0 and 2. A third bit fails the
    // call.
    for (uint32_t g = 0; g < KH_LEGACY_GAINS; g++) {
        if (!(calibrated & (1u << g)))
            continue;
        if (ngains == 2) {
            kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "A maximum of 2 xpdGains supported in pExpnPower data\n");
            return false;
        }
        gains[ngains++] = (uint16_t)g;
    }
    if (!e.piers || e.pier_count == 0)
        return false;
    uint32_t lo, hi;
    kr7120BracketChannel(e, chan->channel, &lo, &hi);

    int16_t* scratch = static_cast<int16_t*>(k->kh_pwrScratch);   // [gain][channel][64]
    int16_t* curve[2] = {scratch, scratch + 2 * TABLE};
    int16_t upper[TABLE];
    const uint32_t piers[2] = {lo, hi};
    for (uint32_t g = 0; g < ngains; g++) {
        for (uint32_t c = 0; c < 2; c++) {
            const kel_hal_legacy_expn_pier& p = e.piers[piers[c]];
            const kel_hal_legacy_gain_set* s = gain_set(p, gains[g]);
            // The lower channel's curve goes straight to its final place and the upper one to a
            // temporary, so the blend below can work in place.
            int16_t* out = c == 0 ? curve[g] : upper;
            if (!s || !getFullPwrTable(kh, s->points < 4 ? s->points : 4, s->pcdac, s->power, p.max_power, out))
                return false;
        }
        const uint16_t f_lo = e.piers[lo].channel, f_hi = e.piers[hi].channel;
        for (uint32_t i = 0; i < TABLE; i++)
            curve[g][i] = (int16_t)kr7100InterpolateLinear(chan->channel, f_lo, f_hi, curve[g][i], upper[i]);
    }

    uint16_t* t = k->kh_powerTable;
    int16_t minimum, top;
    if (ngains == 1) {
        minimum = kr7120PcdacTableOneGain(curve[0], t);
        top = curve[0][63];
        xpd_gains[0] = xpd_gains[1] = gains[0];
    } else if (two_gain_chip) {
        int16_t boundary;
        minimum = kr7120PcdacTableTwoGains(curve[0], curve[1], t, &boundary);
        top = curve[0][63];
        xpd_gains[0] = gains[0];
        xpd_gains[1] = gains[1];
    } else {
        // The first curve is chosen if the second one's top is below either requested limit. The
        // limits are doubled because the curves count two units per table entry.
        const bool first = curve[1][63] < 2 * *lowest || curve[1][63] < 2 * *highest;
        const int16_t* q = first ? curve[0] : curve[1];
        minimum = kr7120PcdacTableOneGain(q, t);
        top = q[63];
        xpd_gains[0] = xpd_gains[1] = first ? gains[0] : gains[1];
    }
    *lowest = (int16_t)(minimum / 2);
    *highest = (int16_t)(top / 2);
    // Entry 63 holds the highest power. If that is 40, the offset is 23 and a power of 30 is found
    // at entry 53.
    k->kh_powerOffset = (int16_t)(63 - *highest);
    return true;
}

int8_t kr7100InterpolateChannel8(int32_t f, int32_t f_lo, int32_t f_hi, int32_t v_lo, int32_t v_hi)
{
    // Equal channels are what the bracketing returns for an exact match or past either end; this
    // also avoids a division by zero.
    if (f_hi == f_lo)
        return (int8_t)v_lo;
    // There is no clamping. For 5200 between 5180 and 5240 with values 60 and 54 the result is
    // (-120 + 3600) / 60 = 58.
    return (int8_t)(((v_hi - v_lo) * (f - f_lo) + (f_hi - f_lo) * v_lo) / (f_hi - f_lo));
}

// A channel that fails does not stop the others: it keeps its old limits and turns the overall
// result false.
bool kr7100ReportPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans,
                             bool (*limits)(kel_hal*, const kel_channel&, int8_t*, int8_t*))
{
    bool ok = true;
    for (uint32_t i = 0; i < nchans; i++) {
        int8_t maximum, minimum;
        if (limits(kh, chans[i], &maximum, &minimum)) {
            chans[i].max_tx_power = maximum;
            chans[i].min_tx_power = minimum;
        } else {
            kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "Failed setting power table for nchans=%d\n", i);
            ok = false;
        }
    }
    for (uint32_t i = 0; i < nchans; i++)
        kel_hal_debug_print(kh, KH_DBG_RF_PARAM, "Chan %d: MaxPow = %d MinPow = %d\n", chans[i].channel,
                            chans[i].max_tx_power, chans[i].min_tx_power);
    return ok;
}

bool kr7120GetChipPowerLimits(kel_hal* kh, kel_channel* chans, uint32_t nchans)
{
    return kr7100ReportPowerLimits(kh, chans, nchans, kr7120ChannelPowerLimits);
}
