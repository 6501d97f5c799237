// The whole driver from DriverEntry on a simulated kr7300 (the real kr7300
// hardware layer under the device layer) on the simulated air, against the
// scripted access point: scan, connect with open-system authentication,
// one data frame each way, disconnect, halt and unload, the air captured and
// read back by tshark.
//
// The runner's scenario does what the operating system does around the
// driver: it restarts the adapter before data moves and pauses it before the
// halt, sets the security, the SSID and the packet filter in place of their
// OIDs; it wires the chip's interrupt line to the adapter's and lets the
// radio take a BSS's channel from its frames (the air link does not follow
// the chip's tuning: the AP is heard on every channel the scan visits, as a
// beacon leaking onto a neighbouring channel would be).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_main.h"
#include "ndis/mp_oids.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "platform/host/host.h"
#include "platform/host/host_data_path.h"
#include "platform/sim_control.h"
#include "sim/air/ap_on_air.h"
#include "sim/chip/pci_config.h"
#include "sim/kr7300/kr7300_air_link.h"
#include "sim/kr7300/kr7300_cal_image.h"
#include "sim/kr7300/kr7300_chip.h"
#include "sim/peers/scripted_ap.h"
#include "tests/fakes/fake_adapter_deps.h"
#include "tests/fakes/fake_lmac_services.h"
#include "tests/fakes/fake_miniport.h"
#include "tests/fakes/fake_umac_services.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"
#include "umac/adapter/kel_adapter.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr NDIS_STATUS kAssociationCompletion = (NDIS_STATUS)0x40030003;
constexpr NDIS_STATUS kConnectionCompletion = (NDIS_STATUS)0x40030005;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;
using kelsim::kChipMac;   // the calibration image's

class DriverOnKr7300 : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_e2e_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.pcap_path = pcap_path_;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        chip_ = &scenario_->chip();
        pcap_ = scenario_->pcap();
        air_ = &scenario_->air();
        link_ = &scenario_->link();
        ap_ = &scenario_->ap();
        ap_on_air_ = &scenario_->ap_on_air();
        host_ = &scenario_->host();
    }

    void TearDown() override
    {
        // Halts and unloads what a failed step left up before anything is
        // counted.
        scenario_->down();
        plat::quiesce();
        scenario_.reset();
        // KEL_E2E_KEEP_PCAP=<path> keeps the capture for a look.
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_path_.c_str(), keep);
        std::remove(pcap_path_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }

    std::vector<host::StatusRecord> of(host::Adapter* a, NDIS_STATUS code)
    {
        EXPECT_EQ(scenario_->adapter(), a);
        return scenario_->indications_of(code);
    }
    static ULONG u32(const std::vector<uint8_t>& b, size_t off) { return kelsim::u32_at(b, off); }

    // Loads the driver, brings the adapter up and scans, the AP's beacons in
    // the scan table (fatal failures end the calling test).
    void up_and_scanned()
    {
        const kelsim::UpResult up = scenario_->up();
        ASSERT_EQ(STATUS_SUCCESS, up.load);
        adapter_ = scenario_->adapter();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, up.initialize);
        ASSERT_TRUE(up.port_ready);
        port_ = scenario_->port();
        // NDIS restarts an initialised miniport before any data moves.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, up.restart);

        // Scan: confirmed with 0 within 15 s, the AP in the scan table.
        const kelsim::ScanResult scan = scenario_->scan();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scan.request);
        ASSERT_EQ(1u, scan.confirms.size());
        EXPECT_EQ(0u, u32(scan.confirms[0].buffer, 0));
        ASSERT_EQ(1, scan.ap_entries) << "the AP's beacons reached the scan table";
    }

    // Open system, no cipher: what the security OIDs set for an open network
    // (authentication algorithm open, unicast and multicast cipher none).
    void open_system_security() { ASSERT_EQ(0, scenario_->set_open_system_security()); }

    // The packet filter the operating system sets on a station port
    // (directed, multicast, broadcast), as its OID handler stores it.
    void os_packet_filter() { scenario_->set_packet_filter(); }

    // The host, as the operating system, sends one Native 802.11 data frame
    // (to the DS: the BSSID, the station, the destination) through the
    // miniport's send entry; its number.
    uint32_t host_sends(const sim_peers::Mac& to, const std::vector<uint8_t>& body)
    {
        return scenario_->send(to, body);
    }

    // Pauses the adapter as NDIS does before the halt (the pause completes
    // every send, a later send is refused), halts it and unloads the driver:
    // no timer left, nothing indicated after the halt.
    void halted_and_unloaded()
    {
        const kelsim::DownResult down = scenario_->down();
        EXPECT_TRUE(down.paused);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, down.pause);
        EXPECT_EQ(0u, down.sends_after_pause) << "the pause completed every send";
        ASSERT_TRUE(down.paused_send_completed) << "a send while paused completes at once";
        EXPECT_EQ(NDIS_STATUS_PAUSED, down.paused_send_status);
        EXPECT_TRUE(down.halted);
        EXPECT_EQ(0u, down.timers_after_halt);
        EXPECT_EQ(0u, down.indications_after_halt) << "nothing indicated after halt";
        EXPECT_TRUE(down.unloaded);
        EXPECT_FALSE(down.still_registered);
    }

    // The captured air as tshark reads it (empty without tshark).
    std::string air_fields()
    {
        pcap_->close();
        if (!kel_test::have_tshark())
            return "";
        return kel_test::run_command("tshark -r " + pcap_path_ +
                                     " -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.ta -e wlan.ra 2>&1");
    }

    // After air_fields: no frame malformed, none with an expert error or
    // warning.
    void expect_clean_air()
    {
        EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_path_));
        const std::string expert = kel_test::run_command("tshark -r " + pcap_path_ + " -z expert,warn -q 2>&1");
        EXPECT_EQ(std::string::npos, expert.find("Warning")) << expert;
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    sim::Kr7300Chip* chip_ = nullptr;
    std::string pcap_path_;
    sim_air::PcapWriter* pcap_ = nullptr;
    sim_air::Air* air_ = nullptr;
    sim::Kr7300AirLink* link_ = nullptr;
    sim_peers::ScriptedAp* ap_ = nullptr;
    sim_air::ApOnAir* ap_on_air_ = nullptr;
    host::Host* host_ = nullptr;
    size_t baseline_ = 0;
    host::Adapter* adapter_ = nullptr;
    MP_PORT* port_ = nullptr;
};

