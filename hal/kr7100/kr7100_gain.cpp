// The kr7100 radios' RF gain ladders (the steps calibration walks when the
// measured gain leaves its window), the ladder set-up at attach, and the
// gain probe: requested by calibration, collected by the reset and slot 84,
// moving the ladder when the measured gain leaves its window.
#include "hal/kel_hal_reg.h"
#include "hal/kel_hal_txtime.h"
#include "hal/kr7100/kr7100.h"
#include "hal/kr7100/kr7100_image.h"
#include "hal/kr7100/kr7100_reset.h"
#include "hal/kr7100/kr7100_state.h"

namespace {

/* Radios outside the kr7120 class; parameter 0 feeds the board values. */
const kr7100_gain_step ladder1[] = {
    {{4, 1, 1, 1, 0, 0, 0, 0}, 6, "FG8"},  {{4, 0, 1, 1, 0, 0, 0, 0}, 4, "FG7"},
    {{3, 1, 1, 1, 0, 0, 0, 0}, 3, "FG6"},  {{4, 0, 0, 1, 0, 0, 0, 0}, 1, "FG5"},
    {{4, 1, 1, 0, 0, 0, 0, 0}, 0, "FG4"},  {{4, 0, 1, 0, 0, 0, 0, 0}, -2, "FG3"},
    {{3, 1, 1, 0, 0, 0, 0, 0}, -3, "FG2"}, {{4, 0, 0, 0, 0, 0, 0, 0}, -4, "FG1"},
    {{2, 1, 1, 0, 0, 0, 0, 0}, -6, "FG0"},
};

/* The kr7120 radios (analog major 3-6); parameters 0-6 go into the RF banks. */
const kr7100_gain_step ladder2[] = {
    {{3, 0, 0, 0, 0, 0, 0, 0}, 6, "FG7"},   {{2, 0, 0, 0, 0, 0, 0, 0}, 0, "FG6"},
    {{1, 0, 0, 0, 0, 0, 0, 0}, -3, "FG5"},  {{0, 0, 0, 0, 0, 0, 0, 0}, -6, "FG4"},
    {{0, 1, 1, 0, 0, 0, 0, 0}, -8, "FG3"},  {{0, 1, 1, 0, 1, 1, 0, 0}, -10, "FG2"},
    {{0, 1, 0, 1, 1, 1, 0, 0}, -13, "FG1"}, {{0, 1, 0, 1, 1, 0, 1, 0}, -16, "FG0"},
};

}  // namespace

const kr7100_gain_ladder kr7100_gain_ladder1 = {ladder1, sizeof ladder1 / sizeof ladder1[0], 4, 20, 35};
const kr7100_gain_ladder kr7100_gain_ladder2 = {ladder2, sizeof ladder2 / sizeof ladder2[0], 1, 20, 85};

const kr7100_gain_ladder* kr7100GainLadderOf(kel_hal* kh)
{
    const uint32_t major = (kh->kh_analog_5ghz_rev >> 4) & 0xF;
    return (major >= 3 && major <= 6) ? &kr7100_gain_ladder2 : &kr7100_gain_ladder1;
}

void kr7100InitGainLadder(kel_hal* kh)
{
    kr7100_gain_state& g = kr7100_from_hal(kh)->kh_gainLadder;
    const kr7100_gain_ladder* l = kr7100GainLadderOf(kh);
    g.step_index = l->default_step;
    g.cur_step = &l->steps[l->default_step];
    g.active = 1;
    g.low_trigger = l->low_trigger;
    g.high_trigger = l->high_trigger;
}

namespace {

constexpr uint32_t REG_GAIN_PROBE = 0x9930;
constexpr uint32_t PROBE_PENDING = 1u << 15;

bool kr7120_class(kel_hal* kh)
{
    const uint32_t major = (kh->kh_analog_5ghz_rev >> 4) & 0xF;
    return major >= 3 && major <= 6;
}

const uint32_t* bank7(kel_hal* kh)
{
    const kel_hal_kr7100* k = kr7100_from_hal(kh);
    return k->kh_rfBackend.getRfBank ? k->kh_rfBackend.getRfBank(kh, 7) : nullptr;
}

}  // namespace

uint32_t kr7100ReadRfField(const uint32_t* bank, uint32_t nbits, uint32_t first_bit, uint32_t column)
{
    if (!bank || nbits == 0 || first_bit == 0)
        return 0;
    uint32_t p = first_bit - 1, word = p / 8, pos = p % 8, got = 0, bits = 0;
    const uint32_t lane = column * 8;
    while (got < nbits) {
        const uint32_t n = nbits - got < 8 - pos ? nbits - got : 8 - pos;
        bits |= ((bank[word] >> (pos + lane)) & ((1u << n) - 1)) << got;
        got += n;
        pos = 0;
        word++;
    }
    return kel_hal_reverse_bits(bits, nbits);
}

void kr7100RequestGainProbe(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    const int32_t power = (int32_t)k->kh_powerOffset + (int32_t)k->kh_highestRatePower;
    KH_REG_WRITE(kh, REG_GAIN_PROBE, (((uint32_t)power << 9) & 0x7E00) | PROBE_PENDING);
    k->kh_rfGainState = 1;
}

