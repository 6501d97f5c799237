// Closed-loop power curves and per-rate target powers shared by the kr7200
// image layouts.
//
// kr7200RatePowerArray (half dB):
//   0-4 OFDM target 0, 5-7 OFDM targets 1-3; 8 CCK 0, 9-10 CCK 1, 11-12 CCK 2,
//   13-14 CCK 3; 15 OFDM 0; 16-23 HT20 0-7; HT40 channels: 24-31 HT40 0-7,
//   32-33 HT40 0, 34 CCK extension 0, 35 OFDM extension 0.
#include "hal/kr7200/kr7200_power_curve.h"

#include "hal/kr7200/kr7200.h"
#include "hal/kr7200/kr7200_reg.h"
#include "hal/kr7200/kr7200_reset_regs.h"

using namespace kr7200_reg;

namespace {

// Turns calibration piers and target powers from the device image into the PDADC table, gain
// boundaries and per-rate powers, and packs these into registers. The closed-loop path
// interpolates one power-to-VPD curve per gain for the channel, then joins the curves into a
// single table. The rate path looks up targets, lowers them to the regulatory, chain and band-edge
// limits, and spreads them over the rate array. Both core routines take a layout, so the
// image-specific entry points differ just in the constant they pass. Curves are built in work
// arrays of the device state, so two curve calculations on one device must not overlap.
constexpr uint32_t CURVE = KR7200_VPD_CURVE;
// Doubles as the "no limit" answer of the band-edge search and as the cap on gain boundaries; it
// is also the largest value the 6-bit rate fields hold.
constexpr uint16_t MAX_POWER = 63;
constexpr uint16_t BOUNDARY_FILL = 58;
constexpr uint16_t CTL_ALL_GROUPS = 0xF0;
// Lies above the mode nibble, so masking a mode with 0xF gives an extension mode the same CTL key
// as its control-channel mode.
constexpr uint16_t EXT_ADDITIVE = 0x8000;

// One bin is 1 MHz from 2300 at 2 GHz and 5 MHz from 4800 at 5 GHz: 2437 gives 137, 5180 gives 76.
// The result has to fit eight bits to compare with the image's pier bins.
uint8_t chan_bin(uint16_t f, bool is_2ghz) { return (uint8_t)(is_2ghz ? f - 2300 : (f - 4800) / 5); }

bool is_2ghz(const kel_hal_chan_entry* chan) { return (chan->channel_flags & CHANNEL_2GHZ) != 0; }
bool is_ht40(const kel_hal_chan_entry* chan)
{
    return (chan->channel_flags & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS)) != 0;
}

// Bits above the third chain are ignored, so a nonzero mask can still count 0 chains; mask 0x5
// counts 2.
uint32_t chains_in(uint8_t mask) { return (mask & 1u) + ((mask >> 1) & 1u) + ((mask >> 2) & 1u); }

}  // namespace

/* ---- curves ------------------------------------------------------------------------------------------ */

const kr7200CurveLayout kr7200_curve_default = {40, 5, 20, 2, false, true, true, true};
const kr7200CurveLayout kr7200_curve_4k = {20, 5, 10, 2, false, true, false, false};
// With one intercept per gain there is no slope to interpolate over, which is why the curve code
// has separate paths for a single power.
const kr7200CurveLayout kr7200_curve_7240 = {8, 1, 4, 2, true, false, true, false};

// Fills out[j] with the VPD at pwr_min + 2 * j, so out needs (pwr_max - pwr_min) / 2 + 1 entries;
// the caller checks that range against the work curve first. Between intercepts the VPD is linear:
// powers 10 and 20 with VPDs 40 and 80 give (4 * 80 + 6 * 40) / 10 = 56 at power 14.
bool kr7200FillVpdTable(uint8_t pwr_min, uint8_t pwr_max, const uint8_t* powers, const uint8_t* vpds, uint16_t count,
                        uint8_t* out)
{
    for (int32_t j = 0; j <= ((int32_t)pwr_max - pwr_min) / 2; j++) {
        const int32_t p = pwr_min + 2 * j;
        if (count < 2) {
            out[j] = vpds[0];
            continue;
        }
        uint16_t l = 0, r = 0;
        kr7200GetLowerUpperIndex((uint8_t)p, powers, count, &l, &r);
        /* Outside the intercepts the two nearest extrapolate. */
        if (r < 1)
            r = 1;
        // Together with the raise of r this keeps l and r on two neighbouring intercepts at either
        // end of the list, where the lookup may name the same one twice.
        if (l > count - 2)
            l = (uint16_t)(count - 2);
        // Equal powers would divide by zero below; this also covers a power that hits an inner
        // intercept exactly.
        if (powers[l] == powers[r]) {
            out[j] = vpds[l];
        } else {
            const int32_t v = ((p - powers[l]) * vpds[r] + (powers[r] - p) * vpds[l]) / (powers[r] - powers[l]);
            out[j] = (uint8_t)v;
        }
    }
    return true;
}

