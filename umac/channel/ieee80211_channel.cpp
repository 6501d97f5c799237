// The radio's channel table.
#include "umac/channel/ieee80211_channel.h"

#include "umac/frame/ieee80211_frame_services.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/rates/ieee80211_rates.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_modules.h"

/* Flags a channel needs for each phy mode when looked up by mode; 13 and 14
   are handled apart. */
static const uint32_t chan_mode_flags[IEEE80211_MODE_MAX] = {
    0,
    IEEE80211_CHAN_A,
    IEEE80211_CHAN_B,
    IEEE80211_CHAN_PUREG,
    IEEE80211_CHAN_FHSS,
    IEEE80211_CHAN_T,
    IEEE80211_CHAN_108G,
    IEEE80211_CHAN_11NA_HT20,
    IEEE80211_CHAN_11NG_HT20,
    IEEE80211_CHAN_11NA_HT40PLUS,
    IEEE80211_CHAN_11NA_HT40MINUS,
    IEEE80211_CHAN_11NG_HT40PLUS,
    IEEE80211_CHAN_11NG_HT40MINUS,
    0,
    0,
};

static inline bool has_all(uint32_t flags, uint32_t bits)
{
    // The mode constants may combine several bits, so a plain non-zero test would accept a partial
    // match: flags 0x5 against bits 0x3 leave 0x1, which is not enough. An empty bits value
    // matches everything, so callers must keep zero table entries away from it.
    return (flags & bits) == bits;
}

// Maps flags to one mode by testing in a fixed order, so a channel that satisfies several sets
// gets the first. Turbo comes before the plain modes and HT20 before HT40. Flags that fit nothing
// are reported and fall back to 11B, so callers always get a valid mode.
int ieee80211_chan_phymode(const struct ieee80211_chan* c)
{
    uint32_t f = c->ic_flags;

    if (has_all(f, IEEE80211_CHAN_108G))
        return IEEE80211_MODE_TURBO_G;
    // The 108G set was tested just above, so this catches the remaining channels with a turbo bit
    // and reports them as the 11A turbo mode.
    if (f & IEEE80211_CHAN_TURBO)
        return IEEE80211_MODE_TURBO_A;
    if (has_all(f, IEEE80211_CHAN_A))
        return IEEE80211_MODE_11A;
    if (has_all(f, IEEE80211_CHAN_PUREG) || has_all(f, IEEE80211_CHAN_G))
        return IEEE80211_MODE_11G;
    if (has_all(f, IEEE80211_CHAN_B))
        return IEEE80211_MODE_11B;
    if (has_all(f, IEEE80211_CHAN_FHSS))
        return IEEE80211_MODE_FH;
    if (has_all(f, IEEE80211_CHAN_11NA_HT20))
        return IEEE80211_MODE_11NA_HT20;
    if (has_all(f, IEEE80211_CHAN_11NG_HT20))
        return IEEE80211_MODE_11NG_HT20;
    if (has_all(f, IEEE80211_CHAN_11NA_HT40PLUS))
        return IEEE80211_MODE_11NA_HT40PLUS;
    if (has_all(f, IEEE80211_CHAN_11NA_HT40MINUS))
        return IEEE80211_MODE_11NA_HT40MINUS;
    if (has_all(f, IEEE80211_CHAN_11NG_HT40PLUS))
        return IEEE80211_MODE_11NG_HT40PLUS;
    if (has_all(f, IEEE80211_CHAN_11NG_HT40MINUS))
        return IEEE80211_MODE_11NG_HT40MINUS;
    kel_assert_noop("%s: cannot map channel to mode; freq %u flags 0x%x\n", __func__, c->ic_freq, c->ic_flags);
    return IEEE80211_MODE_11B;
}

static inline void modecaps_set(struct ieee80211_radio* ic, uint32_t mode)
{
    ic->ic_modecaps |= 1u << mode;
}

