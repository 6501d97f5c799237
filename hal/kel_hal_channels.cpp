// Channel-list builder over the regulatory database, and the channel lookups.
#include "hal/kel_hal_channels.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_assert.h"

// Turns the regulatory setting in the device image, a requested country and the chip's abilities
// into the sorted array kh_channels, and answers channel questions from that array.
// kel_hal_init_channels checks its input, resolves one 5 GHz and one 2 GHz domain through getWmRD,
// then lets walk_modes and walk_band append entries that set_scan_flags completes. The result is
// sorted, copied to the caller and recorded in the handle under kh_chan_lock. kel_hal_checkchannel
// takes the same lock and depends on the sort order, so a build has to come before a lookup can
// find anything.
#define REG_PRINT(kh, ...) kel_hal_debug_print((kh), KH_DBG_REGULATORY, __VA_ARGS__)

/* The builder's helpers report under the builder's own name. */
static const char kInitChannels[] = "kel_hal_init_channels";

constexpr uint16_t KH_RD_MKK1 = 0x140;  // MKK 5 GHz domains gated by capability 51
constexpr uint16_t KH_RD_MKK2 = 0x240;
constexpr uint16_t KH_RD_FCC1 = 0x110;
constexpr uint16_t KH_RD_FCC2 = 0x120;
constexpr uint16_t KH_PAIR_FCC1_FCCA = 0x10;
constexpr uint16_t KH_PAIR_FCC3_FCCA = 0x3A;
constexpr uint16_t KH_COUNTRY_3 = 3;     // loses its 5 GHz modes

// Compared against channel centres in walk_band. It stays in force when outdoor use is enabled or
// when no country was resolved; otherwise the country's own limit replaces it.
constexpr uint16_t KH_MAX_FREQ = 7000;   // MHz, no outdoor limit
constexpr uint16_t KH_LOW_5GHZ_EDGE = 5180;
constexpr uint16_t KH_ECM_FIRST = 2467;

/* Domain flags (kel_reg_domain.flags). */
constexpr uint32_t KH_DMN_5GHZ_RESTRICT_A = 0x01;
constexpr uint32_t KH_DMN_TURBO_RESTRICT = 0x02;
constexpr uint32_t KH_DMN_PRIV_20 = 0x08;
constexpr uint32_t KH_DMN_5GHZ_RESTRICT_B = 0x10;
constexpr uint32_t KH_DMN_PRIV_04 = 0x40;
constexpr uint32_t KH_DMN_NO_HOSTAP = 0x80;

constexpr uint32_t KH_MODES_TURBO = KH_MODE_TURBO | KH_MODE_108A;                           // 0x42
constexpr uint32_t KH_MODES_5GHZ_RESTRICT =
    KH_MODE_11A | KH_MODE_11NA_HT20 | KH_MODE_11NA_HT40PLUS | KH_MODE_11NA_HT40MINUS;  // 0x19001
/* Country 3 keeps no 5 GHz mode and neither of 0x200, 0x400. */
constexpr uint32_t KH_COUNTRY_3_MODES = 0xFFFE69BC;

/* ---- table functions ------------------------------------------------------- */

uint16_t kel_hal_get_eeprom_regdomain(kel_hal* kh) { return kh->kh_regdomain & ~KH_RD_IGNORED_BIT; }

// Only bits 4 to 7 are compared, so 0x60 to 0x6F all count as world domains while 0x10 does not.
static bool is_world_family(uint16_t rd) { return (rd & 0xF0) == 0x60; }

bool kel_hal_is_world_sku(uint16_t rd) { return is_world_family(rd) || rd == KH_RD_WORLD_0199; }

// One set bit out of the mask is enough; a mask with several bits does not require them all.
bool kel_hal_regcap_bit(kel_hal* kh, uint32_t mask) { return (kh->kh_caps.hc_reg_cap_bits & mask) != 0; }

bool kel_hal_get_regcap_bit6(kel_hal* kh) { return kel_hal_regcap_bit(kh, KH_REGCAP51_FCC_MIDBAND); }

// Result 0 means that the image implies no country, and kel_hal_init_channels then falls back to
// the country its caller asked for.
uint16_t kel_hal_get_default_country(kel_hal* kh)
{
    uint16_t rd = kel_hal_get_eeprom_regdomain(kh);
    // With the flag set, the remaining bits are a country code. A code missing from the table does
    // not end the search: the value goes on to the pair lookup with its flag still set.
    if (rd & KH_RD_COUNTRY_FLAG) {
        const kel_reg_country* c = kel_hal_find_country(rd & ~KH_RD_COUNTRY_FLAG);
        if (c)
            return c->country_code;
    }
    /* The first pair whose enum is the image's domain decides. */
    const kel_reg_pair* pair = kel_hal_find_regdomain_pair(rd);
    return pair ? pair->single_cc : 0;
}

// Checks that the image's setting can be resolved at all: a flagged value must name a known
// country, an unflagged one a known domain pair. The builder calls it before it uses the setting.
bool isEepromValid(kel_hal* kh)
{
    uint16_t rd = kel_hal_get_eeprom_regdomain(kh);
    bool ok = (rd & KH_RD_COUNTRY_FLAG) ? kel_hal_find_country(rd & ~KH_RD_COUNTRY_FLAG) != nullptr
                                        : kel_hal_find_regdomain_pair(rd) != nullptr;
    if (!ok)
        REG_PRINT(kh, "%s: invalid regulatory domain/country code 0x%x\n", __func__, rd);
    return ok;
}

