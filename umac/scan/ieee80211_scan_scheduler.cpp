// The scan scheduler: the one queue in front of the scanner. It numbers
// requests, orders them by absolute priority, starts the best one whenever
// the scanner is free, preempts the running scan for a better request and
// takes it back to resume later, and can be suspended for a time.
#include "umac/scan/ieee80211_scan_priv.h"

#include "platform/shared_field.h"

/* Answer of enable and disable once detach has begun. */
#define IEEE80211_SCAN_SCHEDULER_E_TERMINATING 0x3FFEFFEF

// The top byte of a selector says how to match and the low bits carry a scan id: 0x04000000 means
// all requests, 0x01000000 those of the given vap, and 0x00001234 the request with id 0x1234.
#define SCAN_SELECTOR_ALL 0x04
#define SCAN_SELECTOR_VAP 0x01
#define SCAN_SELECTOR_ID 0x00

// Records and their copies are allocated and freed through this one handle; the two sides must not
// be mixed with another allocator.
static kdl_mem_handle* ssc_mem(struct ieee80211_scan_scheduler* ssc)
{
    return ieee80211_ic_mem(ssc->ssc_ic);
}

static inline uint64_t now_ms(void) { return os_get_timestamp_ms(); }

/* ---- request lists --------------------------------------------------------------------- */

static void list_unlink(struct ieee80211_scan_request_list* l, struct ieee80211_scan_request* r)
{
    // r has to be on this very list, whose lock the caller holds. A missing neighbour means r is
    // at that end, so passing the wrong list would overwrite that list's head or tail.
    KEL_SHARED_ACCESS(l->head);
    if (r->prev)
        r->prev->next = r->next;
    else
        l->head = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        l->tail = r->prev;
    // The links are cleared so that the record can go onto another list. A loop that unlinks while
    // walking has to read r->next beforehand.
    r->next = r->prev = nullptr;
}

static void list_append(struct ieee80211_scan_request_list* l, struct ieee80211_scan_request* r)
{
    // Overwrites both links, so r must not be on a list at this point.
    r->next = nullptr;
    KEL_SHARED_ACCESS(l->tail);
    r->prev = l->tail;
    KEL_SHARED_ACCESS(l->tail);
    if (l->tail)
        l->tail->next = r;
    else
        l->head = r;
    l->tail = r;
}

static void list_insert_before(struct ieee80211_scan_request_list* l, struct ieee80211_scan_request* pos,
                               struct ieee80211_scan_request* r)
{
    // The tail needs no update, since r goes in front of a request that is already on the list.
    r->next = pos;
    r->prev = pos->prev;
    if (pos->prev)
        pos->prev->next = r;
    else
        l->head = r;
    pos->prev = r;
}

/* Before the first request of lower absolute priority: equal priorities keep
   their arrival order. ssc_queue_lock held. */
static void ieee80211_scan_scheduler_queue(struct ieee80211_scan_scheduler* ssc, struct ieee80211_scan_request* r)
{
    // With priorities 9, 5, 5, 2 in the queue, a new 5 goes in front of the 2 and a new 9 in front
    // of the first 5. The head is thus the next request to start, which the starting and
    // preempting code relies on.
    for (struct ieee80211_scan_request* q = ssc->ssc_queue.head; q; q = q->next) {
        if (q->abs_priority < r->abs_priority) {
            list_insert_before(&ssc->ssc_queue, q, r);
            return;
        }
    }
    list_append(&ssc->ssc_queue, r);
}

static void request_free_copies(struct ieee80211_scan_scheduler* ssc, struct ieee80211_scan_request* r)
{
    if (r->params.chan_list)
        OS_FREE(ssc_mem(ssc), r->params.chan_list);
    if (r->params.ie_data)
        OS_FREE(ssc_mem(ssc), r->params.ie_data);
    // Nulling the pointers makes a second call on the same record harmless. They must be copies
    // made by request_copy_params, because they are freed here.
    r->params.chan_list = nullptr;
    r->params.ie_data = nullptr;
}

/* A finished request's record goes back to the free list; its copies are freed. */
static void request_release(struct ieee80211_scan_scheduler* ssc, struct ieee80211_scan_request* r)
{
    // The record must already be off any list, as appending rewrites its links. After this call
    // another thread may take it for a new request, so whatever an event needs from it has to be
    // read first.
    request_free_copies(ssc, r);
    r->status = IEEE80211_SCAN_STATUS_COMPLETED;
    // Taken while ssc_queue_lock and ssc_current_lock may be held, so no other scheduler lock may
    // be acquired inside it.
    kdl_os_spin_lock(&ssc->ssc_free_lock);
    list_append(&ssc->ssc_free_list, r);
    os_spin_unlock(&ssc->ssc_free_lock);
}

static struct ieee80211_scan_request* request_take(struct ieee80211_scan_scheduler* ssc)
{
    // Reuses a released record before allocating one. Released records are kept until detach, so
    // their number follows the largest number of requests that existed at once.
    kdl_os_spin_lock(&ssc->ssc_free_lock);
    struct ieee80211_scan_request* r = ssc->ssc_free_list.head;
    if (r)
        list_unlink(&ssc->ssc_free_list, r);
    os_spin_unlock(&ssc->ssc_free_lock);
    if (!r)
        r = (struct ieee80211_scan_request*)OS_MALLOC(ssc_mem(ssc), sizeof(*r), nullptr);
    // A reused record still holds its former request. Clearing it gives both paths the same start:
    // null pointers, no links and empty preemption data.
    if (r)
        memset(r, 0, sizeof(*r));
    return r;
}