// Works in two passes: first a curve per gain for this channel, then the curves laid end to end in
// pdadc with an overlap around each boundary. On false the outputs must not be used, as some may
// already be written. boundaries needs KR7200_PD_GAINS entries and pdadc KR7200_PDADC_ENTRIES,
// whatever the gain count.
bool kr7200GetGainBoundariesAndPdadcs(kel_hal* kh, const kr7200CurveLayout* layout, const kel_hal_chan_entry* chan,
                                      const uint8_t* piers, const uint8_t* bins, uint16_t pier_count, uint16_t overlap,
                                      int16_t* min_pwr, uint16_t* boundaries, uint8_t* pdadc, uint16_t gains)
{
    kel_hal_kr7200* kr = kr7200_from_hal(kh);
    if (layout->refuse_more_gains && gains > layout->gains_used) {
        kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: error!numXpdGains value is %d!\n", __func__, gains);
        return false;
    }
    // pmin and pmax below hold two gains, so a layout's gains_used must not exceed 2. Extra gains
    // are dropped from the end.
    if (gains > layout->gains_used)
        gains = layout->gains_used;
    /* Without a gain the table would repeat an entry before its start. */
    if (gains == 0)
        return false;

    kr7200ChanCenters centers;
    kr7200GetChannelCenters(kh, chan, &centers);
    const bool two = is_2ghz(chan);
    const uint8_t bin = chan_bin(centers.synth_center, two);
    uint16_t usable = 0;
    // The first empty bin ends the pier list; anything stored after it is not considered.
    while (usable < pier_count && bins[usable] != KR7200_FBIN_EMPTY)
        usable++;
    if (usable == 0)
        return false;
    uint16_t lo = 0, hi = 0;
    const bool on_pier = kr7200GetLowerUpperIndex(bin, bins, usable, &lo, &hi);

    const uint16_t n_icpt = layout->intercepts;
    int32_t pmin[2] = {}, pmax[2] = {};
    for (uint16_t k = 0; k < gains; k++) {
        // A pier record holds the powers of its gains one after another, n_icpt each, and the VPDs
        // in the same order from vpd_offset on.
        const uint8_t* rl = piers + layout->record_bytes * lo;
        const uint8_t* rr = piers + layout->record_bytes * hi;
        const uint8_t* pl = rl + n_icpt * k;
        const uint8_t* pr = rr + n_icpt * k;
        const uint8_t* vl = rl + layout->vpd_offset + n_icpt * k;
        const uint8_t* vr = rr + layout->vpd_offset + n_icpt * k;
        if (on_pier) {
            pmin[k] = pl[0];
            pmax[k] = pl[n_icpt - 1];
        } else if (n_icpt == 1) {
            /* One power per pier: the channel's power and VPD lie between
               the piers' as its frequency does; two differing powers have
               no common range to interpolate over. */
            pmin[k] = pmax[k] = kr7200Interpolate(bin, bins[lo], bins[hi], pl[0], pr[0]);
            // The single point is the whole curve, so the range check and table fills below are
            // skipped.
            kr->kh_vpd_curve[k][0] = (uint8_t)kr7200Interpolate(bin, bins[lo], bins[hi], vl[0], vr[0]);
            continue;
        } else {
            // Takes the range both piers cover, so neither table has to extrapolate: ranges 10..60
            // and 14..56 give 14..56, which is 22 entries.
            pmin[k] = pl[0] > pr[0] ? pl[0] : pr[0];
            pmax[k] = pl[n_icpt - 1] < pr[n_icpt - 1] ? pl[n_icpt - 1] : pr[n_icpt - 1];
        }
        /* A range that is empty or longer than the work curve has no curve. */
        if (pmax[k] < pmin[k] || (pmax[k] - pmin[k]) / 2 + 1 > (int32_t)CURVE) {
            kel_hal_debug_print(kh, KH_DBG_EEPROM, "%s: power range %d..%d of gain %u not usable\n", __func__,
                                pmin[k], pmax[k], k);
            return false;
        }
        uint8_t* curve = kr->kh_vpd_curve[k];
        if (on_pier) {
            kr7200FillVpdTable((uint8_t)pmin[k], (uint8_t)pmax[k], pl, vl, n_icpt, curve);
            continue;
        }
        // Both tables start at the same power and have the same step, so entry j means the same
        // power in each and can be interpolated by frequency alone.
        kr7200FillVpdTable((uint8_t)pmin[k], (uint8_t)pmax[k], pl, vl, n_icpt, kr->kh_vpd_left[k]);
        kr7200FillVpdTable((uint8_t)pmin[k], (uint8_t)pmax[k], pr, vr, n_icpt, kr->kh_vpd_right[k]);
        for (int32_t j = 0; j <= (pmax[k] - pmin[k]) / 2; j++)
            curve[j] = (uint8_t)kr7200Interpolate(bin, bins[lo], bins[hi], kr->kh_vpd_left[k][j],
                                                  kr->kh_vpd_right[k][j]);
    }
    *min_pwr = (int16_t)(pmin[0] / 2);

    // Write position in pdadc, carried from one gain to the next. The fill loops stop one short of
    // the end, so the last entry is always a repeat of the one before it.
    uint32_t n = 0;
    for (uint16_t k = 0; k < gains; k++) {
        const uint8_t* curve = kr->kh_vpd_curve[k];
        // A boundary lies midway between this gain's top and the next gain's bottom, halved to
        // table steps; the last gain ends at its own top. With tops and bottoms of 8..40 and a
        // next bottom of 32, it is (40 + 32) / 4 = 18.
        int32_t b = k == gains - 1 ? pmax[k] / 2 : (pmax[k] + pmin[k + 1]) / 4;
        if (b > MAX_POWER)
            b = MAX_POWER;
        // Has to come before the boundary is stored, since this gain's target and the next gain's
        // start are both derived from the stored value.
        if (layout->chip_rules && k == 0 && kh->kh_mac_version < KR7200_MAC_40 && kh->kh_mac_rev == 0)
            b = 23;
        boundaries[k] = (uint16_t)b;

        // Position in this gain's curve, where 0 is its lowest power; negative means the table
        // starts below the curve. Later gains start overlap - 1 steps below the previous boundary:
        // boundary 18, bottom 32 and overlap 6 give 18 - 16 - 6 + 1 = -3.
        int32_t s;
        if (k == 0)
            s = layout->chip_rules && kh->kh_mac_version < KR7200_MAC_KR7220 ? 0 : -(pmin[0] / 2);
        else
            s = (int32_t)boundaries[k - 1] - pmin[k] / 2 - overlap + 1;

        // Slope for the entries below the curve, at least 1 so that they keep falling where the
        // curve is flat.
        int32_t low_step = (int32_t)curve[1] - curve[0];
        if (low_step < 1)
            low_step = 1;
        // Extends the curve downwards: first VPD 50, step 4 and s = -3 give 38, 42 and 46 before
        // the curve itself. Values stop at 0 rather than wrapping in the byte.
        for (; s < 0 && n < KR7200_PDADC_ENTRIES - 1; s++, n++) {
            const int32_t v = curve[0] + s * low_step;
            pdadc[n] = (uint8_t)(v < 0 ? 0 : v);
        }

        const int32_t size = (uint8_t)((pmax[k] - pmin[k]) / 2 + 1);
        // Last position wanted, overlap steps past the boundary. For a curve of 8..40, boundary 18
        // and overlap 6 it is 18 + 6 - 4 = 20, while size is 17; so 17 entries are copied and
        // positions 17 to 20 extrapolated.
        const int32_t target = (uint8_t)(boundaries[k] + overlap - pmin[k] / 2);
        int32_t copy = target < size ? target : size;
        if (copy > (int32_t)CURVE)
            copy = CURVE;
        for (; s >= 0 && s < copy && n < KR7200_PDADC_ENTRIES - 1; s++, n++)
            pdadc[n] = curve[s];

        // Slope of the curve's last two entries, again at least 1; a single-point curve has no
        // slope and takes 1.
        int32_t high_step = size >= 2 ? (int32_t)curve[size - 1] - curve[size - 2] : 1;
        if (high_step < 1)
            high_step = 1;
        // With extend_on_tie a target equal to copy also adds the entry at s == target; without it
        // the target has to lie beyond the copied part.
        if (layout->extend_on_tie ? target >= copy : target > copy) {
            for (; s <= target && n < KR7200_PDADC_ENTRIES - 1; s++, n++) {
                const int32_t v = curve[size - 1] + (s - copy + 1) * high_step;
                pdadc[n] = (uint8_t)(v > 255 ? 255 : v);
            }
        }
    }
    for (uint32_t k = gains; k < KR7200_PD_GAINS; k++)
        boundaries[k] = layout->copy_last_boundary ? boundaries[gains - 1] : BOUNDARY_FILL;
    /* Nothing computed leaves nothing to repeat. */
    if (n == 0)
        return false;
    // Pads with the last VPD, so powers above the computed range read the highest one reached
    // instead of leftovers in the caller's buffer.
    for (; n < KR7200_PDADC_ENTRIES; n++)
        pdadc[n] = pdadc[n - 1];
    return true;
}

