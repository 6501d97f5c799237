// The whole-driver scenario on simulated adapters and one air, shared by the
// runner and the scenario tests: one or more adapters of the driver, each a
// kr7300 with its own calibration image (its own MAC address) on its own PCI
// function, wired to its own interrupt line; the air (captured when a pcap
// path is given) with the chips' links, one or more scripted access points
// and, when asked, a scripted station; the host as the operating system, and
// the adapter settings the later units' fakes answer with. Adapter s is a
// station of access point s modulo their number; the steps take the adapter
// (0 when not given).
//
// The station steps go through the OIDs the operating system sends (BSS
// type, security, SSID, BSSID, connect, keys, disconnect); where an OID's
// handler is not built yet (the packet filter) or its port is not (the soft
// access point), the step sets what the handler would. The chip's
// air link follows the chip's tuning: the AP is heard only on its own
// channel.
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
#include <tuple>
#include <utility>
#include <vector>

#include "ndis/mp_scan.h"
#include "platform/host/host.h"
#include "platform/host/host_data_path.h"
#include "platform/host/host_supplicant.h"
#include "sim/air/air.h"
#include "sim/air/ap_on_air.h"
#include "sim/air/pcap_writer.h"
#include "sim/air/station_on_air.h"
#include "sim/chip/pci_bus.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7100/kr7100_air_link.h"
#include "sim/kr7100/kr7100_chip.h"
#include "sim/kr7200/kr7200_air_link.h"
#include "sim/kr7200/kr7200_chip.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/peers/scripted_ap.h"
#include "sim/peers/scripted_station.h"


namespace kelsim {

struct ScenarioConfig {
    uint16_t devid = 0x30;                       // a kr7100 id: each adapter a simulated kr7100 instead;
                                                 //   a kr7200-family id: a simulated kr7200-family chip
    uint32_t mac_version = 10, mac_rev = 5;      // the kr7100's or kr7200's identity (its image follows
                                                 //   its radio, or the MAC version's layout)
    uint8_t radio_5g_rev = 0;                    //   its radio (0: a kr7120 on MAC 5, else the version's own)
    uint32_t kr7300_mac_version = 0x280;         // a kr7300's identity (0x2C0: a Tesselin)
    uint32_t kr7300_mac_rev = 3;
    int line = 9;                                // the first adapter's interrupt line, the next ones follow
    sim_peers::ApConfig ap;                      // its channel: 1-14 (2.4 GHz) or a 5 GHz one
    std::vector<sim_peers::ApConfig> more_aps;   // further access points on the air
    size_t adapters = 1;                         // adapters of the driver, each on its own kr7300
    bool scripted_station = false;               // a scripted station, by default for the first AP:
    uint8_t station_channel = 0;                 //   its channel (0: the first AP's)
    std::string station_ssid;                    //   the SSID it joins (empty: the first AP's)
    sim_peers::HtConfig station_ht;              //   802.11n and QoS (ADDBA answers: station_addba)
    sim_peers::BaAnswer station_addba;
    std::string pcap_path;                       // empty: the air is not captured
    // Parameters every adapter is installed with (name, integer), as its
    // installation writes them (e.g. "txAggrEnable").
    std::vector<std::pair<std::u16string, ULONG>> adapter_parameters;
    // Text parameters of single adapters (adapter, name, text), after those
    // (e.g. each adapter's own "ampFilterName").
    std::vector<std::tuple<size_t, std::u16string, std::u16string>> adapter_texts;
};

// The MAC address of the first chip's calibration image (the next ones add
// 1, 2, ... to the last byte), and the scripted station's.
extern const uint8_t kChipMac[6];
extern const sim_peers::Mac kPeerStationMac;

struct UpResult {
    NTSTATUS load = STATUS_UNSUCCESSFUL;             // the driver entry's
    NDIS_STATUS initialize = NDIS_STATUS_FAILURE;    // not run when the load failed
    bool port_ready = false;                         // port 0 answers for its operation mode
    NDIS_STATUS restart = NDIS_STATUS_FAILURE;       // NDIS restarts it before data moves
    NDIS_STATUS multicast = NDIS_STATUS_FAILURE;     // the multicast list set after the restart
    bool ok() const
    {
        return load == STATUS_SUCCESS && initialize == NDIS_STATUS_SUCCESS && port_ready &&
               restart == NDIS_STATUS_SUCCESS && multicast == NDIS_STATUS_SUCCESS;
    }
};

// One entry of the BSS list the station reports (OID_DOT11_ENUM_BSS_LIST).
struct Bss {
    uint8_t bssid[6];
    std::string ssid;       // from the entry's SSID element
    uint8_t channel;        // IEEE number of the centre frequency, 0 when unknown
    uint16_t freq;          // MHz
    int rssi_dbm;
    uint32_t link_quality;  // 0..100
};

struct BssListResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;      // the method OID's
    ULONG written = 0, needed = 0;
    std::vector<Bss> entries;
};