// Decides whether the image permits the requested country. Code 0 means no request and passes. An
// image that holds a country accepts just that one; an image that holds a domain accepts countries
// whose domain fits it, with a weaker band comparison as the last resort.
bool isCountryCodeValid(kel_hal* kh, uint16_t cc)
{
    if (cc == 0)
        return true;
    uint16_t rd = kel_hal_get_eeprom_regdomain(kh);
    REG_PRINT(kh, "%s: EEPROM regdomain 0x%x\n", __func__, rd);
    if (rd & KH_RD_COUNTRY_FLAG) {
        REG_PRINT(kh, "%s: EEPROM setting is country code %u\n", __func__, rd & ~KH_RD_COUNTRY_FLAG);
        return cc == (rd & ~KH_RD_COUNTRY_FLAG);
    }

    const kel_reg_country* country = nullptr;
    // The scan goes on after a row that has the code but not the domain, so a code listed in
    // several rows passes if one of them fits. The last such row is the one compared by pair
    // below.
    for (uint32_t i = 0; i < KEL_REGDB_NCOUNTRIES; i++) {
        const kel_reg_country* c = &kel_regdb_countries[i];
        if (c->country_code != cc)
            continue;
        if (is_world_family(rd) || rd == c->reg_dmn || rd == KEL_REG_DEBUG_DOMAIN || rd == 0)
            return true;
        country = c;
    }
    if (!country)
        return false;

    /* The image names another pair: accept when both pairs agree on the
       one band the chip supports. */
    uint32_t modes = kh->kh_get_wireless_modes ? kh->kh_get_wireless_modes(kh) : 0;
    // Must come before the two lookups that follow, because their results are dereferenced without
    // a null test.
    if (!kel_hal_is_regdomain_pair(rd) || !kel_hal_is_regdomain_pair(country->reg_dmn))
        return false;
    const kel_reg_pair* image_pair = kel_hal_find_regdomain_pair(rd);
    const kel_reg_pair* country_pair = kel_hal_find_regdomain_pair(country->reg_dmn);
    bool has5 = (modes & KH_MODES_5GHZ) != 0;
    bool has2 = (modes & KH_MODES_2GHZ) != 0;
    // A chip with both bands gets no partial match: agreement on one band would say nothing about
    // the other. Only single-band chips can be accepted from here on.
    if (has5 && has2)
        return false;
    if (has5)
        return image_pair->reg_dmn_5ghz == country_pair->reg_dmn_5ghz;
    if (has2)
        return image_pair->reg_dmn_2ghz == country_pair->reg_dmn_2ghz;
    REG_PRINT(kh, "%s: neither 2G nor 5G is supported\n", __func__);
    return false;
}

// Resolves a domain pair to the record of one band and narrows it by what the pair says. *out is
// written only on success. A domain of 0 stands for the image's own setting.
bool getWmRD(kel_hal* kh, uint16_t domain, uint32_t band_flags, kel_reg_domain* out)
{
    const bool is2g = (band_flags & CHANNEL_2GHZ) != 0;
    uint16_t rd = domain;
    // The image value is used only if it is not a country code and names a known domain or pair.
    // Otherwise rd remains 0 and is looked up as pair 0.
    if (rd == 0) {
        uint16_t eeprom = kel_hal_get_eeprom_regdomain(kh);
        if (!(eeprom & KH_RD_COUNTRY_FLAG) &&
            (kel_hal_find_unitary_domain(eeprom, nullptr) || kel_hal_is_regdomain_pair(eeprom)))
            rd = eeprom;
    }

    const kel_reg_pair* pair = nullptr;
    // Values below 0x100 are pair numbers, which are exchanged here for the unitary domain of the
    // wanted band. Pair 0x10, for instance, yields its reg_dmn_2ghz or its reg_dmn_5ghz.
    if (rd < 0x100) {
        pair = kel_hal_find_regdomain_pair(rd);
        if (!pair) {
            REG_PRINT(kh, "%s: Failed to find reg domain pair %u\n", __func__, rd);
            return false;
        }
        rd = is2g ? pair->reg_dmn_2ghz : pair->reg_dmn_5ghz;
    }

    kel_reg_domain record;
    if (!kel_hal_find_unitary_domain(rd, &record)) {
        REG_PRINT(kh, "%s: Failed to find unitary reg domain %u\n", __func__, rd);
        return false;
    }
    // The pair supplies the passive-scan mask and flags applied below, so a domain reached without
    // one is refused even though its record was found.
    if (!pair) {
        REG_PRINT(kh, "%s: No set reg domain pair\n", __func__);
        return false;
    }

    // A passive-scan bit survives only if domain and pair both have it: 0x6 in the record and 0x2
    // in the pair leave 0x2.
    record.pscan_mask &= pair->pscan_mask;
    uint32_t pair_flags = is2g ? pair->flags_2ghz : pair->flags_5ghz;
    // Pair flags replace the domain's flags and are not merged with them; a pair value of 0 means
    // that the domain's own flags stand.
    if (pair_flags)
        record.flags = pair_flags;
    // A 2 GHz record always leaves with flags 0, so the KH_DMN_ tests in walk_band and
    // set_scan_flags can take effect for 5 GHz rows only. A 5 GHz record keeps its low eight bits.
    record.flags = is2g ? 0 : (record.flags & 0xFF);
    memcpy(out, &record, sizeof record);
    return true;
}

// Starts from the modes the chip reports and only removes bits, so a country can never add a mode
// the chip lacks. Without the chip hook the start value, and therefore the result, is 0.
uint32_t kel_hal_country_modes(kel_hal* kh, const kel_reg_country* country, const kel_reg_domain* rd5)
{
    uint32_t modes = kh->kh_get_wireless_modes ? kh->kh_get_wireless_modes(kh) : 0;
    const uint8_t allow = country->allow;
    if (!(allow & KEL_REG_ALLOW_11A_TURBO))
        modes &= ~KH_MODES_TURBO;
    if (!(allow & KEL_REG_ALLOW_108G))
        modes &= ~KH_MODE_108G;
    if (!(allow & KEL_REG_ALLOW_11G))
        modes &= ~KH_MODE_11G;
    // Plain 11a depends on whether the 5 GHz domain has any 11a band at all, not on an allow bit.
    // This is why the resolved 5 GHz record has to be passed in.
    if (kel_hal_chan_bitmap_empty(rd5->chan_11a))
        modes &= ~KH_MODE_11A;
    if (!(allow & KEL_REG_ALLOW_11NG_HT20))
        modes &= ~KH_MODE_11NG_HT20;
    if (!(allow & KEL_REG_ALLOW_11NA_HT20))
        modes &= ~KH_MODE_11NA_HT20;
    if (!(allow & KEL_REG_ALLOW_11NG_HT40))
        modes &= ~(KH_MODE_11NG_HT40PLUS | KH_MODE_11NG_HT40MINUS);
    if (!(allow & KEL_REG_ALLOW_11NA_HT40))
        modes &= ~(KH_MODE_11NA_HT40PLUS | KH_MODE_11NA_HT40MINUS);
    return modes;
}

