/*
 * Changes the radio's country and keeps the Country element of its VAPs in step with it. A request
 * runs through set_country into set_country_core, which asks the device layer, re-reads the
 * resulting country, rebuilds the channel list, then the elements, and last tells the registered
 * handlers. The radio's cs_ie_str holds the string that goes into the elements, and the
 * COUNTRY_SET, COUNTRY_IE and COUNTRY_REAPPLY flags carry state between calls.
 * ieee80211_update_country_from_ap feeds the same path from the BSS node's country.
 */
#include "umac/channel/ieee80211_country.h"

#include <string.h>

#include "umac/channel/ieee80211_channel.h"
#include "umac/node/ieee80211_node.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr int32_t kInvalidParameter = (int32_t)0xC000000D;
constexpr uint8_t kElemCountry = 7;
constexpr uint16_t kCapSpectrumMgmt = 0x0100;
constexpr uint32_t kExcludedChannels = IEEE80211_CHAN_TURBO | IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER;

/* A country argument as the three bytes of a Country-element string: the
   name's characters up to its end, zero-filled. */
void country_bytes(const char* name, char out[3])
{
    memset(out, 0, 3);
    for (int i = 0; i < 3 && name[i]; i++)
        out[i] = name[i];
}

// One zero byte among the three is enough, so a two-letter name with a zero third byte counts as
// empty and yields no element.
bool country_string_empty(const char s[3]) { return !s[0] || !s[1] || !s[2]; }

// The BSS channel decides and the radio's current channel stands in for it; with neither real, the
// answer is 5 GHz.
uint32_t vap_band(wlan_if_t vap)
{
    const struct ieee80211_chan* c = vap->iv_bsschan;
    if (!ieee80211_chan_is_real(c))
        c = vap->iv_ic->ic_curchan;
    return ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ) ? IEEE80211_CHAN_2GHZ
                                                                             : IEEE80211_CHAN_5GHZ;
}

void rebuild_one(void*, wlan_if_t vap, int) { ieee80211_build_country_ie(vap); }

void rebuild_all(wlan_dev_t ic) { wlan_for_each_vap(ic, rebuild_one, nullptr); }

// Without the device hook, ic_country keeps its previous value.
void refresh_current_country(wlan_dev_t ic)
{
    if (ic->ic_get_current_country)
        ic->ic_get_current_country(ic, &ic->ic_country);
}

void notify_one(void* arg, wlan_if_t vap, int)
{
    const uint32_t iso = *static_cast<const uint32_t*>(arg);
    void* ctx[IEEE80211_MAX_MISC_HANDLERS];
    const struct ieee80211_vap_misc_handler_table* tables[IEEE80211_MAX_MISC_HANDLERS];
    // The calls below run over a copy of the handler slots taken up front; empty slots are
    // skipped.
    ieee80211_vap_misc_snapshot(vap, ctx, tables);
    for (int i = 0; i < IEEE80211_MAX_MISC_HANDLERS; i++) {
        if (tables[i] && tables[i]->wlan_country_changed)
            tables[i]->wlan_country_changed(ctx[i], iso, vap);
    }
}

/* The handlers get the new ISO name's three bytes, first in the low byte. */
void notify_country_changed(wlan_dev_t ic)
{
    const uint8_t* n = reinterpret_cast<const uint8_t*>(ic->ic_country.cc_iso);
    // For example 'U', 'S', ' ' (0x55, 0x53, 0x20) gives 0x00205355.
    uint32_t iso = (uint32_t)n[0] | (uint32_t)n[1] << 8 | (uint32_t)n[2] << 16;
    wlan_for_each_vap(ic, notify_one, &iso);
}

// With cc zero, a name equal to the current string in all three bytes succeeds without touching
// the device, and a null name does so unless COUNTRY_REAPPLY is set. A nonzero cc goes to the
// device each time.
int32_t set_country_core(wlan_dev_t ic, const char* iso_name, uint16_t cc, uint32_t flags)
{
    struct ieee80211_country_state* cs = &ic->ic_country_state;
    if (cc == 0) {
        if (iso_name) {
            char want[3];
            country_bytes(iso_name, want);
            if (memcmp(want, cs->cs_ie_str, 3) == 0)
                return 0;
        } else if (!(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_REAPPLY)) {
            return 0;
        }
    }
    // Cleared before the device is asked, so a refused request leaves no pending reapply behind.
    ic->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_REAPPLY;
    if (!ic->ic_set_country)
        return kInvalidParameter;
    int32_t rc = ic->ic_set_country(ic, iso_name, cc, flags);
    if (rc != 0)
        return rc;
    // The order matters: the element builder reads both cs_ie_str and the channel table, so the
    // new country, the new channel list and the string must be in place before rebuild_all.
    refresh_current_country(ic);
    ieee80211_chan_list_setup(ic, 0);
    memcpy(cs->cs_ie_str, ic->ic_country.cc_iso, 3);
    rebuild_all(ic);
    // Tested only after the rebuild, because ieee80211_build_country_ie sets or clears COUNTRY_IE.
    if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_IE)
        ic->ic_flags_ext |= IEEE80211_FEXT_COUNTRY_REAPPLY;
    notify_country_changed(ic);
    return 0;
}

