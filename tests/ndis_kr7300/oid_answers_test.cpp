// OID answers the port sweep cannot judge from byte counts and statuses
// alone, through the host as the operating system sends them: a scan
// request on a port that does not scan is refused with nothing started, a
// refused scan request is not confirmed, a direct set in D3 is refused as an
// ordinary one is, and the PCI configuration query fills the buffer it is
// given and says so.
#include <vector>

#include "tests/ndis_kr7300/oid_ports.h"
#include "tests/support/scenario_fixture.h"

namespace {

using namespace oid_ports;

class OidAnswers : public kel_test::ScenarioTest {
protected:
    void TearDown() override
    {
        if (scenario_)
            scenario_->down();
        plat::quiesce();
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }
    size_t confirms_since(size_t from)
    {
        size_t n = 0;
        const auto& all = scenario_->adapter()->indications();
        for (size_t i = from; i < all.size(); i++)
            n += all[i].code == NDIS_STATUS_DOT11_SCAN_CONFIRM;
        return n;
    }
};

TEST_F(OidAnswers, AScanRequestOnTheGroupOwnersPortIsRefusedWithNoScanConfirmed)
{
    scenario_ = std::make_unique<kelsim::Scenario>();
    ASSERT_TRUE(scenario_->up().ok());
    const long go = make_port(*scenario_, kGroupOwner);
    ASSERT_GT(go, 0);
    const size_t from = scenario_->adapter()->indications().size();
    const Answer a = issue(*scenario_, NdisRequestSetInformation, (ULONG)go, OID_DOT11_SCAN_REQUEST, 60);
    plat::run_for_ms(15000);
    // Success would promise a scan and its confirmation; the port has none to give.
    EXPECT_NE(NDIS_STATUS_SUCCESS, a.status);
    EXPECT_EQ(0u, a.done);
    EXPECT_EQ(0u, confirms_since(from)) << "a refused request indicates no scan confirmation";
    EXPECT_TRUE(scenario_->down().ok());
}

// NDIS expects a scan confirmation only after a request that succeeded: the
// station's refusal of a request naming no SSID is its status alone.
TEST_F(OidAnswers, AStationsRefusedScanRequestIndicatesNoScanConfirmation)
{
    scenario_ = std::make_unique<kelsim::Scenario>();
    ASSERT_TRUE(scenario_->up().ok());
    const size_t from = scenario_->adapter()->indications().size();
    const Answer a = issue(*scenario_, NdisRequestSetInformation, 0, OID_DOT11_SCAN_REQUEST, 60);
    plat::run_for_ms(15000);
    EXPECT_EQ(NDIS_STATUS_INVALID_DATA, a.status);
    EXPECT_EQ(0u, a.done);
    EXPECT_EQ(0u, confirms_since(from));
    EXPECT_TRUE(scenario_->down().ok());
}

// A direct request meets the ordinary path's rule in D3: a set is refused
// with nothing read until D0.
TEST_F(OidAnswers, ADirectSetInD3IsRefusedForTheLowPowerState)
{
    scenario_ = std::make_unique<kelsim::Scenario>();
    ASSERT_TRUE(scenario_->up().ok());
    std::vector<uint8_t> infrastructure = {1, 0, 0, 0};
    auto direct = [&] {
        NDIS_OID_REQUEST r = host::make_oid_request(NdisRequestSetInformation, 0, OID_DOT11_DESIRED_BSS_TYPE, infrastructure);
        const NDIS_STATUS status = scenario_->host().direct_oid_request(scenario_->adapter(), &r);
        EXPECT_EQ(0u, r.DATA.SET_INFORMATION.BytesRead);
        return status;
    };
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->data_path().set_power(4));
    EXPECT_EQ((NDIS_STATUS)0xC023002F, direct());
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->data_path().set_power(1));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, direct()) << "the station's step takes it and does nothing";
    EXPECT_TRUE(scenario_->down().ok());
}

TEST_F(OidAnswers, ThePciConfigurationQueryFillsItsBufferAndCountsTheBytes)
{
    scenario_ = std::make_unique<kelsim::Scenario>();
    ASSERT_TRUE(scenario_->up().ok());
    const uint32_t identity = scenario_->pci().read32(0);

    const Answer none = issue(*scenario_, NdisRequestQueryInformation, 0, OID_KEL_PCI_CONFIG, 0);
    EXPECT_EQ(NDIS_STATUS_INVALID_LENGTH, none.status);
    EXPECT_EQ(4u, none.needed);
    EXPECT_EQ(0u, none.done);

    for (ULONG length : {4u, 64u}) {
        std::vector<uint8_t> b(length, 0xEE);
        ULONG written = 0;
        EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->query_oid(0, OID_KEL_PCI_CONFIG, b, &written)) << length;
        EXPECT_EQ(length, written);
        EXPECT_EQ(identity, (uint32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24)) << length;
    }
    EXPECT_TRUE(scenario_->down().ok());
}

}  // namespace
