// The whole driver from DriverEntry on a simulated kr7300 (the real kr7300
// hardware layer under the device layer) on the simulated air, against the
// scripted access point: scan, connect with open-system authentication,
// one data frame each way, disconnect, halt and unload, the air captured and
// read back by tshark.
//
// The runner's scenario does what the operating system does around the
// driver: it restarts the adapter before data moves and pauses it before the
// halt, sets the security, the SSID and the packet filter in place of their
// OIDs; it wires the chip's interrupt line to the adapter's. The chip hears
// the channel its synthesizer is tuned to, and its frames take their airtime
// on the air.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ndis/extsta/sta_connect.h"
#include "ndis/extsta/sta_main.h"
#include "ndis/mp_oid_ids.h"
#include "ndis/mp_oids.h"
#include "platform/host/host.h"
#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_beacon_timers.h"
#include "sim/peers/scripted_ap.h"
#include "tests/ndis_kr7300/air_bystander.h"
#include "tests/support/os_layer.h"
#include "tests/support/pcap_reader.h"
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
        start(kelsim::ScenarioConfig());
    }

    void start(kelsim::ScenarioConfig config)
    {
        scenario_.reset();
        config.pcap_path = pcap_path_;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        ap_ = &scenario_->ap();
    }

    // Up, scanned and connected (open system), every step as it must be;
    // the packet filter set.
    void connected()
    {
        up_and_scanned();
        if (HasFatalFailure())
            return;
        const kelsim::ConnectResult connect = scenario_->connect();
        ASSERT_TRUE(connect.ok()) << "request 0x" << std::hex << connect.request;
        scenario_->set_packet_filter();
    }

    void TearDown() override
    {
        // Halts and unloads what a failed step left up before anything is
        // counted.
        scenario_->down();
        plat::quiesce();
        scenario_.reset();
        // KEL_E2E_KEEP_PCAP=<path> keeps the capture for a look; a failed
        // test's stays where it is (named at the end of the test).
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_path_.c_str(), keep);
        if (!HasFailure())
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
        const kel_test::TsharkAirCheck air = kel_test::tshark_air_check(pcap_path_, "warn");
        EXPECT_EQ("", air.bad_frames);
        EXPECT_EQ(std::string::npos, air.expert.find("Warning")) << air.expert;
    }

    // A query of the first adapter's port 0, as the operating system makes it.
    NDIS_STATUS query(ULONG oid, void* buffer, ULONG length)
    {
        NDIS_OID_REQUEST r{};
        r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof r};
        r.RequestType = NdisRequestQueryInformation;
        r.DATA.QUERY_INFORMATION.Oid = oid;
        r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
        r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
        return scenario_->host().oid_request(scenario_->adapter(), &r);
    }

    // A set of the first adapter's port 0, as the operating system makes it.
    NDIS_STATUS set(ULONG oid, void* buffer, ULONG length)
    {
        NDIS_OID_REQUEST r{};
        r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof r};
        r.RequestType = NdisRequestSetInformation;
        r.DATA.SET_INFORMATION.Oid = oid;
        r.DATA.SET_INFORMATION.InformationBuffer = buffer;
        r.DATA.SET_INFORMATION.InformationBufferLength = length;
        return scenario_->host().oid_request(scenario_->adapter(), &r);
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

// The adapter's registry values reach the running driver: the wireless
// modes and the hardware layer's 802.11n switch show in the PHYs the driver
// announces, the network address in the address it answers with.
TEST_F(DriverOnKr7300, RegistryValuesReachTheRunningDriver)
{
    scenario_->host().set_parameter(u"wModeSelect", 0x80C);   // 802.11b, g and 2.4 GHz HT20 only
    scenario_->host().set_parameter(u"htEnable", 0);
    scenario_->host().set_parameter(u"NetworkAddress", u"020A4B000042");
    up_and_scanned();
    if (HasFatalFailure())
        return;
    host::Adapter* a = scenario_->adapter();

    const auto native = a->attributes_of(0xA1);
    ASSERT_FALSE(native.empty());
    std::set<ULONG> phys;
    for (const DOT11_PHY_ATTRIBUTES& p : native.back().phys)
        phys.insert((ULONG)p.PhyType);
    EXPECT_FALSE(phys.count(4)) << "no 802.11a PHY";
    EXPECT_TRUE(phys.count(6)) << "the ERP PHY";
    EXPECT_FALSE(phys.count(7)) << "no HT PHY with 802.11n off";

    const UCHAR local[6] = {0x02, 0x0A, 0x4B, 0x00, 0x00, 0x42};
    UCHAR address[6] = {};
    ASSERT_EQ(NDIS_STATUS_SUCCESS, query(OID_802_3_CURRENT_ADDRESS, address, sizeof address));
    EXPECT_EQ(0, std::memcmp(local, address, 6));
    halted_and_unloaded();
}

