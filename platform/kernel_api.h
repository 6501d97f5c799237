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
// Always inline, so that the verifier names the caller as the place a lock was taken.
__attribute__((always_inline)) inline void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql)
{
    *old_irql = KeAcquireSpinLockRaiseToDpc(lock);
}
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
// The interrupt tick count (one tick per KeQueryTimeIncrement() x 100 ns).
void KeQueryTickCount(PLARGE_INTEGER tick_count);
ULONG KeQueryTimeIncrement(void);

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

// ---- counted strings and the registry ---------------------------------------
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID security)
{
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->ObjectName = name;
    p->Attributes = attributes;
    p->SecurityDescriptor = security;
    p->SecurityQualityOfService = nullptr;
}

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_READ 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// Opens a key of the simulated registry (plat::set_registry_value). The
// handle is closed with ZwClose. PASSIVE.
NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes);
// Only KeyValuePartialInformation: a buffer too small for the whole record
// gives STATUS_BUFFER_TOO_SMALL with the needed size in *result_length; a
// value that does not exist STATUS_OBJECT_NAME_NOT_FOUND. Needs a handle
// opened with KEY_QUERY_VALUE. PASSIVE.
NTSTATUS ZwQueryValueKey(HANDLE key_handle, PUNICODE_STRING value_name, KEY_VALUE_INFORMATION_CLASS info_class,
                         PVOID key_value_information, ULONG length, PULONG result_length);

// ---- driver object -----------------------------------------------------------
struct _DRIVER_OBJECT;
typedef void (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* driver_object);
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* driver_object, PVOID physical_device_object);

// The parts of the kernel's driver object a driver entry touches.
typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PVOID DriverStart;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_ADD_DEVICE AddDevice;   // the driver extension's add-device routine
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// ---- I/O ports ---------------------------------------------------------------
// 32-bit accesses of the I/O space (plat::map_io_ports); an unmapped port
// reads all ones and is a verifier report.
ULONG READ_PORT_ULONG(PULONG port);
void WRITE_PORT_ULONG(PULONG port, ULONG value);

// ---- memory-mapped registers --------------------------------------------
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);

// ---- the host system-on-chip ----------------------------------------------
// 32-bit registers of the host system-on-chip a chip variant sits on, at
// their bus addresses (outside any adapter's register window). FALSE when
// the platform has no host system-on-chip or it has no such register.
BOOLEAN HalReadHostSocRegister(ULONG address, PULONG value);
BOOLEAN HalWriteHostSocRegister(ULONG address, ULONG value);

// ---- random numbers -----------------------------------------------------------
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
// Fills the buffer from the system's cryptographic random source; the
// algorithm handle must be null with BCRYPT_USE_SYSTEM_PREFERRED_RNG.
// STATUS_SUCCESS, STATUS_INVALID_PARAMETER, or STATUS_UNSUCCESSFUL when the
// source fails.
NTSTATUS BCryptGenRandom(PVOID algorithm, PUCHAR buffer, ULONG length, ULONG flags);
