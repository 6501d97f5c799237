// The whole driver as a soft access point with an HT and QoS scripted
// station, driven only as the operating system drives it through the host:
// the soft AP started by its OIDs, the station's association accepted by the
// decision OID, then block-ack agreements both ways (the driver's ADDBA
// toward the station, the station's toward the driver), A-MPDUs each way
// with 5 % of the sub-frames lost on the air, every frame delivered once and
// in order, Block Ack Requests past frames given up, DELBAs and second
// ADDBAs; tshark decodes the capture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/block_ack.h"
#include "sim/kr7300/kr7300_dma.h"
#include "tests/support/numbered_body.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

const char kSsid[] = "kelht";
constexpr uint8_t kApChannel = 11;
constexpr uint8_t kStationMcs = 5;
const sim_peers::Mac kWired{0x02, 0x77, 0, 0, 0, 0x09};   // the host's side, behind the access point

std::vector<uint8_t> body(char way, uint32_t n) { return kel_test::numbered_body(way, n); }
using kel_test::number_of;

std::vector<uint32_t> counting(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; i++)
        v.push_back(i);
    return v;
}

class HtStationOnSoftAp : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_ = "/tmp/kel_ht_station_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.ap.channel = 1;   // the scripted access point elsewhere
        config.scripted_station = true;
        config.station_channel = kApChannel;
        config.station_ssid = kSsid;
        config.station_ht.enabled = true;
        config.station_ht.mcs = kStationMcs;
        config.pcap_path = pcap_;
        // As the installation writes them: the soft AP on channel 11 in
        // 11NG_HT20, aggregation both ways.
        config.adapter_parameters = {
            {u"defaultApChannel", kApChannel}, {u"defaultApPhyMode", 8}, {u"txAggrEnable", 1}, {u"rxAggrEnable", 1}};
        scenario_ = std::make_unique<kelsim::Scenario>(config);
    }
    void TearDown() override
    {
        scenario_.reset();
        plat::quiesce();
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_.c_str(), keep);
        std::remove(pcap_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }

    // The soft AP started by its OIDs; the station joins, the operating
    // system accepts it.
    void start_soft_ap()
    {
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->start_soft_ap(kSsid));
        ASSERT_TRUE(scenario_->scripted_station_joins()) << "station state " << (int)sta().state();
        ASSERT_EQ(std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS}, scenario_->association_decisions());
    }

    sim_peers::ScriptedStation& sta() { return *scenario_->scripted_station(); }
    sim_air::StationOnAir& sta_air() { return *scenario_->scripted_station_on_air(); }
    sim_air::AirRadio* chip() { return &scenario_->link(); }

    uint32_t host_sends(uint32_t from, uint32_t n)
    {
        std::vector<std::vector<uint8_t>> bodies;
        for (uint32_t i = from; i < from + n; i++)
            bodies.push_back(body('d', i));
        return scenario_->send_chain_to_station(kelsim::kPeerStationMac, kWired, bodies);
    }
    // Traffic in rounds of 50 per 50 ms: to the station, to the host, or both.
    void traffic(uint32_t down_from, uint32_t down_n, uint32_t up_from, uint32_t up_n)
    {
        for (uint32_t done = 0; done < std::max(down_n, up_n); done += 50) {
            if (done < down_n)
                host_sends(down_from + done, std::min(50u, down_n - done));
            for (uint32_t i = done; i < std::min(done + 50, up_n); i++)
                EXPECT_TRUE(sta_air().send_qos_data(kWired, body('u', up_from + i), 0));
            plat::run_for_ms(50);
            scenario_->data_path().return_indications();
        }
        plat::run_for_ms(500);
        scenario_->data_path().return_indications();
    }
    // The numbers the station took, and those the host was given, in order.
    std::vector<uint32_t> down_order(size_t from = 0)
    {
        std::vector<uint32_t> v;
        for (size_t i = from; i < sta().data_received().size(); i++)
            if (int64_t n = number_of(sta().data_received()[i].body, 'd'); n >= 0)
                v.push_back((uint32_t)n);
        return v;
    }
    std::vector<uint32_t> up_order()
    {
        std::vector<uint32_t> v;
        for (const host::ReceiveIndication& r : scenario_->data_path().indications())
            if (int64_t n = number_of(r.data, 'u'); n >= 0)
                v.push_back((uint32_t)n);
        return v;
    }
    // The block-ack actions of that kind the station heard from the driver.
    size_t heard(uint8_t action)
    {
        size_t n = 0;
        for (const sim_peers::BaAction& a : sta().ba_actions())
            n += a.action == action;
        return n;
    }
    void set_loss(int percent)
    {
        scenario_->air().set_link_loss(chip(), &sta_air(), -1, percent);
        scenario_->air().set_link_loss(&sta_air(), chip(), -1, percent);
    }

    size_t baseline_ = 0;
    std::string pcap_;
    std::unique_ptr<kelsim::Scenario> scenario_;
};