// The traffic-stream OIDs are answered only with the radio's admission
// control on ("wmmacEnable"); otherwise they are not supported.
TEST_F(DriverOnKr7300, TrafficStreamOidsAreNotSupportedWithoutAdmissionControl)
{
    up_and_scanned();
    if (HasFatalFailure())
        return;
    UCHAR tspec[64] = {};
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, set(OID_KEL_ADDTS_PACKED, tspec, sizeof tspec));
    EXPECT_EQ(NDIS_STATUS_NOT_SUPPORTED, set(OID_KEL_DELTS_PACKED, tspec, sizeof tspec));
    halted_and_unloaded();
}

TEST_F(DriverOnKr7300, TrafficStreamOidsAreAnsweredWithAdmissionControlOn)
{
    scenario_->host().set_parameter(u"wmmacEnable", 1);
    up_and_scanned();
    if (HasFatalFailure())
        return;
    UCHAR tspec[64] = {};
    // No current BSS to send them to: refused.
    EXPECT_EQ(NDIS_STATUS_FAILURE, set(OID_KEL_ADDTS_PACKED, tspec, sizeof tspec));
    EXPECT_EQ(NDIS_STATUS_FAILURE, set(OID_KEL_DELTS_PACKED, tspec, sizeof tspec));
    ASSERT_TRUE(scenario_->connect().ok());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_KEL_ADDTS_PACKED, tspec, sizeof tspec));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, set(OID_KEL_DELTS_PACKED, tspec, sizeof tspec));
    halted_and_unloaded();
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
    // The deauthentication queued behind the disassociation (the device
    // layer holds a second frame of the node in software while the first is
    // on the air) goes out before the BSS stops: the AP forgot the station.
    EXPECT_FALSE(gone.authenticated);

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
    EXPECT_NE(std::string::npos, out.find("0x000c,00:0a:4b:45:12:34,02:a0:00:00:00:01")) << "deauthentication";
    expect_clean_air();
}

// The capture of the default run is in time order, and the answer to the
// first broadcast probe starts after the probe ended (the AP defers to the
// medium like every sender).
TEST_F(DriverOnKr7300, DefaultRunsCaptureIsInTimeOrderAndAnswersFollowTheirRequests)
{
    connected();
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(scenario_->send_to_ap(sim_peers::Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0xAA, 0xAA, 3, 0, 0, 0, 8, 0}).ok());
    EXPECT_TRUE(scenario_->disconnect().ok());
    halted_and_unloaded();
    scenario_->pcap()->close();

    const std::vector<kel_test::PcapRecord> recs = kel_test::read_radiotap_pcap(pcap_path_);
    ASSERT_GT(recs.size(), 20u);
    for (size_t i = 1; i < recs.size(); i++)
        ASSERT_LE(recs[i - 1].time_us, recs[i].time_us) << "record " << i;
    const std::vector<uint8_t> chip(kChipMac, kChipMac + 6), bcast(6, 0xFF);
    size_t probe = recs.size();
    for (size_t i = 0; i < recs.size() && probe == recs.size(); i++)
        if (kel_test::mgmt_subtype_of(recs[i].frame) == sim_peers::kProbeReq &&
            kel_test::addr_of(recs[i].frame, 1) == bcast && kel_test::addr_of(recs[i].frame, 2) == chip &&
            recs[i].freq_mhz == scenario_->freq())
            probe = i;
    ASSERT_LT(probe, recs.size()) << "a broadcast probe on the AP's channel";
    size_t answer = probe + 1;
    while (answer < recs.size() && !(kel_test::mgmt_subtype_of(recs[answer].frame) == sim_peers::kProbeResp &&
                                     kel_test::addr_of(recs[answer].frame, 1) == chip))
        answer++;
    ASSERT_LT(answer, recs.size()) << "the AP answered it";
    const uint64_t probe_end =
        recs[probe].time_us + (uint64_t)sim_air::Air::airtime_us(recs[probe].frame.size(), recs[probe].rate_500k * 500u);
    EXPECT_GE(recs[answer].time_us, probe_end + 50) << "DIFS after the probe's end";
    if (kel_test::run_command("command -v capinfos").empty())
        return;
    const std::string info = kel_test::run_command("capinfos -o " + pcap_path_ + " 2>&1");
    EXPECT_NE(std::string::npos, info.find("Strict time order:   True")) << info;
}