// Rebuilds the bitmap of active channel numbers and the mask of supported modes from the channel
// array. It has to run again after the array or the unavailable marks change, since the lists and
// the automatic lookup rely on both results.
void ieee80211_chan_list_setup(struct ieee80211_radio* ic, int skip_unavailable)
{
    if (ic->ic_nchans < 1 || ic->ic_nchans > IEEE80211_CHAN_MAX)
        kel_assert_noop("invalid number of channels specified: %u", (uint32_t)ic->ic_nchans);

    memset(ic->ic_chan_active, 0, sizeof(ic->ic_chan_active));
    // Clears the bits of modes 0 to 14 and keeps higher bits of the word. Automatic mode is then
    // set whatever the array holds.
    ic->ic_modecaps &= ~0x7FFFu;
    modecaps_set(ic, IEEE80211_MODE_AUTO);

    /* The adapter keeps the count within the array; the walk trusts no
       more than the array holds. */
    int32_t n = ic->ic_nchans;
    if (n < 0)
        n = 0;
    if (n > IEEE80211_CHAN_MAX)
        n = IEEE80211_CHAN_MAX;

    for (int32_t i = 0; i < n; i++) {
        struct ieee80211_chan* c = &ic->ic_channels[i];
        uint32_t f = c->ic_flags;

        if (f == 0)
            kel_assert_noop("channel with no flags");
        if (c->ic_ieee == IEEE80211_CHAN_IEEE_INVALID)
            kel_assert_noop("channel with bogus ieee number %u", c->ic_ieee);
        // A skipped channel adds neither its number nor its modes, so a mode that only unavailable
        // channels offer disappears from the mask.
        if (skip_unavailable && (c->ic_flagext & IEEE80211_CHANEXT_UNAVAILABLE))
            continue;

        // One bit per channel number: number 36 lands in byte 36 >> 3 = 4 as bit 36 & 7 = 4, the
        // value 0x10. Several entries with the same number share a bit.
        ic->ic_chan_active[c->ic_ieee >> 3] |= (uint8_t)(1u << (c->ic_ieee & 7));

        // The tests are independent, unlike in ieee80211_chan_phymode, so one channel can add
        // several modes.
        if (has_all(f, IEEE80211_CHAN_A))
            modecaps_set(ic, IEEE80211_MODE_11A);
        if (has_all(f, IEEE80211_CHAN_B))
            modecaps_set(ic, IEEE80211_MODE_11B);
        if (has_all(f, IEEE80211_CHAN_PUREG) || has_all(f, IEEE80211_CHAN_G))
            modecaps_set(ic, IEEE80211_MODE_11G);
        if (has_all(f, IEEE80211_CHAN_FHSS))
            modecaps_set(ic, IEEE80211_MODE_FH);
        if (has_all(f, IEEE80211_CHAN_T))
            modecaps_set(ic, IEEE80211_MODE_TURBO_A);
        if (has_all(f, IEEE80211_CHAN_108G))
            modecaps_set(ic, IEEE80211_MODE_TURBO_G);
        if (has_all(f, IEEE80211_CHAN_11NA_HT20))
            modecaps_set(ic, IEEE80211_MODE_11NA_HT20);
        if (has_all(f, IEEE80211_CHAN_11NG_HT20))
            modecaps_set(ic, IEEE80211_MODE_11NG_HT20);
        if (has_all(f, IEEE80211_CHAN_11NA_HT40PLUS)) {
            modecaps_set(ic, IEEE80211_MODE_11NA_HT40PLUS);
            // A channel of either HT40 direction also sets the general HT40 mode, the one a caller
            // asks for when the direction does not matter.
            modecaps_set(ic, IEEE80211_MODE_11NA_HT40);
        }
        if (has_all(f, IEEE80211_CHAN_11NA_HT40MINUS)) {
            modecaps_set(ic, IEEE80211_MODE_11NA_HT40MINUS);
            modecaps_set(ic, IEEE80211_MODE_11NA_HT40);
        }
        // On 2.4 GHz the HT40 modes are offered only when configured; the 5 GHz ones above have no
        // such switch. The channels themselves stay in the active bitmap either way.
        if (ic->ic_config.rp_ht40_2g) {
            if (has_all(f, IEEE80211_CHAN_11NG_HT40PLUS)) {
                modecaps_set(ic, IEEE80211_MODE_11NG_HT40PLUS);
                modecaps_set(ic, IEEE80211_MODE_11NG_HT40);
            }
            if (has_all(f, IEEE80211_CHAN_11NG_HT40MINUS)) {
                modecaps_set(ic, IEEE80211_MODE_11NG_HT40MINUS);
                modecaps_set(ic, IEEE80211_MODE_11NG_HT40);
            }
        }
    }

    // The available set starts equal to the active set on each rebuild, so earlier changes to it
    // are lost.
    memcpy(ic->ic_chan_avail, ic->ic_chan_active, sizeof(ic->ic_chan_avail));

    if (skip_unavailable)
        ieee80211_scan_init_all_channels(ic->ic_scanner);
}

/* Number of valid entries of the channel array. */
static int32_t chan_count(const struct ieee80211_radio* ic)
{
    // Keeps a negative or too large count from leading the array walks out of bounds: below 0
    // gives 0, above IEEE80211_CHAN_MAX gives the maximum.
    int32_t n = ic->ic_nchans;
    if (n < 0)
        return 0;
    return n > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : n;
}

// Finds an available channel by frequency and by an exact match of the flags under the lookup
// mask. Extra flags on a channel within the mask make it fail, unlike has_all, which tolerates
// them. Returns null if nothing fits.
struct ieee80211_chan* ieee80211_chan_lookup_freq(struct ieee80211_radio* ic, uint32_t freq, uint32_t flags)
{
    uint32_t want = flags & IEEE80211_CHAN_LOOKUP_MASK;
    struct ieee80211_chan* prev = ic->ic_prevchan;

    // The previous channel is tried first, which saves the walk when the radio goes back and forth
    // between two channels. It has to pass the same tests as an array entry, including the
    // unavailable mark.
    if (ieee80211_chan_is_real(prev) && !(prev->ic_flagext & IEEE80211_CHANEXT_UNAVAILABLE) && prev->ic_freq == freq &&
        (prev->ic_flags & IEEE80211_CHAN_LOOKUP_MASK) == want)
        return prev;