static void list_free_all(struct ieee80211_scan_scheduler* ssc, struct ieee80211_scan_request_list* l)
{
    // Takes no lock. Detach calls it once the timers and the message queue have been shut down.
    while (struct ieee80211_scan_request* r = l->head) {
        list_unlink(l, r);
        request_free_copies(ssc, r);
        OS_FREE(ssc_mem(ssc), r);
    }
}

static bool ieee80211_scan_scheduler_match_scan_id(const struct ieee80211_scan_request* r, wlan_if_t vap,
                                                   uint32_t selector)
{
    // Kinds that aren't known match nothing, so a malformed selector can't cancel everything.
    // Selecting by vap without a vap matches nothing either, while selecting by id ignores the
    // vap.
    switch (selector >> 24) {
    case SCAN_SELECTOR_ALL:
        return true;
    case SCAN_SELECTOR_VAP:
        return vap && r->vap == vap;
    case SCAN_SELECTOR_ID:
        return r->scan_id == (selector & IEEE80211_SCAN_ID_MASK);
    default:
        return false;
    }
}

/* ---- priorities ------------------------------------------------------------------------------ */

uint32_t ieee80211_scan_scheduler_get_absolute_priority(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap,
                                                        int32_t priority)
{
    // Looks the priority up by operating mode, then by row for the vap's iv_p2p_kind, then by the
    // requested priority as column. A mode beyond the table or one without rows gives 0, the
    // lowest value.
    uint32_t abs = 0;
    // ieee80211_scan_scheduler_set_priority calls this with ssc_queue_lock held, so nothing in
    // here may take the queue lock.
    kdl_os_spin_lock(&ssc->ssc_priority_lock);
    if (vap->iv_opmode < IEEE80211_SCAN_PRIORITY_MODES) {
        const struct ieee80211_scan_priority_entry* e = &ssc->ssc_priority_table[vap->iv_opmode];
        const uint32_t rows = e->num_rows > IEEE80211_SCAN_PRIORITY_ROWS ? IEEE80211_SCAN_PRIORITY_ROWS : e->num_rows;
        if (rows) {
            // Kinds past the last row share that row: with 2 rows, kind 0 uses row 0 and kinds 1,
            // 2 and 3 use row 1.
            uint32_t row = vap->iv_p2p_kind < rows ? vap->iv_p2p_kind : rows - 1;
            abs = e->rows[row][(uint32_t)priority % IEEE80211_SCAN_PRIORITY_COUNT];
        }
    }
    os_spin_unlock(&ssc->ssc_priority_lock);
    return abs;
}

/* ---- starting ------------------------------------------------------------------------------------ */

static bool ssc_current_idle(struct ieee80211_scan_scheduler* ssc)
{
    // A momentary answer. It is good enough for deciding whether to post a start, since
    // ieee80211_scan_scheduler_start_next_scan checks again under the lock.
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    const bool idle = ssc->ssc_current_scan == nullptr;
    os_spin_unlock(&ssc->ssc_current_lock);
    return idle;
}

static int ieee80211_scan_scheduler_dispatch_start_event(struct ieee80211_scan_scheduler* ssc)
{
    // Returns 0 without posting while suspended or terminating. The requests stay queued, and the
    // end of the suspension posts the start.
    if (!ssc->ssc_enabled || ssc->ssc_terminating)
        return 0;
    // The start itself happens later, in the message handler, so timer handlers and event delivery
    // don't run a scan on their own stack. A surplus message does no harm: it finds a scan running
    // or the queue empty.
    NTSTATUS status = OS_MESGQ_SEND(&ssc->ssc_mesgq, SCAN_SCHEDULER_EVENT_START_NEXT, 0, nullptr);
    if (status != STATUS_SUCCESS)
        IEEE80211_IC_DPRINTF(ssc->ssc_ic, IEEE80211_MSG_SCAN, "%s: start not posted 0x%x\n", __func__,
                             (unsigned)status);
    return status;
}

/* Preempts the running request when the head of the queue is better, and
   asks for a start when nothing runs. */
static void determine_highest_priority_scan(struct ieee80211_scan_scheduler* ssc)
{
    bool preempt = false;
    uint32_t scan_id = 0;
    uint16_t requestor = 0;
    // Wherever both locks are held, ssc_queue_lock is taken before ssc_current_lock. The opposite
    // order in a new function could deadlock against these.
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    struct ieee80211_scan_request* cur = ssc->ssc_current_scan;
    struct ieee80211_scan_request* head = ssc->ssc_queue.head;
    // Only a strictly higher priority preempts: with 5 running, a queued 5 waits and a queued 6
    // takes over.
    if (cur && head && head->abs_priority > cur->abs_priority) {
        preempt = true;
        scan_id = cur->scan_id;
        requestor = cur->requestor;
    }
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);

    if (preempt) {
        // Called with the locks dropped, using values copied under them, because an event
        // delivered from within the stop would reach the postprocessing, which takes both. The 1
        // asks for preemption; ieee80211_scan_scheduler_remove passes 0 there to cancel.
        int rc = ieee80211_scan_stop(ssc->ssc_scanner, requestor, scan_id, 1, 0);
        if (rc != 0)
            IEEE80211_IC_DPRINTF(ssc->ssc_ic, IEEE80211_MSG_SCAN, "%s: preemption of %u refused 0x%x\n", __func__,
                                 (unsigned)scan_id, (unsigned)rc);
    }
    // After a preemption the old request normally stays current until its PREEMPTED event arrives.
    // In that case nothing is posted here, and the postprocessing of that event posts the start.
    if (ssc->ssc_enabled && !ssc->ssc_terminating && ssc_current_idle(ssc))
        ieee80211_scan_scheduler_dispatch_start_event(ssc);
}

