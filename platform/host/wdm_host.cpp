// The host's PnP and I/O managers for a WDM function driver, and the bus
// driver under its stacks.
#include "platform/host/wdm_host.h"

#include <cstdio>
#include <cstring>

namespace host {

namespace {

constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = (NTSTATUS)0xC000000E;
// The bus driver's dispatch routines are static and get no host argument, so they reach their
// state through these globals. The constructor sets both and the destructor clears them, which
// allows one WdmHost at a time.
WdmHost* g_wdm = nullptr;
std::map<PDEVICE_OBJECT, PciFunction*>* g_pdos = nullptr;

}  // namespace

// One open of a device interface. Its address goes out as the FileObject of the create, read,
// device-control and close requests, so a driver can tell one open from another by that value.
struct WdmHost::Handle {
    PDEVICE_OBJECT top;
    bool administrator;
};

// The bus driver: answers the requests that reach a PDO.
struct WdmBus {
    static DRIVER_OBJECT driver;

    // Null for a PDO that is not in the map, as after unplug; the callers have to test for it.
    static PciFunction* function(PDEVICE_OBJECT pdo)
    {
        auto it = g_pdos->find(pdo);
        return it == g_pdos->end() ? nullptr : it->second;
    }

    // The status is returned from the argument and not read back from the IRP, because the IRP may
    // already be freed once IoCompleteRequest has run.
    static NTSTATUS complete(PIRP irp, NTSTATUS status)
    {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // The configuration access of a request, its status.
    static NTSTATUS config(PciFunction* f, PIRP irp)
    {
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
        auto& rw = loc->Parameters.ReadWriteConfig;
        // The access is counted before it can be refused, so the counters include failed ones.
        // fail_reads_ stops reads alone; a function without a configuration space, or a request
        // for another space, fails in both directions.
        const bool read = loc->MinorFunction == IRP_MN_READ_CONFIG;
        (read ? f->config_reads_ : f->config_writes_)++;
        if ((read && f->fail_reads_) || !f->spec_.config || rw.WhichSpace != PCI_WHICHSPACE_CONFIG)
            return STATUS_UNSUCCESSFUL;
        // Information carries the count that the configuration space returns, for a read and a
        // write alike.
        irp->IoStatus.Information = read ? f->spec_.config->config_read(rw.Offset, rw.Buffer, rw.Length)
                                         : f->spec_.config->config_write(rw.Offset, rw.Buffer, rw.Length);
        return STATUS_SUCCESS;
    }

    // What the completing thread needs. pnp allocates it and complete_later deletes it.
    struct Later {
        PciFunction* f;
        PIRP irp;
    };

    // Thread body for a pended configuration request. The access itself is made after the delay,
    // so fail_reads_ and the counters apply as they stand then, not as they stood when the request
    // came in.
    static void complete_later(PVOID context)
    {
        auto* later = (Later*)context;
        LARGE_INTEGER delay;
        delay.QuadPart = -10000;   // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        complete(later->irp, config(later->f, later->irp));
        delete later;
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    // Every PnP request that reaches a known PDO has its minor code recorded before it is
    // answered, including the ones that fail or are not handled here. A PDO no longer in the map
    // gets STATUS_NO_SUCH_DEVICE and leaves no record.
    static NTSTATUS pnp(PDEVICE_OBJECT pdo, PIRP irp)
    {
        PciFunction* f = function(pdo);
        PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
        if (!f)
            return complete(irp, STATUS_NO_SUCH_DEVICE);
        f->pnp_minors_.push_back(loc->MinorFunction);
        switch (loc->MinorFunction) {
        case IRP_MN_START_DEVICE:
            // A nonzero fail_start_ is itself the status returned, and started_ keeps its old
            // value.
            if (f->fail_start_)
                return complete(irp, f->fail_start_);
            f->started_ = true;
            return complete(irp, STATUS_SUCCESS);
        case IRP_MN_READ_CONFIG:
        case IRP_MN_WRITE_CONFIG:
            if (f->pend_config_) {
                HANDLE thread = nullptr;
                // The IRP is marked before the thread exists, because the thread may complete it
                // before this routine returns, and after that it must not be touched.
                IoMarkIrpPending(irp);
                f->config_pended_++;
                if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                                    complete_later, new Later{f, irp}))) {
                    ZwClose(thread);
                    return STATUS_PENDING;
                }
            }
            return complete(irp, config(f, irp));
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            f->started_ = false;
            return complete(irp, STATUS_SUCCESS);
        // The queries and the cancel only ask or withdraw, so they succeed without changing
        // started_.
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return complete(irp, STATUS_SUCCESS);
        // system_request presets STATUS_NOT_SUPPORTED, so completing with the status already in
        // the IRP keeps that value, or the one a driver higher in the stack has set.
        default:
            return complete(irp, irp->IoStatus.Status);   // not the bus driver's to answer
        }
    }

