// Two adapters of the whole driver, each on its own simulated kr7300, on
// one air: the test plays each adapter's Wi-Fi Direct device port (a
// protocol object on its radio, its requests, the events it is told of and
// the duplicated contexts it answers from). A is discoverable (listen state
// 2 on channel 6); B runs an auto discovery for A's device address and finds
// it through A's probe responses; B's GO Negotiation Request reaches A, A
// answers (intent 7), B confirms; every completion is 0, nothing is left
// behind, and tshark decodes every frame of the air.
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
#include "tools/kelsim/scenario.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_disc.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

// One device port as the test plays it.
struct Port {
    ieee80211_p2p_prot* prot = nullptr;
    std::vector<uint32_t> disc_done;
    std::vector<std::pair<uint32_t, uint32_t>> tx_done;   // (frame type, status)
    std::vector<uint32_t> rx_types;                       // frame types indicated
    std::vector<ieee80211_p2p_rx_context*> kept;          // duplicated contexts
    std::vector<uint8_t> peer_token;                      // dialog token of each kept context
    uint8_t conf_status = 0xFF;
    std::vector<std::unique_ptr<p2p_tx_action_params>> replies;
};

void on_event(void* arg, const void* event)
{
    auto* port = (Port*)arg;
    const uint32_t type = *(const uint32_t*)event;
    if (type == IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL) {
        port->disc_done.push_back(((const p2p_prot_disc_compl_event*)event)->status);
    } else if (type == IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL) {
        const auto* ev = (const p2p_tx_compl_event*)event;
        const bool scan_addr = ev->frame_type == P2P_TX_PROV_DISC_REQ || ev->frame_type == P2P_TX_INVITE_REQ;
        port->tx_done.push_back({ev->frame_type, scan_addr ? ev->u.with_scan_addr.status : ev->u.plain.status});
    } else if (type == IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME) {
        const auto* ind = (const p2p_rx_frame_indication*)event;
        port->rx_types.push_back(ind->frame_type);
        if (ind->frame_type == P2P_TX_GO_NEG_REQ || ind->frame_type == P2P_TX_GO_NEG_RESP) {
            port->kept.push_back(wlan_p2p_prot_dup_req_context(port->prot, ind->u.go_neg.rx_context));
            port->peer_token.push_back(ind->u.go_neg.dialog_token);
        } else if (ind->frame_type == P2P_TX_GO_NEG_CONF) {
            port->conf_status = ind->u.go_neg_conf.status;
        }
    }
}

std::string mac(const uint8_t* a)
{
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}

