// The radio-test personality: a plain Plug and Play function driver that
// maps each PCI function's register ranges and a contiguous buffer into a
// manufacturing test tool's process and serves its version, resource,
// configuration-space, I/O-port and interrupt-event requests. Nothing else
// of the driver runs in this personality.
#pragma once

#include "radiotest/tarv_interface.h"

constexpr ULONG TARV_POOL_TAG = 0x12345678;
constexpr ULONG TARV_SLOTS = 8;
constexpr ULONG TARV_FIRST_UART_SLOT = 4;
constexpr ULONG TARV_MAX_RANGES = 6;
constexpr ULONG TARV_MAX_RESOURCES = 6;
constexpr ULONG TARV_RANGE_LIMIT = 0x100000;        // longest range length recorded
constexpr ULONG TARV_CONTIG_SIZE = 0x200000;
constexpr ULONG TARV_CLASS_NETWORK = 2;
constexpr ULONG TARV_CLASS_COMMUNICATION = 7;       // UART functions
constexpr ULONG TARV_CLASS_WIRELESS = 13;
// Copies a repeating entry brings along at arm for its firings (the
// interrupt routine cannot allocate), and the most a slot keeps.
constexpr USHORT TARV_COPIES_PER_REPEAT = 8;
constexpr USHORT TARV_MAX_COPIES = 1024;

// Device extension of every device object of the personality.
struct tarv_device_extension {
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;        // the stack below
    ULONG slot;
    ULONG uart;                  // the description names a UART
    UNICODE_STRING link;         // the device interface's symbolic link
    ULONG control;               // 1: the device object of the driver entry
    ULONG reserved[5];
};
static_assert(sizeof(tarv_device_extension) == 72);

struct tarv_range {
    ULONG user_mapped;
    ULONG pad;
    ULONGLONG physical;          // memory address or first port
    PVOID kernel;                // register view (memory ranges)
    PVOID user;                  // in the tool's process
    PMDL mdl;
    ULONG length;                // at most TARV_RANGE_LIMIT
    ULONG kind;                  // TARV_RANGE_MEMORY, TARV_RANGE_PORT
};
static_assert(sizeof(tarv_range) == 48);

enum : ULONG { TARV_RESOURCE_INTERRUPT = 1, TARV_RESOURCE_MEMORY = 2, TARV_RESOURCE_PORT = 3 };

struct tarv_resource {
    ULONG kind;
    ULONG pad;
    ULONGLONG value;             // mapped address, first port or interrupt level
    ULONG length;                // whole length, or the interrupt vector
    ULONG pad2;
};
static_assert(sizeof(tarv_resource) == 24);

struct tarv_event {
    tarv_event* next;
    tarv_event* prev;
    ULONG cookie;
    ULONG kind;
    ULONG repeat;
    ULONG mask;
    ULONG word1;
    ULONG word2;
    ULONG cause;
    ULONG status[5];
};
static_assert(sizeof(tarv_event) == 64);

struct tarv_event_list {
    tarv_event* head;
    tarv_event* tail;
    USHORT count;
    KIRQL raise_irql;
    UCHAR pad[5];
};
static_assert(sizeof(tarv_event_list) == 24);

struct tarv_slot {
    LONG index;                  // -1 when free
    ULONG open;
    ULONGLONG contig_physical;
    PVOID contig_kernel;
    PVOID contig_user;
    PMDL contig_mdl;
    ULONG contig_size;
    ULONG pad0;
    tarv_range ranges[TARV_MAX_RANGES];
    ULONG range_count;
    ULONG resource_count;
    tarv_resource resources[TARV_MAX_RESOURCES];
    PKINTERRUPT interrupt;
    KIRQL irq_level;
    UCHAR pad1[7];
    ULONGLONG affinity;
    ULONG mode;                  // 1 latched, 0 level-sensitive
    ULONG vector;
    tarv_event_list armed;
    tarv_event_list fired;
    PKSPIN_LOCK lock;            // the interrupt's spin lock, guards the event lists
    PDEVICE_OBJECT fdo;          // owner
    ULONG connected;
    ULONG base_class;
    tarv_event* copies;          // entries the repeating ones fire into
    USHORT copy_count;
    USHORT pad2;
    ULONG dropped;               // firings of repeating entries with no copy left
};
static_assert(sizeof(tarv_slot) == 608);

// Driver-wide state: the slot records and their contiguous buffers.
extern tarv_slot* g_TarvSlots[TARV_SLOTS];
extern PVOID g_TarvContiguous[TARV_SLOTS];

// ---- personality (tarv_driver.cpp) -----------------------------------------------------
NTSTATUS TarvDriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
NTSTATUS TarvAddDevice(PDRIVER_OBJECT driver_object, PVOID physical_device_object);
void TarvUnload(PDRIVER_OBJECT driver_object);
NTSTATUS TarvDispatchPnp(PDEVICE_OBJECT device_object, PIRP irp);
NTSTATUS TarvDispatchPower(PDEVICE_OBJECT device_object, PIRP irp);
NTSTATUS TarvStartSlot(ULONG index, PDEVICE_OBJECT fdo, PCM_RESOURCE_LIST translated);
void TarvStopSlot(ULONG index, PDEVICE_OBJECT fdo);
void TarvReleaseResources(tarv_slot* slot);
void TarvQuiesceChip(tarv_slot* slot);
BOOLEAN TarvIsr(PKINTERRUPT interrupt, PVOID context);
// The event lists' links; the caller holds the slot's spin lock (or no
// interrupt is connected).
void tarv_list_append(tarv_event_list* list, tarv_event* e);
void tarv_list_remove(tarv_event_list* list, tarv_event* e);
// A register of a memory range of the slot; out of range reads 0 and
// writes nothing.
ULONG TarvReadRegister(tarv_slot* slot, ULONG range, ULONG offset);
void TarvWriteRegister(tarv_slot* slot, ULONG range, ULONG offset, ULONG value);

// ---- requests (tarv_requests.cpp) ----------------------------------------------------------
NTSTATUS TarvCreate(PDEVICE_OBJECT device_object, PIRP irp);
NTSTATUS TarvClose(PDEVICE_OBJECT device_object, PIRP irp);
NTSTATUS TarvReadWrite(PDEVICE_OBJECT device_object, PIRP irp);
NTSTATUS TarvDeviceControl(PDEVICE_OBJECT device_object, PIRP irp);
NTSTATUS TarvOpenSlot(tarv_slot* slot);
void TarvCloseSlot(tarv_slot* slot);
// PCI configuration access through the stack below; PASSIVE.
NTSTATUS TarvConfigAccess(PDEVICE_OBJECT fdo, PVOID buffer, ULONG offset, ULONG size, BOOLEAN read);
// A user-mode mapping of [kernel, kernel + length) in the requesting process.
PVOID TarvMapToUser(PVOID kernel, ULONG length, PMDL* mdl);
// Completion routine of requests the driver sends down and waits for.
NTSTATUS TarvSignalEvent(PDEVICE_OBJECT device_object, PIRP irp, PVOID event);
