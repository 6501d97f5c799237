// The Bluetooth-side driver of the PAL's transport, played by the host.
#include "platform/host/host_bt.h"

#include <cstring>
#include <map>

namespace host {

namespace {

// The shape of the two callbacks whose addresses arrive as 64-bit numbers in the registration
// record.
typedef ULONG (*PacketCallback)(PVOID context, const UCHAR* bytes, ULONG length);

constexpr ULONG kRecordSize = 140;
// Precedes the packet in event and ACL requests; its first four bytes carry the cookie.
constexpr ULONG kHeader = 8;
constexpr NTSTATUS kBadRequest = STATUS_INVALID_PARAMETER;

// Leads from a device object back to its BtSide, as the dispatch routine is given only the device.
// plug() adds the entry and remove() erases it.
std::map<PDEVICE_OBJECT, BtSide*>& sides()
{
    static std::map<PDEVICE_OBJECT, BtSide*> m;
    return m;
}

// The top byte is widened to unsigned before the shift, so a set high bit does not land in the
// sign of an int.
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

uint64_t le64(const uint8_t* p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

}  // namespace

BtSide::BtSide(const std::u16string& name, const GUID& interface_class) : name_(name), class_(interface_class)
{
    driver_.Type = 4;
    driver_.Size = sizeof(DRIVER_OBJECT);
    PDRIVER_DISPATCH* table = IoDriverWdm(&driver_)->MajorFunction;
    table[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
}

BtSide::~BtSide()
{
    if (pdo_)
        remove();
    // Dropped here, ahead of the members its thread works on, such as the lock and the pended
    // queue.
    completer_.reset();
}

void BtSide::plug()
{
    if (pdo_)
        return;
    pdo_ = plat::create_bus_device(&driver_, u"Bluetooth-side driver");
    // Must come before the arrival is announced: a client may send requests as soon as it hears of
    // the device, and dispatch() rejects a device not in the map.
    sides()[pdo_] = this;
    plat::name_device(name_, pdo_);
    UNICODE_STRING link{};
    if (NT_SUCCESS(IoRegisterDeviceInterface(pdo_, &class_, nullptr, &link))) {
        // Length counts bytes, not characters. The copy outlives the string freed below and serves
        // the later notifications.
        link_.assign(link.Buffer, link.Length / sizeof(WCHAR));
        IoSetDeviceInterfaceState(&link, TRUE);
        RtlFreeUnicodeString(&link);
    }
    plat::notify_interface_change(GUID_DEVICE_INTERFACE_ARRIVAL, class_, link_);
}

void BtSide::arrive_again() { plat::notify_interface_change(GUID_DEVICE_INTERFACE_ARRIVAL, class_, link_); }

void BtSide::query_remove()
{
    if (pdo_)
        plat::notify_target_change(pdo_, GUID_TARGET_DEVICE_QUERY_REMOVE);
}

void BtSide::cancel_remove()
{
    if (pdo_)
        plat::notify_target_change(pdo_, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
}

void BtSide::remove()
{
    if (!pdo_)
        return;
    // Listeners are told while the device is still in the map, so a request they send in response,
    // such as a deregister, is still handled.
    plat::notify_target_change(pdo_, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
    std::u16string text = link_;
    UNICODE_STRING link{(USHORT)(text.size() * sizeof(WCHAR)), (USHORT)(text.size() * sizeof(WCHAR)),
                        (PWSTR)text.data()};
    IoSetDeviceInterfaceState(&link, FALSE);
    plat::notify_interface_change(GUID_DEVICE_INTERFACE_REMOVAL, class_, link_);
    plat::unname_device(name_);
    // What is still pended completes before the device goes.
    complete_pended();
    sides().erase(pdo_);
    plat::delete_bus_device(pdo_);
    pdo_ = nullptr;
    // Clearing the registration makes up() return 0xFF from now on instead of calling into a
    // client whose device is gone.
    std::lock_guard<std::mutex> g(lock_);
    registered_ = false;
}

NTSTATUS BtSide::dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto it = sides().find(device);
    if (it == sides().end()) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return it->second->handle(irp);
}

NTSTATUS BtSide::handle(PIRP irp)
{
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = loc->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = loc->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = (uint8_t*)irp->AssociatedIrp.SystemBuffer;
    BtRequest r{code, {}, out, KeGetCurrentIrql(), false};
    // Input and output share the system buffer, so the input is copied before a registration
    // overwrites it with its reply.
    if (buffer && in)
        r.input.assign(buffer, buffer + in);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::vector<uint8_t> packet;
    uint8_t h4 = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Judged before the switch changes anything, so that a successful deregister is still
        // recorded as matched.
        r.cookie_matched = in >= 4 && buffer && registered_ && le32(buffer) == cookie_;
        switch (code) {
        case kBtRegister:
            // A record is accepted with at least 140 bytes in, room for the 4-byte cookie out, and
            // the expected values at offsets 0, 12 and 60.
            if (in < kRecordSize || out < 4 || !buffer || le32(buffer) != 1 || le32(buffer + 12) != 10 ||
                std::memcmp(buffer + 60, "BTW11P", 6) != 0)
                status = kBadRequest;
            else if (refuse_)
                status = refuse_;
            else {
                pal_context_ = (PVOID)(uintptr_t)le64(buffer + 4);
                acl_cb_ = le64(buffer + 20);
                command_cb_ = le64(buffer + 28);
                // Each registration gets a new cookie, so requests still carrying the previous one
                // no longer match. The fields above have to be read before the buffer is cleared.
                cookie_ = next_cookie_++;
                registered_ = true;
                std::memset(buffer, 0, out < kRecordSize ? out : kRecordSize);
                std::memcpy(buffer, &cookie_, 4);
                information = 4;
            }
            break;
        case kBtEvent:
        case kBtAcl:
            // A matched cookie also proves that the buffer is there. A request of exactly 8 bytes
            // passes and gives an empty packet.
            if (in < kHeader || !r.cookie_matched)
                status = kBadRequest;
            else {
                packet.assign(buffer + kHeader, buffer + in);
                h4 = code == kBtEvent ? sim_air::kH4Event : sim_air::kH4Acl;
            }
            break;
        case kBtDeregister:
            if (in < 4 || !r.cookie_matched)
                status = kBadRequest;
            else
                registered_ = false;
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
        r.pending = pend_;
        // Rejected requests are recorded too, so count() includes them.
        requests_.push_back(r);
    }
    // Called with the lock released: the mutex is not recursive, and a hook that used requests()
    // or count() would deadlock under it.
    if (hook_)
        hook_(r);
    if (h4)
        write(sim_air::kH4ControllerToHost, h4, packet);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    if (pend_) {
        // Status and pending mark must be set before the IRP is queued; from then on the completer
        // may finish it at any moment, and it must not be touched here again.
        IoMarkIrpPending(irp);
        {
            std::lock_guard<std::mutex> g(lock_);
            pended_.push_back(irp);
        }
        completer_->wake();
        return STATUS_PENDING;
    }
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void BtSide::pend(bool on)
{
    // The worker exists before pend_ is set, because handle() wakes it without a check. Turning
    // pending off keeps it, so IRPs already queued still complete.
    if (on && !completer_)
        completer_ = std::make_unique<Worker>("Bluetooth-side driver", [this] { complete_pended(); });
    pend_ = on;
}

void BtSide::complete_pended()
{
    // The wait of 1000 microseconds lets the sender normally see STATUS_PENDING before the
    // completion; NdisMSleep may only be called at PASSIVE level.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        NdisMSleep(1000);
    for (;;) {
        PIRP irp = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (pended_.empty())
                return;
            irp = pended_.front();
            // Taken off under the lock, so the worker and remove() never complete the same IRP
            // twice. Completion runs outside it, since a completion routine may send the next
            // request straight into handle().
            pended_.erase(pended_.begin());
        }
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

void BtSide::write(uint32_t direction, uint8_t type, const std::vector<uint8_t>& packet)
{
    if (capture_)
        capture_->write_h4(direction, type, packet, (uint64_t)plat::now_us());
}

std::vector<BtRequest> BtSide::requests()
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

size_t BtSide::count(ULONG code)
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const BtRequest& r : requests_)
        n += r.code == code;
    return n;
}

bool BtSide::registered()
{
    std::lock_guard<std::mutex> g(lock_);
    return registered_;
}

// Keeps its last value after a deregister; registered() tells whether it still counts.
ULONG BtSide::cookie()
{
    std::lock_guard<std::mutex> g(lock_);
    return cookie_;
}

PVOID BtSide::registered_context()
{
    std::lock_guard<std::mutex> g(lock_);
    return pal_context_;
}

size_t BtSide::pending()
{
    std::lock_guard<std::mutex> g(lock_);
    return pended_.size();
}

namespace {

std::vector<std::vector<uint8_t>> packets_of(const std::vector<BtRequest>& requests, ULONG code)
{
    std::vector<std::vector<uint8_t>> out;
    // The same conditions under which handle() accepts a packet, so rejected requests do not show
    // up; the 8-byte header is cut off.
    for (const BtRequest& r : requests)
        if (r.code == code && r.cookie_matched && r.input.size() >= kHeader)
            out.emplace_back(r.input.begin() + kHeader, r.input.end());
    return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> BtSide::events() { return packets_of(requests(), kBtEvent); }
std::vector<std::vector<uint8_t>> BtSide::acl() { return packets_of(requests(), kBtAcl); }

// Returns the callback's own result, or 0xFF when nobody is registered or the callback is null.
// Function and context are copied under the lock but called outside it, as the callback may send a
// request back into handle().
ULONG BtSide::up(uint8_t h4, bool command, const std::vector<uint8_t>& packet)
{
    PacketCallback cb;
    PVOID context;
    {
        std::lock_guard<std::mutex> g(lock_);
        const uint64_t fn = command ? command_cb_ : acl_cb_;
        if (!registered_ || !fn)
            return 0xFF;
        cb = (PacketCallback)(uintptr_t)fn;
        context = pal_context_;
    }
    // Captured before the call, so that whatever the callback sends in reply follows it in the
    // capture.
    write(sim_air::kH4HostToController, h4, packet);
    return cb(context, packet.data(), (ULONG)packet.size());
}

ULONG BtSide::command(const std::vector<uint8_t>& packet) { return up(sim_air::kH4Command, true, packet); }
ULONG BtSide::send_acl(const std::vector<uint8_t>& packet) { return up(sim_air::kH4Acl, false, packet); }

}  // namespace host
