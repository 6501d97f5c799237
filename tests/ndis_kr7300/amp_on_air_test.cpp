// The whole driver on the simulated kr7300 as a Bluetooth high-speed AMP,
// against the scripted AMP peer on the air, driven as the operating system
// drives it. The installation switches the PAL on ("ampEnable"); the PAL
// registers with the Bluetooth-side driver the host plays, and the host as
// the Bluetooth host above it creates or accepts a physical link to the
// peer with HCI commands, given the peer's AMP_ASSOC as its A2MP channel
// would bring it. The scripted peer does not run the PAL's security
// handshake, so no link completes: what the host is told is the link's
// setup and its end. The air is read back with tshark and the capture reader.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "platform/sim_control.h"
#include "sim/air/amp_peer_on_air.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"
#include "tools/kelsim/amp_pals.h"

namespace {

using kelsim::Bytes;

constexpr uint8_t kPhysical = 0x05;
constexpr uint8_t kKeyType = 0x05;   // authenticated combination key
constexpr uint8_t kPeerChannel = 6;
constexpr uint16_t kAmpPort = 100;
constexpr uint8_t kHciLocalHostEnded = 0x16;
constexpr ULONG kBssTypeIndependent = 2;
constexpr uint8_t kDeauthentication = 12;

std::string mac_text(const sim_peers::Mac& m)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

std::string amp_ssid(const sim_peers::Mac& m)
{
    char t[22];
    std::snprintf(t, sizeof t, "AMP-%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

std::string hex(const Bytes& b)
{
    std::string out;
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02x", v);
        out += t;
    }
    return b.empty() ? "(none)" : out;
}

// An answer's status: a Command Status's third byte, a Command Complete's
// sixth (its first return parameter); 0xFF when there is none.
uint8_t answer_status(const Bytes& e)
{
    if (e.size() >= 6 && e[0] == kelsim::kEvCommandComplete)
        return e[5];
    if (e.size() >= 6 && e[0] == kelsim::kEvCommandStatus)
        return e[2];
    return 0xFF;
}

class AmpOnAir : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kelsim::ScenarioConfig cfg;
        cfg.ap.channel = 1;   // the scripted access point elsewhere, silenced
        cfg.adapter_parameters = {{u"ampEnable", 1}};
        make(cfg, "amp_air");
        // The Bluetooth-side driver the PAL registers with, under the default
        // "ampFilterName".
        host_ = std::make_unique<kelsim::AmpHost>(u"\\Device\\KELAMPFL");
    }
    void TearDown() override
    {
        if (scenario_)
            scenario_->down();
        peer_on_air_.reset();
        host_.reset();
        CapturedScenarioTest::TearDown();
    }

