// Schedule computation: the queued high-priority requests become a list of
// time slots over a 2.5-second window, periodic slots around their vaps'
// beacon times, one-shot slots after them; overlapping slots are settled by
// a fixed precedence and then by the collision policy (round robin parks
// the loser's slots and hands contested time out in turn). Also the search
// for the next slot boundary that the run arms its timer at. Everything
// here but that search runs under the scheduler's lock; nothing allocates.
#include "umac/p2p/ieee80211_p2p_beacon_interval.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"
#include "umac/vap/ieee80211_vap.h"
#include "umac/vap/ieee80211_vap_kel_info.h"

/* ---- pools ---------------------------------------------------------------------------------- */

struct ieee80211_rm_ocs_timeslot* ieee80211_rm_ocs_timeslot_alloc(struct ieee80211_oc_scheduler* sched)
{
    // The pool is fixed: an empty free list gives null, and the populate step turns that into
    // IEEE80211_E_NOMEM, which ends the computation.
    if (IsListEmpty(&sched->free_slots))
        return nullptr;
    struct ieee80211_rm_ocs_timeslot* slot = ocs_slot_of(RemoveHeadList(&sched->free_slots));
    // A link that points to itself marks the slot as being in no list. slot_release relies on that
    // to decide whether there is anything to unlink.
    InitializeListHead(&slot->link);
    return slot;
}

// The slot must already be out of its list: clearing it wipes the link as well, which would cut
// the list it was still part of. Callers walking a list therefore read the next link first.
void ieee80211_rm_ocs_timeslot_free(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_timeslot* slot)
{
    memset(slot, 0, sizeof(*slot));
    InsertHeadList(&sched->free_slots, &slot->link);
}

/* Out of whatever list holds it, then free. */
static void slot_release(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_timeslot* slot)
{
    if (slot->link.Flink && slot->link.Flink != &slot->link)
        RemoveEntryList(&slot->link);
    ieee80211_rm_ocs_timeslot_free(sched, slot);
}

void ieee80211_rm_ocs_cleanup_timeslot_list(struct ieee80211_oc_scheduler* sched, LIST_ENTRY* list)
{
    while (!IsListEmpty(list))
        ieee80211_rm_ocs_timeslot_free(sched, ocs_slot_of(RemoveHeadList(list)));
}

// Takes a request's slots out of both the running and the other schedule, so that no slot keeps
// pointing at a request about to go. Losing even one slot leaves a hole in the plan, hence the
// mark for a fresh computation.
void ieee80211_rm_ocs_forget_req(struct ieee80211_oc_scheduler* sched, struct ieee80211_resmgr_oc_sched_req* req)
{
    for (struct ieee80211_rm_ocs_schedule& schedule : sched->schedules) {
        LIST_ENTRY* e = schedule.slots.Flink;
        while (e != &schedule.slots) {
            // Read before the release, which zeroes the link of the current slot.
            LIST_ENTRY* next = e->Flink;
            struct ieee80211_rm_ocs_timeslot* slot = ocs_slot_of(e);
            if (slot->req == req) {
                slot_release(sched, slot);
                sched->recompute = 1;
            }
            e = next;
        }
    }
}

static struct ieee80211_rm_ocs_policy_entry* pe_of(LIST_ENTRY* link)
{
    return CONTAINING_RECORD(link, struct ieee80211_rm_ocs_policy_entry, link);
}

// Policy entries come from a pool of their own. The request pointer and the parked list are reset
// here, since an entry may have served another request before.
static struct ieee80211_rm_ocs_policy_entry* ieee80211_rm_ocs_pe_alloc(struct ieee80211_oc_scheduler* sched)
{
    if (IsListEmpty(&sched->free_pes))
        return nullptr;
    struct ieee80211_rm_ocs_policy_entry* pe = pe_of(RemoveHeadList(&sched->free_pes));
    pe->req = nullptr;
    InitializeListHead(&pe->collisions);
    return pe;
}

// Gives a request its place in the round robin. Entries are appended, so the list order is the
// order of turns. Null when the pool is used up; the callers then free the slot they cannot park.
static struct ieee80211_rm_ocs_policy_entry* ieee80211_rm_ocs_add_pe(struct ieee80211_oc_scheduler* sched,
                                                                    struct ieee80211_rm_ocs_schedule* schedule,
                                                                    struct ieee80211_resmgr_oc_sched_req* req)
{
    struct ieee80211_rm_ocs_policy_entry* pe = ieee80211_rm_ocs_pe_alloc(sched);
    if (!pe)
        return nullptr;
    pe->req = req;
    InsertTailList(&schedule->policy_entries, &pe->link);
    return pe;
}

// Null means that the request has not yet taken part in a collision the policy had to settle, or
// that no entry was left for it.
static struct ieee80211_rm_ocs_policy_entry* ieee80211_rm_ocs_find_policy_entry(
    struct ieee80211_rm_ocs_schedule* schedule, struct ieee80211_resmgr_oc_sched_req* req)
{
    for (LIST_ENTRY* e = schedule->policy_entries.Flink; e != &schedule->policy_entries; e = e->Flink)
        if (pe_of(e)->req == req)
            return pe_of(e);
    return nullptr;
}

/* The entry after pe, the first after the last. */
static struct ieee80211_rm_ocs_policy_entry* ieee80211_rm_ocs_get_next_pe(struct ieee80211_rm_ocs_schedule* schedule,
                                                                         struct ieee80211_rm_ocs_policy_entry* pe)
{
    // The list head is not an entry, so it is stepped over to close the ring. With a single entry
    // the successor is that entry itself.
    LIST_ENTRY* next = pe->link.Flink;
    if (next == &schedule->policy_entries)
        next = next->Flink;
    return next == &schedule->policy_entries ? nullptr : pe_of(next);
}

