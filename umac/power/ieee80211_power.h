// Power save: the per-vap power objects with their network sleep, the
// access point's TIM bitmap and the U-APSD settings; station power save
// (its object and state machine in ieee80211_sta_power.h); the nodes'
// power-save queues. Results are 0 or the layer's negated NT codes unless
// stated.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct wbuf;
struct ieee80211_sta_power;
struct ieee80211_pwrsave_smps;

/* ---- per-vap power objects --------------------------------------------------------------- */

/* One per vap: how many users want the vap in network sleep. */
struct ieee80211_power {
    kdl_os_spinlock ip_lock;     /* guards the count */
    uint8_t ip_nwsleep_count;
};

/* The vap's power objects: the record, then by mode the station power-save
   and SM power-save objects (station) or the TIM bitmap (access point).
   The times come from the configuration: sleep times of modes 3, 2, 1 (ms),
   awake (inactivity) times of modes 3, 2, 1 (ms). */
void ieee80211_power_vattach(wlan_if_t vap, int flag, uint16_t sleep_max, uint16_t sleep, uint16_t sleep_perf,
                             uint32_t awake_max, uint32_t awake, uint32_t awake_perf, uint8_t smps,
                             uint8_t pspoll);
/* PASSIVE: waits for station power save's auto-wake work. */
void ieee80211_power_vdetach(wlan_if_t vap);
/* Registered in the vap's event table: vap down and stop reset the
   network-sleep count; station power save sees every event. */
void ieee80211_power_vap_event_handler(wlan_if_t vap, struct ieee80211_vap_event* event, void* arg);

/* Counted network sleep: the first enter delivers vap event 3, the last
   exit vap event 2 (both after the lock). 0x3FFFFFF3 on a vap that is not
   ready or has no power record; enter also before a station's 4-way
   handshake when the radio forbids it. */
int ieee80211_power_enter_nwsleep(wlan_if_t vap);
int ieee80211_power_exit_nwsleep(wlan_if_t vap);

/* Vap events of network sleep. */
#define IEEE80211_VAP_EVENT_NWSLEEP_EXIT 2
#define IEEE80211_VAP_EVENT_NWSLEEP_ENTER 3

/* ---- access point TIM --------------------------------------------------------------------- */

void ieee80211_ap_power_vattach(wlan_if_t vap);
void ieee80211_ap_power_vdetach(wlan_if_t vap);
/* Sets or clears the node's association-id bit (the vap's iv_set_tim). */
void ieee80211_ap_power_set_tim(struct ieee80211_node* ni, int set);

/* ---- U-APSD settings ------------------------------------------------------------------------ */

uint8_t ieee80211_get_uapsd_flags(wlan_if_t vap);
/* The access-category flags (low 4 bits); the Max SP Length becomes 0. */
void ieee80211_set_uapsd_flags(wlan_if_t vap, uint8_t flags);
/* frames 0, 2, 4 or 6 into the QoS info's Max SP Length code; 0x3FFFFFF3
   (unchanged) for other values. */
int ieee80211_set_uapsd_maxsp_length(wlan_if_t vap, uint8_t frames);
uint8_t ieee80211_get_uapsd_maxsp(wlan_if_t vap);
void ieee80211_set_uapsd_maxsp(wlan_if_t vap, uint8_t maxsp);

/* ---- SM power save ----------------------------------------------------------------------------- */

/* A station vap's SM power-save object, or null. */
struct ieee80211_pwrsave_smps* ieee80211_pwrsave_smps_attach(wlan_if_t vap, uint8_t dynamic);
/* Null is ignored. */
void ieee80211_pwrsave_smps_detach(struct ieee80211_pwrsave_smps* smps);

/* ---- station power save as other modules call it ------------------------------------------------ */

/* A notification to the registered handlers. */
#define POWER_STA_PAUSE_COMPLETE 0     /* status 0 success, 1 failure */
#define POWER_STA_UNPAUSE_COMPLETE 1   /* status 0, or 3 ended by vap down */
#define POWER_STA_SLEEP 2
#define POWER_STA_AWAKE 3
struct ieee80211_sta_power_event {
    uint32_t type;      /* POWER_STA_ */
    uint32_t status;
};
typedef void (*ieee80211_sta_power_notify_fn)(struct ieee80211_sta_power* pwr, struct ieee80211_sta_power_event* ev,
                                              void* arg);
/* 10 slots; an identical pair is registered once. 0; 0xC000009A when full. */
int ieee80211_sta_power_register_notify(struct ieee80211_sta_power* pwr, ieee80211_sta_power_notify_fn fn, void* arg);
/* 0; 0x3FFEFFE3 when the pair is not registered. */
int ieee80211_sta_power_unregister_notify(struct ieee80211_sta_power* pwr, ieee80211_sta_power_notify_fn fn,
                                          void* arg);
/* The access point is told the station sleeps; the result comes later as a
   pause-complete notification. 0; 0x3FFFFFF3 when power save is not up. */