    for (int32_t i = 0; i < chan_count(ic); i++) {
        struct ieee80211_chan* c = &ic->ic_channels[i];
        if (c->ic_freq == freq && (c->ic_flags & IEEE80211_CHAN_LOOKUP_MASK) == want &&
            !(c->ic_flagext & IEEE80211_CHANEXT_UNAVAILABLE))
            return c;
    }
    return nullptr;
}

/* Automatic mode: the best channel of the entry's frequency. */
static struct ieee80211_chan* lookup_auto(struct ieee80211_radio* ic, const struct ieee80211_chan* c)
{
    // In IBSS mode HT20 is considered only with the IBSS HT20 feature; the other operating modes
    // are free to use it.
    bool ht_ok = ic->ic_opmode != IEEE80211_M_IBSS || (ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT20);
    struct ieee80211_chan* found;

    if (c->ic_flags & IEEE80211_CHAN_2GHZ) {
        // Goes from the best mode down: HT20, then 11G, then 11B. Each step needs the mode in
        // ic_modecaps, so the mask from ieee80211_chan_list_setup has to be current.
        if ((ic->ic_modecaps & (1u << IEEE80211_MODE_11NG_HT20)) && ht_ok) {
            found = ieee80211_chan_lookup_freq(ic, c->ic_freq, IEEE80211_CHAN_11NG_HT20);
            if (found)
                return found;
        }
        if (ic->ic_modecaps & (1u << IEEE80211_MODE_11G)) {
            // An 11G channel may be flagged in either of two ways. The lookup compares flags
            // exactly, so both need their own try.
            found = ieee80211_chan_lookup_freq(ic, c->ic_freq, IEEE80211_CHAN_PUREG);
            if (!found)
                found = ieee80211_chan_lookup_freq(ic, c->ic_freq, IEEE80211_CHAN_G);
            if (found)
                return found;
        }
        if (ic->ic_modecaps & (1u << IEEE80211_MODE_11B))
            return ieee80211_chan_lookup_freq(ic, c->ic_freq, IEEE80211_CHAN_B);
        return nullptr;
    }
    if (c->ic_flags & IEEE80211_CHAN_5GHZ) {
        if ((ic->ic_modecaps & (1u << IEEE80211_MODE_11NA_HT20)) && ht_ok) {
            found = ieee80211_chan_lookup_freq(ic, c->ic_freq, IEEE80211_CHAN_11NA_HT20);
            if (found)
                return found;
        }
        if (ic->ic_modecaps & (1u << IEEE80211_MODE_11A))
            return ieee80211_chan_lookup_freq(ic, c->ic_freq, IEEE80211_CHAN_A);
    }
    return nullptr;
}

// Finds a channel by number and mode; number 0 accepts any number, so the first entry that fits
// the mode is returned. The half and quarter width bits travel inside the mode argument.
struct ieee80211_chan* ieee80211_chan_lookup_ieee_mode(struct ieee80211_radio* ic, int ieee, uint32_t mode)
{
    // The width bits are split off so that the rest can be used as a mode number and table index.
    // They take part in the match only in the default branch; the automatic and HT40 branches
    // ignore them.
    uint32_t width = mode & (IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER);
    mode &= ~(uint32_t)(IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER);

    for (int32_t i = 0; i < chan_count(ic); i++) {
        struct ieee80211_chan* c = &ic->ic_channels[i];
        uint32_t f = c->ic_flags;

        if (ieee != 0 && ieee != c->ic_ieee)
            continue;

        switch (mode) {
        case IEEE80211_MODE_AUTO: {
            // Turbo entries never start an automatic search. The other entries supply only their
            // frequency and band; the channel returned may be another entry of that frequency.
            if (f & IEEE80211_CHAN_TURBO)
                continue;
            struct ieee80211_chan* found = lookup_auto(ic, c);
            if (found)
                return found;
            continue;
        }
        case IEEE80211_MODE_11NA_HT40PLUS:
        case IEEE80211_MODE_11NG_HT40PLUS:
        case IEEE80211_MODE_11NA_HT40MINUS:
        case IEEE80211_MODE_11NG_HT40MINUS:
            if (has_all(f, chan_mode_flags[mode]))
                return c;
            continue;
        case IEEE80211_MODE_11NG_HT40:
        case IEEE80211_MODE_11NA_HT40: {
            // Without a direction, HT40PLUS is preferred. If entry 3 is channel 6 with HT40MINUS
            // and entry 7 is channel 6 with HT40PLUS, the search stops at 3, looks ahead and
            // returns 7. The minus entry is returned only if no such partner follows.
            uint32_t band = mode == IEEE80211_MODE_11NG_HT40 ? IEEE80211_CHAN_2GHZ : IEEE80211_CHAN_5GHZ;
            if (!(f & band))
                continue;
            if (f & IEEE80211_CHAN_HT40PLUS)
                return c;
            /* An HT40PLUS channel of the same number later in the list wins. */
            for (int32_t j = i + 1; j < chan_count(ic); j++) {
                struct ieee80211_chan* d = &ic->ic_channels[j];
                if ((ieee == 0 || ieee == d->ic_ieee) && d->ic_ieee == c->ic_ieee && (d->ic_flags & band) &&
                    (d->ic_flags & IEEE80211_CHAN_HT40PLUS))
                    return d;
            }
            if (f & IEEE80211_CHAN_HT40MINUS)
                return c;
            continue;
        }
        default:
            // Keeps the table index below in bounds; the mode cannot change during the walk, so
            // the search ends at once.
            if (mode >= IEEE80211_MODE_MAX)
                return nullptr;
            if (has_all(f, chan_mode_flags[mode] | width))
                return c;
            continue;
        }
    }
    return nullptr;
}

