// The channel resource manager: one per radio, it decides which vap owns the
// radio's one channel at any moment. Requests (vap starts, off-channel and
// home-channel periods, channel switches) are posted to its "ResMgr" state
// machine and answered later through its eight notification slots; the
// radio and vap code create and attach it, the vap pause code pauses a vap
// in the device layer through it.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_resmgr;
struct ieee80211_resmgr_oc_sched_req;
struct ieee80211_resmgr_noa_schedule;

/* ---- life cycle (radio and vap code) */
/* The radio's resource manager (mode 0 single-channel, 1 multi-channel), or
   null when the radio has one already or a part cannot be built. */
struct ieee80211_resmgr* ieee80211_resmgr_create(wlan_dev_t ic, int mode);
/* Listens to the radio's scanner; after the scanner exists. */
void ieee80211_resmgr_create_complete(struct ieee80211_resmgr* resmgr);
void ieee80211_resmgr_delete_prepare(struct ieee80211_resmgr* resmgr);
/* Null is ignored; clears ic_resmgr. PASSIVE. */
void ieee80211_resmgr_delete(struct ieee80211_resmgr* resmgr);
/* The vap's record (iv_resmgr_priv) and its event handlers: 0, or
   0x3FFFFF66 when the record cannot be had (the vap then has none and its
   requests are refused or ignored). */
int ieee80211_resmgr_vattach(struct ieee80211_resmgr* resmgr, wlan_if_t vap);
void ieee80211_resmgr_vdetach(struct ieee80211_resmgr* resmgr, wlan_if_t vap);

/* Notification types. */
enum ieee80211_resmgr_notification_type {
    BSSCHAN_SWITCH_COMPLETE = 0,   /* the radio is back on (or stays on) the BSS channel */
    OFFCHAN_SWITCH_COMPLETE = 1,   /* on the foreign channel; status non-zero: refused or given up */
    OFFCHAN_ABORTED = 2,           /* an accepted off-channel period was cut short */
    VAP_START_COMPLETE = 3,
    CHAN_SWITCH_COMPLETE = 4,
    SCHEDULE_BSS_COMPLETE = 5,     /* never sent */
    NOTIFICATION_TYPE_COUNT = 6,
};

#define IEEE80211_RESMGR_REQID 0x5555

/* Handed to notification handlers; valid only during the call. */
struct ieee80211_resmgr_notification {
    int32_t type;                  /* ieee80211_resmgr_notification_type */
    uint16_t req_id;               /* always IEEE80211_RESMGR_REQID */
    int32_t status;                /* 0 success */
    wlan_if_t vap;                 /* or null */
};
static_assert(offsetof(struct ieee80211_resmgr_notification, status) == 8, "status is the third word");

/* Called with the notification lock held at DISPATCH, in slot order: must
   not block, and must not register or unregister handlers. */
typedef void (*ieee80211_resmgr_notification_handler)(struct ieee80211_resmgr* resmgr,
                                                      struct ieee80211_resmgr_notification* notification,
                                                      void* context);

/* 8 slots; an identical pair is replaced. 0, or 0xC000009A when full. */
int32_t ieee80211_resmgr_register_notification_handler(struct ieee80211_resmgr* resmgr,
                                                        ieee80211_resmgr_notification_handler handler,
                                                        void* context);
/* 0, or 0xC001001D when the pair is not registered. */
int32_t ieee80211_resmgr_unregister_notification_handler(struct ieee80211_resmgr* resmgr,
                                                          ieee80211_resmgr_notification_handler handler,
                                                          void* context);
/* The name of a notification type, for printing. */
const char* ieee80211_resmgr_get_notification_type_name(int32_t type);

/* ---- requests: 0x3FDCDFFF means taken, the notification follows. Any
   context that may take a spin lock. */
/* Starts the vap on the channel (VAP_START_COMPLETE follows): 0x3FDCDFFF;
   0x3FFFFFF3 when the vap has no record, the channel is not a real one or
   the request could not be queued. The chip is awake on return. */
int ieee80211_resmgr_vap_start(struct ieee80211_resmgr* resmgr, wlan_if_t vap, struct ieee80211_chan* chan,
                               uint16_t req_id, uint16_t max_start_time);