bool kr7200EepromDefGetGainBoundariesAndPdadcs(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                               const uint8_t* bins, uint16_t pier_count, uint16_t overlap,
                                               int16_t* min_pwr, uint16_t* boundaries, uint8_t* pdadc, uint16_t gains)
{
    return kr7200GetGainBoundariesAndPdadcs(kh, &kr7200_curve_default, chan, piers, bins, pier_count, overlap, min_pwr,
                                            boundaries, pdadc, gains);
}

bool kr7200Eep4kGetGainBoundariesAndPdadcs(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                           const uint8_t* bins, uint16_t pier_count, uint16_t overlap,
                                           int16_t* min_pwr, uint16_t* boundaries, uint8_t* pdadc, uint16_t gains)
{
    return kr7200GetGainBoundariesAndPdadcs(kh, &kr7200_curve_4k, chan, piers, bins, pier_count, overlap, min_pwr,
                                            boundaries, pdadc, gains);
}

bool kr7240EepromGetGainBoundariesAndPdadcs(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* piers,
                                            const uint8_t* bins, uint16_t pier_count, uint16_t overlap,
                                            int16_t* min_pwr, uint16_t* boundaries, uint8_t* pdadc, uint16_t gains)
{
    return kr7200GetGainBoundariesAndPdadcs(kh, &kr7200_curve_7240, chan, piers, bins, pier_count, overlap, min_pwr,
                                            boundaries, pdadc, gains);
}