    // A power request succeeds even for an unknown PDO; only the record of its minor code is
    // skipped. PoStartNextPowerIrp comes before the completion, while the IRP is still valid.
    static NTSTATUS power(PDEVICE_OBJECT pdo, PIRP irp)
    {
        if (PciFunction* f = function(pdo))
            f->power_minors_.push_back(IoGetCurrentIrpStackLocation(irp)->MinorFunction);
        PoStartNextPowerIrp(irp);
        return complete(irp, STATUS_SUCCESS);
    }

    static NTSTATUS other(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_INVALID_DEVICE_REQUEST); }
};

DRIVER_OBJECT WdmBus::driver;

WdmHost::WdmHost(Host& host) : host_(host)
{
    if (g_wdm) {
        std::fprintf(stderr, "host: a WDM host already exists\n");
        std::abort();
    }
    g_wdm = this;
    g_pdos = new std::map<PDEVICE_OBJECT, PciFunction*>();
    // The driver object is static and outlives a host, so each new host starts it from a cleared
    // state.
    WdmBus::driver = DRIVER_OBJECT{};
    WdmBus::driver.Type = 4;
    WdmBus::driver.Size = sizeof(DRIVER_OBJECT);
    PDRIVER_DISPATCH* dispatch = IoDriverWdm(&WdmBus::driver)->MajorFunction;
    // Every slot gets the refusing routine first, and then PnP and power replace theirs. In the
    // other order the loop would overwrite them.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        dispatch[i] = WdmBus::other;
    dispatch[IRP_MJ_PNP] = WdmBus::pnp;
    dispatch[IRP_MJ_POWER] = WdmBus::power;
}

// Functions still plugged in are taken out before the map is deleted, because unplug erases their
// entries from it.
WdmHost::~WdmHost()
{
    if (!handles_.empty())
        plat::verifier_report("host: %zu radio-test handle(s) never closed", handles_.size());
    for (auto& f : functions_)
        if (f->pdo_)
            unplug(f.get());
    delete g_pdos;
    g_pdos = nullptr;
    g_wdm = nullptr;
}

// Makes the PDO, maps the simulated hardware, builds the resource list that system_request later
// hands over with the start request, and then calls the driver's AddDevice. The function stays
// owned by the host and is returned even when AddDevice fails, so the outcome has to be read from
// status.
PciFunction* WdmHost::add_function(const PciFunctionSpec& spec, NTSTATUS* status)
{
    auto f = std::make_unique<PciFunction>();
    f->spec_ = spec;
    f->pdo_ = plat::create_bus_device(&WdmBus::driver, spec.description);
    (*g_pdos)[f->pdo_] = f.get();
    // The translated resources: one full descriptor of the PCI bus.
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> parts;
    for (const PciRange& r : spec.ranges) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = r.port ? CmResourceTypePort : CmResourceTypeMemory;
        d.u.Memory.Start.QuadPart = (LONGLONG)r.start;
        d.u.Memory.Length = r.length;
        parts.push_back(d);
        // A range is listed in the resources in either case, but it is mapped only when the spec
        // supplies something to stand behind it. unplug tests the same conditions to undo this.
        if (r.port && r.ports)
            plat::map_io_ports(r.ports, (uint32_t)r.start, r.length);
        else if (!r.port && r.registers)
            plat::map_physical_registers(r.registers, r.start, r.length);
    }
    // A negative line means a function without an interrupt, and no descriptor is added for it.
    if (spec.line >= 0) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeInterrupt;
        d.Flags = spec.latched ? CM_RESOURCE_INTERRUPT_LATCHED : 0;
        d.u.Interrupt.Level = KEL_SIM_DIRQL;
        d.u.Interrupt.Vector = (ULONG)spec.line;
        d.u.Interrupt.Affinity = spec.affinity;
        parts.push_back(d);
    }
    // head is the offset of the first partial descriptor inside the nested list structures. The
    // zeroed buffer has room for one descriptor more than there are parts, so an empty list still
    // covers the element the structure declares. Two ranges and an interrupt give Count 3 and room
    // for 4.
    const size_t head = offsetof(CM_RESOURCE_LIST, List) + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                        offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
    f->resources_.assign(head + (parts.size() + 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR), 0);
    auto* list = (PCM_RESOURCE_LIST)f->resources_.data();
    list->Count = 1;
    list->List[0].InterfaceType = NdisInterfacePci;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = (ULONG)parts.size();
    if (!parts.empty())
        std::memcpy(f->resources_.data() + head, parts.data(), parts.size() * sizeof parts[0]);
    PciFunction* raw = f.get();
    functions_.push_back(std::move(f));
    DRIVER_OBJECT* drv = host_.driver_object();
    NTSTATUS s = drv->AddDevice ? drv->AddDevice(drv, raw->pdo_) : STATUS_NOT_SUPPORTED;
    if (status)
        *status = s;
    return raw;
}