// The 32 frames of one send call are not sent inside it: they wait their
// turn on the air and complete one by one, in order, all acknowledged.
TEST_F(DriverOnKr7300, ThirtyTwoFramesInOneCallAreInFlightThenAllComplete)
{
    connected();
    if (HasFatalFailure())
        return;
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<std::vector<uint8_t>> bodies;
    for (int i = 0; i < 32; i++)
        bodies.push_back({0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, (uint8_t)i});
    host::DataPath& dp = scenario_->data_path();
    const size_t before = dp.completions().size();
    const size_t taken = ap_->data_received().size();
    const uint32_t first = scenario_->send_chain(wired, bodies);
    EXPECT_LT(dp.completions().size() - before, 32u) << "frames in flight after the call";
    EXPECT_GT(dp.outstanding_sends(), 0u);
    plat::run_for_ms(1000);
    ASSERT_EQ(32u, dp.completions().size() - before);
    for (size_t i = 0; i < 32; i++)
        EXPECT_EQ(NDIS_STATUS_SUCCESS, dp.completions()[before + i].status);
    ASSERT_EQ(taken + 32, ap_->data_received().size());
    for (size_t i = 0; i < 32; i++)
        EXPECT_EQ((uint8_t)i, ap_->data_received()[taken + i].body.back()) << "in the order sent";
    (void)first;
    halted_and_unloaded();
}

// An access point on channel 36: the scan finds it only on 5180 MHz, and
// connect and data work there at OFDM rates.
TEST_F(DriverOnKr7300, FindsConnectsAndMovesDataWithAnAccessPointOnChannel36)
{
    kelsim::ScenarioConfig config;
    config.ap.channel = 36;
    start(config);
    EXPECT_EQ(5180, scenario_->freq());
    connected();
    if (HasFatalFailure())
        return;
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(scenario_->send_to_ap(wired, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'u', 'p'}).ok());
    const kelsim::ReceiveResult received = scenario_->receive_from_ap(wired, {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'd'});
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(5180u, received.indications[0].context.uChCenterFrequency);
    EXPECT_EQ(12, received.indications[0].context.ucDataRate) << "6 Mbit/s, the AP's lowest basic rate";
    EXPECT_TRUE(scenario_->disconnect().ok());
    halted_and_unloaded();
    scenario_->pcap()->close();

    const std::vector<kel_test::PcapRecord> recs = kel_test::read_radiotap_pcap(pcap_path_);
    const std::vector<uint8_t> chip(kChipMac, kChipMac + 6);
    const std::vector<uint8_t> bssid(ap_->config().bssid.begin(), ap_->config().bssid.end());
    uint64_t first_probe_on_5180 = UINT64_MAX, first_answer = UINT64_MAX;
    for (const kel_test::PcapRecord& r : recs) {
        if (kel_test::addr_of(r.frame, 2) == bssid) {
            EXPECT_EQ(5180, r.freq_mhz) << "the AP is on its own channel only";
            EXPECT_GE(r.rate_500k, 12) << "OFDM rates only on 5 GHz";
            if (kel_test::mgmt_subtype_of(r.frame) == sim_peers::kProbeResp && first_answer == UINT64_MAX)
                first_answer = r.time_us;
        }
        if (kel_test::mgmt_subtype_of(r.frame) == sim_peers::kProbeReq && kel_test::addr_of(r.frame, 2) == chip &&
            r.freq_mhz == 5180 && first_probe_on_5180 == UINT64_MAX)
            first_probe_on_5180 = r.time_us;
    }
    ASSERT_NE(UINT64_MAX, first_answer);
    EXPECT_LT(first_probe_on_5180, first_answer) << "found when the scan visited 5180 MHz";
    const std::string out = air_fields();
    if (!out.empty())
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
// frame up is completed exactly once (as failed when every try was lost),
// every frame the air delivered down is indicated once.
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
    EXPECT_GT(t.up_completed_ok, 700u) << "the chip's retries get most through";
    EXPECT_EQ(1000u, t.down);
    EXPECT_LT(t.down_heard, 1000u);
    EXPECT_EQ(t.down_heard, t.indicated) << "every frame the air delivered is indicated";
    EXPECT_EQ(0u, t.indicated_twice);
    EXPECT_EQ(0u, t.no_buffer);
    EXPECT_TRUE(t.ok());
    EXPECT_TRUE(scenario_->disconnect().ok());
    halted_and_unloaded();
}

