// Private state of the platform stand-in, shared by its implementation files.
// Everything runs on the one OS thread that created the world (platform
// threads are fibers), so the state needs no OS lock.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fiber.h"
#include "platform/sim_control.h"

namespace plat::detail {

enum class TState : uint8_t { Ready, Running, Blocked, PumpWait, Idle, Terminated };
enum class TKind : uint8_t { Initial, System, Worker, Idle };

struct WaitBlock {
    LIST_ENTRY link;
    PKTHREAD thread;
    DISPATCHER_HEADER* object;
};

struct ThreadExit {
    NTSTATUS status;
};

enum class LockKind : uint8_t { Spin, Mutex, GuardedMutex, ReadWrite };

// A lock held by an execution context, with where it was taken.
struct HeldLock {
    const void* lock;
    void* site;
    LockKind kind;
};

// One execution context on a thread's stack: the thread's own code, or an
// interrupt or deferred routine run on it. Spin locks belong to the context
// that took them.
struct Frame {
    static constexpr int kMaxHeld = 16;
    Frame* outer = nullptr;
    PKTHREAD thread = nullptr;
    KIRQL floor = PASSIVE_LEVEL;     // lowest level the context may return to
    uint8_t held_count = 0;          // entries of held in use
    uint16_t untracked = 0;          // locks held past kMaxHeld
    HeldLock held[kMaxHeld];
};

}  // namespace plat::detail

// The kernel's thread object. The dispatcher header comes first so that a
// wait can treat it like any other dispatcher object (signalled at exit).
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    int id = 0;
    KIRQL irql = PASSIVE_LEVEL;
    KPRIORITY priority = 8;
    plat::detail::TState state = plat::detail::TState::Ready;
    plat::detail::TKind kind = plat::detail::TKind::System;
    bool killed = false;
    bool waiting = false;
    bool serving = false;           // a worker running a work item
    int cpu = -1;                   // processor while Running
    LONG refs = 0;                  // object references, the running thread holds one
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    plat::detail::WaitBlock wait{};
    const char* wait_call = nullptr;  // the call the thread last blocked in,
    void* wait_site = nullptr;        // and where it was called from
    uint64_t timeout_seq = 0;       // key of the pending time-out, 0 when none
    NTSTATUS wait_status = STATUS_SUCCESS;
    int64_t quantum_start = 0;
    PKTHREAD next_ready = nullptr;  // ready-queue link
    plat::detail::Fiber fiber;
    plat::detail::Frame base;       // the thread's own context
    plat::detail::Frame* frame = nullptr;  // innermost context on its stack
};

namespace plat::detail {

// A deferred procedure call object: queued at most once at a time, taken off
// the queue before its routine runs (so the routine may queue it again).
struct Dpc {
    Dpc* next = nullptr;
    bool queued = false;
    void (*run)(Dpc* dpc) = nullptr;
    void* owner = nullptr;
    ULONG message_id = 0;
};

struct Interrupt;

struct PendingIsr {
    Interrupt* interrupt;
    ULONG message_id;
};

enum class EventKind : uint8_t { TimerExpiry, ThreadTimeout, DeviceEvent };

// Entry of the timed-event heap. An entry whose seq no longer matches its
// object's is stale (the timer was re-armed or cancelled, the wait ended)
// and is dropped when it reaches the top.
struct HeapEntry {
    int64_t due;
    uint64_t seq;
    void* object;
    EventKind kind;
};

constexpr ULONG kTimerMagic = 0x524D4954;     // "TIMR"
constexpr ULONG kWorkItemMagic = 0x4D544957;  // "WITM"
constexpr ULONG kDeadMagic = 0xDEADDEAD;

struct NdisTimer {
    ULONG magic = kTimerMagic;
    uint64_t id = 0;
    ULONG tag = 0;
    PNDIS_TIMER_FUNCTION function = nullptr;
    PVOID context = nullptr;
    uint64_t seq = 0;          // heap key while queued, 0 when not
    Dpc dpc;
    bool coalescable = false;
    ULONG tolerance_ms = 0;
    LONG period_ms = 0;
    int64_t due = 0;
    uint64_t set_count = 0;
    uint64_t expiries = 0;
    int running = 0;           // routines of this timer running now
    bool freed = false;        // freed while a routine ran; released after it
    NdisTimer* prev = nullptr; // list of live timers
    NdisTimer* next = nullptr;
};

struct IoWorkItem {
    ULONG magic = kWorkItemMagic;
    uint64_t id = 0;
    NDIS_HANDLE owner = nullptr;
    NDIS_IO_WORKITEM_FUNCTION routine = nullptr;
    PVOID context = nullptr;
    bool queued = false;
    int running = 0;           // runs of its routine now: it may queue itself again
    bool freed = false;        // freed while a routine ran; released after the last
    IoWorkItem* queue_next = nullptr;
    IoWorkItem* prev = nullptr;  // list of live work items
    IoWorkItem* next = nullptr;
};

struct MmioRegion {
    uintptr_t base;
    size_t size;
    MmioDevice* device;
};

struct Processor {
    int index = 0;
    PKTHREAD running = nullptr;        // thread this processor executes (its idle thread when none)
    PKTHREAD idle = nullptr;
    bool halted = true;                // idle with nothing to do
    volatile KSPIN_LOCK* spinning_on = nullptr;  // lock held on the other processor it waits for
};

// Small deterministic generator for the stress mode's choices.
struct Rng {
    uint64_t s = 0;
    uint64_t next()
    {
        s += 0x9E3779B97F4A7C15ull;
        uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    bool chance(unsigned percent) { return next() % 100 < percent; }
};

struct State {
    WorldOptions options;
    bool stress = false;             // two processors, seeded interleaving
    Rng rng;
    Processor cpus[2];
    int ncpus = 1;
    int cur = 0;                     // processor executing now
    PKTHREAD main = nullptr;

