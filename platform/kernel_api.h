// Kernel and HAL services of the platform stand-in: interrupt levels, spin
// locks, dispatcher objects (events, semaphores, mutexes, threads), waits,
// system threads, pool memory, busy waits, the performance counter, debug
// print and memory-mapped register access. Same names, argument order,
// status codes and level rules as the driver expects of the kernel.
#pragma once

#include "platform/nt_types.h"

// ---- interrupt level ----------------------------------------------------
KIRQL KeGetCurrentIrql(void);
void KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel(void);

// ---- spin locks ----------------------------------------------------------
void KeInitializeSpinLock(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
inline void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) { *old_irql = KeAcquireSpinLockRaiseToDpc(lock); }
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// ---- dispatcher objects ----------------------------------------------------
struct _KTHREAD;
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KMUTEX {
    DISPATCHER_HEADER Header;
    PKTHREAD OwnerThread;
} KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KGUARDED_MUTEX {
    DISPATCHER_HEADER Header;
    PKTHREAD Owner;
} KGUARDED_MUTEX, *PKGUARDED_MUTEX;

typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
typedef enum _MODE { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE;

#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define THREAD_ALL_ACCESS 0x001FFFFF
#define IO_NO_INCREMENT 0
#define MUTANT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);

void KeInitializeGuardedMutex(PKGUARDED_MUTEX mutex);
void KeAcquireGuardedMutex(PKGUARDED_MUTEX mutex);
BOOLEAN KeTryToAcquireGuardedMutex(PKGUARDED_MUTEX mutex);
void KeReleaseGuardedMutex(PKGUARDED_MUTEX mutex);

// Waits on an event, semaphore, mutex or thread. A null time-out waits for
// ever; a negative one is relative in 100-ns units; zero only polls.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---- system threads ----------------------------------------------------
typedef void (*PKSTART_ROUTINE)(PVOID start_context);
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
extern POBJECT_TYPE* PsThreadType;

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access, PVOID object_attributes,
                              HANDLE process_handle, PVOID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status);
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access, POBJECT_TYPE object_type,
                                   KPROCESSOR_MODE access_mode, PVOID* object, PVOID handle_information);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
#define ObfDereferenceObject ObDereferenceObject
NTSTATUS ZwClose(HANDLE handle);
PKTHREAD KeGetCurrentThread(void);
PETHREAD PsGetCurrentThread(void);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// ---- pool memory -------------------------------------------------------
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;
typedef enum _EX_POOL_PRIORITY {
    LowPoolPriority = 0,
    NormalPoolPriority = 16,
    HighPoolPriority = 32
} EX_POOL_PRIORITY;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
PVOID ExAllocatePoolWithTagPriority(POOL_TYPE type, SIZE_T size, ULONG tag, EX_POOL_PRIORITY priority);
void ExFreePoolWithTag(PVOID block, ULONG tag);
void ExFreePool(PVOID block);

// ---- HAL: time and busy waits -------------------------------------------
void KeStallExecutionProcessor(ULONG microseconds);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeQuerySystemTime(PLARGE_INTEGER current_time);
ULONGLONG KeQueryInterruptTime(void);

// ---- debug print -------------------------------------------------------
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVNETWORK_ID 80

ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
ULONG DbgPrintEx(ULONG component_id, ULONG level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- views of bus memory ------------------------------------------------
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
// A virtual view of number_of_bytes at a bus address; null when the range
// is not inside one mapped region.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical_address, SIZE_T number_of_bytes, MEMORY_CACHING_TYPE cache_type);
void MmUnmapIoSpace(PVOID base_address, SIZE_T number_of_bytes);

// ---- memory-mapped registers --------------------------------------------
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
