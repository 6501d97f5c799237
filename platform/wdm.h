// WDM services of the platform stand-in for a plain Plug and Play function
// driver: device objects and their extensions, attach and detach, IRPs with
// stack locations and completion routines, device properties and
// interfaces, power requests, contiguous memory and user-mode mappings of
// MDLs, interrupt objects and synchronisation. The operating system's side
// of each request (the PnP and I/O managers, the bus driver under the
// stack) is the host (platform/host/wdm_host.h).
#pragma once

#include "platform/kernel_api.h"
#include "platform/ndis_miniport.h"
#include "platform/ndis_data_path.h"
#include "platform/ndis_nbl.h"

// ---- GUIDs -----------------------------------------------------------------------------
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
inline bool IsEqualGUID(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; i++)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// ---- the driver object's dispatch table and device list --------------------------------------
struct _IRP;
typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* device_object, struct _IRP* irp);
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// The kernel keeps these in the driver object itself; the platform's
// DRIVER_OBJECT carries only what a miniport's entry touches, so a WDM
// driver reaches them through IoDriverWdm(driver_object).
typedef struct _DRIVER_WDM {
    struct _DEVICE_OBJECT* DeviceObject;   // the driver's device objects, newest first
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_WDM, *PDRIVER_WDM;
PDRIVER_WDM IoDriverWdm(PDRIVER_OBJECT driver_object);

// ---- device objects ----------------------------------------------------------------------
#define FILE_DEVICE_UNKNOWN 0x22
#define DO_BUFFERED_IO 0x00000004
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000

typedef struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    PDRIVER_OBJECT DriverObject;
    struct _DEVICE_OBJECT* NextDevice;       // the driver's next device object
    struct _DEVICE_OBJECT* AttachedDevice;   // the device attached above, if any
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
    PVOID PlatformReserved;                   // the platform's bookkeeping
} DEVICE_OBJECT, *PDEVICE_OBJECT;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver_object, ULONG extension_size, PUNICODE_STRING device_name,
                        ULONG device_type, ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device_object);
// As IoCreateDevice, with a security descriptor in SDDL form that the I/O
// manager holds every open against: "D:P(A;;GA;;;SY)(A;;GA;;;BA)" admits
// the system and administrators only.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver_object, ULONG extension_size, PUNICODE_STRING device_name,
                              ULONG device_type, ULONG characteristics, BOOLEAN exclusive, PCUNICODE_STRING sddl,
                              const GUID* class_guid, PDEVICE_OBJECT* device_object);
#define SDDL_DEVOBJ_SYS_ALL_ADM_ALL u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"
void IoDeleteDevice(PDEVICE_OBJECT device_object);
// Attaches source on top of the stack whose lowest device is target; the
// device it attached to (the former top), null when it could not.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT target);

// ---- device properties and interfaces -------------------------------------------------------
typedef enum _DEVICE_REGISTRY_PROPERTY { DevicePropertyDeviceDescription = 0 } DEVICE_REGISTRY_PROPERTY;
// The property as a terminated wide string; STATUS_BUFFER_TOO_SMALL with
// the needed size when the buffer is short.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT physical_device_object, DEVICE_REGISTRY_PROPERTY property,
                             ULONG buffer_length, PVOID buffer, PULONG result_length);
// Registers an interface of the class for the physical device; the
// symbolic-link name is allocated (RtlFreeUnicodeString frees it).
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physical_device_object, const GUID* class_guid,
                                   PUNICODE_STRING reference_string, PUNICODE_STRING symbolic_link_name);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolic_link_name, BOOLEAN enable);

// ---- IRPs ---------------------------------------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_PNP 0x1b

#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_READ_CONFIG 0x0f
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define PCI_WHICHSPACE_CONFIG 0x0
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017)

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define CTL_CODE(type, function, method, access) (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef struct _IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device_object, struct _IRP* irp, PVOID context);

// Full resource descriptors of a start request (one bus, one list).
typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    NDIS_INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;
typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            ULONG Length;
        } ReadWriteConfig;
        struct {
            ULONG SystemContext;
            ULONG Type;
            ULONG State;
            ULONG ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PVOID FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    SHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    PVOID UserBuffer;
    struct {
        struct {
            PIO_STACK_LOCATION CurrentStackLocation;
        } Overlay;
    } Tail;
    PVOID PlatformReserved;   // the platform's bookkeeping
} IRP, *PIRP;

// A request with stack_size stack locations (null when out of memory).
PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN charge_quota);
void IoFreeIrp(PIRP irp);

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoSkipCurrentIrpStackLocation(PIRP irp)
{
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp)
{
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *cur;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN on_success,
                                   BOOLEAN on_error, BOOLEAN on_cancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (on_success)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (on_error)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (on_cancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Passes the request to the device's driver (the next stack location
// becomes the current one). A request without a stack location left is a
// verifier report.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device_object, PIRP irp);
#define IoCallDriver IofCallDriver
// Completes the request: completion routines run from the current stack
// location upward until one answers STATUS_MORE_PROCESSING_REQUIRED.
void IofCompleteRequest(PIRP irp, CCHAR priority_boost);
#define IoCompleteRequest IofCompleteRequest

// ---- file objects, names and Plug and Play notifications ----------------------------------------
typedef struct _FILE_OBJECT {
    SHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;   // the device opened
    PVOID FsContext;
} FILE_OBJECT, *PFILE_OBJECT;

#define STANDARD_RIGHTS_ALL 0x001F0000
#define FILE_ALL_ACCESS 0x001F01FF

// Opens the named device ("\Device\..." or an interface's symbolic link):
// IRP_MJ_CREATE to the top of its stack, then a referenced file object
// (ObDereferenceObject closes it) and that top device. PASSIVE.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING object_name, ACCESS_MASK desired_access, PFILE_OBJECT* file_object,
                                  PDEVICE_OBJECT* device_object);

typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
    EventCategoryReserved = 0,
    EventCategoryHardwareProfileChange = 1,
    EventCategoryDeviceInterfaceChange = 2,
    EventCategoryTargetDeviceChange = 3,
} IO_NOTIFICATION_EVENT_CATEGORY;
#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

