// The resource manager's multi-channel side as its single-channel machine
// calls it: the off-channel scheduler and its requests, the notices of
// absence of group owners, the per-vap scheduler requests and the layer that
// sees BSSCHAN's events first while several channels share the radio.
#pragma once

#include "umac/resmgr/ieee80211_resmgr.h"

struct ieee80211_oc_scheduler;
struct ieee80211_resmgr_vap_priv;
struct ieee80211_resmgr_event;
struct ieee80211_resmgr_oc_op;
struct ieee80211_chan;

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

#define OC_SCHED_EVENT_STOP 6

/* On/off of ieee80211_resmgr_oc_sched_set_state. */
#define OC_SCHED_OFF 1
#define OC_SCHED_ON 2
/* Collision policies. */
#define OC_SCHED_POLICY_ROUND_ROBIN 1
#define OC_SCHED_POLICY_MRU_THRUPUT 2
/* Request priorities and types. */
#define OC_REQ_PRIORITY_LOW 1
#define OC_REQ_PRIORITY_HIGH 2
#define OC_REQ_TYPE_VAP 1
#define OC_REQ_TYPE_SCAN 2
/* ieee80211_resmgr_oc_sched_get_req_status */
#define OC_SCHED_REQ_SCHEDULED 1
#define OC_SCHED_REQ_STOPPED 4

/* ---- the scheduler (all times are 32-bit TSF values in us) */
/* Builds the scheduler and its scan request and stores them in resmgr: 0,
   or 0x3FFFFF66 with nothing left. */
int ieee80211_resmgr_oc_scheduler_create(struct ieee80211_resmgr* resmgr, int policy);
/* Frees it (with the scan request) and clears the resource manager's
   pointers. */
void ieee80211_resmgr_oc_scheduler_delete(struct ieee80211_resmgr* resmgr);
/* OC_SCHED_ON: the next run computes a schedule; OC_SCHED_OFF: the timer
   stops and every request is dequeued. */
void ieee80211_resmgr_oc_sched_set_state(struct ieee80211_resmgr* resmgr, int on_off);
/* Runs the scheduler for one of its events: 0, or the failure of arming its
   timer; 0x3FFFFFF3 without scheduler. Only from the resource manager's
   machine. */
int ieee80211_resmgr_oc_scheduler(struct ieee80211_resmgr* resmgr, int event);
/* A request (durations in ms), or null without scheduler or memory. */
struct ieee80211_resmgr_oc_sched_req* ieee80211_resmgr_oc_sched_req_alloc(struct ieee80211_resmgr* resmgr,
                                                                         wlan_if_t vap, uint32_t duration_ms,
                                                                         uint32_t interval_ms, int priority,
                                                                         int periodic, int type);
/* Frees the request (out of its list first); null is ignored. */
void ieee80211_resmgr_oc_sched_req_free(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_oc_sched_req* req);
void ieee80211_resmgr_oc_sched_req_duration_set(struct ieee80211_resmgr_oc_sched_req* req, uint32_t duration_us);
void ieee80211_resmgr_oc_sched_req_priority_set(struct ieee80211_resmgr_oc_sched_req* req, int priority);
/* Queues the request: 0 (also when it could not be queued), 0x3FFFFFF3 for
   a null scheduler or request. Any context up to DISPATCH. */
int ieee80211_resmgr_oc_sched_req_start(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_oc_sched_req* req);
/* Dequeues it: 0, 0x3FFFFFF3 for null. Any context up to DISPATCH. */
int ieee80211_resmgr_oc_sched_req_stop(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_oc_sched_req* req);
/* OC_SCHED_REQ_SCHEDULED when the request is in a list, else
   OC_SCHED_REQ_STOPPED. */
int ieee80211_resmgr_oc_sched_get_req_status(struct ieee80211_resmgr* resmgr,
                                             struct ieee80211_resmgr_oc_sched_req* req);
/* The operation the schedule names now; unchanged without scheduler or
   while stopped. */
void ieee80211_resmgr_oc_sched_get_scheduled_operation(struct ieee80211_resmgr* resmgr,
                                                       struct ieee80211_resmgr_oc_op* op);
/* Up to max live, started vaps on the frequency of chan, in list order. */
int ieee80211_resmgr_oc_sched_get_vaps_on_chan(struct ieee80211_oc_scheduler* sched, struct ieee80211_chan* chan,
                                               wlan_if_t* vaps, uint8_t max);
/* The first later slot that has a successor starts now. */
void ieee80211_resmgr_oc_sched_pull_in_next_slot(struct ieee80211_resmgr* resmgr);
int ieee80211_resmgr_oc_sched_register_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                         ieee80211_resmgr_noa_event_handler handler, void* arg);
int ieee80211_resmgr_oc_sched_unregister_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap);
/* The vap's next TBTT after the next 5 ms, in the radio's TSF (low word). */
uint32_t ieee80211_resmgr_vap_next_tbtt(wlan_if_t vap);
/* Group-owner mark of a vap (bit 0x8000 of its extra flags). */
#define IEEE80211_FEXT2_P2P_GO 0x8000
bool ieee80211_vap_p2p_go_is_set(wlan_if_t vap);

/* ---- per-vap requests */
/* With a scheduler: the vap's channel share and its five requests. */
void ieee80211_resmgr_oc_sched_vattach(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                       struct ieee80211_resmgr_vap_priv* priv);
/* Stops and frees the vap's requests. */
void ieee80211_resmgr_oc_sched_vdetach(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_vap_priv* priv);
/* Vap transitions while the scheduler is on. */
#define OC_SCHED_VAP_TRANSITION_START 1
#define OC_SCHED_VAP_TRANSITION_ACTIVE 2
#define OC_SCHED_VAP_TRANSITION_STOP 3
/* Moves the vap's requests for the transition and runs the scheduler (event
   5); nothing while the scheduler is off. */
void ieee80211_resmgr_oc_sched_vap_transition(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                              struct ieee80211_resmgr_vap_priv* priv, int transition);
void ieee80211_resmgr_oc_sched_vap_transition_priv(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                   struct ieee80211_resmgr_vap_priv* priv, int transition);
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
