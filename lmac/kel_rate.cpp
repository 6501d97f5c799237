// Rate control, the part both families share: the context with its table
// slots and lookup, the vap and node records, the legacy tables' code maps,
// table selection, the per-frame and per-status entry points by family, and
// the queries of the operations table.
#include <cstring>

#include "hal/kel_hal_capability.h"
#include "hal/kel_hal_txtime.h"
#include "lmac/kel_dev_core.h"

namespace {

// Sends each rate control request to the legacy or the 11n code, by the magic that the context
// took from the hardware layer when it was created. Tables sit in rc_tables as untyped pointers
// indexed by mode, so the magic has to be checked before a slot is cast to either layout. The
// global setup builds the legacy code maps, and the context, vap and node records are then created
// in that order, each pointing at the one before. For traffic, kel_rate_findrate fills a series
// before sending and kel_rate_tx_complete feeds the result back. A magic of neither family leaves
// the slots empty and those calls without effect.
constexpr ULONG kTagRate = KEL_POOL_TAG("ratM");
constexpr uint32_t kCapMaxTrigLevel = 35;
// Returned when there is no node record, table or usable index to take a figure from.
constexpr uint32_t kPerUnknown = 100;
constexpr uint32_t kAgeFullMs = 185;
constexpr uint32_t kAgeStartMs = 25;
constexpr int32_t kAgeFull = 10;

// Memory comes back zeroed, and the creators rely on it: table slots, counters and pointers they
// do not set are null or zero.
void* rate_alloc(size_t size)
{
    PVOID p = nullptr;
    if (NdisAllocateMemoryWithTag(&p, (UINT)size, kTagRate) != NDIS_STATUS_SUCCESS || !p)
        return nullptr;
    std::memset(p, 0, size);
    return p;
}

void rate_free(void* p)
{
    // Null is accepted, so a record that was never created can be passed. The length is 0 because
    // the block was allocated with a tag.
    if (p)
        NdisFreeMemory(p, 0, 0);
}

// An unfilled slot or an index outside the table gives 0. The rate is in whole Mbps, rounded down,
// so 5500 kbps reads as 5.
uint32_t lookup_legacy(kel_rate_ctx* rc, uint32_t mode, uint32_t index, uint32_t, uint32_t want_code)
{
    const kel_rate_table_legacy* t = mode < KEL_RC_NUM_MODES ? (const kel_rate_table_legacy*)rc->rc_tables[mode] : nullptr;
    if (!t || index >= KEL_RC_LEGACY_RATES)
        return 0;
    const kel_rate_entry_legacy& e = t->info[index];
    return want_code ? e.rate_code : e.rate_kbps / 1000;
}

// The given index names a base row; the flags redirect it to the row for the same rate at 40 MHz,
// short guard interval or both.
uint32_t lookup_11n(kel_rate_ctx* rc, uint32_t mode, uint32_t index, uint32_t flags, uint32_t want_code)
{
    const kel_rate_table_11n* t = mode < KEL_RC_NUM_MODES ? (const kel_rate_table_11n*)rc->rc_tables[mode] : nullptr;
    if (!t || index >= (uint32_t)t->rate_count)
        return 0;
    const kel_rate_entry_11n* e = &t->info[index];
    // The combined case is tested first, since either single test would also match it and pick the
    // wrong row.
    if ((flags & KEL_RC_CW40) && (flags & KEL_RC_SGI))
        index = e->cw40sgi_index;
    else if (flags & KEL_RC_SGI)
        index = e->sgi_index;
    else if (flags & KEL_RC_CW40)
        index = e->cw40_index;
    // The redirected index comes from the table itself and may name no row, so it is checked
    // again.
    if (index >= (uint32_t)t->rate_count)
        return 0;
    e = &t->info[index];
    return want_code ? e->rate_code : e->rate_kbps / 1000;
}

// Slots 5 to 10 are not set and stay null from the allocation, so lookups for those modes give 0.
void fill_legacy_slots(kel_rate_ctx* rc)
{
    kel_rate_table_legacy* t = kel_rate_tables_legacy;
    void** s = rc->rc_tables;
    s[0] = &t[KEL_RT_A];
    s[1] = &t[KEL_RT_B];
    s[2] = &t[KEL_RT_G];
    s[3] = &t[KEL_RT_A];
    s[4] = &t[KEL_RT_G];
    s[11] = &t[KEL_RT_X];
    rc->rc_lookup = lookup_legacy;
}

// Several modes share one table. Slot 11, which the legacy family fills, is left null here.
void fill_11n_slots(kel_rate_ctx* rc)
{
    const kel_rate_table_11n* t = kel_rate_tables_11n;
    void** s = rc->rc_tables;
    s[0] = (void*)&t[KEL_RT_NA];
    s[1] = (void*)&t[KEL_RT_NB];
    s[2] = (void*)&t[KEL_RT_NG];
    s[3] = s[4] = (void*)&t[KEL_RT_NT];
    s[5] = s[7] = s[8] = (void*)&t[KEL_RT_N5];
    s[6] = s[9] = s[10] = (void*)&t[KEL_RT_N2];
    rc->rc_lookup = lookup_11n;
}

// Two magics share the legacy code, but kel_rate_set_mode_tables swaps half and quarter rate
// tables for only the first of them.
bool family_legacy(uint32_t magic) { return magic == KEL_RC_MAGIC_LEGACY || magic == KEL_RC_MAGIC_LEGACY2; }

void build_code_map(kel_rate_table_legacy* t)
{
    // Codes that no entry uses must read as KEL_RC_INDEX_NONE, because 0 is a valid index.
    std::memset(t->code_map, KEL_RC_INDEX_NONE, sizeof t->code_map);
    // The row count is capped at the array size, whatever the table claims.
    const int32_t n = t->rate_count < (int32_t)KEL_RC_LEGACY_RATES ? t->rate_count : (int32_t)KEL_RC_LEGACY_RATES;
    for (int32_t i = 0; i < n; i++) {
        const kel_rate_entry_legacy& e = t->info[i];
        // Masking keeps the code inside the map; it works as a modulo only while
        // KEL_RC_LEGACY_RATES is a power of two.
        const uint8_t code = e.rate_code & (KEL_RC_LEGACY_RATES - 1);
        if (t->code_map[code] != KEL_RC_INDEX_NONE)
            continue;  // the first entry with a code wins
        t->code_map[code] = (uint8_t)i;
        // The code with its sp_bits added leads to the same row, so both forms of a received or
        // reported code resolve. With sp_bits at 0, both writes hit the same place.
        t->code_map[(code | e.sp_bits) & (KEL_RC_LEGACY_RATES - 1)] = (uint8_t)i;
    }
}

// Gives null for a missing node as well as for a node without a rate record, so callers need just
// one test.
kel_rate_node* rn_of(kel_node* an) { return an ? (kel_rate_node*)an->an_rc : nullptr; }

}  // namespace

