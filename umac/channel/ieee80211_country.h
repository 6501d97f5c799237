// The radio's country: setting it (from the operating system, the
// configuration or, with 802.11d, the access point joined), the regulatory
// domain, each vap's Country element and the country-change notification.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_chan;

/* Sets the country unconditionally: country string (two letters and the
   environment byte " ", "O" or "I"; null: by the code) or code. 0 or
   0xC000000D (the device refused it; the country is unchanged). */
int32_t wlan_set_country(wlan_dev_t ic, const char* iso_name, uint16_t cc, uint32_t flags);
/* As wlan_set_country, refused with 0xC000000D while 802.11d is off. */
int32_t wlan_set_country_code(wlan_dev_t ic, const char* iso_name, uint16_t cc, uint32_t flags);
/* Back to the default country (empty string, code 0); clears the 802.11d
   option byte. 0. */
int ieee80211_country_reset(wlan_dev_t ic);
/* After joining an infrastructure or ad hoc network: with 802.11d the
   access point's country may be adopted; spectrum management follows its
   capability. */
void ieee80211_update_country_from_ap(wlan_if_t vap);
/* (Re)builds the vap's Country element from the radio's channel list. */
void ieee80211_build_country_ie(wlan_if_t vap);
/* Copies the vap's Country element at frm (rebuilt first when the band of
   the BSS channel changed); the position after it (at most 256 bytes). */
uint8_t* ieee80211_add_country_ie(uint8_t* frm, wlan_if_t vap);
/* The 802.11d mode; 0 while adoption from access points is disabled. */
int ieee80211_get_country_ie_mode(wlan_dev_t ic);
/* The current country's ISO name (3 bytes). 0. */
int ieee80211_get_country_code(wlan_dev_t ic, char* iso_name);
/* Stores the name the device's channel-list set-up reports (at most 10
   bytes; longer names are cut). */
void ieee80211_set_country_isoname(wlan_dev_t ic, const uint8_t* name, uint32_t len);
/* The result of ic_set_regdomain; on 0 the domain is kept. */
int ieee80211_set_regdomain(wlan_dev_t ic, uint16_t regdomain);
uint16_t ieee80211_get_regdomain(wlan_dev_t ic);
int ieee80211_check_channel(wlan_dev_t ic, struct ieee80211_chan* chan);
uint8_t ieee80211_get_ctl_by_country(wlan_dev_t ic, const uint8_t* iso_name, int is_2ghz);
/* The 802.11d option byte: stored only while 802.11d is on. 0 or
   0xC000000D. */
int ieee80211_set_country_option(wlan_dev_t ic, uint8_t value);
uint8_t ieee80211_get_country_option(wlan_dev_t ic);
