// Phy modes and rate sets.
#include "umac/rates/ieee80211_rates.h"

#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

// Indexed by the IEEE80211_MODE_ value, like basic_rates below. The order of the entries is
// therefore tied to those constants, and a new mode needs a row at the same position in both
// tables.
static const char* const phymode_names[IEEE80211_MODE_MAX] = {
    "auto",          "11a",           "11b",          "11g",           "FH",
    "turboA",        "turboG",        "11naht20",     "11nght20",      "11naht40plus",
    "11naht40minus", "11nght40plus",  "11nght40minus", "11nght40",     "11naht40",
};

/* Basic rates per phy mode (500 kbit/s units). */
static const struct ieee80211_rate_set basic_rates[IEEE80211_MODE_MAX] = {
    {0, {}},
    {3, {12, 24, 48}},
    {2, {2, 4}},
    {4, {2, 4, 11, 22}},
    {0, {}},
    {3, {12, 24, 48}},
    {4, {2, 4, 11, 22}},
    {3, {12, 24, 48}},
    {4, {2, 4, 11, 22}},
    {3, {12, 24, 48}},
    {3, {12, 24, 48}},
    {4, {2, 4, 11, 22}},
    {4, {2, 4, 11, 22}},
    {0, {}},
    {0, {}},
};

// These lists hold one byte per rate in 500 kbit/s units, so 2 is 1 Mbit/s and 108 is 54 Mbit/s.
// Callers pass sizeof as the entry count, which is right only while the element type stays one
// byte wide.
static const uint8_t rates_11g_mandatory[] = {2, 4, 11, 22, 12, 24, 48};
static const uint8_t rates_ofdm[] = {12, 18, 24, 36, 48, 72, 96, 108};
// The 11a basic rates 12, 24 and 48 scaled to the narrower channel: halved here, quartered in the
// next list.
static const uint8_t rates_half_basic[] = {6, 12, 24};
static const uint8_t rates_quarter_basic[] = {3, 6, 12};
static const uint8_t rates_11b[] = {2, 4, 11, 22};

/* Rates in a set, bounded by both its count and the record. */
static inline uint32_t rs_count(const struct ieee80211_rate_set* rs)
{
    return rs->rs_nrates < IEEE80211_RATE_MAXSIZE ? rs->rs_nrates : IEEE80211_RATE_MAXSIZE;
}

// Only the rate is masked, not the list entries, so a list must be written without the basic flag
// or its entries will not match.
static bool rate_in(uint8_t rate, const uint8_t* list, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if ((rate & IEEE80211_RATE_VAL) == list[i])
            return true;
    }
    return false;
}

// Both sides are masked, so a basic rate matches the same rate without the flag. Callers that care
// about the flag test it themselves.
static bool rs_has(const struct ieee80211_rate_set* rs, uint8_t rate)
{
    for (uint32_t i = 0; i < rs_count(rs); i++) {
        if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == (rate & IEEE80211_RATE_VAL))
            return true;
    }
    return false;
}

// Replaces the basic marks rather than adding to them: each entry loses its flag first and regains
// it only if listed. With the list {12, 24, 48}, a set of 12 and basic 18 becomes basic 12 and
// plain 18. Rates absent from the set are not added, and an empty list clears every mark.
static void rs_mark(struct ieee80211_rate_set* rs, const uint8_t* list, size_t n)
{
    for (uint32_t i = 0; i < rs_count(rs); i++) {
        rs->rs_rates[i] &= IEEE80211_RATE_VAL;
        if (rate_in(rs->rs_rates[i], list, n))
            rs->rs_rates[i] |= IEEE80211_RATE_BASIC;
    }
}

const char* ieee80211_phymode_to_name(uint32_t mode)
{
    if (mode >= IEEE80211_MODE_MAX)
        return "UNKNWON";
    return phymode_names[mode];
}

