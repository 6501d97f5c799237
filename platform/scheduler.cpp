// The simulated processor: one virtual clock and one CPU shared by every
// platform thread (the initial thread, system threads, the DPC thread and the
// NDIS work-item threads). Threads are real threads, but only the one holding
// the CPU runs; the CPU changes hands only at scheduling points (waits,
// sleeps, stalls at PASSIVE level, lowering the level, pump), so every run of
// a scenario takes the same path.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/internal.h"

namespace plat::detail {

static State* g_state = nullptr;
static thread_local PKTHREAD t_self = nullptr;

State& S() { return *g_state; }
bool world_alive() { return g_state != nullptr; }

PKTHREAD self()
{
    if (!t_self) {
        std::fprintf(stderr, "platform: called from a thread the platform does not know\n");
        std::abort();
    }
    return t_self;
}

void add_trace(const std::string& line)
{
    if (S().options.trace) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "t=%lld ", (long long)S().clock);
        S().trace.push_back(buf + line);
    }
}

void make_ready(PKTHREAD t, bool front)
{
    t->state = TState::Ready;
    auto& q = S().ready[t->priority & 31];
    if (front)
        q.push_front(t);
    else
        q.push_back(t);
}

static void wake_waiter(WaitBlock* wb, NTSTATUS status);

void fire_due_events_locked()
{
    State& s = S();
    while (!s.events.empty() && s.events.begin()->first.first <= s.clock) {
        Event ev = s.events.begin()->second;
        s.events.erase(s.events.begin());
        if (ev.kind == Event::TimerExpiry) {
            NdisTimer* t = ev.timer;
            t->queued = false;
            t->dpc_pending++;
            s.dpcs.push_back(Dpc{t, nullptr, 0});
            char buf[64];
            std::snprintf(buf, sizeof buf, "timer#%llu expires", (unsigned long long)t->id);
            add_trace(buf);
            if (t->period_ms > 0) {
                t->due = s.clock + (int64_t)t->period_ms * 10000;
                t->key = EventKey(t->due, s.event_seq++);
                s.events.emplace(t->key, Event{Event::TimerExpiry, t, nullptr});
                t->queued = true;
            }
        } else {
            PKTHREAD th = ev.thread;
            th->has_timeout = false;
            if (th->waiting)
                wake_waiter(&th->wait, STATUS_TIMEOUT);
            else {
                th->wait_status = STATUS_TIMEOUT;
                make_ready(th);
            }
        }
    }
}

void advance_clock_locked(int64_t to)
{
    if (to > S().clock)
        S().clock = to;
    fire_due_events_locked();
}

static bool dpc_runnable()
{
    State& s = S();
    return (!s.dpcs.empty() || !s.isrs.empty()) && s.dpc_thread && s.dpc_thread->state == TState::Idle;
}

// Chooses the next thread to hold the CPU. Advances the clock when every
// thread is blocked and nobody waits in pump.
static PKTHREAD pick_next()
{
    State& s = S();
    for (;;) {
        if (dpc_runnable())
            return s.dpc_thread;
        for (int p = 31; p >= 0; p--) {
            if (!s.ready[p].empty()) {
                PKTHREAD t = s.ready[p].front();
                s.ready[p].pop_front();
                return t;
            }
        }
        if (s.main && s.main->state == TState::PumpWait) {
            return s.main;
        }
        if (!s.events.empty()) {
            int64_t due = s.events.begin()->first.first;
            if (s.blocked_since < 0)
                s.blocked_since = s.clock;
            if (due - s.blocked_since > s.options.auto_advance_limit_ms * 10000) {
                std::fprintf(stderr,
                             "platform: every thread has been blocked for more than %lld ms of virtual "
                             "time; the run is stuck\n",
                             (long long)s.options.auto_advance_limit_ms);
                std::abort();
            }
            advance_clock_locked(due);
            continue;
        }
        std::string who;
        for (PKTHREAD t : s.threads)
            if (t->state != TState::Terminated)
                who += " T" + std::to_string(t->id) + (t->is_main ? "(initial)" : "") +
                       (t->is_dpc ? "(dpc)" : "") + (t->is_worker ? "(worker)" : "");
        std::fprintf(stderr, "platform: deadlock: every thread waits for ever:%s\n", who.c_str());
        std::abort();
    }
}

