// The PAL control device: registration (one device for the driver), the
// queues of HCI events and ACL data for the user-space stack, and the
// dispatch of its requests.
#include "ndis/btamp/pal_control_device.h"

#include <cstring>

#include "kdl/os/win_nwf/kdl_bytes.h"
#include "kdl/os/win_nwf/kdl_print.h"
#include "ndis/btamp/pal_host.h"
#include "ndis/btamp/pal_object.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_registry.h"
#include "ndis/port_main.h"
#include "pal/pal_data.h"
#include "pal/pal_events.h"
#include "pal/pal_hci.h"
#include "pal/pal_links.h"
#include "umac/frame/ieee80211_mgmt_input.h"
#include "umac/vap/ieee80211_vap_param.h"

namespace {

// Links a user-space Bluetooth stack to the PAL through one NDIS device. The first adapter to
// register creates the device and is the one it serves; later adapters only join its list. Events
// and data from the PAL are copied into two first-in, first-out queues, which the stack empties by
// device control requests. Commands go the other way as PAL messages, while written ACL data is
// handed to the PAL directly. ext->Pal is the switch for all of this: it is read and changed
// interlocked, and while it is null packets are dropped.
constexpr ULONG kWriteLimit = 0xFFFF;   // a write's length is handed on as 16 bits
constexpr uint32_t kVapParamShared = 106;
constexpr ULONG kPciBytes = 64;
constexpr ULONG kSeenSsidRecord = 40;   // 32-byte key, 3 RSSI bytes, a pad byte, the 32-bit word
constexpr ULONG kSeenSsidKey = 32;

// Only the system and administrators may open the device.
UNICODE_STRING g_sddl = {sizeof(SDDL_DEVOBJ_SYS_ALL_ADM_ALL) - sizeof(WCHAR), sizeof(SDDL_DEVOBJ_SYS_ALL_ADM_ALL),
                         (PWSTR)SDDL_DEVOBJ_SYS_ALL_ADM_ALL};
// Length leaves out the terminating zero that MaximumLength counts, as UNICODE_STRING expects.
UNICODE_STRING g_device_name = {sizeof(u"\\Device\\KEL_WIFIDEV.00") - sizeof(WCHAR),
                                sizeof(u"\\Device\\KEL_WIFIDEV.00"), (PWSTR)u"\\Device\\KEL_WIFIDEV.00"};
UNICODE_STRING g_dos_name = {sizeof(u"\\DosDevices\\KEL_WIFIDEV.00") - sizeof(WCHAR),
                             sizeof(u"\\DosDevices\\KEL_WIFIDEV.00"), (PWSTR)u"\\DosDevices\\KEL_WIFIDEV.00"};
PVOID g_dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1];

MP_DEV_EXTENSION* device_extension()
{
    // Exchanging null for null changes nothing and serves as an atomic read. The result is null
    // until MpDevRegister has published the device.
    auto* d = (PDEVICE_OBJECT)InterlockedCompareExchangePointer((PVOID volatile*)&g_MpControlDeviceObject, nullptr,
                                                               nullptr);
    return d ? (MP_DEV_EXTENSION*)NdisGetDeviceReservedExtension(d) : nullptr;
}

PAL_CONTEXT* attached_pal(MP_DEV_EXTENSION* ext)
{
    return (PAL_CONTEXT*)InterlockedCompareExchangePointer(&ext->Pal, nullptr, nullptr);
}

void queue_init(MP_DEV_QUEUE* q, ULONG room)
{
    // An empty queue has both ends null. Room is the longest packet accepted and also sets the
    // size of each entry.
    q->Head = q->Tail = nullptr;
    q->Room = room;
    KeInitializeSpinLock(&q->Lock);
}

