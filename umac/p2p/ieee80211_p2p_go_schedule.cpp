// The group owner's presence schedule. Times are unsigned 32-bit on the TSF's
// low word; the users keep request starts recent, so no wrap is handled.
#include "umac/p2p/ieee80211_p2p_go_schedule.h"

#include <cstring>

#include "umac/p2p/ieee80211_p2p_parse.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"

// Works out when the group owner is present or absent, reports each change to the handler and arms
// a timer for the next one. A set-up arrives through the message queue, is copied and sorted, and
// goes to process_schedule, which asks calc_schedules for the current state and the next time it
// flips. Timer expiry, TSF resync and unpause come back to the same method. All of this runs under
// gs->lock, which is dropped only while the handler runs, so state read before a notification can
// be out of date after it.
#define GO_SCHED_DPRINTF(gs, ...)                                                   \
    do {                                                                            \
        if ((gs)->vap && ieee80211_vap_msg_on((gs)->vap, IEEE80211_MSG_P2P))        \
            ieee80211_vap_print((gs)->vap, __VA_ARGS__);                            \
    } while (0)

// A request takes 20 bytes, so the largest set-up of four needs 80 of these 96.
#define GO_SCHED_MESGQ_LEN 96
#define GO_SCHED_MESGQ_COUNT 2
#define GO_SCHED_MAX_ROUNDS 64
#define STATUS_GO_SCHED_INVALID 0x3FFFFFF3

static_assert(IEEE80211_P2P_GO_MAX_SCHEDULES * sizeof(struct ieee80211_p2p_go_schedule_req) <= GO_SCHED_MESGQ_LEN,
              "a set-up message holds four requests");

/* ---- evaluation ---- */

void find_next_event(struct ieee80211_p2p_go_schedule_req* req, uint32_t t,
                     struct ieee80211_p2p_go_schedule_result* out)
{
    out->finished = 0;
    // Windows are half open: the start belongs to the window and its end does not. An event time
    // is therefore the first instant of the new state, and calc_schedules can evaluate exactly
    // there.
    if (t < req->start) {
        out->in_window = 0;
        out->next_event = req->start;
        return;
    }
    if (req->count != IEEE80211_P2P_GO_SCHEDULE_CONTINUOUS) {
        // Written back into the request, so that the end test and the period arithmetic below also
        // work for a one-shot: it ends at start plus duration.
        if (req->count == 1)
            req->interval = req->duration;
        // A counted request finishes at the end of its last period, not of its last window. With
        // start 1000, interval 100, duration 30 and count 3 it is finished from 1300 on.
        if (req->interval == 0 || t >= req->count * req->interval + req->start) {
            /* An interval of 0 counts as finished: nothing divides by it. */
            out->in_window = 0;
            out->next_event = t;
            out->finished = 1;
            return;
        }
    } else if (req->interval == 0) {
        out->in_window = 0;
        out->next_event = t;
        out->finished = 1;
        return;
    }
    // Rounds t down to the start of its period. With start 1000, interval 100 and duration 30, t =
    // 1210 gives p = 1200, in window until 1230; t = 1250 gives the same p, out of window until
    // 1300.
    const uint32_t p = (t - req->start) / req->interval * req->interval + req->start;
    if (t < p + req->duration) {
        out->in_window = 1;
        out->next_event = p + req->duration;
    } else {
        out->in_window = 0;
        out->next_event = p + req->interval;
    }
}

/* Every request at t: the active position (the first in window walking from
   the highest precedence) or -1, and the earliest unfinished event's. */
