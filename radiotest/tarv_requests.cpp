// The radio-test device's requests: open and close by the test tool (its
// mappings of the ranges and the contiguous buffer), and the four control
// codes: version, resource report, configuration and port access, and
// interrupt-event capture. Every reply goes through the request's output
// MDL; every input is checked for its exact length before it is read.
#include <cstring>

#include "radiotest/tarv.h"

namespace {

// Codes with the top two bits 10 are warnings in the NTSTATUS scheme, so NT_SUCCESS is false for
// both of these and an open that ends with one of them fails for the caller.
constexpr NTSTATUS kAlreadyOpen = (NTSTATUS)0x80000011;
constexpr NTSTATUS kForeignVendor = (NTSTATUS)0x80000010;
constexpr ULONG kVendorId = 0x4B45;

// The status is handed back as a parameter copy because the IRP may already be gone once
// IoCompleteRequest returns. Callers must not touch the IRP after this call either.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Resolves a device object to its slot, or nullptr for the control device, an index outside the
// table, an empty entry or an index of -1. The bound is tested before the table is read, and
// callers have to handle nullptr.
tarv_slot* slot_of(PDEVICE_OBJECT device_object)
{
    auto* ext = (tarv_device_extension*)device_object->DeviceExtension;
    if (ext->control || ext->slot >= TARV_SLOTS)
        return nullptr;
    tarv_slot* slot = g_TarvSlots[ext->slot];
    // A slot started by another device is not this device's.
    if (!slot || slot->index == -1 || slot->fdo != device_object)
        return nullptr;
    return slot;
}

// The offset counts bytes here, while get32 takes a word index: get32(in, 3) reads bytes 12 to 15.
// Both go through memcpy, so neither buffer needs 4-byte alignment.
void put32(PUCHAR out, ULONG offset, ULONG value) { std::memcpy(out + offset, &value, sizeof value); }

ULONG get32(const UCHAR* in, ULONG index)
{
    ULONG v;
    std::memcpy(&v, in + 4 * index, sizeof v);
    return v;
}

// ---- event lists: every change runs with the interrupt routine held off ----------------------

struct ListOp {
    tarv_slot* slot;
    tarv_event* entry;        // arm: the entry; fetch: what was taken
    tarv_event* copies;       // arm: copies that come with it
    USHORT copy_count;
    tarv_event* taken;        // close: every entry and copy, chained by next
};

// Runs fn under the interrupt's spin lock at its raised IRQL. A callback may therefore touch only
// nonpaged memory and cannot allocate or free pool, which is why arm allocates beforehand and
// fetch and TarvCloseSlot free afterwards.
void synchronized(tarv_slot* slot, PKSYNCHRONIZE_ROUTINE fn, ListOp* op)
{
    if (slot->connected && slot->interrupt)
        KeSynchronizeExecution(slot->interrupt, fn, op);
    else
        fn(op);   // no interrupt routine to keep away
}

// Publishes the entry and its spare copies in one step, so the interrupt routine cannot see a
// repeating entry before the copies made for it are on the slot.
BOOLEAN arm_locked(PVOID context)
{
    auto* op = (ListOp*)context;
    tarv_slot* slot = op->slot;
    tarv_list_append(&slot->armed, op->entry);
    while (tarv_event* c = op->copies) {
        // The link is saved before c->next is redirected to the slot's list; the other order would
        // lose the rest of op->copies.
        op->copies = c->next;
        c->next = slot->copies;
        slot->copies = c;
        slot->copy_count++;
    }
    return TRUE;
}

// Detaches the head of the fired list, or leaves op->entry null when nothing has fired. Once
// removed, the entry belongs to the caller, who frees it.
BOOLEAN fetch_locked(PVOID context)
{
    auto* op = (ListOp*)context;
    op->entry = op->slot->fired.head;
    if (op->entry)
        tarv_list_remove(&op->slot->fired, op->entry);
    return TRUE;
}

// Empties the slot into one chain threaded through next, starting from the spare copies and
// pushing each list entry in front. With copies c1, c2, one armed entry a and one fired entry f,
// the result is f, a, c1, c2.
BOOLEAN take_all_locked(PVOID context)
{
    auto* op = (ListOp*)context;
    tarv_slot* slot = op->slot;
    tarv_event* chain = slot->copies;
    tarv_event_list* lists[] = {&slot->armed, &slot->fired};
    for (tarv_event_list* list : lists)
        while (tarv_event* e = list->head) {
            // Removal has to come first: e->next is still the list's own link until then, and the
            // next line overwrites it.
            tarv_list_remove(list, e);
            e->next = chain;
            chain = e;
        }
    slot->copies = nullptr;
    slot->copy_count = 0;
    slot->open = 0;   // the interrupt routine claims nothing from here on
    op->taken = chain;
    return TRUE;
}

BOOLEAN mark_open_locked(PVOID context)
{
    ((ListOp*)context)->slot->open = 1;
    return TRUE;
}

// Accepts a null chain. The link is read before the free because the entry's memory is invalid
// afterwards.
void free_chain(tarv_event* e)
{
    while (e) {
        tarv_event* next = e->next;
        ExFreePoolWithTag(e, TARV_POOL_TAG);
        e = next;
    }
}

// Nonpaged because the interrupt routine works on these entries at raised IRQL. Zeroing leaves
// next, cause and the status words defined before anything fires.
tarv_event* new_event()
{
    auto* e = (tarv_event*)ExAllocatePoolWithTag(NonPagedPool, sizeof(tarv_event), TARV_POOL_TAG);
    if (e)
        std::memset(e, 0, sizeof *e);
    return e;
}

// The mapping is removed before its MDL is freed, since the unmap still needs the MDL. It must run
// in the process that the pages were mapped into.
void unmap_user(PVOID user, PMDL mdl)
{
    MmUnmapLockedPages(user, mdl);
    IoFreeMdl(mdl);
}

// Undoes whatever part of an open succeeded: a range counts only if user_mapped is set, the
// contiguous buffer only if its MDL exists. Clearing the fields makes a second call harmless.
void unmap_all(tarv_slot* slot)
{
    for (ULONG i = 0; i < slot->range_count; i++) {
        tarv_range& r = slot->ranges[i];
        if (r.user_mapped) {
            unmap_user(r.user, r.mdl);
            r.user_mapped = 0;
            r.user = nullptr;
            r.mdl = nullptr;
        }
    }
    if (slot->contig_mdl) {
        unmap_user(slot->contig_user, slot->contig_mdl);
        slot->contig_user = nullptr;
        slot->contig_mdl = nullptr;
    }
}

// ---- the control codes --------------------------------------------------------------------------

ULONG report_resources(tarv_slot* slot, PUCHAR data)
{
    put32(data, TARV_REPORT_CONTIG_PHYS, (ULONG)slot->contig_physical);
    put32(data, TARV_REPORT_CONTIG_USER, (ULONG)(ULONG_PTR)slot->contig_user);
    put32(data, TARV_REPORT_IRQ_LEVEL, slot->irq_level);
    put32(data, TARV_REPORT_CONTIG_SIZE, slot->contig_size);
    // Each property is a column of 4-byte entries, so range 2 puts its physical address at 36,
    // user address at 60, length at 84 and kind at 112. A column holds six entries, (52 - 28) / 4;
    // a larger range_count would run into the next one.
    for (ULONG i = 0; i < slot->range_count; i++) {
        const tarv_range& r = slot->ranges[i];
        put32(data, TARV_REPORT_RANGE_PHYS + 4 * i, (ULONG)r.physical);
        put32(data, TARV_REPORT_RANGE_USER + 4 * i, (ULONG)(ULONG_PTR)r.user);
        put32(data, TARV_REPORT_RANGE_LENGTH + 4 * i, r.length);
        put32(data, TARV_REPORT_RANGE_KIND + 4 * i, r.kind);
    }
    put32(data, TARV_REPORT_RANGE_COUNT, slot->range_count);
    return TARV_REPORT_SIZE;
}

// Only ports of the slot's own I/O ranges are served.
bool own_port(const tarv_slot* slot, ULONG port)
{
    // Both bytes of the 16-bit access must lie inside the range. With physical 0x1000 and length
    // 0x20, port 0x101E passes and 0x101F is refused. The sum is 64-bit so that a port near
    // 0xFFFFFFFF cannot wrap to a small number.
    for (ULONG i = 0; i < slot->range_count; i++) {
        const tarv_range& r = slot->ranges[i];
        if (r.kind == TARV_RANGE_PORT && port >= r.physical && (ULONGLONG)port + sizeof(USHORT) <= r.physical + r.length)
            return true;
    }
    return false;
}

// Carries out one access command and always writes the 16-byte answer, even when the command is
// refused; the outcome is in *result.
ULONG access(tarv_slot* slot, const UCHAR* in, PUCHAR data, ULONG* result)
{
    const ULONG command = get32(in, 0);
    const ULONG offset = get32(in, 1);
    const ULONG size = get32(in, 2);
    ULONG value = get32(in, 3);
    ULONG answer = 0;
    *result = TARV_OK;
    switch (command) {
    case TARV_CONFIG_READ:
        // The size limit keeps the transfer within the 4-byte local it is read into.
        if (size < 1 || size > sizeof(ULONG)) {
            *result = TARV_BAD_ACCESS;
        } else if (offset > TARV_CONFIG_LIMIT) {
            answer = TARV_CONFIG_ABOVE;
        } else {
            // Starting from zero leaves the upper bytes clear on a short read: a one-byte register
            // holding 0x0B answers 0x0000000B. A failed read still reports TARV_OK, and only the
            // marker value shows it.
            ULONG v = 0;
            answer = NT_SUCCESS(TarvConfigAccess(slot->fdo, &v, offset, size, TRUE)) ? v : TARV_CONFIG_FAILED;
        }
        break;
    case TARV_CONFIG_WRITE:
        // Same bound as for reads, because the bytes are taken from the 4-byte value. The status
        // of the write is not passed on.
        if (size < 1 || size > sizeof(ULONG))
            *result = TARV_BAD_ACCESS;
        else if (offset <= TARV_CONFIG_LIMIT)
            TarvConfigAccess(slot->fdo, &value, offset, size, FALSE);
        break;
    case TARV_PORT_READ:
        // Port commands are 16 bits wide whatever the size word says; a write uses the low half of
        // value.
        if (own_port(slot, offset))
            answer = READ_PORT_USHORT((PUSHORT)(ULONG_PTR)offset);
        else
            *result = TARV_BAD_ACCESS;
        break;
    case TARV_PORT_WRITE:
        if (own_port(slot, offset))
            WRITE_PORT_USHORT((PUSHORT)(ULONG_PTR)offset, (USHORT)value);
        else
            *result = TARV_BAD_ACCESS;
        break;
    default:
        *result = TARV_BAD_ACCESS;
        break;
    }
    put32(data, 0, command);
    put32(data, 4, answer);
    put32(data, 8, 0);
    put32(data, 12, 0);
    return TARV_ACCESS_DATA;
}

// Builds an entry from the request and queues it on the armed list. Everything is allocated before
// the list is touched, so a failure leaves the slot unchanged and returns TARV_NOT_ARMED with no
// data.
ULONG arm(tarv_slot* slot, const UCHAR* in, ULONG* result)
{
    *result = TARV_NOT_ARMED;
    if (get32(in, 1) != 1 || get32(in, 2) != TARV_EVENT_KIND_INTERRUPT)
        return 0;
    tarv_event* e = new_event();
    if (!e)
        return 0;
    e->kind = get32(in, 2);
    e->repeat = get32(in, 3);
    // A zero mask is stored as all bits set.
    e->mask = get32(in, 4) ? get32(in, 4) : 0xFFFFFFFF;
    e->word1 = get32(in, 5);
    e->word2 = get32(in, 6);
    e->cookie = get32(in, 7);
    ListOp op{slot, e, nullptr, 0, nullptr};
    // A repeating entry fires into copies made now: the interrupt routine
    // cannot allocate. Past the slot's limit it shares those already there.
    if (e->repeat && slot->copy_count + TARV_COPIES_PER_REPEAT <= TARV_MAX_COPIES) {
        for (USHORT i = 0; i < TARV_COPIES_PER_REPEAT; i++) {
            tarv_event* c = new_event();
            if (!c) {
                // All or nothing: the copies made so far and the entry itself go back to the pool,
                // none of them having reached the slot.
                free_chain(op.copies);
                ExFreePoolWithTag(e, TARV_POOL_TAG);
                return 0;
            }
            c->next = op.copies;
            op.copies = c;
        }
    }
    // From here on the entry belongs to the slot and the interrupt routine may already be using
    // it, so e must not be touched again.
    synchronized(slot, arm_locked, &op);
    *result = TARV_OK;
    return TARV_EVENT_DATA;
}

// Hands out one fired event and frees it. An empty list is also TARV_OK with full length; the
// present word then stays 0 from the caller's clearing of the data.
ULONG fetch(tarv_slot* slot, PUCHAR data, ULONG* result)
{
    ListOp op{slot, nullptr, nullptr, 0, nullptr};
    synchronized(slot, fetch_locked, &op);
    *result = TARV_OK;
    put32(data, 0, 1);
    tarv_event* e = op.entry;
    if (!e)
        return TARV_EVENT_DATA;
    const ULONG words[] = {1, e->kind, e->repeat, e->mask, e->word1, e->word2, e->cookie, e->cause,
                           e->status[0], e->status[1], e->status[2], e->status[3], e->status[4]};
    // The 13 words land at offsets 4 to 52. The remaining bytes up to 72 keep the zeros set by the
    // caller.
    for (ULONG i = 0; i < sizeof words / sizeof words[0]; i++)
        put32(data, 4 + 4 * i, words[i]);
    ExFreePoolWithTag(e, TARV_POOL_TAG);
    return TARV_EVENT_DATA;
}

}  // namespace

