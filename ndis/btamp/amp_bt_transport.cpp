// The PAL's transport to the Bluetooth-side driver: opening by name and by
// interface, the Plug and Play notifications, registration, and the
// requests that carry HCI events and ACL data down.
#include "ndis/btamp/amp_bt_transport.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/mp_adapter_record.h"
#include "ndis/kel_hw_amp.h"
#include "pal/pal_data.h"
#include "pal/pal_events.h"
#include "pal/pal_hci.h"
#include "ndis/btamp/pal_object.h"

// Placeholder class values of this driver; the Bluetooth-side driver
// registers its interface under the same ones.
const GUID AMP_BT_CLASS_NORMAL = {0x4B454C01, 0x0A4B, 0x4542, {0x54, 0x57, 0x31, 0x31, 0x50, 0x00, 0x00, 0x01}};
// Amp11BtInit picks this one when the device name equals kTestDriver, and the alternate one when
// amp_guid is set, which is checked first.
const GUID AMP_BT_CLASS_TEST = {0x4B454C01, 0x0A4B, 0x4542, {0x54, 0x57, 0x31, 0x31, 0x50, 0x00, 0x00, 0x02}};
const GUID AMP_BT_CLASS_ALTERNATE = {0x4B454C01, 0x0A4B, 0x4542, {0x54, 0x57, 0x31, 0x31, 0x50, 0x00, 0x00, 0x03}};

