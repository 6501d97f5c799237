// The wlan_ interface of vaps: creation and deletion, the reset sequence,
// and the small accessors of the miniport, Wi-Fi Direct and BT-AMP code.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_table;
struct ieee80211_aplist_config;
struct ieee80211_candidate_aplist;
struct ieee80211_vap_stats;
struct ieee80211_mode_stats;

/* Creation flags (iv_create_flags) beyond those of the vap record. */
#define IEEE80211_CLONE_STA_AS_AP 0x02

/* A reset request. */
#define IEEE80211_RESET_TYPE_ALL 0
#define IEEE80211_RESET_TYPE_VAP 1
#define IEEE80211_RESET_TYPE_RADIO 2      /* the radio alone, no vap */
#define IEEE80211_RESET_CLEAR_STATS 0x1
#define IEEE80211_RESET_APPLY_MODE 0x2
#define IEEE80211_RESET_MACADDR 0x4      /* start: change the address; end: reset the country */
#define IEEE80211_RESET_FULL 0x8
#define IEEE80211_RESET_NO_FLUSH 0x10
struct ieee80211_reset_request {
    uint32_t rr_type;
    uint32_t rr_flags;
    const uint8_t* rr_macaddr;
    uint32_t rr_mode;
};

/* Wake-on-wireless BSS record handed to iv_wow_get_gtk_info. */
#define IEEE80211_WOW_QOS 0x1
#define IEEE80211_WOW_PMF 0x2
struct ieee80211_wow_bss_info {
    uint32_t wb_flags;
    uint8_t wb_myaddr[IEEE80211_ADDR_LEN];
    uint8_t wb_bssid[IEEE80211_ADDR_LEN];
    uint16_t wb_rxseq;
    uint16_t wb_keyix;
    uint32_t wb_key_cipher;       /* 1 AES-CCM, 2 TKIP, 3 WEP, 0 other */
    uint64_t wb_key_tsc;
    uint32_t wb_bss_cipher;
    uint16_t wb_igtk_keyix;
    uint8_t wb_igtk[16];
    uint8_t wb_igtk_ipn[6];
};

/* Authentication algorithms (NDIS DOT11_AUTH_ALGORITHM values). */
#define DOT11_AUTH_ALGO_80211_OPEN 1
#define DOT11_AUTH_ALGO_80211_SHARED_KEY 2
#define DOT11_AUTH_ALGO_WPA 3
#define DOT11_AUTH_ALGO_WPA_PSK 4
#define DOT11_AUTH_ALGO_RSNA 6
#define DOT11_AUTH_ALGO_RSNA_PSK 7
#define DOT11_AUTH_ALGO_IHV_START 0x80000000u

/* ---- creation and deletion */
wlan_if_t wlan_vap_create(wlan_dev_t ic, int opmode, int p2p_kind, uint32_t flags, const uint8_t* mac);
int wlan_vap_delete(wlan_if_t vap);
int wlan_vap_alloc_macaddr(wlan_dev_t ic, uint8_t* mac);
int wlan_vap_free_macaddr(wlan_dev_t ic, const uint8_t* mac);

/* ---- reset */
int wlan_reset_start(wlan_if_t vap, const struct ieee80211_reset_request* req);
int wlan_reset(wlan_if_t vap, const struct ieee80211_reset_request* req);
int wlan_reset_end(wlan_if_t vap, const struct ieee80211_reset_request* req);