// Modes whose basic_rates row is empty, such as auto or FH, end up with no basic rate at all,
// because rs_mark clears the old flags. An out-of-range mode leaves the set as it was.
void ieee80211_rateset_mark_basic(struct ieee80211_rate_set* rs, uint32_t mode)
{
    if (mode >= IEEE80211_MODE_MAX) {
        kel_assert_noop("invalid mode %u", mode);
        return;
    }
    rs_mark(rs, basic_rates[mode].rs_rates, basic_rates[mode].rs_nrates);
}

// Marks the CCK rates 2, 4, 11 and 22 and also the OFDM rates 12, 24 and 48 where the set holds
// them.
void ieee80211_rateset_mark_11b_basic(struct ieee80211_rate_set* rs)
{
    rs_mark(rs, rates_11g_mandatory, sizeof(rates_11g_mandatory));
}

// The supported sets must be filled before this runs, since marking only touches entries already
// present. Sets of modes outside the list below keep whatever flags they had.
void ieee80211_ic_mark_basic_rates(struct ieee80211_radio* ic)
{
    static const uint32_t marked[] = {IEEE80211_MODE_11G, IEEE80211_MODE_11NG_HT20, IEEE80211_MODE_11NG_HT40PLUS,
                                      IEEE80211_MODE_11NG_HT40MINUS};
    for (uint32_t mode : marked) {
        if (ic->ic_modecaps & (1u << mode))
            ieee80211_rateset_mark_basic(&ic->ic_sup_rates[mode], mode);
    }
    // The half and quarter sets belong to no mode index, so they are marked separately, and only
    // on a radio with 11a.
    if (ic->ic_modecaps & (1u << IEEE80211_MODE_11A)) {
        rs_mark(&ic->ic_sup_half_rates, rates_half_basic, sizeof(rates_half_basic));
        rs_mark(&ic->ic_sup_quarter_rates, rates_quarter_basic, sizeof(rates_quarter_basic));
    }
}

// An empty set also yields 1, because no entry contradicts the claim. Callers that need at least
// one 11b rate must check the count themselves.
int ieee80211_rateset_is_11b_only(const struct ieee80211_rate_set* rs)
{
    for (uint32_t i = 0; i < rs_count(rs); i++) {
        if (!rate_in(rs->rs_rates[i], rates_11b, sizeof(rates_11b)))
            return 0;
    }
    return 1;
}

int ieee80211_rate_is_ofdm(uint8_t rate)
{
    return rate_in(rate, rates_ofdm, sizeof(rates_ofdm));
}

int ieee80211_rateset_has_11g_mandatory(struct ieee80211_radio* ic, const struct ieee80211_rate_set* rs)
{
    (void)ic;
    // Seven distinct rates cannot fit in fewer than seven entries, so shorter sets are refused
    // without a search.
    if (rs_count(rs) < sizeof(rates_11g_mandatory))
        return 0;
    for (uint8_t rate : rates_11g_mandatory) {
        if (!rs_has(rs, rate))
            return 0;
    }
    return 1;
}

// Each test relies on the earlier ones having returned, so the order matters. MCS 12 gives 2
// streams, 32 gives 1, 45 gives 3 and 60 gives 4. From 77 up the result is 0, which callers must
// be ready for.
int ieee80211_mcs_streams(uint32_t mcs)
{
    if (mcs <= 7 || mcs == 32)
        return 1;
    if (mcs <= 15 || (mcs >= 33 && mcs <= 38))
        return 2;
    if (mcs <= 23 || (mcs >= 39 && mcs <= 52))
        return 3;
    if (mcs <= 31 || (mcs >= 53 && mcs <= 76))
        return 4;
    return 0;
}

// The mask has one bit per chain: 3, 5 and 6 each have two bits set and give 2 streams. Only the
// three-chain mask 7 is limited by ic_max_streams. Every other value, zero included, gives 1.
int ieee80211_chainmask_streams(struct ieee80211_radio* ic, uint8_t chainmask)
{
    switch (chainmask) {
    case 3:
    case 5:
    case 6:
        return 2;
    case 7:
        if (ic->ic_max_streams == 2)
            return 2;
        if (ic->ic_max_streams == 3 || ic->ic_max_streams == 4)
            return 3;
        return 1;
    default:
        return 1;
    }
}

