// Vap pause and resume: the ordinary pause (through station power save for
// a station), the force pause, the off-channel and data pauses, node pause
// counts, and the resume of an access point's BSS on a new channel. Results
// are 0 or negated NT codes unless stated.
#pragma once

#include "umac/include/ieee80211_defs.h"

/* iv_pause_flags */
#define IEEE80211_VAP_PAUSED 0x1
#define IEEE80211_VAP_FORCE_PAUSED 0x2

/* Vap event types of the pause code. */
#define IEEE80211_VAP_EVENT_PAUSED 5
#define IEEE80211_VAP_EVENT_PAUSE_FAILED 6
#define IEEE80211_VAP_EVENT_UNPAUSED 7

/* Vap parameters of the pause thresholds. */
#define IEEE80211_VAP_PARAM_PAUSE_MIN_BEACONS 24
#define IEEE80211_VAP_PARAM_PAUSE_MIN_IDLE_MS 25

#define IEEE80211_PAUSE_TIMEOUT_DEFAULT_MS 60

int ieee80211_vap_can_pause(wlan_if_t vap);
int ieee80211_vap_pause(wlan_if_t vap, uint32_t timeout_ms);
int ieee80211_vap_unpause(wlan_if_t vap);
int ieee80211_vap_force_pause(wlan_if_t vap);
int ieee80211_vap_force_unpause(wlan_if_t vap);
int ieee80211_vap_oc_force_pause_ap(wlan_if_t vap);
int ieee80211_vap_oc_force_pause_sta(wlan_if_t vap, int nodes);
int ieee80211_vap_pause_data(wlan_if_t vap);
int ieee80211_vap_unpause_data(wlan_if_t vap);
/* The vap state machine leaves the running states: the ordinary pause ends. */
void ieee80211_vap_pause_reset(wlan_if_t vap);
uint32_t ieee80211_vap_get_pause_param(wlan_if_t vap, uint32_t param);
void ieee80211_vap_set_pause_param(wlan_if_t vap, uint32_t param, uint32_t value);
/* Entry 0 of every notification table; an access point then switches its
   BSS to the channel number with announcements. */
void ieee80211_vap_notify_misc_handlers(wlan_if_t vap, uint32_t ieee);
/* Entry 0 of every notification table; an access point then stops its BSS
   (flags 35 with flag, else 99). The stop's status or 0. */
int32_t ieee80211_vap_pause_notify_handlers(wlan_if_t vap, int flag);
/* After the radio moved the vap to a new channel: 0 or a plain NT status. */
int32_t ieee80211_vap_resume_bss(wlan_if_t vap);

/* Node pause counts: the new count. */
int ieee80211_node_pause(struct ieee80211_node* ni);
int ieee80211_node_pause_release(struct ieee80211_node* ni);