// Returns parked slots and entries to their pools. It runs before a computation, so that turns
// start afresh, and after it, so that slots which never found room are available again.
void ieee80211_rm_ocs_cleanup_sched_policy_list(struct ieee80211_oc_scheduler* sched,
                                                struct ieee80211_rm_ocs_schedule* schedule)
{
    while (!IsListEmpty(&schedule->policy_entries)) {
        struct ieee80211_rm_ocs_policy_entry* pe = pe_of(RemoveHeadList(&schedule->policy_entries));
        ieee80211_rm_ocs_cleanup_timeslot_list(sched, &pe->collisions);
        pe->req = nullptr;
        InsertHeadList(&sched->free_pes, &pe->link);
    }
    // The turn points at one of the entries just given back, so it must not outlive them.
    schedule->rr_turn = nullptr;
}

/* Parks a slot, keeping the entry's slots by start; one overlapping a slot
   already parked is released. */
static void ieee80211_rm_ocs_insert_collision_list(struct ieee80211_oc_scheduler* sched,
                                                   struct ieee80211_rm_ocs_policy_entry* pe,
                                                   struct ieee80211_rm_ocs_timeslot* slot)
{
    // Parked slots are ordered and disjoint, so the first one ending after the new start is the
    // only one that needs testing. With [100,200) and [300,400) parked, [200,300) goes between
    // them, as touching ends do not overlap, while [150,250) meets the first and is released.
    LIST_ENTRY* e = pe->collisions.Flink;
    for (; e != &pe->collisions; e = e->Flink)
        if (ocs_slot_of(e)->end > slot->start)
            break;
    if (e != &pe->collisions && ocs_slot_of(e)->start < slot->end) {
        ieee80211_rm_ocs_timeslot_free(sched, slot);
        return;
    }
    // Inserting at the tail of an element puts the slot directly before it. When the walk reached
    // the list head, the same call appends.
    InsertTailList(e, &slot->link);
}

/* The first parked slot starting in [from, to), unlinked; else null. */
static struct ieee80211_rm_ocs_timeslot* ieee80211_rm_ocs_remove_collision_list(
    struct ieee80211_rm_ocs_policy_entry* pe, uint32_t from, uint32_t to)
{
    for (LIST_ENTRY* e = pe->collisions.Flink; e != &pe->collisions; e = e->Flink) {
        struct ieee80211_rm_ocs_timeslot* slot = ocs_slot_of(e);
        // Only the start is tested, so the slot may reach past the upper bound. The caller clears
        // whatever it then overlaps.
        if (slot->start >= from && slot->start < to) {
            RemoveEntryList(e);
            InitializeListHead(e);
            return slot;
        }
    }
    return nullptr;
}

int ieee80211_rm_ocs_nonempty_schedule(struct ieee80211_oc_scheduler* sched, uint8_t index)
{
    return !IsListEmpty(&sched->schedules[index].slots);
}

/* ---- placing slots ----------------------------------------------------------------------------- */

/* Every slot from `from` on that starts before the new slot's end, moved
   into out. */
static void ieee80211_rm_ocs_find_all_collisions(struct ieee80211_rm_ocs_schedule* schedule,
                                                 struct ieee80211_rm_ocs_timeslot* slot,
                                                 struct ieee80211_rm_ocs_timeslot* from, LIST_ENTRY* out)
{
    // The schedule is ordered by start, so the walk can stop at the first slot that starts at or
    // after the new end. For a new slot [100,300) followed by [250,350) and [300,400), only the
    // first is moved. A null starting slot moves nothing.
    LIST_ENTRY* e = from ? &from->link : &schedule->slots;
    while (e != &schedule->slots && ocs_slot_of(e)->start < slot->end) {
        LIST_ENTRY* next = e->Flink;
        RemoveEntryList(e);
        InsertTailList(out, e);
        e = next;
    }
}

/* As above, each moved slot parked with its request or released. */
static void ieee80211_rm_ocs_cleanup_collisions(struct ieee80211_oc_scheduler* sched,
                                                struct ieee80211_rm_ocs_schedule* schedule,
                                                struct ieee80211_rm_ocs_timeslot* slot,
                                                struct ieee80211_rm_ocs_timeslot* from)
{
    // The displaced slots are gathered first and parked afterwards, so the schedule is not being
    // walked while their links change hands.
    LIST_ENTRY moved;
    InitializeListHead(&moved);
    ieee80211_rm_ocs_find_all_collisions(schedule, slot, from, &moved);
    while (!IsListEmpty(&moved)) {
        struct ieee80211_rm_ocs_timeslot* s = ocs_slot_of(RemoveHeadList(&moved));
        // A displaced slot stays available for a later turn only if its request has a policy
        // entry; without one there is no list to park it in and it returns to the pool.
        struct ieee80211_rm_ocs_policy_entry* pe = ieee80211_rm_ocs_find_policy_entry(schedule, s->req);
        if (pe)
            ieee80211_rm_ocs_insert_collision_list(sched, pe, s);
        else
            ieee80211_rm_ocs_timeslot_free(sched, s);
    }
}

// The first mode leaves overlapped slots linked: either there are none, as when a slot goes into a
// free gap, or the round robin parks them itself right after the insertion.
enum { INSERT_KEEP_DISPLACED = 1, INSERT_RELEASE_DISPLACED = 2 };

/* Inserts before `before` (appends for null); mode 2 releases the slots it
   displaces. */
