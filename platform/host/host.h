// The host: the operating system's side of a miniport driver on the
// simulated machine. It runs the driver entry with the service key's values,
// keeps the registered handlers, puts adapters on simulated PCI functions
// (resources, register mapping onto the chip, interrupt line), initialises
// them, calls the check-for-hang handler every CheckForHangTimeInSeconds,
// halts them and unloads the driver, and records what the driver tells the
// system (attributes, error-log entries, removal requests, control devices).
// One host at a time, inside a plat::World.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <mutex>
#include <vector>

#include "platform/ndis_miniport.h"
#include "platform/sim_control.h"

namespace host {

using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

struct HostOptions {
    ULONG ndis_version = 0x6001E;       // what NdisGetVersion answers
    std::u16string service_key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kelwifi";
};

// One translated resource of an adapter's start request.
struct Resource {
    UCHAR type;               // CmResourceType*
    uint64_t start = 0;       // port or memory
    uint32_t length = 0;
    uint32_t level = 0;       // interrupt
};

struct AdapterSpec {
    plat::ConfigSpace* config = nullptr;      // the PCI function
    plat::MmioDevice* registers = nullptr;    // behind the memory resource
    uint64_t register_base = 0xF0000000;      // physical start of the memory resource
    uint32_t register_length = 0x10000;
    int line = 1;                             // interrupt line
    bool message_based = false;               // the system grants message-signalled interrupts
    // The start request's resources; empty: the memory range above and the
    // interrupt of the line.
    std::vector<Resource> resources;
};

// One value of an adapter's parameters: an integer (stored as a DWORD) or a
// string.
struct Parameter {
    bool is_string = false;
    ULONG integer = 0;
    std::u16string text;
};
// Names folded to lower case; hashed, since the miniport reads a few hundred
// at each bring-up.
using ParameterTable = std::unordered_map<std::u16string, Parameter>;

// A copy of one NdisMSetMiniportAttributes record.
struct AttributeRecord {
    NDIS_OBJECT_HEADER header;
    std::vector<uint8_t> bytes;                     // Header.Size bytes
    std::vector<DOT11_PHY_ATTRIBUTES> phys;         // native 802.11: the PHY array
    std::vector<uint8_t> wfd;                       // native 802.11 (revision 3): the Wi-Fi Direct block
    std::vector<uint8_t> wfd_interfaces;            // and the interface addresses it names
    std::vector<uint8_t> pm_capabilities;           // general: the block the pointer names (16 or 60 bytes)
    template <typename T>
    T as() const
    {
        T t{};
        std::memcpy(&t, bytes.data(), std::min(sizeof(T), bytes.size()));
        return t;
    }
};

// A copy of one NdisMIndicateStatusEx.
struct StatusRecord {
    ULONG port;
    NDIS_STATUS code;
    PVOID request_id;
    ULONG size;                       // StatusBufferSize
    std::vector<uint8_t> buffer;      // a copy of StatusBufferSize bytes
    KIRQL level;                      // interrupt level of the call
    int64_t time_us = 0;              // virtual time of the call
};

struct ErrorLogEntry {
    ULONG code;
    std::vector<ULONG> values;
};

enum class AdapterState { Added, Initialized, Failed, Halted };

// One NdisMNetPnPEvent of the port events: 10 activation (the ports of the
// NDIS_PORT list), 11 deactivation (the port numbers of the array); whether
// a (non-direct) OID request was still outstanding then, as a port made
// by an OID must not be activated before its request completes.
struct PortEvent {
    ULONG event;
    std::vector<ULONG> ports;
    bool during_oid = false;
};

class Adapter {
public:
    NDIS_HANDLE handle() { return this; }
    NDIS_HANDLE context() const { return context_; }
    AdapterState state() const { return state_; }
    const std::vector<AttributeRecord>& attributes() const { return attributes_; }
    // The records of one type, in the order set.
    std::vector<AttributeRecord> attributes_of(UCHAR type) const;
    const std::vector<ErrorLogEntry>& error_log() const { return error_log_; }
    unsigned removal_requests() const { return removals_; }
    unsigned hang_checks() const { return hang_checks_; }
    unsigned resets_requested() const { return resets_; }
    size_t mapped_windows() const { return mappings_.size(); }
    // Pool allocations and timer objects left once the halt handler returned.
    size_t allocations_after_halt() const { return allocations_after_halt_; }
    size_t timers_after_halt() const { return timers_after_halt_; }
    // The map of the register window fails while set.
    void fail_register_mapping(bool on) { fail_mapping_ = on; }
    // Status indications in the order made.
    const std::vector<StatusRecord>& indications() const { return indications_; }
    void clear_indications()
    {
        std::lock_guard<std::mutex> hold(indications_lock_);
        indications_.clear();
    }
    // Called with each indication once recorded, inside the driver's call (as
    // the OS answers some of them at once); none by default.
    void set_indication_hook(std::function<void(const StatusRecord&)> hook) { indication_hook_ = std::move(hook); }
    // NdisMOidRequestComplete calls so far.
    unsigned oid_completions() const { return oid_completions_; }
    // The adapter's parameters (read before the host's, written by
    // NdisWriteConfiguration); names without case.
    void set_parameter(const std::u16string& name, ULONG value);
    void set_parameter(const std::u16string& name, const std::u16string& text);
    const Parameter* parameter(const std::u16string& name) const;
    // Writes of this name fail (NDIS_STATUS_FAILURE); empty: none fails.
    void fail_parameter_write(const std::u16string& name) { fail_write_ = name; }
    unsigned parameter_writes() const { return parameter_writes_; }
    // Configuration handles open now.
    unsigned open_configurations() const { return open_configurations_; }
    // NDIS port numbers allocated and not freed, and whether each is active.
    const std::map<ULONG, bool>& ndis_ports() const { return ports_; }
    const std::vector<PortEvent>& port_events() const { return port_events_; }
    unsigned ports_allocated() const { return ports_allocated_; }
    unsigned ports_freed() const { return ports_freed_; }

private:
    friend class Host;
    friend struct HostAccess;
    friend struct ConfigAccess;
    struct Mapping {
        PVOID base;
        UINT length;
    };
    AdapterSpec spec_;
    std::vector<uint8_t> resource_list_;
    NDIS_HANDLE context_ = nullptr;
    AdapterState state_ = AdapterState::Added;
    bool in_initialize_ = false;
    std::vector<AttributeRecord> attributes_;
    std::vector<ErrorLogEntry> error_log_;
    std::vector<Mapping> mappings_;
    unsigned removals_ = 0;
    unsigned hang_checks_ = 0;
    unsigned resets_ = 0;
    bool fail_mapping_ = false;
    UINT hang_seconds_ = 0;
    PVOID hang_thread_ = nullptr;
    KEVENT hang_stop_{};
    size_t allocations_after_halt_ = 0;
    size_t timers_after_halt_ = 0;
    bool in_halt_ = false;
    std::vector<StatusRecord> indications_;
    // The driver indicates from any context up to DISPATCH: a PASSIVE thread
    // and a DPC may both be adding.
    std::mutex indications_lock_;
    std::function<void(const StatusRecord&)> indication_hook_;
    // The one non-direct request outstanding, its state and final status.
    PNDIS_OID_REQUEST oid_ = nullptr;
    bool oid_in_handler_ = false;
    bool oid_pending_ = false;
    bool oid_completed_ = false;
    NDIS_STATUS oid_status_ = NDIS_STATUS_SUCCESS;
    unsigned oid_completions_ = 0;
    ParameterTable parameters_;
    std::u16string fail_write_;
    unsigned parameter_writes_ = 0;
    unsigned open_configurations_ = 0;
    std::map<ULONG, bool> ports_;
    std::vector<PortEvent> port_events_;
    unsigned ports_allocated_ = 0;
    unsigned ports_freed_ = 0;
};

class Host {
public:
    explicit Host(const HostOptions& options = HostOptions());
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static Host* current();