namespace {

constexpr ULONG kLinkTag = KEL_POOL_TAG("VDTB");
constexpr ULONG kRequestTag = KEL_POOL_TAG("BTRq");
constexpr uint32_t kNameChars = 39;            // of "ampFilterName"
constexpr char16_t kPrefix[] = u"\\Device\\";
constexpr char kTestDriver[] = "PALTESTDRV12";

// Low word first, so a pointer widened to 64 bits has zeros in its upper half on a 32-bit system.
// 0x1122334455667788 is stored as 88 77 66 55 44 33 22 11.
void put_le64(uint8_t* p, uint64_t v)
{
    kdl_put_le32(p, (uint32_t)v);
    kdl_put_le32(p + 4, (uint32_t)(v >> 32));
}

// False while the context or its adapter is missing. AmpValue is read afresh on each call, so a
// change takes effect with the next packet or registration.
bool amp_enabled(const AMP_BT_TRANSPORT* t)
{
    const PAL_CONTEXT* c = t->context;
    return c && c->adapter && c->adapter->AmpValue != 0;
}

KEL_HW* hw_of(const AMP_BT_TRANSPORT* t)
{
    const PAL_CONTEXT* c = t->context;
    return c && c->adapter ? c->adapter->Hw : nullptr;
}

const GUID* interface_class(const AMP_BT_TRANSPORT* t) { return (const GUID*)t->interface_class; }

// The string points into t->device_name and copies nothing, so it must not outlive t. Length
// counts bytes without the terminator: 11 characters give 22.
void name_string(AMP_BT_TRANSPORT* t, UNICODE_STRING* s)
{
    size_t n = 0;
    while (n < AMP_BT_DEVICE_NAME_CHARS && t->device_name[n])
        n++;
    s->Buffer = (PWSTR)t->device_name;
    s->Length = (USHORT)(n * sizeof(WCHAR));
    s->MaximumLength = (USHORT)(AMP_BT_DEVICE_NAME_CHARS * sizeof(WCHAR));
}

/* ---- requests --------------------------------------------------------------------------------- */

NTSTATUS signal_done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion there, so the
    // IRP stays with wait_for's caller, who reads its status and frees it.
    KeSetEvent((PRKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The request of a send at DISPATCH: nobody waits, the completion frees it
// and drops the sender's reference on the device.
NTSTATUS free_when_done(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    PVOID file = IoGetNextIrpStackLocation(irp)->FileObject;
    ExFreePoolWithTag(context, kRequestTag);
    IoFreeIrp(irp);
    ObDereferenceObject(file);
    // The IRP is already freed, so the I/O manager must not go on with it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for it; its status. PASSIVE.
NTSTATUS wait_for(PDEVICE_OBJECT device, PIRP irp)
{
    // The event lives on this stack, which is why the wait has no timeout: returning early would
    // leave the completion routine signalling a dead frame. Without STATUS_PENDING the request has
    // already completed and the status can be read at once.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signal_done, &done, TRUE, TRUE, TRUE);
    if (IofCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// The IRP belongs to the caller, who frees it with IoFreeIrp. The buffer is not copied and serves
// both input and output, so it must stay valid until the request completes. Null when no IRP can
// be allocated.
PIRP build_request(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG code, PVOID buffer, ULONG in, ULONG out)
{
    PIRP irp = IoAllocateIrp((CCHAR)(device->StackSize + 1), FALSE);
    if (!irp)
        return nullptr;
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = in;
    next->Parameters.DeviceIoControl.OutputBufferLength = out;
    return irp;
}

// One request, waited for. The request's status; for a registration the
// cookie is stored. PASSIVE.
NTSTATUS Amp11BtSendIoctl(AMP_BT_TRANSPORT* t, ULONG code, PVOID buffer, ULONG in, ULONG out)
{
    auto* device = (PDEVICE_OBJECT)t->name_device;
    if (!device)
        return STATUS_INVALID_DEVICE_STATE;
    PIRP irp = build_request(device, (PFILE_OBJECT)t->name_file, code, buffer, in, out);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = wait_for(device, irp);
    // The reply arrives in the same buffer, so the first four bytes of the registration record now
    // hold the cookie. It is stored under the lock because send_packet reads it there.
    if (NT_SUCCESS(status) && code == AMP_BT_IOCTL_REGISTER) {
        kdl_os_spin_lock(&t->lock);
        t->cookie = kdl_le32((const uint8_t*)buffer);
        os_spin_unlock(&t->lock);
    }
    IoFreeIrp(irp);
    return status;
}

// A packet for the Bluetooth side behind the cookie. Waited for at
// PASSIVE; above, handed over and left to its completion.
void send_packet(AMP_BT_TRANSPORT* t, ULONG code, const uint8_t* packet, uint32_t length)
{
    // Everything the send needs is read in one hold of the lock, so cookie, device and file belong
    // together. The reference is taken inside it because Amp11BtClose clears the pointers under
    // the same lock and then drops its own reference.
    kdl_os_spin_lock(&t->lock);
    const bool open = t->open != 0;
    const ULONG cookie = t->cookie;
    auto* device = (PDEVICE_OBJECT)t->name_device;
    auto* file = (PFILE_OBJECT)t->name_file;
    // The limit keeps header plus packet within 0xFFFF bytes. A longer packet is dropped, and the
    // sender is not told.
    const bool go = open && device && file && amp_enabled(t) && length <= 0xFFFF - AMP_BT_HEADER;
    if (go)
        ObReferenceObject(file);   // a close meanwhile leaves the device to this send
    os_spin_unlock(&t->lock);
    if (!go)
        return;
    const ULONG total = length + AMP_BT_HEADER;
    // Nonpaged because the sender may be at DISPATCH_LEVEL, where paged memory cannot be touched.
    auto* request = (uint8_t*)ExAllocatePoolWithTag(NonPagedPoolNx, total, kRequestTag);
    if (!request) {
        ObDereferenceObject(file);
        return;
    }
    // The request starts with the cookie and a zero word; the packet follows at AMP_BT_HEADER. An
    // empty packet may have a null pointer, as the copy is skipped.
    kdl_put_le32(request, cookie);
    kdl_put_le32(request + 4, 0);
    if (length)
        std::memcpy(request + AMP_BT_HEADER, packet, length);
    PIRP irp = build_request(device, file, code, request, total, 0);
    if (!irp) {
        ExFreePoolWithTag(request, kRequestTag);
        ObDereferenceObject(file);
        return;
    }
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        wait_for(device, irp);
        IoFreeIrp(irp);
        ExFreePoolWithTag(request, kRequestTag);
        ObDereferenceObject(file);
        return;
    }
    // From here the completion routine owns the request and the IRP. It may run before
    // IofCallDriver returns, so neither may be touched afterwards.
    IoSetCompletionRoutine(irp, free_when_done, request, TRUE, TRUE, TRUE);
    IofCallDriver(device, irp);
}

/* ---- the PAL's hooks and the Bluetooth side's callbacks ------------------------------------------- */

void event_hook(PAL_CONTEXT* context, const uint8_t* packet, uint16_t length)
{
    // Events and ACL data take the same path and differ only in the control code. Neither hook
    // learns whether the packet got through.
    send_packet(&context->bt, AMP_BT_IOCTL_EVENT, packet, length);
}

void acl_hook(PAL_CONTEXT* context, const uint8_t* packet, uint16_t length)
{
    send_packet(&context->bt, AMP_BT_IOCTL_ACL, packet, length);
}

// The context is the transport pointer given at registration. The command is queued to the PAL
// rather than run in the Bluetooth driver's call, and a null pointer is accepted when the length
// is 0.
ULONG command_from_bt(PVOID context, const UCHAR* bytes, ULONG length)
{
    auto* t = (AMP_BT_TRANSPORT*)context;
    if (!t || !t->context || (length && !bytes))
        return HCI_INVALID_PARAMETERS;
    return PalQueueMessage(t->context, PAL_MSG_HCI_COMMAND, 0, bytes, length);
}

// Unlike a command, the data goes straight to the PAL within this call, and a null pointer is
// refused even for length 0.
ULONG acl_from_bt(PVOID context, const UCHAR* bytes, ULONG length)
{
    auto* t = (AMP_BT_TRANSPORT*)context;
    if (!t || !t->context || !bytes)
        return HCI_INVALID_PARAMETERS;
    return pal_hci_acl_data(t->context, bytes, length);
}

// Hands over the two callbacks and t as their context, so t must stay in place while the
// registration lasts. The record can live on the stack because Amp11BtSendIoctl waits, and the
// reply overwrites its start with the cookie.
NTSTATUS register_with_bt(AMP_BT_TRANSPORT* t)
{
    uint8_t record[AMP_BT_REGISTRATION::SIZE] = {};
    kdl_put_le32(record + AMP_BT_REGISTRATION::VERSION, 1);
    put_le64(record + AMP_BT_REGISTRATION::CONTEXT, (uint64_t)(uintptr_t)t);
    kdl_put_le32(record + AMP_BT_REGISTRATION::KIND, 10);
    kdl_put_le32(record + AMP_BT_REGISTRATION::VALUE, t->value);
    put_le64(record + AMP_BT_REGISTRATION::ACL_CB, (uint64_t)(uintptr_t)acl_from_bt);
    put_le64(record + AMP_BT_REGISTRATION::COMMAND_CB, (uint64_t)(uintptr_t)command_from_bt);
    std::memcpy(record + AMP_BT_REGISTRATION::SIGNATURE, AMP_BT_SIGNATURE, sizeof AMP_BT_SIGNATURE);
    return Amp11BtSendIoctl(t, AMP_BT_IOCTL_REGISTER, record, AMP_BT_REGISTRATION::SIZE, AMP_BT_REGISTRATION::OUTPUT);
}

// The cookie is a parameter because callers read it under the lock first. Needs name_device still
// set, otherwise the request fails with STATUS_INVALID_DEVICE_STATE.
NTSTATUS deregister_from_bt(AMP_BT_TRANSPORT* t, ULONG cookie)
{
    uint8_t request[AMP_BT_HEADER] = {};
    kdl_put_le32(request, cookie);
    return Amp11BtSendIoctl(t, AMP_BT_IOCTL_DEREGISTER, request, AMP_BT_HEADER, 0);
}

/* ---- devices ---------------------------------------------------------------------------------- */

void release(PVOID* file, PVOID* device)
{
    // IoGetDeviceObjectPointer references the file object, and that reference holds the device, so
    // dropping the file is enough. An empty pair passes through, which allows repeated calls.
    if (*file)
        ObDereferenceObject(*file);
    *file = nullptr;
    *device = nullptr;
}

void unregister(PVOID* entry)
{
    if (*entry)
        IoUnregisterPlugPlayNotificationEx(*entry);
    *entry = nullptr;
}

void free_link(AMP_BT_TRANSPORT* t)
{
    if (t->link.Buffer)
        ExFreePoolWithTag(t->link.Buffer, kLinkTag);
    t->link = UNICODE_STRING{};
}

// Compares bytes, so a difference in case makes another link. Lengths are compared first, which
// keeps the memcmp inside both buffers; with no saved link the answer is false.
bool same_link(const AMP_BT_TRANSPORT* t, PCUNICODE_STRING link)
{
    return t->link.Buffer && link && link->Buffer && link->Length == t->link.Length &&
           std::memcmp(link->Buffer, t->link.Buffer, link->Length) == 0;
}

NTSTATUS interface_change(PVOID notification, PVOID context);
NTSTATUS target_change(PVOID notification, PVOID context);

// Each step runs only if its result is missing, so a later call carries on where an earlier one
// stopped. After Amp11BtClose, for example, the name has to be opened again while the interface
// may still be held.
bool Amp11BtTryOpenDevice(AMP_BT_TRANSPORT* t)
{
    if (t->name_device && t->iface_device)
        return true;
    UNICODE_STRING name;
    name_string(t, &name);
    ANSI_STRING ansi{};
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &name, TRUE)))
        return false;
    RtlFreeAnsiString(&ansi);
    if (!t->name_device) {
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        // Failure here does not end the function: the interface notification below is still
        // registered, and a later arrival tries the open again. The pair is stored under the lock
        // because senders read it there.
        if (NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device))) {
            kdl_os_spin_lock(&t->lock);
            t->name_file = file;
            t->name_device = device;
            os_spin_unlock(&t->lock);
        }
    }
    if (!t->iface_notification) {
        PVOID entry = nullptr;
        // Existing interfaces arrive inside the call, before the entry is
        // stored: they are only noted, the open goes on below.
        if (NT_SUCCESS(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                                      PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                                      (PVOID)t->interface_class, (PDRIVER_OBJECT)t->driver_object,
                                                      interface_change, t, &entry)))
            t->iface_notification = entry;
    }
    // iface_present and the link come from interface_change, possibly during the registration just
    // above.
    if (!t->iface_notification || !t->name_device || !t->iface_present)
        return false;
    if (!t->iface_device) {
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        if (!NT_SUCCESS(IoGetDeviceObjectPointer(&t->link, STANDARD_RIGHTS_ALL, &file, &device)))
            return false;
        t->iface_file = file;
        t->iface_device = device;
    }
    if (!t->target_notification) {
        PVOID entry = nullptr;
        if (!NT_SUCCESS(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, t->iface_file,
                                                       (PDRIVER_OBJECT)t->driver_object, target_change, t, &entry)))
            return false;
        t->target_notification = entry;
    }
    return true;
}