// The access point falls silent after the association: the chip counts the
// target times without its beacons and raises the beacon-miss cause at the
// threshold the device layer programmed (0x8018 bits 8-15).
TEST_F(DriverOnKr7300, SilentAccessPointRaisesBeaconMissAtTheProgrammedThreshold)
{
    connected();
    if (HasFatalFailure())
        return;
    sim::Kr7300BeaconTimers& timers = scenario_->chip().beacon_timers();
    const uint32_t threshold = (scenario_->chip().bus().peek(0x8018) >> 8) & 0xFF;
    ASSERT_GT(threshold, 0u) << "the station's beacon timers are armed";
    EXPECT_EQ(0u, timers.misses_raised()) << "none while the AP beacons";
    scenario_->ap_on_air().set_silent(true);
    const uint64_t tbtt0 = timers.target_times();
    while (timers.misses_raised() == 0 && timers.target_times() < tbtt0 + 2 * threshold)
        plat::run_for_ms(10);
    EXPECT_EQ(1u, timers.misses_raised());
    // The first target time after the silence may still find the last
    // beacon, sent after the target time before it.
    EXPECT_GE(timers.target_times() - tbtt0, threshold) << "after the threshold of target times";
    EXPECT_LE(timers.target_times() - tbtt0, threshold + 1);
    halted_and_unloaded();
}

// What the station makes of it: a lost BSS is turned into the disassociation
// by the periodic scan and roam decision (a 2-second timer) and roaming.
TEST_F(DriverOnKr7300, SilentAccessPointIsIndicatedAsADisassociation)
{
    connected();
    if (HasFatalFailure())
        return;
    const size_t before = scenario_->adapter()->indications().size();
    scenario_->ap_on_air().set_silent(true);
    plat::run_for_ms(5000);   // the miss threshold (about 1 s), then the 2-second decision
    std::vector<host::StatusRecord> gone;
    const auto& all = scenario_->adapter()->indications();
    for (size_t k = before; k < all.size(); k++)
        if (all[k].code == NDIS_STATUS_DOT11_DISASSOCIATION)
            gone.push_back(all[k]);
    ASSERT_EQ(1u, gone.size());
    EXPECT_EQ(2u, u32_at(gone[0].buffer, 12)) << "disassociated: the AP was lost";
    halted_and_unloaded();
}

// A channel switch announcement action frame from the BSS to a station:
// switch mode 1, the new channel, count 1.
std::vector<uint8_t> channel_switch_action(const sim_peers::Mac& bssid, const sim_peers::Mac& sta, uint8_t channel)
{
    std::vector<uint8_t> f = {0xD0, 0x00, 0x00, 0x00};
    f.insert(f.end(), sta.begin(), sta.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {0x00, 0x7F,                // sequence control
                       0x00, 0x04,                // spectrum management: channel switch announcement
                       37, 3, 1, channel, 1});    // switch mode 1, the channel, count 1
    return f;
}