static int ieee80211_rm_ocs_insert_high_prio_timeslot(struct ieee80211_oc_scheduler* sched,
                                                      struct ieee80211_rm_ocs_schedule* schedule,
                                                      struct ieee80211_rm_ocs_timeslot* slot,
                                                      struct ieee80211_rm_ocs_timeslot* before, int mode)
{
    // Goes directly before the given slot, which keeps the list ordered, because that slot is the
    // first one ending after the new start.
    InsertTailList(before ? &before->link : &schedule->slots, &slot->link);
    if (mode == INSERT_RELEASE_DISPLACED && before) {
        LIST_ENTRY dropped;
        InitializeListHead(&dropped);
        ieee80211_rm_ocs_find_all_collisions(schedule, slot, before, &dropped);
        ieee80211_rm_ocs_cleanup_timeslot_list(sched, &dropped);
    }
    // Records that the request really got this time. The populate loop counts its next interval
    // from here, and an unchanged value tells it that the last slot was not placed.
    slot->req->previous_pending_timeslot_tsf = slot->start;
    return 0;
}

static struct ieee80211_rm_ocs_timeslot* neighbour(struct ieee80211_rm_ocs_schedule* schedule, LIST_ENTRY* e)
{
    return e == &schedule->slots ? nullptr : ocs_slot_of(e);
}

/* Same-priority periodic slots: contested time goes to each request in
   turn; the loser's slot is parked, and may come back in a later turn. */
static struct ieee80211_rm_ocs_timeslot* ieee80211_rm_ocs_round_robin_scheduler(
    struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule,
    struct ieee80211_rm_ocs_timeslot* n, struct ieee80211_rm_ocs_timeslot* x)
{
    // The first contested time of a computation goes to the slot already placed; the newcomer is
    // parked and gets the next turn. With requests A and B whose slots keep colliding, A keeps the
    // first, B takes the second and A the third.
    if (IsListEmpty(&schedule->policy_entries)) {
        ieee80211_rm_ocs_add_pe(sched, schedule, x->req);
        struct ieee80211_rm_ocs_policy_entry* pn = ieee80211_rm_ocs_add_pe(sched, schedule, n->req);
        schedule->rr_turn = pn;
        if (pn)
            ieee80211_rm_ocs_insert_collision_list(sched, pn, n);
        else
            ieee80211_rm_ocs_timeslot_free(sched, n);
        return x;
    }

    // The existing slot's request needs an entry too, otherwise its slot could not be parked when
    // it is displaced and it would have no turn of its own.
    struct ieee80211_rm_ocs_policy_entry* px = ieee80211_rm_ocs_find_policy_entry(schedule, x->req);
    if (!px)
        px = ieee80211_rm_ocs_add_pe(sched, schedule, x->req);
    struct ieee80211_rm_ocs_policy_entry* pn = ieee80211_rm_ocs_find_policy_entry(schedule, n->req);
    if (!pn)
        pn = ieee80211_rm_ocs_add_pe(sched, schedule, n->req);
    // Without an entry the new slot can neither be parked nor be given a turn, so the existing one
    // keeps the time.
    if (!pn) {
        ieee80211_rm_ocs_timeslot_free(sched, n);
        return x;
    }

    struct ieee80211_rm_ocs_policy_entry* turn = schedule->rr_turn;
    struct ieee80211_rm_ocs_policy_entry* advance_from = turn;
    struct ieee80211_rm_ocs_timeslot* holder = x;
    // It is the newcomer's turn. It goes in before the existing slot, and then every slot from
    // there on that starts before its end is parked or released.
    if (turn == pn) {
        ieee80211_rm_ocs_insert_high_prio_timeslot(sched, schedule, n, x, INSERT_KEEP_DISPLACED);
        ieee80211_rm_ocs_cleanup_collisions(sched, schedule, n, x);
        holder = n;
    } else if (turn == px || !turn) {
        ieee80211_rm_ocs_insert_collision_list(sched, pn, n);
    } else {
        // The turn belongs to neither side. Starting from its holder, the ring is searched for a
        // parked slot that starts between the neighbours of the existing slot, the window's edges
        // standing in for a missing neighbour. If none is found, the existing slot keeps the time.
        ieee80211_rm_ocs_insert_collision_list(sched, pn, n);
        struct ieee80211_rm_ocs_timeslot* prev = neighbour(schedule, x->link.Blink);
        struct ieee80211_rm_ocs_timeslot* next = neighbour(schedule, x->link.Flink);
        uint32_t from = prev ? prev->end : schedule->window_start;
        uint32_t to = next ? next->start : schedule->window_end;
        struct ieee80211_rm_ocs_policy_entry* pe = turn;
        do {
            struct ieee80211_rm_ocs_timeslot* parked = ieee80211_rm_ocs_remove_collision_list(pe, from, to);
            if (parked) {
                ieee80211_rm_ocs_insert_high_prio_timeslot(sched, schedule, parked, x, INSERT_KEEP_DISPLACED);
                ieee80211_rm_ocs_cleanup_collisions(sched, schedule, parked, x);
                holder = parked;
                advance_from = pe;
                break;
            }
            pe = ieee80211_rm_ocs_get_next_pe(schedule, pe);
        } while (pe && pe != turn);
    }
    // The turn moves on from whoever used it, or from its holder when nobody could. A null turn,
    // left when the first collision found no entry for the newcomer, stays null, and the existing
    // slots go on winning until the entries are cleaned up.
    if (advance_from)
        schedule->rr_turn = ieee80211_rm_ocs_get_next_pe(schedule, advance_from);
    (void)px;
    return holder;
}