/* ---- band edges and per-rate targets ------------------------------------------------------------------- */

/* Target tables (5 GHz, 2 GHz), CTLs, antenna gain and chain rules of each layout. */
const kr7200RateLayout kr7200_rates_default = {
    {0, 1972}, {0, 3}, {1788, 1987}, {8, 4}, {1828, 2007}, {8, 4}, {1900, 2043}, {8, 4},
    2079, 24, 2103, 48, 8, 3, {128 + 16, 232 + 16}, 3, false, 6, 9, false, true};
// A count of 0 skips that band's lookup and leaves its targets 0. The CTL index bytes end where
// the CTL entries begin (267 + 12 = 279), and an entry is groups x edges x 2 bytes (1 x 4 x 2 =
// 8); a changed layout has to keep both in step.
const kr7200RateLayout kr7200_rates_4k = {
    {0, 183}, {0, 3}, {0, 198}, {0, 3}, {0, 213}, {0, 3}, {0, 240}, {0, 3},
    267, 12, 279, 8, 4, 1, {60, 60}, 1, false, 0, 0, false, true};
const kr7200RateLayout kr7200_rates_7240 = {
    {0, 438}, {0, 3}, {0, 453}, {0, 3}, {0, 468}, {0, 3}, {0, 495}, {0, 3},
    522, 12, 534, 16, 4, 2, {108, 108}, 2, true, 6, 10, true, false};

// Expects edges in ascending frequency. The low six bits of ctl are the power and either of the
// top two bits extends it to the channels up to the next edge. With an edge at 2412 holding 0x5E
// and the next at 2462, channel 2437 gets 30; with 0x1E it gets 63, no limit.
uint16_t kr7200GetMaxEdgePower(uint16_t freq, const CtlEdge* edges, uint32_t n, bool is_2ghz)
{
    for (uint32_t i = 0; i < n; i++) {
        if (edges[i].bChannel == KR7200_FBIN_EMPTY)
            return MAX_POWER;
        const uint16_t f = kr7200FbinToFreq(edges[i].bChannel, is_2ghz);
        if (freq == f)
            return edges[i].ctl & 0x3F;
        if (i > 0 && freq < f) {
            const CtlEdge& prev = edges[i - 1];
            // Also fails for a channel below the first edge, which is compared here at i = 1 and
            // ends up without a limit. A channel above the last edge has none either, whatever
            // that edge's flag bits say.
            if (kr7200FbinToFreq(prev.bChannel, is_2ghz) < freq && (prev.ctl & 0xC0))
                return prev.ctl & 0x3F;
            return MAX_POWER;
        }
    }
    return MAX_POWER;
}

