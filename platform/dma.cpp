// Shared memory and the bus-address map. Regions lie in one array sorted by
// bus address; new regions take the first gap at or after a moving cursor, so
// a freed address is not handed out again at once (stale device accesses
// then fault instead of landing in someone else's buffer).
//
// The cursor only climbs until the bus space runs out, so nearly every
// mapping lands above all others and is appended, and a frame's
// scatter-gather mappings are mostly unmapped in the order they were made.
// An unmapped region therefore stays as a dead slot instead of closing the
// gap at once; dead slots go in one sweep once they outnumber the live
// regions, and before any search that could place a region among them, so
// a dead slot never overlaps a live region.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dma_map.h"
#include "platform/internal.h"
#include "platform/ndis_api.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBusFirst = 0x00100000;  // nothing below 1 MB, so 0 is never valid
constexpr uint64_t kBusEnd = 0x100000000ull;
// Dead slots tolerated before a sweep, at the least.
constexpr size_t kDeadSlack = 64;
constexpr size_t kHotPages = 256;

struct Region {
    uint64_t bus;       // bus address of va; its page is the first reserved
    uint64_t span;      // pages reserved, in bytes
    uint8_t* va;
    size_t len;
    const char* owner;  // a string that outlives the mapping (a literal)
    bool shared;        // allocated by NdisMAllocateSharedMemory
    bool live;          // false: unmapped, a dead slot

    uint64_t start() const { return bus & ~(kPage - 1); }
    uint64_t end() const { return start() + span; }
};

