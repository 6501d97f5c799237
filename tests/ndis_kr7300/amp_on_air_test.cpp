// The whole driver on the simulated kr7300 as a Bluetooth high-speed AMP,
// against the scripted AMP peer on the air. The installation switches the
// PAL on ("ampEnable"); the driver starts it and the PAL has its BT-AMP port
// made (port 100). The run takes the physical-link machine's place and
// calls the PAL's operations as the machine does, which send
// the port's private requests through the driver's own OID path (from the
// host they are refused). What the PAL is told comes back as its
// 802.11-side reports; what goes on the air is read back with tshark.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ndis/btamp/amp_bt_transport.h"
#include "ndis/mp_oid_ids.h"
#include "pal/pal_types.h"
#include "platform/host/host_bt.h"
#include "platform/sim_control.h"
#include "sim/air/amp_peer_on_air.h"
#include "tests/fakes/fake_pal.h"
#include "tests/support/scenario_fixture.h"

namespace {

using kel_fake::pal_fake;

// PAL report codes.
constexpr uint32_t kPortCreated = 0, kBssStarted = 3, kLinkDown = 12, kLinkResult = 13, kBssStopped = 5;
constexpr uint8_t kPeerChannel = 6;

std::string mac_text(const uint8_t* m)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

std::string amp_ssid(const uint8_t* m)
{
    char t[22];
    std::snprintf(t, sizeof t, "AMP-%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

class AmpOnAir : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kel_fake::reset_pal_fake();
        kelsim::ScenarioConfig cfg;
        cfg.ap.channel = 1;   // the scripted access point elsewhere, silenced
        cfg.adapter_parameters = {{u"ampEnable", 1}};
        make(cfg, "amp_air");
        // The Bluetooth-side driver the PAL registers with.
        bt_ = std::make_unique<host::BtSide>(u"\\Device\\KELAMPFL", AMP_BT_CLASS_NORMAL);
        bt_->plug();
        link_ = std::make_unique<PAL_PHYS_LINK>();
        std::memset(link_.get(), 0, sizeof *link_);
    }
    void TearDown() override
    {
        peer_on_air_.reset();
        bt_.reset();
        CapturedScenarioTest::TearDown();
        kel_fake::reset_pal_fake();
    }

    // The driver up with its PAL and the PAL's port made: the port's
    // address from the creation report.
    void bring_up()
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        ASSERT_TRUE(wait_for(kPortCreated)) << "the PAL's port is made at start";
        const std::vector<uint8_t> r = report(kPortCreated);
        EXPECT_EQ(0, r[PAL_EV_FAILED]);
        uint32_t port = 0;
        std::memcpy(&port, &r[PAL_EV_PORT], 4);
        EXPECT_EQ(100u, port);
        std::memcpy(me_, &r[PAL_EV_ADDR], 6);
        // The PAL's context, from the transport the PAL registered.
        ASSERT_TRUE(bt_->registered());
        context_ = ((AMP_BT_TRANSPORT*)bt_->registered_context())->context;
        ASSERT_NE(nullptr, context_);
        link_->context = context_;
        link_->channel_choice[4] = kPeerChannel;
    }
    // Joining our BSS the peer asks for our SSID; the BSS asks for RSN.
    void put_peer_on_air(const std::string& ssid = "")
    {
        sim_peers::AmpPeerConfig c;
        c.channel = kPeerChannel;
        c.rsn = true;
        if (!ssid.empty())
            c.ssid = ssid;
        peer_ = std::make_unique<sim_peers::ScriptedAmpPeer>(c);
        peer_on_air_ = std::make_unique<sim_air::AmpPeerOnAir>(scenario_->air(), *peer_);
        std::memcpy(peer_mac_, c.mac.data(), 6);
        link_->remote_addr = peer_mac_;
    }

