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

// The private channel lists answer a list that does not fit with their
// header all the same, the bytes the list needs in its third word (their
// tools read it there), the rest of the buffer zero.
constexpr ULONG kHeaderOnRefusal[] = {OID_KEL_CHANNEL_LIST, OID_KEL_CHANNEL_LIST_SHORT};

bool refusal_header(ULONG oid, const Probe& p)
{
    if (std::find(std::begin(kHeaderOnRefusal), std::end(kHeaderOnRefusal), oid) == std::end(kHeaderOnRefusal) ||
        p.answer.status != NDIS_STATUS_INVALID_LENGTH || p.after.size() < 12 || p.answer.needed < 12)
        return false;
    std::vector<uint8_t> want(p.after.size(), 0);
    want[0] = 0x80, want[1] = 1, want[2] = 16;
    for (int i = 0; i < 4; i++)
        want[8 + i] = (uint8_t)((p.answer.needed - 12) >> (8 * i));
    return p.after == want;
}

// The states a port is swept in.
enum State { kIdle, kConnected, kMonitoring, kPaused, kD3, kRemoved };

// What NDIS lets reach a miniport in each state and what the miniport
// answers there, per class of request:
// - paused: NDIS may send any request and the miniport answers it as when
//   running (a pause stops the data path, not the configuration);
// - D3: NDIS holds the requests from above except the power OIDs; one that
//   gets through is answered from the driver's records when it is a query,
//   and refused with NDIS_STATUS_LOW_POWER_STATE, nothing read, when it is a
//   set or method (they need the hardware);
// - surprise removal: the hardware is gone; every request is refused,
//   nothing read or written, until the halt.
constexpr NDIS_STATUS kLowPowerState = (NDIS_STATUS)0xC023002F;
constexpr NDIS_STATUS kPausedStatus = (NDIS_STATUS)0xC023002A;
constexpr ULONG kPowerOids[] = {OID_PNP_SET_POWER, OID_PNP_QUERY_POWER};

// The status the state gives every request of the type, or SUCCESS when the
// state leaves it to the OID's own rules.
NDIS_STATUS state_refusal(State state, ULONG oid, ULONG type)
{
    if (state == kRemoved)
        return NDIS_STATUS_FAILURE;
    if (state != kD3 || type == NdisRequestQueryInformation)
        return NDIS_STATUS_SUCCESS;
    for (ULONG power : kPowerOids)
        if (power == oid)
            return NDIS_STATUS_SUCCESS;
    return kLowPowerState;
}

struct PortRow {
    const char* name;
    unsigned kind;
    State state;
};

void PrintTo(const PortRow& row, std::ostream* os) { *os << row.name; }

const PortRow kPorts[] = {
    {"StationIdle", kStation, kIdle},
    {"StationConnected", kStation, kConnected},
    {"StationMonitoring", kMonitor, kMonitoring},
    {"SecondaryStation", kSecondaryStation, kIdle},
    {"AccessPoint", kAccessPoint, kIdle},
    {"Device", kDevice, kIdle},
    {"GroupOwner", kGroupOwner, kIdle},
    {"Client", kClient, kIdle},
    {"StationPaused", kStation, kPaused},
    {"StationConnectedInD3", kStation, kD3},
    {"StationRemoved", kStation, kRemoved},
    {"SecondaryStationPaused", kSecondaryStation, kPaused},
    {"SecondaryStationInD3", kSecondaryStation, kD3},
    {"AccessPointPaused", kAccessPoint, kPaused},
    {"AccessPointInD3", kAccessPoint, kD3},
    {"DevicePaused", kDevice, kPaused},
    {"DeviceInD3", kDevice, kD3},
    {"DeviceRemoved", kDevice, kRemoved},
    {"GroupOwnerPaused", kGroupOwner, kPaused},
    {"GroupOwnerInD3", kGroupOwner, kD3},
    {"GroupOwnerRemoved", kGroupOwner, kRemoved},
    {"ClientPaused", kClient, kPaused},
    {"ClientInD3", kClient, kD3},
};

class OidPortSweep : public kel_test::ScenarioTest, public ::testing::WithParamInterface<PortRow> {
protected:
    void TearDown() override
    {
        if (scenario_) {
            leave_state();
            scenario_->down();
        }
        plat::quiesce();
        scenario_.reset();
        EXPECT_EQ(baseline_, plat::outstanding_allocations()) << plat::leak_report();
        ScenarioTest::TearDown();
    }

