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
//
// Then the owner's presence, with a scripted group owner whose TSF runs 3 s
// ahead of the clock: its notice {continuous, 25 ms, every 102400 us},
// CTWindow 10 TU and OppPS. The client's requests, made across the beacon
// interval, go late rather than lost and none begins in an absence; a new
// notice (a new index) is followed from its first beacon, and one in a
// Notice of Absence action frame before any beacon (the frame reaching the
// OS); after the client's PM=1 null none of its frames begins in an absence
// or, while it dozes, after a CTWindow; the owner falling silent ends the
// link and the notice.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "sim/peers/scripted_p2p_go.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_security.h"
#include "umac/mlme/ieee80211_connection_sm.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/frame/ieee80211_mgmt_frames.h"
#include "umac/power/ieee80211_power.h"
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

// A client with its connection protocol, as the Wi-Fi Direct ports will
// make it: the device information of its association request, the group id
// (the owner's device address and SSID) and the join parameters {class 81,
// channel 6, 200 ms, group formation, WPS ready}. Null on any failure.
ieee80211_p2p_client* make_client(ieee80211_radio* ic)
{
    ieee80211_p2p_client* client = wlan_p2p_client_create(ic, nullptr);
    if (!client)
        return nullptr;
    uint8_t dev[6] = {0x02, 0x6B, 0x65, 0x6C, 0x00, 0x09};
    uint8_t pri[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    p2p_client_group_id gid{};
    std::memcpy(gid.dev_addr, kGoDev, 6);
    gid.ssid.len = (uint32_t)std::strlen(kGroupSsid);
    std::memcpy(gid.ssid.ssid, kGroupSsid, gid.ssid.len);
    p2p_client_join_param jp{};
    std::memcpy(jp.country, ic->ic_country.cc_iso, 2);
    jp.country[2] = 0x04;
    jp.op_class = 81;
    jp.chan = 6;
    jp.go_config_time = 200;
    jp.in_group_formation = 1;
    jp.wait_for_wps_ready = 1;
    const bool ok = wlan_p2p_prot_client_attach(client, on_complete, nullptr) == 0 &&
                    wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_DEVICE_ADDRESS, dev, 6) == 0 &&
                    wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_PRIMARY_DEVICE_TYPE, pri, 8) == 0 &&
                    wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_DEVICE_NAME, (uint8_t*)"kel-client", 10) == 0 &&
                    wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_CONFIG_METHODS, 0x0188) == 0 &&
                    wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_DEVICE_CAPABILITY, 0x25) == 0 &&
                    wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_GROUP_ID, (uint8_t*)&gid, sizeof(gid)) == 0 &&
                    wlan_p2p_client_set_param_array(client, WLAN_P2P_CLIENT_JOIN_PARAM, (uint8_t*)&jp, sizeof(jp)) == 0;
    if (!ok) {
        wlan_p2p_client_delete(client);
        return nullptr;
    }
    plat::run_for_ms(1);
    return client;
}

// Action frames the client handed to the OS.
std::vector<Bytes> g_os_frames;
void on_os_event(void*, const ieee80211_p2p_event* ev)
{
    if (ev->type == IEEE80211_P2P_EVENT_RX_FRAME && ev->rx_frame.subtype == 0xD0 && ev->rx_frame.frame)
        g_os_frames.emplace_back(ev->rx_frame.frame, ev->rx_frame.frame + ev->rx_frame.frame_len);
}

// The client's station side started on the owner it was told of (open, as
// the client port would configure it for an open group); its connection
// machine, or null.
wlan_connection_sm_t start_joining(ieee80211_radio* ic, ieee80211_p2p_client* client)
{
    const uint32_t open[1] = {IEEE80211_AUTH_OPEN};
    const uint32_t none[1] = {IEEE80211_CIPHER_NONE};
    if (wlan_set_authmodes(client->vap, open, 1) != 0 || wlan_set_ucast_ciphers(client->vap, none, 1) != 0 ||
        wlan_set_mcast_ciphers(client->vap, none, 1) != 0)
        return nullptr;
    wlan_connection_sm_t conn = wlan_connection_sm_create(ic->ic_osdev, client->vap);
    if (!conn)
        return nullptr;
    if (wlan_p2p_prot_client_update_roaming_scan_channels(client, conn) != 0 || wlan_connection_sm_start(conn) != 0) {
        wlan_connection_sm_delete(conn);
        return nullptr;
    }
    return conn;
}

