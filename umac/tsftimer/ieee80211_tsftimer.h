// TSF-timer managers as the radio attach creates them.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_tsftimer_mgr;

/* The manager of a TSF (0 primary, 1 second), or null. */
struct ieee80211_tsftimer_mgr* ieee80211_tsf_timer_attach(wlan_dev_t ic, int tsf_id);
/* Frees the manager's hardware timer and the manager; null is ignored. */
void ieee80211_tsf_timer_detach(struct ieee80211_tsftimer_mgr* mgr);
/* 1 when the earliest primary-TSF timer is overdue (its expiry in the
   outputs), else 0 with both outputs 0. */
int ieee80211_tsftimer_check_overdue(wlan_dev_t ic, uint32_t* out_lo, uint32_t* out_hi);
