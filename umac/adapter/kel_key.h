// The adapter's key handling as the vap methods and the association set-up
// call it: hardware key-cache slots, key writes, the key-slot-to-node map
// and the station's unicast key slot.
#pragma once

#include "umac/adapter/kel_adapter.h"

struct kel_hal_keyval;

/* The hardware slot of a new key, or 0xFFFF. */
uint16_t kel_key_alloc(ieee80211_vap* vap, ieee80211_crypto_key* key);
/* Resets the key's hardware entries and clears their node map; 1. */
int kel_key_delete(ieee80211_vap* vap, const ieee80211_crypto_key* key, ieee80211_node* ni);
/* Maps the key's slot to the node of mac; 1 when it bound or tried, 0 for
   a group key, a taken slot or a missing or group address. */
int kel_key_bind_node(ieee80211_vap* vap, ieee80211_crypto_key* key, const uint8_t* mac, ieee80211_node* ni);
/* Writes the key's hardware entries; 1 on success, else 0. */
int kel_key_set(ieee80211_vap* vap, const ieee80211_crypto_key* key, const uint8_t* mac);
/* Writes a TKIP key's entries with its MIC keys; the device's result or 0. */
uint32_t kel_keyset_tkip(kel_net80211_radio* kr, const ieee80211_crypto_key* key, kel_hal_keyval* hk,
                         const uint8_t* mac);
/* Brackets a batch of key changes with the device's transmit-flush marks. */
void kel_key_update_begin(ieee80211_vap* vap);
void kel_key_update_end(ieee80211_vap* vap);
/* Sets up the node's unicast key slot (association, station vap up). */
void kel_node_setup_station_key(ieee80211_node* ni);