// An unprotected channel-switch announcement in the access point's name (no
// management-frame protection: the standard lets it move the station): the
// station leaves for channel 11, where its access point never shows; it
// says it lost the BSS (a disassociation), and the operating system's next
// scan and connect find the access point on its own channel and join it
// again.
TEST_F(DriverOnKr7300, ForgedChannelSwitchMovesTheStationWhichReportsTheLossAndConnectsAgain)
{
    connected();
    if (HasFatalFailure())
        return;
    const std::vector<uint8_t> csa = channel_switch_action(ap_->config().bssid, scenario_->chip_mac(), 11);
    const size_t before = scenario_->adapter()->indications().size();
    {
        kel_test::AirBystander forger(scenario_->air(), scenario_->freq());
        forger.send(csa);
        plat::run_for_ms(200);
    }
    EXPECT_EQ(2462u, scenario_->air().channel_of(&scenario_->link())) << "the station left for channel 11";
    plat::run_for_ms(2000);   // ten beacon intervals without the BSS there
    size_t lost = 0;
    const auto& all = scenario_->adapter()->indications();
    for (size_t k = before; k < all.size(); k++)
        lost += all[k].code == NDIS_STATUS_DOT11_DISASSOCIATION;
    EXPECT_EQ(1u, lost) << "the lost BSS is indicated";

    // As the operating system goes on once told: it ends the connection,
    // then scans and connects (a connected port refuses its scans); a few
    // tries at most.
    if (lost)
        scenario_->disconnect();
    int attempts = 0;
    bool connected_again = false;
    while (!connected_again && attempts < 3) {
        attempts++;
        const kelsim::ScanResult scan = scenario_->scan();
        const kelsim::ConnectResult again = scenario_->connect();
        connected_again = scan.ok() && again.ok();
    }
    EXPECT_TRUE(connected_again) << "after " << attempts << " scans and connects";
    EXPECT_EQ(1, attempts) << "the first scan and connect after the loss succeed";
    EXPECT_EQ(scenario_->freq(), scenario_->air().channel_of(&scenario_->link()));
    halted_and_unloaded();
}

// A genuine channel switch: the access point announces channel 11 and moves
// there; the station follows, hears its BSS on the new channel and stays
// associated (no loss is indicated), and frames move both ways there.
TEST_F(DriverOnKr7300, AnnouncedChannelSwitchTheBssFollowsKeepsTheAssociation)
{
    connected();
    if (HasFatalFailure())
        return;
    const sim_peers::Mac me = scenario_->chip_mac();
    const std::vector<uint8_t> csa = channel_switch_action(ap_->config().bssid, me, 11);
    const size_t before = scenario_->adapter()->indications().size();
    {
        kel_test::AirBystander announcer(scenario_->air(), scenario_->freq());
        announcer.send(csa);
        plat::run_for_ms(50);
    }
    scenario_->ap_on_air().move_to(11);
    plat::run_for_ms(2000);   // ten beacon intervals on the new channel
    EXPECT_EQ(2462u, scenario_->air().channel_of(&scenario_->link())) << "the station is on channel 11";
    size_t lost = 0;
    const auto& all = scenario_->adapter()->indications();
    for (size_t k = before; k < all.size(); k++)
        lost += all[k].code == NDIS_STATUS_DOT11_DISASSOCIATION;
    EXPECT_EQ(0u, lost) << "the BSS heard on its new channel is not lost";
    EXPECT_TRUE(ap_->associated(me));
    const kelsim::TrafficResult t = scenario_->exchange(20, 5, 100);
    EXPECT_TRUE(t.ok()) << "up " << t.up_completed_ok << "/" << t.up << ", indicated " << t.indicated << "/"
                        << t.down_heard;
    halted_and_unloaded();
}

// The adapter is pulled out while frames move both ways: the chip stops its
// DMA at once, the pause completes every send, and nothing reaches freed
// memory or the host after the halt.
TEST_F(DriverOnKr7300, SurpriseRemovalDuringTrafficEndsWithNoReportAfterTheHalt)
{
    connected();
    if (HasFatalFailure())
        return;
    const kelsim::RemovalResult r = scenario_->surprise_removal(sim_peers::Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    EXPECT_GT(r.sends_in_flight, 0u) << "removed during traffic";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, r.pause);
    EXPECT_EQ(0u, r.sends_after_pause);
    EXPECT_TRUE(r.halted);
    EXPECT_EQ(0u, r.reports);
    EXPECT_EQ(0u, r.reports_after_halt);
    EXPECT_EQ(0u, r.indications_after_halt);
    const kelsim::DownResult down = scenario_->down();
    EXPECT_TRUE(down.unloaded);
    EXPECT_FALSE(down.still_registered);
}

