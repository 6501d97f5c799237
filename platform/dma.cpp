// Shared memory and the bus-address map. Regions live in one ordered map by
// bus address; new regions take the first gap at or after a moving cursor, so
// a freed address is not handed out again at once (stale device accesses
// then fault instead of landing in someone else's buffer).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dma_map.h"
#include "platform/internal.h"
#include "platform/ndis_api.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBusFirst = 0x00100000;  // nothing below 1 MB, so 0 is never valid
constexpr uint64_t kBusEnd = 0x100000000ull;

struct Region {
    uint64_t bus;       // bus address of va
    uint64_t span;      // pages reserved, in bytes
    uint8_t* va;
    size_t len;
    const char* owner;  // a string that outlives the mapping (a literal)
    bool shared;        // allocated by NdisMAllocateSharedMemory
};

struct DmaState {
    std::mutex mu;
    std::map<uint64_t, Region> regions;  // by first reserved bus address (page aligned)
    uint64_t cursor = kBusFirst;
    uint64_t fail_at = 0;
    bool fail_all = false;
    uint64_t fail_size = 0;   // allocations of this length fail (not counted by fail_at)
    // Nodes of unmapped regions kept for the next mappings: a frame's
    // scatter-gather list maps and unmaps one region per buffer.
    std::vector<std::map<uint64_t, Region>::node_type> spare;
};

constexpr size_t kSpareNodes = 64;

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

// First gap of span bytes at or after `from`, below kBusEnd; 0 if none.
// *next: the region after the gap (where a region there goes in the map).
uint64_t find_gap(DmaState& d, uint64_t from, uint64_t span, std::map<uint64_t, Region>::iterator* next)
{
    uint64_t at = from;
    auto it = d.regions.upper_bound(at);
    if (it != d.regions.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.span > at)
            at = prev->first + prev->second.span;
    }
    for (; it != d.regions.end(); ++it) {
        if (at + span <= it->first)
            break;
        at = std::max(at, it->first + it->second.span);
    }
    *next = it;
    return at + span <= kBusEnd ? at : 0;
}

uint32_t map_locked(DmaState& d, void* va, size_t len, const char* owner, bool shared)
{
    if (len == 0)
        return 0;
    const uint64_t offset = reinterpret_cast<uintptr_t>(va) & (kPage - 1);
    const uint64_t span = round_up(offset + len);
    std::map<uint64_t, Region>::iterator next;
    uint64_t at = find_gap(d, d.cursor, span, &next);
    if (at == 0)
        at = find_gap(d, kBusFirst, span, &next);
    if (at == 0)
        return 0;
    const Region r{at + offset, span, static_cast<uint8_t*>(va), len, owner ? owner : "?", shared};
    if (d.spare.empty()) {
        d.regions.emplace_hint(next, at, r);
    } else {
        auto node = std::move(d.spare.back());
        d.spare.pop_back();
        node.key() = at;
        node.mapped() = r;
        d.regions.insert(next, std::move(node));
    }
    d.cursor = at + span;
    return static_cast<uint32_t>(at + offset);
}

// The region that holds [bus, bus + len) entirely, or null.
Region* find_locked(DmaState& d, uint64_t bus, size_t len)
{
    auto it = d.regions.upper_bound(bus);
    if (it == d.regions.begin())
        return nullptr;
    Region& r = std::prev(it)->second;
    if (bus < r.bus || bus + len > r.bus + r.len)
        return nullptr;
    return &r;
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
    std::lock_guard<std::mutex> g(d.mu);
    return map_locked(d, va, len, owner, false);
}

void dma_unmap(uint32_t bus)
{
    DmaState& d = D();
    std::lock_guard<std::mutex> g(d.mu);
    auto it = d.regions.find(bus & ~(kPage - 1));
    if (it == d.regions.end() || it->second.bus != bus || it->second.shared) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "DMA unmap of bus address 0x%08x that is not a mapped region", bus);
        detail::verifier_report_string(buf);
        return;
    }
    if (d.spare.size() < kSpareNodes)
        d.spare.push_back(d.regions.extract(it));
    else
        d.regions.erase(it);
}

bool dma_read(uint32_t bus, void* dst, size_t len)
{
    DmaState& d = D();
    std::lock_guard<std::mutex> g(d.mu);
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
    std::lock_guard<std::mutex> g(d.mu);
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
    std::lock_guard<std::mutex> g(d.mu);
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
    std::lock_guard<std::mutex> g(d.mu);
    const uint8_t* p = static_cast<const uint8_t*>(va);
    for (auto& [start, r] : d.regions) {
        (void)start;
        if (p >= r.va && p < r.va + r.len)
            return static_cast<uint32_t>(r.bus + (p - r.va));
    }
    return 0;
}

size_t dma_regions()
{
    DmaState& d = D();
    std::lock_guard<std::mutex> g(d.mu);
    return d.regions.size();
}

void fail_nth_shared_memory(uint64_t n)
{
    DmaState& d = D();
    std::lock_guard<std::mutex> g(d.mu);
    d.fail_at = n;
}

void fail_shared_memory_of_size(uint64_t length)
{
    DmaState& d = D();
    std::lock_guard<std::mutex> g(d.mu);
    d.fail_size = length;
}

void fail_shared_memory(bool on)
{
    DmaState& d = D();
    std::lock_guard<std::mutex> g(d.mu);
    d.fail_all = on;
}

// At teardown every region still mapped is reported and released (called by
// the world's destructor).
void dma_check_world()
{
    DmaState& d = D();
    std::map<uint64_t, Region> left;
    {
        std::lock_guard<std::mutex> g(d.mu);
        left.swap(d.regions);
        d.cursor = kBusFirst;
        d.fail_at = 0;
        d.fail_all = false;
        d.fail_size = 0;
    }
    for (auto& [start, r] : left) {
        (void)start;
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
    std::lock_guard<std::mutex> g(d.mu);
    if (d.fail_all || (d.fail_size != 0 && length == d.fail_size) || (d.fail_at != 0 && --d.fail_at == 0) ||
        length == 0)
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
    std::lock_guard<std::mutex> g(d.mu);
    const uint64_t bus = static_cast<uint64_t>(physical_address.QuadPart);
    auto it = d.regions.find(bus & ~(kPage - 1));
    if (it == d.regions.end() || !it->second.shared || it->second.bus != bus ||
        it->second.va != virtual_address || it->second.len != length) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "NdisMFreeSharedMemory of %u bytes at %p / 0x%08llx that does not match an allocation", length,
                      virtual_address, (unsigned long long)bus);
        plat::detail::verifier_report_string(buf);
        return;
    }
    free_shared(it->second.va, round_up(length));
    d.regions.erase(it);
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
    std::lock_guard<std::mutex> g(d.mu);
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
