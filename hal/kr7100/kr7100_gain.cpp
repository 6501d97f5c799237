// The kr7100 radios' RF gain ladders (the steps calibration walks when the
// measured gain leaves its window) and the ladder set-up at attach.
#include "hal/kr7100/kr7100.h"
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