uint16_t kr7200EepromDefGetMaxEdgePower(uint16_t freq, const CtlEdge* edges, bool is_2ghz)
{
    return kr7200GetMaxEdgePower(freq, edges, 8, is_2ghz);
}

uint16_t kr7200Eep4kGetMaxEdgePower(uint16_t freq, const CtlEdge* edges, bool is_2ghz)
{
    return kr7200GetMaxEdgePower(freq, edges, 4, is_2ghz);
}

namespace {

/* Reduction of the transmit-power scale, dB. */
constexpr int32_t TP_SCALE_DB[5] = {0, 3, 6, 9, 63};

// Targets of one channel in half dB. The instance starts zeroed, so a table that is not looked up
// yields power 0.
struct Targets {
    TargetPowerLegacy cck, ofdm, cck_ext, ofdm_ext;
    TargetPowerHt ht20, ht40;
};

void clamp(uint8_t* powers, uint32_t n, uint8_t cap)
{
    for (uint32_t i = 0; i < n; i++)
        if (powers[i] > cap)
            powers[i] = cap;
}

// Maps a CTL mode to the table it limits; the two bands use different mode numbers for the same
// OFDM, HT20 and HT40 tables.
void clamp_mode(Targets& t, uint16_t mode, uint8_t cap)
{
    switch (mode) {
    case 0x1:
        clamp(t.cck.tPow2x, 4, cap);
        break;
    case 0x0:
    case 0x2:
        clamp(t.ofdm.tPow2x, 4, cap);
        break;
    case 0x5:
    case 0x6:
        clamp(t.ht20.tPow2x, 8, cap);
        break;
    case 0x7:
    case 0x8:
        clamp(t.ht40.tPow2x, 8, cap);
        break;
    case 0x8001:
        // Entry 0 is the one extension power that reaches the rate array, so the others need no
        // limit.
        clamp(t.cck_ext.tPow2x, 1, cap);
        break;
    case 0x8000:
    case 0x8002:
        clamp(t.ofdm_ext.tPow2x, 1, cap);
        break;
    default:
        break;
    }
}

// Returns the largest gain of the band's chains, starting from INT32_MIN so that negative gains
// can win. antenna_gains must be at least 1, or the caller's subtraction would overflow.
int32_t antenna_gain(const kel_hal_kr7200* kr, const kr7200RateLayout* l, uint32_t band)
{
    int32_t gain = INT32_MIN;
    for (uint32_t i = 0; i < l->antenna_gains; i++) {
        const uint8_t b = kr->kh_image[l->antenna_gain[band] + i];
        // The same byte means different gains by layout: 0xFE is -2 when signed and 254 when not.
        const int32_t v = l->antenna_gain_signed ? (int32_t)(int8_t)b : (int32_t)b;
        if (v > gain)
            gain = v;
    }
    return gain;
}

}  // namespace