// Takes over the IRP: once it has completed, its final status is read and then it is freed, so
// callers must not touch it afterwards. That status comes from the IRP, not from what
// IofCallDriver returned.
NTSTATUS WdmHost::send(PDEVICE_OBJECT top, PIRP irp)
{
    if (!wait_for_completion(irp, IofCallDriver(top, irp), "a request to the radio-test stack"))
        return STATUS_PENDING;   // left allocated: the driver may still touch it
    const NTSTATUS s = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return s;
}

namespace {

// Fills the next stack location, which becomes the current one of the top driver when the IRP is
// sent; callers add their parameters to the same location before sending. Null when no IRP can be
// had.
PIRP new_request(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, KPROCESSOR_MODE mode)
{
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
        return nullptr;
    irp->RequestorMode = mode;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = major;
    loc->MinorFunction = minor;
    return irp;
}

}  // namespace

// A PnP or power request to the top of the function's stack, preset as the
// PnP manager presets them (not supported until a driver answers).
NTSTATUS WdmHost::system_request(PciFunction* f, UCHAR major, UCHAR minor)
{
    PDEVICE_OBJECT top = f->top();
    PIRP irp = new_request(top, major, minor, KernelMode);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Both codes are tested because minor numbers are reused between majors: IRP_MN_START_DEVICE
    // is 0, and so is IRP_MN_WAIT_WAKE among the power requests.
    if (minor == IRP_MN_START_DEVICE && major == IRP_MJ_PNP) {
        // One list serves as both the raw and the translated resources. It lives in the function,
        // so it outlasts the request.
        auto* list = (PCM_RESOURCE_LIST)f->resources_.data();
        IoGetNextIrpStackLocation(irp)->Parameters.StartDevice.AllocatedResources = list;
        IoGetNextIrpStackLocation(irp)->Parameters.StartDevice.AllocatedResourcesTranslated = list;
    }
    return send(top, irp);
}

NTSTATUS WdmHost::start(PciFunction* f) { return system_request(f, IRP_MJ_PNP, IRP_MN_START_DEVICE); }
NTSTATUS WdmHost::pnp(PciFunction* f, UCHAR minor) { return system_request(f, IRP_MJ_PNP, minor); }
NTSTATUS WdmHost::power(PciFunction* f, UCHAR minor) { return system_request(f, IRP_MJ_POWER, minor); }

// Does nothing on a second call, since pdo_ is null by then. The map entry goes before the device
// is deleted, so no lookup can meet a dead PDO. No request is sent to the driver from here, and
// the PciFunction itself stays in functions_.
void WdmHost::unplug(PciFunction* f)
{
    if (!f->pdo_)
        return;
    for (const PciRange& r : f->spec_.ranges) {
        if (r.port && r.ports)
            plat::unmap_io_ports(r.ports);
        else if (!r.port && r.registers)
            plat::unmap_physical_registers(r.registers);
    }
    g_pdos->erase(f->pdo_);
    plat::delete_bus_device(f->pdo_);
    f->pdo_ = nullptr;
}

// ---- I/O manager --------------------------------------------------------------------------------

bool sddl_admits(const std::u16string& sddl, bool administrator)
{
    // Matches the trustee that ends an entry. An empty descriptor or one naming WD admits
    // everybody; otherwise the caller must be an administrator and BA or SY must appear. So
    // "D:P(A;;GA;;;SY)(A;;GA;;;BA)" admits an administrator and refuses others.
    if (sddl.empty() || sddl.find(u";;;WD)") != std::u16string::npos)
        return true;
    return administrator &&
           (sddl.find(u";;;BA)") != std::u16string::npos || sddl.find(u";;;SY)") != std::u16string::npos);
}

// Waits also when the driver returned a final status without having completed the IRP. On false
// the request is still outstanding, and the caller must not free the IRP.
bool wait_for_completion(PIRP irp, NTSTATUS call_status, const char* what)
{
    if (call_status == STATUS_PENDING || !plat::irp_completed(irp))
        plat::quiesce(12 * 1000);
    if (plat::irp_completed(irp))
        return true;
    plat::verifier_report("host: %s never completed", what);
    return false;
}

