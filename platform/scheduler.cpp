// The simulated processors: one virtual clock and one processor by default
// (two in the stress mode) shared by every platform thread (the initial
// thread, system threads, the NDIS work-item workers and each processor's
// idle loop). Threads are fibers on one OS thread. Interrupt routines, DPCs
// and timer routines never get a thread of their own: they run on the stack
// of whatever reaches a point where the level allows them (a thread lowering
// its level, waiting or stalling, the idle loop), as on the kernel's
// processors. The processor changes hands only at scheduling points (waits,
// sleeps, stalls at PASSIVE level, lowering the level, pump) and, in the
// stress mode, at the seeded points below the device level, so every run of
// a scenario takes the same path.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/internal.h"

extern "C" {
// The World constructor sets this to 1 when it simulates two processors, as its last step, so that
// no stress point acts on a half-built world. The destructor clears it before anything else is
// torn down.
int kel_plat_stress_flag = 0;
void kel_plat_interleave(void* site) { plat::detail::stress_point_slow(site); }
// An annotated access of a shared field: a stress point when a test marked it.
void kel_plat_shared_access(const volatile void* field, void* site)
{
    if (!plat::detail::g_state)
        return;
    // Each marked field is a half-open byte range, and only the first address of the access is
    // compared: a 4-byte field at 0x1000 matches accesses that start at 0x1000 to 0x1003. The loop
    // returns at the first match, so overlapping marks give one stress point per access, not
    // several.
    for (const auto& [start, size] : plat::detail::S().shared_fields)
        if ((const char*)field >= start && (const char*)field < start + size) {
            plat::detail::stress_point_slow(site ? site : __builtin_return_address(0));
            return;
        }
}
}

namespace plat::detail {

State* g_state = nullptr;
constinit thread_local PKTHREAD t_self = nullptr;

void unknown_thread()
{
    std::fprintf(stderr, "platform: called from a thread the platform does not know\n");
    std::abort();
}

void trace_printf(const char* format, ...)
{
    KEL_TSAN_QUIET();
    char buf[256];
    // snprintf returns the length the full text would have had, not what it stored. The tests of n
    // against the buffer size before each later append keep buf + n inside the buffer and the
    // remaining size positive. A longer line is cut at 255 characters.
    int n = std::snprintf(buf, sizeof buf, "t=%lld ", (long long)S().clock);
    if (S().stress && n > 0 && n < (int)sizeof buf)
        n += std::snprintf(buf + n, sizeof buf - n, "cpu%d ", S().cur);
    va_list ap;
    va_start(ap, format);
    if (n > 0 && n < (int)sizeof buf)
        std::vsnprintf(buf + n, sizeof buf - n, format, ap);
    va_end(ap);
    S().trace.push_back(buf);
}

// ---- ready queues -------------------------------------------------------------

void make_ready(PKTHREAD t, bool front)
{
    State& s = S();
    t->state = TState::Ready;
    int p = t->priority & 31;
    t->next_ready = nullptr;
    if (!s.ready_head[p]) {
        s.ready_head[p] = s.ready_tail[p] = t;
    } else if (front) {
        t->next_ready = s.ready_head[p];
        s.ready_head[p] = t;
    } else {
        s.ready_tail[p]->next_ready = t;
        s.ready_tail[p] = t;
    }
    s.ready_bits |= 1u << p;
}

// The highest set bit is the highest priority with a ready thread. With threads ready at 8 and 12
// the word is 0x1100, which has 19 leading zeros, and 31 - 19 gives 12. The test for zero comes
// first because __builtin_clz is undefined for 0.
static int top_ready_priority() { return S().ready_bits ? 31 - __builtin_clz(S().ready_bits) : -1; }

// Takes the oldest thread of the highest non-empty priority, or returns null when no thread is
// ready. The state stays Ready; whoever hands over the processor sets it to Running.
static PKTHREAD pop_ready()
{
    State& s = S();
    int p = top_ready_priority();
    if (p < 0)
        return nullptr;
    PKTHREAD t = s.ready_head[p];
    s.ready_head[p] = t->next_ready;
    if (!s.ready_head[p]) {
        s.ready_tail[p] = nullptr;
        s.ready_bits &= ~(1u << p);
    }
    t->next_ready = nullptr;
    return t;
}

// Searches the queue named by the thread's present priority, so it has to run before that priority
// is changed. A thread that is not on that queue is left as it is. When the last element goes,
// prev becomes the new tail, and it is null if the list is now empty.
static void unlink_ready(PKTHREAD t)
{
    State& s = S();
    int p = t->priority & 31;
    PKTHREAD prev = nullptr;
    for (PKTHREAD c = s.ready_head[p]; c; prev = c, c = c->next_ready) {
        if (c != t)
            continue;
        if (prev)
            prev->next_ready = c->next_ready;
        else
            s.ready_head[p] = c->next_ready;
        if (s.ready_tail[p] == c)
            s.ready_tail[p] = prev;
        if (!s.ready_head[p])
            s.ready_bits &= ~(1u << p);
        c->next_ready = nullptr;
        return;
    }
}

// ---- timed events ------------------------------------------------------------------

static bool heap_later(const HeapEntry& a, const HeapEntry& b)
{
    // The sequence number breaks ties between events due at the same time, so they fire in the
    // order they were armed. Without it the order would depend on the heap's layout and runs could
    // differ.
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

static void sift_up(std::vector<HeapEntry>& h, size_t i)
{
    HeapEntry e = h[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!heap_later(h[parent], e))
            break;
        h[i] = h[parent];
        i = parent;
    }
    h[i] = e;
}

static void sift_down(std::vector<HeapEntry>& h, size_t i)
{
    size_t n = h.size();
    HeapEntry e = h[i];
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= n)
            break;
        if (c + 1 < n && heap_later(h[c], h[c + 1]))
            c++;
        if (!heap_later(e, h[c]))
            break;
        h[i] = h[c];
        i = c;
    }
    h[i] = e;
}

static void heap_pop()
{
    KEL_TSAN_QUIET();
    std::vector<HeapEntry>& h = S().heap;
    // The last entry takes the root's place and sinks to where it belongs. With a single entry
    // this is a self-assignment followed by the removal, and the empty test keeps sift_down from
    // reading h[0] of an empty heap.
    h[0] = h.back();
    h.pop_back();
    if (!h.empty())
        sift_down(h, 0);
}

// The heap entries of device events point here (entries need an object).
static char g_device_event_tag;

// Cancelling or re-arming does not search the heap; it changes the number or map entry that this
// function compares. A timer or thread carries the sequence number of its current arming, so
// entries from earlier armings no longer match. The object is dereferenced here, so it must be
// removed with heap_forget before its memory is released.
static bool entry_live(const HeapEntry& e)
{
    if (e.kind == EventKind::DeviceEvent)
        return S().device_events.count(e.seq) != 0;
    if (e.kind == EventKind::TimerExpiry)
        return ((NdisTimer*)e.object)->seq == e.seq;
    return ((PKTHREAD)e.object)->timeout_seq == e.seq;
}

static void heap_rebuild(void* drop_object)
{
    KEL_TSAN_QUIET();
    std::vector<HeapEntry>& h = S().heap;
    size_t out = 0;
    // The comparison with drop_object comes first, so entries of the object being dropped are
    // skipped without a look into it. Survivors are packed to the front, which can break the heap
    // order, and the loop below restores it.
    for (size_t i = 0; i < h.size(); i++)
        if (h[i].object != drop_object && entry_live(h[i]))
            h[out++] = h[i];
    h.resize(out);
    // Starts at the last entry that has a child and works back to the root. With 10 entries i runs
    // from 4 down to 0, as entries 5 to 9 are leaves. With none the test fails at once, before the
    // wrapped index is used.
    for (size_t i = h.size() / 2; i-- > 0;)
        sift_down(h, i);
}

void heap_push(int64_t due, uint64_t seq, void* object, EventKind kind)
{
    KEL_TSAN_QUIET();
    std::vector<HeapEntry>& h = S().heap;
    // Re-armed timers leave stale entries behind; sweep them now and then.
    if (h.size() >= 256 && h.size() > 4 * (S().timer_count + S().threads.size()))
        heap_rebuild(nullptr);
    h.push_back(HeapEntry{due, seq, object, kind});
    sift_up(h, h.size() - 1);
}

// Forgets every event of an object about to be released.
void heap_forget(void* object) { heap_rebuild(object); }

