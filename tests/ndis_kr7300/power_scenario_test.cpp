// The whole driver's power handling on the simulated kr7300 and air, driven
// only as the operating system drives it: the software radio switch off and
// on with the PHY state indicated each time, the station joining again and
// moving data afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ndis/mp_oid_ids.h"
#include "platform/sim_control.h"
#include "tests/support/os_layer.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

constexpr NDIS_STATUS kPhyStateChanged = (NDIS_STATUS)0x4003000B;
constexpr NDIS_STATUS kDisassociation = (NDIS_STATUS)0x40030008;

class PowerScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_power_" + std::to_string(getpid()) + ".pcap";
        kelsim::ScenarioConfig config;
        config.pcap_path = pcap_path_;
        scenario_ = std::make_unique<kelsim::Scenario>(config);
    }
    void TearDown() override
    {
        scenario_->down();
        plat::quiesce();
        scenario_.reset();
        if (const char* keep = std::getenv("KEL_E2E_KEEP_PCAP"))
            std::rename(pcap_path_.c_str(), keep);
        std::remove(pcap_path_.c_str());
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        kdl_os_mem_free_all();
        kel_test::reset_os_layer_globals();
        PlatformTest::TearDown();
    }
    void connected_with_data()
    {
        ASSERT_TRUE(scenario_->up().ok());
        ASSERT_TRUE(scenario_->scan().ok());
        ASSERT_TRUE(scenario_->connect().ok());
        scenario_->set_packet_filter();
        ASSERT_TRUE(scenario_->exchange(4, 2, 50).ok());
    }
    // The indications of a code from the index on.
    std::vector<host::StatusRecord> since(size_t from, NDIS_STATUS code)
    {
        std::vector<host::StatusRecord> out;
        const auto& all = scenario_->adapter()->indications();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].code == code)
                out.push_back(all[i]);
        return out;
    }
    size_t mark() { return scenario_->adapter()->indications().size(); }
    // OID_DOT11_RESET_REQUEST as the OS sends it before a new connection:
    // the status and the reset's own result (ndisStatus of the confirmation).
    NDIS_STATUS dot11_reset(ULONG type, NDIS_STATUS* result)
    {
        std::vector<uint8_t> b(16, 0);
        b[0] = (uint8_t)type;
        b[10] = 1;   // the MIB back to its defaults
        NDIS_OID_REQUEST r{};
        r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, 1, (USHORT)sizeof r};
        r.RequestType = NdisRequestMethod;
        r.DATA.METHOD_INFORMATION.Oid = OID_DOT11_RESET_REQUEST;
        r.DATA.METHOD_INFORMATION.InformationBuffer = b.data();
        r.DATA.METHOD_INFORMATION.InputBufferLength = 12;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = 8;
        const NDIS_STATUS s = scenario_->host().oid_request(scenario_->adapter(), &r);
        *result = (NDIS_STATUS)kelsim::u32_at(b, 4);
        return kelsim::u32_at(b, 0) == 4 ? s : NDIS_STATUS_FAILURE;
    }
    void air_decodes_cleanly()
    {
        plat::quiesce();
        scenario_->pcap()->close();
        if (!kel_test::have_tshark())
            return;
        EXPECT_EQ("", kel_test::tshark_bad_frames(pcap_path_));
        const std::string expert = kel_test::run_command("tshark -r " + pcap_path_ + " -z expert,error -q 2>&1");
        EXPECT_EQ(std::string::npos, expert.find("Error")) << expert;
    }

    std::unique_ptr<kelsim::Scenario> scenario_;
    std::string pcap_path_;
    size_t baseline_ = 0;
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
    NDIS_STATUS result = NDIS_STATUS_FAILURE;
    ASSERT_EQ(NDIS_STATUS_SUCCESS, dot11_reset(3, &result));
    EXPECT_EQ(NDIS_STATUS_SUCCESS, result);
    const kelsim::ScanResult again = scenario_->scan();
    ASSERT_TRUE(again.ok()) << std::hex << again.request << " confirms " << again.confirms.size() << " entries "
                            << again.ap_entries;
    const kelsim::ConnectResult join = scenario_->connect();
    ASSERT_TRUE(join.ok()) << std::hex << join.security << " " << join.ssid << " " << join.request << " "
                           << join.starts_at_once << " " << join.association_completions.size() << " "
                           << join.connection_completions.size() << " " << join.associated;
    EXPECT_TRUE(scenario_->exchange(4, 2, 50).ok());
    EXPECT_TRUE(scenario_->disconnect().ok());
    air_decodes_cleanly();
}

}  // namespace