class P2pClientOnAir : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        g_done.clear();
        g_os_frames.clear();
        baseline_ = plat::outstanding_allocations();
        pcap_ = "/tmp/kel_p2p_client_air_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig cfg = scenario_config();
        cfg.pcap_path = pcap_;
        scenario_ = std::make_unique<kelsim::Scenario>(cfg);
    }
    virtual kelsim::ScenarioConfig scenario_config()
    {
        kelsim::ScenarioConfig cfg;
        cfg.ap = owner(false);
        cfg.more_aps = {owner(true)};   // the same owner once ready, silent until then
        return cfg;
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

    ieee80211_p2p_client* client = make_client(ic);
    ASSERT_NE(nullptr, client);
    char me_text[18];
    const uint8_t* me = client->vap->iv_myaddr;
    std::snprintf(me_text, sizeof(me_text), "%02x:%02x:%02x:%02x:%02x:%02x", me[0], me[1], me[2], me[3], me[4], me[5]);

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

    // The station side joins the owner it was told of.
    wlan_connection_sm_t conn = start_joining(ic, client);
    ASSERT_NE(nullptr, conn);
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

// The owner as a scripted group owner (its TSF 3 s ahead of the clock,
// ready from the start) in place of the scripted access points, which stay
// switched off on another channel.
class P2pClientPresence : public P2pClientOnAir {
protected:
    kelsim::ScenarioConfig scenario_config() override
    {
        kelsim::ScenarioConfig cfg;
        cfg.ap.bssid = {0x02, 0xA0, 0, 0, 0, 0x77};
        cfg.ap.channel = 1;
        return cfg;
    }
    void TearDown() override
    {
        go_.reset();
        P2pClientOnAir::TearDown();
    }
    void make_owner()
    {
        sim_peers::P2pGoConfig c;
        c.ap = owner(true);
        std::copy(kGoDev, kGoDev + 6, c.device.begin());
        c.tsf_ahead_us = kAheadUs;
        c.group_formation = true;
        c.selected_registrar = true;
        go_ = std::make_unique<sim_peers::P2pGoOnAir>(scenario_->air(), c);
    }
    // The driver up, the owner on the air, a client made, its owner found at
    // once (ready) and joined.
    void join_owner()
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        make_owner();
        ic_ = (ieee80211_radio*)scenario_->port()->DeviceHandle;
        client_ = make_client(ic_);
        ASSERT_NE(nullptr, client_);
        std::memcpy(me_.data(), client_->vap->iv_myaddr, 6);
        ASSERT_EQ(0, wlan_p2p_prot_client_connect_to(client_));
        for (int i = 0; i < 300 && g_done.empty(); i++)
            plat::run_for_ms(10);
        ASSERT_EQ(1u, g_done.size());
        EXPECT_EQ(0u, g_done[0].status);
        conn_ = start_joining(ic_, client_);
        ASSERT_NE(nullptr, conn_);
        for (int i = 0; i < 1000 && !go_->ap().associated(me_); i++)
            plat::run_for_ms(10);
        ASSERT_TRUE(go_->ap().associated(me_));
        plat::run_for_ms(300);
    }
    // The link stopped, the client deleted, the driver down: nothing left,
    // and tshark finds nothing wrong on the air.
    void leave_owner()
    {
        wlan_connection_sm_stop(conn_, 0);
        plat::run_for_ms(3000);
        wlan_connection_sm_delete(conn_);
        wlan_p2p_client_delete(client_);
        plat::run_for_ms(500);
        go_.reset();
        EXPECT_TRUE(scenario_->down().ok());
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        EXPECT_EQ("", tshark("_ws.malformed || _ws.expert.severity >= 0x800000", "-e frame.number"))
            << "malformed or expert errors on the air";
    }
    static constexpr int64_t kAheadUs = 3000000;
    std::unique_ptr<sim_peers::P2pGoOnAir> go_;
    ieee80211_radio* ic_ = nullptr;
    ieee80211_p2p_client* client_ = nullptr;
    wlan_connection_sm_t conn_ = nullptr;
    sim_peers::Mac me_{};
};

// The client's frames the owner heard, or would have heard (from its
// address, beginning at `from` or later in the owner's TSF).
std::vector<sim_peers::GoHeard> client_frames(const sim_peers::P2pGoOnAir& go, const sim_peers::Mac& me,
                                              uint64_t from = 0)
{
    std::vector<sim_peers::GoHeard> out;
    for (const sim_peers::GoHeard& h : go.heard())
        if (h.bytes.size() >= 16 && std::equal(me.begin(), me.end(), h.bytes.begin() + 10) && h.tsf >= from)
            out.push_back(h);
    return out;
}