static void find_all_next_events(struct ieee80211_p2p_go_schedule* gs, uint32_t t, int* active, int* earliest)
{
    // The walk stops at the first request in window, so lower positions may not be evaluated.
    // Clearing valid keeps find_earliest_event from using their results of an earlier time.
    memset(gs->results, 0, sizeof(gs->results));
    *active = -1;
    *earliest = -1;
    for (int pos = (int)gs->num_schedules - 1; pos >= 0; pos--) {
        struct ieee80211_p2p_go_schedule_result* r = &gs->results[pos];
        r->valid = 1;
        find_next_event(&gs->requests[gs->order[pos]], t, r);
        if (r->finished)
            continue;
        // A finished request has only t as its next event, so it was skipped above; otherwise the
        // search would never move forward.
        if (*earliest < 0 || r->next_event < gs->results[*earliest].next_event)
            *earliest = pos;
        if (r->in_window) {
            *active = pos;
            return;
        }
    }
}

static int find_earliest_event(struct ieee80211_p2p_go_schedule* gs, int from)
{
    int best = -1;
    // Starts at the active position: requests below it have lower precedence and cannot change the
    // state while its window lasts. With nothing active (-1) every position counts.
    for (int pos = from < 0 ? 0 : from; pos < (int)gs->num_schedules; pos++) {
        const struct ieee80211_p2p_go_schedule_result* r = &gs->results[pos];
        if (!r->valid || r->finished)
            continue;
        if (best < 0 || r->next_event <= gs->results[best].next_event)
            best = pos;
    }
    return best;
}

static uint32_t is_presence(const struct ieee80211_p2p_go_schedule* gs, int pos)
{
    return gs->requests[gs->order[pos]].type != IEEE80211_P2P_GO_SCHEDULE_ABSENCE;
}

int calc_schedules(struct ieee80211_p2p_go_schedule* gs, uint32_t t, uint32_t* when, uint32_t* present,
                   int* active_index)
{
    *active_index = -1;
    *present = 1;
    // With no request in force the owner is present. On a return of 0 *when is not written.
    if (gs->num_schedules == 0)
        return 0;
    int active, earliest;
    find_all_next_events(gs, t, &active, &earliest);
    if (active < 0) {
        if (earliest < 0)
            return 0;
    } else {
        *present = is_presence(gs, active);
        *active_index = gs->order[active];
    }
    // Jumps from event to event until the state differs, since one window may follow another
    // directly. With one-shot absences 1000 to 1030 and 1030 to 1050, a call at t = 1000 finds the
    // owner still absent at 1030 and returns 1050. The round limit bounds the time spent under the
    // lock.
    for (int round = 0; round < GO_SCHED_MAX_ROUNDS; round++) {
        const int next = find_earliest_event(gs, active);
        if (next >= 0)
            t = gs->results[next].next_event;
        find_all_next_events(gs, t, &active, &earliest);
        if (active < 0) {
            // Tested before the check for finished requests: the end of the last absence is still
            // a change that must be reported.
            if (*present == 0) {
                *when = t;
                return 1;
            }
            if (earliest < 0)
                return 0;
        } else if (is_presence(gs, active) != *present) {
            *when = t;
            return 1;
        }
    }
    GO_SCHED_DPRINTF(gs, "%s: the GO state=%d did not change after %d iterations.\n", __func__, (int)*present,
                     GO_SCHED_MAX_ROUNDS);
    return 0;
}

/* ---- reporting and the timer (lock held) ---- */

static void notify_GO_state_change(struct ieee80211_p2p_go_schedule* gs, uint32_t state, uint32_t one_shot,
                                   bool forced)
{
    if (!gs->handler || (state == gs->go_awake && !forced)) {
        gs->go_awake = state;
        return;
    }
    // The lock is free while the handler runs, so another evaluation can get here; this flag keeps
    // calls from nesting. go_awake is left alone, so a later evaluation still sees the difference.
    if (gs->cb_active) {
        GO_SCHED_DPRINTF(gs, "%s: ERROR: Callback already active.\n", __func__);
        return;
    }
    gs->go_awake = state;
    gs->cb_active = 1;
    // Copied while the lock is held, because both fields may be replaced once it is released. The
    // state is passed as a pointer to a local, valid only during the call.
    ieee80211_p2p_go_schedule_handler handler = gs->handler;
    void* ctx = gs->handler_ctx;
    const uint32_t present = state != 0;
    os_spin_unlock(&gs->lock);
    handler(gs, &present, ctx, one_shot);
    kdl_os_spin_lock(&gs->lock);
    gs->cb_active = 0;
}

