// WDM services: device objects, stacks, properties and interfaces, IRPs
// with their stack locations and completion, power requests, contiguous
// memory, user-mode mappings of MDLs in the tool's 32-bit address space and
// register views of physical windows.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/internal.h"
#include "platform/tsan.h"
#include "platform/wdm_control.h"
#include "platform/dma_map.h"

namespace plat::detail {
// Backs the driver-visible WDM calls with bookkeeping in one WdmState, reached through W(), so
// that every misuse or leak it detects becomes a verifier_report. A create, map or allocate call
// adds a record; its counterpart looks the record up, reports a mismatch and removes it. Requests
// go down a device stack through IofCallDriver and come back up through IofCompleteRequest, both
// stepping the same stack-location cursor. The plat functions are the test's side: they arm
// failures, act as the bus and the tool, and read the records. wdm_check_world ends a run by
// reporting leftovers and resetting the state. The buffer probes use a separate, mutex-guarded
// range table, which that reset leaves alone.
bool mmio_contains(uintptr_t address);
}

namespace {

using namespace plat::detail;

constexpr ULONG kDeviceTag = KEL_POOL_TAG("Devo");
constexpr ULONG kIrpTag = KEL_POOL_TAG("Irp ");
constexpr ULONG kStringTag = KEL_POOL_TAG("RtlS");
constexpr ULONG kContiguousTag = KEL_POOL_TAG("Cont");
constexpr uint32_t kPage = 4096;

// Kept beside the device object, keyed by its address. bus_owned separates objects of
// create_bus_device from a driver's own: only the former have properties and interfaces, and only
// the latter may go through IoDeleteDevice.
struct DeviceRecord {
    bool bus_owned = false;
    std::u16string description;
    std::u16string sddl;
    // The device directly below, set on attach and cleared on detach. It must be null again by the
    // time the device is deleted, otherwise the deletion is reported.
    PDEVICE_OBJECT lower = nullptr;
};

// Disabling an interface keeps its entry, so a later registration for the same device and class
// gets the same link. Entries go when delete_bus_device removes their device.
struct Interface {
    std::u16string link;
    PDEVICE_OBJECT pdo;
    GUID guid;
    bool enabled;
};

// size is the byte count the caller asked for, not the page-rounded one, because the free call is
// checked against it. bus is what dma_unmap needs to undo the mapping.
struct Contiguous {
    size_t size;
    uint32_t bus;
};

struct UserMapping {
    uint32_t user;     // the address handed out (page offset included)
    uint32_t length;
    uintptr_t kernel;
    PMDL mdl;
    uint32_t base;     // the range it holds: its pages and the guard page after them
    uint32_t reserved;
};

// The tool's 32-bit space for mappings.
constexpr uint64_t kUserBase = 0x10000000;
// Exclusive limit: a mapping, guard page included, ends at or below it. Every end address
// therefore still fits in 32 bits.
constexpr uint64_t kUserTop = 0xFFFF0000;

// The register view of a physical window, from an offset into the device.
class WindowView : public plat::MmioDevice {
public:
    // Offsets add up: with a view that starts at 0x100 of the device, an access at 0x8 reaches
    // device offset 0x108. The device is borrowed and has to outlive the view.
    WindowView(plat::MmioDevice* device, uint32_t offset) : device_(device), offset_(offset) {}
    uint32_t mmio_read32(uint32_t offset) override { return device_->mmio_read32(offset_ + offset); }
    void mmio_write32(uint32_t offset, uint32_t value) override { device_->mmio_write32(offset_ + offset, value); }
    plat::MmioDevice* device_;
    uint32_t offset_;
};

struct Window {
    plat::MmioDevice* device;
    uint64_t physical;
    uint32_t length;
};

// Owns the WindowView whose raw pointer was given to map_mmio, so the entry may be erased only
// after unmap_mmio.
struct View {
    std::unique_ptr<WindowView> view;
    size_t length;
};

// The fail_ fields are off at zero. The two NTSTATUS ones hit the next call and clear themselves;
// the 64-bit ones are countdowns to the nth call.
struct WdmState {
    std::map<PDRIVER_OBJECT, DRIVER_WDM> drivers;
    std::map<PDEVICE_OBJECT, DeviceRecord> devices;
    std::vector<Interface> interfaces;
    // Goes into each new link name. The name carries only the first three GUID fields, so this
    // number is what keeps two links distinct.
    unsigned next_interface = 1;
    std::map<PIRP, bool> irps;              // live requests, completed or not
    std::map<uintptr_t, Contiguous> contiguous;
    std::vector<UserMapping> user;          // by base
    uint32_t next_user = (uint32_t)kUserBase;
    std::vector<Window> windows;
    std::map<uintptr_t, View> views;
    NTSTATUS fail_device = 0;
    NTSTATUS fail_interface = 0;
    uint64_t fail_irp = 0;
    uint64_t fail_user = 0;
    uint64_t fail_contiguous = 0;
    uint64_t fail_view = 0;
    unsigned power_started = 0;
};

// The state is built on first use. wdm_check_world rebuilds it at the same address, so the
// reference stays good across a reset while pointers to its contents do not.
WdmState& W()
{
    static WdmState w;
    return w;
}

// Counts a failure-injection countdown down; true when this one fails.
bool countdown(uint64_t& n)
{
    // Armed with 3, two calls pass (3 to 2, 2 to 1) and the third reaches 0 and fails. Zero then
    // means disarmed, so later calls pass again.
    if (!n)
        return false;
    return --n == 0;
}

// Null for a pointer that is not a live device object, which lets callers reject stale or foreign
// pointers without reading through them.
DeviceRecord* record(PDEVICE_OBJECT d)
{
    auto it = W().devices.find(d);
    return it == W().devices.end() ? nullptr : &it->second;
}

// Shared by both create calls. The object and its extension are one zeroed pool block, pushed on
// the front of the driver's list and given a record. On failure *out stays null and neither list
// nor record has changed.
NTSTATUS create_device(PDRIVER_OBJECT driver, ULONG extension_size, ULONG type, ULONG characteristics,
                       const std::u16string& sddl, PDEVICE_OBJECT* out)
{
    *out = nullptr;
    if (self()->irql != PASSIVE_LEVEL)
        verifier_report("IoCreateDevice: called above PASSIVE level");
    if (NTSTATUS s = W().fail_device) {
        // Cleared before returning, so only this one creation fails.
        W().fail_device = 0;
        return s;
    }
    auto* d = (PDEVICE_OBJECT)pool_alloc(sizeof(DEVICE_OBJECT) + extension_size, kDeviceTag, false);
    if (!d)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(d, 0, sizeof(DEVICE_OBJECT) + extension_size);
    d->Type = 3;
    d->Size = (USHORT)(sizeof(DEVICE_OBJECT) + extension_size);
    d->DriverObject = driver;
    // The extension starts right behind the device object in the same block, so freeing the device
    // frees it too. With no extension the pointer is null rather than pointing past the block.
    d->DeviceExtension = extension_size ? (PVOID)(d + 1) : nullptr;
    d->DeviceType = type;
    d->Characteristics = characteristics;
    d->StackSize = 1;
    // The flag is set here and nothing in these functions clears it; that is left to the driver.
    d->Flags = DO_DEVICE_INITIALIZING;
    PDRIVER_WDM wdm = IoDriverWdm(driver);
    d->NextDevice = wdm->DeviceObject;
    wdm->DeviceObject = d;
    DeviceRecord r;
    r.sddl = sddl;
    W().devices[d] = r;
    *out = d;
    return STATUS_SUCCESS;
}

}  // namespace