struct ScanResult {
    NDIS_STATUS request = NDIS_STATUS_FAILURE;     // the scan OID's status
    std::vector<host::StatusRecord> confirms;      // scan confirms in the 15 s after it
    int ap_entries = 0;                            // BSS-list entries of the AP's address
    std::vector<Bss> table;                        // the BSS list after it
    NDIS_STATUS list = NDIS_STATUS_FAILURE;        // the BSS-list OID's status
    bool ok() const;
};

struct ConnectResult {
    int32_t security = -1;                              // open system, no cipher: 0 when set
    int ssid = -1;                                      // the AP's SSID desired: 0 when set
    NDIS_STATUS request = NDIS_STATUS_FAILURE;          // the station's connect
    size_t starts_at_once = 0;                          // connection starts inside the call
    std::vector<host::StatusRecord> association_completions;   // in the 10 s after it
    std::vector<host::StatusRecord> connection_completions;
    bool associated = false;                            // as the AP sees the station
    bool ok() const;
};

// One frame the host sent to a wired address behind the AP.
struct SendResult {
    uint32_t id = 0;                                    // the host's frame number
    std::vector<host::SendCompletion> completions;      // in the 100 ms after it
    bool ap_took_it = false;                            // addresses and body as sent
    bool ok() const
    {
        return completions.size() == 1 && completions[0].id == id &&
               completions[0].status == NDIS_STATUS_SUCCESS && ap_took_it;
    }
};

// One frame the AP sent from a wired address to the station.
struct ReceiveResult {
    bool sent = false;                                  // the AP had the station associated
    std::vector<host::ReceiveIndication> indications;   // in the 100 ms after it (returned since)
    bool ok() const { return sent && indications.size() == 1; }
};

// Frames each way in rounds: each round the host sends a chain of frames in
// one call while the AP sends as many to the station.
struct TrafficResult {
    uint32_t first_id = 0;                    // the host's number of the first frame up
    size_t up = 0;                            // frames the host sent
    std::vector<unsigned> completions;        // per frame up (by number from first_id): completions seen
    size_t up_completed_ok = 0;               // completed with success
    size_t ap_took = 0;                       // data frames the AP took meanwhile
    size_t down = 0;                          // frames the AP sent to the station
    size_t down_heard = 0;                    // of them, those the air did not lose
    size_t indicated = 0;                     // data frames indicated to the host
    size_t indicated_twice = 0;               // of them, bodies already indicated
    size_t no_buffer = 0;                     // frames the chip dropped for want of a receive buffer
    // Every frame up completed exactly once, as many taken by the AP as
    // completed with success, every frame down the air delivered indicated
    // exactly once.
    bool ok() const;
};

// A backlog the host built: frames sent until so many were outstanding.
struct BacklogResult {
    uint32_t first_id = 0;                  // the host's number of the first frame
    size_t sent = 0;                        // frames sent
    bool reached = false;                   // the depth was outstanding at the end
};

struct DisconnectResult {
    NDIS_STATUS request = NDIS_STATUS_FAILURE;          // the station's disconnect
    std::vector<host::StatusRecord> disassociations;    // in the second after it
    bool associated = true;                             // as the AP sees the station
    bool authenticated = true;
    bool ok() const;
};

