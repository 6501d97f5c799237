// The user-space Bluetooth stack on the PAL's control device, played by the
// host.
#include "platform/host/host_bt_stack.h"

#include <cstring>

#include "platform/wdm_control.h"

namespace host {

namespace {

// The low two bits of a device-control code give its transfer method. With this value the driver
// works on the caller's own two buffers and no system buffer lies between.
constexpr ULONG kMethodNeither = 3;

}  // namespace

BtStack::BtStack(Host& host, const std::u16string& name) : host_(host), name_(name) {}

BtStack::~BtStack()
{
    if (device_)
        close();
}

// IoGetNextIrpStackLocation does not advance the stack, so a caller can fetch the same location
// again and add its parameters before finish() sends the IRP. reply is written only when null is
// returned; an IRP that is returned must go to finish(), which frees it on completion.
PIRP BtStack::request(UCHAR major, IoReply* reply)
{
    if (!device_) {
        reply->status = STATUS_INVALID_DEVICE_STATE;
        return nullptr;
    }
    PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
    if (!irp) {
        reply->status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    irp->RequestorMode = UserMode;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->MajorFunction = major;
    loc->FileObject = &file_;
    return irp;
}

// Status and byte count are copied out before the IRP is freed. When the wait ends without
// completion, the IRP stays allocated because the driver may still hold it.
IoReply BtStack::finish(PIRP irp, IoReply reply)
{
    if (!wait_for_completion(irp, IofCallDriver(device_, irp), "a request to the control device")) {
        reply.status = STATUS_PENDING;
        return reply;
    }
    reply.status = irp->IoStatus.Status;
    reply.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return reply;
}

NTSTATUS BtStack::open(bool administrator)
{
    // Opening twice sends no second create, so one close() is enough afterwards.
    if (device_)
        return STATUS_SUCCESS;
    PDEVICE_OBJECT device = host_.control_device(name_);
    if (!device)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!sddl_admits(host_.control_device_sddl(name_), administrator))
        return STATUS_ACCESS_DENIED;
    // request() refuses to build anything while device_ is null, so it is set before the create
    // request and taken back when that request fails.
    device_ = device;
    file_ = FILE_OBJECT{};
    file_.Type = 5;
    file_.Size = sizeof file_;
    file_.DeviceObject = device;
    IoReply reply;
    PIRP irp = request(IRP_MJ_CREATE, &reply);
    const NTSTATUS s = irp ? finish(irp, IoReply{}).status : reply.status;
    if (!NT_SUCCESS(s))
        device_ = nullptr;
    return s;
}

// Cleanup must reach the driver before close. The result is that of the close request, the
// cleanup's own status being dropped, and device_ is cleared either way so that open() can start
// afresh.
NTSTATUS BtStack::close()
{
    if (!device_)
        return STATUS_INVALID_DEVICE_STATE;
    IoReply reply;
    if (PIRP irp = request(IRP_MJ_CLEANUP, &reply))
        finish(irp, IoReply{});
    if (PIRP irp = request(IRP_MJ_CLOSE, &reply))
        reply = finish(irp, IoReply{});
    const NTSTATUS s = reply.status;
    device_ = nullptr;
    return s;
}

IoReply BtStack::control(ULONG code, const std::vector<uint8_t>& input, ULONG output_length, uint8_t fill)
{
    IoReply reply;
    // The fill shows what the driver left alone: with 8 output bytes and Information 4, a buffered
    // reply has 4 answer bytes, then 4 of the fill.
    reply.output.assign(output_length, fill);
    PIRP irp = request(IRP_MJ_DEVICE_CONTROL, &reply);
    if (!irp)
        return reply;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->Parameters.DeviceIoControl.IoControlCode = code;
    loc->Parameters.DeviceIoControl.InputBufferLength = (ULONG)input.size();
    loc->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    std::vector<uint8_t> in(input);
    std::vector<uint8_t> system;
    const bool neither = (code & 3) == kMethodNeither;
    if (neither) {
        loc->Parameters.DeviceIoControl.Type3InputBuffer = in.empty() ? nullptr : in.data();
        irp->UserBuffer = reply.output.empty() ? nullptr : reply.output.data();
        plat::user_space_add(in.data(), in.size(), false);
        plat::user_space_add(reply.output.data(), reply.output.size(), true);
    } else {
        // One buffer carries both directions, so it takes the larger size: 4 bytes in and 16 out
        // give 16 zeroed bytes with the input at the front.
        system.assign(std::max<size_t>(input.size(), output_length), 0);
        if (!input.empty())
            std::memcpy(system.data(), input.data(), input.size());
        irp->AssociatedIrp.SystemBuffer = system.empty() ? nullptr : system.data();
    }
    // UserBuffer and the registered range point into reply.output. Moving the reply in and out
    // hands over the vector's heap block, so those addresses stay valid; a copy would break them.
    reply = finish(irp, std::move(reply));
    if (neither) {
        plat::user_space_remove(in.data());
        plat::user_space_remove(reply.output.data());
    }
    // A count beyond the caller's buffer is reported and nothing is copied, since the copy would
    // overrun reply.output.
    if (reply.information > output_length)
        plat::verifier_report("host: a control-device reply of %lu bytes for an output buffer of %u",
                              (unsigned long)reply.information, output_length);
    else if (!neither && reply.information)
        std::memcpy(reply.output.data(), system.data(), reply.information);
    return reply;
}

IoReply BtStack::write(const std::vector<uint8_t>& data)
{
    IoReply reply;
    PIRP irp = request(IRP_MJ_WRITE, &reply);
    if (!irp)
        return reply;
    std::vector<uint8_t> buffer(data);
    IoGetNextIrpStackLocation(irp)->Parameters.Write.Length = (ULONG)buffer.size();
    irp->UserBuffer = buffer.empty() ? nullptr : buffer.data();
    plat::user_space_add(buffer.data(), buffer.size(), false);
    reply = finish(irp, std::move(reply));
    plat::user_space_remove(buffer.data());
    return reply;
}

// Unlike control(), this registers no range and copies nothing, so the addresses reach the driver
// exactly as given.
IoReply BtStack::control_at(ULONG code, const void* input, ULONG input_length, void* output, ULONG output_length)
{
    IoReply reply;
    PIRP irp = request(IRP_MJ_DEVICE_CONTROL, &reply);
    if (!irp)
        return reply;
    PIO_STACK_LOCATION loc = IoGetNextIrpStackLocation(irp);
    loc->Parameters.DeviceIoControl.IoControlCode = code;
    loc->Parameters.DeviceIoControl.InputBufferLength = input_length;
    loc->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    loc->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    irp->UserBuffer = output;
    return finish(irp, std::move(reply));
}

IoReply BtStack::write_at(const void* data, ULONG length)
{
    IoReply reply;
    PIRP irp = request(IRP_MJ_WRITE, &reply);
    if (!irp)
        return reply;
    IoGetNextIrpStackLocation(irp)->Parameters.Write.Length = length;
    irp->UserBuffer = const_cast<void*>(data);
    return finish(irp, std::move(reply));
}

}  // namespace host
