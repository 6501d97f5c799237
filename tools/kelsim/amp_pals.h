// Two Bluetooth high-speed AMPs on one air: adapters A (0) and B (1) of a
// scenario, each a kr7300 running the driver with its PAL switched on, each
// with its own Bluetooth-side driver played by the host under a name of its
// own (the adapter's "ampFilterName"), and the host as the Bluetooth host
// above each: HCI commands and ACL data up through the callbacks the PAL's
// registration handed over, HCI events and ACL data read back from what the
// PAL sent down. Every packet both ways goes to an H4 capture per side when
// asked.
//
// The steps follow what two Bluetooth hosts do over their A2MP channel: B's
// AMP_ASSOC is read and written to A's new link (Create_Physical_Link), A's
// link AMP_ASSOC read once its channel is chosen and written to B's
// (Accept_Physical_Link); the PALs then meet on the air. Steps report what
// came back and never assert, so the runner prints it and a test decides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host_bt.h"
#include "sim/air/pcap_writer.h"
#include "tools/kelsim/scenario.h"

namespace kelsim {

using Bytes = std::vector<uint8_t>;

// HCI opcodes and event codes the steps use.
constexpr uint16_t kHciCreatePhysicalLink = 0x0435;
constexpr uint16_t kHciAcceptPhysicalLink = 0x0436;
constexpr uint16_t kHciDisconnectPhysicalLink = 0x0437;
constexpr uint16_t kHciCreateLogicalLink = 0x0438;
constexpr uint16_t kHciAcceptLogicalLink = 0x0439;
constexpr uint16_t kHciReadLocalAmpInfo = 0x1409;
constexpr uint16_t kHciReadLocalAmpAssoc = 0x140A;
constexpr uint16_t kHciWriteRemoteAmpAssoc = 0x140B;
constexpr uint8_t kEvCommandComplete = 0x0E;
constexpr uint8_t kEvCommandStatus = 0x0F;
constexpr uint8_t kEvCompletedDataBlocks = 0x48;
constexpr uint8_t kEvPhysicalLinkComplete = 0x40;
constexpr uint8_t kEvChannelSelected = 0x41;
constexpr uint8_t kEvDisconnPhysicalLinkComplete = 0x42;
constexpr uint8_t kEvLogicalLinkComplete = 0x45;
constexpr uint8_t kEvDisconnLogicalLinkComplete = 0x46;

// The scenario of two PALs: two kr7300s, the PAL on ("ampEnable"), each
// adapter's Bluetooth-side driver named "\Device\KELAMPA" / "\Device\KELAMPB"
// ("ampFilterName"), the scripted access point elsewhere (channel 1, to be
// silenced). pcap: the air's capture (empty: none).
ScenarioConfig amp_pals_config(const std::string& pcap);

// The first event of a code (and, for Command Complete / Command Status,
// of an opcode) a side read; empty when none came.
struct PhysicalLinkSteps {
    Bytes b_assoc_read;      // B's Command Complete of Read_Local_AMP_ASSOC (handle 0)
    Bytes a_create;          // A's Command Status of Create_Physical_Link
    Bytes a_assoc_written;   // A's Command Complete of Write_Remote_AMP_ASSOC
    Bytes a_channel;         // A's Channel Selected
    Bytes a_assoc_read;      // A's Command Complete of Read_Local_AMP_ASSOC (the link's handle)
    Bytes b_accept;          // B's Command Status of Accept_Physical_Link
    Bytes b_assoc_written;   // B's Command Complete of Write_Remote_AMP_ASSOC
    Bytes a_complete, b_complete;   // Physical Link Complete on each side
    bool ok() const;         // every answer status 0, both links complete with 0
};

// The MAC address (TLV 1) of the AMP_ASSOC in a Read_Local_AMP_ASSOC's
// Command Complete; zero when there is none.
sim_peers::Mac assoc_address(const Bytes& command_complete);
// The value of the AMP_ASSOC's first TLV of the type; empty when there is none.
Bytes assoc_tlv(const Bytes& command_complete, uint8_t type);

struct LogicalLinkSteps {
    Bytes a_status, b_status;       // Command Status of Create / Accept_Logical_Link
    Bytes a_complete, b_complete;   // Logical Link Complete
    uint16_t a_handle = 0, b_handle = 0;
    bool ok() const;
};

// One L2CAP-shaped ACL packet from one side to the other.
struct AclSteps {
    Bytes sent;              // the L2CAP frame (basic header and payload) the host sent
    Bytes received;          // the ACL packet the other host was given (empty: none)
    Bytes completed;         // the sender's Number Of Completed Data Blocks (empty: none)
    uint16_t handle = 0;     // the received packet's handle and flags
    bool ok(uint8_t physical) const;   // arrived intact behind physical | 0x3000, completed
};

struct DisconnectSteps {
    Bytes status;                   // Command Status of Disconnect_Physical_Link
    Bytes a_complete, b_complete;   // Disconnection Physical Link Complete on each side
    Bytes a_logical, b_logical;     // Disconnection Logical Link Complete on each side
    // Both (0, physical handle, 0x16), each side's logical link (0, its handle, 0x16).
    bool ok(uint8_t physical, uint16_t a_handle, uint16_t b_handle) const;
};

// One Bluetooth host above one adapter's PAL: the Bluetooth-side driver the
// PAL registers with, made under the name and plugged at once, HCI commands
// up through it, and the events the PAL sent down, each taken by one step.
class AmpHost {
public:
    explicit AmpHost(const std::u16string& device_name);
    ~AmpHost();
    AmpHost(const AmpHost&) = delete;
    AmpHost& operator=(const AmpHost&) = delete;