// Due time of the earliest live event, LLONG_MAX when none.
static int64_t next_due()
{
    std::vector<HeapEntry>& h = S().heap;
    // Stale entries are discarded here, when they reach the root, so after a result other than
    // LLONG_MAX h[0] is a live entry. fire_due_events relies on this when it reads heap[0] without
    // checking it.
    while (!h.empty() && !entry_live(h[0]))
        heap_pop();
    return h.empty() ? LLONG_MAX : h[0].due;
}

// The dispatcher objects' wait lists, with the platform's own list
// operations: the header's inline ones may be the copies compiled into an
// instrumented file, and these lists are the platform's bookkeeping.
static void wait_list_init(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
static bool wait_list_empty(const LIST_ENTRY* head) { return head->Flink == head; }
static void wait_list_remove(PLIST_ENTRY entry)
{
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
}
static void wait_list_append(PLIST_ENTRY head, PLIST_ENTRY entry)
{
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}

static void wake_waiter(WaitBlock* wb, NTSTATUS status);

// The device's action, with ThreadSanitizer on in the devices' own context:
// it sees the driver's register writes, and its interrupt routine sees it.
static void device_event_body(void* arg)
{
    KEL_TSAN_ACQUIRE(&g_tsan_bus);
    State& s = S();
    auto it = s.device_events.find(*(uint64_t*)arg);
    // The function is moved out and its map entry erased before it runs, because the action may
    // schedule or cancel events and so change the map. No iterator is used after the call, and
    // cancelling the event's own id from inside it returns false.
    std::function<void()> fn = std::move(it->second);
    s.device_events.erase(it);
    fn();
    KEL_TSAN_RELEASE(&g_tsan_bus);
}

// A device acts on its own: at the device level, so that an interrupt it
// raises waits for the next scheduling point instead of running inside it.
static void run_device_event(uint64_t key)
{
    State& s = S();
    if (s.device_events.find(key) == s.device_events.end())
        return;
    PKTHREAD me = t_self;
    // The level is only ever raised: a thread already at or above the device level keeps its own.
    // It is put back afterwards without running pending work, so an interrupt raised by the device
    // stays queued until a caller reaches a point that delivers it.
    const KIRQL saved = me ? me->irql : PASSIVE_LEVEL;
    if (me && saved < KEL_SIM_DIRQL)
        me->irql = KEL_SIM_DIRQL;
    if (me)
        run_routine(&me->fiber, 0, 2, device_event_body, &key);
    else
        device_event_body(&key);
    if (me)
        me->irql = saved;
}

static void fire_due_events()
{
    State& s = S();
    // Goes on until no live event is due, including events armed by the actions it runs. Every one
    // of them sees the final clock value, not its own due time, when the clock has jumped over
    // several.
    while (next_due() <= s.clock) {
        HeapEntry e = s.heap[0];
        heap_pop();
        if (e.kind == EventKind::DeviceEvent) {
            run_device_event(e.seq);
        } else if (e.kind == EventKind::TimerExpiry) {
            auto* t = (NdisTimer*)e.object;
            t->seq = 0;
            t->expiries++;
            PLAT_TRACE("timer#%llu expires", (unsigned long long)t->id);
            queue_dpc(&t->dpc);
            if (t->period_ms > 0) {
                // A jump over several periods expires the timer once for each. With a due time of
                // 100000, a period of 10 ms (100000 units) and the clock at 350000, it expires for
                // 100000, 200000 and 300000 and is armed again for 400000. The expiry count grows
                // by three, but the DPC, still queued from the first, is queued once.
                t->due += (int64_t)t->period_ms * 10000;  // periods count from the due time
                t->seq = s.event_seq++;
                heap_push(t->due, t->seq, t, EventKind::TimerExpiry);
            }
        } else {
            auto* th = (PKTHREAD)e.object;
            th->timeout_seq = 0;
            // A thread waiting on an object must also leave that object's wait list, which
            // wake_waiter does. A plain sleep has no list entry, so the result is stored and the
            // thread made ready directly.
            if (th->waiting) {
                wake_waiter(&th->wait, STATUS_TIMEOUT);
            } else {
                th->wait_status = STATUS_TIMEOUT;
                make_ready(th);
            }
        }
    }
}

// The clock never moves backwards here; an earlier time leaves it alone but still fires what is
// due. Expired timers only queue their DPCs, so the caller has to reach a scheduling point before
// those routines run.
void advance_clock(int64_t to)
{
    if (to > S().clock)
        S().clock = to;
    fire_due_events();
}

// ---- DPCs and interrupts ---------------------------------------------------------

void queue_dpc(Dpc* dpc)
{
    State& s = S();
    if (dpc->queued)
        return;  // a DPC object already queued is queued once
    dpc->queued = true;
    dpc->next = nullptr;
    if (s.dpc_tail)
        s.dpc_tail->next = dpc;
    else
        s.dpc_head = dpc;
    s.dpc_tail = dpc;
}

bool dpc_pending() { return S().dpc_head != nullptr; }

void dequeue_dpc(Dpc* dpc)
{
    State& s = S();
    if (!dpc->queued)
        return;
    Dpc* prev = nullptr;
    for (Dpc* d = s.dpc_head; d; prev = d, d = d->next) {
        if (d != dpc)
            continue;
        if (prev)
            prev->next = d->next;
        else
            s.dpc_head = d->next;
        if (s.dpc_tail == d)
            s.dpc_tail = prev;
        break;
    }
    dpc->queued = false;
    dpc->next = nullptr;
}

// The queue must not be empty: the head is used without a test, which run_pending_inline makes
// before calling.
static Dpc* pop_dpc()
{
    State& s = S();
    Dpc* d = s.dpc_head;
    s.dpc_head = d->next;
    if (!s.dpc_head)
        s.dpc_tail = nullptr;
    d->next = nullptr;
    d->queued = false;  // off the queue before it runs: it may be queued again
    return d;
}

void queue_isr(Interrupt* in, ULONG message_id)
{
    KEL_TSAN_QUIET();
    S().isrs.push_back(PendingIsr{in, message_id});
}

static PendingIsr pop_isr()
{
    KEL_TSAN_QUIET();
    State& s = S();
    // Entries are consumed by moving isr_next forward, not by erasing the front of the vector. The
    // storage is emptied once the last one has been taken, so the live interrupts are those from
    // isr_next to the end, in the order they were queued.
    PendingIsr i = s.isrs[s.isr_next++];
    if (s.isr_next == s.isrs.size()) {
        s.isrs.clear();
        s.isr_next = 0;
    }
    return i;
}

void drop_isrs(Interrupt* in)
{
    KEL_TSAN_QUIET();
    State& s = S();
    // Only the part from isr_next on is copied, since earlier entries have been delivered. The
    // index then goes back to 0 to match the new vector; keeping the old index would skip
    // interrupts of other sources.
    std::vector<PendingIsr> keep;
    for (size_t i = s.isr_next; i < s.isrs.size(); i++)
        if (s.isrs[i].interrupt != in)
            keep.push_back(s.isrs[i]);
    s.isrs.swap(keep);
    s.isr_next = 0;
}


static void dpc_body(void* arg)
{
    auto* d = (Dpc*)arg;
    KEL_TSAN_ACQUIRE(d);  // what its queuer did before queueing it
    RoutineFrame f(DISPATCH_LEVEL, "DPC routine");
    d->run(d);
}

// Runs one DPC at DISPATCH level in a context of its own (with ThreadSanitizer
// on, the processor's deferred-routine context on its own stack).
static void run_dpc(Dpc* d) { run_routine(&t_self->fiber, S().cur, 1, dpc_body, d); }

// Both queues are looked at again after each routine, so an interrupt queued by a DPC is delivered
// before the next DPC. At DISPATCH level this still delivers interrupts but leaves DPCs queued; at
// the device level it does nothing. Each item is popped before it runs, so a nested call cannot
// take it a second time.
void run_pending_inline()
{
    State& s = S();
    PKTHREAD me = t_self;
    for (;;) {
        if (isr_pending() && me->irql < KEL_SIM_DIRQL) {
            deliver_isr(pop_isr());
            continue;
        }
        if (s.dpc_head && me->irql < DISPATCH_LEVEL) {
            run_dpc(pop_dpc());
            continue;
        }
        return;
    }
}

static bool work_pending() { return S().dpc_head || isr_pending(); }

// ---- switching ------------------------------------------------------------------------

static Processor& this_cpu() { return S().cpus[S().cur]; }

static Processor* other_cpu()
{
    State& s = S();
    return s.ncpus > 1 ? &s.cpus[1 - s.cur] : nullptr;
}

// Something on the other processor can move: a thread it was running, its
// idle loop in the middle of a routine, or work its idle loop would take.
static bool other_cpu_can_progress()
{
    Processor* q = other_cpu();
    if (!q)
        return false;
    // A nonzero word means that the lock it is spinning on is still held. Switching there would
    // only bring control straight back, and callers that loop on this answer would make no
    // progress.
    if (q->spinning_on && *q->spinning_on != 0)
        return false;  // it would only spin
    return q->running != q->idle || !q->halted || work_pending() || S().ready_bits;
}

static bool other_cpu_busy()
{
    // Unlike other_cpu_can_progress, this ignores queued work and ready threads, which either
    // processor could take. It asks only whether something is already under way there: a thread,
    // or an idle loop suspended in the middle of a routine, which has halted still false.
    Processor* q = other_cpu();
    return q && (q->running != q->idle || !q->halted);
}

__attribute__((always_inline)) static inline void after_resume(PKTHREAD me)
{
    // A thread killed at teardown ends by an exception thrown from the switch that resumes it,
    // which unwinds its routine to the handler in thread_entry or worker_main. It is not thrown
    // above PASSIVE level or inside a nested routine, so code borrowing this thread's stack is not
    // unwound.
    if (me->killed && (me->kind == TKind::System || me->kind == TKind::Worker) && me->irql == PASSIVE_LEVEL &&
        me->frame == &me->base)
        throw ThreadExit{STATUS_UNSUCCESSFUL};
}

// Hands the current processor to next (the running thread leaves it).
__attribute__((always_inline)) static inline void switch_to(PKTHREAD next)
{
    State& s = S();
    PKTHREAD me = t_self;
    Processor& p = this_cpu();
    p.running = next;
    next->state = TState::Running;
    next->cpu = p.index;
    next->quantum_start = s.clock;
    // Any thread switch restarts the measure of how long everything has been blocked. Routines run
    // by the idle loop do not pass here, so a periodic timer whose DPC wakes nobody cannot hide a
    // stuck run.
    s.blocked_since = -1;
    if (next == me)
        return;
    PLAT_TRACE("switch T%d -> T%d", me->id, next->id);
    // t_self has to name the next thread before the fiber switch, because that fiber continues at
    // once and reads it. Execution returns below only when something switches back to this thread,
    // by then possibly on the other processor, so p must not be used after the switch.
    t_self = next;
    fiber_switch(&me->fiber, &next->fiber);
    after_resume(me);
}

// Lets the other processor run what it was running; returns when some
// processor hands execution back to this one.
static void switch_processor()
{
    State& s = S();
    PKTHREAD me = t_self;
    int to = 1 - s.cur;
    PKTHREAD next = s.cpus[to].running;
    s.cur = to;
    t_self = next;
    fiber_switch(&me->fiber, &next->fiber);
}

// The next thread for this processor when the running one leaves it.
__attribute__((always_inline)) static inline PKTHREAD choose_next(bool may_run_inline)
{
    State& s = S();
    PKTHREAD next = pop_ready();
    if (next)
        return next;
    // The leaving thread cannot run the pending routines itself, because it has ended or its level
    // is too high, so the idle loop gets the processor to run them on its own stack.
    if (work_pending() && !may_run_inline)
        return this_cpu().idle;
    // The initial thread is never put on a ready queue while it pumps. It gets control back only
    // when no thread is ready, no interrupt or DPC is pending and the other processor is not in
    // the middle of something; otherwise the idle loop carries on until that holds.
    if (s.main->state == TState::PumpWait && !other_cpu_busy() && !work_pending())
        return s.main;
    return this_cpu().idle;
}

__attribute__((always_inline)) static inline void schedule_here()
{
    // The caller first records why it leaves, by setting its state to Blocked, Idle or PumpWait or
    // by queueing itself as Ready. A routine run below may make a blocked thread ready, and
    // choose_next may then pick that same thread, in which case switch_to marks it Running and
    // returns without a fiber switch.
    PKTHREAD me = t_self;
    bool inline_ok = me->state != TState::Terminated && me->irql < DISPATCH_LEVEL;
    if (inline_ok && work_pending())
        run_pending_inline();  // may ready this thread again
    // Running here means that a switch nested in the pending routines has already picked and
    // resumed this thread. Choosing again would leave it on no processor and in no queue.
    if (me->state == TState::Running)
        return;
    switch_to(choose_next(inline_ok));
}

void schedule() { schedule_here(); }

// A running thread gives way to a higher priority at once, and to an equal one only if quantum is
// set and it has run for 30 ms of virtual time. At DISPATCH level or above nothing happens, and
// pending routines run before the ready queues are judged because they may wake threads.
void preempt_point(bool quantum)
{
    State& s = S();
    PKTHREAD me = t_self;
    if (me->irql >= DISPATCH_LEVEL)
        return;
    if (work_pending())
        run_pending_inline();
    if (!s.ready_bits || me->kind == TKind::Idle)
        return;
    int top = top_ready_priority();
    bool higher = top > me->priority;
    // The slice is 30 * 10000 = 300000 clock units of 100 ns. A thread that started at clock 0
    // goes on at 299999 and yields at 300000, provided that another thread of its own priority is
    // ready.
    bool rr = quantum && (s.ready_bits & (1u << (me->priority & 31))) && s.clock - me->quantum_start >= 30 * 10000;
    if (!(higher || rr))
        return;
    // A thread pushed aside by a higher priority goes back to the head of its queue, so it resumes
    // before its equals. One whose slice is used up goes to the tail so that the others get their
    // turn.
    make_ready(me, !rr);
    schedule();
}

// Every thread waits and nothing queued can wake one (no timer, DPC, device
// event or work item): reported with each thread's wait site. The test's
// thread gets its wait back (timed out) so that the test fails on the report
// instead of hanging; a run that deadlocks again and again is ended.
static void report_deadlock()
{
    State& s = S();
    std::string who;
    for (PKTHREAD t : s.threads) {
        if (t->state != TState::Blocked)
            continue;
        who += "\n  T" + std::to_string(t->id) + (t->kind == TKind::Initial ? " (initial)" : "") +
               (t->kind == TKind::Worker ? " (worker)" : "") + " waits in " + (t->wait_call ? t->wait_call : "?") +
               ", called at " + describe_site(t->wait_site);
    }
    constexpr int kMaxDeadlocks = 3;
    const bool main_waits = s.main->state == TState::Blocked;
    // The count rises only when the initial thread is among the blocked, because of the
    // short-circuit. Three deadlocks are reported and survived, and the fourth ends the process.
    // If the initial thread is not blocked there is no wait to time out, so the first one is
    // fatal.
    if (!main_waits || ++s.deadlocks > kMaxDeadlocks) {
        std::fprintf(stderr, "platform: deadlock: every thread waits for ever:%s\n", who.c_str());
        std::abort();
    }
    verifier_report("deadlock: every thread waits and nothing queued can wake one (no timer, DPC, device event or "
                    "work item):%s",
                    who.c_str());
    if (s.main->waiting) {
        wake_waiter(&s.main->wait, STATUS_TIMEOUT);
    } else {
        s.main->wait_status = STATUS_TIMEOUT;
        make_ready(s.main);
    }
}

// Each processor's idle loop: runs what is pending, takes ready threads,
// gives the initial thread back its pump, and moves the clock when nothing
// anywhere can run.
static void idle_main(void* arg)
{
    fiber_started();
    auto* me = (PKTHREAD)arg;
    State& s = S();
    for (;;) {
        Processor& p = s.cpus[me->cpu];
        // halted is false while this loop may be inside a routine. If a stress point leaves the
        // processor in the middle of one, the other side sees from the flag that there is work to
        // finish. It is set again before each deliberate switch away, or this processor would look
        // busy for ever.
        p.halted = false;
        run_pending_inline();
        if (PKTHREAD next = pop_ready()) {
            p.halted = true;
            switch_to(next);
            continue;
        }
        // The other processor is given its turn before the pump ends or the clock moves, so a pump
        // does not return, and time does not pass, while a thread there can still run.
        if (other_cpu_busy() || (s.ncpus > 1 && other_cpu_can_progress())) {
            p.halted = true;
            switch_processor();
            continue;
        }
        if (s.main->state == TState::PumpWait) {
            p.halted = true;
            switch_to(s.main);
            continue;
        }
        int64_t due = next_due();
        if (due == LLONG_MAX) {
            report_deadlock();
            continue;
        }
        if (s.blocked_since < 0)
            s.blocked_since = s.clock;
        // The limit is compared with the time the next event would bring, counted from the first
        // clock move since the last thread switch. With a limit of 1000 ms and blocking since
        // clock 0, an event due at 10000000 is still allowed and one at 10000001 ends the run.
        if (due - s.blocked_since > s.options.auto_advance_limit_ms * 10000) {
            std::fprintf(stderr,
                         "platform: every thread has been blocked for more than %lld ms of virtual time; the run "
                         "is stuck\n",
                         (long long)s.options.auto_advance_limit_ms);
            std::abort();
        }
        advance_clock(due);
    }
}

// ---- the stress mode -------------------------------------------------------------------

void stress_point_slow(void* site)
{
    (void)site;
    // Only one of the three actions is tried successfully at a point, and a random number is drawn
    // only if its action is possible. The sequence of draws therefore depends on the order of
    // these conditions: reordering them or adding a draw changes the path that a given seed
    // produces.
    PKTHREAD me = t_self;
    if (!me || !g_state)
        return;
    State& s = S();
    if (me->irql >= KEL_SIM_DIRQL)
        return;
    if (isr_pending() && s.rng.chance(20)) {
        PLAT_TRACE("interrupt delivered early");
        deliver_isr(pop_isr());
    } else if (other_cpu_can_progress() && s.rng.chance(30)) {
        PLAT_TRACE("to cpu%d", 1 - s.cur);
        switch_processor();
    } else if (me->irql < DISPATCH_LEVEL && me->kind != TKind::Idle && me->frame == &me->base && s.ready_bits &&
               s.rng.chance(10)) {
        PLAT_TRACE("T%d preempted", me->id);
        make_ready(me);
        schedule();
        return;
    }
    // At PASSIVE a DPC queued for this processor runs before the thread goes on.
    if (me->irql < DISPATCH_LEVEL && work_pending())
        run_pending_inline();
}

// A held lock's word contains the address of the owner's Frame. True means that the word no longer
// names that owner, not that the caller has the lock, so the caller has to try for it again. False
// means that the holder is not running on the other processor and spinning cannot free the lock.
bool spin_while_held_elsewhere(volatile KSPIN_LOCK* lock, const Frame* owner)
{
    State& s = S();
    Processor* q = other_cpu();
    PKTHREAD holder = owner->thread;
    if (!q || q->running != holder)
        return false;
    Processor& p = this_cpu();
    p.spinning_on = lock;
    while (*lock == (KSPIN_LOCK)owner) {
        if (q->running != holder) {
            this_cpu().spinning_on = nullptr;
            return false;  // the holder stopped running: it waits while holding the lock
        }
        // Both processors are stuck if the lock the other one wants belongs to the thread running
        // here. Say this processor holds A and wants B while the other holds B and wants A:
        // spinning_on there points at A, whose word leads to this thread's frame, and the run ends
        // with a message instead of switching back and forth.
        if (q->spinning_on && *q->spinning_on != 0) {
            auto* other_owner = (const Frame*)*q->spinning_on;
            if (other_owner->thread == p.running) {
                std::fprintf(stderr, "platform: spin-lock deadlock: each processor waits for a lock the other holds\n");
                std::abort();
            }
        }
        PLAT_TRACE("spins, to cpu%d", q->index);
        switch_processor();
    }
    this_cpu().spinning_on = nullptr;
    (void)s;
    return true;
}

// Gives the other processor turns until busy answers false. A false result means the condition
// still holds and nothing over there can change it, which the caller must handle. The count stops
// a run in which the other side keeps moving without ever clearing the condition.
bool spin_while(bool (*busy)(const void* arg), const void* arg)
{
    for (uint64_t spins = 0; busy(arg); spins++) {
        if (!other_cpu_can_progress())
            return false;
        if (spins == 10000000) {
            std::fprintf(stderr, "platform: a processor spins for ever\n");
            std::abort();
        }
        switch_processor();
    }
    return true;
}

// ---- waits ------------------------------------------------------------------------------

static void wake_waiter(WaitBlock* wb, NTSTATUS status)
{
    PKTHREAD t = wb->thread;
    wait_list_remove(&wb->link);
    t->waiting = false;
    t->wait_status = status;
    t->timeout_seq = 0;  // its heap entry is now stale
    make_ready(t);
}

constexpr UCHAR kTypeNotificationEvent = 0;
constexpr UCHAR kTypeSynchronizationEvent = 1;
constexpr UCHAR kTypeMutex = 2;
constexpr UCHAR kTypeSemaphore = 5;
constexpr UCHAR kTypeThread = 6;
constexpr UCHAR kTypeGuardedMutex = 100;

static bool is_signalled_for(DISPATCHER_HEADER* h, PKTHREAD t)
{
    // The owner of a mutex may take it again while it is not signalled. A guarded mutex has no
    // such exception and looks only at its state.
    if (h->Type == kTypeMutex)
        return h->SignalState > 0 || ((PKMUTEX)h)->OwnerThread == t;
    return h->SignalState > 0;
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
    // The count goes down for each nested acquisition: 1 when free, 0 when held once, -1 when held
    // twice. KeReleaseMutex counts back up and gives the mutex away only when it reaches 1 again.
    case kTypeMutex:
        h->SignalState--;
        ((PKMUTEX)h)->OwnerThread = t;
        break;
    case kTypeGuardedMutex:
        h->SignalState = 0;
        ((PKGUARDED_MUTEX)h)->Owner = t;
        break;
    // Notification events and thread objects stay signalled, so one signal satisfies every waiter
    // on the list and later waits as well.
    default:
        break;
    }
}

