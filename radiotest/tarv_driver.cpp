// The radio-test personality's device objects and resources: driver entry
// and unload, add-device, Plug and Play and power requests, the slots'
// start and stop, the chip's quiescing and the interrupt routine.
#include <cstring>

#include "radiotest/tarv.h"

// Ties each added function device to one of eight slot records, which hold its mapped resources,
// contiguous buffer, interrupt and event lists. Driver entry allocates the records, add-device
// picks a free one and fills the dispatch table, and a start request maps the resources, reads the
// PCI class and connects the interrupt. Stop, removal and unload go through TarvStopSlot, which
// closes the tool's use, quiets the chip while its registers are still mapped, then releases and
// frees the slot. Between those points the interrupt routine matches causes against the armed
// entries and moves or copies them to the fired list. An index of -1 marks a free slot, and the
// event lists change only under the slot's spin lock once an interrupt is connected.
tarv_slot* g_TarvSlots[TARV_SLOTS];
// Kept apart from the slot records because reset_slot zeroes a record at each start and stop; a
// buffer stays here for the next start until TarvUnload frees it.
PVOID g_TarvContiguous[TARV_SLOTS];

namespace {

// Function devices admit the system and administrators only.
constexpr WCHAR kFunctionSddl[] = SDDL_DEVOBJ_SYS_ALL_ADM_ALL;

// Forgets the slot's pointers without releasing anything, so the mappings, lock and interrupt must
// be gone first. The index is set to -1 because the zero left by the memset would read as slot 0
// in use.
void reset_slot(tarv_slot* slot)
{
    std::memset(slot, 0, sizeof *slot);
    slot->index = -1;
    slot->base_class = TARV_CLASS_NETWORK;
}

bool is_wlan(const tarv_slot* slot)
{
    return slot->base_class == TARV_CLASS_NETWORK || slot->base_class == TARV_CLASS_WIRELESS;
}

// Gives the address of a 32-bit register, or null for a port range, an unmapped range or an offset
// that does not fit.
volatile ULONG* register_at(tarv_slot* slot, ULONG range, ULONG offset)
{
    if (range >= slot->range_count)
        return nullptr;
    const tarv_range& r = slot->ranges[range];
    // Testing offset > length first keeps the unsigned subtraction from wrapping. With a length of
    // 0x100, offset 0xFC leaves 4 bytes and passes, while 0xFD leaves 3 and is refused.
    if (r.kind != TARV_RANGE_MEMORY || !r.kernel || offset > r.length || r.length - offset < sizeof(ULONG))
        return nullptr;
    return (volatile ULONG*)((PUCHAR)r.kernel + offset);
}

// The wide string "UART" anywhere in the first chars characters.
bool names_uart(const WCHAR* text, ULONG chars)
{
    static const WCHAR kUart[] = u"UART";
    // Fewer than four characters never enter the loop. In "PCI UART", 8 characters, the match
    // comes at start 4, the last position the bound allows. The comparison is case-sensitive.
    for (ULONG start = 0; start + 4 <= chars; start++) {
        ULONG j = 0;
        while (j < 4 && text[start + j] == kUart[j])
            j++;
        if (j == 4)
            return true;
    }
    return false;
}

// The status goes into the request before completion, since the request may be gone afterwards;
// the return value therefore comes from the parameter and not from the request.
NTSTATUS complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Fills the slot's resource and range tables from the translated list. On failure it undoes
// nothing itself: the caller runs TarvReleaseResources, which works from what was counted so far.
NTSTATUS TarvMapResources(tarv_slot* slot, PCM_RESOURCE_LIST translated)
{
    // Nonpaged because the lock is taken at device level, where a page fault cannot be served. It
    // is allocated even with no resource list.
    slot->lock = (PKSPIN_LOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), TARV_POOL_TAG);
    if (!slot->lock)
        return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeSpinLock(slot->lock);
    if (!translated)
        return STATUS_SUCCESS;
    PCM_FULL_RESOURCE_DESCRIPTOR full = translated->List;
    for (ULONG f = 0; f < translated->Count; f++) {
        const ULONG count = full->PartialResourceList.Count;
        PCM_PARTIAL_RESOURCE_DESCRIPTOR d = full->PartialResourceList.PartialDescriptors;
        for (ULONG i = 0; i < count; i++, d++) {
            if (d->Type != CmResourceTypeInterrupt && d->Type != CmResourceTypeMemory && d->Type != CmResourceTypePort)
                continue;
            // The slot's tables hold six of each; more cannot be reported.
            if (slot->resource_count >= TARV_MAX_RESOURCES)
                return STATUS_INSUFFICIENT_RESOURCES;
            // The entry is filled in place but counted only at the end, so a failed mapping leaves
            // it outside resource_count and the release does not try to unmap it.
            tarv_resource& res = slot->resources[slot->resource_count];
            if (d->Type == CmResourceTypeInterrupt) {
                res.kind = TARV_RESOURCE_INTERRUPT;
                res.value = d->u.Interrupt.Level;
                res.length = d->u.Interrupt.Vector;
                slot->irq_level = (KIRQL)d->u.Interrupt.Level;
                slot->vector = d->u.Interrupt.Vector;
                slot->affinity = d->u.Interrupt.Affinity;
                slot->mode = (d->Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
                slot->resource_count++;
                continue;
            }
            if (slot->range_count >= TARV_MAX_RANGES)
                return STATUS_INSUFFICIENT_RESOURCES;
            tarv_range& range = slot->ranges[slot->range_count];
            // Port and memory descriptors have the same Start and Length layout in the union, so
            // the memory member serves for both.
            const ULONG length = d->u.Memory.Length;
            if (d->Type == CmResourceTypeMemory) {
                PVOID view = MmMapIoSpace(d->u.Memory.Start, length, MmNonCached);
                if (!view)
                    return STATUS_INSUFFICIENT_RESOURCES;
                res.kind = TARV_RESOURCE_MEMORY;
                // TarvReleaseResources unmaps from this address, together with the length stored
                // in the same entry.
                res.value = (ULONGLONG)(ULONG_PTR)view;
                range.kind = TARV_RANGE_MEMORY;
                range.kernel = view;
            } else {
                // Ports are reached by the port instructions, never through
                // a memory view (that would be whatever RAM sits there).
                res.kind = TARV_RESOURCE_PORT;
                res.value = (ULONGLONG)d->u.Port.Start.QuadPart;
                range.kind = TARV_RANGE_PORT;
            }
            res.length = length;
            range.physical = (ULONGLONG)d->u.Memory.Start.QuadPart;
            // Only the range is capped; the resource keeps the whole length. A memory range of
            // 0x200000 bytes is mapped and unmapped whole, but register_at reaches just its first
            // 0x100000.
            range.length = length < TARV_RANGE_LIMIT ? length : TARV_RANGE_LIMIT;
            slot->resource_count++;
            slot->range_count++;
        }
        // Full descriptors vary in size with their partial count, so the next one cannot be found
        // by indexing List. After the inner loop, d points just past the last partial descriptor,
        // where it begins.
        full = (PCM_FULL_RESOURCE_DESCRIPTOR)d;
    }
    return STATUS_SUCCESS;
}

bool has_interrupt(const tarv_slot* slot)
{
    for (ULONG i = 0; i < slot->resource_count; i++)
        if (slot->resources[i].kind == TARV_RESOURCE_INTERRUPT)
            return true;
    return false;
}

// Sets both links of the entry, so whatever they held before does not matter; firing order is kept
// by adding at the tail.
void list_append(tarv_event_list* list, tarv_event* e)
{
    e->next = nullptr;
    e->prev = list->tail;
    if (list->tail)
        list->tail->next = e;
    else
        list->head = e;
    list->tail = e;
    list->count++;
}

// A missing neighbour means the entry is at that end, so the list's head or tail is moved instead.
// Removing the sole entry sets both to null.
void list_remove(tarv_event_list* list, tarv_event* e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        list->head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        list->tail = e->prev;
    e->next = e->prev = nullptr;
    list->count--;
}

}  // namespace