    void set_ndis_version(ULONG version) { options_.ndis_version = version; }
    ULONG ndis_version() const { return options_.ndis_version; }
    const std::u16string& service_key() const { return options_.service_key; }
    // Values of the driver's service key ("Zul", "NotBlue").
    void set_service_dword(const std::u16string& name, ULONG value);
    void set_service_value(const std::u16string& name, ULONG type, const std::vector<uint8_t>& data);
    // Parameters every adapter of the host has (an adapter's own win).
    void set_parameter(const std::u16string& name, ULONG value);
    void set_parameter(const std::u16string& name, const std::u16string& text);
    void remove_parameter(const std::u16string& name);

    // ---- the driver ------------------------------------------------------------------
    // Runs the driver entry; its status.
    NTSTATUS load(DriverEntryFn entry);
    // The next registration is refused with the status.
    void refuse_registration(NDIS_STATUS status) { refusal_ = status; }
    bool registered() const { return registered_; }
    unsigned registrations() const { return registrations_; }
    unsigned deregistrations() const { return deregistrations_; }
    // The registered characteristics: only Header.Size bytes are kept.
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& characteristics() const { return chars_; }
    DRIVER_OBJECT* driver_object() { return &driver_object_; }
    // Calls the unload handler.
    void unload();
    // Pool allocations outstanding when the driver entry returned.
    size_t allocations_after_load() const { return allocations_after_load_; }

