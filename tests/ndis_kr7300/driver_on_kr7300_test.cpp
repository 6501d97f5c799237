// The whole driver from DriverEntry on a simulated kr7300 (the real kr7300
// hardware layer under the device layer) on the simulated air, against the
// scripted access point: scan, connect with open-system authentication,
// disconnect, halt and unload, the air captured and read back by tshark.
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
#include "umac/adapter/kel_adapter.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_table.h"
#include "umac/vap/ieee80211_vap_create.h"

namespace {

constexpr uint16_t kDevid = 0x30;
constexpr int kLine = 9;
// The air link does not follow the chip's tuning: the AP is heard on every
// channel the scan visits. The radio takes a BSS's channel from its frames
// (the DS Parameter Set), as it would for a beacon leaking onto a
// neighbouring channel, so the driver joins the AP on its own channel.
constexpr uint16_t kFreq = 2437;
constexpr uint8_t kChannel = 6;
constexpr uint8_t kChipMac[6] = {0x00, 0x0A, 0x4B, 0x45, 0x12, 0x34};   // the calibration image's
constexpr NDIS_STATUS kAssociationCompletion = (NDIS_STATUS)0x40030003;
constexpr NDIS_STATUS kConnectionCompletion = (NDIS_STATUS)0x40030005;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;

// An active wildcard scan request with no channel list.
std::vector<uint8_t> wildcard_scan()
{
    std::vector<uint8_t> b(DOT11_SCAN_BUFFER + 36, 0);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
    put(DOT11_SCAN_BSS_TYPE, 3);
    put(DOT11_SCAN_TYPE, DOT11_SCAN_TYPE_ACTIVE);
    put(DOT11_SCAN_SSID_COUNT, 1);
    put(DOT11_SCAN_PHY_INFOS_OFFSET, 36);
    put(DOT11_SCAN_IES_OFFSET, 36);
    return b;
}

int found(void* arg, ieee80211_scan_entry*)
{
    ++*(int*)arg;
    return 0;
}

class DriverOnKr7300 : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        kel_fake::reset_services();
        kel_fake::reset_umac_services();
        kel_fake::reset_adapter_deps();
        kel_fake::reset_miniport();
        kel_adapter_first_attach = 1;
        g_MpDriverHandle = nullptr;
        baseline_ = plat::outstanding_allocations();
        sim::Kr7300ChipConfig chip_config;
        chip_config.interrupt_line = kLine;
        chip_ = std::make_unique<sim::Kr7300Chip>(chip_config);
        sim::Kr7300Image image = sim::Kr7300Image::typical();
        image.u16(28, 0);
        chip_->eeprom_put_bytes(0, sim::kr7300_store(4096, 4095, {sim::kr7300_block(0, 0, image.bytes)}));
        pci_.write16(0x04, 0x0002);
        pcap_path_ = "/tmp/kel_e2e_" + std::to_string(getpid()) + ".pcap";
        pcap_ = std::make_unique<sim_air::PcapWriter>(pcap_path_);
        air_ = std::make_unique<sim_air::Air>(pcap_.get());
        link_ = std::make_unique<sim::Kr7300AirLink>(*chip_, *air_, kChipMac, kFreq);
        sim_peers::ApConfig ap_config;
        ap_config.channel = kChannel;
        ap_ = std::make_unique<sim_peers::ScriptedAp>(ap_config);
        ap_on_air_ = std::make_unique<sim_air::ApOnAir>(*air_, *ap_, kFreq);
        // 2.4 GHz only: the air link stays on the AP's channel whatever the
        // chip is tuned to, so a 5 GHz scan would hear it there too.
        constexpr uint32_t k2GHz = KH_MODE_11B | KH_MODE_11G | KH_MODE_11NG_HT20 | KH_MODE_11NG_HT40PLUS |
                                   KH_MODE_11NG_HT40MINUS;
        kel_fake::miniport().dev_config.wmode_sel = k2GHz;
        kel_fake::miniport().dev_config.wmode_sel_ht = k2GHz;
        kel_fake::miniport().hal_config.kc_ht_enable = 1;
        host_ = std::make_unique<host::Host>();
        kel_fake::miniport().set_u16(0, MP_G0_HANG_LIMIT, 5);
        kel_fake::miniport().set_u16(0, MP_G0_INTERNAL_RESET_LIMIT, 2);
        kel_fake::miniport().set_u32(0, MP_G0_SW_RADIO_STATE, 1);
    }

    void TearDown() override
    {
        // A test that ended early still lets the driver go.
        if (adapter_ && adapter_->state() == host::AdapterState::Initialized)
            host_->halt(adapter_);
        if (host_->registered())
            host_->unload();
        plat::quiesce();
        // KEL_E2E_KEEP_PCAP=<path> keeps the capture for a look.
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP")) {
            pcap_->close();
            std::rename(pcap_path_.c_str(), keep);
        }
        host_.reset();
        ap_on_air_.reset();
        link_.reset();
        air_.reset();
        pcap_.reset();
        std::remove(pcap_path_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        chip_.reset();
        PlatformTest::TearDown();
    }

    std::vector<host::StatusRecord> of(host::Adapter* a, NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        for (const auto& i : a->indications())
            if (i.code == code)
                out.push_back(i);
        return out;
    }
    static ULONG u32(const std::vector<uint8_t>& b, size_t off)
    {
        ULONG v = 0;
        if (b.size() >= off + 4)
            std::memcpy(&v, b.data() + off, 4);
        return v;
    }

    // Loads the driver, brings the adapter up and scans, the AP's beacons in
    // the scan table (fatal failures end the calling test).
    void up_and_scanned()
    {
        ASSERT_EQ(STATUS_SUCCESS, host_->load(DriverEntry));
        host::AdapterSpec spec;
        spec.config = &pci_;
        spec.registers = &chip_->bus();
        spec.register_length = chip_->bus().size();
        spec.line = kLine;
        adapter_ = host_->add_adapter(spec);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->initialize(adapter_));
        // NDIS restarts an initialised miniport before any data moves.
        ASSERT_EQ(NDIS_STATUS_SUCCESS, host::DataPath::of(adapter_).restart());
        auto* mp = (MP_ADAPTER*)adapter_->context();
        ASSERT_TRUE(mp && mp->PortList[0] && mp->PortList[0]->Vap);
        port_ = mp->PortList[0];
        ((ieee80211_radio*)port_->DeviceHandle)->ic_chan_from_frame = 1;

        // Scan: confirmed with 0 within 15 s, the AP in the scan table.
        std::vector<uint8_t> request = wildcard_scan();
        NDIS_OID_REQUEST r{};
        r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        r.RequestType = NdisRequestSetInformation;
        r.RequestId = (PVOID)0x5CA7;
        r.DATA.SET_INFORMATION.Oid = OID_DOT11_SCAN_REQUEST;
        r.DATA.SET_INFORMATION.InformationBuffer = request.data();
        r.DATA.SET_INFORMATION.InformationBufferLength = (ULONG)request.size();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, host_->oid_request(adapter_, &r));
        plat::run_for_ms(15000);
        auto confirms = of(adapter_, NDIS_STATUS_DOT11_SCAN_CONFIRM);
        ASSERT_EQ(1u, confirms.size());
        EXPECT_EQ(0u, u32(confirms[0].buffer, 0));
        int seen = 0;
        wlan_scan_table_iterate_macaddr(port_->Vap, ap_->config().bssid.data(), found, &seen);
        ASSERT_EQ(1, seen) << "the AP's beacons reached the scan table";
    }

    // Open system, no cipher: what the security OIDs set for an open network
    // (authentication algorithm open, unicast and multicast cipher none).
    void open_system_security()
    {
        const uint32_t open = 1, none = 7;
        ASSERT_EQ(0, wlan_set_authmodes(port_->Vap, &open, 1));
        ASSERT_EQ(0, wlan_set_rsn_cipher_param(port_->Vap, 3, 0));
        ASSERT_EQ(0, wlan_set_ucast_ciphers(port_->Vap, &none, 1));
        ASSERT_EQ(0, wlan_set_mcast_ciphers(port_->Vap, &none, 1));
    }

    // The packet filter the operating system sets on a station port
    // (directed, multicast, broadcast), as its OID handler stores it.
    void os_packet_filter()
    {
        constexpr ULONG kDirectedMulticastBroadcast = 0x1 | 0x2 | 0x8;
        InterlockedExchange((volatile LONG*)&port_->PacketFilter, (LONG)kDirectedMulticastBroadcast);
        MpUpdatePortFilterMasks(port_);
    }

    // The host, as the operating system, sends one Native 802.11 data frame
    // (to the DS: the BSSID, the station, the destination) through the
    // miniport's send entry; its number.
    uint32_t host_sends(const sim_peers::Mac& to, const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), ap_->config().bssid.begin(), ap_->config().bssid.end());
        f.insert(f.end(), kChipMac, kChipMac + 6);
        f.insert(f.end(), to.begin(), to.end());
        f.insert(f.end(), {0, 0});
        f.insert(f.end(), body.begin(), body.end());
        host::SendFrame frame;
        frame.mdls = {f};
        return host::DataPath::of(adapter_).send({frame});
    }

    // Halts the adapter and unloads the driver: no timer left, nothing
    // indicated after the halt.
    void halted_and_unloaded()
    {
        host::DataPath& dp = host::DataPath::of(adapter_);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, dp.pause());
        EXPECT_EQ(0u, dp.outstanding_sends()) << "the pause completed every send";
        const size_t completed = dp.completions().size();
        host_sends(sim_peers::Mac{0x02, 0, 0, 0, 0, 1}, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5});
        ASSERT_EQ(completed + 1, dp.completions().size()) << "a send while paused completes at once";
        EXPECT_EQ(NDIS_STATUS_PAUSED, dp.completions().back().status);
        host_->halt(adapter_);
        EXPECT_EQ(0u, adapter_->timers_after_halt());
        const size_t after_halt = adapter_->indications().size();
        plat::run_for_ms(1000);
        EXPECT_EQ(after_halt, adapter_->indications().size()) << "nothing indicated after halt";
        host_->unload();
        EXPECT_FALSE(host_->registered());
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

    std::unique_ptr<sim::Kr7300Chip> chip_;
    std::string pcap_path_;
    std::unique_ptr<sim_air::PcapWriter> pcap_;
    std::unique_ptr<sim_air::Air> air_;
    std::unique_ptr<sim::Kr7300AirLink> link_;
    std::unique_ptr<sim_peers::ScriptedAp> ap_;
    std::unique_ptr<sim_air::ApOnAir> ap_on_air_;
    std::unique_ptr<host::Host> host_;
    sim::PciConfig pci_{kDevid};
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
    EXPECT_EQ(kFreq, in.context.uChCenterFrequency);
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