// Hands the object's signal to waiters in order while it lasts.
static void satisfy_waiters(DISPATCHER_HEADER* h)
{
    while (!wait_list_empty(&h->WaitListHead)) {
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
    wait_list_init(&h->WaitListHead);
}

static void check_header(DISPATCHER_HEADER* h, const char* who)
{
    // A null link shows a header that was zeroed but not initialised: init_header makes an empty
    // list point at itself. Other leftover memory contents are not detected.
    if (h->WaitListHead.Flink == nullptr)
        verifier_report("%s: object used before it was initialised", who);
}

static bool is_mutex(DISPATCHER_HEADER* h) { return h && (h->Type == kTypeMutex || h->Type == kTypeGuardedMutex); }

// A spin lock held by any context of the thread, or null.
static const HeldLock* held_spin_lock(PKTHREAD t)
{
    for (Frame* f = t->frame; f; f = f->outer)
        for (int i = 0; i < f->held_count; i++)
            if (f->held[i].kind == LockKind::Spin || f->held[i].kind == LockKind::ReadWrite)
                return &f->held[i];
    return nullptr;
}

// Waits for one object (null: only the time-out). timeout_100ns < 0 waits
// for ever.
static NTSTATUS wait_for(DISPATCHER_HEADER* h, int64_t timeout_100ns, const char* who, void* site)
{
    State& s = S();
    PKTHREAD me = t_self;
    LockKind kind = h && h->Type == kTypeMutex ? LockKind::Mutex : LockKind::GuardedMutex;
    // The lock order is noted before the mutex is tested, so an acquisition that succeeds at once
    // is recorded in the same way as one that blocks.
    if (is_mutex(h))
        note_order(h, site);
    if (h && is_signalled_for(h, me)) {
        acquire_signal(h, me);
        KEL_TSAN_ACQUIRE(h);
        if (is_mutex(h))
            push_held(h, kind, site);
        return STATUS_SUCCESS;
    }
    if (timeout_100ns == 0)
        return STATUS_TIMEOUT;
    if (const HeldLock* l = held_spin_lock(me))
        verifier_report("%s: waiting while holding the spin lock %p taken at %s", who, l->lock,
                        describe_site(l->site).c_str());
    if (h) {
        // The wait block is part of the thread, so a thread can be on one wait list at a time. It
        // must be linked before schedule, because a routine run there may signal the object and
        // has to find the waiter.
        me->wait.thread = me;
        me->wait.object = h;
        wait_list_append(&h->WaitListHead, &me->wait.link);
        me->waiting = true;
    }
    if (timeout_100ns > 0) {
        me->timeout_seq = s.event_seq++;
        heap_push(s.clock + timeout_100ns, me->timeout_seq, me, EventKind::ThreadTimeout);
    }
    // A work item that blocks leaves the queue to another worker.
    if (me->kind == TKind::Worker && s.work_head)
        dispatch_work();
    me->wait_call = who;
    me->wait_site = site;
    me->state = TState::Blocked;
    // Control comes back once the wait has ended, with wait_status set by whoever ended it. A
    // thread killed at teardown does not get past this call, as the switch throws. On success a
    // mutex already names this thread as its owner; only the held-lock record remains to be added,
    // in the thread's own context.
    schedule();
    if (h && me->wait_status == STATUS_SUCCESS)
        KEL_TSAN_ACQUIRE(h);
    if (is_mutex(h) && me->wait_status == STATUS_SUCCESS)
        push_held(h, kind, site);
    return me->wait_status;
}

static bool may_wait(KIRQL irql, int64_t timeout, const char* who)
{
    // At DISPATCH level a zero time-out is allowed, since it only tests the object and cannot
    // block. Above that even a test is refused.
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && timeout != 0)) {
        verifier_report("%s: wait at interrupt level %u%s", who, irql,
                        timeout != 0 ? " with a non-zero time-out (only PASSIVE or APC level may block)" : "");
        return false;
    }
    return true;
}

