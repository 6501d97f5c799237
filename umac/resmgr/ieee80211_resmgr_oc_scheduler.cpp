// The off-channel scheduler: its object with the request lists and the slot
// and policy-entry pools, the requests and their queueing, the run that the
// resource manager's machine drives with events, the one TSF timer armed at
// the next slot boundary, the absence-handler registrations and the queries
// the resource manager uses while switching channels.
#include "kdl/os/win_nwf/kdl.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/resmgr/ieee80211_resmgr_oc_sched_priv.h"
#include "umac/tsftimer/ieee80211_tsftimer.h"
#include "umac/vap/ieee80211_vap.h"

// Divides one radio's time among requests from vaps and from a scan, each of which gets slots on
// its channel. Requests wait in four lists: two for periodic high-priority work, one for one-shots
// and one for low priority. A run turns these into the slots of the current schedule, arms the TSF
// timer at the next boundary and makes the owner of the slot in progress cur_req. The timer's
// callbacks only post events, which bring the next run. The lock guards lists, slots and handlers.
// With this switch at 0 a run returns at once.
int ieee80211_rm_ocs_enabled = 1;

static kdl_mem_handle* sched_mem(struct ieee80211_resmgr* resmgr)
{
    return ieee80211_ic_mem(resmgr->rm_ic);
}

// Gives null for a missing resmgr as well as before create and after delete, so the entry points
// below need one test only.
static struct ieee80211_oc_scheduler* sched_of(struct ieee80211_resmgr* resmgr)
{
    return resmgr ? resmgr->rm_oc_scheduler : nullptr;
}