    // Reports with the code so far.
    size_t reports(uint32_t code)
    {
        size_t n = 0;
        for (uint32_t c : pal_fake().reports)
            n += c == code;
        return n;
    }
    // The last report with the code (its 376 bytes).
    const std::vector<uint8_t>& report(uint32_t code)
    {
        for (size_t i = pal_fake().reports.size(); i-- > 0;)
            if (pal_fake().reports[i] == code)
                return pal_fake().report_records[i];
        static const std::vector<uint8_t> none(PAL_80211_EVENT_SIZE, 0xEE);
        return none;
    }
    // Runs until a further report with the code has come (the PAL's
    // worker takes one message per 50 ms), at most max_ms.
    bool wait_for(uint32_t code, int max_ms = 3000)
    {
        const size_t before = seen_[code];
        for (int t = 0; t < max_ms; t += 10) {
            if (reports(code) > before) {
                seen_[code] = reports(code);
                return true;
            }
            plat::run_for_ms(10);
        }
        return false;
    }

    // The BT-AMP port's state through 0xFF800100, a query tools may make:
    // {1, port state, channel, RSSI, peers}.
    std::vector<uint16_t> port_info()
    {
        std::vector<uint16_t> b(16, 0xEEEE);
        NDIS_OID_REQUEST r{};
        r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof r};
        r.RequestType = NdisRequestQueryInformation;
        r.DATA.QUERY_INFORMATION.Oid = OID_KEL_AMP_PORT_INFO;
        r.DATA.QUERY_INFORMATION.InformationBuffer = b.data();
        r.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)(b.size() * 2);
        if (scenario_->host().oid_request(scenario_->adapter(), &r) != NDIS_STATUS_SUCCESS)
            return {};
        b.resize(5);
        return b;
    }
    // The same private set from the host, as an application would send it.
    NDIS_STATUS set_from_host(ULONG oid, std::vector<uint8_t> b)
    {
        NDIS_OID_REQUEST r{};
        r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof r};
        r.RequestType = NdisRequestSetInformation;
        r.PortNumber = 100;
        r.DATA.SET_INFORMATION.Oid = oid;
        r.DATA.SET_INFORMATION.InformationBuffer = b.data();
        r.DATA.SET_INFORMATION.InformationBufferLength = (UINT)b.size();
        return scenario_->host().oid_request(scenario_->adapter(), &r);
    }

    // The BSS up on the peer's channel: the start report, port state 2.
    void start_bss()
    {
        ASSERT_FALSE(context_->ops->start_bss(context_, link_.get()));
        ASSERT_TRUE(wait_for(kBssStarted));
        EXPECT_EQ(0, report(kBssStarted)[PAL_EV_FAILED]);
        const std::vector<uint16_t> info = port_info();
        ASSERT_EQ(5u, info.size());
        EXPECT_EQ(2, info[1]) << "the BSS is up";
        EXPECT_EQ(kPeerChannel, info[2]);
    }
    // The peer's link up: report 13 for the peer, link flag 1.
    void expect_link_up()
    {
        ASSERT_TRUE(wait_for(kLinkResult));
        const std::vector<uint8_t> r = report(kLinkResult);
        EXPECT_EQ(0, r[PAL_EV_FAILED]);
        EXPECT_EQ(0, std::memcmp(&r[PAL_EV_ADDR], peer_mac_, 6));
        EXPECT_EQ(1, r[PAL_EV_LINK_FLAG]);
        const std::vector<uint16_t> info = port_info();
        ASSERT_EQ(5u, info.size());
        EXPECT_EQ(1, info[4]) << "one peer";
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

    std::unique_ptr<sim_peers::ScriptedAmpPeer> peer_;
    std::unique_ptr<sim_air::AmpPeerOnAir> peer_on_air_;
    std::unique_ptr<PAL_PHYS_LINK> link_;
    PAL_CONTEXT* context_ = nullptr;
    std::unique_ptr<host::BtSide> bt_;
    uint8_t me_[6] = {};
    uint8_t peer_mac_[6] = {};
    size_t seen_[32] = {};
};

