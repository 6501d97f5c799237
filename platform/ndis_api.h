// NDIS services of the platform stand-in: tagged memory, spin locks, timer
// objects, I/O work items, events, sleeping and system up-time.
#pragma once

#include "platform/kernel_api.h"

typedef void* NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
typedef int32_t NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000)
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103)
#define NDIS_STATUS_BUFFER_OVERFLOW ((NDIS_STATUS)0x80000005)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001)
#define NDIS_STATUS_INVALID_PARAMETER ((NDIS_STATUS)0xC000000D)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009A)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BB)
#define NDIS_STATUS_INVALID_DEVICE_STATE ((NDIS_STATUS)0xC0000184)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017)
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006)
#define NDIS_STATUS_RESOURCE_CONFLICT ((NDIS_STATUS)0xC001001E)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004)
#define NDIS_STATUS_BAD_CHARACTERISTICS ((NDIS_STATUS)0xC0010005)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015)
#define NDIS_STATUS_INDICATION_REQUIRED ((NDIS_STATUS)0x40230001)
#define NDIS_STATUS_HARD_ERRORS ((NDIS_STATUS)0x80010004)

typedef struct _NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
} NDIS_OBJECT_HEADER, *PNDIS_OBJECT_HEADER;

// ---- memory ----------------------------------------------------------------
typedef EX_POOL_PRIORITY NET_POOL_PRIORITY;

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE handle, UINT length, ULONG tag, EX_POOL_PRIORITY priority);
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtual_address, UINT length, ULONG tag);
void NdisFreeMemory(PVOID virtual_address, UINT length, UINT memory_flags);
void NdisFreeMemoryWithTagPriority(NDIS_HANDLE handle, PVOID virtual_address, ULONG tag);
inline void NdisZeroMemory(PVOID p, SIZE_T n) { __builtin_memset(p, 0, n); }
inline void NdisMoveMemory(PVOID d, const void* s, SIZE_T n) { __builtin_memmove(d, s, n); }
inline void NdisFillMemory(PVOID p, SIZE_T n, UCHAR v) { __builtin_memset(p, v, n); }

// ---- spin locks: the kernel lock with the level saved beside it -----------
// Always inline, so that the verifier names the caller as the place a lock was taken.
typedef struct _NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

inline void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock) { KeInitializeSpinLock(&lock->SpinLock); lock->OldIrql = 0; }
inline void NdisFreeSpinLock(PNDIS_SPIN_LOCK) {}
__attribute__((always_inline)) inline void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock) { KeAcquireSpinLock(&lock->SpinLock, &lock->OldIrql); }
__attribute__((always_inline)) inline void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) { KeReleaseSpinLock(&lock->SpinLock, lock->OldIrql); }
__attribute__((always_inline)) inline void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock) { KeAcquireSpinLockAtDpcLevel(&lock->SpinLock); }
__attribute__((always_inline)) inline void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock) { KeReleaseSpinLockFromDpcLevel(&lock->SpinLock); }

// ---- events ----------------------------------------------------------------
typedef struct _NDIS_EVENT {
    KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;

void NdisInitializeEvent(PNDIS_EVENT event);
void NdisSetEvent(PNDIS_EVENT event);
void NdisResetEvent(PNDIS_EVENT event);
// Waits up to ms milliseconds (0 = for ever); TRUE when the event was set.
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT ms);

// ---- time ------------------------------------------------------------------
void NdisMSleep(ULONG microseconds);
void NdisGetSystemUpTimeEx(PLARGE_INTEGER ms);
void NdisGetSystemUpTime(PULONG ms);
void NdisGetCurrentSystemTime(PLARGE_INTEGER system_time);
inline void NdisStallExecution(UINT microseconds) { KeStallExecutionProcessor(microseconds); }

// ---- timer objects -------------------------------------------------------
#define NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS 0x97
#define NDIS_TIMER_CHARACTERISTICS_REVISION_1 1

typedef void (*PNDIS_TIMER_FUNCTION)(PVOID system_specific1, PVOID function_context, PVOID system_specific2,
                                     PVOID system_specific3);

typedef struct _NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONG AllocationTag;
    PNDIS_TIMER_FUNCTION TimerFunction;
    PVOID FunctionContext;
} NDIS_TIMER_CHARACTERISTICS, *PNDIS_TIMER_CHARACTERISTICS;

#define NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 ((USHORT)sizeof(NDIS_TIMER_CHARACTERISTICS))

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE handle, PNDIS_TIMER_CHARACTERISTICS characteristics,
                                    PNDIS_HANDLE timer_object);
// Due time in 100-ns units, negative = relative. TRUE when the timer was
// already queued (its earlier expiry is replaced).
BOOLEAN NdisSetTimerObject(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms, PVOID function_context);
BOOLEAN NdisSetCoalescableTimerObject(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms,
                                      PVOID function_context, ULONG tolerable_delay_ms);
// TRUE when the timer was queued and is now cancelled.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timer_object);
void NdisFreeTimerObject(NDIS_HANDLE timer_object);

// ---- I/O work items --------------------------------------------------------
typedef void (*NDIS_IO_WORKITEM_FUNCTION)(PVOID work_item_context, NDIS_HANDLE ndis_io_work_item_handle);

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE handle);
void NdisQueueIoWorkItem(NDIS_HANDLE work_item, NDIS_IO_WORKITEM_FUNCTION routine, PVOID context);
void NdisFreeIoWorkItem(NDIS_HANDLE work_item);