static int ieee80211_scan_scheduler_start_next_scan(struct ieee80211_scan_scheduler* ssc)
{
    int rc = 0;
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    // Only one request runs at a time. The end of the running one posts another start, so the
    // queue isn't forgotten by returning here.
    if (ssc->ssc_current_scan) {
        os_spin_unlock(&ssc->ssc_current_lock);
        os_spin_unlock(&ssc->ssc_queue_lock);
        return IEEE80211_E_PENDING;
    }
    // Goes on until the scanner accepts a request or the queue is empty, so one refused request
    // doesn't hold up those behind it. The result is 0 for a started scan or an empty queue,
    // otherwise the code of the last refusal.
    while (struct ieee80211_scan_request* r = ssc->ssc_queue.head) {
        list_unlink(&ssc->ssc_queue, r);
        // Set before the run because the STARTED event is matched against ssc_current_scan;
        // without it the status would not change to RUNNING.
        ssc->ssc_current_scan = r;
        struct ieee80211_scan_run_request run;
        memset(&run, 0, sizeof(run));
        run.requestor = r->requestor;
        run.priority = r->priority;
        run.scan_id = r->scan_id;
        run.queue_time = r->queue_time;
        run.start_systime = 0;
        // A shallow copy: run.params points at the channel list and elements owned by the request,
        // which frees them when it is released.
        run.params = r->params;
        // All zero for a new request; for one that was preempted, the data saved by the
        // postprocessing, from which the scan resumes.
        run.preemption = r->preemption;
        rc = ieee80211_scan_run(ssc->ssc_scanner, r->vap, &run);
        if (rc == 0)
            break;
        IEEE80211_IC_DPRINTF(ssc->ssc_ic, IEEE80211_MSG_SCAN, "%s: scan %u refused 0x%x\n", __func__,
                             (unsigned)r->scan_id, (unsigned)rc);
        // A request that never ran is reported as DEQUEUED. One that was preempted earlier has a
        // status other than QUEUED and is reported as COMPLETED.
        ieee80211_scan_external_event(ssc->ssc_scanner, r->vap,
                                      r->status != IEEE80211_SCAN_STATUS_QUEUED ? IEEE80211_SCAN_COMPLETED
                                                                                : IEEE80211_SCAN_DEQUEUED,
                                      IEEE80211_REASON_RUN_FAILED, r->scan_id, r->requestor);
        // The event above still reads the record, so the release comes after it. Until the next
        // line ssc_current_scan points at a released record, which ssc_current_lock hides from the
        // others.
        request_release(ssc, r);
        ssc->ssc_current_scan = nullptr;
    }
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);
    return rc;
}

/* Message handler of ssc_mesgq, one message at a time. */
static void ieee80211_scan_scheduler_mesg_handler(void* ctx, uint16_t type, uint16_t length, void* data)
{
    (void)length;
    (void)data;
    struct ieee80211_scan_scheduler* ssc = (struct ieee80211_scan_scheduler*)ctx;
    if (type == SCAN_SCHEDULER_EVENT_START_NEXT)
        ieee80211_scan_scheduler_start_next_scan(ssc);
    else
        IEEE80211_IC_DPRINTF(ssc->ssc_ic, IEEE80211_MSG_SCAN, "%s: invalid message %u\n", __func__, (unsigned)type);
}

/* ---- timers ------------------------------------------------------------------------------------------ */

/* Drops requests that waited longer than their maximum scan time. DISPATCH. */
static void ssc_monitor_timer_handler(PVOID system1, PVOID context, PVOID system2, PVOID system3)
{
    (void)system1;
    (void)system2;
    (void)system3;
    struct ieee80211_scan_scheduler* ssc = (struct ieee80211_scan_scheduler*)context;
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    // Once detach has set the flag, the handler leaves without touching the queue or setting the
    // timer again.
    if (ssc->ssc_terminating) {
        os_spin_unlock(&ssc->ssc_queue_lock);
        return;
    }
    // Read after the lock is taken. Each queue_time was stamped before its request was queued, so
    // the unsigned subtraction below doesn't wrap as long as the clock doesn't go back.
    const uint64_t now = now_ms();
    struct ieee80211_scan_request* next;
    for (struct ieee80211_scan_request* r = ssc->ssc_queue.head; r; r = next) {
        // Read before the release, which links the record into the free list and would lead the
        // walk there.
        next = r->next;
        // The age counts from the original arrival, even for a request put back after preemption.
        // With the default limit of 50000, one added at 1000 and preempted at 40000 is dropped by
        // the first pass at or after 51000.
        if (now - r->queue_time < r->max_queue_time)
            continue;
        list_unlink(&ssc->ssc_queue, r);
        // Timing out is reported as COMPLETED with its own reason, unlike a cancelled request,
        // which gets DEQUEUED.
        ieee80211_scan_external_event(ssc->ssc_scanner, r->vap, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_TIMEDOUT,
                                      r->scan_id, r->requestor);
        request_release(ssc, r);
    }
    const bool rearm = !ssc->ssc_terminating;
    os_spin_unlock(&ssc->ssc_queue_lock);
    // The handler sets its own timer again, so the next period begins when this pass has ended.
    if (rearm)
        MpTimerSet(&ssc->ssc_monitor_timer, ssc->ssc_monitor_period);
}

