// The vap's candidate AP list: the scan entries it may join, best first.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;
struct ieee80211_scan_table;
struct ieee80211_rate_set;

#define IEEE80211_CANDIDATE_MAX 32

/* The vap's list; no lock: one context at a time builds, reads and frees it
   (the connection machine's queue, or the station port's serialised paths). */
struct ieee80211_candidate_aplist {
    wlan_if_t cl_vap;
    struct ieee80211_scan_table* cl_scan_table;
    void* cl_osdev;                                                  /* kdl_mem_handle of the allocation */
    struct ieee80211_scan_entry* cl_entries[IEEE80211_CANDIDATE_MAX]; /* one reference each while listed */
    uint32_t cl_count;
};

/* Fills the vap's list from its scan table, first dropping what a previous
   build still holds; the current AP is ranked as such. PASSIVE or DISPATCH. */
void wlan_candidate_list_build(wlan_if_t vap, int high_cost_check, struct ieee80211_scan_entry* current_ap,
                               uint32_t max_age_ms);
void ieee80211_candidate_aplist_build(struct ieee80211_candidate_aplist* list, int high_cost_check,
                                      struct ieee80211_scan_entry* current_ap, uint32_t max_age_ms);
uint32_t wlan_candidate_list_count(wlan_if_t vap);
uint32_t ieee80211_candidate_aplist_count(struct ieee80211_candidate_aplist* list);
/* The entry at the index, or null when the index is not below the count;
   the list keeps its reference. */
struct ieee80211_scan_entry* wlan_candidate_list_get(wlan_if_t vap, uint32_t index);
struct ieee80211_scan_entry* ieee80211_candidate_aplist_get(struct ieee80211_candidate_aplist* list, uint32_t index);
/* Drops the list's references; the count becomes 0. */
void wlan_candidate_list_free(wlan_if_t vap);
void ieee80211_candidate_list_free(struct ieee80211_candidate_aplist* list);
/* 1 with the first matching entry of the scan table in *out (a reference
   taken for the caller), else 0. Nothing is ranked. */
int wlan_candidate_list_get_first_match(wlan_if_t vap, int high_cost_check, struct ieee80211_scan_entry** out,
                                        uint32_t max_age_ms);
int ieee80211_candidate_aplist_get_first_match(struct ieee80211_candidate_aplist* list, int high_cost_check,
                                               struct ieee80211_scan_entry** out, uint32_t max_age_ms);
/* Moves the first entry of the BSSID to the front and boosts it. */
void wlan_candidate_list_prioritize_bssid(wlan_if_t vap, const uint8_t* bssid);
void ieee80211_candidate_aplist_prioritize_bssid(struct ieee80211_candidate_aplist* list, const uint8_t* bssid);
/* 1 when the Mobility Domain element (whole element, or null) matches the
   radio's own, else 0. */
int wlan_candidate_aplist_match_mobility_domain(wlan_if_t vap, const uint8_t* mdie);
int ieee80211_candidate_aplist_match_mobility_domain(wlan_if_t vap, const uint8_t* mdie);
/* True when the entry may be joined; with rank set its score, rank and
   utility are written. DISPATCH (under the scan table's lock). */
bool ieee80211_candidate_aplist_match_entry(struct ieee80211_scan_entry* se, wlan_if_t vap, uint32_t max_age_ms,
                                            int high_cost_check, int rank, struct ieee80211_scan_entry* current_ap);
/* The Supported Rates body then the extended ones (whole elements; xrates
   may be null) into out, at most 36 rates. */
void ieee80211_candidate_aplist_merge_rates(const uint8_t* rates, const uint8_t* xrates,
                                            struct ieee80211_rate_set* out);
/* Table-walk callback: clears a stale failure mark (time 0 or older than
   the bad-AP time-out); arg is the vap. 0. */
int ieee80211_aplist_clear_stale_failure(void* arg, struct ieee80211_scan_entry* se);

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