// Copies the packet into a new entry at the tail; dropped when it does not
// fit the queue's room.
NTSTATUS queue_put(MP_DEV_QUEUE* q, const uint8_t* bytes, ULONG length)
{
    // A packet that is too long is refused whole, never cut. An empty packet is accepted and takes
    // an entry.
    if (length > q->Room || (length && !bytes))
        return STATUS_INVALID_PARAMETER;
    const SIZE_T size = offsetof(MP_DEV_ENTRY, Bytes) + q->Room;
    // The pool must be nonpaged because entries are linked under a spin lock, at raised IRQL.
    // Allocating and copying come before the lock to keep it short.
    auto* e = (MP_DEV_ENTRY*)ExAllocatePoolWithTag(NonPagedPoolNx, size, MP_DEV_ENTRY_TAG);
    if (!e)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Also clears Next, which marks the entry as the end of the list once it is the tail.
    std::memset(e, 0, size);
    if (length)
        std::memcpy(e->Bytes, bytes, length);
    e->Length = (USHORT)length;
    KIRQL irql;
    KeAcquireSpinLock(&q->Lock, &irql);
    if (q->Tail)
        q->Tail->Next = e;
    else
        q->Head = e;
    q->Tail = e;
    KeReleaseSpinLock(&q->Lock, irql);
    return STATUS_SUCCESS;
}