/* ---- accessors */
uint32_t wlan_vap_get_create_flags(wlan_if_t vap);
int wlan_vap_ready_cb(wlan_if_t vap);
uint8_t* wlan_vap_get_macaddr(wlan_if_t vap);
struct ieee80211_node* wlan_vap_get_bss_node(wlan_if_t vap);
uint8_t* wlan_vap_get_hwaddr(wlan_if_t vap);
/* Plain NT status. */
int32_t wlan_vap_get_bssid(wlan_if_t vap, uint8_t* bssid);
int32_t wlan_vap_get_tx_pending(wlan_if_t vap);
void wlan_vap_inc_tx_pending(wlan_if_t vap);
void wlan_vap_dec_tx_pending(wlan_if_t vap);
uint64_t wlan_vap_get_last_bss_rx_time(wlan_if_t vap);
uint64_t wlan_vap_get_last_tx_time(wlan_if_t vap);
uint64_t wlan_vap_get_last_traffic_time(wlan_if_t vap);
struct ieee80211_scan_table* wlan_vap_get_scan_table(wlan_if_t vap);
struct ieee80211_aplist_config* wlan_vap_get_aplist_config(wlan_if_t vap);
struct ieee80211_candidate_aplist* wlan_vap_get_candidate_aplist(wlan_if_t vap);
uint16_t wlan_vap_get_bss_intval(wlan_if_t vap);
int wlan_vap_set_bss_intval(wlan_if_t vap, uint16_t intval);
uint32_t wlan_vap_get_hwmfp_config(wlan_if_t vap);
uint8_t wlan_vap_get_ft_active(wlan_if_t vap);
void wlan_vap_set_ft_active(wlan_if_t vap, uint8_t value);
uint8_t wlan_vap_get_ft_auth(wlan_if_t vap);
void wlan_vap_set_ft_auth(wlan_if_t vap, uint8_t value);
uint8_t wlan_vap_get_ts_admitted(wlan_if_t vap);
void wlan_vap_set_ts_admitted(wlan_if_t vap, uint8_t value);
void wlan_vap_set_os_port(wlan_if_t vap, void* port);
/* The vap's operation mode (IEEE80211_M_*). */
uint32_t wlan_vap_get_opmode(wlan_if_t vap);
/* Parameter 68: a deauthentication or disassociation with reason 2 or 4
   reconnects without the quick-reconnect limits. */
#define IEEE80211_VAP_PARAM_RECONNECT_ON_REASON 68
/* The desired SSID list; body: the vap parameter unit. */
int wlan_set_desired_ssidlist(wlan_if_t vap, uint32_t count, const struct wlan_ssid_entry* ssids);
/* Non-zero for a vap marked independent (its scans are repeater scans). */
int ieee80211_vap_is_ind_vap(wlan_if_t vap);
/* The vap's debug categories from a driver mask. */
void wlan_set_debug_flags(wlan_if_t vap, uint64_t mask);
/* The radio's settings a new station vap takes: the power-save inactivity
   time-out (ms) and the 802.11k switch. */
uint16_t wlan_get_powersave_timeout_setting(wlan_dev_t ic);
int wlan_get_rrm_enabled(wlan_dev_t ic);
/* The radio's admission-control (TSPEC) switch. */
int wlan_get_admission_control(wlan_dev_t ic);
/* The same switch of the vap's radio, the one the transmit classifier
   consults: non-zero when admission control is on. */
int wlan_vap_get_admission_flag(wlan_if_t vap);
/* Marks a vap made by a plain soft-AP or BT-AMP port (extended flag 0x40);
   a group owner made on it clears the mark. */
void wlan_vap_set_ext_flag_0x40(wlan_if_t vap);
int wlan_vap_set_os_ctx(wlan_if_t vap, void* ctx);
int wlan_vap_set_os_handles(wlan_if_t vap, void* handle, void* handle2);
/* The BSS node's 8-byte RSSI report into out (length at least 8). */
int32_t wlan_vap_get_bss_node_info(wlan_if_t vap, int8_t* out, uint32_t length);
int32_t wlan_vap_send_probe_request(wlan_if_t vap, const uint8_t* da, const uint8_t* bssid, const uint8_t* ssid,
                                    uint32_t ssid_len, const uint8_t* ie, uint32_t ie_len);
int wlan_vap_has_station(wlan_if_t vap);
uint32_t ieee80211_vap_get_auth_algorithm(wlan_if_t vap);
int wlan_vap_is_ihv_auth(wlan_if_t vap);
struct ieee80211_vap_stats* ieee80211_vap_stats(wlan_if_t vap, int which);
/* The mode's statistics record, refreshed; null for a mode above 14. */
struct ieee80211_mode_stats* ieee80211_ic_get_mode_stats(wlan_dev_t ic, uint32_t mode);
int wlan_vap_set_wow_bss_info(wlan_if_t vap);
int wlan_update_protocol_offload(wlan_if_t vap);