TEST_F(HtStationOnSoftAp, AggregatesBothWaysUnderSubFrameLossWithBarsDelbasAndSecondAgreements)
{
    start_soft_ap();
    if (HasFatalFailure())
        return;

    // To the station: the driver's first frames go before any agreement;
    // it asks for one, the station grants it, the rest go as A-MPDUs.
    set_loss(5);
    const uint64_t chip_ampdus = scenario_->chip().dma().aggregates_sent();
    const uint32_t first_id = host_sends(0, 1);
    plat::run_for_ms(100);
    traffic(1, 1999, 0, 0);
    EXPECT_EQ(1u, heard(sim_peers::kBaActionAddbaReq)) << "the driver's ADDBA request";
    ASSERT_NE(nullptr, sta().rx_window(0)) << "the station's agreement with the driver";
    EXPECT_EQ(counting(0, 2000), down_order()) << "every frame taken once and in order";
    std::vector<int> completions(2000, 0);
    for (const host::SendCompletion& c : scenario_->data_path().completions())
        if (c.id >= first_id && c.id < first_id + 2000 && c.status == NDIS_STATUS_SUCCESS)
            completions[c.id - first_id]++;
    EXPECT_EQ(std::vector<int>(2000, 1), completions) << "each send completed once, with success";
    EXPECT_GT(scenario_->chip().dma().aggregates_sent() - chip_ampdus, 40u) << "the chip sent A-MPDUs";
    EXPECT_EQ(0u, sta().rx_window(0)->held());
    EXPECT_TRUE(sim_air::seq_lt(0, sta().rx_window(0)->win_start())) << "the station's window moved";

    // To the host: the station's own agreement, its A-MPDUs answered by the
    // chip's Block Acks.
    ASSERT_TRUE(sta_air().request_block_ack(0, 64));
    plat::run_for_ms(100);
    ASSERT_NE(nullptr, sta().tx_agreement(0)) << "the driver accepted the station's ADDBA request";
    const uint64_t block_acks = scenario_->air().block_acks_sent();
    traffic(0, 0, 0, 2000);
    EXPECT_TRUE(sta_air().aggregates_idle());
    EXPECT_EQ(counting(0, 2000), up_order()) << "every frame indicated once and in order";
    EXPECT_GT(sta_air().ampdus_sent(), 40u);
    EXPECT_GT(scenario_->air().block_acks_sent() - block_acks, 40u) << "the chip answered with Block Acks";
    EXPECT_GT(sta().tx_agreement(0)->retries(), 0u) << "the air lost some, the station sent them again";
    EXPECT_FALSE(scenario_->air().lost().empty());

    // Both ways at once.
    const size_t taken = sta().data_received().size();
    traffic(2000, 500, 2000, 500);
    EXPECT_EQ(counting(2000, 2500), down_order(taken));
    EXPECT_EQ(counting(0, 2500), up_order());

    // A frame the station gives up: its Block Ack Request moves the driver's
    // window, the frames after it are indicated without waiting for it.
    set_loss(0);
    scenario_->air().set_link_loss(&sta_air(), chip(), kStationMcs, 100);
    EXPECT_TRUE(sta_air().send_qos_data(kWired, body('u', 9999), 0));
    plat::run_for_ms(300);
    EXPECT_EQ(1u, sta().tx_agreement(0)->given_up());
    EXPECT_EQ(1u, sta_air().bars_sent());
    scenario_->air().set_link_loss(&sta_air(), chip(), kStationMcs, 0);
    for (uint32_t i = 2500; i < 2520; i++)
        EXPECT_TRUE(sta_air().send_qos_data(kWired, body('u', i), 0));
    plat::run_for_ms(20);
    scenario_->data_path().return_indications();
    EXPECT_EQ(counting(0, 2520), up_order()) << "9999 never came; the rest at once, in order";

    // A frame the driver gives up (every HT rate to the station lost for a
    // while; its Block Ack Request goes at a basic rate): the request moves
    // the station's window, and the frames after it are taken at once, not
    // held for it. The tid paused for the request sends again.
    const size_t before_gap = sta().data_received().size();
    for (int mcs = 0; mcs < 16; mcs++)
        scenario_->air().set_link_loss(chip(), &sta_air(), mcs, 100);
    host_sends(5000, 1);
    plat::run_for_ms(500);
    for (int mcs = 0; mcs < 16; mcs++)
        scenario_->air().set_link_loss(chip(), &sta_air(), mcs, 0);
    host_sends(5001, 20);
    plat::run_for_ms(20);
    EXPECT_EQ(counting(5001, 5021), down_order(before_gap)) << "5000 given up; the rest taken, in order";
    EXPECT_EQ(0u, sta().rx_window(0)->held());

    // The station ends the driver's agreement (a DELBA as recipient) and its
    // own (as originator): the driver's next traffic sets up a second one,
    // and the station's second ADDBA is granted.
    ASSERT_TRUE(sta_air().send_delba(0, false));
    ASSERT_TRUE(sta_air().send_delba(0, true));
    plat::run_for_ms(100);
    EXPECT_EQ(nullptr, sta().rx_window(0));
    EXPECT_EQ(nullptr, sta().tx_agreement(0));
    const size_t before_second = sta().data_received().size();
    traffic(2500, 200, 0, 0);
    EXPECT_EQ(2u, heard(sim_peers::kBaActionAddbaReq)) << "a second ADDBA after the DELBA";
    EXPECT_NE(nullptr, sta().rx_window(0));
    EXPECT_EQ(counting(2500, 2700), down_order(before_second));
    ASSERT_TRUE(sta_air().request_block_ack(0, 32));
    plat::run_for_ms(100);
    ASSERT_NE(nullptr, sta().tx_agreement(0)) << "the second agreement of the station";
    traffic(0, 0, 2520, 200);
    EXPECT_EQ(counting(0, 2720), up_order());
    EXPECT_TRUE(scenario_->down().ok());

    if (!kel_test::have_tshark())
        return;
    auto mac_str = [](const sim_peers::Mac& m) {
        char b[18];
        std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return std::string(b);
    };
    const std::string driver = mac_str(scenario_->chip_mac()), station = mac_str(kelsim::kPeerStationMac);
    scenario_.reset();
    // The access point's association and probe responses are left out: the
    // protocol layer adds the pre-standard HT elements (ids 51 and 52), which
    // tshark reads as an AP Channel Report and a Neighbor Report.
    const std::string bad = kel_test::run_command(
        "tshark -r " + pcap_ +
        " -Y '(_ws.malformed || _ws.expert.severity >= error) && "
        "!((wlan.fc.type_subtype == 1 || wlan.fc.type_subtype == 5) && wlan.tag.number == 52)' 2>/dev/null");
    EXPECT_EQ("", bad.substr(0, 400)) << "malformed frames or expert errors";
    // Frames of each kind, counted in one tshark run.
    const std::vector<unsigned long> n = kel_test::tshark_frame_counts(
        pcap_, {"wlan.fc.type_subtype == 0 && wlan.ht.capabilities",
                "wlan.fc.type_subtype == 1 && wlan.ht.capabilities && wlan.ht.info.primarychannel == 11",
                "radiotap.ampdu.reference && wlan.fc.type_subtype == 0x0028", "wlan.fc.type_subtype == 0x0019",
                "wlan.fc.type_subtype == 0x0018 && wlan.ta == " + driver,
                "wlan.fc.type_subtype == 0x0018 && wlan.ta == " + station});
    ASSERT_EQ(6u, n.size()) << "tshark's frame counts";
    EXPECT_EQ(1u, n[0]) << "HT association request";
    EXPECT_EQ(1u, n[1]) << "the driver's association response with HT Capabilities and HT Operation";
    EXPECT_GT(n[2], 1000u) << "A-MPDU sub-frames";
    EXPECT_GT(n[3], 80u) << "Block Acks";
    EXPECT_GE(n[4], 1u) << "the driver's Block Ack Request";
    EXPECT_GE(n[5], 1u) << "the station's";
}

}  // namespace
