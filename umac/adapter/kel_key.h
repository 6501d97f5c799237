// The adapter's key handling as the vap methods and the association set-up
// call it: hardware key-cache slots, key writes and the station's unicast
// key slot.
#pragma once

#include "umac/adapter/kel_adapter.h"

uint16_t kel_key_alloc(ieee80211_vap* vap, ieee80211_crypto_key* key);
int kel_key_delete(ieee80211_vap* vap, const ieee80211_crypto_key* key, ieee80211_node* ni);
void kel_key_bind_node(ieee80211_vap* vap, ieee80211_crypto_key* key, const uint8_t* mac, ieee80211_node* ni);
int kel_key_set(ieee80211_vap* vap, const ieee80211_crypto_key* key, const uint8_t* mac);
void kel_key_update_begin(ieee80211_vap* vap);
void kel_key_update_end(ieee80211_vap* vap);
/* Sets up the node's unicast key slot (association, station vap up). */
void kel_node_setup_station_key(ieee80211_node* ni);
