// The access point's MLME: the infrastructure BSS on a granted channel,
// authentication answers, admission of (re)association requests together
// with the vap's owner, and the count of stations in power save; and the
// BT-AMP link MLME, which answers authentication like an access point.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct wbuf;
struct ieee80211_rx_status;
struct ieee80211_scan_entry;

/* Authentication algorithms. */
#define IEEE80211_AUTH_ALG_OPEN 0
#define IEEE80211_AUTH_ALG_SHARED 1
#define IEEE80211_CHALLENGE_LEN 128

/* Creates the BSS of an access point vap: 0 (started), 0x3FDCDFFF (the
   continuation follows the resource manager's grant), 0x3FFFFFF3 without a
   desired SSID or channel, or the error of a step. */
int32_t mlme_create_infra_bss(wlan_if_t vap);
void ieee80211_mlme_create_infra_continue(wlan_if_t vap);

/* An authentication frame for an access point (node: the sender's, or the
   BSS node for an unknown sender; frame: the received frame). */
void mlme_recv_auth_ap(struct ieee80211_node* ni, uint16_t algorithm, uint16_t seq, uint16_t status,
                       const uint8_t* challenge, uint8_t challenge_len, struct wbuf* wbuf);
/* A parsed (re)association request; the owner admits it from its
   indication by setting the node's pending status to 0. A request that
   finds no buffer for its answer waits for one (a copy of it, in order of
   arrival) and is admitted and answered then, from a timer. */
void ieee80211_mlme_recv_assoc_request(struct ieee80211_node* ni, int reassoc, const uint8_t* elements,
                                       struct wbuf* wbuf);
/* Drops the waiting requests (vap detach). */
void ieee80211_ap_assoc_backlog_detach(wlan_if_t vap);
/* A station's power-management state changed (enter 1 or 0). */
void ieee80211_ap_node_ps_change(struct ieee80211_node* ni, int enter);
/* A station leaves: counted off the stations in power save. */
void ieee80211_ap_node_leave_ps(struct ieee80211_node* ni);

/* ---- SA Query of the access point */
#define IEEE80211_AP_SAQUERY_MAX 8
/* Asks a station whose association is protected whether it still holds
   it; without a protected answer within the time-out the association
   ends: as a deauthentication with the reason, or with reason 0 as a
   station starting over (departure reported with reason 8). 0 when the
   request left or a query for the station runs already. */
int32_t ieee80211_ap_saquery_start(struct ieee80211_node* ni, uint16_t reason);
/* A station's SA Query response: 1 when it ended the station's query. */
int ieee80211_ap_saquery_response(struct ieee80211_node* ni, uint16_t id);
int ieee80211_ap_saquery_pending(struct ieee80211_node* ni);
void ieee80211_ap_saquery_detach(wlan_if_t vap);

/* ---- BT-AMP links */
void ieee80211_recv_beacon_btamp(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                                 struct ieee80211_rx_status* rs, struct ieee80211_scan_entry* se);
/* Requests of the AMP connection machine: 0, the sender's error, or
   0x3FFFFFF3 when the peer has no node. */
int32_t ieee80211_mlme_auth_request_btamp(wlan_if_t vap, const uint8_t* mac, uint32_t timeout_ms, void* arg);
int32_t ieee80211_mlme_assoc_request_btamp(wlan_if_t vap, const uint8_t* mac, uint32_t timeout_ms, void* arg);
int32_t mlme_assoc_reassoc_request_btamp(wlan_if_t vap, const uint8_t* mac, int reassoc, const uint8_t* prev_bssid,
                                         uint32_t timeout_ms);
void ieee80211_mlme_join_complete_btamp(struct ieee80211_node* ni);
void mlme_recv_auth_btamp(struct ieee80211_node* ni, uint16_t algorithm, uint16_t seq, uint16_t status,
                          const uint8_t* challenge, uint8_t challenge_len, struct wbuf* wbuf);