void reschedule(std::unique_lock<std::mutex>& lk)
{
    State& s = S();
    PKTHREAD me = t_self;
    PKTHREAD next = pick_next();
    s.blocked_since = -1;
    if (next != me) {
        if (s.options.trace) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "switch T%d -> T%d", me->id, next->id);
            add_trace(buf);
        }
        next->state = TState::Running;
        next->quantum_start = s.clock;
        s.current = next;
        next->cv.notify_one();
        if (me->state == TState::Terminated)
            return;
        while (s.current != me)
            me->cv.wait(lk);
    }
    me->state = TState::Running;
    if (me->killed && !me->is_dpc) {
        lk.unlock();
        throw ThreadExit{STATUS_UNSUCCESSFUL};
    }
}

// A point where the running thread may lose the CPU: to pending DPCs when it
// runs below DISPATCH level, to higher-priority ready threads, and to threads
// of its own priority once its quantum has passed.
void preempt_point(std::unique_lock<std::mutex>& lk, bool quantum)
{
    State& s = S();
    PKTHREAD me = t_self;
    if (me->irql >= DISPATCH_LEVEL || me->is_dpc)
        return;
    bool higher = false;
    for (int p = 31; p > me->priority; p--)
        if (!s.ready[p].empty())
            higher = true;
    bool dpcs = dpc_runnable();
    bool rr = quantum && !s.ready[me->priority & 31].empty() && s.clock - me->quantum_start >= 30 * 10000;
    if (!(higher || dpcs || rr))
        return;
    make_ready(me, !rr);
    reschedule(lk);
}

static void wake_waiter(WaitBlock* wb, NTSTATUS status)
{
    PKTHREAD t = wb->thread;
    RemoveEntryList(&wb->link);
    t->waiting = false;
    t->wait_status = status;
    if (t->has_timeout) {
        S().events.erase(t->timeout_key);
        t->has_timeout = false;
    }
    make_ready(t);
}

// ---- dispatcher objects ------------------------------------------------------

static bool is_signalled_for(DISPATCHER_HEADER* h, PKTHREAD t)
{
    switch (h->Type) {
    case kTypeMutex:
        return h->SignalState > 0 || ((PKMUTEX)h)->OwnerThread == t;
    case kTypeGuardedMutex:
        return h->SignalState > 0;
    default:
        return h->SignalState > 0;
    }
}

// Consumes the signal for a satisfied wait.
static void acquire_signal(DISPATCHER_HEADER* h, PKTHREAD t)
{
    switch (h->Type) {
    case kTypeSynchronizationEvent:
        h->SignalState = 0;
        break;
    case kTypeSemaphore:
        h->SignalState--;
        break;
    case kTypeMutex:
        h->SignalState--;
        ((PKMUTEX)h)->OwnerThread = t;
        break;
    case kTypeGuardedMutex:
        h->SignalState = 0;
        ((PKGUARDED_MUTEX)h)->Owner = t;
        break;
    default:
        break;
    }
}

// Hands the object's signal to waiters in order while it lasts.
static void satisfy_waiters(DISPATCHER_HEADER* h)
{
    while (!IsListEmpty(&h->WaitListHead)) {
        WaitBlock* wb = CONTAINING_RECORD(h->WaitListHead.Flink, WaitBlock, link);
        if (!is_signalled_for(h, wb->thread))
            break;
        acquire_signal(h, wb->thread);
        wake_waiter(wb, STATUS_SUCCESS);
    }
}

