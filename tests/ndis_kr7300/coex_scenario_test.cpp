// The whole driver on a simulated kr7300 combo chip (MAC 0x280) with
// message-interface coexistence (wiring 5, agent) beside the scripted
// access point, while the chip's Bluetooth side speaks over the GPM ring:
// a version query and its own version, profile information for an A2DP and
// a HID link, a critical then normal status, a debug report, and a
// calibration request, which the driver serves with a fast reset while
// associated; then the coexistence schemes those messages choose, seen in
// the chip's MCI weight and traffic-shaping registers and on the air.
// Driven only as the operating system does and observed on the chip, the
// MCI and the air.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/kr7300/kr7300_bt_peer.h"
#include "sim/kr7300/kr7300_bt_script.h"
#include "sim/kr7300/kr7300_mci_model.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

constexpr uint32_t kIer = 0x0024;
constexpr uint8_t kCoex = 0x0C, kWlanCalGrant = 4, kBtCalDone = 2, kVersionQuery = 0;
constexpr uint32_t kWeight1 = sim::Kr7300Mci::kWlanWeight0 + 4;
// The kr7300's stomp-none word 1, its top byte the lowest priority.
constexpr uint32_t kStompNone = 0x010101;
bool stomp_none(uint32_t w1) { return (w1 & 0xFFFFFF) == kStompNone; }
constexpr uint8_t kPan = 4, kA2dp = 2, kHid = 3;

// The scheme as the chip's weight registers show it: word 1 written at each
// period start (the stomp) and back to stomp-none when the WLAN window ends.
struct WeightPattern {
    std::vector<int64_t> starts;   // times of the stomp writes
    std::vector<uint32_t> values;  // their word 1
    std::vector<int64_t> windows;  // stomp write -> next stomp-none write
    bool steady(int64_t period, int64_t window, uint32_t value, int64_t slack = 1000) const
    {
        if (starts.size() < 3 || windows.size() < 2)
            return false;
        for (size_t i = 1; i < starts.size(); i++)
            if (std::llabs(starts[i] - starts[i - 1] - period) > slack)
                return false;
        for (int64_t w : windows)
            if (std::llabs(w - window) > slack)
                return false;
        for (uint32_t v : values)
            if (v != value)
                return false;
        return true;
    }
    std::string str() const
    {
        std::ostringstream o;
        for (size_t i = 0; i < starts.size(); i++)
        {
            o << starts[i] << ":" << std::hex << values[i] << std::dec;
            if (i < windows.size())
                o << "+" << windows[i];
            o << " ";
        }
        return o.str();
    }
};

WeightPattern weights_of(const std::vector<sim::CoexWrite>& trace)
{
    WeightPattern p;
    for (size_t i = 0; i < trace.size(); i++) {
        if (trace[i].reg != kWeight1 || stomp_none(trace[i].value))
            continue;
        p.starts.push_back(trace[i].time_us);
        p.values.push_back(trace[i].value);
        for (size_t j = i + 1; j < trace.size(); j++) {
            if (trace[j].reg != kWeight1)
                continue;
            if (stomp_none(trace[j].value))
                p.windows.push_back(trace[j].time_us - trace[i].time_us);
            break;
        }
    }
    return p;
}

// Writes of one register's bit: (time, bit value).
std::vector<std::pair<int64_t, bool>> bit_writes(const std::vector<sim::CoexWrite>& trace, uint32_t reg, uint32_t bit)
{
    std::vector<std::pair<int64_t, bool>> out;
    for (const sim::CoexWrite& w : trace)
        if (w.reg == reg)
            out.push_back({w.time_us, ((w.value >> bit) & 1) != 0});
    return out;
}

class CoexScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
    }
    void TearDown() override
    {
        script_.reset();
        if (scenario_)
            scenario_->down();
        mci_.reset();
        scenario_.reset();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    void start(const std::string& pcap, ULONG misc = 0)
    {
        kelsim::ScenarioConfig config;
        config.pcap_path = pcap;
        config.adapter_parameters = {{u"btCoexEnable", 5}, {u"btCoexAgent", 1}, {u"btCoexMiscCfg", misc}};
        scenario_ = std::make_unique<kelsim::Scenario>(config);
        ASSERT_EQ(0x280u, scenario_->chip().config().mac_version);
        mci_ = std::make_unique<sim::Kr7300Mci>(scenario_->chip());
        script_ = std::make_unique<sim::BtScript>(*mci_);
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
    }
    bool data_both_ways(const std::string& tag)
    {
        const sim_peers::Mac wired = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
        const std::vector<uint8_t> body = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'o', 'e', 'x'};  // local experimental EtherType
        const kelsim::SendResult up = scenario_->send_to_ap(wired, body);
        const kelsim::ReceiveResult down = scenario_->receive_from_ap(wired, body);
        EXPECT_TRUE(up.ok()) << tag;
        EXPECT_TRUE(down.ok()) << tag;
        return up.ok() && down.ok();
    }

    // The weight pattern of the next ms of the air, after settle_ms for the change to take.
    WeightPattern watch(int64_t ms, int64_t settle_ms = 30)
    {
        plat::run_for_ms(settle_ms);
        mci_->clear_coex_trace();
        plat::run_for_ms(ms);
        return weights_of(mci_->coex_trace());
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    std::unique_ptr<sim::Kr7300Mci> mci_;
    std::unique_ptr<sim::BtScript> script_;
};

TEST_F(CoexScenario, BluetoothSpeaksOverTheRingAndItsCalibrationRunsTheFastResetWhileAssociated)
{
    const std::string pcap = "/tmp/kel_coex_scenario_" + std::to_string(getpid()) + ".pcap";
    start(pcap);
    ASSERT_TRUE(data_both_ways("before Bluetooth speaks"));

    // Version query and the peer's own version; the two links and a status.
    mci_->clear_sent();
    script_->version_query(1000);
    script_->version_response(2000, 3, 1);
    script_->profile_info(3000, {2, 1, true, true, 0, 0, 0, 0, 0});   // A2DP, basic rate
    script_->profile_info(4000, {3, 2, true, true, 1, 0, 20, 2, 2});  // HID
    script_->status_update(5000, 0, 5, 1, 1);                         // critical, link 5
    script_->status_update(6000, 0, 5, 0, 2);                         // normal again
    script_->debug_report(7000, "INFOBT", 0);
    plat::run_for_ms(20);
    uint8_t major = 0, minor = 0;
    ASSERT_TRUE(script_->version_response_sent(&major, &minor)) << "the query was answered";
    EXPECT_NE(0, major | minor) << "with the WLAN version";
    EXPECT_EQ(0u, mci_->gpms_dropped());
    EXPECT_EQ(0u, mci_->gpms_unconsumed()) << "every GPM handled and marked consumed in the ring";
    ASSERT_TRUE(data_both_ways("after the profile messages"));

    // Bluetooth asks for its calibration: the driver quiets the chip,
    // resets it as a channel change and grants; the peer finishes.
    scenario_->chip().bus().clear_log();
    scenario_->chip().bus().set_logging(true);
    const size_t grants_before = script_->sent(kWlanCalGrant).size();
    script_->cal_request(1000);
    plat::run_for_ms(50);
    scenario_->chip().bus().set_logging(false);
    EXPECT_GT(script_->sent(kWlanCalGrant).size(), grants_before) << "WLAN_CAL_GRANT went to Bluetooth";
    const std::vector<uint32_t> ier = scenario_->chip().bus().writes_to(kIer);
    ASSERT_GE(ier.size(), 2u);
    size_t off = 0;
    while (off < ier.size() && ier[off] != 0)
        off++;
    ASSERT_LT(off, ier.size()) << "interrupts went off";
    bool back = false;
    for (size_t i = off + 1; i < ier.size(); i++)
        back = back || ier[i] != 0;
    EXPECT_TRUE(back) << "and came back";
    EXPECT_EQ(0u, mci_->gpms_unconsumed());

    // Association and data survive it.
    EXPECT_TRUE(scenario_->ap().associated(scenario_->chip_mac()));
    ASSERT_TRUE(data_both_ways("after the calibration"));

    const kelsim::DownResult d = scenario_->down();
    EXPECT_TRUE(d.ok());
    if (kel_test::have_tshark()) {
        EXPECT_EQ("", kel_test::tshark_bad_frames(pcap));
    }
    if (!::testing::Test::HasFailure())
        unlink(pcap.c_str());
}

