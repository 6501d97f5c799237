// The resource manager's multi-channel side as its single-channel machine
// calls it: the off-channel scheduler and its requests, the notices of
// absence of group owners, the per-vap scheduler requests and the layer that
// sees BSSCHAN's events first while several channels share the radio. The
// bodies are built with multi-channel operation.
#pragma once

#include "umac/resmgr/ieee80211_resmgr.h"

struct ieee80211_oc_scheduler;
struct ieee80211_resmgr_vap_priv;
struct ieee80211_resmgr_event;

/* An absence a group owner announces. */
struct ieee80211_resmgr_noa_schedule {
    uint8_t count;       /* 255 repeats until replaced, 1 once */
    uint32_t priority;   /* 3 periodic, 1 one-shot */
    uint32_t start;      /* TSF, us */
    uint32_t duration;   /* us */
    uint32_t interval;   /* us; 0 for a one-shot */
};

/* Scheduler events of ieee80211_resmgr_oc_scheduler. */
#define OC_SCHED_EVENT_TSF_TIMER_EXPIRED 1
#define OC_SCHED_EVENT_TSF_TIMER_CHANGED 2
#define OC_SCHED_EVENT_START_REQUEST 3
#define OC_SCHED_EVENT_STOP_REQUEST 4
#define OC_SCHED_EVENT_VAP_TRANSITION 5
#define OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE 7

/* ---- the scheduler */
/* Builds the scheduler and stores it in resmgr: 0 or a failure status. */
int ieee80211_resmgr_oc_scheduler_create(struct ieee80211_resmgr* resmgr, int policy);
/* Frees it and clears the resource manager's pointer. */
void ieee80211_resmgr_oc_scheduler_delete(struct ieee80211_resmgr* resmgr);
/* Runs the scheduler for one of its events. */
int ieee80211_resmgr_oc_scheduler(struct ieee80211_resmgr* resmgr, int event);
int ieee80211_resmgr_oc_sched_req_start(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_oc_sched_req* req);
int ieee80211_resmgr_oc_sched_req_stop(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_oc_sched_req* req);
int ieee80211_resmgr_oc_sched_register_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                         ieee80211_resmgr_noa_event_handler handler, void* arg);
int ieee80211_resmgr_oc_sched_unregister_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap);

/* ---- per-vap requests */
/* With a scheduler: the vap's channel share and its five requests. */
void ieee80211_resmgr_oc_sched_vattach(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                       struct ieee80211_resmgr_vap_priv* priv);
/* Stops and frees the vap's requests. */
void ieee80211_resmgr_oc_sched_vdetach(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_vap_priv* priv);
/* The vap's channel share with a scheduler, else 0. */
int32_t ieee80211_resmgr_oc_sched_get_vap_status(struct ieee80211_resmgr* resmgr,
                                                 struct ieee80211_resmgr_vap_priv* priv);

/* ---- notice of absence for a single-channel off-channel period */
/* count 1 announces one absence to every active group owner, 0 ends it:
   1 when a handler was called, else 0. */
int ieee80211_rm_send_noa_for_active_go(struct ieee80211_resmgr* resmgr, int count);

/* ---- the multi-channel layer of the machine */
/* Sees BSSCHAN's events first: 1 when it handled the event (BSSCHAN then
   does nothing more), else 0. Leaves the record's node reference to the
   caller. */
int ieee80211_resmgr_off_chan_scheduler_bsschan_event_handler(struct ieee80211_resmgr* resmgr, uint16_t event,
                                                             struct ieee80211_resmgr_event* record);
/* 1 when a vap start or channel switch needs the scheduler (the vap would
   run beside vaps on another channel); always 0 in single-channel mode and
   for records without a vap. */
int ieee80211_resmgr_needs_oc_scheduler(struct ieee80211_resmgr* resmgr, uint16_t event,
                                        struct ieee80211_resmgr_event* record);
/* State OC_CHANSWITCH. */
void ieee80211_resmgr_state_oc_chanswitch_entry(void* context);
void ieee80211_resmgr_state_oc_chanswitch_exit(void* context);
int ieee80211_resmgr_state_oc_chanswitch_event(void* context, uint16_t event, uint16_t length, void* data);