static void init_header(DISPATCHER_HEADER* h, UCHAR type, LONG state)
{
    h->Type = type;
    h->Reserved[0] = h->Reserved[1] = h->Reserved[2] = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

static void check_header(DISPATCHER_HEADER* h, const char* who)
{
    if (h->WaitListHead.Flink == nullptr)
        verifier_report_string(std::string(who) + ": object used before it was initialised");
}

// Waits for one object. timeout_100ns < 0 means for ever.
static NTSTATUS wait_for(std::unique_lock<std::mutex>& lk, DISPATCHER_HEADER* h, int64_t timeout_100ns)
{
    State& s = S();
    PKTHREAD me = t_self;
    if (h && is_signalled_for(h, me)) {
        acquire_signal(h, me);
        return STATUS_SUCCESS;
    }
    if (timeout_100ns == 0)
        return STATUS_TIMEOUT;
    if (h) {
        me->wait.thread = me;
        me->wait.object = h;
        InsertTailList(&h->WaitListHead, &me->wait.link);
        me->waiting = true;
    }
    if (timeout_100ns > 0) {
        me->timeout_key = EventKey(s.clock + timeout_100ns, s.event_seq++);
        s.events.emplace(me->timeout_key, Event{Event::ThreadTimeout, nullptr, me});
        me->has_timeout = true;
    }
    me->state = TState::Blocked;
    reschedule(lk);
    return me->wait_status;
}

static bool may_wait(KIRQL irql, int64_t timeout, const char* who)
{
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && timeout != 0)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s: wait at interrupt level %u%s", who, irql,
                      timeout != 0 ? " with a non-zero time-out (only PASSIVE or APC level may block)" : "");
        verifier_report_string(buf);
        return false;
    }
    return true;
}

static int64_t timeout_from(PLARGE_INTEGER timeout)
{
    if (!timeout)
        return -1;
    LONGLONG v = timeout->QuadPart;
    if (v < 0)
        return -v;
    // Absolute system time: convert against the simulated system time.
    LONGLONG now = 0;
    LARGE_INTEGER st;
    KeQuerySystemTime(&st);
    now = st.QuadPart;
    return v > now ? v - now : 0;
}

}  // namespace plat::detail

using namespace plat::detail;

// ---- events, semaphores, mutexes -------------------------------------------

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    init_header(&event->Header, type == NotificationEvent ? kTypeNotificationEvent : kTypeSynchronizationEvent,
                state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    std::unique_lock<std::mutex> lk(S().mu);
    check_header(&event->Header, "KeSetEvent");
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    satisfy_waiters(&event->Header);
    return old;
}

LONG KeResetEvent(PRKEVENT event)
{
    std::unique_lock<std::mutex> lk(S().mu);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) { return event->Header.SignalState; }

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit)
{
    init_header(&semaphore->Header, kTypeSemaphore, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN)
{
    std::unique_lock<std::mutex> lk(S().mu);
    check_header(&semaphore->Header, "KeReleaseSemaphore");
    LONG old = semaphore->Header.SignalState;
    if (adjustment <= 0 || (int64_t)old + adjustment > semaphore->Limit) {
        verifier_report_string("KeReleaseSemaphore: count would pass the semaphore's limit");
        return old;
    }
    semaphore->Header.SignalState = old + adjustment;
    satisfy_waiters(&semaphore->Header);
    return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) { return semaphore->Header.SignalState; }

void KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    init_header(&mutex->Header, kTypeMutex, 1);
    mutex->OwnerThread = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN)
{
    std::unique_lock<std::mutex> lk(S().mu);
    PKTHREAD me = self();
    LONG old = mutex->Header.SignalState;
    if (mutex->OwnerThread != me) {
        verifier_report_string("KeReleaseMutex: the mutex is not held by this thread");
        return old;
    }
    mutex->Header.SignalState++;
    if (mutex->Header.SignalState > 0) {
        mutex->OwnerThread = nullptr;
        satisfy_waiters(&mutex->Header);
    }
    return old;
}

void KeInitializeGuardedMutex(PKGUARDED_MUTEX mutex)
{
    init_header(&mutex->Header, kTypeGuardedMutex, 1);
    mutex->Owner = nullptr;
}

void KeAcquireGuardedMutex(PKGUARDED_MUTEX mutex)
{
    std::unique_lock<std::mutex> lk(S().mu);
    PKTHREAD me = self();
    if (me->irql > APC_LEVEL) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "KeAcquireGuardedMutex: called at interrupt level %u", me->irql);
        verifier_report_string(buf);
        return;
    }
    if (mutex->Owner == me) {
        verifier_report_string("KeAcquireGuardedMutex: the mutex is already held by this thread");
        return;
    }
    wait_for(lk, &mutex->Header, -1);
}

