// The host as the Bluetooth-side driver the PAL registers with (a driver of
// another maker on a real system): a named device with an interface of a
// class, the Plug and Play manager's arrivals and removals of it on cue,
// its four internal device-control codes (registration with the "BTW11P"
// record and a cookie, HCI events and ACL data down, deregistration), and
// the Bluetooth host's side: HCI commands and ACL data up through the two
// callbacks the registration handed over. Optionally every packet goes into
// an H4 capture (link type 201).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_worker.h"
#include "platform/wdm_control.h"
#include "sim/air/pcap_writer.h"

namespace host {

constexpr ULONG kBtRegister = 0x2A04C0;
constexpr ULONG kBtAcl = 0x2A04E4;
constexpr ULONG kBtEvent = 0x2A04E8;
constexpr ULONG kBtDeregister = 0x2A04EC;

// One internal device-control request as it arrived.
struct BtRequest {
    ULONG code;
    std::vector<uint8_t> input;      // InputBufferLength bytes of the system buffer
    ULONG output_length;
    KIRQL level;                     // interrupt level of the call
    bool cookie_matched;             // the first word was the cookie handed out
    bool pending = false;            // answered pending (pend mode)
};

class BtSide {
public:
    // name: "\Device\..."; the interface is registered under the class.
    BtSide(const std::u16string& name, const GUID& interface_class);
    ~BtSide();
    BtSide(const BtSide&) = delete;
    BtSide& operator=(const BtSide&) = delete;

    // ---- Plug and Play, on cue ----------------------------------------------------------
    // The device appears under its name and its interface arrives.
    void plug();
    // The same interface's arrival reported once more.
    void arrive_again();
    void query_remove();
    void cancel_remove();
    // Removal completes: the interface goes, then the name.
    void remove();
    bool plugged() const { return pdo_ != nullptr; }
    PDEVICE_OBJECT device() const { return pdo_; }
    const std::u16string& link() const { return link_; }

    // ---- the driver's answers -----------------------------------------------------------
    // Registrations are refused with the status (0: accepted).
    void refuse_registration(NTSTATUS status) { refuse_ = status; }
    // Requests are answered pending and completed a millisecond later from
    // a thread of the driver. PASSIVE.
    void pend(bool on);
    std::vector<BtRequest> requests();
    size_t count(ULONG code);
    bool registered();
    ULONG cookie();
    // The callbacks' first argument the registration handed over.
    PVOID registered_context();
    // Packets the PAL sent down behind the current cookie (header stripped).
    std::vector<std::vector<uint8_t>> events();
    std::vector<std::vector<uint8_t>> acl();
    size_t pending();

    // ---- the Bluetooth host's side ---------------------------------------------------------
    // Through the registered callbacks; the PAL's answer, or 0xFF when no
    // PAL is registered.
    ULONG command(const std::vector<uint8_t>& packet);
    ULONG send_acl(const std::vector<uint8_t>& packet);

    // Called with each request once recorded, before it is answered.
    void set_request_hook(std::function<void(const BtRequest&)> hook) { hook_ = std::move(hook); }

    // Every packet both ways in H4 framing from now (null: none).
    void capture(sim_air::PcapWriter* writer) { capture_ = writer; }

private:
    static NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS handle(PIRP irp);
    void complete_pended();
    ULONG up(uint8_t h4, bool command, const std::vector<uint8_t>& packet);
    void write(uint32_t direction, uint8_t type, const std::vector<uint8_t>& packet);

    DRIVER_OBJECT driver_{};
    std::u16string name_;
    GUID class_;
    std::u16string link_;
    PDEVICE_OBJECT pdo_ = nullptr;
    NTSTATUS refuse_ = 0;
    bool pend_ = false;
    std::mutex lock_;   // requests may come from a DPC beside the test's thread
    std::vector<BtRequest> requests_;
    std::vector<PIRP> pended_;
    bool registered_ = false;
    ULONG cookie_ = 0;
    ULONG next_cookie_ = 0x5A000001;
    PVOID pal_context_ = nullptr;
    uint64_t acl_cb_ = 0;
    uint64_t command_cb_ = 0;
    std::unique_ptr<Worker> completer_;
    sim_air::PcapWriter* capture_ = nullptr;
    std::function<void(const BtRequest&)> hook_;
};

}  // namespace host
