// The host's records and the NDIS miniport services it answers.
#include "platform/host/host.h"
#include "platform/host/host_data_path.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "platform/sim_control.h"
#include "platform/wdm.h"

namespace host {

namespace {

// Plays the NDIS side for a miniport driver: Host calls the driver's handlers, and the Ndis*
// functions the driver calls come back through HostAccess to the same Host and Adapter records.
// g_host joins the two directions; the constructor sets it and the destructor clears it, so one
// host exists at a time. The expected order is load, in whose entry routine the driver can
// register its handler table, then add_adapter, initialize, OID requests, halt and unload. Calls
// that break the protocol go to plat::verifier_report; some are then refused, others are carried
// out all the same, so a run can go on after a report.
Host* g_host;

// Matches one exact pair of revision and size, so a newer revision with an older size fails. The
// type is not looked at here; callers test it themselves.
bool header_is(const NDIS_OBJECT_HEADER& h, UCHAR revision, USHORT size)
{
    return h.Revision == revision && h.Size == size;
}

// Every revision of a record type has one size.
bool header_valid(const NDIS_OBJECT_HEADER& h)
{
    // set_attributes copies as many bytes as the header's Size claims, so this table also bounds
    // that copy. General attributes of revision 2 with size 216 are refused, because 216 belongs
    // to revision 1. An unlisted type is refused too.
    switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
        return header_is(h, 1, 32) || header_is(h, 2, 32);
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES:
        return header_is(h, 1, 216) || header_is(h, 2, 224);
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES:
        return header_is(h, 1, 40) || header_is(h, 2, 56) || header_is(h, 3, 64);
    default:
        return false;
    }
}

}  // namespace

// The NDIS services reach the host's private state through this.
struct HostAccess {
    // Null, after a report, when no host exists. call is the service's name as it appears in the
    // report; callers must test the result before they use it.
    static Host* host(const char* call)
    {
        if (!g_host)
            plat::verifier_report("%s: no host is running", call);
        return g_host;
    }
    // A handle is the Adapter's own address, compared with the adapters the host owns. It is not
    // dereferenced before it matches, so a stale or foreign handle ends in a report and null
    // instead of a stray access.
    static Adapter* adapter(Host* h, NDIS_HANDLE handle, const char* call)
    {
        for (auto& a : h->adapters_)
            if (a.get() == handle)
                return a.get();
        plat::verifier_report("%s: %p is not an adapter handle of the host", call, handle);
        return nullptr;
    }
    static NDIS_STATUS register_driver(PDRIVER_OBJECT, PNDIS_MINIPORT_DRIVER_CHARACTERISTICS c, PNDIS_HANDLE out);
    static void deregister_driver(NDIS_HANDLE handle);
    static NDIS_STATUS set_attributes(NDIS_HANDLE handle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES a);
    static NDIS_STATUS map(PVOID* va, NDIS_HANDLE handle, NDIS_PHYSICAL_ADDRESS pa, UINT length);
    static void unmap(NDIS_HANDLE handle, PVOID va, UINT length);
    static NDIS_STATUS register_device(NDIS_HANDLE driver, PNDIS_DEVICE_OBJECT_ATTRIBUTES attrs, PDEVICE_OBJECT* out,
                                       PNDIS_HANDLE handle);
    static void deregister_device(NDIS_HANDLE handle);
    static void log_error(Adapter* a, const ErrorLogEntry& e) { a->error_log_.push_back(e); }
    static void complete_oid(NDIS_HANDLE handle, PNDIS_OID_REQUEST request, NDIS_STATUS status);
    static void indicate(NDIS_HANDLE handle, PNDIS_STATUS_INDICATION indication);
    static void count_removal(Adapter* a) { a->removals_++; }
    static NDIS_STATUS allocate_port(Adapter* a, PNDIS_PORT_CHARACTERISTICS c);
    static NDIS_STATUS free_port(Adapter* a, ULONG number);
    static NDIS_STATUS port_event(Adapter* a, PNET_PNP_EVENT_NOTIFICATION n);
};

}  // namespace host

