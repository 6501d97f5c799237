// The station side of the MLME: what the receive paths hand it (the
// authentication exchange, the association response, the first beacon of a
// join) and the element processing of those answers.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_node;
struct wbuf;

/* Completion statuses the station requests give besides the peer's codes. */
#define IEEE80211_MLME_STATUS_REFUSED_TEMPORARILY 30
#define IEEE80211_MLME_AID_MAX 2007

/* Runs the join's second half: status 0 channel granted, else refused
   (completion slot 0 with status 1). Declared with the MLME core too. */
void ieee80211_mlme_join_infra_continue(wlan_if_t vap, int32_t status);
/* Every accepted beacon of the vap's BSS on its channel: completes a join
   whose timer is armed; restarts the software beacon-miss timer. */
void ieee80211_mlme_join_complete_infra(struct ieee80211_node* ni);

/* A station's authentication frame (after the receive dispatch parsed the
   fixed fields). */
void mlme_recv_auth_sta(struct ieee80211_node* ni, uint16_t algo, uint16_t seq, uint16_t status,
                        const uint8_t* challenge, uint8_t challenge_len, const uint8_t* ies, uint32_t ie_len);
/* The fixed fields of a (re)association response (subtype 0x10 or 0x30),
   its elements and the frame. */
void ieee80211_mlme_recv_assoc_response(struct ieee80211_node* ni, uint32_t subtype, uint16_t status, uint16_t aid,
                                        const uint8_t* ies, uint32_t ie_len, struct wbuf* wbuf);
/* 0, or 0xC000000D for unusable rates or HT rates. */
int32_t mlme_process_asresp_elements(struct ieee80211_node* ni, const uint8_t* ies, uint32_t ie_len);
int32_t mlme_process_authresp_elements(struct ieee80211_node* ni, const uint8_t* ies, uint32_t ie_len);
/* The link rates towards the node, bit/s. */
void mlme_get_linkrate(struct ieee80211_node* ni, uint32_t* rx_rate, uint32_t* tx_rate);

/* A beacon of the BSS arrived: the beacon-miss count restarts. */
void mlme_sta_reset_bmiss(wlan_if_t vap);
/* The beacon-RSSI notice of one vap. */
void ieee80211_vap_iter_notify_beacon_rssi(void* arg, wlan_if_t vap);

/* The kernel's interrupt tick count (64 bits). */
uint64_t ieee80211_get_systime(void);