// The attribute lets the compiler check the arguments from the third on against the format in the
// second.
static void trace(struct ieee80211_oc_scheduler* sched, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void trace(struct ieee80211_oc_scheduler* sched, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    ieee80211_ic_vprint(sched->owner->rm_ic, IEEE80211_RESMGR_MSG, fmt, args);
    va_end(args);
}

// Moves a raw TSF into schedule time, where start, end and now can be compared with plain < and >
// although the 32-bit count wraps. The sums are taken modulo 2^32: with a guard of G and
// wrap_state 1, a TSF of G + 100 becomes 100.
uint32_t ieee80211_rm_ocs_to_sched(const struct ieee80211_oc_scheduler* sched, uint32_t tsf)
{
    if (sched->wrap_state == 1)
        return tsf - OC_SCHED_WRAP_GUARD_US;
    if (sched->wrap_state == 2)
        return tsf + OC_SCHED_WRAP_GUARD_US;
    return tsf;
}

// Undoes ieee80211_rm_ocs_to_sched as long as wrap_state is the same for both calls: in state 1
// the 100 comes back as G + 100. The two have to be changed together.
uint32_t ieee80211_rm_ocs_from_sched(const struct ieee80211_oc_scheduler* sched, uint32_t tsf)
{
    if (sched->wrap_state == 1)
        return tsf + OC_SCHED_WRAP_GUARD_US;
    if (sched->wrap_state == 2)
        return tsf - OC_SCHED_WRAP_GUARD_US;
    return tsf;
}

/* ---- TSF timer ------------------------------------------------------------------------------ */

/* The timer never runs the scheduler itself: the machine does, one run at a
   time. */
static void post_timer_event(void* ctx, uint16_t event)
{
    struct ieee80211_oc_scheduler* sched = (struct ieee80211_oc_scheduler*)ctx;
    struct ieee80211_resmgr_event ev;
    // Timer events concern no vap and carry no data, so the record goes out zeroed.
    memset(&ev, 0, sizeof(ev));
    ieee80211_resmgr_sm_dispatch(sched->owner, event, &ev);
}

// ctx is the scheduler handed to ieee80211_tsftimer_alloc. The reported TSF is dropped, because
// the run reads the count afresh.
static void ieee80211_rm_ocs_tsftimer_expired(struct ieee80211_tsftimer* timer, uint32_t arg, void* ctx,
                                              uint32_t tsf_lo)
{
    (void)timer;
    (void)arg;
    (void)tsf_lo;
    post_timer_event(ctx, IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED);
}

// Unlike a plain expiry, this event makes the run compute the schedule anew, since its slots were
// laid out against the old count.
static void ieee80211_rm_ocs_tsftimer_changed(struct ieee80211_tsftimer* timer, uint32_t arg, void* ctx,
                                              uint32_t tsf_lo)
{
    (void)timer;
    (void)arg;
    (void)tsf_lo;
    post_timer_event(ctx, IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED);
}

/* ---- creation and deletion ------------------------------------------------------------------- */

static void init_schedule(struct ieee80211_rm_ocs_schedule* schedule)
{
    memset(schedule, 0, sizeof(*schedule));
    // A list head has to point at itself to read as empty, so zeroing alone is not enough.
    InitializeListHead(&schedule->slots);
    InitializeListHead(&schedule->policy_entries);
}

// Serves delete as well as a create that failed midway, so a pool or timer that was not made yet
// is skipped. Slots and policy entries are elements of the two pools and go with them, whatever
// list they are in. The scheduler itself goes last, because the trace about the timer still reads
// its owner.
static void free_parts(struct ieee80211_resmgr* resmgr, struct ieee80211_oc_scheduler* sched)
{
    kdl_mem_handle* mem = sched_mem(resmgr);
    if (sched->pe_pool)
        OS_FREE(mem, sched->pe_pool);
    if (sched->slot_pool)
        OS_FREE(mem, sched->slot_pool);
    if (sched->tsftimer && ieee80211_tsftimer_free(sched->tsftimer, 1) != 0)
        trace(sched, "%s: TSF timer free failed\n", __func__);
    OS_FREE(mem, sched);
    resmgr->rm_oc_scheduler = nullptr;
}

// Builds the scheduler step by step; a step that fails leaves rm_oc_scheduler null and gives
// IEEE80211_E_NOMEM. On success all request lists are empty and no slot is laid out until a run
// does it.
int ieee80211_resmgr_oc_scheduler_create(struct ieee80211_resmgr* resmgr, int policy)
{
    wlan_dev_t ic = resmgr->rm_ic;
    kdl_mem_handle* mem = sched_mem(resmgr);

    struct ieee80211_oc_scheduler* sched =
        (struct ieee80211_oc_scheduler*)OS_MALLOC(mem, sizeof(*sched), nullptr);
    if (!sched)
        return IEEE80211_E_NOMEM;
    memset(sched, 0, sizeof(*sched));
    // Set this early because ieee80211_resmgr_oc_sched_req_alloc, called at the end, finds the
    // scheduler through resmgr.
    resmgr->rm_oc_scheduler = sched;
    sched->owner = resmgr;
    sched->policy = policy;
    InitializeListHead(&sched->high_prio_periodic_list[0]);
    InitializeListHead(&sched->high_prio_periodic_list[1]);
    InitializeListHead(&sched->oneshot_list);
    InitializeListHead(&sched->low_prio_list);
    InitializeListHead(&sched->noa_handlers);
    InitializeListHead(&sched->free_slots);
    InitializeListHead(&sched->free_pes);
    sched->next_req_id = 1;
    sched->run_state = OC_SCHED_RUN_INIT;
    sched->on_off = OC_SCHED_OFF;
    // The two leads add up to OC_SCHED_PRE_TBTT_US: with a total of 20000 and a first lead of
    // 6000, the second would be 14000. The first has to stay within the total.
    sched->pre_tbtt_lead[0] = (uint32_t)ic->ic_offchan_time + OC_SCHED_LEAD_EXTRA_US;
    sched->pre_tbtt_lead[1] = OC_SCHED_PRE_TBTT_US - sched->pre_tbtt_lead[0];

    sched->tsftimer = ieee80211_tsftimer_alloc(ic->ic_tsf_timer[0], 0, ieee80211_rm_ocs_tsftimer_expired, 0, sched,
                                               ieee80211_rm_ocs_tsftimer_changed);
    // Pools and lock do not exist yet, so the scheduler's own memory is all there is to give back.
    if (!sched->tsftimer) {
        OS_FREE(mem, sched);
        resmgr->rm_oc_scheduler = nullptr;
        return IEEE80211_E_NOMEM;
    }
    kdl_os_spin_lock_init(&sched->lock);
    for (int i = 0; i < OC_SCHED_NUM_SCHEDULES; i++)
        init_schedule(&sched->schedules[i]);

    sched->slot_pool = (struct ieee80211_rm_ocs_timeslot*)OS_MALLOC(
        mem, sizeof(struct ieee80211_rm_ocs_timeslot) * OC_SCHED_NUM_TIMESLOTS, nullptr);
    if (!sched->slot_pool)
        goto fail;
    memset(sched->slot_pool, 0, sizeof(struct ieee80211_rm_ocs_timeslot) * OC_SCHED_NUM_TIMESLOTS);
    // All slots are made here and threaded on a free list, so a schedule computed under the spin
    // lock can take them without allocating.
    for (int i = 0; i < OC_SCHED_NUM_TIMESLOTS; i++)
        InsertTailList(&sched->free_slots, &sched->slot_pool[i].link);

    sched->pe_pool = (struct ieee80211_rm_ocs_policy_entry*)OS_MALLOC(
        mem, sizeof(struct ieee80211_rm_ocs_policy_entry) * OC_SCHED_NUM_POLICY_ENTRIES, nullptr);
    if (!sched->pe_pool)
        goto fail;
    memset(sched->pe_pool, 0, sizeof(struct ieee80211_rm_ocs_policy_entry) * OC_SCHED_NUM_POLICY_ENTRIES);
    for (int i = 0; i < OC_SCHED_NUM_POLICY_ENTRIES; i++) {
        // Each entry heads a collision list of its own, which has to read as empty before the
        // entry is first used.
        InitializeListHead(&sched->pe_pool[i].collisions);
        InsertTailList(&sched->free_pes, &sched->pe_pool[i].link);
    }

    // A one-shot of 10 ms, kept as 10000 us, with no vap and no interval. Once started it waits in
    // oneshot_list.
    resmgr->rm_scan_req = ieee80211_resmgr_oc_sched_req_alloc(resmgr, nullptr, 10, 0, OC_REQ_PRIORITY_HIGH, 0,
                                                              OC_REQ_TYPE_SCAN);
    if (!resmgr->rm_scan_req)
        goto fail;
    return 0;

fail:
    free_parts(resmgr, sched);
    return IEEE80211_E_NOMEM;
}

// The order matters: freeing the scan request takes the scheduler's lock and touches its lists, so
// the scheduler and its pools go last. Other requests are only left behind, not freed.
void ieee80211_resmgr_oc_scheduler_delete(struct ieee80211_resmgr* resmgr)
{
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched)
        return;
    while (!IsListEmpty(&sched->noa_handlers)) {
        LIST_ENTRY* e = RemoveHeadList(&sched->noa_handlers);
        OS_FREE(sched_mem(resmgr), CONTAINING_RECORD(e, struct ieee80211_rm_ocs_noa_handler, link));
    }
    /* The scan request was made with the scheduler and nobody else frees it. */
    ieee80211_resmgr_oc_sched_req_free(resmgr, resmgr->rm_scan_req);
    resmgr->rm_scan_req = nullptr;
    free_parts(resmgr, sched);
}