// Every platform thread is a fiber on the one OS thread of the world and
// nothing here lets another run, so this lock is never contended: taking it
// is one exchange and giving it back a store, where a mutex made two calls
// and two atomic operations of every device access and every mapping.
class MapLock {
public:
    void lock()
    {
        while (held_.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

struct DmaState {
    MapLock mu;
    std::vector<Region> regions;  // by bus address, live and dead
    size_t live = 0;
    size_t dead = 0;
    uint64_t cursor = kBusFirst;
    // The slot last found or mapped at a bus page, by page number modulo
    // kHotPages: a device goes back to its descriptor rings page after page
    // and reads a frame's buffer just after it was mapped. Only a hint:
    // regions never overlap, so a live slot holding the range is the answer
    // however the array has moved since.
    size_t hot[kHotPages] = {};
    uint64_t fail_at = 0;
    bool fail_all = false;
    uint64_t fail_size = 0;   // allocations of this length fail (not counted by fail_at)
    uint64_t attempts = 0;    // allocations asked for in this world
};

DmaState& D()
{
    static DmaState d;
    return d;
}

uint64_t round_up(uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

// Shared memory of `bytes` (whole pages) back to where it came from.
void free_shared(void* va, size_t bytes)
{
    if (plat::detail::big_block(bytes))
        plat::detail::big_give(va, bytes, kPage);
    else
        std::free(va);
}

// Index of the first slot starting above `at`. Halving without a branch on
// the comparison: a device's accesses and the unmaps land anywhere in the
// array, so a branch on it would be mispredicted half the time.
size_t slot_after(const DmaState& d, uint64_t at)
{
    const Region* base = d.regions.data();
    size_t n = d.regions.size();
    if (n == 0)
        return 0;
    while (n > 1) {
        const size_t half = n / 2;
        base = base[half].start() <= at ? base + half : base;
        n -= half;
    }
    return (size_t)(base - d.regions.data()) + (base->start() <= at);
}

// The slot last found for the page of `bus` (see DmaState::hot).
size_t& hot_slot(DmaState& d, uint64_t bus) { return d.hot[(bus / kPage) % kHotPages]; }

void sweep_dead(DmaState& d)
{
    if (!d.dead)
        return;
    d.regions.erase(std::remove_if(d.regions.begin(), d.regions.end(), [](const Region& r) { return !r.live; }),
                    d.regions.end());
    d.dead = 0;
}

void kill(DmaState& d, size_t i)
{
    d.regions[i].live = false;
    d.live--;
    d.dead++;
    while (!d.regions.empty() && !d.regions.back().live) {
        d.regions.pop_back();
        d.dead--;
    }
    if (d.dead > kDeadSlack && d.dead > d.live)
        sweep_dead(d);
}

// First gap of span bytes at or after `from`, below kBusEnd; 0 if none.
// *next: the index of the slot after the gap. No dead slots.
uint64_t find_gap(const DmaState& d, uint64_t from, uint64_t span, size_t* next)
{
    uint64_t at = from;
    size_t i = slot_after(d, at);
    if (i > 0 && d.regions[i - 1].end() > at)
        at = d.regions[i - 1].end();
    for (; i < d.regions.size(); i++) {
        if (at + span <= d.regions[i].start())
            break;
        at = std::max(at, d.regions[i].end());
    }
    *next = i;
    return at + span <= kBusEnd ? at : 0;
}

uint32_t map_locked(DmaState& d, void* va, size_t len, const char* owner, bool shared)
{
    if (len == 0)
        return 0;
    const uint64_t offset = reinterpret_cast<uintptr_t>(va) & (kPage - 1);
    const uint64_t span = round_up(offset + len);
    uint64_t at = d.cursor;
    size_t next = d.regions.size();
    if ((!d.regions.empty() && at < d.regions.back().end()) || at + span > kBusEnd) {
        sweep_dead(d);
        at = find_gap(d, d.cursor, span, &next);
        if (at == 0)
            at = find_gap(d, kBusFirst, span, &next);
        if (at == 0)
            return 0;
    }
    // Filled in place: a record built aside and copied in costs more than
    // the rest of the mapping.
    Region& r = next == d.regions.size() ? d.regions.emplace_back()
                                         : *d.regions.emplace(d.regions.begin() + (long)next);
    r.bus = at + offset;
    r.span = span;
    r.va = static_cast<uint8_t*>(va);
    r.len = len;
    r.owner = owner ? owner : "?";
    r.shared = shared;
    r.live = true;
    hot_slot(d, r.bus) = next;
    d.live++;
    d.cursor = at + span;
    return static_cast<uint32_t>(at + offset);
}

// The index of the region at `bus` that `match` accepts (a live one), or -1:
// the slot last found at that page first, then the one the search finds,
// remembered for the next time.
template <class Match>
long find_slot(DmaState& d, uint64_t bus, Match match)
{
    size_t& hot = hot_slot(d, bus);
    if (hot < d.regions.size() && match(d.regions[hot]))
        return (long)hot;
    const size_t i = slot_after(d, bus);
    if (i == 0 || !match(d.regions[i - 1]))
        return -1;
    hot = i - 1;
    return (long)(i - 1);
}

// The live region whose mapping starts exactly at `bus`; its index, or -1.
long find_exact(DmaState& d, uint64_t bus)
{
    return find_slot(d, bus, [bus](const Region& r) { return r.live && r.bus == bus; });
}

// The region that holds [bus, bus + len) entirely, or null.
Region* find_locked(DmaState& d, uint64_t bus, size_t len)
{
    const long i = find_slot(
        d, bus, [bus, len](const Region& r) { return r.live && bus >= r.bus && bus + len <= r.bus + r.len; });
    return i < 0 ? nullptr : &d.regions[(size_t)i];
}

void report_fault(const char* what, uint64_t bus, size_t len)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "DMA %s of %zu bytes at bus address 0x%08llx outside every mapped region", what,
                  len, (unsigned long long)bus);
    plat::detail::verifier_report_string(buf);
}

}  // namespace

namespace plat {

uint32_t dma_map(void* va, size_t len, const char* owner)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    return map_locked(d, va, len, owner, false);
}

void dma_unmap(uint32_t bus)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    const long i = find_exact(d, bus);
    if (i < 0 || d.regions[(size_t)i].shared) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "DMA unmap of bus address 0x%08x that is not a mapped region", bus);
        detail::verifier_report_string(buf);
        return;
    }
    kill(d, (size_t)i);
}

bool dma_read(uint32_t bus, void* dst, size_t len)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    Region* r = find_locked(d, bus, len);
    if (!r) {
        report_fault("read", bus, len);
        return false;
    }
    std::memcpy(dst, r->va + (bus - r->bus), len);
    return true;
}

bool dma_write(uint32_t bus, const void* src, size_t len)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    Region* r = find_locked(d, bus, len);
    if (!r) {
        report_fault("write", bus, len);
        return false;
    }
    std::memcpy(r->va + (bus - r->bus), src, len);
    return true;
}

void* dma_host_pointer(uint32_t bus, size_t len)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    Region* r = find_locked(d, bus, len);
    if (!r) {
        report_fault("access", bus, len);
        return nullptr;
    }
    return r->va + (bus - r->bus);
}

uint32_t dma_bus_address(const void* va)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    const uint8_t* p = static_cast<const uint8_t*>(va);
    for (const Region& r : d.regions) {
        if (r.live && p >= r.va && p < r.va + r.len)
            return static_cast<uint32_t>(r.bus + (p - r.va));
    }
    return 0;
}

size_t dma_regions()
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    return d.live;
}

void fail_nth_shared_memory(uint64_t n)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    d.fail_at = n;
}

uint64_t shared_memory_count()
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    return d.attempts;
}

