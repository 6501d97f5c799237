// The whole driver on the simulated kr7300 with the host as the operating
// system's Wi-Fi Direct service and a scripted P2P device on the air: a
// device port made by OID_DOT11_CREATE_MAC with the OS's capability, device
// information and probe-response IE listens (normal availability) on the
// peer's channel 6. Its listen periods last 500 ms; the peer's P2P probe
// request is answered with the wildcard SSID, the eight P2P rates, a P2P
// element built from what the OS set and the OS's IE (read from the air
// capture); its GO Negotiation Request, sent twice with Retry, is indicated
// to the OS once. The port deleted, halt and unload leave nothing; tshark
// decodes every frame of the air.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/peers/scripted_frames.h"
#include "tests/ndis_kr7300/wfd_device_fixture.h"
#include "tests/support/pcap_reader.h"

namespace {

namespace wfd = host::wfd;
using wfd::Bytes;

constexpr uint16_t kListenFreq = 2437;   // the peer's channel 6
const char kOwnName[] = "kelwifi";
// A vendor element the OS adds to the device's probe responses.
const Bytes kOsResponseIe = {0xDD, 0x05, 0x0A, 0x4B, 0x45, 0x02, 0x72};

class P2pDeviceOnAir : public kel_test::WfdDeviceScenarioTest {
protected:
    void SetUp() override
    {
        WfdDeviceScenarioTest::SetUp();
        make_scenario("p2p_device_air");
    }
    // Runs the clock in 1 ms steps until the chip is on the frequency (or
    // off it), for at most max_ms; whether it got there.
    bool wait_chip(uint16_t freq, bool on, int max_ms)
    {
        for (int t = 0; t < max_ms; t++) {
            if ((scenario_->air().channel_of(&scenario_->link()) == freq) == on)
                return true;
            plat::run_for_ms(1);
        }
        return false;
    }

