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

/* A (threshold, value) pair of the ranking tables, thresholds descending. */
struct ieee80211_aplist_threshold {
    int32_t threshold;
    int32_t value;
};

/* Linear interpolation between the two pairs around x; at or above the first
   threshold its value, below the last the last value. */
int32_t ieee80211_aplist_interpolate(int32_t x, const struct ieee80211_aplist_threshold* table, int32_t count);
/* The utility table of a PHY mode: 0, or 0x3FFFFFF3 for a mode without one. */
int32_t ieee80211_candidate_aplist_get_utility_table(uint32_t phymode, const struct ieee80211_aplist_threshold** table,
                                                     int32_t* count);
/* The entry's utility, load and rank from its RSSI, hysteresis towards the
   current AP, preference, BSS load and demerit. */
void ieee80211_candidate_aplist_rank_entry(wlan_if_t vap, struct ieee80211_scan_entry* se,
                                           struct ieee80211_scan_entry* current_ap);
/* Best first (utility, then load); the top entry is boosted. */
void ieee80211_candidate_aplist_sort(struct ieee80211_scan_entry** entries, uint32_t count);

/* The data: the eight utility tables and the table of each PHY mode. */
struct ieee80211_aplist_utility_table {
    const struct ieee80211_aplist_threshold* pairs;
    int32_t count;
};
extern const struct ieee80211_aplist_utility_table ieee80211_aplist_utility_tables[8];
extern const struct ieee80211_aplist_threshold ieee80211_aplist_hysteresis_table[5];
/* Index into the utility tables for each PHY mode 0-12, -1 for none. */
extern const int8_t ieee80211_aplist_mode_table[13];