/* Keeps the slot already in the schedule. */
static struct ieee80211_rm_ocs_timeslot* ieee80211_rm_ocs_mru_thruput_scheduler(
    struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule,
    struct ieee80211_rm_ocs_timeslot* n, struct ieee80211_rm_ocs_timeslot* x)
{
    (void)schedule;
    // Dropped rather than parked, so it cannot come back in this computation. The request's last
    // placed start is left alone, and the populate loop therefore tries one interval further on.
    ieee80211_rm_ocs_timeslot_free(sched, n);
    return x;
}

/* Which of the new slot N and the existing slot X keeps the time by
   precedence: 1 N, -1 X, 0 the collision policy decides. */
static int precedence(const struct ieee80211_resmgr_oc_sched_req* n, const struct ieee80211_resmgr_oc_sched_req* x)
{
    // A one-shot takes time from a periodic slot whatever their priorities are.
    if (!n->periodic && x->periodic)
        return 1;
    // Both are one-shots here. Only a vap request pushes aside a scan; between equals, or for a
    // scan against a vap, the slot placed first stays.
    if (!n->periodic)
        return n->type == OC_REQ_TYPE_VAP && x->type == OC_REQ_TYPE_SCAN ? 1 : -1;
    if (!x->periodic)
        return -1;
    // Both are periodic, so the priorities decide. Equal ones give 0, the one result that brings
    // in the collision policy.
    if (n->priority != x->priority)
        return n->priority > x->priority ? 1 : -1;
    return 0;
}

// Settles one overlap and takes over the new slot: it ends up in the schedule, parked with its
// request, or back in the pool. The cursor receives the end of whichever slot holds the time
// afterwards, from which the populate loop judges whether the window is filled.
int ieee80211_rm_ocs_resolve_collision(struct ieee80211_oc_scheduler* sched,
                                              struct ieee80211_rm_ocs_schedule* schedule,
                                              struct ieee80211_rm_ocs_timeslot* n, struct ieee80211_rm_ocs_timeslot* x,
                                              uint32_t* cursor)
{
    struct ieee80211_rm_ocs_timeslot* holder;
    switch (precedence(n->req, x->req)) {
    case 1:
        // Slots displaced by precedence are released, not parked, so no later turn brings them
        // back.
        ieee80211_rm_ocs_insert_high_prio_timeslot(sched, schedule, n, x, INSERT_RELEASE_DISPLACED);
        holder = n;
        break;
    case -1:
        ieee80211_rm_ocs_timeslot_free(sched, n);
        holder = x;
        break;
    default:
        if (sched->policy == OC_SCHED_POLICY_ROUND_ROBIN) {
            holder = ieee80211_rm_ocs_round_robin_scheduler(sched, schedule, n, x);
        } else if (sched->policy == OC_SCHED_POLICY_MRU_THRUPUT) {
            holder = ieee80211_rm_ocs_mru_thruput_scheduler(sched, schedule, n, x);
        } else {
            // An unknown policy value keeps the existing slot and drops the new one, so the
            // schedule stays free of overlaps.
            IEEE80211_IC_DPRINTF(sched->owner->rm_ic, IEEE80211_RESMGR_MSG, "%s: policy %d\n", __func__,
                                 sched->policy);
            ieee80211_rm_ocs_timeslot_free(sched, n);
            holder = x;
        }
        break;
    }
    *cursor = holder->end;
    return 0;
}

int ieee80211_rm_ocs_find_timeslot_insertion_pt(struct ieee80211_oc_scheduler* sched,
                                                       struct ieee80211_rm_ocs_schedule* schedule,
                                                       struct ieee80211_rm_ocs_timeslot* slot, uint32_t* cursor)
{
    // Finds the first slot that ends after the new start. If it also begins before the new end the
    // two collide; otherwise the gap before it is wide enough. Slots are half-open: next to
    // [100,200), a slot [200,300) is no collision.
    LIST_ENTRY* e = schedule->slots.Flink;
    for (; e != &schedule->slots; e = e->Flink)
        if (ocs_slot_of(e)->end > slot->start)
            break;
    struct ieee80211_rm_ocs_timeslot* x = neighbour(schedule, e);
    if (x && x->start < slot->end)
        return ieee80211_rm_ocs_resolve_collision(sched, schedule, slot, x, cursor);
    ieee80211_rm_ocs_insert_high_prio_timeslot(sched, schedule, slot, x, INSERT_KEEP_DISPLACED);
    *cursor = slot->end;
    return 0;
}

struct ieee80211_rm_ocs_timeslot* ieee80211_rm_ocs_insert_timeslot(struct ieee80211_oc_scheduler* sched,
                                                                   struct ieee80211_rm_ocs_schedule* schedule,
                                                                   uint32_t start, uint32_t length,
                                                                   struct ieee80211_resmgr_oc_sched_req* req)
{
    struct ieee80211_rm_ocs_timeslot* slot = ieee80211_rm_ocs_timeslot_alloc(sched);
    if (!slot)
        return nullptr;
    slot->start = start;
    slot->end = start + length;
    slot->req = req;
    uint32_t cursor = 0;
    if (ieee80211_rm_ocs_find_timeslot_insertion_pt(sched, schedule, slot, &cursor) != 0) {
        slot_release(sched, slot);
        return nullptr;
    }
    return slot;
}

/* ---- placing requests ----------------------------------------------------------------------------- */

/* SCHEDULED stays; IDLE and QUEUED become SCHEDULED; the rest is skipped. */
static bool ieee80211_rm_ocs_check_req_state(struct ieee80211_resmgr_oc_sched_req* req)
{
    // Placing a request is what moves it to the scheduled state. One that is stopped or completed
    // is passed over by its caller without an error, so the remaining requests still get their
    // slots.
    switch (req->state) {
    case OC_REQ_STATE_SCHEDULED: return true;
    case OC_REQ_STATE_IDLE:
    case OC_REQ_STATE_QUEUED: req->state = OC_REQ_STATE_SCHEDULED; return true;
    default: return false;
    }
}

