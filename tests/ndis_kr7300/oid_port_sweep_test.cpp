// Every OID the adapter lists (OID_GEN_SUPPORTED_LIST, which holds the
// private OIDs of its tables too) on every kind of port the operating system
// makes, as query, set and method, each over a buffer grown to the bytes the
// driver asks for: no sanitizer report on any of them, and an OID a kind of
// port does not answer refused by the permission gate's status with nothing
// written or read. The rows are the ports (a kind in a state); another state
// or buffer rule is one more row or column.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/ndis_kr7300/oid_ports.h"
#include "tests/support/scenario_fixture.h"

namespace {

using namespace oid_ports;

// The adapter-wide OIDs: never routed to a port.
constexpr ULONG kAdapterOids[] = {OID_DOT11_CREATE_MAC, OID_DOT11_DELETE_MAC, OID_DOT11_PREFERRED_MAC,
                                  OID_KEL_AMP_CREATE_MAC, OID_KEL_AMP_DELETE_MAC};

constexpr unsigned kQuery = 1u << 0, kSet = 1u << 1, kMethod = 1u << 2, kAnyRequest = kQuery | kSet | kMethod;

// The station port in network-monitor mode: the private OIDs of its record,
// none of the station's configuration OIDs.
constexpr unsigned kMonitor = 1u << 8;

// The OIDs only some kinds of port answer, by request type; every other
// listed OID may be answered by any port (its handler's own rules apply).
struct Answered {
    ULONG oid;
    unsigned requests;
    unsigned kinds;
};
const Answered kOnlySome[] = {
    // The station port's own record; the private ones in network-monitor mode too.
    {OID_KEL_ADDTS_REQUEST, kAnyRequest, kStation | kMonitor},
    {OID_KEL_ADDTS_REQUEST_2, kAnyRequest, kStation | kMonitor},
    {OID_KEL_DELTS_REQUEST, kAnyRequest, kStation | kMonitor},
    {OID_KEL_STA_MODE, kAnyRequest, kStation | kMonitor},
    {OID_KEL_STA_SWITCHES, kAnyRequest, kStation | kMonitor},
    {OID_KEL_STA_ADAPTER_WORD, kAnyRequest, kStation | kMonitor},
    {OID_KEL_STA_SETTING_60, kAnyRequest, kStation | kMonitor},
    {OID_KEL_STA_FLAG_FIRST, kAnyRequest, kStation | kMonitor},
    {OID_KEL_STA_FLAG_SECOND, kAnyRequest, kStation | kMonitor},
    {OID_KEL_ADDTS_PACKED, kAnyRequest, kStation | kMonitor},
    {OID_KEL_DELTS_PACKED, kAnyRequest, kStation | kMonitor},
    {OID_KEL_LINK_STATS, kAnyRequest, kStation | kMonitor},
    {OID_KEL_VENDOR_STATUS, kAnyRequest, kStation | kMonitor},
    {OID_DOT11_UNICAST_USE_GROUP_ENABLED, kAnyRequest, kStation},
    {OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, kAnyRequest, kStation},
    {OID_DOT11_HIDDEN_NETWORK_ENABLED, kAnyRequest, kStation},
    {OID_DOT11_ASSOCIATION_PARAMS, kAnyRequest, kStation},
    {OID_DOT11_POWER_MGMT_MODE_STATUS, kAnyRequest, kStation},
    // Set by the clients too; read back from the station port only.
    {OID_DOT11_DESIRED_BSS_TYPE, kQuery, kStation},
    {OID_DOT11_POWER_MGMT_REQUEST, kQuery, kStation},
    {OID_DOT11_WFD_START_GO_REQUEST, kAnyRequest, kGroupOwner},
};

struct PortRow {
    const char* name;
    unsigned kind;
    // Brings the port to its state; false on a failure.
    std::function<bool(kelsim::Scenario&, ULONG port)> state;
};

void PrintTo(const PortRow& row, std::ostream* os) { *os << row.name; }

bool as_made(kelsim::Scenario&, ULONG) { return true; }

const PortRow kPorts[] = {
    {"StationIdle", kStation, as_made},
    {"StationConnected", kStation,
     [](kelsim::Scenario& s, ULONG) { return s.scan().ok() && s.connect().ok(); }},
    {"StationMonitoring", kMonitor,
     [](kelsim::Scenario& s, ULONG port) {
         return s.set_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, operation_mode(0x80000000), port) ==
                NDIS_STATUS_SUCCESS;
     }},
    {"SecondaryStation", kSecondaryStation, as_made},
    {"AccessPoint", kAccessPoint, as_made},
    {"Device", kDevice, as_made},
    {"GroupOwner", kGroupOwner, as_made},
    {"Client", kClient, as_made},
};

