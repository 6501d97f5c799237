// The whole driver on the simulated kr7300 with a scripted P2P device on the
// air: a P2P device on the adapter's radio (created on the radio directly,
// as its port will once the Wi-Fi Direct ports exist, and started as the
// protocol starts it) listens 500 ms on the peer's channel. The peer's P2P
// probe request is answered with the wildcard SSID, the eight P2P rates and
// the installed P2P element; its GO Negotiation Request, sent twice with
// Retry, reaches the owner once; the listen ends; halt and unload leave
// nothing. tshark decodes every frame of the air.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "ndis/port_main.h"
#include "platform/sim_control.h"
#include "sim/air/p2p_device_on_air.h"
#include "tests/fakes/fake_p2p_events.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[2048];
    while (std::fgets(line, sizeof(line), p))
        out += line;
    pclose(p);
    return out;
}

// The elements after the fixed fields of a probe response.
Bytes elements_of(const Bytes& f) { return f.size() > 36 ? Bytes(f.begin() + 36, f.end()) : Bytes{}; }

bool find_element(const Bytes& e, uint8_t id, Bytes* body, size_t nth = 0)
{
    size_t pos = 0;
    while (pos + 2 <= e.size() && pos + 2 + e[pos + 1] <= e.size()) {
        if (e[pos] == id && nth-- == 0) {
            body->assign(e.begin() + (long)pos + 2, e.begin() + (long)pos + 2 + e[pos + 1]);
            return true;
        }
        pos += 2 + e[pos + 1];
    }
    return false;
}

class P2pOnAir : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_ = "/tmp/kel_p2p_air_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig cfg;
        cfg.pcap_path = pcap_;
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
    std::unique_ptr<kelsim::Scenario> scenario_;
    sim_peers::ScriptedP2pDevice peer_{sim_peers::P2pDeviceConfig{}};
    std::unique_ptr<sim_air::P2pDeviceOnAir> peer_on_air_;
    std::string pcap_;
    size_t baseline_ = 0;
};

