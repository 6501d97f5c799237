// Rate-control tables: which table each wireless mode gets by chip family,
// the half- and quarter-rate choice for a vap, and the shape of the
// placeholder tables (sizes, code maps, variant links, and hardware
// indices that agree with the kr7300 rate tables and the update's maps).
#include <memory>

#include "hal/kr7300/kr7300_rates.h"
#include "hal/kel_hal_txtime.h"
#include "tests/lmac/lmac_fixture.h"

namespace lmac_test {
namespace {

// Returned as untyped pointers so that legacy and 802.11n tables can stand in one array of
// expected slots.
const void* legacy_t(kel_rate_legacy_id id) { return &kel_rate_tables_legacy[id]; }
const void* n_t(kel_rate_11n_id id) { return &kel_rate_tables_11n[id]; }

struct SlotCase {
    const char* desc;
    uint32_t magic;
    // Indexed by wireless mode; null means that the family has no table for that mode.
    std::array<const void*, KEL_RC_NUM_MODES> slots;
    bool lookup;
};

class RateTablesTest : public LmacTest {};

// Each context is created directly from a hardware layer whose magic was overwritten, so one
// attach serves all the families. An unknown one still gets a context, but with empty slots and no
// lookup.
TEST_F(RateTablesTest, TheFamilyMagicChoosesEachModesTable)
{
    const void* A = legacy_t(KEL_RT_A);
    const void* G = legacy_t(KEL_RT_G);
    const void* NT = n_t(KEL_RT_NT);
    const void* N5 = n_t(KEL_RT_N5);
    const void* N2 = n_t(KEL_RT_N2);
    const SlotCase cases[] = {
        {"kr7100", KH_MAGIC_KR7100, {A, legacy_t(KEL_RT_B), G, A, G, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, legacy_t(KEL_RT_X)}, true},
        {"kr7200", KH_MAGIC_KR7200, {n_t(KEL_RT_NA), n_t(KEL_RT_NB), n_t(KEL_RT_NG), NT, NT, N5, N2, N5, N5, N2, N2,
                                     nullptr}, true},
        {"kr7300", KH_MAGIC_KR7300, {n_t(KEL_RT_NA), n_t(KEL_RT_NB), n_t(KEL_RT_NG), NT, NT, N5, N2, N5, N5, N2, N2,
                                     nullptr}, true},
        {"an unknown family", 0x12345678, {}, false},
    };
    attach_ok();
    for (const SlotCase& c : cases) {
        sc->sc_hal->kh_magic = c.magic;
        kel_rate_ctx* rc = kel_rate_ctx_create(sc->sc_hal);
        ASSERT_NE(nullptr, rc);
        for (uint32_t m = 0; m < KEL_RC_NUM_MODES; m++)
            EXPECT_EQ(c.slots[m], rc->rc_tables[m]) << c.desc << " mode " << m;
        EXPECT_EQ(c.lookup, rc->rc_lookup != nullptr) << c.desc;
        EXPECT_EQ(c.magic, rc->rc_magic);
        // Every pass owns the context it created; the one made by the attach stays in place.
        kel_rate_ctx_destroy(rc);
    }
}

TEST_F(RateTablesTest, AnUnknownFamilyAnswersEveryErrorQueryWithOneHundred)
{
    // Set before the attach, which then builds a working device; the family is made unknown only
    // afterwards.
    next_chip().magic = KH_MAGIC_KR7300;
    attach_ok();
    sc->sc_rc->rc_magic = 0x12345678;
    // Emptied as well, so no table is left from which a rate could be answered.
    for (void*& slot : sc->sc_rc->rc_tables)
        slot = nullptr;
    kel_node an{};
    EXPECT_EQ(100u, sc->sc_ops.module_query_by_chip(sc, &an, 6000));
}

struct HalfCase {
    const char* desc;
    uint32_t magic;
    uint32_t flags;
    const void* slot0;
};

TEST_F(RateTablesTest, HalfAndQuarterRateChannelsSelectTheirElevenATable)
{
    attach_ok();
    // Its address matches no rate table. Put into slot 0 before each case, it shows whether the
    // slot was replaced or, for the last family, left alone.
    static int sentinel;
    const HalfCase cases[] = {
        {"802.11n, half", KH_MAGIC_KR7300, CHANNEL_A | CHANNEL_HALF, n_t(KEL_RT_NA_HALF)},
        {"802.11n, quarter", KH_MAGIC_KR7200, CHANNEL_A | CHANNEL_QUARTER, n_t(KEL_RT_NA_QUARTER)},
        {"802.11n, full again", KH_MAGIC_KR7300, CHANNEL_A, n_t(KEL_RT_NA)},
        {"legacy, half", KH_MAGIC_KR7100, CHANNEL_A | CHANNEL_HALF, legacy_t(KEL_RT_A_HALF)},
        {"legacy, quarter", KH_MAGIC_KR7100, CHANNEL_A | CHANNEL_QUARTER, legacy_t(KEL_RT_A_QUARTER)},
        {"legacy, full", KH_MAGIC_KR7100, CHANNEL_A, legacy_t(KEL_RT_A)},
        {"the further legacy family keeps its slot", KEL_RC_MAGIC_LEGACY2, CHANNEL_A | CHANNEL_HALF, &sentinel},
    };
    auto avp = std::make_unique<kel_dev_vap>();
    kel_rate_vap* rv = kel_rate_vap_create(sc->sc_rc, avp.get());
    ASSERT_NE(nullptr, rv);
    // The vap's rate state has to be linked first, since the call below records the selected table
    // in it.
    avp->av_rc = rv;
    sc->sc_curmode = 0;
    for (const HalfCase& c : cases) {
        sc->sc_rc->rc_magic = c.magic;
        sc->sc_rc->rc_tables[0] = &sentinel;
        sc->sc_curchan.channel_flags = c.flags;
        kel_rate_set_mode_tables(sc, avp.get(), 0);
        EXPECT_EQ(c.slot0, sc->sc_rc->rc_tables[0]) << c.desc;
        // The vap follows the slot in every case, even where the slot was not replaced.
        EXPECT_EQ(c.slot0, rv->rv_table) << c.desc << ": the vap's current table";
    }
    // The last case leaves the sentinel in the slot, and nothing later may take it for a rate
    // table.
    sc->sc_rc->rc_tables[0] = nullptr;
    kel_rate_vap_free(rv);
}

TEST_F(RateTablesTest, LegacyTablesFitTheirLayoutAndEveryScheduleCodeHasAnIndex)
{
    attach_ok();  // builds the code maps
    for (uint32_t id = 0; id < KEL_RT_LEGACY_COUNT; id++) {
        const kel_rate_table_legacy& t = kel_rate_tables_legacy[id];
        // These two are fatal because the count bounds the loop over the entries below.
        ASSERT_GT(t.rate_count, 0) << id;
        ASSERT_LE(t.rate_count, (int32_t)KEL_RC_LEGACY_RATES) << id;
        EXPECT_LE(t.turbo_count, t.rate_count) << id;
        // An index and not a count, so it must be strictly less.
        EXPECT_LT(t.initial_max_index, t.rate_count) << id;
        for (int32_t i = 0; i < t.rate_count; i++) {
            const kel_rate_entry_legacy& e = t.info[i];
            // Several entries may share a code, and the map then names the first: the index found
            // may be lower than i but never higher, which also keeps the lookup after it within
            // the table.
            const uint8_t at = t.code_map[e.rate_code & 31];
            ASSERT_LE(at, i) << id << "/" << i << ": the first entry with the code";
            EXPECT_EQ(e.rate_code, t.info[at].rate_code) << id << "/" << i;
            EXPECT_EQ(at, t.code_map[(e.rate_code | e.sp_bits) & 31]) << id << "/" << i << ": short preamble";
            for (uint32_t g = 0; g < 4; g++)
                for (uint32_t s = 0; s < 4; s++)
                    EXPECT_NE(KEL_RC_INDEX_NONE, t.code_map[e.sched[g][4 + s] & 31]) << id << "/" << i;
        }
    }
}

TEST_F(RateTablesTest, ElevenNTablesLinkVariantsOfTheSameMcsWithinTheTable)
{
    for (uint32_t id = 0; id < KEL_RT_11N_COUNT; id++) {
        const kel_rate_table_11n& t = kel_rate_tables_11n[id];
        ASSERT_GT(t.rate_count, 0) << id;
        ASSERT_LE(t.rate_count, (int32_t)KEL_RC_MAX_RATES) << id;
        for (int32_t i = 0; i < t.rate_count; i++) {
            const kel_rate_entry_11n& e = t.info[i];
            // A variant keeps the rate code of its entry and differs in width or guard interval;
            // the bound comes first because the link is used as an index.
            for (uint8_t v : {e.cw40_index, e.sgi_index, e.cw40sgi_index}) {
                ASSERT_LT(v, t.rate_count) << id << "/" << i;
                EXPECT_EQ(e.rate_code, t.info[v].rate_code) << id << "/" << i;
            }
            // An entry that links to itself has no 40 MHz form. Any other link must lead to a 40
            // MHz kind that is faster than the entry.
            if (e.cw40_index != i) {
                EXPECT_GE(t.info[e.cw40_index].phy, KEL_RC_KIND_HT40_1) << id << "/" << i;
                EXPECT_GT(t.info[e.cw40_index].rate_kbps, e.rate_kbps) << id << "/" << i;
            }
        }
    }
}

struct HwCase {
    const char* desc;
    kel_rate_11n_id table;
    // The mode the hardware table belongs to; it is made current because the way back from a
    // hardware index depends on it.
    uint32_t mode;
    const kel_hal_rate_table* hal;
};

TEST_F(RateTablesTest, HardwareIndicesAgreeWithTheKr7300TablesAndLeadBackToTheirEntry)
{
    attach_ok();
    const HwCase cases[] = {
        {"5 GHz", KEL_RT_N5, 5, &kr7300_rates_11na},
        {"2 GHz", KEL_RT_N2, 6, &kr7300_rates_11ng},
        {"11a", KEL_RT_NA, 0, &kr7300_rates_11a},
        {"11g", KEL_RT_NG, 2, &kr7300_rates_11g},
    };
    for (const HwCase& c : cases) {
        const kel_rate_table_11n& t = kel_rate_tables_11n[c.table];
        sc->sc_curmode = c.mode;
        for (int32_t i = 0; i < t.rate_count; i++) {
            const kel_rate_entry_11n& e = t.info[i];
            // Fatal, as the next check indexes the hardware table with this value.
            ASSERT_LT(e.hw_index, c.hal->rate_count) << c.desc << " entry " << i;
            EXPECT_EQ(e.rate_code, c.hal->info[e.hw_index].rate_code) << c.desc << " entry " << i;
        }
        // The opposite direction: a hardware index, as a series carries it, has to lead to an
        // entry that names the same index and is marked valid. Indices without an entry are passed
        // over.
        for (uint32_t hw = 0; hw < 32 && hw < c.hal->rate_count; hw++) {
            const uint8_t r = kel_rate_series_to_index(sc, &t, (uint8_t)hw, 0);
            if (r == KEL_RC_INDEX_NONE)
                continue;
            EXPECT_EQ(hw, t.info[r].hw_index) << c.desc << " hardware index " << hw;
            EXPECT_NE(0u, t.info[r].valid) << c.desc << " hardware index " << hw << ": a usable entry";
        }
    }
}

}  // namespace
}  // namespace lmac_test