// Starts out null; the two log helpers test the table and its entry on each call, so rate control
// also works with no log installed.
const kel_pktlog_rate_hooks* kel_pktlog_rate_hook_table;

/* ---- shared helpers -------------------------------------------------------------------------- */

bool kel_rate_family_11n(uint32_t magic) { return magic == KEL_RC_MAGIC_11N_A || magic == KEL_RC_MAGIC_11N_B; }

// Truncated to 32 bits, so it wraps. Compare times by unsigned subtraction, not by order.
uint32_t kel_rate_now_ms(void) { return (uint32_t)os_get_timestamp_ms(); }

// Null when the context is missing, belongs to the other family, or has an empty slot for the
// current mode; callers have to test it.
const kel_rate_table_11n* kel_rate_cur_table_11n(kel_dev* sc)
{
    kel_rate_ctx* rc = sc->sc_rc;
    if (!rc || !kel_rate_family_11n(rc->rc_magic) || sc->sc_curmode >= KEL_RC_NUM_MODES)
        return nullptr;
    return (const kel_rate_table_11n*)rc->rc_tables[sc->sc_curmode];
}

kel_rate_table_legacy* kel_rate_cur_table_legacy(kel_dev* sc)
{
    kel_rate_ctx* rc = sc->sc_rc;
    if (!rc || !family_legacy(rc->rc_magic) || sc->sc_curmode >= KEL_RC_NUM_MODES)
        return nullptr;
    return (kel_rate_table_legacy*)rc->rc_tables[sc->sc_curmode];
}

