// TSF timers: software timers that fire at values of a TSF, multiplexed by
// a manager onto one generic hardware timer of the device layer. The radio
// attach creates the managers (primary TSF always, TSF2 when configured).
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl.h"
#include "umac/include/ieee80211_defs.h"

struct ieee80211_tsftimer;

/* A timer's callbacks: (timer, 32-bit argument, pointer argument, current
   TSF low word); called with no lock of the manager held. */
typedef void (*ieee80211_tsftimer_function)(struct ieee80211_tsftimer* timer, uint32_t arg, void* ctx,
                                            uint32_t tsf_lo);

constexpr int IEEE80211_TSF_TIMER_TSF = 0;
constexpr int IEEE80211_TSF_TIMER_TSF2 = 1;

/* tm_flags */
constexpr uint32_t IEEE80211_TSFTIMER_TRIGGER_RUNNING = 0x1;
constexpr uint32_t IEEE80211_TSFTIMER_OUTOFRANGE_RUNNING = 0x2;
/* tt_running */
constexpr uint32_t IEEE80211_TSFTIMER_IN_TRIGGER = 0x1;
constexpr uint32_t IEEE80211_TSFTIMER_IN_TSF_CHANGED = 0x2;

struct ieee80211_tsftimer {
    struct ieee80211_tsftimer_mgr* tt_mgr;
    uint32_t tt_active;                     // in tm_active
    volatile uint32_t tt_running;           // IEEE80211_TSFTIMER_IN_*
    uint32_t tt_dying;                      // being freed while a callback runs (who frees it: below)
    uint32_t tt_expiry_lo;
    uint32_t tt_expiry_hi;
    ieee80211_tsftimer_function tt_trigger;
    uint32_t tt_arg;
    void* tt_ctx;
    ieee80211_tsftimer_function tt_tsf_changed;   // may be null
    struct ieee80211_tsftimer* tt_all_next;
    struct ieee80211_tsftimer** tt_all_pprev;
    struct ieee80211_tsftimer* tt_active_next;
    struct ieee80211_tsftimer** tt_active_pprev;
    PKTHREAD tt_cb_thread;                  // context running a callback of the timer
    uint32_t tt_walk_gen;                   // last out-of-range walk that visited it
};

struct ieee80211_tsftimer_mgr {
    wlan_dev_t tm_ic;
    int32_t tm_tsf_id;                      // 0 primary TSF, 1 second TSF
    void* tm_hwtimer;                       // the device layer's generic timer
    uint32_t tm_nalloc;
    uint32_t tm_nactive;
    uint32_t tm_flags;                      // IEEE80211_TSFTIMER_*_RUNNING; tm_lock
    kdl_os_spinlock tm_lock;                // both lists and every timer's state
    struct ieee80211_tsftimer* tm_all;      // newest first
    struct ieee80211_tsftimer* tm_active;   // earliest expiry first
    uint32_t tm_walk_gen;
};

/* The manager of a TSF (0 primary, 1 second), or null. */
struct ieee80211_tsftimer_mgr* ieee80211_tsf_timer_attach(wlan_dev_t ic, int tsf_id);
/* Frees the manager's hardware timer and the manager; null is ignored. */
void ieee80211_tsf_timer_detach(struct ieee80211_tsftimer_mgr* mgr);
/* A stopped timer, or null. flags is not used. */
struct ieee80211_tsftimer* ieee80211_tsftimer_alloc(struct ieee80211_tsftimer_mgr* mgr, uint32_t flags,
                                                    ieee80211_tsftimer_function trigger, uint32_t arg, void* ctx,
                                                    ieee80211_tsftimer_function tsf_changed);
/* Starts (or moves) the timer to the TSF whose low word is next_tsf: 0, -1
   (being freed, or a manager of another TSF id) or -0xC000000D. period is
   not used. Any level up to DISPATCH. */
int ieee80211_tsftimer_start(struct ieee80211_tsftimer* timer, uint32_t next_tsf, uint32_t period);
/* 0 or -0xC000000D. */
int ieee80211_tsftimer_stop(struct ieee80211_tsftimer* timer);
/* 0 freed (or handed to the running callback's action, which frees it when
   the callback returns), 1 refused (a callback runs and wait is 0), or
   -0xC000000D. */
int ieee80211_tsftimer_free(struct ieee80211_tsftimer* timer, int wait);
/* 1 when the earliest primary-TSF timer is overdue (its expiry in the
   outputs), else 0 with both outputs 0. */
int ieee80211_tsftimer_check_overdue(wlan_dev_t ic, uint32_t* out_lo, uint32_t* out_hi);
