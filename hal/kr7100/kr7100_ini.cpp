// The kr7100 family's own register tables, loaded by every full reset before
// the radio's: the modes table (one value per wireless mode) and the common
// table.
//
// The chip maker's initialisation values are not part of this source tree.
// The rows whose contents are known are written out; the others are
// placeholders of the table's shape: the modes rows carry the index of their
// column (1-5), so a column chosen wrong shows, and the common table's
// unknown middle rows run through the baseband block 0x9B00-0x9BFC with the
// value 0. Replacing a placeholder with the real rows changes nothing else.
#include "hal/kel_hal_reg.h"
#include "hal/kr7100/kr7100_reset.h"
#include "kdl/os/win_nwf/kdl.h"

namespace {

constexpr uint32_t DCU_DEFAULT = 0x2FFC0F;
constexpr uint32_t DCU_DEFAULT_11B = 0x2FFC1F;

constexpr kr7100_ini_modes dcu(uint32_t reg)
{
    return {reg, {DCU_DEFAULT, DCU_DEFAULT, DCU_DEFAULT_11B, DCU_DEFAULT, DCU_DEFAULT}};
}
constexpr kr7100_ini_modes by_column(uint32_t reg) { return {reg, {1, 2, 3, 4, 5}}; }

/* Beacon-timer rows a channel change leaves alone. */
constexpr bool beacon_timer_row(uint32_t reg)
{
    return (reg >= 0x8020 && reg <= 0x8038) || (reg >= 0x80D4 && reg <= 0x80DC);
}

struct common_rows {
    kr7100_ini_pair r[KR7100_FAMILY_COMMON_ROWS];
};

constexpr kr7100_ini_pair kCommonFirst[] = {
    {0x000C, 0}, {0x0034, 5}, {0x0040, 0}, {0x0044, 8}, {0x0048, 8}, {0x004C, 0x10}, {0x0050, 0}, {0x0054, 0x1F},
};
constexpr kr7100_ini_pair kBeaconTimers[] = {
    {0x8020, 0},         {0x8024, 0}, {0x8028, 0x30}, {0x802C, 0x7FFFF}, {0x8030, 0x1FFFFFF},
    {0x8034, 0x31},      {0x8038, 0}, {0x80D4, 0x2AAAA}, {0x80D8, 0x2005555}, {0x80DC, 0},
};
constexpr uint32_t COMMON_FILL = 0x9B00;
constexpr uint32_t COMMON_LAST = 0xA248;

constexpr common_rows common_table()
{
    common_rows t{};
    uint32_t n = 0;
    for (const kr7100_ini_pair& p : kCommonFirst)
        t.r[n++] = p;
    for (const kr7100_ini_pair& p : kBeaconTimers)
        t.r[n++] = p;
    for (uint32_t i = 0; n + 1 < KR7100_FAMILY_COMMON_ROWS; i++)
        t.r[n++] = {COMMON_FILL + 4 * (i % 64), 0};
    t.r[n] = {COMMON_LAST, 0};
    return t;
}
constexpr common_rows kCommon = common_table();

}  // namespace

const kr7100_ini_modes kr7100_family_modes[KR7100_FAMILY_MODES_ROWS] = {
    dcu(0x1040), dcu(0x1044), dcu(0x1048), dcu(0x104C), dcu(0x1050),
    dcu(0x1054), dcu(0x1058), dcu(0x105C), dcu(0x1060), dcu(0x1064),
    {0x1030, {0x230, 0x1E0, 0xB0, 0x160, 0x1E0}},
    {0x1070, {0x168, 0x1E0, 0x1B8, 0x18C, 0x1E0}},
    {0x10B0, {0xE60, 0x1180, 0x1F1C, 0x3E38, 0x1180}},
    by_column(0x10F0),
    {0x8014, {0x03E803E8, 0x06E006E0, 0x04200420, 0x08400840, 0x06E006E0}},
    {0x9804, {0, 3, 0, 0, 3}},
    by_column(0x9820),
    by_column(0x9824),
    by_column(0x9844),
    by_column(0x9860),
    by_column(0x9864),
    by_column(0x9868),
    by_column(0x9918),
    by_column(0x9924),
    {0xA230, {0, 0, 0, 0x108, 0}},
};

const kr7100_ini_pair* const kr7100_family_common = kCommon.r;

uint32_t kr7100WriteFamilyTables(kel_hal* kh, uint32_t modes_index, bool keep_beacon_timers, uint32_t writes)
{
    auto paced = [kh, &writes](uint32_t reg, uint32_t val) {
        KH_REG_WRITE(kh, reg, val);
        if (++writes % 64 == 0)
            OS_DELAY(1);
    };
    for (const kr7100_ini_modes& row : kr7100_family_modes)
        paced(row.reg, row.val[modes_index - 1]);
    for (const kr7100_ini_pair& row : kCommon.r)
        if (!(keep_beacon_timers && beacon_timer_row(row.reg)))
            paced(row.reg, row.val);
    return writes;
}