    // Brings the port to the row's state as the operating system does; false on a failure.
    bool enter_state(ULONG port)
    {
        kelsim::Scenario& s = *scenario_;
        switch (GetParam().state) {
        case kIdle:
            return true;
        case kConnected:
            return s.scan().ok() && s.connect().ok();
        case kMonitoring:
            return s.set_oid(0, OID_DOT11_CURRENT_OPERATION_MODE, operation_mode(0x80000000), port) ==
                   NDIS_STATUS_SUCCESS;
        case kPaused:
            entered_ = s.data_path().pause() == NDIS_STATUS_SUCCESS;
            return entered_;
        case kD3:
            if (GetParam().kind == kStation && !(s.scan().ok() && s.connect().ok()))
                return false;
            entered_ = s.data_path().set_power(4) == NDIS_STATUS_SUCCESS;
            return entered_;
        case kRemoved:
            s.chip().remove_from_bus();
            s.data_path().surprise_remove();
            return true;
        }
        return false;
    }
    // Back to where the scenario takes the adapter down from.
    void leave_state()
    {
        if (!entered_)
            return;
        entered_ = false;
        if (GetParam().state == kPaused) {
            EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->data_path().restart());
        } else if (GetParam().state == kD3) {
            EXPECT_EQ(NDIS_STATUS_SUCCESS, scenario_->data_path().set_power(1));
        }
    }
    bool entered_ = false;
};

const Answered* only_some(ULONG oid, ULONG type)
{
    const unsigned request = type == NdisRequestQueryInformation ? kQuery : type == NdisRequestSetInformation ? kSet : kMethod;
    for (const Answered& a : kOnlySome)
        if (a.oid == oid && (a.requests & request))
            return &a;
    return nullptr;
}

// The request's answers over the buffers the operating system may send
// (null, 0, 1, one short of what the driver asked for, exactly that, and
// large), each of garbage with guard bytes behind it, against the NDIS rules
// for byte counts and statuses; each broken rule one line in faults.
class BufferRules {
public:
    BufferRules(kelsim::Scenario& s, ULONG port, ULONG oid, ULONG type, NDIS_STATUS expected_refusal,
                std::vector<std::string>& faults)
        : s_(s), port_(port), oid_(oid), type_(type), refusal_(expected_refusal), faults_(faults)
    {
    }

    void sweep(ULONG needed)
    {
        std::vector<ULONG> sizes = {0, 1};
        if (needed > 2)
            sizes.push_back(needed - 1);
        if (needed > 1)
            sizes.push_back(needed);
        sizes.push_back(std::max<ULONG>(4096, needed + 64));
        check(probe(s_, type_, port_, oid_, 0, true), "null");
        std::vector<Probe> probes;
        for (ULONG length : sizes) {
            probes.push_back(probe(s_, type_, port_, oid_, length));
            check(probes.back(), nullptr);
        }
        // One byte short of the whole answer a large buffer got (a list
        // one entry or part of one short): a length refusal names the whole.
        const Answer& whole = probes.back().answer;
        if (type_ != NdisRequestSetInformation && whole.status == NDIS_STATUS_SUCCESS && whole.done > needed &&
            whole.done > 1) {
            const Probe p = probe(s_, type_, port_, oid_, whole.done - 1);
            check(p, nullptr);
            if (length_refusal(p.answer.status) && p.answer.needed < whole.done)
                fault(p, nullptr, "one byte short of its whole answer without the length of the whole");
        }
        // A buffer too short for the request is a length error, whatever
        // else the request would have been refused for with enough bytes
        // (of garbage or of zeros).
        const NDIS_STATUS large = probes.back().answer.status;
        const NDIS_STATUS zeros = issue(s_, type_, port_, oid_, probes.back().answer.length).status;
        for (const Probe& p : probes) {
            const NDIS_STATUS s = p.answer.status;
            if (p.answer.length < std::max<ULONG>(needed, 1) && (s != large || s != zeros) &&
                (s == NDIS_STATUS_FAILURE || s == NDIS_STATUS_INVALID_PARAMETER || s == NDIS_STATUS_INVALID_DATA))
                fault(p, nullptr, "a short buffer not answered with a length status");
        }
    }

private:
    void fault(const Probe& p, const char* buffer, const char* what)
    {
        char text[192];
        std::snprintf(text, sizeof text, "%08X %s %u bytes%s: 0x%08X needed %u done %u: %s", oid_,
                      type_ == NdisRequestQueryInformation ? "query" : type_ == NdisRequestSetInformation ? "set" : "method",
                      p.answer.length, buffer ? " (null)" : "", (unsigned)p.answer.status, p.answer.needed,
                      p.answer.done, what);
        faults_.push_back(text);
    }

    static bool error(NDIS_STATUS s) { return (ULONG)s >= 0xC0000000u; }