    // The driver up, its PAL registered with the host's Bluetooth side and
    // its AMP available; the BT-AMP port made, its BSS down; the PAL's
    // address from its AMP_ASSOC.
    void bring_up()
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        ASSERT_TRUE(host_->ready()) << "the PAL registered and its AMP available";
        ASSERT_NO_FATAL_FAILURE(expect_bss_down()) << "the BT-AMP port is made at start";
        me_ = kelsim::assoc_address(host_->command(kelsim::kHciReadLocalAmpAssoc, {0, 0, 0, 0xF8, 0}));
        ASSERT_NE(sim_peers::Mac{}, me_);
    }
    // The peer on its channel; joining our BSS it asks for our SSID, and
    // its association request carries the RSN element.
    void put_peer_on_air(const std::string& ssid = "")
    {
        sim_peers::AmpPeerConfig c;
        c.channel = kPeerChannel;
        c.rsn = true;
        if (!ssid.empty())
            c.ssid = ssid;
        peer_ = std::make_unique<sim_peers::ScriptedAmpPeer>(c);
        peer_on_air_ = std::make_unique<sim_air::AmpPeerOnAir>(scenario_->air(), *peer_);
        peer_mac_ = c.mac;
    }

    // The peer's AMP_ASSOC as its host sends it over A2MP: its address, a
    // preferred channel list of its channel alone, PAL version and
    // capabilities.
    Bytes peer_assoc() const
    {
        Bytes a{1, 6, 0};
        a.insert(a.end(), peer_mac_.begin(), peer_mac_.end());
        const Bytes rest{2, 6, 0, 'X', 'X', 'X', kPeerChannel, 1, 20,   // country, one channel
                         5, 5, 0, 1, 0xFF, 0xFF, 0, 0,                   // PAL version
                         4, 4, 0, 0, 0, 0, 0};                          // PAL capabilities
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    // Create_Physical_Link (the host that started the link) or
    // Accept_Physical_Link with a dedicated AMP key, then the peer's
    // AMP_ASSOC written to the link: both answered with status 0.
    void open_link(uint16_t opcode)
    {
        Bytes params{kPhysical, 32, kKeyType};
        for (uint8_t i = 0; i < 32; i++)
            params.push_back((uint8_t)(0x40 + i));
        const Bytes opened = host_->command(opcode, params);
        EXPECT_EQ(kelsim::kEvCommandStatus, opened.empty() ? 0 : opened[0]) << hex(opened);
        EXPECT_EQ(0, answer_status(opened)) << hex(opened);
        const Bytes written =
            host_->command(kelsim::kHciWriteRemoteAmpAssoc, kelsim::write_assoc(kPhysical, peer_assoc()));
        EXPECT_EQ(0, answer_status(written)) << hex(written);
        ASSERT_EQ(7u, written.size());
        EXPECT_EQ(kPhysical, written[6]);
    }
    // The link ended: Disconnection Physical Link Complete and the Physical
    // Link Complete it was owed, both for the host's end (0x16).
    void expect_link_ended()
    {
        EXPECT_EQ((Bytes{kelsim::kEvDisconnPhysicalLinkComplete, 3, 0, kPhysical, kHciLocalHostEnded}),
                  host_->wait_event(kelsim::kEvDisconnPhysicalLinkComplete, 3000));
        EXPECT_EQ((Bytes{kelsim::kEvPhysicalLinkComplete, 2, kHciLocalHostEnded, kPhysical}),
                  host_->wait_event(kelsim::kEvPhysicalLinkComplete, 0));
    }

    // Runs until the condition holds, at most max_ms.
    template <class F>
    bool run_until(F done, int max_ms = 3000)
    {
        for (int t = 0; t < max_ms && !done(); t += 10)
            plat::run_for_ms(10);
        return done();
    }

    // The BT-AMP port's record through 0xFF800100, a query tools may make:
    // {1, port state, channel, RSSI, peers}, the peers' addresses behind.
    struct PortInfo {
        bool answered = false;
        uint16_t state = 0, channel = 0, peers = 0;
        std::vector<sim_peers::Mac> listed;
    };
    PortInfo port_info()
    {
        PortInfo p;
        std::vector<uint8_t> b(12 + 6 * 8, 0xEE);
        ULONG written = 0;
        if (scenario_->query_oid(0, OID_KEL_AMP_PORT_INFO, b, &written) != NDIS_STATUS_SUCCESS || written < 12)
            return p;
        const auto word = [&](size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); };
        p.answered = word(0) == 1;
        p.state = word(2);
        p.channel = word(4);
        p.peers = word(8);
        for (size_t at = 12; at + 6 <= written; at += 6) {
            sim_peers::Mac m;
            std::copy(b.begin() + at, b.begin() + at + 6, m.begin());
            p.listed.push_back(m);
        }
        return p;
    }
    // The BSS up on the peer's channel with the peer in it, or down (port
    // state 1, no peer).
    void expect_bss_with_peer()
    {
        const PortInfo p = port_info();
        ASSERT_TRUE(p.answered);
        EXPECT_EQ(2, p.state) << "the BSS is up";
        EXPECT_EQ(kPeerChannel, p.channel);
        EXPECT_EQ(1, p.peers);
        EXPECT_EQ(std::vector<sim_peers::Mac>{peer_mac_}, p.listed);
    }
    void expect_bss_down()
    {
        const PortInfo p = port_info();
        ASSERT_TRUE(p.answered);
        EXPECT_EQ(1, p.state) << "the BSS is down";
        EXPECT_EQ(0, p.peers);
        EXPECT_TRUE(p.listed.empty());
    }

    std::string tshark(const std::string& filter, const std::string& fields)
    {
        return kel_test::run_command("tshark -r " + pcap_path_ + " -Y '" + filter + "' -T fields " + fields +
                                     " 2>/dev/null");
    }
    // The driver's frames to the peer, by subtype, in order.
    std::string sent_to_peer(const std::string& subtypes)
    {
        return tshark("wlan.sa == " + mac_text(me_) + " && wlan.da == " + mac_text(peer_mac_) + " && (" + subtypes +
                          ")",
                      "-e wlan.fc.type_subtype");
    }
    // When the driver's first frame to the peer went on the air (0: none),
    // from the capture.
    uint64_t first_to_peer_us()
    {
        for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
            const std::vector<uint8_t> a1 = kel_test::addr_of(r.frame, 1), a2 = kel_test::addr_of(r.frame, 2);
            if (a1.size() == 6 && a2.size() == 6 && std::equal(a1.begin(), a1.end(), peer_mac_.begin()) &&
                std::equal(a2.begin(), a2.end(), me_.begin()))
                return r.time_us;
        }
        return 0;
    }

    std::unique_ptr<kelsim::AmpHost> host_;
    std::unique_ptr<sim_peers::ScriptedAmpPeer> peer_;
    std::unique_ptr<sim_air::AmpPeerOnAir> peer_on_air_;
    sim_peers::Mac me_{};
    sim_peers::Mac peer_mac_{};
};