// The adapter pulled out while frames move both ways: the chip leaves the
// bus, the host tells the miniport (PnP surprise removal), pauses and halts
// it as NDIS does.
struct RemovalResult {
    int64_t removed_at_us = 0;             // virtual time the chip left the bus
    size_t sends_in_flight = 0;            // sent and not completed when the chip went
    NDIS_STATUS pause = NDIS_STATUS_FAILURE;
    size_t sends_after_pause = 0;          // the pause completes every send
    bool halted = false;
    size_t reports = 0;                    // platform reports from the removal to the halt's return
    size_t reports_after_halt = 0;         // and in the second after it
    size_t indications_after_halt = 0;
    bool ok() const
    {
        return pause == NDIS_STATUS_SUCCESS && sends_after_pause == 0 && halted && reports == 0 &&
               reports_after_halt == 0 && indications_after_halt == 0;
    }
};

struct DownResult {
    bool paused = false;                   // paused before the halt (it was restarted)
    NDIS_STATUS pause = NDIS_STATUS_SUCCESS;
    size_t sends_after_pause = 0;          // sends the pause left outstanding
    bool paused_send_completed = true;     // a send while paused completed at once,
    NDIS_STATUS paused_send_status = NDIS_STATUS_PAUSED;   // with this status
    bool halted = false;                   // the halt handler ran
    size_t timers_after_halt = 0;          // timer objects left once it returned
    size_t indications_after_halt = 0;     // indicated in the second after it
    bool unloaded = false;                 // the unload handler ran
    size_t allocations_before_unload = 0;  // pool blocks once the halts settled, before the unload
    bool still_registered = false;         // the miniport stayed registered
    bool ok() const
    {
        return pause == NDIS_STATUS_SUCCESS && sends_after_pause == 0 && paused_send_completed &&
               paused_send_status == NDIS_STATUS_PAUSED &&
               timers_after_halt == 0 && indications_after_halt == 0 && !still_registered;
    }
};

// What OID_DOT11_CREATE_MAC answered.
struct CreateMacResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG port = 0;               // the NDIS port number
    sim_peers::Mac mac{};         // the port's address
    ULONG written = 0;            // bytes of the MAC information written
    bool ok() const { return status == NDIS_STATUS_SUCCESS && port != 0 && written == 16; }
};

// What OID_DOT11_RESET_REQUEST answered: the request's status and the
// DOT11_STATUS_INDICATION written back over its buffer (a reset confirmation,
// type 4, carries the reset's own result).
struct ResetResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG confirm_type = 0;
    NDIS_STATUS confirm_status = NDIS_STATUS_FAILURE;
    ULONG written = 0, needed = 0;
    bool ok() const
    {
        return status == NDIS_STATUS_SUCCESS && confirm_type == 4 && confirm_status == NDIS_STATUS_SUCCESS;
    }
};

// What the statistics OIDs answer.
struct StatsResult {
    NDIS_STATUS general = NDIS_STATUS_FAILURE;   // OID_GEN_STATISTICS
    uint64_t tx_frames = 0, rx_frames = 0, tx_errors = 0, rx_errors = 0;
    NDIS_STATUS dot11 = NDIS_STATUS_FAILURE;     // OID_DOT11_STATISTICS
    uint64_t phy_tx_frames = 0, phy_rx_frames = 0;   // summed over its PHY entries
    NDIS_STATUS link_state = NDIS_STATUS_FAILURE;
    uint64_t tx_link_bps = 0, rx_link_bps = 0;
    NDIS_STATUS channel_status = NDIS_STATUS_FAILURE;
    uint32_t channel = 0;                        // OID_DOT11_CURRENT_CHANNEL
};

struct NicCommandResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG done = 0;     // bytes read (set) or written (query, method) as the header gives them
    ULONG needed = 0;
};

// One answer of the FT supplicant: the command, the elements it handed over, its result.
struct FtAnswer {
    ULONG code = 0;
    std::vector<uint8_t> elements;
    NicCommandResult result;
};