// Computes one overall limit first, then lowers each mode's targets to it or to the band edge.
// Writes a[0..23], and up to a[35] on HT40 channels; without CCK tables a[8..14] and a[34] keep
// what the caller put there. Returns false when no transmit chain is known.
bool kr7200SetPowerPerRateTable(kel_hal* kh, const kr7200RateLayout* l, const kel_hal_chan_entry* chan,
                                int16_t* a, uint16_t ctl, uint16_t ant_reduction, uint16_t reg_max, uint16_t limit,
                                uint8_t chainmask)
{
    const kel_hal_kr7200* kr = kr7200_from_hal(kh);
    const uint8_t mask = chainmask ? chainmask : kr->kh_tx_chainmask;
    if (mask == 0) {
        kel_hal_debug_print(kh, KH_DBG_POWER_MGMT, "%s:tx_chainmask is zero\n", __func__);
        return false;
    }
    const uint8_t* image = kr->kh_image;
    const bool two = is_2ghz(chan);
    const bool ht40 = is_ht40(chan);
    const uint32_t band = two ? 1 : 0;
    const uint32_t chains = chains_in(mask);
    kr7200ChanCenters centers;
    kr7200GetChannelCenters(kh, chan, &centers);

    // Half dB. The antenna can take power away but never add any: reduction 0 and gain 4 give -4,
    // while gain -2 gives 0.
    int32_t allowance = (int32_t)ant_reduction - antenna_gain(kr, l, band);
    if (allowance > 0)
        allowance = 0;
    int32_t max_allowed = (int32_t)reg_max + allowance;
    // The scale table is in dB, hence the factor 2; scale values above 4 use its last entry. A
    // limit of 36 at scale 2 becomes 36 - 12 = 24.
    if (kh->kh_tp_scale)
        max_allowed -= 2 * TP_SCALE_DB[kh->kh_tp_scale < 4 ? kh->kh_tp_scale : 4];
    // The limit applies to the sum of the chains, so each one is cut as more of them transmit: 24
    // on two chains with a cut of 6 leaves 18.
    int32_t scaled = limit < max_allowed ? (int32_t)limit : max_allowed;
    if (chains == 2)
        scaled -= l->two_chain_cut;
    else if (chains == 3)
        scaled -= l->three_chain_cut;
    // A negative limit would turn into a large cap when narrowed to a byte below and switch the
    // clamping off.
    if (scaled < 0)
        scaled = 0;

    Targets t{};
    // On 5 GHz channels a 2 GHz-only layout skips the tables and the limits, so the rates written
    // come out as 0.
    const bool lookup = two || !l->only_2ghz;
    auto leg = [&](uint16_t off, uint16_t count, TargetPowerLegacy* out, bool ext) {
        if (count)
            kr7200GetTargetPowersLeg(kh, chan, reinterpret_cast<const TargetPowerLegacy*>(image + off), count, out,
                                     4, ext);
    };
    auto ht = [&](uint16_t off, uint16_t count, TargetPowerHt* out, bool synth) {
        if (count)
            kr7200GetTargetPowers(kh, chan, reinterpret_cast<const TargetPowerHt*>(image + off), count, out, 8, synth);
    };
    if (lookup) {
        leg(l->cck[band], l->cck_count[band], &t.cck, false);
        leg(l->ofdm[band], l->ofdm_count[band], &t.ofdm, false);
        ht(l->ht20[band], l->ht20_count[band], &t.ht20, false);
        if (ht40) {
            ht(l->ht40[band], l->ht40_count[band], &t.ht40, true);
            leg(l->cck[band], l->cck_count[band], &t.cck_ext, true);
            leg(l->ofdm[band], l->ofdm_count[band], &t.ofdm_ext, true);
        }

        // The HT40 and extension modes stand last in both lists, so a shorter nmodes drops exactly
        // those on 20 MHz channels.
        static const uint16_t modes_2g[6] = {0x1, 0x2, 0x5, 0x8001, 0x8002, 0x7};
        static const uint16_t modes_5g[4] = {0x0, 0x6, 0x8000, 0x8};
        const uint16_t* modes = two ? modes_2g : modes_5g;
        const uint32_t nmodes = two ? (ht40 ? 6 : 3) : (ht40 ? 4 : 2);
        const uint16_t version = kr7200_image16(kr, KR7200_IMAGE_VERSION_OFFSET);
        const bool early = (version >> 12) == KR7200_IMAGE_MAJOR && (version & 0xFFF) <= 2;
        const bool all_groups = (ctl & 0xFFF0) == CTL_ALL_GROUPS;
        // Carried across modes: on images that are not early, a mode without a matching CTL keeps
        // the limit reached by the modes before it. Early images start each mode at no limit.
        uint16_t edge_limit = MAX_POWER, edge_value = 0;
        for (uint32_t mi = 0; mi < nmodes; mi++) {
            const uint16_t m = modes[mi];
            // Edges are tested at the frequency the mode occupies: the middle of the 40 MHz pair
            // for HT40, the extension channel for extension modes, the control channel otherwise.
            const uint16_t freq = (m == 0x7 || m == 0x8) ? centers.synth_center
                                  : (m & EXT_ADDITIVE) ? centers.ext_center
                                                       : centers.ctl_center;
            if (early)
                edge_limit = MAX_POWER;
            const uint16_t key = (uint16_t)((ctl & 0xFFF0) | (m & 0xF));
            for (uint32_t i = 0; i < l->ctl_count; i++) {
                // Index bytes run in parallel with the CTL entries, and a zero byte ends the list.
                const uint8_t index = image[l->ctl_index + i];
                if (index == 0)
                    break;
                // The second test lets group 0xF0 match each group with the same mode: key 0xF2
                // matches index 0x12 and 0x32 but not 0x11.
                if (key != index && key != ((index & 0xF) | 0xF0))
                    continue;
                if (chains >= 1 && (chains <= l->ctl_groups || l->three_chain_edges)) {
                    // Each CTL entry has one edge list per number of chains. More chains than
                    // lists use the last one, where three_chain_edges admits them.
                    const uint32_t group = chains - 1 < l->ctl_groups ? chains - 1 : l->ctl_groups - 1u;
                    const CtlEdge* edges = reinterpret_cast<const CtlEdge*>(image + l->ctl_data + l->ctl_entry_bytes * i +
                                                                            group * l->ctl_edges * sizeof(CtlEdge));
                    edge_value = kr7200GetMaxEdgePower(freq, edges, l->ctl_edges, two);
                }
                // A specific group has its answer at the first match; for all groups the search
                // goes on and keeps the lowest edge power.
                if (!all_groups) {
                    edge_limit = edge_value;
                    break;
                }
                if (edge_value < edge_limit)
                    edge_limit = edge_value;
            }
            const uint8_t min_ctl = (uint8_t)(edge_limit < scaled ? edge_limit : scaled);
            // Targets are lowered to the limit, never raised to it.
            clamp_mode(t, m, min_ctl);
        }
    }

    for (uint32_t i = 0; i < 5; i++)
        a[i] = t.ofdm.tPow2x[0];
    for (uint32_t i = 5; i < 8; i++)
        a[i] = t.ofdm.tPow2x[i - 4];
    const bool cck = l->cck_count[band] != 0;
    if (cck) {
        a[8] = t.cck.tPow2x[0];
        a[9] = a[10] = t.cck.tPow2x[1];
        a[11] = a[12] = t.cck.tPow2x[2];
        a[13] = a[14] = t.cck.tPow2x[3];
    }
    a[15] = t.ofdm.tPow2x[0];
    for (uint32_t i = 0; i < 8; i++)
        a[16 + i] = t.ht20.tPow2x[i];
    if (ht40) {
        for (uint32_t i = 0; i < 8; i++)
            a[24 + i] = t.ht40.tPow2x[i];
        a[32] = a[33] = t.ht40.tPow2x[0];
        if (cck)
            a[34] = t.cck_ext.tPow2x[0];
        a[35] = t.ofdm_ext.tPow2x[0];
    }
    return true;
}