BOOLEAN KeTryToAcquireGuardedMutex(PKGUARDED_MUTEX mutex)
{
    std::unique_lock<std::mutex> lk(S().mu);
    return wait_for(lk, &mutex->Header, 0) == STATUS_SUCCESS;
}

void KeReleaseGuardedMutex(PKGUARDED_MUTEX mutex)
{
    std::unique_lock<std::mutex> lk(S().mu);
    if (mutex->Owner != self()) {
        verifier_report_string("KeReleaseGuardedMutex: the mutex is not held by this thread");
        return;
    }
    mutex->Owner = nullptr;
    mutex->Header.SignalState = 1;
    satisfy_waiters(&mutex->Header);
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout)
{
    int64_t t = timeout_from(timeout);
    std::unique_lock<std::mutex> lk(S().mu);
    PKTHREAD me = self();
    if (!may_wait(me->irql, t, "KeWaitForSingleObject"))
        return STATUS_TIMEOUT;
    auto* h = (DISPATCHER_HEADER*)object;
    check_header(h, "KeWaitForSingleObject");
    return wait_for(lk, h, t);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval)
{
    int64_t t = timeout_from(interval);
    std::unique_lock<std::mutex> lk(S().mu);
    PKTHREAD me = self();
    if (!may_wait(me->irql, t == 0 ? 1 : t, "KeDelayExecutionThread"))
        return STATUS_SUCCESS;
    if (t <= 0) {
        preempt_point(lk, true);
        return STATUS_SUCCESS;
    }
    wait_for(lk, nullptr, t);
    return STATUS_SUCCESS;
}

// ---- NDIS events and sleeping ------------------------------------------------

void NdisInitializeEvent(PNDIS_EVENT event) { KeInitializeEvent(&event->Event, NotificationEvent, FALSE); }
void NdisSetEvent(PNDIS_EVENT event) { KeSetEvent(&event->Event, 0, FALSE); }
void NdisResetEvent(PNDIS_EVENT event) { KeResetEvent(&event->Event); }

BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT ms)
{
    std::unique_lock<std::mutex> lk(S().mu);
    PKTHREAD me = self();
    int64_t t = ms == 0 ? -1 : (int64_t)ms * 10000;
    if (!may_wait(me->irql, t, "NdisWaitEvent"))
        return FALSE;
    check_header(&event->Event.Header, "NdisWaitEvent");
    return wait_for(lk, &event->Event.Header, t) == STATUS_SUCCESS;
}

void NdisMSleep(ULONG microseconds)
{
    std::unique_lock<std::mutex> lk(S().mu);
    PKTHREAD me = self();
    if (me->irql != PASSIVE_LEVEL) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "NdisMSleep: called at interrupt level %u (PASSIVE only)", me->irql);
        verifier_report_string(buf);
        return;
    }
    if (microseconds == 0) {
        preempt_point(lk, true);
        return;
    }
    wait_for(lk, nullptr, (int64_t)microseconds * 10);
}

// ---- time -------------------------------------------------------------------

static const LONGLONG kSystemTimeBase = 133800000000000000LL;  // a fixed wall-clock origin

void KeStallExecutionProcessor(ULONG microseconds)
{
    std::unique_lock<std::mutex> lk(S().mu);
    record_stall(microseconds);
    advance_clock_locked(S().clock + (int64_t)microseconds * 10);
    preempt_point(lk, true);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    std::unique_lock<std::mutex> lk(S().mu);
    if (frequency)
        frequency->QuadPart = 10000000;
    LARGE_INTEGER v;
    v.QuadPart = S().clock;
    return v;
}

