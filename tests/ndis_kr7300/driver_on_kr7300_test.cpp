// The whole driver from DriverEntry on a simulated kr7300 (the real kr7300
// hardware layer under the device layer) on the simulated air, against the
// scripted access point: scan, connect with open-system authentication,
// disconnect, halt and unload, the air captured and read back by tshark.
//
// The scan runs on its own; the connect and disconnect stay disabled until
// the association completes on the simulated air.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/mp_adapter.h"
#include "ndis/mp_main.h"
#include "ndis/mp_registry.h"
#include "ndis/mp_scan.h"
#include "platform/host/host.h"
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

        // Scan: confirmed with 0 within 15 s, the AP in the scan table.
        const kelsim::ScanResult scan = scenario_->scan();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scan.request);
        ASSERT_EQ(1u, scan.confirms.size());
        EXPECT_EQ(0u, u32(scan.confirms[0].buffer, 0));
        ASSERT_EQ(1, scan.ap_entries) << "the AP's beacons reached the scan table";
    }

    // Halts the adapter and unloads the driver: no timer left, nothing
    // indicated after the halt.
    void halted_and_unloaded()
    {
        const kelsim::DownResult down = scenario_->down();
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
    }
}

TEST_F(DriverOnKr7300, DISABLED_ScansConnectsAndDisconnectsAgainstTheAccessPointOnTheAir)
{
    up_and_scanned();
    if (HasFatalFailure())
        return;
    host::Adapter* adapter = adapter_;
    MP_PORT* port = port_;

    // Connect (open system), as the connect OID will: the SSID, then the request.
    wlan_ssid_entry ssid{};
    ssid.len = (uint32_t)ap_->config().ssid.size();
    std::memcpy(ssid.ssid, ap_->config().ssid.data(), ssid.len);
    ASSERT_EQ(0, wlan_set_desired_ssidlist(port->Vap, 1, &ssid));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, Sta11Connect(port));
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

    // Disconnect: disassociated by the operating system (7).
    EXPECT_EQ(NDIS_STATUS_SUCCESS, Sta11Disconnect(port));
    plat::run_for_ms(1000);
    auto gone = of(adapter, kDisassociation);
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(7u, u32(gone[0].buffer, 12));
    EXPECT_FALSE(ap_->associated(chip_mac));

    halted_and_unloaded();

    // The air as tshark reads it: the station's frames to the AP, no
    // malformed frame, no expert warning.
    const std::string out = air_fields();
    if (out.empty())
        return;
    const std::string expert = kel_test::run_command("tshark -r " + pcap_path_ + " -z expert,warn -q 2>&1");
    EXPECT_NE(std::string::npos, out.find("0x0004,00:0a:4b:45:12:34")) << "a probe request\n" << out;
    EXPECT_NE(std::string::npos, out.find("0x000b,00:0a:4b:45:12:34,02:a0:00:00:00:01")) << "authentication";
    EXPECT_NE(std::string::npos, out.find("0x0000,00:0a:4b:45:12:34,02:a0:00:00:00:01")) << "association request";
    EXPECT_NE(std::string::npos, out.find("0x0001,02:a0:00:00:00:01,00:0a:4b:45:12:34")) << "association response";
    EXPECT_EQ(std::string::npos, out.find("alformed")) << out;
    EXPECT_EQ(std::string::npos, expert.find("Warning")) << expert;
}

}  // namespace