static int64_t timeout_from(PLARGE_INTEGER timeout)
{
    if (!timeout)
        return -1;
    // Turns the kernel's convention into a duration in 100 ns units. A null pointer gives -1,
    // meaning for ever; a negative value is relative, so -50000 becomes 50000, or 5 ms. A positive
    // value is an absolute time, and one already past gives 0, which only polls.
    LONGLONG v = timeout->QuadPart;
    if (v < 0)
        return -v;
    // Absolute system time: convert against the simulated system time.
    LARGE_INTEGER st;
    KeQuerySystemTime(&st);
    return v > st.QuadPart ? v - st.QuadPart : 0;
}

}  // namespace plat::detail

using namespace plat::detail;

// ---- events, semaphores, mutexes -------------------------------------------

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    init_header(&event->Header, type == NotificationEvent ? kTypeNotificationEvent : kTypeSynchronizationEvent,
                state ? 1 : 0);
}

// Reports a call made above the highest level it allows.
static void check_level(const char* who, KIRQL highest)
{
    PKTHREAD me = self();
    if (me->irql > highest)
        verifier_report("%s: called at interrupt level %u (%s at most)", who, me->irql,
                        highest == DISPATCH_LEVEL ? "DISPATCH" : "APC");
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    check_level("KeSetEvent", DISPATCH_LEVEL);
    check_header(&event->Header, "KeSetEvent");
    LONG old = event->Header.SignalState;
    KEL_TSAN_RELEASE(&event->Header);
    // The signal is set first and then offered to the waiters. For a synchronization event the
    // first waiter resets it to 0 and the others go on waiting; with no waiter it stays 1 for the
    // next wait. Woken threads are only made ready, so the caller keeps the processor until its
    // next scheduling point.
    event->Header.SignalState = 1;
    satisfy_waiters(&event->Header);
    return old;
}

