// Per-vap modules that the vap's initialisation, late attach and teardown
// attach and detach: pause state, MAC access list, the device-layer
// information bridge and the channel-switch request of the vap parameters.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* Pause state and its notification registrations. */
void ieee80211_vap_pause_init(wlan_dev_t ic, wlan_if_t vap);
void ieee80211_vap_pause_register(wlan_dev_t ic, wlan_if_t vap);
void ieee80211_vap_pause_detach(wlan_dev_t ic, wlan_if_t vap);

/* MAC access list: 0 or a negated status. */
int ieee80211_mac_acl_attach(wlan_if_t vap);
int ieee80211_mac_acl_detach(wlan_if_t vap);

struct ieee80211_vap_kel_info;
/* The device-layer information bridge, or null. */
struct ieee80211_vap_kel_info* ieee80211_vap_kel_info_attach(wlan_if_t vap);
/* Frees the bridge and clears iv_kel_info. */
void ieee80211_vap_kel_info_detach(struct ieee80211_vap_kel_info* info);

/* Announces a channel switch to the channel number after count beacons. */
int wlan_set_chanswitch(wlan_if_t vap, int ieee, int count);
