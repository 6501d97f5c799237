// Memory-mapped register access. Each simulated device gets a reserved,
// inaccessible address range; the register access calls route an address in
// that range to the device's model, so a driver that dereferences a register
// pointer directly faults at once.
#include <sys/mman.h>

#include <cstdio>
#include <vector>

#include "platform/internal.h"

namespace {

struct Regions {
    std::vector<plat::detail::MmioRegion> list;
    size_t last = 0;   // region of the previous access
};

Regions& R()
{
    static Regions r;
    return r;
}

bool find(uintptr_t addr, plat::detail::MmioRegion* out)
{
    Regions& rs = R();
    if (rs.last < rs.list.size()) {
        const auto& r = rs.list[rs.last];
        if (addr >= r.base && addr < r.base + r.size) {
            *out = r;
            return true;
        }
    }
    for (size_t i = 0; i < rs.list.size(); i++) {
        const auto& r = rs.list[i];
        if (addr >= r.base && addr < r.base + r.size) {
            rs.last = i;
            *out = r;
            return true;
        }
    }
    return false;
}

uint32_t read32(uintptr_t addr)
{
    plat::detail::MmioRegion r;
    if (!find(addr, &r)) {
        plat::verifier_report("register read at %#lx outside every mapped device", (unsigned long)addr);
        return 0xFFFFFFFF;
    }
    return r.device->mmio_read32((uint32_t)(addr - r.base));
}

void write32(uintptr_t addr, uint32_t value)
{
    plat::detail::MmioRegion r;
    if (!find(addr, &r)) {
        plat::verifier_report("register write at %#lx outside every mapped device", (unsigned long)addr);
        return;
    }
    r.device->mmio_write32((uint32_t)(addr - r.base), value);
}

}  // namespace

// Each access is one point where, in the stress mode, the other processor
// may run first; a narrow write's read-merge-write is one access.
ULONG READ_REGISTER_ULONG(volatile ULONG* reg)
{
    PLAT_STRESS_POINT();
    KEL_TSAN_ACQUIRE(&plat::detail::g_tsan_bus);
    return read32((uintptr_t)reg);
}

// Released once the device has acted on the write: what the model does
// inside it (device events it schedules and its own bookkeeping of them) is
// seen by those events as they run in the device's context.
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value)
{
    PLAT_STRESS_POINT();
    write32((uintptr_t)reg, value);
    KEL_TSAN_RELEASE(&plat::detail::g_tsan_bus);
}

// Narrow accesses read or merge into the containing 32-bit register.
USHORT READ_REGISTER_USHORT(volatile USHORT* reg)
{
    PLAT_STRESS_POINT();
    uintptr_t a = (uintptr_t)reg;
    return (USHORT)(read32(a & ~(uintptr_t)3) >> (8 * (a & 2)));
}

void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value)
{
    PLAT_STRESS_POINT();
    uintptr_t a = (uintptr_t)reg;
    uint32_t shift = 8 * (a & 2);
    uint32_t v = read32(a & ~(uintptr_t)3);
    v = (v & ~(0xFFFFu << shift)) | ((uint32_t)value << shift);
    write32(a & ~(uintptr_t)3, v);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg)
{
    PLAT_STRESS_POINT();
    uintptr_t a = (uintptr_t)reg;
    return (UCHAR)(read32(a & ~(uintptr_t)3) >> (8 * (a & 3)));
}

void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value)
{
    PLAT_STRESS_POINT();
    uintptr_t a = (uintptr_t)reg;
    uint32_t shift = 8 * (a & 3);
    uint32_t v = read32(a & ~(uintptr_t)3);
    v = (v & ~(0xFFu << shift)) | ((uint32_t)value << shift);
    write32(a & ~(uintptr_t)3, v);
}

namespace plat::detail {

// Whether the address lies in a device's register range (the tool's
// mappings route such addresses to the device).
bool mmio_contains(uintptr_t address)
{
    MmioRegion r;
    return find(address, &r);
}

}  // namespace plat::detail

namespace plat {

volatile ULONG* map_mmio(MmioDevice* device, size_t size)
{
    size_t len = (size + 4095) & ~(size_t)4095;
    void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    R().list.push_back(detail::MmioRegion{(uintptr_t)p, len, device});
    return (volatile ULONG*)p;
}

void unmap_mmio(volatile ULONG* base)
{
    for (auto it = R().list.begin(); it != R().list.end(); ++it)
        if (it->base == (uintptr_t)base) {
            munmap((void*)it->base, it->size);
            R().list.erase(it);
            return;
        }
}

}  // namespace plat

namespace {
plat::HostSoc* g_host_soc = nullptr;
}

namespace plat {
void set_host_soc(HostSoc* soc) { g_host_soc = soc; }
}  // namespace plat

BOOLEAN HalReadHostSocRegister(ULONG address, PULONG value)
{
    uint32_t v = 0;
    if (!g_host_soc || !value || !g_host_soc->soc_read32(address, &v))
        return FALSE;
    *value = v;
    return TRUE;
}

BOOLEAN HalWriteHostSocRegister(ULONG address, ULONG value)
{
    return g_host_soc && g_host_soc->soc_write32(address, value) ? TRUE : FALSE;
}