// The host accepted the physical link: the PAL starts its BSS on the
// peer's channel and joins the peer's BSS (probe, authentication,
// association), then waits for the peer's first handshake message; the
// host's disconnection makes it leave with a deauthentication of reason 3,
// and once the peer is gone its BSS stops and the host is told.
TEST_F(AmpOnAir, TheJoiningSideProbesAuthenticatesAssociatesAndLeavesWithReasonThree)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    ASSERT_NO_FATAL_FAILURE(bring_up());
    put_peer_on_air();
    plat::run_for_ms(300);

    // From the host the port's private sets are refused.
    std::vector<uint8_t> add(peer_mac_.begin(), peer_mac_.end());
    add.push_back(1);
    EXPECT_EQ(NDIS_STATUS_INVALID_OID, scenario_->set_oid(0, OID_KEL_AMP_ADD_PEER, add, kAmpPort));
    EXPECT_TRUE(peer_->authenticated().empty());

    ASSERT_NO_FATAL_FAILURE(open_link(kelsim::kHciAcceptPhysicalLink));
    ASSERT_TRUE(run_until([&] { return !peer_->associated().empty(); })) << "the PAL joined the peer's BSS";
    EXPECT_EQ(std::vector<sim_peers::Mac>{me_}, peer_->associated());
    expect_bss_with_peer();
    plat::run_for_ms(300);
    // The accepting side is told of no channel, and nothing failed.
    EXPECT_EQ(std::vector<uint8_t>{}, host_->untaken());

    const Bytes status = host_->command(kelsim::kHciDisconnectPhysicalLink, {kPhysical, 0x13});
    EXPECT_EQ(0, answer_status(status)) << hex(status);
    expect_link_ended();
    expect_bss_down();
    EXPECT_EQ(std::vector<uint8_t>{}, host_->untaken());

    scenario_->down();
    expect_clean_air();
    // Beacons of the driver's BSS named after its address, on the peer's channel.
    EXPECT_NE("", tshark("wlan.fc.type_subtype == 8 && wlan.sa == " + mac_text(me_) + " && wlan.ssid == \"" +
                             amp_ssid(me_) + "\" && wlan_radio.channel == 6",
                         "-e frame.number"));
    // Probe request, authentication, association request, in that order;
    // then the deauthentication with reason 3.
    EXPECT_EQ("0x0004\n0x000b\n0x0000\n", sent_to_peer("wlan.fc.type_subtype == 4 || wlan.fc.type_subtype == 11 || "
                                                      "wlan.fc.type_subtype == 0"));
    EXPECT_EQ("0x0003\n", tshark("wlan.fc.type_subtype == 12 && wlan.sa == " + mac_text(me_),
                                 "-e wlan.fixed.reason_code"));
    // The accepting side opens no handshake: message 1 is the creator's.
    EXPECT_EQ("", tshark("llc.oui == 0x001958 && llc.bluetooth_pid == 0x0003 && wlan.sa == " + mac_text(me_),
                         "-e frame.number"));
}