static void stop_tsftimer(struct ieee80211_p2p_go_schedule* gs)
{
    if (!gs->timer_running)
        return;
    // Clearing timer_running also disarms a timeout already on its way: my_tsftimer_timeout does
    // nothing when it finds 0.
    ieee80211_tsftimer_stop(gs->tsftimer);
    gs->timer_running = 0;
}

static void stop_schedules(struct ieee80211_p2p_go_schedule* gs)
{
    stop_tsftimer(gs);
    gs->num_schedules = 0;
    notify_GO_state_change(gs, 1, 0, false);
}

static void process_schedule(struct ieee80211_p2p_go_schedule* gs, uint32_t t)
{
    uint32_t when = 0, present = 1;
    int active = -1;
    if (!calc_schedules(gs, t, &when, &present, &active)) {
        stop_schedules(gs);
        return;
    }
    // A timer already set for the same time is kept; one set for another time is stopped before
    // the new start.
    const bool rearm = !gs->timer_running || gs->timer_tsf != when;
    if (gs->timer_running && gs->timer_tsf != when)
        stop_tsftimer(gs);
    // active is an index into requests, already translated from the sorted position by
    // calc_schedules.
    const uint32_t one_shot = !present && active >= 0 &&
                              gs->requests[active].type == IEEE80211_P2P_GO_SCHEDULE_ABSENCE &&
                              gs->requests[active].count == 1;
    notify_GO_state_change(gs, present, one_shot, false);
    // The handler ran without the lock, so a pause may have arrived meanwhile; the timer must then
    // stay stopped.
    if (gs->paused || !rearm)
        return;
    const int rc = ieee80211_tsftimer_start(gs->tsftimer, when, 0);
    if (rc == 0) {
        gs->timer_running = 1;
        gs->timer_tsf = when;
    } else {
        gs->timer_running = 0;
        GO_SCHED_DPRINTF(gs, "%s: ERROR: ieee80211_tsftimer_start returns error=%d\n", __func__, rc);
    }
}

static uint32_t current_tsf(struct ieee80211_p2p_go_schedule* gs)
{
    return gs->ic->ic_gettsf32 ? gs->ic->ic_gettsf32(gs->ic) : 0;
}

static void my_tsftimer_timeout(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t)
{
    auto* gs = (struct ieee80211_p2p_go_schedule*)ctx;
    kdl_os_spin_lock(&gs->lock);
    if (gs->timer_running) {
        // Cleared first, so that process_schedule takes the timer as expired and arms it anew. The
        // armed time is evaluated instead of the current one, so a late callback still starts
        // exactly at the change.
        gs->timer_running = 0;
        if (!gs->paused)
            process_schedule(gs, gs->timer_tsf);
    }
    os_spin_unlock(&gs->lock);
}

static void my_tsftimer_resync(struct ieee80211_tsftimer*, uint32_t, void* ctx, uint32_t tsf_lo)
{
    auto* gs = (struct ieee80211_p2p_go_schedule*)ctx;
    kdl_os_spin_lock(&gs->lock);
    if (!gs->paused)
        process_schedule(gs, tsf_lo);
    os_spin_unlock(&gs->lock);
}

/* ---- deferred work ---- */