// Treats the list as a set in which 0 marks a free slot, so class 0 cannot be stored. Adding 12 to
// {12, 0, 0} changes nothing; adding 5 gives {12, 5, 0} and raises the count by one. The list is
// not cleared here or by the builder, so old non-zero values count as members. When no slot is
// free the class is dropped silently.
void kel_hal_add_reg_class(uint8_t* list, uint32_t capacity, uint32_t* count, uint8_t reg_class)
{
    if (!list || reg_class == 0)
        return;
    // The whole list is searched for a duplicate before a slot is taken, so that a free slot in
    // front of an existing entry cannot lead to a second copy.
    for (uint32_t i = 0; i < capacity; i++) {
        if (list[i] == reg_class)
            return;
    }
    for (uint32_t i = 0; i < capacity; i++) {
        if (list[i] == 0) {
            list[i] = reg_class;
            if (count)
                (*count)++;
            return;
        }
    }
}

// Defines the order of kh_channels: frequency first, then the CHANNEL_ALL bits. The binary search
// in kel_hal_checkchannel repeats this order by hand, so the two must change together.
int kel_hal_chan_compare(const kel_hal_chan_entry* a, const kel_hal_chan_entry* b)
{
    int d = (int)a->channel - (int)b->channel;
    if (d)
        return d;
    return (int)(a->channel_flags & CHANNEL_ALL) - (int)(b->channel_flags & CHANNEL_ALL);
}

// Insertion sort in place. Entries that compare equal keep their relative order, because an
// element moves only past strictly greater ones. Lists of 0 or 1 entries are left alone.
void kel_hal_sort_channels(kel_hal_chan_entry* entries, uint32_t n)
{
    kel_hal_chan_entry tmp;
    for (uint32_t i = 1; i < n; i++) {
        if (kel_hal_chan_compare(&entries[i - 1], &entries[i]) <= 0)
            continue;
        // The entry is saved first because shifting the greater ones up by one overwrites its
        // slot.
        memcpy(&tmp, &entries[i], sizeof tmp);
        uint32_t j = i;
        while (j > 0 && kel_hal_chan_compare(&entries[j - 1], &tmp) > 0) {
            memcpy(&entries[j], &entries[j - 1], sizeof tmp);
            j--;
        }
        memcpy(&entries[j], &tmp, sizeof tmp);
    }
}

// Fills every history cell and the per-chain value with the nominal noise floor of the channel's
// band, so no reader meets an unset value before the first measurement.
void kel_hal_init_nf_history(kel_hal* kh, kel_hal_chan_entry* e)
{
    int16_t nf = (e->channel_flags & CHANNEL_2GHZ) ? kh->kh_nf_nominal_2ghz : kh->kh_nf_nominal_5ghz;
    e->nf_history.nf_hist_index = 0;
    for (uint32_t c = 0; c < KH_NF_CHAINS; c++) {
        e->nf_history.nf_per_chain[c] = nf;
        for (uint32_t h = 0; h < KH_NF_HIST_LEN; h++)
            e->nf_history.nf_cal_buffer[h][c] = nf;
    }
}

/* ---- the builder ----------------------------------------------------------- */

/* What one mode row walks: its domain, band table and bitmap. */
struct chan_walk {
    // Bit j of bitmap enables bands[j], and nbands bounds j, so the table and the bitmap must
    // belong to the same mode. The members are set together in select_walk.
    const kel_reg_domain* rd;
    const kel_reg_band* bands;
    uint32_t nbands;
    const uint64_t* bitmap;
    // The domain's limit code with the mode's code in the low bits: a domain value of 0x10 becomes
    // 0x11 for 11b and 0x12 for 11g.
    uint32_t ctl;
    bool is_5ghz_domain;
};

// Pairs a mode bit with its domain, band table, bitmap and limit code. For an unknown mode it
// returns false and leaves *w unset, so the caller must not use it then.
static bool select_walk(uint32_t mode, const kel_reg_domain* rd5, const kel_reg_domain* rd2, chan_walk* w)
{
    switch (mode) {
    case KH_MODE_11A:
    case KH_MODE_11NA_HT20:
    case KH_MODE_11NA_HT40PLUS:
    case KH_MODE_11NA_HT40MINUS:
        *w = {rd5, kel_regdb_bands_5ghz, KEL_REGDB_NBANDS_5GHZ, rd5->chan_11a, rd5->ctl, true};
        return true;
    case KH_MODE_TURBO:
        *w = {rd5, kel_regdb_bands_5ghz_turbo, KEL_REGDB_NBANDS_5GHZ_TURBO, rd5->chan_11a_turbo,
              rd5->ctl | 3u, true};
        return true;
    case KH_MODE_108A:
        /* Dynamic turbo uses only the first five rows of the turbo table. */
        *w = {rd5, kel_regdb_bands_5ghz_turbo, 5, rd5->chan_11a_dyn_turbo, rd5->ctl | 4u, true};
        return true;
    case KH_MODE_11B:
        *w = {rd2, kel_regdb_bands_11b, KEL_REGDB_NBANDS_11B, rd2->chan_11b, rd2->ctl | 1u, false};
        return true;
    case KH_MODE_11G:
    case KH_MODE_11NG_HT20:
    case KH_MODE_11NG_HT40PLUS:
    case KH_MODE_11NG_HT40MINUS:
        *w = {rd2, kel_regdb_bands_11g, KEL_REGDB_NBANDS_11G, rd2->chan_11g, rd2->ctl | 2u, false};
        return true;
    case KH_MODE_108G:
        *w = {rd2, kel_regdb_bands_11g_turbo, KEL_REGDB_NBANDS_11G_TURBO, rd2->chan_11g_turbo, rd2->ctl | 4u,
              false};
        return true;
    default:
        return false;
    }
}

/* True when an MKK 5 GHz domain gates band row j behind a capability-51 bit
   the chip lacks. */