class OidPortSweep : public kel_test::ScenarioTest, public ::testing::WithParamInterface<PortRow> {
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
};

const Answered* only_some(ULONG oid, ULONG type)
{
    const unsigned request = type == NdisRequestQueryInformation ? kQuery : type == NdisRequestSetInformation ? kSet : kMethod;
    for (const Answered& a : kOnlySome)
        if (a.oid == oid && (a.requests & request))
            return &a;
    return nullptr;
}

TEST_P(OidPortSweep, EveryListedOidIsSafeAndOnlyItsPortTypesAnswerIt)
{
    const PortRow& row = GetParam();
    scenario_ = std::make_unique<kelsim::Scenario>();
    ASSERT_TRUE(scenario_->up().ok());
    const long made = make_port(*scenario_, row.kind == kMonitor ? kStation : (Kind)row.kind);
    ASSERT_GE(made, 0) << row.name;
    const ULONG port = (ULONG)made;
    ASSERT_TRUE(row.state(*scenario_, port)) << row.name;
    // The station port's word answers on the station port alone (its handler's own rule).
    const Answer word = issue(*scenario_, NdisRequestQueryInformation, port, OID_KEL_STA_ADAPTER_WORD, 4);
    ASSERT_EQ((row.kind & (kStation | kMonitor)) != 0, word.status == NDIS_STATUS_SUCCESS) << row.name << " is not the kind it should be";

    const std::vector<ULONG> oids = supported_oids(*scenario_);
    ASSERT_GT(oids.size(), 300u);
    for (const Answered& a : kOnlySome)
        EXPECT_NE(oids.end(), std::find(oids.begin(), oids.end(), a.oid)) << std::hex << a.oid << " not listed";
    std::vector<std::string> answered_elsewhere;
    unsigned own_answers = 0, own_oids = 0;
    for (ULONG oid : oids) {
        if (std::find(std::begin(kAdapterOids), std::end(kAdapterOids), oid) != std::end(kAdapterOids))
            continue;
        bool own = false, own_answered = false;
        for (ULONG type : {NdisRequestQueryInformation, NdisRequestSetInformation, NdisRequestMethod}) {
            const Answer got = grown(*scenario_, type, port, oid);
            const Answered* limited = only_some(oid, type);
            if (!limited)
                continue;
            if (limited->kinds & row.kind) {
                own = true;
                own_answered |= got.status != kGateRefusal;
                continue;
            }
            if (got.status != kGateRefusal || got.done != 0) {
                char text[96];
                std::snprintf(text, sizeof text, "%08X type %u: 0x%08X, %u bytes", oid, type, (unsigned)got.status,
                              got.done);
                answered_elsewhere.push_back(text);
            }
        }
        own_oids += own;
        own_answers += own_answered;
    }
    EXPECT_TRUE(answered_elsewhere.empty()) << row.name << " answers OIDs of other port types:\n"
                                            << ::testing::PrintToString(answered_elsewhere);
    EXPECT_EQ(own_oids, own_answers) << row.name << ": an OID of its own refused by the gate";
    EXPECT_TRUE(scenario_->down().ok());
}

INSTANTIATE_TEST_SUITE_P(Ports, OidPortSweep, ::testing::ValuesIn(kPorts),
                         [](const ::testing::TestParamInfo<PortRow>& info) { return std::string(info.param.name); });

}  // namespace