// Copies the sets of all modes at once, basic flags included, so the radio's sets must be filled
// and marked beforehand. Rates stored earlier by wlan_set_desired_rates are overwritten, and later
// changes to the radio's sets do not reach the vap.
void ieee80211_vap_init_rates(struct ieee80211_vap* vap)
{
    memcpy(vap->iv_op_rates, vap->iv_ic->ic_sup_rates, sizeof(vap->iv_op_rates));
}

/* Without a channel (null or the any-channel value) we have no rates. */
static const struct ieee80211_rate_set no_rates = {0, {}};

/* Our legacy set for a channel: the half/quarter-rate sets, else the vap's
   desired set of the channel's phy mode. */
static const struct ieee80211_rate_set* our_rates(struct ieee80211_vap* vap, const struct ieee80211_chan* chan)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    // This test must come first, because the flag tests below read through the channel pointer.
    if (!ieee80211_chan_is_real(chan))
        return &no_rates;
    if (chan->ic_flags & IEEE80211_CHAN_HALF)
        return &ic->ic_sup_half_rates;
    if (chan->ic_flags & IEEE80211_CHAN_QUARTER)
        return &ic->ic_sup_quarter_rates;
    // The result points into the vap or radio and is not a copy, so callers only read it.
    return &vap->iv_op_rates[ieee80211_chan_phymode(chan)];
}

// Unlike our_rates this does not test for a real channel, so the caller must pass one. The sets
// are copied by value, and later changes to the node's rates leave the vap and radio alone. The HT
// set is written only for channels that are neither half nor quarter rate.
void ieee80211_node_set_chan_rates(struct ieee80211_node* ni, const struct ieee80211_chan* chan)
{
    struct ieee80211_radio* ic = ni->ni_ic;
    if (chan->ic_flags & IEEE80211_CHAN_HALF) {
        ni->ni_rates = ic->ic_sup_half_rates;
    } else if (chan->ic_flags & IEEE80211_CHAN_QUARTER) {
        ni->ni_rates = ic->ic_sup_quarter_rates;
    } else {
        int mode = ieee80211_chan_phymode(chan);
        ni->ni_rates = ni->ni_vap->iv_op_rates[mode];
        ni->ni_htrates = ic->ic_sup_ht_rates[mode];
    }
}

// The peer is acceptable when we support each rate it marks basic; its other rates do not matter.
// A peer with no basic rates passes this part.
int ieee80211_rateset_acceptable(struct ieee80211_vap* vap, const struct ieee80211_chan* chan,
                                 const struct ieee80211_rate_set* peer)
{
    const struct ieee80211_rate_set* ours = our_rates(vap, chan);

    // With a nonzero fixed-rate mode whose low bit is clear, the peer must also list our fixed
    // rate, basic or not.
    if (vap->iv_fixed_rate_mode != 0 && !(vap->iv_fixed_rate_mode & 1) &&
        !rs_has(peer, (uint8_t)(vap->iv_fixed_rate & IEEE80211_RATE_VAL)))
        return 0;

    for (uint32_t i = 0; i < rs_count(peer); i++) {
        uint8_t rate = peer->rs_rates[i];
        if (!(rate & IEEE80211_RATE_BASIC))
            continue;
        if (rs_has(ours, rate))
            continue;
        if (vap->iv_ic->ic_config.rp_ht_membership == 0)
            return 0;
        // The first basic rate we lack decides the result. It is tolerated only if it is the HT
        // membership value and the peer lists more entries than we do: nine against our eight
        // passes, eight against eight fails.
        return (rs_count(peer) > rs_count(ours) && rate == IEEE80211_RATE_HT_MEMBERSHIP) ? 1 : 0;
    }
    return 1;
}