// Takes the median of the last three signal readings and lowers it as they grow old. Readings of
// 30, 20 and 25 give 25; at an age of 105 ms the reduction is (105 - 25) / 16 = 5, so the result
// is 20. It never goes below 0.
int32_t kel_rate_aged_rssi(const kel_rate_node* rn, uint32_t now, int32_t* reduction)
{
    int32_t a = rn->rn_rssi_ack, b = rn->rn_rssi_prev, c = rn->rn_rssi_prev2;
    int32_t median = a > b ? (b > c ? b : (a > c ? c : a)) : (a > c ? a : (b > c ? c : b));
    // Unsigned subtraction gives the right age even when the clock has wrapped between the two
    // times.
    const uint32_t age = now - rn->rn_rssi_time;
    int32_t red = 0;
    // The slope meets the cap without a jump: 184 ms gives 159 / 16 = 9, and 185 ms gives 10.
    if (age >= kAgeFullMs)
        red = kAgeFull;
    else if (age >= kAgeStartMs)
        red = (int32_t)((age - kAgeStartMs) / 16);
    *reduction = red;
    int32_t rssi = median - red;
    return rssi < 0 ? 0 : rssi;
}

// Gathers readings until the wanted count is reached, then returns true with the average. The
// output is written only in that case.
bool kel_rate_rssi_sample(kel_rate_node* rn, uint32_t r, int32_t rssi, int32_t samples, int32_t* avg)
{
    // Readings of different rates are never mixed: a change of rate discards the partial sum.
    if (rn->rn_rssi_sample_rate != r) {
        rn->rn_rssi_sample_rate = r;
        rn->rn_rssi_sample_count = 0;
        rn->rn_rssi_sample_sum = 0;
    }
    rn->rn_rssi_sample_sum += rssi;
    if (++rn->rn_rssi_sample_count < samples)
        return false;
    *avg = (rn->rn_rssi_sample_sum + 2) / 4;  // by 4 for either count of samples
    // The count and sum restart but the rate stays, so the next reading at this rate opens a new
    // set.
    rn->rn_rssi_sample_count = 0;
    rn->rn_rssi_sample_sum = 0;
    return true;
}

// Joins four configuration bytes with the first in the low byte, so 0x0B, 0x0A, 0x09, 0x08 becomes
// 0x08090A0B. Going byte by byte needs no alignment. Zero means that no fixed rate is set.
uint32_t kel_rate_vap_fixed_codes(const kel_dev_vap* avp)
{
    const uint8_t* c = avp->av_config;
    return (uint32_t)c[0] | ((uint32_t)c[1] << 8) | ((uint32_t)c[2] << 16) | ((uint32_t)c[3] << 24);
}

// The tries follow the codes in the same byte order, so byte n here belongs to code n.
uint32_t kel_rate_vap_fixed_tries(const kel_dev_vap* avp)
{
    const uint8_t* c = avp->av_config + 4;
    return (uint32_t)c[0] | ((uint32_t)c[1] << 8) | ((uint32_t)c[2] << 16) | ((uint32_t)c[3] << 24);
}

// The flags are passed as 0, so KEL_PKTLOG_FLAG_INTR is clear and the record does not count as
// written from interrupt context.
void kel_rate_log_choice(kel_dev* sc, const kel_rate_log_record& rec)
{
    const kel_pktlog_rate_hooks* hooks = kel_pktlog_rate_hook_table;
    if (hooks && hooks->pktlog_log_rate_find)
        hooks->pktlog_log_rate_find(sc, &rec, 0);
}

void kel_rate_log_update(kel_dev* sc, const kel_rate_log_record& rec)
{
    const kel_pktlog_rate_hooks* hooks = kel_pktlog_rate_hook_table;
    if (hooks && hooks->pktlog_log_rate_update)
        hooks->pktlog_log_rate_update(sc, &rec, 0);
}

/* ---- life cycle ----------------------------------------------------------------------------------- */

kel_rate_ctx* kel_rate_ctx_create(kel_hal* kh)
{
    kel_rate_ctx* rc = (kel_rate_ctx*)rate_alloc(sizeof(kel_rate_ctx));
    if (!rc)
        return nullptr;
    // The magic has to be known before the slots are filled, as it decides which table layout they
    // point to.
    rc->rc_magic = kel_hal_get_device_info(kh, 0);
    if (family_legacy(rc->rc_magic))
        fill_legacy_slots(rc);
    else if (kel_rate_family_11n(rc->rc_magic))
        fill_11n_slots(rc);
    uint32_t level = 0;
    kh->kh_get_capability(kh, kCapMaxTrigLevel, 0, &level);  // kept whatever the answer
    rc->rc_max_trig_level = level;
    return rc;
}