void KeQuerySystemTime(PLARGE_INTEGER current_time) { current_time->QuadPart = kSystemTimeBase + S().clock; }
ULONGLONG KeQueryInterruptTime(void) { return (ULONGLONG)S().clock; }
void NdisGetCurrentSystemTime(PLARGE_INTEGER system_time) { KeQuerySystemTime(system_time); }
void NdisGetSystemUpTimeEx(PLARGE_INTEGER ms) { ms->QuadPart = S().clock / 10000; }
void NdisGetSystemUpTime(PULONG ms) { *ms = (ULONG)(S().clock / 10000); }

// ---- threads -------------------------------------------------------------------

namespace {

struct HandleRec {
    uint32_t magic;
    PKTHREAD thread;
};
constexpr uint32_t kHandleMagic = 0x48444C45;

struct ObjectType {
    int unused;
};
ObjectType g_thread_type;
POBJECT_TYPE g_thread_type_ptr = (POBJECT_TYPE)&g_thread_type;

bool g_fail_next_thread = false;

void delete_thread_locked(PKTHREAD t)
{
    State& s = S();
    for (auto it = s.threads.begin(); it != s.threads.end(); ++it)
        if (*it == t) {
            s.threads.erase(it);
            break;
        }
    untrack_object(t);
    delete t;
}

void release_ref_locked(PKTHREAD t)
{
    if (--t->refs == 0 && t->state == TState::Terminated)
        delete_thread_locked(t);
}

// Ends the calling platform thread: signals its object and gives the CPU on.
void terminate_self(std::unique_lock<std::mutex>& lk)
{
    PKTHREAD me = t_self;
    me->Header.SignalState = 1;
    satisfy_waiters(&me->Header);
    me->state = TState::Terminated;
    if (!me->is_dpc && !me->is_worker && !me->is_main) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "T%d ends", me->id);
        add_trace(buf);
    }
    me->refs--;  // the running reference
    PKTHREAD keep = me;
    bool gone = keep->refs == 0;
    reschedule(lk);
    if (gone)
        delete_thread_locked(keep);
}

PKTHREAD new_thread_locked(PKSTART_ROUTINE routine, PVOID context)
{
    State& s = S();
    auto* t = new _KTHREAD();
    init_header(&t->Header, kTypeThread, 0);
    t->id = s.next_thread_id++;
    t->routine = routine;
    t->context = context;
    t->refs = 1;  // running
    s.threads.push_back(t);
    return t;
}

void check_clean_exit(PKTHREAD t, const char* what)
{
    if (t->irql != PASSIVE_LEVEL) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s T%d returned at interrupt level %u instead of PASSIVE", what, t->id,
                      t->irql);
        verifier_report_string(buf);
        t->irql = PASSIVE_LEVEL;
    }
}

void thread_main(PKTHREAD t)
{
    t_self = t;
    {
        std::unique_lock<std::mutex> lk(S().mu);
        while (S().current != t)
            t->cv.wait(lk);
        t->state = TState::Running;
    }
    bool killed_before_start = false;
    {
        std::unique_lock<std::mutex> lk(S().mu);
        killed_before_start = t->killed;
    }
    if (!killed_before_start) {
        try {
            t->routine(t->context);
            check_clean_exit(t, "system thread");
        } catch (const ThreadExit&) {
            t->irql = PASSIVE_LEVEL;
        }
    }
    std::unique_lock<std::mutex> lk(S().mu);
    terminate_self(lk);
}

}  // namespace

