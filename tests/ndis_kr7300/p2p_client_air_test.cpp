// The whole driver on the simulated kr7300 with the host as the operating
// system's Wi-Fi Direct service, as a Wi-Fi Direct client finding its group
// owner on the air: a client port made by OID_DOT11_CREATE_MAC (mask 0x40)
// with the device's capability and information, the group id and join
// parameters {class 81, channel 6, 200 ms, group formation, WPS ready} and
// open security; a scripted group owner on 2437 MHz first without group
// formation and a selected registrar, then with both. The search that
// CONNECT_TO_GROUP starts scans 2437 MHz only, finds the owner not yet
// ready, and the client joins (open) once an answer of the owner shows
// both, its association request carrying the client's P2P element
// (capability, device info); nothing is left at the end and tshark decodes
// the air.
//
// Then the owner's presence, with a scripted group owner whose TSF runs 3 s
// ahead of the clock: its notice {continuous, 25 ms, every 102400 us},
// CTWindow 10 TU and OppPS. The client's data, sent by the OS across the
// beacon interval, goes late rather than lost and none begins in an
// absence; a new notice (a new index) is followed from its first beacon, and
// one in a Notice of Absence action frame before any beacon; once the OS
// asks for power save none of the client's frames begins in an absence or,
// while it dozes, after a CTWindow; the owner falling silent ends the link.
// Only OIDs, sends and the indications; the owner's record of what it heard
// and tshark read the air.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/host_data_path.h"
#include "platform/host/host_wfd.h"
#include "sim/peers/scripted_frames.h"
#include "sim/peers/scripted_p2p_go.h"
#include "tests/support/scenario_fixture.h"

namespace {

namespace wfd = host::wfd;
using wfd::Bytes;

const sim_peers::Mac kGoIf{0x06, 0x6B, 0x65, 0x6C, 0x00, 0x01};    // the owner's interface address
const sim_peers::Mac kGoDev{0x02, 0x6B, 0x65, 0x6C, 0x00, 0x01};   // its P2P device address
const sim_peers::Mac kClientDevice{0x02, 0x6B, 0x65, 0x6C, 0x00, 0x09};
const sim_peers::Mac kWired{0x02, 0, 0, 0, 0, 0x99};   // behind the owner
const char kGroupSsid[] = "DIRECT-kl-owner";
const char kClientName[] = "kel-client";
constexpr ULONG kOidPowerMgmtRequest = 0x0E01017B;
constexpr ULONG kAuthOpen = 1, kCipherNone = 0;
constexpr uint64_t kBeaconInterval = 102400;

std::string mac_text(const sim_peers::Mac& m)
{
    char t[18];
    std::snprintf(t, sizeof(t), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// The first number of each line tshark printed.
std::vector<double> first_numbers(const std::vector<std::string>& lines)
{
    std::vector<double> out;
    for (const std::string& l : lines)
        out.push_back(std::atof(l.c_str()));
    return out;
}

class P2pClientOnAir : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        kelsim::ScenarioConfig config;
        config.ap.bssid = {0x02, 0xA0, 0, 0, 0, 0x77};   // the scripted access point, switched off
        config.ap.channel = 1;
        make(config, "p2p_client_air");
    }
    void TearDown() override
    {
        go_.reset();
        service_.reset();
        CapturedScenarioTest::TearDown();
    }
    // The driver up, the access point silent, the owner on the air (ready or
    // not, its TSF ahead of the clock by the amount).
    void up(bool ready, int64_t ahead_us = 0)
    {
        ASSERT_TRUE(scenario_->up().ok());
        scenario_->silence(0);
        service_ = std::make_unique<wfd::Service>(scenario_->host(), scenario_->adapter());
        sim_peers::P2pGoConfig c;
        c.ap.bssid = kGoIf;
        c.ap.ssid = kGroupSsid;
        c.ap.channel = 6;
        c.ap.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};   // a group owner offers no 802.11b rates
        c.device = kGoDev;
        c.tsf_ahead_us = ahead_us;
        c.group_formation = c.selected_registrar = ready;
        go_ = std::make_unique<sim_peers::P2pGoOnAir>(scenario_->air(), c);
    }
    // The client port, configured as the OS does before it joins an open
    // group: the device's capability (0x25) and information, the group id
    // (the owner's device address and SSID), the join parameters, open
    // security and the packet filter.
    void make_client_port()
    {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->create_port(wfd::kModeClient, &port_, &me_));
        ASSERT_NE(0u, port_);
        wfd::DeviceCapability cap;
        cap.service_discovery = cap.concurrent_operation = cap.invitation_procedure = true;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidDeviceCapability, wfd::encode(cap)));
        wfd::DeviceInfo info;
        info.address = kClientDevice;
        info.name = kClientName;
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidDeviceInfo, wfd::encode(info)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  service_->set(port_, wfd::kOidDesiredGroupId, wfd::encode(wfd::GroupId{kGoDev, kGroupSsid})));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  service_->set(port_, wfd::kOidGroupJoinParameters, wfd::encode(wfd::GroupJoin())));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  service_->set(port_, wfd::kOidEnabledAuthenticationAlgorithm, wfd::dot11_list(kAuthOpen)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  service_->set(port_, wfd::kOidEnabledUnicastCipherAlgorithm, wfd::dot11_list(kCipherNone)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS,
                  service_->set(port_, wfd::kOidEnabledMulticastCipherAlgorithm, wfd::dot11_list(kCipherNone)));
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set_packet_filter(port_));
    }
    // CONNECT_TO_GROUP; the mark before it.
    size_t connect()
    {
        const size_t from = service_->mark();
        EXPECT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidConnectToGroupRequest, {}));
        return from;
    }
    // The connection completion from the mark on, waited for; its status
    // (~0u when none came).
    ULONG wait_connected(size_t from, int64_t max_ms)
    {
        host::StatusRecord done;
        if (!service_->wait_for(from, port_, wfd::kConnectionCompletion, max_ms, &done))
            return ~0u;
        return kelsim::u32_at(done.buffer, 4);
    }
    // The OS leaves the group and deletes the port, halts the adapter; the
    // air decodes cleanly.
    void leave()
    {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, wfd::kOidDisconnectFromGroupRequest, {}));
        plat::run_for_ms(1000);
        ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->delete_port(port_));
        plat::run_for_ms(500);
        go_.reset();
        EXPECT_TRUE(scenario_->down().ok());
        expect_clean_air();
    }
    std::vector<std::string> tshark(const std::string& filter, const std::string& fields)
    {
        return kel_test::run_lines("tshark -r " + pcap_path_ + " -Y '" + filter + "' -T fields " + fields +
                                   " 2>/dev/null");
    }

    std::unique_ptr<wfd::Service> service_;
    std::unique_ptr<sim_peers::P2pGoOnAir> go_;
    ULONG port_ = 0;
    sim_peers::Mac me_{};
};

