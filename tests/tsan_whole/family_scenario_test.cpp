// The whole driver on each chip family's radio, driven through the host as
// the operating system drives it, for ThreadSanitizer: scan, connect, data
// both ways, the access point falling silent and coming back (the driver's
// own roaming reconnects), data again, disconnect, halt and unload. The
// passive requests, the interrupt and deferred routines and the timers of
// every layer meet on the device's shared state here.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ndis/extsta/sta_connect.h"
#include "platform/sim_control.h"
#include "tests/support/scenario_fixture.h"

namespace {

struct Family {
    const char* name;
    uint16_t devid;
    uint32_t mac_version, mac_rev;
    uint8_t radio_rev;
};

const Family kFamilies[] = {
    {"kr7300", 0x30, 0, 0, 0},
    {"kr7200", 0x24, 0x0C, 1, 0},
    {"kr7110", 0x13, 5, 6, 0x17},
};

class FamilyScenario : public kel_test::CapturedScenarioTest, public testing::WithParamInterface<Family> {
protected:
    void traffic(const char* when)
    {
        SCOPED_TRACE(when);
        const kelsim::TrafficResult t = scenario_->exchange(8, 4, 100);
        EXPECT_TRUE(t.ok()) << "up " << t.up_completed_ok << "/" << t.up << ", indicated " << t.indicated << "/"
                            << t.down_heard;
    }
    // Runs the simulation until adapter 0 indicates the code (at most 20 s).
    size_t wait_for(size_t from, NDIS_STATUS code)
    {
        for (int ms = 0; ms < 20000 && since(from, code).empty(); ms += 100)
            plat::run_for_ms(100);
        return since(from, code).size();
    }
};

TEST_P(FamilyScenario, ScanConnectDataBeaconLossReconnectDisconnectHalt)
{
    const Family& f = GetParam();
    kelsim::ScenarioConfig config;
    config.devid = f.devid;
    config.mac_version = f.mac_version;
    config.mac_rev = f.mac_rev;
    config.radio_5g_rev = f.radio_rev;
    make(config, std::string("tsan_") + f.name);
    kelsim::Scenario& s = *scenario_;

    ASSERT_TRUE(s.up().ok());
    const kelsim::ScanResult scan = s.scan();
    ASSERT_TRUE(scan.ok());
    ASSERT_EQ(1u, scan.table.size());
    ASSERT_TRUE(s.connect().ok());
    s.set_packet_filter();
    traffic("connected");

    const size_t silent_from = mark();
    s.silence(0);
    ASSERT_EQ(1u, wait_for(silent_from, NDIS_STATUS_DOT11_DISASSOCIATION)) << "the lost AP left";
    const size_t back_from = mark();
    s.silence(0, false);
    ASSERT_EQ(1u, wait_for(back_from, NDIS_STATUS_DOT11_ROAMING_COMPLETION)) << "reconnected by the driver's roaming";
    plat::run_for_ms(500);
    ASSERT_TRUE(s.ap().associated(s.chip_mac())) << "associated again";
    traffic("reconnected");

    const kelsim::DisconnectResult gone = s.disconnect();
    EXPECT_TRUE(gone.ok());
    const kelsim::DownResult down = s.down();
    EXPECT_TRUE(down.ok());
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyScenario, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

}  // namespace