    void check(const Probe& p, const char* buffer)
    {
        const Answer& a = p.answer;
        if (a.done > a.length)
            fault(p, buffer, "more bytes done than the buffer holds");
        if (!p.guard_intact)
            fault(p, buffer, "wrote past the buffer's length");
        if (type_ == NdisRequestSetInformation && p.after != p.before)
            fault(p, buffer, "a set wrote into its buffer");
        if (type_ == NdisRequestSetInformation && a.status == NDIS_STATUS_BUFFER_OVERFLOW)
            fault(p, buffer, "a set has nothing to overflow: its short buffer is a length error");
        if (error(a.status) && a.done != 0)
            fault(p, buffer, "refused with bytes read or written");
        if (length_refusal(a.status)) {
            // Too long a buffer for a fixed length may be refused with the length it must have.
            const bool shorter_needed = a.status == NDIS_STATUS_INVALID_LENGTH && a.needed != 0 && a.needed < a.length;
            if (a.needed <= a.length && !shorter_needed)
                fault(p, buffer, "a length status without the larger length it needs");
            // A variable-length query's overflow may carry its header and the entries that fit.
            const bool partial = a.status == NDIS_STATUS_BUFFER_OVERFLOW && type_ != NdisRequestSetInformation;
            if (!partial && (a.done != 0 || (p.after != p.before && !refusal_header(oid_, p))))
                fault(p, buffer, "a length refusal that wrote into the buffer");
        }
        // An OID the driver keeps to its own requests stays unknown to the host in every state.
        const bool refused_as_expected = a.status == refusal_ || a.status == NDIS_STATUS_INVALID_OID;
        if (refusal_ != NDIS_STATUS_SUCCESS && (!refused_as_expected || a.done != 0 || p.after != p.before))
            fault(p, buffer, "not refused as its port type or state requires");
        if (refusal_ == NDIS_STATUS_SUCCESS && (a.status == kLowPowerState || a.status == kPausedStatus))
            fault(p, buffer, "refused for a state that serves it");
    }

    kelsim::Scenario& s_;
    ULONG port_, oid_, type_;
    NDIS_STATUS refusal_;
    std::vector<std::string>& faults_;
};

TEST_P(OidPortSweep, EveryListedOidIsSafeAndOnlyItsPortTypesAnswerIt)
{
    const PortRow& row = GetParam();
    scenario_ = std::make_unique<kelsim::Scenario>();
    ASSERT_TRUE(scenario_->up().ok());
    const long made = make_port(*scenario_, row.kind == kMonitor ? kStation : (Kind)row.kind);
    ASSERT_GE(made, 0) << row.name;
    const ULONG port = (ULONG)made;
    // The station port's word answers on the station port alone (its handler's own rule).
    const Answer word = issue(*scenario_, NdisRequestQueryInformation, port, OID_KEL_STA_ADAPTER_WORD, 4);
    ASSERT_EQ((row.kind & (kStation | kMonitor)) != 0, word.status == NDIS_STATUS_SUCCESS) << row.name << " is not the kind it should be";
    const std::vector<ULONG> oids = supported_oids(*scenario_);
    ASSERT_GT(oids.size(), 300u);
    for (const Answered& a : kOnlySome)
        EXPECT_NE(oids.end(), std::find(oids.begin(), oids.end(), a.oid)) << std::hex << a.oid << " not listed";
    ASSERT_TRUE(enter_state(port)) << row.name;

    // The adapter-wide OIDs would make and delete ports: swept only where the state refuses them.
    const bool refusing_state = row.state == kD3 || row.state == kRemoved;
    std::vector<std::string> answered_elsewhere, faults;
    unsigned own_answers = 0, own_oids = 0;
    for (ULONG oid : oids) {
        const bool adapter_wide = std::find(std::begin(kAdapterOids), std::end(kAdapterOids), oid) != std::end(kAdapterOids);
        if (adapter_wide && !refusing_state)
            continue;
        bool own = false, own_answered = false;
        for (ULONG type : {NdisRequestQueryInformation, NdisRequestSetInformation, NdisRequestMethod}) {
            const Answer got = grown(*scenario_, type, port, oid);
            if (got.done > got.length) {
                char text[96];
                std::snprintf(text, sizeof text, "%08X type %u, %u bytes of zeros: %u bytes done", oid, type,
                              got.length, got.done);
                faults.push_back(text);
            }
            const Answered* limited = adapter_wide ? nullptr : only_some(oid, type);
            NDIS_STATUS refusal = state_refusal(row.state, oid, type);
            if (refusal == NDIS_STATUS_SUCCESS && limited && !(limited->kinds & row.kind))
                refusal = kGateRefusal;
            const ULONG needed = length_refusal(got.status) ? got.needed : got.length;
            BufferRules(*scenario_, port, oid, type, refusal, faults).sweep(needed);
            if (!limited)
                continue;
            if (limited->kinds & row.kind) {
                own = true;
                own_answered |= got.status != kGateRefusal;
                continue;
            }
            if (got.status != refusal || got.done != 0) {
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
    if (!refusing_state) {
        EXPECT_EQ(own_oids, own_answers) << row.name << ": an OID of its own refused by the gate";
    }
    std::string list;
    for (const std::string& f : faults)
        list += f + "\n";
    EXPECT_TRUE(faults.empty()) << row.name << ": " << faults.size() << " answers break the NDIS rules:\n" << list;
    leave_state();
    EXPECT_TRUE(scenario_->down().ok());
}

INSTANTIATE_TEST_SUITE_P(Ports, OidPortSweep, ::testing::ValuesIn(kPorts),
                         [](const ::testing::TestParamInfo<PortRow>& info) { return std::string(info.param.name); });

}  // namespace