TEST_F(P2pClientOnAir, TheSearchWaitsForTheOwnerToBeReadyAndTheAssociationCarriesTheP2pElement)
{
    ASSERT_TRUE(kel_test::have_tshark()) << "the air check needs tshark";
    ASSERT_NO_FATAL_FAILURE(up(false));
    ASSERT_NO_FATAL_FAILURE(make_client_port());
    const std::string me = mac_text(me_);

    const size_t from = connect();
    plat::run_for_ms(1500);
    EXPECT_TRUE(service_->since(from, port_).empty())
        << "the owner shows neither group formation nor a ready registrar";
    EXPECT_FALSE(go_->ap().associated(me_));

    // The owner becomes ready; the client joins it.
    const int64_t ready_at = plat::now_ms();
    go_->set_ready(true, true);
    EXPECT_EQ(0u, wait_connected(from, 10000)) << "connected";
    EXPECT_TRUE(go_->ap().associated(me_));
    const std::vector<host::StatusRecord> seen = service_->since(from, port_, wfd::kAssociationCompletion);
    ASSERT_EQ(1u, seen.size());
    const wfd::AssociationCompletion done = wfd::parse_association_completion(seen[0].buffer);
    ASSERT_TRUE(done.well_formed);
    EXPECT_EQ(kGoIf, done.peer);
    EXPECT_EQ(0u, done.status);
    EXPECT_EQ(kAuthOpen, done.auth);
    EXPECT_EQ(kCipherNone, done.unicast_cipher);

    ASSERT_NO_FATAL_FAILURE(leave());

    // Until the owner became ready, the client probed 2437 MHz only, for
    // the group, and the owner answered it as not ready.
    const std::vector<std::string> auths =
        tshark("wlan.fc.type_subtype == 11 && wlan.sa == " + me, "-e frame.time_epoch");
    ASSERT_FALSE(auths.empty()) << "the client authenticated";
    const double joined_ms = first_numbers(auths)[0] * 1000;
    const std::vector<std::string> probes =
        tshark("wlan.fc.type_subtype == 4 && wlan.sa == " + me,
               "-E separator='|' -e frame.time_epoch -e radiotap.channel.freq -e wlan.da -e wlan.ssid");
    int before_ready = 0;
    for (const std::string& line : probes) {
        if (std::atof(line.c_str()) * 1000 > (double)ready_at)
            continue;
        before_ready++;
        EXPECT_NE(std::string::npos, line.find("|2437|")) << line;
        EXPECT_TRUE(line.find(kGroupSsid) != std::string::npos ||
                    line.find("4449524543542d6b6c2d6f776e6572") != std::string::npos)
            << "probes for the group: " << line;
    }
    EXPECT_GT(before_ready, 2) << "searched while the owner was not ready";
    const std::vector<double> not_ready =
        first_numbers(tshark("wlan.fc.type_subtype == 5 && wlan.da == " + me +
                                 " && wifi_p2p.p2p_capability.group_capability.group_formation == 0",
                             "-e frame.time_epoch"));
    ASSERT_FALSE(not_ready.empty()) << "the owner answered, not ready";
    EXPECT_LT(not_ready.back() * 1000, joined_ms);
    // The search ended at the first answer that showed both: the client
    // searched no more (its one probe after it is the join's, to the owner)
    // and joined.
    const std::vector<double> ready =
        first_numbers(tshark("wlan.fc.type_subtype == 5 && wlan.da == " + me +
                                 " && wps.selected_registrar == 1 && "
                                 "wifi_p2p.p2p_capability.group_capability.group_formation == 1",
                             "-e frame.time_epoch"));
    ASSERT_FALSE(ready.empty()) << "the ready owner answered";
    EXPECT_GT(joined_ms, ready[0] * 1000);
    for (const std::string& line : probes)
        if (std::atof(line.c_str()) > ready[0]) {
            EXPECT_NE(std::string::npos, line.find("|" + mac_text(kGoIf) + "|")) << "searched on: " << line;
        }

    // The association request carries the client's P2P element.
    const std::vector<std::string> assoc =
        tshark("wlan.fc.type_subtype == 0 && wlan.sa == " + me,
               "-E separator='|' -e wifi_p2p.dev_info.dev_name -e wifi_p2p.dev_info.p2p_dev_addr "
               "-e wifi_p2p.p2p_capability.device_capability -e wifi_p2p.p2p_capability.group_capability");
    ASSERT_FALSE(assoc.empty()) << "an association request";
    EXPECT_NE(std::string::npos, assoc[0].find(kClientName)) << assoc[0];
    EXPECT_NE(std::string::npos, assoc[0].find(mac_text(kClientDevice))) << "the P2P device address: " << assoc[0];
    EXPECT_NE(std::string::npos, assoc[0].find("0x25")) << "device capability: " << assoc[0];
}

