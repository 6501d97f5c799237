// The OS device record every lower layer receives as its osdev: the
// miniport fills it when it creates the hardware object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct kdl_mem_handle;

// The OS device record: zero-filled, tag "KelH". The OS layer reads the first
// word (NDIS handle), the second (adapter) and the allocator handle.
typedef struct _HW_BUS_INFO {
    NDIS_HANDLE MiniportAdapterHandle;  // error log, configuration space, register mapping
    MP_ADAPTER* Adapter;                // back pointer
    PVOID RegisterBase;                 // mapped register window
    ULONG RegisterLength;
    USHORT VendorId;                    // PCI configuration 0x00
    USHORT DeviceId;                    // 0x02; selects the chip family
    UCHAR RevisionId;                   // 0x08
    USHORT SubsystemVendorId;           // 0x2C
    USHORT SubsystemId;                 // 0x2E
    ULONG InterruptLevel;               // from the translated interrupt resource
    ULONGLONG PhysicalAddress;          // start of the memory resource
    UCHAR MemoryWriteInvalidate;
    ULONG CacheLineSize;                // 0x0C as read or as written
    kdl_mem_handle* MemoryHandle;       // copy of the hardware object's allocator handle
} HW_BUS_INFO, *PHW_BUS_INFO;
static_assert(offsetof(HW_BUS_INFO, MiniportAdapterHandle) == 0, "first word: the NDIS miniport handle");
static_assert(offsetof(HW_BUS_INFO, Adapter) == sizeof(void*), "second word: the adapter");