int ieee80211_sta_power_pause(struct ieee80211_sta_power* pwr, uint32_t timeout_ms);
/* Ends the pause (unpause-complete follows); 0 or 0x3FFFFFF3 as for pause. */
int ieee80211_sta_power_unpause(struct ieee80211_sta_power* pwr);
/* 0; 0x3FFFFFF3 when power save is not up. */
int ieee80211_sta_power_send_keepalive(struct ieee80211_sta_power* pwr);
/* Beacon processing; a null object is ignored. */
void ieee80211_sta_power_event_tim(void* pso);
void ieee80211_sta_power_event_dtim(void* pso);
void ieee80211_sta_power_bcn_recvd(void* pso);
/* The send paths around each frame; a null object is ignored. */
void ieee80211_sta_power_tx_pending_inc(struct ieee80211_sta_power* pwr);
void ieee80211_sta_power_tx_pending_dec(struct ieee80211_sta_power* pwr);
/* PS-Poll answers a TIM. */
int ieee80211_sta_power_get_pspoll(struct ieee80211_sta_power* pwr);
int ieee80211_sta_power_set_pspoll(struct ieee80211_sta_power* pwr, int on);
/* True: a received frame with More Data wakes the station (else another
   PS-Poll fetches it). */
int ieee80211_sta_power_get_moredata_wake(struct ieee80211_sta_power* pwr);
int ieee80211_sta_power_set_moredata_wake(struct ieee80211_sta_power* pwr, int wake);
/* The vap's 2-bit station power state from a requested state 0, 2, 4 or 6;
   0x3FFFFFF3 for other values. */
int ieee80211_sta_power_set_state(wlan_if_t vap, uint32_t state);
/* The vap's forced-sleep flag (IEEE80211_F_PS_FORCE_SLEEP); null ignored. */
void ieee80211_vap_set_ps_force_sleep(wlan_if_t vap);
void ieee80211_vap_clear_ps_force_sleep(wlan_if_t vap);
/* The vap's TSF offset record, read under iv_lock. */
void ieee80211_vap_get_tsf_offset(wlan_if_t vap, uint32_t* direction, uint64_t* offset);

/* ---- station power save, the wlan_ interface -------------------------------------------------- */

/* Mode 0..3 and the listen interval: 0; 0x3FFFFFF3 without a power-save
   object or BSS node. */
int wlan_set_powersave(wlan_if_t vap, uint32_t mode);
uint32_t wlan_get_powersave_mode(wlan_if_t vap);
/* 0 awake, 1 going to sleep, 2 asleep, 3 pausing, 4 paused, 5 other. */
uint32_t wlan_get_powersave_state(wlan_if_t vap);
int wlan_sta_power_force_sleep(wlan_if_t vap, int on);
/* The pause-notification delay, ms. */
int wlan_set_powersave_timeout(wlan_if_t vap, uint16_t ms);
/* Coexistence traffic shaping of a station vap, on or off. */
int wlan_set_coex_traffic_shaping(wlan_if_t vap, int on);

/* ---- node power-save queues --------------------------------------------------------------------- */

#define IEEE80211_NODE_SAVEQ_DATA 0
#define IEEE80211_NODE_SAVEQ_MGMT 1
#define IEEE80211_PS_MAX_QUEUE 500
#define IEEE80211_PS_AGE_PERIOD 15          /* s between ageing passes, and the least lifetime */

/* Statistics of both queues, in this order. */
struct ieee80211_node_saveq_info {
    uint16_t mgt_len;
    uint16_t data_len;
    uint16_t mgt_bytes;
    uint16_t data_bytes;
    uint16_t ps_null_count;
};

void ieee80211_node_saveq_attach(struct ieee80211_node* ni);
/* The queues must be empty (cleanup drains them). */
void ieee80211_node_saveq_detach(struct ieee80211_node* ni);
/* Appends a frame (data when is_data is non-zero); a full queue drops it,
   completed with an error. Takes the frame. */
void ieee80211_node_saveq_queue(struct ieee80211_node* ni, struct wbuf* wbuf, int is_data);
/* Under both queue locks: a new null frame is counted; any other frame
   makes every queued power-management null frame stale, completed with an
   error (after the locks). */
void ieee80211_node_saveq_handle_ps_frames(struct ieee80211_node* ni, struct wbuf* wbuf);
/* A PS-Poll answer: one frame of the chosen queue; 1 sent, 0 none. */
int ieee80211_node_saveq_send(struct ieee80211_node* ni, int is_data);
/* Sends every frame held for a node that woke up. */
void ieee80211_node_saveq_flush(struct ieee80211_node* ni);
/* Sends the node's held management frames now, past any pause of the node:
   a force-paused vap holds its null data, QoS Null and PS-Poll frames here,
   and they must not wait for another owner's pause of the node. */
void ieee80211_node_saveq_send_mgmt(struct ieee80211_node* ni);
/* One 15-second ageing pass: the frames discarded. */
int ieee80211_node_saveq_age(struct ieee80211_node* ni);
/* Completes every frame with an error: the frames that were queued. */
int ieee80211_node_saveq_drain(struct ieee80211_node* ni);
void ieee80211_node_saveq_cleanup(struct ieee80211_node* ni);
void ieee80211_node_saveq_get_stats(struct ieee80211_node* ni, struct ieee80211_node_saveq_info* info);
/* Sets a queue's maximum (IEEE80211_NODE_SAVEQ_); other queues ignored. */
void ieee80211_node_saveq_set_maxlen(struct ieee80211_node* ni, int queue, uint32_t maxlen);

/* True when the mask meets the low 16 bits of the node's flags. */
int ieee80211_node_has_flag(struct ieee80211_node* ni, uint16_t mask);
int ieee80211_node_flag_test(struct ieee80211_node* ni, uint16_t mask);