/* The vap's effective beacon TSF adjust in TU; 0 when it cannot be read. */
static uint32_t tsf_adjust_tu(wlan_if_t vap)
{
    // The second value is required by the call but not used here.
    uint32_t adjust = 0, extra = 0;
    if (!vap || ieee80211_vap_kel_info_get(vap, 1, &adjust, &extra) != 0)
        return 0;
    return adjust;
}

// Finds the earliest time by which every vap with a notice-of-absence handler has had a slot in
// the window, so that a one-shot does not come ahead of them. With handlers for vaps 1 and 2 and
// slots of vap 1 at [0,50) and [100,150) and of vap 2 at [200,250), the result is 250. If some vap
// has no slot, the one-shot cursor is returned unchanged.
static uint32_t ieee80211_rm_ocs_compute_earliest_oneshot_tsf(struct ieee80211_oc_scheduler* sched,
                                                              struct ieee80211_rm_ocs_schedule* schedule)
{
    for (LIST_ENTRY* e = sched->noa_handlers.Flink; e != &sched->noa_handlers; e = e->Flink)
        CONTAINING_RECORD(e, struct ieee80211_rm_ocs_noa_handler, link)->seen = 0;
    for (LIST_ENTRY* s = schedule->slots.Flink; s != &schedule->slots; s = s->Flink) {
        struct ieee80211_rm_ocs_timeslot* slot = ocs_slot_of(s);
        if (slot->start < schedule->window_start || slot->req->type != OC_REQ_TYPE_VAP)
            continue;
        bool all = true;
        for (LIST_ENTRY* e = sched->noa_handlers.Flink; e != &sched->noa_handlers; e = e->Flink) {
            struct ieee80211_rm_ocs_noa_handler* h = CONTAINING_RECORD(e, struct ieee80211_rm_ocs_noa_handler, link);
            if (h->vap == slot->req->vap)
                h->seen = 1;
            // The marks stay set from slot to slot, so the vaps may appear in any order and more
            // than once.
            all &= h->seen != 0;
        }
        if (all)
            return slot->end;
    }
    return schedule->oneshot_cursor;
}

// Places one request. A one-shot gets a single slot at the shared cursor; a periodic request gets
// one per beacon interval until the window is full. Each request rewrites the window's bounds, so
// the end that remains reflects the duration of the last one handled.
static int ieee80211_rm_ocs_populate_high_prio_timeslots(struct ieee80211_oc_scheduler* sched,
                                                         struct ieee80211_rm_ocs_schedule* schedule,
                                                         struct ieee80211_resmgr_oc_sched_req* req)
{
    if (!ieee80211_rm_ocs_check_req_state(req))
        return 0;
    const uint32_t base = sched->base_tsf;

    if (!req->periodic) {
        req->previous_pending_timeslot_tsf = base;
        // A one-shot that has already had part of its time is only given the rest.
        const uint32_t d = req->duration - req->elapsed;
        schedule->window_start = base;
        schedule->window_end = base + OC_SCHED_WINDOW_US + d;
        // Zero means that no one-shot has been placed in this computation; the caller resets it
        // before its pass over the list.
        if (schedule->oneshot_cursor == 0)
            schedule->oneshot_cursor = base;
        // An urgent request does not wait for the group owners' slots. For the others the cursor
        // only ever moves forward.
        if (!IsListEmpty(&sched->noa_handlers) && !req->urgent) {
            uint32_t earliest = ieee80211_rm_ocs_compute_earliest_oneshot_tsf(sched, schedule);
            if (earliest > schedule->oneshot_cursor)
                schedule->oneshot_cursor = earliest;
        }
        const uint32_t start = schedule->oneshot_cursor;
        // One-shots are laid end to end in list order: with a cursor of 1000000, requests of 20000
        // and 30000 us get [1000000,1020000) and [1020000,1050000). The cursor advances before the
        // fit is tested, so a request that does not fit also pushes back those behind it.
        schedule->oneshot_cursor += d;
        // The window end includes this request's own duration, so the test fails only when the
        // start lies more than the window length after the base. The request is then left out of
        // this schedule without an error.
        if (start + d > schedule->window_end)
            return 0;
        struct ieee80211_rm_ocs_timeslot* slot = ieee80211_rm_ocs_timeslot_alloc(sched);
        if (!slot)
            return IEEE80211_E_NOMEM;
        slot->start = start;
        slot->end = start + d;
        slot->req = req;
        uint32_t cursor = 0;
        int status = ieee80211_rm_ocs_find_timeslot_insertion_pt(sched, schedule, slot, &cursor);
        if (status != 0)
            slot_release(sched, slot);
        return status;
    }

    // The adjust is in TU of 1024 us, the rest in us. The sum is brought into the possibly shifted
    // time of this computation before it is compared with anything.
    const uint32_t tbtt = ieee80211_rm_ocs_to_sched(
        sched, ieee80211_resmgr_vap_next_tbtt(req->vap) + tsf_adjust_tu(req->vap) * 1024u);
    // Three intervals are taken off and the loop adds one before its first slot, so the list
    // begins two intervals ahead of the coming beacon's slot. That way a slot already under way at
    // the base is included.
    req->previous_pending_timeslot_tsf = tbtt - OC_SCHED_PRE_TBTT_US - 3 * req->interval;
    const uint32_t d = req->duration;
    const uint32_t window_end = base + OC_SCHED_WINDOW_US + d;
    schedule->window_start = base;
    schedule->window_end = window_end;