// The head entry, taken when it fits room; copied outside the lock.
NTSTATUS queue_get(MP_DEV_QUEUE* q, PVOID out, ULONG room, PULONG length)
{
    *length = 0;
    KIRQL irql;
    KeAcquireSpinLock(&q->Lock, &irql);
    MP_DEV_ENTRY* e = q->Head;
    // A packet too large for the caller stays at the head, so a retry with more room still gets it
    // and the order holds. The length stays 0 and does not tell the size needed.
    if (e && e->Length > room) {
        KeReleaseSpinLock(&q->Lock, irql);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (e) {
        q->Head = e->Next;
        // Tail must be cleared with the last entry; otherwise queue_put would link the next packet
        // to freed memory.
        if (!q->Head)
            q->Tail = nullptr;
    }
    KeReleaseSpinLock(&q->Lock, irql);
    // An empty queue is no error: the caller sees success with length 0.
    if (!e)
        return STATUS_SUCCESS;
    if (e->Length)
        std::memcpy(out, e->Bytes, e->Length);
    *length = e->Length;
    ExFreePoolWithTag(e, MP_DEV_ENTRY_TAG);
    return STATUS_SUCCESS;
}

void queue_flush(MP_DEV_QUEUE* q)
{
    // Takes the whole chain under the lock and frees it outside. A packet queued meanwhile starts
    // a new list and is not lost.
    KIRQL irql;
    KeAcquireSpinLock(&q->Lock, &irql);
    MP_DEV_ENTRY* e = q->Head;
    q->Head = q->Tail = nullptr;
    KeReleaseSpinLock(&q->Lock, irql);
    while (e) {
        MP_DEV_ENTRY* next = e->Next;
        ExFreePoolWithTag(e, MP_DEV_ENTRY_TAG);
        e = next;
    }
}

bool control_device_enabled(const MP_ADAPTER* a)
{
    // The byte offset of the setting is divided by 4 to index the block's 32-bit words.
    return a && a->Group0Block[(MP_G0_CONTROL_DEVICE - MP_G0_BLOCK_128) / 4] != 0;
}

bool pal_control_code(ULONG code)
{
    // Codes handed to the PAL by number. Their low two bits are 0, which is METHOD_BUFFERED, so
    // their input is in the system buffer. The list has a gap: 0x22212C gives false.
    switch (code) {
    case 0x222110:
    case 0x222114:
    case 0x222118:
    case 0x22211C:
    case 0x222120:
    case 0x222124:
    case 0x222128:
    case 0x222130:
    case 0x222134:
        return true;
    default:
        return false;
    }
}

NTSTATUS hci_status(uint8_t status)
{
    // Only lack of memory keeps a meaning of its own; every other HCI error reaches the caller as
    // an invalid parameter.
    switch (status) {
    case 0:
        return STATUS_SUCCESS;
    case HCI_MEMORY_EXCEEDED:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// 0x220043: a value of the adapter's PCI configuration header by selector.
NTSTATUS pci_config(MP_ADAPTER* a, const void* in, ULONG in_length, void* out, ULONG out_length, ULONG_PTR* info)
{
    if (!in || in_length < 4 || !out || out_length < 4)
        return STATUS_BUFFER_OVERFLOW;
    uint32_t selector;
    // The selector is copied once because the input is the caller's own memory, which can change
    // during the request.
    std::memcpy(&selector, in, 4);
    // Zeroed first, so bytes the bus read does not fill are answered as 0.
    uint8_t config[kPciBytes] = {};
    NdisMGetBusData(a->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, 0, config, kPciBytes);
    uint32_t value = 0;
    // The selector is a byte offset into the standard header: 2 is the device, 8 the revision and
    // 44 the subsystem vendor. An unknown one answers 0 with success.
    switch (selector) {
    case 0:
        value = kdl_le32(config);   // vendor, device in the high half
        break;
    case 2:
        value = kdl_le16(config + 2);
        break;
    case 8:
        value = config[8];
        break;
    case 44:
        value = kdl_le16(config + 44);
        break;
    default:
        break;
    }
    std::memcpy(out, &value, 4);
    *info = 4;
    return STATUS_SUCCESS;
}

// 0x220143: the first station port's address, then words 2 and 0.
NTSTATUS station_address(MP_ADAPTER* a, void* out, ULONG out_length, ULONG_PTR* info)
{
    if (!out || out_length < 16)
        return STATUS_BUFFER_OVERFLOW;
    // Bytes 0 to 5 hold the address and 8 to 11 the word 2; the rest is 0. Without a station port
    // the address stays zero and the request still succeeds.
    uint8_t reply[16] = {};
    const ULONG count = MpPortCount(a);
    for (ULONG i = 0; i < count; i++) {
        MP_PORT* port = MpPortAt(a, i);
        if (port && port->PortType == MP_PORT_TYPE_STA) {
            std::memcpy(reply, port->MacAddress, 6);
            break;
        }
    }
    kdl_put_le32(reply + 8, 2);
    std::memcpy(out, reply, sizeof reply);
    *info = sizeof reply;
    return STATUS_SUCCESS;
}

// 0x220147: vap parameter 106 of every port from the input byte.
NTSTATUS vap_param(MP_ADAPTER* a, const void* in, ULONG in_length)
{
    if (!in || in_length < 1)
        return STATUS_BUFFER_OVERFLOW;
    // Only an input byte of 1 turns the parameter on; 0, 2 or 255 turn it off.
    const uint32_t value = *(const uint8_t*)in == 1 ? 1 : 0;
    MpForEachPort(a, [value](MP_PORT* port) {
        if (port->Vap)
            wlan_vap_param_set(port->Vap, kVapParamShared, value);
    });
    return STATUS_SUCCESS;
}

// 0x220154: the first port's vap table entry keyed by the record's first 32
// bytes. A record too short for the answer is refused with nothing written:
// the I/O manager would copy a longer answer past the caller's buffer.
NTSTATUS seen_ssid(MP_ADAPTER* a, uint8_t* record, ULONG in_length, ULONG out_length, ULONG_PTR* info)
{
    if (!record || in_length < kSeenSsidRecord || out_length < kSeenSsidRecord)
        return STATUS_BUFFER_OVERFLOW;
    MP_PORT* port = a && MpPortCount(a) ? MpPortAt(a, 0) : nullptr;
    uint8_t rssi[3];
    uint32_t word = 0;
    // No port, no vap and no match are answered alike: success with no bytes returned, so the
    // caller must look at the returned length.
    if (!port || !port->Vap || !wlan_vap_seen_ssid_lookup(port->Vap, record, rssi, &word)) {
        std::memset(record, 0, kSeenSsidKey);
        return STATUS_SUCCESS;
    }
    // The key stays in place. The three RSSI bytes go to 32 to 34, byte 35 is left alone and the
    // word fills 36 to 39, which makes the 40 bytes reported.
    std::memcpy(record + kSeenSsidKey, rssi, sizeof rssi);
    std::memcpy(record + kSeenSsidKey + 4, &word, 4);
    *info = kSeenSsidRecord;
    return STATUS_SUCCESS;
}

// The caller's own buffers of a neither-method code, probed as the I/O
// manager would for a user-mode caller.
NTSTATUS probe_user_buffers(PIRP irp, const void* in, ULONG in_length, void* out, ULONG out_length)
{
    // Kernel-mode callers may pass kernel addresses, which a probe would refuse.
    if (irp->RequestorMode != UserMode)
        return STATUS_SUCCESS;
    const NTSTATUS s = ProbeForRead(in, in_length, 1);
    return NT_SUCCESS(s) ? ProbeForWrite(out, out_length, 1) : s;
}

// The order of the tests decides what each request needs. The three neither-method codes need the
// served adapter's setting but no PAL, the SSID lookup needs neither, and all that follow need an
// attached PAL.
NTSTATUS device_control(MP_DEV_EXTENSION* ext, PIRP irp, ULONG_PTR* info)
{
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = loc->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = loc->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID system = irp->AssociatedIrp.SystemBuffer;
    PAL_CONTEXT* pal = attached_pal(ext);
    MP_ADAPTER* a = ext->Served;

    if (code == MP_DEV_IOCTL_PCI_CONFIG || code == MP_DEV_IOCTL_STATION_ADDRESS || code == MP_DEV_IOCTL_VAP_PARAM) {
        if (!control_device_enabled(a))
            return STATUS_NOT_SUPPORTED;
        // The caller's own buffers (METHOD_NEITHER).
        PVOID user_in = loc->Parameters.DeviceIoControl.Type3InputBuffer;
        // These pointers are valid only in the caller's process, so the work must be done here and
        // not passed to another thread.
        PVOID user_out = irp->UserBuffer;
        const NTSTATUS probed = probe_user_buffers(irp, user_in, in, user_out, out);
        if (!NT_SUCCESS(probed))
            return probed;
        if (code == MP_DEV_IOCTL_PCI_CONFIG)
            return pci_config(a, user_in, in, user_out, out, info);
        if (code == MP_DEV_IOCTL_STATION_ADDRESS)
            return station_address(a, user_out, out, info);
        return vap_param(a, user_in, in);
    }
    if (code == MP_DEV_IOCTL_SEEN_SSID)
        return seen_ssid(a, (uint8_t*)system, in, out, info);
    // This comes before the switch, so without a PAL even an unknown code succeeds with 0 bytes.
    if (!pal)
        return STATUS_SUCCESS;   // nothing attached: nothing done
    switch (code) {
    case MP_DEV_IOCTL_HCI_COMMAND:
        // A request without buffers has no system buffer; its length is then taken as 0, here and
        // in the cases below.
        return hci_status(MpDevPutHciCommand(ext, system, system ? in : 0));
    case MP_DEV_IOCTL_HCI_EVENT:
    case MP_DEV_IOCTL_ACL_DATA: {
        ULONG length = 0;
        const NTSTATUS s = code == MP_DEV_IOCTL_HCI_EVENT ? MpDevGetHciEvent(ext, system, system ? out : 0, &length)
                                                          : MpDevGetAclData(ext, system, system ? out : 0, &length);
        *info = length;
        return s;
    }
    case MP_DEV_IOCTL_DEFAULT_LINK: {
        if (!system || in < 1 || out < 2)
            return STATUS_BUFFER_TOO_SMALL;
        // Input and output share the system buffer: the input byte must be read before the handle
        // is written over it.
        const uint16_t handle = pal_get_default_link(pal, *(const uint8_t*)system);
        kdl_put_le16((uint8_t*)system, handle);
        *info = 2;
        return STATUS_SUCCESS;
    }
    default:
        // Only a status comes back for these codes; info stays 0, so no output bytes are returned.
        if (pal_control_code(code))
            return hci_status(PalQueueMessage(pal, PAL_MSG_CONTROL, code, system, system ? in : 0));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NDIS_STATUS MpDevRegister(NDIS_HANDLE driver_handle, MP_ADAPTER* adapter, PKMUTEX mutex)
{
    if (!adapter || !adapter->PalObject || !mutex)
        return NDIS_STATUS_FAILURE;
    // The mutex makes looking for the device and creating it one step, so two adapters starting
    // together cannot both create it. Waiting without a limit requires PASSIVE_LEVEL.
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    MP_DEV_EXTENSION* ext = device_extension();
    if (ext) {
        // The device exists already: the adapter is appended to the list, but Served and the
        // attached PAL do not change.
        adapter->DevNext = nullptr;
        // Last is the address of the final link, or of First while the list is empty. DevBackLink
        // keeps that address, so an adapter can be unlinked without walking the list.
        adapter->DevBackLink = ext->Last;
        *ext->Last = adapter;
        ext->Last = &adapter->DevNext;
        KeReleaseMutex(mutex, FALSE);
        return status;
    }
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        g_dispatch[i] = nullptr;
    static const UCHAR kMajors[] = {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE,
                                    IRP_MJ_READ,   IRP_MJ_WRITE,   IRP_MJ_DEVICE_CONTROL};
    for (UCHAR major : kMajors)
        g_dispatch[major] = (PVOID)MpDevDispatch;
    NDIS_DEVICE_OBJECT_ATTRIBUTES attrs{};
    attrs.Header.Type = NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES;
    attrs.Header.Revision = 1;
    attrs.Header.Size = sizeof attrs;
    attrs.DeviceName = &g_device_name;
    attrs.SymbolicName = &g_dos_name;
    attrs.MajorFunctions = g_dispatch;
    attrs.ExtensionSize = sizeof(MP_DEV_EXTENSION);
    attrs.DefaultSDDLString = &g_sddl;
    PDEVICE_OBJECT device = nullptr;
    NDIS_HANDLE handle = nullptr;
    status = NdisRegisterDeviceEx(driver_handle, &attrs, &device, &handle);
    // On failure nothing is published and the adapter is not linked; the caller gets the NDIS
    // status.
    if (status == NDIS_STATUS_SUCCESS) {
        ext = (MP_DEV_EXTENSION*)NdisGetDeviceReservedExtension(device);
        ext->First = nullptr;
        ext->Last = &ext->First;
        adapter->DevNext = nullptr;
        adapter->DevBackLink = ext->Last;
        *ext->Last = adapter;
        ext->Last = &adapter->DevNext;
        ext->Served = adapter;
        queue_init(&ext->Events, MP_DEV_EVENT_ROOM);
        queue_init(&ext->Data, MP_DEV_DATA_ROOM);
        g_MpControlDeviceHandle = handle;
        // Published only after the list and the queues are set up, because the PAL callbacks find
        // the extension through this pointer and use its locks at once.
        InterlockedExchangePointer((PVOID volatile*)&g_MpControlDeviceObject, device);
        if (adapter->AmpValue && adapter->PalArgument) {
            // The PAL is attached before the callbacks are set, so the first packet they bring is
            // queued and not dropped.
            InterlockedExchangePointer(&ext->Pal, &((PAL_OBJECT*)adapter->PalObject)->context);
            pal_set_hci_event_cb(MpDevEventDispatch);
            pal_set_acl_data_cb(MpDevDataDispatch);
        }
    }
    KeReleaseMutex(mutex, FALSE);
    return status;
}

// Runs as the PAL's event callback. It cannot report failure, so an event that is too long or
// finds no memory is lost silently.
void MpDevEventDispatch(PAL_CONTEXT*, const uint8_t* bytes, uint16_t length)
{
    if (MP_DEV_EXTENSION* ext = device_extension())
        if (attached_pal(ext))
            queue_put(&ext->Events, bytes, length);
}

// Data has its own queue, so the order between an event and a data packet is not kept for the
// reader.
void MpDevDataDispatch(PAL_CONTEXT*, const uint8_t* bytes, uint16_t length)
{
    if (MP_DEV_EXTENSION* ext = device_extension())
        if (attached_pal(ext))
            queue_put(&ext->Data, bytes, length);
}

NTSTATUS MpDevGetHciEvent(MP_DEV_EXTENSION* ext, PVOID out, ULONG room, PULONG length)
{
    return queue_get(&ext->Events, out, room, length);
}

NTSTATUS MpDevGetAclData(MP_DEV_EXTENSION* ext, PVOID out, ULONG room, PULONG length)
{
    return queue_get(&ext->Data, out, room, length);
}

uint8_t MpDevPutHciCommand(MP_DEV_EXTENSION* ext, const void* input, ULONG length)
{
    // The PAL is read again because it may be detached after device_control looked. The caller
    // then gets an HCI error, which hci_status turns into an invalid parameter.
    PAL_CONTEXT* pal = attached_pal(ext);
    if (!pal)
        return HCI_INVALID_PARAMETERS;
    return PalQueueMessage(pal, PAL_MSG_HCI_COMMAND, 0, input, length);
}

void MpDevFlushEventQueue(PVOID extension)
{
    if (extension)
        queue_flush(&((MP_DEV_EXTENSION*)extension)->Events);
}

void MpDevFlushDataQueue(PVOID extension)
{
    if (extension)
        queue_flush(&((MP_DEV_EXTENSION*)extension)->Data);
}

void MpDevDetachPal(PVOID extension, MP_ADAPTER* adapter)
{
    auto* ext = (MP_DEV_EXTENSION*)extension;
    if (!ext || !adapter || !adapter->PalObject)
        return;
    PVOID mine = &((PAL_OBJECT*)adapter->PalObject)->context;
    // Detaches only if this adapter's PAL is the one attached. Another adapter, or a second call,
    // returns here without touching the hooks or the queues.
    if (InterlockedCompareExchangePointer(&ext->Pal, nullptr, mine) != mine)
        return;
    // The hooks are the driver's: left alone when another host took them.
    if (pal_get_acl_data_cb() == MpDevDataDispatch) {
        // Both hooks go on the test of the data hook alone, as MpDevRegister sets them as a pair.
        pal_set_acl_data_cb(nullptr);
        pal_set_hci_event_cb(nullptr);
    }
    // The queues are emptied after Pal is cleared; the other way round, a packet could arrive
    // after the flush and wait for the next user.
    MpDevFlushDataQueue(ext);
    MpDevFlushEventQueue(ext);
}

NTSTATUS MpDevDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* ext = (MP_DEV_EXTENSION*)NdisGetDeviceReservedExtension(device);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR info = 0;
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    if (!ext) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        switch (loc->MajorFunction) {
        case IRP_MJ_CLOSE:
            // Packets left unread are dropped on close, so the next opener does not receive an
            // earlier session's events.
            if (attached_pal(ext)) {
                kdl_os_print("MP_DEV: port closed, flush event and data queue \n");
                MpDevFlushDataQueue(ext);
                MpDevFlushEventQueue(ext);
            }
            break;
        case IRP_MJ_WRITE: {
            // ACL data from the stack, in the caller's own buffer.
            PAL_CONTEXT* pal = attached_pal(ext);
            const ULONG length = loc->Parameters.Write.Length;
            if (!pal)
                status = STATUS_UNSUCCESSFUL;
            else if (length > kWriteLimit || (length && !irp->UserBuffer))
                status = STATUS_INVALID_PARAMETER;
            else if (!NT_SUCCESS(status = probe_user_buffers(irp, irp->UserBuffer, length, nullptr, 0)))
                break;
            else {
                // The PAL gets the caller's own buffer, not a copy, and the whole length is
                // reported as written.
                pal_hci_acl_data(pal, (const uint8_t*)irp->UserBuffer, length);
                info = length;
            }
            break;
        }
        case IRP_MJ_DEVICE_CONTROL:
            status = device_control(ext, irp, &info);
            break;
        // These succeed with 0 bytes. A read returns no data; the queues are emptied only through
        // device control.
        default:   // create, cleanup, read
            break;
        }
    }
    // Every request is completed here, before the dispatch returns. After completion the IRP may
    // be gone, so the return value comes from the local status.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = info;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
