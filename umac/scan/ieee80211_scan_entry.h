// Scan entries as the protocol core reads them: a scan entry describes one
// BSS heard in beacons and probe responses.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;

/* 6-byte addresses. */
const uint8_t* ieee80211_scan_entry_macaddr(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_bssid(struct ieee80211_scan_entry* se);
/* The channel: may be null or the any-channel value. */
struct ieee80211_chan* ieee80211_scan_entry_channel(struct ieee80211_scan_entry* se);
/* The SSID bytes, their count through len. */
const uint8_t* ieee80211_scan_entry_ssid(struct ieee80211_scan_entry* se, uint8_t* len);
uint16_t ieee80211_scan_entry_capinfo(struct ieee80211_scan_entry* se);
uint8_t ieee80211_scan_entry_erp(struct ieee80211_scan_entry* se);
uint16_t ieee80211_scan_entry_beacon_interval(struct ieee80211_scan_entry* se);
/* The 8-byte time stamp. */
const uint8_t* ieee80211_scan_entry_tsf(struct ieee80211_scan_entry* se);
/* Whole elements (id, length, body), null when absent ... */
const uint8_t* ieee80211_scan_entry_country_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_rates_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_xrates_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_wmeinfo_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_wmeparam_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_rsn_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_wpa_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_wapi_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_kel_ie4(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_cisco_ie_type1(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_oui_000c43_ie(struct ieee80211_scan_entry* se);
/* ... except these two, which point at the element's body inside the
   entry's stored frame (standard element, or vendor form 00:90:4C behind
   its OUI and type byte). */
const uint8_t* ieee80211_scan_entry_htcap_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_htinfo_ie(struct ieee80211_scan_entry* se);

/* The entry's lock and its time stamps cleared under it, for the station's
   beacon-loss handling. Bodies: the scan table. */
void wlan_scan_entry_lock(struct ieee80211_scan_entry* se);
void wlan_scan_entry_unlock(struct ieee80211_scan_entry* se);
void wlan_scan_entry_clear_timestamps(struct ieee80211_scan_entry* se);

/* The entry's reference count (the table holds one): +1 unless already
   255, -1 unless already 0; the new count's low byte. The caller name and
   line are for tracing. Bodies: the scan table. */
uint8_t wlan_scan_entry_reference_inc(struct ieee80211_scan_entry* se, const char* caller, int line);
uint8_t wlan_scan_entry_reference_dec(struct ieee80211_scan_entry* se, const char* caller, int line);
/* Association state with the entry's BSS: 0 none, 1 authenticated,
   2 associated (the next attempt is a reassociation). */
#define IEEE80211_SE_ASSOC_NONE 0
#define IEEE80211_SE_ASSOC_AUTHENTICATED 1
#define IEEE80211_SE_ASSOC_ASSOCIATED 2
uint32_t ieee80211_scan_entry_assoc_state(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_assoc_state(struct ieee80211_scan_entry* se, uint32_t state);
/* Connection bookkeeping the candidate list and the connection state
   machine keep in the entry. Bodies: the scan table. */
uint64_t ieee80211_scan_entry_last_fail_time(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_last_fail_time(struct ieee80211_scan_entry* se, uint64_t ms);
uint64_t ieee80211_scan_entry_last_connect_time(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_last_connect_time(struct ieee80211_scan_entry* se, uint64_t ms);
uint32_t ieee80211_scan_entry_conn_flags(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_conn_flags(struct ieee80211_scan_entry* se, uint32_t flags);
/* The averaged RSSI, 8 bits. */
uint8_t ieee80211_scan_entry_rssi(struct ieee80211_scan_entry* se);
/* Ranking results and inputs of the candidate list. */
int32_t ieee80211_scan_entry_rank(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_rank(struct ieee80211_scan_entry* se, int32_t rank);
int32_t ieee80211_scan_entry_utility(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_utility(struct ieee80211_scan_entry* se, int32_t utility);
int32_t ieee80211_scan_entry_load(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_load(struct ieee80211_scan_entry* se, int32_t load);
uint32_t ieee80211_scan_entry_pref(struct ieee80211_scan_entry* se);
uint8_t ieee80211_scan_entry_demerit(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_demerit(struct ieee80211_scan_entry* se, uint8_t demerit);
uint64_t ieee80211_scan_entry_demerit_time(struct ieee80211_scan_entry* se);
/* The BSS Load element (id, length, body), null when absent. */
const uint8_t* ieee80211_scan_entry_qbssload_ie(struct ieee80211_scan_entry* se);
/* The stored beacon or probe-response body: its length, and a copy into
   buffer (*length in: room, out: bytes copied); 0, or a negated
   invalid-parameter status with *length 0 when the room is short. Bodies:
   the scan table. */
uint32_t wlan_scan_entry_beacon_buf_len(struct ieee80211_scan_entry* se);
int32_t wlan_scan_entry_copy_beacon_buf(struct ieee80211_scan_entry* se, uint8_t* buffer, uint32_t* length);