/* ---- requests ------------------------------------------------------------------------------- */

struct ieee80211_resmgr_oc_sched_req* ieee80211_resmgr_oc_sched_req_alloc(struct ieee80211_resmgr* resmgr,
                                                                         wlan_if_t vap, uint32_t duration_ms,
                                                                         uint32_t interval_ms, int priority,
                                                                         int periodic, int type)
{
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched)
        return nullptr;
    struct ieee80211_resmgr_oc_sched_req* req =
        (struct ieee80211_resmgr_oc_sched_req*)OS_MALLOC(sched_mem(resmgr), sizeof(*req), nullptr);
    if (!req)
        return nullptr;
    memset(req, 0, sizeof(*req));
    req->vap = vap;
    // The products are taken in 32 bits, so values up to 4,294,967 ms, about 71.6 minutes, fit.
    req->duration = duration_ms * 1000;
    req->interval = interval_ms * 1000;
    req->priority = priority;
    req->periodic = periodic;
    req->type = type;
    // An idle request is in no list; it has to be started before a run can give it radio time.
    req->state = OC_REQ_STATE_IDLE;
    // An entry pointing at itself is the unlinked form, the same that unlink_req leaves behind.
    InitializeListHead(&req->link);
    // The lock keeps two callers from drawing the same id.
    kdl_os_spin_lock(&sched->lock);
    req->id = sched->next_req_id++;
    os_spin_unlock(&sched->lock);
    return req;
}

// Takes the request out of its list and out of cur_req in one hold of the lock before the memory
// goes. A request that is still queued is traced but freed all the same. The request may be null;
// resmgr may not be when a request is given, because the memory handle comes from it.
void ieee80211_resmgr_oc_sched_req_free(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_oc_sched_req* req)
{
    if (!req)
        return;
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (req->state != OC_REQ_STATE_IDLE && req->state != OC_REQ_STATE_STOPPED && req->state != OC_REQ_STATE_NONE &&
        sched)
        trace(sched, "%s: request %u freed in state %d\n", __func__, req->id, req->state);
    /* A request still in a list would be walked after its memory is gone. */
    if (sched) {
        kdl_os_spin_lock(&sched->lock);
        if (ocs_req_linked(req)) {
            RemoveEntryList(&req->link);
            InitializeListHead(&req->link);
        }
        ieee80211_rm_ocs_forget_req(sched, req);
        // The next run reads the fields of cur_req to account for its time, so the pointer must
        // not outlive the request.
        if (sched->cur_req == req)
            sched->cur_req = nullptr;
        os_spin_unlock(&sched->lock);
    }
    OS_FREE(ieee80211_ic_mem(resmgr->rm_ic), req);
}

// Takes microseconds, whereas ieee80211_resmgr_oc_sched_req_alloc takes milliseconds: 10 there
// equals 10000 here. A one-shot counts as used up once elapsed reaches this value.
void ieee80211_resmgr_oc_sched_req_duration_set(struct ieee80211_resmgr_oc_sched_req* req, uint32_t duration_us)
{
    req->duration = duration_us;
}

// Belongs before the start: dequeue_locked and the status query choose the list to search by the
// present priority, so a request queued under another one would not be found.
void ieee80211_resmgr_oc_sched_req_priority_set(struct ieee80211_resmgr_oc_sched_req* req, int priority)
{
    req->priority = priority;
}

