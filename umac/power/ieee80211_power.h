// Power save as the vap and node code attach it: the per-vap power objects,
// the U-APSD flags and the nodes' power-save queues.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct wbuf;

/* The registry's station power-save members handed to the vap's power
   objects: three sleep times, three awake times, the SM power-save switch
   and the PS-Poll flag. */
int ieee80211_power_vattach(wlan_if_t vap, int enable, uint16_t sleep_a, uint16_t sleep_b, uint16_t sleep_c,
                            uint32_t awake_d, uint32_t awake_e, uint32_t awake_f, uint8_t smps, uint8_t pspoll);
void ieee80211_power_vdetach(wlan_if_t vap);
/* The vap's U-APSD access-category flags (low 4 bits). */
void ieee80211_set_uapsd_flags(wlan_if_t vap, uint8_t flags);

/* Node power-save queues (data and management, 500 frames each). */
void ieee80211_node_saveq_attach(struct ieee80211_node* ni);
void ieee80211_node_saveq_cleanup(struct ieee80211_node* ni);
void ieee80211_node_saveq_detach(struct ieee80211_node* ni);

/* Station power save (iv_pwrsave_sta): pause (the access point is told the
   station sleeps) and unpause, answered later through the registered
   notification. */
struct ieee80211_sta_power;
#define IEEE80211_POWER_STA_PAUSE_COMPLETE 0
#define IEEE80211_POWER_STA_UNPAUSE_COMPLETE 1
struct ieee80211_sta_power_event {
    uint32_t type;      /* IEEE80211_POWER_STA_ */
    int32_t status;
};
typedef void (*ieee80211_sta_power_notify_fn)(struct ieee80211_sta_power* pwr, struct ieee80211_sta_power_event* ev,
                                              void* arg);
int ieee80211_sta_power_register_notify(struct ieee80211_sta_power* pwr, ieee80211_sta_power_notify_fn fn, void* arg);
int ieee80211_sta_power_unregister_notify(struct ieee80211_sta_power* pwr, ieee80211_sta_power_notify_fn fn,
                                          void* arg);
/* Non-zero when refused. */
int ieee80211_sta_power_pause(struct ieee80211_sta_power* pwr, uint32_t timeout_ms);
/* Ends a power-save pause and restarts the nodes' transmit queues: 0, or
   non-zero when refused. */
int ieee80211_sta_power_unpause(struct ieee80211_sta_power* pwr);
/* Station power-save machine events (the power-save object of a vap). */
void ieee80211_sta_power_event_tim(void* pso);
void ieee80211_sta_power_event_dtim(void* pso);

/* Sends every frame held for a node that woke up. */
void ieee80211_node_saveq_flush(struct ieee80211_node* ni);
/* Drops aged frames from both queues. */
void ieee80211_node_saveq_age(struct ieee80211_node* ni);
/* Sets a queue's maximum (0 data, 1 management). */
void ieee80211_node_saveq_set_maxlen(struct ieee80211_node* ni, int queue, uint32_t maxlen);

/* Coexistence traffic shaping of a station vap, on or off. */
void wlan_set_coex_traffic_shaping(wlan_if_t vap, int on);

/* Appends the frame to the node's power-save queue (type 8 data, 0
   management); on overflow the frame is dropped and counted. */
void ieee80211_node_saveq_queue(struct ieee80211_node* ni, struct wbuf* wbuf, int type);
/* Atomically raise / lower the station power-save pending-transmit counter
   (a null object is ignored). */
void ieee80211_sta_power_tx_pending_inc(struct ieee80211_sta_power* pwr);
void ieee80211_sta_power_tx_pending_dec(struct ieee80211_sta_power* pwr);
