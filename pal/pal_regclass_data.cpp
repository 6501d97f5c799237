// The regulatory-class channel lists the PAL expands (IEEE 802.11's tables
// of the United States, Europe and Japan, and the default class), and the
// table of countries announced with their real name. The five announced
// countries are placeholders of the table's shape.
#include "pal/pal_regclass_data.h"

namespace {

// Constant lookup data: a domain code selects a list of regulatory classes, and each class carries
// its channels. The class lists feed the domain table, which callers get through
// pal_regdomain_table together with its row count; the announced countries are a separate table
// with a fixed length. Nothing here is written at run time, so the returned pointers stay valid
// and need no lock.
#define RC(cls, ...) {cls, {__VA_ARGS__}}

const PAL_REGCLASS kUs[] = {
    RC(1, 36, 40, 44, 48),
    RC(2, 52, 56, 60, 64),
    RC(3, 149, 153, 157, 161),
    RC(4, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140),
    RC(5, 149, 153, 157, 161, 165),
    RC(6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
    RC(7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10),
    RC(8, 11, 13, 15, 17, 19),
    RC(9, 11, 13, 15, 17, 19),
    RC(10, 21, 25),
    RC(11, 21, 25),
    RC(12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11),
};

// Class 4 fills all 13 channel bytes, so no 0 follows it; a reader must stop at 13 entries as well
// as at the first 0.
const PAL_REGCLASS kEu[] = {
    RC(1, 36, 40, 44, 48),
    RC(2, 52, 56, 60, 64),
    RC(3, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140),
    RC(4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13),
};

// Class numbers are not indexes: 33 is absent, so class 34 sits at index 32. Search by the
// regclass field.
const PAL_REGCLASS kJp[] = {
    RC(1, 34, 38, 42, 46),
    RC(2, 8, 12, 16),
    RC(3, 8, 12, 16),
    RC(4, 8, 12, 16),
    RC(5, 8, 12, 16),
    RC(6, 8, 12, 16),
    RC(7, 184, 188, 192, 196),
    RC(8, 184, 188, 192, 196),
    RC(9, 184, 188, 192, 196),
    RC(10, 184, 188, 192, 196),
    RC(11, 184, 188, 192, 196),
    RC(12, 7, 8, 9, 11),
    RC(13, 7, 8, 9, 11),
    RC(14, 7, 8, 9, 11),
    RC(15, 7, 8, 9, 11),
    RC(16, 183, 184, 185, 187, 188, 189),
    RC(17, 183, 184, 185, 187, 188, 189),
    RC(18, 183, 184, 185, 187, 188, 189),
    RC(19, 183, 184, 185, 187, 188, 189),
    RC(20, 183, 184, 185, 187, 188, 189),
    RC(21, 6, 7, 8, 9, 10, 11),
    RC(22, 6, 7, 8, 9, 10, 11),
    RC(23, 6, 7, 8, 9, 10, 11),
    RC(24, 6, 7, 8, 9, 10, 11),
    RC(25, 182, 183, 184, 185, 186, 187, 188, 189),
    RC(26, 182, 183, 184, 185, 186, 187, 188, 189),
    RC(27, 182, 183, 184, 185, 186, 187, 188, 189),
    RC(28, 182, 183, 184, 185, 186, 187, 188, 189),
    RC(29, 182, 183, 184, 185, 186, 187, 188, 189),
    RC(30, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13),
    RC(31, 14),
    RC(32, 52, 56, 60, 64),
    RC(34, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140),
};

const PAL_REGCLASS kDefault[] = {
    RC(254, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11),
};

#undef RC

// The sizeof counts follow their arrays, giving 12, 4 and 33, but the default's count is a literal
// 1 and must change if kDefault gains a row.
const PAL_REGDOMAIN kDomains[] = {
    {16, kUs, sizeof kUs / sizeof kUs[0]},
    {48, kEu, sizeof kEu / sizeof kEu[0]},
    {64, kJp, sizeof kJp / sizeof kJp[0]},
    {0xFF, kDefault, 1},
};

// A country can appear more than once with different classes, as US does with 12 and 1, so the
// pair identifies a row. The two letters have no terminating null.
const PAL_ANNOUNCED_COUNTRY kAnnounced[PAL_ANNOUNCED_COUNTRIES] = {
    {{'U', 'S'}, 12},
    {{'U', 'S'}, 1},
    {{'D', 'E'}, 4},
    {{'F', 'R'}, 4},
    {{'J', 'P'}, 30},
};

}  // namespace

const PAL_REGDOMAIN* pal_regdomain_table(uint32_t* count)
{
    *count = sizeof kDomains / sizeof kDomains[0];
    return kDomains;
}

const PAL_ANNOUNCED_COUNTRY* pal_announced_countries() { return kAnnounced; }