static void deferred_setup(struct ieee80211_p2p_go_schedule* gs, uint32_t count,
                           const struct ieee80211_p2p_go_schedule_req* reqs)
{
    if (count > IEEE80211_P2P_GO_MAX_SCHEDULES)
        count = IEEE80211_P2P_GO_MAX_SCHEDULES;
    if (count)   /* an empty set-up arrives without data */
        memcpy(gs->requests, reqs, count * sizeof(*reqs));
    for (uint32_t i = 0; i < count; i++)
        gs->order[i] = (uint8_t)i;
    /* Selection sort on the priority byte, largest value first. */
    for (uint32_t i = 0; i + 1 < count; i++) {
        // order ends with the smallest priority value, where the evaluation begins. Priorities 3,
        // 1, 2 give the order 0, 2, 1, so request 1 is looked at first.
        uint32_t best = i;
        for (uint32_t j = i + 1; j < count; j++)
            if (gs->requests[gs->order[j]].priority > gs->requests[gs->order[best]].priority)
                best = j;
        const uint8_t tmp = gs->order[i];
        gs->order[i] = gs->order[best];
        gs->order[best] = tmp;
    }
    gs->num_schedules = count;
    // The stored requests are evaluated by deferred_unpause.
    if (gs->paused) {
        GO_SCHED_DPRINTF(gs, "%s: Already paused; do nothing but keep copy of new schedule.\n", __func__);
        return;
    }
    if (count)
        process_schedule(gs, current_tsf(gs));
    else
        stop_schedules(gs);
}

static void deferred_unpause(struct ieee80211_p2p_go_schedule* gs)
{
    if (!gs->paused)
        return;
    gs->paused = 0;
    const uint32_t before = gs->go_awake;
    process_schedule(gs, current_tsf(gs));
    // The handler hears about an unpause even when the state is the same as before; if it changed,
    // process_schedule has already reported it.
    if (gs->go_awake == before)
        notify_GO_state_change(gs, gs->go_awake, 0, true);
}

static void ieee80211_p2p_go_schedule_mesgq_event_handler(void* ctx, uint16_t type, uint16_t length, void* data)
{
    auto* gs = (struct ieee80211_p2p_go_schedule*)ctx;
    kdl_os_spin_lock(&gs->lock);
    switch (type) {
    case P2P_GO_SCHED_MESG_UNPAUSE:
        deferred_unpause(gs);
        break;
    case P2P_GO_SCHED_MESG_SETUP:
        deferred_setup(gs, length / (uint32_t)sizeof(struct ieee80211_p2p_go_schedule_req),
                       (const struct ieee80211_p2p_go_schedule_req*)data);
        break;
    default:
        GO_SCHED_DPRINTF(gs, "%s: Error: unknown event=%d\n", __func__, type);
        break;
    }
    os_spin_unlock(&gs->lock);
}

/* ---- interface ---- */

struct ieee80211_p2p_go_schedule* ieee80211_p2p_go_schedule_create(kdl_mem_handle* mem, wlan_if_t vap)
{
    wlan_dev_t ic = vap->iv_ic;
    auto* gs = (struct ieee80211_p2p_go_schedule*)OS_MALLOC(mem, sizeof(struct ieee80211_p2p_go_schedule),
                                                            kdl_os_mem_zero_cb);
    if (!gs)
        return nullptr;
    gs->mem = mem;
    gs->ic = ic;
    gs->vap = vap;
    // Starts as present, so the first unforced report is an absence.
    gs->go_awake = 1;
    // The queue's handler takes this lock, so it must exist before the queue does.
    kdl_os_spin_lock_init(&gs->lock);
    if (OS_MESGQ_INIT(ic->ic_osdev, &gs->mesgq, GO_SCHED_MESGQ_LEN, GO_SCHED_MESGQ_COUNT,
                      ieee80211_p2p_go_schedule_mesgq_event_handler, gs, 1, 0) != 0) {
        GO_SCHED_DPRINTF(gs, "%s : OS_MESGQ_INIT  failed.\n", __func__);
        OS_FREE(mem, gs);
        return nullptr;
    }
    gs->tsftimer = ic->ic_tsf_timer[0]
                       ? ieee80211_tsftimer_alloc(ic->ic_tsf_timer[0], 0, my_tsftimer_timeout,
                                                  IEEE80211_P2P_GO_SCHEDULE_TSFTIMER_ID, gs, my_tsftimer_resync)
                       : nullptr;
    if (!gs->tsftimer) {
        GO_SCHED_DPRINTF(gs, "%s: 0 ieee80211_tsftimer_alloc returns error.\n", __func__);
        OS_MESGQ_DESTROY(&gs->mesgq);
        OS_FREE(mem, gs);
        return nullptr;
    }
    return gs;
}