// False when a vap or its channel is missing, so two requests without a channel do not count as
// sharing one.
static bool vap_same_freq(wlan_if_t a, wlan_if_t b)
{
    return a && b && a->iv_bsschan && b->iv_bsschan && ieee80211_resmgr_chan_same_freq(a->iv_bsschan, b->iv_bsschan);
}

static struct ieee80211_resmgr_oc_sched_req* list_first(LIST_ENTRY* head)
{
    return IsListEmpty(head) ? nullptr : CONTAINING_RECORD(head->Flink, struct ieee80211_resmgr_oc_sched_req, link);
}

// Looks for the entry itself instead of relying on req->state. The lock has to be held, as the
// list must not change during the walk.
static bool list_holds(LIST_ENTRY* head, struct ieee80211_resmgr_oc_sched_req* req)
{
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        if (e == &req->link)
            return true;
    return false;
}

/* Under the lock. */
static void unlink_req(struct ieee80211_resmgr_oc_sched_req* req)
{
    // Pointing the entry back at itself makes a second removal harmless.
    RemoveEntryList(&req->link);
    InitializeListHead(&req->link);
}

// Only puts the request in the list that its priority and periodic flag call for; radio time comes
// when a later run computes the schedule. Starting a request that is already queued or scheduled
// changes nothing.
int ieee80211_resmgr_oc_sched_req_start(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_oc_sched_req* req)
{
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched || !req)
        return IEEE80211_E_INVAL;

    kdl_os_spin_lock(&sched->lock);
    switch (req->state) {
    case OC_REQ_STATE_QUEUED:
    case OC_REQ_STATE_SCHEDULED:
        break;
    case OC_REQ_STATE_COMPLETED:
        /* Still in its list until the run that completed it stops it. */
        req->state = OC_REQ_STATE_QUEUED;
        break;
    default: {
        LIST_ENTRY* list = nullptr;
        bool head = false;
        // Each periodic list serves one frequency, judged by its first request. A list on the
        // request's frequency is taken first, then an empty one. With list 0 on 2412 MHz and list
        // 1 empty, a request for 2437 MHz gets list 1, and a further one for 5180 MHz gets none.
        if (req->priority == OC_REQ_PRIORITY_HIGH && req->periodic) {
            for (int i = 0; i < 2 && !list; i++) {
                struct ieee80211_resmgr_oc_sched_req* first = list_first(&sched->high_prio_periodic_list[i]);
                if (first && vap_same_freq(first->vap, req->vap))
                    list = &sched->high_prio_periodic_list[i];
            }
            for (int i = 0; i < 2 && !list; i++)
                if (IsListEmpty(&sched->high_prio_periodic_list[i]))
                    list = &sched->high_prio_periodic_list[i];
            /* A group owner's beacon times set the slots of its channel. */
            head = ieee80211_rm_ocs_is_noa_vap(sched, req->vap);
        } else if (req->priority == OC_REQ_PRIORITY_HIGH) {
            list = &sched->oneshot_list;
            // An urgent one-shot goes ahead of all that wait, earlier urgent ones included.
            head = req->urgent != 0;
        } else {
            list = &sched->low_prio_list;
        }
        if (!list) {
            // The request keeps its former state and the call still returns 0;
            // ieee80211_resmgr_oc_sched_get_req_status shows whether a place was found.
            trace(sched, "%s: request %u: both periodic lists serve other channels\n", __func__, req->id);
            break;
        }
        // Inserting an entry that is still linked would corrupt the list it is in.
        if (ocs_req_linked(req))
            unlink_req(req);
        if (head)
            InsertHeadList(list, &req->link);
        else
            InsertTailList(list, &req->link);
        req->state = OC_REQ_STATE_QUEUED;
        break;
    }
    }
    os_spin_unlock(&sched->lock);
    return 0;
}

/* Under the lock. */
static void dequeue_locked(struct ieee80211_oc_scheduler* sched, struct ieee80211_resmgr_oc_sched_req* req)
{
    // Requests in other states have nothing to take back and keep the state they have.
    if (req->state != OC_REQ_STATE_SCHEDULED && req->state != OC_REQ_STATE_QUEUED &&
        req->state != OC_REQ_STATE_COMPLETED)
        return;
    if (req->priority == OC_REQ_PRIORITY_HIGH && !req->periodic) {
        if (list_holds(&sched->oneshot_list, req)) {
            // Cleared so that a one-shot started again gets its full duration.
            req->elapsed = 0;
            unlink_req(req);
        }
    } else if (req->priority == OC_REQ_PRIORITY_HIGH) {
        for (int i = 0; i < 2; i++)
            if (list_holds(&sched->high_prio_periodic_list[i], req))
                unlink_req(req);
    } else if (list_holds(&sched->low_prio_list, req)) {
        unlink_req(req);
    }
    // Set whether or not one of the lists held the request.
    req->state = OC_REQ_STATE_STOPPED;
}