TEST_F(P2pOnAir, ListenAnswersProbeRequestAndReportsGoNegotiationOnce)
{
    ASSERT_EQ(0, std::system("command -v tshark > /dev/null 2>&1")) << "the air check needs tshark";
    ASSERT_TRUE(scenario_->up().ok());
    const uint16_t freq = scenario_->freq();
    auto* ic = (ieee80211_radio*)scenario_->port()->DeviceHandle;
    ASSERT_NE(nullptr, ic);

    ieee80211_p2p_device* dev = wlan_p2p_create(ic, nullptr);
    ASSERT_NE(nullptr, dev) << "radio attach enables Wi-Fi Direct";
    kel_fake::P2pEvents rec;
    ASSERT_EQ(0, wlan_p2p_register_event_handlers(dev, &rec, kel_fake::P2pEvents::handler));
    dev->vap->iv_state_flags |= IEEE80211_VAP_STARTED;
    const uint8_t* me = dev->vap->iv_myaddr;
    sim_peers::Mac my_mac;
    std::memcpy(my_mac.data(), me, 6);

    // The P2P element of the device's probe responses.
    uint8_t mem[128];
    p2p_buf b;
    p2p_buf_init(&b, mem, sizeof(mem));
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_capability(&b, 0x25, 0x00);
    const uint8_t pri[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    p2p_buf_add_device_info(&b, me, "kelwifi", 7, 0x0188, pri, 0, nullptr);
    p2p_buf_update_ie_len(&b, len, nullptr);
    ASSERT_TRUE(p2p_buf_ok(&b));
    const Bytes p2p_ie(mem, b.cursor);
    ASSERT_EQ(0, wlan_mlme_set_appie(dev->vap, IEEE80211_FRAME_TYPE_PROBERESP, p2p_ie.data(),
                                     (uint32_t)p2p_ie.size()));

    peer_on_air_ = std::make_unique<sim_air::P2pDeviceOnAir>(scenario_->air(), peer_, freq);

    ASSERT_EQ(0, wlan_p2p_set_channel(dev, 1, freq, 11, 500, 2));
    for (int i = 0; i < 50 && rec.count(IEEE80211_P2P_EVENT_CHAN_START) == 0; i++)
        plat::run_for_ms(10);
    ASSERT_EQ((std::vector<std::string>{"CHAN_START 11"}), rec.names());
    EXPECT_EQ(freq, rec.events[0].freq);

    // The peer's P2P probe request: answered.
    peer_on_air_->send(peer_.probe_request());
    plat::run_for_ms(30);
    const std::vector<sim_peers::Frame> answers = peer_.heard_to_me(5);
    ASSERT_EQ(1u, answers.size()) << "one probe response to the peer";
    const Bytes e = elements_of(answers[0]);
    Bytes ssid, rates, vendor;
    ASSERT_TRUE(find_element(e, 0, &ssid));
    EXPECT_EQ(Bytes({'D', 'I', 'R', 'E', 'C', 'T', '-'}), ssid);
    ASSERT_TRUE(find_element(e, 1, &rates));
    ASSERT_EQ(8u, rates.size()) << "the eight P2P rates";
    for (uint8_t r : rates) {
        const uint8_t v = r & 0x7F;
        EXPECT_TRUE(v != 2 && v != 4 && v != 11 && v != 22) << "no 802.11b rate: " << (int)v;
    }
    EXPECT_FALSE(find_element(e, 50, &vendor)) << "no extended rates";
    ASSERT_TRUE(find_element(e, 221, &vendor));
    EXPECT_EQ(Bytes(p2p_ie.begin() + 2, p2p_ie.end()), vendor) << "the installed P2P element";
    ASSERT_EQ(1u, rec.count(IEEE80211_P2P_EVENT_RX_FRAME));
    EXPECT_EQ(0x40, rec.events.back().subtype);

    // Its GO Negotiation Request, sent twice with Retry: one RX_FRAME.
    const sim_peers::Frame gon = peer_.public_action(my_mac, peer_.go_negotiation_request_body(0x31));
    peer_on_air_->send(gon);
    plat::run_for_ms(5);
    peer_on_air_->send(sim_peers::ScriptedP2pDevice::retransmission(gon));
    plat::run_for_ms(20);
    size_t actions = 0;
    for (const kel_fake::P2pEventRec& r : rec.events)
        actions += r.type == IEEE80211_P2P_EVENT_RX_FRAME && r.subtype == 0xD0;
    EXPECT_EQ(1u, actions);

    // The listen period ends.
    for (int i = 0; i < 100 && rec.count(IEEE80211_P2P_EVENT_CHAN_END) == 0; i++)
        plat::run_for_ms(10);
    ASSERT_EQ(1u, rec.count(IEEE80211_P2P_EVENT_CHAN_END));
    EXPECT_EQ(0u, rec.events.back().reason);
    EXPECT_EQ(11u, rec.events.back().req_id);
    EXPECT_GE(rec.events.back().at_ms - rec.events[0].at_ms, 500);

    wlan_p2p_stop(dev, IEEE80211_SCAN_CANCEL_SYNC);
    wlan_p2p_register_event_handlers(dev, nullptr, nullptr);
    dev->vap->iv_state_flags &= ~IEEE80211_VAP_STARTED;
    wlan_p2p_delete(dev);
    plat::run_for_ms(200);
    peer_on_air_.reset();
    EXPECT_TRUE(scenario_->down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The air, decoded.
    const std::string bad = run("tshark -r " + pcap_ +
                                " -Y '_ws.malformed || _ws.expert.severity >= 0x800000' -T fields -e frame.number "
                                "2>/dev/null");
    EXPECT_EQ("", bad) << "malformed or expert errors on the air";
    const std::string probe = run("tshark -r " + pcap_ + " -Y 'wlan.fc.type_subtype == 5 && wifi_p2p.type' -T fields "
                                  "-e wlan.ssid -e wifi_p2p.dev_info.dev_name 2>/dev/null");
    EXPECT_NE(std::string::npos, probe.find("kelwifi")) << probe;
    const std::string req = run("tshark -r " + pcap_ + " -Y 'wlan.fc.type_subtype == 4 && wps.device_name' -T fields "
                                "-e wps.device_name -e wifi_p2p.type 2>/dev/null");
    EXPECT_NE(std::string::npos, req.find("peer-p2p")) << req;
    const std::string gon_seen = run("tshark -r " + pcap_ + " -Y 'wifi_p2p.public_action.subtype == 0' -T fields "
                                     "-e wlan.fc.retry -e wifi_p2p.public_action.dialog_token 2>/dev/null");
    EXPECT_NE(std::string::npos, gon_seen.find("49")) << gon_seen;
}

}  // namespace