// Sorts in place by rate value, ignoring the basic flag in the comparison. Whole bytes are
// swapped, so the flag travels with its rate: basic 24, 12 becomes 12, basic 24.
void ieee80211_rateset_sort(struct ieee80211_rate_set* rs)
{
    uint32_t n = rs_count(rs);
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t j = i + 1; j < n; j++) {
            if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) > (rs->rs_rates[j] & IEEE80211_RATE_VAL)) {
                uint8_t t = rs->rs_rates[i];
                rs->rs_rates[i] = rs->rs_rates[j];
                rs->rs_rates[j] = t;
            }
        }
    }
}

// The order comes from ours but the stored bytes, with their basic flags, come from theirs. Ours
// {basic 12, 18, 24} and theirs {24, basic 18} give {basic 18, 24}. Building in a local copy lets
// result be the same object as either input.
void ieee80211_rateset_intersect(const struct ieee80211_rate_set* ours, const struct ieee80211_rate_set* theirs,
                                 struct ieee80211_rate_set* result)
{
    struct ieee80211_rate_set out;
    out.rs_nrates = 0;
    for (uint32_t i = 0; i < rs_count(ours); i++) {
        for (uint32_t j = 0; j < rs_count(theirs); j++) {
            if ((ours->rs_rates[i] & IEEE80211_RATE_VAL) == (theirs->rs_rates[j] & IEEE80211_RATE_VAL)) {
                out.rs_rates[out.rs_nrates++] = theirs->rs_rates[j];
                // Stopping at the first match adds at most one entry per rate of ours, so
                // duplicates in theirs cannot push the output past the array.
                break;
            }
        }
    }
    *result = out;
}

// Only the flags in a count; b needs the rate but not the flag. An empty a is contained in
// anything.
int ieee80211_rateset_basic_contained(const struct ieee80211_rate_set* a, const struct ieee80211_rate_set* b)
{
    for (uint32_t i = 0; i < rs_count(a); i++) {
        if ((a->rs_rates[i] & IEEE80211_RATE_BASIC) && !rs_has(b, a->rs_rates[i]))
            return 0;
    }
    return 1;
}

/* Flags 0x4, 0x2 and 0x8 of the negotiation, common to legacy and HT. */
static int negotiate(struct ieee80211_rate_set* result, const struct ieee80211_rate_set* ours,
                     const struct ieee80211_rate_set* work, uint32_t flags)
{
    // Without the intersection the peer's list is taken whole, including rates we lack. The result
    // is written before the basic-rate check, so it holds the candidate set even when 0 is
    // returned.
    if (flags & IEEE80211_F_DOXSECT)
        ieee80211_rateset_intersect(ours, work, result);
    else
        *result = *work;
    /* IEEE80211_F_DOFRATE: the fixed-rate check always passes. */
    if ((flags & IEEE80211_F_DOBRS) && !ieee80211_rateset_basic_contained(ours, result))
        return 0;
    return 1;
}

// Both elements start with an id byte and a length byte, so the rates begin at offset 2. They are
// joined in a local set and then negotiated into ni_rates; either pointer may be null.
int ieee80211_node_setup_rates(struct ieee80211_node* ni, const uint8_t* rates_ie, const uint8_t* xrates_ie,
                               uint32_t flags)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_rate_set work;

    memset(&ni->ni_rates, 0, sizeof(ni->ni_rates));
    memset(&work, 0, sizeof(work));

    /* The element parsers bound the Supported Rates element; the copy still
       never runs past the set. */
    uint32_t n = rates_ie ? rates_ie[1] : 0;
    if (n > IEEE80211_RATE_MAXSIZE)
        n = IEEE80211_RATE_MAXSIZE;
    if (n)
        memcpy(work.rs_rates, rates_ie + 2, n);
    work.rs_nrates = (uint8_t)n;

    if (xrates_ie) {
        uint32_t nx = xrates_ie[1];
        // The clamp above keeps rs_nrates within the maximum, so this subtraction cannot wrap.
        // When the set is already full, room is 0 and all the extended rates are dropped and
        // counted as one truncation.
        uint32_t room = IEEE80211_RATE_MAXSIZE - work.rs_nrates;
        uint32_t take = nx < room ? nx : room;
        if (take < nx) {
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_RATE, "extended rate set too large; only using %u of %u rates\n",
                              take, nx);
            vap->iv_counters.is_rx_rate_truncated++;
        }
        if (take)
            memcpy(work.rs_rates + work.rs_nrates, xrates_ie + 2, take);
        work.rs_nrates = (uint8_t)(work.rs_nrates + take);
    }

    // Depends on ni_chan, so the channel must be set first. Without a real channel ours is empty:
    // an intersection then gives an empty set, and the basic-rate check passes because there is
    // nothing to miss.
    const struct ieee80211_rate_set* ours = our_rates(vap, ni->ni_chan);

    if (flags & IEEE80211_F_DOSORT)
        ieee80211_rateset_sort(&work);
    if (!negotiate(&ni->ni_rates, ours, &work, flags))
        return 0;
    // The second sort is needed after an intersection, which leaves the rates in the order of our
    // own set.
    if (flags & IEEE80211_F_DOSORT)
        ieee80211_rateset_sort(&ni->ni_rates);
    return 1;
}

