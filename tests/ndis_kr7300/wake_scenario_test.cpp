// Wake-on-wireless of the whole driver on the simulated kr7300 and air,
// driven only as the operating system drives it: connected to a WPA2 access
// point, the wake patterns (OID_PM_ADD_WOL_PATTERN) and the wake features
// (OID_PM_PARAMETERS) set, the adapter sent to D3 as NDIS does. The station
// keeps its association (a null frame with the power-management bit), the
// chip is armed; a broadcast the patterns do not select wakes nothing, a
// matching one or a magic packet (under the group key) makes the chip
// signal PME, the host brings the adapter back to D0 and restarts it, the
// driver indicates why it woke with the frame, and data flows again. With
// the chip's offload engine at work, the access point letting the sleeping
// station go wakes it too (when the engine's AP-loss wake is on): the
// station leaves the BSS at D0 and rejoins the AP it remembered. The
// engine takes the chip only while the Bluetooth high-speed PAL's transport
// is open: the installation switches the PAL on and the host's
// Bluetooth-side driver arrives.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "platform/host/host_pme.h"
#include "sim/kr7300/kr7300_dma.h"
#include "sim/kr7300/kr7300_wow_engine.h"
#include "sim/kr7300/kr7300_wow_match.h"
#include "tests/support/scenario_fixture.h"
#include "tools/kelsim/amp_pals.h"

namespace {

constexpr NDIS_STATUS kWakeReason = (NDIS_STATUS)0x40030055;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;
constexpr NDIS_STATUS kAssociationCompletion = (NDIS_STATUS)0x40030003;
constexpr ULONG kD0 = 1, kD3 = 4;
constexpr ULONG kWolBitmap = 0x1, kWolMagic = 0x2;
constexpr ULONG kReasonPacket = 1;
constexpr ULONG kReasonApAssociationLost = 0x1001;
constexpr ULONG kReasonMediaDisconnect = 2;
constexpr ULONG OID_KEL_WAKE_REASON = 0xFFA31011;
constexpr NDIS_STATUS kOffloadRejected = (NDIS_STATUS)0x40030052;
constexpr ULONG kOffloadArp = 0x1, kOffloadRekey = 0x80;
constexpr NDIS_STATUS kOffloadNetworkStatus = (NDIS_STATUS)0x40030023;
const char kPassphrase[] = "kelwifi passphrase";
constexpr uint8_t kOwnIp[4] = {192, 168, 1, 20};
constexpr uint8_t kOtherIp[4] = {192, 168, 1, 21};
constexpr uint8_t kRouterIp[4] = {192, 168, 1, 1};
const sim_peers::Mac kRouter = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
constexpr uint8_t kLlcSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// A body behind the 802.11 header: LLC/SNAP, the ethertype, the payload.
std::vector<uint8_t> llc_body(uint16_t ethertype, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> b(kLlcSnap, kLlcSnap + 6);
    b.push_back((uint8_t)(ethertype >> 8));
    b.push_back((uint8_t)ethertype);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An ARP request from the router for the address.
std::vector<uint8_t> arp_request(const uint8_t* target_ip)
{
    std::vector<uint8_t> p = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    p.insert(p.end(), kRouter.begin(), kRouter.end());
    p.insert(p.end(), kRouterIp, kRouterIp + 4);
    p.insert(p.end(), 6, 0x00);
    p.insert(p.end(), target_ip, target_ip + 4);
    return p;
}

std::vector<uint8_t> magic_payload(const sim_peers::Mac& mac)
{
    std::vector<uint8_t> p(6, 0xFF);
    for (int i = 0; i < 16; i++)
        p.insert(p.end(), mac.begin(), mac.end());
    return p;
}

// OID_PM_ADD_WOL_PATTERN with one bitmap pattern in its Ethernet form: an
// ARP request (ethertype, bytes 12-13) for our address (bytes 38-41).
std::vector<uint8_t> arp_wake_pattern(ULONG id)
{
    std::vector<uint8_t> pattern(14, 0);
    pattern[12] = 0x08;
    pattern[13] = 0x06;
    const std::vector<uint8_t> arp = arp_request(kOwnIp);
    pattern.insert(pattern.end(), arp.begin(), arp.end());
    std::vector<uint8_t> mask(6, 0);
    for (int i : {12, 13, 38, 39, 40, 41})
        mask[(size_t)i / 8] |= (uint8_t)(1u << (i % 8));
    NDIS_PM_WOL_PATTERN r{};
    r.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof r};
    r.WoLPacketType = 1;
    r.PatternId = id;
    r.WoLPattern.WoLBitMapPattern.MaskOffset = sizeof r;
    r.WoLPattern.WoLBitMapPattern.MaskSize = (ULONG)mask.size();
    r.WoLPattern.WoLBitMapPattern.PatternOffset = (ULONG)(sizeof r + mask.size());
    r.WoLPattern.WoLBitMapPattern.PatternSize = (ULONG)pattern.size();
    std::vector<uint8_t> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    out.insert(out.end(), mask.begin(), mask.end());
    out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

std::vector<uint8_t> pm_parameters(ULONG wol, ULONG offloads = 0)
{
    NDIS_PM_PARAMETERS pm{};
    pm.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof pm};
    pm.EnabledWoLPacketPatterns = wol;
    pm.EnabledProtocolOffloads = offloads;
    std::vector<uint8_t> out(sizeof pm);
    std::memcpy(out.data(), &pm, sizeof pm);
    return out;
}

// OID_PM_ADD_PROTOCOL_OFFLOAD with two entries: the ARP answer for our
// address and the group-key renewal with the pairwise handshake's KCK and
// KEK and the replay counter.
const uint8_t kKck[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xC0};
const uint8_t kKek[16] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xE0};