LONG KeResetEvent(PRKEVENT event)
{
    check_level("KeResetEvent", DISPATCH_LEVEL);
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
    check_level("KeReleaseSemaphore", DISPATCH_LEVEL);
    check_header(&semaphore->Header, "KeReleaseSemaphore");
    LONG old = semaphore->Header.SignalState;
    // The sum is taken in 64 bits so that a large adjustment cannot wrap round and pass the test.
    // With count 3 and limit 4, an adjustment of 2 gives 5 and is refused, leaving the count at 3
    // and waking nobody.
    if (adjustment <= 0 || (int64_t)old + adjustment > semaphore->Limit) {
        verifier_report_string("KeReleaseSemaphore: count would pass the semaphore's limit");
        return old;
    }
    KEL_TSAN_RELEASE(&semaphore->Header);
    semaphore->Header.SignalState = old + adjustment;
    satisfy_waiters(&semaphore->Header);
    return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) { return semaphore->Header.SignalState; }

void KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    init_header(&mutex->Header, kTypeMutex, 1);
    mutex->OwnerThread = nullptr;
    forget_lock(mutex);
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN)
{
    PKTHREAD me = self();
    check_level("KeReleaseMutex", DISPATCH_LEVEL);
    LONG old = mutex->Header.SignalState;
    if (mutex->OwnerThread != me) {
        verifier_report_string("KeReleaseMutex: the mutex is not held by this thread");
        return old;
    }
    note_released(mutex);
    KEL_TSAN_RELEASE(&mutex->Header);
    // A nested release only raises the count, for example from -1 to 0, and ownership stays. At 1
    // the owner is cleared before satisfy_waiters runs, because that call writes the next owner
    // into the same field.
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
    forget_lock(mutex);
}

void KeAcquireGuardedMutex(PKGUARDED_MUTEX mutex)
{
    PKTHREAD me = self();
    if (me->irql > APC_LEVEL) {
        verifier_report("KeAcquireGuardedMutex: called at interrupt level %u", me->irql);
        return;
    }
    // A guarded mutex is not recursive: without this test the thread would join the wait list of a
    // mutex that only it can release.
    if (mutex->Owner == me) {
        verifier_report_string("KeAcquireGuardedMutex: the mutex is already held by this thread");
        return;
    }
    wait_for(&mutex->Header, -1, "KeAcquireGuardedMutex", __builtin_return_address(0));
}

BOOLEAN KeTryToAcquireGuardedMutex(PKGUARDED_MUTEX mutex)
{
    if (self()->irql > APC_LEVEL) {
        check_level("KeTryToAcquireGuardedMutex", APC_LEVEL);
        return FALSE;
    }
    return wait_for(&mutex->Header, 0, "KeTryToAcquireGuardedMutex", __builtin_return_address(0)) == STATUS_SUCCESS;
}

void KeReleaseGuardedMutex(PKGUARDED_MUTEX mutex)
{
    check_level("KeReleaseGuardedMutex", APC_LEVEL);
    if (mutex->Owner != self()) {
        verifier_report_string("KeReleaseGuardedMutex: the mutex is not held by this thread");
        return;
    }
    note_released(mutex);
    KEL_TSAN_RELEASE(&mutex->Header);
    // The owner is cleared and the state set before the hand-over. satisfy_waiters may store a new
    // owner and set the state back to 0, and doing these steps later would wipe that out.
    mutex->Owner = nullptr;
    mutex->Header.SignalState = 1;
    satisfy_waiters(&mutex->Header);
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout)
{
    int64_t t = timeout_from(timeout);
    PKTHREAD me = self();
    if (!may_wait(me->irql, t, "KeWaitForSingleObject"))
        return STATUS_TIMEOUT;
    auto* h = (DISPATCHER_HEADER*)object;
    check_header(h, "KeWaitForSingleObject");
    return wait_for(h, t, "KeWaitForSingleObject", __builtin_return_address(0));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval)
{
    int64_t t = timeout_from(interval);
    PKTHREAD me = self();
    // A zero delay is passed to the check as 1, so that it is refused at DISPATCH level like any
    // other; may_wait would accept 0 there as a mere poll. With no time to wait, the call below
    // becomes an offer to yield to ready threads.
    if (!may_wait(me->irql, t == 0 ? 1 : t, "KeDelayExecutionThread"))
        return STATUS_SUCCESS;
    if (t <= 0) {
        preempt_point(true);
        return STATUS_SUCCESS;
    }
    wait_for(nullptr, t, "KeDelayExecutionThread", __builtin_return_address(0));
    return STATUS_SUCCESS;
}

// ---- NDIS events and sleeping ------------------------------------------------

void NdisInitializeEvent(PNDIS_EVENT event) { KeInitializeEvent(&event->Event, NotificationEvent, FALSE); }
void NdisSetEvent(PNDIS_EVENT event) { KeSetEvent(&event->Event, 0, FALSE); }
void NdisResetEvent(PNDIS_EVENT event) { KeResetEvent(&event->Event); }

BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT ms)
{
    PKTHREAD me = self();
    // Zero milliseconds means no time-out here, unlike a zero kernel time-out, which polls.
    // Otherwise the value is scaled to clock units, so 5 ms becomes 50000.
    int64_t t = ms == 0 ? -1 : (int64_t)ms * 10000;
    if (!may_wait(me->irql, t, "NdisWaitEvent"))
        return FALSE;
    check_header(&event->Event.Header, "NdisWaitEvent");
    return wait_for(&event->Event.Header, t, "NdisWaitEvent", __builtin_return_address(0)) == STATUS_SUCCESS;
}