// Takes the request out of its list but leaves the computed slots and cur_req as they are. These
// follow with the next run that computes, which OC_SCHED_EVENT_STOP_REQUEST brings about in the
// running state.
int ieee80211_resmgr_oc_sched_req_stop(struct ieee80211_resmgr* resmgr, struct ieee80211_resmgr_oc_sched_req* req)
{
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched || !req)
        return IEEE80211_E_INVAL;
    kdl_os_spin_lock(&sched->lock);
    dequeue_locked(sched, req);
    os_spin_unlock(&sched->lock);
    return 0;
}

int ieee80211_resmgr_oc_sched_get_req_status(struct ieee80211_resmgr* resmgr,
                                             struct ieee80211_resmgr_oc_sched_req* req)
{
    // The answer comes from the lists and not from req->state: OC_SCHED_REQ_SCHEDULED means that
    // the request is queued under its priority, whether or not a slot has been laid out for it.
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched || !req)
        return OC_SCHED_REQ_STOPPED;
    bool found;
    kdl_os_spin_lock(&sched->lock);
    if (req->priority == OC_REQ_PRIORITY_HIGH)
        found = list_holds(&sched->high_prio_periodic_list[0], req) ||
                list_holds(&sched->high_prio_periodic_list[1], req) || list_holds(&sched->oneshot_list, req);
    else
        found = list_holds(&sched->low_prio_list, req);
    os_spin_unlock(&sched->lock);
    return found ? OC_SCHED_REQ_SCHEDULED : OC_SCHED_REQ_STOPPED;
}

void ieee80211_resmgr_oc_sched_get_scheduled_operation(struct ieee80211_resmgr* resmgr,
                                                       struct ieee80211_resmgr_oc_op* op)
{
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    // In these cases op is not written at all, so the caller has to give it a value beforehand.
    // Otherwise it is filled from cur_req as the last run left it, with OC_SCHED_OP_NONE when
    // there is no current request.
    if (!sched || !op || sched->run_state == OC_SCHED_RUN_STOPPED)
        return;
    op->type = OC_SCHED_OP_NONE;
    op->vap = nullptr;
    struct ieee80211_resmgr_oc_sched_req* cur = sched->cur_req;
    if (!cur)
        return;
    if (cur->type == OC_REQ_TYPE_VAP) {
        op->type = OC_SCHED_OP_VAP;
        op->vap = cur->vap;
    } else {
        op->type = OC_SCHED_OP_SCAN;
    }
}

int ieee80211_resmgr_oc_sched_get_vaps_on_chan(struct ieee80211_oc_scheduler* sched, struct ieee80211_chan* chan,
                                               wlan_if_t* vaps, uint8_t max)
{
    // Returns how many entries of vaps were filled, at most max. A vap is matched by the channel
    // in the resource manager's own record, rv_bsschan, and not by iv_bsschan. The walk takes the
    // radio's ic_lock, not the scheduler's lock.
    if (!sched || !chan || !vaps)
        return 0;
    wlan_dev_t ic = sched->owner->rm_ic;
    int n = 0;
    kdl_os_spin_lock(&ic->ic_lock);
    for (struct ieee80211_vap* vap = ic->ic_vaps.tqh_first; vap && n < max; vap = vap->iv_list.tqe_next) {
        struct ieee80211_resmgr_vap_priv* priv = ieee80211_resmgr_priv_of(vap);
        if (ieee80211_vap_is_deleted(vap) || !priv || priv->rv_state == VAP_STOPPED || !priv->rv_bsschan)
            continue;
        if (ieee80211_resmgr_chan_same_freq(priv->rv_bsschan, chan))
            vaps[n++] = vap;
    }
    os_spin_unlock(&ic->ic_lock);
    return n;
}

// Lets the first slot that still lies ahead begin now, unless it is the last in the list. With
// starts at 1000, 8000 and 12000 and now at 5000, the 8000 becomes 5000; with only 1000 and 8000
// nothing changes. The timer is not touched here and is armed again by a later run.
void ieee80211_resmgr_oc_sched_pull_in_next_slot(struct ieee80211_resmgr* resmgr)
{
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched)
        return;
    wlan_dev_t ic = resmgr->rm_ic;
    uint32_t now = ieee80211_rm_ocs_to_sched(sched, ic->ic_gettsf32(ic));
    struct ieee80211_rm_ocs_schedule* schedule = &sched->schedules[sched->cur_sched];
    kdl_os_spin_lock(&sched->lock);
    for (LIST_ENTRY* e = schedule->slots.Flink; e != &schedule->slots; e = e->Flink) {
        struct ieee80211_rm_ocs_timeslot* slot = ocs_slot_of(e);
        if (e->Flink != &schedule->slots && slot->start > now) {
            slot->start = now;
            break;
        }
    }
    os_spin_unlock(&sched->lock);
}

/* ---- absence handlers ----------------------------------------------------------------------- */