typedef NTSTATUS (*PDRIVER_NOTIFICATION_CALLBACK_ROUTINE)(PVOID notification_structure, PVOID context);

typedef struct _PLUGPLAY_NOTIFICATION_HEADER {
    USHORT Version;
    USHORT Size;
    GUID Event;
} PLUGPLAY_NOTIFICATION_HEADER, *PPLUGPLAY_NOTIFICATION_HEADER;

typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;                 // GUID_DEVICE_INTERFACE_ARRIVAL or _REMOVAL
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;

typedef struct _TARGET_DEVICE_REMOVAL_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;                 // GUID_TARGET_DEVICE_QUERY_REMOVE, _REMOVE_COMPLETE, _REMOVE_CANCELLED
    PFILE_OBJECT FileObject;
} TARGET_DEVICE_REMOVAL_NOTIFICATION, *PTARGET_DEVICE_REMOVAL_NOTIFICATION;

extern const GUID GUID_DEVICE_INTERFACE_ARRIVAL;
extern const GUID GUID_DEVICE_INTERFACE_REMOVAL;
extern const GUID GUID_TARGET_DEVICE_QUERY_REMOVE;
extern const GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED;
extern const GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE;

// event_data: the interface class (device-interface changes) or the file
// object whose device is watched (target-device changes). With
// PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES every enabled
// interface of the class is reported as an arrival before the call returns.
// PASSIVE.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, ULONG flags, PVOID event_data,
                                        PDRIVER_OBJECT driver_object, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback,
                                        PVOID context, PVOID* notification_entry);
// No callback of the entry runs once it returns. PASSIVE.
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notification_entry);

// ---- power requests -------------------------------------------------------------------------
void PoStartNextPowerIrp(PIRP irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT device_object, PIRP irp);

// ---- memory -----------------------------------------------------------------------------------
// Physically contiguous memory inside [lowest, highest] through the
// platform's bus-address map (its physical address is its bus address).
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T number_of_bytes, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest,
                                             PHYSICAL_ADDRESS boundary, MEMORY_CACHING_TYPE cache_type);
void MmFreeContiguousMemorySpecifyCache(PVOID base_address, SIZE_T number_of_bytes, MEMORY_CACHING_TYPE cache_type);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base_address);

// Maps the MDL's pages; in user mode into the requesting process's 32-bit
// address space (the tool reaches them through plat::user_read32 and
// plat::user_write32). Null on failure when bug_check_on_failure is FALSE.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE access_mode, MEMORY_CACHING_TYPE cache_type,
                                   PVOID requested_address, ULONG bug_check_on_failure, ULONG priority);
void MmUnmapLockedPages(PVOID base_address, PMDL mdl);
#define NormalPagePriority 16

// ---- a caller's buffers -------------------------------------------------------------------------
#define STATUS_DATATYPE_MISALIGNMENT ((NTSTATUS)0x80000002)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005)
// The I/O manager's checks of a user-mode caller's buffer before a driver
// touches it. The kernel raises the error; here it is returned, and a
// success also stands for the guarded access that follows: the range lies in
// the caller's address space (plat::user_space_add) and, for a write,
// is writable. A zero length passes; a start off the alignment is
// STATUS_DATATYPE_MISALIGNMENT, anything else STATUS_ACCESS_VIOLATION.
NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);

// ---- 16-bit I/O ports --------------------------------------------------------------------------
// Routed as READ_PORT_ULONG; a device with 16-bit registers implements
// plat::IoPortDevice16, any other is reached through its aligned 32-bit port.
USHORT READ_PORT_USHORT(PUSHORT port);
void WRITE_PORT_USHORT(PUSHORT port, USHORT value);

// ---- interrupt objects -------------------------------------------------------------------------
typedef struct _KINTERRUPT* PKINTERRUPT;
typedef BOOLEAN (*PKSERVICE_ROUTINE)(PKINTERRUPT interrupt, PVOID service_context);
typedef BOOLEAN (*PKSYNCHRONIZE_ROUTINE)(PVOID synchronize_context);
typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;
typedef ULONG_PTR KAFFINITY;

// Connects the routine to the platform line named by vector; it runs at the
// device level holding spin_lock (the interrupt's own lock when null).
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interrupt_object, PKSERVICE_ROUTINE service_routine, PVOID service_context,
                            PKSPIN_LOCK spin_lock, ULONG vector, KIRQL irql, KIRQL synchronize_irql,
                            KINTERRUPT_MODE interrupt_mode, BOOLEAN share_vector, KAFFINITY processor_enable_mask,
                            BOOLEAN floating_save);
void IoDisconnectInterrupt(PKINTERRUPT interrupt_object);
// Runs the routine at the interrupt's synchronise level holding its lock.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context);