    // Ready threads: one FIFO per priority, a bit per non-empty one.
    PKTHREAD ready_head[32] = {};
    PKTHREAD ready_tail[32] = {};
    uint32_t ready_bits = 0;

    Dpc* dpc_head = nullptr;
    Dpc* dpc_tail = nullptr;
    std::vector<PendingIsr> isrs;    // interrupts waiting for delivery, oldest first
    size_t isr_next = 0;

    std::vector<HeapEntry> heap;     // timed events, earliest due on top
    size_t heap_live = 0;
    uint64_t event_seq = 1;
    // Simulated devices' timed events by their heap key; erased when fired or cancelled.
    std::unordered_map<uint64_t, std::function<void()>> device_events;
    int64_t clock = 0;               // 100-ns units
    int64_t perf_frequency = 10000000; // KeQueryPerformanceCounter's counts per second; 0: no counter
    int64_t blocked_since = -1;      // clock when auto-advance began
    int deadlocks = 0;               // deadlocks reported
    int next_thread_id = 1;
    std::vector<PKTHREAD> threads;   // every thread object not yet deleted
    std::vector<Fiber> dead_fibers;  // stacks of ended threads, released later
    bool exiting = false;

    // Work items.
    IoWorkItem* work_head = nullptr;
    IoWorkItem* work_tail = nullptr;
    std::vector<PKTHREAD> workers;
    uint64_t next_work_item_id = 1;
    IoWorkItem* work_items = nullptr;  // live list
    size_t work_item_count = 0;

    // Timers.
    uint64_t next_timer_id = 1;
    NdisTimer* timers = nullptr;       // live list
    size_t timer_count = 0;

    // Trace.
    std::vector<std::string> trace;

