// The scanner, scan tables and AP lists as the radio and vap code attach and
// detach them.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scanner;
struct ieee80211_scan_table;
struct ieee80211_aplist_config;
struct ieee80211_candidate_aplist;

typedef int (*ieee80211_scan_vap_ready_fn)(wlan_if_t vap);
typedef int (*ieee80211_scan_radio_test_fn)(wlan_dev_t ic);

/* Creates the scanner into *scanner; 0 or a negated status. */
int ieee80211_scan_attach(struct ieee80211_scanner** scanner, wlan_dev_t ic, void* osdev,
                          ieee80211_scan_vap_ready_fn vap_ready, ieee80211_scan_radio_test_fn txq_empty,
                          ieee80211_scan_radio_test_fn no_tx_pending);
/* Registers the scanner with the resource manager once that exists. */
void ieee80211_scan_attach_complete(struct ieee80211_scanner* scanner);
void ieee80211_scan_detach_prepare(struct ieee80211_scanner* scanner);
int ieee80211_scan_detach(struct ieee80211_scanner** scanner);
/* Rebuilds the scanner's all-channel list from the radio's channels. */
void ieee80211_scan_init_all_channels(struct ieee80211_scanner* scanner);

/* The radio has no radio-level scan table: both store null. */
int ieee80211_scan_table_ic_attach(wlan_dev_t ic, struct ieee80211_scan_table** state);
int ieee80211_scan_table_ic_detach(wlan_dev_t ic, struct ieee80211_scan_table** state);
/* A vap's scan table: 0 or a negated status. */
int ieee80211_scan_table_vattach(wlan_if_t vap, struct ieee80211_scan_table** table, void* osdev);
int ieee80211_scan_table_vdetach(wlan_if_t vap, struct ieee80211_scan_table** table, void* osdev);

int ieee80211_candidate_aplist_create(struct ieee80211_candidate_aplist** list, wlan_if_t vap,
                                      struct ieee80211_scan_table* table, struct ieee80211_scanner* scanner,
                                      void* osdev);
int ieee80211_candidate_aplist_delete(struct ieee80211_candidate_aplist** list);
int ieee80211_aplist_config_create(struct ieee80211_aplist_config** config, void* osdev);
int ieee80211_aplist_config_delete(struct ieee80211_aplist_config** config);
void ieee80211_aplist_config_init(struct ieee80211_aplist_config* config);
