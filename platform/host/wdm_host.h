// The host as the Plug and Play and I/O managers of a plain WDM function
// driver (the radio-test personality): simulated PCI functions with their
// physical device objects (description, configuration reads and writes,
// translated resources, the PnP and power minor functions answered as a
// bus driver answers them), the PnP requests that start, stop and remove
// them, and the I/O manager's side of a test tool: open by device
// interface (as an administrator or not, against the device's security),
// in-direct device control with an output MDL, read, close. Works beside a
// Host (whose load runs the driver entry and whose unload the unload
// routine), one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/wdm_control.h"

namespace host {

// One base address range of a function: memory behind a register model, or
// I/O ports behind a port model.
struct PciRange {
    bool port = false;
    uint64_t start = 0;
    uint32_t length = 0;
    plat::MmioDevice* registers = nullptr;   // memory
    plat::IoPortDevice* ports = nullptr;     // ports
};

struct PciFunctionSpec {
    plat::ConfigSpace* config = nullptr;
    std::u16string description;
    std::vector<PciRange> ranges;
    int line = -1;            // interrupt line (vector); -1: no interrupt resource
    bool latched = false;
    uint64_t affinity = 1;
};

class PciFunction {
public:
    PDEVICE_OBJECT pdo() const { return pdo_; }
    // The top of its device stack (the function device once added).
    PDEVICE_OBJECT top() const { return plat::top_of_stack(pdo_); }
    const PciFunctionSpec& spec() const { return spec_; }
    // The bus driver's answers: START_DEVICE fails with the status (0: succeeds).
    void fail_start(NTSTATUS status) { fail_start_ = status; }
    // Configuration reads fail (STATUS_UNSUCCESSFUL) while set.
    void fail_config_reads(bool on) { fail_reads_ = on; }
    // Configuration requests are answered pending and completed a
    // millisecond later from a system thread of the bus driver while set.
    void pend_config(bool on) { pend_config_ = on; }
    unsigned config_pended() const { return config_pended_; }
    // PnP minor functions and power requests that reached the bus driver.
    const std::vector<UCHAR>& pnp_minors() const { return pnp_minors_; }
    const std::vector<UCHAR>& power_minors() const { return power_minors_; }
    unsigned config_reads() const { return config_reads_; }
    unsigned config_writes() const { return config_writes_; }
    bool started() const { return started_; }

private:
    friend class WdmHost;
    friend struct WdmBus;
    PciFunctionSpec spec_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::vector<uint8_t> resources_;   // CM_RESOURCE_LIST (raw and translated alike)
    NTSTATUS fail_start_ = 0;
    bool fail_reads_ = false;
    bool pend_config_ = false;
    unsigned config_pended_ = 0;
    std::vector<UCHAR> pnp_minors_;
    std::vector<UCHAR> power_minors_;
    unsigned config_reads_ = 0;
    unsigned config_writes_ = 0;
    bool started_ = false;
};

// What a device-control request returned to the tool.
struct IoReply {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;     // the whole output buffer
    uint32_t word(size_t index) const
    {
        uint32_t v = 0xFFFFFFFF;
        if (4 * index + 4 <= output.size())
            std::memcpy(&v, output.data() + 4 * index, 4);
        return v;
    }
};

// Whether a security descriptor in SDDL form admits the caller: everyone
// ("WD"), or an administrator where the system or administrators are.
bool sddl_admits(const std::u16string& sddl, bool administrator);
// After IofCallDriver answered call_status: runs the machine until the
// request completed (12 s of virtual time at most); false, with a verifier
// report naming what, when it never did.
bool wait_for_completion(PIRP irp, NTSTATUS call_status, const char* what);

class WdmHost {
public:
    explicit WdmHost(Host& host);
    ~WdmHost();
    WdmHost(const WdmHost&) = delete;
    WdmHost& operator=(const WdmHost&) = delete;

    // ---- PnP manager ----------------------------------------------------------------------
    // Enumerates the function (its PDO, register windows and ports) and calls
    // the driver's add-device routine; its status in *status.
    PciFunction* add_function(const PciFunctionSpec& spec, NTSTATUS* status = nullptr);
    // IRP_MN_START_DEVICE with the function's resources.
    NTSTATUS start(PciFunction* f);
    // Any other PnP minor function, sent to the top of the stack.
    NTSTATUS pnp(PciFunction* f, UCHAR minor);
    NTSTATUS power(PciFunction* f, UCHAR minor);
    // The function leaves the bus: its PDO, windows and ports go.
    void unplug(PciFunction* f);

    // ---- I/O manager (the tool's side) ---------------------------------------------------------
    struct Handle;
    // Opens the index-th enabled interface of the class; null with the status
    // in *status when refused.
    Handle* open(const GUID& interface_class, size_t index, bool administrator, NTSTATUS* status);
    IoReply device_control(Handle* h, ULONG code, const std::vector<uint8_t>& input, ULONG output_length,
                           uint8_t fill = 0xEE);
    NTSTATUS read(Handle* h);
    NTSTATUS close(Handle* h);
    size_t open_handles() const { return handles_.size(); }

private:
    NTSTATUS send(PDEVICE_OBJECT top, PIRP irp);
    NTSTATUS system_request(PciFunction* f, UCHAR major, UCHAR minor);
    Host& host_;
    std::vector<std::unique_ptr<PciFunction>> functions_;
    std::vector<std::unique_ptr<Handle>> handles_;
};

}  // namespace host
