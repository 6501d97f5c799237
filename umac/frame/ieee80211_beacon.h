// The beacon template beside its allocation and update (declared with the
// frame services the adapter uses): the copy kept for the operating system
// and the beacon suspension.
#pragma once

#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/include/ieee80211_defs.h"

#define IEEE80211_BEACON_COPY_MAX 2346
#define IEEE80211_BEACON_REFRESH_MS 30000

/* Keeps a copy of the beacon for the operating system (none when it is over
   2346 bytes or the copy buffer cannot be had) and lists the own BSS in the
   scan table. */
void store_beacon_frame(wlan_if_t vap, struct wbuf* buf);
/* Only an access point holding a copy answers: 0 with the copy; 0x3FFFFF66
   with the needed length when the buffer is smaller; else 0x3FFFFFFF with
   length 0. */
int32_t wlan_get_stored_beacon(wlan_if_t vap, uint32_t size, uint32_t* len, uint8_t* buffer);
/* up non-zero: one more suspension; else one less. */
void ieee80211_mlme_beacon_suspend_adjust(wlan_if_t vap, int up);
/* Frees the copy (vap teardown). */
void ieee80211_beacon_copy_free(wlan_if_t vap);
