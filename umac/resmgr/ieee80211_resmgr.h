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
/* Non-zero while multi-channel operation is active. */
int ieee80211_resmgr_is_multichan_active(struct ieee80211_resmgr* resmgr);
