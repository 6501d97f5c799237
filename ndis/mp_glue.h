// The miniport's entries for the lower layers beyond the hardware object:
// the deferred call at PASSIVE, the bounded formatter, the PAL's callback
// block, the PAL control device's adapter list, and the trivial accessors.
// (The device layer's upcalls are declared in lmac/kel_os_glue.h, the
// transmit start at DISPATCH in ndis/mp_wbuf_pool.h.)
#pragma once

#include <cstdarg>
#include <cstdint>

#include "kdl/os/win_nwf/mp_services.h"
#include "platform/ndis_miniport.h"

struct _MP_ADAPTER;
typedef struct _MP_ADAPTER MP_ADAPTER;
struct wbuf;


// Runs function(context) at PASSIVE from an NDIS I/O work item: 0 queued; 1
// when no record or no work item could be allocated (nothing runs and the
// caller keeps its context).
int MpQueueIoWorkItem(MP_ADAPTER* adapter, MP_IO_WORK_FUNCTION function, void* context);
void MpIoWorkItemRoutine(PVOID record, NDIS_HANDLE work_item);

// Bounded formatting; the length of the text in the buffer (terminated even
// when cut), 0 for a null buffer or size 0.
int MpFormatString(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int MpFormatStringV(char* buffer, size_t size, const char* format, va_list args);

// The PAL's callback block (32 bytes). 0.
NDIS_STATUS MpSetPalCallbacks(MP_ADAPTER* adapter, PVOID unused, const void* block);
NDIS_STATUS MpClearPalCallbacks(MP_ADAPTER* adapter, PVOID unused);

// One HCI event or ACL packet queued for the user-space stack (tag "PALh").
typedef struct _MP_DEV_ENTRY {
    struct _MP_DEV_ENTRY* Next;
    USHORT Length;
    UCHAR Bytes[1];                    // the queue's room of them
} MP_DEV_ENTRY;

// A FIFO of entries of one room, under its own lock.
typedef struct _MP_DEV_QUEUE {
    MP_DEV_ENTRY* Head;                // Lock
    MP_DEV_ENTRY* Tail;                // Lock
    KSPIN_LOCK Lock;
    ULONG Room;                        // bytes an entry holds
} MP_DEV_QUEUE;

// The PAL control device's extension: the registered adapters (linked
// through each adapter's DevNext and DevBackLink), the last one and the one
// served; the HCI event and ACL data queues of the attached PAL.
typedef struct _MP_DEV_EXTENSION {
    MP_ADAPTER* First;
    MP_ADAPTER** Last;                 // the last entry's next link (&First when empty)
    MP_ADAPTER* Served;
    MP_DEV_QUEUE Events;
    MP_DEV_QUEUE Data;
    PVOID Pal;                         // the attached PAL_CONTEXT, null when none
} MP_DEV_EXTENSION;

// The driver-wide records of the PAL control device.
extern NDIS_HANDLE g_MpControlDeviceHandle;
extern PDEVICE_OBJECT g_MpControlDeviceObject;

// Unlinks the adapter from the control device; the last one out removes the
// device. 0. PASSIVE.
NDIS_STATUS MpDevDeregister(MP_ADAPTER* adapter, PKMUTEX mutex);
// The debug mask of a new vap: 0.
ULONG MpGetVapDebugMask(void);

struct kel_dev;
struct kel_rx_ind;
// Entry 16 (receive indicate) of the protocol layer's callback table in the
// device object, with the table's context; the key index cut to 16 bits.
int32_t OsRxCallback(kel_dev* sc, wbuf* buf, kel_rx_ind* ind, uint32_t keyix);
// The packet buffer's 16-bit packet length.
uint16_t wbuf_get_pktlen(wbuf* buf);
