// The whole driver on the simulated kr7300 with a scripted Wi-Fi Direct peer
// on channel 6, as a device and as a group owner (beaconing from an
// interface address of its own): a protocol object on the adapter's radio
// (created on the radio directly, as the Wi-Fi Direct device port will)
// runs a SOCIAL scan of its scan context with "DIRECT-" probe requests
// carrying a P2P element; the peer's probe responses and beacons become
// scan entries naming its device address, and the peer search finds it as
// a device and as a group owner on 2437 MHz. Halt and unload leave nothing;
// tshark decodes every frame of the air.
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
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tools/kelsim/scenario.h"
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/scan/ieee80211_scan_entry.h"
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

std::vector<uint32_t> g_os_events;
void on_prot_event(void*, const void* event) { g_os_events.push_back(*(const uint32_t*)event); }

class P2pProtOnAir : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_ = "/tmp/kel_p2p_prot_air_" + std::to_string(getpid()) + ".pcap";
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

TEST_F(P2pProtOnAir, SocialScanFindsThePeerAsDeviceAndGroupOwner)
{
    ASSERT_EQ(0, std::system("command -v tshark > /dev/null 2>&1")) << "the air check needs tshark";
    ASSERT_TRUE(scenario_->up().ok());
    auto* ic = (ieee80211_radio*)scenario_->port()->DeviceHandle;
    ASSERT_NE(nullptr, ic);

    ieee80211_p2p_prot* prot = wlan_p2p_prot_create(ic, nullptr, nullptr, on_prot_event);
    ASSERT_NE(nullptr, prot) << "radio attach enables Wi-Fi Direct";
    plat::run_for_ms(10);
    ASSERT_EQ(P2P_DISC_IDLE, ieee80211_sm_current_state(prot->disc_sm));
    ieee80211_vap_set_started(prot->vap);
    const uint8_t* me = prot->vap->iv_myaddr;

    // The P2P element of the probe requests.
    uint8_t mem[128];
    p2p_buf b;
    p2p_buf_init(&b, mem, sizeof(mem));
    uint8_t* len = p2p_buf_add_ie_hdr(&b);
    p2p_buf_add_capability(&b, 0x25, 0x00);
    p2p_buf_add_listen_channel(&b, prot->country, 81, 6);
    p2p_buf_update_ie_len(&b, len, nullptr);
    ASSERT_TRUE(p2p_buf_ok(&b));
    Bytes probe_ie(mem, b.cursor);
    static const wlan_ssid_entry kWildcard = {7, {'D', 'I', 'R', 'E', 'C', 'T', '-'}};
    prot->scan_ctx.scan_ssid = &kWildcard;
    prot->scan_ctx.probe_ie = probe_ie.data();
    prot->scan_ctx.probe_ie_len = (uint32_t)probe_ie.size();

    const sim_peers::P2pDeviceConfig& pc = peer_.config();
    peer_on_air_ = std::make_unique<sim_air::P2pDeviceOnAir>(scenario_->air(), peer_, 2437);
    ASSERT_EQ(0, ieee80211_p2p_prot_request_scan(&prot->scan_ctx, P2P_PROT_SCAN_TYPE_SOCIAL, nullptr));
    // The peer answers each probe request of ours and beacons as GO every 20 ms.
    size_t seen = 0;
    for (int t = 0; t < 1500; t += 2) {
        const auto& heard = peer_.heard();
        for (; seen < heard.size(); seen++) {
            const sim_peers::Frame& f = heard[seen];
            if (f.size() >= 24 && f[0] == 0x40 && std::memcmp(&f[10], me, 6) == 0) {
                sim_peers::Mac to;
                std::memcpy(to.data(), &f[10], 6);
                peer_on_air_->send(peer_.probe_response(to, (uint64_t)plat::now_ms() * 1000));
            }
        }
        if (t % 20 == 0)
            peer_on_air_->send(peer_.beacon((uint64_t)plat::now_ms() * 1000));
        plat::run_for_ms(2);
    }

    // The entries name the device address.
    ieee80211_scan_entry* dev = nullptr;
    ieee80211_scan_p2p_info info{};
    ASSERT_EQ(1, find_p2p_peer(prot, pc.mac.data(), P2P_FILTER_DEVICE, nullptr, &dev, &info)) << "as device";
    EXPECT_EQ(0, std::memcmp(pc.mac.data(), ieee80211_scan_entry_macaddr(dev), 6));
    EXPECT_EQ(0, std::memcmp(pc.mac.data(), info.dev_addr, 6));
    ASSERT_NE(nullptr, info.chan);
    EXPECT_EQ(2437, info.chan->ic_freq);
    ieee80211_scan_entry_reference_dec(dev, __func__, __LINE__);

    ieee80211_scan_entry* go = nullptr;
    p2p_ssid ssid{};
    ssid.len = (uint32_t)pc.group_ssid.size();
    std::memcpy(ssid.ssid, pc.group_ssid.data(), ssid.len);
    ASSERT_EQ(1, find_p2p_peer(prot, pc.mac.data(), P2P_FILTER_GO, &ssid, &go, &info)) << "as group owner";
    EXPECT_EQ(0, std::memcmp(pc.go_mac.data(), ieee80211_scan_entry_macaddr(go), 6)) << "its interface address";
    EXPECT_EQ(0, std::memcmp(pc.mac.data(), info.dev_addr, 6));
    ieee80211_scan_entry_reference_dec(go, __func__, __LINE__);
    EXPECT_EQ(0, find_p2p_peer(prot, pc.go_mac.data(), P2P_FILTER_DEVICE, nullptr, &go, nullptr))
        << "no device answers from the interface address";

    uint32_t freq = 0;
    EXPECT_EQ(1, find_p2p_GO_listen_freq(prot, pc.mac.data(), &ssid, &freq));
    EXPECT_EQ(2437u, freq);
    EXPECT_EQ(1, find_p2p_device_listen_freq(prot, pc.mac.data(), &freq));
    EXPECT_EQ(2437u, freq);

    // Desired as a group owner: the beacon on 2437 MHz completes the search.
    p2p_device_filter f{};
    std::memcpy(f.dev_addr, pc.mac.data(), 6);
    f.bitmask = P2P_FILTER_GO;
    f.grp_ssid = ssid;
    prot->desired_peer.filters[0] = f;
    prot->desired_peer.num = 1;
    const sim_peers::Frame beacon = peer_.beacon(0);
    EXPECT_EQ(0, check_for_desired_peers(prot, beacon.data(), (uint32_t)beacon.size(), 2412));
    EXPECT_EQ(1, check_for_desired_peers(prot, beacon.data(), (uint32_t)beacon.size(), 2437));

    wlan_p2p_prot_stop(prot, IEEE80211_SCAN_CANCEL_SYNC);
    plat::run_for_ms(10);
    wlan_p2p_prot_delete(prot);
    plat::run_for_ms(200);
    peer_on_air_.reset();
    EXPECT_TRUE(scenario_->down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The air, decoded.
    const std::string bad = shell("tshark -r " + pcap_ +
                                  " -Y '_ws.malformed || _ws.expert.severity >= 0x800000' -T fields -e frame.number "
                                  "2>/dev/null");
    EXPECT_EQ("", bad) << "malformed or expert errors on the air";
    const std::string probes = shell("tshark -r " + pcap_ +
                                     " -Y 'wlan.fc.type_subtype == 4 && wlan.ssid == \"DIRECT-\" && wifi_p2p.type' "
                                     "-T fields -e wlan.sa -e radiotap.channel.freq 2>/dev/null");
    for (const char* f : {"2412", "2437", "2462"})
        EXPECT_NE(std::string::npos, probes.find(f)) << "a P2P probe request on " << f << "\n" << probes;
    const std::string answers = shell("tshark -r " + pcap_ +
                                      " -Y 'wlan.fc.type_subtype == 5 && wifi_p2p.dev_info.dev_name' -T fields "
                                      "-e wifi_p2p.dev_info.dev_name 2>/dev/null");
    EXPECT_NE(std::string::npos, answers.find(pc.name)) << answers;
    const std::string beacons = shell("tshark -r " + pcap_ +
                                      " -Y 'wlan.fc.type_subtype == 8 && wifi_p2p.device_id' -T fields "
                                      "-e wlan.ssid 2>/dev/null");
    // tshark prints the SSID as text or in hex ("DIRECT-" = 4449524543542d).
    EXPECT_TRUE(beacons.find("DIRECT-") != std::string::npos || beacons.find("4449524543542d") != std::string::npos)
        << beacons;
}

}  // namespace
