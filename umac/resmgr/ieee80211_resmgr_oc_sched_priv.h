// The off-channel scheduler's records and the operations its files share:
// the scheduler with its request lists and pools, the request, the time
// slot, the schedule, the collision policy entry and the absence-handler
// entry. Private to umac/resmgr/ (and its tests and benchmark).
#pragma once

#include "umac/resmgr/ieee80211_resmgr_priv.h"

struct ieee80211_tsftimer;

/* Request states. */
enum {
    OC_REQ_STATE_NONE = 0,
    OC_REQ_STATE_SCHEDULED = 1,
    OC_REQ_STATE_IDLE = 2,
    OC_REQ_STATE_QUEUED = 3,
    OC_REQ_STATE_STOPPED = 4,
    OC_REQ_STATE_COMPLETED = 5,
};

/* run_state */
enum {
    OC_SCHED_RUN_INIT = 1,
    OC_SCHED_RUN_RUNNING = 2,
    OC_SCHED_RUN_STOPPED = 3,
    OC_SCHED_RUN_RESTART = 4,
};

#define OC_SCHED_NUM_SCHEDULES 2
#define OC_SCHED_NUM_TIMESLOTS 512
#define OC_SCHED_NUM_POLICY_ENTRIES 64
#define OC_SCHED_WINDOW_US 2500000u       /* placement window */
#define OC_SCHED_WRAP_GUARD_US 2520000u   /* schedules near the 32-bit wrap are computed shifted by it */
#define OC_SCHED_PRE_TBTT_US 10000u       /* a periodic slot starts this long before its TBTT */
#define OC_SCHED_LEAD_EXTRA_US 3500u      /* first part of the lead: the radio's timing value + this */

struct ieee80211_resmgr_oc_sched_req {
    wlan_if_t vap;                        /* null: the resource manager's scan request */
    uint32_t duration;                    /* us, per slot (periodic) or in all (one-shot) */
    uint32_t interval;                    /* us between slot starts (periodic) */
    uint32_t elapsed;                     /* one-shot: us spent in earlier slots */
    uint64_t became_current_ms;           /* one-shot: when it last became current */
    int32_t priority;                     /* OC_REQ_PRIORITY_ */
    int32_t periodic;
    int32_t urgent;                       /* one-shot: head of its list, no group-owner delay */
    int32_t state;                        /* OC_REQ_STATE_ */
    LIST_ENTRY link;                      /* one scheduler list; points at itself when in none */
    uint32_t previous_pending_timeslot_tsf;   /* periodic: its next slot counts from here */
    uint32_t id;
    int32_t type;                         /* OC_REQ_TYPE_ */
};

struct ieee80211_rm_ocs_timeslot {
    uint32_t start;                       /* TSF, us */
    uint32_t end;                         /* exclusive */
    struct ieee80211_resmgr_oc_sched_req* req;
    LIST_ENTRY link;                      /* a schedule, a collision list or the free list */
};

struct ieee80211_rm_ocs_policy_entry {
    struct ieee80211_resmgr_oc_sched_req* req;
    LIST_ENTRY collisions;                /* parked slots, by start */
    LIST_ENTRY link;                      /* the schedule's policy list or the free list */
};

struct ieee80211_rm_ocs_schedule {
    LIST_ENTRY slots;                     /* by start; neighbours may touch, never overlap */
    LIST_ENTRY policy_entries;            /* built and released within one computation */
    struct ieee80211_rm_ocs_policy_entry* rr_turn;
    uint32_t window_start;
    uint32_t window_end;
    uint32_t oneshot_cursor;              /* 0 before the computation's first one-shot */
};

struct ieee80211_rm_ocs_noa_handler {
    wlan_if_t vap;
    ieee80211_resmgr_noa_event_handler handler;
    void* arg;
    uint8_t seen;
    LIST_ENTRY link;
};