// Converts a channel number to its centre frequency. With a band flag the number is read in that
// band, 2.4 GHz first if both are set; without one the number itself decides, with 27 and above
// taken as 5 GHz.
uint32_t ieee80211_chan_number_to_mhz(uint32_t ieee, uint32_t flags)
{
    if (flags & IEEE80211_CHAN_2GHZ) {
        if (ieee == 14)
            return 2484;
        // Channels lie 5 MHz apart, so number 6 gives 2407 + 30 = 2437. Channel 14 does not follow
        // the spacing and has its own value above.
        if (ieee < 14)
            return 2407 + ieee * 5;
        return 2512 + (ieee - 15) * 20;
    }
    if (flags & IEEE80211_CHAN_5GHZ)
        return 5000 + ieee * 5;
    if (ieee == 14)
        return 2484;
    if (ieee < 14)
        return 2407 + ieee * 5;
    if (ieee < 27)
        return 2512 + (ieee - 15) * 20;
    // Number 36 gives 5000 + 180 = 5180.
    return 5000 + ieee * 5;
}

// Looks for the channel with a given number that best resembles the vap's current BSS channel,
// carrying the mode flags over to the band the number belongs to.
struct ieee80211_chan* ieee80211_vap_find_chan_ieee(struct ieee80211_vap* vap, int ieee)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    struct ieee80211_chan* bss = vap->iv_bsschan;
    uint32_t flags = ieee80211_chan_is_real(bss) ? bss->ic_flags & IEEE80211_CHAN_BAND_MODE_MASK : 0;

    // The BSS channel may lie in the other band. Plain 11A and 11G have no counterpart by band bit
    // alone, so they are exchanged as whole sets; other modes just swap the band bit. A vap on an
    // 11A channel that asks for number 6 therefore searches with the 11G flags.
    if (ieee < 21) {
        if (flags == IEEE80211_CHAN_A)
            flags = IEEE80211_CHAN_G;
        else
            flags = (flags & ~(uint32_t)IEEE80211_CHAN_5GHZ) | IEEE80211_CHAN_2GHZ;
    } else {
        if (flags == IEEE80211_CHAN_G)
            flags = IEEE80211_CHAN_A;
        else
            flags = (flags & ~(uint32_t)IEEE80211_CHAN_2GHZ) | IEEE80211_CHAN_5GHZ;
    }

    uint32_t freq = ieee80211_chan_number_to_mhz((uint32_t)ieee, 0);
    struct ieee80211_chan* c = ieee80211_chan_lookup_freq(ic, freq, flags);
    if (!c)
        c = ieee80211_chan_lookup_freq(ic, freq, 0);
    return c;
}

static struct ieee80211_chan* default_candidate(struct ieee80211_radio* ic, int ieee, uint32_t mode)
{
    struct ieee80211_chan* c = ieee80211_chan_lookup_ieee_mode(ic, ieee, mode);
    // A channel barred from starting an IBSS gives null. The lookup is not repeated, so another
    // entry with the same number and mode is not tried.
    if (c && (c->ic_flagext & IEEE80211_CHANEXT_NO_IBSS_START))
        return nullptr;
    return c;
}

// Picks a channel on which an IBSS may be started. Each mode tries number 10, then 11, then the
// array in order, and null means that no permitted channel exists.
struct ieee80211_chan* ieee80211_pick_default_channel(struct ieee80211_radio* ic)
{
    struct ieee80211_chan* c;

    if (ic->ic_config.rp_default_chan_mode == 2) {
        if ((c = default_candidate(ic, 10, IEEE80211_MODE_11B)) != nullptr)
            return c;
        if ((c = default_candidate(ic, 11, IEEE80211_MODE_11B)) != nullptr)
            return c;
        for (int32_t i = 0; i < chan_count(ic); i++) {
            c = &ic->ic_channels[i];
            if (has_all(c->ic_flags, IEEE80211_CHAN_B) && !(c->ic_flagext & IEEE80211_CHANEXT_NO_IBSS_START))
                return c;
        }
        // With the default mode set to 2 only 11B is acceptable, so there is no fall through to
        // the HT20 and 11G searches.
        return nullptr;
    }