    sim_peers::ScriptedP2pDevice peer_{sim_peers::P2pDeviceConfig{}};
};

// The attributes of the P2P elements among the IEs, by id (the first of each).
std::map<uint8_t, Bytes> attributes_of(const Bytes& ies)
{
    std::map<uint8_t, Bytes> out;
    for (const auto& [id, body] : wfd::p2p_attributes(ies))
        out.emplace(id, body);
    return out;
}

TEST_F(P2pDeviceOnAir, TheListeningPortAnswersTheSearchAndIndicatesTheNegotiationOnce)
{
    wfd::AdditionalIe ie;
    ie.probe_response = kOsResponseIe;
    ASSERT_NO_FATAL_FAILURE(up(peer_, kListenFreq, kOwnName, &ie));

    // Discoverable on the peer's channel 6, normal availability.
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidDeviceListenChannel, {0, 0, 0, 0, 6, 0}));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidListenStateDiscoverability, {16, 0, 0, 0}));
    ASSERT_TRUE(wait_chip(kListenFreq, true, 1500)) << "a listen period on the peer's channel";
    const int64_t listening = plat::now_ms();

    // The peer's P2P probe request: answered once.
    peer_on_air_->send(peer_.probe_request());
    plat::run_for_ms(30);
    EXPECT_EQ(1u, peer_.heard_to_me(sim_peers::kProbeResp).size()) << "one probe response to the peer";

    // Its GO Negotiation Request, sent twice with Retry: indicated once.
    const size_t from = service_->mark();
    const sim_peers::Frame gon = peer_.public_action(mac_, peer_.go_negotiation_request_body(0x31));
    peer_on_air_->send(gon);
    plat::run_for_ms(5);
    peer_on_air_->send(sim_peers::ScriptedP2pDevice::retransmission(gon));
    plat::run_for_ms(20);
    const std::vector<host::StatusRecord> got = service_->since(from, port_, wfd::kReceivedGoNegotiationRequest);
    ASSERT_EQ(1u, got.size()) << "the retransmission is no second request";
    const wfd::ReceivedNegotiation req = wfd::parse_received_negotiation(got[0].buffer);
    ASSERT_TRUE(req.well_formed);
    EXPECT_EQ(peer_.config().mac, req.peer);
    EXPECT_EQ(0x31, req.dialog_token);
    EXPECT_NE(0u, req.context) << "a context the OS can answer with";
    EXPECT_EQ(Bytes{7 << 1 | 1}, attributes_of(req.ies)[4]) << "the peer's intent, as it sent it";

    // The listen period lasts its 500 ms, then the chip leaves the channel.
    ASSERT_TRUE(wait_chip(kListenFreq, false, 1000));
    EXPECT_GE(plat::now_ms() - listening, 495);
    EXPECT_LE(plat::now_ms() - listening, 520);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidListenStateDiscoverability, {0, 0, 0, 0}));
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(port_));
    peer_on_air_.reset();
    EXPECT_TRUE(scenario_->down().ok());
    scenario_.reset();
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    // The probe response as the air carried it.
    std::vector<kel_test::PcapRecord> answers;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_))
        if (kel_test::mgmt_subtype_of(r.frame) == sim_peers::kProbeResp &&
            kel_test::addr_of(r.frame, 2) == Bytes(mac_.begin(), mac_.end()))
            answers.push_back(r);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(kListenFreq, answers[0].freq_mhz);
    const sim_peers::Frame& f = answers[0].frame;
    EXPECT_EQ(Bytes(peer_.config().mac.begin(), peer_.config().mac.end()), kel_test::addr_of(f, 1));
    Bytes ssid, rates, ext;
    ASSERT_TRUE(sim_peers::find_element(f, 36, 0, &ssid));
    EXPECT_EQ(Bytes({'D', 'I', 'R', 'E', 'C', 'T', '-'}), ssid) << "the wildcard SSID";
    ASSERT_TRUE(sim_peers::find_element(f, 36, 1, &rates));
    ASSERT_EQ(8u, rates.size()) << "the eight P2P rates";
    for (uint8_t r : rates) {
        const uint8_t v = r & 0x7F;
        EXPECT_TRUE(v != 2 && v != 4 && v != 11 && v != 22) << "no 802.11b rate: " << (int)v;
    }
    EXPECT_FALSE(sim_peers::find_element(f, 36, 50, &ext)) << "no extended rates";
    const Bytes ies(f.begin() + 36, f.end());
    std::map<uint8_t, Bytes> p2p = attributes_of(ies);
    EXPECT_EQ(Bytes({0x25, 0x00}), p2p[2]) << "the capability the OS set";
    ASSERT_GE(p2p[13].size(), 6u);
    EXPECT_EQ(Bytes(mac_.begin(), mac_.end()), Bytes(p2p[13].begin(), p2p[13].begin() + 6)) << "the port's address";
    EXPECT_EQ(kOwnName, wfd::p2p_device_name(p2p[13])) << "the name the OS set";
    EXPECT_NE(ies.end(), std::search(ies.begin(), ies.end(), kOsResponseIe.begin(), kOsResponseIe.end()))
        << "the OS's probe-response IE";

    // tshark decodes every frame: the response, the peer's search, the
    // negotiation request and its retransmission.
    if (!kel_test::have_tshark())
        return;
    EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_path_)) << "malformed or expert errors on the air";
    const std::string probe = kel_test::run_command(
        "tshark -r " + pcap_path_ +
        " -Y 'wlan.fc.type_subtype == 5 && wifi_p2p.type' -T fields -e wifi_p2p.dev_info.dev_name 2>/dev/null");
    EXPECT_NE(std::string::npos, probe.find(kOwnName)) << probe;
    const std::string search = kel_test::run_command(
        "tshark -r " + pcap_path_ +
        " -Y 'wlan.fc.type_subtype == 4 && wps.device_name' -T fields -e wps.device_name -e wifi_p2p.type 2>/dev/null");
    EXPECT_NE(std::string::npos, search.find(peer_.config().name)) << search;
    for (const char* retry : {"wlan.fc.retry == 0", "wlan.fc.retry == 1"})
        EXPECT_EQ(std::vector<std::string>{"49"},
                  kel_test::run_lines("tshark -r " + pcap_path_ + " -Y 'wifi_p2p.public_action.subtype == 0 && " +
                                      retry + "' -T fields -e wifi_p2p.public_action.dialog_token 2>/dev/null"))
            << "the request, then its retransmission: " << retry;
}

}  // namespace
