// The vap's candidate AP list: the scan entries it may join, best first.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;

/* Fills the vap's list from its scan table (the list must have been freed);
   the current AP is ranked as such. Body: the candidate list. */
void wlan_candidate_list_build(wlan_if_t vap, int high_cost_check, struct ieee80211_scan_entry* current_ap,
                               uint32_t max_age_ms);
uint32_t wlan_candidate_list_count(wlan_if_t vap);
/* The entry at the index, or null when the index is not below the count. */
struct ieee80211_scan_entry* wlan_candidate_list_get(wlan_if_t vap, uint32_t index);
/* Drops the list's references; the count becomes 0. */
void wlan_candidate_list_free(wlan_if_t vap);
