// The channel resource manager as the radio and vap code create and attach it.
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

/* A notification of the resource manager. */
#define IEEE80211_RESMGR_VAP_START_COMPLETE 3
#define IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE 4
struct ieee80211_resmgr_notification {
    uint32_t type;
    wlan_if_t vap;
    int32_t status;
};
typedef void (*ieee80211_resmgr_notification_handler)(struct ieee80211_resmgr* resmgr,
                                                      struct ieee80211_resmgr_notification* notif, void* arg);
/* 0 or a negated status. */
int ieee80211_resmgr_register_notification_handler(struct ieee80211_resmgr* resmgr,
                                                   ieee80211_resmgr_notification_handler handler, void* arg);
int ieee80211_resmgr_unregister_notification_handler(struct ieee80211_resmgr* resmgr,
                                                     ieee80211_resmgr_notification_handler handler, void* arg);
/* Pauses (1) or unpauses (0) the vap in the device layer; a request for the
   state already held is ignored. */
int ieee80211_resgmr_lmac_vap_pause_control(wlan_if_t vap, int pause);