// The host, as a protocol, gives received frames back a while after they
// came: a pause that waits for them completes once they are back.
TEST_F(DriverOnKr7300, PauseWithReceiveIndicationsOutstandingCompletesOnceTheyReturn)
{
    connected();
    if (HasFatalFailure())
        return;
    host::DataPath& dp = scenario_->data_path();
    dp.return_after(50000);
    const size_t before = dp.indications().size();
    ASSERT_TRUE(scenario_->ap_on_air().send_data(scenario_->chip_mac(), sim_peers::Mac{2, 0, 0, 0, 0, 7}, {0xAA, 0xAA, 3, 0, 0, 0, 8, 0}));
    // A second of the simulated clock at most: a frame that never comes must
    // fail the test, not keep the air beaconing into the capture for ever.
    for (int ms = 0; ms < 1000 && dp.indications().size() == before; ms++)
        plat::run_for_ms(1);
    ASSERT_NE(before, dp.indications().size()) << "the access point's frame indicated";
    const int64_t indicated = plat::now_us();
    ASSERT_EQ(1u, dp.held_indications());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, dp.pause());
    EXPECT_EQ(0u, dp.held_indications());
    EXPECT_GE(plat::now_us() - indicated, 50000 - 1000) << "the pause waited for the return";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, dp.restart());
    halted_and_unloaded();
}

// Two adapters of the driver (their own chips, images, MAC addresses,
// PCI functions and interrupt lines) on one air with two access points on
// channels 1 and 36 and a scripted station: each station scans, finds its
// AP on its own channel, connects, and 200 frames move each way on both at
// the same time; one capture holds both channels and decodes cleanly.
TEST_F(DriverOnKr7300, TwoStationsOnChannels1And36MoveTwoHundredFramesEachWayAtOnce)
{
    kelsim::ScenarioConfig config;
    config.adapters = 2;
    config.ap.channel = 1;
    sim_peers::ApConfig five;
    five.channel = 36;
    five.ssid = "kelnet5";
    five.bssid = {0x02, 0xA0, 0, 0, 0, 0x36};
    config.more_aps = {five};
    config.scripted_station = true;
    start(config);
    ASSERT_EQ(2u, scenario_->adapters());
    EXPECT_NE(scenario_->chip_mac(0), scenario_->chip_mac(1));
    const kelsim::UpResult up = scenario_->up();
    ASSERT_TRUE(up.ok());
    EXPECT_NE(scenario_->adapter(0), scenario_->adapter(1));
    for (size_t s = 0; s < 2; s++) {
        const kelsim::ScanResult scan = scenario_->scan(s);
        ASSERT_TRUE(scan.ok()) << "adapter " << s;
        bool own = false;
        for (const kelsim::Bss& b : scan.table)
            if (std::memcmp(b.bssid, scenario_->ap_of(s).config().bssid.data(), 6) == 0)
                own = b.freq == scenario_->freq(s);
        EXPECT_TRUE(own) << "adapter " << s << " found its AP on its own channel";
        const kelsim::ConnectResult c = scenario_->connect(s);
        ASSERT_TRUE(c.ok()) << "adapter " << s;
        scenario_->set_packet_filter(s);
    }
    EXPECT_TRUE(scenario_->ap(0).associated(scenario_->chip_mac(0)));
    EXPECT_TRUE(scenario_->ap(1).associated(scenario_->chip_mac(1)));
    EXPECT_FALSE(scenario_->ap(0).associated(scenario_->chip_mac(1)));
    EXPECT_TRUE(scenario_->scripted_station_joins()) << "the scripted station joins the first AP";

    const std::vector<kelsim::TrafficResult> t = scenario_->exchange_all(200, 20, 50);
    ASSERT_EQ(2u, t.size());
    for (size_t s = 0; s < 2; s++) {
        EXPECT_TRUE(t[s].ok()) << "adapter " << s;
        EXPECT_EQ(200u, t[s].up_completed_ok) << "adapter " << s;
        EXPECT_EQ(200u, t[s].ap_took) << "adapter " << s;
        EXPECT_EQ(200u, t[s].indicated) << "adapter " << s;
    }
    for (size_t s = 0; s < 2; s++)
        EXPECT_TRUE(scenario_->disconnect(s).ok()) << "adapter " << s;
    halted_and_unloaded();
    scenario_->pcap()->close();

    std::set<uint16_t> freqs;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_))
        freqs.insert(r.freq_mhz);
    EXPECT_TRUE(freqs.count(2412) && freqs.count(5180)) << "one capture holds both channels";
    const std::string out = air_fields();
    if (!out.empty())
        expect_clean_air();
}

}  // namespace