    // Fields a test marked as shared (the stress mode switches at their
    // annotated accesses).
    std::vector<std::pair<const char*, size_t>> shared_fields;
};

extern State* g_state;
// Constant-initialised: a use needs no check for a dynamic initialiser.
extern constinit thread_local PKTHREAD t_self;
inline State& S() { return *g_state; }
inline bool world_alive() { return g_state != nullptr; }

constexpr int kMaxWorkers = 8;

inline bool tracing() { return S().options.trace; }
void trace_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define PLAT_TRACE(...)                                      \
    do {                                                     \
        if (::plat::detail::tracing())                       \
            ::plat::detail::trace_printf(__VA_ARGS__);       \
    } while (0)

// The running thread; aborts on an OS thread the platform does not know.
[[noreturn]] void unknown_thread();
inline PKTHREAD self()
{
    PKTHREAD t = t_self;
    if (__builtin_expect(!t, 0))
        unknown_thread();
    return t;
}

// Scheduler primitives.
void make_ready(PKTHREAD t, bool front = false);
// The running thread, whose state has been set to something other than
// Running, gives up its processor. Returns when it runs again.
void schedule();
// Runs delivered interrupts and queued DPCs the running context's level
// allows, on its own stack.
void run_pending_inline();
// A scheduling point of the running thread: pending routines run, a
// higher-priority thread (or, with quantum, an equal one whose turn it is)
// takes the processor.
void preempt_point(bool quantum);
// Interrupts raised and not yet delivered.
inline bool isr_pending() { return S().isr_next < S().isrs.size(); }
// Whether lowering the running context to `level` lets anything run: below
// DISPATCH, what preempt_point would run or switch to (an interrupt, a
// queued DPC, a ready thread); below the device level, what
// run_pending_inline would deliver (an interrupt). Usually nothing, and the
// level is lowered without a call.
__attribute__((always_inline)) inline bool held_off_work(KIRQL level)
{
    if (level < DISPATCH_LEVEL)
        return isr_pending() || S().dpc_head || S().ready_bits;
    return level < KEL_SIM_DIRQL && isr_pending();
}
void advance_clock(int64_t to);
void heap_forget(void* object);
PKTHREAD new_thread(TKind kind);
void heap_push(int64_t due, uint64_t seq, void* object, EventKind kind);
void queue_dpc(Dpc* dpc);
bool dpc_pending();
void dequeue_dpc(Dpc* dpc);
void queue_isr(Interrupt* in, ULONG message_id);
void drop_isrs(Interrupt* in);
void dispatch_work();

// Stress mode: a point where the scheduler may interleave, named by `site`.
void stress_point_slow(void* site);
__attribute__((always_inline)) inline void stress_point(void* site)
{
    if (__builtin_expect(kel_plat_stress_flag, 0))
        stress_point_slow(site);
}
// The same, named by the return address of the function it stands in.
#define PLAT_STRESS_POINT() ::plat::detail::stress_point(__builtin_return_address(0))
// Waits, in stress mode, while a lock is held on the other processor.
// False when the holder cannot run (it is on this processor or waits).
bool spin_while_held_elsewhere(volatile KSPIN_LOCK* lock, const Frame* owner);
// Waits, in the stress mode, while busy(arg) holds and the other processor
// can move. False when it stopped because the other processor cannot.
bool spin_while(bool (*busy)(const void* arg), const void* arg);

// Held locks and lock order. note_order checks the order of a lock about to
// be taken against those the context holds; push_held records it as held.
void note_order_slow(const void* lock, void* site);
void note_released_slow(const void* lock);
void release_held_slow(Frame* frame, const char* what);

// Orders already recorded (a lock taken while another was held), by a hash of
// the pair: the same few nestings, taken again and again, are found here
// inline. A slot keeps the last pair that hashed to it; a miss only costs the
// out-of-line check, which fills it again.
struct KnownOrders {
    static constexpr size_t kSlots = 512;
    struct Pair {
        const void* held;
        const void* taken;
    };
    Pair slot[kSlots];
    static size_t index(const void* held, const void* taken)
    {
        const uintptr_t h = (uintptr_t)held * 0x9E3779B97F4A7C15ull ^ (uintptr_t)taken * 0xC2B2AE3D27D4EB4Full;
        return (size_t)(h >> 40) % kSlots;
    }
    bool has(const void* held, const void* taken) const
    {
        const Pair& p = slot[index(held, taken)];
        return p.held == held && p.taken == taken;
    }
    void put(const void* held, const void* taken) { slot[index(held, taken)] = Pair{held, taken}; }
    void drop(const void* held, const void* taken)
    {
        if (has(held, taken))
            slot[index(held, taken)] = Pair{};
    }
};
extern constinit KnownOrders g_known_orders;

// Whether every lock the context holds was held before while `lock` was
// taken: then there is nothing to learn or report.
inline bool orders_known(const Frame* f, const void* lock)
{
    for (int i = 0; i < f->held_count; i++) {
        const void* h = f->held[i].lock;
        if (h != lock && !g_known_orders.has(h, lock))
            return false;
    }
    return true;
}
inline void note_order(const void* lock, void* site)
{
    PKTHREAD me = t_self;
    if (me && !orders_known(me->frame, lock))
        note_order_slow(lock, site);
}
inline void push_held(Frame* f, const void* lock, LockKind kind, void* site)
{
    if (__builtin_expect(f->held_count < Frame::kMaxHeld, 1))
        f->held[f->held_count++] = HeldLock{lock, site, kind};
    else
        f->untracked++;
}
inline void push_held(const void* lock, LockKind kind, void* site)
{
    if (PKTHREAD me = t_self)
        push_held(me->frame, lock, kind, site);
}
inline void note_acquired(const void* lock, LockKind kind, void* site)
{
    note_order(lock, site);
    push_held(lock, kind, site);
}
// The usual case, the last lock taken goes first, inline; any other order
// searches the thread's contexts.
inline void pop_held(Frame* f, const void* lock)
{
    if (__builtin_expect(f->held_count != 0 && f->held[f->held_count - 1].lock == lock, 1))
        f->held_count--;
    else
        note_released_slow(lock);
}
inline void note_released(const void* lock)
{
    if (PKTHREAD me = t_self)
        pop_held(me->frame, lock);
}
// Reports and releases the spin locks a routine or thread still holds as it
// returns.
inline void release_held_on_exit(Frame* frame, const char* what)
{
    if (frame->held_count != 0 || frame->untracked != 0)
        release_held_slow(frame, what);
}

// An interrupt or deferred routine run on the running thread's stack, at
// its level, in a context of its own; the destructor checks how it returned
// and gives the thread back its level.
class RoutineFrame {
public:
    RoutineFrame(KIRQL level, const char* what) : me_(t_self), saved_(me_->irql), level_(level), what_(what)
    {
        frame_.outer = me_->frame;
        frame_.thread = me_;
        frame_.floor = level;
        me_->frame = &frame_;
        me_->irql = level;
    }
    ~RoutineFrame()
    {
        if (me_->irql != level_)
            plat::verifier_report("%s returned at interrupt level %u instead of %u", what_, me_->irql, level_);
        release_held_on_exit(&frame_, what_);
        me_->frame = frame_.outer;
        me_->irql = saved_;
    }
    RoutineFrame(const RoutineFrame&) = delete;
    RoutineFrame& operator=(const RoutineFrame&) = delete;

private:
    PKTHREAD me_;
    KIRQL saved_;
    KIRQL level_;
    const char* what_;
    Frame frame_;
};
void forget_lock(const void* lock);
void lock_order_reset_world();
std::string describe_site(void* site);

// Verifier and pool internals.
void verifier_report_string(const std::string& text);
// File objects of the I/O manager (io_manager.cpp): true when object is one.
bool reference_file_object(PVOID object);
bool release_file_object(PVOID object);
void io_manager_check_world();
using plat::verifier_report;
// Blocks of 64 KB and more, kept for reuse when freed (pool.cpp): whether
// `bytes` is one, and taking and giving back one of `bytes` aligned to `align`.
bool big_block(size_t bytes);
void* big_take(size_t bytes, size_t align);
void big_give(void* block, size_t bytes, size_t align);
void* pool_alloc(size_t size, ULONG tag, bool paged);
void pool_free(void* block, const char* caller, bool check_tag, ULONG tag);
inline void pool_free(void* block, const char* caller) { pool_free(block, caller, false, 0); }
void track_object(void* object, size_t size, ULONG tag);
bool untrack_object(void* object);
// Allocation attempts so far, and whether any failure injection is armed.
extern uint64_t g_alloc_attempts;
extern bool g_fail_armed;
bool inject_failure_armed(ULONG tag);
// Records an allocation failure injection made fail, with the stack that asked
// (what: "pool", "shared memory"; attempt 0 where no count applies).
void note_failed_allocation(const char* what, ULONG tag, uint64_t attempt);
// Decides whether this allocation attempt fails (called for every attempt).
inline bool inject_failure(ULONG tag)
{
    g_alloc_attempts++;
    return __builtin_expect(g_fail_armed, 0) && inject_failure_armed(tag);
}
std::string tag_text(ULONG tag);
void record_stall(ULONG microseconds);
void deliver_isr(const PendingIsr& isr);
// ZwClose of a registry key handle: false when the handle is not one.
bool close_key_handle(HANDLE handle);
void registry_reset_world();
// ZwClose of a named event's handle: false when the handle is not one.
bool close_event_handle(HANDLE handle);
void named_events_reset_world();
void io_ports_reset_world();

}  // namespace plat::detail
