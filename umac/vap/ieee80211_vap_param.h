// Numbered vap parameters, the desired-SSID list, the channel list for the
// operating system, the channel-switch request, the debug mask and the
// feature query.
#pragma once

#include <cstdint>

#include "umac/channel/ieee80211_channel.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_create.h"

#define IEEE80211_SSID_MAXLEN 32
#define IEEE80211_SCAN_LIST_MAX 255

/* The parameter's value; 0 for an id not in the table. */
uint32_t wlan_vap_param_get(wlan_if_t vap, uint32_t id);
/* 0 or an NT status; an id not in the table is ignored (0). */
int wlan_vap_param_set(wlan_if_t vap, uint32_t id, uint32_t value);

/* wlan_set_desired_ssidlist (ieee80211_vap_create.h): 0; 0x80000005 for
   more than 20 entries; 0xC000000D for an entry longer than 32 bytes. The
   stored list is unchanged on a refusal. */
/* Entries copied, or 0x80000005 when capacity is below the stored count. */
int wlan_get_desired_ssidlist(wlan_if_t vap, struct wlan_ssid_entry* ssids, uint32_t capacity);
int wlan_get_desired_ssidlist_wrap(wlan_if_t vap, struct wlan_ssid_entry* ssids, uint32_t capacity);
/* 0 and *out = entry n; 0x80000005 when n is past the count or the list. */
int wlan_get_desired_ssid(wlan_if_t vap, uint32_t n, struct wlan_ssid_entry** out);
/* The channel list for the operating system: one entry per number and
   band (half- and quarter-rate channels each their own), flags joined; 0. */
int wlan_get_channel_scan_list(wlan_if_t vap, struct ieee80211_chan* entries, uint32_t* count);
/* Announces a switch to channel ieee after count beacons when the channel
   exists with the current channel's mode; 0. */
int wlan_set_chanswitch(wlan_if_t vap, int ieee, int count);
/* wlan_set_debug_flags (ieee80211_vap_create.h) writes every bit of the
   mask into the vap's and the radio's print masks. */
/* 0 or 1 for query types 0..4. */
int wlan_vap_feature_query(wlan_dev_t ic, uint32_t type);

/* Single-bit accessors of the vap's flag words; a null vap reads 0 and is
   not changed. */
void ieee80211_vap_set_spectrum_mgmt(wlan_if_t vap);
void ieee80211_vap_clear_spectrum_mgmt(wlan_if_t vap);
int ieee80211_vap_spectrum_mgmt_enabled(wlan_if_t vap);
void ieee80211_vap_clear_flagext2_bit1(wlan_if_t vap);
int ieee80211_vap_flagext2_bit1_is_set(wlan_if_t vap);
void ieee80211_vap_set_ignore_other_chan_beacons(wlan_if_t vap);
void ieee80211_vap_clear_ignore_other_chan_beacons(wlan_if_t vap);
void ieee80211_vap_set_flagext2_bit9(wlan_if_t vap);
void ieee80211_vap_clear_flagext2_bit9(wlan_if_t vap);
int ieee80211_vap_flagext2_bit9_is_set(wlan_if_t vap);
void ieee80211_vap_set_rrm_flag(wlan_if_t vap);
void ieee80211_vap_clear_rrm_flag(wlan_if_t vap);
void ieee80211_vap_set_bss_transition(wlan_if_t vap);
void ieee80211_vap_clear_bss_transition(wlan_if_t vap);
void ieee80211_vap_set_radar_check(wlan_if_t vap);
void ieee80211_vap_clear_radar_check(wlan_if_t vap);
void ieee80211_vap_set_flagext2_bit14(wlan_if_t vap);
void ieee80211_vap_clear_flagext2_bit14(wlan_if_t vap);
void ieee80211_vap_set_keep_beacon(wlan_if_t vap);
void ieee80211_vap_clear_keep_beacon(wlan_if_t vap);
void ieee80211_vap_set_sta_option(wlan_if_t vap);
void ieee80211_vap_clear_sta_option(wlan_if_t vap);
int ieee80211_vap_sta_option_is_set(wlan_if_t vap);

/* The radio's HT flag word (0x1 short GI at 40 MHz allowed, 0x2 at 20 MHz);
   the test is non-zero when any of the bits is set. */
void ieee80211_ic_htflags_clear(wlan_dev_t ic, uint16_t bits);
int ieee80211_ic_htflags_test(wlan_dev_t ic, uint16_t bits);

/* The radio's hardware beacon processing: in use, and switched off by
   configuration. 0 when the radio has no such method. */
int wlan_get_hwbeaconproc_active(wlan_if_t vap);
int wlan_get_hwbeaconproc_state(wlan_if_t vap);

/* The BSS node's SSID (at most 32 bytes); length 0 without a BSS node. */
void wlan_vap_get_bss_ssid(wlan_if_t vap, struct wlan_ssid_entry* out);
