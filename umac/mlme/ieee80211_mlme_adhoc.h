// The ad hoc (IBSS) MLME as its owner and the BSS operations call it.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;
struct ieee80211_aplist_config;

/* Joins the IBSS of the entry: 0 (completion slot 1 follows), 0xC000000D on
   a channel without IBSS, or the error of a step. */
int32_t wlan_mlme_join_adhoc(wlan_if_t vap, struct ieee80211_scan_entry* se, uint32_t timeout_ms);
/* Creates an IBSS: 0 (up), 0x3FDCDFFF (slot 1 follows the grant),
   0xC000000D without a desired SSID or a usable channel. */
int32_t mlme_create_adhoc_bss(wlan_if_t vap);
int32_t mlme_resume_adhoc_bss(wlan_if_t vap);
/* The vap's address with random bits, never a group address, always
   locally administered. */
void ieee80211_mlme_random_bssid(wlan_if_t vap, uint8_t* bssid);
void ieee80211_mlme_adhoc_leave_indication(struct ieee80211_node* ni, uint16_t reason);
/* A peer's authentication on an IBSS vap (not acting as an access point). */
void mlme_recv_auth_ibss(struct ieee80211_node* ni, uint16_t algorithm, uint16_t seq, uint16_t status);
/* Stops the watchdog, waiting for a running pass. */
void ieee80211_mlme_adhoc_watchdog_stop(wlan_if_t vap);
/* Every peer of the vap (not its BSS node) leaves the node table; joined
   ones are indicated as left (reason 3), after a deauthentication when
   deauth is set and the vap's authentication is neither open nor shared
   key. */
void ieee80211_mlme_adhoc_clear_nodes(wlan_if_t vap, int deauth);
/* The ad hoc part of a BSS stop: the watchdog stops and, with
   IEEE80211_STOP_BSS_F_CLEAR_NODES, the peers leave (deauthenticated with
   IEEE80211_STOP_BSS_F_DEAUTH). */
void ieee80211_mlme_adhoc_stop(wlan_if_t vap, uint32_t flags);
/* Stops the BSS keeping the BSS node, which stays a neighbour. */
void ieee80211_mlme_adhoc_pause(wlan_if_t vap);
/* The last beacon RSSI of the radio's first peer node, 0 without one. */
uint8_t wlan_count_associated(wlan_if_t vap);

/* The AP-list configuration's excluded addresses: 1 when excluded. */
int ieee80211_aplist_is_mac_excluded(struct ieee80211_aplist_config* config, const uint8_t* mac);