bool kr7200EepromDefSetPowerPerRateTable(kel_hal* kh, const kel_hal_chan_entry* chan, int16_t* powers, uint16_t ctl,
                                         uint16_t ant_reduction, uint16_t reg_max, uint16_t limit, uint8_t chainmask)
{
    return kr7200SetPowerPerRateTable(kh, &kr7200_rates_default, chan, powers, ctl, ant_reduction, reg_max, limit,
                                      chainmask);
}

bool kr7200Eep4kSetPowerPerRateTable(kel_hal* kh, const kel_hal_chan_entry* chan, int16_t* powers, uint16_t ctl,
                                     uint16_t ant_reduction, uint16_t reg_max, uint16_t limit, uint8_t chainmask)
{
    return kr7200SetPowerPerRateTable(kh, &kr7200_rates_4k, chan, powers, ctl, ant_reduction, reg_max, limit,
                                      chainmask);
}

bool kr7240EepromSetPowerPerRateTable(kel_hal* kh, const kel_hal_chan_entry* chan, int16_t* powers, uint16_t ctl,
                                      uint16_t ant_reduction, uint16_t reg_max, uint16_t limit, uint8_t chainmask)
{
    return kr7200SetPowerPerRateTable(kh, &kr7200_rates_7240, chan, powers, ctl, ant_reduction, reg_max, limit,
                                      chainmask);
}

// num is stored as num - 1 in two bits, so it must be 1 to 4. Three gains are read whatever num
// is, so the caller's array needs three initialised entries.
void kr7200WritePdGains(kel_hal* kh, uint16_t num, const uint16_t* gains)
{
    rmw(kh, 0xA258, 3u << 14, ((uint32_t)(num - 1) & 3) << 14);
    rmw(kh, 0xA258, 3u << 16, (gains[0] & 3u) << 16);
    rmw(kh, 0xA258, 3u << 18, (gains[1] & 3u) << 18);
    rmw(kh, 0xA258, 3u << 20, (gains[2] & 3u) << 20);
}

// Packs four entries per register, lowest index in the lowest byte, independent of host byte
// order: 0x10, 0x11, 0x12, 0x13 become 0x13121110.
void kr7200WritePdadcTable(kel_hal* kh, uint32_t chain_offset, const uint8_t* pdadc)
{
    for (uint32_t w = 0; w < KR7200_PDADC_ENTRIES / 4; w++)
        wr(kh, 0xA280 + chain_offset + 4 * w,
           (uint32_t)pdadc[4 * w] | (uint32_t)pdadc[4 * w + 1] << 8 | (uint32_t)pdadc[4 * w + 2] << 16 |
               (uint32_t)pdadc[4 * w + 3] << 24);
}