int ieee80211_p2p_go_schedule_delete(struct ieee80211_p2p_go_schedule* gs)
{
    /* A set-up still being delivered starts the timer: the queue goes
       first. */
    OS_MESGQ_DESTROY(&gs->mesgq);
    ieee80211_tsftimer_free(gs->tsftimer, 1);
    OS_FREE(gs->mem, gs);
    return 0;
}

int ieee80211_p2p_go_schedule_register_event_handler(struct ieee80211_p2p_go_schedule* gs,
                                                     ieee80211_p2p_go_schedule_handler handler, void* ctx)
{
    kdl_os_spin_lock(&gs->lock);
    // There is one slot: a second registration replaces the first. The current state is not
    // reported on registration.
    if (gs->handler)
        GO_SCHED_DPRINTF(gs, "%s: Warning: replacing the existing handler\n", __func__);
    gs->handler = handler;
    gs->handler_ctx = ctx;
    os_spin_unlock(&gs->lock);
    return 0;
}

int ieee80211_p2p_go_schedule_unregister_event_handler(struct ieee80211_p2p_go_schedule* gs,
                                                       ieee80211_p2p_go_schedule_handler handler, void* ctx)
{
    kdl_os_spin_lock(&gs->lock);
    // A mismatch is only logged; the slot is cleared either way.
    if (gs->handler != handler || gs->handler_ctx != ctx)
        GO_SCHED_DPRINTF(gs, "%s: Warning: the handler registered is another\n", __func__);
    gs->handler = nullptr;
    gs->handler_ctx = nullptr;
    os_spin_unlock(&gs->lock);
    return 0;
}

int ieee80211_p2p_go_schedule_setup(struct ieee80211_p2p_go_schedule* gs, uint32_t count,
                                    const struct ieee80211_p2p_go_schedule_req* requests)
{
    if (count > IEEE80211_P2P_GO_MAX_SCHEDULES) {
        GO_SCHED_DPRINTF(gs, "%s: Too many schedules=%d, max=%d\n", __func__, (int)count,
                         IEEE80211_P2P_GO_MAX_SCHEDULES);
        return STATUS_GO_SCHED_INVALID;
    }
    // Only queues the requests. Sorting, evaluation and any report happen later in the queue's
    // handler, so a return of 0 does not mean that the schedule is in force.
    if (OS_MESGQ_SEND(&gs->mesgq, P2P_GO_SCHED_MESG_SETUP,
                      (uint16_t)(count * sizeof(struct ieee80211_p2p_go_schedule_req)), requests) != 0)
        GO_SCHED_DPRINTF(gs, "%s: message queue send failed \n", __func__);
    return 0;
}

void ieee80211_p2p_go_schedule_pause(struct ieee80211_p2p_go_schedule* gs)
{
    kdl_os_spin_lock(&gs->lock);
    // The requests and the last reported state are kept, so an unpause can resume from them.
    if (!gs->paused) {
        gs->paused = 1;
        stop_tsftimer(gs);
    }
    os_spin_unlock(&gs->lock);
}

void ieee80211_p2p_go_schedule_unpause(struct ieee80211_p2p_go_schedule* gs)
{
    if (OS_MESGQ_SEND(&gs->mesgq, P2P_GO_SCHED_MESG_UNPAUSE, 0, nullptr) != 0)
        GO_SCHED_DPRINTF(gs, "%s: message queue send failed \n", __func__);
}