static bool mkk_band_gated(kel_hal* kh, uint32_t j)
{
    // The first gate entry naming the row decides. A row without an entry is open, which is why
    // the function ends with false.
    for (uint32_t i = 0; i < KEL_REGDB_NMKK_GATES; i++) {
        if (kel_regdb_mkk_gates[i].band_row == j)
            return !kel_hal_regcap_bit(kh, kel_regdb_mkk_gates[i].cap_bit);
    }
    return false;
}

static bool is_mkk_5ghz(const kel_reg_domain* rd5) { return rd5->reg_dmn == KH_RD_MKK1 || rd5->reg_dmn == KH_RD_MKK2; }

/* Everything the walk of one build needs beside the mode row. */
struct chan_build {
    // Most members hold for the whole build. chip_low and chip_high are rewritten for each mode
    // row, count is the next free index in kh_channels, and entry is scratch space reused for
    // every channel.
    kel_hal* kh;
    const kel_reg_domain* rd5;
    uint16_t cc;
    uint16_t max_freq;
    uint16_t chip_low, chip_high;
    uint32_t capacity;
    uint32_t count;
    bool half_ok, quarter_ok, below_5180_ok, ecm;
    kel_hal_chan_entry entry;  // assembled here, then copied into the array
};

/* Private flags and passive state of the channel just assembled in b->entry. */
static void set_scan_flags(chan_build* b, const chan_walk* w, const kel_reg_band* band, uint32_t mode, uint16_t c)
{
    // Expects channel_flags to be filled in already, since the passive bit is added to it here.
    // priv_flags, by contrast, is started afresh.
    kel_hal_chan_entry* e = &b->entry;
    const kel_reg_domain* rd = w->rd;
    bool passive = false;
    // A band is passive if it shares a scan bit with the domain. A row marked
    // KEL_REG_PSCAN_FROM_2467 applies this only from 2467 up: 2462 stays active unless both masks
    // also have KEL_REG_PSCAN_BIT6, while 2467 is passive.
    if (band->pscan_mask & rd->pscan_mask) {
        if ((band->pscan_mask & KEL_REG_PSCAN_FROM_2467) && c < KH_ECM_FIRST)
            passive = (band->pscan_mask & KEL_REG_PSCAN_BIT6) && (rd->pscan_mask & KEL_REG_PSCAN_BIT6);
        else
            passive = true;
    }
    const bool dfs = (band->dfs_mask & rd->dfs_mask) != 0;
    e->priv_flags = 0;
    // Radar detection overrides the scan masks: such a channel must be listened to before use, so
    // it becomes passive even if no scan bit matched.
    if (dfs) {
        e->priv_flags = CHANNEL_DFS;
        passive = true;
    }
    if (passive)
        e->channel_flags |= CHANNEL_PASSIVE;

    if (rd->flags & KH_DMN_PRIV_04)
        e->priv_flags |= CHANNEL_4MS_LIMIT;
    if (dfs)
        e->priv_flags |= CHANNEL_RESTRICTED;
    if (rd->flags & KH_DMN_PRIV_20)
        e->priv_flags |= CHANNEL_DOMAIN_08;
    // Passive channels outside 2412 to 2462 are also marked restricted. The exception below covers
    // four MKK centres on chips without the capability bits, which lose the passive bit instead; a
    // restriction already set for DFS remains.
    if (passive && (c < 2412 || c > 2462)) {
        if (is_mkk_5ghz(b->rd5) && !kel_hal_regcap_bit(b->kh, KH_REGCAP51_MKK_BANDS) &&
            (c == 5170 || c == 5190 || c == 5210 || c == 5230))
            e->channel_flags &= ~CHANNEL_PASSIVE;  // old MKK channels stay active on such chips
        else
            e->priv_flags |= CHANNEL_RESTRICTED;
    }
    if (mode & KH_MODES_TURBO) {
        if (rd->flags & KH_DMN_TURBO_RESTRICT)
            e->priv_flags |= CHANNEL_RESTRICTED;
    } else if (mode & KH_MODES_5GHZ_RESTRICT) {
        if (rd->flags & (KH_DMN_5GHZ_RESTRICT_A | KH_DMN_5GHZ_RESTRICT_B))
            e->priv_flags |= CHANNEL_RESTRICTED;
    }

    // Edge marks apply to 2 GHz rows only. In a band from 2412 to 2472, the centres 2412, 2417,
    // 2467 and 2472 lie within 10 MHz of an end and are marked.
    if (!w->is_5ghz_domain) {
        if (c < band->low_mhz + 10 || c > band->high_mhz - 10)
            e->priv_flags |= CHANNEL_EDGE;
        // The 30 is the 20 MHz offset of the second channel plus the same 10 MHz margin. With a
        // band end of 2472, a primary at 2447 has its second channel at 2467, too near the end, so
        // it is marked; 2442 is not. The lower test mirrors this.
        if (mode == KH_MODE_11NG_HT40PLUS && c > band->high_mhz - 30)
            e->priv_flags |= CHANNEL_EDGE;
        if (mode == KH_MODE_11NG_HT40MINUS && c < band->low_mhz + 30)
            e->priv_flags |= CHANNEL_EDGE;
    }
}

