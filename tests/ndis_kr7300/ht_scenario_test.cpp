// The whole driver against an HT access point with WMM, on the simulated
// kr7300 and air, driven as the operating system does: HT association,
// block-ack agreements both ways, A-MPDUs answered by Block Acks with 5 %
// of the sub-frames lost on the air, every frame delivered once and in
// order, a DELBA and a second ADDBA; the capture decodes cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/block_ack.h"
#include "sim/kr7300/kr7300_dma.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

constexpr size_t kWayAt = 8;   // the traffic body: LLC/SNAP, EtherType, way, number

uint32_t number_at(const std::vector<uint8_t>& body, size_t at)
{
    return body.size() >= at + 5 ? (uint32_t)body[at + 1] << 24 | body[at + 2] << 16 | body[at + 3] << 8 | body[at + 4]
                                 : 0xFFFFFFFF;
}

class HtScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
    }
    void TearDown() override
    {
        scenario_.reset();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    void start(const std::string& pcap = "")
    {
        kelsim::ScenarioConfig config;
        config.ap.ht.enabled = true;
        config.ap.wmm = true;
        config.pcap_path = pcap;
        config.adapter_parameters = {{u"txAggrEnable", 1}, {u"rxAggrEnable", 1}};
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
    }
    // The numbers of the frames up the AP took, and of those down indicated, in order.
    std::vector<uint32_t> up_order(size_t from = 0)
    {
        std::vector<uint32_t> v;
        const auto& took = scenario_->ap().data_received();
        for (size_t i = from; i < took.size(); i++)
            v.push_back(number_at(took[i].body, kWayAt));
        return v;
    }
    std::vector<uint32_t> down_order(size_t from = 0)
    {
        std::vector<uint32_t> v;
        const auto& inds = scenario_->data_path().indications();
        for (size_t i = from; i < inds.size(); i++)
            if (inds[i].data.size() > 24 + kWayAt && inds[i].data[24 + kWayAt] == 'd')
                v.push_back(number_at(inds[i].data, 24 + kWayAt));
        return v;
    }
    static std::vector<uint32_t> counting(uint32_t n)
    {
        std::vector<uint32_t> v(n);
        for (uint32_t i = 0; i < n; i++)
            v[i] = i;
        return v;
    }
    std::unique_ptr<kelsim::Scenario> scenario_;
};