POBJECT_TYPE* PsThreadType = &g_thread_type_ptr;

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG, PVOID, HANDLE, PVOID, PKSTART_ROUTINE start_routine,
                              PVOID start_context)
{
    std::unique_lock<std::mutex> lk(S().mu);
    PKTHREAD me = self();
    if (me->irql != PASSIVE_LEVEL) {
        verifier_report_string("PsCreateSystemThread: called above PASSIVE level");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (g_fail_next_thread || inject_failure(KEL_POOL_TAG("Thre"))) {
        g_fail_next_thread = false;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PKTHREAD t = new_thread_locked(start_routine, start_context);
    track_object(t, sizeof(_KTHREAD), KEL_POOL_TAG("Thre"));
    auto* h = new HandleRec{kHandleMagic, t};
    t->refs++;  // the handle
    *thread_handle = (HANDLE)h;
    char buf[48];
    std::snprintf(buf, sizeof buf, "T%d created", t->id);
    add_trace(buf);
    make_ready(t);
    S().os_threads.emplace_back(thread_main, t);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status)
{
    PKTHREAD me = self();
    if (me->is_main || me->is_dpc || me->is_worker) {
        verifier_report_string("PsTerminateSystemThread: called from a thread the driver did not create");
        std::abort();
    }
    check_clean_exit(me, "PsTerminateSystemThread:");
    throw ThreadExit{exit_status};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* object, PVOID)
{
    std::unique_lock<std::mutex> lk(S().mu);
    auto* h = (HandleRec*)handle;
    if (!h || h->magic != kHandleMagic) {
        verifier_report_string("ObReferenceObjectByHandle: not a valid handle");
        return STATUS_INVALID_PARAMETER;
    }
    h->thread->refs++;
    *object = h->thread;
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object)
{
    std::unique_lock<std::mutex> lk(S().mu);
    ((PKTHREAD)object)->refs++;
}

void ObDereferenceObject(PVOID object)
{
    std::unique_lock<std::mutex> lk(S().mu);
    auto* t = (PKTHREAD)object;
    if (t->refs <= 0) {
        verifier_report_string("ObDereferenceObject: object has no references left");
        return;
    }
    release_ref_locked(t);
}

NTSTATUS ZwClose(HANDLE handle)
{
    std::unique_lock<std::mutex> lk(S().mu);
    auto* h = (HandleRec*)handle;
    if (!h || h->magic != kHandleMagic) {
        verifier_report_string("ZwClose: not a valid handle");
        return STATUS_INVALID_PARAMETER;
    }
    h->magic = 0;
    PKTHREAD t = h->thread;
    delete h;
    release_ref_locked(t);
    return STATUS_SUCCESS;
}

PKTHREAD KeGetCurrentThread(void) { return self(); }
PETHREAD PsGetCurrentThread(void) { return self(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    std::unique_lock<std::mutex> lk(S().mu);
    KPRIORITY old = thread->priority;
    if (priority < 0 || priority > 31) {
        verifier_report_string("KeSetPriorityThread: priority out of range");
        return old;
    }
    if (thread->state == TState::Ready) {
        auto& q = S().ready[old];
        for (auto it = q.begin(); it != q.end(); ++it)
            if (*it == thread) {
                q.erase(it);
                break;
            }
        thread->priority = priority;
        make_ready(thread);
    } else {
        thread->priority = priority;
    }
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

// ---- the DPC thread and the work-item threads ---------------------------------

namespace plat::detail {

extern void run_timer_dpc(std::unique_lock<std::mutex>& lk, NdisTimer* timer);
extern void run_work_item(std::unique_lock<std::mutex>& lk, IoWorkItem* item);

static void dpc_thread_main(PKTHREAD t)
{
    t_self = t;
    std::unique_lock<std::mutex> lk(S().mu);
    while (S().current != t)
        t->cv.wait(lk);
    t->state = TState::Running;
    for (;;) {
        State& s = S();
        if (!s.isrs.empty()) {
            PendingIsr isr = s.isrs.front();
            s.isrs.pop_front();
            t->irql = KEL_SIM_DIRQL;
            t->floor = KEL_SIM_DIRQL;
            run_isr(lk, isr);
            if (t->irql != KEL_SIM_DIRQL) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "interrupt routine returned at level %u instead of %u", t->irql,
                              KEL_SIM_DIRQL);
                verifier_report_string(buf);
            }
            t->floor = PASSIVE_LEVEL;
            t->irql = PASSIVE_LEVEL;
            continue;
        }
        if (s.dpcs.empty()) {
            if (s.exiting)
                break;
            t->state = TState::Idle;
            reschedule(lk);
            continue;
        }
        Dpc d = s.dpcs.front();
        s.dpcs.pop_front();
        t->irql = DISPATCH_LEVEL;
        t->floor = DISPATCH_LEVEL;
        if (d.timer)
            run_timer_dpc(lk, d.timer);
        else
            run_interrupt_dpc(lk, d);
        if (t->irql != DISPATCH_LEVEL) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "DPC routine returned at interrupt level %u instead of DISPATCH",
                          t->irql);
            verifier_report_string(buf);
        }
        t->floor = PASSIVE_LEVEL;
        t->irql = PASSIVE_LEVEL;
    }
    terminate_self(lk);
}

static void worker_main(PKTHREAD t)
{
    t_self = t;
    std::unique_lock<std::mutex> lk(S().mu);
    while (S().current != t)
        t->cv.wait(lk);
    t->state = TState::Running;
    try {
        for (;;) {
            State& s = S();
            if (s.work_queue.empty()) {
                if (s.exiting)
                    break;
                t->state = TState::Idle;
                reschedule(lk);
                continue;
            }
            IoWorkItem* item = s.work_queue.front();
            s.work_queue.pop_front();
            run_work_item(lk, item);
            check_clean_exit(t, "work item on");
        }
    } catch (const ThreadExit&) {
        if (!lk.owns_lock())
            lk.lock();
        t->irql = PASSIVE_LEVEL;
    }
    terminate_self(lk);
}

// Gives a queued work item to an idle work-item thread, or starts a new one.
void dispatch_work_locked()
{
    State& s = S();
    for (PKTHREAD w : s.workers)
        if (w->state == TState::Idle) {
            make_ready(w);
            return;
        }
    PKTHREAD w = new_thread_locked(nullptr, nullptr);
    w->is_worker = true;
    w->priority = 12;
    w->refs++;  // the world keeps it
    s.workers.push_back(w);
    make_ready(w);
    s.os_threads.emplace_back(worker_main, w);
}

}  // namespace plat::detail