// This side accepted the physical link: it joins the peer's BSS (probe,
// authentication, association), and removing the peer deauthenticates it
// with reason 3 and ends the link with reason 2; the BSS then stops.
TEST_F(AmpOnAir, TheJoiningSideProbesAuthenticatesAssociatesAndLeavesWithReasonThree)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    bring_up();
    put_peer_on_air();
    start_bss();
    plat::run_for_ms(300);

    // From the host the port's private sets are refused.
    EXPECT_EQ(NDIS_STATUS_INVALID_OID,
              set_from_host(OID_KEL_AMP_ADD_PEER, {peer_mac_[0], peer_mac_[1], peer_mac_[2], peer_mac_[3],
                                                   peer_mac_[4], peer_mac_[5], 1}));
    EXPECT_TRUE(peer_->authenticated().empty());

    link_->initiator = 0;
    ASSERT_FALSE(context_->ops->add_peer(context_, link_.get()));
    expect_link_up();
    const sim_peers::Mac me{me_[0], me_[1], me_[2], me_[3], me_[4], me_[5]};
    EXPECT_EQ(std::vector<sim_peers::Mac>{me}, peer_->associated());

    ASSERT_FALSE(context_->ops->remove_peer(context_, link_.get()));
    ASSERT_TRUE(wait_for(kLinkDown));
    const std::vector<uint8_t> down = report(kLinkDown);
    EXPECT_EQ(0, std::memcmp(&down[PAL_EV_ADDR], peer_mac_, 6));
    EXPECT_EQ(2, down[PAL_EV_REASON] | (down[PAL_EV_REASON + 1] << 8));

    ASSERT_FALSE(context_->ops->stop_bss(context_));
    ASSERT_TRUE(wait_for(kBssStopped));
    EXPECT_EQ(0, report(kBssStopped)[PAL_EV_FAILED]);
    const std::vector<uint16_t> info = port_info();
    ASSERT_EQ(5u, info.size());
    EXPECT_EQ(1, info[1]) << "the BSS is down";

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
    EXPECT_EQ("0x0003\n", tshark("wlan.fc.type_subtype == 12 && wlan.sa == " + mac_text(me_), "-e wlan.fixed.reason_code"));
}

// This side created the physical link: it waits in its BSS, takes the
// peer's authentication and association, and the link comes up; stopping
// the BSS ends the link first.
TEST_F(AmpOnAir, TheWaitingSideTakesThePeersRequests)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    bring_up();
    put_peer_on_air(amp_ssid(me_));
    start_bss();

    link_->initiator = 1;
    ASSERT_FALSE(context_->ops->add_peer(context_, link_.get()));
    plat::run_for_ms(200);
    EXPECT_EQ(0u, reports(kLinkResult));
    EXPECT_EQ("", sent_to_peer("wlan.fc.type == 0")) << "the waiting side sends nothing first";

    const sim_peers::Mac me{me_[0], me_[1], me_[2], me_[3], me_[4], me_[5]};
    peer_on_air_->send(peer_->authenticate_into(me));
    plat::run_for_ms(100);
    peer_on_air_->send(peer_->associate(me));
    expect_link_up();
    EXPECT_EQ(std::vector<uint16_t>{0}, peer_->auth_answers());
    EXPECT_EQ(std::vector<uint16_t>{0}, peer_->assoc_answers());

    ASSERT_FALSE(context_->ops->stop_bss(context_));
    ASSERT_TRUE(wait_for(kBssStopped));
    ASSERT_TRUE(wait_for(kLinkDown)) << "the link ended with the BSS";
    const std::vector<uint8_t> down = report(kLinkDown);
    EXPECT_EQ(2, down[PAL_EV_REASON] | (down[PAL_EV_REASON + 1] << 8));

    scenario_->down();
    expect_clean_air();
}

}  // namespace
