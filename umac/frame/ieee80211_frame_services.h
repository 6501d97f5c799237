// Frame handling as the radio, vap and node code use it: protection reset,
// reassembly ageing, the channel-switch timer, radio-measurement state, the
// hotspot state, the transmit-queue test handed to the scanner and the
// scanner's probe requests.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* Clears the protection counters when the mode class changes. */
void ieee80211_reset_protection_for_mode(wlan_dev_t ic, uint32_t mode, uint32_t opmode);
/* Frees every node's partial frame older than age_ms. */
void ieee80211_defrag_age_all(wlan_dev_t ic, uint32_t age_ms);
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
/* Builds and sends one probe request: 0, or 0x3FFFFFFF when the vap has no
   BSS node. */
int wlan_vap_send_probe_request(wlan_if_t vap, const uint8_t* destination, const uint8_t* bssid, const uint8_t* ssid,
                                uint32_t ssid_len, const uint8_t* ie, uint32_t ie_len);