// ---- the world ------------------------------------------------------------------

namespace plat {

extern void pool_init_world();
extern void pool_check_world();
extern void dma_check_world();
extern void interrupts_reset_world();
extern void mdl_mapping_reset_world();

World::World(const WorldOptions& options)
{
    if (g_state) {
        std::fprintf(stderr, "platform: a world already exists\n");
        std::abort();
    }
    g_state = new State();
    State& s = S();
    s.options = options;
    s.blocked_since = -1;
    g_fail_next_thread = false;
    pool_init_world();
    PKTHREAD m = new_thread_locked(nullptr, nullptr);
    m->is_main = true;
    m->state = TState::Running;
    s.main = m;
    s.current = m;
    t_self = m;
    std::unique_lock<std::mutex> lk(s.mu);
    PKTHREAD d = new_thread_locked(nullptr, nullptr);
    d->is_dpc = true;
    d->priority = 31;
    d->refs++;
    s.dpc_thread = d;
    make_ready(d);
    s.os_threads.emplace_back(dpc_thread_main, d);
    // Let the DPC thread reach its idle state.
    m->state = TState::PumpWait;
    reschedule(lk);
}

World::~World()
{
    State& s = S();
    {
        std::unique_lock<std::mutex> lk(s.mu);
        s.main->state = TState::PumpWait;
        reschedule(lk);
        // Threads the driver left running are reported and ended.
        for (PKTHREAD t : std::vector<PKTHREAD>(s.threads)) {
            if (t->is_main || t->is_dpc || t->is_worker || t->state == TState::Terminated)
                continue;
            char buf[96];
            std::snprintf(buf, sizeof buf, "system thread T%d is still running at teardown", t->id);
            verifier_report_string(buf);
        }
        for (PKTHREAD t : std::vector<PKTHREAD>(s.threads)) {
            if (t->is_main || t->is_dpc || t->state == TState::Terminated)
                continue;
            if (t->is_worker && t->state == TState::Idle)
                continue;
            t->killed = true;
            if (t->waiting) {
                RemoveEntryList(&t->wait.link);
                t->waiting = false;
            }
            if (t->has_timeout) {
                s.events.erase(t->timeout_key);
                t->has_timeout = false;
            }
            if (t->state == TState::Blocked)
                make_ready(t);
        }
        s.main->state = TState::PumpWait;
        reschedule(lk);
        // Retire the DPC and work-item threads.
        s.exiting = true;
        s.dpcs.clear();
        s.isrs.clear();
        s.work_queue.clear();
        for (PKTHREAD w : s.workers)
            if (w->state == TState::Idle)
                make_ready(w);
        if (s.dpc_thread->state == TState::Idle)
            make_ready(s.dpc_thread);
        s.main->state = TState::PumpWait;
        reschedule(lk);
    }
    for (auto& th : s.os_threads)
        th.join();
    s.os_threads.clear();

    for (auto& [ptr, timer] : s.timers) {
        (void)ptr;
        char buf[128];
        std::snprintf(buf, sizeof buf, "timer object #%llu (tag %s) was never freed",
                      (unsigned long long)timer->id, detail::tag_text(timer->tag).c_str());
        verifier_report_string(buf);
        untrack_object(timer.get());
    }
    for (auto& [ptr, item] : s.work_items) {
        (void)ptr;
        char buf[96];
        std::snprintf(buf, sizeof buf, "I/O work item #%llu was never freed", (unsigned long long)item->id);
        verifier_report_string(buf);
        untrack_object(item.get());
    }
    s.timers.clear();
    s.work_items.clear();
    for (PKTHREAD t : std::vector<PKTHREAD>(s.threads)) {
        if (!t->is_main && !t->is_dpc && !t->is_worker) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "thread object T%d still has %d reference(s) at teardown", t->id,
                          (int)t->refs);
            verifier_report_string(buf);
        }
        untrack_object(t);
        delete t;
    }
    s.threads.clear();
    interrupts_reset_world();
    mdl_mapping_reset_world();
    dma_check_world();
    pool_check_world();
    t_self = nullptr;
    delete g_state;
    g_state = nullptr;
}

