// Bus addresses of host memory, as the simulated devices see it. Shared
// memory the driver allocates is mapped here, and so is any buffer the
// platform maps for a device (packet buffers); a device model reaches host
// memory only through this map, and an access outside every mapped region is
// a verifier report (an IOMMU fault on the real machine).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Maps [va, va + len) and returns its 32-bit bus address, which keeps the
// page offset of va (a 4 KB boundary falls where it falls in host memory).
// 0 when the bus space is exhausted or len is 0. owner names the mapping in
// reports and must outlive it (a literal).
uint32_t dma_map(void* va, size_t len, const char* owner);
// Removes the region that starts at bus; an unknown address is reported.
void dma_unmap(uint32_t bus);

// Device side. The whole range must lie inside one mapped region; otherwise
// the access is reported, nothing is copied and the result is false/null.
bool dma_read(uint32_t bus, void* dst, size_t len);
bool dma_write(uint32_t bus, const void* src, size_t len);
void* dma_host_pointer(uint32_t bus, size_t len);

// The bus address of a host pointer inside a mapped region, 0 if none.
uint32_t dma_bus_address(const void* va);
size_t dma_regions();

// Shared-memory failure injection: the n-th allocation from now fails
// (1 = the next; 0 off), or every allocation while on.
void fail_nth_shared_memory(uint64_t n);
void fail_shared_memory(bool on);
// Every allocation of this length fails while set (0 off); those do not
// count towards fail_nth_shared_memory.
void fail_shared_memory_of_size(uint64_t length);
// Shared-memory allocations asked for in this world.
uint64_t shared_memory_count();

}  // namespace plat
