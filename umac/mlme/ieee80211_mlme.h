// The MLME as the radio, vap, node and pause code attach it, drive its
// periodic work and ask it for BSS and peer operations.
#pragma once

#include "umac/include/ieee80211_defs.h"
#include "umac/frame/ieee80211_txrx.h"

struct ieee80211_scan_entry;

/* A port's MLME completion and indication callbacks, registered per vap;
   the table's context comes first in every slot, a null slot is skipped. */
struct ieee80211_mlme_handler_table {
    void (*mlme_join_complete_infra)(void* ctx, int32_t status, wlan_if_t vap);                 /* 0 */
    void (*mlme_join_complete_adhoc)(void* ctx, int32_t status, wlan_if_t vap);                 /* 1 */
    void (*mlme_auth_complete)(void* ctx, int32_t status, wlan_if_t vap);                       /* 2 */
    void (*mlme_assoc_req_tx)(void* ctx, void* frame, wlan_if_t vap);                           /* 3 */
    void (*mlme_assoc_complete)(void* ctx, int32_t status, uint16_t aid, void* frame);          /* 4 */
    void (*mlme_reassoc_complete)(void* ctx, int32_t status, uint16_t aid, void* frame);        /* 5 */
    void (*mlme_deauth_complete)(void* ctx, const uint8_t* mac, int32_t status, wlan_if_t vap); /* 6 */
    void (*mlme_disassoc_complete)(void* ctx, const uint8_t* mac, uint32_t reason, int32_t st); /* 7 */
    void (*mlme_auth_indication)(void* ctx, const uint8_t* mac, uint16_t status);               /* 8 */
    void (*mlme_deauth_indication)(void* ctx, const uint8_t* mac, uint16_t reason);             /* 9 */
    void (*mlme_assoc_indication)(void* ctx, const uint8_t* mac, uint16_t status, void* req, void* resp); /* 10 */
    void (*mlme_reassoc_indication)(void* ctx, const uint8_t* mac, uint16_t status, void* req, void* resp); /* 11 */
    void (*mlme_disassoc_indication)(void* ctx, const uint8_t* mac, uint32_t reason);          /* 12 */
    void (*mlme_ibss_merge_start_indication)(void* ctx, const uint8_t* bssid, wlan_if_t vap);  /* 13 */
    void (*mlme_ibss_merge_completion_indication)(void* ctx, const uint8_t* bssid, wlan_if_t vap); /* 14 */
    void (*mlme_channel_switch_indication)(void* ctx, uint32_t ms, wlan_if_t vap);             /* 15 */
};
static_assert(offsetof(struct ieee80211_mlme_handler_table, mlme_deauth_indication) == 9 * sizeof(void*),
              "slot 9 is the departure indication");
static_assert(sizeof(struct ieee80211_mlme_handler_table) == 16 * sizeof(void*), "16 slots");

/* Per-vap MLME object: 0 or a status. */
int ieee80211_mlme_vattach(wlan_if_t vap);
void ieee80211_mlme_vdetach(wlan_if_t vap);
/* Per-vap periodic handling, from the radio's 15-second inactivity timer. */
void ieee80211_mlme_opmode_hook(wlan_if_t vap);

/* The device layer's hardware beacon miss and beacon-RSSI notification. */
void ieee80211_beacon_miss(wlan_dev_t ic);
void ieee80211_notify_beacon_rssi(wlan_dev_t ic);

/* Flags of wlan_mlme_stop_bss. */
#define IEEE80211_STOP_BSS_RESET 12
#define IEEE80211_STOP_BSS_DELETE 27
#define IEEE80211_STOP_BSS_RESMGR 35
#define IEEE80211_STOP_BSS_RESMGR_NOFLAG 99

/* Pauses the vap's BSS (beacon-miss or ad hoc timers); completion through
   the port's vap-event callback (event 2). 0. Body: the MLME core. */
int32_t wlan_mlme_pause_bss(wlan_if_t vap);
/* Brings a monitor vap up. Body: the MLME core. */
int32_t wlan_mlme_start_vap(wlan_if_t vap);
/* Connection-down notice (node and rate bookkeeping). Body: the MLME core. */
void wlan_mlme_connection_down(wlan_if_t vap);
/* Deletes an application-element object of wlan_mlme_app_ie_create. Body:
   the MLME core. */
void wlan_mlme_app_ie_delete(void* app_ie);
/* Cancels the vap's pending MLME request. */
void wlan_mlme_cancel(wlan_if_t vap);
/* Stops the vap's BSS; the stop's status. */
int32_t wlan_mlme_stop_bss(wlan_if_t vap, uint32_t flags);
/* An access point's switch to the channel number, with announcements. */
int32_t wlan_mlme_csa_bss(wlan_if_t vap, uint32_t ieee);
/* Continue a station join, an IBSS join or an access point's creation once
   the resource manager granted the channel (0) or refused it. */
void ieee80211_mlme_join_infra_continue(wlan_if_t vap, int32_t status);
void ieee80211_mlme_adhoc_continue(wlan_if_t vap, int32_t status);
void ieee80211_mlme_create_infra_continue_async(wlan_if_t vap, int32_t status);
/* Sends a deauthentication and removes the node. */
int32_t wlan_mlme_deauth_request(wlan_if_t vap, const uint8_t* mac, uint16_t reason);
/* Deauthenticates the current IBSS members before a merge. */
void ieee80211_mlme_adhoc_merge_prepare(wlan_if_t vap);

/* An access point's node that leaves while in power save is counted off the
   vap's power-save stations. */
void ieee80211_ap_node_ps_hook(struct ieee80211_node* ni);

/* ---- station requests. Each ends exactly once through the vap's MLME
   handler tables (join slot 0, authentication slot 2, association slot 4,
   reassociation slot 5); 0 when started, else the start error. Bodies: the
   MLME station side. */
int32_t wlan_mlme_join_infra(wlan_if_t vap, struct ieee80211_scan_entry* entry, uint32_t timeout_ms);
int32_t wlan_mlme_auth_request(wlan_if_t vap, uint32_t timeout_ms);
int32_t wlan_mlme_assoc_request(wlan_if_t vap, uint32_t timeout_ms);
int32_t wlan_mlme_reassoc_request(wlan_if_t vap, const uint8_t* prev_bssid, uint32_t timeout_ms);
/* 1 while a request is pending. */
int wlan_mlme_operation_in_progress(wlan_if_t vap);
/* The link is up: the connection-up notice. */
int wlan_mlme_connection_up(wlan_if_t vap);
/* The link is gone without a BSS stop: the vap's state machine stops, the
   BSS node leaves, the software beacon-miss timer stops. */
void wlan_mlme_connection_reset(wlan_if_t vap);
/* Sends a disassociation to the peer; the callback gets its transmit
   completion. 0 or the send error. */
int32_t wlan_mlme_disassoc_request_with_callback(wlan_if_t vap, const uint8_t* mac, uint32_t reason,
                                                 ieee80211_wbuf_complete_fn callback, void* arg);
/* Copies the vap's optional element (at most max bytes); its length. Body:
   the MLME BSS operations. */
uint32_t wlan_mlme_get_optie(wlan_if_t vap, uint8_t* buf, uint32_t max);