    uint32_t cursor = base;
    uint32_t k = 0;
    uint32_t reference = req->previous_pending_timeslot_tsf;
    // Ends when the holder of the last contested or placed time reaches the window's end, or when
    // the next slot would run past it.
    while (cursor < window_end) {
        struct ieee80211_rm_ocs_timeslot* slot = ieee80211_rm_ocs_timeslot_alloc(sched);
        if (!slot) {
            IEEE80211_IC_DPRINTF(sched->owner->rm_ic, IEEE80211_RESMGR_MSG, "%s: out of time slots\n", __func__);
            return IEEE80211_E_NOMEM;
        }
        /* A slot that lost its collision left the reference where it was:
           the next one is counted one interval further from it. */
        k = req->previous_pending_timeslot_tsf == reference ? k + 1 : 1;
        // With an interval of 102400 and a last placed start R, the first try is R + 102400. If it
        // is placed, R moves there and the count returns to 1; if it loses, R stays and the count
        // becomes 2. Both ways the next try is the old R + 204800, so a lost collision never
        // shifts the beacon grid.
        slot->start = req->previous_pending_timeslot_tsf + k * req->interval;
        reference = req->previous_pending_timeslot_tsf;
        slot->end = slot->start + d;
        slot->req = req;
        // Slots are kept whole: one that would cross the window's end is given back, not
        // shortened.
        if (slot->end > window_end) {
            ieee80211_rm_ocs_timeslot_free(sched, slot);
            break;
        }
        int status = ieee80211_rm_ocs_find_timeslot_insertion_pt(sched, schedule, slot, &cursor);
        if (status != 0) {
            slot_release(sched, slot);
            return status;
        }
    }
    return 0;
}

/* ---- reshaping ---------------------------------------------------------------------------------- */

static bool periodic_of_vap(const struct ieee80211_rm_ocs_timeslot* s)
{
    return s->req->periodic && s->req->vap;
}

// Ownership is compared by vap and type, not by request pointer, so two requests of one vap count
// as the same owner.
static bool same_periodic_owner(const struct ieee80211_rm_ocs_timeslot* a, const struct ieee80211_rm_ocs_timeslot* b)
{
    return periodic_of_vap(a) && periodic_of_vap(b) && a->req->vap == b->req->vap && a->req->type == b->req->type;
}

// Widens the periodic slots into idle time. It needs an ordered list without overlaps, because the
// gap is computed unsigned, and it runs before the one-shots are placed, so only periodic slots
// take part.
int ieee80211_rm_ocs_adjust_timeslots(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule)
{
    (void)sched;
    LIST_ENTRY* head = &schedule->slots;
    if (IsListEmpty(head))
        return 0;
    /* Two vaps' periodic slots share the gap between them. */
    for (LIST_ENTRY* e = head->Flink; e->Flink != head; e = e->Flink) {
        struct ieee80211_rm_ocs_timeslot* cur = ocs_slot_of(e);
        struct ieee80211_rm_ocs_timeslot* next = ocs_slot_of(e->Flink);
        if (periodic_of_vap(cur) && periodic_of_vap(next) && cur->req->vap != next->req->vap &&
            cur->req->type == next->req->type) {
            // The two slots meet in the middle: [100,200) and [300,400) become [100,250) and
            // [250,400). When the gap is odd, the later slot gets the extra microsecond.
            cur->end += (next->start - cur->end) >> 1;
            next->start = cur->end;
        }
    }
    /* The window's first and last slots as long as their owner's others. */
    struct ieee80211_rm_ocs_timeslot* first = ocs_slot_of(head->Flink);
    // The first slot has no neighbour before it and so may have gained on one side only. It is
    // compared with the next slot of the same owner and, if shorter, extended backwards with its
    // end fixed: [240,300) beside a later [400,500) becomes [200,300).
    for (LIST_ENTRY* e = head->Flink->Flink; e != head; e = e->Flink) {
        struct ieee80211_rm_ocs_timeslot* s = ocs_slot_of(e);
        if (same_periodic_owner(first, s)) {
            if (first->end - first->start < s->end - s->start)
                first->start = first->end - (s->end - s->start);
            break;
        }
    }
    struct ieee80211_rm_ocs_timeslot* last = ocs_slot_of(head->Blink);
    // The same from the other end: the last slot keeps its start and grows at its end, up to the
    // length of its owner's nearest earlier slot.
    for (LIST_ENTRY* e = head->Blink->Blink; e != head; e = e->Blink) {
        struct ieee80211_rm_ocs_timeslot* s = ocs_slot_of(e);
        if (same_periodic_owner(last, s)) {
            if (last->end - last->start < s->end - s->start)
                last->end = last->start + (s->end - s->start);
            break;
        }
    }
    return 0;
}

// Reduces the list to the real changes of owner, so that the timer is not armed for a boundary
// where nothing changes.
int ieee80211_rm_ocs_merge_timeslots(struct ieee80211_oc_scheduler* sched, struct ieee80211_rm_ocs_schedule* schedule)
{
    LIST_ENTRY* head = &schedule->slots;
    LIST_ENTRY* e = head->Flink;
    while (e != head && e->Flink != head) {
        struct ieee80211_rm_ocs_timeslot* cur = ocs_slot_of(e);
        struct ieee80211_rm_ocs_timeslot* next = ocs_slot_of(e->Flink);
        if (same_periodic_owner(cur, next)) {
            // The gap between the two is swallowed too: [0,100) and [150,250) of one owner become
            // [0,250). The walk does not advance after a merge, so a run of any length collapses
            // into its first slot.
            cur->end = next->end;
            RemoveEntryList(&next->link);
            ieee80211_rm_ocs_timeslot_free(sched, next);
            continue;
        }
        if (!cur->req->periodic) {
            /* A one-shot slot absorbs the gaps on both sides. */
            if (next->start > cur->end)
                cur->end = next->start;
            if (e->Blink != head) {
                struct ieee80211_rm_ocs_timeslot* prev = ocs_slot_of(e->Blink);
                if (cur->start > prev->end)
                    prev->end = cur->start;
            }
        }
        e = e->Flink;
    }
    return 0;
}