// Frees only the context. Vap and node records keep plain pointers to it, so they must not be used
// for rate control afterwards.
void kel_rate_ctx_destroy(kel_rate_ctx* rc) { rate_free(rc); }

int kel_rate_global_setup(void)
{
    // The half- and quarter-rate tables get their maps here too: a channel
    // of that kind can select them at any time.
    for (kel_rate_table_legacy& t : kel_rate_tables_legacy)
        build_code_map(&t);
    return 0;
}

// Stores both pointers without taking ownership; storing the new record in the vap is left to the
// caller.
kel_rate_vap* kel_rate_vap_create(kel_rate_ctx* rc, kel_dev_vap* avp)
{
    kel_rate_vap* rv = (kel_rate_vap*)rate_alloc(sizeof(kel_rate_vap));
    if (!rv)
        return nullptr;
    rv->rv_ctx = rc;
    rv->rv_avp = avp;
    return rv;
}

void kel_rate_vap_free(kel_rate_vap* rv) { rate_free(rv); }

// Copies the context pointer from the vap record; with a null vap record the node has no context
// either.
kel_rate_node* kel_rate_node_create(kel_rate_vap* rv)
{
    kel_rate_node* rn = (kel_rate_node*)rate_alloc(sizeof(kel_rate_node));
    if (!rn)
        return nullptr;
    rn->rn_vap = rv;
    rn->rn_ctx = rv ? rv->rv_ctx : nullptr;
    return rn;
}

void kel_rate_node_destroy(kel_rate_node* rn) { rate_free(rn); }

// Restarts the node's decay clock at the present time; a node without a rate record is ignored.
void kel_rate_node_stamp(kel_node* an)
{
    if (kel_rate_node* rn = rn_of(an))
        rn->rn_decay_time = kel_rate_now_ms();
}

/* ---- entry points ------------------------------------------------------------------------------------- */

void kel_rate_findrate(kel_dev* sc, kel_node* an, uint32_t short_preamble, uint32_t frame_len, uint32_t tries,
                       uint32_t choice_flags, uint8_t log_byte, kel_rate_series series[KEL_NUM_RATE_SERIES],
                       uint32_t* probe, uint32_t use_lowest)
{
    // Callers that do not care about probing may pass null; the local stands in so that the code
    // below can always write through the pointer.
    uint32_t no_probe = 0;
    if (!probe)
        probe = &no_probe;
    *probe = 0;
    // Without a context the series is left as the caller passed it; only the probe result has been
    // cleared.
    kel_rate_ctx* rc = sc->sc_rc;
    if (!rc)
        return;
    // Only the 11n code can report a probe. For the legacy family the result stays 0.
    if (kel_rate_family_11n(rc->rc_magic))
        kel_rate_findrate_11n(sc, an, frame_len, tries, KEL_NUM_RATE_SERIES, choice_flags, log_byte, series, probe,
                              use_lowest);
    else if (family_legacy(rc->rc_magic))
        kel_rate_findrate_legacy(sc, an, short_preamble, frame_len, series, use_lowest);
}

// Statuses for nodes without a rate record are dropped. The legacy family also needs the
// descriptor and ignores a status that comes without one, while the 11n family works from the
// series and frame counts.
void kel_rate_tx_complete(kel_dev* sc, kel_node* an, const kel_desc* ds, const kel_tx_status* ts,
                          const kel_rate_series* rcs, uint8_t log_byte, uint32_t nframes, uint32_t nbad,
                          uint32_t short_retry_limit)
{
    kel_rate_ctx* rc = sc->sc_rc;
    if (!rc || !rn_of(an) || !ts)
        return;
    if (kel_rate_family_11n(rc->rc_magic))
        kel_rate_tx_complete_11n(sc, an, ts, rcs, log_byte, nframes, nbad, short_retry_limit);
    else if (family_legacy(rc->rc_magic) && ds)
        kel_rate_tx_complete_legacy(sc, an, ds, ts, short_retry_limit);
}