std::vector<uint8_t> arp_and_rekey_offloads(const sim_peers::Mac& own)
{
    NDIS_PM_PROTOCOL_OFFLOAD e[2]{};
    for (auto& x : e)
        x.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)sizeof x};
    e[0].ProtocolOffloadType = 1;
    e[0].ProtocolOffloadId = 11;
    e[0].NextProtocolOffloadOffset = sizeof e[0];
    std::memcpy(e[0].ProtocolOffloadParameters.IPv4ARPParameters.RemoteIPv4Address, kRouterIp, 4);
    std::memcpy(e[0].ProtocolOffloadParameters.IPv4ARPParameters.HostIPv4Address, kOwnIp, 4);
    std::memcpy(e[0].ProtocolOffloadParameters.IPv4ARPParameters.MacAddress, own.data(), 6);
    e[1].ProtocolOffloadType = 3;
    e[1].ProtocolOffloadId = 12;
    std::memcpy(e[1].ProtocolOffloadParameters.Dot11RSNRekeyParameters.KCK, kKck, 16);
    std::memcpy(e[1].ProtocolOffloadParameters.Dot11RSNRekeyParameters.KEK, kKek, 16);
    e[1].ProtocolOffloadParameters.Dot11RSNRekeyParameters.KeyReplayCounter = 2;
    std::vector<uint8_t> out(sizeof e);
    std::memcpy(out.data(), e, sizeof e);
    return out;
}

// OID_DOT11_OFFLOAD_NETWORK_LIST with one network: its SSID, open, the
// channel hinted; a fast scan every second, three times, then every ten.
std::vector<uint8_t> offload_network_list(const std::string& ssid, uint32_t channel)
{
    std::vector<uint8_t> b(24 + 76, 0);
    b[0] = NDIS_OBJECT_TYPE_DEFAULT;
    b[1] = 1;
    b[2] = 24;
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    put(8, 1);     // fast scan period (s)
    put(12, 3);    // fast scan iterations
    put(16, 10);   // slow scan period (s)
    put(20, 1);    // entries
    put(24, (uint32_t)ssid.size());
    std::memcpy(&b[28], ssid.data(), ssid.size());
    put(24 + 40, 1);        // open system
    put(24 + 44, 4);        // the hint's PHY type (ERP)
    put(24 + 48, channel);
    return b;
}

uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The parts of an NDIS_PM_WAKE_REASON indication with its wake packet.
struct WakeIndication {
    ULONG reason = 0;
    ULONG pattern_id = 0;
    ULONG original_size = 0;
    ULONG saved_size = 0;
    std::vector<uint8_t> saved;
};

WakeIndication parse(const host::StatusRecord& r)
{
    WakeIndication w;
    w.reason = kelsim::u32_at(r.buffer, 8);
    const size_t packet = kelsim::u32_at(r.buffer, 12);
    w.pattern_id = kelsim::u32_at(r.buffer, packet + 8);
    w.original_size = kelsim::u32_at(r.buffer, packet + 144);
    w.saved_size = kelsim::u32_at(r.buffer, packet + 148);
    const size_t at = packet + kelsim::u32_at(r.buffer, packet + 152);
    if (at + w.saved_size <= r.buffer.size())
        w.saved.assign(r.buffer.begin() + (long)at, r.buffer.begin() + (long)(at + w.saved_size));
    return w;
}

class WakeScenario : public kel_test::CapturedScenarioTest {
protected:
    // The wake switches as the installation writes them: wake-on-wireless
    // on, the hardware layer's offload word, PME allowed; and, for the
    // offload engine, the Bluetooth high-speed PAL on ("ampEnable").
    void make_with(ULONG offload_word, ULONG pme = 1, bool wpa2 = true, ULONG no_ap_lost_wake = 0, bool pal = false)
    {
        kelsim::ScenarioConfig config;
        if (wpa2)
            config.ap.passphrase = kPassphrase;
        config.adapter_parameters = {{u"wowEnable", 1}, {u"halWowOffload", offload_word}, {u"WowEnablePME", pme}};
        if (no_ap_lost_wake)
            config.adapter_parameters.push_back({u"disableWakeOnApLost", no_ap_lost_wake});
        if (pal)
            config.adapter_parameters.push_back({u"ampEnable", 1});
        make(config, "wake");
    }
    void TearDown() override
    {
        if (scenario_)
            scenario_->pci().on_pme(nullptr);
        pme_.reset();
        // The driver lets go of the Bluetooth side before it goes.
        if (scenario_ && bt_)
            scenario_->down();
        bt_.reset();
        CapturedScenarioTest::TearDown();
    }

    // Up, connected with WPA2, data both ways; the function's PME wired to
    // the host.
    void connected()
    {
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
        ASSERT_TRUE(scenario_->exchange(4, 2, 50).ok());
        pme_ = std::make_unique<host::PmeWake>(scenario_->adapter());
        scenario_->pci().on_pme([this] { pme_->signal(); });
    }
    // The operating system's wake set-up before it sends the adapter to D3.
    void wake_on_arp_and_magic(ULONG pattern_id)
    {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_PM_ADD_WOL_PATTERN, arp_wake_pattern(pattern_id)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_PM_PARAMETERS, pm_parameters(kWolBitmap | kWolMagic)));
    }
    void to_d3()
    {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, pme_->sleep(kD3));
        plat::run_for_ms(300);
    }
    // The router's broadcast through the AP, under the group key (WPA2 only).
    void broadcast(uint16_t ethertype, const std::vector<uint8_t>& payload)
    {
        ASSERT_TRUE(scenario_->ap_on_air().send_group_data(kRouter, llc_body(ethertype, payload)));
        plat::run_for_ms(100);
    }
    sim_peers::Mac mac() { return scenario_->chip_mac(); }
    // The driver's private wake reason (0xFFA31011), as the maker's tools read it.
    ULONG private_wake_reason()
    {
        std::vector<uint8_t> r(20, 0);
        r[0] = NDIS_OBJECT_TYPE_DEFAULT;
        r[1] = 1;
        r[2] = 20;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, OID_KEL_WAKE_REASON, r));
        return kelsim::u32_at(r, 8);
    }
    void data_flows_and_leave()
    {
        const kelsim::TrafficResult t = scenario_->exchange(4, 2, 50);
        EXPECT_TRUE(t.ok()) << t.up << " " << t.up_completed_ok << " " << t.ap_took << " " << t.down << " "
                            << t.down_heard << " " << t.indicated << " " << t.no_buffer;
        EXPECT_TRUE(scenario_->disconnect().ok());
        expect_clean_air();
    }
    // The Bluetooth-side driver arrives under the default "ampFilterName";
    // the PAL's transport opens to it and registers.
    void bluetooth_side_arrives()
    {
        bt_ = std::make_unique<kelsim::AmpHost>(u"\\Device\\KELAMPFL");
        for (int i = 0; i < 50 && !bt_->bt().registered(); i++)
            plat::run_for_ms(10);
        ASSERT_TRUE(bt_->bt().registered()) << "the PAL's transport is open";
    }
    bool armed() { return scenario_->chip().bus().peek(sim::Kr7300WowMatch::kPatternEnable) & sim::Kr7300WowMatch::kArmed; }

    std::unique_ptr<host::PmeWake> pme_;
    std::unique_ptr<kelsim::AmpHost> bt_;
};

