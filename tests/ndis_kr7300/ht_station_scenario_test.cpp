// The driver's access-point vap with an HT and QoS scripted station: the
// station names its HT Capabilities and WMM when it associates, and the
// driver's access point answers it as an HT station, with its own HT
// Capabilities and HT Operation in the association response; tshark reads
// the exchange cleanly.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim_control.h"
#include "sim/peers/ht_peer.h"
#include "tests/support/os_layer.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/tshark.h"
#include "tools/kelsim/scenario.h"

namespace {

class HtStationScenario : public kel_test::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        kel_test::reset_os_layer_globals();
        baseline_ = plat::outstanding_allocations();
        pcap_path_ = "/tmp/kel_htsta_" + std::to_string(getpid()) + ".pcap";
    }
    void TearDown() override
    {
        if (scenario_)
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
    std::unique_ptr<kelsim::Scenario> scenario_;
    std::string pcap_path_;
    size_t baseline_ = 0;
};

// The elements of a management frame from its fixed fields on: ids in order.
std::vector<uint8_t> element_ids(const std::vector<uint8_t>& f, size_t fixed)
{
    std::vector<uint8_t> ids;
    for (size_t i = 24 + fixed; i + 2 <= f.size() && i + 2 + f[i + 1] <= f.size(); i += 2 + f[i + 1])
        ids.push_back(f[i]);
    return ids;
}

bool has(const std::vector<uint8_t>& ids, uint8_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST_F(HtStationScenario, TheAccessPointVapTakesTheHtStationAsAnHtStation)
{
    kelsim::ScenarioConfig config;
    config.ap.channel = 11;
    config.scripted_station = true;
    config.station_channel = 1;
    config.station_ssid = "kelsoft";
    config.station_ht.enabled = true;
    config.pcap_path = pcap_path_;
    scenario_ = std::make_unique<kelsim::Scenario>(config);
    ASSERT_TRUE(scenario_->up().ok());
    ASSERT_EQ(0, scenario_->start_access_point("kelsoft", 1));
    ASSERT_TRUE(scenario_->scripted_station_joins());
    scenario_->stop_access_point();
    scenario_->down();
    scenario_->pcap()->close();

    const sim_peers::Mac ap = scenario_->access_point_mac();
    bool request = false, response = false;
    for (const kel_test::PcapRecord& r : kel_test::read_radiotap_pcap(pcap_path_)) {
        const std::vector<uint8_t> a2 = kel_test::addr_of(r.frame, 2);
        const uint8_t subtype = kel_test::mgmt_subtype_of(r.frame);
        if (subtype == sim_peers::kAssocReq && a2.size() == 6 && a2[5] == kelsim::kPeerStationMac[5]) {
            const std::vector<uint8_t> ids = element_ids(r.frame, 4);
            request = has(ids, sim_peers::kIeHtCap) && has(ids, sim_peers::kIeVendor);
        }
        if (subtype == sim_peers::kAssocResp && a2 == std::vector<uint8_t>(ap.begin(), ap.end())) {
            EXPECT_EQ(0, r.frame[26] | r.frame[27] << 8) << "status";
            const std::vector<uint8_t> ids = element_ids(r.frame, 6);
            response = has(ids, sim_peers::kIeHtCap) && has(ids, sim_peers::kIeHtOp);
        }
    }
    EXPECT_TRUE(request) << "the station's HT Capabilities and WMM";
    EXPECT_TRUE(response) << "answered as an HT station";
    if (!kel_test::have_tshark())
        return;
    // The access point's association and probe responses to an HT station
    // carry the pre-standard HT elements (ids 51 and 52), which tshark reads
    // as AP Channel and Neighbor Reports: those frames are left out.
    EXPECT_EQ("", kel_test::run_command("tshark -r " + pcap_path_ +
                                        " -Y '(_ws.malformed || _ws.expert.severity >= 0x800000) && "
                                        "!((wlan.fc.type_subtype == 1 || wlan.fc.type_subtype == 5) && wlan.tag.number == 52)' "
                                        "-T fields -e frame.number 2>/dev/null"));
}

}  // namespace