// Turns the peer's MCS bitmap into a rate set whose entries are MCS indexes, not speeds.
// ni_streams is taken from the peer's bitmap before negotiation, so it can exceed what the final
// set supports.
int ieee80211_node_setup_ht_rates(struct ieee80211_node* ni, const uint8_t* htcap, uint32_t htcap_len,
                                  uint32_t flags)
{
    struct ieee80211_vap* vap = ni->ni_vap;
    struct ieee80211_rate_set work;

    memset(&ni->ni_htrates, 0, sizeof(ni->ni_htrates));
    memset(&work, 0, sizeof(work));
    ni->ni_streams = 0;

    /* The receive MCS bitmap is read only when the body holds it. */
    if (htcap && htcap_len >= IEEE80211_HTCAP_MCS_OFFSET + IEEE80211_HT_MCS_SET_LEN) {
        const uint8_t* mcsset = htcap + IEEE80211_HTCAP_MCS_OFFSET;
        for (uint32_t mcs = 0; mcs < 128; mcs++) {
            // Eight indexes share a byte, lowest bit first: MCS 13 is bit 5 of byte 1.
            if (!(mcsset[mcs >> 3] & (1u << (mcs & 7))))
                continue;
            // The scan runs upward, so a full set loses the highest indexes.
            if (work.rs_nrates >= IEEE80211_RATE_MAXSIZE) {
                IEEE80211_DPRINTF(vap, IEEE80211_MSG_RATE, "ht extended rate set too large; only using %u rates\n",
                                  work.rs_nrates);
                vap->iv_counters.is_rx_rate_truncated++;
                break;
            }
            work.rs_rates[work.rs_nrates++] = (uint8_t)mcs;
            int streams = ieee80211_mcs_streams(mcs);
            // A running maximum is needed because streams do not grow with the index: after MCS 15
            // with 2 streams, MCS 32 gives 1.
            if (streams > ni->ni_streams)
                ni->ni_streams = (uint8_t)streams;
        }
    }

    // The HT side compares with the radio's supported set, not a per-vap one as for legacy rates.
    const struct ieee80211_rate_set* ours =
        ieee80211_chan_is_real(ni->ni_chan) ? &ni->ni_ic->ic_sup_ht_rates[ieee80211_chan_phymode(ni->ni_chan)] : &no_rates;

    if (flags & IEEE80211_F_DOSORT)
        ieee80211_rateset_sort(&work);
    return negotiate(&ni->ni_htrates, ours, &work, flags);
}