bool is_null(const sim_peers::GoHeard& h, bool pm) { return h.bytes[0] == 0x48 && ((h.bytes[1] & 0x10) != 0) == pm; }

std::string describe(const std::vector<sim_peers::GoHeard>& frames, uint64_t bi)
{
    std::ostringstream o;
    for (const sim_peers::GoHeard& h : frames)
        o << std::hex << "fc " << (int)h.bytes[0] << " " << (int)h.bytes[1] << std::dec << " at TBTT + "
          << h.tsf % bi << " us" << (h.absent ? (h.in_noa ? " IN AN ABSENCE" : " AFTER THE CTWINDOW") : "") << "\n";
    return o.str();
}

TEST_F(P2pClientPresence, TheClientKeepsOutOfItsOwnersAbsencesAndFollowsEachNewNotice)
{
    ASSERT_EQ(0, std::system("command -v tshark > /dev/null 2>&1")) << "the air check needs tshark";
    ASSERT_NO_FATAL_FAILURE(join_owner());
    ieee80211_p2p_client* client = client_;
    const sim_peers::Mac me = me_;

    // A continuous absence of 25 ms each beacon interval, 40 ms after the
    // owner's TBTT (in its own TSF, 3 s ahead of the client's), a CTWindow
    // of 10 TU and OppPS. The client sends Presence Requests every 7.3 ms
    // across several beacon intervals: each goes, late rather than lost, and
    // none begins in an absence.
    const uint64_t bi = 102400;
    const uint32_t first_start = (uint32_t)((go_->tsf() / bi + 1) * bi + 40000);
    const uint64_t noa_at = go_->tsf();
    go_->set_noa(10, true, {{255, 25000, 102400, first_start}});
    plat::run_for_ms(250);
    ieee80211_p2p_client_noa_record rec{};
    ASSERT_EQ(0, wlan_p2p_client_get_noa_info(client, &rec));
    EXPECT_EQ(go_->noa().index, rec.index);
    EXPECT_EQ(1, rec.oppps);
    EXPECT_EQ(10, rec.ctwindow);
    ASSERT_EQ(1, rec.count);
    EXPECT_EQ(255u, rec.desc[0].count_type);
    EXPECT_EQ(25000u, rec.desc[0].duration);
    EXPECT_EQ(102400u, rec.desc[0].interval);
    EXPECT_EQ(first_start, rec.desc[0].start) << "as the owner announced it, in its TSF";

    const sim_peers::Frame request = sim_peers::p2p_action_frame(kGoIf, me, kGoIf, 1, 1, {12, 2, 0, 0, 0}, 0);
    const std::vector<uint8_t> body(request.begin() + 24, request.end());
    auto requests = [&](int n) {
        for (int k = 0; k < n; k++) {
            plat::run_for_us(7300);
            EXPECT_EQ(0, wlan_vap_send_action_frame(client->vap, 0, nullptr, nullptr, kGoIf.data(), me.data(),
                                                    kGoIf.data(), body.data(), (uint32_t)body.size()));
        }
        plat::run_for_ms(200);
    };
    auto count_requests = [](const std::vector<sim_peers::GoHeard>& frames) {
        return (size_t)std::count_if(frames.begin(), frames.end(), [](const sim_peers::GoHeard& h) { return h.bytes[0] == 0xD0; });
    };
    requests(70);
    const std::vector<sim_peers::GoHeard> first = client_frames(*go_, me, noa_at);
    EXPECT_EQ(70u, count_requests(first)) << describe(first, bi);
    for (const sim_peers::GoHeard& h : first)
        EXPECT_FALSE(h.absent) << describe(first, bi);

    // A new notice: absences 60 ms after the TBTT. From the first beacon
    // that carries it the client keeps out of the new absences, and no
    // longer out of the old ones.
    const uint64_t change_at = go_->tsf();
    go_->set_noa(10, true, {{255, 25000, 102400, (uint32_t)((change_at / bi + 1) * bi + 60000)}});
    const uint64_t known_at = (change_at / bi + 1) * bi + 2000;
    requests(70);
    const std::vector<sim_peers::GoHeard> second = client_frames(*go_, me, known_at);
    size_t in_old = 0;
    for (const sim_peers::GoHeard& h : second) {
        EXPECT_FALSE(h.absent) << describe(second, bi);
        in_old += h.tsf % bi >= 40000 && h.tsf % bi < 60000;
    }
    EXPECT_GT(in_old, 0u) << "the old absences are over\n" << describe(second, bi);

    // The owner's Notice of Absence action frame: its notice is taken before
    // the next beacon could carry it, and the frame reaches the OS.
    ASSERT_EQ(0, wlan_p2p_client_register_event_handlers(client, nullptr, on_os_event));
    plat::run_for_us((int64_t)((go_->tsf() / bi + 1) * bi + 20000 - go_->tsf()));
    const uint8_t before = go_->noa().index;
    go_->set_noa(10, true, go_->noa().desc);
    go_->send_noa_action(me);
    plat::run_for_ms(5);
    ASSERT_EQ(0, wlan_p2p_client_get_noa_info(client, &rec));
    EXPECT_NE(before, rec.index);
    EXPECT_EQ(go_->noa().index, rec.index) << "from the action frame";
    ASSERT_EQ(1u, g_os_frames.size());
    EXPECT_EQ(0x7F, g_os_frames[0].at(24)) << "vendor-specific action";
    EXPECT_EQ(0, g_os_frames[0].at(29)) << "Notice of Absence";
    ASSERT_EQ(0, wlan_p2p_client_register_event_handlers(client, nullptr, nullptr));

    // Power save: after its PM=1 null the client's frames (its PM=0 null
    // when the owner's TIM names it, its next PM=1 null) begin neither in
    // an absence nor after a CTWindow, while the owner sends it data now and
    // then; the data all reaches it.
    const uint64_t ps_at = go_->tsf();
    ASSERT_EQ(0, wlan_set_powersave(client->vap, 1));
    const sim_peers::Mac wired{0x02, 0, 0, 0, 0, 0x99};
    for (int i = 0; i < 50; i++) {
        plat::run_for_ms(37);
        go_->send_data(me, wired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, (uint8_t)i});
    }
    plat::run_for_ms(500);
    const std::vector<sim_peers::GoHeard> third = client_frames(*go_, me, ps_at);
    auto pm1 = std::find_if(third.begin(), third.end(), [](const sim_peers::GoHeard& h) { return is_null(h, true); });
    ASSERT_NE(third.end(), pm1) << "the client went to power save\n" << describe(third, bi);
    const std::vector<sim_peers::GoHeard> dozing(pm1, third.end());
    size_t pm0_nulls = 0;
    for (const sim_peers::GoHeard& h : dozing) {
        EXPECT_FALSE(h.absent) << describe(dozing, bi);
        pm0_nulls += is_null(h, false);
    }
    EXPECT_GE(pm0_nulls, 3u) << "it woke for the data and dozed again\n" << describe(dozing, bi);
    EXPECT_EQ(0u, go_->ap().held(me)) << "the data reached it";

    // A request made while the client dozes, 30 ms after a TBTT: the owner
    // sleeps then (OppPS), so it waits for the next CTWindow.
    ASSERT_TRUE(go_->ap().dozing(me));
    const uint64_t late = (go_->tsf() / bi + 1) * bi + 30000;
    plat::run_for_us((int64_t)(late - go_->tsf()));
    const uint64_t asked_at = go_->tsf();
    ASSERT_EQ(0, wlan_vap_send_action_frame(client->vap, 0, nullptr, nullptr, kGoIf.data(), me.data(), kGoIf.data(),
                                            body.data(), (uint32_t)body.size()));
    plat::run_for_ms(300);
    const std::vector<sim_peers::GoHeard> asked = client_frames(*go_, me, asked_at);
    ASSERT_FALSE(asked.empty()) << "the request went";
    EXPECT_FALSE(asked[0].absent) << describe(asked, bi);
    EXPECT_LT(asked[0].tsf % bi, 10240u) << "inside the next CTWindow\n" << describe(asked, bi);

    // The owner falls silent: its beacons missed, the link ends and the
    // notice is dropped.
    go_->set_silent(true);
    plat::run_for_ms(2000);
    ASSERT_EQ(0, wlan_p2p_client_get_noa_info(client, &rec));
    EXPECT_EQ(0, rec.count) << "no absence announced any more";
    EXPECT_EQ(0, rec.ctwindow);

    ASSERT_NO_FATAL_FAILURE(leave_owner());
    // The owner's time stamps run 3 s ahead of the clock.
    const std::string stamps =
        tshark("wlan.fc.type_subtype == 8 && wlan.sa == 06:6b:65:6c:00:01", "-e frame.time_epoch -e wlan.fixed.timestamp");
    ASSERT_NE("", stamps);
    double t = 0, ts = 0;
    std::sscanf(stamps.c_str(), "%lf %lf", &t, &ts);
    EXPECT_NEAR(3.0, ts / 1e6 - t, 0.001);
}

}  // namespace
