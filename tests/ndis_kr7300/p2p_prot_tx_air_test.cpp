// The whole driver on the simulated kr7300 sending Wi-Fi Direct action
// frames to a scripted peer on its listen channel 1: the test plays the
// Wi-Fi Direct device port (a protocol object on the adapter's radio, its
// send requests and completion events). A SOCIAL scan puts the peer in the
// scan table; a GO Negotiation Request, a Provision Discovery Request and an
// Invitation Request each go out on 2412 MHz, are acknowledged by the peer
// and complete with status 0. With the peer gone from channel 1, the
// attempts alternate a listen on the own channel 6 and new periods on 2412
// until the request's time is up (0xC0000001), each period on 2412 as long
// as the adapter's "WfdOnChanTime" says. Nothing is left behind;
// tshark decodes every frame of the air.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/sim_control.h"
#include "sim/air/p2p_device_on_air.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_tx.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

constexpr ULONG kOnChanMs = 150;   // "WfdOnChanTime", other than its default

struct Completion {
    uint32_t frame_type;
    uint32_t status;
    uint8_t token;
};

std::vector<Completion> g_done;

void on_prot_event(void*, const void* event)
{
    const auto* ev = (const p2p_tx_compl_event*)event;
    if (ev->type != IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL)
        return;
    const bool scan_addr = ev->frame_type == P2P_TX_PROV_DISC_REQ || ev->frame_type == P2P_TX_INVITE_REQ;
    g_done.push_back({ev->frame_type, scan_addr ? ev->u.with_scan_addr.status : ev->u.plain.status,
                      scan_addr ? ev->u.with_scan_addr.dialog_token : ev->u.plain.dialog_token});
}