NTSTATUS interface_change(PVOID notification, PVOID context)
{
    auto* t = (AMP_BT_TRANSPORT*)context;
    auto* n = (PDEVICE_INTERFACE_CHANGE_NOTIFICATION)notification;
    if (t->shut_down || !IsEqualGUID(n->InterfaceClassGuid, *interface_class(t)))
        return STATUS_SUCCESS;
    if (IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
        PCUNICODE_STRING link = n->SymbolicLinkName;
        // A repeated arrival of the saved link is ignored, so it neither replaces the string nor
        // starts another open.
        if (!link || !link->Buffer || same_link(t, link))
            return STATUS_SUCCESS;
        // The link belongs to the notification and is copied. Allocation comes before free_link,
        // so a failure keeps the old link. For 20 bytes the copy takes 22, with the terminator at
        // copy[10].
        auto* copy = (PWSTR)ExAllocatePoolWithTag(PagedPool, link->Length + sizeof(WCHAR), kLinkTag);
        if (!copy)
            return STATUS_SUCCESS;
        std::memcpy(copy, link->Buffer, link->Length);
        copy[link->Length / sizeof(WCHAR)] = 0;
        free_link(t);
        t->link.Buffer = copy;
        t->link.Length = link->Length;
        t->link.MaximumLength = (USHORT)(link->Length + sizeof(WCHAR));
        t->iface_present = 1;
        // While the registration call is still running, iface_notification is null and the open is
        // left to Amp11BtTryOpenDevice, which is already under way. Otherwise it would be entered
        // a second time from inside itself.
        if (!t->closing && !t->shut_down && t->iface_notification)
            Amp11BtOpen(t);
    } else if (IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
        // Removal of some other interface of the class is ignored. Here only the link is
        // forgotten; the open device is let go in target_change.
        if (t->iface_present && same_link(t, n->SymbolicLinkName)) {
            free_link(t);
            t->iface_present = 0;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS target_change(PVOID notification, PVOID context)
{
    auto* t = (AMP_BT_TRANSPORT*)context;
    auto* n = (PTARGET_DEVICE_REMOVAL_NOTIFICATION)notification;
    // The target notification and the link are kept, because the removal can still be completed or
    // cancelled and either outcome is reported through them.
    if (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_QUERY_REMOVE)) {
        Amp11BtClose(t);
        // A handle left open would hold the device against its removal.
        release(&t->iface_file, &t->iface_device);
    } else if (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
        Amp11BtClose(t);
        unregister(&t->target_notification);
        release(&t->iface_file, &t->iface_device);
        free_link(t);
        // With the link gone, the next open has to wait for a new arrival; the interface
        // notification stays registered to report it.
        t->iface_present = 0;
    } else if (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED)) {
        unregister(&t->target_notification);
        // The saved link is still there from the query, so the open need not wait for an arrival.
        // Amp11BtClose set needs_registration if the transport was open, so this open registers
        // again.
        if (!t->closing && !t->shut_down)
            Amp11BtOpen(t);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Wipes the transport, so it must run before the other calls and not over one that still holds
// devices. Returns 0 even if the open fails, since an interface arriving later can complete it.
uint8_t Amp11BtInit(PAL_CONTEXT* context, PVOID driver_object, ULONG value)
{
    AMP_BT_TRANSPORT* t = &context->bt;
    std::memset(t, 0, sizeof *t);
    t->context = context;
    t->driver_object = driver_object;
    t->value = value;
    kdl_os_spin_lock_init(&t->lock);
    t->needs_registration = 1;
    // "\Device\" and at most 39 characters of the name.
    uint32_t n = 0;
    for (; kPrefix[n]; n++)
        t->device_name[n] = kPrefix[n];
    // The prefix has 8 characters, so with 39 of the name and the terminator at most 48 are
    // written. The cast through uint8_t prevents sign extension: the byte 0xE9 becomes 0x00E9, not
    // 0xFFE9.
    for (uint32_t i = 0; i < kNameChars && i < PAL_DEVICE_NAME_SIZE && context->device_name[i]; i++)
        t->device_name[n++] = (WCHAR)(uint8_t)context->device_name[i];
    t->device_name[n] = 0;
    if (context->amp_guid)
        t->interface_class = &AMP_BT_CLASS_ALTERNATE;
    else if (std::strncmp(context->device_name, kTestDriver, PAL_DEVICE_NAME_SIZE) == 0)
        t->interface_class = &AMP_BT_CLASS_TEST;
    else
        t->interface_class = &AMP_BT_CLASS_NORMAL;
    Amp11BtOpen(t);
    return 0;
}

// Reached from Amp11BtInit and from both notification callbacks, so it may run on a transport that
// is already open. It then skips the devices but still informs the hardware and makes up a missing
// registration.
void Amp11BtOpen(AMP_BT_TRANSPORT* t)
{
    if (!t->open) {
        const bool opened = Amp11BtTryOpenDevice(t);
        kdl_os_spin_lock(&t->lock);
        t->open = opened ? 1 : 0;
        os_spin_unlock(&t->lock);
    }
    const bool open = t->open != 0;
    // The hardware is told the outcome either way: an open transport gives (FALSE, TRUE) and
    // active, a failed open gives (TRUE, FALSE) and inactive.
    if (KEL_HW* hw = hw_of(t)) {
        HwSetAmpCoexState(hw, !open, open);
        HwSetAmpActive(hw, open);
    }
    if (!open || !t->needs_registration)
        return;
    t->needs_registration = 0;
    if (!amp_enabled(t))
        return;
    if (!NT_SUCCESS(register_with_bt(t))) {
        // Set again so that the next open retries. The hooks are installed after a successful
        // registration because what they send carries the cookie it stored.
        t->needs_registration = 1;
        return;
    }
    pal_set_hci_event_cb(event_hook);
    pal_set_acl_data_cb(acl_hook);
}

void Amp11BtClose(AMP_BT_TRANSPORT* t)
{
    kdl_os_spin_lock(&t->lock);
    const bool was_open = t->open != 0;
    const ULONG cookie = t->cookie;
    // Clearing open under the lock turns new sends away before the cookie is given back. A second
    // close finds open at 0 and does not deregister twice.
    if (was_open) {
        t->needs_registration = 1;
        t->open = 0;
    }
    os_spin_unlock(&t->lock);
    // This must come before the pointers are cleared below, because the request goes out through
    // name_device.
    if (was_open && amp_enabled(t))
        deregister_from_bt(t, cookie);
    // Senders read the device under the lock and hold their own reference.
    kdl_os_spin_lock(&t->lock);
    PVOID file = t->name_file;
    t->name_file = nullptr;
    t->name_device = nullptr;
    os_spin_unlock(&t->lock);
    if (file)
        ObDereferenceObject(file);
    if (!t->shut_down) {
        if (KEL_HW* hw = hw_of(t)) {
            HwSetAmpCoexState(hw, TRUE, FALSE);
            HwSetAmpActive(hw, FALSE);
        }
    }
}

// Both flags are set first, so a callback running during the teardown does not open the transport
// again. The notifications go before the link they work on is freed. Amp11BtClose comes last: it
// still deregisters through the named device but, with shut_down set, leaves the hardware alone.
void Amp11BtShutdown(PAL_CONTEXT* context)
{
    AMP_BT_TRANSPORT* t = &context->bt;
    t->closing = 1;
    t->shut_down = 1;
    unregister(&t->target_notification);
    release(&t->iface_file, &t->iface_device);
    unregister(&t->iface_notification);
    free_link(t);
    t->iface_present = 0;
    Amp11BtClose(t);
}

// Registers again on a transport that is already open; success replaces the cookie, failure leaves
// the old one. Does nothing while a first registration is still due, which Amp11BtOpen takes care
// of.
void Amp11BtReregister(PAL_CONTEXT* context)
{
    AMP_BT_TRANSPORT* t = &context->bt;
    if (t->needs_registration || !t->open || !amp_enabled(t))
        return;
    register_with_bt(t);
}

// TRUE means the deregistration request failed; FALSE covers both success and nothing to do. The
// transport stays open and needs_registration stays 0, so Amp11BtReregister can register it again
// later.
BOOLEAN Amp11BtDeregister(PAL_CONTEXT* context)
{
    AMP_BT_TRANSPORT* t = &context->bt;
    if (t->needs_registration || !t->open || !amp_enabled(t))
        return FALSE;
    kdl_os_spin_lock(&t->lock);
    const ULONG cookie = t->cookie;
    os_spin_unlock(&t->lock);
    return NT_SUCCESS(deregister_from_bt(t, cookie)) ? FALSE : TRUE;
}
