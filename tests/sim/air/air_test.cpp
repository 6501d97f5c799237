// The simulated air: who hears a frame and when, with which rate, RSSI and
// time stamp; acknowledgement of unicast frames; the capture read back by
// tshark.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/air/air.h"
#include "sim/air/ap_on_air.h"
#include "sim/peers/scripted_ap.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"

namespace {

using sim_air::Air;
using sim_air::AirFrame;

struct Listener : sim_air::AirRadio {
    std::vector<AirFrame> heard;
    void air_receive(const AirFrame& f) override { heard.push_back(f); }
};

constexpr uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
constexpr uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0x0B};
constexpr uint8_t kMacC[6] = {0x02, 0, 0, 0, 0, 0x0C};
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A data frame from A (to DS clear) with a body of body bytes.
std::vector<uint8_t> data_frame(const uint8_t* to, size_t body = 8)
{
    std::vector<uint8_t> f = {0x08, 0x00, 0x00, 0x00};
    f.insert(f.end(), to, to + 6);
    f.insert(f.end(), kMacA, kMacA + 6);
    f.insert(f.end(), kMacA, kMacA + 6);
    f.insert(f.end(), {0x10, 0x00});
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00});
    if (body > 8)
        f.insert(f.end(), body - 8, 0x45);
    return f;
}

class AirTest : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        air_ = std::make_unique<Air>();
        air_->join(&a_, kMacA, 2412);
        air_->join(&b_, kMacB, 2412);
        air_->join(&c_, kMacC, 2437);
    }
    void TearDown() override
    {
        air_.reset();
        PlatformTest::TearDown();
    }
    std::unique_ptr<Air> air_;
    Listener a_, b_, c_;
};

TEST_F(AirTest, SameChannelRadiosHearAFrameOnceItsAirtimeHasPassed)
{
    air_->set_link_rssi(&a_, &b_, 25);
    const int64_t start = plat::now_us();
    const std::vector<uint8_t> f = data_frame(kMacB, 100);
    sim_air::TxParams p;
    p.rate_kbps = 6000;
    p.rate_500k = 12;
    air_->transmit(&a_, f, p);
    EXPECT_TRUE(b_.heard.empty()) << "never inside the sender's call";
    const int64_t airtime = Air::airtime_us(f.size(), 6000);
    plat::run_for_us(airtime - 1);
    EXPECT_TRUE(b_.heard.empty());
    plat::run_for_us(1);
    ASSERT_EQ(1u, b_.heard.size());
    EXPECT_EQ(f, b_.heard[0].bytes);
    EXPECT_EQ(12, b_.heard[0].rate_500k);
    EXPECT_EQ(6000u, b_.heard[0].rate_kbps);
    EXPECT_EQ(25, b_.heard[0].rssi);
    EXPECT_EQ((uint64_t)start, b_.heard[0].timestamp_us) << "when the frame began";
    EXPECT_EQ(2412, b_.heard[0].freq_mhz);
    EXPECT_TRUE(c_.heard.empty()) << "another channel";
    EXPECT_TRUE(a_.heard.empty()) << "not the sender";
}

struct AirtimeCase {
    size_t bytes;
    uint32_t kbps;
    int64_t us;
};

class Airtime : public ::testing::TestWithParam<AirtimeCase> {};

TEST_P(Airtime, CountsPreambleAndFcs)
{
    EXPECT_EQ(GetParam().us, Air::airtime_us(GetParam().bytes, GetParam().kbps));
}

INSTANTIATE_TEST_SUITE_P(Table, Airtime,
                         ::testing::Values(AirtimeCase{10, 1000, 192 + 112}, AirtimeCase{100, 6000, 20 + 139},
                                           AirtimeCase{1500, 54000, 20 + 223}, AirtimeCase{100, 11000, 192 + 76}));

struct AckCase {
    const char* desc;
    const uint8_t* to;
    bool acked;
};

class Acknowledgement : public AirTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(Acknowledgement, OnlyAUnicastFrameWhoseReceiverListensIsAcknowledged)
{
    EXPECT_EQ(GetParam().acked, air_->transmit(&a_, data_frame(GetParam().to), sim_air::TxParams()));
    EXPECT_TRUE(plat::quiesce());
    EXPECT_EQ(GetParam().acked ? 1u : 0u, air_->acks_sent());
}

const AckCase kAcks[] = {
    {"receiver on the channel", kMacB, true},
    {"receiver on another channel", kMacC, false},
    {"broadcast", kBroadcast, false},
};
INSTANTIATE_TEST_SUITE_P(Table, Acknowledgement, ::testing::ValuesIn(kAcks));