/* ---- the computation ------------------------------------------------------------------------------ */

int ieee80211_rm_ocs_calc_schedule(struct ieee80211_oc_scheduler* sched, uint8_t index)
{
    struct ieee80211_rm_ocs_schedule* schedule = &sched->schedules[index];
    // With nothing queued the call fails before it touches the slots of the schedule.
    if (IsListEmpty(&sched->high_prio_periodic_list[0]) && IsListEmpty(&sched->high_prio_periodic_list[1]) &&
        IsListEmpty(&sched->oneshot_list))
        return IEEE80211_E_INVAL;

    /* Near the 32-bit wrap the window is computed shifted away from it, so
       that plain comparisons hold. */
    uint32_t base = sched->base_tsf;
    // Populating reaches back by several intervals and forward past the window. From a base of 0,
    // a start 204800 us earlier would wrap to about 4.29 billion and compare as later than
    // everything. wrap_state records which shift was made, and times leaving the scheduler are
    // converted back.
    if (base > UINT32_MAX - OC_SCHED_WRAP_GUARD_US) {
        sched->wrap_state = 1;
        base -= OC_SCHED_WRAP_GUARD_US;
    } else if (base < OC_SCHED_WRAP_GUARD_US) {
        sched->wrap_state = 2;
        base += OC_SCHED_WRAP_GUARD_US;
    } else {
        sched->wrap_state = 0;
    }
    sched->base_tsf = base;

    // The old slots go back first, so the new computation can draw on them.
    ieee80211_rm_ocs_cleanup_timeslot_list(sched, &schedule->slots);
    ieee80211_rm_ocs_cleanup_sched_policy_list(sched, schedule);

    int placed = 0, ap_count = 0, sta_count = 0;
    uint32_t offset = 0;
    // Only the head request of each list is placed. The first list goes first, so in a collision
    // its slots are the existing ones and those of the second list the newcomers.
    for (int i = 0; i < 2; i++) {
        LIST_ENTRY* list = &sched->high_prio_periodic_list[i];
        if (IsListEmpty(list))
            continue;
        struct ieee80211_resmgr_oc_sched_req* req =
            CONTAINING_RECORD(list->Flink, struct ieee80211_resmgr_oc_sched_req, link);
        // Read anew for every computation, so a changed beacon interval takes effect here; an
        // interval the request held before is overwritten.
        req->interval = ieee80211_get_beacon_interval_us(req->vap);
        placed++;
        ieee80211_rm_ocs_get_vovi_parameter(req, placed, &ap_count, &sta_count, &offset);
        int status = ieee80211_rm_ocs_populate_high_prio_timeslots(sched, schedule, req);
        if (status != 0)
            return status;
    }
    // Needs slots from both lists; the counts and the offset gathered during the loop are its
    // input.
    if (placed == 2)
        ieee80211_rm_ocs_adjust_for_vovi(sched, schedule, ap_count + sta_count, offset);
    ieee80211_rm_ocs_adjust_timeslots(sched, schedule);
    const bool owners = !IsListEmpty(&sched->noa_handlers);
    // Computed while the list still holds only periodic slots. The one-shots placed below release
    // the periodic slots they displace.
    if (owners)
        ieee80211_rm_ocs_compute_notice_of_absence_periodic(sched, schedule);

    // Marks the cursor as unset, so the first one-shot starts it at the base.
    schedule->oneshot_cursor = 0;
    for (LIST_ENTRY* e = sched->oneshot_list.Flink; e != &sched->oneshot_list; e = e->Flink) {
        int status = ieee80211_rm_ocs_populate_high_prio_timeslots(
            sched, schedule, CONTAINING_RECORD(e, struct ieee80211_resmgr_oc_sched_req, link));
        if (status != 0)
            return status;
    }
    ieee80211_rm_ocs_merge_timeslots(sched, schedule);
    ieee80211_rm_ocs_print_schedule(sched, index);
    if (owners) {
        ieee80211_rm_ocs_compute_notice_of_absence_oneshot(sched, schedule);
        // Done once, after both the periodic and the one-shot absences have been worked out.
        ieee80211_rm_ocs_update_notice_of_absence(sched);
    }
    ieee80211_rm_ocs_cleanup_sched_policy_list(sched, schedule);
    return 0;
}

/* ---- diagnostics --------------------------------------------------------------------------------- */

int ieee80211_rm_ocs_debug_level = 0;

uint32_t ieee80211_rm_ocs_count_timeslots(const struct ieee80211_rm_ocs_schedule* schedule)
{
    uint32_t n = 0;
    for (const LIST_ENTRY* e = schedule->slots.Flink; e != &schedule->slots; e = e->Flink)
        n++;
    return n;
}

// Slot times are converted back from the shifted time for printing; the length needs no
// conversion, as a shift cancels out in the difference.
void ieee80211_rm_ocs_dump_timeslot(struct ieee80211_oc_scheduler* sched, const struct ieee80211_rm_ocs_timeslot* slot,
                                    const char* label)
{
    const struct ieee80211_resmgr_oc_sched_req* req = slot->req;
    IEEE80211_IC_DPRINTF(sched->owner->rm_ic, IEEE80211_RESMGR_MSG,
                         "  [%u, %u) %u us req %u %s vap %p %s\n", (unsigned)ieee80211_rm_ocs_from_sched(sched, slot->start),
                         (unsigned)ieee80211_rm_ocs_from_sched(sched, slot->end), (unsigned)(slot->end - slot->start),
                         req ? (unsigned)req->id : 0u, req && req->periodic ? "periodic" : "one-shot",
                         req ? (void*)req->vap : nullptr, label);
}