// Returns the configured number of chains, except that on the 11n family a flag limits rows with a
// code below 0x80 to one chain. An index outside the table gets the configured number.
uint32_t kel_rate_tx_chains(kel_dev* sc, uint8_t rix, uint16_t)
{
    kel_rate_ctx* rc = sc->sc_rc;
    if (rc && kel_rate_family_11n(rc->rc_magic) && (kel_dev_flags3(sc) & KEL_F3_LEGACY_SINGLE_CHAIN)) {
        const kel_rate_table_11n* t = kel_rate_cur_table_11n(sc);
        if (t && rix < (uint32_t)t->rate_count && t->info[rix].rate_code < 0x80)
            return 1;
    }
    return sc->sc_tx_chains;
}

// The node must not be null, but its device and the callback may be missing, in which case nothing
// is sent.
void kel_rate_notify(kel_node* an)
{
    kel_dev* sc = an->an_sc;
    const kel_dev_callbacks* cb = sc ? sc->sc_ieee_ops : nullptr;
    if (cb && cb->rate_notify)
        cb->rate_notify(sc->sc_ieee, an->an_node, 1);
}

/* ---- table selection and association ---------------------------------------------------------------- */

void kel_rate_set_mode_tables(kel_dev* sc, kel_dev_vap* avp, uint32_t notify)
{
    kel_rate_ctx* rc = sc->sc_rc;
    if (!rc || !avp)
        return;
    const uint32_t flags = sc->sc_curchan.channel_flags;
    if (rc->rc_magic == KEL_RC_MAGIC_LEGACY) {
        kel_rate_table_legacy* t = kel_rate_tables_legacy;
        // Only slot 0 depends on the channel's width. It is rewritten on each call, so returning
        // to a full-width channel brings the normal table back.
        rc->rc_tables[0] = (flags & CHANNEL_HALF) ? &t[KEL_RT_A_HALF]
                           : (flags & CHANNEL_QUARTER) ? &t[KEL_RT_A_QUARTER]
                                                       : &t[KEL_RT_A];
    } else if (kel_rate_family_11n(rc->rc_magic)) {
        const kel_rate_table_11n* t = kel_rate_tables_11n;
        rc->rc_tables[0] = (void*)((flags & CHANNEL_HALF) ? &t[KEL_RT_NA_HALF]
                                   : (flags & CHANNEL_QUARTER) ? &t[KEL_RT_NA_QUARTER]
                                                               : &t[KEL_RT_NA]);
    }
    // Has to follow the slot update, or the vap would keep the table of the previous channel.
    if (kel_rate_vap* rv = (kel_rate_vap*)avp->av_rc)
        rv->rv_table = sc->sc_curmode < KEL_RC_NUM_MODES ? rc->rc_tables[sc->sc_curmode] : nullptr;
    const uint32_t codes = kel_rate_vap_fixed_codes(avp);
    if (codes == 0) {
        rc->rc_fixed_index = 0;
    } else {
        // Only the first of the four fixed codes, the low byte, selects the index. A code with no
        // index gives 0, the same as having no fixed rate.
        const uint8_t ix = sc->sc_rixmap[codes & 0xFF];
        rc->rc_fixed_index = ix == KEL_RC_INDEX_NONE ? 0 : ix;  // the last vap selected decides
    }
    // The upper layer is told last, when the slots, the vap's table and the fixed index already
    // agree.
    const kel_dev_callbacks* cb = sc->sc_ieee_ops;
    if (notify && cb && cb->rate_vap_update)
        cb->rate_vap_update(sc->sc_ieee, avp->av_if_data, 0);
}

// Sets up the node's rate state from the peer's rate sets, but only when setup is nonzero; the 11n
// family also uses the capability flags and HT rates. The result is 0 in every case, so it tells
// the caller nothing about success.
uint32_t kel_rate_node_assoc(kel_dev* sc, kel_node* an, uint32_t setup, uint32_t capflags, const void* rates,
                             const void* htrates)
{
    kel_rate_ctx* rc = sc->sc_rc;
    if (!setup || !rc || !rn_of(an))
        return 0;
    if (kel_rate_family_11n(rc->rc_magic))
        kel_rate_node_assoc_11n(sc, an, capflags, (const uint8_t*)rates, (const uint8_t*)htrates);
    else if (family_legacy(rc->rc_magic))
        kel_rate_legacy_node_init(sc, an, (const uint8_t*)rates);
    return 0;
}