int ieee80211_resmgr_oc_sched_register_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap,
                                                         ieee80211_resmgr_noa_event_handler handler, void* arg)
{
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched || !vap)
        return IEEE80211_E_INVAL;
    // Without a function to call there is nothing to register, which does not count as an error.
    if (!handler)
        return 0;
    // Allocated before the lock is taken, since only under the lock can it be settled whether the
    // vap is registered already. If it is, the first handler and its arg stay in force and this
    // record is freed again.
    struct ieee80211_rm_ocs_noa_handler* h =
        (struct ieee80211_rm_ocs_noa_handler*)OS_MALLOC(sched_mem(resmgr), sizeof(*h), nullptr);
    if (!h)
        return IEEE80211_E_NOMEM;
    memset(h, 0, sizeof(*h));
    h->vap = vap;
    h->handler = handler;
    h->arg = arg;
    kdl_os_spin_lock(&sched->lock);
    bool present = ieee80211_rm_ocs_is_noa_vap(sched, vap);
    if (!present)
        InsertTailList(&sched->noa_handlers, &h->link);
    os_spin_unlock(&sched->lock);
    if (present)
        OS_FREE(sched_mem(resmgr), h);
    return 0;
}

// Registration keeps one record for a vap, so the search ends at the first match; a vap without
// one still gets 0. The record is freed after the unlock, when the list no longer leads to it.
int ieee80211_resmgr_oc_sched_unregister_noa_event_handler(struct ieee80211_resmgr* resmgr, wlan_if_t vap)
{
    if (!vap)
        return IEEE80211_E_INVAL;
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched)
        return 0;
    struct ieee80211_rm_ocs_noa_handler* found = nullptr;
    kdl_os_spin_lock(&sched->lock);
    for (LIST_ENTRY* e = sched->noa_handlers.Flink; e != &sched->noa_handlers; e = e->Flink) {
        struct ieee80211_rm_ocs_noa_handler* h = CONTAINING_RECORD(e, struct ieee80211_rm_ocs_noa_handler, link);
        if (h->vap == vap) {
            RemoveEntryList(e);
            found = h;
            break;
        }
    }
    os_spin_unlock(&sched->lock);
    if (found)
        OS_FREE(sched_mem(resmgr), found);
    return 0;
}

/* ---- the run ----------------------------------------------------------------------------------- */

void ieee80211_resmgr_oc_sched_set_state(struct ieee80211_resmgr* resmgr, int on_off)
{
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched)
        return;
    sched->on_off = on_off;
    if (on_off == OC_SCHED_ON) {
        // Turning on only marks the restart; the next run computes the schedule and arms the
        // timer.
        sched->run_state = OC_SCHED_RUN_RESTART;
        return;
    }
    ieee80211_tsftimer_stop(sched->tsftimer);
    // The run chooses its work by run_state and not by the event, so this has to be set before the
    // call for the cleanup to take place.
    sched->run_state = OC_SCHED_RUN_STOPPED;
    ieee80211_resmgr_oc_scheduler(resmgr, OC_SCHED_EVENT_STOP);
}

// The stamp opens a new span of radio time for a one-shot. On a changed TSF the run adds the old
// span to elapsed before it comes here, so a request that stays current is not charged twice.
static void make_current(struct ieee80211_oc_scheduler* sched, struct ieee80211_resmgr_oc_sched_req* req)
{
    sched->cur_req = req;
    if (req && !req->periodic)
        req->became_current_ms = os_get_timestamp_ms();
}

/* Whether an expired one-shot still owns the slot in progress. Under the
   lock. */
static bool ieee80211_rm_ocs_req_still_current(struct ieee80211_oc_scheduler* sched,
                                               struct ieee80211_resmgr_oc_sched_req* req)
{
    // A one-shot with no time left does not go on, whoever owns the slot.
    if (!ieee80211_rm_ocs_nonempty_schedule(sched, sched->cur_sched) || req->duration <= req->elapsed)
        return false;
    uint32_t tsf = 0;
    struct ieee80211_resmgr_oc_sched_req* owner = nullptr;
    int found = 0;
    // Only the owner matters here; the boundary and the found flag go unused.
    ieee80211_rm_ocs_get_next_tsftimer(sched, &tsf, &owner, 0, &found);
    return owner == req;
}

/* Its time is used up. Under the lock. */
static void complete_locked(struct ieee80211_oc_scheduler* sched, struct ieee80211_resmgr_oc_sched_req* req)
{
    // This state lets dequeue_locked go ahead whatever the state was before. The request ends up
    // as STOPPED.
    req->state = OC_REQ_STATE_COMPLETED;
    dequeue_locked(sched, req);
}

/* Arms the timer at the next slot boundary: 0 or 0x3FFFFFF3; *owner is the
   request of the slot in progress, *none set when there is no boundary. */