const uint8_t kPri[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
// The OS layer's WSC element of probe requests and responses.
const uint8_t kWsc[] = {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x3A, 0x00, 0x01, 0x00};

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
    void open(Port& port, size_t adapter, uint8_t listen_chan, const char* name)
    {
        auto* ic = (ieee80211_radio*)scenario_->port(adapter)->DeviceHandle;
        ASSERT_NE(nullptr, ic);
        ic->ic_p2p_listen_chan = listen_chan;
        ic->ic_p2p_on_chan_time = 200;   // "WfdOnChanTime"
        port.prot = wlan_p2p_prot_create(ic, nullptr, &port, on_event);
        ASSERT_NE(nullptr, port.prot);
        plat::run_for_ms(10);
        ieee80211_vap_set_started(port.prot->vap);
        ASSERT_EQ(0, wlan_p2p_prot_set_param_array(port.prot, WLAN_P2P_PROT_DEVICE_NAME, (uint8_t*)name,
                                                   (uint32_t)strlen(name)));
        ASSERT_EQ(0, wlan_p2p_prot_set_param_array(port.prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, (uint8_t*)kPri, 8));
        ASSERT_EQ(0, wlan_p2p_prot_set_param(port.prot, WLAN_P2P_PROT_WPS_CONFIG_METHODS, 0x0188));
        ASSERT_EQ(0, wlan_p2p_prot_set_appie(port.prot, IEEE80211_FRAME_TYPE_PROBEREQ, kWsc, sizeof(kWsc)));
        ASSERT_EQ(0, wlan_p2p_prot_set_appie(port.prot, IEEE80211_FRAME_TYPE_PROBERESP, kWsc, sizeof(kWsc)));
    }
    void close(Port& port)
    {
        for (auto* ctx : port.kept) {
            if (!ctx)
                continue;
            p2p_os_reply_head head{P2P_TX_GO_NEG_RESP, ctx};
            wlan_p2p_prot_free_req_context(port.prot, &head);
        }
        port.kept.clear();
        wlan_p2p_prot_stop(port.prot, IEEE80211_SCAN_CANCEL_SYNC);
        plat::run_for_ms(10);
        wlan_p2p_prot_delete(port.prot);
        port.prot = nullptr;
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
    Port a, b;
    open(a, 0, 6, "kel-A");
    open(b, 1, 11, "kel-B");
    uint8_t a_addr[6], b_addr[6];   // the device addresses outlive the objects
    memcpy(a_addr, a.prot->vap->iv_myaddr, 6);
    memcpy(b_addr, b.prot->vap->iv_myaddr, 6);

    // A is discoverable on channel 6.
    ASSERT_EQ(0, wlan_p2p_prot_set_param(a.prot, WLAN_P2P_PROT_LISTEN_STATE, 2));
    plat::run_for_ms(20);
    EXPECT_EQ(1u, a.prot->is_discoverable);

    // B looks for A's device address (auto, mask 1, 5 s).
    p2p_device_filter want{};
    memcpy(want.dev_addr, a_addr, 6);
    want.bitmask = P2P_FILTER_DEVICE;
    p2p_disc_request req{};
    req.disc_type = disc_type_auto;
    req.timeout = 5000;
    req.filters = &want;
    req.num_filters = 1;
    ASSERT_EQ(0, wlan_p2p_prot_disc_scan_request(b.prot, &req));
    ASSERT_TRUE(run_until([&] { return !b.disc_done.empty(); }, 5500));
    EXPECT_EQ(0u, b.disc_done[0]) << "A found";
    uint32_t freq = 0;
    ASSERT_EQ(1, find_p2p_device_listen_freq(b.prot, a_addr, &freq));
    EXPECT_EQ(2437u, freq) << "A's listen channel";

    // B's GO Negotiation Request (intent 3) to A.
    p2p_tx_action_params gon{};
    gon.frame_type = P2P_TX_GO_NEG_REQ;
    gon.prot = b.prot;
    gon.u.req.dialog_token = 0x41;
    memcpy(gon.u.req.peer_addr, a_addr, 6);
    gon.u.req.timeout_ms = 2000;
    gon.u.req.u.go_neg.go_intent = (3 << 1) | 1;
    gon.u.req.u.go_neg.go_config_timeout = 100;
    gon.u.req.u.go_neg.client_config_timeout = 20;
    memcpy(gon.u.req.u.go_neg.intended_addr, b_addr, 6);
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(b.prot, &gon));
    ASSERT_TRUE(run_until([&] { return !a.kept.empty(); }, 2000)) << "A indicates B's request";
    ASSERT_NE(nullptr, a.kept[0]);
    EXPECT_EQ(1u, a.kept[0]->frame_valid);
    EXPECT_EQ(0x41, a.peer_token[0]);

    // A answers from its duplicate: intent 7, A becomes the group owner.
    p2p_tx_action_params resp{};
    resp.frame_type = P2P_TX_GO_NEG_RESP;
    resp.prot = a.prot;
    memcpy(resp.u.reply.peer_addr, b_addr, 6);
    resp.u.reply.dialog_token = a.peer_token[0];
    resp.u.reply.rx_context = a.kept[0];
    resp.u.reply.timeout_ms = 2000;
    auto& rp = resp.u.reply.u.go_neg_resp;
    rp.status = 0;
    rp.go_intent = 7 << 1;
    rp.go_config_timeout = 100;
    rp.client_config_timeout = 20;
    memcpy(rp.intended_addr, a_addr, 6);
    rp.group_capab = 0x01;
    rp.we_are_GO = 1;   // the port decides from the two intents
    memcpy(rp.grp_id.dev_addr, a_addr, 6);
    rp.grp_id.ssid_len = 9;
    memcpy(rp.grp_id.ssid, "DIRECT-kA", 9);
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_reply_fr(a.prot, &resp));
    ASSERT_TRUE(run_until([&] { return !b.kept.empty(); }, 2000)) << "B indicates A's response";
    ASSERT_NE(nullptr, b.kept[0]);
    EXPECT_EQ(1u, b.kept[0]->frame_valid);
    EXPECT_NE(nullptr, b.kept[0]->msg.operating_channel) << "the group owner names its channel";
    EXPECT_NE(nullptr, b.kept[0]->msg.status);

    // B confirms from its duplicate.
    p2p_tx_action_params conf{};
    conf.frame_type = P2P_TX_GO_NEG_CONF;
    conf.prot = b.prot;
    memcpy(conf.u.reply.peer_addr, a_addr, 6);
    conf.u.reply.dialog_token = b.peer_token[0];
    conf.u.reply.rx_context = b.kept[0];
    conf.u.reply.timeout_ms = 2000;
    auto& cp = conf.u.reply.u.go_neg_conf;
    cp.status = 0;
    memcpy(cp.grp_id.dev_addr, a_addr, 6);
    cp.grp_id.ssid_len = 9;
    memcpy(cp.grp_id.ssid, "DIRECT-kA", 9);
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_reply_fr(b.prot, &conf));
    ASSERT_TRUE(run_until([&] { return a.conf_status != 0xFF; }, 2000)) << "A indicates the confirmation";
    EXPECT_EQ(0, a.conf_status);
    run_until([&] { return b.tx_done.size() >= 2 && !a.tx_done.empty(); }, 2000);
    ASSERT_EQ(2u, b.tx_done.size());
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_GO_NEG_REQ, 0u), b.tx_done[0]);
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_GO_NEG_CONF, 0u), b.tx_done[1]);
    ASSERT_EQ(1u, a.tx_done.size());
    EXPECT_EQ(std::make_pair((uint32_t)P2P_TX_GO_NEG_RESP, 0u), a.tx_done[0]);
    EXPECT_EQ(std::vector<uint32_t>({P2P_TX_GO_NEG_REQ, P2P_TX_GO_NEG_CONF}), a.rx_types);
    EXPECT_EQ(std::vector<uint32_t>({P2P_TX_GO_NEG_RESP}), b.rx_types);

    // A stops listening before its object goes (deleting it while a listen is
    // under way leaves a timer behind: noted, not this test's subject).
    ASSERT_EQ(0, wlan_p2p_prot_set_param(a.prot, WLAN_P2P_PROT_LISTEN_STATE, 0));
    plat::run_for_ms(1000);
    close(a);
    close(b);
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