// A lossy air: a lost frame is heard by nobody and acknowledged by nobody;
// the same seed loses the same frames.
TEST_F(AirTest, ALostFrameIsNeitherHeardNorAcknowledged)
{
    air_->set_loss(10, 7);
    size_t acked = 0;
    for (int i = 0; i < 1000; i++)
        acked += air_->transmit(&a_, data_frame(kMacB), sim_air::TxParams()) ? 1 : 0;
    EXPECT_TRUE(plat::quiesce());
    const size_t lost = air_->lost().size();
    EXPECT_GT(lost, 50u);
    EXPECT_LT(lost, 150u);
    EXPECT_EQ(1000u - lost, acked);
    EXPECT_EQ(acked, air_->acks_sent());
    EXPECT_EQ(acked, b_.heard.size());

    Air again;
    Listener b2;
    again.join(&a_, kMacA, 2412);
    again.join(&b2, kMacB, 2412);
    again.set_loss(10, 7);
    for (int i = 0; i < 1000; i++)
        again.transmit(&a_, data_frame(kMacB), sim_air::TxParams());
    EXPECT_EQ(lost, again.lost().size()) << "the seed decides";
    again.set_loss(100, 1);
    EXPECT_FALSE(again.transmit(&a_, data_frame(kMacB), sim_air::TxParams())) << "all lost";
    again.set_loss(0, 1);
    EXPECT_TRUE(again.transmit(&a_, data_frame(kMacB), sim_air::TxParams())) << "none lost";
    EXPECT_TRUE(plat::quiesce());
}

TEST_F(AirTest, ARadioThatRetunesBeforeTheEndHearsNothing)
{
    air_->transmit(&a_, data_frame(kBroadcast), sim_air::TxParams());
    air_->tune(&b_, 2437);
    EXPECT_TRUE(plat::quiesce());
    EXPECT_TRUE(b_.heard.empty());
    EXPECT_TRUE(c_.heard.empty()) << "c was not on the channel when it was sent";
}

TEST_F(AirTest, FramesStillOnTheAirGoWithTheAir)
{
    air_->transmit(&a_, data_frame(kMacB), sim_air::TxParams());
    EXPECT_EQ(1u, air_->in_flight());
    EXPECT_EQ(1u, plat::pending_device_events());
    air_.reset();
    EXPECT_EQ(0u, plat::pending_device_events());
}

TEST_F(AirTest, CaptureDecodesWithTheSentAddressesRateChannelAndAcknowledgement)
{
    if (!kel_test::have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    const std::string path = "/tmp/kel_air_" + std::to_string(getpid()) + ".pcap";
    {
        sim_air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        Air air(&w);
        air.join(&a_, kMacA, 2412);
        air.join(&b_, kMacB, 2412);
        sim_air::TxParams p;
        p.rate_kbps = 11000;
        p.rate_500k = 22;
        air.transmit(&a_, data_frame(kMacB), p);
        EXPECT_TRUE(plat::quiesce());
    }
    std::string out = kel_test::run_command("tshark -r " + path +
                                            " -T fields -E separator=, -e wlan.fc.type_subtype -e wlan.ra -e "
                                            "wlan.ta -e radiotap.datarate -e radiotap.channel.freq 2>&1");
    std::string expert = kel_test::run_command("tshark -r " + path + " -z expert,warn -q 2>&1");
    std::remove(path.c_str());
    EXPECT_NE(std::string::npos, out.find(",02:00:00:00:00:0b,02:00:00:00:00:0a,11,2412")) << out;
    EXPECT_NE(std::string::npos, out.find("0x001d,02:00:00:00:00:0a,,1,2412")) << "the acknowledgement\n" << out;
    EXPECT_EQ(std::string::npos, out.find("alformed")) << out;
    EXPECT_EQ(std::string::npos, expert.find("Warning")) << expert;
}

TEST_F(AirTest, AccessPointBeaconsAtEachTargetTimeAndAnswersWhatItHears)
{
    sim_peers::ScriptedAp ap{sim_peers::ApConfig()};
    auto on_air = std::make_unique<sim_air::ApOnAir>(*air_, ap, 2412);
    plat::run_for_ms(1000);
    const int64_t tbtt_us = 100 * 1024;
    ASSERT_EQ((size_t)(1 + 1000000 / tbtt_us), b_.heard.size()) << "TBTTs from time 0";
    for (size_t i = 0; i < b_.heard.size(); i++) {
        EXPECT_EQ(sim_peers::kBeacon, sim_peers::mgmt_subtype(b_.heard[i].bytes));
        EXPECT_EQ((uint64_t)(i * tbtt_us), b_.heard[i].timestamp_us);
    }
    // Open-system authentication from A: answered over the air.
    std::vector<uint8_t> auth = {0xB0, 0x00, 0x00, 0x00};
    auth.insert(auth.end(), ap.config().bssid.begin(), ap.config().bssid.end());
    auth.insert(auth.end(), kMacA, kMacA + 6);
    auth.insert(auth.end(), ap.config().bssid.begin(), ap.config().bssid.end());
    auth.insert(auth.end(), {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    EXPECT_TRUE(air_->transmit(&a_, auth, sim_air::TxParams())) << "the AP acknowledges";
    plat::run_for_ms(5);
    ASSERT_FALSE(a_.heard.empty());
    const AirFrame& answer = a_.heard.back();
    EXPECT_EQ(sim_peers::kAuth, sim_peers::mgmt_subtype(answer.bytes));
    EXPECT_EQ(0, std::memcmp(&answer.bytes[4], kMacA, 6));
    sim_peers::Mac a_mac;
    std::memcpy(a_mac.data(), kMacA, 6);
    EXPECT_TRUE(ap.authenticated(a_mac));
    on_air.reset();
    EXPECT_EQ(0u, plat::pending_device_events()) << "no beacon left scheduled";
}

}  // namespace