// Folds each failure into one status and keeps COUNTRY_SET true only after a success that named a
// country, by code or by at least two characters. An empty or null name with cc zero clears it.
int32_t set_country(wlan_dev_t ic, const char* iso_name, uint16_t cc, uint32_t flags)
{
    if (set_country_core(ic, iso_name, cc, flags) != 0) {
        ic->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_SET;
        return kInvalidParameter;
    }
    if (cc != 0 || (iso_name && iso_name[0] && iso_name[1]))
        ic->ic_flags_ext |= IEEE80211_FEXT_COUNTRY_SET;
    else
        ic->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_SET;
    return 0;
}

void set_spectrum_from(wlan_dev_t ic, const struct ieee80211_node* ap)
{
    if (ap->ni_capinfo & kCapSpectrumMgmt)
        ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
}

}  // namespace

int32_t wlan_set_country(wlan_dev_t ic, const char* iso_name, uint16_t cc, uint32_t flags)
{
    return set_country(ic, iso_name, cc, flags);
}

int32_t wlan_set_country_code(wlan_dev_t ic, const char* iso_name, uint16_t cc, uint32_t flags)
{
    if (ic->ic_country_ie_mode == 0)
        return kInvalidParameter;
    return set_country(ic, iso_name, cc, flags);
}

// The empty name makes set_country drop COUNTRY_SET whether or not the device accepts it; the
// option is zeroed in both cases.
int ieee80211_country_reset(wlan_dev_t ic)
{
    set_country(ic, "", 0, 0);
    ic->ic_country_state.cs_option = 0;
    return 0;
}

void ieee80211_build_country_ie(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    uint8_t* ie = vap->iv_country_ie;
    const char* str = ic->ic_country_state.cs_ie_str;
    if (country_string_empty(str)) {
        // A zero length marks "no element" for ieee80211_add_country_ie.
        ie[1] = 0;
        ic->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_IE;
        return;
    }
    ic->ic_flags_ext |= IEEE80211_FEXT_COUNTRY_IE;
    memset(ie, 0, IEEE80211_COUNTRY_IE_BUF);
    ie[0] = kElemCountry;
    ie[1] = 3;
    memcpy(ie + 2, str, 3);
    const uint32_t band = vap_band(vap);
    vap->iv_country_ie_band = band;

    uint8_t seen[32] = {};
    uint8_t* triplet = nullptr;
    uint8_t prev = 0;
    int32_t n = ic->ic_nchans;
    if (n < 0)
        n = 0;
    if (n > IEEE80211_CHAN_MAX)
        n = IEEE80211_CHAN_MAX;
    for (int32_t i = 0; i < n; i++) {
        const struct ieee80211_chan* c = &ic->ic_channels[i];
        // Several records can share one channel number. The number is marked before the width
        // test, so its first record in this band decides for the later ones.
        if (!(c->ic_flags & band) || ieee80211_chan_bit_isset(seen, c->ic_ieee))
            continue;
        seen[c->ic_ieee >> 3] |= (uint8_t)(1u << (c->ic_ieee & 7));
        if (c->ic_flags & kExcludedChannels)
            continue;
        // A triplet is first channel, count, power. Channels 1 to 11 at one power become the
        // single triplet 1, 11, power, while 36 and 40 are not adjacent numbers and get one each.
        if (triplet && c->ic_ieee == (uint8_t)(prev + 1) && c->ic_maxregpower == triplet[2]) {
            triplet[1]++;
        } else {
            // The element ends where its buffer does (room kept for the pad).
            if (2u + ie[1] + 3u + 1u > IEEE80211_COUNTRY_IE_BUF)
                break;
            triplet = ie + 2 + ie[1];
            triplet[0] = c->ic_ieee;
            triplet[1] = 1;
            triplet[2] = c->ic_maxregpower;
            ie[1] = (uint8_t)(ie[1] + 3);
        }
        prev = c->ic_ieee;
    }
    // The body must have even length: one triplet gives 3 + 3 = 6 and no pad, two give 9 and a
    // zero byte makes it 10.
    if (ie[1] & 1) {
        ie[2 + ie[1]] = 0;
        ie[1]++;
    }
}