    // HT20 is tried first when the feature allows it for IBSS. If no channel fits, the search
    // continues with 11G below.
    if (ic->ic_feature_flags & IEEE80211_FEAT_IBSS_HT20) {
        if ((c = default_candidate(ic, 10, IEEE80211_MODE_11NG_HT20)) != nullptr)
            return c;
        if ((c = default_candidate(ic, 11, IEEE80211_MODE_11NG_HT20)) != nullptr)
            return c;
        for (int32_t i = 0; i < chan_count(ic); i++) {
            c = default_candidate(ic, ic->ic_channels[i].ic_ieee, IEEE80211_MODE_11NG_HT20);
            if (c)
                return c;
        }
    }

    if ((c = default_candidate(ic, 10, IEEE80211_MODE_11G)) != nullptr)
        return c;
    if ((c = default_candidate(ic, 11, IEEE80211_MODE_11G)) != nullptr)
        return c;
    for (int32_t i = 0; i < chan_count(ic); i++) {
        // Tests the entries directly instead of by number, so a barred entry does not hide a
        // permitted one with the same number.
        c = &ic->ic_channels[i];
        if ((has_all(c->ic_flags, IEEE80211_CHAN_PUREG) || has_all(c->ic_flags, IEEE80211_CHAN_G)) &&
            !(c->ic_flagext & IEEE80211_CHANEXT_NO_IBSS_START))
            return c;
    }
    return nullptr;
}

int ieee80211_chan_same_band(const struct ieee80211_chan* a, const struct ieee80211_chan* b)
{
    // Only the band bits of the first channel count. If it has none, the result is 0 whatever the
    // second one holds.
    uint32_t band = a->ic_flags & (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_5GHZ);
    return (b->ic_flags & band) != 0;
}

int ieee80211_freq_to_chan_number(struct ieee80211_radio* ic, uint32_t freq, uint32_t flags)
{
    return ic->ic_freq_to_ieee(ic, freq, flags);
}

int ieee80211_ic_set_current_channel(struct ieee80211_radio* ic, struct ieee80211_chan* c)
{
    // The old channel is saved before it is replaced; ieee80211_chan_lookup_freq uses it as its
    // first guess.
    ic->ic_prevchan = ic->ic_curchan;
    // Senders check the channel at DISPATCH on other processors.
    __atomic_store_n(&ic->ic_curchan, c, __ATOMIC_RELEASE);
    // The hook gets only the radio, so the new channel has to be stored in ic_curchan before the
    // call. The hook's status is returned, but neither the channel nor the mode is rolled back
    // when it fails.
    int status = ic->ic_set_channel(ic);
    ic->ic_curmode = (uint16_t)ieee80211_chan_phymode(c);
    return status;
}

int ieee80211_ic_set_current_mode(struct ieee80211_radio* ic, uint32_t mode, uint32_t opmode)
{
    // Changes the mode without touching the channel. The value lasts until the next
    // ieee80211_ic_set_current_channel, which derives ic_curmode from the channel again.
    ieee80211_reset_protection_for_mode(ic, mode, opmode);
    ic->ic_curmode = (uint16_t)mode;
    return 0;
}

int ieee80211_ic_current_phymode(struct ieee80211_radio* ic)
{
    return ieee80211_chan_phymode(ic->ic_curchan);
}

int ieee80211_chan_is_5170_5230(const struct ieee80211_chan* c)
{
    // By the 5 GHz numbering these are channels 34, 38, 42 and 46, for example (5170 - 5000) / 5 =
    // 34. They lie between the numbers 36, 40, 44 and 48 that ieee80211_chan_number_valid accepts.
    return c->ic_freq == 5170 || c->ic_freq == 5190 || c->ic_freq == 5210 || c->ic_freq == 5230;
}

int ieee80211_chan_number_valid(uint32_t ieee)
{
    // A fixed list that does not depend on the radio's own channels. Number 0, which elsewhere
    // stands for any channel, is not on it.
    if (ieee >= 1 && ieee <= 14)
        return 1;
    switch (ieee) {
    case 36: case 40: case 44: case 48: case 149: case 153: case 157: case 161:
        return 1;
    default:
        return 0;
    }
}

// Answers whether some entry with this number may be used; number 0 asks about any entry. One
// suitable entry is enough, so a rejected one only moves the search on.
int ieee80211_channel_is_usable(struct ieee80211_radio* ic, uint32_t ieee, int passive_ok)
{
    for (int32_t i = 0; i < chan_count(ic); i++) {
        const struct ieee80211_chan* c = &ic->ic_channels[i];
        if (ieee != 0 && ieee != c->ic_ieee)
            continue;
        if (c->ic_flagext & IEEE80211_CHANEXT_DFS)
            continue;
        if (ieee80211_chan_is_5170_5230(c))
            continue;
        // A number on the fixed list is accepted here, before the passive test. That test
        // therefore matters for other numbers and for the query with 0.
        if (ieee80211_chan_number_valid(ieee))
            return 1;
        if (c->ic_flags & IEEE80211_CHAN_PASSIVE) {
            // A passive channel needs both the caller's consent and the radio's configuration.
            if (passive_ok && ic->ic_config.rp_passive_scan_ok)
                return 1;
            continue;
        }
        return 1;
    }
    return 0;
}