// The host created the physical link: the PAL starts its BSS on the peer's
// channel, tells the host the channel, and waits; it takes the peer's
// authentication and association and opens the security handshake with
// message 1. The operating system then asks the station for an independent
// BSS, which stops the BT-AMP port: the peer's link ends before the BSS
// stops, and the host is told.
TEST_F(AmpOnAir, TheWaitingSideTakesThePeersRequests)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    ASSERT_NO_FATAL_FAILURE(bring_up());
    put_peer_on_air(amp_ssid(me_));

    ASSERT_NO_FATAL_FAILURE(open_link(kelsim::kHciCreatePhysicalLink));
    EXPECT_EQ((Bytes{kelsim::kEvChannelSelected, 1, kPhysical}),
              host_->wait_event(kelsim::kEvChannelSelected, 3000));
    // The link's AMP_ASSOC for the peer's host names the channel chosen.
    const Bytes link_assoc = host_->command(kelsim::kHciReadLocalAmpAssoc, {kPhysical, 0, 0, 0xF8, 0});
    EXPECT_EQ(me_, kelsim::assoc_address(link_assoc));
    const Bytes channels = kelsim::assoc_tlv(link_assoc, 2);
    ASSERT_GE(channels.size(), 6u) << hex(link_assoc);
    EXPECT_EQ((Bytes{kPeerChannel, 1, 0}), Bytes(channels.end() - 3, channels.end())) << hex(channels);
    // The peer's record already waits in its slot.
    expect_bss_with_peer();

    plat::run_for_ms(200);
    const uint64_t asked_us = (uint64_t)plat::now_us();
    peer_on_air_->send(peer_->authenticate_into(me_));
    plat::run_for_ms(100);
    peer_on_air_->send(peer_->associate(me_));
    ASSERT_TRUE(run_until([&] { return !peer_->assoc_answers().empty(); }));
    EXPECT_EQ(std::vector<uint16_t>{0}, peer_->auth_answers());
    EXPECT_EQ(std::vector<uint16_t>{0}, peer_->assoc_answers());
    expect_bss_with_peer();
    plat::run_for_ms(300);   // message 1 goes out; its first resend is 1.5 s away
    EXPECT_EQ(std::vector<uint8_t>{}, host_->untaken()) << "nothing failed";

    const uint64_t stop_us = (uint64_t)plat::now_us();
    EXPECT_EQ(NDIS_STATUS_SUCCESS,
              scenario_->set_oid(0, OID_DOT11_DESIRED_BSS_TYPE, {(uint8_t)kBssTypeIndependent, 0, 0, 0}));
    const uint64_t stopped_us = (uint64_t)plat::now_us();
    expect_link_ended();
    expect_bss_down();
    EXPECT_EQ(std::vector<uint8_t>{}, host_->untaken());

    scenario_->down();
    expect_clean_air();
    // The waiting side sent the peer nothing before its requests.
    EXPECT_LE(asked_us, first_to_peer_us());
    // After the association, message 1 of the PAL's handshake (OUI
    // 00-19-58, protocol 3) to the peer.
    EXPECT_EQ("0x008a\n", tshark("llc.oui == 0x001958 && llc.bluetooth_pid == 0x0003 && wlan.sa == " +
                                     mac_text(me_) + " && wlan.da == " + mac_text(peer_mac_),
                                 "-e wlan_rsna_eapol.keydes.key_info"));
    // The port's stop deauthenticated the peer (reason 3) while the OID
    // ran, and the BSS beacons no more once it returned.
    std::vector<uint64_t> deauths;
    uint64_t last_beacon_us = 0;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        const std::vector<uint8_t> a1 = kel_test::addr_of(r.frame, 1), a2 = kel_test::addr_of(r.frame, 2);
        if (a2.size() != 6 || !std::equal(a2.begin(), a2.end(), me_.begin()))
            continue;
        if (kel_test::mgmt_subtype_of(r.frame) == 8)
            last_beacon_us = r.time_us;
        if (kel_test::mgmt_subtype_of(r.frame) == kDeauthentication &&
            std::equal(a1.begin(), a1.end(), peer_mac_.begin()))
            deauths.push_back(r.time_us);
    }
    ASSERT_EQ(1u, deauths.size());
    EXPECT_LE(stop_us, deauths[0]);
    EXPECT_GE(stopped_us, deauths[0]);
    EXPECT_LT(last_beacon_us, stopped_us);
    EXPECT_EQ("0x0003\n", tshark("wlan.fc.type_subtype == 12 && wlan.sa == " + mac_text(me_),
                                 "-e wlan.fixed.reason_code"));
}

}  // namespace
