// A vap's AP-list configuration: the BSSIDs the station may join, the BSS
// type it wants, the addresses it must never join, and the two numbers the
// candidate choice uses (RSSI offset, how long a failed AP stays excluded).
#pragma once

#include "umac/include/ieee80211_defs.h"

#define IEEE80211_DES_BSSID_MAX 8
#define IEEE80211_EXC_MACADDRESS_MAX 4

struct ieee80211_aplist_config {
    uint8_t desired_bssid[IEEE80211_DES_BSSID_MAX][IEEE80211_ADDR_LEN];
    uint32_t desired_bssid_count;
    int32_t accept_any_bssid;
    int32_t desired_bss_type;                 /* 1 infrastructure, 0 independent, else either */
    uint8_t exc_macaddress[IEEE80211_EXC_MACADDRESS_MAX][IEEE80211_ADDR_LEN];
    uint32_t exc_macaddress_count;
    int32_t ignore_all_macaddress;
    int32_t rssi_offset;
    uint32_t bad_ap_timeout;                  /* ms */
    void* osdev;                              /* kdl_mem_handle of the allocation */
};
static_assert(offsetof(struct ieee80211_aplist_config, desired_bssid_count) == 48);
static_assert(offsetof(struct ieee80211_aplist_config, exc_macaddress) == 60);
static_assert(offsetof(struct ieee80211_aplist_config, bad_ap_timeout) == 96);

/* osdev: the allocator handle (kdl_mem_handle, ieee80211_ic_mem of the
   radio). 0, 0x3FFFFF66 (no memory) or 0x3FFEFFE3 (slot already used). */
int ieee80211_aplist_config_create(struct ieee80211_aplist_config** config, void* osdev);
/* 0, or 0x3FFEFFE3 when the slot is empty. */
int ieee80211_aplist_config_delete(struct ieee80211_aplist_config** config);
/* The defaults: any BSSID, infrastructure, RSSI offset 6, bad-AP time-out 6000 ms. */
void ieee80211_aplist_config_init(struct ieee80211_aplist_config* config);

/* More than 8 addresses: 0x7FFFFFFB, nothing changed. */
int32_t ieee80211_aplist_set_desired_bssidlist(struct ieee80211_aplist_config* config, uint16_t count,
                                               const uint8_t (*list)[IEEE80211_ADDR_LEN]);
int32_t wlan_aplist_set_desired_bssidlist(wlan_if_t vap, uint16_t count, const uint8_t (*list)[IEEE80211_ADDR_LEN]);
/* *bssid = entry index; 0, or 0x7FFFFFFB when index is not below the count. */
int32_t ieee80211_aplist_get_desired_bssid(struct ieee80211_aplist_config* config, uint32_t index,
                                           const uint8_t** bssid);
int32_t wlan_aplist_get_desired_bssid(wlan_if_t vap, uint32_t index, const uint8_t** bssid);
uint32_t ieee80211_aplist_get_desired_bssid_count(struct ieee80211_aplist_config* config);
uint32_t wlan_aplist_get_desired_bssid_count(wlan_if_t vap);
/* Copies the list into a buffer of 8 addresses; the count. */
uint32_t ieee80211_aplist_get_desired_bssidlist(struct ieee80211_aplist_config* config,
                                                uint8_t (*list)[IEEE80211_ADDR_LEN]);
uint32_t wlan_aplist_get_desired_bssidlist(wlan_if_t vap, uint8_t (*list)[IEEE80211_ADDR_LEN]);
/* Non-zero when the list holds the broadcast address. */
uint32_t ieee80211_aplist_get_accept_any_bssid(struct ieee80211_aplist_config* config);

/* More than 4 addresses: 0x7FFFFFFB, nothing changed. */
int32_t ieee80211_aplist_set_exc_macaddress_list(struct ieee80211_aplist_config* config, uint16_t count,
                                                 const uint8_t (*list)[IEEE80211_ADDR_LEN]);
int32_t wlan_aplist_set_exc_macaddress_list(wlan_if_t vap, uint16_t count, const uint8_t (*list)[IEEE80211_ADDR_LEN]);
int32_t ieee80211_aplist_get_exc_macaddress(struct ieee80211_aplist_config* config, uint32_t index,
                                            const uint8_t** mac);
uint32_t ieee80211_aplist_get_exc_macaddress_count(struct ieee80211_aplist_config* config);
/* 1 when the address is on the excluded list. */
int ieee80211_aplist_is_mac_excluded(struct ieee80211_aplist_config* config, const uint8_t* mac);
uint32_t wlan_aplist_get_exc_macaddress_count(wlan_if_t vap);
/* Copies the list into a buffer of 4 addresses; the count. */
uint32_t ieee80211_aplist_get_exc_macaddress_list(struct ieee80211_aplist_config* config,
                                                  uint8_t (*list)[IEEE80211_ADDR_LEN]);
uint32_t wlan_aplist_get_exc_macaddress_list(wlan_if_t vap, uint8_t (*list)[IEEE80211_ADDR_LEN]);

/* Stored without a range test. */
int32_t ieee80211_aplist_set_desired_bsstype(struct ieee80211_aplist_config* config, int32_t type);
int32_t wlan_aplist_set_desired_bsstype(wlan_if_t vap, int32_t type);
int32_t ieee80211_aplist_get_desired_bsstype(struct ieee80211_aplist_config* config);
int32_t ieee80211_aplist_set_ignore_all_macaddress(struct ieee80211_aplist_config* config, int32_t flag);
int32_t wlan_aplist_set_ignore_all_macaddress(wlan_if_t vap, int32_t flag);
int32_t ieee80211_aplist_get_rssi_offset(struct ieee80211_aplist_config* config);