TEST_F(HtScenario, AssociatesAsAnHtQosStationAndAggregatesWithBlockAcksUnderSubFrameLoss)
{
    const std::string pcap = "/tmp/kel_ht_scenario_" + std::to_string(getpid()) + ".pcap";
    start(pcap);
    sim_peers::ScriptedAp& ap = scenario_->ap();
    const sim_peers::Mac me = scenario_->chip_mac();
    ASSERT_TRUE(ap.ht_station(me)) << "HT Capabilities in the association request";
    ASSERT_TRUE(ap.qos_station(me));

    // The AP sets up its own agreement toward the station.
    ASSERT_TRUE(scenario_->ap_on_air().request_block_ack(me, 0));
    plat::run_for_ms(100);
    ASSERT_NE(nullptr, ap.tx_agreement(me, 0)) << "the driver accepted the AP's ADDBA request";

    // 5 % of everything between the two is lost.
    scenario_->air().set_loss(0, 54);
    scenario_->air().set_link_loss(&scenario_->link(), &scenario_->ap_on_air(), -1, 5);
    scenario_->air().set_link_loss(&scenario_->ap_on_air(), &scenario_->link(), -1, 5);
    const uint64_t ampdus_before = scenario_->air().ampdus_sent();
    const kelsim::TrafficResult t = scenario_->exchange(2000, 50, 50);
    EXPECT_EQ(2000u, t.up);
    EXPECT_EQ(2000u, t.up_completed_ok);
    for (size_t i = 0; i < t.completions.size(); i++)
        ASSERT_EQ(1u, t.completions[i]) << "frame " << i << " completed once";
    EXPECT_EQ(counting(2000), up_order()) << "the AP took every frame once and in order";
    EXPECT_EQ(2000u, t.down);
    EXPECT_EQ(counting(2000), down_order()) << "every frame down indicated once and in order";

    // The agreements: the driver's ADDBA, A-MPDUs both ways with Block Acks,
    // retries of what the air lost, the windows moved past 2000 frames.
    const sim_peers::BaAction* asked = nullptr;
    bool answered = false;
    for (const sim_peers::BaAction& a : ap.ba_actions()) {
        if (a.action == sim_peers::kBaActionAddbaReq && !asked)
            asked = &a;
        answered = answered || (a.action == sim_peers::kBaActionAddbaResp && a.status == 0);
    }
    ASSERT_NE(nullptr, asked) << "the driver's ADDBA request";
    EXPECT_TRUE(answered) << "the driver's ADDBA response";
    EXPECT_NE(nullptr, ap.rx_agreement(me, 0));
    EXPECT_GT(scenario_->chip().dma().aggregates_sent(), 0u) << "the chip sent A-MPDUs";
    EXPECT_GT(scenario_->ap_on_air().ampdus_sent(), 0u);
    EXPECT_GT(scenario_->air().ampdus_sent() - ampdus_before, 40u);
    EXPECT_GT(scenario_->air().block_acks_sent(), 40u);
    EXPECT_GT(ap.tx_agreement(me, 0)->retries(), 0u);
    EXPECT_FALSE(scenario_->air().lost().empty());
    if (const sim_peers::ReorderWindow* w = ap.rx_agreement(me, 0)) {
        EXPECT_TRUE(sim_air::seq_lt(asked->ssn, w->win_start())) << "the AP's receive window moved";
    }
    EXPECT_TRUE(sim_air::seq_lt(0, ap.tx_agreement(me, 0)->win_start()));

    // A DELBA ends the station's agreement; its next traffic sets up a second.
    scenario_->air().set_link_loss(&scenario_->link(), &scenario_->ap_on_air(), -1, 0);
    scenario_->air().set_link_loss(&scenario_->ap_on_air(), &scenario_->link(), -1, 0);
    ASSERT_TRUE(scenario_->ap_on_air().send_delba(me, 0, false));
    plat::run_for_ms(100);
    EXPECT_EQ(nullptr, ap.rx_agreement(me, 0));
    const size_t taken = ap.data_received().size();
    const kelsim::TrafficResult again = scenario_->exchange(200, 50, 50);
    EXPECT_EQ(200u, again.up_completed_ok);
    EXPECT_EQ(200u, ap.data_received().size() - taken);
    size_t addba = 0;
    for (const sim_peers::BaAction& a : ap.ba_actions())
        addba += a.action == sim_peers::kBaActionAddbaReq;
    EXPECT_EQ(2u, addba) << "a second ADDBA after the DELBA";
    EXPECT_NE(nullptr, ap.rx_agreement(me, 0));
    EXPECT_TRUE(scenario_->down().ok());

    if (kel_test::have_tshark()) {
        scenario_.reset();
        const std::string bad = kel_test::tshark_bad_frames(pcap);
        const std::string kinds = kel_test::run_command("tshark -r " + pcap +
                                                        " -Y 'wlan.fc.type_subtype == 0x0019 || radiotap.ampdu.reference "
                                                        "|| wlan.fc.type_subtype == 0x0018' 2>/dev/null | wc -l");
        EXPECT_EQ("", bad.substr(0, 400)) << "malformed frames or expert errors";
        EXPECT_GT(std::stoul(kinds), 100u) << "A-MPDU sub-frames and Block Acks decoded";
    }
    std::remove(pcap.c_str());
}