/* Walks one band of a mode row; false once the list is full. */
static bool walk_band(chan_build* b, const chan_walk* w, const kel_reg_mode* m, const kel_reg_band* band,
                      int lower_off, int upper_off)
{
    kel_hal* kh = b->kh;
    const uint32_t mode = m->mode;
    const bool ht40 = (mode & KH_MODES_HT40) != 0;
    // 5 GHz HT40 channels advance by 40 because each one occupies two 20 MHz channels. The other
    // modes, 2 GHz HT40 included, follow the band's own spacing.
    uint32_t step;
    if (ht40 && w->is_5ghz_domain) {
        step = 40;
        // Returns true although nothing was added: the band is skipped, but the list is not full
        // and the walk must go on.
        if (band->low_mhz < KH_LOW_5GHZ_EDGE && b->cc != KH_DEBUG_COUNTRY)
            return true;
        // These bands begin on the upper half of a 40 MHz pair, so the start moves up by 20. For
        // 5280 to 5320 this gives 5300 in the plus mode and 5320 in the minus mode, which together
        // form one pair.
        if (band->low_mhz == 5280 || band->low_mhz == 4920)
            lower_off += 20;
    } else {
        step = band->spacing;
        if (mode == KH_MODE_11NA_HT20 && band->low_mhz < KH_LOW_5GHZ_EDGE && b->cc != KH_DEBUG_COUNTRY)
            return true;
    }
    // A spacing of 0 would keep the loop below from ever advancing.
    if (step == 0)
        return true;

    // Signed arithmetic lets the offsets shrink the range. If the band is too narrow for an HT40
    // pair, first exceeds last and the loop does not run.
    const int first = (int)band->low_mhz + lower_off;
    const int last = (int)band->high_mhz + upper_off;
    for (int ci = first; ci <= last; ci += (int)step) {
        const uint16_t c = (uint16_t)ci;
        // Skips with continue and does not leave the loop, since later centres of the same band
        // can still fall inside the chip's range.
        if (c < b->chip_low || c > b->chip_high) {
            REG_PRINT(kh, "%s: c %u out of range [%u..%u]\n", kInitChannels, c, b->chip_low, b->chip_high);
            continue;
        }
        if (band->width == 10 && !b->half_ok) {
            REG_PRINT(kh, "%s: Skipping %u half rate channel\n", kInitChannels, c);
            continue;
        }
        if (band->width == 5 && !b->quarter_ok) {
            REG_PRINT(kh, "%s: Skipping %u quarter rate channel\n", kInitChannels, c);
            continue;
        }
        // Half the spacing approximates the channel's upper edge, which may pass the limit by 10.
        // With a limit of 5320 and a spacing of 20, 5320 is kept (5330 is not above 5330) and 5340
        // is dropped (5350 is).
        if ((uint32_t)c + band->spacing / 2 > (uint32_t)b->max_freq + 10) {
            REG_PRINT(kh, "%s: c %u > maxChan %u\n", kInitChannels, c, b->max_freq);
            continue;
        }
        // Tested before the write into kh_channels. False ends the whole walk, including the
        // remaining mode rows, and what was collected so far is kept.
        if (b->count >= b->capacity) {
            REG_PRINT(kh, "%s: too many channels for channel table\n", kInitChannels);
            return false;
        }
        // Rows with this mark lose their centres from 2467 up unless the caller enabled extended
        // channels; the lower centres of the same row are unaffected.
        if ((band->pscan_mask & KEL_REG_PSCAN_ECM) && !b->ecm && c >= KH_ECM_FIRST) {
            REG_PRINT(kh, "Skipping ecm channel\n");
            continue;
        }
        if ((w->rd->flags & KH_DMN_NO_HOSTAP) && kh->kh_opmode == HAL_M_HOSTAP) {
            REG_PRINT(kh, "Skipping HOSTAP channel\n");
            continue;
        }
        // Three switches cover DFS outside MKK, MKK without DFS, and MKK with DFS. The fourth
        // case, neither DFS nor MKK, needs no switch. The comparison uses the domain's ctl,
        // because w->ctl may carry added mode bits.
        if (ht40) {
            const bool mkk = w->rd->ctl == KEL_REG_CTL_MKK;
            const bool band_dfs = band->dfs_mask != 0;
            if (!(kh->kh_regcap & KH_REGCAP_EN_FCC_DFS_HT40) && band_dfs && !mkk) {
                REG_PRINT(kh, "Skipping HT40 channel (en_fcc_dfs_ht40 = 0)\n");
                continue;
            }
            if (!(kh->kh_regcap & KH_REGCAP_EN_JAP_HT40) && !band_dfs && mkk) {
                REG_PRINT(kh, "Skipping HT40 channel (en_jap_ht40 = 0)\n");
                continue;
            }
            if (!(kh->kh_regcap & KH_REGCAP_EN_JAP_DFS_HT40) && band_dfs && mkk) {
                REG_PRINT(kh, "Skipping HT40 channel (en_jap_dfs_ht40 = 0)\n");
                continue;
            }
        }

        kel_hal_chan_entry* e = &b->entry;
        // The scratch entry still holds the previous channel. Clearing it keeps old flags out and
        // leaves the power limits at 0 until the chip hook supplies them.
        memset(e, 0, sizeof *e);
        e->channel = c;
        e->channel_flags = m->channel_flags;
        if (band->width == 5)
            e->channel_flags |= CHANNEL_QUARTER;
        else if (band->width == 10)
            e->channel_flags |= CHANNEL_HALF;
        e->max_reg_tx_power = (int8_t)band->max_power;
        e->antenna_max = (int8_t)band->antenna_max;
        e->reg_dmn_flags = w->rd->flags;
        e->ctl = w->ctl;
        e->reg_class_id = band->reg_class;
        // Has to follow the assignments to channel_flags above, which would otherwise wipe out the
        // passive bit set in the call.
        set_scan_flags(b, w, band, mode, c);
        memcpy(&kh->kh_channels[b->count++], e, sizeof *e);
    }
    return true;
}

