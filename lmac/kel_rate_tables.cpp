// Rate-control tables: the seven legacy tables and the eight 802.11n ones.
//
// Placeholder data of the shapes rate control reads. What is fixed: the
// rates, rate codes and 802.11 rate bytes are those of the 802.11 rate sets
// (the kr7300 hardware tables'), and every 802.11n entry's hardware index is
// its rate's index in the kr7300 table of the same mode, so that the
// hardware-index maps of the 802.11n update lead back to the entry. The
// entries without a hardware-table position of their own (reserved rows,
// 40 MHz and short-guard-interval variants) carry their base rate's index.
// What is placeholder: expected throughput (3/4 of the rate), signal
// thresholds and steps, probe and decay intervals, the retry schedules and
// the turbo switch points.
#include "lmac/kel_rate.h"

namespace {

constexpr uint32_t kUserPct = 75;
constexpr uint32_t kMaxAggr = 65535;

constexpr uint32_t user_of(uint32_t kbps) { return kbps * kUserPct / 100; }
// Bytes the rate sends in 4 ms.
constexpr uint32_t four_ms_bytes(uint32_t kbps) { return kbps / 2 < kMaxAggr ? kbps / 2 : kMaxAggr; }
constexpr int8_t min_rssi_of(uint32_t kbps) { return (int8_t)(2 + (kbps / 1000) / 4 < 60 ? 2 + (kbps / 1000) / 4 : 60); }

/* ---- legacy tables -------------------------------------------------------------------- */

struct LRate {
    uint8_t phy;
    uint16_t kbps;
    uint8_t code;
    uint8_t sp;
    uint8_t dot11;
    uint8_t valid;
};

constexpr LRate cck(uint16_t kbps, uint8_t code, uint8_t sp, uint8_t dot11) { return {KEL_RC_KIND_CCK, kbps, code, sp, dot11, 1}; }
constexpr LRate ofdm(uint16_t kbps, uint8_t code, uint8_t dot11, uint8_t valid = 1)
{
    return {KEL_RC_KIND_OFDM, kbps, code, 0, dot11, valid};
}
constexpr LRate turbo(uint16_t kbps, uint8_t code, uint8_t dot11) { return {KEL_RC_KIND_TURBO, kbps, code, 0, dot11, 1}; }

struct LShape {
    uint8_t turbo_up;
    uint8_t turbo_down;
    uint8_t switch_count;
    uint8_t initial_max;
    uint8_t turbo_count;
};

// Each rate retries at itself, then at the two rates below it and at the
// lowest one; a probe gets one try before the usual fall-back.
template <size_t N>
constexpr kel_rate_table_legacy legacy(const LRate (&r)[N], LShape shape)
{
    static_assert(N <= KEL_RC_LEGACY_RATES, "a legacy table holds at most 32 rates");
    kel_rate_table_legacy t{};
    t.rate_count = (int32_t)N;
    for (uint32_t i = 0; i < KEL_RC_LEGACY_RATES; i++)
        t.code_map[i] = KEL_RC_INDEX_NONE;
    for (size_t i = 0; i < N; i++) {
        kel_rate_entry_legacy& e = t.info[i];
        e.valid = r[i].valid;
        e.phy = r[i].phy;
        e.rate_kbps = r[i].kbps;
        e.user_kbps = (uint16_t)user_of(r[i].kbps);
        e.rate_code = r[i].code;
        e.sp_bits = r[i].sp;
        e.dot11 = r[i].dot11;
        e.min_ack_rssi = min_rssi_of(r[i].kbps);
        e.rssi_step = 2;
        e.max_frame_len = four_ms_bytes(r[i].kbps);
        const size_t below1 = i >= 1 ? i - 1 : 0, below2 = i >= 2 ? i - 2 : 0;
        const uint8_t codes[4] = {r[i].code, r[below1].code, r[below2].code, r[0].code};
        const uint8_t sps[4] = {r[i].sp, r[below1].sp, r[below2].sp, r[0].sp};
        const uint8_t tries[6][4] = {{4, 2, 2, 2}, {4, 2, 2, 2}, {1, 3, 2, 2}, {1, 3, 2, 2}, {4, 2, 2, 2}, {4, 2, 2, 2}};
        for (uint32_t g = 0; g < 6; g++) {
            for (uint32_t s = 0; s < 4; s++) {
                e.sched[g][s] = tries[g][s];
                e.sched[g][4 + s] = (uint8_t)(codes[s] | ((g & 1) ? sps[s] : 0));
            }
        }
    }
    t.probe_interval_ms = 100;
    t.decay_interval_ms = 400;
    t.turbo_up_index = shape.turbo_up;
    t.turbo_down_index = shape.turbo_down;
    t.turbo_switch_count = shape.switch_count;
    t.initial_max_index = shape.initial_max;
    t.turbo_count = shape.turbo_count;
    return t;
}

constexpr LRate kA[] = {
    ofdm(6000, 0x0B, 12),  ofdm(9000, 0x0F, 18),   ofdm(12000, 0x0A, 24), ofdm(18000, 0x0E, 36),
    ofdm(24000, 0x09, 48), ofdm(36000, 0x0D, 72),  ofdm(48000, 0x08, 96), ofdm(54000, 0x0C, 108),
    turbo(12000, 0x0B, 12), turbo(18000, 0x0F, 18), turbo(24000, 0x0A, 24), turbo(36000, 0x0E, 36),
    turbo(48000, 0x09, 48),
};
constexpr LRate kAHalf[] = {
    ofdm(3000, 0x0B, 6),   ofdm(4500, 0x0F, 9),   ofdm(6000, 0x0A, 12),  ofdm(9000, 0x0E, 18),
    ofdm(12000, 0x09, 24), ofdm(18000, 0x0D, 36), ofdm(24000, 0x08, 48), ofdm(27000, 0x0C, 54),
};
constexpr LRate kAQuarter[] = {
    ofdm(1500, 0x0B, 3),  ofdm(2250, 0x0F, 4),  ofdm(3000, 0x0A, 6),   ofdm(4500, 0x0E, 9),
    ofdm(6000, 0x09, 12), ofdm(9000, 0x0D, 18), ofdm(12000, 0x08, 24), ofdm(13500, 0x0C, 27),
};
constexpr LRate kB[] = {
    cck(1000, 0x1B, 0x00, 2), cck(2000, 0x1A, 0x04, 4), cck(5500, 0x19, 0x04, 11), cck(11000, 0x18, 0x04, 22),
};
// 6 and 9 Mbit/s stand in the 11g table unmarked: a node gets them only when
// its rate set lacks the faster CCK rates.
constexpr LRate kG[] = {
    cck(1000, 0x1B, 0x00, 2),  cck(2000, 0x1A, 0x04, 4),   cck(5500, 0x19, 0x04, 11),  cck(11000, 0x18, 0x04, 22),
    ofdm(6000, 0x0B, 12, 0),   ofdm(9000, 0x0F, 18, 0),    ofdm(12000, 0x0A, 24),      ofdm(18000, 0x0E, 36),
    ofdm(24000, 0x09, 48),     ofdm(36000, 0x0D, 72),      ofdm(48000, 0x08, 96),      ofdm(54000, 0x0C, 108),
    turbo(12000, 0x0B, 12),    turbo(18000, 0x0F, 18),     turbo(24000, 0x0A, 24),     turbo(36000, 0x0E, 36),
    turbo(48000, 0x09, 48),
};
constexpr LRate kX[] = {
    ofdm(6000, 0x0B, 12), ofdm(9000, 0x0F, 18), ofdm(12000, 0x0A, 24), ofdm(18000, 0x0E, 36),
};
constexpr LRate kSeventh[] = {
    ofdm(6000, 0x0B, 12),  ofdm(9000, 0x0F, 18),  ofdm(12000, 0x0A, 24), ofdm(18000, 0x0E, 36),
    ofdm(24000, 0x09, 48), ofdm(36000, 0x0D, 72), ofdm(48000, 0x08, 96), ofdm(54000, 0x0C, 108),
};

/* ---- 802.11n tables -------------------------------------------------------------------------- */

// Every stream field: non-HT only. The legacy rows of the HT tables are
// valid for non-HT peers alone, so an HT peer's retries step down through
// MCS and its aggregates never meet a legacy rate in a later series.
constexpr uint32_t kNonHtOnly = 0x111111;
// Fields of 1, 2 and 3 streams (with and without STBC) by the streams an MCS needs.
constexpr uint32_t kStreamFields[3] = {0x111111, 0x110110, 0x100100};

constexpr uint32_t kHt20Kbps[24] = {6500,  13000, 19500, 26000,  39000,  52000,  58500,  65000,
                                    13000, 26000, 39000, 52000,  78000,  104000, 117000, 130000,
                                    19500, 39000, 58500, 78000,  117000, 156000, 175500, 195000};

struct NRow {
    uint8_t phy;
    uint32_t kbps;
    uint8_t code;
    uint8_t dot11;
    uint8_t hw;
    uint32_t valid;
};

constexpr NRow legacy_row(uint8_t phy, uint32_t kbps, uint8_t code, uint8_t dot11, uint8_t hw, uint32_t valid)
{
    return {phy, kbps, code, dot11, hw, valid};
}
// HT20 long-GI entry of an MCS; valid bits per stream field: 0x2 HT20 (0x6
// also HT40 where the table has no 40 MHz variant).
constexpr NRow ht_row(uint8_t mcs, uint8_t hw, uint32_t bits)
{
    return {(uint8_t)(KEL_RC_KIND_HT20_1 + mcs / 8), kHt20Kbps[mcs], (uint8_t)(0x80 + mcs), mcs, hw,
            kStreamFields[mcs / 8] * bits};
}
constexpr NRow reserved_row(const NRow& before) { return {before.phy, before.kbps, before.code, before.dot11, before.hw, 0}; }

struct NTable {
    kel_rate_entry_11n e[KEL_RC_MAX_RATES];
    uint32_t count;
};

constexpr kel_rate_entry_11n entry_of(const NRow& r, uint8_t self)
{
    kel_rate_entry_11n e{};
    e.valid = r.valid;
    e.phy = r.phy;
    e.rate_kbps = r.kbps;
    e.user_kbps = user_of(r.kbps);
    e.rate_code = r.code;
    e.dot11 = r.dot11;
    e.min_ack_rssi = min_rssi_of(r.kbps);
    e.rssi_step = 2;
    e.hw_index = r.hw;
    e.cw40_index = e.sgi_index = e.cw40sgi_index = self;
    e.max_aggr_len = four_ms_bytes(r.kbps);
    return e;
}

// The rows in order, then a 40 MHz and a 40 MHz short-GI variant of every
// MCS below variant_mcs, linked from their HT20 rows.
template <size_t N>
constexpr NTable ht_table(const NRow (&rows)[N], uint32_t variant_mcs)
{
    NTable t{};
    for (size_t i = 0; i < N; i++)
        t.e[i] = entry_of(rows[i], (uint8_t)i);
    uint32_t n = (uint32_t)N;
    for (size_t i = 0; i < N; i++) {
        const NRow& r = rows[i];
        if (r.phy < KEL_RC_KIND_HT20_1 || !r.valid || r.dot11 >= variant_mcs)
            continue;
        const uint8_t streams = r.phy - KEL_RC_KIND_HT20_1;
        const uint32_t kbps40 = r.kbps * 27 / 13;
        NRow w40 = {(uint8_t)(KEL_RC_KIND_HT40_1 + streams), kbps40, r.code, r.dot11, r.hw, kStreamFields[streams] * 4};
        NRow w40s = {(uint8_t)(KEL_RC_KIND_HT40_1_SGI + streams), kbps40 * 10 / 9, r.code, r.dot11, r.hw,
                     kStreamFields[streams] * 4};
        const uint8_t i40 = (uint8_t)n, i40s = (uint8_t)(n + 1);
        t.e[i40] = entry_of(w40, i40);
        t.e[i40s] = entry_of(w40s, i40s);
        t.e[i40].sgi_index = t.e[i40].cw40sgi_index = i40s;
        t.e[i].cw40_index = i40;
        t.e[i].cw40sgi_index = i40s;
        n += 2;
    }
    t.count = n;
    return t;
}

template <size_t N>
constexpr NTable plain_table(const NRow (&rows)[N])
{
    NTable t{};
    for (size_t i = 0; i < N; i++)
        t.e[i] = entry_of(rows[i], (uint8_t)i);
    t.count = (uint32_t)N;
    return t;
}

#define OFDM_ROWS(hw0, valid)                                                                                    \
    legacy_row(KEL_RC_KIND_OFDM, 6000, 0x0B, 12, (hw0) + 0, valid),                                              \
        legacy_row(KEL_RC_KIND_OFDM, 9000, 0x0F, 18, (hw0) + 1, valid),                                          \
        legacy_row(KEL_RC_KIND_OFDM, 12000, 0x0A, 24, (hw0) + 2, valid),                                         \
        legacy_row(KEL_RC_KIND_OFDM, 18000, 0x0E, 36, (hw0) + 3, valid),                                         \
        legacy_row(KEL_RC_KIND_OFDM, 24000, 0x09, 48, (hw0) + 4, valid),                                         \
        legacy_row(KEL_RC_KIND_OFDM, 36000, 0x0D, 72, (hw0) + 5, valid),                                         \
        legacy_row(KEL_RC_KIND_OFDM, 48000, 0x08, 96, (hw0) + 6, valid),                                         \
        legacy_row(KEL_RC_KIND_OFDM, 54000, 0x0C, 108, (hw0) + 7, valid)
#define CCK_ROWS(valid)                                                                                          \
    legacy_row(KEL_RC_KIND_CCK, 1000, 0x1B, 2, 0, valid), legacy_row(KEL_RC_KIND_CCK, 2000, 0x1A, 4, 1, valid),    \
        legacy_row(KEL_RC_KIND_CCK, 5500, 0x19, 11, 2, valid), legacy_row(KEL_RC_KIND_CCK, 11000, 0x18, 22, 3, valid)

constexpr NRow kNaRows[] = {OFDM_ROWS(0, kNonHtOnly)};
constexpr NRow kNaHalfRows[] = {
    legacy_row(KEL_RC_KIND_OFDM, 3000, 0x0B, 6, 0, kNonHtOnly),   legacy_row(KEL_RC_KIND_OFDM, 4500, 0x0F, 9, 1, kNonHtOnly),
    legacy_row(KEL_RC_KIND_OFDM, 6000, 0x0A, 12, 2, kNonHtOnly),  legacy_row(KEL_RC_KIND_OFDM, 9000, 0x0E, 18, 3, kNonHtOnly),
    legacy_row(KEL_RC_KIND_OFDM, 12000, 0x09, 24, 4, kNonHtOnly), legacy_row(KEL_RC_KIND_OFDM, 18000, 0x0D, 36, 5, kNonHtOnly),
    legacy_row(KEL_RC_KIND_OFDM, 24000, 0x08, 48, 6, kNonHtOnly), legacy_row(KEL_RC_KIND_OFDM, 27000, 0x0C, 54, 7, kNonHtOnly),
};
constexpr NRow kNaQuarterRows[] = {
    legacy_row(KEL_RC_KIND_OFDM, 1500, 0x0B, 3, 0, kNonHtOnly),   legacy_row(KEL_RC_KIND_OFDM, 2250, 0x0F, 4, 1, kNonHtOnly),
    legacy_row(KEL_RC_KIND_OFDM, 3000, 0x0A, 6, 2, kNonHtOnly),   legacy_row(KEL_RC_KIND_OFDM, 4500, 0x0E, 9, 3, kNonHtOnly),
    legacy_row(KEL_RC_KIND_OFDM, 6000, 0x09, 12, 4, kNonHtOnly),  legacy_row(KEL_RC_KIND_OFDM, 9000, 0x0D, 18, 5, kNonHtOnly),
    legacy_row(KEL_RC_KIND_OFDM, 12000, 0x08, 24, 6, kNonHtOnly), legacy_row(KEL_RC_KIND_OFDM, 13500, 0x0C, 27, 7, kNonHtOnly),
};
constexpr NRow kNbRows[] = {CCK_ROWS(kNonHtOnly)};
constexpr NRow kNgRows[] = {CCK_ROWS(kNonHtOnly), OFDM_ROWS(4, kNonHtOnly)};
constexpr NRow kNtRows[] = {
    legacy_row(KEL_RC_KIND_TURBO, 12000, 0x0B, 12, 0, kNonHtOnly), legacy_row(KEL_RC_KIND_TURBO, 18000, 0x0F, 18, 1, kNonHtOnly),
    legacy_row(KEL_RC_KIND_TURBO, 24000, 0x0A, 24, 2, kNonHtOnly), legacy_row(KEL_RC_KIND_TURBO, 36000, 0x0E, 36, 3, kNonHtOnly),
    legacy_row(KEL_RC_KIND_TURBO, 48000, 0x09, 48, 4, kNonHtOnly), legacy_row(KEL_RC_KIND_TURBO, 72000, 0x0D, 72, 5, kNonHtOnly),
    legacy_row(KEL_RC_KIND_TURBO, 96000, 0x08, 96, 6, kNonHtOnly), legacy_row(KEL_RC_KIND_TURBO, 108000, 0x0C, 108, 7, kNonHtOnly),
};

// HT on 5 GHz (the kr7300 11na table: OFDM at 0-7, MCS 0-23 at 8-31); rows
// 16, 25, 31, 33 and 35 have no hardware position.
constexpr NRow kN5Rows[] = {
    OFDM_ROWS(0, kNonHtOnly),
    ht_row(0, 8, 2),   ht_row(1, 9, 2),   ht_row(2, 10, 2),  ht_row(3, 11, 2),
    ht_row(4, 12, 2),  ht_row(5, 13, 2),  ht_row(6, 14, 2),  ht_row(7, 15, 2),
    reserved_row(ht_row(7, 15, 2)),
    ht_row(8, 16, 2),  ht_row(9, 17, 2),  ht_row(10, 18, 2), ht_row(11, 19, 2),
    ht_row(12, 20, 2), ht_row(13, 21, 2), ht_row(14, 22, 2), ht_row(15, 23, 2),
    reserved_row(ht_row(15, 23, 2)),
    ht_row(16, 24, 6), ht_row(17, 25, 6), ht_row(18, 26, 6), ht_row(19, 27, 6), ht_row(20, 28, 6),
    reserved_row(ht_row(20, 28, 6)),
    ht_row(21, 29, 6),
    reserved_row(ht_row(21, 29, 6)),
    ht_row(22, 30, 6),
    reserved_row(ht_row(22, 30, 6)),
    ht_row(23, 31, 6),
};
// HT on 2 GHz (the kr7300 11ng table: CCK 0-3, OFDM 4-11, MCS 0-23 at
// 12-35); rows 20 and 29 have no hardware position, and MCS 20-23 lie
// beyond the 32 hardware indices the 2 GHz map covers.
constexpr NRow kN2Rows[] = {
    CCK_ROWS(kNonHtOnly), OFDM_ROWS(4, kNonHtOnly),
    ht_row(0, 12, 2),  ht_row(1, 13, 2),  ht_row(2, 14, 2),  ht_row(3, 15, 2),
    ht_row(4, 16, 2),  ht_row(5, 17, 2),  ht_row(6, 18, 2),  ht_row(7, 19, 2),
    reserved_row(ht_row(7, 19, 2)),
    ht_row(8, 20, 2),  ht_row(9, 21, 2),  ht_row(10, 22, 2), ht_row(11, 23, 2),
    ht_row(12, 24, 2), ht_row(13, 25, 2), ht_row(14, 26, 2), ht_row(15, 27, 2),
    reserved_row(ht_row(15, 27, 2)),
    ht_row(16, 28, 6), ht_row(17, 29, 6), ht_row(18, 30, 6), ht_row(19, 31, 6),
};

#undef OFDM_ROWS
#undef CCK_ROWS

constexpr uint32_t kVariantsBelowMcs = 16;
constexpr NTable kNa = plain_table(kNaRows);
constexpr NTable kNaHalf = plain_table(kNaHalfRows);
constexpr NTable kNaQuarter = plain_table(kNaQuarterRows);
constexpr NTable kNb = plain_table(kNbRows);
constexpr NTable kNg = plain_table(kNgRows);
constexpr NTable kNt = plain_table(kNtRows);
constexpr NTable kN5 = ht_table(kN5Rows, kVariantsBelowMcs);
constexpr NTable kN2 = ht_table(kN2Rows, kVariantsBelowMcs);
static_assert(kN5.count <= KEL_RC_MAX_RATES && kN2.count <= KEL_RC_MAX_RATES, "an 802.11n table holds at most 72 rates");

constexpr uint32_t kProbeMs = 50;
constexpr uint32_t kDecayMs = 200;

constexpr kel_rate_table_11n n_table(const NTable& t) { return {(int32_t)t.count, t.e, kProbeMs, kDecayMs}; }

}  // namespace

kel_rate_table_legacy kel_rate_tables_legacy[KEL_RT_LEGACY_COUNT] = {
    legacy(kA, {6, 3, 10, 7, 5}),
    legacy(kAHalf, {0, 0, 0, 7, 0}),
    legacy(kAQuarter, {0, 0, 0, 7, 0}),
    legacy(kB, {0, 0, 0, 3, 0}),
    legacy(kG, {10, 7, 10, 11, 5}),
    legacy(kX, {0, 0, 0, 3, 0}),
    legacy(kSeventh, {0, 0, 0, 7, 0}),
};

const kel_rate_table_11n kel_rate_tables_11n[KEL_RT_11N_COUNT] = {
    n_table(kNa), n_table(kNaHalf), n_table(kNaQuarter), n_table(kNb),
    n_table(kNg), n_table(kNt),     n_table(kN5),        n_table(kN2),
};