/* Asks for the channel for about estimate_ms, waiting up to wait_ms (0: no
   limit) for the vaps to be pausable: 0x3FDCDFFF when the request was
   posted (OFFCHAN_SWITCH_COMPLETE or OFFCHAN_ABORTED follows), 0 when the
   post failed. */
int ieee80211_resmgr_request_offchan(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan,
                                     uint16_t req_id, uint16_t wait_ms, uint32_t estimate_ms);
/* Gives the radio back to the home channel: 0x3FDCDFFF when posted
   (BSSCHAN_SWITCH_COMPLETE follows), 0x3FFFFFF3 when no vap runs or starts,
   0 when the post failed. */
int ieee80211_resmgr_request_bsschan(struct ieee80211_resmgr* resmgr, uint16_t req_id);
/* The vap moves to chan (CHAN_SWITCH_COMPLETE follows): 0x3FDCDFFF;
   0x3FFFFFF3 for a vap without record or a channel that is not a real one. */
int ieee80211_resmgr_request_chanswitch(struct ieee80211_resmgr* resmgr, wlan_if_t vap, struct ieee80211_chan* chan,
                                        uint16_t req_id);
int ieee80211_resmgr_media_stream_state_change(struct ieee80211_resmgr* resmgr, wlan_if_t vap, uint16_t req_id);
/* Off-channel scheduler requests of the vaps and the scanner. */
int ieee80211_resmgr_oc_sched_start_request(struct ieee80211_resmgr* resmgr,
                                            struct ieee80211_resmgr_oc_sched_req* req);
int ieee80211_resmgr_oc_sched_stop_request(struct ieee80211_resmgr* resmgr,
                                           struct ieee80211_resmgr_oc_sched_req* req);
/* The vap's TSF offset changed: the scheduler recomputes. */
void ieee80211_resmgr_vap_tsf_offset_changed(wlan_if_t vap);

/* ---- mode and queries */
/* 0 when set (or already set); 0x3FFFFFF3 for multi-channel without an
   off-channel scheduler; 0x3FDCDFFF (unchanged) while any vap is not
   stopped. */
int ieee80211_resmgr_setmode(struct ieee80211_resmgr* resmgr, int mode);
int ieee80211_resmgr_get_mode(struct ieee80211_resmgr* resmgr);
/* Non-zero while multi-channel operation is active. */
int ieee80211_resmgr_is_multichan_active(struct ieee80211_resmgr* resmgr);
/* The vap's channel share with an off-channel scheduler (100 from its
   attach), else 0. */
int32_t ieee80211_resmgr_vap_status(struct ieee80211_resmgr* resmgr, wlan_if_t vap);

/* ---- notice of absence of a group owner (forwarded to the scheduler) */
/* A group owner's absence handler: after every schedule computation its
   periodic absence (if any) then its one-shot absence (if any), count 0 to
   2, the array valid only during the call; count 0 (array null at a stop)
   means no absence. Also the one-shot announcement of a single-channel
   off-channel period: one schedule with count 1 on leaving the channel and
   count 0 on coming back. Called with the scheduler's spin lock held at
   DISPATCH: must not block, and must not register or unregister. */
typedef void (*ieee80211_resmgr_noa_event_handler)(void* arg, struct ieee80211_resmgr_noa_schedule* schedules,
                                                   uint8_t count);
/* One handler per vap (a second registration keeps the first): 0;
   0x3FFFFFF3 without scheduler or vap; 0x3FFFFF66 without memory. PASSIVE
   or DISPATCH, not from a handler. */
int ieee80211_resmgr_register_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                ieee80211_resmgr_noa_event_handler handler, void* arg);
/* Removes the vap's handler (handler and arg are not compared): 0;
   0x3FFFFFF3 for a null vap. */
int ieee80211_resmgr_unregister_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                  ieee80211_resmgr_noa_event_handler handler, void* arg);

/* ---- device-layer pause of a vap */
/* Pauses (1) or unpauses (0) the vap in the device layer; a request for the
   state the vap's record holds already is ignored. 0. */
int ieee80211_resgmr_lmac_vap_pause_control(wlan_if_t vap, int pause);
