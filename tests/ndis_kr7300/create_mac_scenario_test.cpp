// Virtual MACs end to end, the host as the operating system: a port made by
// OID_DOT11_CREATE_MAC beside the connected station port gets an NDIS port
// number that is activated only once the request completed, answers OIDs on
// that number with its own address, and goes by OID_DOT11_DELETE_MAC
// (deactivated, then freed) or with the adapter's halt; the station's link
// and data live through both.
#include <algorithm>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "tests/support/scenario_fixture.h"

namespace {

constexpr NDIS_STATUS kInvalidPort = (NDIS_STATUS)0xC023002D;
constexpr NDIS_STATUS kInvalidData = (NDIS_STATUS)0xC0010015;

class CreatedMac : public kel_test::ScenarioTest {
protected:
    void up_and_connect()
    {
        scenario_ = std::make_unique<kelsim::Scenario>();
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
    }
    void TearDown() override
    {
        if (scenario_)
            scenario_->down();
        plat::quiesce();
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }
    host::Adapter& adapter() { return *scenario_->adapter(); }
    // The address a port answers OID_DOT11_CURRENT_ADDRESS with; its status.
    NDIS_STATUS address_of(ULONG port, sim_peers::Mac& mac)
    {
        std::vector<uint8_t> b(6, 0);
        const NDIS_STATUS status = scenario_->query_oid(0, OID_DOT11_CURRENT_ADDRESS, b, nullptr, port);
        std::copy(b.begin(), b.end(), mac.begin());
        return status;
    }
};

TEST_F(CreatedMac, ItsPortIsActivatedAfterTheRequestAndDeactivatedThenFreedOnDelete)
{
    up_and_connect();
    const kelsim::CreateMacResult made = scenario_->create_mac();
    ASSERT_TRUE(made.ok()) << std::hex << made.status;
    EXPECT_EQ(1u, made.port) << "the host's first free number";
    EXPECT_NE(scenario_->chip_mac(), made.mac) << "an address of its own";
    sim_peers::Mac answered{};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, address_of(made.port, answered));
    EXPECT_EQ(made.mac, answered);

    ASSERT_EQ(1u, adapter().ports_allocated());
    ASSERT_EQ(1u, adapter().ndis_ports().count(made.port));
    EXPECT_TRUE(adapter().ndis_ports().at(made.port)) << "active";
    ASSERT_EQ(1u, adapter().port_events().size());
    const host::PortEvent& activation = adapter().port_events()[0];
    EXPECT_EQ(10u, activation.event);
    EXPECT_EQ(std::vector<ULONG>{made.port}, activation.ports);
    EXPECT_FALSE(activation.during_oid) << "activated only once CREATE_MAC completed";
    EXPECT_TRUE(scenario_->exchange(10, 5, 100).ok()) << "the station port beside it";

    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->delete_mac(made.port));
    EXPECT_TRUE(adapter().ndis_ports().empty()) << "deactivated and freed";
    EXPECT_EQ(1u, adapter().ports_freed());
    ASSERT_EQ(2u, adapter().port_events().size());
    EXPECT_EQ(11u, adapter().port_events()[1].event);
    EXPECT_EQ(std::vector<ULONG>{made.port}, adapter().port_events()[1].ports);
    EXPECT_EQ(kInvalidPort, address_of(made.port, answered)) << "the number names no port any more";
    EXPECT_EQ(kInvalidData, scenario_->delete_mac(made.port)) << "deleted once";
    EXPECT_EQ(2u, adapter().port_events().size()) << "nothing at NDIS touched by the second delete";

    // The delete paused and restarted the adapter: the station's link and
    // data are as they were.
    EXPECT_TRUE(scenario_->exchange(10, 5, 100).ok());
    EXPECT_TRUE(scenario_->down().ok());
}

// A freed number is given again; the ports still there when the adapter
// halts are deactivated and freed by the halt.
TEST_F(CreatedMac, PortsLeftAtTheHaltAreDeactivatedAndFreedByIt)
{
    up_and_connect();
    const kelsim::CreateMacResult first = scenario_->create_mac();
    const kelsim::CreateMacResult second = scenario_->create_mac();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(2u, second.port);
    EXPECT_NE(first.mac, second.mac);
    ASSERT_EQ(NDIS_STATUS_SUCCESS, scenario_->delete_mac(first.port));
    const kelsim::CreateMacResult again = scenario_->create_mac();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(first.port, again.port) << "the lowest free number";
    sim_peers::Mac answered{};
    EXPECT_EQ(NDIS_STATUS_SUCCESS, address_of(second.port, answered));
    EXPECT_EQ(second.mac, answered) << "the other port kept its address";
    ASSERT_EQ(2u, adapter().ndis_ports().size());

    const size_t before = adapter().port_events().size();
    EXPECT_TRUE(scenario_->down().ok());
    EXPECT_TRUE(adapter().ndis_ports().empty());
    EXPECT_EQ(3u, adapter().ports_allocated());
    EXPECT_EQ(3u, adapter().ports_freed()) << "the first by its delete, the other two by the halt";
    std::vector<ULONG> deactivated;
    for (size_t i = before; i < adapter().port_events().size(); i++) {
        EXPECT_EQ(11u, adapter().port_events()[i].event);
        deactivated.insert(deactivated.end(), adapter().port_events()[i].ports.begin(),
                           adapter().port_events()[i].ports.end());
    }
    std::sort(deactivated.begin(), deactivated.end());
    EXPECT_EQ((std::vector<ULONG>{1, 2}), deactivated);
}

}  // namespace
