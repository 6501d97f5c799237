// The MAC access list of an access-point vap: open, allow-list or deny-list
// policy over addresses kept in insertion order and in 32 hash buckets.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

#define IEEE80211_MACCMD_POLICY_OPEN 0
#define IEEE80211_MACCMD_POLICY_ALLOW 1
#define IEEE80211_MACCMD_POLICY_DENY 2
#define IEEE80211_MACCMD_FLUSH 3
#define IEEE80211_MACCMD_DETACH 4

/* 0 (also when present) or -0xC000009A. */
int ieee80211_mac_acl_attach(wlan_if_t vap);
/* 0, or -0xC001001D without a list. */
int ieee80211_mac_acl_detach(wlan_if_t vap);
/* 0, -0xC001001D when listed already, -0xC000009A out of memory; creates the list. */
int ieee80211_mac_acl_add(wlan_if_t vap, const uint8_t* mac);
/* 0, or -0xC000000D without a list. */
int ieee80211_mac_acl_flush(wlan_if_t vap);
/* 0, -0xC000000D for a policy above 2, or the attach failure. */
int ieee80211_mac_acl_set_policy(wlan_if_t vap, int policy);
/* Policies 0..2, flush, detach; 0 always. */
int ieee80211_mac_acl_command(wlan_if_t vap, int command);
/* 1 admit, 0 refuse. */
int ieee80211_mac_acl_check(wlan_if_t vap, const uint8_t* mac);