namespace host {

// One control device. The driver's device handle is the address of this record, and object holds
// pointers to driver and to the extension's bytes, so a Device must stay where it was built;
// devices_ holds it by pointer for that reason.
struct Host::Device {
    DEVICE_OBJECT object;
    DRIVER_OBJECT driver;          // carries the device's dispatch table
    std::vector<uint8_t> extension;
    std::u16string name;
    std::u16string sddl;
};

// The first device registered under that name, or null. The pointer belongs to the host and dies
// when the driver deregisters the device.
PDEVICE_OBJECT Host::control_device(const std::u16string& name) const
{
    for (const auto& d : devices_)
        if (d->name == name)
            return &d->object;
    return nullptr;
}

// An empty string means either that no such device exists or that it was registered without a
// descriptor string; control_device tells the two apart.
std::u16string Host::control_device_sddl(const std::u16string& name) const
{
    for (const auto& d : devices_)
        if (d->name == name)
            return d->sddl;
    return std::u16string();
}

// Copies of the records of one type, in the order the driver set them. A type set twice gives two
// entries, since set_attributes appends and does not replace.
std::vector<AttributeRecord> Adapter::attributes_of(UCHAR type) const
{
    std::vector<AttributeRecord> out;
    for (const auto& r : attributes_)
        if (r.header.Type == type)
            out.push_back(r);
    return out;
}

// A second host would take over g_host and receive the first one's service calls, so the
// constructor aborts instead.
Host::Host(const HostOptions& options) : options_(options)
{
    if (g_host) {
        std::fprintf(stderr, "host: a host already exists\n");
        std::abort();
    }
    g_host = this;
    // registry_path_ points into this member string, so the text has to live as long as the host
    // and must not be changed later. Length counts bytes without a terminator: a key of 10
    // characters gives 20.
    registry_path_text_ = options_.service_key;
    registry_path_.Buffer = registry_path_text_.data();
    registry_path_.Length = (USHORT)(registry_path_text_.size() * sizeof(WCHAR));
    registry_path_.MaximumLength = registry_path_.Length;
    driver_object_.Type = 4;
    driver_object_.Size = sizeof(DRIVER_OBJECT);
    // The key exists even without values.
    plat::set_registry_value(options_.service_key, u"", REG_NONE, {});
    plat::remove_registry_value(options_.service_key, u"");
}

Host::~Host()
{
    // The data paths end first, while the adapters they belong to still exist.
    end_data_paths();
    // A hang thread reads g_host and its Adapter on each round, so it has to be gone before either
    // is. The platform likewise lets go of the adapter's address before the record is freed.
    for (auto& a : adapters_) {
        if (a->hang_thread_)
            stop_hang_checks(a.get());
        plat::unregister_adapter_device(a.get());
    }
    if (!devices_.empty())
        plat::verifier_report("host: %zu control device(s) never deregistered", devices_.size());
    g_host = nullptr;
}

Host* Host::current() { return g_host; }

void Host::set_service_dword(const std::u16string& name, ULONG value)
{
    plat::set_registry_dword(options_.service_key, name, value);
}

void Host::set_service_value(const std::u16string& name, ULONG type, const std::vector<uint8_t>& data)
{
    plat::set_registry_value(options_.service_key, name, type, data);
}

NTSTATUS Host::load(DriverEntryFn entry)
{
    // The entry routine normally calls back into register_driver from here. The allocation count
    // is taken as soon as it returns, whether or not it succeeded.
    NTSTATUS status = entry(&driver_object_, &registry_path_);
    allocations_after_load_ = plat::outstanding_allocations();
    return status;
}

void Host::unload()
{
    // Without a registered miniport there is no UnloadHandler to call, so the driver object's own
    // DriverUnload is used if the entry routine set one. This covers a driver that failed to
    // register or has already deregistered.
    if (!registered_) {
        if (driver_object_.DriverUnload)
            driver_object_.DriverUnload(&driver_object_);
        return;
    }
    for (auto& a : adapters_)
        if (a->state_ == AdapterState::Initialized)
            plat::verifier_report("host: the driver unloads with an adapter still initialised");
    // register_driver refuses a table without an UnloadHandler, so the pointer is set whenever
    // registered_ is true. The handler is expected to call NdisMDeregisterMiniportDriver, which
    // clears registered_; the test after it relies on that.
    chars_.UnloadHandler(&driver_object_);
    if (registered_)
        plat::verifier_report("host: the unload handler left the miniport registered");
}

// Builds the adapter's record and resource list and registers the device with the platform,
// without calling the driver; initialize does that later. The returned pointer is owned by the
// host and stays valid until the host is destroyed.
Adapter* Host::add_adapter(const AdapterSpec& spec)
{
    auto a = std::make_unique<Adapter>();
    a->spec_ = spec;
    std::vector<Resource> res = spec.resources;
    // A spec without resources gets the usual pair: its register window and its interrupt line. A
    // spec that lists resources is taken literally, with nothing added.
    if (res.empty()) {
        res.push_back(Resource{CmResourceTypeMemory, spec.register_base, spec.register_length, 0});
        res.push_back(Resource{CmResourceTypeInterrupt, 0, 0, (uint32_t)spec.line});
    }
    // The list ends in a variable-length array, so the size is the offset of that array plus one
    // descriptor per resource; the default pair needs room for two. The bytes live in the adapter
    // because initialize hands the driver a pointer to them.
    size_t bytes = offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) +
                   std::max<size_t>(1, res.size()) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    a->resource_list_.assign(bytes, 0);
    auto* list = reinterpret_cast<CM_PARTIAL_RESOURCE_LIST*>(a->resource_list_.data());
    list->Version = 1;
    list->Revision = 1;
    list->Count = (ULONG)res.size();
    for (size_t i = 0; i < res.size(); i++) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list->PartialDescriptors[i];
        d.Type = res[i].type;
        // An interrupt uses the same number as level and vector, with affinity bit 0, the first
        // processor. Any other type is written as a memory range, so a new resource kind with
        // another layout needs a branch of its own.
        if (res[i].type == CmResourceTypeInterrupt) {
            d.u.Interrupt.Level = res[i].level;
            d.u.Interrupt.Vector = res[i].level;
            d.u.Interrupt.Affinity = 1;
        } else {
            d.u.Memory.Start.QuadPart = (LONGLONG)res[i].start;
            d.u.Memory.Length = res[i].length;
        }
    }
    // The platform is given the Adapter's address, which the destructor later uses to unregister
    // it. Moving the unique_ptr into adapters_ moves only the ownership, not the Adapter, so that
    // address stays right.
    plat::register_adapter_device(a.get(), spec.config, spec.line, spec.message_based);
    adapters_.push_back(std::move(a));
    return adapters_.back().get();
}