namespace {

// A WPA2-PSK access point: the host, as the operating system's supplicant,
// runs the four-way handshake over the driver's data path and installs the
// keys; data then moves both ways under CCMP (the chip's key cache), the
// group key is renewed, and tshark, given the passphrase, reads the
// capture's payloads.
TEST_F(DriverOnKr7300, JoinsAWpa2AccessPointThroughTheHostsSupplicantAndMovesCcmpData)
{
    kelsim::ScenarioConfig config;
    config.ap.passphrase = "kelwifi passphrase";
    start(config);
    connected();
    if (HasFatalFailure())
        return;
    host::Supplicant* sup = scenario_->supplicant();
    ASSERT_NE(nullptr, sup);
    plat::run_for_ms(500);
    const sim_peers::Handshake* aph = ap_->handshake(scenario_->chip_mac());
    EXPECT_EQ(1u, sup->handshake().handshakes())
        << "the four-way handshake over the data path: EAPOL frames indicated " << sup->eapol_frames()
        << ", answers sent " << sup->answers_sent() << ", the supplicant dropped "
        << sup->handshake().dropped_malformed() << "/" << sup->handshake().dropped_mic() << "/"
        << sup->handshake().dropped_replay() << ", the AP dropped "
        << (aph ? aph->dropped_malformed() : 99) << "/" << (aph ? aph->dropped_mic() : 99) << "/"
        << (aph ? aph->dropped_replay() : 99) << " and " << ap_->data_dropped() << " data frames; indications "
        << scenario_->data_path().indications().size();
    ASSERT_TRUE(ap_->keys_ready(scenario_->chip_mac())) << "the AP took message 4";
    ASSERT_EQ(2u, sup->installed().size()) << "the pairwise and the group key";
    EXPECT_TRUE(sup->installed()[0].pairwise);

    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const std::vector<uint8_t> up = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'w', 'p', 'a', '2', ' ', 'u', 'p'};
    const kelsim::SendResult sent = scenario_->send_to_ap(wired, up);
    EXPECT_TRUE(sent.ok()) << sent.completions.size() << " completions, the first 0x" << std::hex
                           << (sent.completions.empty() ? 0u : (unsigned)sent.completions[0].status);
    ASSERT_FALSE(ap_->data_received().empty());
    EXPECT_EQ(up, ap_->data_received().back().body) << "sealed by the chip, opened by the AP";
    const std::vector<uint8_t> down = {0xAA, 0xAA, 3, 0, 0, 0, 0x88, 0xB5, 'w', 'p', 'a', '2', ' ', 'd', 'n'};
    const kelsim::ReceiveResult received = scenario_->receive_from_ap(wired, down);
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(down, std::vector<uint8_t>(received.indications[0].data.end() - (long)down.size(),
                                         received.indications[0].data.end()));

    // The AP renews its group key: the group-key handshake, the new key installed.
    scenario_->ap_on_air().rekey_group();
    plat::run_for_ms(200);
    EXPECT_EQ(3u, sup->installed().size());
    EXPECT_EQ(0u, ap_->data_dropped());
    EXPECT_TRUE(scenario_->disconnect().ok());
    halted_and_unloaded();

    scenario_->pcap()->close();
    if (!kel_test::have_tshark())
        return;
    const std::string out = kel_test::run_command(
        "tshark -r " + pcap_path_ +
        " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"kelwifi passphrase:kelnet\"' -Y data -T "
        "fields -e data.data 2>&1");
    EXPECT_NE(std::string::npos, out.find("77706132207570")) << out;
}

}  // namespace