    host::BtSide& bt() { return *bt_; }
    // The PAL registered and answering Read_Local_AMP_Info with an AMP
    // status other than 0 within max_ms.
    bool ready(int max_ms = 5000);
    // One HCI command; the matching Command Complete or Command Status
    // within max_ms (empty: none).
    Bytes command(uint16_t opcode, const Bytes& params, int max_ms = 1000);
    // The next event of the code not taken yet, within max_ms.
    Bytes wait_event(uint8_t code, int max_ms);
    // Events sent and not taken, by code.
    std::vector<uint8_t> untaken();

private:
    Bytes take(uint8_t code, int opcode);

    std::unique_ptr<host::BtSide> bt_;
    std::vector<bool> taken_;   // by index into bt_->events()
};

// Write_Remote_AMP_ASSOC's parameters: the whole block in one fragment.
Bytes write_assoc(uint8_t handle, const Bytes& assoc);

class AmpPals {
public:
    // Each side's Bluetooth-side driver plugged before the scenario is up;
    // h4_prefix: each side's H4 capture goes to h4_prefix + "A.pcap" / "B.pcap"
    // (empty: none).
    explicit AmpPals(const std::string& h4_prefix = "");
    ~AmpPals();
    AmpPals(const AmpPals&) = delete;
    AmpPals& operator=(const AmpPals&) = delete;

    static constexpr uint8_t kPhysical = 0x05;   // the physical link handle both hosts use
    static constexpr uint8_t kKeyType = 0x05;    // authenticated combination key

    host::BtSide& side(size_t s) { return sides_[s].host->bt(); }
    // Side s's Bluetooth host (AmpHost's steps).
    AmpHost& host(size_t s) { return *sides_[s].host; }
    bool ready(size_t s, int max_ms = 5000) { return host(s).ready(max_ms); }
    // The dedicated AMP key both hosts give (32 bytes).
    const Bytes& key() const { return key_; }

    Bytes command(size_t s, uint16_t opcode, const Bytes& params, int max_ms = 1000)
    {
        return host(s).command(opcode, params, max_ms);
    }
    Bytes wait_event(size_t s, uint8_t code, int max_ms) { return host(s).wait_event(code, max_ms); }
    std::vector<uint8_t> untaken(size_t s) { return host(s).untaken(); }

    PhysicalLinkSteps physical_link(int max_ms = 10000);
    LogicalLinkSteps logical_links();
    // An L2CAP basic frame (channel 0x0040) of payload bytes from side from
    // on its logical link to the other side.
    AclSteps acl(size_t from, uint16_t payload, uint8_t tag, int max_ms = 500);
    // Side by's host (A's by default) disconnects the physical link (reason 0x13).
    DisconnectSteps disconnect(size_t by = 0, int max_ms = 10000);
    // Both H4 captures closed (complete for a reader); nothing more is captured.
    void close_captures();

private:
    struct Side {
        std::unique_ptr<AmpHost> host;
        std::unique_ptr<sim_air::PcapWriter> h4;
        size_t acl_seen = 0;         // ACL packets already given to a step
        uint16_t logical = 0;
    };

    Side sides_[2];
    Bytes key_;
};

}  // namespace kelsim