// Runs the driver's initialise handler for an adapter and settles its state from the answer. The
// driver must already be registered; the handler's status is returned unchanged.
NDIS_STATUS Host::initialize(Adapter* a)
{
    if (!registered_ || !chars_.InitializeHandlerEx) {
        plat::verifier_report("host: no miniport registered to initialise an adapter");
        return NDIS_STATUS_FAILURE;
    }
    NDIS_MINIPORT_INIT_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS;
    params.Header.Revision = 1;
    params.Header.Size = sizeof params;
    params.AllocatedResources = reinterpret_cast<PNDIS_RESOURCE_LIST>(a->resource_list_.data());
    // While this flag is set, set_attributes and indicate accept calls from the driver although
    // state_ is not yet Initialized. It must be set just around the handler, or calls made at the
    // wrong time would go unreported.
    a->in_initialize_ = true;
    NDIS_STATUS status = chars_.InitializeHandlerEx(a->handle(), nullptr, &params);
    a->in_initialize_ = false;
    // The driver gets no halt call after a failed initialise: halt_running refuses an adapter in
    // the Failed state. The handler therefore has to undo its own mappings before it returns, and
    // windows still listed are reported.
    if (status != NDIS_STATUS_SUCCESS) {
        a->state_ = AdapterState::Failed;
        if (!a->mappings_.empty())
            plat::verifier_report("host: a failed initialise left %zu register window(s) mapped", a->mappings_.size());
        return status;
    }
    // The registration attributes carry the context pointer that later handler calls pass back to
    // the driver. Success without them is reported, but the adapter still becomes Initialized.
    if (a->attributes_of(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES).empty())
        plat::verifier_report("host: initialise succeeded without registration attributes");
    a->state_ = AdapterState::Initialized;
    // Hang checks need both an interval other than 0 from the registration attributes and a
    // handler. The stop event has to be initialised before the thread starts, as waiting on it is
    // the first thing the thread does.
    if (a->hang_seconds_ && chars_.CheckForHangHandlerEx) {
        KeInitializeEvent(&a->hang_stop_, NotificationEvent, FALSE);
        HANDLE h = nullptr;
        // The handle is traded for a reference to the thread object, which stop_hang_checks waits
        // on and then drops; closing the handle does not end the thread. If the thread cannot be
        // created, the adapter runs without hang checks and initialize still succeeds.
        if (NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, hang_thread, a))) {
            ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &a->hang_thread_, nullptr);
            ZwClose(h);
        }
    }
    return status;
}

// Check-for-hang at PASSIVE every CheckForHangTimeInSeconds; a true answer
// asks the miniport's reset handler.
void Host::hang_thread(PVOID context)
{
    auto* a = static_cast<Adapter*>(context);
    for (;;) {
        LARGE_INTEGER due;
        // A negative due time is relative, in units of 100 ns: an interval of 2 s becomes
        // -20000000. The cast comes before the multiplication so that it is done in 64 bits.
        due.QuadPart = -(LONGLONG)a->hang_seconds_ * 10000000;
        // The wait serves as both the timer and the stop signal: a timeout means a check is due,
        // anything else ends the thread, and PsTerminateSystemThread does not return. The event is
        // a notification event and stays set, so a stop requested during a check is seen at the
        // next wait.
        if (KeWaitForSingleObject(&a->hang_stop_, Executive, KernelMode, FALSE, &due) != STATUS_TIMEOUT)
            PsTerminateSystemThread(STATUS_SUCCESS);
        Host* h = g_host;
        a->hang_checks_++;
        if (h->chars_.CheckForHangHandlerEx(a->context_)) {
            // Counts the requests for a reset, including those of a driver that has no reset
            // handler to call.
            a->resets_++;
            if (h->chars_.ResetHandlerEx) {
                BOOLEAN addressing = FALSE;
                h->chars_.ResetHandlerEx(a->context_, &addressing);
            }
        }
    }
}

