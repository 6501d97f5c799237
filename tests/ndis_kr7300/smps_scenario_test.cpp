// Dynamic SM power save in the whole driver on the simulated kr7300 and
// air, driven only as the operating system drives it: a station joined to
// an HT access point whose link stays idle tells the access point on the
// air (HT action, SM Power Save, control 0x03: enabled, dynamic), follows
// the announcement with a CTS to it and drops its receiver to one chain;
// traffic makes it announce all chains again (control 0x02) and take them
// back; idle again, it returns to one chain. With the switch off it never
// does.
#include <gtest/gtest.h>

#include <vector>

#include "sim/kr7300/kr7300_chip.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr uint8_t kFcAction = 0xD0;
constexpr uint8_t kFcCts = 0xC4;
constexpr uint8_t kCategoryHt = 7, kActionSmps = 1;
constexpr uint32_t kSmPowerControl = 0x8070;   // the chip's SM power-save control: 0 all chains
constexpr uint32_t kSmDynamic = 0x2;           // ... one chain until the access point's RTS

const sim_peers::Mac kWired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class SmpsScenario : public kel_test::CapturedScenarioTest {
protected:
    // An HT access point and a station joined to it; the station's SM
    // power-save switch ("smpsDynamic") on or off; a 10 ms sampling period.
    // "sleepTimePostScan", a value of its own, must not act as the switch.
    void connect(bool switch_on, ULONG sleep_time_post_scan = 0)
    {
        kelsim::ScenarioConfig config;
        config.ap.ht.enabled = true;
        config.ap.ht.streams = 2;
        config.ap.wmm = true;
        config.adapter_parameters = {{u"smpsDynamic", switch_on ? 1u : 0u},
                                     {u"sleepTimePostScan", sleep_time_post_scan},
                                     {u"PsActivityCheckInterval", 10}};
        make(config, "smps");
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        ASSERT_TRUE(scenario_->ap().ht_station(scenario_->chip_mac())) << "an HT association";
        scenario_->set_packet_filter();
    }
    uint32_t sm_control() { return scenario_->chip().bus().peek(kSmPowerControl); }
    // 60 frames of 1400 bytes to the DS in one chain: tens of Mbit/s over
    // a few sampling periods. True once all chains were back meanwhile.
    bool burst()
    {
        std::vector<std::vector<uint8_t>> bodies;
        for (int i = 0; i < 60; i++) {
            std::vector<uint8_t> b = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, (uint8_t)i};
            b.resize(1400, (uint8_t)i);
            bodies.push_back(b);
        }
        const size_t took = scenario_->ap().data_received().size();
        scenario_->send_chain(kWired, bodies);
        bool all_chains = false;
        for (int i = 0; i < 20; i++) {
            plat::run_for_ms(5);
            all_chains |= sm_control() == 0;
        }
        EXPECT_EQ(took + 60, scenario_->ap().data_received().size()) << "the burst reached the access point";
        return all_chains;
    }
    // What the station sent on the air: its SM power-save announcements
    // (their control byte) and, per announcement, whether a CTS to the
    // access point followed it.
    struct Sent {
        std::vector<uint8_t> controls;
        std::vector<bool> cts_after;
    };
    Sent sent()
    {
        plat::quiesce();
        scenario_->pcap()->close();
        Sent s;
        const sim_peers::Mac m = scenario_->chip_mac();
        const std::vector<uint8_t> sta(m.begin(), m.end());
        const sim_peers::Mac b = scenario_->ap().config().bssid;
        const std::vector<uint8_t> ap(b.begin(), b.end());
        for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
            const std::vector<uint8_t>& f = r.frame;
            if (f.size() >= 27 && f[0] == kFcAction && kel_test::addr_of(f, 2) == sta && f[24] == kCategoryHt &&
                f[25] == kActionSmps) {
                s.controls.push_back(f[26]);
                s.cts_after.push_back(false);
            } else if (f.size() >= 10 && f[0] == kFcCts && kel_test::addr_of(f, 1) == ap && !s.cts_after.empty()) {
                s.cts_after.back() = true;
            }
        }
        return s;
    }
};

TEST_F(SmpsScenario, AnIdleHtLinkGoesToOneChainAndTrafficBringsBothBack)
{
    ASSERT_NO_FATAL_FAILURE(connect(true));
    plat::run_for_ms(200);
    EXPECT_EQ(kSmDynamic, sm_control() & kSmDynamic) << "one chain while idle";
    EXPECT_TRUE(burst()) << "all chains back on traffic";
    plat::run_for_ms(200);
    EXPECT_EQ(kSmDynamic, sm_control() & kSmDynamic) << "one chain again once idle";
    EXPECT_TRUE(scenario_->disconnect().ok());

    const Sent s = sent();
    EXPECT_EQ((std::vector<uint8_t>{0x03, 0x02, 0x03}), s.controls) << "enter, leave, enter";
    EXPECT_EQ((std::vector<bool>{true, false, true}), s.cts_after) << "a CTS once each entry was delivered";
    expect_clean_air();
}

TEST_F(SmpsScenario, WithTheSwitchOffTheLinkKeepsAllChains)
{
    ASSERT_NO_FATAL_FAILURE(connect(false, 1));
    plat::run_for_ms(200);
    EXPECT_EQ(0u, sm_control());
    burst();
    plat::run_for_ms(200);
    EXPECT_EQ(0u, sm_control());
    EXPECT_TRUE(scenario_->disconnect().ok());
    EXPECT_TRUE(sent().controls.empty());
}

}  // namespace
