// The whole driver on a kr7200 against an HT access point with WMM, driven
// as the operating system does: HT association, a block-ack agreement each
// way, the chip's aggregates on the air as A-MPDUs answered by Block Acks
// (5 % of the sub-frames lost and sent again), the AP's A-MPDUs reordered
// and indicated once each, in order; tshark finds the A-MPDUs and Block
// Acks in the capture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/block_ack.h"
#include "sim/kr7200/kr7200_chip.h"
#include "tests/ndis_kr7200/kr7200_scenario.h"
#include "tests/support/tshark.h"

namespace {

constexpr size_t kWayAt = 8;   // the traffic body: LLC/SNAP, EtherType, way, number

uint32_t number_at(const std::vector<uint8_t>& body, size_t at)
{
    return body.size() >= at + 5 ? (uint32_t)body[at + 1] << 24 | body[at + 2] << 16 | body[at + 3] << 8 | body[at + 4]
                                 : 0xFFFFFFFF;
}

// Where an order first leaves 0, 1, 2, ... and how long it is.
std::string first_difference(const std::vector<uint32_t>& v)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != i)
            return "at " + std::to_string(i) + ": " + std::to_string(v[i]) + " of " + std::to_string(v.size());
    return std::to_string(v.size()) + " in order";
}

std::vector<uint32_t> counting(uint32_t n)
{
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++)
        v[i] = i;
    return v;
}

class Kr7200Ht : public kel_test::Kr7200ScenarioTest {
protected:
    // The kr7200 with aggregation both ways, against an HT access point with WMM.
    static kelsim::ScenarioConfig ht_config()
    {
        kelsim::ScenarioConfig config = kr7200_config(0x0C);
        config.ap.ht.enabled = true;
        config.ap.wmm = true;
        config.adapter_parameters = {{u"txAggrEnable", 1}, {u"rxAggrEnable", 1}};
        return config;
    }
};

TEST_F(Kr7200Ht, BlockAckAgreementsEachWayCarryAggregatesWithBlockAcksUnderSubFrameLoss)
{
    make_kr7200(ht_config(), "kr7200_ht");
    connected();
    if (HasFatalFailure())
        return;
    kelsim::Scenario& s = *scenario_;
    sim_peers::ScriptedAp& ap = s.ap();
    const sim_peers::Mac me = s.chip_mac();
    ASSERT_TRUE(ap.ht_station(me)) << "HT Capabilities in the association request";
    ASSERT_TRUE(ap.qos_station(me));

    // The AP's own agreement toward the station.
    ASSERT_TRUE(s.ap_on_air().request_block_ack(me, 0));
    plat::run_for_ms(100);
    ASSERT_NE(nullptr, ap.tx_agreement(me, 0)) << "the driver accepted the AP's ADDBA request";

    s.air().set_loss(0, 72);
    s.air().set_link_loss(s.kr7200_link(), &s.ap_on_air(), -1, 5);
    s.air().set_link_loss(&s.ap_on_air(), s.kr7200_link(), -1, 5);
    const uint64_t block_acks_before = s.air().block_acks_sent();
    const kelsim::TrafficResult t = s.exchange(1000, 50, 50);
    EXPECT_EQ(1000u, t.up_completed_ok);
    for (size_t i = 0; i < t.completions.size(); i++)
        ASSERT_EQ(1u, t.completions[i]) << "frame " << i << " completed once";
    std::vector<uint32_t> up;
    for (const auto& took : ap.data_received())
        up.push_back(number_at(took.body, kWayAt));
    EXPECT_EQ(counting(1000), up) << "the AP took every frame once and in order: " << first_difference(up);
    std::vector<uint32_t> down;
    for (const auto& in : s.data_path().indications())
        if (in.data.size() > 24 + kWayAt && in.data[24 + kWayAt] == 'd')
            down.push_back(number_at(in.data, 24 + kWayAt));
    EXPECT_EQ(counting(1000), down) << "every frame down indicated once and in order: " << first_difference(down);

    bool asked = false;
    for (const sim_peers::BaAction& a : ap.ba_actions())
        asked = asked || a.action == sim_peers::kBaActionAddbaReq;
    EXPECT_TRUE(asked) << "the driver's ADDBA request";
    EXPECT_NE(nullptr, ap.rx_agreement(me, 0));
    EXPECT_GT(s.kr7200()->dma().aggregates_sent(), 20u) << "the chip sent A-MPDUs";
    EXPECT_GT(s.ap_on_air().ampdus_sent(), 20u) << "the AP sent A-MPDUs";
    EXPECT_GT(s.air().block_acks_sent() - block_acks_before, 40u) << "Block Acks both ways";
    EXPECT_GT(ap.tx_agreement(me, 0)->retries(), 0u) << "the AP sent lost sub-frames again";
    EXPECT_FALSE(s.air().lost().empty());
    EXPECT_TRUE(s.disconnect().ok());
    EXPECT_TRUE(s.down().ok());

    plat::quiesce();
    s.pcap()->close();
    if (!kel_test::have_tshark())
        return;
    EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_path_).substr(0, 400)) << "malformed frames or expert errors";
    auto count = [&](const std::string& filter) {
        const std::string n =
            kel_test::run_command("tshark -r " + pcap_path_ + " -Y '" + filter + "' 2>/dev/null | wc -l");
        return std::stoul(n);
    };
    EXPECT_GT(count("radiotap.ampdu.reference && wlan.ta == 00:0a:4b:45:12:34"), 100u)
        << "the chip's A-MPDU sub-frames";
    EXPECT_GT(count("radiotap.ampdu.reference && wlan.ta == 02:a0:00:00:00:01"), 100u) << "the AP's";
    EXPECT_GT(count("wlan.fc.type_subtype == 0x0019 && wlan.ra == 00:0a:4b:45:12:34"), 20u)
        << "the AP's Block Acks to the chip";
    EXPECT_GT(count("wlan.fc.type_subtype == 0x0019 && wlan.ta == 00:0a:4b:45:12:34"), 20u)
        << "the chip's Block Acks to the AP";
}

}  // namespace

