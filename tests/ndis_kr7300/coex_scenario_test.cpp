// The whole driver on a simulated kr7300 combo chip (MAC 0x280) with
// message-interface coexistence (wiring 5, agent) beside the scripted
// access point, while the chip's Bluetooth side speaks over the GPM ring:
// a version query and its own version, profile information for an A2DP and
// a HID link, a critical then normal status, a debug report, and a
// calibration request, which the driver serves with a fast reset while
// associated. Driven only as the operating system does and observed on the
// chip, the MCI and the air.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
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
constexpr uint8_t kCoex = 0x0C, kWlanCalGrant = 4, kBtCalDone = 2;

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
    void start(const std::string& pcap)
    {
        kelsim::ScenarioConfig config;
        config.pcap_path = pcap;
        config.adapter_parameters = {{u"btCoexEnable", 5}, {u"btCoexAgent", 1}};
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

}  // namespace
