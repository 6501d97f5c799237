// Single-bit accessors of the vap's flag words (null-safe: a null vap reads
// 0 and is not changed), the radio's HT flag word, the hardware beacon
// processing queries and the BSS node's SSID. The vap's words change
// interlocked: the state machine changes bits of the same words from other
// contexts.
#include <cstring>

#include "umac/node/ieee80211_node.h"
#include "umac/vap/ieee80211_vap_param.h"
#include "umac/vap/ieee80211_vap_create.h"

// Generates the vap's bit accessors from three macros and adds a few plain queries on the radio
// and the BSS node. The table of macro uses decides which accessors exist, and not every bit has
// all three: bit 14 can be set and cleared here but not tested. Each generated function does one
// atomic operation on a whole word, so a change to a neighbouring bit at the same moment is not
// lost. The plain functions after the table do not check for null.
#define VAP_FLAG_SET(name, word, bit)                                          \
    void ieee80211_vap_set_##name(wlan_if_t vap)                               \
    {                                                                          \
        if (vap)                                                               \
            __atomic_fetch_or(&vap->word, (uint32_t)(bit), __ATOMIC_SEQ_CST);  \
    }
// The cast comes before the complement, so the mask has the full 32 bits: for a bit of 0x2 it is
// 0xFFFFFFFD, which leaves every other bit alone.
#define VAP_FLAG_CLEAR(name, word, bit)                                        \
    void ieee80211_vap_clear_##name(wlan_if_t vap)                             \
    {                                                                          \
        if (vap)                                                               \
            __atomic_fetch_and(&vap->word, ~(uint32_t)(bit), __ATOMIC_SEQ_CST); \
    }
// Takes the full function name, where the set and clear macros add their own prefix. The && binds
// tighter than the ?:, so a null vap yields 0 without a load.
#define VAP_FLAG_TEST(fn, word, bit) \
    int fn(wlan_if_t vap) { return vap && (__atomic_load_n(&vap->word, __ATOMIC_SEQ_CST) & (bit)) ? 1 : 0; }

VAP_FLAG_SET(spectrum_mgmt, iv_flags_ext2, IEEE80211_FEXT2_SPECTRUM_MGMT)
VAP_FLAG_CLEAR(spectrum_mgmt, iv_flags_ext2, IEEE80211_FEXT2_SPECTRUM_MGMT)
VAP_FLAG_TEST(ieee80211_vap_spectrum_mgmt_enabled, iv_flags_ext2, IEEE80211_FEXT2_SPECTRUM_MGMT)
VAP_FLAG_CLEAR(flagext2_bit1, iv_flags_ext2, IEEE80211_FEXT2_BIT1)
VAP_FLAG_TEST(ieee80211_vap_flagext2_bit1_is_set, iv_flags_ext2, IEEE80211_FEXT2_BIT1)
VAP_FLAG_SET(ignore_other_chan_beacons, iv_flags_ext2, IEEE80211_FEXT2_IGNORE_OTHER_CHAN_BCN)
VAP_FLAG_CLEAR(ignore_other_chan_beacons, iv_flags_ext2, IEEE80211_FEXT2_IGNORE_OTHER_CHAN_BCN)
VAP_FLAG_SET(flagext2_bit9, iv_flags_ext2, IEEE80211_FEXT2_BIT9)
VAP_FLAG_CLEAR(flagext2_bit9, iv_flags_ext2, IEEE80211_FEXT2_BIT9)
VAP_FLAG_TEST(ieee80211_vap_flagext2_bit9_is_set, iv_flags_ext2, IEEE80211_FEXT2_BIT9)
VAP_FLAG_SET(rrm_flag, iv_flags_ext2, IEEE80211_FEXT2_RRM)
VAP_FLAG_CLEAR(rrm_flag, iv_flags_ext2, IEEE80211_FEXT2_RRM)
VAP_FLAG_SET(bss_transition, iv_flags_ext2, IEEE80211_FEXT2_BSS_TRANSITION)
VAP_FLAG_CLEAR(bss_transition, iv_flags_ext2, IEEE80211_FEXT2_BSS_TRANSITION)
VAP_FLAG_SET(radar_check, iv_flags_ext2, IEEE80211_FEXT2_RADAR_CHECK)
VAP_FLAG_CLEAR(radar_check, iv_flags_ext2, IEEE80211_FEXT2_RADAR_CHECK)
VAP_FLAG_SET(flagext2_bit14, iv_flags_ext2, IEEE80211_FEXT2_BIT14)
VAP_FLAG_CLEAR(flagext2_bit14, iv_flags_ext2, IEEE80211_FEXT2_BIT14)
VAP_FLAG_SET(keep_beacon, iv_state_flags, IEEE80211_VAP_KEEP_BEACON)
VAP_FLAG_CLEAR(keep_beacon, iv_state_flags, IEEE80211_VAP_KEEP_BEACON)
VAP_FLAG_SET(sta_option, iv_state_flags, IEEE80211_VAP_STA_OPTION)
VAP_FLAG_CLEAR(sta_option, iv_state_flags, IEEE80211_VAP_STA_OPTION)
VAP_FLAG_TEST(ieee80211_vap_sta_option_is_set, iv_state_flags, IEEE80211_VAP_STA_OPTION)

void ieee80211_ic_htflags_clear(wlan_dev_t ic, uint16_t bits) { ic->ic_htflags &= ~(uint32_t)bits; }

// True when at least one of the given bits is set, not all: flags of 0x5 tested with 0x6 give 1.
int ieee80211_ic_htflags_test(wlan_dev_t ic, uint16_t bits) { return (ic->ic_htflags & bits) ? 1 : 0; }

int wlan_get_hwbeaconproc_active(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    // The callback is optional; a radio that does not provide it reads as 0, as in the next
    // function.
    return ic->ic_get_hwbeaconproc_active ? ic->ic_get_hwbeaconproc_active(ic) : 0;
}

int wlan_get_hwbeaconproc_state(wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    return ic->ic_get_hwbeaconproc_flag ? ic->ic_get_hwbeaconproc_flag(ic) : 0;
}

void wlan_vap_get_bss_ssid(wlan_if_t vap, struct wlan_ssid_entry* out)
{
    const struct ieee80211_node* ni = vap->iv_bss;
    uint32_t len = ni ? ni->ni_esslen : 0;
    // Cuts the length to the room in the caller's entry, and out->len reports the cut length.
    if (len > sizeof(out->ssid))
        len = sizeof(out->ssid);
    out->len = len;
    // A non-zero length implies that ni is not null. With length 0 the ssid bytes keep their old
    // content, and no terminator is added, so readers must go by out->len.
    if (len)
        memcpy(out->ssid, ni->ni_essid, len);
}

int ieee80211_vap_is_ind_vap(wlan_if_t vap) { return vap->iv_mgmt_rx.ind_vap ? 1 : 0; }