void NdisMSleep(ULONG microseconds)
{
    PKTHREAD me = self();
    if (me->irql != PASSIVE_LEVEL) {
        verifier_report("NdisMSleep: called at interrupt level %u (PASSIVE only)", me->irql);
        return;
    }
    if (microseconds == 0) {
        preempt_point(true);
        return;
    }
    wait_for(nullptr, (int64_t)microseconds * 10, "NdisMSleep", __builtin_return_address(0));
}

// ---- time -------------------------------------------------------------------

static const LONGLONG kSystemTimeBase = 133800000000000000LL;  // a fixed wall-clock origin

// The virtual clock moves although the thread keeps the processor, so timers and device events
// fall due during the stall. Below DISPATCH level the routines they queued run in preempt_point at
// the end. At DISPATCH or above that call returns at once, and what the events queued stays
// pending.
void KeStallExecutionProcessor(ULONG microseconds)
{
    PLAT_STRESS_POINT();
    State& s = S();
    self();
    record_stall(microseconds);
    advance_clock(s.clock + (int64_t)microseconds * 10);
    // A busy wait polls something another processor is to change: let it.
    if (s.stress && other_cpu_can_progress())
        switch_processor();
    preempt_point(true);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    const State& s = S();
    if (frequency)
        frequency->QuadPart = s.perf_frequency;
    LARGE_INTEGER v;
    // The clock counts 100 ns; the counter counts at its own frequency.
    v.QuadPart = s.perf_frequency == 10000000 ? s.clock : (int64_t)((__int128)s.clock * s.perf_frequency / 10000000);
    return v;
}

void KeQuerySystemTime(PLARGE_INTEGER current_time) { current_time->QuadPart = kSystemTimeBase + S().clock; }
ULONGLONG KeQueryInterruptTime(void) { return (ULONGLONG)S().clock; }
// The shared user data page's tick counter: a 15.625 ms tick on the virtual clock.
constexpr int64_t kTimeIncrement = 156250;
// Whole ticks only: at clock 400000 the division by 156250 gives 2, and the count moves to 3 at
// 468750.
void KeQueryTickCount(PLARGE_INTEGER tick_count) { tick_count->QuadPart = S().clock / kTimeIncrement; }
ULONG KeQueryTimeIncrement(void) { return (ULONG)kTimeIncrement; }
void NdisGetCurrentSystemTime(PLARGE_INTEGER system_time) { KeQuerySystemTime(system_time); }
void NdisGetSystemUpTimeEx(PLARGE_INTEGER ms) { ms->QuadPart = S().clock / 10000; }
void NdisGetSystemUpTime(PULONG ms) { *ms = (ULONG)(S().clock / 10000); }

// ---- threads -------------------------------------------------------------------

namespace {

// A thread HANDLE is the address of one of these records, and the magic value tells it from a bad
// handle. The record owns one reference to its thread, taken when it is created and given back by
// ZwClose.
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

// One-shot: the next otherwise permitted PsCreateSystemThread call fails and clears it. It lives
// outside State, so the World constructor clears it to keep a leftover request from reaching the
// next world.
bool g_fail_next_thread = false;

void delete_thread(PKTHREAD t)
{
    KEL_TSAN_QUIET();
    State& s = S();
    for (auto it = s.threads.begin(); it != s.threads.end(); ++it)
        if (*it == t) {
            s.threads.erase(it);
            break;
        }
    // The event heap may still hold stale entries that point at this thread, and the test for
    // staleness reads the thread. They have to go before the memory does.
    heap_forget(t);
    untrack_object(t);
    delete t;
}

void release_ref(PKTHREAD t)
{
    // A thread object goes away only when it has ended and its last reference is gone. The running
    // thread holds a reference of its own until terminate_self, so closing the handle early does
    // not remove a live thread.
    if (--t->refs == 0 && t->state == TState::Terminated)
        delete_thread(t);
}

// Mutexes still held when a thread ends are reported and abandoned (their
// waiters go on); spin locks are reported and released.
void check_locks_at_end(PKTHREAD me, const char* what)
{
    Frame* f = &me->base;
    while (f->held_count > 0) {
        HeldLock l = f->held[f->held_count - 1];
        if (l.kind != LockKind::Mutex && l.kind != LockKind::GuardedMutex) {
            verifier_report("%s T%d ends holding the spin lock %p taken at %s", what, me->id, l.lock,
                            describe_site(l.site).c_str());
            f->held_count--;
            auto* word = (volatile KSPIN_LOCK*)l.lock;
            // The word is cleared only if it still names this frame, so a lock that has since been
            // freed or taken by another context is not disturbed.
            if (l.kind == LockKind::Spin && *word == (KSPIN_LOCK)f)
                *word = 0;
            continue;
        }
        verifier_report("%s T%d ends holding the mutex %p taken at %s", what, me->id, l.lock,
                        describe_site(l.site).c_str());
        f->held_count--;
        auto* h = (DISPATCHER_HEADER*)l.lock;
        if (l.kind == LockKind::Mutex) {
            auto* m = (PKMUTEX)h;
            if (m->OwnerThread != me)
                continue;
            // The state goes straight to 1 however deeply the mutex was nested; held twice it goes
            // from -1 to 1. The record of the other acquisition then finds a different owner, or
            // none, and is skipped without touching a mutex that a waiter may have received.
            m->Header.SignalState = 1;
            m->OwnerThread = nullptr;
        } else {
            auto* g = (PKGUARDED_MUTEX)h;
            if (g->Owner != me)
                continue;
            g->Header.SignalState = 1;
            g->Owner = nullptr;
        }
        satisfy_waiters(h);
    }
}

// Ends the calling platform thread: signals its object and leaves its fiber
// for good.
[[noreturn]] void terminate_self()
{
    State& s = S();
    PKTHREAD me = t_self;
    check_locks_at_end(me, me->kind == TKind::System ? "thread" : "worker");
    KEL_TSAN_RELEASE(&me->Header);  // a wait for the thread sees what it did
    me->Header.SignalState = 1;
    satisfy_waiters(&me->Header);
    me->state = TState::Terminated;
    if (me->kind == TKind::System)
        PLAT_TRACE("T%d ends", me->id);
    me->refs--;  // the running reference
    // An ended thread may not run pending routines on its stack, so false sends the processor to
    // the idle loop if no thread is ready but work is queued. The fields set below repeat what
    // switch_to does, which cannot be used because this fiber is not to be resumed.
    PKTHREAD next = choose_next(false);
    Processor& p = this_cpu();
    p.running = next;
    next->state = TState::Running;
    next->cpu = p.index;
    next->quantum_start = s.clock;
    {
        KEL_TSAN_QUIET();
        // A stack cannot be freed while code still runs on it, so only the fiber's description is
        // queued. reap_fibers frees it later from another stack, when a thread is started or the
        // world is torn down.
        s.dead_fibers.push_back(me->fiber);  // released once off this stack
    }
    Fiber leaving = me->fiber;
    if (me->refs == 0)
        delete_thread(me);
    t_self = next;
    // The thread object may have been deleted just above, so its fiber field can no longer be
    // passed to fiber_exit. The static copy stays valid through the switch.
    static Fiber s_exit_slot;
    s_exit_slot = leaving;
    fiber_exit(&s_exit_slot, &next->fiber);
}

void check_clean_exit(PKTHREAD t, const char* what)
{
    if (t->irql != PASSIVE_LEVEL) {
        verifier_report("%s T%d returned at interrupt level %u instead of PASSIVE", what, t->id, t->irql);
        t->irql = PASSIVE_LEVEL;
    }
}

void thread_entry(void* arg)
{
    fiber_started();
    auto* t = (PKTHREAD)arg;
    KEL_TSAN_ACQUIRE(t);  // what its creator did before creating it
    // A thread killed before it first ran skips its routine and goes straight to its end, so its
    // waiters are still woken and its references still settled.
    if (!t->killed) {
        try {
            t->routine(t->context);
            check_clean_exit(t, "system thread");
        } catch (const ThreadExit&) {
            // The exception can leave the routine at any depth, so the level and the current frame
            // are put back to the base state that terminate_self works with.
            t->irql = PASSIVE_LEVEL;
            t->frame = &t->base;
        }
    }
    terminate_self();
}

}  // namespace