/* End of a timed suspension. DISPATCH. */
static void ssc_suspend_timer_handler(PVOID system1, PVOID context, PVOID system2, PVOID system3)
{
    (void)system1;
    (void)system2;
    (void)system3;
    struct ieee80211_scan_scheduler* ssc = (struct ieee80211_scan_scheduler*)context;
    bool start = false;
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    // With the owner cleared, a late enable from the requestor of this suspension no longer
    // matches and changes nothing.
    ssc->ssc_suspend_requestor = 0;
    if (!ssc->ssc_terminating) {
        ssc->ssc_suspend_duration = 0;
        ssc->ssc_suspend_timestamp = 0;
        ssc->ssc_enabled = 1;
        start = true;
    }
    os_spin_unlock(&ssc->ssc_queue_lock);
    // Posted after ssc_enabled is set, since the dispatch function tests it, and outside the queue
    // lock.
    if (start)
        ieee80211_scan_scheduler_dispatch_start_event(ssc);
}

/* ---- life cycle ---------------------------------------------------------------------------------------- */

int ieee80211_scan_scheduler_attach(struct ieee80211_scan_scheduler** handle, struct ieee80211_scanner* scanner,
                                    wlan_dev_t ic, void* osdev)
{
    // The caller must pass a handle set to null; one that is already in use is refused, so an
    // attached scheduler isn't overwritten and lost.
    if (*handle)
        return IEEE80211_E_NOENT;
    struct ieee80211_scan_scheduler* ssc =
        (struct ieee80211_scan_scheduler*)OS_MALLOC(ieee80211_ic_mem(ic), sizeof(*ssc), kdl_os_mem_zero_cb);
    if (!ssc)
        return IEEE80211_E_NOMEM;
    memset(ssc, 0, sizeof(*ssc));
    ssc->ssc_ic = ic;
    ssc->ssc_scanner = scanner;
    kdl_os_spin_lock_init(&ssc->ssc_queue_lock);
    kdl_os_spin_lock_init(&ssc->ssc_free_lock);
    kdl_os_spin_lock_init(&ssc->ssc_current_lock);
    kdl_os_spin_lock_init(&ssc->ssc_priority_lock);
    // Each scheduler works on its own copy of the default table.
    memcpy(ssc->ssc_priority_table, ieee80211_scan_default_priority_table, sizeof(ssc->ssc_priority_table));
    ssc->ssc_enabled = 1;
    ssc->ssc_initialized = 1;
    ssc->ssc_terminating = 0;
    ssc->ssc_scan_id_counter = 0;
    ssc->ssc_monitor_period = IEEE80211_SCAN_SCHEDULER_MONITOR_PERIOD;

    // Each failure label frees what was created before the failing step and falls through to the
    // next, in reverse order: if the message queue fails, both timers and then the record go. The
    // handle is written only on success.
    if (MpTimerCreateCtx(osdev, &ssc->ssc_monitor_timer, ssc_monitor_timer_handler, ssc) != NDIS_STATUS_SUCCESS)
        goto fail_free;
    if (MpTimerCreateCtx(osdev, &ssc->ssc_suspend_timer, ssc_suspend_timer_handler, ssc) != NDIS_STATUS_SUCCESS)
        goto fail_free_monitor;
    if (OS_MESGQ_INIT(osdev, &ssc->ssc_mesgq, 0, IEEE80211_SCAN_SCHEDULER_MESSAGES,
                      ieee80211_scan_scheduler_mesg_handler, ssc, OS_MESGQ_DELIVERY_TIMER, 0) != STATUS_SUCCESS)
        goto fail_free_suspend;
    /* Running from attach, so that a request never waits past its maximum
       scan time. */
    MpTimerSet(&ssc->ssc_monitor_timer, ssc->ssc_monitor_period);
    *handle = ssc;
    return 0;

fail_free_suspend:
    MpTimerFree(&ssc->ssc_suspend_timer);
fail_free_monitor:
    MpTimerFree(&ssc->ssc_monitor_timer);
fail_free:
    OS_FREE(ieee80211_ic_mem(ic), ssc);
    return IEEE80211_E_NOMEM;
}