    // ---- adapters --------------------------------------------------------------------
    Adapter* add_adapter(const AdapterSpec& spec);
    // Calls the initialise handler; on success starts the check-for-hang calls.
    NDIS_STATUS initialize(Adapter* adapter);
    // Stops the check-for-hang calls, calls the halt handler and checks what
    // the adapter left: registers unmapped, and records the allocations and
    // timer objects still there. NDIS halts only a paused adapter: a halt of
    // a running one is a verifier report (the handler is still called).
    void halt(Adapter* adapter, NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);
    // A halt of a running adapter without the report: what NDIS never does,
    // for the tests of a miniport's own defence against it.
    void halt_running(Adapter* adapter, NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);

    // ---- OID requests ------------------------------------------------------------------
    // Issues a request as NDIS does, one non-direct request at a time; a
    // pending one is waited for (virtual time, at most 12 s) and its
    // completion status returned. The rules are verifier reports.
    NDIS_STATUS oid_request(Adapter* adapter, PNDIS_OID_REQUEST request);
    // A direct request, beside any other; pending ones are not waited for.
    NDIS_STATUS direct_oid_request(Adapter* adapter, PNDIS_OID_REQUEST request);

    // ---- control devices -------------------------------------------------------------
    size_t control_devices() const { return devices_.size(); }
    unsigned control_devices_registered() const { return devices_registered_; }
    unsigned control_devices_deregistered() const { return devices_deregistered_; }
    // The registered device of that name (its dispatch table that of the
    // registration) and the security descriptor it was given; null / empty
    // when none.
    PDEVICE_OBJECT control_device(const std::u16string& name) const;
    std::u16string control_device_sddl(const std::u16string& name) const;
    // Called with a control device's name as it is registered (true) and
    // deregistered (false), inside the driver's call.
    void set_device_hook(std::function<void(const std::u16string&, bool)> hook) { device_hook_ = std::move(hook); }
    // The next device registration fails.
    void fail_device_registration(bool on) { fail_device_ = on; }

private:
    friend struct HostAccess;
    friend struct ConfigAccess;
    struct Device;
    static void hang_thread(PVOID context);
    void stop_hang_checks(Adapter* a);

    HostOptions options_;
    DRIVER_OBJECT driver_object_{};
    std::u16string registry_path_text_;
    UNICODE_STRING registry_path_{};
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars_{};
    bool registered_ = false;
    unsigned registrations_ = 0;
    unsigned deregistrations_ = 0;
    NDIS_STATUS refusal_ = NDIS_STATUS_SUCCESS;
    size_t allocations_after_load_ = 0;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::vector<std::unique_ptr<Device>> devices_;
    unsigned devices_registered_ = 0;
    unsigned devices_deregistered_ = 0;
    bool fail_device_ = false;
    std::function<void(const std::u16string&, bool)> device_hook_;
    ParameterTable parameters_;
};

// An OID request of the type on the port over the bytes (its information
// buffer and length; a method's input and output lengths left to the caller).
NDIS_OID_REQUEST make_oid_request(ULONG type, ULONG port, ULONG oid, std::vector<uint8_t>& bytes);

// Runs the clock in 1 ms steps until done() holds, for at most max_ms of
// virtual time; whether it held (as the OS waits for an indication).
bool run_until(int64_t max_ms, const std::function<bool()>& done);

}  // namespace host