/* Step 12: every mode row, in table order. False once the list is full. */
static bool walk_modes(chan_build* b, uint32_t select, uint32_t avail, const kel_reg_domain* rd5,
                       const kel_reg_domain* rd2, uint8_t* reg_classes, uint32_t reg_class_capacity,
                       uint32_t* nreg_classes)
{
    kel_hal* kh = b->kh;
    for (uint32_t r = 0; r < KEL_REGDB_NMODES; r++) {
        const kel_reg_mode* m = &kel_regdb_modes[r];
        // A row needs both masks: select is what the caller asked for, avail is what chip and
        // country permit. They are tested separately so that the log tells the two causes apart.
        if (!(select & m->mode)) {
            REG_PRINT(kh, "%s: skip mode 0x%x flags 0x%x\n", kInitChannels, m->mode, m->channel_flags);
            continue;
        }
        if (!(avail & m->mode)) {
            REG_PRINT(kh, "%s: !avail mode 0x%x (0x%x) flags 0x%x\n", kInitChannels, m->mode, avail, m->channel_flags);
            continue;
        }
        uint16_t low = 0, high = 0;
        // The limits are fetched per row because they depend on the row's channel flags. Without
        // the hook every row is skipped and the list ends up empty.
        if (!kh->kh_get_channel_edges || !kh->kh_get_channel_edges(kh, (uint16_t)m->channel_flags, &low, &high)) {
            REG_PRINT(kh, "%s: channels 0x%x not supported by hardware\n", kInitChannels, m->channel_flags);
            continue;
        }
        chan_walk w;
        if (!select_walk(m->mode, rd5, rd2, &w)) {
            REG_PRINT(kh, "%s: Unkonwn HAL mode 0x%x\n", kInitChannels, m->mode);
            continue;
        }
        if (kel_hal_chan_bitmap_empty(w.bitmap))
            continue;

        // The offsets keep the second half of an HT40 channel inside the band. For 5180 to 5240 in
        // steps of 40, the plus mode yields 5180 and 5220, the minus mode 5200 and 5240.
        int lower_off = 0, upper_off = 0;
        if (m->mode == KH_MODE_11NG_HT40PLUS || m->mode == KH_MODE_11NA_HT40PLUS)
            upper_off = -20;
        if (m->mode == KH_MODE_11NG_HT40MINUS || m->mode == KH_MODE_11NA_HT40MINUS)
            lower_off = 20;
        b->chip_low = low;
        b->chip_high = high;

        for (uint32_t j = 0; j < w.nbands; j++) {
            if (!kel_hal_chan_bitmap_test(w.bitmap, j))
                continue;
            if (is_mkk_5ghz(rd5) && mkk_band_gated(kh, j)) {
                REG_PRINT(kh, "%s: Skipping %d freq band.\n", kInitChannels, (int)j);
                continue;
            }
            const kel_reg_band* band = &w.bands[j];
            // Recorded before the tests that follow, so a class can be reported even if its band
            // contributes no channel.
            kel_hal_add_reg_class(reg_classes, reg_class_capacity, nreg_classes, band->reg_class);
            if (band->low_mhz < KH_LOW_5GHZ_EDGE && !b->below_5180_ok)
                continue;
            if (!walk_band(b, &w, m, band, lower_off, upper_off))
                return false;
        }
    }
    return true;
}