void kr7100ComputeGainCorrection(kel_hal* kh)
{
    kr7100_gain_state& g = kr7100_from_hal(kh)->kh_gainLadder;
    g.gain_correction = 0;
    const uint32_t* b7 = bank7(kh);
    if (!b7 || kr7100ReadRfField(b7, 1, 36, 0) != 1 || !g.cur_step)
        return;
    const uint32_t b = kr7100ReadRfField(b7, 4, 32, 0);
    switch (g.cur_step->param[0]) {
    case 1: g.gain_correction = b; break;
    case 2: g.gain_correction = 2 * b - 5; break;
    case 3: g.gain_correction = 2 * b; break;
    default: break;
    }
}

bool kr7100GainReadbackInvalid(kel_hal* kh, kr7100_gain_state* g)
{
    const uint32_t* b7 = bank7(kh);
    uint32_t lo1, hi1, lo2, hi2;
    if (kr7120_class(kh)) {
        if (kr7100ReadRfField(b7, 1, 36, 0) == 1) {
            lo1 = lo2 = 0;
            hi1 = hi2 = 83;
            g->high_trigger = 55;
        } else {
            lo1 = lo2 = 0;
            hi1 = hi2 = 107;
        }
    } else {
        const uint32_t f = kr7100ReadRfField(b7, 6, 37, 0);
        if (f == 63) {
            lo1 = lo2 = 0;
            hi1 = hi2 = 50;
            g->low_trigger = 20;
            g->high_trigger = 35;
        } else {
            lo1 = 0;
            hi1 = f + 4;
            lo2 = 64;
            hi2 = 114;
            g->low_trigger = 0;
            g->high_trigger = 119;
        }
    }
    const uint32_t v = g->current_gain;
    return !((v >= lo1 && v <= hi1) || (v >= lo2 && v <= hi2));
}

bool kr7100GainNeedsAdjust(kel_hal*, const kr7100_gain_state* g)
{
    return g->current_gain <= g->low_trigger || g->current_gain >= g->high_trigger;
}

int32_t kr7100AdjustGain(kel_hal* kh, kr7100_gain_state* g)
{
    const kr7100_gain_ladder* l = kr7100GainLadderOf(kh);
    const kr7100_gain_step* old = &l->steps[g->step_index];
    int32_t result;
    if (g->current_gain >= g->high_trigger) {
        if (g->step_index == 0) {
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Max gain limit.\n", __func__);
            return -1;
        }
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Adding gain: currG=%d [%s] --> ", __func__,
                            (int32_t)g->current_gain, old->name);
        int32_t target = (int32_t)g->current_gain;
        while (target >= (int32_t)g->high_trigger && g->step_index > 0) {
            const int32_t before = l->steps[g->step_index].gain;
            g->step_index--;
            target -= 2 * (l->steps[g->step_index].gain - before);
        }
        g->target_gain = (uint32_t)target;
        result = 1;
    } else if (g->current_gain <= g->low_trigger) {
        if (g->step_index + 1 >= l->count) {
            kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Min gain limit.\n", __func__);
            return -2;
        }
        kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "%s: Deducting gain: currG=%d [%s] --> ", __func__,
                            (int32_t)g->current_gain, old->name);
        int32_t target = (int32_t)g->current_gain;
        while (target <= (int32_t)g->low_trigger && g->step_index + 1 < l->count) {
            const int32_t before = l->steps[g->step_index].gain;
            g->step_index++;
            target -= 2 * (l->steps[g->step_index].gain - before);
        }
        g->target_gain = (uint32_t)target;
        result = 2;
    } else {
        return 0;
    }
    g->cur_step = &l->steps[g->step_index];
    kel_hal_debug_print(kh, KH_DBG_CALIBRATE, "targG=%d [%s]\n", (int32_t)g->target_gain, g->cur_step->name);
    return result;
}

uint32_t kr7100GetRfgain(kel_hal* kh)
{
    kel_hal_kr7100* k = kr7100_from_hal(kh);
    kr7100_gain_state& g = k->kh_gainLadder;
    if (!g.active)
        return 0;
    if (k->kh_rfGainState != 1)
        return k->kh_rfGainState;
    const uint32_t v = KH_REG_READ(kh, REG_GAIN_PROBE);
    if (v & PROBE_PENDING)
        return 1;
    g.current_gain = v >> 25;
    if (((v >> 23) & 3) == 2)
        g.current_gain += kh->kh_phy_rev >= 0x42 ? kr7100Ee::cckOfdmGainDelta(k->kh_eeImage) : 5;
    if (kr7120_class(kh)) {
        kr7100ComputeGainCorrection(kh);
        g.current_gain = g.current_gain > g.gain_correction ? g.current_gain - g.gain_correction : 0;
    }
    k->kh_rfGainState = 0;
    if (!kr7100GainReadbackInvalid(kh, &g) && kr7100GainNeedsAdjust(kh, &g) && kr7100AdjustGain(kh, &g) > 0) {
        k->kh_rfGainState = 2;
        k->kh_iqCalState = 0;
    }
    return k->kh_rfGainState;
}