// Run after ieee80211_node_setup_ht_rates, which rebuilds ni_htrates and would lose these marks.
// Flags are only added here, and a basic MCS that the node's set lacks is ignored.
void ieee80211_node_mark_ht_basic_rates(struct ieee80211_node* ni, const uint8_t* htinfo, uint32_t htinfo_len)
{
    if (ni->ni_htrates.rs_nrates == 0) {
        IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_RATE, "ht rate set %s;", "empty");
        return;
    }
    /* The basic MCS set is read only when the body holds it. */
    if (!htinfo || htinfo_len < IEEE80211_HTINFO_BASIC_MCS_OFFSET + IEEE80211_HT_MCS_SET_LEN)
        return;
    const uint8_t* basic = htinfo + IEEE80211_HTINFO_BASIC_MCS_OFFSET;
    for (uint32_t mcs = 0; mcs < 128; mcs++) {
        if (!(basic[mcs >> 3] & (1u << (mcs & 7))))
            continue;
        for (uint32_t i = 0; i < rs_count(&ni->ni_htrates); i++) {
            if ((ni->ni_htrates.rs_rates[i] & IEEE80211_RATE_VAL) == mcs)
                ni->ni_htrates.rs_rates[i] |= IEEE80211_RATE_BASIC;
        }
    }
}

/* ---- the wlan_ phy-mode and rate interface --------------------------------- */

int32_t wlan_get_supported_phymodes(wlan_dev_t ic, uint32_t* modes, uint16_t* count, uint32_t capacity)
{
    // Modes are reported in this order, not numerically, and a supported mode missing from the
    // list is not reported.
    static const uint32_t order[] = {
        IEEE80211_MODE_11B,          IEEE80211_MODE_11A,           IEEE80211_MODE_11G,
        IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS, IEEE80211_MODE_11NG_HT20,
        IEEE80211_MODE_11NA_HT40PLUS, IEEE80211_MODE_11NA_HT40MINUS, IEEE80211_MODE_11NA_HT20,
    };
    uint32_t n = 0;
    for (uint32_t mode : order) {
        if (!(ic->ic_modecaps & (1u << mode)))
            continue;
        // On overflow count carries a size large enough for any result, so the caller can retry
        // with a bigger buffer. Entries already written stay there.
        if (n >= capacity) {
            *count = IEEE80211_MODE_MAX;
            return KEL_STATUS_BUFFER_OVERFLOW;
        }
        modes[n++] = mode;
    }
    *count = (uint16_t)n;
    return KEL_STATUS_SUCCESS;
}

int32_t wlan_get_desired_phymodes(wlan_if_t vap, uint32_t* modes, uint16_t* count, uint32_t capacity)
{
    if (capacity == 0) {
        *count = IEEE80211_MODE_MAX;
        return KEL_STATUS_BUFFER_OVERFLOW;
    }
    // Bit 0 stands for auto and hides any other bit. Otherwise each set bit gives its number, so a
    // mask of 10 yields modes 1 and 3.
    if (vap->iv_des_modes & 1u) {
        modes[0] = IEEE80211_MODE_AUTO;
        *count = 1;
        return KEL_STATUS_SUCCESS;
    }
    uint32_t n = 0;
    for (uint32_t mode = 1; mode < IEEE80211_MODE_MAX; mode++) {
        if (!(vap->iv_des_modes & (1u << mode)))
            continue;
        if (n >= capacity)
            return KEL_STATUS_INVALID_PARAMETER;
        modes[n++] = mode;
    }
    *count = (uint16_t)n;
    return KEL_STATUS_SUCCESS;
}

uint32_t wlan_vap_get_desired_phymode(wlan_if_t vap)
{
    return vap->iv_des_mode;
}

/* A mode the radio supports; modes from outside the table are refused. */
static bool radio_has_mode(const struct ieee80211_radio* ic, uint32_t mode)
{
    // The range test comes first so that the shift is not made with an oversized count.
    return mode < IEEE80211_MODE_MAX && (ic->ic_modecaps & (1u << mode)) != 0;
}

// Sets the single desired mode only; the mask behind wlan_set_desired_phymodes is separate and
// stays as it is.
int32_t wlan_set_desired_phymode(wlan_if_t vap, uint32_t mode)
{
    if (!radio_has_mode(vap->iv_ic, mode))
        return KEL_STATUS_INVALID_PARAMETER;
    vap->iv_des_mode = mode;
    return KEL_STATUS_SUCCESS;
}