ULONG TarvReadRegister(tarv_slot* slot, ULONG range, ULONG offset)
{
    volatile ULONG* reg = register_at(slot, range, offset);
    return reg ? READ_REGISTER_ULONG(reg) : 0;
}

void TarvWriteRegister(tarv_slot* slot, ULONG range, ULONG offset, ULONG value)
{
    if (volatile ULONG* reg = register_at(slot, range, offset))
        WRITE_REGISTER_ULONG(reg, value);
}

// ---- driver entry and unload ------------------------------------------------------------

NTSTATUS TarvDriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING)
{
    DbgPrint("Tarv:DriverEntry: %d.%d for X64\n", (int)TARV_VERSION_MAJOR, (int)TARV_VERSION_MINOR);
    PDEVICE_OBJECT control = nullptr;
    NTSTATUS status = IoCreateDevice(driver_object, sizeof(tarv_device_extension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &control);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = (tarv_device_extension*)control->DeviceExtension;
    std::memset(ext, 0, sizeof *ext);
    ext->fdo = control;
    // This device has no stack below it; the flag makes the Plug and Play and power routines
    // complete its requests instead of passing them to a null lower device.
    ext->control = 1;
    driver_object->DriverUnload = TarvUnload;
    driver_object->AddDevice = TarvAddDevice;
    for (ULONG i = 0; i < TARV_SLOTS; i++) {
        g_TarvContiguous[i] = nullptr;
        g_TarvSlots[i] = (tarv_slot*)ExAllocatePoolWithTag(NonPagedPool, sizeof(tarv_slot), TARV_POOL_TAG);
        if (!g_TarvSlots[i]) {
            // Undoes the slots made before the failing one: a failure at i = 3 frees records 0 to
            // 2. The driver entry fails as a whole, so the callbacks and the control device go
            // too.
            for (ULONG j = 0; j < i; j++) {
                ExFreePoolWithTag(g_TarvSlots[j], TARV_POOL_TAG);
                g_TarvSlots[j] = nullptr;
            }
            driver_object->DriverUnload = nullptr;
            driver_object->AddDevice = nullptr;
            IoDeleteDevice(control);
            return STATUS_NO_MEMORY;
        }
        reset_slot(g_TarvSlots[i]);
    }
    return STATUS_SUCCESS;
}

void TarvUnload(PDRIVER_OBJECT driver_object)
{
    for (ULONG i = 0; i < TARV_SLOTS; i++) {
        if (tarv_slot* slot = g_TarvSlots[i]) {
            // A slot still started is stopped before its record and contiguous buffer are freed,
            // so the chip is quieted and the tool's mappings are closed while both exist. Passing
            // the slot's own fdo satisfies the owner check in TarvStopSlot.
            if (slot->index != -1)
                TarvStopSlot(i, slot->fdo);
            ExFreePoolWithTag(slot, TARV_POOL_TAG);
            g_TarvSlots[i] = nullptr;
        }
        if (g_TarvContiguous[i]) {
            MmFreeContiguousMemorySpecifyCache(g_TarvContiguous[i], TARV_CONTIG_SIZE, MmNonCached);
            g_TarvContiguous[i] = nullptr;
        }
    }
    if (PDEVICE_OBJECT control = IoDriverWdm(driver_object)->DeviceObject)
        IoDeleteDevice(control);
}

// ---- add device ---------------------------------------------------------------------------

NTSTATUS TarvAddDevice(PDRIVER_OBJECT driver_object, PVOID physical_device_object)
{
    auto pdo = (PDEVICE_OBJECT)physical_device_object;
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, kFunctionSddl);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDeviceSecure(driver_object, sizeof(tarv_device_extension), nullptr, FILE_DEVICE_UNKNOWN,
                                           0, FALSE, &sddl, nullptr, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = (tarv_device_extension*)fdo->DeviceExtension;
    std::memset(ext, 0, sizeof *ext);

    WCHAR description[256];
    ULONG got = 0;
    // Stays 0 when the property cannot be read, so names_uart does not look at the unfilled buffer
    // and the device counts as a WLAN function.
    ULONG chars = 0;
    if (NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyDeviceDescription, sizeof description, description, &got))) {
        chars = got / sizeof(WCHAR);
        if (chars > 256)
            chars = 256;
    }
    ext->uart = names_uart(description, chars) ? 1 : 0;

    ULONG slot = TARV_SLOTS;
    // UART functions search slots 4 to 7, others 0 to 7, taking the first free one. A slot value
    // still equal to TARV_SLOTS afterwards means none was found.
    for (ULONG i = ext->uart ? TARV_FIRST_UART_SLOT : 0; i < TARV_SLOTS; i++)
        if (g_TarvSlots[i] && g_TarvSlots[i]->index == -1) {
            slot = i;
            break;
        }
    if (slot == TARV_SLOTS) {
        IoDeleteDevice(fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = IoRegisterDeviceInterface(pdo, ext->uart ? &TARV_INTERFACE_GUID_UART : &TARV_INTERFACE_GUID_WLAN, nullptr,
                                       &ext->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    // Attaching is the last step that can fail, so no error path has to detach the device again.
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!lower) {
        RtlFreeUnicodeString(&ext->link);
        IoDeleteDevice(fdo);
        return STATUS_INVALID_DEVICE_STATE;
    }
    fdo->Flags |= DO_BUFFERED_IO;
    ext->fdo = fdo;
    ext->pdo = pdo;
    ext->lower = lower;
    fdo->StackSize = (CCHAR)(lower->StackSize + 1);
    ext->slot = slot;
    // The dispatch table is filled here and not in the driver entry; a further device writes the
    // same routines again.
    PDRIVER_DISPATCH* dispatch = IoDriverWdm(driver_object)->MajorFunction;
    dispatch[IRP_MJ_CREATE] = TarvCreate;
    dispatch[IRP_MJ_CLOSE] = TarvClose;
    dispatch[IRP_MJ_READ] = TarvReadWrite;
    dispatch[IRP_MJ_WRITE] = TarvReadWrite;
    dispatch[IRP_MJ_DEVICE_CONTROL] = TarvDeviceControl;
    dispatch[IRP_MJ_PNP] = TarvDispatchPnp;
    dispatch[IRP_MJ_POWER] = TarvDispatchPower;
    // The I/O manager does not clear this flag for devices created in add-device. It goes last,
    // when the extension and the dispatch table are ready for requests.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// ---- Plug and Play and power ------------------------------------------------------------------

NTSTATUS TarvSignalEvent(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent((PRKEVENT)event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS TarvDispatchPnp(PDEVICE_OBJECT device_object, PIRP irp)
{
    auto* ext = (tarv_device_extension*)device_object->DeviceExtension;
    if (ext->control)
        return complete(irp, irp->IoStatus.Status);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    switch (loc->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The stack below has to start the device before its registers can be used. The location
        // is copied, not skipped, because the completion routine needs a location of its own for
        // this driver.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, TarvSignalEvent, &done, TRUE, TRUE, TRUE);
        NTSTATUS status = IofCallDriver(ext->lower, irp);
        // The event lives in this stack frame, so the wait has no timeout: returning earlier would
        // leave the completion routine signalling dead stack.
        if (status == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // The value returned by the call may be just STATUS_PENDING; the real outcome is in the
        // request.
        status = irp->IoStatus.Status;
        if (NT_SUCCESS(status)) {
            status = TarvStartSlot(ext->slot, device_object, loc->Parameters.StartDevice.AllocatedResourcesTranslated);
            // The interface is enabled only once the slot has started, so the tool does not find a
            // device without resources.
            if (NT_SUCCESS(status))
                IoSetDeviceInterfaceState(&ext->link, TRUE);
        }
        return complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        TarvStopSlot(ext->slot, device_object);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        return IofCallDriver(ext->lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The link is needed to disable the interface, so it is freed only afterwards.
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        RtlFreeUnicodeString(&ext->link);
        TarvStopSlot(ext->slot, device_object);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        PDEVICE_OBJECT lower = ext->lower;
        NTSTATUS status = IofCallDriver(lower, irp);
        // Detaching waits until the request has gone down, and deletion comes last because the
        // extension lives inside the device object. The request is not touched after the call, as
        // the lower driver may have completed it.
        IoDetachDevice(lower);
        IoDeleteDevice(device_object);
        return status;
    }
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IofCallDriver(ext->lower, irp);
    }
}

NTSTATUS TarvDispatchPower(PDEVICE_OBJECT device_object, PIRP irp)
{
    auto* ext = (tarv_device_extension*)device_object->DeviceExtension;
    // Must come while the request's current stack location is still this driver's, so before it is
    // skipped or completed.
    PoStartNextPowerIrp(irp);
    if (ext->control)
        return complete(irp, irp->IoStatus.Status);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

// ---- slots --------------------------------------------------------------------------------------

NTSTATUS TarvStartSlot(ULONG index, PDEVICE_OBJECT fdo, PCM_RESOURCE_LIST translated)
{
    if (index >= TARV_SLOTS || !g_TarvSlots[index])
        return STATUS_INVALID_PARAMETER;
    tarv_slot* slot = g_TarvSlots[index];
    if (slot->index != -1)
        return STATUS_INVALID_PARAMETER;
    reset_slot(slot);
    slot->index = (LONG)index;
    slot->fdo = fdo;

    NTSTATUS status = TarvMapResources(slot, translated);
    // Reuses the buffer of an earlier start, since large contiguous blocks become hard to get as
    // memory fragments. The upper limit keeps it below 4 GB, and a boundary of 0 sets no
    // restriction.
    if (NT_SUCCESS(status) && !g_TarvContiguous[index]) {
        PHYSICAL_ADDRESS lowest, highest, boundary;
        lowest.QuadPart = 0;
        highest.QuadPart = 0xFFFFFFFF;
        boundary.QuadPart = 0;
        g_TarvContiguous[index] =
            MmAllocateContiguousMemorySpecifyCache(TARV_CONTIG_SIZE, lowest, highest, boundary, MmNonCached);
        if (!g_TarvContiguous[index])
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        slot->contig_kernel = g_TarvContiguous[index];
        slot->contig_physical = (ULONGLONG)MmGetPhysicalAddress(slot->contig_kernel).QuadPart;
        slot->contig_size = TARV_CONTIG_SIZE;
        ULONG dword = 0;
        TarvConfigAccess(fdo, &dword, 8, sizeof dword, TRUE);
        // The dword at configuration offset 8 holds the revision in its low byte and the base
        // class in its top byte: 0x02800001 gives 2, network. If the read leaves the zero in place
        // the class is 0, for which TarvQuiesceChip writes nothing. The class is set before the
        // interrupt is connected because TarvIsr chooses its registers by it.
        slot->base_class = dword >> 24;
    }
    // Without an interrupt resource there is nothing to connect.
    if (NT_SUCCESS(status) && has_interrupt(slot)) {
        // The interrupt can fire before this call returns; TarvIsr then declines it, as the slot
        // is not open yet. The vector is connected as shared, which is why the routine must return
        // FALSE for interrupts that are not its own.
        status = IoConnectInterrupt(&slot->interrupt, TarvIsr, slot, slot->lock, slot->vector, slot->irq_level,
                                    slot->irq_level, (KINTERRUPT_MODE)slot->mode, TRUE, (KAFFINITY)slot->affinity,
                                    FALSE);
        if (NT_SUCCESS(status))
            slot->connected = 1;
        else
            slot->interrupt = nullptr;
    }
    if (!NT_SUCCESS(status)) {
        TarvReleaseResources(slot);
        reset_slot(slot);
        return status;
    }
    TarvQuiesceChip(slot);
    return STATUS_SUCCESS;
}

// Also serves a half-finished start, so each step checks what exists. It leaves the range table
// with stale view addresses; both callers follow with reset_slot, and registers must not be
// accessed in between.
void TarvReleaseResources(tarv_slot* slot)
{
    const bool connected = slot->connected != 0;
    slot->connected = 0;
    // Disconnecting comes first: the interrupt routine reads the mapped registers and runs under
    // the lock, both of which go away below.
    if (connected && slot->interrupt)
        IoDisconnectInterrupt(slot->interrupt);
    slot->interrupt = nullptr;
    // Port resources were given no view, and their value is a port number, so only memory entries
    // are unmapped.
    for (ULONG i = 0; i < slot->resource_count; i++)
        if (slot->resources[i].kind == TARV_RESOURCE_MEMORY)
            MmUnmapIoSpace((PVOID)(ULONG_PTR)slot->resources[i].value, slot->resources[i].length);
    slot->resource_count = 0;
    if (slot->lock) {
        ExFreePoolWithTag(slot->lock, TARV_POOL_TAG);
        slot->lock = nullptr;
    }
}

// Calling it again for a slot already stopped does nothing, because the index is -1 by then; a
// remove after a surprise removal relies on this.
void TarvStopSlot(ULONG index, PDEVICE_OBJECT fdo)
{
    if (index >= TARV_SLOTS || !g_TarvSlots[index])
        return;
    tarv_slot* slot = g_TarvSlots[index];
    // Only the device that started the slot stops it.
    if (slot->index == -1 || slot->fdo != fdo)
        return;
    // The tool may still hold the device: its mappings go before the ranges.
    if (slot->open)
        TarvCloseSlot(slot);
    // Has to precede the release, since its register writes go through the views that the release
    // unmaps.
    TarvQuiesceChip(slot);
    TarvReleaseResources(slot);
    reset_slot(slot);
}

// Writes a fixed sequence chosen by base class: communication functions through range 1, WLAN
// functions through range 0, others nothing. Writes to a range that is missing or too short are
// dropped by register_at.
void TarvQuiesceChip(tarv_slot* slot)
{
    if (slot->base_class == TARV_CLASS_COMMUNICATION) {
        TarvWriteRegister(slot, 1, 0x4, 0);
        TarvWriteRegister(slot, 1, 0x114, 0);
        TarvWriteRegister(slot, 1, 0x104, 1);
        return;
    }
    if (!is_wlan(slot))
        return;
    const ULONG r = TarvReadRegister(slot, 0, 0x4020) & 0xFF;
    // Needs the low byte of 0x4020 in 144 to 163 or 224 to 239, and bits 3 and 4 of 0x4010 clear.
    // With 150 and 0x07 it holds, so 0x4000 gets 0 first and 3 at the end; with 150 and 0x08 it
    // does not, and 0x4000 gets only 31.
    const bool second_kind =
        ((r >= 144 && r <= 163) || (r >= 224 && r <= 239)) && (TarvReadRegister(slot, 0, 0x4010) & 0x18) == 0;
    if (second_kind)
        TarvWriteRegister(slot, 0, 0x4000, 0);
    TarvWriteRegister(slot, 0, 0x24, 0);
    TarvWriteRegister(slot, 0, 0x4000, second_kind ? 3 : 31);
}

// ---- interrupt routine --------------------------------------------------------------------------
// Runs at the device level holding the slot's spin lock, which every change
// of the event lists takes too.
BOOLEAN TarvIsr(PKINTERRUPT, PVOID context)
{
    auto* slot = (tarv_slot*)context;
    // Nobody waits for events while the slot is closed, so the interrupt is left to other drivers
    // on the shared vector.
    if (!slot->open)
        return FALSE;
    ULONG cause = 0;
    ULONG status[5] = {};
    if (is_wlan(slot)) {
        const ULONG r = TarvReadRegister(slot, 0, 0x4020) & 0xFF;
        bool pending;
        // Low bytes 192 to 223 and 255 use two registers that must share a set bit; the others
        // need exactly 1 in 0x4008. So 200 takes the pair and 150 the single register.
        if ((r < 192 || r > 223) && r != 255)
            pending = TarvReadRegister(slot, 0, 0x4008) == 1;
        else
            pending = (TarvReadRegister(slot, 0, 0x403C) & TarvReadRegister(slot, 0, 0x4038)) != 0;
        if (!pending)
            return FALSE;
        cause = TarvReadRegister(slot, 0, 0xC0);
        // The register at 0x1C is consulted only when 0xC0 gives no cause.
        if (!cause)
            cause = TarvReadRegister(slot, 0, 0x1C);
        for (ULONG i = 0; i < 5; i++)
            status[i] = TarvReadRegister(slot, 0, 0xC4 + 4 * i);
    } else if (slot->base_class == TARV_CLASS_COMMUNICATION) {
        cause = TarvReadRegister(slot, 0, 0x08);
    } else {
        return FALSE;   // nothing tells whether this function interrupted
    }
    for (tarv_event* e = slot->armed.head; e;) {
        // Saved before the entry can move, because list_append clears its next link and the walk
        // would end early.
        tarv_event* next = e->next;
        // One common bit is enough: mask 0x5 fires on cause 0x4 but not on 0x2.
        if (e->kind == TARV_EVENT_KIND_INTERRUPT && (e->mask & cause)) {
            e->cause = cause;
            std::memcpy(e->status, status, sizeof status);
            // A one-shot entry moves to the fired list itself. A repeating one stays armed and
            // fires through a copy taken from the slot's spare entries, since pool cannot be
            // allocated at device level.
            if (!e->repeat) {
                list_remove(&slot->armed, e);
                list_append(&slot->fired, e);
            } else if (tarv_event* copy = slot->copies) {
                // The spare list is advanced before the memcpy overwrites the copy's next link.
                // The links copied from the armed entry do no harm, as list_append sets both anew.
                slot->copies = copy->next;
                slot->copy_count--;
                std::memcpy(copy, e, sizeof *copy);
                list_append(&slot->fired, copy);
            } else {
                slot->dropped++;
            }
        }
        e = next;
    }
    // Claimed even when no armed entry matched the cause.
    return TRUE;
}

// ---- event-list helpers shared with the requests ----------------------------------------------

void tarv_list_append(tarv_event_list* list, tarv_event* e) { list_append(list, e); }
// The list passed must be the one holding the entry, because its head, tail and count are what get
// adjusted.
void tarv_list_remove(tarv_event_list* list, tarv_event* e) { list_remove(list, e); }