/* ---- the wlan_ channel interface ---------------------------------------- */

int wlan_channel_frequency(const struct ieee80211_chan* c)
{
    // The any-channel value is a marker and not a real entry, so it is caught before the pointer
    // is followed. The tests further down for passive, DFS and power have no such check and need a
    // real channel.
    return c == IEEE80211_CHAN_ANYC ? -1 : c->ic_freq;
}

int wlan_chan_ieee_number(const struct ieee80211_chan* c)
{
    return c == IEEE80211_CHAN_ANYC ? -1 : c->ic_ieee;
}

int wlan_chan_dfs_test(const struct ieee80211_chan* c, int flag)
{
    // With flag set, a channel that needs DFS counts even after it was cleared. With flag 0 only a
    // DFS channel without the clear mark counts, which is how wlan_get_channel_ieee_list uses it.
    if (flag)
        return (c->ic_flagext & IEEE80211_CHANEXT_DFS) != 0;
    return (c->ic_flagext & (IEEE80211_CHANEXT_DFS | IEEE80211_CHANEXT_DFS_CLEAR)) == IEEE80211_CHANEXT_DFS;
}

int wlan_chan_is_passive(const struct ieee80211_chan* c)
{
    return (c->ic_flags & IEEE80211_CHAN_PASSIVE) != 0;
}

uint8_t wlan_chan_max_regpower(const struct ieee80211_chan* c)
{
    return c->ic_maxregpower;
}

int wlan_chan_phymode(const struct ieee80211_chan* c)
{
    return ieee80211_chan_phymode(c);
}

int wlan_channel_is_usable(wlan_dev_t ic, uint32_t ieee, int passive_ok)
{
    return ieee80211_channel_is_usable(ic, ieee, passive_ok);
}

// Yields 0 or 1, not a number of entries: whether the channel number is active and present and,
// with filter, also usable with passive channels accepted.
int wlan_count_channels(wlan_dev_t ic, uint32_t ieee, int filter)
{
    if (!ieee80211_chan_bit_isset(ic->ic_chan_active, ieee))
        return 0;
    for (int32_t i = 0; i < chan_count(ic); i++) {
        if (ic->ic_channels[i].ic_ieee == ieee)
            return filter ? ieee80211_channel_is_usable(ic, ieee, 1) : 1;
    }
    return 0;
}

// Fills list with pointers to the active channels of a mode, where mode 0 takes all. A number
// present in several modes appears once per entry. The pointers lead into the radio's own array.
int32_t wlan_get_channel_list(wlan_dev_t ic, uint32_t mode, struct ieee80211_chan** list, uint32_t capacity)
{
    uint32_t count = 0;

    for (int32_t i = 0; i < chan_count(ic); i++) {
        struct ieee80211_chan* c = &ic->ic_channels[i];
        if (!ieee80211_chan_bit_isset(ic->ic_chan_active, c->ic_ieee))
            continue;
        if (mode != 0 && (uint32_t)ieee80211_chan_phymode(c) != mode)
            continue;
        // Tested only when another channel is due, so a list that fits exactly succeeds. On
        // overflow the entries already written stay, but their number is not returned.
        if (count >= capacity)
            return KEL_STATUS_BUFFER_OVERFLOW;
        list[count++] = c;
    }
    return (int32_t)count;
}

// Like wlan_get_channel_list but for plain numbers, each listed once, and stricter: uncleared DFS
// channels, the four odd 5 GHz frequencies and, unless configured, passive channels are left out.
int32_t wlan_get_channel_ieee_list(wlan_dev_t ic, uint32_t mode, uint8_t* list, uint32_t capacity)
{
    uint32_t count = 0;

    for (int32_t i = 0; i < chan_count(ic); i++) {
        const struct ieee80211_chan* c = &ic->ic_channels[i];
        if (!ieee80211_chan_bit_isset(ic->ic_chan_active, c->ic_ieee))
            continue;
        if (wlan_chan_dfs_test(c, 0))
            continue;
        if (ieee80211_chan_is_5170_5230(c))
            continue;
        if ((c->ic_flags & IEEE80211_CHAN_PASSIVE) && !ic->ic_config.rp_passive_scan_ok)
            continue;
        bool listed = false;
        // The array can hold the same number once per mode. Only numbers already written are
        // compared, so an entry dropped for its mode does not block a later one that fits.
        for (uint32_t k = 0; k < count; k++) {
            if (list[k] == c->ic_ieee) {
                listed = true;
                break;
            }
        }
        if (listed)
            continue;
        if (mode != 0 && (uint32_t)ieee80211_chan_phymode(c) != mode)
            continue;
        if (count >= capacity)
            return KEL_STATUS_BUFFER_OVERFLOW;
        list[count++] = c->ic_ieee;
    }
    return (int32_t)count;
}

// State carried through the vap walk: the caller's array with its size, the number filled so far,
// and the first error.
struct bss_chan_list_ctx {
    uint32_t* freqs;
    uint32_t capacity;
    uint32_t count;
    int32_t status;
};

