// Control side of the platform's WDM services, for the host, the simulated
// hardware and tests (never for driver code): physical register windows
// behind MmMapIoSpace, the test tool's 32-bit address space, device objects
// and interfaces, requests and failure injection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "platform/wdm.h"

namespace plat {

// A port device with 16-bit registers of its own.
class IoPortDevice16 : public IoPortDevice {
public:
    virtual uint16_t port_read16(uint32_t port) = 0;
    virtual void port_write16(uint32_t port, uint16_t value) = 0;
};

// ---- physical register windows ---------------------------------------------------------
// MmMapIoSpace of a range inside [physical, physical + length) gives a
// register view onto the device (offset from the window's start) until
// MmUnmapIoSpace; other ranges keep their meaning (views of bus memory).
void map_physical_registers(MmioDevice* device, uint64_t physical, uint32_t length);
void unmap_physical_registers(MmioDevice* device);
// Register views MmMapIoSpace gave and MmUnmapIoSpace has not undone.
size_t io_space_views();
// The n-th register-window mapping from now fails (1 = the next; 0 off).
void fail_nth_io_space_mapping(uint64_t n);

// ---- the tool's address space ------------------------------------------------------------
// User-mode mappings made by MmMapLockedPagesSpecifyCache, at 32-bit
// addresses. Accesses go where the kernel view goes: registers through the
// device, memory directly. An address outside every mapping is a verifier
// report (and reads all ones).
uint32_t user_read32(uint32_t address);
void user_write32(uint32_t address, uint32_t value);
bool user_read(uint32_t address, void* buffer, size_t length);
bool user_write(uint32_t address, const void* buffer, size_t length);
size_t user_mappings();
// The n-th user-mode mapping from now fails (1 = the next; 0 off).
void fail_nth_user_mapping(uint64_t n);

// ---- the calling process's buffers --------------------------------------------------------
// What ProbeForRead and ProbeForWrite accept: ranges a user-mode caller owns
// while its request is in flight, readable, and writable when marked so.
void user_space_add(const void* address, size_t length, bool writable);
void user_space_remove(const void* address);

// ---- contiguous memory ------------------------------------------------------------------------
size_t contiguous_blocks();
// The n-th contiguous allocation from now fails (1 = the next; 0 off).
void fail_nth_contiguous_allocation(uint64_t n);

// ---- device objects and interfaces --------------------------------------------------------------
size_t device_objects();
// The next IoCreateDevice / IoCreateDeviceSecure fails with the status (0 off).
void fail_next_device_creation(NTSTATUS status);
// The next IoRegisterDeviceInterface fails with the status (0 off).
void fail_next_interface_registration(NTSTATUS status);
// A device object the platform owns for a bus driver (a PDO), with its
// description; deleted with delete_bus_device.
PDEVICE_OBJECT create_bus_device(PDRIVER_OBJECT bus_driver, const std::u16string& description);
void delete_bus_device(PDEVICE_OBJECT pdo);
// The security descriptor a device was created with (empty: none).
std::u16string device_sddl(PDEVICE_OBJECT device);
// The device the given one is attached to (its lower device), null for none.
PDEVICE_OBJECT lower_device(PDEVICE_OBJECT device);
// The top of the stack the device belongs to.
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT device);

struct DeviceInterface {
    std::u16string link;
    PDEVICE_OBJECT pdo;
    GUID guid;
    bool enabled;
};
std::vector<DeviceInterface> device_interfaces();

// ---- requests -----------------------------------------------------------------------------------
// True once a request's completion passed its top stack location.
bool irp_completed(PIRP irp);
size_t live_irps();
// IRPs allocated from now fail at the n-th (1 = the next; 0 off).
void fail_nth_irp_allocation(uint64_t n);
// Power requests whose next one the drivers allowed (PoStartNextPowerIrp).
unsigned power_irps_started();

// ---- names, file objects and Plug and Play notifications -----------------------------------------
// IoGetDeviceObjectPointer finds the device by this name ("\Device\...").
void name_device(const std::u16string& name, PDEVICE_OBJECT device);
void unname_device(const std::u16string& name);
// File objects IoGetDeviceObjectPointer handed out and not yet released.
size_t open_file_objects();
// Notification entries registered and not unregistered.
size_t pnp_notifications();
// The I/O manager's report of an interface arrival or removal of the class
// to every entry registered for it, on the caller's thread (PASSIVE).
void notify_interface_change(const GUID& event, const GUID& interface_class, const std::u16string& link);
// A target-device change of the device to every entry registered on a file
// object opened on it, on the caller's thread (PASSIVE).
void notify_target_change(PDEVICE_OBJECT device, const GUID& event);

// ---- interrupts ------------------------------------------------------------------------------------
// Interrupt objects connected (IoConnectInterrupt) and not disconnected.
size_t connected_interrupt_objects();

}  // namespace plat