WdmHost::Handle* WdmHost::open(const GUID& interface_class, size_t index, bool administrator, NTSTATUS* status)
{
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    size_t seen = 0;
    PDEVICE_OBJECT pdo = nullptr;
    // The index counts only enabled interfaces of the class, because seen advances only after the
    // first two tests pass. With an enabled, a disabled and another enabled one, index 1 picks the
    // third.
    for (const plat::DeviceInterface& i : plat::device_interfaces())
        if (i.enabled && IsEqualGUID(i.guid, interface_class) && seen++ == index) {
            pdo = i.pdo;
            break;
        }
    if (!pdo)
        return nullptr;
    PDEVICE_OBJECT top = plat::top_of_stack(pdo);
    // The stack's security: every device object in it is held to its own.
    for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice)
        if (!sddl_admits(plat::device_sddl(d), administrator)) {
            *status = STATUS_ACCESS_DENIED;
            return nullptr;
        }
    // The handle is made before the create request because its address is the FileObject; it joins
    // handles_ only when the driver accepts the open.
    auto h = std::make_unique<Handle>(Handle{top, administrator});
    PIRP irp = new_request(top, IRP_MJ_CREATE, 0, UserMode);
    if (!irp) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = h.get();
    *status = send(top, irp);
    if (!NT_SUCCESS(*status))
        return nullptr;
    handles_.push_back(std::move(h));
    return handles_.back().get();
}

IoReply WdmHost::device_control(Handle* h, ULONG code, const std::vector<uint8_t>& input, ULONG output_length,
                                uint8_t fill)
{
    IoReply reply;
    reply.output.assign(output_length, fill);
    // The driver gets a copy as its system buffer, so whatever it writes there does not reach the
    // caller's input.
    std::vector<uint8_t> system_buffer(input);
    PIRP irp = new_request(h->top, IRP_MJ_DEVICE_CONTROL, 0, UserMode);
    if (!irp) {
        reply.status = STATUS_INSUFFICIENT_RESOURCES;
        return reply;
    }
    irp->AssociatedIrp.SystemBuffer = system_buffer.empty() ? nullptr : system_buffer.data();
    PMDL mdl = nullptr;
    // The output travels through an MDL over the reply's own bytes, which were preset to fill, so
    // a caller can tell untouched bytes from written ones. With no output length MdlAddress stays
    // null.
    if (output_length) {
        mdl = IoAllocateMdl(reply.output.data(), output_length, FALSE, FALSE, irp);
        if (!mdl) {
            IoFreeIrp(irp);
            reply.status = STATUS_INSUFFICIENT_RESOURCES;
            return reply;
        }
        MmBuildMdlForNonPagedPool(mdl);
    }
    irp->MdlAddress = mdl;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->FileObject = h;
    loc->Parameters.DeviceIoControl.IoControlCode = code;
    loc->Parameters.DeviceIoControl.InputBufferLength = (ULONG)input.size();
    loc->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    PDEVICE_OBJECT top = h->top;
    if (!wait_for_completion(irp, IofCallDriver(top, irp), "a device-control request")) {
        reply.status = STATUS_PENDING;
        return reply;
    }
    reply.status = irp->IoStatus.Status;
    reply.information = irp->IoStatus.Information;
    // A count larger than the buffer is reported to the verifier, but the reply still carries it
    // unchanged.
    if (reply.information > output_length)
        plat::verifier_report("host: a device-control reply of %lu bytes for an output buffer of %u",
                              (unsigned long)reply.information, output_length);
    // IoFreeIrp does not release an MDL, so it is freed separately. It was built without locking
    // pages, so there is nothing to unlock.
    if (mdl)
        IoFreeMdl(mdl);
    IoFreeIrp(irp);
    return reply;
}

// Sends a read with no buffer attached; the driver's status is the whole result.
NTSTATUS WdmHost::read(Handle* h)
{
    PIRP irp = new_request(h->top, IRP_MJ_READ, 0, UserMode);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->FileObject = h;
    return send(h->top, irp);
}

NTSTATUS WdmHost::close(Handle* h)
{
    PIRP irp = new_request(h->top, IRP_MJ_CLOSE, 0, UserMode);
    NTSTATUS s = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        IoGetNextIrpStackLocation(irp)->FileObject = h;
        s = send(h->top, irp);
    }
    // The record is dropped whatever the driver answered, and even when no IRP could be made, so h
    // is invalid after this call.
    for (auto it = handles_.begin(); it != handles_.end(); ++it)
        if (it->get() == h) {
            handles_.erase(it);
            break;
        }
    return s;
}

}  // namespace host
