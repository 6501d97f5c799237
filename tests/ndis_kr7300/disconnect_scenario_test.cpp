// A station's disconnect as the access point sees it: the operating
// system's disconnect request sends the disassociation and then the
// deauthentication, both on the air before the station leaves its BSS, so
// the access point forgets the station; awake or dozing in power save alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr uint8_t kFcDisassoc = 0xA0;
constexpr uint8_t kFcDeauth = 0xC0;
constexpr uint8_t kFcPowerMgmt = 0x10;

struct DisconnectCase {
    const char* desc;
    uint8_t power_level;   // OID_DOT11_POWER_MGMT_REQUEST's level before the disconnect (0: none)
};

void PrintTo(const DisconnectCase& c, std::ostream* os) { *os << c.desc; }

class StationDisconnect : public kel_test::CapturedScenarioTest, public ::testing::WithParamInterface<DisconnectCase> {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        make(kelsim::ScenarioConfig{}, "disconnect");
    }
};

TEST_P(StationDisconnect, DisassociationThenDeauthenticationReachTheAirAndTheAccessPointForgetsTheStation)
{
    const DisconnectCase& c = GetParam();
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_TRUE(scenario_->scan().ok());
    ASSERT_TRUE(scenario_->connect().ok());
    scenario_->set_packet_filter();
    ASSERT_TRUE(scenario_->exchange(2, 2, 50).ok());
    const sim_peers::Mac sta = scenario_->chip_mac();
    if (c.power_level) {
        ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_POWER_MGMT_REQUEST, {c.power_level, 0, 0, 0}));
        for (int i = 0; i < 50 && !scenario_->ap().dozing(sta); i++)
            plat::run_for_ms(20);
        ASSERT_TRUE(scenario_->ap().dozing(sta)) << "the station said it sleeps";
        plat::run_for_ms(5);
    }

    const kelsim::DisconnectResult gone = scenario_->disconnect();
    EXPECT_EQ(NDIS_STATUS_SUCCESS, gone.request);
    ASSERT_EQ(1u, gone.disassociations.size());
    EXPECT_FALSE(gone.associated);
    EXPECT_FALSE(gone.authenticated) << "the deauthentication reached the access point";

    plat::quiesce();
    scenario_->pcap()->close();
    const std::vector<kel_test::PcapRecord> air = kel_test::read_radiotap_pcap(pcap_path_);
    const std::vector<uint8_t> mac(sta.begin(), sta.end());
    std::vector<std::string> leaving;
    for (const kel_test::PcapRecord& r : air) {
        const std::vector<uint8_t>& f = r.frame;
        if (f.size() < 24 || kel_test::addr_of(f, 2) != mac || (f[0] != kFcDisassoc && f[0] != kFcDeauth))
            continue;
        std::string what = f[0] == kFcDisassoc ? "disassociation" : "deauthentication";
        if (f[1] & kFcPowerMgmt)
            what += " PM=1";
        if (leaving.empty() || leaving.back() != what)   // a retry is the same frame
            leaving.push_back(what);
    }
    EXPECT_EQ((std::vector<std::string>{"disassociation", "deauthentication"}), leaving);
    expect_clean_air();
}

INSTANTIATE_TEST_SUITE_P(Leave, StationDisconnect,
                         ::testing::Values(DisconnectCase{"awake", 0}, DisconnectCase{"dozing in power save", 24}));

}  // namespace