// Returns only when the thread has ended, so no check or reset handler is still running
// afterwards. It must not be called from the hang thread, which would wait for itself.
// hang_thread_ is cleared first, so a later halt or the destructor does not stop the thread again.
void Host::stop_hang_checks(Adapter* a)
{
    PVOID thread = a->hang_thread_;
    a->hang_thread_ = nullptr;
    KeSetEvent(&a->hang_stop_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

// Adds the check that the data path is paused to halt_running. A running data path is reported,
// but the halt still goes ahead.
void Host::halt(Adapter* a, NDIS_HALT_ACTION action)
{
    if (a->state_ == AdapterState::Initialized && DataPath::running(a))
        plat::verifier_report("host: halt of an adapter that is not paused");
    halt_running(a, action);
}

// The halt itself, without asking whether the adapter is paused. An adapter that is not
// Initialized is reported and left alone, so a second halt does not reach the driver.
void Host::halt_running(Adapter* a, NDIS_HALT_ACTION action)
{
    if (a->state_ != AdapterState::Initialized) {
        plat::verifier_report("host: halt of an adapter that is not initialised");
        return;
    }
    // Stopped before the halt handler, because the driver commonly frees its context there and a
    // later hang check would be handed that pointer.
    if (a->hang_thread_)
        stop_hang_checks(a);
    if (a->oid_)
        plat::verifier_report("host: halt with an OID request outstanding");
    a->in_halt_ = true;
    chars_.HaltHandlerEx(a->context_, action);
    a->in_halt_ = false;
    // The state changes after the handler returns, so status indications made during the halt are
    // still accepted; later ones are reported by indicate.
    a->state_ = AdapterState::Halted;
    DataPath::halted(a);
    if (!a->mappings_.empty())
        plat::verifier_report("host: halt left %zu register window(s) mapped", a->mappings_.size());
    // Taken after the handler has returned, so whatever the driver released during the halt is no
    // longer counted.
    a->allocations_after_halt_ = plat::outstanding_allocations();
    a->timers_after_halt_ = plat::live_timer_objects();
}

// Makes a request synchronous for the caller: either the handler answers at once, or platform time
// is run until complete_oid records the completion. One request per adapter may be outstanding,
// and a second is refused with a report.
NDIS_STATUS Host::oid_request(Adapter* a, PNDIS_OID_REQUEST request)
{
    if (a->state_ != AdapterState::Initialized || !chars_.OidRequestHandler) {
        plat::verifier_report("host: an OID request to an adapter that is not initialised");
        return NDIS_STATUS_FAILURE;
    }
    if (a->oid_) {
        plat::verifier_report("host: a second OID request while one is outstanding");
        return NDIS_STATUS_FAILURE;
    }
    // The request is recorded and the flags are reset before the handler runs, because the driver
    // may complete the request before the handler returns. Resetting them afterwards would lose
    // that completion.
    a->oid_ = request;
    a->oid_pending_ = false;
    a->oid_completed_ = false;
    a->oid_in_handler_ = true;
    NDIS_STATUS status = chars_.OidRequestHandler(a->context_, request);
    a->oid_in_handler_ = false;
    // Any status but pending is the final answer, and the request must not also have been
    // completed through NdisMOidRequestComplete; doing both is reported.
    if (status != NDIS_STATUS_PENDING) {
        if (a->oid_completed_)
            plat::verifier_report("host: OID %08X completed and answered 0x%08X", request->DATA.QUERY_INFORMATION.Oid,
                                  (unsigned)status);
        a->oid_ = nullptr;
        return status;
    }
    a->oid_pending_ = true;
    constexpr int64_t kLimitMs = 12000;
    const int64_t start = plat::now_ms();
    // Time runs in steps of 10 ms, which lets the driver's threads and timers work on the request.
    // If the driver completed it before the handler returned pending, the loop does not run at
    // all.
    while (!a->oid_completed_ && plat::now_ms() - start < kLimitMs)
        plat::run_for_ms(10);
    if (!a->oid_completed_) {
        // The caller may reuse its request after this return, so the pointer is dropped. A
        // completion that arrives later no longer matches oid_ and is reported by complete_oid.
        plat::verifier_report("host: OID %08X pending for more than 12 s", request->DATA.QUERY_INFORMATION.Oid);
        a->oid_ = nullptr;
        return NDIS_STATUS_PENDING;
    }
    a->oid_ = nullptr;
    a->oid_pending_ = false;
    return a->oid_status_;
}

// Passes the handler's answer straight back, pending included: nothing is recorded or waited for,
// and an ordinary request may be outstanding meanwhile. The handler is optional, so its absence is
// checked here.
NDIS_STATUS Host::direct_oid_request(Adapter* a, PNDIS_OID_REQUEST request)
{
    if (a->state_ != AdapterState::Initialized || !chars_.DirectOidRequestHandler) {
        plat::verifier_report("host: a direct OID request the adapter cannot take");
        return NDIS_STATUS_FAILURE;
    }
    return chars_.DirectOidRequestHandler(a->context_, request);
}

// ---- services ------------------------------------------------------------------------

void HostAccess::complete_oid(NDIS_HANDLE handle, PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    Host* h = host("NdisMOidRequestComplete");
    Adapter* a = h ? adapter(h, handle, "NdisMOidRequestComplete") : nullptr;
    if (!a)
        return;
    // Counted before the checks, so completions that are turned down below are included.
    a->oid_completions_++;
    if (!a->oid_ || a->oid_ != request) {
        plat::verifier_report("NdisMOidRequestComplete: %p is not the outstanding request", (void*)request);
        return;
    }
    // oid_ stays set until oid_request sees the flag and returns, so a second completion in
    // between still matches the request and is caught here. The first status is kept.
    if (a->oid_completed_) {
        plat::verifier_report("NdisMOidRequestComplete: request %p completed twice", (void*)request);
        return;
    }
    // Reported, but still taken as the completion, so oid_request stops waiting and returns the
    // pending status.
    if (status == NDIS_STATUS_PENDING)
        plat::verifier_report("NdisMOidRequestComplete: completed with the pending status");
    a->oid_completed_ = true;
    a->oid_status_ = status;
}

// Checks a status indication, stores a copy in the adapter's list and then passes it to the hook,
// if one is set. A malformed header drops the indication; a wrong source handle or a wrong moment
// is reported but the indication is still recorded.
void HostAccess::indicate(NDIS_HANDLE handle, PNDIS_STATUS_INDICATION s)
{
    Host* h = host("NdisMIndicateStatusEx");
    Adapter* a = h ? adapter(h, handle, "NdisMIndicateStatusEx") : nullptr;
    if (!a || !s)
        return;
    if (s->Header.Type != NDIS_OBJECT_TYPE_STATUS_INDICATION || !header_is(s->Header, 1, 112)) {
        plat::verifier_report("NdisMIndicateStatusEx: header {0x%X, %u, %u}", s->Header.Type, s->Header.Revision,
                              s->Header.Size);
        return;
    }
    if (s->SourceHandle != handle)
        plat::verifier_report("NdisMIndicateStatusEx: source handle %p is not the adapter's", s->SourceHandle);
    if (a->state_ != AdapterState::Initialized && !a->in_initialize_ && !a->in_halt_)
        plat::verifier_report("NdisMIndicateStatusEx: status 0x%08X indicated while not initialised",
                              (unsigned)s->StatusCode);
    // The record notes the IRQL and the time of the call and copies the status buffer, so it does
    // not depend on the driver's memory once this returns.
    StatusRecord r{s->PortNumber, s->StatusCode, s->RequestId, s->StatusBufferSize, {}, KeGetCurrentIrql()};
    r.time_us = plat::now_us();
    if (s->StatusBuffer && s->StatusBufferSize)
        r.buffer.assign((const uint8_t*)s->StatusBuffer, (const uint8_t*)s->StatusBuffer + s->StatusBufferSize);
    // The record is moved into the list, so the hook needs a copy made beforehand; without a hook
    // that copy is saved.
    const bool hooked = (bool)a->indication_hook_;
    StatusRecord copy;
    if (hooked)
        copy = r;
    {
        std::lock_guard<std::mutex> hold(a->indications_lock_);
        a->indications_.push_back(std::move(r));
    }
    // Called after the lock is released. The mutex is not recursive, so a hook that led to another
    // indication or read the list under the lock would otherwise deadlock.
    if (hooked)
        a->indication_hook_(copy);
}

// Checks the driver's handler table, copies it and hands out the Host's address as the driver
// handle. Each kind of refusal has its own status, and a refusal before the copy leaves an earlier
// registration untouched.
NDIS_STATUS HostAccess::register_driver(PDRIVER_OBJECT driver, PNDIS_MINIPORT_DRIVER_CHARACTERISTICS c,
                                        PNDIS_HANDLE out)
{
    Host* h = host("NdisMRegisterMiniportDriver");
    if (!h)
        return NDIS_STATUS_FAILURE;
    // Only the driver object that load passed to the entry routine is accepted.
    if (!c || !out || driver != &h->driver_object_)
        return NDIS_STATUS_INVALID_PARAMETER;
    const NDIS_OBJECT_HEADER& hd = c->Header;
    // Type, revision and size must agree; the copy below takes its length from this header.
    bool header_ok = hd.Type == NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS &&
                     (header_is(hd, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                                NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1) ||
                      header_is(hd, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
                                NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2));
    if (!header_ok || c->MajorNdisVersion != 6)
        return NDIS_STATUS_BAD_VERSION;
    // The host calls these handlers without testing them first, so a table lacking one is refused.
    // Optional handlers, such as the hang check, the reset and the direct OID handler, are tested
    // where they are used.
    if (!c->InitializeHandlerEx || !c->HaltHandlerEx || !c->UnloadHandler || !c->PauseHandler ||
        !c->RestartHandler || !c->OidRequestHandler || !c->SendNetBufferListsHandler ||
        !c->ReturnNetBufferListsHandler || !c->CancelSendHandler || !c->ShutdownHandlerEx)
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    // A refusal set beforehand applies once: it is cleared as it is returned, so the driver's next
    // attempt is judged normally.
    if (h->refusal_ != NDIS_STATUS_SUCCESS) {
        NDIS_STATUS s = h->refusal_;
        h->refusal_ = NDIS_STATUS_SUCCESS;
        return s;
    }
    // A revision 1 table is shorter than chars_. Clearing first leaves the handlers it does not
    // have null, which is what the tests for optional handlers look for.
    std::memset(&h->chars_, 0, sizeof h->chars_);
    std::memcpy(&h->chars_, c, hd.Size);
    h->registered_ = true;
    h->registrations_++;
    *out = h;
    // The handler receives the driver handle, so the registration is already in force when it
    // runs. If it fails, registered_ is taken back, while registrations_ keeps the attempt.
    if (c->SetOptionsHandler && c->SetOptionsHandler(h, nullptr) != NDIS_STATUS_SUCCESS) {
        h->registered_ = false;
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// Clears the flag but keeps the handler table, since this normally runs from inside the
// UnloadHandler that unload called through it.
void HostAccess::deregister_driver(NDIS_HANDLE handle)
{
    Host* h = host("NdisMDeregisterMiniportDriver");
    if (!h)
        return;
    if (handle != h || !h->registered_) {
        plat::verifier_report("NdisMDeregisterMiniportDriver: not a registered driver handle");
        return;
    }
    h->registered_ = false;
    h->deregistrations_++;
}

// Takes one attribute record per call and appends a copy to the adapter's list; a driver calls it
// several times with different types. A call outside the initialise handler is reported but still
// carried out.
NDIS_STATUS HostAccess::set_attributes(NDIS_HANDLE handle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attrs)
{
    Host* h = host("NdisMSetMiniportAttributes");
    Adapter* a = h ? adapter(h, handle, "NdisMSetMiniportAttributes") : nullptr;
    if (!a || !attrs)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!a->in_initialize_)
        plat::verifier_report("NdisMSetMiniportAttributes: outside the initialise handler");
    // The argument is a union whose members each begin with the same header, so the type can be
    // read through any of them before it is known.
    const NDIS_OBJECT_HEADER& hd = attrs->RegistrationAttributes.Header;
    if (!header_valid(hd))
        return NDIS_STATUS_INVALID_PARAMETER;
    AttributeRecord r;
    r.header = hd;
    // This copies the record's own bytes, including pointers into the driver's memory. What those
    // pointers lead to is copied separately below, because the driver may release it after the
    // call.
    r.bytes.assign((const uint8_t*)attrs, (const uint8_t*)attrs + hd.Size);
    switch (hd.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES:
        // context_ is what the host passes to the driver's handlers from now on, and hang_seconds_
        // decides in initialize whether hang checks start.
        a->context_ = attrs->RegistrationAttributes.MiniportAdapterContext;
        a->hang_seconds_ = attrs->RegistrationAttributes.CheckForHangTimeInSeconds;
        break;
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES: {
        const auto& n = attrs->Native_802_11_Attributes;
        if (n.NumSupportedPhys && n.SupportedPhyAttributes)
            r.phys.assign(n.SupportedPhyAttributes, n.SupportedPhyAttributes + n.NumSupportedPhys);
        // DOT11_WFD_ATTRIBUTES: 72 bytes, the interface address list named at 40 (count at 32).
        if (hd.Revision >= 3 && hd.Size >= offsetof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, WFDAttributes) +
                                               sizeof(PVOID) &&
            n.WFDAttributes) {
            const auto* w = (const uint8_t*)n.WFDAttributes;
            // The record's length is read from its bytes 2 and 3, low byte first: 0x48 and 0x00
            // give 72. A longer claim is cut, so 80 still copies 72 bytes, and a shorter one
            // copies just what it claims.
            const size_t size = (size_t)(w[2] | w[3] << 8);
            r.wfd.assign(w, w + std::min<size_t>(size, 72));
            const uint8_t* list = nullptr;
            uint32_t count = 0;
            // The list pointer occupies bytes 40 to 47, so both fields are read only from a record
            // of at least 48 bytes. A shorter one leaves the pointer null and no addresses are
            // copied.
            if (r.wfd.size() >= 48) {
                std::memcpy(&count, w + 32, 4);
                std::memcpy(&list, w + 40, sizeof list);
            }
            // Each address takes 6 bytes, so a count of 3 copies 18. A count above 16 copies none,
            // and wfd_interfaces stays empty.
            if (list && count <= 16)
                r.wfd_interfaces.assign(list, list + 6 * count);
        }
        break;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
        // The extended power record exists from revision 2 on, so the revision is tested before
        // its pointer is read. Its length comes from its own header, whereas the older record has
        // a fixed size and is used when there is no extended one.
        const auto& g = attrs->GeneralAttributes;
        if (hd.Revision >= 2 && g.PowerManagementCapabilitiesEx)
            r.pm_capabilities.assign((const uint8_t*)g.PowerManagementCapabilitiesEx,
                                     (const uint8_t*)g.PowerManagementCapabilitiesEx +
                                         g.PowerManagementCapabilitiesEx->Header.Size);
        else if (g.PowerManagementCapabilities)
            r.pm_capabilities.assign((const uint8_t*)g.PowerManagementCapabilities,
                                     (const uint8_t*)g.PowerManagementCapabilities + sizeof(NDIS_PNP_CAPABILITIES));
        break;
    }
    }
    a->attributes_.push_back(std::move(r));
    return NDIS_STATUS_SUCCESS;
}

// Maps the adapter's simulated register window. Once the arguments are accepted the output is set
// to null, so a failed mapping does not leave an old pointer in it.
NDIS_STATUS HostAccess::map(PVOID* va, NDIS_HANDLE handle, NDIS_PHYSICAL_ADDRESS pa, UINT length)
{
    Host* h = host("NdisMMapIoSpace");
    Adapter* a = h ? adapter(h, handle, "NdisMMapIoSpace") : nullptr;
    if (!a || !va)
        return NDIS_STATUS_FAILURE;
    *va = nullptr;
    const AdapterSpec& s = a->spec_;
    // The address must be the exact start of the window and the length must fit: with a window of
    // 0x2000 bytes, 0x1000 is mapped and 0x3000 is refused. fail_mapping_ forces the same answer,
    // so the driver's error path can be exercised.
    if (a->fail_mapping_ || !s.registers || (uint64_t)pa.QuadPart != s.register_base || length > s.register_length ||
        length == 0)
        return NDIS_STATUS_RESOURCES;
    volatile ULONG* base = plat::map_mmio(s.registers, length);
    if (!base)
        return NDIS_STATUS_RESOURCES;
    *va = (PVOID)base;
    // Remembered so that unmap can recognise the window, and so that a failed initialise or a halt
    // can report the ones left mapped.
    a->mappings_.push_back(Adapter::Mapping{(PVOID)base, length});
    return NDIS_STATUS_SUCCESS;
}

void HostAccess::unmap(NDIS_HANDLE handle, PVOID va, UINT length)
{
    Host* h = host("NdisMUnmapIoSpace");
    Adapter* a = h ? adapter(h, handle, "NdisMUnmapIoSpace") : nullptr;
    if (!a)
        return;
    // The base must be the one map returned; an address inside the window does not match. A wrong
    // length is reported, but the window is unmapped anyway.
    for (auto it = a->mappings_.begin(); it != a->mappings_.end(); ++it)
        if (it->base == va) {
            if (it->length != length)
                plat::verifier_report("NdisMUnmapIoSpace: length %u, mapped %u", length, it->length);
            plat::unmap_mmio((volatile ULONG*)va);
            a->mappings_.erase(it);
            return;
        }
    plat::verifier_report("NdisMUnmapIoSpace: %p is not a mapped window of the adapter", va);
}

// Creates a control device from the driver's attributes. The host owns the record; the driver
// receives the device object and a handle, which stay valid until deregister_device.
NDIS_STATUS HostAccess::register_device(NDIS_HANDLE driver, PNDIS_DEVICE_OBJECT_ATTRIBUTES attrs,
                                        PDEVICE_OBJECT* out, PNDIS_HANDLE handle)
{
    Host* h = host("NdisRegisterDeviceEx");
    if (!h || driver != h || !attrs || !out || !handle)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (h->fail_device_)
        return NDIS_STATUS_RESOURCES;
    auto d = std::make_unique<Host::Device>();
    // The extension starts zeroed. It is sized once and must not be resized later, as the device
    // object keeps a raw pointer to its bytes; a size of 0 gives a null pointer.
    d->extension.assign(attrs->ExtensionSize, 0);
    d->object.DeviceExtension = d->extension.empty() ? nullptr : d->extension.data();
    // A counted string's Length is in bytes, so 24 bytes make 12 characters, and no terminator is
    // needed. The text is copied, so the driver's string may go away after the call.
    if (attrs->DeviceName && attrs->DeviceName->Buffer)
        d->name.assign(attrs->DeviceName->Buffer, attrs->DeviceName->Length / sizeof(WCHAR));
    if (auto* sddl = (PCUNICODE_STRING)attrs->DefaultSDDLString; sddl && sddl->Buffer)
        d->sddl.assign(sddl->Buffer, sddl->Length / sizeof(WCHAR));
    d->driver.Type = 4;
    d->driver.Size = sizeof(DRIVER_OBJECT);
    d->object.Type = 3;
    d->object.DriverObject = &d->driver;
    d->object.StackSize = 1;
    PDRIVER_DISPATCH* table = IoDriverWdm(&d->driver)->MajorFunction;
    // Without a table from the driver each entry is null, so code that dispatches to this device
    // has to allow for a null routine.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        table[i] = attrs->MajorFunctions ? (PDRIVER_DISPATCH)attrs->MajorFunctions[i] : nullptr;
    *out = &d->object;
    *handle = d.get();
    // d is empty after the move, and the hook might cause the device to be deregistered, so the
    // hook gets a name of its own. The hook runs last, when the device can already be found by
    // control_device.
    const std::u16string name = d->name;
    h->devices_.push_back(std::move(d));
    h->devices_registered_++;
    if (h->device_hook_)
        h->device_hook_(name, true);
    return NDIS_STATUS_SUCCESS;
}

void HostAccess::deregister_device(NDIS_HANDLE handle)
{
    Host* h = host("NdisDeregisterDeviceEx");
    if (!h)
        return;
    for (auto it = h->devices_.begin(); it != h->devices_.end(); ++it)
        if (it->get() == handle) {
            *IoDriverWdm(&(*it)->driver) = DRIVER_WDM{};
            // Erasing the entry destroys the record with its object and extension, so the name is
            // copied first for the hook. Device pointers the driver or a test still holds are
            // dangling from then on.
            const std::u16string name = (*it)->name;
            h->devices_.erase(it);
            h->devices_deregistered_++;
            if (h->device_hook_)
                h->device_hook_(name, false);
            return;
        }
    plat::verifier_report("NdisDeregisterDeviceEx: not a registered device handle");
}

}  // namespace host

using host::HostAccess;

ULONG NdisGetVersion(void)
{
    // With no host running, the call is reported and 0x60000 is returned, because this service has
    // no status with which to fail.
    host::Host* h = HostAccess::host("NdisGetVersion");
    return h ? h->ndis_version() : 0x60000;
}

// The registry path and the driver context are not used; initialize accordingly passes a null
// driver context to the handler.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT driver_object, PUNICODE_STRING, NDIS_HANDLE,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics,
                                        PNDIS_HANDLE driver_handle)
{
    return HostAccess::register_driver(driver_object, characteristics, driver_handle);
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE driver_handle) { HostAccess::deregister_driver(driver_handle); }

NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE adapter_handle, PNDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes)
{
    return HostAccess::set_attributes(adapter_handle, attributes);
}

NDIS_STATUS NdisMMapIoSpace(PVOID* virtual_address, NDIS_HANDLE adapter_handle, NDIS_PHYSICAL_ADDRESS physical,
                            UINT length)
{
    return HostAccess::map(virtual_address, adapter_handle, physical, length);
}

void NdisMUnmapIoSpace(NDIS_HANDLE adapter_handle, PVOID virtual_address, UINT length)
{
    HostAccess::unmap(adapter_handle, virtual_address, length);
}

// Stores the error code and its values in the adapter's log. The values are read as ULONGs, so the
// caller must pass exactly count arguments of that width; fewer would read arguments that were not
// passed.
void NdisWriteErrorLogEntry(NDIS_HANDLE adapter_handle, NDIS_ERROR_CODE error_code, ULONG count, ...)
{
    host::Host* h = HostAccess::host("NdisWriteErrorLogEntry");
    host::Adapter* a = h ? HostAccess::adapter(h, adapter_handle, "NdisWriteErrorLogEntry") : nullptr;
    if (!a)
        return;
    host::ErrorLogEntry e{error_code, {}};
    va_list ap;
    va_start(ap, count);
    for (ULONG i = 0; i < count; i++)
        e.values.push_back(va_arg(ap, ULONG));
    va_end(ap);
    HostAccess::log_error(a, e);
}