static void bss_chan_list_cb(void* arg, wlan_if_t vap, int is_last)
{
    (void)is_last;
    struct bss_chan_list_ctx* ctx = (struct bss_chan_list_ctx*)arg;
    struct ieee80211_chan* c = vap->iv_bsschan;

    if (!ieee80211_vap_is_ready(vap) || !ieee80211_chan_is_real(c))
        return;
    // The callback has no way to stop the walk, so after an overflow the remaining vaps are passed
    // over here.
    if (ctx->status != KEL_STATUS_SUCCESS)
        return;
    // Vaps that share a channel report its frequency once; a repeated frequency does not cause an
    // overflow even when the array is full.
    for (uint32_t k = 0; k < ctx->count; k++) {
        if (ctx->freqs[k] == c->ic_freq)
            return;
    }
    if (ctx->count >= ctx->capacity) {
        ctx->status = KEL_STATUS_BUFFER_OVERFLOW;
        return;
    }
    ctx->freqs[ctx->count++] = c->ic_freq;
}

int32_t wlan_get_bss_chan_list(wlan_dev_t ic, uint32_t* freqs, uint32_t* count)
{
    // *count is the capacity on entry and the number of frequencies on return. With a capacity of
    // 0 it is left unchanged. On overflow it equals the capacity and the array holds the first
    // frequencies found.
    if (*count < 1)
        return KEL_STATUS_BUFFER_OVERFLOW;

    struct bss_chan_list_ctx ctx = {freqs, *count, 0, KEL_STATUS_SUCCESS};
    wlan_for_each_vap(ic, bss_chan_list_cb, &ctx);
    *count = ctx.count;
    return ctx.status;
}

struct ieee80211_chan* wlan_get_bss_channel(wlan_if_t vap)
{
    return vap->iv_bsschan;
}

int wlan_vap_bsschan_phymode(wlan_if_t vap)
{
    return ieee80211_chan_phymode(vap->iv_bsschan);
}

struct ieee80211_chan* wlan_vap_get_channel(wlan_if_t vap, int current)
{
    // A vap that is not ready has no operating channel yet, so the one wanted for its mode is
    // returned unless the caller insists on the radio's current channel.
    if (ieee80211_vap_is_ready(vap) || current)
        return vap->iv_ic->ic_curchan;
    // Guards the index into iv_des_chan, which is kept per mode.
    if (vap->iv_des_mode >= IEEE80211_MODE_MAX)
        return nullptr;
    return vap->iv_des_chan[vap->iv_des_mode];
}

int wlan_get_current_phymode(wlan_if_t vap)
{
    return ieee80211_chan_phymode(vap->iv_ic->ic_curchan);
}

int wlan_get_chan_noise(wlan_if_t vap, uint32_t freq, uint32_t flags)
{
    struct ieee80211_chan c;
    // Builds a temporary channel in which only frequency and flags are set, so the caller needs no
    // array entry. It lives on the stack and is valid only during the hook call.
    memset(&c, 0, sizeof(c));
    c.ic_freq = (uint16_t)freq;
    c.ic_flags = flags;
    return vap->iv_ic->ic_get_chan_noise(vap->iv_ic, &c);
}

int wlan_get_current_chain_noise_floor(wlan_if_t vap, int a, int b)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    return ic->ic_get_chain_noise_floor(ic, ic->ic_curchan, a, b);
}

int wlan_freq_to_chan_number(wlan_dev_t ic, uint32_t freq, uint32_t flags)
{
    return ieee80211_freq_to_chan_number(ic, freq, flags);
}

/* The any-channel value suits every mode. */
static bool chan_suits_mode(const struct ieee80211_chan* c, uint32_t mode)
{
    if (c == IEEE80211_CHAN_ANYC)
        return true;
    uint32_t f = c->ic_flags;
    // Modes without a case of their own, such as the turbo ones, suit no channel and give false.
    switch (mode) {
    case IEEE80211_MODE_AUTO:
        return true;
    case IEEE80211_MODE_11A:
        return has_all(f, IEEE80211_CHAN_A);
    case IEEE80211_MODE_11B:
        return has_all(f, IEEE80211_CHAN_B);
    case IEEE80211_MODE_11G:
        return has_all(f, IEEE80211_CHAN_PUREG) || has_all(f, IEEE80211_CHAN_G);
    case IEEE80211_MODE_11NA_HT20:
    case IEEE80211_MODE_11NG_HT20:
    case IEEE80211_MODE_11NA_HT40PLUS:
    case IEEE80211_MODE_11NA_HT40MINUS:
    case IEEE80211_MODE_11NG_HT40PLUS:
    case IEEE80211_MODE_11NG_HT40MINUS:
        return has_all(f, chan_mode_flags[mode]);
    case IEEE80211_MODE_11NG_HT40:
        // The general HT40 modes accept either direction. They cannot go through chan_mode_flags,
        // because their entries there are 0 and has_all would accept every channel.
        return has_all(f, IEEE80211_CHAN_11NG_HT40MINUS) || has_all(f, IEEE80211_CHAN_11NG_HT40PLUS);
    case IEEE80211_MODE_11NA_HT40:
        return has_all(f, IEEE80211_CHAN_11NA_HT40MINUS) || has_all(f, IEEE80211_CHAN_11NA_HT40PLUS);
    case 15:
        return has_all(f, IEEE80211_CHAN_A | IEEE80211_CHAN_A_EXT);
    default:
        return false;
    }
}