// The order matters: first the flags that stop new work, then the timers, then the message queue,
// and only then the records those three can reach. The scanner must have stopped delivering events
// to this scheduler, because the memory is gone on return.
int ieee80211_scan_scheduler_detach(struct ieee80211_scan_scheduler** handle)
{
    struct ieee80211_scan_scheduler* ssc = *handle;
    if (!ssc)
        return IEEE80211_E_NOENT;
    if (!ssc->ssc_initialized)
        return IEEE80211_E_INVAL;
    // Setting the flags under the queue lock makes the monitor handler either finish its walk
    // first or see ssc_terminating and leave.
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    ssc->ssc_enabled = 0;
    ssc->ssc_terminating = 1;
    os_spin_unlock(&ssc->ssc_queue_lock);
    MpTimerCancel(&ssc->ssc_monitor_timer);
    MpTimerCancel(&ssc->ssc_suspend_timer);
    /* No start may still be on its way to the records freed below. */
    OS_MESGQ_DESTROY(&ssc->ssc_mesgq);

    for (struct ieee80211_scan_request* r = ssc->ssc_queue.head; r; r = r->next)
        IEEE80211_IC_DPRINTF(ssc->ssc_ic, IEEE80211_MSG_SCAN, "%s: scan %u of 0x%x still queued\n", __func__,
                             (unsigned)r->scan_id, (unsigned)r->requestor);
    list_free_all(ssc, &ssc->ssc_queue);
    list_free_all(ssc, &ssc->ssc_free_list);
    // The running request is on neither list, so it has to be freed separately.
    if (ssc->ssc_current_scan) {
        request_free_copies(ssc, ssc->ssc_current_scan);
        OS_FREE(ssc_mem(ssc), ssc->ssc_current_scan);
        ssc->ssc_current_scan = nullptr;
    }
    MpTimerFree(&ssc->ssc_monitor_timer);
    MpTimerFree(&ssc->ssc_suspend_timer);
    ssc->ssc_initialized = 0;
    OS_FREE(ssc_mem(ssc), ssc);
    *handle = nullptr;
    return 0;
}

/* ---- requests ------------------------------------------------------------------------------------------ */

/* The request's own copies of the caller's channel list and elements, only
   within the bounds a start accepts. */
static bool request_copy_params(struct ieee80211_scan_scheduler* ssc, struct ieee80211_scan_request* r,
                                const struct ieee80211_scan_params* params)
{
    // The structure copy brings in the caller's pointers, which are cleared at once. Otherwise a
    // failed allocation below would make request_release free the caller's memory.
    r->params = *params;
    r->params.chan_list = nullptr;
    r->params.ie_data = nullptr;
    // With a count out of range or a missing list nothing is copied, but the count stays as given.
    // The record then holds a nonzero count with a null list, which ieee80211_scan_check_params
    // refuses.
    if (params->num_channels > 0 && params->num_channels <= IEEE80211_SCAN_MAX_CHANNELS && params->chan_list) {
        const uint32_t len = (uint32_t)params->num_channels * sizeof(uint32_t);
        r->params.chan_list = (uint32_t*)OS_MALLOC(ssc_mem(ssc), len, nullptr);
        if (!r->params.chan_list)
            return false;
        memcpy(r->params.chan_list, params->chan_list, len);
    }
    if (params->ie_len > 0 && params->ie_len <= IEEE80211_SCAN_MAX_IE_LEN && params->ie_data) {
        r->params.ie_data = (uint8_t*)OS_MALLOC(ssc_mem(ssc), (uint32_t)params->ie_len, nullptr);
        // The channel list may already be allocated at this point; the caller's request_release
        // frees it.
        if (!r->params.ie_data)
            return false;
        memcpy(r->params.ie_data, params->ie_data, (size_t)params->ie_len);
    }
    return true;
}

int ieee80211_scan_scheduler_add(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap,
                                 const struct ieee80211_scan_params* params, uint16_t requestor, int32_t priority,
                                 uint32_t* scan_id)
{
    /* Negative priorities are refused too: the priority indexes a table. */
    if ((uint32_t)priority >= IEEE80211_SCAN_PRIORITY_COUNT)
        return IEEE80211_E_INVAL;
    // The sequence is take a record, fill it, publish its id, queue it, then look for something to
    // preempt or start. A result of 0 means queued, not started; how the scan goes is told by
    // events.
    struct ieee80211_scan_request* r = request_take(ssc);
    if (!r)
        return IEEE80211_E_NOMEM;
    r->vap = vap;
    r->requestor = requestor;
    r->priority = priority;
    r->abs_priority = ieee80211_scan_scheduler_get_absolute_priority(ssc, vap, priority);
    // Atomic because adds can run at the same time without a common lock. The remainder keeps ids
    // within 24 bits, leaving the top byte to the selector kind: the first id is 1, and after
    // 0xFFFFFF comes 0.
    r->scan_id = __atomic_add_fetch(&ssc->ssc_scan_id_counter, 1, __ATOMIC_SEQ_CST) % 0x1000000u;
    r->queue_time = now_ms();
    // The scan time limit of the request also limits its stay in the queue, which the monitor
    // timer enforces.
    r->max_queue_time = (uint32_t)params->max_scan_time;
    r->status = IEEE80211_SCAN_STATUS_QUEUED;
    if (!request_copy_params(ssc, r, params)) {
        request_release(ssc, r);
        return IEEE80211_E_NOMEM;
    }
    /* The requestor's event handlers compare against its slot at DISPATCH
     * under locks of their own: stored interlocked. */
    __atomic_store_n(scan_id, r->scan_id, __ATOMIC_RELEASE);
    // Queued only after the id has been handed out, because from the unlock on the request can be
    // started, finished and released elsewhere. For the same reason r isn't used any more after
    // this section.
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    ieee80211_scan_scheduler_queue(ssc, r);
    os_spin_unlock(&ssc->ssc_queue_lock);
    determine_highest_priority_scan(ssc);
    return 0;
}