struct ieee80211_oc_scheduler {
    kdl_os_spinlock lock;                 /* request lists, ids, absence handlers, computations */
    struct ieee80211_resmgr* owner;
    int32_t policy;                       /* OC_SCHED_POLICY_ */
    LIST_ENTRY high_prio_periodic_list[2];   /* one channel each */
    LIST_ENTRY oneshot_list;
    LIST_ENTRY low_prio_list;
    struct ieee80211_rm_ocs_timeslot* slot_pool;
    LIST_ENTRY free_slots;
    struct ieee80211_rm_ocs_policy_entry* pe_pool;
    LIST_ENTRY free_pes;
    uint8_t cur_sched;                    /* always 0 */
    uint32_t last_run_tsf;
    uint32_t base_tsf;                    /* shifted by the wrap state */
    int32_t wrap_state;                   /* 0 none, 1 shifted down, 2 shifted up */
    struct ieee80211_rm_ocs_schedule schedules[OC_SCHED_NUM_SCHEDULES];
    uint32_t next_req_id;
    /* The run's own fields: only the machine runs the scheduler, one run at
       a time. */
    int32_t run_state;                    /* OC_SCHED_RUN_ */
    struct ieee80211_tsftimer* tsftimer;
    int32_t recompute;
    struct ieee80211_resmgr_oc_sched_req* cur_req;   /* owner of the slot in progress */
    int32_t on_off;                       /* OC_SCHED_OFF, OC_SCHED_ON */
    uint32_t pre_tbtt_lead[2];            /* add up to OC_SCHED_PRE_TBTT_US */
    LIST_ENTRY noa_handlers;              /* registration order */
    /* The voice/video parameter's memory between its two calls of one
       computation. */
    wlan_if_t vovi_first;
    wlan_if_t vovi_ap;
};

/* The driver-wide switch: 0 turns every run into a no-op. */
extern int ieee80211_rm_ocs_enabled;
/* The driver-wide debug level: from 9 on, every computed schedule is listed
   (at the resource manager's print category). */
extern int ieee80211_rm_ocs_debug_level;
#define OC_SCHED_DEBUG_LISTING 9

static inline bool ocs_req_linked(const struct ieee80211_resmgr_oc_sched_req* req)
{
    return req->link.Flink != &req->link;
}

/* TSF of the radio or of a vap in the computation's (shifted) terms, and
   back. */
uint32_t ieee80211_rm_ocs_to_sched(const struct ieee80211_oc_scheduler* sched, uint32_t tsf);
uint32_t ieee80211_rm_ocs_from_sched(const struct ieee80211_oc_scheduler* sched, uint32_t tsf);

/* ---- slots and policy entries (computation) */
struct ieee80211_rm_ocs_timeslot* ieee80211_rm_ocs_timeslot_alloc(struct ieee80211_oc_scheduler* sched);
void ieee80211_rm_ocs_timeslot_free(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_timeslot* slot);
void ieee80211_rm_ocs_cleanup_timeslot_list(struct ieee80211_oc_scheduler* sched, LIST_ENTRY* list);
void ieee80211_rm_ocs_cleanup_sched_policy_list(struct ieee80211_oc_scheduler* sched,
                                                struct ieee80211_rm_ocs_schedule* schedule);
/* A request about to be freed leaves every schedule: no slot may name it
   after its memory is gone. Under the lock. */
void ieee80211_rm_ocs_forget_req(struct ieee80211_oc_scheduler* sched, struct ieee80211_resmgr_oc_sched_req* req);
int ieee80211_rm_ocs_nonempty_schedule(struct ieee80211_oc_scheduler* sched, uint8_t index);
struct ieee80211_rm_ocs_timeslot* ieee80211_rm_ocs_insert_timeslot(struct ieee80211_oc_scheduler* sched,
                                                                   struct ieee80211_rm_ocs_schedule* schedule,
                                                                   uint32_t start, uint32_t length,
                                                                   struct ieee80211_resmgr_oc_sched_req* req);
static inline struct ieee80211_rm_ocs_timeslot* ocs_slot_of(LIST_ENTRY* link)
{
    return CONTAINING_RECORD(link, struct ieee80211_rm_ocs_timeslot, link);
}

/* ---- computation (ieee80211_resmgr_oc_sched_calc.cpp), under the lock */
int ieee80211_rm_ocs_calc_schedule(struct ieee80211_oc_scheduler* sched, uint8_t index);
/* The next boundary (radio TSF) and the owner of the slot in progress (null
   in a gap): 0; 0x3FFFFFF3 for a null argument. *found is 0 when no slot
   lies ahead and the window has ended (no boundary given). */
int ieee80211_rm_ocs_get_next_tsftimer(struct ieee80211_oc_scheduler* sched, uint32_t* tsf,
                                       struct ieee80211_resmgr_oc_sched_req** req, int purge, int* found);
/* Places a new slot where it belongs in the schedule: inserted, or its
   collision with the slot there resolved; *cursor is the end of the slot
   that holds the time. 0. */
int ieee80211_rm_ocs_find_timeslot_insertion_pt(struct ieee80211_oc_scheduler* sched,
                                                struct ieee80211_rm_ocs_schedule* schedule,
                                                struct ieee80211_rm_ocs_timeslot* slot, uint32_t* cursor);
