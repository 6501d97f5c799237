// Two adapters of the whole driver, each on its own simulated kr7300, on
// one air: the runner's P2P steps (kelsim::P2pPort) play each adapter's
// Wi-Fi Direct device port (a protocol object on its radio, its requests,
// the events it is told of and the duplicated contexts it answers from).
// A is discoverable (listen state 2 on channel 6); B runs an auto discovery for A's device address and finds
// it through A's probe responses; B's GO Negotiation Request reaches A, A
// answers (intent 7), B confirms; every completion is 0, nothing is left
// behind (A's object deleted while it listens), and tshark decodes every
// frame of the air.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tests/ndis_kr7300/p2p_port.h"
#include "tools/kelsim/scenario.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

std::string mac(const uint8_t* a)
{
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}

class P2pTwoDrivers : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_ = "/tmp/kel_p2p_two_drivers_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig cfg;
        cfg.pcap_path = pcap_;
        cfg.adapters = 2;
        scenario_ = std::make_unique<kelsim::Scenario>(cfg);
    }
    void TearDown() override
    {
        scenario_.reset();
        if (!getenv("KEL_KEEP_PCAP"))
            std::remove(pcap_.c_str());
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    void open(kelsim::P2pPort& port, size_t adapter, uint8_t listen_chan, const char* name)
    {
        auto* ic = (ieee80211_radio*)scenario_->port(adapter)->DeviceHandle;
        ASSERT_NE(nullptr, ic);
        ic->ic_p2p_listen_chan = listen_chan;
        ASSERT_TRUE(port.open(*scenario_, adapter, name));
    }
    template <typename Pred>
    bool run_until(Pred done, int ms)
    {
        for (int t = 0; t < ms && !done(); t++)
            plat::run_for_ms(1);
        return done();
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    std::string pcap_;
    size_t baseline_ = 0;
};

TEST_F(P2pTwoDrivers, DiscoveryAndGroupOwnerNegotiationBetweenTwoAdapters)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    ASSERT_TRUE(scenario_->up().ok());
    kelsim::P2pPort a, b;
    open(a, 0, 6, "kel-A");
    open(b, 1, 11, "kel-B");
    uint8_t a_addr[6], b_addr[6];   // the device addresses outlive the objects
    memcpy(a_addr, a.address(), 6);
    memcpy(b_addr, b.address(), 6);

    // A is discoverable on channel 6.
    ASSERT_EQ(0, a.set_param(WLAN_P2P_PROT_LISTEN_STATE, 2));
    plat::run_for_ms(20);
    EXPECT_EQ(1u, a.prot()->is_discoverable);

    // B looks for A's device address (auto, mask 1, 5 s).
    ASSERT_EQ(0, b.discover(a_addr, P2P_FILTER_DEVICE, 5000, disc_type_auto));
    ASSERT_TRUE(run_until([&] { return !b.disc_done.empty(); }, 5500));
    EXPECT_EQ(0u, b.disc_done[0]) << "A found";
    uint32_t freq = 0;
    ASSERT_EQ(1, find_p2p_device_listen_freq(b.prot(), a_addr, &freq));
    EXPECT_EQ(2437u, freq) << "A's listen channel";

    // B's GO Negotiation Request (intent 3) to A.
    p2p_tx_action_params& gon = b.request(P2P_TX_GO_NEG_REQ, a_addr, 0x41, 2000);
    gon.u.req.u.go_neg.go_intent = (3 << 1) | 1;
    ASSERT_EQ(0, b.send(gon));
    auto indicated = [](kelsim::P2pPort& p, uint32_t type) { return [&p, type] { return !p.indicated_of(type).empty(); }; };
    ASSERT_TRUE(run_until(indicated(a, P2P_TX_GO_NEG_REQ), 2000)) << "A indicates B's request";
    const kelsim::P2pPort::Indicated req = *a.indicated_of(P2P_TX_GO_NEG_REQ)[0];
    ASSERT_NE(nullptr, req.ctx);
    EXPECT_EQ(1u, req.ctx->frame_valid);
    EXPECT_EQ(0x41, req.token);

    // A answers from its duplicate: intent 7, A becomes the group owner.
    p2p_tx_action_params& resp = a.reply(P2P_TX_GO_NEG_RESP, req, 2000);
    EXPECT_EQ(1u, resp.u.reply.u.go_neg_resp.we_are_GO);
    ASSERT_EQ(0, a.send(resp));
    ASSERT_TRUE(run_until(indicated(b, P2P_TX_GO_NEG_RESP), 2000)) << "B indicates A's response";
    const kelsim::P2pPort::Indicated got = *b.indicated_of(P2P_TX_GO_NEG_RESP)[0];
    ASSERT_NE(nullptr, got.ctx);
    EXPECT_EQ(1u, got.ctx->frame_valid);
    EXPECT_NE(nullptr, got.ctx->msg.operating_channel) << "the group owner names its channel";
    EXPECT_NE(nullptr, got.ctx->msg.status);
    ASSERT_NE(nullptr, got.ctx->msg.group_id);

    // B confirms from its duplicate, naming A's group.
    ASSERT_EQ(0, b.send(b.reply(P2P_TX_GO_NEG_CONF, got, 2000)));
    ASSERT_TRUE(run_until(indicated(a, P2P_TX_GO_NEG_CONF), 2000)) << "A indicates the confirmation";
    EXPECT_EQ(0u, a.indicated_of(P2P_TX_GO_NEG_CONF)[0]->status);
    run_until([&] { return b.completed.size() >= 2 && !a.completed.empty(); }, 2000);
    ASSERT_EQ(2u, b.completed.size());
    EXPECT_EQ((uint32_t)P2P_TX_GO_NEG_REQ, b.completed[0].frame_type);
    EXPECT_EQ((uint32_t)P2P_TX_GO_NEG_CONF, b.completed[1].frame_type);
    ASSERT_EQ(1u, a.completed.size());
    EXPECT_EQ((uint32_t)P2P_TX_GO_NEG_RESP, a.completed[0].frame_type);
    for (const auto* p : {&a, &b})
        for (const auto& c : p->completed)
            EXPECT_EQ(0u, c.status) << kelsim::p2p_frame_type_name(c.frame_type);
    ASSERT_EQ(2u, a.indicated.size());
    EXPECT_EQ((uint32_t)P2P_TX_GO_NEG_REQ, a.indicated[0].frame_type);
    EXPECT_EQ((uint32_t)P2P_TX_GO_NEG_CONF, a.indicated[1].frame_type);
    ASSERT_EQ(1u, b.indicated.size());

    // A's object goes while it is still discoverable and listening.
    a.close();
    b.close();
    plat::run_for_ms(200);
    EXPECT_TRUE(scenario_->down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The air: nothing malformed; probes with P2P and WSC elements; the
    // three negotiation frames.
    EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_)) << "malformed or expert errors on the air";
    auto count = [&](const std::string& filter) {
        return kel_test::run_lines("tshark -r " + pcap_ + " -Y '" + filter + "' -T fields -e frame.number 2>/dev/null")
            .size();
    };
    const std::string p2p_and_wsc = " && wps.version && wlan.tag.oui == 0x506f9a";
    EXPECT_GT(count("wlan.fc.type_subtype == 4 && wlan.sa == " + mac(b_addr) + p2p_and_wsc), 0u)
        << "B's probe requests carry P2P and WSC elements";
    EXPECT_GT(count("wlan.fc.type_subtype == 5 && wlan.sa == " + mac(a_addr) + p2p_and_wsc), 0u)
        << "A's probe responses carry P2P and WSC elements";
    const std::vector<std::string> actions = kel_test::run_lines(
        "tshark -r " + pcap_ + " -Y 'wifi_p2p.public_action.subtype' -T fields "
                              "-e wifi_p2p.public_action.subtype 2>/dev/null");
    std::set<std::string> kinds(actions.begin(), actions.end());
    EXPECT_EQ(std::set<std::string>({"0", "1", "2"}), kinds);
}

}  // namespace
