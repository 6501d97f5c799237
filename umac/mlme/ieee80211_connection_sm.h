// The connection state machine: keeps one station vap connected to the best
// BSS on its own (the Wi-Fi Direct client's): scans or reuses a recent scan,
// runs the association state machine on one candidate after another, watches
// the link, scans in the background by RSSI policy, roams, reconnects and
// gives up after a time-out, reporting each step to its owner.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_scan_entry;
struct wlan_connection_sm;
typedef struct wlan_connection_sm* wlan_connection_sm_t;

/* Owner events. */
enum wlan_connection_sm_event_type {
    WLAN_CONNECTION_SM_EVENT_CONNECTION_UP = 0,
    WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN = 1,    /* back in INIT; reason 2 stop, 1 reconnect time-out */
    WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST = 2,
    WLAN_CONNECTION_SM_EVENT_ENH_IND = 3,            /* the candidate being joined changed */
    WLAN_CONNECTION_SM_EVENT_ROAMED = 4,
    WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET = 5,
    WLAN_CONNECTION_SM_EVENT_REASSOC_BY_ASSOC_SM = 6,
};

struct wlan_connection_sm_event {
    uint32_t event;
    uint32_t reason;
    uint32_t assoc_reason;
    struct ieee80211_scan_entry* entry;
    uint32_t last_status;
};

typedef void (*wlan_connection_sm_event_handler)(wlan_connection_sm_t sm, void* arg,
                                                 struct wlan_connection_sm_event* event);

/* Parameters of wlan_connection_sm_set_param. */
enum wlan_connection_sm_param {
    WLAN_CONNECTION_PARAM_RSSI_THRESH = 0,
    WLAN_CONNECTION_PARAM_BGSCAN_FORCED_RSSI_THRESH = 1,
    WLAN_CONNECTION_PARAM_ROAM_POLICY = 2,
    WLAN_CONNECTION_PARAM_BGSCAN_PERIOD = 3,
    WLAN_CONNECTION_PARAM_BGSCAN_MIN_DWELL_ACTIVE = 4,
    WLAN_CONNECTION_PARAM_BGSCAN_MAX_DWELL_ACTIVE = 5,
    WLAN_CONNECTION_PARAM_BGSCAN_MIN_REST = 6,
    WLAN_CONNECTION_PARAM_BGSCAN_MAX_REST = 7,
    WLAN_CONNECTION_PARAM_RSSI_CHANGE_THRESH = 8,
    WLAN_CONNECTION_PARAM_ROAM_RSSI_THRESH = 9,
    WLAN_CONNECTION_PARAM_ROAM_CHECK_PERIOD = 10,
    WLAN_CONNECTION_PARAM_SCAN_CACHE_VALID_TIME = 11,
    WLAN_CONNECTION_PARAM_CONNECT_TIMEOUT = 12,
    WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT = 13,
    WLAN_CONNECTION_PARAM_CONNECTION_LOST_NOTIFY_TIME = 14,
    WLAN_CONNECTION_PARAM_RESERVED = 15,
    WLAN_CONNECTION_PARAM_BAD_AP_BACKOFF = 16,
    WLAN_CONNECTION_PARAM_ENABLE_P2P_FAST_ROAMING = 17,
};

#define WLAN_CONNECTION_SM_MAX_SCAN_CHANNELS 254
/* Option of wlan_connection_sm_stop. */
#define WLAN_CONNECTION_SM_STOP_SYNC 0x1

wlan_connection_sm_t wlan_connection_sm_create(void* osdev, wlan_if_t vap);
/* Refused (nothing freed) while running. */
void wlan_connection_sm_delete(wlan_connection_sm_t sm);
/* 0; 0xC001001D while running. */
int32_t wlan_connection_sm_start(wlan_connection_sm_t sm);
/* 0; 0xC001001D when stopped or stopping. The end comes as owner event 1. */
int32_t wlan_connection_sm_stop(wlan_connection_sm_t sm, uint32_t options);
int wlan_connection_sm_is_running(wlan_connection_sm_t sm);
void wlan_connection_sm_set_event_handler(wlan_connection_sm_t sm, void* arg, wlan_connection_sm_event_handler handler);
/* 0, or 0xC000000D for a refused value. */
int32_t wlan_connection_sm_set_param(wlan_connection_sm_t sm, uint32_t id, uint32_t value);
/* 0, or 0x3FFFFFF3 for more than 254 channels. */
int32_t wlan_connection_sm_set_scan_channels(wlan_connection_sm_t sm, uint32_t count, const uint32_t* channels);

/* The 20/40 coexistence walk over a scan table (wlan_scan_table_iterate):
   entries younger than limit_ms count; HT ones with the 40 MHz intolerant
   bit are counted, the channels of 2.4 GHz ones without HT Capabilities
   collected once each. */
#define CONN_2040_MAX_CHANNELS 16
struct connection_sm_2040_walk {
    uint32_t limit_ms;
    uint32_t intolerant;
    uint8_t channels[CONN_2040_MAX_CHANNELS];
    uint32_t nchannels;
};
struct ieee80211_scan_entry;
int connection_sm_2040_coexistence_iter(void* arg, struct ieee80211_scan_entry* se);