class P2pProtTxOnAir : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        g_done.clear();
        baseline_ = plat::outstanding_allocations();
        pcap_ = "/tmp/kel_p2p_prot_tx_air_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig cfg;
        cfg.pcap_path = pcap_;
        cfg.adapter_parameters.push_back({u"WfdOnChanTime", kOnChanMs});
        scenario_ = std::make_unique<kelsim::Scenario>(cfg);
    }
    void TearDown() override
    {
        peer_on_air_.reset();
        scenario_.reset();
        std::remove(pcap_.c_str());
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    // The port's send request to the peer.
    p2p_tx_action_params request(uint32_t type, uint8_t token, uint32_t timeout_ms)
    {
        p2p_tx_action_params p{};
        p.frame_type = type;
        p.prot = prot_;
        p.u.req.dialog_token = token;
        std::memcpy(p.u.req.peer_addr, peer_.config().mac.data(), 6);
        p.u.req.timeout_ms = timeout_ms;
        if (type == P2P_TX_GO_NEG_REQ) {
            p.u.req.u.go_neg.go_intent = (7 << 1) | 1;
            p.u.req.u.go_neg.go_config_timeout = 100;
            p.u.req.u.go_neg.client_config_timeout = 20;
            std::memcpy(p.u.req.u.go_neg.intended_addr, prot_->vap->iv_myaddr, 6);
        }
        if (type == P2P_TX_INVITE_REQ) {
            auto& g = p.u.req.u.invit.grp_id;
            std::memcpy(g.dev_addr, prot_->vap->iv_myaddr, 6);
            g.ssid_len = 9;
            std::memcpy(g.ssid, "DIRECT-kw", 9);
        }
        return p;
    }
    // The peer answers our probe requests while the driver scans.
    void answer_probes(int ms)
    {
        for (int t = 0; t < ms; t += 2) {
            const auto& heard = peer_.heard();
            for (; seen_ < heard.size(); seen_++) {
                const sim_peers::Frame& f = heard[seen_];
                if (f.size() >= 24 && f[0] == 0x40 && std::memcmp(&f[10], prot_->vap->iv_myaddr, 6) == 0) {
                    sim_peers::Mac to;
                    std::memcpy(to.data(), &f[10], 6);
                    peer_on_air_->send(peer_.probe_response(to, (uint64_t)plat::now_ms() * 1000));
                }
            }
            plat::run_for_ms(2);
        }
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    sim_peers::P2pDeviceConfig peer_config_ = [] {
        sim_peers::P2pDeviceConfig c;
        c.listen_channel = 1;
        return c;
    }();
    sim_peers::ScriptedP2pDevice peer_{peer_config_};
    std::unique_ptr<sim_air::P2pDeviceOnAir> peer_on_air_;
    ieee80211_p2p_prot* prot_ = nullptr;
    size_t seen_ = 0;
    std::string pcap_;
    size_t baseline_ = 0;
};

TEST_F(P2pProtTxOnAir, RequestsReachThePeerOnItsListenChannelAndFailOnceItIsGone)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    ASSERT_TRUE(scenario_->up().ok());
    auto* ic = (ieee80211_radio*)scenario_->port()->DeviceHandle;
    ASSERT_NE(nullptr, ic);
    ic->ic_p2p_listen_chan = 6;
    prot_ = wlan_p2p_prot_create(ic, nullptr, nullptr, on_prot_event);
    ASSERT_NE(nullptr, prot_);
    plat::run_for_ms(10);
    ieee80211_vap_set_started(prot_->vap);
    uint8_t name[] = "kelwifi";
    ASSERT_EQ(0, wlan_p2p_prot_set_param_array(prot_, WLAN_P2P_PROT_DEVICE_NAME, name, 7));

    // An earlier SOCIAL scan finds the peer listening on channel 1.
    peer_on_air_ = std::make_unique<sim_air::P2pDeviceOnAir>(scenario_->air(), peer_, 2412);
    static const wlan_ssid_entry kWildcard = {7, {'D', 'I', 'R', 'E', 'C', 'T', '-'}};
    prot_->scan_ctx.scan_ssid = &kWildcard;
    ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&prot_->scan_ctx, P2P_PROT_SCAN_TYPE_SOCIAL, nullptr));
    answer_probes(800);
    uint32_t freq = 0;
    ASSERT_EQ(1, find_p2p_device_listen_freq(prot_, peer_.config().mac.data(), &freq));
    ASSERT_EQ(2412u, freq);

    // GO Negotiation, Provision Discovery and Invitation Requests.
    struct Send {
        uint32_t type;
        uint8_t token;
        uint8_t subtype;
    } sends[] = {{P2P_TX_GO_NEG_REQ, 0x31, 0}, {P2P_TX_PROV_DISC_REQ, 0x32, 7}, {P2P_TX_INVITE_REQ, 0x33, 3}};
    std::vector<p2p_tx_action_params> params;
    params.reserve(4);
    for (const auto& s : sends) {
        params.push_back(request(s.type, s.token, 2000));
        ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot_, &params.back()));
        for (int t = 0; t < 1500 && g_done.size() < params.size(); t++)
            plat::run_for_ms(1);
        ASSERT_EQ(params.size(), g_done.size()) << "completed within the on-channel period";
        EXPECT_EQ(s.type, g_done.back().frame_type);
        EXPECT_EQ(0u, g_done.back().status) << "acknowledged";
        EXPECT_EQ(s.token, g_done.back().token);
        plat::run_for_ms(300);   // the period ends
    }
    const std::vector<sim_peers::P2pActionSeen> got = peer_.heard_p2p_actions();
    ASSERT_EQ(3u, got.size()) << "each acknowledged at the first attempt";
    EXPECT_EQ(0, got[0].subtype);
    EXPECT_EQ(std::vector<uint8_t>({2, 4, 5, 6, 9, 11, 13, 17}), got[0].attributes);
    EXPECT_EQ(7, got[1].subtype);
    EXPECT_EQ(std::vector<uint8_t>({2, 13}), got[1].attributes);
    EXPECT_EQ(3, got[2].subtype);
    EXPECT_EQ(std::vector<uint8_t>({5, 18, 11, 15, 13}), got[2].attributes);
    for (const auto& a : got)
        EXPECT_FALSE(a.malformed);

    // The peer leaves channel 1: nothing answers there any more.
    peer_on_air_.reset();
    params.push_back(request(P2P_TX_PROV_DISC_REQ, 0x34, 1500));
    ASSERT_EQ(0, wlan_p2p_prot_tx_action_request_fr(prot_, &params.back()));
    std::vector<uint16_t> channels;   // the radio's channel, each change
    std::vector<int64_t> changed_at;
    const int64_t start = plat::now_ms();
    while (g_done.size() < params.size() && plat::now_ms() - start < 3000) {
        const uint16_t f = ic->ic_curchan ? ic->ic_curchan->ic_freq : 0;
        if (channels.empty() || channels.back() != f) {
            channels.push_back(f);
            changed_at.push_back(plat::now_ms());
        }
        plat::run_for_ms(1);
    }
    ASSERT_EQ(params.size(), g_done.size());
    EXPECT_EQ(0xC0000001u, g_done.back().status) << "TX_REQ_EXPIRE";
    EXPECT_GE(plat::now_ms() - start, 1500);
    EXPECT_LE(plat::now_ms() - start, 1600);
    // 2412 and the own listen channel 2437 take turns.
    int to_2412 = 0, to_2437 = 0;
    for (size_t i = 1; i < channels.size(); i++) {
        to_2412 += channels[i] == 2412;
        to_2437 += channels[i] == 2437;
    }
    EXPECT_GE(to_2412, 2) << "new on-channel periods on the peer's channel";
    EXPECT_GE(to_2437, 2) << "listen periods on the own channel between them";
    // Each whole period on 2412 lasts the adapter's configured on-channel time.
    int periods = 0;
    for (size_t i = 1; i + 1 < channels.size(); i++)
        if (channels[i] == 2412) {
            const int64_t period = changed_at[i + 1] - changed_at[i];
            EXPECT_GE(period, (int64_t)kOnChanMs);
            EXPECT_LE(period, (int64_t)kOnChanMs + 25) << "the channel switches take a few ms, no more";
            periods++;
        }
    EXPECT_GE(periods, 2);

    wlan_p2p_prot_stop(prot_, IEEE80211_SCAN_CANCEL_SYNC);
    plat::run_for_ms(10);
    wlan_p2p_prot_delete(prot_);
    plat::run_for_ms(200);
    EXPECT_TRUE(scenario_->down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The air, decoded: the three kinds, the unanswered attempts on 2412.
    EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_)) << "malformed or expert errors on the air";
    const std::vector<std::string> actions = kel_test::run_lines(
        "tshark -r " + pcap_ + " -Y 'wifi_p2p.public_action.subtype' -T fields -E separator='|' "
                              "-e wifi_p2p.public_action.subtype -e wifi_p2p.public_action.dialog_token "
                              "-e radiotap.channel.freq -e wlan.fc.retry 2>/dev/null");
    std::set<std::string> kinds;
    int unanswered = 0;
    for (const auto& l : actions) {
        kinds.insert(l.substr(0, l.find('|')));
        EXPECT_NE(std::string::npos, l.find("|2412|")) << "only on the peer's channel: " << l;
        unanswered += l.rfind("7|52|", 0) == 0;
    }
    EXPECT_EQ(std::set<std::string>({"0", "7", "3"}), kinds);
    EXPECT_GE(unanswered, 2) << "the last request tried again";
}

}  // namespace
