// The I/O manager's names and file objects, and the Plug and Play manager's
// notifications: device-interface changes of a class and target-device
// changes of an opened device, delivered when the host says so.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/wdm_control.h"

// The system's event identifiers (public values).
const GUID GUID_DEVICE_INTERFACE_ARRIVAL = {0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_DEVICE_INTERFACE_REMOVAL = {0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_QUERY_REMOVE = {0x03B3E0E0, 0x3E6A, 0x11D0,
                                              {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED = {0x6BE1DA71, 0x6EA6, 0x11D0,
                                                  {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE = {0x6BE1DA72, 0x6EA6, 0x11D0,
                                                 {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

namespace {

using namespace plat::detail;

constexpr ULONG kFileTag = KEL_POOL_TAG("File");

// One registration. The category decides which field is compared on delivery: interface_class for
// interface changes, device for target changes; the other keeps its zero value.
struct Entry {
    IO_NOTIFICATION_EVENT_CATEGORY category;
    GUID interface_class;          // interface changes
    PDEVICE_OBJECT device;         // target changes: the device of the file object given
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
    PVOID context;
};

// Device pointers in names and entries are plain pointers with no reference taken. The count of a
// file object lives only in files, so membership there is what makes an address a file object.
struct IoState {
    std::map<std::u16string, PDEVICE_OBJECT> names;
    std::map<PFILE_OBJECT, int> files;          // reference counts
    std::map<uintptr_t, Entry> entries;         // by handle
    // Only counts up, so a handle is not reused before the state is reset, and the map's order is
    // the order of registration.
    uintptr_t next_entry = 0x1000;
};

IoState& I()
{
    static IoState s;
    return s;
}

// Length counts bytes, not characters: 10 gives 5 characters, and no terminator is needed. A null
// string or buffer gives an empty name.
std::u16string text_of(PCUNICODE_STRING s)
{
    return s && s->Buffer ? std::u16string(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string();
}

// Names given by name_device win over interface links, and disabled interfaces are passed over.
// The top of the stack is looked up on each call, not when the name was given.
PDEVICE_OBJECT find_device(const std::u16string& name)
{
    auto it = I().names.find(name);
    if (it != I().names.end())
        return plat::top_of_stack(it->second);
    for (const plat::DeviceInterface& i : plat::device_interfaces())
        if (i.enabled && i.link == name)
            return plat::top_of_stack(i.pdo);
    return nullptr;
}

void deliver(uintptr_t handle, PVOID notification)
{
    auto it = I().entries.find(handle);
    if (it == I().entries.end())
        return;   // unregistered by an earlier callback of this delivery
    // A copy, because the callback may unregister its own handle and so destroy the map entry
    // while it runs.
    const Entry e = it->second;
    e.callback(notification, e.context);
}

// A snapshot, so that callbacks can register and unregister while a delivery walks the list. A
// handle added during the delivery is not in it and misses that event.
std::vector<uintptr_t> handles()
{
    std::vector<uintptr_t> out;
    for (auto& kv : I().entries)
        out.push_back(kv.first);
    return out;
}

}  // namespace

// The caller gets one reference to a new file object, given back through release_file_object. The
// device itself is not referenced, and the access mask is ignored.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK, PFILE_OBJECT* file_object,
                                  PDEVICE_OBJECT* device_object)
{
    if (self()->irql != PASSIVE_LEVEL)
        verifier_report("IoGetDeviceObjectPointer: called above PASSIVE level");
    if (!file_object || !device_object)
        return STATUS_INVALID_PARAMETER;
    *file_object = nullptr;
    *device_object = nullptr;
    PDEVICE_OBJECT device = find_device(text_of(name));
    if (!device)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* f = (PFILE_OBJECT)pool_alloc(sizeof(FILE_OBJECT), kFileTag, false);
    if (!f)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(f, 0, sizeof *f);
    f->Type = 5;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = device;
    I().files[f] = 1;
    *file_object = f;
    *device_object = device;
    return STATUS_SUCCESS;
}

// event_data points to the class GUID for interface changes, but is itself the file object for
// target changes.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, ULONG flags, PVOID event_data,
                                        PDRIVER_OBJECT, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback, PVOID context,
                                        PVOID* notification_entry)
{
    if (self()->irql != PASSIVE_LEVEL)
        verifier_report("IoRegisterPlugPlayNotification: called above PASSIVE level");
    if (!callback || !event_data || !notification_entry)
        return STATUS_INVALID_PARAMETER;
    Entry e{};
    e.category = category;
    e.callback = callback;
    e.context = context;
    if (category == EventCategoryDeviceInterfaceChange)
        e.interface_class = *(const GUID*)event_data;
    else if (category == EventCategoryTargetDeviceChange) {
        auto* file = (PFILE_OBJECT)event_data;
        // Looked up by address before anything is read through the pointer.
        if (!I().files.count(file))
            return STATUS_INVALID_PARAMETER;
        // Keeps the device, not the file object, so the registration still matches after the file
        // object has been released.
        e.device = file->DeviceObject;
    } else
        return STATUS_INVALID_PARAMETER;
    const uintptr_t handle = I().next_entry++;
    // Entered before the arrivals below, since deliver finds its callback through the map.
    I().entries[handle] = e;
    if (category == EventCategoryDeviceInterfaceChange &&
        (flags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES)) {
        for (const plat::DeviceInterface& i : plat::device_interfaces()) {
            if (!i.enabled || !IsEqualGUID(i.guid, e.interface_class))
                continue;
            // This copy backs the string handed to the callback, which is valid only during the
            // call. Both lengths are in bytes: 20 characters give 40.
            std::u16string link = i.link;
            UNICODE_STRING name{(USHORT)(link.size() * sizeof(WCHAR)), (USHORT)(link.size() * sizeof(WCHAR)),
                                (PWSTR)link.data()};
            DEVICE_INTERFACE_CHANGE_NOTIFICATION n{1, sizeof n, GUID_DEVICE_INTERFACE_ARRIVAL, i.guid, &name};
            deliver(handle, &n);
        }
    }
    // Stored only now: the arrivals above reach a caller that has no entry yet.
    *notification_entry = (PVOID)handle;
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notification_entry)
{
    // Erasing is enough to stop a delivery under way: deliver skips handles it no longer finds.
    if (!I().entries.erase((uintptr_t)notification_entry)) {
        verifier_report("IoUnregisterPlugPlayNotificationEx: not a registered notification");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

namespace plat::detail {

// A file object of IoGetDeviceObjectPointer: true when object was one (its
// reference dropped, freed at the last).
bool release_file_object(PVOID object)
{
    auto it = I().files.find((PFILE_OBJECT)object);
    if (it == I().files.end())
        return false;
    // With two references the count drops to 1 and the object stays; from 1 it reaches 0 and is
    // freed below.
    if (--it->second > 0)
        return true;
    // Forgotten before it is freed, so a later block at the same address is not taken for a file
    // object.
    I().files.erase(it);
    pool_free(object, "ObDereferenceObject");
    return true;
}

bool reference_file_object(PVOID object)
{
    auto it = I().files.find((PFILE_OBJECT)object);
    if (it == I().files.end())
        return false;
    it->second++;
    return true;
}

// Reports what the world left behind, frees leftover file objects, and empties the state for the
// next world.
void io_manager_check_world()
{
    IoState& s = I();
    for (auto& kv : s.entries)
        verifier_report("Plug and Play notification %#lx was never unregistered", (unsigned long)kv.first);
    for (auto& kv : s.files) {
        verifier_report("file object %p (%d reference(s)) was never released", (void*)kv.first, kv.second);
        pool_free(kv.first, "teardown");
    }
    // Rebuilt in place, as the static is constructed only once. Names go too, and handles start
    // again at 0x1000.
    s.~IoState();
    new (&s) IoState();
}

}  // namespace plat::detail

namespace plat {

// A second use of a name replaces the first. The name must be removed before its device goes, or
// find_device would follow a stale pointer.
void name_device(const std::u16string& name, PDEVICE_OBJECT device) { I().names[name] = device; }
void unname_device(const std::u16string& name) { I().names.erase(name); }
size_t open_file_objects() { return I().files.size(); }
size_t pnp_notifications() { return I().entries.size(); }

// Runs the callbacks directly on the calling thread, in order of registration. It does not change
// the interface list itself.
void notify_interface_change(const GUID& event, const GUID& interface_class, const std::u16string& link)
{
    std::u16string text = link;
    UNICODE_STRING name{(USHORT)(text.size() * sizeof(WCHAR)), (USHORT)(text.size() * sizeof(WCHAR)),
                        (PWSTR)text.data()};
    for (uintptr_t h : handles()) {
        auto it = I().entries.find(h);
        // Checked again for each handle, since an earlier callback may have unregistered it.
        if (it == I().entries.end() || it->second.category != EventCategoryDeviceInterfaceChange ||
            !IsEqualGUID(it->second.interface_class, interface_class))
            continue;
        DEVICE_INTERFACE_CHANGE_NOTIFICATION n{1, sizeof n, event, interface_class, &name};
        deliver(h, &n);
    }
}

// Matches the device that was on top of the stack when the file object was opened; passing a lower
// device of that stack reaches nobody.
void notify_target_change(PDEVICE_OBJECT device, const GUID& event)
{
    for (uintptr_t h : handles()) {
        auto it = I().entries.find(h);
        if (it == I().entries.end() || it->second.category != EventCategoryTargetDeviceChange ||
            it->second.device != device)
            continue;
        TARGET_DEVICE_REMOVAL_NOTIFICATION n{1, sizeof n, event, nullptr};
        deliver(h, &n);
    }
}

}  // namespace plat