int ieee80211_scan_scheduler_remove(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap, uint16_t requestor,
                                    uint32_t selector, uint32_t stop_flags)
{
    // Handles the queue first and the running request second. Queued matches are gone when the
    // call returns, each with its own event; a running match is only asked to stop and stays
    // current until its end event.
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    struct ieee80211_scan_request* next;
    for (struct ieee80211_scan_request* r = ssc->ssc_queue.head; r; r = next) {
        next = r->next;
        if (!ieee80211_scan_scheduler_match_scan_id(r, vap, selector))
            continue;
        list_unlink(&ssc->ssc_queue, r);
        // Addressed with the requestor stored in the request, not with the one who cancels, so the
        // owner can recognise its own scan.
        ieee80211_scan_external_event(ssc->ssc_scanner, r->vap, IEEE80211_SCAN_DEQUEUED, IEEE80211_REASON_CANCELLED,
                                      r->scan_id, r->requestor);
        request_release(ssc, r);
    }
    os_spin_unlock(&ssc->ssc_queue_lock);

    bool running = false;
    uint32_t scan_id = 0;
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    struct ieee80211_scan_request* cur = ssc->ssc_current_scan;
    if (cur && ieee80211_scan_scheduler_match_scan_id(cur, vap, selector)) {
        running = true;
        scan_id = cur->scan_id;
    }
    os_spin_unlock(&ssc->ssc_current_lock);
    // Called without locks, for the same reason as in a preemption. The result is 0 when no
    // running scan matches, even if the queue held no match either.
    return running ? ieee80211_scan_stop(ssc->ssc_scanner, requestor, scan_id, 0, stop_flags) : 0;
}

int ieee80211_scan_scheduler_set_priority(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap, uint16_t requestor,
                                          uint32_t selector, int32_t priority)
{
    if ((uint32_t)priority >= IEEE80211_SCAN_PRIORITY_COUNT)
        return IEEE80211_E_INVAL;
    int rc = 0;
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    // The absolute value comes from the mode of the vap passed in and is applied to each match, so
    // vap must be given even when the selector is a scan id.
    const uint32_t abs = ieee80211_scan_scheduler_get_absolute_priority(ssc, vap, priority);
    struct ieee80211_scan_request_list moved = {nullptr, nullptr};
    struct ieee80211_scan_request* next;
    for (struct ieee80211_scan_request* r = ssc->ssc_queue.head; r; r = next) {
        next = r->next;
        if (!ieee80211_scan_scheduler_match_scan_id(r, vap, selector) || r->priority == priority)
            continue;
        r->priority = priority;
        // Only a changed absolute priority moves a request. If the table gives the same value for
        // both priorities, it keeps its place.
        if (r->abs_priority != abs) {
            r->abs_priority = abs;
            list_unlink(&ssc->ssc_queue, r);
            list_append(&moved, r);
        }
    }
    // Moved requests go behind those already at the new priority and keep their own order. If A at
    // 7, B at 5 and C at 3 are queued and A and C are set to 5, the queue becomes B, A, C.
    while (struct ieee80211_scan_request* r = moved.head) {
        list_unlink(&moved, r);
        ieee80211_scan_scheduler_queue(ssc, r);
    }
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    struct ieee80211_scan_request* cur = ssc->ssc_current_scan;
    if (cur && ieee80211_scan_scheduler_match_scan_id(cur, vap, selector)) {
        // The running request isn't in the queue, so its record is changed in place and the
        // scanner is told. Only this step can set rc; changes to queued requests don't fail.
        cur->priority = priority;
        cur->abs_priority = abs;
        rc = ieee80211_scan_set_priority(ssc->ssc_scanner, requestor, cur->scan_id, priority);
    }
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);
    // Called after both locks are released, because it takes them itself. Raising a queued request
    // or lowering the running one can both lead to a preemption.
    determine_highest_priority_scan(ssc);
    return rc;
}

int ieee80211_scan_scheduler_set_forced_flag(struct ieee80211_scan_scheduler* ssc, wlan_if_t vap,
                                             uint16_t requestor, uint32_t selector, int forced)
{
    int rc = 0;
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    // The flag has no part in the ordering, so requests are changed where they stand and nothing
    // is queued again.
    for (struct ieee80211_scan_request* r = ssc->ssc_queue.head; r; r = r->next) {
        if (!ieee80211_scan_scheduler_match_scan_id(r, vap, selector))
            continue;
        if (forced)
            r->params.flags |= IEEE80211_SCAN_FORCED;
        else
            r->params.flags &= ~(uint32_t)IEEE80211_SCAN_FORCED;
    }
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    struct ieee80211_scan_request* cur = ssc->ssc_current_scan;
    // For a scan under way the flag goes through the scanner, whose answer is the result of the
    // call.
    if (cur && ieee80211_scan_scheduler_match_scan_id(cur, vap, selector))
        rc = ieee80211_scan_set_forced_flag(ssc->ssc_scanner, requestor, cur->scan_id, forced);
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);
    return rc;
}

