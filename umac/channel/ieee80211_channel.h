// The radio's channel table: the channel record and its flags, the set-up
// that derives the supported phy modes, lookups, the default IBSS channel,
// current-channel changes and the wlan_ channel interface.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* Channel flags (ic_flags of a channel). */
#define IEEE80211_CHAN_TURBO 0x00000010
#define IEEE80211_CHAN_CCK 0x00000020
#define IEEE80211_CHAN_OFDM 0x00000040
#define IEEE80211_CHAN_2GHZ 0x00000080
#define IEEE80211_CHAN_5GHZ 0x00000100
#define IEEE80211_CHAN_PASSIVE 0x00000200
#define IEEE80211_CHAN_DYN 0x00000400
#define IEEE80211_CHAN_GFSK 0x00000800
#define IEEE80211_CHAN_DISALLOWED 0x00001000
#define IEEE80211_CHAN_A_EXT 0x00002000
#define IEEE80211_CHAN_HALF 0x00004000
#define IEEE80211_CHAN_QUARTER 0x00008000
#define IEEE80211_CHAN_HT20 0x00010000
#define IEEE80211_CHAN_HT40PLUS 0x00020000
#define IEEE80211_CHAN_HT40MINUS 0x00040000

/* Flag combinations of the phy modes. */
#define IEEE80211_CHAN_A (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM)            /* 0x140 */
#define IEEE80211_CHAN_B (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK)             /* 0xa0 */
#define IEEE80211_CHAN_PUREG (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM)        /* 0xc0 */
#define IEEE80211_CHAN_G (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_DYN)             /* 0x480 */
#define IEEE80211_CHAN_FHSS (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_GFSK)         /* 0x880 */
#define IEEE80211_CHAN_T (IEEE80211_CHAN_A | IEEE80211_CHAN_TURBO)              /* 0x150 */
#define IEEE80211_CHAN_108G (IEEE80211_CHAN_PUREG | IEEE80211_CHAN_TURBO)       /* 0xd0 */
#define IEEE80211_CHAN_11NA_HT20 (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20)    /* 0x10100 */
#define IEEE80211_CHAN_11NG_HT20 (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20)    /* 0x10080 */
#define IEEE80211_CHAN_11NA_HT40PLUS (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS)
#define IEEE80211_CHAN_11NA_HT40MINUS (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40MINUS)
#define IEEE80211_CHAN_11NG_HT40PLUS (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS)
#define IEEE80211_CHAN_11NG_HT40MINUS (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS)

/* Flags compared by a lookup by frequency (PASSIVE and DISALLOWED ignored). */
#define IEEE80211_CHAN_LOOKUP_MASK 0x0007edf0u
/* Band and mode flags kept when a BSS channel is moved to the other band. */
#define IEEE80211_CHAN_BAND_MODE_MASK 0x0007cde0u

/* Extra flags (ic_flagext), set by the adapter. */
#define IEEE80211_CHANEXT_DFS 0x02
#define IEEE80211_CHANEXT_DFS_CLEAR 0x08
#define IEEE80211_CHANEXT_UNAVAILABLE 0x10
#define IEEE80211_CHANEXT_NO_IBSS_START 0x40

#define IEEE80211_CHAN_MAX 255
#define IEEE80211_CHAN_IEEE_INVALID 255

/* One channel of the radio's list; 16 bytes. */
struct ieee80211_chan {
    uint16_t ic_freq;        /* centre frequency, MHz */
    uint32_t ic_flags;       /* IEEE80211_CHAN_ flags, from the device-layer record */
    uint8_t ic_flagext;      /* IEEE80211_CHANEXT_ flags */
    uint8_t ic_ieee;         /* IEEE channel number, 255 invalid */
    uint8_t ic_maxregpower;  /* maximum regulatory transmit power, dBm */
    uint8_t ic_maxpower;     /* device value / 4 */
    uint8_t ic_minpower;     /* device value / 4 */
    uint8_t ic_devval;       /* further device-layer value, unchanged */
};
static_assert(sizeof(struct ieee80211_chan) == 16, "channel record is 16 bytes");
static_assert(offsetof(struct ieee80211_chan, ic_flags) == 4, "channel flags follow the frequency");
static_assert(offsetof(struct ieee80211_chan, ic_devval) == 13, "channel record layout");