// The HT run of the kr7200 with uplink traffic whose Block Acks (and
// acknowledgements) the air loses, and the chip raising a fatal cause (a
// completion time-out) meanwhile: the device resets itself with sub-frames
// held for retry. Answers lost after the reset too when asked.
class Kr7200HtReset : public Kr7200Ht {
protected:
    void run(bool answers_lost_after_reset)
    {
        make_kr7200(ht_config(), "kr7200_ht_reset");
        connected();
        if (HasFatalFailure())
            return;
        kelsim::Scenario& s = *scenario_;
        const kelsim::TrafficResult before = s.exchange(200, 50, 50);
        EXPECT_EQ(200u, before.up_completed_ok);
        ASSERT_NE(nullptr, s.ap().rx_agreement(s.chip_mac(), 0)) << "the driver's agreement";
        const uint32_t resets = s.kr7200()->rtc_resets(1) + s.kr7200()->rtc_resets(3);

        s.air().set_answer_loss(&s.ap_on_air(), s.kr7200_link(), 100);
        const uint64_t aggregates = s.kr7200()->dma().aggregates_sent();
        const kelsim::TrafficResult unanswered = s.exchange(300, 50, 20);
        EXPECT_GT(s.kr7200()->dma().aggregates_sent(), aggregates);
        EXPECT_GT(s.air().answers_lost(), 0u) << "Block Acks lost";
        EXPECT_EQ(0u, unanswered.up_completed_ok) << "nothing acknowledged";
        s.kr7200()->dma().raise_sync(0x1000);
        plat::run_for_ms(5);
        if (!answers_lost_after_reset)
            s.air().set_answer_loss(&s.ap_on_air(), s.kr7200_link(), 0);
        const kelsim::TrafficResult after = s.exchange(100, 50, 50);
        EXPECT_GT(s.kr7200()->rtc_resets(1) + s.kr7200()->rtc_resets(3), resets) << "the chip was reset";
        if (!answers_lost_after_reset) {
            EXPECT_EQ(100u, after.up_completed_ok) << "traffic after the reset";
            EXPECT_TRUE(s.disconnect().ok());
        }
        EXPECT_TRUE(s.down().ok());
        // The fixture's tear-down finds nothing left allocated.
    }
};

TEST_F(Kr7200HtReset, AnInternalResetWithUnansweredAggregatesLeavesNothingAtTheHalt) { run(false); }

// The reset's receive stop hands up a last frame whose record is the held
// descriptor; the host returns it after the restart, and the halt still
// finds that receive buffer to free.
TEST_F(Kr7200HtReset, AnInternalResetWhileBlockAcksStayLostLeavesNothingAtTheHalt) { run(true); }
