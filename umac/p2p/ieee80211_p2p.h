// Wi-Fi Direct as the radio attach enables it.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* Marks the radio P2P-capable and enables Wi-Fi Direct when it has a
   TSF-timer manager. Called while the radio is built. */
void ieee80211_p2p_attach(wlan_dev_t ic);

/* The beacon interval of a station vap's BSS node in microseconds (TU x
   1024). */
uint32_t ieee80211_p2p_client_beacon_interval_us(wlan_if_t vap);

/* A Wi-Fi Direct client re-derives its group owner's presence schedule
   after its TSF offset changed. Body: the group roles. */
void ieee80211_p2p_client_tsf_changed(wlan_if_t vap);

/* The P2P device address from a beacon's Device ID attribute or a probe
   response's Device Info attribute in the elements (parsed with the radio's
   allocator): 1 with *addr, or 0 when there is none. */
int wlan_p2p_prot_get_dev_addr_from_ie(wlan_if_t vap, const uint8_t* ie, uint32_t len, uint32_t subtype,
                                       wlan_dev_t ic, uint8_t* addr);