/* Radio-internal operations. */
void ieee80211_chan_list_setup(struct ieee80211_radio* ic, int skip_unavailable);
int ieee80211_chan_phymode(const struct ieee80211_chan* c);
struct ieee80211_chan* ieee80211_chan_lookup_freq(struct ieee80211_radio* ic, uint32_t freq, uint32_t flags);
struct ieee80211_chan* ieee80211_chan_lookup_ieee_mode(struct ieee80211_radio* ic, int ieee, uint32_t mode);
struct ieee80211_chan* ieee80211_vap_find_chan_ieee(struct ieee80211_vap* vap, int ieee);
struct ieee80211_chan* ieee80211_pick_default_channel(struct ieee80211_radio* ic);
uint32_t ieee80211_chan_number_to_mhz(uint32_t ieee, uint32_t flags);
int ieee80211_chan_same_band(const struct ieee80211_chan* a, const struct ieee80211_chan* b);
int ieee80211_freq_to_chan_number(struct ieee80211_radio* ic, uint32_t freq, uint32_t flags);
int ieee80211_ic_set_current_channel(struct ieee80211_radio* ic, struct ieee80211_chan* c);
int ieee80211_ic_set_current_mode(struct ieee80211_radio* ic, uint32_t mode, uint32_t opmode);
int ieee80211_ic_current_phymode(struct ieee80211_radio* ic);
int ieee80211_chan_is_5170_5230(const struct ieee80211_chan* c);
int ieee80211_chan_number_valid(uint32_t ieee);
int ieee80211_channel_is_usable(struct ieee80211_radio* ic, uint32_t ieee, int passive_ok);

/* Channel active bitmap (32 bytes, bit n of byte n / 8). */
static inline bool ieee80211_chan_bit_isset(const uint8_t* map, uint32_t n)
{
    return n < 256 && (map[n >> 3] & (1u << (n & 7))) != 0;
}

/* The wlan_ channel interface. */
int wlan_channel_frequency(const struct ieee80211_chan* c);
int wlan_chan_ieee_number(const struct ieee80211_chan* c);
int wlan_chan_dfs_test(const struct ieee80211_chan* c, int flag);
int wlan_chan_is_passive(const struct ieee80211_chan* c);
/* The station's and the access point's names for the same passive-scan test. */
inline int wlan_chan_is_passive_only(const struct ieee80211_chan* c) { return wlan_chan_is_passive(c); }
inline int wlan_chan_flag_0x200(const struct ieee80211_chan* c) { return wlan_chan_is_passive(c); }
/* The extra flags byte the private channel OIDs report. */
inline uint8_t wlan_chan_get_extra_byte(const struct ieee80211_chan* c) { return c->ic_flagext; }
uint8_t wlan_chan_max_regpower(const struct ieee80211_chan* c);
int wlan_chan_phymode(const struct ieee80211_chan* c);
int wlan_channel_is_usable(wlan_dev_t ic, uint32_t ieee, int passive_ok);
/* 1 when the radio has an active channel of that IEEE number (with filter 1
 * also usable by a group owner: no radar or passive-only channel), else 0. */
int wlan_count_channels(wlan_dev_t ic, uint32_t ieee, int filter);
int32_t wlan_get_channel_list(wlan_dev_t ic, uint32_t mode, struct ieee80211_chan** list, uint32_t capacity);
int32_t wlan_get_channel_ieee_list(wlan_dev_t ic, uint32_t mode, uint8_t* list, uint32_t capacity);
int32_t wlan_get_bss_chan_list(wlan_dev_t ic, uint32_t* freqs, uint32_t* count);
struct ieee80211_chan* wlan_get_bss_channel(wlan_if_t vap);
int wlan_vap_bsschan_phymode(wlan_if_t vap);
struct ieee80211_chan* wlan_vap_get_channel(wlan_if_t vap, int current);
int wlan_get_current_phymode(wlan_if_t vap);
int wlan_get_chan_noise(wlan_if_t vap, uint32_t freq, uint32_t flags);
int wlan_get_current_chain_noise_floor(wlan_if_t vap, int a, int b);
int wlan_freq_to_chan_number(wlan_dev_t ic, uint32_t freq, uint32_t flags);
int32_t wlan_set_channel(wlan_if_t vap, int ieee);

/* Automatic channel selection over the spectral event source, which this
   product does not have: the hooks refuse, the handler still works. */
int spectral_eacs_register_handler(wlan_if_t vap);
int spectral_eacs_unregister_handler(wlan_if_t vap);
int spectral_eacs_start(wlan_if_t vap);
void spectral_eacs_event_handler(wlan_if_t vap, int ieee);