TEST_F(WakeScenario, AsleepWithTheLinkKeptAMatchingBroadcastWakesTheSystemAndTheDriverSaysWhy)
{
    make_with(1);
    connected();
    wake_on_arp_and_magic(7);
    size_t from = mark();
    to_d3();
    EXPECT_TRUE(since(from, kDisassociation).empty()) << "the association is kept";
    EXPECT_TRUE(scenario_->ap().associated(mac()));
    EXPECT_TRUE(scenario_->ap().dozing(mac())) << "the AP was told the station dozes";
    EXPECT_TRUE(armed());
    EXPECT_EQ(0x0103, scenario_->pci().read16(0x44)) << "D3 with PME enabled";

    broadcast(0x0806, arp_request(kOtherIp));
    EXPECT_EQ(0u, pme_->signals()) << "an ARP request for another address wakes nothing";
    EXPECT_EQ(kD3, scenario_->data_path().device_state());

    from = mark();
    broadcast(0x0806, arp_request(kOwnIp));
    plat::run_for_ms(500);
    EXPECT_EQ(1u, pme_->signals());
    ASSERT_EQ(1u, pme_->wakes().size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, pme_->wakes()[0].status);
    EXPECT_EQ(kD0, scenario_->data_path().device_state());
    EXPECT_EQ(0x0000, scenario_->pci().read16(0x44)) << "D0, PME off";

    const std::vector<host::StatusRecord> wake = since(from, kWakeReason);
    ASSERT_EQ(1u, wake.size());
    const WakeIndication w = parse(wake[0]);
    EXPECT_EQ(kReasonPacket, w.reason);
    EXPECT_EQ(7u, w.pattern_id) << "the operating system's id of the pattern";
    // The saved frame: the 802.11 header, then the body with the CCMP
    // header left out.
    ASSERT_GE(w.saved.size(), 24u + 36u);
    EXPECT_EQ(0x08, w.saved[0]);
    EXPECT_EQ(std::vector<uint8_t>(kLlcSnap, kLlcSnap + 6), std::vector<uint8_t>(w.saved.begin() + 24, w.saved.begin() + 30));
    const std::vector<uint8_t> arp = arp_request(kOwnIp);
    EXPECT_EQ(arp, std::vector<uint8_t>(w.saved.begin() + 32, w.saved.begin() + 32 + (long)arp.size()));
    EXPECT_TRUE(since(from, kDisassociation).empty()) << "a packet wake keeps the link";
    EXPECT_EQ(kReasonPacket, private_wake_reason());
    data_flows_and_leave();
}

// A magic packet for the adapter, broadcast under the group key, wakes it;
// without "WowEnablePME" the chip still sees it but the system sleeps on.
struct MagicCase {
    const char* desc;
    ULONG pme;
    bool wakes;
};

class WakeOnMagic : public WakeScenario, public ::testing::WithParamInterface<MagicCase> {};