int32_t wlan_set_desired_phymodes(wlan_if_t vap, const uint32_t* modes, uint16_t count)
{
    if (count == 0 || count > IEEE80211_MODE_MAX)
        return KEL_STATUS_INVALID_PARAMETER;
    vap->iv_des_modes = 0;
    for (uint16_t i = 0; i < count; i++) {
        uint32_t mode = modes[i];
        if (mode == IEEE80211_MODE_AUTO) {
            // Assigned, not or-ed: auto discards the modes gathered so far, and the rest of the
            // list is not examined.
            vap->iv_des_modes = 1;
            break;
        }
        if (!radio_has_mode(vap->iv_ic, mode))
            return KEL_STATUS_INVALID_PARAMETER;
        // The cast keeps sixteen bits, so mode numbers must stay below 16.
        vap->iv_des_modes |= (uint16_t)(1u << mode);
    }
    return KEL_STATUS_SUCCESS;
}

// The basic flag is stripped, so callers see plain rates. A buffer that is too short is refused
// before anything is written, leaving rates and count untouched.
static int32_t copy_rates_out(const struct ieee80211_rate_set* rs, uint8_t* rates, uint32_t length, uint32_t* count)
{
    uint32_t n = rs_count(rs);
    if (length < rs->rs_nrates)
        return KEL_STATUS_INVALID_PARAMETER;
    for (uint32_t i = 0; i < n && i < length; i++)
        rates[i] = rs->rs_rates[i] & IEEE80211_RATE_VAL;
    *count = rs->rs_nrates;
    return KEL_STATUS_SUCCESS;
}

int32_t wlan_get_desired_rates(wlan_if_t vap, uint32_t mode, uint8_t* rates, uint32_t length, uint32_t* count)
{
    if (mode == IEEE80211_MODE_AUTO)
        kel_assert_noop("Unsupported PHY mode\n");
    if (mode >= IEEE80211_MODE_MAX)
        return KEL_STATUS_INVALID_PARAMETER;
    return copy_rates_out(&vap->iv_op_rates[mode], rates, length, count);
}

int32_t ieee80211_ic_get_mode_rates(wlan_dev_t ic, uint32_t mode, uint8_t* rates, uint32_t length, uint32_t* count)
{
    if (mode == IEEE80211_MODE_AUTO)
        kel_assert_noop("Unsupported PHY mode\n");
    if (mode >= IEEE80211_MODE_MAX)
        return KEL_STATUS_INVALID_PARAMETER;
    return copy_rates_out(&ic->ic_sup_rates[mode], rates, length, count);
}

// Replaces the vap's set for the mode; a length of 0 empties it. Each rate that is basic in the
// radio's set gets the flag again, which matters because the getters strip it. With supported
// {basic 12, 18}, an input of 12, 18, 36 is stored as basic 12, 18, 36: rates the radio lacks are
// kept, not filtered.
int32_t wlan_set_desired_rates(wlan_if_t vap, uint32_t mode, const uint8_t* rates, uint32_t length)
{
    if (mode == IEEE80211_MODE_AUTO)
        kel_assert_noop("Unsupported PHY mode\n");
    if (mode >= IEEE80211_MODE_MAX || length > IEEE80211_RATE_MAXSIZE)
        return KEL_STATUS_INVALID_PARAMETER;

    struct ieee80211_rate_set* rs = &vap->iv_op_rates[mode];
    const struct ieee80211_rate_set* sup = &vap->iv_ic->ic_sup_rates[mode];
    rs->rs_nrates = (uint8_t)length;
    for (uint32_t i = 0; i < length; i++) {
        uint8_t rate = rates[i];
        for (uint32_t j = 0; j < rs_count(sup); j++) {
            if ((sup->rs_rates[j] & IEEE80211_RATE_BASIC) &&
                (sup->rs_rates[j] & IEEE80211_RATE_VAL) == (rate & IEEE80211_RATE_VAL)) {
                rate |= IEEE80211_RATE_BASIC;
                break;
            }
        }
        rs->rs_rates[i] = rate;
    }
    return KEL_STATUS_SUCCESS;
}