// Issue 58's checks in chip-visible form: the profile tables (the ACL count
// sets the duty cycle), btBDRHandle (a basic-rate A2DP link adds 20),
// bt_state and mgtPending (a critical link picks the management row, stomp
// type 1) and the stomp priorities (the byte the chip's weight word 1 takes
// from operation 20) follow the peer's messages.
TEST_F(CoexScenario, TheSchemeInTheChipsWeightsFollowsThePeersProfilesAndStatus)
{
    const std::string pcap = "/tmp/kel_coex_weights_" + std::to_string(getpid()) + ".pcap";
    start(pcap);

    // A basic-rate A2DP link: row 3, 40 halved on 2437 to 20, duty 50 + 20; the
    // A2DP priority 90 (0x5A) in word 1's top byte.
    script_->profile_info(1000, {kA2dp, 1, true, true, 0, 0, 0, 0, 0});
    WeightPattern w = watch(120);
    EXPECT_TRUE(w.steady(20000, 6000, 0x5A3B3B01)) << w.str();

    // A HID link beside it: two ACLs, duty 60 + 20.
    script_->profile_info(1000, {kHid, 2, true, true, 1, 0, 20, 2, 2});
    w = watch(120);
    EXPECT_TRUE(w.steady(20000, 4000, 0x5A3B3B01)) << w.str();

    // A critical status: management pending, the management row's stomp
    // type 1 with the pending priority 0x3E.
    script_->status_update(1000, 0, 5, 1, 1);
    w = watch(120);
    EXPECT_TRUE(w.steady(20000, 4000, 0x3E414101)) << w.str();

    // Normal again: back to the links' row and priority.
    script_->status_update(1000, 0, 5, 0, 2);
    w = watch(120);
    EXPECT_TRUE(w.steady(20000, 4000, 0x5A3B3B01)) << w.str();

    // Both links gone: the idle row (duty 40, no basic-rate link), no priority.
    script_->profile_info(1000, {kA2dp, 1, false, true, 0, 0, 0, 0, 0});
    script_->profile_info(2000, {kHid, 2, false, true, 1, 0, 20, 2, 2});
    w = watch(120);
    EXPECT_TRUE(w.steady(20000, 12000, 0x3B3B3B01)) << w.str();

    // Bluetooth calibrates: the fast reset pauses the scheme and resumes it,
    // its timers back at the same period and window.
    const size_t grants = script_->sent(kWlanCalGrant).size();
    script_->cal_request(1000);
    w = watch(120, 50);
    EXPECT_GT(script_->sent(kWlanCalGrant).size(), grants);
    EXPECT_TRUE(w.steady(20000, 12000, 0x3B3B3B01)) << "after the calibration: " << w.str();
    EXPECT_TRUE(scenario_->ap().associated(scenario_->chip_mac()));
    ASSERT_TRUE(data_both_ways("after the schemes"));

    EXPECT_TRUE(scenario_->down().ok());
    if (kel_test::have_tshark()) {
        EXPECT_EQ("", kel_test::tshark_bad_frames(pcap));
    }
    if (!::testing::Test::HasFailure())
        unlink(pcap.c_str());
}

