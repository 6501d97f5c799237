// The offload target reduction table of the kr7300 family: 13 entries of
// (table kind 0 legacy / 1 HT20 / 2 HT40, target column, reduction in dB).
// PLACEHOLDER: the board values are not known here; every reduction is 0,
// so the offload keeps the image's targets until real values are supplied.
#include "hal/kr7300/kr7300_nlo.h"

const kr7300_nlo_reduction kr7300_nlo_reduction_table[KR7300_NLO_REDUCTIONS] = {
    {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0},   // legacy columns
    {1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0},   // HT20
    {2, 0, 0}, {2, 1, 0}, {2, 2, 0}, {2, 3, 0},   // HT40
    {1, 4, 0},
};
