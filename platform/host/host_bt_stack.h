// The host as the user-space Bluetooth stack (or a companion tool) on the
// PAL's control device: opened by name with the caller's rights, held
// against the device's security descriptor; buffered and neither
// device-control requests as the I/O manager builds them (the caller's own
// buffers in its address space while a request is in flight); writes of ACL
// data from the caller's buffer; close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/wdm_host.h"

namespace host {

class BtStack {
public:
    explicit BtStack(Host& host, const std::u16string& name = u"\\Device\\KEL_WIFIDEV.00");
    ~BtStack();
    BtStack(const BtStack&) = delete;
    BtStack& operator=(const BtStack&) = delete;

    // IRP_MJ_CREATE; STATUS_OBJECT_NAME_NOT_FOUND without the device,
    // STATUS_ACCESS_DENIED when its security does not admit the caller.
    NTSTATUS open(bool administrator = true);
    // IRP_MJ_CLEANUP and IRP_MJ_CLOSE.
    NTSTATUS close();
    bool is_open() const { return device_ != nullptr; }
    // By the code's method: the system buffer (input in, the answer's
    // Information bytes out) or the caller's two buffers.
    IoReply control(ULONG code, const std::vector<uint8_t>& input, ULONG output_length, uint8_t fill = 0xEE);
    // IRP_MJ_WRITE from the caller's buffer; Information in reply.information.
    IoReply write(const std::vector<uint8_t>& data);
    // A neither-method request or a write with the buffers the caller names,
    // as a tool passes any address: only ranges made the caller's own
    // (plat::user_space_add) pass the driver's probes. The answer stays in out.
    IoReply control_at(ULONG code, const void* input, ULONG input_length, void* output, ULONG output_length);
    IoReply write_at(const void* data, ULONG length);

private:
    // A request to the device, or null with the reason in reply->status.
    PIRP request(UCHAR major, IoReply* reply);
    IoReply finish(PIRP irp, IoReply reply);

    Host& host_;
    std::u16string name_;
    PDEVICE_OBJECT device_ = nullptr;
    FILE_OBJECT file_{};
};

}  // namespace host