// ---- read-write locks (spin-lock based, taken at DISPATCH level) ----------
typedef struct _LOCK_STATE {
    USHORT LockState;   // 0 free, 1 read, 2 write
    KIRQL OldIrql;
} LOCK_STATE, *PLOCK_STATE;

typedef struct _NDIS_RW_LOCK {
    KSPIN_LOCK SpinLock;
    LONG Readers;        // read holders
    ULONG WriterId;      // thread id of the write holder, 0 when none
    ULONG Magic;
} NDIS_RW_LOCK, *PNDIS_RW_LOCK;

void NdisInitializeReadWriteLock(PNDIS_RW_LOCK lock);
void NdisAcquireReadWriteLock(PNDIS_RW_LOCK lock, BOOLEAN write, PLOCK_STATE lock_state);
void NdisReleaseReadWriteLock(PNDIS_RW_LOCK lock, PLOCK_STATE lock_state);

// ---- interrupts --------------------------------------------------------------
typedef BOOLEAN (*MINIPORT_ISR_HANDLER)(NDIS_HANDLE miniport_interrupt_context, PBOOLEAN queue_default_dpc,
                                        PULONG target_processors);
typedef void (*MINIPORT_INTERRUPT_DPC_HANDLER)(NDIS_HANDLE miniport_interrupt_context, PVOID miniport_dpc_context,
                                               PVOID receive_throttle_parameters, PVOID ndis_reserved2);
typedef void (*MINIPORT_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE miniport_interrupt_context);
typedef void (*MINIPORT_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE miniport_interrupt_context);
typedef BOOLEAN (*MINIPORT_MESSAGE_INTERRUPT_HANDLER)(NDIS_HANDLE miniport_interrupt_context, ULONG message_id,
                                                      PBOOLEAN queue_default_dpc, PULONG target_processors);
typedef void (*MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER)(NDIS_HANDLE miniport_interrupt_context, ULONG message_id,
                                                       PVOID miniport_dpc_context, PVOID receive_throttle_parameters,
                                                       PVOID ndis_reserved2);
typedef BOOLEAN (*MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER)(NDIS_HANDLE synchronize_context);

#define NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT 0x84
#define NDIS_MINIPORT_INTERRUPT_REVISION_1 1

typedef enum _NDIS_INTERRUPT_TYPE {
    NDIS_CONNECT_LINE_BASED = 1,
    NDIS_CONNECT_MESSAGE_BASED = 2
} NDIS_INTERRUPT_TYPE;

// The messages of a message-signalled interrupt, as the system granted them.
typedef struct _IO_INTERRUPT_MESSAGE_INFO {
    ULONG MessageCount;
} IO_INTERRUPT_MESSAGE_INFO, *PIO_INTERRUPT_MESSAGE_INFO;

typedef struct _NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    MINIPORT_ISR_HANDLER InterruptHandler;
    MINIPORT_INTERRUPT_DPC_HANDLER InterruptDpcHandler;
    MINIPORT_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    MINIPORT_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    BOOLEAN MsiSupported;
    BOOLEAN MsiSyncWithAllMessages;
    MINIPORT_MESSAGE_INTERRUPT_HANDLER MessageInterruptHandler;
    MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER MessageInterruptDpcHandler;
    MINIPORT_DISABLE_INTERRUPT_HANDLER DisableMessageInterruptHandler;
    MINIPORT_ENABLE_INTERRUPT_HANDLER EnableMessageInterruptHandler;
    NDIS_INTERRUPT_TYPE InterruptType;        // written back by the system: line or message based
    PIO_INTERRUPT_MESSAGE_INFO MessageInfoTable;  // written back: the messages (message based only)
} NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS, *PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS;
static_assert(sizeof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS) == 96, "interrupt characteristics revision 1 are 96 bytes");

// Device interrupt level of every simulated interrupt.
#define KEL_SIM_DIRQL 5

// The system, not the miniport, chooses line or message-signalled delivery
// (plat::register_adapter_device) and writes the choice back into the
// characteristics' InterruptType and MessageInfoTable.
NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE miniport_interrupt_context,
                                     PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS characteristics,
                                     PNDIS_HANDLE ndis_interrupt_handle);
void NdisMDeregisterInterruptEx(NDIS_HANDLE ndis_interrupt_handle);
// Runs the function at the interrupt's level under its lock; returns its result.
BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE ndis_interrupt_handle, ULONG message_id,
                                        MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER synchronize_function,
                                        PVOID synchronize_context);

// ---- PCI configuration space -------------------------------------------------
#define PCI_WHICHSPACE_CONFIG 0x0

ULONG NdisMGetBusData(NDIS_HANDLE miniport_adapter_handle, ULONG which_space, ULONG offset, PVOID buffer,
                      ULONG length);
ULONG NdisMSetBusData(NDIS_HANDLE miniport_adapter_handle, ULONG which_space, ULONG offset, PVOID buffer,
                      ULONG length);

// ---- shared memory (DMA) -------------------------------------------------------
typedef LARGE_INTEGER NDIS_PHYSICAL_ADDRESS, *PNDIS_PHYSICAL_ADDRESS;

// Non-paged memory the device reaches by bus address (PASSIVE level). On
// failure *virtual_address is NULL.
void NdisMAllocateSharedMemory(NDIS_HANDLE miniport_adapter_handle, ULONG length, BOOLEAN cached,
                               PVOID* virtual_address, PNDIS_PHYSICAL_ADDRESS physical_address);
void NdisMFreeSharedMemory(NDIS_HANDLE miniport_adapter_handle, ULONG length, BOOLEAN cached, PVOID virtual_address,
                           NDIS_PHYSICAL_ADDRESS physical_address);

#include "platform/ndis_config.h"
