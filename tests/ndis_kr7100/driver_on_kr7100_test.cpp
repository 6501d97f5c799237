// The whole driver on a simulated kr7100, one chip per radio with its image
// layout, driven by the host as the operating system: the kr7300's scenario
// unchanged (scan, the AP listed, open connect, a data frame each way,
// disconnect, pause, halt, unload with nothing left); tshark decodes every
// frame of the capture, all at legacy rates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/tshark.h"

namespace {

struct Radio {
    const char* name;
    uint32_t mac_version, mac_rev;
    uint8_t radio_rev;   // 0: the version's own
    uint8_t ap_channel;
    uint16_t freq;
};

// kr7110 with its 2 GHz radio (basic layout), kr7120 (expanded layout),
// kr7130, kr7140 and kr7150 (detector layout).
const Radio kRadios[] = {
    {"kr7110", 5, 6, 0x17, 6, 2437},
    {"kr7110 on 5 GHz", 5, 6, 0x17, 36, 5180},
    {"kr7120", 5, 6, 0x36, 36, 5180},
    {"kr7120 on 2 GHz", 5, 6, 0x36, 1, 2412},
    {"kr7130", 7, 3, 0, 6, 2437},
    {"kr7140", 10, 5, 0, 6, 2437},
    {"kr7140 on 5 GHz", 10, 5, 0, 40, 5200},
    {"kr7150", 15, 0, 0, 11, 2462},
};

class DriverOnKr7100 : public kel_test::ScenarioTest, public testing::WithParamInterface<Radio> {};

using Kr7100Chain = DriverOnKr7100;

TEST_P(DriverOnKr7100, ScanConnectDataEachWayDisconnectAndUnload)
{
    const Radio& r = GetParam();
    const std::string path = "/tmp/kel_kr7100_driver_" + std::to_string(getpid()) + ".pcap";
    kelsim::ScenarioConfig config;
    config.devid = 0x13;
    config.mac_version = r.mac_version;
    config.mac_rev = r.mac_rev;
    config.radio_5g_rev = r.radio_rev;
    config.ap.channel = r.ap_channel;
    config.pcap_path = path;
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    kelsim::Scenario& s = *scenario_;
    ASSERT_NE(s.kr7100(), nullptr) << "the PCI id picks the kr7100";

    ASSERT_TRUE(s.up().ok());
    const kelsim::ScanResult scan = s.scan();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(1u, scan.table.size());
    EXPECT_EQ(s.ap().config().ssid, scan.table[0].ssid);
    EXPECT_EQ(r.freq, scan.table[0].freq);

    const kelsim::ConnectResult connect = s.connect();
    ASSERT_TRUE(connect.ok());
    ASSERT_EQ(1u, connect.association_completions.size());
    s.set_packet_filter();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const kelsim::SendResult sent = s.send_to_ap(wired, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'u', 'p'});
    EXPECT_TRUE(sent.ok());
    const std::vector<uint8_t> down = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'd', 'o', 'w', 'n'};
    const kelsim::ReceiveResult received = s.receive_from_ap(wired, down);
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(24 + down.size(), received.indications[0].data.size()) << "no FCS indicated";
    EXPECT_TRUE(s.disconnect().ok());
    const kelsim::DownResult d = s.down();
    EXPECT_TRUE(d.paused);
    EXPECT_TRUE(d.ok());
    EXPECT_GT(s.kr7100()->sent().size(), 3u) << "probe requests, authentication, association, data";
    scenario_.reset();
    EXPECT_EQ(0u, plat::live_timer_objects());
    EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();

    if (kel_test::have_tshark()) {
        EXPECT_EQ(kel_test::tshark_bad_frames(path), "");
        const std::string frames = kel_test::run_command("tshark -r " + path + " 2>/dev/null | wc -l");
        EXPECT_GT(std::stoi(frames), 20);
        const std::string not_legacy = kel_test::run_command(
            "tshark -r " + path + " -Y 'radiotap.mcs || !radiotap.datarate' 2>/dev/null | wc -l");
        EXPECT_EQ(std::stoi(not_legacy), 0) << "every frame at a legacy rate";
    }
    if (!HasFailure())
        std::remove(path.c_str());
}

// A chain sent in one call completes as its last frame leaves the air: the
// queue's end of list (and each interrupt-requesting descriptor) interrupts
// the driver, which must not wait for the next beacon's receive interrupt.
TEST_F(Kr7100Chain, CompletesAsItsLastFrameLeavesTheAir)
{
    kelsim::ScenarioConfig config;
    config.devid = 0x13;
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    kelsim::Scenario& s = *scenario_;
    ASSERT_TRUE(s.up().ok());
    ASSERT_TRUE(s.scan().ok());
    ASSERT_TRUE(s.connect().ok());
    s.set_packet_filter();
    const sim_peers::Mac wired{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (const size_t n : {1u, 5u, 12u}) {
        const size_t taken0 = s.ap().data_received().size();
        const size_t done0 = s.data_path().completions().size();
        std::vector<std::vector<uint8_t>> bodies(n, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 'c', 'h'});
        s.send_chain(wired, bodies);
        int64_t on_air = -1, completed = -1;
        for (int us = 0; us < 500000 && completed < 0; us += 100) {
            plat::run_for_us(100);
            if (on_air < 0 && s.ap().data_received().size() >= taken0 + n)
                on_air = plat::now_us();
            if (s.data_path().completions().size() >= done0 + n)
                completed = plat::now_us();
        }
        ASSERT_GE(on_air, 0) << n << " frames: the access point took them all";
        ASSERT_GE(completed, 0) << n << " frames: all completed";
        EXPECT_LE(completed - on_air, 1000) << n << " frames: completed within a millisecond of the air";
    }
    EXPECT_TRUE(s.down().ok());
}

INSTANTIATE_TEST_SUITE_P(Radios, DriverOnKr7100, testing::ValuesIn(kRadios),
                         [](const testing::TestParamInfo<Radio>& i) {
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (!isalnum((unsigned char)c))
                                     c = '_';
                             return n;
                         });

}  // namespace
