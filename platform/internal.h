// Private state of the platform stand-in, shared by its implementation files.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sim_control.h"

namespace plat::detail {

enum class TState { Ready, Running, Blocked, PumpWait, Idle, Terminated };

// Key of a timed event: due time, then order of creation.
using EventKey = std::pair<int64_t, uint64_t>;

struct NdisTimer;
struct IoWorkItem;

struct WaitBlock {
    LIST_ENTRY link;
    PKTHREAD thread;
    DISPATCHER_HEADER* object;
};

struct ThreadExit {
    NTSTATUS status;
};

}  // namespace plat::detail

// The kernel's thread object. The dispatcher header comes first so that a
// wait can treat it like any other dispatcher object (signalled at exit).
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    int id = 0;
    KIRQL irql = PASSIVE_LEVEL;
    KIRQL floor = PASSIVE_LEVEL;    // lowest level the running context may return to
    KPRIORITY priority = 8;
    plat::detail::TState state = plat::detail::TState::Ready;
    std::condition_variable cv;
    bool is_main = false;
    bool is_dpc = false;
    bool is_worker = false;
    bool killed = false;
    LONG refs = 0;                  // object references, the running thread holds one
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    plat::detail::WaitBlock wait{};
    bool waiting = false;
    bool has_timeout = false;
    plat::detail::EventKey timeout_key{};
    NTSTATUS wait_status = STATUS_SUCCESS;
    int64_t quantum_start = 0;
};

namespace plat::detail {

constexpr UCHAR kTypeNotificationEvent = 0;
constexpr UCHAR kTypeSynchronizationEvent = 1;
constexpr UCHAR kTypeMutex = 2;
constexpr UCHAR kTypeSemaphore = 5;
constexpr UCHAR kTypeThread = 6;
constexpr UCHAR kTypeGuardedMutex = 100;

struct Interrupt;

struct Dpc {
    NdisTimer* timer;          // a timer expiry, or
    Interrupt* interrupt;      // an interrupt's deferred routine
    ULONG message_id;
};

struct PendingIsr {
    Interrupt* interrupt;
    ULONG message_id;
};

struct Event {
    enum Kind { TimerExpiry, ThreadTimeout } kind;
    NdisTimer* timer;
    PKTHREAD thread;
};

struct NdisTimer {
    uint64_t id;
    ULONG tag;
    PNDIS_TIMER_FUNCTION function;
    PVOID context;
    bool queued = false;       // in the timer queue
    int dpc_pending = 0;       // expiries waiting for the DPC
    EventKey key{};
    bool coalescable = false;
    ULONG tolerance_ms = 0;
    LONG period_ms = 0;
    int64_t due = 0;
    uint64_t set_count = 0;
    bool freed = false;
};

struct IoWorkItem {
    uint64_t id;
    NDIS_HANDLE owner;
    NDIS_IO_WORKITEM_FUNCTION routine = nullptr;
    PVOID context = nullptr;
    bool queued = false;
    bool running = false;
    bool freed = false;
};

struct MmioRegion {
    uintptr_t base;
    size_t size;
    MmioDevice* device;
};

struct State {
    std::mutex mu;
    WorldOptions options;
    PKTHREAD current = nullptr;
    PKTHREAD main = nullptr;
    PKTHREAD dpc_thread = nullptr;
    std::deque<PKTHREAD> ready[32];
    std::deque<Dpc> dpcs;
    std::deque<PendingIsr> isrs;
    std::map<EventKey, Event> events;
    uint64_t event_seq = 0;
    int64_t clock = 0;               // 100-ns units
    int64_t blocked_since = 0;       // clock when auto-advance began
    int next_thread_id = 1;
    std::vector<PKTHREAD> threads;   // every thread object not yet deleted
    std::vector<std::thread> os_threads;
    bool exiting = false;

    // Work items.
    std::deque<IoWorkItem*> work_queue;
    std::vector<PKTHREAD> workers;
    uint64_t next_work_item_id = 1;
    std::unordered_map<IoWorkItem*, std::unique_ptr<IoWorkItem>> work_items;

    // Timers.
    uint64_t next_timer_id = 1;
    std::unordered_map<NdisTimer*, std::unique_ptr<NdisTimer>> timers;

    // Trace.
    std::vector<std::string> trace;
};

State& S();
bool world_alive();

// Scheduler primitives, all called with S().mu held.
void make_ready(PKTHREAD t, bool front = false);
void reschedule(std::unique_lock<std::mutex>& lk);
void fire_due_events_locked();
void advance_clock_locked(int64_t to);
void add_trace(const std::string& line);
void preempt_point(std::unique_lock<std::mutex>& lk, bool quantum);
PKTHREAD self();

// Verifier and pool internals.
void verifier_report_string(const std::string& text);
void* pool_alloc(size_t size, ULONG tag, bool paged);
void pool_free(void* block, const char* caller);
void track_object(void* object, size_t size, ULONG tag);
bool untrack_object(void* object);
bool inject_failure(ULONG tag);
void pool_reset_world();
std::string tag_text(ULONG tag);
void record_stall(ULONG microseconds);
void dispatch_work_locked();
void run_isr(std::unique_lock<std::mutex>& lk, const PendingIsr& isr);
void run_interrupt_dpc(std::unique_lock<std::mutex>& lk, const Dpc& dpc);

}  // namespace plat::detail