/* ---- queries ---------------------------------------------------------------------------------------- */

uint32_t kel_rate_node_max_rate(kel_dev* sc, kel_node* an)
{
    kel_rate_node* rn = rn_of(an);
    kel_rate_ctx* rc = sc->sc_rc;
    // An empty valid list ends here, which also keeps the rn_valid_count - 1 below from wrapping.
    if (!rn || !rc || rn->rn_valid_count == 0)
        return 0;
    if (family_legacy(rc->rc_magic)) {
        // The highest valid rate of the node's table.
        const kel_rate_table_legacy* t = kel_rate_cur_table_legacy(sc);
        const uint8_t top = rn->rn_valid_list[rn->rn_valid_count - 1];
        return (t && top < KEL_RC_LEGACY_RATES) ? t->info[top].rate_kbps : 0;
    }
    const kel_rate_table_11n* t = kel_rate_cur_table_11n(sc);
    if (!t)
        return 0;
    const kel_dev_vap* avp = an->an_avp;
    // In an ad hoc network the answer comes from the whole table and the chain count, not from
    // this node's valid list or the fixed rate.
    if (avp && avp->av_opmode == (int32_t)HAL_M_IBSS) {
        // Each table row packs one four-bit validity field per chain count: one chain reads bits 0
        // to 3, two chains bits 4 to 7, three chains bits 8 to 11.
        const uint32_t field = sc->sc_tx_chains == 2 ? 1 : (sc->sc_tx_chains == 3 ? 2 : 0);
        const uint32_t mode = sc->sc_curmode;
        // For modes 5, 6 and 11, bit 2 of the field does not count, so a row whose field is just 4
        // is skipped.
        const uint32_t mask = (mode == 5 || mode == 6 || mode == 11) ? 0xFB : 0xFF;
        uint32_t best = 0;
        for (int32_t i = 0; i < t->rate_count; i++) {
            const uint32_t nib = (t->info[i].valid >> (4 * field)) & 0xF;
            if ((nib & mask) && t->info[i].rate_kbps > best)
                best = t->info[i].rate_kbps;
        }
        // Reports at least 1000 kbps, even when no row qualified.
        return best < 1000 ? 1000 : best;
    }
    const uint32_t codes = avp ? kel_rate_vap_fixed_codes(avp) : 0;
    const uint8_t top = rn->rn_valid_list[rn->rn_valid_count - 1];
    if (codes == 0)
        return top < (uint32_t)t->rate_count ? t->info[top].rate_kbps : 0;
    // The fixed rate: its fourth code at or below the highest valid index;
    // without such an entry, the highest valid rate.
    uint32_t highest = 0;
    // Takes the largest index by comparison, so this path does not depend on the order of the
    // list.
    for (uint32_t i = 0; i < rn->rn_valid_count; i++)
        highest = rn->rn_valid_list[i] > highest ? rn->rn_valid_list[i] : highest;
    const uint8_t code = (uint8_t)(codes >> 24);
    // Searching downwards finds the highest matching row. Indexes beyond the table are stepped
    // over instead of read.
    for (int32_t i = (int32_t)highest; i >= 0; i--) {
        if (i < t->rate_count && t->info[i].rate_code == code)
            return t->info[i].rate_kbps;
    }
    return highest < (uint32_t)t->rate_count ? t->info[highest].rate_kbps : 0;
}