// Sets the vap's desired channel and applies it at once where the state allows. -1 means automatic
// selection for an access point and the stored channel again for other modes; 0 takes the first
// entry that fits the mode.
int32_t wlan_set_channel(wlan_if_t vap, int ieee)
{
    struct ieee80211_radio* ic = vap->iv_ic;
    struct ieee80211_chan* c;
    uint32_t des_mode = vap->iv_des_mode;

    // The mode is checked here because it indexes iv_des_chan in every path below.
    if (ieee > 255 || ieee < -1 || des_mode >= IEEE80211_MODE_MAX)
        return KEL_STATUS_INVALID_PARAMETER;

    if (ieee == -1) {
        if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
            // The marker replaces any earlier choice, so a later call with -1 in another operating
            // mode finds no real channel to apply.
            vap->iv_des_chan[des_mode] = IEEE80211_CHAN_ANYC;
            if (ieee80211_vap_is_ready(vap))
                spectral_eacs_start(vap);
            return KEL_STATUS_SUCCESS;
        }
        c = vap->iv_des_chan[des_mode];
        /* No desired channel stored: nothing to apply. */
        if (!ieee80211_chan_is_real(c))
            return KEL_STATUS_INVALID_PARAMETER;
    } else {
        // Tries the desired mode together with the radio's channel width first, then the best mode
        // available for that number.
        c = ieee80211_chan_lookup_ieee_mode(ic, ieee, des_mode | ic->ic_chan_width_flags);
        if (!c)
            c = ieee80211_chan_lookup_ieee_mode(ic, ieee, 0);
        if (!c)
            return KEL_STATUS_INVALID_PARAMETER;
    }

    // The automatic lookup may have returned a channel of another mode. An access point wanting
    // 11A that asks for number 6 can get an 11G channel there and is refused, while a station
    // takes it.
    if (vap->iv_opmode == IEEE80211_M_HOSTAP && !chan_suits_mode(c, des_mode))
        return KEL_STATUS_INVALID_PARAMETER;
    if (c->ic_flags & IEEE80211_CHAN_DISALLOWED)
        return KEL_STATUS_INVALID_PARAMETER;

    // Stored only after all checks, so a refused request keeps the earlier choice. If the vap is
    // not ready, this may be the whole effect, and the channel waits for the vap to start.
    vap->iv_des_chan[des_mode] = c;

    // A ready vap with this feature hands the change to wlan_set_chanswitch instead of switching
    // here, so ic_curchan is not yet the new channel when this returns.
    if ((ic->ic_feature_flags & IEEE80211_FEAT_CSA_CHANSWITCH) && ieee80211_vap_is_ready(vap)) {
        wlan_set_chanswitch(vap, c->ic_ieee, 3);
        return KEL_STATUS_SUCCESS;
    }

    if (ieee80211_vap_is_ready(vap) || (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_APPLY_CHAN)) {
        ieee80211_ic_set_current_channel(ic, c);
        // Taken from the radio after the switch, so the vap and the radio refer to the same entry.
        vap->iv_bsschan = ic->ic_curchan;
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s switch channel %d\n", __func__, c->ic_ieee);
    }
    return KEL_STATUS_SUCCESS;
}

/* ---- automatic channel selection ------------------------------------------ */

int spectral_eacs_register_handler(wlan_if_t vap)
{
    (void)vap;
    return -KEL_STATUS_UNSUCCESSFUL;
}

int spectral_eacs_unregister_handler(wlan_if_t vap)
{
    (void)vap;
    return -KEL_STATUS_UNSUCCESSFUL;
}

int spectral_eacs_start(wlan_if_t vap)
{
    (void)vap;
    return -KEL_STATUS_UNSUCCESSFUL;
}

void spectral_eacs_event_handler(wlan_if_t vap, int ieee)
{
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s channel selected is %d\n", __func__, ieee);
    // A ready vap announces the change first through wlan_set_chanswitch. One that is not ready
    // goes through wlan_set_channel, where the number is checked against the vap's mode and a
    // failure is only logged.
    if (ieee80211_vap_is_ready(vap)) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s VAP is ready, send out CSA before switching to %d\n",
                          __func__, ieee);
        wlan_set_chanswitch(vap, ieee, 3);
    } else {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s VAP is not ready, set channel %d\n", __func__, ieee);
        int32_t status = wlan_set_channel(vap, ieee);
        if (status != KEL_STATUS_SUCCESS)
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s : failed to set channel with error code %d\n", __func__,
                              status);
    }
    spectral_eacs_unregister_handler(vap);
}
