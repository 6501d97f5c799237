// The channel resource manager as the radio and vap code create and attach
// it, as the scanner borrows the radio from it, and as the vap pause code
// pauses a vap in the device layer through it.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_resmgr;

/* The radio's resource manager, or null. */
struct ieee80211_resmgr* ieee80211_resmgr_create(wlan_dev_t ic, int mode);
void ieee80211_resmgr_create_complete(struct ieee80211_resmgr* resmgr);
void ieee80211_resmgr_delete_prepare(struct ieee80211_resmgr* resmgr);
void ieee80211_resmgr_delete(struct ieee80211_resmgr* resmgr);
/* The per-vap record, stored through iv_resmgr_priv. */
int ieee80211_resmgr_vattach(struct ieee80211_resmgr* resmgr, wlan_if_t vap);
void ieee80211_resmgr_vdetach(struct ieee80211_resmgr* resmgr, wlan_if_t vap);

/* Notification types. */
enum ieee80211_resmgr_notification_type {
    BSSCHAN_SWITCH_COMPLETE = 0,   /* the radio is back on (or stays on) the BSS channel */
    OFFCHAN_SWITCH_COMPLETE = 1,   /* on the foreign channel; status non-zero: refused or given up */
    OFFCHAN_ABORTED = 2,           /* an accepted off-channel period was cut short */
    VAP_START_COMPLETE = 3,
    CHAN_SWITCH_COMPLETE = 4,
    SCHEDULE_BSS_COMPLETE = 5,
    NOTIFICATION_TYPE_COUNT = 6,
};

/* Handed to notification handlers; valid only during the call. */
struct ieee80211_resmgr_notification {
    int32_t type;                  /* ieee80211_resmgr_notification_type */
    uint16_t req_id;
    int32_t status;                /* 0 success */
    wlan_if_t vap;                 /* or null */
};
static_assert(offsetof(struct ieee80211_resmgr_notification, status) == 8, "status is the third word");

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
/* Asks for the channel for about estimate_ms: 0x3FDCDFFF when the request was
   posted (OFFCHAN_SWITCH_COMPLETE or OFFCHAN_ABORTED follows), 0 when the
   post failed. */
int ieee80211_resmgr_request_offchan(struct ieee80211_resmgr* resmgr, struct ieee80211_chan* chan,
                                     uint16_t req_id, uint16_t wait_ms, uint32_t estimate_ms);
/* Gives the radio back to the home channel: 0x3FDCDFFF when posted
   (BSSCHAN_SWITCH_COMPLETE follows), 0x3FFFFFF3 when no vap needs the home
   channel, 0 when the post failed. */
int ieee80211_resmgr_request_bsschan(struct ieee80211_resmgr* resmgr, uint16_t req_id);
/* Non-zero while multi-channel operation is active. */
int ieee80211_resmgr_is_multichan_active(struct ieee80211_resmgr* resmgr);
/* Pauses (1) or unpauses (0) the vap in the device layer; a request for the
   state already held is ignored. */
int ieee80211_resgmr_lmac_vap_pause_control(wlan_if_t vap, int pause);
