// The association state machine: drives one station vap from a chosen scan
// entry through join, authentication and (re)association to a connected
// link, keeps it (beacon miss, deauthentication and disassociation with a
// quick reconnect) and takes it down with or without a disassociation.
// Created and driven by its owner (the connection state machine).
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;
struct wlan_assoc_sm;
typedef struct wlan_assoc_sm* wlan_assoc_sm_t;

/* Owner events. */
enum wlan_assoc_sm_event_type {
    WLAN_ASSOC_SM_EVENT_SUCCESS = 0,             /* connected */
    WLAN_ASSOC_SM_EVENT_FAILED = 1,              /* ended; reason = end reason */
    WLAN_ASSOC_SM_EVENT_DISCONNECT = 2,          /* ended after a stop request */
    WLAN_ASSOC_SM_EVENT_REASSOC = 3,             /* link lost, reconnecting */
};

/* End reasons and the reconnect reasons of owner event 3. */
enum wlan_assoc_sm_reason {
    WLAN_ASSOC_SM_REASON_NONE = 0,
    WLAN_ASSOC_SM_REASON_ASSOC_FAILED = 1,
    WLAN_ASSOC_SM_REASON_AUTH_FAILED = 2,
    WLAN_ASSOC_SM_REASON_BEACON_MISS = 3,
    WLAN_ASSOC_SM_REASON_DISASSOC = 4,
    WLAN_ASSOC_SM_REASON_DEAUTH = 5,
    WLAN_ASSOC_SM_REASON_ASSOC_REJECT = 6,       /* deauthenticated with reason 8 */
};

/* The report handed to the owner. */
struct wlan_assoc_sm_event {
    uint32_t event;
    uint32_t reason;
    uint32_t last_status;
};

typedef void (*wlan_assoc_sm_event_handler)(wlan_assoc_sm_t sm, void* arg, struct wlan_assoc_sm_event* event);

/* Flags of wlan_assoc_sm_stop. */
#define IEEE80211_ASSOC_SM_STOP_DISASSOC 0x01   /* send a disassociation first */
#define IEEE80211_ASSOC_SM_STOP_SYNC 0x02

/* The machine in INIT, its MLME and miscellaneous handlers registered with
   the vap; null on failure. */
wlan_assoc_sm_t wlan_assoc_sm_create(void* osdev, wlan_if_t vap);
void wlan_assoc_sm_delete(wlan_assoc_sm_t sm);
void wlan_assoc_sm_set_event_handler(wlan_assoc_sm_t sm, wlan_assoc_sm_event_handler handler, void* arg);
/* 0; 0xC000000D for a null entry; 0xC001001D while running. */
int32_t wlan_assoc_sm_start(wlan_assoc_sm_t sm, struct ieee80211_scan_entry* entry, const uint8_t* prev_bssid);
/* 0; 0xC001001D when not running or already stopping. */
int32_t wlan_assoc_sm_stop(wlan_assoc_sm_t sm, uint32_t flags);

/* The debug printer the association and connection machines share: the
   vap's radio, state category. */
void ieee80211_conn_sm_vprint(wlan_if_t vap, const char* fmt, va_list args);
