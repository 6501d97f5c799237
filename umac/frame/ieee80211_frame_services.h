// Frame handling as the radio, vap, node and scan code use it: protection
// reset, reassembly ageing, the channel-switch timer, radio-measurement
// state, the hotspot state, the transmit-queue test handed to the scanner,
// element parsers and the frames the protocol core sends (the probe requests
// of wlan_vap_send_probe_request among them).
#pragma once

#include "umac/frame/ieee80211_ie.h"
#include "umac/include/ieee80211_defs.h"

/* Clears the protection counters when the mode class changes. */
void ieee80211_reset_protection_for_mode(wlan_dev_t ic, uint32_t mode, uint32_t opmode);
/* Frees every node's partial frame older than age_ms. */
void ieee80211_defrag_age_all(wlan_dev_t ic, uint32_t age_ms);
/* Drops the node's partial frame: a new association starts afresh. */
void ieee80211_defrag_flush(struct ieee80211_node* ni);
/* The vap's channel-switch timer. */
void ieee80211_csa_timer_attach(wlan_if_t vap);
void ieee80211_csa_timer_detach(wlan_if_t vap);
/* The vap's radio-measurement state: 0 or a status. */
int ieee80211_rrm_state_create(void* osdev, wlan_if_t vap);
int ieee80211_rrm_state_free(wlan_if_t vap);
/* The radio's hotspot state into *slot: 0 or a negated status. */
int ieee80211_hs_attach(void** slot, wlan_dev_t ic, void* osdev);
/* 1 when the radio's hardware data queues hold no frame. */
int ieee80211_txq_all_empty(wlan_dev_t ic);

struct ieee80211_security_settings;

/* Element parsers. Bodies: the element's bytes after its id and length. */
/* Fills the node's HT state from an HT Capabilities body. */
void ieee80211_parse_htcap(struct ieee80211_node* ni, const uint8_t* htcap_body);
/* Secondary channel offset, width and HT operation bits from an HT
   Operation body. */
void ieee80211_parse_htinfo_ie(struct ieee80211_node* ni, const uint8_t* htinfo_body);
/* The security, WME and maker element parsers: ieee80211_ie.h. */

/* Frames and elements sent or refreshed for the protocol core. */
int ieee80211_send_probe_request(struct ieee80211_node* ni, const uint8_t* sa, const uint8_t* da,
                                 const uint8_t* bssid, const uint8_t* ssid, uint32_t ssid_len, const uint8_t* ie,
                                 uint32_t ie_len);
/* Recomputes an access point's ERP protection and non-HT flags. */
void ieee80211_update_erp_info(wlan_if_t vap);
/* The next beacon update rewrites the ERP element. */
void ieee80211_vap_set_erp_changed(wlan_if_t vap);
/* Completes a channel switch on the BSS node. */
void ieee80211_csa_complete(struct ieee80211_node* ni, int32_t status);
