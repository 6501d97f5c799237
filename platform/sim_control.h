// Control side of the platform stand-in, for tests, the simulated hardware
// and the runner (never for driver code): the world's life, the virtual
// clock and scheduler, the verifier, pool accounting with failure injection,
// captured debug output and the memory-mapped register map.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ndis_api.h"

namespace plat {

// One simulated machine: one processor by default, one virtual clock. The
// thread that creates it becomes the machine's initial system thread
// (PASSIVE level); every platform thread runs on that OS thread. Only one
// world exists at a time. Its destruction ends every platform thread,
// reports threads still running, timers and work items still allocated and
// pool blocks still outstanding through the verifier.
//
// With two processors (the stress mode) the seed drives the interleaving: at
// every platform call below the device level (lock acquire and release,
// interlocked operation, register access, pool call, stall) the scheduler
// may deliver a pending interrupt, let the other processor run (a queued
// DPC, a ready thread, or what it was doing), or switch threads. The same
// seed gives the same run.
struct WorldOptions {
    bool trace = false;                 // record scheduling events (trace())
    int64_t auto_advance_limit_ms = 3600 * 1000;  // virtual time a blocked run may skip
    int processors = 1;                 // 1, or 2 for the stress mode
    uint64_t seed = 0;                  // the stress mode's choices
    bool pool_fill = true;              // the verifier fills new pool blocks with 0xA5 (the
                                        // kernel leaves them as they were)
};

class World {
public:
    explicit World(const WorldOptions& options = WorldOptions());
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;
};

bool world_exists();

// ---- clock and scheduler --------------------------------------------------
int64_t now_100ns();
int64_t now_us();
int64_t now_ms();

// Runs everything that is ready (DPCs, threads, work items) until nothing is,
// without moving the clock.
void pump();
// Advances the clock to the given time, firing timers and time-outs in order
// and running what becomes ready at each step.
void run_until_100ns(int64_t t);
void run_for_us(int64_t us);
void run_for_ms(int64_t ms);
// Runs and advances the clock until nothing is runnable and no timed event is
// pending, or until max_ms of virtual time has passed. True when idle.
bool quiesce(int64_t max_ms = 60 * 1000);

// Simulated devices' own timed work (a frame ending its airtime, a delayed
// status): fn runs once the clock reaches due_100ns (never inside this call,
// even when that time has passed: at the next clock step or run), at the
// device level, outside every driver routine; an interrupt it raises is
// delivered at the next scheduling point. quiesce waits for these too.
uint64_t schedule_device_event(int64_t due_100ns, std::function<void()> fn);
// False when it already ran or was cancelled (or the world is gone).
bool cancel_device_event(uint64_t id);
size_t pending_device_events();

// The frequency KeQueryPerformanceCounter reports (10 MHz in a new world;
// its value counts at that rate on the virtual clock). 0: a counter
// without a frequency, whose value stays 0.
void set_performance_frequency(int64_t hz);

// Scheduling trace (when WorldOptions::trace is set): one line per event.
std::vector<std::string> trace();
// Number of simulated processors, and the one running the caller.
int processors();
int current_processor();

// ---- verifier --------------------------------------------------------------
using VerifierSink = std::function<void(const std::string&)>;
// The sink receives every report; the default prints to stderr.
void set_verifier_sink(VerifierSink sink);
std::vector<std::string> verifier_reports();
void clear_verifier_reports();
void verifier_report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- pool accounting and failure injection ---------------------------------
size_t outstanding_allocations();
// Entries lookaside lists keep for reuse (counted in the allocations above).
size_t lookaside_kept_entries();
size_t outstanding_allocations_with_tag(ULONG tag);
uint64_t allocation_count();          // allocations attempted so far
std::string leak_report();            // one line per outstanding block
// The n-th allocation from now (1 = the next) fails; 0 switches it off.
void fail_nth_allocation(uint64_t n);
// Every allocation with this tag fails while set.
void fail_allocations_with_tag(ULONG tag, bool on);
// The n-th allocation with this tag from now fails (1 = the next); 0 switches it off.
void fail_nth_allocation_with_tag(ULONG tag, uint64_t n);
// The next thread creation fails with STATUS_INSUFFICIENT_RESOURCES.
void fail_next_thread_creation();
void clear_failure_injection();
// The allocations failure injection made fail in this world (the last 64,
// oldest first; shared memory's too), each named by its tag and by the
// call site that asked: the first frames outside the platform and the OS
// layer's allocator, innermost first ("fn (file:line) <- caller ..."). What
// the driver sees does not change.
struct FailedAllocation {
    uint64_t attempt = 0;   // allocation_count() at it (shared memory: its own count)
    ULONG tag = 0;          // 0 for shared memory
    std::string tag_text;   // the tag's letters, or "shared memory"
    std::string site;
};
std::vector<FailedAllocation> failed_allocations();
void clear_failed_allocations();
// The n-th MDL mapping from now fails (1 = the next); 0 switches it off.
void fail_nth_mdl_mapping(uint64_t n);
// Every MDL mapping fails while set.
void fail_mdl_mappings(bool on);

// ---- debug output ------------------------------------------------------------
struct DebugPrint {
    ULONG component;
    ULONG level;
    std::string format;
    std::string text;
};
void capture_debug_prints(bool on);
std::vector<DebugPrint> debug_prints();
void clear_debug_prints();

// ---- busy waits ------------------------------------------------------------
void record_stalls(bool on);
std::vector<ULONG> stalls();

// ---- introspection -----------------------------------------------------------
struct TimerInfo {
    bool valid;
    bool queued;           // in the timer queue, not yet expired
    bool coalescable;      // last armed with NdisSetCoalescableTimerObject
    ULONG tolerance_ms;
    int64_t due_100ns;     // absolute due time of the last arming
    uint64_t set_count;
    uint64_t expiries;     // times it fell due (its DPC runs once for several)
};
TimerInfo timer_info(NDIS_HANDLE timer_object);
size_t live_timer_objects();
size_t live_work_items();
size_t live_threads();     // driver-created system threads not yet ended
KPRIORITY thread_priority(PKTHREAD thread);
int thread_id(PKTHREAD thread);

// ---- memory-mapped devices ---------------------------------------------------
class MmioDevice {
public:
    virtual ~MmioDevice() = default;
    virtual uint32_t mmio_read32(uint32_t offset) = 0;
    virtual void mmio_write32(uint32_t offset, uint32_t value) = 0;
};
// Reserves an address range the driver reaches only through the register
// access calls; a direct dereference faults. Returns the base address.
volatile ULONG* map_mmio(MmioDevice* device, size_t size);
void unmap_mmio(volatile ULONG* base);

// ---- the host system-on-chip ------------------------------------------------------
class HostSoc {
public:
    virtual ~HostSoc() = default;
    virtual bool soc_read32(uint32_t address, uint32_t* value) = 0;
    virtual bool soc_write32(uint32_t address, uint32_t value) = 0;
};
// The host system-on-chip the HalRead/WriteHostSocRegister calls reach; null
// (the default) for a plain PC host.
void set_host_soc(HostSoc* soc);

// ---- I/O space ---------------------------------------------------------------------
class IoPortDevice {
public:
    virtual ~IoPortDevice() = default;
    virtual uint32_t port_read32(uint32_t port) = 0;
    virtual void port_write32(uint32_t port, uint32_t value) = 0;
};
// Routes the ports [base, base + count) to the device until unmapped.
void map_io_ports(IoPortDevice* device, uint32_t base, uint32_t count);
void unmap_io_ports(IoPortDevice* device);

// ---- registry ----------------------------------------------------------------------
// Values of the simulated registry, by key path (as a driver entry receives
// it) and value name; any type and bytes.
void set_registry_value(const std::u16string& key, const std::u16string& name, ULONG type,
                        const std::vector<uint8_t>& data);
void set_registry_dword(const std::u16string& key, const std::u16string& name, ULONG value);
void remove_registry_value(const std::u16string& key, const std::u16string& name);
// Every ZwOpenKey so far: the key path and the access asked for.
struct KeyOpen {
    std::u16string key;
    ACCESS_MASK access;
    ULONG attributes;
};
std::vector<KeyOpen> registry_opens();
size_t open_key_handles();

// ---- adapters: configuration space and interrupt line ------------------------
class ConfigSpace {
public:
    virtual ~ConfigSpace() = default;
    virtual uint32_t config_read(uint32_t offset, void* buffer, uint32_t length) = 0;
    virtual uint32_t config_write(uint32_t offset, const void* buffer, uint32_t length) = 0;
};
// Binds an NDIS miniport adapter handle to its simulated PCI function: the
// configuration space NdisMGetBusData reaches and the interrupt line that
// NdisMRegisterInterruptEx connects. With message_based the system grants
// message-signalled interrupts (that many messages) to a miniport that
// supports them; NdisMRegisterInterruptEx writes the choice back.
void register_adapter_device(NDIS_HANDLE adapter, ConfigSpace* config, int interrupt_line,
                             bool message_based = false, ULONG messages = 1);
void unregister_adapter_device(NDIS_HANDLE adapter);
// The device asserts its interrupt (one delivery per call). The interrupt
// routine runs at KEL_SIM_DIRQL as soon as the processor runs below the
// device level (DISPATCH included): at once when the caller does, else when
// the level drops. Its DPC is queued once however many deliveries ask for it
// before it runs.
void raise_interrupt(int line, ULONG message_id = 0);
size_t interrupts_delivered(int line);
// The characteristics a registered interrupt was connected with, as written
// back to the miniport; false for an unknown handle.
bool interrupt_characteristics(NDIS_HANDLE interrupt, NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* out);

}  // namespace plat