uint32_t kel_rate_node_query_per(kel_dev* sc, kel_node* an, uint32_t rate_kbps)
{
    kel_rate_ctx* rc = sc->sc_rc;
    if (!rc || sc->sc_curmode >= KEL_RC_NUM_MODES || !rc->rc_tables[sc->sc_curmode])
        return kPerUnknown;
    // Turbo and normal rows can have the same speed, so the row's kind must match the channel as
    // well.
    const bool turbo = (sc->sc_curchan.channel_flags & CHANNEL_TURBO) != 0;
    kel_rate_node* rn = rn_of(an);
    // With no matching row the index stays 0, and a node that has a record then answers with the
    // figure of its first rate.
    uint32_t index = 0;
    if (kel_rate_family_11n(rc->rc_magic)) {
        const kel_rate_table_11n* t = (const kel_rate_table_11n*)rc->rc_tables[sc->sc_curmode];
        for (int32_t i = 0; i < t->rate_count; i++) {
            const kel_rate_entry_11n& e = t->info[i];
            if (e.rate_kbps == rate_kbps && (e.phy == KEL_RC_KIND_TURBO) == turbo && rn &&
                kel_rate_valid_nibble(rn->rn_stream_flags, e.valid)) {
                index = (uint32_t)i;
                break;
            }
        }
    } else if (family_legacy(rc->rc_magic)) {
        const kel_rate_table_legacy* t = (const kel_rate_table_legacy*)rc->rc_tables[sc->sc_curmode];
        for (int32_t i = 0; i < t->rate_count && i < (int32_t)KEL_RC_LEGACY_RATES; i++) {
            const kel_rate_entry_legacy& e = t->info[i];
            if (e.rate_kbps == rate_kbps && (e.phy == KEL_RC_KIND_TURBO) == turbo) {
                index = (uint32_t)i;
                break;
            }
        }
    }
    if (!rn || index >= KEL_RC_MAX_RATES)
        return kPerUnknown;
    return rn->rn_state[index].per;
}

// Searches the hardware layer's current rate table, not rate control's own. Speeds are compared in
// whole Mbps, so 5 matches 5500 kbps. The first match gives its code without the top bit, and -1
// means no match.
int32_t kel_rate_code_of_mbps(kel_dev* sc, uint32_t mbps)
{
    const kel_hal_rate_table* rt = sc->sc_currates;
    if (!rt)
        return -1;
    for (uint32_t i = 0; i < rt->rate_count && i < KH_MAX_RATES; i++) {
        if (rt->info[i].rate_kbps / 1000 == mbps)
            return rt->info[i].rate_code & 0x7F;
    }
    return -1;
}

// Looks up the index and flags last stored for an aggregate, in the table of the mode the caller
// names; that mode need not be the current one. Returns a code or whole Mbps, as want_code says.
uint32_t kel_rate_last_aggr_rate(kel_dev* sc, uint32_t mode, uint32_t want_code)
{
    kel_rate_ctx* rc = sc->sc_rc;
    if (!rc || !rc->rc_lookup)
        return 0;
    return rc->rc_lookup(rc, mode, sc->sc_aggr_last_rix, sc->sc_aggr_last_flags, want_code);
}

/* ---- operation forms --------------------------------------------------------------------------------- */

uint32_t kel_rate_get_maxindex(kel_dev*, kel_node* an)
{
    // The value is the node's stored transmit rate in kbps, not an index.
    kel_rate_node* rn = rn_of(an);
    return rn ? rn->rn_tx_rate_kbps : 0;
}

// Changes nothing on the node; it only returns the highest rate in kbps.
uint32_t kel_rate_node_setup(kel_dev* sc, kel_node* an) { return kel_rate_node_max_rate(sc, an); }

uint32_t kel_rate_node_assoc_setup(kel_dev* sc, kel_node* an, uint32_t setup, uint32_t capflags, const void* rates,
                                   const void* htrates)
{
    return kel_rate_node_assoc(sc, an, setup, capflags, rates, htrates);
}

// An identifier out of range or an empty vap slot is ignored without notice.
void kel_rate_select_mode_tables(kel_dev* sc, uint32_t if_id, uint32_t notify)
{
    if (if_id < KEL_MAX_VAPS && sc->sc_vaps[if_id])
        kel_rate_set_mode_tables(sc, sc->sc_vaps[if_id], notify);
}

// Returns 0 even when the identifier was ignored.
uint32_t kel_rate_select_mode_tables_vap(kel_dev* sc, uint32_t if_id, uint32_t notify)
{
    kel_rate_select_mode_tables(sc, if_id, notify);
    return 0;
}

// Answers with the stored error figure for the given rate; the chip plays a part only through its
// rate family.
uint32_t kel_module_query_by_chip(kel_dev* sc, kel_node* an, uint32_t rate_kbps)
{
    return kel_rate_node_query_per(sc, an, rate_kbps);
}

uint32_t kel_rate_hal_hook(kel_dev* sc, uint32_t mode, uint32_t want_code)
{
    return kel_rate_last_aggr_rate(sc, mode, want_code);
}

// What comes back is a rate code, or -1, and not a table index.
int32_t kel_rate_index_of_mbps(kel_dev* sc, uint32_t mbps) { return kel_rate_code_of_mbps(sc, mbps); }