class Scenario {
public:
    explicit Scenario(const ScenarioConfig& config = ScenarioConfig());
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    // Loads the driver, initialises every adapter and restarts it; the
    // result of the last adapter brought up (the first that failed).
    UpResult up();
    // An active wildcard scan OID; the 15 s it may take pass before the
    // confirms and the scan table are read.
    ScanResult scan(size_t s = 0);
    // The scan OID alone, the scan left running (several adapters scanning
    // at once); its status.
    NDIS_STATUS start_scan(size_t s = 0);
    // The station's BSS list through OID_DOT11_ENUM_BSS_LIST (a 64 KiB buffer).
    BssListResult bss_list(size_t s = 0);
    // The RSSI (dB above the noise floor) adapter s and access point a hear
    // each other at.
    void set_link_rssi(size_t a, int8_t rssi, size_t s = 0);
    // Access point a switched off (no beacon, no answer) or on again.
    void silence(size_t a, bool silent = true);
    // The 802.11 reset as the operating system sends it (before a new
    // connection, to stop an access point): the method request on the port,
    // DOT11_RESET_REQUEST in (type 1 PHY, 2 MAC, 3 both; the MIB to its
    // defaults or not; the address, zero when not given), the confirmation
    // out over it; a pended request is waited for.
    ResetResult dot11_reset(ULONG type, bool default_mib = true, size_t s = 0, ULONG port = 0,
                            const sim_peers::Mac* address = nullptr);
    // The access point adapter s sends data to and takes data from (after a
    // roam).
    void use_ap(size_t a, size_t s = 0) { stations_[s].ap = a; }
    // Connects to its AP and gives it 10 s: open system, or WPA2-PSK when
    // the AP has a passphrase (the host's supplicant then runs the
    // handshakes on the data path and installs the keys).
    ConnectResult connect(size_t s = 0);
    // The security OIDs of a WPA2-PSK network (BSS type infrastructure,
    // authentication RSNA with PSK, CCMP both ways, unencrypted frames
    // excluded, EAPOL exempt while no pairwise key is in place); 0, or the
    // first OID's failure.
    int32_t set_wpa2_psk_security(size_t s = 0);
    // A set OID through the host (on an NDIS port); its status.
    NDIS_STATUS set_oid(size_t s, ULONG oid, std::vector<uint8_t> bytes, ULONG port = 0);
    // A query OID through the host into the bytes (their size the buffer's
    // length); its status and the bytes written.
    NDIS_STATUS query_oid(size_t s, ULONG oid, std::vector<uint8_t>& bytes, ULONG* written = nullptr,
                          ULONG port = 0);
    // A method OID through the host over the bytes, input and output both
    // their size; its status, the bytes written and read.
    NDIS_STATUS method_oid(size_t s, ULONG oid, std::vector<uint8_t>& bytes, ULONG* written = nullptr,
                           ULONG* read = nullptr, ULONG port = 0);
    // OID_GEN_STATISTICS, OID_DOT11_STATISTICS, OID_GEN_LINK_STATE and
    // OID_DOT11_CURRENT_CHANNEL read as the operating system reads them.
    StatsResult statistics(size_t s = 0);
    // A key of the operating system's supplicant or authenticator through
    // the key OIDs of adapter s's port 0 (the pairwise key as the peer's
    // key-mapping key, a group key as the default key of its id); its
    // status goes to key_statuses(s). The algorithm (DOT11_CIPHER_ALGORITHM)
    // is CCMP's unless given (a vendor algorithm for the CCX runs).
    void install_key(size_t s, const host::KeyToInstall& k, ULONG algorithm = 0);
    // The statuses of the key OIDs the supplicant's keys went down with.
    const std::vector<NDIS_STATUS>& key_statuses(size_t s = 0) const { return stations_[s].key_statuses; }
    // The host's supplicant of adapter s (null on an open network).
    host::Supplicant* supplicant(size_t s = 0) { return stations_[s].supplicant.get(); }
    // The security OIDs of an open network (BSS type infrastructure,
    // authentication open, no cipher); 0, or the first OID's failure.
    int32_t set_open_system_security(size_t s = 0);
    // The packet filter the operating system sets on a station port
    // (directed, multicast, broadcast), by OID.
    void set_packet_filter(size_t s = 0);
    // The multicast list the protocols bound above set once the adapter
    // runs, by OID (up() sets it); its status.
    NDIS_STATUS set_multicast_list(size_t s = 0);
    // A Native 802.11 data frame to the DS (the BSSID, the station, the
    // destination) with the body.
    std::vector<uint8_t> data_frame_to(const sim_peers::Mac& to, const std::vector<uint8_t>& body,
                                       size_t s = 0) const;
    // Sends one such frame through the miniport's send entry; its number.
    uint32_t send(const sim_peers::Mac& to, const std::vector<uint8_t>& body, size_t s = 0);
    // send(), then 100 ms for the AP to take it.
    SendResult send_to_ap(const sim_peers::Mac& to, const std::vector<uint8_t>& body, size_t s = 0);
    // The AP sends a frame from a wired address to the station; 100 ms for
    // the driver to indicate it (the host gives indications back on its own
    // a millisecond after they come, from up() on).
    ReceiveResult receive_from_ap(const sim_peers::Mac& from, const std::vector<uint8_t>& body, size_t s = 0);
    // Sends a chain of frames to the DS in one call; the first one's number.
    uint32_t send_chain(const sim_peers::Mac& to, const std::vector<std::vector<uint8_t>>& bodies, size_t s = 0);
    // The soft access point as the operating system runs it: port 0 made an
    // extensible access point with open security, the SSID and the packet
    // filter, then started by its OID (held until the BSS runs); 0, or the
    // first OID's failure. From then on every incoming association is
    // accepted inside its indication by the decision OID.
    NDIS_STATUS start_soft_ap(const std::string& ssid, size_t s = 0, ULONG port = 0);
    // The same for a Wi-Fi Direct group owner: port 0 made one by the
    // operation-mode OID, started by OID_DOT11_WFD_START_GO_REQUEST.
    NDIS_STATUS start_group_owner(const std::string& ssid, size_t s = 0, ULONG port = 0);
    // The decision OID for a peer's association (direct, on the port): accept
    // with status 0, or refuse with the status.
    NDIS_STATUS decide_association(const sim_peers::Mac& peer, bool accept, uint16_t status, ULONG port, size_t s = 0);
    const std::vector<NDIS_STATUS>& association_decisions(size_t s = 0) const { return stations_[s].decisions; }
    // Frames of the host to a station of the soft AP (from the DS: the
    // station, the BSSID, the source) as one chain on the soft AP's port;
    // the first one's number.
    uint32_t send_chain_to_station(const sim_peers::Mac& sta, const sim_peers::Mac& source,
                                   const std::vector<std::vector<uint8_t>>& bodies, size_t s = 0, ULONG port = 0);
    // frames_each_way frames up and down in rounds of per_round, each round
    // given round_ms, then a second for the last ones; the host returns what
    // it was indicated after each round.
    TrafficResult exchange(size_t frames_each_way, size_t per_round, int64_t round_ms, size_t s = 0);
    // The same for several adapters at once (empty: all), each with its own
    // AP, in the same rounds; the results in the order given.
    std::vector<TrafficResult> exchange_all(size_t frames_each_way, size_t per_round, int64_t round_ms,
                                            std::vector<size_t> which = {});
    // Disconnects (as the operating system would) and gives it a second.
    DisconnectResult disconnect(size_t s = 0);
    // The host sends numbered bodies (numbered_body's, padded to body_bytes)
    // to a wired address behind the AP in chains every 100 us, faster than
    // the air takes them, until depth frames are outstanding (at most 1 s).
    BacklogResult backlog(size_t depth, const sim_peers::Mac& to, size_t body_bytes = 55, size_t s = 0);
    // The operating system deletes the pairwise key of adapter s's AP
    // (OID_DOT11_CIPHER_KEY_MAPPING_KEY with its delete flag); its status.
    NDIS_STATUS delete_pairwise_key(size_t s = 0);
    // Adapter s's AP sends it a deauthentication (management subtype 12) or
    // a disassociation (10) with the reason, under its pairwise key when
    // management frames are protected, and forgets it.
    void ap_sends_goodbye(uint8_t subtype, uint16_t reason, size_t s = 0);
    // While the host sends a burst to a wired address behind the AP and the
    // AP sends frames to the station, the chip is removed from the bus; the
    // adapter is paused and halted (down() then only unloads).
    RemovalResult surprise_removal(const sim_peers::Mac& wired, size_t s = 0);
    // The adapter paused as NDIS pauses it (the pause waits for the lists the
    // host holds); down() then only halts it. The pause's status.
    NDIS_STATUS pause(size_t s = 0);
    // The chip leaves the bus and the host tells the miniport (PnP surprise
    // removal); nothing more (down() then pauses and halts it as NDIS does).
    void pull_out(size_t s = 0);
    // Adapter s halted as it stands, paused or not; down() then only unloads.
    void halt(size_t s = 0);
    // A virtual MAC as the operating system makes one: OID_DOT11_CREATE_MAC
    // on the adapter with the operation-mode mask; the NDIS port it names
    // and its address (the port's BSSID once it runs an access point).
    CreateMacResult create_mac(ULONG mask = 0, size_t s = 0);
    // OID_DOT11_DELETE_MAC of that port; its status.
    NDIS_STATUS delete_mac(ULONG port, size_t s = 0);
    // The address the access-point vap of adapter s beacons from.
    sim_peers::Mac access_point_mac(size_t s = 0) const;
    // The scripted station probes for its SSID, authenticates and
    // associates; a second for it. True when it got associated.
    bool scripted_station_joins();
    // Pauses the adapters (when restarted), halts them (when initialised),
    // checks what they left, unloads the driver (when loaded). A later call
    // finds nothing to do and answers the first result.
    DownResult down();
    // ---- 802.11r and 802.11k as the operating system's companions speak them
    // One NIC-specific extension command in its long form (direction 1 set,
    // 2 method) on port 0; its status, and from the header the bytes read
    // (or written) and needed.
    NicCommandResult nic_command(ULONG code, const std::vector<uint8_t>& payload, ULONG direction = 1, size_t s = 0);
    // The FT supplicant: each vendor indication "FT authentication needed"
    // since the last call is answered with the authentication elements
    // (0xFF100111), each "FT authentication completed" with the
    // reassociation elements (0xFF100112). Without RSN those are the
    // Mobility Domain element of the target's beacon and then the one the AP
    // answered. On a WPA2 network they come from the FT key hierarchy of the
    // passphrase (the first AP's address its R0KH-ID): RSN element with the
    // PMK-R0 name, Mobility Domain and FT elements, then, once the AP's
    // answer checks out, the ones naming the PMK-R1 with the MIC; the
    // reassociation's completion brings the AP's answer, whose MIC is
    // checked and whose group key is taken, and the pairwise and group keys
    // go down through the key OIDs (no four-way handshake).
    // The commands sent, in order.
    std::vector<FtAnswer> answer_ft_supplicant(size_t s = 0);

