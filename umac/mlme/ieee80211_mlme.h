// The MLME as the radio and vap code attach it and drive its periodic work.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* A port's MLME completion and indication callbacks, registered per vap. */
struct ieee80211_mlme_handler_table;

/* Per-vap MLME object: 0 or a status. */
int ieee80211_mlme_vattach(wlan_if_t vap);
void ieee80211_mlme_vdetach(wlan_if_t vap);
/* Per-vap periodic handling, from the radio's 15-second inactivity timer. */
void ieee80211_mlme_opmode_hook(wlan_if_t vap);

/* The device layer's hardware beacon miss and beacon-RSSI notification. */
void ieee80211_beacon_miss(wlan_dev_t ic);
void ieee80211_notify_beacon_rssi(wlan_dev_t ic);
