// The whole driver on the simulated kr7300 as a Wi-Fi Direct client finding
// its group owner on the air: a client and its connection protocol made on
// the adapter's radio by protocol-layer calls (as the Wi-Fi Direct ports
// will), the group id and join parameters {class 81, channel 6, 200 ms,
// group formation, WPS ready}; a group owner on 2437 MHz (a scripted access
// point with the owner's P2P and WSC elements) first without group formation
// and a selected registrar, then with both. The search scans 2437 MHz only,
// finds the owner not yet ready, and completes with 0 after the first answer
// that shows both; the client's station side then associates (open), its
// request carrying the client's P2P element (capability, device info);
// nothing is left at the end and tshark decodes the air.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ndis/port_main.h"
#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/radio/ieee80211_radio.h"
#include "umac/vap/ieee80211_vap.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string shell(const std::string& cmd)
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

const sim_peers::Mac kGoIf{0x06, 0x6B, 0x65, 0x6C, 0x00, 0x01};   // the owner's interface address
const uint8_t kGoDev[6] = {0x02, 0x6B, 0x65, 0x6C, 0x00, 0x01};    // its P2P device address
const char kGroupSsid[] = "DIRECT-kl-owner";

// The owner's elements: P2P (capability: group owner, plus group formation
// when ready; device ID) and WSC (version, configured, plus Selected
// Registrar when ready).
Bytes owner_elements(bool ready)
{
    Bytes p2p = {0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, (uint8_t)(ready ? 0x41 : 0x01), 0x03, 0x06, 0x00};
    p2p.insert(p2p.end(), kGoDev, kGoDev + 6);
    Bytes wsc = {0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02};
    if (ready)
        wsc.insert(wsc.end(), {0x10, 0x41, 0x00, 0x01, 0x01});
    Bytes out = {0xDD, (uint8_t)p2p.size()};
    out.insert(out.end(), p2p.begin(), p2p.end());
    out.insert(out.end(), {0xDD, (uint8_t)wsc.size()});
    out.insert(out.end(), wsc.begin(), wsc.end());
    return out;
}

sim_peers::ApConfig owner(bool ready)
{
    sim_peers::ApConfig c;
    c.bssid = kGoIf;
    c.ssid = kGroupSsid;
    c.channel = 6;
    c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};   // a group owner offers no 802.11b rates
    c.elements = owner_elements(ready);
    return c;
}

struct Completion {
    int64_t at_ms;
    uint32_t status;
};
std::vector<Completion> g_done;
void on_complete(ieee80211_p2p_client*, uint32_t, void*, uint32_t status)
{
    g_done.push_back({plat::now_ms(), status});
}

class P2pClientOnAir : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        g_done.clear();
        baseline_ = plat::outstanding_allocations();
        pcap_ = "/tmp/kel_p2p_client_air_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig cfg;
        cfg.pcap_path = pcap_;
        cfg.ap = owner(false);
        cfg.more_aps = {owner(true)};   // the same owner once ready, silent until then
        scenario_ = std::make_unique<kelsim::Scenario>(cfg);
    }
    void TearDown() override
    {
        scenario_.reset();
        std::remove(pcap_.c_str());
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    std::string tshark(const std::string& filter, const std::string& fields)
    {
        return shell("tshark -r " + pcap_ + " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null");
    }
    std::unique_ptr<kelsim::Scenario> scenario_;
    std::string pcap_;
    size_t baseline_ = 0;
};