// Returns the position after the element, or frm unchanged when there is none. The caller must
// have room for up to IEEE80211_COUNTRY_IE_BUF bytes.
uint8_t* ieee80211_add_country_ie(uint8_t* frm, wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    memcpy(ic->ic_country_state.cs_ie_str, ic->ic_country.cc_iso, 3);
    // The element lists one band's channels, so a VAP that has moved to the other band needs a new
    // one.
    if (vap->iv_country_ie_band != vap_band(vap))
        ieee80211_build_country_ie(vap);
    const uint8_t len = vap->iv_country_ie[1];
    if (len == 0)
        return frm;
    memcpy(frm, vap->iv_country_ie, (size_t)len + 2);
    return frm + len + 2;
}

void ieee80211_update_country_from_ap(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    const struct ieee80211_node* ap = vap->iv_bss;
    // Starts from off; the paths that return early below without calling set_spectrum_from leave
    // it off.
    ic->ic_feature_flags &= ~IEEE80211_FEAT_SPECTRUM_MGMT;
    if (!ap)
        return;
    const uint8_t* theirs = ap->ni_country;
    if (ic->ic_country_ie_mode) {
        // Same country by its first two letters: nothing is rebuilt, but the reapply flag lets a
        // later request with a null name and cc zero through to the device.
        if ((ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_SET) &&
            memcmp(theirs, ic->ic_country_state.cs_ie_str, 2) == 0) {
            set_spectrum_from(ic, ap);
            ic->ic_flags_ext |= IEEE80211_FEXT_COUNTRY_REAPPLY;
            return;
        }
        if (theirs[0] && theirs[0] != ' ' && theirs[1] && theirs[1] != ' ') {
            // Here the radio keeps its own country, and the elements are rebuilt only if the
            // access point's three bytes equal it.
            if (ic->ic_feature_flags & IEEE80211_FEAT_KEEP_COUNTRY) {
                refresh_current_country(ic);
                if (memcmp(theirs, ic->ic_country.cc_iso, 3) != 0)
                    return;
                rebuild_all(ic);
            } else {
                if (ic->ic_flags_ext & IEEE80211_FEXT_NO_COUNTRY_IE)
                    return;
                // set_country takes a C string, so the three element bytes need a terminator.
                char name[4] = {(char)theirs[0], (char)theirs[1], (char)theirs[2], 0};
                if (set_country(ic, name, 0, 0) != 0)
                    return;
            }
        }
    } else if (!(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_IE)) {
        memcpy(ic->ic_country_state.cs_ie_str, ic->ic_country.cc_iso, 3);
        rebuild_all(ic);
    }
    set_spectrum_from(ic, ap);
}

int ieee80211_get_country_ie_mode(wlan_dev_t ic)
{
    if (ic->ic_flags_ext & IEEE80211_FEXT_NO_COUNTRY_IE)
        return 0;
    return ic->ic_country_ie_mode;
}

// Writes exactly three bytes and no terminator.
int ieee80211_get_country_code(wlan_dev_t ic, char* iso_name)
{
    memcpy(iso_name, ic->ic_country.cc_iso, 3);
    return 0;
}

void ieee80211_set_country_isoname(wlan_dev_t ic, const uint8_t* name, uint32_t len)
{
    struct ieee80211_country_state* cs = &ic->ic_country_state;
    if (!name)
        len = 0;
    if (len > IEEE80211_ISONAME_MAX)
        len = IEEE80211_ISONAME_MAX;
    memset(cs->cs_isoname, 0, sizeof(cs->cs_isoname));
    if (len)
        memcpy(cs->cs_isoname, name, len);
    cs->cs_isoname_len = (uint8_t)len;
}

int ieee80211_set_regdomain(wlan_dev_t ic, uint16_t regdomain)
{
    if (!ic->ic_set_regdomain)
        return kInvalidParameter;
    // Recorded only once the device accepts it, so the getter reports the last accepted domain; a
    // device error is passed on unchanged.
    int rc = ic->ic_set_regdomain(ic, regdomain);
    if (rc == 0)
        ic->ic_country_state.cs_regdomain = regdomain;
    return rc;
}

uint16_t ieee80211_get_regdomain(wlan_dev_t ic) { return ic->ic_country_state.cs_regdomain; }

int ieee80211_check_channel(wlan_dev_t ic, struct ieee80211_chan* chan)
{
    return ic->ic_check_channel ? ic->ic_check_channel(ic, chan) : 0;
}

uint8_t ieee80211_get_ctl_by_country(wlan_dev_t ic, const uint8_t* iso_name, int is_2ghz)
{
    return ic->ic_get_ctl_by_country ? ic->ic_get_ctl_by_country(ic, iso_name, is_2ghz) : 0;
}

int ieee80211_set_country_option(wlan_dev_t ic, uint8_t value)
{
    if (ic->ic_country_ie_mode == 0)
        return kInvalidParameter;
    ic->ic_country_state.cs_option = value;
    return 0;
}

uint8_t ieee80211_get_country_option(wlan_dev_t ic) { return ic->ic_country_state.cs_option; }
