// The whole driver on the simulated kr7300 with the host as the operating
// system's Wi-Fi Direct service and a scripted Wi-Fi Direct peer on channel
// 6, as a device and as a group owner (beaconing from an interface address
// of its own): the device port's discovery of the social channels sends
// "DIRECT-" probe requests carrying a P2P element; DISCOVER_COMPLETE and the
// device list name the peer as a device (its probe response) and as a group
// owner (its beacon naming its device address) on 2437 MHz. A discovery for
// the peer as the owner of its group ends as soon as the group answers
// the search; for a group of another SSID it runs on. Halt and
// unload leave nothing; tshark decodes every frame of the air.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/peers/scripted_frames.h"
#include "tests/ndis_kr7300/wfd_device_fixture.h"

namespace {

namespace wfd = host::wfd;
using wfd::Bytes;

constexpr uint16_t kPeerFreq = 2437;

class P2pDiscoveryOnAir : public kel_test::WfdDeviceScenarioTest {
protected:
    void SetUp() override
    {
        WfdDeviceScenarioTest::SetUp();
        make_scenario("p2p_prot_air");
    }
    // A discovery as the OS asks for it, the peer answering each probe
    // request of the device port (as a device, and as a group owner when
    // asked) and beaconing every 20 ms; the DISCOVER_COMPLETE it ended
    // with and the milliseconds it took.
    wfd::DiscoverComplete discover(const wfd::DiscoverRequest& r, int64_t* took)
    {
        const size_t from = service_->mark();
        const int64_t start = plat::now_ms();
        EXPECT_EQ(wfd::kIndicationRequired, service_->set(port_, wfd::kOidDiscoverRequest, wfd::encode(r)));
        std::vector<host::StatusRecord> done;
        for (int64_t t = 0; done.empty() && t < (int64_t)r.timeout_ms + 3000; t += 2) {
            const std::vector<sim_peers::Frame>& heard = peer_.heard();
            for (; seen_ < heard.size(); seen_++) {
                const sim_peers::Frame& f = heard[seen_];
                if (sim_peers::mgmt_subtype(f) != sim_peers::kProbeReq || sim_peers::frame_addr(f, 2) != mac_)
                    continue;
                peer_on_air_->send(peer_.probe_response(mac_, (uint64_t)plat::now_us()));
                if (group_answers_)
                    peer_on_air_->send(peer_.group_probe_response(mac_, (uint64_t)plat::now_us()));
            }
            if (t % 20 == 0)
                peer_on_air_->send(peer_.beacon((uint64_t)plat::now_us()));
            plat::run_for_ms(2);
            done = service_->since(from, port_, wfd::kDiscoverComplete);
        }
        *took = plat::now_ms() - start;
        plat::run_for_ms(20);
        EXPECT_EQ(1u, service_->since(from, port_, wfd::kDiscoverComplete).size()) << "one DISCOVER_COMPLETE";
        return done.empty() ? wfd::DiscoverComplete{} : wfd::parse_discover_complete(done[0].buffer);
    }

    sim_peers::ScriptedP2pDevice peer_{sim_peers::P2pDeviceConfig{}};
    size_t seen_ = 0;
    bool group_answers_ = false;
};

// The entry of a device list whose BSSID is the address, or null.
const wfd::DeviceEntry* entry_of(const std::vector<wfd::DeviceEntry>& list, const sim_peers::Mac& bssid)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const wfd::DeviceEntry& e) { return e.bssid == bssid; });
    return it == list.end() ? nullptr : &*it;
}

// The body of the first P2P attribute of the id among the IEs (empty when none).
Bytes attribute(const Bytes& ies, uint8_t id)
{
    for (const auto& [a, body] : wfd::p2p_attributes(ies))
        if (a == id)
            return body;
    return {};
}

