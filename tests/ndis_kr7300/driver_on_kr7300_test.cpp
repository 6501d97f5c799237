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
#include "ndis/extsta/sta_main.h"
#include "ndis/mp_oids.h"
#include "platform/host/host.h"
#include "platform/sim_control.h"
#include "sim/peers/scripted_ap.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

using kelsim::kChipMac;   // the calibration image's
using kelsim::u32_at;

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
        ap_ = &scenario_->ap();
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

    // Loads the driver, brings the adapter up and scans, the AP's beacons in
    // the scan table (fatal failures end the calling test).
    void up_and_scanned()
    {
        const kelsim::UpResult up = scenario_->up();
        ASSERT_EQ(STATUS_SUCCESS, up.load);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, up.initialize);
        ASSERT_TRUE(up.port_ready);
        // NDIS restarts an initialised miniport before any data moves.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, up.restart);

        // Scan: confirmed with 0 within 15 s, the AP in the scan table.
        const kelsim::ScanResult scan = scenario_->scan();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scan.request);
        ASSERT_EQ(1u, scan.confirms.size());
        EXPECT_EQ(0u, u32_at(scan.confirms[0].buffer, 0));
        ASSERT_EQ(1, scan.ap_entries) << "the AP's beacons reached the scan table";
    }

    // up_and_scanned, then connected to the AP (open system) with the packet
    // filter set as the operating system leaves it.
    void connected()
    {
        up_and_scanned();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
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
        scenario_->pcap()->close();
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
    std::string pcap_path_;
    sim_peers::ScriptedAp* ap_ = nullptr;
    size_t baseline_ = 0;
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
    // Connect (open system), as the connect OID will: the security, the SSID,
    // then the request.
    const kelsim::ConnectResult connect = scenario_->connect();
    ASSERT_EQ(0, connect.security);
    ASSERT_EQ(0, connect.ssid);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, connect.request);
    EXPECT_EQ(1u, connect.starts_at_once) << "the connection starts at once";
    ASSERT_EQ(1u, connect.association_completions.size());
    EXPECT_EQ(0u, u32_at(connect.association_completions[0].buffer, 12));
    ASSERT_EQ(1u, connect.connection_completions.size());
    EXPECT_EQ(0u, u32_at(connect.connection_completions[0].buffer, 4));
    EXPECT_TRUE(connect.associated);
    const sim_peers::Mac chip_mac = scenario_->chip_mac();

    // One data frame each way, the port open as the operating system leaves
    // it for an open network: the packet filter set, nothing else (the
    // association authorised the AP).
    scenario_->set_packet_filter();
    const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> up = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p', 'l', 'i', 'n', 'k'};
    const kelsim::SendResult sent = scenario_->send_to_ap(kWired, up);
    ASSERT_EQ(1u, sent.completions.size());
    EXPECT_EQ(sent.id, sent.completions[0].id);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, sent.completions[0].status);
    ASSERT_EQ(1u, ap_->data_received().size()) << "the AP took the frame";
    EXPECT_EQ(chip_mac, ap_->data_received()[0].from);
    EXPECT_EQ(kWired, ap_->data_received()[0].to);
    EXPECT_EQ(up, ap_->data_received()[0].body);

    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'o', 'w', 'n'};
    const kelsim::ReceiveResult received = scenario_->receive_from_ap(kWired, down);
    ASSERT_TRUE(received.sent);
    ASSERT_EQ(1u, received.indications.size()) << "the AP's frame indicated";
    const host::ReceiveIndication& in = received.indications[0];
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

    // Disconnect: disassociated by the operating system (7).
    const kelsim::DisconnectResult gone = scenario_->disconnect();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, gone.request);
    ASSERT_EQ(1u, gone.disassociations.size());
    EXPECT_EQ(7u, u32_at(gone.disassociations[0].buffer, 12));
    EXPECT_FALSE(gone.associated);
    // The deauthentication went out behind the disassociation, or the BSS
    // stop found it still queued and completed it as failed (nothing of it
    // is left at the end: the leak check).
    const bool deauthenticated = !gone.authenticated;

    // The scan's and the connection's indications, paired and in order.
    std::vector<NDIS_STATUS> dot11;
    for (const auto& i : scenario_->adapter()->indications())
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
    EXPECT_EQ(deauthenticated, out.find("0x000c,00:0a:4b:45:12:34,02:a0:00:00:00:01") != std::string::npos)
        << "a deauthentication on the air exactly when the AP forgot the station";
    expect_clean_air();
}

// Whole chains in one send call, up and down at once: on two processors the
// transmit completion runs beside the send that handed the frames down.
class DriverOnKr7300Burst : public DriverOnKr7300, public ::testing::WithParamInterface<size_t> {};

TEST_P(DriverOnKr7300Burst, EveryFrameOfAChainInOneCallCompletesOnceAndReachesTheAccessPoint)
{
    connected();
    if (HasFatalFailure())
        return;
    const size_t n = GetParam();
    const kelsim::TrafficResult t = scenario_->exchange(n, n, 100);
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(std::vector<unsigned>(n, 1), t.completions) << "each frame completed exactly once";
    EXPECT_EQ(n, t.up_completed_ok) << "nothing lost on a clean air";
    EXPECT_EQ(n, t.ap_took);
    EXPECT_EQ(n, t.indicated);
    EXPECT_EQ(0u, t.indicated_twice);
    halted_and_unloaded();
}

INSTANTIATE_TEST_SUITE_P(Chains, DriverOnKr7300Burst, ::testing::Values(8u, 32u));

// A thousand frames each way on an air that loses one frame in ten: every
// frame up is completed exactly once (those the air lost as failed, unless a
// retry got through), every frame the air delivered down is indicated once.
TEST_F(DriverOnKr7300, AThousandFramesEachWayOnALossyAirEachCompleteOnce)
{
    connected();
    if (HasFatalFailure())
        return;
    scenario_->air().set_loss(10, 0x10557);
    const kelsim::TrafficResult t = scenario_->exchange(1000, 32, 100);
    scenario_->air().set_loss(0, 0);
    EXPECT_EQ(1000u, t.up);
    EXPECT_EQ(std::vector<unsigned>(1000, 1), t.completions) << "each frame completed exactly once";
    EXPECT_EQ(t.ap_took, t.up_completed_ok) << "sent means the AP took it";
    EXPECT_LT(t.up_completed_ok, 1000u) << "the air lost some";
    EXPECT_GT(t.up_completed_ok, 700u);
    EXPECT_EQ(1000u, t.down);
    EXPECT_LT(t.down_heard, 1000u);
    EXPECT_EQ(t.down_heard, t.indicated) << "every frame the air delivered is indicated";
    EXPECT_EQ(0u, t.indicated_twice);
    EXPECT_EQ(0u, t.no_buffer);
    EXPECT_TRUE(t.ok());
    EXPECT_TRUE(scenario_->disconnect().ok());
    halted_and_unloaded();
}

}  // namespace