// Just counts the request. The adapter keeps its state and its mappings, and halting it remains a
// separate call to Host::halt.
NDIS_STATUS NdisMRemoveMiniport(NDIS_HANDLE adapter_handle)
{
    host::Host* h = HostAccess::host("NdisMRemoveMiniport");
    host::Adapter* a = h ? HostAccess::adapter(h, adapter_handle, "NdisMRemoveMiniport") : nullptr;
    if (!a)
        return NDIS_STATUS_FAILURE;
    HostAccess::count_removal(a);
    return NDIS_STATUS_SUCCESS;
}

namespace host {

NDIS_STATUS HostAccess::allocate_port(Adapter* a, PNDIS_PORT_CHARACTERISTICS c)
{
    if (!c || c->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || c->Header.Revision != 1 ||
        c->Header.Size != sizeof(NDIS_PORT_CHARACTERISTICS)) {
        plat::verifier_report("NdisMAllocatePort: characteristics header not {0x80, 1, 64}");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Takes the lowest free number from 1 up; 0 is NDIS's default port and is not handed out. With
    // ports 1 and 3 in use the next is 2, so a freed number is soon used again.
    ULONG number = 1;
    while (a->ports_.count(number))
        number++;
    // The stored flag says whether the port is active. A new port starts inactive until port_event
    // sees its activation.
    a->ports_[number] = false;
    a->ports_allocated_++;
    c->PortNumber = number;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS HostAccess::free_port(Adapter* a, ULONG number)
{
    auto it = a->ports_.find(number);
    if (it == a->ports_.end()) {
        plat::verifier_report("NdisMFreePort: port %lu was not allocated", (unsigned long)number);
        return (NDIS_STATUS)0xC023002D;   // invalid port
    }
    // Freeing an active port is reported but still done, so the number becomes available again.
    if (it->second)
        plat::verifier_report("NdisMFreePort: port %lu is still active", (unsigned long)number);
    a->ports_.erase(it);
    a->ports_freed_++;
    return NDIS_STATUS_SUCCESS;
}

// Follows port activation and deactivation and records the event. Other event types are recorded
// with an empty port list.
NDIS_STATUS HostAccess::port_event(Adapter* a, PNET_PNP_EVENT_NOTIFICATION n)
{
    if (!n || n->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || n->Header.Size != sizeof(NET_PNP_EVENT_NOTIFICATION)) {
        plat::verifier_report("NdisMNetPnPEvent: notification header not {0x80, 1, 168}");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const NET_PNP_EVENT& e = n->NetPnPEvent;
    // The last field notes whether an OID request was still uncompleted when the event came, which
    // shows the order of the event and the completion.
    PortEvent record{e.NetEvent, {}, a->oid_ != nullptr && !a->oid_completed_};
    if (e.NetEvent == NetEventPortActivation) {
        if (e.BufferLength < sizeof(NDIS_PORT) || !e.Buffer)
            plat::verifier_report("NdisMNetPnPEvent: activation without an NDIS_PORT");
        // An activation carries a linked list of ports. A buffer too short for one entry starts
        // the loop at null, so nothing is read from it. A port that was not allocated is reported
        // but still listed in the record.
        for (auto* p = e.BufferLength >= sizeof(NDIS_PORT) ? (PNDIS_PORT)e.Buffer : nullptr; p; p = p->Next) {
            const ULONG number = p->PortCharacteristics.PortNumber;
            auto it = a->ports_.find(number);
            if (it == a->ports_.end())
                plat::verifier_report("NdisMNetPnPEvent: activation of port %lu, not allocated", (unsigned long)number);
            else
                it->second = true;
            record.ports.push_back(number);
        }
    } else if (e.NetEvent == NetEventPortDeactivation) {
        // A deactivation carries a plain array of port numbers instead of a list: 12 bytes hold 3,
        // and leftover bytes that do not fill a number are ignored.
        const ULONG count = e.Buffer ? e.BufferLength / sizeof(ULONG) : 0;
        for (ULONG i = 0; i < count; i++) {
            const ULONG number = ((const ULONG*)e.Buffer)[i];
            auto it = a->ports_.find(number);
            if (it == a->ports_.end() || !it->second)
                plat::verifier_report("NdisMNetPnPEvent: deactivation of port %lu, not active", (unsigned long)number);
            else
                it->second = false;
            record.ports.push_back(number);
        }
    }
    a->port_events_.push_back(record);
    return NDIS_STATUS_SUCCESS;
}

// Builds a request that borrows the caller's buffer. bytes must outlive the request and must not
// be resized while it is in use, or InformationBuffer would point to freed memory.
NDIS_OID_REQUEST make_oid_request(ULONG type, ULONG port, ULONG oid, std::vector<uint8_t>& bytes)
{
    NDIS_OID_REQUEST r{};
    r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    r.Header.Revision = 1;
    r.Header.Size = sizeof r;
    r.RequestType = type;
    r.PortNumber = port;
    // The query member is filled for other request types too: the OID, buffer and length come
    // first, in the same order, in the set member of the union.
    r.DATA.QUERY_INFORMATION.Oid = oid;
    r.DATA.QUERY_INFORMATION.InformationBuffer = bytes.data();
    r.DATA.QUERY_INFORMATION.InformationBufferLength = (ULONG)bytes.size();
    return r;
}

// Runs the platform in steps of 1 ms until done() holds. The condition is tested before each step
// and once more after the last: max_ms of 3 gives up to four tests and three steps, and 0 gives
// one test without running any time.
bool run_until(int64_t max_ms, const std::function<bool()>& done)
{
    for (int64_t t = 0;; t++) {
        if (done())
            return true;
        if (t >= max_ms)
            return false;
        plat::run_for_ms(1);
    }
}

}  // namespace host

NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE adapter_handle, PNDIS_PORT_CHARACTERISTICS characteristics)
{
    host::Host* h = HostAccess::host("NdisMAllocatePort");
    host::Adapter* a = h ? HostAccess::adapter(h, adapter_handle, "NdisMAllocatePort") : nullptr;
    // A null adapter has already been reported by the lookup, so only the status is left to
    // return.
    return a ? HostAccess::allocate_port(a, characteristics) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisMFreePort(NDIS_HANDLE adapter_handle, ULONG port_number)
{
    host::Host* h = HostAccess::host("NdisMFreePort");
    host::Adapter* a = h ? HostAccess::adapter(h, adapter_handle, "NdisMFreePort") : nullptr;
    return a ? HostAccess::free_port(a, port_number) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE adapter_handle, PNET_PNP_EVENT_NOTIFICATION notification)
{
    host::Host* h = HostAccess::host("NdisMNetPnPEvent");
    host::Adapter* a = h ? HostAccess::adapter(h, adapter_handle, "NdisMNetPnPEvent") : nullptr;
    return a ? HostAccess::port_event(a, notification) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE driver_handle, PNDIS_DEVICE_OBJECT_ATTRIBUTES attributes,
                                 PDEVICE_OBJECT* device_object, PNDIS_HANDLE device_handle)
{
    return HostAccess::register_device(driver_handle, attributes, device_object, device_handle);
}

void NdisMOidRequestComplete(NDIS_HANDLE adapter_handle, PNDIS_OID_REQUEST request, NDIS_STATUS status)
{
    HostAccess::complete_oid(adapter_handle, request, status);
}

void NdisMIndicateStatusEx(NDIS_HANDLE adapter_handle, PNDIS_STATUS_INDICATION indication)
{
    HostAccess::indicate(adapter_handle, indication);
}

void NdisDeregisterDeviceEx(NDIS_HANDLE device_handle) { HostAccess::deregister_device(device_handle); }

PVOID NdisGetDeviceReservedExtension(PDEVICE_OBJECT device_object)
{
    // The zeroed bytes that register_device set aside, or null for a null device or one registered
    // with an extension size of 0.
    return device_object ? device_object->DeviceExtension : nullptr;
}