static int ieee80211_rm_ocs_set_next_tsftimer(struct ieee80211_oc_scheduler* sched,
                                              struct ieee80211_resmgr_oc_sched_req** owner, bool* none)
{
    *owner = nullptr;
    *none = false;
    // With an empty schedule *none stays false, so arm takes the stopped timer as the result and
    // does not compute again.
    if (!ieee80211_rm_ocs_nonempty_schedule(sched, sched->cur_sched))
        return ieee80211_tsftimer_stop(sched->tsftimer);
    uint32_t tsf = 0;
    int found = 0;
    kdl_os_spin_lock(&sched->lock);
    int status = ieee80211_rm_ocs_get_next_tsftimer(sched, &tsf, owner, 1, &found);
    os_spin_unlock(&sched->lock);
    if (status != 0)
        return IEEE80211_E_INVAL;
    // There are slots, but no boundary lies ahead; arm answers this with a fresh schedule.
    if (!found) {
        *none = true;
        return 0;
    }
    // The timer may still be set for an earlier boundary.
    ieee80211_tsftimer_stop(sched->tsftimer);
    if (ieee80211_tsftimer_start(sched->tsftimer, tsf, 0) != 0)
        return IEEE80211_E_INVAL;
    return 0;
}

static int compute(struct ieee80211_oc_scheduler* sched)
{
    sched->base_tsf = sched->last_run_tsf;
    // The old request owned a slot of the former layout. The new owner is known once arm has run,
    // and the caller then makes it current.
    sched->cur_req = nullptr;
    kdl_os_spin_lock(&sched->lock);
    int status = ieee80211_rm_ocs_calc_schedule(sched, sched->cur_sched);
    os_spin_unlock(&sched->lock);
    if (status != 0)
        trace(sched, "%s: schedule not computed: 0x%x\n", __func__, (unsigned)status);
    return status;
}

/* Arms from the schedule; when nothing lies ahead and its window has ended,
   a fresh schedule from the current TSF is armed instead (at most once). */
static int arm(struct ieee80211_oc_scheduler* sched, struct ieee80211_resmgr_oc_sched_req** owner, bool recomputed)
{
    bool none;
    int status = ieee80211_rm_ocs_set_next_tsftimer(sched, owner, &none);
    if (status != 0 || !none)
        return status;
    // If the caller has just computed, another pass would start from the same base TSF, so only a
    // schedule kept from an earlier run gets a second try.
    if (!recomputed && compute(sched) == 0) {
        sched->recompute = 0;
        status = ieee80211_rm_ocs_set_next_tsftimer(sched, owner, &none);
        if (status != 0 || !none)
            return status;
    }
    /* Still nothing to wait for: the next event recomputes. */
    return ieee80211_tsftimer_stop(sched->tsftimer);
}

/* Every slot and entry released, every request dequeued, every group owner
   told it has no absence. */
static void stop_cleanup(struct ieee80211_oc_scheduler* sched)
{
    struct ieee80211_resmgr* resmgr = sched->owner;
    kdl_os_spin_lock(&sched->lock);
    for (int i = 0; i < OC_SCHED_NUM_SCHEDULES; i++) {
        ieee80211_rm_ocs_cleanup_timeslot_list(sched, &sched->schedules[i].slots);
        ieee80211_rm_ocs_cleanup_sched_policy_list(sched, &sched->schedules[i]);
    }
    LIST_ENTRY* lists[] = {&sched->high_prio_periodic_list[0], &sched->high_prio_periodic_list[1],
                           &sched->oneshot_list, &sched->low_prio_list};
    for (LIST_ENTRY* list : lists) {
        // Each turn unlinks the first request, so the loop ends; the requests themselves are not
        // freed and can be started again.
        while (!IsListEmpty(list)) {
            struct ieee80211_resmgr_oc_sched_req* req = list_first(list);
            if (!req->periodic)
                req->elapsed = 0;
            unlink_req(req);
            req->state = OC_REQ_STATE_STOPPED;
        }
    }
    // Reset even when it was in no list, so that its next start queues it.
    if (resmgr->rm_scan_req)
        resmgr->rm_scan_req->state = OC_REQ_STATE_STOPPED;
    ieee80211_rm_ocs_clear_notice_of_absence(sched);
    sched->cur_req = nullptr;
    sched->cur_sched = 0;
    // Ids begin at 1 again, so an id alone does not tell requests from before and after a stop
    // apart.
    sched->next_req_id = 1;
    os_spin_unlock(&sched->lock);
}

/* Whether the last run's TSF lies in the current schedule's window. */
static bool ieee80211_rm_ocs_validate_window(struct ieee80211_oc_scheduler* sched)
{
    // Both ends count as inside, in schedule time: with a window from 1000 to 5000, a run at 5000
    // keeps the schedule and one at 5001 asks for a new one.
    const struct ieee80211_rm_ocs_schedule* schedule = &sched->schedules[sched->cur_sched];
    uint32_t now = ieee80211_rm_ocs_to_sched(sched, sched->last_run_tsf);
    return now >= schedule->window_start && now <= schedule->window_end;
}

