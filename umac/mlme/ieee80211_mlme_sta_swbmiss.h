// The station's software beacon-miss timer: expires when no beacon of the
// BSS restarted it for one beacon-miss period, unless hardware beacon
// processing watches the BSS or one of a few named users (the scanner
// among them) holds it off.
#pragma once

#include "kdl/os/win_nwf/mp_timer.h"
#include "umac/include/ieee80211_defs.h"

#define IEEE80211_SWBMISS_ID_BASE 0x0ABCDE00u
#define IEEE80211_SWBMISS_MAX_IDS 4          /* index 0: the scanner */
#define IEEE80211_SWBMISS_NAME_LEN 16

/* The software beacon-miss block of the vap's MLME object. */
struct ieee80211_mlme_swbmiss {
    MP_TIMER* im_swbmiss_timer;
    int32_t im_swbmiss_period;              /* ms */
    int32_t im_swbmiss_base_period;         /* ms, awake */
    int32_t im_swbmiss_ps_period;           /* ms, asleep in power save */
    uint32_t im_swbmiss_id_bitmap;
    uint32_t im_swbmiss_disable_bitmap;
    char im_swbmiss_id_names[IEEE80211_SWBMISS_MAX_IDS][IEEE80211_SWBMISS_NAME_LEN];
    uint32_t im_swbmiss_ps_mode;
};

/* The block inside the vap's MLME object; null without one. */
struct ieee80211_mlme_swbmiss* ieee80211_mlme_swbmiss_block(wlan_if_t vap);

/* The beacon-miss decision of the station MLME; origin null for a hardware
   miss, the vap for a software miss. Body: the station MLME. */
void ieee80211_vap_iter_beacon_miss(void* origin, wlan_if_t vap);

/* From the MLME's attach and detach of a station vap. The result of the
   scanner's name copy. */
int mlme_sta_swbmiss_timer_attach(wlan_if_t vap);
void mlme_sta_swbmiss_timer_detach(wlan_if_t vap);
/* An id of index 1-3, or 0 when all are taken. */
uint32_t mlme_sta_swbmiss_timer_alloc_id(wlan_if_t vap, const char* name);
/* 0, or 0x3FFFFFF3 for index 0 and invalid ids. */
int32_t mlme_sta_swbmiss_timer_free_id(wlan_if_t vap, uint32_t id);
/* 0, or 0x3FFFFFF3 for an invalid id; a repeated disable or enable changes
   nothing. */
int32_t mlme_sta_swbmiss_timer_disable(wlan_if_t vap, uint32_t id);
int32_t mlme_sta_swbmiss_timer_enable(wlan_if_t vap, uint32_t id);
/* Arms the timer with the current period unless hardware beacon processing
   is active, the vap's software beacon-miss flag is clear or a user holds it
   off. */
void mlme_sta_swbmiss_timer_start(wlan_if_t vap);
void mlme_sta_swbmiss_timer_stop(wlan_if_t vap);
void mlme_sta_swbmiss_timer_print_status(wlan_if_t vap);

uint32_t wlan_mlme_sta_swbmiss_timer_alloc_id(wlan_if_t vap, const char* name);
int32_t wlan_mlme_sta_swbmiss_timer_free_id(wlan_if_t vap, uint32_t id);
int32_t wlan_mlme_sta_swbmiss_timer_disable(wlan_if_t vap, uint32_t id);
int32_t wlan_mlme_sta_swbmiss_timer_enable(wlan_if_t vap, uint32_t id);