/* ---- suspension ---------------------------------------------------------------------------------------------- */

int ieee80211_disable_scan_scheduler(struct ieee80211_scan_scheduler* ssc, uint16_t requestor, uint32_t duration_ms)
{
    bool preempt = false;
    uint32_t scan_id = 0;
    uint16_t scan_requestor = 0;
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    ssc->ssc_enabled = 0;
    if (ssc->ssc_terminating) {
        os_spin_unlock(&ssc->ssc_current_lock);
        os_spin_unlock(&ssc->ssc_queue_lock);
        return IEEE80211_SCAN_SCHEDULER_E_TERMINATING;
    }
    // Copied under the lock because the stop is made after both locks are released, when the
    // record may no longer be there.
    if (struct ieee80211_scan_request* cur = ssc->ssc_current_scan) {
        preempt = true;
        scan_id = cur->scan_id;
        scan_requestor = cur->requestor;
    }
    ssc->ssc_suspend_duration = duration_ms;
    if (ssc->ssc_suspend_requestor && ssc->ssc_suspend_requestor != requestor)
        IEEE80211_IC_DPRINTF(ssc->ssc_ic, IEEE80211_MSG_SCAN, "%s: 0x%x takes the suspension over from 0x%x\n",
                             __func__, (unsigned)requestor, (unsigned)ssc->ssc_suspend_requestor);
    // The last caller owns the suspension: after a takeover, an enable by the earlier requestor is
    // ignored.
    ssc->ssc_suspend_requestor = requestor;
    if (duration_ms) {
        // A duration of 5000 lets the suspend timer enable the scheduler again after 5000 ms
        // unless the owner does so before; 0 suspends until an enable.
        ssc->ssc_suspend_timestamp = now_ms();
        MpTimerSet(&ssc->ssc_suspend_timer, duration_ms);
    } else {
        /* Until enabled: an earlier timed suspension must not end this one. */
        ssc->ssc_suspend_timestamp = 0;
        MpTimerCancel(&ssc->ssc_suspend_timer);
    }
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);

    // The running scan is preempted, not cancelled. Its PREEMPTED event puts it back in the queue,
    // and as ssc_enabled is 0 no start is posted, so it waits there and resumes after the
    // suspension.
    if (preempt) {
        int rc = ieee80211_scan_stop(ssc->ssc_scanner, scan_requestor, scan_id, 1, 0);
        if (rc != 0)
            IEEE80211_IC_DPRINTF(ssc->ssc_ic, IEEE80211_MSG_SCAN, "%s: preemption of %u refused 0x%x\n", __func__,
                                 (unsigned)scan_id, (unsigned)rc);
    }
    return 0;
}

int ieee80211_enable_scan_scheduler(struct ieee80211_scan_scheduler* ssc, uint16_t requestor)
{
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    // A requestor that doesn't own the suspension gets 0 as well, so the result doesn't tell
    // whether anything changed. With no suspension in force the stored owner is 0, and an ordinary
    // requestor id ends up here too.
    if (requestor != ssc->ssc_suspend_requestor) {
        IEEE80211_IC_DPRINTF(ssc->ssc_ic, IEEE80211_MSG_SCAN, "%s: 0x%x did not suspend the scheduler (0x%x did)\n",
                             __func__, (unsigned)requestor, (unsigned)ssc->ssc_suspend_requestor);
        os_spin_unlock(&ssc->ssc_current_lock);
        os_spin_unlock(&ssc->ssc_queue_lock);
        return 0;
    }
    ssc->ssc_suspend_requestor = 0;
    if (ssc->ssc_terminating) {
        os_spin_unlock(&ssc->ssc_current_lock);
        os_spin_unlock(&ssc->ssc_queue_lock);
        return IEEE80211_SCAN_SCHEDULER_E_TERMINATING;
    }
    // Cancelled so that a leftover timer can't cut short a suspension begun later. A duration of 0
    // means that no timer was set.
    if (ssc->ssc_suspend_duration)
        MpTimerCancel(&ssc->ssc_suspend_timer);
    ssc->ssc_suspend_duration = 0;
    ssc->ssc_suspend_timestamp = 0;
    ssc->ssc_enabled = 1;
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);
    // Posted once ssc_enabled is set, or the dispatch function would drop it. This starts what was
    // queued or preempted during the suspension.
    ieee80211_scan_scheduler_dispatch_start_event(ssc);
    return 0;
}

/* ---- events of the scanner -------------------------------------------------------------------------------- */

void ieee80211_scan_scheduler_preprocess_event(struct ieee80211_scan_scheduler* ssc,
                                               const struct ieee80211_scan_event* event)
{
    // Runs before the handlers, so one that asks for the request's status on a start already finds
    // RUNNING.
    if (event->type != IEEE80211_SCAN_STARTED && event->type != IEEE80211_SCAN_RESTARTED)
        return;
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    struct ieee80211_scan_request* cur = ssc->ssc_current_scan;
    // The id is compared because events about other requests, such as those dropped from the
    // queue, pass through the same delivery.
    if (cur && cur->scan_id == event->scan_id)
        cur->status = IEEE80211_SCAN_STATUS_RUNNING;
    os_spin_unlock(&ssc->ssc_current_lock);
}