    const ScenarioConfig& config() const { return config_; }
    size_t adapters() const { return stations_.size(); }
    size_t aps() const { return aps_.size(); }
    // The channel of adapter s's AP.
    uint16_t freq(size_t s = 0) const { return aps_[stations_[s].ap].ap->config().freq_mhz(); }
    sim::Kr7300Chip& chip(size_t s = 0) { return *stations_[s].chip; }
    sim::PciConfig& pci(size_t s = 0) { return *stations_[s].pci; }
    // The machine's PCI bus behind the legacy configuration ports: adapter s
    // is function 0 of device s on bus 1; tests place bridges beside it.
    sim::PciBus& pci_bus() { return *pci_bus_; }
    sim_air::PcapWriter* pcap() { return pcap_.get(); }
    sim_air::Air& air() { return *air_; }
    sim::Kr7300AirLink& link(size_t s = 0) { return *stations_[s].link; }
    // Adapter s's kr7100 and its link (null unless the PCI id is of the family).
    sim::Kr7100Chip* kr7100(size_t s = 0) { return stations_[s].kr7100.get(); }
    sim::Kr7100AirLink* kr7100_link(size_t s = 0) { return stations_[s].kr7100_link.get(); }
    // Adapter s's kr7200-family chip and its link (null unless the PCI id is of the family).
    sim::Kr7200Chip* kr7200(size_t s = 0) { return stations_[s].kr7200.get(); }
    sim::Kr7200AirLink* kr7200_link(size_t s = 0) { return stations_[s].kr7200_link.get(); }
    // Adapter s's radio on the air, whatever the family.
    sim_air::AirRadio* radio(size_t s = 0);
    // Frames heard for adapter s that found no receive buffer.
    uint64_t no_buffer(size_t s = 0);
    // Access point a, and adapter s's.
    sim_peers::ScriptedAp& ap(size_t a = 0) { return *aps_[a].ap; }
    sim_air::ApOnAir& ap_on_air(size_t a = 0) { return *aps_[a].on_air; }
    sim_peers::ScriptedAp& ap_of(size_t s) { return *aps_[stations_[s].ap].ap; }
    sim_peers::ScriptedStation* scripted_station() { return peer_station_.get(); }
    sim_air::StationOnAir* scripted_station_on_air() { return peer_station_on_air_.get(); }
    host::Host& host() { return *host_; }
    host::Adapter* adapter(size_t s = 0) { return stations_[s].adapter; }
    host::DataPath& data_path(size_t s = 0) { return host::DataPath::of(stations_[s].adapter); }
    sim_peers::Mac chip_mac(size_t s = 0) const;

private:
    // One adapter of the driver: its chip on its PCI function and line.
    struct Station {
        sim_peers::Mac mac{};
        int line = 0;
        size_t ap = 0;                         // the access point it joins
        std::unique_ptr<sim::Kr7300Chip> chip;
        std::unique_ptr<sim::PciConfig> pci;
        std::unique_ptr<sim::Kr7300AirLink> link;
        std::unique_ptr<sim::Kr7100Chip> kr7100;          // a kr7100 adapter's chip and link instead
        std::unique_ptr<sim::Kr7100AirLink> kr7100_link;
        std::unique_ptr<sim::Kr7200Chip> kr7200;          // a kr7200-family adapter's chip and link instead
        std::unique_ptr<sim::Kr7200AirLink> kr7200_link;
        host::Adapter* adapter = nullptr;
        bool running = false;                  // restarted, not yet paused
        std::unique_ptr<host::Supplicant> supplicant;
        std::vector<NDIS_STATUS> key_statuses;
        std::vector<NDIS_STATUS> decisions;    // start_soft_ap()'s answers to associations
        std::vector<std::pair<ULONG, sim_peers::Mac>> mac_ports;   // create_mac()'s ports and addresses
        size_t ft_seen = 0;                    // indications answer_ft_supplicant() has read
        std::unique_ptr<sim_peers::FtStation> ft;   // the FT key hierarchy of a WPA2 network's roams
        bool ft_reassociating = false;         // reassociation elements handed over, the answer awaited
    };
    int32_t set_security(size_t s, bool wpa2);
    NDIS_STATUS start_access_point(const std::string& ssid, size_t s, ULONG port, ULONG mode, ULONG start_oid);
    struct AccessPoint {
        std::unique_ptr<sim_peers::ScriptedAp> ap;
        std::unique_ptr<sim_air::ApOnAir> on_air;
    };

    ScenarioConfig config_;
    std::unique_ptr<sim_air::PcapWriter> pcap_;
    std::unique_ptr<sim_air::Air> air_;
    std::vector<AccessPoint> aps_;
    std::vector<Station> stations_;
    std::unique_ptr<sim::PciBus> pci_bus_;      // after the stations: it names their functions
    std::unique_ptr<sim_peers::ScriptedStation> peer_station_;
    std::unique_ptr<sim_air::StationOnAir> peer_station_on_air_;
    std::unique_ptr<host::Host> host_;
    bool loaded_ = false;
    DownResult down_;
};

// A little-endian 32-bit field of an indication's buffer, 0 beyond its end.
ULONG u32_at(const std::vector<uint8_t>& buffer, size_t offset);

}  // namespace kelsim