void fail_shared_memory_of_size(uint64_t length)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    d.fail_size = length;
}

void fail_shared_memory(bool on)
{
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    d.fail_all = on;
}

// At teardown every region still mapped is reported and released (called by
// the world's destructor).
void dma_check_world()
{
    DmaState& d = D();
    std::vector<Region> left;
    {
        std::lock_guard<MapLock> g(d.mu);
        left.swap(d.regions);
        d.live = 0;
        d.dead = 0;
        d.cursor = kBusFirst;
        d.fail_at = 0;
        d.fail_all = false;
        d.fail_size = 0;
        d.attempts = 0;
    }
    for (const Region& r : left) {
        if (!r.live)
            continue;
        char buf[160];
        std::snprintf(buf, sizeof buf, "leak: %s of %zu bytes (%s) still mapped at bus 0x%08llx at teardown",
                      r.shared ? "shared memory" : "DMA mapping", r.len, r.owner, (unsigned long long)r.bus);
        detail::verifier_report_string(buf);
        if (r.shared)
            free_shared(r.va, round_up(r.len));
    }
}

}  // namespace plat

void NdisMAllocateSharedMemory(NDIS_HANDLE miniport_adapter_handle, ULONG length, BOOLEAN cached,
                               PVOID* virtual_address, PNDIS_PHYSICAL_ADDRESS physical_address)
{
    (void)miniport_adapter_handle;
    (void)cached;
    *virtual_address = nullptr;
    physical_address->QuadPart = 0;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        plat::detail::verifier_report_string("NdisMAllocateSharedMemory called above PASSIVE level");
        return;
    }
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    d.attempts++;
    if (d.fail_all || (d.fail_size != 0 && length == d.fail_size) || (d.fail_at != 0 && --d.fail_at == 0)) {
        plat::detail::note_failed_allocation("shared memory", 0, d.attempts);
        return;
    }
    if (length == 0)
        return;
    const size_t bytes = round_up(length);
    const bool big = plat::detail::big_block(bytes);
    void* va = big ? plat::detail::big_take(bytes, kPage) : std::aligned_alloc(kPage, bytes);
    if (!va)
        return;
    std::memset(va, 0, bytes);
    const uint32_t bus = map_locked(d, va, length, "shared memory", true);
    if (bus == 0) {
        free_shared(va, bytes);
        return;
    }
    *virtual_address = va;
    physical_address->QuadPart = bus;
}

void NdisMFreeSharedMemory(NDIS_HANDLE miniport_adapter_handle, ULONG length, BOOLEAN cached, PVOID virtual_address,
                           NDIS_PHYSICAL_ADDRESS physical_address)
{
    (void)miniport_adapter_handle;
    (void)cached;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        plat::detail::verifier_report_string("NdisMFreeSharedMemory called above PASSIVE level");
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    const uint64_t bus = static_cast<uint64_t>(physical_address.QuadPart);
    const long i = find_exact(d, bus);
    const Region* r = i < 0 ? nullptr : &d.regions[(size_t)i];
    if (!r || !r->shared || r->va != virtual_address || r->len != length) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "NdisMFreeSharedMemory of %u bytes at %p / 0x%08llx that does not match an allocation", length,
                      virtual_address, (unsigned long long)bus);
        plat::detail::verifier_report_string(buf);
        return;
    }
    free_shared(r->va, round_up(length));
    kill(d, (size_t)i);
}

/* ---- kernel view of device memory ------------------------------------------------------ */

namespace plat::detail {
PVOID map_register_window(uint64_t physical, size_t length, bool* in_window);
bool unmap_register_window(PVOID base, size_t length);
}  // namespace plat::detail

// A view of bus memory for the driver: here the bus address is translated
// through the same map the devices use. An address outside every mapped
// region fails (null) without a device fault: the driver asked, no device
// touched anything.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical_address, SIZE_T number_of_bytes, MEMORY_CACHING_TYPE)
{
    // A device's register window (plat::map_physical_registers) first.
    bool in_window = false;
    if (number_of_bytes) {
        PVOID view = plat::detail::map_register_window((uint64_t)physical_address.QuadPart, number_of_bytes, &in_window);
        if (in_window)
            return view;
    }
    DmaState& d = D();
    std::lock_guard<MapLock> g(d.mu);
    const uint64_t bus = (uint64_t)physical_address.QuadPart;
    if (!number_of_bytes)
        return nullptr;
    Region* r = find_locked(d, bus, number_of_bytes);
    return r ? r->va + (bus - r->bus) : nullptr;
}

void MmUnmapIoSpace(PVOID base_address, SIZE_T number_of_bytes)
{
    plat::detail::unmap_register_window(base_address, number_of_bytes);
}