bool world_exists() { return g_state != nullptr; }

int64_t now_100ns() { return S().clock; }
int64_t now_us() { return S().clock / 10; }
int64_t now_ms() { return S().clock / 10000; }

static void require_main(const char* who)
{
    if (detail::t_self != S().main) {
        std::fprintf(stderr, "platform: %s must be called from the initial thread\n", who);
        std::abort();
    }
    if (S().main->irql != PASSIVE_LEVEL) {
        std::fprintf(stderr, "platform: %s called at interrupt level %u\n", who, S().main->irql);
        std::abort();
    }
}

void pump()
{
    require_main("pump");
    std::unique_lock<std::mutex> lk(S().mu);
    S().main->state = TState::PumpWait;
    reschedule(lk);
}

void run_until_100ns(int64_t t)
{
    require_main("run_until");
    State& s = S();
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        s.main->state = TState::PumpWait;
        reschedule(lk);
        if (s.events.empty() || s.events.begin()->first.first > t)
            break;
        advance_clock_locked(s.events.begin()->first.first);
    }
    if (s.clock < t)
        s.clock = t;
    s.main->state = TState::PumpWait;
    reschedule(lk);
}

void run_for_us(int64_t us) { run_until_100ns(S().clock + us * 10); }
void run_for_ms(int64_t ms) { run_until_100ns(S().clock + ms * 10000); }

bool quiesce(int64_t max_ms)
{
    require_main("quiesce");
    State& s = S();
    int64_t limit = s.clock + max_ms * 10000;
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        s.main->state = TState::PumpWait;
        reschedule(lk);
        if (s.events.empty())
            return true;
        int64_t due = s.events.begin()->first.first;
        if (due > limit) {
            s.clock = limit;
            return false;
        }
        advance_clock_locked(due);
    }
}

std::vector<std::string> trace()
{
    std::unique_lock<std::mutex> lk(S().mu);
    return S().trace;
}

void fail_next_thread_creation() { g_fail_next_thread = true; }

size_t live_threads()
{
    std::unique_lock<std::mutex> lk(S().mu);
    size_t n = 0;
    for (PKTHREAD t : S().threads)
        if (!t->is_main && !t->is_dpc && !t->is_worker && t->state != TState::Terminated)
            n++;
    return n;
}

KPRIORITY thread_priority(PKTHREAD thread) { return thread->priority; }
int thread_id(PKTHREAD thread) { return thread->id; }

}  // namespace plat