/* Whether a TBTT of the slot's vap falls strictly inside it: -1 when the
   slot has no periodic owner with a beacon interval to tell. */
static int tbtt_inside(struct ieee80211_oc_scheduler* sched, const struct ieee80211_rm_ocs_timeslot* slot)
{
    // A request without an interval is turned away here, which also keeps the remainder below from
    // dividing by zero.
    const struct ieee80211_resmgr_oc_sched_req* req = slot->req;
    if (!req || !req->periodic || !req->vap || !req->interval)
        return -1;
    const uint32_t tbtt = ieee80211_rm_ocs_to_sched(
        sched, ieee80211_resmgr_vap_next_tbtt(req->vap) + tsf_adjust_tu(req->vap) * 1024u);
    /* The first TBTT after the slot's start, counted in whole intervals
       from the reference (either side of it). */
    const int64_t from = (int64_t)slot->start - (int64_t)tbtt;
    int64_t r = from % (int64_t)req->interval;
    // The remainder takes the sign of the dividend, so it is brought into 0 to interval - 1. With
    // interval 100, TBTT 1000 and slot [850,960), the distance is -150 and the remainder -50,
    // corrected to 50; the first TBTT is 900, inside the slot.
    if (r < 0)
        r += req->interval;
    // A slot starting exactly on a TBTT has remainder 0 and is measured against the following one,
    // which is what makes the test strict at the start.
    const int64_t first = (int64_t)slot->start + ((int64_t)req->interval - r);
    return first < (int64_t)slot->end ? 1 : 0;
}

// The debug level and the message mask are checked first, so a normal run does not pay for walking
// the list and looking up the beacon times.
void ieee80211_rm_ocs_print_schedule(struct ieee80211_oc_scheduler* sched, uint8_t index)
{
    if (ieee80211_rm_ocs_debug_level < OC_SCHED_DEBUG_LISTING)
        return;
    struct ieee80211_radio* ic = sched->owner->rm_ic;
    if (!ieee80211_ic_msg_on(ic, IEEE80211_RESMGR_MSG))
        return;
    struct ieee80211_rm_ocs_schedule* schedule = &sched->schedules[index];
    IEEE80211_IC_DPRINTF(ic, IEEE80211_RESMGR_MSG, "schedule %u: %u slots, window [%u, %u)\n", (unsigned)index,
                         (unsigned)ieee80211_rm_ocs_count_timeslots(schedule),
                         (unsigned)ieee80211_rm_ocs_from_sched(sched, schedule->window_start),
                         (unsigned)ieee80211_rm_ocs_from_sched(sched, schedule->window_end));
    for (LIST_ENTRY* e = schedule->slots.Flink; e != &schedule->slots; e = e->Flink) {
        const struct ieee80211_rm_ocs_timeslot* slot = CONTAINING_RECORD(e, struct ieee80211_rm_ocs_timeslot, link);
        const int inside = tbtt_inside(sched, slot);
        ieee80211_rm_ocs_dump_timeslot(sched, slot, inside < 0 ? "Unknown" : inside ? "Good" : "Bad");
    }
}

/* ---- the next boundary ------------------------------------------------------------------------------ */

int ieee80211_rm_ocs_get_next_tsftimer(struct ieee80211_oc_scheduler* sched, uint32_t* tsf,
                                       struct ieee80211_resmgr_oc_sched_req** req, int purge, int* found)
{
    if (!sched || !tsf || !req || !found)
        return IEEE80211_E_INVAL;
    struct ieee80211_rm_ocs_schedule* schedule = &sched->schedules[sched->cur_sched];
    // The search is made for the time of the last run, not for a clock read here, and in the same
    // shifted time as the slots.
    const uint32_t now = ieee80211_rm_ocs_to_sched(sched, sched->last_run_tsf);
    *req = nullptr;
    *found = 0;
    uint32_t at = 0;
    LIST_ENTRY* e = schedule->slots.Flink;
    while (e != &schedule->slots) {
        struct ieee80211_rm_ocs_timeslot* slot = ocs_slot_of(e);
        LIST_ENTRY* next = e->Flink;
        // A one-shot that was stopped or has completed no longer claims its time, even if its slot
        // covers the present; the search goes on to the slot behind it.
        if (!slot->req->periodic &&
            (slot->req->state == OC_REQ_STATE_STOPPED || slot->req->state == OC_REQ_STATE_COMPLETED)) {
            e = next;
            continue;
        }
        // Between slots: the boundary is the start of the next one, and the request stays null
        // because nobody owns the time until then.
        if (now < slot->start) {
            at = slot->start;
            *found = 1;
        } else if (now < slot->end) {
            at = slot->end;
            *req = slot->req;
            *found = 1;
        } else if (purge && slot->req->periodic) {
            RemoveEntryList(e);
            ieee80211_rm_ocs_timeslot_free(sched, slot);
        }
        if (*found) {
            /* The last slot: the run after it needs a fresh schedule. */
            if (next == &schedule->slots)
                sched->recompute = 1;
            break;
        }
        e = next;
    }
    // Everything in the list is over. If the window itself has not ended, its end serves as the
    // boundary; otherwise found stays 0 and the returned time carries no meaning, so callers must
    // look at found first.
    if (!*found) {
        sched->recompute = 1;
        if (now < schedule->window_end) {
            at = schedule->window_end;
            *found = 1;
        }
    }
    *tsf = ieee80211_rm_ocs_from_sched(sched, at);
    return 0;
}