TEST_P(WakeOnMagic, AMagicPacketWakesTheSystemOnlyWhenThePmeIsAllowed)
{
    const MagicCase& c = GetParam();
    make_with(1, c.pme);
    connected();
    wake_on_arp_and_magic(3);
    to_d3();
    EXPECT_EQ(c.pme ? 0x0103 : 0x0003, scenario_->pci().read16(0x44));
    const size_t from = mark();
    broadcast(0x0842, magic_payload(mac()));
    plat::run_for_ms(500);
    EXPECT_EQ((std::vector<uint32_t>{sim::Kr7300WowMatch::kMagic}), scenario_->chip().wow_match().matches())
        << "the chip saw it either way";
    EXPECT_EQ(c.wakes ? 1u : 0u, pme_->wakes().size());
    if (!c.wakes) {
        EXPECT_EQ(kD3, scenario_->data_path().device_state());
        EXPECT_TRUE(since(from, kWakeReason).empty());
        return;
    }
    const std::vector<host::StatusRecord> wake = since(from, kWakeReason);
    ASSERT_EQ(1u, wake.size());
    const WakeIndication w = parse(wake[0]);
    EXPECT_EQ(kReasonPacket, w.reason);
    const std::vector<uint8_t> magic = magic_payload(mac());
    ASSERT_EQ(128u, w.saved.size()) << "at most 128 bytes saved";
    EXPECT_EQ(24u + 8u + (uint32_t)magic.size(), w.original_size) << "header, LLC/SNAP and the magic packet";
    EXPECT_EQ(std::vector<uint8_t>(magic.begin(), magic.begin() + 96), std::vector<uint8_t>(w.saved.begin() + 32, w.saved.end()))
        << "the magic packet's start in the saved frame";
    EXPECT_EQ(kReasonPacket, private_wake_reason());
    data_flows_and_leave();
}

INSTANTIATE_TEST_SUITE_P(Pme, WakeOnMagic,
                         ::testing::Values(MagicCase{"PME allowed", 1, true}, MagicCase{"PME not allowed", 0, false}),
                         [](const ::testing::TestParamInfo<MagicCase>& i) { return std::to_string(i.index); });

// With the offload engine at work (the Bluetooth side's transport open),
// the access point's deauthentication of the sleeping station wakes it when
// the engine's AP-loss wake is on (the offload word's bit 9 clear): the
// reason is the association lost, and at D0 the station leaves the BSS and
// goes back to the AP it remembered, with data after; so does the AP
// falling silent (beacon loss), told only by the maker's wake reason query,
// no frame being behind it. The registry's "disableWakeOnApLost" turns both
// off. (An open network: the host's supplicant does not start over for an
// association it did not ask for.)
struct ApLossCase {
    const char* desc;
    ULONG offload_word;
    bool silent;             // the AP falls silent instead of deauthenticating the station
    bool wakes;
    ULONG no_ap_lost_wake = 0;   // "disableWakeOnApLost"
};

class WakeOnApLoss : public WakeScenario, public ::testing::WithParamInterface<ApLossCase> {};