// First charges the current one-shot for its time, then decides whether the schedule still holds,
// and last acts by run_state. Runs must not overlap, because run_state, recompute and cur_req are
// also used outside the lock.
int ieee80211_resmgr_oc_scheduler(struct ieee80211_resmgr* resmgr, int event)
{
    if (!ieee80211_rm_ocs_enabled)
        return 0;
    struct ieee80211_oc_scheduler* sched = sched_of(resmgr);
    if (!sched)
        return IEEE80211_E_INVAL;
    wlan_dev_t ic = resmgr->rm_ic;

    uint32_t tsf = ic->ic_gettsf32(ic);
    if (tsf == sched->last_run_tsf)
        return 0;
    sched->last_run_tsf = tsf;
    // Kept aside because compute clears cur_req, while a deferred completion below still needs the
    // request.
    struct ieee80211_resmgr_oc_sched_req* old = sched->cur_req;

    // Before the first schedule there is nothing that a changed TSF or media stream could upset;
    // other events start the scheduler.
    if (sched->run_state == OC_SCHED_RUN_INIT &&
        (event == OC_SCHED_EVENT_TSF_TIMER_CHANGED || event == OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE))
        return 0;
    if (event == OC_SCHED_EVENT_TSF_TIMER_CHANGED)
        sched->recompute = 1;

    /* The request's own fields are shared with its starts and stops. */
    bool expired = false, deferred = false;
    kdl_os_spin_lock(&sched->lock);
    if (event == OC_SCHED_EVENT_TSF_TIMER_CHANGED && old && !old->periodic) {
        // Milliseconds are added as microseconds. A one-shot current since 5000 ms with 10000 us
        // elapsed stands at 40000 us at 5030 ms, and with a duration of 40000 us it has expired.
        old->elapsed += (uint32_t)((os_get_timestamp_ms() - old->became_current_ms) * 1000);
        expired = old->duration <= old->elapsed;
    } else if (event == OC_SCHED_EVENT_TSF_TIMER_EXPIRED) {
        // The end of a slot makes a one-shot a candidate without a look at elapsed; the check
        // below decides whether it goes on.
        expired = old && !old->periodic;
    }
    if (expired && (old->state == OC_REQ_STATE_SCHEDULED || old->state == OC_REQ_STATE_QUEUED)) {
        // After a changed TSF the duration is known to be used up, so this test fails and the
        // request is completed at once. Deferral therefore comes only from an expired timer, when
        // the request has time left and still owns the slot in progress.
        if (ieee80211_rm_ocs_req_still_current(sched, old))
            deferred = true;
        else
            complete_locked(sched, old);
    }
    os_spin_unlock(&sched->lock);

    // The window has meaning only once a schedule has been computed, hence the test for the
    // running state.
    if (sched->run_state == OC_SCHED_RUN_RUNNING && !sched->recompute && !ieee80211_rm_ocs_validate_window(sched))
        sched->recompute = 1;
    // The requests, the vaps or the media stream have changed, so the slots laid out earlier no
    // longer fit them.
    if (event == OC_SCHED_EVENT_START_REQUEST || event == OC_SCHED_EVENT_STOP_REQUEST ||
        event == OC_SCHED_EVENT_VAP_TRANSITION || event == OC_SCHED_EVENT_MEDIA_STREAM_STATE_CHANGE)
        sched->recompute = 1;

    struct ieee80211_resmgr_oc_sched_req* owner = nullptr;
    int status = 0;
    switch (sched->run_state) {
    case OC_SCHED_RUN_INIT:
    case OC_SCHED_RUN_RESTART:
        compute(sched);
        status = arm(sched, &owner, true);
        // When arming fails run_state stays, and the next run computes and arms from the
        // beginning.
        if (status == 0) {
            if (owner)
                make_current(sched, owner);
            sched->run_state = OC_SCHED_RUN_RUNNING;
        }
        break;
    case OC_SCHED_RUN_RUNNING: {
        bool recomputed = false;
        if (sched->recompute) {
            recomputed = true;
            // A failed computation leaves recompute set, so the next run tries again.
            if (compute(sched) == 0)
                sched->recompute = 0;
        }
        status = arm(sched, &owner, recomputed);
        // Without an owner cur_req is left alone: null after a compute, the former request
        // otherwise.
        if (status == 0 && owner)
            make_current(sched, owner);
        // The slot has gone to another request or to none, so the one-shot held over above ends
        // now. If it was made current again, it goes on.
        if (deferred && sched->cur_req != old) {
            kdl_os_spin_lock(&sched->lock);
            complete_locked(sched, old);
            os_spin_unlock(&sched->lock);
        }
        break;
    }
    case OC_SCHED_RUN_STOPPED:
        // run_state stays as it is, so later runs end here too until
        // ieee80211_resmgr_oc_sched_set_state turns the scheduler on.
        stop_cleanup(sched);
        break;
    default:
        trace(sched, "%s: run state %d\n", __func__, sched->run_state);
        break;
    }
    return status;
}