// Validates, chooses the country and domain, then builds and publishes under the lock. chans needs
// room for capacity entries. False means either a rejected request or a list without channels; in
// the second case the handle has already taken on the new country and the empty list.
bool kel_hal_init_channels(kel_hal* kh, kel_channel* chans, uint32_t capacity, uint32_t* nchans,
                           uint8_t* reg_classes, uint32_t reg_class_capacity, uint32_t* nreg_classes, uint16_t cc,
                           uint32_t mode_select, bool enable_outdoor, bool enable_extended)
{
    REG_PRINT(kh, "%s: cc %u mode 0x%x%s%s\n", __func__, cc, mode_select, enable_outdoor ? " Enable outdoor" : "",
              enable_extended ? " Enable ecm" : "");

    if (!isCountryCodeValid(kh, cc)) {
        REG_PRINT(kh, "%s: invalid country code %d\n", __func__, cc);
        return false;
    }
    if (!isEepromValid(kh)) {
        REG_PRINT(kh, "%s: invalid EEPROM contents\n", __func__);
        return false;
    }

    /* The country is committed to the handle only once the build starts, so
       a rejection below leaves every regulatory field as it was. */
    const uint16_t eeprom_rd = kel_hal_get_eeprom_regdomain(kh);
    // The image's country takes precedence over cc, which is used only if the image implies none.
    // The default applies if cc and the image setting are both 0. An image with a domain but no
    // country, together with cc 0, leaves country null and uses the domain directly.
    uint16_t country_code = kel_hal_get_default_country(kh);
    if (country_code == 0)
        country_code = cc & 0x3FFF;
    if (country_code == 0 && eeprom_rd == 0)
        country_code = KH_DEFAULT_COUNTRY;

    const kel_reg_country* country = nullptr;
    uint16_t reg_dmn;
    if (country_code) {
        country = kel_hal_find_country(country_code);
        if (!country) {
            REG_PRINT(kh, "Country is NULL!!!!, cc= %d\n", country_code);
            return false;
        }
        reg_dmn = country->reg_dmn;
        // Looks at the requested cc and not at country_code: a world image asked for the default
        // country gets an FCC pair in place of the country's own domain.
        if (is_world_family(eeprom_rd) && cc == KH_DEFAULT_COUNTRY) {
            if (eeprom_rd == 0x63 || eeprom_rd == 0x64 || eeprom_rd == 0x65)
                reg_dmn = KH_PAIR_FCC1_FCCA;
            else
                reg_dmn = kel_hal_get_regcap_bit6(kh) ? KH_PAIR_FCC3_FCCA : KH_PAIR_FCC1_FCCA;
        }
    } else {
        reg_dmn = eeprom_rd;
    }

    kel_reg_domain rd5, rd2;
    // Both bands have to resolve, even for a chip that supports just one of them.
    if (!getWmRD(kh, reg_dmn, CHANNEL_5GHZ, &rd5)) {
        REG_PRINT(kh, "%s: couldn't find unitary 5GHz reg domain for country %u\n", __func__, country_code);
        return false;
    }
    if (!getWmRD(kh, reg_dmn, CHANNEL_2GHZ, &rd2)) {
        REG_PRINT(kh, "%s: couldn't find unitary 2GHz reg domain for country %u\n", __func__, country_code);
        return false;
    }
    // Swaps only the 5 GHz record. The 2 GHz record and reg_dmn stay as they are, so
    // kh_current_rd_5g can afterwards name a domain that does not belong to the pair in
    // kh_current_rd.
    if (!kel_hal_is_world_sku(eeprom_rd) && (rd5.reg_dmn == KH_RD_FCC1 || rd5.reg_dmn == KH_RD_FCC2) &&
        kel_hal_get_regcap_bit6(kh)) {
        if (!getWmRD(kh, KH_PAIR_FCC3_FCCA, CHANNEL_5GHZ, &rd5)) {
            REG_PRINT(kh, "%s: couldn't find unitary 5GHz reg domain for country %u\n", __func__, country_code);
            return false;
        }
    }

    /* Later tests win: FCC, then MKK, then ETSI. */
    uint32_t dfs_domain = 0;
    // A mask of 0x5 ends as 3, a mask of 0x3 as 2, and a mask with none of the three bits as 0.
    if (rd5.dfs_mask & 0x1)
        dfs_domain = 1;
    if (rd5.dfs_mask & 0x4)
        dfs_domain = 3;
    if (rd5.dfs_mask & 0x2)
        dfs_domain = 2;
    if (kh->kh_dfs_domain != dfs_domain)
        kh->kh_dfs_domain = dfs_domain;

    chan_build b;
    memset(&b, 0, sizeof b);
    b.kh = kh;
    b.rd5 = &rd5;
    b.cc = cc;
    b.max_freq = KH_MAX_FREQ;

    uint32_t avail;
    // Without a country there are no allow bits and no frequency limit to apply, so the chip's
    // modes are taken unfiltered and max_freq keeps its initial value.
    if (country) {
        avail = kel_hal_country_modes(kh, country, &rd5);
        // Narrows the request to HT modes only if some HT mode is available; otherwise the debug
        // country would end up with no modes at all.
        if (cc == KH_DEBUG_COUNTRY && (avail & KH_MODES_HT))
            mode_select &= KH_MODES_HT;
        if (cc == KH_COUNTRY_3)
            mode_select &= KH_COUNTRY_3_MODES;
        if (!enable_outdoor)
            b.max_freq = country->outdoor_chan;
    } else {
        avail = kh->kh_get_wireless_modes ? kh->kh_get_wireless_modes(kh) : 0;
    }

    // The smaller bound protects two arrays: kh_channels during the walk and the caller's chans
    // during the copy.
    b.capacity = capacity < KH_MAX_CHANNELS ? capacity : KH_MAX_CHANNELS;
    b.half_ok = (kh->kh_caps.hc_word1 >> 20) & 1;
    b.quarter_ok = (kh->kh_caps.hc_word1 >> 21) & 1;
    b.below_5180_ok = (kh->kh_caps.hc_word2 >> 24) & 1;
    b.ecm = enable_extended;

    // Raised before the lock is taken, because kel_hal_checkchannel reads it before locking in
    // order to report a lookup that overlaps a build.
    kh->kh_init_channels_busy = 1;
    kdl_os_spin_lock(&kh->kh_chan_lock);

    // The result is ignored on purpose of the flow below: a full list is still sorted and
    // published with the channels that fitted.
    walk_modes(&b, mode_select, avail, &rd5, &rd2, reg_classes, reg_class_capacity, nreg_classes);

    uint32_t n = b.count;
    if (n > KH_MAX_CHANNELS) {
        REG_PRINT(kh, "%s: too many channels %u; truncating to %u\n", __func__, n, KH_MAX_CHANNELS);
        n = KH_MAX_CHANNELS;
    }
    // Every build starts the noise-floor history and calibration flags over, so results gathered
    // for a channel in the previous list are lost.
    for (uint32_t i = 0; i < n; i++) {
        kel_hal_init_nf_history(kh, &kh->kh_channels[i]);
        kh->kh_channels[i].cal_flags = 0;
        kh->kh_channels[i].cal_flags_ext = 0;
    }
    // Must precede the copy below: from here on chans[i] and kh_channels[i] describe the same
    // channel, which the power limits rely on, and lookups need the order.
    kel_hal_sort_channels(kh->kh_channels, n);
    kh->kh_nchan = n;

    REG_PRINT(kh, "Channel list:\n");
    for (uint32_t i = 0; i < n; i++) {
        const kel_hal_chan_entry* e = &kh->kh_channels[i];
        REG_PRINT(kh, "chan: %d flags: 0x%x\n", e->channel, e->channel_flags);
        kel_channel* out = &chans[i];
        out->channel = e->channel;
        out->channel_flags = e->channel_flags;
        out->priv_flags = e->priv_flags;
        out->max_reg_tx_power = e->max_reg_tx_power;
        out->reg_class_id = e->reg_class_id;
    }
    // The hook works on the caller's records, and its limits are then copied back by index.
    // Without it the handle's entries keep 0 and the power limits in chans are not written.
    if (n && kh->kh_get_chip_power_limits) {
        kh->kh_get_chip_power_limits(kh, chans, n);
        for (uint32_t i = 0; i < n; i++) {
            kh->kh_channels[i].max_tx_power = chans[i].max_tx_power;
            kh->kh_channels[i].min_tx_power = chans[i].min_tx_power;
        }
    }

    if (nchans)
        *nchans = n;
    // Written while the lock is still held, and also if no channel was found. The ISO name becomes
    // two zero bytes when no country was resolved.
    kh->kh_countrycode = country_code;
    kh->kh_current_rd = reg_dmn;
    kh->kh_current_rd_5g = rd5.reg_dmn;
    kh->kh_current_rd_2g = rd2.reg_dmn;
    kh->kh_iso_name[0] = country ? country->iso_name[0] : 0;
    kh->kh_iso_name[1] = country ? country->iso_name[1] : 0;
    kh->kh_init_channels_busy = 0;
    os_spin_unlock(&kh->kh_chan_lock);
    return n != 0;
}

/* ---- lookups --------------------------------------------------------------- */

