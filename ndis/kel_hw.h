// The NDIS layer's hardware object (KEL_HW, defined with the miniport core)
// and its bus information, the OS device record every lower layer receives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ndis_api.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct kdl_mem_handle;
struct _KEL_HW;
typedef struct _KEL_HW KEL_HW;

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

// LED hooks of the device layer, reached through the hardware object. Their
// bodies come with the hardware object.
// One LED step (kel_dev_ops.led_control); nothing when the slot is empty.
void HwCallLedControl(KEL_HW* hw);
// Non-zero when the LED wants the software blink thread; 0 when the slot is empty.
int HwCallLedGetField(KEL_HW* hw);
// Non-zero when no LED step is due; 0 when the slot is empty.
int HwCallLedIsActive(KEL_HW* hw);

// Services of the hardware object the adapter hands to the device layer. The
// upper handle is the adapter's radio record, which the hardware object's
// fields follow.
// Interface flags: 0x1, plus 0x2 promiscuous, plus 0x4 all-multicast.
uint32_t HwGetNetifFlags(void* upper);
// The multicast hash of the adapter's list into two words; the address count.
uint32_t HwGetMcastFilter(void* upper, uint32_t filter[2]);
// Non-zero while the chip must not go to full sleep on stop.
uint32_t HwKeepChipAwake(void* upper);

typedef void (*OS_CWM_CALLBACK)(void* arg);
// Runs callback(arg) at PASSIVE from an I/O work item: 0 queued, 1 refused.
int OsCwmNotify(void* osdev, OS_CWM_CALLBACK callback, void* arg);
