// The whole-driver scenario on the simulated adapter and air, shared by the
// runner and the scenario tests: a kr7300 with its calibration image on the
// PCI bus, the air (captured when a pcap path is given) with the chip's
// link and the scripted access point on it, the host as the operating
// system, and the adapter settings the later units' fakes answer with.
//
// Steps report what happened and never assert, so the runner prints it and
// a test decides. Whatever step failed, the adapter is halted and the driver
// unloaded before the scenario goes (down() runs from the destructor when
// nobody called it), so a failing run leaks nothing.
//
// Needs a plat::World; one scenario at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "sim/air/air.h"
#include "sim/air/ap_on_air.h"
#include "sim/air/pcap_writer.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/peers/scripted_ap.h"

struct _MP_PORT;

namespace kelsim {

struct ScenarioConfig {
    uint16_t devid = 0x30;
    int line = 9;                                // the adapter's interrupt line
    sim_peers::ApConfig ap;                      // on a 2.4 GHz channel
    std::string pcap_path;                       // empty: the air is not captured
};

// The MAC address of the calibration image the chip gets.
extern const uint8_t kChipMac[6];

struct UpResult {
    NTSTATUS load = STATUS_UNSUCCESSFUL;             // the driver entry's
    NDIS_STATUS initialize = NDIS_STATUS_FAILURE;    // not run when the load failed
    bool port_ready = false;                         // port 0 with its vap
    bool ok() const { return load == STATUS_SUCCESS && initialize == NDIS_STATUS_SUCCESS && port_ready; }
};

// One entry of the station's scan table.
struct Bss {
    uint8_t bssid[6];
    std::string ssid;
    uint8_t channel;        // IEEE number, 0 when the entry has no channel
    uint16_t freq;          // MHz
    uint8_t rssi;
};

struct ScanResult {
    NDIS_STATUS request = NDIS_STATUS_FAILURE;     // the scan OID's status
    std::vector<host::StatusRecord> confirms;      // scan confirms in the 15 s after it
    int ap_entries = 0;                            // scan-table entries of the AP's address
    std::vector<Bss> table;                        // the whole scan table
    bool ok() const;
};

struct DownResult {
    bool halted = false;                   // the halt handler ran
    size_t timers_after_halt = 0;          // timer objects left once it returned
    size_t indications_after_halt = 0;     // indicated in the second after it
    bool unloaded = false;                 // the unload handler ran
    bool still_registered = false;         // the miniport stayed registered
    bool ok() const { return timers_after_halt == 0 && indications_after_halt == 0 && !still_registered; }
};

class Scenario {
public:
    explicit Scenario(const ScenarioConfig& config = ScenarioConfig());
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    // Loads the driver and initialises the adapter.
    UpResult up();
    // An active wildcard scan OID; the 15 s it may take pass before the
    // confirms and the scan table are read.
    ScanResult scan();
    // Halts the adapter (when initialised), checks what it left, unloads the
    // driver (when loaded). A later call finds nothing to do and answers the
    // first result.
    DownResult down();

    // The indications of one status code, in order.
    std::vector<host::StatusRecord> indications_of(NDIS_STATUS code) const;

    const ScenarioConfig& config() const { return config_; }
    uint16_t freq() const { return freq_; }
    sim::Kr7300Chip& chip() { return *chip_; }
    sim::PciConfig& pci() { return pci_; }
    sim_air::PcapWriter* pcap() { return pcap_.get(); }
    sim_air::Air& air() { return *air_; }
    sim::Kr7300AirLink& link() { return *link_; }
    sim_peers::ScriptedAp& ap() { return *ap_; }
    sim_air::ApOnAir& ap_on_air() { return *ap_on_air_; }
    host::Host& host() { return *host_; }
    host::Adapter* adapter() { return adapter_; }
    struct _MP_PORT* port() { return port_; }

private:
    ScenarioConfig config_;
    uint16_t freq_;
    std::unique_ptr<sim::Kr7300Chip> chip_;
    sim::PciConfig pci_;
    std::unique_ptr<sim_air::PcapWriter> pcap_;
    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    std::unique_ptr<sim_peers::ScriptedAp> ap_;
    std::unique_ptr<sim_air::ApOnAir> ap_on_air_;
    std::unique_ptr<host::Host> host_;
    host::Adapter* adapter_ = nullptr;
    struct _MP_PORT* port_ = nullptr;
    bool loaded_ = false;
    DownResult down_;
};

// A little-endian 32-bit field of an indication's buffer, 0 beyond its end.
ULONG u32_at(const std::vector<uint8_t>& buffer, size_t offset);

}  // namespace kelsim