// ---- configuration space ----------------------------------------------------------------------

NTSTATUS TarvConfigAccess(PDEVICE_OBJECT fdo, PVOID buffer, ULONG offset, ULONG size, BOOLEAN read)
{
    // Sends a configuration-space request to the driver below and waits for it, so it must be
    // called at PASSIVE_LEVEL. The buffer has to hold size bytes.
    auto* ext = (tarv_device_extension*)fdo->DeviceExtension;
    PIRP irp = IoAllocateIrp(ext->lower->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // PnP requests must start with this status: a driver that does not handle one passes it on
    // unchanged, and the caller then sees a failure instead of a stray success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, TarvSignalEvent, &done, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = read ? IRP_MN_READ_CONFIG : IRP_MN_WRITE_CONFIG;
    next->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    next->Parameters.ReadWriteConfig.Buffer = buffer;
    next->Parameters.ReadWriteConfig.Offset = offset;
    next->Parameters.ReadWriteConfig.Length = size;
    // A read that delivers nothing, or less than asked, leaves zeros rather than old contents.
    if (read)
        std::memset(buffer, 0, size);
    NTSTATUS status = IofCallDriver(ext->lower, irp);
    // The event lives on this stack, so returning before completion would let the completion
    // routine signal dead memory.
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The final status is in the IRP, as the call itself may only have said pending. Reading and
    // freeing the IRP here depends on TarvSignalEvent stopping further completion processing.
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// ---- open and close -----------------------------------------------------------------------------

PVOID TarvMapToUser(PVOID kernel, ULONG length, PMDL* mdl)
{
    *mdl = IoAllocateMdl(kernel, length, FALSE, FALSE, nullptr);
    if (!*mdl)
        return nullptr;
    // Valid only for nonpaged memory: the MDL is filled in without locking any pages.
    MmBuildMdlForNonPagedPool(*mdl);
    PVOID user = MmMapLockedPagesSpecifyCache(*mdl, UserMode, MmNonCached, nullptr, FALSE, HighPoolPriority);
    // On failure both results are null, which unmap_all relies on to skip the contiguous buffer.
    // On success the MDL must live as long as the mapping.
    if (!user) {
        IoFreeMdl(*mdl);
        *mdl = nullptr;
    }
    return user;
}

// Prepares the slot for the one opener it allows at a time. The mappings go into the process that
// is current here, so it has to run in the test tool's context. The open flag is set only after
// all else has succeeded.
NTSTATUS TarvOpenSlot(tarv_slot* slot)
{
    if (!slot || slot->index == -1)
        return STATUS_INVALID_PARAMETER;
    if (slot->open)
        return kAlreadyOpen;
    ULONG id = 0;
    // The first configuration dword holds the vendor ID in its low half, so 0x12344B45 would
    // match. A failed read is reported the same way as a wrong vendor.
    if (!NT_SUCCESS(TarvConfigAccess(slot->fdo, &id, 0, sizeof id, TRUE)) || (id & 0xFFFF) != kVendorId)
        return kForeignVendor;
    slot->armed = tarv_event_list{};
    slot->fired = tarv_event_list{};
    slot->armed.raise_irql = slot->irq_level;
    slot->fired.raise_irql = slot->irq_level;

    slot->contig_user = TarvMapToUser(slot->contig_kernel, slot->contig_size, &slot->contig_mdl);
    bool mapped = slot->contig_user != nullptr;
    // The first failed mapping ends the loop. Its range has user_mapped at 0, so the cleanup below
    // releases just the ranges mapped before it.
    for (ULONG i = 0; mapped && i < slot->range_count; i++) {
        tarv_range& r = slot->ranges[i];
        if (r.kind != TARV_RANGE_MEMORY)
            continue;   // ports are no memory to map
        r.user = TarvMapToUser(r.kernel, r.length, &r.mdl);
        mapped = r.user != nullptr;
        r.user_mapped = mapped ? 1 : 0;
    }
    if (!mapped) {
        unmap_all(slot);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (slot->connected) {
        // Writes the base address registers, which start at 0x10, from the stored ranges: range 2
        // goes to 0x18. Offset 0x3C is the one-byte interrupt line register.
        for (ULONG i = 0; i < slot->range_count; i++) {
            ULONG start = (ULONG)slot->ranges[i].physical;
            TarvConfigAccess(slot->fdo, &start, 0x10 + 4 * i, sizeof start, FALSE);
        }
        UCHAR level = slot->irq_level;
        TarvConfigAccess(slot->fdo, &level, 0x3C, sizeof level, FALSE);
    }
    TarvQuiesceChip(slot);
    ListOp op{slot, nullptr, nullptr, 0, nullptr};
    // Comes last because the interrupt routine claims interrupts only while open is set; by now
    // the lists are fresh and the chip has been quiesced.
    synchronized(slot, mark_open_locked, &op);
    return STATUS_SUCCESS;
}

// The order matters: first the lists are taken and open is cleared under the interrupt lock, then
// the chip is quiesced, then the mappings go. The chain is freed last, outside the lock. A slot
// that is not open is left alone.
void TarvCloseSlot(tarv_slot* slot)
{
    if (!slot || slot->index == -1 || !slot->open)
        return;
    ListOp op{slot, nullptr, nullptr, 0, nullptr};
    synchronized(slot, take_all_locked, &op);
    TarvQuiesceChip(slot);
    unmap_all(slot);
    free_chain(op.taken);
}

// ---- dispatch ---------------------------------------------------------------------------------

NTSTATUS TarvCreate(PDEVICE_OBJECT device_object, PIRP irp)
{
    // The result of the open becomes the status of the create request, so a slot already in use or
    // a foreign vendor makes the tool's open fail. A device without a slot ends in
    // STATUS_INVALID_PARAMETER.
    auto* ext = (tarv_device_extension*)device_object->DeviceExtension;
    if (ext->control)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return complete(irp, TarvOpenSlot(slot_of(device_object)), 0);
}

// Succeeds even when no slot is found, as there is then nothing to release.
NTSTATUS TarvClose(PDEVICE_OBJECT device_object, PIRP irp)
{
    if (tarv_slot* slot = slot_of(device_object))
        TarvCloseSlot(slot);
    return complete(irp, STATUS_SUCCESS, 0);
}

// Reads and writes succeed with zero bytes transferred.
NTSTATUS TarvReadWrite(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }

// Failures come at two levels. An unknown code or an unusable output buffer fails the request
// itself; anything later completes with STATUS_SUCCESS and puts its result code in the reply
// header.
NTSTATUS TarvDeviceControl(PDEVICE_OBJECT device_object, PIRP irp)
{
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
    ULONG need_in;
    switch (code) {
    case TARV_IOCTL_VERSION:
        need_in = TARV_VERSION_INPUT;
        break;
    case TARV_IOCTL_RESOURCES:
        need_in = TARV_RESOURCES_INPUT;
        break;
    case TARV_IOCTL_ACCESS:
        need_in = TARV_ACCESS_INPUT;
        break;
    case TARV_IOCTL_EVENT:
        need_in = TARV_EVENT_INPUT;
        break;
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // The reply needs its header at least; the output is what both the
    // request and its MDL describe.
    ULONG out_len = loc->Parameters.DeviceIoControl.OutputBufferLength;
    if (irp->MdlAddress && MmGetMdlByteCount(irp->MdlAddress) < out_len)
        out_len = MmGetMdlByteCount(irp->MdlAddress);
    if (!irp->MdlAddress || out_len < TARV_REPLY_HEADER)
        return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    // The output is reached through a system mapping of the MDL, the input through the separate
    // system buffer, so writing the reply does not overwrite the input.
    auto out = (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (!out)
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);

    const ULONG in_len = loc->Parameters.DeviceIoControl.InputBufferLength;
    const auto* in = (const UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ULONG result = TARV_OK;
    ULONG data_len = 0;
    PUCHAR data = out + TARV_REPLY_HEADER;
    // Eight output bytes are enough to receive this result code, but real data needs
    // TARV_OUTPUT_MIN. The version code takes no input, so a null buffer is accepted for it.
    if (in_len != need_in || (need_in && !in) || out_len < TARV_OUTPUT_MIN) {
        result = TARV_BAD_SIZES;
    } else if (code == TARV_IOCTL_VERSION) {
        // Answered before the slot lookup, so the version can be read without an open slot.
        put32(data, 0, TARV_VERSION_MAJOR);
        put32(data, 4, TARV_VERSION_MINOR);
        data_len = 8;
    } else {
        tarv_slot* slot = slot_of(device_object);
        if (!slot || !slot->open) {
            result = TARV_NOT_OPEN;
        } else if (code == TARV_IOCTL_RESOURCES) {
            data_len = report_resources(slot, data);
        } else if (code == TARV_IOCTL_ACCESS) {
            data_len = access(slot, in, data, &result);
        } else if (get32(in, 0) == TARV_EVENT_ARM) {
            // Clears the data first, since arm writes none itself and fetch fills only part of it.
            std::memset(data, 0, TARV_EVENT_DATA);
            data_len = arm(slot, in, &result);
        } else if (get32(in, 0) == TARV_EVENT_FETCH) {
            std::memset(data, 0, TARV_EVENT_DATA);
            data_len = fetch(slot, data, &result);
        } else {
            result = TARV_BAD_EVENT_COMMAND;
        }
    }
    // The header is written last, when result and length are known. A version reply has 8 data
    // bytes and completes with information 16; a refused event command has none and completes with
    // 8.
    put32(out, 0, result);
    put32(out, 4, data_len);
    return complete(irp, STATUS_SUCCESS, TARV_REPLY_HEADER + data_len);
}