TEST_F(DriverOnKr7300, ScansAndFindsTheAccessPointOnTheAir)
{
    up_and_scanned();
    if (HasFatalFailure())
        return;
    halted_and_unloaded();
    const std::string out = air_fields();
    if (!out.empty()) {
        EXPECT_NE(std::string::npos, out.find("0x0004,00:0a:4b:45:12:34")) << "a probe request\n" << out;
        expect_clean_air();
    }
}

TEST_F(DriverOnKr7300, ScansConnectsAndDisconnectsAgainstTheAccessPointOnTheAir)
{
    up_and_scanned();
    if (HasFatalFailure())
        return;
    host::Adapter* adapter = adapter_;
    MP_PORT* port = port_;

    // Connect (open system), as the connect OID will: the security, the SSID,
    // then the request.
    open_system_security();
    if (HasFatalFailure())
        return;
    wlan_ssid_entry ssid{};
    ssid.len = (uint32_t)ap_->config().ssid.size();
    std::memcpy(ssid.ssid, ap_->config().ssid.data(), ssid.len);
    ASSERT_EQ(0, wlan_set_desired_ssidlist(port->Vap, 1, &ssid));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port));
    EXPECT_EQ(1u, of(adapter, NDIS_STATUS_DOT11_CONNECTION_START).size()) << "the connection starts at once";
    plat::run_for_ms(10000);
    auto assoc = of(adapter, kAssociationCompletion);
    ASSERT_EQ(1u, assoc.size());
    EXPECT_EQ(0u, u32(assoc[0].buffer, 12));
    auto conn = of(adapter, kConnectionCompletion);
    ASSERT_EQ(1u, conn.size());
    EXPECT_EQ(0u, u32(conn[0].buffer, 4));
    sim_peers::Mac chip_mac;
    std::memcpy(chip_mac.data(), kChipMac, 6);
    EXPECT_TRUE(ap_->associated(chip_mac));

    // One data frame each way, the port open as the operating system leaves
    // it for an open network: the packet filter set, nothing else (the
    // association authorised the AP).
    os_packet_filter();
    host::DataPath& dp = host::DataPath::of(adapter);
    const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p', 'l', 'i', 'n', 'k'};
    const uint32_t sent = host_sends(kWired, up);
    plat::run_for_ms(100);
    ASSERT_EQ(1u, dp.completions().size());
    EXPECT_EQ(sent, dp.completions()[0].id);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, dp.completions()[0].status);
    ASSERT_EQ(1u, ap_->data_received().size()) << "the AP took the frame";
    EXPECT_EQ(chip_mac, ap_->data_received()[0].from);
    EXPECT_EQ(kWired, ap_->data_received()[0].to);
    EXPECT_EQ(up, ap_->data_received()[0].body);

    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'o', 'w', 'n'};
    ASSERT_TRUE(ap_on_air_->send_data(chip_mac, kWired, down));
    plat::run_for_ms(100);
    ASSERT_EQ(1u, dp.indications().size()) << "the AP's frame indicated";
    const host::ReceiveIndication& in = dp.indications()[0];
    EXPECT_EQ(0u, in.port);
    ASSERT_EQ(24 + down.size(), in.data.size());
    EXPECT_EQ(0x08, in.data[0]);
    EXPECT_EQ(0x02, in.data[1]) << "from the DS";
    EXPECT_EQ(0, std::memcmp(in.data.data() + 4, kChipMac, 6));
    EXPECT_EQ(0, std::memcmp(in.data.data() + 10, ap_->config().bssid.data(), 6));
    EXPECT_EQ(0, std::memcmp(in.data.data() + 16, kWired.data(), 6));
    EXPECT_EQ(down, std::vector<uint8_t>(in.data.begin() + 24, in.data.end()));
    EXPECT_EQ(0x80, in.context.Header.Type);
    EXPECT_EQ(1, in.context.Header.Revision);
    EXPECT_EQ(48, in.context.Header.Size);
    EXPECT_EQ(0u, in.context.uReceiveFlags);
    EXPECT_EQ(1, in.context.usNumberOfMPDUsReceived);
    EXPECT_EQ(scenario_->freq(), in.context.uChCenterFrequency) << "the AP's channel";
    EXPECT_EQ(2, in.context.ucDataRate) << "1 Mbit/s in 500 kbit/s units";
    EXPECT_LE(in.context.lRSSI, -10);
    EXPECT_GE(in.context.lRSSI, -200);
    dp.return_indications();

    // Disconnect: disassociated by the operating system (7).
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Sta11Disconnect(port));
    plat::run_for_ms(1000);
    auto gone = of(adapter, kDisassociation);
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(7u, u32(gone[0].buffer, 12));
    EXPECT_FALSE(ap_->associated(chip_mac));
    EXPECT_FALSE(ap_->authenticated(chip_mac)) << "deauthenticated too: the AP forgot the station";

    // The scan's and the connection's indications, paired and in order.
    std::vector<NDIS_STATUS> dot11;
    for (const auto& i : adapter->indications())
        if (i.code == NDIS_STATUS_DOT11_SCAN_CONFIRM ||
            (i.code >= NDIS_STATUS_DOT11_ASSOCIATION_START && i.code <= NDIS_STATUS_DOT11_DISASSOCIATION))
            dot11.push_back(i.code);
    EXPECT_EQ((std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_SCAN_CONFIRM, NDIS_STATUS_DOT11_CONNECTION_START,
                                        NDIS_STATUS_DOT11_ASSOCIATION_START, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                                        NDIS_STATUS_DOT11_CONNECTION_COMPLETION, NDIS_STATUS_DOT11_DISASSOCIATION}),
              dot11);

    halted_and_unloaded();

    // The air as tshark reads it: the exchange with the addresses as sent,
    // no malformed frame, no expert error or warning.
    const std::string out = air_fields();
    if (out.empty())
        return;
    EXPECT_NE(std::string::npos, out.find("0x0004,00:0a:4b:45:12:34")) << "a probe request\n" << out;
    EXPECT_NE(std::string::npos, out.find("0x000b,00:0a:4b:45:12:34,02:a0:00:00:00:01")) << "authentication";
    EXPECT_NE(std::string::npos, out.find("0x0000,00:0a:4b:45:12:34,02:a0:00:00:00:01")) << "association request";
    EXPECT_NE(std::string::npos, out.find("0x0001,02:a0:00:00:00:01,00:0a:4b:45:12:34")) << "association response";
    EXPECT_NE(std::string::npos, out.find("0x0020,00:0a:4b:45:12:34,02:a0:00:00:00:01")) << "data to the AP";
    EXPECT_NE(std::string::npos, out.find("0x0020,02:a0:00:00:00:01,00:0a:4b:45:12:34")) << "data from the AP";
    EXPECT_NE(std::string::npos, out.find("0x000a,00:0a:4b:45:12:34,02:a0:00:00:00:01")) << "disassociation";
    EXPECT_NE(std::string::npos, out.find("0x000c,00:0a:4b:45:12:34,02:a0:00:00:00:01")) << "deauthentication";
    expect_clean_air();
}

}  // namespace