TEST_P(WakeOnApLoss, TheAccessPointLettingTheSleepingStationGoWakesItWhenTheSwitchAllows)
{
    const ApLossCase& c = GetParam();
    make_with(c.offload_word, 1, false, c.no_ap_lost_wake, true);
    connected();
    sim::Kr7300WowEngine engine(scenario_->chip());
    ASSERT_NO_FATAL_FAILURE(bluetooth_side_arrives());
    wake_on_arp_and_magic(5);
    to_d3();
    EXPECT_EQ(1u, engine.starts()) << "the chip was handed to its offload engine";
    EXPECT_TRUE(scenario_->ap().associated(mac()));

    size_t from = mark();
    if (c.silent) {
        scenario_->silence(0);
        plat::run_for_ms(1500);
        scenario_->silence(0, false);
    } else {
        const sim_peers::Frame deauth = scenario_->ap().deauthenticate(mac(), 3);
        scenario_->air().transmit(&scenario_->ap_on_air(), deauth, sim_air::TxParams{});
    }
    plat::run_for_ms(500);
    if (!c.wakes) {
        EXPECT_TRUE(scenario_->chip().wow_match().matches().empty());
        EXPECT_TRUE(pme_->wakes().empty());
        EXPECT_EQ(kD3, scenario_->data_path().device_state());
        return;
    }
    EXPECT_EQ((std::vector<uint32_t>{c.silent ? sim::Kr7300WowMatch::kBeaconLoss : sim::Kr7300WowMatch::kApLoss}),
              scenario_->chip().wow_match().matches());
    ASSERT_EQ(1u, pme_->wakes().size());
    EXPECT_EQ(NDIS_STATUS_SUCCESS, pme_->wakes()[0].status);
    const std::vector<host::StatusRecord> wake = since(from, kWakeReason);
    if (c.silent) {
        // No frame behind it: only the maker's query tells the reason.
        EXPECT_TRUE(wake.empty());
        EXPECT_EQ(kReasonMediaDisconnect, private_wake_reason());
    } else {
        ASSERT_EQ(1u, wake.size());
        const WakeIndication w = parse(wake[0]);
        EXPECT_EQ(kReasonApAssociationLost, w.reason);
        ASSERT_GE(w.saved.size(), 24u);
        EXPECT_EQ(0xC0, w.saved[0]) << "the deauthentication that woke it";
        EXPECT_EQ(kReasonApAssociationLost, private_wake_reason());
    }
    // No connect from the OS: the station leaves the BSS it no longer
    // trusts and goes back to the AP it remembered.
    for (int i = 0; i < 100 && !scenario_->ap().associated(mac()); i++)
        plat::run_for_ms(100);
    ASSERT_TRUE(scenario_->ap().associated(mac()));
    EXPECT_EQ(1u, since(from, kDisassociation).size());
    const std::vector<host::StatusRecord> joined = since(from, kAssociationCompletion);
    ASSERT_EQ(1u, joined.size());
    EXPECT_EQ(0u, kelsim::u32_at(joined[0].buffer, 12)) << "the association status";
    data_flows_and_leave();
}

// The offload engine takes the protocol offloads the operating system
// handed down: the records the chip holds while the station sleeps (ARP
// answer, group-key renewal), the engine told to serve them; a magic packet
// still wakes the system, and the link is the same after. Only while the
// PAL's transport to the Bluetooth side is open: with no Bluetooth-side
// driver, or with it gone before the sleep, the chip sleeps on its own
// wake patterns and no offload reaches it.
struct OffloadCase {
    const char* desc;
    bool arrives;   // the Bluetooth-side driver arrives after the connection
    bool leaves;    // and is removed before the sleep
    bool offloaded;
};

class WakeOffloads : public WakeScenario, public ::testing::WithParamInterface<OffloadCase> {};