// ---- device objects ----------------------------------------------------------------------

PDRIVER_WDM IoDriverWdm(PDRIVER_OBJECT driver_object)
{
    // Map nodes do not move when others are added, so the returned pointer stays valid until
    // wdm_check_world resets the state.
    return &W().drivers[driver_object];   // zeroed on first use
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver_object, ULONG extension_size, PUNICODE_STRING, ULONG device_type,
                        ULONG characteristics, BOOLEAN, PDEVICE_OBJECT* device_object)
{
    return create_device(driver_object, extension_size, device_type, characteristics, u"", device_object);
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver_object, ULONG extension_size, PUNICODE_STRING, ULONG device_type,
                              ULONG characteristics, BOOLEAN, PCUNICODE_STRING sddl, const GUID*,
                              PDEVICE_OBJECT* device_object)
{
    std::u16string text;
    // Length counts bytes and excludes any terminator, hence the division: 56 bytes make 28
    // characters.
    if (sddl && sddl->Buffer)
        text.assign(sddl->Buffer, sddl->Length / sizeof(WCHAR));
    return create_device(driver_object, extension_size, device_type, characteristics, text, device_object);
}

// An unknown or bus-owned device is reported and left alone. A device still attached above or
// below is reported as well, but the deletion goes ahead.
void IoDeleteDevice(PDEVICE_OBJECT device)
{
    DeviceRecord* r = record(device);
    if (!r || r->bus_owned) {
        verifier_report("IoDeleteDevice: not a device object of a driver");
        return;
    }
    if (r->lower)
        verifier_report("IoDeleteDevice: the device is still attached to its lower device");
    if (device->AttachedDevice)
        verifier_report("IoDeleteDevice: a device is still attached above it");
    PDRIVER_OBJECT drv = device->DriverObject;
    // p points at the link that leads to the current device, either the list head or a NextDevice
    // field, so removing the first entry needs no special case.
    for (PDEVICE_OBJECT* p = &IoDriverWdm(drv)->DeviceObject; *p; p = &(*p)->NextDevice)
        if (*p == device) {
            *p = device->NextDevice;
            break;
        }
    W().devices.erase(device);
    pool_free(device, "IoDeleteDevice");
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target)
{
    DeviceRecord* r = record(source);
    if (!r || !record(target))
        return nullptr;
    PDEVICE_OBJECT top = target;
    // target may be any device of the stack: the climb finds the present top, and the source goes
    // above that one.
    while (top->AttachedDevice)
        top = top->AttachedDevice;
    top->AttachedDevice = source;
    // StackSize is the number of stack locations a request sent to this device needs. Over a bus
    // device with 1, the first attached device gets 2 and the next one 3.
    source->StackSize = (CCHAR)(top->StackSize + 1);
    r->lower = top;
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT target)
{
    // The argument is the lower device, the one IoAttachDeviceToDeviceStack returned, not the
    // device being detached.
    PDEVICE_OBJECT above = target ? target->AttachedDevice : nullptr;
    if (!above) {
        verifier_report("IoDetachDevice: nothing is attached to the device");
        return;
    }
    target->AttachedDevice = nullptr;
    if (DeviceRecord* r = record(above))
        r->lower = nullptr;
}