void ieee80211_scan_scheduler_postprocess_event(struct ieee80211_scan_scheduler* ssc,
                                                const struct ieee80211_scan_event* event)
{
    bool ended = false;
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    struct ieee80211_scan_request* cur = ssc->ssc_current_scan;
    // Events of requests that aren't running don't match and change nothing; those have been taken
    // off the queue where their event was raised.
    if (cur && cur->scan_id == event->scan_id) {
        switch (event->type) {
        case IEEE80211_SCAN_COMPLETED:
        /* A running request stopped before its start was posted ends as
           DEQUEUED; the queue must not wait for it for ever. */
        case IEEE80211_SCAN_DEQUEUED:
            // Cleared in the same locked section as the release, so nobody can find a released
            // record through ssc_current_scan.
            ssc->ssc_current_scan = nullptr;
            request_release(ssc, cur);
            ended = true;
            break;
        case IEEE80211_SCAN_PREEMPTED:
            // Fetched while the scan is still the latest one of the scanner; the next run gets
            // this data back and continues from it.
            ieee80211_scan_get_preemption_data(ssc->ssc_scanner, cur->requestor, cur->scan_id, &cur->preemption);
            cur->status = IEEE80211_SCAN_STATUS_PREEMPTED;
            ssc->ssc_current_scan = nullptr;
            // The record keeps its id, copies and queue_time. It goes behind waiting requests of
            // equal priority, while the better request that preempted it is ahead of it.
            ieee80211_scan_scheduler_queue(ssc, cur);
            ended = true;
            break;
        default:
            break;
        }
    }
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);
    // Posted after the unlock. While suspended nothing is posted, and the enable or the suspend
    // timer does it instead.
    if (ended && ssc->ssc_enabled && ssc->ssc_initialized && !ssc->ssc_terminating)
        ieee80211_scan_scheduler_dispatch_start_event(ssc);
}

/* ---- information ------------------------------------------------------------------------------------------ */

static void ieee80211_scan_scheduler_fill_request_info(const struct ieee80211_scan_request* r,
                                                       struct ieee80211_scan_request_info* info)
{
    const struct ieee80211_scan_params* p = &r->params;
    info->type = p->type;
    info->requestor = r->requestor;
    info->scan_id = (int32_t)r->scan_id;
    info->priority = r->priority;
    info->status = r->status;
    info->min_dwell_time_active = p->min_dwell_time_active;
    info->max_dwell_time_active = p->max_dwell_time_active;
    info->min_dwell_time_passive = p->min_dwell_time_passive;
    info->max_dwell_time_passive = p->max_dwell_time_passive;
    info->min_rest_time = p->min_rest_time;
    info->max_rest_time = p->max_rest_time;
    info->max_offchannel_time = p->max_offchannel_time;
    info->repeat_probe_time = p->repeat_probe_time;
    info->min_beacon_count = p->min_beacon_count;
    info->flags = (int32_t)p->flags;
    // Used for queued requests only, which have no start time at present.
    info->start_time = 0;
    // Clears just these two bits; the others stay as the caller passed them in, so the caller
    // should initialise the structure.
    info->info_flags &= ~(uint32_t)(IEEE80211_SCAN_INFO_RUNNING | IEEE80211_SCAN_INFO_CANCELLED);
}

int ieee80211_scan_scheduler_get_request_info(struct ieee80211_scan_scheduler* ssc, uint32_t selector,
                                              struct ieee80211_scan_request_info* info)
{
    // Also stands for "not found", in which case info is cleared at the end. No vap is passed to
    // the matching, so a selector by vap finds nothing here. Selecting all gives the running
    // request or, without one, the head of the queue.
    int rc = IEEE80211_E_NOMEM;
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    struct ieee80211_scan_request* cur = ssc->ssc_current_scan;
    if (cur && ieee80211_scan_scheduler_match_scan_id(cur, nullptr, selector)) {
        // For the running request the scanner's own figures are used, not those kept in the
        // record.
        rc = ieee80211_scan_get_last_scan_info(ssc->ssc_scanner, info);
    } else {
        for (struct ieee80211_scan_request* r = ssc->ssc_queue.head; r; r = r->next) {
            if (ieee80211_scan_scheduler_match_scan_id(r, nullptr, selector)) {
                ieee80211_scan_scheduler_fill_request_info(r, info);
                rc = 0;
                break;
            }
        }
    }
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);
    if (rc == IEEE80211_E_NOMEM)
        memset(info, 0, sizeof(*info));
    return rc;
}

int ieee80211_scan_scheduler_busy(struct ieee80211_scan_scheduler* ssc)
{
    // Both locks are held together so that a request on its way between the queue and
    // ssc_current_scan is seen in one of them. A suspended scheduler with waiting requests counts
    // as busy.
    kdl_os_spin_lock(&ssc->ssc_queue_lock);
    kdl_os_spin_lock(&ssc->ssc_current_lock);
    const int busy = ssc->ssc_current_scan != nullptr || ssc->ssc_queue.head != nullptr;
    os_spin_unlock(&ssc->ssc_current_lock);
    os_spin_unlock(&ssc->ssc_queue_lock);
    return busy;
}
