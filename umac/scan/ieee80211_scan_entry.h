// Scan entries as the protocol core reads them: a scan entry describes one
// BSS heard in beacons and probe responses.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;

/* 6-byte addresses. */
const uint8_t* ieee80211_scan_entry_macaddr(struct ieee80211_scan_entry* se);
const uint8_t* wlan_scan_entry_macaddr(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_bssid(struct ieee80211_scan_entry* se);
/* The channel: may be null or the any-channel value. */
struct ieee80211_chan* ieee80211_scan_entry_channel(struct ieee80211_scan_entry* se);
struct ieee80211_chan* wlan_scan_entry_channel(struct ieee80211_scan_entry* se);
/* The SSID bytes, their count through len. */
const uint8_t* ieee80211_scan_entry_ssid(struct ieee80211_scan_entry* se, uint8_t* len);
const uint8_t* wlan_scan_entry_ssid(struct ieee80211_scan_entry* se, uint8_t* len);
uint16_t ieee80211_scan_entry_capinfo(struct ieee80211_scan_entry* se);
uint8_t ieee80211_scan_entry_erp(struct ieee80211_scan_entry* se);
uint16_t ieee80211_scan_entry_beacon_interval(struct ieee80211_scan_entry* se);
/* The 8-byte time stamp. */
const uint8_t* ieee80211_scan_entry_tsf(struct ieee80211_scan_entry* se);
const uint8_t* wlan_scan_entry_tsf(struct ieee80211_scan_entry* se);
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

const uint8_t* ieee80211_scan_entry_tim_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_csa_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_extcsa_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_quiet_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_mdie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_cisco_ie_type20(struct ieee80211_scan_entry* se);
const uint8_t* wlan_scan_entry_cisco_ie_type20(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_qbssload_ie(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_pwrcnstr_ie(struct ieee80211_scan_entry* se);

/* The entry's lock (raising to DISPATCH) and the aging-out of its two time
   stamps. */
void ieee80211_scan_entry_lock(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_unlock(struct ieee80211_scan_entry* se);
void wlan_scan_entry_lock(struct ieee80211_scan_entry* se);
void wlan_scan_entry_unlock(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_clear_timestamps(struct ieee80211_scan_entry* se);
void wlan_scan_entry_clear_timestamps(struct ieee80211_scan_entry* se);

/* References: +1 unless at 255, -1 unless at 0; the new count's low byte.
   The caller name and line only trace. */
uint8_t ieee80211_scan_entry_reference_inc(struct ieee80211_scan_entry* se, const char* func, int line);
uint8_t ieee80211_scan_entry_reference_dec(struct ieee80211_scan_entry* se, const char* func, int line);
uint8_t wlan_scan_entry_reference_inc(struct ieee80211_scan_entry* se, const char* func, int line);
uint8_t wlan_scan_entry_reference_dec(struct ieee80211_scan_entry* se, const char* func, int line);
uint8_t ieee80211_scan_entry_reference_count(struct ieee80211_scan_entry* se);

/* Averaged RSSI rounded half up; 0 without a sample. */
uint8_t ieee80211_scan_entry_rssi(struct ieee80211_scan_entry* se);
uint8_t wlan_scan_entry_rssi(struct ieee80211_scan_entry* se);
/* ms since the last accepted frame (32-bit). */
uint32_t ieee80211_scan_entry_age(struct ieee80211_scan_entry* se);
uint32_t wlan_scan_entry_age(struct ieee80211_scan_entry* se);
uint32_t ieee80211_scan_entry_phymode(struct ieee80211_scan_entry* se);
uint32_t wlan_scan_entry_phymode(struct ieee80211_scan_entry* se);
int ieee80211_scan_entry_is_ess(struct ieee80211_scan_entry* se);
int ieee80211_scan_entry_privacy(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_beacon_buf(struct ieee80211_scan_entry* se);
uint16_t ieee80211_scan_entry_beacon_buf_len(struct ieee80211_scan_entry* se);
const uint8_t* ieee80211_scan_entry_ie_data(struct ieee80211_scan_entry* se);
uint16_t ieee80211_scan_entry_ie_data_len(struct ieee80211_scan_entry* se);
uint16_t wlan_scan_entry_ie_data_len(struct ieee80211_scan_entry* se);
/* Copies the stored body / elements; too small: 0x3FFFFFF3 (the element
   copy then also reports length 0, the body copy leaves it); a null buffer
   only reports the length. */
uint32_t wlan_scan_entry_beacon_buf_len(struct ieee80211_scan_entry* se);
int32_t wlan_scan_entry_copy_beacon_buf(struct ieee80211_scan_entry* se, uint8_t* buf, uint32_t* len);
int32_t wlan_scan_entry_copy_ie_data(struct ieee80211_scan_entry* se, uint8_t* buf, uint16_t* len);

/* Reads of the stored frame of one subtype (0x80 or 0x50; another:
   0xC000000D, or 0 for the time stamp). */
uint32_t ieee80211_scan_entry_specific_frame_timestamp(struct ieee80211_scan_entry* se, uint32_t subtype);
uint32_t ieee80211_scan_entry_specific_frame_age(struct ieee80211_scan_entry* se, uint32_t subtype);
uint32_t wlan_scan_entry_specific_frame_age(struct ieee80211_scan_entry* se, uint32_t subtype);
int32_t ieee80211_scan_specific_frame_ie_len(struct ieee80211_scan_entry* se, uint32_t subtype, uint16_t* len);
int32_t ieee80211_scan_specific_frame_copy_ie_data(struct ieee80211_scan_entry* se, uint32_t subtype, uint8_t* buf,
                                                   uint16_t* len);
int32_t wlan_scan_specific_frame_ie_len(struct ieee80211_scan_entry* se, uint32_t subtype, uint16_t* len);
int32_t wlan_scan_specific_frame_copy_ie_data(struct ieee80211_scan_entry* se, uint32_t subtype, uint8_t* buf,
                                              uint16_t* len);

/* Connection bookkeeping kept for the candidate list and connection machine.
   Association state with the entry's BSS: */
#define IEEE80211_SE_ASSOC_NONE 0
#define IEEE80211_SE_ASSOC_AUTHENTICATED 1
#define IEEE80211_SE_ASSOC_ASSOCIATED 2   /* the next attempt is a reassociation */
uint32_t ieee80211_scan_entry_assoc_fail_count(struct ieee80211_scan_entry* se);
uint32_t wlan_scan_entry_assoc_fail_count(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_assoc_fail_count(struct ieee80211_scan_entry* se, uint32_t v);
void wlan_scan_entry_set_assoc_fail_count(struct ieee80211_scan_entry* se, uint32_t v);
uint32_t ieee80211_scan_entry_assoc_state(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_assoc_state(struct ieee80211_scan_entry* se, uint32_t v);
void wlan_scan_entry_set_assoc_state(struct ieee80211_scan_entry* se, uint32_t v);
uint64_t ieee80211_scan_entry_last_fail_time(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_last_fail_time(struct ieee80211_scan_entry* se, uint64_t v);
uint64_t ieee80211_scan_entry_last_connect_time(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_last_connect_time(struct ieee80211_scan_entry* se, uint64_t v);
uint8_t ieee80211_scan_entry_demerit(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_demerit(struct ieee80211_scan_entry* se, uint8_t v);
void wlan_scan_entry_set_demerit(struct ieee80211_scan_entry* se, uint8_t v);
uint64_t ieee80211_scan_entry_demerit_time(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_demerit_time(struct ieee80211_scan_entry* se, uint64_t v);
void wlan_scan_entry_set_demerit_time(struct ieee80211_scan_entry* se, uint64_t v);
uint32_t ieee80211_scan_entry_conn_flags(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_conn_flags(struct ieee80211_scan_entry* se, uint32_t v);
int32_t ieee80211_scan_entry_rank(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_rank(struct ieee80211_scan_entry* se, int32_t v);
int32_t ieee80211_scan_entry_utility(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_utility(struct ieee80211_scan_entry* se, int32_t v);
int32_t ieee80211_scan_entry_load(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_load(struct ieee80211_scan_entry* se, int32_t v);
uint32_t ieee80211_scan_entry_pref(struct ieee80211_scan_entry* se);
int ieee80211_scan_entry_is_blocked(struct ieee80211_scan_entry* se);
void ieee80211_scan_entry_set_blocked(struct ieee80211_scan_entry* se, uint64_t time_ms, uint32_t duration_ms);

/* Wi-Fi Direct view of an entry. */
struct ieee80211_scan_p2p_info {
    uint32_t is_p2p;
    struct ieee80211_chan* chan;
    uint8_t dev_addr[IEEE80211_ADDR_LEN];
};
int ieee80211_scan_entry_p2p_info(struct ieee80211_scan_entry* se, struct ieee80211_scan_p2p_info* info);
int wlan_scan_entry_p2p_info(struct ieee80211_scan_entry* se, struct ieee80211_scan_p2p_info* info);
int wlan_scan_entry_is_p2p(struct ieee80211_scan_entry* se);
/* The Country element's first 3 body bytes and a zero; 0x3FFFFFF3 null
   buffer, 0x3FFFFF66 no element. */
int32_t wlan_scan_entry_country_code(struct ieee80211_scan_entry* se, char* buf);
/* The RSN capabilities; 0xC0000001 without a usable RSN element. */
int32_t wlan_scan_entry_rsn_caps(wlan_if_t vap, struct ieee80211_scan_entry* se, uint16_t* caps);
