// The group owner's presence schedule: up to four presence or absence
// requests (periodic, one-shot, continuous, with priorities) evaluated on the
// low word of the TSF; one TSF timer armed for the next change, and each
// change of the owner's state reported to one handler. Set-up and unpause go
// through a message queue (any context); pause is immediate.
#pragma once

#include <cstdint>

#include "kdl/os/win_nwf/kdl_mem.h"
#include "kdl/os/win_nwf/os_mesgq.h"
#include "umac/include/ieee80211_defs.h"

struct ieee80211_tsftimer;

#define IEEE80211_P2P_GO_MAX_SCHEDULES 4
#define IEEE80211_P2P_GO_SCHEDULE_TSFTIMER_ID 0xA1B2C3BFu

struct ieee80211_p2p_go_schedule_req {
    uint32_t type;          /* 0 absence; any other value presence */
    uint8_t priority;       /* a smaller value takes precedence */
    uint8_t count;          /* 1 one-shot; 255 continuous; n periods */
    uint32_t duration;      /* us */
    uint32_t interval;      /* us; a one-shot's is its duration (written back) */
    uint32_t start;         /* TSF low word of the first period */
};

#define IEEE80211_P2P_GO_SCHEDULE_ABSENCE 0
#define IEEE80211_P2P_GO_SCHEDULE_CONTINUOUS 255

struct ieee80211_p2p_go_schedule;

/* (schedule, present: 1 / absent: 0, handler context, one-shot flag); runs
   without the schedule's lock. */
typedef void (*ieee80211_p2p_go_schedule_handler)(struct ieee80211_p2p_go_schedule* go_sched, const uint32_t* state,
                                                  void* ctx, uint32_t one_shot);

struct ieee80211_p2p_go_schedule_result {
    uint32_t in_window;
    uint32_t next_event;
    uint32_t finished;
    uint32_t valid;
};

struct ieee80211_p2p_go_schedule {
    kdl_mem_handle* mem;
    wlan_dev_t ic;
    wlan_if_t vap;
    struct ieee80211_tsftimer* tsftimer;
    uint32_t timer_running;
    uint32_t timer_tsf;
    kdl_os_spinlock lock;       /* everything below */
    uint32_t go_awake;          /* last state reported */
    uint32_t cb_active;         /* the handler runs */
    uint32_t paused;
    os_mesgq mesgq;
    ieee80211_p2p_go_schedule_handler handler;
    void* handler_ctx;
    uint32_t num_schedules;
    uint8_t order[IEEE80211_P2P_GO_MAX_SCHEDULES];   /* request indices, priority value largest first */
    struct ieee80211_p2p_go_schedule_req requests[IEEE80211_P2P_GO_MAX_SCHEDULES];
    struct ieee80211_p2p_go_schedule_result results[IEEE80211_P2P_GO_MAX_SCHEDULES];
};

/* Messages of the queue. */
#define P2P_GO_SCHED_MESG_UNPAUSE 1
#define P2P_GO_SCHED_MESG_SETUP 2

struct ieee80211_p2p_go_schedule* ieee80211_p2p_go_schedule_create(kdl_mem_handle* mem, wlan_if_t vap);
int ieee80211_p2p_go_schedule_delete(struct ieee80211_p2p_go_schedule* go_sched);
int ieee80211_p2p_go_schedule_register_event_handler(struct ieee80211_p2p_go_schedule* go_sched,
                                                     ieee80211_p2p_go_schedule_handler handler, void* ctx);
int ieee80211_p2p_go_schedule_unregister_event_handler(struct ieee80211_p2p_go_schedule* go_sched,
                                                       ieee80211_p2p_go_schedule_handler handler, void* ctx);
/* 0, or 0x3FFFFFF3 for more than four requests (nothing changes). */
int ieee80211_p2p_go_schedule_setup(struct ieee80211_p2p_go_schedule* go_sched, uint32_t count,
                                    const struct ieee80211_p2p_go_schedule_req* requests);
void ieee80211_p2p_go_schedule_pause(struct ieee80211_p2p_go_schedule* go_sched);
void ieee80211_p2p_go_schedule_unpause(struct ieee80211_p2p_go_schedule* go_sched);

/* The evaluation (exposed for its tests). A request at time t: in-window
   flag, next event, finished. */
void find_next_event(struct ieee80211_p2p_go_schedule_req* req, uint32_t t,
                     struct ieee80211_p2p_go_schedule_result* out);
/* 0 no further change, 1 a change at *when; *present and *active (request
   index or -1). Lock held. */
int calc_schedules(struct ieee80211_p2p_go_schedule* go_sched, uint32_t t, uint32_t* when, uint32_t* present,
                   int* active);