namespace plat::detail {

// The object starts with one reference, the running one that terminate_self drops. It is listed
// but has no stack and is on no ready queue; the caller fills it in, starts a fiber if it needs
// one and makes it ready.
PKTHREAD new_thread(TKind kind)
{
    KEL_TSAN_QUIET();
    State& s = S();
    auto* t = new _KTHREAD();
    init_header(&t->Header, kTypeThread, 0);
    t->id = s.next_thread_id++;
    t->kind = kind;
    t->refs = 1;  // running
    t->base.thread = t;
    t->frame = &t->base;
    s.threads.push_back(t);
    return t;
}

// Releases the stacks of ended threads (never the running one's).
static void reap_fibers()
{
    for (Fiber& f : S().dead_fibers)
        fiber_destroy(&f);
    S().dead_fibers.clear();
}

static bool start_fiber(PKTHREAD t, void (*entry)(void*))
{
    reap_fibers();
    if (!fiber_create(&t->fiber, entry, t)) {
        std::fprintf(stderr, "platform: no memory for a thread's stack\n");
        std::abort();
    }
    return true;
}

}  // namespace plat::detail

POBJECT_TYPE* PsThreadType = &g_thread_type_ptr;

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG, PVOID, HANDLE, PVOID, PKSTART_ROUTINE start_routine,
                              PVOID start_context)
{
    PKTHREAD me = self();
    if (me->irql != PASSIVE_LEVEL) {
        verifier_report_string("PsCreateSystemThread: called above PASSIVE level");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (g_fail_next_thread || inject_failure(KEL_POOL_TAG("Thre"))) {
        g_fail_next_thread = false;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PKTHREAD t = new_thread(TKind::System);
    t->routine = start_routine;
    t->context = start_context;
    track_object(t, sizeof(_KTHREAD), KEL_POOL_TAG("Thre"));
    auto* h = new HandleRec{kHandleMagic, t};
    // With the running reference this makes two, so the object outlives the thread's end until the
    // handle is closed, and outlives the handle until the thread ends. The new thread is only made
    // ready: the creator goes on until a scheduling point.
    t->refs++;  // the handle
    *thread_handle = (HANDLE)h;
    PLAT_TRACE("T%d created", t->id);
    KEL_TSAN_RELEASE(t);
    start_fiber(t, thread_entry);
    make_ready(t);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status)
{
    PKTHREAD me = self();
    if (me->kind != TKind::System) {
        verifier_report_string("PsTerminateSystemThread: called from a thread the driver did not create");
        std::abort();
    }
    check_clean_exit(me, "PsTerminateSystemThread:");
    // Leaves by an exception caught in thread_entry, so the call does not return and the frames of
    // the start routine are unwound. The level is checked first because the handler resets it.
    throw ThreadExit{exit_status};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* object, PVOID)
{
    auto* h = (HandleRec*)handle;
    if (!h || h->magic != kHandleMagic) {
        verifier_report_string("ObReferenceObjectByHandle: not a valid handle");
        return STATUS_INVALID_PARAMETER;
    }
    // The caller gets a reference of its own, separate from the handle's, and has to drop it with
    // ObDereferenceObject. It keeps the object valid after ZwClose.
    h->thread->refs++;
    *object = h->thread;
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object)
{
    if (!plat::detail::reference_file_object(object))
        ((PKTHREAD)object)->refs++;
}

void ObDereferenceObject(PVOID object)
{
    if (plat::detail::release_file_object(object))
        return;
    auto* t = (PKTHREAD)object;
    if (t->refs <= 0) {
        verifier_report_string("ObDereferenceObject: object has no references left");
        return;
    }
    release_ref(t);
}

NTSTATUS ZwClose(HANDLE handle)
{
    // Registry key and event handles are offered to their own tables first. Only a handle that
    // neither of them claims is read as a HandleRec.
    if (close_key_handle(handle))
        return STATUS_SUCCESS;
    if (close_event_handle(handle))
        return STATUS_SUCCESS;
    auto* h = (HandleRec*)handle;
    if (!h || h->magic != kHandleMagic) {
        verifier_report_string("ZwClose: not a valid handle");
        return STATUS_INVALID_PARAMETER;
    }
    h->magic = 0;
    PKTHREAD t = h->thread;
    delete h;
    release_ref(t);
    return STATUS_SUCCESS;
}

PKTHREAD KeGetCurrentThread(void) { return self(); }
PETHREAD PsGetCurrentThread(void) { return self(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    KPRIORITY old = thread->priority;
    if (priority < 0 || priority > 31) {
        verifier_report_string("KeSetPriorityThread: priority out of range");
        return old;
    }
    if (thread->state == TState::Ready) {
        // The order matters: the thread is found through its old priority, so it must leave that
        // queue before the field changes. It then joins the tail of the new queue. In other states
        // the value is only stored and counts from the next queueing or preemption check.
        unlink_ready(thread);
        thread->priority = priority;
        make_ready(thread);
    } else {
        thread->priority = priority;
    }
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

// ---- the work-item workers ---------------------------------------------------------

namespace plat::detail {

extern void run_work_item(IoWorkItem* item);

static IoWorkItem* pop_work()
{
    State& s = S();
    IoWorkItem* w = s.work_head;
    if (w) {
        s.work_head = w->queue_next;
        if (!s.work_head)
            s.work_tail = nullptr;
        w->queue_next = nullptr;
    }
    return w;
}

static void worker_main(void* arg)
{
    fiber_started();
    auto* t = (PKTHREAD)arg;
    State& s = S();
    try {
        for (;;) {
            IoWorkItem* item = pop_work();
            if (!item) {
                // exiting is looked at only when the queue is empty, so a worker finishes what is
                // queued before it ends. Otherwise it marks itself Idle, which is what
                // dispatch_work searches for, and stays off the ready queue until that function
                // wakes it.
                if (s.exiting)
                    break;
                t->state = TState::Idle;
                schedule_here();
                continue;
            }
            t->serving = true;
            run_work_item(item);
            t->serving = false;
            check_clean_exit(t, "work item on");
            if (t->base.held_count)
                check_locks_at_end(t, "work item on");
        }
    } catch (const ThreadExit&) {
        t->irql = PASSIVE_LEVEL;
        t->frame = &t->base;
    }
    terminate_self();
}

// Wakes an idle worker for the queue, or starts one when every worker is
// busy with an item (up to kMaxWorkers; past that the queue waits).
void dispatch_work()
{
    KEL_TSAN_QUIET();
    State& s = S();
    PKTHREAD idle = nullptr;
    for (PKTHREAD w : s.workers) {
        if (w->state == TState::Idle) {
            idle = w;
            break;
        }
        // A worker that is ready or running without an item will read the queue by itself, so no
        // second one is needed. If two items are queued in a row, the first call wakes a worker,
        // the second returns here and the worker takes both; should the first item block, wait_for
        // calls this function again.
        if ((w->state == TState::Ready || w->state == TState::Running) && !w->serving)
            return;  // about to look at the queue
    }
    if (idle) {
        make_ready(idle);
        return;
    }
    if (s.workers.size() >= (size_t)kMaxWorkers)
        return;
    PKTHREAD w = new_thread(TKind::Worker);
    w->priority = 12;
    w->refs++;  // the world keeps it
    s.workers.push_back(w);
    start_fiber(w, worker_main);
    make_ready(w);
}

}  // namespace plat::detail

// ---- the world ------------------------------------------------------------------

namespace plat {

extern void pool_init_world(bool fill);
extern void pool_check_world();
extern void dma_check_world();
extern void interrupts_reset_world();
extern void mdl_mapping_reset_world();
extern void sg_reset_world();
extern void timers_check_world();
namespace detail {
void wdm_check_world();
}

World::World(const WorldOptions& options)
{
    if (g_state) {
        std::fprintf(stderr, "platform: a world already exists\n");
        std::abort();
    }
    g_state = new State();
    State& s = S();
    s.options = options;
    s.ncpus = options.processors >= 2 ? 2 : 1;
    s.stress = s.ncpus == 2;
    s.rng.s = options.seed;
    g_fail_next_thread = false;
    pool_init_world(options.pool_fill);
    lock_order_reset_world();
    PKTHREAD m = new_thread(TKind::Initial);
    m->state = TState::Running;
    m->cpu = 0;
#ifdef KEL_TSAN
    m->fiber.tsan_context = __tsan_get_current_fiber();
#endif
    s.main = m;
    t_self = m;
    for (int i = 0; i < s.ncpus; i++) {
        // Each idle thread gets an extra reference and is never put on a ready queue; choose_next
        // reaches it through its processor. The initial thread gets no fiber of its own, as it
        // goes on using the stack it already runs on, and it replaces the idle thread as the one
        // running on processor 0.
        PKTHREAD idle = new_thread(TKind::Idle);
        idle->priority = 0;
        idle->cpu = i;
        idle->refs++;
        idle->state = TState::Idle;
        start_fiber(idle, idle_main);
        s.cpus[i].index = i;
        s.cpus[i].idle = idle;
        s.cpus[i].running = idle;
        s.cpus[i].halted = true;
    }
    s.cpus[0].running = m;
    kel_plat_stress_flag = s.stress ? 1 : 0;
}

// With ThreadSanitizer on, a test's steps between pumps are ordered with
// everything the processors ran in between; what runs within one pump is
// ordered only by the platform's synchronisation.
struct TestStep {
    TestStep() { KEL_TSAN_RELEASE(&detail::g_tsan_test_step); }
    ~TestStep() { KEL_TSAN_ACQUIRE(&detail::g_tsan_contexts_done); }
};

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

// The initial thread gives the processors to everything else until nothing
// can run without the clock moving.
__attribute__((always_inline)) static inline void run_ready()
{
    State& s = S();
    // This state is what choose_next and the idle loop look for when nothing else can run. The
    // call returns without the clock having been moved for the pump's sake, though threads that
    // stall in the meantime do move it.
    s.main->state = TState::PumpWait;
    schedule_here();
    s.blocked_since = -1;
}

World::~World()
{
    State& s = S();
    kel_plat_stress_flag = 0;  // teardown runs as on one processor
    TestStep step;
    run_ready();
    // Threads the driver left running are reported and ended.
    for (PKTHREAD t : std::vector<PKTHREAD>(s.threads)) {
        if (t->kind != TKind::System || t->state == TState::Terminated)
            continue;
        verifier_report("system thread T%d is still running at teardown", t->id);
    }
    for (PKTHREAD t : std::vector<PKTHREAD>(s.threads)) {
        if ((t->kind != TKind::System && t->kind != TKind::Worker) || t->state == TState::Terminated)
            continue;
        if (t->kind == TKind::Worker && t->state == TState::Idle)
            continue;
        // Blocked threads are made ready so that they resume and throw out of their wait; threads
        // already queued do so on their next turn. Leaving the wait list first keeps a later
        // signal from being handed to a thread that is ending, and a zero timeout_seq makes its
        // time-out stale.
        t->killed = true;
        if (t->waiting) {
            wait_list_remove(&t->wait.link);
            t->waiting = false;
        }
        t->timeout_seq = 0;
        if (t->state == TState::Blocked)
            make_ready(t);
    }
    run_ready();
    // Retire the work-item workers.
    s.exiting = true;
    // Pending DPCs, interrupts and work items are dropped before the workers are woken. They find
    // an empty queue with exiting set and end without running any more driver code.
    s.dpc_head = s.dpc_tail = nullptr;
    s.isrs.clear();
    s.isr_next = 0;
    s.work_head = s.work_tail = nullptr;
    for (PKTHREAD w : s.workers)
        if (w->state == TState::Idle)
            make_ready(w);
    run_ready();
    reap_fibers();
    KEL_TSAN_ACQUIRE(&detail::g_tsan_contexts_done);  // every context is done

    timers_check_world();
    for (IoWorkItem* w = s.work_items; w;) {
        IoWorkItem* next = w->next;
        verifier_report("I/O work item #%llu was never freed", (unsigned long long)w->id);
        untrack_object(w);
        delete w;
        w = next;
    }
    s.work_items = nullptr;
    for (PKTHREAD t : std::vector<PKTHREAD>(s.threads)) {
        // System threads whose references were all returned were deleted when they ended, so one
        // still listed here was kept by an unclosed handle, by an unreturned reference or by not
        // having ended.
        if (t->kind == TKind::System) {
            verifier_report("thread object T%d still has %d reference(s) at teardown", t->id, (int)t->refs);
        }
        // An ended thread's stack went with the ended fibers already.
        if (t->fiber.mapping && t->state != TState::Terminated)
            fiber_destroy(&t->fiber);
        untrack_object(t);
        delete t;
    }
    s.threads.clear();
    interrupts_reset_world();
    mdl_mapping_reset_world();
    sg_reset_world();
    detail::registry_reset_world();
    detail::named_events_reset_world();
    detail::io_ports_reset_world();
    detail::wdm_check_world();
    dma_check_world();
    pool_check_world();
    lock_order_reset_world();
    t_self = nullptr;
    delete g_state;
    g_state = nullptr;
}

bool world_exists() { return g_state != nullptr; }

void mark_shared_field(const volatile void* field, size_t size)
{
    KEL_TSAN_QUIET();
    S().shared_fields.emplace_back((const char*)field, size);
}

int64_t now_100ns() { return S().clock; }
int64_t now_us() { return S().clock / 10; }
void set_performance_frequency(int64_t hz) { S().perf_frequency = hz < 0 ? 0 : hz; }
int64_t now_ms() { return S().clock / 10000; }

void pump()
{
    require_main("pump");
    TestStep step;
    run_ready();
}

void run_until_100ns(int64_t t)
{
    require_main("run_until");
    TestStep step;
    State& s = S();
    // The clock goes from one event to the next and everything ready runs at each stop, so threads
    // see the time of the event that woke them. With t = 1000 and events at 400 and 1000, the
    // stops are 400 and 1000, and an event due exactly at t is included.
    for (;;) {
        run_ready();
        int64_t due = next_due();
        if (due > t)
            break;
        advance_clock(due);
    }
    if (s.clock < t)
        s.clock = t;  // no event falls in between: nothing new to run
}

void run_for_us(int64_t us) { run_until_100ns(S().clock + us * 10); }
void run_for_ms(int64_t ms) { run_until_100ns(S().clock + ms * 10000); }

// True means that no timer, time-out or device event is left; threads that wait without a time-out
// do not count against it. A periodic timer is armed again at each expiry, so while one is active
// the answer is false once its next expiry lies past the limit.
bool quiesce(int64_t max_ms)
{
    require_main("quiesce");
    TestStep step;
    State& s = S();
    int64_t limit = s.clock + max_ms * 10000;
    for (;;) {
        run_ready();
        int64_t due = next_due();
        if (due == LLONG_MAX)
            return true;
        if (due > limit) {
            s.clock = limit;
            return false;
        }
        advance_clock(due);
    }
}

std::vector<std::string> trace() { return S().trace; }

int processors() { return S().ncpus; }
int current_processor() { return S().cur; }

void fail_next_thread_creation() { g_fail_next_thread = true; }

uint64_t schedule_device_event(int64_t due_100ns, std::function<void()> fn)
{
    State& s = S();
    // The key comes from the same counter as timer and time-out sequence numbers, so events due at
    // the same moment fire in the order they were armed whatever their kind. It also serves as the
    // id for cancelling.
    const uint64_t key = s.event_seq++;
    {
        KEL_TSAN_QUIET();
        s.device_events.emplace(key, std::move(fn));
    }
    KEL_TSAN_RELEASE(&detail::g_tsan_bus);  // seen by the device as it acts
    // A due time in the past is moved up to the present. The action does not run inside this call;
    // it waits until the clock is next advanced or the due events are next fired.
    heap_push(due_100ns > s.clock ? due_100ns : s.clock, key, &g_device_event_tag, EventKind::DeviceEvent);
    return key;
}

// Only the map entry is removed. The heap entry stays behind and is discarded as stale once it
// reaches the root. The result is false for an event that has already run, because its entry was
// erased before the action started.
bool cancel_device_event(uint64_t id) { return world_exists() && S().device_events.erase(id) != 0; }

size_t pending_device_events() { return S().device_events.size(); }

size_t live_threads()
{
    size_t n = 0;
    for (PKTHREAD t : S().threads)
        if (t->kind == TKind::System && t->state != TState::Terminated)
            n++;
    return n;
}

KPRIORITY thread_priority(PKTHREAD thread) { return thread->priority; }
int thread_id(PKTHREAD thread) { return thread->id; }

}  // namespace plat