kel_hal_chan_entry* kel_hal_checkchannel(kel_hal* kh, const kel_channel* c)
{
    // Reduces the request to the bits that identify a channel, so differences in other flag bits
    // do not prevent a match.
    const uint32_t ident = c->channel_flags & CHANNEL_ALL;
    kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: channel %u/0x%x (0x%x) requested\n", __func__, c->channel,
                        c->channel_flags, ident);
    if (kh->kh_init_channels_busy)
        kel_assert_noop("Calling %s while kel_hal_init_channels in progress!!! Investigate!!\n", __func__);

    kdl_os_spin_lock(&kh->kh_chan_lock);
    kel_hal_chan_entry* found = nullptr;
    // Tries the current channel first, which avoids the search when the caller asks about the
    // channel in use.
    kel_hal_chan_entry* cur = kh->kh_curchan;
    if (cur && cur->channel == c->channel && (cur->channel_flags & CHANNEL_ALL) == ident) {
        found = cur;
    } else {
        /* Binary search of the sorted array. */
        uint32_t lo = 0, hi = kh->kh_nchan < KH_MAX_CHANNELS ? kh->kh_nchan : KH_MAX_CHANNELS;
        // The match lies in lo up to but not including hi, and each round shrinks that range, so
        // an empty list ends at once. Looking for 2462 in 2412, 2437, 2462: mid is 1, d is 25, lo
        // becomes 2, and the next probe hits.
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            kel_hal_chan_entry* e = &kh->kh_channels[mid];
            int d = (int)c->channel - (int)e->channel;
            if (d == 0)
                d = (int)ident - (int)(e->channel_flags & CHANNEL_ALL);
            kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: channel %u/0x%x d %d\n", __func__, e->channel,
                                e->channel_flags, d);
            if (d == 0) {
                found = e;
                break;
            }
            if (d > 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (!found)
            kel_hal_debug_print(kh, KH_DBG_CHANNEL, "%s: no match for %u/0x%x\n", __func__, c->channel,
                                c->channel_flags);
    }
    /* Interference found on a DFS channel makes it unusable. */
    if (found && (found->priv_flags & (CHANNEL_INTERFERENCE | CHANNEL_DFS)) == (CHANNEL_INTERFERENCE | CHANNEL_DFS))
        found = nullptr;
    os_spin_unlock(&kh->kh_chan_lock);
    // The pointer outlives the lock. It refers to the handle's own entry, not a copy, and a later
    // build overwrites kh_channels in place, so it should not be kept across one.
    return found;
}

// Without a country on a world image the code comes from the channel's mode alone and no lookup
// takes place. Otherwise the stored entry decides, and 0xFF reports a channel that is unknown or
// blocked by interference.
uint8_t kel_hal_get_ctl(kel_hal* kh, const kel_channel* c)
{
    if (kh->kh_countrycode == 0 && kel_hal_is_world_sku(kel_hal_get_eeprom_regdomain(kh))) {
        const uint32_t f = c->channel_flags;
        constexpr uint32_t HT = CHANNEL_HT20 | CHANNEL_HT40PLUS | CHANNEL_HT40MINUS;
        if ((f & CHANNEL_B) == CHANNEL_B)
            return 0xF1;
        // Masking with CHANNEL_108G but comparing with CHANNEL_G leaves turbo channels to the next
        // test, so the order and the masks belong together.
        if ((f & CHANNEL_108G) == CHANNEL_G || ((f & CHANNEL_2GHZ) && (f & HT)))
            return 0xF2;
        if ((f & CHANNEL_108G) == CHANNEL_108G)
            return 0xF4;
        if ((f & CHANNEL_108A) == CHANNEL_108A)
            return 0xF3;
        return 0xF0;
    }
    const kel_hal_chan_entry* e = kel_hal_checkchannel(kh, c);
    if (!e)
        return 0xFF;
    // The low four bits hold the mode code. An 11g entry with 0x11 is therefore reported as 0x12,
    // with the domain part in the high bits unchanged.
    uint8_t ctl = (uint8_t)e->ctl;
    /* An 11g channel under an 11b limit reports the 11g one. */
    if ((e->channel_flags & CHANNEL_G) == CHANNEL_G && (ctl & 0xF) == 1)
        ctl = (uint8_t)((ctl & 0xF0) | 2);
    return ctl;
}

int8_t kel_hal_get_chan_antenna_max(kel_hal* kh, const kel_channel* c)
{
    const kel_hal_chan_entry* e = kel_hal_checkchannel(kh, c);
    // An unknown channel gives 0, which a caller cannot tell from a stored limit of 0.
    return e ? e->antenna_max : 0;
}

uint8_t kel_hal_get_antenna_reduction(kel_hal* kh, const kel_channel* c, uint8_t twice_gain)
{
    const kel_hal_chan_entry* e = kel_hal_checkchannel(kh, c);
    if (!e)
        return 0;
    // The limit is doubled to match the scale of twice_gain. A gain of 10 with a limit of 3 gives
    // 4; a gain of 4 gives -2, which is reported as 0.
    int8_t r = (int8_t)(uint8_t)(twice_gain - 2 * e->antenna_max);
    return r < 0 ? 0 : (uint8_t)r;
}

void kel_hal_get_regdomain_info(kel_hal* kh, kel_hal_regdomain_info* out)
{
    out->country_code = kh->kh_countrycode;
    out->regdomain = kh->kh_regdomain;
    out->regdomain_5ghz = kh->kh_current_rd_5g;
    out->regdomain_2ghz = kh->kh_current_rd_2g;
    // The flag is tested first because a country code such as 0x68 has the same bits 4 to 7 as a
    // world domain and would otherwise pass for one.
    out->is_world = !(kh->kh_regdomain & KH_RD_COUNTRY_FLAG) &&
                    kel_hal_is_world_sku(kel_hal_get_eeprom_regdomain(kh));
    out->iso_name[0] = kh->kh_iso_name[0];
    out->iso_name[1] = kh->kh_iso_name[1];
}

// Answers for any country without touching the handle's current selection. It uses the country's
// own domain, without the FCC replacement the builder may make, and returns 0 if the country or
// its 5 GHz domain is unknown.
uint32_t kel_hal_get_wireless_modes(kel_hal* kh, uint16_t cc)
{
    const kel_reg_country* country = kel_hal_find_country(cc);
    if (!country)
        return 0;
    kel_reg_domain rd5;
    if (!getWmRD(kh, country->reg_dmn, CHANNEL_5GHZ, &rd5))
        return 0;
    return kel_hal_country_modes(kh, country, &rd5);
}

uint16_t kel_hal_regdomain_of_country(kel_hal*, uint16_t value)
{
    // A value without the flag is already a domain and is returned unchanged, with no check that
    // it exists. A flagged value with an unknown country gives 0.
    if (!(value & KH_RD_COUNTRY_FLAG))
        return value;
    const kel_reg_country* country = kel_hal_find_country(value & ~KH_RD_COUNTRY_FLAG);
    return country ? country->reg_dmn : 0;
}
