// Shared memory for descriptor rings and status rings: the retrying
// allocation the device layer's DMA pools use.
#include "kdl/os/win_nwf/kdl_os.h"

namespace {

constexpr ULONG kRetrySleepUs = 500000;

NDIS_HANDLE ndis_handle_of(void* osdev) { return osdev ? *(NDIS_HANDLE*)osdev : nullptr; }

}  // namespace

void* os_alloc_shared_memory(void* osdev, uint32_t length, uint32_t* paddr, uint32_t, uint32_t attempts)
{
    for (uint32_t i = 0; i < attempts; i++) {
        PVOID va = nullptr;
        NDIS_PHYSICAL_ADDRESS pa{};
        NdisMAllocateSharedMemory(ndis_handle_of(osdev), length, FALSE, &va, &pa);
        if (va) {
            *paddr = (uint32_t)pa.QuadPart;
            return va;
        }
        NdisMSleep(kRetrySleepUs);
    }
    return nullptr;
}

void os_free_shared_memory(void* osdev, uint32_t length, void* va, uint32_t pa, uint32_t)
{
    NDIS_PHYSICAL_ADDRESS phys{};
    phys.QuadPart = pa;
    NdisMFreeSharedMemory(ndis_handle_of(osdev), length, FALSE, va, phys);
}