// The AP gives a frame up (every try of it lost at its MCS): its Block Ack
// Request moves the driver's receive window, so the frames after it are
// indicated at once rather than held for the missing one.
TEST_F(HtScenario, ABlockAckRequestMovesTheDriversReceiveWindowPastAFrameGivenUp)
{
    start();
    sim_peers::ScriptedAp& ap = scenario_->ap();
    const sim_peers::Mac me = scenario_->chip_mac();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_TRUE(scenario_->ap_on_air().request_block_ack(me, 0));
    plat::run_for_ms(100);
    ASSERT_NE(nullptr, ap.tx_agreement(me, 0));
    auto body = [](uint32_t n) {
        return std::vector<uint8_t>{0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 0, 0, (uint8_t)(n >> 8), (uint8_t)n};
    };
    for (uint32_t n = 0; n < 10; n++)
        ASSERT_TRUE(scenario_->ap_on_air().send_qos_data(me, wired, body(n), 0));
    plat::run_for_ms(50);
    scenario_->data_path().return_indications();
    ASSERT_EQ(counting(10), down_order());

    scenario_->air().set_link_loss(&scenario_->ap_on_air(), &scenario_->link(), scenario_->ap().config().ht.mcs, 100);
    ASSERT_TRUE(scenario_->ap_on_air().send_qos_data(me, wired, body(10), 0));
    plat::run_for_ms(100);
    EXPECT_EQ(1u, ap.tx_agreement(me, 0)->given_up());
    EXPECT_EQ(1u, scenario_->ap_on_air().bars_sent());
    scenario_->air().set_link_loss(&scenario_->ap_on_air(), &scenario_->link(), scenario_->ap().config().ht.mcs, 0);
    for (uint32_t n = 11; n < 21; n++)
        ASSERT_TRUE(scenario_->ap_on_air().send_qos_data(me, wired, body(n), 0));
    plat::run_for_ms(10);
    scenario_->data_path().return_indications();
    std::vector<uint32_t> want = counting(10);
    for (uint32_t n = 11; n < 21; n++)
        want.push_back(n);
    EXPECT_EQ(want, down_order()) << "10 never came; the rest at once, in order";
    EXPECT_TRUE(scenario_->down().ok());
}

// Rate control on the chip's real status: with the configured tries per
// frame the driver's data leaves at HT rates chosen per frame; when the air
// loses everything the station sends at its best MCS, rate control moves
// down and the traffic still arrives; once the loss ends it climbs back.
TEST_F(HtScenario, RateControlMovesBetweenMcsAsTheAirsLossChanges)
{
    start();
    const sim_air::AirRadio* me = &scenario_->link();
    auto per_mcs = [&] {
        std::vector<uint64_t> v(16);
        for (int m = 0; m < 16; m++)
            v[m] = scenario_->air().ppdus_at_mcs(me, m);
        return v;
    };
    auto since = [](const std::vector<uint64_t>& now, const std::vector<uint64_t>& then) {
        std::vector<uint64_t> d(now.size());
        for (size_t i = 0; i < now.size(); i++)
            d[i] = now[i] - then[i];
        return d;
    };
    auto top = [](const std::vector<uint64_t>& d) {
        int best = -1;
        for (int m = 0; m < (int)d.size(); m++)
            if (d[m] && (best < 0 || d[m] > d[best]))
                best = m;
        return best;
    };

    const std::vector<uint64_t> at_start = per_mcs();
    kelsim::TrafficResult t = scenario_->exchange(600, 20, 20);
    ASSERT_EQ(600u, t.up_completed_ok);
    const std::vector<uint64_t> first = since(per_mcs(), at_start);
    const int best = top(first);
    ASSERT_GT(best, 0) << "data left at an HT rate above MCS 0";

    // Everything at that MCS is lost: the driver must leave it.
    scenario_->air().set_link_loss(me, &scenario_->ap_on_air(), best, 100);
    const std::vector<uint64_t> before_loss = per_mcs();
    t = scenario_->exchange(600, 20, 20);
    EXPECT_EQ(600u, t.up_completed_ok) << "every frame still arrives";
    EXPECT_EQ(600u, t.ap_took);
    const std::vector<uint64_t> lossy = since(per_mcs(), before_loss);
    const int used = top(lossy);
    ASSERT_GE(used, 0);
    EXPECT_NE(best, used) << "rate control moved off the lost MCS";
    EXPECT_LT(lossy[best] * 4, lossy[used]) << "the lost MCS only probed now and then";

    // The loss ends: rate control finds its way back up.
    scenario_->air().set_link_loss(me, &scenario_->ap_on_air(), best, 0);
    const std::vector<uint64_t> before_clear = per_mcs();
    t = scenario_->exchange(2000, 20, 20);
    EXPECT_EQ(2000u, t.up_completed_ok);
    const std::vector<uint64_t> cleared = since(per_mcs(), before_clear);
    uint64_t high = 0;
    for (int m = best; m < 16; m++)
        high += cleared[m];
    EXPECT_GT(high, 0u) << "back at (or above) the MCS it had left";
    EXPECT_TRUE(scenario_->down().ok());
}

}  // namespace
