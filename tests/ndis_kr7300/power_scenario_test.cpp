// The whole driver's power handling on the simulated kr7300 and air, driven
// only as the operating system drives it: the software radio switch off and
// on with the PHY state indicated each time, the station joining again and
// moving data afterwards; the device power states as NDIS requests them
// (paused, OID_PNP_SET_POWER, restarted): D3 leaves the BSS on the air and
// D0 rejoins the remembered AP on its own, D2 keeps the link and D0 moves
// data again.
#include <gtest/gtest.h>

#include <vector>

#include "ndis/mp_oid_ids.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr NDIS_STATUS kPhyStateChanged = (NDIS_STATUS)0x4003000B;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;
constexpr NDIS_STATUS kAssociationCompletion = (NDIS_STATUS)0x40030003;
constexpr ULONG kD0 = 1, kD2 = 3, kD3 = 4;

class PowerScenario : public kel_test::CapturedScenarioTest {
protected:
    void SetUp() override
    {
        CapturedScenarioTest::SetUp();
        make(kelsim::ScenarioConfig(), "power");
    }
    void connected_with_data()
    {
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
        ASSERT_TRUE(scenario_->exchange(4, 2, 50).ok());
    }
};

// Byte 8 of DOT11_PHY_STATE_PARAMETERS: the hardware state, byte 9 the software state.
TEST_F(PowerScenario, TheSoftwareRadioSwitchOffAndOnIndicatesThePhyStateAndTheStationJoinsAgain)
{
    connected_with_data();
    size_t from = mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_NIC_POWER_STATE, {0}));
    plat::run_for_ms(500);
    std::vector<host::StatusRecord> phy = since(from, kPhyStateChanged);
    ASSERT_EQ(1u, phy.size());
    ASSERT_GE(phy[0].buffer.size(), 10u);
    EXPECT_EQ(1u, phy[0].buffer[8]) << "the hardware switch stays on";
    EXPECT_EQ(0u, phy[0].buffer[9]) << "the software radio is off";
    EXPECT_EQ(1u, since(from, kDisassociation).size()) << "the link went with the radio";

    EXPECT_FALSE(scenario_->ap().associated(scenario_->chip_mac())) << "the AP was told on the air";

    from = mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->set_oid(0, OID_DOT11_NIC_POWER_STATE, {1}));
    plat::run_for_ms(100);
    phy = since(from, kPhyStateChanged);
    ASSERT_EQ(1u, phy.size());
    EXPECT_EQ(1u, phy[0].buffer[8]);
    EXPECT_EQ(1u, phy[0].buffer[9]) << "the software radio is on again";

    // As the OS starts every connection: the port reset first.
    const kelsim::ResetResult reset = scenario_->dot11_reset(3);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, reset.status);
    EXPECT_EQ(4u, reset.confirm_type) << "a reset confirmation";
    EXPECT_EQ(NDIS_STATUS_SUCCESS, reset.confirm_status);
    const kelsim::ScanResult again = scenario_->scan();
    ASSERT_TRUE(again.ok()) << std::hex << again.request << " confirms " << again.confirms.size() << " entries "
                            << again.ap_entries;
    const kelsim::ConnectResult join = scenario_->connect();
    ASSERT_TRUE(join.ok()) << std::hex << join.security << " " << join.ssid << " " << join.request << " "
                           << join.starts_at_once << " " << join.association_completions.size() << " "
                           << join.connection_completions.size() << " " << join.associated;
    EXPECT_TRUE(scenario_->exchange(4, 2, 50).ok());
    EXPECT_TRUE(scenario_->disconnect().ok());
    expect_clean_air();
}

TEST_F(PowerScenario, D3LeavesTheBssAndD0RejoinsTheRememberedAccessPoint)
{
    connected_with_data();
    host::DataPath& path = scenario_->data_path();
    size_t from = mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path.set_power(kD3));
    plat::run_for_ms(200);
    EXPECT_EQ(1u, since(from, kDisassociation).size());
    EXPECT_FALSE(scenario_->ap().associated(scenario_->chip_mac())) << "told on the air";

    from = mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path.set_power(kD0));
    // No connect from the OS: the station goes back to the AP it remembered.
    for (int i = 0; i < 100 && !scenario_->ap().associated(scenario_->chip_mac()); i++)
        plat::run_for_ms(100);
    ASSERT_TRUE(scenario_->ap().associated(scenario_->chip_mac()));
    const std::vector<host::StatusRecord> done = since(from, kAssociationCompletion);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(0u, kelsim::u32_at(done[0].buffer, 12)) << "the association status";
    EXPECT_TRUE(scenario_->exchange(4, 2, 50).ok());
    EXPECT_TRUE(scenario_->disconnect().ok());
    expect_clean_air();
}

TEST_F(PowerScenario, D2AndBackToD0MovesDataAgain)
{
    connected_with_data();
    host::DataPath& path = scenario_->data_path();
    const size_t from = mark();
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path.set_power(kD2));
    plat::run_for_ms(500);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, path.set_power(kD0));
    plat::run_for_ms(100);
    EXPECT_TRUE(since(from, kDisassociation).empty()) << "the link was kept";
    const kelsim::TrafficResult t = scenario_->exchange(4, 2, 50);
    EXPECT_TRUE(t.ok()) << t.up << " " << t.up_completed_ok << " " << t.ap_took << " " << t.down << " " << t.down_heard
                        << " " << t.indicated << " " << t.no_buffer;
    EXPECT_TRUE(scenario_->disconnect().ok());
    expect_clean_air();
}

}  // namespace
