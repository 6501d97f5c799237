// TSF-timer managers as the radio attach creates them, and the software
// timers their users run on them.
#pragma once

#include "umac/include/ieee80211_defs.h"

struct ieee80211_tsftimer_mgr;
struct ieee80211_tsftimer;

/* The manager of a TSF (0 primary, 1 second), or null. */
struct ieee80211_tsftimer_mgr* ieee80211_tsf_timer_attach(wlan_dev_t ic, int tsf_id);
/* Frees the manager's hardware timer and the manager; null is ignored. */
void ieee80211_tsf_timer_detach(struct ieee80211_tsftimer_mgr* mgr);
/* 1 when the earliest primary-TSF timer is overdue (its expiry in the
   outputs), else 0 with both outputs 0. */
int ieee80211_tsftimer_check_overdue(wlan_dev_t ic, uint32_t* out_lo, uint32_t* out_hi);

/* A timer's callbacks: (timer, 32-bit argument, pointer argument, current
   TSF low word); called with no lock of the manager held. */
typedef void (*ieee80211_tsftimer_function)(struct ieee80211_tsftimer* timer, uint32_t arg, void* ctx,
                                            uint32_t tsf_lo);
/* A stopped timer, or null. flags is unused (0). tsf_changed (or null) is
   called when the TSF under the timers jumps. */
struct ieee80211_tsftimer* ieee80211_tsftimer_alloc(struct ieee80211_tsftimer_mgr* mgr, uint32_t flags,
                                                    ieee80211_tsftimer_function trigger, uint32_t arg, void* ctx,
                                                    ieee80211_tsftimer_function tsf_changed);
/* Arms the timer once at the low word next_tsf of the manager's TSF (period
   unused): 0, -1 while it is being freed, 0x3FFFFFF3 for a null timer. */
int ieee80211_tsftimer_start(struct ieee80211_tsftimer* timer, uint32_t next_tsf, uint32_t period);
/* 0, 0x3FFFFFF3 for a null timer. */
int ieee80211_tsftimer_stop(struct ieee80211_tsftimer* timer);
/* 0 freed; 1 refused while its callback runs and wait is 0 (with wait the
   free waits for the callback); 0x3FFFFFF3 for a null timer. */
int ieee80211_tsftimer_free(struct ieee80211_tsftimer* timer, int wait);