int ieee80211_rm_ocs_resolve_collision(struct ieee80211_oc_scheduler* sched,
                                       struct ieee80211_rm_ocs_schedule* schedule,
                                       struct ieee80211_rm_ocs_timeslot* n, struct ieee80211_rm_ocs_timeslot* x,
                                       uint32_t* cursor);
int ieee80211_rm_ocs_adjust_timeslots(struct ieee80211_oc_scheduler* sched,
                                      struct ieee80211_rm_ocs_schedule* schedule);
/* ---- diagnostics (no effect on the schedule) */
uint32_t ieee80211_rm_ocs_count_timeslots(const struct ieee80211_rm_ocs_schedule* schedule);
/* One slot's line: its span, length, owner and label. */
void ieee80211_rm_ocs_dump_timeslot(struct ieee80211_oc_scheduler* sched, const struct ieee80211_rm_ocs_timeslot* slot,
                                    const char* label);
/* Lists the schedule when the debug level is at least OC_SCHED_DEBUG_LISTING:
   a periodic slot of a vap is "Good" when one of its vap's TBTTs falls
   strictly inside it, else "Bad"; every other slot "Unknown". */
void ieee80211_rm_ocs_print_schedule(struct ieee80211_oc_scheduler* sched, uint8_t index);
int ieee80211_rm_ocs_merge_timeslots(struct ieee80211_oc_scheduler* sched,
                                     struct ieee80211_rm_ocs_schedule* schedule);

/* ---- voice and video interleaving (ieee80211_resmgr_oc_sched_vovi.cpp), under the lock */
/* Once per placed periodic request (call 1, then 2): counts the vaps that
   carry voice or video by mode; call 2 sets the access point's TSF-adjust
   override and gives the distance of the two vaps' beacon times (us, below
   102400). */
void ieee80211_rm_ocs_get_vovi_parameter(struct ieee80211_resmgr_oc_sched_req* req, int call, int* ap_count,
                                         int* sta_count, uint32_t* offset);
/* count 1 or 2: the reshaping for that many voice/video vaps. */
void ieee80211_rm_ocs_adjust_for_vovi(struct ieee80211_oc_scheduler* sched,
                                      struct ieee80211_rm_ocs_schedule* schedule, int count, uint32_t offset);
void ieee80211_rm_ocs_adjust_vovi_one(struct ieee80211_oc_scheduler* sched,
                                      struct ieee80211_rm_ocs_schedule* schedule);
void ieee80211_rm_ocs_adjust_vovi_two(struct ieee80211_oc_scheduler* sched,
                                      struct ieee80211_rm_ocs_schedule* schedule, uint32_t offset_tu);
/* The gap between two neighbours at most 137216 us, both ends moving in. */
void ieee80211_rm_ocs_vovi_cap_gap(struct ieee80211_rm_ocs_timeslot* cur, struct ieee80211_rm_ocs_timeslot* next);
/* The gap filled with two (next's, cur's) or four (next's, cur's, next's,
   cur's) equal slots: the number placed. */
int ieee80211_rm_ocs_vovi_fill_gap_half(struct ieee80211_oc_scheduler* sched,
                                        struct ieee80211_rm_ocs_schedule* schedule,
                                        struct ieee80211_rm_ocs_timeslot* cur, struct ieee80211_rm_ocs_timeslot* next);
int ieee80211_rm_ocs_vovi_fill_gap_quarter(struct ieee80211_oc_scheduler* sched,
                                           struct ieee80211_rm_ocs_schedule* schedule,
                                           struct ieee80211_rm_ocs_timeslot* cur,
                                           struct ieee80211_rm_ocs_timeslot* next);
/* The last n slots removed and released. */
void ieee80211_rm_ocs_vovi_trim_tail(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule,
                                     int n);

/* ---- notice of absence (ieee80211_resmgr_oc_sched_noa.cpp), under the lock */
void ieee80211_rm_ocs_compute_notice_of_absence_periodic(struct ieee80211_oc_scheduler* sched,
                                                         struct ieee80211_rm_ocs_schedule* schedule);
void ieee80211_rm_ocs_compute_notice_of_absence_oneshot(struct ieee80211_oc_scheduler* sched,
                                                        struct ieee80211_rm_ocs_schedule* schedule);
void ieee80211_rm_ocs_update_notice_of_absence(struct ieee80211_oc_scheduler* sched);
void ieee80211_rm_ocs_clear_notice_of_absence(struct ieee80211_oc_scheduler* sched);
bool ieee80211_rm_ocs_is_noa_vap(struct ieee80211_oc_scheduler* sched, wlan_if_t vap);
