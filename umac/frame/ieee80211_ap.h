// The access point's side of frame handling: (re)association requests and
// their responses, PS-Poll answers, the ERP and non-HT protection learned
// from neighbouring networks, and the action frames every vap receives.
#pragma once

#include <cstdint>

#include "umac/include/ieee80211_defs.h"

struct wbuf;
struct ieee80211_rx_status;
struct ieee80211_scan_entry;

/* Management subtypes of (re)association requests and responses. */
#define IEEE80211_FC0_SUBTYPE_ASSOC_REQ 0x00
#define IEEE80211_FC0_SUBTYPE_ASSOC_RESP 0x10
#define IEEE80211_FC0_SUBTYPE_REASSOC_REQ 0x20
#define IEEE80211_FC0_SUBTYPE_REASSOC_RESP 0x30

/* 802.11 status codes the access point answers with. */
#define IEEE80211_STATUS_SUCCESS 0
#define IEEE80211_STATUS_UNSPECIFIED 1
#define IEEE80211_STATUS_CAPINFO 10
#define IEEE80211_STATUS_OTHER 12
#define IEEE80211_STATUS_ALG 13
#define IEEE80211_STATUS_SEQUENCE 14
#define IEEE80211_STATUS_CHALLENGE 15
#define IEEE80211_STATUS_TOOMANY 17
#define IEEE80211_STATUS_BASIC_RATE 18
#define IEEE80211_STATUS_NO_HT 27
#define IEEE80211_STATUS_REFUSED_TEMPORARILY 30   /* the association is protected: come back later */
#define IEEE80211_STATUS_REFUSED 37
#define IEEE80211_STATUS_NO_AID 5
/* Reason codes of the deauthentications sent here. */
#define IEEE80211_REASON_NOT_AUTHED 6
#define IEEE80211_REASON_NOT_ASSOCED 7
#define IEEE80211_REASON_ASSOC_NOT_AUTHED 9
#define IEEE80211_REASON_IE_REFUSED 11

/* A (re)association request (subtype 0x00 or 0x20) on an access point:
   0 handed to the MLME, 0xC000000D refused or dropped. */
int32_t ieee80211_recv_asreq(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype);
/* The (re)association response into buf (a new management buffer when
   null); the buffer, or null. A refusal carries association id 0. */
struct wbuf* ieee80211_build_assoc_resp(struct ieee80211_node* ni, struct wbuf* buf, int reassoc, uint16_t status);
/* Builds and sends the response: the send status, 0xC000009A without a
   buffer. */
int32_t ieee80211_send_assoc_resp(struct ieee80211_node* ni, int reassoc, uint16_t status);
/* The refusal of a station whose node leaves next, built into buf (a new
   buffer when null) and sent through a temporary node of its address: the
   node's leave takes the frames queued for it along. The send status. */
int32_t ieee80211_send_assoc_refusal(struct ieee80211_node* ni, struct wbuf* buf, int reassoc, uint16_t status);
/* A PS-Poll from the node (frame: the control frame). */
void ieee80211_recv_pspoll(struct ieee80211_node* ni, struct wbuf* wbuf);
/* Expiry of the protection learned from neighbours; the wrapper runs from
   the radio's 15-second timer for every access point. */
void ieee80211_update_erp_info_wrap(wlan_if_t vap);
/* Bit 0x4 of the vap's extra flag word; 0 for a null vap. */
int ieee80211_vap_wme_enabled(wlan_if_t vap);
/* Keeps a copy of a whole element (id, length, body) in a node slot; a
   failed allocation leaves the slot empty. */
void ieee80211_node_save_ie(wlan_dev_t ic, uint8_t** slot, const uint8_t* ie);

/* The radio's flag that a non-HT network overlaps. */
void ieee80211_ic_nonht_ap_set(wlan_dev_t ic);
void ieee80211_ic_nonht_ap_clear(wlan_dev_t ic);
int ieee80211_ic_nonht_ap_present(wlan_dev_t ic);
int ieee80211_ic_nonht_ap_absent(wlan_dev_t ic);

/* Every action frame (subtype 0xD0 or 0xE0) after decryption: 0 consumed,
   0xC000000D dropped. */
int32_t ieee80211_recv_action(struct ieee80211_node* ni, struct wbuf* wbuf, uint32_t subtype,
                              struct ieee80211_rx_status* rs);
/* 1 when a 20/40 BSS Intolerant Channel Report element (id, length, body;
   len bytes available from ie) names a channel of the radio in the node's
   band. */
int bss_intol_channel_check(struct ieee80211_node* ni, const uint8_t* ie, uint32_t len);
/* Applies the node's pending SM power-save update. */
void ieee80211_update_noderates(struct ieee80211_node* ni);
/* The WNM category: nothing is done with it. */
void ieee80211_recv_wnm_action(wlan_if_t vap, struct ieee80211_node* ni, uint8_t action, const uint8_t* body,
                               uint32_t len);

/* Vendor-element tests of the element library (the element from its id). */
int ieee80211_ie_is_wpa(const uint8_t* ie);
int ieee80211_ie_is_wps(const uint8_t* ie);
int ieee80211_ie_is_wme_info(const uint8_t* ie);
int ieee80211_ie_is_kel_type1(const uint8_t* ie);
int ieee80211_ie_is_kel_type4(const uint8_t* ie);
int ieee80211_ie_is_vendor_htcap(const uint8_t* ie);

/* Built with the units they belong to: the station side's channel switch
   from an action body (category and action first; 0, or nonzero when no
   usable channel), the Management MIC element check of group-addressed
   frames (1 accept, 0 reject) and the node's link rates (bit/s). */
int32_t ieee80211_process_csa_ecsa_ie(struct ieee80211_node* ni, const uint8_t* body, uint32_t len);
int ieee80211_check_mmie(wlan_if_t vap, struct ieee80211_node* ni, const uint8_t* frame, const uint8_t* end);
void mlme_get_linkrate(struct ieee80211_node* ni, uint32_t* rx_rate, uint32_t* tx_rate);
/* The station side's (re)association request to the node (previous BSSID
   for a reassociation): 0 or the send status. */
int32_t ieee80211_send_assoc(struct ieee80211_node* ni, int reassoc, const uint8_t* prev_bssid);