TEST_P(WakeOffloads, TheEngineHoldsTheArpAndRekeyRecordsOnlyWhileTheBluetoothTransportIsOpen)
{
    const OffloadCase& c = GetParam();
    make_with(1, 1, true, 0, true);
    connected();
    sim::Kr7300WowEngine engine(scenario_->chip());
    if (c.arrives) {
        ASSERT_NO_FATAL_FAILURE(bluetooth_side_arrives());
    }
    if (c.leaves) {
        bt_->bt().query_remove();
        bt_->bt().remove();
    }
    size_t from = mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_PM_ADD_PROTOCOL_OFFLOAD, arp_and_rekey_offloads(mac())));
    EXPECT_TRUE(since(from, kOffloadRejected).empty()) << "both offloads taken";
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_PM_ADD_WOL_PATTERN, arp_wake_pattern(9)));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_PM_PARAMETERS, pm_parameters(kWolBitmap | kWolMagic,
                                                                                             kOffloadArp | kOffloadRekey)));
    to_d3();
    EXPECT_EQ(c.offloaded ? 1u : 0u, engine.starts());
    EXPECT_TRUE(armed());
    EXPECT_TRUE(scenario_->ap().dozing(mac())) << "the association is kept";
    auto& bus = scenario_->chip().bus();
    if (c.offloaded) {
        EXPECT_EQ(1u, bus.peek(0xEE18)) << "ARP record 0 valid";
        EXPECT_EQ(le32(kRouterIp), bus.peek(0xEE1C));
        EXPECT_EQ(le32(kOwnIp), bus.peek(0xEE20));
        EXPECT_EQ(le32(mac().data()), bus.peek(0xEE24));
        for (uint32_t i = 0; i < 4; i++) {
            EXPECT_EQ(le32(kKck + 4 * i), bus.peek(0xED10 + 4 * i)) << "KCK word " << i;
            EXPECT_EQ(le32(kKek + 4 * i), bus.peek(0xED20 + 4 * i)) << "KEK word " << i;
        }
        EXPECT_EQ(2u, bus.peek(0xED30)) << "the replay counter, low word";
        const uint32_t ctl = bus.peek(0xE0F8);
        EXPECT_TRUE(ctl & 1u << 27) << "ARP offload on: " << std::hex << ctl;
        EXPECT_TRUE(ctl & 1u << 29) << "magic packet on";
    } else {
        EXPECT_EQ(0u, bus.peek(0xEE18)) << "no ARP record";
        for (uint32_t i = 0; i < 4; i++) {
            EXPECT_EQ(0u, bus.peek(0xED10 + 4 * i)) << "no KCK word " << i;
            EXPECT_EQ(0u, bus.peek(0xED20 + 4 * i)) << "no KEK word " << i;
        }
        EXPECT_FALSE(bus.peek(0xE0F8) & 1u << 27) << "ARP offload off";
    }

    from = mark();
    broadcast(0x0842, magic_payload(mac()));
    plat::run_for_ms(500);
    ASSERT_EQ(1u, pme_->wakes().size());
    const std::vector<host::StatusRecord> wake = since(from, kWakeReason);
    ASSERT_EQ(1u, wake.size());
    EXPECT_EQ(kReasonPacket, parse(wake[0]).reason);
    EXPECT_TRUE(since(from, kDisassociation).empty());
    data_flows_and_leave();
}

INSTANTIATE_TEST_SUITE_P(Transport, WakeOffloads,
                         ::testing::Values(OffloadCase{"the transport open", true, false, true},
                                           OffloadCase{"no Bluetooth-side driver", false, false, false},
                                           OffloadCase{"the Bluetooth-side driver removed", true, true, false}),
                         [](const ::testing::TestParamInfo<OffloadCase>& i) { return std::to_string(i.index); });

// Back at D0 and not connected, the operating system offloads its network
// list: the access point on the hinted channel is reported by the offload
// scans.
TEST_F(WakeScenario, TheOffloadedNetworkListReportsTheAccessPointOnItsHintedChannel)
{
    make_with(1, 1, false);
    ASSERT_TRUE(scenario_->up().ok());
    const size_t from = mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS,
              scenario_->set_oid(0, OID_DOT11_OFFLOAD_NETWORK_LIST,
                                 offload_network_list(scenario_->ap().config().ssid, scenario_->ap().config().channel)));
    for (int i = 0; i < 50 && since(from, kOffloadNetworkStatus).empty(); i++)
        plat::run_for_ms(100);
    EXPECT_FALSE(since(from, kOffloadNetworkStatus).empty()) << "the listed network was seen";
    // The list cleared: the offload scans stop.
    std::vector<uint8_t> none = offload_network_list("", 0);
    none.resize(24);
    none[20] = 0;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_OFFLOAD_NETWORK_LIST, none));
    expect_clean_air();
}

INSTANTIATE_TEST_SUITE_P(Switch, WakeOnApLoss,
                         ::testing::Values(ApLossCase{"AP-loss wake on", 0x1, false, true},
                                           ApLossCase{"AP-loss wake off (offload word bit 9)", 0x201, false, false},
                                           ApLossCase{"the AP falls silent: beacon loss", 0x1, true, true},
                                           ApLossCase{"disableWakeOnApLost: deauthenticated", 0x1, false, false, 1},
                                           ApLossCase{"disableWakeOnApLost: the AP falls silent", 0x1, true, false, 1}),
                         [](const ::testing::TestParamInfo<ApLossCase>& i) { return std::to_string(i.index); });

}  // namespace