// Finds the piers around the channel as the closed-loop path does, with the same bin formula and
// the same stop at the first empty bin; lo and hi index bins.
bool kr7200OpenLoopPiers(kel_hal* kh, const kel_hal_chan_entry* chan, const uint8_t* bins, uint16_t count,
                         uint16_t* lo, uint16_t* hi)
{
    kr7200ChanCenters centers;
    kr7200GetChannelCenters(kh, chan, &centers);
    const uint16_t f = centers.synth_center;
    const uint8_t bin = (uint8_t)((chan->channel_flags & CHANNEL_2GHZ) ? f - 2300 : (f - 4800) / 5);
    uint16_t usable = 0;
    while (usable < count && bins[usable] != KR7200_FBIN_EMPTY)
        usable++;
    return kr7200GetLowerUpperIndex(bin, bins, usable, lo, hi);
}

// Lists the set bits of the low nibble from the highest down, at most max of them: mask 0x6 gives
// gains 2 and 1 and returns 2. Entries past the returned count are left untouched.
uint16_t kr7200PdGainsFromMask(uint8_t mask, uint16_t max, uint16_t* gains)
{
    uint16_t num = 0;
    for (int32_t b = 3; b >= 0 && num < max; b--)
        if (mask & (1u << b))
            gains[num++] = (uint16_t)b;
    return num;
}

void kr7200ShiftPdadcTable(uint8_t* pdadc, uint32_t shift)
{
    // A shift of 0 would read one entry past the table, and one above its size would wrap the
    // unsigned index.
    if (!shift || shift > KR7200_PDADC_ENTRIES)
        return;
    const uint8_t tail = pdadc[KR7200_PDADC_ENTRIES - shift];
    // Works in place because it runs upwards: each source entry is read before it is overwritten.
    for (uint32_t k = 0; k + shift < KR7200_PDADC_ENTRIES; k++)
        pdadc[k] = pdadc[k + shift];
    for (uint32_t k = KR7200_PDADC_ENTRIES - shift; k < KR7200_PDADC_ENTRIES; k++)
        pdadc[k] = tail;
}

// Takes the array in the index order of kr7200SetPowerPerRateTable. a[15], an OFDM power, shares a
// register with CCK rates and so is written just when cck is set.
void kr7200WriteSingleChipRatePowers(kel_hal* kh, const int16_t* a, bool cck, bool ht40, int16_t ht40_inc)
{
    const int16_t none[4] = {0, 0, 0, 0};
    wr(kh, 0x9934, kr7200PackRatePowers(a, {0, 1, 2, 3}, none));
    wr(kh, 0x9938, kr7200PackRatePowers(a, {4, 5, 6, 7}, none));
    if (cck) {
        wr(kh, 0xA234, kr7200PackRatePowers(a, {8, 15, 9, 10}, none));
        wr(kh, 0xA238, kr7200PackRatePowers(a, {11, 12, 13, 14}, none));
    }
    wr(kh, 0xA38C, kr7200PackRatePowers(a, {16, 17, 18, 19}, none));
    wr(kh, 0xA390, kr7200PackRatePowers(a, {20, 21, 22, 23}, none));
    if (ht40) {
        // The packer subtracts its drop, so the negated increment raises the power: 40 with an
        // increment of 2 is written as 42. It applies to a[24..31], not to a[32..35].
        const int16_t up[4] = {(int16_t)-ht40_inc, (int16_t)-ht40_inc, (int16_t)-ht40_inc, (int16_t)-ht40_inc};
        wr(kh, 0xA3CC, kr7200PackRatePowers(a, {24, 25, 26, 27}, up));
        wr(kh, 0xA3D0, kr7200PackRatePowers(a, {28, 29, 30, 31}, up));
        wr(kh, 0xA3D4, kr7200PackRatePowers(a, {32, 33, 34, 35}, none));
    }
}

// Puts four 6-bit powers into the bytes of a register, idx[0] lowest: 20, 22, 24, 26 give
// 0x1A181614. The mask wraps instead of limiting, so 64 becomes 0 and -1 becomes 63; callers have
// to keep power minus drop within 0..63.
uint32_t kr7200PackRatePowers(const int16_t* a, const uint8_t (&idx)[4], const int16_t (&drop)[4])
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; i++)
        v |= ((uint32_t)(a[idx[i]] - drop[i]) & 0x3F) << (8 * i);
    return v;
}