// The owner's presence: its TSF 3 s ahead of the clock, ready from the start.
class P2pClientPresence : public P2pClientOnAir {
protected:
    static constexpr int64_t kAheadUs = 3000000;
    // The driver up, the owner on the air, the client port joined to it.
    void join_owner()
    {
        ASSERT_NO_FATAL_FAILURE(up(true, kAheadUs));
        ASSERT_NO_FATAL_FAILURE(make_client_port());
        ASSERT_EQ(0u, wait_connected(connect(), 10000));
        ASSERT_TRUE(go_->ap().associated(me_));
        plat::run_for_ms(300);
    }
    // A data frame of the OS to the wired host behind the owner, sent
    // through the client port.
    void send_up(uint8_t tag)
    {
        host::DataPath& dp = host::DataPath::of(scenario_->adapter());
        host::SendFrame f;
        f.mdls = {Bytes(dp.backfill(), 0)};
        Bytes& b = f.mdls[0];
        b.insert(b.end(), {0x08, 0x01, 0, 0});
        b.insert(b.end(), kGoIf.begin(), kGoIf.end());
        b.insert(b.end(), me_.begin(), me_.end());
        b.insert(b.end(), kWired.begin(), kWired.end());
        b.insert(b.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', tag});
        f.data_offset = dp.backfill();
        dp.send({f}, port_);
    }
    // n frames, one every `every_us`, then a wait for the last to go; how
    // many of them the owner took.
    size_t send_up_every(int n, int64_t every_us)
    {
        const size_t taken = go_->ap().data_received().size();
        for (int k = 0; k < n; k++) {
            plat::run_for_us(every_us);
            send_up((uint8_t)k);
        }
        plat::run_for_ms(200);
        return go_->ap().data_received().size() - taken;
    }
    // The client's frames the owner heard, or would have heard (from its
    // address, beginning at `from` or later in the owner's TSF).
    std::vector<sim_peers::GoHeard> client_frames(uint64_t from = 0) const
    {
        std::vector<sim_peers::GoHeard> out;
        for (const sim_peers::GoHeard& h : go_->heard())
            if (h.bytes.size() >= 16 && std::equal(me_.begin(), me_.end(), h.bytes.begin() + 10) && h.tsf >= from)
                out.push_back(h);
        return out;
    }
    // Runs the clock to `offset` us after the owner's next TBTT.
    void run_to_after_tbtt(uint64_t offset)
    {
        const uint64_t at = (go_->tsf() / kBeaconInterval + 1) * kBeaconInterval + offset;
        plat::run_for_us((int64_t)(at - go_->tsf()));
    }
};

bool is_data(const sim_peers::GoHeard& h) { return (h.bytes[0] & 0xFC) == 0x08; }
bool is_null(const sim_peers::GoHeard& h, bool pm) { return h.bytes[0] == 0x48 && ((h.bytes[1] & 0x10) != 0) == pm; }

std::string describe(const std::vector<sim_peers::GoHeard>& frames)
{
    std::ostringstream o;
    for (const sim_peers::GoHeard& h : frames)
        o << std::hex << "fc " << (int)h.bytes[0] << " " << (int)h.bytes[1] << std::dec << " at TBTT + "
          << h.tsf % kBeaconInterval << " us" << (h.absent ? (h.in_noa ? " IN AN ABSENCE" : " AFTER THE CTWINDOW") : "")
          << "\n";
    return o.str();
}

TEST_F(P2pClientPresence, TheClientKeepsOutOfItsOwnersAbsencesAndFollowsEachNewNotice)
{
    ASSERT_NO_FATAL_FAILURE(join_owner());
    const uint64_t bi = kBeaconInterval;

    // A continuous absence of 25 ms each beacon interval, 40 ms after the
    // owner's TBTT (in its own TSF, 3 s ahead of the client's), a CTWindow
    // of 10 TU and OppPS. The OS sends data every 7.3 ms across several
    // beacon intervals: each frame goes, late rather than lost, and none
    // begins in an absence.
    const uint64_t noa_at = go_->tsf();
    go_->set_noa(10, true, {{255, 25000, 102400, (uint32_t)((noa_at / bi + 1) * bi + 40000)}});
    plat::run_for_ms(250);
    const uint64_t first_from = go_->tsf();
    EXPECT_EQ(70u, send_up_every(70, 7300)) << "the owner took every frame";
    const std::vector<sim_peers::GoHeard> first = client_frames(first_from);
    EXPECT_EQ(70, std::count_if(first.begin(), first.end(), is_data)) << "each heard once\n" << describe(first);
    for (const sim_peers::GoHeard& h : first)
        EXPECT_FALSE(h.absent) << describe(first);

    // A new notice: absences 60 ms after the TBTT. From the first beacon
    // that carries it the client keeps out of the new absences, and no
    // longer out of the old ones.
    const uint64_t change_at = go_->tsf();
    go_->set_noa(10, true, {{255, 25000, 102400, (uint32_t)((change_at / bi + 1) * bi + 60000)}});
    const uint64_t known_at = (change_at / bi + 1) * bi + 2000;
    EXPECT_EQ(70u, send_up_every(70, 7300));
    const std::vector<sim_peers::GoHeard> second = client_frames(known_at);
    size_t in_first = 0;
    for (const sim_peers::GoHeard& h : second) {
        EXPECT_FALSE(h.absent) << describe(second);
        in_first += h.tsf % bi >= 40000 && h.tsf % bi < 60000;
    }
    EXPECT_GT(in_first, 0u) << "the old absences are over\n" << describe(second);

    // The owner's Notice of Absence action frame, 5 ms after a TBTT, moves
    // the absences to 20 ms after it: the client keeps out of them before
    // the next beacon could tell it.
    run_to_after_tbtt(5000);
    const uint64_t acted_at = go_->tsf();
    const uint64_t next_tbtt = (acted_at / bi + 1) * bi;
    go_->set_noa(10, true, {{255, 25000, 102400, (uint32_t)(next_tbtt - bi + 20000)}});
    go_->send_noa_action(me_);
    plat::run_for_ms(2);
    const size_t taken = go_->ap().data_received().size();
    for (int k = 0; go_->tsf() + 4000 < next_tbtt; k++) {
        send_up((uint8_t)k);
        plat::run_for_us(2900);
    }
    plat::run_for_ms(200);
    std::vector<sim_peers::GoHeard> third;
    for (const sim_peers::GoHeard& h : client_frames(acted_at))
        if (h.tsf < next_tbtt)
            third.push_back(h);
    size_t in_old = 0;
    for (const sim_peers::GoHeard& h : third) {
        EXPECT_FALSE(h.absent) << describe(third);
        in_old += is_data(h) && h.tsf % bi >= 60000 && h.tsf % bi < 85000;
    }
    EXPECT_GT(in_old, 0u) << "frames went in the old absence\n" << describe(third);
    EXPECT_GT(go_->ap().data_received().size(), taken);

    // Power save: once the OS asks for it, the client's frames after its
    // PM=1 null (its PM=0 null when the owner's TIM names it, its next PM=1
    // null) begin neither in an absence nor after a CTWindow, while the
    // owner sends it data now and then; the data all reaches the OS.
    const uint64_t ps_at = go_->tsf();
    host::DataPath& dp = host::DataPath::of(scenario_->adapter());
    const size_t indicated = dp.indications().size();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, service_->set(port_, kOidPowerMgmtRequest, {8, 0, 0, 0}));
    for (int i = 0; i < 50; i++) {
        plat::run_for_ms(37);
        go_->send_data(me_, kWired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', (uint8_t)i});
        dp.return_indications();
    }
    plat::run_for_ms(500);
    dp.return_indications();
    const std::vector<sim_peers::GoHeard> fourth = client_frames(ps_at);
    auto pm1 = std::find_if(fourth.begin(), fourth.end(), [](const sim_peers::GoHeard& h) { return is_null(h, true); });
    ASSERT_NE(fourth.end(), pm1) << "the client went to power save\n" << describe(fourth);
    const std::vector<sim_peers::GoHeard> dozing(pm1, fourth.end());
    size_t pm0_nulls = 0;
    for (const sim_peers::GoHeard& h : dozing) {
        EXPECT_FALSE(h.absent) << describe(dozing);
        pm0_nulls += is_null(h, false);
    }
    EXPECT_GE(pm0_nulls, 3u) << "it woke for the data and dozed again\n" << describe(dozing);
    EXPECT_EQ(0u, go_->ap().held(me_)) << "the data left the owner";
    size_t reached = 0;
    for (size_t i = indicated; i < dp.indications().size(); i++) {
        const host::ReceiveIndication& r = dp.indications()[i];
        reached += r.port == port_ && r.data.size() > 2 && r.data[r.data.size() - 2] == 'd';
    }
    EXPECT_EQ(50u, reached) << "the data reached the OS";

    // A frame the OS sends while the client dozes, 30 ms after a TBTT: the
    // owner sleeps then (OppPS), so it waits for the next CTWindow.
    ASSERT_TRUE(go_->ap().dozing(me_));
    run_to_after_tbtt(30000);
    const uint64_t asked_at = go_->tsf();
    send_up(0xEE);
    plat::run_for_ms(300);
    const std::vector<sim_peers::GoHeard> asked = client_frames(asked_at);
    ASSERT_FALSE(asked.empty()) << "the frame went";
    EXPECT_FALSE(asked[0].absent) << describe(asked);
    EXPECT_LT(asked[0].tsf % bi, 10240u) << "inside the next CTWindow\n" << describe(asked);

    // The owner falls silent: its beacons missed, the link ends.
    const size_t silent_from = service_->mark();
    go_->set_silent(true);
    EXPECT_TRUE(service_->wait_for(silent_from, port_, wfd::kDisassociation, 10000)) << "the link lost";

    ASSERT_NO_FATAL_FAILURE(leave());
    // The owner's time stamps run 3 s ahead of the clock.
    const std::vector<std::string> stamps = tshark("wlan.fc.type_subtype == 8 && wlan.sa == " + mac_text(kGoIf),
                                                   "-e frame.time_epoch -e wlan.fixed.timestamp");
    ASSERT_FALSE(stamps.empty());
    double t = 0, ts = 0;
    std::sscanf(stamps[0].c_str(), "%lf %lf", &t, &ts);
    EXPECT_NEAR(3.0, ts / 1e6 - t, 0.001);
}

}  // namespace