TEST_F(P2pDiscoveryOnAir, TheSocialScanFindsThePeerAsDeviceAndGroupOwner)
{
    ASSERT_NO_FATAL_FAILURE(up(peer_, kPeerFreq, "kelwifi"));
    const sim_peers::P2pDeviceConfig& pc = peer_.config();
    const Bytes peer_device(pc.mac.begin(), pc.mac.end());

    wfd::DiscoverRequest r;
    r.type = 4;   // the social channels
    r.timeout_ms = 1500;
    int64_t took = 0;
    const wfd::DiscoverComplete done = discover(r, &took);
    ASSERT_TRUE(done.well_formed);
    EXPECT_EQ(NDIS_STATUS_SUCCESS, done.status);
    EXPECT_GE(took, 1500) << "a scan of the social channels for the time asked";
    EXPECT_EQ(done.entries, done.list.size());

    // As a device: its probe response, its device address.
    const wfd::DeviceEntry* dev = entry_of(done.list, pc.mac);
    ASSERT_NE(nullptr, dev) << "the peer as a device";
    EXPECT_EQ(kPeerFreq, dev->freq_mhz) << "on its listen channel";
    EXPECT_EQ(pc.mac, dev->transmitter);
    const Bytes info = attribute(dev->probe_response_ies, 13);
    ASSERT_GE(info.size(), 6u) << "its P2P Device Info";
    EXPECT_EQ(peer_device, Bytes(info.begin(), info.begin() + 6));

    // As a group owner: its beacon from the interface address, naming the
    // device address; no device answered from that address.
    const wfd::DeviceEntry* go = entry_of(done.list, pc.go_mac);
    ASSERT_NE(nullptr, go) << "the peer as a group owner";
    EXPECT_EQ(kPeerFreq, go->freq_mhz);
    EXPECT_EQ(pc.go_mac, go->transmitter);
    EXPECT_EQ(peer_device, attribute(go->beacon_ies, 3)) << "its P2P Device ID";
    ASSERT_EQ(2u, attribute(go->beacon_ies, 2).size());
    EXPECT_EQ(0x01, attribute(go->beacon_ies, 2)[1] & 0x01) << "group owner";
    Bytes ssid;
    sim_peers::Frame ies(go->beacon_ies.begin(), go->beacon_ies.end());
    ASSERT_TRUE(sim_peers::find_element(ies, 0, 0, &ssid));
    EXPECT_EQ(Bytes(pc.group_ssid.begin(), pc.group_ssid.end()), ssid);
    EXPECT_TRUE(go->probe_response_ies.empty()) << "no device answers from the interface address";
    EXPECT_EQ(2u, done.list.size()) << "nothing else";

    // The device list the OS reads afterwards says the same.
    std::vector<wfd::DeviceEntry> listed;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->device_list(port_, &listed));
    ASSERT_NE(nullptr, entry_of(listed, pc.mac));
    ASSERT_NE(nullptr, entry_of(listed, pc.go_mac));
    EXPECT_EQ(dev->probe_response_ies, entry_of(listed, pc.mac)->probe_response_ies);
    EXPECT_EQ(kPeerFreq, entry_of(listed, pc.go_mac)->freq_mhz);

    // The searches on the air: the wildcard SSID and a P2P element.
    size_t searches = 0;
    for (const sim_peers::Frame& f : peer_.heard()) {
        if (sim_peers::mgmt_subtype(f) != sim_peers::kProbeReq || sim_peers::frame_addr(f, 2) != mac_)
            continue;
        searches++;
        Bytes wildcard;
        EXPECT_TRUE(sim_peers::find_element(f, sim_peers::kMgmtHdrLen, 0, &wildcard));
        EXPECT_EQ(Bytes({'D', 'I', 'R', 'E', 'C', 'T', '-'}), wildcard);
        EXPECT_FALSE(wfd::p2p_attributes(Bytes(f.begin() + 24, f.end())).empty()) << "a P2P element";
    }
    EXPECT_GT(searches, 0u);

    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(port_));
    peer_on_air_.reset();
    EXPECT_TRUE(scenario_->down().ok());
    expect_clean_air();
    if (!kel_test::have_tshark())
        return;
    const std::string probes = kel_test::run_command(
        "tshark -r " + pcap_path_ +
        " -Y 'wlan.fc.type_subtype == 4 && wlan.ssid == \"DIRECT-\" && wifi_p2p.type' -T fields -e wlan.sa "
        "-e radiotap.channel.freq 2>/dev/null");
    for (const char* f : {"2412", "2437", "2462"})
        EXPECT_NE(std::string::npos, probes.find(f)) << "a P2P probe request on " << f << "\n" << probes;
    const std::string answers = kel_test::run_command(
        "tshark -r " + pcap_path_ +
        " -Y 'wlan.fc.type_subtype == 5 && wifi_p2p.dev_info.dev_name' -T fields -e wifi_p2p.dev_info.dev_name "
        "2>/dev/null");
    EXPECT_NE(std::string::npos, answers.find(pc.name)) << answers;
    const std::string beacons = kel_test::run_command(
        "tshark -r " + pcap_path_ + " -Y 'wlan.fc.type_subtype == 8 && wifi_p2p.device_id' -T fields -e wlan.ssid "
                                    "2>/dev/null");
    // tshark prints the SSID as text or in hex ("DIRECT-" = 4449524543542d).
    EXPECT_TRUE(beacons.find("DIRECT-") != std::string::npos || beacons.find("4449524543542d") != std::string::npos)
        << beacons;
}

// Discoveries for the peer as the owner of a group (the group answering
// the device's searches): the group of its SSID ends the discovery at
// once, another SSID leaves it running.
TEST_F(P2pDiscoveryOnAir, ADiscoveryForTheGroupOwnerEndsWhenItsGroupAnswers)
{
    ASSERT_NO_FATAL_FAILURE(up(peer_, kPeerFreq, "kelwifi"));
    group_answers_ = true;
    const sim_peers::P2pDeviceConfig& pc = peer_.config();
    const struct {
        const char* name;
        std::string ssid;
        bool early;
    } rows[] = {
        {"another group's SSID", "DIRECT-zz-other", false},
        {"its group's SSID", pc.group_ssid, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        wfd::DiscoverRequest r;
        r.type = 3;   // auto: scan, then find
        r.timeout_ms = 3000;
        r.filters = {{pc.mac, 0x2, row.ssid}};
        int64_t took = 0;
        const wfd::DiscoverComplete done = discover(r, &took);
        ASSERT_TRUE(done.well_formed);
        EXPECT_EQ(NDIS_STATUS_SUCCESS, done.status);
        if (row.early)
            EXPECT_LT(took, 1000) << "found: the discovery ends";
        else
            EXPECT_GT(took, 2000) << "not the group asked for: the discovery runs on";
        const wfd::DeviceEntry* go = entry_of(done.list, pc.go_mac);
        ASSERT_NE(nullptr, go);
        EXPECT_EQ(kPeerFreq, go->freq_mhz);
        const Bytes info = attribute(go->probe_response_ies, 13);
        ASSERT_GE(info.size(), 6u) << "its answer's P2P Device Info";
        EXPECT_EQ(Bytes(pc.mac.begin(), pc.mac.end()), Bytes(info.begin(), info.begin() + 6));
    }
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(port_));
    peer_on_air_.reset();
    EXPECT_TRUE(scenario_->down().ok());
    expect_clean_air();
}

}  // namespace
