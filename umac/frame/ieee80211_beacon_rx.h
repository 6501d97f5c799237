// Beacon and probe response receive: the body parser behind the scan table,
// the phy mode a BSS's elements announce, and the receive entry that feeds
// the scan table and the per-mode beacon processing.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct scan_entry_parameters;
struct ieee80211_scan_entry;
struct ieee80211_rx_status;
struct wbuf;

/* Beacon and probe response body layout. */
#define IEEE80211_BCN_TSF_OFF 0
#define IEEE80211_BCN_INTVAL_OFF 8
#define IEEE80211_BCN_CAPINFO_OFF 10
#define IEEE80211_BCN_IE_OFF 12

/* Parses a body (behind the 24-byte header) into *params: 0, 0xC000000D
   refused, 0x3FFFFFF3 a leaked beacon on a vap that ignores them. The
   element pointers point into body. */
int32_t ieee80211_parse_beacon(wlan_if_t vap, uint8_t* body, const uint8_t* hdr, uint32_t len, uint32_t subtype,
                               struct scan_entry_parameters* params);
/* Phy mode (0..12) of a BSS from its rate elements and HT bodies. */
uint32_t ieee80211_parse_beacon_phymode(wlan_dev_t ic, const uint8_t* rates, const uint8_t* xrates,
                                        const uint8_t* htcap, const uint8_t* htinfo);
/* The receive entry of beacons and probe responses; 0. */
int ieee80211_recv_beacon(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                          struct ieee80211_rx_status* rs);
void ieee80211_recv_beacon_ibss(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                                struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se);

/* Per-mode beacon processing of other units. */
void ieee80211_recv_beacon_sta(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                               struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se);
void ieee80211_recv_beacon_ap(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                              struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se);
void ieee80211_recv_beacon_btamp(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                                 struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se);
/* The offset between the BSS's TSF (the beacon's time stamp) and the
   receive time stamp, kept in the vap; a change beyond 80 us is told to the
   resource manager (and a Wi-Fi Direct client). DISPATCH. */
void ieee80211_vap_compute_tsf_offset(wlan_if_t vap, struct wbuf* wbuf, struct ieee80211_rx_status* rs);
/* The ad hoc MLME's merge and join notices. */
void ieee80211_mlme_adhoc_merge_start(struct ieee80211_node* ni);
void ieee80211_mlme_adhoc_merge_completion(struct ieee80211_node* ni);
void ieee80211_mlme_adhoc_join_indication(struct ieee80211_node* ni, struct wbuf* wbuf);
void ieee80211_mlme_join_complete_adhoc(struct ieee80211_node* ni);