TEST_F(P2pClientOnAir, TheSearchCompletesOnceTheOwnerIsReadyAndTheAssociationCarriesTheP2pElement)
{
    ASSERT_EQ(0, std::system("command -v tshark > /dev/null 2>&1")) << "the air check needs tshark";
    ASSERT_TRUE(scenario_->up().ok());
    scenario_->silence(1);
    auto* ic = (ieee80211_radio*)scenario_->port()->DeviceHandle;
    ASSERT_NE(nullptr, ic);

    ieee80211_p2p_client* client = wlan_p2p_client_create(ic, nullptr);
    ASSERT_NE(nullptr, client);
    ASSERT_EQ(0, wlan_p2p_prot_client_attach(client, on_complete, nullptr));
    char me_text[18];
    const uint8_t* me = client->vap->iv_myaddr;
    std::snprintf(me_text, sizeof(me_text), "%02x:%02x:%02x:%02x:%02x:%02x", me[0], me[1], me[2], me[3], me[4], me[5]);

    // The device information of the association request.
    uint8_t dev[6] = {0x02, 0x6B, 0x65, 0x6C, 0x00, 0x09};
    uint8_t pri[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    ASSERT_EQ(0, wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_DEVICE_ADDRESS, dev, 6));
    ASSERT_EQ(0, wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_PRIMARY_DEVICE_TYPE, pri, 8));
    ASSERT_EQ(0, wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_DEVICE_NAME, (uint8_t*)"kel-client", 10));
    ASSERT_EQ(0, wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_CONFIG_METHODS, 0x0188));
    ASSERT_EQ(0, wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_DEVICE_CAPABILITY, 0x25));

    p2p_client_group_id gid{};
    std::memcpy(gid.dev_addr, kGoDev, 6);
    gid.ssid.len = (uint32_t)std::strlen(kGroupSsid);
    std::memcpy(gid.ssid.ssid, kGroupSsid, gid.ssid.len);
    ASSERT_EQ(0, wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_GROUP_ID, (uint8_t*)&gid, sizeof(gid)));
    p2p_client_join_param jp{};
    std::memcpy(jp.country, ic->ic_country.cc_iso, 2);
    jp.country[2] = 0x04;
    jp.op_class = 81;
    jp.chan = 6;
    jp.go_config_time = 200;
    jp.in_group_formation = 1;
    jp.wait_for_wps_ready = 1;
    ASSERT_EQ(0, wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_JOIN_PARAM, (uint8_t*)&jp, sizeof(jp)));
    plat::run_for_ms(1);

    ASSERT_EQ(0, wlan_p2p_prot_client_connect_to(client));
    plat::run_for_ms(1500);
    EXPECT_TRUE(g_done.empty()) << "the owner shows neither group formation nor a ready registrar";
    EXPECT_EQ(P2P_CLIENT_GO_FOUND, ieee80211_sm_current_state(client->prot_client->sm)) << "seen, not ready";

    // The owner becomes ready.
    const int64_t ready_at = plat::now_ms();
    scenario_->silence(0);
    scenario_->silence(1, false);
    for (int i = 0; i < 300 && g_done.empty(); i++)
        plat::run_for_ms(10);
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ(0u, g_done[0].status);
    EXPECT_GE(g_done[0].at_ms, ready_at);
    EXPECT_EQ(P2P_CLIENT_IDLE, ieee80211_sm_current_state(client->prot_client->sm));

    // The station side joins the owner it was told of (open, as the client
    // port would configure it for an open group).
    const uint32_t open[1] = {IEEE80211_AUTH_OPEN};
    const uint32_t none[1] = {IEEE80211_CIPHER_NONE};
    ASSERT_EQ(0, wlan_set_authmodes(client->vap, open, 1));
    ASSERT_EQ(0, wlan_set_ucast_ciphers(client->vap, none, 1));
    ASSERT_EQ(0, wlan_set_mcast_ciphers(client->vap, none, 1));
    wlan_connection_sm_t conn = wlan_connection_sm_create(ic->ic_osdev, client->vap);
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(0, wlan_p2p_prot_client_update_roaming_scan_channels(client, conn));
    ASSERT_EQ(0, wlan_connection_sm_start(conn));
    sim_peers::Mac me_mac;
    std::memcpy(me_mac.data(), me, 6);
    for (int i = 0; i < 1000 && !scenario_->ap(1).associated(me_mac); i++)
        plat::run_for_ms(10);
    EXPECT_TRUE(scenario_->ap(1).associated(me_mac));
    wlan_connection_sm_stop(conn, 0);
    plat::run_for_ms(3000);
    wlan_connection_sm_delete(conn);

    wlan_p2p_client_delete(client);
    plat::run_for_ms(500);
    EXPECT_TRUE(scenario_->down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The air.
    EXPECT_EQ("", tshark("_ws.malformed || _ws.expert.severity >= 0x800000", "-e frame.number"))
        << "malformed or expert errors on the air";
    // Until it completed, the client probed 2437 MHz only, for the group.
    const std::string probes = tshark(std::string("wlan.fc.type_subtype == 4 && wlan.sa == ") + me_text +
                                          " && frame.time_relative >= 0",
                                      "-e radiotap.channel.freq -e wlan.ssid -e frame.time_epoch");
    ASSERT_NE("", probes);
    int before_done = 0;
    std::istringstream lines(probes);
    for (std::string line; std::getline(lines, line);) {
        double t = 0;
        char freq[16] = {0};
        std::sscanf(line.c_str(), "%15s", freq);
        const size_t tab = line.rfind('\t');
        if (tab != std::string::npos)
            t = std::atof(line.c_str() + tab + 1);
        if (t * 1000 > (double)g_done[0].at_ms)
            continue;
        before_done++;
        EXPECT_STREQ("2437", freq) << line;
        EXPECT_TRUE(line.find(kGroupSsid) != std::string::npos ||
                    line.find("4449524543542d6b6c2d6f776e6572") != std::string::npos)
            << "probes for the group: " << line;
    }
    EXPECT_GT(before_done, 2) << probes;
    // Completed on the first answer of the ready owner.
    const std::string answers =
        tshark(std::string("wlan.fc.type_subtype == 5 && wlan.da == ") + me_text +
                   " && wps.selected_registrar == 1 && wifi_p2p.p2p_capability.group_capability.group_formation == 1",
               "-e frame.time_epoch");
    ASSERT_NE("", answers) << "the ready owner answered";
    const double first_ready_ms = std::atof(answers.c_str()) * 1000;
    EXPECT_GE((double)g_done[0].at_ms, first_ready_ms - 1);
    EXPECT_LE((double)g_done[0].at_ms, first_ready_ms + 5) << "completed at the first ready answer";
    // The association request carries the client's P2P element.
    const std::string assoc =
        tshark(std::string("wlan.fc.type_subtype == 0 && wlan.sa == ") + me_text,
               "-E separator=/ -e wifi_p2p.dev_info.dev_name -e wifi_p2p.dev_info.p2p_dev_addr "
               "-e wifi_p2p.p2p_capability.device_capability -e wifi_p2p.p2p_capability.group_capability");
    ASSERT_NE("", assoc) << "an association request";
    const std::string first = assoc.substr(0, assoc.find('\n'));
    EXPECT_NE(std::string::npos, first.find("kel-client")) << first;
    EXPECT_NE(std::string::npos, first.find("02:6b:65:6c:00:09")) << "the P2P device address: " << first;
    EXPECT_NE(std::string::npos, first.find("0x25")) << "device capability: " << first;
}

}  // namespace
