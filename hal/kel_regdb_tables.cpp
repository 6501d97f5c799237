// Regulatory database: band tables, unitary domains, domain pairs, countries,
// wireless-mode flags, MKK gating and 5 GHz band classes.
//
// Constant data, transcribed row for row; keep rows and their order as they
// are: lookups take the first matching row, and the unitary domains index
// band rows by position.

#include "hal/kel_regdb.h"

// Holds the constant rows that turn a country into channels, linked by enum and by row position. A
// country row names a domain pair, the pair names a 5 GHz and a 2 GHz unitary domain, and each
// domain's bitmaps pick rows of the band tables. Country 840 leads to pair 0x3A, then to domains
// 0x160 and 0xA10; bit 6 of 0xA10's 11b bitmap selects 2412-2462 MHz. The header must stay
// included, since its extern declarations give these const arrays external linkage. KEL_ROWS needs
// the complete array type, so it works only after a table's definition.
#define KEL_ROWS(t) (sizeof(t) / sizeof((t)[0]))

/* 11b band table: low, high (MHz, inclusive), power dBm, antenna dBi, width MHz,
   spacing MHz, DFS mask, passive-scan mask, regulatory class */
const kel_reg_band kel_regdb_bands_11b[] = {
    { 2312, 2372,  5, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 0 */
    { 2312, 2372, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 1 */
    { 2412, 2472,  5, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 2 */
    { 2412, 2472, 20, 0, 20,  5, 0x0ULL, 0x20ULL, 30 },  /* 3 */
    { 2412, 2472, 30, 0, 20,  5, 0x0ULL, 0x0ULL,  4 },  /* 4 */
    { 2412, 2472, 20, 0, 20,  5, 0x0ULL, 0x20ULL,  0 },  /* 5 */
    { 2412, 2462, 27, 6, 20,  5, 0x0ULL, 0x0ULL, 12 },  /* 6 */
    { 2412, 2462, 20, 0, 20,  5, 0x0ULL, 0x20ULL, 30 },  /* 7 */
    { 2432, 2442, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  4 },  /* 8 */
    { 2457, 2472, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 9 */
    { 2467, 2472, 20, 0, 20,  5, 0x0ULL, 0x2000ULL, 30 },  /* 10 */
    { 2484, 2484,  5, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 11 */
    { 2484, 2484, 20, 0, 20,  5, 0x0ULL, 0x2820ULL, 31 },  /* 12 */
    { 2512, 2732,  5, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 13 */
    { 2312, 2372, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 14 */
    { 2412, 2412, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 15 */
    { 2417, 2432, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 16 */
    { 2437, 2442, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 17 */
    { 2447, 2457, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 18 */
    { 2462, 2462, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 19 */
    { 2467, 2467, 20, 0, 20,  5, 0x0ULL, 0x8000000000000400ULL,  0 },  /* 20 */
    { 2467, 2467, 20, 0, 20,  5, 0x0ULL, 0x8000000000000000ULL,  0 },  /* 21 */
    { 2472, 2472, 20, 0, 20,  5, 0x0ULL, 0x8000000000000400ULL,  0 },  /* 22 */
    { 2472, 2472, 20, 0, 20,  5, 0x0ULL, 0x8000000000000000ULL,  0 },  /* 23 */
    { 2484, 2484, 20, 0, 20,  5, 0x0ULL, 0x8000000000000400ULL,  0 },  /* 24 */
    { 2484, 2484, 20, 0, 20,  5, 0x0ULL, 0x8000000000000000ULL,  0 },  /* 25 */
};
// The array takes its length from its initializer, so this assertion stops the build when a row is
// added or dropped without changing the header's count. It can't notice two swapped rows, which
// would silently redirect the domain bitmaps. Domain 0xA40 has chan_11b 0x1480, bits 7, 10 and 12,
// which gives 2412-2462, 2467-2472 and 2484: 11 + 2 + 1 = 14 centres at 5 MHz steps. Rows 20 to 25
// come in twos that differ only in passive bit 0x400: domain 0x60, with mask 0x400, shares it with
// rows 20, 22 and 24, while 21, 23 and 25 would not match.
static_assert(KEL_ROWS(kel_regdb_bands_11b) == KEL_REGDB_NBANDS_11B);

/* 11g band table: low, high (MHz, inclusive), power dBm, antenna dBi, width MHz,
   spacing MHz, DFS mask, passive-scan mask, regulatory class */
const kel_reg_band kel_regdb_bands_11g[] = {
    { 2312, 2372,  5, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 0 */
    { 2312, 2372, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 1 */
    { 2412, 2472,  5, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 2 */
    { 2412, 2472, 20, 0, 20,  5, 0x0ULL, 0x12060ULL, 30 },  /* 3 */
    { 2412, 2472, 30, 0, 20,  5, 0x0ULL, 0x0ULL,  4 },  /* 4 */
    { 2412, 2472, 20, 0, 20,  5, 0x0ULL, 0x12060ULL,  0 },  /* 5 */
    { 2412, 2462, 27, 6, 20,  5, 0x0ULL, 0x0ULL, 12 },  /* 6 */
    { 2412, 2462, 20, 0, 20,  5, 0x0ULL, 0x40ULL, 30 },  /* 7 */
    { 2432, 2442, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  4 },  /* 8 */
    { 2457, 2472, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 9 */
    { 2512, 2732,  5, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 10 */
    { 2467, 2472, 20, 0, 20,  5, 0x0ULL, 0x2020ULL, 30 },  /* 11 */
    { 2467, 2472, 20, 0, 20,  5, 0x0ULL, 0x2040ULL,  0 },  /* 12 */
    { 2484, 2484,  5, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 13 */
    { 2312, 2372, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 14 */
    { 2412, 2462, 20, 0, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 15 */
    { 2412, 2472, 20, 0, 20,  5, 0x0ULL, 0x8000000000010400ULL,  0 },  /* 16 */
    { 2412, 2472, 20, 0, 20,  5, 0x0ULL, 0x8000000000000000ULL,  0 },  /* 17 */
    { 2312, 2532, 27, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 18 */
    { 2312, 2732, 27, 6, 20,  5, 0x0ULL, 0x0ULL,  0 },  /* 19 */
};
// Row numbers here do not line up with the 11b table: row 10 is 2512-2732 here but 2467-2472
// there, so an 11b bitmap can't be reused for 11g. Rows 3, 5 and 16 carry bit 16,
// KEL_REG_PSCAN_FROM_2467, because one row spans both the lower channels and the two top ones.
// Domain 0x60 picks row 16 and shares bit 0x400 with it; neither mask has bit 6, so by the
// header's rule 2412 to 2462 stay active and just 2467 and 2472 are passive.
static_assert(KEL_ROWS(kel_regdb_bands_11g) == KEL_REGDB_NBANDS_11G);

/* 11g turbo band table: low, high (MHz, inclusive), power dBm, antenna dBi, width MHz,
   spacing MHz, DFS mask, passive-scan mask, regulatory class */
const kel_reg_band kel_regdb_bands_11g_turbo[] = {
    { 2312, 2372,  5, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 0 */
    { 2437, 2437,  5, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 1 */
    { 2437, 2437, 20, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 2 */
    { 2437, 2437, 18, 6, 40, 40, 0x0ULL, 0x400ULL,  0 },  /* 3 */
    { 2512, 2732,  5, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 4 */
};
// Centres are 40 MHz apart, so the high bound need not fall on a step: row 0 counted up from 2312
// gives 2312 and 2352, and the next step, 2392, is beyond 2372. Rows 1, 2 and 3 cover the single
// centre 2437 and differ in power and passive mask, so the chosen row decides the limits and not
// the frequency. Domain 0xA10 selects row 2 with bitmap 0x4, at 20 dBm. Domain 0x60 selects row 3
// with 0x8, at 18 dBm, and is passive there because both masks hold 0x400.
static_assert(KEL_ROWS(kel_regdb_bands_11g_turbo) == KEL_REGDB_NBANDS_11G_TURBO);

/* 5 GHz band table: low, high (MHz, inclusive), power dBm, antenna dBi, width MHz,
   spacing MHz, DFS mask, passive-scan mask, regulatory class */
const kel_reg_band kel_regdb_bands_5ghz[] = {
    { 4915, 4925, 23, 0, 10,  5, 0x0ULL, 0x10ULL, 16 },  /* 0 */
    { 4935, 4945, 23, 0, 10,  5, 0x0ULL, 0x10ULL, 16 },  /* 1 */
    { 4920, 4980, 23, 0, 20, 20, 0x0ULL, 0x10ULL,  7 },  /* 2 */
    { 4920, 4980, 20, 0, 20, 20, 0x0ULL, 0x10ULL,  7 },  /* 3 */
    { 4942, 4987, 27, 6,  5,  5, 0x0ULL, 0x1ULL,  0 },  /* 4 */
    { 4945, 4985, 30, 6, 10,  5, 0x0ULL, 0x1ULL,  0 },  /* 5 */
    { 4950, 4980, 33, 6, 20,  5, 0x0ULL, 0x1ULL,  0 },  /* 6 */
    { 5035, 5040, 23, 0, 10,  5, 0x0ULL, 0x10ULL, 12 },  /* 7 */
    { 5040, 5080, 23, 0, 20, 20, 0x0ULL, 0x10ULL,  2 },  /* 8 */
    { 5040, 5080, 20, 0, 20, 20, 0x0ULL, 0x0ULL,  6 },  /* 9 */
    { 5055, 5055, 23, 0, 10,  5, 0x0ULL, 0x10ULL, 12 },  /* 10 */
    { 5120, 5240,  5, 6, 20, 20, 0x0ULL, 0x0ULL,  0 },  /* 11 */
    { 5170, 5230, 23, 0, 20, 20, 0x0ULL, 0x18ULL,  1 },  /* 12 */
    { 5170, 5230, 20, 0, 20, 20, 0x0ULL, 0x18ULL,  1 },  /* 13 */
    { 5180, 5240, 15, 0, 20, 20, 0x0ULL, 0x5ULL,  1 },  /* 14 */
    { 5180, 5240, 17, 6, 20, 20, 0x0ULL, 0x0ULL,  1 },  /* 15 */
    { 5180, 5240, 18, 0, 20, 20, 0x0ULL, 0x5ULL,  1 },  /* 16 */
    { 5180, 5240, 20, 0, 20, 20, 0x0ULL, 0x5ULL,  1 },  /* 17 */
    { 5180, 5240, 23, 0, 20, 20, 0x0ULL, 0x5ULL,  1 },  /* 18 */
    { 5180, 5240, 23, 6, 20, 20, 0x0ULL, 0x1ULL,  1 },  /* 19 */
    { 5180, 5240, 20, 0, 20, 20, 0x0ULL, 0x8008ULL,  0 },  /* 20 */
    { 5180, 5240, 23, 6, 20, 20, 0x0ULL, 0x0ULL,  1 },  /* 21 */
    { 5180, 5240, 20, 6, 20, 20, 0x0ULL, 0x4ULL,  0 },  /* 22 */
    { 5240, 5280, 23, 0, 20, 20, 0x1ULL, 0x5ULL,  0 },  /* 23 */
    { 5260, 5280, 23, 0, 20, 20, 0x3ULL, 0x5ULL,  2 },  /* 24 */
    { 5260, 5320, 18, 0, 20, 20, 0x3ULL, 0x5ULL,  2 },  /* 25 */
    { 5260, 5320, 20, 0, 20, 20, 0x7ULL, 0x800DULL,  0 },  /* 26 */
    { 5260, 5320, 20, 6, 20, 20, 0x3ULL, 0x5ULL,  2 },  /* 27 */
    { 5260, 5320, 23, 6, 20, 20, 0x3ULL, 0x1ULL,  2 },  /* 28 */
    { 5260, 5320, 23, 6, 20, 20, 0x3ULL, 0x1ULL,  2 },  /* 29 */
    { 5260, 5320, 30, 0, 20, 20, 0x0ULL, 0x0ULL,  2 },  /* 30 */
    { 5260, 5700,  5, 6, 20, 20, 0x3ULL, 0x0ULL,  0 },  /* 31 */
    { 5280, 5320, 17, 6, 20, 20, 0x3ULL, 0x1ULL,  2 },  /* 32 */
    { 5500, 5580, 23, 6, 20, 20, 0x1ULL, 0x1ULL,  4 },  /* 33 */
    { 5500, 5620, 30, 6, 20, 20, 0x2ULL, 0x4ULL,  3 },  /* 34 */
    { 5500, 5660, 20, 0, 20, 20, 0x3ULL, 0x5ULL,  0 },  /* 35 */
    { 5500, 5700, 20, 6, 20, 20, 0x3ULL, 0x1ULL,  4 },  /* 36 */
    { 5500, 5700, 27, 0, 20, 20, 0x3ULL, 0x5ULL,  3 },  /* 37 */
    { 5500, 5700, 30, 0, 20, 20, 0x3ULL, 0x5ULL,  3 },  /* 38 */
    { 5500, 5700, 23, 0, 20, 20, 0x7ULL, 0x8009ULL,  0 },  /* 39 */
    { 5500, 5700, 30, 6, 20, 20, 0x2ULL, 0x4ULL,  0 },  /* 40 */
    { 5500, 5700, 20, 0, 20, 20, 0x7ULL, 0x8001ULL,  0 },  /* 41 */
    { 5660, 5700, 23, 6, 20, 20, 0x1ULL, 0x1ULL,  4 },  /* 42 */
    { 5745, 5805, 23, 0, 20, 20, 0x0ULL, 0x0ULL,  3 },  /* 43 */
    { 5745, 5805, 30, 6, 20, 20, 0x0ULL, 0x0ULL,  3 },  /* 44 */
    { 5745, 5805, 30, 6, 20, 20, 0x0ULL, 0x4ULL,  0 },  /* 45 */
    { 5745, 5805, 20, 0, 20, 20, 0x0ULL, 0x0ULL,  0 },  /* 46 */
    { 5745, 5825,  5, 6, 20, 20, 0x0ULL, 0x0ULL,  5 },  /* 47 */
    { 5745, 5825, 17, 0, 20, 20, 0x0ULL, 0x0ULL,  5 },  /* 48 */
    { 5745, 5825, 20, 0, 20, 20, 0x0ULL, 0x0ULL,  0 },  /* 49 */
    { 5745, 5825, 30, 0, 20, 20, 0x0ULL, 0x0ULL,  0 },  /* 50 */
    { 5745, 5825, 30, 6, 20, 20, 0x0ULL, 0x0ULL,  5 },  /* 51 */
    { 5745, 5825, 30, 6, 20, 20, 0x0ULL, 0x0ULL,  5 },  /* 52 */
    { 5745, 5825, 30, 6, 20, 20, 0x0ULL, 0x4ULL,  0 },  /* 53 */
    { 4920, 4980, 30, 0, 20, 20, 0x0ULL, 0x400ULL,  0 },  /* 54 */
    { 5040, 5080, 30, 0, 20, 20, 0x0ULL, 0x400ULL,  0 },  /* 55 */
    { 5170, 5230, 30, 0, 20, 20, 0x0ULL, 0x400ULL,  0 },  /* 56 */
    { 5180, 5240, 30, 0, 20, 20, 0x0ULL, 0x400ULL,  0 },  /* 57 */
    { 5260, 5320, 30, 0, 20, 20, 0x3ULL, 0x400ULL,  0 },  /* 58 */
    { 5745, 5825, 30, 0, 20, 20, 0x0ULL, 0x400ULL,  0 },  /* 59 */
    { 5500, 5700, 30, 0, 20, 20, 0x3ULL, 0x400ULL,  0 },  /* 60 */
    { 4920, 6100, 30, 6, 20, 20, 0x0ULL, 0x0ULL,  0 },  /* 61 */
};
// Many rows repeat a frequency range with other limits: rows 14 to 22 all cover 5180-5240 and
// differ in power, antenna gain, masks or class. Look for the row with the right limits, not just
// the right range, when editing a domain. Masks take effect only where row and domain share a bit.
// Domain 0x130 uses rows 17, 26 and 37 with DFS mask 0x2: row 17 has DFS mask 0x0 and needs no
// radar detection, while rows 26 (0x7) and 37 (0x3) do. Its passive mask 0x4 meets all three. Rows
// are not sorted by frequency; row 54 starts again at 4920.
static_assert(KEL_ROWS(kel_regdb_bands_5ghz) == KEL_REGDB_NBANDS_5GHZ);

/* 5 GHz turbo band table: low, high (MHz, inclusive), power dBm, antenna dBi, width MHz,
   spacing MHz, DFS mask, passive-scan mask, regulatory class */
const kel_reg_band kel_regdb_bands_5ghz_turbo[] = {
    { 5130, 5650,  5, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 0 */
    { 5150, 5670,  5, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 1 */
    { 5200, 5200, 20, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 2 */
    { 5200, 5200, 18, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 3 */
    { 5200, 5200, 15, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 4 */
    { 5200, 5200, 17, 6, 40, 40, 0x1ULL, 0x0ULL,  0 },  /* 5 */
    { 5200, 5200, 23, 0, 40, 40, 0x4ULL, 0x0ULL,  0 },  /* 6 */
    { 5200, 5200, 20, 0, 40, 40, 0x4ULL, 0x0ULL,  0 },  /* 7 */
    { 5200, 5200, 23, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 8 */
    { 5200, 5200, 17, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 9 */
    { 5200, 5280, 20, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 10 */
    { 5200, 5280, 20, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 11 */
    { 5200, 5280, 18, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 12 */
    { 5200, 5280, 23, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 13 */
    { 5200, 5280, 20, 0, 40, 40, 0x4ULL, 0x0ULL,  0 },  /* 14 */
    { 5200, 5280, 20, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 15 */
    { 5200, 5240, 17, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 16 */
    { 5210, 5210, 20, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 17 */
    { 5210, 5210, 20, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 18 */
    { 5210, 5210, 18, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 19 */
    { 5210, 5210, 17, 0, 40, 40, 0x1ULL, 0x0ULL,  0 },  /* 20 */
    { 5210, 5210, 15, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 21 */
    { 5210, 5210, 17, 6, 40, 40, 0x1ULL, 0x0ULL,  0 },  /* 22 */
    { 5210, 5210, 23, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 23 */
    { 5210, 5210, 27, 6, 40, 40, 0x1ULL, 0x0ULL,  0 },  /* 24 */
    { 5210, 5210, 20, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 25 */
    { 5210, 5210, 20, 0, 40, 40, 0x4ULL, 0x0ULL,  0 },  /* 26 */
    { 5240, 5240, 23, 6, 40, 40, 0x0ULL, 0x2ULL,  0 },  /* 27 */
    { 5210, 5250, 23, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 28 */
    { 5210, 5290, 20, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 29 */
    { 5210, 5290, 18, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 30 */
    { 5210, 5290, 20, 0, 40, 40, 0x4ULL, 0x0ULL,  0 },  /* 31 */
    { 5280, 5280, 30, 0, 40, 40, 0x0ULL, 0x2ULL,  0 },  /* 32 */
    { 5280, 5280, 23, 6, 40, 40, 0x1ULL, 0x2ULL,  0 },  /* 33 */
    { 5290, 5290, 17, 0, 40, 40, 0x0ULL, 0x2ULL,  0 },  /* 34 */
    { 5290, 5290, 30, 0, 40, 40, 0x0ULL, 0x2ULL,  0 },  /* 35 */
    { 5290, 5290, 20, 0, 40, 40, 0x2ULL, 0x2ULL,  0 },  /* 36 */
    { 5250, 5290, 20, 0, 40, 40, 0x2ULL, 0x2ULL,  0 },  /* 37 */
    { 5250, 5290, 23, 6, 40, 40, 0x1ULL, 0x2ULL,  0 },  /* 38 */
    { 5250, 5290, 23, 6, 40, 40, 0x0ULL, 0x2ULL,  0 },  /* 39 */
    { 5250, 5290, 27, 6, 40, 40, 0x1ULL, 0x2ULL,  0 },  /* 40 */
    { 5540, 5660, 30, 0, 40, 40, 0x2ULL, 0x2ULL,  0 },  /* 41 */
    { 5540, 5660, 27, 0, 40, 40, 0x2ULL, 0x2ULL,  0 },  /* 42 */
    { 5540, 5660, 20, 0, 40, 40, 0x4ULL, 0x2ULL,  0 },  /* 43 */
    { 5760, 5800, 23, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 44 */
    { 5760, 5800, 30, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 45 */
    { 5760, 5800, 20, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 46 */
    { 5760, 5800, 17, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 47 */
    { 5760, 5800, 30, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 48 */
    { 5760, 5800, 30, 6, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 49 */
    { 5760, 5800, 27, 6, 40, 40, 0x1ULL, 0x0ULL,  0 },  /* 50 */
    { 5765, 5805, 30, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 51 */
    { 5765, 5805, 23, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 52 */
    { 5765, 5805, 20, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 53 */
    { 5765, 5805, 17, 0, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 54 */
    { 5765, 5805, 20, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 55 */
    { 5765, 5805, 30, 0, 40, 40, 0x2ULL, 0x0ULL,  0 },  /* 56 */
    { 5765, 5805, 30, 6, 40, 40, 0x0ULL, 0x0ULL,  0 },  /* 57 */
    { 5765, 5805, 30, 6, 40, 40, 0x1ULL, 0x0ULL,  0 },  /* 58 */
    { 5765, 5805, 27, 6, 40, 40, 0x1ULL, 0x0ULL,  0 },  /* 59 */
    { 5210, 5250, 15, 0, 40, 40, 0x3ULL, 0x400ULL,  0 },  /* 60 */
    { 5290, 5290, 18, 0, 40, 40, 0x3ULL, 0x400ULL,  0 },  /* 61 */
    { 5540, 5660, 20, 0, 40, 40, 0x3ULL, 0x400ULL,  0 },  /* 62 */
    { 5760, 5800, 20, 0, 40, 40, 0x0ULL, 0x400ULL,  0 },  /* 63 */
};
// These 64 rows fill word 0 of a bitmap exactly, so row 63 is its top bit and one more row would
// be bit 0 of word 1. Shifts that build such masks need a 64-bit operand. Two bitmaps of each
// domain index this table, chan_11a_turbo and chan_11a_dyn_turbo, so moving a row affects both.
// Domain 0x120 shows the difference: its turbo rows 23, 39 and 45 give 5210, 5250, 5290, 5760 and
// 5800, while its dynamic turbo rows 8, 27, 33 and 51 give 5200, 5240, 5280, 5765 and 5805.
static_assert(KEL_ROWS(kel_regdb_bands_5ghz_turbo) == KEL_REGDB_NBANDS_5GHZ_TURBO);

/* Unitary domains; each bitmap names rows of its band table (word 0 rows
   0-63, word 1 rows 64-127). */
const kel_reg_domain kel_regdb_domains[] = {
    { .reg_dmn = 0x1FF, .ctl = 0x10, .dfs_mask = 0x1ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x2010000000000000ULL, 0x0ULL },  /* 52,61 */
      .chan_11a_turbo     = { 0x10000000000003ULL, 0x0ULL },  /* 0,1,52 */
      .chan_11a_dyn_turbo = { 0x8020100010000ULL, 0x0ULL },  /* 16,32,41,51 */
      .chan_11b           = { 0x2805ULL, 0x0ULL },  /* 0,2,11,13 */
      .chan_11g           = { 0x42000ULL, 0x0ULL },  /* 13,18 */
      .chan_11g_turbo     = { 0x13ULL, 0x0ULL }  /* 0,1,4 */
    },
    { .reg_dmn = 0x150, .ctl = 0x10, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x4000000000000ULL, 0x0ULL },  /* 50 */
      .chan_11a_turbo     = { 0x200000000000ULL, 0x0ULL },  /* 45 */
      .chan_11a_dyn_turbo = { 0x8000000000000ULL, 0x0ULL },  /* 51 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x250, .ctl = 0x10, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x80000000000ULL, 0x0ULL },  /* 43 */
      .chan_11a_turbo     = { 0x100000000000ULL, 0x0ULL },  /* 44 */
      .chan_11a_dyn_turbo = { 0x10000000000000ULL, 0x0ULL },  /* 52 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x350, .ctl = 0x10, .dfs_mask = 0x1ULL, .pscan_mask = 0x1ULL, .flags = 0x0,
      .chan_11a           = { 0x10000100000000ULL, 0x0ULL },  /* 32,52 */
      .chan_11a_turbo     = { 0x100400000000ULL, 0x0ULL },  /* 34,44 */
      .chan_11a_dyn_turbo = { 0x8000000000000ULL, 0x0ULL },  /* 51 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x450, .ctl = 0x10, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x2000000020000ULL, 0x0ULL },  /* 17,49 */
      .chan_11a_turbo     = { 0x400000020000ULL, 0x0ULL },  /* 17,46 */
      .chan_11a_dyn_turbo = { 0x20000000000004ULL, 0x0ULL },  /* 2,53 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x550, .ctl = 0x10, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x1000000000000ULL, 0x0ULL },  /* 48 */
      .chan_11a_turbo     = { 0x800000000000ULL, 0x0ULL },  /* 47 */
      .chan_11a_dyn_turbo = { 0x40000000000000ULL, 0x0ULL },  /* 54 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x650, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x3ULL, .flags = 0x0,
      .chan_11a           = { 0x2000004020000ULL, 0x0ULL },  /* 17,26,49 */
      .chan_11a_turbo     = { 0x102000040000ULL, 0x0ULL },  /* 18,37,44 */
      .chan_11a_dyn_turbo = { 0x80000000000400ULL, 0x0ULL },  /* 10,55 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x750, .ctl = 0x10, .dfs_mask = 0x3ULL, .pscan_mask = 0x5ULL, .flags = 0x0,
      .chan_11a           = { 0x20040300000000ULL, 0x0ULL },  /* 32,33,42,53 */
      .chan_11a_turbo     = { 0x1001000000000ULL, 0x0ULL },  /* 36,48 */
      .chan_11a_dyn_turbo = { 0x100020000000000ULL, 0x0ULL },  /* 41,56 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x850, .ctl = 0x30, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x3,
      .chan_11a           = { 0x4000040000000ULL, 0x0ULL },  /* 30,50 */
      .chan_11a_turbo     = { 0x200800000000ULL, 0x0ULL },  /* 35,45 */
      .chan_11a_dyn_turbo = { 0x8000100000000ULL, 0x0ULL },  /* 32,51 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x950, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x200408400000ULL, 0x0ULL },  /* 22,27,34,45 */
      .chan_11a_turbo     = { 0x1001000000000ULL, 0x0ULL },  /* 36,48 */
      .chan_11a_dyn_turbo = { 0x100020000000000ULL, 0x0ULL },  /* 41,56 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x1050, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x210008400000ULL, 0x0ULL },  /* 22,27,40,45 */
      .chan_11a_turbo     = { 0x1001000000000ULL, 0x0ULL },  /* 36,48 */
      .chan_11a_dyn_turbo = { 0x100020000000000ULL, 0x0ULL },  /* 41,56 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x130, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x2004020000ULL, 0x0ULL },  /* 17,26,37 */
      .chan_11a_turbo     = { 0x20000000ULL, 0x0ULL },  /* 29 */
      .chan_11a_dyn_turbo = { 0x40000000800ULL, 0x0ULL },  /* 11,42 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x230, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11a_turbo     = { 0x80000ULL, 0x0ULL },  /* 19 */
      .chan_11a_dyn_turbo = { 0x8ULL, 0x0ULL },  /* 3 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x330, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x4020000ULL, 0x0ULL },  /* 17,26 */
      .chan_11a_turbo     = { 0x20000000ULL, 0x0ULL },  /* 29 */
      .chan_11a_dyn_turbo = { 0x800ULL, 0x0ULL },  /* 11 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x430, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x2010000ULL, 0x0ULL },  /* 16,25 */
      .chan_11a_turbo     = { 0x40000000ULL, 0x0ULL },  /* 30 */
      .chan_11a_dyn_turbo = { 0x1000ULL, 0x0ULL },  /* 12 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x530, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x4000ULL, 0x0ULL },  /* 14 */
      .chan_11a_turbo     = { 0x100000ULL, 0x0ULL },  /* 20 */
      .chan_11a_dyn_turbo = { 0x10ULL, 0x0ULL },  /* 4 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x630, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x4001040000ULL, 0x0ULL },  /* 18,24,38 */
      .chan_11a_turbo     = { 0x10000000ULL, 0x0ULL },  /* 28 */
      .chan_11a_dyn_turbo = { 0x2000ULL, 0x0ULL },  /* 13 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x830, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x440004020000ULL, 0x0ULL },  /* 17,26,42,46 */
      .chan_11a_turbo     = { 0x20000000ULL, 0x0ULL },  /* 29 */
      .chan_11a_dyn_turbo = { 0x40000000800ULL, 0x0ULL },  /* 11,42 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x930, .ctl = 0x30, .dfs_mask = 0x2ULL, .pscan_mask = 0x4ULL, .flags = 0x3,
      .chan_11a           = { 0x4000804020000ULL, 0x0ULL },  /* 17,26,35,50 */
      .chan_11a_turbo     = { 0x20000000ULL, 0x0ULL },  /* 29 */
      .chan_11a_dyn_turbo = { 0x40000000800ULL, 0x0ULL },  /* 11,42 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x110, .ctl = 0x10, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x8000010008000ULL, 0x0ULL },  /* 15,28,51 */
      .chan_11a_turbo     = { 0x2004000400000ULL, 0x0ULL },  /* 22,38,49 */
      .chan_11a_dyn_turbo = { 0x200000200010000ULL, 0x0ULL },  /* 16,33,57 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x120, .ctl = 0x10, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x10000020080000ULL, 0x0ULL },  /* 19,29,52 */
      .chan_11a_turbo     = { 0x208000800000ULL, 0x0ULL },  /* 23,39,45 */
      .chan_11a_dyn_turbo = { 0x8000208000100ULL, 0x0ULL },  /* 8,27,33,51 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x160, .ctl = 0x10, .dfs_mask = 0x1ULL, .pscan_mask = 0x3ULL, .flags = 0x0,
      .chan_11a           = { 0x8001008008000ULL, 0x0ULL },  /* 15,27,36,51 */
      .chan_11a_turbo     = { 0x200000400000ULL, 0x0ULL },  /* 22,45 */
      .chan_11a_dyn_turbo = { 0x400000000000020ULL, 0x0ULL },  /* 5,58 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x165, .ctl = 0x10, .dfs_mask = 0x1ULL, .pscan_mask = 0x3ULL, .flags = 0x0,
      .chan_11a           = { 0x8000010008070ULL, 0x0ULL },  /* 4,5,6,15,28,51 */
      .chan_11a_turbo     = { 0x4010001000000ULL, 0x0ULL },  /* 24,40,50 */
      .chan_11a_dyn_turbo = { 0x800000100010000ULL, 0x0ULL },  /* 16,32,59 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x510, .ctl = 0x10, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x10000000008000ULL, 0x0ULL },  /* 15,52 */
      .chan_11a_turbo     = { 0x200000400000ULL, 0x0ULL },  /* 22,45 */
      .chan_11a_dyn_turbo = { 0x200000000000200ULL, 0x0ULL },  /* 9,57 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x610, .ctl = 0x10, .dfs_mask = 0x1ULL, .pscan_mask = 0x1ULL, .flags = 0x0,
      .chan_11a           = { 0x10040220200000ULL, 0x0ULL },  /* 21,29,33,42,52 */
      .chan_11a_turbo     = { 0x208000800000ULL, 0x0ULL },  /* 23,39,45 */
      .chan_11a_dyn_turbo = { 0x8000208000100ULL, 0x0ULL },  /* 8,27,33,51 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x140, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8008ULL, .flags = 0x2,
      .chan_11a           = { 0x8004021000ULL, 0x0ULL },  /* 12,17,26,39 */
      .chan_11a_turbo     = { 0x800000ULL, 0x0ULL },  /* 23 */
      .chan_11a_dyn_turbo = { 0x40ULL, 0x0ULL },  /* 6 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x240, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8010ULL, .flags = 0x2,
      .chan_11a           = { 0x21587ULL, 0x0ULL },  /* 0,1,2,7,8,10,12,17 */
      .chan_11a_turbo     = { 0x800000ULL, 0x0ULL },  /* 23 */
      .chan_11a_dyn_turbo = { 0x40ULL, 0x0ULL },  /* 6 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x340, .ctl = 0x40, .dfs_mask = 0x0ULL, .pscan_mask = 0x8000ULL, .flags = 0x2,
      .chan_11a           = { 0x20000ULL, 0x0ULL },  /* 17 */
      .chan_11a_turbo     = { 0x2000000ULL, 0x0ULL },  /* 25 */
      .chan_11a_dyn_turbo = { 0x4ULL, 0x0ULL },  /* 2 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x440, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8000ULL, .flags = 0x2,
      .chan_11a           = { 0x4020000ULL, 0x0ULL },  /* 17,26 */
      .chan_11a_turbo     = { 0x4000000ULL, 0x0ULL },  /* 26 */
      .chan_11a_dyn_turbo = { 0x80ULL, 0x0ULL },  /* 7 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x540, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8000ULL, .flags = 0x2,
      .chan_11a           = { 0x20004020000ULL, 0x0ULL },  /* 17,26,41 */
      .chan_11a_turbo     = { 0x80000000ULL, 0x0ULL },  /* 31 */
      .chan_11a_dyn_turbo = { 0x80000004000ULL, 0x0ULL },  /* 14,43 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x640, .ctl = 0x40, .dfs_mask = 0x0ULL, .pscan_mask = 0x8ULL, .flags = 0x2,
      .chan_11a           = { 0x22000ULL, 0x0ULL },  /* 13,17 */
      .chan_11a_turbo     = { 0x80000ULL, 0x0ULL },  /* 19 */
      .chan_11a_dyn_turbo = { 0x80ULL, 0x0ULL },  /* 7 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x740, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8008ULL, .flags = 0x2,
      .chan_11a           = { 0x4022000ULL, 0x0ULL },  /* 13,17,26 */
      .chan_11a_turbo     = { 0x80000000ULL, 0x0ULL },  /* 31 */
      .chan_11a_dyn_turbo = { 0x4000ULL, 0x0ULL },  /* 14 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x840, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8008ULL, .flags = 0x2,
      .chan_11a           = { 0x20004022000ULL, 0x0ULL },  /* 13,17,26,41 */
      .chan_11a_turbo     = { 0x80000000ULL, 0x0ULL },  /* 31 */
      .chan_11a_dyn_turbo = { 0x80000004000ULL, 0x0ULL },  /* 14,43 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x940, .ctl = 0x40, .dfs_mask = 0x0ULL, .pscan_mask = 0x8010ULL, .flags = 0x2,
      .chan_11a           = { 0x2068BULL, 0x0ULL },  /* 0,1,3,7,9,10,17 */
      .chan_11a_turbo     = { 0x2000000ULL, 0x0ULL },  /* 25 */
      .chan_11a_dyn_turbo = { 0x4ULL, 0x0ULL },  /* 2 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0xB40, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8010ULL, .flags = 0x2,
      .chan_11a           = { 0x402068BULL, 0x0ULL },  /* 0,1,3,7,9,10,17,26 */
      .chan_11a_turbo     = { 0x80000000ULL, 0x0ULL },  /* 31 */
      .chan_11a_dyn_turbo = { 0x400ULL, 0x0ULL },  /* 10 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x1140, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8000ULL, .flags = 0x2,
      .chan_11a           = { 0x2000402068BULL, 0x0ULL },  /* 0,1,3,7,9,10,17,26,41 */
      .chan_11a_turbo     = { 0x80000000ULL, 0x0ULL },  /* 31 */
      .chan_11a_dyn_turbo = { 0x400ULL, 0x0ULL },  /* 10 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x1240, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8008ULL, .flags = 0x2,
      .chan_11a           = { 0x2000402268BULL, 0x0ULL },  /* 0,1,3,7,9,10,13,17,26,41 */
      .chan_11a_turbo     = { 0x80000000ULL, 0x0ULL },  /* 31 */
      .chan_11a_dyn_turbo = { 0x400ULL, 0x0ULL },  /* 10 */
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0xC40, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8008ULL, .flags = 0x3,
      .chan_11a           = { 0x20004102000ULL, 0x0ULL },  /* 13,20,26,41 */
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x1440, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8ULL, .flags = 0x2,
      .chan_11a           = { 0x2268BULL, 0x0ULL },  /* 0,1,3,7,9,10,13,17 */
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0x1540, .ctl = 0x40, .dfs_mask = 0x4ULL, .pscan_mask = 0x8008ULL, .flags = 0x2,
      .chan_11a           = { 0x402268BULL, 0x0ULL },  /* 0,1,3,7,9,10,13,17,26 */
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0xD50, .ctl = 0xFF, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x22ULL, 0x0ULL },  /* 1,5 */
      .chan_11g           = { 0x22ULL, 0x0ULL },  /* 1,5 */
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
    { .reg_dmn = 0xA30, .ctl = 0xFF, .dfs_mask = 0x0ULL, .pscan_mask = 0x80ULL, .flags = 0x3,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x200ULL, 0x0ULL },  /* 9 */
      .chan_11g           = { 0x200ULL, 0x0ULL },  /* 9 */
      .chan_11g_turbo     = { 0x4ULL, 0x0ULL }  /* 2 */
    },
    { .reg_dmn = 0xB30, .ctl = 0x30, .dfs_mask = 0x0ULL, .pscan_mask = 0x100ULL, .flags = 0x3,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x100ULL, 0x0ULL },  /* 8 */
      .chan_11g           = { 0x100ULL, 0x0ULL },  /* 8 */
      .chan_11g_turbo     = { 0x4ULL, 0x0ULL }  /* 2 */
    },
    { .reg_dmn = 0xC30, .ctl = 0x30, .dfs_mask = 0x0ULL, .pscan_mask = 0x200ULL, .flags = 0x3,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x10ULL, 0x0ULL },  /* 4 */
      .chan_11g           = { 0x10ULL, 0x0ULL },  /* 4 */
      .chan_11g_turbo     = { 0x4ULL, 0x0ULL }  /* 2 */
    },
    { .reg_dmn = 0xA10, .ctl = 0x10, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x40ULL, 0x0ULL },  /* 6 */
      .chan_11g           = { 0x40ULL, 0x0ULL },  /* 6 */
      .chan_11g_turbo     = { 0x4ULL, 0x0ULL }  /* 2 */
    },
    { .reg_dmn = 0xA40, .ctl = 0x40, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x2,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x1480ULL, 0x0ULL },  /* 7,10,12 */
      .chan_11g           = { 0x8ULL, 0x0ULL },  /* 3 */
      .chan_11g_turbo     = { 0x4ULL, 0x0ULL }  /* 2 */
    },
    { .reg_dmn = 0xA50, .ctl = 0x40, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x8ULL, 0x0ULL },  /* 3 */
      .chan_11g           = { 0x8ULL, 0x0ULL },  /* 3 */
      .chan_11g_turbo     = { 0x4ULL, 0x0ULL }  /* 2 */
    },
    { .reg_dmn = 0x199, .ctl = 0x30, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x20ULL, 0x0ULL },  /* 5 */
      .chan_11g           = { 0x20ULL, 0x0ULL },  /* 5 */
      .chan_11g_turbo     = { 0x4ULL, 0x0ULL }  /* 2 */
    },
    { .reg_dmn = 0x60, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x8,
      .chan_11a           = { 0x1F00000000000000ULL, 0x0ULL },  /* 56,57,58,59,60 */
      .chan_11a_turbo     = { 0xB000000000000000ULL, 0x0ULL },  /* 60,61,63 */
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x15F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22,24 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x66, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x8,
      .chan_11a           = { 0x1F00000000000000ULL, 0x0ULL },  /* 56,57,58,59,60 */
      .chan_11a_turbo     = { 0xB000000000000000ULL, 0x0ULL },  /* 60,61,63 */
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0xF8000ULL, 0x0ULL },  /* 15,16,17,18,19 */
      .chan_11g           = { 0x8000ULL, 0x0ULL },  /* 15 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x67, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x8,
      .chan_11a           = { 0x1F00000000000000ULL, 0x0ULL },  /* 56,57,58,59,60 */
      .chan_11a_turbo     = { 0xB000000000000000ULL, 0x0ULL },  /* 60,61,63 */
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x5F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x68, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x8,
      .chan_11a           = { 0x1F00000000000000ULL, 0x0ULL },  /* 56,57,58,59,60 */
      .chan_11a_turbo     = { 0xB000000000000000ULL, 0x0ULL },  /* 60,61,63 */
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0xAF8000ULL, 0x0ULL },  /* 15,16,17,18,19,21,23 */
      .chan_11g           = { 0x20000ULL, 0x0ULL },  /* 17 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x61, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x10,
      .chan_11a           = { 0x1F00000000000000ULL, 0x0ULL },  /* 56,57,58,59,60 */
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x15F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22,24 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x62, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x10,
      .chan_11a           = { 0x1F00000000000000ULL, 0x0ULL },  /* 56,57,58,59,60 */
      .chan_11a_turbo     = { 0xB000000000000000ULL, 0x0ULL },  /* 60,61,63 */
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x15F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22,24 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x63, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x8,
      .chan_11a           = { 0xF00000000000000ULL, 0x0ULL },  /* 56,57,58,59 */
      .chan_11a_turbo     = { 0xB000000000000000ULL, 0x0ULL },  /* 60,61,63 */
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x5F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x64, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x10,
      .chan_11a           = { 0xE00000000000000ULL, 0x0ULL },  /* 57,58,59 */
      .chan_11a_turbo     = { 0xB000000000000000ULL, 0x0ULL },  /* 60,61,63 */
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0xF8000ULL, 0x0ULL },  /* 15,16,17,18,19 */
      .chan_11g           = { 0x8000ULL, 0x0ULL },  /* 15 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x65, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x10,
      .chan_11a           = { 0xE00000000000000ULL, 0x0ULL },  /* 57,58,59 */
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x5F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x69, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x10,
      .chan_11a           = { 0x1E00000000000000ULL, 0x0ULL },  /* 57,58,59,60 */
      .chan_11a_turbo     = { 0xB000000000000000ULL, 0x0ULL },  /* 60,61,63 */
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0xF8000ULL, 0x0ULL },  /* 15,16,17,18,19 */
      .chan_11g           = { 0x8000ULL, 0x0ULL },  /* 15 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x6A, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x10,
      .chan_11a           = { 0x1E00000000000000ULL, 0x0ULL },  /* 57,58,59,60 */
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x5F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x6B, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x10,
      .chan_11a           = { 0x1600000000000000ULL, 0x0ULL },  /* 57,58,60 */
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x5F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x6C, .ctl = 0xFF, .dfs_mask = 0x3ULL, .pscan_mask = 0x400ULL, .flags = 0x8,
      .chan_11a           = { 0x1E00000000000000ULL, 0x0ULL },  /* 57,58,59,60 */
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x5F8000ULL, 0x0ULL },  /* 15,16,17,18,19,20,22 */
      .chan_11g           = { 0x10000ULL, 0x0ULL },  /* 16 */
      .chan_11g_turbo     = { 0x8ULL, 0x0ULL }  /* 3 */
    },
    { .reg_dmn = 0x198, .ctl = 0xFF, .dfs_mask = 0x0ULL, .pscan_mask = 0x0ULL, .flags = 0x0,
      .chan_11a           = { 0x0ULL, 0x0ULL },
      .chan_11a_turbo     = { 0x0ULL, 0x0ULL },
      .chan_11a_dyn_turbo = { 0x0ULL, 0x0ULL },
      .chan_11b           = { 0x0ULL, 0x0ULL },
      .chan_11g           = { 0x0ULL, 0x0ULL },
      .chan_11g_turbo     = { 0x0ULL, 0x0ULL }
    },
};
// A bitmap is the OR of 1ULL << row over its rows: 15, 27, 36 and 51 in domain 0x160 give
// 0x8001008008000. The row list beside each bitmap is only a comment, so change both together. No
// band table has more than 64 rows, which is why word 1 is zero throughout. Most domains fill just
// the 5 GHz or just the 2 GHz bitmaps and rely on a pair to supply the other half; 0x1FF and 0x60
// to 0x6C fill both. Domain 0x198 is empty on purpose of use: a pair naming it for 5 GHz, such as
// 0x3, gets no 5 GHz channels.
static_assert(KEL_ROWS(kel_regdb_domains) == KEL_REGDB_NDOMAINS);

/* Domain pairs: enum, 5 GHz unitary, 2 GHz unitary, 5 GHz flags, 2 GHz flags,
   passive-scan mask, single country */
const kel_reg_pair kel_regdb_pairs[] = {
    { 0x0, 0x1FF, 0x1FF, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x3, 0x198, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x7, 0x198, 0xB30, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x8, 0x198, 0xC30, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x20, 0x120, 0xA10, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x21, 0x120, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x22, 0x120, 0xC30, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x3A, 0x160, 0xA10, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x3B, 0x160, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x12, 0x165, 0xA10, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x13, 0x510, 0xA10, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x14, 0x610, 0xA10, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x23, 0x610, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x3F, 0x160, 0xC30, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x37, 0x130, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x35, 0x230, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x36, 0x330, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x30, 0x430, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x39, 0x530, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x34, 0x630, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x3D, 0x830, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x3E, 0x930, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x32, 0x330, 0x199, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x31, 0x330, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x11, 0x110, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x10, 0x110, 0xA10, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x52, 0x150, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x45, 0x250, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x4D, 0x250, 0xA10, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x47, 0x350, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x42, 0x450, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x58, 0x550, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x5B, 0x650, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x5C, 0x750, 0xA10, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x5D, 0x850, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x5E, 0x950, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x5F, 0x1050, 0x199, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x50, 0x350, 0xA10, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x55, 0x150, 0xC30, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x56, 0x250, 0xC30, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x40, 0x140, 0xA40, 0x46, 0x4, 0x8ULL,  392 },
    { 0x41, 0x140, 0xA40, 0x47, 0x4, 0x68ULL,  393 },
    { 0x48, 0x140, 0xA10, 0x46, 0x4, 0x8ULL,  394 },
    { 0x4A, 0x140, 0xA40, 0x46, 0x4, 0x1808ULL,  396 },
    { 0x4B, 0x140, 0xA40, 0x46, 0x4, 0x6008ULL,  397 },
    { 0x4C, 0x140, 0xA50, 0x46, 0x4, 0x8ULL, 4006 },
    { 0x43, 0x240, 0xA40, 0x47, 0x4, 0x70ULL,  395 },
    { 0xF0, 0x340, 0xA40, 0x46, 0x4, 0x20ULL, 4025 },
    { 0x80, 0x340, 0xA40, 0x47, 0x4, 0x60ULL, 4007 },
    { 0xF1, 0x340, 0xA40, 0x46, 0x4, 0x1800ULL, 4026 },
    { 0x81, 0x340, 0xA40, 0x46, 0x4, 0x6000ULL, 4008 },
    { 0x82, 0x340, 0xA50, 0x46, 0x4, 0x0ULL, 4009 },
    { 0xF2, 0x340, 0xA10, 0x46, 0x4, 0x0ULL, 4027 },
    { 0xF3, 0x440, 0xA40, 0x46, 0x4, 0x8000ULL, 4036 },
    { 0x83, 0x440, 0xA40, 0x47, 0x4, 0x8060ULL, 4010 },
    { 0xF4, 0x440, 0xA40, 0x46, 0x4, 0x9800ULL, 4028 },
    { 0x84, 0x440, 0xA40, 0x46, 0x4, 0xE000ULL, 4011 },
    { 0x85, 0x440, 0xA50, 0x46, 0x4, 0x8000ULL, 4012 },
    { 0xF5, 0x440, 0xA10, 0x46, 0x4, 0x8000ULL, 4029 },
    { 0x86, 0x540, 0xA40, 0x47, 0x4, 0x8060ULL, 4013 },
    { 0x87, 0x540, 0xA40, 0x46, 0x4, 0xE000ULL, 4014 },
    { 0x88, 0x540, 0xA50, 0x46, 0x4, 0x8000ULL, 4015 },
    { 0x89, 0x640, 0xA40, 0x46, 0x4, 0x68ULL, 4016 },
    { 0xF8, 0x640, 0xA40, 0x46, 0x4, 0x1808ULL, 4030 },
    { 0x8A, 0x640, 0xA40, 0x46, 0x4, 0x6008ULL, 4017 },
    { 0x8B, 0x640, 0xA50, 0x46, 0x4, 0x8ULL, 4018 },
    { 0xF9, 0x640, 0xA10, 0x46, 0x4, 0x8ULL, 4031 },
    { 0x8C, 0x740, 0xA40, 0x46, 0x4, 0x8068ULL, 4019 },
    { 0xFA, 0x740, 0xA40, 0x46, 0x4, 0x9808ULL, 4032 },
    { 0x8D, 0x740, 0xA40, 0x46, 0x4, 0xE008ULL, 4020 },
    { 0x8E, 0x740, 0xA50, 0x46, 0x4, 0x8008ULL, 4021 },
    { 0xFB, 0x740, 0xA10, 0x46, 0x4, 0x8008ULL, 4033 },
    { 0x8F, 0x840, 0xA40, 0x46, 0x4, 0x8068ULL, 4022 },
    { 0x90, 0x840, 0xA40, 0x46, 0x4, 0xE008ULL, 4023 },
    { 0x91, 0x840, 0xA50, 0x46, 0x4, 0x8008ULL, 4024 },
    { 0xF6, 0x940, 0xA40, 0x47, 0x4, 0x8000ULL, 4034 },
    { 0xFC, 0x940, 0xA10, 0x46, 0x4, 0x0ULL, 4037 },
    { 0xFD, 0x940, 0xA40, 0x46, 0x4, 0x1800ULL, 4038 },
    { 0xFF, 0x940, 0xA40, 0x46, 0x4, 0x6000ULL, 4040 },
    { 0xFE, 0x940, 0xA50, 0x46, 0x4, 0x0ULL, 4039 },
    { 0xF7, 0xB40, 0xA40, 0x47, 0x4, 0x8000ULL, 4035 },
    { 0xD0, 0xB40, 0xA10, 0x46, 0x4, 0x8000ULL, 4041 },
    { 0xD1, 0xB40, 0xA40, 0x46, 0x4, 0x9800ULL, 4042 },
    { 0xD3, 0xB40, 0xA40, 0x46, 0x4, 0xE000ULL, 4044 },
    { 0xD2, 0xB40, 0xA50, 0x46, 0x4, 0x8000ULL, 4043 },
    { 0xD4, 0x1140, 0xA40, 0x46, 0x4, 0x8000ULL, 4045 },
    { 0xD5, 0x1140, 0xA10, 0x46, 0x4, 0x8000ULL, 4046 },
    { 0xD6, 0x1140, 0xA40, 0x46, 0x4, 0x9800ULL, 4047 },
    { 0xD8, 0x1140, 0xA40, 0x46, 0x4, 0xE000ULL, 4049 },
    { 0xD7, 0x1140, 0xA50, 0x46, 0x4, 0x8000ULL, 4048 },
    { 0xD9, 0x1240, 0xA40, 0x46, 0x4, 0x8008ULL, 4050 },
    { 0xDA, 0x1240, 0xA10, 0x46, 0x4, 0x8008ULL, 4051 },
    { 0xDB, 0x1240, 0xA40, 0x46, 0x4, 0x9808ULL, 4052 },
    { 0xDD, 0x1240, 0xA40, 0x46, 0x4, 0xE008ULL, 4054 },
    { 0xDC, 0x1240, 0xA50, 0x46, 0x4, 0x8008ULL, 4053 },
    { 0xDE, 0xC40, 0xA40, 0x47, 0x4, 0x8068ULL, 4057 },
    { 0x92, 0x1440, 0xA40, 0x46, 0x4, 0x1808ULL, 4058 },
    { 0x93, 0x1540, 0xA40, 0x46, 0x4, 0x9808ULL, 4059 },
    { 0x60, 0x60, 0x60, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x61, 0x61, 0x61, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x62, 0x62, 0x62, 0x2, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x63, 0x63, 0x63, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x64, 0x64, 0x64, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x65, 0x65, 0x65, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x66, 0x66, 0x66, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x67, 0x67, 0x67, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x68, 0x68, 0x68, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x69, 0x69, 0x69, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x6A, 0x6A, 0x6A, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x6B, 0x6B, 0x6B, 0x3, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
    { 0x6C, 0x6C, 0x6C, 0x0, 0x0, 0x7FFFFFFFFFFFFFFFULL,    0 },
};
// The passive mask can only clear bits of the domain's mask. Pair 0x40 takes 0x8008 from domain
// 0x140 and ANDs it with 0x8, leaving 0x8: band rows 12, 26 and 39 still share that bit and are
// passive, row 17 with 0x5 is not. Nonzero flags replace the domain's, so pair 0x61 turns 0x10
// into 0x3 for 5 GHz, while pair 0x31, with 0, keeps 0x3 from domain 0x330. Where the last field
// is nonzero, the country row with that code names this same pair; keep both sides in step. Both
// domain enums must exist in kel_regdb_domains.
static_assert(KEL_ROWS(kel_regdb_pairs) == KEL_REGDB_NPAIRS);

/* Countries: code, pair enum, ISO name, name, allow bits, outdoor-channel
   limit MHz */
const kel_reg_country kel_regdb_countries[] = {
    {  511, 0x0, "DB", "DEBUG", 0x7F, 7000 },
    {    0, 0x3A, "NA", "NO_COUNTRY_SET", 0x7F, 7000 },
    {    8, 0x3, "AL", "ALBANIA", 0x1D, 7000 },
    {   12, 0x3, "DZ", "ALGERIA", 0x1D, 7000 },
    {   32, 0x3B, "AR", "ARGENTINA", 0x79, 7000 },
    {   51, 0x30, "AM", "ARMENIA", 0x3D, 7000 },
    {  533, 0x37, "AW", "ARUBA", 0x7D, 7000 },
    {   36, 0x3B, "AU", "AUSTRALIA", 0x7F, 7000 },
    { 5000, 0x23, "AU", "AUSTRALIA2", 0x7F, 7000 },
    {   40, 0x37, "AT", "AUSTRIA", 0x7D, 7000 },
    {   31, 0x30, "AZ", "AZERBAIJAN", 0x7F, 7000 },
    {   48, 0x5B, "BH", "BAHRAIN", 0x3D, 7000 },
    {   50, 0x3, "BD", "BANGLADESH", 0x1D, 7000 },
    {   52, 0x21, "BB", "BARBADOS", 0x7D, 7000 },
    {  112, 0x37, "BY", "BELARUS", 0x7D, 7000 },
    {   56, 0x37, "BE", "BELGIUM", 0x7D, 7000 },
    { 5002, 0x30, "BE", "BELGIUM2", 0x7D, 7000 },
    {   84, 0x55, "BZ", "BELIZE", 0x7F, 7000 },
    {   68, 0x55, "BO", "BOLIVIA", 0x7F, 7000 },
    {   70, 0x37, "BA", "BOSNIA AND HERZEGOVINA", 0x7D, 7000 },
    {   76, 0x3B, "BR", "BRAZIL", 0x79, 7000 },
    {   96, 0x5B, "BN", "BRUNEI DARUSSALAM", 0x7F, 7000 },
    {  100, 0x37, "BG", "BULGARIA", 0x7D, 7000 },
    {  116, 0x37, "KH", "CAMBODIA", 0x7D, 7000 },
    {  124, 0x3A, "CA", "CANADA", 0x7F, 7000 },
    { 5001, 0x14, "CA", "CANADA2", 0x7F, 7000 },
    {  152, 0x5B, "CL", "CHILE", 0x7F, 7000 },
    {  156, 0x52, "CN", "CHINA", 0x7F, 7000 },
    {  170, 0x10, "CO", "COLOMBIA", 0x7D, 7000 },
    {  188, 0x11, "CR", "COSTA RICA", 0x3D, 7000 },
    {  191, 0x37, "HR", "CROATIA", 0x7D, 7000 },
    {  196, 0x37, "CY", "CYPRUS", 0x7F, 7000 },
    {  203, 0x37, "CZ", "CZECH REPUBLIC", 0x7D, 7000 },
    {  208, 0x37, "DK", "DENMARK", 0x7D, 7000 },
    {  214, 0x10, "DO", "DOMINICAN REPUBLIC", 0x7F, 7000 },
    {  218, 0x11, "EC", "ECUADOR", 0x39, 7000 },
    {  818, 0x36, "EG", "EGYPT", 0x3D, 7000 },
    {  222, 0x11, "SV", "EL SALVADOR", 0x3D, 7000 },
    {  233, 0x37, "EE", "ESTONIA", 0x7D, 7000 },
    {  246, 0x37, "FI", "FINLAND", 0x7D, 7000 },
    {  250, 0x37, "FR", "FRANCE", 0x7D, 7000 },
    {  268, 0x30, "GE", "GEORGIA", 0x7F, 7000 },
    {  276, 0x37, "DE", "GERMANY", 0x7D, 7000 },
    {  300, 0x37, "GR", "GREECE", 0x7D, 7000 },
    {  304, 0x37, "GL", "GREENLAND", 0x3D, 7000 },
    {  308, 0x3A, "GD", "GRENADA", 0x7D, 7000 },
    {  316, 0x10, "GU", "GUAM", 0x3D, 7000 },
    {  320, 0x10, "GT", "GUATEMALA", 0x7F, 7000 },
    {  332, 0x37, "HT", "HAITI", 0x7D, 7000 },
    {  340, 0x3B, "HN", "HONDURAS", 0x7D, 7000 },
    {  344, 0x3B, "HK", "HONG KONG", 0x7F, 7000 },
    {  348, 0x37, "HU", "HUNGARY", 0x7D, 7000 },
    {  352, 0x37, "IS", "ICELAND", 0x7D, 7000 },
    {  356, 0x5B, "IN", "INDIA", 0x7D, 7000 },
    {  360, 0x45, "ID", "INDONESIA", 0x3D, 7000 },
    {  364, 0x52, "IR", "IRAN", 0x7F, 7000 },
    {  372, 0x37, "IE", "IRELAND", 0x7D, 7000 },
    {  376, 0x36, "IL", "ISRAEL", 0x7D, 7000 },
    {  380, 0x37, "IT", "ITALY", 0x7D, 7000 },
    {  388, 0x3B, "JM", "JAMAICA", 0x7D, 7000 },
    {  392, 0x40, "JP", "JAPAN", 0x79, 7000 },
    {  393, 0x41, "JP", "JAPAN1", 0x79, 7000 },
    {  394, 0x48, "JP", "JAPAN2", 0x79, 7000 },
    {  395, 0x43, "JP", "JAPAN3", 0x79, 7000 },
    {  396, 0x4A, "JP", "JAPAN4", 0x79, 7000 },
    {  397, 0x4B, "JP", "JAPAN5", 0x79, 7000 },
    { 4006, 0x4C, "JP", "JAPAN6", 0x79, 7000 },
    { 4007, 0x80, "JP", "JAPAN7", 0x79, 7000 },
    { 4008, 0x81, "JP", "JAPAN8", 0x79, 7000 },
    { 4009, 0x82, "JP", "JAPAN9", 0x79, 7000 },
    { 4010, 0x83, "JP", "JAPAN10", 0x79, 7000 },
    { 4011, 0x84, "JP", "JAPAN11", 0x79, 7000 },
    { 4012, 0x85, "JP", "JAPAN12", 0x79, 7000 },
    { 4013, 0x86, "JP", "JAPAN13", 0x79, 7000 },
    { 4014, 0x87, "JP", "JAPAN14", 0x79, 7000 },
    { 4015, 0x88, "JP", "JAPAN15", 0x79, 7000 },
    { 4016, 0x89, "JP", "JAPAN16", 0x79, 7000 },
    { 4017, 0x8A, "JP", "JAPAN17", 0x79, 7000 },
    { 4018, 0x8B, "JP", "JAPAN18", 0x79, 7000 },
    { 4019, 0x8C, "JP", "JAPAN19", 0x79, 7000 },
    { 4020, 0x8D, "JP", "JAPAN20", 0x79, 7000 },
    { 4021, 0x8E, "JP", "JAPAN21", 0x79, 7000 },
    { 4022, 0x8F, "JP", "JAPAN22", 0x79, 7000 },
    { 4023, 0x90, "JP", "JAPAN23", 0x79, 7000 },
    { 4024, 0x91, "JP", "JAPAN24", 0x79, 7000 },
    { 4025, 0xF0, "JP", "JAPAN25", 0x79, 7000 },
    { 4026, 0xF1, "JP", "JAPAN26", 0x79, 7000 },
    { 4027, 0xF2, "JP", "JAPAN27", 0x79, 7000 },
    { 4028, 0xF4, "JP", "JAPAN28", 0x79, 7000 },
    { 4029, 0xF5, "JP", "JAPAN29", 0x79, 7000 },
    { 4030, 0xF8, "JP", "JAPAN30", 0x79, 7000 },
    { 4031, 0xF9, "JP", "JAPAN31", 0x79, 7000 },
    { 4032, 0xFA, "JP", "JAPAN32", 0x79, 7000 },
    { 4033, 0xFB, "JP", "JAPAN33", 0x79, 7000 },
    { 4034, 0xF6, "JP", "JAPAN34", 0x79, 7000 },
    { 4035, 0xF7, "JP", "JAPAN35", 0x79, 7000 },
    { 4036, 0xF3, "JP", "JAPAN36", 0x79, 7000 },
    { 4037, 0xFC, "JP", "JAPAN37", 0x79, 7000 },
    { 4038, 0xFD, "JP", "JAPAN38", 0x79, 7000 },
    { 4039, 0xFE, "JP", "JAPAN39", 0x79, 7000 },
    { 4040, 0xFF, "JP", "JAPAN40", 0x79, 7000 },
    { 4041, 0xD0, "JP", "JAPAN41", 0x79, 7000 },
    { 4042, 0xD1, "JP", "JAPAN42", 0x79, 7000 },
    { 4043, 0xD2, "JP", "JAPAN43", 0x79, 7000 },
    { 4044, 0xD3, "JP", "JAPAN44", 0x79, 7000 },
    { 4045, 0xD4, "JP", "JAPAN45", 0x79, 7000 },
    { 4046, 0xD5, "JP", "JAPAN46", 0x79, 7000 },
    { 4047, 0xD6, "JP", "JAPAN47", 0x79, 7000 },
    { 4048, 0xD7, "JP", "JAPAN48", 0x79, 7000 },
    { 4049, 0xD8, "JP", "JAPAN49", 0x79, 7000 },
    { 4050, 0xD9, "JP", "JAPAN50", 0x79, 7000 },
    { 4051, 0xDA, "JP", "JAPAN51", 0x79, 7000 },
    { 4052, 0xDB, "JP", "JAPAN52", 0x79, 7000 },
    { 4053, 0xDC, "JP", "JAPAN53", 0x79, 7000 },
    { 4054, 0xDD, "JP", "JAPAN54", 0x79, 7000 },
    { 4057, 0xDE, "JP", "JAPAN57", 0x79, 7000 },
    { 4058, 0x92, "JP", "JAPAN58", 0x79, 7000 },
    { 4059, 0x93, "JP", "JAPAN59", 0x79, 7000 },
    {  400, 0x35, "JO", "JORDAN", 0x7D, 7000 },
    {  398, 0x3, "KZ", "KAZAKHSTAN", 0x1D, 7000 },
    {  404, 0x52, "KE", "KENYA", 0x7D, 7000 },
    {  408, 0x5E, "KP", "NORTH KOREA", 0x29, 7000 },
    {  410, 0x5F, "KR", "KOREA REPUBLIC", 0x79, 7000 },
    {  412, 0x5E, "KR", "KOREA REPUBLIC3", 0x29, 7000 },
    {  414, 0x36, "KW", "KUWAIT", 0x7D, 7000 },
    {  428, 0x37, "LV", "LATVIA", 0x7D, 7000 },
    {  422, 0x52, "LB", "LEBANON", 0x7D, 7000 },
    {  438, 0x37, "LI", "LIECHTENSTEIN", 0x7D, 7000 },
    {  440, 0x37, "LT", "LITHUANIA", 0x7D, 7000 },
    {  442, 0x37, "LU", "LUXEMBOURG", 0x7D, 7000 },
    {  446, 0x21, "MO", "MACAU SAR", 0x7F, 7000 },
    {  807, 0x37, "MK", "MACEDONIA, FYRO", 0x7D, 7000 },
    {  458, 0x11, "MY", "MALAYSIA", 0x79, 7000 },
    {  470, 0x37, "MT", "MALTA", 0x7D, 7000 },
    {  484, 0x11, "MX", "MEXICO", 0x7F, 7000 },
    {  492, 0x30, "MC", "MONACO", 0x7F, 7000 },
    {  504, 0x42, "MA", "MOROCCO", 0x7D, 7000 },
    {  524, 0x52, "NP", "NEPAL", 0x7D, 7000 },
    {  528, 0x37, "NL", "NETHERLANDS", 0x7D, 7000 },
    {  530, 0x37, "AN", "NETHERLANDS ANTILLES (FORMER)", 0x7D, 7000 },
    {  554, 0x3F, "NZ", "NEW ZEALAND", 0x7D, 7000 },
    {  578, 0x37, "NO", "NORWAY", 0x7D, 7000 },
    {  512, 0x3B, "OM", "OMAN", 0x7D, 7000 },
    {  586, 0x52, "PK", "PAKISTAN", 0x7D, 7000 },
    {  591, 0x10, "PA", "PANAMA", 0x7F, 7000 },
    {  598, 0x11, "PG", "PAPUA NEW GUINEA", 0x7F, 7000 },
    {  604, 0x3B, "PE", "PERU", 0x7D, 7000 },
    {  608, 0x3B, "PH", "PHILIPPINES", 0x7F, 7000 },
    {  616, 0x37, "PL", "POLAND", 0x7D, 7000 },
    {  620, 0x37, "PT", "PORTUGAL", 0x7D, 7000 },
    {  630, 0x10, "PR", "PUERTO RICO", 0x7F, 7000 },
    {  634, 0x52, "QA", "QATAR", 0x7D, 7000 },
    {  642, 0x37, "RO", "ROMANIA", 0x7D, 7000 },
    {  643, 0x3D, "RU", "RUSSIA", 0x79, 7000 },
    {  646, 0x52, "RW", "RWANDA", 0x7D, 7000 },
    {  682, 0x21, "SA", "SAUDI ARABIA", 0x3D, 7000 },
    {  688, 0x37, "RS", "REPUBLIC OF SERBIA", 0x7D, 7000 },
    {  499, 0x37, "ME", "MONTENEGRO", 0x7D, 7000 },
    {  891, 0x37, "CS", "SERBIA & MONTENEGRO", 0x7D, 7000 },
    {  702, 0x5B, "SG", "SINGAPORE", 0x7F, 7000 },
    {  703, 0x37, "SK", "SLOVAKIA", 0x7D, 7000 },
    {  705, 0x37, "SI", "SLOVENIA", 0x7D, 7000 },
    {  710, 0x3B, "ZA", "SOUTH AFRICA", 0x7D, 7000 },
    {  724, 0x37, "ES", "SPAIN", 0x7D, 7000 },
    {  144, 0x3B, "LK", "SRI LANKA", 0x3D, 7000 },
    {  752, 0x37, "SE", "SWEDEN", 0x7D, 7000 },
    {  756, 0x37, "CH", "SWITZERLAND", 0x7D, 7000 },
    {  760, 0x3, "SY", "SYRIAN ARAB REPUBLIC", 0x1D, 7000 },
    {  158, 0x5C, "TW", "TAIWAN", 0x7F, 7000 },
    {  764, 0x3B, "TH", "THAILAND", 0x7D, 7000 },
    {  780, 0x3B, "TT", "TRINIDAD AND TOBAGO", 0x7D, 7000 },
    {  788, 0x36, "TN", "TUNISIA", 0x3D, 7000 },
    {  792, 0x36, "TR", "TURKEY", 0x3D, 7000 },
    {  804, 0x3E, "UA", "UKRAINE", 0x79, 7000 },
    {  784, 0x37, "AE", "UNITED ARAB EMIRATES", 0x7D, 7000 },
    {  826, 0x37, "GB", "UNITED KINGDOM", 0x7D, 7000 },
    {  800, 0x5F, "UG", "UGANDA", 0x7D, 7000 },
    {  840, 0x3A, "US", "UNITED STATES", 0x7F, 5825 },
    {  841, 0x14, "US", "UNITED STATES2", 0x7F, 7000 },
    {  842, 0x12, "PS", "UNITED STATES (PUBLIC SAFETY)", 0x7F, 7000 },
    {  858, 0x3B, "UY", "URUGUAY", 0x7D, 7000 },
    {  860, 0x3A, "UZ", "UZBEKISTAN", 0x7F, 7000 },
    {  862, 0x11, "VE", "VENEZUELA", 0x7D, 7000 },
    {  704, 0x36, "VN", "VIET NAM", 0x7D, 7000 },
    {  887, 0x3, "YE", "YEMEN", 0x1D, 7000 },
    {  716, 0x3, "ZW", "ZIMBABWE", 0x1D, 7000 },
};
// Rows are not sorted by code, so a binary search would fail. Several countries share ISO letters,
// and the first row is the one found by ISO name: AU gives 36 and not 5000, JP gives 392, KR gives
// 410. Put a variant after its main row. Allow bits are a sum of KEL_REG_ALLOW_* values: 0x7D is
// 0x7F without 0x02, the 11a turbo bit, and 0x1D also drops 0x20 and 0x40, the 11na bits. The rows
// with 0x1D are those on pair 0x3, which has no 5 GHz channels. Only 840 sets an outdoor limit,
// 5825.
static_assert(KEL_ROWS(kel_regdb_countries) == KEL_REGDB_NCOUNTRIES);

/* Wireless modes and their channel flags, in the order the builder walks them */
const kel_reg_mode kel_regdb_modes[] = {
    { 0x2, 0x2150 },
    { 0x1, 0x140 },
    { 0x4, 0xA0 },
    { 0x8, 0xC0 },
    { 0x20, 0xD0 },
    { 0x40, 0x150 },
    { 0x800, 0x10080 },
    { 0x2000, 0x20080 },
    { 0x4000, 0x40080 },
    { 0x1000, 0x10100 },
    { 0x8000, 0x20100 },
    { 0x10000, 0x40100 },
};
// Each row holds one distinct mode bit, and the rows are not in numeric order: 0x2 comes before
// 0x1, and 0x1000 after 0x4000. Sorting them would change the order in which the builder visits
// modes. The flags are combined bits and not an index: modes 0x800, 0x2000 and 0x4000 share 0x80
// and add 0x10000, 0x20000 and 0x40000 in turn, while 0x1000, 0x8000 and 0x10000 do the same with
// 0x100. The mode value 0x10000 and the flag bit 0x10000 belong to different fields and must not
// be mixed up.
static_assert(KEL_ROWS(kel_regdb_modes) == KEL_REGDB_NMODES);

/* MKK gating: 5 GHz band row, capability-51 bit the row needs */
const kel_reg_mkk_gate kel_regdb_mkk_gates[] = {
    { 12, 0x400 },
    { 17, 0x80 },
    { 26, 0x100 },
    { 39, 0x200 },
};
// The first field is a position in kel_regdb_bands_5ghz, so inserting a band row above row 39
// means changing this table as well as the domain bitmaps. The four rows are 5170-5230, 5180-5240,
// 5260-5320 and 5500-5700, exactly the set that domain 0x140 selects. A gate follows the row and
// not the frequency: domain 0x840 reaches 5500-5700 through row 41, which has no entry here. Row
// 17 also serves domains with other CTL groups, such as 0x130, so a row number alone does not show
// that the domain is an MKK one.
static_assert(KEL_ROWS(kel_regdb_mkk_gates) == KEL_REGDB_NMKK_GATES);

/* 5 GHz band classes: low MHz, high MHz (exclusive), class */
const kel_reg_band_class kel_regdb_5ghz_band_classes[] = {
    { 4900, 5000, 17 },
    { 5000, 5100, 17 },
    { 5150, 5250, 17 },
    { 5250, 5350, 18 },
    { 5470, 5725, 20 },
    { 5725, 5825, 20 },
    { 5825, 5850, 23 },
};
// Unlike the band tables, the high bound here is exclusive: 5825 misses the 5725-5825 row and gets
// class 23 from the next one. The ranges do not overlap, so at most one row matches; a new
// overlapping row would make the order count. The gaps 5100-5149, 5350-5469 and everything from
// 5850 up give 0 from kel_hal_get_5g_band_class, so 5120 has no class. These classes are separate
// from the reg_class field of a band row: 5180 yields 17 here, while 5 GHz band row 17, which
// starts at 5180, carries 1.
static_assert(KEL_ROWS(kel_regdb_5ghz_band_classes) == KEL_REGDB_N5GHZ_BAND_CLASSES);

#undef KEL_ROWS