// Traffic shaping with the access point: one PAN link on a connected
// station takes the shaping row (4, 100, 40, 2, 0, 35): each 100 ms a Null
// with the power-management bit clear at the period start and one with it
// set 25 ms later, the weights switching at 60 ms, the shaping registers
// following; the link gone, shaping ends and the idle row runs.
TEST_F(CoexScenario, TrafficShapingSendsNullFramesAroundTheWlanWindow)
{
    const std::string pcap = "/tmp/kel_coex_shaping_" + std::to_string(getpid()) + ".pcap";
    start(pcap, 2);  // traffic shaping enabled
    EXPECT_EQ(44u, script_->free_channels().size()) << "the channel map of 2437 reached Bluetooth at vap up";
    EXPECT_FALSE(script_->sent(kCoex, kVersionQuery).empty()) << "and the version query";

    script_->profile_info(1000, {kPan, 1, true, true, 1, 0, 0, 0, 0});
    // The shaping mode switches bit 26 of 0x8344 and bit 18 of 0x8004, never
    // 0x83D0: that is TSF2's low word, and each window edge moved TSF2 by
    // 2^22 us, so a no-stomp timer (on TSF2) programmed across one missed
    // its window.
    const WeightPattern w = watch(500, 120);
    ASSERT_GE(w.starts.size(), 5u) << w.str();
    for (size_t i = 1; i < w.starts.size(); i++)
        EXPECT_NEAR(100000, w.starts[i] - w.starts[i - 1], 1000) << w.str();
    for (uint32_t v : w.values)
        EXPECT_EQ(0x5F5F5F01u, v) << "the kr7300's stomp-low word with the shaping preset in use";
    ASSERT_GE(w.windows.size(), 2u) << w.str();
    for (int64_t win : w.windows)
        EXPECT_NEAR(60000, win, 1000) << "Bluetooth's 40 % begins at 60 ms: " << w.str();
    const std::vector<sim::CoexWrite> trace = mci_->coex_trace();
    EXPECT_TRUE(bit_writes(trace, sim::Kr7300Mci::kShapingB, 22).empty()) << "TSF2's low word left alone";
    for (const auto& [reg, bit] : {std::pair<uint32_t, uint32_t>{sim::Kr7300Mci::kShapingA, 26},
                                   {sim::Kr7300Mci::kShapingC, 18}}) {
        // Cleared at each period start (the WLAN window opens), set 25 ms later.
        size_t pairs = 0;
        const auto writes = bit_writes(trace, reg, bit);
        for (int64_t start : w.starts) {
            bool cleared = false, set = false;
            for (const auto& [t, on] : writes) {
                cleared = cleared || (!on && std::llabs(t - start) <= 1000);
                set = set || (on && std::llabs(t - start - 25000) <= 1000);
            }
            pairs += cleared && set;
        }
        EXPECT_GE(pairs, 2u) << std::hex << reg;
    }

    // The link goes: shaping off in the chip, the idle row with period 20.
    script_->profile_info(1000, {kPan, 1, false, true, 1, 0, 0, 0, 0});
    const WeightPattern idle = watch(120);
    EXPECT_TRUE(idle.steady(20000, 12000, 0x3B3B3B01)) << idle.str();
    for (const auto& [t, on] : bit_writes(mci_->coex_trace(), sim::Kr7300Mci::kShapingA, 26))
        EXPECT_FALSE(on) << "no shaping after the link, at " << t;
    ASSERT_TRUE(data_both_ways("after traffic shaping"));
    EXPECT_TRUE(scenario_->down().ok());

    if (kel_test::have_tshark()) {
        EXPECT_EQ("", kel_test::tshark_bad_frames(pcap));
        // The station's Null frames: (time, power-management bit).
        const std::vector<std::string> lines = kel_test::run_lines(
            "tshark -r " + pcap + " -Y 'wlan.fc.type_subtype == 0x0024 && wlan.fc.retry == 0' -T fields "
            "-e frame.time_relative -e wlan.fc.pwrmgt 2>/dev/null");
        std::vector<std::pair<double, bool>> nulls;
        for (const std::string& l : lines) {
            std::istringstream in(l);
            double t = 0;
            std::string pm;
            if (in >> t >> pm)
                nulls.push_back({t, pm == "1" || pm == "True"});
        }
        size_t pairs = 0;
        for (size_t i = 0; i + 1 < nulls.size(); i++)
            if (!nulls[i].second && nulls[i + 1].second && std::abs(nulls[i + 1].first - nulls[i].first - 0.025) < 0.002)
                pairs++;
        EXPECT_GE(pairs, 2u) << "a Null PM=0 at the period start and a Null PM=1 25 ms later, " << nulls.size()
                             << " Nulls";
        size_t awake = 0;
        for (const auto& n : nulls)
            awake += !n.second;
        EXPECT_GE(awake, 5u) << "a Null PM=0 at every period start";
    }
    if (!::testing::Test::HasFailure())
        unlink(pcap.c_str());
}

}  // namespace