// ---- properties and interfaces -----------------------------------------------------------------

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG buffer_length, PVOID buffer,
                             PULONG result_length)
{
    DeviceRecord* r = record(pdo);
    if (!r || !r->bus_owned || property != DevicePropertyDeviceDescription)
        return STATUS_INVALID_PARAMETER;
    // Counts the terminator: a description of 4 characters needs (4 + 1) * 2 = 10 bytes.
    const ULONG need = (ULONG)((r->description.size() + 1) * sizeof(WCHAR));
    // Written before the size check, so a caller can pass a zero-length buffer, learn the size
    // from the failed call and ask again.
    if (result_length)
        *result_length = need;
    if (buffer_length < need)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, r->description.c_str(), need);
    return STATUS_SUCCESS;
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID* guid, PUNICODE_STRING, PUNICODE_STRING link)
{
    DeviceRecord* r = record(pdo);
    if (!r || !r->bus_owned || !guid || !link)
        return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = W().fail_interface) {
        W().fail_interface = 0;
        return s;
    }
    std::u16string name;
    // Registering the same class for the same device again finds the existing link, so no second
    // entry arises and the enabled state is kept.
    for (const Interface& i : W().interfaces)
        if (i.pdo == pdo && IsEqualGUID(i.guid, *guid))
            name = i.link;
    if (name.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "\\??\\PCI#KEL#%u#{%08X-%04X-%04X}", W().next_interface++, guid->Data1,
                      guid->Data2, guid->Data3);
        for (const char* c = text; *c; c++)
            name.push_back((char16_t)*c);
        W().interfaces.push_back(Interface{name, pdo, *guid, false});
    }
    // The buffer holds a terminator that MaximumLength counts and Length does not. The caller owns
    // this copy; the table keeps its own.
    const size_t bytes = (name.size() + 1) * sizeof(WCHAR);
    auto* buf = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes, kStringTag);
    if (!buf)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buf, name.c_str(), bytes);
    link->Buffer = buf;
    link->Length = (USHORT)(name.size() * sizeof(WCHAR));
    link->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING link, BOOLEAN enable)
{
    if (!link || !link->Buffer)
        return STATUS_INVALID_PARAMETER;
    // Interfaces are matched by the text of the link, so any copy of the name works, not only the
    // buffer handed out at registration.
    std::u16string name(link->Buffer, link->Length / sizeof(WCHAR));
    for (Interface& i : W().interfaces)
        if (i.link == name) {
            i.enabled = enable != FALSE;
            return STATUS_SUCCESS;
        }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- IRPs ---------------------------------------------------------------------------------------

PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN)
{
    // An invalid stack size is refused first and so does not use up a step of the failure
    // countdown.
    if (stack_size < 1 || countdown(W().fail_irp))
        return nullptr;
    const size_t size = sizeof(IRP) + (size_t)stack_size * sizeof(IO_STACK_LOCATION);
    auto* irp = (PIRP)pool_alloc(size, kIrpTag, false);
    if (!irp)
        return nullptr;
    std::memset(irp, 0, size);
    irp->Type = 6;
    irp->Size = (USHORT)size;
    irp->StackCount = stack_size;
    // The cursor starts one past the last location: with 2 locations CurrentLocation is 3, and the
    // pointer stands just behind the array. The first IofCallDriver moves it onto the top
    // location, so the sender fills in the next location, not the current one.
    irp->CurrentLocation = (CHAR)(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = (PIO_STACK_LOCATION)(irp + 1) + stack_size;
    irp->IoStatus.Status = STATUS_SUCCESS;
    {
        KEL_TSAN_QUIET();   // the platform's own record of live requests
        W().irps[irp] = false;
    }
    return irp;
}

void IoFreeIrp(PIRP irp)
{
    bool known;
    {
        KEL_TSAN_QUIET();
        // The record goes before the memory does. Freeing the same request twice, or one from
        // elsewhere, finds no record and is reported instead of reaching the pool.
        known = W().irps.erase(irp) != 0;
    }
    if (!known) {
        verifier_report("IoFreeIrp: not a request of IoAllocateIrp");
        return;
    }
    pool_free(irp, "IoFreeIrp");
}

// Whoever sends the request must have prepared the next stack location. Once this returns, the
// request may already be completed, and even freed by a completion routine.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp)
{
    if (!device || !irp) {
        verifier_report("IofCallDriver: no device or no request");
        return STATUS_INVALID_PARAMETER;
    }
    // Locations count down to 1. A request with 2 of them starts at 3 and can be passed on twice
    // (to 2, then 1); a third call is stopped here, before the pointer would run into the IRP
    // header.
    if (irp->CurrentLocation <= 1) {
        verifier_report("IofCallDriver: the request has no stack location left");
        return STATUS_INVALID_PARAMETER;
    }
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION loc = irp->Tail.Overlay.CurrentStackLocation;
    loc->DeviceObject = device;
    // The major function is checked against the table size before it is used as an index. No
    // driver, an index out of range or an empty slot all end in the same completion below.
    PDRIVER_DISPATCH fn = device->DriverObject && loc->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION
                              ? IoDriverWdm(device->DriverObject)->MajorFunction[loc->MajorFunction]
                              : nullptr;
    if (!fn) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IofCompleteRequest(irp, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return fn(device, irp);
}

// Walks from the current location up to the top, giving each completion routine its turn. The
// request counts as completed only when the walk runs past the top; a routine that keeps the
// request leaves it live and uncompleted.
void IofCompleteRequest(PIRP irp, CCHAR)
{
    bool live, completed = false;
    {
        KEL_TSAN_QUIET();
        auto it = W().irps.find(irp);
        live = it != W().irps.end();
        if (live)
            completed = it->second;
    }
    if (!live) {
        verifier_report("IofCompleteRequest: not a live request");
        return;
    }
    if (completed) {
        verifier_report("IofCompleteRequest: the request was already completed");
        return;
    }
    if (irp->IoStatus.Status == STATUS_PENDING)
        verifier_report("IofCompleteRequest: completed with STATUS_PENDING");
    // A walk stopped by a completion routine has already moved the cursor up, so a second
    // IofCompleteRequest resumes with the next location instead of repeating the last one.
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION loc = irp->Tail.Overlay.CurrentStackLocation;
        // Refreshed at each level, so a routine sees whether the driver below it marked the
        // request pending.
        irp->PendingReturned = (loc->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = loc->CompletionRoutine;
        PVOID context = loc->Context;
        UCHAR control = loc->Control;
        // A routine is stored in the location below the driver that set it. Moving up before the
        // call lets that routine find its own driver's location as the current one.
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        // Read again on each pass, because a routine may have changed the status and the next
        // level is chosen by the new value.
        const NTSTATUS s = irp->IoStatus.Status;
        bool call = routine && ((NT_SUCCESS(s) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                (!NT_SUCCESS(s) && (control & SL_INVOKE_ON_ERROR)) ||
                                (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        // True once the cursor has passed the last location. The sender of the request has no
        // location of its own, so its routine gets a null device.
        const bool top = irp->CurrentLocation > irp->StackCount;
        if (call) {
            PDEVICE_OBJECT dev = top ? nullptr : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            // The routine now owns the request and may have freed it, so nothing here may touch it
            // after this answer.
            if (routine(dev, irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (irp->PendingReturned && !top) {
            // With no routine called, the pending mark is carried up one level on the driver's
            // behalf. A routine that does run has to do this itself through IoMarkIrpPending.
            IoMarkIrpPending(irp);
        }
    }
    KEL_TSAN_QUIET();
    W().irps[irp] = true;
}

// Only counts calls; power requests are not queued or held back here.
void PoStartNextPowerIrp(PIRP) { W().power_started++; }

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IofCallDriver(device, irp); }

// ---- contiguous memory ----------------------------------------------------------------------------

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T bytes, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest,
                                             PHYSICAL_ADDRESS, MEMORY_CACHING_TYPE)
{
    if (!bytes || countdown(W().fail_contiguous) || inject_failure(kContiguousTag))
        return nullptr;
    // Rounds up to whole pages, as aligned_alloc wants a multiple of the alignment: 5000 bytes
    // become 8192.
    const size_t len = (bytes + kPage - 1) & ~(size_t)(kPage - 1);
    void* va = std::aligned_alloc(kPage, len);
    if (!va)
        return nullptr;
    std::memset(va, 0, len);
    const uint32_t bus = plat::dma_map(va, bytes, "contiguous memory");
    // Both ends must lie in the caller's range, and highest is inclusive, hence the - 1. For
    // 0x1000 bytes at bus address 0x2000, the last byte checked is 0x2FFF.
    if (!bus || (uint64_t)bus < (uint64_t)lowest.QuadPart || (uint64_t)bus + bytes - 1 > (uint64_t)highest.QuadPart) {
        if (bus)
            plat::dma_unmap(bus);
        std::free(va);
        return nullptr;
    }
    W().contiguous[(uintptr_t)va] = Contiguous{bytes, bus};
    track_object(va, bytes, kContiguousTag);
    return va;
}

void MmFreeContiguousMemorySpecifyCache(PVOID base, SIZE_T bytes, MEMORY_CACHING_TYPE)
{
    auto it = W().contiguous.find((uintptr_t)base);
    if (it == W().contiguous.end()) {
        verifier_report("MmFreeContiguousMemorySpecifyCache: not a contiguous block");
        return;
    }
    // A wrong size is only reported; the release uses the recorded block.
    if (it->second.size != bytes)
        verifier_report("MmFreeContiguousMemorySpecifyCache: %zu bytes freed of a block of %zu", (size_t)bytes,
                        it->second.size);
    // Finds user mappings that start inside the block, which would go on pointing at freed memory.
    for (const UserMapping& m : W().user)
        if (m.kernel >= (uintptr_t)base && m.kernel < (uintptr_t)base + it->second.size)
            verifier_report("MmFreeContiguousMemorySpecifyCache: the block is still mapped in user mode");
    plat::dma_unmap(it->second.bus);
    untrack_object(base);
    std::free(base);
    W().contiguous.erase(it);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base)
{
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = plat::dma_bus_address(base);
    return pa;
}

// ---- user-mode mappings ------------------------------------------------------------------------------

namespace {

// The lowest start at or above `from` of `need` free bytes below the top of
// the space, or 0. The mappings are sorted by base and do not overlap.
uint64_t user_free_range(const std::vector<UserMapping>& mappings, uint64_t from, uint64_t need)
{
    // With one mapping holding 0x10000000 to 0x10004000, a search from 0x10000000 for 0x2000 bytes
    // finds no room before it, moves to 0x10004000 and returns that. Gaps between mappings are
    // found because the loop stops at the first one wide enough.
    uint64_t at = from;
    for (const UserMapping& m : mappings) {
        if ((uint64_t)m.base + m.reserved <= at)
            continue;
        if (m.base >= at + need)
            break;
        at = (uint64_t)m.base + m.reserved;
    }
    return at + need <= kUserTop ? at : 0;
}

}  // namespace

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG)
{
    if (!mdl)
        return nullptr;
    const uintptr_t kernel = (uintptr_t)mdl->StartVa + mdl->ByteOffset;
    // Kernel mode creates no mapping and no record; it hands back the address the MDL already has.
    if (mode == KernelMode)
        return mdl->MappedSystemVa ? mdl->MappedSystemVa : (PVOID)kernel;
    if (countdown(W().fail_user) || !mdl->ByteCount)
        return nullptr;
    WdmState& w = W();
    // The page offset counts towards the span: offset 0x10 with 0x2000 bytes touches three pages,
    // so span is 0x3000 and need, with its guard page, 0x4000.
    const uint64_t span = ((uint64_t)mdl->ByteOffset + mdl->ByteCount + kPage - 1) & ~(uint64_t)(kPage - 1);
    const uint64_t need = span + kPage;   // a guard page between mappings
    // On from the last mapping first, so that an address just unmapped stays
    // unmapped (and reported) for as long as the space allows.
    uint64_t base = user_free_range(w.user, w.next_user, need);
    // The second search starts at the bottom and reuses ranges freed earlier.
    if (!base)
        base = user_free_range(w.user, kUserBase, need);
    if (!base)
        return nullptr;   // the 32-bit space is used up
    const uint32_t user = (uint32_t)base + mdl->ByteOffset;
    w.next_user = (uint32_t)(base + need);
    const UserMapping m{user, mdl->ByteCount, kernel, mdl, (uint32_t)base, (uint32_t)need};
    auto at = w.user.begin();
    // Inserts in order of base, which user_free_range relies on.
    while (at != w.user.end() && at->base < m.base)
        ++at;
    w.user.insert(at, m);
    return (PVOID)(uintptr_t)user;
}

void MmUnmapLockedPages(PVOID base, PMDL mdl)
{
    auto& u = W().user;
    // Both the address and the MDL must match. The address is the one handed out, page offset
    // included, not the page base.
    for (auto it = u.begin(); it != u.end(); ++it)
        if (it->user == (uint32_t)(uintptr_t)base && it->mdl == mdl) {
            u.erase(it);
            return;
        }
    if (mdl && base == mdl->MappedSystemVa)
        return;   // a kernel-mode mapping
    verifier_report("MmUnmapLockedPages: %#lx is not a mapping of the MDL", (unsigned long)(uintptr_t)base);
}

// ---- register views of physical windows -----------------------------------------------------------

namespace plat::detail {

// A register view when the range lies inside a physical window, else null.
PVOID map_register_window(uint64_t physical, size_t length, bool* in_window)
{
    *in_window = false;
    // in_window tells two null results apart: false means the range belongs to no window, true
    // means it does but the view could not be made.
    for (const Window& w : W().windows) {
        if (physical < w.physical || physical + length > w.physical + w.length)
            continue;
        *in_window = true;
        if (countdown(W().fail_view))
            return nullptr;
        auto view = std::make_unique<WindowView>(w.device, (uint32_t)(physical - w.physical));
        volatile ULONG* base = plat::map_mmio(view.get(), length);
        if (!base)
            return nullptr;
        W().views[(uintptr_t)base] = View{std::move(view), length};
        return (PVOID)base;
    }
    return nullptr;
}

// False means the address is not a register view, which leaves the caller free to treat it as
// another kind of mapping.
bool unmap_register_window(PVOID base, size_t length)
{
    auto it = W().views.find((uintptr_t)base);
    if (it == W().views.end())
        return false;
    if (it->second.length != length)
        verifier_report("MmUnmapIoSpace: %zu bytes unmapped of a view of %zu", length, it->second.length);
    plat::unmap_mmio((volatile ULONG*)base);
    W().views.erase(it);
    return true;
}

// To be called once the driver is gone. Register views and contiguous blocks are released here as
// well as reported, so that one run's leftovers do not carry into the next.
void wdm_check_world()
{
    io_manager_check_world();
    WdmState& w = W();
    for (auto& kv : w.devices)
        if (!kv.second.bus_owned)
            verifier_report("device object %p was never deleted", (void*)kv.first);
    for (const UserMapping& m : w.user)
        verifier_report("user-mode mapping at %#x (%u bytes) was never undone", m.user, m.length);
    for (auto& kv : w.views) {
        verifier_report("register view %#lx was never unmapped", (unsigned long)kv.first);
        // Must precede the reset below, which destroys the WindowView objects these mappings still
        // refer to.
        plat::unmap_mmio((volatile ULONG*)kv.first);
    }
    for (auto& kv : w.contiguous) {
        verifier_report("contiguous block %#lx (%zu bytes) was never freed", (unsigned long)kv.first, kv.second.size);
        plat::dma_unmap(kv.second.bus);
        untrack_object((void*)kv.first);
        std::free((void*)kv.first);
    }
    for (auto& kv : w.devices)
        if (kv.second.bus_owned)
            delete kv.first;
    // Destroying and rebuilding in place clears every table, counter and armed failure at once,
    // since W() keeps returning the same object.
    w.~WdmState();
    new (&w) WdmState();
}

}  // namespace plat::detail

// ---- control side ------------------------------------------------------------------------------------

namespace plat {

void map_physical_registers(MmioDevice* device, uint64_t physical, uint32_t length)
{
    W().windows.push_back(Window{device, physical, length});
}

// Removes only the window. Views made through it still hold the device pointer, so they have to be
// unmapped before the device goes.
void unmap_physical_registers(MmioDevice* device)
{
    auto& ws = W().windows;
    for (auto it = ws.begin(); it != ws.end();)
        it = it->device == device ? ws.erase(it) : it + 1;
}

size_t io_space_views() { return W().views.size(); }
void fail_nth_io_space_mapping(uint64_t n) { W().fail_view = n; }

namespace {

// The whole access must fit in one mapping. For a mapping of 0x100 bytes, 4 bytes at offset 0xFC
// pass and 4 bytes at 0xFE do not.
const UserMapping* user_find(uint32_t address, size_t length)
{
    for (const UserMapping& m : W().user)
        if (address >= m.user && (uint64_t)address + length <= (uint64_t)m.user + m.length)
            return &m;
    return nullptr;
}

}  // namespace

// Acts as the tool reading through its own mapping. An address outside its mappings is reported
// and the buffer filled with 0xFF, so the caller never sees stale bytes.
bool user_read(uint32_t address, void* buffer, size_t length)
{
    const UserMapping* m = user_find(address, length);
    if (!m) {
        verifier_report("tool read at %#x (%zu bytes) outside its mappings", address, length);
        std::memset(buffer, 0xFF, length);
        return false;
    }
    const uintptr_t k = m->kernel + (address - m->user);
    // Register memory has to go through the register accessors, one 32-bit word at a time, so that
    // the device sees each read; a plain memcpy would bypass it.
    if (detail::mmio_contains(k)) {
        for (size_t i = 0; i + 4 <= length; i += 4) {
            ULONG v = READ_REGISTER_ULONG((volatile ULONG*)(k + i));
            std::memcpy((uint8_t*)buffer + i, &v, 4);
        }
        return true;
    }
    std::memcpy(buffer, (const void*)k, length);
    return true;
}

// The counterpart of user_read: a write outside the mappings is reported and dropped, and register
// memory is written word by word.
bool user_write(uint32_t address, const void* buffer, size_t length)
{
    const UserMapping* m = user_find(address, length);
    if (!m) {
        verifier_report("tool write at %#x (%zu bytes) outside its mappings", address, length);
        return false;
    }
    const uintptr_t k = m->kernel + (address - m->user);
    if (detail::mmio_contains(k)) {
        for (size_t i = 0; i + 4 <= length; i += 4) {
            ULONG v;
            std::memcpy(&v, (const uint8_t*)buffer + i, 4);
            WRITE_REGISTER_ULONG((volatile ULONG*)(k + i), v);
        }
        return true;
    }
    std::memcpy((void*)k, buffer, length);
    return true;
}

uint32_t user_read32(uint32_t address)
{
    uint32_t v = 0xFFFFFFFF;
    user_read(address, &v, 4);
    return v;
}

void user_write32(uint32_t address, uint32_t value) { user_write(address, &value, 4); }

size_t user_mappings() { return W().user.size(); }
void fail_nth_user_mapping(uint64_t n) { W().fail_user = n; }
size_t contiguous_blocks() { return W().contiguous.size(); }
void fail_nth_contiguous_allocation(uint64_t n) { W().fail_contiguous = n; }

// Counts driver-created objects only, so a test can expect zero after unload while its bus devices
// still exist.
size_t device_objects()
{
    size_t n = 0;
    for (auto& kv : W().devices)
        n += !kv.second.bus_owned;
    return n;
}

void fail_next_device_creation(NTSTATUS status) { W().fail_device = status; }
void fail_next_interface_registration(NTSTATUS status) { W().fail_interface = status; }

// Plays the bus driver's part. The object comes from new, not the pool, and is not linked into the
// driver's device list, so it has to be released with delete_bus_device.
PDEVICE_OBJECT create_bus_device(PDRIVER_OBJECT bus_driver, const std::u16string& description)
{
    auto* d = new DEVICE_OBJECT{};
    d->Type = 3;
    d->Size = sizeof(DEVICE_OBJECT);
    d->DriverObject = bus_driver;
    d->DeviceType = FILE_DEVICE_UNKNOWN;
    d->StackSize = 1;
    DeviceRecord r;
    r.bus_owned = true;
    r.description = description;
    W().devices[d] = r;
    return d;
}

void delete_bus_device(PDEVICE_OBJECT pdo)
{
    auto it = W().devices.find(pdo);
    if (it == W().devices.end() || !it->second.bus_owned)
        return;
    if (pdo->AttachedDevice)
        verifier_report("a bus device goes with a device still attached to it");
    auto& is = W().interfaces;
    // The interfaces go with their device; otherwise their entries would keep a pointer to a
    // deleted object.
    for (auto i = is.begin(); i != is.end();)
        i = i->pdo == pdo ? is.erase(i) : i + 1;
    W().devices.erase(it);
    delete pdo;
}

std::u16string device_sddl(PDEVICE_OBJECT device)
{
    DeviceRecord* r = record(device);
    return r ? r->sddl : std::u16string();
}

PDEVICE_OBJECT lower_device(PDEVICE_OBJECT device)
{
    DeviceRecord* r = record(device);
    return r ? r->lower : nullptr;
}

// Returns the device itself when nothing is attached to it, and null for null.
PDEVICE_OBJECT top_of_stack(PDEVICE_OBJECT device)
{
    while (device && device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

std::vector<DeviceInterface> device_interfaces()
{
    std::vector<DeviceInterface> out;
    for (const Interface& i : W().interfaces)
        out.push_back(DeviceInterface{i.link, i.pdo, i.guid, i.enabled});
    return out;
}

// False for a request already freed as well as for one still under way, so ask before IoFreeIrp.
bool irp_completed(PIRP irp)
{
    KEL_TSAN_QUIET();
    auto it = W().irps.find(irp);
    return it != W().irps.end() && it->second;
}

// Counts requests until they are freed; a completed one still counts.
size_t live_irps()
{
    KEL_TSAN_QUIET();
    return W().irps.size();
}
void fail_nth_irp_allocation(uint64_t n) { W().fail_irp = n; }
unsigned power_irps_started() { return W().power_started; }

}  // namespace plat

// ---- a caller's buffers ------------------------------------------------------------------------------

namespace {

struct UserRange {
    size_t length;
    bool writable;
};

// Separate from the tool's 32-bit mappings: these are real addresses a test declares to be a
// caller's memory.
struct UserSpace {
    std::mutex lock;
    std::map<uintptr_t, UserRange> ranges;   // by start
};

UserSpace& U()
{
    static UserSpace u;
    return u;
}

// Checks in a fixed order: a zero length passes whatever the address, then alignment, then the
// range. Misalignment is thus reported even for an address outside every range.
NTSTATUS probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write)
{
    if (!length)
        return STATUS_SUCCESS;
    const auto start = (uintptr_t)address;
    // The mask test assumes a power of two: for alignment 4 the mask is 3, so 0x1002 fails and
    // 0x1004 passes.
    if (alignment > 1 && (start & (alignment - 1)))
        return STATUS_DATATYPE_MISALIGNMENT;
    // Catches a range that wraps past the end of the address space, which would otherwise look
    // short in the comparison below.
    if (start + length < start)
        return STATUS_ACCESS_VIOLATION;
    std::lock_guard<std::mutex> g(U().lock);
    // upper_bound gives the first range starting after the address, so the one before it is the
    // only candidate. With 0x100 bytes at 0x1000, probing 0x10 bytes at 0x10F0 passes and 0x11
    // bytes fails. Adjacent ranges are not joined.
    auto it = U().ranges.upper_bound(start);
    if (it == U().ranges.begin())
        return STATUS_ACCESS_VIOLATION;
    --it;
    if (start + length > it->first + it->second.length || (write && !it->second.writable))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment)
{
    return probe(address, length, alignment, false);
}

NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment)
{
    return probe(address, length, alignment, true);
}

namespace plat {

// Adding a start address again replaces its length and access. Ranges should not overlap, because
// a probe consults only the nearest start at or below its address.
void user_space_add(const void* address, size_t length, bool writable)
{
    if (!address || !length)
        return;
    std::lock_guard<std::mutex> g(U().lock);
    U().ranges[(uintptr_t)address] = UserRange{length, writable};
}

// Takes the exact start given to user_space_add; an unknown address changes nothing.
void user_space_remove(const void* address)
{
    std::lock_guard<std::mutex> g(U().lock);
    U().ranges.erase((uintptr_t)address);
}

}  // namespace plat
